// What the blending and colour tests share: a device of the test driver
// with the fake display's CRTCs and planes, a commit hook that keeps what
// it was handed, and a client file.
#pragma once

#include "drm-core/drm_core_support.h"

#include "support/fake_display.h"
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

// The fake display's CRTC with the legacy gamma slot.
inline const vmod::drm_kms_crtc_funcs colour_crtc_funcs_legacy_gamma = [] {
    vmod::drm_kms_crtc_funcs f = fake_crtc_funcs;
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

// Planes and CRTCs of the fake display: planes of XRGB8888 for any CRTC by
// default.
struct colour_display : fake_display {
    colour_display()
    {
        formats = colour_formats;
        format_count = 1;
        modifiers = nullptr;
    }

    vmod::drm_kms_plane* plane(vmod::drm_dev* dev, vmod::drm_plane_type type, vmod::u32 possible_crtcs = 0xff)
    {
        return fake_display::plane(dev, type, possible_crtcs);
    }

    vmod::drm_kms_crtc* crtc(vmod::drm_dev* dev, vmod::drm_kms_plane* primary,
                             const vmod::drm_kms_crtc_funcs* funcs = &fake_crtc_funcs)
    {
        crtc_funcs = funcs;
        return fake_display::crtc(dev, primary);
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
