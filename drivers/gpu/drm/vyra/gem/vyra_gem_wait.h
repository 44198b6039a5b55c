// Waiting for the GPU work recorded in an object's reservation (one
// exclusive writer fence, shared reader fences), boosting the priority of
// the requests behind them, and the client requests VYRA_GEM_WAIT,
// VYRA_GEM_BUSY and VYRA_GEM_THROTTLE. No driver lock is taken: fences are
// referenced under RCU and waited for unlocked.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <vantu/types.h>
#include <vantu/uaccess.h>

namespace vmod {

struct dma_fence_base;
struct dma_resv_obj;
struct drm_dev;
struct drm_file_priv;
struct drm_vyra_gem_object;

// Wait flags beside the request's own (vyra_request.h).
inline constexpr u32 VYRA_WAIT_ALL = 1u << 2;  // the shared fences too

// The jiffies left, or a negative error: -ETIME when the time ran out with
// a fence still pending, -ERESTARTSYS when interrupted.
s32 vyra_gem_wait_fence(dma_fence_base* fence, u32 flags, s32 timeout);
s32 vyra_gem_wait_reservation(dma_resv_obj* resv, u32 flags, s32 timeout);
// 0 or a negative error.
[[nodiscard]] int vyra_gem_object_wait(drm_vyra_gem_object* obj, u32 flags, s32 timeout);
// Raises the scheduling priority of the requests the object waits for
// (the display before a flip): 0 or the snapshot's error.
[[nodiscard]] int vyra_gem_object_wait_priority(drm_vyra_gem_object* obj, u32 flags, s32 priority);
// The same for one fence (an array's or a chain's parts).
void vyra_gem_fence_wait_priority(dma_fence_base* fence, s32 priority);
// Objects never migrate here.
inline int vyra_gem_object_wait_migration(drm_vyra_gem_object*, u32) { return 0; }

// VYRA_GEM_WAIT (index 44).
struct vyra_gem_wait_args {
    u32 handle;
    u32 flags;  // must be 0
    s64 timeout_ns;  // in: negative waits without limit, 0 polls; out: the time left
};
VMOD_CHECK_OFFSET(vyra_gem_wait_args, timeout_ns, 8);
VMOD_CHECK_SIZE(vyra_gem_wait_args, 16);

// VYRA_GEM_BUSY (index 23). busy: bit 16 + class per reading engine class,
// the writer's class + 1 in bits 0-15.
struct vyra_gem_busy_args {
    u32 handle;
    u32 busy;
};
VMOD_CHECK_SIZE(vyra_gem_busy_args, 8);

int vyra_gem_wait_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_busy_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_throttle_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
