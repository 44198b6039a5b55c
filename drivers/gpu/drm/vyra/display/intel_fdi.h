// FDI links between the CPU and the PCH.
#pragma once

namespace vmod {

struct crtc_state;
struct intel_crtc;
struct intel_encoder;
struct vyra_device;

// The FDI bandwidth is short: the pipe is to be recomputed.
inline constexpr int INTEL_CONFIG_RETRY = 1;

// FDI lanes and M/N of a pipe that drives a PCH output: 0,
// INTEL_CONFIG_RETRY or a negative error.
[[nodiscard]] int intel_fdi_config_compute(intel_crtc* crtc, crtc_state* state);

// Fills the FDI training slot of the display hook table.
void intel_fdi_init_hook(vyra_device* dev);

// The PCH family's FDI: the receiver's and transmitter's PLLs on for the
// state's lanes, and off; the link off; the link from training to normal
// operation.
void intel_fdi_pll_on(const crtc_state* state);
void intel_fdi_pll_off(intel_crtc* crtc);
void intel_fdi_link_off(intel_crtc* crtc);
void intel_fdi_normal_mode(intel_crtc* crtc);

// HASWELL/BROADWELL: the FDI link from DDI E to the PCH's analog port,
// trained automatically over the encoder's translation entries (each
// tried twice); the transport is left sending normal pixels.
void hsw_fdi_train_auto(intel_encoder* encoder, const crtc_state* state);

}  // namespace vmod
