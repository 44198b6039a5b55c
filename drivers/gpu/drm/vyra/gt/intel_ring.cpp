// Ring buffers: the buffer object and its GGTT binding, pinning with a CPU
// mapping, free space, reservations that wrap and wait for space, and
// cacheline padding.
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// The I830 and I845G must not place the tail in the last two cachelines.
constexpr u32 tail_guard_bytes = 2 * INTEL_RING_CACHELINE;

// The ring holds one reference on its buffer object from creation, and the binding has no
// reference of its own here, so putting the object is all that precedes freeing the struct.
void intel_ring_free(kref* ref)
{
    intel_ring* ring = container_of(ref, &intel_ring::ref);
    vyra_gem_object_put(ring->vma->obj);
    kfree(ring);
}

drm_vyra_gem_object* ring_object(gt_engine* engine, u32 size)
{
    vyra_device* dev = engine->device;
    gpu_ggtt* ggtt = engine->gt->ggtt;
    // Each fallback runs only while obj still holds an error: local memory first, then stolen
    // memory where the GGTT has a mappable part and the CPU and GPU share no last-level cache,
    // then internal pages.
    drm_vyra_gem_object* obj = vyra_gem_object_new_in_lmem(dev, size, OBJ_VOLATILE);
    if (IS_ERR(obj) && ggtt->mappable_end && !INTEL_INFO(dev)->has_llc)
        obj = vyra_gem_object_new_stolen(dev, size);
    if (IS_ERR(obj))
        obj = vyra_gem_object_new_internal(dev, size);
    if (!IS_ERR(obj) && ggtt->vm.has_read_only)
        obj->flags |= OBJ_READONLY;
    return obj;
}

// Zeros (no-ops) over bytes of the ring at offset, 8 at a time: the buffer
// may be an I/O mapping.
void ring_fill_zeros(intel_ring* ring, u32 offset, u32 bytes)
{
    auto* q = reinterpret_cast<volatile u64*>(static_cast<u8*>(ring->vaddr) + offset);
    // Reservations are even dword counts, which keeps emit a multiple of 8, so the gap to the end
    // divides evenly and no dword is left over.
    for (u32 i = 0; i < bytes / 8; i++)
        q[i] = 0;
}

}  // namespace

intel_ring* intel_engine_create_ring(gt_engine* engine, u32 size)
{
    // Offsets are reduced with size - 1 as a mask, which is a modulo for powers of two only.
    WARN_ON(size & (size - 1));
    auto* ring = static_cast<intel_ring*>(kzalloc(sizeof(intel_ring), ALLOC_KERNEL));
    if (!ring)
        return ERR_PTR<intel_ring>(-ENOMEM);
    kref_init(&ring->ref);
    ring->size = size;
    // The count of bits above the ring offset in a 32-bit value: 16 KiB has 14 trailing zeros, so
    // wrap is 32 - 14 = 18.
    ring->wrap = 32 - static_cast<u32>(__builtin_ctz(size));
    // Commands must end by effective_size, while the offset wraps at size. They differ on the two
    // platforms below, where a 16 KiB ring gives 16384 - 128 = 16256.
    ring->effective_size = size;
    if (IS_PLATFORM(engine->device, INTEL_I830) || IS_PLATFORM(engine->device, INTEL_I845G))
        ring->effective_size -= tail_guard_bytes;
    intel_ring_update_space(ring);

    drm_vyra_gem_object* obj = ring_object(engine, size);
    if (IS_ERR(obj)) {
        kfree(ring);
        return ERR_PTR<intel_ring>(static_cast<int>(PTR_ERR(obj)));
    }
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &engine->gt->ggtt->vm, nullptr);
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        kfree(ring);
        return ERR_PTR<intel_ring>(static_cast<int>(PTR_ERR(vma)));
    }
    ring->vma = vma;
    return ring;
}

void intel_ring_put(intel_ring* ring)
{
    if (ring)
        kref_put(&ring->ref, intel_ring_free);
}

int intel_ring_pin(intel_ring* ring, vyra_gem_ww_ctx* ww)
{
    // The first pin does the work and later ones just count. The count goes up before the work, so
    // each failure below must take it back.
    if (__atomic_fetch_add(&ring->pin_count, 1, __ATOMIC_ACQ_REL))
        return 0;

    vyra_vma* vma = ring->vma;
    drm_vyra_gem_object* obj = vma->obj;
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vma->vm);
    bool stolen = vyra_gem_object_is_stolen(obj);
    // The bias keeps the ring out of the lowest GGTT offsets. Stolen memory has to land in the
    // mappable part because the CPU reaches it through there.
    u64 flags = ggtt->pin_bias | PIN_OFFSET_BIAS | (stolen ? PIN_MAPPABLE : PIN_HIGH);
    int err = vyra_vma_pin_global(vma, ww, 0, flags);
    if (err)
        goto err_count;

    void* addr;
    if (vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE) {
        addr = vyra_vma_map_io(vma);
    } else {
        bool wc = vyra_gem_object_in_local_memory(obj) || !INTEL_INFO(to_vyra_device(obj->base.dev))->has_llc;
        addr = vyra_gem_object_map_pinned(obj, wc ? MAP_WC : MAP_WB);
    }
    if (IS_ERR(addr)) {
        err = static_cast<int>(PTR_ERR(addr));
        goto err_pin;
    }
    vyra_gem_object_make_unshrinkable(obj);
    // What was written but never submitted is discarded.
    intel_ring_reset(ring, ring->emit);
    ring->vaddr = addr;
    return 0;

err_pin:
    vyra_vma_unpin(vma);
err_count:
    __atomic_fetch_sub(&ring->pin_count, 1, __ATOMIC_ACQ_REL);
    return err;
}

void intel_ring_pin_extra(intel_ring* ring)
{
    WARN_ON(__atomic_load_n(&ring->pin_count, __ATOMIC_ACQUIRE) <= 0);
    __atomic_fetch_add(&ring->pin_count, 1, __ATOMIC_ACQ_REL);
}

void intel_ring_unpin(intel_ring* ring)
{
    if (__atomic_sub_fetch(&ring->pin_count, 1, __ATOMIC_ACQ_REL))
        return;
    vyra_vma* vma = ring->vma;
    vyra_vma_clear_flags(vma, VYRA_VMA_GGTT_WRITE);
    // The address tells which of the two mappings the first pin chose, and the matching call must
    // undo it.
    if (vma->iomap && ring->vaddr == vma->iomap)
        vyra_vma_unmap_io(vma);
    else
        vyra_gem_object_unpin_map(vma->obj);
    ring->vaddr = nullptr;
    vyra_gem_object_make_purgeable(vma->obj);
    vyra_vma_unpin(vma);
}

void intel_ring_reset(intel_ring* ring, u32 offset)
{
    // An offset equal to size becomes 0. The cacheline held back from space stops emit from
    // catching up with head, since a full ring would then look empty: 16 KiB offers 16320 bytes.
    offset &= ring->size - 1;
    ring->head = offset;
    ring->tail = offset;
    ring->emit = offset;
    ring->space = ring->size - INTEL_RING_CACHELINE;
}

u32 intel_ring_update_space(intel_ring* ring)
{
    ring->space = intel_ring_space_between(ring->head, ring->emit, ring->size);
    return ring->space;
}

int intel_ring_wait_for_space(intel_ring* ring, gt_timeline* tl, u32 bytes)
{
    // The cached space goes stale when retirement moves head, so it is recomputed before any
    // waiting.
    if (intel_ring_update_space(ring) >= bytes)
        return 0;

    vyra_request* target = nullptr;
    for (list_head* pos = tl->requests.next; pos != &tl->requests; pos = pos->next) {
        vyra_request* rq = container_of(pos, &vyra_request::link);
        if (rq->ring != ring)
            continue;
        // Once a request retires, head can move to its postfix, so the gap from there to emit is
        // what its completion would free. The list is walked from its front and the first
        // sufficient request ends the search, which keeps the wait short.
        if (intel_ring_space_between(rq->postfix, ring->emit, ring->size) >= bytes) {
            target = rq;
            break;
        }
    }
    if (!target)
        return -ENOSPC;

    s32 left = vyra_request_wait_complete(target, VYRA_WAIT_INTERRUPTIBLE, VYRA_WAIT_FOREVER);
    if (left < 0)
        return left;
    vyra_request_retire_upto(target);
    intel_ring_update_space(ring);
    return 0;
}

u32* intel_ring_reserve_dwords(vyra_request* rq, u32 count)
{
    intel_ring* ring = rq->ring;
    WARN_ON(count & 1);
    u32 bytes = count * 4;
    u32 total = bytes + rq->reserved_space;
    u32 usable = ring->effective_size - ring->emit;
    // Commands that ended exactly at the end leave emit at the size: the
    // wrap then skips no bytes but must still happen.
    bool wrap = false;
    u32 actual = 0;

    // Take size 16384, emit 16320 and a reservation of 200. 48 bytes fit in the 64 left, so total
    // becomes 200 + 64 = 264. 128 bytes do not fit, so total becomes 328 + 64 = 392, the gap is
    // zeroed and the commands start at 0.
    if (total > usable) {
        // The gap is measured to size and not to effective_size, so the zeros also cover the guard
        // area.
        actual = ring->size - ring->emit;
        if (bytes > usable) {
            // The commands do not fit before the end: start over at 0.
            total += actual;
            wrap = true;
        } else {
            // Only the reservation crosses the end; it wraps when used.
            total = rq->reserved_space + actual;
        }
    }
    if (total > ring->space) {
        if (int err = intel_ring_wait_for_space(ring, rq->timeline, total))
            return ERR_PTR<u32>(err);
    }
    if (wrap) {
        ring_fill_zeros(ring, ring->emit, actual);
        ring->space -= actual;
        ring->emit = 0;
    }
    u32* cs = reinterpret_cast<u32*>(static_cast<u8*>(ring->vaddr) + ring->emit);
    ring->emit += bytes;
    ring->space -= bytes;
    return cs;
}

void intel_ring_advance(vyra_request* rq, u32* cs)
{
    intel_ring* ring = rq->ring;
    // Both sides are reduced modulo the size, because commands ending exactly at the end leave
    // emit at size while the pointer's offset comes out as 0.
    WARN_ON(intel_ring_offset(rq, cs) != (ring->emit & (ring->size - 1)));
}

int intel_ring_cacheline_align(vyra_request* rq)
{
    u32 k = (rq->ring->emit % INTEL_RING_CACHELINE) / 4;
    if (!k)
        return 0;
    // With emit at 72, k is 2 and pad is 14. As emit stays on an even dword, pad is even too, as
    // the reservation requires.
    u32 pad = INTEL_RING_CACHELINE / 4 - k;
    u32* cs = intel_ring_reserve_dwords(rq, pad);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    for (u32 i = 0; i < pad; i++)
        cs[i] = 0;
    return 0;
}

u32 intel_ring_offset(const vyra_request* rq, const void* addr)
{
    const intel_ring* ring = rq->ring;
    uptr delta = reinterpret_cast<uptr>(addr) - reinterpret_cast<uptr>(ring->vaddr);
    return static_cast<u32>(delta) & (ring->size - 1);
}

}  // namespace vmod
