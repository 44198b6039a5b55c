// Scheduler instances: run queues, the thread that hands jobs to the
// hardware, the time-out work, recovery and blame, and job set-up.
#include "sched_internal.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/printk.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Feeds queued jobs to the hardware and follows them until they finish, time out or are run again.
// An instance's thread picks a ready entity, pops its next job, puts it on the pending list and
// runs it; the hardware fence's callback then signals the job's finished fence and wakes the
// thread, which frees the job. The thread, the time-out work and the recovery calls share the
// pending list under the job-list lock. Recovery halts, resubmits and then restarts, and its list
// walks rely on the thread being parked.
drm_sched_instance* instance_of_timeout_work(work_item* work)
{
    return container_of(to_delayed_work(work), &drm_sched_instance::timeout_work);
}

// With two slots, counts of 0 and 1 leave room and 2 does not. The count rises before a job is run
// and falls in sched_job_done or on a halt.
bool sched_has_free_slot(drm_sched_instance* sched)
{
    return static_cast<u32>(atomic_read(&sched->hw_jobs)) < sched->hw_slots;
}

// Job-list lock held.
void sched_arm_timeout(drm_sched_instance* sched)
{
    // Queueing leaves a work that is already pending alone, so a job added behind others does not
    // push back the oldest one's deadline.
    if (sched->timeout != drm_sched_no_timeout && !list_empty(&sched->pending))
        queue_delayed_work(WORK_CPU_ANY, sched->timeout_wq, &sched->timeout_work, static_cast<u32>(sched->timeout));
}

void sched_arm_timeout_locked(drm_sched_instance* sched)
{
    irq_lock_guard guard(&sched->job_list_lock);
    sched_arm_timeout(sched);
}

// Run-queue lock held: the entity becomes the queue's current one.
bool sched_rq_take_if_ready(drm_sched_runqueue* rq, drm_sched_entity* entity)
{
    if (!sched_entity_is_ready(entity))
        return false;
    // The next pick starts behind this entity. Its idle completion stays reset until the thread
    // has popped from it, so whoever waits for idle does not get ahead of the pop.
    rq->current = entity;
    completion_reset(&entity->idle);
    return true;
}

// The first entity with a job ready after the current one, wrapping round
// to it: ready entities take turns.
drm_sched_entity* sched_rq_pick(drm_sched_runqueue* rq)
{
    // With entities A, B, C and B current, C is tried first, then A, then B again. Without a
    // current entity, one pass from the head covers the queue.
    irq_lock_guard guard(&rq->lock);
    drm_sched_entity* start = rq->current;
    list_head* from = start ? &start->link : &rq->entities;
    for (list_head* pos = from->next; pos != &rq->entities; pos = pos->next) {
        drm_sched_entity* entity = list_entry(pos, &drm_sched_entity::link);
        if (sched_rq_take_if_ready(rq, entity))
            return entity;
    }
    if (!start)
        return nullptr;
    for (list_head* pos = rq->entities.next; pos != &rq->entities; pos = pos->next) {
        drm_sched_entity* entity = list_entry(pos, &drm_sched_entity::link);
        if (sched_rq_take_if_ready(rq, entity))
            return entity;
        // The entities behind the starting one were tried in the first loop, so the second pass
        // ends here.
        if (entity == start)
            break;
    }
    return nullptr;
}

drm_sched_entity* sched_pick_entity(drm_sched_instance* sched)
{
    if (!sched_has_free_slot(sched))
        return nullptr;
    // Goes from the highest index down to 0, so a lower queue gets a turn when those above it have
    // nothing ready. Testing before the decrement lets the unsigned counter end the loop after 0.
    for (u32 prio = drm_sched_priority_count; prio-- > 0;) {
        drm_sched_entity* entity = sched_rq_pick(&sched->runqueues[prio]);
        if (entity)
            return entity;
    }
    return nullptr;
}

// The hardware (or the scheduler, for a job that never ran) is done.
void sched_job_done(drm_sched_submission* job)
{
    // Both pointers are read now because the job may be freed as soon as its finished fence
    // signals.
    drm_sched_instance* sched = job->instance;
    drm_sched_fence* fence = job->fence;
    // The slot is given back before the wake-up below, so the thread finds room when it looks.
    atomic_dec(&sched->hw_jobs);
    atomic_dec(sched->score);
    // Signalling lets the thread free the job, and the job's fence with it.
    dma_fence_take(&fence->finished);
    drm_sched_fence_signal_finished(fence);
    dma_fence_drop(&fence->finished);
    wake_up(&sched->wake_up_worker);
}

void sched_job_done_cb(dma_fence_base*, dma_fence_callback* cb)
{
    sched_job_done(container_of(cb, &drm_sched_submission::done_cb));
}

// Watches the job's hardware fence; a fence that has signalled already
// finishes the job at once.
void sched_watch_parent(drm_sched_submission* job, dma_fence_base* parent)
{
    // -ENOENT means the fence had signalled and the callback was not attached, so the job is
    // finished by hand. Either way sched_job_done runs once for this attachment.
    int r = dma_fence_attach_callback(parent, &job->done_cb, sched_job_done_cb);
    if (r == -ENOENT)
        sched_job_done(job);
    else if (r)
        drm_error_print("fence add callback failed (%d)\n", r);
}

// The oldest job on the hardware once it has finished. Only while the
// time-out is pending and not running: the running work owns the oldest
// job, and a time-out that is not pending was stopped on purpose (a device
// that is gone, a halt), so nothing is freed or re-armed behind it; nor
// while the thread is to park. A look that finds nothing finished leaves
// the pending time-out alone: the thread's wait looks again at least once
// a second, and restarting the time-out each time would keep a longer one
// from ever firing.
drm_sched_submission* sched_take_finished_job(drm_sched_instance* sched)
{
    if (kthread_park_requested())
        return nullptr;
    if (sched->timeout != drm_sched_no_timeout &&
        work_busy_state(&sched->timeout_work.work) != WORK_BUSY_PENDING)
        return nullptr;
    irq_lock_guard guard(&sched->job_list_lock);
    // Looks at the head alone, so jobs are freed in list order: a later job that finished first
    // waits for those ahead of it.
    drm_sched_submission* job = list_first_entry_or_null(&sched->pending, &drm_sched_submission::link);
    if (!job || !dma_fence_test_signaled(&job->fence->finished))
        return nullptr;
    list_del_init(&job->link);
    // The pending time-out was counting for the job just removed. Left pending, it would make the
    // re-arming below do nothing, and the next job would inherit the old deadline.
    cancel_delayed_work_nowait(&sched->timeout_work);
    drm_sched_submission* next = list_first_entry_or_null(&sched->pending, &drm_sched_submission::link);
    if (next) {
        // The next job's time on the hardware starts when this one ended.
        dma_fence_base* scheduled = &next->fence->scheduled;
        // If this job ended at 100 and the next was stamped as scheduled at 20, the next one's
        // stamp becomes 100, leaving out the time it spent queued behind this one.
        ktime_t stamp = dma_fence_timestamp(&job->fence->finished);
        if (dma_fence_flag_test(scheduled, fence_flag_timestamp))
            scheduled->timestamp = stamp;
        sched_arm_timeout(sched);
    }
    return job;
}

// Parks the thread from inside its wait, when asked to.
bool sched_park_if_asked()
{
    if (!kthread_park_requested())
        return false;
    kthread_park_self();
    return true;
}

s32 sched_thread(void* data)
{
    auto* sched = static_cast<drm_sched_instance*>(data);
    zuv_sched_set_fifo_low(zuv_current_task());
    while (!kthread_stop_requested()) {
        drm_sched_submission* finished = nullptr;
        drm_sched_entity* entity = nullptr;
        (void)wait_event_interruptible(&sched->wake_up_worker, [&] {
            // The condition does the work and hands its result out through the two variables. An
            // entity is picked only if no finished job was found, since picking changes the
            // queue's current entity and resets its idle completion, which must be followed by the
            // pop below.
            finished = sched_take_finished_job(sched);
            if (!finished && !sched_park_if_asked())
                entity = sched_pick_entity(sched);
            return finished || entity || kthread_stop_requested();
        });
        if (finished) {
            sched->hooks->free(finished);
            sched_arm_timeout_locked(sched);
        }
        if (!entity)
            continue;

        drm_sched_submission* job = sched_entity_pop_job(entity);
        // Signalled even when no job came out, because picking the entity reset the completion and
        // a waiter would otherwise hang.
        completion_signal_all(&entity->idle);
        if (!job)
            continue;

        drm_sched_fence* fence = job->fence;
        // The count and the pending list are updated before the run, since the job may finish at
        // once: its completion lowers the count, and the time-out work must be able to find it.
        atomic_inc(&sched->hw_jobs);
        {
            irq_lock_guard guard(&sched->job_list_lock);
            list_add_tail(&job->link, &sched->pending);
            sched_arm_timeout(sched);
        }
        dma_fence_base* hw = sched->hooks->run(job);
        // Comes after the run hook, so a waiter on the scheduled fence knows that the job has been
        // handed over.
        drm_sched_fence_signal_scheduled(fence);
        if (hw && !IS_ERR(hw)) {
            // The pair takes its own reference, dropped when the pair is released; the one that
            // came with the hook's return is dropped after the callback is attached.
            fence->parent = dma_fence_take(hw);
            sched_watch_parent(job, hw);
            dma_fence_drop(hw);
        } else {
            // The error has to be stored before sched_job_done signals the fence. A null return is
            // no error: the job simply finishes at once.
            if (IS_ERR(hw))
                dma_fence_set_error(&fence->finished, static_cast<s32>(PTR_ERR(hw)));
            sched_job_done(job);
        }
        wake_up(&sched->job_scheduled);
    }
    return 0;
}

void sched_timeout_work(work_item* work)
{
    drm_sched_instance* sched = instance_of_timeout_work(work);
    drm_sched_submission* job;
    {
        // Off the list, so that the thread cannot free it meanwhile.
        irq_lock_guard guard(&sched->job_list_lock);
        job = list_first_entry_or_null(&sched->pending, &drm_sched_submission::link);
        if (job)
            list_del_init(&job->link);
    }
    s32 status = drm_sched_status_nominal;
    if (job) {
        status = sched->hooks->timed_out(job);
        // Set by drm_sched_halt when this job turned out to have finished. Halting could not free
        // it while the hook was still using it, so it is freed here, after the hook has returned.
        if (sched->free_guilty) {
            sched->hooks->free(job);
            sched->free_guilty = 0;
        }
    }
    // With the device gone the time-out stays unarmed, which also stops sched_take_finished_job
    // from freeing jobs behind it.
    if (status != drm_sched_status_device_gone)
        sched_arm_timeout_locked(sched);
}

void sched_blame_set(drm_sched_submission* bad, bool add)
{
    // Jobs of kernel priority are not blamed, however often they hang.
    if (bad->priority == drm_sched_priority_kernel)
        return;
    if (add)
        atomic_inc(&bad->blame);
    else
        atomic_set(&bad->blame, 0);
    drm_sched_instance* sched = bad->instance;
    // Searches the queues by fence context instead of following the job's entity pointer. If the
    // entity has left its queue, nothing matches and just the job's own count changes.
    for (u32 prio = drm_sched_priority_low; prio < drm_sched_priority_kernel; prio++) {
        drm_sched_runqueue* rq = &sched->runqueues[prio];
        irq_lock_guard guard(&rq->lock);
        for (list_head* pos = rq->entities.next; pos != &rq->entities; pos = pos->next) {
            drm_sched_entity* entity = list_entry(pos, &drm_sched_entity::link);
            // The scheduled fence carries the entity's own context number; the finished fence's is
            // one higher and would not match.
            if (entity->fence_context != bad->fence->scheduled.context)
                continue;
            if (entity->guilty)
                atomic_set(entity->guilty, add ? 1 : 0);
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Run queues.

void sched_rq_add_entity(drm_sched_runqueue* rq, drm_sched_entity* entity)
{
    irq_lock_guard guard(&rq->lock);
    // Adding an entity that is already linked changes nothing, so the score counts it once.
    if (!list_unlinked(&entity->link))
        return;
    atomic_inc(rq->instance->score);
    list_add_tail(&entity->link, &rq->entities);
}

void sched_rq_remove_entity(drm_sched_runqueue* rq, drm_sched_entity* entity)
{
    irq_lock_guard guard(&rq->lock);
    if (list_unlinked(&entity->link))
        return;
    atomic_dec(rq->instance->score);
    list_del_init(&entity->link);
    // An unlinked entity's link points to itself. Were it still the current one, the walk in
    // sched_rq_pick would start from it and not get back to the list head.
    if (rq->current == entity)
        rq->current = nullptr;
}

// ---------------------------------------------------------------------------
// Instances.

int drm_sched_instance_setup(drm_sched_instance* sched, const drm_sched_backend_hooks* hooks, u32 hw_slots,
                             u32 hang_limit, s32 timeout, workqueue* timeout_wq, atomic_counter* score,
                             const char* name)
{
    sched->hooks = hooks;
    sched->hw_slots = hw_slots;
    sched->name = name;
    sched->timeout = timeout;
    sched->timeout_wq = timeout_wq ? timeout_wq : system_wq;
    sched->hang_limit = hang_limit;
    // Instances may be given one score in common, and then count as equally loaded; otherwise the
    // load is counted per instance.
    sched->score = score ? score : &sched->own_score;
    for (u32 prio = 0; prio < drm_sched_priority_count; prio++) {
        drm_sched_runqueue* rq = &sched->runqueues[prio];
        rq->instance = sched;
        list_init(&rq->entities);
        rq->current = nullptr;
    }
    wait_queue_head_setup(&sched->wake_up_worker, "sched->wake_up_worker", nullptr);
    wait_queue_head_setup(&sched->job_scheduled, "sched->job_scheduled", nullptr);
    list_init(&sched->pending);
    atomic_set(&sched->hw_jobs, 0);
    atomic_set(&sched->own_score, 0);
    atomic64_assign(&sched->job_ids, 0);
    delayed_work_setup(&sched->timeout_work, sched_timeout_work);
    sched->free_guilty = 0;
    // Stays 0 until the thread runs, so drm_sched_choose_least_loaded passes over an instance
    // whose set-up failed or has not ended.
    sched->ready = 0;

    // The thread uses the queues, lists and counters set up above, so it is created after them and
    // does not run until woken below.
    zuv_task* thread = kthread_spawn(sched_thread, sched, -1, "%s", name);
    if (IS_ERR(thread)) {
        drm_error_print("Failed to create scheduler for %s.\n", name);
        // A null thread, not the error pointer, is what teardown, halt and restart test for.
        sched->thread = nullptr;
        return static_cast<int>(PTR_ERR(thread));
    }
    sched->thread = thread;
    wake_task(thread);
    sched->ready = 1;
    return 0;
}

// The thread is stopped first, so it no longer pops while the entities are marked stopped. Waiters
// are woken after the marking, so that they see it.
void drm_sched_instance_teardown(drm_sched_instance* sched)
{
    if (sched->thread)
        kthread_stop(sched->thread);
    sched->thread = nullptr;
    for (u32 prio = drm_sched_priority_count; prio-- > 0;) {
        drm_sched_runqueue* rq = &sched->runqueues[prio];
        irq_lock_guard guard(&rq->lock);
        // Their owners' drains end, and no job is pushed to them again.
        for (list_head* pos = rq->entities.next; pos != &rq->entities; pos = pos->next)
            list_entry(pos, &drm_sched_entity::link)->stopped = 1;
    }
    wake_up_all(&sched->job_scheduled);
    // Waits for a running time-out work to end, so teardown must not be called from within the
    // time-out hook.
    cancel_delayed_work_sync(&sched->timeout_work);
    sched->ready = 0;
}

void drm_sched_kick(drm_sched_instance* sched)
{
    // With the slots full no wake-up is needed: sched_job_done wakes the thread when one comes
    // free.
    if (sched_has_free_slot(sched))
        wake_up(&sched->wake_up_worker);
}

void drm_sched_report_fault(drm_sched_instance* sched)
{
    // A delay of 0 sends the oldest job through the time-out path at once, replacing any delay
    // still running.
    requeue_delayed_work(WORK_CPU_ANY, sched->timeout_wq, &sched->timeout_work, 0);
}

s32 drm_sched_timeout_park(drm_sched_instance* sched)
{
    u32 now = zuv_jiffies;
    // Read before the requeue, which overwrites it. If the work was pending with expiry 1500 and
    // it is now 1200, 300 ticks are returned; if it was not pending or had expired, the full
    // time-out is.
    u32 expires = sched->timeout_work.timer.expires;
    // Pending for as long as can be: new jobs do not arm it meanwhile.
    if (requeue_delayed_work(WORK_CPU_ANY, sched->timeout_wq, &sched->timeout_work,
                             static_cast<u32>(ZUV_MAX_SCHEDULE_TIMEOUT)) &&
        time_after(expires, now))
        return static_cast<s32>(expires - now);
    return sched->timeout;
}

// Takes the value drm_sched_timeout_park returned. The requeue replaces the very long delay set
// there, which plain queueing would leave in place; with no job pending the work is cancelled
// instead.
void drm_sched_timeout_unpark(drm_sched_instance* sched, s32 remaining)
{
    irq_lock_guard guard(&sched->job_list_lock);
    if (list_empty(&sched->pending))
        cancel_delayed_work_nowait(&sched->timeout_work);
    else
        requeue_delayed_work(WORK_CPU_ANY, sched->timeout_wq, &sched->timeout_work, static_cast<u32>(remaining));
}

// ---------------------------------------------------------------------------
// Recovery.

void drm_sched_halt(drm_sched_instance* sched, drm_sched_submission* bad)
{
    // From here on the thread neither adds nor frees jobs, which the walk below depends on as it
    // reads the list without the lock.
    if (sched->thread)
        kthread_park_thread(sched->thread);

    // The time-out work took the bad job off the list; it goes back first.
    if (bad && bad->instance == sched) {
        irq_lock_guard guard(&sched->job_list_lock);
        // Goes to the head, since it was the oldest job. The test keeps a job that is still linked
        // from being added twice.
        if (list_unlinked(&bad->link))
            list_add(&bad->link, &sched->pending);
    }

    list_head* pos = sched->pending.prev;
    while (pos != &sched->pending) {
        list_head* prev = pos->prev;
        drm_sched_submission* job = list_entry(pos, &drm_sched_submission::link);
        dma_fence_base* parent = job->fence->parent;
        // A successful detach means the callback has not run and will not, so the slot it would
        // have given back is given back here. The hardware fence is kept for drm_sched_restart. A
        // job without one has already been finished.
        if (parent && dma_fence_detach_callback(parent, &job->done_cb)) {
            atomic_dec(&sched->hw_jobs);
        } else {
            // The hardware finished it already: it goes now.
            {
                irq_lock_guard guard(&sched->job_list_lock);
                list_del_init(&job->link);
            }
            (void)dma_fence_wait_forever(&job->fence->finished, false);
            // The time-out work still holds the bad job, so it is flagged for freeing there;
            // others are freed on the spot.
            if (job != bad)
                sched->hooks->free(job);
            else
                sched->free_guilty = 1;
        }
        pos = prev;
    }
    // From within the time-out work too: no waiting for it here.
    cancel_delayed_work_nowait(&sched->timeout_work);
}

// Undoes the halt: three jobs detached there took the count down by three, and it goes up by three
// here before their fences are watched again.
void drm_sched_restart(drm_sched_instance* sched, bool full_recovery)
{
    list_head* pos = sched->pending.next;
    while (pos != &sched->pending) {
        list_head* next = pos->next;
        drm_sched_submission* job = list_entry(pos, &drm_sched_submission::link);
        atomic_inc(&sched->hw_jobs);
        if (full_recovery) {
            dma_fence_base* parent = job->fence->parent;
            // A resubmission that yielded no hardware fence leaves the parent null. Such a job is
            // finished now, with whatever error was stored for it.
            if (parent)
                sched_watch_parent(job, parent);
            else
                sched_job_done(job);
        }
        pos = next;
    }
    if (full_recovery)
        sched_arm_timeout_locked(sched);
    // Comes last, since the woken thread changes the list walked above.
    if (sched->thread)
        kthread_unpark_thread(sched->thread);
}

// Runs up to max pending jobs again, oldest first. It belongs between halt and restart: the old
// fences must have lost their callbacks, and restart watches the new ones.
void drm_sched_resubmit_limited(drm_sched_instance* sched, u32 max)
{
    bool found_guilty = false;
    u64 guilty_context = 0;
    u32 done = 0;
    list_head* pos = sched->pending.next;
    while (pos != &sched->pending && done < max) {
        list_head* next = pos->next;
        drm_sched_submission* job = list_entry(pos, &drm_sched_submission::link);
        drm_sched_fence* fence = job->fence;
        // With a hang limit of 1, a job blamed twice is guilty. The first such job fixes the
        // context, and it and later jobs of that context are cancelled; other contexts carry on.
        if (!found_guilty && static_cast<u32>(atomic_read(&job->blame)) > sched->hang_limit) {
            found_guilty = true;
            guilty_context = fence->scheduled.context;
        }
        // Set before the run hook, which is still called for a cancelled job and can see the
        // error.
        if (found_guilty && fence->scheduled.context == guilty_context)
            dma_fence_set_error(&fence->finished, -ECANCELED);
        dma_fence_drop(fence->parent);
        fence->parent = nullptr;
        dma_fence_base* hw = sched->hooks->run(job);
        done++;
        // On an error the parent stays null, so restart finishes the job. Otherwise the reference
        // the hook returned becomes the pair's own, with no extra take or drop.
        if (IS_ERR(hw))
            dma_fence_set_error(&fence->finished, static_cast<s32>(PTR_ERR(hw)));
        else
            fence->parent = hw;
        pos = next;
    }
}

void drm_sched_resubmit_all(drm_sched_instance* sched) { drm_sched_resubmit_limited(sched, 0xffffffffu); }

void drm_sched_blame_add(drm_sched_submission* job) { sched_blame_set(job, true); }

void drm_sched_blame_clear(drm_sched_submission* job) { sched_blame_set(job, false); }

// Ties go to the earlier entry: scores of 5, 3 and 3 pick the second. Null comes back when the
// list is empty or no instance in it is ready.
drm_sched_instance* drm_sched_choose_least_loaded(drm_sched_instance** list, u32 count)
{
    drm_sched_instance* picked = nullptr;
    u32 min_score = 0xffffffffu;
    for (u32 i = 0; i < count; i++) {
        drm_sched_instance* sched = list[i];
        if (!sched->ready) {
            zuv_printk(KERN_WARNING "[drm] scheduler %s is not ready, skipping", sched->name);
            continue;
        }
        u32 score = static_cast<u32>(atomic_read(sched->score));
        if (score < min_score) {
            min_score = score;
            picked = sched;
        }
    }
    return picked;
}

bool drm_sched_dependency_is_near(dma_fence_base* fence, drm_sched_entity* entity)
{
    if (!fence || dma_fence_test_signaled(fence))
        return false;
    // Matches the entity's own scheduled fences. Its finished fences, one context higher, are
    // caught by the instance comparison below, as are those of other entities on the same
    // instance.
    if (fence->context == entity->fence_context)
        return true;
    drm_sched_fence* s_fence = drm_sched_fence_from_fence(fence);
    return s_fence && entity->rq && s_fence->instance == entity->rq->instance;
}

// ---------------------------------------------------------------------------
// Jobs.

int drm_sched_submission_setup(drm_sched_submission* job, drm_sched_entity* entity, void* owner)
{
    // The queue is settled before it is read, because the job keeps the instance and priority
    // found here even if the entity moves later.
    sched_entity_choose_rq(entity);
    if (!entity->rq)
        return -ENOENT;
    drm_sched_instance* sched = entity->rq->instance;
    job->instance = sched;
    job->entity = entity;
    // The queue's position in the array is the priority: an entity on runqueues[2] gives 2, the
    // same index sched_pick_entity goes by.
    job->priority = static_cast<u32>(entity->rq - sched->runqueues);
    job->fence = drm_sched_fence_new(entity, owner);
    if (!job->fence)
        return -ENOMEM;
    // The counter starts at 0 and the raised value is returned, so an instance's first job gets 1.
    job->id = static_cast<u64>(atomic64_increase_return(1, &sched->job_ids));
    // A self-linked job counts as unlinked, which drm_sched_halt checks before putting one back.
    list_init(&job->link);
    return 0;
}

// Drops the reference from creation; other holders may keep the pair alive longer. Clearing the
// pointer makes a second call do nothing.
void drm_sched_submission_teardown(drm_sched_submission* job)
{
    if (job->fence)
        dma_fence_drop(&job->fence->finished);
    job->fence = nullptr;
}

}  // namespace vmod
