// Pipe and transcoder registers from a pipe configuration and back: the
// timings (interlaced ones with their sync shift), link M/N values with
// their reduction and programming on CPU and PCH transcoders, the pipe's
// configuration words, the panel fitters, the FDI lane split, the IbexPeak
// port sanitising and the GMCH port clock from the PLL's words.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <drm/drm_modes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Takes a plain offset and goes through the driver's own register write, so a test can put a word
// in place that the driver's readout then finds.
void xct_write(vyra_device* dev, u32 offset, u32 value) { intel_de_write(dev, vyra_reg(offset), value); }

// ---------------------------------------------------------------------------
// Timings.

using TranscoderTimings = PipeTestOn<kbl_gpu>;

// 1920x1080 interlaced at 60 fields: the CRTC timings of the whole frame
// (1125 lines, the odd field's extra line counted).
drm_kms_mode xct_mode_1080i()
{
    // The vertical numbers count the lines of one field: 540 of the 1080 active ones, and 563 for
    // half of 1125 rounded up. The horizontal numbers are those of a full line and match the
    // progressive mode, which lets both share the same expected horizontal registers.
    drm_kms_mode m{};
    m.crtc_clock = 74250;
    m.crtc_hdisplay = 1920;
    m.crtc_hblank_start = 1920;
    m.crtc_hsync_start = 2008;
    m.crtc_hsync_end = 2052;
    m.crtc_htotal = m.crtc_hblank_end = 2200;
    m.crtc_vdisplay = 540;
    m.crtc_vblank_start = 540;
    m.crtc_vsync_start = 542;
    m.crtc_vsync_end = 547;
    m.crtc_vtotal = m.crtc_vblank_end = 563;
    m.flags = DRM_MODE_FLAG_INTERLACE;
    return m;
}

drm_kms_mode xct_mode_1080p()
{
    drm_kms_mode m = mode_1080p();
    // The timings under test are the crtc_ fields, so they are derived from the plain mode before
    // it is handed out. Adjust flags of 0 leave the vertical numbers unhalved.
    drm_mode_compute_crtc_timings(&m, 0);
    return m;
}

// Holds only the registers whose values differ between the cases. HTOTAL, HBLANK and HSYNC come
// out the same for each mode here and are checked as literals in the loop.
struct xct_timing_case {
    const char* name;
    drm_kms_mode mode;
    int output_type;
    u32 vtotal_reg;   // VTOTAL as written
    u32 vblank_reg;   // VBLANK as written
    u32 vsync_shift;  // VSYNCSHIFT
};

// Writes the timings from one scratch state and reads them into a second one, so what comes back
// has passed through the registers. The write is also checked word by word, because a matching
// mistake in both directions would still give a correct round trip.
TEST_F(TranscoderTimings, RoundTripThroughTheRegistersWithTheInterlacedLineAndSyncShift)
{
    // The upper half of a word holds the total or blank end, the lower half the active size or
    // blank start. Progressive VTOTAL is 1125 - 1 = 1124 over 1080 - 1 = 1079. Interlaced it is
    // 563 - 1 - 1 = 561 over 540 - 1 = 539: only the upper half loses the second line.
    const xct_timing_case cases[] = {
        // Progressive: every field minus one, no shift.
        {"1080p", xct_mode_1080p(), INTEL_OUTPUT_HDMI, 1124u << 16 | 1079, 1124u << 16 | 1079, 0},
        // Interlaced: vtotal and vblank end one less again; the sync
        // shifts by hsync start - htotal / 2 = 2008 - 1100.
        {"1080i HDMI", xct_mode_1080i(), INTEL_OUTPUT_HDMI, 561u << 16 | 539, 561u << 16 | 539, 908},
        // SDVO shifts by (htotal - 1) / 2.
        {"1080i SDVO", xct_mode_1080i(), INTEL_OUTPUT_SDVO, 561u << 16 | 539, 561u << 16 | 539, 1099},
    };
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            for (const xct_timing_case& c : cases) {
                SCOPED_TRACE(c.name);
                with_scratch_state(crtc, [&](crtc_state* cs) {
                    cs->cpu_transcoder = TRANSCODER_A;
                    // The state keeps its outputs as a mask with one bit for each type, so the
                    // type number is turned into a bit. This bit is what separates the HDMI and
                    // SDVO sync shifts, as the two interlaced cases have the same mode.
                    cs->output_types = 1u << c.output_type;
                    cs->hw.adjusted_mode = c.mode;
                    transcoder_timings_write(cs);
                    EXPECT_EQ(reg(0x60000), 2199u << 16 | 1919);  // HTOTAL
                    EXPECT_EQ(reg(0x60004), 2199u << 16 | 1919);  // HBLANK
                    EXPECT_EQ(reg(0x60008), 2051u << 16 | 2007);  // HSYNC
                    EXPECT_EQ(reg(0x6000c), c.vtotal_reg);
                    EXPECT_EQ(reg(0x60010), c.vblank_reg);
                    EXPECT_EQ(reg(0x60028), c.vsync_shift);
                });
                // The transcoder runs the mode interlaced or not (bits 22:21
                // on this display); the readout gives the same timings.
                bool interlaced = c.mode.flags & DRM_MODE_FLAG_INTERLACE;
                // The readout needs these bits to know that a line was taken off. Without them an
                // interlaced VTOTAL of 561 would read back as 562 instead of 563, and the mode
                // would lack its interlace flag.
                xct_write(dev, 0x70008, interlaced ? 3u << 21 : 0);
                with_scratch_state(crtc, [&](crtc_state* cs) {
                    cs->cpu_transcoder = TRANSCODER_A;
                    transcoder_timings_read(cs);
                    const drm_kms_mode& m = cs->hw.adjusted_mode;
                    EXPECT_EQ(m.crtc_htotal, c.mode.crtc_htotal);
                    EXPECT_EQ(m.crtc_hdisplay, c.mode.crtc_hdisplay);
                    EXPECT_EQ(m.crtc_hblank_start, c.mode.crtc_hblank_start);
                    EXPECT_EQ(m.crtc_hblank_end, c.mode.crtc_hblank_end);
                    EXPECT_EQ(m.crtc_hsync_start, c.mode.crtc_hsync_start);
                    EXPECT_EQ(m.crtc_hsync_end, c.mode.crtc_hsync_end);
                    EXPECT_EQ(m.crtc_vdisplay, c.mode.crtc_vdisplay);
                    EXPECT_EQ(m.crtc_vtotal, c.mode.crtc_vtotal);
                    EXPECT_EQ(m.crtc_vblank_start, c.mode.crtc_vblank_start);
                    EXPECT_EQ(m.crtc_vblank_end, c.mode.crtc_vblank_end);
                    EXPECT_EQ(m.crtc_vsync_start, c.mode.crtc_vsync_start);
                    EXPECT_EQ(m.crtc_vsync_end, c.mode.crtc_vsync_end);
                    // Only the interlace bit is compared, as it is the one flag this round trip
                    // sets up in the registers.
                    EXPECT_EQ(m.flags & DRM_MODE_FLAG_INTERLACE, c.mode.flags & DRM_MODE_FLAG_INTERLACE);
                });
            }
            // The last case leaves the interlace bits set, so the word goes back to zero before
            // the environment is taken down.
            xct_write(dev, 0x70008, 0);
        },
        {}, pipe_env::bare);
}

TEST_F(TranscoderTimings, ReadoutOfADsiTranscoderLeavesTheBlankTimingsAlone)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            size_t from = start_recording();
            // The proof lies in which registers are read, so the trace must hold reads. Positions
            // are counted from the start point taken just before.
            gpu().regs().record_trace(true, false);
            with_scratch_state(crtc, [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_DSI_A;
                // Marker values that no real mode would have. If both survive the readout, it
                // stored nothing in the blank fields, not even a zero.
                cs->hw.adjusted_mode.crtc_hblank_start = 7;
                cs->hw.adjusted_mode.crtc_vblank_end = 9;
                // The DSI transcoders' blocks are not this device's: only
                // which registers are read matters here.
                dev->__info.trans_offsets[TRANSCODER_DSI_A] = 0x6b000;
                // With the timing block at 0x6b000, HBLANK falls at 0x6b004 and VBLANK at 0x6b010,
                // the same spacing as in the block at 0x60000. Both offsets must be in place
                // before the readout works out its addresses.
                dev->__info.pipe_offsets[TRANSCODER_DSI_A] = 0x7b000;
                transcoder_timings_read(cs);
                EXPECT_EQ(cs->hw.adjusted_mode.crtc_hblank_start, 7);
                EXPECT_EQ(cs->hw.adjusted_mode.crtc_vblank_end, 9);
            });
            // HTOTAL must have been read. Otherwise the two checks for untouched registers would
            // also pass if the readout had done nothing at all.
            EXPECT_TRUE(touched_since(gpu().regs(), 0x6b000, from));
            EXPECT_FALSE(touched_since(gpu().regs(), 0x6b004, from));
            EXPECT_FALSE(touched_since(gpu().regs(), 0x6b010, from));
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// Link M/N.

struct xct_pair_case {
    const char* name;
    u32 m, n;
    bool constant_n;
    u32 want_m, want_n;
};

TEST(LinkMN, RatiosReduceToTwentyFourBitsWithTheirNAPowerOfTwo)
{
    // M is m * N / n, rounded down, once N is chosen. For 50000 / 100000, N is 131072 and M is
    // 65536; with the constant N of 0x8000, M is 16384. The capped case gives 3564000 * 8388608 /
    // 8640000 = 3460300.8, stored as 3460300. Halving M and N together keeps the ratio while M
    // comes down below 2^24.
    const xct_pair_case cases[] = {
        {"N the next power of two", 50000, 100000, false, 65536, 131072},
        {"constant N", 50000, 100000, true, 16384, 0x8000},
        {"denominator 1", 1, 1, false, 1, 1},
        {"N capped at 2^23", 3564000, 8640000, false, 3460300, 0x800000},
        // M of 32768000 needs 25 bits: both halve once.
        {"constant N halved for M", 1000, 1, true, 16384000, 0x4000},
        // No ratio to program; nothing divides by zero.
        {"zero denominator", 1000, 0, false, 0, 0},
    };
    for (const xct_pair_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both start at 1 so that the zero denominator case shows the results being set to 0 and
        // not merely left alone.
        u32 m = 1, n = 1;
        intel_compute_m_n_pair(c.m, c.n, &m, &n, c.constant_n);
        EXPECT_EQ(m, c.want_m);
        EXPECT_EQ(n, c.want_n);
    }
}

TEST(LinkMN, A1080pDisplayPortLinkGetsItsDataAndLinkRatios)
{
    // 24 bpp at 148.5 MHz over four HBR lanes: data 3564000 / 8640000,
    // link 148500 / 270000.
    intel_link_m_n m_n{};
    // The data ratio is 24 * 148500 = 3564000 over 270000 * 4 lanes * 8 bits = 8640000. The link
    // ratio leaves out depth and lanes: N is 524288, the next power of two above 270000, and M is
    // 148500 * 524288 / 270000 = 288358.4, rounded down.
    intel_compute_link_m_n_values(24, 4, 148500, 270000, &m_n, false, false);
    EXPECT_EQ(m_n.tu, 64u);
    EXPECT_EQ(m_n.gmch_m, 3460300u);
    EXPECT_EQ(m_n.gmch_n, 0x800000u);
    EXPECT_EQ(m_n.link_m, 288358u);
    EXPECT_EQ(m_n.link_n, 524288u);
    // FEC: the data rate grows by 1000000 / 972261 (3665682), the link
    // ratio stays.
    intel_compute_link_m_n_values(24, 4, 148500, 270000, &m_n, false, true);
    // N is still capped at 2^23, so the larger data rate shows in M alone: 3665682 * 8388608 /
    // 8640000 is 3559024 after rounding down.
    EXPECT_EQ(m_n.gmch_m, 3559024u);
    EXPECT_EQ(m_n.link_m, 288358u);

    // The way back loses one kilohertz: 270000 * 288358 / 524288 is 148499.8 and is cut to 148499.
    // Code that compares this clock with the original has to allow for that.
    EXPECT_EQ(intel_dotclock_from_m_n(270000, &m_n), 148499);
    // A link N of zero stands for no ratio and gives a clock of 0 instead of a division by zero.
    intel_link_m_n none{};
    EXPECT_EQ(intel_dotclock_from_m_n(270000, &none), 0);
}

TEST(LinkMN, FdiLanesCoverThePixelRateWithFivePercentToSpare)
{
    // 148.5 MHz x 24 x 1.05 = 3.74 Gb/s over 2.16 Gb/s lanes.
    EXPECT_EQ(ilk_required_lane_count(148500, 270000, 24), 2);
    // The result is rounded up to whole lanes: 330000 * 24 * 1.05 = 8316000 over 270000 * 8 =
    // 2160000 is 3.85, so 4. At 65000 kHz and 18 bits it is 0.57, which still takes one lane.
    EXPECT_EQ(ilk_required_lane_count(330000, 270000, 24), 4);
    EXPECT_EQ(ilk_required_lane_count(65000, 270000, 18), 1);
    // No link: no lanes, and no division by zero.
    EXPECT_EQ(ilk_required_lane_count(148500, 0, 24), 0);
}

using LinkMNOnKbl = PipeTestOn<kbl_gpu>;

TEST_F(LinkMNOnKbl, AnFdiDotClockThatDiffersFromTheEncodersIsReported)
{
    // The second check below is meant to raise a warning, and the fixture has to be told so
    // beforehand.
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                cs->port_clock = 270000;
                cs->hw.adjusted_mode.crtc_clock = 148500;
                // These values give back 148499, not 148500, as the link M was rounded down. The
                // first check must therefore stay quiet about a difference of one kilohertz.
                intel_compute_link_m_n_values(24, 2, 148500, 270000, &cs->fdi_m_n, false, false);
                intel_fdi_dotclock_check(dev, cs);
                EXPECT_FALSE(board_has("mismatch")) << board();
                // Makes the computed FDI clock 0, far outside any rounding error. That is the 0
                // quoted in the expected message.
                cs->fdi_m_n.link_n = 0;
                intel_fdi_dotclock_check(dev, cs);
                EXPECT_TRUE(board_has(": FDI dotclock and encoder dotclock mismatch, fdi: 0, encoder: 148500\n"))
                    << board();
            });
        },
        {}, pipe_env::bare);
}

constexpr u16 xct_ivb_gpu = 0x0166;
using TranscoderMN = PipeTestOn<xct_ivb_gpu>;

// The two sets differ in transfer unit size, data M and link M, so mixing them up shows in those
// fields. Their N values are equal and cannot tell one set from the other.
const intel_link_m_n xct_set1 = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};
const intel_link_m_n xct_set2 = {63, 0x212400, 0x800000, 0x2dc79, 0x80000};

TEST_F(TranscoderMN, TheSecondSetIsWrittenOnlyForRefreshRateSwitchingAndReadsBack)
{
    struct m2_case {
        const char* name;
        bool drrs;
        bool give_second;
        bool second_written;
    };
    // The second set needs both conditions, switching enabled and a set passed in, so each of the
    // last two cases takes one of them away.
    const m2_case cases[] = {
        {"switching with a second set", true, true, true},
        {"no switching", false, true, false},
        {"no second set given", true, false, false},
    };
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_B);
            for (const m2_case& c : cases) {
                SCOPED_TRACE(c.name);
                size_t from = start_recording();
                with_scratch_state(crtc, [&](crtc_state* cs) {
                    cs->cpu_transcoder = TRANSCODER_B;
                    cs->drrs_m2_n2 = c.drrs;
                    transcoder_m_n_write(cs, &xct_set1, c.give_second ? &xct_set2 : nullptr);
                });
                // The transfer unit size is stored minus one from bit 25 upwards, above the 24
                // bits of data M, so 64 becomes 63. Comparing the whole list of writes also proves
                // that the register is written exactly once.
                EXPECT_EQ(writes_of(gpu().regs(), 0x61030, from), std::vector<u32>{63u << 25 | 0x31b600});
                EXPECT_EQ(writes_of(gpu().regs(), 0x61044, from), std::vector<u32>{0x80000});
                EXPECT_EQ(writes_of(gpu().regs(), 0x61038, from).size(), c.second_written ? 1u : 0u);
            }
            intel_link_m_n m_n{}, m2_n2{};
            // The second set read here was written by the first case alone. Finding it intact
            // shows that the two later cases, which gave no second set or had no switching, left
            // those registers as they were.
            transcoder_m_n_read(dev, PIPE_B, TRANSCODER_B, &m_n, &m2_n2);
            EXPECT_EQ(m_n.tu, 64u);
            EXPECT_EQ(m_n.gmch_m, 0x31b600u);
            EXPECT_EQ(m_n.gmch_n, 0x800000u);
            EXPECT_EQ(m_n.link_m, 0x44ab6u);
            EXPECT_EQ(m_n.link_n, 0x80000u);
            EXPECT_EQ(m2_n2.tu, 63u);
            EXPECT_EQ(m2_n2.gmch_m, 0x212400u);
            EXPECT_EQ(m2_n2.link_m, 0x2dc79u);
        },
        {}, pipe_env::bare);
}

// With a PCH encoder the values go to the block at 0xe0030 and not to the CPU transcoder's.
// Programming and readout must agree on that block, so the test writes with one state and reads
// with another.
TEST_F(TranscoderMN, DisplayPortMNGoToThePchTranscoderWithAPchEncoder)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            with_scratch_state(crtc, [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_A;
                cs->has_pch_encoder = true;
                // Both sets are filled in before either is programmed, so choosing the wrong one
                // would show in the values written.
                cs->dp_m_n = xct_set1;
                cs->dp_m2_n2 = xct_set2;

                size_t from = start_recording();
                intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
                // Compares the full record and not single registers: four writes in the order data
                // M, data N, link M, link N, and nothing to any other register.
                EXPECT_EQ(since(from), (std::vector<std::string>{
                                           write_line(0xe0030, 63u << 25 | 0x31b600),
                                           write_line(0xe0034, 0x800000),
                                           write_line(0xe0040, 0x44ab6),
                                           write_line(0xe0044, 0x80000),
                                       }));
                // Set 2 alone takes the place of set 1.
                from = start_recording();
                // Set 2 goes into the registers that held set 1, with its transfer unit size of 63
                // stored as 62.
                intel_dp_program_m_n(cs, INTEL_DP_M_N_SET2);
                EXPECT_EQ(writes_of(gpu().regs(), 0xe0030, from), std::vector<u32>{62u << 25 | 0x212400});
                // Nothing else is a set.
                from = start_recording();
                // An unknown set number must be reported and must leave the registers alone. The
                // readout below depends on it, as it expects to find set 2 still there.
                intel_dp_program_m_n(cs, 2);
                EXPECT_TRUE(since(from).empty());
                EXPECT_TRUE(board_has("*ERROR* Unsupported divider value\n")) << board();
            });
            with_scratch_state(crtc, [&](crtc_state* cs) {
                cs->has_pch_encoder = true;
                // Only the encoder flag is set in this state, and it is enough to send the readout
                // to the PCH block. The values are those of set 2, the last one programmed.
                intel_dp_read_m_n(crtc, cs);
                EXPECT_EQ(cs->dp_m_n.tu, 63u);
                EXPECT_EQ(cs->dp_m_n.gmch_m, 0x212400u);
                EXPECT_EQ(cs->dp_m_n.link_m, 0x2dc79u);
                EXPECT_EQ(cs->dp_m_n.link_n, 0x80000u);
            });
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// The pipe's configuration words.

struct xct_misc_case {
    const char* name;
    int pipe_bpp;
    bool dithering;
    intel_output_format format;
    u32 want;
};

TEST_F(TranscoderTimings, PipeMiscCarriesBitsPerColourDitheringAndTheColourFormat)
{
    warnings_expected = true;
    // The depth is a code in bits 7:5 and not a number of bits: 8 bpc is 0, 10 is 1 and 6 is 2.
    // Dithering is bit 4. Both YCbCr formats set bit 11, and 4:2:0 adds bits 27 and 26. A depth
    // without a code leaves the field at 0, the same as 8 bpc.
    const xct_misc_case cases[] = {
        {"8 bpc", 24, false, INTEL_OUTPUT_FORMAT_RGB, 0},
        {"6 bpc dithered", 18, true, INTEL_OUTPUT_FORMAT_RGB, 2u << 5 | 1u << 4},
        {"10 bpc", 30, false, INTEL_OUTPUT_FORMAT_RGB, 1u << 5},
        {"12 bpc before version 13", 36, false, INTEL_OUTPUT_FORMAT_RGB, 0},
        {"4:2:0", 24, false, INTEL_OUTPUT_FORMAT_YCBCR420, 1u << 27 | 1u << 26 | 1u << 11},
        {"4:4:4", 24, false, INTEL_OUTPUT_FORMAT_YCBCR444, 1u << 11},
        {"a depth the check never lets through", 20, false, INTEL_OUTPUT_FORMAT_RGB, 0},
    };
    run_pipes(
        [&](vyra_device* dev) {
            for (const xct_misc_case& c : cases) {
                SCOPED_TRACE(c.name);
                with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                    cs->pipe_bpp = c.pipe_bpp;
                    cs->dithering = c.dithering;
                    cs->output_format = c.format;
                    pipe_misc_write(cs);
                    // The whole word is compared, so a bit left over from the case before would
                    // fail as well.
                    EXPECT_EQ(reg(0x70030), c.want);
                });
            }
            EXPECT_TRUE(board_has("Missing case (crtc_state->pipe_bpp == 20)")) << board();
        },
        {}, pipe_env::bare);
}

// The pipe's bits per pixel read back from PIPEMISC bits 7:5; a value
// the display version has no depth for warns and reads as 0.
TEST_F(TranscoderTimings, PipeMiscReadsBackTheBitsPerPixel)
{
    warnings_expected = true;
    // Code 4 is 12 bpc only from display version 13 on, so on this device it belongs with the
    // unknown ones.
    const struct {
        u32 field;
        int bpp;
    } cases[] = {{0, 24}, {1, 30}, {2, 18}, {3, 0}, {4, 0}, {7, 0}};
    run_pipes(
        [&](vyra_device* dev) {
            for (const auto& c : cases) {
                // Each field value is judged by its own messages. Without this, the warning of an
                // earlier value would still be on the board.
                machine().debug_board().clear();
                // The dither bit is set as well, to show that it does not leak into the depth.
                xct_write(dev, 0x70030, c.field << 5 | 1u << 4);
                EXPECT_EQ(intel_pipemisc_read_bpp(crtc_of(dev, PIPE_A)), c.bpp) << c.field;
                // The warning prints the word with its dither bit and not the bare code: code 3
                // appears as 3 * 32 + 16 = 112.
                std::string missing = "Missing case (tmp == " + std::to_string(c.field << 5 | 1u << 4) + ")";
                EXPECT_EQ(board_has(missing), c.bpp == 0) << c.field << ": " << board();
            }
        },
        {}, pipe_env::bare);
}

constexpr u16 xct_adlp_gpu = 0x46a6;
// A B0 display stepping, whose CD clock table the display's set-up reads.
class PipeWordsAdlp : public PipeTestOn<xct_adlp_gpu> {
protected:
    // The stepping has to be in place before the set-up runs, since the set-up chooses its clock
    // table by it.
    void before_setup(vyra_device* dev) override { dev->__runtime.step.display_step = STEP_B0; }
};

TEST_F(PipeWordsAdlp, HdrPrecisionRoundingTwelveBitsAndTheScalerBubbleCounter)
{
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        // This test runs in the full environment, not the bare one, so it holds the pipe's power
        // domain while it touches the pipe's registers. The returned reference is handed back at
        // the release.
        intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::PIPE_A);
        with_scratch_state(crtc, [&](crtc_state* cs) {
            cs->pipe_bpp = 36;
            // The primary plane and the cursor both count as HDR-capable here. One active plane
            // outside that group is enough to lose the precision bit, as the sprite added below
            // shows.
            cs->active_planes = 1u << PLANE_PRIMARY | 1u << PLANE_CURSOR;
            size_t from = start_recording();
            pipe_misc_write(cs);
            // 12 bpc, HDR precision (only HDR-capable planes show),
            // rounding by truncation.
            EXPECT_EQ(reg(0x70030), 4u << 5 | 1u << 23 | 1u << 8);
            // The bubble counter is the top byte of this register: 0x14 without a scaler and 0x50
            // with one.
            EXPECT_EQ(reg(0x7002c) >> 24, 0x14u);  // no scaler in use
            // A plane outside the HDR ones: no HDR precision. The bubble
            // counter is already right: not written again.
            cs->active_planes |= 1u << PLANE_SPRITE2;
            pipe_misc_write(cs);
            EXPECT_EQ(reg(0x70030), 4u << 5 | 1u << 8);
            // The recording began before the first of the two calls, so a single write covers
            // both: the second call found the right counter and skipped it.
            EXPECT_EQ(writes_of(gpu().regs(), 0x7002c, from).size(), 1u);
            // A scaler in use raises the counter.
            cs->scaler_state.scalers[0].in_use = 1;
            pipe_misc_write(cs);
            EXPECT_EQ(reg(0x7002c) >> 24, 0x50u);
            EXPECT_EQ(intel_pipemisc_read_bpp(crtc), 36) << "12 bpc reads back from version 13";
        });
        intel_display_power_release(dev, power_domain::PIPE_A, wakeref);
        // No register access in the test may have been recorded as a fault, including those made
        // while the power domain was held.
        EXPECT_TRUE(gpu().faults().entries().empty());
    });
}

constexpr u16 xct_g45_gpu = 0x2e22;
using GmchPipeconf = PipeTestOn<xct_g45_gpu>;

struct xct_pipeconf_case {
    const char* name;
    int pipe_bpp;
    bool dithering;
    bool interlaced;
    int output_type;
    bool double_wide;
    u32 gamma_mode;
    u32 want;
};

TEST_F(GmchPipeconf, ConfigurationWordOfTheG45)
{
    // Depth and dithering sit where PIPEMISC has them, so 6 bpc is 2 << 5, written here as bit 6.
    // At 10 bpc the dither request is dropped. Interlacing is a code from bit 21 upwards, 5 with
    // the sync shift and 6 for SDVO, and it depends on the output type as well as on the mode.
    const xct_pipeconf_case cases[] = {
        {"8 bpc", 24, false, false, INTEL_OUTPUT_ANALOG, false, 0, 0},
        {"6 bpc dithered", 18, true, false, INTEL_OUTPUT_ANALOG, false, 0, 1u << 6 | 1u << 4},
        {"10 bpc never dithers", 30, true, false, INTEL_OUTPUT_ANALOG, false, 0, 1u << 5},
        {"interlaced with sync shift", 24, false, true, INTEL_OUTPUT_HDMI, false, 0, 5u << 21},
        {"interlaced SDVO with field indication", 24, false, true, INTEL_OUTPUT_SDVO, false, 0, 6u << 21},
        {"double wide", 24, false, false, INTEL_OUTPUT_ANALOG, true, 0, 1u << 30},
        {"gamma mode", 24, false, false, INTEL_OUTPUT_ANALOG, false, 1, 1u << 24},
    };
    run_pipes(
        [&](vyra_device* dev) {
            for (const xct_pipeconf_case& c : cases) {
                SCOPED_TRACE(c.name);
                with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                    cs->cpu_transcoder = TRANSCODER_A;
                    cs->pipe_bpp = c.pipe_bpp;
                    cs->dithering = c.dithering;
                    cs->output_types = 1u << c.output_type;
                    cs->double_wide = c.double_wide;
                    cs->gamma_mode = c.gamma_mode;
                    if (c.interlaced)
                        cs->hw.adjusted_mode.flags = DRM_MODE_FLAG_INTERLACE;
                    size_t from = start_recording();
                    gmch_pipeconf_write(cs);
                    // As written: bit 30 reads back as the pipe's state.
                    EXPECT_EQ(writes_of(gpu().regs(), 0x70008, from), std::vector<u32>{c.want});
                });
            }
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// Panel fitters, FDI lanes and PCH ports.

TEST_F(TranscoderMN, PchPanelFitterIsProgrammedForItsPipeReadBackAndSwitchedOff)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_B);
            size_t from = start_recording();
            with_scratch_state(crtc, [&](crtc_state* cs) {
                // A fresh state has the fitter disabled, and programming it then must not write
                // even a zero.
                pch_pfit_program(cs);  // not enabled: nothing
                EXPECT_TRUE(since(from).empty());
                cs->pch_pfit.enabled = true;
                // The window is given by its edges, but the registers take a position and a size.
                // The width is 1910 - 10 = 1900 and the height 1060 - 20 = 1040, with the
                // horizontal part in the upper half. The readout adds them up again to reach 1910
                // and 1060.
                cs->pch_pfit.dst = {10, 20, 1910, 1060};
                pch_pfit_program(cs);
                EXPECT_EQ(since(from), (std::vector<std::string>{
                                           write_line(0x68880, 0x80800000 | 1u << 29),  // on, 3x3, pipe B
                                           write_line(0x68870, 10u << 16 | 20),
                                           write_line(0x68874, 1900u << 16 | 1040),
                                       }));
            });
            with_scratch_state(crtc, [&](crtc_state* cs) {
                pch_pfit_read(cs);
                EXPECT_TRUE(cs->pch_pfit.enabled);
                EXPECT_EQ(cs->pch_pfit.dst.x1, 10);
                EXPECT_EQ(cs->pch_pfit.dst.y1, 20);
                EXPECT_EQ(cs->pch_pfit.dst.x2, 1910);
                EXPECT_EQ(cs->pch_pfit.dst.y2, 1060);
                from = start_recording();
                // Switching off clears the control word first, then position and size, and the
                // record must show nothing else.
                ilk_panel_fitter_off(cs);
                EXPECT_EQ(since(from), (std::vector<std::string>{
                                           write_line(0x68880, 0),
                                           write_line(0x68870, 0),
                                           write_line(0x68874, 0),
                                       }));
            });
        },
        {}, pipe_env::bare);
}

TEST_F(TranscoderMN, FdiLaneSplitChangesOnlyWhenAskedForSomethingElse)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            size_t from = start_recording();
            fdi_bc_lane_split_set(dev, true);
            EXPECT_EQ(reg(0xc2000) & 1u << 12, 1u << 12);
            EXPECT_TRUE(board_has("enabling fdi C rx\n")) << board();
            fdi_bc_lane_split_set(dev, true);
            // Asking twice for the same split gives one write in all, so the second call compared
            // the register's bit with the request and left it alone.
            EXPECT_EQ(writes_of(gpu().regs(), 0xc2000, from).size(), 1u);
            // Messages pile up on the board, so this check has to stand before the receiver is
            // switched on and the warning is provoked.
            EXPECT_FALSE(board_has("WARNING"));
            // Pipe C's receiver runs: the split changes all the same, with
            // a warning.
            xct_write(dev, 0xf200c, 1u << 31);
            fdi_bc_lane_split_set(dev, false);
            EXPECT_EQ(reg(0xc2000) & 1u << 12, 0u);
            EXPECT_TRUE(board_has("disabling fdi C rx\n")) << board();
            EXPECT_TRUE(board_has("FDI_RX_CTL(PIPE_C)")) << board();
        },
        {}, pipe_env::bare);
}

constexpr u16 xct_ilk_gpu = 0x0046;
using IbxPorts = PipeTestOn<xct_ilk_gpu>;

TEST_F(IbxPorts, AnIdlePortLeftOnTranscoderBIsMovedToA)
{
    struct port_case {
        const char* name;
        intel_pch pch;
        u32 before;
        std::vector<u32> written;
    };
    // Bit 31 marks the port as enabled and bit 30 puts it on transcoder B. A write is due only on
    // IbexPeak with bit 30 set and bit 31 clear. It must keep the other bits, which is why bit 7
    // is set and expected back. An empty list means the register is not written at all.
    const port_case cases[] = {
        {"idle on B", PCH_IBEXPEAK, 1u << 30 | 1u << 7, {1u << 7}},
        {"enabled on B", PCH_IBEXPEAK, 1u << 31 | 1u << 30, {}},
        {"idle on A", PCH_IBEXPEAK, 1u << 7, {}},
        {"CougarPoint", PCH_COUGARPOINT, 1u << 30, {}},
    };
    run_pipes(
        [&](vyra_device* dev) {
            for (const port_case& c : cases) {
                SCOPED_TRACE(c.name);
                dev->pch_type = c.pch;
                // Done before the recording starts, so the starting value is not taken for a write
                // by the sanitising.
                xct_write(dev, 0xe4200, c.before);
                size_t from = start_recording();
                pch_port_pipe_select_sanitize(dev, PCH_DP_C, PORT_C, pch_port_kind::dp);
                EXPECT_EQ(writes_of(gpu().regs(), 0xe4200, from), c.written);
            }
            EXPECT_TRUE(board_has("Sanitizing transcoder select for DP C\n")) << board();
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// The GMCH port clock from the PLL's words.

struct xct_clock_case {
    const char* name;
    const device_info_record* info;
    u32 dpll, fp0, fp1;
    int ssc_khz;
    int want;  // -1: no clock
};

using GmchPortClock = PipeTestOn<xct_g45_gpu>;

TEST_F(GmchPortClock, ThePortClockFollowsTheDividersOfEachFamily)
{
    // Where N, M1 and M2 are plain numbers, each is stored two less than it counts. For the G45
    // DAC, M is 5 * (12 + 2) + (9 + 2) = 81 and the VCO 96000 * 81 / 4 = 1944000, which over 3 *
    // 10 gives 64800. The version 2 case is 48000 * 109 / 4 / 52 = 25153.8, rounded to the
    // nearest. In the FP1 case FP0 is 0, so reading the wrong word would give another clock.
    const xct_clock_case cases[] = {
        // Version 2, 48 MHz: N 2, M1 18, M2 7; P1 13 (11 + 2), P2 4.
        {"version 2", &i85x_info, 1u << 31 | 1u << 23 | 11u << 16, 2u << 16 | 18u << 8 | 7, 0, 0, 25154},
        // G45 DAC serial, 96 MHz: N 2, M1 12, M2 9; P1 3, P2 10.
        {"G45 DAC", &g45_info, 1u << 31 | 1u << 26 | 1u << 18, 2u << 16 | 12u << 8 | 9, 0, 0, 64800},
        // The same with the fast P2 of 5 from FP1.
        {"G45 DAC fast from FP1", &g45_info, 1u << 31 | 1u << 26 | 1u << 24 | 1u << 18 | 1u << 8, 0,
         2u << 16 | 12u << 8 | 9, 0, 129600},
        // LVDS on the 100 MHz spread-spectrum reference: P2 14.
        {"G45 LVDS on SSC", &g45_info, 1u << 31 | 2u << 26 | 3u << 13 | 1u << 18, 2u << 16 | 12u << 8 | 9, 0,
         100000, 48214},
        // PINEVIEW: N one-hot (bit 3: 3), M2 + 2 only; P1 from bits 23:15.
        // PINEVIEW: N one-hot (bit 3: 3), M2 + 2 alone; P1 one-hot from bit
        // 15 (3), P2 10: 96 MHz x 62 / 3 / 30.
        {"PINEVIEW", &pineview_m_info, 1u << 31 | 1u << 26 | 1u << 17, 1u << 19 | 60u, 0, 0, 66133},
        {"an unknown mode", &g45_info, 1u << 31 | 1u << 18, 2u << 16 | 12u << 8 | 9, 0, 0, -1},
    };
    // Only the records are read: each case is a device of its own.
    run_display(
        [&] {
            for (const xct_clock_case& c : cases) {
                SCOPED_TRACE(c.name);
                device_setup setup;
                setup.info = c.info;
                vyra_device* dev = new_display_device(setup);
                // A failed assertion leaves only this lambda: the remaining cases are skipped, but
                // the message check after it still runs.
                ASSERT_NE(dev, nullptr);
                // The state below belongs to pipe A's CRTC, which has to exist before it can be
                // looked up.
                create_crtcs(dev);
                dev->vbt.lvds_ssc_freq = c.ssc_khz;
                with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                    cs->dpll_hw_state.dpll = c.dpll;
                    cs->dpll_hw_state.fp0 = c.fp0;
                    cs->dpll_hw_state.fp1 = c.fp1;
                    // The unknown mode must leave the port clock alone, and -1 makes that visible,
                    // since no case expects it as a real clock.
                    cs->port_clock = -1;
                    gmch_port_clock_from_pll(cs);
                    EXPECT_EQ(cs->port_clock, c.want);
                });
                // Each case needs its own device record, so the device goes before the next one is
                // created.
                release_display_device();
            }
        },
        DRM_DBG_CAT_KMS);
    // The word is the last case's, bits 31 and 18 with the mode bits 27:26 clear. The DAC cases
    // have 1 there and the LVDS case 2.
    EXPECT_TRUE(board_has("Unknown DPLL mode 80040000 in programmed mode\n")) << board();
}

}  // namespace
