// Pipe and transcoder registers as a pipe configuration holds them: the
// building blocks of the CRTC enable sequences and of the pipe readout.
// Each write programs exactly what the state says and each read fills
// exactly those fields; the order of the calls is the caller's.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"

#include <vantu/types.h>

namespace vmod {

// Transcoder timings of the adjusted mode's CRTC timings, with the vertical
// sync shift of an interlaced mode.
void transcoder_timings_write(const crtc_state* state);
// PIPESRC of the state's pipe.
void pipe_source_size_write(const crtc_state* state);
// Set 1 from m_n; set 2 from m2_n2 (may be null) when the state switches
// refresh rates and the transcoder has a second set.
void transcoder_m_n_write(const crtc_state* state, const intel_link_m_n* m_n, const intel_link_m_n* m2_n2);
// The CPU transcoder's timings copied to the PCH transcoder.
void pch_transcoder_timings_copy(const crtc_state* state, pipe pch_transcoder);
// PIPECONF of the GMCH displays (VALLEYVIEW and CHERRYVIEW among them).
void gmch_pipeconf_write(const crtc_state* state);
// PIPE_MISC (and on ALDERLAKE_P the scaler bubble counter in PIPE_MISC2).
void pipe_misc_write(const crtc_state* state);
// The bits per pixel the pipe's PIPEMISC holds (18, 24, 30, or 36 from
// display version 13); 0, with a warning, for another value.
int intel_pipemisc_read_bpp(intel_crtc* crtc);
// PIPE_CHICKEN with the underrun recovery of display version 13.
void pipe_chicken_write(const crtc_state* state);
// The PCH panel fitter, when the state enables it.
void pch_pfit_program(const crtc_state* state);
// Clock-gating workarounds of a pipe's scalers (read-modify-write).
void glk_scaler_clkgate_wa(vyra_device* dev, pipe pipe, bool on);
void icl_scaler_clkgate_wa(vyra_device* dev, pipe pipe, bool on);
void clkgate_bit8_wa(vyra_device* dev, pipe pipe, bool on);

// An IbexPeak PCH port that is off but still selects transcoder B is moved
// back to transcoder A.
enum class pch_port_kind : u8 { dp, hdmi };
void pch_port_pipe_select_sanitize(vyra_device* dev, output_port_reg port_reg, port port, pch_port_kind kind);
// IVYBRIDGE: pipe B's FDI lanes shared with pipe C (on) or all its own.
void fdi_bc_lane_split_set(vyra_device* dev, bool on);

// Readout: the adjusted mode's CRTC timings (and the interlace flag); the
// M/N sets (m2_n2 may be null); the PCH panel fitter; the primary plane's
// gamma and CSC enables; the port clock from the GMCH PLL's saved words.
void transcoder_timings_read(crtc_state* state);
void transcoder_m_n_read(vyra_device* dev, pipe pipe, transcoder cpu_transcoder, intel_link_m_n* m_n,
                         intel_link_m_n* m2_n2);
void pch_pfit_read(crtc_state* state);
void gmch_plane_colour_bits_read(crtc_state* state);
void gmch_port_clock_from_pll(crtc_state* state);

// The frame start delay as the 2-bit fields of PIPECONF and its kin take
// it (the delay minus one; the delay is 1 until display initialisation
// sets another).
u32 intel_framestart_delay_field(const vyra_device* dev);

// DSI transcoders (no horizontal and vertical blank registers, no timings
// from the pipe sequences).
inline bool transcoder_is_dsi(transcoder t) { return t == TRANSCODER_DSI_A || t == TRANSCODER_DSI_C; }

}  // namespace vmod
