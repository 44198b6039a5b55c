// The command emitters of graphics version 8 and later (the execlists and
// GuC back ends install them); conventions as in gen2_engine_cs.h. Final
// breadcrumbs record the tail and the wa tail.
//
// Choice: every engine flushes with gen8_emit_flush_xcs (gen12_ from
// version 12) and ends with gen8_emit_fini_breadcrumb_xcs (gen12_); render
// engines use their version's _rcs forms (gen8_ up to version 10); batches
// start with gen8_emit_bb_start where the engine can preempt, else
// gen8_emit_bb_start_noarb.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_request;

// The initial breadcrumb (timelines that have one): writes seqno - 1 when
// the payload starts; sets the request's infix and initial-breadcrumb flag.
[[nodiscard]] int gen8_emit_init_breadcrumb(vyra_request* rq);

[[nodiscard]] int gen8_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags);
[[nodiscard]] int gen8_emit_bb_start_noarb(vyra_request* rq, u64 offset, u32 length, u32 flags);

[[nodiscard]] int gen8_emit_flush_xcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen8_emit_flush_rcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen11_emit_flush_rcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen12_emit_flush_rcs(vyra_request* rq, u32 mode);
[[nodiscard]] int gen12_emit_flush_xcs(vyra_request* rq, u32 mode);

u32* gen8_emit_fini_breadcrumb_xcs(vyra_request* rq, u32* cs);
u32* gen8_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs);
u32* gen11_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs);
u32* gen12_emit_fini_breadcrumb_xcs(vyra_request* rq, u32* cs);
u32* gen12_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs);

// The cache flush and final breadcrumb a render (or other) engine of
// graphics version ver uses, as chosen above.
struct gen8_emitters {
    int (*flush)(vyra_request* rq, u32 mode);
    u32* (*fini)(vyra_request* rq, u32* cs);
};
gen8_emitters gen8_engine_emitters(bool render, u32 ver);

}  // namespace vmod
