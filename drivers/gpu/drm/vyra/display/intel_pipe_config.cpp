// The pipe-configuration compare (full for the state verification, fastset
// for the check) and the debug dump of a pipe configuration.
#include "drivers/gpu/drm/vyra/display/intel_display.h"

#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/device.h>
#include <vantu/hdmi.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Packet types of the infoframe enable mask.
constexpr u32 packet_type_gcp = 3;
// Used as an argument of intel_hdmi_infoframe_type_bit, which turns the packet type into its bit
// of infoframes.enable. Test the mask through that call and do not shift by this number directly.
constexpr u32 packet_type_vsc = 7;
constexpr u32 packet_type_gamut_metadata = 10;

// Output types with a DisplayPort link.
constexpr u32 dp_output_types = 1u << INTEL_OUTPUT_DP | 1u << INTEL_OUTPUT_EDP | 1u << INTEL_OUTPUT_DP_MST;

const char* yes_no(bool v) { return v ? "yes" : "no"; }

// Decides whether a state inherited from the firmware may be kept. A parameter of -1 means
// automatic: on from display version 9 and on Valleyview and Cherryview, off elsewhere. Other
// values decide by sign, so 1 turns it on while 0 and -2 turn it off.
bool fastboot_enabled(const vyra_device* dev)
{
    if (dev->params.fastboot == -1)
        return DISPLAY_VER(dev) >= 9 || IS_VLV_OR_CHV(dev);
    return dev->params.fastboot > 0;
}

// One compare: the states, its strictness, and whether all matched so far.
struct config_compare {
    // The CRTC serves to label the reports; the device serves the version checks and the logging.
    const intel_crtc* crtc;
    const vyra_device* dev;
    const crtc_state* cur;
    const crtc_state* found;
    // True relaxes the compare: M/N sets need not match exactly, and a difference is reported as a
    // reason to refuse the fastset instead of as a state error.
    bool fastset;
    // Starts out true and is only ever cleared, so a single mismatch decides the result while the
    // later fields are still compared and reported.
    bool ok;
};

// Takes long so that enums, u16 and int fields can share one helper. The equality test runs on the
// full values; only the report narrows them to int.
void compare_int(config_compare* c, const char* name, long expected, long found)
{
    if (expected == found)
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(expected %i, found %i)", static_cast<int>(expected),
                                static_cast<int>(found));
    c->ok = false;
}

// Meant for register values and bit masks. The report pads both to eight digits, so the differing
// bits can be read off by position.
void compare_hex(config_compare* c, const char* name, u32 expected, u32 found)
{
    if (expected == found)
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(expected 0x%08x, found 0x%08x)", expected, found);
    c->ok = false;
}

void compare_bool(config_compare* c, const char* name, bool expected, bool found)
{
    if (expected == found)
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(expected %s, found %s)", yes_no(expected),
                                yes_no(found));
    c->ok = false;
}

// Compares identity, not content: both states must point at the same object or both hold null. Two
// states without a shared PLL match that way.
void compare_ptr(config_compare* c, const char* name, const void* expected, const void* found)
{
    if (expected == found)
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(expected %p, found %p)", expected, found);
    c->ok = false;
}

// A clock worked out from PLL dividers or an M/N ratio comes back rounded, so intel_clocks_close
// decides what still counts as equal. The allowance is the same for a full compare and a fastset;
// c->fastset only shapes the report here.
void compare_clock(config_compare* c, const char* name, int expected, int found)
{
    if (intel_clocks_close(expected, found))
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(expected %i, found %i)", expected, found);
    c->ok = false;
}

// The third argument of the match asks for exactness. A full compare therefore demands the same
// values, while a fastset accepts whatever intel_link_m_n_match treats as equivalent.
void compare_m_n(config_compare* c, const char* name, const intel_link_m_n* expected, const intel_link_m_n* found)
{
    if (intel_link_m_n_match(expected, found, !c->fastset))
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name,
                                "(expected tu %i gmch %i/%i link %i/%i, found tu %i, gmch %i/%i link %i/%i)",
                                expected->tu, expected->gmch_m, expected->gmch_n, expected->link_m, expected->link_n,
                                found->tu, found->gmch_m, found->gmch_n, found->link_m, found->link_n);
    c->ok = false;
}

// From display version 8 the found data M/N may be either of the
// expected sets: the refresh-rate switch may run the second.
void compare_dp_m_n_either(config_compare* c)
{
    // Only the first set of the found state is looked at, and one matching expected set is enough.
    // If the commit computed one set for 60 Hz and a second for 48 Hz and the hardware runs the
    // second, the first match fails, the second succeeds and nothing is reported.
    const intel_link_m_n* m_n = &c->cur->dp_m_n;
    const intel_link_m_n* m2_n2 = &c->cur->dp_m2_n2;
    const intel_link_m_n* f = &c->found->dp_m_n;
    bool exact = !c->fastset;
    if (intel_link_m_n_match(m_n, f, exact) || intel_link_m_n_match(m2_n2, f, exact))
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, "dp_m_n",
                                "(expected tu %i gmch %i/%i link %i/%i, or tu %i gmch %i/%i link %i/%i, "
                                "found tu %i, gmch %i/%i link %i/%i)",
                                m_n->tu, m_n->gmch_m, m_n->gmch_n, m_n->link_m, m_n->link_n, m2_n2->tu,
                                m2_n2->gmch_m, m2_n2->gmch_n, m2_n2->link_m, m2_n2->link_n, f->tu, f->gmch_m,
                                f->gmch_n, f->link_m, f->link_n);
    c->ok = false;
}

// Masks a single mode flag out of both states, so other flags cannot fail this check. The callers
// all pass the same name, which is why the report also prints the bit in hex; the masked values
// are shown as 1 or 0.
void compare_flag(config_compare* c, const char* name, u32 bit)
{
    u32 expected = c->cur->hw.adjusted_mode.flags & bit;
    u32 found = c->found->hw.adjusted_mode.flags & bit;
    if (expected == found)
        return;
    crtc_config_report_mismatch(c->fastset, c->crtc, name, "(%x) (expected %i, found %i)", bit, expected ? 1 : 0,
                                found ? 1 : 0);
    c->ok = false;
}

// Compares the records byte for byte. Both states must therefore start from records cleared in the
// same way: a leftover byte in a part the packet does not use counts as a mismatch.
void compare_infoframe(config_compare* c, const char* name, const hdmi_infoframe_data* expected,
                       const hdmi_infoframe_data* found)
{
    if (!memcmp(expected, found, sizeof(*expected)))
        return;
    crtc_config_report_infoframe_mismatch(c->dev, c->fastset, name, expected, found);
    c->ok = false;
}

void compare_vsc_sdp(config_compare* c)
{
    const dp_vsc_sdp* expected = &c->cur->infoframes.vsc;
    const dp_vsc_sdp* found = &c->found->infoframes.vsc;
    if (!memcmp(expected, found, sizeof(*expected)))
        return;
    // Cleared before the logging branches, because with KMS debugging off the fastset branch
    // returns early and the compare must fail all the same.
    c->ok = false;
    const zuv_device* host = &c->dev->pdev->dev;
    // A refused fastset is an ordinary outcome and goes to the debug log. In the state
    // verification the same difference means that hardware and software disagree, so it is logged
    // as an error.
    if (c->fastset) {
        if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
            return;
        drm_device_debug(&c->dev->drm, DRM_DBG_CAT_KMS, "fastset mismatch in %s dp sdp\n", "vsc");
        drm_device_debug(&c->dev->drm, DRM_DBG_CAT_KMS, "expected:\n");
        drm_dp_vsc_sdp_dump(KERN_DEBUG, host, expected);
        drm_device_debug(&c->dev->drm, DRM_DBG_CAT_KMS, "found:\n");
        drm_dp_vsc_sdp_dump(KERN_DEBUG, host, found);
        return;
    }
    dev_print_err(host, "[drm] *ERROR* mismatch in %s dp sdp\n", "vsc");
    dev_print_err(host, "[drm] *ERROR* expected:\n");
    drm_dp_vsc_sdp_dump(KERN_ERR, host, expected);
    dev_print_err(host, "[drm] *ERROR* found:\n");
    drm_dp_vsc_sdp_dump(KERN_ERR, host, found);
}

// A firmware state does not say whether audio runs as the driver would run
// it, so audio on either side forces a modeset.
void compare_audio(config_compare* c, bool inherited)
{
    bool expected = c->cur->has_audio;
    bool found = c->found->has_audio;
    // Without an inherited state, or with audio off on both sides, the flags can be compared as
    // they are. An inherited state with audio on both sides still falls through to the mismatch
    // below, although the two flags are equal.
    if (!inherited || (!expected && !found)) {
        compare_bool(c, "has_audio", expected, found);
        return;
    }
    crtc_config_report_mismatch(c->fastset, c->crtc, "has_audio",
                                "unable to verify whether state matches exactly, forcing modeset (expected %s, found %s)",
                                yes_no(expected), yes_no(found));
    c->ok = false;
}

void compare_gamma_lut(config_compare* c)
{
    // The precision is taken from the found state. Zero means there is no precision to compare the
    // tables at, so the check is skipped and c->ok stays as it was.
    int bits = intel_color_gamma_bit_precision(c->found);
    if (!bits)
        return;
    // The gamma mode governs how the table is to be read, so entries of two different modes cannot
    // be held against each other. The mode difference is recorded and the tables are left alone.
    if (c->cur->gamma_mode != c->found->gamma_mode) {
        crtc_config_report_mismatch(c->fastset, c->crtc, "gamma_mode",
                                    "(expected %i, found %i, won't compare lut values)",
                                    static_cast<int>(c->cur->gamma_mode), static_cast<int>(c->found->gamma_mode));
        c->ok = false;
        return;
    }
    // The software table may carry more bits per colour than the hardware keeps, so equality is
    // judged at the given precision and not on the raw entries.
    if (!intel_color_lut_equal(c->cur->hw.gamma_lut, c->found->hw.gamma_lut, c->found->gamma_mode,
                               static_cast<u32>(bits))) {
        crtc_config_report_mismatch(c->fastset, c->crtc, "hw.gamma_lut", "hw_state doesn't match sw_state");
        c->ok = false;
    }
}

// The field's name is its path in the record, as reported.
#define CONF_CHECK_I(name) compare_int(&c, #name, cur->name, found->name)
// The macros need locals named c, cur and found at the place of use, and c must be an object or
// reference because its address is taken. CONF_CHECK_X(dsi_pll.ctrl) reads that path in both
// states and reports it under the text "dsi_pll.ctrl".
#define CONF_CHECK_X(name) compare_hex(&c, #name, cur->name, found->name)
#define CONF_CHECK_BOOL(name) compare_bool(&c, #name, cur->name, found->name)
#define CONF_CHECK_P(name) compare_ptr(&c, #name, cur->name, found->name)
#define CONF_CHECK_CLOCK(name) compare_clock(&c, #name, cur->name, found->name)
#define CONF_CHECK_M_N(name) compare_m_n(&c, #name, &cur->name, &found->name)
// Takes the bare record name and adds the infoframes prefix itself: CONF_CHECK_INFOFRAME(avi)
// compares infoframes.avi in both states but reports it as "avi".
#define CONF_CHECK_INFOFRAME(name) compare_infoframe(&c, #name, &cur->infoframes.name, &found->infoframes.name)
// The do and while (0) wrapper makes a call with its semicolon a single statement, also under an
// if without braces. The argument becomes part of each field's path, so a mismatch tells whether
// it came from hw.pipe_mode or hw.adjusted_mode.
#define CONF_CHECK_TIMINGS(mode)                 \
    do {                                         \
        CONF_CHECK_I(mode.crtc_hdisplay);        \
        CONF_CHECK_I(mode.crtc_htotal);          \
        CONF_CHECK_I(mode.crtc_hblank_start);    \
        CONF_CHECK_I(mode.crtc_hblank_end);      \
        CONF_CHECK_I(mode.crtc_hsync_start);     \
        CONF_CHECK_I(mode.crtc_hsync_end);       \
        CONF_CHECK_I(mode.crtc_vdisplay);        \
        CONF_CHECK_I(mode.crtc_vtotal);          \
        CONF_CHECK_I(mode.crtc_vblank_start);    \
        CONF_CHECK_I(mode.crtc_vblank_end);      \
        CONF_CHECK_I(mode.crtc_vsync_start);     \
        CONF_CHECK_I(mode.crtc_vsync_end);       \
    } while (0)

// Links, timings and outputs (steps 1 to 11 of the compare).
void compare_links_and_outputs(config_compare& c, bool bigjoiner_slave, bool inherited)
{
    // The macros below read these aliases. This group runs for both kinds of compare, so a field
    // added here also starts to refuse fastsets; one that may change without a modeset belongs in
    // compare_full_only.
    const crtc_state* cur = c.cur;
    const crtc_state* found = c.found;
    const vyra_device* dev = c.dev;

    CONF_CHECK_I(cpu_transcoder);
    CONF_CHECK_BOOL(has_pch_encoder);
    CONF_CHECK_I(fdi_lanes);
    CONF_CHECK_M_N(fdi_m_n);
    CONF_CHECK_I(lane_count);
    CONF_CHECK_X(lane_lat_optim_mask);

    // Below version 8 the found state has its own second M/N set, so each set is held against its
    // counterpart. The second one is compared only when the current state uses it, since it has no
    // meaning otherwise.
    if (DISPLAY_VER(dev) >= 8) {
        compare_dp_m_n_either(&c);
    } else {
        CONF_CHECK_M_N(dp_m_n);
        if (cur->drrs_m2_n2)
            CONF_CHECK_M_N(dp_m2_n2);
    }

    // A bit mask of output types, so a pipe that moves from HDMI to DisplayPort differs here even
    // when its timings stay the same.
    CONF_CHECK_X(output_types);

    // A slave's transcoder is its master's: its timings, multiplier and
    // mode flags are not read back.
    if (!bigjoiner_slave) {
        CONF_CHECK_TIMINGS(hw.pipe_mode);
        CONF_CHECK_TIMINGS(hw.adjusted_mode);
        CONF_CHECK_I(pixel_multiplier);
        compare_flag(&c, "hw.adjusted_mode.flags", DRM_MODE_FLAG_INTERLACE);
        // Either state may carry the quirk, so the two masks are combined. One side with unknown
        // sync polarity is enough to make these four flags incomparable, while the interlace flag
        // above is checked regardless.
        if (!((cur->readout_quirks | found->readout_quirks) & READOUT_QUIRK_NO_SYNC_POLARITY)) {
            compare_flag(&c, "hw.adjusted_mode.flags", DRM_MODE_FLAG_PHSYNC);
            compare_flag(&c, "hw.adjusted_mode.flags", DRM_MODE_FLAG_NHSYNC);
            compare_flag(&c, "hw.adjusted_mode.flags", DRM_MODE_FLAG_PVSYNC);
            compare_flag(&c, "hw.adjusted_mode.flags", DRM_MODE_FLAG_NVSYNC);
        }
    }

    CONF_CHECK_I(output_format);
    CONF_CHECK_BOOL(has_hdmi_sink);
    // hsw_pipe_config_read, which serves Haswell, does not fill limited_color_range, so comparing
    // it there would raise false mismatches. Cherryview is display version 8 but goes through
    // i9xx_pipe_config_read, which does fill it, hence the separate clause.
    if ((DISPLAY_VER(dev) < 8 && !IS_PLATFORM(dev, INTEL_HASWELL)) || IS_VLV_OR_CHV(dev))
        CONF_CHECK_BOOL(limited_color_range);

    CONF_CHECK_BOOL(hdmi_scrambling);
    CONF_CHECK_BOOL(hdmi_high_tmds_clock_ratio);
    CONF_CHECK_BOOL(has_infoframe);
    // FEC is set up on the transcoder, which a slave borrows from its master, so it is left out
    // for the same reason as the timings.
    if (!bigjoiner_slave)
        CONF_CHECK_BOOL(fec_enable);
    compare_audio(&c, inherited);

    CONF_CHECK_X(gmch_pfit.control);
    // From version 4 the fitter can work out its scaling ratios itself, so the register may hold
    // values that no commit computed.
    if (DISPLAY_VER(dev) < 4)
        CONF_CHECK_X(gmch_pfit.pgm_ratios);
    CONF_CHECK_X(gmch_pfit.lvds_border_bits);
    // Checked for a fastset too, unlike pch_pfit.enabled: hsw_panel_transcoder_of derives this
    // flag from the panel transcoder's input select, so it describes routing and not the fitter
    // window.
    CONF_CHECK_BOOL(pch_pfit.force_thru);
}

// What only a full compare looks at (step 12).
void compare_full_only(config_compare& c, bool bigjoiner_slave)
{
    const crtc_state* cur = c.cur;
    const crtc_state* found = c.found;

    // The fields from here on do not refuse a fastset. They are compared only when the hardware is
    // verified against the committed state, where source size, fitter, colour and PSR must agree
    // as well.
    CONF_CHECK_I(pipe_src_w);
    CONF_CHECK_I(pipe_src_h);
    CONF_CHECK_BOOL(pch_pfit.enabled);
    // The window matters only while the fitter is expected to be on. If just the found side has it
    // enabled, the check of the enabled flag has already failed.
    if (cur->pch_pfit.enabled) {
        CONF_CHECK_I(pch_pfit.dst.x1);
        CONF_CHECK_I(pch_pfit.dst.y1);
        CONF_CHECK_I(pch_pfit.dst.x2);
        CONF_CHECK_I(pch_pfit.dst.y2);
    }
    // The scaler readout stores -1 when no scaler serves the pipe, so a scaler that was expected
    // but is not running shows up as, for example, expected 0, found -1.
    CONF_CHECK_I(scaler_state.scaler_id);
    // A pixel rate follows from clocks and timings that are not read back for a slave, so there is
    // nothing to hold it against.
    if (!bigjoiner_slave)
        CONF_CHECK_CLOCK(pixel_rate);
    CONF_CHECK_X(gamma_mode);
    // i9xx_pipe_config_read fills cgm_mode on Cherryview alone and does not read csc_mode; the
    // readers of the PCH and later families fill csc_mode instead.
    if (IS_PLATFORM(c.dev, INTEL_CHERRYVIEW))
        CONF_CHECK_X(cgm_mode);
    else
        CONF_CHECK_X(csc_mode);
    CONF_CHECK_BOOL(gamma_enable);
    CONF_CHECK_BOOL(csc_enable);
    CONF_CHECK_I(linetime);
    CONF_CHECK_I(ips_linetime);
    // Comes after the plain gamma_mode check, so a mode difference is reported there as well as
    // inside this helper, which then does not look at the tables.
    compare_gamma_lut(&c);
    // Since the PSR fields are absent from the fastset compare, a fastset may turn PSR on or off.
    // compare_infoframes makes the matching allowance for the VSC packet.
    CONF_CHECK_BOOL(has_psr);
    CONF_CHECK_BOOL(has_psr2);
    CONF_CHECK_BOOL(enable_psr2_sel_fetch);
    CONF_CHECK_I(dc3co_exitline);
}

// Clocks and PLLs (steps 13 to 15).
void compare_clocks(config_compare& c, bool bigjoiner_slave)
{
    const crtc_state* cur = c.cur;
    const crtc_state* found = c.found;
    const vyra_device* dev = c.dev;

    CONF_CHECK_BOOL(double_wide);

    if (intel_dpll_has_mgr(dev)) {
        // Pointer equality is what counts: a pipe that moved to another PLL programmed with
        // identical settings still fails here.
        CONF_CHECK_P(shared_dpll);
        if (!bigjoiner_slave) {
            // One list covers the PLL types of several platforms. Registers a platform does not
            // use compare equal as long as both states leave them at the same initial value, so a
            // reader must not store stray values in them.
            CONF_CHECK_X(dpll_hw_state.dpll);
            CONF_CHECK_X(dpll_hw_state.dpll_md);
            CONF_CHECK_X(dpll_hw_state.fp0);
            CONF_CHECK_X(dpll_hw_state.fp1);
            CONF_CHECK_X(dpll_hw_state.wrpll);
            CONF_CHECK_X(dpll_hw_state.spll);
            CONF_CHECK_X(dpll_hw_state.ctrl1);
            CONF_CHECK_X(dpll_hw_state.cfgcr1);
            CONF_CHECK_X(dpll_hw_state.cfgcr2);
            CONF_CHECK_X(dpll_hw_state.cfgcr0);
            CONF_CHECK_X(dpll_hw_state.ebb0);
            CONF_CHECK_X(dpll_hw_state.ebb4);
            CONF_CHECK_X(dpll_hw_state.pll0);
            CONF_CHECK_X(dpll_hw_state.pll1);
            CONF_CHECK_X(dpll_hw_state.pll2);
            CONF_CHECK_X(dpll_hw_state.pll3);
            CONF_CHECK_X(dpll_hw_state.pll6);
            CONF_CHECK_X(dpll_hw_state.pll8);
            CONF_CHECK_X(dpll_hw_state.pll9);
            CONF_CHECK_X(dpll_hw_state.pll10);
            CONF_CHECK_X(dpll_hw_state.pcsdw12);
            CONF_CHECK_X(dpll_hw_state.mg_refclkin_ctl);
            CONF_CHECK_X(dpll_hw_state.mg_clktop2_coreclkctl1);
            CONF_CHECK_X(dpll_hw_state.mg_clktop2_hsclkctl);
            CONF_CHECK_X(dpll_hw_state.mg_pll_div0);
            CONF_CHECK_X(dpll_hw_state.mg_pll_div1);
            CONF_CHECK_X(dpll_hw_state.mg_pll_lf);
            CONF_CHECK_X(dpll_hw_state.mg_pll_frac_lock);
            CONF_CHECK_X(dpll_hw_state.mg_pll_ssc);
            CONF_CHECK_X(dpll_hw_state.mg_pll_bias);
            CONF_CHECK_X(dpll_hw_state.mg_pll_tdc_coldst_bias);
        }
    }

    // What follows depends on the port and on clocks that a slave shares with its master and does
    // not read back itself.
    if (bigjoiner_slave)
        return;
    CONF_CHECK_X(dsi_pll.ctrl);
    CONF_CHECK_X(dsi_pll.div);
    // On display versions below 5 other than G4X, the pipe readout does not fill pipe_bpp:
    // i9xx_pipe_config_read decodes the depth just for G4X, Valleyview and Cherryview.
    if (IS_G4X(dev) || DISPLAY_VER(dev) >= 5)
        CONF_CHECK_I(pipe_bpp);
    // The three clocks go through the tolerant helper, because the readers rebuild them from
    // dividers or link ratios with integer arithmetic and can miss the requested value slightly.
    CONF_CHECK_CLOCK(hw.pipe_mode.crtc_clock);
    CONF_CHECK_CLOCK(hw.adjusted_mode.crtc_clock);
    CONF_CHECK_CLOCK(port_clock);
    CONF_CHECK_I(min_voltage_level);
}

// Infoframes and packets (steps 16 to 18).
void compare_infoframes(config_compare& c)
{
    const crtc_state* cur = c.cur;
    const crtc_state* found = c.found;
    // PSR on either side counts, so switching it on and switching it off are treated alike.
    bool psr = cur->has_psr || found->has_psr;

    // With PSR the VSC packet carries PSR's own data.
    u32 keep = ~0u;
    // The VSC enable bit is dropped only for a fastset, where PSR may be changing. A full compare
    // keeps all bits: after a commit even the VSC enable must agree.
    if (c.fastset && psr)
        keep = ~intel_hdmi_infoframe_type_bit(packet_type_vsc);
    compare_hex(&c, "infoframes.enable", cur->infoframes.enable & keep, found->infoframes.enable & keep);
    CONF_CHECK_X(infoframes.gcp);
    CONF_CHECK_INFOFRAME(avi);
    CONF_CHECK_INFOFRAME(spd);
    CONF_CHECK_INFOFRAME(hdmi);
    CONF_CHECK_INFOFRAME(drm);
    // With PSR on either side the packet's content is not compared, in a full compare as well as
    // in a fastset.
    if (!psr)
        compare_vsc_sdp(&c);
}

// Port sync, joiner, compression, splitter and VRR (step 19).
void compare_sync_and_vrr(config_compare& c)
{
    const crtc_state* cur = c.cur;
    const crtc_state* found = c.found;

    // This group also runs for a fastset, so changing port sync, joiner, compression, splitter or
    // VRR settings refuses one.
    CONF_CHECK_X(sync_mode_slaves_mask);
    CONF_CHECK_I(master_transcoder);
    CONF_CHECK_BOOL(bigjoiner);
    CONF_CHECK_BOOL(bigjoiner_slave);
    // The partner CRTC is compared by identity: the same joiner role with another partner pipe is
    // a different configuration.
    CONF_CHECK_P(bigjoiner_linked_crtc);
    CONF_CHECK_I(dsc.compression_enable);
    CONF_CHECK_I(dsc.dsc_split);
    CONF_CHECK_I(dsc.compressed_bpp);
    CONF_CHECK_BOOL(splitter.enable);
    CONF_CHECK_I(splitter.link_count);
    CONF_CHECK_I(splitter.pixel_overlap);
    CONF_CHECK_I(mst_master_transcoder);
    // Because these are checked in both kinds of compare, switching VRR on or changing just vmax,
    // say, makes the fastset check fail.
    CONF_CHECK_BOOL(vrr.enable);
    CONF_CHECK_I(vrr.vmin);
    CONF_CHECK_I(vrr.vmax);
    CONF_CHECK_I(vrr.flipline);
    CONF_CHECK_I(vrr.pipeline_full);
    CONF_CHECK_I(vrr.guardband);
}

#undef CONF_CHECK_I
#undef CONF_CHECK_X
#undef CONF_CHECK_BOOL
#undef CONF_CHECK_P
#undef CONF_CHECK_CLOCK
#undef CONF_CHECK_M_N
#undef CONF_CHECK_INFOFRAME
#undef CONF_CHECK_TIMINGS

// ---------------------------------------------------------------------------
// The dump.

const char* transcoder_label(int t)
{
    // The position in the table is the transcoder's number, so the order must follow the
    // transcoder enum. Values below 0 or above 6 give "<invalid>", which is how an unset master
    // transcoder can be printed without indexing outside the table.
    constexpr const char* names[] = {"A", "B", "C", "D", "EDP", "DSI A", "DSI C"};
    return t >= 0 && t < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[t] : "<invalid>";
}

const char* output_format_label(int f)
{
    // Indexed by the output format's value, so an added format needs its name at the same
    // position.
    constexpr const char* names[] = {"RGB", "YCBCR4:2:0", "YCBCR4:4:4"};
    return f >= 0 && f < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[f] : "invalid";
}

// The names of the set bits, joined with "," into buf.
void output_types_text(char* buf, usize len, u32 types)
{
    // Entry i names bit i of the mask, so the order must follow the output type enum.
    constexpr const char* names[] = {"UNUSED", "ANALOG", "DVO",  "SDVO", "LVDS", "TVOUT",
                                     "HDMI",   "DP",     "EDP",  "DSI",  "DDI",  "DP_MST"};
    // Terminated first, so an empty mask yields an empty string and not whatever the caller's
    // stack held.
    buf[0] = '\0';
    usize used = 0;
    for (u32 i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (!(types & (1u << i)))
            continue;
        int n = str_printf(buf + used, len - used, "%s%s", used ? "," : "", names[i]);
        // Cleared before the truncation test, so a name that was cut off still counts as handled;
        // the bits left after the loop are those that were not reached or have no name.
        types &= ~(1u << i);
        // str_printf returns the length it wanted to write. A result that reaches the space left
        // means the text was cut, and advancing by it would move used past the end of buf.
        if (n < 0 || static_cast<usize>(n) >= len - used)
            break;
        used += static_cast<usize>(n);
    }
    // Fires for a bit beyond the table or for names that no longer fitted, for example bit 12,
    // which has no entry.
    WARN_ON_ONCE(types != 0);
}

void dump_infoframes(const vyra_device* dev, const crtc_state* cs)
{
    // drm_dp_vsc_sdp_dump takes a kernel log level and no DRM debug category, so the category has
    // to be tested here.
    if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
        return;
    u32 enabled = cs->infoframes.enable;
    auto has = [enabled](u32 type) { return (enabled & intel_hdmi_infoframe_type_bit(type)) != 0; };
    if (has(HDMI_INFOFRAME_TYPE_AVI))
        intel_infoframe_debug_dump(dev, &cs->infoframes.avi);
    if (has(HDMI_INFOFRAME_TYPE_SPD))
        intel_infoframe_debug_dump(dev, &cs->infoframes.spd);
    if (has(HDMI_INFOFRAME_TYPE_VENDOR))
        intel_infoframe_debug_dump(dev, &cs->infoframes.hdmi);
    if (has(HDMI_INFOFRAME_TYPE_DRM))
        intel_infoframe_debug_dump(dev, &cs->infoframes.drm);
    // The gamut metadata bit prints the same record as the DRM infoframe bit; with both set the
    // record appears twice.
    if (has(packet_type_gamut_metadata))
        intel_infoframe_debug_dump(dev, &cs->infoframes.drm);
    if (has(packet_type_vsc))
        drm_dp_vsc_sdp_dump(KERN_DEBUG, &dev->pdev->dev, &cs->infoframes.vsc);
}

// The title brings its own newline. The crtc timings are printed on request only, which dump_pipe
// asks for with the adjusted and pipe modes but not with the requested mode.
void dump_mode(const vyra_device* dev, const char* title, const drm_kms_mode* mode, bool timings)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s", title);
    drm_mode_log_modeline(mode);
    if (timings)
        intel_crtc_timings_debug_dump(dev, mode);
}

int lut_entries(const drm_kms_blob* blob)
{
    // A table entry is 8 bytes: red, green, blue and a reserved field of 16 bits each. A blob of
    // 2048 bytes thus gives 256 entries; a null blob gives 0.
    constexpr usize lut_entry_bytes = 8;
    return blob ? static_cast<int>(blob->length / lut_entry_bytes) : 0;
}

// The 16.16 value as its integer part and millionths.
int fixed_int(int v) { return v >> 16; }
// Scales the 16 fraction bits by 1000000/65536, reduced to 15625/1024 so that the product fits 32
// bits. 0x8000 gives 512000000 >> 10 = 500000, printed as .500000; the largest fraction, 0xffff,
// gives 999984.
u32 fixed_millionths(int v) { return ((static_cast<u32>(v) & 0xffff) * 15625) >> 10; }

void dump_plane(const vyra_device* dev, const plane_state* ps)
{
    const intel_plane* plane = to_intel_plane(ps->uapi.plane);
    const drm_kms_framebuffer* fb = ps->hw.fb;
    int id = static_cast<int>(plane->base.base.id);
    // A plane without a framebuffer has no format or size to print, and fb is dereferenced further
    // down, so this case must return first.
    if (!fb) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[PLANE:%d:%s] fb: [NOFB], visible: %s\n", id, plane->base.name,
                         yes_no(ps->uapi.visible));
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[PLANE:%d:%s] fb: [FB:%d] %ux%u format = %p4cc modifier = 0x%llx, visible: %s\n", id,
                     plane->base.name, static_cast<int>(fb->base.id), fb->width, fb->height, &fb->format->fourcc,
                     static_cast<unsigned long long>(fb->modifier), yes_no(ps->uapi.visible));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "\trotation: 0x%x, scaler: %d\n", ps->hw.rotation, ps->scaler_id);
    // The rectangles of an invisible plane say nothing about what is scanned out, so the dump
    // stops after rotation and scaler.
    if (!ps->uapi.visible)
        return;
    const drm_kms_rect* src = &ps->uapi.src;
    const drm_kms_rect* dst = &ps->uapi.dst;
    int sw = drm_rect_width(src);
    int sh = drm_rect_height(src);
    // The source is in 16.16 fixed point and needs an integer and a fraction argument per value,
    // while the destination is in whole pixels. A source width of 1920 << 16 prints as
    // 1920.000000.
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "\tsrc: %d.%06ux%d.%06u%+d.%06u%+d.%06u dst: %dx%d%+d%+d\n",
                     fixed_int(sw), fixed_millionths(sw), fixed_int(sh), fixed_millionths(sh), fixed_int(src->x1),
                     fixed_millionths(src->x1), fixed_int(src->y1), fixed_millionths(src->y1), drm_rect_width(dst),
                     drm_rect_height(dst), dst->x1, dst->y1);
}

void dump_pipe(const vyra_device* dev, const intel_crtc* crtc, const crtc_state* cs)
{
    const drm_dev* drm = &dev->drm;
    constexpr u32 kms = DRM_DBG_CAT_KMS;

    // Large enough for all twelve names: 49 letters, 11 commas and the terminator make 61 bytes.
    // New names need a larger buffer, or output_types_text cuts the list and warns.
    char types[64];
    output_types_text(types, sizeof(types), cs->output_types);
    drm_device_debug(drm, kms, "active: %s, output_types: %s (0x%x), output format: %s\n", yes_no(cs->hw.active),
                     types, cs->output_types, output_format_label(cs->output_format));
    drm_device_debug(drm, kms, "cpu_transcoder: %s, pipe bpp: %i, dithering: %i\n",
                     transcoder_label(cs->cpu_transcoder), cs->pipe_bpp, cs->dithering);
    drm_device_debug(drm, kms, "MST master transcoder: %s\n", transcoder_label(cs->mst_master_transcoder));
    drm_device_debug(drm, kms, "port sync: master transcoder: %s, slave transcoder bitmask = 0x%x\n",
                     transcoder_label(cs->master_transcoder), cs->sync_mode_slaves_mask);
    // The slave flag is tested first, so a pipe with both flags set is shown as slave; bigjoiner
    // alone marks the master.
    drm_device_debug(drm, kms, "bigjoiner: %s\n",
                     cs->bigjoiner_slave ? "slave" : cs->bigjoiner ? "master" : "no");
    drm_device_debug(drm, kms, "splitter: %s, link count %d, overlap %d\n",
                     cs->splitter.enable ? "enabled" : "disabled", cs->splitter.link_count,
                     cs->splitter.pixel_overlap);

    if (cs->has_pch_encoder)
        intel_m_n_debug_dump(dev, "fdi", static_cast<u32>(cs->fdi_lanes), &cs->fdi_m_n);
    if (cs->output_types & dp_output_types) {
        intel_m_n_debug_dump(dev, "dp m_n", cs->lane_count, &cs->dp_m_n);
        if (cs->drrs_m2_n2)
            intel_m_n_debug_dump(dev, "dp m2_n2", cs->lane_count, &cs->dp_m2_n2);
    }

    drm_device_debug(drm, kms, "audio: %i, infoframes: %i, infoframes enabled: 0x%x\n", cs->has_audio,
                     cs->has_infoframe, cs->infoframes.enable);
    // The general control packet is kept as a plain number and not as an infoframe record, so it
    // is printed here and not in dump_infoframes.
    if (cs->infoframes.enable & intel_hdmi_infoframe_type_bit(packet_type_gcp))
        drm_device_debug(drm, kms, "GCP: 0x%x\n", cs->infoframes.gcp);
    dump_infoframes(dev, cs);

    drm_device_debug(drm, kms,
                     "vrr: %s, vmin: %d, vmax: %d, pipeline full: %d, guardband: %d flipline: %d, "
                     "vmin vblank: %d, vmax vblank: %d\n",
                     yes_no(cs->vrr.enable), cs->vrr.vmin, cs->vrr.vmax, cs->vrr.pipeline_full, cs->vrr.guardband,
                     cs->vrr.flipline, intel_vrr_vmin_vblank_start(cs), intel_vrr_vmax_vblank_start(cs));

    dump_mode(dev, "requested mode:\n", &cs->hw.mode, false);
    dump_mode(dev, "adjusted mode:\n", &cs->hw.adjusted_mode, true);
    dump_mode(dev, "pipe mode:\n", &cs->hw.pipe_mode, true);
    drm_device_debug(drm, kms, "port clock: %d, pipe src size: %dx%d, pixel rate %d\n", cs->port_clock,
                     cs->pipe_src_w, cs->pipe_src_h, cs->pixel_rate);
    drm_device_debug(drm, kms, "linetime: %d, ips linetime: %d\n", cs->linetime, cs->ips_linetime);

    if (DISPLAY_VER(dev) >= 9)
        drm_device_debug(drm, kms, "num_scalers: %d, scaler_users: 0x%x, scaler_id: %d\n", crtc->num_scalers,
                         cs->scaler_state.scaler_users, cs->scaler_state.scaler_id);

    // The two fitter kinds keep their settings in different fields, and only the one the display
    // has is printed.
    if (INTEL_INFO(dev)->display.has_gmch)
        drm_device_debug(drm, kms, "gmch pfit: control: 0x%08x, ratios: 0x%08x, lvds border: 0x%08x\n",
                         cs->gmch_pfit.control, cs->gmch_pfit.pgm_ratios, cs->gmch_pfit.lvds_border_bits);
    else
        drm_device_debug(drm, kms, "pch pfit: %dx%d%+d%+d, %s, force thru: %s\n", drm_rect_width(&cs->pch_pfit.dst),
                         drm_rect_height(&cs->pch_pfit.dst), cs->pch_pfit.dst.x1, cs->pch_pfit.dst.y1,
                         cs->pch_pfit.enabled ? "enabled" : "disabled", yes_no(cs->pch_pfit.force_thru));

    drm_device_debug(drm, kms, "ips: %i, double wide: %i\n", cs->ips_active, cs->double_wide);
    intel_dpll_dump_state(dev, &cs->dpll_hw_state);

    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        drm_device_debug(drm, kms, "cgm_mode: 0x%x gamma_mode: 0x%x gamma_enable: %d csc_enable: %d\n", cs->cgm_mode,
                         cs->gamma_mode, cs->gamma_enable, cs->csc_enable);
    else
        drm_device_debug(drm, kms, "csc_mode: 0x%x gamma_mode: 0x%x gamma_enable: %d csc_enable: %d\n", cs->csc_mode,
                         cs->gamma_mode, cs->gamma_enable, cs->csc_enable);
    drm_device_debug(drm, kms, "degamma lut: %d entries, gamma lut: %d entries\n", lut_entries(cs->hw.degamma_lut),
                     lut_entries(cs->hw.gamma_lut));
}

}  // namespace

bool intel_clocks_roughly_equal(int a, int b) { return intel_clocks_close(a, b); }

// Returns true only if no check failed. The sides are not interchangeable: current supplies the
// expected values, while found supplies the CRTC, the gamma precision and the values held against
// them. For a fastset, found is the newly computed state.
bool intel_pipe_config_match(const crtc_state* current, const crtc_state* found, bool fastset)
{
    const intel_crtc* crtc = crtc_of_state(found);
    const vyra_device* dev = crtc_device(crtc);
    // Filled by position, so the order of the members of config_compare matters here; the last
    // value starts ok as true.
    config_compare c = {crtc, dev, current, found, fastset, true};

    // A state read from the firmware may only be kept when fastboot is on;
    // the compare still runs, to list every difference.
    bool inherited = fastset && current->from_firmware && !found->from_firmware;
    if (inherited && !fastboot_enabled(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "initial modeset and fastboot not set\n");
        c.ok = false;
    }
    // hsw_pipe_config_read sets this quirk when it finds a running slave whose own transcoder is
    // inactive. Either state may be the one read that way, so both are looked at.
    bool bigjoiner_slave = (current->readout_quirks | found->readout_quirks) & READOUT_QUIRK_BIGJOINER_SLAVE;

    compare_links_and_outputs(c, bigjoiner_slave, inherited);
    // The group that a fastset is allowed to change, and so the only one that is skipped.
    if (!fastset)
        compare_full_only(c, bigjoiner_slave);
    compare_clocks(c, bigjoiner_slave);
    compare_infoframes(c);
    compare_sync_and_vrr(c);
    return c.ok;
}

void intel_pipe_config_dump(const crtc_state* cs, display_atomic_state* state, const char* context)
{
    // Tested once up front so that the many prints, and the walk over the planes, cost nothing
    // while KMS debugging is off.
    if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
        return;
    const intel_crtc* crtc = crtc_of_state(cs);
    const vyra_device* dev = crtc_device(crtc);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s] enable: %s %s\n", static_cast<int>(crtc->base.base.id),
                     crtc->base.name, yes_no(cs->hw.enable), context);
    // A disabled CRTC has no meaningful configuration, so only its headline is printed, followed
    // by its planes if a state was given.
    if (cs->hw.enable)
        dump_pipe(dev, crtc, cs);
    // The state is needed for the planes only; callers without one pass null and get just the
    // pipe.
    if (!state)
        return;
    // Planes are matched by the pipe they are fixed to and not by the CRTC in their state, so a
    // plane that this update switches off is listed too. Planes outside the update do not appear.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        if (to_intel_plane(e->ptr)->pipe == crtc->pipe)
            dump_plane(dev, to_plane_state(e->new_state));
    }
}

}  // namespace vmod
