// The register steps the DDI enable and disable sequences, link training,
// MST streams and readout share: the transcoder's DDI function and clock,
// the port's buffer, the DP transport, FEC, the MSA misc bits, the pipe
// splitter and the Type-C and combo PHY lane set-up.
#include "drivers/gpu/drm/vyra/display/intel_combo_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dkl_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Derives each register word from the CRTC state, the port and the display version, then writes it
// through the intel_de accessors. The transcoder function word comes from one builder, which is
// written first without its enable bit and later with it. For DP, the buffer word is prepared and
// kept in the port's record, and link training later writes it after the transport is running.
// Transport control and status go through one pair of register pickers, so training, FEC and
// disable reach the same transport. Teardown turns the buffer off first and waits for idle last.
vyra_device* cstate_device(const crtc_state* cstate) { return crtc_device(crtc_of_state(cstate)); }

// The transcoder whose DP transport a state uses from display version 12 on.
transcoder dp_tp_transcoder(const crtc_state* cstate)
{
    // MST streams share the master transcoder's transport, so a slave state has to resolve to the
    // master; its own cpu_transcoder would name a transport that does not carry the link.
    return intel_crtc_has_type(cstate, INTEL_OUTPUT_DP_MST) ? cstate->mst_master_transcoder : cstate->cpu_transcoder;
}

// pipe_bpp counts three components, so 30 means 10 bits each and gives TRANS_DDI_BPC_10. Both 24
// and unlisted values take the 8 bpc code without a report, unlike intel_ddi_dp_msa_program, which
// reports an unknown depth and uses 6.
constexpr u32 bpc_field_of_bpp(int pipe_bpp)
{
    switch (pipe_bpp) {
    case 18:
        return TRANS_DDI_BPC_6;
    case 30:
        return TRANS_DDI_BPC_10;
    case 36:
        return TRANS_DDI_BPC_12;
    default:
        return TRANS_DDI_BPC_8;
    }
}

}  // namespace

// Before display version 12 the transport belongs to the port, from 12 on to a transcoder. The
// state passed in must therefore already have its transcoder, and for MST its master, chosen.
vyra_reg intel_ddi_dp_tp_ctl_reg(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    if (DISPLAY_VER(dev) < 12)
        return DP_TP_CTL(encoder->port);
    return TGL_DP_TP_CTL(*INTEL_INFO(dev), dp_tp_transcoder(cstate));
}

// Has to pick the same transport as intel_ddi_dp_tp_ctl_reg, because intel_ddi_link_train_idle
// writes the control register and then polls this one for the result.
vyra_reg intel_ddi_dp_tp_status_reg(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    if (DISPLAY_VER(dev) < 12)
        return DP_TP_STATUS(encoder->port);
    return TGL_DP_TP_STATUS(*INTEL_INFO(dev), dp_tp_transcoder(cstate));
}

// ---------------------------------------------------------------------------
// The transcoder's DDI function.

u32 intel_ddi_transcoder_func_value(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_crtc* crtc = crtc_of_state(cstate);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    u32 port = static_cast<u32>(encoder->port);

    // The enable bit is part of the value from the start; intel_ddi_transcoder_func_configure
    // strips it again.
    u32 value = TRANS_DDI_FUNC_ENABLE;
    // From version 12 the field holds the port number plus one, before that the number itself:
    // port 1 is written as 2 on the newer layout and as 1 on the older.
    if (DISPLAY_VER(dev) >= 12)
        value |= field_prep(TRANS_DDI_PORT_SEL_TGL, port + 1);
    else
        value |= field_prep(TRANS_DDI_PORT_SEL_OLD, port);

    value |= field_prep(TRANS_DDI_BPC, bpc_field_of_bpp(cstate->pipe_bpp));

    // Only positive polarities have a bit. A negative one, which is also what the pipe
    // configuration assumes when the mode names none, leaves it clear.
    if (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_PHSYNC)
        value |= TRANS_DDI_PHSYNC;
    if (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_PVSYNC)
        value |= TRANS_DDI_PVSYNC;

    // The EDP transcoder is not tied to one pipe, so its word also names the pipe that feeds it.
    // For pipe A, force_thru selects the ONOFF input instead of the ON one.
    if (cpu_transcoder == TRANSCODER_EDP) {
        u32 input;
        switch (crtc->pipe) {
        case PIPE_B:
            input = EDP_INPUT_PIPE_B_ONOFF;
            break;
        case PIPE_C:
            input = EDP_INPUT_PIPE_C_ONOFF;
            break;
        default:
            input = cstate->pch_pfit.force_thru ? EDP_INPUT_PIPE_A_ONOFF : EDP_INPUT_PIPE_A_ON;
            break;
        }
        value |= field_prep(TRANS_DDI_EDP_INPUT, input);
    }

    // The order of these tests sets the mode: a state that is neither HDMI, analog nor MST is
    // programmed as single-stream DP, which covers eDP as well.
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI)) {
        value |= field_prep(TRANS_DDI_MODE_SELECT, cstate->has_hdmi_sink ? TRANS_DDI_MODE_HDMI : TRANS_DDI_MODE_DVI);
        if (cstate->hdmi_scrambling)
            value |= TRANS_DDI_HDMI_SCRAMBLING;
        if (cstate->hdmi_high_tmds_clock_ratio)
            value |= TRANS_DDI_HIGH_TMDS_CHAR_RATE;
    } else if (intel_crtc_has_type(cstate, INTEL_OUTPUT_ANALOG)) {
        value |= field_prep(TRANS_DDI_MODE_SELECT, TRANS_DDI_MODE_FDI);
        // Width fields hold the lane count minus one, here and in the DP branches: four lanes are
        // written as 3, one as 0. A count of 0 would wrap, so the lanes must be chosen before this
        // runs.
        value |= field_prep(TRANS_DDI_PORT_WIDTH, static_cast<u32>(cstate->fdi_lanes - 1));
    } else if (intel_crtc_has_type(cstate, INTEL_OUTPUT_DP_MST)) {
        value |= field_prep(TRANS_DDI_MODE_SELECT, TRANS_DDI_MODE_DP_MST);
        value |= field_prep(TRANS_DDI_PORT_WIDTH, static_cast<u32>(cstate->lane_count - 1));
        if (DISPLAY_VER(dev) >= 12) {
            transcoder master = cstate->mst_master_transcoder;
            vyra_warn_on(dev, master == INVALID_TRANSCODER, "drm_WARN_ON(master == INVALID_TRANSCODER)");
            // The mask keeps the select to two bits, since an invalid master is only warned about
            // above and still reaches this line.
            value |= field_prep(TRANS_DDI_MST_TRANSPORT_SELECT, static_cast<u32>(master) & 3);
        }
    } else {
        value |= field_prep(TRANS_DDI_MODE_SELECT, TRANS_DDI_MODE_DP_SST);
        value |= field_prep(TRANS_DDI_PORT_WIDTH, static_cast<u32>(cstate->lane_count - 1));
    }

    // Versions 8 to 10 keep port sync in this register; from 11 on
    // intel_ddi_transcoder_func_enable puts it in TRANS_DDI_FUNC_CTL2. The EDP transcoder is
    // encoded as 0 and the others as their number plus one, so transcoder 1 becomes 2.
    if (DISPLAY_VER(dev) >= 8 && DISPLAY_VER(dev) <= 10 && cstate->master_transcoder != INVALID_TRANSCODER) {
        u32 master = cstate->master_transcoder == TRANSCODER_EDP ? 0 : static_cast<u32>(cstate->master_transcoder) + 1;
        value |= TRANS_DDI_PORT_SYNC_ENABLE | field_prep(TRANS_DDI_PORT_SYNC_MASTER_SELECT, master);
    }
    return value;
}

// Sets port, mode and width while the function stays off, so that intel_ddi_transcoder_func_enable
// later writes the same word with just the enable bit added. Both calls need the same state for
// that to hold.
void intel_ddi_transcoder_func_configure(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 value = intel_ddi_transcoder_func_value(encoder, cstate) & ~TRANS_DDI_FUNC_ENABLE;
    intel_de_write(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cstate->cpu_transcoder), value);
}

void intel_ddi_transcoder_func_enable(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    if (DISPLAY_VER(dev) >= 11) {
        transcoder master = cstate->master_transcoder;
        u32 ctl2 = 0;
        if (master != INVALID_TRANSCODER) {
            u32 select = master == TRANSCODER_EDP ? 0 : (static_cast<u32>(master) + 1) & 7;
            ctl2 = PORT_SYNC_MODE_ENABLE | field_prep(PORT_SYNC_MODE_MASTER_SELECT, select);
        }
        // Written even without a master, so that port sync left from an earlier configuration is
        // cleared, and written before the function goes on.
        intel_de_write(dev, TRANS_DDI_FUNC_CTL2(*INTEL_INFO(dev), cpu_transcoder), ctl2);
    }
    intel_de_write(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cpu_transcoder),
                   intel_ddi_transcoder_func_value(encoder, cstate));
}

void intel_ddi_transcoder_func_disable(const crtc_state* cstate)
{
    vyra_device* dev = cstate_device(cstate);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    const device_info_record& info = *INTEL_INFO(dev);

    if (DISPLAY_VER(dev) >= 11)
        intel_de_write(dev, TRANS_DDI_FUNC_CTL2(info, cpu_transcoder), 0);

    // Starts from the register rather than from the state, so the fields that the keep masks below
    // preserve are the ones actually programmed.
    u32 value = intel_de_read(dev, TRANS_DDI_FUNC_CTL(info, cpu_transcoder)) & ~TRANS_DDI_FUNC_ENABLE;
    if (DISPLAY_VER(dev) >= 12) {
        // The MST master transcoder loses only its enable bit here; its other fields stay as read.
        // Other transcoders are cut down to the version's keep mask.
        if (!intel_dp_mst_is_master_trans(cstate))
            value &= TRANS_DDI_DISABLE_KEEP_TGL;
    } else if (DISPLAY_VER(dev) == 11) {
        value &= TRANS_DDI_DISABLE_KEEP_ICL;
    } else if (DISPLAY_VER(dev) >= 8) {
        value &= TRANS_DDI_DISABLE_KEEP_BDW;
    }
    intel_de_write(dev, TRANS_DDI_FUNC_CTL(info, cpu_transcoder), value);

    // The quirk holds HDMI off for a further 100 ms after the function is disabled. msleep sleeps,
    // so the caller must be in a context that may.
    if ((dev->quirks & QUIRK_INCREASE_DDI_DISABLED_TIME) && intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Quirk Increase DDI disabled time\n");
        msleep(100);
    }
}

void intel_ddi_transcoder_clock_select(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    // Transcoders from TRANSCODER_EDP upwards have no select programmed here;
    // intel_ddi_transcoder_clock_deselect skips the same range.
    if (cpu_transcoder < TRANSCODER_A || cpu_transcoder >= TRANSCODER_EDP)
        return;
    u32 value;
    // The select counts PHYs from version 13 on and ports before that. One is added because 0
    // stands for no clock, the value the deselect writes: number 1 is stored as 2, shifted into
    // the field.
    if (DISPLAY_VER(dev) >= 13)
        value = (static_cast<u32>(intel_phy_of_port(dev, encoder->port)) + 1) << TRANS_CLK_SEL_SHIFT_TGL;
    else if (DISPLAY_VER(dev) >= 12)
        value = (static_cast<u32>(encoder->port) + 1) << TRANS_CLK_SEL_SHIFT_TGL;
    else
        value = (static_cast<u32>(encoder->port) + 1) << TRANS_CLK_SEL_SHIFT_OLD;
    intel_de_write(dev, TRANS_CLK_SEL(cpu_transcoder), value);
}

void intel_ddi_transcoder_clock_deselect(const crtc_state* cstate)
{
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    if (cpu_transcoder < TRANSCODER_A || cpu_transcoder >= TRANSCODER_EDP)
        return;
    intel_de_write(cstate_device(cstate), TRANS_CLK_SEL(cpu_transcoder), 0);
}

// ---------------------------------------------------------------------------
// The port's buffer.

namespace {

// ALDERLAKE_P Type-C PHYs: the link rate code of DDI_BUF_CTL.
u32 adlp_phy_link_rate_code(vyra_device* dev, int port_clock)
{
    // The codes do not rise with the rate: 162000, 270000, 540000 and 810000 take 0 to 3, and the
    // rates between them 4 to 7. An unknown rate is reported and gets code 0, the same as 162000.
    switch (port_clock) {
    case 162000:
        return 0;
    case 216000:
        return 4;
    case 243000:
        return 5;
    case 270000:
        return 1;
    case 324000:
        return 6;
    case 432000:
        return 7;
    case 540000:
        return 2;
    case 810000:
        return 3;
    default:
        VYRA_MISSING_CASE("port_clock", port_clock);
        return 0;
    }
}

}  // namespace

// Writes no register: the word is kept in port_reg_value until intel_ddi_link_retrain_prepare
// writes it, so this must run first whenever the rate or lane count changes. The port's fixed bits
// come from port_buf_bits, and two lanes are stored as 1.
void intel_ddi_dp_buf_ctl_prepare(intel_encoder* encoder, int port_clock, int lane_count)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    u32 value = dig_port->port_buf_bits | DDI_BUF_CTL_ENABLE | field_prep(DDI_PORT_WIDTH, static_cast<u32>(lane_count - 1));
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P) && intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port))) {
        value |= field_prep(DDI_BUF_PHY_LINK_RATE, adlp_phy_link_rate_code(dev, port_clock));
        // In Thunderbolt mode the ownership bit stays clear; in the other Type-C modes the display
        // claims the PHY.
        if (dig_port->tc_mode != TC_PORT_TBT_ALT)
            value |= DDI_BUF_CTL_TC_PHY_OWNERSHIP;
    }
    dig_port->dp.port_reg_value = value;
}

// Polls for up to 8 us, except on Broxton, which gets a fixed 16 us delay and no register read. A
// timeout is only logged, so callers carry on either way.
void intel_ddi_wait_buf_idle(vyra_device* dev, port port)
{
    constexpr u32 bxt_idle_us = 16;
    constexpr u32 udelay_scale = 4295;  // udelay_scaled's units per microsecond
    constexpr u64 idle_timeout_ns = 8000;
    if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        udelay_scaled(bxt_idle_us * udelay_scale);
        return;
    }
    u64 start = zuv_clock_local_ns();
    for (;;) {
        // The clock is sampled before the register, so one read always follows the deadline. A
        // caller held up between the two steps then still sees a buffer that went idle in the
        // meantime.
        bool timed_out = zuv_clock_local_ns() - start > idle_timeout_ns;
        if (intel_de_read(dev, DDI_BUF_CTL(port)) & DDI_BUF_IS_IDLE)
            return;
        if (timed_out)
            break;
        cpu_pause();
    }
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timeout waiting for DDI BUF %c to get idle\n", port_name(port));
}

void intel_ddi_buf_disable(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    // The idle wait is done only if the buffer was on when this began.
    bool wait = false;
    u32 value = intel_de_read(dev, DDI_BUF_CTL(encoder->port));
    if (value & DDI_BUF_CTL_ENABLE) {
        intel_de_write(dev, DDI_BUF_CTL(encoder->port), value & ~DDI_BUF_CTL_ENABLE);
        wait = true;
    }
    // Clears the transport enable and the old pattern in one write and leaves training pattern 1
    // selected.
    if (intel_crtc_has_dp_encoder(cstate))
        intel_de_rmw(dev, intel_ddi_dp_tp_ctl_reg(encoder, cstate), DP_TP_CTL_ENABLE | DP_TP_CTL_LINK_TRAIN_MASK,
                     DP_TP_CTL_LINK_TRAIN_PAT1);
    if (cstate->fec_enable) {
        vyra_reg ctl = intel_ddi_dp_tp_ctl_reg(encoder, cstate);
        intel_de_rmw(dev, ctl, DP_TP_CTL_FEC_ENABLE, 0);
        // The read pushes the FEC change out to the hardware before the idle wait starts.
        intel_de_posting_read(dev, ctl);
    }
    if (wait)
        intel_ddi_wait_buf_idle(dev, encoder->port);
}

namespace {

// Polls the buffer until it leaves idle.
void ddi_wait_buf_active(vyra_device* dev, port port)
{
    constexpr u32 pre_cnl_wait_us = 518;
    constexpr u64 active_timeout_ns = 500000;
    constexpr u64 dg2_active_timeout_ns = 1200000;
    constexpr u32 poll_sleep_us = 10;
    // Before version 10 the status bit is not polled; a delay of 518 to 1036 us stands in for it.
    if (DISPLAY_VER(dev) < 10) {
        zuv_delay_us(pre_cnl_wait_us, pre_cnl_wait_us * 2);
        return;
    }
    u64 timeout = IS_PLATFORM(dev, INTEL_DG2) ? dg2_active_timeout_ns : active_timeout_ns;
    u64 start = zuv_clock_local_ns();
    for (;;) {
        // As in the idle wait, the time is taken before the read, so the last read comes after the
        // deadline.
        bool timed_out = zuv_clock_local_ns() - start > timeout;
        if (!(intel_de_read(dev, DDI_BUF_CTL(port)) & DDI_BUF_IS_IDLE))
            return;
        if (timed_out)
            break;
        zuv_delay_us(poll_sleep_us, poll_sleep_us * 2);
    }
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timeout waiting for DDI BUF %c to get active\n", port_name(port));
}

}  // namespace

// ---------------------------------------------------------------------------
// DP transport.

void intel_ddi_link_retrain_prepare(intel_dp* dp, const crtc_state* cstate)
{
    digital_port* dig_port = dp_to_dig_port(dp);
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    port port = encoder->port;
    vyra_reg ctl = intel_ddi_dp_tp_ctl_reg(encoder, cstate);

    u32 tp = intel_de_read(dev, ctl);
    // A transport that is still running is taken down before it is set up again: buffer off,
    // transport off, then the wait for idle. If it is already off, the buffer is left alone until
    // the final write.
    if (tp & DP_TP_CTL_ENABLE) {
        u32 buf = intel_de_read(dev, DDI_BUF_CTL(port));
        bool wait = false;
        if (buf & DDI_BUF_CTL_ENABLE) {
            intel_de_write(dev, DDI_BUF_CTL(port), buf & ~DDI_BUF_CTL_ENABLE);
            wait = true;
        }
        intel_de_write(dev, ctl, tp & ~(DP_TP_CTL_ENABLE | DP_TP_CTL_LINK_TRAIN_MASK));
        intel_de_posting_read(dev, ctl);
        if (wait)
            intel_ddi_wait_buf_idle(dev, port);
    }

    // Training starts from pattern 1 with the transport enabled. Enhanced framing needs a sink of
    // DPCD revision above 1.0 that advertises it, and is not asked for on MST.
    tp = DP_TP_CTL_ENABLE | DP_TP_CTL_LINK_TRAIN_PAT1;
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_DP_MST))
        tp |= DP_TP_CTL_MODE_MST;
    else if (dp->dpcd[DP_DPCD_REV] > 0x10 && (dp->dpcd[DP_MAX_LANE_COUNT] & DP_ENHANCED_FRAME_CAP))
        tp |= DP_TP_CTL_ENHANCED_FRAME_ENABLE;
    intel_de_write(dev, ctl, tp);
    intel_de_posting_read(dev, ctl);

    // The enable bit stays set in the cached word as well. The transport is on and flushed by now,
    // so the buffer starts sending a defined training pattern.
    dp->port_reg_value |= DDI_BUF_CTL_ENABLE;
    intel_de_write(dev, DDI_BUF_CTL(port), dp->port_reg_value);
    intel_de_posting_read(dev, DDI_BUF_CTL(port));

    ddi_wait_buf_active(dev, port);
}

// The pattern is the DPCD code, in which pattern 4 is the value 7. The scrambling bit is masked
// off first, so 0x22 selects pattern 2; unmasked it would fall through to the default, pattern 1.
void intel_ddi_link_train_pattern_set(intel_dp* dp, const crtc_state* cstate, u8 pattern)
{
    constexpr u8 scrambling_disable = 0x20;
    intel_encoder* encoder = &dp_to_dig_port(dp)->encoder;
    u32 value;
    switch (pattern & ~scrambling_disable) {
    case 0:
        value = DP_TP_CTL_LINK_TRAIN_NORMAL;
        break;
    case 1:
        value = DP_TP_CTL_LINK_TRAIN_PAT1;
        break;
    case 2:
        value = DP_TP_CTL_LINK_TRAIN_PAT2;
        break;
    case 3:
        value = DP_TP_CTL_LINK_TRAIN_PAT3;
        break;
    case 7:
        value = DP_TP_CTL_LINK_TRAIN_PAT4;
        break;
    default:
        value = DP_TP_CTL_LINK_TRAIN_PAT1;
        break;
    }
    intel_de_rmw(encoder_device(encoder), intel_ddi_dp_tp_ctl_reg(encoder, cstate), DP_TP_CTL_LINK_TRAIN_MASK, value);
}

void intel_ddi_link_train_idle(intel_dp* dp, const crtc_state* cstate)
{
    constexpr u32 idle_timeout_ms = 1;
    intel_encoder* encoder = &dp_to_dig_port(dp)->encoder;
    vyra_device* dev = encoder_device(encoder);
    intel_de_rmw(dev, intel_ddi_dp_tp_ctl_reg(encoder, cstate), DP_TP_CTL_LINK_TRAIN_MASK, DP_TP_CTL_LINK_TRAIN_IDLE);
    // Port A's transport before display version 12 reports no idle patterns.
    if (encoder->port == PORT_A && DISPLAY_VER(dev) < 12)
        return;
    // Waits at most 1 ms. A timeout is logged and training goes on.
    if (intel_de_wait_for_set(dev, intel_ddi_dp_tp_status_reg(encoder, cstate), DP_TP_STATUS_IDLE_DONE,
                              idle_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timed out waiting for DP idle patterns\n");
}

void intel_ddi_sink_fec_ready(intel_dp* dp, bool fec)
{
    if (!fec)
        return;
    // The AUX write returns the number of bytes written or a negative error, so 0 also counts as
    // failure. Failure is only logged for debugging.
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_FEC_CONFIGURATION, DP_FEC_READY) <= 0)
        drm_device_debug(&dp_to_device(dp)->drm, DRM_DBG_CAT_KMS, "Failed to set FEC_READY in the sink\n");
}

// Turns on the source's half only; the sink is told separately by intel_ddi_sink_fec_ready. Both
// do nothing when FEC is not in use.
void intel_ddi_fec_enable(intel_encoder* encoder, const crtc_state* cstate)
{
    if (!cstate->fec_enable)
        return;
    intel_de_rmw(encoder_device(encoder), intel_ddi_dp_tp_ctl_reg(encoder, cstate), 0, DP_TP_CTL_FEC_ENABLE);
}

void intel_ddi_dp_msa_program(const crtc_state* cstate, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = cstate_device(cstate);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    if (!intel_crtc_has_dp_encoder(cstate))
        return;
    if (vyra_warn_on(dev, transcoder_is_dsi(cpu_transcoder), "drm_WARN_ON(transcoder_is_dsi(cpu_transcoder))"))
        return;

    u32 value;
    switch (cstate->pipe_bpp) {
    case 18:
        value = TRANS_MSA_SYNC_CLK | TRANS_MSA_6_BPC;
        break;
    case 24:
        value = TRANS_MSA_SYNC_CLK | TRANS_MSA_8_BPC;
        break;
    case 30:
        value = TRANS_MSA_SYNC_CLK | TRANS_MSA_10_BPC;
        break;
    case 36:
        value = TRANS_MSA_SYNC_CLK | TRANS_MSA_12_BPC;
        break;
    // An unknown depth is reported and announced to the sink as 6 bpc.
    default:
        VYRA_MISSING_CASE("crtc_state->pipe_bpp", cstate->pipe_bpp);
        value = TRANS_MSA_SYNC_CLK | TRANS_MSA_6_BPC;
        break;
    }
    // Limited range is meant for RGB output; with another format the bit is still set, after a
    // warning.
    if (cstate->limited_color_range) {
        vyra_warn_on(dev, cstate->output_format != INTEL_OUTPUT_FORMAT_RGB,
                     "drm_WARN_ON(crtc_state->limited_color_range && crtc_state->output_format != "
                     "INTEL_OUTPUT_FORMAT_RGB)");
        value |= TRANS_MSA_CEA_RANGE;
    }
    if (cstate->output_format == INTEL_OUTPUT_FORMAT_YCBCR444)
        value |= TRANS_MSA_SAMPLING_444;
    // With this bit the sink takes the colorimetry from the VSC packet instead of from the MSA
    // fields.
    if (intel_dp_needs_vsc_colorimetry(cstate, conn_state))
        value |= TRANS_MSA_USE_VSC_SDP;
    intel_de_write(dev, TRANS_MSA_MISC(*INTEL_INFO(dev), cpu_transcoder), value);
}

void intel_ddi_mso_program(const crtc_state* cstate)
{
    vyra_device* dev = cstate_device(cstate);
    if (GRAPHICS_VER(dev) < 12)
        return;
    pipe pipe = crtc_of_state(cstate)->pipe;
    // The mask covers the splitter's three fields, so a state without the splitter clears what an
    // earlier one left. Other bits of the register are kept, and nothing is written when the
    // result equals what was read.
    u32 mask = SPLITTER_ENABLE | SPLITTER_CONFIGURATION.mask | OVERLAP_PIXELS.mask;
    u32 value = 0;
    if (cstate->splitter.enable) {
        value = SPLITTER_ENABLE | field_prep(OVERLAP_PIXELS, cstate->splitter.pixel_overlap);
        // Two links select the 2-segment layout; a different count selects 4 segments.
        value |= field_prep(SPLITTER_CONFIGURATION, cstate->splitter.link_count == 2 ? SPLITTER_CONFIGURATION_2_SEGMENT
                                                                                     : SPLITTER_CONFIGURATION_4_SEGMENT);
    }
    u32 old = intel_de_read(dev, ICL_PIPE_DSS_CTL1(pipe));
    u32 updated = (old & ~mask) | value;
    if (updated != old)
        intel_de_write(dev, ICL_PIPE_DSS_CTL1(pipe), updated);
}

// ---------------------------------------------------------------------------
// PHY lanes.

namespace {

// The x1/x2 mode bits of both lane pairs for a pin assignment and lane
// count; false when the assignment is unknown.
bool tc_lane_modes(digital_port* dig_port, u32 pin_assignment, int lane_count, u32* pair0, u32* pair1)
{
    vyra_device* dev = encoder_device(&dig_port->encoder);
    constexpr u32 x1 = MG_DP_MODE_CFG_DP_X1_MODE, x2 = MG_DP_MODE_CFG_DP_X2_MODE;
    // Bits are only ORed in, so the caller must clear the old modes first. With assignment 0x0 a
    // single lane sets x1 on the second pair alone, while with 0x3 to 0x6 it sets x1 on both.
    switch (pin_assignment) {
    case 0x0:
        vyra_warn_on(dev, dig_port->tc_mode != TC_PORT_LEGACY, "drm_WARN_ON(dig_port->tc_mode != TC_PORT_LEGACY)");
        if (lane_count == 1) {
            *pair1 |= x1;
        } else {
            *pair0 |= x2;
            *pair1 |= x2;
        }
        return true;
    case 0x1:
        if (lane_count == 4) {
            *pair0 |= x2;
            *pair1 |= x2;
        }
        return true;
    case 0x2:
        if (lane_count == 2) {
            *pair0 |= x2;
            *pair1 |= x2;
        }
        return true;
    case 0x3:
    case 0x4:
    case 0x5:
    case 0x6:
        if (lane_count == 1) {
            *pair0 |= x1;
            *pair1 |= x1;
        } else {
            *pair0 |= x2;
            *pair1 |= x2;
        }
        return true;
    default:
        VYRA_MISSING_CASE("pin_assignment", pin_assignment);
        return false;
    }
}

}  // namespace

// Reads both lane pairs, replaces their x1 and x2 bits and writes them back, leaving other bits as
// they were. Ports on other PHYs and those in Thunderbolt mode are skipped.
void intel_ddi_tc_dp_mode_program(digital_port* dig_port, int lane_count)
{
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    if (!intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port)) || dig_port->tc_mode == TC_PORT_TBT_ALT)
        return;
    u32 tc_port = static_cast<u32>(intel_tc_port_of_port(dev, encoder->port));
    constexpr u32 modes = MG_DP_MODE_CFG_DP_X1_MODE | MG_DP_MODE_CFG_DP_X2_MODE;

    u32 pair[2];
    if (DISPLAY_VER(dev) >= 12) {
        for (u32 n = 0; n < 2; n++) {
            // DKL_DP_MODE takes only the port, so the window selects which lane pair the access
            // reaches. Each pass needs its own.
            dkl_phy_window w(dev, tc_port, n);
            pair[n] = w.read(DKL_DP_MODE(tc_port));
        }
    } else {
        for (u32 n = 0; n < 2; n++)
            pair[n] = intel_de_read(dev, MG_DP_MODE(tc_port, n));
    }
    // tc_lane_modes only adds bits; without this a change from one lane to two would leave x1 and
    // x2 both set.
    pair[0] &= ~modes;
    pair[1] &= ~modes;
    tc_lane_modes(dig_port, intel_tc_pin_assignment(dig_port), lane_count, &pair[0], &pair[1]);
    if (DISPLAY_VER(dev) >= 12) {
        for (u32 n = 0; n < 2; n++) {
            dkl_phy_window w(dev, tc_port, n);
            w.write(DKL_DP_MODE(tc_port), pair[n]);
        }
    } else {
        for (u32 n = 0; n < 2; n++)
            intel_de_write(dev, MG_DP_MODE(tc_port, n), pair[n]);
    }
}

void intel_ddi_combo_lanes_power_up(intel_encoder* encoder, int lane_count)
{
    vyra_device* dev = encoder_device(encoder);
    phy phy = intel_phy_of_port(dev, encoder->port);
    if (!intel_phy_uses_combo(dev, phy))
        return;
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // The port's reversal bit goes along with the lane count, as it affects which physical lanes a
    // partly used port occupies.
    intel_combo_phy_set_lane_power(dev, phy, false, lane_count, dig_port->port_buf_bits & DDI_BUF_PORT_REVERSAL);
}

}  // namespace vmod
