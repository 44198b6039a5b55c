// The sleeping locks: mutexes, wound-wait mutexes, reader/writer locks,
// semaphores and the polling lock, with their waiters on simulated threads.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/rwsem.h>
#include <vantu/sched.h>
#include <vantu/semaphore.h>
#include <vantu/ww_mutex.h>

#include <quarnevel/host.h>

#include <string>
#include <vector>

using namespace vmod;

using Mutexes = SimTest;

// The body holds the mutex while b, c and d queue up one tick apart, then releases it once. From
// there each thread's own release lets the next one in, so the names pushed into order show the
// order of the queue.
TEST_F(Mutexes, WaitersGetTheLockInTheOrderTheyCame)
{
    std::vector<std::string> order;
    run([&] {
        mutex m;
        mutex_setup(&m, "m", nullptr);
        zuv_mutex_acquire(&m);
        int done = 0;
        for (const char* name : {"b", "c", "d"}) {
            // name is captured by value because the loop variable changes while the thread still
            // runs. The rest is shared by reference, so the body has to outlive the threads.
            spawn(machine(), name, [&, name] {
                zuv_mutex_acquire(&m);
                order.push_back(name);
                // Holding the lock for a tick gives the other waiters a chance to run, so a lock
                // that let two in at once or skipped the queue could show in order.
                Delay(1);
                zuv_mutex_release(&m);
                done++;
            });
            Delay(1);  // queued before the next one comes
        }
        EXPECT_TRUE(order.empty());
        zuv_mutex_release(&m);
        // Waiting for all three also keeps m, order and done in scope until the last thread has
        // finished with them.
        while (done < 3)
            Delay(1);
        EXPECT_FALSE(mutex_is_locked(&m));
    });
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d"}));
}

// A try returns 1 when it takes the lock and 0 when it does not. It returns 0 both for the task
// that already owns the lock and for another one, without blocking and without any report on the
// board.
TEST_F(Mutexes, TryLockTakesOnlyAFreeLock)
{
    run([&] {
        mutex m;
        mutex_setup(&m, "m", nullptr);
        EXPECT_EQ(zuv_mutex_try_acquire(&m), 1);
        EXPECT_EQ(m.owner, zuv_current_task());
        EXPECT_EQ(zuv_mutex_try_acquire(&m), 0) << "held by the caller";
        // -1 is neither result of a try, so a thread that never stored its answer cannot pass for
        // a refused one.
        int other_got = -1;
        bool done = false;
        spawn(machine(), "other", [&] {
            other_got = zuv_mutex_try_acquire(&m);
            done = true;
        });
        wait_until(done);
        EXPECT_EQ(other_got, 0);
        zuv_mutex_release(&m);
        EXPECT_FALSE(mutex_is_locked(&m));
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

// The thread blocks on a mutex it owns itself, and each release by the test body lets it through
// one more acquire. Two recursive acquires happen in all, yet the board holds a single report.
TEST_F(Mutexes, RecursiveLockingIsReportedOnceAndWaitsForARelease)
{
    run([&] {
        mutex m;
        mutex_setup(&m, "m", nullptr);
        int rounds = 0;
        bool done = false;
        spawn(machine(), "recursive", [&] {
            zuv_mutex_acquire(&m);
            // rounds lives outside the thread so that the body can watch the progress: 0 while the
            // first recursive acquire blocks, 1 after the first release, 2 when the loop ends.
            for (rounds = 0; rounds < 2; rounds++)
                zuv_mutex_acquire(&m);  // comes back only when someone else frees it
            zuv_mutex_release(&m);
            done = true;
        });
        Delay(3);
        EXPECT_EQ(rounds, 0);
        EXPECT_NE(machine().debug_board().text().find("mutex: recursive lock\n"), std::string::npos);
        // The body releases a lock that the other thread owns. Nobody else can, as the owner is
        // itself asleep waiting for it.
        zuv_mutex_release(&m);
        Delay(3);
        EXPECT_EQ(rounds, 1);
        zuv_mutex_release(&m);
        wait_until(done);
    });
    const std::string& board = machine().debug_board().text();
    EXPECT_EQ(count_of(board, "mutex: recursive lock\n"), 1u) << board;
    EXPECT_EQ(count_of(board, "WARNING: at runtime/locking:"), 1u) << board;
}

// The counter drops by one in every row, but the mutex is taken only when it lands exactly on
// zero. Going from 1 to 0 returns 1 with the caller as owner; going from 0 to -1 returns 0 and
// leaves the mutex without an owner.
TEST_F(Mutexes, LockIfDecrementReachesZero)
{
    struct {
        s32 counter;
        int result;
        s32 after;
    } cases[] = {{3, 0, 2}, {2, 0, 1}, {1, 1, 0}, {0, 0, -1}};
    run([&] {
        for (const auto& c : cases) {
            mutex m;
            mutex_setup(&m, "m", nullptr);
            s32 counter = c.counter;
            EXPECT_EQ(mutex_lock_if_dec_zero(&counter, &m), c.result) << c.counter;
            EXPECT_EQ(counter, c.after) << c.counter;
            EXPECT_EQ(m.owner, c.result ? zuv_current_task() : nullptr) << c.counter;
        }
    });
}

// ---------------------------------------------------------------------------
// Wound-wait mutexes.

namespace {

// Must differ from what an acquire is expected to return in the table, which is 0 or a negative
// errno.
constexpr int waits = 1;      // the step blocks until the lock is released
constexpr int no_ctx = -1;    // a plain lock without a context

// One acquire: context ctx asks for locks[lock]. expect is the return value, or waits if the call
// has to block first.
struct ww_step {
    int ctx;  // 0 is the oldest context
    int lock;
    int expect;
};

// A waiting step ends with the contended lock released and passed to the waiter, so the holdings
// built up by the steps before it no longer stand afterwards.
struct ww_case {
    const char* name;
    std::vector<ww_step> steps;  // only the last one may wait
};

}  // namespace

using WoundWait = SimTest;

// Age and holdings decide the outcome. A younger context that already holds a lock gets -EDEADLK
// when it meets an older holder, but with nothing held it may wait. An older context waits for a
// younger holder even while holding locks. In the first row context 1 holds lock 1 and asks for
// lock 0, held by context 0, so it must back off.
TEST_F(WoundWait, ContendingContexts)
{
    const ww_case cases[] = {
        {"younger holding a lock backs off", {{0, 0, 0}, {1, 1, 0}, {1, 0, -EDEADLK}}},
        {"younger holding nothing waits", {{0, 0, 0}, {1, 0, waits}}},
        {"older waits for a younger one", {{1, 0, 0}, {0, 1, 0}, {0, 0, waits}}},
        {"a context asking again gets -EALREADY", {{0, 0, 0}, {0, 1, 0}, {0, 0, -EALREADY}}},
        {"a lock without a context is waited for", {{no_ctx, 0, 0}, {1, 1, 0}, {1, 0, waits}}},
        {"younger backs off from the oldest of three", {{0, 0, 0}, {2, 2, 0}, {2, 0, -EDEADLK}, {1, 1, 0}, {1, 2, waits}}},
        {"the middle one waits for the youngest", {{2, 2, 0}, {1, 1, 0}, {1, 2, waits}}},
        {"the youngest backs off from the middle one", {{1, 1, 0}, {0, 0, 0}, {2, 2, 0}, {2, 1, -EDEADLK}}},
    };
    run([&] {
        for (const auto& c : cases) {
            ww_class cls = {0, "test_acquire", "test_mutex", 0};
            ww_acquire_ctx ctx[3];
            // Starting the contexts in index order is what makes ctx[0] the oldest and ctx[2] the
            // youngest.
            for (auto& x : ctx)
                ww_acquire_start(&x, &cls);
            ww_mutex locks[3];
            for (auto& l : locks)
                ww_mutex_setup(&l, &cls);

            for (const auto& s : c.steps) {
                ww_mutex* lock = &locks[s.lock];
                ww_acquire_ctx* x = s.ctx == no_ctx ? nullptr : &ctx[s.ctx];
                // Steps that do not block run on the body's own thread, whichever context they
                // use. Contention here is between contexts, not between tasks.
                if (s.expect != waits) {
                    // The context's count may grow only on success. After -EDEADLK or -EALREADY it
                    // must be what it was before the call.
                    u32 held = x ? x->acquired : 0;
                    EXPECT_EQ(ww_mutex_acquire(lock, x), s.expect) << c.name;
                    if (x) {
                        EXPECT_EQ(x->acquired, held + (s.expect == 0 ? 1 : 0)) << c.name;
                    }
                    continue;
                }
                int result = 1;
                bool done = false;
                // A blocking acquire needs its own thread, since the body has to stay awake to
                // release the lock.
                spawn(machine(), "waiter", [&] {
                    result = ww_mutex_acquire(lock, x);
                    done = true;
                });
                Delay(5);
                EXPECT_FALSE(done) << c.name;
                // Releases the lock on behalf of the context that took it in an earlier step; the
                // waiter must then get it with result 0.
                ww_mutex_release(lock);
                wait_until(done);
                EXPECT_EQ(result, 0) << c.name;
            }
            // Frees what the steps left held, including the lock the waiter won. Each release must
            // also lower its context's count, which the check below expects back at zero.
            for (auto& l : locks)
                if (ww_mutex_is_locked(&l))
                    ww_mutex_release(&l);
            for (auto& x : ctx)
                EXPECT_EQ(x.acquired, 0u) << c.name;
        }
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

namespace {

// How a modeset takes a set of locks: all of them, and on -EDEADLK drop
// everything, wait for the contended one alone, and start again.
int lock_all(ww_mutex* const* locks, int n, ww_acquire_ctx* ctx, const std::function<void()>& between)
{
    // Counts the restarts. The caller gets it once all n locks are held, the contended one
    // included.
    int backoffs = 0;
    ww_mutex* contended = nullptr;
retry:
    for (int i = 0; i < n; i++) {
        // After a restart this lock is already held through the slow acquire, and asking for it
        // again with the same context would give -EALREADY.
        if (locks[i] == contended)
            continue;
        int r = ww_mutex_acquire(locks[i], ctx);
        if (r == -EDEADLK) {
            // Only the locks before i were taken in this pass. The contended one is left out here
            // and released below, because its place may be after i: with it at index 3 and a
            // refusal at index 1, this loop frees index 0 alone.
            for (int j = 0; j < i; j++)
                if (locks[j] != contended)
                    ww_mutex_release(locks[j]);
            if (contended)
                ww_mutex_release(contended);
            // Overwritten only after the previous contended lock has been released, otherwise that
            // lock would stay held with nothing pointing to it.
            contended = locks[i];
            // At this point the context holds nothing, so sleeping here cannot block an older
            // context that wants one of its locks.
            ww_mutex_acquire_slow(contended, ctx);
            backoffs++;
            goto retry;
        }
        EXPECT_EQ(r, 0);
        between();
    }
    return backoffs;
}

}  // namespace

// Two threads take the same four locks from opposite ends. Moving in step, the older gets 0 and 1
// while the younger gets 3 and 2. The older then waits for 2, and the younger is refused 1, drops
// 3 and 2, and sleeps on 1 until the older is done.
TEST_F(WoundWait, TheYoungerModesetBacksOffAndRetries)
{
    struct result {
        int backoffs = -1;
        bool held_all = false;
        u32 finished_tick = 0;
    } older, younger;
    run([&] {
        ww_class cls = {0, "crtc_ww_class_acquire", "crtc_ww_class_mutex", 0};
        ww_mutex l[4];
        for (auto& x : l)
            ww_mutex_setup(&x, &cls);
        ww_mutex* forward[] = {&l[0], &l[1], &l[2], &l[3]};
        ww_mutex* backward[] = {&l[3], &l[2], &l[1], &l[0]};
        int done = 0;

        auto modeset = [&](ww_mutex* const* order, result* out) {
            ww_acquire_ctx ctx;
            ww_acquire_start(&ctx, &cls);
            // The one-tick pause after each lock lets the two threads interleave; without it the
            // first could take all four before the second began.
            out->backoffs = lock_all(order, 4, &ctx, [] { Delay(1); });
            bool all = ctx.acquired == 4;
            for (auto& x : l)
                all = all && x.ctx == &ctx && x.base.owner == zuv_current_task();
            out->held_all = all;
            Delay(2);
            // Read while all four locks are still held. The other thread needs every one of them
            // and then delays two ticks more, so the two finishing ticks cannot be equal.
            out->finished_tick = GetTimerTicks();
            // The locks go back before the context is finished, so none of them still refers to
            // ctx when it goes out of scope.
            for (auto& x : l)
                ww_mutex_release(&x);
            ww_acquire_finish(&ctx);
            done++;
        };
        spawn(machine(), "older", [&] { modeset(forward, &older); });
        Delay(0);  // the older context draws its ticket first
        spawn(machine(), "younger", [&] { modeset(backward, &younger); });
        while (done < 2)
            Delay(1);
        for (auto& x : l)
            EXPECT_FALSE(ww_mutex_is_locked(&x));
    });
    EXPECT_EQ(older.backoffs, 0);
    EXPECT_EQ(younger.backoffs, 1);
    EXPECT_TRUE(older.held_all);
    EXPECT_TRUE(younger.held_all);
    EXPECT_LT(older.finished_tick, younger.finished_tick);
    EXPECT_EQ(machine().debug_board().text(), "");
}

// ---------------------------------------------------------------------------
// Reader/writer locks.

using RwSleepLock = SimTest;

// The body keeps one read lock while a writer queues. From then on new readers are refused or
// queued behind the writer, although the lock is only held for reading, so a stream of readers
// cannot starve it.
TEST_F(RwSleepLock, AWaitingWriterGoesBeforeNewReaders)
{
    std::vector<std::string> log;
    run([&] {
        rw_sleep_lock l;
        rw_sleep_lock_setup(&l);
        rwsem_acquire_read(&l);
        EXPECT_EQ(rwsem_try_read(&l), 1) << "readers share it";
        rwsem_read_release(&l);

        bool writer_done = false, reader_done = false;
        spawn(machine(), "writer", [&] {
            rwsem_acquire_write(&l);
            log.push_back("writer in");
            Delay(2);
            log.push_back("writer out");
            rwsem_write_release(&l);
            writer_done = true;
        });
        Delay(1);
        EXPECT_EQ(rwsem_try_read(&l), 0) << "a writer waits";
        EXPECT_EQ(rwsem_try_write(&l), 0);
        spawn(machine(), "reader", [&] {
            rwsem_acquire_read(&l);
            log.push_back("reader in");
            rwsem_read_release(&l);
            reader_done = true;
        });
        Delay(1);
        // Logged before the release, since the writer may run and log its own line as soon as the
        // lock is free.
        log.push_back("first reader out");
        rwsem_read_release(&l);
        wait_until(writer_done);
        wait_until(reader_done);
        EXPECT_EQ(l.count, 0);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"first reader out", "writer in", "writer out", "reader in"}));
}

// A downgrade turns the write lock into one read lock without letting go in between: the owner is
// cleared, the count stays at least 1, and the queued reader joins.
TEST_F(RwSleepLock, DowngradeLetsWaitingReadersIn)
{
    run([&] {
        rw_sleep_lock l;
        rw_sleep_lock_setup(&l);
        EXPECT_EQ(rwsem_try_write(&l), 1);
        EXPECT_EQ(l.owner, zuv_current_task());
        s32 count_seen = 0;
        bool done = false;
        spawn(machine(), "reader", [&] {
            rwsem_acquire_read(&l);
            // Sampled while the reader holds the lock. The body gives up its own read only after
            // done is set, so the count is 2 here whatever the timing.
            count_seen = l.count;
            rwsem_read_release(&l);
            done = true;
        });
        Delay(3);
        EXPECT_FALSE(done);
        rwsem_downgrade(&l);
        // The downgraded writer holds one read; the waiting reader may
        // already have come in beside it.
        EXPECT_GE(l.count, 1);
        EXPECT_LE(l.count, 2);
        EXPECT_EQ(l.owner, nullptr);
        wait_until(done);
        EXPECT_EQ(count_seen, 2) << "the reader came in beside the downgraded writer";
        // Gives back the read that the downgrade left behind; only then can the write try succeed.
        rwsem_read_release(&l);
        EXPECT_EQ(rwsem_try_write(&l), 1);
        rwsem_write_release(&l);
    });
}

// ---------------------------------------------------------------------------
// Semaphores and the polling lock.

using Semaphores = SimTest;

// Here a try returns 0 when it gets a unit and 1 when none is left, the reverse of the mutex and
// reader/writer tries.
TEST_F(Semaphores, CountUnits)
{
    run([&] {
        semaphore s;
        semaphore_setup(&s, 2);
        EXPECT_EQ(semaphore_try_acquire(&s), 0);
        EXPECT_EQ(semaphore_try_acquire(&s), 0);
        EXPECT_EQ(semaphore_try_acquire(&s), 1) << "none left";

        bool done = false;
        spawn(machine(), "taker", [&] {
            semaphore_acquire(&s);
            done = true;
        });
        Delay(3);
        EXPECT_FALSE(done);
        semaphore_release(&s);
        wait_until(done);
        // The released unit went to the taker, so none is left over in the count.
        EXPECT_EQ(s.count, 0u);
    });
}

// A free unit is taken at once, a timeout of 0 fails at once, and otherwise the call lasts until a
// unit arrives or the ticks run out. In the last row the unit comes after 5 of the 20 ticks, so
// the call returns 0 after about 5.
TEST_F(Semaphores, TimedAcquireRunsOutOrGetsAUnit)
{
    constexpr u32 never = 0;
    struct {
        u32 count;
        s32 ticks;
        u32 release_after;
        int result;
        u32 waited;
    } cases[] = {
        {1, 10, never, 0, 0},
        {0, 10, never, -ETIME, 10},
        {0, 0, never, -ETIME, 0},
        {0, 20, 5, 0, 5},
    };
    run([&] {
        // The clock has not been refreshed since the machine started.
        Delay(300);
        for (const auto& c : cases) {
            semaphore s;
            semaphore_setup(&s, c.count);
            if (c.release_after != never)
                spawn(machine(), "releaser", [&s, after = c.release_after] {
                    Delay(after);
                    semaphore_release(&s);
                });
            u32 t0 = GetTimerTicks();
            EXPECT_EQ(semaphore_acquire_timeout(&s, c.ticks), c.result) << c.ticks << " ticks";
            u32 waited = GetTimerTicks() - t0;
            EXPECT_GE(waited, c.waited) << c.ticks << " ticks";
            // One tick of slack covers a wait that ends just across a tick boundary: a timeout of
            // 10 may measure 10 or 11.
            EXPECT_LE(waited, c.waited + 1) << c.ticks << " ticks";
            // Gives a releaser time to return from its release before s goes out of scope.
            Delay(1);
        }
    });
}

using PollLock = SimTest;

// The waiter must get the lock no earlier than the release and at most one tick after it.
TEST_F(PollLock, AWaiterFindsItFreeAtItsNextTick)
{
    run([&] {
        poll_lock l;
        poll_lock_init(&l, "bus", nullptr);
        EXPECT_EQ(poll_lock_try_acquire(&l), 1);
        EXPECT_EQ(poll_lock_try_acquire(&l), 0);
        u32 got_at = 0;
        bool done = false;
        spawn(machine(), "waiter", [&] {
            poll_lock_acquire(&l);
            got_at = GetTimerTicks();
            poll_lock_release(&l);
            done = true;
        });
        Delay(5);
        // Taken before the release, so that the waiter's tick cannot come out smaller.
        u32 released_at = GetTimerTicks();
        poll_lock_release(&l);
        wait_until(done);
        // Checked first because the ticks are unsigned: an earlier got_at would wrap the
        // difference below to a huge number.
        EXPECT_GE(got_at, released_at);
        EXPECT_LE(got_at - released_at, 1u);
    });
}
