// Frontbuffer tracking: which planes scan an object out, and the
// invalidations and flushes that writes to it cause, passed on to PSR,
// DRRS and FBC.
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/rcupdate.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

vyra_device* front_device(const frontbuffer_tracker* front) { return to_vyra_device(front->object->base.dev); }

frontbuffer_tracking* fb_tracking_of(vyra_device* dev) { return &dev->display_core.fb_tracking; }

frontbuffer_tracker* front_from_activity(vyra_active* ref) { return container_of(ref, &frontbuffer_tracker::write_activity); }

// Outstanding GPU writes hold a reference of their own, so the tracker and its object outlive the
// last ordinary user until intel_frontbuffer_write_retired drops it.
int intel_frontbuffer_write_started(vyra_active* ref)
{
    refcount_acquire(&front_from_activity(ref)->refcount);
    return 0;
}

void intel_frontbuffer_write_retired(vyra_active* ref)
{
    frontbuffer_tracker* front = front_from_activity(ref);
    // The bits are read at retirement, so the flush goes to the planes showing the object now, not
    // those at the time the write began. Zero means no plane shows it and there is nothing to
    // flush.
    if (u32 bits = static_cast<u32>(atomic_read(&front->bits)))
        intel_frontbuffer_flush_bits(front, FB_ORIGIN_GPU_WRITE, bits);
    // This may be the final reference, so front must not be used after it.
    intel_frontbuffer_release_ref(front);
}

// The global-GTT bindings lead the object's list: they stop being scan-out
// bindings.
void frontbuffer_release_scanout(drm_vyra_gem_object* obj)
{
    spin_lock(&obj->vma_lock);
    for (list_head* link = obj->vma_list.next; link != &obj->vma_list; link = link->next) {
        vyra_vma* vma = vyra_vma_from_obj_link(link);
        // The walk relies on the list order: the first binding outside the global GTT ends it.
        if (!vyra_vma_is_ggtt(vma))
            break;
        vyra_vma_clear_flags(vma, VYRA_VMA_SCANOUT);
        vma->display_alignment = 4096;
    }
    spin_unlock(&obj->vma_lock);
}

// Ends a notification's flush for the bits GPU writes do not still hold.
void intel_frontbuffer_notify_flush(vyra_device* dev, u32 bits, u32 origin)
{
    frontbuffer_tracking* t = fb_tracking_of(dev);
    spin_lock(&t->lock);
    // Planes with a GPU write outstanding are left out, since the write's own retirement flushes
    // them later. With bits 0x3 and busy bits 0x2, just 0x1 is passed on. The lock is released
    // before DRRS, PSR and FBC are called.
    bits &= ~t->cs_busy_bits;
    spin_unlock(&t->lock);
    if (!bits)
        return;
    intel_drrs_frontbuffer_flush(dev, bits);
    intel_psr_frontbuffer_flush(dev, bits, origin);
    intel_fbc_frontbuffer_flush(dev, bits, origin);
}

}  // namespace

// Returns a reference the caller must release, or null when the allocation fails. An existing
// tracker is taken without the tracking lock; otherwise a new one is prepared first and installed
// under the lock.
frontbuffer_tracker* intel_frontbuffer_get_ref(drm_vyra_gem_object* obj)
{
    if (frontbuffer_tracker* front = vyra_gem_object_frontbuffer_get(obj))
        return front;

    // This allocation may sleep, so it happens before the spinlock is taken, at the price of
    // sometimes building a tracker that is thrown away.
    auto* front = static_cast<frontbuffer_tracker*>(kzalloc(sizeof(frontbuffer_tracker), ALLOC_KERNEL));
    if (!front)
        return nullptr;
    refcount_set_to(&front->refcount, 1);
    atomic_set(&front->bits, 0);
    front->object = obj;
    vyra_active_setup(&front->write_activity, intel_frontbuffer_write_started, intel_frontbuffer_write_retired,
                      VYRA_ACTIVE_RETIRE_SLEEPS);

    frontbuffer_tracking* t = fb_tracking_of(to_vyra_device(obj->base.dev));
    spin_lock(&t->lock);
    frontbuffer_tracker* installed = __atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE);
    // Another caller may have installed a tracker since the first lookup. If its count can still
    // be raised, it wins and the new one is freed. A count of zero means it is being released, so
    // it is replaced instead.
    if (installed && refcount_acquire_unless_zero(&installed->refcount)) {
        spin_unlock(&t->lock);
        vyra_active_teardown(&front->write_activity);
        kfree(front);
        return installed;
    }
    // The tracker keeps its object alive; the matching put is in intel_frontbuffer_release_ref.
    vyra_gem_object_get(obj);
    // The release store publishes the pointer after the fields above are set, so a reader that
    // loads it with acquire sees a complete tracker.
    __atomic_store_n(&obj->frontbuffer, front, __ATOMIC_RELEASE);
    spin_unlock(&t->lock);
    return front;
}

void intel_frontbuffer_release_ref(frontbuffer_tracker* front)
{
    // The final drop runs with the tracking lock's interrupt-off section
    // entered, so a concurrent get never raises a count on its way out.
    if (!refcount_drop_and_lock(&front->refcount))
        return;
    drm_vyra_gem_object* obj = front->object;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    vyra_warn_on(dev, atomic_read(&front->bits), "drm_WARN_ON(atomic_read(&front->bits))");
    frontbuffer_release_scanout(obj);
    // A concurrent get may already have replaced this dying tracker, and clearing the pointer
    // blindly would lose the successor.
    if (__atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE) == front)
        __atomic_store_n(&obj->frontbuffer, nullptr, __ATOMIC_RELEASE);
    spin_unlock(&fb_tracking_of(dev)->lock);

    vyra_active_teardown(&front->write_activity);
    vyra_gem_object_put(obj);
    // The memory is freed after an RCU grace period, because a lockless lookup may still be
    // examining the reference count through the old pointer.
    kfree_after_grace(front, &frontbuffer_tracker::rcu);
}

// Hands plane bits from the object leaving the screen to the one arriving; either side may be null
// when a plane is switched on or off. The warnings expect the old tracker to hold at least one of
// the bits and the new one none.
void intel_frontbuffer_move_bits(frontbuffer_tracker* old_front, frontbuffer_tracker* new_front, u32 frontbuffer_bits)
{
    const s32 bits = static_cast<s32>(frontbuffer_bits);
    if (old_front) {
        vyra_warn_on(front_device(old_front), !(atomic_read(&old_front->bits) & bits),
                     "drm_WARN_ON(!(atomic_read(&old->bits) & frontbuffer_bits))");
        atomic_andnot(bits, &old_front->bits);
    }
    if (new_front) {
        vyra_warn_on(front_device(new_front), atomic_read(&new_front->bits) & bits,
                     "drm_WARN_ON(atomic_read(&new->bits) & frontbuffer_bits)");
        atomic_or(bits, &new_front->bits);
    }
}

void intel_frontbuffer_invalidate_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits)
{
    vyra_device* dev = front_device(front);
    if (origin == FB_ORIGIN_GPU_WRITE) {
        frontbuffer_tracking* t = fb_tracking_of(dev);
        spin_lock(&t->lock);
        t->cs_busy_bits |= frontbuffer_bits;
        // A GPU write that starts before a pending flip completes cancels that flip's flush for
        // these planes; the write's retirement will flush them.
        t->flip_pending_bits &= ~frontbuffer_bits;
        spin_unlock(&t->lock);
    }
    intel_psr_frontbuffer_invalidate(dev, frontbuffer_bits, origin);
    intel_drrs_frontbuffer_invalidate(dev, frontbuffer_bits);
    intel_fbc_frontbuffer_invalidate(dev, frontbuffer_bits, origin);
}

void intel_frontbuffer_flush_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits)
{
    vyra_device* dev = front_device(front);
    if (origin == FB_ORIGIN_GPU_WRITE) {
        frontbuffer_tracking* t = fb_tracking_of(dev);
        spin_lock(&t->lock);
        // Just planes still marked busy are flushed for a GPU write. If a flip has cleared the
        // mark in the meantime, the retiring write no longer concerns what the plane shows. With
        // busy bits 0x1 and bits 0x3, 0x1 is flushed and the busy bits become 0.
        frontbuffer_bits &= t->cs_busy_bits;
        t->cs_busy_bits &= ~frontbuffer_bits;
        spin_unlock(&t->lock);
    }
    if (frontbuffer_bits)
        intel_frontbuffer_notify_flush(dev, frontbuffer_bits, origin);
}

vyra_active* intel_frontbuffer_write_activity(frontbuffer_tracker* front) { return &front->write_activity; }

// First half of a flip in two steps, to be followed by intel_frontbuffer_complete_flip. Clearing
// the busy bits keeps writes to the outgoing buffer from holding back the flush.
void intel_frontbuffer_prepare_flip(vyra_device* dev, u32 frontbuffer_bits)
{
    frontbuffer_tracking* t = fb_tracking_of(dev);
    spin_lock(&t->lock);
    t->flip_pending_bits |= frontbuffer_bits;
    t->cs_busy_bits &= ~frontbuffer_bits;
    spin_unlock(&t->lock);
}

void intel_frontbuffer_complete_flip(vyra_device* dev, u32 frontbuffer_bits)
{
    frontbuffer_tracking* t = fb_tracking_of(dev);
    spin_lock(&t->lock);
    // Bits that an invalidation cancelled since the prepare step drop out here: after preparing
    // 0x3 and a GPU write on 0x2, completion flushes 0x1.
    frontbuffer_bits &= t->flip_pending_bits;
    t->flip_pending_bits &= ~frontbuffer_bits;
    spin_unlock(&t->lock);
    if (frontbuffer_bits)
        intel_frontbuffer_notify_flush(dev, frontbuffer_bits, FB_ORIGIN_FLIP);
}

// The one-step form for a flip that needs no pending phase: the busy bits go first, since the
// notification would otherwise filter these planes out.
void intel_frontbuffer_flipped(vyra_device* dev, u32 frontbuffer_bits)
{
    frontbuffer_tracking* t = fb_tracking_of(dev);
    spin_lock(&t->lock);
    t->cs_busy_bits &= ~frontbuffer_bits;
    spin_unlock(&t->lock);
    intel_frontbuffer_notify_flush(dev, frontbuffer_bits, FB_ORIGIN_FLIP);
}

}  // namespace vmod
