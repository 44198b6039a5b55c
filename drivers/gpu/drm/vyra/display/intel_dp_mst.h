// DisplayPort multi-stream transport.
#pragma once

namespace vmod {

struct crtc_state;

// The state drives an MST transcoder other than its MST master.
bool intel_dp_mst_is_slave_transcoder(const crtc_state* state);

}  // namespace vmod
