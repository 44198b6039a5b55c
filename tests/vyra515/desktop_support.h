// What the desktop, service and cursor tests share: the test driver of the
// client mode-setting tests as an atomic driver whose CRTCs have a primary
// and a cursor plane with states, its outputs reporting the modes a test
// sets, and the host's screen parked and taken over by the desktop.
#pragma once

#include "client/client_display.h"

#include "host/display.h"
#include "host/machines.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_gem.h>
#include <drm/drm_plane.h>
#include <vantu/fpu.h>
#include <vantu/workqueue.h>
#include <vyra515/zuv_cursor.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_driver.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The test driver's check refuses a primary plane that shows its
// framebuffer at another size, as a display without a scaler does.
inline bool desk_refuse_scaling;
// Checks and commits of the test driver, and a result its check gives
// instead.
inline int desk_checks;
inline int desk_commits;
inline int desk_check_result;

inline int desk_check(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state)
{
    using namespace vmod;
    desk_checks++;
    if (desk_check_result)
        return desk_check_result;
    int ret = drm_atomic_helper_check_default(dev, state);
    if (ret || !desk_refuse_scaling)
        return ret;
    for (int i = 0; i < dev->mode_config.num_total_plane; i++) {
        const drm_kms_plane_state* s = state->planes[i].new_state;
        if (s && s->fb && s->plane->type == DRM_PLANE_TYPE_PRIMARY &&
            ((s->src_w >> 16) != s->crtc_w || (s->src_h >> 16) != s->crtc_h))
            return -EINVAL;
    }
    return 0;
}

inline int desk_commit(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    desk_commits++;
    return vmod::drm_atomic_helper_run_commit(dev, state, nonblock);
}

inline const vmod::drm_kms_config_funcs desk_config_funcs = [] {
    vmod::drm_kms_config_funcs f = kmsfb_config_funcs;
    f.atomic_check = desk_check;
    f.atomic_commit = desk_commit;
    return f;
}();

// Planes whose legacy updates (the cursor request) are atomic updates, so
// that a test reads what the cursor plane shows from its state.
inline const vmod::drm_kms_plane_funcs desk_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.update_plane = vmod::drm_atomic_helper_legacy_update_plane;
    f.disable_plane = vmod::drm_atomic_helper_legacy_disable_plane;
    f.destroy = fake_plane_destroy;
    f.format_mod_supported = kmsfb_format_mod;
    return fake_keeps_states(f);
}();

struct desk_display : clientms_display {
    desk_display() { plane_funcs = &desk_plane_funcs; }

    // Pipes with a primary and a cursor plane each; any plane may serve
    // any pipe.
    void add_pipes(vmod::drm_dev* dev, int count)
    {
        pipes(dev, count, true);
        for (vmod::drm_kms_plane& p : planes)
            p.possible_crtcs = (1u << crtcs.size()) - 1;
    }

    // A connected output listing the modes, its encoder reaching every pipe.
    clientms_connector* add_output(vmod::drm_dev* dev, int type, std::vector<vmod::drm_kms_mode> modes)
    {
        clientms_connector* c = add_connector(dev, type, (1u << crtcs.size()) - 1);
        c->status = vmod::connector_status_connected;
        c->modes = std::move(modes);
        return c;
    }
};

// The mode list an output reports: CVT modes at 60 Hz, the first preferred.
inline std::vector<vmod::drm_kms_mode> desk_modes(vmod::drm_dev* dev, std::vector<std::pair<int, int>> sizes)
{
    std::vector<vmod::drm_kms_mode> out;
    for (size_t i = 0; i < sizes.size(); i++)
        out.push_back(clientms_cvt(dev, sizes[i].first, sizes[i].second, i == 0));
    return out;
}

// What the primary plane of the desktop's pipe shows, as text:
// "1920x1080 fb 1920x1080 at 1920x1080" (mode, framebuffer, source size).
inline std::string desk_primary(const vmod::drm_kms_crtc* crtc)
{
    const vmod::drm_kms_plane_state* s = crtc->primary->state;
    if (!s->fb)
        return std::string(crtc->state->mode.name) + " no fb";
    return std::string(crtc->state->mode.name) + " fb " + std::to_string(s->fb->width) + "x" +
           std::to_string(s->fb->height) + " at " + std::to_string(s->src_w >> 16) + "x" +
           std::to_string(s->src_h >> 16);
}

class DesktopTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        desk_refuse_scaling = false;
        desk_checks = 0;
        desk_commits = 0;
        desk_check_result = 0;
    }

    sim::machine_config config() override
    {
        sim::machine_config c = ClientTest::config();
        c.screen.width = screen_width;
        c.screen.height = screen_height;
        c.screen.scale = screen_scale;
        return c;
    }

    // The host's screen before the takeover and its desktop scale.
    vmod::u32 screen_width = 1920;
    vmod::u32 screen_height = 1080;
    vmod::u32 screen_scale = 100;
    // The hardware cursor follows the desktop, as the driver sets it up.
    bool with_cursor = false;

    // body runs after the desktop was parked and taken over (the result
    // in takeover_result) on a device of the test driver that build made;
    // the desktop, the cursor and the outputs go after it.
    void run_desktop(std::function<void(vmod::drm_dev*, desk_display&)> build,
                     std::function<void(vmod::drm_dev*, desk_display&)> body)
    {
        desk_display d;
        run_fb(
            [&](vmod::drm_dev* dev, vmod::drm_file_priv*, vmod::drm_file_priv*) {
                dev->mode_config.funcs = &desk_config_funcs;
                build(dev, d);
                if (with_cursor)
                    vmod::kc_install_modeset_hook();
                ASSERT_EQ(vmod::kd_park_desktop(), 0);
                takeover_result = vmod::kd_takeover(dev);
                body(dev, d);
                release_desktop();
            },
            vmod::DRM_DBG_CAT_KMS);
    }

    // Everything off, then the cursor, the framebuffer and the client go.
    static void release_desktop()
    {
        using namespace vmod;
        if (kc.wq) {
            workqueue_wait_idle(kc.wq);
            workqueue_destroy(kc.wq);
        }
        if (!kd.client.dev)
            return;
        {
            mutex_guard lock(&kd.client.modeset_mutex);
            drm_client_modesets_clear(&kd.client);
        }
        EXPECT_EQ(drm_client_modesets_commit(&kd.client), 0);
        drm_client_fb_destroy(kd.fb);
        drm_client_teardown(&kd.client);
        if (kd.connector)
            drm_mode_object_unref(&kd.connector->base);
    }

    // The host's screen as its screen reader sees it through the window.
    sim::image screen() { return machine().screen().capture(); }

    // Whether the desktop framebuffer's memory holds the screen the host
    // drew, row by row through the framebuffer's pitch.
    static bool framebuffer_holds(const sim::image& img)
    {
        using namespace vmod;
        const auto* base = static_cast<const u8*>(kd.fb->map.vaddr);
        if (!base || img.width != static_cast<u32>(kd.fb_width) || img.height != static_cast<u32>(kd.fb_height))
            return false;
        for (u32 y = 0; y < img.height; y++)
            if (std::memcmp(base + usize{y} * kd.fb_pitch, &img.pixels[usize{y} * img.width], img.width * 4u) != 0)
                return false;
        return true;
    }

    // A mode set as the service runs it.
    static int set_mode(int w, int h, int r = 0) { return vmod::kd_mode_test(w, h, r); }

    int takeover_result = 0;
};
