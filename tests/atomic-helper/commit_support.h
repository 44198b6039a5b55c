// What the commit helper tests share: a test driver whose CRTCs, planes and
// connectors keep the fake display's states, whose vblanks come from an interrupt
// line the simulated machine raises once a frame, and whose commit follows
// the display driver's order: prepare framebuffers, track, install, then a
// tail (wait for the prior commits, sync the legacy fields on a modeset,
// program, wait for the flips, hardware done) and a cleanup work (release
// the framebuffers, cleanup done, drop the update).
#pragma once

#include "drm-core/kms_support.h"

#include "support/fake_display.h"
#include "support/host_threads.h"
#include "support/text_helpers.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_vblank.h>
#include <vantu/completion.h>
#include <vantu/delay.h>
#include <vantu/idr.h>
#include <vantu/interrupt.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <deque>
#include <string>
#include <vector>

// What the test driver's hooks saw, in order ("prepare plane-0 fb1").
inline std::vector<std::string> commit_trace;

// Vblank interrupts come from the test's line; the pipe has no counter of
// its own, so each interrupt counts one.
inline int commit_vblank_on(vmod::drm_kms_crtc*) { return 0; }
inline void commit_vblank_off(vmod::drm_kms_crtc*) {}

// The objects note their hooks as the mode-setting object tests' do; their
// states are the fake display's.
inline const vmod::drm_kms_crtc_funcs commit_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f = fake_keeps_states(test_crtc_funcs);
    f.vblank_irq_on = commit_vblank_on;
    f.vblank_irq_off = commit_vblank_off;
    return f;
}();
inline const vmod::drm_kms_plane_funcs commit_plane_funcs = fake_keeps_states(test_plane_funcs);
inline const vmod::drm_kms_connector_funcs commit_connector_funcs = fake_keeps_states(test_connector_funcs);

// Framebuffers are only compared and named here.
inline std::string commit_fb_name(const vmod::drm_kms_framebuffer* fb);

// prepare/cleanup hooks note the framebuffer; the failing plane's prepare
// returns commit_prepare_error.
inline std::string commit_failing_prepare;
inline int commit_prepare_error;

inline int commit_prepare_fb(vmod::drm_kms_plane* plane, vmod::drm_kms_plane_state* s)
{
    commit_trace.push_back(std::string("prepare ") + plane->name + " " + commit_fb_name(s->fb));
    return commit_failing_prepare == plane->name ? commit_prepare_error : 0;
}

inline void commit_cleanup_fb(vmod::drm_kms_plane* plane, vmod::drm_kms_plane_state* s)
{
    commit_trace.push_back(std::string("cleanup ") + plane->name + " " + commit_fb_name(s->fb));
}

inline const vmod::drm_kms_plane_helper_ops commit_plane_helpers = [] {
    vmod::drm_kms_plane_helper_ops h{};
    h.prepare_fb = commit_prepare_fb;
    h.cleanup_fb = commit_cleanup_fb;
    return h;
}();

// ---------------------------------------------------------------------------
// The test driver's commit.

// An update of the test driver, with the work item of its cleanup.
struct commit_update {
    vmod::drm_kms_atomic_state base;
    vmod::work_item cleanup_work;
    int serial;
};

inline int commit_serial;

inline vmod::drm_kms_atomic_state* commit_state_alloc(vmod::drm_dev* dev)
{
    auto* u = static_cast<commit_update*>(vmod::kzalloc(sizeof(commit_update), vmod::ALLOC_KERNEL));
    if (!u)
        return nullptr;
    if (vmod::drm_atomic_state_setup_default(dev, &u->base)) {
        vmod::kfree(u);
        return nullptr;
    }
    u->serial = ++commit_serial;
    return &u->base;
}

inline void commit_state_free(vmod::drm_kms_atomic_state* state)
{
    commit_trace.push_back("free update " +
                           std::to_string(vmod::container_of(state, &commit_update::base)->serial));
    vmod::drm_atomic_state_release_arrays(state);
    vmod::kfree(vmod::container_of(state, &commit_update::base));
}

// The cleanup works run one at a time in commit order; while the gate is
// closed they wait at it.
inline vmod::workqueue* commit_cleanup_wq;
inline bool commit_cleanup_gate_open = true;

inline void commit_cleanup_fn(vmod::work_item* work)
{
    commit_update* u = vmod::container_of(work, &commit_update::cleanup_work);
    while (!commit_cleanup_gate_open)
        vmod::msleep(10);
    vmod::drm_atomic_helper_release_plane_fbs(u->base.dev, &u->base);
    vmod::drm_atomic_helper_signal_cleanup_done(&u->base);
    commit_trace.push_back("cleanup done " + std::to_string(u->serial));
    vmod::drm_atomic_state_put(&u->base);
}

// Programming: a CRTC switched on gets its vblank back, one switched off
// loses it; the event goes out at the next vblank (at once when the CRTC
// stays dark).
inline void commit_program(vmod::drm_kms_atomic_state* state)
{
    vmod::drm_dev* dev = state->dev;
    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        vmod::drm_kms_crtc_entry* e = &state->crtcs[i];
        if (!e->ptr)
            continue;
        if (e->old_state->active && !e->new_state->active)
            vmod::drm_crtc_vblank_off(e->ptr);
        if (!e->old_state->active && e->new_state->active)
            vmod::drm_crtc_vblank_resume(e->ptr);
        vmod::drm_kms_vblank_event* ev = e->new_state->pending_vblank_event;
        if (!ev)
            continue;
        e->new_state->pending_vblank_event = nullptr;
        if (e->new_state->active && vmod::drm_crtc_vblank_get(e->ptr) == 0) {
            vmod::irq_lock_guard event_lock;
            vmod::drm_crtc_vblank_event_arm_next(e->ptr, ev);
        } else {
            vmod::irq_lock_guard event_lock;
            vmod::drm_crtc_deliver_vblank_event(e->ptr, ev);
        }
    }
    commit_trace.push_back("program " + std::to_string(vmod::container_of(state, &commit_update::base)->serial));
}

inline void commit_tail(vmod::drm_kms_atomic_state* state)
{
    vmod::drm_dev* dev = state->dev;
    vmod::drm_atomic_helper_await_prior_commits(state);
    bool modeset = false;
    for (int i = 0; i < dev->mode_config.num_crtc; i++)
        if (state->crtcs[i].ptr && vmod::drm_crtc_state_needs_modeset(state->crtcs[i].new_state))
            modeset = true;
    if (modeset)
        vmod::drm_atomic_helper_sync_legacy_state(dev, state);
    commit_program(state);
    vmod::drm_atomic_helper_await_flips(dev, state);
    vmod::drm_atomic_helper_signal_hw_done(state);
    commit_trace.push_back("hw done " + std::to_string(vmod::container_of(state, &commit_update::base)->serial));

    commit_update* u = vmod::container_of(state, &commit_update::base);
    vmod::work_item_setup(&u->cleanup_work, commit_cleanup_fn);
    vmod::queue_work_item(vmod::WORK_CPU_ANY, commit_cleanup_wq, &u->cleanup_work);
}

inline void commit_tail_fn(vmod::work_item* work)
{
    commit_tail(vmod::container_of(work, &vmod::drm_kms_atomic_state::commit_work));
}

inline int commit_driver_commit(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    int ret = vmod::drm_atomic_helper_prepare_plane_fbs(dev, state);
    if (ret)
        return ret;
    ret = vmod::drm_atomic_helper_track_commits(state, nonblock);
    if (!ret)
        ret = vmod::drm_atomic_helper_install_state(state, true);
    if (ret) {
        vmod::drm_atomic_helper_release_plane_fbs(dev, state);
        return ret;
    }
    // The cleanup work drops this reference.
    vmod::drm_atomic_state_get(state);
    if (nonblock) {
        vmod::work_item_setup(&state->commit_work, commit_tail_fn);
        vmod::queue_work_item(vmod::WORK_CPU_ANY, vmod::system_unbound_wq, &state->commit_work);
    } else {
        commit_tail(state);
    }
    return 0;
}

inline const vmod::drm_kms_config_funcs commit_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.atomic_commit = commit_driver_commit;
    f.atomic_state_alloc = commit_state_alloc;
    f.atomic_state_free = commit_state_free;
    return f;
}();

// ---------------------------------------------------------------------------
// The display: pipes of one primary plane, one encoder and one connector
// each; a vblank interrupt line raised every frame while the test runs.

inline constexpr vmod::u32 commit_vblank_line = 11;
inline constexpr vmod::u64 commit_frame_ns = 16'666'667;

struct commit_display {
    kms_objects objs;
    std::vector<vmod::drm_kms_crtc*> crtcs;
    std::vector<vmod::drm_kms_plane*> planes;
    std::vector<vmod::drm_kms_encoder*> encoders;
    std::vector<vmod::drm_kms_connector*> connectors;
    std::deque<vmod::drm_kms_framebuffer> fbs;
    vmod::drm_dev* dev = nullptr;
    vmod::drm_kms_acquire_ctx ctx;
    bool ticking = false;
    vmod::u32 vblanks = 0;  // interrupts taken

    static vmod::irq_result vblank_irq(vmod::u32, void* arg)
    {
        auto* d = static_cast<commit_display*>(arg);
        d->vblanks++;
        for (vmod::drm_kms_crtc* crtc : d->crtcs)
            if (crtc->state->active)
                vmod::drm_crtc_vblank_irq(crtc);
        return vmod::IRQ_HANDLED;
    }

    // Every frame the machine raises the line, until stop().
    void tick(sim::machine& m)
    {
        if (!ticking)
            return;
        m.raise_irq(commit_vblank_line);
        m.schedule_in(commit_frame_ns, [this, &m] { tick(m); });
    }

    void build(sim::machine& m, vmod::drm_dev* d, int pipes)
    {
        dev = d;
        dev->mode_config.funcs = &commit_config_funcs;
        commit_trace.clear();
        commit_serial = 0;
        commit_cleanup_gate_open = true;
        commit_failing_prepare.clear();
        for (int i = 0; i < pipes; i++) {
            vmod::drm_kms_plane* p = objs.plane(dev, vmod::DRM_PLANE_TYPE_PRIMARY, 1u << i);
            p->funcs = &commit_plane_funcs;
            p->helper_private = &commit_plane_helpers;
            planes.push_back(p);
        }
        for (int i = 0; i < pipes; i++) {
            vmod::drm_kms_crtc* c = objs.crtc(dev, planes[i], nullptr, &commit_crtc_funcs);
            vmod::list_init(&c->commit_list);  // as CRTC set-up leaves it
            crtcs.push_back(c);
            encoders.push_back(objs.encoder(dev, 1u << i, 0));
            vmod::list_init(&encoders.back()->bridge_chain);  // no bridges
            vmod::drm_kms_connector* k = objs.connector(dev, "DP-" + std::to_string(i + 1));
            k->funcs = &commit_connector_funcs;
            // Indices from the pool, as connector set-up takes them.
            int index = vmod::ida_alloc_in_range(&dev->mode_config.connector_ida, 0, 31, vmod::ALLOC_KERNEL);
            ASSERT_GE(index, 0);
            k->index = static_cast<vmod::u32>(index);
            connectors.push_back(k);
        }
        for (int i = 0; i < pipes; i++) {
            fake_crtc_state_attach(crtcs[i]);
            fake_plane_state_attach(planes[i]);
            fake_connector_state_attach(connectors[i]);
        }
        ASSERT_EQ(vmod::drm_vblank_setup(dev, static_cast<vmod::u32>(pipes)), 0);
        for (vmod::drm_kms_crtc* c : crtcs)
            vmod::drm_crtc_vblank_reset_state(c);
        commit_cleanup_wq = vmod::workqueue_create("commit-cleanup", vmod::WQ_ORDERED, 1);
        ASSERT_NE(commit_cleanup_wq, nullptr);
        ASSERT_EQ(vmod::request_threaded_irq_line(commit_vblank_line, vblank_irq, nullptr, 0, "vblank", this), 0);
        ticking = true;
        m.schedule_in(commit_frame_ns, [this, &m] { tick(m); });
        vmod::drm_modeset_acquire_ctx_init(&ctx, 0);
    }

    vmod::drm_kms_framebuffer* fb()
    {
        return &fbs.emplace_back();
    }

    // A new update with the caller's acquire context.
    vmod::drm_kms_atomic_state* update()
    {
        vmod::drm_kms_atomic_state* state = vmod::drm_atomic_state_create(dev);
        EXPECT_NE(state, nullptr);
        state->acquire_ctx = &ctx;
        return state;
    }

    // Pipe i on (with fb, its connector routed) or off in the update.
    void set_pipe(vmod::drm_kms_atomic_state* state, int i, vmod::drm_kms_framebuffer* fb)
    {
        vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(state, crtcs[i]);
        ASSERT_FALSE(vmod::IS_ERR(cs));
        vmod::drm_kms_plane_state* ps = vmod::drm_atomic_fetch_plane_state(state, planes[i]);
        ASSERT_FALSE(vmod::IS_ERR(ps));
        vmod::drm_kms_connector_state* ks = vmod::drm_atomic_fetch_connector_state(state, connectors[i]);
        ASSERT_FALSE(vmod::IS_ERR(ks));
        bool on = fb != nullptr;
        if (cs->active != on)
            cs->changed |= vmod::DRM_CRTC_ACTIVE_CHANGED;
        if (cs->enable != on)
            cs->changed |= vmod::DRM_CRTC_MODE_CHANGED;
        cs->enable = cs->active = on;
        // 1920x1080 at 60 Hz, the frame the vblank line keeps.
        vmod::drm_kms_mode mode{};
        if (on) {
            mode.clock = mode.crtc_clock = 148500;
            mode.hdisplay = mode.crtc_hdisplay = 1920;
            mode.htotal = mode.crtc_htotal = 2200;
            mode.vdisplay = mode.crtc_vdisplay = 1080;
            mode.vtotal = mode.crtc_vtotal = 1125;
        }
        cs->mode = mode;
        cs->adjusted_mode = mode;
        cs->plane_mask = on ? vmod::drm_plane_mask(planes[i]) : 0;
        ps->crtc = on ? crtcs[i] : nullptr;
        ps->fb = fb;
        // Routed through the core, which takes the state's reference on
        // its connector.
        ASSERT_EQ(vmod::drm_atomic_connector_state_link_crtc(ks, on ? crtcs[i] : nullptr), 0);
        ks->routed_encoder = on ? encoders[i] : nullptr;
    }

    // A commit of the test driver; the caller's reference on the update
    // goes.
    int commit(vmod::drm_kms_atomic_state* state, bool nonblock)
    {
        int ret = commit_driver_commit(dev, state, nonblock);
        vmod::drm_atomic_state_put(state);
        vmod::drm_modeset_unlock_ctx_locks(&ctx);
        return ret;
    }

    // Lets every pending commit finish, then stops the vblank source and
    // frees the current states.
    void finish()
    {
        commit_cleanup_gate_open = true;
        vmod::workqueue_drain(vmod::system_unbound_wq);
        vmod::workqueue_drain(commit_cleanup_wq);
        vmod::drm_modeset_acquire_ctx_fini(&ctx);
        ticking = false;
        vmod::free_irq_line(commit_vblank_line, this);
        vmod::workqueue_destroy(commit_cleanup_wq);
        for (size_t i = 0; i < crtcs.size(); i++) {
            if (crtcs[i]->state->active)
                vmod::drm_crtc_vblank_off(crtcs[i]);
            fake_crtc_destroy_state(crtcs[i], crtcs[i]->state);
            fake_plane_destroy_state(planes[i], planes[i]->state);
            fake_connector_destroy_state(connectors[i], connectors[i]->state);
            crtcs[i]->state = nullptr;
            planes[i]->state = nullptr;
            connectors[i]->state = nullptr;
        }
    }
};

inline commit_display* commit_current_display;

inline std::string commit_fb_name(const vmod::drm_kms_framebuffer* fb)
{
    if (!fb)
        return "none";
    if (commit_current_display)
        for (size_t i = 0; i < commit_current_display->fbs.size(); i++)
            if (&commit_current_display->fbs[i] == fb)
                return "fb" + std::to_string(i + 1);
    return "fb?";
}

class CommitTest : public KmsTest {
protected:
    // body runs with the display built; pending commits finish after it.
    // The display outlives the machine, whose frame events point at it.
    void run_display(int pipes, std::function<void(commit_display&)> body, vmod::u32 mask = 0)
    {
        commit_current_display = &display;
        run_kms(
            [&](vmod::drm_dev* dev) {
                display.build(machine(), dev, pipes);
                body(display);
                display.finish();
            },
            mask);
    }

    void TearDown() override
    {
        KmsTest::TearDown();
        commit_current_display = nullptr;
    }

    commit_display display;
};
