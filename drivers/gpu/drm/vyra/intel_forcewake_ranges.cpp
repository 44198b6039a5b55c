// Which forcewake domains each register needs, per platform, and which
// registers a write reaches without any (shadowed registers). Both are
// sorted so that an access costs one binary search.
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

// Maps a register offset to the mask of domains that must be awake for it, and tells which offsets
// can be written without waking any. Each platform family has a constant table of inclusive
// ranges, exported with its length, and uncore_fw_range_lookup searches whichever one the uncore
// unit points to. Shadowed offsets sit in separate lists of exact values. Both searches depend on
// sorted data, which static assertions check at compile time, so a misplaced row stops the build.
constexpr u32 R = FORCEWAKE_RENDER;
constexpr u32 B = FORCEWAKE_BLITTER;
constexpr u32 M = FORCEWAKE_MEDIA;
// An offset in a row with this mask needs both domains awake at once.
constexpr u32 RM = R | M;
constexpr u32 VD0 = FORCEWAKE_MEDIA_VDBOX(0);
constexpr u32 VD1 = FORCEWAKE_MEDIA_VDBOX(1);
constexpr u32 VD2 = FORCEWAKE_MEDIA_VDBOX(2);
constexpr u32 VD3 = FORCEWAKE_MEDIA_VDBOX(3);
constexpr u32 VD4 = FORCEWAKE_MEDIA_VDBOX(4);
constexpr u32 VD5 = FORCEWAKE_MEDIA_VDBOX(5);
constexpr u32 VD6 = FORCEWAKE_MEDIA_VDBOX(6);
constexpr u32 VD7 = FORCEWAKE_MEDIA_VDBOX(7);
constexpr u32 VE0 = FORCEWAKE_MEDIA_VEBOX(0);
constexpr u32 VE1 = FORCEWAKE_MEDIA_VEBOX(1);
constexpr u32 VE2 = FORCEWAKE_MEDIA_VEBOX(2);
constexpr u32 VE3 = FORCEWAKE_MEDIA_VEBOX(3);

// Checks that no range is reversed and that each starts beyond the end of the one before. Ends are
// inclusive: after 0x26ff a start of 0x2700 passes, while 0x26ff would count as an overlap. Gaps
// are allowed.
template <usize N>
constexpr bool sorted_apart(const intel_forcewake_range (&rows)[N])
{
    for (usize i = 0; i < N; i++) {
        if (rows[i].start > rows[i].end)
            return false;
        if (i && rows[i].start <= rows[i - 1].end)
            return false;
    }
    return true;
}

// Strictly rising, so a duplicate offset fails as well.
template <usize N>
constexpr bool ascending(const u32 (&offsets)[N])
{
    for (usize i = 1; i < N; i++)
        if (offsets[i] <= offsets[i - 1])
            return false;
    return true;
}

// clang-format off
constexpr intel_forcewake_range vlv_rows[] = {
    {0x2000, 0x3fff, R}, {0x5000, 0x7fff, R}, {0xb000, 0x11fff, R}, {0x12000, 0x13fff, M},
    {0x22000, 0x23fff, M}, {0x2e000, 0x2ffff, R}, {0x30000, 0x3ffff, M},
};

// Offsets between rows, such as 0x8600, are in no range, and the lookup gives 0 for them.
constexpr intel_forcewake_range chv_rows[] = {
    {0x2000, 0x3fff, R}, {0x4000, 0x4fff, RM}, {0x5200, 0x7fff, R}, {0x8000, 0x82ff, RM},
    {0x8300, 0x84ff, R}, {0x8500, 0x85ff, RM}, {0x8800, 0x88ff, M}, {0x9000, 0xafff, RM},
    {0xb000, 0xb47f, R}, {0xd000, 0xd7ff, M}, {0xe000, 0xe7ff, R}, {0xf000, 0xffff, RM},
    {0x12000, 0x13fff, M}, {0x1a000, 0x1bfff, M}, {0x1e800, 0x1e9ff, M}, {0x30000, 0x37fff, M},
};

// Covers 0x0 to 0x3ffff without gaps, so offsets that need nothing have a row of their own with
// mask 0.
constexpr intel_forcewake_range gen9_rows[] = {
    {0x0, 0xaff, B}, {0xb00, 0x1fff, 0}, {0x2000, 0x26ff, R}, {0x2700, 0x2fff, B},
    {0x3000, 0x3fff, R}, {0x4000, 0x51ff, B}, {0x5200, 0x7fff, R}, {0x8000, 0x812f, B},
    {0x8130, 0x813f, M}, {0x8140, 0x815f, R}, {0x8160, 0x82ff, B}, {0x8300, 0x84ff, R},
    {0x8500, 0x87ff, B}, {0x8800, 0x89ff, M}, {0x8a00, 0x8bff, B}, {0x8c00, 0x8cff, R},
    {0x8d00, 0x93ff, B}, {0x9400, 0x97ff, RM}, {0x9800, 0xafff, B}, {0xb000, 0xb47f, R},
    {0xb480, 0xcfff, B}, {0xd000, 0xd7ff, M}, {0xd800, 0xdfff, B}, {0xe000, 0xe8ff, R},
    {0xe900, 0x11fff, B}, {0x12000, 0x13fff, M}, {0x14000, 0x19fff, B}, {0x1a000, 0x1e9ff, M},
    {0x1ea00, 0x243ff, B}, {0x24400, 0x247ff, R}, {0x24800, 0x2ffff, B}, {0x30000, 0x3ffff, M},
};

// The video rows name domains of single engines, so an access wakes just the engine that owns the
// register.
constexpr intel_forcewake_range gen11_rows[] = {
    {0x0, 0x1fff, 0}, {0x2000, 0x26ff, R}, {0x2700, 0x2fff, B}, {0x3000, 0x3fff, R},
    {0x4000, 0x51ff, B}, {0x5200, 0x7fff, R}, {0x8000, 0x813f, B}, {0x8140, 0x815f, R},
    {0x8160, 0x82ff, B}, {0x8300, 0x84ff, R}, {0x8500, 0x87ff, B}, {0x8800, 0x8bff, 0},
    {0x8c00, 0x8cff, R}, {0x8d00, 0x94cf, B}, {0x94d0, 0x955f, R}, {0x9560, 0x95ff, 0},
    {0x9600, 0xafff, B}, {0xb000, 0xb47f, R}, {0xb480, 0xdeff, B}, {0xdf00, 0xe8ff, R},
    {0xe900, 0x16dff, B}, {0x16e00, 0x19fff, R}, {0x1a000, 0x23fff, B}, {0x24000, 0x2407f, 0},
    {0x24080, 0x2417f, B}, {0x24180, 0x242ff, R}, {0x24300, 0x243ff, B}, {0x24400, 0x24fff, R},
    {0x25000, 0x3ffff, B}, {0x40000, 0x1bffff, 0}, {0x1c0000, 0x1c3fff, VD0}, {0x1c4000, 0x1c7fff, 0},
    {0x1c8000, 0x1cffff, VE0}, {0x1d0000, 0x1d3fff, VD2}, {0x1d4000, 0x1dbfff, 0},
};

// Unlike gen11_rows, the block from 0x1cc000 to 0x1cffff needs the VD0 domain and not VE0.
constexpr intel_forcewake_range gen12_rows[] = {
    {0x0, 0x1fff, 0}, {0x2000, 0x26ff, R}, {0x2700, 0x27ff, B}, {0x2800, 0x2aff, R},
    {0x2b00, 0x2fff, B}, {0x3000, 0x3fff, R}, {0x4000, 0x51ff, B}, {0x5200, 0x7fff, R},
    {0x8000, 0x813f, B}, {0x8140, 0x815f, R}, {0x8160, 0x81ff, 0}, {0x8200, 0x82ff, B},
    {0x8300, 0x84ff, R}, {0x8500, 0x94cf, B}, {0x94d0, 0x955f, R}, {0x9560, 0x97ff, 0},
    {0x9800, 0xafff, B}, {0xb000, 0xb3ff, R}, {0xb400, 0xcfff, B}, {0xd000, 0xd7ff, 0},
    {0xd800, 0xd8ff, R}, {0xd900, 0xdbff, B}, {0xdc00, 0xefff, R}, {0xf000, 0x147ff, B},
    {0x14800, 0x1ffff, R}, {0x20000, 0x20fff, VD0}, {0x21000, 0x21fff, VD2}, {0x22000, 0x23fff, B},
    {0x24000, 0x2417f, 0}, {0x24180, 0x249ff, B}, {0x24a00, 0x251ff, R}, {0x25200, 0x255ff, B},
    {0x25600, 0x2567f, VD0}, {0x25680, 0x259ff, VD2}, {0x25a00, 0x25a7f, VD0}, {0x25a80, 0x2ffff, VD2},
    {0x30000, 0x3ffff, B}, {0x40000, 0x1bffff, 0}, {0x1c0000, 0x1c3fff, VD0}, {0x1c4000, 0x1c7fff, 0},
    {0x1c8000, 0x1cbfff, VE0}, {0x1cc000, 0x1cffff, VD0}, {0x1d0000, 0x1d3fff, VD2},
};

// Version 12.55 and later; 12.50 to 12.54 differ in one row (below).
constexpr intel_forcewake_range dg2_rows[] = {
    {0x0, 0x1fff, 0}, {0x2000, 0x26ff, R}, {0x2700, 0x4aff, B}, {0x4b00, 0x51ff, 0},
    {0x5200, 0x7fff, R}, {0x8000, 0x813f, B}, {0x8140, 0x815f, R}, {0x8160, 0x81ff, 0},
    {0x8200, 0x82ff, B}, {0x8300, 0x84ff, R}, {0x8500, 0x8cff, B}, {0x8d00, 0x8fff, R},
    {0x9000, 0x94cf, B}, {0x94d0, 0x955f, R}, {0x9560, 0x967f, 0}, {0x9680, 0x97ff, R},
    {0x9800, 0xcfff, B}, {0xd000, 0xd7ff, 0}, {0xd800, 0xd87f, R}, {0xd880, 0xdbff, B},
    {0xdc00, 0xdcff, R}, {0xdd00, 0xde7f, B}, {0xde80, 0xe8ff, R}, {0xe900, 0xffff, B},
    {0x10000, 0x12fff, 0}, {0x13000, 0x131ff, VD0}, {0x13200, 0x13fff, VD2}, {0x14000, 0x141ff, VD0},
    {0x14200, 0x143ff, VD2}, {0x14400, 0x145ff, VD4}, {0x14600, 0x147ff, VD6}, {0x14800, 0x14fff, R},
    {0x15000, 0x16dff, B}, {0x16e00, 0x1ffff, R}, {0x20000, 0x21fff, VD0}, {0x22000, 0x23fff, B},
    {0x24000, 0x2417f, 0}, {0x24180, 0x249ff, B}, {0x24a00, 0x251ff, R}, {0x25200, 0x25fff, B},
    {0x26000, 0x2ffff, R}, {0x30000, 0x3ffff, B}, {0x40000, 0x1bffff, 0}, {0x1c0000, 0x1c3fff, VD0},
    {0x1c4000, 0x1c7fff, VD1}, {0x1c8000, 0x1cbfff, VE0}, {0x1cc000, 0x1ccfff, VD0}, {0x1cd000, 0x1cdfff, VD2},
    {0x1ce000, 0x1cefff, VD4}, {0x1cf000, 0x1cffff, VD6}, {0x1d0000, 0x1d3fff, VD2}, {0x1d4000, 0x1d7fff, VD3},
    {0x1d8000, 0x1dffff, VE1}, {0x1e0000, 0x1e3fff, VD4}, {0x1e4000, 0x1e7fff, VD5}, {0x1e8000, 0x1effff, VE2},
    {0x1f0000, 0x1f3fff, VD6}, {0x1f4000, 0x1f7fff, VD7}, {0x1f8000, 0x1fa0ff, VE3},
};
// clang-format on

constexpr usize xehp_blitter_row = 18;  // d800-d87f
// Ties the index to the row it is meant for: a row inserted before it would otherwise make
// xehp_from_dg2 alter the wrong range.
static_assert(dg2_rows[xehp_blitter_row].start == 0xd800 && dg2_rows[xehp_blitter_row].end == 0xd87f);

// Copies the table at compile time and changes one row, so the two variants cannot drift apart
// elsewhere. Offset 0xd840 needs R in dg2_rows and B in the copy.
template <usize N>
constexpr auto xehp_from_dg2(const intel_forcewake_range (&dg2)[N])
{
    // The array is wrapped in a struct because a function cannot return a plain array.
    struct rows_of {
        intel_forcewake_range rows[N];
    } t{};
    for (usize i = 0; i < N; i++)
        t.rows[i] = dg2[i];
    t.rows[xehp_blitter_row].domains = B;
    return t;
}
// Has static storage, so xehp_fw_ranges can keep a pointer into it.
constexpr auto xehp_table = xehp_from_dg2(dg2_rows);

// The row counts catch a row lost or added by accident, which the order check alone would let
// through. An intended change must update the number too.
static_assert(array_count(vlv_rows) == 7 && sorted_apart(vlv_rows));
static_assert(array_count(chv_rows) == 16 && sorted_apart(chv_rows));
static_assert(array_count(gen9_rows) == 32 && sorted_apart(gen9_rows));
static_assert(array_count(gen11_rows) == 35 && sorted_apart(gen11_rows));
static_assert(array_count(gen12_rows) == 43 && sorted_apart(gen12_rows));
static_assert(array_count(dg2_rows) == 59 && sorted_apart(dg2_rows));
// The copy is checked on its own, since it is a separate table.
static_assert(sorted_apart(xehp_table.rows));

// Shadowed registers.
constexpr u32 gen8_shadowed[] = {0x2030, 0xa008, 0xa00c, 0x12030, 0x1a030, 0x22030};
// An offset here may lie in a range that needs a domain: 0x2030 falls in an R row, yet a write to
// it needs no wake.
constexpr u32 gen11_shadowed[] = {
    0x2030,   0x2550,   0xa008,   0xa00c,   0x22030,  0x22550,  0x1c0030, 0x1c0550, 0x1c4030,
    0x1c4550, 0x1c8030, 0x1c8550, 0x1d0030, 0x1d0550, 0x1d4030, 0x1d4550, 0x1d8030, 0x1d8550,
};
// Starts with the same 18 offsets as gen11_shadowed and adds 12 more, from 0x1e0030 up.
constexpr u32 dg2_shadowed[] = {
    0x2030,   0x2550,   0xa008,   0xa00c,   0x22030,  0x22550,  0x1c0030, 0x1c0550, 0x1c4030, 0x1c4550,
    0x1c8030, 0x1c8550, 0x1d0030, 0x1d0550, 0x1d4030, 0x1d4550, 0x1d8030, 0x1d8550, 0x1e0030, 0x1e0550,
    0x1e4030, 0x1e4550, 0x1e8030, 0x1e8550, 0x1f0030, 0x1f0550, 0x1f4030, 0x1f4550, 0x1f8030, 0x1f8550,
};
static_assert(array_count(gen8_shadowed) == 6 && ascending(gen8_shadowed));
static_assert(array_count(gen11_shadowed) == 18 && ascending(gen11_shadowed));
static_assert(array_count(dg2_shadowed) == 30 && ascending(dg2_shadowed));

// Binary search for an exact match; a neighbour such as 0x2034 is not found. In the six gen8
// entries, 0x22030 is compared with index 3 (0x12030), then found at index 5.
template <usize N>
bool in_list(const u32 (&offsets)[N], u32 offset)
{
    usize lo = 0, hi = N;
    // The candidates are the half-open span from lo up to but not including hi; when it is empty,
    // the offset is not in the list.
    while (lo < hi) {
        usize mid = lo + (hi - lo) / 2;
        if (offsets[mid] == offset)
            return true;
        if (offsets[mid] < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

}  // namespace

// Each table points at constant arrays that live as long as the driver, so a unit can hold the
// pointer without owning anything.
const intel_forcewake_table vlv_fw_ranges = {vlv_rows, array_count(vlv_rows)};
const intel_forcewake_table chv_fw_ranges = {chv_rows, array_count(chv_rows)};
const intel_forcewake_table gen9_fw_ranges = {gen9_rows, array_count(gen9_rows)};
const intel_forcewake_table gen11_fw_ranges = {gen11_rows, array_count(gen11_rows)};
const intel_forcewake_table gen12_fw_ranges = {gen12_rows, array_count(gen12_rows)};
const intel_forcewake_table xehp_fw_ranges = {xehp_table.rows, array_count(xehp_table.rows)};
const intel_forcewake_table dg2_fw_ranges = {dg2_rows, array_count(dg2_rows)};

// Returns the domains to wake for an offset, or 0 if no row covers it. In vlv_rows, 0x12000 hits
// row 3 on the first probe, while 0x4800 tries rows 3, 1 and 0, falls in the gap between the last
// two and gives 0. An empty table also gives 0.
u32 uncore_fw_range_lookup(const intel_uncore_unit* uncore, u32 offset)
{
    const intel_forcewake_range* rows = uncore->fw_ranges;
    u32 lo = 0, hi = uncore->fw_range_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const intel_forcewake_range& r = rows[mid];
        // Both ends belong to the range, so an offset equal to start or end counts as a hit.
        if (offset < r.start) {
            hi = mid;
        } else if (offset > r.end) {
            lo = mid + 1;
        } else {
            // Narrowed to the domains this device really has, so no warning is raised for the
            // others.
            if (r.domains == FORCEWAKE_ALL)
                return uncore->fw_domains;
            // A fused-off engine's domain: the access goes on without it.
            u32 missing = r.domains & ~uncore->fw_domains;
            // Only a warning: the full mask is still returned, and the counted get drops the
            // absent bits by masking with fw_domains.
            if (missing)
                vyra_dev_warn(uncore->dev, VMOD_FILE_LABEL, __LINE__,
                              "Uninitialized forcewake domain(s) 0x%x accessed at 0x%x\n", missing, offset);
            return r.domains;
        }
    }
    return 0;
}

// A true result applies to writes only; a read of the same offset still needs the domains from the
// range lookup.
bool uncore_is_shadowed_gen8(u32 offset) { return in_list(gen8_shadowed, offset); }
bool uncore_is_shadowed_gen11(u32 offset) { return in_list(gen11_shadowed, offset); }
// Gen 12 shadows the same registers as gen 11.
bool uncore_is_shadowed_gen12(u32 offset) { return in_list(gen11_shadowed, offset); }
bool uncore_is_shadowed_dg2(u32 offset) { return in_list(dg2_shadowed, offset); }

}  // namespace vmod
