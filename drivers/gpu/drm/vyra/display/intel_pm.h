// Watermark and clock-gating hook selection.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct display_atomic_state;
struct intel_crtc;
struct crtc_state;
struct intel_ddb_range;
struct intel_plane;
struct vyra_device;

// Whether ddb overlaps any of the count entries but the one at ignore.
bool skl_ddb_allocation_overlaps(const intel_ddb_range* ddb, const intel_ddb_range* entries, int count, int ignore);

// Writes a universal plane's watermark levels and DBUF share for the CRTC
// state; inside the register section.
void skl_program_plane_wm(intel_plane* plane, const crtc_state* cstate);

// Reads the memory latencies and fills the watermark slots of the display
// hook table.
void intel_init_pm(vyra_device* dev);
// Fills the clock-gating slot.
void intel_pick_clock_gating_hook(vyra_device* dev);

// The highest watermark level index of the platform.
int intel_wm_max_level(const vyra_device* dev);
// Bytes fetched during the latency (0.1 us), in whole lines.
u32 intel_wm_method2(u32 pixel_rate_khz, u32 htotal, u32 width, u32 cpp, u32 latency);
// SAGV and QGV points around the plane updates of a commit.
void intel_sagv_before_plane_update(display_atomic_state* state);
void intel_sagv_after_plane_update(display_atomic_state* state);
struct intel_bw_global_state;
bool intel_sagv_allowed(const vyra_device* dev, const intel_bw_global_state* bw_state);
// Isochronous priority control.
void intel_ipc_setup(vyra_device* dev);
void intel_ipc_program(vyra_device* dev);
// Probe: the device is not runtime-suspended and holds no runtime-PM
// reference.
void intel_runtime_pm_state_reset(vyra_device* dev);
// Runs the clock-gating slot; on suspend undoes the LPT-LP PCH gating.
void intel_apply_clock_gating(vyra_device* dev);
void intel_pch_clock_gating_suspend(vyra_device* dev);

// ALDERLAKE_P: the commit's DBUF state joins the MBUS.
bool intel_dbuf_mbus_joined(const display_atomic_state* state);
// GMCH self-refresh on or off; whether it was on.
bool intel_wm_set_self_refresh(vyra_device* dev, bool enable);
// The same without the watermark mutex and the register image, for the
// watermark programming that holds the mutex.
bool intel_self_refresh_write(vyra_device* dev, bool enable);
// The legacy watermark update of the CRTC through the display hook table.
void intel_wm_legacy_update(intel_crtc* crtc);

// The PCH family's low-power watermarks off; whether any was on.
bool ilk_disable_lp_wm(vyra_device* dev);

// The watermark readout and sanitising of the platform's family, after the
// hardware state readout at load.
void intel_wm_readout_and_sanitize(vyra_device* dev);

// The older watermark families, as intel_init_pm installs them.
int ilk_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc);
int ilk_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc);
void ilk_wm_initial_program(display_atomic_state* state, intel_crtc* crtc);
void ilk_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc);
int vlv_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc);
int vlv_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc);
void vlv_wm_initial_program(display_atomic_state* state, intel_crtc* crtc);
void vlv_fifo_split_program(display_atomic_state* state, intel_crtc* crtc);
void vlv_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc);
int g4x_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc);
int g4x_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc);
void g4x_wm_initial_program(display_atomic_state* state, intel_crtc* crtc);
void g4x_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc);
void pnv_wm_legacy_update(intel_crtc* crtc);
void i965_wm_legacy_update(intel_crtc* crtc);
void i9xx_wm_legacy_update(intel_crtc* crtc);
void i845_wm_legacy_update(intel_crtc* crtc);
int i9xx_fifo_size_read(vyra_device* dev, int plane);
int i845_fifo_size_read(vyra_device* dev, int plane);
int i830_fifo_size_read(vyra_device* dev, int plane);
// PINEVIEW's self-refresh latencies for the memory: the matching row, or
// null.
struct cxsr_latency;
const cxsr_latency* pnv_find_cxsr_latency(bool desktop, bool ddr3, u32 fsb_mhz, u32 mem_mhz);
// Readout and sanitising of the older families.
void g4x_wm_readout(vyra_device* dev);
void g4x_wm_sanitize(vyra_device* dev);
void vlv_wm_readout(vyra_device* dev);
void vlv_wm_sanitize(vyra_device* dev);
void ilk_wm_readout(vyra_device* dev);

}  // namespace vmod
