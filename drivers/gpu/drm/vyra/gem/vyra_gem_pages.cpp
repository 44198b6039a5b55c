// Pages of buffer objects: installing and taking away the backing, pins,
// the page-index lookup and kernel mappings of whole objects.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_cache.h>
#include <drm/drm_print.h>
#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr const char* gem_pages_label = "drivers/gpu/drm/vyra/gem/vyra_gem_pages";
constexpr int gem_pages_line_map_type = 276;

// GTT page sizes up to 2 MB can serve an object.
constexpr u32 gem_largest_gtt_page_shift = 21;
// Page and frame arrays for mappings live on the stack up to this size.
constexpr u32 gem_map_stack_pages = 32;

vyra_device* gem_pages_device(const drm_vyra_gem_object* obj) { return to_vyra_device(obj->base.dev); }

// A length of 0x3000 gives 3 pages; bytes short of a whole page are dropped by the shift.
u32 gem_entry_pages(const sg_entry* e) { return e->length >> PAGE_SHIFT; }

// The GTT page sizes an object whose entries have the lengths OR-ed in
// phys can use: each supported size that some entry reaches.
u32 gem_usable_gtt_page_sizes(u32 supported, u32 phys)
{
    // A size counts when phys has a bit at or above it, so one long entry also enables the smaller
    // sizes. With supported 0x211000 (4 KB, 64 KB, 2 MB) and phys 0x20000, phys >> 12 and phys >>
    // 16 are non-zero but phys >> 21 is 0, which gives 0x11000.
    u32 sg = 0;
    for (u32 i = 0; i <= gem_largest_gtt_page_shift; i++)
        if ((supported & (1u << i)) && (phys >> i))
            sg |= 1u << i;
    return sg;
}

// Empties the tree but leaves sg_iter_pos and sg_iter_idx alone; vyra_gem_object_set_pages resets
// those for the next table. The caller holds the RCU read lock across the scan.
void gem_page_lookup_clear(vyra_gem_page_lookup* lookup)
{
    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, 0);
    while (void** slot = radix_tree_scan_chunk(&lookup->sg_iter_tree, &cursor, 0))
        radix_tree_iter_remove(&lookup->sg_iter_tree, &cursor, slot);
}

// The entry at its first index, a value entry with that index at each
// further page; false when the tree could not take one.
bool gem_page_lookup_record(xa_tree* tree, sg_entry* sg, u32 idx)
{
    // -EEXIST counts as success because an earlier recording of the same entry may have stopped
    // half-way and left its leading indices behind. For a three-page entry at idx 8, index 8 gets
    // sg itself, and 9 and 10 get the value 8.
    int ret = radix_tree_insert_item(tree, idx, sg);
    for (u32 i = 1; i < gem_entry_pages(sg) && (ret == 0 || ret == -EEXIST); i++)
        ret = radix_tree_insert_item(tree, idx + i, xa_mk_value(idx));
    return ret == 0 || ret == -EEXIST;
}

// Only mappings made here live in the kernel mapping area; a single page's
// permanent address stays.
void gem_unmap_object(void* ptr)
{
    if (zuv_is_vmalloc_area(ptr))
        vmap_release(ptr);
}

void* gem_map_pages(drm_vyra_gem_object* obj, u32 type)
{
    u32 n = obj->base.size >> PAGE_SHIFT;
    sg_entry* first = obj->mm.pages->first;
    page* pg = sg_entry_page(first);
    // A single low-memory page already has a cached kernel address, so no mapping is built. A
    // highmem page has no such permanent address, and a write-combined request needs different
    // attributes, so both go through vmap.
    if (n == 1 && type == MAP_WB && !page_is_highmem(pg))
        return page_address(pg);

    u32 prot;
    switch (type) {
    // An unknown type is reported and then mapped as write-back.
    default:
        zuv_warn(gem_pages_label, gem_pages_line_map_type, taint_warn, "Missing case (%s == %ld)\n", "type",
                 static_cast<long>(type));
        [[fallthrough]];
    case MAP_WB:
        prot = host_pg_kernel_rw;
        break;
    case MAP_WC:
        prot = host_pg_kernel_rw | PROT_WRITE_COMBINE;
        break;
    }

    page* stack[gem_map_stack_pages];
    page** pages = stack;
    // The array is needed just for the vmap call: up to 32 pages use the stack, 33 or more an
    // allocation that is freed below whether or not vmap succeeded.
    if (n > gem_map_stack_pages) {
        pages = static_cast<page**>(kmalloc_or_vmalloc(n * sizeof(*pages), ALLOC_KERNEL));
        if (!pages)
            return ERR_PTR<void>(-ENOMEM);
    }
    // Flattens the table into one page pointer per object page. The i < n tests stop the fill at
    // the object's size, even if the table describes more pages.
    u32 i = 0;
    for (sg_entry* e = first; e && i < n; e = sg_next_entry(e))
        for (u32 j = 0; j < gem_entry_pages(e) && i < n; j++)
            pages[i++] = sg_entry_page(e) + j;
    void* vaddr = vmap(pages, n, 0, prot);
    if (pages != stack)
        kfree_or_vfree(pages);
    // A null from vmap becomes an error pointer, since the caller tests the result with IS_ERR.
    return vaddr ? vaddr : ERR_PTR<void>(-ENOMEM);
}

// Device memory: the frames of the region's CPU window that stand for the
// object's DMA addresses, mapped write-combined.
void* gem_map_frames(drm_vyra_gem_object* obj)
{
    u32 n = obj->base.size >> PAGE_SHIFT;
    const gpu_memory_region* mem = obj->mm.region;
    // Distance from the region's own addresses to the CPU window. With io_map.base 0xc0000000 and
    // range.start 0x1000000 it is 0xbf000000, so DMA address 0x1005000 becomes 0xc0005000, frame
    // 0xc0005. Unsigned wrap-around keeps the sum right when the window lies below the region.
    u32 window = mem->io_map.base - mem->range.start;

    u32 stack[gem_map_stack_pages];
    u32* pfns = stack;
    if (n > gem_map_stack_pages) {
        pfns = static_cast<u32*>(kmalloc_or_vmalloc(n * sizeof(*pfns), ALLOC_KERNEL));
        if (!pfns)
            return ERR_PTR<void>(-ENOMEM);
    }
    u32 i = 0;
    for (sg_entry* e = obj->mm.pages->first; e && i < n; e = sg_next_entry(e))
        for (u32 j = 0; j < gem_entry_pages(e) && i < n; j++)
            pfns[i++] = (window + e->dma_address + (j << PAGE_SHIFT)) >> PAGE_SHIFT;
    void* vaddr = vmap_pfns(pfns, n, host_pg_kernel_rw | PROT_WRITE_COMBINE);
    if (pfns != stack)
        kfree_or_vfree(pfns);
    return vaddr ? vaddr : ERR_PTR<void>(-ENOMEM);
}

}  // namespace

// ---------------------------------------------------------------------------
// Installing and taking away.

void vyra_gem_object_set_pages(drm_vyra_gem_object* obj, sg_list_table* pages, u32 sg_page_sizes)
{
    vyra_device* dev = gem_pages_device(obj);

    // While it has pages, a volatile object counts as purgeable, which puts it on the purge list
    // below. vyra_gem_object_unset_pages sets WILLNEED again; otherwise
    // vyra_gem_object_get_pages_raw would refuse to fetch pages a second time.
    if (obj->flags & OBJ_VOLATILE)
        obj->mm.madvise = VYRA_MADV_DONTNEED;

    // CPU cache lines left from before must not overwrite what the GPU
    // writes.
    if (obj->cache_dirty) {
        obj->write_domain = 0;
        if (vyra_gem_object_backed_by_pages(obj))
            drm_cache_flush_sg(pages);
        obj->cache_dirty = 0;
    }

    // Both lookups start again at index 0 of the new table; vyra_gem_object_unset_pages emptied
    // their trees when the previous table went.
    obj->mm.get_page.sg_iter_pos = pages->first;
    obj->mm.get_page.sg_iter_idx = 0;
    obj->mm.get_dma_page.sg_iter_pos = pages->first;
    obj->mm.get_dma_page.sg_iter_idx = 0;

    obj->mm.pages = pages;
    obj->mm.page_sizes.phys = sg_page_sizes;
    obj->mm.page_sizes.sg = gem_usable_gtt_page_sizes(INTEL_INFO(dev)->page_sizes, sg_page_sizes);

    // On these devices the pages of a tiled object must stay in place, so it takes a shrink pin
    // instead of joining a shrinker list. Interrupts are off because flags can change at run time.
    if ((obj->tiling_stride & 0x7f) && (dev->quirks & QUIRK_PIN_SWIZZLED_PAGES)) {
        irq_lock_guard irq;
        obj->flags |= OBJ_TILING_QUIRK;
        atomic_inc(&obj->mm.shrink_pins);
    } else if (vyra_gem_object_is_shrinkable(obj)) {
        // The count, the byte total and the list membership change together under obj_lock.
        // shrink_pins becomes 0 once the object is linked, which marks it as being on a list.
        irq_lock_guard lists(&dev->mm.obj_lock);
        dev->mm.shrink_count++;
        dev->mm.shrink_memory += obj->base.size;
        list_head* list = obj->mm.madvise != VYRA_MADV_WILLNEED ? &dev->mm.purge_list : &dev->mm.shrink_list;
        list_add_tail(&obj->mm.shrink_link, list);
        atomic_set(&obj->mm.shrink_pins, 0);
    }
}

sg_list_table* vyra_gem_object_unset_pages(drm_vyra_gem_object* obj)
{
    sg_list_table* pages = obj->mm.pages;
    obj->mm.pages = nullptr;
    // Null or a stored error value is handed back as it is, with no further teardown; callers must
    // test for both before using the result as a table.
    if (IS_ERR_OR_NULL(pages))
        return pages;

    if (obj->flags & OBJ_VOLATILE)
        obj->mm.madvise = VYRA_MADV_WILLNEED;
    // The object leaves the shrinker's reach before its mapping and lookups are taken apart.
    vyra_gem_object_make_unshrinkable(obj);

    if (obj->mm.mapping) {
        gem_unmap_object(reinterpret_cast<void*>(obj->mm.mapping & ~MAP_TYPE_MASK));
        obj->mm.mapping = 0;
    }

    {
        // The scan follows tree nodes while removing their slots, so it runs as an RCU reader, as
        // lookups do.
        rcu_read_guard rcu;
        gem_page_lookup_clear(&obj->mm.get_page);
        gem_page_lookup_clear(&obj->mm.get_dma_page);
    }

    obj->mm.page_sizes.phys = 0;
    obj->mm.page_sizes.sg = 0;

    bool was_bound;
    {
        // The flag is read and cleared in one step with interrupts off, so one binding leads to
        // one invalidation here.
        irq_lock_guard irq;
        was_bound = obj->flags & OBJ_WAS_BOUND;
        obj->flags &= ~OBJ_WAS_BOUND;
    }
    // The GPU may still hold translations of these pages: they go before
    // the pages are handed back.
    if (was_bound) {
        vyra_device* dev = gem_pages_device(obj);
        // The device is not woken for this: if it is not active, the invalidation is skipped.
        if (intel_rpm_get_ref_if_active(&dev->runtime_pm)) {
            intel_gt_invalidate_tlbs(to_gt(dev));
            intel_rpm_put_ref(&dev->runtime_pm);
        }
    }
    return pages;
}

int vyra_gem_object_get_pages_raw(drm_vyra_gem_object* obj)
{
    // Objects marked DONTNEED or PURGED get no new backing. This neither takes a pin nor checks
    // for existing pages; the callers do both.
    if (obj->mm.madvise != VYRA_MADV_WILLNEED) {
        drm_device_debug(obj->base.dev, DRM_DBG_CAT_DRIVER, "Attempting to obtain a purgeable object\n");
        return -EFAULT;
    }
    return obj->ops->get_pages(obj);
}

// ---------------------------------------------------------------------------
// Pins.

int vyra_gem_object_pin_pages_locked(drm_vyra_gem_object* obj)
{
    // The pages are obtained before the count goes up, so a failure leaves pages_pins unchanged
    // and there is nothing to undo.
    if (!vyra_gem_object_has_pages(obj)) {
        if (int err = vyra_gem_object_get_pages_raw(obj))
            return err;
    }
    atomic_inc(&obj->mm.pages_pins);
    return 0;
}

int vyra_gem_object_lock_and_pin_pages(drm_vyra_gem_object* obj)
{
    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    int err;
    // If the lock or the store reports -EDEADLK and the relock succeeds, err becomes 0 and the
    // whole attempt is repeated. Any other result, or a failed relock, ends the loop with that
    // value.
    do {
        err = vyra_gem_object_lock(obj, &ww);
        if (!err && !vyra_gem_object_pin_pages_quick(obj))
            err = vyra_gem_object_pin_pages_locked(obj);
    } while (err == -EDEADLK && !(err = vyra_gem_ww_relock_contended(&ww)));
    // On success the pin outlives the acquire context; the caller gives it back with
    // vyra_gem_object_unpin_pages.
    vyra_gem_ww_end(&ww);
    return err;
}

// Dropping the last pin frees nothing; the pages stay installed until vyra_gem_object_put_pages
// takes them away.
void vyra_gem_object_unpin_pages(drm_vyra_gem_object* obj) { atomic_dec(&obj->mm.pages_pins); }

int vyra_gem_object_put_pages(drm_vyra_gem_object* obj)
{
    // A pinned object keeps its pages and mappings untouched.
    if (atomic_read(&obj->mm.pages_pins))
        return -EBUSY;
    vyra_gem_object_release_mmap_offset(obj);
    sg_list_table* pages = vyra_gem_object_unset_pages(obj);
    // An object without a table has nothing to give back, and the call still returns 0.
    if (!IS_ERR_OR_NULL(pages))
        obj->ops->put_pages(obj, pages);
    return 0;
}

void vyra_gem_object_truncate(drm_vyra_gem_object* obj)
{
    if (obj->ops->truncate)
        obj->ops->truncate(obj);
}

void vyra_gem_object_writeback(drm_vyra_gem_object* obj)
{
    if (obj->ops->writeback)
        obj->ops->writeback(obj);
}

// ---------------------------------------------------------------------------
// Kernel mappings.

void* vyra_gem_object_map_pinned(drm_vyra_gem_object* obj, u32 type)
{
    // Checked before the pin is taken, so this exit has none to drop.
    if (!(obj->mem_flags & (MEM_STRUCT_PAGES | MEM_IOMEM)))
        return ERR_PTR<void>(-ENXIO);

    // Without the override a mapping of the other type is only replaced
    // when no one else has the pages pinned, so no user can hold it.
    bool pinned = !(type & MAP_OVERRIDE);
    type &= ~MAP_OVERRIDE;

    if (!vyra_gem_object_pin_pages_quick(obj)) {
        if (!vyra_gem_object_has_pages(obj)) {
            if (int err = vyra_gem_object_get_pages_raw(obj))
                return ERR_PTR<void>(err);
        }
        atomic_inc(&obj->mm.pages_pins);
        // The quick pin failed, so this is the first pin and an existing mapping of the other type
        // may be replaced.
        pinned = false;
    }

    int err;
    void* ptr;
    // An object that may live in local memory is mapped write-combined. With a placement list
    // another requested type is quietly changed; without one it is refused. Elsewhere on a
    // discrete device the type becomes write-back, so the caller may not get the type it asked
    // for.
    if (vyra_gem_object_placement_possible(obj, INTEL_MEMORY_LOCAL)) {
        if (type != MAP_WC && !obj->mm.n_placements) {
            err = -ENODEV;
            goto err_unpin;
        }
        type = MAP_WC;
    } else if (INTEL_INFO(gem_pages_device(obj))->is_dgfx) {
        type = MAP_WB;
    }

    ptr = reinterpret_cast<void*>(obj->mm.mapping & ~MAP_TYPE_MASK);
    // The address is page-aligned, which leaves the low 12 bits for the type: 0xf8401001 is
    // address 0xf8401000 with type 1, MAP_WC.
    if (ptr && (obj->mm.mapping & MAP_TYPE_MASK) != type) {
        if (pinned) {
            err = -EBUSY;
            goto err_unpin;
        }
        gem_unmap_object(ptr);
        obj->mm.mapping = 0;
        ptr = nullptr;
    }
    // A matching mapping is shared; the pin taken above stays with this caller.
    if (ptr)
        return ptr;

    if (type == MAP_WC && !zuv_cpu_has_feature(cpu_feature_pat)) {
        err = -ENODEV;
        goto err_unpin;
    }
    ptr = vyra_gem_object_backed_by_pages(obj) ? gem_map_pages(obj, type) : gem_map_frames(obj);
    if (IS_ERR(ptr)) {
        err = static_cast<int>(PTR_ERR(ptr));
        goto err_unpin;
    }
    obj->mm.mapping = reinterpret_cast<uptr>(ptr) | type;
    return ptr;

// Each failure after pinning comes here, so an error pointer never leaves a pin behind.
err_unpin:
    vyra_gem_object_unpin_pages(obj);
    return ERR_PTR<void>(err);
}

void* vyra_gem_object_lock_and_map(drm_vyra_gem_object* obj, u32 type)
{
    if (int err = vyra_gem_object_lock(obj, nullptr))
        return ERR_PTR<void>(err);
    // The pin outlasts the lock and keeps the mapping in use: a later request for the other type
    // gets -EBUSY unless it passes MAP_OVERRIDE.
    void* ptr = vyra_gem_object_map_pinned(obj, type);
    vyra_gem_object_unlock(obj);
    return ptr;
}

void vyra_gem_object_flush_mapping(drm_vyra_gem_object* obj, u32 offset, u32 size)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    obj->mm.dirty = 1;
    // Coherent writes and write-combined mappings leave no dirty cache lines to flush, but
    // mm.dirty is set for them too.
    if ((obj->cache_coherent & VYRA_COHERENT_WRITE) || (obj->mm.mapping & MAP_TYPE_MASK) == MAP_WC)
        return;
    auto* ptr = reinterpret_cast<u8*>(obj->mm.mapping & ~MAP_TYPE_MASK);
    drm_cache_flush_range(ptr + offset, size);
    // Only a flush of the full size proves the object clean. Flushing 4096 bytes of an 8192-byte
    // object leaves cache_dirty and the CPU write domain as they were.
    if (size == obj->base.size) {
        obj->write_domain &= ~VYRA_DOMAIN_CPU;
        obj->cache_dirty = 0;
    }
}

void vyra_gem_object_drop_mapping(drm_vyra_gem_object* obj)
{
    // The cached value is cleared first, and the caller's pin is dropped last, after the address
    // is gone.
    uptr mapping = obj->mm.mapping;
    obj->mm.mapping = 0;
    gem_unmap_object(reinterpret_cast<void*>(mapping & ~MAP_TYPE_MASK));
    vyra_gem_object_unpin_map(obj);
}

// ---------------------------------------------------------------------------
// Page lookup.

sg_entry* vyra_gem_object_get_sg(drm_vyra_gem_object* obj, vyra_gem_page_lookup* lookup, u32 n, u32* offset)
{
    // n must lie inside the object, as the walk does not look for the table's end. With entries A,
    // B and C of 4, 2 and 8 pages, a first lookup of 5 records A, stops at B with sg_iter_idx 4
    // and returns B with offset 1. A later lookup of 2 is below 4, finds the value 0 in the tree,
    // and returns A with offset 2.
    if (n >= lookup->sg_iter_idx) {
        sg_entry* sg;
        u32 idx;
        {
            mutex_guard walk(&lookup->sg_iter_lock);
            sg = lookup->sg_iter_pos;
            idx = lookup->sg_iter_idx;
            // Record every entry passed so that a later lookup below the
            // walk's place is a tree lookup; an insertion that cannot
            // allocate only ends the recording.
            while (idx + gem_entry_pages(sg) <= n && gem_page_lookup_record(&lookup->sg_iter_tree, sg, idx)) {
                idx += gem_entry_pages(sg);
                sg = sg_next_entry(sg);
            }
            lookup->sg_iter_pos = sg;
            lookup->sg_iter_idx = idx;
        }
        // Another walk got past n first: the tree has it.
        if (n >= idx) {
            // Reached with distance left when recording stopped early. The rest is walked on local
            // copies without the lock, so the shared position never passes an entry that is not
            // fully recorded.
            while (idx + gem_entry_pages(sg) <= n) {
                idx += gem_entry_pages(sg);
                sg = sg_next_entry(sg);
            }
            *offset = n - idx;
            return sg;
        }
    }

    rcu_read_guard rcu;
    void* entry = radix_tree_find(&lookup->sg_iter_tree, n);
    *offset = 0;
    // A value entry holds the first index of its scatter entry, so a second lookup there yields
    // the entry itself.
    if (xa_is_value(entry)) {
        u32 base = xa_to_value(entry);
        entry = radix_tree_find(&lookup->sg_iter_tree, base);
        *offset = n - base;
    }
    return static_cast<sg_entry*>(entry);
}

page* vyra_gem_object_page_at(drm_vyra_gem_object* obj, u32 n)
{
    u32 offset;
    sg_entry* sg = vyra_gem_object_get_sg(obj, &obj->mm.get_page, n, &offset);
    return sg_entry_page(sg) + offset;
}

page* vyra_gem_object_dirty_page_at(drm_vyra_gem_object* obj, u32 n)
{
    page* pg = vyra_gem_object_page_at(obj, n);
    // mm.dirty already marks the object as a whole as written, so a page is marked singly only
    // while that bit is clear.
    if (!obj->mm.dirty)
        page_mark_dirty(pg);
    return pg;
}

u32 vyra_gem_object_dma_address_len(drm_vyra_gem_object* obj, u32 n, u32* len)
{
    u32 offset;
    sg_entry* sg = vyra_gem_object_get_sg(obj, &obj->mm.get_dma_page, n, &offset);
    // The length counts from page n to the end of its entry. For a DMA length of 0x10000 and
    // offset 3 it is 0xd000, and the returned address is 0x3000 past the entry's start.
    if (len)
        *len = sg_dma_length(sg) - (offset << PAGE_SHIFT);
    return sg->dma_address + (offset << PAGE_SHIFT);
}

u32 vyra_gem_object_dma_address(drm_vyra_gem_object* obj, u32 n)
{
    return vyra_gem_object_dma_address_len(obj, n, nullptr);
}

}  // namespace vmod
