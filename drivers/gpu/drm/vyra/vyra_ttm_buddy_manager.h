// The TTM resource manager of local-memory regions: resources are sets of
// buddy blocks. Each manager's allocator is used only under its lock.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_buddy.h"

#include <drm/ttm/ttm_resource.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct ttm_dev;

struct ttm_buddy_manager {
    ttm_res_manager manager;
    buddy_mm mm;
    list_head reserved;  // blocks taken out by reservation
    mutex lock;  // "&bman->lock"
    u64 default_page_size;
};

struct ttm_buddy_resource {
    ttm_res base;
    list_head blocks;
    buddy_mm* mm;
};

inline ttm_buddy_resource* to_ttm_buddy_resource(ttm_res* res)
{
    return container_of(res, &ttm_buddy_resource::base);
}

// The manager of a memory type over size bytes: 0, -ENOMEM, or the
// allocator's -EINVAL.
[[nodiscard]] int vyra_ttm_buddy_manager_init(ttm_dev* bdev, u32 type, bool use_page_arrays, u64 size,
                                              u64 default_page_size, u64 chunk_size);
// Evicts everything of the type and frees the manager: 0, or the eviction's
// error (the manager stays).
[[nodiscard]] int vyra_ttm_buddy_manager_fini(ttm_dev* bdev, u32 type);
// Takes exactly [start, start + size) bytes out of the manager for good.
[[nodiscard]] int vyra_ttm_buddy_manager_reserve(ttm_res_manager* man, u64 start, u64 size);

// The manager's functions: 0, -ENOMEM, -E2BIG for a resource larger than
// the manager, -ENOSPC without room.
int vyra_ttm_buddy_alloc(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res);
void vyra_ttm_buddy_free(ttm_res_manager* man, ttm_res* res);

}  // namespace vmod
