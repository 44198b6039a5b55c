// DisplayPort link training: repeaters (LTTPRs) in front of the sink and
// the fallback to lower link parameters.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct intel_dp;

// Finds the repeaters between source and sink, puts them into
// non-transparent mode and reads their capabilities, then reads the sink's
// receiver capabilities into dpcd. The repeater count (0 when none or not
// used), or -EIO when the sink's capabilities cannot be read.
int intel_dp_lttpr_probe(intel_dp* dp);
// The repeater count of the cached common capabilities (0 when none or
// invalid).
int intel_dp_lttpr_count(intel_dp* dp);
// Whether the PHY (DP_PHY_DPRX or repeater n) is the one the source drives.
bool intel_dp_phy_after_source(intel_dp* dp, int dp_phy);
// "DPRX" or "LTTPR %d", for messages.
inline constexpr usize INTEL_DP_PHY_NAME_SIZE = 10;
const char* intel_dp_phy_name(int dp_phy, char* buf, usize size);

// After a failed training at a rate and lane count: 0 when lower limits
// are set (or an eDP panel retries), -1 when nothing is left.
int intel_dp_lower_link_params(intel_dp* dp, int link_rate, int lane_count);

}  // namespace vmod
