// The driver's parameter block: one global instance with the built-in
// defaults, partly overridden by the host integration before the module
// starts; each device works on its own copy. Beside it the mitigations
// word.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_param_block {
    const char* vbt_firmware;
    s32 modeset;
    s32 lvds_channel_mode;
    s32 panel_use_ssc;
    s32 vbt_sdvo_panel_type;
    s32 enable_dc;
    s32 enable_fbc;
    s32 enable_psr;
    bool psr_safest_params;
    bool enable_psr2_sel_fetch;
    s32 disable_power_well;
    s32 enable_ips;
    s32 invert_brightness;
    s32 enable_guc;
    s32 guc_log_level;
    const char* guc_firmware_path;
    const char* huc_firmware_path;
    const char* dmc_firmware_path;
    s32 mmio_debug;
    s32 edp_vswing;
    u32 reset;
    u32 inject_probe_failure;
    s32 fastboot;
    s32 enable_dpcd_backlight;
    const char* force_probe;
    u32 fake_lmem_start;
    u32 request_timeout_ms;
    bool enable_hangcheck;
    bool load_detect_test;
    bool force_reset_modeset_test;
    bool error_capture;
    bool disable_display;
    bool verbose_state_checks;
    bool nuclear_pageflip;
    bool enable_dp_mst;
    bool enable_gvt;
};

extern vyra_param_block vyra_params;

struct drm_print_sink;

// Copies every field; the copy owns duplicates of the strings (a string
// that cannot be duplicated is left null).
void vyra_params_clone(vyra_param_block* dest, const vyra_param_block* src);
// Frees a copy's strings and sets them to null.
void vyra_params_release(vyra_param_block* params);
// One "vyra.name=value" line per field, in the block's order.
void vyra_params_print_all(const vyra_param_block* params, drm_print_sink* p);

// Mitigations: bit 0 clears residual GPU state between contexts; bit 31
// says no explicit choice was made. All ones at start.
inline constexpr u32 VYRA_MITIGATE_RESIDUALS = 1u << 0;
inline constexpr u32 VYRA_MITIGATE_AUTO = 1u << 31;
extern u32 vyra_mitigations;

// "auto" or "off" first, then comma-separated words, each optionally led by
// "!" or "no" to turn it off: 0, -ENOMEM or -EINVAL (the word is left
// unchanged).
[[nodiscard]] int vyra_mitigations_parse(const char* text);
// The word as that text, ending in a line feed: characters written into buf
// (4096 bytes).
int vyra_mitigations_format(char* buf);
bool vyra_mitigation_residuals_enabled();

}  // namespace vmod
