// What the files of performance monitoring call of each other: the allow
// lists, the per-generation hooks, the configuration batches, the context
// walks and the stream's own operations.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_perf_types.h"

#include <vantu/types.h>

namespace vmod {

struct intel_context;
struct vyra_auto_active;

// Allow lists of configuration registers.
bool gen7_b_counter_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool gen12_b_counter_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool hsw_mux_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool gen8_mux_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool chv_mux_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool gen11_mux_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool gen12_mux_reg_allowed(vyra_perf_unit* perf, u32 addr);
bool gen8_flex_reg_allowed(vyra_perf_unit* perf, u32 addr);

// A client's register list copied and checked: the kernel's copy, null
// for count 0, or an error pointer (-EINVAL for a refused register or no
// allow list, -ENOMEM, -EFAULT).
oa_reg* vyra_oa_regs_import(vyra_perf_unit* perf, bool (*allowed)(vyra_perf_unit*, u32), u64 user_list, u32 count);

// Starting and stopping the unit with a fresh buffer.
void gen7_oa_unit_enable(vyra_perf_stream* stream);
void gen7_oa_unit_disable(vyra_perf_stream* stream);
void gen8_oa_unit_enable(vyra_perf_stream* stream);
void gen8_oa_unit_disable(vyra_perf_stream* stream);
void gen12_oa_unit_enable(vyra_perf_stream* stream);
void gen12_oa_unit_disable(vyra_perf_stream* stream);
// Programming a metric set and undoing it.
[[nodiscard]] int hsw_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active);
void hsw_metric_set_disable(vyra_perf_stream* stream);
[[nodiscard]] int gen8_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active);
void gen8_metric_set_disable(vyra_perf_stream* stream);
void gen11_metric_set_disable(vyra_perf_stream* stream);
[[nodiscard]] int gen12_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active);
void gen12_metric_set_disable(vyra_perf_stream* stream);
// The hardware's tail pointer, low 6 bits cleared.
u32 gen7_oa_hw_tail_read(vyra_perf_stream* stream);
u32 gen8_oa_hw_tail_read(vyra_perf_stream* stream);
u32 gen12_oa_hw_tail_read(vyra_perf_stream* stream);
// Report copies into a reader's buffer.
[[nodiscard]] int gen7_oa_reports_read(vyra_perf_stream* stream, char* buf, usize count, usize* offset);
[[nodiscard]] int gen8_oa_collect_reports(vyra_perf_stream* stream, char* buf, usize count, usize* offset);

// The configuration's batch run on ce (the pinned filter context or the
// render engine's kernel context) as a privileged batch; with a tracker,
// after what it tracks and tracked by it.
[[nodiscard]] int vyra_oa_emit_config(vyra_perf_stream* stream, vyra_oa_config* config, intel_context* ce,
                                      vyra_auto_active* active);
[[nodiscard]] int vyra_oa_noa_wait_create(vyra_perf_stream* stream);
// The configuration's batch, built once per stream: its binding or an
// error pointer.
vyra_vma* vyra_oa_get_config_batch(vyra_perf_stream* stream, vyra_oa_config* config);
// Dwords of the batch of a configuration.
u32 vyra_oa_config_batch_dwords(const vyra_oa_config* config);

// Context images and registers (versions 8 and later).
struct vyra_oa_ctx_write {
    u32 reg;
    u32 index;
    u32 value;
};
[[nodiscard]] int vyra_oa_patch_context_image(intel_context* ce, const vyra_oa_ctx_write* writes, u32 count);
[[nodiscard]] int vyra_oa_load_regs_on_context(intel_context* ce, const vyra_oa_ctx_write* writes, u32 count,
                                               vyra_auto_active* active);
[[nodiscard]] int vyra_oa_walk_render_contexts(vyra_perf_unit* perf, vyra_oa_ctx_write* writes, u32 count,
                                               vyra_auto_active* active);
[[nodiscard]] int vyra_oa_set_all_context_images(vyra_perf_stream* stream, const vyra_oa_config* config,
                                                 vyra_auto_active* active);
[[nodiscard]] int gen12_oa_set_all_contexts(vyra_perf_stream* stream, vyra_auto_active* active);
[[nodiscard]] int gen12_oar_context_switch(vyra_perf_stream* stream, vyra_auto_active* active);
// The value of the first entry for reg in the configuration's flex list, 0
// without one.
u32 vyra_oa_flex_value(const vyra_oa_config* config, u32 reg);
// The OA context-control value of a stream.
u32 vyra_oa_ctx_control_value(bool periodic, int exponent);

// The stream: its operations, its teardown, and what the reader and the
// poll timer share.
extern const vyra_perf_stream_ops vyra_oa_stream_ops;
void vyra_oa_stream_teardown(vyra_perf_stream* stream);
void vyra_perf_stream_start(vyra_perf_stream* stream);
void vyra_perf_stream_stop(vyra_perf_stream* stream);
bool oa_buffer_check_unlocked(vyra_perf_stream* stream);
hrtimer_restart vyra_oa_poll_check(hrtimer* timer);
// One record appended at buf + *offset of the host program's buffer: 0,
// -ENOSPC when count leaves no room for it, -EFAULT when it cannot be
// written there.
[[nodiscard]] int vyra_oa_put_status(vyra_perf_stream* stream, u32 type, char* buf, usize count, usize* offset);
[[nodiscard]] int vyra_oa_put_sample(vyra_perf_stream* stream, char* buf, usize count, usize* offset,
                                     const u8* report);
// The stream's file operations: what its descriptor carries.
struct zuv_file_ops;
extern const zuv_file_ops vyra_perf_stream_fops;
s64 vyra_perf_stream_read(vyra_perf_stream* stream, char* buf, usize count, bool nonblock);
u32 vyra_perf_stream_poll(vyra_perf_stream* stream, void* file, void* table);
long vyra_perf_stream_ioctl(vyra_perf_stream* stream, u32 cmd, unsigned long arg);
int vyra_perf_stream_release(vyra_perf_stream* stream);

}  // namespace vmod
