// What the scheduler tests share: a backend whose jobs report the
// dependencies a test gives them and run on hardware fences the test
// signals, with every hook call noted; and the waits in virtual time.
#pragma once

#include "dma-buf/fence_support.h"

#include <drm/gpu_scheduler.h>
#include <vantu/errno.h>

#include <quarnevel/host.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct test_job {
    vmod::drm_sched_submission base;
    int id;
    std::deque<vmod::dma_fence_base*> deps;  // handed out one by one, with the test's reference
    vmod::dma_fence_base* hw;                // the last hardware fence the run hook made
    std::vector<vmod::dma_fence_base*> old_hw;  // those of earlier runs
    vmod::s32 run_error;                     // the run hook fails with it
    bool run_returns_none;
    vmod::dma_fence_base* done;              // the test's reference to the finished fence
    int runs;
    bool freed;
};

inline test_job* to_test_job(vmod::drm_sched_submission* s) { return vmod::container_of(s, &test_job::base); }

// What the hooks saw, in order: "run 1", "timeout 1", "free 1".
struct test_backend_log {
    std::vector<std::string> calls;
    vmod::s32 timeout_answer = vmod::drm_sched_status_nominal;
    std::function<void(test_job*)> on_timeout;
};

inline test_backend_log* backend_log;

inline vmod::dma_fence_base* test_dependency(vmod::drm_sched_submission* s, vmod::drm_sched_entity*)
{
    test_job* job = to_test_job(s);
    if (job->deps.empty())
        return nullptr;
    vmod::dma_fence_base* f = job->deps.front();
    job->deps.pop_front();
    return f;
}

inline vmod::dma_fence_base* test_run(vmod::drm_sched_submission* s)
{
    test_job* job = to_test_job(s);
    job->runs++;
    backend_log->calls.push_back("run " + std::to_string(job->id));
    if (job->run_error)
        return vmod::ERR_PTR<vmod::dma_fence_base>(job->run_error);
    if (job->run_returns_none)
        return nullptr;
    if (job->hw)
        job->old_hw.push_back(job->hw);
    job->hw = test_fence_new(vmod::dma_fence_alloc_contexts(1), 1);
    return vmod::dma_fence_take(job->hw);
}

inline vmod::s32 test_timed_out(vmod::drm_sched_submission* s)
{
    test_job* job = to_test_job(s);
    backend_log->calls.push_back("timeout " + std::to_string(job->id));
    if (backend_log->on_timeout)
        backend_log->on_timeout(job);
    return backend_log->timeout_answer;
}

inline void test_free(vmod::drm_sched_submission* s)
{
    test_job* job = to_test_job(s);
    backend_log->calls.push_back("free " + std::to_string(job->id));
    job->freed = true;
    vmod::drm_sched_submission_teardown(s);
}

inline const vmod::drm_sched_backend_hooks test_hooks = {test_dependency, test_run, test_timed_out, test_free};

// An instance with its thread, torn down at the end of the scope.
struct instance_scope {
    vmod::drm_sched_instance sched = {};
    explicit instance_scope(vmod::u32 slots, vmod::s32 timeout = vmod::drm_sched_no_timeout,
                            const char* name = "ring0", vmod::u32 hang_limit = 0)
    {
        EXPECT_EQ(vmod::drm_sched_instance_setup(&sched, &test_hooks, slots, hang_limit, timeout, nullptr, nullptr,
                                                 name),
                  0);
    }
    ~instance_scope() { vmod::drm_sched_instance_teardown(&sched); }
};

// An instance with one entity of normal priority on it, the entity torn
// down first.
struct one_ring : instance_scope {
    vmod::drm_sched_instance* list[1] = {&sched};
    vmod::drm_sched_entity entity;
    explicit one_ring(vmod::u32 slots, vmod::s32 timeout = vmod::drm_sched_no_timeout,
                      vmod::atomic_counter* guilty = nullptr)
        : instance_scope(slots, timeout)
    {
        EXPECT_EQ(vmod::drm_sched_entity_setup(&entity, vmod::drm_sched_priority_normal, list, 1, guilty), 0);
    }
    ~one_ring() { vmod::drm_sched_entity_teardown(&entity); }
};

class SchedTest : public FenceTest {
protected:
    void SetUp() override
    {
        FenceTest::SetUp();
        backend_log = &log;
    }

    void TearDown() override
    {
        if (machine_ && !warnings_expected) {
            EXPECT_FALSE(board_has("WARNING: at")) << board();
        }
        backend_log = nullptr;
        FenceTest::TearDown();
    }

    // The runtime and the fence cache, as start-up leaves them.
    void run_sched(std::function<void()> body)
    {
        run_rt([&] {
            ASSERT_EQ(vmod::drm_sched_fence_cache_init(), 0);
            body();
        });
    }

    // Sleeps a tick at a time until cond holds or limit ticks have passed.
    static bool settle(const std::function<bool()>& cond, int limit = 300)
    {
        for (int i = 0; i < limit && !cond(); i++)
            Delay(1);
        return cond();
    }

    // Sets the job up on the entity; the test keeps the fence pair alive.
    void prepare(test_job* job, vmod::drm_sched_entity* entity, int id)
    {
        job->id = id;
        ASSERT_EQ(vmod::drm_sched_submission_setup(&job->base, entity, this), 0) << id;
        job->done = vmod::dma_fence_take(&job->base.fence->finished);
    }

    void submit(test_job* job, vmod::drm_sched_entity* entity, int id)
    {
        prepare(job, entity, id);
        vmod::drm_sched_entity_submit(&job->base, entity);
    }

    // Completes each job as it reaches the hardware until all have run.
    void drive(const std::vector<test_job*>& jobs)
    {
        for (size_t n = 0; n < jobs.size(); n++) {
            test_job* running = nullptr;
            ASSERT_TRUE(settle([&] {
                for (test_job* j : jobs)
                    if (j->hw && !fence_signaled(j->hw)) {
                        running = j;
                        return true;
                    }
                return false;
            })) << "job " << n << " never ran";
            complete(running);
        }
    }

    // The hook calls that start with the word.
    std::vector<std::string> calls_of(const std::string& word)
    {
        std::vector<std::string> out;
        for (const auto& c : log.calls)
            if (c.rfind(word + " ", 0) == 0)
                out.push_back(c);
        return out;
    }

    bool ran(const test_job& job) { return job.runs > 0; }

    // Finishes the job's hardware work.
    static void complete(test_job* job) { ASSERT_EQ(vmod::dma_fence_mark_signaled(job->hw), 0) << job->id; }

    static void complete_when_run(test_job* job)
    {
        ASSERT_TRUE(settle([&] { return job->hw != nullptr; })) << job->id;
        complete(job);
    }

    static vmod::dma_fence_base* finished(test_job* job) { return job->done; }
    static vmod::dma_fence_base* scheduled(test_job* job)
    {
        return &vmod::drm_sched_fence_from_fence(job->done)->scheduled;
    }

    // Drops the fences the test still holds.
    template <typename Jobs>
    static void drop_refs(Jobs& jobs)
    {
        for (auto& j : jobs)
            drop_refs(&j);
    }

    static void drop_refs(test_job* j)
    {
        for (vmod::dma_fence_base* f : j->old_hw)
            vmod::dma_fence_drop(f);
        j->old_hw.clear();
        vmod::dma_fence_drop(j->hw);
        vmod::dma_fence_drop(j->done);
        j->hw = j->done = nullptr;
    }

    std::vector<std::string> calls() { return log.calls; }

    // Ends a test whose time-outs took jobs off the pending list: those are
    // the test's to let go once the hardware is done and the ring is down.
    template <typename Jobs>
    static void finish_after_timeouts(one_ring& ring, Jobs& jobs)
    {
        for (auto& j : jobs)
            complete(&j);
        vmod::drm_sched_entity_teardown(&ring.entity);
        vmod::drm_sched_instance_teardown(&ring.sched);
        for (auto& j : jobs)
            if (j.base.fence)
                vmod::drm_sched_submission_teardown(&j.base);
        drop_refs(jobs);
    }

    test_backend_log log;
    bool warnings_expected = false;
};
