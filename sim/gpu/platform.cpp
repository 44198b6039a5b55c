/*
 * Describes each supported graphics device as one row of a constant table, and derives from a row
 * the register sets that depend on it. A PCI device id is turned into a row by find_platform; the
 * row is then handed to forcewake_domains and steered_ranges, which look only at its layout,
 * generation and engine masks. Nothing here keeps state, so the functions can be called in any
 * order. Because the first matching row wins, the order of the table is part of its meaning.
 */
#include "platform.h"

namespace sim::gpu {

namespace {

// The same value as 0x80000. In the gen 2 and 3 rows the BAR size, the page table offset and the
// register end are all this value, so the table's offset falls at the end of the BAR and not
// inside it.
constexpr u32 kb512 = 512u << 10;
// Ticks per second: 12.5 MHz is 80 ns a tick, 12 MHz about 83.3 ns and 19.2 MHz about 52.1 ns. The
// gen 2 and 3 rows hold 0 instead, so code that divides by the rate has to test for it first.
constexpr u64 ts_12_5mhz = 12'500'000;
constexpr u64 ts_12mhz = 12'000'000;
constexpr u64 ts_19_2mhz = 19'200'000;

// Video engines: VD0 and VD2 with VE0 on the big gen 11/12 parts, VD0 and
// VE0 on the small ones; before gen 11 one decoder, two on the GT3 parts
// that list VD0 and VD1.
constexpr u8 vd_0_2 = 0x5;
// Bit n of a mask stands for engine VDn or VEn, the numbering that forcewake_domains walks; 0x5 is
// therefore VD0 and VD2, not five engines.
constexpr u8 vd_0 = 0x1;
constexpr u8 vd_0_1 = 0x3;
// Rows before gen 11 hold 0 in both masks, apart from the one KABYLAKE row that lists two
// decoders. A zero there does not say that the part has no video engine, as the comment above
// tells of one decoder.
constexpr u8 ve_0 = 0x1;

using L = irq_layout;
using P = pte_format;
using F = fw_layout;
using W = well_layout;
using K = platform_kind;

// First matching row wins: exact ids before the prefixes they share.
constexpr platform platforms[] = {
    // name         kind             id      mask    gen dv pipes irq     pte        fw       wells    bar0      gtt       mmio end  timestamp   vd      ve    fpga   fifo   ivbpch lp
    // Gen 2 and 3: a 512 KB register BAR with no page table in it.
    {"I830",        K::i830,         0x3577, 0xffff, 2, 2, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I845G",       K::i845g,        0x2562, 0xffff, 2, 2, 1, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I85X",        K::i85x,         0x3582, 0xffff, 2, 2, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I85X",        K::i85x,         0x358e, 0xffff, 2, 2, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I865G",       K::i865g,        0x2572, 0xffff, 2, 2, 1, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"VYRAG",       K::vyrag,        0x2582, 0xfff7, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"VYRAGM",      K::vyragm,       0x2592, 0xffff, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I945G",       K::i945g,        0x2772, 0xffff, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"I945GM",      K::i945gm,       0x27a2, 0xfff3, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"G33",         K::g33,          0x29b2, 0xffff, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"G33",         K::g33,          0x29c2, 0xffff, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"G33",         K::g33,          0x29d2, 0xffff, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"PINEVIEW",    K::pineview,     0xa001, 0xffef, 3, 3, 2, L::gmch, P::legacy, F::none,  W::none,  kb512,   kb512,   kb512,    0,          0,      0,    false, false, false, false},
    {"G45",         K::g45,          0x2e00, 0xff00, 4, 4, 2, L::gmch, P::legacy, F::none,  W::none,  4 * mb,  2 * mb,  0x80000,  ts_12_5mhz, 0,      0,    false, false, false, false},
    {"GM45",        K::gm45,         0x2a40, 0xfff0, 4, 4, 2, L::gmch, P::legacy, F::none,  W::none,  4 * mb,  2 * mb,  0x80000,  ts_12_5mhz, 0,      0,    false, false, false, false},
    {"I965",        K::i965g,        0x2900, 0xff00, 4, 4, 2, L::gmch, P::legacy, F::none,  W::none,  1 * mb,  512 << 10, 0x80000, ts_12_5mhz, 0,     0,    false, false, false, false},
    {"I965GM",      K::i965gm,       0x2a00, 0xffe0, 4, 4, 2, L::gmch, P::legacy, F::none,  W::none,  1 * mb,  512 << 10, 0x80000, ts_12_5mhz, 0,     0,    false, false, false, false},
    {"IRONLAKE",    K::ironlake,     0x0040, 0xfff0, 5, 5, 2, L::ilk,  P::legacy, F::none,  W::none,  4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    false, false, false, false},
    {"SANDYBRIDGE", K::sandybridge,  0x0100, 0xffc0, 6, 6, 2, L::ilk,  P::gen6,   F::snb,   W::none,  4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    false, true,  false, false},
    {"IVYBRIDGE",   K::ivybridge,    0x0140, 0xffc0, 7, 7, 3, L::ilk,  P::gen6,   F::ivb,   W::none,  4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    false, true,  true,  false},
    // The display of these two sits at 0x180000; their interrupt banks are
    // not modelled yet.
    {"VALLEYVIEW",  K::valleyview,   0x0f30, 0xfffc, 7, 7, 2, L::vlv,  P::gen6,   F::vlv,   W::none,  4 * mb,  2 * mb,  2 * mb,   ts_12_5mhz, 0,      0,    false, true,  false, true},
    {"CHERRYVIEW",  K::cherryview,   0x22b0, 0xfffc, 8, 8, 3, L::vlv,  P::gen8,   F::vlv,   W::none,  16 * mb, 8 * mb,  8 * mb,   ts_12_5mhz, 0,      0,    false, false, false, true},
    {"BROXTON",     K::broxton,      0x0a84, 0xffff, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_19_2mhz, 0,      0,    true,  false, false, true},
    {"HASWELL",     K::haswell,      0x0400, 0xff00, 7, 7, 3, L::ilk,  P::gen6,   F::hsw,   W::hsw,   4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    true,  true,  true,  false},
    {"HASWELL",     K::haswell,      0x0a00, 0xff00, 7, 7, 3, L::ilk,  P::gen6,   F::hsw,   W::hsw,   4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    true,  true,  true,  false},
    {"HASWELL",     K::haswell,      0x0c00, 0xff00, 7, 7, 3, L::ilk,  P::gen6,   F::hsw,   W::hsw,   4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    true,  true,  true,  false},
    {"HASWELL",     K::haswell,      0x0d00, 0xff00, 7, 7, 3, L::ilk,  P::gen6,   F::hsw,   W::hsw,   4 * mb,  2 * mb,  0x180000, ts_12_5mhz, 0,      0,    true,  true,  true,  false},
    {"BROADWELL",   K::broadwell,    0x1600, 0xff00, 8, 8, 3, L::gen8, P::gen8,   F::hsw,   W::hsw,   16 * mb, 8 * mb,  0x180000, ts_12_5mhz, 0,      0,    true,  false, false, false},
    {"SKYLAKE",     K::skylake,      0x1900, 0xff00, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"BROXTON",     K::broxton,      0x1a84, 0xfffe, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_19_2mhz, 0,      0,    true,  false, false, true},
    {"BROXTON",     K::broxton,      0x5a84, 0xfffe, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_19_2mhz, 0,      0,    true,  false, false, true},
    {"GEMINILAKE",  K::geminilake,   0x3180, 0xfff0, 9, 10, 3, L::gen8, P::gen8,  F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_19_2mhz, 0,      0,    true,  false, false, true},
    // The GT3 parts: a second video decoder (VD1).
    {"KABYLAKE",    K::kabylake,     0x5926, 0xffff, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   vd_0_1, ve_0, true,  false, false, false},
    {"KABYLAKE",    K::kabylake,     0x5900, 0xff00, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"COFFEELAKE",  K::coffeelake,   0x87ca, 0xffff, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"KABYLAKE",    K::kabylake,     0x87c0, 0xfff0, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"COFFEELAKE",  K::coffeelake,   0x3e00, 0xff00, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"COMETLAKE",   K::cometlake,    0x9b00, 0xff00, 9, 9, 3, L::gen8, P::gen8,   F::gen9,  W::gen9,  16 * mb, 8 * mb,  0x190000, ts_12mhz,   0,      0,    true,  false, false, false},
    {"ICELAKE",     K::icelake,      0x8a00, 0xff00, 11, 11, 3, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0_2, ve_0, true,  false, false, false},
    {"ELKHARTLAKE", K::elkhartlake,  0x4500, 0xff00, 11, 11, 3, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0,   ve_0, true,  false, false, false},
    {"JASPERLAKE",  K::jasperlake,   0x4e00, 0xff00, 11, 11, 3, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0,   ve_0, true,  false, false, false},
    {"TIGERLAKE",   K::tigerlake,    0x9a00, 0xff00, 12, 12, 4, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0_2, ve_0, true,  false, false, false},
    {"ROCKETLAKE",  K::rocketlake,   0x4c00, 0xff00, 12, 12, 3, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0,   ve_0, true,  false, false, false},
    {"ALDERLAKE_S", K::alderlake_s,  0x4680, 0xffe0, 12, 12, 4, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0_2, ve_0, true,  false, false, false},
    {"ALDERLAKE_P", K::alderlake_p,  0x4600, 0xff00, 12, 13, 4, L::gen11, P::gen8, F::gen11, W::gen11, 16 * mb, 8 * mb, 0x200000, ts_19_2mhz, vd_0_2, ve_0, true,  false, false, false},
};

}  // namespace

// Returns the row for a device id, or null for an id that no row covers. The pointer leads into
// the static table, so it stays valid for the whole run and the caller must not free it. Several
// rows can share a kind, as HASWELL's four do, so compare the kind and not the pointers to tell
// platforms apart.
const platform* find_platform(u16 device_id)
{
    // The mask drops the id bits that vary within a platform, so a row's id must have no bit
    // outside its mask or it could never match. Order decides between overlapping rows: 0x0a84 is
    // BROXTON by its exact row, though masked with 0xff00 it would also fit HASWELL's 0x0a00. In
    // the same way 0x5926 finds the row with two decoders, while 0x5912 falls through to 0x5900.
    for (auto& p : platforms)
        if ((device_id & p.id_mask) == p.id)
            return &p;
    // This is also the answer for 0xffff, which a PCI configuration read gives when no device
    // responds.
    return nullptr;
}

// A view of the table in its matching order, without a copy. A platform with several id ranges
// appears once for each row, so a caller that wants each kind once has to drop the repeats.
std::span<const platform> all_platforms() { return platforms; }

// Lists the domains as a name, a request register and the register that acknowledges it. The name
// does not fix the registers: 0xa188 serves render on the ivb and hsw layouts but blitter from
// gen9 on. Callers should go by the returned offsets and not assume a pair from another layout.
std::vector<fw_domain> forcewake_domains(const platform& p)
{
    // There is no default case, so a compiler that checks enum switches can point out a layout
    // added without its domains.
    switch (p.fw) {
    case fw_layout::none:
        // The rows before SANDYBRIDGE use this layout; an empty list means there is nothing to
        // wake before a register access.
        return {};
    case fw_layout::snb:
        return {{"render", 0xa18c, 0x130090}};
    case fw_layout::ivb:
        // The multi-threaded pair, and the legacy pair a part without it uses.
        return {{"render", 0xa188, 0x130040}, {"render (legacy)", 0xa18c, 0x130090}};
    case fw_layout::hsw:
        // The request register is the one of the ivb layout's first pair, but the acknowledge is
        // at 0x130044 instead of 0x130040. BROADWELL shares this layout with HASWELL.
        return {{"render", 0xa188, 0x130044}};
    case fw_layout::vlv:
        return {{"render", 0x1300b0, 0x1300b4}, {"media", 0x1300b8, 0x1300bc}};
    case fw_layout::gen9:
        // The engine masks are not consulted here: the KABYLAKE row with two decoders gets the
        // same single media domain as the others.
        return {{"render", 0xa278, 0xd84}, {"blitter", 0xa188, 0x130044}, {"media", 0xa270, 0xd88}};
    case fw_layout::gen11: {
        // Render and blitter are there on each part of this layout; the video domains follow from
        // the masks. ICELAKE, with masks 0x5 and 0x1, ends up with five: render, blitter, vdbox0,
        // vdbox2 and vebox0. ELKHARTLAKE has four, as its decoder mask is 0x1.
        std::vector<fw_domain> d = {{"render", 0xa278, 0xd84}, {"blitter", 0xa188, 0x130044}};
        // One name for each decoder the loop below can reach; a higher loop bound needs more names
        // here.
        static const char* const vd_names[] = {"vdbox0", "vdbox1", "vdbox2", "vdbox3",
                                               "vdbox4", "vdbox5", "vdbox6", "vdbox7"};
        static const char* const ve_names[] = {"vebox0", "vebox1", "vebox2", "vebox3"};
        // The register follows the engine's number and not its place in the list: vdbox2 is at
        // 0xa548 and 0xd58 even when vdbox1 is absent.
        for (u32 n = 0; n < 8; n++)
            if (p.vd_mask & (1u << n))
                d.push_back({vd_names[n], 0xa540 + 4 * n, 0xd50 + 4 * n});
        // These registers start where eight decoders would end: the last decoder's would be 0xa55c
        // and 0xd6c, the first of these is 0xa560 and 0xd70.
        for (u32 n = 0; n < 4; n++)
            if (p.ve_mask & (1u << n))
                d.push_back({ve_names[n], 0xa560 + 4 * n, 0xd70 + 4 * n});
        return d;
    }
    }
    // Reached only for a layout value that no case handles; it then has no domains.
    return {};
}

// Gives the register ranges whose accesses are steered, with both ends included. The choice goes
// by the graphics generation and not the display version, so GEMINILAKE (gen 9, display version
// 10) takes the gen 9 ranges.
std::vector<mcr_range> steered_ranges(const platform& p)
{
    // No range is steered on these parts, so an empty list is a normal answer.
    if (p.gen < 8)
        return {};
    // Serves the gen 8 and 9 rows; the table has no gen 10.
    if (p.gen < 11)
        return {{0xb000, 0xb3ff}, {0xe000, 0xe7ff}};
    // For the gen 11 and 12 rows the first range starts later and the second is wider on both
    // sides: 0xb080 is steered on gen 9 but not here, and 0xe880 here but not on gen 9.
    return {{0xb100, 0xb3ff}, {0xde80, 0xe8ff}};
}

}  // namespace sim::gpu
