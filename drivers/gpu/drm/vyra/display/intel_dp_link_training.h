// DisplayPort link training: repeaters (LTTPRs) put in non-transparent
// mode, each trained from the source towards the sink, clock recovery then
// channel equalisation, and on failure lower link limits and a retry of
// the mode set. The port code installs the link hooks of intel_dp.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_dp;
struct work_item;

// Training pattern bytes (TRAINING_PATTERN_SET encoding).
inline constexpr u8 DP_TRAINING_PATTERN_DISABLE = 0;
inline constexpr u8 DP_TRAINING_PATTERN_1 = 1;
inline constexpr u8 DP_TRAINING_PATTERN_2 = 2;
inline constexpr u8 DP_TRAINING_PATTERN_3 = 3;
inline constexpr u8 DP_TRAINING_PATTERN_4 = 7;
inline constexpr u8 DP_LINK_SCRAMBLING_DISABLE = 0x20;

// Lane drive settings (TRAINING_LANEx_SET layout).
inline constexpr u8 DP_TRAIN_VOLTAGE_SWING_MASK = 0x03;
inline constexpr u8 DP_TRAIN_MAX_SWING_REACHED = 0x04;
inline constexpr u8 DP_TRAIN_PRE_EMPHASIS_MASK = 0x18;
inline constexpr u8 DP_TRAIN_MAX_PRE_EMPHASIS_REACHED = 0x20;
inline constexpr u8 DP_TRAIN_PRE_EMPH_LEVEL_2 = 2 << 3;
inline constexpr u8 DP_TRAIN_PRE_EMPH_LEVEL_3 = 3 << 3;

// The whole training for a state; failures arrange fallback and retry.
void intel_dp_train_link(intel_dp* dp, const crtc_state* cstate);
// After the stream is on: training done, patterns off at sink and source.
void intel_dp_end_link_training(intel_dp* dp, const crtc_state* cstate);
// Finds the repeaters between source and sink, puts them into
// non-transparent mode and reads their capabilities, then reads the sink's
// receiver capabilities into dpcd. The repeater count (0 when none or not
// used), or -EIO when the sink's capabilities cannot be read.
[[nodiscard]] int intel_dp_lttpr_probe(intel_dp* dp);
// The repeater count of the cached common capabilities (0 when none or
// invalid).
int intel_dp_lttpr_count(intel_dp* dp);
// "DPRX" or "LTTPR %d", for messages.
inline constexpr usize INTEL_DP_PHY_NAME_SIZE = 10;
const char* intel_dp_phy_name(int dp_phy, char* buf, usize size);
// Drive settings from the adjust requests of a link status.
void intel_dp_pick_train_levels(intel_dp* dp, const crtc_state* cstate, int phy, const u8* link_status);
void intel_dp_apply_train_pattern(intel_dp* dp, const crtc_state* cstate, u8 pattern);
void intel_dp_apply_signal_levels(intel_dp* dp, const crtc_state* cstate, int phy);
bool intel_dp_set_train_pattern(intel_dp* dp, const crtc_state* cstate, int phy, u8 pattern);
bool intel_dp_update_train_levels(intel_dp* dp, const crtc_state* cstate, int phy);
// Whether the source drives the PHY directly.
bool intel_dp_phy_after_source(intel_dp* dp, int phy);
void intel_dp_dump_link_status(intel_dp* dp, const u8* link_status);
// New limits after a failure at rate x lanes: 0 when set (or an eDP retry
// with the same ones), -1 when nothing is left.
int intel_dp_lower_link_params(intel_dp* dp, int rate, int lanes);
// The connector's modeset-retry work: link status bad, then a hot-plug
// event so that user space sets the mode again.
void intel_dp_modeset_retry_work_fn(work_item* work);

}  // namespace vmod
