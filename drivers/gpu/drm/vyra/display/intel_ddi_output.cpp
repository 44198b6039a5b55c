// A DDI port's output: its creation from the VBT child with the DP and
// HDMI connectors, and the per-port hooks outside the enable, disable,
// clock and readout sequences.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_display_core.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_atomic.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_scdc_helper.h>
#include <runtime/printk_file.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Picks the power domain whose reference intel_ddi_grab_power_domains keeps in aux_wakeref.
// Channel A has an IO domain of its own; the other channels take the one the shared port helper
// names.
power_domain ddi_aux_domain(digital_port* dig_port)
{
    return dig_port->aux_channel == AUX_CH_A ? power_domain::AUX_IO_A : intel_dig_port_aux_power_domain(dig_port);
}

// tc_mode counts only on a Type-C PHY, so the PHY is tested first and other ports are never taken
// for Thunderbolt.
bool ddi_tbt_mode(vyra_device* dev, digital_port* dig_port)
{
    return intel_phy_is_tc(dev, intel_phy_of_port(dev, dig_port->encoder.port)) &&
           dig_port->tc_mode == TC_PORT_TBT_ALT;
}

void intel_ddi_encoder_reset(drm_kms_encoder* base)
{
    // The DP part lives in the digital port even when no DP connector was made. Marking its limits
    // stale is harmless then, but the panel power sequencer is synced only when output_reg shows
    // that the DP part is in use.
    digital_port* dig_port = intel_encoder_to_dig_port(to_intel_encoder(base));
    dig_port->dp.limits_stale = true;
    if (dig_port->dp.output_reg)
        intel_pps_sync_boot_state(&dig_port->dp);
}

void intel_ddi_encoder_destroy(drm_kms_encoder* base)
{
    intel_encoder* encoder = to_intel_encoder(base);
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // The order matters: the DP work and the deferred power releases are dealt with while the port
    // still exists, then the encoder leaves the DRM core. The encoder is embedded in the digital
    // port, so the final kfree ends both and nothing may touch base after it.
    intel_dp_encoder_release_work(encoder);
    intel_display_power_flush_deferred(dev);
    drm_encoder_teardown(base);
    kfree(dig_port);
}

}  // namespace

// This table sits outside the anonymous namespace because the header exports it. Its address is
// also the mark by which intel_encoder_dp_output recognises a DDI encoder, so other encoder kinds
// must not share it.
const drm_kms_encoder_funcs intel_ddi_encoder_funcs = {intel_ddi_encoder_reset, intel_ddi_encoder_destroy, nullptr,
                                                       nullptr};

namespace {

// The encoder's name by display version.
int ddi_encoder_name_setup(vyra_device* dev, digital_port* dig_port, port port)
{
    drm_kms_encoder* base = &dig_port->encoder.base;
    phy phy = intel_phy_of_port(dev, port);
    bool tc = intel_phy_is_tc(dev, phy);
    int tc_port = intel_tc_port_of_port(dev, port);
    const char* phy_pre = tc ? "TC" : "";
    char phy_chr = tc ? static_cast<char>('1' + tc_port) : port_name(phy);
    // Ports above F get their letter moved back by four, so PORT_H is named DDI D. This has to
    // come before the version 12 branch, which would call the same ports TC4 and up.
    if (DISPLAY_VER(dev) >= 13 && port > PORT_F)
        return drm_encoder_setup(&dev->drm, base, &intel_ddi_encoder_funcs, DRM_MODE_ENCODER_TMDS, "DDI %c/PHY %c",
                                 static_cast<char>('A' + port - 4), port_name(phy));
    if (DISPLAY_VER(dev) >= 12) {
        // From PORT_D on the DDI is numbered as Type-C: PORT_D gives TC1 and PORT_E gives TC2. The
        // PHY half of the name is decided separately, by whether the PHY really is Type-C.
        bool port_tc = port >= PORT_D;
        return drm_encoder_setup(&dev->drm, base, &intel_ddi_encoder_funcs, DRM_MODE_ENCODER_TMDS,
                                 "DDI %s%c/PHY %s%c", port_tc ? "TC" : "",
                                 port_tc ? static_cast<char>('1' + port - PORT_D) : port_name(port), phy_pre, phy_chr);
    }
    // Here the port keeps its letter and only gains a " (TC)" suffix from PORT_C on, while the PHY
    // half may still read TC1 and so on.
    if (DISPLAY_VER(dev) == 11)
        return drm_encoder_setup(&dev->drm, base, &intel_ddi_encoder_funcs, DRM_MODE_ENCODER_TMDS,
                                 "DDI %c%s/PHY %s%c", port_name(port), port >= PORT_C ? " (TC)" : "", phy_pre,
                                 phy_chr);
    return drm_encoder_setup(&dev->drm, base, &intel_ddi_encoder_funcs, DRM_MODE_ENCODER_TMDS, "DDI %c/PHY %c",
                             port_name(port), port_name(phy));
}

// Maps a port to the hot-plug pin that ddi_live_bit later uses as a table index. Platform cases
// stand before the general case of their display version, because the first match wins.
int ddi_hpd_pin(vyra_device* dev, port port)
{
    int p = static_cast<int>(port);
    if (DISPLAY_VER(dev) >= 13)
        return p >= PORT_H ? p : p >= PORT_D ? p + 6 : p + 4;
    // The offset drops by one from PORT_D on, so D (3) lands on pin 6 and E (4) on pin 7, directly
    // above B's pin 5.
    if (IS_PLATFORM(dev, INTEL_DG1))
        return p >= PORT_D ? p + 3 : p + 4;
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE)) {
        // The same port has a different pin depending on the PCH it is paired with: PORT_D is 9
        // with this PCH and 6 with another.
        if (dev->pch_type == PCH_TIGERLAKE)
            return p >= PORT_D ? p + 6 : p + 4;
        return p >= PORT_D ? p + 3 : p + 4;
    }
    if (DISPLAY_VER(dev) == 12)
        return p >= PORT_D ? p + 6 : p + 4;
    if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE)) {
        // Port D reports on port A's pin on these platforms, so it must be caught before the
        // arithmetic below.
        if (port == PORT_D)
            return HPD_PIN_PORT_A;
        return dev->pch_type == PCH_MULECREEK && p >= PORT_C ? p + 7 : p + 4;
    }
    // Type-C pins begin at PORT_C here, one port earlier than on version 12: C gives 2 + 7 = 9,
    // the pin that D gets there.
    if (DISPLAY_VER(dev) == 11)
        return p >= PORT_C ? p + 7 : p + 4;
    if (DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON) && dev->pch_type == PCH_TIGERLAKE && p >= PORT_C)
        return p + 7;
    return static_cast<int>(HPD_PIN_PORT_A) + p;
}

// Works out how many lanes the port may use. It reads and may change port_buf_bits, so the caller
// must have filled that field from the register first.
u8 ddi_max_lanes(vyra_device* dev, digital_port* dig_port)
{
    port port = dig_port->encoder.port;
    if (DISPLAY_VER(dev) >= 11)
        return 4;
    u8 lanes = 4;
    if (port == PORT_A || port == PORT_E) {
        // Ports A and E share four lanes, split by one bit in port A's register, which is why port
        // E reads it too. Set, A has 4 and E has 0; clear, each has 2.
        bool a_four = intel_de_read(dev, DDI_BUF_CTL(PORT_A)) & DDI_A_4_LANES;
        lanes = a_four ? (port == PORT_A ? 4 : 0) : 2;
    }
    // On these two platforms port A is given four lanes even when the bit was found clear. The bit
    // goes into port_buf_bits as well, so that the lane count and the saved buffer bits agree; the
    // register is not written here.
    if (port == PORT_A && !(dig_port->port_buf_bits & DDI_A_4_LANES) &&
        (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Forcing DDI_A_4_LANES for port A\n");
        dig_port->port_buf_bits |= DDI_A_4_LANES;
        lanes = 4;
    }
    return lanes;
}

// Chooses the hook behind intel_dig_port_is_connected. A Type-C port asks the Type-C code; the
// others read a live status bit, from the PCH or from the CPU's display engine depending on
// version, platform and port.
void ddi_pick_port_connected(vyra_device* dev, digital_port* dig_port)
{
    port port = dig_port->encoder.port;
    if (DISPLAY_VER(dev) >= 11)
        dig_port->port_connected = intel_phy_is_tc(dev, intel_phy_of_port(dev, port)) ? intel_tc_port_is_connected
                                                                                        : lpt_ddi_port_connected;
    else if (DISPLAY_VER(dev) >= 8)
        dig_port->port_connected = port == PORT_A || IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)
                                       ? bdw_ddi_port_connected
                                       : lpt_ddi_port_connected;
    else
        dig_port->port_connected = port == PORT_A ? hsw_ddi_port_connected : lpt_ddi_port_connected;
}

// Table and register must belong together, as the table holds that register's bit for each pin. A
// missing table or a pin outside 1 to HPD_NUM_PINS - 1 counts as not connected.
bool ddi_live_bit(vyra_device* dev, const u32* table, vyra_reg isr, int pin)
{
    if (!table || pin <= 0 || pin >= HPD_NUM_PINS)
        return false;
    u32 bit = table[pin];
    // A zero entry means the pin has no bit in this register; the answer is then false without a
    // register read.
    return bit && (intel_de_read(dev, isr) & bit);
}

// A full modeset of the CRTC as it is, under the caller's locks: 0, the
// commit's error, or -ENOMEM.
int ddi_modeset_crtc(vyra_device* dev, intel_crtc* crtc, drm_kms_acquire_ctx* ctx)
{
    drm_kms_atomic_state* state = drm_atomic_state_create(&dev->drm);
    if (!state)
        return -ENOMEM;
    // The context has to be set before any state is fetched, since fetching takes the CRTC lock
    // through it. A deadlock then comes back as -EDEADLK for ddi_relink_after_hotplug to back off
    // and retry.
    state->acquire_ctx = ctx;
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, &crtc->base);
    int ret = IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
    if (!ret) {
        // Nothing in the state differs from what is running, so this flag is what turns the commit
        // into a full modeset.
        cs->changed |= DRM_CRTC_CONNECTORS_CHANGED;
        ret = drm_atomic_commit_blocking(state);
    }
    // Drops the creator's reference, on success and on failure alike.
    drm_atomic_state_put(state);
    return ret;
}

// An HDMI sink forgets the scrambling and clock ratio it was told when it
// is unplugged or power-cycled, and shows nothing until a full modeset
// tells it again; its SCDC configuration says whether it still knows.
int ddi_hdmi_reset_link(intel_encoder* encoder, drm_kms_acquire_ctx* ctx)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    driver_connector* connector = dig_port->hdmi.connector;
    if (!connector || connector->base.status != connector_status_connected)
        return 0;
    // connection_mutex comes first because it guards the connector's state, which names the CRTC
    // whose lock is needed next. Both are left held on return; the caller's context releases them.
    int ret = drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, ctx);
    if (ret)
        return ret;
    const drm_kms_connector_state* conn_state = connector->base.state;
    if (!conn_state->crtc)
        return 0;
    intel_crtc* crtc = to_intel_crtc(conn_state->crtc);
    ret = drm_modeset_take_lock(&crtc->base.mutex, ctx);
    if (ret)
        return ret;
    const crtc_state* cs = to_crtc_state(crtc->base.state);
    vyra_warn_on(dev, !intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI),
                 "drm_WARN_ON(!intel_crtc_has_type(crtc_state, INTEL_OUTPUT_HDMI))");
    // Without scrambling or the high clock ratio there is nothing for the sink to have forgotten,
    // so SCDC is not read.
    if (!cs->hw.active || (!cs->hdmi_high_tmds_clock_ratio && !cs->hdmi_scrambling))
        return 0;
    // A commit still programming the link will tell the sink itself.
    if (conn_state->commit && !completion_is_done(&conn_state->commit->hw_done))
        return 0;
    u8 config = 0;
    ret = drm_scdc_read_bytes(intel_gmbus_adapter_for_pin(dev, dig_port->hdmi.ddc_pin), SCDC_TMDS_CONFIG, &config, 1);
    // A failed read is logged but returned as 0: no modeset is tried, and the caller does not warn
    // a second time.
    if (ret < 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read TMDS config: %d\n", ret);
        return 0;
    }
    // Both settings must match for the link to be left alone. If the state has both on and a
    // power-cycled sink reads back 0, both comparisons fail and the modeset follows.
    if (static_cast<bool>(config & SCDC_TMDS_BIT_CLOCK_RATIO_BY_40) == cs->hdmi_high_tmds_clock_ratio &&
        static_cast<bool>(config & SCDC_SCRAMBLING_ENABLE) == cs->hdmi_scrambling)
        return 0;
    return ddi_modeset_crtc(dev, crtc, ctx);
}

// After a hot-plug the sink may need the link set up again: an HDMI sink
// its scrambling, a degraded DP link its training. Under a context of its
// own.
void ddi_relink_after_hotplug(intel_encoder* encoder, const driver_connector* connector)
{
    vyra_device* dev = encoder_device(encoder);
    const bool hdmi = connector->base.connector_type == DRM_MODE_CONNECTOR_HDMIA;
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    // On -EDEADLK the backoff drops the locks and the whole check starts again, so neither
    // function may keep results from an earlier round. Any other value ends the loop.
    while ((ret = hdmi ? ddi_hdmi_reset_link(encoder, &ctx) : intel_dp_retrain_active_link(encoder, &ctx)) ==
           -EDEADLK)
        drm_modeset_acquire_backoff(&ctx);
    // The locks must be released before the context is finished.
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    // ret can also be an error from the modeset itself, not only from taking a lock.
    if (ret)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Acquiring modeset locks failed with %i\n", ret);
}

// Frees what a failed creation made; the encoder core is torn down.
void ddi_undo(digital_port* dig_port)
{
    // Only for use once ddi_encoder_name_setup has succeeded, as the teardown needs a registered
    // encoder. The port is freed last because the encoder is part of it.
    drm_encoder_teardown(&dig_port->encoder.base);
    kfree(dig_port);
}

}  // namespace

// Reads the PCH's status register, so it must use the PCH's bit table. The two hooks below pair
// the CPU's table with the CPU's registers in the same way.
bool lpt_ddi_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    return ddi_live_bit(dev, dev->hotplug.pch_hpd_bits, SDEISR, encoder->hpd_pin);
}

bool hsw_ddi_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    return ddi_live_bit(dev, dev->hotplug.cpu_hpd_bits, DEISR, encoder->hpd_pin);
}

bool bdw_ddi_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    return ddi_live_bit(dev, dev->hotplug.cpu_hpd_bits, GEN8_DE_PORT_ISR, encoder->hpd_pin);
}

// Checks the hardware and VBT for reasons to refuse, then builds the encoder, the port's fixed
// settings and the connectors. Nothing is returned: a refusal or failure leaves no encoder behind.
// On success intel_ddi_encoder_destroy frees the port.
void intel_ddi_output_init(vyra_device* dev, port port)
{
    phy phy = intel_phy_of_port(dev, port);
    u32 hti = dev->display_core.hti_state;
    // Bit 0 says whether the register holds reservations at all; each PHY then has its own bit at
    // 2 * phy + 1. PHY value 0 tests bit 1 and value 1 tests bit 3.
    if ((hti & 1) && (hti & (1u << (2 * phy + 1)))) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PORT %c / PHY %c reserved by HTI\n", port_name(port),
                         port_name(phy));
        return;
    }
    const vbt_port_child* child = intel_bios_port_child_data(dev, port);
    if (!child) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT says port %c is not present\n", port_name(port));
        return;
    }
    bool init_hdmi = intel_bios_child_has_tmds(child) || intel_bios_child_has_hdmi(child);
    bool init_dp = intel_bios_child_has_dp(child);
    // An LSPCON takes DP from the port and makes HDMI from it, so the port is driven as DP only,
    // whatever the VBT child lists.
    if (intel_bios_port_has_lspcon(dev, port)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT says port %c has lspcon\n", port_name(port));
        init_dp = true;
        init_hdmi = false;
    }
    if (!init_dp && !init_hdmi) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT says port %c is not DVI/HDMI/DP compatible, respect it\n",
                         port_name(port));
        return;
    }

    // The memory is zeroed, so hooks and wakerefs not set below start as null or empty, and later
    // checks depend on that.
    auto* dig_port = static_cast<digital_port*>(kzalloc(sizeof(digital_port), ALLOC_KERNEL));
    if (!dig_port)
        return;
    intel_encoder* encoder = &dig_port->encoder;
    encoder->vbt_child = reinterpret_cast<const vbt_child_device*>(child);
    encoder->port = port;
    // The encoder was never registered if this fails, so the port is simply freed rather than
    // passed to ddi_undo.
    if (ddi_encoder_name_setup(dev, dig_port, port)) {
        kfree(dig_port);
        return;
    }

    encoder->hotplug_recheck = intel_ddi_hotplug_recheck;
    encoder->pick_output_type = intel_ddi_pick_output_type;
    encoder->compute_state = intel_ddi_compute_state;
    encoder->compute_state_late = intel_ddi_compute_state_late;
    encoder->prepare_pll = intel_ddi_prepare_pll;
    encoder->prepare_enable = intel_ddi_prepare_enable;
    encoder->enable_output = intel_ddi_enable_output;
    encoder->update_active = intel_ddi_update_active;
    encoder->prepare_disable = intel_ddi_prepare_disable;
    encoder->disable_output = intel_ddi_disable_output;
    encoder->finish_disable = intel_ddi_finish_disable;
    encoder->read_hw_state = intel_ddi_read_hw_state;
    encoder->sync_sw_state = intel_ddi_sync_sw_state;
    encoder->check_initial_fastset = intel_ddi_check_initial_fastset;
    encoder->grab_power_domains = intel_ddi_grab_power_domains;
    encoder->suspend_output = intel_ddi_suspend_output;
    encoder->shutdown_output = intel_ddi_shutdown_output;
    encoder->type = INTEL_OUTPUT_DDI;
    encoder->power_domain = intel_port_lanes_power_domain(port);
    encoder->cloneable = 0;
    encoder->pipe_mask = 0xff;
    encoder->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;
    intel_ddi_pick_clock_hooks(encoder);
    intel_ddi_pick_buf_trans_hook(encoder);
    encoder->hpd_pin = ddi_hpd_pin(dev, port);

    // Keeps the lane setup found in the register; the four-lane bit matters only before version
    // 11. The VBT can add lane reversal but never clears it. ddi_max_lanes below relies on this
    // value.
    u32 buf_mask = DISPLAY_VER(dev) >= 11 ? DDI_BUF_PORT_REVERSAL : (DDI_BUF_PORT_REVERSAL | DDI_A_4_LANES);
    dig_port->port_buf_bits = intel_de_read(dev, DDI_BUF_CTL(port)) & buf_mask;
    if (intel_bios_port_lane_reversed(dev, port))
        dig_port->port_buf_bits |= DDI_BUF_PORT_REVERSAL;
    // Zero means that the port has no DP part. It becomes non-zero only on the DP path below, and
    // both intel_ddi_encoder_reset and intel_encoder_dp_output test it.
    dig_port->dp.output_reg = 0;
    dig_port->max_lane_count = ddi_max_lanes(dev, dig_port);
    dig_port->aux_channel = intel_bios_aux_ch_of_port(dev, port);

    if (intel_phy_is_tc(dev, phy)) {
        // A Type-C PHY whose VBT child names neither USB Type-C nor Thunderbolt is treated as
        // wired to an ordinary connector.
        bool legacy = !intel_bios_child_usb_typec(child) && !intel_bios_child_thunderbolt(child);
        intel_tc_port_setup(dig_port, legacy);
        encoder->prepare_update = intel_ddi_tc_update_prepare;
        encoder->finish_update = intel_ddi_tc_update_finish;
    }
    vyra_warn_on(dev, port > PORT_I, "drm_WARN_ON(port > PORT_I)");
    // The domain is found by counting up from port A's, so the DDI IO domains must stay in port
    // order without gaps.
    dig_port->io_power_domain = power_domain_after(power_domain::PORT_DDI_A_IO, port);

    if (init_dp) {
        driver_connector* connector = intel_connector_create();
        if (!connector) {
            ddi_undo(dig_port);
            return;
        }
        dig_port->dp.output_reg = vyra_reg_offset(DDI_BUF_CTL(port));
        intel_ddi_set_dp_link_hooks(dig_port);
        // On failure the connector still belongs to this function, so it is discarded before the
        // encoder is undone.
        if (!intel_dp_connector_create(dig_port, connector)) {
            intel_connector_discard(connector);
            ddi_undo(dig_port);
            return;
        }
        dig_port->hpd_pulse_handler = intel_dp_hpd_pulse_handler;
        // A multi-segment panel limits the pipes that can drive it. Bit 0 is pipe A, so 3 allows
        // pipes A and B and 1 allows pipe A alone, in place of the 0xff set earlier.
        if (dig_port->dp.mso_links)
            encoder->pipe_mask = IS_PLATFORM(dev, INTEL_ALDERLAKE_P) ? 3 : 1;
    }
    // The type was set to INTEL_OUTPUT_DDI above, so it is eDP here only if setting up the DP side
    // changed it. Such a port gets no HDMI connector; otherwise one port can carry both
    // connectors, sharing one encoder and buffer register.
    if (encoder->type != INTEL_OUTPUT_EDP && init_hdmi) {
        driver_connector* connector = intel_connector_create();
        if (!connector) {
            ddi_undo(dig_port);
            return;
        }
        dig_port->hdmi.hdmi_reg = vyra_reg_offset(DDI_BUF_CTL(port));
        intel_hdmi_connector_create(dig_port, connector);
    }
    ddi_pick_port_connected(dev, dig_port);
    intel_hdmi_pick_infoframe_hooks(dev, dig_port);
}

// ---------------------------------------------------------------------------
// Per-port hooks.

intel_output_type intel_ddi_pick_output_type(intel_encoder*, crtc_state*, drm_kms_connector_state* conn_state)
{
    // One DDI encoder may serve a DP and an HDMI connector, so the output type comes from the
    // connector in the commit and not from encoder->type.
    switch (conn_state->connector->connector_type) {
    case DRM_MODE_CONNECTOR_DisplayPort:
        return INTEL_OUTPUT_DP;
    case DRM_MODE_CONNECTOR_HDMIA:
        return INTEL_OUTPUT_HDMI;
    case DRM_MODE_CONNECTOR_eDP:
        return INTEL_OUTPUT_EDP;
    default:
        VYRA_MISSING_CASE("conn_state->connector->connector_type", conn_state->connector->connector_type);
        return INTEL_OUTPUT_NONE;
    }
}

int intel_ddi_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_crtc* crtc = crtc_of_state(cs);
    // Where the EDP transcoder exists, port A uses it whatever the pipe. It is set first so that
    // the code below sees the final transcoder.
    if ((INTEL_INFO(dev)->transcoder_mask & (1u << TRANSCODER_EDP)) && encoder->port == PORT_A)
        cs->cpu_transcoder = TRANSCODER_EDP;
    // Everything that is not HDMI takes the DP path, eDP included.
    int ret = intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI) ? intel_hdmi_compute_output_state(encoder, cs, conn_state)
                                                         : intel_dp_compute_output_state(encoder, cs, conn_state);
    if (ret)
        return ret;
    if (IS_PLATFORM(dev, INTEL_HASWELL) && crtc->pipe == PIPE_A && cs->cpu_transcoder == TRANSCODER_EDP)
        cs->pch_pfit.force_thru = cs->pch_pfit.enabled || cs->crc_capture;
    // The mask depends on the lane count, so it can only be derived after the output's own compute
    // has run.
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        cs->lane_lat_optim_mask = bxt_phy_lane_optim_mask(cs->lane_count);
    intel_ddi_min_voltage_for_clock(dev, cs);
    return 0;
}

namespace {

// Two CRTCs can run in port sync only if their timings and links are identical. An active state is
// compatible with itself, and intel_ddi_compute_state_late counts on that to find its own
// transcoder in the mask.
bool ddi_port_sync_compatible(const crtc_state* a, const crtc_state* b)
{
    const drm_kms_mode& ma = a->hw.adjusted_mode;
    const drm_kms_mode& mb = b->hw.adjusted_mode;
    // drm_mode_same_no_clock leaves the pixel clock out, hence the separate clock comparison.
    return a->hw.active && b->hw.active && a->output_types == b->output_types &&
           a->output_format == b->output_format && a->lane_count == b->lane_count &&
           a->port_clock == b->port_clock && drm_mode_same_no_clock(&ma, &mb) && ma.clock == mb.clock &&
           memcmp(&a->dp_m_n, &b->dp_m_n, sizeof(a->dp_m_n)) == 0;
}

}  // namespace

// Decides whether this CRTC is port sync master, slave or neither. With tiles on transcoders A and
// B the mask is 0b11 and the lowest, A, is master: A's state gets no master and slave mask 0b10,
// while B's gets master A and no slaves.
int intel_ddi_compute_state_late(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_crtc* crtc = crtc_of_state(cs);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] [CRTC:%d:%s]", encoder->base.base.id,
                     encoder->base.name, crtc->base.base.id, crtc->base.name);
    u32 sync = 0;
    drm_kms_connector* connector = conn_state->connector;
    display_atomic_state* state = conn_state->owner_state ? to_display_atomic_state(conn_state->owner_state) : nullptr;
    // Without a tile group, version 9, plain DP and a commit to search, the mask stays 0, which
    // ends as no master and no slaves.
    if (connector->tile_group && DISPLAY_VER(dev) >= 9 && intel_crtc_has_type(cs, INTEL_OUTPUT_DP) && state) {
        for (int i = 0; i < state->base.num_connector; i++) {
            drm_kms_connector* c = state->base.connectors[i].ptr;
            drm_kms_connector_state* ncs = state->base.connectors[i].new_state;
            // Only connectors in this commit that have a CRTC and share the tile group count. This
            // connector normally passes too, which puts its own transcoder in the mask.
            if (!c || !ncs || !ncs->crtc || !c->tile_group || c->tile_group->id != connector->tile_group->id)
                continue;
            crtc_state* other = intel_atomic_new_crtc_state(state, to_intel_crtc(ncs->crtc));
            if (other && ddi_port_sync_compatible(cs, other))
                sync |= 1u << other->cpu_transcoder;
        }
    }
    transcoder master = INVALID_TRANSCODER;
    // The EDP transcoder takes precedence; otherwise the lowest bit wins. Each tile works from the
    // same set, so they agree on the master without exchanging anything.
    if (sync & (1u << TRANSCODER_EDP))
        master = TRANSCODER_EDP;
    else if (sync)
        master = static_cast<transcoder>(__builtin_ctz(sync));
    u8 slaves = 0;
    // The master is recorded as having none itself, and its own bit is removed from the slaves. A
    // tile with no compatible partner also ends here, with an empty slave mask.
    if (master == cs->cpu_transcoder) {
        master = INVALID_TRANSCODER;
        slaves = static_cast<u8>(sync & ~(1u << cs->cpu_transcoder));
    }
    cs->master_transcoder = master;
    cs->sync_mode_slaves_mask = slaves;
    return 0;
}

intel_hotplug_result intel_ddi_hotplug_recheck(intel_encoder* encoder, driver_connector* connector)
{
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    vyra_device* dev = encoder_device(encoder);
    const dp_test_request& test = dig_port->dp.test_request;
    // While a PHY pattern test is active, detection and retraining are skipped, as they would
    // disturb the pattern.
    if (test.test_active && test.test_type == DP_TEST_TYPE_PHY_PATTERN) {
        intel_dp_run_phy_compliance(encoder);
        return INTEL_HOTPLUG_UNCHANGED;
    }
    intel_hotplug_result state = intel_encoder_hotplug_redetect(encoder, connector);
    // Comes after detection because ddi_hdmi_reset_link looks at the connector's status.
    ddi_relink_after_hotplug(encoder, connector);
    bool is_tc = intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port));
    // An unchanged result may only mean that the sink was not ready yet. A Type-C port asks for a
    // retry while hotplug_retries is 0 to 4, other ports only while it is 0, and none while MST is
    // active.
    int retries = is_tc ? 5 : 1;
    if (state == INTEL_HOTPLUG_UNCHANGED && connector->hotplug_retries < retries && !dig_port->dp.mst_active)
        return INTEL_HOTPLUG_RETRY;
    return state;
}

// Takes the power references that an already running output needs, storing them where the disable
// path can find them.
void intel_ddi_grab_power_domains(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    if (vyra_warn_on(dev, intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST),
                     "drm_WARN_ON(intel_crtc_has_type(crtc_state, INTEL_OUTPUT_DP_MST))"))
        return;
    // In Thunderbolt mode the port's own IO lanes are not in use, so their domain is not taken.
    if (!ddi_tbt_mode(dev, dig_port)) {
        // The field must be empty, because the assignment below would overwrite a reference still
        // held and it could no longer be given back.
        vyra_warn_on(dev, dig_port->ddi_io_wakeref, "drm_WARN_ON(dig_port->ddi_io_wakeref)");
        dig_port->ddi_io_wakeref = intel_display_power_acquire(dev, dig_port->io_power_domain);
    }
    // Type-C ports need the AUX domain even for HDMI, so the PHY is tested as well as the output
    // type.
    if (intel_crtc_has_dp_encoder(cs) || intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port))) {
        vyra_warn_on(dev, dig_port->aux_wakeref, "drm_WARN_ON(dig_port->aux_wakeref)");
        dig_port->aux_wakeref = intel_display_power_acquire(dev, ddi_aux_domain(dig_port));
    }
}

void intel_ddi_sync_sw_state(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // Done even when cs is null, so a Type-C port without an active output is also brought into
    // line.
    if (intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port)))
        intel_tc_port_sanitize_state(dig_port);
    if (cs && intel_crtc_has_dp_encoder(cs)) {
        intel_dp* dp = &dig_port->dp;
        // Byte 0 of the DPCD is its revision, so zero means that the capabilities have not been
        // read. This must come before the link limits are reset; a failed read does not stop the
        // reset.
        if (dp->dpcd[0] == 0)
            (void)intel_dp_read_sink_caps(dp);
        intel_dp_reset_link_limits(dp);
    }
}

bool intel_ddi_check_initial_fastset(intel_encoder* encoder, crtc_state* cs)
{
    // Only DP outputs have boot state to check; the others accept the fastset at once.
    if (!intel_crtc_has_dp_encoder(cs))
        return true;
    return intel_dp_boot_state_fastset_check(encoder, cs);
}

void intel_ddi_suspend_output(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    // The DP side is suspended first, while the Type-C port is still in its current mode; the mode
    // is refreshed afterwards.
    intel_dp_output_suspend(encoder);
    if (intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port)))
        intel_tc_port_mode_refresh(intel_encoder_to_dig_port(encoder));
}

void intel_ddi_shutdown_output(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    // Both shutdowns run without asking which output is active, since one port can have a DP and
    // an HDMI connector.
    intel_dp_output_shutdown(encoder);
    intel_hdmi_output_shutdown(encoder);
    if (intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port)))
        intel_tc_port_mode_refresh(intel_encoder_to_dig_port(encoder));
}

// Only records the output creation made are digital ports with a DP part;
// other encoders (the simple outputs, MST streams) are told apart by their
// encoder functions.
intel_dp* intel_encoder_dp_output(drm_kms_encoder* base)
{
    // The functions table is compared before the cast, because another kind of encoder is not
    // embedded in a digital port and the cast would give a bad pointer.
    if (!base || base->funcs != &intel_ddi_encoder_funcs)
        return nullptr;
    digital_port* dig_port = intel_encoder_to_dig_port(to_intel_encoder(base));
    // An HDMI-only port passes the first test but has output_reg 0, so it also gives null.
    return dig_port && dig_port->dp.output_reg ? &dig_port->dp : nullptr;
}

bool intel_dig_port_is_connected(digital_port* dig_port)
{
    // The hook is set at the end of intel_ddi_output_init; until then the port counts as
    // disconnected.
    return dig_port->port_connected && dig_port->port_connected(&dig_port->encoder);
}

}  // namespace vmod
