// Temporary stand-ins for services of the host integration that are not
// built yet. Each is replaced by its real implementation.
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <drm/drm_gem.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_glue.h>

namespace vmod {

int vyra_fb_pages(drm_gem_obj*, u32*, u32, u32*) { return -ENODEV; }

}  // namespace vmod
