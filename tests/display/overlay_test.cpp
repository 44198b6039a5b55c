// The video overlay's client requests on the simulated I945GM: put-image
// records that a hostile client could send are refused before anything is
// pinned or flipped (wrapping offsets, planes past the object, sizes out of
// range), and the attribute request reads and writes the colour controls
// in the register page and the gamma points in the overlay's registers.
#include "check_support.h"
#include "gem/ggtt_support.h"
#include "support/gt_backend.h"
#include "support/host_threads.h"
#include "support/overlay_image.h"

#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay_regs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <vantu/delay.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

constexpr u32 ogamc0 = 0x30024, ogamc5 = 0x30010;
constexpr u32 page_bytes = 4096;
constexpr u32 object_pages = 64;  // 256 KiB
constexpr u32 object_size = object_pages * page_bytes;

class Overlay : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x27a2)); }

    struct rig {
        vyra_device* dev;
        drm_file_priv* file;
        u32 handle;
        u32 tiled_handle;
        intel_crtc* crtc;
        video_overlay* overlay;
        u8* page;
    };

    // An overlay over a register page in plain memory (no engine: nothing
    // may reach the ring), pipe A running 1024x768, a client with a linear
    // and a tiled object.
    void run_overlay(const std::function<void(rig&)>& body)
    {
        run_with_crtcs([&](vyra_device* dev) {
            ASSERT_TRUE(gem_test::gem_state_setup(dev));
            rig r{};
            r.dev = dev;
            r.page = static_cast<u8*>(kzalloc(page_bytes, ALLOC_KERNEL));
            r.overlay = static_cast<video_overlay*>(kzalloc(sizeof(video_overlay), ALLOC_KERNEL));
            std::memset(r.page, 0xee, page_bytes);
            intel_overlay_publish(dev, r.overlay, nullptr, r.page, 0x00100000);
            r.crtc = crtc_of(dev, PIPE_A);
            r.crtc->active = true;
            crtc_state* cs = to_crtc_state(r.crtc->base.state);
            cs->pipe_src_w = 1024;
            cs->pipe_src_h = 768;
            r.file = drm_file_alloc(dev->drm.primary);
            ASSERT_FALSE(IS_ERR_OR_NULL(r.file));
            drm_vyra_gem_object* obj = ggtt_test::store_object(dev, object_pages, &gem_test::real_store, &log_.emplace_back());
            drm_vyra_gem_object* tiled = ggtt_test::store_object(dev, object_pages, &gem_test::real_store, &log_.emplace_back());
            tiled->tiling_stride = VYRA_TILING_X | 2048;
            ASSERT_EQ(drm_gem_handle_new(r.file, &obj->base, &r.handle), 0);
            ASSERT_EQ(drm_gem_handle_new(r.file, &tiled->base, &r.tiled_handle), 0);
            vyra_gem_object_put(obj);
            vyra_gem_object_put(tiled);
            body(r);
            drm_file_destroy(r.file);
            gem_test::gem_state_drain(dev);
            r.crtc->active = false;
            r.crtc->overlay = nullptr;
            intel_overlay_cleanup(dev);
            kfree(r.page);
            gem_test::gem_state_teardown(dev);
        });
    }

    // A planar 4:2:0 image of 320x240 that fits the object: Y at 0, U and
    // V behind it, shown 1:1 at (16, 16).
    static drm_vyra_overlay_put_image good_image(const rig& r)
    {
        drm_vyra_overlay_put_image p{};
        p.flags = VYRA_OVERLAY_ENABLE | VYRA_OVERLAY_YUV_PLANAR | VYRA_OVERLAY_YUV420;
        p.bo_handle = r.handle;
        p.stride_y = 512;
        p.stride_uv = 256;
        p.offset_y = 0;
        p.offset_u = 512 * 240;
        p.offset_v = 512 * 240 + 256 * 120;
        p.src_width = p.src_scan_width = 320;
        p.src_height = p.src_scan_height = 240;
        p.crtc_id = r.crtc->base.base.id;
        p.dst_x = p.dst_y = 16;
        p.dst_width = 320;
        p.dst_height = 240;
        return p;
    }

    u32 page_word(const rig& r, u32 offset)
    {
        u32 v;
        std::memcpy(&v, r.page + offset, 4);
        return v;
    }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }

    std::deque<gem_test::store_log> log_;
};

// Each record is refused with its error, and the register page keeps what
// set-up wrote: no command, no image address.
TEST_F(Overlay, HostilePutImageRecordsAreRefusedBeforeAnythingIsShown)
{
    using edit = void (*)(drm_vyra_overlay_put_image*, const rig&);
    const struct {
        const char* what;
        edit change;
        int err;
    } cases[] = {
        {"an unknown CRTC", [](drm_vyra_overlay_put_image* p, const rig&) { p->crtc_id = 0x7777; }, -ENOENT},
        {"an unknown handle", [](drm_vyra_overlay_put_image* p, const rig&) { p->bo_handle = 99; }, -ENOENT},
        {"a tiled object", [](drm_vyra_overlay_put_image* p, const rig& r) { p->bo_handle = r.tiled_handle; },
         -EINVAL},
        // Offsets whose sum with the plane's bytes wraps 32 bits.
        {"Y offset wrapping past 4 GiB", [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_y = 0xfffe2000; },
         -EINVAL},
        {"U offset wrapping past 4 GiB", [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_u = 0xffffff00; },
         -EINVAL},
        {"V offset wrapping past 4 GiB", [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_v = 0xfffff000; },
         -EINVAL},
        // Planes that end one byte past the object, or start beyond it.
        {"Y plane one line past the end",
         [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_y = object_size - 512 * 240 + 512; }, -EINVAL},
        {"V plane one line past the end",
         [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_v = object_size - 256 * 120 + 256; }, -EINVAL},
        {"U plane starting past the end", [](drm_vyra_overlay_put_image* p, const rig&) { p->offset_u = object_size + 4096; },
         -EINVAL},
        {"packed image past the end",
         [](drm_vyra_overlay_put_image* p, const rig&) {
             p->flags = VYRA_OVERLAY_ENABLE | VYRA_OVERLAY_YUV_PACKED | VYRA_OVERLAY_YUV422;
             p->stride_y = 1024;
             p->offset_y = object_size - 1024 * 100;
         },
         -EINVAL},
        {"RGB images", [](drm_vyra_overlay_put_image* p, const rig&) { p->flags = VYRA_OVERLAY_ENABLE | VYRA_OVERLAY_RGB; },
         -EINVAL},
        {"scan larger than the source", [](drm_vyra_overlay_put_image* p, const rig&) { p->src_scan_width = 321; },
         -EINVAL},
        // An empty scan would wrap the scale factor past the scaler's limit.
        {"an empty scan width", [](drm_vyra_overlay_put_image* p, const rig&) { p->src_scan_width = 0; }, -EINVAL},
        {"an empty scan height", [](drm_vyra_overlay_put_image* p, const rig&) { p->src_scan_height = 0; }, -EINVAL},
        {"source wider than the scaler", [](drm_vyra_overlay_put_image* p, const rig&) { p->src_width = p->src_scan_width = 2050; },
         -EINVAL},
        {"source below 20 pixels", [](drm_vyra_overlay_put_image* p, const rig&) { p->src_width = p->src_scan_width = 16; },
         -EINVAL},
        {"destination past the pipe", [](drm_vyra_overlay_put_image* p, const rig&) { p->dst_x = 1000; }, -EINVAL},
        {"destination wrapping 16 bits", [](drm_vyra_overlay_put_image* p, const rig&) {
             p->dst_x = 0xfff0;
             p->dst_width = 0x20;
         },
         -EINVAL},
        {"an empty destination", [](drm_vyra_overlay_put_image* p, const rig&) { p->dst_height = 0; }, -EINVAL},
        {"downscaling by 8", [](drm_vyra_overlay_put_image* p, const rig&) { p->dst_width = 40; }, -EINVAL},
        {"unaligned Y stride", [](drm_vyra_overlay_put_image* p, const rig&) { p->stride_y = 544; }, -EINVAL},
        {"Y stride above 4096", [](drm_vyra_overlay_put_image* p, const rig&) { p->stride_y = 4160; }, -EINVAL},
        {"UV stride too small", [](drm_vyra_overlay_put_image* p, const rig&) { p->stride_uv = 128; }, -EINVAL},
    };
    run_overlay([&](rig& r) {
        for (const auto& c : cases) {
            drm_vyra_overlay_put_image p = good_image(r);
            c.change(&p, r);
            EXPECT_EQ(intel_overlay_put_image_ioctl(&r.dev->drm, &p, r.file), c.err) << c.what;
            EXPECT_EQ(page_word(r, OVERLAY_OCMD), 0u) << c.what;
            EXPECT_EQ(page_word(r, OVERLAY_OBUF_0Y), 0u) << c.what;
            EXPECT_FALSE(r.overlay->active) << c.what;
        }
        // Switching off an overlay that is off does nothing and succeeds.
        drm_vyra_overlay_put_image off = good_image(r);
        off.flags = 0;
        EXPECT_EQ(intel_overlay_put_image_ioctl(&r.dev->drm, &off, r.file), 0);
    });
}

// Only the CRTC the overlay is attached to points back at it: an image
// refused after attaching to pipe A, or a GPU reset, leaves A without the
// overlay once it moves to pipe B, so switching A's planes off cannot
// switch off the overlay shown on B.
TEST_F(Overlay, OnlyTheAttachedCrtcPointsBackAtTheOverlay)
{
    run_overlay([&](rig& r) {
        intel_crtc* b = crtc_of(r.dev, PIPE_B);
        b->active = true;
        to_crtc_state(b->base.state)->pipe_src_w = 1024;
        to_crtc_state(b->base.state)->pipe_src_h = 768;
        for (bool reset : {false, true}) {
            // Attached to A, then refused by the source checks.
            drm_vyra_overlay_put_image p = good_image(r);
            p.flags = VYRA_OVERLAY_ENABLE | VYRA_OVERLAY_RGB;
            ASSERT_EQ(intel_overlay_put_image_ioctl(&r.dev->drm, &p, r.file), -EINVAL);
            ASSERT_EQ(r.crtc->overlay, r.overlay);
            if (reset)
                intel_overlay_reset(r.dev);
            p.crtc_id = b->base.base.id;
            ASSERT_EQ(intel_overlay_put_image_ioctl(&r.dev->drm, &p, r.file), -EINVAL);
            EXPECT_EQ(b->overlay, r.overlay) << (reset ? "after a reset" : "after a refused image");
            EXPECT_EQ(r.crtc->overlay, nullptr) << (reset ? "after a reset" : "after a refused image");
        }
        b->active = false;
        b->overlay = nullptr;
    });
}

// Defaults, colour controls in the page, and the gamma points' rules.
TEST_F(Overlay, AttributesReadAndWriteTheColourControlsAndGamma)
{
    run_overlay([&](rig& r) {
        drm_vyra_overlay_attrs a{};
        ASSERT_EQ(intel_overlay_attrs_ioctl(&r.dev->drm, &a, r.file), 0);
        EXPECT_EQ(a.color_key, 0x0101feu);
        EXPECT_EQ(a.brightness, -19);
        EXPECT_EQ(a.contrast, 75u);
        EXPECT_EQ(a.saturation, 146u);
        EXPECT_EQ(a.gamma0, reg(ogamc0));
        EXPECT_EQ(a.gamma5, reg(ogamc5));
        EXPECT_EQ(page_word(r, OVERLAY_OCLRC0), 75u << 18 | 0xed) << "set-up wrote the defaults";
        EXPECT_EQ(page_word(r, OVERLAY_OCLRC1), 146u);
        // The filter coefficients start the page's Y and UV tables.
        EXPECT_EQ(page_word(r, OVERLAY_Y_HCOEFS), 0xb4a03000u);
        EXPECT_EQ(page_word(r, OVERLAY_UV_HCOEFS), 0x18003000u);

        const struct {
            const char* what;
            drm_vyra_overlay_attrs set;
            int err;
        } cases[] = {
            {"brightness below -128", {VYRA_OVERLAY_UPDATE_ATTRS, 0, -129, 75, 146}, -EINVAL},
            {"contrast above 255", {VYRA_OVERLAY_UPDATE_ATTRS, 0, 0, 256, 146}, -EINVAL},
            {"saturation above 1023", {VYRA_OVERLAY_UPDATE_ATTRS, 0, 0, 75, 1024}, -EINVAL},
            {"gamma not rising", {VYRA_OVERLAY_UPDATE_ATTRS | VYRA_OVERLAY_UPDATE_GAMMA, 0, 0, 75, 146,
                                  0x101010, 0x202020, 0x202020, 0x404040, 0x505050, 0x606060}, -EINVAL},
            {"a gamma5 byte of 0x80", {VYRA_OVERLAY_UPDATE_ATTRS | VYRA_OVERLAY_UPDATE_GAMMA, 0, 0, 75, 146,
                                       0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x608060}, -EINVAL},
            {"gamma above 24 bits", {VYRA_OVERLAY_UPDATE_ATTRS | VYRA_OVERLAY_UPDATE_GAMMA, 0, 0, 75, 146,
                                     0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x1606060}, -EINVAL},
        };
        const u32 gamma5 = reg(ogamc5);
        for (const auto& c : cases) {
            drm_vyra_overlay_attrs a2 = c.set;
            EXPECT_EQ(intel_overlay_attrs_ioctl(&r.dev->drm, &a2, r.file), c.err) << c.what;
        }
        EXPECT_EQ(reg(ogamc5), gamma5) << "no refused gamma reached the registers";

        drm_vyra_overlay_attrs set = {VYRA_OVERLAY_UPDATE_ATTRS | VYRA_OVERLAY_UPDATE_GAMMA |
                                          VYRA_OVERLAY_DISABLE_DEST_COLORKEY,
                                      0x123456, 10, 100, 200, 0x101010, 0x202020, 0x303030, 0x404040, 0x505050,
                                      0x606060};
        ASSERT_EQ(intel_overlay_attrs_ioctl(&r.dev->drm, &set, r.file), 0);
        EXPECT_EQ(page_word(r, OVERLAY_OCLRC0), 100u << 18 | 10);
        EXPECT_EQ(page_word(r, OVERLAY_OCLRC1), 200u);
        EXPECT_EQ(reg(ogamc0), 0x101010u);
        EXPECT_EQ(reg(ogamc5), 0x606060u);
        EXPECT_FALSE(r.overlay->color_key_enabled);

        // While the overlay runs the gamma stays as it is.
        r.overlay->active = true;
        EXPECT_EQ(intel_overlay_attrs_ioctl(&r.dev->drm, &set, r.file), -EBUSY);
        r.overlay->active = false;
    });
}

// Without an overlay both requests say so.
TEST_F(Overlay, WithoutAnOverlayBothRequestsAnswerNoDevice)
{
    run_with_crtcs([&](vyra_device* dev) {
        drm_vyra_overlay_put_image p{};
        drm_vyra_overlay_attrs a{};
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &p, nullptr), -ENODEV);
        EXPECT_EQ(intel_overlay_attrs_ioctl(&dev->drm, &a, nullptr), -ENODEV);
    });
}

// The flips through the request interface: the test's back end plays the
// render engine and records each request's commands. Switching on loads
// the register page with the coefficients, an unchanged scale continues
// without them, and switching off ends with the 6-dword off sequence.
class OverlayRing : public ggtt_test::GgttTest {
protected:
    struct flip_log {
        std::vector<std::vector<u32>> requests;
        bool stop = false;
        bool stopped = false;
    };

    // The render engine: takes what reaches it, records the commands
    // between the request's header and its breadcrumb, and completes it.
    void play_render_engine(vyra_device* dev, flip_log* log)
    {
        spawn(machine(), "render", [dev, log] {
            gt_engine* e = gt_test::engine(dev, RCS0);
            while (!log->stop) {
                u32 n = gt_test::backend.nqueued[RCS0];
                std::vector<vyra_request*> taken(gt_test::backend.queued[RCS0], gt_test::backend.queued[RCS0] + n);
                gt_test::run(e);
                for (vyra_request* rq : taken) {
                    const u32* ring = static_cast<const u32*>(rq->ring->vaddr);
                    std::vector<u32> cmds(ring + rq->head / 4 + gt_test::header_dwords, ring + rq->postfix / 4);
                    log->requests.push_back(cmds);
                    gt_test::complete(rq);
                }
                msleep(1);
            }
            log->stopped = true;
        });
    }
};

TEST_F(OverlayRing, PutImageSwitchesOnContinuesAndSwitchesOffThroughTheRenderRing)
{
    run_engines(
        [&](vyra_device* dev) {
            display_test::create_crtcs(dev);
            intel_crtc* crtc = display_test::crtc_of(dev, PIPE_A);
            crtc->active = true;
            to_crtc_state(crtc->base.state)->pipe_src_w = 1024;
            to_crtc_state(crtc->base.state)->pipe_src_h = 768;
            u8* page = static_cast<u8*>(kzalloc(page_bytes, ALLOC_KERNEL));
            auto* overlay = static_cast<video_overlay*>(kzalloc(sizeof(video_overlay), ALLOC_KERNEL));
            const u32 flip_addr = 0x00100000;
            intel_overlay_publish(dev, overlay, gt_test::engine(dev, RCS0)->kernel_context, page, flip_addr);
            drm_file_priv* file = drm_file_alloc(dev->drm.primary);
            ASSERT_FALSE(IS_ERR_OR_NULL(file));
            drm_vyra_gem_object* obj = ggtt_test::store_object(dev, object_pages, &gem_test::real_store, &new_log());
            u32 handle = 0;
            ASSERT_EQ(drm_gem_handle_new(file, &obj->base, &handle), 0);
            vyra_gem_object_put(obj);
            flip_log log;
            play_render_engine(dev, &log);

            // The overlay platform's rules from here on; the GTT stays the
            // machine's.
            const device_info_record own = dev->__info;
            const runtime_info_record own_runtime = dev->__runtime;
            use_record(dev, i945gm_info);
            drm_vyra_overlay_put_image p = overlay_test::yuv420_image(handle, crtc->base.base.id);
            drm_vyra_overlay_put_image again = p;
            ASSERT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &p, file), 0);
            EXPECT_TRUE(overlay->active);
            auto word = [&](u32 offset) {
                u32 v;
                std::memcpy(&v, page + offset, 4);
                return v;
            };
            EXPECT_EQ(word(OVERLAY_OCMD), OCMD_ENABLE | OCMD_YUV_420_PLANAR);
            EXPECT_EQ(word(OVERLAY_DWINPOS), 16u << 16 | 16);
            EXPECT_EQ(word(OVERLAY_DWINSZ), 240u << 16 | 320);
            EXPECT_EQ(word(OVERLAY_OBUF_0U) - word(OVERLAY_OBUF_0Y), 512u * 240);
            EXPECT_EQ(word(OVERLAY_OBUF_0V) - word(OVERLAY_OBUF_0Y), 512u * 240 + 256 * 120);
            EXPECT_EQ(word(OVERLAY_SWIDTH), 320u | 160u << 16);
            EXPECT_EQ(word(OVERLAY_SHEIGHT), 240u | 120u << 16);
            EXPECT_EQ(word(OVERLAY_OSTRIDE), 512u | 256u << 16);
            // 319/320 and 239/240 in 12-bit fixed point, even for the
            // halved chroma: x 4082, y 4078.
            EXPECT_EQ(word(OVERLAY_YRGBSCALE), (4078u & 0xfff) << 20 | (4082u & 0xfff) << 3);
            EXPECT_EQ(word(OVERLAY_DCLRKV), 0x0101feu);
            EXPECT_EQ(word(OVERLAY_DCLRKM), DST_KEY_ENABLE);

            // The same image again: no new scale, no coefficients.
            ASSERT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &again, file), 0);
            drm_vyra_overlay_put_image off{};
            ASSERT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &off, file), 0);
            EXPECT_FALSE(overlay->active);
            EXPECT_EQ(word(OVERLAY_OCMD), 0u);
            dev->__info = own;
            dev->__runtime = own_runtime;

            // The commands as the hardware documents them; bit 0 of the
            // page address reloads the filter coefficients.
            constexpr u32 flip_on = 0x08a00000, flip_continue = 0x08800000, flip_off = 0x08c00000;
            constexpr u32 wait_flip = 0x01810000, noop = 0;
            const u32 load = flip_addr | 1;
            const std::vector<std::vector<u32>> expected = {
                {flip_on, load, wait_flip, noop},
                {flip_continue, load},
                {flip_continue, flip_addr},
                {flip_continue, load, wait_flip, flip_off, load, wait_flip},
            };
            log.stop = true;
            wait_until(log.stopped);
            EXPECT_EQ(log.requests, expected);

            drm_file_destroy(file);
            crtc->active = false;
            intel_overlay_cleanup(dev);
            kfree(page);
            gt_test::settle();
        },
        1u << RCS0);
}

}  // namespace
