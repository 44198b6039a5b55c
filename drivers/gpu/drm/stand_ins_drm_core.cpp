// Temporary stand-ins for services of the DRM core that are not built yet.
// Each is replaced by its real implementation.
#include <drm/drm_auth.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_lease.h>
#include <drm/drm_prime.h>
#include <drm/drm_syncobj.h>
#include <drm/gpu_scheduler.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/printk.h>

namespace vmod {

// Buffer sharing has no file layer on this host: its init call always fails.
int dma_buf_subsystem_init() { return -ENOSYS; }
// No shared buffer is ever made here: nothing holds one to drop.
void dma_buf_drop(dma_buf_obj*) {}
int drm_sched_fence_cache_init() { return 0; }

// GEM: the global names; the mmap offsets come with their own code.
int drm_gem_setup(drm_dev* dev)
{
    mutex_setup(&dev->object_name_lock, "&dev->object_name_lock", nullptr);
    dev->object_name_idr = idr_map_initial(1);
    return 0;
}

// No handle can be made yet: the tables stay empty.
void drm_gem_file_handles_init(drm_dev*, drm_file_priv* file) { file->object_idr = idr_map_initial(1); }
void drm_gem_file_handles_release(drm_dev*, drm_file_priv* file) { idr_teardown(&file->object_idr); }
void drm_syncobj_table_setup(drm_file_priv* file) { file->syncobj_idr = idr_map_initial(1); }
void drm_syncobj_table_teardown(drm_file_priv* file) { idr_teardown(&file->syncobj_idr); }

void drm_prime_file_state_setup(drm_prime_file_state* state)
{
    mutex_setup(&state->lock, "&prime_fpriv->lock", nullptr);
    state->dmabufs = {};
    state->handles = {};
}

void drm_prime_file_state_teardown(drm_prime_file_state* state) { WARN_ON(state->dmabufs.node != nullptr); }

// Leases: no lease can be made here, so every master is a root master
// without lessees.
drm_master_state* drm_lease_owner(drm_master_state* master)
{
    while (master->lessor)
        master = master->lessor;
    return master;
}

void drm_lease_revoke(drm_master_state*) {}
void drm_lease_destroy(drm_master_state*) {}

}  // namespace vmod
