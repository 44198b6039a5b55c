// The display hook table: the per-platform operations of the display
// engine, in the device's field `display`. Every slot is filled once at
// load, before any display stage runs, and never changes afterwards.
// Callers test the optional slots for null and call the required ones
// unconditionally; the modeset core never tests the platform for these
// operations, it calls the slot.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct cdclk_config;
struct crtc_state;
struct display_atomic_state;
struct drm_kms_connector_state;
struct initial_plane_config;
struct intel_cdclk_global_state;
struct intel_crtc;
struct intel_encoder;
struct vyra_device;

struct intel_display_hook_table {
    // CD clock (filled by intel_cdclk_select_hooks).
    void (*read_cdclk)(vyra_device* dev, cdclk_config* out);
    // Null: the CD clock is fixed.
    void (*set_cdclk)(vyra_device* dev, const cdclk_config* config, pipe pipe);
    // kHz, or a negative error.
    int (*bw_min_cdclk)(display_atomic_state* state);
    // Watermarks (filled by intel_init_pm).
    int (*plane_fifo_size)(vyra_device* dev, int plane);
    int (*compute_pipe_wm)(display_atomic_state* state, intel_crtc* crtc);
    int (*compute_transition_wm)(display_atomic_state* state, intel_crtc* crtc);
    void (*program_initial_wm)(display_atomic_state* state, intel_crtc* crtc);
    void (*update_wm_in_commit)(display_atomic_state* state, intel_crtc* crtc);
    void (*program_final_wm)(display_atomic_state* state, intel_crtc* crtc);
    int (*compute_device_wm)(display_atomic_state* state);
    void (*update_wm_legacy)(intel_crtc* crtc);
    // CD clock again.
    int (*compute_cdclk)(intel_cdclk_global_state* cdclk_state);
    u8 (*cdclk_voltage_level)(int cdclk_khz);
    // Pipes (filled by intel_display_hooks_select). True when the pipe runs.
    bool (*read_pipe_config)(intel_crtc* crtc, crtc_state* out);
    void (*read_boot_plane_config)(intel_crtc* crtc, initial_plane_config* out);
    // Filled by intel_dpll_select_compute_hook.
    int (*compute_pipe_clock)(crtc_state* state);
    void (*pipe_enable_sequence)(display_atomic_state* state, intel_crtc* crtc);
    void (*pipe_disable_sequence)(display_atomic_state* state, intel_crtc* crtc);
    void (*commit_pipe_enables)(display_atomic_state* state);
    // Never filled, never read.
    void (*reserved_19)();
    // Audio (filled by intel_audio_select_codec_hooks).
    void (*audio_enable_codec)(intel_encoder* encoder, const crtc_state* state,
                               const drm_kms_connector_state* conn_state);
    void (*audio_disable_codec)(intel_encoder* encoder, const crtc_state* old_state,
                                const drm_kms_connector_state* old_conn_state);
    // Filled by intel_fdi_init_hook.
    void (*fdi_train_link)(intel_crtc* crtc, const crtc_state* state);
    // Filled by intel_pick_clock_gating_hook.
    void (*setup_clock_gating)(vyra_device* dev);
    // Filled by the interrupt set-up.
    void (*hotplug_irq_setup)(vyra_device* dev);
    // Colour management.
    int (*colour_check)(crtc_state* state);
    void (*colour_commit)(const crtc_state* state);
    void (*colour_load_luts)(const crtc_state* state);
    void (*colour_read_luts)(crtc_state* state);
};
static_assert(sizeof(intel_display_hook_table) == 29 * sizeof(void*), "29 slots");

// Fills the CD clock, audio, pipe clock, pipe readout and enable, FDI,
// commit-enable and boot-plane slots; a device without pipes keeps every
// slot null.
void intel_display_hooks_select(vyra_device* dev);

}  // namespace vmod
