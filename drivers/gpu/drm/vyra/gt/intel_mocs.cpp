// MOCS tables per platform and their programming.
#include "drivers/gpu/drm/vyra/gt/intel_mocs.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/printk.h>

namespace vmod {

namespace {

// A used index with its values; tables list only these.
struct mocs_row {
    u32 index;
    u32 control;
    u16 l3cc;
};

// The 64 entries of a table from its used rows.
struct mocs_entries {
    mocs_entry e[VYRA_NUM_MOCS_ENTRIES];
};

// Indices without a row keep used at 0, which sends their lookups to entry 1. If two rows share an
// index, the later one wins. The tables are built at compile time, so a row index of 64 or more
// does not compile.
template <usize N>
constexpr mocs_entries mocs_build(const mocs_row (&rows)[N])
{
    mocs_entries t = {};
    for (const mocs_row& r : rows)
        t.e[r.index] = {r.control, r.l3cc, 1};
    return t;
}

constexpr mocs_row dg1_rows[] = {
    {0, 0, 0x00},  {1, 0, 0x10},  {2, 0, 0x00},  {3, 0, 0x00},  {4, 0, 0x00},
    {5, 0, 0x30},  {6, 0, 0x33},  {7, 0, 0x37},  {8, 0, 0x3f},  {48, 0, 0x30},
    {49, 0, 0x10}, {60, 0, 0x10}, {61, 0, 0x10}, {62, 0, 0x10}, {63, 0, 0x10},
};

// Indices 2-15, 18-23 and 62-63, which versions 11 and 12 share.
#define GEN11_MOCS_SHARED_ROWS                                                                                \
    {2, 0x00000037, 0x30}, {3, 0x00000005, 0x10}, {4, 0x00000005, 0x30}, {5, 0x00000037, 0x10},             \
        {6, 0x00000017, 0x10}, {7, 0x00000017, 0x30}, {8, 0x00000027, 0x10}, {9, 0x00000027, 0x30},         \
        {10, 0x00000077, 0x10}, {11, 0x00000077, 0x30}, {12, 0x00000057, 0x10}, {13, 0x00000057, 0x30},     \
        {14, 0x00000067, 0x10}, {15, 0x00000067, 0x30}, {18, 0x00060037, 0x30}, {19, 0x00000737, 0x30},     \
        {20, 0x00000337, 0x30}, {21, 0x00000137, 0x30}, {22, 0x000003b7, 0x30}, {23, 0x000007b7, 0x30},     \
        {62, 0x00000037, 0x10}, {63, 0x00000037, 0x10}

// Indices 0, 16 and 17 have no row here, so they read as row 1: control 0 and L3 value 0x10. Keep
// a row for index 1 in every table, since the lookups use it as the fallback without checking that
// it is used.
constexpr mocs_row tgl_rows[] = {
    {1, 0x00000000, 0x10},  GEN11_MOCS_SHARED_ROWS, {48, 0x00000037, 0x30}, {49, 0x00000005, 0x30},
    {50, 0x00000037, 0x10}, {51, 0x00000005, 0x10}, {60, 0x00000037, 0x10}, {61, 0x00000005, 0x30},
};

constexpr mocs_row icl_rows[] = {
    {0, 0x00000005, 0x10},
    {1, 0x00000000, 0x30},
    GEN11_MOCS_SHARED_ROWS,
};

#undef GEN11_MOCS_SHARED_ROWS

constexpr mocs_row skl_rows[] = {
    {0, 0x00000009, 0x10},
    {1, 0x00000030, 0x30},
    {2, 0x0000003b, 0x30},
    {63, 0x00000037, 0x10},
};

constexpr mocs_row broxton_rows[] = {
    {0, 0x00000009, 0x10},
    {1, 0x00000030, 0x30},
    {2, 0x00000039, 0x30},
};

constexpr mocs_entries dg1_mocs = mocs_build(dg1_rows);
constexpr mocs_entries tgl_mocs = mocs_build(tgl_rows);
constexpr mocs_entries icl_mocs = mocs_build(icl_rows);
constexpr mocs_entries skl_mocs = mocs_build(skl_rows);
constexpr mocs_entries broxton_mocs = mocs_build(broxton_rows);

// The low-power version-9 table defines three entries only.
constexpr mocs_table table_of(const mocs_entries& t, u32 size = VYRA_NUM_MOCS_ENTRIES)
{
    // size bounds only the lookups, while n_entries stays at 64 so that every register gets a
    // defined value. With broxton_rows, size is 3 and registers 3 to 63 receive row 1's control
    // value 0x30.
    return {size, VYRA_NUM_MOCS_ENTRIES, t.e};
}

// Per-engine table bases by engine id (0: none).
constexpr u32 engine_mocs_base[VYRA_NUM_ENGINES] = {
    GEN9_GFX_MOCS_BASE,    // RCS0
    GEN9_BLT_MOCS_BASE,    // BCS0
    GEN9_MFX0_MOCS_BASE,   // VCS0
    GEN9_MFX1_MOCS_BASE,   // VCS1
    GEN11_MFX2_MOCS_BASE,  // VCS2
    0, 0, 0, 0, 0,
    GEN9_VEBOX_MOCS_BASE,  // VECS0
    0, 0, 0,
};

bool mocs_missing_warned;

}  // namespace

// The table and the flags are chosen separately: the table by platform and version, the flags by
// the device's info bits. Where 0 is returned the table is zeroed and its entry pointer is null,
// so test the flags before any lookup.
u32 mocs_pick_table(vyra_gt* gt, mocs_table* table)
{
    vyra_device* dev = gt->device;
    u32 ver = GRAPHICS_VER(dev);
    *table = {};
    // DG1 must be tested first, because it also satisfies the version 12 check and would otherwise
    // get the tgl rows.
    if (IS_PLATFORM(dev, INTEL_DG1)) {
        *table = table_of(dg1_mocs);
    } else if (ver >= 12) {
        *table = table_of(tgl_mocs);
    } else if (ver == 11) {
        *table = table_of(icl_mocs);
    } else if (ver == 9) {
        *table = INTEL_INFO(dev)->is_lp ? table_of(broxton_mocs, array_count(broxton_rows)) : table_of(skl_mocs);
    } else {
        // Only version 10 warns, and once for all devices, since the flag is global. Other
        // versions without a table return 0 silently.
        if (ver == 10 && !mocs_missing_warned) {
            mocs_missing_warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Platform that should have a MOCS table does not.\n");
        }
        return 0;
    }
    // A discrete part programs the L3 table alone, so its control values are never written by the
    // functions below. The test precedes has_global_mocs and therefore overrides it.
    if (INTEL_INFO(dev)->is_dgfx)
        return HAS_RENDER_L3CC;
    if (INTEL_INFO(dev)->has_global_mocs)
        return HAS_GLOBAL_MOCS | HAS_RENDER_L3CC;
    return HAS_ENGINE_MOCS | HAS_RENDER_L3CC;
}

u32 mocs_control_value(const mocs_table* table, u32 index)
{
    // The size test comes first so that an index past the end is never used to read the array.
    if (index >= table->size || !table->table[index].used)
        index = 1;
    return table->table[index].control_value;
}

u16 mocs_l3cc_value(const mocs_table* table, u32 index)
{
    if (index >= table->size || !table->table[index].used)
        index = 1;
    return table->table[index].l3cc_value;
}

// An id out of range gives 0 just like an engine without a table, so callers need only one test.
u32 mocs_engine_base(u32 engine_id) { return engine_id < VYRA_NUM_ENGINES ? engine_mocs_base[engine_id] : 0; }

// Does nothing where the platform keeps its control values per engine or has none. Otherwise all
// 64 registers are written, unused indices included.
void intel_mocs_program_global(vyra_gt* gt)
{
    mocs_table table;
    if (!(mocs_pick_table(gt, &table) & HAS_GLOBAL_MOCS))
        return;
    for (u32 i = 0; i < table.n_entries; i++)
        intel_uncore_write(gt->uncore, GEN12_GLOBAL_MOCS(i), mocs_control_value(&table, i));
}

void intel_mocs_program_engine(gt_engine* engine)
{
    mocs_table table;
    u32 flags = mocs_pick_table(engine->gt, &table);
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = mocs_engine_base(engine->id);
    // Engines with base 0 have no registers of their own and must be skipped, or the writes would
    // land at offsets counted from 0.
    if ((flags & HAS_ENGINE_MOCS) && base)
        for (u32 i = 0; i < table.n_entries; i++)
            intel_uncore_write_fw(uncore, GEN9_MOCS(base, i), mocs_control_value(&table, i));
    // The L3 table is written through the render engine only. Each register packs two indices, the
    // even one in the low half. For the tgl rows, register 1 holds index 2 (0x30) and index 3
    // (0x10), giving 0x00100030. The cast keeps the shift by 16 unsigned.
    if ((flags & HAS_RENDER_L3CC) && engine->engine_class == RENDER_CLASS)
        for (u32 i = 0; i < GEN9_LNCFCMOCS_REG_COUNT; i++)
            intel_uncore_write_fw(uncore, GEN9_LNCFCMOCS(i),
                                  static_cast<u32>(mocs_l3cc_value(&table, 2 * i + 1)) << 16 |
                                      mocs_l3cc_value(&table, 2 * i));
}

}  // namespace vmod
