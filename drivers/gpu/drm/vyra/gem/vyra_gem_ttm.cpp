// Objects whose backing TTM manages: the driver's TTM device functions, the
// backing-store table of such objects and the system region of discrete
// devices. An object is a TTM buffer object (its GEM base is the object's)
// that TTM validates, evicts and moves between system pages and the ranges
// of local-memory regions; a TTM memory type t above 0 is the local region
// of instance t - 3.
//
// No platform of the device table has local memory: this code runs only
// for devices that have it.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_region_ttm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <drm/drm_gem.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_resource.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// TTM memory types below this one belong to the TTM core.
constexpr u32 ttm_first_region_type = 3;
// The largest page multiple below 4 GB: one entry of a page array's table.
constexpr u32 ttm_max_segment = 0xfffff000;
// The fault answer that refuses a write to a read-only object.
constexpr u32 ttm_fault_bus_error = 2;
// LRU priorities: purgeable objects go first, then objects without pages.
constexpr u32 ttm_prio_purge = 0;
constexpr u32 ttm_prio_no_pages = 1;
constexpr u32 ttm_prio_has_pages = 2;

const ttm_place_entry ttm_sys_place_entry = {0, 0, TTM_PL_SYSTEM, 0};
const ttm_placement_list ttm_sys_placement = {1, &ttm_sys_place_entry, 1, &ttm_sys_place_entry};

// A page array with what the driver keeps beside it.
struct ttm_page_vector {
    ttm_page_table tt;
    zuv_device* dev;  // for DMA mapping
    sg_list_table* cached_st;  // built once, null until then
};

ttm_page_vector* to_page_vector(ttm_page_table* tt) { return container_of(tt, &ttm_page_vector::tt); }

ttm_buffer* ttm_of(drm_vyra_gem_object* obj) { return &obj->__do_not_access; }

vyra_device* ttm_device(ttm_buffer* bo) { return to_vyra_device(bo->base.dev); }

void ttm_table_free(sg_list_table* st)
{
    sg_table_free(st);
    kfree(st);
}

gpu_memory_region* ttm_region_of_type(vyra_device* dev, u32 mem_type)
{
    if (mem_type == TTM_PL_SYSTEM)
        return gpu_memory_region_lookup(dev, INTEL_MEMORY_SYSTEM, 0);
    return gpu_memory_region_lookup(dev, INTEL_MEMORY_LOCAL, static_cast<u16>(mem_type - ttm_first_region_type));
}

ttm_place_entry ttm_place_of(const gpu_memory_region* mem, u32 obj_flags)
{
    ttm_place_entry place = {0, 0, static_cast<u32>(intel_region_ttm_type(mem)), 0};
    if (obj_flags & OBJ_CONTIGUOUS)
        place.flags |= TTM_PL_FLAG_CONTIGUOUS;
    return place;
}

bool ttm_cpu_maps_io(ttm_buffer* bo)
{
    return bo->resource->mem_type != TTM_PL_SYSTEM || (bo->ttm && bo->ttm->caching != ttm_cached);
}

void ttm_adjust_domains(drm_vyra_gem_object* obj)
{
    u16 domain = ttm_cpu_maps_io(ttm_of(obj)) ? VYRA_DOMAIN_WC : VYRA_DOMAIN_CPU;
    obj->read_domains = domain;
    obj->write_domain = domain;
}

// The cache level the GPU uses for a placement: snooped system pages of a
// cached page array, else uncached.
u32 ttm_cache_level(const vyra_device* dev, const ttm_res* res, const ttm_page_table* tt)
{
    bool coherent = INTEL_INFO(dev)->has_llc || INTEL_INFO(dev)->has_snoop;
    bool cached = res->mem_type == TTM_PL_SYSTEM && tt && tt->caching == ttm_cached;
    return coherent && cached ? VYRA_CACHE_LLC : VYRA_CACHE_NONE;
}

// After a move: the object's region, memory kind and cache level follow
// the resource.
void ttm_adjust_object(drm_vyra_gem_object* obj)
{
    ttm_buffer* bo = ttm_of(obj);
    vyra_device* dev = ttm_device(bo);
    u32 mem_type = bo->resource->mem_type;
    if (static_cast<u32>(intel_region_ttm_type(obj->mm.region)) != mem_type) {
        for (s32 i = 0; i < obj->mm.n_placements; i++) {
            gpu_memory_region* mem = obj->mm.placements[i];
            if (static_cast<u32>(intel_region_ttm_type(mem)) == mem_type && mem != obj->mm.region) {
                vyra_gem_object_detach_region(obj);
                vyra_gem_object_attach_region(obj, mem);
                break;
            }
        }
    }
    obj->mem_flags = mem_type != TTM_PL_SYSTEM ? MEM_IOMEM : MEM_STRUCT_PAGES;
    obj->cache_level = ttm_cache_level(dev, bo->resource, bo->ttm);
}

void ttm_free_cached_io_st(drm_vyra_gem_object* obj)
{
    if (!obj->ttm.cached_io_st)
        return;
    ttm_table_free(obj->ttm.cached_io_st);
    obj->ttm.cached_io_st = nullptr;
}

// ---------------------------------------------------------------------------
// Page arrays.

ttm_page_table* vyra_ttm_tt_create(ttm_buffer* bo, u32 page_flags)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    auto* vec = static_cast<ttm_page_vector*>(kzalloc(sizeof(ttm_page_vector), ALLOC_KERNEL));
    if (!vec)
        return nullptr;
    ttm_res_manager* man = ttm_manager_of(bo->bdev, bo->resource->mem_type);
    if ((obj->flags & OBJ_CPU_CLEAR) && man && man->use_tt)
        page_flags |= TTM_TT_FLAG_ZERO_ALLOC;
    bool system_only = obj->mm.region && obj->mm.region->type == INTEL_MEMORY_SYSTEM && obj->mm.n_placements <= 1;
    if (ttm_tt_setup(&vec->tt, bo, page_flags, system_only ? ttm_cached : ttm_write_combined)) {
        kfree(vec);
        return nullptr;
    }
    vec->dev = ttm_device(bo)->drm.dev;
    return &vec->tt;
}

void vyra_ttm_tt_unpopulate(ttm_dev* bdev, ttm_page_table* tt)
{
    ttm_page_vector* vec = to_page_vector(tt);
    if (vec->cached_st) {
        dma_sg_table_unmap_nop(vec->dev, vec->cached_st, DMA_BIDIRECTIONAL, 0);
        ttm_table_free(vec->cached_st);
        vec->cached_st = nullptr;
    }
    ttm_pool_give_back(&bdev->pool, tt);
}

void vyra_ttm_tt_destroy(ttm_dev* bdev, ttm_page_table* tt)
{
    ttm_tt_drop_all(bdev, tt);
    ttm_tt_teardown(tt);
    kfree(to_page_vector(tt));
}

// The page array's table, built and DMA-mapped once; an error value.
sg_list_table* ttm_tt_table(ttm_page_table* tt)
{
    ttm_page_vector* vec = to_page_vector(tt);
    if (vec->cached_st)
        return vec->cached_st;
    auto* st = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    int err = sg_table_from_pages(st, tt->pages, tt->num_pages, 0, u64(tt->num_pages) << PAGE_SHIFT,
                                  ttm_max_segment, ALLOC_KERNEL);
    if (!err) {
        err = dma_sg_table_map(vec->dev, st, DMA_BIDIRECTIONAL, 0);
        if (err)
            sg_table_free(st);
    }
    if (err) {
        kfree(st);
        return ERR_PTR<sg_list_table>(err);
    }
    vec->cached_st = st;
    return st;
}

// The table of the object's current backing: the page array's, or the
// table of its device-memory resource.
sg_list_table* ttm_resource_table(drm_vyra_gem_object* obj, ttm_res* res)
{
    ttm_buffer* bo = ttm_of(obj);
    if (res->mem_type == TTM_PL_SYSTEM)
        return ttm_tt_table(bo->ttm);
    gpu_memory_region* mem = ttm_region_of_type(ttm_device(bo), res->mem_type);
    if (!mem)
        return ERR_PTR<sg_list_table>(-EINVAL);
    return intel_region_ttm_resource_to_sg(mem, res);
}

// ---------------------------------------------------------------------------
// Moves.

void vyra_ttm_adjust_lru(drm_vyra_gem_object* obj)
{
    ttm_buffer* bo = ttm_of(obj);
    // Being destroyed: TTM takes it off the lists itself.
    if (!kref_read(&bo->refs))
        return;
    irq_lock_guard lru(&bo->bdev->lru_lock);
    if (obj->mm.madvise != VYRA_MADV_WILLNEED)
        bo->priority = ttm_prio_purge;
    else
        bo->priority = vyra_gem_object_has_pages(obj) ? ttm_prio_has_pages : ttm_prio_no_pages;
    ttm_bo_move_to_lru_end(bo, bo->resource, nullptr);
}

void vyra_ttm_put_pages(drm_vyra_gem_object* obj, sg_list_table*)
{
    // The table belongs to the page array or to cached_io_st.
    vyra_ttm_adjust_lru(obj);
}

// Before TTM moves or swaps the object: every binding and the pages go.
int ttm_move_notify(ttm_buffer* bo)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    if (int err = vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_ACTIVE))
        return err;
    return vyra_gem_object_put_pages(obj);
}

void vyra_ttm_purge(drm_vyra_gem_object* obj)
{
    if (obj->mm.madvise == VYRA_MADV_PURGED)
        return;
    ttm_buffer* bo = ttm_of(obj);
    const ttm_placement_list none = {};
    ttm_op_ctx ctx = {};
    ctx.interruptible = true;
    if (ttm_bo_revalidate(bo, &none, &ctx))
        return;
    obj->read_domains = 0;
    obj->write_domain = 0;
    ttm_adjust_object(obj);
    ttm_free_cached_io_st(obj);
    obj->mm.madvise = VYRA_MADV_PURGED;
}

// CPU copy from the old backing to new_res through kernel mappings.
void ttm_cpu_copy(drm_vyra_gem_object* obj, ttm_res* new_res, sg_list_table* dst_st)
{
    ttm_buffer* bo = ttm_of(obj);
    vyra_device* dev = ttm_device(bo);
    ttm_tt_iter dst_tt, src_tt;
    ttm_iomap_iter dst_io, src_io;
    ttm_map_iter* dst;
    if (new_res->mem_type == TTM_PL_SYSTEM) {
        dst = ttm_tt_iter_setup(&dst_tt, bo->ttm);
    } else {
        gpu_memory_region* mem = ttm_region_of_type(dev, new_res->mem_type);
        dst = ttm_iomap_iter_setup(&dst_io, mem->io_map.vaddr, dst_st, mem->range.start);
    }
    ttm_map_iter* src;
    if (bo->resource->mem_type == TTM_PL_SYSTEM) {
        src = ttm_tt_iter_setup(&src_tt, bo->ttm);
    } else {
        gpu_memory_region* mem = ttm_region_of_type(dev, bo->resource->mem_type);
        src = ttm_iomap_iter_setup(&src_io, mem->io_map.vaddr, obj->ttm.cached_io_st, mem->range.start);
    }
    ttm_copy_pages(bo, new_res->num_pages, dst, src);
}

// Waits for the last request of a GPU copy or clear; the requests before it
// ran on the same context in order. Waited for even after an error: what
// was queued still writes into the pages.
void ttm_wait_migration(vyra_request* rq)
{
    if (!rq)
        return;
    (void)vyra_request_wait_complete(rq, 0, VYRA_WAIT_FOREVER);
    vyra_request_put(rq);
}

// The move's copy on the GT's migration context: 0 when the GPU did it (or
// nothing needs doing), else an error and the CPU copies.
int ttm_gpu_move(drm_vyra_gem_object* obj, ttm_res* new_res, sg_list_table* dst_st)
{
    ttm_buffer* bo = ttm_of(obj);
    vyra_device* dev = ttm_device(bo);
    intel_context* ce = to_gt(dev)->migrate.context;
    if (!ce)
        return -EINVAL;
    ttm_page_table* tt = bo->ttm;
    u32 dst_level = ttm_cache_level(dev, new_res, tt);
    bool dst_lmem = new_res->mem_type != TTM_PL_SYSTEM;
    vyra_request* rq = nullptr;
    int err;
    if (!tt || !ttm_tt_is_populated(tt)) {
        // Nothing to copy: the new backing only needs clearing, and pages
        // that are not asked to be zeroed do not even need that.
        if (bo->type == ttm_bo_type_kernel)
            return -EINVAL;
        if (tt && !(tt->page_flags & TTM_TT_FLAG_ZERO_ALLOC))
            return 0;
        err = migrate_clear_on_context(ce, nullptr, dst_st->first, dst_level, dst_lmem, 0, &rq);
    } else {
        ttm_res_manager* src_man = ttm_manager_of(bo->bdev, bo->resource->mem_type);
        sg_list_table* src_st = src_man->use_tt ? ttm_tt_table(tt) : obj->ttm.cached_io_st;
        if (IS_ERR_OR_NULL(src_st))
            return src_st ? static_cast<int>(PTR_ERR(src_st)) : -EINVAL;
        err = migrate_copy_on_context(ce, nullptr, src_st->first, ttm_cache_level(dev, bo->resource, tt),
                                      bo->resource->mem_type != TTM_PL_SYSTEM, dst_st->first, dst_level, dst_lmem,
                                      &rq);
    }
    ttm_wait_migration(rq);
    return err;
}

int vyra_ttm_move(ttm_buffer* bo, bool evict, ttm_op_ctx* ctx, ttm_res* new_res, ttm_place_entry*)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    ttm_dev* bdev = bo->bdev;
    if (int err = ttm_bo_wait_idle(bo, ctx->interruptible, ctx->no_wait_gpu))
        return err;
    if (int err = ttm_move_notify(bo))
        return err;
    if (obj->mm.madvise != VYRA_MADV_WILLNEED) {
        vyra_ttm_purge(obj);
        ttm_res_release(bo, &new_res);
        return 0;
    }
    ttm_res_manager* dst_man = ttm_manager_of(bdev, new_res->mem_type);
    if (bo->ttm && (dst_man->use_tt || (bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED)))
        if (int err = ttm_tt_fill_pages(bdev, bo->ttm, ctx))
            return err;

    sg_list_table* dst_st = ttm_resource_table(obj, new_res);
    if (IS_ERR(dst_st))
        return static_cast<int>(PTR_ERR(dst_st));
    // The GPU copies when the GT has a migration context; the CPU does it
    // without one or when the GPU could not.
    if (ttm_gpu_move(obj, new_res, dst_st))
        ttm_cpu_copy(obj, new_res, dst_st);

    int err = ttm_bo_finish_move(bo, nullptr, true, false, new_res);
    if (err) {
        if (new_res->mem_type != TTM_PL_SYSTEM)
            ttm_table_free(dst_st);
        return err;
    }
    ttm_adjust_domains(obj);
    ttm_free_cached_io_st(obj);
    if (bo->resource->mem_type != TTM_PL_SYSTEM)
        obj->ttm.cached_io_st = dst_st;
    ttm_adjust_object(obj);
    return 0;
}

void vyra_ttm_swap_notify(ttm_buffer* bo)
{
    if (bo->destroy != vyra_ttm_bo_destroy)
        return;
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    if (!ttm_move_notify(bo) && obj->mm.madvise != VYRA_MADV_WILLNEED)
        vyra_ttm_purge(obj);
}

void vyra_ttm_delete_notify(ttm_buffer* bo)
{
    if (bo->destroy == vyra_ttm_bo_destroy)
        ttm_free_cached_io_st(to_vyra_gem_object(&bo->base));
}

int vyra_ttm_io_reserve(ttm_dev*, ttm_res* res)
{
    if (res->mem_type == TTM_PL_SYSTEM)
        return 0;
    res->bus.is_iomem = true;
    res->bus.caching = ttm_write_combined;
    return 0;
}

u32 vyra_ttm_io_pfn(ttm_buffer* bo, u32 page_offset)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    gpu_memory_region* mem = obj->mm.region;
    u32 first = 0;
    for (sg_entry* e = obj->ttm.cached_io_st ? obj->ttm.cached_io_st->first : nullptr; e; e = sg_next_entry(e)) {
        u32 pages = e->length >> PAGE_SHIFT;
        if (page_offset < first + pages)
            return ((mem->io_map.base - mem->range.start + e->dma_address) >> PAGE_SHIFT) + page_offset - first;
        first += pages;
    }
    return 0;
}

bool vyra_ttm_worth_evicting(ttm_buffer* bo, const ttm_place_entry*)
{
    return bo->destroy != vyra_ttm_bo_destroy || vyra_gem_object_evictable(to_vyra_gem_object(&bo->base));
}

void vyra_ttm_evict_placement(ttm_buffer*, ttm_placement_list* placement) { *placement = ttm_sys_placement; }

const ttm_dev_funcs vyra_ttm_funcs = {
    vyra_ttm_tt_create,
    nullptr,
    vyra_ttm_tt_unpopulate,
    vyra_ttm_tt_destroy,
    vyra_ttm_worth_evicting,
    vyra_ttm_evict_placement,
    vyra_ttm_move,
    vyra_ttm_delete_notify,
    vyra_ttm_swap_notify,
    vyra_ttm_io_reserve,
    nullptr,
    vyra_ttm_io_pfn,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// The backing store.

int ttm_translate_validate(int err)
{
    if (err == -ENOSPC)
        return -ENXIO;
    if (err == -EBUSY)
        return -EAGAIN;
    return err;
}

// Validates into the requested place, else into any busy place with
// eviction, then installs the pages.
int ttm_get_pages_in(drm_vyra_gem_object* obj, const ttm_place_entry* requested, const ttm_place_entry* busy,
                     u32 n_busy)
{
    ttm_buffer* bo = ttm_of(obj);
    ttm_op_ctx ctx = {};
    ctx.interruptible = true;
    ctx.no_wait_gpu = false;
    const ttm_placement_list first = {1, requested, 0, nullptr};
    int err = ttm_bo_revalidate(bo, &first, &ctx);
    if (err) {
        err = ttm_translate_validate(err);
        if (err == -EDEADLK || err == -EINTR || err == -ERESTARTSYS || err == -EAGAIN)
            return err;
        const ttm_placement_list all = {n_busy, busy, n_busy, busy};
        err = ttm_bo_revalidate(bo, &all, &ctx);
        if (err)
            return ttm_translate_validate(err);
    }
    vyra_ttm_adjust_lru(obj);
    if (bo->ttm && !ttm_tt_is_populated(bo->ttm)) {
        if (int perr = ttm_tt_fill_pages(bo->bdev, bo->ttm, &ctx))
            return perr;
        ttm_adjust_domains(obj);
        ttm_adjust_object(obj);
    }
    if (vyra_gem_object_has_pages(obj))
        return 0;
    sg_list_table* st;
    if (bo->ttm) {
        st = ttm_tt_table(bo->ttm);
        if (IS_ERR(st))
            return static_cast<int>(PTR_ERR(st));
    } else {
        st = obj->ttm.cached_io_st;
        if (!st)
            return -EINVAL;
    }
    u32 sizes = 0;
    for (sg_entry* e = st->first; e; e = sg_next_entry(e))
        sizes |= sg_dma_length(e);
    vyra_gem_object_set_pages(obj, st, sizes);
    return 0;
}

int vyra_ttm_get_pages(drm_vyra_gem_object* obj)
{
    constexpr s32 ttm_max_places = VYRA_MAX_REGIONS;
    ttm_place_entry places[ttm_max_places];
    s32 n = obj->mm.n_placements;
    if (n > ttm_max_places)
        return -EINVAL;
    if (!n) {
        places[0] = ttm_place_of(obj->mm.region, obj->flags);
        return ttm_get_pages_in(obj, &places[0], &places[0], 1);
    }
    for (s32 i = 0; i < n; i++)
        places[i] = ttm_place_of(obj->mm.placements[i], obj->flags);
    return ttm_get_pages_in(obj, &places[0], places, static_cast<u32>(n));
}

int vyra_ttm_migrate(drm_vyra_gem_object* obj, gpu_memory_region* mem)
{
    ttm_place_entry place = ttm_place_of(mem, obj->flags);
    int err = ttm_get_pages_in(obj, &place, &place, 1);
    if (err)
        return err;
    if (mem != obj->mm.region) {
        vyra_gem_object_detach_region(obj);
        vyra_gem_object_attach_region(obj, mem);
    }
    return 0;
}

u64 vyra_ttm_mmap_offset(drm_vyra_gem_object* obj) { return drm_vma_node_offset_addr(&obj->base.vma_node); }

void vyra_ttm_delayed_free(drm_vyra_gem_object* obj)
{
    if (obj->ttm.created) {
        // TTM tears the object down once the GPU is done with it.
        ttm_bo_drop_ref(ttm_of(obj));
        return;
    }
    vyra_gem_object_release_all(obj);
    call_rcu(&obj->free_node.rcu, vyra_gem_object_free_rcu);
}

void vyra_ttm_map_open(zuv_vm_area* area)
{
    ttm_buffer* bo = static_cast<ttm_buffer*>(area->private_data);
    vyra_gem_object_get(to_vyra_gem_object(&bo->base));
}

void vyra_ttm_map_close(zuv_vm_area* area)
{
    ttm_buffer* bo = static_cast<ttm_buffer*>(area->private_data);
    vyra_gem_object_put(to_vyra_gem_object(&bo->base));
}

u32 vyra_ttm_fault(zuv_vm_fault* vmf)
{
    ttm_buffer* bo = static_cast<ttm_buffer*>(vmf->vma->private_data);
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    if ((obj->flags & OBJ_READONLY) && (vmf->vma->flags & VM_WRITE))
        return ttm_fault_bus_error;
    return ttm_bo_fault(vmf);
}

int vyra_ttm_access(zuv_vm_area* area, u32 addr, void* buf, int len, int write)
{
    ttm_buffer* bo = static_cast<ttm_buffer*>(area->private_data);
    if (write && (to_vyra_gem_object(&bo->base)->flags & OBJ_READONLY))
        return -EACCES;
    return ttm_bo_access(area, addr, buf, len, write);
}

const zuv_vm_ops vyra_ttm_vm_ops = {vyra_ttm_map_open, vyra_ttm_map_close, vyra_ttm_fault, vyra_ttm_access};

const vyra_gem_backing_ops vyra_gem_ttm_ops = {
    .flags = 0,
    .get_pages = vyra_ttm_get_pages,
    .put_pages = vyra_ttm_put_pages,
    .truncate = vyra_ttm_purge,
    .writeback = nullptr,
    .pread = nullptr,
    .pwrite = nullptr,
    .mmap_offset = vyra_ttm_mmap_offset,
    .dmabuf_export = nullptr,
    .adjust_lru = vyra_ttm_adjust_lru,
    .delayed_free = vyra_ttm_delayed_free,
    .migrate = vyra_ttm_migrate,
    .release = nullptr,
    .mmap_ops = &vyra_ttm_vm_ops,
    .name = "vyra_gem_object_ttm",
};

const gpu_memory_region_ops ttm_system_region_ops = {0, nullptr, nullptr, vyra_ttm_object_init};

}  // namespace

void vyra_ttm_bo_destroy(ttm_buffer* bo)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(&bo->base);
    vyra_gem_object_release_all(obj);
    if (obj->mm.region)
        vyra_gem_object_detach_region(obj);
    if (obj->ttm.created)
        call_rcu(&obj->free_node.rcu, vyra_gem_object_free_rcu);
}

const ttm_dev_funcs* vyra_ttm_driver() { return &vyra_ttm_funcs; }

int vyra_ttm_object_init(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32 page_size, u32 flags)
{
    vyra_device* dev = mem->device;
    drm_gem_object_init_private(&dev->drm, &obj->base, size);
    vyra_gem_object_setup(obj, &vyra_gem_ttm_ops, flags);
    vyra_gem_object_attach_region(obj, mem);
    // TTM evicts these objects itself.
    vyra_gem_object_make_unshrinkable(obj);
    obj->ttm.cached_io_st = nullptr;

    ttm_buffer* bo = ttm_of(obj);
    u32 type = (flags & OBJ_USER) ? ttm_bo_type_device : ttm_bo_type_kernel;
    ttm_op_ctx ctx = {};
    ctx.interruptible = true;
    // Without a page size the manager's default serves.
    int err = ttm_bo_setup_reserved(&dev->bdev, bo, size, type, &ttm_sys_placement, page_size >> PAGE_SHIFT, &ctx,
                                    nullptr, nullptr, vyra_ttm_bo_destroy);
    // On failure TTM ran the destruction already; the caller still owns
    // the object's storage.
    if (err)
        return ttm_translate_validate(err);
    obj->ttm.created = 1;
    ttm_adjust_domains(obj);
    ttm_adjust_object(obj);
    vyra_gem_object_unlock(obj);
    return 0;
}

gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device* dev, u16 type, u16 instance)
{
    // Total RAM pages; region sizes are 32-bit here.
    zuv_meminfo_record info;
    zuv_meminfo(&info);
    u32 pages = info.total_ram < (~0u >> PAGE_SHIFT) ? info.total_ram : (~0u >> PAGE_SHIFT);
    gpu_memory_region* mem = gpu_memory_region_create(dev, 0, pages << PAGE_SHIFT, PAGE_SIZE, 0, type, instance,
                                                      &ttm_system_region_ops);
    if (IS_ERR(mem))
        return mem;
    gpu_memory_region_format_name(mem, "system-ttm");
    return mem;
}

}  // namespace vmod
