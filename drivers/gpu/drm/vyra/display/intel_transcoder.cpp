// Pipe and transcoder registers as a pipe configuration holds them.
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/bitops.h>

namespace vmod {

namespace {

// Passed to vyra_dev_warn along with __LINE__, so the warnings raised here carry this label and
// not the name of the file they come from.
constexpr const char* xcdr_display_label = "drivers/gpu/drm/vyra/display/intel_display";

// Returns a reference to the device's own record. The register macros take it as an argument,
// since the address of a pipe or transcoder register depends on the device.
const device_info_record& xcdr_info(const vyra_device* dev) { return *INTEL_INFO(dev); }

// The state must belong to a crtc, because the device is reached only through it.
vyra_device* xcdr_dev(const crtc_state* state) { return crtc_device(crtc_of_state(state)); }

// Two timing values, each stored minus one.
u32 xcdr_pair(u32 high, u32 low)
{
    // For a 2200 pixel total with 1920 active, the high field gets 2199 and the low one 1919. The
    // subtraction is unsigned, so a value of 0 would wrap to the largest u32; callers must pass at
    // least 1.
    return field_prep(TRANS_TIMING_HIGH, high - 1) | field_prep(TRANS_TIMING_LOW, low - 1);
}
// These two undo xcdr_pair: a field holding 2199 reads back as 2200. The result is narrowed to u16
// to fit the mode's crtc_ fields.
u16 xcdr_high(u32 reg) { return static_cast<u16>(field_get(TRANS_TIMING_HIGH, reg) + 1); }
u16 xcdr_low(u32 reg) { return static_cast<u16>(field_get(TRANS_TIMING_LOW, reg) + 1); }

// The second M/N set: on HASWELL only the eDP transcoder's, else display
// version 7 and CHERRYVIEW.
bool xcdr_has_m2_n2(const vyra_device* dev, transcoder t)
{
    // HASWELL must be tested first: it is display version 7 as well, and the general test below
    // would grant the second set to each of its transcoders.
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        return t == TRANSCODER_EDP;
    return DISPLAY_VER(dev) == 7 || IS_PLATFORM(dev, INTEL_CHERRYVIEW);
}

// The transfer unit size shares its register with data M and is stored minus one, so 64 is written
// as 63. gmch_m is or'ed in without masking and must stay clear of the TU_SIZE bits.
u32 xcdr_data_m(const intel_link_m_n* m_n) { return field_prep(TU_SIZE, m_n->tu - 1) | m_n->gmch_m; }

// The inverse of xcdr_data_m for the first register: everything outside TU_SIZE is taken as M. The
// other three values fill their registers whole and are copied unchanged.
void xcdr_m_n_from(intel_link_m_n* m_n, u32 data_m, u32 data_n, u32 link_m, u32 link_n)
{
    // The writer stored the size minus one, so a field of 63 gives back 64.
    m_n->tu = field_get(TU_SIZE, data_m) + 1;
    m_n->gmch_m = data_m & ~TU_SIZE.mask;
    m_n->gmch_n = data_n;
    m_n->link_m = link_m;
    m_n->link_n = link_n;
}

void xcdr_rmw_bits(vyra_device* dev, vyra_reg reg, u32 bits, bool on)
{
    // The third argument is the mask to clear and the fourth the mask to set. Exactly one of them
    // is non-zero here, and the register's other bits keep their values.
    intel_de_rmw(dev, reg, on ? 0 : bits, on ? bits : 0);
}

// Display version 13 recovers from underruns unless the pipe downscales
// (or converts to 4:2:0) in the panel fitter, compresses, runs PSR2 or
// splits an eDP link.
bool xcdr_underrun_recovery_supported(const crtc_state* state)
{
    if (state->pch_pfit.enabled) {
        const drm_kms_rect* dst = &state->pch_pfit.dst;
        // Only shrinking counts: a 1920 wide source shown 1280 wide rules recovery out, while
        // equal or enlarged output does not. One shrunken axis is enough.
        if (state->pipe_src_w > drm_rect_width(dst) || state->pipe_src_h > drm_rect_height(dst) ||
            state->output_format == INTEL_OUTPUT_FORMAT_YCBCR420)
            return false;
    }
    // These three are checked whether or not the panel fitter is in use; any one of them rules
    // recovery out.
    return !state->dsc.compression_enable && !state->has_psr2 && !state->splitter.enable;
}

bool xcdr_scaler_in_use(const crtc_state* state)
{
    const intel_crtc* crtc = crtc_of_state(state);
    // Bounded both by the crtc's own scaler count and by two, so a crtc with no scalers gives
    // false without touching the array.
    for (int i = 0; i < crtc->num_scalers && i < 2; i++)
        if (state->scaler_state.scalers[i].in_use)
            return true;
    return false;
}

// The lowest set bit of a one-hot divider field, counted from 1; 0 when
// none is set.
int xcdr_one_hot(u32 field) { return field ? static_cast<int>(word_lowest_set(field)) + 1 : 0; }

}  // namespace

// Shared by the code that fills a frame start delay field. The driver counts the delay from 1 and
// the hardware from 0.
u32 intel_framestart_delay_field(const vyra_device* dev)
{
    u8 delay = dev->display_core.framestart_delay;
    // A delay of 1 becomes 0 and 4 becomes 3. An unset delay of 0 also gives 0, since subtracting
    // from it would wrap and spill a huge value into the field.
    return delay ? delay - 1u : 0u;
}

// ---------------------------------------------------------------------------
// Writes.

void transcoder_timings_write(const crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    const intel_crtc* crtc = crtc_of_state(state);
    transcoder t = state->cpu_transcoder;
    const drm_kms_mode* mode = &state->hw.adjusted_mode;
    // Local copies, because the interlaced case lowers them and the mode in the state must keep
    // the full line counts.
    u32 vtotal = mode->crtc_vtotal;
    u32 vblank_end = mode->crtc_vblank_end;
    int vsync_shift = 0;

    // An interlaced mode of 1125 lines is written as 1124, which xcdr_pair stores as 1123. The
    // readout adds both ones back and arrives at 1125 again, so the two sides have to change
    // together.
    if (mode->flags & DRM_MODE_FLAG_INTERLACE) {
        // The hardware counts the extra line of an odd field itself.
        vtotal -= 1;
        vblank_end -= 1;
        // SDVO takes a plain half line: with a total of 2200 pixels the shift is 1099.
        if (intel_crtc_has_type(state, INTEL_OUTPUT_SDVO)) {
            vsync_shift = (mode->crtc_htotal - 1) / 2;
        } else {
            // Otherwise the shift is measured from the sync start. A start of 2008 in a total of
            // 2200 gives 2008 - 1100 = 908. A start in the first half of the line comes out
            // negative and is moved on by one whole line: 1000 - 1100 = -100 becomes 2100.
            vsync_shift = mode->crtc_hsync_start - mode->crtc_htotal / 2;
            if (vsync_shift < 0)
                vsync_shift += mode->crtc_htotal;
        }
    }

    // Progressive modes write 0 here, which also clears the shift left by an earlier interlaced
    // mode. Display versions up to 3 are skipped.
    if (DISPLAY_VER(dev) > 3)
        intel_de_write(dev, TRANS_VSYNCSHIFT(info, t), static_cast<u32>(vsync_shift));
    // In each of these registers the total or end goes in the high half and the active size or
    // start in the low half. The readout relies on the same order.
    intel_de_write(dev, TRANS_HTOTAL(info, t), xcdr_pair(mode->crtc_htotal, mode->crtc_hdisplay));
    intel_de_write(dev, TRANS_HBLANK(info, t), xcdr_pair(mode->crtc_hblank_end, mode->crtc_hblank_start));
    intel_de_write(dev, TRANS_HSYNC(info, t), xcdr_pair(mode->crtc_hsync_end, mode->crtc_hsync_start));
    intel_de_write(dev, TRANS_VTOTAL(info, t), xcdr_pair(vtotal, mode->crtc_vdisplay));
    intel_de_write(dev, TRANS_VBLANK(info, t), xcdr_pair(vblank_end, mode->crtc_vblank_start));
    intel_de_write(dev, TRANS_VSYNC(info, t), xcdr_pair(mode->crtc_vsync_end, mode->crtc_vsync_start));

    // HASWELL's pipes B and C take their vertical total from their own
    // transcoder block even when the eDP transcoder drives them.
    if (IS_PLATFORM(dev, INTEL_HASWELL) && t == TRANSCODER_EDP && (crtc->pipe == PIPE_B || crtc->pipe == PIPE_C))
        intel_de_write(dev, TRANS_VTOTAL(info, static_cast<transcoder>(crtc->pipe)),
                       xcdr_pair(vtotal, mode->crtc_vdisplay));
}

// The source size belongs to the pipe and not to the transcoder, so it is indexed by pipe even
// when the eDP transcoder drives the output.
void pipe_source_size_write(const crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const intel_crtc* crtc = crtc_of_state(state);
    // Both sizes are stored minus one: 1920x1080 is written as 1919 and 1079. Neither may be 0.
    intel_de_write(dev, PIPESRC(xcdr_info(dev), crtc->pipe),
                   field_prep(PIPESRC_WIDTH, static_cast<u32>(state->pipe_src_w) - 1) |
                       field_prep(PIPESRC_HEIGHT, static_cast<u32>(state->pipe_src_h) - 1));
}

// m2_n2 may be null when there is no second set to program; m_n must always be given.
void transcoder_m_n_write(const crtc_state* state, const intel_link_m_n* m_n, const intel_link_m_n* m2_n2)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    transcoder t = state->cpu_transcoder;

    // Before display version 5 the ratios sit in per-pipe registers with a single set, so the
    // transcoder and m2_n2 play no part.
    if (DISPLAY_VER(dev) < 5) {
        pipe p = crtc_of_state(state)->pipe;
        intel_de_write(dev, PIPE_DATA_M_G4X(info, p), xcdr_data_m(m_n));
        intel_de_write(dev, PIPE_DATA_N_G4X(info, p), m_n->gmch_n);
        intel_de_write(dev, PIPE_LINK_M_G4X(info, p), m_n->link_m);
        intel_de_write(dev, PIPE_LINK_N_G4X(info, p), m_n->link_n);
        return;
    }
    intel_de_write(dev, TRANS_DATA_M1(info, t), xcdr_data_m(m_n));
    intel_de_write(dev, TRANS_DATA_N1(info, t), m_n->gmch_n);
    intel_de_write(dev, TRANS_LINK_M1(info, t), m_n->link_m);
    intel_de_write(dev, TRANS_LINK_N1(info, t), m_n->link_n);
    // All three conditions are needed: the caller passed a second set, the state uses it, and the
    // transcoder has the registers. Otherwise the second set keeps whatever it held before.
    if (m2_n2 && state->drrs_m2_n2 && xcdr_has_m2_n2(dev, t)) {
        intel_de_write(dev, TRANS_DATA_M2(info, t), xcdr_data_m(m2_n2));
        intel_de_write(dev, TRANS_DATA_N2(info, t), m2_n2->gmch_n);
        intel_de_write(dev, TRANS_LINK_M2(info, t), m2_n2->link_m);
        intel_de_write(dev, TRANS_LINK_N2(info, t), m2_n2->link_n);
    }
}

// Copies register to register instead of recomputing from the mode, so the PCH side gets the same
// minus-one encoding and interlace correction as the CPU transcoder. The CPU transcoder's timings
// must therefore be written before this is called.
void pch_transcoder_timings_copy(const crtc_state* state, pipe pch_transcoder)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    transcoder t = state->cpu_transcoder;
    struct copy_pair {
        transcoder_reg from;
        pch_transcoder_reg to;
    };
    // Seven pairs, the vertical sync shift included. The list is built before the first access,
    // and the loop then copies each value unchanged.
    const copy_pair pairs[] = {
        {TRANS_HTOTAL(info, t), PCH_TRANS_HTOTAL(pch_transcoder)},
        {TRANS_HBLANK(info, t), PCH_TRANS_HBLANK(pch_transcoder)},
        {TRANS_HSYNC(info, t), PCH_TRANS_HSYNC(pch_transcoder)},
        {TRANS_VTOTAL(info, t), PCH_TRANS_VTOTAL(pch_transcoder)},
        {TRANS_VBLANK(info, t), PCH_TRANS_VBLANK(pch_transcoder)},
        {TRANS_VSYNC(info, t), PCH_TRANS_VSYNC(pch_transcoder)},
        {TRANS_VSYNCSHIFT(info, t), PCH_TRANS_VSYNCSHIFT(pch_transcoder)},
    };
    for (const copy_pair& p : pairs)
        intel_de_write(dev, p.to, intel_de_read(dev, p.from));
}

// Builds the register from zero, so an option not chosen here ends up cleared. That includes the
// enable bit on everything but the I830, so the pipe has to be enabled after this and not before.
void gmch_pipeconf_write(const crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    vyra_reg reg = PIPECONF(info, state->cpu_transcoder);
    u32 val = 0;

    // The I830's pipes never stop.
    if (IS_PLATFORM(dev, INTEL_I830))
        val |= intel_de_read(dev, reg) & PIPECONF_ENABLE;
    if (state->double_wide)
        val |= PIPECONF_DOUBLE_WIDE;

    // Only these platforms have their colour depth and dithering set here; on others the bits stay
    // 0.
    if (IS_G4X(dev) || IS_VLV_OR_CHV(dev)) {
        // At 30 bits per pixel dithering is left off even if the state asks for it.
        if (state->dithering && state->pipe_bpp != 30)
            val |= PIPECONF_DITHER_EN;
        // pipe_bpp counts all three colours, so 18 stands for 6 bits each and 30 for 10.
        switch (state->pipe_bpp) {
        case 18:
            val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_6);
            break;
        case 30:
            val |= field_prep(PIPECONF_BPC, PIPECONF_BPC_10);
            break;
        default:  // 24: 8 bits per colour; the check allows nothing else
            break;
        }
    }

    if (state->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE) {
        // Below display version 4 transcoder_timings_write programs no sync shift, so the mode
        // that relies on it is not chosen there. SDVO outputs use field indication on every
        // version.
        bool field_indication = DISPLAY_VER(dev) < 4 || intel_crtc_has_type(state, INTEL_OUTPUT_SDVO);
        val |= field_prep(PIPECONF_INTERLACE, field_indication ? PIPECONF_INTERLACE_W_FIELD_INDICATION
                                                                : PIPECONF_INTERLACE_W_SYNC_SHIFT);
    }
    if (IS_VLV_OR_CHV(dev) && state->limited_color_range)
        val |= PIPECONF_COLOR_RANGE_SELECT;
    val |= field_prep(PIPECONF_GAMMA_MODE_GMCH, state->gamma_mode);
    val |= field_prep(PIPECONF_FRAME_START_DELAY, intel_framestart_delay_field(dev));

    // The posting read makes sure the write has reached the device before the function returns.
    intel_de_write(dev, reg, val);
    intel_de_posting_read(dev, reg);
}

// Takes the depth from the hardware rather than from a state and returns it per pixel, three times
// the depth per colour. 0 means the field held no known value.
int intel_pipemisc_read_bpp(intel_crtc* crtc)
{
    vyra_device* dev = to_vyra_device(crtc->base.dev);
    u32 val = intel_de_read(dev, PIPE_MISC(xcdr_info(dev), crtc->pipe));
    switch (field_get(PIPE_MISC_BPC, val)) {
    case PIPE_MISC_BPC_8:
        return 24;
    case PIPE_MISC_BPC_10:
        return 30;
    case PIPE_MISC_BPC_6:
        return 18;
    case PIPE_MISC_BPC_12_ADLP:
        // The 12-bit value counts only from display version 13 on. On older hardware the same
        // encoding falls through, is reported and gives 0.
        if (DISPLAY_VER(dev) >= 13)
            return 36;
        [[fallthrough]];
    default:
        VYRA_MISSING_CASE("tmp", val);
        return 0;
    }
}

// Builds PIPE_MISC from zero, so each option the state does not ask for is switched off by the
// final write.
void pipe_misc_write(const crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    pipe p = crtc_of_state(state)->pipe;
    u32 val = 0;

    switch (state->pipe_bpp) {
    case 18:
        val |= field_prep(PIPE_MISC_BPC, PIPE_MISC_BPC_6);
        break;
    case 24:
        val |= field_prep(PIPE_MISC_BPC, PIPE_MISC_BPC_8);
        break;
    case 30:
        val |= field_prep(PIPE_MISC_BPC, PIPE_MISC_BPC_10);
        break;
    case 36:
        // Before display version 13 the field has no 12-bit value: 8 bits.
        if (DISPLAY_VER(dev) >= 13)
            val |= field_prep(PIPE_MISC_BPC, PIPE_MISC_BPC_12_ADLP);
        break;
    // An unexpected depth is reported, but the write still goes ahead with the depth field left at
    // 0.
    default:
        VYRA_MISSING_CASE("crtc_state->pipe_bpp", state->pipe_bpp);
        break;
    }
    if (state->dithering)
        val |= PIPE_MISC_DITHER_ENABLE;
    // RGB output sets neither colour space bit. YCbCr 4:2:0 needs the YUV colour space bit as well
    // as its own two, while 4:4:4 needs that bit alone.
    if (state->output_format == INTEL_OUTPUT_FORMAT_YCBCR420)
        val |= PIPE_MISC_OUTPUT_COLORSPACE_YUV | PIPE_MISC_YUV420_ENABLE | PIPE_MISC_YUV420_MODE_FULL_BLEND;
    else if (state->output_format == INTEL_OUTPUT_FORMAT_YCBCR444)
        val |= PIPE_MISC_OUTPUT_COLORSPACE_YUV;

    // HDR precision only while no plane outside the HDR-capable ones shows.
    constexpr u8 non_hdr_planes = 1u << PLANE_SPRITE2 | 1u << PLANE_SPRITE3 | 1u << PLANE_SPRITE4 |
                                  1u << PLANE_SPRITE5;
    // One visible plane from the mask is enough to lose the precision mode. With no planes active
    // the mask test is also 0, so the mode is then selected.
    if (DISPLAY_VER(dev) >= 11 && !(state->active_planes & non_hdr_planes))
        val |= PIPE_MISC_HDR_MODE_PRECISION;
    if (DISPLAY_VER(dev) >= 12)
        val |= PIPE_MISC_PIXEL_ROUNDING_TRUNC;

    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        // The bubble counter setting follows whether this crtc has a scaler in use, so the scaler
        // assignment in the state must be settled before this runs.
        u32 bubble = xcdr_scaler_in_use(state) ? PIPE_MISC2_BUBBLE_COUNTER_SCALER_EN
                                               : PIPE_MISC2_BUBBLE_COUNTER_SCALER_DIS;
        pipe_reg misc2 = PIPE_MISC2(info, p);
        u32 old = intel_de_read(dev, misc2);
        // field_replace changes only the counter and keeps the rest of the register, which unlike
        // PIPE_MISC is not rebuilt from zero. The write is skipped when nothing changes.
        u32 now = field_replace(PIPE_MISC2_BUBBLE_COUNTER, old, bubble);
        if (now != old)
            intel_de_write(dev, misc2, now);
    }
    intel_de_write(dev, PIPE_MISC(info, p), val);
}

// A read-modify-write: bits not named below survive, and before display version 13 the underrun
// recovery bit stays as it was found.
void pipe_chicken_write(const crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    pipe_reg reg = PIPE_CHICKEN(crtc_of_state(state)->pipe);
    u32 val = intel_de_read(dev, reg);

    // Alpha blending and rounding as the planes ask for them.
    val |= PER_PIXEL_ALPHA_BYPASS_EN | PIXEL_ROUNDING_TRUNC_FB_PASSTHRU;
    // DG2 is tested before the version check because it is display version 13 too. It keeps
    // recovery enabled whatever the state does, while the others depend on
    // xcdr_underrun_recovery_supported.
    if (IS_PLATFORM(dev, INTEL_DG2)) {
        val &= ~UNDERRUN_RECOVERY_DISABLE;
    } else if (DISPLAY_VER(dev) >= 13) {
        if (xcdr_underrun_recovery_supported(state))
            val &= ~UNDERRUN_RECOVERY_DISABLE;
        else
            val |= UNDERRUN_RECOVERY_DISABLE;
    }
    intel_de_write(dev, reg, val);
}

void pch_pfit_program(const crtc_state* state)
{
    // A state without the fitter leaves the registers untouched; this call does not switch off a
    // fitter that is already running.
    if (!state->pch_pfit.enabled)
        return;
    vyra_device* dev = xcdr_dev(state);
    pipe p = crtc_of_state(state)->pipe;
    const drm_kms_rect* dst = &state->pch_pfit.dst;
    u32 ctl = PF_ENABLE | PF_FILTER_MED_3x3;
    // These two have a fitter per pipe that must be told its pipe.
    if (IS_PLATFORM(dev, INTEL_IVYBRIDGE) || IS_PLATFORM(dev, INTEL_HASWELL))
        ctl |= field_prep(PF_PIPE_SEL_IVB, static_cast<u32>(p));
    intel_de_write(dev, PF_CTL(p), ctl);
    // The window's x goes in the high field and y in the low one, and the size below follows the
    // same layout with width high and height low. Unlike the timings, these values are stored as
    // they are, without subtracting one.
    intel_de_write(dev, PF_WIN_POS(p),
                   field_prep(PF_WIN_HIGH, static_cast<u32>(dst->x1)) | field_prep(PF_WIN_LOW, static_cast<u32>(dst->y1)));
    intel_de_write(dev, PF_WIN_SZ(p),
                   field_prep(PF_WIN_HIGH, static_cast<u32>(drm_rect_width(dst))) |
                       field_prep(PF_WIN_LOW, static_cast<u32>(drm_rect_height(dst))));
}

// on sets the disable bits and so stops the clock gating of these units; off clears them and lets
// gating resume.
void glk_scaler_clkgate_wa(vyra_device* dev, pipe pipe, bool on)
{
    xcdr_rmw_bits(dev, CLKGATE_DIS_PSL(pipe), DPF_GATING_DIS | DPF_RAM_GATING_DIS | DPFR_GATING_DIS, on);
}

// Works like glk_scaler_clkgate_wa on the same register, but with bits of its own, so the two do
// not disturb each other.
void icl_scaler_clkgate_wa(vyra_device* dev, pipe pipe, bool on)
{
    xcdr_rmw_bits(dev, CLKGATE_DIS_PSL(pipe), DUPS1_GATING_DIS | DUPS2_GATING_DIS, on);
}

// DPFR_GATING_DIS is also one of the bits of glk_scaler_clkgate_wa. Switching either of them off
// on a pipe clears the bit for both.
void clkgate_bit8_wa(vyra_device* dev, pipe pipe, bool on)
{
    xcdr_rmw_bits(dev, CLKGATE_DIS_PSL(pipe), DPFR_GATING_DIS, on);
}

// Acts on IBEXPEAK alone and moves a disabled port that still selects transcoder B back to
// transcoder A.
void pch_port_pipe_select_sanitize(vyra_device* dev, output_port_reg port_reg, port port, pch_port_kind kind)
{
    if (dev->pch_type != PCH_IBEXPEAK)
        return;
    u32 val = intel_de_read(dev, port_reg);
    // An enabled port is left alone, since changing its select would redirect a live output. A
    // port that does not select B needs no write.
    if ((val & PORT_ENABLE) || !(val & PORT_TRANS_B_SEL_IBX))
        return;
    // The port number becomes a letter: port 1 is printed as B.
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Sanitizing transcoder select for %s %c\n",
                     kind == pch_port_kind::dp ? "DP" : "HDMI", static_cast<char>('A' + port));
    intel_de_write(dev, port_reg, val & ~PORT_TRANS_B_SEL_IBX);
}

// Does nothing if the split is already as asked. Running receivers only raise a warning and the
// change still goes ahead, so the caller must have stopped both pipe B's and pipe C's beforehand.
void fdi_bc_lane_split_set(vyra_device* dev, bool on)
{
    u32 val = intel_de_read(dev, SOUTH_CHICKEN1);
    // The double negation turns the masked bit into a plain bool; without it a set bit would not
    // compare equal to true unless it were bit 0.
    if (!!(val & FDI_BC_BIFURCATION_SELECT) == on)
        return;
    // The split may only change while neither receiver runs.
    if (intel_de_read(dev, FDI_RX_CTL(PIPE_B)) & FDI_RX_ENABLE)
        vyra_dev_warn(dev, xcdr_display_label, __LINE__, "%s\n",
                      "drm_WARN_ON(intel_de_read(dev_priv, FDI_RX_CTL(PIPE_B)) & FDI_RX_ENABLE)");
    if (intel_de_read(dev, FDI_RX_CTL(PIPE_C)) & FDI_RX_ENABLE)
        vyra_dev_warn(dev, xcdr_display_label, __LINE__, "%s\n",
                      "drm_WARN_ON(intel_de_read(dev_priv, FDI_RX_CTL(PIPE_C)) & FDI_RX_ENABLE)");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%sabling fdi C rx\n", on ? "en" : "dis");
    if (on)
        val |= FDI_BC_BIFURCATION_SELECT;
    else
        val &= ~FDI_BC_BIFURCATION_SELECT;
    // Only the split bit differs from what was read. The posting read pushes the change out to the
    // hardware before the caller goes on to use the FDI lanes.
    intel_de_write(dev, SOUTH_CHICKEN1, val);
    intel_de_posting_read(dev, SOUTH_CHICKEN1);
}

// ---------------------------------------------------------------------------
// Readout.

void transcoder_timings_read(crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const device_info_record& info = xcdr_info(dev);
    transcoder t = state->cpu_transcoder;
    drm_kms_mode* mode = &state->hw.adjusted_mode;

    u32 v = intel_de_read(dev, TRANS_HTOTAL(info, t));
    mode->crtc_hdisplay = xcdr_low(v);
    mode->crtc_htotal = xcdr_high(v);
    // DSI transcoders have no blank registers.
    if (!transcoder_is_dsi(t)) {
        v = intel_de_read(dev, TRANS_HBLANK(info, t));
        mode->crtc_hblank_start = xcdr_low(v);
        mode->crtc_hblank_end = xcdr_high(v);
    }
    v = intel_de_read(dev, TRANS_HSYNC(info, t));
    mode->crtc_hsync_start = xcdr_low(v);
    mode->crtc_hsync_end = xcdr_high(v);
    v = intel_de_read(dev, TRANS_VTOTAL(info, t));
    mode->crtc_vdisplay = xcdr_low(v);
    mode->crtc_vtotal = xcdr_high(v);
    if (!transcoder_is_dsi(t)) {
        v = intel_de_read(dev, TRANS_VBLANK(info, t));
        mode->crtc_vblank_start = xcdr_low(v);
        mode->crtc_vblank_end = xcdr_high(v);
    }
    v = intel_de_read(dev, TRANS_VSYNC(info, t));
    mode->crtc_vsync_start = xcdr_low(v);
    mode->crtc_vsync_end = xcdr_high(v);

    // Display version 2 stops here, so its modes are never marked interlaced by this readout.
    if (DISPLAY_VER(dev) == 2)
        return;
    u32 conf = intel_de_read(dev, PIPECONF(info, t));
    // The interlace field lies in a different place on HASWELL, BROADWELL and display version 9
    // and later, so the right mask has to be chosen before testing it. Any non-zero value means
    // interlaced.
    bool ddi_field = DISPLAY_VER(dev) >= 9 || IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL);
    bool interlaced = ddi_field ? field_get(PIPECONF_INTERLACE_HSW, conf) != 0 : field_get(PIPECONF_INTERLACE, conf) != 0;
    if (interlaced) {
        // The flag is only ever added, not cleared, so the caller should pass a mode that does not
        // carry it from an earlier use.
        mode->flags |= DRM_MODE_FLAG_INTERLACE;
        // Gives back the line the write took off: 1124 read from the register becomes 1125.
        mode->crtc_vtotal += 1;
        mode->crtc_vblank_end += 1;
    }
}

// Takes both a pipe and a transcoder because the registers before display version 5 are indexed by
// pipe and the later ones by transcoder.
void transcoder_m_n_read(vyra_device* dev, pipe pipe, transcoder t, intel_link_m_n* m_n, intel_link_m_n* m2_n2)
{
    const device_info_record& info = xcdr_info(dev);
    if (DISPLAY_VER(dev) < 5) {
        xcdr_m_n_from(m_n, intel_de_read(dev, PIPE_DATA_M_G4X(info, pipe)), intel_de_read(dev, PIPE_DATA_N_G4X(info, pipe)),
                      intel_de_read(dev, PIPE_LINK_M_G4X(info, pipe)), intel_de_read(dev, PIPE_LINK_N_G4X(info, pipe)));
        // m2_n2 is left untouched on this path.
        return;
    }
    xcdr_m_n_from(m_n, intel_de_read(dev, TRANS_DATA_M1(info, t)), intel_de_read(dev, TRANS_DATA_N1(info, t)),
                  intel_de_read(dev, TRANS_LINK_M1(info, t)), intel_de_read(dev, TRANS_LINK_N1(info, t)));
    // Without a second set m2_n2 is not filled in. With one, the registers are read whether or not
    // the set is in use, as there is no state here to tell.
    if (m2_n2 && xcdr_has_m2_n2(dev, t))
        xcdr_m_n_from(m2_n2, intel_de_read(dev, TRANS_DATA_M2(info, t)), intel_de_read(dev, TRANS_DATA_N2(info, t)),
                      intel_de_read(dev, TRANS_LINK_M2(info, t)), intel_de_read(dev, TRANS_LINK_N2(info, t)));
}

void pch_pfit_read(crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    pipe p = crtc_of_state(state)->pipe;
    u32 ctl = intel_de_read(dev, PF_CTL(p));
    // With the fitter off the state is left as it is; enabled is not reset, so it should start out
    // false.
    if (!(ctl & PF_ENABLE))
        return;
    state->pch_pfit.enabled = true;
    u32 pos = intel_de_read(dev, PF_WIN_POS(p));
    u32 size = intel_de_read(dev, PF_WIN_SZ(p));
    drm_kms_rect* dst = &state->pch_pfit.dst;
    dst->x1 = static_cast<int>(field_get(PF_WIN_HIGH, pos));
    dst->y1 = static_cast<int>(field_get(PF_WIN_LOW, pos));
    // The hardware holds position and size while the rectangle holds corners, so the size is added
    // on: x1 of 320 and a width of 1280 give x2 of 1600.
    dst->x2 = dst->x1 + static_cast<int>(field_get(PF_WIN_HIGH, size));
    dst->y2 = dst->y1 + static_cast<int>(field_get(PF_WIN_LOW, size));
    // Display version 7 fitters serve any pipe: this one must be ours.
    if (DISPLAY_VER(dev) == 7 && field_get(PF_PIPE_SEL_IVB, ctl) != static_cast<u32>(p))
        vyra_dev_warn(dev, xcdr_display_label, __LINE__, "%s\n",
                      "drm_WARN_ON(dev_priv, (ctl & PF_PIPE_SEL_MASK_IVB) != PF_PIPE_SEL_IVB(crtc->pipe))");
}

void gmch_plane_colour_bits_read(crtc_state* state)
{
    vyra_device* dev = xcdr_dev(state);
    const intel_plane* primary = to_intel_plane(crtc_of_state(state)->base.primary);
    // The register is chosen by the primary plane's legacy plane number and not by the pipe.
    u32 val = intel_de_read(dev, DSPCNTR(xcdr_info(dev), static_cast<u32>(primary->legacy_plane)));
    state->gamma_enable = (val & DISP_PIPE_GAMMA_ENABLE) != 0;
    // On devices with a GMCH csc_enable keeps its earlier value.
    if (!INTEL_INFO(dev)->display.has_gmch)
        state->csc_enable = (val & DISP_PIPE_CSC_ENABLE) != 0;
}

// Works the port clock out from the saved PLL registers, so dpll_hw_state must have been read out
// first. The steps are the reference clock, the divider fields, then the calculation. All clocks
// are in kHz.
void gmch_port_clock_from_pll(crtc_state* state)
{
    constexpr int pch_ref_khz = 120000;
    constexpr int gen2_ref_khz = 48000;
    constexpr int gmch_ref_khz = 96000;
    vyra_device* dev = xcdr_dev(state);
    pipe p = crtc_of_state(state)->pipe;
    u32 dpll = state->dpll_hw_state.dpll;
    bool pineview = IS_PLATFORM(dev, INTEL_PINEVIEW);
    int refclk;
    // The spread spectrum input is tested first because it overrides the fixed references; its
    // frequency comes from the VBT.
    if (field_get(PLL_REF_INPUT, dpll) == PLL_REF_INPUT_SPREADSPECTRUMIN)
        refclk = dev->vbt.lvds_ssc_freq;
    else if (dev->pch_type != PCH_NONE)
        refclk = pch_ref_khz;
    else if (DISPLAY_VER(dev) == 2)
        refclk = gen2_ref_khz;
    else
        refclk = gmch_ref_khz;

    // The PLL has two sets of feedback dividers, and the select bit in the control register tells
    // which one is in use.
    u32 fp = (dpll & DPLL_FPA01_SELECT_FP1) ? state->dpll_hw_state.fp1 : state->dpll_hw_state.fp0;
    dpll_dividers clock = {};
    clock.m1 = static_cast<s32>(field_get(FP_M1_DIV, fp));
    if (pineview) {
        // PINEVIEW stores N as a single set bit, so the divider is the bit's position: 0b1000
        // gives 4 from xcdr_one_hot and 3 after the subtraction. The other platforms store N as a
        // plain number.
        clock.n = xcdr_one_hot(field_get(FP_N_PINEVIEW_DIV, fp)) - 1;
        clock.m2 = static_cast<s32>(field_get(FP_M2_PINEVIEW_DIV, fp));
    } else {
        clock.n = static_cast<s32>(field_get(FP_N_DIV, fp));
        clock.m2 = static_cast<s32>(field_get(FP_M2_DIV, fp));
    }

    int port_clock;
    if (DISPLAY_VER(dev) != 2) {
        // P1 is one-hot on both branches, counted from 1: a field of 0b100 means divide by 3. Only
        // the place of the field differs.
        clock.p1 = pineview ? xcdr_one_hot(field_get(DPLL_FPA01_P1_POST_DIV_PINEVIEW, dpll))
                            : xcdr_one_hot(field_get(DPLL_FPA01_P1_POST_DIV, dpll));
        bool div5 = dpll & DPLL_DAC_SERIAL_P2_CLOCK_DIV_5;
        // The same P2 bit means 5 or 10 in DAC and serial mode but 7 or 14 in LVDS mode, so it
        // cannot be decoded without the mode.
        switch ((dpll & DPLL_MODE_MASK)) {
        case DPLLB_MODE_DAC_SERIAL:
            clock.p2 = div5 ? 5 : 10;
            break;
        case DPLLB_MODE_LVDS:
            clock.p2 = div5 ? 7 : 14;
            break;
        default:
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unknown DPLL mode %08x in programmed mode\n", dpll);
            // port_clock keeps its earlier value on this path.
            return;
        }
        port_clock = pineview ? pnv_calc_dpll_params(refclk, &clock) : i9xx_calc_dpll_params(refclk, &clock);
    } else {
        // On display version 2 the PLL does not say whether it feeds LVDS, so the port register is
        // asked instead. The order of the tests keeps that register from being read on pipe A or
        // on the I830.
        bool lvds = p == PIPE_B && !IS_PLATFORM(dev, INTEL_I830) && (intel_de_read(dev, LVDS) & PORT_ENABLE);
        if (lvds) {
            clock.p1 = xcdr_one_hot(field_get(DPLL_FPA01_P1_POST_DIV_I830_LVDS, dpll));
            // Power on the second clock channel means a dual-channel link, which divides by 7
            // instead of 14.
            clock.p2 = field_get(LVDS_CLKB_POWER, intel_de_read(dev, LVDS)) ? 7 : 14;
        } else {
            // Outside LVDS the P1 field is a plain number stored minus two, so 3 means divide by
            // 5. The divide-by-two bit overrides the field.
            clock.p1 = (dpll & PLL_P1_DIVIDE_BY_TWO) ? 2 : static_cast<s32>(field_get(DPLL_FPA01_P1_POST_DIV_I830, dpll)) + 2;
            clock.p2 = (dpll & PLL_P2_DIVIDE_BY_4) ? 4 : 2;
        }
        port_clock = i9xx_calc_dpll_params(refclk, &clock);
    }
    state->port_clock = port_clock;
}

}  // namespace vmod
