// Flip-work queues: a batch of values handed to one function on a work
// queue, for releases that must wait until the hardware stopped using them.
#include <drm/drm_flip_work.h>

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Collects values on a queue and later hands each to the queue's func on a work queue. Values wait
// on the queued list until drm_flip_queue_commit moves them to committed and starts the worker,
// which detaches the whole committed list, then calls func and frees the task for each entry. The
// worker looks again after a batch, so tasks committed meanwhile are taken too. The lists change
// under the irq guard, while func runs outside it. Setup must come first, and teardown expects
// both lists empty.
void run_committed(work_item* w)
{
    drm_kms_flip_queue* queue = container_of(w, &drm_kms_flip_queue::worker);
    for (;;) {
        list_head batch;
        list_init(&batch);
        {
            irq_lock_guard irq;
            list_splice_init(&queue->committed, &batch);
        }
        if (list_empty(&batch))
            return;
        while (!list_empty(&batch)) {
            drm_flip_task* task = container_of(batch.next, &drm_flip_task::node);
            list_del(&task->node);
            queue->func(queue, task->value);
            kfree(task);
        }
    }
}

}  // namespace

void drm_flip_queue_setup(drm_kms_flip_queue* queue, const char* name, drm_flip_fn func)
{
    queue->name = name;
    queue->func = func;
    list_init(&queue->queued);
    list_init(&queue->committed);
    work_item_setup(&queue->worker, run_committed);
}

void drm_flip_queue_teardown(drm_kms_flip_queue* queue)
{
    WARN_ON(!list_empty(&queue->queued) || !list_empty(&queue->committed));
}

drm_flip_task* drm_flip_task_alloc(void* value, alloc_flags flags)
{
    auto* task = static_cast<drm_flip_task*>(kzalloc(sizeof(drm_flip_task), flags));
    if (task)
        task->value = value;
    return task;
}

void drm_flip_task_append(drm_kms_flip_queue* queue, drm_flip_task* task)
{
    irq_lock_guard irq;
    list_add_tail(&task->node, &queue->queued);
}

void drm_flip_queue_value(drm_kms_flip_queue* queue, void* value)
{
    // Sleeping is allowed just when the caller is in no atomic section and has interrupts on;
    // otherwise the allocation must be ALLOC_ATOMIC.
    bool may_sleep = !in_atomic() && cpu_irqs_enabled();
    drm_flip_task* task = drm_flip_task_alloc(value, may_sleep ? ALLOC_KERNEL : ALLOC_ATOMIC);
    if (!task) {
        drm_error_print("%s could not allocate task!\n", queue->name);
        queue->func(queue, value);
        return;
    }
    drm_flip_task_append(queue, task);
}

void drm_flip_queue_commit(drm_kms_flip_queue* queue, workqueue* wq)
{
    {
        irq_lock_guard irq;
        // Queued tasks go behind the committed ones, keeping their order.
        while (!list_empty(&queue->queued)) {
            list_head* first = queue->queued.next;
            list_unlink(first);
            list_add_tail(first, &queue->committed);
        }
    }
    // Queued after the move, so the run this starts finds the tasks on committed.
    queue_work_item(0, wq, &queue->worker);
}

}  // namespace vmod
