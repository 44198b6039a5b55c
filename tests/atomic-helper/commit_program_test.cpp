// The generic commit and its programming steps, seen through the hooks of
// the helper tables: what is disabled, mode-set, enabled and programmed for
// each kind of change, in which order, and what the legacy fields say
// afterwards; the vblank wait and the events of CRTCs without vblanks; the
// asynchronous plane update.
#include "commit_support.h"

#include <drm/drm_fourcc.h>
#include <drm/drm_print.h>
#include <drm/drm_writeback.h>

using namespace vmod;

namespace {

// Whether the CRTC's disable hook forgets to switch its vblank off, and
// whether its vblank stays off when it is enabled (a CRTC without vblanks).
bool program_forget_vblank_off;
bool program_no_vblank;

// Every hook here pushes a verb and an object name to commit_trace, and the tests compare whole
// lists. A changed string or one more push therefore alters the expected sequences below.
void program_crtc_enable(drm_kms_crtc* crtc, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("enable ") + crtc->name);
    // With program_no_vblank set the CRTC is enabled but its vblank is not resumed, so an event
    // armed for the next vblank would have nothing to send it.
    if (!program_no_vblank)
        drm_crtc_vblank_resume(crtc);
}

// A CRTC switched off sends its event now.
void program_crtc_disable(drm_kms_crtc* crtc, drm_kms_atomic_state* state)
{
    commit_trace.push_back(std::string("disable ") + crtc->name);
    // Skipping this call leaves the vblank running after the disable, which the commit helpers
    // report with a warning; ADisableThatLeavesVblankOnIsReported depends on that.
    if (!program_forget_vblank_off)
        drm_crtc_vblank_off(crtc);
    drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(state, crtc);
    // The hook also runs for a CRTC that is switched off only for a mode set and ends up active.
    // Its event is left for the flush, so only a CRTC that stays off sends it here.
    if (s->pending_vblank_event && !s->active) {
        irq_lock_guard event_lock;
        drm_crtc_deliver_vblank_event(crtc, s->pending_vblank_event);
        // The flush hook still runs later in the same commit. With the pointer cleared it finds no
        // event and cannot send this one twice.
        s->pending_vblank_event = nullptr;
    }
}

void program_crtc_begin(drm_kms_crtc* crtc, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("begin ") + crtc->name);
}

// The event goes out at the next vblank of a running CRTC; a CRTC without
// vblanks leaves it to the helpers.
void program_crtc_flush(drm_kms_crtc* crtc, drm_kms_atomic_state* state)
{
    // Recorded ahead of the early returns, so a flush without a state or without an event still
    // shows in the trace.
    commit_trace.push_back(std::string("flush ") + crtc->name);
    if (!state)
        return;  // switching planes off outside an update
    drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(state, crtc);
    drm_kms_vblank_event* ev = s->pending_vblank_event;
    // With the skip flag the event stays in pending_vblank_event, where the helpers find it.
    // Clearing it first would lose it, and whoever waits for the flip would not be woken.
    if (!ev || (s->changed & DRM_CRTC_SKIP_VBLANK_EVENT))
        return;
    // From here the local pointer is the only holder of the event, and exactly one of the two
    // branches below takes it.
    s->pending_vblank_event = nullptr;
    irq_lock_guard event_lock;
    // A zero result means a vblank reference was taken, which the armed event needs until its
    // vblank comes. An inactive CRTC is not asked for one, and if the reference is refused the
    // event goes out at once.
    if (s->active && drm_crtc_vblank_get(crtc) == 0)
        drm_crtc_vblank_event_arm_next(crtc, ev);
    else
        drm_crtc_deliver_vblank_event(crtc, ev);
}

void program_crtc_mode_set_nofb(drm_kms_crtc* crtc) { commit_trace.push_back(std::string("mode ") + crtc->name); }

// The table starts value-initialised, so hooks not assigned here stay null and the helpers pass
// over them.
const drm_kms_crtc_helper_ops program_crtc_helpers = [] {
    drm_kms_crtc_helper_ops h{};
    h.mode_set_nofb = program_crtc_mode_set_nofb;
    h.atomic_begin = program_crtc_begin;
    h.atomic_flush = program_crtc_flush;
    h.atomic_enable = program_crtc_enable;
    h.atomic_disable = program_crtc_disable;
    return h;
}();

// The encoder hooks only record their calls. The encoder and CRTC links that the tests check
// afterwards are thus the work of the helpers, not of these hooks.
void program_encoder_enable(drm_kms_encoder* e, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("enable ") + e->name);
}
void program_encoder_disable(drm_kms_encoder* e, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("disable ") + e->name);
}
void program_encoder_mode_set(drm_kms_encoder* e, drm_kms_crtc_state*, drm_kms_connector_state*)
{
    commit_trace.push_back(std::string("mode ") + e->name);
}

const drm_kms_encoder_helper_ops program_encoder_helpers = [] {
    drm_kms_encoder_helper_ops h{};
    h.atomic_mode_set = program_encoder_mode_set;
    h.atomic_disable = program_encoder_disable;
    h.atomic_enable = program_encoder_enable;
    return h;
}();

// The framebuffer is read from the update's new plane state, so the trace shows which one was
// programmed and not just that the plane was touched.
void program_plane_update(drm_kms_plane* p, drm_kms_atomic_state* state)
{
    commit_trace.push_back(std::string("update ") + p->name + " " +
                           commit_fb_name(drm_atomic_get_new_plane_state(state, p)->fb));
}
// The state is left unused because this hook is also reached through
// drm_atomic_helper_disable_crtc_planes, which is given an old CRTC state and no update.
void program_plane_disable(drm_kms_plane* p, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("disable ") + p->name);
}

// The async hook updates the current state in place; swapping the
// framebuffers is its job, which the faulty form forgets.
bool program_async_forgets_swap;

void program_plane_async_update(drm_kms_plane* p, drm_kms_atomic_state* state)
{
    drm_kms_plane_state* s = drm_atomic_get_new_plane_state(state, p);
    commit_trace.push_back(std::string("async ") + p->name + " " + commit_fb_name(s->fb));
    // An asynchronous update does not install the new state, so p->state is still the current one
    // and must be changed field by field. Only the positions are copied; a test that changed sizes
    // would not see them here.
    p->state->crtc_x = s->crtc_x;
    p->state->crtc_y = s->crtc_y;
    p->state->src_x = s->src_x;
    p->state->src_y = s->src_y;
    if (!program_async_forgets_swap) {
        // The swap moves both pointers without taking or dropping a reference. Afterwards the
        // update's state holds the old framebuffer, and the cleanup that follows works on that
        // state: going from fb1 to fb2, it releases fb1. Without the swap it would be given fb2.
        drm_kms_framebuffer* old_fb = p->state->fb;
        p->state->fb = s->fb;
        s->fb = old_fb;
    }
}

const drm_kms_plane_helper_ops program_plane_helpers = [] {
    // Copied from the shared table and not started empty, so the prepare and cleanup hooks that
    // put "prepare" and "cleanup" in the traces stay in place.
    drm_kms_plane_helper_ops h = commit_plane_helpers;
    h.atomic_update = program_plane_update;
    h.atomic_disable = program_plane_disable;
    h.atomic_async_update = program_plane_async_update;
    return h;
}();

// Not const, because program_setup fills in the tail for each test, and at file scope because
// mode_config keeps a pointer to it.
drm_kms_config_helper_ops program_config_helpers;

// The display with every object on the helper tables above, committing
// through the generic commit.
void program_setup(commit_display& d, void (*tail)(drm_kms_atomic_state*) = nullptr)
{
    // The switches are globals that outlive a test, so they are reset here. A test that wants one
    // must set it after calling program_setup.
    program_forget_vblank_off = false;
    program_no_vblank = false;
    program_async_forgets_swap = false;
    for (drm_kms_crtc* c : d.crtcs)
        c->helper_private = &program_crtc_helpers;
    for (drm_kms_encoder* e : d.encoders)
        e->helper_private = &program_encoder_helpers;
    for (drm_kms_plane* p : d.planes)
        p->helper_private = &program_plane_helpers;
    // Rebuilt on each call, so one test's tail does not carry over to the next. A null tail
    // selects the default one.
    program_config_helpers = {};
    program_config_helpers.atomic_commit_tail = tail;
    d.dev->mode_config.helpers = &program_config_helpers;
}

// Commits the update and consumes it: the caller's reference is dropped and the locks are released
// whatever the result, so s must not be used afterwards. Anything a test needs from the update has
// to be read or changed before this call.
int program_commit(commit_display& d, drm_kms_atomic_state* s, bool nonblock = false)
{
    // Cleared just before the commit, so the trace holds this commit's steps, up to the "free
    // update" entry that dropping the last reference adds.
    commit_trace.clear();
    int ret = drm_atomic_helper_run_commit(d.dev, s, nonblock);
    drm_atomic_state_put(s);
    drm_modeset_unlock_ctx_locks(&d.ctx);
    return ret;
}

// Pipe i's CRTC on or off without touching its mode or planes.
void program_set_active(commit_display& d, drm_kms_atomic_state* s, int i, bool active)
{
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(s, d.crtcs[i]);
    ASSERT_FALSE(IS_ERR(cs));
    // The connector joins the update so that its encoder is switched along with the CRTC and its
    // DPMS value is brought up to date.
    ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(s, d.connectors[i])));
    cs->active = active;
    // Only the active flag is marked as changed, not the mode. That is why the traces for such an
    // update have disable or enable entries but no "mode" entries.
    cs->changed |= DRM_CRTC_ACTIVE_CHANGED;
}

using strings = std::vector<std::string>;

}  // namespace

using CommitProgram = CommitTest;

// Four commits take one pipe through on, inactive, active again and off. Each starts from the
// state the previous one installed, so their order matters.
TEST_F(CommitProgram, TheDefaultTailDisablesThenProgramsPlanesThenEnablesAndKeepsTheLegacyFields)
{
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        drm_kms_crtc* crtc = d.crtcs[0];
        drm_kms_connector* conn = d.connectors[0];
        drm_kms_encoder* enc = d.encoders[0];
        drm_kms_framebuffer* fb1 = d.fb();

        // Off to on: mode set on CRTC and encoder, planes, then enables;
        // the free of the previous update follows the cleanup.
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, fb1);
        drm_kms_plane_state* ps = drm_atomic_get_new_plane_state(s, d.planes[0]);
        // Source coordinates are 16.16 fixed point: this is 10.5, and the shift down to whole
        // pixels drops the half, so crtc->x must read 10. The y value is exactly 20.
        ps->src_x = (10u << 16) | 0x8000;
        ps->src_y = 20u << 16;
        ASSERT_EQ(program_commit(d, s), 0);
        // Cleanup works on the plane's old state. The plane had no framebuffer before this commit,
        // hence "none".
        EXPECT_EQ(commit_trace, (strings{"prepare plane-0 fb1", "mode crtc-0", "mode encoder-0", "begin crtc-0",
                                         "update plane-0 fb1", "flush crtc-0", "enable crtc-0", "enable encoder-0",
                                         "cleanup plane-0 none", "free update 1"}));
        EXPECT_TRUE(crtc->enabled);
        EXPECT_EQ(crtc->mode.hdisplay, 1920);
        EXPECT_EQ(crtc->x, 10);  // the primary plane's source, whole pixels
        EXPECT_EQ(crtc->y, 20);
        EXPECT_EQ(conn->encoder, enc);
        EXPECT_EQ(enc->crtc, crtc);
        EXPECT_EQ(conn->dpms, DRM_MODE_DPMS_ON);

        // Active off alone: disabled, no mode set; planes still programmed.
        s = d.update();
        program_set_active(d, s, 0, false);
        ASSERT_EQ(program_commit(d, s), 0);
        // The encoder goes off before its CRTC, the reverse of the enabling order. No plane
        // belongs to this update, so begin and flush enclose nothing.
        EXPECT_EQ(commit_trace, (strings{"disable encoder-0", "disable crtc-0", "begin crtc-0", "flush crtc-0",
                                         "free update 2"}));
        EXPECT_EQ(conn->dpms, DRM_MODE_DPMS_OFF);
        // The two legacy fields follow different things: enabled stays true while the CRTC keeps
        // its mode, whereas the connector's DPMS follows active.
        EXPECT_TRUE(crtc->enabled);

        // And on again: enabled without a mode set.
        s = d.update();
        program_set_active(d, s, 0, true);
        ASSERT_EQ(program_commit(d, s), 0);
        EXPECT_EQ(commit_trace, (strings{"begin crtc-0", "flush crtc-0", "enable crtc-0", "enable encoder-0",
                                         "free update 3"}));
        EXPECT_EQ(conn->dpms, DRM_MODE_DPMS_ON);

        // Off entirely: disables, the plane is disabled, the links go.
        s = d.update();
        d.set_pipe(s, 0, nullptr);
        ASSERT_EQ(program_commit(d, s), 0);
        // A plane losing its framebuffer is still prepared, with "none", and is disabled instead
        // of updated. The cleanup now names fb1, which the old state held.
        EXPECT_EQ(commit_trace, (strings{"prepare plane-0 none", "disable encoder-0", "disable crtc-0",
                                         "begin crtc-0", "disable plane-0", "flush crtc-0", "cleanup plane-0 fb1",
                                         "free update 4"}));
        EXPECT_FALSE(crtc->enabled);
        EXPECT_EQ(conn->encoder, nullptr);
        EXPECT_EQ(enc->crtc, nullptr);
        EXPECT_EQ(conn->dpms, DRM_MODE_DPMS_OFF);
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

// Two connectors clone pipe 0; one leaves while the CRTC stays lit. The one
// that left drives nothing, so its DPMS reads off and its links go.
TEST_F(CommitProgram, AConnectorLeavingACrtcThatStaysActiveReadsDpmsOff)
{
    // The second pipe is there to supply another connector and encoder; its own CRTC stays unused.
    run_display(2, [&](commit_display& d) {
        program_setup(d);
        drm_kms_connector* stays = d.connectors[0];
        drm_kms_connector* leaves = d.connectors[1];

        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        drm_kms_connector_state* ks = drm_atomic_fetch_connector_state(s, leaves);
        ASSERT_FALSE(IS_ERR(ks));
        // The second connector joins CRTC 0 through an encoder of its own, so both encoders are
        // driven by the same CRTC.
        ASSERT_EQ(drm_atomic_connector_state_link_crtc(ks, d.crtcs[0]), 0);
        ks->routed_encoder = d.encoders[1];
        ASSERT_EQ(program_commit(d, s), 0);
        ASSERT_EQ(leaves->dpms, DRM_MODE_DPMS_ON);
        ASSERT_EQ(leaves->encoder, d.encoders[1]);

        s = d.update();
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(s, d.crtcs[0]);
        ASSERT_FALSE(IS_ERR(cs));
        // Marking the connectors as changed puts the CRTC through the disable and enable steps
        // although its active flag stays set. The connector that stays is fetched too, so that it
        // takes part in them.
        cs->changed |= DRM_CRTC_CONNECTORS_CHANGED;
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(s, stays)));
        ks = drm_atomic_fetch_connector_state(s, leaves);
        ASSERT_FALSE(IS_ERR(ks));
        // Leaving takes both steps: the link to the CRTC is dropped and the routed encoder is
        // cleared, so that no encoder stays routed to a connector without a CRTC.
        ASSERT_EQ(drm_atomic_connector_state_link_crtc(ks, nullptr), 0);
        ks->routed_encoder = nullptr;
        ASSERT_EQ(program_commit(d, s), 0);

        EXPECT_TRUE(d.crtcs[0]->state->active);
        EXPECT_EQ(stays->dpms, DRM_MODE_DPMS_ON);
        EXPECT_EQ(leaves->dpms, DRM_MODE_DPMS_OFF);
        EXPECT_EQ(leaves->encoder, nullptr);
        EXPECT_EQ(d.encoders[1]->crtc, nullptr);
        EXPECT_EQ(stays->encoder, d.encoders[0]);
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(CommitProgram, EnablesFirstProgramsOnlyPlanesOfActiveCrtcsButStillDisablesAPlaneLeavingOne)
{
    run_display(2, [&](commit_display& d) {
        program_setup(d, drm_atomic_helper_commit_tail_enables_first);
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        ASSERT_EQ(program_commit(d, s), 0);
        // Compared with the default tail, the enables come before the begin, so the plane is
        // programmed on a CRTC that already runs.
        EXPECT_EQ(commit_trace, (strings{"prepare plane-0 fb1", "mode crtc-0", "mode encoder-0", "enable crtc-0",
                                         "enable encoder-0", "begin crtc-0", "update plane-0 fb1", "flush crtc-0",
                                         "cleanup plane-0 none", "free update 1"}));

        // Pipe 0 keeps running without its plane; pipe 1 gets a mode and a
        // plane but stays inactive.
        s = d.update();
        // The plane is detached directly, since set_pipe with a null framebuffer would switch the
        // whole pipe off. Its CRTC and framebuffer are cleared together, as a plane has either
        // both or neither.
        drm_kms_plane_state* p0 = drm_atomic_fetch_plane_state(s, d.planes[0]);
        ASSERT_FALSE(IS_ERR(p0));
        p0->crtc = nullptr;
        p0->fb = nullptr;
        d.set_pipe(s, 1, d.fb());
        // set_pipe turned the CRTC on; this overrides it, leaving a mode and a plane on an
        // inactive CRTC.
        drm_atomic_get_new_crtc_state(s, d.crtcs[1])->active = 0;
        ASSERT_EQ(program_commit(d, s), 0);
        // Pipe 1 gets its mode set but no enable, begin, update or flush. Its plane is still
        // prepared and cleaned up, as those steps do not depend on the CRTC being active.
        EXPECT_EQ(commit_trace, (strings{"prepare plane-0 none", "prepare plane-1 fb2", "mode crtc-1", "mode encoder-1",
                                         "begin crtc-0",
                                         "disable plane-0", "flush crtc-0", "cleanup plane-0 fb1",
                                         "cleanup plane-1 none", "free update 2"}));
    });
}

TEST_F(CommitProgram, ACursorUpdateSkipsTheVblankWait)
{
    struct cursor_case {
        const char* what;
        bool cursor;
        bool waits_for_a_vblank;
    };
    static constexpr cursor_case cases[] = {
        {"plane update", false, true},
        {"legacy cursor update", true, false},
    };
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        ASSERT_EQ(program_commit(d, s), 0);
        for (const cursor_case& c : cases) {
            SCOPED_TRACE(c.what);
            s = d.update();
            drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
            ASSERT_FALSE(IS_ERR(ps));
            // Moves the plane in each round, by 8 and then by 8 more, so both commits carry a real
            // change on the same running pipe.
            ps->crtc_x += 8;
            if (c.cursor)
                s->flags |= DRM_ATOMIC_LEGACY_CURSOR;
            // Read before the commit and again after it: a commit that waited for a vblank returns
            // with a higher count, one that did not returns within the same frame.
            u64 count = drm_crtc_vblank_read_count(d.crtcs[0]);
            ASSERT_EQ(program_commit(d, s), 0);
            EXPECT_EQ(drm_crtc_vblank_read_count(d.crtcs[0]) > count, c.waits_for_a_vblank);
        }
    });
    // A wait that merely ran out of time would also see the count rise, so the log must show that
    // none did.
    EXPECT_FALSE(board_has("timed out")) << board();
}

TEST_F(CommitProgram, ACrtcWithoutVblanksHasItsEventSentByTheHelpers)
{
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        program_no_vblank = true;
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        // Both settings are needed: program_no_vblank keeps vblanks from coming, and this flag
        // makes the flush hook leave the event alone.
        drm_atomic_get_new_crtc_state(s, d.crtcs[0])->changed |= DRM_CRTC_SKIP_VBLANK_EVENT;
        u64 start = machine().now_ns();
        ASSERT_EQ(program_commit(d, s), 0);
        // No vblank comes: only the helpers can have sent the event, and
        // nothing waited for one.
        drm_kms_crtc_commit* commit = d.crtcs[0]->state->commit;
        // The installed CRTC state keeps its commit record. Its flip_done completes when the event
        // is sent, which makes the delivery visible here.
        ASSERT_NE(commit, nullptr);
        EXPECT_TRUE(completion_is_done(&commit->flip_done));
        // Less than one frame has passed, so the commit cannot have sat through a vblank wait or
        // its timeout.
        EXPECT_LT(machine().now_ns() - start, commit_frame_ns);
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(CommitProgram, ADisableThatLeavesVblankOnIsReported)
{
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        ASSERT_EQ(program_commit(d, s), 0);
        EXPECT_FALSE(board_has("WARNING"));

        program_forget_vblank_off = true;
        s = d.update();
        program_set_active(d, s, 0, false);
        // The commit still succeeds: a vblank left on is only reported and does not make the
        // update fail.
        ASSERT_EQ(program_commit(d, s), 0);
        EXPECT_TRUE(board_has("driver forgot to call drm_crtc_vblank_off()")) << board();
        // The disable hook left the vblank on, so the test switches it off itself before the
        // display goes away.
        drm_crtc_vblank_off(d.crtcs[0]);
    });
}

TEST_F(CommitProgram, TheGenericCommitReturnsTrackingAndPreparationErrorsWithNothingInstalled)
{
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        ASSERT_EQ(program_commit(d, s), 0);

        // A nonblocking flip, then one more before the vblank.
        s = d.update();
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
        ASSERT_FALSE(IS_ERR(ps));
        ps->fb = d.fb();
        ASSERT_EQ(program_commit(d, s, true), 0);
        // Taken after the nonblocking commit returned: the new state is installed before the
        // return, even though its tail may still be running.
        drm_kms_framebuffer* shown = d.planes[0]->state->fb;

        s = d.update();
        ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
        ASSERT_FALSE(IS_ERR(ps));
        ps->fb = d.fb();
        // The earlier flip on this CRTC has not completed, and a nonblocking commit may not wait
        // for it, so it is refused while being tracked, before any state is installed.
        EXPECT_EQ(program_commit(d, s, true), -EBUSY);
        EXPECT_EQ(d.planes[0]->state->fb, shown);

        // Lets the first flip's tail finish, so that its trace entries cannot mix with those of
        // the next commit.
        workqueue_drain(system_unbound_wq);
        commit_failing_prepare = "plane-0";
        commit_prepare_error = -EINVAL;
        s = d.update();
        ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
        ASSERT_FALSE(IS_ERR(ps));
        ps->fb = d.fb();
        EXPECT_EQ(program_commit(d, s), -EINVAL);
        EXPECT_EQ(d.planes[0]->state->fb, shown);
        // This is the fourth framebuffer and the fourth update; the refused flip used up fb3 and
        // update 3. The plane whose preparation failed gets no cleanup entry.
        EXPECT_EQ(commit_trace, (strings{"prepare plane-0 fb4", "free update 4"}));
    });
}

namespace {

// An asynchronous move and flip of pipe 0's plane; the framebuffer that
// the release let go.
void program_async_flip(commit_display& d, bool forgets_swap, const char* released)
{
    program_setup(d);
    drm_kms_atomic_state* s = d.update();
    d.set_pipe(s, 0, d.fb());
    ASSERT_EQ(program_commit(d, s), 0);

    // Set after the first commit and after program_setup, which would have reset it.
    program_async_forgets_swap = forgets_swap;
    s = d.update();
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
    ASSERT_FALSE(IS_ERR(ps));
    ps->fb = d.fb();
    ps->crtc_x = 40;
    // This flag selects the asynchronous path. The trace then has no begin, flush or ordinary
    // update, only the async hook between prepare and cleanup.
    s->flags |= DRM_ATOMIC_ASYNC_PLANE_UPDATE;
    ASSERT_EQ(program_commit(d, s), 0);
    EXPECT_EQ(commit_trace, (strings{"prepare plane-0 fb2", "async plane-0 fb2", released, "free update 2"}));
    // Holds for both forms of the hook, since the position is copied whether or not the
    // framebuffers are swapped.
    EXPECT_EQ(d.planes[0]->state->crtc_x, 40);
}

}  // namespace

TEST_F(CommitProgram, AnAsynchronousPlaneUpdateSwapsInPlaceAndReleasesTheOldFramebuffer)
{
    run_display(1, [&](commit_display& d) { program_async_flip(d, false, "cleanup plane-0 fb1"); });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

TEST_F(CommitProgram, AnAsynchronousUpdateHookThatKeepsTheOldFramebufferIsReported)
{
    // Without the swap, p->state keeps fb1 and the update keeps fb2, so the cleanup is given the
    // new framebuffer instead of the one being replaced.
    run_display(1, [&](commit_display& d) { program_async_flip(d, true, "cleanup plane-0 fb2"); });
    EXPECT_TRUE(board_has("WARNING")) << board();
}

// Checks a plain function on two states, so it needs no display. The table amounts to this rule:
// disable if the CRTC was active, if it was in self refresh and does not become active, or if the
// new state is in self refresh.
TEST(CommitProgramRules, ACrtcMustBeDisabledWhenItRanOrSelfRefreshChanges)
{
    struct disable_case {
        u8 old_active, old_sr;
        bool has_new;
        u8 new_active, new_sr;
        bool must;
    };
    static constexpr disable_case cases[] = {
        {0, 0, false, 0, 0, false}, {1, 0, false, 0, 0, true}, {0, 1, false, 0, 0, true},
        {1, 0, true, 1, 0, true},   {0, 0, true, 1, 0, false}, {0, 1, true, 0, 0, true},
        {0, 1, true, 1, 0, false},  {0, 0, true, 0, 1, true},
    };
    for (const disable_case& c : cases) {
        // Both states are built for every row, but a row without has_new passes null, and its last
        // two inputs then play no part.
        drm_kms_crtc_state old_state{};
        drm_kms_crtc_state new_state{};
        old_state.active = c.old_active;
        old_state.self_refresh_active = c.old_sr;
        new_state.active = c.new_active;
        new_state.self_refresh_active = c.new_sr;
        // The u8 inputs are cast to int in the message because they would otherwise print as
        // characters.
        EXPECT_EQ(drm_atomic_helper_crtc_must_disable(&old_state, c.has_new ? &new_state : nullptr), c.must)
            << int(c.old_active) << int(c.old_sr) << c.has_new << int(c.new_active) << int(c.new_sr);
    }
}

namespace {

// A writeback connector of the test driver: its job is prepared before any
// plane and handed over with the enables.
int program_wb_prepare_result;

const drm_kms_connector_helper_ops program_wb_helpers = [] {
    drm_kms_connector_helper_ops h{};
    // Returns whatever the test put in program_wb_prepare_result, so the same table serves both
    // the failing and the succeeding commit.
    h.prepare_writeback_job = [](drm_kms_writeback_connector*, drm_kms_writeback_job*) {
        commit_trace.push_back("prepare writeback");
        return program_wb_prepare_result;
    };
    h.atomic_commit = [](drm_kms_connector* connector, drm_kms_atomic_state* state) {
        commit_trace.push_back(std::string("commit ") + connector->name);
        // The driver queues the job; the state no longer owns it.
        drm_kms_connector_state* s = drm_atomic_get_new_connector_state(state, connector);
        // The hook takes over the job and frees it on the spot. The pointer must then be cleared,
        // or program_wb_free would free the job a second time when the state is destroyed.
        vmod::kfree(s->wb_job);
        s->wb_job = nullptr;
    };
    return h;
}();

// The test's jobs are plain records: one the commit did not take goes with
// the state.
void program_wb_free(drm_kms_connector* connector, drm_kms_connector_state* s)
{
    vmod::kfree(s->wb_job);
    s->wb_job = nullptr;
    // Comes last, because the connector state that holds the job pointer is gone after this call.
    fake_connector_destroy_state(connector, s);
}
void program_wb_destroy(drm_kms_connector* connector)
{
    drm_connector_teardown(connector);
    // The connector is the base member of a writeback object that the test allocates with new, so
    // the enclosing object is what gets deleted, after the connector has been torn down.
    delete drm_connector_to_writeback(connector);
}

const drm_kms_connector_funcs program_wb_funcs = [] {
    drm_kms_connector_funcs f{};
    f.atomic_duplicate_state = fake_connector_duplicate_state;
    f.atomic_destroy_state = program_wb_free;
    f.destroy = program_wb_destroy;
    return f;
}();

// Left empty, so the writeback encoder adds no entries to the traces; "encoder-0" there is the
// pipe's ordinary one.
const drm_kms_encoder_helper_ops program_wb_encoder_helpers{};

// Pipe 0 on, written back through wb as well; the blocking commit's result.
int program_commit_with_writeback(commit_display& d, drm_kms_writeback_connector* wb)
{
    drm_kms_atomic_state* s = d.update();
    d.set_pipe(s, 0, d.fb());
    drm_kms_connector_state* ks = drm_atomic_fetch_connector_state(s, &wb->base);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // the commit's result.
    EXPECT_FALSE(IS_ERR(ks));
    EXPECT_EQ(drm_atomic_connector_state_link_crtc(ks, d.crtcs[0]), 0);
    ks->routed_encoder = &wb->encoder;
    // Allocated with kzalloc to match the kfree in the commit hook and in program_wb_free. Once
    // stored in the connector state below, the job belongs to that state until the commit hook
    // takes it.
    auto* job = static_cast<drm_kms_writeback_job*>(kzalloc(sizeof(drm_kms_writeback_job), ALLOC_KERNEL));
    job->connector = wb;
    // A second framebuffer, after the plane's. Each call uses up two, so the plane gets fb1 in the
    // first call and fb3 in the second.
    job->fb = d.fb();
    ks->wb_job = job;
    return program_commit(d, s);
}

}  // namespace

TEST_F(CommitProgram, AWritebackJobIsPreparedBeforeThePlanesAndCommittedAfterTheEnables)
{
    static constexpr u32 formats[] = {DRM_FORMAT_XRGB8888};
    run_display(1, [&](commit_display& d) {
        program_setup(d);
        // Not deleted by the test: once set up, the connector is freed through program_wb_destroy.
        auto* wb = new drm_kms_writeback_connector{};
        ASSERT_EQ(drm_writeback_connector_setup(d.dev, wb, &program_wb_funcs, &program_wb_encoder_helpers, formats, 1),
                  0);
        wb->base.helper_private = &program_wb_helpers;
        // Gives the connector a current state, which fetching it into an update duplicates.
        fake_connector_state_attach(&wb->base);

        // A failed preparation stops the commit before any plane.
        program_wb_prepare_result = -EIO;
        EXPECT_EQ(program_commit_with_writeback(d, wb), -EIO);
        // No plane entry appears, because writeback jobs are prepared first. The job that was not
        // taken is freed together with the update.
        EXPECT_EQ(commit_trace, (strings{"prepare writeback", "free update 1"}));
        EXPECT_FALSE(d.crtcs[0]->state->active);

        program_wb_prepare_result = 0;
        ASSERT_EQ(program_commit_with_writeback(d, wb), 0);
        EXPECT_EQ(commit_trace, (strings{"prepare writeback", "prepare plane-0 fb3", "mode crtc-0", "mode encoder-0",
                                         "begin crtc-0", "update plane-0 fb3", "flush crtc-0", "enable crtc-0",
                                         "enable encoder-0", "commit Writeback-1", "cleanup plane-0 none",
                                         "free update 2"}));
        // The attached state is freed by hand, through the function that also handles a job, and
        // the pointer is cleared so that it cannot be freed again with the connector.
        program_wb_free(&wb->base, wb->base.state);
        wb->base.state = nullptr;
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(CommitProgram, OneCrtcsPlanesAreProgrammedOrSwitchedOffBetweenItsBeginAndFlush)
{
    run_display(2, [&](commit_display& d) {
        program_setup(d);
        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, d.fb());
        d.set_pipe(s, 1, d.fb());
        ASSERT_EQ(program_commit(d, s), 0);

        // A flip on each pipe, programmed for pipe 0 only.
        s = d.update();
        // These flips are built but not committed. The first commit used fb1 and fb2, so pipe 0
        // now gets fb3 and pipe 1 fb4.
        for (int i = 0; i < 2; i++) {
            drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[i]);
            ASSERT_FALSE(IS_ERR(ps));
            ps->fb = d.fb();
        }
        drm_kms_crtc_state* old_crtc_state = drm_atomic_get_old_crtc_state(s, d.crtcs[0]);
        // The helper receives only the old CRTC state and reaches the update through this pointer.
        // Nothing was installed here, so the test has to set it.
        old_crtc_state->owner_state = s;  // as installation leaves it
        commit_trace.clear();
        drm_atomic_helper_update_crtc_planes(old_crtc_state);
        // Pipe 1's flip is in the same update but leaves no entry: only planes belonging to the
        // given CRTC are programmed.
        EXPECT_EQ(commit_trace, (strings{"begin crtc-0", "update plane-0 fb3", "flush crtc-0"}));

        commit_trace.clear();
        // The second argument decides whether the CRTC's begin and flush hooks surround the
        // switching off; with false, further down, the plane's disable stands alone.
        drm_atomic_helper_disable_crtc_planes(old_crtc_state, true);
        EXPECT_EQ(commit_trace, (strings{"begin crtc-0", "disable plane-0", "flush crtc-0"}));
        commit_trace.clear();
        drm_atomic_helper_disable_crtc_planes(old_crtc_state, false);
        EXPECT_EQ(commit_trace, (strings{"disable plane-0"}));

        // As nothing was installed, this old state is still the CRTC's current one and outlives
        // the update. The pointer is cleared before the put so that it does not refer to a freed
        // update.
        old_crtc_state->owner_state = nullptr;
        drm_atomic_state_put(s);
        drm_modeset_unlock_ctx_locks(&d.ctx);
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}
