// Temporary stand-ins for services of the DRM core that are not built yet.
// Each is replaced by its real implementation.
#include <drm/drm_auth.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_prime.h>
#include <drm/drm_syncobj.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/printk.h>

namespace vmod {

void drm_syncobj_table_setup(drm_file_priv* file) { file->syncobj_idr = idr_map_initial(1); }
void drm_syncobj_table_teardown(drm_file_priv* file) { idr_teardown(&file->syncobj_idr); }

void drm_prime_file_state_setup(drm_prime_file_state* state)
{
    mutex_setup(&state->lock, "&prime_fpriv->lock", nullptr);
    state->dmabufs = {};
    state->handles = {};
}

void drm_prime_file_state_teardown(drm_prime_file_state* state) { WARN_ON(state->dmabufs.node != nullptr); }
// Nothing is ever exported, so no handle has a cached buffer.
void drm_prime_cache_remove_handle(drm_prime_file_state*, u32) {}

// ---------------------------------------------------------------------------
// Requests of sync objects and PRIME: the core's ioctl table names them
// until their own code is in place. None of them is served yet.

int drm_ioctl_syncobj_create(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_destroy(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_handle_to_fd(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_fd_to_handle(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_wait(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_reset(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_signal(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_timeline_wait(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_query(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_transfer(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_syncobj_timeline_signal(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_prime_handle_to_fd(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_prime_fd_to_handle(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
