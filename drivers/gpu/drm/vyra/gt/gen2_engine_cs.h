// The command emitters of graphics versions 2 to 5: cache flushes, batch
// starts, final breadcrumbs and the user-interrupt hooks that the legacy
// ring back end installs. Flushes and batch starts return 0 or the ring
// reservation's error (nothing written then); breadcrumb writers take the
// write pointer and return the one after their commands, and record the
// request's tail.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gt;
struct vyra_request;

// The GGTT address of a field of the GT's scratch buffer (GT_SCRATCH_*).
u32 intel_gt_scratch_offset(const vyra_gt* gt, u32 field);
// Two dwords into the request's ring: 0 or the reservation's error.
[[nodiscard]] int gen2_emit_pair(vyra_request* rq, u32 first, u32 second);

[[nodiscard]] int gen2_emit_flush(vyra_request* rq, u32 mode);
[[nodiscard]] int gen4_emit_flush_rcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen4_emit_flush_vcs(vyra_request* rq, u32 mode);

u32* gen3_emit_breadcrumb(vyra_request* rq, u32* cs);
u32* gen5_emit_breadcrumb(vyra_request* rq, u32* cs);

// I830 and I845 copy an unpinned batch of up to 256 KiB into the GT's
// scratch first (-ENOSPC above that).
inline constexpr u32 I830_BATCH_LIMIT = 256 * 1024;
[[nodiscard]] int i830_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);
[[nodiscard]] int gen3_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);
[[nodiscard]] int gen4_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);

void gen2_irq_enable(gt_engine* engine);
void gen2_irq_disable(gt_engine* engine);
void gen3_irq_enable(gt_engine* engine);
void gen3_irq_disable(gt_engine* engine);
void gen5_irq_enable(gt_engine* engine);
void gen5_irq_disable(gt_engine* engine);

}  // namespace vmod
