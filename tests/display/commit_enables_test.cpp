// The commit's pipe enables and updates on the simulated Kaby Lake: pipes
// that keep running are updated in an order in which no new DBUF share
// overlaps a share still in use, with a vblank of a pipe whose share moved
// before the next pipe moves in; pipes that need a modeset are enabled in
// two waves and updated last. Pipes A and B run 1920x1080 at 60 Hz (their
// PLL, clock routing and timings written directly). And a fastset on Ivy
// Bridge with its PCH panel fitter.
#include "pipe_support.h"
#include "running_pipe.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_commit_enables.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Pipe B like pipe A, through transcoder B and DDI D on the same PLL.
void ce_start_pipe_b(vyra_device* dev)
{
    auto wr = [dev](u32 offset, u32 value) { running_pipe_write(dev, offset, value); };
    auto rd = [dev](u32 offset) { return running_pipe_read(dev, offset); };
    u32 ctrl2 = rd(0x6c05c) & ~(1u << 18 | 7u << 9);
    wr(0x6c05c, ctrl2 | 1 << 9 | 1 << 10);       // DPLL_CTRL2: port D from DPLL 1, clock on
    wr(0x46144, 4u << 29);                       // TRANS_CLK_SEL B: port D
    wr(0x61000, (2200 - 1) << 16 | (1920 - 1));  // HTOTAL
    wr(0x61004, (2200 - 1) << 16 | (1920 - 1));  // HBLANK
    wr(0x61008, (2052 - 1) << 16 | (2008 - 1));  // HSYNC
    wr(0x6100c, (1125 - 1) << 16 | (1080 - 1));  // VTOTAL
    wr(0x61010, (1125 - 1) << 16 | (1080 - 1));  // VBLANK
    wr(0x61014, (1089 - 1) << 16 | (1084 - 1));  // VSYNC
    wr(0x6101c, (1920 - 1) << 16 | (1080 - 1));  // PIPESRC
    wr(0x61400, 0x80000000 | 3u << 28);          // TRANS_DDI_FUNC_CTL: port D, HDMI
    wr(0x71008, 0x80000000);                     // PIPECONF: enable
    ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x71008), 1u << 30, 50), 0) << "pipe B running";
}

u32 ce_frame_count(vyra_device* dev, vmod::pipe p) { return running_pipe_read(dev, 0x70040 + 0x1000 * p); }

// What the commit did, in order: "uA" an update of pipe A (with the frame
// counters of both pipes then), "eB" an enable of pipe B.
struct ce_step {
    std::string what;
    u32 frames[2];
};

std::vector<ce_step>* ce_steps;
vyra_device* ce_dev;

void ce_note_step(char kind, intel_crtc* crtc)
{
    ce_steps->push_back({std::string(1, kind) + pipe_name(crtc->pipe),
                             {ce_frame_count(ce_dev, PIPE_A), ce_frame_count(ce_dev, PIPE_B)}});
}

// The watermark slot runs inside every pipe update, once.
void ce_note_update(display_atomic_state*, intel_crtc* crtc) { ce_note_step('u', crtc); }
void ce_note_enable(display_atomic_state*, intel_crtc* crtc) { ce_note_step('e', crtc); }

std::string ce_steps_text(const std::vector<ce_step>& steps)
{
    std::string out;
    for (const ce_step& s : steps)
        out += (out.empty() ? "" : " ") + s.what;
    return out;
}

// How a pipe takes part in the commit.
struct ce_pipe_part {
    bool modeset;
    intel_ddb_range old_ddb, new_ddb;
};

class CommitEnables : public PipeTestOn<kbl_gpu> {
protected:
    // body runs with pipes A and B running, their vblank handling on, the
    // display's power domains up and the commit's per-pipe steps noted.
    void run_on_two_pipes(std::function<void(vyra_device*)> body)
    {
        run_pipes(
            [&](vyra_device* dev) {
                for (vmod::pipe p : {PIPE_A, PIPE_B}) {
                    power_domain_set* held = &crtc_of(dev, p)->enabled_power_domains;
                    intel_power_domain_set_acquire(dev, held, static_cast<power_domain>(static_cast<int>(power_domain::PIPE_A) + p));
                    intel_power_domain_set_acquire(dev, held,
                                                   static_cast<power_domain>(static_cast<int>(power_domain::TRANSCODER_A) + p));
                }
                start_running_pipe(dev);
                ce_start_pipe_b(dev);
                if (HasFatalFailure())
                    return;
                for (vmod::pipe p : {PIPE_A, PIPE_B}) {
                    crtc_state* cur = crtc_of(dev, p)->current_state;
                    cur->hw.adjusted_mode = running_pipe_mode();
                    intel_crtc_latch_timings(cur);
                    crtc_of(dev, p)->active = true;
                    intel_crtc_vblank_enable(cur);
                }
                ce_dev = dev;
                dev->display.update_wm_in_commit = ce_note_update;
                dev->display.pipe_enable_sequence = ce_note_enable;

                body(dev);

                ce_steps = nullptr;
                for (vmod::pipe p : {PIPE_A, PIPE_B}) {
                    intel_crtc_vblank_disable(crtc_of(dev, p)->current_state);
                    crtc_of(dev, p)->active = false;
                }
            },
            {}, pipe_env::irqs);
    }

    // An update of pipes A and B as parts say; configure adjusts the new
    // states; then commit runs on it and the steps noted are returned.
    std::vector<ce_step> commit_two(vyra_device* dev, const ce_pipe_part (&parts)[2],
                                        const std::function<void(display_atomic_state*)>& configure,
                                        const std::function<void(display_atomic_state*)>& commit)
    {
        std::vector<ce_step> steps;
        ce_steps = &steps;
        int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            display_atomic_state* state = to_display_atomic_state(base);
            for (vmod::pipe p : {PIPE_A, PIPE_B}) {
                crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, p));
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
                crtc_state* old = intel_atomic_old_crtc_state(state, crtc_of(dev, p));
                old->wm.skl.ddb = parts[p].old_ddb;
                cs->wm.skl.ddb = parts[p].new_ddb;
                cs->hw.active = cs->hw.enable = true;
                cs->hw.adjusted_mode = running_pipe_mode();
                cs->pipe_bpp = 24;
                cs->cpu_transcoder = static_cast<transcoder>(p);
                if (parts[p].modeset)
                    cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
            }
            if (configure)
                configure(state);
            commit(state);
            for (vmod::pipe p : {PIPE_A, PIPE_B})
                memset(&intel_atomic_old_crtc_state(state, crtc_of(dev, p))->wm, 0, sizeof(crtc_wm_state));
            return 0;
        });
        EXPECT_EQ(ret, 0);
        return steps;
    }
};

struct ce_order_case {
    const char* what;
    ce_pipe_part parts[2];
    const char* order;
    int waits_after_first;  // frames of the first pipe between the updates
    int warnings;
};

TEST_F(CommitEnables, RunningPipesMoveIntoDbufSharesOnlyOnceNoOtherPipeStillUsesThem)
{
    const ce_order_case cases[] = {
        {"A shrinks, B grows into what A gave up",
         {{false, {0, 512}, {0, 256}}, {false, {512, 1024}, {256, 1024}}},
         "uA uB",
         1,
         0},
        {"A grows into B's share: B shrinks first whatever the state order",
         {{false, {0, 512}, {0, 768}}, {false, {512, 1024}, {768, 1024}}},
         "uB uA",
         1,
         0},
        {"unchanged shares: state order, no vblank wait",
         {{false, {0, 512}, {0, 512}}, {false, {512, 1024}, {512, 1024}}},
         "uA uB",
         0,
         0},
        {"swapped shares: no order exists, reported, then state order",
         {{false, {0, 512}, {512, 1024}}, {false, {512, 1024}, {0, 512}}},
         "uA uB",
         1,
         1},
    };
    warnings_expected = true;
    run_on_two_pipes([&](vyra_device* dev) {
        for (const ce_order_case& c : cases) {
            size_t warnings = count_of(board(), "WARNING");
            std::vector<ce_step> steps =
                commit_two(dev, c.parts, nullptr, [](display_atomic_state* s) { skl_commit_enables_ordered(s); });
            EXPECT_EQ(ce_steps_text(steps), c.order) << c.what;
            EXPECT_EQ(count_of(board(), "WARNING") - warnings, static_cast<size_t>(c.warnings)) << c.what << board();
            if (steps.size() != 2)
                continue;
            // The first pipe's frame counter between its update and the
            // second: its one vblank wait, or none.
            int first = steps[0].what[1] - 'A';
            EXPECT_EQ(static_cast<int>(steps[1].frames[first] - steps[0].frames[first]), c.waits_after_first)
                << c.what;
        }
        EXPECT_TRUE(board_has("drm_WARN_ON(update_pipes == progress_before)")) << board();
        EXPECT_FALSE(board_has("vblank wait timed out")) << board();
        EXPECT_FALSE(board_has("drm_WARN_ON(modeset_pipes)"));
        EXPECT_FALSE(board_has("drm_WARN_ON(update_pipes)\n"));
    });
}

struct ce_wave_case {
    const char* what;
    std::function<void(vyra_device*, display_atomic_state*)> configure;
    const char* order;
};

TEST_F(CommitEnables, ModesetPipesAreEnabledAfterThePipesTheyDependOnAndUpdatedLast)
{
    auto both_modeset = [](vyra_device*, display_atomic_state*) {};
    const ce_wave_case cases[] = {
        {"independent pipes in state order", both_modeset, "eA eB uA uB"},
        {"port sync: the slave B first, its master A in the second wave",
         [](vyra_device* dev, display_atomic_state* s) {
             intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A))->sync_mode_slaves_mask = 1u << TRANSCODER_B;
             intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_B))->master_transcoder = TRANSCODER_A;
         },
         "eB eA uA uB"},
        {"MST: the master transcoder's pipe B first, the stream on A after it",
         [](vyra_device* dev, display_atomic_state* s) {
             for (vmod::pipe p : {PIPE_A, PIPE_B})
                 intel_atomic_new_crtc_state(s, crtc_of(dev, p))->mst_master_transcoder = TRANSCODER_B;
         },
         "eB eA uA uB"},
        {"big joiner: the slave B first, the master A after it",
         [](vyra_device* dev, display_atomic_state* s) {
             crtc_state* master = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
             crtc_state* slave = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_B));
             master->bigjoiner = slave->bigjoiner = slave->bigjoiner_slave = true;
         },
         "eB eA uA uB"},
    };
    run_on_two_pipes([&](vyra_device* dev) {
        for (const ce_wave_case& c : cases) {
            ce_pipe_part parts[2] = {{true, {0, 0}, {0, 512}}, {true, {0, 0}, {512, 1024}}};
            std::vector<ce_step> steps = commit_two(
                dev, parts, [&](display_atomic_state* s) { c.configure(dev, s); },
                [](display_atomic_state* s) { skl_commit_enables_ordered(s); });
            EXPECT_EQ(ce_steps_text(steps), c.order) << c.what;
            // No vblank is waited for between modeset pipes.
            if (steps.size() == 4)
                EXPECT_EQ(steps[3].frames[0], steps[0].frames[0]) << c.what;
        }
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(CommitEnables, RunningPipesAreUpdatedBeforeModesetPipesAreEnabled)
{
    run_on_two_pipes([&](vyra_device* dev) {
        // B moves to a new share while A waits to be enabled: B's old share
        // is let go for a vblank first.
        ce_pipe_part parts[2] = {{true, {0, 0}, {0, 256}}, {false, {0, 1024}, {256, 1024}}};
        std::vector<ce_step> steps =
            commit_two(dev, parts, nullptr, [](display_atomic_state* s) { skl_commit_enables_ordered(s); });
        EXPECT_EQ(ce_steps_text(steps), "uB eA uA");
        if (steps.size() == 3)
            EXPECT_EQ(steps[1].frames[1] - steps[0].frames[1], 1u);

        // Below version 9 the order is the state's, each pipe enabled then
        // updated.
        steps = commit_two(dev, parts, nullptr, [](display_atomic_state* s) { intel_commit_enables_plain(s); });
        EXPECT_EQ(ce_steps_text(steps), "eA uA uB");
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(CommitEnables, AFastsetOfAFirmwarePipeArmsUnderrunReportingOnce)
{
    run_on_two_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc->cpu_fifo_underrun_disabled = crtc->pch_fifo_underrun_disabled = true;
        ce_pipe_part parts[2] = {{false, {0, 512}, {0, 512}}, {false, {512, 1024}, {512, 1024}}};
        auto fastset_a = [&](bool firmware) {
            return [&, firmware](display_atomic_state* s) {
                intel_atomic_old_crtc_state(s, crtc)->from_firmware = firmware;
                crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                cs->fastset_update = true;
                cs->has_pch_encoder = true;
            };
        };
        auto ordered = [](display_atomic_state* s) { skl_commit_enables_ordered(s); };

        // A later fastset (old state not from the firmware) leaves it off.
        commit_two(dev, parts, fastset_a(false), ordered);
        EXPECT_TRUE(crtc->cpu_fifo_underrun_disabled);
        commit_two(dev, parts, fastset_a(true), ordered);
        EXPECT_FALSE(crtc->cpu_fifo_underrun_disabled);
        // The PCH transcoder of the pipe too.
        EXPECT_FALSE(crtc->pch_fifo_underrun_disabled);
    });
}

// Ivy Bridge with a PantherPoint PCH: a pipe that keeps running, updated in
// place.
class CommitEnablesPch : public PipeTestOn<0x0166, 0x1e00> {};

TEST_F(CommitEnablesPch, AFastsetSwitchesThePanelFitterOffAndCallsTheOutputsInPlaceUpdate)
{
    static int in_place_updates;
    in_place_updates = 0;
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        power_domain_set* held = &crtc->enabled_power_domains;
        intel_power_domain_set_acquire(dev, held, power_domain::PIPE_A);
        intel_power_domain_set_acquire(dev, held, power_domain::PIPE_A_PANEL_FITTER);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B);
        out.encoder->base.update_active = [](display_atomic_state*, intel_encoder*, const crtc_state*,
                                              const drm_kms_connector_state*) { in_place_updates++; };
        ce_dev = dev;
        dev->display.update_wm_in_commit = ce_note_update;
        for (u32 off : {0x68080u, 0x68070u, 0x68074u})
            gpu().regs().set(off, off == 0x68080u ? 1u << 31 : 0x01000100);

        size_t from = start_recording();
        std::vector<ce_step> steps;
        ce_steps = &steps;
        int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            display_atomic_state* state = to_display_atomic_state(base);
            crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
            if (IS_ERR(cs))
                return static_cast<int>(PTR_ERR(cs));
            drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(base, out.connector);
            if (IS_ERR(conn))
                return static_cast<int>(PTR_ERR(conn));
            conn->crtc = &crtc->base;
            conn->routed_encoder = &out.encoder->base.base;
            crtc_state* old = intel_atomic_old_crtc_state(state, crtc);
            old->pch_pfit.enabled = true;
            cs->hw.active = cs->hw.enable = true;
            cs->pipe_src_w = 1920;
            cs->pipe_src_h = 1080;
            cs->pipe_bpp = 24;
            cs->fastset_update = true;
            cs->pch_pfit.enabled = false;
            intel_commit_enables_plain(state);
            old->pch_pfit.enabled = false;
            conn->crtc = nullptr;
            conn->routed_encoder = nullptr;
            return 0;
        });
        EXPECT_EQ(ret, 0);
        ce_steps = nullptr;

        EXPECT_EQ(ce_steps_text(steps), "uA");
        EXPECT_EQ(in_place_updates, 1);
        // The fitter goes off and the pipe source size is rewritten.
        EXPECT_EQ(writes_of(gpu().regs(), 0x68080, from), std::vector<u32>{0});
        EXPECT_EQ(writes_of(gpu().regs(), 0x68074, from), std::vector<u32>{0});
        EXPECT_EQ(writes_of(gpu().regs(), 0x6001c, from), std::vector<u32>{(1920 - 1) << 16 | (1080 - 1)});
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

}  // namespace
