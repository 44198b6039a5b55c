// Memory bandwidth and the DBUF on the newer parts, and the clock gating
// per platform: the QGV points of a Tiger Lake with the bandwidth check and
// its restriction to the best point without SAGV, the check without known
// points, the memory-bus join of an Alder Lake P pipe B, and the writes of
// the clock-gating lists.
#include "cdclk_support.h"
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/intel_dram.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <drm/drm_print.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace display_test;
using vmod::pipe;

namespace {

constexpr u16 bwt_tgl_gpu = 0x9a49;
constexpr u16 bwt_adlp_gpu = 0x46a6;
constexpr u16 bwt_skl_gpu = 0x1916;

class BwOnGpu : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return cdclk_test::gpu_of_machine(machine()); }

    // body on a device with the memory read, the watermark hooks set and
    // the bandwidth and DBUF states registered.
    void with_device(std::function<void(vyra_device*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_dram_probe(dev);
                intel_bw_hw_setup(dev);
                intel_init_pm(dev);
                ASSERT_EQ(intel_bw_state_init(dev), 0);
                ASSERT_EQ(intel_dbuf_state_register(dev), 0);
                body(dev);
            },
            {}, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }

    // One update holding the CRTCs of the pipes; edit fills their states
    // and runs what the test checks.
    void with_update(vyra_device* dev, u8 pipes, const std::function<void(display_atomic_state*)>& edit)
    {
        int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            display_atomic_state* state = to_display_atomic_state(base);
            for (int p = 0; p < VYRA_MAX_PIPES; p++) {
                if (!(pipes & (1u << p)))
                    continue;
                crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, p));
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
            }
            edit(state);
            return 0;
        });
        EXPECT_EQ(ret, 0);
    }
};

// Two QGV points: dclk 128 and 64 (x 16.666 MHz), tRP 20, tRCD 20,
// tRDPRE 8, tRAS 40; DDR4 on two channels.
sim::gpu::gpu_config bwt_tgl_config(u32 sagv_block_us)
{
    auto g = vyra_test::gpu_of(bwt_tgl_gpu);
    g.pcode.dram_type = 0;
    g.pcode.dram_channels = 2;
    g.pcode.qgv = {{128, 20, 20, 8, 40}, {64, 20, 20, 8, 40}};
    g.pcode.sagv_block_us = sagv_block_us;
    return g;
}

class TglBw : public BwOnGpu {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(bwt_tgl_config(10), 0x9a14); }
};

// A pipe A whose primary plane moves bytes_per_ms.
void bwt_pipe_a_rate(display_atomic_state* s, vyra_device* dev, u32 bytes_per_ms)
{
    crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
    cs->hw.active = true;
    cs->uapi.active = true;
    cs->data_rate[PLANE_PRIMARY] = bytes_per_ms;
    cs->active_planes = 1u << PLANE_PRIMARY;
}

// Worked by hand: burst time 4 (DDR4), 2 channels, one interleave set,
// queue depth 16, cap min(34000, round(128 x 1600 / 6) x 6 / 10) = 20479.
// Group 0: 8 x 32 B bursts, 2 planes, cycle 20 + 20 + 7 x 4 + 8 = 76:
// round(128 x 8 x 32 x 2 x 100 / 456) = 14372, 90 % = 12934; point 1
// 7186 -> 6467. Group 1: 16 bursts, 1 plane, cycle 108: 20227 -> 18204;
// 10114 -> 9102; it ends the table.
TEST_F(TglBw, QgvPointsGiveTheGroupTableAndTheCheckRestrictsToTheBestPointWithoutSagv)
{
    with_device([&](vyra_device* dev) {
        const intel_bw_group* g = dev->bw.bw_groups;
        EXPECT_EQ(dev->sagv_state, SAGV_STATE_ENABLED) << "two points: SAGV is the driver's";
        EXPECT_EQ(g[0].num_qgv_points, 2);
        EXPECT_EQ(g[0].num_planes, 2);
        EXPECT_EQ(g[0].deratedbw[0], 12934u);
        EXPECT_EQ(g[0].deratedbw[1], 6467u);
        EXPECT_EQ(g[1].num_planes, 1);
        EXPECT_EQ(g[1].deratedbw[0], 18204u);
        EXPECT_EQ(g[1].deratedbw[1], 9102u);
        EXPECT_EQ(g[2].num_planes, 0) << "the table ends with the one-plane group";

        // 594 MB/s on one plane fits both points; with SAGV rejected only
        // the best (point 0) stays, so point 1 is to be avoided.
        with_update(dev, 0x1, [&](display_atomic_state* s) {
            bwt_pipe_a_rate(s, dev, 594000);
            intel_bw_global_state* bw = intel_atomic_bw_state_get(s);
            ASSERT_FALSE(IS_ERR(bw));
            bw->pipe_sagv_reject = 0x1;
            EXPECT_EQ(intel_bw_atomic_check(s), 0);
            EXPECT_EQ(bw->data_rate[PIPE_A], 594000u);
            EXPECT_EQ(bw->num_active_planes[PIPE_A], 1);
            EXPECT_EQ(bw->qgv_points_mask, 0x2);
            EXPECT_NE(board().find("No SAGV, using single QGV point 0"), std::string::npos);

            std::vector<std::pair<u32, u32>> asked;
            gpu().script_pcode([&](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
                asked.emplace_back(mbox, d0);
                return std::nullopt;
            });
            intel_sagv_before_plane_update(s);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].first, 0xeu);
            EXPECT_EQ(asked[0].second, 0x2u);
            asked.clear();
            intel_sagv_after_plane_update(s);
            ASSERT_EQ(asked.size(), 1u) << "the new mask differs from the old";
            EXPECT_EQ(asked[0].second, 0x2u);
            gpu().script_pcode(nullptr);
        });

        // More than every point carries fails the check.
        with_update(dev, 0x1, [&](display_atomic_state* s) {
            bwt_pipe_a_rate(s, dev, 30000000);
            EXPECT_EQ(intel_bw_atomic_check(s), -EINVAL);
            EXPECT_NE(board().find("No QGV points provide sufficient memory bandwidth 30000"), std::string::npos);
        });
    });
}

// With no point known (the read failed at load) the limits are ignored, as
// the load's message says, instead of refusing every commit.
TEST_F(TglBw, WithoutKnownPointsTheCheckLetsTheCommitThrough)
{
    with_device([&](vyra_device* dev) {
        for (intel_bw_group& g : dev->bw.bw_groups)
            g = {};
        with_update(dev, 0x1, [&](display_atomic_state* s) {
            bwt_pipe_a_rate(s, dev, 594000);
            EXPECT_EQ(intel_bw_atomic_check(s), 0);
            intel_bw_global_state* bw = intel_bw_new_state(s);
            ASSERT_NE(bw, nullptr);
            EXPECT_EQ(bw->qgv_points_mask, 0);
        });
    });
}

TEST_F(TglBw, AFailedPointReadLeavesTheTablesEmptyWithTheMessage)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_dram_probe(dev);
            gpu().script_pcode([](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
                if ((mbox & 0xffff) == 0x10d)
                    return sim::gpu::pcode_answer{3, 0, 0};
                return std::nullopt;
            });
            intel_bw_hw_setup(dev);
            gpu().script_pcode(nullptr);
            EXPECT_EQ(dev->bw.bw_groups[0].num_qgv_points, 0);
            EXPECT_EQ(dev->bw.bw_groups[0].deratedbw[0], 0u);
            EXPECT_NE(board().find("Failed to get memory subsystem information, ignoring bandwidth limits"),
                      std::string::npos);
        },
        {}, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
}

class AdlpDbuf : public BwOnGpu {
protected:
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(bwt_adlp_gpu), 0x4621);
    }
};

void bwt_pipe_on(display_atomic_state* s, vyra_device* dev, int pipe)
{
    crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, pipe));
    cs->uapi.active = cs->uapi.enable = true;
    cs->hw.active = cs->hw.enable = true;
    cs->pixel_rate = 148500;
    cs->hw.pipe_mode.crtc_htotal = 2200;
    cs->hw.pipe_mode.crtc_hdisplay = 1920;
}

// Pipe B alone on an Alder Lake P joins the memory bus: all four slices,
// the whole 4096 blocks, and a full modeset of the active pipes; the bus
// is set before the planes change.
TEST_F(AdlpDbuf, PipeBAloneJoinsTheMemoryBusAndForcesAModeset)
{
    with_device([&](vyra_device* dev) {
        with_update(dev, 0x2, [&](display_atomic_state* s) {
            bwt_pipe_on(s, dev, PIPE_B);
            ASSERT_EQ(skl_wm_global_check(s), 0);
            const intel_dbuf_global_state* dbuf = intel_dbuf_new_state(s);
            ASSERT_NE(dbuf, nullptr);
            EXPECT_TRUE(dbuf->joined_mbus);
            EXPECT_EQ(dbuf->active_pipes, 0x2);
            EXPECT_EQ(dbuf->slices[PIPE_B], 0xf);
            EXPECT_EQ(dbuf->enabled_slices, 0xf);
            const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_B));
            EXPECT_TRUE(intel_crtc_needs_modeset(cs)) << "the join forces a modeset";
            EXPECT_EQ(cs->wm.skl.ddb.start, 0);
            EXPECT_EQ(cs->wm.skl.ddb.end, 4096);
            EXPECT_EQ(cs->wm.skl.plane_ddb_y[PLANE_CURSOR].end - cs->wm.skl.plane_ddb_y[PLANE_CURSOR].start, 32);
            EXPECT_NE(board().find("Enabled dbuf slices 0x0 -> 0xf (total dbuf slices 0xf), mbus joined? no->yes"),
                      std::string::npos)
                << board();

            mutex_setup(&dev->power_domains.lock, "power_domains", nullptr);
            intel_dbuf_before_plane_update(s);
            u32 mbus = gpu().regs().get(0x4438c);
            EXPECT_EQ(mbus & 0xdc000000u, 1u << 31 | 1u << 30 | 7u << 26);
            for (u32 off : {0x45008u, 0x44fe8u, 0x44300u, 0x44304u})
                EXPECT_EQ(gpu().regs().get(off) & 0x70000u, 3u << 16) << std::hex << off;
            EXPECT_EQ(dev->powered_dbuf_slices, 0xf);
        });
    });
}

TEST_F(AdlpDbuf, PipesAAndBSplitTheBusAndEachHasItsHalf)
{
    with_device([&](vyra_device* dev) {
        with_update(dev, 0x3, [&](display_atomic_state* s) {
            bwt_pipe_on(s, dev, PIPE_A);
            bwt_pipe_on(s, dev, PIPE_B);
            ASSERT_EQ(skl_wm_global_check(s), 0);
            const intel_dbuf_global_state* dbuf = intel_dbuf_new_state(s);
            ASSERT_NE(dbuf, nullptr);
            EXPECT_FALSE(dbuf->joined_mbus);
            EXPECT_EQ(dbuf->slices[PIPE_A], 0x3);
            EXPECT_EQ(dbuf->slices[PIPE_B], 0xc);
            // Pipe B's range is relative to its MBUS half and absolute in
            // its CRTC state.
            EXPECT_EQ(dbuf->ddb[PIPE_B].start, 0);
            EXPECT_EQ(dbuf->ddb[PIPE_B].end, 2048);
            const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_B));
            EXPECT_EQ(cs->wm.skl.ddb.start, 2048);
            EXPECT_EQ(cs->wm.skl.ddb.end, 4096);
            const crtc_state* ca = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
            // Two pipes: the cursor's own minimum (9 blocks at 1080p) over
            // the floor of 8, not the single pipe's 32.
            EXPECT_EQ(ca->wm.skl.plane_ddb_y[PLANE_CURSOR].end - ca->wm.skl.plane_ddb_y[PLANE_CURSOR].start, 9);
        });
    });
}

// ---------------------------------------------------------------------------
// Clock gating: the registers written, in order, with the bits each write
// must leave set (or, for plain writes, the value).

struct bwt_cg_write {
    u32 offset;
    u32 bits;    // set after the write
    bool whole;  // the value written is exactly bits
};

class ClockGatingOn : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return cdclk_test::gpu_of_machine(machine()); }

    std::vector<sim::gpu::reg_access> apply(vyra_device* dev)
    {
        intel_pick_clock_gating_hook(dev);
        gpu().regs().record_trace(true, true);
        size_t from = gpu().regs().trace().size();
        intel_apply_clock_gating(dev);
        // The accessors' forcewake handshakes (0xa000-0xafff) are not the
        // list's.
        std::vector<sim::gpu::reg_access> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].offset < 0xa000 || t[i].offset > 0xafff)
                out.push_back(t[i]);
        return out;
    }

    void expect_writes(const std::vector<sim::gpu::reg_access>& got, const std::vector<bwt_cg_write>& want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].offset, want[i].offset) << i;
            if (want[i].whole)
                EXPECT_EQ(got[i].value, want[i].bits) << std::hex << want[i].offset;
            else
                EXPECT_EQ(got[i].value & want[i].bits, want[i].bits) << std::hex << want[i].offset;
        }
    }
};

class SklClockGating : public ClockGatingOn {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(bwt_skl_gpu)); }
};

TEST_F(SklClockGating, SkylakeList)
{
    run_with_crtcs([&](vyra_device* dev) {
        auto got = apply(dev);
        expect_writes(got, {{0x42080, 1u << 15, false},
                            {0x42080, 1u << 3, false},
                            {0x46430, 1u << 13, false},
                            {0x45000, 1u << 31, false},
                            {0x9424, 0, false},
                            {0x9044, 1u << 30, false},
                            {0x45000, 1u << 15, false},
                            {0x43224, 1u << 23, false},
                            {0x43224, 1u << 8, false}});
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got[4].value & 1u, 0u) << "bit 0 of 0x9424 cleared";
    });
}

// Kaby Lake: the two stepping workarounds apply up to GT stepping 6 and
// for an unknown stepping (with a warning), not after.
class KblClockGating : public ClockGatingOn {};

TEST_F(KblClockGating, KabyLakeListFollowsTheGtStepping)
{
    warnings_expected = true;
    struct {
        u8 step;
        bool workarounds;
    } cases[] = {{STEP_NONE, true}, {6, true}, {7, false}};
    run_with_crtcs([&](vyra_device* dev) {
        for (auto c : cases) {
            dev->__runtime.step.gt_step = c.step;
            std::vector<u32> offsets;
            for (const sim::gpu::reg_access& a : apply(dev))
                offsets.push_back(a.offset);
            std::vector<u32> want = {0x42080, 0x42080, 0x46430, 0x45000, 0x9044};
            if (c.workarounds) {
                want.push_back(0x9430);
                want.push_back(0x9400);
            }
            want.push_back(0x45000);
            want.push_back(0x43224);
            EXPECT_EQ(offsets, want) << int(c.step);
        }
        EXPECT_NE(board().find("step.gt_step) == STEP_NONE"), std::string::npos);
    });
}

class TglClockGating : public ClockGatingOn {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(bwt_tgl_gpu), 0x9a14); }
};

TEST_F(TglClockGating, TigerLakeListWithItsDisplaySteppingWorkaround)
{
    run_with_crtcs([&](vyra_device* dev) {
        dev->__runtime.step.display_step = 3;
        gpu().regs().set(0x101038, 1u << 1);
        auto got = apply(dev);
        expect_writes(got, {{0x43224, 0x4000, true}, {0x46538, 1u << 31, false}, {0x101038, 0, false}});
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].value & (1u << 1), 0u);
        // Applied again, the update of 0x101038 finds nothing to change.
        got = apply(dev);
        EXPECT_EQ(got.size(), 2u);
    });
}

class AdlpClockGating : public ClockGatingOn {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(bwt_adlp_gpu), 0x4621); }
};

TEST_F(AdlpClockGating, AlderLakePListWritesOnlyWhatDiffers)
{
    run_with_crtcs([&](vyra_device* dev) {
        auto got = apply(dev);
        expect_writes(got, {{0x46540, 1u << 17, false}});
        EXPECT_TRUE(apply(dev).empty()) << "already set: no write";
    });
}

}  // namespace
