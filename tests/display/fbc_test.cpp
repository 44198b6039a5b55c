// Frame-buffer compression against the simulated compressor of each
// register model: the compressed buffer placed in stolen memory, the
// activation words per generation, compression stopped by a frontbuffer
// write and back after its flush, the underrun latch, the cut CFB of a
// small stolen memory, and the shipped parameters that keep it off.
#include "check_support.h"

#include "support/text_helpers.h"

#include "gpu/display_fbc.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_blend.h>
#include <drm/drm_mm.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace display_test;
using namespace vmod;

// Register offsets as the hardware documents them.
constexpr u32 fbc_cfb_base = 0x3200, fbc_ll_base = 0x3204, fbc_control = 0x3208, fbc_tag0 = 0x3300;
constexpr u32 dpfc_fence_yoff = 0x3218;
constexpr u32 ilk_dpfc_cb_base = 0x43200, ilk_dpfc_control = 0x43208, ilk_dpfc_fence_yoff = 0x43218;
constexpr u32 snb_dpfc_ctl_sa = 0x100100, dpfc_cpu_fence_offset = 0x100104;
constexpr u32 chicken_misc_4 = 0x4208c, msg_fbc_rend_state = 0x50380;
constexpr u32 enable = 1u << 31;

constexpr u32 stolen_base = 0x7c000000;
constexpr u32 fence_id = 2;
// 1080 lines of an X-tiled 8192-byte stride (the FBC1 platforms take 4096
// or 8192 only).
constexpr u32 pitch = 8192;
constexpr u32 cfb_size = 1080 * pitch;

struct fbc_case {
    const char* name;
    u16 gpu;
    u16 isa_bridge;  // the PCH, where there is one
    u32 control;     // the register whose bit 31 runs the compressor
    u32 cfb_base;    // where the CFB's start goes
    bool absolute;   // FBC1: the CFB base is a physical address
    // What the activation writes, in order (the CFB base apart).
    std::vector<std::pair<u32, u32>> writes;
    bool tags_cleared;
};

// FBC1 control: enable, periodic, 60 Hz interval, I945GM's C3 idle, the
// pitch min(cfb_size / 1536, stride) / 64 - 1 = 89, fence 2.
constexpr u32 i945gm_control = enable | 1u << 30 | 60u << 16 | 1u << 13 | 89u << 5 | fence_id;

const fbc_case fbc_cases[] = {
    {"I945GM", 0x27a2, 0, fbc_control, fbc_cfb_base, true, {{fbc_control, i945gm_control}}, true},
    // GM45: plane A, self-refresh, fence enable and number.
    {"GM45", 0x2a42, 0, fbc_control, fbc_cfb_base, false,
     {{dpfc_fence_yoff, 0}, {fbc_control, enable | 1u << 29 | 1u << 10 | fence_id}}, false},
    // SANDYBRIDGE: the CPU fence mirror, then plane A with fence enable
    // (bit 29), then the recompression message.
    {"Sandybridge", 0x0126, 0x1c00, ilk_dpfc_control, ilk_dpfc_cb_base, false,
     {{snb_dpfc_ctl_sa, 1u << 29 | fence_id},
      {dpfc_cpu_fence_offset, 0},
      {ilk_dpfc_fence_yoff, 0},
      {ilk_dpfc_control, enable | 1u << 29},
      {msg_fbc_rend_state, 4}},
     false},
    // Display version 7 on: fence enable is bit 28.
    {"Ivybridge", 0x0166, 0x1e00, ilk_dpfc_control, ilk_dpfc_cb_base, false,
     {{snb_dpfc_ctl_sa, 1u << 29 | fence_id},
      {dpfc_cpu_fence_offset, 0},
      {ilk_dpfc_control, enable | 1u << 28},
      {msg_fbc_rend_state, 4}},
     false},
    // Display version 9: the stride override cleared first (X-tiled).
    {"Kabylake", 0x5916, 0x9d58, ilk_dpfc_control, ilk_dpfc_cb_base, false,
     {{chicken_misc_4, 0},
      {snb_dpfc_ctl_sa, 1u << 29 | fence_id},
      {dpfc_cpu_fence_offset, 0},
      {ilk_dpfc_control, enable | 1u << 28},
      {msg_fbc_rend_state, 4}},
     false},
};

class Fbc : public DisplayTest, public testing::WithParamInterface<fbc_case> {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c = vyra_test::pc_with(vyra_test::gpu_of(GetParam().gpu));
        if (GetParam().isa_bridge)
            c.pci.push_back(sim::make_isa_bridge(GetParam().isa_bridge));
        return c;
    }

    // Stolen memory as its set-up leaves it: `size` usable bytes at the
    // base.
    static void stolen_setup(vyra_device* dev, u32 size)
    {
        mutex_setup(&dev->mm.stolen_lock, "&vyra->mm.stolen_lock", nullptr);
        drm_mm_setup(&dev->mm.stolen, 0, size);
        dev->mm.stolen_usable_size = size;
        dev->mm.dsm.start = stolen_base;
        dev->mm.dsm.end = stolen_base + size - 1;
        dev->mm.stolen_ready = true;
    }

    // The CRTC whose primary plane may compress.
    static intel_crtc* fbc_crtc(vyra_device* dev)
    {
        for (int p = 0; p < VYRA_MAX_PIPES; p++) {
            intel_crtc* crtc = dev->display_core.pipe_to_crtc[p];
            if (crtc && to_intel_plane(crtc->base.primary)->fbc_capable)
                return crtc;
        }
        return nullptr;
    }

    // An update of the CRTC whose primary plane shows fb whole, fenced
    // through fence register 2; body runs on it before it is dropped.
    void with_update(vyra_device* dev, intel_crtc* crtc, drm_kms_framebuffer* fb,
                     const std::function<void(display_atomic_state*)>& body)
    {
        fence_reg fence{};
        fence.id = fence_id;
        vyra_vma vma{};
        vma.fence = &fence;
        int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            drm_kms_crtc_state* c = drm_atomic_fetch_crtc_state(base, &crtc->base);
            drm_kms_plane_state* p = drm_atomic_fetch_plane_state(base, crtc->base.primary);
            if (IS_ERR(c) || IS_ERR(p))
                return IS_ERR(c) ? static_cast<int>(PTR_ERR(c)) : static_cast<int>(PTR_ERR(p));
            crtc_state* cs = to_crtc_state(c);
            cs->hw.active = cs->hw.enable = true;
            cs->hw.adjusted_mode = mode_1080p();
            plane_state* ps = to_plane_state(p);
            ps->uapi.visible = true;
            ps->uapi.src = {0, 0, static_cast<int>(fb->width << 16), static_cast<int>(fb->height << 16)};
            ps->hw.crtc = &crtc->base;
            ps->hw.fb = fb;
            ps->hw.rotation = DRM_MODE_ROTATE_0;
            ps->hw.pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
            ps->view = to_intel_display_fb(fb)->view_normal;
            ps->flags |= PLANE_HAS_FENCE;
            ps->ggtt_vma = &vma;
            body(to_display_atomic_state(base));
            ps->hw.fb = nullptr;
            ps->ggtt_vma = nullptr;
            ps->flags = 0;
            return 0;
        });
        EXPECT_EQ(ret, 0);
    }

    // The driver's writes to the compressor's registers since `from`.
    std::vector<std::pair<u32, u32>> fbc_writes(size_t from, u32 cfb_base_reg)
    {
        static const u32 watched[] = {fbc_control,     dpfc_fence_yoff, ilk_dpfc_control,      ilk_dpfc_fence_yoff,
                                      snb_dpfc_ctl_sa, dpfc_cpu_fence_offset, chicken_misc_4, msg_fbc_rend_state};
        std::vector<std::pair<u32, u32>> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++) {
            if (!t[i].write || t[i].offset == cfb_base_reg)
                continue;
            for (u32 w : watched)
                if (t[i].offset == w)
                    out.emplace_back(t[i].offset, t[i].value);
        }
        return out;
    }

    u32 last_write(size_t from, u32 offset)
    {
        u32 v = 0xdeadbeef;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset == offset)
                v = t[i].value;
        return v;
    }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    sim::gpu::display_fbc& compressor() { return *gpu().fbc(); }
};

// One round per register model: enable and activate after the plane
// update, stop on a CPU write and restart on its flush, latch off on an
// underrun, give the CFB back on disable.
TEST_P(Fbc, ActivatesStopsOnWritesAndLatchesOffAfterAnUnderrun)
{
    const fbc_case& c = GetParam();
    run_with_crtcs([&](vyra_device* dev) {
        stolen_setup(dev, 64u << 20);
        dev->params.enable_fbc = 1;
        intel_fbc_init(dev);
        ASSERT_TRUE(INTEL_INFO(dev)->display.has_fbc) << c.name;
        intel_crtc* crtc = fbc_crtc(dev);
        ASSERT_NE(crtc, nullptr);
        const u32 bit = to_intel_plane(crtc->base.primary)->frontbuffer_mask;
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, pitch);
        gpu().regs().record_trace(true);

        with_update(dev, crtc, fb, [&](display_atomic_state* state) {
            intel_fbc_choose_crtc(dev, state);
            EXPECT_TRUE(intel_atomic_new_crtc_state(state, crtc)->fbc_wanted);
            const size_t from = gpu().regs().trace().size();
            intel_fbc_enable(state, crtc);
            intel_fbc_post_update(state, crtc);
            EXPECT_TRUE(compressor().compressing()) << intel_fbc_inactive_reason(dev);
            EXPECT_EQ(fbc_writes(from, c.cfb_base), c.writes);

            // The CFB: twice its size fits, 4 KiB aligned, inside stolen
            // memory; FBC1 takes physical addresses, with the line-length
            // buffer elsewhere.
            u32 base = last_write(from, c.cfb_base);
            u32 start = c.absolute ? base - stolen_base : base;
            EXPECT_EQ(start % 4096, 0u);
            EXPECT_LE(u64{start} + 2ull * cfb_size, 64ull << 20);
            if (c.absolute) {
                u32 llb = last_write(from, fbc_ll_base) - stolen_base;
                EXPECT_TRUE(llb + 4096 <= start || llb >= start + 2 * cfb_size) << std::hex << llb;
            }
            EXPECT_EQ(last_write(from, fbc_tag0), c.tags_cleared ? 0u : 0xdeadbeef);

            // A CPU write stops compression; its flush starts it again.
            intel_fbc_frontbuffer_invalidate(dev, bit, FB_ORIGIN_CPU_WRITE);
            EXPECT_FALSE(compressor().compressing());
            EXPECT_STREQ(intel_fbc_inactive_reason(dev), "frontbuffer write");
            intel_fbc_frontbuffer_flush(dev, bit, FB_ORIGIN_CPU_WRITE);
            EXPECT_TRUE(compressor().compressing());
            // A flip's invalidation is not a write.
            intel_fbc_frontbuffer_invalidate(dev, bit, FB_ORIGIN_FLIP);
            EXPECT_TRUE(compressor().compressing());

            // An underrun latches compression off; flushes no longer start
            // it.
            intel_fbc_handle_underrun(dev);
            workqueue_wait_idle(system_wq);
            EXPECT_FALSE(compressor().compressing());
            EXPECT_STREQ(intel_fbc_inactive_reason(dev), "FIFO underrun");
            intel_fbc_frontbuffer_flush(dev, bit, FB_ORIGIN_CPU_WRITE);
            EXPECT_FALSE(compressor().compressing());
            intel_fbc_reset_underrun(dev);
            intel_fbc_frontbuffer_flush(dev, bit, FB_ORIGIN_CPU_WRITE);
            EXPECT_TRUE(compressor().compressing()) << "re-allowed";
        });

        // Disable: off, and all of stolen memory is free again.
        intel_fbc_disable(crtc);
        EXPECT_FALSE(compressor().compressing());
        drm_mm_block whole{};
        EXPECT_EQ(vyra_gem_stolen_insert_node_in_range(dev, &whole, 64u << 20, 4096, 0, 64u << 20),
                  GRAPHICS_VER(dev) >= 8 ? -ENOSPC : 0)
            << "from graphics version 8 the first page stays out";
        if (drm_mm_block_allocated(&whole))
            vyra_stolen_release_node(dev, &whole);
        drm_framebuffer_unref(fb);
        drm_mm_teardown(&dev->mm.stolen);
    });
}

INSTANTIATE_TEST_SUITE_P(PerGeneration, Fbc, testing::ValuesIn(fbc_cases),
                         [](const testing::TestParamInfo<fbc_case>& i) { return std::string(i.param.name); });

class FbcKbl : public Fbc {};

const fbc_case kbl_case = fbc_cases[4];

// Stolen memory too small for twice the CFB: cut to half (limit 2 in the
// control word) with the message once per boot; too small for any cut:
// no compression and its own message once.
TEST_P(FbcKbl, ASmallStolenMemoryCutsTheBufferOrRefusesIt)
{
    run_with_crtcs([&](vyra_device* dev) {
        // Display version 9 keeps out of the last 8 MiB: 5 MiB usable for
        // the CFB of 8.4 MiB.
        stolen_setup(dev, (8u << 20) + (5u << 20));
        dev->params.enable_fbc = 1;
        intel_fbc_init(dev);
        intel_crtc* crtc = fbc_crtc(dev);
        ASSERT_NE(crtc, nullptr);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, pitch);
        gpu().regs().record_trace(true);
        const char* reduced = "Reducing the compressed framebuffer size";
        for (int round = 0; round < 2; round++) {
            with_update(dev, crtc, fb, [&](display_atomic_state* state) {
                const size_t from = gpu().regs().trace().size();
                intel_fbc_enable(state, crtc);
                intel_fbc_post_update(state, crtc);
                EXPECT_TRUE(compressor().compressing());
                EXPECT_EQ(last_write(from, ilk_dpfc_control), enable | 1u << 28 | 1u << 6) << "limit 2";
            });
            intel_fbc_disable(crtc);
        }
        EXPECT_EQ(count_of(board(), reduced), 1u) << "once per boot";

        drm_mm_teardown(&dev->mm.stolen);
        stolen_setup(dev, (8u << 20) + (1u << 20));
        const char* none = "not enough stolen space for compressed buffer (need 8847360 more bytes), disabling.";
        for (int round = 0; round < 2; round++)
            with_update(dev, crtc, fb, [&](display_atomic_state* state) {
                intel_fbc_enable(state, crtc);
                intel_fbc_post_update(state, crtc);
                EXPECT_FALSE(compressor().compressing());
                EXPECT_STREQ(intel_fbc_inactive_reason(dev), "not enough stolen memory");
            });
        EXPECT_EQ(count_of(board(), none), 1u) << board();
        drm_framebuffer_unref(fb);
        drm_mm_teardown(&dev->mm.stolen);
    });
}

// A flip to another surface of the same layout keeps compression on and
// recompresses; a stride change stops it until the update is done.
TEST_P(FbcKbl, AFlipOfTheSameLayoutRecompressesAndAStrideChangeDeactivates)
{
    run_with_crtcs([&](vyra_device* dev) {
        stolen_setup(dev, 64u << 20);
        dev->params.enable_fbc = 1;
        intel_fbc_init(dev);
        intel_crtc* crtc = fbc_crtc(dev);
        ASSERT_NE(crtc, nullptr);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, pitch);
        drm_kms_framebuffer* same = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, pitch);
        drm_kms_framebuffer* narrow = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, 7680);
        gpu().regs().record_trace(true);
        with_update(dev, crtc, fb, [&](display_atomic_state* state) {
            intel_fbc_enable(state, crtc);
            intel_fbc_post_update(state, crtc);
        });
        ASSERT_TRUE(compressor().compressing());
        u32 nukes = compressor().recompressions();
        with_update(dev, crtc, same, [&](display_atomic_state* state) {
            EXPECT_FALSE(intel_fbc_pre_update(state, crtc));
            EXPECT_TRUE(compressor().compressing()) << "kept on across the flip";
            intel_fbc_enable(state, crtc);
            intel_fbc_post_update(state, crtc);
        });
        EXPECT_TRUE(compressor().compressing());
        EXPECT_EQ(compressor().recompressions(), nukes + 1);
        with_update(dev, crtc, narrow, [&](display_atomic_state* state) {
            EXPECT_FALSE(intel_fbc_pre_update(state, crtc)) << "no extra vblank before display version 10";
            EXPECT_FALSE(compressor().compressing());
            EXPECT_STREQ(intel_fbc_inactive_reason(dev), "update pending");
            intel_fbc_enable(state, crtc);
            intel_fbc_post_update(state, crtc);
        });
        EXPECT_TRUE(compressor().compressing());
        intel_fbc_disable(crtc);
        for (drm_kms_framebuffer* f : {fb, same, narrow})
            drm_framebuffer_unref(f);
        drm_mm_teardown(&dev->mm.stolen);
    });
}

// The shipped parameters: compression never chosen, nothing programmed.
TEST_P(FbcKbl, TheShippedParametersKeepItOffByTheParameter)
{
    run_with_crtcs([&](vyra_device* dev) {
        stolen_setup(dev, 64u << 20);
        dev->params.enable_fbc = 0;
        intel_fbc_init(dev);
        intel_crtc* crtc = fbc_crtc(dev);
        ASSERT_NE(crtc, nullptr);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, MOD_X_TILED, pitch);
        gpu().regs().record_trace(true);
        const size_t from = gpu().regs().trace().size();
        with_update(dev, crtc, fb, [&](display_atomic_state* state) {
            intel_fbc_choose_crtc(dev, state);
            // As the commit does: enable only what the check wanted.
            if (intel_atomic_new_crtc_state(state, crtc)->fbc_wanted)
                intel_fbc_enable(state, crtc);
            else
                intel_fbc_disable(crtc);
            intel_fbc_post_update(state, crtc);
            EXPECT_FALSE(intel_atomic_new_crtc_state(state, crtc)->fbc_wanted);
        });
        EXPECT_STREQ(intel_fbc_inactive_reason(dev), "disabled per module param or by default");
        EXPECT_TRUE(fbc_writes(from, ilk_dpfc_cb_base).empty());
        EXPECT_EQ(last_write(from, ilk_dpfc_cb_base), 0xdeadbeef);
        EXPECT_FALSE(compressor().compressing());
        drm_framebuffer_unref(fb);
        drm_mm_teardown(&dev->mm.stolen);
    });
}

INSTANTIATE_TEST_SUITE_P(Kbl, FbcKbl, testing::Values(kbl_case),
                         [](const testing::TestParamInfo<fbc_case>&) { return std::string("Kabylake"); });

}  // namespace
