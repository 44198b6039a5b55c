// The Ice Lake laptop's DSI panel with a DSC decoder, lit at load: the
// stream compressed as the VBT's compression entry asks, the engines'
// PPS registers and the picture parameter set the panel receives, the
// link clocked and the transcoder timed for the compressed rate.
#include "dsi_module_support.h"
#include "road_support.h"

#include "support/text_helpers.h"

#include "gpu/regfile.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_atomic.h>
#include <drm/drm_encoder.h>
#include <drm/drm_print.h>
#include <vantu/mutex.h>
#include <vyra515/zuv_desktop.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vmod::u32;
using vmod::u8;

// DSI transcoder 0's block and timings, its escape clock divider and
// function configuration (the format in bits 18:16, 6: compressed); the
// fixed compression engines A and C (PPS words from their base) and their
// controls (joiner bit 30 in 1; left branch bit 31, right bit 15 in 2).
constexpr u32 dsidsc_dsi0_htotal = 0x6b000, dsidsc_dsi0_hsync = 0x6b008, dsidsc_dsi0_vtotal = 0x6b00c, dsidsc_dsi0_vsync = 0x6b014,
              dsidsc_dsi0_vsync_shift = 0x6b028;
constexpr u32 dsidsc_dsi0_esc_clk_div = 0x6b090, dsidsc_dsi0_func_config = 0x6b030;
constexpr u32 dsidsc_dsc_engine_a = 0x6b200, dsidsc_dsc_engine_c = 0x6ba00, dsidsc_dss_ctl1 = 0x67400, dsidsc_dss_ctl2 = 0x67404;

class DsiDsc : public DsiModuleTest {
protected:
    const char* machine_name() override { return icl_dsc_machine(); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }
};

}  // namespace

// The worked VBT: 8 bpc, at most 12 bits per pixel, two slices of 8 lines,
// a 9-bit line buffer with block prediction, on the 1920x1200 panel at
// 154 MHz over 4 lanes. Compressed at 12 bpp the AFE clock is 12 x 154000
// / 4 = 462000 kHz (escape divider 462000 / 20000 rounded up: 24), and
// the horizontal timings shrink by 12/24: total 2080 to 1040, sync 1968 to
// 984 and 2000 to 1000; the vertical ones stay, the sync shift is 984 -
// 520. Each of the two engines codes a 960-pixel half in one 960x8 slice
// per line.
TEST_F(DsiDsc, TheStreamIsCompressedAsTheVbtAsks)
{
    ASSERT_NE(boot(), nullptr);
    // The mode set's state check reads the compressed timings back as the
    // pipe's: a mismatch would be an error on the board.
    const std::string board = machine().debug_board().text();
    EXPECT_TRUE(only_expected_errors(board)) << board;
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_FALSE(contains(board, "Attempting to use DSC failed")) << board;

    EXPECT_EQ(reg(dsidsc_dsi0_func_config) >> 16 & 7, 6u) << "compressed pixels";
    EXPECT_EQ(reg(dsidsc_dsi0_esc_clk_div) & 0x1ff, 24u);
    struct {
        u32 offset, value;
        const char* what;
    } const regs[] = {
        {dsidsc_dsi0_htotal, 1919 | 1039u << 16, "active 1920, total 2080 x 12/24"},
        {dsidsc_dsi0_hsync, 983 | 999u << 16, "sync 1968 to 2000 x 12/24"},
        {dsidsc_dsi0_vtotal, 1199 | 1234u << 16, "the vertical total as it is"},
        {dsidsc_dsi0_vsync, 1202 | 1208u << 16, "the vertical sync as it is"},
        {dsidsc_dsi0_vsync_shift, 984 - 520, "sync start less half the total"},
        {dsidsc_dsc_engine_a + 0x0, 0x1 | 0x1 << 4 | 8 << 8 | 9 << 12 | 1 << 16 | 1 << 17, "PPS 0: 1.1, 8 bpc, 9-bit buffer, "
                                                                                     "block prediction, RGB converted"},
        {dsidsc_dsc_engine_a + 0x4, 12 * 16, "PPS 1: 12 bpp"},
        {dsidsc_dsc_engine_a + 0x8, 960u << 16 | 1200, "PPS 2: the engine's half of the picture"},
        {dsidsc_dsc_engine_a + 0xc, 960u << 16 | 8, "PPS 3: the slice"},
        {dsidsc_dsc_engine_c + 0x4, 12 * 16, "engine C: the same"},
        {dsidsc_dsc_engine_c + 0x8, 960u << 16 | 1200, "engine C: the same"},
        {dsidsc_dss_ctl1, 1u << 30, "the joiner of the two engines"},
        {dsidsc_dss_ctl2, 1u << 31 | 1u << 15, "both branches"},
    };
    for (const auto& r : regs)
        EXPECT_EQ(reg(r.offset), r.value) << std::hex << "0x" << r.offset << ": " << r.what;
}

// The picture parameter set goes out after the panel's sequences and the
// no-operation behind them, then compression mode on; its bytes are the
// VESA layout of the same parameters, the chunk 960 x 12 / 8 = 1440 bytes.
TEST_F(DsiDsc, ThePanelGetsThePictureParametersAndShowsThePipe)
{
    sim::dsi_panel* panel = boot();
    ASSERT_NE(panel, nullptr);
    const std::vector<sim::dsi_packet>& got = panel->received();
    ASSERT_GE(got.size(), 3u);
    const sim::dsi_packet& nop = got[got.size() - 3];
    const sim::dsi_packet& pps = got[got.size() - 2];
    const sim::dsi_packet& mode = got[got.size() - 1];
    EXPECT_EQ(nop.type, sim::dsi_type::dcs_write_0);
    EXPECT_EQ(nop.data, (std::vector<u8>{sim::dcs::nop, 0}));
    EXPECT_EQ(mode.type, sim::dsi_type::compression_mode);
    EXPECT_EQ(mode.data, (std::vector<u8>{1, 0}));
    ASSERT_EQ(pps.type, sim::dsi_type::picture_parameter_set);
    ASSERT_EQ(pps.data.size(), 128u);
    const std::vector<u8> head = {0x11, 0, 0, 0x89, 0x30, 0xc0, 0x04, 0xb0, 0x07, 0x80, 0x00, 0x08, 0x03, 0xc0, 0x05, 0xa0};
    EXPECT_EQ(std::vector<u8>(pps.data.begin(), pps.data.begin() + 16), head);
    EXPECT_TRUE(panel->compression_on());
    sim::gpu::monitor_view v = panel_view();
    EXPECT_TRUE(v.picture) << v.dark;
}

// A compressed stream the panel was not told of stays dark with the
// reason: the engines' bits per pixel changed behind the panel's back.
TEST_F(DsiDsc, APictureParameterSetThatDoesNotMatchTheStreamLeavesItDark)
{
    ASSERT_NE(boot(), nullptr);
    gpu().regs().set(dsidsc_dsc_engine_a + 0x4, 10 * 16);
    gpu().regs().set(dsidsc_dsc_engine_c + 0x4, 10 * 16);
    sim::gpu::monitor_view v = panel_view();
    EXPECT_FALSE(v.picture);
    EXPECT_TRUE(contains(v.dark, "160/16 bpp")) << v.dark;
}

// A compressed pipe found lit is not taken over as it is: the output asks
// the takeover's first commit for a full mode set (the engines and the
// panel's picture parameters are programmed afresh); an uncompressed one
// may be kept.
TEST_F(DsiDsc, ACompressedPipeFoundLitAsksForAFullModeSet)
{
    ASSERT_NE(boot("-v7"), nullptr);
    const size_t mark = machine().debug_board().text().size();
    bool compressed_kept = true, plain_kept = false, found = false;
    vmod::u8 compressed_changed = 0, plain_changed = 0;
    run([&] {
        vmod::mutex_guard lock(&vmod::kd.lock);
        const vmod::u32 debug = vmod::zuv515_debug;
        vmod::zuv515_debug |= vmod::DRM_DBG_CAT_KMS;
        vmod::drm_dev* dev = vmod::kd.dev;
        for (vmod::drm_kms_encoder* e :
             vmod::drm_list_entries(&dev->mode_config.encoder_list, &vmod::drm_kms_encoder::head)) {
            vmod::intel_encoder* encoder = vmod::to_intel_encoder(e);
            if (encoder->type != vmod::INTEL_OUTPUT_DSI || !e->crtc || !encoder->check_initial_fastset)
                continue;
            found = true;
            vmod::crtc_state cs = *vmod::to_crtc_state(e->crtc->state);
            cs.uapi.changed = 0;
            compressed_kept = encoder->check_initial_fastset(encoder, &cs);
            compressed_changed = cs.uapi.changed;
            cs.uapi.changed = 0;
            cs.dsc.compression_enable = false;
            plain_kept = encoder->check_initial_fastset(encoder, &cs);
            plain_changed = cs.uapi.changed;
        }
        vmod::zuv515_debug = debug;
    }, "program");
    ASSERT_TRUE(found) << "the DSI output drives the desktop";
    EXPECT_FALSE(compressed_kept);
    EXPECT_TRUE(compressed_changed & vmod::DRM_CRTC_MODE_CHANGED);
    EXPECT_TRUE(plain_kept);
    EXPECT_EQ(plain_changed, 0);
    const std::string board = machine().debug_board().text().substr(mark);
    EXPECT_TRUE(contains(board, "Forcing full modeset due to DSC being enabled\n")) << board;
}

namespace {

class DsiDscRefused : public DsiDsc {
protected:
    const char* machine_name() override { return icl_dsc14_machine(); }
};

}  // namespace

// At 14 bits per pixel the engines have no rate-control values: the
// output runs uncompressed at the panel's RGB888 (which this decoder-only
// panel does not show) instead of failing the mode set.
TEST_F(DsiDscRefused, ARateWithoutRateControlValuesLeavesTheStreamUncompressed)
{
    ASSERT_NE(boot("-v7 -d4"), nullptr);
    EXPECT_TRUE(contains(machine().debug_board().text(), "Attempting to use DSC failed\n"));
    EXPECT_EQ(reg(dsidsc_dsi0_func_config) >> 16 & 7, 3u) << "RGB888";
    EXPECT_EQ(reg(dsidsc_dss_ctl2), 0u) << "no engine runs";
    EXPECT_EQ(reg(dsidsc_dsi0_htotal), 1919 | 2079u << 16) << "the uncompressed total";
    EXPECT_EQ(reg(dsidsc_dsi0_esc_clk_div) & 0x1ff, 24u * 2 - 1) << "an AFE clock of 924000 kHz";
    sim::gpu::monitor_view v = panel_view();
    EXPECT_FALSE(v.picture);
    EXPECT_TRUE(contains(v.dark, "uncompressed")) << v.dark;
}

namespace {

class DsiWithoutDsc : public DsiDsc {
protected:
    const char* machine_name() override { return "laptop-icl"; }
};

}  // namespace

// A panel whose VBT asks for no compression runs uncompressed without the
// failed-attempt message.
TEST_F(DsiWithoutDsc, APanelWithoutCompressionParametersIsNoFailedAttempt)
{
    ASSERT_NE(boot("-v7 -d4"), nullptr);
    const std::string board = machine().debug_board().text();
    EXPECT_TRUE(contains(board, "[drm:")) << "debug messages reach the board";
    EXPECT_FALSE(contains(board, "Attempting to use DSC failed")) << board;
    EXPECT_EQ(reg(dsidsc_dsi0_func_config) >> 16 & 7, 3u) << "RGB888";
    EXPECT_TRUE(panel_view().picture);
}
