// Temporary stand-ins for the MST port access until the topology manager is
// built: no channel is remote yet, and one marked so reaches no branch.
#include <drm/drm_dp_helper.h>
#include <vantu/errno.h>

namespace vmod {

int drm_dp_mst_remote_dpcd_read(dp_aux_channel*, u32, void*, usize) { return -ENODEV; }

int drm_dp_mst_remote_dpcd_write(dp_aux_channel*, u32, const void*, usize) { return -ENODEV; }

}  // namespace vmod
