// Commit tracking in virtual time, with the display driver's call order: a
// nonblocking commit behind an unflipped one is refused, a blocking one
// waits; a commit stalls on the cleanup of the commit two back (at most
// 10 s); the flip completes from the vblank interrupt; the old
// framebuffers go after the flip, then cleanup done, then the update; a
// signal or a failed allocation ends a commit before anything is programmed.
#include "commit_support.h"

#include "support/class_drain.h"

#include <drm/drm_print.h>

#include <algorithm>

using namespace vmod;

namespace {

// Where in the trace a line is (the trace's size when it is missing).
size_t tracking_pos(const std::string& line)
{
    return static_cast<size_t>(std::find(commit_trace.begin(), commit_trace.end(), line) - commit_trace.begin());
}

// The newest commit record of the CRTC.
drm_kms_crtc_commit* tracking_newest(drm_kms_crtc* crtc)
{
    return list_first_entry_or_null(&crtc->commit_list, &drm_kms_crtc_commit::commit_entry);
}

// Pipe 0 on with a framebuffer, blocking.
void tracking_pipe_on(commit_display& d, drm_kms_framebuffer* fb)
{
    drm_kms_atomic_state* s = d.update();
    d.set_pipe(s, 0, fb);
    ASSERT_EQ(d.commit(s, false), 0);
}

// A flip of pipe 0's primary plane to fb.
int tracking_flip(commit_display& d, drm_kms_framebuffer* fb, bool nonblock)
{
    drm_kms_atomic_state* s = d.update();
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
    EXPECT_FALSE(IS_ERR(ps));
    ps->fb = fb;
    return d.commit(s, nonblock);
}

}  // namespace

using CommitTracking = CommitTest;

TEST_F(CommitTracking, ANonblockingCommitBehindAnUnflippedOneIsBusyAndTheBlockingOneWaits)
{
    run_display(
        1,
        [&](commit_display& d) {
            drm_kms_framebuffer* fb1 = d.fb();
            drm_kms_framebuffer* fb2 = d.fb();
            drm_kms_framebuffer* fb3 = d.fb();
            tracking_pipe_on(d, fb1);

            ASSERT_EQ(tracking_flip(d, fb2, true), 0);
            EXPECT_EQ(tracking_flip(d, fb3, true), -EBUSY);
            EXPECT_TRUE(board_has("[CRTC:" + std::to_string(d.crtcs[0]->base.id) +
                                  ":crtc-0] busy with a previous commit"))
                << board();
            // Refused before anything was installed: its own framebuffer is
            // let go again.
            EXPECT_LT(tracking_pos("cleanup plane-0 fb3"), commit_trace.size());
            EXPECT_EQ(d.planes[0]->state->fb, fb2);

            // Blocking, the same flip waits for the previous one and its own.
            u32 vblanks = d.vblanks;
            ASSERT_EQ(tracking_flip(d, fb3, false), 0);
            EXPECT_GE(d.vblanks, vblanks + 1);
            EXPECT_EQ(d.planes[0]->state->fb, fb3);
            EXPECT_LT(tracking_pos("hw done 2"), tracking_pos("program 4"));

            // Once the display has caught up a nonblocking commit goes in.
            ASSERT_NE(d.crtcs[0]->state->commit, nullptr);
            EXPECT_TRUE(completion_is_done(&d.crtcs[0]->state->commit->flip_done));
            EXPECT_EQ(tracking_flip(d, fb1, true), 0);
        },
        DRM_DBG_CAT_ATOMIC);
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(CommitTracking, TheFlipIsDoneByTheVblankInterrupt)
{
    run_display(1, [&](commit_display& d) {
        tracking_pipe_on(d, d.fb());
        u64 count = drm_crtc_vblank_read_count(d.crtcs[0]);
        u32 vblanks = d.vblanks;

        ASSERT_EQ(tracking_flip(d, d.fb(), true), 0);
        drm_kms_crtc_commit* commit = tracking_newest(d.crtcs[0]);
        ASSERT_NE(commit, nullptr);
        drm_crtc_commit_get(commit);
        // Only a vblank sends the event that completes the flip.
        EXPECT_FALSE(completion_is_done(&commit->flip_done));
        EXPECT_GT(completion_wait_timeout(&commit->flip_done, 1000), 0);
        EXPECT_GT(d.vblanks, vblanks);
        EXPECT_GT(drm_crtc_vblank_read_count(d.crtcs[0]), count);
        EXPECT_GT(completion_wait_timeout(&commit->hw_done, 1000), 0);
        drm_crtc_commit_put(commit);
    });
}

namespace {

// Two blocking flips whose cleanups are held, then a third one, which
// waits for the first one's cleanup; the cleanups resume after gate_ms
// (never while the third waits when negative). What the third took, in ms.
u64 tracking_third_commit_ms(sim::machine& m, commit_display& d, s64 gate_ms)
{
    tracking_pipe_on(d, d.fb());
    workqueue_drain(commit_cleanup_wq);

    commit_cleanup_gate_open = false;
    EXPECT_EQ(tracking_flip(d, d.fb(), false), 0);  // update 2: its cleanup held
    EXPECT_EQ(tracking_flip(d, d.fb(), false), 0);  // update 3: one commit back only
    if (gate_ms >= 0)
        m.schedule_in(static_cast<u64>(gate_ms) * 1'000'000, [] { commit_cleanup_gate_open = true; });
    u64 start = m.now_ns();
    EXPECT_EQ(tracking_flip(d, d.fb(), false), 0);  // update 4
    return (m.now_ns() - start) / 1'000'000;
}

// After the stall, the third commit's own flip: under two frames.
constexpr u64 tracking_flip_slack_ms = 2 * 17;

}  // namespace

TEST_F(CommitTracking, ABlockingCommitStallsUntilTheCleanupOfTheCommitTwoBack)
{
    run_display(1, [&](commit_display& d) {
        u64 took = tracking_third_commit_ms(machine(), d, 300);
        EXPECT_GE(took, 300u);
        EXPECT_LE(took, 300 + tracking_flip_slack_ms);
        EXPECT_LT(tracking_pos("cleanup done 2"), tracking_pos("program 4"));
    });
    EXPECT_FALSE(board_has("timed out")) << board();
}

TEST_F(CommitTracking, TheStallOnTheCommitTwoBackEndsAfterTenSecondsWithAnError)
{
    run_display(1, [&](commit_display& d) {
        u64 took = tracking_third_commit_ms(machine(), d, -1);
        EXPECT_GE(took, 10'000u);
        EXPECT_LE(took, 10'000 + tracking_flip_slack_ms);
        EXPECT_TRUE(board_has("*ERROR* [CRTC:" + std::to_string(d.crtcs[0]->base.id) +
                              ":crtc-0] cleanup_done timed out"))
            << board();
        // The commit went on without that cleanup.
        EXPECT_LT(tracking_pos("program 4"), tracking_pos("cleanup done 2"));
    });
}

TEST_F(CommitTracking, TheOldFramebufferGoesAfterTheFlipThenCleanupDoneThenTheUpdate)
{
    run_display(1, [&](commit_display& d) {
        drm_kms_framebuffer* fb1 = d.fb();
        tracking_pipe_on(d, fb1);
        workqueue_drain(commit_cleanup_wq);
        commit_trace.clear();

        ASSERT_EQ(tracking_flip(d, d.fb(), true), 0);
        workqueue_drain(system_unbound_wq);
        workqueue_drain(commit_cleanup_wq);
        EXPECT_EQ(commit_trace, (std::vector<std::string>{"prepare plane-0 fb2", "program 2", "hw done 2",
                                                          "cleanup plane-0 fb1", "cleanup done 2", "free update 2"}));
    });
}

TEST_F(CommitTracking, AFailedPreparationCleansUpTheEarlierPlanesOnly)
{
    run_display(3, [&](commit_display& d) {
        drm_kms_atomic_state* s = d.update();
        for (int i = 0; i < 3; i++)
            d.set_pipe(s, i, d.fb());
        commit_failing_prepare = "plane-1";
        commit_prepare_error = -ENOMEM;
        EXPECT_EQ(d.commit(s, false), -ENOMEM);
        EXPECT_EQ(commit_trace, (std::vector<std::string>{"prepare plane-0 fb1", "prepare plane-1 fb2",
                                                          "cleanup plane-0 fb1", "free update 1"}));
        // Nothing was installed.
        for (drm_kms_crtc* crtc : d.crtcs)
            EXPECT_FALSE(crtc->state->active);
    });
}

TEST_F(CommitTracking, FlipsNeedNoWaitForDarkCrtcsCursorUpdatesAndObjectsWithoutACrtc)
{
    run_display(2, [&](commit_display& d) {
        // Pipe 0 runs; pipe 1 stays dark and its plane and connector have
        // no CRTC.
        tracking_pipe_on(d, d.fb());

        struct flip_case {
            const char* what;
            bool cursor;
            bool pipe0_flip_done_at_tracking;
        };
        static constexpr flip_case cases[] = {
            {"plain update", false, false},
            {"legacy cursor update", true, true},
        };
        for (const flip_case& c : cases) {
            SCOPED_TRACE(c.what);
            drm_kms_atomic_state* s = d.update();
            drm_kms_plane_state* p0 = drm_atomic_fetch_plane_state(s, d.planes[0]);
            ASSERT_FALSE(IS_ERR(p0));
            ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(s, d.crtcs[1])));
            drm_kms_plane_state* p1 = drm_atomic_fetch_plane_state(s, d.planes[1]);
            ASSERT_FALSE(IS_ERR(p1));
            drm_kms_connector_state* k1 = drm_atomic_fetch_connector_state(s, d.connectors[1]);
            ASSERT_FALSE(IS_ERR(k1));
            if (c.cursor)
                s->flags |= DRM_ATOMIC_LEGACY_CURSOR;

            ASSERT_EQ(drm_atomic_helper_track_commits(s, true), 0);
            drm_kms_crtc_state* c0 = drm_atomic_get_new_crtc_state(s, d.crtcs[0]);
            drm_kms_crtc_state* c1 = drm_atomic_get_new_crtc_state(s, d.crtcs[1]);
            EXPECT_EQ(completion_is_done(&c0->commit->flip_done), c.pipe0_flip_done_at_tracking);
            // An active CRTC's flip is paced by an event the helper made.
            EXPECT_EQ(c0->pending_vblank_event != nullptr, !c.pipe0_flip_done_at_tracking);
            EXPECT_EQ(s->crtcs[0].commit != nullptr, !c.pipe0_flip_done_at_tracking);
            EXPECT_TRUE(completion_is_done(&c1->commit->flip_done));
            EXPECT_EQ(c1->pending_vblank_event, nullptr);
            EXPECT_EQ(p0->commit, c0->commit);

            // The placeholder record stands for the objects without a CRTC
            // and is complete at hardware done.
            ASSERT_NE(s->fake_commit, nullptr);
            EXPECT_EQ(p1->commit, s->fake_commit);
            EXPECT_EQ(k1->commit, s->fake_commit);
            EXPECT_FALSE(completion_is_done(&s->fake_commit->hw_done));

            ASSERT_EQ(drm_atomic_helper_install_state(s, true), 0);
            drm_atomic_state_get(s);
            commit_tail(s);
            EXPECT_TRUE(completion_is_done(&s->fake_commit->hw_done));
            EXPECT_TRUE(completion_is_done(&s->fake_commit->flip_done));
            drm_atomic_state_put(s);
            drm_modeset_unlock_ctx_locks(&d.ctx);
            workqueue_drain(commit_cleanup_wq);
            EXPECT_TRUE(list_empty(&d.crtcs[1]->commit_list));
        }
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(CommitTracking, ASignalDuringTheStallOrAFailedRecordEndsTheCommitUnprogrammed)
{
    run_display(1, [&](commit_display& d) {
        tracking_pipe_on(d, d.fb());
        workqueue_drain(commit_cleanup_wq);
        commit_cleanup_gate_open = false;
        ASSERT_EQ(tracking_flip(d, d.fb(), false), 0);  // update 2: its cleanup held
        ASSERT_EQ(tracking_flip(d, d.fb(), false), 0);  // update 3

        // Update 4 would stall on update 2's cleanup: a pending signal ends
        // the wait at once, and the commit with it.
        zuv_task* me = zuv_current_task();
        me->thread_flags = TIF_SIGPENDING;
        u64 start = machine().now_ns();
        EXPECT_EQ(tracking_flip(d, d.fb(), false), -ERESTARTSYS);
        me->thread_flags = 0;
        EXPECT_LT(machine().now_ns() - start, 1'000'000u) << "no wait";
        EXPECT_EQ(tracking_pos("program 4"), commit_trace.size());
        commit_cleanup_gate_open = true;
        workqueue_drain(commit_cleanup_wq);

        // No memory for the commit record: -ENOMEM, nothing programmed.
        drm_kms_atomic_state* s = d.update();
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, d.planes[0]);
        ASSERT_FALSE(IS_ERR(ps));
        ps->fb = d.fb();
        std::vector<void*> taken = drain_size_class(machine(), sizeof(drm_kms_crtc_commit));
        machine().fail_calls("KernelAlloc", 1);
        size_t traced = commit_trace.size();
        EXPECT_EQ(d.commit(s, false), -ENOMEM);
        free_all(taken);
        for (size_t i = traced; i < commit_trace.size(); i++)
            EXPECT_EQ(commit_trace[i].rfind("program", 0), std::string::npos) << commit_trace[i];

        // The next update goes through.
        EXPECT_EQ(tracking_flip(d, d.fb(), false), 0);
    });
}
