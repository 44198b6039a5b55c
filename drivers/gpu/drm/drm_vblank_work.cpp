// Vblank works: functions run on a CRTC's own worker thread once its
// vblank count reaches a target. A pending work holds a vblank reference,
// which the interrupt drops when it hands the work to the worker.
#include <drm/drm_vblank.h>

#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/sched.h>
#include <vantu/wait.h>

namespace vmod {

// Keeps works on a vblank's pending list and passes them to its worker thread once the count they
// wait for has come. drm_vblank_work_queue_at links a work, drm_vblank_run_due_works unlinks it
// and queues it on the worker, which must have been started before that. Being linked and holding
// one vblank reference go together, so each path that unlinks a work also drops a reference. Those
// paths wake work_wait_queue too, because drm_vblank_work_wait_idle sleeps there until the work is
// unlinked.
int drm_vblank_worker_start(drm_kms_vblank* vblank)
{
    list_init(&vblank->pending_work);
    wait_queue_head_setup(&vblank->work_wait_queue, "&vblank->work_wait_queue", nullptr);
    const drm_minor* primary = vblank->dev->primary;
    kthread_work_runner* worker =
        kthread_work_runner_create(0, "card%d-crtc%d", primary ? static_cast<int>(primary->index) : 0,
                                   static_cast<int>(vblank->pipe));
    if (IS_ERR(worker))
        return static_cast<int>(PTR_ERR(worker));
    vblank->worker = worker;
    return 0;
}

void drm_vblank_work_setup(drm_kms_vblank_work* work, drm_kms_crtc* crtc, drm_vblank_work_fn fn)
{
    kthread_work_item_setup(&work->base, fn);
    list_init(&work->node);
    work->vblank = drm_crtc_vblank_record(crtc);
    work->count = 0;
    work->cancelling = 0;
}

int drm_vblank_work_queue_at(drm_kms_vblank_work* work, u64 count, bool next_on_miss)
{
    drm_kms_vblank* vblank = work->vblank;
    drm_dev* dev = vblank->dev;
    int ret = 0;
    bool wake = false;
    {
        irq_lock_guard event_lock;
        // Refusing a work under cancellation keeps one that queues itself again from outlasting
        // drm_vblank_work_cancel_wait.
        if (work->cancelling)
            return 0;
        bool inmodeset;
        {
            irq_lock_guard vbl_lock;
            inmodeset = vblank->inmodeset != 0;
        }
        if (inmodeset)
            return 0;

        bool rescheduling = false;
        // A linked work already holds its reference, so moving it from count 100 to 105 takes no
        // second one. Asking for the same count again changes nothing.
        if (list_unlinked(&work->node)) {
            ret = drm_vblank_ref(dev, vblank->pipe);
            if (ret < 0)
                return ret;
        } else if (work->count == count) {
            return 0;
        } else {
            rescheduling = true;
        }

        work->count = count;
        u64 current = drm_vblank_read_count(dev, vblank->pipe);
        bool passed = drm_vblank_passed(current, count);
        if (passed)
            drm_debug_print(DRM_DBG_CAT_CORE, "crtc %d vblank %llu already passed (current %llu)\n",
                            static_cast<int>(vblank->pipe), static_cast<unsigned long long>(count),
                            static_cast<unsigned long long>(current));

        // With target 100 and current count 102 the work goes to the worker at once, and the
        // reference dropped is the one just taken or the one held while linked. With next_on_miss
        // it stays linked, and the next drm_vblank_run_due_works finds it due.
        if (passed && !next_on_miss) {
            drm_vblank_unref(dev, vblank->pipe);
            ret = kthread_worker_queue(vblank->worker, &work->base) ? 1 : 0;
            if (rescheduling) {
                list_del_init(&work->node);
                wake = true;
            }
        } else {
            if (!rescheduling)
                list_add_tail(&work->node, &vblank->pending_work);
            ret = 1;
        }
    }
    if (wake)
        wake_up_all(&vblank->work_wait_queue);
    return ret;
}

bool drm_vblank_work_cancel_wait(drm_kms_vblank_work* work)
{
    drm_kms_vblank* vblank = work->vblank;
    bool ret = false;
    {
        irq_lock_guard event_lock;
        if (!list_unlinked(&work->node)) {
            list_del_init(&work->node);
            drm_vblank_unref(vblank->dev, vblank->pipe);
            ret = true;
        }
        // Raised in the same section as the unlinking, so nothing can queue the work again before
        // kthread_work_cancel_sync is done. A count, not a flag, lets cancels overlap.
        work->cancelling++;
    }
    wake_up_all(&vblank->work_wait_queue);
    if (kthread_work_cancel_sync(&work->base))
        ret = true;
    {
        irq_lock_guard event_lock;
        work->cancelling--;
    }
    return ret;
}

void drm_vblank_work_wait_idle(drm_kms_vblank_work* work)
{
    drm_kms_vblank* vblank = work->vblank;
    wait_event(&vblank->work_wait_queue, [&] {
        irq_lock_guard event_lock;
        return list_unlinked(&work->node);
    });
    // An unlinked work may still be queued or running on the worker, so the flush has to follow
    // the wait.
    kthread_work_flush(&work->base);
}

// Takes no lock of its own: the caller must keep others off pending_work during the walk.
void drm_vblank_run_due_works(drm_kms_vblank* vblank)
{
    u64 count = static_cast<u64>(atomic64_get(&vblank->count));
    bool queued = false;
    list_head* l = vblank->pending_work.next;
    while (l != &vblank->pending_work) {
        // Read before the work is unlinked, since list_del_init makes its node point to itself.
        list_head* next = l->next;
        drm_kms_vblank_work* work = container_of(l, &drm_kms_vblank_work::node);
        if (drm_vblank_passed(count, work->count)) {
            list_del_init(&work->node);
            drm_vblank_unref(vblank->dev, vblank->pipe);
            kthread_worker_queue(vblank->worker, &work->base);
            queued = true;
        }
        l = next;
    }
    if (queued)
        wake_up_all(&vblank->work_wait_queue);
}

void drm_vblank_drop_pending_works(drm_kms_vblank* vblank)
{
    while (!list_empty(&vblank->pending_work)) {
        drm_kms_vblank_work* work = container_of(vblank->pending_work.next, &drm_kms_vblank_work::node);
        list_del_init(&work->node);
        drm_vblank_unref(vblank->dev, vblank->pipe);
    }
    wake_up_all(&vblank->work_wait_queue);
}

}  // namespace vmod
