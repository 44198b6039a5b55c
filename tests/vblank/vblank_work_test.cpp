// Vblank works on the per-CRTC worker thread, and flip-work queues.
#include "tests/vblank/vblank_support.h"

#include <drm/drm_flip_work.h>
#include <vantu/delay.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

using namespace vmod;

namespace
{

// One run of a work, recorded from inside the callback, so a test can check both the thread it ran
// on and the vblank count at that moment.
struct work_run {
    std::string thread;
    u64 count;
};

// The work is embedded, not pointed to, because work_fn finds the probe from the work's address. A
// probe must stay where it is from setup until its work is cancelled.
struct work_probe {
    drm_kms_vblank_work work;
    std::vector<work_run> runs;
};

void work_fn(kthread_work_item* item)
{
    // Two steps outward: from the worker's item to the vblank work that holds it as base, then to
    // the probe that holds that work.
    auto* w = container_of(container_of(item, &drm_kms_vblank_work::base), &work_probe::work);
    w->runs.push_back({zuv_current_task()->comm, drm_vblank_read_count(w->work.vblank->dev, w->work.vblank->pipe)});
}

class VblankWork : public VblankTest
{
protected:
    // A CRTC that is on, with the interrupt going off at the first vblank
    // without a reference.
    void run_work(std::function<void(drm_dev*, vbl_fake_pipe&, work_probe&)> body)
    {
        run_vblank([&](drm_dev* dev) {
            // This makes p.irq_on usable as a reference check: after one more vbl_frame it is
            // false only if no work still holds a vblank reference.
            dev->vblank_disable_immediate = true;
            vbl_fake_pipe& p = vbl_pipes[0];
            // with_vblank_device has just cleared the pipes, and a zero mask means no counter. The
            // pipe and the core must be given the same 24-bit width, or they would disagree about
            // where the counter wraps.
            p.counter_mask = 0xffffff;
            drm_crtc_vblank_set_hw_counter_mask(p.crtc, 0xffffff);
            vbl_enable(p.crtc);
            work_probe probe;
            drm_vblank_work_setup(&probe.work, p.crtc, work_fn);
            body(dev, p, probe);
            // The probe lives on this stack frame, so a work left pending by the body must be gone
            // before the frame is.
            drm_vblank_work_cancel_wait(&probe.work);
        });
    }

    // Waits only for what the worker already has. A work still waiting for its vblank stays
    // pending, so empty runs afterwards prove that it did not start early.
    static void settle(drm_dev* dev) { kthread_work_runner_flush(dev->vblank[0].worker); }
};

}  // namespace

TEST_F(VblankWork, AWorkRunsOnTheCrtcThreadOnceItsCountComes)
{
    run_work([&](drm_dev* dev, vbl_fake_pipe& p, work_probe& w) {
        // Two ahead, so that the first frame, at target - 1, can show that the work is held back.
        u64 target = drm_crtc_vblank_read_count(p.crtc) + 2;
        EXPECT_EQ(drm_vblank_work_queue_at(&w.work, target, false), 1);
        // Again for the same count: nothing more.
        EXPECT_EQ(drm_vblank_work_queue_at(&w.work, target, false), 0);
        EXPECT_TRUE(p.irq_on);
        vbl_frame(p);
        settle(dev);
        EXPECT_TRUE(w.runs.empty());
        vbl_frame(p);
        drm_vblank_work_wait_idle(&w.work);
        ASSERT_EQ(w.runs.size(), 1u);
        EXPECT_EQ(w.runs[0].thread, "card0-crtc0");
        EXPECT_EQ(w.runs[0].count, target);
        // Its reference went when it was handed to the worker.
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);
    });
}

TEST_F(VblankWork, APassedCountRunsAtOnceOrAtTheNextVblank)
{
    run_work([&](drm_dev* dev, vbl_fake_pipe& p, work_probe& w) {
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        // Without next-on-miss: queued now, no reference kept.
        EXPECT_EQ(drm_vblank_work_queue_at(&w.work, count - 1, false), 1);
        drm_vblank_work_wait_idle(&w.work);
        ASSERT_EQ(w.runs.size(), 1u);
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);

        // With it: pending, run by the next vblank.
        count = drm_crtc_vblank_read_count(p.crtc);
        // The current count has already been reached, so it is a miss too; the run is recorded at
        // count + 1.
        EXPECT_EQ(drm_vblank_work_queue_at(&w.work, count, true), 1);
        settle(dev);
        EXPECT_EQ(w.runs.size(), 1u);
        vbl_frame(p);
        drm_vblank_work_wait_idle(&w.work);
        ASSERT_EQ(w.runs.size(), 2u);
        EXPECT_EQ(w.runs[1].count, count + 1);
    });
}

TEST_F(VblankWork, CancellingOrTurningTheCrtcOffDropsPendingWorks)
{
    run_work([&](drm_dev* dev, vbl_fake_pipe& p, work_probe& w) {
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        EXPECT_FALSE(drm_vblank_work_cancel_wait(&w.work));  // idle
        ASSERT_EQ(drm_vblank_work_queue_at(&w.work, count + 5, false), 1);
        EXPECT_TRUE(drm_vblank_work_cancel_wait(&w.work));
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);  // its reference went with it

        // Moved to another count while pending: still one reference.
        ASSERT_EQ(drm_vblank_work_queue_at(&w.work, count + 10, false), 1);
        // A new target returns 1 again, unlike a repeat of the same target, which returns 0.
        ASSERT_EQ(drm_vblank_work_queue_at(&w.work, count + 20, false), 1);
        drm_crtc_vblank_off(p.crtc);
        settle(dev);
        EXPECT_TRUE(w.runs.empty());
        // Off: nothing is scheduled.
        EXPECT_EQ(drm_vblank_work_queue_at(&w.work, count + 30, false), 0);
        // Turned on again, the CRTC would keep its interrupt past this frame if the dropped work
        // had left its reference behind.
        vbl_enable(p.crtc);
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);
        EXPECT_TRUE(w.runs.empty());
    });
}

namespace
{

struct flip_probe {
    drm_kms_flip_queue queue;
    std::vector<uintptr_t> values;
};

void flip_fn(drm_kms_flip_queue* q, void* value)
{
    container_of(q, &flip_probe::queue)->values.push_back(reinterpret_cast<uintptr_t>(value));
}

using VblankFlipQueue = SimTest;

}  // namespace

TEST_F(VblankFlipQueue, CommittedValuesRunInOrderAndAFailedAllocationRunsAtOnce)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        flip_probe f;
        drm_flip_queue_setup(&f.queue, "test flip", flip_fn);
        drm_flip_queue_value(&f.queue, reinterpret_cast<void*>(1));
        drm_flip_queue_value(&f.queue, reinterpret_cast<void*>(2));
        drm_flip_queue_commit(&f.queue, system_wq);
        drm_flip_queue_value(&f.queue, reinterpret_cast<void*>(3));  // not committed yet
        workqueue_wait_idle(system_wq);
        EXPECT_EQ(f.values, (std::vector<uintptr_t>{1, 2}));
        drm_flip_queue_commit(&f.queue, system_wq);
        workqueue_wait_idle(system_wq);
        EXPECT_EQ(f.values, (std::vector<uintptr_t>{1, 2, 3}));

        // No memory for a task: the value is handled on the spot.
        machine().fail_calls("KernelAlloc", 1u << 30);
        std::vector<void*> hoard;
        // Failing the machine call only stops new memory from coming in. Blocks of the task's own
        // size are taken until none is left, so the queue's allocation has to fail too.
        while (void* p = kmalloc(sizeof(drm_flip_task), ALLOC_KERNEL))
            hoard.push_back(p);
        // No commit and no wait follow, so the value can only have been handled inside this call.
        drm_flip_queue_value(&f.queue, reinterpret_cast<void*>(4));
        EXPECT_EQ(f.values, (std::vector<uintptr_t>{1, 2, 3, 4}));
        machine().fail_calls("KernelAlloc", 0);
        for (void* p : hoard)
            kfree(p);
        drm_flip_queue_teardown(&f.queue);
    });
    EXPECT_TRUE(board_has("test flip could not allocate task!\n")) << board();
    EXPECT_FALSE(board_has("WARNING")) << board();
}
