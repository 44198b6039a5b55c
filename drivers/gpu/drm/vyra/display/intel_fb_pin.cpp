// Binding framebuffers for scan-out around a commit: the global GTT with a
// fence where the plane needs one, or a framebuffer's display page table,
// whose 64-bit entries live in an object bound in the global GTT.
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_phys.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_plane.h>
#include <vantu/errno.h>
#include <vantu/cpu.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The labels and numbers below are passed to vyra_dev_warn as the reported place of each check.
// They are fixed values, so moving code in here does not change what a warning shows.
constexpr const char* fb_pin_source_label = "drivers/gpu/drm/vyra/display/intel_display";
constexpr int fb_pin_dpt_not_fb_line = 1059;
constexpr int fb_pin_scanout_not_fb_line = 1118;
constexpr int fb_pin_alignment_line = 1125;
constexpr int fb_pin_same_vma_line = 10970;

// 2 MiB of the space is 512 pages, and 512 entries of 8 bytes fill 4096 bytes, so a binding
// aligned to this starts its entries on a page boundary of the table.
constexpr u32 dpt_alignment = 0x200000;
constexpr u32 dpt_entry_bytes = 8;
// The driver's wait for a fence the display depends on, in jiffies.
constexpr u32 fb_fence_timeout = 1001;

// A framebuffer's display page table: the space first, so that the space's
// release frees the record.
struct display_page_table {
    gpu_address_space vm;
    // The record holds the creation reference; dpt_cleanup drops it.
    drm_vyra_gem_object* obj;  // the entries
    vyra_vma* vma;             // their GGTT binding while pinned
    // Mapped by the first pin and shared by later ones. The entry writers store through it, so the
    // table must be pinned before anything is bound in its space.
    void* iomem;               // the entries through the aperture while pinned
    // Successful display_page_table_pin calls not yet undone; the mapping goes when this returns
    // to 0.
    u32 pins;
};

// Valid only for a space made by display_page_table_create: container_of does plain pointer
// arithmetic and checks nothing.
display_page_table* to_dpt(gpu_address_space* vm) { return container_of(vm, &display_page_table::vm); }

vyra_device* fb_dev(const drm_kms_framebuffer* fb) { return to_vyra_device(fb->dev); }

// A non-null frontbuffer pointer is what marks the object as a framebuffer. The acquire load keeps
// later reads through that pointer from moving ahead of it.
bool fb_obj_is_framebuffer(const drm_vyra_gem_object* obj) { return __atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE); }

// The count is above zero while a pin is in progress, so each raise needs its lower on failure
// paths too. The pin functions therefore leave their loops with break and return only after
// lowering.
void pending_pins_raise(vyra_device* dev) { atomic_inc(&dev->display_core.pending_fb_pins); }
void pending_pins_lower(vyra_device* dev) { atomic_dec(&dev->display_core.pending_fb_pins); }

// ---------------------------------------------------------------------------
// The display page table's address space.

void dpt_insert_page(gpu_address_space* vm, u32 addr, u64 offset, u32 level, u32 flags)
{
    // One entry covers 4096 bytes of the space: offset 0x5000 is entry 5, written at byte 40 of
    // the table.
    display_page_table* dpt = to_dpt(vm);
    u64 pte = vm->device->ggtt.vm.pte_encode(addr, level, flags);
    cpu_mmio_write64(static_cast<u8*>(dpt->iomem) + offset / 4096 * dpt_entry_bytes, pte);
}

void dpt_insert_entries(gpu_address_space* vm, vyra_vma* vma, u32 level, u32 flags)
{
    display_page_table* dpt = to_dpt(vm);
    // Encoding address 0 yields just the flag bits, which are then combined with each page
    // address. This avoids an encode call per page.
    const u64 pte_flags = vm->device->ggtt.vm.pte_encode(0, level, flags);
    u8* base = static_cast<u8*>(dpt->iomem);
    // The node's start picks the first entry: a binding at 0x200000 begins at entry 512, byte 4096
    // of the table.
    u64 index = vma->node.start / 4096;
    // The index runs on across segments, so pages scattered in memory become contiguous in the
    // space. A segment of 0x3000 bytes writes three entries; a binding without pages writes none.
    for (sg_entry* e = vma->pages ? vma->pages->first : nullptr; e; e = sg_next_entry(e)) {
        for (u32 off = 0; off < e->length; off += 4096)
            cpu_mmio_write64(base + index++ * dpt_entry_bytes, pte_flags | (e->dma_address + off));
    }
}

// Entries of a removed binding keep their old values until a later binding overwrites them.
void dpt_clear_range(gpu_address_space*, u64, u64) {}

void dpt_cleanup(gpu_address_space* vm)
{
    // Only the object reference is given back here; the record goes with the space that is its
    // first member.
    display_page_table* dpt = to_dpt(vm);
    vyra_gem_object_put(dpt->obj);
}

void dpt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash*, vyra_vma* vma, u32 level, u32)
{
    u32 pte_flags = 0;
    const drm_vyra_gem_object* obj = vma->obj;
    // Read-only entries need both a space that supports them and an object marked so; otherwise
    // the entry stays writable.
    if (vm->has_read_only && (obj->flags & OBJ_READONLY))
        pte_flags |= PTE_READ_ONLY;
    if (vyra_gem_object_in_local_memory(obj))
        pte_flags |= PTE_LM;
    vm->insert_entries(vm, vma, level, pte_flags);
    vma->page_sizes.gtt = VYRA_GTT_PAGE_SIZE_4K;
    // Both bind flags are set whatever the caller asked for, since the space has a single table
    // and one set of entries serves either kind of binding.
    vyra_vma_set_flags(vma, VYRA_VMA_GLOBAL_BIND | VYRA_VMA_LOCAL_BIND);
}

// Reaches dpt_clear_range in this space, so unbinding leaves the table's contents alone.
void dpt_unbind_vma(gpu_address_space* vm, vyra_vma* vma) { vm->clear_range(vm, vma->node.start, vma->size); }

}  // namespace

gpu_address_space* display_page_table_create(intel_display_fb* fb)
{
    drm_kms_framebuffer* base = &fb->base;
    vyra_device* dev = fb_dev(base);
    drm_vyra_gem_object* fb_obj = to_vyra_gem_object(base->obj[0]);

    // The table needs an entry for each page of the largest view it must map. A remapped view has
    // its own page count, so the object's size is used only without one.
    u64 entries = intel_fb_needs_pot_stride_remap(fb) ? intel_remapped_view_pages(&fb->view_alt.gtt.remapped)
                                                      : (u64{fb_obj->base.size} + 4095) / 4096;
    // Rounds the table up to whole pages. An object of 8294400 bytes has 2025 pages, hence 16200
    // bytes of entries and a 16384-byte table.
    u64 size = (entries * dpt_entry_bytes + 4095) / 4096 * 4096;
    // The allocators below take a 32-bit size, so a larger one would be cut short by the casts.
    if (size >> 32)
        return ERR_PTR<gpu_address_space>(-E2BIG);

    drm_vyra_gem_object* obj = (INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM))
                                   ? vyra_gem_object_new_in_lmem(dev, static_cast<u32>(size), 0)
                                   : vyra_gem_object_new_stolen(dev, static_cast<u32>(size));
    if (IS_ERR(obj))
        return ERR_PTR<gpu_address_space>(static_cast<int>(PTR_ERR(obj)));
    int err = vyra_gem_object_lock(obj, nullptr);
    if (!err) {
        // The cache level is changed under the object lock and while the object is new, before
        // anything is bound to it.
        err = vyra_gem_object_change_cache_level(obj, VYRA_CACHE_NONE);
        vyra_gem_object_unlock(obj);
    }
    if (err) {
        vyra_gem_object_put(obj);
        return ERR_PTR<gpu_address_space>(err);
    }

    // Zeroed memory gives a pin count of 0 and no mapping, which is the state the first
    // display_page_table_pin expects.
    auto* dpt = static_cast<display_page_table*>(kzalloc(sizeof(display_page_table), ALLOC_KERNEL));
    if (!dpt) {
        vyra_gem_object_put(obj);
        return ERR_PTR<gpu_address_space>(-ENOMEM);
    }
    gpu_address_space* vm = &dpt->vm;
    vm->device = dev;
    vm->gt = dev->ggtt.vm.gt;
    vm->dma = dev->ggtt.vm.dma;
    vm->is_dpt = 1;
    // The space spans what the rounded table can address, not just the object: 16384 bytes of
    // entries give 2048 pages, or 8 MiB.
    vm->total = size / dpt_entry_bytes * 4096;
    // The setup is handed nothing but the space, so the device, size and kind have to be filled in
    // before it, while the operations are installed after it.
    gpu_address_space_setup(vm);
    // Entries use the global GTT's encoding, and the page lists of views are built by the global
    // GTT's own operations; only writing the entries differs.
    vm->pte_encode = dev->ggtt.vm.pte_encode;
    vm->insert_page = dpt_insert_page;
    vm->insert_entries = dpt_insert_entries;
    vm->clear_range = dpt_clear_range;
    vm->cleanup = dpt_cleanup;
    vm->vma_ops.bind_vma = dpt_bind_vma;
    vm->vma_ops.unbind_vma = dpt_unbind_vma;
    vm->vma_ops.set_pages = dev->ggtt.vm.vma_ops.set_pages;
    vm->vma_ops.clear_pages = dev->ggtt.vm.vma_ops.clear_pages;
    // The creation reference passes to the record. Nothing after this can fail, so no error path
    // has to take it back.
    dpt->obj = obj;
    return vm;
}

void display_page_table_destroy(gpu_address_space* vm)
{
    // Bindings are removed while the space is still held, because the put may free the space
    // together with its record.
    gpu_vm_close_and_unbind_all(vm);
    gpu_vm_put(vm);
}

vyra_vma* display_page_table_pin(gpu_address_space* vm)
{
    // Each success takes a GGTT pin, a reference on the binding, one on the object and one count;
    // display_page_table_unpin returns all four.
    display_page_table* dpt = to_dpt(vm);
    vyra_device* dev = vm->device;
    const bool lmem = INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM);
    vyra_vma* vma = nullptr;
    with_intel_rpm(&dev->runtime_pm)
    {
        pending_pins_raise(dev);
        // Outside local memory the binding must lie in the mappable part of the GGTT, as the CPU
        // writes the entries through the aperture.
        vma = vyra_gem_object_pin_in_ggtt(dpt->obj, nullptr, nullptr, 0, 4096, lmem ? 0 : PIN_MAPPABLE);
        if (!IS_ERR(vma)) {
            // Only the first pin maps the table; nested pins reuse that mapping.
            void* iomem = dpt->pins ? dpt->iomem
                                    : intel_ggtt_aperture_map(&dev->ggtt, vyra_vma_offset(vma), dpt->obj->base.size);
            if (!iomem) {
                // No reference or count has been taken yet, so the GGTT pin is all there is to
                // undo.
                vyra_vma_unpin(vma);
                vma = ERR_PTR<vyra_vma>(-ENOSPC);
            } else {
                dpt->iomem = iomem;
                dpt->vma = vma;
                dpt->pins++;
                vyra_vma_get(vma);
                vyra_gem_object_get(vma->obj);
            }
        }
        pending_pins_lower(dev);
    }
    return vma;
}

void display_page_table_unpin(gpu_address_space* vm)
{
    display_page_table* dpt = to_dpt(vm);
    // Kept in a local because the last unpin clears the field before the binding is released.
    vyra_vma* vma = dpt->vma;
    // An unpin without a matching pin warns and changes nothing, so the count cannot wrap below 0.
    if (WARN_ON(!vma || !dpt->pins))
        return;
    if (--dpt->pins == 0) {
        // The mapping goes before the GGTT binding it looks through is given up.
        intel_ggtt_aperture_unmap(&vm->device->ggtt, dpt->iomem);
        dpt->iomem = nullptr;
        dpt->vma = nullptr;
    }
    // Pinning the table acquires no fence, hence no flags.
    intel_fb_unpin_vma(vma, 0);
}

// ---------------------------------------------------------------------------
// Scan-out pins.

vyra_vma* intel_fb_pin_for_scanout(const drm_kms_framebuffer* fb, bool phys_cursor, const vyra_ggtt_view* view,
                                   bool uses_fence, unsigned long* out_flags)
{
    // On success the caller owns a pin, a reference on the binding and one on the object, plus a
    // fence if PLANE_HAS_FENCE was added to out_flags. intel_fb_unpin_vma gives them back when
    // handed the same flags.
    vyra_device* dev = fb_dev(fb);
    drm_vyra_gem_object* obj = to_vyra_gem_object(fb->obj[0]);
    if (!fb_obj_is_framebuffer(obj)) {
        vyra_dev_warn(dev, fb_pin_source_label, fb_pin_scanout_not_fb_line, "%s\n",
                      "drm_WARN_ON(!vyra_gem_object_is_framebuffer(obj))");
        return ERR_PTR<vyra_vma>(-EINVAL);
    }
    u32 alignment = phys_cursor ? intel_cursor_surface_alignment(dev) : intel_fb_surface_alignment(fb, 0);
    // Zero, meaning no requirement, and powers of two pass: 0x1000 & 0xfff is 0. A value such as
    // 0x3000 leaves 0x2000 and is refused.
    if (alignment & (alignment - 1)) {
        vyra_dev_warn(dev, fb_pin_source_label, fb_pin_alignment_line, "%s\n",
                      "drm_WARN_ON(alignment && !is_power_of_2(alignment))");
        return ERR_PTR<vyra_vma>(-EINVAL);
    }

    vyra_vma* vma = nullptr;
    with_intel_rpm(&dev->runtime_pm)
    {
        pending_pins_raise(dev);
        const u64 pin_flags = (DISPLAY_VER(dev) <= 4 || IS_PLATFORM(dev, INTEL_VALLEYVIEW) ||
                               IS_PLATFORM(dev, INTEL_CHERRYVIEW))
                                  ? PIN_MAPPABLE
                                  : 0;
        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, true);
        int err;
        // Runs again only after -EDEADLK: the contended lock is taken first, then the whole
        // sequence restarts. Each pass clears vma so that no pointer from an abandoned attempt
        // survives.
        for (;;) {
            vma = nullptr;
            err = vyra_gem_object_lock(obj, &ww);
            if (!err && phys_cursor)
                err = vyra_gem_object_attach_phys(obj, alignment);
            if (!err)
                err = vyra_gem_object_pin_pages_locked(obj);
            if (!err) {
                vma = vyra_gem_object_pin_for_scanout(obj, &ww, alignment, view, pin_flags);
                if (IS_ERR(vma)) {
                    err = static_cast<int>(PTR_ERR(vma));
                    vma = nullptr;
                }
                // Only a fence pinned here is the plane's to give back.
                bool fence_pinned = false;
                // A failed fence is fatal only below display version 4. Later versions keep the
                // binding and go on without the flag, so err stays 0.
                if (vma && uses_fence && (vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE)) {
                    int fence_err = vyra_vma_acquire_fence(vma);
                    if (fence_err && DISPLAY_VER(dev) < 4) {
                        vyra_vma_unpin(vma);
                        vma = nullptr;
                        err = fence_err;
                    }
                    fence_pinned = !fence_err;
                }
                if (vma) {
                    // Acquiring can succeed without leaving a fence on the binding, so the pointer
                    // is tested as well.
                    if (fence_pinned && vma->fence)
                        *out_flags |= PLANE_HAS_FENCE;
                    vyra_vma_get(vma);
                    vyra_gem_object_get(obj);
                }
                // The page pin only covers the binding step and is dropped on success and failure
                // alike.
                vyra_gem_object_unpin_pages(obj);
            }
            if (err != -EDEADLK)
                break;
            err = vyra_gem_ww_relock_contended(&ww);
            if (err)
                break;
        }
        vyra_gem_ww_end(&ww);
        pending_pins_lower(dev);
        // Every failing path leaves vma null. The error becomes a pointer here, after the locks
        // and the pending count are released.
        if (err && !vma)
            vma = ERR_PTR<vyra_vma>(err);
    }
    return vma;
}

void intel_fb_unpin_vma(vyra_vma* vma, unsigned long flags)
{
    // The flags must be the ones filled in at pin time, or a fence pin would be leaked or dropped
    // twice.
    if ((flags & PLANE_HAS_FENCE) && vma->fence)
        vyra_vma_unpin_fence(vma);
    vyra_vma_unpin(vma);
    // Read before the put, which may free the binding; the object's own reference goes last.
    drm_vyra_gem_object* obj = vma->obj;
    vyra_vma_put(vma);
    vyra_gem_object_put(obj);
}

namespace {

// The framebuffer object's binding inside its display page table.
vyra_vma* dpt_pin_framebuffer(plane_state* state)
{
    // The table must already be pinned, because binding writes entries through its mapping. The
    // caller sees to that order.
    const drm_kms_framebuffer* fb = state->hw.fb;
    vyra_device* dev = fb_dev(fb);
    drm_vyra_gem_object* obj = to_vyra_gem_object(fb->obj[0]);
    gpu_address_space* vm = to_intel_display_fb(fb)->dpt_space;
    if (!fb_obj_is_framebuffer(obj)) {
        vyra_dev_warn(dev, fb_pin_source_label, fb_pin_dpt_not_fb_line, "%s\n",
                      "WARN_ON(!vyra_gem_object_is_framebuffer(obj))");
        return ERR_PTR<vyra_vma>(-EINVAL);
    }
    pending_pins_raise(dev);
    vyra_vma* vma = nullptr;
    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    int err;
    for (;;) {
        err = vyra_gem_object_lock(obj, &ww);
        if (!err)
            err = vyra_gem_object_change_cache_level(obj, VYRA_CACHE_NONE);
        if (!err) {
            vma = vyra_vma_lookup_or_create(obj, vm, &state->view.gtt);
            if (IS_ERR(vma)) {
                err = static_cast<int>(PTR_ERR(vma));
                vma = nullptr;
            }
        }
        // A binding left at an unsuitable address is removed so that the next step can place it
        // anew: one at 0x100000 is moved, one at 0x400000 stays. vma is set only if all earlier
        // steps succeeded, so overwriting err loses nothing.
        if (vma && drm_mm_block_allocated(&vma->node) && vyra_vma_offset(vma) % dpt_alignment) {
            mutex_guard lock(&vm->mutex);
            err = __vyra_vma_unbind(vma);
        }
        if (!err && vma)
            err = vyra_vma_bind_and_pin(vma, &ww, 0, dpt_alignment, PIN_GLOBAL);
        if (err != -EDEADLK)
            break;
        // The next pass looks the binding up again under the newly taken lock.
        vma = nullptr;
        err = vyra_gem_ww_relock_contended(&ww);
        if (err)
            break;
    }
    if (!err) {
        // Only ever raised, so a stricter alignment already recorded is kept.
        if (vma->display_alignment < dpt_alignment)
            vma->display_alignment = dpt_alignment;
        vyra_gem_object_flush_scanout_locked(obj);
        // These two references match the puts in intel_fb_unpin_vma.
        vyra_vma_get(vma);
        vyra_gem_object_get(obj);
    }
    vyra_gem_ww_end(&ww);
    pending_pins_lower(dev);
    // err decides, not vma: a failed unbind or bind leaves the pointer set.
    return err ? ERR_PTR<vyra_vma>(err) : vma;
}

}  // namespace

int intel_plane_pin_framebuffer(plane_state* state)
{
    // Success sets ggtt_vma, and dpt_vma as well for a framebuffer with a display page table.
    // Failure leaves nothing pinned by this call.
    const drm_kms_framebuffer* fb = state->hw.fb;
    vyra_device* dev = fb_dev(fb);
    intel_plane* plane = to_intel_plane(state->uapi.plane);

    if (!intel_fb_uses_dpt(fb)) {
        bool phys_cursor = plane->id == PLANE_CURSOR && INTEL_INFO(dev)->display.cursor_needs_physical;
        // Below display version 4 every plane asks for a fence. From 4 on, only an FBC-capable
        // plane with the normal view does, so a rotated or remapped view goes without.
        bool uses_fence = DISPLAY_VER(dev) < 4 ||
                          (plane->fbc_capable && state->view.gtt.type == VYRA_GGTT_VIEW_NORMAL);
        // The state's own flags receive PLANE_HAS_FENCE, where the later unpin finds it.
        vyra_vma* vma = intel_fb_pin_for_scanout(fb, phys_cursor, &state->view.gtt, uses_fence, &state->flags);
        if (IS_ERR(vma))
            return static_cast<int>(PTR_ERR(vma));
        state->ggtt_vma = vma;
        return 0;
    }

    gpu_address_space* vm = to_intel_display_fb(fb)->dpt_space;
    // The table comes first: it supplies the mapping that binding the framebuffer writes to.
    vyra_vma* ggtt = display_page_table_pin(vm);
    if (IS_ERR(ggtt))
        return static_cast<int>(PTR_ERR(ggtt));
    state->ggtt_vma = ggtt;
    vyra_vma* vma = dpt_pin_framebuffer(state);
    if (IS_ERR(vma)) {
        // Undoes the table pin and clears the field, so a later unpin of this state finds nothing
        // to release.
        display_page_table_unpin(vm);
        state->ggtt_vma = nullptr;
        return static_cast<int>(PTR_ERR(vma));
    }
    state->dpt_vma = vma;
    if (state->ggtt_vma == state->dpt_vma)
        vyra_dev_warn(dev, fb_pin_source_label, fb_pin_same_vma_line, "%s\n",
                      "WARN_ON(plane_state->ggtt_vma == plane_state->dpt_vma)");
    return 0;
}

void intel_plane_unpin_framebuffer(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    // Without a framebuffer there is no table to look up, so only a GGTT binding can be released.
    // Fields are cleared before the release, which makes a second call harmless.
    if (!fb || !intel_fb_uses_dpt(fb)) {
        vyra_vma* vma = state->ggtt_vma;
        state->ggtt_vma = nullptr;
        if (vma)
            intel_fb_unpin_vma(vma, state->flags);
        return;
    }
    // Reverse of the pin order: the framebuffer's binding goes first, then the table that holds
    // its entries.
    vyra_vma* vma = state->dpt_vma;
    state->dpt_vma = nullptr;
    if (vma)
        intel_fb_unpin_vma(vma, state->flags);
    vyra_vma* ggtt = state->ggtt_vma;
    state->ggtt_vma = nullptr;
    if (ggtt)
        display_page_table_unpin(to_intel_display_fb(fb)->dpt_space);
}

// ---------------------------------------------------------------------------
// The plane helper operations.

int intel_plane_prepare_framebuffer(drm_kms_plane* plane, drm_kms_plane_state* new_uapi)
{
    plane_state* state = to_plane_state(new_uapi);
    drm_kms_atomic_state* atomic = new_uapi->owner_state;
    display_atomic_state* dstate = atomic ? to_display_atomic_state(atomic) : nullptr;
    drm_kms_framebuffer* fb = state->hw.fb;

    // Fences are collected on commit_ready, so the commit waits for them rather than this
    // function. Without an owning atomic state there is nothing to attach them to.
    if (dstate) {
        drm_kms_plane_state* old_uapi = drm_atomic_get_old_plane_state(atomic, plane);
        if (old_uapi && old_uapi->fb && old_uapi->crtc) {
            drm_kms_crtc_state* crtc_new = drm_atomic_get_new_crtc_state(atomic, old_uapi->crtc);
            // When the old CRTC needs a full modeset, the commit also depends on the fences of the
            // framebuffer being replaced, even if the plane is being switched off.
            if (crtc_new && drm_crtc_state_needs_modeset(crtc_new)) {
                drm_vyra_gem_object* old_obj = to_vyra_gem_object(old_uapi->fb->obj[0]);
                int err = vyra_sw_fence_depend_on_resv(&dstate->commit_ready, old_obj->base.resv, nullptr, false, 0,
                                                       ALLOC_KERNEL);
                if (err < 0)
                    return err;
            }
        }
        // A fence given with the state takes the place of the object's own fences, which are added
        // further down only when there is none.
        if (new_uapi->in_fence) {
            vyra_gem_fence_wait_priority(new_uapi->in_fence, VYRA_PRIORITY_DISPLAY);
            int err = vyra_sw_fence_depend_on_dma_fence(&dstate->commit_ready, new_uapi->in_fence, fb_fence_timeout,
                                                        ALLOC_KERNEL);
            if (err < 0)
                return err;
        }
    }
    // A plane being turned off still needed the dependencies above, but has nothing to pin.
    if (!fb)
        return 0;

    // Everything that fails before this can simply return; a failure after it must unpin.
    int err = intel_plane_pin_framebuffer(state);
    if (err)
        return err;

    drm_vyra_gem_object* obj = to_vyra_gem_object(fb->obj[0]);
    (void)vyra_gem_object_wait_priority(obj, VYRA_WAIT_ALL, VYRA_PRIORITY_DISPLAY);
    vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_DIRTY);

    if (new_uapi->in_fence) {
        if (new_uapi->crtc)
            intel_crtc_boost_after_vblank(to_intel_crtc(new_uapi->crtc), new_uapi->in_fence);
    } else if (dstate) {
        err = vyra_sw_fence_depend_on_resv(&dstate->commit_ready, obj->base.resv, nullptr, false, fb_fence_timeout,
                                           ALLOC_KERNEL);
        if (err < 0) {
            // The framebuffer was pinned by this very call, so it is released before the error is
            // reported.
            intel_plane_unpin_framebuffer(state);
            return err;
        }
        // The writer's fence, if it is still running, is boosted too.
        if (new_uapi->crtc) {
            dma_resv_cursor cursor = {};
            cursor.obj = obj->base.resv;
            cursor.all = false;
            for (dma_fence_base* f = dma_resv_cursor_first(&cursor); f; f = dma_resv_cursor_next(&cursor))
                intel_crtc_boost_after_vblank(to_intel_crtc(new_uapi->crtc), f);
            dma_resv_cursor_walk(&cursor);
        }
    }

    // Scan-out makes the GPU frequency interactive until the update is
    // cleaned up.
    if (dstate && !dstate->rps_interactive) {
        // The flag on the shared state limits this to one hint per update: with three planes, the
        // first raises it and the other two skip it. intel_plane_cleanup_framebuffer lowers it
        // once in the same way.
        intel_rps_set_interactive_hint(&to_gt(to_vyra_device(plane->dev))->rps, true);
        dstate->rps_interactive = true;
    }
    return 0;
}

void intel_plane_cleanup_framebuffer(drm_kms_plane* plane, drm_kms_plane_state* old_uapi)
{
    plane_state* state = to_plane_state(old_uapi);
    // The mark belongs to the update: it goes with the first plane cleaned
    // up, framebuffer or not, or an update that lit planes from nothing
    // would keep it for good.
    drm_kms_atomic_state* atomic = old_uapi->owner_state;
    display_atomic_state* dstate = atomic ? to_display_atomic_state(atomic) : nullptr;
    if (dstate && dstate->rps_interactive) {
        intel_rps_set_interactive_hint(&to_gt(to_vyra_device(plane->dev))->rps, false);
        dstate->rps_interactive = false;
    }
    // The plane had no framebuffer in this state, so prepare pinned nothing for it.
    if (!state->hw.fb)
        return;
    intel_plane_unpin_framebuffer(state);
}

}  // namespace vmod
