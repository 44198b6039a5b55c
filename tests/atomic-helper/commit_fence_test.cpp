// Plane fences: a plane without a prepare hook takes the exclusive fence of
// its framebuffer's buffer (unless the client gave one), and the generic
// commit shows nothing before that fence has signalled: a blocking commit
// waits for it before installing, a nonblocking one in its tail.
#include "commit_support.h"

#include "dma-buf/fence_support.h"

#include <drm/drm_gem.h>
#include <vantu/dma-resv.h>

using namespace vmod;

namespace {

// Only the programming hooks: framebuffers are prepared the default way.
void fence_plane_update(drm_kms_plane* p, drm_kms_atomic_state*)
{
    commit_trace.push_back(std::string("update ") + p->name);
}

const drm_kms_plane_helper_ops fence_plane_helpers = [] {
    drm_kms_plane_helper_ops h{};
    h.atomic_update = fence_plane_update;
    return h;
}();

// The CRTC has no vblank here: its event goes out at the flush.
void fence_crtc_flush(drm_kms_crtc* crtc, drm_kms_atomic_state* state)
{
    drm_kms_crtc_state* cs = drm_atomic_get_new_crtc_state(state, crtc);
    if (!cs->pending_vblank_event)
        return;
    irq_lock_guard event_lock;
    drm_crtc_deliver_vblank_event(crtc, cs->pending_vblank_event);
    cs->pending_vblank_event = nullptr;
}

const drm_kms_crtc_helper_ops fence_crtc_helpers = [] {
    drm_kms_crtc_helper_ops h{};
    h.atomic_flush = fence_crtc_flush;
    return h;
}();

// A framebuffer whose buffer's reservation holds an exclusive fence.
struct fence_buffer {
    drm_gem_obj obj{};
    drm_kms_framebuffer* fb = nullptr;
    dma_fence_base* fence = nullptr;

    void make(commit_display& d)
    {
        dma_resv_setup(&obj.own_resv);
        obj.resv = &obj.own_resv;
        fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        dma_resv_set_exclusive(obj.resv, fence);
        fb = d.fb();
        fb->obj[0] = &obj;
    }

    void release()
    {
        dma_resv_teardown(obj.resv);
        dma_fence_drop(fence);
    }
};

// The fence signals ms later, from a thread of its own.
void fence_signal_later(sim::machine& m, dma_fence_base* fence, u32 ms)
{
    spawn(m, "producer", [fence, ms] {
        msleep(ms);
        dma_fence_mark_signaled(fence);
    });
}

}  // namespace

using CommitFence = CommitTest;

TEST_F(CommitFence, ABlockingCommitShowsTheFramebufferOnlyAfterItsFenceSignalled)
{
    run_display(1, [&](commit_display& d) {
        d.planes[0]->helper_private = &fence_plane_helpers;
        d.crtcs[0]->helper_private = &fence_crtc_helpers;
        fence_buffer buf;
        buf.make(d);
        u32 refs_before = refs(buf.fence);

        drm_kms_atomic_state* s = d.update();
        d.set_pipe(s, 0, buf.fb);
        fence_signal_later(machine(), buf.fence, 200);
        u64 start = machine().now_ns();
        commit_trace.clear();
        ASSERT_EQ(drm_atomic_helper_run_commit(d.dev, s, false), 0);
        // The state was installed and programmed after the signal.
        EXPECT_GE(machine().now_ns() - start, 200'000'000u);
        EXPECT_EQ(commit_trace, (std::vector<std::string>{"update plane-0"}));
        EXPECT_EQ(d.planes[0]->state->in_fence, nullptr);
        drm_atomic_state_put(s);
        drm_modeset_unlock_ctx_locks(&d.ctx);
        EXPECT_EQ(refs(buf.fence), refs_before);
        buf.release();
    });
}

TEST_F(CommitFence, ANonblockingCommitWaitsForTheFenceInItsTailAndAClientFenceIsKept)
{
    struct fence_case {
        const char* what;
        bool client_fence;
    };
    static constexpr fence_case cases[] = {
        {"the buffer's fence", false},
        {"the client's own fence", true},
    };
    run_display(1, [&](commit_display& d) {
        d.planes[0]->helper_private = &fence_plane_helpers;
        d.crtcs[0]->helper_private = &fence_crtc_helpers;
        for (const fence_case& c : cases) {
            SCOPED_TRACE(c.what);
            fence_buffer buf;
            buf.make(d);
            dma_fence_base* client = c.client_fence ? test_fence_new(dma_fence_alloc_contexts(1), 1) : nullptr;
            dma_fence_base* awaited = client ? client : buf.fence;
            u32 buffer_refs = refs(buf.fence);

            drm_kms_atomic_state* s = d.update();
            d.set_pipe(s, 0, buf.fb);
            drm_atomic_get_new_plane_state(s, d.planes[0])->in_fence = dma_fence_take(client);
            commit_trace.clear();
            ASSERT_EQ(drm_atomic_helper_run_commit(d.dev, s, true), 0);
            drm_atomic_state_put(s);
            drm_modeset_unlock_ctx_locks(&d.ctx);

            // Installed, holding the fence it waits for; nothing programmed.
            EXPECT_EQ(d.planes[0]->state->in_fence, awaited);
            EXPECT_EQ(refs(buf.fence), buffer_refs + (client ? 0u : 1u));
            msleep(100);
            EXPECT_TRUE(commit_trace.empty());

            dma_fence_mark_signaled(awaited);
            workqueue_drain(system_unbound_wq);
            // Programmed, and the tail let the update go.
            EXPECT_EQ(commit_trace, (std::vector<std::string>{"update plane-0", "free update " +
                                                                                    std::to_string(commit_serial)}));
            EXPECT_EQ(d.planes[0]->state->in_fence, nullptr);
            EXPECT_EQ(refs(buf.fence), buffer_refs);

            // Off again for the next case.
            s = d.update();
            d.set_pipe(s, 0, nullptr);
            ASSERT_EQ(drm_atomic_helper_run_commit(d.dev, s, false), 0);
            drm_atomic_state_put(s);
            drm_modeset_unlock_ctx_locks(&d.ctx);
            dma_fence_drop(client);
            buf.release();
        }
    });
}
