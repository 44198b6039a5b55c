// Reading a pipe's configuration back from the hardware, per platform
// family: the pipe, its CPU transcoder, panel fitter, colour and the
// pipe's own clock. The outputs add their part through their own hooks.
#include "drivers/gpu/drm/vyra/display/intel_color_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"


namespace vmod {

namespace {

vyra_device* pcr_dev(const intel_crtc* crtc) { return to_vyra_device(crtc->base.dev); }

// Steps from the first pipe's domain by the pipe number, so the enum must keep the pipe domains in
// pipe order. The fitter domains below rely on the same layout.
power_domain pcr_pipe_domain(pipe p) { return power_domain_after(power_domain::PIPE_A, p); }
power_domain pcr_pfit_domain(pipe p) { return power_domain_after(power_domain::PIPE_A_PANEL_FITTER, p); }

bool pcr_has_transcoder(const vyra_device* dev, transcoder t)
{
    // Guards register reads: a transcoder missing from the device's mask has no registers to read.
    return (INTEL_INFO(dev)->transcoder_mask >> t) & 1;
}

// PIPECONF bits 7:5 of the GMCH and PCH families; unknown codes leave bpp.
void pcr_bpp_from_pipeconf(crtc_state* cs, u32 conf, bool has_12bpc)
{
    // The result is bits per pixel over three colours, so 8 bits per colour give 24 and 10 give
    // 30. Without 12 bpc support the 12 bpc code is treated like an unknown one and pipe_bpp keeps
    // its earlier value.
    switch (field_get(PIPECONF_BPC, conf)) {
    case PIPECONF_BPC_8:
        cs->pipe_bpp = 24;
        break;
    case PIPECONF_BPC_10:
        cs->pipe_bpp = 30;
        break;
    case PIPECONF_BPC_6:
        cs->pipe_bpp = 18;
        break;
    case PIPECONF_BPC_12:
        if (has_12bpc)
            cs->pipe_bpp = 36;
        break;
    default:
        break;
    }
}

void pcr_colour_read_luts(vyra_device* dev, crtc_state* cs)
{
    // The hook is optional. The readers call this after storing the gamma mode and the colour
    // enable bits, so the hook finds them in cs; keep that order.
    if (dev->display.colour_read_luts)
        dev->display.colour_read_luts(cs);
}

void pcr_pipe_src_read(vyra_device* dev, intel_crtc* crtc, crtc_state* cs)
{
    u32 src = intel_de_read(dev, PIPESRC(*INTEL_INFO(dev), crtc->pipe));
    // The register holds each dimension minus one: a field of 1919 is a width of 1920.
    cs->pipe_src_w = static_cast<int>(field_get(PIPESRC_WIDTH, src)) + 1;
    cs->pipe_src_h = static_cast<int>(field_get(PIPESRC_HEIGHT, src)) + 1;
}

// The transcoder a panel transcoder's input select names.
pipe pcr_panel_input_pipe(vyra_device* dev, transcoder t, u32 ctl, bool* force_thru)
{
    switch (field_get(TRANS_DDI_EDP_INPUT, ctl)) {
    case EDP_INPUT_PIPE_A_ON:
        return PIPE_A;
    // This input select differs from the plain pipe A one only in force_thru, which tells the
    // caller that the pipe's fitter is forced into the path.
    case EDP_INPUT_PIPE_A_ONOFF:
        *force_thru = true;
        return PIPE_A;
    case EDP_INPUT_PIPE_B_ONOFF:
        return PIPE_B;
    case EDP_INPUT_PIPE_C_ONOFF:
        return PIPE_C;
    case 7:
        return PIPE_D;
    default:
        // An unknown code is reported and then handled like the forced pipe A input, so the caller
        // still gets a valid pipe.
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "unknown pipe linked to transcoder %s\n", transcoder_name(t));
        *force_thru = true;
        return PIPE_A;
    }
}

// Finds the panel transcoder feeding the pipe, if any; the pipe's own
// transcoder otherwise.
transcoder hsw_panel_transcoder_of(vyra_device* dev, intel_crtc* crtc, crtc_state* cs)
{
    // Room for the three candidates added below; another panel transcoder needs a larger array.
    transcoder panel[3];
    int n = 0;
    if (pcr_has_transcoder(dev, TRANSCODER_EDP))
        panel[n++] = TRANSCODER_EDP;
    if (DISPLAY_VER(dev) >= 11) {
        if (pcr_has_transcoder(dev, TRANSCODER_DSI_A))
            panel[n++] = TRANSCODER_DSI_A;
        if (pcr_has_transcoder(dev, TRANSCODER_DSI_C))
            panel[n++] = TRANSCODER_DSI_C;
    }

    // The fallback when no panel transcoder takes its input from this pipe. The cast relies on
    // pipes and ordinary transcoders sharing their numbers.
    transcoder chosen = static_cast<transcoder>(crtc->pipe);
    u32 enabled = 0;
    for (int i = 0; i < n; i++) {
        transcoder t = panel[i];
        u32 ctl = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), t));
        if (!(ctl & TRANS_DDI_FUNC_ENABLE))
            continue;
        bool first = enabled == 0;
        enabled |= 1u << t;
        // Only the first enabled transcoder decides the routing; later ones are merely noted in
        // the mask for the warning below. With EDP enabled and fed by pipe B, pipe B gets EDP
        // while pipe A keeps transcoder A.
        if (!first)
            continue;
        bool force_thru = false;
        pipe input = pcr_panel_input_pipe(dev, t, ctl, &force_thru);
        // The forced fitter is the input pipe's, not every pipe's.
        if (input == crtc->pipe) {
            chosen = t;
            if (force_thru)
                cs->pch_pfit.force_thru = true;
        }
    }
    // EDP must not be enabled together with a DSI transcoder. Both DSI transcoders enabled at once
    // do not warn.
    vyra_warn_on(dev, (enabled & (1u << TRANSCODER_EDP)) && enabled != (1u << TRANSCODER_EDP),
                 "drm_WARN_ON((enabled_panel_transcoders & ((((1UL))) << (TRANSCODER_EDP))) && "
                 "enabled_panel_transcoders != ((((1UL))) << (TRANSCODER_EDP)))");
    return chosen;
}

// BROXTON/GEMINILAKE: the DSI transcoder of the first port whose PLL runs
// and whose DPI takes its pixels from this pipe; INVALID_TRANSCODER when
// none does.
transcoder bxt_dsi_transcoder_of(vyra_device* dev, intel_crtc* crtc, power_domain_set* held)
{
    static constexpr struct {
        enum port port;
        transcoder trans;
    } dsi_ports[] = {{PORT_A, TRANSCODER_DSI_A}, {PORT_C, TRANSCODER_DSI_C}};
    for (const auto& d : dsi_ports) {
        // The domain has to be on before the port is examined. It is added to the caller's set and
        // stays held even if this port is rejected; hsw_pipe_config_read drops it at its end.
        if (!intel_power_domain_set_acquire_if_on(dev, held, intel_transcoder_power_domain(d.trans)))
            continue;
        // One PLL state applies to both ports, so there is no point in trying the next one; a
        // rejected port below uses continue instead.
        if (!bxt_dsi_pll_running(dev))
            break;
        if (!(intel_de_read(dev, BXT_MIPI_PORT_CTRL(d.port)) & BXT_DPI_ENABLE))
            continue;
        // An enabled port may belong to another pipe, so its pipe select must name this one.
        if (field_get(BXT_PIPE_SELECT, intel_de_read(dev, BXT_MIPI_CTRL(d.port))) == static_cast<u32>(crtc->pipe))
            return d.trans;
    }
    return INVALID_TRANSCODER;
}

void skl_pipe_scaler_read(vyra_device* dev, intel_crtc* crtc, crtc_state* cs)
{
    int found = -1;
    for (int i = 0; i < crtc->num_scalers; i++) {
        u32 ctl = intel_de_read(dev, SKL_PS_CTRL(crtc->pipe, i));
        // A non-zero plane select means the scaler works for a plane. Only an enabled scaler with
        // the field at zero scales the pipe's output.
        if (!(ctl & PS_SCALER_EN) || field_get(PS_PLANE_SEL, ctl))
            continue;
        found = i;
        u32 pos = intel_de_read(dev, SKL_PS_WIN_POS(crtc->pipe, i));
        u32 size = intel_de_read(dev, SKL_PS_WIN_SZ(crtc->pipe, i));
        int x = static_cast<int>(field_get(PS_WIN_XPOS, pos));
        int y = static_cast<int>(field_get(PS_WIN_YPOS, pos));
        cs->pch_pfit.enabled = true;
        cs->pch_pfit.dst.x1 = x;
        cs->pch_pfit.dst.y1 = y;
        // The register gives position and size, while the rectangle wants its far edge: x 100 with
        // a width of 1720 gives x2 = 1820.
        cs->pch_pfit.dst.x2 = x + static_cast<int>(field_get(PS_WIN_XSIZE, size));
        cs->pch_pfit.dst.y2 = y + static_cast<int>(field_get(PS_WIN_YSIZE, size));
        cs->scaler_state.scalers[i].in_use = 1;
        break;
    }
    cs->scaler_state.scaler_id = found;
    // The top bit marks the pipe itself as a scaler user. It is also cleared when no scaler was
    // found, so that the mask and scaler_id agree.
    if (found >= 0)
        cs->scaler_state.scaler_users |= 1u << 31;
    else
        cs->scaler_state.scaler_users &= ~(1u << 31);
}

// The PCH side of a pipe driving an FDI link: lanes, M/N.
void pcr_fdi_read(vyra_device* dev, pipe fdi_pipe, crtc_state* cs, intel_crtc* crtc)
{
    cs->has_pch_encoder = true;
    // The field holds the lane count minus one, so 3 means four lanes. The link is named by
    // fdi_pipe, which Haswell's reader fixes to pipe A whatever pipe is being read.
    cs->fdi_lanes = static_cast<int>(field_get(FDI_DP_PORT_WIDTH, intel_de_read(dev, FDI_RX_CTL(fdi_pipe)))) + 1;
    // Needs cs->cpu_transcoder to be set already. The null argument says that no second M/N set is
    // wanted.
    transcoder_m_n_read(dev, crtc->pipe, cs->cpu_transcoder, &cs->fdi_m_n, nullptr);
}

// The VALLEYVIEW/CHERRYVIEW PLL's dividers over the DPIO sideband.
int vlv_chv_port_clock_read(vyra_device* dev, pipe p)
{
    dpll_dividers clock{};
    const u32 units = 1u << VLV_IOSF_SB_DPIO;
    // The sideband must be held around the DPIO reads. Each branch releases it before calculating,
    // as the arithmetic works on local copies.
    vlv_iosf_sb_acquire(dev, units);
    int khz = 0;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        BUG_ON(p < PIPE_A || p > PIPE_C);
        // Pipe B uses channel 1, pipes A and C channel 0. The channel picks the register and the
        // pipe is passed along separately, so A and C are still told apart.
        const u32 ch = p == PIPE_B ? 1 : 0;
        u32 cmn = vlv_dpio_reg_read(dev, p, CHV_CMN_DW(ch));
        u32 w0 = vlv_dpio_reg_read(dev, p, CHV_PLL_DW(ch, 0));
        u32 w1 = vlv_dpio_reg_read(dev, p, CHV_PLL_DW(ch, 1));
        u32 w2 = vlv_dpio_reg_read(dev, p, CHV_PLL_DW(ch, 2));
        u32 w3 = vlv_dpio_reg_read(dev, p, CHV_PLL_DW(ch, 3));
        clock.m1 = (w1 & 0x7) == 0 ? 2 : 0;
        // m2 is fixed point with 22 fraction bits. An integer part of 30 becomes 30 << 22 =
        // 125829120; the fraction is added only when its enable bit is set. The largest integer
        // part, 255, still fits the signed field.
        u32 m2 = (w0 & 0xff) << 22;
        if (w3 & CHV_PLL_FRAC_EN)
            m2 |= w2 & CHV_PLL_M2_FRAC_MASK;
        clock.m2 = static_cast<s32>(m2);
        clock.n = static_cast<s32>((w1 >> 8) & 0xf);
        clock.p1 = static_cast<s32>((cmn >> 13) & 0x7);
        clock.p2 = static_cast<s32>((cmn >> 8) & 0x1f);
        vlv_iosf_sb_release(dev, units);
        khz = chv_calc_dpll_params(100000, &clock);
    } else {
        // On Valleyview a single register holds all five dividers, and m2 is a plain integer
        // without a fraction.
        u32 w3 = vlv_dpio_reg_read(dev, p, VLV_PLL_DW3(p));
        clock.m1 = static_cast<s32>((w3 >> 8) & 0x7);
        clock.m2 = static_cast<s32>(w3 & 0xff);
        clock.n = static_cast<s32>((w3 >> 12) & 0xf);
        clock.p1 = static_cast<s32>((w3 >> 21) & 0x7);
        clock.p2 = static_cast<s32>((w3 >> 16) & 0x1f);
        vlv_iosf_sb_release(dev, units);
        khz = vlv_calc_dpll_params(100000, &clock);
    }
    return khz;
}

}  // namespace

// Returns whether the pipe runs and fills cs from registers whose power domains are already on.
// The domains are collected in one set and dropped together at the end, so after the first
// acquisition each exit must go through out.
bool hsw_pipe_config_read(intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = pcr_dev(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    power_domain_set held{};
    bool active = false;

    if (!intel_power_domain_set_acquire_if_on(dev, &held, pcr_pipe_domain(crtc->pipe)))
        return false;

    cs->shared_dpll = nullptr;
    cs->cpu_transcoder = hsw_panel_transcoder_of(dev, crtc, cs);

    // An unpowered transcoder is off, so active stays false and its register is not touched.
    if (intel_power_domain_set_acquire_if_on(dev, &held, intel_transcoder_power_domain(cs->cpu_transcoder)))
        active = intel_de_read(dev, PIPECONF(info, cs->cpu_transcoder)) & PIPECONF_ENABLE;

    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        transcoder dsi = bxt_dsi_transcoder_of(dev, crtc, &held);
        // The DSI transcoder replaces the pipe's own choice, which should have been idle; the
        // warning catches both claiming to run.
        if (dsi != INVALID_TRANSCODER) {
            // A DSI transcoder has no TRANSCONF of its own: the port runs it.
            vyra_warn_on(dev, active, "drm_WARN_ON(active)");
            cs->cpu_transcoder = dsi;
            active = true;
        }
    }

    // Read before the activity test, because this readout and the joiner one below are what can
    // mark the pipe as a big-joiner slave. Without them a slave, whose transcoder is idle, would
    // be taken for a switched-off pipe.
    intel_vdsc_read_dsc_state(cs);
    if (DISPLAY_VER(dev) >= 13 && !cs->dsc.compression_enable)
        intel_vdsc_read_joiner_state(cs);

    // Idle and not a slave: nothing more to read, but the domains taken so far still have to be
    // released.
    if (!active && !cs->bigjoiner_slave)
        goto out;

    if (!active) {
        // A big-joiner slave: its transcoder belongs to the master.
        active = true;
        cs->pixel_multiplier = 1;
        // Tells intel_pipe_config_match to leave out the timings, clocks and PLL registers that
        // are not read here.
        cs->readout_quirks |= READOUT_QUIRK_BIGJOINER_SLAVE;
    } else {
        bool dsi = transcoder_is_dsi(cs->cpu_transcoder);
        // Before version 11 the timings of a DSI transcoder are not read here, so they stay as
        // they were in cs.
        if (!dsi || DISPLAY_VER(dev) >= 11) {
            if (!dsi) {
                u32 ctl = intel_de_read(dev, TRANS_DDI_FUNC_CTL(info, cs->cpu_transcoder));
                if (ctl & TRANS_DDI_FUNC_ENABLE) {
                    // From version 12 the port field counts from one, so 1 stands for port A,
                    // whose own number is 0; older parts store the port number itself.
                    u32 port_field = DISPLAY_VER(dev) >= 12 ? field_get(TRANS_DDI_PORT_SEL_TGL, ctl) - 1
                                                            : field_get(TRANS_DDI_PORT_SEL_OLD, ctl);
                    // Before version 9, port E is the way to the PCH over FDI. The PCH side is
                    // always transcoder A, so pipe A is named here even when another pipe feeds
                    // it.
                    if (DISPLAY_VER(dev) < 9 && port_field == PORT_E &&
                        (intel_de_read(dev, PCH_TRANSCONF(PIPE_A)) & TRANS_ENABLE))
                        pcr_fdi_read(dev, PIPE_A, cs, crtc);
                }
            }
            transcoder_timings_read(cs);
            if (GRAPHICS_VER(dev) >= 12 && !dsi)
                intel_vrr_read_config(crtc, cs);
        }
    }

    // The source size belongs to the pipe and not to the transcoder, so it is read for a joiner
    // slave as well.
    pcr_pipe_src_read(dev, crtc, cs);

    // Haswell keeps the output colour space in the transcoder's configuration register; the others
    // handled here have it in a per-pipe register.
    if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        u32 conf = intel_de_read(dev, PIPECONF(info, cs->cpu_transcoder));
        cs->output_format = (conf & PIPECONF_OUTPUT_COLORSPACE_YUV_HSW) ? INTEL_OUTPUT_FORMAT_YCBCR444
                                                                        : INTEL_OUTPUT_FORMAT_RGB;
    } else {
        u32 misc = intel_de_read(dev, PIPE_MISC(info, crtc->pipe));
        // Tested before the YUV bit, so a pipe with both bits set is reported as 4:2:0 and not as
        // 4:4:4.
        if (misc & PIPE_MISC_YUV420_ENABLE) {
            vyra_warn_on(dev, (misc & PIPE_MISC_YUV420_MODE_FULL_BLEND) == 0,
                         "drm_WARN_ON((tmp & (1 << 26)) == 0)");
            cs->output_format = INTEL_OUTPUT_FORMAT_YCBCR420;
        } else if (misc & PIPE_MISC_OUTPUT_COLORSPACE_YUV) {
            cs->output_format = INTEL_OUTPUT_FORMAT_YCBCR444;
        } else {
            cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
        }
    }

    cs->gamma_mode = intel_de_read(dev, GAMMA_MODE(crtc->pipe));
    cs->csc_mode = intel_de_read(dev, PIPE_CSC_MODE(crtc->pipe));
    // From version 9 the gamma and CSC enables are read from the pipe's bottom colour register;
    // before that they are found through the plane's bits.
    if (DISPLAY_VER(dev) >= 9) {
        u32 bottom = intel_de_read(dev, SKL_BOTTOM_COLOR(info, crtc->pipe));
        cs->gamma_enable = bottom & SKL_BOTTOM_COLOR_GAMMA_ENABLE;
        cs->csc_enable = bottom & SKL_BOTTOM_COLOR_CSC_ENABLE;
    } else {
        gmch_plane_colour_bits_read(cs);
    }
    pcr_colour_read_luts(dev, cs);

    {
        // Declared inside its own braces because the goto above jumps to out, and C++ does not
        // allow a jump past an initialised variable into its scope. New locals at function level
        // after that goto need the same care.
        u32 lt = intel_de_read(dev, WM_LINETIME(crtc->pipe));
        cs->linetime = static_cast<u16>(field_get(HSW_LINETIME, lt));
        if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
            cs->ips_linetime = static_cast<u16>(field_get(HSW_IPS_LINETIME, lt));
    }

    // With the fitter's domain off, its fields in cs are left as they are and the registers are
    // not read.
    if (intel_power_domain_set_acquire_if_on(dev, &held, pcr_pfit_domain(crtc->pipe))) {
        if (DISPLAY_VER(dev) >= 9)
            skl_pipe_scaler_read(dev, crtc, cs);
        else
            pch_pfit_read(cs);
    }

    if (crtc->pipe == PIPE_A) {
        // Only the Haswell ULT part has its IPS state read back; Broadwell is assumed to have it
        // on, so the first commit deals with it.
        if (IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT))
            cs->ips_active = intel_de_read(dev, IPS_CTL) & IPS_ENABLE;
        else if (IS_PLATFORM(dev, INTEL_BROADWELL))
            cs->ips_active = true;  // the first commit puts IPS in a known state
    }

    // Zero marks a slave as having no multiplier of its own. Panel transcoders run at 1, and the
    // rest store the multiplier minus one.
    if (cs->bigjoiner_slave)
        cs->pixel_multiplier = 0;
    else if (cs->cpu_transcoder == TRANSCODER_EDP || transcoder_is_dsi(cs->cpu_transcoder))
        cs->pixel_multiplier = 1;
    else
        cs->pixel_multiplier = intel_de_read(dev, PIPE_MULT(info, cs->cpu_transcoder)) + 1;

out:
    // held.mask names the domains acquired on the way, including one taken for a DSI port that was
    // then rejected.
    intel_power_domain_set_release_mask(dev, &held, held.mask);
    return active;
}

bool ilk_pipe_config_read(intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = pcr_dev(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    power_domain domain = pcr_pipe_domain(crtc->pipe);

    // Does not power anything up: with the domain off there is no reference to return, and the
    // pipe counts as disabled.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;

    cs->cpu_transcoder = static_cast<transcoder>(crtc->pipe);
    cs->shared_dpll = nullptr;

    u32 conf = intel_de_read(dev, PIPECONF(info, crtc->pipe));
    // From here on a reference is held, so each return has to release it.
    if (!(conf & PIPECONF_ENABLE)) {
        intel_display_power_release(dev, domain, wakeref);
        return false;
    }

    pcr_bpp_from_pipeconf(cs, conf, true);
    if (conf & PIPECONF_COLOR_RANGE_SELECT)
        cs->limited_color_range = true;
    u32 space = field_get(PIPECONF_OUTPUT_COLORSPACE, conf);
    // Two of the field's codes mean YCbCr and both are stored as 4:4:4; other codes are read as
    // RGB.
    cs->output_format = (space == 1 || space == 2) ? INTEL_OUTPUT_FORMAT_YCBCR444 : INTEL_OUTPUT_FORMAT_RGB;
    cs->gamma_mode = field_get(PIPECONF_GAMMA_MODE, conf);
    cs->csc_mode = intel_de_read(dev, PIPE_CSC_MODE(crtc->pipe));

    gmch_plane_colour_bits_read(cs);
    pcr_colour_read_luts(dev, cs);

    // An enabled PCH transcoder means that the pipe reaches its output over FDI. Its lanes, M/N
    // set and shared PLL are then part of the configuration.
    if (intel_de_read(dev, PCH_TRANSCONF(crtc->pipe)) & TRANS_ENABLE) {
        pcr_fdi_read(dev, crtc->pipe, cs, crtc);

        int pll_id = static_cast<int>(crtc->pipe);  // IBX: PCH DPLL A/B by pipe
        // Later PCHs let a pipe choose between the two PLLs, so the select register is consulted:
        // with this pipe's bit set it is PLL 1, otherwise PLL 0.
        if (dev->pch_type != PCH_IBEXPEAK)
            pll_id = (intel_de_read(dev, PCH_DPLL_SEL) & TRANS_DPLLB_SEL(crtc->pipe)) ? 1 : 0;
        // Keeps the lookup within the PLLs the device registered; otherwise shared_dpll stays
        // null.
        if (pll_id < dev->dpll.num_shared_dpll) {
            cs->shared_dpll = intel_shared_dpll_from_id(dev, pll_id);
            bool pll_active = intel_shared_dpll_read_hw_state(dev, cs->shared_dpll, &cs->dpll_hw_state);
            vyra_warn_on(dev, !pll_active, "drm_WARN_ON(!pll_active)");
        }
        // Must follow the PLL readout, which fills dpll_hw_state. The field holds the multiplier
        // minus one.
        cs->pixel_multiplier = field_get(PLL_REF_SDVO_HDMI_MULTIPLIER, cs->dpll_hw_state.dpll) + 1;
        gmch_port_clock_from_pll(cs);
        // The pixel clock follows from the FDI link frequency and the M/N ratio read by
        // pcr_fdi_read.
        cs->hw.adjusted_mode.crtc_clock = intel_dotclock_from_m_n(dev->display_core.fdi_pll_freq, &cs->fdi_m_n);
    } else {
        cs->pixel_multiplier = 1;
    }

    transcoder_timings_read(cs);
    pcr_pipe_src_read(dev, crtc, cs);
    pch_pfit_read(cs);

    intel_display_power_release(dev, domain, wakeref);
    return true;
}

bool i9xx_pipe_config_read(intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = pcr_dev(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    power_domain domain = pcr_pipe_domain(crtc->pipe);
    pipe p = crtc->pipe;

    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;

    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    cs->cpu_transcoder = static_cast<transcoder>(p);
    cs->shared_dpll = nullptr;

    u32 conf = intel_de_read(dev, PIPECONF(info, p));
    if (!(conf & PIPECONF_ENABLE)) {
        intel_display_power_release(dev, domain, wakeref);
        return false;
    }

    const bool vlv_chv = IS_VLV_OR_CHV(dev);
    // Older displays do not report a depth here, so pipe_bpp is left alone on them, and
    // compare_clocks skips it there too. False rejects the 12 bpc code.
    if (IS_G4X(dev) || vlv_chv)
        pcr_bpp_from_pipeconf(cs, conf, false);
    if (vlv_chv && (conf & PIPECONF_COLOR_RANGE_SELECT))
        cs->limited_color_range = true;
    cs->gamma_mode = (conf >> 24) & 1;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        cs->cgm_mode = intel_de_read(dev, CGM_PIPE_MODE(p));

    gmch_plane_colour_bits_read(cs);
    pcr_colour_read_luts(dev, cs);

    if (DISPLAY_VER(dev) < 4)
        cs->double_wide = conf & PIPECONF_DOUBLE_WIDE;

    transcoder_timings_read(cs);
    pcr_pipe_src_read(dev, crtc, cs);

    // The panel fitter exists from version 4, on PINEVIEW and on mobile
    // parts, never on I830.
    bool has_pfit = !IS_PLATFORM(dev, INTEL_I830) &&
                    (DISPLAY_VER(dev) >= 4 || IS_PLATFORM(dev, INTEL_PINEVIEW) || info.is_mobile);
    if (has_pfit) {
        u32 pfit = intel_de_read(dev, PFIT_CONTROL(info));
        // Before version 4 the fitter has no pipe select and belongs to pipe B. Later ones name
        // their pipe, so another pipe's fitter is not recorded in this state.
        bool ours = DISPLAY_VER(dev) < 4 ? p == PIPE_B : field_get(PFIT_PIPE, pfit) == static_cast<u32>(p);
        if ((pfit & PFIT_ENABLE) && ours) {
            cs->gmch_pfit.control = pfit;
            cs->gmch_pfit.pgm_ratios = intel_de_read(dev, PFIT_PGM_RATIOS(info));
        }
    }

    if (DISPLAY_VER(dev) >= 4) {
        // CHERRYVIEW's pipes B and C share one DPLL_MD: the device keeps
        // what each was given.
        u32 md = IS_PLATFORM(dev, INTEL_CHERRYVIEW) && p != PIPE_A ? dev->chv_pipe_dpll_md[p]
                                                                 : intel_de_read(dev, DPLL_MD(info, p));
        cs->pixel_multiplier = field_get(DPLL_MD_UDI_MULTIPLIER, md) + 1;
        cs->dpll_hw_state.dpll_md = md;
    } else if (IS_PLATFORM(dev, INTEL_I945G) || IS_PLATFORM(dev, INTEL_I945GM) || IS_PLATFORM(dev, INTEL_G33) ||
               IS_PLATFORM(dev, INTEL_PINEVIEW)) {
        cs->pixel_multiplier = field_get(SDVO_MULTIPLIER, intel_de_read(dev, DPLL(info, p))) + 1;
    } else {
        cs->pixel_multiplier = 1;
    }

    // Has to be read before the port clock is worked out, because gmch_port_clock_from_pll gets
    // nothing but cs.
    cs->dpll_hw_state.dpll = intel_de_read(dev, DPLL(info, p));
    if (!vlv_chv) {
        cs->dpll_hw_state.fp0 = intel_de_read(dev, FP0(p));
        cs->dpll_hw_state.fp1 = intel_de_read(dev, FP1(p));
    } else {
        // Drops the bits that are not meant to be compared, so they cannot fail the check of
        // dpll_hw_state.dpll.
        cs->dpll_hw_state.dpll &= ~DPLL_VLV_READOUT_IGNORED;
    }

    // With the PLL's oscillator off the dividers describe no running clock, so port_clock keeps
    // the value it came with.
    if (cs->dpll_hw_state.dpll & DPLL_VCO_ENABLE) {
        if (vlv_chv)
            cs->port_clock = vlv_chv_port_clock_read(dev, p);
        else
            gmch_port_clock_from_pll(cs);
    }
    // Guards the division against a zero multiplier. The port runs at the pixel clock times the
    // multiplier, so a port clock of 200000 with a multiplier of 2 gives a pixel clock of 100000.
    if (cs->pixel_multiplier)
        cs->hw.adjusted_mode.crtc_clock = cs->port_clock / static_cast<int>(cs->pixel_multiplier);

    intel_display_power_release(dev, domain, wakeref);
    return true;
}

}  // namespace vmod
