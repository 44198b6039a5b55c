// A running pipe on the simulated Kaby Lake: pipe A through transcoder A
// and DDI C at CEA 1920x1080 60 Hz, its PLL, clock routing and timings
// written directly (the driver's enable sequence does not exist yet).
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>

#include <gtest/gtest.h>

namespace display_test {

// CEA 1920x1080 at 60 Hz: 148.5 MHz over 2200 x 1125, 14.8 us a line.
inline vmod::drm_kms_mode running_pipe_mode()
{
    vmod::drm_kms_mode m{};
    m.clock = m.crtc_clock = 148500;
    m.hdisplay = m.crtc_hdisplay = 1920;
    m.crtc_hblank_start = 1920;
    m.hsync_start = m.crtc_hsync_start = 2008;
    m.hsync_end = m.crtc_hsync_end = 2052;
    m.htotal = m.crtc_htotal = m.crtc_hblank_end = 2200;
    m.vdisplay = m.crtc_vdisplay = 1080;
    m.crtc_vblank_start = 1080;
    m.vsync_start = m.crtc_vsync_start = 1084;
    m.vsync_end = m.crtc_vsync_end = 1089;
    m.vtotal = m.crtc_vtotal = m.crtc_vblank_end = 1125;
    return m;
}

inline void running_pipe_write(vmod::vyra_device* dev, vmod::u32 offset, vmod::u32 value)
{
    vmod::intel_de_write(dev, vmod::vyra_reg(offset), value);
}
inline vmod::u32 running_pipe_read(vmod::vyra_device* dev, vmod::u32 offset)
{
    return vmod::intel_de_read(dev, vmod::vyra_reg(offset));
}

// Pipe A through transcoder A and DDI C: DPLL 1 in HDMI mode at 148.5 MHz
// (DCO 8.91 GHz over P 2, Q 3, K 2 and 5), the 1080p timings.
inline void start_running_pipe(vmod::vyra_device* dev)
{
    using vmod::u32;
    auto wr = [dev](u32 offset, u32 value) { running_pipe_write(dev, offset, value); };
    auto rd = [dev](u32 offset) { return running_pipe_read(dev, offset); };
    wr(0x6c058, rd(0x6c058) | 0x21 << 6);       // DPLL_CTRL1: DPLL 1 HDMI mode
    wr(0x6c040, 0x80000000 | 0x2000 << 9 | 371);  // DPLL1_CFGCR1: DCO
    wr(0x6c044, 3 << 8 | 0x80 | 1 << 5 | 1 << 2 | 1);  // DPLL1_CFGCR2: dividers
    wr(0x46014, 0x80000000);                     // LCPLL2_CTL: enable
    ASSERT_EQ(vmod::intel_de_wait_for_set(dev, vmod::vyra_reg(0x6c060), 1u << 8, 5), 0) << "DPLL 1 locked";
    u32 ctrl2 = rd(0x6c05c) & ~(1u << 17 | 7u << 6);
    wr(0x6c05c, ctrl2 | 1 << 6 | 1 << 7);       // DPLL_CTRL2: port C from DPLL 1, clock on
    wr(0x46140, 3u << 29);                       // TRANS_CLK_SEL A: port C
    wr(0x60000, (2200 - 1) << 16 | (1920 - 1));  // HTOTAL
    wr(0x60004, (2200 - 1) << 16 | (1920 - 1));  // HBLANK
    wr(0x60008, (2052 - 1) << 16 | (2008 - 1));  // HSYNC
    wr(0x6000c, (1125 - 1) << 16 | (1080 - 1));  // VTOTAL
    wr(0x60010, (1125 - 1) << 16 | (1080 - 1));  // VBLANK
    wr(0x60014, (1089 - 1) << 16 | (1084 - 1));  // VSYNC
    wr(0x6001c, (1920 - 1) << 16 | (1080 - 1));  // PIPESRC
    wr(0x60400, 0x80000000 | 2u << 28);          // TRANS_DDI_FUNC_CTL: port C, HDMI
    wr(0x70008, 0x80000000);                     // PIPECONF: enable
    ASSERT_EQ(vmod::intel_de_wait_for_set(dev, vmod::vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";
}

}  // namespace display_test
