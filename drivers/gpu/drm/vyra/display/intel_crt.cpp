// The analog (VGA) output: the DAC behind the ADPA register on the GMCH
// and PCH displays, and behind DDI E's FDI link on HASWELL/BROADWELL. Its
// monitor is found by the hotplug sense, by DDC, or on the oldest displays
// by load detection on a borrowed pipe.
#include "drivers/gpu/drm/vyra/display/intel_crt.h"

#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/display/intel_load_detect.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_vga_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_vblank.h>
#include <vantu/cpu.h>
#include <vantu/ktime.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// One analog output: the encoder that the modeset core calls through its hooks, its connector and
// the DAC register they program. The hooks get an intel_encoder pointer and reach this struct
// through container_of, so they may only be installed on an encoder embedded here.
struct intel_analog_output {
    intel_encoder base;  // first
    driver_connector* connector;
    // PCH: the next hotplug sense first runs a detection cycle.
    bool retrigger_hotplug;
    // Chosen once at set-up by crt_dac_of(), so later code reads and writes the DAC without asking
    // again which kind of display it is on.
    output_port_reg dac_reg;
};

// Shared by the three hotplug senses. Running out of it is only logged; the sense bits are read
// afterwards all the same.
constexpr u32 crt_trigger_timeout_ms = 1000;
constexpr int crt_max_clock_khz_vlv = 270000;
constexpr int crt_max_clock_khz_gen3_4 = 400000;
constexpr int crt_max_clock_khz = 350000;
constexpr int crt_min_clock_khz = 25000;
constexpr int crt_max_clock_khz_lpt = 180000;
// Applied to hdisplay when modes are listed and, on DDI displays, to the start of horizontal blank
// as well when a state is computed.
constexpr int crt_max_hdisplay = 4096;
// Serves both as the port clock of a computed state and as the link rate in the lane check of
// intel_crt_mode_check(), so a change here moves both together.
constexpr int crt_fdi_link_khz = 270000;
constexpr u32 crt_border_purple = 0x50u << 16 | 0x50u;
constexpr u8 crt_vga_status_load = 1u << 4;
constexpr int crt_ddc_probe_line = 647;
// The EDID's video input definition byte: bit 7 is a digital input.
constexpr u32 crt_edid_input_byte = 20;
constexpr u8 crt_edid_digital = 0x80;
// GMBUS pin 5: port B's DDC, where DVI-I to VGA adaptors answer on G4X.
constexpr u32 crt_dvi_i_ddc_pin = GMBUS_PIN_DPB;

enum class crt_dpms : u8 { on, standby, suspend, off };

intel_analog_output* to_analog(intel_encoder* encoder) { return container_of(encoder, &intel_analog_output::base); }

output_port_reg crt_dac(const intel_analog_output* crt) { return crt->dac_reg; }

// Goes through the connector's bound encoder, and container_of checks nothing: the connector must
// already be bound, and bound to an analog encoder.
intel_analog_output* connector_analog(drm_kms_connector* connector)
{
    return to_analog(to_driver_connector(connector)->encoder);
}

bool crt_has_lpt(const vyra_device* dev) { return dev->pch_type == PCH_LYNXPOINT; }
bool crt_has_cpt(const vyra_device* dev) { return dev->pch_type == PCH_COUGARPOINT; }
// PCH_NOP counts as no PCH, so such a device takes the GMCH register and the GMCH hooks.
bool crt_has_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP; }

output_port_reg crt_dac_of(vyra_device* dev) { return crt_has_pch(dev) ? PCH_ADPA : GMCH_ADPA(*INTEL_INFO(dev)); }

// ---------------------------------------------------------------------------
// Hardware state and programming.

bool intel_crt_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    vyra_device* dev = encoder_device(encoder);
    // Takes a reference only if the power domain is already on, so a state readout does not power
    // anything up. An unpowered port is reported as off and *pipe is left untouched.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool on = intel_crt_reg_port_enabled(dev, crt_dac(to_analog(encoder)), pipe);
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return on;
}

// Yields one flag per axis, negative when the active-high bit is clear. A register with just
// ADPA_HSYNC_ACTIVE_HIGH set gives PHSYNC and NVSYNC.
u32 crt_sync_flags(u32 adpa)
{
    u32 flags = adpa & ADPA_HSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    flags |= adpa & ADPA_VSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    return flags;
}

void intel_crt_read_config(intel_encoder* encoder, crtc_state* cs)
{
    cs->output_types |= 1u << INTEL_OUTPUT_ANALOG;
    cs->hw.adjusted_mode.flags |= crt_sync_flags(intel_de_read(encoder_device(encoder), crt_dac(to_analog(encoder))));
    // The DAC has no clock of its own to read here, so port_clock has to be filled in before this
    // hook runs.
    cs->hw.adjusted_mode.crtc_clock = cs->port_clock;
}

void hsw_crt_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    hsw_ddi_read_clock_config(encoder, cs);
    cs->output_types |= 1u << INTEL_OUTPUT_ANALOG;
    cs->hw.adjusted_mode.flags |= crt_sync_flags(intel_de_read(dev, crt_dac(to_analog(encoder))));
    // Set last, because the DAC's pixel clock comes from the PCH and must replace any value the
    // DDI clock readout left in crtc_clock.
    cs->hw.adjusted_mode.crtc_clock = lpt_pixel_clock_khz(dev);
}

// Builds the whole DAC register from the state instead of modifying the old value. Anything that
// has to survive an enable or disable, such as the hotplug settings, must therefore be put in
// again here.
void intel_crt_write_adpa(intel_encoder* encoder, const crtc_state* cs, crt_dpms mode)
{
    vyra_device* dev = encoder_device(encoder);
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    const pipe p = crtc_of_state(cs)->pipe;
    // From display version 5 on the hotplug detection settings live in this same register; leaving
    // them out would drop the setup made by intel_crt_adpa_reset().
    u32 v = DISPLAY_VER(dev) >= 5 ? ADPA_CRT_HOTPLUG_SETTINGS : 0;
    if (adjusted->flags & DRM_MODE_FLAG_PHSYNC)
        v |= ADPA_HSYNC_ACTIVE_HIGH;
    if (adjusted->flags & DRM_MODE_FLAG_PVSYNC)
        v |= ADPA_VSYNC_ACTIVE_HIGH;
    // The pipe selector sits in a different field on CougarPoint, and intel_crt_reg_port_enabled()
    // decodes it with the same choice. LynxPoint gets no selector at all.
    if (crt_has_cpt(dev))
        v |= field_prep(PORT_TRANS_SEL_CPT, static_cast<u32>(p));
    else if (!crt_has_lpt(dev))
        v |= field_prep(ADPA_PIPE_SEL, static_cast<u32>(p));
    // Clears the border colour, so the border stays black while the output is in use. Load
    // detection puts its own colour there for the length of a test.
    if (!crt_has_pch(dev))
        intel_de_write(dev, BCLRPAT(*INTEL_INFO(dev), p), 0);
    // A monitor learns its DPMS state from which sync pulses are missing: no hsync means standby,
    // no vsync means suspend, neither means off. Only off also drops PORT_ENABLE.
    switch (mode) {
    case crt_dpms::on:
        v |= PORT_ENABLE;
        break;
    case crt_dpms::standby:
        v |= PORT_ENABLE | ADPA_HSYNC_CNTL_DISABLE;
        break;
    case crt_dpms::suspend:
        v |= PORT_ENABLE | ADPA_VSYNC_CNTL_DISABLE;
        break;
    case crt_dpms::off:
        v |= ADPA_HSYNC_CNTL_DISABLE | ADPA_VSYNC_CNTL_DISABLE;
        break;
    }
    intel_de_write(dev, crt_dac(to_analog(encoder)), v);
}

void intel_crt_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state*)
{
    intel_crt_write_adpa(encoder, cs, crt_dpms::on);
}

// The hook for displays without a PCH, where the DAC goes off in the first disable step. It gets
// the old state, so the register keeps the polarity and pipe that were in use.
void intel_crt_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                              const drm_kms_connector_state*)
{
    intel_crt_write_adpa(encoder, old_cs, crt_dpms::off);
}

// Deliberately empty: with a PCH the DAC is switched off later, in pch_crt_finish_disable().
void pch_crt_disable_output(display_atomic_state*, intel_encoder*, const crtc_state*, const drm_kms_connector_state*)
{
}

void pch_crt_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                            const drm_kms_connector_state*)
{
    intel_crt_write_adpa(encoder, old_cs, crt_dpms::off);
}

// ---------------------------------------------------------------------------
// HASWELL/BROADWELL: the DAC sits in the PCH behind DDI E's FDI link.

bool hsw_crt_has_pch_encoder(vyra_device* dev, const crtc_state* cs, bool old)
{
    // The callers discard the result, so a state without the PCH encoder is reported and the
    // sequence still carries on.
    return !vyra_warn_on(dev, !cs->has_pch_encoder,
                         old ? "drm_WARN_ON(!old_crtc_state->has_pch_encoder)" : "drm_WARN_ON(!crtc_state->has_pch_encoder)");
}

// Starts the enable sequence by muting PCH FIFO underrun reports, since bringing up the link can
// raise spurious ones. hsw_crt_enable_output() turns them on again at its end.
void hsw_crt_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                         const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    (void)hsw_crt_has_pch_encoder(dev, cs, false);
    (void)intel_pch_fifo_underrun_report_set(dev, PIPE_A, false);
}

// Mutes underruns of the CPU pipe too, then trains the FDI link and selects the transcoder's
// clock. Both must be done before hsw_crt_enable_output() starts the transcoder.
void hsw_crt_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    (void)hsw_crt_has_pch_encoder(dev, cs, false);
    (void)intel_cpu_fifo_underrun_report_set(dev, crtc_of_state(cs)->pipe, false);
    hsw_fdi_train_auto(encoder, cs);
    intel_ddi_transcoder_clock_select(encoder, cs);
}

void hsw_crt_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    // The CPU side can be any pipe the state names, while the PCH side is addressed as PIPE_A
    // throughout these hooks. The two must not be swapped in the underrun calls.
    const pipe p = crtc_of_state(cs)->pipe;
    (void)hsw_crt_has_pch_encoder(dev, cs, false);
    intel_ddi_transcoder_func_enable(encoder, cs);
    // The order follows the signal: DDI function, CPU transcoder, PCH transcoder, and the DAC
    // last, so the monitor sees no sync before the path behind it runs.
    intel_enable_pipe_transcoder(cs);
    lpt_pch_enable_for_crt(cs);
    intel_crtc_vblank_enable(cs);
    intel_crt_write_adpa(encoder, cs, crt_dpms::on);
    // Two full frames pass before underrun reporting returns, so that leftovers of the start-up
    // are not reported as errors. The waits need the running pipe and the vblank handling enabled
    // above.
    intel_pipe_wait_for_vblank(dev, p);
    intel_pipe_wait_for_vblank(dev, p);
    (void)intel_cpu_fifo_underrun_report_set(dev, p, true);
    (void)intel_pch_fifo_underrun_report_set(dev, PIPE_A, true);
}

// Only mutes the PCH underrun reports ahead of the shutdown. The output itself, DAC included, is
// taken down in hsw_crt_finish_disable(), which also restores the reports.
void hsw_crt_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                            const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    (void)hsw_crt_has_pch_encoder(dev, old_cs, true);
    (void)intel_pch_fifo_underrun_report_set(dev, PIPE_A, false);
}

// Pipe A's FDI receiver and its PLL off, once the DDI function is.
void hsw_crt_fdi_rx_disable(intel_encoder* encoder, const crtc_state* old_cs)
{
    vyra_device* dev = encoder_device(encoder);
    // The receiver stops before the DDI buffer that feeds it, so it does not listen to a dying
    // link.
    intel_de_rmw(dev, FDI_RX_CTL(PIPE_A), FDI_RX_ENABLE, 0);
    intel_ddi_buf_disable(encoder, old_cs);
    if (encoder->clock_off)
        encoder->clock_off(encoder);
    // The whole power-down field is cleared and rewritten, so no earlier lane setting mixes with
    // the new one.
    intel_de_rmw(dev, FDI_RX_MISC(PIPE_A), FDI_RX_PWRDN_LANES.mask, field_prep(FDI_RX_PWRDN_LANES, FDI_RX_PWRDN_LANES_HSW));
    // The receiver leaves the PCD clock before its PLL is stopped in the next step; the other
    // order would take away a clock still in use.
    intel_de_rmw(dev, FDI_RX_CTL(PIPE_A), FDI_RX_PCDCLK, 0);
    intel_de_rmw(dev, FDI_RX_CTL(PIPE_A), FDI_RX_PLL_ENABLE, 0);
}

void hsw_crt_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                            const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    (void)hsw_crt_has_pch_encoder(dev, old_cs, true);
    // Vblank handling ends while the pipe still runs, because no vblank arrives once the
    // transcoder has stopped.
    intel_crtc_vblank_disable(old_cs);
    intel_disable_pipe_transcoder(old_cs);
    intel_ddi_transcoder_func_disable(old_cs);
    ilk_panel_fitter_off(old_cs);
    intel_ddi_transcoder_clock_deselect(old_cs);
    // The DAC goes off before the PCH transcoder that drives it, and the FDI receiver after both,
    // roughly the enable order reversed. Underrun reports come back only when all of it is down.
    intel_crt_write_adpa(encoder, old_cs, crt_dpms::off);
    lpt_pch_transcoder_off(dev);
    hsw_crt_fdi_rx_disable(encoder, old_cs);
    (void)intel_pch_fifo_underrun_report_set(dev, PIPE_A, true);
}

// ---------------------------------------------------------------------------
// State computation and mode checks.

int intel_crt_compute_state(intel_encoder*, crtc_state* cs, drm_kms_connector_state*)
{
    // Repeats the doublescan check of intel_crt_mode_check(), since a mode set by user space need
    // not come from the connector's own list.
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    return 0;
}

// Adds the PCH encoder to the common checks, and only when they pass, so a rejected state is not
// marked.
int pch_crt_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    int ret = intel_crt_compute_state(encoder, cs, conn_state);
    if (!ret)
        cs->has_pch_encoder = true;
    return ret;
}

int hsw_crt_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    // The blank start is checked as well as the active width: a mode with 4096 active pixels and a
    // right border would begin its blank beyond the limit.
    if (adjusted->crtc_hdisplay > crt_max_hdisplay || adjusted->crtc_hblank_start > crt_max_hdisplay)
        return -EINVAL;
    cs->has_pch_encoder = true;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    if (crt_has_lpt(dev)) {
        // A bandwidth limit that already forced the depth below 24 cannot be undone here, so the
        // state fails. At 18 bpp a constrained state returns -EINVAL, while an unconstrained one
        // is raised to 24.
        if (cs->bw_constrained && cs->pipe_bpp < 24) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LPT only supports 24bpp\n");
            return -EINVAL;
        }
        cs->pipe_bpp = 24;
    }
    // The port runs at the fixed FDI link rate whatever the mode is; the pixel clock is made
    // separately in the PCH.
    cs->port_clock = crt_fdi_link_khz;
    return 0;
}

// Filters single modes for the connector's list. The checks run from general to platform specific,
// and the first that fails gives the reason reported. Clocks are in kHz.
drm_mode_status intel_crt_mode_check(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    if (mode->clock < crt_min_clock_khz)
        return MODE_CLOCK_LOW;
    if (mode->clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    if (crt_has_lpt(dev)) {
        if (mode->clock > crt_max_clock_khz_lpt)
            return MODE_CLOCK_HIGH;
        // The clock limit alone is not enough: the mode at 24 bpp, the depth
        // hsw_crt_compute_state() enforces on LynxPoint, must also fit into two FDI lanes.
        if (ilk_required_lane_count(mode->clock, crt_fdi_link_khz, 24) > 2)
            return MODE_CLOCK_HIGH;
    } else {
        // The default holds for platforms not named below. For example, a 380000 kHz mode passes
        // on display version 4, if max_dotclock_khz allows it, but fails on version 5.
        int max = crt_max_clock_khz;
        if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
            max = crt_max_clock_khz_vlv;
        else if (DISPLAY_VER(dev) == 3 || DISPLAY_VER(dev) == 4)
            max = crt_max_clock_khz_gen3_4;
        if (mode->clock > max)
            return MODE_CLOCK_HIGH;
    }
    if (mode->hdisplay > crt_max_hdisplay)
        return MODE_H_ILLEGAL;
    return MODE_OK;
}

// ---------------------------------------------------------------------------
// Hotplug sense.

bool pch_crt_hotplug_sense(intel_analog_output* crt)
{
    vyra_device* dev = encoder_device(&crt->base);
    const output_port_reg dac = crt_dac(crt);
    // Set by intel_crt_adpa_reset(), so one forced cycle follows each reset and later calls just
    // read the latest result. The flag is cleared first, so a timed-out cycle is not repeated on
    // the next call.
    if (crt->retrigger_hotplug) {
        crt->retrigger_hotplug = false;
        u32 saved = intel_de_read(dev, dac);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "trigger hotplug detect cycle: adpa=0x%x\n", saved);
        // The DAC is switched off for the cycle, and the saved value written afterwards brings
        // back its enable bit.
        intel_de_write(dev, dac, (saved & ~PORT_ENABLE) | ADPA_CRT_HOTPLUG_FORCE_TRIGGER);
        if (intel_de_wait_for_clear(dev, dac, ADPA_CRT_HOTPLUG_FORCE_TRIGGER, crt_trigger_timeout_ms))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "timed out waiting for FORCE_TRIGGER\n");
        intel_de_write(dev, dac, saved);
        intel_de_posting_read(dev, dac);
    }
    u32 adpa = intel_de_read(dev, dac);
    bool present = field_get(ADPA_CRT_HOTPLUG_MONITOR, adpa) != 0;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "ironlake hotplug adpa=0x%x, result %d\n", adpa, present);
    return present;
}

bool vlv_crt_hotplug_sense(intel_analog_output* crt)
{
    vyra_device* dev = encoder_device(&crt->base);
    const output_port_reg dac = crt_dac(crt);
    // The forced cycle can raise the hotplug interrupt itself. With the pin marked disabled,
    // detection does not set off another detection.
    bool was_enabled = intel_hpd_pin_mark_disabled(dev, static_cast<int>(HPD_PIN_CRT));
    u32 saved = intel_de_read(dev, dac);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "trigger hotplug detect cycle: adpa=0x%x\n", saved);
    // Unlike the PCH sense, every call forces a cycle, and the DAC keeps its enable bit meanwhile.
    intel_de_write(dev, dac, saved | ADPA_CRT_HOTPLUG_FORCE_TRIGGER);
    if (intel_de_wait_for_clear(dev, dac, ADPA_CRT_HOTPLUG_FORCE_TRIGGER, crt_trigger_timeout_ms)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "timed out waiting for FORCE_TRIGGER\n");
        // After a timeout the trigger bit may still be set, so the saved value is written back to
        // drop it. When the cycle ends normally the bit has cleared and nothing needs restoring.
        intel_de_write(dev, dac, saved);
    }
    u32 adpa = intel_de_read(dev, dac);
    bool present = field_get(ADPA_CRT_HOTPLUG_MONITOR, adpa) != 0;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "valleyview hotplug adpa=0x%x, result %d\n", adpa, present);
    // Enabled again only if this call found it enabled, so a pin that was disabled for another
    // reason stays that way.
    if (was_enabled)
        intel_hpd_pin_mark_enabled(dev, static_cast<int>(HPD_PIN_CRT));
    return present;
}

// G45 needs two detection cycles before the sense bits can be trusted.
bool gmch_crt_hotplug_sense(intel_analog_output* crt)
{
    vyra_device* dev = encoder_device(&crt->base);
    const device_info_record& info = *INTEL_INFO(dev);
    int passes = IS_PLATFORM(dev, INTEL_G45) ? 2 : 1;
    for (int i = 0; i < passes; i++) {
        // Sets just the trigger bit through the shared helper, because the enable register also
        // holds the bits of other ports.
        i9xx_hotplug_enable_update(dev, CRT_HOTPLUG_FORCE_DETECT, CRT_HOTPLUG_FORCE_DETECT);
        if (intel_de_wait_for_clear(dev, PORT_HOTPLUG_EN(info), CRT_HOTPLUG_FORCE_DETECT, crt_trigger_timeout_ms))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "timed out waiting for FORCE_DETECT to go off\n");
    }
    bool present = intel_de_read(dev, PORT_HOTPLUG_STAT(info)) & CRT_HOTPLUG_MONITOR_MASK;
    // Acknowledges the interrupt status that the forced cycle may have raised, after the monitor
    // bits have been read, so it is not taken for a real hotplug event.
    intel_de_write(dev, PORT_HOTPLUG_STAT(info), CRT_HOTPLUG_INT_STATUS);
    i9xx_hotplug_enable_update(dev, CRT_HOTPLUG_FORCE_DETECT, 0);
    return present;
}

bool crt_hotplug_sense(intel_analog_output* crt)
{
    vyra_device* dev = encoder_device(&crt->base);
    if (crt_has_pch(dev))
        return pch_crt_hotplug_sense(crt);
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return vlv_crt_hotplug_sense(crt);
    return gmch_crt_hotplug_sense(crt);
}

// ---------------------------------------------------------------------------
// DDC.

i2c_bus_adapter* crt_ddc_adapter(vyra_device* dev) { return intel_gmbus_adapter_for_pin(dev, dev->vbt.crt_ddc_pin); }

// A failed GMBUS read is tried once more by bit-banging the pins.
drm_edid* intel_crt_read_edid(drm_kms_connector* connector, i2c_bus_adapter* adapter)
{
    drm_edid* edid = drm_edid_fetch_for_connector(connector, adapter);
    // No second try is made when the adapter is already forced to bit-banging, since the first
    // read then went that way.
    if (!edid && !intel_gmbus_bitbang_forced(adapter)) {
        drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "CRT GMBUS EDID read failed, retry using GPIO bit-banging\n");
        intel_gmbus_set_force_bitbang(adapter, true);
        edid = drm_edid_fetch_for_connector(connector, adapter);
        // The adapter is shared, so the force is lifted whether or not the retry found an EDID.
        // The caller owns the EDID returned and must free it.
        intel_gmbus_set_force_bitbang(adapter, false);
    }
    return edid;
}

// Looks at the base block, so the EDID must not be null. An input byte of 0x80 is digital, 0x0e is
// analog.
bool crt_edid_is_digital(const drm_edid* edid) { return drm_edid_block_data(edid, 0)[crt_edid_input_byte] & crt_edid_digital; }

// Tells whether an analog monitor answers on the DDC lines. An EDID by itself is not enough: it
// must also describe an analog input.
bool intel_crt_ddc_probe(drm_kms_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_encoder* encoder = to_driver_connector(connector)->encoder;
    if (encoder->type != INTEL_OUTPUT_ANALOG)
        zuv_bug(VMOD_FILE_LABEL, crt_ddc_probe_line);
    i2c_bus_adapter* adapter = crt_ddc_adapter(dev);
    // A missing adapter ends up as "no EDID", the same as a monitor that does not answer.
    drm_edid* edid = adapter ? intel_crt_read_edid(connector, adapter) : nullptr;
    bool found = false;
    if (!edid) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CRT not detected via DDC:0x50 [no valid EDID found]\n");
    } else if (crt_edid_is_digital(edid)) {
        // A DVI-I connector shares the DDC lines with the digital monitor.
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CRT not detected via DDC:0x50 [EDID reports a digital panel]\n");
    } else {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CRT detected via DDC:0x50 [EDID]\n");
        found = true;
    }
    drm_edid_free(edid);
    return found;
}

// ---------------------------------------------------------------------------
// Load detection of display versions 2 and 3.

struct crt_vertical {
    // Line counts of a frame, one more than the register fields they are read from. Lines from
    // vactive up to vblank_start are the bottom border, those from vblank_end up to vtotal the top
    // one.
    u32 vtotal, vactive, vblank_start, vblank_end;
};

// Display version 3: the DAC sends the border colour over the whole frame
// while the border is forced; the status byte tells whether it is loaded.
drm_connector_status gen3_crt_sense(vyra_device* dev, intel_crtc* crtc)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const pipe_reg conf = PIPECONF(info, p);
    u32 saved = intel_de_read(dev, conf);
    // The whole saved configuration is kept and only the border bit added, so the pipe runs on
    // during the test. The posting read pushes the write out before the wait begins.
    intel_de_write(dev, conf, saved | PIPECONF_FORCE_BORDER);
    intel_de_posting_read(dev, conf);
    vyra_warn_on(dev, !(info.pipe_mask & (1u << static_cast<u32>(p))),
                 "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    // The forced border takes effect with a new frame, so the status byte is read only after the
    // next vblank.
    drm_crtc_wait_next_vblank(&crtc->base);
    // By the VGA standard, reading the port of the miscellaneous output register returns input
    // status 0 instead, whose bit 4 is the DAC's sense result.
    bool loaded = cpu_inb(VGA_MISC_OUT_WRITE) & crt_vga_status_load;
    intel_de_write(dev, conf, saved);
    return loaded ? connector_status_connected : connector_status_disconnected;
}

// Busy-reads the scan line until done() holds; false once the time runs
// out (a stopped pipe never gets there).
template <typename Done>
bool crt_scanline_wait(vyra_device* dev, pipe_reg dsl, ktime_t deadline, Done done)
{
    // The condition is tested before the clock, so a line that already satisfies it succeeds even
    // after the deadline.
    while (!done(intel_de_read_field(dev, dsl, PIPEDSL_LINE_GEN2)))
        if (ktime_after(ktime_now(), deadline))
            return false;
    return true;
}

// Two frames at the borrowed pipe's mode bound every busy-read.
ktime_t crt_frame_bound(const intel_crtc* crtc)
{
    const drm_kms_mode* mode = &crtc->current_state->hw.adjusted_mode;
    // A clock of zero would divide by zero, so it is raised to 1, which merely makes the bound
    // very long.
    s64 clock = mode->crtc_clock > 0 ? mode->crtc_clock : 1;
    // Pixels times 1000000 over a clock in kHz gives nanoseconds. For 800 by 525 at 25175 kHz a
    // frame is about 16.7 ms, so the bound is about 33.4 ms. The 64-bit type keeps the product
    // from overflowing.
    s64 frame_ns = static_cast<s64>(mode->crtc_htotal) * mode->crtc_vtotal * 1000000 / clock;
    return ktime_add(ktime_now(), 2 * frame_ns);
}

// Display version 2: the DAC sends the border colour on the border lines
// only, so one line in the middle of a border is sampled.
drm_connector_status gen2_crt_sense(vyra_device* dev, intel_crtc* crtc, const crt_vertical& v, transcoder_reg vblank_reg)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const transcoder t = static_cast<transcoder>(p);
    // A working copy, since the blank start may be moved below while the caller's values stay as
    // read.
    crt_vertical w = v;
    u32 saved_vblank = 0;
    bool restore_vblank = false;
    // With 480 active lines of 525, a blank from 480 to 525 leaves no border line to sample.
    if (w.vblank_start <= w.vactive && w.vblank_end >= w.vtotal) {
        // No border: the blank is started at the sync for the test.
        u32 vsync = intel_de_read(dev, TRANS_VSYNC(info, t));
        saved_vblank = intel_de_read(dev, vblank_reg);
        w.vblank_start = (vsync & 0xffff) + 1;
        intel_de_write(dev, vblank_reg, (w.vblank_start - 1) | ((w.vblank_end - 1) << 16));
        restore_vblank = true;
    }
    // Takes the middle of the larger border. In the example above the bottom one has 10 lines and
    // the top one none, so the line is (490 + 480) / 2 = 485.
    u32 sample_line = w.vblank_start - w.vactive >= w.vtotal - w.vblank_end ? (w.vblank_start + w.vactive) / 2
                                                                             : (w.vtotal + w.vblank_end) / 2;
    const pipe_reg dsl = PIPEDSL(info, p);
    // One deadline covers both waits and the sampling loop, so the whole test ends within two
    // frames even if the pipe stops.
    ktime_t deadline = crt_frame_bound(crtc);
    u32 line = 0;
    // First waits for the active area, then for the line to pass the sample line. Starting from
    // the active area makes sure the border is entered from its beginning and not caught halfway
    // or in the blank.
    bool ok = crt_scanline_wait(dev, dsl, deadline, [&](u32 l) { return l < w.vactive; }) &&
              crt_scanline_wait(dev, dsl, deadline, [&](u32 l) {
                  line = l;
                  return l > sample_line;
              });
    u32 reads = 0, detects = 0;
    // Samples as often as it can while the scan stays on the line just reached, which is 486 in
    // the example if no line was missed.
    while (ok && intel_de_read_field(dev, dsl, PIPEDSL_LINE_GEN2) == line) {
        reads++;
        if (cpu_inb(VGA_MISC_OUT_WRITE) & crt_vga_status_load)
            detects++;
        if (ktime_after(ktime_now(), deadline))
            ok = false;
    }
    // Restored on the timeout path too, before any return, because the pipe goes on using this
    // blank timing.
    if (restore_vblank)
        intel_de_write(dev, vblank_reg, saved_vblank);
    if (!ok)
        return connector_status_unknown;
    // More than three quarters of the samples must show a load, which tolerates stray readings. Of
    // 100 reads, 76 hits mean connected and 75 do not.
    return detects * 4 > reads * 3 ? connector_status_connected : connector_status_disconnected;
}

// Runs the sense for display versions 2 and 3 on a pipe that is already lit, with the border
// colour changed around it. The caller must hold the borrowed pipe until this returns.
drm_connector_status intel_crt_load_detect(vyra_device* dev, intel_crtc* crtc)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const transcoder t = static_cast<transcoder>(p);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "starting load-detect on CRT\n");
    const transcoder_reg bclrpat = BCLRPAT(info, p);
    const transcoder_reg vblank_reg = TRANS_VBLANK(info, t);
    u32 saved_bclrpat = intel_de_read(dev, bclrpat);
    u32 vtotal_reg = intel_de_read(dev, TRANS_VTOTAL(info, t));
    u32 vblank = intel_de_read(dev, vblank_reg);
    // The masks differ in width: the active field has 11 bits, the others 12. A register value of
    // 0x020c01df gives vtotal 525 and vactive 480.
    crt_vertical v = {((vtotal_reg >> 16) & 0xfff) + 1, (vtotal_reg & 0x7ff) + 1, (vblank & 0xfff) + 1,
                      ((vblank >> 16) & 0xfff) + 1};
    // A black border would put no level on the DAC outputs to sense, so a visible colour is used
    // and the old one restored afterwards.
    intel_de_write(dev, bclrpat, crt_border_purple);
    drm_connector_status status =
        DISPLAY_VER(dev) == 3 ? gen3_crt_sense(dev, crtc) : gen2_crt_sense(dev, crtc, v, vblank_reg);
    intel_de_write(dev, bclrpat, saved_bclrpat);
    return status;
}

// ---------------------------------------------------------------------------
// Detection.

int crt_detect_forced(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_load_detect_pipe borrowed = {};
    // Negative is an error passed up to the probe helper as it is, possibly a lock conflict to be
    // retried. Zero means no pipe could be borrowed, so nothing is known. In both cases there is
    // nothing to release.
    int ret = intel_load_detect_pipe_acquire(connector, &borrowed, ctx);
    if (ret < 0)
        return ret;
    if (ret == 0)
        return connector_status_unknown;
    int status;
    // DDC is asked again with the pipe running, and load detection only follows if it finds
    // nothing.
    if (intel_crt_ddc_probe(connector))
        status = connector_status_connected;
    else if (DISPLAY_VER(dev) < 4)
        status = intel_crt_load_detect(dev, to_intel_crtc(connector->state->crtc));
    else if (dev->params.load_detect_test)
        status = connector_status_disconnected;
    else
        status = connector_status_unknown;
    // Every path past the acquire comes through here, as the pipe has to go back before the result
    // is reported.
    intel_load_detect_pipe_release(connector, &borrowed, ctx);
    return status;
}

// Tries the cheap means first: hotplug sense, then DDC, and load detection last since it needs a
// pipe. Expects the encoder's power domain to be held. Returns a connector status or a negative
// error.
int crt_detect_powered(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_analog_output* crt = connector_analog(connector);
    const bool hotplug = INTEL_INFO(dev)->display.has_hotplug;
    // The test parameter skips hotplug and DDC here, so that load detection is reached even on
    // hardware that would normally stop before it.
    if (!dev->params.load_detect_test) {
        if (hotplug) {
            if (crt_hotplug_sense(crt)) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CRT detected via hotplug\n");
                return connector_status_connected;
            }
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CRT not detected via hotplug\n");
        }
        if (intel_crt_ddc_probe(connector))
            return connector_status_connected;
        // Load detection is not trusted where the hotplug sense exists.
        if (hotplug)
            return connector_status_disconnected;
    }
    // An unforced probe, such as periodic polling, must not disturb the display by borrowing a
    // pipe, so the last known status is repeated.
    if (!force)
        return connector->status;
    return crt_detect_forced(connector, ctx);
}

int intel_crt_detect_status(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] force=%d\n", connector->base.id, connector->name,
                     force);
    if (vyra_warn_on(dev, !HAS_DISPLAY(dev), "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))"))
        return connector_status_disconnected;
    if (dev->params.disable_display)
        return connector_status_disconnected;
    intel_encoder* encoder = to_driver_connector(connector)->encoder;
    // Held over the whole detection, because the sense registers and a running DAC need the
    // domain. A negative status still passes the release.
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, encoder->power_domain);
    int status = crt_detect_powered(connector, ctx, force);
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return status;
}

int intel_crt_list_modes(drm_kms_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    driver_connector* dc = to_driver_connector(connector);
    intel_encoder* encoder = dc->encoder;
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, encoder->power_domain);
    int count = 0;
    if (i2c_bus_adapter* adapter = crt_ddc_adapter(dev)) {
        drm_edid* edid = intel_crt_read_edid(connector, adapter);
        // A digital EDID is not refused here as it is in intel_crt_ddc_probe(); any EDID that can
        // be read supplies modes.
        count = edid ? intel_connector_apply_edid(dc, edid) : 0;
        drm_edid_free(edid);
    }
    // Tried only when the board's own DDC pin gave no modes, so the adaptor's pin does not
    // override a working one.
    if (!count && IS_G4X(dev))
        count = intel_ddc_read_modes(dc, intel_gmbus_adapter_for_pin(dev, crt_dvi_i_ddc_pin));
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return count;
}

// ---------------------------------------------------------------------------
// Set-up.

void intel_crt_encoder_reset(drm_kms_encoder* base) { intel_crt_adpa_reset(to_intel_encoder(base)); }

const drm_kms_encoder_funcs intel_crt_encoder_funcs = {intel_crt_encoder_reset, intel_encoder_teardown, nullptr, nullptr};

const drm_kms_connector_funcs intel_crt_connector_funcs = intel_connector_default_funcs();

// Filled by a lambda run at initialisation, which names the hooks that are set and leaves the
// others zeroed.
const drm_kms_connector_helper_ops intel_crt_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_crt_list_modes;
    h.detect_ctx = intel_crt_detect_status;
    h.mode_valid = intel_crt_mode_check;
    return h;
}();

// The DAC is fused off when its enable bit does not stick.
bool crt_dac_present(vyra_device* dev, output_port_reg dac)
{
    u32 v = intel_de_read(dev, dac);
    // An enable bit already set, for example by the firmware, proves the DAC exists, and the
    // register is left alone so that a lit screen is not disturbed.
    if (v & PORT_ENABLE)
        return true;
    // Both syncs are held off during the test, so a connected monitor gets no signal from the
    // briefly enabled port.
    intel_de_write(dev, dac, v | PORT_ENABLE | ADPA_HSYNC_CNTL_DISABLE | ADPA_VSYNC_CNTL_DISABLE);
    bool sticks = intel_de_read(dev, dac) & PORT_ENABLE;
    if (sticks)
        intel_de_write(dev, dac, v);
    return sticks;
}

// Picks the hooks that make up this output's modeset sequence. The DDI set returns early and
// shares none of the others, so a change to the common hooks below does not reach it.
void crt_install_hooks(vyra_device* dev, intel_encoder* encoder)
{
    if (INTEL_INFO(dev)->display.has_hotplug)
        encoder->hotplug_recheck = intel_encoder_hotplug_redetect;
    if (INTEL_INFO(dev)->display.has_ddi) {
        encoder->port = PORT_E;
        encoder->compute_state = hsw_crt_compute_state;
        encoder->prepare_pll = hsw_crt_prepare_pll;
        encoder->prepare_enable = hsw_crt_prepare_enable;
        encoder->enable_output = hsw_crt_enable_output;
        encoder->disable_output = hsw_crt_disable_output;
        encoder->finish_disable = hsw_crt_finish_disable;
        encoder->read_hw_state = intel_ddi_read_hw_state;
        intel_ddi_pick_clock_hooks(encoder);
        intel_ddi_pick_buf_trans_hook(encoder);
        // After the DDI clock hooks, which bring a DDI port's readout: the
        // analog output reads its pixel clock from iCLKIP.
        encoder->read_config = hsw_crt_read_config;
        return;
    }
    encoder->port = PORT_NONE;
    encoder->enable_output = intel_crt_enable_output;
    encoder->read_hw_state = intel_crt_read_hw_state;
    encoder->read_config = intel_crt_read_config;
    if (crt_has_pch(dev)) {
        // With a PCH the state is marked for the FDI path and the DAC goes off in finish_disable.
        // Without one, disable_output does it and finish_disable stays unset.
        encoder->compute_state = pch_crt_compute_state;
        encoder->disable_output = pch_crt_disable_output;
        encoder->finish_disable = pch_crt_finish_disable;
    } else {
        encoder->compute_state = intel_crt_compute_state;
        encoder->disable_output = intel_crt_disable_output;
    }
}

}  // namespace

// Decodes the port register for any caller that passes one. *pipe is written even when the port is
// off, so it only means something if the result is true.
bool intel_crt_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    u32 v = intel_de_read(dev, port_reg);
    if (crt_has_cpt(dev))
        *pipe = static_cast<vmod::pipe>(field_get(PORT_TRANS_SEL_CPT, v));
    else
        *pipe = static_cast<vmod::pipe>(field_get(ADPA_PIPE_SEL, v));
    return v & PORT_ENABLE;
}

// Prepares the DAC's hotplug detection, at set-up and through the encoder's reset hook. Before
// display version 5 this register has no such settings, so nothing is done.
void intel_crt_adpa_reset(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    if (DISPLAY_VER(dev) < 5)
        return;
    intel_analog_output* crt = to_analog(encoder);
    const output_port_reg dac = crt_dac(crt);
    // Only the hotplug field is replaced. The enable bit, polarity and pipe stay as read, so an
    // output that is already lit keeps running.
    u32 v = field_replace(ADPA_CRT_HOTPLUG_FIELD, intel_de_read(dev, dac), 0) | ADPA_CRT_HOTPLUG_SETTINGS;
    intel_de_write(dev, dac, v);
    intel_de_posting_read(dev, dac);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "crt adpa set to 0x%x\n", v);
    // New settings make the older sense result stale, so the next pch_crt_hotplug_sense() runs a
    // fresh cycle.
    crt->retrigger_hotplug = true;
}

// Creates the analog output and registers it with DRM. Any failure undoes the earlier steps in
// reverse and returns without a word to the caller: the device simply has no VGA connector.
void intel_crt_output_init(vyra_device* dev)
{
    const output_port_reg dac = crt_dac_of(dev);
    if (!crt_dac_present(dev, dac))
        return;
    // Zeroed memory matters: hooks that are not installed stay null, and callers such as
    // hsw_crt_fdi_rx_disable() test for that.
    auto* crt = static_cast<intel_analog_output*>(kzalloc(sizeof(intel_analog_output), ALLOC_KERNEL));
    if (!crt)
        return;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(crt);
        return;
    }
    intel_encoder* encoder = &crt->base;
    crt->connector = connector;
    crt->dac_reg = dac;
    if (drm_encoder_setup(&dev->drm, &encoder->base, &intel_crt_encoder_funcs, DRM_MODE_ENCODER_DAC, "CRT")) {
        intel_connector_discard(connector);
        kfree(crt);
        return;
    }
    if (drm_connector_setup(&dev->drm, &connector->base, &intel_crt_connector_funcs, DRM_MODE_CONNECTOR_VGA)) {
        // The encoder is registered by now, so it has to be taken out of DRM before the memory
        // that contains it is freed.
        drm_encoder_teardown(&encoder->base);
        intel_connector_discard(connector);
        kfree(crt);
        return;
    }

    const bool hotplug = INTEL_INFO(dev)->display.has_hotplug;
    encoder->type = INTEL_OUTPUT_ANALOG;
    encoder->cloneable = (1u << INTEL_OUTPUT_DVO) | (1u << INTEL_OUTPUT_HDMI);
    // On I830 the DAC can be fed by pipe A alone; elsewhere the mask leaves the choice open.
    encoder->pipe_mask = IS_PLATFORM(dev, INTEL_I830) ? 1u << static_cast<u32>(PIPE_A) : 0xff;
    encoder->power_domain = power_domain::PORT_CRT;
    encoder->hpd_pin = hotplug ? static_cast<int>(HPD_PIN_CRT) : 0;
    connector->base.interlace_allowed = DISPLAY_VER(dev) != 2;
    connector->base.doublescan_allowed = false;
    // Without a hotplug interrupt, polling has to notice a new monitor. Both copies get the same
    // value, so the driver's own field agrees with DRM's.
    connector->base.polled = hotplug ? DRM_CONNECTOR_POLL_HPD : DRM_CONNECTOR_POLL_CONNECT;
    connector->polled = connector->base.polled;
    // Comes after the encoder's general fields because it sets the port and, on DDI displays,
    // picks further hooks for the encoder.
    crt_install_hooks(dev, encoder);
    connector->base.helper_private = &intel_crt_connector_helpers;
    (void)intel_connector_bind_encoder(connector, encoder);

    // LynxPoint: the FDI receiver's polarity and lane reversal are the
    // firmware's choice for the board.
    if (crt_has_lpt(dev))
        dev->display_core.fdi_rx_config_bits =
            intel_de_read(dev, FDI_RX_CTL(PIPE_A)) & (FDI_RX_POLARITY_REVERSED_LPT | FDI_RX_LINK_REVERSAL_OVERRIDE);
    // Last, since it needs dac_reg and leaves the first hotplug sense primed to run a detection
    // cycle.
    intel_crt_adpa_reset(encoder);
}

}  // namespace vmod
