// Per-process GTTs: creation per generation, the common record, page-table
// and directory records, directory entries, the stash of tables made ahead
// of a bind, the VMA operations of a per-process space, and the GT's
// hardware set-up.
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/gen6_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/gen8_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Tables for size bytes anywhere: a range that starts off a boundary
// touches one more at each end.
u64 pd_count(u64 size, u32 shift) { return (size + 2 * ((u64{1} << shift) - 1)) >> shift; }

// The link overlays the use count, so pushing a table destroys its count. Whoever takes it off the
// list must set the count again before using the table.
void stash_push(vyra_vm_pt_stash* stash, u32 list, vyra_page_table* pt)
{
    pt->stash = stash->pt[list];
    stash->pt[list] = pt;
}

constexpr alloc_flags quiet_alloc = ALLOC_KERNEL | ALLOC_NOWARN;

}  // namespace

// Error values from either builder are passed on unchanged, so callers test with IS_ERR and not
// for null.
gpu_ppgtt* vyra_ppgtt_create_for_gen(vyra_gt* gt)
{
    if (GRAPHICS_VER(intel_gt_device(gt)) < 8)
        return gen6_ppgtt_build(gt);
    return gen8_ppgtt_build(gt);
}

gpu_address_space* vyra_ppgtt_vm(gpu_ppgtt* ppgtt) { return &ppgtt->vm; }

// Valid only for a space embedded in a gpu_ppgtt, since the record is found by its offset from vm.
drm_vyra_gem_object* gpu_ppgtt_top_object(gpu_address_space* vm) { return vyra_vm_to_ppgtt(vm)->pd->pt.base; }

int intel_ppgtt_init_hw(vyra_gt* gt)
{
    intel_gtt_init_workarounds(gt);
    u32 ver = GRAPHICS_VER(intel_gt_device(gt));
    if (ver == 6)
        gen6_ppgtt_enable(gt);
    else if (ver == 7)
        gen7_ppgtt_enable(gt);
    return 0;
}

// Fills only what both layouts share. The top directory and the hooks that allocate, insert and
// clear ranges are left to the builder.
void ppgtt_init(gpu_ppgtt* ppgtt, vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    gpu_address_space* vm = &ppgtt->vm;
    vm->gt = gt;
    vm->device = dev;
    vm->dma = dev->drm.dev;
    // The shift is done in 64 bits because the address width can exceed 31: a width of 48 gives
    // 256 TiB.
    vm->total = u64{1} << INTEL_INFO(dev)->ppgtt_size;
    gpu_address_space_setup(vm);
    vm->vma_ops = {ppgtt_bind_vma, ppgtt_unbind_vma, ppgtt_set_pages, gpu_vm_clear_pages};
}

// ---------------------------------------------------------------------------
// Tables and directories.

vyra_page_table* vyra_alloc_pt(gpu_address_space* vm)
{
    auto* pt = static_cast<vyra_page_table*>(kzalloc(sizeof(vyra_page_table), quiet_alloc));
    if (!pt)
        return ERR_PTR<vyra_page_table>(-ENOMEM);
    // Whatever error the object allocation reports, the caller sees -ENOMEM. The object is not
    // mapped here; for stashed tables vyra_vm_map_pt_stash does that.
    pt->base = vm->alloc_pt_dma(vm, VYRA_GTT_PAGE_SIZE_4K);
    if (IS_ERR(pt->base)) {
        kfree(pt);
        return ERR_PTR<vyra_page_table>(-ENOMEM);
    }
    atomic_set(&pt->used, 0);
    return pt;
}

// The zeroed record leaves pt.base null, which vyra_free_px accepts. Failure is a null pointer
// here, unlike the error values of vyra_alloc_pt and vyra_alloc_pd.
vyra_page_directory* vyra_alloc_pd_record(u32 count)
{
    auto* pd = static_cast<vyra_page_directory*>(kzalloc(sizeof(vyra_page_directory), ALLOC_KERNEL));
    if (!pd)
        return nullptr;
    pd->entry = static_cast<vyra_page_table**>(kzalloc(count * sizeof(*pd->entry), ALLOC_KERNEL));
    if (!pd->entry) {
        kfree(pd);
        return nullptr;
    }
    spin_lock_setup(&pd->lock);
    return pd;
}

vyra_page_directory* vyra_alloc_pd(gpu_address_space* vm)
{
    vyra_page_directory* pd = vyra_alloc_pd_record(VYRA_PDES);
    if (!pd)
        return ERR_PTR<vyra_page_directory>(-ENOMEM);
    pd->pt.base = vm->alloc_pt_dma(vm, VYRA_GTT_PAGE_SIZE_4K);
    if (IS_ERR(pd->pt.base)) {
        kfree(pd->entry);
        kfree(pd);
        return ERR_PTR<vyra_page_directory>(-ENOMEM);
    }
    return pd;
}

// A directory must come with a nonzero lvl, or its entry array leaks. A plain table must come with
// 0, or memory past its record is read as a directory. Child tables are not freed, so the caller
// has to deal with them first.
void vyra_free_px(gpu_address_space*, vyra_page_table* pt, int lvl)
{
    void* record = pt;
    if (lvl) {
        vyra_page_directory* pd = vyra_as_pd(pt);
        kfree(pd->entry);
        record = pd;
    }
    if (pt->base)
        vyra_gem_object_put(pt->base);
    kfree(record);
}

namespace {

void write_entry(vyra_page_directory* pd, u32 idx, u64 value)
{
    u64* entries = vyra_pt_entries(&pd->pt);
    entries[idx] = value;
    // The page walker may not snoop the CPU cache, so the eight bytes just written are pushed out
    // to memory.
    drm_cache_flush_range(&entries[idx], sizeof(u64));
}

}  // namespace

// Takes no lock itself: the caller must keep others away from this entry. The count and the child
// record are in place before the hardware entry makes the child reachable.
void vyra_set_pd_entry(vyra_page_directory* pd, u32 idx, vyra_page_table* child, u64 (*encode)(u32, u32))
{
    atomic_inc(&pd->pt.used);
    pd->entry[idx] = child;
    write_entry(pd, idx, encode(gpu_pt_dma_address(child->base), VYRA_CACHE_LLC));
}

// Runs in the reverse order of vyra_set_pd_entry: the hardware entry points at scratch before the
// record and the use are dropped. The child itself is not freed.
void vyra_clear_pd_entry(vyra_page_directory* pd, u32 idx, const drm_vyra_gem_object* scratch)
{
    write_entry(pd, idx, scratch->encode);
    pd->entry[idx] = nullptr;
    atomic_dec(&pd->pt.used);
}

// The caller must own one use of the child, and on true it also owns the child's memory.
bool vyra_release_pd_entry(vyra_page_directory* pd, u32 idx, vyra_page_table* child,
                           const drm_vyra_gem_object* scratch)
{
    // Drops the use without the lock unless it looks like the last: a count of 3 becomes 2 here,
    // while a count of 1 is left alone and goes on to the locked path.
    if (atomic_add_unless(&child->used, -1, 1))
        return false;
    irq_lock_guard lock(&pd->lock);
    // Another thread may have added a use before the lock was taken, so the count is tested again.
    // If it rose from 1 to 2, it falls back to 1 and the entry stays.
    if (!atomic_dec_and_test(&child->used))
        return false;
    vyra_clear_pd_entry(pd, idx, scratch);
    return true;
}

// ---------------------------------------------------------------------------
// The stash.

int vyra_vm_alloc_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 size)
{
    u32 shift = vm->pd_shift;
    if (!shift)
        return 0;
    // With a shift of 21, a 4 KiB range gets two tables although it may touch only one. The
    // surplus stays in the stash for vyra_vm_free_pt_stash.
    for (u64 n = pd_count(size, shift); n; n--) {
        vyra_page_table* pt = vyra_alloc_pt(vm);
        if (IS_ERR(pt)) {
            vyra_vm_free_pt_stash(vm, stash);
            return static_cast<int>(PTR_ERR(pt));
        }
        stash_push(stash, 0, pt);
    }
    // Directories of every level between the tables and the top: each
    // holds 512 of the level below.
    for (u32 lvl = 1; lvl < vm->top; lvl++) {
        // Nine more bits cover 512 times the range: 21 becomes 30, then 39. The loop stops below
        // vm->top because the top directory belongs to the space already. Directories of all these
        // levels share list 1, since each has the same 512 entries.
        shift += 9;
        for (u64 n = pd_count(size, shift); n; n--) {
            vyra_page_directory* pd = vyra_alloc_pd(vm);
            if (IS_ERR(pd)) {
                vyra_vm_free_pt_stash(vm, stash);
                return static_cast<int>(PTR_ERR(pd));
            }
            stash_push(stash, 1, &pd->pt);
        }
    }
    return 0;
}

// Stops at the first error and leaves the tables in the stash, so the caller still has to free it.
int vyra_vm_map_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash)
{
    for (vyra_page_table* list : stash->pt)
        for (vyra_page_table* pt = list; pt; pt = pt->stash)
            if (int err = gpu_vm_map_pt_locked(vm, pt->base))
                return err;
    return 0;
}

void vyra_vm_free_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash)
{
    // The list index doubles as the lvl argument: list 0 holds plain tables, list 1 directories.
    // The next link is read before the record is freed, and the heads are cleared so that a second
    // call finds nothing.
    for (int lvl = 0; lvl < 2; lvl++) {
        vyra_page_table* pt = stash->pt[lvl];
        while (pt) {
            vyra_page_table* next = pt->stash;
            vyra_free_px(vm, pt, lvl);
            pt = next;
        }
        stash->pt[lvl] = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Binding.

void ppgtt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 cache_level, u32)
{
    // The flag outlives this call, so binding again, for example with another cache level,
    // rewrites the entries without using the stash. Test and set are separate steps, so binds of
    // one VMA must not run at the same time.
    if (!(vyra_vma_flags(vma) & VYRA_VMA_ALLOC)) {
        vm->allocate_va_range(vm, stash, vma->node.start, vma->size);
        vyra_vma_set_flags(vma, VYRA_VMA_ALLOC);
    }
    vm->insert_entries(vm, vma, cache_level, gpu_vma_pte_flags(vma));
    // Orders the entry writes before whatever the caller does next to let the GPU use the range.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void ppgtt_unbind_vma(gpu_address_space* vm, vyra_vma* vma)
{
    // Clearing the flag and reading its old value in one atomic step means that only one unbind
    // clears the range. A repeated call, or one for a VMA that never got tables, leaves the space
    // untouched.
    if (__atomic_fetch_and(&vma->flags, ~VYRA_VMA_ALLOC, __ATOMIC_ACQ_REL) & VYRA_VMA_ALLOC)
        vm->clear_range(vm, vma->node.start, vma->size);
}

// Shares the object's page list instead of copying it, so the object's pages must stay in place as
// long as the VMA uses them.
int ppgtt_set_pages(vyra_vma* vma)
{
    drm_vyra_gem_object* obj = vma->obj;
    vma->pages = obj->mm.pages;
    vma->page_sizes.phys = obj->mm.page_sizes.phys;
    vma->page_sizes.sg = obj->mm.page_sizes.sg;
    vma->page_sizes.gtt = obj->mm.page_sizes.gtt;
    return 0;
}

}  // namespace vmod
