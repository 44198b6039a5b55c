// The single-level per-process GTT of graphics versions 6 and 7: the
// placeholder whose global-GTT entries hold the directory, making and
// clearing page tables, writing entries, writing the directory through the
// global GTT, pinning, cleanup and the hardware enables.
#include "drivers/gpu/drm/vyra/gt/gen6_ppgtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr u32 gen6_ptes = 1024;     // entries of a page table
constexpr u32 gen6_pdes = 512;      // entries of the directory
constexpr u32 gen6_pde_shift = 22;  // bytes one table maps: 4 MiB
constexpr u64 gen6_pde_size = u64{1} << gen6_pde_shift;
constexpr u32 gen6_pde_valid = 1u << 0;
// The placeholder's size and its alignment in the global GTT.
constexpr u32 gen6_pd_size = gen6_pdes * VYRA_GTT_PAGE_SIZE_4K;
constexpr u32 gen6_pd_align = 16 * VYRA_GTT_PAGE_SIZE_4K;
// The flush covers whole 64 KiB blocks of the space.
constexpr u64 gen6_flush_block = u64{1} << 16;

struct gen6_ppgtt {
    gpu_ppgtt base;  // first
    vmod::mutex flush;  // "&ppgtt->flush": directory writes
    vyra_vma* vma;      // the placeholder in the global GTT
    volatile u8* pd_addr;  // the directory's first entry among the global GTT's
    u32 pp_dir;            // the directory's offset, as the hardware takes it
    atomic_counter pin_count;
    bool scan_for_unused_pt;  // some tables may have no entry in use
};

gen6_ppgtt* to_gen6_ppgtt(gpu_address_space* vm) { return container_of(vyra_vm_to_ppgtt(vm), &gen6_ppgtt::base); }

u32* pt_entries32(vyra_page_table* pt) { return static_cast<u32*>(gpu_pt_vaddr(pt->base)); }

void fill32(drm_vyra_gem_object* obj, u32 value) { gpu_vm_fill_pt(obj, u64{value} << 32 | value, VYRA_PDES); }

// The directory entries that [start, start + length) touches, with the
// bytes of it that fall in each.
template <typename Fn>
void for_each_pde(u64 start, u64 length, Fn fn)
{
    while (length) {
        u32 pde = static_cast<u32>(start >> gen6_pde_shift);
        u64 chunk = ((start + gen6_pde_size) & ~(gen6_pde_size - 1)) - start;
        if (chunk > length)
            chunk = length;
        fn(pde, start, chunk);
        start += chunk;
        length -= chunk;
    }
}

void write_pde(gen6_ppgtt* ppgtt, u32 pde, const vyra_page_table* pt)
{
    const drm_vyra_gem_object* table = pt ? pt->base : ppgtt->base.vm.scratch[1];
    cpu_mmio_write32(ppgtt->pd_addr + pde * sizeof(u32), gpu_pt_dma_address(table) | gen6_pde_valid);
}

// Writes the directory entries of [start, end), widened to 64 KiB blocks,
// through the global GTT and makes the GPU see them.
void flush_pd(gen6_ppgtt* ppgtt, u64 start, u64 end)
{
    vyra_page_directory* pd = ppgtt->base.pd;
    gpu_ggtt* ggtt = &ppgtt->base.vm.device->ggtt;
    start &= ~(gen6_flush_block - 1);
    end = (end + gen6_flush_block - 1) & ~(gen6_flush_block - 1);

    mutex_guard flush(&ppgtt->flush);
    u32 last = 0;
    for_each_pde(start, end - start, [&](u32 pde, u64, u64) {
        write_pde(ppgtt, pde, pd->entry[pde]);
        last = pde;
    });
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    (void)cpu_mmio_read32(ppgtt->pd_addr + last * sizeof(u32));
    ggtt->invalidate(ggtt);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// The space's operations.

void gen6_alloc_va_range(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 start, u64 length)
{
    gen6_ppgtt* ppgtt = to_gen6_ppgtt(vm);
    vyra_page_directory* pd = ppgtt->base.pd;
    const u64 from = start;
    bool flush = false;

    spin_lock(&pd->lock);
    for_each_pde(start, length, [&](u32 pde, u64, u64 chunk) {
        vyra_page_table* pt = pd->entry[pde];
        if (!pt) {
            spin_unlock(&pd->lock);
            pt = stash->pt[0];
            // The bind sized the stash for its range.
            BUG_ON(!pt);
            atomic_inc(&pt->base->mm.pages_pins);
            vyra_gem_object_make_unshrinkable(pt->base);
            fill32(pt->base, vm->scratch[0]->encode);
            spin_lock(&pd->lock);
            if (!pd->entry[pde]) {
                stash->pt[0] = pt->stash;
                atomic_set(&pt->used, 0);
                pd->entry[pde] = pt;
            } else {
                pt = pd->entry[pde];
            }
            flush = true;
        }
        atomic_add(static_cast<s32>(chunk >> PAGE_SHIFT), &pt->used);
    });
    spin_unlock(&pd->lock);

    // A directory in place in the global GTT learns of its new tables.
    if (flush && vyra_vma_is_bound(ppgtt->vma, VYRA_VMA_GLOBAL_BIND))
        with_intel_rpm(&vm->device->runtime_pm) flush_pd(ppgtt, from, from + length);
}

void gen6_ppgtt_clear_range(gpu_address_space* vm, u64 start, u64 length)
{
    gen6_ppgtt* ppgtt = to_gen6_ppgtt(vm);
    const u32 scratch = static_cast<u32>(vm->scratch[0]->encode);
    u32 first = static_cast<u32>(start >> PAGE_SHIFT);
    u32 pde = first / gen6_ptes;
    u32 pte = first % gen6_ptes;
    u32 left = static_cast<u32>(length >> PAGE_SHIFT);
    while (left) {
        vyra_page_table* pt = ppgtt->base.pd->entry[pde++];
        u32 count = left < gen6_ptes - pte ? left : gen6_ptes - pte;
        left -= count;
        if (!atomic_sub_return(static_cast<s32>(count), &pt->used))
            ppgtt->scan_for_unused_pt = true;
        // The directory entry stays: the hardware caches it with no way
        // to invalidate, so only the table's entries go back to scratch.
        u32* entries = pt_entries32(pt) + pte;
        for (u32 i = 0; i < count; i++)
            entries[i] = scratch;
        drm_cache_flush_range(entries, count * sizeof(u32));
        pte = 0;
    }
}

void gen6_ppgtt_insert_entries(gpu_address_space* vm, vyra_vma* vma, u32 cache_level, u32 flags)
{
    vyra_page_directory* pd = to_gen6_ppgtt(vm)->base.pd;
    if (!vma->pages || IS_ERR(vma->pages) || !vma->pages->first)
        return;
    u32 first = static_cast<u32>(vma->node.start >> PAGE_SHIFT);
    u32 act_pt = first / gen6_ptes;
    u32 act_pte = first % gen6_ptes;
    const u32 encode = static_cast<u32>(vm->pte_encode(0, cache_level, flags));
    sg_entry* sg = vma->pages->first;
    u64 dma = sg->dma_address;
    u64 max = dma + sg_dma_length(sg);
    u32* entries = pt_entries32(pd->entry[act_pt]);
    u32 written_from = act_pte;
    for (;;) {
        entries[act_pte] = encode | static_cast<u32>(dma);
        dma += VYRA_GTT_PAGE_SIZE_4K;
        if (dma >= max) {
            sg = sg_next_entry(sg);
            if (!sg || !sg_dma_length(sg))
                break;
            dma = sg->dma_address;
            max = dma + sg_dma_length(sg);
        }
        if (++act_pte == gen6_ptes) {
            drm_cache_flush_range(entries + written_from, (gen6_ptes - written_from) * sizeof(u32));
            entries = pt_entries32(pd->entry[++act_pt]);
            act_pte = written_from = 0;
        }
    }
    drm_cache_flush_range(entries + written_from, (act_pte + 1 - written_from) * sizeof(u32));
    vma->page_sizes.gtt = VYRA_GTT_PAGE_SIZE_4K;
}

void gen6_ppgtt_free_pts(gen6_ppgtt* ppgtt)
{
    vyra_page_directory* pd = ppgtt->base.pd;
    for (u32 pde = 0; pde < gen6_pdes; pde++) {
        if (pd->entry[pde])
            vyra_free_px(&ppgtt->base.vm, pd->entry[pde], 0);
        pd->entry[pde] = nullptr;
    }
}

void gen6_ppgtt_cleanup(gpu_address_space* vm)
{
    gen6_ppgtt* ppgtt = to_gen6_ppgtt(vm);
    // The placeholder leaves the global GTT before the tables go: its
    // unbind reads the directory, and a binding left behind would write
    // freed tables on the next resume.
    if (ppgtt->vma)
        WARN(vyra_vma_detach_from_vm(ppgtt->vma), "%s\n", "WARN_ON(vyra_vma_detach_from_vm(ppgtt->vma))");
    gen6_ppgtt_free_pts(ppgtt);
    gpu_vm_free_scratch(vm);
    vyra_free_px(vm, &ppgtt->base.pd->pt, 1);
}

// ---------------------------------------------------------------------------
// The placeholder.

sg_list_table pd_dummy_pages;  // no entries: a marker that pages exist

int pd_dummy_obj_get_pages(drm_vyra_gem_object* obj)
{
    vyra_gem_object_set_pages(obj, &pd_dummy_pages, 0);
    return 0;
}

void pd_dummy_obj_put_pages(drm_vyra_gem_object*, sg_list_table*) {}

const vyra_gem_backing_ops pd_dummy_obj_ops = {
    .flags = 0,
    .get_pages = pd_dummy_obj_get_pages,
    .put_pages = pd_dummy_obj_put_pages,
    .truncate = nullptr,
    .writeback = nullptr,
    .pread = nullptr,
    .pwrite = nullptr,
    .mmap_offset = nullptr,
    .dmabuf_export = nullptr,
    .adjust_lru = nullptr,
    .delayed_free = nullptr,
    .migrate = nullptr,
    .release = nullptr,
    .mmap_ops = nullptr,
    .name = "pd_dummy_obj",
};

// Bound: the directory lives at the placeholder's entries; all of it is
// written there.
void pd_vma_bind(gpu_address_space* vm, vyra_vm_pt_stash*, vyra_vma* vma, u32, u32)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    auto* ppgtt = static_cast<gen6_ppgtt*>(vma->owner);
    u32 index = static_cast<u32>(vma->node.start >> PAGE_SHIFT);
    ppgtt->pp_dir = static_cast<u32>(vma->node.start) & ~(VYRA_GTT_PAGE_SIZE_4K - 1);
    ppgtt->pd_addr = ggtt->gsm + index * sizeof(u32);
    flush_pd(ppgtt, 0, ppgtt->base.vm.total);
}

// Unbound: tables without entries in use can go now that no context
// reaches the directory.
void pd_vma_unbind(gpu_address_space*, vyra_vma* vma)
{
    auto* ppgtt = static_cast<gen6_ppgtt*>(vma->owner);
    if (!ppgtt->scan_for_unused_pt)
        return;
    vyra_page_directory* pd = ppgtt->base.pd;
    for (u32 pde = 0; pde < gen6_pdes; pde++) {
        vyra_page_table* pt = pd->entry[pde];
        if (!pt || atomic_read(&pt->used))
            continue;
        vyra_free_px(&ppgtt->base.vm, pt, 0);
        pd->entry[pde] = nullptr;
    }
    ppgtt->scan_for_unused_pt = false;
}

int pd_vma_set_pages(vyra_vma* vma)
{
    vma->pages = ERR_PTR<sg_list_table>(-ENODEV);
    return 0;
}

void pd_vma_clear_pages(vyra_vma* vma) { vma->pages = nullptr; }

constexpr vyra_vma_ops pd_vma_ops = {pd_vma_bind, pd_vma_unbind, pd_vma_set_pages, pd_vma_clear_pages};

int pd_vma_create(gen6_ppgtt* ppgtt)
{
    gpu_address_space* vm = &ppgtt->base.vm;
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal_with_ops(vm->device, &pd_dummy_obj_ops, gen6_pd_size);
    if (IS_ERR(obj))
        return static_cast<int>(PTR_ERR(obj));
    // Locking the space's objects locks the placeholder.
    obj->base.resv = &vyra_vm_resv_get(vm)->resv;
    obj->resv_shared_from = vm;
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &vm->device->ggtt.vm, nullptr);
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        return static_cast<int>(PTR_ERR(vma));
    }
    vma->ops = &pd_vma_ops;
    vma->owner = ppgtt;
    ppgtt->vma = vma;
    ppgtt->base.pd->pt.base = obj;
    return 0;
}

int gen6_ppgtt_init_scratch(gen6_ppgtt* ppgtt)
{
    gpu_address_space* vm = &ppgtt->base.vm;
    if (int err = gpu_vm_setup_scratch(vm))
        return err;
    drm_vyra_gem_object* page = vm->scratch[0];
    page->encode = vm->pte_encode(gpu_pt_dma_address(page), VYRA_CACHE_NONE, PTE_READ_ONLY);

    drm_vyra_gem_object* table = vm->alloc_pt_dma(vm, VYRA_GTT_PAGE_SIZE_4K);
    int err = IS_ERR(table) ? static_cast<int>(PTR_ERR(table)) : gpu_vm_map_pt(vm, table);
    if (err) {
        if (!IS_ERR(table))
            vyra_gem_object_put(table);
        vyra_gem_object_put(page);
        vm->scratch[0] = nullptr;
        return err;
    }
    fill32(table, static_cast<u32>(page->encode));
    vm->scratch[1] = table;
    return 0;
}

int pd_pin_locked(gen6_ppgtt* ppgtt, vyra_gem_ww_ctx* ww)
{
    if (int err = gpu_vm_lock_objects(&ppgtt->base.vm, ww))
        return err;
    int err = 0;
    if (!atomic_read(&ppgtt->pin_count)) {
        // At the top of the global GTT, away from what comes and goes.
        err = vyra_vma_pin_global(ppgtt->vma, ww, gen6_pd_align, PIN_HIGH);
        vyra_vma_clear_flags(ppgtt->vma, VYRA_VMA_CAN_FENCE);
    }
    if (!err)
        atomic_inc(&ppgtt->pin_count);
    return err;
}

// Read-modify-write that writes only a value that changes.
void rmw_set(intel_uncore_unit* uncore, vyra_reg reg, u32 clear, u32 set)
{
    u32 old = intel_uncore_read(uncore, reg);
    u32 val = (old & ~clear) | set;
    if (val != old)
        intel_uncore_write(uncore, reg, val);
}

}  // namespace

gpu_ppgtt* gen6_ppgtt_build(vyra_gt* gt)
{
    auto* ppgtt = static_cast<gen6_ppgtt*>(kzalloc(sizeof(gen6_ppgtt), ALLOC_KERNEL));
    if (!ppgtt)
        return ERR_PTR<gpu_ppgtt>(-ENOMEM);
    mutex_setup(&ppgtt->flush, "&ppgtt->flush", nullptr);
    ppgtt_init(&ppgtt->base, gt);
    gpu_address_space* vm = &ppgtt->base.vm;
    vm->pd_shift = gen6_pde_shift;
    vm->top = 1;
    vm->bind_async_flags = VYRA_VMA_LOCAL_BIND;
    vm->allocate_va_range = gen6_alloc_va_range;
    vm->clear_range = gen6_ppgtt_clear_range;
    vm->insert_entries = gen6_ppgtt_insert_entries;
    vm->alloc_pt_dma = gpu_vm_alloc_pt_dma;
    vm->pte_encode = vm->device->ggtt.vm.pte_encode;

    int err = -ENOMEM;
    ppgtt->base.pd = vyra_alloc_pd_record(gen6_pdes);
    if (!ppgtt->base.pd)
        goto err_put;
    err = gen6_ppgtt_init_scratch(ppgtt);
    if (err)
        goto err_pd;
    err = pd_vma_create(ppgtt);
    if (err)
        goto err_scratch;
    vm->cleanup = gen6_ppgtt_cleanup;
    return &ppgtt->base;

err_scratch:
    gpu_vm_free_scratch(vm);
err_pd:
    vyra_free_px(vm, &ppgtt->base.pd->pt, 1);
err_put:
    gpu_vm_put(vm);
    return ERR_PTR<gpu_ppgtt>(err);
}

int gen6_ppgtt_pd_pin(gpu_address_space* vm, vyra_gem_ww_ctx* ww)
{
    gen6_ppgtt* ppgtt = to_gen6_ppgtt(vm);
    // Every context pins its space: the count spares the VMA's small pin
    // count.
    if (atomic_add_unless(&ppgtt->pin_count, 1, 0))
        return 0;
    if (ww)
        return pd_pin_locked(ppgtt, ww);
    return vyra_gem_ww_retry([ppgtt](vyra_gem_ww_ctx* own) { return pd_pin_locked(ppgtt, own); });
}

void gen6_ppgtt_pd_unpin(gpu_address_space* vm)
{
    gen6_ppgtt* ppgtt = to_gen6_ppgtt(vm);
    if (atomic_dec_and_test(&ppgtt->pin_count))
        vyra_vma_unpin(ppgtt->vma);
}

u32 gen6_ppgtt_pd_base(gpu_address_space* vm) { return to_gen6_ppgtt(vm)->pp_dir; }

void gen6_ppgtt_enable(vyra_gt* gt)
{
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    rmw_set(uncore, GAC_ECO_BITS, 0, ECOBITS_SNB_BIT | ECOBITS_PPGTT_CACHE64B);
    rmw_set(uncore, GAB_CTL, 0, GAB_CTL_CONT_AFTER_PAGEFAULT);
    rmw_set(uncore, GAM_ECOCHK, 0, ECOCHK_SNB_BIT | ECOCHK_PPGTT_CACHE64B);
    if (INTEL_INFO(intel_gt_device(gt))->ppgtt_type != INTEL_PPGTT_NONE)
        intel_uncore_write(uncore, GFX_MODE, masked_bit_enable(GFX_PPGTT_ENABLE));
}

void gen7_ppgtt_enable(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    rmw_set(uncore, GAC_ECO_BITS, 0, ECOBITS_PPGTT_CACHE64B);
    u32 ecochk = intel_uncore_read(uncore, GAM_ECOCHK);
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        ecochk |= ECOCHK_PPGTT_WB_HSW;
    else
        ecochk = (ecochk | ECOCHK_PPGTT_LLC_IVB) & ~ECOCHK_PPGTT_GFDT_IVB;
    intel_uncore_write(uncore, GAM_ECOCHK, ecochk);
}

}  // namespace vmod
