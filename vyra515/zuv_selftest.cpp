// The runtime self-test behind "-selftest": one line per check of the
// kernel services the rest of the module relies on, then a summary. A
// failing check is reported and the next one runs; waits are bounded (at
// most 100 ticks each), so a broken service costs about a second.
#include <vyra515/zuv_selftest.h>

#include <vantu/completion.h>
#include <vantu/delay.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/fpu.h>
#include <vantu/hrtimer.h>
#include <vantu/idr.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/ktime.h>
#include <vantu/mm.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/shmem_fs.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>
#include <vantu/ww_mutex.h>
#include <vantu/xarray.h>

namespace vmod {

namespace {

constexpr s32 wait_ticks = 100;
// check_vmap walks map_count entries of the array that check_highmem fills with high_page_count
// pages, so map_count must not exceed high_page_count.
constexpr u32 high_page_count = 16;
constexpr u32 map_count = 16;
// Rounds 0, 20, ..., 180 of the 200 sleep with the lock held, which makes ten sleeps per thread.
constexpr int lock_rounds = 200;
constexpr int sleep_every = 20;
constexpr s32 stop_result = 42;
constexpr int id_count = 100;
constexpr u32 cache_object_size = 40;
constexpr u8 cache_fill = 0xa5;
constexpr u32 cache_marker = 0x12345678;
// Each step x * 1.5 + 0.25 multiplies x + 0.5 by 1.5, so ten steps from 1.0 give 1.5^11 - 0.5 =
// 85.99755..., and a thousand times that is 85997.55.... Truncation gives 85997 where rounding to
// nearest would give 85998, so the value also shows that the rounding mode took effect.
constexpr u32 fpu_expected = 85997;
constexpr usize coherent_size = 3 * PAGE_SIZE;
constexpr s32 fence_short_wait = 3;
// The timer has to fire well inside fence_long_wait. The short wait is over before the timer is
// armed, so that one must run out.
constexpr u32 fence_timer_delay = 5;
constexpr s32 fence_long_wait = 200;
constexpr s64 shmem_file_size = 16 * 1024;
constexpr u8 shmem_fill = 0x5a;
// With 4096-byte pages the file has pages 0 to 3, so this is the last one. The write starts at 3 *
// 4096 + 8 = 12296 and its four bytes stay inside the page.
constexpr u32 shmem_write_page = 3;
constexpr u32 shmem_write_offset = 8;

// Everything the checks share, set up afresh at each run.
struct selftest_state {
    // Raised by report() alone, and the result of zuv_selftest_run.
    int failed;

    // One queue serves all the counters. A wake meant for another counter does no harm, since a
    // waiter tests its own condition again.
    waitq_head wq;

    mutex lock;
    // A plain int on purpose: the lock is its sole protection, so a lock that lets both threads in
    // shows up as a wrong total.
    int shared_counter;
    completion done;
    int started[2];

    ww_class ww_cls;
    ww_mutex ww[2];

    timer_list timer;
    timer_list rearm_timer;
    int timer_runs;
    int rearm_runs;

    hrtimer hrt;
    int hrt_runs;

    work_item work;
    int work_runs;
    delayed_work_item dwork;
    // Set up in check_cancel_delayed_work and used again by check_cancel_before_timer, which does
    // not set it up itself.
    delayed_work_item dwork_cancel;
    int dwork_runs;
    int dwork_cancel_runs;
    work_item requeue_work;
    int requeue_runs;
    bool requeue_stop;
    rcu_work_item rwork;
    int rwork_runs;

    // Carries a pointer to its counter, so the callback, which is given just the head, can find
    // what to count through container_of.
    struct rcu_object {
        rcu_head head;
        int* runs;
    } rcu_first;
    int rcu_runs;

    dma_fence_base fence;
    spinlock fence_lock;
    timer_list fence_timer;

    tasklet tl;
    int tl_runs;

    int var;

    int ctor_calls;
};

// Static because timers, work items and RCU callbacks hold pointers into it after the function
// that queued them has moved on. The next run clears it whole, so a check must leave its objects
// idle, and two runs must not overlap.
selftest_state st;

void report(const char* label, bool pass)
{
    if (!pass)
        st.failed++;
    zuv_printk(KERN_INFO "selftest: %-28s %s\n", label, pass ? "PASS" : "FAIL");
}

// Waits up to 100 ticks for *value to reach target; the callbacks wake st.wq.
bool wait_for_count(const int* value, int target)
{
    // The acquire load pairs with the release in bump. Reaching more than the target also ends the
    // wait, so checks that want exactly one run compare the counter again afterwards.
    return wait_event_timeout(&st.wq, [&] { return __atomic_load_n(value, __ATOMIC_ACQUIRE) >= target; },
                              wait_ticks) > 0;
}

void bump(int* counter)
{
    // Count first, then wake: a waiter woken before the new count was visible would go back to
    // sleep and could run into its timeout.
    __atomic_add_fetch(counter, 1, __ATOMIC_RELEASE);
    wake_up_all(&st.wq);
}

// Keeps the low eight bits: start 3 gives 3, 10, 17, ..., 255 at i = 36, then 6. Two starts that
// differ modulo 256 differ at each position, so a swapped or overlapping buffer is seen at its
// first wrong byte.
u8 pattern_byte(u32 start, usize i) { return static_cast<u8>(start + 7 * i); }

void fill_pattern(void* p, usize len, u32 start)
{
    u8* b = static_cast<u8*>(p);
    for (usize i = 0; i < len; i++)
        b[i] = pattern_byte(start, i);
}

bool check_pattern(const void* p, usize len, u32 start)
{
    const u8* b = static_cast<const u8*>(p);
    for (usize i = 0; i < len; i++) {
        if (b[i] != pattern_byte(start, i))
            return false;
    }
    return true;
}

// find_byte_mismatch gives null when the whole range holds the byte asked for.
bool all_zero(const void* p, usize len) { return find_byte_mismatch(p, 0, len) == nullptr; }

// ---------------------------------------------------------------------------
// Memory.

void check_kmalloc()
{
    constexpr usize sizes[] = {1, 8, 24, 100, 500, 1024, 2048, 3000, 4096, 5000, 65536, 300000};
    constexpr usize count = sizeof sizes / sizeof sizes[0];
    bool ok = true;
    // All twelve blocks of a round are live together, so two that overlap spoil each other's
    // pattern. The starts run 0 to 11, 31 to 42 and 62 to 73, so bytes left over from an earlier
    // round cannot pass for the current ones.
    for (u32 round = 0; round < 3; round++) {
        // Cleared for each round, so the second loop can tell a failed allocation from a block to
        // verify.
        void* blocks[count] = {};
        for (usize i = 0; i < count; i++) {
            blocks[i] = kmalloc(sizes[i], ALLOC_KERNEL);
            if (!blocks[i] || kmalloc_usable_size(blocks[i]) < sizes[i]) {
                ok = false;
                continue;
            }
            fill_pattern(blocks[i], sizes[i], round * 31 + static_cast<u32>(i));
        }
        for (usize i = 0; i < count; i++) {
            if (blocks[i] && !check_pattern(blocks[i], sizes[i], round * 31 + static_cast<u32>(i)))
                ok = false;
            kfree(blocks[i]);
        }
    }
    report("kmalloc/kfree", ok);
}

void check_kmalloc_contiguous()
{
    constexpr u32 order = 4;
    constexpr usize size = PAGE_SIZE << order;
    u8* block = static_cast<u8*>(kmalloc_order_pages(size, ALLOC_KERNEL, order));
    bool ok = block != nullptr;
    if (block) {
        phys_addr_t first = zuv_virt_to_phys(block);
        // Page 0 is the reference, so the loop starts at 1. With order 4 it compares 15 pages,
        // each of which must lie exactly i pages above the first in physical memory.
        for (u32 i = 1; i < (1u << order); i++) {
            if (zuv_virt_to_phys(block + i * PAGE_SIZE) != first + i * PAGE_SIZE)
                ok = false;
        }
        kfree(block);
    }
    report("kmalloc contiguous", ok);
}

void check_kzalloc_krealloc()
{
    constexpr usize small = 3000;
    constexpr usize large = 9000;
    u8* block = static_cast<u8*>(kzalloc(small, ALLOC_KERNEL));
    bool ok = block && all_zero(block, small);
    if (block) {
        u8* grown = static_cast<u8*>(krealloc(block, large, ALLOC_KERNEL));
        if (grown) {
            // Just the first 3000 bytes are compared: krealloc carries over the old contents,
            // while the bytes it adds have no promised value.
            ok = ok && all_zero(grown, small);
            // Taken over on success alone. A failed krealloc leaves the old block allocated, so
            // the single kfree below releases whichever block is current.
            block = grown;
        } else {
            ok = false;
        }
        kfree(block);
    }
    report("kzalloc/krealloc", ok);
}

void check_lowmem_pages()
{
    bool ok = true;
    for (u32 order = 0; order <= 4; order++) {
        page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_ZERO, order);
        if (!pg) {
            ok = false;
            continue;
        }
        for (u32 i = 0; i < (1u << order); i++) {
            page* p = pg + i;
            void* va = page_address(p);
            // A low page must have a standing kernel address, and the physical address reached
            // through that address must agree with the one reached through the page structure.
            if (page_is_highmem(p) || !va || !all_zero(va, PAGE_SIZE) || zuv_virt_to_phys(va) != zuv_page_to_phys(p))
                ok = false;
        }
        // The order must be the one allocated: the block goes back as a whole, not page by page.
        zuv_pages_free_order(pg, order);
    }
    report("alloc_pages lowmem", ok);
}

// Checks 5 to 7 share 16 high pages, each filled with its own pattern.
void check_highmem(page** pages)
{
    bool ok = true;
    for (u32 i = 0; i < high_page_count; i++) {
        pages[i] = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM | ALLOC_ZERO, 0);
        // A page that is not high counts as a failure but stays in the array, where check_kmap
        // still finds and frees it.
        if (!pages[i] || !page_is_highmem(pages[i])) {
            ok = false;
            continue;
        }
        void* va = kmap_local(pages[i]);
        if (!va) {
            ok = false;
            continue;
        }
        if (!all_zero(va, PAGE_SIZE))
            ok = false;
        // The page's index is its pattern start, so the later mappings can prove which page they
        // show and not merely that some page is there.
        fill_pattern(va, PAGE_SIZE, i);
        kunmap_local_addr(va);
    }
    report("highmem kmap_local", ok);
}

bool pages_complete(page* const* pages)
{
    for (u32 i = 0; i < high_page_count; i++) {
        if (!pages[i])
            return false;
    }
    return true;
}

void check_vmap(page* const* pages)
{
    // vmap takes the whole array at once, so a single missing page rules the mapping out and fails
    // this check too.
    bool ok = pages_complete(pages);
    if (ok) {
        u8* va = static_cast<u8*>(vmap(pages, map_count, 0, host_pg_kernel_rw));
        if (va) {
            for (u32 i = 0; i < map_count; i++) {
                // The pages need not be neighbours in physical memory. Page i has to appear at i *
                // PAGE_SIZE with pattern i, so a wrong order is caught as well.
                if (!check_pattern(va + i * PAGE_SIZE, PAGE_SIZE, i))
                    ok = false;
            }
            // Ends the mapping but not the pages, which check_kmap still reads and frees.
            vmap_release(va);
        } else {
            ok = false;
        }
    }
    report("vmap highmem", ok);
}

void check_kmap(page** pages)
{
    bool ok = pages_complete(pages);
    // The last user of the high pages: it frees each one and clears its entry, so it has to run
    // after check_vmap. Missing entries are skipped, so the others are freed even when the set is
    // incomplete.
    for (u32 i = 0; i < high_page_count; i++) {
        if (!pages[i])
            continue;
        void* va = kmap(pages[i]);
        if (!va || !check_pattern(va, PAGE_SIZE, i))
            ok = false;
        if (va)
            kunmap(pages[i]);
        // Once its one kmap is undone, a high page must have no kernel address left. Low pages
        // keep theirs and are exempt.
        if (page_is_highmem(pages[i]) && page_address(pages[i]))
            ok = false;
        page_free_single(pages[i]);
        pages[i] = nullptr;
    }
    report("kmap/kunmap", ok);
}

void check_vzalloc()
{
    constexpr usize size = 1u << 20;
    void* area = vzalloc(size);
    bool ok = area && all_zero(area, size);
    vmalloc_free(area);
    report("vzalloc 1 MB", ok);
}

void check_dma_coherent()
{
    dma_addr_t dma = 0;
    u8* cpu = static_cast<u8*>(dma_alloc_coherent(nullptr, coherent_size, &dma, ALLOC_KERNEL));
    bool ok = cpu != nullptr;
    if (cpu) {
        // The device reaches the buffer at its physical address, and the
        // pages behind it follow one another.
        ok = dma == zuv_virt_to_phys(cpu) && dma + 2 * PAGE_SIZE == zuv_virt_to_phys(cpu + 2 * PAGE_SIZE) &&
             all_zero(cpu, coherent_size);
        dma_coherent_free(nullptr, coherent_size, cpu, dma);
    }
    report("dma_alloc_coherent", ok);
}

// ---------------------------------------------------------------------------
// Threads and locks.

s32 locker_thread(void* data)
{
    // The index travels in the pointer value itself (0 or 1) and is never dereferenced.
    int index = static_cast<int>(reinterpret_cast<uptr>(data));
    st.started[index] = 1;
    for (int i = 0; i < lock_rounds; i++) {
        zuv_mutex_acquire(&st.lock);
        // Read, possible sleep and write are kept apart to expose a broken lock. If both threads
        // read 40, both store 41, one increment is lost and the total ends below 400.
        int value = st.shared_counter;
        // Sleeping with the lock held makes the other thread queue on it.
        if (i % sleep_every == 0)
            msleep(1);
        st.shared_counter = value + 1;
        zuv_mutex_release(&st.lock);
    }
    completion_signal(&st.done);
    return 0;
}

// Starts a kernel thread of the self-test; null when it cannot be had.
zuv_task* start_thread(kthread_fn fn, void* data, const char* name)
{
    // The name goes through "%s", so a percent sign in it would not be taken as a format.
    zuv_task* task = kthread_spawn(fn, data, -1, "%s", name);
    if (IS_ERR(task))
        return nullptr;
    wake_task(task);
    return task;
}

void check_mutex_completion()
{
    // Both must be ready before the first thread is started, since the threads use them at once.
    mutex_setup(&st.lock, "selftest", nullptr);
    completion_setup(&st.done);
    zuv_task* a = start_thread(locker_thread, reinterpret_cast<void*>(uptr{0}), "st-a");
    zuv_task* b = start_thread(locker_thread, reinterpret_cast<void*>(uptr{1}), "st-b");
    bool ok = a && b;
    if (ok) {
        // Each thread signals once and each wait uses up one signal. The two results are kept in
        // variables so that the second wait happens even when the first timed out.
        bool first = completion_wait_timeout(&st.done, 1000) > 0;
        bool second = completion_wait_timeout(&st.done, 1000) > 0;
        ok = first && second;
    }
    // Reaped in every case: kthread_stop waits until each has returned.
    if (a)
        kthread_stop(a);
    if (b)
        kthread_stop(b);
    // Read without the lock, which is fine here because both threads have been reaped.
    ok = ok && st.started[0] && st.started[1] && st.shared_counter == 2 * lock_rounds;
    report("mutex + completion", ok);
}

void check_msleep()
{
    u64 start = zuv_clock_monotonic_ns();
    msleep(100);
    u64 elapsed = zuv_clock_monotonic_ns() - start;
    // The window catches a sleep that returns early as well as one that badly overshoots, and
    // leaves slack for tick rounding and scheduling.
    report("msleep(100)", elapsed >= 90 * NSEC_PER_MSEC && elapsed < 300 * NSEC_PER_MSEC);
}

void check_udelay()
{
    u64 start = zuv_clock_monotonic_ns();
    udelay_us(500);
    u64 elapsed = zuv_clock_monotonic_ns() - start;
    report("udelay(500)", elapsed >= 450 * NSEC_PER_USEC && elapsed < 5 * NSEC_PER_MSEC);
}

s32 stopper_thread(void*)
{
    // The flag is tested after each nap. kthread_stop wakes the sleeper, and even a missed wake
    // would cost no more than one nap of wait_ticks.
    while (!kthread_stop_requested())
        zuv_sleep_ticks_interruptible(wait_ticks);
    return stop_result;
}

void check_kthread_stop()
{
    zuv_task* task = start_thread(stopper_thread, nullptr, "st-stop");
    bool ok = task != nullptr;
    if (task) {
        // Lets the thread get into its loop first: a kthread stopped before it ever ran may not
        // enter its function, and then 42 would not come back.
        msleep(50);
        ok = kthread_stop(task) == stop_result;
    }
    report("kthread_stop", ok);
}

void check_ww_mutex()
{
    st.ww_cls = ww_class{0, "selftest_ctx", "selftest_mutex", 1};
    ww_mutex_setup(&st.ww[0], &st.ww_cls);
    ww_mutex_setup(&st.ww[1], &st.ww_cls);
    ww_acquire_ctx older, younger;
    // The order of these two calls sets the ages: the context started first is the older one.
    ww_acquire_start(&older, &st.ww_cls);
    ww_acquire_start(&younger, &st.ww_cls);

    int a1 = ww_mutex_acquire(&st.ww[0], &older);
    // Needed for the next step. Wait-die turns back a younger context that already holds a lock;
    // one holding none would simply wait for ww[0], which this same thread holds, and never
    // return.
    int b2 = ww_mutex_acquire(&st.ww[1], &younger);
    // The younger context already holds a lock: it must back off.
    int b1 = ww_mutex_acquire(&st.ww[0], &younger);
    // The same context asking again.
    int a1_again = ww_mutex_acquire(&st.ww[0], &older);

    // Just the calls that returned 0 took a lock, so they alone are undone. The -EALREADY answer
    // adds no second hold and gets no release. All locks go before their contexts are finished.
    if (b1 == 0)
        ww_mutex_release(&st.ww[0]);
    if (b2 == 0)
        ww_mutex_release(&st.ww[1]);
    if (a1 == 0)
        ww_mutex_release(&st.ww[0]);
    ww_acquire_finish(&younger);
    ww_acquire_finish(&older);
    report("ww_mutex wait-die", a1 == 0 && b2 == 0 && b1 == -EDEADLK && a1_again == -EALREADY);
}

// ---------------------------------------------------------------------------
// Timers and work.

void timer_fired(timer_list*) { bump(&st.timer_runs); }

void check_timer_list()
{
    timer_list_setup(&st.timer, timer_fired, 0);
    // The expiry is an absolute tick count, hence the current jiffies plus the delay.
    timer_list_arm(&st.timer, zuv_jiffies + 5);
    bool ran = wait_for_count(&st.timer_runs, 1);
    // Beyond having fired, the timer must have fired once and not be queued again.
    report("timer_list", ran && st.timer_runs == 1 && !timer_list_pending(&st.timer));
}

void check_del_timer_sync()
{
    // Relies on check_timer_list having set up st.timer. The expiry is far enough away for the
    // timer to be still pending when it is deleted, which is what the result 1 means.
    timer_list_arm(&st.timer, zuv_jiffies + 100);
    report("del_timer_sync", del_timer_sync(&st.timer) == 1);
}

hrtimer_restart hrtimer_fired(hrtimer* timer)
{
    constexpr int restarts = 2;
    // Runs 1 and 2 restart and run 3 does not, so the timer fires about 20, 40 and 60 ms after the
    // start. The expiry has to be moved forward before asking for a restart, or it would still lie
    // in the past.
    if (++st.hrt_runs <= restarts) {
        hrtimer_advance_now(timer, ktime_from_ms(20));
        return HRTIMER_RESTART;
    }
    wake_up_all(&st.wq);
    return HRTIMER_NORESTART;
}

void check_hrtimer()
{
    hrtimer_prepare(&st.hrt, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    st.hrt.function = hrtimer_fired;
    hrtimer_start(&st.hrt, ktime_from_ms(20), HRTIMER_MODE_REL);
    // The result is dropped because the count itself is tested next, and the cancel follows
    // whatever the outcome.
    wait_for_count(&st.hrt_runs, 3);
    bool ok = st.hrt_runs == 3;
    hrtimer_cancel(&st.hrt);
    report("hrtimer restart", ok);
}

void work_ran(work_item*) { bump(&st.work_runs); }

void check_work_flush()
{
    work_item_setup(&st.work, work_ran);
    queue_work_item(WORK_CPU_ANY, system_wq, &st.work);
    flush_work(&st.work);
    // No wait is needed: flush_work returns after the handler has finished, so a flush that came
    // back early would show a count of 0.
    report("work + flush_work", st.work_runs == 1);
}

void dwork_ran(work_item*) { bump(&st.dwork_runs); }
void dwork_cancel_ran(work_item*) { bump(&st.dwork_cancel_runs); }

void check_delayed_work()
{
    delayed_work_setup(&st.dwork, dwork_ran);
    queue_delayed_work(WORK_CPU_ANY, system_wq, &st.dwork, 3);
    report("delayed work", wait_for_count(&st.dwork_runs, 1));
}

void check_cancel_delayed_work()
{
    delayed_work_setup(&st.dwork_cancel, dwork_cancel_ran);
    queue_delayed_work(WORK_CPU_ANY, system_wq, &st.dwork_cancel, 100);
    // With 100 ticks to go the work is still waiting on its timer, so the cancel must report that
    // it removed something and the handler must not have run.
    bool cancelled = cancel_delayed_work_sync(&st.dwork_cancel);
    report("cancel_delayed_work_sync", cancelled && st.dwork_cancel_runs == 0);
}

void requeue_ran(work_item* work)
{
    bump(&st.requeue_runs);
    // Requeues before the sleep below, so for about a millisecond the item is both running and
    // queued again. That is the state flush_work and cancel_work_sync have to cope with here.
    if (!__atomic_load_n(&st.requeue_stop, __ATOMIC_ACQUIRE))
        queue_work_item(WORK_CPU_ANY, system_wq, work);
    msleep(1);
}

void check_requeue_work()
{
    work_item_setup(&st.requeue_work, requeue_ran);
    queue_work_item(WORK_CPU_ANY, system_wq, &st.requeue_work);
    msleep(30);
    // Has to return although the item keeps queueing itself; waiting for the item to become idle
    // would never end.
    flush_work(&st.requeue_work);
    report("flush_work self-requeue", st.requeue_runs >= 1);

    cancel_work_sync(&st.requeue_work);
    // The flag is still clear, so the handler would go on requeueing. The count can stand still
    // for 50 ms only if the cancel itself stopped the chain.
    int runs = st.requeue_runs;
    msleep(50);
    report("cancel_work_sync requeue", st.requeue_runs == runs);
    // Nothing requeues from here on, whatever the outcome.
    __atomic_store_n(&st.requeue_stop, true, __ATOMIC_RELEASE);
    // Removes a requeue made by a handler that tested the flag before it was set, so the item is
    // idle when the state is next cleared.
    cancel_work_sync(&st.requeue_work);
}

void rearm_fired(timer_list* timer)
{
    st.rearm_runs++;
    // Rearms without any condition, so nothing but del_timer_sync ends the cycle, even when the
    // callback is running at that moment.
    timer_list_arm(timer, zuv_jiffies + 1);
}

void check_rearming_timer()
{
    timer_list_setup(&st.rearm_timer, rearm_fired, 0);
    timer_list_arm(&st.rearm_timer, zuv_jiffies + 1);
    msleep(50);
    del_timer_sync(&st.rearm_timer);
    int runs = st.rearm_runs;
    msleep(50);
    // A count above 0 proves the timer had been firing; without that test, a timer that never ran
    // would pass as stopped.
    report("del_timer_sync rearming", runs > 0 && st.rearm_runs == runs);
}

void check_cancel_before_timer()
{
    // Compared against the count found here and not against 0, so an unwanted run in the earlier
    // cancel check does not fail this one too.
    int runs = st.dwork_cancel_runs;
    queue_delayed_work(WORK_CPU_ANY, system_wq, &st.dwork_cancel, 2);
    cancel_delayed_work_sync(&st.dwork_cancel);
    // Longer than the two-tick delay, so a timer that survived the cancel would have fired and
    // queued the work by now.
    msleep(60);
    bool idle = work_busy_state(&st.dwork_cancel.work) == 0;
    report("cancel before timer", st.dwork_cancel_runs == runs && idle);
}

// ---------------------------------------------------------------------------
// RCU, ids.

void rcu_object_done(rcu_head* head)
{
    auto* obj = container_of(head, &selftest_state::rcu_object::head);
    bump(obj->runs);
}

// The head lies behind 16 bytes of payload, so kfree_after_grace has to work back from the member
// to the start of the block it frees.
struct rcu_freed {
    u32 payload[4];
    rcu_head head;
};

void check_rcu()
{
    st.rcu_first.runs = &st.rcu_runs;
    // The callback is queued from inside this read section, so no grace period can end, and the
    // callback cannot run, until the section is left, even across the sleep.
    rcu_reader_enter();
    call_rcu(&st.rcu_first.head, rcu_object_done);
    msleep(50);
    bool held = st.rcu_runs == 0;
    rcu_reader_exit();
    report("rcu holds in reader", held);

    bool ok = false;
    if (auto* second = static_cast<rcu_freed*>(kzalloc(sizeof(rcu_freed), ALLOC_KERNEL))) {
        // The block belongs to RCU from here on and must not be touched or freed again.
        kfree_after_grace(second, &rcu_freed::head);
        // This waits for readers, not for callbacks: the first object's callback may still be due
        // when it returns, hence the polling loop after it.
        rcu_wait_for_readers();
        // Up to 100 ticks, in steps of one.
        for (int step = 0; step < wait_ticks && st.rcu_runs == 0; step++)
            msleep(10);
        ok = st.rcu_runs == 1;
    }
    report("call_rcu after grace", ok);
    // Lets outstanding callbacks finish, since rcu_first lies in the shared state that the next
    // run clears.
    rcu_wait_for_callbacks();
}

void check_ids()
{
    // The pointers stored are addresses inside one array, so each is distinct.
    static int tokens[id_count];
    bool ok = true;

    idr_map idr = idr_map_initial();
    int ids[id_count];
    for (int i = 0; i < id_count; i++) {
        tokens[i] = i;
        // Ids start at 1, and an end of 0 means no upper limit. An id below 1 is therefore an
        // error, and the lookup loop skips it.
        ids[i] = idr_alloc_in_range(&idr, &tokens[i], 1, 0, ALLOC_KERNEL);
        if (ids[i] < 1)
            ok = false;
    }
    for (int i = 0; i < id_count; i++) {
        if (ids[i] >= 1 && idr_lookup(&idr, static_cast<u32>(ids[i])) != &tokens[i])
            ok = false;
    }
    // Frees the map's own nodes; the tokens are static and belong to nobody.
    idr_teardown(&idr);

    xa_tree xa = {XA_FLAGS_ALLOC, nullptr};
    u32 xids[id_count];
    for (int i = 0; i < id_count; i++) {
        // The _held form expects the caller to have the array's lock, so it is taken around each
        // call.
        xa_lock(&xa);
        int err = xa_alloc_id_held(&xa, &xids[i], &tokens[i], 0xffffffffu, 0, ALLOC_KERNEL);
        xa_unlock(&xa);
        if (err)
            ok = false;
    }
    for (int i = 0; i < id_count; i++) {
        if (xa_lookup(&xa, xids[i]) != &tokens[i])
            ok = false;
    }
    xa_teardown(&xa);
    report("idr/xarray", ok);
}

// ---------------------------------------------------------------------------
// Fences.

const char* fence_name(dma_fence_base*) { return "selftest"; }

// The fence is part of the self-test's state, not a block of its own.
void fence_release(dma_fence_base*) {}

// Filled by position, so the entries must follow the field order of dma_fence_funcs.
const dma_fence_funcs selftest_fence_funcs = {
    false, fence_name, fence_name, nullptr, nullptr, nullptr, fence_release, nullptr, nullptr,
};

void fence_timer_fired(timer_list*) { dma_fence_mark_signaled(&st.fence); }

void check_fences()
{
    // The fence keeps a pointer to this lock, so the lock is set up first.
    spin_lock_setup(&st.fence_lock);
    dma_fence_setup(&st.fence, &selftest_fence_funcs, &st.fence_lock, dma_fence_alloc_contexts(1), 1);
    report("fence wait times out", dma_fence_wait_jiffies(&st.fence, false, fence_short_wait) == 0);

    timer_list_setup(&st.fence_timer, fence_timer_fired, 0);
    timer_list_arm(&st.fence_timer, zuv_jiffies + fence_timer_delay);
    // The result is the ticks left: signalled after about 5 of the 200, it is near 195, while 0
    // means the wait ran out.
    s32 left = dma_fence_wait_jiffies(&st.fence, false, fence_long_wait);
    bool signalled = dma_fence_flag_test(&st.fence, fence_flag_signaled);
    // The timer is idle before the fence goes, whatever the wait gave.
    del_timer_sync(&st.fence_timer);
    report("fence signalled by timer", left > 0 && signalled);
    dma_fence_drop(&st.fence);
}

// ---------------------------------------------------------------------------
// The floating-point bracket.

// x = 1.0, then ten times x = x * 1.5 + 0.25, and x * 1000 truncated, on
// the x87 unit (the module itself is built without floating-point code).
u32 fpu_sequence()
{
    // The constants are given as the bit patterns of doubles and loaded from memory, so the
    // compiler has no floating-point code to generate.
    static const u64 one_and_a_half = 0x3ff8000000000000ull;  // 1.5
    static const u64 quarter = 0x3fd0000000000000ull;         // 0.25
    static const s32 thousand = 1000;
    u32 result;
    u16 control, truncating;
    // fistpl rounds as the control word says, so the rounding bits are set for that one store and
    // the saved word is loaded back right after it. Leaving the changed word in place would alter
    // later x87 results.
    asm volatile(
        "fld1\n\t"
        "movl $10, %%ecx\n"
        "1:\n\t"
        "fmull %[mul]\n\t"
        "faddl %[add]\n\t"
        "decl %%ecx\n\t"
        "jnz 1b\n\t"
        "fimull %[thousand]\n\t"
        "fnstcw %[control]\n\t"
        "movzwl %[control], %%eax\n\t"
        "orl $0x0c00, %%eax\n\t"  // round toward zero
        "movw %%ax, %[truncating]\n\t"
        "fldcw %[truncating]\n\t"
        "fistpl %[result]\n\t"
        "fldcw %[control]\n\t"
        : [result] "=m"(result), [control] "=m"(control), [truncating] "=m"(truncating)
        : [mul] "m"(one_and_a_half), [add] "m"(quarter), [thousand] "m"(thousand)
        // The x87 stack is left empty as found, so it needs no clobber
        // (which a build without floating-point registers refuses).
        : "eax", "ecx", "cc", "memory");
    return result;
}

void check_fpu()
{
    // All x87 use stays inside this bracket, which protects the floating-point state of whoever
    // was using the unit. The result leaves as an integer, so nothing floating-point crosses the
    // end.
    kernel_fpu_enter();
    u32 value = fpu_sequence();
    kernel_fpu_leave();
    report("kernel_fpu", value == fpu_expected);
}

// ---------------------------------------------------------------------------
// Tasklets.

void tasklet_ran(tasklet*) { bump(&st.tl_runs); }

void check_tasklets()
{
    tasklet_setup_callback(&st.tl, tasklet_ran);

    // With bottom halves off the tasklet can be queued but not run on this CPU. Enabling them runs
    // what is pending before returning, so the count must be 1 straight away, without a wait.
    local_bh_disable();
    tasklet_schedule(&st.tl);
    bool held = st.tl_runs == 0;
    local_bh_enable();
    report("tasklet at bh enable", held && st.tl_runs == 1);

    int runs = st.tl_runs;
    tasklet_hi_schedule(&st.tl);
    report("tasklet by ksoftirqd", wait_for_count(&st.tl_runs, runs + 1));

    runs = st.tl_runs;
    tasklet_disable(&st.tl);
    // A disabled tasklet may still be scheduled; it stays queued, and the count must not move
    // during the five ticks.
    tasklet_schedule(&st.tl);
    zuv_sleep_ticks_uninterruptible(5);
    bool stayed = st.tl_runs == runs;
    tasklet_enable(&st.tl);
    // Enabling does not raise the softirq: the next run of the queue takes it.
    bool ran = wait_for_count(&st.tl_runs, runs + 1);
    report("tasklet disabled/enabled", stayed && ran);

    bool first = tasklet_trylock(&st.tl);
    // The first call marks the tasklet as running, so the second must be refused. The mark is
    // taken off again, or the tasklet could not run later and the kill below would wait for it.
    bool second = tasklet_trylock(&st.tl);
    if (first)
        tasklet_unlock_run(&st.tl);
    report("tasklet trylock", first && !second);

    tasklet_schedule(&st.tl);
    tasklet_kill(&st.tl);
    // tasklet_kill waits for a scheduled run to finish, so neither state bit may be left when it
    // returns.
    report("tasklet_kill", (st.tl.state & (TASKLET_STATE_SCHED | TASKLET_STATE_RUN)) == 0);
}

// ---------------------------------------------------------------------------
// Waiting on a variable.

s32 var_setter_thread(void*)
{
    // The delay gives the waiter time to fall asleep, so the wake has someone to reach. The store
    // comes before the wake for the same reason as in bump.
    zuv_sleep_ticks_uninterruptible(3);
    __atomic_store_n(&st.var, 1, __ATOMIC_RELEASE);
    var_wake(&st.var);
    return 0;
}

void check_wait_var()
{
    zuv_task* task = start_thread(var_setter_thread, nullptr, "st-var");
    bool ok = false;
    if (task) {
        (void)wait_var_event_timeout(&st.var, [] { return __atomic_load_n(&st.var, __ATOMIC_ACQUIRE) == 1; },
                                     wait_ticks);
        ok = __atomic_load_n(&st.var, __ATOMIC_ACQUIRE) == 1;
        // The thread is reaped even after a timeout, so it cannot write st.var once the state is
        // in use by another run.
        kthread_stop(task);
    }
    report("wait_var_event", ok);
}

// ---------------------------------------------------------------------------
// Memory-backed files.

// Page index of the file, kept for the caller; null when it cannot be had.
page* shmem_page(zuv_file* file, u32 index)
{
    // Errors become null. A page that is returned carries a reference, which the caller gives back
    // with pages_put_order(pg, 0).
    page* pg = zuv_shmem_read_page(file->mapping, index, file->mapping->flags);
    return IS_ERR(pg) ? nullptr : pg;
}

void check_shmem()
{
    zuv_file* file = zuv_shmem_file_create("st", shmem_file_size, 0);
    // The later shmem checks need the file, so a failed creation is reported once and they are
    // skipped.
    if (IS_ERR(file)) {
        report("shmem file", false);
        return;
    }

    bool ok = false;
    if (page* pg = shmem_page(file, 1)) {
        u8* va = static_cast<u8*>(kmap_local(pg));
        ok = all_zero(va, PAGE_SIZE);
        // Filled and then released: the bytes have to survive in the file with no reference held
        // here, which the second read of page 1 verifies.
        memset(va, shmem_fill, PAGE_SIZE);
        kunmap_local_addr(va);
        pages_put_order(pg, 0);
    }
    report("shmem read page zeroed", ok);

    static const u8 text[4] = {'z', 'u', 'v', '!'};
    constexpr s64 position = s64{shmem_write_page} * PAGE_SIZE + shmem_write_offset;
    page* written = nullptr;
    void* priv = nullptr;
    ok = zuv_shmem_begin_write(file, file->mapping, position, sizeof text, 0, &written, &priv) == 0;
    if (ok) {
        u8* va = static_cast<u8*>(kmap_local(written));
        memcpy(va + shmem_write_offset, text, sizeof text);
        kunmap_local_addr(va);
        // Must follow each successful begin, as it completes the write on the page that the begin
        // handed out. It returns the number of bytes accepted, here 4.
        ok = zuv_shmem_end_write(file, file->mapping, position, sizeof text, sizeof text, written, priv) ==
             sizeof text;
    }
    page* first = shmem_page(file, 1);
    page* third = shmem_page(file, shmem_write_page);
    ok = ok && first && third;
    if (ok) {
        const u8* va = static_cast<const u8*>(kmap_local(first));
        ok = !find_byte_mismatch(va, shmem_fill, PAGE_SIZE);
        kunmap_local_addr(va);
        va = static_cast<const u8*>(kmap_local(third));
        ok = ok && memcmp(va + shmem_write_offset, text, sizeof text) == 0;
        kunmap_local_addr(va);
    }
    if (first)
        pages_put_order(first, 0);
    if (third)
        pages_put_order(third, 0);
    // Pages 1 and 3 alone were touched, so the file must hold two pages, with 0 and 2 left as
    // holes.
    report("shmem data kept", ok && file->mapping->nr_pages == 2);

    // An end of -1 means to the end of the file. The page references taken above have been given
    // back by now.
    zuv_mapping_truncate(file->inode, 0, -1);
    report("shmem truncate", file->mapping->nr_pages == 0);
    zuv_file_put(file);
}

// ---------------------------------------------------------------------------
// RCU work, type-safe caches.

void rwork_ran(work_item*) { bump(&st.rwork_runs); }

void check_rcu_work()
{
    rcu_work_setup(&st.rwork, rwork_ran);
    queue_rcu_work(system_wq, &st.rwork);
    bool ran = wait_for_count(&st.rwork_runs, 1);
    // The handler must have run, and exactly once; the wait by itself would accept more.
    report("queue_rcu_work", ran && st.rwork_runs == 1);
}

void cache_ctor(void* obj)
{
    memset(obj, cache_fill, cache_object_size);
    // Counts constructions, so the check can tell a constructor run at creation from one repeated
    // at each allocation.
    st.ctor_calls++;
}

void check_typesafe_cache()
{
    obj_cache* cache = obj_cache_create("st", cache_object_size, 0, CACHE_TYPESAFE_BY_RCU, cache_ctor);
    bool ok = cache != nullptr;
    if (cache) {
        u32* obj = static_cast<u32*>(obj_cache_alloc(cache, ALLOC_KERNEL));
        ok = obj && !find_byte_mismatch(obj, cache_fill, cache_object_size) && st.ctor_calls == 1;
        if (obj) {
            obj[0] = cache_marker;
            obj_cache_free(cache, obj);
            // Type-safe: the freed object keeps its contents until reused.
            ok = ok && __atomic_load_n(&obj[0], __ATOMIC_RELAXED) == cache_marker;
            u32* again = static_cast<u32*>(obj_cache_alloc(cache, ALLOC_KERNEL));
            // The cache must hand back the same object, still holding the marker and not
            // constructed again: another constructor run would have put 0xa5 bytes over the marker
            // and raised the count to 2.
            ok = ok && again == obj && again[0] == cache_marker && st.ctor_calls == 1;
            if (again)
                obj_cache_free(cache, again);
        }
        obj_cache_destroy(cache);
    }
    report("typesafe cache", ok);
}

}  // namespace

int zuv_selftest_run()
{
    // Clearing comes before the queue is set up, since the reverse order would wipe the queue. The
    // other objects are set up by the first check that uses them.
    memset(&st, 0, sizeof st);
    wait_queue_head_setup(&st.wq, "selftest", nullptr);
    zuv_printk(KERN_INFO "selftest: start\n");

    check_kmalloc();
    check_kmalloc_contiguous();
    check_kzalloc_krealloc();
    check_lowmem_pages();
    // Handed through the next three checks in a fixed order: filled, mapped together, then mapped
    // singly and freed. It starts out null so that a failed allocation is recognised later.
    page* high_pages[high_page_count] = {};
    check_highmem(high_pages);
    check_vmap(high_pages);
    check_kmap(high_pages);
    check_vzalloc();
    check_dma_coherent();
    check_mutex_completion();
    check_msleep();
    check_udelay();
    check_kthread_stop();
    check_ww_mutex();
    check_timer_list();
    // Has to stay behind check_timer_list, whose timer it reuses; check_cancel_before_timer
    // depends on check_cancel_delayed_work in the same way.
    check_del_timer_sync();
    check_hrtimer();
    check_work_flush();
    check_delayed_work();
    check_cancel_delayed_work();
    check_requeue_work();
    check_rearming_timer();
    check_cancel_before_timer();
    check_rcu();
    check_ids();
    check_fences();
    check_fpu();
    check_tasklets();
    check_wait_var();
    check_shmem();
    check_rcu_work();
    check_typesafe_cache();

    zuv_printk(KERN_INFO "selftest: done, %d failed\n", st.failed);
    // 0 when all checks passed.
    return st.failed;
}

}  // namespace vmod
