// Temporary stand-ins for services of the display core that are not built
// yet. Each is replaced by its real implementation.
//
// The clock unit's clocks of VALLEYVIEW and CHERRYVIEW do what the display
// core will do, since the CD clock builds on them.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fw_takeover.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_quirks.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mode_config.h>

namespace vmod {

// Nothing computes a connector's ACPI device id: it keeps the zero it was
// created with.
u32 intel_connector_acpi_device_id(const drm_kms_connector*) { return 0; }

// The clock unit's clocks.
u32 vlv_hpll_vco_khz(vyra_device* dev)
{
    static constexpr u32 mhz[4] = {800, 1600, 2000, 2400};
    return mhz[vlv_cck_reg_read(dev, CCK_FUSE_REG) & CCK_FUSE_HPLL_FREQ_MASK] * 1000;
}

u32 vlv_cck_divided_clock(vyra_device* dev, const char* name, u32 reg, u32 ref_khz)
{
    u32 val = vlv_cck_reg_read(dev, reg);
    u32 divider = val & CCK_FREQUENCY_VALUES;
    if ((val & CCK_FREQUENCY_STATUS) != divider << CCK_FREQUENCY_STATUS_SHIFT)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s change in progress\n", name);
    return (2 * ref_khz + (divider + 1) / 2) / (divider + 1);
}

u32 vlv_cck_clock(vyra_device* dev, const char* name, u32 reg)
{
    u32 units = 1u << VLV_IOSF_SB_CCK;
    vlv_iosf_sb_acquire(dev, units);
    if (!dev->cdclk.hpll_vco_khz)
        dev->cdclk.hpll_vco_khz = vlv_hpll_vco_khz(dev);
    u32 khz = vlv_cck_divided_clock(dev, name, reg, dev->cdclk.hpll_vco_khz);
    vlv_iosf_sb_release(dev, units);
    return khz;
}

// ---------------------------------------------------------------------------
// The display at load and teardown: an empty mode configuration (released
// with the device), the VBT read and parsed, the power wells brought up
// (their own code), the quirks applied and the global state objects
// registered; the watermark readout after the (empty) hardware readout and
// IPC at the end. Nothing else of the display is set up yet, so there are no
// CRTCs, planes or outputs, no initial commit and nothing to register.

int intel_display_setup_noirq(vyra_device* dev)
{
    list_init(&dev->display_core.global_obj_list);
    if (int err = drm_mode_config_setup(&dev->drm))
        return err;
    if (!HAS_DISPLAY(dev))
        return 0;
    intel_bios_load_and_parse(dev);
    intel_power_domains_init_hw(dev, false);
    intel_quirks_apply(dev);
    int err = intel_cdclk_state_init(dev);
    if (!err)
        err = intel_dbuf_state_register(dev);
    if (!err)
        err = intel_bw_state_init(dev);
    if (err) {
        intel_global_objects_release(dev);
        intel_power_domains_unload(dev);
        intel_bios_release_parsed_data(dev);
    }
    return err;
}

int intel_display_setup_nogem(vyra_device* dev)
{
    if (HAS_DISPLAY(dev))
        intel_wm_readout_and_sanitize(dev);
    return 0;
}

int intel_display_setup_final(vyra_device* dev)
{
    if (HAS_DISPLAY(dev))
        intel_ipc_setup(dev);
    return 0;
}

void intel_display_register(vyra_device* dev) { intel_opregion_start(dev); }
void intel_display_unregister(vyra_device* dev) { intel_opregion_teardown(dev); }
void intel_display_teardown(vyra_device*) {}
void intel_display_teardown_noirq(vyra_device*) {}

void intel_display_teardown_nogem(vyra_device* dev)
{
    intel_global_objects_release(dev);
    if (!HAS_DISPLAY(dev))
        return;
    intel_power_domains_unload(dev);
    intel_bios_release_parsed_data(dev);
}

// The firmware's framebuffer is not taken over and its watermarks stay.
void intel_firmware_fb_takeover(vyra_device*) {}
void intel_watermarks_sanitise(vyra_device*) {}

}  // namespace vmod
