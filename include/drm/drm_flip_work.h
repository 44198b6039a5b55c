// Flip-work queues: values queued from any context and handed, in a batch
// and in queueing order, to the queue's function on a work queue once
// committed.
#pragma once

#include <vantu/list.h>
#include <vantu/slab.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_kms_flip_queue;

using drm_flip_fn = void (*)(drm_kms_flip_queue* queue, void* value);

struct drm_flip_task {
    list_head node;
    void* value;
};

struct drm_kms_flip_queue {
    const char* name;  // for the allocation failure message
    drm_flip_fn func;
    work_item worker;
    list_head queued;     // changed inside interrupt-off sections
    list_head committed;
};

void drm_flip_queue_setup(drm_kms_flip_queue* queue, const char* name, drm_flip_fn func);
// Warns when tasks are left.
void drm_flip_queue_teardown(drm_kms_flip_queue* queue);
drm_flip_task* drm_flip_task_alloc(void* value, alloc_flags flags);
void drm_flip_task_append(drm_kms_flip_queue* queue, drm_flip_task* task);
// Without memory for a task the function runs on the value at once.
void drm_flip_queue_value(drm_kms_flip_queue* queue, void* value);
// Moves what is queued behind what is committed and runs it on wq.
void drm_flip_queue_commit(drm_kms_flip_queue* queue, workqueue* wq);

}  // namespace vmod
