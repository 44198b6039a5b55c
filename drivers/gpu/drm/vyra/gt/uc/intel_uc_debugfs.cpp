// The microcontrollers' debug-file tables and their contents.
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_debugfs.h"

#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_log.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_slpc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_huc.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/kstrtox.h>
#include <vantu/shims.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The longest number text the relay file takes.
constexpr u32 relay_write_max = 32;

// The table functions take an untyped record. Rows of the GuC table are handed the vyra_guc, rows
// of the log table the vyra_guc_log, so each callback has to cast with the helper of its own
// table.
vyra_guc* as_guc(void* data) { return static_cast<vyra_guc*>(data); }
vyra_guc_log* as_log(void* data) { return static_cast<vyra_guc_log*>(data); }
// The log is embedded in its GuC, so the enclosing record is found by address arithmetic. This
// holds only for a log that is the member of a vyra_guc.
vyra_guc* log_guc(void* data) { return container_of(as_log(data), &vyra_guc::log); }

int guc_info_show(void* data, drm_print_sink* p)
{
    vyra_guc* guc = as_guc(data);
    intel_guc_print_load_status(&guc->fw, p);
    drm_printer_printf(p, "\n");
    intel_guc_log_print_stats(&guc->log, p);
    // The channel, submission state and policies are printed only with GuC submission in use; load
    // status and log statistics come out in either case.
    if (intel_guc_submission_is_used(guc)) {
        intel_guc_ct_print_info(&guc->ct, p);
        intel_guc_print_submission_state(guc, p);
        intel_guc_ads_print_policies(guc, p);
    }
    return 0;
}

bool guc_info_available(void* data) { return intel_guc_is_supported(as_guc(data)); }

int guc_registered_contexts_show(void* data, drm_print_sink* p)
{
    intel_guc_print_context_table(as_guc(data), p);
    return 0;
}

bool guc_registered_contexts_available(void* data) { return intel_guc_submission_is_used(as_guc(data)); }

int guc_slpc_info_show(void* data, drm_print_sink* p) { return intel_guc_slpc_print_info(&as_guc(data)->slpc, p); }

bool guc_slpc_info_available(void* data) { return intel_guc_slpc_is_used(as_guc(data)); }

// The last argument selects the buffer to dump: false for the regular log, true for the log kept
// from a failed load.
int guc_log_dump_show(void* data, drm_print_sink* p) { return intel_guc_log_dump(as_log(data), p, false); }

int guc_load_err_log_dump_show(void* data, drm_print_sink* p) { return intel_guc_log_dump(as_log(data), p, true); }

bool guc_log_level_available(void* data) { return intel_guc_is_used(log_guc(data)); }

// Asks for a ready GuC, whereas the level file above only asks whether the GuC is used.
bool guc_log_relay_available(void* data) { return intel_guc_is_ready(log_guc(data)); }

int huc_info_show(void* data, drm_print_sink* p)
{
    intel_huc_print_info(static_cast<vyra_huc*>(data), p);
    return 0;
}

// A row's position is its bit in the registration result, so reordering rows changes the masks
// callers see.
constexpr uc_debugfs_row guc_rows[] = {
    {"guc_info", guc_info_show, guc_info_available},
    {"guc_registered_contexts", guc_registered_contexts_show, guc_registered_contexts_available},
    {"guc_slpc_info", guc_slpc_info_show, guc_slpc_info_available},
};
// The two dumps have no test and exist whenever the table is registered. The last two have no show
// function, which steers intel_uc_debugfs_open to the attribute stub.
constexpr uc_debugfs_row guc_log_rows[] = {
    {"guc_log_dump", guc_log_dump_show, nullptr},
    {"guc_load_err_log_dump", guc_load_err_log_dump_show, nullptr},
    {"guc_log_level", nullptr, guc_log_level_available},
    {"guc_log_relay", nullptr, guc_log_relay_available},
};
constexpr uc_debugfs_row huc_rows[] = {
    {"huc_info", huc_info_show, nullptr},
};

constexpr uc_debugfs_table guc_table = {guc_rows, sizeof(guc_rows) / sizeof(guc_rows[0])};
constexpr uc_debugfs_table guc_log_table = {guc_log_rows, sizeof(guc_log_rows) / sizeof(guc_log_rows[0])};
constexpr uc_debugfs_table huc_table = {huc_rows, sizeof(huc_rows) / sizeof(huc_rows[0])};

// What the GT's registration would create: each row its test allows.
u32 uc_debugfs_register(const uc_debugfs_table* table, void* data)
{
    // Bit i stands for row i, which limits a table to 32 rows. With a GuC that is supported but
    // neither used nor ready, the log table gives 0b0011 = 3: only the two dumps.
    u32 rows = 0;
    for (u32 i = 0; i < table->count; i++)
        if (!table->rows[i].available || table->rows[i].available(data))
            rows |= 1u << i;
    return rows;
}

}  // namespace

const uc_debugfs_table* intel_guc_debugfs_table() { return &guc_table; }
const uc_debugfs_table* intel_guc_log_debugfs_table() { return &guc_log_table; }
const uc_debugfs_table* intel_huc_debugfs_table() { return &huc_table; }

u32 intel_guc_debugfs_register(vyra_guc* guc, void*)
{
    return intel_guc_is_supported(guc) ? uc_debugfs_register(&guc_table, guc) : 0;
}

u32 intel_guc_log_debugfs_register(vyra_guc_log* log, void*)
{
    // The support test has to sit here, since the dump rows carry no test of their own and would
    // otherwise be counted on a platform without a GuC.
    return intel_guc_is_supported(log_guc(log)) ? uc_debugfs_register(&guc_log_table, log) : 0;
}

u32 intel_huc_debugfs_register(vyra_huc* huc, void*)
{
    return intel_uc_fw_is_supported(&huc->fw) ? uc_debugfs_register(&huc_table, huc) : 0;
}

int intel_uc_debugfs_open(const uc_debugfs_row* row)
{
    return row->show ? debugfs_open_stub(nullptr, nullptr) : debugfs_attr_open_stub(nullptr, nullptr);
}

s64 intel_guc_log_level_get(vyra_guc_log* log) { return log->level; }

int intel_guc_log_level_set(vyra_guc_log* log, s64 value)
{
    // The range is checked on the full 64-bit value, before the cast. Cast first, 4294967297 would
    // be cut to 1 and could pass as a level.
    if (value < GUC_LOG_LEVEL_DISABLED || value > GUC_LOG_LEVEL_MAX)
        return -EINVAL;
    return intel_guc_log_set_level(log, static_cast<s32>(value));
}

s32 intel_guc_log_relay_write(vyra_guc_log* log, const char* text, u32 len)
{
    char buf[relay_write_max + 1];
    // Text beyond 32 bytes is cut off, and the extra byte of the buffer leaves room for the
    // terminator, as the caller's text need not have one.
    u32 n = len < relay_write_max ? len : relay_write_max;
    memcpy(buf, text, n);
    buf[n] = 0;
    s32 value;
    int err = text_to_s32(buf, 0, &value);
    if (err)
        return err;
    if (value == 1)
        err = intel_guc_log_relay_start(log);
    else
        err = intel_guc_log_relay_flush(log);
    // Success reports the whole length given, even when the copy was cut, so a writer does not
    // send the remainder as a second command.
    return err ? err : static_cast<s32>(len);
}

}  // namespace vmod
