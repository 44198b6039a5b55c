// The display state buffer's instruction stream and its CPU fallback, and
// IPS on BROADWELL and HASWELL, and the work before a CRTC's planes change.
#include "cdclk_support.h"
#include "pipe_support.h"

#include "gpu/display_dsb.h"
#include "gpu/gpu.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_dsb.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <drm/drm_atomic.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_property.h>
#include <vantu/slab.h>

#include <algorithm>
#include <vector>

namespace {

using namespace display_test;
using vmod::drm_color_lut;

constexpr u32 dsb_ctrl_a = 0x70b08;
constexpr u32 dsb_data_port = 0x4a404;

// A buffer as the commit attaches it, in plain memory at a made-up GGTT
// address (the engine of the simulated GPU never runs it).
struct dsb_scratch {
    vmod::display_state_buffer rec{};
    vmod::crtc_state* cs;
    vmod::vyra_device* dev;
    vmod::intel_wakeref_t power;
    explicit dsb_scratch(vmod::crtc_state* state) : cs(state)
    {
        // The pipe's registers (the engine's among them) need its well.
        dev = vmod::crtc_device(vmod::crtc_of_state(cs));
        power = vmod::intel_display_power_acquire(dev, vmod::intel_display_power_domain::PIPE_A);
        rec.cmd_buf = static_cast<u32*>(vmod::kzalloc(vmod::DSB_BUF_SIZE, vmod::ALLOC_KERNEL));
        rec.ggtt_offset = 0x100000;
        cs->dsb = &rec;
    }
    ~dsb_scratch()
    {
        cs->dsb = nullptr;
        vmod::kfree(rec.cmd_buf);
        vmod::intel_display_power_release(dev, vmod::intel_display_power_domain::PIPE_A, power);
    }
};

class DsbAdlp : public PipeTestOn<0x46a6> {};

// Consecutive writes to one data port make one indexed instruction, padded
// to the next pair; another register starts a plain write.
TEST_F(DsbAdlp, IndexedWritesShareOneInstruction)
{
    run_pipes([&](vmod::vyra_device* dev) {
        ASSERT_TRUE(dev->__info.display.has_dsb);
        with_scratch_state(dev->display_core.pipe_to_crtc[vmod::PIPE_A], [&](vmod::crtc_state* cs) {
            dsb_scratch dsb(cs);
            size_t from = start_recording();
            for (u32 v : {0x11u, 0x22u, 0x33u})
                vmod::dsb_queue_indexed_write(cs, vmod::vyra_reg(dsb_data_port), v);
            const u32* b = dsb.rec.cmd_buf;
            EXPECT_EQ(dsb.rec.free_pos, 5u);
            EXPECT_EQ(b[0], 3u) << "the count";
            EXPECT_EQ(b[1], 0x09u << 24 | dsb_data_port);
            EXPECT_EQ(b[2], 0x11u);
            EXPECT_EQ(b[4], 0x33u);
            EXPECT_EQ(b[5], 0u) << "padding";
            vmod::dsb_queue_write(cs, vmod::vyra_reg(0x4a420), 0x10000);
            EXPECT_EQ(b[6], 0x10000u) << "starts on the next pair";
            EXPECT_EQ(b[7], 0x01u << 24 | 0xfu << 20 | 0x4a420);
            EXPECT_FALSE(touched_since(gpu().regs(), dsb_data_port, from)) << "queued, not written";
        });
    });
}

// A busy engine: the queued writes are done by the CPU, in order, and the
// buffer is empty afterwards.
TEST_F(DsbAdlp, ABusyEngineGetsTheWritesReplayedByTheCpu)
{
    run_pipes(
        [&](vmod::vyra_device* dev) {
            with_scratch_state(dev->display_core.pipe_to_crtc[vmod::PIPE_A], [&](vmod::crtc_state* cs) {
                dsb_scratch dsb(cs);
                vmod::dsb_queue_write(cs, vmod::vyra_reg(0x4a400), 0x8000);
                for (u32 v : {1u, 2u, 3u})
                    vmod::dsb_queue_indexed_write(cs, vmod::vyra_reg(dsb_data_port), v);
                vmod::dsb_queue_write(cs, vmod::vyra_reg(0x4a400), 0);
                gpu().regs().set(dsb_ctrl_a, 1);  // busy
                size_t from = start_recording();
                vmod::dsb_execute(cs);
                EXPECT_EQ(since(from, [](u32 o) { return o == dsb_ctrl_a; }),
                          render({write_item(0x4a400, 0x8000), write_item(dsb_data_port, 1),
                                  write_item(dsb_data_port, 2), write_item(dsb_data_port, 3),
                                  write_item(0x4a400, 0)}));
                EXPECT_TRUE(board_has("DSB engine is busy.")) << board();
                EXPECT_EQ(dsb.rec.free_pos, 0u);
            });
        },
        {}, pipe_env::power, vmod::DRM_DBG_CAT_KMS);
}

// More writes than the buffer holds: what was queued is written by the
// CPU when the next one does not fit, the rest goes to the engine; no
// write is lost and their order stays.
TEST_F(DsbAdlp, AnOverflowWritesTheQueueFirst)
{
    warnings_expected = true;
    run_pipes([&](vmod::vyra_device* dev) {
        with_scratch_state(dev->display_core.pipe_to_crtc[vmod::PIPE_A], [&](vmod::crtc_state* cs) {
            dsb_scratch dsb(cs);
            size_t from = start_recording();
            constexpr u32 n = 1100;  // 2 dwords each: 1024 fit
            for (u32 i = 0; i < n; i++)
                vmod::dsb_queue_write(cs, vmod::vyra_reg(0x4a000 + 4 * (i % 256)), i);
            std::vector<u32> early;
            for (const auto& t : gpu().regs().trace())
                if (t.write && t.offset >= 0x4a000 && t.offset < 0x4a400)
                    early.push_back(static_cast<u32>(t.value));
            ASSERT_EQ(early.size(), 1024u);
            for (u32 i = 0; i < 1024; i++)
                ASSERT_EQ(early[i], i);
            EXPECT_EQ(dsb.rec.free_pos, 2u * (n - 1024)) << "the rest queued";
            EXPECT_TRUE(board_has("WARNING"));
            (void)from;
        });
    });
}

// A buffer the simulated engine can run: two pages of RAM below the top,
// mapped in the GPU's GTT at a made-up address, written by the driver
// through a direct pointer.
struct dsb_in_ggtt {
    static constexpr u32 ggtt = 0x00200000;
    vmod::display_state_buffer rec{};
    vmod::crtc_state* cs;
    vmod::vyra_device* dev;
    vmod::intel_wakeref_t power;
    dsb_in_ggtt(vmod::crtc_state* state, sim::machine& m, sim::gpu::intel_gpu& gpu) : cs(state)
    {
        dev = vmod::crtc_device(vmod::crtc_of_state(cs));
        power = vmod::intel_display_power_acquire(dev, vmod::intel_display_power_domain::PIPE_A);
        u64 phys = m.mem().ram_bytes() - 0x00400000;
        for (u32 pg = 0; pg < vmod::DSB_BUF_SIZE / 4096; pg++)
            gpu.gtt().write((ggtt / 4096 + pg) * 8, 8, (phys + pg * 4096ull) | 1);
        rec.cmd_buf = reinterpret_cast<u32*>(m.mem().ram(phys));
        rec.ggtt_offset = ggtt;
        cs->dsb = &rec;
    }
    ~dsb_in_ggtt()
    {
        cs->dsb = nullptr;
        vmod::intel_display_power_release(dev, vmod::intel_display_power_domain::PIPE_A, power);
    }
};

// A multi-segmented gamma load on ALDERLAKE_P goes through the engine: the
// simulated palettes end up holding every entry, written by the engine,
// and the engine is off again afterwards.
TEST_F(DsbAdlp, AGammaLoadThroughTheEngineReachesThePalette)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            // Non-decreasing channels, as the check wants, that differ.
            auto entry = [](u32 i) {
                u32 v = i < 9 ? 3 * i : std::min<u32>(24 + (i - 8) / 4, 0xffff);
                return drm_color_lut{static_cast<u16>(v), static_cast<u16>(v / 2), static_cast<u16>(v / 3), 0};
            };
            std::vector<drm_color_lut> lut(262145);
            for (u32 i = 0; i < lut.size(); i++)
                lut[i] = entry(i);
            cs->hw.gamma_lut = vmod::drm_property_blob_new(&dev->drm, lut.size() * sizeof(drm_color_lut), lut.data());
            ASSERT_FALSE(vmod::IS_ERR(cs->hw.gamma_lut));
            // ALDERLAKE_P offers no gamma LUT of its own size to the check:
            // the load runs on a state set up as the multi-segmented mode.
            cs->gamma_mode = 0x40000003;

            dsb_in_ggtt dsb(cs, machine(), gpu());
            sim::gpu::display_dsb* engine = gpu().dsb();
            ASSERT_NE(engine, nullptr);
            dev->display.colour_load_luts(cs);
            EXPECT_EQ(engine->runs(), 1u);
            EXPECT_GE(engine->writes(), 18u + 1024u) << "every palette write was the engine's";
            EXPECT_EQ(dsb.rec.free_pos, 0u);
            EXPECT_EQ(gpu().regs().get(dsb_ctrl_a) & 0x80000001u, 0u) << "disabled and idle";

            // 12.4 pairs: low dword red/green/blue bits 5:0 at 24, 14, 4;
            // high dword bits 15:6 at 20, 10, 0.
            auto ldw = [](const drm_color_lut& e) {
                return u32(e.red & 0x3f) << 24 | u32(e.green & 0x3f) << 14 | u32(e.blue & 0x3f) << 4;
            };
            auto udw = [](const drm_color_lut& e) {
                return u32(e.red >> 6) << 20 | u32(e.green >> 6) << 10 | u32(e.blue >> 6);
            };
            const std::vector<u32>& fine = engine->fine_palette(0);
            for (u32 i = 0; i < 9; i++) {
                EXPECT_EQ(fine[2 * i], ldw(lut[i])) << i;
                EXPECT_EQ(fine[2 * i + 1], udw(lut[i])) << i;
            }
            // The coarse palette: entries 8 x i for i = 1..256, then
            // 1024 x i for i = 0..255.
            const std::vector<u32>& coarse = engine->palette(0);
            for (u32 i : {1u, 2u, 128u, 256u}) {
                EXPECT_EQ(coarse[2 * (i - 1)], ldw(lut[8 * i])) << i;
                EXPECT_EQ(coarse[2 * (i - 1) + 1], udw(lut[8 * i])) << i;
            }
            for (u32 i : {0u, 1u, 255u}) {
                EXPECT_EQ(coarse[512 + 2 * i], ldw(lut[1024 * i])) << i;
                EXPECT_EQ(coarse[512 + 2 * i + 1], udw(lut[1024 * i])) << i;
            }
        });
    });
}

class IpsBdw : public PipeTestOn<0x1616> {};

// Which states may use IPS: pipe A only, at most 24 bits per pixel, and on
// BROADWELL a pixel rate up to 95 % of the highest CD clock.
TEST_F(IpsBdw, OnlyPipeAAtModestDepthAndRate)
{
    run_pipes([&](vmod::vyra_device* dev) {
        dev->params.enable_ips = 1;
        const int max = static_cast<int>(dev->max_cdclk_khz);
        ASSERT_GT(max, 0);
        struct ips_case {
            vmod::pipe pipe;
            int bpp;
            int rate;
            bool can;
        } cases[] = {
            {vmod::PIPE_A, 24, max * 95 / 100, true},
            {vmod::PIPE_A, 24, max * 95 / 100 + 1, false},
            {vmod::PIPE_A, 30, 100000, false},
            {vmod::PIPE_B, 24, 100000, false},
            {vmod::PIPE_C, 18, 100000, false},
        };
        for (const ips_case& c : cases) {
            with_scratch_state(dev->display_core.pipe_to_crtc[c.pipe], [&](vmod::crtc_state* cs) {
                cs->pipe_bpp = c.bpp;
                cs->pixel_rate = c.rate;
                EXPECT_EQ(vmod::hsw_crtc_state_can_use_ips(cs), c.can)
                    << "pipe " << vmod::pipe_name(c.pipe) << " bpp " << c.bpp << " rate " << c.rate;
            });
        }
        dev->params.enable_ips = 0;
        with_scratch_state(dev->display_core.pipe_to_crtc[vmod::PIPE_A], [&](vmod::crtc_state* cs) {
            cs->pipe_bpp = 24;
            EXPECT_FALSE(vmod::hsw_crtc_state_can_use_ips(cs)) << "switched off by the parameter";
        });
    });
}

class PrePlaneI945 : public PipeTestOn<0x27a2> {};

// With no initial-watermark hook, a commit whose planes need the watermarks
// first gets the legacy update (FW_BLC) before its planes; a modeset leaves
// the watermarks to the pipe's enable.
TEST_F(PrePlaneI945, TheLegacyWatermarksGoFirstOnlyWithoutAModeset)
{
    constexpr u32 fw_blc = 0x20d8;
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_init_pm(dev);
        ASSERT_NE(dev->display.update_wm_legacy, nullptr);
        ASSERT_EQ(dev->display.program_initial_wm, nullptr);
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        struct wm_case {
            bool before;
            bool modeset;
            bool written;
        } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
        for (const wm_case& c : cases) {
            cdclk_test::in_cdclk_commit(dev, [&](vmod::display_atomic_state* state) {
                vmod::crtc_state* cs = vmod::intel_atomic_crtc_state_get(state, crtc);
                ASSERT_FALSE(vmod::IS_ERR(cs));
                cs->wm_update_before = c.before;
                if (c.modeset)
                    cs->uapi.changed |= vmod::DRM_CRTC_MODE_CHANGED;
                size_t from = start_recording();
                vmod::intel_crtc_pre_plane_update(state, crtc);
                EXPECT_EQ(touched_since(gpu().regs(), fw_blc, from), c.written)
                    << "before " << c.before << " modeset " << c.modeset;
            });
        }
    });
}

}  // namespace
