// DP mode computation: the uncompressed search over bpp, rates and lanes,
// the compression fallback with its slice and bpp limits, the compression
// engines' registers for a 4K stream, and the panel fitters' windows.
#include "display_support.h"
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"

#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dsc.h>
#include <vantu/errno.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace display_test;
using vmod::u16;
using vmod::u32;
using vmod::u8;

// Link rates in kHz of symbol clock, so 540000 is 5.4 Gbit/s per lane, listed in rising order. The
// 5.4 GHz sink of lc_port offers just 162000, 270000 and 540000 of these, which is why the
// expected port clocks below are always one of those three.
constexpr int lc_source_rates[] = {162000, 216000, 270000, 324000, 432000, 540000};

// 3840x2160 at 60 Hz.
vmod::drm_kms_mode lc_mode_4k()
{
    // 4400 x 2250 total pixels at 60 Hz give the 594000 kHz clock. Change one of the totals and
    // the clock has to follow, or the refresh rate is no longer 60.
    vmod::drm_kms_mode m{};
    m.clock = 594000;
    m.hdisplay = 3840;
    m.hsync_start = 4016;
    m.hsync_end = 4104;
    m.htotal = 4400;
    m.vdisplay = 2160;
    m.vsync_start = 2168;
    m.vsync_end = 2178;
    m.vtotal = 2250;
    // Fills the crtc_ copies from the fields set above, so it has to come last. Code that later
    // alters a plain field, such as hdisplay, leaves its crtc_ copy at the 4K value, and the other
    // way round.
    vmod::drm_mode_compute_crtc_timings(&m, 0);
    return m;
}

// A DP port with a 4-lane 5.4 GHz sink, its connector and a state on a
// CRTC; nothing here touches the hardware.
struct lc_port {
    // The four objects live on the heap and point at one another through raw pointers set in the
    // constructor. They have to be released together, and the device and CRTC passed in must
    // outlive them.
    std::unique_ptr<vmod::digital_port> dig = std::make_unique<vmod::digital_port>();
    std::unique_ptr<vmod::driver_connector> connector = std::make_unique<vmod::driver_connector>();
    std::unique_ptr<vmod::digital_connector_state> conn_state = std::make_unique<vmod::digital_connector_state>();
    std::unique_ptr<vmod::crtc_state> cs = std::make_unique<vmod::crtc_state>();

    lc_port(vmod::vyra_device* dev, vmod::intel_crtc* crtc, vmod::port port = vmod::PORT_B)
    {
        dig->encoder.base.dev = &dev->drm;
        dig->encoder.type = vmod::INTEL_OUTPUT_DP;
        dig->encoder.port = port;
        dig->max_lane_count = 4;
        dig->tc_mode = vmod::TC_PORT_LEGACY;
        vmod::intel_dp* d = dp();
        d->source_rates = lc_source_rates;
        d->num_source_rates = 6;
        // The order matters from here on: the receiver capability bytes give the sink rates, sink
        // and source rates give the common rates, and the link limits are reset to the best of
        // those. A test that wants a lower rate or lane limit must therefore set it after
        // construction.
        d->dpcd[vmod::DP_DPCD_REV] = 0x14;
        d->dpcd[vmod::DP_MAX_LINK_RATE] = vmod::DP_LINK_BW_5_4;
        d->dpcd[vmod::DP_MAX_LANE_COUNT] = 4;
        vmod::intel_dp_fill_sink_rates(d);
        vmod::intel_dp_compute_common_rates(d);
        vmod::intel_dp_reset_link_limits(d);
        connector->base.dev = &dev->drm;
        connector->encoder = &dig->encoder;
        d->connector = connector.get();
        conn_state->base.connector = &connector->base;
        // 8 bits per component and the 24 bpp pipe below agree: 3 x 8 = 24 is where the search for
        // a bpp starts.
        conn_state->base.max_requested_bpc = 8;
        cs->uapi.crtc = &crtc->base;
        // The cast relies on the transcoder of a pipe having the same number as the pipe.
        cs->cpu_transcoder = static_cast<vmod::transcoder>(crtc->pipe);
        cs->pipe_bpp = 24;
        cs->hw.adjusted_mode = lc_mode_4k();
        cs->pipe_src_w = 3840;
        cs->pipe_src_h = 2160;
    }
    vmod::intel_dp* dp() { return &dig->dp; }

    // A DSC 1.1 sink of 8 bpc RGB, 2560-pixel slices, 1, 2 or 4 slices a
    // line, 9-bit line buffers, with FEC.
    void give_dsc_sink()
    {
        u8* c = dp()->dsc_caps;
        c[0] = vmod::DP_DSC_DECOMPRESSION_IS_SUPPORTED;
        c[vmod::DP_DSC_REV] = 0x11;
        // A bit mask of slice counts: bits 0, 1 and 3 stand for 1, 2 and 4 slices. A test that
        // wants 8 slices adds bit 5, giving 0x2b.
        c[vmod::DP_DSC_SLICE_CAP_1] = 0x0b;
        // Zero is a real value here, not a missing one: it encodes the 9-bit depth that the
        // compression test expects back as line_buf_depth 9.
        c[vmod::DP_DSC_LINE_BUF_BIT_DEPTH] = 0;
        c[vmod::DP_DSC_BLK_PREDICTION_SUPPORT] = 1;
        c[vmod::DP_DSC_DEC_COLOR_FORMAT_CAP] = vmod::DP_DSC_RGB;
        c[vmod::DP_DSC_DEC_COLOR_DEPTH_CAP] = 0x02;
        // In units of 320 pixels, so 8 x 320 = 2560.
        c[vmod::DP_DSC_MAX_SLICE_WIDTH] = 8;
        dp()->fec_caps = vmod::DP_FEC_CAPABLE;
    }

    // Runs the whole mode computation on this port. The answer is left in cs, and the return value
    // is 0 or a negative errno, so the fields of cs mean something only after a 0.
    int compute() { return vmod::intel_dp_compute_output_state(&dig->encoder, cs.get(), &conn_state->base); }
};

class DpLinkConfig : public DisplayTest {};

// At 24 bpp the next best choices, 270000 x 4 and 540000 x 2, both carry 1080000, well short of
// the 1782000 needed. The nonzero link N shows that the M/N ratios were computed too, and not just
// the link chosen.
TEST_F(DpLinkConfig, A4kModeFitsFourLanesAt540WithoutCompression)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        lc_port p(dev, crtc_of(dev, 0));
        ASSERT_EQ(p.compute(), 0);
        // (594000 x 24 + 7) / 8 = 1782000 fits 540000 x 4 = 2160000; the
        // lower rates and fewer lanes do not.
        EXPECT_EQ(p.cs->pipe_bpp, 24);
        EXPECT_EQ(p.cs->port_clock, 540000);
        EXPECT_EQ(p.cs->lane_count, 4);
        EXPECT_FALSE(p.cs->dsc.compression_enable);
        EXPECT_NE(p.cs->dp_m_n.link_n, 0u);
    });
}

TEST_F(DpLinkConfig, SearchPrefersHighestBppThenLowestRateThenFewestLanes)
{
    // One row per search. A bpp of 0 marks a mode that must be refused, and its rate and lanes are
    // then not looked at.
    struct search_case {
        int clock;
        int rate_limit;
        bool edp_max;
        int bpp, rate, lanes;
    };
    // At 148500 and 24 bpp the stream needs 445500. Rates are tried from the lowest: 162000 x 2 =
    // 324000 is short, 162000 x 4 = 648000 fits, so 270000 x 2 is never reached. With the rate
    // limited to 270000, the link carries at most 1080000: 594000 needs 1336500 even at 18 bpp and
    // is refused, while 297000 needs 891000 and fits on four lanes.
    const search_case cases[] = {
        // 148500 x 24: 445500 fits 270000 x 2 before 162000 x 4.
        {148500, 540000, false, 24, 162000, 4},
        {148500, 540000, true, 24, 540000, 4},  // eDP 1.3: only the highest
        // Fallback lowered the rate: 594000 drops to 18 bpp at 270000 x 4.
        {594000, 270000, false, 0, 0, 0},
        {297000, 270000, false, 24, 270000, 4},
    };
    run_with_crtcs([&](vmod::vyra_device* dev) {
        for (const search_case& c : cases) {
            lc_port p(dev, crtc_of(dev, 0));
            // The computation reads the crtc_ clock, so this is the copy to change. The resolution
            // stays at 4K, which does not matter to a search that weighs clock and bpp alone.
            p.cs->hw.adjusted_mode.crtc_clock = c.clock;
            p.dp()->rate_limit = c.rate_limit;
            p.dp()->edp_max_params = c.edp_max;
            const int err = p.compute();
            if (!c.bpp) {
                EXPECT_EQ(err, -EINVAL) << c.clock;
                continue;
            }
            ASSERT_EQ(err, 0) << c.clock;
            EXPECT_EQ(p.cs->pipe_bpp, c.bpp) << c.clock;
            EXPECT_EQ(p.cs->port_clock, c.rate) << c.clock;
            EXPECT_EQ(p.cs->lane_count, c.lanes) << c.clock;
        }
    });
}

// Machine for the version 12 cases, where the compressed bpp has to be one of a few fixed values.
// The engine register tests derive from it, and the mode validation test uses it directly.
class DpCompressionTgl : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

// Two lanes cannot carry 4K even at 18 bpp (1336500 > 1080000): the
// state compresses 24 bpp to 12 over 540000 x 2 with FEC, 2 slices.
TEST_F(DpCompressionTgl, ALaneLimitOfTwoCompressesTheStream)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        // The two ceilings are set by hand before computing, so the outcome does not depend on
        // what the simulated device reports. The dot clock limit is twice the core clock limit,
        // and 594000 lies below both.
        dev->max_cdclk_khz = 652800;
        dev->max_dotclock_khz = 1305600;
        lc_port p(dev, crtc_of(dev, 0));
        p.give_dsc_sink();
        // Lowered after the constructor has reset the limits to four lanes. This alone rules out
        // the uncompressed stream, since the sink still reports four lanes at 540000.
        p.dp()->lane_limit = 2;
        ASSERT_EQ(p.compute(), 0);
        EXPECT_TRUE(p.cs->dsc.compression_enable);
        EXPECT_TRUE(p.cs->fec_enable);
        EXPECT_EQ(p.cs->pipe_bpp, 24);
        // Two lanes at 540000 carry 8640000 kbit/s. The 594000 clock grows to about 610950 with
        // the error correction overhead, which leaves 14.1 bits per pixel. Version 12 cannot use
        // 14, and the next lower value it takes is 12.
        EXPECT_EQ(p.cs->dsc.compressed_bpp, 12);
        // Slices may be 2560 pixels wide at most, so a line of 3840 needs two, each 1920 wide.
        EXPECT_EQ(p.cs->dsc.slice_count, 2);
        EXPECT_FALSE(p.cs->dsc.dsc_split);
        EXPECT_EQ(p.cs->port_clock, 540000);
        EXPECT_EQ(p.cs->lane_count, 2);
        EXPECT_EQ(p.cs->dsc.config.slice_width, 1920);
        // 2160 lines divide evenly into 270 slices of 8. The engine test finds the same 270, less
        // one, in a register.
        EXPECT_EQ(p.cs->dsc.config.slice_height, 8);
        EXPECT_EQ(p.cs->dsc.config.line_buf_depth, 9);

        // Without FEC a DP sink cannot take the compressed stream.
        lc_port q(dev, crtc_of(dev, 0));
        q.give_dsc_sink();
        q.dp()->fec_caps = 0;
        q.dp()->lane_limit = 2;
        // Uncompressed is no way out either with two lanes, so the whole computation fails instead
        // of falling back to a lower bpp.
        EXPECT_EQ(q.compute(), -EINVAL);
    });
}

TEST_F(DpCompressionTgl, SliceCountsAndCompressedBppFollowClockWidthAndJoiner)
{
    // Inputs for one slice count query. The widest slice is given in 320-pixel units, and an
    // expected 0 means that no count suits both source and sink.
    struct slice_case {
        int clock, width;
        bool bigjoiner;
        u8 sink_slices;  // DP_DSC_SLICE_CAP_1
        u8 max_width_units;
        int expected;
    };
    // A count must satisfy the clock and the width at once, and the smallest that does wins. 5120
    // / 2560 gives 2 in the first row. In the last row 7 units make 2240 pixels, below the 2560
    // the source asks for, so the answer is 0 even though a 1920-pixel line would fit in one
    // slice.
    const slice_case slices[] = {
        {594000, 5120, false, 0x0b, 8, 2},     // 2560-pixel slices: at least 2
        {3000000, 3840, false, 0x0b, 8, 0},    // needs 8, 4 is the most without the joiner
        {3000000, 3840, true, 0x2b, 8, 8},     // with it 8 when the sink has 8
        {300000, 1920, true, 0x0b, 8, 4},      // never 2 with the joiner
        {300000, 1920, false, 0x0b, 7, 0},     // 2240-pixel slices are too narrow
    };
    run_with_crtcs([&](vmod::vyra_device* dev) {
        for (const slice_case& c : slices) {
            lc_port p(dev, crtc_of(dev, 0));
            p.give_dsc_sink();
            p.dp()->dsc_caps[vmod::DP_DSC_SLICE_CAP_1] = c.sink_slices;
            p.dp()->dsc_caps[vmod::DP_DSC_MAX_SLICE_WIDTH] = c.max_width_units;
            EXPECT_EQ(vmod::intel_dp_dsc_slice_count(p.dp(), c.clock, c.width, c.bigjoiner), c.expected)
                << c.clock << " " << c.width;
        }
        // Version 12 rounds down to 6, 8, 10, 12 or 15; 4K at 540000 x 4:
        // link 28, line buffers 61440 / 3840 = 16.
        EXPECT_EQ(vmod::intel_dp_dsc_output_bpp(dev, 540000, 4, 594000, 3840, false, 24), 15 * 16);
        // One lane at 162000 leaves about 2 bits per pixel, below the smallest version 12 value of
        // 6. The function reports that as 0, which callers have to treat as failure. Its other
        // results are in sixteenths of a bit, hence the factor 16 in the expectations.
        EXPECT_EQ(vmod::intel_dp_dsc_output_bpp(dev, 162000, 1, 594000, 3840, false, 24), 0);
        // The sink decodes 8 bpc only, whatever is asked for.
        lc_port e(dev, crtc_of(dev, 0));
        e.give_dsc_sink();
        // The request is an upper bound in bits per component and the result is bits per pixel.
        // Asked for 12, the sink's 8 is the best on offer, 3 x 8 = 24. Asked for 6, the sink has
        // nothing that low and the result is 0.
        EXPECT_EQ(vmod::intel_dp_dsc_input_bpp(e.dp(), 12), 24);
        EXPECT_EQ(vmod::intel_dp_dsc_input_bpp(e.dp(), 6), 0);
    });
}

// Machine for the version 13 cases, which are free of the fixed bpp list and work out rate control
// instead of looking it up.
class DpCompressionAdlp : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x46a6), 0x4621); }
};

TEST_F(DpCompressionAdlp, Version13TakesAnyWholeBppBelowThePipe)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        // The smallest of three bounds decides: the link allows 28, the line buffers 61440 / 3840
        // = 16, and the result must stay below the pipe's bpp. At a 24 bpp pipe the buffers win
        // with 16; at 12 the last bound wins with 11, which version 12 could not have used.
        EXPECT_EQ(vmod::intel_dp_dsc_output_bpp(dev, 540000, 4, 594000, 3840, false, 24), 16 * 16);
        EXPECT_EQ(vmod::intel_dp_dsc_output_bpp(dev, 540000, 4, 594000, 3840, false, 12), 11 * 16);
    });
}

// ---------------------------------------------------------------------------
// The engines' registers for a 3840x2160 stream at 8 bpp, 8 bpc, two
// slices a line, on pipe B.

// The pipe B state with its stream configuration as the DP code leaves it.
std::unique_ptr<vmod::crtc_state> lc_dsc_state(vmod::vyra_device* dev, int bpp)
{
    // Only the inputs to the rate control step are filled in here. Callers still have to run
    // intel_vdsc_compute_rc_params, and drm_dsc_calc_rc_params as well before programming the
    // engines. The CRTC index 1 and TRANSCODER_B must name the same pipe, since the register
    // offsets checked below are those of pipe B.
    auto cs = std::make_unique<vmod::crtc_state>();
    cs->uapi.crtc = &crtc_of(dev, 1)->base;
    cs->cpu_transcoder = vmod::TRANSCODER_B;
    cs->hw.adjusted_mode = lc_mode_4k();
    cs->pipe_bpp = 24;
    cs->dsc.compression_enable = true;
    // Whole bits here, while the engine register takes sixteenths: 8 becomes the 128 expected in
    // lc_expect_engine.
    cs->dsc.compressed_bpp = static_cast<u16>(bpp);
    cs->dsc.slice_count = 2;
    vmod::dsc_stream_config* c = &cs->dsc.config;
    c->slice_count = 2;
    c->slice_height = 8;
    c->rc_model_size = 8192;
    c->dsc_version_major = 1;
    c->dsc_version_minor = 1;
    c->line_buf_depth = 9;
    c->convert_rgb = true;
    c->block_pred_enable = true;
    return cs;
}

// The last data packet handed to the port's infoframe hook. The hook is a plain function pointer
// and cannot capture anything, so the packet goes through the file-wide lc_sdp. It is overwritten
// by each packet and not cleared between tests, so it can be trusted only right after a
// programming call.
struct sdp_capture {
    unsigned int type = 0;
    std::vector<u8> bytes;
};
sdp_capture lc_sdp;

void lc_infoframe_write(vmod::intel_encoder*, const vmod::crtc_state*, unsigned int type, const void* frame,
                        vmod::usize len)
{
    // The bytes are copied, so the later checks do not depend on how long the caller keeps its
    // buffer.
    lc_sdp.type = type;
    lc_sdp.bytes.assign(static_cast<const u8*>(frame), static_cast<const u8*>(frame) + len);
}

// Checks the writes made since trace position from, for one engine on pipe B. The caller passes
// range14, the last rate control range, because it is the value that differs between the table of
// version 12 and the computation of version 13.
void lc_expect_engine(sim::gpu::regfile& regs, size_t from, u32 range14)
{
    constexpr u32 pps = 0x78270;  // pipe B, engine 0
    auto last = [&](u32 offset) {
        std::vector<u32> w = writes_of(regs, offset, from);
        // A register that was never written gives a marker instead of 0. Otherwise the checks that
        // expect 0, such as the one for DSS_CTL1, would pass without a write.
        return w.empty() ? 0xdeadbeefu : w.back();
    };
    EXPECT_EQ(last(pps + 0), 0x00039811u);  // version 1.1, 8 bpc, 9-bit buffers, prediction, RGB
    EXPECT_EQ(last(pps + 4), 128u);          // 8 bpp in 1/16
    EXPECT_EQ(last(pps + 8), 3840u << 16 | 2160u);
    EXPECT_EQ(last(pps + 12), 1920u << 16 | 8u);
    // Half of the 8192-bit rate control model at 8 bpp: 8192 / 16 = 512. The upper half of the
    // register holds another value, so it is masked off.
    EXPECT_EQ(last(pps + 16) & 0xffff, 512u);  // transmission delay
    // The scale of 32 follows from the model size and the initial offset: 8 x 8192 / (8192 - 6144)
    // = 32.
    EXPECT_EQ(last(pps + 24), 0x0c030c20u);   // flatness 12/3, first line 12, scale 32
    EXPECT_EQ(last(pps + 32) >> 16, 6144u);
    EXPECT_EQ(last(pps + 36), 0x00062000u);   // edge factor 6, model 8192
    EXPECT_EQ(last(pps + 40), 0x00330b0bu);
    // 269 is the 2160 / 8 = 270 rows of slices less one. 1920 is the size in bytes of one slice
    // line: 1920 pixels x 8 bpp / 8.
    EXPECT_EQ(last(0x782b0), 269u << 20 | 1u << 16 | 1920u);
    // Thresholds are stored in units of 64 with the lowest one in the lowest byte: 896 / 64 = 14 =
    // 0x0e, up to 3584 / 64 = 56 = 0x38.
    EXPECT_EQ(last(0x78254), 0x382a1c0eu);     // thresholds 896 .. 3584 >> 6
    // Two ranges share a word, the even one in the low half. Each is packed as offset << 10,
    // maximum << 5, minimum, so {0,4,2} becomes 2 << 10 | 4 << 5 = 0x880.
    EXPECT_EQ(last(0x78208), 0x00800880u);     // {0,4,2} {0,4,0}
    // Range 14 is the last one and has no partner, so the upper half of its word stays 0.
    EXPECT_EQ(last(0x78224), range14);
    EXPECT_EQ(last(0x78200), 0u);              // DSS_CTL1: one engine, no joiner
    EXPECT_EQ(last(0x78204), 0x80000000u);     // DSS_CTL2: left branch
    EXPECT_TRUE(writes_of(regs, 0x78370, from).empty());  // engine 1 untouched
    EXPECT_EQ(lc_sdp.type, vmod::DP_SDP_PPS);
    // A 4-byte header and the 128-byte picture parameter set. The assertion also guards the
    // indexing below, but a failure leaves just this helper and the calling test goes on. Header
    // byte 2 holds the payload length less one, 127 = 0x7f.
    ASSERT_EQ(lc_sdp.bytes.size(), 132u);
    EXPECT_EQ(lc_sdp.bytes[1], 0x10);
    EXPECT_EQ(lc_sdp.bytes[2], 0x7f);
}

// Runs the steps in the order they depend on each other: rate control parameters, then the values
// derived from them, then the registers. The caller must have switched on trace recording first,
// or no writes are found.
void lc_program(vmod::vyra_device* dev, sim::gpu::regfile& regs, int bpp, u32 range14)
{
    auto cs = lc_dsc_state(dev, bpp);
    auto dig = std::make_unique<vmod::digital_port>();
    dig->encoder.base.dev = &dev->drm;
    dig->encoder.type = vmod::INTEL_OUTPUT_DP;
    dig->infoframe_write = lc_infoframe_write;
    ASSERT_EQ(vmod::intel_vdsc_compute_rc_params(&dig->encoder, cs.get()), 0);
    ASSERT_EQ(vmod::drm_dsc_calc_rc_params(&cs->dsc.config), 0);
    // Taken right before programming, so writes from device setup or an earlier call are not
    // mistaken for this one's.
    const size_t from = regs.trace().size();
    vmod::intel_vdsc_program_and_enable(&dig->encoder, cs.get());
    lc_expect_engine(regs, from, range14);
}

class DscEngineTgl : public DpCompressionTgl {};
class DscEngineAdlp : public DpCompressionAdlp {};

TEST_F(DscEngineTgl, FourKAt8BppProgramsTheTableValues)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        sim::gpu::regfile& regs = sim::gpu::find_gpu(machine())->regs();
        regs.record_trace(true, true);
        // Range 14 {13, 15, -12}.
        lc_program(dev, regs, 8, 52u << 10 | 15u << 5 | 13u);

        // No table row for 9 bpp before version 13.
        auto cs = lc_dsc_state(dev, 9);
        vmod::digital_port dig{};
        dig.encoder.base.dev = &dev->drm;
        EXPECT_EQ(vmod::intel_vdsc_compute_rc_params(&dig.encoder, cs.get()), -EINVAL);
    });
}

TEST_F(DscEngineAdlp, FourKAt8BppProgramsComputedRateControl)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        sim::gpu::regfile& regs = sim::gpu::find_gpu(machine())->regs();
        regs.record_trace(true, true);
        // Range 14 from the QP tables {12, 13} and offset -12.
        lc_program(dev, regs, 8, 52u << 10 | 13u << 5 | 12u);

        // 9 bpp: offset 6144 - 256, delay ceil(8192 / 18).
        auto cs = lc_dsc_state(dev, 9);
        vmod::digital_port dig{};
        dig.encoder.base.dev = &dev->drm;
        ASSERT_EQ(vmod::intel_vdsc_compute_rc_params(&dig.encoder, cs.get()), 0);
        // One bit above 8 bpp lowers the initial offset by 256, from 6144 to 5888. The delay is
        // again half the model over the bpp, 8192 / 18 = 455.1, rounded up to 456.
        EXPECT_EQ(cs->dsc.config.initial_offset, 5888);
        EXPECT_EQ(cs->dsc.config.initial_xmit_delay, 456);
        // 6 bpp lowers the last two thresholds; 10 bpc keeps 48-bit words.
        cs = lc_dsc_state(dev, 6);
        cs->pipe_bpp = 30;
        ASSERT_EQ(vmod::intel_vdsc_compute_rc_params(&dig.encoder, cs.get()), 0);
        // In units of 64 these are 7936 and 8000, still in rising order and below the 8192 of the
        // model.
        EXPECT_EQ(cs->dsc.config.rc_buf_thresh[12], 124);
        EXPECT_EQ(cs->dsc.config.rc_buf_thresh[13], 125);
        EXPECT_EQ(cs->dsc.config.mux_word_size, 48);
    });
}

TEST_F(DscEngineAdlp, SplitJoinedStreamsQuarterThePictureAndTurnOff)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        sim::gpu::regfile& regs = sim::gpu::find_gpu(machine())->regs();
        regs.record_trace(true, true);
        auto cs = lc_dsc_state(dev, 8);
        // Two engines on each of two joined pipes share the line, so each one takes 3840 / 4 = 960
        // pixels at the full height of 2160.
        cs->dsc.dsc_split = true;
        cs->bigjoiner = true;
        cs->bigjoiner_slave = true;
        auto dig = std::make_unique<vmod::digital_port>();
        dig->encoder.base.dev = &dev->drm;
        ASSERT_EQ(vmod::intel_vdsc_compute_rc_params(&dig->encoder, cs.get()), 0);
        ASSERT_EQ(vmod::drm_dsc_calc_rc_params(&cs->dsc.config), 0);
        const size_t from = regs.trace().size();
        // The slave pipe is programmed without an encoder, so this path must not reach for one,
        // for instance to send the parameter packet. The packet is not checked here for the same
        // reason.
        vmod::intel_vdsc_program_and_enable(nullptr, cs.get());
        // Comparing the whole list of writes also proves that each register is written exactly
        // once. The second engine's registers sit 0x100 above the first's.
        EXPECT_EQ(writes_of(regs, 0x78278, from), (std::vector<u32>{960u << 16 | 2160u}));
        EXPECT_EQ(writes_of(regs, 0x78378, from), (std::vector<u32>{960u << 16 | 2160u}));
        // Slave of a big joiner, split: no master bit.
        EXPECT_EQ(writes_of(regs, 0x78200, from), (std::vector<u32>{0x60000000u}));
        // The left branch bit seen in the single engine case, plus the bit for the right branch,
        // as both engines run.
        EXPECT_EQ(writes_of(regs, 0x78204, from), (std::vector<u32>{0x80008000u}));
        // A new trace position, so that the zeros below come from turning off and not from the
        // programming above.
        const size_t off = regs.trace().size();
        vmod::intel_vdsc_turn_off(cs.get());
        EXPECT_EQ(writes_of(regs, 0x78200, off), (std::vector<u32>{0u}));
        EXPECT_EQ(writes_of(regs, 0x78204, off), (std::vector<u32>{0u}));
    });
}

// ---------------------------------------------------------------------------
// Panel fitters.

struct pfit_case {
    int src_w, src_h, panel_w, panel_h;
    u32 scaling;
    bool ycbcr420;
    int result;
    bool enabled;
    // The window as edges, not as position and size: x1, y1, then x2, y2 just past the last pixel.
    vmod::drm_kms_rect dst;
};

class PanelFitter : public DisplayTest {};

TEST_F(PanelFitter, PchWindowsPerScalingMode)
{
    // The aspect rows scale to the tighter side and centre the rest. 1024x768 at 1080 lines is
    // 1440 wide, leaving (1920 - 1440) / 2 = 240 on each side, so the window runs from 240 to
    // 1680. 1920x800 already fills the width and gets bars of (1080 - 800) / 2 = 140 lines.
    // Centring does not scale: (1366 - 800) / 2 = 283. Equal sizes need no fitter, except for
    // YCbCr 4:2:0 output, which goes through it even at 1:1.
    const pfit_case cases[] = {
        {1024, 768, 1920, 1080, vmod::DRM_MODE_SCALE_ASPECT, false, 0, true, {240, 0, 1680, 1080}},
        {1280, 1024, 1920, 1080, vmod::DRM_MODE_SCALE_ASPECT, false, 0, true, {285, 0, 1635, 1080}},
        {1920, 1200, 1920, 1080, vmod::DRM_MODE_SCALE_ASPECT, false, 0, true, {96, 0, 1824, 1080}},
        {1920, 800, 1920, 1080, vmod::DRM_MODE_SCALE_ASPECT, false, 0, true, {0, 140, 1920, 940}},
        {800, 600, 1366, 768, vmod::DRM_MODE_SCALE_CENTER, false, 0, true, {283, 84, 1083, 684}},
        {1280, 720, 1920, 1080, vmod::DRM_MODE_SCALE_FULLSCREEN, false, 0, true, {0, 0, 1920, 1080}},
        {1920, 1080, 1920, 1080, vmod::DRM_MODE_SCALE_FULLSCREEN, false, 0, false, {0, 0, 0, 0}},
        {1920, 1080, 1920, 1080, vmod::DRM_MODE_SCALE_FULLSCREEN, true, 0, true, {0, 0, 1920, 1080}},
        {1280, 720, 1920, 1080, 4, false, -EINVAL, false, {0, 0, 0, 0}},
    };
    warnings_expected = true;  // the unknown scaling mode warns
    run_with_crtcs([&](vmod::vyra_device* dev) {
        for (const pfit_case& c : cases) {
            // A new state for each row, so a disabled or refused case shows an untouched window
            // and not the one of the row before.
            auto cs = std::make_unique<vmod::crtc_state>();
            cs->uapi.crtc = &crtc_of(dev, 0)->base;
            cs->pipe_src_w = c.src_w;
            cs->pipe_src_h = c.src_h;
            cs->hw.adjusted_mode.crtc_hdisplay = static_cast<u16>(c.panel_w);
            cs->hw.adjusted_mode.crtc_vdisplay = static_cast<u16>(c.panel_h);
            cs->output_format = c.ycbcr420 ? vmod::INTEL_OUTPUT_FORMAT_YCBCR420 : vmod::INTEL_OUTPUT_FORMAT_RGB;
            vmod::drm_kms_connector_state conn{};
            conn.scaling_mode = c.scaling;
            EXPECT_EQ(vmod::intel_panel_pch_pfit_compute(cs.get(), &conn), c.result) << c.src_w << "x" << c.src_h;
            EXPECT_EQ(cs->pch_pfit.enabled, c.enabled) << c.src_w << "x" << c.src_h;
            const vmod::drm_kms_rect& d = cs->pch_pfit.dst;
            EXPECT_EQ((std::vector<int>{d.x1, d.y1, d.x2, d.y2}),
                      (std::vector<int>{c.dst.x1, c.dst.y1, c.dst.x2, c.dst.y2}))
                << c.src_w << "x" << c.src_h << " mode " << c.scaling;
        }
    });
}

// Scaling mode "none" with a source of another size than the panel warns
// for each dimension that differs, then fills the panel as full screen.
TEST_F(PanelFitter, NoScalingOfAnotherSizeWarnsPerDimension)
{
    // The middle and last rows differ from the panel in one dimension each, which shows that the
    // two warnings are independent.
    const struct {
        int src_w, src_h;
        bool width_warns, height_warns;
    } cases[] = {{1280, 720, true, true}, {1920, 720, false, true}, {1280, 1080, true, false}};
    warnings_expected = true;
    run_with_crtcs([&](vmod::vyra_device* dev) {
        for (const auto& c : cases) {
            // Cleared for each row, because a warning left from an earlier row would satisfy the
            // checks below.
            machine().debug_board().clear();
            auto cs = std::make_unique<vmod::crtc_state>();
            cs->uapi.crtc = &crtc_of(dev, 0)->base;
            cs->pipe_src_w = c.src_w;
            cs->pipe_src_h = c.src_h;
            cs->hw.adjusted_mode.crtc_hdisplay = 1920;
            cs->hw.adjusted_mode.crtc_vdisplay = 1080;
            vmod::drm_kms_connector_state conn{};
            conn.scaling_mode = vmod::DRM_MODE_SCALE_NONE;
            EXPECT_EQ(vmod::intel_panel_pch_pfit_compute(cs.get(), &conn), 0);
            EXPECT_TRUE(cs->pch_pfit.enabled);
            const vmod::drm_kms_rect& d = cs->pch_pfit.dst;
            EXPECT_EQ((std::vector<int>{d.x1, d.y1, d.x2, d.y2}), (std::vector<int>{0, 0, 1920, 1080}));
            // The warning prints its condition as written in the source, so renaming a variable in
            // the fitter code means changing these strings too.
            EXPECT_EQ(board_has("WARN_ON(adjusted_mode->crtc_hdisplay != crtc_state->pipe_src_w)"), c.width_warns)
                << c.src_w << "x" << c.src_h << board();
            EXPECT_EQ(board_has("WARN_ON(adjusted_mode->crtc_vdisplay != crtc_state->pipe_src_h)"), c.height_warns)
                << c.src_w << "x" << c.src_h;
        }
    });
}

TEST_F(PanelFitter, GmchControlAndRatiosBeforeAndFromVersion4)
{
    struct gmch_case {
        const vmod::device_info_record* info;
        int src_w, src_h;
        u32 scaling;
        int bpp;
        u32 control, ratios, border;
    };
    // Aspect is judged by cross products against the 1024x768 panel. For 800x600, 800 x 768 equals
    // 1024 x 600, so no bars are needed. 640x400 scales to 1024x640, and the ratio is a 12-bit
    // fraction, 640 x 4096 / 1024 = 2560, placed at bits 4 and 20. On version 4, 1280x720 is wider
    // than the panel's shape and 640x768 narrower, which select different modes.
    const gmch_case cases[] = {
        // Native size, 18 bpp before version 4: dithering only.
        {&vmod::i830_info, 1024, 768, vmod::DRM_MODE_SCALE_ASPECT, 18, 1u << 3, 0, 0},
        // 800x600 on 1024x768 keeps the aspect: both auto-scales.
        {&vmod::i830_info, 800, 600, vmod::DRM_MODE_SCALE_ASPECT, 24, 0x80000660, 0, 0},
        // 640x400 is letter-boxed: ratio 640 / 1024.
        {&vmod::i830_info, 640, 400, vmod::DRM_MODE_SCALE_ASPECT, 24, 0x80000440, 2560u << 4 | 2560u << 20, 0x8000},
        {&vmod::i830_info, 800, 600, vmod::DRM_MODE_SCALE_CENTER, 24, 0, 0, 0x8000},
        // Version 4 (G45 family): the hardware's own modes, with the pipe.
        {&vmod::g45_info, 640, 480, vmod::DRM_MODE_SCALE_FULLSCREEN, 24, 0x80000000 | 1u << 29, 0, 0},
        {&vmod::g45_info, 1280, 720, vmod::DRM_MODE_SCALE_ASPECT, 24, 0x8c000000 | 1u << 29, 0, 0},
        {&vmod::g45_info, 640, 768, vmod::DRM_MODE_SCALE_ASPECT, 24, 0x88000000 | 1u << 29, 0, 0},
    };
    for (const gmch_case& c : cases) {
        // The device generation is fixed at setup, so each row brings up a device of its own.
        device_setup setup;
        setup.info = c.info;
        run_with_crtcs(
            [&](vmod::vyra_device* dev) {
                auto cs = std::make_unique<vmod::crtc_state>();
                // Pipe index 1 makes the pipe field visible in the expected control values as 1 <<
                // 29; with pipe 0 a missing field would go unnoticed.
                cs->uapi.crtc = &crtc_of(dev, 1)->base;
                cs->pipe_src_w = c.src_w;
                cs->pipe_src_h = c.src_h;
                cs->pipe_bpp = c.bpp;
                // Complete timings first, then just the active size is cut down to the 1024x768
                // panel. The sync and blanking fields keep their 4K values.
                cs->hw.adjusted_mode = lc_mode_4k();
                cs->hw.adjusted_mode.crtc_hdisplay = 1024;
                cs->hw.adjusted_mode.crtc_vdisplay = 768;
                vmod::drm_kms_connector_state conn{};
                conn.scaling_mode = c.scaling;
                ASSERT_EQ(vmod::intel_panel_gmch_pfit_compute(cs.get(), &conn), 0);
                EXPECT_EQ(cs->gmch_pfit.control, c.control) << c.src_w << "x" << c.src_h;
                EXPECT_EQ(cs->gmch_pfit.pgm_ratios, c.ratios) << c.src_w << "x" << c.src_h;
                EXPECT_EQ(cs->gmch_pfit.lvds_border_bits, c.border) << c.src_w << "x" << c.src_h;
            },
            setup);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Mode validation on a Tiger Lake DP port (dot clock 1305600 kHz).

struct valid_case {
    const char* what;
    int hdisplay;
    int clock;
    vmod::u32 flags;
    int lane_limit;
    bool dsc_sink;
    int dot_clock_max;  // downstream converter, 0: none
    vmod::drm_mode_status expected;
};

TEST_F(DpCompressionTgl, ModeValidityFollowsLinkJoinerAndConverterLimits)
{
    // Each row breaks one limit and stays within the others. 4K on two lanes fails on bandwidth,
    // 1336500 against 1080000 at 18 bpp. The 5121-wide mode needs just 675000 at 18 bpp, so its
    // refusal comes from the width and not the link. The converter row would fit the link as well,
    // but its 300000 exceeds the adapter's 200000.
    const valid_case cases[] = {
        {"double scan", 1920, 148500, vmod::DRM_MODE_FLAG_DBLSCAN, 4, false, 0, vmod::MODE_NO_DBLESCAN},
        {"double clock", 1920, 148500, vmod::DRM_MODE_FLAG_DBLCLK, 4, false, 0, vmod::MODE_H_ILLEGAL},
        {"too slow", 640, 9000, 0, 4, false, 0, vmod::MODE_CLOCK_LOW},
        {"4K on four lanes", 3840, 594000, 0, 4, false, 0, vmod::MODE_OK},
        {"4K on two lanes", 3840, 594000, 0, 2, false, 0, vmod::MODE_CLOCK_HIGH},
        {"4K on two lanes, compressed", 3840, 594000, 0, 2, true, 0, vmod::MODE_OK},
        // Wider than 5120: two pipes, which version 12 joins only with
        // compression.
        {"5121 wide", 5121, 300000, 0, 4, false, 0, vmod::MODE_CLOCK_HIGH},
        {"5121 wide, compressed", 5121, 300000, 0, 4, true, 0, vmod::MODE_OK},
        {"above the converter", 1920, 300000, 0, 4, false, 200000, vmod::MODE_CLOCK_HIGH},
    };
    run_with_crtcs([&](vmod::vyra_device* dev) {
        dev->max_cdclk_khz = 652800;
        dev->max_dotclock_khz = 1305600;
        for (const valid_case& c : cases) {
            lc_port p(dev, crtc_of(dev, 0));
            if (c.dsc_sink)
                p.give_dsc_sink();
            p.dp()->lane_limit = c.lane_limit;
            p.dp()->downstream_limits.dot_clock_max = c.dot_clock_max;
            vmod::drm_kms_mode m = lc_mode_4k();
            // The check looks at the plain fields of the mode, unlike the state computation, so
            // these are the ones to change.
            m.hdisplay = static_cast<u16>(c.hdisplay);
            m.vdisplay = 1080;
            m.clock = c.clock;
            m.flags = c.flags;
            EXPECT_EQ(vmod::intel_dp_connector_check_mode(&p.connector->base, &m), c.expected) << c.what;
        }
    });
}

struct boot_case {
    const char* what;
    int port_clock;
    bool compressed;
    bool psr_sink, psr_source;
    bool kept;
    vmod::u8 changed;
    const char* message;  // nullptr: none of the three
};

// A DP output found running at load keeps its state only when the driver
// could have computed it: a known rate, no compression, no PSR to set up.
// The older ports' hook and the DDI one answer alike for a DP state.
TEST_F(DpLinkConfig, BootStateIsKeptOnlyWithoutUnknownRateCompressionOrPsr)
{
    // 243000 is missing from the rates common to source and sink, while the compressed row uses
    // the valid 540000, so that compression alone causes its refusal. PSR counts only when panel
    // and port both support it, hence the two rows with one side each that keep the state.
    const boot_case cases[] = {
        {"plain", 270000, false, false, false, true, 0, nullptr},
        {"unknown rate", 243000, false, false, false, false, vmod::DRM_CRTC_CONNECTORS_CHANGED,
         "Forcing full modeset due to unsupported link rate\n"},
        {"compressed", 540000, true, false, false, false, vmod::DRM_CRTC_MODE_CHANGED,
         "Forcing full modeset due to DSC being enabled\n"},
        {"PSR panel and port", 270000, false, true, true, false, vmod::DRM_CRTC_MODE_CHANGED,
         "Forcing full modeset to compute PSR state\n"},
        {"PSR panel only", 270000, false, true, false, true, 0, nullptr},
        {"PSR port only", 270000, false, false, true, true, 0, nullptr},
    };
    const char* messages[] = {"Forcing full modeset due to unsupported link rate\n",
                              "Forcing full modeset due to DSC being enabled\n",
                              "Forcing full modeset to compute PSR state\n"};
    // The reasons are checked by their text on the debug board, so the run asks for the KMS debug
    // category.
    run_with_crtcs(
        [&](vmod::vyra_device* dev) {
            using hook = bool (*)(vmod::intel_encoder*, vmod::crtc_state*);
            for (hook check : {vmod::intel_dp_boot_state_fastset_check, vmod::intel_ddi_check_initial_fastset})
                for (const boot_case& c : cases) {
                    lc_port p(dev, crtc_of(dev, 0));
                    // Marks the state as a DisplayPort one, which the DDI hook needs to know since
                    // its ports can drive other outputs too.
                    p.cs->output_types = 1u << vmod::INTEL_OUTPUT_DP;
                    p.cs->port_clock = c.port_clock;
                    p.cs->dsc.compression_enable = c.compressed;
                    p.dp()->psr.sink_support = c.psr_sink;
                    p.dp()->psr.source_support = c.psr_source;
                    // The board is not cleared between rows, so just the text added after this
                    // point belongs to the row.
                    const std::size_t from = board().size();
                    EXPECT_EQ(check(&p.dig->encoder, p.cs.get()), c.kept) << c.what;
                    EXPECT_EQ(p.cs->uapi.changed, c.changed) << c.what;
                    const std::string said = board().substr(from);
                    for (const char* m : messages)
                        EXPECT_EQ(said.find(m) != std::string::npos, c.message == m) << c.what << ": " << m;
                }
        },
        {}, vmod::DRM_DBG_CAT_KMS);
}

// ---------------------------------------------------------------------------
// Panel modes from the probed list.

struct pm_connector {
    // A connector with a hand-made list of probed modes. Modes added to the list and modes
    // returned by the pickers are all owned here and freed in the destructor, which runs while the
    // connector is still alive.
    std::unique_ptr<vmod::driver_connector> c = std::make_unique<vmod::driver_connector>();
    std::vector<vmod::drm_kms_mode*> owned;
    explicit pm_connector(vmod::vyra_device* dev)
    {
        c->base.dev = &dev->drm;
        vmod::list_init(&c->base.probed_modes);
    }
    ~pm_connector()
    {
        for (vmod::drm_kms_mode* m : owned)
            vmod::drm_mode_free(c->base.dev, m);
    }
    void add(int clock, int hdisplay, bool preferred = false)
    {
        // A template on the stack; the list gets a heap copy. Modes are appended, so the order of
        // the calls is the order of the list, which decides the choice when none is preferred.
        vmod::drm_kms_mode m = lc_mode_4k();
        m.clock = clock;
        m.hdisplay = static_cast<u16>(hdisplay);
        m.type = preferred ? vmod::DRM_MODE_TYPE_PREFERRED : 0;
        vmod::drm_mode_make_name(&m);
        vmod::drm_kms_mode* dup = vmod::drm_mode_duplicate(c->base.dev, &m);
        vmod::list_add_tail(&dup->head, &c->base.probed_modes);
        owned.push_back(dup);
    }
    // Takes ownership of a picked mode, which is a separate copy and not an entry of the list; an
    // entry passed here would be freed twice. A null result passes through for the test to check.
    vmod::drm_kms_mode* keep(vmod::drm_kms_mode* m)
    {
        if (m)
            owned.push_back(m);
        return m;
    }
};

TEST_F(PanelFitter, FixedModeIsThePreferredOrFirstAndTheDownclockTheSlowestTwin)
{
    run_with_crtcs([&](vmod::vyra_device* dev) {
        pm_connector empty(dev);
        EXPECT_EQ(vmod::intel_panel_pick_edid_fixed_mode(empty.c.get()), nullptr);

        pm_connector none(dev);
        none.add(594000, 3840);
        none.add(297000, 3840);
        vmod::drm_kms_mode* first = none.keep(vmod::intel_panel_pick_edid_fixed_mode(none.c.get()));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->clock, 594000);
        // Neither mode was added as preferred, so the flag is set by the picker on the copy it
        // returns.
        EXPECT_TRUE(first->type & vmod::DRM_MODE_TYPE_PREFERRED);

        pm_connector pref(dev);
        // The preferred mode stands second, so choosing the first entry would give 594000 and
        // fail. For the downclock, 594000 is faster than the fixed mode and 200000 has another
        // width. That leaves 396000 and 297000, and the slowest wins; its appearing twice makes no
        // difference.
        pref.add(594000, 3840);
        pref.add(533250, 3840, true);
        pref.add(200000, 3000);  // other timings never qualify
        pref.add(297000, 3840);
        pref.add(396000, 3840);
        pref.add(297000, 3840);
        vmod::drm_kms_mode* fixed = pref.keep(vmod::intel_panel_pick_edid_fixed_mode(pref.c.get()));
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->clock, 533250);
        vmod::drm_kms_mode* down = pref.keep(vmod::intel_panel_pick_downclock_mode(pref.c.get(), fixed));
        ASSERT_NE(down, nullptr);
        EXPECT_EQ(down->clock, 297000);
        EXPECT_EQ(down->hdisplay, 3840);

        // Nothing slower with the same timings: no downclock mode.
        pm_connector alone(dev);
        alone.add(594000, 3840, true);
        vmod::drm_kms_mode* only = alone.keep(vmod::intel_panel_pick_edid_fixed_mode(alone.c.get()));
        ASSERT_NE(only, nullptr);
        EXPECT_EQ(vmod::intel_panel_pick_downclock_mode(alone.c.get(), only), nullptr);
    });
}

}  // namespace
