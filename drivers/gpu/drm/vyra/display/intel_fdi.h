// FDI links between the CPU and the PCH.
#pragma once

namespace vmod {

struct crtc_state;
struct intel_crtc;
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
void ilk_fdi_plls_on(const crtc_state* state);
void ilk_fdi_plls_off(intel_crtc* crtc);
void ilk_fdi_link_off(intel_crtc* crtc);
void ilk_fdi_train_normal(intel_crtc* crtc);

}  // namespace vmod
