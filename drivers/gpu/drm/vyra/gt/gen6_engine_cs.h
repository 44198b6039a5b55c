// The command emitters of graphics versions 6 and 7 (the legacy ring back
// end installs them); conventions as in gen2_engine_cs.h.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_request;

// MI_FLUSH_DW with a post-sync store to the scratch slot; invalidate_flags
// are added when invalidating.
[[nodiscard]] int gen6_flush_dw(vyra_request* rq, u32 mode, u32 invalidate_flags);
[[nodiscard]] int gen6_emit_flush_xcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen6_emit_flush_vcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen6_emit_flush_rcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen7_emit_flush_rcs(vyra_request* rq, u32 mode);

u32* gen6_emit_breadcrumb_rcs(vyra_request* rq, u32* cs);
u32* gen7_emit_breadcrumb_rcs(vyra_request* rq, u32* cs);
u32* gen6_emit_breadcrumb_xcs(vyra_request* rq, u32* cs);
u32* gen7_emit_breadcrumb_xcs(vyra_request* rq, u32* cs);

[[nodiscard]] int gen6_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);
[[nodiscard]] int hsw_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);

void gen6_irq_enable(gt_engine* engine);
void gen6_irq_disable(gt_engine* engine);
void hsw_irq_enable_vecs(gt_engine* engine);
void hsw_irq_disable_vecs(gt_engine* engine);

}  // namespace vmod
