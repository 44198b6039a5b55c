// The HDMI connector of a digital port: its creation with the DDC pin and
// properties, detection over DDC (EDID, DP dual-mode adaptors), its modes
// and their validation against the TMDS limits.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <runtime/printk_file.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The EDID's video input definition: bit 7 set for a digital input.
constexpr u32 hdmic_edid_input_byte = 20;

// Goes through the connector's encoder to the digital port, so that link must be in place before
// any caller gets here. intel_hdmi_connector_create takes the HDMI state straight from the port it
// was given and binds the encoder near its end.
intel_hdmi_port* hdmic_port(drm_kms_connector* connector)
{
    return &intel_encoder_to_dig_port(to_driver_connector(connector)->encoder)->hdmi;
}

vyra_device* hdmic_dev(drm_kms_connector* connector) { return to_vyra_device(connector->dev); }

int hdmic_fill_modes(drm_kms_connector* connector, u32 max_width, u32 max_height)
{
    return drm_connector_probe_modes(connector, max_width, max_height);
}

// Starts from the shared Intel defaults, so a hook that is not assigned here keeps whatever that
// table gives it.
const drm_kms_connector_funcs intel_hdmi_connector_funcs = [] {
    drm_kms_connector_funcs f = intel_connector_default_funcs();
    f.detect = intel_hdmi_connector_probe;
    f.force = intel_hdmi_connector_force;
    f.fill_modes = hdmic_fill_modes;
    f.late_register = intel_hdmi_connector_late_register;
    f.early_unregister = intel_hdmi_connector_early_unregister;
    f.atomic_get_property = intel_digital_connector_get_property;
    f.atomic_set_property = intel_digital_connector_set_property;
    return f;
}();

const drm_kms_connector_helper_ops intel_hdmi_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_hdmi_connector_get_modes;
    h.mode_valid = intel_hdmi_connector_mode_valid;
    h.atomic_check = intel_digital_connector_check_state;
    return h;
}();

// Warns and nothing more: the callers go on to return a fallback pin, so port set-up continues
// after the warning.
void hdmic_missing(const char* what, long value) { WARN(true, "Missing case (%s == %ld)\n", what, value); }

// With PHY_A counting as 0, PHY_A and PHY_B give pins 1 and 2. From a Tiger Lake PCH on, PHY_C
// jumps to pin 9 and later PHYs follow on from there; on an earlier PCH it is pin 3.
u32 hdmic_tgp_style_pin(vyra_device* dev, phy phy)
{
    if (dev->pch_type >= PCH_TIGERLAKE && phy >= PHY_C)
        return static_cast<u32>(phy) + 7;
    return static_cast<u32>(phy) + 1;
}

// The platform's default DDC pin of a port.
u32 hdmic_default_pin(vyra_device* dev, port port)
{
    // The first match wins, and the >= tests on pch_type also take in later PCH types, so moving a
    // test can change the pin of platforms handled further down. Some branches count by PHY and
    // others by port, and the two can differ on the same output.
    phy phy = intel_phy_of_port(dev, port);
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        WARN(port == PORT_B || port == PORT_C, "WARN_ON(port == PORT_B || port == PORT_C)\n");
        // PHY_A keeps pin 1 and the others start at 9: PHY_B gives 1 + 8 = 9, PHY_C gives 10.
        return phy == PHY_A ? 1 : static_cast<u32>(phy) + 8;
    }
    if (dev->pch_type >= PCH_DG1)
        return static_cast<u32>(phy) + 1;
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE)) {
        WARN(port == PORT_C, "WARN_ON(port == PORT_C)\n");
        return hdmic_tgp_style_pin(dev, phy);
    }
    if (DISPLAY_VER(dev) == 9 && dev->pch_type == PCH_TIGERLAKE) {
        vyra_warn_on(dev, port == PORT_A, "drm_WARN_ON(port == PORT_A)");
        return hdmic_tgp_style_pin(dev, phy);
    }
    if (dev->pch_type == PCH_MULECREEK) {
        switch (phy) {
        case PHY_A: return 1;
        case PHY_B: return 2;
        case PHY_C: return 9;
        default: hdmic_missing("phy", phy); return 1;
        }
    }
    if (dev->pch_type >= PCH_ICELAKE) {
        // Combo PHY ports are numbered by port letter from pin 1, Type-C ones by their Type-C
        // index from pin 9. A port that is neither gets a warning and pin 2.
        if (intel_phy_uses_combo(dev, phy))
            return static_cast<u32>(port) + 1;
        if (intel_phy_is_tc(dev, phy))
            return static_cast<u32>(intel_tc_port_of_port(dev, port)) + 9;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Unknown port:%c\n", port_name(port));
        return 2;
    }
    if (dev->pch_type == PCH_CANNONLAKE) {
        // The pins do not follow the letters here: port F has 3 and port D has 4.
        switch (port) {
        case PORT_B: return 1;
        case PORT_C: return 2;
        case PORT_D: return 4;
        case PORT_F: return 3;
        default: hdmic_missing("port", port); return 1;
        }
    }
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE) || IS_PLATFORM(dev, INTEL_BROXTON)) {
        switch (port) {
        case PORT_B: return 1;
        case PORT_C: return 2;
        default: hdmic_missing("port", port); return 1;
        }
    }
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        switch (port) {
        case PORT_B: return 5;
        case PORT_C: return 4;
        case PORT_D: return 3;
        default: hdmic_missing("port", port); return 5;
        }
    }
    switch (port) {
    case PORT_B: return 5;
    case PORT_C: return 4;
    case PORT_D: return 6;
    default: hdmic_missing("port", port); return 5;
    }
}

// Looks the adapter up anew from the stored pin. intel_hdmi_read_sink allows for a null result and
// then skips all DDC traffic.
i2c_bus_adapter* hdmic_ddc(drm_kms_connector* connector)
{
    return intel_gmbus_adapter_for_pin(hdmic_dev(connector), hdmic_port(connector)->ddc_pin);
}

// Undoes what intel_hdmi_read_sink and hdmic_probe_adaptor store. It has to run before a new read,
// because the read overwrites detected_edid without freeing the old one, and the adaptor probe
// leaves its fields alone when it finds nothing. Clearing the pointer after the free keeps
// intel_hdmi_connector_get_modes off the freed EDID.
void intel_hdmi_forget_sink(drm_kms_connector* connector)
{
    driver_connector* dc = to_driver_connector(connector);
    intel_hdmi_port* hdmi = hdmic_port(connector);
    hdmi->sink_is_hdmi = false;
    hdmi->sink_has_audio = false;
    hdmi->adaptor_type = DRM_DP_DUAL_MODE_NONE;
    hdmi->adaptor_max_tmds_khz = 0;
    drm_edid_free(dc->detected_edid);
    dc->detected_edid = nullptr;
}

void hdmic_probe_adaptor(drm_kms_connector* connector, bool has_edid)
{
    vyra_device* dev = hdmic_dev(connector);
    intel_hdmi_port* hdmi = hdmic_port(connector);
    i2c_bus_adapter* ddc = hdmic_ddc(connector);
    drm_dp_dual_mode_type type = drm_dp_dual_mode_probe_type(&dev->drm, ddc);
    // A type 1 DVI adaptor need not answer the probe, so an unknown result is settled from the
    // VBT. That guess needs an EDID that really came over DDC; an overridden one says nothing
    // about what is plugged in.
    if (type == DRM_DP_DUAL_MODE_UNKNOWN) {
        port port = to_driver_connector(connector)->encoder->port;
        if (has_edid && !connector->edid_override && intel_bios_port_dual_mode_dp(dev, port)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Assuming DP dual mode adaptor presence based on VBT\n");
            type = DRM_DP_DUAL_MODE_TYPE1_DVI;
        } else {
            type = DRM_DP_DUAL_MODE_NONE;
        }
    }
    // Both adaptor fields keep the "none" and 0 values set by intel_hdmi_forget_sink.
    if (type == DRM_DP_DUAL_MODE_NONE)
        return;
    hdmi->adaptor_type = type;
    hdmi->adaptor_max_tmds_khz = drm_dp_dual_mode_tmds_limit(&dev->drm, type, ddc);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DP dual mode adaptor (%s) detected (max TMDS clock: %d kHz)\n",
                     drm_dp_dual_mode_type_to_string(type), hdmi->adaptor_max_tmds_khz);
}

// Returns true only for an EDID that describes a digital input. The EDID is stored either way and
// belongs to the connector until intel_hdmi_forget_sink frees it.
bool intel_hdmi_read_sink(drm_kms_connector* connector)
{
    vyra_device* dev = hdmic_dev(connector);
    driver_connector* dc = to_driver_connector(connector);
    intel_hdmi_port* hdmi = hdmic_port(connector);
    i2c_bus_adapter* ddc = hdmic_ddc(connector);
    // The probe path already holds a GMBUS reference, but intel_hdmi_connector_force does not, so
    // this function takes its own. It covers the EDID reads and the adaptor probe, which also uses
    // DDC.
    intel_wakeref_t ref = intel_display_power_acquire(dev, power_domain::GMBUS);
    drm_edid* edid = ddc ? drm_edid_fetch_for_connector(connector, ddc) : nullptr;
    // When bit-banging is already forced, the first read used it and a second would only repeat
    // the failure. Otherwise it is forced for this one retry and switched off again, so later
    // transfers go back to the GMBUS controller.
    if (!edid && ddc && !intel_gmbus_bitbang_forced(ddc)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "HDMI GMBUS EDID read failed, retry using GPIO bit-banging\n");
        intel_gmbus_set_force_bitbang(ddc, true);
        edid = drm_edid_fetch_for_connector(connector, ddc);
        intel_gmbus_set_force_bitbang(ddc, false);
    }
    if (ddc)
        hdmic_probe_adaptor(connector, edid != nullptr);
    intel_display_power_release(dev, power_domain::GMBUS, ref);
    dc->detected_edid = edid;
    // An analogue sink's EDID stops here: the audio and HDMI flags stay false and the caller sees
    // no usable sink.
    if (edid && (drm_edid_block_data(edid, 0)[hdmic_edid_input_byte] & 0x80)) {
        hdmi->sink_has_audio = drm_edid_has_audio(edid);
        hdmi->sink_is_hdmi = drm_edid_is_hdmi_sink(edid);
        return true;
    }
    return false;
}

}  // namespace

u32 intel_hdmi_ddc_pin(vyra_device* dev, port port)
{
    // Only a positive VBT pin overrides the platform default; zero or a negative value falls
    // through to the table.
    int vbt_pin = intel_bios_alternate_ddc_pin(dev, port);
    if (vbt_pin > 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using DDC pin 0x%x for port %c (VBT)\n",
                         static_cast<u32>(vbt_pin), port_name(port));
        return static_cast<u32>(vbt_pin);
    }
    u32 pin = hdmic_default_pin(dev, port);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using DDC pin 0x%x for port %c (platform default)\n", pin,
                     port_name(port));
    return pin;
}

// Takes charge of the connector: each failure path hands it to intel_connector_discard, so the
// caller must not go on using it after this call unless hdmi->connector was set, which happens
// only on the successful path.
void intel_hdmi_connector_create(digital_port* dig_port, driver_connector* connector)
{
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    port port = encoder->port;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Adding HDMI connector on [ENCODER:%d:%s]\n", encoder->base.base.id,
                     encoder->base.name);
    // Port A is accepted for HDMI from display version 12 on.
    if (DISPLAY_VER(dev) <= 11 && port == PORT_A) {
        vyra_warn_on(dev, true, "drm_WARN_ON(port == PORT_A)");
        intel_connector_discard(connector);
        return;
    }
    // HDMI takes all four lanes, three for TMDS data and one for the clock, so a port that shares
    // its lanes cannot carry it.
    if (dig_port->max_lane_count < 4) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Not enough lanes (%d) for HDMI on [ENCODER:%d:%s]\n",
                      dig_port->max_lane_count, encoder->base.base.id, encoder->base.name);
        intel_connector_discard(connector);
        return;
    }
    intel_hdmi_port* hdmi = &dig_port->hdmi;
    // The pin is stored first because the set-up call below needs its adapter, and hdmic_ddc looks
    // it up again for each later DDC access.
    hdmi->ddc_pin = intel_hdmi_ddc_pin(dev, port);
    if (drm_connector_setup_with_ddc(&dev->drm, &connector->base, &intel_hdmi_connector_funcs,
                                     DRM_MODE_CONNECTOR_HDMIA, intel_gmbus_adapter_for_pin(dev, hdmi->ddc_pin))) {
        intel_connector_discard(connector);
        return;
    }
    drm_kms_connector* base = &connector->base;
    base->helper_private = &intel_hdmi_connector_helpers;
    base->interlace_allowed = true;
    base->doublescan_allowed = false;
    base->stereo_allowed = true;
    // intel_hdmi_connector_mode_valid reads this flag before it retries a mode as 4:2:0.
    base->ycbcr_420_allowed = DISPLAY_VER(dev) >= 10;
    base->polled = DRM_CONNECTOR_POLL_HPD;
    connector->polled = DRM_CONNECTOR_POLL_HPD;
    connector->get_hw_state = INTEL_INFO(dev)->display.has_ddi ? intel_ddi_connector_read_hw_state : intel_connector_read_hw_state;

    intel_connector_add_audio_property(connector);
    intel_connector_add_broadcast_rgb_property(connector);
    intel_connector_add_aspect_ratio_property(connector);
    intel_connector_add_hdmi_colorspace_property(connector);
    (void)drm_connector_add_content_type_prop(base);
    if (DISPLAY_VER(dev) >= 10)
        (void)drm_connector_add_hdr_metadata_prop(base);
    if (!INTEL_INFO(dev)->display.has_gmch)
        (void)drm_connector_add_max_bpc_prop(base, 8, 12);

    (void)intel_connector_bind_encoder(connector, encoder);
    hdmi->connector = connector;
    // Changes the low four bits to 0xd and keeps the rest of the register.
    if (IS_PLATFORM(dev, INTEL_G45))
        intel_de_rmw(dev, G45_DP_HDMI_TAIL, 0xf, 0xd);
}

drm_connector_status intel_hdmi_connector_probe(drm_kms_connector* connector, bool)
{
    vyra_device* dev = hdmic_dev(connector);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    if (vyra_warn_on(dev, !HAS_DISPLAY(dev), "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask != 0))"))
        return connector_status_disconnected;
    if (dev->params.disable_display)
        return connector_status_disconnected;
    drm_connector_status status = connector_status_disconnected;
    // Held over both the port's connection check and the sink read, so power is not dropped
    // between them.
    intel_wakeref_t ref = intel_display_power_acquire(dev, power_domain::GMBUS);
    digital_port* dig_port = intel_encoder_to_dig_port(to_driver_connector(connector)->encoder);
    // From display version 11 on, the port's own connection state is asked first and DDC is left
    // alone when nothing is attached. Older versions go straight to the EDID read, whose success
    // decides the status.
    if (DISPLAY_VER(dev) >= 11 && !intel_dig_port_is_connected(dig_port)) {
        // Nothing attached: the last detection's sink data stays.
    } else {
        intel_hdmi_forget_sink(connector);
        if (intel_hdmi_read_sink(connector))
            status = connector_status_connected;
    }
    intel_display_power_release(dev, power_domain::GMBUS, ref);
    // Has to follow the release, so that a reference whose drop was deferred does not outlive the
    // probe.
    intel_display_power_flush_deferred(dev);
    return status;
}

// The status is already decided by the user, so the result of the read is ignored. Old sink data
// goes in either case: forced off, the connector has no EDID and intel_hdmi_connector_get_modes
// returns 0.
void intel_hdmi_connector_force(drm_kms_connector* connector)
{
    drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    intel_hdmi_forget_sink(connector);
    if (connector->status == connector_status_connected)
        (void)intel_hdmi_read_sink(connector);
}

// Works from the EDID cached by the last detection or force and does no DDC access of its own.
int intel_hdmi_connector_get_modes(drm_kms_connector* connector)
{
    driver_connector* dc = to_driver_connector(connector);
    if (!dc->detected_edid)
        return 0;
    return intel_connector_apply_edid(dc, dc->detected_edid);
}

drm_mode_status intel_hdmi_connector_mode_valid(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = hdmic_dev(connector);
    intel_hdmi_port* hdmi = hdmic_port(connector);
    const digital_connector_state* cs = connector->state ? to_digital_connector_state(connector->state) : nullptr;
    // Forcing audio to the DVI setting makes an HDMI sink count as DVI here, which also rules out
    // the pixel-doubled modes below. The connector may not have a state yet, and then the sink's
    // own flag decides.
    bool has_hdmi_sink = hdmi->sink_is_hdmi && !(cs && cs->force_audio == HDMI_AUDIO_OFF_DVI);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    int clock = mode->clock;
    // Frame packing sends both eyes' pictures in one frame, so the pixel rate doubles: a 74250 kHz
    // mode is checked as 148500 kHz. This comes before the dot clock test because the pipe has to
    // produce those pixels.
    if ((mode->flags & DRM_MODE_FLAG_3D_MASK) == DRM_MODE_FLAG_3D_FRAME_PACKING)
        clock *= 2;
    if (clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    // Pixel repetition raises the rate on the cable, so it is applied after the dot clock test and
    // before the TMDS one: 13500 kHz becomes 27000 kHz. A DVI sink cannot be told about the
    // repetition, so the mode is refused for it.
    if (mode->flags & DRM_MODE_FLAG_DBLCLK) {
        if (!has_hdmi_sink)
            return MODE_CLOCK_LOW;
        clock *= 2;
    }
    bool only_420 = drm_mode_ycbcr420_only(&connector->display_info, mode);
    int status = intel_hdmi_mode_clock_ok(connector, clock, has_hdmi_sink, only_420);
    if (status != MODE_OK) {
        // A mode that fails in the normal format gets a second try as 4:2:0, which needs half the
        // TMDS rate at the same depth. There is no retry if it was already tested as 4:2:0, or if
        // the connector or the sink does not offer it.
        if (only_420 || !connector->ycbcr_420_allowed || !drm_mode_ycbcr420_also(&connector->display_info, mode))
            return static_cast<drm_mode_status>(status);
        status = intel_hdmi_mode_clock_ok(connector, clock, has_hdmi_sink, true);
        if (status != MODE_OK)
            return static_cast<drm_mode_status>(status);
    }
    return intel_mode_check_plane_size_limit(dev, mode, 0);
}

int intel_hdmi_connector_late_register(drm_kms_connector* connector) { return intel_connector_late_register(connector); }

void intel_hdmi_connector_early_unregister(drm_kms_connector* connector)
{
    intel_connector_early_unregister(connector);
}

}  // namespace vmod
