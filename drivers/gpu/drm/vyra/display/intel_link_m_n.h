// Link M/N values of DisplayPort and FDI links: the data ratio (payload
// bits to link bits) and the link ratio (pixel clock to link clock) the
// transcoders need, their programming on the PCH and CPU transcoders, and
// the dot clock derived back from them.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/types.h>

namespace vmod {

// m / n reduced to values of at most 24 bits: N is 0x8000 with constant_n,
// else the smallest power of two not below n (at most 0x800000); M keeps
// the ratio. A zero n gives M and N 0.
void intel_compute_m_n_pair(u32 m, u32 n, u32* ret_m, u32* ret_n, bool constant_n);

// Both ratios of a link with the given bits per pixel and lanes, pixel
// and link clocks in kHz; tu 64.
void intel_compute_link_m_n_values(u32 bits_per_pixel, u32 lanes, u32 pixel_clock, u32 link_clock,
                                   intel_link_m_n* m_n, bool constant_n, bool fec);

// The DisplayPort M/N of the state: set 1 (with set 2 where the
// transcoder has one) or, with selector 1, set 2 alone.
inline constexpr int INTEL_DP_M_N_SET1 = 0;
inline constexpr int INTEL_DP_M_N_SET2 = 1;
void intel_dp_program_m_n(const crtc_state* state, int selector);
void intel_dp_read_m_n(intel_crtc* crtc, crtc_state* state);

// The FDI lanes a mode needs (bits per pixel plus 5 % overhead).
int ilk_required_lane_count(int pixel_clock, int link_bw, int bits_per_pixel);
// link_m x link frequency / link_n (kHz); 0 when link_n is 0.
int intel_dotclock_from_m_n(int link_freq, const intel_link_m_n* m_n);
// Warns when the FDI link's dot clock and the encoder's differ.
void intel_fdi_dotclock_check(vyra_device* dev, const crtc_state* state);

}  // namespace vmod
