// Legacy paths on an atomic device: a set-configuration translated into an
// update, framebuffer removal through atomic commits, and the requests and
// checks that read the current states.
#include "atomic_state_fixture.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_plane.h>

using namespace vmod;

using AtomicStateLegacy = AtomicStateTest;

namespace {

// Applies the set in a fresh update and commits it.
int atst_legacy_set(drm_kms_atomic_state* state, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                    const drm_kms_mode* mode, u32 x, u32 y, std::vector<drm_kms_connector*> connectors)
{
    // The tests pass the same update to call after call, so whatever the previous call gathered is
    // dropped before the new set is translated. The update is not emptied on the way out, so a
    // caller that goes on to fetch states from it empties it first.
    drm_atomic_state_empty(state);
    drm_kms_mode_set set{};
    set.crtc = crtc;
    set.fb = fb;
    set.mode = const_cast<drm_kms_mode*>(mode);
    set.x = x;
    set.y = y;
    // The vector is a by-value parameter and lives until the function returns, so this pointer
    // stays valid through both the translation and the commit. An empty list gives a count of 0,
    // which goes with the null mode and framebuffer of a switch-off.
    set.connectors = connectors.data();
    set.num_connectors = connectors.size();
    // The first error wins: a set that cannot be translated is returned as it is and nothing is
    // committed.
    int ret = drm_atomic_state_apply_set_config(&set, state);
    return ret ? ret : drm_atomic_commit_blocking(state);
}

}  // namespace

// The sets form one chain, each starting from the routing the one before it committed: lit at an
// offset, turned, two connectors, connectors moved to the second CRTC, then off. Moving or
// dropping a step changes what the later masks and links are checked against.
TEST_F(AtomicStateLegacy, SetConfigLightsRoutesAndSwitchesOff)
{
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_framebuffer* fb = this->fb(dev, file, 2048, 1024);
        drm_kms_crtc* a = &display.crtcs[0];
        drm_kms_crtc* b = &display.crtcs[1];
        drm_kms_connector* dp = display.connectors[0];
        drm_kms_connector* hdmi = display.connectors[1];
        const drm_kms_mode mode = atst_mode_xga();

        // The offset makes the source end exactly at the framebuffer's right edge: 1024 + 1024 =
        // 2048. Vertically 16 + 768 = 784 leaves room within 1024 lines.
        ASSERT_EQ(atst_legacy_set(state, a, fb, &mode, 1024, 16, {dp}), 0);
        const drm_kms_plane_state* ps = a->primary->state;
        EXPECT_EQ(ps->crtc, a);
        EXPECT_EQ(ps->fb, fb);
        EXPECT_EQ(ps->crtc_x, 0);
        EXPECT_EQ(ps->crtc_y, 0);
        EXPECT_EQ(ps->crtc_w, 1024u);
        EXPECT_EQ(ps->crtc_h, 768u);
        // Source coordinates are 16.16 fixed point while the CRTC rectangle is in whole pixels,
        // hence the shift on this side only. The set's x and y move the source; the plane still
        // sits at 0,0 on the CRTC.
        EXPECT_EQ(ps->src_x, 1024u << 16);
        EXPECT_EQ(ps->src_y, 16u << 16);
        EXPECT_EQ(ps->src_w, 1024u << 16);
        EXPECT_EQ(ps->src_h, 768u << 16);
        EXPECT_TRUE(a->state->enable);
        EXPECT_TRUE(a->state->active);
        EXPECT_STREQ(a->state->mode.name, "1024x768");
        // The routing is kept in both directions, as a bit in the CRTC's mask and as a pointer in
        // the connector's state. Both are checked here because they must change together.
        EXPECT_EQ(a->state->connector_mask, drm_connector_mask(dp));
        EXPECT_EQ(a->state->plane_mask, drm_plane_mask(a->primary));
        EXPECT_EQ(dp->state->crtc, a);

        // A quarter turn swaps the source size.
        a->primary->state->rotation = DRM_MODE_ROTATE_90;
        // The rotation was written straight into the current state, and the set picks it up from
        // there. Only the source turns, to 768x1024, which still fits the 2048x1024 framebuffer;
        // the area covered on the CRTC stays 1024 wide.
        ASSERT_EQ(atst_legacy_set(state, a, fb, &mode, 0, 0, {dp}), 0);
        EXPECT_EQ(a->primary->state->src_w, 768u << 16);
        EXPECT_EQ(a->primary->state->src_h, 1024u << 16);
        EXPECT_EQ(a->primary->state->crtc_w, 1024u);
        // Rotation carries over from one set to the next, so it is put back before the following
        // sets.
        a->primary->state->rotation = DRM_MODE_ROTATE_0;

        // Every set retrains the links of the CRTC's connectors.
        dp->state->link_health = DRM_MODE_LINK_STATUS_BAD;
        // The set names the connector whose link was just marked bad as well as a second one, so
        // one commit shows both the reset of the link and the wider mask.
        ASSERT_EQ(atst_legacy_set(state, a, fb, &mode, 0, 0, {dp, hdmi}), 0);
        EXPECT_EQ(dp->state->link_health, DRM_MODE_LINK_STATUS_GOOD);
        EXPECT_EQ(hdmi->state->crtc, a);
        EXPECT_EQ(a->state->connector_mask, drm_connector_mask(dp) | drm_connector_mask(hdmi));

        // Taking one connector away leaves A lit; taking the last one
        // switches A off.
        ASSERT_EQ(atst_legacy_set(state, b, fb, &mode, 0, 0, {hdmi}), 0);
        // The set named only B, yet A's state had to change too: it lost the HDMI bit and stays
        // active because DP is still routed to it.
        EXPECT_TRUE(a->state->active);
        EXPECT_EQ(a->state->connector_mask, drm_connector_mask(dp));
        EXPECT_EQ(b->state->connector_mask, drm_connector_mask(hdmi));
        // DP was A's last connector. Moving it to B leaves A's mask empty, and A must then lose
        // its mode as well as its active and enable flags.
        ASSERT_EQ(atst_legacy_set(state, b, fb, &mode, 0, 0, {hdmi, dp}), 0);
        EXPECT_FALSE(a->state->active);
        EXPECT_FALSE(a->state->enable);
        EXPECT_EQ(a->state->mode_id_blob, nullptr);
        EXPECT_EQ(dp->state->crtc, b);
        // Checked at this point and again after the switch-off, because the last step of the test
        // provokes a warning on purpose.
        EXPECT_FALSE(board_has("WARNING")) << board();

        // Off: no mode, the primary plane unlinked without its framebuffer.
        ASSERT_EQ(atst_legacy_set(state, b, nullptr, nullptr, 0, 0, {}), 0);
        EXPECT_FALSE(b->state->active);
        EXPECT_FALSE(b->state->enable);
        EXPECT_EQ(b->primary->state->crtc, nullptr);
        EXPECT_EQ(b->primary->state->fb, nullptr);
        EXPECT_EQ(b->state->connector_mask, 0u);
        EXPECT_EQ(dp->state->crtc, nullptr);
        EXPECT_FALSE(board_has("WARNING")) << board();
        // A framebuffer without a mode is a caller's slip.
        drm_atomic_state_empty(state);
        // Built by hand because the helper would go on to commit. The mode stays null and the
        // connector list empty, so the framebuffer is the only thing that does not fit a
        // switch-off.
        drm_kms_mode_set set{};
        set.crtc = b;
        set.fb = fb;
        // The call still returns 0, so the board is the one place where the mistake shows. The
        // update is then emptied without being committed.
        EXPECT_EQ(drm_atomic_state_apply_set_config(&set, state), 0);
        EXPECT_TRUE(board_has("WARNING")) << board();
        drm_atomic_state_empty(state);
        drm_framebuffer_unref(fb);
    });
}

// Works on a plane state inside an update that is not committed, so the changes to the reference
// count and the plane mask come from linking and unlinking alone.
TEST_F(AtomicStateLegacy, DisablingAPlaneStateClearsItsPlacement)
{
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_framebuffer* fb = this->fb(dev, file, 64, 64);
        // Taken as a baseline, so the later checks do not depend on how many references creating
        // the framebuffer leaves behind.
        u32 refs = drm_framebuffer_refcount(fb);
        drm_kms_plane* cursor = display.crtcs[1].cursor;
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, cursor);
        ASSERT_FALSE(IS_ERR(ps));
        atst_show(state, ps, &display.crtcs[1], fb, 64, 64);
        // These fields get values other than zero, so one that disabling forgets would show in the
        // loop at the end.
        ps->crtc_x = -3;
        ps->crtc_y = 9;
        ps->src_x = 1;
        ps->src_y = 2;
        // The plane state holds a reference of its own on the framebuffer, besides the test's.
        // Disabling has to give back exactly that one.
        EXPECT_EQ(drm_framebuffer_refcount(fb), refs + 1);

        ASSERT_EQ(drm_atomic_plane_state_disable(ps), 0);
        EXPECT_EQ(ps->crtc, nullptr);
        EXPECT_EQ(ps->fb, nullptr);
        EXPECT_EQ(drm_framebuffer_refcount(fb), refs);
        // Unlinking must reach the CRTC's new state in the same update too: a bit left in its mask
        // would claim a plane that no longer points to the CRTC.
        EXPECT_EQ(drm_atomic_get_new_crtc_state(state, &display.crtcs[1])->plane_mask, 0u);
        // The signed positions are cast so that one loop can compare the whole placement with 0. A
        // leftover -3 would turn into 4294967293 and fail.
        const u32 rect[] = {static_cast<u32>(ps->crtc_x), static_cast<u32>(ps->crtc_y), ps->crtc_w, ps->crtc_h,
                            ps->src_x, ps->src_y, ps->src_h, ps->src_w};
        for (u32 v : rect)
            EXPECT_EQ(v, 0u);
        drm_framebuffer_unref(fb);
    });
}

namespace {

// A driver that cannot run a lit CRTC without a framebuffer on its
// primary plane, or (refuse_all) that refuses every update.
bool atst_legacy_refuse_all;

int atst_legacy_needs_primary(drm_dev* dev, drm_kms_atomic_state* state)
{
    // Recorded before any decision, so a refused attempt leaves its mark in the trace as well. The
    // removal test counts its passes this way.
    atst_trace.push_back("check");
    if (atst_legacy_refuse_all)
        return -EINVAL;
    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        // The array has a slot for each CRTC of the device, whether or not the update touches it.
        // A null ptr marks an unused slot, so it is tested before new_state is read.
        const drm_kms_crtc_entry& e = state->crtcs[i];
        if (!e.ptr || !e.new_state->active)
            continue;
        // The state in the update takes precedence, since it may be the one that takes the
        // framebuffer away. If the update leaves the primary plane alone, its current state stays
        // in force and is judged instead. Looking at the current state alone would miss the
        // removal.
        const drm_kms_plane_state* primary = drm_atomic_get_new_plane_state(state, e.ptr->primary);
        if (!primary)
            primary = e.ptr->primary->state;
        if (!primary->fb)
            return -EINVAL;
    }
    return 0;
}

// A copy of the fixture's table with just the check replaced, so commits still run through the
// fixture's hook and leave "commit" in the same trace.
const drm_kms_config_funcs atst_legacy_funcs = [] {
    drm_kms_config_funcs f = atst_config_funcs;
    f.atomic_check = atst_legacy_needs_primary;
    return f;
}();

}  // namespace

// Each case lights the first CRTC with one framebuffer on its primary plane and another on its
// cursor, removes one of them by id, and compares the hooks that ran with the states left behind.
TEST_F(AtomicStateLegacy, RemovingAShownFramebufferCommitsItsPlanesOff)
{
    struct atst_legacy_rm_case {
        const char* what;
        bool primary;     // remove the primary plane's framebuffer, else the cursor's
        bool refuse_all;  // the driver refuses every update
        bool crtc_off;    // the CRTC goes off with it
        bool plane_off;
        std::vector<std::string> hooks;
    };
    // For the cursor, the primary plane keeps its framebuffer, so the first check passes and one
    // commit follows. For the primary, the first check meets an active CRTC with no framebuffer
    // and returns -EINVAL; the second meets an inactive one and passes. In the refused case both
    // checks fail, no commit follows and the states stay as they were.
    const atst_legacy_rm_case cases[] = {
        {"cursor", false, false, false, true, {"check", "commit"}},
        // The driver refuses a lit pipe without its primary plane: the
        // second pass takes the CRTC down too.
        {"primary", true, false, true, true, {"check", "check", "commit"}},
        {"refused", true, true, false, false, {"check", "check"}},
    };
    for (const atst_legacy_rm_case& c : cases) {
        // Cleared at the start as well as at the end: a failed ASSERT leaves the lambda early and
        // would skip the reset there, and the next case could then not light its CRTC.
        atst_legacy_refuse_all = false;
        run_update(
            [&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
                dev->mode_config.funcs = &atst_legacy_funcs;
                drm_kms_crtc* crtc = &display.crtcs[0];
                u32 ids[2];
                for (u32& id : ids) {
                    // Each framebuffer is registered with the file, since the removal below looks
                    // it up by id in that file. The pitch of 4096 is 1024 pixels of 4 bytes.
                    drm_kms_fb_cmd cmd = fb_cmd(1024, 768, DRM_FORMAT_XRGB8888, 4096, dumb(dev, file, 1024, 768));
                    ASSERT_EQ(drm_framebuffer_add_for_file(dev, &cmd, file), 0);
                    id = cmd.fb_id;
                }
                drm_kms_framebuffer* primary_fb = drm_framebuffer_find_by_id(dev, file, ids[0]);
                drm_kms_framebuffer* cursor_fb = drm_framebuffer_find_by_id(dev, file, ids[1]);
                const drm_kms_mode mode = atst_mode_xga();
                ASSERT_EQ(atst_legacy_set(state, crtc, primary_fb, &mode, 0, 0, {display.connectors[0]}), 0);
                // The cursor goes in through a second commit. The update then holds no primary
                // plane state, so the driver's check falls back on the current one, which already
                // has its framebuffer.
                drm_atomic_state_empty(state);
                drm_kms_plane_state* cs = drm_atomic_fetch_plane_state(state, crtc->cursor);
                ASSERT_FALSE(IS_ERR(cs));
                atst_show(state, cs, crtc, cursor_fb, 64, 64);
                ASSERT_EQ(drm_atomic_commit_blocking(state), 0);
                drm_atomic_state_empty(state);
                // The update's locks go, or the removal would wait for them.
                drm_modeset_unlock_ctx_locks(state->acquire_ctx);
                // These are the references taken by the lookups. The pointers stay usable because
                // the file and the planes still hold the framebuffers until the removal.
                drm_framebuffer_unref(primary_fb);
                drm_framebuffer_unref(cursor_fb);

                drm_kms_framebuffer* gone = c.primary ? primary_fb : cursor_fb;
                drm_kms_plane* plane = c.primary ? crtc->primary : crtc->cursor;
                // Read before the removal, because the framebuffer may be freed by it and the
                // expected log line needs the id.
                u32 gone_id = gone->base.id;
                // Set only now: during the setup above it would have refused the commits that
                // light the CRTC. Trace and board are cleared next, so they show the removal
                // alone.
                atst_legacy_refuse_all = c.refuse_all;
                atst_trace.clear();
                machine().debug_board().clear();
                // The removal returns 0 in the refused case too. The driver's refusal does not
                // fail the request; it shows only in the states and on the board.
                ASSERT_EQ(drm_framebuffer_remove_for_file(dev, c.primary ? ids[0] : ids[1], file), 0);

                EXPECT_EQ(atst_trace, c.hooks) << c.what;
                EXPECT_EQ(plane->state->fb == nullptr, c.plane_off) << c.what;
                EXPECT_EQ(plane->state->crtc == nullptr, c.plane_off) << c.what;
                EXPECT_EQ(!crtc->state->active, c.crtc_off) << c.what;
                EXPECT_EQ(!crtc->state->enable, c.crtc_off) << c.what;
                // The connector is unlinked only if the CRTC goes down with the plane. Taking the
                // cursor off leaves the routing as it was.
                EXPECT_EQ(display.connectors[0]->state->crtc == nullptr, c.crtc_off) << c.what;
                // The other plane stays.
                drm_kms_plane* other = c.primary ? crtc->cursor : crtc->primary;
                EXPECT_NE(other->state->fb, nullptr) << c.what;
                std::string plane_line = "Disabling [PLANE:" + std::to_string(plane->base.id) + ":" + plane->name +
                                         "] because [FB:" + std::to_string(gone_id) + "] is removed";
                // Expected in the refused case as well, so the line tells of the attempt and not
                // of its success. The same holds for the CRTC line below, which is tied to the
                // primary cases rather than to crtc_off.
                EXPECT_TRUE(board_has(plane_line)) << c.what << "\n" << board();
                EXPECT_EQ(board_has("Disabling [CRTC:" + std::to_string(crtc->base.id) + ":crtc-0] because"),
                          c.primary)
                    << c.what;
                // The number is -EINVAL, the value the driver's check returned.
                EXPECT_EQ(board_has("atomic remove_fb failed with -22"), c.refuse_all) << c.what << "\n"
                                                                                       << board();
                atst_legacy_refuse_all = false;
                dev->mode_config.funcs = &atst_config_funcs;
            },
            DRM_DBG_CAT_ATOMIC | DRM_DBG_CAT_KMS);
    }
}

// The two framebuffers differ in shape: one is wide enough for the mode either way round, the
// other only when the primary plane is turned.
TEST_F(AtomicStateLegacy, RequestsAndChecksReadTheCurrentStates)
{
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_framebuffer* fb = this->fb(dev, file, 2048, 1024);
        drm_kms_framebuffer* tall = this->fb(dev, file, 768, 1024);
        drm_kms_crtc* crtc = &display.crtcs[1];
        const drm_kms_mode mode = atst_mode_xga();
        ASSERT_EQ(atst_legacy_set(state, crtc, fb, &mode, 512, 256, {display.connectors[1]}), 0);
        drm_atomic_state_empty(state);
        // The requests below take the mode setting locks themselves, so the update's context must
        // not still hold them.
        drm_modeset_unlock_ctx_locks(state->acquire_ctx);

        drm_mode_crtc_arg getcrtc{};
        getcrtc.crtc_id = crtc->base.id;
        ASSERT_EQ(drm_ioctl_mode_getcrtc(dev, &getcrtc, file), 0);
        EXPECT_EQ(getcrtc.fb_id, fb->base.id);
        // The position comes back in whole pixels although the plane state keeps it as 512 << 16
        // and 256 << 16.
        EXPECT_EQ(getcrtc.x, 512u);
        EXPECT_EQ(getcrtc.y, 256u);
        EXPECT_EQ(getcrtc.mode_valid, 1u);
        EXPECT_EQ(getcrtc.mode.hdisplay, 1024u);
        EXPECT_STREQ(getcrtc.mode.name, "1024x768");

        drm_mode_get_plane_arg getplane{};
        getplane.plane_id = crtc->primary->base.id;
        ASSERT_EQ(drm_ioctl_mode_getplane(dev, &getplane, file), 0);
        EXPECT_EQ(getplane.crtc_id, crtc->base.id);
        EXPECT_EQ(getplane.fb_id, fb->base.id);

        // The viewport of a quarter-turned primary plane is the mode's
        // size swapped.
        EXPECT_EQ(drm_crtc_check_scanout_viewport(crtc, 0, 0, &mode, tall), -ENOSPC);
        // Unturned, the mode needs 1024 columns and the tall framebuffer has 768, hence -ENOSPC.
        // Turned, it needs 768x1024, which fits the tall one exactly and the 2048x1024 one with
        // room to spare.
        crtc->primary->state->rotation = DRM_MODE_ROTATE_270;
        EXPECT_EQ(drm_crtc_check_scanout_viewport(crtc, 0, 0, &mode, tall), 0);
        EXPECT_EQ(drm_crtc_check_scanout_viewport(crtc, 0, 0, &mode, fb), 0);
        crtc->primary->state->rotation = DRM_MODE_ROTATE_0;

        // Off: no mode, no framebuffer.
        ASSERT_EQ(atst_legacy_set(state, crtc, nullptr, nullptr, 0, 0, {}), 0);
        drm_atomic_state_empty(state);
        drm_modeset_unlock_ctx_locks(state->acquire_ctx);
        getcrtc = {};
        getcrtc.crtc_id = crtc->base.id;
        ASSERT_EQ(drm_ioctl_mode_getcrtc(dev, &getcrtc, file), 0);
        EXPECT_EQ(getcrtc.fb_id, 0u);
        EXPECT_EQ(getcrtc.mode_valid, 0u);
        EXPECT_EQ(getcrtc.mode.hdisplay, 0u);
        drm_framebuffer_unref(fb);
        drm_framebuffer_unref(tall);
    });
}

// One plane has the damage property and the other does not. Both states end up with the same blob,
// so the two planes differ only in the warning.
TEST_F(AtomicStateLegacy, DamageClipsComeFromThePlaneStatesBlob)
{
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_plane* with = display.crtcs[0].primary;
        drm_kms_plane* without = display.crtcs[0].cursor;
        drm_plane_enable_fb_damage_clips(with);
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, with);
        ASSERT_FALSE(IS_ERR(ps));
        // No state and a state without a blob both count as zero clips, so a caller need not tell
        // them apart.
        EXPECT_EQ(drm_plane_damage_clip_count(nullptr), 0u);
        EXPECT_EQ(drm_plane_damage_clip_count(ps), 0u);
        EXPECT_EQ(drm_plane_damage_clips(ps), nullptr);

        const drm_mode_rect rects[] = {{0, 0, 10, 10}, {20, 30, 40, 50}};
        // The number of clips follows from the blob's length: two rectangles' worth of bytes give
        // a count of 2.
        drm_kms_blob* blob = drm_property_blob_new(dev, sizeof rects, rects);
        ASSERT_FALSE(IS_ERR(blob));
        // The reference from creating the blob passes to the plane state here. The cursor's state
        // below therefore takes another, so that each state has its own to drop.
        ps->damage_clips_blob = blob;
        EXPECT_EQ(drm_plane_damage_clip_count(ps), 2u);
        EXPECT_EQ(drm_plane_damage_clips_raw(ps), blob->data);
        // Reads the last field of the second rectangle, which comes out as 50 only if the typed
        // view steps through the blob by whole rectangles.
        EXPECT_EQ(drm_plane_damage_clips(ps)[1].y2, 50);
        EXPECT_FALSE(board_has("not called"));

        // A plane without the property warns once.
        drm_kms_plane_state* cs = drm_atomic_fetch_plane_state(state, without);
        ASSERT_FALSE(IS_ERR(cs));
        cs->damage_clips_blob = drm_property_blob_ref(blob);
        EXPECT_EQ(drm_plane_damage_clips(cs), blob->data);
        // The second call is there for the count below. Both calls still return the clips: the
        // missing property is reported but does not hold them back.
        EXPECT_EQ(drm_plane_damage_clips(cs), blob->data);
        EXPECT_EQ(count_of(board(), "[drm] drm_plane_enable_fb_damage_clips() not called"), 1u) << board();
    });
}
