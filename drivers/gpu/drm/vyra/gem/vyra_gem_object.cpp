// Buffer objects: the object cache, set-up, coherency, the three-step free
// path, handle close, the migration queries, page reads and frontbuffer
// notifications.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"

#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <drm/drm_prime.h>
#include <vantu/bitmap.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Storage of all buffer objects made by vyra_gem_object_raw_alloc. A normally freed object comes
// back by way of the deferred free list and an RCU callback, so it may stay allocated for some
// time after its last reference is gone.
obj_cache* gem_object_cache;

// Cache-line aligned objects, handed out zeroed.
constexpr u32 gem_object_cache_flags = 0x2000;
constexpr alloc_flags gem_object_alloc_flags = ALLOC_KERNEL | ALLOC_ZERO;
// Lookup tree nodes: may sleep, no warning when none can be had (the
// lookup then walks).
constexpr alloc_flags gem_page_lookup_tree_flags = ALLOC_KERNEL | ALLOC_NOWARN;

vyra_device* gem_object_device(const drm_vyra_gem_object* obj) { return to_vyra_device(obj->base.dev); }

// Starts a page lookup with an empty tree and no remembered position in the page list. An object
// has two of these, one for CPU pages and one for DMA addresses, each with its own lock.
void gem_page_lookup_setup(vyra_gem_page_lookup* lookup, const char* name)
{
    lookup->sg_iter_pos = nullptr;
    lookup->sg_iter_idx = 0;
    lookup->sg_iter_tree = {gem_page_lookup_tree_flags, nullptr};
    mutex_setup(&lookup->sg_iter_lock, name, nullptr);
}

drm_vyra_gem_object* gem_object_of_free_node(vyra_gem_free_node* node)
{
    return container_of(node, &drm_vyra_gem_object::free_node);
}

// The work item is embedded in the memory state, which is embedded in the device, so two steps
// outward lead from the one to the other without a stored pointer.
void vyra_gem_free_work(work_item* work)
{
    vyra_gem_mm_state* mm = container_of(work, &vyra_gem_mm_state::free_work);
    vyra_gem_flush_free_objects(container_of(mm, &vyra_device::mm));
}

// Unbinds and drops every VMA of the object. The VMA lock is dropped around
// each one: the unbind takes the space's mutex and may sleep.
void gem_object_free_vmas(drm_vyra_gem_object* obj)
{
    // Each round takes the head of the list afresh, because the list may have changed while the
    // lock was dropped. The loop ends only when the list is empty, so releasing a VMA must also
    // unlink it from the object.
    spin_lock(&obj->vma_lock);
    while (!list_empty(&obj->vma_list)) {
        vyra_vma* vma = vyra_vma_from_obj_link(obj->vma_list.next);
        spin_unlock(&obj->vma_lock);
        mutex* vm_mutex = vyra_vma_vm_mutex(vma);
        zuv_mutex_acquire(vm_mutex);
        // The object has no users left, so leftover pins are cleared; a pinned VMA could not be
        // unbound. The space's mutex covers both steps.
        vyra_vma_clear_pin_count(vma);
        WARN_ON(__vyra_vma_unbind(vma));
        zuv_mutex_release(vm_mutex);
        vyra_vma_put(vma);
        spin_lock(&obj->vma_lock);
    }
    spin_unlock(&obj->vma_lock);
}

void gem_object_free_mmaps(drm_vyra_gem_object* obj)
{
    // User mappings are revoked before their fake offsets are released: otherwise an offset could
    // go to another object while old entries still pointed at this one.
    if (obj->mmap_fault_count)
        vyra_gem_object_release_mmap_gtt(obj);
    if (rb_tree_empty(&obj->mmo_tree))
        return;
    vyra_gem_object_release_mmap_offset(obj);
    drm_mmap_offset_manager* mgr = obj->base.dev->vma_offset_manager;
    // In postorder both children come before their parent, and the next node is fetched before the
    // current one is freed, so the walk does not touch freed memory. The tree is then emptied in
    // one step without rebalancing.
    rb_tree_node* node = rb_postorder_first(&obj->mmo_tree);
    while (node) {
        rb_tree_node* next = rb_postorder_next(node);
        vyra_mmap_offset* mmo = rb_entry(node, &vyra_mmap_offset::offset);
        drm_vma_offset_release(mgr, &mmo->vma_node);
        kfree(mmo);
        node = next;
    }
    obj->mmo_tree = {};
}

}  // namespace

// The DRM core's way into this driver. Dropping the last reference calls
// vyra_gem_object_free_deferred, which only queues the object, and closing a handle calls
// vyra_gem_object_close.
const drm_gem_obj_funcs vyra_gem_object_funcs = {
    .free = vyra_gem_object_free_deferred,
    .open = nullptr,
    .close = vyra_gem_object_close,
    .print_info = nullptr,
    .export_buf = vyra_gem_prime_export,
    .pin = nullptr,
    .unpin = nullptr,
    .get_sg_table = nullptr,
    .vmap = nullptr,
    .vunmap = nullptr,
    .mmap = nullptr,
    .vm_ops = nullptr,
};

int vyra_gem_object_module_init()
{
    gem_object_cache = obj_cache_create("drm_vyra_gem_object", sizeof(drm_vyra_gem_object), 8,
                                        gem_object_cache_flags, nullptr);
    return gem_object_cache ? 0 : -ENOMEM;
}

void vyra_gem_object_module_exit()
{
    obj_cache_destroy(gem_object_cache);
    gem_object_cache = nullptr;
}

// The memory comes back zeroed, and vyra_gem_object_setup relies on that: it sets only what must
// differ from zero, plus the locks, lists and trees. Returns null when no memory is left.
drm_vyra_gem_object* vyra_gem_object_raw_alloc()
{
    auto* obj = static_cast<drm_vyra_gem_object*>(obj_cache_alloc(gem_object_cache, gem_object_alloc_flags));
    if (!obj)
        return nullptr;
    obj->base.funcs = &vyra_gem_object_funcs;
    return obj;
}

void vyra_gem_object_free(drm_vyra_gem_object* obj) { obj_cache_free(gem_object_cache, obj); }

// Must run before the object is put on a list or looked up by others. The lists are made empty
// rather than left zero, because the empty tests and deletions need heads that point at
// themselves.
void vyra_gem_object_setup(drm_vyra_gem_object* obj, const vyra_gem_backing_ops* ops, u32 flags)
{
    spin_lock_setup(&obj->vma_lock);
    list_init(&obj->vma_list);
    obj->vma_tree = {};
    spin_lock_setup(&obj->lut_lock);
    list_init(&obj->lut_list);
    list_init(&obj->ww_link);
    list_init(&obj->mmap_fault_link);
    spin_lock_setup(&obj->mmo_lock);
    obj->mmo_tree = {};
    list_init(&obj->mm.shrink_link);
    list_init(&obj->mm.region_link);

    obj->ops = ops;
    obj->flags = flags;
    obj->mm.madvise = VYRA_MADV_WILLNEED;

    gem_page_lookup_setup(&obj->mm.get_page, "&obj->mm.get_page.lock");
    gem_page_lookup_setup(&obj->mm.get_dma_page, "&obj->mm.get_dma_page.lock");
}

// A cached level makes CPU reads and writes coherent. Uncached with a shared last-level cache
// leaves only reads coherent, and without one neither is. Whenever writes are not coherent the
// object starts out as cache-dirty, so that a flush comes before the GPU reads it.
void vyra_gem_object_apply_cache_coherency(drm_vyra_gem_object* obj, u32 cache_level)
{
    obj->cache_level = cache_level;
    if (cache_level != VYRA_CACHE_NONE)
        obj->cache_coherent = VYRA_COHERENT_READ | VYRA_COHERENT_WRITE;
    else if (INTEL_INFO(gem_object_device(obj))->has_llc)
        obj->cache_coherent = VYRA_COHERENT_READ;
    else
        obj->cache_coherent = 0;
    obj->cache_dirty = !(obj->cache_coherent & VYRA_COHERENT_WRITE);
}

// ---------------------------------------------------------------------------
// Freeing.

void vyra_gem_object_free_deferred(drm_gem_obj* gem)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    vyra_device* dev = gem_object_device(obj);

    atomic_inc(&dev->mm.free_count);
    // The shrinker must no longer find the object on its lists.
    vyra_gem_object_make_unshrinkable(obj);
    // One work drains the whole list: only the push onto an empty list
    // queues it.
    if (llist_push(&obj->free_node.freed, &dev->mm.free_list))
        queue_work_item(WORK_CPU_ANY, dev->wq, &dev->mm.free_work);
}

// Runs after the grace period, when no RCU reader can still hold a pointer to the object. The cast
// needs the RCU head to be at the start of the free node. The device is read first, because the
// object is gone when the count is lowered.
void vyra_gem_object_free_rcu(rcu_head* head)
{
    drm_vyra_gem_object* obj = gem_object_of_free_node(reinterpret_cast<vyra_gem_free_node*>(head));
    vyra_device* dev = gem_object_device(obj);
    dma_resv_teardown(&obj->base.own_resv);
    vyra_gem_object_free(obj);
    atomic_dec(&dev->mm.free_count);
}

void vyra_gem_init_objects(vyra_device* dev)
{
    llist_init(&dev->mm.free_list);
    work_item_setup(&dev->mm.free_work, vyra_gem_free_work);
}

void vyra_gem_flush_free_objects(vyra_device* dev)
{
    // Takes the whole list in one step, so objects pushed meanwhile form a new list and queue the
    // work again. The safe walk reads the next link beforehand, since the current object may be
    // freed before the loop goes on.
    llist_link* chain = llist_take_all(&dev->mm.free_list);
    llist_link* pos;
    llist_link* next;
    llist_for_each_safe(pos, next, chain) {
        drm_vyra_gem_object* obj = gem_object_of_free_node(reinterpret_cast<vyra_gem_free_node*>(pos));
        // Such a backing store takes over the rest of the free, including the release and the
        // return of the storage; nothing below is done for it.
        if (obj->ops->delayed_free) {
            obj->ops->delayed_free(obj);
            continue;
        }
        vyra_gem_object_release_all(obj);
        // RCU lookups may still see the object: its storage goes back
        // after they are done.
        call_rcu(&obj->free_node.rcu, vyra_gem_object_free_rcu);
        zuv_resched_point();
    }
}

// Takes apart everything the object owns except its storage. The order matters: GPU bindings and
// user mappings go first because both refer to the pages, and the shared reservation goes last.
void vyra_gem_object_release_all(drm_vyra_gem_object* obj)
{
    gem_object_free_vmas(obj);
    gem_object_free_mmaps(obj);

    // Nobody is left who could drop a pin, and a pinned object would keep its pages, so the count
    // is forced to 0 before they are put.
    atomic_set(&obj->mm.pages_pins, 0);
    (void)vyra_gem_object_put_pages(obj);

    bitmap_release(obj->bit_17);
    obj->bit_17 = nullptr;

    if (obj->base.import_attach)
        drm_prime_import_destroy(&obj->base, nullptr);
    drm_gem_offset_drop(&obj->base);

    if (obj->ops->release)
        obj->ops->release(obj);
    // Only a list of more than one region is freed as the object's own; with a single placement
    // the pointer is left alone.
    if (obj->mm.n_placements > 1)
        kfree(obj->mm.placements);
    if (obj->resv_shared_from)
        vyra_vm_resv_put(obj->resv_shared_from);
}

// ---------------------------------------------------------------------------
// Handle close.

void vyra_gem_object_close(drm_gem_obj* gem, drm_file_priv* file)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    list_head closing;
    list_init(&closing);

    // The bookmark keeps the walk's place while the lock is let go between
    // entries; other walks' bookmarks (no context) are passed over.
    vyra_lut_handle bookmark = {};
    spin_lock(&obj->lut_lock);
    list_head* pos = obj->lut_list.next;
    while (pos != &obj->lut_list) {
        list_head* next = pos->next;
        vyra_lut_handle* lut = list_entry(pos, &vyra_lut_handle::obj_link);
        if (lut->ctx && vyra_gem_context_owned_by(lut->ctx, file)) {
            // Keeps the context alive after the lock is dropped; the closing loop puts this
            // reference once the lookup is removed.
            vyra_gem_context_get(lut->ctx);
            list_del(&lut->obj_link);
            list_add_tail(&lut->obj_link, &closing);
        }
        if (next != &obj->lut_list) {
            list_add_tail(&bookmark.obj_link, next);
            spin_unlock(&obj->lut_lock);
            zuv_resched_point();
            spin_lock(&obj->lut_lock);
            // The entry that was next may have gone while the lock was free, so the place is read
            // again from the bookmark, which no other walk removes.
            next = bookmark.obj_link.next;
            list_del(&bookmark.obj_link);
        }
        pos = next;
    }
    spin_unlock(&obj->lut_lock);

    spin_lock(&obj->mmo_lock);
    for (rb_tree_node* n = rb_leftmost_node(&obj->mmo_tree); n; n = rb_successor(n))
        drm_vma_node_withdraw_file(&rb_entry(n, &vyra_mmap_offset::offset)->vma_node, file);
    spin_unlock(&obj->mmo_lock);

    while (vyra_lut_handle* lut = list_first_entry_or_null(&closing, &vyra_lut_handle::obj_link)) {
        list_del(&lut->obj_link);
        vyra_gem_context* ctx = lut->ctx;
        vyra_gem_context_lut_close(ctx, lut->handle);
        vyra_gem_context_put(ctx);
        vyra_lut_handle_free(lut);
        // Each lookup entry held a reference on the object, so one is dropped per entry. The
        // caller's own reference keeps the object alive through the loop.
        vyra_gem_object_put(obj);
    }
}

// ---------------------------------------------------------------------------
// Migration.

bool vyra_gem_object_evictable(drm_vyra_gem_object* obj)
{
    s32 pins = atomic_read(&obj->mm.pages_pins);
    if (!pins)
        return true;
    // Pins that bound VMAs hold on the pages do not keep the object in place.
    irq_lock_guard vmas(&obj->vma_lock);
    for (list_head* l = obj->vma_list.next; l != &obj->vma_list; l = l->next) {
        vyra_vma* vma = vyra_vma_from_obj_link(l);
        if (vyra_vma_is_pinned(vma))
            return false;
        if (vyra_vma_has_pages(vma))
            pins--;
    }
    WARN_ON(pins < 0);
    return pins == 0;
}

bool vyra_gem_object_migratable(const drm_vyra_gem_object* obj)
{
    return obj->mm.region && obj->mm.n_placements > 1;
}

// An object already in the target region passes even if it is pinned. Otherwise it must be
// evictable and its store able to migrate. Objects made by user space may go only to regions on
// their placement list; the driver's own may go anywhere.
bool vyra_gem_object_can_migrate(drm_vyra_gem_object* obj, u32 id)
{
    if (id >= VYRA_MAX_REGIONS)
        return false;
    gpu_memory_region* target = gem_object_device(obj)->mm.regions[id];
    if (!target)
        return false;
    if (obj->mm.region == target)
        return true;
    if (!vyra_gem_object_evictable(obj) || !obj->ops->migrate)
        return false;
    if (!(obj->flags & OBJ_USER))
        return true;
    for (s32 i = 0; i < obj->mm.n_placements; i++)
        if (obj->mm.placements[i] == target)
            return true;
    return false;
}

int vyra_gem_object_migrate(drm_vyra_gem_object* obj, vyra_gem_ww_ctx*, u32 id)
{
    if (!vyra_gem_object_can_migrate(obj, id))
        return -EINVAL;
    gpu_memory_region* target = gem_object_device(obj)->mm.regions[id];
    // Without a migrate operation the only success is staying where it is. With one, the operation
    // is called even if the target is the current region.
    if (!obj->ops->migrate)
        return obj->mm.region == target ? 0 : -EINVAL;
    return obj->ops->migrate(obj, target);
}

bool vyra_gem_object_placement_possible(const drm_vyra_gem_object* obj, u32 type)
{
    // Without a placement list the answer comes from what backs the object now: I/O memory counts
    // as local, pages as system memory.
    if (!obj->mm.n_placements) {
        switch (type) {
        case INTEL_MEMORY_LOCAL:
            return vyra_gem_object_has_iomem(obj);
        case INTEL_MEMORY_SYSTEM:
            return vyra_gem_object_has_pages(obj);
        default:
            return false;
        }
    }
    for (s32 i = 0; i < obj->mm.n_placements; i++)
        if (obj->mm.placements[i]->type == type)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Reading a page.

int vyra_gem_object_read_from_page(drm_vyra_gem_object* obj, u64 offset, void* dst, int size)
{
    u32 n = static_cast<u32>(offset >> PAGE_SHIFT);
    u32 in_page = static_cast<u32>(offset & (PAGE_SIZE - 1));

    if (vyra_gem_object_backed_by_pages(obj)) {
        auto* vaddr = static_cast<u8*>(kmap_local_with_prot(vyra_gem_object_page_at(obj, n), host_pg_kernel_rw));
        // If CPU reads are not coherent, the cache may hold stale lines for data the GPU wrote;
        // flushing the range makes the copy read memory.
        if (!(obj->cache_coherent & VYRA_COHERENT_READ))
            drm_cache_flush_range(vaddr + in_page, static_cast<usize>(size));
        memcpy(dst, vaddr + in_page, static_cast<usize>(size));
        kunmap_local_addr(vaddr);
        return 0;
    }
    if (vyra_gem_object_has_iomem(obj)) {
        const gpu_memory_region* mem = obj->mm.region;
        // The region's mapping starts at range.start, so the DMA address is made relative to it.
        // Example: offset 0x3010 is page 3, byte 0x10; with that page at 0x80005000 and the region
        // at 0x80000000, the copy starts at 0x5010.
        u32 from = vyra_gem_object_dma_address(obj, n) - mem->range.start + in_page;
        drm_kernel_map to = {dst, false};
        drm_kernel_map src = {static_cast<u8*>(mem->io_map.vaddr) + from, true};
        drm_copy_from_write_combined(&to, &src, static_cast<usize>(size));
        return 0;
    }
    return -ENODEV;
}

// ---------------------------------------------------------------------------
// Frontbuffer notifications.

// The object's frontbuffer tracker with a reference, or null. A tracker
// whose count reached 0 is on its way out and counts as none.
frontbuffer_tracker* vyra_gem_object_frontbuffer_get(drm_vyra_gem_object* obj)
{
    // A cheap first look for the common object without a tracker; the pointer is not followed, so
    // no ordering is needed.
    if (!__atomic_load_n(&obj->frontbuffer, __ATOMIC_RELAXED))
        return nullptr;
    rcu_read_guard rcu;
    for (;;) {
        frontbuffer_tracker* front = __atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE);
        if (!front || !refcount_acquire_unless_zero(&front->refcount))
            return nullptr;
        // The tracker may have been replaced between reading the pointer and taking the reference.
        // If the object no longer points to it, the reference is given back and the loop starts
        // again with the new one.
        if (front == __atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE))
            return front;
        intel_frontbuffer_release_ref(front);
    }
}

void vyra_gem_object_frontbuffer_flush(drm_vyra_gem_object* obj, u32 origin)
{
    frontbuffer_tracker* front = vyra_gem_object_frontbuffer_get(obj);
    if (!front)
        return;
    // The bits tell which frontbuffers show the object. With none set there is nobody to notify,
    // but the reference still has to be dropped.
    if (u32 bits = static_cast<u32>(atomic_read(&front->bits)))
        intel_frontbuffer_flush_bits(front, origin, bits);
    intel_frontbuffer_release_ref(front);
}

void vyra_gem_object_invalidate_frontbuffer(drm_vyra_gem_object* obj, u32 origin)
{
    frontbuffer_tracker* front = vyra_gem_object_frontbuffer_get(obj);
    if (!front)
        return;
    if (u32 bits = static_cast<u32>(atomic_read(&front->bits)))
        intel_frontbuffer_invalidate_bits(front, origin, bits);
    intel_frontbuffer_release_ref(front);
}

}  // namespace vmod
