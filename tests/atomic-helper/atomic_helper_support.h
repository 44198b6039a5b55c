// What the check- and state-helper tests share: a test driver built the way
// an atomic driver uses the helpers (its states kept by the state helpers,
// its check the default check, its commit the generic commit), with CRTCs,
// encoders and connectors laid out per test, hooks that note their calls
// and answers a test can change.
#pragma once

#include "kms/kms_fb_support.h"
#include "support/fake_display.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <vantu/slab.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// What the hooks saw, in order ("encoder valid TMDS-32", "check", ...).
inline std::vector<std::string> ah_trace;
// Modes wider than this are refused by the encoders, higher than this by
// the CRTCs; fix-ups fail while set.
inline int ah_encoder_max_hdisplay;
inline int ah_crtc_max_vdisplay;
inline bool ah_encoder_fixup_fails;
inline bool ah_crtc_fixup_fails;
inline int ah_plane_check_result;
inline int ah_crtc_check_result;
inline int ah_async_check_result;
// The flags of the last update the driver's check saw, and its CRTC
// states' target counts, events and async flips (by CRTC index).
inline vmod::u8 ah_checked_flags;
inline vmod::u32 ah_checked_target[4];
inline bool ah_checked_event[4];
inline bool ah_checked_flip_async[4];
// Resets of CRTCs, planes and connectors.
inline int ah_resets;

inline void ah_note(const std::string& what, const char* name) { ah_trace.push_back(what + " " + name); }

// ---------------------------------------------------------------------------
// States: kept by the state helpers, as a driver whose states are the core
// ones does.

inline void ah_crtc_reset(vmod::drm_kms_crtc* crtc)
{
    using namespace vmod;
    ah_resets++;
    if (crtc->state) {
        drm_atomic_helper_crtc_state_teardown(crtc->state);
        kfree(crtc->state);
    }
    drm_atomic_helper_crtc_state_attach(
        crtc, static_cast<drm_kms_crtc_state*>(kzalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL)));
}

inline vmod::drm_kms_crtc_state* ah_crtc_dup(vmod::drm_kms_crtc* crtc)
{
    using namespace vmod;
    auto* s = static_cast<drm_kms_crtc_state*>(kmalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL));
    drm_atomic_helper_crtc_state_copy(crtc, s);
    return s;
}

inline void ah_crtc_destroy_state(vmod::drm_kms_crtc*, vmod::drm_kms_crtc_state* s)
{
    vmod::drm_atomic_helper_crtc_state_teardown(s);
    vmod::kfree(s);
}

inline void ah_plane_reset(vmod::drm_kms_plane* plane)
{
    using namespace vmod;
    ah_resets++;
    if (plane->state) {
        drm_atomic_helper_plane_state_teardown(plane->state);
        kfree(plane->state);
    }
    drm_atomic_helper_plane_state_attach(
        plane, static_cast<drm_kms_plane_state*>(kzalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL)));
}

inline vmod::drm_kms_plane_state* ah_plane_dup(vmod::drm_kms_plane* plane)
{
    using namespace vmod;
    auto* s = static_cast<drm_kms_plane_state*>(kmalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
    drm_atomic_helper_plane_state_copy(plane, s);
    return s;
}

inline void ah_plane_destroy_state(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* s)
{
    vmod::drm_atomic_helper_plane_state_teardown(s);
    vmod::kfree(s);
}

inline void ah_connector_reset(vmod::drm_kms_connector* connector)
{
    ah_resets++;
    vmod::drm_atomic_helper_connector_reset_hook(connector);
}


// ---------------------------------------------------------------------------
// Helper tables.

inline vmod::drm_mode_status ah_encoder_mode_valid(vmod::drm_kms_encoder* encoder, const vmod::drm_kms_mode* mode)
{
    ah_note("encoder valid", encoder->name);
    return mode->hdisplay > ah_encoder_max_hdisplay ? vmod::MODE_BAD_HVALUE : vmod::MODE_OK;
}

inline bool ah_encoder_mode_fixup(vmod::drm_kms_encoder* encoder, const vmod::drm_kms_mode*,
                                  vmod::drm_kms_mode* adjusted)
{
    ah_note("encoder fixup", encoder->name);
    adjusted->crtc_clock = adjusted->clock + 1;  // visible in the adjusted mode
    return !ah_encoder_fixup_fails;
}

inline vmod::drm_mode_status ah_crtc_mode_valid(vmod::drm_kms_crtc* crtc, const vmod::drm_kms_mode* mode)
{
    ah_note("crtc valid", crtc->name);
    return mode->vdisplay > ah_crtc_max_vdisplay ? vmod::MODE_BAD_VVALUE : vmod::MODE_OK;
}

inline bool ah_crtc_mode_fixup(vmod::drm_kms_crtc* crtc, const vmod::drm_kms_mode*, vmod::drm_kms_mode*)
{
    ah_note("crtc fixup", crtc->name);
    return !ah_crtc_fixup_fails;
}

inline int ah_crtc_atomic_check(vmod::drm_kms_crtc* crtc, vmod::drm_kms_atomic_state*)
{
    ah_note("crtc check", crtc->name);
    return ah_crtc_check_result;
}

inline int ah_plane_atomic_check(vmod::drm_kms_plane* plane, vmod::drm_kms_atomic_state*)
{
    ah_note("plane check", plane->name);
    return ah_plane_check_result;
}

inline int ah_plane_async_check(vmod::drm_kms_plane* plane, vmod::drm_kms_atomic_state*)
{
    ah_note("async check", plane->name);
    return ah_async_check_result;
}

// Updates the current state in place and swaps the framebuffers, so that
// releasing the update releases the old one.
inline void ah_plane_async_update(vmod::drm_kms_plane* plane, vmod::drm_kms_atomic_state* state)
{
    using namespace vmod;
    ah_note("async update", plane->name);
    drm_kms_plane_state* cur = plane->state;
    drm_kms_plane_state* next = drm_atomic_get_new_plane_state(state, plane);
    cur->crtc_x = next->crtc_x;
    cur->crtc_y = next->crtc_y;
    cur->src_x = next->src_x;
    cur->src_y = next->src_y;
    drm_kms_framebuffer* fb = cur->fb;
    cur->fb = next->fb;
    next->fb = fb;
}

inline int ah_connector_atomic_check(vmod::drm_kms_connector* connector, vmod::drm_kms_atomic_state*)
{
    ah_note("connector check", connector->name);
    return 0;
}

inline const vmod::drm_kms_encoder_helper_ops ah_encoder_helpers = [] {
    vmod::drm_kms_encoder_helper_ops f{};
    f.mode_valid = ah_encoder_mode_valid;
    f.mode_fixup = ah_encoder_mode_fixup;
    return f;
}();

inline const vmod::drm_kms_crtc_helper_ops ah_crtc_helpers = [] {
    vmod::drm_kms_crtc_helper_ops f{};
    f.mode_valid = ah_crtc_mode_valid;
    f.mode_fixup = ah_crtc_mode_fixup;
    f.atomic_check = ah_crtc_atomic_check;
    return f;
}();

inline const vmod::drm_kms_plane_helper_ops ah_primary_helpers = [] {
    vmod::drm_kms_plane_helper_ops f{};
    f.atomic_check = ah_plane_atomic_check;
    return f;
}();

// The cursor can move without waiting for vblank.
inline const vmod::drm_kms_plane_helper_ops ah_cursor_helpers = [] {
    vmod::drm_kms_plane_helper_ops f{};
    f.atomic_check = ah_plane_atomic_check;
    f.atomic_async_check = ah_plane_async_check;
    f.atomic_async_update = ah_plane_async_update;
    return f;
}();

inline const vmod::drm_kms_connector_helper_ops ah_connector_helpers = [] {
    vmod::drm_kms_connector_helper_ops f{};
    f.atomic_check = ah_connector_atomic_check;
    return f;
}();

// ---------------------------------------------------------------------------
// Core tables.

inline const vmod::drm_kms_plane_funcs ah_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.update_plane = vmod::drm_atomic_helper_legacy_update_plane;
    f.disable_plane = vmod::drm_atomic_helper_legacy_disable_plane;
    f.destroy = fake_plane_destroy;
    f.reset = ah_plane_reset;
    f.atomic_duplicate_state = ah_plane_dup;
    f.atomic_destroy_state = ah_plane_destroy_state;
    f.format_mod_supported = kmsfb_format_mod;
    return f;
}();

inline const vmod::drm_kms_crtc_funcs ah_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f{};
    f.reset = ah_crtc_reset;
    f.destroy = fake_crtc_destroy;
    f.set_config = vmod::drm_atomic_helper_legacy_set_config;
    f.page_flip = vmod::drm_atomic_helper_legacy_page_flip;
    f.atomic_duplicate_state = ah_crtc_dup;
    f.atomic_destroy_state = ah_crtc_destroy_state;
    return f;
}();

inline const vmod::drm_kms_connector_funcs ah_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.reset = ah_connector_reset;
    f.destroy = fake_connector_destroy;
    f.atomic_duplicate_state = vmod::drm_atomic_helper_connector_duplicate_hook;
    f.atomic_destroy_state = vmod::drm_atomic_helper_connector_destroy_hook;
    return f;
}();

inline const vmod::drm_kms_encoder_funcs& ah_encoder_funcs = fake_encoder_funcs;

// The driver's check: the default check, then a note of what it saw.
inline int ah_check(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state)
{
    using namespace vmod;
    ah_trace.push_back("check");
    int ret = drm_atomic_helper_check_default(dev, state);
    ah_checked_flags = state->flags;
    for (int i = 0; i < dev->mode_config.num_crtc && i < 4; i++) {
        drm_kms_crtc_state* s = state->crtcs[i].new_state;
        ah_checked_target[i] = s ? s->target_vblank_count : 0;
        ah_checked_event[i] = s && s->pending_vblank_event;
        ah_checked_flip_async[i] = s && s->flip_async;
    }
    return ret;
}

inline int ah_commit(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    ah_trace.push_back(nonblock ? "commit nonblock" : "commit");
    return vmod::drm_atomic_helper_run_commit(dev, state, nonblock);
}

inline const vmod::drm_kms_config_funcs ah_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.fb_create = kmsfb_fb_create;
    f.atomic_check = ah_check;
    f.atomic_commit = ah_commit;
    return f;
}();

// ---------------------------------------------------------------------------
// The display.

// An encoder: its type, the CRTCs it can drive and the encoders it can
// share a CRTC with (bit i: encoder i).
struct ah_encoder_spec {
    int type;
    vmod::u32 possible_crtcs;
    vmod::u32 possible_clones;
};

// A connector: its type and the encoders it can use.
struct ah_connector_spec {
    int type;
    vmod::u32 possible_encoders;
};

// The fake display with the helpers' state hooks: objects get their
// states from their reset hooks.
struct ah_display : fake_display {
    ah_display()
    {
        crtc_funcs = &ah_crtc_funcs;
        plane_funcs = &ah_plane_funcs;
        connector_funcs = &ah_connector_funcs;
        encoder_funcs = &ah_encoder_funcs;
        formats = kmsfb_formats;
        modifiers = kmsfb_modifiers;
        with_states = false;
    }

    // Per pipe a primary and a cursor plane, then the CRTC; the encoders
    // and connectors; then every object's reset builds its state.
    void build(vmod::drm_dev* dev, int pipe_count, const std::vector<ah_encoder_spec>& encs,
               const std::vector<ah_connector_spec>& conns)
    {
        using namespace vmod;
        dev->mode_config.funcs = &ah_config_funcs;
        pipes(dev, pipe_count, true, true);
        for (drm_kms_plane& p : planes)
            p.helper_private = p.type == DRM_PLANE_TYPE_CURSOR ? &ah_cursor_helpers : &ah_primary_helpers;
        for (drm_kms_crtc& c : crtcs)
            c.helper_private = &ah_crtc_helpers;
        for (const ah_encoder_spec& spec : encs)
            encoder(dev, spec.type, spec.possible_crtcs, spec.possible_clones)->helper_private = &ah_encoder_helpers;
        for (const ah_connector_spec& spec : conns) {
            drm_kms_connector* c = connector(dev, spec.type);
            c->possible_encoders = spec.possible_encoders;
            c->helper_private = &ah_connector_helpers;
        }
        drm_mode_config_reset_all(dev);
    }
};

// 1024x768 at 60 Hz, and 1280x1024 at 60 Hz.
inline vmod::drm_kms_mode ah_mode_xga()
{
    vmod::drm_kms_mode m = vmod::drm_mode_table_entry(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, 0);
    vmod::drm_mode_make_name(&m);
    return m;
}
inline vmod::drm_kms_mode ah_mode_sxga()
{
    vmod::drm_kms_mode m = vmod::drm_mode_table_entry(108000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, 0);
    vmod::drm_mode_make_name(&m);
    return m;
}

class AtomicHelperTest : public KmsFbTest {
protected:
    void SetUp() override
    {
        KmsFbTest::SetUp();
        ah_trace.clear();
        ah_encoder_max_hdisplay = 4096;
        ah_crtc_max_vdisplay = 4096;
        ah_encoder_fixup_fails = false;
        ah_crtc_fixup_fails = false;
        ah_plane_check_result = 0;
        ah_crtc_check_result = 0;
        ah_async_check_result = 0;
        ah_checked_flags = 0;
        ah_resets = 0;
    }

    // body runs with the display built on a device and a client file; the
    // display goes with the device after it.
    void run_display(int pipes, const std::vector<ah_encoder_spec>& encs, const std::vector<ah_connector_spec>& conns,
                     std::function<void(vmod::drm_dev*, vmod::drm_file_priv*)> body,
                     vmod::u32 mask = vmod::DRM_DBG_CAT_ATOMIC | vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_CORE)
    {
        run_fb(
            [&](vmod::drm_dev* dev, vmod::drm_file_priv* file, vmod::drm_file_priv*) {
                display.build(dev, pipes, encs, conns);
                body(dev, file);
                // Nothing may stay on screen holding the client's buffers.
                vmod::drm_atomic_helper_disable_all_on_unload(dev);
                EXPECT_EQ(count_of(board(), "WARNING"), warnings_expected) << board();
            },
            mask);
    }

    // body(ctx) under a fresh acquire context, backing off and retrying.
    static int locked(std::function<int(vmod::drm_kms_acquire_ctx*)> body)
    {
        return vmod::drm_modeset_run_with_backoff(0, [&](vmod::drm_kms_acquire_ctx* ctx) { return body(ctx); });
    }

    // body fills an update under a fresh context, then the update is
    // committed (commit), checked as a whole (check) or just dropped
    // (inspect: body looks at it itself). The first error is returned.
    enum class ah_then { commit, check, drop };
    static int update(vmod::drm_dev* dev, std::function<int(vmod::drm_kms_atomic_state*)> body,
                      ah_then then = ah_then::commit)
    {
        return locked([&](vmod::drm_kms_acquire_ctx* ctx) {
            vmod::drm_kms_atomic_state* state = vmod::drm_atomic_state_create(dev);
            if (!state)
                return -ENOMEM;
            state->acquire_ctx = ctx;
            int ret = body(state);
            if (!ret && then == ah_then::commit)
                ret = vmod::drm_atomic_commit_blocking(state);
            else if (!ret && then == ah_then::check)
                ret = vmod::drm_atomic_state_check(state);
            vmod::drm_atomic_state_put(state);
            return ret;
        });
    }
    static int inspect(vmod::drm_dev* dev, std::function<int(vmod::drm_kms_atomic_state*)> body)
    {
        return update(dev, body, ah_then::drop);
    }

    // The legacy set-config of crtc: fb shown in mode on the connectors
    // (mode null: off).
    static int set_config(vmod::drm_kms_crtc* crtc, vmod::drm_kms_framebuffer* fb, vmod::drm_kms_mode* mode,
                          std::vector<vmod::drm_kms_connector*> conns)
    {
        vmod::drm_kms_mode_set set{};
        set.crtc = crtc;
        set.fb = mode ? fb : nullptr;
        set.mode = mode;
        set.connectors = conns.data();
        set.num_connectors = mode ? conns.size() : 0;
        return locked([&](vmod::drm_kms_acquire_ctx* ctx) { return vmod::drm_atomic_helper_legacy_set_config(&set, ctx); });
    }

    // A framebuffer of the client, w x h XRGB8888 (the caller's reference).
    vmod::drm_kms_framebuffer* fb(vmod::drm_dev* dev, vmod::drm_file_priv* file, vmod::u32 w, vmod::u32 h)
    {
        vmod::drm_kms_fb_cmd cmd = fb_cmd(w, h, vmod::DRM_FORMAT_XRGB8888, w * 4, dumb(dev, file, w, h));
        vmod::drm_kms_framebuffer* f = vmod::drm_framebuffer_create_checked(dev, &cmd, file);
        EXPECT_FALSE(vmod::IS_ERR(f)) << vmod::PTR_ERR(f);
        return f;
    }

public:
    vmod::drm_kms_crtc* crtc(int i) { return &display.crtcs[i]; }
    vmod::drm_kms_encoder* encoder(int i) { return &display.encoders[i]; }
    vmod::drm_kms_connector* connector(int i) { return display.connectors[i]; }

    ah_display display;
    size_t warnings_expected = 0;  // still on the board at the end
};
