// Temporary stand-ins for services of the DRM core that are not built yet.
// Each is replaced by its real implementation.
#include <drm/drm_drv.h>
#include <drm/gpu_scheduler.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>

namespace vmod {

// Buffer sharing has no file layer on this host: its init call always fails.
int dma_buf_subsystem_init() { return -ENOSYS; }
// No shared buffer is ever made here: nothing holds one to drop.
void dma_buf_drop(dma_buf_obj*) {}
int drm_subsystem_init() { return 0; }
int drm_sched_fence_cache_init() { return 0; }
const char* zuv_drm_driver_name(const drm_dev*) { return "vyra"; }

}  // namespace vmod
