// Buffer objects: allocation from the object cache, set-up by a backing
// store, coherency, the deferred free path, handle close, the migration
// queries, reading a page, and the frontbuffer notifications.
//
// Freeing runs in three steps: the last reference (any thread) pushes the
// object on the device's free list and counts it in mm.free_count; the free
// work on the driver's queue (or vyra_gem_flush_free_objects) tears it
// down; an RCU callback returns the storage to the cache and uncounts it.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

namespace vmod {

struct dma_buf_obj;
struct drm_file_priv;
struct vyra_device;

// The object cache; -ENOMEM when it cannot be made. The exit never runs on
// this host (the driver is never unloaded).
[[nodiscard]] int vyra_gem_object_module_init();
void vyra_gem_object_module_exit();

// A zeroed object with the driver's GEM functions, or null.
drm_vyra_gem_object* vyra_gem_object_raw_alloc();
// Back to the cache; only for objects that never became live.
void vyra_gem_object_free(drm_vyra_gem_object* obj);
// After the core set up the base: lists, trees, locks and lookups; ops and
// flags; madvise WILLNEED. The store then sets mem_flags, domains and
// cache level.
void vyra_gem_object_setup(drm_vyra_gem_object* obj, const vyra_gem_backing_ops* ops, u32 flags);

void vyra_gem_object_apply_cache_coherency(drm_vyra_gem_object* obj, u32 cache_level);
inline bool vyra_gem_object_backed_by_pages(const drm_vyra_gem_object* obj)
{
    return obj->mem_flags & MEM_STRUCT_PAGES;
}
inline bool vyra_gem_object_has_iomem(const drm_vyra_gem_object* obj) { return obj->mem_flags & MEM_IOMEM; }
inline bool vyra_gem_object_is_shrinkable(const drm_vyra_gem_object* obj) { return obj->ops->flags & OPS_SHRINKABLE; }
// The object whose mm.shrink_link this is.
inline drm_vyra_gem_object* vyra_gem_object_of_shrink_link(list_head* link)
{
    return reinterpret_cast<drm_vyra_gem_object*>(reinterpret_cast<u8*>(link) -
                                                  __builtin_offsetof(drm_vyra_gem_object, mm.shrink_link));
}

// The GEM functions the core calls.
void vyra_gem_object_free_deferred(drm_gem_obj* gem);
void vyra_gem_object_close(drm_gem_obj* gem, drm_file_priv* file);
extern const drm_gem_obj_funcs vyra_gem_object_funcs;

// The free list and its work; part of GEM set-up.
void vyra_gem_init_objects(vyra_device* dev);
// Tears down everything on the free list now, in the calling thread.
void vyra_gem_flush_free_objects(vyra_device* dev);
// Teardown of one object (also the TTM store's own destruction).
void vyra_gem_object_release_all(drm_vyra_gem_object* obj);
// The RCU callback of a torn-down object's free_node.rcu: the storage goes
// back to the cache and mm.free_count down. A store with its own
// delayed_free ends there too.
void vyra_gem_object_free_rcu(rcu_head* head);

// Migration.
bool vyra_gem_object_evictable(drm_vyra_gem_object* obj);
bool vyra_gem_object_migratable(const drm_vyra_gem_object* obj);
bool vyra_gem_object_can_migrate(drm_vyra_gem_object* obj, u32 id);
[[nodiscard]] int vyra_gem_object_migrate(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, u32 id);
bool vyra_gem_object_placement_possible(const drm_vyra_gem_object* obj, u32 type);

// Copies size bytes at offset out of the object; the caller keeps the
// pages pinned and the range within one page. 0, or -ENODEV without CPU
// access to the backing.
[[nodiscard]] int vyra_gem_object_read_from_page(drm_vyra_gem_object* obj, u64 offset, void* dst, int size);

// The object's frontbuffer tracker with a reference, or null.
frontbuffer_tracker* vyra_gem_object_frontbuffer_get(drm_vyra_gem_object* obj);
// Writes to a scanned-out object begin (invalidate) or are done (flush).
void vyra_gem_object_frontbuffer_flush(drm_vyra_gem_object* obj, u32 origin);
void vyra_gem_object_invalidate_frontbuffer(drm_vyra_gem_object* obj, u32 origin);

}  // namespace vmod
