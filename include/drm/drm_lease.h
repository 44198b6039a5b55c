// Leases of mode objects, as masters see them.
//
// Only what master handling calls is here so far; the lease requests and
// checks join it with the lease code.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_file_priv;
struct drm_master_state;

// The root of the master's lessor chain.
drm_master_state* drm_lease_owner(drm_master_state* master);
// True without a file, for a file without a master or whose master is no
// lessee; for a lessee only when the object id is leased.
bool drm_lease_object_held(drm_file_priv* file, u32 id);
// The CRTC mask renumbered to the CRTCs the file's lease makes visible.
u32 drm_lease_mask_crtcs(drm_file_priv* file, u32 crtcs_in);
// Revokes the leases of the master's whole lessee tree (takes the lease lock).
void drm_lease_revoke(drm_master_state* master);
// The lease half of a master's destruction (mode-setting devices only).
void drm_lease_destroy(drm_master_state* master);

}  // namespace vmod
