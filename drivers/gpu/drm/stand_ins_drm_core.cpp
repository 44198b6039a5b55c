// Temporary stand-ins for services of the DRM core that are not built yet.
// Each is replaced by its real implementation.
#include <drm/drm_auth.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_lease.h>
#include <vantu/idr.h>
#include <vantu/printk.h>

namespace vmod {

// Leases: no lease can be made here, so every master is a root master
// without lessees.
drm_master_state* drm_lease_owner(drm_master_state* master)
{
    while (master->lessor)
        master = master->lessor;
    return master;
}

bool drm_lease_object_held(drm_file_priv* file, u32 id)
{
    if (!file || !file->master || !file->master->lessor)
        return true;
    return idr_lookup(&file->master->leases, id) != nullptr;
}

// No lessee exists, so every CRTC keeps its bit.
u32 drm_lease_mask_crtcs(drm_file_priv*, u32 crtcs_in) { return crtcs_in; }

void drm_lease_revoke(drm_master_state*) {}
void drm_lease_destroy(drm_master_state*) {}

}  // namespace vmod
