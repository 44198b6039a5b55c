// Temporary stand-ins for services of the host integration that are not
// built yet. Each is replaced by its real implementation.
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <drm/drm_gem.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_glue.h>

namespace vmod {

// User mappings: nothing maps a buffer object into a program yet, so no
// mapping is ever recorded.
int zuv_user_map_add(drm_file_priv*, drm_gem_obj*, u32, u32, void (*)(drm_gem_obj*, void*), void*) { return -ENOENT; }
void zuv_user_map_release(zuv_user_map* map, bool)
{
    drm_gem_object_unref(map->obj);
    kfree(map);
}
int zuv_user_map_bo(drm_mmap_offset_manager*, zuv_drm_client*, zuv_bo_map_record*) { return -ENODEV; }

int vyra_fb_pages(drm_gem_obj*, u32*, u32, u32*) { return -ENODEV; }
void vyra_install_request_hooks() {}

}  // namespace vmod
