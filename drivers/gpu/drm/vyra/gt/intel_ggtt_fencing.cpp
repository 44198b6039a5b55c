// Fence registers of the global GTT and the swizzling of tiled memory.
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"

#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vlv_suspend_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/bitmap.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Hands the GPU's few fence registers to tiled VMAs and works out how memory channels swizzle
// address bit 6. Set-up detects the swizzling, allocates one record per register and queues the
// records on a list kept roughly in least-recently-used order. Acquiring a fence takes the address
// space's mutex, reuses the VMA's register or picks one from the list's head, and writes the
// register from its record. The record is the lasting state: registers skipped while the device
// sleeps are rewritten from it later. Pin counts keep a register from being reassigned, and each
// record's activity tracker makes reassignment wait for the requests attached to it. Bit-17
// swizzling is handled apart, by recording and correcting the object's pages.
constexpr u32 fence_page = 4096;

vyra_device* fence_device(const fence_reg* fence) { return fence->ggtt->vm.device; }
intel_uncore_unit* fence_uncore(const fence_reg* fence) { return intel_gt_uncore(fence->ggtt->vm.gt); }

// The head is where fence_find starts, so a register that has just lost its VMA is the first one
// offered again.
void fence_move_head(fence_reg* fence)
{
    list_del(&fence->link);
    list_add(&fence->link, &fence->ggtt->fence_list);
}

// The tail holds the most recently used registers, which the search reaches last.
void fence_move_tail(fence_reg* fence)
{
    list_del(&fence->link);
    list_add_tail(&fence->link, &fence->ggtt->fence_list);
}

u32 fence_log2(u32 v) { return word_highest_set(v); }

// 64-bit layouts: disabled first, so that the register never covers a mix
// of old and new halves.
void fence_write_64(intel_uncore_unit* uncore, vyra_reg lo, vyra_reg hi, u32 low, u32 high)
{
    intel_uncore_write_fw(uncore, lo, 0);
    (void)intel_uncore_read_fw(uncore, lo);
    intel_uncore_write_fw(uncore, hi, high);
    intel_uncore_write_fw(uncore, lo, low);
    (void)intel_uncore_read_fw(uncore, lo);
}

void fence_write_32(intel_uncore_unit* uncore, vyra_reg r, u32 value)
{
    intel_uncore_write_fw(uncore, r, value);
    (void)intel_uncore_read_fw(uncore, r);
}

// Whether Y tiles are 128 bytes wide (every platform but the two oldest
// of version 3's second generation).
bool fence_y_tile_128(const vyra_device* dev)
{
    return !IS_PLATFORM(dev, INTEL_VYRAG) && !IS_PLATFORM(dev, INTEL_VYRAGM);
}

// Programs the register purely from the record (start, size, stride, tiling), so the same call
// serves assignment, revocation and a rewrite. With no tiling every field stays zero, which leaves
// the valid bit clear and disables the register.
void fence_write(fence_reg* fence)
{
    vyra_device* dev = fence_device(fence);
    intel_uncore_unit* uncore = fence_uncore(fence);
    u32 ver = GRAPHICS_VER(dev);
    u32 id = fence->id;
    bool y = fence->tiling == VYRA_TILING_Y;

    if (ver >= 4) {
        u32 low = 0;
        u32 high = 0;
        if (fence->tiling) {
            // The pitch is stored in units of 128 bytes, less one. A stride of 2048 gives 15; with
            // start 0x100000 and size 0x40000 the last page is 0x13f000, so version 6 and later
            // get a high half of 0x13f00f.
            u32 pitch = fence->stride / 128 - 1;
            // The upper bound is inclusive: it names the last page covered, not the first one
            // after it.
            u32 last = fence->start + fence->size - fence_page;
            low = fence->start | (y ? I965_FENCE_TILING_Y : 0) | I965_FENCE_REG_VALID;
            if (ver >= 6) {
                high = last | pitch;
            } else {
                // Versions 4 and 5 carry the pitch in the low half beside the start address, and
                // leave only the last page in the high half.
                low |= pitch << I965_FENCE_PITCH_SHIFT;
                high = last;
            }
        }
        if (ver >= 6)
            fence_write_64(uncore, FENCE_REG_GEN6_LO(id), FENCE_REG_GEN6_HI(id), low, high);
        else
            fence_write_64(uncore, FENCE_REG_965_LO(id), FENCE_REG_965_HI(id), low, high);
        return;
    }

    u32 value = 0;
    if (fence->tiling) {
        // The older layout stores size and pitch as logarithms, so it can only describe powers of
        // two. A size equal to the unit is encoded as 0 and four times the unit as 2; a stride of
        // 2048 with 512-byte tiles is four tiles, also 2.
        u32 unit = ver == 3 ? GEN3_FENCE_MAX_SIZE : I830_FENCE_MAX_SIZE;
        u32 tile_width = (ver == 2 || (y && fence_y_tile_128(dev))) ? 128 : 512;
        value = fence->start | (y ? I830_FENCE_TILING_Y : 0) |
                fence_log2(fence->size / unit) << I830_FENCE_SIZE_SHIFT |
                fence_log2(fence->stride / tile_width) << I830_FENCE_PITCH_SHIFT | I830_FENCE_REG_VALID;
    }
    // On version 3 registers 8 and up sit in a separate bank from the first eight.
    fence_write_32(uncore, ver == 3 && id >= 8 ? FENCE_REG_945_8(id) : FENCE_REG_830(id), value);
}

// A fence whose VMA the GPU still uses.
bool fence_is_busy(const fence_reg* fence) { return fence->vma && !vyra_active_is_idle(&fence->vma->active); }

// Picks a register to reuse without pinning it. The first pass moves busy registers to the tail
// and returns the first idle, unpinned one; once the first busy register comes round again, any
// unpinned one will do and fence_update does the waiting. With A and B both busy, the list turns
// to B, A and back to A, B, then A is returned, the least recently used. With everything pinned
// the result is -EAGAIN while flips are pending, else -ENOBUFS.
fence_reg* fence_find(gpu_ggtt* ggtt)
{
    fence_reg* first_busy = nullptr;
    bool wrapped = false;
    list_head* head = &ggtt->fence_list;
    for (list_head *l = head->next, *n = l->next; l != head; l = n, n = l->next) {
        fence_reg* fence = list_entry(l, &fence_reg::link);
        // Seen twice: a whole cycle of busy fences, so take busy ones too.
        if (fence == first_busy)
            wrapped = true;
        // Idle fences first: they need no wait for the GPU.
        if (!wrapped && fence_is_busy(fence)) {
            // Marks where the cycle began; meeting this record again proves that one full round
            // has been made.
            if (!first_busy)
                first_busy = fence;
            fence_move_tail(fence);
            // The list's last fence stays last: come round to it again.
            if (n == head)
                n = l;
            continue;
        }
        if (atomic_read(&fence->pin_count))
            continue;
        return fence;
    }
    // Flips still to unpin their framebuffers will give fences back.
    if (intel_pending_fb_unpin_wait(ggtt->vm.device))
        return ERR_PTR<fence_reg>(-EAGAIN);
    return ERR_PTR<fence_reg>(-ENOBUFS);
}

// Moves the register from its present VMA to the given one, or to none when the argument is null.
// Callers hold a pin and the address space's mutex. The old owner is drained first, then the
// register is written, and only after that is the new VMA linked to it.
int fence_update(fence_reg* fence, vyra_vma* vma)
{
    vyra_device* dev = fence_device(fence);
    u32 tiling = VYRA_TILING_NONE;

    if (vma) {
        if (!(vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE))
            return -EINVAL;
        // The oldest GPUs use the fences themselves: no change under them.
        if (GRAPHICS_VER(dev) < 4)
            if (int err = vyra_active_wait_idle(&vma->active, TASK_INTERRUPTIBLE))
                return err;
        tiling = vyra_gem_object_get_tiling(vma->obj);
        // The register's address field is 32 bits wide on the oldest layouts and the low half on
        // the others, so the node's offset is narrowed here.
        fence->start = static_cast<u32>(vma->node.start);
        fence->size = vma->fence_size;
        fence->stride = vyra_gem_object_get_stride(vma->obj);
    }
    fence->tiling = tiling;
    fence->dirty = false;

    if (vyra_vma* old = fence->vma) {
        fence->vma = nullptr;
        // Requests tracked on this register may still reach memory through it. An interrupted wait
        // puts the old owner back, so the register and its VMA stay linked.
        if (int err = vyra_active_wait_idle(&fence->active, TASK_INTERRUPTIBLE)) {
            fence->vma = old;
            return err;
        }
        // Writes made through the aperture must land while the old tiling is still in force.
        vyra_vma_flush_ggtt_writes(old);
        if (old != vma) {
            // User mappings of the old VMA relied on this register, so they are torn down before
            // it covers something else. When the same VMA is only refreshing a dirty register, its
            // mappings and link are kept.
            vyra_vma_revoke_user_mapping(old);
            old->fence = nullptr;
        }
        fence_move_head(fence);
    }

    // Asleep: the register is written at resume.
    runtime_pm_record* rpm = &dev->runtime_pm;
    if (!intel_rpm_get_ref_if_in_use(rpm))
        return 0;
    fence->vma = vma;
    fence_write(fence);
    if (vma) {
        vma->fence = fence;
        fence_move_tail(fence);
    }
    intel_rpm_put_ref(rpm);
    return 0;
}

// Takes a pin on the VMA's register, finding one first if a tiled VMA has none. A clean register
// needs no write and only moves to the tail; a dirty one is rewritten, or given up if the object
// is no longer tiled. The caller holds the address space's mutex.
int fence_pin(vyra_vma* vma)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vma->vm);
    bool tiled = vyra_gem_object_get_tiling(vma->obj) != VYRA_TILING_NONE;
    fence_reg* fence = vma->fence;

    if (fence) {
        atomic_inc(&fence->pin_count);
        if (!fence->dirty) {
            fence_move_tail(fence);
            return 0;
        }
    } else if (tiled) {
        fence = fence_find(ggtt);
        if (IS_ERR(fence))
            return PTR_ERR(fence);
        atomic_inc(&fence->pin_count);
    } else {
        return 0;
    }

    // The pin is already held here, and must be dropped on failure. In the untiled case the update
    // clears the VMA's link, so a later unpin finds no register and could not drop it.
    int err = fence_update(fence, tiled ? vma : nullptr);
    // An untiled VMA only gave its stale register back.
    if (err || !tiled)
        atomic_dec(&fence->pin_count);
    return err;
}

// Works out which address bits the memory controller folds into bit 6 for X and Y tiles, from the
// platform and its channel configuration. The result goes into the GGTT record, where
// intel_gt_enable_swizzling and the bit-17 code read it.
void detect_bit_6_swizzle(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    intel_uncore_unit* uncore = intel_gt_uncore(ggtt->vm.gt);
    u32 ver = GRAPHICS_VER(dev);
    u32 x = VYRA_BIT_6_SWIZZLE_NONE;
    u32 y = VYRA_BIT_6_SWIZZLE_NONE;

    if (ver >= 8 || IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
        // The memory controller hides the swizzling from the GPU.
    } else if (ver >= 6) {
        bool swizzled;
        // Keeps whatever the firmware set up, since tiled contents already in memory depend on it.
        // Otherwise matching module configurations on both channels decide.
        if (dev->preserve_bios_swizzle)
            swizzled = intel_uncore_read(uncore, DISP_ARB_CTL) & DISP_TILE_SURFACE_SWIZZLING;
        else
            swizzled = (intel_uncore_read(uncore, MAD_DIMM_C0) & 0xffff) ==
                       (intel_uncore_read(uncore, MAD_DIMM_C1) & 0xffff);
        if (swizzled) {
            x = VYRA_BIT_6_SWIZZLE_9_10;
            y = VYRA_BIT_6_SWIZZLE_9;
        }
    } else if (ver == 5) {
        x = VYRA_BIT_6_SWIZZLE_9_10;
        y = VYRA_BIT_6_SWIZZLE_9;
    } else if (ver == 2) {
    } else if (IS_PLATFORM(dev, INTEL_G33) || IS_PLATFORM(dev, INTEL_I965G) || IS_PLATFORM(dev, INTEL_G45)) {
        // Equal values mean that both channels are populated alike; with unequal ones the pattern
        // cannot be told.
        if (intel_uncore_read16(uncore, C0DRB3) == intel_uncore_read16(uncore, C1DRB3)) {
            x = VYRA_BIT_6_SWIZZLE_9_10;
            y = VYRA_BIT_6_SWIZZLE_9;
        } else {
            x = y = VYRA_BIT_6_SWIZZLE_UNKNOWN;
        }
    } else {
        u32 dcc = intel_uncore_read(uncore, DCC);
        switch (dcc & DCC_ADDRESSING_MODE_MASK) {
        case DCC_ADDRESSING_MODE_SINGLE_CHANNEL:
        case DCC_ADDRESSING_MODE_DUAL_CHANNEL_ASYMMETRIC:
            break;
        case DCC_ADDRESSING_MODE_DUAL_CHANNEL_INTERLEAVED:
            // With interleaved channels the register tells whether a further bit joins in: none,
            // bit 11 or bit 17. The bit-17 case depends on the physical page, which is why pages
            // need a record when they move.
            if (dcc & DCC_CHANNEL_XOR_DISABLE) {
                x = VYRA_BIT_6_SWIZZLE_9_10;
                y = VYRA_BIT_6_SWIZZLE_9;
            } else if (!(dcc & DCC_CHANNEL_XOR_BIT_17)) {
                x = VYRA_BIT_6_SWIZZLE_9_10_11;
                y = VYRA_BIT_6_SWIZZLE_9_11;
            } else {
                x = VYRA_BIT_6_SWIZZLE_9_10_17;
                y = VYRA_BIT_6_SWIZZLE_9_17;
            }
            break;
        default:
            x = y = VYRA_BIT_6_SWIZZLE_UNKNOWN;
            break;
        }
        if (ver == 4 && !(intel_uncore_read(uncore, DCC2) & DCC2_MODIFIED_ENHANCED_DISABLE))
            x = y = VYRA_BIT_6_SWIZZLE_UNKNOWN;
        // All ones is what a failed read returns. Such a value also passes through the switch
        // above as if it named a mode, so this test comes last and overrides its result.
        if (dcc == 0xffffffff) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Couldn't read from MCHBAR.  Disabling tiling.\n");
            x = y = VYRA_BIT_6_SWIZZLE_UNKNOWN;
        }
    }

    // Unknown swizzling: tiled pages stay pinned and clients see none.
    if (x == VYRA_BIT_6_SWIZZLE_UNKNOWN || y == VYRA_BIT_6_SWIZZLE_UNKNOWN) {
        dev->quirks |= QUIRK_PIN_SWIZZLED_PAGES;
        x = y = VYRA_BIT_6_SWIZZLE_NONE;
    }
    ggtt->bit_6_swizzle_x = x;
    ggtt->bit_6_swizzle_y = y;
}

}  // namespace

// Gives the number of registers, or 0 without a CPU-visible aperture. A virtual GPU asks its host
// for its share. Valleyview and Cherryview are kept out of the 32-register case and get 16.
u32 intel_ggtt_fence_count(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    if (!ggtt->mappable_end)
        return 0;
    if (vyra_running_as_vgpu(dev))
        return intel_uncore_read(intel_gt_uncore(ggtt->vm.gt), VGT_AVAIL_RS_FENCE);
    u32 ver = GRAPHICS_VER(dev);
    if (ver >= 7 && !IS_VLV_OR_CHV(dev))
        return 32;
    if (ver >= 4 || IS_VLV_OR_CHV(dev))
        return 16;
    if (IS_PLATFORM(dev, INTEL_I945G) || IS_PLATFORM(dev, INTEL_I945GM) || IS_PLATFORM(dev, INTEL_G33) ||
        IS_PLATFORM(dev, INTEL_PINEVIEW))
        return 16;
    return 8;
}

u32 intel_ggtt_client_fence_count(vyra_device* dev) { return dev->ggtt.num_fences; }

void intel_ggtt_setup_fences(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    // The lists, the wakeref and the swizzling are set up before the early returns, so they are
    // valid even when there are no registers or the allocation fails.
    list_init(&ggtt->fence_list);
    list_init(&ggtt->userfault_list);
    auto_wakeref_setup(&ggtt->userfault_wakeref, &dev->runtime_pm);
    detect_bit_6_swizzle(ggtt);

    // The count stays zero until the array exists; the loops over the registers then do nothing if
    // set-up stops early.
    ggtt->num_fences = 0;
    u32 count = intel_ggtt_fence_count(ggtt);
    if (!count)
        return;
    auto* fences = static_cast<fence_reg*>(kzalloc(usize{count} * sizeof(fence_reg), ALLOC_KERNEL));
    if (!fences)
        return;
    ggtt->fence_regs = fences;
    ggtt->num_fences = count;
    for (u32 i = 0; i < count; i++) {
        fence_reg* fence = &fences[i];
        fence->ggtt = ggtt;
        fence->id = i;
        vyra_active_setup(&fence->active, nullptr, nullptr, 0);
        list_add_tail(&fence->link, &ggtt->fence_list);
    }
    // The records are zeroed and have no VMA, so this first write disables every register and
    // clears whatever was left in them.
    intel_ggtt_rewrite_fences(ggtt);
}

// The trackers must be torn down before their memory goes. Resetting the pointer, count and list
// leaves the same state as a GGTT without fences.
void intel_ggtt_free_fences(gpu_ggtt* ggtt)
{
    for (u32 i = 0; i < ggtt->num_fences; i++)
        vyra_active_teardown(&ggtt->fence_regs[i].active);
    kfree(ggtt->fence_regs);
    ggtt->fence_regs = nullptr;
    ggtt->num_fences = 0;
    list_init(&ggtt->fence_list);
}

// Brings the hardware back in line with the records, for instance after register writes were
// skipped because the device was asleep.
void intel_ggtt_rewrite_fences(gpu_ggtt* ggtt)
{
    for (u32 i = 0; i < ggtt->num_fences; i++) {
        fence_reg* fence = &ggtt->fence_regs[i];
        // A register whose VMA went while it was written last is disabled.
        if (!fence->vma)
            fence->tiling = VYRA_TILING_NONE;
        fence_write(fence);
    }
}

// Turns swizzling on in the units that read tiled memory, so detection must have run first.
// Version 5 needs only the display's bit; 6 and 7 also need the tiling control and the arbiter.
// Version 8 and later leave at once, because detection records no swizzling there.
void intel_gt_enable_swizzling(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    if (GRAPHICS_VER(dev) < 5 || dev->ggtt.bit_6_swizzle_x == VYRA_BIT_6_SWIZZLE_NONE)
        return;
    intel_uncore_rmw_if_changed(uncore, DISP_ARB_CTL, 0, DISP_TILE_SURFACE_SWIZZLING);
    if (GRAPHICS_VER(dev) == 5)
        return;
    intel_uncore_rmw_if_changed(uncore, TILECTL, 0, TILECTL_SWZCTL);
    if (GRAPHICS_VER(dev) == 6)
        intel_uncore_write(uncore, ARB_MODE, ARB_MODE_SWIZZLE_SNB);
    else if (GRAPHICS_VER(dev) == 7)
        intel_uncore_write(uncore, ARB_MODE, ARB_MODE_SWIZZLE_IVB);
}

// Pins the VMA's register for use, assigning one if its object is tiled; an untiled VMA without a
// register needs neither lock nor pin. The caller must keep the device awake, as fence_update
// skips the register write otherwise. Each success that leaves the VMA with a register is paired
// with vyra_vma_unpin_fence.
int vyra_vma_acquire_fence(vyra_vma* vma)
{
    if (!vma->fence && vyra_gem_object_get_tiling(vma->obj) == VYRA_TILING_NONE)
        return 0;
    gpu_address_space* vm = vma->vm;
    intel_rpm_assert_access(&vm->device->runtime_pm);
    if (int err = zuv_mutex_acquire_intr(&vm->mutex))
        return err;
    int err = fence_pin(vma);
    zuv_mutex_release(&vm->mutex);
    return err;
}

// Runs without the mutex, since the count is atomic. The register stays with the VMA, so that the
// next acquire can reuse it without a write.
void vyra_vma_unpin_fence(vyra_vma* vma)
{
    if (vma->fence)
        atomic_dec(&vma->fence->pin_count);
}

// Takes the register away from its VMA for good. It must be unpinned, and the wait for its
// requests cannot be interrupted by signals. With the device asleep only the record changes, and a
// later rewrite disables the register.
void vyra_vma_revoke_fence(vyra_vma* vma)
{
    fence_reg* fence = vma->fence;
    if (!fence)
        return;
    WARN_ON(atomic_read(&fence->pin_count));
    if (vyra_active_wait_idle(&fence->active, TASK_UNINTERRUPTIBLE))
        return;
    fence->tiling = VYRA_TILING_NONE;
    fence->vma = nullptr;
    vma->fence = nullptr;
    runtime_pm_record* rpm = &vma->vm->device->runtime_pm;
    if (intel_rpm_get_ref_if_in_use(rpm)) {
        fence_write(fence);
        intel_rpm_put_ref(rpm);
    }
}

// Ties the request to the register, so that fence_update and vyra_vma_revoke_fence wait for it
// before the register changes.
int vyra_fence_reg_track_request(fence_reg* fence, vyra_request* rq)
{
    dma_fence_base* f = vyra_request_fence(rq);
    return vyra_active_track_fence(&fence->active, f->context, f);
}

// ---------------------------------------------------------------------------
// Bit 17.

bool vyra_gem_object_needs_bit17_swizzle(const drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    // Testing the X mode is enough, because detection sets the Y mode with bit 17 together with
    // it.
    return dev->ggtt.bit_6_swizzle_x == VYRA_BIT_6_SWIZZLE_9_10_17 &&
           vyra_gem_object_get_tiling(obj) != VYRA_TILING_NONE;
}

// Records bit 17 of each page's physical address, one bit per page, before the pages can move. The
// bitmap is kept and reused, so a clear bit is written as deliberately as a set one.
void vyra_gem_object_save_bit17(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    u32 count = static_cast<u32>(obj->base.size >> PAGE_SHIFT);
    if (!obj->bit_17) {
        obj->bit_17 = bitmap_alloc_zeroed(count, ALLOC_KERNEL);
        if (!obj->bit_17) {
            dev_print_err(&to_vyra_device(obj->base.dev)->pdev->dev, "[drm] *ERROR* Failed to allocate memory for bit 17 record\n");
            return;
        }
    }
    sg_page_cursor cursor;
    sg_page_iter_begin(&cursor, pages->first, pages->entry_count, 0);
    for (u32 i = 0; i < count && sg_page_iter_advance(&cursor); i++) {
        u32 bit = 1u << (i % bits_per_word);
        if (zuv_page_to_phys(sg_page_iter_page(&cursor)) & (1u << 17))
            obj->bit_17[i / bits_per_word] |= bit;
        else
            obj->bit_17[i / bits_per_word] &= ~bit;
    }
}

// Corrects pages that came back at an address with a different bit 17. A page saved at 0x20000
// (bit set) and returned at 0x45000 (bit clear) has its data in the wrong half of every 128 bytes;
// one whose bit is unchanged is left alone. Without a record nothing is done.
void vyra_gem_object_fix_bit17(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    if (!obj->bit_17)
        return;
    u32 count = static_cast<u32>(obj->base.size >> PAGE_SHIFT);
    sg_page_cursor cursor;
    sg_page_iter_begin(&cursor, pages->first, pages->entry_count, 0);
    for (u32 i = 0; i < count && sg_page_iter_advance(&cursor); i++) {
        page* pg = sg_page_iter_page(&cursor);
        bool now = zuv_page_to_phys(pg) & (1u << 17);
        bool then = obj->bit_17[i / bits_per_word] & (1u << (i % bits_per_word));
        if (now == then)
            continue;
        auto* vaddr = static_cast<u8*>(kmap_local(pg));
        // Swapping the two 64-byte halves of each 128-byte block is the same as flipping address
        // bit 6 throughout the page. The page is then marked dirty, so that the new order is not
        // lost if it is written out.
        for (u32 off = 0; off < PAGE_SIZE; off += 128) {
            u8 tmp[64];
            __builtin_memcpy(tmp, vaddr + off, 64);
            __builtin_memcpy(vaddr + off, vaddr + off + 64, 64);
            __builtin_memcpy(vaddr + off + 64, tmp, 64);
        }
        kunmap_local_addr(vaddr);
        (void)page_mark_dirty(pg);
    }
}

}  // namespace vmod
