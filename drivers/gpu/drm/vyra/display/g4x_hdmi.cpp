// HDMI ports before DDI: G4X, the PCH ports, VALLEYVIEW and CHERRYVIEW.
// The SDVO/HDMI port register in HDMI mode: its value, the enable and
// disable sequences with the PCH workarounds, and the readout.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_encoder.h>
#include <vantu/hdmi.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Drives HDMI output through one port register: composes its value, runs the enable and disable
// sequences, and reads the state back. g4x_hdmi_output_init allocates the port, stores the
// register offset and installs the platform's hooks; the hooks get the register back through this
// accessor. A prepare step first writes the full value with the port off. The enable step reads
// that value back and adds the enable and audio bits, so preparation must come before enabling.
// Audio goes on after the port and off before it, and the readout decodes the same bits into a
// crtc state.
output_port_reg hdmi_reg(intel_encoder* encoder)
{
    const output_port_reg reg(intel_encoder_to_dig_port(encoder)->hdmi.hdmi_reg);
    return reg;
}

// PCH ports take a different hook set and leave the port register's colour range bit alone, both
// when writing and when reading back.
bool hdmi_has_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE; }

// The read after the write makes it reach the hardware before the caller goes on. The sequences
// below write the same register several times in a row, and depend on those writes arriving one by
// one and in order.
void hdmi_write(vyra_device* dev, output_port_reg reg, u32 v)
{
    intel_de_write(dev, reg, v);
    intel_de_posting_read(dev, reg);
}

// ---------------------------------------------------------------------------
// The port value.

void g4x_hdmi_prepare_port(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    const pipe p = crtc_of_state(cs)->pipe;

    // The dual mode adaptor's TMDS output goes on before the port is set up; g4x_hdmi_disable_port
    // turns it off again as its last step.
    intel_hdmi_dual_mode_tmds_switch(&dig_port->hdmi, true);
    u32 v = field_prep(SDVO_ENCODING, SDVO_ENCODING_HDMI);
    if (!hdmi_has_pch(dev) && cs->limited_color_range)
        v |= SDVO_COLOR_RANGE_16_235;
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_PVSYNC)
        v |= SDVO_VSYNC_ACTIVE_HIGH;
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_PHSYNC)
        v |= SDVO_HSYNC_ACTIVE_HIGH;
    // Anything above 24 bits per pixel selects the 12 bit format: 36 gives
    // HDMI_COLOR_FORMAT_12BPC, 24 gives HDMI_COLOR_FORMAT_8BPC. The enable workarounds test the
    // same threshold, so the two must change together.
    v |= field_prep(HDMI_COLOR_FORMAT, cs->pipe_bpp > 24 ? HDMI_COLOR_FORMAT_12BPC : HDMI_COLOR_FORMAT_8BPC);
    if (cs->has_hdmi_sink)
        v |= HDMI_MODE_SELECT_HDMI;
    // The pipe number goes into one of three different fields, depending on the platform. The PCH
    // type is tested first, and ports that are neither COUGARPOINT nor CHERRYVIEW share
    // SDVO_PIPE_SEL.
    if (dev->pch_type == PCH_COUGARPOINT)
        v |= field_prep(PORT_TRANS_SEL_CPT, static_cast<u32>(p));
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        v |= field_prep(SDVO_PIPE_SEL_CHV, static_cast<u32>(p));
    else
        v |= field_prep(SDVO_PIPE_SEL, static_cast<u32>(p));
    hdmi_write(dev, hdmi_reg(encoder), v);
}

void hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // The hook may be null, in which case infoframes are silently skipped for both enabling and
    // disabling.
    if (dig_port->infoframes_program)
        dig_port->infoframes_program(encoder, enable, cs, conn_state);
}

// ---------------------------------------------------------------------------
// Enable.

void g4x_hdmi_enable_audio(intel_encoder* encoder, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    // Audio without an HDMI sink is a state error; it is warned about, but audio is still enabled.
    vyra_warn_on(dev, !cs->has_hdmi_sink, "drm_WARN_ON(!pipe_config->has_hdmi_sink)");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabling HDMI audio on pipe %c\n",
                     pipe_name(crtc_of_state(cs)->pipe));
    intel_audio_output_enable(encoder, cs, conn_state);
}

// Computes the value without writing it. Starting from the register keeps the sync, colour format
// and pipe bits that g4x_hdmi_prepare_port stored there, so calling this before that step would
// enable the port with stale settings.
u32 hdmi_enabled_value(vyra_device* dev, intel_encoder* encoder, const crtc_state* cs)
{
    u32 v = intel_de_read(dev, hdmi_reg(encoder)) | PORT_ENABLE;
    if (cs->has_audio)
        v |= SDVO_AUDIO_ENABLE;
    return v;
}

void g4x_hdmi_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    hdmi_write(dev, hdmi_reg(encoder), hdmi_enabled_value(dev, encoder, cs));
    // Audio starts after the port write, so the port is already running when the audio side is set
    // up.
    if (cs->has_audio)
        g4x_hdmi_enable_audio(encoder, cs, conn_state);
}

// IBX: the first write after a mode change may be lost, so each is done
// twice; with 12 bits per colour and pixel repetition the port must also
// pass through disabled once.
void ibx_hdmi_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const output_port_reg reg = hdmi_reg(encoder);
    // The value is read once, up front; every later write in the sequence derives from this copy
    // and not from what the register holds in between.
    const u32 v = hdmi_enabled_value(dev, encoder, cs);
    hdmi_write(dev, reg, v);
    hdmi_write(dev, reg, v);
    // For example, 36 bits per pixel with a multiplier of 2 gives five writes: on, on, off, on,
    // on. The final pair again covers a lost write. With 24 bits or a multiplier of 1, the first
    // two writes are enough.
    if (cs->pipe_bpp > 24 && cs->pixel_multiplier > 1) {
        hdmi_write(dev, reg, v & ~PORT_ENABLE);
        hdmi_write(dev, reg, v);
        hdmi_write(dev, reg, v);
    }
    if (cs->has_audio)
        g4x_hdmi_enable_audio(encoder, cs, conn_state);
}

// CPT: a port switched on at 12 bits per colour must start at 8 with the
// transcoder's workaround bit set.
void cpt_hdmi_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const output_port_reg reg = hdmi_reg(encoder);
    const u32 p = static_cast<u32>(crtc_of_state(cs)->pipe);
    const u32 v = hdmi_enabled_value(dev, encoder, cs);
    if (cs->pipe_bpp > 24) {
        // The workaround bit must cover the whole switch from 8 to 12 bits, so it is set before
        // the port is first enabled and cleared after the last port write.
        intel_de_rmw(dev, PCH_TRANS_WORKAROUND(p), 0, TRANS_CHICKEN1_HDMIUNIT_GC_DISABLE);
        // Both writes carry PORT_ENABLE; they differ in the colour format alone. The second one
        // restores the deep colour format that preparation chose.
        hdmi_write(dev, reg, field_replace(HDMI_COLOR_FORMAT, v, HDMI_COLOR_FORMAT_8BPC));
        hdmi_write(dev, reg, field_replace(HDMI_COLOR_FORMAT, v, HDMI_COLOR_FORMAT_12BPC));
        intel_de_rmw(dev, PCH_TRANS_WORKAROUND(p), TRANS_CHICKEN1_HDMIUNIT_GC_DISABLE, 0);
    } else {
        hdmi_write(dev, reg, v);
    }
    if (cs->has_audio)
        g4x_hdmi_enable_audio(encoder, cs, conn_state);
}

// Empty because the prepare_enable hooks of VALLEYVIEW and CHERRYVIEW already switch the port and
// its audio on, through g4x_hdmi_enable_output.
void vlv_hdmi_enable_output(display_atomic_state*, intel_encoder*, const crtc_state*, const drm_kms_connector_state*)
{
}

void g4x_hdmi_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    g4x_hdmi_prepare_port(encoder, cs);
    hdmi_program_infoframes(encoder, cs->has_infoframe, cs, conn_state);
}

// Here the port value is written in the PLL step, ahead of the PHY set-up, and not in
// prepare_enable as on the other platforms. The later enable step reads it back.
void vlv_hdmi_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                          const drm_kms_connector_state*)
{
    g4x_hdmi_prepare_port(encoder, cs);
    vlv_phy_before_pll_on(encoder, cs);
}

void chv_hdmi_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                          const drm_kms_connector_state*)
{
    g4x_hdmi_prepare_port(encoder, cs);
    chv_phy_before_pll_on(encoder, cs);
}

void vlv_hdmi_prepare_enable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    // The order matters: lanes and signal levels are set while the port is still off, infoframes
    // are programmed next, then the port goes on, and last comes the wait for it to report ready.
    vlv_phy_before_port_on(encoder, cs);
    vlv_phy_set_signal_levels(encoder, cs, 0x2b245f5f, 0x00002000, 0x5578b83a, 0x2b247878);
    hdmi_program_infoframes(encoder, cs->has_infoframe, cs, conn_state);
    g4x_hdmi_enable_output(state, encoder, cs, conn_state);
    vlv_port_ready_wait(encoder_device(encoder), intel_encoder_to_dig_port(encoder), 0);
}

void chv_hdmi_prepare_enable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    chv_phy_before_port_on(encoder, cs);
    chv_phy_set_signal_levels(encoder, cs, 128, 102, false);
    hdmi_program_infoframes(encoder, cs->has_infoframe, cs, conn_state);
    g4x_hdmi_enable_output(state, encoder, cs, conn_state);
    vlv_port_ready_wait(encoder_device(encoder), intel_encoder_to_dig_port(encoder), 0);
    // The override is dropped last, once the port is on and the wait for it has ended.
    chv_phy_drop_cl2_override(encoder);
}

// ---------------------------------------------------------------------------
// Disable.

// IBX: a port left selecting transcoder B keeps transcoder A's port select
// from working, so the disabled port is moved to transcoder A.
void ibx_hdmi_move_to_transcoder_a(vyra_device* dev, output_port_reg reg, u32 v)
{
    g4x_port_pipe_a_underruns_report(dev, false);
    // Clearing the select field leaves zero, which is pipe A. A value that selected pipe B
    // therefore keeps its other settings but now names transcoder A, with port and audio off.
    v &= ~(PORT_ENABLE | SDVO_PIPE_SEL.mask | SDVO_AUDIO_ENABLE);
    // The port has to be enabled briefly for the new selection to take effect, and this is written
    // twice because the first write may be lost on IBX. The third write turns it off again.
    hdmi_write(dev, reg, v | PORT_ENABLE);
    hdmi_write(dev, reg, v | PORT_ENABLE);
    hdmi_write(dev, reg, v);
    // Underrun reports stay off until pipe A, if it is running, has passed a vblank, so
    // disturbances from the brief enabling are not reported.
    g4x_port_wait_vblank_if_active(dev, PIPE_A);
    g4x_port_pipe_a_underruns_report(dev, true);
}

void g4x_hdmi_disable_port(intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    const output_port_reg reg = hdmi_reg(encoder);
    // Just the enable and audio bits are dropped. The pipe select survives in v, which the move to
    // transcoder A below then rewrites.
    u32 v = intel_de_read(dev, reg) & ~(PORT_ENABLE | SDVO_AUDIO_ENABLE);
    hdmi_write(dev, reg, v);
    if (dev->pch_type == PCH_IBEXPEAK && crtc_of_state(old_cs)->pipe == PIPE_B)
        ibx_hdmi_move_to_transcoder_a(dev, reg, v);
    // Infoframes are turned off after the port itself has stopped, using the old state because
    // that is the one being torn down.
    hdmi_program_infoframes(encoder, false, old_cs, old_conn_state);
    intel_hdmi_dual_mode_tmds_switch(&dig_port->hdmi, false);
}

void g4x_hdmi_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                             const drm_kms_connector_state* old_conn_state)
{
    // Audio is shut down while the port still runs, the reverse of the enable order.
    if (old_cs->has_audio)
        intel_audio_output_disable(encoder, old_cs, old_conn_state);
    g4x_hdmi_disable_port(encoder, old_cs, old_conn_state);
}

// PCH ports split the work: this step stops the audio alone, and pch_hdmi_finish_disable turns the
// port off later.
void pch_hdmi_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                             const drm_kms_connector_state* old_conn_state)
{
    if (old_cs->has_audio)
        intel_audio_output_disable(encoder, old_cs, old_conn_state);
}

void pch_hdmi_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                             const drm_kms_connector_state* old_conn_state)
{
    g4x_hdmi_disable_port(encoder, old_cs, old_conn_state);
}

// Handles the PHY lanes alone; the port and audio are turned off by g4x_hdmi_disable_output, which
// is installed as disable_output on this platform.
void vlv_hdmi_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                             const drm_kms_connector_state*)
{
    vlv_phy_lanes_reset(encoder, old_cs);
}

void chv_hdmi_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                             const drm_kms_connector_state*)
{
    chv_port_lanes_soft_reset(encoder, old_cs);
}

void chv_hdmi_finish_pll_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                                 const drm_kms_connector_state*)
{
    chv_phy_after_pll_off(encoder, old_cs);
}

// ---------------------------------------------------------------------------
// Readout and re-check.

bool g4x_hdmi_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    vyra_device* dev = encoder_device(encoder);
    // Takes a power reference only if the domain is already on, so reading the state never powers
    // hardware up. With the domain off the port counts as disabled and *pipe is not written.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool on = intel_sdvo_reg_port_enabled(dev, hdmi_reg(encoder), pipe);
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return on;
}

// Fills the state from the register. Flags are ORed in and booleans are only ever set to true, so
// the caller must pass a state without leftovers, and with port_clock and pixel_multiplier already
// filled in.
void g4x_hdmi_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    const u32 v = intel_de_read(dev, hdmi_reg(encoder));

    cs->output_types |= 1u << INTEL_OUTPUT_HDMI;
    u32 flags = v & SDVO_HSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    flags |= v & SDVO_VSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    cs->hw.adjusted_mode.flags |= flags;
    if (v & HDMI_MODE_SELECT_HDMI)
        cs->has_hdmi_sink = true;
    cs->infoframes.enable |= intel_hdmi_read_enabled_infoframes(encoder, cs);
    if (cs->infoframes.enable)
        cs->has_infoframe = true;
    if (v & SDVO_AUDIO_ENABLE)
        cs->has_audio = true;
    // Mirrors the write side: with a PCH this bit is never set by g4x_hdmi_prepare_port, so it is
    // not interpreted here either.
    if (!hdmi_has_pch(dev) && (v & SDVO_COLOR_RANGE_16_235))
        cs->limited_color_range = true;

    // Turns the link clock back into the pixel clock. At 12 bits per colour the link runs 1.5
    // times faster: a port_clock of 222750 becomes 148500, and a pixel multiplier of 2 halves that
    // to 74250. The 64-bit type keeps the doubling from overflowing, and a multiplier of zero
    // skips the division.
    s64 dotclock = cs->port_clock;
    if (field_get(HDMI_COLOR_FORMAT, v) == HDMI_COLOR_FORMAT_12BPC)
        dotclock = dotclock * 2 / 3;
    if (cs->pixel_multiplier)
        dotclock /= cs->pixel_multiplier;
    cs->hw.adjusted_mode.crtc_clock = static_cast<int>(dotclock);
    cs->lane_count = 4;

    intel_hdmi_readback_gcp(encoder, cs);
    intel_hdmi_readback_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_AVI, &cs->infoframes.avi);
    intel_hdmi_readback_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_SPD, &cs->infoframes.spd);
    intel_hdmi_readback_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_VENDOR, &cs->infoframes.hdmi);
}

intel_hotplug_result g4x_hdmi_hotplug_recheck(intel_encoder* encoder, driver_connector* connector)
{
    return g4x_port_retry_unchanged(intel_encoder_hotplug_redetect(encoder, connector), connector);
}

const drm_kms_encoder_funcs g4x_hdmi_encoder_funcs = {nullptr, intel_encoder_teardown, nullptr, nullptr};

// Hooks not assigned in a branch stay null from the zeroed allocation. The PCH test comes first,
// and every PCH other than COUGARPOINT gets the IBX enable sequence.
void g4x_hdmi_pick_sequence_hooks(vyra_device* dev, intel_encoder* encoder)
{
    if (hdmi_has_pch(dev)) {
        encoder->disable_output = pch_hdmi_disable_output;
        encoder->finish_disable = pch_hdmi_finish_disable;
        encoder->prepare_enable = g4x_hdmi_prepare_enable;
        encoder->enable_output =
            dev->pch_type == PCH_COUGARPOINT ? cpt_hdmi_enable_output : ibx_hdmi_enable_output;
    } else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        encoder->disable_output = g4x_hdmi_disable_output;
        encoder->finish_disable = chv_hdmi_finish_disable;
        encoder->prepare_pll = chv_hdmi_prepare_pll;
        encoder->prepare_enable = chv_hdmi_prepare_enable;
        encoder->enable_output = vlv_hdmi_enable_output;
        encoder->finish_pll_disable = chv_hdmi_finish_pll_disable;
    } else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
        encoder->disable_output = g4x_hdmi_disable_output;
        encoder->finish_disable = vlv_hdmi_finish_disable;
        encoder->prepare_pll = vlv_hdmi_prepare_pll;
        encoder->prepare_enable = vlv_hdmi_prepare_enable;
        encoder->enable_output = vlv_hdmi_enable_output;
    } else {
        encoder->disable_output = g4x_hdmi_disable_output;
        encoder->prepare_enable = g4x_hdmi_prepare_enable;
        encoder->enable_output = g4x_hdmi_enable_output;
    }
}

}  // namespace

// Creates the encoder and connector for one port. It returns nothing, so a failure simply leaves
// the port without an HDMI output, with whatever was allocated so far released.
void g4x_hdmi_output_init(vyra_device* dev, output_port_reg port_reg, port port)
{
    auto* dig_port = static_cast<digital_port*>(kzalloc(sizeof(digital_port), ALLOC_KERNEL));
    if (!dig_port)
        return;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(dig_port);
        return;
    }
    // The encoder is embedded in the digital port, so the two share one allocation and freeing
    // dig_port on the error path frees both.
    intel_encoder* encoder = &dig_port->encoder;
    encoder->port = port;
    // As the DisplayPort creation does, a failed encoder set-up leaves the
    // port without an output.
    if (drm_encoder_setup(&dev->drm, &encoder->base, &g4x_hdmi_encoder_funcs, DRM_MODE_ENCODER_TMDS, "HDMI %c",
                          port_name(port))) {
        intel_connector_discard(connector);
        kfree(dig_port);
        return;
    }

    encoder->hotplug_recheck = g4x_hdmi_hotplug_recheck;
    encoder->compute_state = intel_hdmi_compute_output_state;
    encoder->read_hw_state = g4x_hdmi_read_hw_state;
    encoder->read_config = g4x_hdmi_read_config;
    encoder->shutdown_output = intel_hdmi_output_shutdown;
    g4x_hdmi_pick_sequence_hooks(dev, encoder);

    encoder->type = INTEL_OUTPUT_HDMI;
    encoder->power_domain = intel_port_lanes_power_domain(port);
    encoder->pipe_mask = g4x_port_pipe_mask(dev, port);
    // Limits the port's pipes to those the device has; a pipe must be in both masks to be offered.
    encoder->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask & encoder->pipe_mask;
    // A bit mask indexed by output type: the pipe may be shared with an analog output, and on G4X
    // with another HDMI output too.
    encoder->cloneable = 1u << INTEL_OUTPUT_ANALOG;
    if (IS_G4X(dev))
        encoder->cloneable |= 1u << INTEL_OUTPUT_HDMI;

    encoder->hpd_pin = intel_hpd_pin_of_port(dev, port);
    dig_port->max_lane_count = 4;
    // Stored as a plain offset, which hdmi_reg() turns back into a register. Every hook that
    // touches the port depends on it.
    dig_port->hdmi.hdmi_reg = vyra_reg_offset(port_reg);
    dig_port->dp.output_reg = 0;
    intel_hdmi_pick_infoframe_hooks(dev, dig_port);
    dig_port->aux_channel = intel_bios_aux_ch_of_port(dev, port);
    // Comes last, when the hooks, register and AUX channel of the port are already in place.
    intel_hdmi_connector_create(dig_port, connector);
}

}  // namespace vmod
