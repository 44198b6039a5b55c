// Tiling of buffer objects: the fence geometry of tiled bindings and the
// client requests that set and read an object's tiling.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_gem.h>
#include <vantu/bitmap.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// A tile is 8 lines of 512 bytes or 32 lines of 128 bytes, 4096 bytes either way, so stride times
// this row count is the size of one full row of tiles.
constexpr u32 tiling_rows_x = 8;
constexpr u32 tiling_rows_y = 32;

u32 tile_height(u32 tiling) { return tiling == VYRA_TILING_Y ? tiling_rows_y : tiling_rows_x; }

// Clearing the lowest set bit of a power of two leaves 0: 8 & 7 is 0, while 6 & 5 is 4. Zero is
// refused separately, since it would pass the mask test.
bool tiling_is_pow2(u32 v) { return v && !(v & (v - 1)); }

bool tiling_ok(const vyra_device* dev, u32 tiling, u32 stride)
{
    if (tiling == VYRA_TILING_NONE)
        return true;
    // This also bounds the mode so that it fits below the stride in tiling_stride.
    if (tiling > VYRA_TILING_Y)
        return false;
    u32 ver = GRAPHICS_VER(dev);
    // The stride limit is 256 KiB from version 7 and 128 KiB from version 4. Older devices take
    // only powers of two up to 8 KiB.
    if (ver >= 7) {
        if (stride / 128 > 2048)
            return false;
    } else if (ver >= 4) {
        if (stride / 128 > 1024)
            return false;
    } else if (stride > 8192 || !tiling_is_pow2(stride)) {
        return false;
    }
    u32 tile_width = 512;
    if (ver == 2 ||
        (tiling == VYRA_TILING_Y && !IS_PLATFORM(dev, INTEL_VYRAG) && !IS_PLATFORM(dev, INTEL_VYRAGM)))
        tile_width = 128;
    // Both tile widths are multiples of 128, so an accepted stride has its low seven bits clear
    // and can be ORed with the mode without overlap.
    return stride && stride % tile_width == 0;
}

// What clients are told of a swizzle mode: the bit-17 modes as their
// bit-6 part.
u32 tiling_client_swizzle(u32 swizzle)
{
    if (swizzle == VYRA_BIT_6_SWIZZLE_9_17)
        return VYRA_BIT_6_SWIZZLE_9;
    if (swizzle == VYRA_BIT_6_SWIZZLE_9_10_17)
        return VYRA_BIT_6_SWIZZLE_9_10;
    return swizzle;
}

// The object's global-GTT VMAs lead its list.
template <typename Fn>
void for_each_ggtt_vma(drm_vyra_gem_object* obj, Fn fn)
{
    // The successor is read before fn runs, so the walk survives fn unlinking the current entry.
    // Stopping at the first other VMA is correct only while global-GTT VMAs are kept at the front;
    // callers hold vma_lock.
    list_head* head = &obj->vma_list;
    for (list_head *l = head->next, *n = l->next; l != head; l = n, n = l->next) {
        vyra_vma* vma = vyra_vma_from_obj_link(l);
        if (!vyra_vma_is_ggtt(vma))
            break;
        fn(vma);
    }
}

bool vma_fence_fits(vyra_vma* vma, u32 tiling, u32 stride)
{
    // A VMA that cannot carry a fence places no demand on its node, so it may stay bound under any
    // tiling.
    if (!(vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE))
        return true;
    vyra_device* dev = vma->vm->device;
    u32 size = vyra_gem_fence_size(dev, static_cast<u32>(vma->size), tiling, stride);
    if (vma->node.size < size)
        return false;
    u32 alignment = vyra_gem_fence_alignment(dev, static_cast<u32>(vma->size), tiling, stride);
    // The mask works because the alignment is a power of two: a start of 0x180000 with alignment
    // 0x100000 leaves 0x80000, so the VMA must be unbound.
    return !(vma->node.start & (alignment - 1));
}

// Unbinds the global-GTT VMAs whose node cannot hold a fence of the new
// geometry.
int object_fence_prepare(drm_vyra_gem_object* obj, u32 tiling, u32 stride)
{
    gpu_ggtt* ggtt = &to_vyra_device(obj->base.dev)->ggtt;
    list_head unbind;
    list_init(&unbind);
    // The VM mutex is taken outside vma_lock and held to the end. Misfits are first collected
    // under vma_lock, then unbound after it is dropped.
    mutex_guard space(&ggtt->vm.mutex);
    {
        irq_lock_guard vmas(&obj->vma_lock);
        for_each_ggtt_vma(obj, [&](vyra_vma* vma) {
            if (vma_fence_fits(vma, tiling, stride))
                return;
            // Only vm_link moves to the private list; the walk follows the object's own link and
            // is not disturbed.
            list_del(&vma->vm_link);
            list_add(&vma->vm_link, &unbind);
        });
    }
    while (!list_empty(&unbind)) {
        vyra_vma* vma = vyra_vma_from_vm_link(unbind.next);
        list_del_init(&vma->vm_link);
        if (int err = __vyra_vma_unbind(vma)) {
            // The rest stays bound.
            list_add(&vma->vm_link, &unbind);
            // The failed VMA and those not yet tried return to the bound list. VMAs unbound
            // earlier in the loop stay unbound.
            list_splice_init(&unbind, &ggtt->vm.bound_list);
            return err;
        }
    }
    return 0;
}

drm_vyra_gem_object* tiling_lookup(drm_file_priv* file, u32 handle)
{
    // The caller must put the object it gets back; an unknown handle gives null.
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    return gem ? to_vyra_gem_object(gem) : nullptr;
}

}  // namespace

u32 vyra_gem_fence_size(const vyra_device* dev, u32 size, u32 tiling, u32 stride)
{
    if (tiling == VYRA_TILING_NONE)
        return size;
    if (GRAPHICS_VER(dev) >= 4) {
        // Widened to 64 bits so the product and the rounding cannot wrap. Stride 4096 with X
        // tiling gives a row of 32768 bytes, and a size of 100000 rounds up to 131072.
        u64 row = u64{stride} * tile_height(tiling);
        // A zero stride would otherwise divide by zero below.
        if (!row)
            return size;
        u64 rounded = (u64{size} + row - 1) / row * row;
        return rounded > 0xffffffffu ? 0 : static_cast<u32>(rounded);
    }
    // Before version 4 a fence covers a power of two, from 1 MiB on version 3 and 512 KiB on
    // version 2: 3 MiB needs a 4 MiB fence.
    u32 fence = GRAPHICS_VER(dev) == 3 ? 1u << 20 : 1u << 19;
    // Shifting past the top bit gives 0, and testing for that keeps the loop from running forever.
    while (fence && fence < size)
        fence <<= 1;
    return fence;
}

u32 vyra_gem_fence_alignment(const vyra_device* dev, u32 size, u32 tiling, u32 stride)
{
    if (tiling == VYRA_TILING_NONE || GRAPHICS_VER(dev) >= 4)
        return 4096;
    // Older fences must start at a multiple of their own size.
    return vyra_gem_fence_size(dev, size, tiling, stride);
}

int vyra_gem_object_set_tiling(drm_vyra_gem_object* obj, u32 tiling, u32 stride)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    if ((tiling | stride) == obj->tiling_stride)
        return 0;
    // A cheap refusal before taking the lock; it is repeated under the lock because a frontbuffer
    // may appear while waiting.
    if (__atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE))
        return -EBUSY;

    if (int err = vyra_gem_object_lock(obj, nullptr))
        return err;
    if (__atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE)) {
        vyra_gem_object_unlock(obj);
        return -EBUSY;
    }
    // This runs before any object state changes, so an error leaves the old tiling in force.
    // Linear objects need no fence, so their bindings can stay.
    if (tiling != VYRA_TILING_NONE)
        if (int err = object_fence_prepare(obj, tiling, stride)) {
            vyra_gem_object_unlock(obj);
            return err;
        }

    if (vyra_gem_object_has_pages(obj) && obj->mm.madvise == VYRA_MADV_WILLNEED &&
        (dev->quirks & QUIRK_PIN_SWIZZLED_PAGES)) {
        if (tiling == VYRA_TILING_NONE) {
            {
                irq_lock_guard flags_lock;
                obj->flags &= ~OBJ_TILING_QUIRK;
            }
            vyra_gem_object_make_shrinkable(obj);
        }
        // tiling_stride still holds the old mode here. Only the step from linear to tiled makes
        // the pages unshrinkable; a change from X to Y does it no second time.
        if (vyra_gem_object_get_tiling(obj) == VYRA_TILING_NONE) {
            vyra_gem_object_make_unshrinkable(obj);
            irq_lock_guard flags_lock;
            obj->flags |= OBJ_TILING_QUIRK;
        }
    }

    {
        irq_lock_guard vmas(&obj->vma_lock);
        for_each_ggtt_vma(obj, [&](vyra_vma* vma) {
            u32 size = static_cast<u32>(vma->size);
            vma->fence_size = vyra_gem_fence_size(dev, size, tiling, stride);
            vma->fence_alignment = vyra_gem_fence_alignment(dev, size, tiling, stride);
            // A fence already attached was set up for the old geometry.
            if (vma->fence)
                vma->fence->dirty = true;
        });
    }
    // Mode and stride share one word: X with stride 4096 is stored as 0x1001.
    obj->tiling_stride = tiling | stride;
    vyra_gem_object_unlock(obj);

    // The next aperture access takes a fence of the new geometry.
    vyra_gem_object_release_mmap_gtt(obj);

    if (tiling != VYRA_TILING_NONE && dev->ggtt.bit_6_swizzle_x == VYRA_BIT_6_SWIZZLE_9_10_17) {
        // One bit per 4 KiB page, so a 1 MiB object gets 256. An existing map is kept when one
        // tiled mode replaces another.
        if (!obj->bit_17)
            obj->bit_17 = bitmap_alloc_zeroed(static_cast<u32>(obj->base.size >> 12), ALLOC_KERNEL);
    } else {
        bitmap_release(obj->bit_17);
        obj->bit_17 = nullptr;
    }
    return 0;
}

int vyra_gem_set_tiling_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_set_tiling_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    gpu_ggtt* ggtt = &dev->ggtt;
    if (!ggtt->num_fences)
        return -EOPNOTSUPP;
    drm_vyra_gem_object* obj = tiling_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    int err = 0;
    if (obj->ops->flags & OPS_PROXY) {
        err = -ENXIO;
    } else if (!tiling_ok(dev, args->tiling_mode, args->stride)) {
        err = -EINVAL;
    }
    if (err) {
        vyra_gem_object_put(obj);
        return err;
    }

    // With the stride forced to 0 the packed value is 0, so an object that is already linear takes
    // the early return.
    if (args->tiling_mode == VYRA_TILING_NONE) {
        args->swizzle_mode = VYRA_BIT_6_SWIZZLE_NONE;
        args->stride = 0;
    } else {
        u32 swizzle = args->tiling_mode == VYRA_TILING_X ? ggtt->bit_6_swizzle_x : ggtt->bit_6_swizzle_y;
        args->swizzle_mode = tiling_client_swizzle(swizzle);
        // Unknown swizzling: the object stays linear.
        if (args->swizzle_mode == VYRA_BIT_6_SWIZZLE_UNKNOWN) {
            args->tiling_mode = VYRA_TILING_NONE;
            args->swizzle_mode = VYRA_BIT_6_SWIZZLE_NONE;
            args->stride = 0;
        }
    }

    err = vyra_gem_object_set_tiling(obj, args->tiling_mode, args->stride);
    // Read back even after an error, so a refused client sees the tiling still in force. This must
    // precede the put, which may drop the last reference.
    args->stride = vyra_gem_object_get_stride(obj);
    args->tiling_mode = vyra_gem_object_get_tiling(obj);
    vyra_gem_object_put(obj);
    return err;
}

int vyra_gem_get_tiling_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_get_tiling_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    gpu_ggtt* ggtt = &dev->ggtt;
    if (!ggtt->num_fences)
        return -EOPNOTSUPP;
    drm_vyra_gem_object* obj = tiling_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    // A single atomic read replaces the object lock, and the rest works on this copy, so the
    // reference can go at once.
    args->tiling_mode = __atomic_load_n(&obj->tiling_stride, __ATOMIC_RELAXED) & VYRA_TILING_MODE_MASK;
    vyra_gem_object_put(obj);

    switch (args->tiling_mode) {
    case VYRA_TILING_X:
        args->swizzle_mode = ggtt->bit_6_swizzle_x;
        break;
    case VYRA_TILING_Y:
        args->swizzle_mode = ggtt->bit_6_swizzle_y;
        break;
    default:
        args->swizzle_mode = VYRA_BIT_6_SWIZZLE_NONE;
        break;
    }
    // Taken before the client translation below, so it can still report a bit-17 mode that
    // swizzle_mode hides.
    args->phys_swizzle_mode =
        (dev->quirks & QUIRK_PIN_SWIZZLED_PAGES) ? VYRA_BIT_6_SWIZZLE_UNKNOWN : args->swizzle_mode;
    args->swizzle_mode = tiling_client_swizzle(args->swizzle_mode);
    return 0;
}

}  // namespace vmod
