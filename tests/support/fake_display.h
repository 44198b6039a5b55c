// A fake display device for the mode-setting tests: CRTCs, planes, encoders
// and connectors set up through the core as a driver's display code sets
// them up, each with a current state, and the state hooks a driver gives
// the core. A duplicate copies the state and takes a reference on every
// blob, framebuffer and connector it holds, dropping what belongs to one
// update only (its commit, event, fence, writeback job); a destroy drops
// them again, the way the atomic state helpers do it, written out here so
// that tests of the atomic core do not rest on those helpers.
//
// A test folder takes the hook tables as they are or copies one and fills
// the slots it needs (fake_keeps_states puts the state hooks into a table
// of its own). Objects that never take part in an update (legacy drivers,
// probing, output lifetimes) take fake_without_states: hooks the core asks
// for at set-up and never calls.
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_blend.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <drm/drm_writeback.h>
#include <vantu/dma-fence.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

// The object (CRTC, plane or connector) whose duplicate hook fails, as an
// allocation would.
inline const void* fake_failing_duplicate;
// States the destroy hooks freed.
inline int fake_states_freed;

inline void fake_display_knobs_reset()
{
    fake_failing_duplicate = nullptr;
    fake_states_freed = 0;
}

// ---------------------------------------------------------------------------
// Current states as an object's reset makes them: empty, linked to their
// object; a plane's rotation 0 and opaque.

template <typename State>
inline State* fake_state_alloc()
{
    return static_cast<State*>(vmod::kzalloc(sizeof(State), vmod::ALLOC_KERNEL));
}

inline vmod::drm_kms_crtc_state* fake_crtc_state_attach(vmod::drm_kms_crtc* crtc)
{
    auto* s = fake_state_alloc<vmod::drm_kms_crtc_state>();
    s->crtc = crtc;
    crtc->state = s;
    return s;
}

inline vmod::drm_kms_plane_state* fake_plane_state_attach(vmod::drm_kms_plane* plane)
{
    auto* s = fake_state_alloc<vmod::drm_kms_plane_state>();
    s->plane = plane;
    s->rotation = vmod::DRM_MODE_ROTATE_0;
    s->alpha = vmod::DRM_BLEND_ALPHA_OPAQUE;
    s->pixel_blend_mode = vmod::DRM_MODE_BLEND_PREMULTI;
    plane->state = s;
    return s;
}

inline vmod::drm_kms_connector_state* fake_connector_state_attach(vmod::drm_kms_connector* connector)
{
    auto* s = fake_state_alloc<vmod::drm_kms_connector_state>();
    s->connector = connector;
    connector->state = s;
    return s;
}

// ---------------------------------------------------------------------------
// Duplicates and destroys.

inline void fake_blob_ref(vmod::drm_kms_blob* blob)
{
    if (blob)
        vmod::drm_property_blob_ref(blob);
}

inline void fake_blob_unref(vmod::drm_kms_blob* blob)
{
    if (blob)
        vmod::drm_property_blob_unref(blob);
}

inline vmod::drm_kms_crtc_state* fake_crtc_duplicate_state(vmod::drm_kms_crtc* crtc)
{
    using namespace vmod;
    if (fake_failing_duplicate == crtc)
        return nullptr;
    auto* s = static_cast<drm_kms_crtc_state*>(kmalloc_memdup(crtc->state, sizeof(*crtc->state), ALLOC_KERNEL));
    for (drm_kms_blob* blob : {s->mode_id_blob, s->degamma_lut_blob, s->ctm_blob, s->gamma_lut_blob})
        fake_blob_ref(blob);
    s->changed &= DRM_CRTC_SKIP_VBLANK_EVENT;
    s->pending_vblank_event = nullptr;
    s->flip_async = 0;
    s->commit = nullptr;
    s->owner_state = nullptr;
    return s;
}

inline void fake_crtc_destroy_state(vmod::drm_kms_crtc*, vmod::drm_kms_crtc_state* s)
{
    using namespace vmod;
    fake_states_freed++;
    if (drm_kms_crtc_commit* commit = s->commit) {
        // A commit stopped before its tail: the event's reference on the
        // record and the event the helpers made go with the state.
        if (s->pending_vblank_event && commit->abort_completion)
            drm_crtc_commit_put(commit);
        kfree(commit->event);
        commit->event = nullptr;
        drm_crtc_commit_put(commit);
    }
    for (drm_kms_blob* blob : {s->mode_id_blob, s->degamma_lut_blob, s->ctm_blob, s->gamma_lut_blob})
        fake_blob_unref(blob);
    kfree(s);
}

inline vmod::drm_kms_plane_state* fake_plane_duplicate_state(vmod::drm_kms_plane* plane)
{
    using namespace vmod;
    if (fake_failing_duplicate == plane)
        return nullptr;
    auto* s = static_cast<drm_kms_plane_state*>(kmalloc_memdup(plane->state, sizeof(*plane->state), ALLOC_KERNEL));
    if (s->fb)
        drm_framebuffer_ref(s->fb);
    fake_blob_ref(s->damage_clips_blob);
    s->in_fence = nullptr;
    s->commit = nullptr;
    s->owner_state = nullptr;
    return s;
}

inline void fake_plane_destroy_state(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* s)
{
    using namespace vmod;
    fake_states_freed++;
    if (s->fb)
        drm_framebuffer_unref(s->fb);
    dma_fence_drop(s->in_fence);
    if (s->commit)
        drm_crtc_commit_put(s->commit);
    fake_blob_unref(s->damage_clips_blob);
    kfree(s);
}

// A connector state routed to a CRTC holds its connector.
inline vmod::drm_kms_connector_state* fake_connector_duplicate_state(vmod::drm_kms_connector* connector)
{
    using namespace vmod;
    if (fake_failing_duplicate == connector)
        return nullptr;
    auto* s = static_cast<drm_kms_connector_state*>(
        kmalloc_memdup(connector->state, sizeof(*connector->state), ALLOC_KERNEL));
    if (s->crtc)
        drm_mode_object_ref(&connector->base);
    fake_blob_ref(s->hdr_metadata_blob);
    s->wb_job = nullptr;  // a writeback job is used once
    s->commit = nullptr;
    s->owner_state = nullptr;
    return s;
}

inline void fake_connector_destroy_state(vmod::drm_kms_connector*, vmod::drm_kms_connector_state* s)
{
    using namespace vmod;
    fake_states_freed++;
    if (s->crtc)
        drm_mode_object_unref(&s->connector->base);
    if (s->commit)
        drm_crtc_commit_put(s->commit);
    if (s->wb_job)
        drm_writeback_job_release(s->wb_job);
    fake_blob_unref(s->hdr_metadata_blob);
    kfree(s);
}

// Objects without states: the slots set-up requires of an atomic driver.
template <typename Obj, typename State>
inline State* fake_no_state_duplicate(Obj*)
{
    return nullptr;
}
template <typename Obj, typename State>
inline void fake_no_state_destroy(Obj*, State* state)
{
    vmod::kfree(state);
}

// ---------------------------------------------------------------------------
// Hook tables.

inline void fake_plane_destroy(vmod::drm_kms_plane* plane) { vmod::drm_plane_teardown(plane); }
inline void fake_crtc_destroy(vmod::drm_kms_crtc* crtc) { vmod::drm_crtc_teardown(crtc); }
inline void fake_encoder_destroy(vmod::drm_kms_encoder* encoder) { vmod::drm_encoder_teardown(encoder); }
// Connectors are heap records freed with their last reference.
inline void fake_connector_destroy(vmod::drm_kms_connector* connector)
{
    vmod::drm_connector_teardown(connector);
    vmod::kfree(connector);
}

// A table of the caller's with the state hooks put in.
inline vmod::drm_kms_crtc_funcs fake_keeps_states(vmod::drm_kms_crtc_funcs f)
{
    f.atomic_duplicate_state = fake_crtc_duplicate_state;
    f.atomic_destroy_state = fake_crtc_destroy_state;
    return f;
}
inline vmod::drm_kms_plane_funcs fake_keeps_states(vmod::drm_kms_plane_funcs f)
{
    f.atomic_duplicate_state = fake_plane_duplicate_state;
    f.atomic_destroy_state = fake_plane_destroy_state;
    return f;
}
inline vmod::drm_kms_connector_funcs fake_keeps_states(vmod::drm_kms_connector_funcs f)
{
    f.atomic_duplicate_state = fake_connector_duplicate_state;
    f.atomic_destroy_state = fake_connector_destroy_state;
    return f;
}

// A table of the caller's for objects without states.
inline vmod::drm_kms_crtc_funcs fake_without_states(vmod::drm_kms_crtc_funcs f)
{
    f.atomic_duplicate_state = fake_no_state_duplicate<vmod::drm_kms_crtc, vmod::drm_kms_crtc_state>;
    f.atomic_destroy_state = fake_no_state_destroy<vmod::drm_kms_crtc, vmod::drm_kms_crtc_state>;
    return f;
}
inline vmod::drm_kms_plane_funcs fake_without_states(vmod::drm_kms_plane_funcs f)
{
    f.atomic_duplicate_state = fake_no_state_duplicate<vmod::drm_kms_plane, vmod::drm_kms_plane_state>;
    f.atomic_destroy_state = fake_no_state_destroy<vmod::drm_kms_plane, vmod::drm_kms_plane_state>;
    return f;
}
inline vmod::drm_kms_connector_funcs fake_without_states(vmod::drm_kms_connector_funcs f)
{
    f.atomic_duplicate_state = fake_no_state_duplicate<vmod::drm_kms_connector, vmod::drm_kms_connector_state>;
    f.atomic_destroy_state = fake_no_state_destroy<vmod::drm_kms_connector, vmod::drm_kms_connector_state>;
    return f;
}

inline const vmod::drm_kms_crtc_funcs fake_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f{};
    f.destroy = fake_crtc_destroy;
    return fake_keeps_states(f);
}();

inline const vmod::drm_kms_plane_funcs fake_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.destroy = fake_plane_destroy;
    return fake_keeps_states(f);
}();

inline const vmod::drm_kms_connector_funcs fake_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.destroy = fake_connector_destroy;
    return fake_keeps_states(f);
}();

inline const vmod::drm_kms_encoder_funcs fake_encoder_funcs = {nullptr, fake_encoder_destroy, nullptr, nullptr};

// What the fake planes scan out, unless a test asks for others.
inline constexpr vmod::u32 fake_plane_formats[] = {vmod::DRM_FORMAT_XRGB8888, vmod::DRM_FORMAT_ARGB8888,
                                                   vmod::DRM_FORMAT_NV12};
inline constexpr vmod::u64 fake_x_tiled = 0x0100000000000001ull;
inline constexpr vmod::u64 fake_plane_modifiers[] = {vmod::DRM_FORMAT_MOD_LINEAR, fake_x_tiled,
                                                     vmod::DRM_FORMAT_MOD_INVALID};

// ---------------------------------------------------------------------------
// The device's display. The records stay put while the device lives; the
// core's teardown of the device destroys the objects through their hooks.

struct fake_display {
    std::deque<vmod::drm_kms_crtc> crtcs;
    std::deque<vmod::drm_kms_plane> planes;
    std::deque<vmod::drm_kms_encoder> encoders;
    std::vector<vmod::drm_kms_connector*> connectors;  // freed by their destroy slot

    // The tables new objects get, and whether they get current states.
    const vmod::drm_kms_crtc_funcs* crtc_funcs = &fake_crtc_funcs;
    const vmod::drm_kms_plane_funcs* plane_funcs = &fake_plane_funcs;
    const vmod::drm_kms_connector_funcs* connector_funcs = &fake_connector_funcs;
    const vmod::drm_kms_encoder_funcs* encoder_funcs = &fake_encoder_funcs;
    const vmod::u32* formats = fake_plane_formats;
    vmod::u32 format_count = 3;
    const vmod::u64* modifiers = fake_plane_modifiers;
    bool with_states = true;

    // The objects of an earlier device went with it.
    void clear()
    {
        crtcs.clear();
        planes.clear();
        encoders.clear();
        connectors.clear();
    }

    vmod::drm_kms_plane* plane(vmod::drm_dev* dev, vmod::drm_plane_type type, vmod::u32 possible_crtcs = 0)
    {
        vmod::drm_kms_plane* p = &planes.emplace_back();
        EXPECT_EQ(vmod::drm_plane_setup_universal(dev, p, possible_crtcs, plane_funcs, formats, format_count,
                                                  modifiers, type, nullptr),
                  0);
        if (with_states)
            fake_plane_state_attach(p);
        return p;
    }

    vmod::drm_kms_crtc* crtc(vmod::drm_dev* dev, vmod::drm_kms_plane* primary, vmod::drm_kms_plane* cursor = nullptr)
    {
        vmod::drm_kms_crtc* c = &crtcs.emplace_back();
        EXPECT_EQ(vmod::drm_crtc_setup_with_planes(dev, c, primary, cursor, crtc_funcs, nullptr), 0);
        if (with_states)
            fake_crtc_state_attach(c);
        return c;
    }

    // Per pipe a primary plane (and a cursor plane), then its CRTC; the
    // planes serve their own pipe when possible_own is set, else any.
    void pipes(vmod::drm_dev* dev, int count, bool cursors = true, bool possible_own = false)
    {
        for (int i = 0; i < count; i++) {
            const vmod::u32 possible = possible_own ? 1u << crtcs.size() : 0;
            vmod::drm_kms_plane* primary = plane(dev, vmod::DRM_PLANE_TYPE_PRIMARY, possible);
            vmod::drm_kms_plane* cursor = cursors ? plane(dev, vmod::DRM_PLANE_TYPE_CURSOR, possible) : nullptr;
            crtc(dev, primary, cursor);
        }
    }

    vmod::drm_kms_encoder* encoder(vmod::drm_dev* dev, int type, vmod::u32 possible_crtcs,
                                   vmod::u32 possible_clones = 0)
    {
        vmod::drm_kms_encoder* e = &encoders.emplace_back();
        EXPECT_EQ(vmod::drm_encoder_setup(dev, e, encoder_funcs, type, nullptr), 0);
        e->possible_crtcs = possible_crtcs;
        e->possible_clones = possible_clones;
        return e;
    }

    // A connector of the type on the heap.
    vmod::drm_kms_connector* connector(vmod::drm_dev* dev, int type)
    {
        auto* c = static_cast<vmod::drm_kms_connector*>(
            vmod::kzalloc(sizeof(vmod::drm_kms_connector), vmod::ALLOC_KERNEL));
        EXPECT_EQ(vmod::drm_connector_setup(dev, c, connector_funcs, type), 0);
        return adopt(c);
    }

    // A connector the test set up in a record of its own joins the display
    // (with a current state).
    vmod::drm_kms_connector* adopt(vmod::drm_kms_connector* c)
    {
        if (with_states)
            fake_connector_state_attach(c);
        connectors.push_back(c);
        return c;
    }

    // Connector states routed to a CRTC hold their connector: unrouted,
    // they let the device's teardown free it.
    void unroute()
    {
        for (vmod::drm_kms_connector* c : connectors)
            if (c->state && c->state->crtc) {
                c->state->crtc = nullptr;
                vmod::drm_mode_object_unref(&c->base);
            }
    }
};
