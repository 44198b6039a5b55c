// The CRTC enable and disable sequences of the four display families (the
// fillers of the hook table's pipe_enable_sequence and
// pipe_disable_sequence slots), the forced switch-off of one plane, the
// PCH-style panel fitter off and the suspend of all pipes.
//
// Each sequence is a fixed walk over the pipe's clocks, transcoder, panel
// fitter, colour, watermarks, planes and the encoders that feed it; its
// order is the hardware's, so steps are not to be reordered.
#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crt.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/ktime.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

constexpr const char* seq_display_label = "drivers/gpu/drm/vyra/display/intel_display";
// Both limits are in milliseconds. When one runs out, the caller logs an error and the sequence
// goes on; nothing is rolled back.
constexpr u32 seq_pch_transcoder_on_timeout_ms = 100;
constexpr u32 seq_pch_transcoder_off_timeout_ms = 50;
// The stuck-pipe check settles for 500 us and then polls twice for 5 ms, so a pipe is called stuck
// after about 10.5 ms without movement.
constexpr u32 seq_stuck_settle_us = 500;
constexpr u32 seq_stuck_poll_ms = 5;
// The poll delay starts at 10 us and doubles while it is below 1000 us: 10, 20, 40, 80, 160, 320,
// 640, 1280. The step from 640 is the last doubling, so 1280 is the longest.
constexpr u32 seq_poll_first_us = 10;
constexpr u32 seq_poll_doubling_below_us = 1000;
// PIPE_MBUS_DBOX_CTL credits.
constexpr u32 seq_mbus_a_credits_adlp_joined = 6;
constexpr u32 seq_mbus_a_credits_adlp = 4;
constexpr u32 seq_mbus_a_credits = 2;
constexpr u32 seq_mbus_b_credits_12 = 12;
constexpr u32 seq_mbus_bw_credits_12 = 2;
constexpr u32 seq_mbus_b_credits = 8;
constexpr u32 seq_mbus_bw_credits = 1;
// The PCH DPLL that CougarPoint's DPLL-B select names.
constexpr int seq_pch_dpll_b_id = 1;

bool seq_cpt(const vyra_device* dev) { return dev->pch_type == PCH_COUGARPOINT; }
bool seq_ibx(const vyra_device* dev) { return dev->pch_type == PCH_IBEXPEAK; }

// An enable sequence runs only on an inactive CRTC.
bool seq_already_active(intel_crtc* crtc)
{
    // The sequences set crtc->active themselves partway through, once the timings are written. A
    // true result makes the hook return before it touches a register, because reprogramming
    // timings or clocks under a running pipe would disturb it.
    if (!crtc->active)
        return false;
    vyra_dev_warn(crtc_device(crtc), seq_display_label, __LINE__, "%s\n", "drm_WARN_ON(crtc->active)");
    return true;
}

// Colour first, then the primary plane rewritten off with the pipe's
// gamma and CSC enables, all before the transcoder runs.
void seq_colour_and_primary(const crtc_state* state, bool primary_off)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    // The colour slots of the hook table may be empty, and an empty one is skipped. The tables are
    // loaded before the commit step, so they are in place when the commit step runs.
    if (dev->display.colour_load_luts)
        dev->display.colour_load_luts(state);
    if (dev->display.colour_commit)
        dev->display.colour_commit(state);
    // The DDI sequence passes false from display version 9 on; the other callers pass true.
    if (primary_off) {
        intel_plane* primary = to_intel_plane(crtc_of_state(state)->base.primary);
        intel_plane_switch_off(primary, state);
    }
}

// Does nothing when the platform has no program_initial_wm hook. The i9xx sequence does not use
// this helper because it falls back to intel_wm_legacy_update in that case.
void seq_initial_wm(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    if (dev->display.program_initial_wm)
        dev->display.program_initial_wm(state, crtc);
}

// ---- DDI family.

void seq_hsw_transconf_write(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    pipe_reg reg = PIPECONF(*INTEL_INFO(dev), state->cpu_transcoder);
    bool haswell = IS_PLATFORM(dev, INTEL_HASWELL);
    // The word is built from zero and not from the register, so PIPECONF_ENABLE stays clear: this
    // sets up the transcoder but does not start it. The DDI enable sequence makes no call to
    // intel_enable_pipe_transcoder of its own either.
    u32 val = 0;
    // Dithering and the YUV output bit are set here on HASWELL alone. BROADWELL and display
    // version 9 on have such bits in PIPE_MISC, which the enable hook writes through
    // pipe_misc_write.
    if (haswell && state->dithering)
        val |= PIPECONF_DITHER_EN;
    if (state->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE)
        val |= field_prep(PIPECONF_INTERLACE_HSW, PIPECONF_INTERLACE_IF_ID_HSW);
    if (haswell && state->output_format != INTEL_OUTPUT_FORMAT_RGB)
        val |= PIPECONF_OUTPUT_COLORSPACE_YUV_HSW;
    intel_de_write(dev, reg, val);
    // The read back forces the posted write out to the device before the sequence goes on.
    intel_de_posting_read(dev, reg);
}

void seq_hsw_mbus_dbox_write(display_atomic_state* state, const crtc_state* cstate)
{
    vyra_device* dev = crtc_device(crtc_of_state(cstate));
    u32 a_credits = seq_mbus_a_credits;
    // On ALDERLAKE_P the A credits depend on the whole commit, not just on this CRTC: 6 when the
    // MBUS is joined, 4 when it is not.
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        a_credits = intel_dbuf_mbus_joined(state) ? seq_mbus_a_credits_adlp_joined : seq_mbus_a_credits_adlp;
    u32 val = field_prep(MBUS_DBOX_A_CREDIT, a_credits);
    if (DISPLAY_VER(dev) >= 12)
        val |= field_prep(MBUS_DBOX_B_CREDIT, seq_mbus_b_credits_12) |
               field_prep(MBUS_DBOX_BW_CREDIT, seq_mbus_bw_credits_12);
    else
        val |= field_prep(MBUS_DBOX_B_CREDIT, seq_mbus_b_credits) | field_prep(MBUS_DBOX_BW_CREDIT, seq_mbus_bw_credits);
    // Worked values: version 11 gives A 2, B 8 and BW 1, which is 0x4802. Version 12 gives A 2, B
    // 12 and BW 2, which is 0x8c02, and a joined ALDERLAKE_P gives 0x8c06.
    intel_de_write(dev, PIPE_MBUS_DBOX_CTL(crtc_of_state(cstate)->pipe), val);
}

// The big joiner's share of the clock and output steps: the master's
// encoder brings up compression; a slave brings up the master's clock and
// encoder first.
void seq_hsw_bigjoiner_pre_enable(display_atomic_state* state, const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    // A slave has no outputs of its own to look up, so the search below uses its linked CRTC. That
    // link may be null, and then the encoder and clock steps are skipped.
    intel_crtc* master = cstate->bigjoiner_slave ? cstate->bigjoiner_linked_crtc : crtc;
    intel_encoder* encoder = nullptr;
    if (master) {
        // The search ends at the first connector whose new state is on the master, even if no
        // encoder is routed to it; encoder then stays null.
        for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
            if (e->new_state && e->new_state->crtc == &master->base) {
                if (e->new_state->routed_encoder)
                    encoder = to_intel_encoder(e->new_state->routed_encoder);
                break;
            }
        }
    }
    // The master's own pass runs no PLL or pre-enable hooks, since the slave's pass below runs
    // them on its behalf. A slave must therefore be enabled before its master, or the master would
    // reach its output step without a clock.
    if (!cstate->bigjoiner_slave) {
        intel_vdsc_program_and_enable(encoder, cstate);
    } else if (master) {
        const crtc_state* master_state = intel_atomic_new_crtc_state(state, master);
        // The order matches the unjoined path in hsw_crtc_enable_hook: encoder PLL hooks, shared
        // PLL, then the pre-enable hooks, which can count on a running clock.
        intel_encoders_prepare_pll(state, master);
        if (master_state && master_state->shared_dpll)
            intel_shared_dpll_enable(master_state);
        intel_encoders_prepare_enable(state, master);
        // Compression for the slave is programmed from its own state and with no encoder, after
        // the master's encoder has been brought up.
        intel_vdsc_program_and_enable(nullptr, cstate);
    }
    if (DISPLAY_VER(dev) >= 13)
        intel_vdsc_joiner_without_dsc_enable(cstate);
}

// ---- PCH family.

void seq_ilk_pipeconf_write(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    pipe_reg reg = PIPECONF(*INTEL_INFO(dev), state->cpu_transcoder);
    // Starting from zero leaves the enable bit clear; intel_enable_pipe_transcoder sets it later.
    // The PCH steps read the depth and interlace fields back from this register, so it must be
    // written before seq_ilk_pch_enable runs.
    u32 val = 0;
    // pipe_bpp counts all three colours, so 18 means 6 bits each and 30 means 10. The field codes
    // do not rise with depth: 8 bits is 0, 10 is 1, 6 is 2 and 12 is 3.
    switch (state->pipe_bpp) {
    case 18:
        val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_6);
        break;
    case 24:
        val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_8);
        break;
    case 30:
        val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_10);
        break;
    case 36:
        val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_12);
        break;
    default:
        // The atomic check lets no other depth through.
        BUG();
    }
    if (state->dithering)
        val |= PIPECONF_DITHER_EN;
    if (state->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE)
        val |= field_prep(PIPECONF_INTERLACE, PIPECONF_INTERLACE_PF_PD_ILK);
    // A limited range together with a YUV output is only warned about; the bits are still set as
    // the state asks.
    vyra_warn_on(dev, state->limited_color_range && state->output_format != INTEL_OUTPUT_FORMAT_RGB,
                 "drm_WARN_ON(crtc_state->limited_color_range && crtc_state->output_format != "
                 "INTEL_OUTPUT_FORMAT_RGB)");
    // SDVO sets the colour range in its own port.
    if (state->limited_color_range && !intel_crtc_has_type(state, INTEL_OUTPUT_SDVO))
        val |= PIPECONF_COLOR_RANGE_SELECT;
    if (state->output_format != INTEL_OUTPUT_FORMAT_RGB)
        val |= field_prep(PIPECONF_OUTPUT_COLORSPACE, PIPECONF_OUTPUT_COLORSPACE_YUV709);
    val |= field_prep(PIPECONF_GAMMA_MODE, state->gamma_mode);
    val |= field_prep(PIPECONF_FRAME_START_DELAY, intel_framestart_delay_field(dev));
    intel_de_write(dev, reg, val);
    intel_de_posting_read(dev, reg);
}

void seq_ivb_fdi_lane_split_update(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    // Pipes B and C share FDI lanes, so the split is set by whichever of them is being enabled.
    // Pipe A has no part in it.
    switch (crtc_of_state(state)->pipe) {
    case PIPE_A:
        break;
    case PIPE_B:
        // More than two lanes take pipe C's as well.
        fdi_bc_lane_split_set(dev, state->fdi_lanes < 3);
        break;
    // Pipe C can get lanes only while the split is on, whatever its own lane count is. For pipe B
    // the argument is true with 1 or 2 lanes and false with 3 or 4.
    case PIPE_C:
        fdi_bc_lane_split_set(dev, true);
        break;
    default:
        BUG();
    }
}

void seq_cpt_trans_dp_write(display_atomic_state* state, const crtc_state* cstate)
{
    vyra_device* dev = crtc_device(crtc_of_state(cstate));
    pipe p = crtc_of_state(cstate)->pipe;
    pch_transcoder_reg reg = TRANS_DP_CTL(p);
    // The depth comes from the CPU transcoder's register and not from the state, so both ends of
    // the link agree. seq_ilk_pipeconf_write has set it by now.
    u32 conf = intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), cstate->cpu_transcoder));
    u32 val = intel_de_read(dev, reg);
    // Port, depth and sync fields are cleared first because the bits below are only ORed in;
    // values left from an earlier mode would otherwise mix with the new ones.
    val &= ~(TRANS_DP_PORT_SEL.mask | TRANS_DP_BPC.mask | TRANS_DP_SYNC.mask);
    val |= TRANS_DP_OUTPUT_ENABLE;
    // The depth field starts at bit 5 in PIPECONF and at bit 9 here, with the same codes, so a
    // shift by 4 moves it across. For 10 bits per colour, 0x20 becomes 0x200.
    val |= (conf & PIPECONF_BPC.mask) << 4;
    if (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_PHSYNC)
        val |= TRANS_DP_HSYNC_ACTIVE_HIGH;
    if (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_PVSYNC)
        val |= TRANS_DP_VSYNC_ACTIVE_HIGH;
    intel_encoder* encoder = intel_crtc_sole_encoder(state, cstate);
    // Without an encoder the port is -1, which the range check rejects with a warning. The port
    // select then keeps the zero left by the mask above. Port C, for example, is stored as 1,
    // which is 0x20000000.
    int port = encoder ? encoder->port : -1;
    if (vyra_warn_on(dev, port < PORT_B || port > PORT_D, "drm_WARN_ON(port < PORT_B || port > PORT_D)"))
        port = -1;
    if (port >= 0)
        val |= field_prep(TRANS_DP_PORT_SEL, static_cast<u32>(port - PORT_B));
    intel_de_write(dev, reg, val);
}

void seq_ilk_pch_transcoder_enable(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    pipe p = crtc->pipe;
    // The checks state the preconditions: the shared PLL, if there is one, and both ends of the
    // FDI link must already be running, because the PCH transcoder is fed from them.
    if (cstate->shared_dpll)
        intel_assert_shared_dpll_state(dev, cstate->shared_dpll, true);
    intel_assert_fdi_tx_state(dev, p, true);
    intel_assert_fdi_rx_state(dev, p, true);

    if (seq_cpt(dev)) {
        // The PCH transcoder takes its timings from the FDI link.
        pch_transcoder_reg chicken = TRANS_CHICKEN2(p);
        u32 val = intel_de_read(dev, chicken) | TRANS_CHICKEN2_TIMING_OVERRIDE;
        // CougarPoint keeps the frame start delay in this chicken register, while IBX keeps it in
        // PCH_TRANSCONF, which is why the same value is written in two places.
        val = field_replace(TRANS_CHICKEN2_FRAME_START_DELAY, val, intel_framestart_delay_field(dev));
        intel_de_write(dev, chicken, val);
    }

    // Depth and interlace follow what the CPU transcoder was given, so that the two ends of the
    // link treat the stream alike.
    u32 conf = intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), cstate->cpu_transcoder));
    pch_transcoder_reg reg = PCH_TRANSCONF(p);
    u32 val = intel_de_read(dev, reg);
    if (seq_ibx(dev)) {
        val = field_replace(TRANS_FRAME_START_DELAY, val, intel_framestart_delay_field(dev));
        // HDMI sinks are sent 8 bits per colour.
        u32 bpc = intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI) ? PIPECONF_BPC_8 : field_get(PIPECONF_BPC, conf);
        val = field_replace(TRANS_BPC, val, bpc);
    }
    // Progressive unless PIPECONF holds the interlaced code 3. SDVO on IBX is the exception and
    // takes the legacy interlaced code 2 instead of 3.
    u32 interlace = TRANS_PROGRESSIVE;
    if (field_get(PIPECONF_INTERLACE, conf) == PIPECONF_INTERLACE_PF_PD_ILK)
        interlace = seq_ibx(dev) && intel_crtc_has_type(cstate, INTEL_OUTPUT_SDVO) ? TRANS_LEGACY_INTERLACED_ILK
                                                                                   : TRANS_INTERLACED;
    val = field_replace(TRANS_INTERLACE, val, interlace);
    // The enable bit goes out in the same write as the new fields, so the transcoder never starts
    // on old settings. The wait then looks at the separate state bit, which the hardware sets.
    intel_de_write(dev, reg, val | TRANS_ENABLE);
    if (intel_de_wait_for_set(dev, reg, TRANS_STATE_ENABLE, seq_pch_transcoder_on_timeout_ms))
        drm_error_print("failed to enable transcoder %c\n", pipe_name(p));
}

void seq_ilk_pch_enable(display_atomic_state* state, const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    pipe p = crtc->pipe;

    // The PCH side is brought up from the link outwards: lane split, link training, PLL, timings,
    // DisplayPort control, and the transcoder last. It must be off on entry, as its clock and
    // timings are changed here.
    intel_assert_pch_transcoder_off(dev, p);
    if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        seq_ivb_fdi_lane_split_update(cstate);

    // The receiver's transfer unit is the CPU transmitter's.
    u32 tu = intel_de_read(dev, TRANS_DATA_M1(info, static_cast<transcoder>(p))) & TU_SIZE.mask;
    // The size was masked but not shifted down, so it is written in the field position it was read
    // from. It must be in place before training starts.
    intel_de_write(dev, FDI_RX_TUSIZE1(p), tu);
    if (dev->display.fdi_train_link)
        dev->display.fdi_train_link(crtc, cstate);

    if (seq_cpt(dev)) {
        // PCH_DPLL_SEL is shared by the pipes, so it is read first and only this pipe's bits are
        // changed. The PLL with id 1 sets the B select; for another id, or with no PLL, the select
        // is cleared.
        u32 sel = intel_de_read(dev, PCH_DPLL_SEL) | TRANS_DPLL_ENABLE(p);
        if (cstate->shared_dpll && intel_shared_dpll_id_of(dev, cstate->shared_dpll) == seq_pch_dpll_b_id)
            sel |= TRANS_DPLLB_SEL(p);
        else
            sel &= ~TRANS_DPLLB_SEL(p);
        intel_de_write(dev, PCH_DPLL_SEL, sel);
    }

    // ilk_crtc_enable_hook has already called intel_shared_dpll_prepare for this state. The PLL is
    // started here, after the select above has routed it to the transcoder.
    intel_shared_dpll_enable(cstate);
    intel_assert_panel_regs_unlocked(dev, p);
    // Copies from the CPU transcoder, so transcoder_timings_write must have run earlier in the
    // sequence.
    pch_transcoder_timings_copy(cstate, p);
    // Training leaves the link on its training patterns; it has to carry normal pixels before the
    // PCH transcoder is turned on.
    intel_fdi_normal_mode(crtc);
    if (seq_cpt(dev) && intel_crtc_has_dp_encoder(cstate))
        seq_cpt_trans_dp_write(state, cstate);
    seq_ilk_pch_transcoder_enable(cstate);
}

bool seq_dsl_moved(vyra_device* dev, pipe_reg reg, u32 first, u32 timeout_ms)
{
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(timeout_ms) * NSEC_PER_MSEC;
    u32 step = seq_poll_first_us;
    for (;;) {
        // The clock is sampled before the register, so one more read follows the moment the
        // deadline passes. A thread that was held off the CPU for the whole period still sees a
        // line that moved instead of reporting a false time-out.
        bool expired = zuv_clock_raw_ns() > deadline;
        if (intel_de_read(dev, reg) != first)
            return true;
        if (expired)
            return false;
        // The delay may last anywhere from step to twice step, so the real waiting time can run
        // somewhat past timeout_ms.
        zuv_delay_us(step, 2 * step);
        if (step < seq_poll_doubling_below_us)
            step <<= 1;
    }
}

// CougarPoint: a pipe whose scan line does not move after a mode set is
// stuck.
void seq_cpt_stuck_pipe_check(intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    pipe_reg reg = PIPEDSL(*INTEL_INFO(dev), crtc->pipe);
    u32 first = intel_de_read(dev, reg);
    udelay_us(seq_stuck_settle_us);
    // Both polls compare with the same first sample, so the second simply gives the pipe another 5
    // ms. Any different line number counts as movement, and a stuck pipe is only logged.
    if (seq_dsl_moved(dev, reg, first, seq_stuck_poll_ms) || seq_dsl_moved(dev, reg, first, seq_stuck_poll_ms))
        return;
    drm_error_print("mode set failed: pipe %c stuck\n", pipe_name(crtc->pipe));
}

void seq_ilk_pch_ports_check_off(vyra_device* dev, pipe p)
{
    // These are checks only: a port still driven by this transcoder is reported, not turned off.
    // The encoders' disable hooks should have stopped them all before the transcoder goes.
    intel_assert_pch_dp_off(dev, p, PCH_DP_B, PORT_B);
    intel_assert_pch_dp_off(dev, p, PCH_DP_C, PORT_C);
    intel_assert_pch_dp_off(dev, p, PCH_DP_D, PORT_D);
    pipe port_pipe = INVALID_PIPE;
    bool on = intel_crt_reg_port_enabled(dev, PCH_ADPA, &port_pipe);
    INTEL_STATE_WARN(dev, on && port_pipe == p, "PCH VGA enabled on transcoder %c, should be disabled\n",
                     pipe_name(p));
    // Reset so that the pipe found for the VGA port cannot be taken for the LVDS port's.
    port_pipe = INVALID_PIPE;
    on = intel_lvds_reg_port_enabled(dev, PCH_LVDS, &port_pipe);
    INTEL_STATE_WARN(dev, on && port_pipe == p, "PCH LVDS enabled on transcoder %c, should be disabled\n",
                     pipe_name(p));
    intel_assert_pch_hdmi_off(dev, p, PCH_HDMIB, PORT_B);
    intel_assert_pch_hdmi_off(dev, p, PCH_HDMIC, PORT_C);
    intel_assert_pch_hdmi_off(dev, p, PCH_HDMID, PORT_D);
}

void seq_ilk_pch_disable(intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    pipe p = crtc->pipe;
    // Both FDI ends must be down already; ilk_crtc_disable_hook calls intel_fdi_link_off before it
    // comes here.
    intel_assert_fdi_tx_state(dev, p, false);
    intel_assert_fdi_rx_state(dev, p, false);
    seq_ilk_pch_ports_check_off(dev, p);

    pch_transcoder_reg reg = PCH_TRANSCONF(p);
    // The transcoder is stopped and waited for before its timing override, DisplayPort control and
    // PLL are taken away, since it still depends on them while it runs.
    intel_de_write(dev, reg, intel_de_read(dev, reg) & ~TRANS_ENABLE);
    if (intel_de_wait_for_clear(dev, reg, TRANS_STATE_ENABLE, seq_pch_transcoder_off_timeout_ms))
        drm_error_print("failed to disable transcoder %c\n", pipe_name(p));

    if (seq_cpt(dev)) {
        intel_de_rmw(dev, TRANS_CHICKEN2(p), TRANS_CHICKEN2_TIMING_OVERRIDE, 0);
        pch_transcoder_reg dp = TRANS_DP_CTL(p);
        // The field spans the enable bit and the port select, so writing 3 gives 0x60000000:
        // output off and no port chosen, in a single write.
        intel_de_write(dev, dp, field_replace(TRANS_DP_OUTPUT_PORT, intel_de_read(dev, dp), TRANS_DP_OFF_PORT_NONE));
        // Only this pipe's enable and B select are cleared; the selects of the other pipes in the
        // register stay as they are.
        intel_de_rmw(dev, PCH_DPLL_SEL, TRANS_DPLL_ENABLE(p) | TRANS_DPLLB_SEL(p), 0);
    }
    // The FDI PLL goes last, after everything clocked from the link has stopped.
    intel_fdi_pll_off(crtc);
}

// Switches the CPU and PCH reports together for one pipe. The results of both calls are dropped,
// so callers set the state outright and do not restore an earlier one.
void seq_underrun_reporting(vyra_device* dev, pipe p, bool on)
{
    (void)intel_cpu_fifo_underrun_report_set(dev, p, on);
    (void)intel_pch_fifo_underrun_report_set(dev, p, on);
}

}  // namespace

// ---------------------------------------------------------------------------
// DDI family.

void hsw_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    if (seq_already_active(crtc))
        return;
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    transcoder t = cs->cpu_transcoder;
    pipe p = crtc->pipe;

    // An unjoined CRTC brings up its own clock and encoders. For a joined one the helper decides
    // which of the two CRTCs' hooks are run.
    if (!cs->bigjoiner) {
        intel_encoders_prepare_pll(state, crtc);
        if (cs->shared_dpll)
            intel_shared_dpll_enable(cs);
        intel_encoders_prepare_enable(state, crtc);
    } else {
        seq_hsw_bigjoiner_pre_enable(state, cs);
    }

    // The source size belongs to the pipe and not to the transcoder, so a joiner slave writes its
    // own as well.
    pipe_source_size_write(cs);
    if (DISPLAY_VER(dev) >= 9 || IS_PLATFORM(dev, INTEL_BROADWELL))
        pipe_misc_write(cs);

    // A slave runs on its master's transcoder; a DSI transcoder's timings
    // belong to the DSI encoder.
    if (!cs->bigjoiner_slave && !transcoder_is_dsi(t)) {
        transcoder_timings_write(cs);
        // The multiplier is stored minus one, so 1 is written as 0. The eDP transcoder is left
        // out.
        if (t != TRANSCODER_EDP)
            intel_de_write(dev, PIPE_MULT(info, t), cs->pixel_multiplier - 1);
        if (cs->has_pch_encoder)
            transcoder_m_n_write(cs, &cs->fdi_m_n, nullptr);
        // Only the delay field is replaced; the other chicken bits of the transcoder keep their
        // values.
        chicken_trans_reg chicken = CHICKEN_TRANS(t);
        intel_de_write(dev, chicken,
                       field_replace(HSW_FRAME_START_DELAY, intel_de_read(dev, chicken), intel_framestart_delay_field(dev)));
    }
    if (!transcoder_is_dsi(t))
        seq_hsw_transconf_write(cs);

    crtc->active = true;

    // GEMINILAKE's scaler clock gating stays off until the pipe has run a
    // frame with the fitter.
    bool scaler_wa = DISPLAY_VER(dev) == 10 && cs->pch_pfit.enabled;
    if (scaler_wa)
        glk_scaler_clkgate_wa(dev, p, true);
    // From display version 9 on, the pipe scalers do the fitting that the PCH-style panel fitter
    // does on HASWELL and BROADWELL.
    if (DISPLAY_VER(dev) >= 9)
        skl_pipe_scaler_enable(cs);
    else
        pch_pfit_program(cs);

    seq_colour_and_primary(cs, DISPLAY_VER(dev) < 9);
    // HSW_LINETIME counts eighths of a microsecond, so 120 stands for 15 us. The whole register is
    // rewritten, both fields at once.
    intel_de_write(dev, WM_LINETIME(p),
                   field_prep(HSW_LINETIME, cs->linetime) | field_prep(HSW_IPS_LINETIME, cs->ips_linetime));
    if (DISPLAY_VER(dev) >= 11)
        pipe_chicken_write(cs);
    // Watermarks and MBUS credits are set before the outputs start, so the pipe has its buffer
    // settings when it begins to fetch.
    seq_initial_wm(state, crtc);
    if (DISPLAY_VER(dev) >= 11)
        seq_hsw_mbus_dbox_write(state, cs);
    // The sequence turns vblank handling on itself for a slave only, and before the encoder step.
    if (cs->bigjoiner_slave)
        intel_crtc_vblank_enable(cs);

    intel_encoders_enable_output(state, crtc);

    // The wait needs a running pipe, so it can only follow the output step. Gating goes back on
    // after that frame.
    if (scaler_wa) {
        intel_pipe_wait_for_vblank(dev, p);
        glk_scaler_clkgate_wa(dev, p, false);
    }
    // HASWELL's planes workaround: the other pipe must see two frames.
    if (IS_PLATFORM(dev, INTEL_HASWELL) && cs->planes_wa_pipe != INVALID_PIPE) {
        // The wait is on planes_wa_pipe, not on the pipe being enabled; INVALID_PIPE means that no
        // wait is needed.
        intel_pipe_wait_for_vblank(dev, cs->planes_wa_pipe);
        intel_pipe_wait_for_vblank(dev, cs->planes_wa_pipe);
    }
}

// The transcoder, the pipe and the clocks go with the encoders' hooks.
void hsw_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    intel_encoders_disable_output(state, crtc);
    intel_encoders_finish_disable(state, crtc);
}

// ---------------------------------------------------------------------------
// PCH family.

void ilk_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    if (seq_already_active(crtc))
        return;
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    pipe p = crtc->pipe;

    // The FIFOs underrun while the pipe and the FDI link come up.
    seq_underrun_reporting(dev, p, false);

    // Only prepared here. seq_ilk_pch_enable starts the PLL later, once the link is trained and
    // the PLL is routed to the transcoder.
    if (cs->has_pch_encoder)
        intel_shared_dpll_prepare(cs);
    if (intel_crtc_has_dp_encoder(cs))
        intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
    transcoder_timings_write(cs);
    pipe_source_size_write(cs);
    if (cs->has_pch_encoder)
        transcoder_m_n_write(cs, &cs->fdi_m_n, nullptr);
    seq_ilk_pipeconf_write(cs);

    crtc->active = true;
    intel_encoders_prepare_enable(state, crtc);

    // The FDI PLL must run before the CPU transcoder starts driving the link. Without a PCH
    // encoder the link is unused, and both of its ends are checked to be off.
    if (cs->has_pch_encoder) {
        intel_fdi_pll_on(cs);
    } else {
        intel_assert_fdi_tx_state(dev, p, false);
        intel_assert_fdi_rx_state(dev, p, false);
    }
    pch_pfit_program(cs);
    seq_colour_and_primary(cs, true);
    seq_initial_wm(state, crtc);
    // Timings, fitter, colour and watermarks are all in place by now. The PCH side follows only
    // after this call.
    intel_enable_pipe_transcoder(cs);

    if (cs->has_pch_encoder)
        seq_ilk_pch_enable(state, cs);

    // The transcoder is running, so vblanks arrive from here on. The two frame waits at the end of
    // the sequence rely on this.
    intel_crtc_vblank_enable(cs);
    intel_encoders_enable_output(state, crtc);

    if (seq_cpt(dev))
        seq_cpt_stuck_pipe_check(crtc);
    // The PCH side settles over two frames before underruns mean anything.
    if (cs->has_pch_encoder) {
        intel_pipe_wait_for_vblank(dev, p);
        intel_pipe_wait_for_vblank(dev, p);
    }
    seq_underrun_reporting(dev, p, true);
}

void ilk_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    // The old state describes what the hardware is running now; the new one may have other outputs
    // or no PCH encoder at all.
    const crtc_state* old = intel_atomic_old_crtc_state(state, crtc);
    pipe p = crtc->pipe;

    seq_underrun_reporting(dev, p, false);

    // The outputs go first and vblank handling is turned off before the transcoder, because no
    // more vblanks come once the pipe stops.
    intel_encoders_disable_output(state, crtc);
    intel_crtc_vblank_disable(old);
    intel_disable_pipe_transcoder(old);
    ilk_panel_fitter_off(old);
    // The link is taken down after the transcoder that feeds it and before seq_ilk_pch_disable,
    // which checks that both FDI ends are off.
    if (old->has_pch_encoder)
        intel_fdi_link_off(crtc);
    intel_encoders_finish_disable(state, crtc);
    if (old->has_pch_encoder)
        seq_ilk_pch_disable(crtc);

    // Reporting comes back on although the pipe is off, as it was silenced only for the expected
    // underruns of the shutdown.
    seq_underrun_reporting(dev, p, true);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW, CHERRYVIEW and the other GMCH displays.

void vlv_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    if (seq_already_active(crtc))
        return;
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    pipe p = crtc->pipe;
    bool cherryview = IS_PLATFORM(dev, INTEL_CHERRYVIEW);

    if (intel_crtc_has_dp_encoder(cs))
        intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
    transcoder_timings_write(cs);
    pipe_source_size_write(cs);
    // Only CHERRYVIEW's pipe B has these registers. They are set to legacy blending and a zero
    // canvas before the pipe starts.
    if (cherryview && p == PIPE_B) {
        intel_de_write(dev, CHV_BLEND(*INTEL_INFO(dev), p), CHV_BLEND_LEGACY);
        intel_de_write(dev, CHV_CANVAS(*INTEL_INFO(dev), p), 0);
    }
    gmch_pipeconf_write(cs);
    crtc->active = true;
    (void)intel_cpu_fifo_underrun_report_set(dev, p, true);

    // The encoders' PLL hooks run before the PLL is prepared and enabled, and their pre-enable
    // hooks run after it, when the clock is available.
    intel_encoders_prepare_pll(state, crtc);
    if (cherryview) {
        chv_pll_prepare(crtc, cs);
        chv_pll_enable(crtc, cs);
    } else {
        vlv_pll_prepare(crtc, cs);
        vlv_pll_enable(crtc, cs);
    }
    intel_encoders_prepare_enable(state, crtc);
    // The fitter is set up while the transcoder is still off; the disable sequence likewise checks
    // that it is off before clearing the fitter.
    intel_gmch_pfit_enable(cs);

    seq_colour_and_primary(cs, true);
    seq_initial_wm(state, crtc);
    intel_enable_pipe_transcoder(cs);
    intel_crtc_vblank_enable(cs);
    intel_encoders_enable_output(state, crtc);
}

void i9xx_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    if (seq_already_active(crtc))
        return;
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    pipe p = crtc->pipe;

    // Both values come from the computed PLL state and have to be in their registers before
    // i9xx_pll_enable starts the PLL.
    intel_de_write(dev, FP0(p), cs->dpll_hw_state.fp0);
    intel_de_write(dev, FP1(p), cs->dpll_hw_state.fp1);
    if (intel_crtc_has_dp_encoder(cs))
        intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
    transcoder_timings_write(cs);
    pipe_source_size_write(cs);
    gmch_pipeconf_write(cs);
    crtc->active = true;
    // Version 2 reports underruns that do not happen.
    if (DISPLAY_VER(dev) != 2)
        (void)intel_cpu_fifo_underrun_report_set(dev, p, true);

    // Unlike on VALLEYVIEW, the pre-enable hooks run before the PLL is started.
    intel_encoders_prepare_enable(state, crtc);
    i9xx_pll_enable(crtc, cs);
    intel_gmch_pfit_enable(cs);

    seq_colour_and_primary(cs, true);
    // Platforms without the hook use the older update, which takes the CRTC alone and not the
    // commit.
    if (dev->display.program_initial_wm)
        dev->display.program_initial_wm(state, crtc);
    else
        intel_wm_legacy_update(crtc);
    intel_enable_pipe_transcoder(cs);
    intel_crtc_vblank_enable(cs);
    intel_encoders_enable_output(state, crtc);

    // Version 2 needs a frame before the planes may be touched.
    if (DISPLAY_VER(dev) == 2)
        intel_pipe_wait_for_vblank(dev, p);
}

void i9xx_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const crtc_state* old = intel_atomic_old_crtc_state(state, crtc);
    pipe p = crtc->pipe;

    // Version 2: the planes' last update must be latched first.
    if (DISPLAY_VER(dev) == 2)
        intel_pipe_wait_for_vblank(dev, p);

    // The order mirrors the enable: outputs, vblank handling, transcoder, fitter, and the PLL
    // after the encoders have finished with it.
    intel_encoders_disable_output(state, crtc);
    intel_crtc_vblank_disable(old);
    intel_disable_pipe_transcoder(old);

    // The GMCH displays have a single fitter, so it is cleared only if this CRTC's old state used
    // it; otherwise another pipe's fitter could be switched off. The transcoder must be stopped by
    // then, which is checked.
    if (old->gmch_pfit.control) {
        intel_assert_transcoder_state(dev, old->cpu_transcoder, false);
        u32 val = intel_de_read(dev, PFIT_CONTROL(info));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disabling pfit, current: 0x%08x\n", val);
        intel_de_write(dev, PFIT_CONTROL(info), 0);
    }

    intel_encoders_finish_disable(state, crtc);
    // A DSI output runs on its own PLL, which its encoder stops.
    if (!intel_crtc_has_type(old, INTEL_OUTPUT_DSI)) {
        if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
            chv_pll_disable(dev, p);
        else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
            vlv_pll_disable(dev, p);
        else
            i9xx_pll_disable(old);
    }
    // These hooks are for encoder work that has to wait until the PLL is down, so they cannot be
    // joined with the finish hooks above.
    intel_encoders_finish_pll_disable(state, crtc);

    if (DISPLAY_VER(dev) != 2)
        (void)intel_cpu_fifo_underrun_report_set(dev, p, false);
    if (!dev->display.program_initial_wm)
        intel_wm_legacy_update(crtc);
    // The I830's pipes must keep running: restart this one on the fixed
    // mode.
    if (IS_PLATFORM(dev, INTEL_I830))
        i830_pipe_force_on(dev, p);
}

// ---------------------------------------------------------------------------
// Outside the sequences.

void intel_plane_force_off(intel_crtc* crtc, intel_plane* plane)
{
    // Turns a plane off outside a commit by editing the current states in place. The software
    // state is brought up to date first, because the later steps and the plane's own switch-off
    // read it.
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = crtc->current_state;
    plane_state* ps = to_plane_state(plane->base.state);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling [PLANE:%d:%s] on [CRTC:%d:%s]\n", plane->base.base.id,
                     plane->base.name, crtc->base.base.id, crtc->base.name);

    ps->uapi.visible = false;
    // The user-side mask is changed first and the masks derived from it are rebuilt after, so that
    // active_planes is right for the version 2 test below.
    cs->uapi.plane_mask &= ~drm_plane_mask(&plane->base);
    crtc_state_plane_masks_from_uapi(cs);
    // The plane no longer counts towards the CRTC's memory bandwidth or its minimum display clock.
    cs->data_rate[plane->id] = 0;
    cs->min_cdclk[plane->id] = 0;

    // IPS must not stay on without the primary plane, so it is stopped before the plane is.
    if (plane->id == PLANE_PRIMARY)
        hsw_ips_disable(cs);
    // Self-refresh must not run on a changing plane set; its end shows a
    // frame later.
    if (INTEL_INFO(dev)->display.has_gmch && intel_wm_set_self_refresh(dev, false))
        intel_pipe_wait_for_vblank(dev, crtc->pipe);
    // Version 2 reports spurious underruns on a pipe without planes.
    if (DISPLAY_VER(dev) == 2 && !cs->active_planes)
        (void)intel_cpu_fifo_underrun_report_set(dev, crtc->pipe, false);

    intel_plane_switch_off(plane, cs);
    // The plane's registers take effect at the next frame. Waiting here means the hardware no
    // longer reads the framebuffer when the function returns.
    intel_pipe_wait_for_vblank(dev, crtc->pipe);
}

void ilk_panel_fitter_off(const crtc_state* state)
{
    // A state without the fitter leaves the registers alone. Otherwise the control word is cleared
    // before the window, so the fitter is never enabled with an empty window.
    if (!state->pch_pfit.enabled)
        return;
    vyra_device* dev = crtc_device(crtc_of_state(state));
    pipe p = crtc_of_state(state)->pipe;
    intel_de_write(dev, PF_CTL(p), 0);
    intel_de_write(dev, PF_WIN_POS(p), 0);
    intel_de_write(dev, PF_WIN_SZ(p), 0);
}

int intel_display_suspend_crtcs(vyra_device* dev)
{
    // A device without a display has nothing to suspend, and that counts as success.
    if (!HAS_DISPLAY(dev))
        return 0;
    drm_kms_atomic_state* state = drm_atomic_helper_suspend_all(&dev->drm);
    // The helper returns either a state or an encoded error. On failure the code is passed on and
    // modeset_restore_state keeps its earlier value.
    if (IS_ERR(state)) {
        int err = static_cast<int>(PTR_ERR(state));
        drm_error_print("Suspending crtc's failed with %i\n", err);
        return err;
    }
    // The device keeps the saved state, which records what was lit before the suspend, so that it
    // can be put back later. It must not be released here.
    dev->display_core.modeset_restore_state = state;
    return 0;
}

}  // namespace vmod
