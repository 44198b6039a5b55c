// The DP connector of a port: whether the port is eDP, its link
// parameters and AUX channel, registration with the mode-setting core, the
// eDP panel's bring-up, the connector's properties, registration hooks and
// atomic check.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_core.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <runtime/printk_file.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr u32 dp_edp_mso_link_caps = 0x7a4;
// Keeps the low three bits, so a cap byte of 0x0a yields 2 links. The raw count can be 0 to 7 and
// has to be checked against the lane count before use.
constexpr u8 dp_edp_mso_number_of_links_mask = 0x07;

int dpc_fill_modes(drm_kms_connector* connector, u32 max_width, u32 max_height)
{
    return drm_connector_probe_modes(connector, max_width, max_height);
}

// The base state is embedded in a digital connector state. The teardown drops what the base holds
// and must run first, since the kfree releases the memory it reads. The free goes through the
// outer type because that is what the duplicate hook allocated.
void dpc_destroy_state(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(to_digital_connector_state(state));
}

drm_mode_status dpc_mode_valid(drm_kms_connector* connector, drm_kms_mode* mode)
{
    return intel_dp_connector_check_mode(connector, mode);
}

// Starts from a zeroed table, so a hook not assigned here stays null. The duplicate, destroy and
// property hooks all work on digital connector states and must be changed together; a plain base
// state from one of them would be misread by the others.
const drm_kms_connector_funcs intel_dp_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.force = intel_dp_connector_force;
    f.fill_modes = dpc_fill_modes;
    f.late_register = intel_dp_connector_late_register;
    f.early_unregister = intel_dp_connector_early_unregister;
    f.destroy = intel_connector_teardown;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = dpc_destroy_state;
    f.atomic_get_property = intel_digital_connector_get_property;
    f.atomic_set_property = intel_digital_connector_set_property;
    return f;
}();

// The probe goes into the detect_ctx slot, which passes a lock acquire context. That lets it
// return a negative error, such as a deadlock back-off, in place of a connector status.
const drm_kms_connector_helper_ops intel_dp_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_dp_connector_list_modes;
    h.detect_ctx = intel_dp_connector_probe;
    h.mode_valid = dpc_mode_valid;
    h.atomic_check = intel_dp_connector_atomic_check;
    return h;
}();

bool dpc_has_gmch(vyra_device* dev) { return INTEL_INFO(dev)->display.has_gmch; }

// Sees just the encoders registered at the time of the call, so LVDS has to be set up before an
// eDP port for the conflict to be noticed. The list head is not part of an encoder, which is why
// the loop compares against it before converting the entry.
bool dpc_lvds_present(vyra_device* dev)
{
    list_head* head = &dev->drm.mode_config.encoder_list;
    for (list_head* l = head->next; l != head; l = l->next)
        if (to_intel_encoder(list_entry(l, &drm_kms_encoder::head))->type == INTEL_OUTPUT_LVDS)
            return true;
    return false;
}

// The eDP 1.4 multi-SST capability: the link count, 0 for none.
int dpc_read_mso_links(vyra_device* dev, intel_dp* dp)
{
    u8 cap = 0;
    // The helper returns the number of bytes read, so anything but 1 is a failure. It is reported
    // and treated as a panel without multi-SST.
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, dp_edp_mso_link_caps, &cap) != 1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read MSO cap\n");
        return 0;
    }
    int links = cap & dp_edp_mso_number_of_links_mask;
    // Taken from the receiver capabilities, which must already have been read into dp->dpcd.
    int lanes = dp->dpcd[DP_MAX_LANE_COUNT] & DP_MAX_LANE_COUNT_MASK;
    if (!links)
        return 0;
    // An odd count, 1 included, or more links than lanes is refused. With 4 lanes, a count of 2
    // passes and is logged as 2x2, while 3 fails as odd; with 2 lanes, a count of 4 fails as too
    // many. What passes is at least 2 and leaves one lane or more per link in the division below.
    if ((links & 1) || links > lanes) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Invalid MSO link count cap %u\n", static_cast<u32>(links));
        return 0;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Sink MSO %ux%u configuration\n", static_cast<u32>(links),
                     static_cast<u32>(lanes / links));
    // Checked after the debug line, so the panel's layout is logged even when the display engine
    // cannot drive it. The returned 0 turns intel_dp_mso_mode_fixup into a no-op.
    if (GRAPHICS_VER(dev) < 12) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* No source MSO support, disabling\n");
        return 0;
    }
    return links;
}

// Brings the panel up in dependency order: power sequencer, receiver capabilities, eDP
// capabilities, EDID and fixed modes, backlight. The caller must have allocated connector->panel,
// set up the AUX channel and bound the encoder. On false the caller releases the panel, the EDID,
// the AUX channel and the connector.
bool dpc_edp_bring_up(vyra_device* dev, digital_port* dig_port, driver_connector* connector)
{
    intel_dp* dp = &dig_port->dp;
    // Tested before the power sequencer is touched, so this exit has no panel power to drop.
    if (dpc_lvds_present(dev)) {
        vyra_warn_on(dev, dev->pch_type != PCH_IBEXPEAK && dev->pch_type != PCH_COUGARPOINT,
                     "drm_WARN_ON(!(HAS_PCH_IBX(dev_priv) || HAS_PCH_CPT(dev_priv)))");
        dev_print_info(&dev->pdev->dev, "[drm] LVDS was detected, not registering eDP\n");
        return false;
    }
    // An eDP panel answers on AUX only while it is powered, so the sequencer has to be ready
    // before the first DPCD read below.
    intel_pps_setup_for_encoder(dp);
    // The capability cache is expected to be empty here. A nonzero revision would mean it was
    // filled before the panel power setup; that is reported, and the read below goes ahead anyway.
    vyra_warn_on(dev, dp->dpcd[DP_DPCD_REV] != 0, "drm_WARN_ON(intel_dp->dpcd[0x000] != 0)");
    if (drm_dp_read_receiver_caps(&dp->aux, dp->dpcd) < 0) {
        dev_print_info(&dev->pdev->dev, "[drm] failed to retrieve link info, disabling eDP\n");
        // Panel power is dropped at once, not left to a delayed switch-off, because the caller
        // releases the AUX channel and the connector right after this return.
        intel_pps_vdd_off_sync_now(dp);
        return false;
    }
    (void)drm_dp_read_device_descriptor(&dp->aux, &dp->sink_identity, dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & 1);
    // A short or failed read is not fatal: edp_max_params then keeps its value and bring-up goes
    // on. The revision in edp_caps[0] steers the later steps.
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_EDP_DPCD_REV, dp->edp_caps, sizeof dp->edp_caps) ==
        static_cast<int>(sizeof dp->edp_caps)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "eDP DPCD: %*ph\n", static_cast<int>(sizeof dp->edp_caps),
                         dp->edp_caps);
        // A revision byte of 2 or less, that is before eDP 1.4, sets the flag; 3 and up clears it.
        dp->edp_max_params = dp->edp_caps[0] <= 2;
    }
    intel_psr_read_sink_caps(dp);
    intel_edp_set_sink_rates(dp);
    // Has to follow the eDP capability read, because for a panel with an older DPCD revision
    // intel_dp_read_dsc_caps decides by edp_caps[0].
    if (DISPLAY_VER(dev) >= 10)
        intel_dp_read_dsc_caps(dp);
    intel_dp_source_oui_write(dp, true);
    if (dp->edp_caps[0] >= 3)
        dp->mso_links = dpc_read_mso_links(dev, dp);
    // With no overlap the mode fixup is a plain multiplication by the link count.
    dp->mso_overlap = 0;

    drm_kms_mode* fixed = nullptr;
    drm_kms_mode* downclock = nullptr;
    // The mode configuration lock covers the EDID read and the choice of the modes made from it.
    zuv_mutex_acquire(&dev->drm.mode_config.mutex);
    intel_connector_keep_panel_edid(connector, drm_edid_fetch_for_connector(&connector->base, &dp->aux.ddc_adapter));
    // A mode from the EDID wins, and the VBT is asked only when the EDID gives none. A downclock
    // mode is looked for only beside an EDID mode, so with a VBT mode it stays null.
    fixed = intel_panel_pick_edid_fixed_mode(connector);
    if (fixed)
        downclock = intel_drrs_init(connector, fixed);
    else
        fixed = intel_panel_fixed_mode_from_vbt(connector);
    zuv_mutex_release(&dev->drm.mode_config.mutex);
    // Both modes are widened before intel_panel_set_fixed_modes receives them, so the panel code
    // sees full-width timings. Scaling just one would leave the pair describing different widths.
    if (fixed)
        intel_dp_mso_mode_fixup(connector, fixed);
    if (downclock)
        intel_dp_mso_mode_fixup(connector, downclock);

    // VALLEYVIEW/CHERRYVIEW: the backlight is per pipe; the one the port
    // drives, else the power sequencer's.
    pipe bl_pipe = PIPE_A;
    // If the port is off and the sequencer has no pipe either, the PIPE_A default stands. On other
    // platforms it is passed on unchanged.
    if (IS_VLV_OR_CHV(dev)) {
        int on = g4x_dp_port_pipe_if_on(dp);
        if (on >= 0)
            bl_pipe = static_cast<pipe>(on);
        else if (dp->pps.pps_pipe != INVALID_PIPE)
            bl_pipe = dp->pps.pps_pipe;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "using pipe %c for initial backlight setup\n",
                         pipe_name(bl_pipe));
    }
    (void)intel_panel_set_fixed_modes(connector, fixed, downclock);
    // Has to be in place before the backlight setup below, which works on the same panel
    // structure.
    if (!(dev->quirks & QUIRK_NO_PPS_BACKLIGHT_POWER_HOOK))
        connector->panel->backlight.power_hook = intel_pps_backlight_power_hook;
    (void)intel_backlight_connector_setup(connector, bl_pipe);
    // Uses the size after the multi-SST fixup, so the orientation lookup is given the whole
    // panel's width and not one segment's. Without a fixed mode there is no size to look up, and
    // the step is skipped.
    if (fixed)
        (void)drm_connector_set_orientation_quirked(&connector->base, dev->vbt.orientation, fixed->hdisplay,
                                                    fixed->vdisplay);
    return true;
}

// Runs last in connector creation, after the panel bring-up has succeeded. Most helper results are
// dropped on purpose: a property that cannot be added leaves the connector usable without it.
void dpc_add_properties(vyra_device* dev, digital_port* dig_port, driver_connector* connector, bool edp)
{
    drm_kms_connector* base = &connector->base;
    port port = dig_port->encoder.port;
    if (!edp)
        drm_connector_add_dp_subconnector_prop(base);
    if (!IS_G4X(dev) && port != PORT_A)
        intel_connector_add_audio_property(connector);
    intel_connector_add_broadcast_rgb_property(connector);
    // Sets the range a client may ask for: 6 to 10 bits per component with a GMCH, 6 to 12 from
    // display version 5 on without one. Older hardware without a GMCH gets no such property.
    if (dpc_has_gmch(dev))
        (void)drm_connector_add_max_bpc_prop(base, 6, 10);
    else if (DISPLAY_VER(dev) >= 5)
        (void)drm_connector_add_max_bpc_prop(base, 6, 12);
    // An LSPCON turns the port's signal into HDMI, so userspace gets the HDMI colorimetry choices
    // and the content type in place of the DP ones.
    if (intel_bios_port_has_lspcon(dev, port)) {
        (void)drm_connector_add_content_type_prop(base);
        intel_connector_add_hdmi_colorspace_property(connector);
    } else {
        intel_connector_add_dp_colorspace_property(connector);
    }
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE) || DISPLAY_VER(dev) >= 11)
        (void)drm_connector_add_hdr_metadata_prop(base);
    if (edp) {
        // One bit per scaling mode value. Aspect is 3 and fullscreen is 1, which makes 0xa; adding
        // center, value 2, makes 0xe on hardware without a GMCH.
        u32 modes = 1u << DRM_MODE_SCALE_ASPECT | 1u << DRM_MODE_SCALE_FULLSCREEN;
        if (!dpc_has_gmch(dev))
            modes |= 1u << DRM_MODE_SCALE_CENTER;
        // A panel keeps a smaller mode's aspect until told otherwise (the
        // value lives in the connector's state).
        if (!drm_connector_add_scaling_mode_prop(base, modes) && base->state)
            base->state->scaling_mode = DRM_MODE_SCALE_ASPECT;
    }
    if (GRAPHICS_VER(dev) >= 12)
        (void)drm_connector_add_vrr_capable_prop(base);
}

}  // namespace

// Display versions below 5 have no eDP. On versions 5 to 8 port A is eDP whatever the VBT says; in
// the remaining cases the VBT decides. So port A is eDP on version 8 without a lookup, while on
// version 9 it is eDP only if the VBT lists it so.
bool intel_dp_port_wired_as_edp(vyra_device* dev, port port)
{
    if (DISPLAY_VER(dev) < 5)
        return false;
    if (DISPLAY_VER(dev) < 9 && port == PORT_A)
        return true;
    return intel_bios_port_is_edp_panel(dev, port);
}

// Builds the connector in stages that lean on each other: link rates, connector object, AUX
// channel, encoder binding, MST, panel, properties. The port's encoder and max_lane_count must be
// filled in beforehand. False means the port has no usable DP connector.
bool intel_dp_connector_create(digital_port* dig_port, driver_connector* connector)
{
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = &dig_port->dp;
    port port = encoder->port;

    // Set up ahead of every early return, so the work item is initialized even when creation
    // fails.
    work_item_setup(&connector->modeset_retry_work, intel_dp_modeset_retry_work_fn);
    if (dig_port->max_lane_count < 1) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Not enough lanes (%d) for DP on [ENCODER:%d:%s]\n",
                      dig_port->max_lane_count, encoder->base.base.id, encoder->base.name);
        return false;
    }
    intel_dp_set_source_rates(dp);
    bool edp = intel_dp_port_wired_as_edp(dev, port);
    if (edp) {
        vyra_warn_on(dev, intel_phy_is_tc(dev, intel_phy_of_port(dev, port)),
                     "drm_WARN_ON(intel_phy_is_tc(dev_priv, phy))");
        // Overrides the type the encoder came with. If the panel bring-up fails further down, the
        // type goes back to DDI.
        encoder->type = INTEL_OUTPUT_EDP;
    }
    int type = edp ? DRM_MODE_CONNECTOR_eDP : DRM_MODE_CONNECTOR_DisplayPort;
    if ((IS_PLATFORM(dev, INTEL_VALLEYVIEW) || IS_PLATFORM(dev, INTEL_CHERRYVIEW)) && edp && port != PORT_B &&
        port != PORT_C) {
        vyra_warn_on(dev, true,
                     "drm_WARN_ON((IS_PLATFORM(dev_priv, INTEL_VALLEYVIEW) || IS_PLATFORM(dev_priv, "
                     "INTEL_CHERRYVIEW)) && intel_dp_is_edp(intel_dp) && port != PORT_B && port != PORT_C)");
        return false;
    }

    // The defaults stand in until a sink has been read. The common rates combine source and sink
    // rates, and the link limits follow from the common rates, so these three calls cannot be
    // reordered.
    intel_dp_set_default_sink_rates(dp);
    intel_dp_compute_common_rates(dp);
    intel_dp_reset_link_limits(dp);
    // Makes the first probe that finds a sink reset the limits again, this time from the rates
    // actually read.
    dp->limits_stale = true;
    // Marks that no power sequencer has been chosen yet. The backlight setup compares pps_pipe
    // with this value before using it.
    dp->pps.pps_pipe = INVALID_PIPE;
    dp->pps.active_pipe = INVALID_PIPE;
    // A port the firmware left running holds its pipe's power sequencer.
    if (IS_VLV_OR_CHV(dev))
        dp->pps.active_pipe = static_cast<pipe>(g4x_dp_port_pipe_if_on(dp));
    // The DP port register of a DDI port is its buffer control.
    if (INTEL_INFO(dev)->display.has_ddi)
        dp->port_reg_value = intel_de_read(dev, DDI_BUF_CTL(port));
    // Must be set before detection, which reaches the EDID and the sink count through this pointer
    // and skips those steps when it is null.
    dp->connector = connector;

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Adding %s connector on [ENCODER:%d:%s]\n", edp ? "eDP" : "DP",
                     encoder->base.base.id, encoder->base.name);
    // Until this call there is no connector object to undo. The failures after it have to tear the
    // connector down before returning.
    if (drm_connector_setup(&dev->drm, &connector->base, &intel_dp_connector_funcs, type))
        return false;
    connector->base.helper_private = &intel_dp_connector_helpers;
    connector->base.interlace_allowed = !dpc_has_gmch(dev);
    connector->base.doublescan_allowed = false;
    connector->base.polled = DRM_CONNECTOR_POLL_HPD;
    connector->polled = DRM_CONNECTOR_POLL_HPD;

    if (intel_dp_aux_channel_setup(dp)) {
        drm_connector_teardown(&connector->base);
        return false;
    }
    // Unwinds in reverse order: the AUX channel first, then the connector.
    if (intel_connector_bind_encoder(connector, encoder)) {
        intel_dp_aux_channel_release(dp);
        drm_connector_teardown(&connector->base);
        return false;
    }
    connector->get_hw_state =
        INTEL_INFO(dev)->display.has_ddi ? intel_ddi_connector_read_hw_state : intel_connector_read_hw_state;
    // A port whose MST manager cannot be set up still runs single streams.
    (void)intel_dp_mst_stream_encoder_create(dig_port, static_cast<int>(connector->base.base.id));

    // The panel data is allocated zeroed and before the bring-up, which writes the backlight hook
    // into it. If the allocation fails, the condition stops there and the bring-up is not tried.
    if (edp) {
        connector->panel = static_cast<connector_panel*>(kzalloc(sizeof(connector_panel), ALLOC_KERNEL));
        if (!connector->panel || !dpc_edp_bring_up(dev, dig_port, connector)) {
            if (connector->panel) {
                intel_panel_release_modes(connector->panel);
                kfree(connector->panel);
                connector->panel = nullptr;
            }
            // This pointer can hold an error value as well as an EDID, and only a real EDID may be
            // freed. Clearing it afterwards keeps later code from reading a freed one.
            if (!IS_ERR_OR_NULL(connector->edid))
                drm_edid_free(connector->edid);
            connector->edid = nullptr;
            intel_dp_aux_channel_release(dp);
            drm_connector_teardown(&connector->base);
            encoder->type = INTEL_OUTPUT_DDI;
            return false;
        }
    }

    // Comes after the panel stage because the eDP scaling property applies only to a panel that
    // came up.
    dpc_add_properties(dev, dig_port, connector, edp);
    if (IS_PLATFORM(dev, INTEL_G45))
        intel_de_rmw(dev, G45_DP_HDMI_TAIL, 0xf, 0xd);
    intel_psr_init(dp);
    return true;
}

// Turns the timings of one link's segment into those of the whole panel. With 2 links and no
// overlap, a 960 pixel segment with htotal 1100 and a clock of 74250 becomes 1920, 2200 and
// 148500. The clock and the line length grow alike, so the refresh rate is unchanged, and the
// vertical timings stay as they are.
void intel_dp_mso_mode_fixup(driver_connector* connector, drm_kms_mode* mode)
{
    // Goes through connector->encoder, so the encoder must be bound before this is called.
    intel_dp* dp = &intel_encoder_to_dig_port(connector->encoder)->dp;
    int n = dp->mso_links;
    int overlap = dp->mso_overlap;
    if (!mode || !n)
        return;
    mode->hdisplay = (mode->hdisplay - overlap) * n;
    mode->hsync_start = (mode->hsync_start - overlap) * n;
    mode->hsync_end = (mode->hsync_end - overlap) * n;
    mode->htotal = (mode->htotal - overlap) * n;
    mode->clock *= n;
    // The name is built from the resolution, so it has to be made again after the width changes.
    drm_mode_make_name(mode);
    drm_device_debug(connector->base.dev, DRM_DBG_CAT_KMS,
                     "[CONNECTOR:%d:%s] using generated MSO mode: \"%s\": %d %d %d %d %d %d %d %d %d %d 0x%x 0x%x\n",
                     connector->base.base.id, connector->base.name, mode->name, drm_mode_refresh_hz(mode), mode->clock,
                     mode->hdisplay, mode->hsync_start, mode->hsync_end, mode->htotal, mode->vdisplay,
                     mode->vsync_start, mode->vsync_end, mode->vtotal, mode->type, mode->flags);
}

// Registers the generic connector parts first, then the AUX channel, then probes an LSPCON. An
// LSPCON that does not answer is not an error: the connector is registered without HDR metadata
// from this step.
int intel_dp_connector_late_register(drm_kms_connector* base)
{
    int ret = intel_connector_late_register(base);
    if (ret)
        return ret;
    driver_connector* connector = to_driver_connector(base);
    intel_dp* dp = &intel_encoder_to_dig_port(connector->encoder)->dp;
    drm_device_debug(base->dev, DRM_DBG_CAT_KMS, "registering %s bus for %s\n", dp->aux.label ? dp->aux.label : "",
                     base->kdev ? device_name(base->kdev) : base->name);
    // Has to be set before drm_dp_aux_add, which registers the AUX device beneath this parent.
    dp->aux.parent_dev = base->kdev;
    ret = drm_dp_aux_add(&dp->aux);
    if (ret) {
        // The connector stays unregistered: so does its backlight device.
        intel_connector_early_unregister(base);
        return ret;
    }
    digital_port* dig_port = intel_encoder_to_dig_port(connector->encoder);
    vyra_device* dev = to_vyra_device(base->dev);
    // Placed after the AUX registration because the adapter is reached over that channel.
    if (intel_bios_port_has_lspcon(dev, dig_port->encoder.port) && intel_lspcon_probe_and_init(dig_port)) {
        intel_lspcon_probe_hdr(dig_port);
        if (dig_port->lspcon.hdr_capable)
            (void)drm_connector_add_hdr_metadata_prop(base);
    }
    return 0;
}

// Undoes late registration in reverse, so the AUX device is gone before the connector device it
// hangs from. The parent pointer is cleared only after the removal has finished with it.
void intel_dp_connector_early_unregister(drm_kms_connector* base)
{
    driver_connector* connector = to_driver_connector(base);
    dp_aux_channel* aux = &intel_encoder_to_dig_port(connector->encoder)->dp.aux;
    drm_dp_aux_remove(aux);
    aux->parent_dev = nullptr;
    intel_connector_early_unregister(base);
}

// Widens a modeset on this connector to the CRTCs that have to change with it: those showing other
// tiles of the same display, and those whose transcoders were synchronized with the old one.
// Errors from fetching state, a lock deadlock among them, are returned unchanged so that the
// caller can back off and retry.
int intel_dp_connector_atomic_check(drm_kms_connector* connector, drm_kms_atomic_state* base)
{
    int ret = intel_digital_connector_check_state(connector, base);
    if (ret)
        return ret;
    vyra_device* dev = to_vyra_device(connector->dev);
    display_atomic_state* state = to_display_atomic_state(base);
    drm_kms_connector_state* new_conn = drm_atomic_get_new_connector_state(base, connector);
    drm_kms_connector_state* old_conn = drm_atomic_get_old_connector_state(base, connector);
    if (DISPLAY_VER(dev) < 9 || !new_conn)
        return 0;
    // A connector that leaves its CRTC needs a modeset as much as one whose
    // CRTC gets one.
    if (!old_conn || !intel_connector_requires_modeset(state, connector))
        return 0;

    if (connector->tile_group) {
        drm_kms_connector* other;
        drm_connector_iter iter;
        drm_connector_iter_start(connector->dev, &iter);
        int err = 0;
        // Leaves the loop with break and not return, because the iterator must be finished on the
        // error paths too.
        while (!err && (other = drm_connector_iter_advance(&iter))) {
            if (other == connector || !other->tile_group || other->tile_group->id != connector->tile_group->id)
                continue;
            // Brings the other tile's connector into this transaction if it is not there yet,
            // which may need another lock and so can fail.
            drm_kms_connector_state* cs = drm_atomic_fetch_connector_state(base, other);
            if (IS_ERR(cs)) {
                err = static_cast<int>(PTR_ERR(cs));
                break;
            }
            // A tile that is not on a CRTC has nothing to retrain.
            if (!cs->crtc)
                continue;
            drm_kms_crtc_state* crs = drm_atomic_fetch_crtc_state(base, cs->crtc);
            if (IS_ERR(crs)) {
                err = static_cast<int>(PTR_ERR(crs));
                break;
            }
            // Forces a full modeset of the CRTC even though its own mode may be unchanged. Its
            // planes are added as well, so they are part of the same commit.
            crs->changed |= DRM_CRTC_MODE_CHANGED;
            err = drm_atomic_add_crtc_planes(base, cs->crtc);
        }
        drm_connector_iter_finish(&iter);
        if (err)
            return err;
    }

    // The rest works from the old state: the CRTC being left or reprogrammed decides which
    // transcoders ran in step with it. If it was inactive, none did.
    if (!old_conn || !old_conn->crtc)
        return 0;
    const crtc_state* old_cs = intel_atomic_old_crtc_state(state, to_intel_crtc(old_conn->crtc));
    if (!old_cs || !old_cs->hw.active)
        return 0;
    // Collects one bit per transcoder. A master on 0 with slaves on 1 and 2 gives 0b110; a slave
    // of transcoder 0 with no slaves of its own gives 0b001.
    u32 transcoders = old_cs->sync_mode_slaves_mask;
    if (old_cs->master_transcoder != INVALID_TRANSCODER)
        transcoders |= 1u << old_cs->master_transcoder;
    if (!transcoders)
        return 0;
    // The mask names transcoders, not pipes, so the state of each existing CRTC is fetched to
    // learn which transcoder it uses.
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        intel_crtc* crtc = dev->display_core.pipe_to_crtc[p];
        if (!crtc)
            continue;
        drm_kms_crtc_state* crs = drm_atomic_fetch_crtc_state(base, &crtc->base);
        if (IS_ERR(crs))
            return static_cast<int>(PTR_ERR(crs));
        // Read after the fetch above, which puts this CRTC's new state into the transaction.
        crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
        if (!crs->enable || !(transcoders & (1u << cs->cpu_transcoder)))
            continue;
        crs->changed |= DRM_CRTC_MODE_CHANGED;
        ret = drm_atomic_add_crtc_connectors(base, &crtc->base);
        if (!ret)
            ret = drm_atomic_add_crtc_planes(base, &crtc->base);
        if (ret)
            return ret;
        // A bit is cleared once its CRTC has been pulled in. Bits left after the loop belong to
        // transcoders for which no enabled CRTC was found; that is reported but does not fail the
        // check.
        transcoders &= ~(1u << cs->cpu_transcoder);
    }
    vyra_warn_on(dev, transcoders != 0, "drm_WARN_ON(transcoders != 0)");
    return 0;
}

}  // namespace vmod
