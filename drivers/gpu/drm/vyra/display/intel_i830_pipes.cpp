// The I830's pipes must run whenever its display is powered: its "pipes"
// power well starts each stopped pipe at a fixed 640x480 mode from a fixed
// PLL setting, and stops both pipes when it goes off.
#include "drivers/gpu/drm/vyra/display/intel_cursor_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// 640x480: 800 x 525 total, horizontal sync 656-752, vertical 490-492.
constexpr u32 i830_htotal = 0x031f027f;
// Start and end both sit one below their value, start in the low half: 0x27f is 639 and 0x31f is
// 799, so blanking runs from pixel 640 to the total of 800. Having no border, it holds the same
// word as the total register, whose low half is the active width.
constexpr u32 i830_hblank = 0x031f027f;
constexpr u32 i830_hsync = 0x02ef028f;
constexpr u32 i830_vtotal = 0x020c01df;
constexpr u32 i830_vblank = 0x020c01df;
constexpr u32 i830_vsync = 0x01eb01e9;
// Here the width is in the high half and the height in the low one, the reverse of the start/end
// words above: 0x27f is 640 - 1 and 0x1df is 480 - 1.
constexpr u32 i830_pipesrc = 0x027f01df;
// The dividers on the 48 MHz reference: a 25.154 MHz dot clock.
constexpr int i830_refclk_khz = 48000;
constexpr int i830_dot_khz = 25154;
// n, m1 and m2 are stored two below the divider they stand for: 48000 x (5 x 20 + 9) / 4 gives a
// vco of 1308000 kHz, and 1308000 / (13 x 4) rounds to 25154. The zero fields are results, filled
// in by the calculation.
constexpr dpll_dividers i830_forced_clock = {.n = 2, .m1 = 18, .m2 = 7, .p1 = 13, .p2 = 4, .dot = 0, .vco = 0, .m = 0, .p = 0};
constexpr u32 i830_pll_settle_us = 150;

// A pipe outside the mask is reported and nothing more: both callers go on and touch its
// registers.
void i830_pipe_warn_if_missing(vyra_device* dev, int p)
{
    if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
}

}  // namespace

// Brings a stopped pipe up in dependency order: dividers and timings first, then the PLL, then the
// pipe, which needs the PLL's clock. i830_pipe_force_off undoes the last two in the opposite
// order.
void i830_pipe_force_on(vyra_device* dev, int pipe_index)
{
    const device_info_record& info = *INTEL_INFO(dev);
    pipe p = static_cast<pipe>(pipe_index);
    transcoder t = static_cast<transcoder>(pipe_index);
    i830_pipe_warn_if_missing(dev, pipe_index);

    // A copy, because the calculation writes vco and dot into it for the debug line. The
    // comparison below catches a divider edit that was not matched in i830_dot_khz; it warns and
    // still programs the dividers.
    dpll_dividers clock = i830_forced_clock;
    if (i9xx_calc_dpll_params(i830_refclk_khz, &clock) != i830_dot_khz)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON(i9xx_calc_dpll_params(48000, &clock) != 25154)");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "enabling pipe %c due to force quirk (vco=%d dot=%d)\n",
                     pipe_name(p), clock.vco, clock.dot);

    u32 fp = field_prep(FP_N_DIV, static_cast<u32>(clock.n)) | field_prep(FP_M1_DIV, static_cast<u32>(clock.m1)) |
             field_prep(FP_M2_DIV, static_cast<u32>(clock.m2));
    // Both divider registers get the same value, so the clock does not depend on which of them the
    // PLL selects.
    intel_de_write(dev, FP0(p), fp);
    intel_de_write(dev, FP1(p), fp);
    intel_de_write(dev, TRANS_HTOTAL(info, t), i830_htotal);
    intel_de_write(dev, TRANS_HBLANK(info, t), i830_hblank);
    intel_de_write(dev, TRANS_HSYNC(info, t), i830_hsync);
    intel_de_write(dev, TRANS_VTOTAL(info, t), i830_vtotal);
    intel_de_write(dev, TRANS_VBLANK(info, t), i830_vblank);
    intel_de_write(dev, TRANS_VSYNC(info, t), i830_vsync);
    intel_de_write(dev, PIPESRC(info, p), i830_pipesrc);

    // P1 goes in less two, so 13 is written as 11, while n, m1 and m2 above are already in
    // register form. P2 is a flag instead of a number and has to agree with the p2 = 4 of the
    // fixed clock.
    u32 dpll = DPLL_VCO_ENABLE | DPLL_DVO_2X_MODE | DPLL_VGA_MODE_DIS | PLL_P2_DIVIDE_BY_4 |
               field_prep(DPLL_FPA01_P1_POST_DIV_I830, static_cast<u32>(clock.p1 - 2));
    gmch_dpll_reg dpll_reg = DPLL(info, p);
    // With VGA mode still on the PLL takes the new dividers.
    intel_de_write(dev, dpll_reg, dpll & ~DPLL_VGA_MODE_DIS);
    intel_de_write(dev, dpll_reg, dpll);
    // The read pushes the write out to the device; without it the delay could run out before the
    // PLL has seen the new value.
    intel_de_posting_read(dev, dpll_reg);
    udelay_us(i830_pll_settle_us);
    intel_de_write(dev, dpll_reg, dpll);
    // Three more rewrites of the same value, with a flush and a 150 us wait after each. Together
    // with the wait above, the PLL gets at least 600 us before the pipe starts to use it.
    for (int i = 0; i < 3; i++) {
        intel_de_write(dev, dpll_reg, dpll);
        intel_de_posting_read(dev, dpll_reg);
        udelay_us(i830_pll_settle_us);
    }

    intel_de_write(dev, PIPECONF(info, p), PIPECONF_ENABLE);
    intel_de_posting_read(dev, PIPECONF(info, p));
    // The last argument is the state waited for: true once the pipe has been enabled, false in
    // i830_pipe_force_off once it has been stopped.
    intel_pipe_scanline_wait_on(dev, p, true);
}

// Stops the pipe, waits until it has really stopped, and then takes its PLL away. Planes and
// cursors are not turned off here; the caller must have done that, and one left on just gives a
// warning.
void i830_pipe_force_off(vyra_device* dev, int pipe_index)
{
    const device_info_record& info = *INTEL_INFO(dev);
    pipe p = static_cast<pipe>(pipe_index);
    i830_pipe_warn_if_missing(dev, pipe_index);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disabling pipe %c due to force quirk\n", pipe_name(p));

    // Nothing may still scan out of the pipe; it is stopped all the same.
    static constexpr const char* plane_on[] = {
        "drm_WARN_ON(intel_de_read(dev_priv, DSPCNTR(PLANE_A)) & DISP_ENABLE)",
        "drm_WARN_ON(intel_de_read(dev_priv, DSPCNTR(PLANE_B)) & DISP_ENABLE)",
        "drm_WARN_ON(intel_de_read(dev_priv, DSPCNTR(PLANE_C)) & DISP_ENABLE)",
    };
    // Looks at the planes of the whole device, not just those of the pipe being stopped. The plane
    // number is used both as a bit of the pipe mask and as the index into plane_on, so the loop
    // bounds and that array must change together. With a mask of 0x3, planes A and B are read and
    // C is skipped.
    for (u32 plane = LEGACY_PLANE_A; plane <= LEGACY_PLANE_C; plane++) {
        // A plane of a pipe the part lacks has no register to read.
        if (!(info.pipe_mask & (1u << plane)))
            continue;
        if (intel_de_read(dev, DSPCNTR(info, plane)) & DISP_ENABLE)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", plane_on[plane]);
    }
    if (intel_de_read(dev, CURCNTR(info, PIPE_A)) & CURSOR_MODE_ON_BITS)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON(intel_de_read(dev_priv, CURCNTR(PIPE_A)) & MCURSOR_MODE_MASK)");
    if (intel_de_read(dev, CURCNTR(info, PIPE_B)) & CURSOR_MODE_ON_BITS)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON(intel_de_read(dev_priv, CURCNTR(PIPE_B)) & MCURSOR_MODE_MASK)");

    intel_de_write(dev, PIPECONF(info, p), 0);
    intel_de_posting_read(dev, PIPECONF(info, p));
    // The PLL must keep running until this wait is over, since the pipe needs its clock to finish
    // stopping.
    intel_pipe_scanline_wait_on(dev, p, false);

    // Leaves the VGA-disable bit as the one bit set: the VCO enable is cleared, which stops the
    // PLL, and VGA mode stays off.
    intel_de_write(dev, DPLL(info, p), DPLL_VGA_MODE_DIS);
    intel_de_posting_read(dev, DPLL(info, p));
}

}  // namespace vmod
