// Object waits, the priority boost before a flip, and the wait, busy and
// throttle requests.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <drm/drm_gem.h>
#include <vantu/dma-fence-array.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/tasklet.h>

namespace vmod {

namespace {

// What the wait request converts its nanoseconds with.
constexpr s64 wait_ns_per_jiffy = 10'000'000;
// How far back throttling lets a client's requests run: 20 ms.
constexpr u32 throttle_jiffies = 2;

dma_fence_base* wait_exclusive_get(dma_resv_obj* resv)
{
    rcu_read_guard rcu;
    return dma_fence_take_rcu_safe(&resv->exclusive);
}

// Boosting one fence: an array boosts its members, a chain only its newest
// link's fence (the chain is ordered), a request its own priority.
void vyra_fence_set_priority(dma_fence_base* fence, s32 priority)
{
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return;
    if (vyra_request* rq = vyra_request_from_fence(fence)) {
        rcu_read_guard rcu;
        vyra_request_set_priority(rq, priority);
    }
}

}  // namespace

void vyra_gem_fence_wait_priority(dma_fence_base* fence, s32 priority)
{
    if (dma_fence_test_signaled(fence))
        return;
    local_bh_disable();
    if (dma_fence_array* array = to_dma_fence_array(fence)) {
        for (u32 i = 0; i < array->num_fences; i++)
            vyra_fence_set_priority(array->fences[i], priority);
    } else if (dma_fence_chain* chain = to_dma_fence_chain(fence)) {
        if (chain->fence)
            vyra_fence_set_priority(chain->fence, priority);
    } else {
        vyra_fence_set_priority(fence, priority);
    }
    local_bh_enable();
}

namespace {

// Bits of the busy word for a fence of an engine class. Classes past the
// 16 bits the word has for them (0xffff among them) set every reader bit,
// so that no shift goes past the word.
u32 busy_read_flag(u16 uabi_class) { return uabi_class < 16 ? 0x10000u << uabi_class : 0xffff0000u; }

u32 busy_write_id(u16 uabi_class)
{
    if (uabi_class == 0xffff)
        return 0xffffffffu;
    return busy_read_flag(uabi_class) | static_cast<u32>(uabi_class + 1);
}

// Only the driver's own requests that are still running count.
vyra_request* busy_request(dma_fence_base* fence)
{
    if (!fence || dma_fence_flag_test(fence, fence_flag_signaled))
        return nullptr;
    vyra_request* rq = vyra_request_from_fence(fence);
    if (!rq || vyra_request_completed(rq))
        return nullptr;
    return rq;
}

u32 busy_of(dma_resv_obj* resv)
{
    for (;;) {
        u32 seq = seqcount_read_begin(&resv->seq);
        u32 busy = 0;
        if (vyra_request* rq = busy_request(__atomic_load_n(&resv->exclusive, __ATOMIC_ACQUIRE)))
            busy = busy_write_id(vyra_request_uabi_class(rq));
        if (dma_resv_fence_list* list = __atomic_load_n(&resv->shared, __ATOMIC_ACQUIRE)) {
            dma_fence_base** slots = dma_resv_list_slots(list);
            for (u32 i = 0; i < list->count; i++)
                if (vyra_request* rq = busy_request(slots[i]))
                    busy |= busy_read_flag(vyra_request_uabi_class(rq));
        }
        if (!busy || !seqcount_read_retry(&resv->seq, seq))
            return busy;
    }
}

}  // namespace

s32 vyra_gem_wait_fence(dma_fence_base* fence, u32 flags, s32 timeout)
{
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return timeout;
    if (vyra_request* rq = vyra_request_from_fence(fence))
        return vyra_request_wait_complete(rq, flags, timeout);
    // The generic wait reports a time-out as 0 jiffies left; callers read
    // 0 as success, so a fence still pending is -ETIME here.
    s32 left = dma_fence_wait_jiffies(fence, flags & VYRA_WAIT_INTERRUPTIBLE, timeout);
    if (left == 0 && !dma_fence_test_signaled(fence))
        return -ETIME;
    return left;
}

s32 vyra_gem_wait_reservation(dma_resv_obj* resv, u32 flags, s32 timeout)
{
    dma_fence_base* excl = nullptr;
    bool prune = false;
    if (flags & VYRA_WAIT_ALL) {
        u32 count = 0;
        dma_fence_base** shared = nullptr;
        if (int err = dma_resv_snapshot_fences(resv, &excl, &count, &shared))
            return err;
        u32 i = 0;
        for (; i < count && timeout >= 0; i++) {
            timeout = vyra_gem_wait_fence(shared[i], flags, timeout);
            dma_fence_drop(shared[i]);
        }
        for (; i < count; i++)
            dma_fence_drop(shared[i]);
        kfree(shared);
        prune = count && timeout >= 0;
    } else {
        excl = wait_exclusive_get(resv);
    }
    if (excl) {
        if (timeout >= 0)
            timeout = vyra_gem_wait_fence(excl, flags, timeout);
        dma_fence_drop(excl);
    }
    // A shared fence can only be newer than the exclusive one: all done.
    if (prune && timeout >= 0)
        dma_resv_clear_if_signaled(resv);
    return timeout;
}

int vyra_gem_object_wait(drm_vyra_gem_object* obj, u32 flags, s32 timeout)
{
    s32 left = vyra_gem_wait_reservation(obj->base.resv, flags, timeout);
    return left < 0 ? left : 0;
}

int vyra_gem_object_wait_priority(drm_vyra_gem_object* obj, u32 flags, s32 priority)
{
    dma_fence_base* excl = nullptr;
    if (flags & VYRA_WAIT_ALL) {
        u32 count = 0;
        dma_fence_base** shared = nullptr;
        if (int err = dma_resv_snapshot_fences(obj->base.resv, &excl, &count, &shared))
            return err;
        for (u32 i = 0; i < count; i++) {
            vyra_gem_fence_wait_priority(shared[i], priority);
            dma_fence_drop(shared[i]);
        }
        kfree(shared);
    } else {
        excl = wait_exclusive_get(obj->base.resv);
    }
    if (excl) {
        vyra_gem_fence_wait_priority(excl, priority);
        dma_fence_drop(excl);
    }
    return 0;
}

int vyra_gem_wait_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_wait_args*>(data);
    if (args->flags)
        return -EINVAL;
    drm_gem_obj* gem = drm_gem_handle_to_object(file, args->handle);
    if (!gem)
        return -ENOENT;

    u64 start = zuv_clock_monotonic_ns();
    s64 ns = args->timeout_ns;
    s32 jiffies = VYRA_WAIT_FOREVER;
    if (ns == 0)
        jiffies = 0;
    else if (ns > 0)
        jiffies = ns / wait_ns_per_jiffy >= zuv_max_jiffy_offset ? static_cast<s32>(zuv_max_jiffy_offset)
                                                                 : static_cast<s32>(ns / wait_ns_per_jiffy + 1);

    s32 ret = vyra_gem_wait_reservation(gem->resv, VYRA_WAIT_INTERRUPTIBLE | VYRA_WAIT_PRIORITY | VYRA_WAIT_ALL,
                                        jiffies);
    if (ret > 0)
        ret = 0;
    if (ns > 0) {
        u64 elapsed = zuv_clock_monotonic_ns() - start;
        s64 left = elapsed >= static_cast<u64>(ns) ? 0 : ns - static_cast<s64>(elapsed);
        args->timeout_ns = left;
        // Woken early by the clock's rounding: the caller may try again.
        if (ret == -ETIME) {
            if (left / wait_ns_per_jiffy == 0)
                args->timeout_ns = 0;
            else
                ret = -EAGAIN;
        }
    }
    drm_gem_object_unref(gem);
    return ret;
}

int vyra_gem_busy_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_busy_args*>(data);
    drm_gem_obj* gem = drm_gem_handle_to_object(file, args->handle);
    if (!gem)
        return -ENOENT;
    args->busy = busy_of(gem->resv);
    drm_gem_object_unref(gem);
    return 0;
}

int vyra_gem_throttle_ioctl(drm_dev* dev, void*, drm_file_priv* file)
{
    if (int err = intel_gt_terminally_wedged(to_gt(to_vyra_device(dev))))
        return err;
    u32 limit = zuv_jiffies - throttle_jiffies;
    s32 ret = 0;
    u32 pos = 0;
    u32 engine = 0;
    // One target per engine of each context; a failed wait ends the walk
    // over that context's engines.
    while (vyra_request* rq = vyra_gem_context_throttle_next(file, &pos, &engine, limit)) {
        ret = vyra_request_wait_complete(rq, VYRA_WAIT_INTERRUPTIBLE, VYRA_WAIT_FOREVER);
        vyra_request_put(rq);
        if (ret < 0)
            engine = ~0u;
    }
    return ret < 0 ? ret : 0;
}

}  // namespace vmod
