// Engine set-up: which engines exist (the platform's mask and the media
// fuses), their identity, MMIO base, properties and context-image size, and
// their common bring-up and teardown; the small engine operations other
// areas call.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gt_engine;
struct intel_context;
struct vyra_gt;

// The engine set from the platform's mask and the fuses: 0 or -ENOMEM.
[[nodiscard]] int intel_engines_probe_mmio(vyra_gt* gt);
// Back end, status page, scheduler, breadcrumbs, kernel context and the
// final breadcrumb's length of every engine: 0 or an error.
[[nodiscard]] int intel_engines_bring_up(vyra_gt* gt);
void intel_engines_teardown(vyra_gt* gt);
void intel_engines_dispose(vyra_gt* gt);
void intel_engine_teardown_common(gt_engine* engine);

// The context-image size of an engine class on this device (0: none).
u32 intel_engine_image_size(vyra_gt* gt, u8 engine_class);
// The MMIO base of an engine id on a graphics version (0: none).
u32 intel_engine_mmio_base(u32 id, u32 graphics_ver);

intel_context* intel_engine_new_pinned_context(gt_engine* engine, gpu_address_space* vm, u32 ring_size,
                                               u32 hwsp_offset, const void* key, const char* name);
void intel_engine_drop_pinned_context(intel_context* ce);
// Measures the dwords the engine's final breadcrumb takes by emitting it
// into a scratch ring: the count, or -ENOMEM.
[[nodiscard]] int intel_engine_measure_breadcrumb(gt_engine* engine);

[[nodiscard]] int intel_engine_restart(gt_engine* engine);
// Stops the command streamer: 0, -ENODEV (before version 3) or -ETIMEDOUT.
[[nodiscard]] int intel_engine_halt_cs(gt_engine* engine);
void intel_engine_unhalt_cs(gt_engine* engine);
void intel_engine_run_submission(gt_engine* engine, bool wait);
bool intel_engine_irq_on(gt_engine* engine);
void intel_engine_irq_off(gt_engine* engine);
void intel_engines_restore_submission(vyra_gt* gt);
s64 intel_engine_busy_time(gt_engine* engine, s64* now);
intel_context* intel_engine_new_virtual_context(gt_engine** siblings, u32 count);
const char* intel_engine_class_name(u32 engine_class);
void intel_engine_write_hwsp_mask(gt_engine* engine, u32 mask);
void intel_engine_clear_execlist_ports(gt_engine* engine);

}  // namespace vmod
