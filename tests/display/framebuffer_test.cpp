// Display framebuffers over buffer objects: the creation checks per
// modifier and their limits, the geometry of a compressed layout, the
// frontbuffer notifications, and the scan-out pins of the global GTT.
#include "check_support.h"
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "vyra515/zuv_stolen.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include "gpu/display.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include <drm/drm_blend.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <vantu/delay.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <cstring>
#include <functional>
#include <string>

using namespace vmod;

namespace {

// Fixture whose tests work inside run_fb and take their buffers from object(). The derived
// fixtures below swap the machine through config() or wrap run_fb, so the device set-up and its
// teardown order stand in one place. A test still has to drop its own objects and framebuffers
// before its body returns, because the GTT they are bound in is torn down right after it.
class DisplayFramebuffers : public display_test::DisplayTest {
protected:
    // body runs awake on a KBL device with its CRTCs and planes, its GEM
    // state and the global GTT set up.
    void run_fb(std::function<void(vyra_device*)> body)
    {
        run_display(
            [&] {
                vyra_device* dev = display_test::new_display_device();
                ASSERT_NE(dev, nullptr);
                ASSERT_TRUE(gem_test::gem_state_setup(dev));
                display_test::create_crtcs(dev);
                // The wakeref spans the GTT's set-up, the body and the GTT's teardown, since all
                // three work on the device. The GEM state is older than the GTT and is torn down
                // after it, outside this block.
                with_intel_rpm(&dev->runtime_pm)
                {
                    ASSERT_EQ(intel_ggtt_detect(dev), 0);
                    ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
                    ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);
                    // A failed ASSERT in the body returns from the body's own lambda, so the drain
                    // and the teardown below still run. A failed ASSERT in this set-up returns
                    // from the set-up itself and skips them.
                    body(dev);
                    // Work that releases objects and bindings late has to finish while the GTT
                    // still exists, so the drain stands before both GTT teardown steps.
                    gem_test::gem_state_drain(dev);
                    intel_ggtt_teardown(dev);
                    intel_ggtt_late_teardown(dev);
                }
                gem_test::gem_state_teardown(dev);
                display_test::release_display_device();
            },
            DRM_DBG_CAT_KMS);
    }

    // Makes an object of the given number of 4 KiB pages. The caller owns the reference and ends
    // it with vyra_gem_object_put.
    drm_vyra_gem_object* object(vyra_device* dev, u32 pages, u32 tiling = VYRA_TILING_NONE, u32 stride = 0)
    {
        drm_vyra_gem_object* obj = ggtt_test::store_object(dev, pages, &gem_test::real_store, &new_log());
        // Tiling mode and stride share one word, so the stride must leave the mode's bits clear,
        // as multiples of 4096 do. Writing the word directly gives the object a tiling without a
        // client's set-tiling request.
        obj->tiling_stride = tiling | stride;
        return obj;
    }
    gem_test::store_log& new_log()
    {
        logs.emplace_back();
        return logs.back();
    }
    // A deque, because emplace_back on it leaves earlier elements where they are. Objects are
    // handed a pointer to their log, and a vector that grew would move the logs away from under
    // them.
    std::deque<gem_test::store_log> logs;
};

// Another platform's record on the machine's GPU (geometry only).
void fb_use_record(vyra_device* dev, const device_info_record& info)
{
    // This replaces the whole record, so every later check that reads the device info sees the
    // other platform while the machine's GPU stays the same. The tests put the Kaby Lake record
    // back before their body ends, so that the teardown runs with the record that fits the
    // hardware.
    dev->__info = info;
    // Both words are cleared first because the new platform's bit may lie in the other word than
    // the old one's. A bit left over would make the device match two platforms at once.
    dev->__runtime.platform_mask[0] = dev->__runtime.platform_mask[1] = 0;
    dev->__runtime.platform_mask[intel_platform_mask_word(info.platform)] = intel_platform_mask_bit(info.platform);
}

// Builds a single-plane request at 4 bytes per pixel, so a width of 1024 needs a pitch of at least
// 4096. With modifiers false the modifier field is still filled in, but the flag that makes it
// count is not set.
drm_kms_fb_cmd fb_request(u32 width, u32 height, u32 pitch, u64 modifier, bool modifiers = true)
{
    drm_kms_fb_cmd cmd{};
    cmd.width = width;
    cmd.height = height;
    cmd.pixel_format = DRM_FORMAT_XRGB8888;
    cmd.flags = modifiers ? DRM_MODE_FB_MODIFIERS : 0;
    // Tests that call the framebuffer's init pass the object itself, so any nonzero number serves
    // here. The tests that go through ADDFB2 overwrite it with a real handle.
    cmd.handles[0] = 1;
    cmd.pitches[0] = pitch;
    cmd.modifier[0] = modifier;
    return cmd;
}

// A framebuffer over obj (the caller's reference stays the caller's), or
// null with the error in *err.
intel_display_fb* fb_over(drm_vyra_gem_object* obj, drm_kms_fb_cmd cmd, int* err)
{
    // Zeroed memory, so fields the init does not reach start as null or 0. After a failed init the
    // memory is still this function's to free; after a successful one the framebuffer is reference
    // counted and ends with drm_framebuffer_unref.
    auto* fb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    *err = intel_display_fb_init(fb, obj, &cmd);
    if (*err) {
        kfree(fb);
        return nullptr;
    }
    return fb;
}

}  // namespace

TEST_F(DisplayFramebuffers, CreationChecksEachModifierAndItsLimits)
{
    constexpr u32 w = 1024, h = 64;
    // The pitch above 256 KiB is tried on an object large enough for it: 262208 x 64 lines is
    // 16781312 bytes or 4097 pages, and the object has 4160. The refusal can then come from the
    // pitch limit and not from the size check.
    const struct {
        const char* what;
        u32 pages;
        u32 tiling, stride;
        drm_kms_fb_cmd cmd;
        int err;
        const char* line;  // debug line of a refusal
    } cases[] = {
        {"legacy request on an X-tiled object", 64, VYRA_TILING_X, 4096, fb_request(w, h, 4096, 0, false), 0, ""},
        {"legacy request on a Y-tiled object", 64, VYRA_TILING_Y, 4096, fb_request(w, h, 4096, 0, false), -EINVAL,
         "No Y tiling for legacy addfb"},
        {"object tiling against the modifier", 64, VYRA_TILING_X, 4096, fb_request(w, h, 4096, MOD_Y_TILED), -EINVAL,
         "tiling_mode doesn't match fb modifier"},
        {"tiled stride against the pitch", 64, VYRA_TILING_X, 8192, fb_request(w, h, 4096, MOD_X_TILED), -EINVAL,
         "pitch (4096) must match tiling stride (8192)"},
        {"linear pitch above 256 KiB", 4160, VYRA_TILING_NONE, 0, fb_request(w, h, 256 * 1024 + 64, MOD_LINEAR),
         -EINVAL, "linear pitch (262208) must be at most 262144"},
        {"pitch not 64-byte aligned", 64, VYRA_TILING_NONE, 0, fb_request(w, h, 4096 + 32, MOD_LINEAR), -EINVAL,
         "plane 0 pitch (4128) must be at least 64 byte aligned"},
        {"last tile at the object's end", 64, VYRA_TILING_NONE, 0, fb_request(w, h, 4096, MOD_LINEAR), 0, ""},
        {"one tile more than the object", 63, VYRA_TILING_NONE, 0, fb_request(w, h, 4096, MOD_LINEAR), -EINVAL,
         "fb too big for bo (need 262144 bytes, have 258048 bytes)"},
        {"X tiles: the last tile row at the end", 64, VYRA_TILING_X, 4096, fb_request(w, h, 4096, MOD_X_TILED), 0,
         ""},
        {"X tiles: one tile row short", 63, VYRA_TILING_X, 4096, fb_request(w, h, 4096, MOD_X_TILED), -EINVAL,
         "fb too big for bo"},
    };
    run_fb([&](vyra_device* dev) {
        for (const auto& c : cases) {
            drm_vyra_gem_object* obj = object(dev, c.pages, c.tiling, c.stride);
            int err;
            intel_display_fb* fb = fb_over(obj, c.cmd, &err);
            EXPECT_EQ(err, c.err) << c.what;
            if (fb) {
                // The expected modifier follows the object's tiling and not the request. The
                // legacy request names no modifier, and on an X-tiled object it must still end up
                // as MOD_X_TILED.
                EXPECT_EQ(fb->base.modifier, c.tiling == VYRA_TILING_X ? MOD_X_TILED : MOD_LINEAR) << c.what;
                EXPECT_EQ(fb->base.obj[0], &obj->base);
                EXPECT_NE(obj->frontbuffer, nullptr) << "a framebuffer object has a tracker";
                drm_framebuffer_unref(&fb->base);
            } else {
                EXPECT_TRUE(board_has(c.line)) << c.what;
            }
            // The framebuffer's last parts may go in deferred work, so the drain comes before the
            // tracker is checked. The object is still alive for that read because the test's own
            // reference is dropped after it.
            gem_test::gem_state_drain(dev);
            EXPECT_EQ(obj->frontbuffer, nullptr) << c.what << ": nothing kept after the framebuffer went";
            vyra_gem_object_put(obj);
        }
    });
}

TEST_F(DisplayFramebuffers, ClearColourPlaneNeedsOnly64ByteAlignment)
{
    // Gen12 render compression with a clear colour: the Y-tiled main plane,
    // its linear CCS plane (a 64-byte row per 512 bytes of main pitch) and
    // the clear colour; 256x64 pixels: 16 main tiles, the CCS rows in one.
    static const drm_kms_format_info ccs_cc = {DRM_FORMAT_XRGB8888, 24, 3, {4, 1, 0, 0}, {1, 2, 2, 0}, {1, 1, 1, 0},
                                               1, 1, false, false};
    // The main plane takes 1024 bytes x 64 lines, pages 0 to 15. The CCS plane starts at page 16
    // with a pitch of 1024 / 512 x 64 = 128 bytes and 64 / 32 = 2 rows, so a 16-page object has no
    // room for it. Page 20 holds the clear colour: 64 bytes into it is accepted, 32 bytes into it
    // is not. An offset at the very end of the 21 pages is expected to pass as well.
    run_fb([&](vyra_device* dev) {
        fb_use_record(dev, tigerlake_info);
        const struct {
            u32 clear_offset;
            u32 pages;
            int err;
        } cases[] = {
            {20 * 4096 + 64, 21, 0},
            {20 * 4096 + 32, 21, -EINVAL},
            {21 * 4096, 21, 0},
            {0, 16, -EINVAL},  // the CCS plane's row does not fit
        };
        for (const auto& c : cases) {
            drm_vyra_gem_object* obj = object(dev, c.pages);
            // A bare framebuffer on the stack goes straight to the layout step, which keeps the
            // pitch and modifier checks of the init out of the result. The object pointers are
            // plain copies without references, so the single put below ends the object.
            intel_display_fb fb{};
            fb.base.dev = &dev->drm;
            fb.base.format = &ccs_cc;
            fb.base.modifier = MOD_Y_TILED_GEN12_RC_CCS_CC;
            fb.base.width = 256;
            fb.base.height = 64;
            fb.base.pitches[0] = 1024;
            fb.base.pitches[1] = 128;
            fb.base.offsets[1] = 16 * 4096;
            fb.base.offsets[2] = c.clear_offset;
            for (int i = 0; i < 3; i++)
                fb.base.obj[i] = &obj->base;
            EXPECT_EQ(intel_fb_layout_fill(dev, &fb), c.err) << c.clear_offset << " " << c.pages;
            // This is expected of the refused cases too: the CCS plane's stride must already be in
            // the view by the time the layout is turned down.
            EXPECT_EQ(fb.view_normal.color_plane[1].stride, 128u);
            vyra_gem_object_put(obj);
        }
        fb_use_record(dev, kabylake_gt2_info);
    });
}

// Gen12 compression: a 64-byte CCS row covers 512 bytes of its main
// plane's row and 32 of its rows, so one CCS byte spans 8 bytes of the main
// plane: 8 / its bytes per pixel of that plane's pixels, whichever main
// plane it belongs to.
TEST_F(DisplayFramebuffers, Gen12CcsPlanesSpanEightBytesOfTheirMainPlane)
{
    // The horizontal factor is 8 divided by the main plane's bytes per pixel. XRGB8888 has 4 bytes
    // and gives 2, YUYV has 2 and gives 4. NV12 luma has 1 and gives 8, its chroma pair has 2 and
    // gives 4. P010 doubles both sizes, which gives 4 and 2. Planes 2 and 3 of the four-plane
    // formats belong to planes 0 and 1 in that order.
    const struct {
        u32 fourcc;
        u64 modifier;
        int plane;
        int hsub, vsub;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, MOD_Y_TILED_GEN12_RC_CCS, 0, 1, 1},
        {DRM_FORMAT_XRGB8888, MOD_Y_TILED_GEN12_RC_CCS, 1, 2, 32},
        {drm_fourcc_code('Y', 'U', 'Y', 'V'), MOD_Y_TILED_GEN12_MC_CCS, 1, 4, 32},
        {DRM_FORMAT_NV12, MOD_Y_TILED_GEN12_MC_CCS, 1, 2, 2},   // the chroma plane itself
        {DRM_FORMAT_NV12, MOD_Y_TILED_GEN12_MC_CCS, 2, 8, 32},  // CCS of the luma plane
        {DRM_FORMAT_NV12, MOD_Y_TILED_GEN12_MC_CCS, 3, 4, 32},  // CCS of the chroma plane
        {drm_fourcc_code('P', '0', '1', '0'), MOD_Y_TILED_GEN12_RC_CCS, 2, 4, 32},
        {drm_fourcc_code('P', '0', '1', '0'), MOD_Y_TILED_GEN12_RC_CCS, 3, 2, 32},
    };
    run_fb([&](vyra_device* dev) {
        fb_use_record(dev, tigerlake_info);
        for (const auto& c : cases) {
            // The format is looked up through a request because the four-plane and two-plane
            // compressed layouts come from the driver's table, chosen by fourcc and modifier
            // together. The plain fourcc lookup knows nothing of the CCS planes.
            drm_kms_fb_cmd r{};
            r.pixel_format = c.fourcc;
            r.flags = DRM_MODE_FB_MODIFIERS;
            r.modifier[0] = c.modifier;
            drm_kms_framebuffer fb{};
            fb.dev = &dev->drm;
            fb.format = intel_fb_format_info(&r);
            ASSERT_NE(fb.format, nullptr);
            fb.modifier = c.modifier;
            int hsub = 0, vsub = 0;
            fb_plane_subsampling(&hsub, &vsub, &fb, c.plane);
            EXPECT_EQ(hsub, c.hsub) << std::hex << c.fourcc << " plane " << c.plane;
            EXPECT_EQ(vsub, c.vsub) << std::hex << c.fourcc << " plane " << c.plane;
        }
        EXPECT_FALSE(board_has("WARNING")) << board();
        fb_use_record(dev, kabylake_gt2_info);
    });
}

// Display version 12: the chroma plane of a Y-tiled NV12 framebuffer is
// aligned to its tile row (32 rows x pitch). At a pitch of 12 tiles that is
// 48 KiB, no power of two: the aligned offset is the start of the pixel's
// tile row, and x/y keep the rest (64 chroma pixels per tile).
TEST_F(DisplayFramebuffers, ChromaOffsetAlignsToItsTileRowAtAnyPitch)
{
    // A Y tile is 128 bytes x 32 rows in one 4 KiB page. Twelve of them make a pitch of 1536 bytes
    // and a tile row of 12 pages, 49152 bytes.
    constexpr u32 pitch = 12 * 128, row = 12 * 4096;
    // For the last case, row 95 = 2 x 32 + 31 lies in the third tile row, so the offset is 2 x
    // 49152 = 98304 and y keeps 31. Pixel 707 = 11 x 64 + 3 lies in the twelfth tile. Since the
    // offset falls back to the start of the tile row, those eleven tiles return to x, which stays
    // 707. Rounding with a power-of-two mask would go wrong here.
    const struct {
        int x, y;
        u32 offset;
        int aligned_x, aligned_y;
    } cases[] = {
        {0, 8, 0, 0, 8},
        {0, 40, row, 0, 8},
        {0, 72, 2 * row, 0, 8},
        {100, 72, 2 * row, 100, 8},
        {64 * 11 + 3, 95, 2 * row, 64 * 11 + 3, 31},
    };
    run_fb([&](vyra_device* dev) {
        fb_use_record(dev, tigerlake_info);
        drm_kms_framebuffer fb{};
        fb.dev = &dev->drm;
        fb.format = drm_fourcc_lookup(DRM_FORMAT_NV12);
        ASSERT_NE(fb.format, nullptr);
        fb.modifier = MOD_Y_TILED;
        fb.width = 1536;
        fb.height = 256;
        fb.pitches[0] = fb.pitches[1] = pitch;
        const u32 alignment = intel_fb_surface_alignment(&fb, 1);
        EXPECT_EQ(alignment, 32 * pitch);
        for (const auto& c : cases) {
            // The call takes x and y as input and rewrites them to what is left after the aligned
            // offset, so each case works on copies.
            int x = c.x, y = c.y;
            EXPECT_EQ(intel_aligned_offset(dev, &x, &y, &fb, 1, pitch, DRM_MODE_ROTATE_0, alignment), c.offset)
                << c.x << "," << c.y;
            EXPECT_EQ(x, c.aligned_x) << c.x << "," << c.y;
            EXPECT_EQ(y, c.aligned_y) << c.x << "," << c.y;
        }
        // A driver warning is just a line in the log and changes no return value, so the log is
        // searched for one separately.
        EXPECT_FALSE(board_has("WARNING")) << board();
        fb_use_record(dev, kabylake_gt2_info);
    });
}

TEST_F(DisplayFramebuffers, CpuFlushDoesNotEndAGpuWriteButItsRetirementDoes)
{
    run_fb([&](vyra_device* dev) {
        drm_vyra_gem_object* obj = object(dev, 1);
        // This reference is held to the end of the test. The second get in the check below returns
        // the same tracker with one more reference, which is dropped at once.
        frontbuffer_tracker* front = intel_frontbuffer_get_ref(obj);
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(intel_frontbuffer_get_ref(obj), front) << "one tracker per object";
        intel_frontbuffer_release_ref(front);
        const u32 primary_b = intel_frontbuffer_bit(0, 1);
        // The tracker takes over the plane's bit from nobody, as when a plane first shows the
        // object. The same move in reverse, before the last reference is dropped, gives the bit
        // back.
        intel_frontbuffer_move_bits(nullptr, front, primary_b);
        // Compression watches the plane (no CRTC owns it): its busy bits
        // show which notifications reached it.
        intel_fbc_init(dev);
        dev->__info.display.has_fbc = 1;
        dev->fbc.possible_frontbuffer_bits = primary_b;
        // A reference and not a copy, so each check below reads the current value of compression's
        // busy bits.
        const u32& busy = dev->fbc.write_busy_bits;

        // A request writing the object: the write activity goes busy.
        ASSERT_EQ(vyra_active_grab(&front->write_activity), 0);
        intel_frontbuffer_invalidate_bits(front, FB_ORIGIN_GPU_WRITE, primary_b);
        EXPECT_EQ(busy, primary_b);

        // The CPU flush names the same plane that the GPU write made busy, and the flip after it
        // names no plane at all. Neither may clear the bit while write_activity is held.
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
        intel_frontbuffer_flipped(dev, 0);
        EXPECT_EQ(busy, primary_b) << "the GPU write is still outstanding";

        // The request retires.
        vyra_active_drop(&front->write_activity);
        // Dropping the activity may leave its retirement to run elsewhere. The wait makes sure
        // that it has finished before the busy bits are read.
        ASSERT_EQ(vyra_active_wait_idle(&front->write_activity, TASK_UNINTERRUPTIBLE), 0);
        EXPECT_EQ(busy, 0u) << "the retirement flushed it";

        // A CPU write and its flush reach the consumers at once.
        vyra_gem_object_invalidate_frontbuffer(obj, FB_ORIGIN_CPU_WRITE);
        EXPECT_EQ(busy, primary_b);
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
        EXPECT_EQ(busy, 0u);

        // A flip prepared, then rendering invalidates: the flip's completion
        // has nothing pending to flush.
        intel_frontbuffer_prepare_flip(dev, primary_b);
        intel_frontbuffer_invalidate_bits(front, FB_ORIGIN_GPU_WRITE, primary_b);
        intel_frontbuffer_complete_flip(dev, primary_b);
        EXPECT_EQ(busy, primary_b) << "no flip was pending any more";
        // No flip is prepared at this point. In contrast to the prepare and complete pair, this
        // call needs none pending: it clears the planes it is given.
        intel_frontbuffer_flipped(dev, primary_b);
        EXPECT_EQ(busy, 0u) << "a flip ends what was busy";

        intel_frontbuffer_move_bits(front, nullptr, primary_b);
        intel_frontbuffer_release_ref(front);
        EXPECT_EQ(obj->frontbuffer, nullptr);
        vyra_gem_object_put(obj);
    });
}

TEST_F(DisplayFramebuffers, LinearScanoutPinOnKabyLake)
{
    run_fb([&](vyra_device* dev) {
        // The pitch is 7680 bytes, and 7680 x 1080 = 8294400 bytes is exactly 2025 pages, so the
        // rounding up in the object's size adds nothing here.
        constexpr u32 w = 1920, h = 1080, pitch = w * 4;
        drm_vyra_gem_object* obj = object(dev, (pitch * h + 4095) / 4096);
        int err;
        intel_display_fb* fb = fb_over(obj, fb_request(w, h, pitch, MOD_LINEAR), &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(fb->dpt_space, nullptr);

        intel_plane* primary = to_intel_plane(display_test::crtc_of(dev, 0)->base.primary);
        // This is the plane's current state and not a copy made for the test, and it outlives the
        // framebuffer. Its framebuffer pointer has to be set back to null before the framebuffer
        // is dropped.
        plane_state* ps = to_plane_state(primary->base.state);
        ps->hw.fb = &fb->base;
        // The pin is given nothing but the plane state, so the view to bind must be in it
        // beforehand.
        intel_fb_view_pick(fb, DRM_MODE_ROTATE_0, &ps->view);
        ASSERT_EQ(intel_plane_pin_framebuffer(ps), 0);
        vyra_vma* vma = ps->ggtt_vma;
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(ps->dpt_vma, nullptr);
        // A linear surface needs a start aligned to 256 KiB for scan-out on this platform, far
        // more than the 4 KiB of an ordinary binding. The binding also records that alignment, and
        // the record falls back to 4096 once the last framebuffer is gone.
        EXPECT_EQ(vyra_vma_offset(vma) % (256 * 1024), 0u);
        EXPECT_GE(vma->display_alignment, 256u * 1024);
        EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_SCANOUT);
        EXPECT_TRUE(vyra_vma_is_pinned(vma));
        // The pin takes the object out of the CPU caches' reach for scan-out. Being linear it also
        // needs no fence register.
        EXPECT_EQ(obj->cache_level, VYRA_CACHE_NONE);
        EXPECT_EQ(ps->flags & PLANE_HAS_FENCE, 0u);
        EXPECT_EQ(intel_plane_ggtt_offset(ps), vyra_vma_offset(vma));
        // The count of pins in progress must be back at zero as soon as the pin returns, whatever
        // happens to the binding afterwards.
        EXPECT_EQ(atomic_read(&dev->display_core.pending_fb_pins), 0);

        intel_plane_unpin_framebuffer(ps);
        EXPECT_EQ(ps->ggtt_vma, nullptr);
        EXPECT_FALSE(vyra_vma_is_pinned(vma));
        ps->hw.fb = nullptr;

        // The last framebuffer gone, the binding is no scan-out binding.
        drm_framebuffer_unref(&fb->base);
        // The unpin above ended the pin but not the scan-out marking, which goes with the
        // framebuffer. The object's reference is dropped after these reads, since they still look
        // at its binding.
        gem_test::gem_state_drain(dev);
        EXPECT_FALSE(vyra_vma_flags(vma) & VYRA_VMA_SCANOUT);
        EXPECT_EQ(vma->display_alignment, 4096u);
        vyra_gem_object_put(obj);
    });
}

// Two planes show one X-tiled framebuffer: pipe A's primary, which
// compresses, holds the binding's fence register; pipe B's primary uses
// none, so it claims none and its unpin leaves pipe A's pin alone.
TEST_F(DisplayFramebuffers, OnlyAPlaneThatPinnedTheFenceHoldsAndDropsIt)
{
    run_fb([&](vyra_device* dev) {
        constexpr u32 w = 1024, h = 64, pitch = w * 4;
        drm_vyra_gem_object* obj = object(dev, pitch * h / 4096, VYRA_TILING_X, pitch);
        int err;
        intel_display_fb* fb = fb_over(obj, fb_request(w, h, pitch, MOD_X_TILED), &err);
        ASSERT_EQ(err, 0);
        plane_state* states[2];
        for (u32 i = 0; i < 2; i++) {
            intel_plane* primary = to_intel_plane(display_test::crtc_of(dev, i)->base.primary);
            // The whole test rests on this difference: pipe A's primary can compress and so wants
            // the fence, pipe B's cannot. If both could, the two pins would behave alike and the
            // checks below would prove nothing.
            ASSERT_EQ(primary->fbc_capable, i == 0);
            states[i] = to_plane_state(primary->base.state);
            states[i]->hw.fb = &fb->base;
            intel_fb_view_pick(fb, DRM_MODE_ROTATE_0, &states[i]->view);
        }
        plane_state* a = states[0];
        plane_state* b = states[1];

        ASSERT_EQ(intel_plane_pin_framebuffer(a), 0);
        ASSERT_NE(a->ggtt_vma->fence, nullptr);
        EXPECT_TRUE(a->flags & PLANE_HAS_FENCE);
        // Kept aside because the unpin clears the plane state's ggtt_vma, while the fence's count
        // is read once more after it.
        fence_reg* fence = a->ggtt_vma->fence;
        EXPECT_EQ(atomic_read(&fence->pin_count), 1);

        ASSERT_EQ(intel_plane_pin_framebuffer(b), 0);
        // Both planes share one binding, so a fence found on the binding does not tell who pinned
        // it. The flag in each plane state does, and an unpin that went by the binding would drop
        // pipe A's count from 1 to 0.
        EXPECT_EQ(b->ggtt_vma, a->ggtt_vma);
        EXPECT_EQ(b->flags & PLANE_HAS_FENCE, 0u) << "pipe B took no fence";
        intel_plane_unpin_framebuffer(b);
        EXPECT_EQ(atomic_read(&fence->pin_count), 1) << "pipe A still holds its fence";

        intel_plane_unpin_framebuffer(a);
        EXPECT_EQ(atomic_read(&fence->pin_count), 0);
        for (plane_state* ps : states) {
            ps->flags = 0;
            ps->hw.fb = nullptr;
        }
        drm_framebuffer_unref(&fb->base);
        vyra_gem_object_put(obj);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// The offset helpers of a plane's view: a pixel's byte offset in its
// colour plane, and the lines a view offset spans (linear: offset /
// stride; X-tiled: whole rows of 8-line tiles).
TEST_F(DisplayFramebuffers, PlaneViewOffsetsInBytesAndInLines)
{
    run_fb([&](vyra_device* dev) {
        constexpr u32 w = 1024, h = 768, pitch = 4096;
        struct offset_case {
            u64 modifier;
            u32 tiling;
            u32 view_offset;
            int fence_y;
        } cases[] = {
            {MOD_LINEAR, VYRA_TILING_NONE, 0, 0},
            {MOD_LINEAR, VYRA_TILING_NONE, 100 * pitch, 100},
            {MOD_LINEAR, VYRA_TILING_NONE, 100 * pitch + 64, 100},
            {MOD_X_TILED, VYRA_TILING_X, 0, 0},
            {MOD_X_TILED, VYRA_TILING_X, 5 * (pitch / 512) * 4096, 40},  // five tile rows
        };
        intel_plane* primary = to_intel_plane(display_test::crtc_of(dev, 0)->base.primary);
        plane_state* ps = to_plane_state(primary->base.state);
        for (const offset_case& c : cases) {
            drm_vyra_gem_object* obj = object(dev, pitch * h / 4096, c.tiling, c.tiling ? pitch : 0);
            int err;
            intel_display_fb* fb = fb_over(obj, fb_request(w, h, pitch, c.modifier), &err);
            ASSERT_EQ(err, 0);
            ps->hw.fb = &fb->base;
            intel_fb_view_pick(fb, DRM_MODE_ROTATE_0, &ps->view);
            EXPECT_EQ(intel_fb_xy_byte_offset(3, 2, ps, 0), 2 * pitch + 3 * 4);
            // The offset is planted in the view by hand, so the line count is tested alone,
            // without the plane check that would normally choose it.
            ps->view.color_plane[0].offset = c.view_offset;
            EXPECT_EQ(intel_plane_fence_relative_y(ps), c.fence_y) << c.view_offset;
            ps->hw.fb = nullptr;
            drm_framebuffer_unref(&fb->base);
            vyra_gem_object_put(obj);
        }
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

namespace {

// The TGL laptop with an ADL-P GPU whose firmware left pipe A lit.
class AdlpDisplayPageTable : public DisplayFramebuffers {
protected:
    sim::machine_config config() override
    {
        auto cfg = *sim::named_machine("laptop-tgl");
        for (auto& f : cfg.pci) {
            auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
            if (!g)
                continue;
            // The configuration is copied, changed and used to build a new GPU in the old one's
            // place. Since f is a reference into the machine's device list, the assignment
            // replaces the entry itself.
            auto gc = g->config();
            gc.device = 0x46a6;
            gc.boot_display = "A";
            f = std::make_shared<sim::gpu::intel_gpu>(gc);
            // Stolen memory is the last 64 MiB of the machine's RAM. It is set after the swap so
            // that the new GPU gets it and not the one just replaced.
            sim::set_intel_stolen(*cfg.pci.front(), *f, static_cast<u32>((cfg.ram_mb - 64) << 20), 64u << 20);
        }
        return cfg;
    }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
};

// The TGL laptop as it comes.
class TglFramebuffers : public DisplayFramebuffers {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
};

// Media compression for the life of the guard: it comes with display
// stepping D0, and the compressed layouts come from the driver's format
// hook.
class media_compression_on {
public:
    // Both old values are saved before either is changed, and the destructor puts them back. The
    // guard must end before the device does, so the tests create it inside the body.
    explicit media_compression_on(vyra_device* dev)
        : dev_(dev), step_(dev->__runtime.step.display_step), funcs_(dev->drm.mode_config.funcs)
    {
        dev->__runtime.step.display_step = STEP_D0;
        dev->drm.mode_config.funcs = &intel_mode_config_funcs;
    }
    ~media_compression_on()
    {
        dev_->drm.mode_config.funcs = funcs_;
        dev_->__runtime.step.display_step = step_;
    }
    // A copy would write the saved values back a second time when it ends, possibly while the
    // original guard is still meant to be in force.
    media_compression_on(const media_compression_on&) = delete;
    media_compression_on& operator=(const media_compression_on&) = delete;

private:
    vyra_device* dev_;
    u8 step_;
    const drm_kms_config_funcs* funcs_;
};

// An NV12 request on handle 1 with every plane media-compressed: luma,
// chroma, then their two CCS planes.
drm_kms_fb_cmd media_ccs_nv12_request(u32 width, u32 height, const u32 (&pitches)[4], const u32 (&offsets)[4])
{
    drm_kms_fb_cmd cmd{};
    cmd.width = width;
    cmd.height = height;
    cmd.pixel_format = DRM_FORMAT_NV12;
    cmd.flags = DRM_MODE_FB_MODIFIERS;
    // All four planes name the same object and the same modifier. They differ in pitch and offset
    // alone, which the tests choose.
    for (int i = 0; i < 4; i++) {
        cmd.handles[i] = 1;
        cmd.pitches[i] = pitches[i];
        cmd.offsets[i] = offsets[i];
        cmd.modifier[i] = MOD_Y_TILED_GEN12_MC_CCS;
    }
    return cmd;
}

// Each page of the surface in a colour of its own.
u32 dpt_page_colour(u32 page) { return 0x102030u * (page + 1) & 0xffffff; }

// Pipe A running at 1920x1080 with its primary plane showing fb, unrotated
// and opaque, with no scaler: the plane's state.
plane_state* pipe_a_primary_showing(vyra_device* dev, drm_kms_framebuffer* fb, crtc_state** cs, intel_plane** primary)
{
    // The states filled in here are the CRTC's and the plane's own, so the plane hooks can be
    // called without an atomic update around them. The caller gets pointers and no ownership, and
    // must clear hw.fb before it drops the framebuffer.
    intel_crtc* crtc = display_test::crtc_of(dev, PIPE_A);
    *cs = crtc->current_state;
    (*cs)->hw.enable = (*cs)->hw.active = true;
    (*cs)->pipe_src_w = 1920;
    (*cs)->pipe_src_h = 1080;
    *primary = to_intel_plane(crtc->base.primary);
    plane_state* ps = to_plane_state((*primary)->base.state);
    ps->hw.fb = fb;
    ps->hw.crtc = &crtc->base;
    ps->hw.rotation = DRM_MODE_ROTATE_0;
    ps->hw.alpha = 0xffff;
    ps->hw.pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
    ps->scaler_id = -1;
    return ps;
}

}  // namespace

TEST_F(AdlpDisplayPageTable, AYTiledFramebufferIsScannedOutThroughItsTable)
{
    constexpr u32 w = 256, h = 64, pitch = 1024;  // 8 x 2 Y tiles
    constexpr u32 pages = 16;
    run_fb([&](vyra_device* dev) {
        ASSERT_TRUE(IS_PLATFORM(dev, INTEL_ALDERLAKE_P));
        // Stolen memory as start-up found it; the firmware's framebuffer at
        // its start stays its own.
        zuv_stolen_scan();
        gpu_memory_region* stolen = vyra_gem_stolen_smem_setup(dev, INTEL_MEMORY_STOLEN_SYSTEM, 0);
        ASSERT_FALSE(IS_ERR(stolen));
        dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = stolen;
        ASSERT_TRUE(dev->mm.stolen_ready);
        // The first 16 MiB are claimed before the framebuffer exists. The page table is allocated
        // from stolen memory too, and without this claim it could land on the picture that the
        // firmware left on screen.
        drm_vyra_gem_object* firmware_fb = vyra_gem_object_wrap_stolen_range(dev, 0, 16u << 20);
        ASSERT_FALSE(IS_ERR(firmware_fb));

        drm_vyra_gem_object* obj = object(dev, pages, VYRA_TILING_NONE);
        u32* px = static_cast<u32*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(px));
        // A page has 1024 pixels of 4 bytes, all in one colour. The order of pixels inside a tile
        // thus plays no part in the comparison, and a page that shows up in the wrong place
        // changes a whole tile.
        for (u32 p = 0; p < pages; p++)
            for (u32 i = 0; i < 1024; i++)
                px[p * 1024 + i] = dpt_page_colour(p);
        vyra_gem_object_flush_mapping(obj, 0, pages * 4096);
        vyra_gem_object_unpin_map(obj);

        int err;
        intel_display_fb* fb = fb_over(obj, fb_request(w, h, pitch, MOD_Y_TILED), &err);
        ASSERT_EQ(err, 0);
        ASSERT_NE(fb->dpt_space, nullptr);
        EXPECT_EQ(fb->view_alt.gtt.type, VYRA_GGTT_VIEW_REMAPPED) << "power-of-two strides on this platform";

        crtc_state* cs;
        intel_plane* primary;
        plane_state* ps = pipe_a_primary_showing(dev, &fb->base, &cs, &primary);
        // No watermark computation runs in this test, so the plane's share of the display buffer
        // is given by hand.
        cs->wm.skl.plane_ddb_y[PLANE_PRIMARY] = {0, 512};
        // Source coordinates are 16.16 fixed point, so the width of 256 is written as 256 << 16.
        // Destination coordinates are whole pixels, and equal sizes mean no scaling.
        ps->uapi.src = {0, 0, static_cast<int>(w << 16), static_cast<int>(h << 16)};
        ps->uapi.dst = {0, 0, static_cast<int>(w), static_cast<int>(h)};
        ASSERT_EQ(primary->hook_check(cs, ps), 0);
        ASSERT_TRUE(ps->uapi.visible);

        // Two bindings come out of this pin: ggtt_vma places the table in the global GTT, and
        // dpt_vma places the framebuffer in the address space that the table describes.
        ASSERT_EQ(intel_plane_pin_framebuffer(ps), 0);
        ASSERT_NE(ps->ggtt_vma, nullptr);
        ASSERT_NE(ps->dpt_vma, nullptr);
        EXPECT_TRUE(vyra_gem_object_is_stolen(ps->ggtt_vma->obj)) << "the table lives in stolen memory";
        EXPECT_EQ(ps->dpt_vma->vm, fb->dpt_space);
        EXPECT_EQ(vyra_vma_offset(ps->dpt_vma) % 0x200000, 0u);

        // Each entry of the table, as the GPU reads it through the GGTT,
        // points at the framebuffer's page.
        u32 table = static_cast<u32>(vyra_vma_offset(ps->ggtt_vma));
        // Entries are 8 bytes, so entry 9 is at byte 72 of the table. The framebuffer's 8 tiles
        // per row are already a power of two, so the remapped view adds no padding and entry i is
        // simply page i of the object. Each address is translated through the GGTT first and then
        // read from RAM, which tests both steps of the lookup.
        for (u32 i = 0; i < pages; i++) {
            u64 table_page = gpu().gtt().page_of((table + i * 8) / 4096);
            u64 entry;
            memcpy(&entry, machine().mem().ram(table_page + (table + i * 8) % 4096), 8);
            // The low 12 bits carry flags and are masked off for the address. Bit 0 among them
            // marks the entry as present and is checked on its own.
            EXPECT_EQ(entry & ~0xfffull, u64{vyra_gem_object_dma_address(obj, i)}) << "entry " << i;
            EXPECT_TRUE(entry & 1) << "entry " << i;
        }

        primary->hook_update(primary, cs, ps);
        // Gives the display time to take up the new plane registers before the picture is
        // captured.
        msleep(40);
        sim::image img = gpu().display()->capture(0);
        ASSERT_GE(img.width, w);
        u32 wrong = 0;
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                // A Y tile is 128 bytes or 32 pixels wide and 32 lines high, with 8 tiles to a
                // row. Pixel (40, 35) is in tile 35 / 32 x 8 + 40 / 32 = 9, so it must show page
                // 9's colour, 0x102030 x 10 = 0xa141e0.
                u32 expect = dpt_page_colour(y / 32 * 8 + x / 32);
                // The counter goes up on every mismatch, while the message is limited to the first
                // four. The total is still checked after the loops.
                if (img.at(x, y) != expect && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << img.at(x, y) << " not "
                                  << expect;
            }
        EXPECT_EQ(wrong, 0u);

        // The plane is switched off before its bindings go, so that the display does not go on
        // fetching through a table that has been released.
        primary->hook_disable(primary, cs);
        intel_plane_unpin_framebuffer(ps);
        EXPECT_EQ(ps->ggtt_vma, nullptr);
        EXPECT_EQ(ps->dpt_vma, nullptr);
        ps->hw.fb = nullptr;
        drm_framebuffer_unref(&fb->base);
        vyra_gem_object_put(obj);
        vyra_gem_object_put(firmware_fb);
        // Objects in stolen memory must be gone before their region is. The firmware's object is
        // put and the work drained first, then the device's pointer is cleared, and the region's
        // reference goes last.
        gem_test::gem_state_drain(dev);
        dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = nullptr;
        gpu_memory_region_put(stolen);
    });
}

namespace {

// Client requests through the mode-setting core's ADDFB2 with the driver's
// mode-configuration operations: one client owns the object, the other
// only has handles of its own.
class ClientFramebuffers : public DisplayFramebuffers {
protected:
    using client_body = std::function<void(vyra_device*, drm_file_priv*, drm_file_priv*, drm_vyra_gem_object*)>;
    // Runs the body with two open clients and a 64-page object that has no handle yet. Handles are
    // the body's to create and remove.
    void run_clients(const client_body& body)
    {
        run_fb([&](vyra_device* dev) {
            mode_config& mc = dev->drm.mode_config;
            // These operations route ADDFB2 to the driver's own framebuffer creation. The limits
            // below are the mode-setting core's, and the 8192 is what a request for a huge width
            // runs into.
            mc.funcs = &intel_mode_config_funcs;
            mc.min_width = mc.min_height = 0;
            mc.max_width = mc.max_height = 8192;
            mc.allow_fb_modifiers = true;
            drm_file_priv* owner = drm_file_alloc(dev->drm.primary);
            drm_file_priv* other = drm_file_alloc(dev->drm.primary);
            ASSERT_FALSE(IS_ERR_OR_NULL(owner));
            ASSERT_FALSE(IS_ERR_OR_NULL(other));
            drm_vyra_gem_object* obj = object(dev, 64);  // 256 KiB
            body(dev, owner, other, obj);
            // The clients close first, which gives up whatever they still hold. After the drain
            // the object's last reference is the one taken here.
            drm_file_destroy(owner);
            drm_file_destroy(other);
            gem_test::gem_state_drain(dev);
            vyra_gem_object_put(obj);
        });
    }
};

}  // namespace

TEST_F(ClientFramebuffers, Addfb2RefusesForeignHandlesAndHostileGeometry)
{
    constexpr u32 w = 1024, h = 64, pitch = 4096;  // exactly the object
    // The object has 64 pages, exactly 4096 x 64. One line more needs 266240 bytes, and an offset
    // of 4096 needs a 65th page. A pitch of 0x80000000 over 64 lines is 2^37 bytes, beyond 32
    // bits, and an offset of 0xfffff000 plus 262144 wraps around. Those two are refused with
    // -ERANGE, the ones that merely do not fit with -EINVAL.
    const struct {
        const char* what;
        // Each case changes one thing in an otherwise valid request, so the error can be traced to
        // that change. The foreign handle is passed in because its number is not known until the
        // test runs.
        void (*change)(drm_kms_fb_cmd* r, u32 foreign);
        int err;
    } cases[] = {
        {"a valid request", [](drm_kms_fb_cmd*, u32) {}, 0},
        {"the other client's handle", [](drm_kms_fb_cmd* r, u32 foreign) { r->handles[0] = foreign; }, -ENOENT},
        {"no such handle", [](drm_kms_fb_cmd* r, u32) { r->handles[0] = 77; }, -ENOENT},
        {"a pitch below the width", [](drm_kms_fb_cmd* r, u32) { r->pitches[0] = 1024; }, -EINVAL},
        {"pitch x height beyond 4 GiB", [](drm_kms_fb_cmd* r, u32) { r->pitches[0] = 0x80000000u; }, -ERANGE},
        {"an offset that wraps", [](drm_kms_fb_cmd* r, u32) { r->offsets[0] = 0xfffff000u; }, -ERANGE},
        {"an offset into the object", [](drm_kms_fb_cmd* r, u32) { r->offsets[0] = 4096; }, -EINVAL},
        {"a stride above the plane's limit", [](drm_kms_fb_cmd* r, u32) { r->pitches[0] = 512u << 10; }, -EINVAL},
        {"more lines than the object holds", [](drm_kms_fb_cmd* r, u32) { r->height = h + 1; }, -EINVAL},
        {"a width beyond the device's", [](drm_kms_fb_cmd* r, u32) { r->width = 0xffffffffu; }, -EINVAL},
        {"a handle for a plane the format lacks", [](drm_kms_fb_cmd* r, u32) { r->handles[1] = r->handles[0]; },
         -EINVAL},
    };
    run_clients([&](vyra_device* dev, drm_file_priv* owner, drm_file_priv* other, drm_vyra_gem_object* obj) {
        u32 handle = 0, first = 0, foreign = 0;
        ASSERT_EQ(drm_gem_handle_new(owner, &obj->base, &handle), 0);
        // Handles count per client from 1: the other client's second handle
        // is a number the owner has not been given.
        drm_vyra_gem_object* theirs = object(dev, 64);
        ASSERT_EQ(drm_gem_handle_new(other, &theirs->base, &first), 0);
        ASSERT_EQ(drm_gem_handle_new(other, &theirs->base, &foreign), 0);
        ASSERT_NE(foreign, handle);
        // Taken once the owner's handle exists, so it counts the test's reference and the
        // handle's. Every refused request must come back to exactly this number.
        const u32 refs = refcount_get_value(&obj->base.refcount);
        for (const auto& c : cases) {
            drm_kms_fb_cmd r = fb_request(w, h, pitch, MOD_LINEAR);
            r.handles[0] = handle;
            c.change(&r, foreign);
            // A copy of what the client sent. On success fb_id is the one field that the call may
            // write, so with the new id copied over, the two requests must be equal byte for byte.
            drm_kms_fb_cmd sent = r;
            int err = drm_ioctl_mode_addfb2(&dev->drm, &r, owner);
            EXPECT_EQ(err, c.err) << c.what;
            if (err) {
                EXPECT_EQ(r.fb_id, 0u) << c.what;
                EXPECT_EQ(dev->drm.mode_config.num_fb, 0) << c.what;
                EXPECT_EQ(refcount_get_value(&obj->base.refcount), refs) << c.what << ": no reference left behind";
                continue;
            }
            EXPECT_NE(r.fb_id, 0u);
            sent.fb_id = r.fb_id;
            EXPECT_EQ(memcmp(&r, &sent, sizeof(r)), 0) << "the request is the client's own";
            EXPECT_EQ(drm_ioctl_mode_rmfb(&dev->drm, &r.fb_id, owner), 0);
            // The valid request comes first in the table. Its framebuffer has to be gone
            // completely before the next case compares the reference count and the number of
            // framebuffers.
            gem_test::gem_state_drain(dev);
        }
        EXPECT_EQ(drm_gem_handle_remove(other, foreign), 0);
        EXPECT_EQ(drm_gem_handle_remove(other, first), 0);
        EXPECT_EQ(drm_gem_handle_remove(owner, handle), 0);
        vyra_gem_object_put(theirs);
    });
}

TEST(CcsFormatInfo, EachCompressedModifierHasItsLayout)
{
    // The two families describe compression in different fields. The older Y and Yf layouts put
    // the ratio into the subsampling, 8 x 16, and leave the block widths 0. The Gen12 layouts put
    // it into the block width of the CCS plane, 2 for XRGB8888, and keep the subsampling for the
    // format's own chroma: 2 x 1 for YUYV, 2 x 2 for NV12.
    const struct {
        u32 fourcc;
        u64 modifier;
        int planes;  // 0: no driver information
        u8 bytes[4];
        u8 block_w[4];
        u8 hsub, vsub;
        bool alpha, yuv;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, MOD_Y_TILED_CCS, 2, {4, 1}, {0, 0}, 8, 16, false, false},
        {drm_fourcc_code('A', 'B', '2', '4'), MOD_YF_TILED_CCS, 2, {4, 1}, {0, 0}, 8, 16, true, false},
        {DRM_FORMAT_XRGB8888, MOD_Y_TILED_GEN12_RC_CCS, 2, {4, 1}, {1, 2}, 1, 1, false, false},
        {drm_fourcc_code('Y', 'U', 'Y', 'V'), MOD_Y_TILED_GEN12_MC_CCS, 2, {2, 1}, {1, 2}, 2, 1, false, true},
        {DRM_FORMAT_NV12, MOD_Y_TILED_GEN12_MC_CCS, 4, {1, 2, 1, 1}, {1, 1, 4, 4}, 2, 2, false, true},
        {drm_fourcc_code('P', '0', '1', '6'), MOD_Y_TILED_GEN12_RC_CCS, 4, {2, 4, 1, 1}, {1, 1, 2, 2}, 2, 2, false,
         true},
        {DRM_FORMAT_ARGB8888, MOD_Y_TILED_GEN12_RC_CCS_CC, 3, {4, 1, 0}, {1, 2, 2}, 1, 1, true, false},
        // Formats outside a modifier's table, and uncompressed layouts.
        {DRM_FORMAT_NV12, MOD_Y_TILED_CCS, 0, {}, {}, 0, 0, false, false},
        {DRM_FORMAT_NV12, MOD_Y_TILED_GEN12_RC_CCS_CC, 0, {}, {}, 0, 0, false, false},
        {DRM_FORMAT_RGB565, MOD_Y_TILED_GEN12_RC_CCS, 0, {}, {}, 0, 0, false, false},
        {DRM_FORMAT_XRGB8888, MOD_LINEAR, 0, {}, {}, 0, 0, false, false},
        {DRM_FORMAT_XRGB8888, MOD_Y_TILED, 0, {}, {}, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        drm_kms_fb_cmd r{};
        r.pixel_format = c.fourcc;
        r.flags = DRM_MODE_FB_MODIFIERS;
        r.modifier[0] = c.modifier;
        const drm_kms_format_info* info = intel_fb_format_info(&r);
        SCOPED_TRACE(testing::Message() << std::hex << c.fourcc << " modifier " << c.modifier);
        if (!c.planes) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->fourcc, c.fourcc);
        EXPECT_EQ(info->plane_count, c.planes);
        // The comparison stops at the format's plane count, so the unused entries of the expected
        // arrays do not matter.
        for (int i = 0; i < c.planes; i++) {
            EXPECT_EQ(info->block_bytes[i], c.bytes[i]) << "plane " << i;
            EXPECT_EQ(info->block_width[i], c.block_w[i]) << "plane " << i;
        }
        EXPECT_EQ(info->h_subsample, c.hsub);
        EXPECT_EQ(info->v_subsample, c.vsub);
        EXPECT_EQ(info->alpha, c.alpha);
        EXPECT_EQ(info->yuv, c.yuv);
    }
}

TEST_F(ClientFramebuffers, ADeviceWithLocalMemoryRefusesAnObjectThatMustStayInSystemMemory)
{
    run_clients([&](vyra_device* dev, drm_file_priv* owner, drm_file_priv*, drm_vyra_gem_object* obj) {
        u32 handle = 0;
        ASSERT_EQ(drm_gem_handle_new(owner, &obj->base, &handle), 0);
        // The refusal below is meant to come from an object that cannot move to local memory, so
        // that is made sure of first.
        ASSERT_FALSE(vyra_gem_object_can_migrate(obj, INTEL_REGION_LMEM));
        const u32 regions = dev->__info.memory_regions;
        // This announces local memory in the device info without setting up any region. The bit is
        // taken back before the second request, which repeats the refused one unchanged and must
        // succeed.
        dev->__info.memory_regions |= 1u << INTEL_REGION_LMEM;
        drm_kms_fb_cmd r = fb_request(1024, 64, 4096, MOD_LINEAR);
        r.handles[0] = handle;
        EXPECT_EQ(drm_ioctl_mode_addfb2(&dev->drm, &r, owner), -EREMOTE);
        EXPECT_EQ(dev->drm.mode_config.num_fb, 0);
        dev->__info.memory_regions = regions;
        EXPECT_EQ(drm_ioctl_mode_addfb2(&dev->drm, &r, owner), 0) << "the same object on a device without it";
        EXPECT_EQ(drm_ioctl_mode_rmfb(&dev->drm, &r.fb_id, owner), 0);
        EXPECT_EQ(drm_gem_handle_remove(owner, handle), 0);
    });
}

// A media-compressed NV12 framebuffer: each CCS plane has 64 bytes per 512
// bytes of its own main plane's row. Luma at pitch 2048 and chroma at 4096
// (two Y-tile rows of luma, one of chroma, then the two CCS planes).
TEST_F(TglFramebuffers, EachGen12CcsPlanePitchFollowsItsOwnMainPlane)
{
    // Luma has 64 lines, two tile rows of 32 x 2048 bytes, and ends at 131072. That is also a
    // whole tile row of chroma, 32 x 4096, so chroma can start there. Its 32 lines end at 262144,
    // page 64, where the CCS planes follow on pages 64 and 65 of the 68.
    constexpr u32 luma_pitch = 2048, chroma_pitch = 4096;
    constexpr u32 chroma_offset = 32 * chroma_pitch;  // its tile row
    constexpr u32 ccs_offset = chroma_offset + 32 * chroma_pitch;
    // Luma's 2048 bytes are 4 x 512 and need a CCS pitch of 4 x 64 = 256; chroma's 4096 need 512.
    // Each refused case gives one CCS plane the pitch that belongs to the other, so a check that
    // measured both against the same main plane would let one of them through.
    const struct {
        u32 luma_ccs_pitch, chroma_ccs_pitch;
        int err;
        const char* line;
    } cases[] = {
        {256, 512, 0, ""},
        {256, 256, -EINVAL, "ccs aux plane 3 pitch (256) must be 512"},
        {512, 512, -EINVAL, "ccs aux plane 2 pitch (512) must be 256"},
    };
    run_fb([&](vyra_device* dev) {
        ASSERT_EQ(DISPLAY_VER(dev), 12);
        media_compression_on media(dev);
        for (const auto& c : cases) {
            drm_vyra_gem_object* obj = object(dev, 68);
            const u32 pitches[4] = {luma_pitch, chroma_pitch, c.luma_ccs_pitch, c.chroma_ccs_pitch};
            const u32 offsets[4] = {0, chroma_offset, ccs_offset, ccs_offset + 4096};
            int err;
            intel_display_fb* fb = fb_over(obj, media_ccs_nv12_request(1024, 64, pitches, offsets), &err);
            EXPECT_EQ(err, c.err) << c.luma_ccs_pitch << " " << c.chroma_ccs_pitch << "\n" << board();
            if (fb)
                drm_framebuffer_unref(&fb->base);
            else
                EXPECT_TRUE(board_has(c.line)) << board();
            gem_test::gem_state_drain(dev);
            vyra_gem_object_put(obj);
        }
    });
}

// Display version 12, NV12 with media compression, pitch 12 tiles: the
// chroma plane aligns to its tile row, 32 x 1536 = 48 KiB. Its CCS plane
// (pitch 192, one byte per 4 chroma pixels, one row per 32 chroma rows)
// lies at 100 KiB, below the chroma plane at 65 tile rows (3120 KiB): the
// check moves the chroma offset down to the CCS offset rounded down to a
// tile row (96 KiB), then a tile row at a time until both x/y meet. They
// meet 64 tile rows (2048 chroma rows) below the chroma plane, at 48 KiB,
// where the CCS plane has moved down by 64 of its rows (12 KiB) to 88 KiB.
TEST_F(TglFramebuffers, AChromaPlaneMeetsItsCcsPlaneOnATileRowOfAnyPitch)
{
    // In numbers: the pitch is 1536 and a tile row 49152 bytes. The luma CCS plane starts at
    // 98304, right after luma's two tile rows, and the chroma plane at 3194880. One tile row for
    // its 32 lines brings the object to 792 pages.
    constexpr u32 pitch = 12 * 128, ccs_pitch = 192, row = 32 * pitch;
    constexpr u32 luma_ccs_offset = 64 * pitch, chroma_ccs_offset = 100 << 10, chroma_offset = 65 * row;
    constexpr u32 pages = (chroma_offset + row) / 4096;
    const struct {
        int src_x, src_y, w, h;
        u32 offset;
        int x, y;
    } cases[] = {
        {0, 0, 1536, 64, row, 0, 2048},
        {100, 32, 1280, 32, row, 50, 2048 + 16},
    };
    run_fb([&](vyra_device* dev) {
        ASSERT_EQ(DISPLAY_VER(dev), 12);
        media_compression_on media(dev);
        drm_vyra_gem_object* obj = object(dev, pages);
        const u32 pitches[4] = {pitch, pitch, ccs_pitch, ccs_pitch};
        const u32 offsets[4] = {0, chroma_offset, luma_ccs_offset, chroma_ccs_offset};
        int err;
        intel_display_fb* fb = fb_over(obj, media_ccs_nv12_request(1536, 64, pitches, offsets), &err);
        ASSERT_NE(fb, nullptr) << err << "\n" << board();

        crtc_state* cs;
        intel_plane* primary;
        plane_state* ps = pipe_a_primary_showing(dev, &fb->base, &cs, &primary);
        // Both cases run on the same plane state. The second expects the same offsets as the
        // first, so the check must start again from the framebuffer's own layout and not from the
        // offsets it left in the view. The source position (100, 32) is (50, 16) in chroma pixels,
        // which adds to the 2048 rows gained by moving the offset.
        for (const auto& c : cases) {
            ps->uapi.src = {c.src_x << 16, c.src_y << 16, (c.src_x + c.w) << 16, (c.src_y + c.h) << 16};
            ps->uapi.dst = {0, 0, c.w, c.h};
            const int check = primary->hook_check(cs, ps);
            EXPECT_EQ(check, 0) << c.src_x << "," << c.src_y << "\n" << board();
            if (check)
                continue;
            EXPECT_EQ(ps->view.color_plane[1].offset, c.offset) << c.src_x << "," << c.src_y;
            EXPECT_EQ(ps->view.color_plane[1].x, c.x) << c.src_x << "," << c.src_y;
            EXPECT_EQ(ps->view.color_plane[1].y, c.y) << c.src_x << "," << c.src_y;
            // The CCS plane moves up by 2048 / 32 = 64 of its rows, 64 x 192 = 12288 bytes, from
            // 102400 to 90112. Its x and y are in chroma pixels like the main plane's, which is
            // why both planes are compared with the same numbers.
            EXPECT_EQ(ps->view.color_plane[3].offset, chroma_ccs_offset - 64 * ccs_pitch) << c.src_x << "," << c.src_y;
            EXPECT_EQ(ps->view.color_plane[3].x, c.x) << c.src_x << "," << c.src_y;
            EXPECT_EQ(ps->view.color_plane[3].y, c.y) << c.src_x << "," << c.src_y;
            // The luma plane meets its CCS plane where it is.
            EXPECT_EQ(ps->view.color_plane[0].x, c.src_x) << c.src_x << "," << c.src_y;
            EXPECT_EQ(ps->view.color_plane[0].y, c.src_y) << c.src_x << "," << c.src_y;
        }
        ps->hw.fb = nullptr;
        ps->hw.crtc = nullptr;
        drm_framebuffer_unref(&fb->base);
        gem_test::gem_state_drain(dev);
        vyra_gem_object_put(obj);
    });
}

namespace {

// Framebuffers with engines on the test's back end, whose requests the
// object's reservation holds.
class PreparedFramebuffers : public ggtt_test::GgttTest {};

}  // namespace

// A plane prepared for scan-out raises the requests still reading the
// object, not only its writer, to the display's priority.
TEST_F(PreparedFramebuffers, PreparingAPlaneRaisesEveryFenceOfItsObjectToTheDisplayPriority)
{
    run_engines([&](vyra_device* dev) {
        display_test::create_crtcs(dev);
        // Both engines get the driver's real scheduling hook, so a raised priority is actually
        // carried into the requests where the test can read it.
        for (u32 id : {RCS0, BCS0})
            gt_test::engine(dev, id)->sched_engine->schedule = vyra_schedule;
        constexpr u32 w = 1024, h = 64, pitch = w * 4;
        drm_vyra_gem_object* obj = ggtt_test::store_object(dev, pitch * h / 4096, &gem_test::real_store, &new_log());
        int err;
        intel_display_fb* fb = fb_over(obj, fb_request(w, h, pitch, MOD_LINEAR), &err);
        ASSERT_EQ(err, 0);

        // Already uncached for scan-out: the pin has no rendering to wait for.
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        ASSERT_EQ(vyra_gem_object_change_cache_level(obj, VYRA_CACHE_NONE), 0);
        vyra_gem_object_unlock(obj);
        // The two requests run on different engines and stay unfinished until the end of the test.
        // A finished request would have no priority left to raise.
        vyra_request* reader = gt_test::end_request(gt_test::begin_request(gt_test::engine(dev, RCS0)));
        vyra_request* writer = gt_test::end_request(gt_test::begin_request(gt_test::engine(dev, BCS0)));
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        // The writer takes the exclusive slot and the reader a shared one. A shared slot must be
        // reserved before a fence is added to it, and all of this happens under the object's lock.
        dma_resv_set_exclusive(obj->base.resv, &writer->fence);
        ASSERT_EQ(dma_resv_reserve_shared_slots(obj->base.resv, 1), 0);
        dma_resv_add_shared(obj->base.resv, &reader->fence);
        vyra_gem_object_unlock(obj);
        // Both must start below the display's priority, or the checks after the prepare would pass
        // without anything having been raised.
        ASSERT_LT(reader->sched.attr.priority, VYRA_PRIORITY_DISPLAY);
        ASSERT_LT(writer->sched.attr.priority, VYRA_PRIORITY_DISPLAY);

        intel_plane* primary = to_intel_plane(display_test::crtc_of(dev, 0)->base.primary);
        plane_state* ps = to_plane_state(primary->base.state);
        ps->hw.fb = &fb->base;
        intel_fb_view_pick(fb, DRM_MODE_ROTATE_0, &ps->view);
        // The prepare step both pins the framebuffer and raises the fences, and returns although
        // neither request has finished. The cleanup below undoes the pin.
        ASSERT_EQ(intel_plane_prepare_framebuffer(&primary->base, &ps->uapi), 0);
        EXPECT_NE(ps->ggtt_vma, nullptr);
        EXPECT_EQ(writer->sched.attr.priority, VYRA_PRIORITY_DISPLAY);
        EXPECT_EQ(reader->sched.attr.priority, VYRA_PRIORITY_DISPLAY) << "a reader of the object is raised too";

        intel_plane_cleanup_framebuffer(&primary->base, &ps->uapi);
        EXPECT_EQ(ps->ggtt_vma, nullptr);
        ps->hw.fb = nullptr;
        // The requests are finished before the framebuffer and the object go, since the object's
        // reservation still names their fences.
        gt_test::finish(reader);
        gt_test::finish(writer);
        drm_framebuffer_unref(&fb->base);
        vyra_gem_object_put(obj);
    });
}
