// Operations on CRTC states that the check, the commit, the readout and
// the state comparison share: the hardware copy of the user request, the
// software view of a state read back from the hardware, the big-joiner
// slave state, the tolerant clock and M/N comparisons, and the mismatch and
// dump messages.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/types.h>

namespace vmod {

// The user request into the hardware copy: enable, active, modes, scaling
// filter and the colour blobs.
void crtc_state_hw_from_uapi(display_atomic_state* state, crtc_state* cs);
// The hardware copy's colour blobs from the state's own request, or for a
// big-joiner slave from its master's new state (nothing when the master is
// not in the update).
void crtc_state_colour_blobs_from_uapi(display_atomic_state* state, crtc_state* cs);
// The slave's state becomes its master's but for the slave's own request,
// scalers, PLL and CRC; 0 or -ENOMEM.
[[nodiscard]] int crtc_state_copy_bigjoiner_master(crtc_state* slave, const crtc_state* master);
// Enabled and active planes: the plane ids of the planes in the request.
void crtc_state_plane_masks_from_uapi(crtc_state* cs);

// Reads the pipe through the platform's hook; for a running pipe also
// marks it active and derives the software view.
bool intel_crtc_read_pipe_config(intel_crtc* crtc, crtc_state* cs);
// Pipe mode, modes and pixel rate of a state read back from the hardware.
void crtc_state_derive_from_readout(crtc_state* cs);
// The user timings of a mode from its CRTC timings, as a driver mode.
void intel_mode_user_timings_from_crtc(drm_kms_mode* out, const drm_kms_mode* in);
// The pipe's pixel rate with the PCH panel fitter's scaling; stored in the
// state and returned.
int pch_split_pipe_pixel_rate(crtc_state* cs);

// Adds the state of every plane on the CRTC's pipe whose id is in the mask.
[[nodiscard]] int intel_state_add_planes_by_id(display_atomic_state* state, intel_crtc* crtc, u8 plane_ids);
// Some enabled CRTC of the update drives a transcoder of the mask through
// a full modeset.
bool intel_transcoders_in_modeset(const display_atomic_state* state, u32 transcoders);
// The pipe runs in port sync: it has slave transcoders or a master.
bool intel_crtc_in_port_sync(const crtc_state* cs);

// Two clocks within about 5 % of their mean.
bool intel_clocks_close(s64 a, s64 b);
// Two M/N pairs describing the same ratio.
bool intel_m_n_pairs_match(u32 m, u32 n, u32 m2, u32 n2, bool exact);
bool intel_link_m_n_match(const intel_link_m_n* m_n, const intel_link_m_n* m2_n2, bool exact);

// A field of a pipe configuration that differs: a debug line in a fastset
// comparison, an error otherwise.
void crtc_config_report_mismatch(bool fastset, const intel_crtc* crtc, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void crtc_config_report_infoframe_mismatch(const vyra_device* dev, bool fastset, const char* name,
                                           const hdmi_infoframe_data* expected, const hdmi_infoframe_data* found);
void intel_infoframe_debug_dump(const vyra_device* dev, const hdmi_infoframe_data* frame);
void intel_m_n_debug_dump(const vyra_device* dev, const char* name, u32 lanes, const intel_link_m_n* m_n);
void intel_crtc_timings_debug_dump(const vyra_device* dev, const drm_kms_mode* mode);

}  // namespace vmod
