// The DSI PLL's settings for a mode: the CCK divider search of VALLEYVIEW
// and CHERRYVIEW (worked examples), the BROXTON/GEMINILAKE ratio with its
// bounds (the whole ratio, before it is cut to its 8 bits), and a divider
// whose M seed is not in the table reading back as no clock.
#include "dsi_support.h"

#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"

using namespace vmod;
using namespace vyra_test;

namespace {

class DsiPll : public DsiTest, public ::testing::WithParamInterface<const char*> {
protected:
    const char* machine_name() const override { return GetParam(); }

    // An output record whose target clock per lane is pclk x 24 / 3.
    void link(dsi_output& out, u32 pclk, u16 ports = 1u << PORT_A)
    {
        out.dsi->pclk = pclk;
        out.dsi->pixel_format = PIXEL_FORMAT_RGB888;
        out.dsi->lane_count = 3;
        out.dsi->ports = ports;
    }
};

class DsiPllVlv : public DsiPll {};
class DsiPllBxt : public DsiPll {};

}  // namespace

// VALLEYVIEW, 775000 kHz: m 62, p 2 at once; CHERRYVIEW, 1000000 kHz:
// m 80, p 2 (80 x 100000 / 8), N 4.
TEST_P(DsiPllVlv, TheDividerSearchFindsTheWorkedExamples)
{
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        crtc_state cs{};
        bool chv = IS_PLATFORM(dev(), INTEL_CHERRYVIEW);
        link(out, chv ? 125000 : 96875);
        ASSERT_EQ(vlv_dsi_pll_calc_dividers(out.dsi, &cs), 0);
        if (chv) {
            EXPECT_EQ(cs.dsi_pll.div, 0x20000u | 0xd5);
        } else {
            EXPECT_EQ(cs.dsi_pll.div, 0x1aau);
        }
        EXPECT_EQ(cs.dsi_pll.ctrl, 0x20000u | 0x100 | 0x80000000) << "P1 2, port A's clock, the VCO on";

        // Outside 300-1150 MHz per lane nothing is searched.
        link(out, 37000);
        size_t mark = board().size();
        EXPECT_EQ(vlv_dsi_pll_calc_dividers(out.dsi, &cs), -44);
        EXPECT_TRUE(contains(since(mark), "DSI CLK Out of Range")) << since(mark);

        // A divider with a seed the table lacks reads back as no clock.
        vlv_iosf_sb_acquire(dev(), 1u << VLV_IOSF_SB_CCK);
        vlv_cck_reg_write(dev(), 0x4c, 0x1ff);
        vlv_cck_reg_write(dev(), 0x48, 1u << 17);
        vlv_iosf_sb_release(dev(), 1u << VLV_IOSF_SB_CCK);
        mark = board().size();
        EXPECT_EQ(vlv_dsi_pll_read_pclk(out.dsi, &cs), 0u);
        EXPECT_TRUE(contains(since(mark), "wrong m_seed programmed")) << since(mark);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiPllVlv, ::testing::Values("tablet-vlv", "laptop-chv"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "tablet-vlv" ? std::string("tablet_vlv")
                                                                         : std::string("laptop_chv");
                         });

// Ratio bounds: 34-125 on BROXTON, 34-111 on GEMINILAKE; ratio 50 sets the
// PVD bit on BROXTON, 51 does not, GEMINILAKE never; a ratio of 306 is out
// of range even though its low 8 bits (50) would not be.
TEST_P(DsiPllBxt, TheRatioIsBoundedAndChosen)
{
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        crtc_state cs{};
        bool bxt = IS_PLATFORM(dev(), INTEL_BROXTON);
        struct ratio_case {
            u32 pclk;  // target = pclk x 8
            int result;
            u32 ctrl;  // when accepted
        };
        const ratio_case cases[] = {
            {40800, 0, 34 | 0x500 | (bxt ? 0x10000u : 0)},   // ratio 34, the lowest
            {39600, -44, 0},                                 // ratio 33
            {60000, 0, 50 | 0x500 | (bxt ? 0x10000u : 0)},   // ratio 50
            {61200, 0, 51 | 0x500},                          // ratio 51
            {133200, 0, 111 | 0x500},                        // ratio 111
            {134400, bxt ? 0 : -44, 112 | 0x500},            // ratio 112
            {151200, -44, 0},                                // ratio 126
            {367200, -44, 0},                                // ratio 306: 50 in 8 bits
        };
        for (const ratio_case& c : cases) {
            SCOPED_TRACE(c.pclk);
            link(out, c.pclk);
            cs.dsi_pll.ctrl = 0;
            size_t mark = board().size();
            EXPECT_EQ(bxt_dsi_pll_calc_ratio(out.dsi, &cs), c.result);
            if (c.result == 0)
                EXPECT_EQ(cs.dsi_pll.ctrl, c.ctrl);
            else
                EXPECT_TRUE(contains(since(mark), "Can't get a suitable ratio from DSI PLL ratios")) << since(mark);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiPllBxt, ::testing::Values("laptop-bxt", "laptop-glk"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "laptop-bxt" ? std::string("laptop_bxt")
                                                                         : std::string("laptop_glk");
                         });
