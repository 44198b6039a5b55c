// Internal objects: the driver's scratch objects (page tables, rings,
// scratch pages, display state buffers ...). No file stands behind them:
// their pages come straight from the page allocator in the largest
// power-of-two blocks it gives, their contents are valid only while the
// pages are pinned, and the shrinker may take the pages of an unpinned one
// at any time (the objects are volatile).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct sg_list_table;
struct vyra_device;
struct vyra_gem_backing_ops;

// An object of size bytes (a multiple of 4096) or an error value (-ENOMEM);
// it belongs to no region.
drm_vyra_gem_object* vyra_gem_object_new_internal(vyra_device* dev, u32 size);
// The same with another table, whose page operations are usually these.
drm_vyra_gem_object* vyra_gem_object_new_internal_with_ops(vyra_device* dev, const vyra_gem_backing_ops* ops,
                                                           u32 size);

// The store's page operations.
[[nodiscard]] int vyra_gem_internal_get_pages(drm_vyra_gem_object* obj);
void vyra_gem_internal_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages);

}  // namespace vmod
