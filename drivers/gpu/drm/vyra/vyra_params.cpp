#include <drivers/gpu/drm/vyra/vyra_params.h>

namespace vmod {

vyra_param_block vyra_params = {
    .vbt_firmware = nullptr,
    .modeset = -1,
    .lvds_channel_mode = 0,
    .panel_use_ssc = -1,
    .vbt_sdvo_panel_type = -1,
    .enable_dc = -1,
    .enable_fbc = -1,
    .enable_psr = -1,
    .psr_safest_params = false,
    .enable_psr2_sel_fetch = false,
    .disable_power_well = -1,
    .enable_ips = 1,
    .invert_brightness = 0,
    .enable_guc = -1,
    .guc_log_level = -1,
    .guc_firmware_path = nullptr,
    .huc_firmware_path = nullptr,
    .dmc_firmware_path = nullptr,
    .mmio_debug = 0,
    .edp_vswing = 0,
    .reset = 3,
    .inject_probe_failure = 0,
    .fastboot = -1,
    .enable_dpcd_backlight = -1,
    .force_probe = "",
    .fake_lmem_start = 0,
    .request_timeout_ms = 20000,
    .enable_hangcheck = true,
    .load_detect_test = false,
    .force_reset_modeset_test = false,
    .error_capture = true,
    .disable_display = false,
    .verbose_state_checks = true,
    .nuclear_pageflip = false,
    .enable_dp_mst = true,
    .enable_gvt = false,
};

}  // namespace vmod
