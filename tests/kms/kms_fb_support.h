// What the framebuffer, CRTC and plane tests share: a test driver whose
// framebuffers wrap GEM dumb buffers, CRTCs and planes set up through the
// core the way the display code sets them up, and hooks that note their
// calls.
#pragma once

#include "drm-core/drm_core_support.h"

#include "support/fake_display.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"

#include <drm/drm_crtc.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <drm/drm_vblank.h>
#include <vantu/slab.h>

#include <deque>
#include <string>
#include <vector>

// What the hooks saw, in order.
inline std::vector<std::string> kmsfb_trace;
inline int kmsfb_disable_result;

// The test driver's framebuffer: its GEM objects checked against the
// planes' extents, as a driver's create hook does.
inline void kmsfb_fb_destroy(vmod::drm_kms_framebuffer* fb)
{
    kmsfb_trace.push_back("destroy fb " + std::to_string(fb->width) + "x" + std::to_string(fb->height));
    vmod::drm_framebuffer_unlink(fb);
    for (vmod::drm_gem_obj* obj : fb->obj)
        if (obj)
            vmod::drm_gem_object_unref(obj);
    vmod::kfree(fb);
}

inline int kmsfb_fb_create_handle(vmod::drm_kms_framebuffer* fb, vmod::drm_file_priv* file, vmod::u32* handle)
{
    return vmod::drm_gem_handle_new(file, fb->obj[0], handle);
}

inline const vmod::drm_kms_framebuffer_funcs kmsfb_fb_funcs = {kmsfb_fb_destroy, kmsfb_fb_create_handle, nullptr};

inline vmod::drm_kms_framebuffer* kmsfb_fb_create(vmod::drm_dev* dev, vmod::drm_file_priv* file,
                                                 const vmod::drm_kms_fb_cmd* cmd)
{
    using namespace vmod;
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(drm_kms_framebuffer), ALLOC_KERNEL));
    fb->dev = dev;
    fb->format = drm_fb_cmd_format_info(dev, cmd);
    fb->width = cmd->width;
    fb->height = cmd->height;
    fb->flags = cmd->flags;
    fb->modifier = cmd->modifier[0];
    int ret = 0;
    for (int i = 0; i < fb->format->plane_count; i++) {
        fb->pitches[i] = cmd->pitches[i];
        fb->offsets[i] = cmd->offsets[i];
        fb->obj[i] = drm_gem_handle_to_object(file, cmd->handles[i]);
        if (!fb->obj[i]) {
            ret = -ENOENT;
            break;
        }
        // The core has checked that this sum fits in 32 bits.
        u64 end = static_cast<u64>(drm_framebuffer_layer_height(fb->height, fb, i)) * cmd->pitches[i] +
                  cmd->offsets[i];
        if (end > fb->obj[i]->size) {
            ret = -EINVAL;
            break;
        }
    }
    if (!ret)
        ret = drm_framebuffer_setup(dev, fb, &kmsfb_fb_funcs);
    if (ret) {
        for (drm_gem_obj* obj : fb->obj)
            if (obj)
                drm_gem_object_unref(obj);
        kfree(fb);
        return ERR_PTR<drm_kms_framebuffer>(ret);
    }
    return fb;
}

inline const vmod::drm_kms_config_funcs kmsfb_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.fb_create = kmsfb_fb_create;
    return f;
}();

inline int kmsfb_update_plane(vmod::drm_kms_plane* plane, vmod::drm_kms_crtc* crtc, vmod::drm_kms_framebuffer* fb,
                              int x, int y, vmod::u32 w, vmod::u32 h, vmod::u32 sx, vmod::u32 sy, vmod::u32 sw,
                              vmod::u32 sh, vmod::drm_kms_acquire_ctx*)
{
    kmsfb_trace.push_back("update " + std::string(plane->name) + " on " + crtc->name + " fb " +
                          std::to_string(fb->width) + "x" + std::to_string(fb->height) + " hot " +
                          std::to_string(fb->hot_x) + "," + std::to_string(fb->hot_y) + " at " +
                          std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                          std::to_string(y) + " src " + std::to_string(sw >> 16) + "x" + std::to_string(sh >> 16) +
                          "+" + std::to_string(sx >> 16) + "+" + std::to_string(sy >> 16));
    return 0;
}
inline int kmsfb_disable_plane(vmod::drm_kms_plane* plane, vmod::drm_kms_acquire_ctx*)
{
    kmsfb_trace.push_back("disable " + std::string(plane->name));
    return kmsfb_disable_result;
}
// NV12 is scanned out linear only.
inline bool kmsfb_format_mod(vmod::drm_kms_plane*, vmod::u32 format, vmod::u64 modifier)
{
    return format != vmod::DRM_FORMAT_NV12 || modifier == vmod::DRM_FORMAT_MOD_LINEAR;
}

inline const vmod::drm_kms_plane_funcs kmsfb_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.update_plane = kmsfb_update_plane;
    f.disable_plane = kmsfb_disable_plane;
    f.destroy = fake_plane_destroy;
    f.format_mod_supported = kmsfb_format_mod;
    return fake_without_states(f);
}();

inline int kmsfb_set_config(vmod::drm_kms_mode_set* set, vmod::drm_kms_acquire_ctx*)
{
    kmsfb_trace.push_back("set_config " + std::string(set->crtc->name) + (set->fb ? " fb" : " off"));
    return 0;
}

inline const vmod::drm_kms_crtc_funcs kmsfb_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f{};
    f.destroy = fake_crtc_destroy;
    f.set_config = kmsfb_set_config;
    return fake_without_states(f);
}();

// What the test driver's planes scan out: the fake display's formats.
inline constexpr const auto& kmsfb_formats = fake_plane_formats;
inline constexpr vmod::u64 kmsfb_x_tiled = fake_x_tiled;
inline constexpr const auto& kmsfb_modifiers = fake_plane_modifiers;

// The test driver's display: the fake display without states (a legacy
// driver's, or one that never makes an update), per pipe a primary plane
// and a cursor plane, then the CRTC.
struct kmsfb_display : fake_display {
    kmsfb_display()
    {
        crtc_funcs = &kmsfb_crtc_funcs;
        plane_funcs = &kmsfb_plane_funcs;
        with_states = false;
    }

    void build(vmod::drm_dev* dev, int pipe_count) { pipes(dev, pipe_count); }
};

class KmsFbTest : public DrmCoreTest {
protected:
    void SetUp() override
    {
        DrmCoreTest::SetUp();
        kmsfb_trace.clear();
        kmsfb_disable_result = 0;
    }

    // A driver without atomic mode setting: planes keep their legacy state.
    void use_legacy_driver() { desc.driver_features &= ~vmod::DRIVER_ATOMIC; }

    // body runs with a device of the test driver (framebuffers from 1x1 to
    // 8192x8192) and two client files; all go after it.
    void run_fb(std::function<void(vmod::drm_dev*, vmod::drm_file_priv*, vmod::drm_file_priv*)> body,
                vmod::u32 mask = vmod::DRM_DBG_CAT_KMS)
    {
        run_core(
            [&] {
                vmod::drm_dev* dev = new_device();
                ASSERT_NE(dev, nullptr);
                dev->mode_config.funcs = &kmsfb_config_funcs;
                dev->mode_config.min_width = 1;
                dev->mode_config.min_height = 1;
                dev->mode_config.max_width = 8192;
                dev->mode_config.max_height = 8192;
                vmod::drm_file_priv* a = vmod::drm_file_alloc(dev->primary);
                vmod::drm_file_priv* b = vmod::drm_file_alloc(dev->primary);
                ASSERT_FALSE(vmod::IS_ERR(a));
                ASSERT_FALSE(vmod::IS_ERR(b));
                body(dev, a, b);
                vmod::drm_file_destroy(a);
                vmod::drm_file_destroy(b);
                release_gpu_resources();
            },
            mask);
    }

    // A dumb buffer of the file: its handle.
    static vmod::u32 dumb(vmod::drm_dev* dev, vmod::drm_file_priv* file, vmod::u32 width, vmod::u32 height,
                          vmod::u32 bpp = 32)
    {
        vmod::drm_dumb_create_args args = {height, width, bpp, 0, 0, 0, 0};
        EXPECT_EQ(vmod::drm_mode_create_dumb_ioctl(dev, &args, file), 0);
        return args.handle;
    }

    // A single-plane request of the file.
    static vmod::drm_kms_fb_cmd fb_cmd(vmod::u32 width, vmod::u32 height, vmod::u32 fourcc, vmod::u32 pitch,
                                       vmod::u32 handle)
    {
        vmod::drm_kms_fb_cmd r{};
        r.width = width;
        r.height = height;
        r.pixel_format = fourcc;
        r.pitches[0] = pitch;
        r.handles[0] = handle;
        return r;
    }
};
