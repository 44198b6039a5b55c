// The GPU scheduler: jobs of per-client entities queued in four priority
// run queues of a scheduler instance (one hardware queue with a limited
// number of slots), handed to the driver's run hook by one kernel thread per
// instance once their dependencies have signalled, with a time-out work
// item that catches hung jobs and lets the driver recover.
//
// Every job carries a fence pair from the "drm_sched_fence" cache: the
// scheduled fence signals when the job goes to the hardware, the finished
// fence when the hardware is done with it (or the job was given up, with an
// error). Every lock below is an interrupt-off section and holds no storage.
#pragma once

#include <vantu/atomic.h>
#include <vantu/atomic64.h>
#include <vantu/completion.h>
#include <vantu/dma-fence.h>
#include <vantu/list.h>
#include <vantu/sched.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_sched_instance;
struct drm_sched_entity;
struct drm_sched_submission;

// Run-queue priorities, lowest first.
inline constexpr u32 drm_sched_priority_low = 0;
inline constexpr u32 drm_sched_priority_normal = 1;
inline constexpr u32 drm_sched_priority_high = 2;
inline constexpr u32 drm_sched_priority_kernel = 3;
inline constexpr u32 drm_sched_priority_count = 4;

// An instance time-out that turns hang detection off.
inline constexpr s32 drm_sched_no_timeout = 0x7fffffff;

// Answers of the timed-out hook.
inline constexpr s32 drm_sched_status_nominal = 1;
inline constexpr s32 drm_sched_status_device_gone = 2;

// What the driver supplies. Fences come with a reference for the caller.
struct drm_sched_backend_hooks {
    // The next fence the job must wait for, or null once it may run.
    dma_fence_base* (*dependency)(drm_sched_submission* job, drm_sched_entity* entity);
    // Starts the job: its hardware fence, null, or an error pointer.
    dma_fence_base* (*run)(drm_sched_submission* job);
    // The oldest job on the hardware is late; drm_sched_status_*.
    s32 (*timed_out)(drm_sched_submission* job);
    // The scheduler is done with the job.
    void (*free)(drm_sched_submission* job);
};

// The scheduled and finished fences of one job.
struct drm_sched_fence {
    dma_fence_base scheduled;
    dma_fence_base finished;    // holds a reference to the scheduled fence
    dma_fence_base* parent;     // the hardware fence, with a reference
    drm_sched_instance* instance;
    void* owner;                // the driver's; its address is the fences' lock tag
};

// A single-producer single-consumer queue of jobs.
struct drm_sched_queue_node {
    drm_sched_queue_node* next;
};

struct drm_sched_job_queue {
    drm_sched_queue_node* first;
    drm_sched_queue_node** last_link;  // &first when empty
    atomic_counter count;
};

struct drm_sched_runqueue {
    drm_sched_instance* instance;
    list_head entities;
    drm_sched_entity* current;  // the last one picked
    [[no_unique_address]] spinlock lock;
};

struct drm_sched_instance {
    const drm_sched_backend_hooks* hooks;
    u32 hw_slots;
    s32 timeout;  // jiffies, or drm_sched_no_timeout
    const char* name;
    drm_sched_runqueue runqueues[drm_sched_priority_count];
    waitq_head wake_up_worker;  // the thread sleeps here
    waitq_head job_scheduled;   // woken whenever a job went to the hardware
    atomic_counter hw_jobs;
    atomic64_counter job_ids;
    workqueue* timeout_wq;
    delayed_work_item timeout_work;
    zuv_task* thread;
    list_head pending;  // jobs on the hardware, oldest first
    [[no_unique_address]] spinlock job_list_lock;
    u32 hang_limit;
    atomic_counter* score;  // shared with other instances, or own_score
    atomic_counter own_score;
    u8 ready;
    u8 free_guilty;  // the time-out work frees the job a halt kept
};

struct drm_sched_entity {
    list_head link;          // in its run queue; self-linked when not in one
    drm_sched_runqueue* rq;  // null: no instance to submit to
    drm_sched_instance** candidates;  // the caller's array, kept with two or more
    u32 candidate_count;
    u32 priority;
    drm_sched_job_queue jobs;
    atomic_counter fence_seq;
    u64 fence_context;  // scheduled fences; finished fences on the next one
    dma_fence_base* dependency;  // the fence the next job waits for
    dma_fence_callback dependency_cb;
    atomic_counter* guilty;
    dma_fence_base* last_scheduled;  // finished fence of the last job popped
    zuv_task* last_submitter;        // the process that submitted last
    u8 stopped;
    completion idle;  // done while the thread does not work on the entity
    [[no_unique_address]] spinlock lock;
};

// The driver embeds this in its job record.
struct drm_sched_submission {
    drm_sched_queue_node queue_node;
    list_head link;  // in the pending list; self-linked when not in it
    drm_sched_instance* instance;
    drm_sched_fence* fence;
    dma_fence_callback kill_cb;
    u64 id;
    atomic_counter blame;
    u32 priority;
    drm_sched_entity* entity;
    dma_fence_callback done_cb;
};

// ---------------------------------------------------------------------------
// Instances.

// 0, or the error of starting the thread (with an error line).
[[nodiscard]] int drm_sched_instance_setup(drm_sched_instance* sched, const drm_sched_backend_hooks* hooks,
                                           u32 hw_slots, u32 hang_limit, s32 timeout, workqueue* timeout_wq,
                                           atomic_counter* score, const char* name);
void drm_sched_instance_teardown(drm_sched_instance* sched);
// Wakes the thread when a hardware slot is free.
void drm_sched_kick(drm_sched_instance* sched);
// Runs the time-out work at once.
void drm_sched_report_fault(drm_sched_instance* sched);
// Holds the time-out off; returns the jiffies it had left (or the full
// time-out), for drm_sched_timeout_unpark.
s32 drm_sched_timeout_park(drm_sched_instance* sched);
void drm_sched_timeout_unpark(drm_sched_instance* sched, s32 remaining);

// Recovery around a reset: halt parks the thread and takes back the jobs on
// the hardware, resubmit hands them to the run hook again, restart counts
// them on the hardware again and unparks the thread.
void drm_sched_halt(drm_sched_instance* sched, drm_sched_submission* bad);
void drm_sched_restart(drm_sched_instance* sched, bool full_recovery);
void drm_sched_resubmit_limited(drm_sched_instance* sched, u32 max);
void drm_sched_resubmit_all(drm_sched_instance* sched);
void drm_sched_blame_add(drm_sched_submission* job);
void drm_sched_blame_clear(drm_sched_submission* job);

// The ready instance with the lowest score (the first of equals), or null.
drm_sched_instance* drm_sched_choose_least_loaded(drm_sched_instance** list, u32 count);
// Whether waiting for the fence needs no more than the instance's own
// ordering: the entity's own timeline or a job of the same instance.
bool drm_sched_dependency_is_near(dma_fence_base* fence, drm_sched_entity* entity);

// ---------------------------------------------------------------------------
// Jobs.

// 0, -ENOENT when the entity has no run queue, -ENOMEM without a fence pair.
[[nodiscard]] int drm_sched_submission_setup(drm_sched_submission* job, drm_sched_entity* entity, void* owner);
// Drops the job's reference to its finished fence.
void drm_sched_submission_teardown(drm_sched_submission* job);

// ---------------------------------------------------------------------------
// Entities.

// 0, or -EINVAL for no entity, no list, or a count without a first instance.
[[nodiscard]] int drm_sched_entity_setup(drm_sched_entity* entity, u32 priority, drm_sched_instance** list,
                                         u32 count, atomic_counter* guilty);
void drm_sched_entity_set_candidates(drm_sched_entity* entity, drm_sched_instance** list, u32 count);
void drm_sched_entity_set_prio(drm_sched_entity* entity, u32 priority);
void drm_sched_entity_submit(drm_sched_submission* job, drm_sched_entity* entity);
// Waits until the instance has taken the entity's jobs; the jiffies left.
s32 drm_sched_entity_drain(drm_sched_entity* entity, s32 timeout);
// Takes the entity out; its queued jobs finish with -ESRCH.
void drm_sched_entity_teardown(drm_sched_entity* entity);
// Drains for up to a second, then tears down.
void drm_sched_entity_release(drm_sched_entity* entity);

// ---------------------------------------------------------------------------
// Fences.

// The scheduler's fence cache: an init call of start-up. 0 or -ENOMEM.
int drm_sched_fence_cache_init();
// A pair with one reference, on the finished fence; null without memory.
drm_sched_fence* drm_sched_fence_new(drm_sched_entity* entity, void* owner);
void drm_sched_fence_signal_scheduled(drm_sched_fence* fence);
void drm_sched_fence_signal_finished(drm_sched_fence* fence);
// The pair either fence belongs to, or null for another fence.
drm_sched_fence* drm_sched_fence_from_fence(dma_fence_base* fence);

}  // namespace vmod
