// The CRTC enable and disable sequences on the simulated machines: the
// register writes of each family in the hardware's order (written out from
// what the sequences are to do), what the eDP and DSI transcoders and a
// big-joiner slave leave out, a pipe that keeps running after its disable,
// and the PCH family's transcoder with its bits per colour.
#include "pipe_support.h"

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

// DPLL 1 in HDMI mode at 148.5 MHz (DCO 8.91 GHz over P 2, Q 3, K 2 and 5)
// clocks port C, which clocks the transcoder of `pipe`.
void seqt_kbl_clock_port_c(vyra_device* dev, int pipe)
{
    seqt_write(dev, 0x6c058, seqt_read(dev, 0x6c058) | 0x21 << 6);  // DPLL_CTRL1: DPLL 1 HDMI mode
    seqt_write(dev, 0x6c040, 0x80000000 | 0x2000 << 9 | 371);       // DPLL1_CFGCR1
    seqt_write(dev, 0x6c044, 3 << 8 | 0x80 | 1 << 5 | 1 << 2 | 1);  // DPLL1_CFGCR2
    seqt_write(dev, 0x46014, 0x80000000);                          // LCPLL2_CTL: on
    ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x6c060), 1u << 8, 5), 0) << "DPLL 1 locked";
    u32 ctrl2 = seqt_read(dev, 0x6c05c) & ~(1u << 17 | 7u << 6);
    seqt_write(dev, 0x6c05c, ctrl2 | 1 << 6 | 1 << 7);   // DPLL_CTRL2: port C from DPLL 1
    seqt_write(dev, 0x46140 + 4 * pipe, 3u << 29);        // TRANS_CLK_SEL: port C
}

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

using DdiSequence = PipeTestOn<kbl_gpu>;

// The DDI output's hooks bring the port's function up and switch the
// transcoder on (and off again), as the real DDI outputs do.
void seqt_ddi_output_acts(vyra_device* dev, hook_recorder& rec, u32 func_offset)
{
    rec.act = [dev, func_offset](const std::string& hook, intel_encoder*, const crtc_state* cs) {
        if (hook == "enable_output") {
            seqt_write(dev, func_offset, seqt_ddi_func_port_c_hdmi);
            intel_enable_pipe_transcoder(cs);
        } else if (hook == "disable_output") {
            intel_disable_pipe_transcoder(cs);
            seqt_write(dev, func_offset, 0);
        }
    };
}

TEST_F(DdiSequence, EnableWritesPipeAndTranscoderInTheHardwaresOrderAndThePipeRuns)
{
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_B);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        out.encoder->base.power_domain = power_domain_index(power_domain::PORT_DDI_C_LANES);
        note_all_hooks(out);
        seqt_ddi_output_acts(dev, recorder, 0x61400);

        light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
            ASSERT_EQ(cs->cpu_transcoder, TRANSCODER_B);
            // Pipe B and its transcoder sit in power well 2, which the
            // CRTC's domains switch on.
            EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u);
            EXPECT_TRUE(crtc->enabled_power_domains.mask & power_domain_bit(power_domain::PIPE_B));
            EXPECT_TRUE(crtc->enabled_power_domains.mask & power_domain_bit(power_domain::TRANSCODER_B));
            seqt_kbl_clock_port_c(dev, PIPE_B);
            size_t from = start_recording();

            hsw_crtc_enable_hook(s, crtc);

            std::vector<seq_item> expected = {
                hook_item("prepare_pll"),
                hook_item("prepare_enable"),
                write_item(0x6101c, 0x077f0437),  // PIPESRC B: 1920x1080
                write_item(0x71030, 0),           // PIPE_MISC B: 8 bpc, no dithering, RGB
            };
            seqt_append(expected, seqt_timings_1080p(0x61000));
            seqt_append(expected, {
                                      write_item(0x6102c, 0),  // PIPE_MULT B: multiplier 1
                                      write_item(0x420c4, 0),  // CHICKEN_TRANS B: frame start delay 1
                                      write_item(0x71008, 0),  // TRANSCONF B: progressive, not yet on
                                      write_item(0x45274, static_cast<u32>(cs->linetime) |
                                                              static_cast<u32>(cs->ips_linetime) << 16),
                                      hook_item("enable_output"),
                                      write_item(0x61400, seqt_ddi_func_port_c_hdmi),
                                      write_item(0x71008, 0x80000000),  // the transcoder on
                                  });
            EXPECT_EQ(since(from), render(expected));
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
        out.encoder->base.power_domain = power_domain_index(power_domain::PORT_DDI_C_LANES);
        note_all_hooks(out);
        seqt_ddi_output_acts(dev, recorder, 0x61400);
        light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
            (void)intel_crtc_power_domains_update(cs);
            seqt_kbl_clock_port_c(dev, PIPE_B);
            hsw_crtc_enable_hook(s, crtc);
        });
        ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x71008), 1u << 30, 50), 0) << "pipe B running";

        // The PLL goes away under the running pipe: it stalls mid-frame
        // and its state bit stays set.
        seqt_write(dev, 0x46014, 0);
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
        // Transcoder A: all of it.
        {"A", TRANSCODER_A, false,
         {0x6001c, 0x70030, 0x60028, 0x60000, 0x60004, 0x60008, 0x6000c, 0x60010, 0x60014, 0x6002c, 0x420c0, 0x70008,
          0x45270}},
        // eDP: its own block and chicken register, no pixel multiplier.
        {"EDP", TRANSCODER_EDP, false,
         {0x6001c, 0x70030, 0x6f028, 0x6f000, 0x6f004, 0x6f008, 0x6f00c, 0x6f010, 0x6f014, 0x420cc, 0x7f008,
          0x45270}},
        // DSI: neither timings nor the transcoder's configuration.
        {"DSI A", TRANSCODER_DSI_A, false, {0x6001c, 0x70030, 0x45270}},
        // A big-joiner slave: its configuration only.
        {"slave", TRANSCODER_A, true, {0x6001c, 0x70030, 0x70008, 0x45270}},
    };
    run_pipes([&](vyra_device* dev) {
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
                    hsw_crtc_enable_hook(s, crtc);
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
    });
}

TEST_F(DdiSequence, EnablingAnActiveCrtcWarnsAndWritesNothing)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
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

// XGA at 60 Hz: 65 MHz over 1344 x 806, negative syncs.
drm_kms_mode seqt_mode_xga()
{
    drm_kms_mode m{};
    m.clock = 65000;
    m.hdisplay = 1024;
    m.hsync_start = 1048;
    m.hsync_end = 1184;
    m.htotal = 1344;
    m.vdisplay = 768;
    m.vsync_start = 771;
    m.vsync_end = 777;
    m.vtotal = 806;
    m.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
    drm_mode_make_name(&m);
    return m;
}

// The PLL's dividers for 64.8 MHz from the 96 MHz reference: N 2, M1 12,
// M2 9 (VCO 1944 MHz), P1 3, P2 10.
constexpr u32 seqt_g45_fp = 2u << 16 | 12u << 8 | 9;
constexpr u32 seqt_g45_dpll = 0x80000000 | 1u << 26 | 1u << 18;

TEST_F(GmchSequence, EnableAndDisableWriteTheGmchStepsInOrderAndThePipeRunsBetween)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_A);
            out.encoder->compute = [](crtc_state* cs, drm_kms_connector_state*) {
                cs->dpll_hw_state.fp0 = seqt_g45_fp;
                cs->dpll_hw_state.fp1 = seqt_g45_fp;
                return 0;
            };
            note_all_hooks(out);
            // The PLL itself is the clock code's; the output here switches
            // the transcoder on and off as the analog output does.
            recorder.act = [](const std::string& hook, intel_encoder*, const crtc_state* cs) {
                if (hook == "disable_output")
                    intel_disable_pipe_transcoder(cs);
            };
            seqt_write(dev, 0x6014, seqt_g45_dpll);

            light_crtc(dev, crtc, out, seqt_mode_xga(), [&](display_atomic_state* s, crtc_state*) {
                size_t from = start_recording();
                i9xx_crtc_enable_hook(s, crtc);
                std::vector<seq_item> expected = {
                    write_item(0x06040, seqt_g45_fp),  // FP0 A
                    write_item(0x06044, seqt_g45_fp),  // FP1 A
                    write_item(0x60028, 0),            // VSYNCSHIFT A (display version 4)
                    write_item(0x60000, 0x053f03ff),   // HTOTAL 1344, 1024
                    write_item(0x60004, 0x053f03ff),   // HBLANK 1344, 1024
                    write_item(0x60008, 0x049f0417),   // HSYNC 1184, 1048
                    write_item(0x6000c, 0x032502ff),   // VTOTAL 806, 768
                    write_item(0x60010, 0x032502ff),   // VBLANK 806, 768
                    write_item(0x60014, 0x03080302),   // VSYNC 777, 771
                    write_item(0x6001c, 0x03ff02ff),   // PIPESRC 1024x768
                    write_item(0x70008, 0),            // PIPECONF: 8 bpc, progressive
                    hook_item("prepare_enable"),
                    write_item(0x70008, 0x80000000),  // the pipe on
                    hook_item("enable_output"),
                };
                EXPECT_EQ(since(from), render(expected));
                intel_crtc_vblank_disable(intel_atomic_new_crtc_state(s, crtc));
            });
            EXPECT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";
            EXPECT_EQ(gpu().display()->pipe_clock_khz(PIPE_A), 64800u);

            size_t from = start_recording();
            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) {
                intel_crtc_vblank_enable(intel_atomic_old_crtc_state(s, crtc));
                i9xx_crtc_disable_hook(s, crtc);
            });
            std::vector<seq_item> expected = {
                hook_item("disable_output"),
                write_item(0x70008, 0x40000000),  // enable cleared, state bit as read
                hook_item("finish_disable"),
                hook_item("finish_pll_disable"),
            };
            EXPECT_EQ(since(from), render(expected));
            EXPECT_FALSE(gpu().display()->pipe_running(PIPE_A));
            EXPECT_TRUE(gpu().faults().entries().empty());
        },
        {}, false);
}

// ---------------------------------------------------------------------------
// Ivy Bridge: the PCH family.

constexpr u16 seqt_ivb_gpu = 0x0166;
using PchSequence = PipeTestOn<seqt_ivb_gpu>;

const intel_link_m_n seqt_dp_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};
const intel_link_m_n seqt_fdi_m_n = {64, 0x400000, 0x800000, 0x40000, 0x80000};

// A DisplayPort on a PCH port computing a 4-lane link at HBR over two FDI
// lanes.
compute_fn seqt_pch_dp_compute()
{
    return [](crtc_state* cs, drm_kms_connector_state*) {
        cs->has_pch_encoder = true;
        cs->fdi_lanes = 2;
        cs->fdi_m_n = seqt_fdi_m_n;
        cs->dp_m_n = seqt_dp_m_n;
        cs->port_clock = 270000;
        cs->lane_count = 4;
        return 0;
    };
}

// The PCH side's clocks and link as the clock and FDI code would leave
// them: the reference outputs, PCH PLL A at 147 MHz (120 MHz reference,
// N 2, M1 7, M2 2, P1 1, P2 10), both ends of FDI A with their PLLs.
void seqt_pch_clocks(vyra_device* dev)
{
    seqt_write(dev, 0xc6200, 0x1f80);                        // PCH_DREF_CONTROL
    seqt_write(dev, 0xc6040, 2u << 16 | 7u << 8 | 2);        // PCH_FP0 A
    seqt_write(dev, 0xc6014, 0x80000000 | 1u << 26 | 1u << 16);  // PCH_DPLL A
    seqt_write(dev, 0x60100, 0x80000000 | 1u << 14);         // FDI_TX_CTL A
    seqt_write(dev, 0xf000c, 0x80000000 | 1u << 13);         // FDI_RX_CTL A
}

// The display interrupt stands in for the driver's top half: pipe A's
// vblank (DE bit 0 on IVYBRIDGE, 7 on IRONLAKE) reaches the vblank core.
struct seqt_vblank_irq {
    vyra_device* dev;
    intel_crtc* crtc;
    u32 vblank_bit;
};

irq_result seqt_pch_irq(u32, void* cookie)
{
    auto* s = static_cast<seqt_vblank_irq*>(cookie);
    u32 iir = seqt_read(s->dev, 0x44008);
    if (!(iir & s->vblank_bit))
        return IRQ_NONE;
    seqt_write(s->dev, 0x44008, iir);
    drm_crtc_vblank_irq(&s->crtc->base);
    return IRQ_HANDLED;
}

void seqt_irq_on(seqt_vblank_irq* irq)
{
    ASSERT_EQ(request_threaded_irq_line(irq->dev->pdev->irq, seqt_pch_irq, nullptr, IRQ_FLAG_SHARED, "pipe test", irq),
              0);
    seqt_write(irq->dev, 0x4400c, 1u << 31 | irq->vblank_bit);  // DEIER: master, pipe A vblank
    seqt_write(irq->dev, 0x44004, ~irq->vblank_bit);           // DEIMR
}

void seqt_irq_off(seqt_vblank_irq* irq)
{
    seqt_write(irq->dev, 0x4400c, 0);
    free_irq_line(irq->dev->pdev->irq, irq);
}

// The writes since `from` but the interrupt handler's acknowledgements.
std::vector<std::string> seqt_without_irq_acks(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind("44008 ", 0) != 0)
            out.push_back(line);
    return out;
}

TEST_F(PchSequence, EnableBringsUpPipeThenPchTranscoderAndDisableTakesThemDownInOrder)
{
    device_setup setup;
    setup.pch = PCH_COUGARPOINT;
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_D);
            out.encoder->compute = seqt_pch_dp_compute();
            note_all_hooks(out);
            // The FDI link goes down with the output's last step (the FDI
            // code stands in for nothing here).
            recorder.act = [dev](const std::string& hook, intel_encoder*, const crtc_state*) {
                if (hook == "finish_disable") {
                    seqt_write(dev, 0x60100, 0);
                    seqt_write(dev, 0xf000c, 0);
                }
            };
            seqt_pch_clocks(dev);
            seqt_vblank_irq irq = {dev, crtc, 1u << 0};
            seqt_irq_on(&irq);

            light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state*) {
                size_t from = start_recording();
                ilk_crtc_enable_hook(s, crtc);
                std::vector<seq_item> expected = {
                    // DisplayPort M/N on the PCH transcoder.
                    write_item(0xe0030, 0x7e31b600),
                    write_item(0xe0034, 0x00800000),
                    write_item(0xe0040, 0x00044ab6),
                    write_item(0xe0044, 0x00080000),
                };
                seqt_append(expected, seqt_timings_1080p(0x60000));
                seqt_append(expected, {
                                          write_item(0x6001c, 0x077f0437),  // PIPESRC A
                                          // FDI M/N on the CPU transcoder.
                                          write_item(0x60030, 0x7e400000),
                                          write_item(0x60034, 0x00800000),
                                          write_item(0x60040, 0x00040000),
                                          write_item(0x60044, 0x00080000),
                                          write_item(0x70008, 0),  // PIPECONF: 8 bpc, progressive
                                          hook_item("prepare_enable"),
                                          write_item(0x70008, 0x80000000),  // the pipe on
                                          write_item(0xf0030, 0x7e000000),  // FDI_RX_TUSIZE1: TU 64
                                          write_item(0xc7000, 0x00000008),  // PCH_DPLL_SEL: A on PLL A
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
                                      });
                EXPECT_EQ(seqt_without_irq_acks(since(from)), render(expected));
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
                write_item(0x60100, 0),
                write_item(0xf000c, 0),
                write_item(0xf0008, 0x40000000),              // PCH_TRANSCONF off
                write_item(0xf0064, 0),                       // TRANS_CHICKEN2: override off
                write_item(0xe0300, 0x60000000 | 1u << 4 | 1u << 3),  // TRANS_DP_CTL: off, no port
                write_item(0xc7000, 0),                       // PCH_DPLL_SEL: A released
            };
            EXPECT_EQ(seqt_without_irq_acks(since(from)), render(expected));
            EXPECT_FALSE(gpu().display()->pipe_running(PIPE_A));
            EXPECT_FALSE(board_has("failed to disable transcoder")) << board();

            seqt_irq_off(&irq);
        },
        setup, false);
}

// The PCH transcoder's bits per colour on IbexPeak follow the pipe's, but
// for HDMI, which is sent 8 bits per colour.
struct seqt_ibx_bpc_case {
    const char* name;
    int output_type;
    u32 sink_bpc;
    u32 pch_transconf;
};

// Ironlake with its IbexPeak PCH.
constexpr u16 seqt_ilk_gpu = 0x0046;
using IbxSequence = PipeTestOn<seqt_ilk_gpu>;

TEST_F(IbxSequence, PchTranscoderTakesThePipesBitsPerColourButEightForHdmi)
{
    const seqt_ibx_bpc_case cases[] = {
        {"DP at 10 bpc", INTEL_OUTPUT_DP, 10, 0x80000000 | 1u << 5},
        {"HDMI at 10 bpc", INTEL_OUTPUT_HDMI, 10, 0x80000000},
        {"DP at 6 bpc", INTEL_OUTPUT_DP, 6, 0x80000000 | 2u << 5},
    };
    device_setup setup;
    setup.pch = PCH_IBEXPEAK;
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            seqt_pch_clocks(dev);
            seqt_vblank_irq irq = {dev, crtc, 1u << 7};
            seqt_irq_on(&irq);
            for (const seqt_ibx_bpc_case& c : cases) {
                SCOPED_TRACE(c.name);
                test_output out = test_output_new(dev, c.output_type, PORT_B, c.sink_bpc);
                out.encoder->compute = seqt_pch_dp_compute();
                light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state* cs) {
                    // Nothing but the PCH transcoder's enable is looked at.
                    size_t from = start_recording();
                    ilk_crtc_enable_hook(s, crtc);
                    EXPECT_EQ(writes_of(gpu().regs(), 0xf0008, from), std::vector<u32>{c.pch_transconf});
                    intel_crtc_vblank_disable(cs);
                });
                // Straight back to off for the next case.
                seqt_write(dev, 0xf0008, 0);
                seqt_write(dev, 0x70008, 0);
                crtc->active = false;
                darken_crtc(dev, crtc, out, {});
            }
            seqt_irq_off(&irq);
        },
        setup, false);
}

}  // namespace
