// GuC submission on a simulated TGL: a context's request goes through the
// GuC's registration and scheduling actions and runs on the render engine;
// the last unpin switches scheduling off through the GuC's handshake and
// the last reference deregisters; an idle context's id is stolen (the GuC
// deregisters it before the new owner registers); with no id left a request
// fails with -EAGAIN; a context reset reported by the GuC rewinds the
// context and its work runs again; the GuC's messages are checked for their
// length and id. Recovery: a banned context is preempted off its engine, a
// cancelled request is skipped and its context runs on, a raised priority
// reaches the GuC as a band, and a wedge after the GuC's channel died fails
// every request.
#include "gt/uc_fixture.h"
#include "support/execlists_rig.h"
#include "support/gt_backend.h"

#include "drivers/gpu/drm/vyra/gt/gen8_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_debugfs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include "gpu/gpu.h"

#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>

#include <algorithm>

using namespace vmod;

namespace {

constexpr u32 wait_limit_ms = 2000;

// The GuC's context actions, as its firmware numbers them.
constexpr u32 act_sched_mode = 0x1001;
constexpr u32 act_priority = 0x1005;
constexpr u32 act_preempt_timeout = 0x1007;

using action_list = std::vector<std::vector<u32>>;

// Waits (virtual time) until cond holds: whether it did.
template <typename Cond>
bool settle_until(Cond cond)
{
    for (u32 waited = 0; waited < wait_limit_ms; waited++) {
        if (cond())
            return true;
        msleep(1);
    }
    return cond();
}

// A request on the context, queued, with the caller's reference: its
// initial breadcrumb, then `nops` no-ops.
vyra_request* guc_request(intel_context* ce, u32 nops = 4)
{
    vyra_request* rq = vyra_request_new_on_context(ce);
    if (IS_ERR(rq))
        return rq;
    int err = rq->engine->emit_start_breadcrumb(rq);
    u32* cs = err ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

}  // namespace

class GucSubmission : public Uc {
protected:
    // body runs with the GuC loaded for submission and the engines of the
    // mask (the render engine unless asked) on the GuC back end; the GuC's
    // interrupt is pumped. body gets the mask's first engine.
    void run_submission(std::function<void(vyra_device*, vyra_guc*, gt_engine*)> body, u32 engines = 1u << RCS0)
    {
        use_machine(uc_test::tgl_gpu, uc_test::tgl_bridge);
        run_uc(1, [&](vyra_device* dev, vyra_uc* uc) {
            uc_test::irq_pump pump(&uc->guc.ct);
            bring_up(uc);
            ASSERT_TRUE(intel_guc_submission_is_used(&uc->guc));
            ASSERT_TRUE(gt_test::setup_engines(dev, engines));
            gt_test::execlists_rig rig;
            vyra_gt* gt = to_gt(dev);
            rig.smem = vyra_gem_shmem_region_setup(dev, INTEL_MEMORY_SYSTEM, 0);
            ASSERT_FALSE(IS_ERR(rig.smem));
            dev->mm.regions[INTEL_REGION_SMEM] = rig.smem;
            intel_uncore_fw_get(&dev->uncore, FORCEWAKE_ALL);
            gt_engine* first = nullptr;
            for (u32 id = 0; id < VYRA_NUM_ENGINES; id++) {
                if (!(engines >> id & 1))
                    continue;
                gt_engine* e = gt_test::engine(dev, id);
                ASSERT_NE(e, nullptr) << "engine " << id;
                first = first ? first : e;
                e->context_size = intel_engine_image_size(gt, e->engine_class);
                e->props.timeslice_duration_ms = 1;
                ASSERT_EQ(intel_guc_engine_setup(e), 0);
                e->install_submission(e);
                int dwords = intel_engine_measure_breadcrumb(e);
                ASSERT_GT(dwords, 0);
                e->final_breadcrumb_dwords = static_cast<u32>(dwords);
                ASSERT_EQ(e->restart(e), 0);
            }
            body(dev, &uc->guc, first);
            (void)gt_flush_submission(gt);
            intel_uncore_fw_put(&dev->uncore, FORCEWAKE_ALL);
            for (u32 id = 0; id < VYRA_NUM_ENGINES; id++)
                if (engines >> id & 1)
                    lrc_free_wa_batch(gt_test::engine(dev, id));
            gt_test::teardown_engines(dev);
            workqueue_wait_idle(system_unbound_wq);
            dev->mm.regions[INTEL_REGION_SMEM] = nullptr;
            gpu_memory_region_put(rig.smem);
        });
    }

    // The request ran: its breadcrumb passed (the user interrupt is not
    // wired here, so its signaler is run by hand), and it retired.
    bool ran(vyra_request* rq)
    {
        bool done = settle_until([&] { return vyra_request_completed(rq); });
        gt_signaler_queue(rq->engine->breadcrumbs);
        gt_test::retire_upto(rq);
        return done;
    }

    bool owed_nothing(vyra_guc* guc)
    {
        return settle_until([&] { return __atomic_load_n(&guc->owed_replies, __ATOMIC_ACQUIRE) == 0; });
    }

    // Leaves the channel one dword short of the G2H room a context's first
    // scheduling enable asks for (4); the room to give back.
    u32 take_g2h_room(vyra_guc_ct* ct)
    {
        irq_lock_guard locked;
        u32 room = ct->g2h.space_dwords;
        ct->g2h.space_dwords = 3;
        return room;
    }

    void give_g2h_room(vyra_guc_ct* ct, u32 room)
    {
        irq_lock_guard locked;
        ct->g2h.space_dwords = room;
    }

    // Unpins and drops a test's context; the GuC owes nothing after either.
    void release_context(vyra_guc* guc, intel_context* ce)
    {
        intel_context_unpin(ce);
        EXPECT_TRUE(owed_nothing(guc)) << "after the unpin";
        intel_context_put(ce);
        EXPECT_TRUE(owed_nothing(guc)) << "after the release";
    }

    // The GuC's H2G requests read so far: a mark for actions_since.
    usize h2g_mark() { return guc().h2g().size(); }

    // The requests of the given actions about context `id` the GuC read
    // after `mark`, each as {action, payload...}; the GuC reads them a
    // little after they were sent: at least `count` are waited for.
    action_list actions_since(usize mark, u16 id, std::initializer_list<u32> kinds, usize count = 0)
    {
        action_list out;
        settle_until([&] { return actions_read(mark, id, kinds, out) >= count; });
        return out;
    }
    usize actions_read(usize mark, u16 id, std::initializer_list<u32> kinds, action_list& out)
    {
        out.clear();
        const auto& seen = guc().h2g();
        for (usize i = mark; i < seen.size(); i++) {
            const auto& m = seen[i];
            if (m.payload.empty() || m.payload[0] != id || std::find(kinds.begin(), kinds.end(), m.action) == kinds.end())
                continue;
            out.push_back({m.action});
            out.back().insert(out.back().end(), m.payload.begin(), m.payload.end());
        }
        return out.size();
    }

    // A context whose first request hangs the render engine among its
    // no-ops (on the ring, started) and a second request behind it.
    struct hung_pair {
        intel_context* ce = nullptr;
        vyra_request* hung = nullptr;
        vyra_request* behind = nullptr;
    };
    hung_pair hang_render(gt_engine* e)
    {
        hung_pair p;
        p.ce = gt_test::pinned_context(e);
        if (!p.ce)
            return p;
        sim::gpu::cs_engine* hw = gpu().gt().engine(0);
        hw->hang_after(64);
        p.hung = guc_request(p.ce, 200);
        p.behind = guc_request(p.ce);
        if (IS_ERR(p.hung) || IS_ERR(p.behind) ||
            !settle_until([&] { return vyra_request_started(p.hung) && hw->hung(); }))
            p.hung = p.behind = nullptr;
        return p;
    }
    void drop(hung_pair& p, vyra_guc* uc_guc)
    {
        vyra_request_put(p.hung);
        vyra_request_put(p.behind);
        intel_context_unpin(p.ce);
        EXPECT_TRUE(owed_nothing(uc_guc));
        intel_context_put(p.ce);
        EXPECT_TRUE(owed_nothing(uc_guc));
    }
};

TEST_F(GucSubmission, ARequestIsRegisteredScheduledAndItsContextDisabledAtTheLastUnpin)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq = guc_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        u16 id = ce->guc_id;
        ASSERT_NE(id, GUC_INVALID_CONTEXT_ID);
        EXPECT_TRUE(ran(rq)) << "the GuC ran the context on its engine";
        EXPECT_EQ(rq->fence.error, 0);
        EXPECT_TRUE(guc().context_registered(id));
        EXPECT_TRUE(guc().scheduling_enabled(id)) << "the first submission enabled scheduling";
        EXPECT_GE(guc().runs_of(id), 1u);

        // A second request only names the context.
        vyra_request* again = guc_request(ce);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_TRUE(ran(again));
        EXPECT_GE(guc().runs_of(id), 2u);
        vyra_request_put(again);
        vyra_request_put(rq);

        // The last unpin: scheduling off, the pins go with the GuC's reply.
        intel_context_unpin(ce);
        EXPECT_TRUE(owed_nothing(uc_guc));
        EXPECT_FALSE(guc().scheduling_enabled(id));
        EXPECT_TRUE(settle_until([&] { return !intel_context_is_pinned(ce); }));
        EXPECT_TRUE(guc().context_registered(id)) << "an idle context keeps its id and registration";

        // The last reference deregisters it.
        intel_context_put(ce);
        EXPECT_TRUE(owed_nothing(uc_guc));
        EXPECT_FALSE(guc().context_registered(id));
        EXPECT_TRUE(guc().refusals().empty()) << guc().refusals().front();
    });
}

// The GuC's debug files with submission on: "guc_info" carries the
// submission state between the channel's and the policies', and
// "guc_registered_contexts" lists the registered contexts.
TEST_F(GucSubmission, TheDebugFilesShowTheSubmissionStateAndTheRegisteredContexts)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq = guc_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(ran(rq));
        EXPECT_TRUE(owed_nothing(uc_guc));
        vyra_request_put(rq);

        const uc_debugfs_table* files = intel_guc_debugfs_table();
        ASSERT_EQ(files->count, 3u);
        EXPECT_STREQ(files->rows[1].name, "guc_registered_contexts");
        EXPECT_EQ(intel_guc_debugfs_register(uc_guc, nullptr), 0b111u);

        std::string info = uc_test::dump_text([&](drm_print_sink* p) { EXPECT_EQ(files->rows[0].show(uc_guc, p), 0); });
        usize ct = info.find("CT enabled\n");
        usize state = info.find("GuC Number Outstanding Submission G2H: 0\nGuC tasklet count: 0\n\n"
                                "Requests in GuC submit tasklet:\n\n");
        usize policies = info.find("Global scheduling policies:\n");
        ASSERT_NE(state, std::string::npos) << info;
        EXPECT_LT(ct, state) << info;
        EXPECT_LT(state, policies) << info;

        std::string table = uc_test::dump_text([&](drm_print_sink* p) { EXPECT_EQ(files->rows[1].show(uc_guc, p), 0); });
        std::string head = "GuC lrc descriptor " + std::to_string(ce->guc_id) + ":\n";
        usize at = table.find(head);
        ASSERT_NE(at, std::string::npos) << table;
        for (const char* line : {"\t\tContext Pin Count: 1\n", "\t\tGuC ID Ref Count: 0\n",
                                 "\t\tNumber requests in priority band[3]: 0\n"})
            EXPECT_NE(table.find(line, at), std::string::npos) << line << table;
        release_context(uc_guc, ce);
    });
}

TEST_F(GucSubmission, AnIdleContextsIdIsStolenAndWithNoneLeftARequestFailsWithEagain)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        intel_context* idle = gt_test::pinned_context(e);
        ASSERT_NE(idle, nullptr);
        vyra_request* rq = guc_request(idle);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(ran(rq));
        vyra_request_put(rq);
        u16 id = idle->guc_id;
        intel_context_unpin(idle);
        ASSERT_TRUE(owed_nothing(uc_guc));

        // Every other id is taken.
        u32 taken = 0;
        while (ida_alloc_in_range(&uc_guc->id_pool, 0, GUC_MAX_CONTEXT_ID, ALLOC_KERNEL) >= 0)
            taken++;
        EXPECT_EQ(taken, GUC_MAX_CONTEXT_ID) << "all but the idle context's id";

        intel_context* thief = gt_test::pinned_context(e);
        ASSERT_NE(thief, nullptr);
        u32 runs = guc().runs_of(id);
        rq = guc_request(thief);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_EQ(thief->guc_id, id) << "the idle context's id was stolen";
        EXPECT_EQ(idle->guc_id, GUC_INVALID_CONTEXT_ID);
        EXPECT_TRUE(ran(rq)) << "registered after the GuC confirmed the deregistration";
        EXPECT_GT(guc().runs_of(id), runs);
        vyra_request_put(rq);

        // No id is free and no context is idle.
        intel_context* late = gt_test::pinned_context(e);
        ASSERT_NE(late, nullptr);
        vyra_request* none = vyra_request_new_on_context(late);
        ASSERT_TRUE(IS_ERR(none));
        EXPECT_EQ(PTR_ERR(none), -EAGAIN);

        for (u32 i = 0; i <= GUC_MAX_CONTEXT_ID; i++)
            if (i != id)
                ida_free(&uc_guc->id_pool, i);
        gt_test::release_context(late);
        intel_context_unpin(thief);
        EXPECT_TRUE(owed_nothing(uc_guc));
        intel_context_put(thief);
        intel_context_put(idle);
        EXPECT_TRUE(owed_nothing(uc_guc));
        EXPECT_FALSE(guc().context_registered(id));
    });
}

TEST_F(GucSubmission, AContextResetFromTheGucRewindsAndResubmits)
{
    run_submission([&](vyra_device* dev, vyra_guc* uc_guc, gt_engine* e) {
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        sim::gpu::cs_engine* hw = gpu().gt().engine(0);
        // It hangs among its no-ops, after its initial breadcrumb.
        hw->hang_after(64);
        vyra_request* hung = guc_request(ce, 200);
        vyra_request* behind = guc_request(ce);
        ASSERT_FALSE(IS_ERR(hung));
        ASSERT_FALSE(IS_ERR(behind));
        u16 id = ce->guc_id;
        ASSERT_TRUE(settle_until([&] { return vyra_request_started(hung) && hw->hung(); }));
        EXPECT_FALSE(vyra_request_completed(hung));
        u32 runs = guc().runs_of(id);
        u32 resets = dev->gpu_error.engine_reset_count[0];

        ASSERT_TRUE(guc().reset_context(id));
        EXPECT_TRUE(ran(hung));
        EXPECT_TRUE(ran(behind));
        EXPECT_EQ(hung->fence.error, -EIO) << "the guilty request";
        EXPECT_EQ(behind->fence.error, 0) << "the innocent one ran again";
        EXPECT_GT(guc().runs_of(id), runs) << "the context was submitted again";
        EXPECT_EQ(dev->gpu_error.engine_reset_count[0], resets + 1);
        EXPECT_EQ(e->hung.context, ce);
        vyra_request_put(hung);
        vyra_request_put(behind);
        release_context(uc_guc, ce);
    });
}

TEST_F(GucSubmission, MessagesOfTheWrongLengthOrForUnknownContextsAreRefused)
{
    struct message_case {
        const char* name;
        int (*handler)(vyra_guc*, const u32*, u32);
        std::vector<u32> payload;
        const char* line;
    };
    const message_case cases[] = {
        {"deregistration done, empty", guc_g2h_deregister_done, {}, "Invalid length 0"},
        {"scheduling done, one dword", guc_g2h_sched_done, {3}, "Invalid length 1"},
        {"context reset, two dwords", guc_g2h_context_reset, {3, 0}, "Invalid length 2"},
        {"engine failure, two dwords", guc_g2h_engine_failure, {0, 0}, "Invalid length 2"},
        {"engine failure, four dwords", guc_g2h_engine_failure, {0, 0, 0, 0}, "Invalid length 4"},
        {"id out of range", guc_g2h_context_reset, {65535}, "Invalid desc_idx 65535"},
        {"id never registered", guc_g2h_sched_done, {77, 1}, "Context is NULL, desc_idx 77"},
        {"no such engine", guc_g2h_engine_failure, {0, 5, 1}, "Invalid engine 0:5"},
    };
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        for (const message_case& c : cases) {
            SCOPED_TRACE(c.name);
            usize at = board().size();
            EXPECT_EQ(c.handler(uc_guc, c.payload.data(), static_cast<u32>(c.payload.size())), -EPROTO);
            EXPECT_NE(board().find(std::string("[drm] *ERROR* ") + c.line, at), std::string::npos) << board();
        }

        // A mode-done reply for a context with nothing pending.
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq = guc_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(ran(rq));
        vyra_request_put(rq);
        ASSERT_TRUE(owed_nothing(uc_guc));
        const u32 done[] = {ce->guc_id, 1};
        usize at = board().size();
        EXPECT_EQ(guc_g2h_sched_done(uc_guc, done, 2), -EPROTO);
        EXPECT_NE(board().find("[drm] *ERROR* Bad context sched_state 0x", at), std::string::npos) << board();
        release_context(uc_guc, ce);
    });
}

// A virtual engine over the two video engines: its siblings in engine-id
// order; the GuC registers the context with both engines in its
// descriptor's mask and runs its request on one of them. A sibling named
// twice, or siblings of two classes, are refused.
TEST_F(GucSubmission, AVirtualContextNamesEverySiblingToTheGuc)
{
    run_submission(
        [&](vyra_device* dev, vyra_guc* uc_guc, gt_engine*) {
            gt_engine* vcs0 = gt_test::engine(dev, VCS0);
            gt_engine* vcs2 = gt_test::engine(dev, VCS2);
            gt_engine* pair[] = {vcs2, vcs0};
            intel_context* ce = intel_engine_new_virtual_context(pair, 2);
            ASSERT_FALSE(IS_ERR(ce)) << PTR_ERR(ce);
            gt_engine* ve = ce->engine;
            EXPECT_STREQ(ve->name, "v1x2");
            EXPECT_EQ(ve->mask, vcs0->mask | vcs2->mask);
            EXPECT_EQ(ce->ops->get_sibling(ve, 0), vcs0) << "siblings in engine-id order";
            EXPECT_EQ(ce->ops->get_sibling(ve, 1), vcs2);
            EXPECT_EQ(ce->ops->get_sibling(ve, 2), nullptr);

            ASSERT_EQ(intel_context_pin(ce), 0);
            vyra_request* rq = guc_request(ce);
            ASSERT_FALSE(IS_ERR(rq));
            u16 id = ce->guc_id;
            EXPECT_TRUE(ran(rq));
            EXPECT_EQ(rq->fence.error, 0);
            bool named = false;
            for (const auto& c : guc().contexts())
                if (c.id == id) {
                    named = true;
                    EXPECT_EQ(c.cls, 1u) << "the video class";
                    EXPECT_EQ(c.engines, 0x5u) << "instances 0 and 2";
                    EXPECT_TRUE(c.enabled);
                    EXPECT_GE(c.runs, 1u);
                }
            EXPECT_TRUE(named) << "the GuC knows the virtual context";
            vyra_request_put(rq);
            release_context(uc_guc, ce);
            EXPECT_FALSE(guc().context_registered(id)) << "deregistered with its last reference";
            EXPECT_TRUE(guc().refusals().empty()) << guc().refusals().front();

            gt_engine* twice[] = {vcs0, vcs0};
            gt_engine* mixed[] = {vcs0, gt_test::engine(dev, RCS0)};
            for (auto* bad : {twice, mixed}) {
                intel_context* refused = intel_engine_new_virtual_context(bad, 2);
                ASSERT_TRUE(IS_ERR(refused));
                EXPECT_EQ(PTR_ERR(refused), -EINVAL);
            }
        },
        1u << RCS0 | 1u << VCS0 | 1u << VCS2);
}

TEST(GucPriority, RequestPrioritiesMapToFourBands)
{
    struct band_case {
        s32 priority;
        u8 band;
    };
    const band_case cases[] = {
        {1026, 0}, {1025, 1}, {1, 1}, {0, 2}, {-1, 3}, {VYRA_PRIORITY_INVALID, 3},
    };
    for (const band_case& c : cases)
        EXPECT_EQ(intel_guc_priority_band(c.priority), c.band) << c.priority;
}

// A banned context still running on its engine (as closing a GEM context
// that may not persist bans its contexts): its preemption timeout drops to
// 1 us before its scheduling is switched off, the GuC resets the engine
// under it, and once the GuC confirms, its requests fail with -EIO; the
// engine then runs another context's work.
TEST_F(GucSubmission, ABannedRunningContextIsPreemptedOffAndItsRequestsFail)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        hung_pair p = hang_render(e);
        ASSERT_NE(p.hung, nullptr);
        u16 id = p.ce->guc_id;
        usize mark = h2g_mark();

        intel_context_set_flag(p.ce, CONTEXT_BANNED);
        p.ce->ops->ban(p.ce, nullptr);
        EXPECT_TRUE(ran(p.hung));
        EXPECT_TRUE(ran(p.behind));
        EXPECT_EQ(p.hung->fence.error, -EIO);
        EXPECT_EQ(p.behind->fence.error, -EIO) << "a banned context's queued work is not run";
        EXPECT_EQ(actions_since(mark, id, {act_sched_mode, act_preempt_timeout, act_priority}, 2),
                  (action_list{{act_preempt_timeout, id, 1}, {act_sched_mode, id, 0}}));
        EXPECT_TRUE(owed_nothing(uc_guc));

        intel_context* other = gt_test::pinned_context(e);
        ASSERT_NE(other, nullptr);
        vyra_request* next = guc_request(other);
        ASSERT_FALSE(IS_ERR(next));
        EXPECT_TRUE(ran(next)) << "the engine came back";
        EXPECT_EQ(next->fence.error, 0);
        vyra_request_put(next);
        intel_context_unpin(other);
        EXPECT_TRUE(owed_nothing(uc_guc));
        intel_context_put(other);
        drop(p, uc_guc);
        EXPECT_TRUE(guc().refusals().empty()) << guc().refusals().front();
    });
}

// A host cancels a request that hangs its engine: the context's scheduling
// is switched off (the GuC preempts it after its preemption timeout), the
// request's payload is skipped, and scheduling is switched on again: the
// request ends with the cancel's error and the one behind it runs.
TEST_F(GucSubmission, ACancelledRequestIsSkippedAndItsContextRunsOn)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        e->props.preempt_timeout_ms = 5;
        hung_pair p = hang_render(e);
        ASSERT_NE(p.hung, nullptr);
        u16 id = p.ce->guc_id;
        usize mark = h2g_mark();

        vyra_request_cancel(p.hung, -EINTR);
        EXPECT_TRUE(ran(p.hung));
        EXPECT_TRUE(ran(p.behind));
        EXPECT_EQ(p.hung->fence.error, -EINTR);
        EXPECT_EQ(p.behind->fence.error, 0) << "the context ran on after the skipped request";
        EXPECT_EQ(actions_since(mark, id, {act_sched_mode}, 2),
                  (action_list{{act_sched_mode, id, 0}, {act_sched_mode, id, 1}}));
        EXPECT_TRUE(guc().scheduling_enabled(id));
        drop(p, uc_guc);
        EXPECT_TRUE(guc().refusals().empty()) << guc().refusals().front();
    });
}

// Raising the priority of a request the GuC already has moves its context
// to a more urgent band, sent once per change of band; once the urgent
// request retired, the context leaves that band again.
TEST_F(GucSubmission, ARaisedPriorityReachesTheGucAsTheContextsBand)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        hung_pair p = hang_render(e);
        ASSERT_NE(p.hung, nullptr);
        u16 id = p.ce->guc_id;
        usize mark = h2g_mark();

        // Its first attributes (priority 0, band 2), then two raises into
        // band 0.
        const s32 priorities[] = {0, 1026, 2000};
        for (s32 prio : priorities) {
            vyra_sched_attr attr{.priority = prio};
            vyra_schedule(p.behind, &attr);
        }
        EXPECT_EQ(actions_since(mark, id, {act_priority}, 1), (action_list{{act_priority, id, 0}}));

        ASSERT_TRUE(guc().reset_context(id));
        EXPECT_TRUE(ran(p.hung));
        EXPECT_TRUE(ran(p.behind));
        EXPECT_EQ(p.behind->fence.error, 0);
        action_list bands = actions_since(mark, id, {act_priority}, 2);
        ASSERT_FALSE(bands.empty());
        EXPECT_NE(bands.back()[2], 0u) << "band 0 given back with the urgent request";
        drop(p, uc_guc);
    });
}

// The GuC's channel dies under a hung context: the next request's schedule
// fails on it and stops submission, later ones wait in the queue; the
// heartbeat's hang support names the hung context, and the wedge that
// follows fails every request with -EIO, queued or on the ring, as it does
// any request made afterwards.
TEST_F(GucSubmission, AWedgeAfterTheChannelDiedFailsEveryRequestWithEio)
{
    run_submission([&](vyra_device* dev, vyra_guc*, gt_engine* e) {
        vyra_gt* gt = to_gt(dev);
        intel_gt_reset_setup(gt);
        gt->reset.flags &= ~(1ul << GT_WEDGED);
        intel_engine_heartbeat_setup(e);
        hung_pair p = hang_render(e);
        ASSERT_NE(p.hung, nullptr);
        intel_guc_mark_hung_context(e);
        EXPECT_EQ(e->hung.context, p.ce);

        guc().break_h2g();
        vyra_request* refused = guc_request(p.ce);
        vyra_request* queued = guc_request(p.ce);
        ASSERT_FALSE(IS_ERR(refused));
        ASSERT_FALSE(IS_ERR(queued));
        msleep(20);
        for (vyra_request* rq : {p.behind, refused, queued})
            EXPECT_FALSE(vyra_request_completed(rq));

        intel_gt_declare_wedged(gt);
        EXPECT_TRUE(intel_gt_is_wedged(gt));
        for (vyra_request* rq : {p.hung, p.behind, refused, queued}) {
            EXPECT_TRUE(ran(rq));
            EXPECT_EQ(rq->fence.error, -EIO);
        }
        vyra_request* late = guc_request(p.ce);
        ASSERT_FALSE(IS_ERR(late));
        EXPECT_TRUE(ran(late));
        EXPECT_EQ(late->fence.error, -EIO) << "a wedged GT fails new work at once";
        vyra_request_put(late);
        vyra_request_put(refused);
        vyra_request_put(queued);
        vyra_request_put(p.hung);
        vyra_request_put(p.behind);
        intel_context_unpin(p.ce);
        intel_context_put(p.ce);
        intel_gt_reset_teardown(gt);
    });
}

// A hang found by the heartbeat with GuC submission on resets the whole GT
// (the GuC cannot reset one engine for the host): the GuC is loaded again,
// the hung request fails with -EIO, the request behind it on the same
// context runs, and another context's request that had not started yet
// runs again, marked innocent (-EAGAIN).
TEST_F(GucSubmission, AHangReportResetsTheGtAndTheGucRunsTheInnocentAgain)
{
    run_submission([&](vyra_device* dev, vyra_guc* uc_guc, gt_engine* e) {
        vyra_gt* gt = to_gt(dev);
        intel_gt_reset_setup(gt);
        gt->reset.flags &= ~(1ul << GT_WEDGED);
        intel_engine_heartbeat_setup(e);
        hung_pair p = hang_render(e);
        ASSERT_NE(p.hung, nullptr);
        intel_context* other = gt_test::pinned_context(e);
        ASSERT_NE(other, nullptr);
        vyra_request* innocent = guc_request(other);
        ASSERT_FALSE(IS_ERR(innocent));
        u32 full_resets = dev->gpu_error.full_reset_count;

        intel_gt_report_hang(gt, e->mask, 0, "stopped heartbeat on %s", e->name);
        EXPECT_FALSE(intel_gt_is_wedged(gt)) << board();
        EXPECT_EQ(dev->gpu_error.full_reset_count, full_resets + 1);
        EXPECT_NE(board().find("[drm] Resetting chip for stopped heartbeat on "), std::string::npos) << board();
        EXPECT_TRUE(guc().running()) << "the GuC was loaded again";
        for (vyra_request* rq : {p.hung, p.behind, innocent})
            EXPECT_TRUE(ran(rq));
        EXPECT_EQ(p.hung->fence.error, -EIO);
        EXPECT_EQ(p.behind->fence.error, 0);
        EXPECT_EQ(innocent->fence.error, -EAGAIN);
        EXPECT_TRUE(guc().context_registered(other->guc_id)) << "registered again with the reloaded GuC";

        vyra_request_put(innocent);
        intel_context_unpin(other);
        EXPECT_TRUE(owed_nothing(uc_guc));
        intel_context_put(other);
        drop(p, uc_guc);
        intel_gt_reset_teardown(gt);
    });
}

// The GuC stops answering while the enable of a context's first request is
// owed: the reset's preparation gives the reply up, and the GT's idle wait,
// asleep for the owed replies, wakes then rather than at its next periodic
// look a second later. The reset that follows loads the GuC again and the
// request runs.
TEST_F(GucSubmission, AResetThatGivesUpOwedRepliesWakesTheIdleWait)
{
    struct idle_waiter {
        vyra_guc* guc;
        bool done;
    };
    run_submission([&](vyra_device* dev, vyra_guc* uc_guc, gt_engine* e) {
        vyra_gt* gt = to_gt(dev);
        intel_gt_reset_setup(gt);
        gt->reset.flags &= ~(1ul << GT_WEDGED);
        intel_engine_heartbeat_setup(e);
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        guc().reset();
        vyra_request* rq = guc_request(ce);
        ASSERT_FALSE(IS_ERR(rq));

        idle_waiter w{uc_guc, false};
        auto wait_idle = [](void* data) -> s32 {
            auto* waiter = static_cast<idle_waiter*>(data);
            s32 left = intel_guc_wait_idle(waiter->guc, 1000);
            __atomic_store_n(&waiter->done, true, __ATOMIC_RELEASE);
            return left;
        };
        zuv_task* waiter = kthread_spawn(wait_idle, &w, -1, "idle-wait");
        ASSERT_FALSE(IS_ERR(waiter));
        wake_task(waiter);
        msleep(20);
        EXPECT_FALSE(__atomic_load_n(&w.done, __ATOMIC_ACQUIRE)) << "the enable's reply is owed";

        intel_guc_submission_prepare_reset(uc_guc);
        msleep(1);
        EXPECT_TRUE(__atomic_load_n(&w.done, __ATOMIC_ACQUIRE)) << "woken when the reply was given up";
        EXPECT_GT(kthread_stop(waiter), 0) << "the wait ended with time left";

        intel_gt_report_hang(gt, e->mask, 0, "the GuC stopped on %s", e->name);
        EXPECT_FALSE(intel_gt_is_wedged(gt)) << board();
        EXPECT_TRUE(ran(rq));
        vyra_request_put(rq);
        release_context(uc_guc, ce);
        intel_gt_reset_teardown(gt);
    });
}

// The channel has no G2H room left for the reply a context's first
// scheduling enable asks for: the GuC refuses the send (-EBUSY), the
// submission tasklet keeps the request and tries again, also after a
// refusal in its own run, so once the room is back the request runs.
TEST_F(GucSubmission, ARequestRefusedForLackOfRoomIsSentOnceThereIsRoom)
{
    run_submission([&](vyra_device*, vyra_guc* uc_guc, gt_engine* e) {
        vyra_guc_ct* ct = &uc_guc->ct;
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        u32 room = take_g2h_room(ct);
        usize at = board().size();
        vyra_request* rq = guc_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        msleep(5);
        EXPECT_FALSE(vyra_request_started(rq));
        give_g2h_room(ct, room);
        EXPECT_TRUE(ran(rq)) << "sent again from the tasklet";
        EXPECT_EQ(rq->fence.error, 0);
        EXPECT_EQ(board().find("tasklet SCHED state not set", at), std::string::npos) << board().substr(at);
        vyra_request_put(rq);
        release_context(uc_guc, ce);
    });
}

// A request the GuC refused for lack of room is held for the tasklet. A
// reset that rewinds its context puts it back in the queue, so it is sent
// from there and no longer held; a wedge cancels it with the rest, so no
// freed request is left held for a later send.
TEST_F(GucSubmission, AResetOrWedgeTakesBackTheRequestHeldForRoom)
{
    for (bool wedge : {false, true}) {
        SCOPED_TRACE(wedge ? "cancelled by a wedge" : "full reset");
        run_submission([&](vyra_device* dev, vyra_guc* uc_guc, gt_engine* e) {
            vyra_gt* gt = to_gt(dev);
            vyra_guc_ct* ct = &uc_guc->ct;
            intel_gt_reset_setup(gt);
            gt->reset.flags &= ~(1ul << GT_WEDGED);
            intel_engine_heartbeat_setup(e);
            intel_context* ce = gt_test::pinned_context(e);
            ASSERT_NE(ce, nullptr);
            u32 room = take_g2h_room(ct);
            usize at = board().size();
            vyra_request* rq = guc_request(ce);
            ASSERT_FALSE(IS_ERR(rq));
            msleep(5);
            ASSERT_EQ(uc_guc->stalled_rq, rq) << "held for room";
            if (wedge) {
                // The wedge's own steps: pause, cancel everything, resume.
                intel_guc_submission_prepare_reset(uc_guc);
                intel_guc_submission_cancel_all(uc_guc);
                EXPECT_TRUE(vyra_request_completed(rq));
                EXPECT_EQ(rq->fence.error, -EIO);
                EXPECT_EQ(uc_guc->stalled_rq, nullptr) << "a cancelled request is not held";
                gt_test::retire_upto(rq);
                give_g2h_room(ct, room);
                intel_gt_report_hang(gt, e->mask, 0, "the GuC stopped on %s", e->name);
            } else {
                intel_gt_report_hang(gt, e->mask, 0, "the GuC stopped on %s", e->name);
                EXPECT_FALSE(intel_gt_is_wedged(gt)) << board();
                EXPECT_NE(uc_guc->stalled_rq, rq) << "back in the queue, not held as well";
                give_g2h_room(ct, room);
                EXPECT_TRUE(ran(rq)) << board().substr(at);
                // An innocent request the reset found active is replayed.
                EXPECT_EQ(rq->fence.error, -EAGAIN);
            }
            EXPECT_EQ(board().find("WARNING", at), std::string::npos) << board().substr(at);
            vyra_request_put(rq);
            release_context(uc_guc, ce);
            intel_gt_reset_teardown(gt);
        });
    }
}

// The GT's idle wait: its requests ate part of the time, so the GuC, which
// owes a reply it never sends, gets only what was left, and the whole wait
// keeps to the caller's time-out.
TEST_F(GucSubmission, TheIdleWaitGivesTheGucOnlyTheTimeTheRequestsLeft)
{
    // A semaphore in the request's ring holds the engine until a helper
    // writes the status-page dword it polls; the helper then runs the
    // signaler, as the user interrupt (not wired here) would.
    struct late_release {
        gt_engine* engine;
        u32* flag;
        vyra_request* rq;
    };
    constexpr u32 flag_dword = 0x3f0 / 4;  // the status-page dword the semaphore polls
    constexpr u32 release_ms = 300;
    const s32 timeout = static_cast<s32>(zuv_hz);  // 1 s
    run_submission([&](vyra_device* dev, vyra_guc* uc_guc, gt_engine* e) {
        vyra_gt* gt = to_gt(dev);
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        u32* flag = e->hw_status_page.addr + flag_dword;
        *flag = 0;
        u32 flag_at = static_cast<u32>(e->hw_status_page.vma->node.start) + flag_dword * 4;

        vyra_request* rq = vyra_request_new_on_context(ce);
        ASSERT_FALSE(IS_ERR(rq));
        ASSERT_EQ(rq->engine->emit_start_breadcrumb(rq), 0);
        u32* cs = intel_ring_reserve_dwords(rq, 4);
        ASSERT_FALSE(IS_ERR(cs));
        *cs++ = MI_SEMAPHORE_WAIT_GTT_POLL_EQ;
        *cs++ = 1;
        *cs++ = flag_at;
        *cs++ = 0;
        vyra_request_get(rq);
        vyra_request_finish_and_queue(rq);
        ASSERT_TRUE(settle_until([&] { return vyra_request_started(rq); }));
        ASSERT_TRUE(owed_nothing(uc_guc));
        // The GT's power management is not set up here: it is marked awake
        // by hand, as a request's wakeref would leave it.
        gt->wakeref.count++;

        late_release r{e, flag, rq};
        auto release = [](void* data) -> s32 {
            auto* lr = static_cast<late_release*>(data);
            msleep(release_ms);
            __atomic_store_n(lr->flag, 1u, __ATOMIC_RELEASE);
            while (!vyra_request_completed(lr->rq) && !kthread_stop_requested())
                msleep(1);
            gt_signaler_queue(lr->engine->breadcrumbs);
            return 0;
        };
        zuv_task* helper = kthread_spawn(release, &r, -1, "release");
        ASSERT_FALSE(IS_ERR(helper));
        wake_task(helper);

        __atomic_add_fetch(&uc_guc->owed_replies, 1, __ATOMIC_ACQ_REL);
        u64 start = zuv_clock_ns();
        EXPECT_EQ(intel_gt_wait_until_idle(gt, timeout), -ETIME);
        u64 waited_ms = (zuv_clock_ns() - start) / 1'000'000;
        __atomic_sub_fetch(&uc_guc->owed_replies, 1, __ATOMIC_ACQ_REL);
        gt->wakeref.count--;
        EXPECT_TRUE(vyra_request_completed(rq));
        EXPECT_GE(waited_ms, 950u);
        EXPECT_LE(waited_ms, 1050u) << "the GuC's wait began with the full time-out again";

        (void)kthread_stop(helper);
        vyra_request_put(rq);
        release_context(uc_guc, ce);
    });
}
