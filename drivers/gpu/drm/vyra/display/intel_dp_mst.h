// DisplayPort multi-stream transport: one stream encoder per pipe on each
// MST-capable DDI port, the connectors the port's topology manager asks
// for, and the enable and disable sequences of the streams around the
// shared link (payload allocation and the ACT handshake).
#pragma once

namespace vmod {

struct crtc_state;
struct digital_port;
struct intel_dp;

// Sets up the port's topology manager and its stream encoders, when the
// platform and the port can run MST; 0 or the manager's error. Called
// when the port's DP connector is created.
[[nodiscard]] int intel_dp_mst_stream_encoder_create(digital_port* dig_port, int conn_base_id);
// Destroys the port's MST topology manager when the port can run MST.
void intel_dp_mst_encoder_teardown(digital_port* dig_port);

// The state drives an MST transcoder other than its MST master.
bool intel_dp_mst_is_slave_transcoder(const crtc_state* state);
// The state drives its own MST master transcoder.
bool intel_dp_mst_is_master_trans(const crtc_state* state);
// The MST streams enabled on the port's link.
int intel_dp_mst_active_link_count(const digital_port* dig_port);
struct intel_dp;
struct mst_manager;
// The port's MST topology manager, null when the port has none.
mst_manager* intel_dp_mst_manager(intel_dp* dp);
// Switches the port's MST topology manager on or off, and whether it is on.
void intel_dp_mst_topology_switch(intel_dp* dp, bool on);
bool intel_dp_mst_topology_active(intel_dp* dp);

}  // namespace vmod
