// What the atomic-state tests share: the fake display (its CRTCs, planes
// and connectors keep current states), a commit hook that installs an
// update by swapping its states in, and a device with two pipes and two
// connectors.
#pragma once

#include "kms/kms_fb_support.h"
#include "support/fake_display.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <deque>
#include <string>
#include <vector>

// What the driver's hooks saw, in order ("check", "commit", "commit nonblock").
inline std::vector<std::string> atst_trace;
inline int atst_check_result;
inline int atst_commit_result;

// NV12 is scanned out linear only, and not by cursors.
inline bool atst_format_mod(vmod::drm_kms_plane* plane, vmod::u32 format, vmod::u64 modifier)
{
    if (format != vmod::DRM_FORMAT_NV12)
        return true;
    return plane->type != vmod::DRM_PLANE_TYPE_CURSOR && modifier == vmod::DRM_FORMAT_MOD_LINEAR;
}

inline const vmod::drm_kms_plane_funcs atst_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f = fake_plane_funcs;
    f.format_mod_supported = atst_format_mod;
    return f;
}();

inline const vmod::drm_kms_crtc_funcs& atst_crtc_funcs = fake_crtc_funcs;
inline const vmod::drm_kms_connector_funcs& atst_connector_funcs = fake_connector_funcs;

// ---------------------------------------------------------------------------
// The driver's hooks.

inline int atst_check(vmod::drm_dev*, vmod::drm_kms_atomic_state*)
{
    atst_trace.push_back("check");
    return atst_check_result;
}

// Installs the update: each object's current state becomes the entry's
// new state, and the entry keeps the old one for the final clear.
template <typename Entry, typename Obj>
inline void atst_swap(Entry* e)
{
    Obj* obj = e->ptr;
    e->old_state->owner_state = e->new_state->owner_state;
    e->new_state->owner_state = nullptr;
    obj->state = e->new_state;
    e->state = e->old_state;
}

inline int atst_commit(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    using namespace vmod;
    atst_trace.push_back(nonblock ? "commit nonblock" : "commit");
    if (atst_commit_result)
        return atst_commit_result;
    for (int i = 0; i < dev->mode_config.num_crtc; i++)
        if (state->crtcs[i].ptr)
            atst_swap<drm_kms_crtc_entry, drm_kms_crtc>(&state->crtcs[i]);
    for (int i = 0; i < dev->mode_config.num_total_plane; i++)
        if (state->planes[i].ptr)
            atst_swap<drm_kms_plane_entry, drm_kms_plane>(&state->planes[i]);
    for (int i = 0; i < state->num_connector; i++)
        if (state->connectors[i].ptr)
            atst_swap<drm_kms_connector_entry, drm_kms_connector>(&state->connectors[i]);
    return 0;
}

inline const vmod::drm_kms_config_funcs atst_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.fb_create = kmsfb_fb_create;
    f.atomic_check = atst_check;
    f.atomic_commit = atst_commit;
    return f;
}();

// ---------------------------------------------------------------------------
// The display: per pipe a primary and a cursor plane, then the CRTC; two
// connectors (DP-1, HDMI-A-1), all with empty current states.

struct atst_display : fake_display {
    void build(vmod::drm_dev* dev, int pipes_count = 2)
    {
        using namespace vmod;
        clear();
        plane_funcs = &atst_plane_funcs;
        dev->mode_config.funcs = &atst_config_funcs;
        pipes(dev, pipes_count);
        for (int type : {DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_HDMIA})
            connector(dev, type);
    }
};

// 1024x768 at 60 Hz.
inline vmod::drm_kms_mode atst_mode_xga()
{
    return vmod::drm_mode_table_entry(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, 0);
}

// A mode for the CRTC state, through the setter.
inline void atst_give_mode(vmod::drm_dev*, vmod::drm_kms_crtc_state* s, const vmod::drm_kms_mode& mode)
{
    ASSERT_EQ(vmod::drm_atomic_set_mode_for_crtc(s, &mode), 0);
}

// Shows fb on crtc through the plane state, w x h at 0,0 from the
// framebuffer's origin.
inline void atst_show(vmod::drm_kms_atomic_state*, vmod::drm_kms_plane_state* ps, vmod::drm_kms_crtc* crtc,
                      vmod::drm_kms_framebuffer* fb, vmod::u32 w, vmod::u32 h)
{
    ASSERT_EQ(vmod::drm_atomic_plane_state_link_crtc(ps, crtc), 0);
    vmod::drm_atomic_plane_state_set_fb(ps, fb);
    ps->crtc_w = w;
    ps->crtc_h = h;
    ps->src_w = w << 16;
    ps->src_h = h << 16;
}

class AtomicStateTest : public KmsFbTest {
protected:
    void SetUp() override
    {
        KmsFbTest::SetUp();
        atst_trace.clear();
        atst_check_result = 0;
        atst_commit_result = 0;
        fake_display_knobs_reset();
    }

    // body runs with the display built on a device, a client file, and an
    // update under an acquire context; the update, the locks and the
    // context go after it.
    void run_update(std::function<void(vmod::drm_dev*, vmod::drm_file_priv*, vmod::drm_kms_atomic_state*)> body,
                    vmod::u32 mask = vmod::DRM_DBG_CAT_ATOMIC)
    {
        run_fb(
            [&](vmod::drm_dev* dev, vmod::drm_file_priv* file, vmod::drm_file_priv*) {
                display.build(dev);
                vmod::drm_kms_acquire_ctx ctx;
                vmod::drm_modeset_acquire_ctx_init(&ctx, 0);
                vmod::drm_kms_atomic_state* state = vmod::drm_atomic_state_create(dev);
                ASSERT_NE(state, nullptr);
                state->acquire_ctx = &ctx;
                body(dev, file, state);
                vmod::drm_atomic_state_put(state);
                vmod::drm_modeset_unlock_ctx_locks(&ctx);
                vmod::drm_modeset_acquire_ctx_fini(&ctx);
            },
            mask);
    }

    // A framebuffer of the client, w x h XRGB8888 (the caller's reference).
    vmod::drm_kms_framebuffer* fb(vmod::drm_dev* dev, vmod::drm_file_priv* file, vmod::u32 w, vmod::u32 h,
                                  vmod::u64 modifier = vmod::DRM_FORMAT_MOD_LINEAR,
                                  vmod::u32 fourcc = vmod::DRM_FORMAT_XRGB8888)
    {
        vmod::drm_kms_fb_cmd cmd = fb_cmd(w, h, fourcc, w * 4, dumb(dev, file, w, h));
        if (fourcc == vmod::DRM_FORMAT_NV12) {
            cmd.pitches[0] = w;
            cmd.pitches[1] = w;
            cmd.handles[1] = cmd.handles[0];
            cmd.offsets[1] = w * h;
        }
        cmd.modifier[0] = modifier;
        cmd.modifier[1] = fourcc == vmod::DRM_FORMAT_NV12 ? modifier : 0;
        if (modifier != vmod::DRM_FORMAT_MOD_LINEAR)
            cmd.flags |= vmod::DRM_MODE_FB_MODIFIERS;
        vmod::drm_kms_framebuffer* f = vmod::drm_framebuffer_create_checked(dev, &cmd, file);
        EXPECT_FALSE(vmod::IS_ERR(f)) << vmod::PTR_ERR(f);
        return f;
    }

    atst_display display;
};
