// The state pieces and hooks: what a copy takes references on and what it
// leaves behind, what teardown releases (an interrupted commit's event and
// references among it), and the connector and bridge hooks.
#include "atomic_helper_support.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>

using namespace vmod;

using StateHelpers = AtomicHelperTest;

namespace {

u32 sth_refs(const drm_kms_object* obj) { return refcount_get_value(&obj->refcount); }

const std::vector<ah_encoder_spec> sth_encoders = {{DRM_MODE_ENCODER_TMDS, 0x1, 0x1}};
const std::vector<ah_connector_spec> sth_connectors = {{DRM_MODE_CONNECTOR_HDMIA, 0x1}};

drm_kms_crtc_commit* sth_commit(drm_kms_crtc* crtc, u32 refs)
{
    auto* c = static_cast<drm_kms_crtc_commit*>(kzalloc(sizeof(drm_kms_crtc_commit), ALLOC_KERNEL));
    drm_crtc_commit_setup(c, crtc);
    c->ref = refs;
    return c;
}

}  // namespace

// A copy of a CRTC state holds its own blob references and starts a new
// update: change bits (but skip_vblank_event), commit, event and async flip
// cleared; a CRTC in self refresh comes back active.
TEST_F(StateHelpers, CrtcCopyStartsANewUpdate)
{
    run_display(1, sth_encoders, sth_connectors, [&](drm_dev* dev, drm_file_priv*) {
        drm_kms_crtc_state* cur = crtc(0)->state;
        u8 data[72] = {};
        drm_kms_blob* mode_blob = drm_property_blob_new(dev, 68, data);
        drm_kms_blob* ctm = drm_property_blob_new(dev, 72, data);
        cur->mode_id_blob = mode_blob;
        cur->ctm_blob = ctm;
        cur->changed = 0x7f;
        drm_kms_crtc_commit* commit = sth_commit(crtc(0), 1);
        drm_kms_vblank_event event{};
        cur->commit = commit;
        cur->pending_vblank_event = &event;
        cur->flip_async = 1;
        cur->active = 0;
        cur->self_refresh_active = 1;

        drm_kms_crtc_state copy;
        drm_atomic_helper_crtc_state_copy(crtc(0), &copy);
        EXPECT_EQ(copy.crtc, crtc(0));
        EXPECT_EQ(copy.mode_id_blob, mode_blob);
        EXPECT_EQ(sth_refs(&mode_blob->base), 2u);
        EXPECT_EQ(sth_refs(&ctm->base), 2u);
        EXPECT_EQ(copy.changed, DRM_CRTC_SKIP_VBLANK_EVENT);
        EXPECT_EQ(copy.commit, nullptr);
        EXPECT_EQ(copy.pending_vblank_event, nullptr);
        EXPECT_EQ(copy.flip_async, 0);
        EXPECT_EQ(copy.active, 1);
        EXPECT_EQ(copy.self_refresh_active, 0);
        EXPECT_EQ(commit->ref, 1u);

        drm_atomic_helper_crtc_state_teardown(&copy);
        EXPECT_EQ(sth_refs(&mode_blob->base), 1u);
        EXPECT_EQ(sth_refs(&ctm->base), 1u);

        // The current state lets go of what the test gave it.
        cur->mode_id_blob = cur->ctm_blob = nullptr;
        drm_property_blob_unref(mode_blob);
        drm_property_blob_unref(ctm);
        cur->commit = nullptr;
        drm_crtc_commit_put(commit);
        cur->pending_vblank_event = nullptr;
        cur->changed = 0;
        cur->active = 0;
        cur->self_refresh_active = 0;
        cur->flip_async = 0;
    });
}

// Tearing down a CRTC state drops its commit reference and frees the event
// the commit helpers made; when a nonblocking commit was interrupted before
// its tail, the event's reference on the record goes too.
TEST_F(StateHelpers, CrtcTeardownReleasesTheCommitAndItsEvent)
{
    struct row {
        const char* name;
        bool abort_completion;  // an event holds a reference on the record
        bool event_pending;     // the state still has the event
        u32 refs_left;          // of 3
    };
    const row rows[] = {
        {"commit done", false, false, 2},
        {"event still owned by the commit", false, true, 2},
        {"nonblocking commit interrupted before its tail", true, true, 1},
    };
    run_display(1, sth_encoders, sth_connectors, [&](drm_dev*, drm_file_priv*) {
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            drm_kms_crtc_commit* commit = sth_commit(crtc(0), 3);
            commit->abort_completion = r.abort_completion;
            commit->event = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
            auto* s = static_cast<drm_kms_crtc_state*>(kzalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL));
            drm_atomic_helper_crtc_state_init(s, crtc(0));
            s->commit = commit;
            s->pending_vblank_event = r.event_pending ? commit->event : nullptr;
            drm_atomic_helper_crtc_state_teardown(s);
            kfree(s);
            EXPECT_EQ(commit->event, nullptr);  // freed (the sanitizer sees a leak otherwise)
            EXPECT_EQ(commit->ref, r.refs_left);
            while (commit->ref > 1)
                drm_crtc_commit_put(commit);
            drm_crtc_commit_put(commit);
        }
    });
}

// A new plane state is opaque, unrotated and pre-multiplied; a copy holds
// its own framebuffer reference and none of the per-update fields.
TEST_F(StateHelpers, PlaneStatesHoldTheirFramebuffer)
{
    run_display(1, sth_encoders, sth_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_plane* plane = crtc(0)->primary;
        drm_kms_plane_state* cur = plane->state;
        EXPECT_EQ(cur->plane, plane);
        EXPECT_EQ(cur->rotation, DRM_MODE_ROTATE_0);
        EXPECT_EQ(cur->alpha, 0xffff);
        EXPECT_EQ(cur->pixel_blend_mode, 0);

        drm_kms_framebuffer* f = fb(dev, file, 64, 64);
        u8 rect[16] = {};
        cur->fb = f;  // the caller's reference moves to the state
        cur->damage_clips_blob = drm_property_blob_new(dev, sizeof rect, rect);
        drm_kms_crtc_commit* commit = sth_commit(crtc(0), 1);
        cur->commit = commit;

        drm_kms_plane_state copy;
        drm_atomic_helper_plane_state_copy(plane, &copy);
        EXPECT_EQ(copy.fb, f);
        EXPECT_EQ(drm_framebuffer_refcount(f), 2u);
        EXPECT_EQ(copy.commit, nullptr);
        EXPECT_EQ(copy.damage_clips_blob, nullptr);
        EXPECT_EQ(copy.in_fence, nullptr);
        drm_atomic_helper_plane_state_teardown(&copy);
        EXPECT_EQ(drm_framebuffer_refcount(f), 1u);

        // The current state's teardown (at reset) lets the commit record,
        // the blob and the framebuffer go.
        drm_kms_object* blob = &cur->damage_clips_blob->base;
        drm_mode_object_ref(blob);
        drm_framebuffer_ref(f);
        plane->funcs->reset(plane);
        EXPECT_EQ(drm_framebuffer_refcount(f), 1u);
        EXPECT_EQ(sth_refs(blob), 1u);
        drm_mode_object_unref(blob);
        drm_framebuffer_unref(f);
        EXPECT_EQ(plane->state->fb, nullptr);
    });
}

// The connector hooks: reset replaces the state, a state on a CRTC holds
// the connector, a duplicate without a current state is refused, and the
// TV margins come from the command line.
TEST_F(StateHelpers, ConnectorHooksKeepTheConnectorReferenced)
{
    warnings_expected = 1;
    run_display(1, sth_encoders, sth_connectors, [&](drm_dev*, drm_file_priv*) {
        drm_kms_connector* c = connector(0);
        u32 refs = sth_refs(&c->base);
        ASSERT_NE(c->state, nullptr);
        EXPECT_EQ(c->state->connector, c);

        c->state->crtc = crtc(0);  // as linking makes it, with the reference
        drm_mode_object_ref(&c->base);
        c->state->max_requested_bpc = 12;
        drm_kms_connector_state* dup = drm_atomic_helper_connector_duplicate_hook(c);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->crtc, crtc(0));
        EXPECT_EQ(dup->max_requested_bpc, 12);
        EXPECT_EQ(sth_refs(&c->base), refs + 2);
        drm_atomic_helper_connector_destroy_hook(c, dup);
        EXPECT_EQ(sth_refs(&c->base), refs + 1);

        // Reset tears the linked state down and starts from zero.
        drm_kms_connector_state* old = c->state;
        c->funcs->reset(c);
        EXPECT_NE(c->state, old);
        EXPECT_EQ(c->state->crtc, nullptr);
        EXPECT_EQ(c->state->max_requested_bpc, 0);
        EXPECT_EQ(sth_refs(&c->base), refs);

        c->cmdline_mode.margin_left = 1;
        c->cmdline_mode.margin_right = 2;
        c->cmdline_mode.margin_top = 3;
        c->cmdline_mode.margin_bottom = 4;
        drm_atomic_helper_connector_tv_margins_reset(c);
        const drm_kms_tv_margins& m = c->state->tv.margins;
        EXPECT_EQ((std::vector<u32>{m.left, m.right, m.top, m.bottom}), (std::vector<u32>{1, 2, 3, 4}));

        drm_kms_connector_state* keep = c->state;
        c->state = nullptr;
        EXPECT_EQ(drm_atomic_helper_connector_duplicate_hook(c), nullptr);
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << board();
        c->state = keep;
    });
}

// Bridge states name their bridge; the pass-through bus format offers the
// output format as the only input.
TEST_F(StateHelpers, BridgeHooksNameTheBridge)
{
    warnings_expected = 1;
    run_display(1, sth_encoders, sth_connectors, [&](drm_dev*, drm_file_priv*) {
        drm_kms_bridge bridge{};
        drm_kms_bridge_state* s = drm_atomic_helper_bridge_reset_hook(&bridge);
        ASSERT_FALSE(IS_ERR(s));
        EXPECT_EQ(s->bridge, &bridge);
        s->output_bus_cfg.format = 0x100a;
        bridge.base.state = &s->base;

        drm_kms_bridge_state* dup = drm_atomic_helper_bridge_duplicate_hook(&bridge);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->bridge, &bridge);
        drm_atomic_helper_bridge_destroy_hook(&bridge, dup);
        drm_atomic_helper_bridge_destroy_hook(&bridge, s);

        bridge.base.state = nullptr;
        EXPECT_EQ(drm_atomic_helper_bridge_duplicate_hook(&bridge), nullptr);

        u32 count = 0;
        u32* fmts = drm_atomic_helper_bridge_pass_bus_format(&bridge, nullptr, nullptr, nullptr, 0x100a, &count);
        ASSERT_NE(fmts, nullptr);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(fmts[0], 0x100au);
        kfree(fmts);
    });
}
