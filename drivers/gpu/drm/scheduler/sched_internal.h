// What the scheduler's instance and entity code share.
#pragma once

#include <drm/gpu_scheduler.h>

namespace vmod {

// The job queue: submitters push, the instance's thread (or a teardown once
// the thread is done with the entity) pops.
inline void sched_job_queue_init(drm_sched_job_queue* q)
{
    q->first = nullptr;
    q->last_link = &q->first;
    atomic_set(&q->count, 0);
}

// True when the queue was empty.
inline bool sched_job_queue_push(drm_sched_job_queue* q, drm_sched_queue_node* node)
{
    node->next = nullptr;
    irq_lock_guard guard;
    drm_sched_queue_node** tail = q->last_link;
    q->last_link = &node->next;
    *tail = node;
    atomic_inc(&q->count);
    return tail == &q->first;
}

inline drm_sched_queue_node* sched_job_queue_peek(drm_sched_job_queue* q)
{
    return __atomic_load_n(&q->first, __ATOMIC_ACQUIRE);
}

inline drm_sched_queue_node* sched_job_queue_pop(drm_sched_job_queue* q)
{
    irq_lock_guard guard;
    drm_sched_queue_node* node = q->first;
    if (!node)
        return nullptr;
    q->first = node->next;
    if (!q->first)
        q->last_link = &q->first;
    atomic_dec(&q->count);
    return node;
}

inline drm_sched_submission* sched_job_of(drm_sched_queue_node* node)
{
    return node ? container_of(node, &drm_sched_submission::queue_node) : nullptr;
}

void sched_rq_add_entity(drm_sched_runqueue* rq, drm_sched_entity* entity);
void sched_rq_remove_entity(drm_sched_runqueue* rq, drm_sched_entity* entity);

// A job is queued and no dependency is awaited.
bool sched_entity_is_ready(drm_sched_entity* entity);
// The next job once its dependencies have signalled; null while one is
// awaited (its callback kicks the instance) or the queue is empty.
drm_sched_submission* sched_entity_pop_job(drm_sched_entity* entity);
// Moves the entity to the least loaded of its candidates when it may.
void sched_entity_choose_rq(drm_sched_entity* entity);

}  // namespace vmod
