// Timelines: the stream of seqnos of a context and the status-page slot the
// GPU writes the last completed one into. Engine timelines sit at a fixed
// offset of the engine's status page; private timelines get a page of their
// own, hand out two seqnos per request (the initial breadcrumb writes the
// first) and move to the next slot when their seqno wraps.
//
// Contract:
// - The timeline mutex is held from a request's creation to its queueing;
//   enter and exit run under it.
// - The slot address is only valid while the timeline is pinned; before
//   the first pin hwsp_seqno and hwsp_offset hold the slot's offset in its
//   page.
// - The last reference frees the timeline after an RCU grace period, so a
//   reader who found it through a request under RCU may still look at it.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gt_engine;
struct vyra_gem_ww_ctx;
struct vyra_gt;
struct vyra_request;
struct vyra_vma;

// The GT's list of timelines with requests in flight.
void vyra_gt_init_timelines(vyra_gt* gt);
void vyra_gt_fini_timelines(vyra_gt* gt);

// A timeline in the binding's page at offset (an engine timeline), or with
// a page of its own (hwsp null: a private timeline); an error value.
gt_timeline* gt_timeline_setup(vyra_gt* gt, vyra_vma* hwsp, u32 offset);
// An engine timeline in the engine's status page, on the engine's list.
gt_timeline* gt_timeline_create_from_engine(gt_engine* engine, u32 offset);

inline gt_timeline* gt_timeline_get(gt_timeline* tl)
{
    kref_get(&tl->kref);
    return tl;
}
void gt_timeline_put(gt_timeline* tl);
// Frees a timeline whose last reference the caller dropped itself.
void gt_timeline_free(gt_timeline* tl);

// Pins the page in the GGTT and maps it (the object locked by the caller,
// in ww when given): 0 or the error.
[[nodiscard]] int gt_timeline_pin(gt_timeline* tl, vyra_gem_ww_ctx* ww);
// One more pin of a pinned timeline.
void gt_timeline_pin_extra(gt_timeline* tl);
void gt_timeline_unpin(gt_timeline* tl);

// A context of the timeline became busy, or idle (timeline mutex held).
void gt_timeline_enter(gt_timeline* tl);
void gt_timeline_exit(gt_timeline* tl);

// The request's seqno: 0, with *seqno set.
[[nodiscard]] int gt_timeline_get_seqno(gt_timeline* tl, vyra_request* rq, u32* seqno);
// Writes the last seqno handed out into the slot.
void gt_timeline_reset_seqno(const gt_timeline* tl);

// For a semaphore of `to` on `from`: 1 when `from` needs no wait, 0 with the
// GGTT address of `from`'s slot in *hwsp, or -EINVAL (an engine timeline)
// or -ENOMEM.
[[nodiscard]] int gt_timeline_read_hwsp(vyra_request* from, vyra_request* to, u32* hwsp);

// The page's object.
drm_vyra_gem_object* gt_timeline_hwsp_object(const gt_timeline* tl);

}  // namespace vmod
