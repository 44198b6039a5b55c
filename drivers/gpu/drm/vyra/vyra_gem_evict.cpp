// Placement and eviction in GPU address spaces. Victims are pinned while
// the eviction list is built, so that unbinding one cannot free another.
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_mm.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/random.h>

namespace vmod {

namespace {

// The mode the search after an eviction scan uses: the hole just made.
constexpr u32 evict_hole_mode = DRM_MM_FIT_RECENT;

u64 evict_round_up(u64 v, u64 align) { return (v + align - 1) / align * align; }
u64 evict_round_down(u64 v, u64 align) { return v / align * align; }

vyra_vma* evict_vma_of(drm_mm_block* node) { return container_of(node, &vyra_vma::node); }
vyra_vma* evict_vma_from_link(list_head* link) { return container_of(link, &vyra_vma::evict_link); }

// Unpins every listed VMA and, while nothing failed, unbinds it; the list
// ends empty. The first error, or err as given.
int evict_listed(list_head* victims, int err)
{
    while (!list_empty(victims)) {
        vyra_vma* vma = evict_vma_from_link(victims->next);
        list_del_init(&vma->evict_link);
        vyra_vma_unpin(vma);
        if (!err)
            err = __vyra_vma_unbind(vma);
    }
    return err;
}

// One walk over the bound list, oldest first. Busy and scanned-out VMAs go
// to the tail until the walk comes round to the first of them again; from
// then on (unless non-blocking) they are taken like idle ones. True when
// the scan reports a hole.
bool evict_scan_pass(gpu_address_space* vm, drm_mm_scan_roster* scan, list_head* victims, u64 flags)
{
    vyra_vma* first_busy = nullptr;
    bool full_cycle = false;
    list_head* next;
    for (list_head* pos = vm->bound_list.next; pos != &vm->bound_list; pos = next) {
        next = pos->next;
        vyra_vma* vma = vyra_vma_from_vm_link(pos);
        if (vma == first_busy) {
            if (flags & PIN_NONBLOCK)
                break;
            full_cycle = true;
        }
        if (!full_cycle && (vyra_vma_is_active(vma) || (vyra_vma_flags(vma) & VYRA_VMA_SCANOUT))) {
            if (!first_busy)
                first_busy = vma;
            list_del(&vma->vm_link);
            list_add_tail(&vma->vm_link, &vm->bound_list);
            continue;
        }
        if (vyra_vma_is_pinned(vma))
            continue;
        list_add(&vma->evict_link, victims);
        if (drm_mm_scan_take(scan, &vma->node))
            return true;
    }
    return false;
}

}  // namespace

int vyra_gem_gtt_reserve(gpu_address_space* vm, drm_mm_block* node, u64 size, u64 offset, u32 colour, u64 flags)
{
    node->size = size;
    node->start = offset;
    node->colour = colour;
    int err = drm_mm_reserve_fixed(&vm->mm, node);
    if (err != -ENOSPC)
        return err;
    if (flags & PIN_NOEVICT)
        return -ENOSPC;
    err = vyra_gem_evict_for_node(vm, node, flags);
    if (!err)
        err = drm_mm_reserve_fixed(&vm->mm, node);
    return err;
}

int vyra_gem_gtt_insert(gpu_address_space* vm, drm_mm_block* node, u64 size, u64 alignment, u32 colour, u64 start,
                        u64 end, u64 flags)
{
    u64 step = alignment > PAGE_SIZE ? alignment : PAGE_SIZE;
    if (size > end || start > end - size)
        return -ENOSPC;
    if (evict_round_up(start, step) > evict_round_down(end - size, step))
        return -ENOSPC;

    u32 mode = DRM_MM_FIT_BEST;
    if (flags & PIN_HIGH)
        mode = DRM_MM_FIT_HIGH | DRM_MM_FIT_ONCE;
    if (flags & PIN_MAPPABLE)
        mode = DRM_MM_FIT_LOW;
    u64 align = alignment <= PAGE_SIZE ? 0 : alignment;

    int err = drm_mm_place_node_in_range(&vm->mm, node, size, align, colour, start, end, mode);
    if (err != -ENOSPC)
        return err;
    if (mode & DRM_MM_FIT_ONCE) {
        err = drm_mm_place_node_in_range(&vm->mm, node, size, align, colour, start, end, DRM_MM_FIT_BEST);
        if (err != -ENOSPC)
            return err;
    }
    if (flags & PIN_NOEVICT)
        return -ENOSPC;

    // A random slot: whatever lies there is evicted, no scan needed.
    u64 range = evict_round_down(end - size, step) - evict_round_up(start, step);
    if (range) {
        u64 draw = zuv_random_u32();
        if (range >> 32)
            draw = draw << 32 | zuv_random_u32();
        u64 offset = evict_round_up(start + draw % range, step);
        err = vyra_gem_gtt_reserve(vm, node, size, offset, colour, flags);
        if (err != -ENOSPC)
            return err;
    }
    if (flags & PIN_NOSEARCH)
        return -ENOSPC;

    err = vyra_gem_evict_something(vm, size, alignment, colour, start, end, flags);
    if (err)
        return err;
    return drm_mm_place_node_in_range(&vm->mm, node, size, align, colour, start, end, evict_hole_mode);
}

int vyra_gem_evict_something(gpu_address_space* vm, u64 min_size, u64 alignment, u32 colour, u64 start, u64 end,
                             u64 flags)
{
    u32 mode = DRM_MM_FIT_BEST;
    if (flags & PIN_HIGH)
        mode = DRM_MM_FIT_HIGH;
    if (flags & PIN_MAPPABLE)
        mode = DRM_MM_FIT_LOW;

    list_head victims;
    drm_mm_scan_roster scan;
    (void)intel_gt_retire_requests_wait(vm->gt, 0, nullptr);
    for (;;) {
        list_init(&victims);
        if (int err = drm_mm_scan_begin(&scan, &vm->mm, min_size, alignment, colour, start, end, mode))
            return err;
        if (evict_scan_pass(vm, &scan, &victims, flags))
            break;

        // Nothing fits: every taken node goes back untouched.
        while (!list_empty(&victims)) {
            vyra_vma* vma = evict_vma_from_link(victims.next);
            (void)drm_mm_scan_give_back(&scan, &vma->node);
            list_del_init(&vma->evict_link);
        }
        if (!vm->is_ggtt || (flags & PIN_NONBLOCK))
            return -ENOSPC;
        // The global GTT waits for the GPU once; busy VMAs may be idle then.
        if (int err = intel_gt_wait_until_idle(vm->gt, intel_gt_wait_no_limit))
            return err;
        flags |= PIN_NONBLOCK;
    }

    // The scan wants only some of the taken nodes gone; the list holds the
    // most recently taken first, the order the scan gives them back in.
    list_head* next;
    for (list_head* pos = victims.next; pos != &victims; pos = next) {
        next = pos->next;
        vyra_vma* vma = evict_vma_from_link(pos);
        if (drm_mm_scan_give_back(&scan, &vma->node))
            vyra_vma_pin(vma);
        else
            list_del_init(&vma->evict_link);
    }
    int err = evict_listed(&victims, 0);

    // Neighbours of another colour may still keep the hole from fitting.
    while (!err) {
        drm_mm_block* node = drm_mm_scan_color_victim(&scan);
        if (!node)
            return 0;
        if (node->colour == VYRA_COLOR_UNEVICTABLE)
            return -ENOSPC;
        err = __vyra_vma_unbind(evict_vma_of(node));
    }
    return err;
}

int vyra_gem_evict_for_node(gpu_address_space* vm, drm_mm_block* target, u64 flags)
{
    bool coloured = vm->is_ggtt && vm->mm.colour_adjust;
    u64 start = target->start;
    u64 end = target->start + target->size;
    (void)intel_gt_retire_requests_wait(vm->gt, 0, nullptr);
    // A guard page on either side keeps nodes of another colour apart.
    if (coloured) {
        if (start)
            start -= PAGE_SIZE;
        end += PAGE_SIZE;
    }

    list_head victims;
    list_init(&victims);
    int err = 0;
    drm_mm_block* head = &vm->mm.head_node;
    for (drm_mm_block* node = drm_mm_first_overlap(&vm->mm, start, end - 1); node != head && node->start < end;
         node = container_of(node->node_list.next, &drm_mm_block::node_list)) {
        if (node->colour == VYRA_COLOR_UNEVICTABLE) {
            err = -ENOSPC;
            break;
        }
        // A neighbour of the same colour only touching the target may stay.
        if (coloured && node->colour == target->colour &&
            (node->start + node->size == target->start || node->start == target->start + target->size))
            continue;
        vyra_vma* vma = evict_vma_of(node);
        if (vyra_vma_is_pinned(vma) || ((flags & PIN_NONBLOCK) && vyra_vma_is_active(vma))) {
            err = -ENOSPC;
            break;
        }
        vyra_vma_pin(vma);
        list_add(&vma->evict_link, &victims);
    }
    return evict_listed(&victims, err);
}

int vyra_gem_evict_vm(gpu_address_space* vm)
{
    if (vm->is_ggtt)
        if (int err = intel_gt_wait_until_idle(vm->gt, intel_gt_wait_no_limit))
            return err;
    for (;;) {
        list_head victims;
        list_init(&victims);
        for (list_head* pos = vm->bound_list.next; pos != &vm->bound_list; pos = pos->next) {
            vyra_vma* vma = vyra_vma_from_vm_link(pos);
            if (vyra_vma_is_pinned(vma))
                continue;
            vyra_vma_pin(vma);
            list_add(&vma->evict_link, &victims);
        }
        if (list_empty(&victims))
            return 0;
        // Only an interruption ends the walk; other failures are retried.
        int err = 0;
        while (!list_empty(&victims)) {
            vyra_vma* vma = evict_vma_from_link(victims.next);
            list_del_init(&vma->evict_link);
            vyra_vma_unpin(vma);
            if (!err)
                err = __vyra_vma_unbind(vma);
            if (err != -EINTR)
                err = 0;
        }
        if (err)
            return err;
    }
}

}  // namespace vmod
