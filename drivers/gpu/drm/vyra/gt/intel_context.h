// GPU contexts: the object cache, construction, and the pin protocol that
// keeps a context's ring, timeline and image resident while it is in use.
//
// Contract:
// - The first pin allocates the back end's state (ring, image, timeline),
//   pins them and calls the back end's pin once; later pins only count.
//   The last unpin calls the back end's unpin and post_unpin; the ring,
//   timeline and image stay resident through the context's activity
//   tracker until its last request retires.
// - The active count changes under the timeline mutex (request code); its
//   0->1 and 1->0 steps run the back end's enter and exit.
// - The last reference calls the back end's destroy, which finalises and
//   frees the record after an RCU grace period.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"

#include <vantu/kref.h>
#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gem_ww_ctx;
struct vyra_request;

[[nodiscard]] int intel_context_cache_init();
void intel_context_cache_exit();

// A new context on the engine (reference 1, unpinned), or -ENOMEM.
intel_context* intel_context_new(gt_engine* engine);
void intel_context_setup(intel_context* ce, gt_engine* engine);
// What a back end's destroy calls: fini drops the timeline and address
// space, free returns the record after a grace period.
void intel_context_fini(intel_context* ce);
void intel_context_free(intel_context* ce);

inline intel_context* intel_context_get(intel_context* ce)
{
    kref_get(&ce->ref);
    return ce;
}
inline void intel_context_put(intel_context* ce)
{
    if (ce)
        kref_put(&ce->ref, ce->ops->destroy);
}

// Until allocation the timeline field holds a status-page offset.
inline bool intel_context_timeline_allocated(const intel_context* ce)
{
    return reinterpret_cast<uptr>(ce->timeline) >= 4096;
}
inline bool intel_context_test_flag(const intel_context* ce, u32 bit)
{
    return __atomic_load_n(&ce->flags, __ATOMIC_ACQUIRE) & (1ul << bit);
}
inline bool intel_context_set_flag(intel_context* ce, u32 bit)
{
    return __atomic_fetch_or(&ce->flags, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}
inline bool intel_context_is_pinned(const intel_context* ce)
{
    return __atomic_load_n(&ce->pin_count, __ATOMIC_ACQUIRE) > 0;
}
// No new pins once closed (-ENOENT); what is in flight still retires.
inline void intel_context_close(intel_context* ce) { intel_context_set_flag(ce, CONTEXT_CLOSED_BIT); }

// The back end's allocation, once: 0, -EINTR, -EIO (banned) or its error.
[[nodiscard]] int intel_context_alloc_state(intel_context* ce);

// Pinning: 0 or an error (-ENOENT closed, -EIO banned, -EDEADLK from the
// _ww forms, which the caller backs off from).
[[nodiscard]] int intel_context_pin(intel_context* ce);
[[nodiscard]] int intel_context_pin_ww(intel_context* ce, vyra_gem_ww_ctx* ww);
[[nodiscard]] int intel_context_do_pin(intel_context* ce);
[[nodiscard]] int intel_context_do_pin_ww(intel_context* ce, vyra_gem_ww_ctx* ww);
void intel_context_unpin(intel_context* ce);
void intel_context_drop_pins(intel_context* ce, s32 count);

// Timeline mutex held.
void intel_context_enter(intel_context* ce);
void intel_context_exit(intel_context* ce);
// The enter and exit of back ends with an engine wake state.
void intel_context_enter_engine(intel_context* ce);
void intel_context_exit_engine(intel_context* ce);

// A request of another context that changes this one's image or registers
// follows this context's last request, and keeps the context busy: 0 or
// an error.
[[nodiscard]] int intel_context_prepare_remote_request(intel_context* ce, vyra_request* rq);
// The oldest incomplete request after the newest completed one on the
// context's back-end request list, or null.
vyra_request* intel_context_find_active_request(intel_context* ce);

}  // namespace vmod
