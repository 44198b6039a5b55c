// The FDI link of a pipe that drives a PCH output: the lanes its mode
// needs at the link's 2.7 GHz, the bits per pixel stepped down by 6 until
// the lanes fit (the check then computes the pipe once more), the lanes
// pipes B and C share on Ivy Bridge, and Ivy Bridge's manual training
// over the swing settings until the board's transmitter locks.
#include "pipe_support.h"

#include "gpu/display_legacy.h"

#include "drivers/gpu/drm/vyra/display/intel_fdi.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_modes.h>

#include <gtest/gtest.h>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 fdic_ivb_gpu = 0x0166;
constexpr u16 fdic_ppt_bridge = 0x1e00;
using FdiConfig = PipeTestOn<fdic_ivb_gpu, fdic_ppt_bridge>;

// A PCH output that leaves the FDI link to the check.
compute_fn fdic_pch_compute()
{
    return [](crtc_state* cs, drm_kms_connector_state*) {
        cs->has_pch_encoder = true;
        return 0;
    };
}

// 1080p timings at another pixel clock.
drm_kms_mode fdic_mode(int clock)
{
    drm_kms_mode m = mode_1080p();
    m.clock = clock;
    return m;
}

struct fdic_case {
    const char* name;
    vmod::pipe pipe;
    int clock;       // kHz
    u32 sink_bpc;    // the pipe starts at 3 x this
    int result;      // of the check
    int lanes;       // what the pipe ends with
    int bpp;
    bool constrained;
};

// Lanes = clock x bpp x 1.05 / (2.7 GHz x 8), rounded up; four at most
// (two on pipe C). The clocks stay below what the pipe itself runs.
constexpr fdic_case fdic_cases[] = {
    {"fits at once", PIPE_A, 148500, 8, 0, 2, 24, false},
    {"one step down", PIPE_A, 300000, 10, 0, 4, 24, true},
    {"two steps down", PIPE_A, 350000, 10, 0, 4, 18, true},
    {"pipe C needs three lanes even at 18 bpp", PIPE_C, 250000, 8, -EINVAL, 0, 0, false},
};

TEST_F(FdiConfig, LanesFitOrTheBppStepsDownUntilTheyDo)
{
    for (const fdic_case& c : fdic_cases) {
        SCOPED_TRACE(c.name);
        run_pipes([&](vyra_device* dev) {
            dev->display.compute_pipe_clock = no_pipe_clock;
            intel_crtc* crtc = crtc_of(dev, c.pipe);
            test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B, c.sink_bpc);
            out.encoder->compute = fdic_pch_compute();
            int err = check_update(
                dev, [&](display_atomic_state* s) { return request_pipe(s, crtc, out.connector, fdic_mode(c.clock)); },
                [&](display_atomic_state* s) {
                    const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                    EXPECT_EQ(cs->fdi_lanes, c.lanes);
                    EXPECT_EQ(cs->pipe_bpp, c.bpp);
                    EXPECT_EQ(cs->bw_constrained, c.constrained);
                    EXPECT_EQ(cs->fdi_m_n.tu, 64u);
                });
            EXPECT_EQ(err, c.result);
        });
    }
}

// Pipes B and C share pipe B's third and fourth lanes: pipe C cannot take
// a PCH output beside a pipe B on three lanes, and beside a pipe C on FDI
// pipe B is held to two lanes (its bpp steps down to fit).
TEST_F(FdiConfig, PipesBAndCShareTheirLanes)
{
    struct {
        const char* name;
        vmod::pipe first;  // installed first
        int first_clock;
        vmod::pipe second;  // then checked
        int second_clock;
        int result;
        int second_bpp;
    } cases[] = {
        {"C on FDI holds B to two lanes", PIPE_C, 148500, PIPE_B, 200000, 0, 18},
        {"B on three lanes leaves C none", PIPE_B, 200000, PIPE_C, 148500, -EINVAL, 0},
        {"A is never limited", PIPE_B, 200000, PIPE_A, 200000, 0, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_pipes([&](vyra_device* dev) {
            dev->display.compute_pipe_clock = no_pipe_clock;
            test_output first = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B);
            test_output second = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
            first.encoder->compute = fdic_pch_compute();
            second.encoder->compute = fdic_pch_compute();
            intel_crtc* a = crtc_of(dev, c.first);
            intel_crtc* b = crtc_of(dev, c.second);
            EXPECT_EQ(check_update(
                          dev,
                          [&](display_atomic_state* s) {
                              return request_pipe(s, a, first.connector, fdic_mode(c.first_clock));
                          },
                          {}, true),
                      0);
            int err = check_update(
                dev,
                [&](display_atomic_state* s) { return request_pipe(s, b, second.connector, fdic_mode(c.second_clock)); },
                [&](display_atomic_state* s) {
                    EXPECT_EQ(intel_atomic_new_crtc_state(s, b)->pipe_bpp, c.second_bpp);
                });
            EXPECT_EQ(err, c.result);
        });
    }
}

// An older update holds pipe B when pipe C, lowered to two lanes, adds its
// neighbour to the check: the lock's -EDEADLK comes back as it is, for the
// update to back off, and not as a request to compute the pipe once more
// on a context that still waits for the lock.
TEST_F(FdiConfig, AContendedNeighbourBacksOffEvenAfterTheBppWasLowered)
{
    run_pipes([&](vyra_device* dev) {
        intel_crtc* b = crtc_of(dev, PIPE_B);
        intel_crtc* c = crtc_of(dev, PIPE_C);
        drm_kms_acquire_ctx older, younger;
        drm_modeset_acquire_ctx_init(&older, 0);
        drm_modeset_acquire_ctx_init(&younger, 0);
        ASSERT_EQ(drm_modeset_take_lock(&b->base.mutex, &older), 0);
        drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
        ASSERT_NE(base, nullptr);
        base->acquire_ctx = &younger;
        drm_kms_crtc_state* fetched = drm_atomic_fetch_crtc_state(base, &c->base);
        ASSERT_FALSE(IS_ERR(fetched));
        crtc_state* cs = to_crtc_state(fetched);
        cs->hw.enable = true;
        cs->has_pch_encoder = true;
        cs->pipe_bpp = 24;
        cs->hw.adjusted_mode = fdic_mode(200000);
        drm_mode_compute_crtc_timings(&cs->hw.adjusted_mode, 0);

        EXPECT_EQ(intel_fdi_config_compute(c, cs), -EDEADLK);
        EXPECT_EQ(cs->pipe_bpp, 18);  // three lanes at 24 bpp, two at 18

        // The older update ends; the younger one backs off and gets pipe B.
        drm_atomic_state_put(base);
        drm_modeset_unlock_ctx_locks(&older);
        drm_modeset_acquire_ctx_fini(&older);
        EXPECT_EQ(drm_modeset_acquire_backoff(&younger), 0);
        drm_modeset_unlock_ctx_locks(&younger);
        drm_modeset_acquire_ctx_fini(&younger);
    });
}

// Ivy Bridge's transmitter on this board locks only from the second swing
// setting: the training tries each setting twice, the first twice in vain,
// locks on the second and leaves the link sending normal pixels.
class FdiTraining : public FdiConfig {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c = FdiConfig::config();
        for (auto& f : c.pci) {
            auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
            if (!g)
                continue;
            auto gc = g->config();
            gc.display.fdi_swing = 1;
            f = std::make_shared<sim::gpu::intel_gpu>(gc);
        }
        return c;
    }
};

TEST_F(FdiTraining, IvbManualTrainingLocksOnALaterSwing)
{
    constexpr u32 tx = 0x60100, swing_mask = 0x0fc00000, enable = 1u << 31;
    run_pipes([&](vyra_device* dev) {
        ASSERT_NE(dev->display.fdi_train_link, nullptr);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        with_scratch_state(crtc, [&](crtc_state* cs) {
            cs->fdi_lanes = 2;
            intel_fdi_pll_on(cs);
            size_t from = start_recording();
            dev->display.fdi_train_link(crtc, cs);
            intel_fdi_normal_mode(crtc);
            // The swing of each attempt's enabling write.
            std::vector<u32> swings;
            for (u32 v : writes_of(gpu().regs(), tx, from))
                if (v & enable && (v & 0x300) == 0)
                    swings.push_back(v & swing_mask);
            EXPECT_EQ(swings, (std::vector<u32>{0, 0, 0x0e800000}));
            EXPECT_TRUE(board_has("FDI train 1 fail on vswing 0")) << board();
            EXPECT_TRUE(board_has("FDI train 2 done, level")) << board();
            EXPECT_TRUE(gpu().legacy()->fdi_trained(0));
        });
    });
}

}  // namespace
