// Leases of mode objects, as masters see them.
//
// Only what master handling calls is here so far; the lease requests and
// checks join it with the lease code.
#pragma once

namespace vmod {

struct drm_master_state;

// The root of the master's lessor chain.
drm_master_state* drm_lease_owner(drm_master_state* master);
// Revokes the leases of the master's whole lessee tree (takes the lease lock).
void drm_lease_revoke(drm_master_state* master);
// The lease half of a master's destruction (mode-setting devices only).
void drm_lease_destroy(drm_master_state* master);

}  // namespace vmod
