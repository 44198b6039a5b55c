// Scheduler entities: a client's queue of jobs, fed into one run queue of
// an instance, with the dependencies of its next job, draining and
// teardown.
#include "sched_internal.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

constexpr const char* entity_label = "drivers/gpu/drm/scheduler/sched_entity";

// Task flag of a task on its way out; the host never exits a task through
// the module, so only a caller that says so is exiting.
constexpr u32 task_flag_exiting = 0x4;
// The pending-signal bit of a kill.
constexpr u64 task_signal_kill = 1ull << 8;

// The record that stands for the caller's process.
zuv_task* task_process(zuv_task* task) { return task->group_leader ? task->group_leader : task; }

bool task_exiting(const zuv_task* task) { return task->flags & task_flag_exiting; }

// No exit code is kept: a task that exits with a kill pending was killed.
bool task_killed(const zuv_task* task) { return task_exiting(task) && (task->pending_signals & task_signal_kill); }

bool entity_is_idle(drm_sched_entity* entity)
{
    return list_unlinked(&entity->link) || atomic_read(&entity->jobs.count) == 0 ||
           __atomic_load_n(&entity->stopped, __ATOMIC_ACQUIRE);
}

// The awaited fence signalled: the entity may be picked again.
void entity_dependency_done(dma_fence_base* f, dma_fence_callback* cb)
{
    drm_sched_entity* entity = container_of(cb, &drm_sched_entity::dependency_cb);
    entity->dependency = nullptr;
    dma_fence_drop(f);
    if (entity->rq)
        drm_sched_kick(entity->rq->instance);
}

// Takes over the reference to a dependency of the next job. True when the
// entity now waits for it; false when it needs no wait.
bool entity_await(drm_sched_entity* entity, drm_sched_instance* sched, dma_fence_base* fence)
{
    // The entity's own timelines are in order by construction.
    if (fence->context == entity->fence_context || fence->context == entity->fence_context + 1) {
        dma_fence_drop(fence);
        return false;
    }
    // A job of the same instance only has to have been handed over.
    drm_sched_fence* s_fence = drm_sched_fence_from_fence(fence);
    if (s_fence && s_fence->instance == sched) {
        dma_fence_base* scheduled = dma_fence_take(&s_fence->scheduled);
        dma_fence_drop(fence);
        fence = scheduled;
    }
    entity->dependency = fence;
    if (dma_fence_attach_callback(fence, &entity->dependency_cb, entity_dependency_done) == 0)
        return true;
    entity->dependency = nullptr;
    dma_fence_drop(fence);
    return false;
}

// Frees a job that was given up once the entity's last job to reach the
// hardware is done with it.
void entity_kill_done(dma_fence_base*, dma_fence_callback* cb)
{
    drm_sched_submission* job = container_of(cb, &drm_sched_submission::kill_cb);
    if (job->fence->parent)
        zuv_warn(entity_label, 212, taint_warn, nullptr);
    drm_sched_fence_signal_finished(job->fence);
    job->instance->hooks->free(job);
}

void entity_kill_jobs(drm_sched_entity* entity)
{
    while (drm_sched_submission* job = sched_job_of(sched_job_queue_pop(&entity->jobs))) {
        drm_sched_instance* sched = job->instance;
        drm_sched_fence* fence = job->fence;
        // What the job would have read or written must be settled first.
        while (dma_fence_base* dep = sched->hooks->dependency(job, entity)) {
            (void)dma_fence_wait_forever(dep, false);
            dma_fence_drop(dep);
        }
        drm_sched_fence_signal_scheduled(fence);
        dma_fence_set_error(&fence->finished, -ESRCH);
        // It was counted at submission and never reaches the hardware.
        atomic_dec(sched->score);
        if (!entity->last_scheduled) {
            entity_kill_done(nullptr, &job->kill_cb);
            continue;
        }
        int r = dma_fence_attach_callback(entity->last_scheduled, &job->kill_cb, entity_kill_done);
        if (r == -ENOENT)
            entity_kill_done(nullptr, &job->kill_cb);
        else if (r)
            drm_error_print("fence add callback failed (%d)\n", r);
    }
}

}  // namespace

bool sched_entity_is_ready(drm_sched_entity* entity)
{
    return sched_job_queue_peek(&entity->jobs) && !__atomic_load_n(&entity->dependency, __ATOMIC_ACQUIRE);
}

drm_sched_submission* sched_entity_pop_job(drm_sched_entity* entity)
{
    drm_sched_submission* job = sched_job_of(sched_job_queue_peek(&entity->jobs));
    if (!job)
        return nullptr;
    drm_sched_instance* sched = job->instance;
    while (dma_fence_base* dep = sched->hooks->dependency(job, entity)) {
        if (entity_await(entity, sched, dep))
            return nullptr;
    }
    if (entity->guilty && atomic_read(entity->guilty))
        dma_fence_set_error(&job->fence->finished, -ECANCELED);
    dma_fence_drop(entity->last_scheduled);
    entity->last_scheduled = dma_fence_take(&job->fence->finished);
    sched_job_queue_pop(&entity->jobs);
    return job;
}

void sched_entity_choose_rq(drm_sched_entity* entity)
{
    if (atomic_read(&entity->jobs.count) || !entity->candidates)
        return;
    // Jobs of one entity run in order: it moves only once the last is done.
    if (entity->last_scheduled && !dma_fence_test_signaled(entity->last_scheduled))
        return;
    {
        irq_lock_guard guard(&entity->lock);
        drm_sched_instance* sched = drm_sched_choose_least_loaded(entity->candidates, entity->candidate_count);
        drm_sched_runqueue* rq = sched ? &sched->runqueues[entity->priority] : nullptr;
        if (rq != entity->rq) {
            if (entity->rq)
                sched_rq_remove_entity(entity->rq, entity);
            entity->rq = rq;
        }
    }
    if (entity->candidate_count == 1)
        entity->candidates = nullptr;
}

int drm_sched_entity_setup(drm_sched_entity* entity, u32 priority, drm_sched_instance** list, u32 count,
                           atomic_counter* guilty)
{
    if (!entity || !list || (count && !list[0]))
        return -EINVAL;
    *entity = {};
    list_init(&entity->link);
    entity->priority = priority;
    entity->guilty = guilty;
    entity->candidates = count > 1 ? list : nullptr;
    entity->candidate_count = count;
    if (count)
        entity->rq = &list[0]->runqueues[priority];
    completion_setup(&entity->idle);
    completion_signal_all(&entity->idle);
    sched_job_queue_init(&entity->jobs);
    entity->fence_context = dma_fence_alloc_contexts(2);
    return 0;
}

void drm_sched_entity_set_candidates(drm_sched_entity* entity, drm_sched_instance** list, u32 count)
{
    // An empty list would leave the entity nowhere to go: keep the old one.
    if (!list || !count) {
        zuv_warn(entity_label, 100, taint_warn, nullptr);
        return;
    }
    entity->candidates = list;
    entity->candidate_count = count;
}

void drm_sched_entity_set_prio(drm_sched_entity* entity, u32 priority)
{
    irq_lock_guard guard(&entity->lock);
    entity->priority = priority;
}

void drm_sched_entity_submit(drm_sched_submission* job, drm_sched_entity* entity)
{
    drm_sched_runqueue* rq = entity->rq;
    atomic_inc(rq->instance->score);
    __atomic_store_n(&entity->last_submitter, task_process(zuv_current_task()), __ATOMIC_RELEASE);
    if (!sched_job_queue_push(&entity->jobs, &job->queue_node))
        return;
    {
        irq_lock_guard guard(&entity->lock);
        if (!entity->stopped) {
            sched_rq_add_entity(rq, entity);
            rq = nullptr;
        }
    }
    if (rq) {
        drm_error_print("Trying to push to a killed entity\n");
        return;
    }
    drm_sched_kick(entity->rq->instance);
}

s32 drm_sched_entity_drain(drm_sched_entity* entity, s32 timeout)
{
    if (!entity->rq)
        return 0;
    drm_sched_instance* sched = entity->rq->instance;
    zuv_task* task = zuv_current_task();
    s32 left = timeout;
    auto idle = [entity] { return entity_is_idle(entity); };
    if (task_exiting(task)) {
        if (left)
            left = wait_event_timeout(&sched->job_scheduled, idle, left);
    } else {
        (void)wait_event_killable(&sched->job_scheduled, idle);
    }

    // The last submitter's process leaving for good takes the entity along.
    zuv_task* process = task_process(task);
    zuv_task* last = process;
    __atomic_compare_exchange_n(&entity->last_submitter, &last, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if ((!last || last == process) && task_killed(task)) {
        irq_lock_guard guard(&entity->lock);
        entity->stopped = 1;
        sched_rq_remove_entity(entity->rq, entity);
    }
    return left;
}

void drm_sched_entity_teardown(drm_sched_entity* entity)
{
    drm_sched_instance* sched = nullptr;
    if (entity->rq) {
        sched = entity->rq->instance;
        sched_rq_remove_entity(entity->rq, entity);
    }
    if (atomic_read(&entity->jobs.count)) {
        // The thread may still be popping from it.
        if (sched)
            completion_wait(&entity->idle);
        dma_fence_base* dependency = nullptr;
        {
            // A callback that already ran has dropped it itself.
            irq_lock_guard guard;
            if (entity->dependency && dma_fence_detach_callback(entity->dependency, &entity->dependency_cb))
                dependency = entity->dependency;
            entity->dependency = nullptr;
        }
        dma_fence_drop(dependency);
        entity_kill_jobs(entity);
    }
    dma_fence_drop(entity->last_scheduled);
    entity->last_scheduled = nullptr;
}

void drm_sched_entity_release(drm_sched_entity* entity)
{
    drm_sched_entity_drain(entity, static_cast<s32>(zuv_hz));
    drm_sched_entity_teardown(entity);
}

}  // namespace vmod
