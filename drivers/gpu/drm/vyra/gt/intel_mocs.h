// Memory object control state: the cacheability of each of the 64 MOCS
// indices per platform, written into the global table (hardware init), the
// per-engine tables and the render engine's L3 table (engine resume).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gt;

struct mocs_entry {
    u32 control_value;
    u16 l3cc_value;
    u16 used;
};

struct mocs_table {
    u32 size;     // entries defined
    u32 n_entries;  // registers written, always 64
    const mocs_entry* table;
};

// Which tables a platform programs.
inline constexpr u32 HAS_GLOBAL_MOCS = 1u << 0;
inline constexpr u32 HAS_ENGINE_MOCS = 1u << 1;
inline constexpr u32 HAS_RENDER_L3CC = 1u << 2;
inline constexpr u32 VYRA_NUM_MOCS_ENTRIES = 64;

// The platform's table and what to program (0: nothing).
u32 mocs_pick_table(vyra_gt* gt, mocs_table* table);
// An index's values: entry 1's where the index is beyond the table or
// unused.
u32 mocs_control_value(const mocs_table* table, u32 index);
u16 mocs_l3cc_value(const mocs_table* table, u32 index);
// The engine's own table's base (0: the engine has none).
u32 mocs_engine_base(u32 engine_id);

void intel_mocs_program_global(vyra_gt* gt);
// Forcewake held by the caller.
void intel_mocs_program_engine(gt_engine* engine);

}  // namespace vmod
