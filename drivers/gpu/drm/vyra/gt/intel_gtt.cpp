// GPU address spaces: set-up, references and the deferred release, closing
// with its unbind walk, page-table objects and the scratch page, and the
// GTT's workarounds and private page attributes.
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr u64 gtt_four_gib = u64{1} << 32;

// The GTT cache check warns once per boot.
bool gtt_cache_warned;

// Runs after an RCU grace period. The order matters: cleanup still needs the address allocator,
// and the final put may free the record that holds everything else.
void gpu_vm_release_work(work_item* work)
{
    gpu_address_space* vm = container_of(to_rcu_work(work), &gpu_address_space::release_work);
    if (vm->cleanup)
        vm->cleanup(vm);
    gpu_address_space_teardown(vm);
    // Page tables still alive keep the record until they go.
    vyra_vm_resv_put(vm);
}

// Returns 0 where nothing is to be written. The two platforms are matched before the version
// tests, so other version 8 parts, and versions from 12 on, fall through to 0.
u32 gtt_l3_lra_value(const vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_BROADWELL))
        return GEN8_L3_LRA_1_GPGPU_DEFAULT_VALUE_BDW;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return GEN8_L3_LRA_1_GPGPU_DEFAULT_VALUE_CHV;
    if (GRAPHICS_VER(dev) == 9)
        return INTEL_INFO(dev)->is_lp ? GEN9_L3_LRA_1_GPGPU_DEFAULT_VALUE_BXT : GEN9_L3_LRA_1_GPGPU_DEFAULT_VALUE_SKL;
    if (GRAPHICS_VER(dev) == 10 || GRAPHICS_VER(dev) == 11)
        return GEN9_L3_LRA_1_GPGPU_DEFAULT_VALUE_SKL;
    return 0;
}

// Page attribute entries: memory type in bits 0-1 (0 uncached, 1
// write-combined, 2 write-through, 3 write-back), cache target in bits 2-3,
// age in bits 4-5, snooped in bit 6.
constexpr u32 gen12_pat[VYRA_PAT_ENTRIES] = {3, 1, 2, 0, 3, 3, 3, 3};
constexpr u32 gen11_pat[VYRA_PAT_ENTRIES] = {0x07, 0x09, 0x03, 0x00, 0x0b, 0x1b, 0x2b, 0x3b};

// The low and high words of the two-register table.
struct pat_pair {
    u32 lo;
    u32 hi;
};
constexpr pat_pair pat_snooped = {0x00000040, 0x40404040};  // CHERRYVIEW and version 9 low-power parts
constexpr pat_pair pat_gen8 = {0x000a0907, 0x3b2b1b0b};
constexpr pat_pair pat_gen9 = {0x00030907, 0x3b2b1b0b};  // versions 9 and 10

}  // namespace

// vm->total must already be set, as it sizes the address allocator, and resv_ref must hold either
// 0 or a real count. Three counts start here: ref for the space itself, open for its users, whose
// end unbinds everything, and resv_ref for those sharing the reservation, whose end frees the
// memory.
void gpu_address_space_setup(gpu_address_space* vm)
{
    refcount_set_to(&vm->ref, 1);
    // The global GTT counts its reservation users before this.
    if (!refcount_get_value(&vm->resv_ref))
        refcount_set_to(&vm->resv_ref, 1);
    rcu_work_setup(&vm->release_work, gpu_vm_release_work);
    atomic_set(&vm->open, 1);
    mutex_setup(&vm->mutex, "&vm->mutex", nullptr);
    dma_resv_setup(&vm->resv);
    drm_mm_setup(&vm->mm, 0, vm->total);
    // The allocator's head node borders both ends of the range, so a look at the neighbour of the
    // first or last node meets a colour that marks it as not evictable.
    vm->mm.head_node.colour = VYRA_COLOR_UNEVICTABLE;
    list_init(&vm->bound_list);
}

// The allocator must be empty by now, so all nodes have to be removed beforehand.
void gpu_address_space_teardown(gpu_address_space* vm) { drm_mm_teardown(&vm->mm); }

// The grace period lets RCU readers that still see the space finish, and the work queue gives the
// cleanup a context that may sleep.
void gpu_vm_schedule_release(gpu_address_space* vm) { queue_rcu_work(vm->device->wq, &vm->release_work); }

gpu_address_space* vyra_vm_resv_get(gpu_address_space* vm)
{
    refcount_acquire(&vm->resv_ref);
    return vm;
}

// The reservation is embedded in the space, so its last user frees the whole record. That may be
// the release work or a page-table object that outlives it. The pointer goes to kfree, so the
// space must sit at the start of its allocation.
void vyra_vm_resv_put(gpu_address_space* vm)
{
    if (!refcount_release_test(&vm->resv_ref))
        return;
    dma_resv_teardown(&vm->resv);
    kfree(vm);
}

void gpu_vm_close_and_unbind_all(gpu_address_space* vm)
{
    // Only the step to 0 takes the mutex.
    if (!mutex_lock_if_dec_zero(&vm->open.counter, &vm->mutex))
        return;
    // The next link is taken before the body, since unbinding may remove the VMA from the list.
    // The mutex stays held over the whole walk.
    for (list_head *l = vm->bound_list.next, *n = l->next; l != &vm->bound_list; l = n, n = l->next) {
        vyra_vma* vma = vyra_vma_from_vm_link(l);
        drm_vyra_gem_object* obj = vyra_vma_object(vma);
        // An object on its way to be freed unbinds its VMAs itself.
        if (!refcount_acquire_unless_zero(&obj->base.refcount))
            continue;
        // Pins left over are wiped so that they cannot hold up the unbind. A failure is only
        // warned about and the walk goes on.
        vyra_vma_clear_pin_count(vma);
        int err = __vyra_vma_unbind(vma);
        WARN(err, "%s\n", "WARN_ON(__vyra_vma_unbind(vma))");
        vyra_vma_put(vma);
        vyra_gem_object_put(obj);
    }
    zuv_mutex_release(&vm->mutex);
}

// Page-table objects made by this space share its reservation, so locking a single one of them
// covers them all. The comparison finds out whether the scratch page is one of those.
int gpu_vm_lock_objects(gpu_address_space* vm, vyra_gem_ww_ctx* ww)
{
    drm_vyra_gem_object* scratch = vm->scratch[0];
    // A space that borrowed its scratch page from the global GTT locks its
    // top directory, which shares this space's reservation.
    drm_vyra_gem_object* obj = scratch->base.resv == &vm->resv ? scratch : gpu_ppgtt_top_object(vm);
    return vyra_gem_object_lock(obj, ww);
}

// ---------------------------------------------------------------------------
// Page-table objects.

namespace {

// Error pointers pass straight through, so the allocators below can hand over their result
// unchecked, and no reference is taken for them. Otherwise each object holds one reservation
// reference, and resv_shared_from records the space it belongs to.
drm_vyra_gem_object* gpu_vm_share_resv(gpu_address_space* vm, drm_vyra_gem_object* obj)
{
    if (IS_ERR(obj))
        return obj;
    obj->base.resv = &vyra_vm_resv_get(vm)->resv;
    obj->resv_shared_from = vm;
    return obj;
}

u32 gpu_pt_map_type(const drm_vyra_gem_object* pt) { return vyra_gem_object_in_local_memory(pt) ? MAP_WC : MAP_WB; }

}  // namespace

drm_vyra_gem_object* gpu_vm_alloc_pt_dma(gpu_address_space* vm, u32 size)
{
    return gpu_vm_share_resv(vm, vyra_gem_object_new_internal(vm->device, size));
}

// The size is passed twice, as object size and as page size, to ask for backing in one piece.
drm_vyra_gem_object* gpu_vm_alloc_pt_lmem(gpu_address_space* vm, u32 size)
{
    return gpu_vm_share_resv(vm, vyra_gem_object_new_in_lmem_with_page_size(vm->device, size, size, 0));
}

// Takes the object's lock itself, so the caller must not hold it; gpu_vm_map_pt_locked is for
// callers that do. The mapping is left in place, as gpu_pt_vaddr relies on it later. On an error
// the object remains the caller's to put.
int gpu_vm_map_pt(gpu_address_space*, drm_vyra_gem_object* pt)
{
    void* vaddr = vyra_gem_object_lock_and_map(pt, gpu_pt_map_type(pt));
    if (IS_ERR(vaddr))
        return static_cast<int>(PTR_ERR(vaddr));
    vyra_gem_object_make_unshrinkable(pt);
    return 0;
}

int gpu_vm_map_pt_locked(gpu_address_space*, drm_vyra_gem_object* pt)
{
    void* vaddr = vyra_gem_object_map_pinned(pt, gpu_pt_map_type(pt));
    if (IS_ERR(vaddr))
        return static_cast<int>(PTR_ERR(vaddr));
    // A page table in use must not have its pages reclaimed, so it is hidden from the shrinker
    // once it is mapped.
    vyra_gem_object_make_unshrinkable(pt);
    return 0;
}

// The object must be mapped already. The flush covers one page from the start, which with 4 KiB
// pages is 512 entries of 8 bytes, so count must not exceed that.
void gpu_vm_fill_pt(drm_vyra_gem_object* pt, u64 value, u32 count)
{
    auto* entries = static_cast<u64*>(gpu_pt_vaddr(pt));
    for (u32 i = 0; i < count; i++)
        entries[i] = value;
    drm_cache_flush_range(entries, PAGE_SIZE);
}

// The low bits of the stored mapping carry its type and are masked off to get the address.
void* gpu_pt_vaddr(const drm_vyra_gem_object* pt) { return reinterpret_cast<void*>(pt->mm.mapping & ~MAP_TYPE_MASK); }

// Address of the first segment only, so it stands for the whole object just when the backing is
// contiguous.
u32 gpu_pt_dma_address(const drm_vyra_gem_object* pt) { return pt->mm.pages->first->dma_address; }

// ---------------------------------------------------------------------------
// Scratch.

int gpu_vm_setup_scratch(gpu_address_space* vm)
{
    u32 size = VYRA_GTT_PAGE_SIZE_4K;
    // Strictly more than 4 GiB is needed: a space of exactly 4 GiB uses a 4 KiB scratch page even
    // if the device supports 64 KiB pages.
    if (vm->total > gtt_four_gib && (INTEL_INFO(vm->device)->page_sizes & VYRA_GTT_PAGE_SIZE_64K))
        size = VYRA_GTT_PAGE_SIZE_64K;
    for (;;) {
        drm_vyra_gem_object* obj = vm->alloc_pt_dma(vm, size);
        // A 64 KiB candidate at 0x12340000 passes the mask 0xffff, while one at 0x12341000 leaves
        // 0x1000 and is rejected. A rejected object is put and the loop retries with 4 KiB; if
        // that fails too, the result is -ENOMEM whatever the cause.
        if (!IS_ERR(obj)) {
            // One contiguous block, aligned to its size, so that a 64 KiB
            // entry can point at it.
            if (!gpu_vm_map_pt(vm, obj) && obj->mm.page_sizes.sg >= size &&
                !(gpu_pt_dma_address(obj) & (size - 1))) {
                memset(gpu_pt_vaddr(obj), 0, obj->base.size);
                vm->scratch[0] = obj;
                // The order counts doublings of 4 KiB: 4 KiB << 4 is 64 KiB.
                vm->scratch_order = size == VYRA_GTT_PAGE_SIZE_64K ? 4 : 0;
                return 0;
            }
            vyra_gem_object_put(obj);
        }
        if (size == VYRA_GTT_PAGE_SIZE_4K)
            return -ENOMEM;
        size = VYRA_GTT_PAGE_SIZE_4K;
    }
}

// An empty first slot means that no scratch was set up. The loop includes vm->top, and the slots
// are not cleared, so this must run only once per set-up.
void gpu_vm_free_scratch(gpu_address_space* vm)
{
    if (!vm->scratch[0])
        return;
    for (u32 i = 0; i <= vm->top; i++)
        vyra_gem_object_put(vm->scratch[i]);
}

vyra_vma* gpu_vm_create_scratch_for_read(gpu_address_space* vm, u32 size)
{
    // Rounds up to whole pages in 64 bits, so 5000 becomes 8192 with 4 KiB pages. A size of
    // 0xfffff001 becomes 0x100000000 instead of wrapping to 0, and is refused because the object
    // size is 32 bits wide.
    u64 bytes = (u64{size} + PAGE_SIZE - 1) & ~u64{PAGE_SIZE - 1};
    if (bytes >> 32)
        return ERR_PTR<vyra_vma>(-E2BIG);
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(vm->device, static_cast<u32>(bytes));
    if (IS_ERR(obj))
        return ERR_PTR<vyra_vma>(PTR_ERR(obj));
    vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
    // Without a VMA nothing would own the new object, so its reference is dropped here; on success
    // it is kept along with the VMA.
    if (IS_ERR(vma))
        vyra_gem_object_put(obj);
    return vma;
}

// A VMA without an object gets no flags.
u32 gpu_vma_pte_flags(const vyra_vma* vma)
{
    u32 flags = 0;
    if (const drm_vyra_gem_object* obj = vma->obj) {
        if (obj->flags & OBJ_READONLY)
            flags |= PTE_READ_ONLY;
        if (vyra_gem_object_in_local_memory(obj))
            flags |= PTE_LM;
    }
    return flags;
}

void gpu_vm_clear_pages(vyra_vma* vma)
{
    // The table may be borrowed from the object, which then goes on using it; only a table of the
    // VMA's own is freed. Clearing the pointer makes a repeated call harmless.
    if (vma->pages && (!vma->obj || vma->pages != vma->obj->mm.pages)) {
        sg_table_free(vma->pages);
        kfree(vma->pages);
    }
    vma->pages = nullptr;
    vma->page_sizes = {};
}

// ---------------------------------------------------------------------------
// Hardware.

void intel_gtt_init_workarounds(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    u32 ver = GRAPHICS_VER(dev);

    if (u32 lra = gtt_l3_lra_value(dev))
        intel_uncore_write(uncore, GEN8_L3_LRA_1_GPGPU, lra);

    // 64 KiB pages need the arbiter's page-size field switched on.
    if ((INTEL_INFO(dev)->page_sizes & VYRA_GTT_PAGE_SIZE_64K) && ver <= 10) {
        // The field is compared with its full mask, so a partly set one is rewritten as well, and
        // the register's other bits are preserved.
        u32 eco = intel_uncore_read(uncore, GEN8_GAMW_ECO_DEV_RW_IA);
        if ((eco & GAMW_ECO_ENABLE_64K_IPS_FIELD) != GAMW_ECO_ENABLE_64K_IPS_FIELD)
            intel_uncore_write(uncore, GEN8_GAMW_ECO_DEV_RW_IA, eco | GAMW_ECO_ENABLE_64K_IPS_FIELD);
    }

    if (ver >= 8 && ver <= 11) {
        // The GTT cache does not work with 2 MiB pages.
        bool can_use_gtt_cache = !(INTEL_INFO(dev)->page_sizes & VYRA_GTT_PAGE_SIZE_2M);
        intel_uncore_write(uncore, HSW_GTT_CACHE_EN, can_use_gtt_cache ? GTT_CACHE_EN_ALL : 0);
        // Reading back 0 shows that the enable did not stick, which is reported but not treated as
        // an error.
        if (can_use_gtt_cache && intel_uncore_read(uncore, HSW_GTT_CACHE_EN) == 0 && !gtt_cache_warned) {
            gtt_cache_warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                          "drm_WARN_ON_ONCE(can_use_gtt_cache && intel_uncore_read(uncore, ((const vyra_reg_t){ "
                          ".reg = (0x4024) })) == 0)");
        }
    }
}

void intel_gtt_setup_private_pat(intel_uncore_unit* uncore)
{
    const vyra_device* dev = uncore->dev;
    u32 ver = GRAPHICS_VER(dev);
    if (ver >= 12) {
        for (u32 i = 0; i < VYRA_PAT_ENTRIES; i++)
            intel_uncore_write(uncore, GEN12_PAT_INDEX(i), gen12_pat[i]);
        return;
    }
    if (ver == 11) {
        for (u32 i = 0; i < VYRA_PAT_ENTRIES; i++)
            intel_uncore_write(uncore, GEN10_PAT_INDEX(i), gen11_pat[i]);
        return;
    }
    if (ver < 8)
        return;
    // Only versions 8 to 10 get here. CHERRYVIEW is itself a version 8 part, so it has to be
    // tested before the general version 8 case or it would get the wrong table.
    const pat_pair* pat = &pat_gen9;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) || (ver == 9 && INTEL_INFO(dev)->is_lp))
        pat = &pat_snooped;
    else if (ver == 8)
        pat = &pat_gen8;
    intel_uncore_write(uncore, GEN8_PRIVATE_PAT_LO, pat->lo);
    intel_uncore_write(uncore, GEN8_PRIVATE_PAT_HI, pat->hi);
}

}  // namespace vmod
