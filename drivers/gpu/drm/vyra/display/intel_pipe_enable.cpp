// The common steps of the CRTC enable and disable sequences.
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/ktime.h>

#include <stdarg.h>

namespace vmod {

namespace {

// Source labels handed to vyra_dev_warn, so a warning is reported under the label given here and
// not under the path of this file.
constexpr const char* pen_display_label = "drivers/gpu/drm/vyra/display/intel_display";
constexpr const char* pen_display_types_label = "drivers/gpu/drm/vyra/display/intel_display_types";
// Passed where the other warnings pass __LINE__, so the position reported by the pipe mask warning
// stays the same when lines move in this file.
constexpr int pen_pipe_mask_warn_line = 1779;
constexpr u32 pen_pipe_off_timeout_ms = 100;
constexpr u32 pen_scanline_timeout_ms = 100;
constexpr u32 pen_scanline_sample_ms = 5;
constexpr u32 pen_lpt_off_timeout_ms = 50;
constexpr u32 pen_poll_first_us = 10;
constexpr u32 pen_poll_doubling_below_us = 1000;

// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
void pen_debug(const vyra_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void pen_debug(const vyra_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // %pV expands the nested format while the outer message is printed. The va_format only points
    // at args, so va_end has to come after the print call.
    va_format vaf = {fmt, &args};
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%pV", &vaf);
    va_end(args);
}

// Null when the connector state has no encoder routed to it; pen_for_each_output then skips the
// connector.
intel_encoder* pen_encoder_of(const drm_kms_connector_state* conn)
{
    return conn->routed_encoder ? to_intel_encoder(conn->routed_encoder) : nullptr;
}

// The hook of every output of the update routed to the CRTC, in connector
// order: in its new connector state for the enable side, in its old one
// for the disable side.
using pen_encoder_hook = void (*intel_encoder::*)(display_atomic_state*, intel_encoder*, const crtc_state*,
                                                   const drm_kms_connector_state*);

// A connector that moves from one CRTC to another is matched by its old state for the CRTC it
// leaves and by its new state for the CRTC it joins. The disable steps of the first and the enable
// steps of the second therefore both reach it. Connectors with no state on the chosen side, or
// with a state naming another CRTC, are passed over.
template <typename F>
void pen_for_each_output(display_atomic_state* state, intel_crtc* crtc, bool new_side, F&& body)
{
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        const drm_kms_connector_state* conn = new_side ? e->new_state : e->old_state;
        if (!conn || conn->crtc != &crtc->base)
            continue;
        if (intel_encoder* encoder = pen_encoder_of(conn))
            body(encoder, conn);
    }
}

void pen_run_hooks(display_atomic_state* state, intel_crtc* crtc, bool new_side, pen_encoder_hook hook)
{
    // The CRTC state comes from the same side as the connector states, so a hook never sees an old
    // connector state paired with a new CRTC state.
    const crtc_state* cstate =
        new_side ? intel_atomic_new_crtc_state(state, crtc) : intel_atomic_old_crtc_state(state, crtc);
    pen_for_each_output(state, crtc, new_side, [&](intel_encoder* encoder, const drm_kms_connector_state* conn) {
        // Hooks are optional; an encoder that leaves this one null is skipped and the walk goes
        // on.
        if (encoder->*hook)
            (encoder->*hook)(state, encoder, cstate, conn);
    });
}

void pen_opregion_notify(intel_encoder* encoder, bool on)
{
    (void)intel_opregion_encoder_power_notify(&encoder->base, static_cast<intel_output_type>(encoder->type),
                                              static_cast<port>(encoder->port), on);
}

// Builds the set of power domains the state needs, one bit per domain. An inactive CRTC needs
// none, which makes intel_crtc_power_domains_update hand back everything it still holds.
u64 pen_wanted_domains(const crtc_state* state)
{
    if (!state->hw.active)
        return 0;
    const intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    u64 mask = power_domain_bit(power_domain_after(power_domain::PIPE_A, crtc->pipe));
    mask |= power_domain_bit(intel_transcoder_power_domain(state->cpu_transcoder));
    // Forcing the picture through the panel fitter needs the fitter's power even when no scaling
    // is enabled.
    if (state->pch_pfit.enabled || state->pch_pfit.force_thru)
        mask |= power_domain_bit(power_domain_after(power_domain::PIPE_A_PANEL_FITTER, crtc->pipe));
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
        if (state->uapi.encoder_mask & drm_encoder_mask(e))
            mask |= power_domain_bit(static_cast<power_domain>(to_intel_encoder(e)->power_domain));
    if (INTEL_INFO(dev)->display.has_ddi && state->has_audio)
        mask |= power_domain_bit(power_domain::AUDIO_MMIO);
    if (state->shared_dpll)
        mask |= power_domain_bit(power_domain::DISPLAY_CORE);
    if (state->dsc.compression_enable)
        mask |= power_domain_bit(intel_vdsc_needed_power_domain(state));
    return mask;
}

// Polls cond until it holds or timeout_ms passed (one last look after the
// deadline), sleeping between w and 2w us, w doubling from 10 while below
// 1000; whether it held.
template <typename F>
bool pen_poll(F&& cond, u32 timeout_ms)
{
    // The deadline is kept in nanoseconds and widened to 64 bits before the multiplication, which
    // 32 bits could not hold for more than about four seconds.
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(timeout_ms) * NSEC_PER_MSEC;
    u32 step = pen_poll_first_us;
    for (;;) {
        // The clock is read before cond, not after. If this thread is held up past the deadline,
        // cond still gets a full look that began after it, so a late wakeup alone is not reported
        // as a timeout.
        bool expired = zuv_clock_raw_ns() > deadline;
        if (cond())
            return true;
        if (expired)
            return false;
        // The steps run 10, 20, 40 and so on up to 640, then 1280, where the doubling stops
        // because 1280 is no longer below 1000. The longest sleep asked for is thus 1280 to 2560
        // us, and a timeout can be noticed late by about that much plus the time cond takes.
        zuv_delay_us(step, 2 * step);
        if (step < pen_poll_doubling_below_us)
            step <<= 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The transcoder.

void intel_enable_pipe_transcoder(const crtc_state* new_state)
{
    // Planes must already be off and the clocks running when this is called. The checks below only
    // report a violation through the assert helpers and the sequence continues to the enable
    // write.
    intel_crtc* crtc = crtc_of_state(new_state);
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    transcoder t = new_state->cpu_transcoder;
    pipe p = crtc->pipe;

    pen_debug(dev, "enabling pipe %c\n", pipe_name(p));
    intel_assert_planes_off(crtc);

    // The clock that feeds the pipe must already run.
    if (info.display.has_gmch) {
        if (intel_crtc_has_type(new_state, INTEL_OUTPUT_DSI))
            intel_assert_dsi_pll_state(dev, true);
        else
            intel_assert_dpll_state(dev, p, true);
    } else if (new_state->has_pch_encoder) {
        // The receiver side is looked up by PCH transcoder, which on Lynxpoint differs from the
        // CRTC's pipe, while the transmitter register below is indexed by the CPU transcoder.
        intel_assert_fdi_rx_pll_state(dev, intel_crtc_pch_transcoder_of(crtc), true);
        if (!IS_PLATFORM(dev, INTEL_IRONLAKE) && !info.display.has_ddi)
            INTEL_STATE_WARN(dev, !(intel_de_read(dev, FDI_TX_CTL(t)) & FDI_TX_PLL_ENABLE),
                             "FDI TX PLL assertion failure, should be active but is disabled\n");
    }

    // Applies to version 13 alone and is set before the pipe is enabled. The register is written
    // only if the bit is still clear.
    if (DISPLAY_VER(dev) == 13) {
        pipe_reg arb = PIPE_ARB_CTL(info, p);
        u32 old = intel_de_read(dev, arb);
        if (!(old & PIPE_ARB_USE_PROG_SLOTS))
            intel_de_write(dev, arb, old | PIPE_ARB_USE_PROG_SLOTS);
    }

    // The configuration register belongs to the transcoder, not the pipe, and the two can differ;
    // the arbitration register above is indexed by pipe.
    pipe_reg conf = PIPECONF(info, t);
    u32 val = intel_de_read(dev, conf);
    if (val & PIPECONF_ENABLE) {
        // Only the I830's pipes are found running: they never stop.
        if (!IS_PLATFORM(dev, INTEL_I830))
            vyra_dev_warn(dev, pen_display_label, __LINE__, "%s\n", "drm_WARN_ON(!IS_PLATFORM(dev_priv, INTEL_I830))");
        // A pipe found running is left untouched, so neither the enable write nor the scan line
        // wait below takes place.
        return;
    }
    // Only the enable bit is added; the rest of the configuration is kept as it was read.
    intel_de_write(dev, conf, val | PIPECONF_ENABLE);
    // The read back pushes the write out to the device before anything starts to wait for its
    // effect.
    intel_de_posting_read(dev, conf);

    // Without a frame counter the vblank code reads the scan line, which
    // holds a stale value until the pipe really starts.
    if (intel_crtc_hw_frame_counter_max(new_state) == 0)
        intel_pipe_scanline_wait(crtc, true);
}

void intel_disable_pipe_transcoder(const crtc_state* old_state)
{
    intel_crtc* crtc = crtc_of_state(old_state);
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    transcoder t = old_state->cpu_transcoder;

    pen_debug(dev, "disabling pipe %c\n", pipe_name(crtc->pipe));
    intel_assert_planes_off(crtc);

    pipe_reg conf = PIPECONF(info, t);
    u32 val = intel_de_read(dev, conf);
    // A pipe that is already off needs no write and no wait, so a repeated call does no harm.
    if (!(val & PIPECONF_ENABLE))
        return;
    // Double wide mode is dropped in the same write that stops the pipe. On the I830 this bit
    // still goes away although the enable bit stays.
    if (old_state->double_wide)
        val &= ~PIPECONF_DOUBLE_WIDE;
    // The I830's pipes stay on.
    if (!IS_PLATFORM(dev, INTEL_I830))
        val &= ~PIPECONF_ENABLE;
    // The override is cleared ahead of the write that turns the transcoder off.
    if (DISPLAY_VER(dev) >= 12) {
        chicken_trans_reg chicken = CHICKEN_TRANS(t);
        u32 old = intel_de_read(dev, chicken);
        if (old & FECSTALL_DIS_DPTSTREAM_DPTTG)
            intel_de_write(dev, chicken, old & ~FECSTALL_DIS_DPTSTREAM_DPTTG);
    }
    intel_de_write(dev, conf, val);
    // On the I830 the enable bit is still set in val, so waiting for the pipe to stop would only
    // run into the timeout.
    if (val & PIPECONF_ENABLE)
        return;

    // The enable bit is the request and the state bit is what the hardware reports back, so the
    // wait is on the latter. Before version 4 the stop is detected by the scan line standing
    // still. Either way a timeout is only logged and the caller goes on.
    if (DISPLAY_VER(dev) >= 4) {
        if (intel_de_wait_for_clear(dev, conf, PIPECONF_STATE_ENABLE, pen_pipe_off_timeout_ms))
            vyra_dev_warn(dev, pen_display_label, __LINE__, "pipe_off wait timed out\n");
    } else {
        intel_pipe_scanline_wait(crtc, false);
    }
}

void intel_pipe_scanline_wait(intel_crtc* crtc, bool moving)
{
    intel_pipe_scanline_wait_on(crtc_device(crtc), crtc->pipe, moving);
}

void intel_pipe_scanline_wait_on(vyra_device* dev, pipe p, bool moving)
{
    pipe_reg reg = PIPEDSL(*INTEL_INFO(dev), p);
    // Version 2 has its own line number field. Bits outside the field are masked off so that a
    // change in them is not taken for a moving scan line.
    u32 mask = DISPLAY_VER(dev) == 2 ? PIPEDSL_LINE_GEN2.mask : PIPEDSL_LINE.mask;
    bool done = pen_poll(
        [&] {
            u32 first = intel_de_read(dev, reg) & mask;
            msleep(pen_scanline_sample_ms);
            u32 second = intel_de_read(dev, reg) & mask;
            return (first != second) == moving;
        },
        pen_scanline_timeout_ms);
    if (!done)
        drm_error_print("pipe %c scanline %s wait timed out\n", pipe_name(p), moving ? "on" : "off");
}

void lpt_pch_transcoder_off(vyra_device* dev)
{
    // The enable bit is cleared first, then the state bit is awaited for up to 50 ms, and only
    // then is the timing override removed. A timeout is logged and the override is removed all the
    // same.
    u32 val = intel_de_read(dev, LPT_TRANSCONF);
    intel_de_write(dev, LPT_TRANSCONF, val & ~TRANS_ENABLE);
    if (intel_de_wait_for_clear(dev, LPT_TRANSCONF, TRANS_STATE_ENABLE, pen_lpt_off_timeout_ms))
        drm_error_print("Failed to disable PCH transcoder\n");
    intel_de_rmw(dev, TRANS_CHICKEN2(PIPE_A), TRANS_CHICKEN2_TIMING_OVERRIDE, 0);
}

pipe intel_crtc_pch_transcoder_of(const intel_crtc* crtc)
{
    // Lynxpoint uses PCH transcoder A whichever pipe feeds it: pipe C gives PIPE_A there and
    // PIPE_C on other PCH types.
    return crtc_device(crtc)->pch_type == PCH_LYNXPOINT ? PIPE_A : crtc->pipe;
}

void intel_gmch_pfit_enable(const crtc_state* state)
{
    // A zero control word means the state does not use the fitter, and its registers are left
    // alone.
    if (!state->gmch_pfit.control)
        return;
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    // The fitter is programmed only while no pipe uses it.
    if (intel_de_read(dev, PFIT_CONTROL(info)) & PFIT_ENABLE)
        WARN(true, "%s\n", "WARN_ON(intel_de_read(dev_priv, PFIT_CONTROL) & PFIT_ENABLE)");
    // The fitter has to be set up before the transcoder starts, so this belongs ahead of
    // intel_enable_pipe_transcoder in an enable sequence.
    intel_assert_transcoder_state(dev, state->cpu_transcoder, false);
    // The ratios go in before the control word, so the fitter does not start on ratios left from
    // an earlier mode.
    intel_de_write(dev, PFIT_PGM_RATIOS(info), state->gmch_pfit.pgm_ratios);
    intel_de_write(dev, PFIT_CONTROL(info), state->gmch_pfit.control);
    // A black border around the fitted picture.
    intel_de_write(dev, BCLRPAT(info, crtc->pipe), 0);
}

// ---------------------------------------------------------------------------
// Encoder hooks.

void intel_encoders_prepare_pll(display_atomic_state* state, intel_crtc* crtc)
{
    pen_run_hooks(state, crtc, true, &intel_encoder::prepare_pll);
}

void intel_encoders_prepare_enable(display_atomic_state* state, intel_crtc* crtc)
{
    pen_run_hooks(state, crtc, true, &intel_encoder::prepare_enable);
}

void intel_encoders_enable_output(display_atomic_state* state, intel_crtc* crtc)
{
    const crtc_state* cstate = intel_atomic_new_crtc_state(state, crtc);
    // The notification follows the enable hook, so the output is reported on only after its hook
    // has run. It is sent for encoders without a hook too, and its result is ignored.
    pen_for_each_output(state, crtc, true, [&](intel_encoder* encoder, const drm_kms_connector_state* conn) {
        if (encoder->enable_output)
            encoder->enable_output(state, encoder, cstate, conn);
        pen_opregion_notify(encoder, true);
    });
}

void intel_encoders_prepare_disable(display_atomic_state* state, intel_crtc* crtc)
{
    pen_run_hooks(state, crtc, false, &intel_encoder::prepare_disable);
}

void intel_encoders_disable_output(display_atomic_state* state, intel_crtc* crtc)
{
    const crtc_state* cstate = intel_atomic_old_crtc_state(state, crtc);
    // The mirror image of intel_encoders_enable_output: the power-off is announced first, while
    // the output is still up, and the hook runs afterwards.
    pen_for_each_output(state, crtc, false, [&](intel_encoder* encoder, const drm_kms_connector_state* conn) {
        pen_opregion_notify(encoder, false);
        if (encoder->disable_output)
            encoder->disable_output(state, encoder, cstate, conn);
    });
}

void intel_encoders_finish_disable(display_atomic_state* state, intel_crtc* crtc)
{
    pen_run_hooks(state, crtc, false, &intel_encoder::finish_disable);
}

void intel_encoders_finish_pll_disable(display_atomic_state* state, intel_crtc* crtc)
{
    pen_run_hooks(state, crtc, false, &intel_encoder::finish_pll_disable);
}

// ---------------------------------------------------------------------------
// A CRTC in a commit.

void intel_crtc_enable_step(display_atomic_state* state, intel_crtc* crtc)
{
    // A CRTC that is not part of the update has no new state, and one that needs no full modeset
    // keeps running as it is; both are left alone.
    const crtc_state* new_state = intel_atomic_new_crtc_state(state, crtc);
    if (!new_state || !intel_crtc_needs_modeset(new_state))
        return;
    // The timings are latched before the platform's enable sequence runs, so the sequence already
    // finds them in place.
    intel_crtc_latch_timings(new_state);
    crtc_device(crtc)->display.pipe_enable_sequence(state, crtc);
}

void intel_crtc_planes_off(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    // The CRTC must have a new state in this update, as it is dereferenced for each plane on the
    // pipe. That holds for a big-joiner slave passed in by intel_crtc_disable_old_state as well.
    const crtc_state* new_cstate = intel_atomic_new_crtc_state(state, crtc);
    if (crtc->overlay)
        (void)intel_overlay_switch_off(crtc->overlay);
    u32 frontbuffer_bits = 0;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        // Only planes of this pipe that the update commits are switched off. The plane id is a bit
        // position, so plane 2 is tested with mask 4.
        if (plane->pipe != crtc->pipe || !(new_cstate->commit_planes & (1u << plane->id)))
            continue;
        intel_plane_switch_off(plane, new_cstate);
        // A plane that was not visible before has shown nothing, so its frontbuffer bits are not
        // collected. The flip is then reported once for all the planes together.
        if (e->old_state && e->old_state->visible)
            frontbuffer_bits |= plane->frontbuffer_mask;
    }
    intel_frontbuffer_flipped(dev, frontbuffer_bits);
}

void intel_crtc_disable_old_state(display_atomic_state* state, const crtc_state* old_state,
                                  const crtc_state* new_state, intel_crtc* crtc)
{
    // The order matters: the encoders prepare while the pipe still runs, the planes go off before
    // the platform sequence because intel_disable_pipe_transcoder asserts that they are, and the
    // shared PLL is released last since the pipe needs its clock until it has stopped.
    vyra_device* dev = crtc_device(crtc);
    // A slave is handled through its master's call, so being called for one is reported.
    vyra_warn_on(dev, old_state->bigjoiner_slave, "drm_WARN_ON(old_crtc_state->bigjoiner_slave)");

    intel_encoders_prepare_disable(state, crtc);
    intel_crtc_planes_off(state, crtc);
    // A big-joiner master takes its slave's planes down with its own.
    if (old_state->bigjoiner && !old_state->bigjoiner_slave && old_state->bigjoiner_linked_crtc) {
        intel_crtc* slave = old_state->bigjoiner_linked_crtc;
        intel_crtc_planes_off(state, slave);
        // The slave gets no call of its own for the pipe sequence here, so its active flag is
        // cleared along with its planes.
        slave->active = false;
    }

    dev->display.pipe_disable_sequence(state, crtc);
    crtc->active = false;
    intel_fbc_disable(crtc);
    intel_shared_dpll_disable(old_state);

    // Initial watermarks are programmed here only if the CRTC stays off after the commit, and only
    // on non-GMCH devices that provide the hook.
    if (!new_state->hw.active && !INTEL_INFO(dev)->display.has_gmch && dev->display.program_initial_wm)
        dev->display.program_initial_wm(state, crtc);
}

// Acquires the domains the new state adds and returns those it no longer needs, without releasing
// them. The caller must drop the returned set once the hardware has stopped using it. With held
// 0110 and wanted 1100, domain 3 is acquired, domain 2 is kept and 0010 is returned.
u64 intel_crtc_power_domains_update(const crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    u64 wanted = pen_wanted_domains(state);
    u64 held = crtc->enabled_power_domains.mask;
    u64 take = wanted & ~held;
    // Only missing domains are acquired, so one already held does not gain a second reference. The
    // 64-bit constant keeps the shift valid for domain numbers above 31.
    for (int d = 0; d < POWER_DOMAIN_NUM; d++)
        if (take & (1ull << d))
            intel_power_domain_set_acquire(dev, &crtc->enabled_power_domains, static_cast<power_domain>(d));
    return held & ~wanted;
}

void intel_pipe_wait_for_vblank(vyra_device* dev, pipe pipe)
{
    // The pipe number is a bit position in the device's mask: with mask 0101, pipes A and C exist
    // and asking for B only warns and returns.
    if (!(INTEL_INFO(dev)->pipe_mask & (1u << pipe))) {
        vyra_dev_warn(dev, pen_display_types_label, pen_pipe_mask_warn_line, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
        return;
    }
    // A pipe with no CRTC has no vblank to wait for and is skipped silently.
    if (intel_crtc* crtc = intel_crtc_for_pipe(dev, pipe))
        drm_crtc_wait_next_vblank(&crtc->base);
}

}  // namespace vmod
