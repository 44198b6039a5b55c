// The debug files of the GT's microcontrollers: three tables of (name,
// content, availability test) for the GuC, its log and the HuC. This host
// has no debug-file service: registration only asks each row's test, and
// opening a file fails as the host's stand-in does (-ENODEV). The contents
// themselves print through a DRM printer.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct vyra_guc;
struct vyra_guc_log;
struct vyra_huc;

struct uc_debugfs_row {
    const char* name;
    // Show files: the content; null for the attribute and relay files.
    int (*show)(void* data, drm_print_sink* p);
    // Whether the file exists for this record (null: always).
    bool (*available)(void* data);
};

struct uc_debugfs_table {
    const uc_debugfs_row* rows;
    u32 count;
};

const uc_debugfs_table* intel_guc_debugfs_table();
const uc_debugfs_table* intel_guc_log_debugfs_table();
const uc_debugfs_table* intel_huc_debugfs_table();

// The rows the record would get (a bit per row), or 0 for a
// microcontroller the platform lacks.
u32 intel_guc_debugfs_register(vyra_guc* guc, void* dir);
u32 intel_guc_log_debugfs_register(vyra_guc_log* log, void* dir);
u32 intel_huc_debugfs_register(vyra_huc* huc, void* dir);

// What opening one of the files gives on this host.
[[nodiscard]] int intel_uc_debugfs_open(const uc_debugfs_row* row);

// "guc_log_level": read gives the level, write sets it.
s64 intel_guc_log_level_get(vyra_guc_log* log);
[[nodiscard]] int intel_guc_log_level_set(vyra_guc_log* log, s64 value);
// "guc_log_relay" write: the text is a number; 1 starts the relay, any
// other number flushes it. The byte count, or the parse or flush error.
[[nodiscard]] s32 intel_guc_log_relay_write(vyra_guc_log* log, const char* text, u32 len);

}  // namespace vmod
