// The four-level per-process GTT: entry encodings, scratch tables, building
// a space, making and clearing page tables for ranges, writing entries
// with 4 KiB, 64 KiB and 2 MiB pages, walking the leaf tables, cleanup,
// and the notices to a hypervisor's host.
//
// Ranges are handled in 4 KiB page units: level l (0 = page table) takes
// bits 9·l to 9·l + 8 of the page number.
#include "drivers/gpu/drm/vyra/gt/gen8_ppgtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Page attribute indices of the private PAT in bits 3, 4 and 7.
constexpr u64 ppat_uncached = 0x18;  // index 3
constexpr u64 ppat_display = 0x10;   // index 2: write-through
constexpr u64 ppat_cached = 0x80;    // index 4

constexpr u32 pte_shift = 12;
constexpr u64 size_2m = u64{1} << 21;
constexpr u64 size_64k = u64{1} << 16;
// A 4 GiB space: four directories under the top one.
constexpr u32 gen8_3lvl_pdpes = 4;
constexpr u32 top_level_4lvl = 3;
constexpr u32 top_level_3lvl = 2;

constexpr u32 pd_shift(int lvl) { return 9 * static_cast<u32>(lvl); }
constexpr u32 pd_index(u64 idx, int lvl) { return static_cast<u32>(idx >> pd_shift(lvl)) & (VYRA_PDES - 1); }

bool vm_is_4lvl(const gpu_address_space* vm) { return vm->top == top_level_4lvl; }

u32 top_count(const gpu_address_space* vm)
{
    if (vm_is_4lvl(vm))
        return static_cast<u32>((vm->total + (u64{1} << 39) - 1) >> 39);
    return gen8_3lvl_pdpes;
}

// The entries of directory level lvl that [start, end) touches: the first
// in *idx, the count returned.
u32 pd_range(u64 start, u64 end, int lvl, u32* idx)
{
    const u64 mask = ~u64{0} << pd_shift(lvl + 1);
    end += ~mask >> pd_shift(1);
    *idx = pd_index(start, lvl);
    if ((start ^ end) & mask)
        return VYRA_PDES - *idx;
    return pd_index(end, lvl) - *idx;
}

// Whether [start, end) covers the whole child of level lvl at start.
bool pd_contains(u64 start, u64 end, int lvl)
{
    const u64 mask = ~u64{0} << pd_shift(lvl + 1);
    return ((start ^ end) & mask) && !(start & ~mask);
}

// Entries of the page table at start that [start, end) takes.
u32 pt_count(u64 start, u64 end)
{
    if ((start ^ end) >> pd_shift(1))
        return VYRA_PDES - static_cast<u32>(start & (VYRA_PDES - 1));
    return static_cast<u32>(end - start);
}

vyra_page_directory* child_pd(vyra_page_directory* pd, u32 idx) { return vyra_as_pd(pd->entry[idx]); }

vyra_page_directory* pdp_for_page_index(gpu_address_space* vm, u64 idx)
{
    gpu_ppgtt* ppgtt = vyra_vm_to_ppgtt(vm);
    if (!vm_is_4lvl(vm))
        return ppgtt->pd;
    return child_pd(ppgtt->pd, pd_index(idx, top_level_4lvl));
}

void flush_table(const u64* entries) { drm_cache_flush_range(entries, VYRA_PDES * sizeof(u64)); }

// ---------------------------------------------------------------------------
// Freeing a tree.

void free_tree(gpu_address_space* vm, vyra_page_table* pt, u32 count, int lvl)
{
    if (lvl) {
        vyra_page_directory* pd = vyra_as_pd(pt);
        for (u32 i = 0; i < count; i++)
            if (pd->entry[i])
                free_tree(vm, pd->entry[i], VYRA_PDES, lvl - 1);
    }
    vyra_free_px(vm, pt, lvl);
}

// ---------------------------------------------------------------------------
// Making tables for a range.

void alloc_level(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_page_directory* pd, u64* start, u64 end,
                 int lvl)
{
    u32 idx;
    u32 len = pd_range(*start, end, lvl--, &idx);
    spin_lock(&pd->lock);
    do {
        vyra_page_table* pt = pd->entry[idx];
        if (!pt) {
            // Filling a table may sleep: the lock goes meanwhile, and a
            // table that appeared in between wins.
            spin_unlock(&pd->lock);
            pt = stash->pt[lvl ? 1 : 0];
            // The bind sized the stash for its range; running dry here
            // is a broken caller.
            BUG_ON(!pt);
            atomic_inc(&pt->base->mm.pages_pins);
            vyra_gem_object_make_unshrinkable(pt->base);
            gpu_vm_fill_pt(pt->base, vm->scratch[lvl]->encode, VYRA_PDES);
            spin_lock(&pd->lock);
            if (!pd->entry[idx]) {
                stash->pt[lvl ? 1 : 0] = pt->stash;
                atomic_set(&pt->used, 0);
                vyra_set_pd_entry(pd, idx, pt, gen8_pde_encode);
            } else {
                pt = pd->entry[idx];
            }
        }
        if (lvl) {
            // The extra use keeps the child while the lock is let go.
            atomic_inc(&pt->used);
            spin_unlock(&pd->lock);
            alloc_level(vm, stash, vyra_as_pd(pt), start, end, lvl);
            spin_lock(&pd->lock);
            atomic_dec(&pt->used);
        } else {
            u32 count = pt_count(*start, end);
            atomic_add(static_cast<s32>(count), &pt->used);
            *start += count;
        }
    } while (idx++, --len);
    spin_unlock(&pd->lock);
}

void gen8_ppgtt_alloc(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 start, u64 length)
{
    start >>= pte_shift;
    length >>= pte_shift;
    alloc_level(vm, stash, vyra_vm_to_ppgtt(vm)->pd, &start, start + length, vm->top);
}

// ---------------------------------------------------------------------------
// Clearing a range.

u64 clear_level(gpu_address_space* vm, vyra_page_directory* pd, u64 start, u64 end, int lvl)
{
    const drm_vyra_gem_object* scratch = vm->scratch[lvl];
    // The directories under the top of a 4 GiB space stay for the space's
    // life: a hypervisor's host was told their addresses.
    const bool keep_children = !vm_is_4lvl(vm) && lvl == top_level_3lvl;
    u32 idx;
    u32 len = pd_range(start, end, lvl--, &idx);
    do {
        vyra_page_table* pt = pd->entry[idx];
        // The increment holds the child while it is worked on; a full
        // child the range covers goes whole.
        if (atomic_fetch_add(1, &pt->used) >= static_cast<s32>(VYRA_PDES) && !keep_children &&
            pd_contains(start, end, lvl)) {
            vyra_clear_pd_entry(pd, idx, scratch);
            free_tree(vm, pt, VYRA_PDES, lvl);
            start += u64{VYRA_PDES} << pd_shift(lvl);
            continue;
        }
        if (lvl) {
            start = clear_level(vm, vyra_as_pd(pt), start, end, lvl);
        } else {
            u32 count = pt_count(start, end);
            u64* entries = vyra_pt_entries(pt) + (start & (VYRA_PDES - 1));
            for (u32 i = 0; i < count; i++)
                entries[i] = vm->scratch[0]->encode;
            drm_cache_flush_range(entries, count * sizeof(u64));
            atomic_sub(static_cast<s32>(count), &pt->used);
            start += count;
        }
        if (vyra_release_pd_entry(pd, idx, pt, scratch))
            vyra_free_px(vm, pt, lvl);
    } while (idx++, --len);
    return start;
}

void gen8_ppgtt_clear(gpu_address_space* vm, u64 start, u64 length)
{
    start >>= pte_shift;
    length >>= pte_shift;
    if (!length)
        return;
    clear_level(vm, vyra_vm_to_ppgtt(vm)->pd, start, start + length, vm->top);
}

// ---------------------------------------------------------------------------
// Walking the leaf tables.

void foreach_level(gpu_address_space* vm, vyra_page_directory* pd, u64* start, u64 end, int lvl,
                   void (*fn)(gpu_address_space*, drm_vyra_gem_object*, void*), void* data)
{
    u32 idx;
    u32 len = pd_range(*start, end, lvl--, &idx);
    spin_lock(&pd->lock);
    do {
        vyra_page_table* pt = pd->entry[idx];
        atomic_inc(&pt->used);
        spin_unlock(&pd->lock);
        if (lvl) {
            foreach_level(vm, vyra_as_pd(pt), start, end, lvl, fn, data);
        } else {
            fn(vm, pt->base, data);
            *start += pt_count(*start, end);
        }
        spin_lock(&pd->lock);
        atomic_dec(&pt->used);
    } while (idx++, --len);
    spin_unlock(&pd->lock);
}

void gen8_ppgtt_foreach(gpu_address_space* vm, u64 start, u64 length,
                        void (*fn)(gpu_address_space*, drm_vyra_gem_object*, void*), void* data)
{
    start >>= pte_shift;
    length >>= pte_shift;
    foreach_level(vm, vyra_vm_to_ppgtt(vm)->pd, &start, start + length, vm->top, fn, data);
}

// ---------------------------------------------------------------------------
// Writing entries.

// Where the walk over a VMA's page list stands.
struct sgt_dma {
    sg_entry* sg;
    u64 dma;
    u64 max;
};

sgt_dma sgt_dma_of(const vyra_vma* vma)
{
    sg_entry* sg = vma->pages->first;
    u64 dma = sg->dma_address;
    return {sg, dma, dma + sg_dma_length(sg)};
}

// The next entry of the list; false at its end or at an empty entry.
bool sgt_dma_next(sgt_dma* it)
{
    it->sg = sg_next_entry(it->sg);
    if (!it->sg || !sg_dma_length(it->sg))
        return false;
    it->dma = it->sg->dma_address;
    it->max = it->dma + sg_dma_length(it->sg);
    return true;
}

void gen8_ppgtt_insert_entry(gpu_address_space* vm, u32 addr, u64 offset, u32 level, u32 flags)
{
    u64 idx = offset >> pte_shift;
    vyra_page_directory* pd = child_pd(pdp_for_page_index(vm, idx), pd_index(idx, 2));
    u64* entries = vyra_pt_entries(pd->entry[pd_index(idx, 1)]);
    u64* entry = &entries[pd_index(idx, 0)];
    *entry = gen8_pte_encode(addr, level, flags);
    drm_cache_flush_range(entry, sizeof(u64));
}

// 4 KiB entries from page idx on, through the directories under pdp. The
// index to go on from with the next pdp, or 0 at the end of the list.
u64 insert_pte(vyra_page_directory* pdp, sgt_dma* it, u64 idx, u64 encode)
{
    vyra_page_directory* pd = child_pd(pdp, pd_index(idx, 2));
    u64* entries = vyra_pt_entries(pd->entry[pd_index(idx, 1)]);
    for (;;) {
        entries[pd_index(idx, 0)] = encode | it->dma;
        it->dma += VYRA_GTT_PAGE_SIZE_4K;
        if (it->dma >= it->max && !sgt_dma_next(it)) {
            idx = 0;
            break;
        }
        if (pd_index(++idx, 0) == 0) {
            if (pd_index(idx, 1) == 0) {
                // The next pdp, for the caller.
                if (pd_index(idx, 2) == 0)
                    break;
                pd = child_pd(pdp, pd_index(idx, 2));
            }
            flush_table(entries);
            entries = vyra_pt_entries(pd->entry[pd_index(idx, 1)]);
        }
    }
    flush_table(entries);
    return idx;
}

void insert_huge(gpu_address_space* vm, vyra_vma* vma, sgt_dma* it, u64 pte_encode)
{
    u32 rem = sg_dma_length(it->sg);
    u64 start = vma->node.start;
    const u32 sg_sizes = vma->page_sizes.sg;
    do {
        vyra_page_directory* pdp = pdp_for_page_index(vm, start >> pte_shift);
        vyra_page_directory* pd = child_pd(pdp, pd_index(start >> pte_shift, 2));
        u64 encode = pte_encode;
        s32 maybe_64k = -1;
        u32 page_size;
        u32 index;
        u64* entries;

        if ((sg_sizes & VYRA_GTT_PAGE_SIZE_2M) && !(it->dma & (size_2m - 1)) && rem >= size_2m &&
            !pd_index(start >> pte_shift, 0)) {
            index = pd_index(start >> pte_shift, 1);
            encode |= GEN8_PDE_PS_2M;
            page_size = VYRA_GTT_PAGE_SIZE_2M;
            entries = vyra_pt_entries(&pd->pt);
        } else {
            vyra_page_table* pt = pd->entry[pd_index(start >> pte_shift, 1)];
            index = pd_index(start >> pte_shift, 0);
            page_size = VYRA_GTT_PAGE_SIZE_4K;
            if (!index && (sg_sizes & VYRA_GTT_PAGE_SIZE_64K) && !(it->dma & (size_64k - 1)) &&
                (!(rem & (size_64k - 1)) || rem >= (VYRA_PDES - index) * VYRA_GTT_PAGE_SIZE_4K))
                maybe_64k = static_cast<s32>(pd_index(start >> pte_shift, 1));
            entries = vyra_pt_entries(pt);
        }

        do {
            entries[index++] = encode | it->dma;
            start += page_size;
            it->dma += page_size;
            rem -= page_size;
            if (it->dma >= it->max) {
                if (!sgt_dma_next(it))
                    break;
                rem = sg_dma_length(it->sg);
                // A later chunk that cannot keep 64 KiB pages spoils the
                // table.
                if (maybe_64k != -1 && index < VYRA_PDES &&
                    !(!(it->dma & (size_64k - 1)) &&
                      (!(rem & (size_64k - 1)) || rem >= (VYRA_PDES - index) * VYRA_GTT_PAGE_SIZE_4K)))
                    maybe_64k = -1;
                if (it->dma & (page_size - 1))
                    break;
            }
        } while (rem >= page_size && index < VYRA_PDES);

        flush_table(entries);

        // 64 KiB entries are safe when the table is full of them, or when
        // the list ended and the scratch page and the node's end pad the
        // rest of the 2 MiB.
        if (maybe_64k != -1 &&
            (index == VYRA_PDES || (vm->scratch_order == 4 && !it->sg &&
                                    !((vma->node.start + vma->node.size) & (size_2m - 1))))) {
            u64* pde = &vyra_pt_entries(&pd->pt)[maybe_64k];
            *pde |= GEN8_PDE_IPS_64K;
            drm_cache_flush_range(pde, sizeof(u64));
            page_size = VYRA_GTT_PAGE_SIZE_64K;
        }
        vma->page_sizes.gtt |= page_size;
    } while (it->sg && sg_dma_length(it->sg));
}

void gen8_ppgtt_insert(gpu_address_space* vm, vyra_vma* vma, u32 cache_level, u32 flags)
{
    if (!vma->pages || IS_ERR(vma->pages) || !vma->pages->first)
        return;
    sgt_dma it = sgt_dma_of(vma);
    const u64 encode = gen8_pte_encode(0, cache_level, flags);
    if (vma->page_sizes.sg > VYRA_GTT_PAGE_SIZE_4K) {
        insert_huge(vm, vma, &it, encode);
        return;
    }
    u64 idx = vma->node.start >> pte_shift;
    do
        idx = insert_pte(pdp_for_page_index(vm, idx), &it, idx, encode);
    while (idx);
    vma->page_sizes.gtt = VYRA_GTT_PAGE_SIZE_4K;
}

// ---------------------------------------------------------------------------
// A hypervisor's host learns where the top of the tree lies.

u32 page_dir_dma(gpu_address_space* vm, u32 i)
{
    vyra_page_table* pt = vyra_vm_to_ppgtt(vm)->pd->entry[i];
    return gpu_pt_dma_address(pt ? pt->base : vm->scratch[vm->top]);
}

void notify_vgt(gpu_ppgtt* ppgtt, bool create)
{
    gpu_address_space* vm = &ppgtt->vm;
    vyra_device* dev = vm->device;
    intel_uncore_unit* uncore = intel_gt_uncore(vm->gt);
    if (create)
        atomic_inc(&ppgtt->pd->pt.used);
    else
        atomic_dec(&ppgtt->pd->pt.used);

    mutex_guard vgpu(&dev->vgpu.lock);
    u32 msg;
    if (vm_is_4lvl(vm)) {
        intel_uncore_write(uncore, VGT_PDP_LO(0), gpu_pt_dma_address(ppgtt->pd->pt.base));
        intel_uncore_write(uncore, VGT_PDP_HI(0), 0);
        msg = create ? VGT_G2V_PPGTT_L4_CREATE : VGT_G2V_PPGTT_L4_DESTROY;
    } else {
        for (u32 i = 0; i < gen8_3lvl_pdpes; i++) {
            intel_uncore_write(uncore, VGT_PDP_LO(i), page_dir_dma(vm, i));
            intel_uncore_write(uncore, VGT_PDP_HI(i), 0);
        }
        msg = create ? VGT_G2V_PPGTT_L3_CREATE : VGT_G2V_PPGTT_L3_DESTROY;
    }
    intel_uncore_write(uncore, VGT_G2V_NOTIFY, msg);
}

// ---------------------------------------------------------------------------
// Building and cleanup.

void gen8_ppgtt_cleanup(gpu_address_space* vm)
{
    gpu_ppgtt* ppgtt = vyra_vm_to_ppgtt(vm);
    if (vyra_running_as_vgpu(vm->device))
        notify_vgt(ppgtt, false);
    free_tree(vm, &ppgtt->pd->pt, top_count(vm), vm->top);
    gpu_vm_free_scratch(vm);
}

// A new table object, mapped and full of value: the object or an error.
drm_vyra_gem_object* alloc_filled_table(gpu_address_space* vm, u64 value, u32 count)
{
    drm_vyra_gem_object* obj = vm->alloc_pt_dma(vm, VYRA_GTT_PAGE_SIZE_4K);
    if (IS_ERR(obj))
        return obj;
    if (int err = gpu_vm_map_pt(vm, obj)) {
        vyra_gem_object_put(obj);
        return ERR_PTR<drm_vyra_gem_object>(err);
    }
    gpu_vm_fill_pt(obj, value, count);
    return obj;
}

int init_scratch(gpu_address_space* vm)
{
    // Spaces of the same GT share one set of read-only scratch tables.
    gpu_address_space* clone = intel_gt_vm(vm->gt);
    if (vm->has_read_only && clone && !clone->is_ggtt) {
        vm->scratch_order = clone->scratch_order;
        for (u32 i = 0; i <= vm->top; i++) {
            vm->scratch[i] = clone->scratch[i];
            vyra_gem_object_get(vm->scratch[i]);
        }
        return 0;
    }

    if (gpu_vm_setup_scratch(vm))
        return -ENOMEM;
    drm_vyra_gem_object* page = vm->scratch[0];
    u32 pte_flags = vm->has_read_only ? PTE_READ_ONLY : 0;
    if (vyra_gem_object_in_local_memory(page))
        pte_flags |= PTE_LM;
    page->encode = gen8_pte_encode(gpu_pt_dma_address(page), VYRA_CACHE_LLC, pte_flags);

    for (u32 i = 1; i <= vm->top; i++) {
        drm_vyra_gem_object* obj = alloc_filled_table(vm, vm->scratch[i - 1]->encode, VYRA_PDES);
        if (IS_ERR(obj)) {
            for (u32 j = 0; j < i; j++) {
                vyra_gem_object_put(vm->scratch[j]);
                vm->scratch[j] = nullptr;
            }
            return -ENOMEM;
        }
        obj->encode = gen8_pde_encode(gpu_pt_dma_address(obj), VYRA_CACHE_LLC);
        vm->scratch[i] = obj;
    }
    return 0;
}

vyra_page_directory* alloc_top_pd(gpu_address_space* vm)
{
    const u32 count = top_count(vm);
    vyra_page_directory* pd = vyra_alloc_pd_record(count);
    if (!pd)
        return ERR_PTR<vyra_page_directory>(-ENOMEM);
    pd->pt.base = alloc_filled_table(vm, vm->scratch[vm->top]->encode, count);
    if (IS_ERR(pd->pt.base)) {
        int err = static_cast<int>(PTR_ERR(pd->pt.base));
        pd->pt.base = nullptr;
        vyra_free_px(vm, &pd->pt, vm->top);
        return ERR_PTR<vyra_page_directory>(err);
    }
    atomic_set(&pd->pt.used, 1);  // pinned
    return pd;
}

// A 4 GiB space makes its four directories at once and keeps them.
int preallocate_top_level_pdp(gpu_ppgtt* ppgtt)
{
    gpu_address_space* vm = &ppgtt->vm;
    vyra_page_directory* pd = ppgtt->pd;
    for (u32 idx = 0; idx < gen8_3lvl_pdpes; idx++) {
        vyra_page_directory* pde = vyra_alloc_pd(vm);
        if (IS_ERR(pde))
            return static_cast<int>(PTR_ERR(pde));
        if (int err = gpu_vm_map_pt(vm, pde->pt.base)) {
            vyra_free_px(vm, &pde->pt, 1);
            return err;
        }
        gpu_vm_fill_pt(pde->pt.base, vm->scratch[1]->encode, VYRA_PDES);
        vyra_set_pd_entry(pd, idx, &pde->pt, gen8_pde_encode);
        atomic_inc(&pde->pt.used);  // pinned
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return 0;
}

}  // namespace

u64 gen8_pte_encode(u32 addr, u32 cache_level, u32 flags)
{
    u64 pte = u64{addr} | GEN8_PAGE_PRESENT | GEN8_PAGE_RW;
    if (flags & PTE_READ_ONLY)
        pte &= ~GEN8_PAGE_RW;
    if (flags & PTE_LM)
        pte |= GEN12_PPGTT_PTE_LM;
    switch (cache_level) {
    case VYRA_CACHE_NONE:
        return pte | ppat_uncached;
    case VYRA_CACHE_WT:
        return pte | ppat_display;
    default:
        return pte | ppat_cached;
    }
}

u64 gen8_pde_encode(u32 addr, u32 cache_level)
{
    u64 pde = u64{addr} | GEN8_PAGE_PRESENT | GEN8_PAGE_RW;
    if (cache_level == VYRA_CACHE_NONE)
        pde |= ppat_uncached;
    return pde;
}

gpu_ppgtt* gen8_ppgtt_build(vyra_gt* gt)
{
    auto* ppgtt = static_cast<gpu_ppgtt*>(kzalloc(sizeof(gpu_ppgtt), ALLOC_KERNEL));
    if (!ppgtt)
        return ERR_PTR<gpu_ppgtt>(-ENOMEM);
    ppgtt_init(ppgtt, gt);
    gpu_address_space* vm = &ppgtt->vm;
    vyra_device* dev = vm->device;
    const u32 ver = GRAPHICS_VER(dev);
    vm->top = (vm->total - 1) >> 32 ? top_level_4lvl : top_level_3lvl;
    vm->pd_shift = 21;
    vm->has_read_only = ver != 11 && ver != 12;
    vm->alloc_pt_dma =
        INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM) ? gpu_vm_alloc_pt_lmem : gpu_vm_alloc_pt_dma;
    vm->pte_encode = gen8_pte_encode;

    int err = init_scratch(vm);
    if (err)
        goto err_put;
    ppgtt->pd = alloc_top_pd(vm);
    if (IS_ERR(ppgtt->pd)) {
        err = static_cast<int>(PTR_ERR(ppgtt->pd));
        ppgtt->pd = nullptr;
        goto err_free_scratch;
    }
    if (!vm_is_4lvl(vm)) {
        err = preallocate_top_level_pdp(ppgtt);
        if (err)
            goto err_free_pd;
    }

    vm->bind_async_flags = VYRA_VMA_LOCAL_BIND;
    vm->insert_entries = gen8_ppgtt_insert;
    vm->insert_page = gen8_ppgtt_insert_entry;
    vm->allocate_va_range = gen8_ppgtt_alloc;
    vm->clear_range = gen8_ppgtt_clear;
    vm->foreach = gen8_ppgtt_foreach;
    if (vyra_running_as_vgpu(dev))
        notify_vgt(ppgtt, true);
    vm->cleanup = gen8_ppgtt_cleanup;
    return ppgtt;

err_free_pd:
    free_tree(vm, &ppgtt->pd->pt, top_count(vm), vm->top);
    ppgtt->pd = nullptr;
err_free_scratch:
    gpu_vm_free_scratch(vm);
err_put:
    gpu_vm_put(vm);
    return ERR_PTR<gpu_ppgtt>(err);
}

}  // namespace vmod
