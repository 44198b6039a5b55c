// The CRTC enable and disable sequences on the simulated machines: the
// register writes of each family in the hardware's order (written out from
// what the sequences are to do), what the eDP and DSI transcoders and a
// big-joiner slave leave out, a pipe that keeps running after its disable,
// the PCH family's transcoder with its bits per colour, and CHERRYVIEW's
// pipe B.
#include "pipe_support.h"

#include "gpu/display_vlv.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_modes.h>
#include <drm/drm_vblank.h>
#include <vantu/ktime.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

void seqt_write(vyra_device* dev, u32 offset, u32 value) { intel_de_write(dev, vyra_reg(offset), value); }
u32 seqt_read(vyra_device* dev, u32 offset) { return intel_de_read(dev, vyra_reg(offset)); }

// ---------------------------------------------------------------------------
// Kaby Lake: the DDI family.

// The registers of the SKYLAKE family's PLLs (the shared PLL code's
// business, left out of the sequences compared here).
bool seqt_skl_pll_reg(u32 offset)
{
    return (offset >= 0x46010 && offset <= 0x4606c) || (offset >= 0x6c040 && offset <= 0x6c058);
}

// An HDMI output at 148.5 MHz.
compute_fn seqt_hdmi_compute()
{
    return [](crtc_state* cs, drm_kms_connector_state*) {
        cs->port_clock = 148500;
        return 0;
    };
}

// The enable registers of the SKYLAKE family's PLLs by id.
constexpr u32 seqt_skl_pll_ctl[] = {0x46010, 0x46014, 0x46040, 0x46060};

constexpr u32 seqt_ddi_func_port_c_hdmi = 0x80000000 | 2u << 28;

// The 1080p timings of transcoder block `base` (0x60000 for A), in the
// order the timings go out: vsync shift, then HTOTAL ... VSYNC.
std::vector<seq_item> seqt_timings_1080p(u32 base)
{
    return {write_item(base + 0x28, 0),          write_item(base + 0x00, 0x0897077f),
            write_item(base + 0x04, 0x0897077f), write_item(base + 0x08, 0x080307d7),
            write_item(base + 0x0c, 0x04640437), write_item(base + 0x10, 0x04640437),
            write_item(base + 0x14, 0x0440043b)};
}

void seqt_append(std::vector<seq_item>& to, const std::vector<seq_item>& items)
{
    to.insert(to.end(), items.begin(), items.end());
}

// The interrupt banks, which the interrupt code writes as vblanks come and
// go (before DDI).
bool seqt_irq_reg(u32 offset)
{
    return (offset >= 0x44000 && offset < 0x44040) || (offset >= 0xc4000 && offset < 0xc4010) ||
           (offset >= 0x70024 && offset < 0x72000 && (offset & 0xfff) == 0x024) || offset == 0x20a8 ||
           offset == 0x20a4 || offset == 0x20a0;
}

using DdiSequence = PipeTestOn<kbl_gpu>;

// The DDI output's hooks route its PLL to port C and the port to the
// transcoder of `pipe`, bring the port's function up and switch the
// transcoder on (and off again), as the real DDI outputs do.
void seqt_ddi_output_acts(vyra_device* dev, hook_recorder& rec, int pipe)
{
    rec.act = [dev, pipe](const std::string& hook, intel_encoder*, const crtc_state* cs) {
        u32 func = 0x60400 + 0x1000 * static_cast<u32>(pipe);
        if (hook == "prepare_enable") {
            u32 id = static_cast<u32>(intel_shared_dpll_id_of(dev, cs->shared_dpll));
            u32 ctrl2 = seqt_read(dev, 0x6c05c) & ~(1u << 17 | 7u << 6);
            seqt_write(dev, 0x6c05c, ctrl2 | (1u | id << 1) << 6);    // DPLL_CTRL2: port C from the PLL
            seqt_write(dev, 0x46140 + 4 * static_cast<u32>(pipe), 3u << 29);  // TRANS_CLK_SEL: port C
        } else if (hook == "enable_output") {
            seqt_write(dev, func, seqt_ddi_func_port_c_hdmi);
            intel_enable_pipe_transcoder(cs);
        } else if (hook == "disable_output") {
            intel_disable_pipe_transcoder(cs);
            seqt_write(dev, func, 0);
        }
    };
}

TEST_F(DdiSequence, EnableWritesPipeAndTranscoderInTheHardwaresOrderAndThePipeRuns)
{
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_B);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        out.encoder->compute = seqt_hdmi_compute();
        out.encoder->base.power_domain = power_domain::PORT_DDI_C_LANES;
        note_all_hooks(out);
        seqt_ddi_output_acts(dev, recorder, PIPE_B);

        light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
            ASSERT_EQ(cs->cpu_transcoder, TRANSCODER_B);
            ASSERT_NE(cs->shared_dpll, nullptr);
            // As the commit does: the planned PLLs, then the CRTC's power
            // domains. Pipe B and its transcoder sit in power well 2.
            intel_shared_dpll_commit_states(s);
            EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u);
            EXPECT_TRUE(crtc->enabled_power_domains.mask & power_domain_bit(power_domain::PIPE_B));
            EXPECT_TRUE(crtc->enabled_power_domains.mask & power_domain_bit(power_domain::TRANSCODER_B));
            u32 pll = static_cast<u32>(intel_shared_dpll_id_of(dev, cs->shared_dpll));
            size_t from = start_recording();

            intel_crtc_enable_step(s, crtc);

            // The shared PLL goes on between the first two output hooks;
            // its own registers are left out here.
            std::vector<seq_item> expected = {
                hook_item("prepare_pll"),
                hook_item("prepare_enable"),
                write_item(0x6c05c, (seqt_read(dev, 0x6c05c) & ~(1u << 17 | 7u << 6)) | (1u | pll << 1) << 6),
                write_item(0x46144, 3u << 29),
                write_item(0x6101c, 0x077f0437),  // PIPESRC B: 1920x1080
                write_item(0x71030, 0),           // PIPE_MISC B: 8 bpc, no dithering, RGB
            };
            seqt_append(expected, seqt_timings_1080p(0x61000));
            seqt_append(expected, {
                                      write_item(0x6102c, 0),  // PIPE_MULT B: multiplier 1
                                      write_item(0x420c4, 0),  // CHICKEN_TRANS B: frame start delay 1
                                      write_item(0x71008, 0),  // TRANSCONF B: progressive, not yet on
                                      // The colour commit: no gamma or CSC in
                                      // the bottom colour, 8-bit gamma, the
                                      // pipe CSC before the gamma.
                                      write_item(0x71034, 0),
                                      write_item(0x4ac80, 0),
                                      write_item(0x49128, 2),
                                      write_item(0x45274, static_cast<u32>(cs->linetime) |
                                                              static_cast<u32>(cs->ips_linetime) << 16),
                                      hook_item("enable_output"),
                                      write_item(0x61400, seqt_ddi_func_port_c_hdmi),
                                      write_item(0x71008, 0x80000000),  // the transcoder on
                                  });
            EXPECT_EQ(since(from, seqt_skl_pll_reg), render(expected));
            EXPECT_TRUE(crtc->active);
        });
        EXPECT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x71008), 1u << 30, 50), 0) << "pipe B running";
        EXPECT_TRUE(gpu().display()->pipe_running(PIPE_B));
        EXPECT_EQ(gpu().display()->pipe_clock_khz(PIPE_B), 148500u);
        EXPECT_TRUE(gpu().faults().entries().empty()) << gpu().faults().entries().front().what;

        // Off again: the pipe stops within its frame.
        size_t from = start_recording();
        darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { hsw_crtc_disable_hook(s, crtc); });
        // The configuration goes back with its enable bit cleared (the
        // state bit it was read with is the hardware's own).
        std::vector<seq_item> expected = {
            hook_item("disable_output"),
            write_item(0x71008, 0x40000000),
            write_item(0x61400, 0),
            hook_item("finish_disable"),
        };
        EXPECT_EQ(since(from), render(expected));
        EXPECT_FALSE(gpu().display()->pipe_running(PIPE_B));
        EXPECT_FALSE(board_has("pipe_off wait timed out")) << board();
    });
}

TEST_F(DdiSequence, APipeThatKeepsItsStateBitIsWaitedForAHundredMillisecondsThenReported)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_B);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        out.encoder->compute = seqt_hdmi_compute();
        out.encoder->base.power_domain = power_domain::PORT_DDI_C_LANES;
        note_all_hooks(out);
        seqt_ddi_output_acts(dev, recorder, PIPE_B);
        u32 pll = 0;
        light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
            intel_shared_dpll_commit_states(s);
            (void)intel_crtc_power_domains_update(cs);
            pll = static_cast<u32>(intel_shared_dpll_id_of(dev, cs->shared_dpll));
            intel_crtc_enable_step(s, crtc);
        });
        ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x71008), 1u << 30, 50), 0) << "pipe B running";

        // The PLL goes away under the running pipe: it stalls mid-frame
        // and its state bit stays set.
        ASSERT_LT(pll, 4u);
        seqt_write(dev, seqt_skl_pll_ctl[pll], 0);
        ASSERT_TRUE(seqt_read(dev, 0x71008) & 1u << 30);

        u64 before = zuv_clock_raw_ns();
        darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { hsw_crtc_disable_hook(s, crtc); });
        u64 waited_ms = (zuv_clock_raw_ns() - before) / 1'000'000;
        EXPECT_GE(waited_ms, 100u);
        EXPECT_LT(waited_ms, 150u);
        EXPECT_TRUE(board_has(": pipe_off wait timed out\n")) << board();
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_display:")) << board();
    });
}

// What the DDI enable writes for transcoders that carry no timings of
// their own, or no pixel multiplier: pipe A through each.
struct seqt_transcoder_case {
    const char* name;
    transcoder cpu_transcoder;
    bool bigjoiner_slave;
    std::vector<u32> offsets;  // every register written, in order
};

TEST_F(DdiSequence, EdpAndDsiTranscodersAndBigJoinerSlavesLeaveOutWhatIsNotTheirs)
{
    const seqt_transcoder_case cases[] = {
        // Transcoder A: all of it. Each ends with the colour commit (bottom
        // colour, gamma mode, CSC mode) and the line time.
        {"A", TRANSCODER_A, false,
         {0x6001c, 0x70030, 0x60028, 0x60000, 0x60004, 0x60008, 0x6000c, 0x60010, 0x60014, 0x6002c, 0x420c0, 0x70008,
          0x70034, 0x4a480, 0x49028, 0x45270}},
        // eDP: its own block and chicken register, no pixel multiplier.
        {"EDP", TRANSCODER_EDP, false,
         {0x6001c, 0x70030, 0x6f028, 0x6f000, 0x6f004, 0x6f008, 0x6f00c, 0x6f010, 0x6f014, 0x420cc, 0x7f008,
          0x70034, 0x4a480, 0x49028, 0x45270}},
        // DSI: neither timings nor the transcoder's configuration.
        {"DSI A", TRANSCODER_DSI_A, false, {0x6001c, 0x70030, 0x70034, 0x4a480, 0x49028, 0x45270}},
        // A big-joiner slave: its configuration only.
        {"slave", TRANSCODER_A, true, {0x6001c, 0x70030, 0x70008, 0x70034, 0x4a480, 0x49028, 0x45270}},
    };
    run_pipes(
        [&](vyra_device* dev) {
        dev->display.compute_pipe_clock = no_pipe_clock;
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        note_all_hooks(out);
        for (const seqt_transcoder_case& c : cases) {
            SCOPED_TRACE(c.name);
            int err = check_update(
                dev, [&](display_atomic_state* s) { return request_pipe(s, crtc, out.connector, mode_1080p()); },
                [&](display_atomic_state* s) {
                    crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                    cs->cpu_transcoder = c.cpu_transcoder;
                    cs->bigjoiner = cs->bigjoiner_slave = c.bigjoiner_slave;
                    cs->bigjoiner_linked_crtc = c.bigjoiner_slave ? crtc_of(dev, PIPE_B) : nullptr;
                    size_t from = start_recording();
                    intel_crtc_enable_step(s, crtc);
                    std::vector<u32> written;
                    for (const std::string& line : since(from))
                        if (line[0] != '[')
                            written.push_back(static_cast<u32>(std::stoul(line.substr(0, 5), nullptr, 16)));
                    EXPECT_EQ(written, c.offsets);
                    if (c.bigjoiner_slave) {
                        // The slave's vblank handling is on before its
                        // encoders run (it has none of its own here).
                        EXPECT_EQ(drm_crtc_vblank_get(&crtc->base), 0);
                        drm_crtc_vblank_unref(&crtc->base);
                        intel_crtc_vblank_disable(cs);
                    }
                    crtc->active = false;
                });
            EXPECT_EQ(err, 0);
        }
        },
        {}, pipe_env::irqs);
}

TEST_F(DdiSequence, EnablingAnActiveCrtcWarnsAndWritesNothing)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        dev->display.compute_pipe_clock = no_pipe_clock;
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        note_all_hooks(out);
        light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state*) {
            crtc->active = true;
            size_t from = start_recording();
            hsw_crtc_enable_hook(s, crtc);
            EXPECT_TRUE(since(from).empty());
        });
        EXPECT_TRUE(board_has("drm_WARN_ON(crtc->active)")) << board();
        crtc->active = false;
    });
}

// ---------------------------------------------------------------------------
// G45: the GMCH family.

constexpr u16 seqt_g45_gpu = 0x2e22;
using GmchSequence = PipeTestOn<seqt_g45_gpu>;

TEST_F(GmchSequence, EnableAndDisableWriteTheGmchStepsInOrderAndThePipeRunsBetween)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_A);
            note_all_hooks(out);
            // The output switches the transcoder off as the analog output
            // does.
            recorder.act = [](const std::string& hook, intel_encoder*, const crtc_state* cs) {
                if (hook == "disable_output")
                    intel_disable_pipe_transcoder(cs);
            };

            light_crtc(dev, crtc, out, mode_xga(), [&](display_atomic_state* s, crtc_state* cs) {
                ASSERT_TRUE(cs->dpll_hw_state.dpll & 1u << 31);
                size_t from = start_recording();
                intel_crtc_enable_step(s, crtc);
                std::vector<seq_item> expected = {
                    write_item(0x06040, cs->dpll_hw_state.fp0),  // FP0 A
                    write_item(0x06044, cs->dpll_hw_state.fp1),  // FP1 A
                    write_item(0x60028, 0),                      // VSYNCSHIFT A (display version 4)
                    write_item(0x60000, 0x053f03ff),             // HTOTAL 1344, 1024
                    write_item(0x60004, 0x053f03ff),             // HBLANK 1344, 1024
                    write_item(0x60008, 0x049f0417),             // HSYNC 1184, 1048
                    write_item(0x6000c, 0x032502ff),             // VTOTAL 806, 768
                    write_item(0x60010, 0x032502ff),             // VBLANK 806, 768
                    write_item(0x60014, 0x03080302),             // VSYNC 777, 771
                    write_item(0x6001c, 0x03ff02ff),             // PIPESRC 1024x768
                    write_item(0x70008, 0),                      // PIPECONF: 8 bpc, progressive
                    hook_item("prepare_enable"),
                    // The PLL: its dividers through VGA mode, then on; the
                    // multiplier; three more writes of the word.
                    write_item(0x06014, cs->dpll_hw_state.dpll & ~(1u << 28)),
                    write_item(0x06014, cs->dpll_hw_state.dpll),
                    write_item(0x0601c, cs->dpll_hw_state.dpll_md),
                    write_item(0x06014, cs->dpll_hw_state.dpll),
                    write_item(0x06014, cs->dpll_hw_state.dpll),
                    write_item(0x06014, cs->dpll_hw_state.dpll),
                    write_item(0x70008, 0),                       // the colour commit: 8-bit gamma
                    write_item(0x70180, 0),                       // the primary plane off (no gamma, CSC)
                    write_item(0x7019c, 0),                       // its surface
                    write_item(0x70008, 0x80000000),              // the pipe on
                    hook_item("enable_output"),
                };
                EXPECT_EQ(since(from, seqt_irq_reg), render(expected));
            });
            EXPECT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";
            u64 khz = gpu().display()->pipe_clock_khz(PIPE_A);
            EXPECT_GT(khz, 64000u);
            EXPECT_LT(khz, 66000u);

            size_t from = start_recording();
            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { i9xx_crtc_disable_hook(s, crtc); });
            std::vector<seq_item> expected = {
                hook_item("disable_output"),
                write_item(0x70008, 0x40000000),  // enable cleared, state bit as read
                hook_item("finish_disable"),
                write_item(0x06014, 1u << 28),    // the PLL off, VGA mode disabled
                hook_item("finish_pll_disable"),
            };
            EXPECT_EQ(since(from, seqt_irq_reg), render(expected));
            EXPECT_FALSE(gpu().display()->pipe_running(PIPE_A));
            EXPECT_TRUE(gpu().faults().entries().empty());
        },
        {}, pipe_env::irqs);
}

// ---------------------------------------------------------------------------
// CHERRYVIEW: the VALLEYVIEW/CHERRYVIEW sequence on pipe B, whose blending
// and canvas are CHERRYVIEW's own. The display block sits at 0x180000.

constexpr u16 seqt_chv_gpu = 0x22b0;
constexpr u32 seqt_vlv_base = 0x180000;

// The pipe runs on its PLL once that locks. The PLL programming between
// the hooks is the clock code's, checked on its own.
using ChvSequence = PipeTestOn<seqt_chv_gpu>;

// The interrupt banks of the display block, the pipe PLLs and the
// sideband, and the FIFO watermarks and self-refresh (the watermark code's,
// checked on their own).
bool seqt_vlv_irq_reg(u32 offset)
{
    const bool pll = (offset >= seqt_vlv_base + 0x6014 && offset <= seqt_vlv_base + 0x603c) || offset == 0x1f0050 ||
                     (offset >= 0x182100 && offset <= 0x182108);
    const bool wm = (offset >= seqt_vlv_base + 0x70030 && offset <= seqt_vlv_base + 0x700bc) || offset == 0x186500;
    return pll || wm || (offset >= seqt_vlv_base && seqt_irq_reg(offset - seqt_vlv_base));
}

TEST_F(ChvSequence, PipeBGetsItsLinkValuesTimingsBlendingAndConfigurationBeforeItsOutputs)
{
    const intel_link_m_n m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_B);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_C);
            // Port C's lanes: PHY 0's common lane, which pipe B's PLL needs.
            out.encoder->base.power_domain = power_domain::PORT_DDI_C_LANES;
            out.encoder->compute = [&](crtc_state* cs, drm_kms_connector_state*) {
                cs->dp_m_n = m_n;
                cs->port_clock = 270000;
                cs->lane_count = 4;
                return 0;
            };
            note_all_hooks(out);

            light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
                // As the commit does: the CRTC's power domains first (pipe
                // B sits in the pipe-A well, which the Punit switches).
                EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u);
                size_t from = start_recording();
                intel_crtc_enable_step(s, crtc);
                u32 trans_b = seqt_vlv_base + 0x61000;
                std::vector<seq_item> expected = {
                    write_item(trans_b + 0x30, 63u << 25 | 0x31b600),  // DATA_M1: TU 64
                    write_item(trans_b + 0x34, 0x800000),              // DATA_N1
                    write_item(trans_b + 0x40, 0x44ab6),               // LINK_M1
                    write_item(trans_b + 0x44, 0x80000),               // LINK_N1
                };
                seqt_append(expected, seqt_timings_1080p(trans_b));
                seqt_append(expected, {
                                          write_item(trans_b + 0x1c, 0x077f0437),     // PIPESRC 1920x1080
                                          write_item(trans_b + 0xa00, 0),             // CHV_BLEND: legacy
                                          write_item(trans_b + 0xa04, 0),             // CHV_CANVAS
                                          write_item(seqt_vlv_base + 0x71008, 0),     // PIPECONF: 8 bpc
                                          hook_item("prepare_pll"),
                                          hook_item("prepare_enable"),
                                          // The colour: no CGM stage, 8-bit gamma.
                                          write_item(0x1e9a00, 0),
                                          write_item(seqt_vlv_base + 0x71008, 0),
                                          // The primary plane off, and its surface.
                                          write_item(seqt_vlv_base + 0x71180, 0),
                                          write_item(seqt_vlv_base + 0x7119c, 0),
                                          write_item(seqt_vlv_base + 0x71008, 0x80000000),  // the pipe on
                                          hook_item("enable_output"),
                                      });
                EXPECT_EQ(since(from, seqt_vlv_irq_reg), render(expected));
                EXPECT_TRUE(gpu().vlv_display()->pll_locked(PIPE_B)) << gpu().vlv_display()->pll_blocker(PIPE_B);
                EXPECT_TRUE(crtc->active);
                EXPECT_FALSE(board_has("assertion failure")) << board();
            });

            size_t from = start_recording();
            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { i9xx_crtc_disable_hook(s, crtc); });
            // The pipe stops (its state bit as read kept), then the PLL
            // goes off between the hooks.
            std::vector<seq_item> expected = {
                hook_item("disable_output"),
                write_item(seqt_vlv_base + 0x71008, 0x40000000),
                hook_item("finish_disable"),
                hook_item("finish_pll_disable"),
            };
            EXPECT_EQ(since(from, seqt_vlv_irq_reg), render(expected));
            EXPECT_FALSE(gpu().vlv_display()->pll_locked(PIPE_B));
        },
        {}, pipe_env::irqs);
}

// i945GM (display version 3): no DPLL_MD, so the PLL word goes out once
// through VGA mode, then five times: on, once more for the pixel
// multiplier, and three times more, each read back with 150 us between.
constexpr u16 seqt_945gm_gpu = 0x27a2;
using Gen3PllSequence = PipeTestOn<seqt_945gm_gpu>;

TEST_F(Gen3PllSequence, TheDpllWordIsWrittenSixTimes)
{
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_A);
        note_all_hooks(out);
        light_crtc(dev, crtc, out, mode_xga(), [&](display_atomic_state* s, crtc_state* cs) {
            const u32 d = cs->dpll_hw_state.dpll;
            ASSERT_TRUE(d & 1u << 31);
            size_t from = start_recording();
            intel_crtc_enable_step(s, crtc);
            EXPECT_EQ(writes_of(gpu().regs(), 0x06014, from),
                      (std::vector<u32>{d & ~(1u << 28), d, d, d, d, d}));
            EXPECT_TRUE(writes_of(gpu().regs(), 0x0601c, from).empty()) << "no DPLL_MD before display version 4";
        });
    });
}

// ---------------------------------------------------------------------------
// Ivy Bridge with its Panther Point PCH, Ironlake with its IbexPeak: the
// PCH family.

constexpr u16 seqt_ivb_gpu = 0x0166;
constexpr u16 seqt_ppt_bridge = 0x1e00;
using PchSequence = PipeTestOn<seqt_ivb_gpu, seqt_ppt_bridge>;

const intel_link_m_n seqt_dp_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};

// A DisplayPort on a PCH port computing a 4-lane link at HBR (the check
// gives it two FDI lanes).
compute_fn seqt_pch_dp_compute()
{
    return [](crtc_state* cs, drm_kms_connector_state*) {
        cs->has_pch_encoder = true;
        cs->dp_m_n = seqt_dp_m_n;
        cs->port_clock = 270000;
        cs->lane_count = 4;
        return 0;
    };
}

// The PCH PLL's words for 147 MHz from the 120 MHz reference: N 2, M1 7,
// M2 2, P1 1, P2 10.
vmod::intel_dpll_hw_state seqt_pch_pll_words()
{
    vmod::intel_dpll_hw_state w{};
    w.fp0 = 2u << 16 | 7u << 8 | 2;
    w.dpll = 0x80000000 | 1u << 26 | 1u << 16;
    return w;
}

// What the PCH reference clocks and the FDI code would leave: the
// reference outputs on, both ends of FDI A with their PLLs.
void seqt_pch_clocks(vyra_device* dev)
{
    seqt_write(dev, 0xc6200, 0x1f80);                 // PCH_DREF_CONTROL
    seqt_write(dev, 0x60100, 0x80000000 | 1u << 14);  // FDI_TX_CTL A
    seqt_write(dev, 0xf000c, 0x80000000 | 1u << 13);  // FDI_RX_CTL A
}

// The FDI link's own registers (its training and PLLs have tests of their
// own), and the interrupt banks.
bool seqt_irq_or_fdi_reg(u32 offset)
{
    const u32 in_block = offset & 0xfff, block = offset & ~0x3fffu;
    bool fdi = (block == 0x60000 && in_block == 0x100) ||
               (block == 0xf0000 && (in_block == 0x00c || in_block == 0x010 || in_block == 0x014 || in_block == 0x018)) ||
               (offset >= 0xc200c && offset < 0xc2018);
    return fdi || seqt_irq_reg(offset);
}

TEST_F(PchSequence, EnableBringsUpPipeThenPchTranscoderAndDisableTakesThemDownInOrder)
{
    run_pipes(
        [&](vyra_device* dev) {
            ASSERT_EQ(dev->pch_type, PCH_COUGARPOINT);
            use_fake_pch_plls(dev, 0, seqt_pch_pll_words());
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_D);
            out.encoder->compute = seqt_pch_dp_compute();
            note_all_hooks(out);
            // The FDI link goes down with the output's last step (nothing
            // drives it here).
            recorder.act = [dev](const std::string& hook, intel_encoder*, const crtc_state*) {
                if (hook == "finish_disable") {
                    seqt_write(dev, 0x60100, 0);
                    seqt_write(dev, 0xf000c, 0);
                }
            };
            seqt_pch_clocks(dev);

            light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state*) {
                size_t from = start_recording();
                intel_crtc_enable_step(s, crtc);
                std::vector<seq_item> expected = {
                    write_item(0xc6040, seqt_pch_pll_words().fp0),  // the PCH PLL prepared
                    // DisplayPort M/N on the PCH transcoder.
                    write_item(0xe0030, 0x7e31b600),
                    write_item(0xe0034, 0x00800000),
                    write_item(0xe0040, 0x00044ab6),
                    write_item(0xe0044, 0x00080000),
                };
                seqt_append(expected, seqt_timings_1080p(0x60000));
                seqt_append(expected, {
                                          write_item(0x6001c, 0x077f0437),  // PIPESRC A
                                          // FDI M/N on the CPU transcoder: two
                                          // lanes at 24 bpp.
                                          write_item(0x60030, 0x7e699999),
                                          write_item(0x60034, 0x00800000),
                                          write_item(0x60040, 0x00046666),
                                          write_item(0x60044, 0x00080000),
                                          write_item(0x70008, 0),  // PIPECONF: 8 bpc, progressive
                                          hook_item("prepare_enable"),
                                          // The colour commit: 8-bit gamma, the
                                          // CSC before the gamma.
                                          write_item(0x70008, 0),
                                          write_item(0x49028, 2),
                                          // The primary plane off, and its surface.
                                          write_item(0x70180, 0),
                                          write_item(0x7019c, 0),
                                          write_item(0x70008, 0x80000000),  // the pipe on
                                          write_item(0xf0030, 0x7e000000),  // FDI_RX_TUSIZE1: TU 64
                                          write_item(0xc7000, 0x00000008),  // PCH_DPLL_SEL: A on PLL A
                                          write_item(0xc6014, seqt_pch_pll_words().dpll),  // the PCH PLL on
                                          // The timings copied to the PCH transcoder.
                                          write_item(0xe0000, 0x0897077f),
                                          write_item(0xe0004, 0x0897077f),
                                          write_item(0xe0008, 0x080307d7),
                                          write_item(0xe000c, 0x04640437),
                                          write_item(0xe0010, 0x04640437),
                                          write_item(0xe0014, 0x0440043b),
                                          write_item(0xe0028, 0),
                                          // TRANS_DP_CTL: on, port D, positive syncs, 8 bpc.
                                          write_item(0xe0300, 0x80000000 | 2u << 29 | 1u << 4 | 1u << 3),
                                          write_item(0xf0064, 0x80000000),  // TRANS_CHICKEN2: timing override
                                          write_item(0xf0008, 0x80000000),  // PCH_TRANSCONF: on
                                          hook_item("enable_output"),
                                          // Underrun reporting back on two frames later.
                                          write_item(0x44040, 1),
                                          write_item(0xc4040, 1),
                                      });
                EXPECT_EQ(since(from, seqt_irq_or_fdi_reg), render(expected));
            });
            EXPECT_TRUE(seqt_read(dev, 0xf0008) & 1u << 30) << "PCH transcoder A running";
            EXPECT_TRUE(gpu().display()->pipe_running(PIPE_A));
            EXPECT_FALSE(board_has("failed to enable transcoder")) << board();
            EXPECT_FALSE(board_has("stuck")) << board();

            size_t from = start_recording();
            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { ilk_crtc_disable_hook(s, crtc); });
            std::vector<seq_item> expected = {
                hook_item("disable_output"),
                write_item(0x70008, 0x40000000),  // the pipe off (state bit as read)
                hook_item("finish_disable"),
                write_item(0xf0008, 0x40000000),                      // PCH_TRANSCONF off
                write_item(0xf0064, 0),                               // TRANS_CHICKEN2: override off
                write_item(0xe0300, 0x60000000 | 1u << 4 | 1u << 3),  // TRANS_DP_CTL: off, no port
                write_item(0xc7000, 0),                               // PCH_DPLL_SEL: A released
                // Underrun reporting back on: the stale statuses cleared.
                write_item(0x44040, 1),                               // GEN7_ERR_INT: pipe A
                write_item(0xc4040, 1),                               // SERR_INT: transcoder A
            };
            EXPECT_EQ(since(from, seqt_irq_or_fdi_reg), render(expected));
            EXPECT_FALSE(gpu().display()->pipe_running(PIPE_A));
            EXPECT_FALSE(board_has("failed to disable transcoder")) << board();
        },
        {}, pipe_env::irqs);
}

// The PCH transcoder's bits per colour on IbexPeak follow the pipe's, but
// for HDMI, which is sent 8 bits per colour.
struct seqt_ibx_bpc_case {
    const char* name;
    int output_type;
    u32 sink_bpc;
    u32 pch_transconf;
};

constexpr u16 seqt_ilk_gpu = 0x0046;
constexpr u16 seqt_ibx_bridge = 0x3b00;
using IbxSequence = PipeTestOn<seqt_ilk_gpu, seqt_ibx_bridge>;

TEST_F(IbxSequence, PchTranscoderTakesThePipesBitsPerColourButEightForHdmi)
{
    const seqt_ibx_bpc_case cases[] = {
        {"DP at 10 bpc", INTEL_OUTPUT_DP, 10, 0x80000000 | 1u << 5},
        {"HDMI at 10 bpc", INTEL_OUTPUT_HDMI, 10, 0x80000000},
        {"DP at 6 bpc", INTEL_OUTPUT_DP, 6, 0x80000000 | 2u << 5},
    };
    run_pipes(
        [&](vyra_device* dev) {
            ASSERT_EQ(dev->pch_type, PCH_IBEXPEAK);
            use_fake_pch_plls(dev, 0, seqt_pch_pll_words());
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            seqt_pch_clocks(dev);
            for (const seqt_ibx_bpc_case& c : cases) {
                SCOPED_TRACE(c.name);
                test_output out = test_output_new(dev, c.output_type, PORT_B, c.sink_bpc);
                out.encoder->compute = seqt_pch_dp_compute();
                light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
                    // Nothing but the PCH transcoder's enable is looked at.
                    size_t from = start_recording();
                    intel_crtc_enable_step(s, crtc);
                    EXPECT_EQ(writes_of(gpu().regs(), 0xf0008, from), std::vector<u32>{c.pch_transconf});
                    intel_crtc_vblank_disable(cs);
                });
                // Straight back to off for the next case.
                seqt_write(dev, 0xf0008, 0);
                seqt_write(dev, 0x70008, 0);
                seqt_write(dev, 0xc6014, 0);
                dev->dpll.shared_dplls[0].active_mask = 0;
                dev->dpll.shared_dplls[0].on = false;
                crtc->active = false;
                darken_crtc(dev, crtc, out, {});
            }
        },
        {}, pipe_env::irqs);
}

}  // namespace
