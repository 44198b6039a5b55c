// Pages of buffer objects and kernel mappings of whole objects.
//
// A store's get_pages obtains the backing and installs it with
// vyra_gem_object_set_pages; the pages then stay until they are taken away
// (vyra_gem_object_unset_pages, by put, the shrinker or teardown), which
// happens only while nothing pins them. The object lock serialises
// obtaining and giving back; pins are counted with interrupts off, so an
// object that already has pages is pinned without the lock.
//
// Page n is found through a cached lookup: sequential lookups resume the
// forward walk where it stopped, earlier pages come from a tree.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"

#include <vantu/errno.h>

namespace vmod {

void vyra_gem_object_set_pages(drm_vyra_gem_object* obj, sg_list_table* pages, u32 sg_page_sizes);
// The previous mm.pages (null or an error value when there was no table).
sg_list_table* vyra_gem_object_unset_pages(drm_vyra_gem_object* obj);
// -EFAULT for a purgeable or purged object, else the store's get_pages.
[[nodiscard]] int vyra_gem_object_get_pages_raw(drm_vyra_gem_object* obj);

inline bool vyra_gem_object_has_pages(const drm_vyra_gem_object* obj) { return !IS_ERR_OR_NULL(obj->mm.pages); }
inline bool vyra_gem_object_has_pinned_pages(const drm_vyra_gem_object* obj)
{
    return atomic_read(&obj->mm.pages_pins) != 0;
}

// With the object locked: obtains pages when there are none, then one pin.
[[nodiscard]] int vyra_gem_object_pin_pages_locked(drm_vyra_gem_object* obj);
// One more pin of an object whose pages are pinned already (no lock);
// false when the count was 0.
inline bool vyra_gem_object_pin_pages_quick(drm_vyra_gem_object* obj)
{
    return atomic_inc_not_zero(&obj->mm.pages_pins);
}
// The same for callers that do not hold the lock (in a context of its own).
[[nodiscard]] int vyra_gem_object_lock_and_pin_pages(drm_vyra_gem_object* obj);
void vyra_gem_object_unpin_pages(drm_vyra_gem_object* obj);

// Gives the pages back: 0, or -EBUSY while they are pinned.
[[nodiscard]] int vyra_gem_object_put_pages(drm_vyra_gem_object* obj);
void vyra_gem_object_truncate(drm_vyra_gem_object* obj);
void vyra_gem_object_writeback(drm_vyra_gem_object* obj);

// With the object locked: pins the pages and returns a kernel mapping of
// the whole object (MAP_WB or MAP_WC, with MAP_OVERRIDE to replace a cached
// mapping of the other type), or an error value: -ENXIO without CPU access,
// -EBUSY when a mapping of the other type is cached and in use, -ENODEV
// when the type cannot be had, -ENOMEM, or the pages' error. On failure the
// pin count is as before.
void* vyra_gem_object_map_pinned(drm_vyra_gem_object* obj, u32 type);
// The same with the lock taken and released around it.
void* vyra_gem_object_lock_and_map(drm_vyra_gem_object* obj, u32 type);
// A user of the mapping is done: one pin less; the mapping stays cached.
inline void vyra_gem_object_unpin_map(drm_vyra_gem_object* obj) { vyra_gem_object_unpin_pages(obj); }
// Makes CPU writes of [offset, offset + size) of the mapping visible to the
// GPU.
void vyra_gem_object_flush_mapping(drm_vyra_gem_object* obj, u32 offset, u32 size);
// Removes the cached mapping and drops the pin it took.
void vyra_gem_object_drop_mapping(drm_vyra_gem_object* obj);

// Page n of an object with pinned pages: its scatter entry, and in *offset
// the page's position within the entry (in pages).
sg_entry* vyra_gem_object_get_sg(drm_vyra_gem_object* obj, vyra_gem_page_lookup* lookup, u32 n, u32* offset);
page* vyra_gem_object_page_at(drm_vyra_gem_object* obj, u32 n);
// The same, marked dirty unless mm.dirty says every page is.
page* vyra_gem_object_dirty_page_at(drm_vyra_gem_object* obj, u32 n);
u32 vyra_gem_object_dma_address(drm_vyra_gem_object* obj, u32 n);
// With len: the bytes of the entry from that page on.
u32 vyra_gem_object_dma_address_len(drm_vyra_gem_object* obj, u32 n, u32* len);

}  // namespace vmod
