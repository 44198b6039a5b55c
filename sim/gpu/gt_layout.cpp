/*
 * Keeps one table of the GT's engines, indexed by engine id, that answers lookups by id, by name
 * and by graphics version. The platform mask does not read the table: it shifts fuse bits up to
 * the id constants in the header, so those constants and the order of the table's rows have to
 * agree.
 */
#include "gt_layout.h"

namespace sim::gpu {

namespace {

// A block base from a graphics version on; the first row whose version the
// machine reaches wins.
struct base_from {
    u8 gen;
    u32 base;
};

struct engine_row {
    engine_desc desc;
    base_from bases[3];
};

using EC = engine_class;

// Row n describes engine id n. Bases run from the newest version down, and slots left out are
// zero.
constexpr engine_row engine_rows[gt_engine_ids] = {
    {{"rcs0", EC::render, 0}, {{1, 0x2000}}},
    {{"bcs0", EC::copy, 0}, {{6, 0x22000}}},
    {{"vcs0", EC::video, 0}, {{11, 0x1c0000}, {6, 0x12000}, {4, 0x4000}}},
    {{"vcs1", EC::video, 1}, {{11, 0x1c4000}, {8, 0x1c000}}},
    {{"vcs2", EC::video, 2}, {{11, 0x1d0000}}},
    {{"vcs3", EC::video, 3}, {{11, 0x1d4000}}},
    {{"vcs4", EC::video, 4}, {{12, 0x1e0000}}},
    {{"vcs5", EC::video, 5}, {{12, 0x1e4000}}},
    {{"vcs6", EC::video, 6}, {{12, 0x1f0000}}},
    {{"vcs7", EC::video, 7}, {{12, 0x1f4000}}},
    {{"vecs0", EC::enhance, 0}, {{11, 0x1c8000}, {7, 0x1a000}}},
    {{"vecs1", EC::enhance, 1}, {{11, 0x1d8000}}},
    {{"vecs2", EC::enhance, 2}, {{12, 0x1e8000}}},
    {{"vecs3", EC::enhance, 3}, {{12, 0x1f8000}}},
};

constexpr u32 engine_bit(u32 id) { return 1u << id; }

}  // namespace

const engine_desc& engine_info(u32 id) { return engine_rows[id].desc; }

std::optional<u32> engine_named(std::string_view name)
{
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (name == engine_rows[id].desc.name)
            return id;
    return std::nullopt;
}

u32 engine_base(u32 id, u8 gen)
{
    if (id >= gt_engine_ids)
        return 0;
    // On version 7, vcs0 fails the row for 11 and matches the one for 6, giving 0x12000. A zero
    // base marks an empty slot and is skipped.
    for (const base_from& b : engine_rows[id].bases)
        if (b.base && gen >= b.gen)
            return b.base;
    return 0;
}

// The blitter left the render engine at graphics version 6.
u32 engine_mask(const platform& p, u8 vdbox, u8 vebox)
{
    u32 m = engine_bit(rcs0);
    if (p.gen >= 6)
        m |= engine_bit(bcs0);
    // Instance bits move up to the class's first id: vdbox 0x05 gives ids 2 and 4.
    for (u32 i = 0; i < 8; i++)
        if (vdbox & (1u << i))
            m |= engine_bit(vcs0 + i);
    for (u32 i = 0; i < 4; i++)
        if (vebox & (1u << i))
            m |= engine_bit(vecs0 + i);
    return m;
}

}  // namespace sim::gpu
