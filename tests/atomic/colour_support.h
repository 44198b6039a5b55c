// What the blending and colour tests share: a device of the test driver
// whose CRTCs and planes keep states the way an atomic driver's do, a
// commit hook that keeps what it was handed, and a client file.
#pragma once

#include "drm-core/drm_core_support.h"

#include "support/text_helpers.h"
#include "support/user_memory.h"

#include <drm/drm_atomic.h>
#include <drm/drm_blend.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_crtc.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

// What the commit hook saw: per commit, each CRTC's new colour blobs.
struct colour_commit_record {
    std::string crtc;
    bool color_mgmt_changed;
    std::vector<vmod::drm_color_lut> gamma;  // empty: no blob
    std::vector<vmod::drm_color_lut> degamma;
    bool ctm;
};
inline std::vector<colour_commit_record> colour_commits;
inline std::vector<std::string> colour_trace;
inline int colour_commit_result;  // what the commit hook answers

inline std::vector<vmod::drm_color_lut> colour_lut_of(const vmod::drm_kms_blob* blob)
{
    if (!blob)
        return {};
    const auto* lut = static_cast<const vmod::drm_color_lut*>(blob->data);
    return {lut, lut + vmod::drm_color_lut_size(blob)};
}

inline vmod::drm_kms_plane_state* colour_plane_dup(vmod::drm_kms_plane* plane)
{
    auto* s = static_cast<vmod::drm_kms_plane_state*>(vmod::kmalloc(sizeof(*plane->state), vmod::ALLOC_KERNEL));
    std::memcpy(s, plane->state, sizeof(*s));
    s->owner_state = nullptr;
    s->commit = nullptr;
    return s;
}
inline void colour_plane_destroy_state(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* s) { vmod::kfree(s); }
inline void colour_plane_destroy(vmod::drm_kms_plane* plane)
{
    vmod::kfree(plane->state);
    plane->state = nullptr;
    vmod::drm_plane_teardown(plane);
}

inline void colour_crtc_state_unref_blobs(vmod::drm_kms_crtc_state* s)
{
    for (vmod::drm_kms_blob* b : {s->degamma_lut_blob, s->ctm_blob, s->gamma_lut_blob, s->mode_id_blob})
        if (b)
            vmod::drm_property_blob_unref(b);
}
inline vmod::drm_kms_crtc_state* colour_crtc_dup(vmod::drm_kms_crtc* crtc)
{
    auto* s = static_cast<vmod::drm_kms_crtc_state*>(vmod::kmalloc(sizeof(*crtc->state), vmod::ALLOC_KERNEL));
    std::memcpy(s, crtc->state, sizeof(*s));
    for (vmod::drm_kms_blob* b : {s->degamma_lut_blob, s->ctm_blob, s->gamma_lut_blob, s->mode_id_blob})
        if (b)
            vmod::drm_property_blob_ref(b);
    s->changed = 0;
    s->pending_vblank_event = nullptr;
    s->commit = nullptr;
    s->owner_state = nullptr;
    return s;
}
inline void colour_crtc_destroy_state(vmod::drm_kms_crtc*, vmod::drm_kms_crtc_state* s)
{
    colour_crtc_state_unref_blobs(s);
    vmod::kfree(s);
}
inline void colour_crtc_destroy(vmod::drm_kms_crtc* crtc)
{
    colour_crtc_destroy_state(crtc, crtc->state);
    crtc->state = nullptr;
    vmod::drm_crtc_teardown(crtc);
}
inline int colour_gamma_set(vmod::drm_kms_crtc* crtc, vmod::u16* r, vmod::u16* g, vmod::u16* b, vmod::u32 size,
                            vmod::drm_kms_acquire_ctx* ctx)
{
    std::string t = std::string("gamma_set ") + crtc->name + " size " + std::to_string(size) +
                    (ctx && vmod::drm_modeset_is_locked(&crtc->mutex) ? " locked" : " unlocked") +
                    (vmod::mutex_is_locked(&crtc->dev->mode_config.mutex) ? " config-mutex" : "");
    for (vmod::u32 i = 0; i < size; i++)
        t += " " + std::to_string(r[i]) + "/" + std::to_string(g[i]) + "/" + std::to_string(b[i]);
    colour_trace.push_back(t);
    return 0;
}

inline const vmod::drm_kms_plane_funcs colour_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.destroy = colour_plane_destroy;
    f.atomic_duplicate_state = colour_plane_dup;
    f.atomic_destroy_state = colour_plane_destroy_state;
    return f;
}();
inline const vmod::drm_kms_crtc_funcs colour_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f{};
    f.destroy = colour_crtc_destroy;
    f.atomic_duplicate_state = colour_crtc_dup;
    f.atomic_destroy_state = colour_crtc_destroy_state;
    return f;
}();
// The same with the legacy gamma slot.
inline const vmod::drm_kms_crtc_funcs colour_crtc_funcs_legacy_gamma = [] {
    vmod::drm_kms_crtc_funcs f = colour_crtc_funcs;
    f.gamma_set = colour_gamma_set;
    return f;
}();

// Keeps the colour blobs of every CRTC in the update; installs nothing.
inline int colour_atomic_commit(vmod::drm_dev*, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    colour_trace.push_back(nonblock ? "commit nonblocking" : "commit blocking");
    for (vmod::u32 i = 0; i < vmod::DRM_MAX_CRTCS; i++) {
        if (static_cast<int>(i) >= state->dev->mode_config.num_crtc || !state->crtcs[i].ptr)
            continue;
        const vmod::drm_kms_crtc_state* s = state->crtcs[i].new_state;
        colour_commits.push_back({state->crtcs[i].ptr->name, (s->changed & vmod::DRM_CRTC_COLOR_MGMT_CHANGED) != 0,
                                  colour_lut_of(s->gamma_lut_blob), colour_lut_of(s->degamma_lut_blob),
                                  s->ctm_blob != nullptr});
    }
    return colour_commit_result;
}
inline const vmod::drm_kms_config_funcs colour_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.atomic_commit = colour_atomic_commit;
    return f;
}();

// A driver without atomic mode setting.
inline const vmod::drm_kms_config_funcs colour_legacy_config_funcs = {};

inline const vmod::u32 colour_formats[] = {vmod::DRM_FORMAT_XRGB8888};

// Planes and CRTCs made by the core's set-up, each with a zeroed state.
struct colour_display {
    std::deque<vmod::drm_kms_crtc> crtcs;
    std::deque<vmod::drm_kms_plane> planes;

    vmod::drm_kms_plane* plane(vmod::drm_dev* dev, vmod::drm_plane_type type, vmod::u32 possible_crtcs = 0xff)
    {
        vmod::drm_kms_plane* p = &planes.emplace_back();
        EXPECT_EQ(vmod::drm_plane_setup_universal(dev, p, possible_crtcs, &colour_plane_funcs, colour_formats, 1,
                                                  nullptr, type, nullptr),
                  0);
        p->state = static_cast<vmod::drm_kms_plane_state*>(vmod::kzalloc(sizeof(*p->state), vmod::ALLOC_KERNEL));
        p->state->plane = p;
        return p;
    }

    vmod::drm_kms_crtc* crtc(vmod::drm_dev* dev, vmod::drm_kms_plane* primary,
                             const vmod::drm_kms_crtc_funcs* funcs = &colour_crtc_funcs)
    {
        vmod::drm_kms_crtc* c = &crtcs.emplace_back();
        EXPECT_EQ(vmod::drm_crtc_setup_with_planes(dev, c, primary, nullptr, funcs, nullptr), 0);
        c->state = static_cast<vmod::drm_kms_crtc_state*>(vmod::kzalloc(sizeof(*c->state), vmod::ALLOC_KERNEL));
        c->state->crtc = c;
        return c;
    }
};

class ColourTest : public DrmCoreTest {
protected:
    void SetUp() override
    {
        DrmCoreTest::SetUp();
        colour_commits.clear();
        colour_trace.clear();
        colour_commit_result = 0;
    }

    // body runs with a device of the test driver and a client file; both
    // go after it.
    void run_colour(std::function<void(vmod::drm_dev*, vmod::drm_file_priv*)> body,
                    vmod::u32 mask = vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_ATOMIC)
    {
        run_core(
            [&] {
                vmod::drm_dev* dev = new_device();
                ASSERT_NE(dev, nullptr);
                dev->mode_config.funcs = &colour_config_funcs;
                vmod::drm_file_priv* file = vmod::drm_file_alloc(dev->primary);
                ASSERT_FALSE(vmod::IS_ERR(file));
                body(dev, file);
                vmod::drm_file_destroy(file);
                release_gpu_resources();
            },
            mask);
    }
};
