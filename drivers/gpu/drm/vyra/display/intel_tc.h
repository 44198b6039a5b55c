// Type-C ports (display version 11 on). A DDI port on a Type-C PHY carries
// DisplayPort wired as a fixed connector (legacy), in DP alternate mode
// over a USB-C connector, or tunnelled over Thunderbolt. The PHY is shared
// with the USB-C side through the flexible I/O adapter (FIA): the display
// takes ownership of it for the legacy and DP-alternate modes, uses only
// the lanes the FIA assigned, and keeps the PHY out of TC cold while it
// reads the FIA.
//
// Contract:
// - tc_lock (per port) guards the port's mode, its link count and every
//   access to its PHY. It is taken after a DISPLAY_CORE reference and
//   before the TC-cold one; the power-domain lock nests inside it.
// - The mode changes only inside the lock-and-sync of intel_tc_port_lock,
//   intel_tc_link_acquire and intel_tc_port_mode_refresh, and only while no
//   link is active: intel_tc_link_acquire pins it until
//   intel_tc_link_release.
// - A FIA register that reads all ones belongs to a PHY in TC cold and is
//   not taken as state.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct digital_port;
struct intel_encoder;

// "tbt-alt", "dp-alt", "legacy" by TC_PORT_* (intel_display_types.h).
const char* tc_port_mode_name(int mode);

// At port creation: the port's name, lock, legacy flag and FIA.
void intel_tc_port_setup(digital_port* dig_port, bool is_legacy);

// Around AUX transfers and other short uses: the mode follows the live
// status unless a link is active.
void intel_tc_port_lock(digital_port* dig_port);
void intel_tc_port_unlock(digital_port* dig_port);

// Around an active link (DDI enable to disable).
void intel_tc_link_acquire(digital_port* dig_port, int required_lanes);
void intel_tc_link_release(digital_port* dig_port);

// After the hardware readout at load: the mode the hardware is in and the
// links that run on it.
void intel_tc_port_sanitize_state(digital_port* dig_port);
// At output suspend and shutdown: a DP-alt PHY goes back to the USB-C side.
void intel_tc_port_mode_refresh(digital_port* dig_port);

// The port's connected hook: a sink is present in the port's mode.
bool intel_tc_port_is_connected(intel_encoder* encoder);
// tc_lock is held or a link is active.
bool intel_tc_port_ref_held(digital_port* dig_port);

// 1, 2 or 4: the lanes a DP-alt port may use; 4 in the other modes.
int intel_tc_port_fia_max_lane_count(digital_port* dig_port);
// The FIA's lane assignment and pin assignment of the port (4 bits each);
// TC cold must be blocked.
u32 intel_tc_port_get_lane_mask(digital_port* dig_port);
u32 intel_tc_pin_assignment(digital_port* dig_port);
// Enables the main-link lanes for a link of that many lanes.
void intel_tc_fia_lane_count_set(digital_port* dig_port, int required_lanes);

}  // namespace vmod
