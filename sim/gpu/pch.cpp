#include "pch.h"

#include <iterator>

namespace sim::gpu {

namespace {

// ISA bridge ids by their upper nine bits (id & 0xff80).
constexpr u16 pch_id_mask = 0xff80;

struct pch_row {
    u16 id;
    pch_kind kind;
};

constexpr pch_row pch_rows[] = {
    {0x3b00, pch_kind::ibx},                                                   // Ibex Peak
    {0x1c00, pch_kind::cpt}, {0x1e00, pch_kind::cpt},                          // Cougar Point, Panther Point
    {0x8c00, pch_kind::lpt}, {0x8c80, pch_kind::lpt},                          // Lynx Point, Wildcat Point
    {0x9c00, pch_kind::lpt}, {0x9c80, pch_kind::lpt},                          //   and their LP parts
    {0xa100, pch_kind::spt}, {0x9d00, pch_kind::spt},                          // Sunrise Point, LP
    {0xa280, pch_kind::spt}, {0xa380, pch_kind::spt},                          // Kaby Point, Comet Lake V
    {0xa300, pch_kind::cnp}, {0x9d80, pch_kind::cnp},                          // Cannon Point, LP
    {0x0280, pch_kind::cnp}, {0x0680, pch_kind::cnp},                          // Comet Lake
    {0x3480, pch_kind::icp}, {0x3880, pch_kind::icp},                          // Ice Lake
    {0x4d80, pch_kind::icp}, {0x4b00, pch_kind::icp},                          // Jasper Lake, Mule Creek Canyon
    {0xa080, pch_kind::tgp}, {0x4380, pch_kind::tgp},                          // Tiger Lake
    {0x7a80, pch_kind::adp}, {0x5180, pch_kind::adp},                          // Alder Lake
};

constexpr const char* pch_names[] = {"no PCH",      "Ibex Peak",  "Cougar Point",
                                     "Lynx Point",  "Sunrise Point", "Cannon Point",
                                     "Ice Lake PCH", "Tiger Lake PCH", "Alder Lake PCH"};
static_assert(std::size(pch_names) == static_cast<size_t>(pch_kind::adp) + 1);

}  // namespace

std::optional<pch_kind> pch_of_bridge(u16 device_id)
{
    for (const pch_row& r : pch_rows)
        if ((device_id & pch_id_mask) == r.id)
            return r.kind;
    return std::nullopt;
}

bool virtual_pch_bridge(u16 device_id) { return (device_id & 0xfe80) == 0x7000; }

const char* pch_name(pch_kind k) { return pch_names[static_cast<size_t>(k)]; }

// The layout's own PCH, and on the SKYLAKE family's big parts either of the
// two PCH generations that came with it.
bool pch_fits(const display_layout& l, pch_kind k)
{
    if (k == l.pch)
        return true;
    return l.family == dfamily::skl && !l.lp && (k == pch_kind::spt || k == pch_kind::cnp);
}

}  // namespace sim::gpu
