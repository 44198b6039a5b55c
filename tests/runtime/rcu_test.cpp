// RCU callbacks behind the global reader count, the frees after a grace
// period, the waits for readers and callbacks, and SRCU domains with their
// cookies, polling and start-up.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include "host/memory.h"

#include <vantu/jiffies.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/rcupdate.h>
#include <vantu/runtime.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/srcu.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/workqueue.h>

#include <quarnevel/host.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {


// A callback that notes its run in a shared log and may post one more.
struct probe {
    // The callback receives just this head and finds its probe from it, so the probe must outlive
    // the run.
    rcu_head head;
    int id = 0;
    std::vector<int>* order = nullptr;
    u32 ran_at = 0;
    int runs = 0;
    // The preempt count during the run, which shows whether bottom halves were off.
    u32 preempt_seen = 0;
    probe* posts = nullptr;  // posted from within the run
    // Chooses where the follow-up goes: to this domain if set, otherwise to the global callbacks.
    srcu_domain* domain = nullptr;
};

// Records the run before posting the follow-up, so a probe's own entry in the order always
// precedes that of the one it posts.
void probe_run(rcu_head* head)
{
    probe* p = container_of(head, &probe::head);
    p->runs++;
    p->ran_at = ticks_now();
    p->preempt_seen = zuv_preempt_count;
    if (p->order)
        p->order->push_back(p->id);
    if (p->posts && p->domain)
        call_srcu_cb(p->domain, &p->posts->head, probe_run);
    else if (p->posts)
        call_rcu(&p->posts->head, probe_run);
}

using Rcu = SimTest;
using Srcu = SimTest;

}  // namespace

// Probes 0 to 2 are posted under two nested sections, and probe 3 by probe 0 as it runs. The order
// must be 0, 1, 2, 3, with 3 at least a tick later than the others.
TEST_F(Rcu, CallbacksWaitForEveryOpenReaderAndRunInPostingOrderInTheNextTick)
{
    std::vector<int> order;
    probe p[4];
    for (int i = 0; i < 4; i++) {
        p[i].id = i;
        p[i].order = &order;
    }
    p[0].posts = &p[3];  // posted while the pass runs: a later pass
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        rcu_reader_enter();
        rcu_reader_enter();
        u32 state = rcu_grace_state();
        for (int i = 0; i < 3; i++)
            call_rcu(&p[i].head, probe_run);
        Delay(10);
        // Closes one of two nested sections, so the reader count is still above zero.
        rcu_reader_exit();
        Delay(10);
        EXPECT_TRUE(order.empty()) << "the outer section is still open";
        EXPECT_EQ(rcu_grace_state(), state) << "no grace period while a reader is open";

        rcu_reader_exit();
        u32 closed = ticks_now();
        // Leaves room for two passes: the one that runs the first three probes and the one for
        // probe 3.
        Delay(3);
        ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_LE(p[0].ran_at - closed, 1u) << "the first tick after the section";
        EXPECT_EQ(p[2].ran_at, p[0].ran_at);
        EXPECT_GT(p[3].ran_at, p[0].ran_at) << "posted during the pass, run by a later one";
        // One grace period for each of the two passes.
        EXPECT_GE(rcu_grace_state() - state, 2u);
        for (const probe& q : p)
            EXPECT_EQ(q.runs, 1);
    });
}

// Whatever the interleaving with the ticks' callback passes, a reader
// inside its section never sees the grace count move: a pass either
// counted before the reader entered or sees the reader and counts nothing.
TEST_F(Rcu, AnOpenReaderNeverSeesTheGraceCountMove)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        int moved = 0;
        for (int i = 0; i < 200; i++) {
            rcu_reader_enter();
            u32 state = rcu_grace_state();
            // Of every four rounds one spans a tick inside the section, one a tick outside it, and
            // two have no delay, which varies where the passes fall.
            if (i % 4 == 0)
                Delay(1);  // a tick passes inside the section
            // The moves are summed over all rounds, so a single one fails the test.
            moved += rcu_grace_state() != state;
            rcu_reader_exit();
            if (i % 4 == 2)
                Delay(1);  // and one outside it
        }
        EXPECT_EQ(moved, 0);
    });
}

// A freed block can't be inspected directly. For a virtual area the test asks whether its address
// range is still mapped; for a kmalloc block it allocates the same size again and expects the same
// address.
TEST_F(Rcu, FreeAfterGraceFreesTheBlockThatHoldsTheHead)
{
    struct free_case {
        const char* what;
        bool virtual_area;
        usize size;
        usize head_offset;
    } cases[] = {
        {"kmalloc block, head at 8", false, 200, 8},
        {"kmalloc block, head first", false, 200, 0},
        {"virtual area, head inside the first page", true, 10000, 4000},
        {"virtual area, head beyond the offset form", true, 10000, 6000},
    };
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        machine().debug_board().clear();  // the start-up's own PCI line
        for (const free_case& c : cases) {
            void* block = c.virtual_area ? vzalloc(c.size) : kmalloc(c.size, ALLOC_KERNEL);
            ASSERT_NE(block, nullptr) << c.what;
            auto* head = reinterpret_cast<rcu_head*>(static_cast<u8*>(block) + c.head_offset);
            // Taken while the block is live, because the range is looked up again after the free.
            host_addr_t where = host_addr(block);

            rcu_reader_enter();
            rcu_free_after_grace(block, head);
            Delay(5);
            if (c.virtual_area) {
                EXPECT_TRUE(machine().mem().kernel_space_range(where).has_value()) << c.what << ": freed under a reader";
            }
            rcu_reader_exit();
            rcu_wait_for_callbacks();

            if (c.virtual_area) {
                EXPECT_FALSE(machine().mem().kernel_space_range(where).has_value()) << c.what;
            } else {
                void* again = kmalloc(c.size, ALLOC_KERNEL);
                EXPECT_EQ(again, block) << c.what << ": a freed block comes back first";
                kfree(again);
            }
        }

        struct holder {
            // Puts the head at a non-zero offset, so the free has to work back to the start of the
            // block.
            u8 payload[24];
            rcu_head rcu;
        };
        auto* h = static_cast<holder*>(kmalloc(sizeof(holder), ALLOC_KERNEL));
        kfree_after_grace(h, &holder::rcu);
        rcu_wait_for_callbacks();
        EXPECT_EQ(kmalloc(sizeof(holder), ALLOC_KERNEL), h);
        EXPECT_EQ(machine().debug_board().text(), "") << "nothing freed that was not a block";
    });
}

TEST_F(Rcu, WaitingForReadersEndsWhenTheLastSectionOfAnyThreadCloses)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        u32 start = ticks_now();
        rcu_wait_for_readers();
        EXPECT_EQ(ticks_now(), start) << "no reader: at once";

        bool left = false;
        spawn(machine(), "reader", [&] {
            rcu_reader_enter();
            Delay(20);
            left = true;
            rcu_reader_exit();
        });
        // Lets the reader enter its section first; otherwise the wait could find no reader and
        // return at once.
        Delay(1);
        rcu_wait_for_readers();
        EXPECT_TRUE(left);
        EXPECT_GE(ticks_now() - start, 20u);
        // The reader holds its section for 20 ticks; the other three are slack for the switch
        // between threads.
        EXPECT_LE(ticks_now() - start, 23u);
    });
}

// The reader opens a 15-tick section, and one tick passes before the callbacks are posted, so the
// wait must last at least 14.
TEST_F(Rcu, WaitingForCallbacksCoversEveryEarlierPostAndTwoGracePeriods)
{
    probe p[3];
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        spawn(machine(), "reader", [&] {
            rcu_reader_enter();
            Delay(15);
            rcu_reader_exit();
        });
        Delay(1);
        u32 state = rcu_grace_state();
        for (probe& q : p)
            call_rcu(&q.head, probe_run);
        u32 start = ticks_now();
        rcu_wait_for_callbacks();
        EXPECT_GE(ticks_now() - start, 14u) << "held back by the reader";
        for (const probe& q : p)
            EXPECT_EQ(q.runs, 1);
        EXPECT_GE(rcu_grace_state() - state, 2u);

        // With nothing posted it still waits for two passes.
        state = rcu_grace_state();
        rcu_wait_for_callbacks();
        EXPECT_GE(rcu_grace_state() - state, 2u);
    });
}

// The rows fit the sign of a 16-bit difference: 0xfffe - 0 is -2, so 0xfffe comes before 0, while
// 0x7ffe - 0xffff wraps to 0x7fff, which is positive and so not before.
TEST(SrcuSequence, ComparisonsWrapAtSixteenBits)
{
    struct {
        u16 a, b;
        bool before;
    } cases[] = {
        {0, 2, true},       {2, 0, false},           {2, 2, false},           {0xfffe, 0, true},
        {0, 0xfffe, false}, {0x7ffe, 0xffff, false}, {0xffff, 0x7ffe, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(srcu_seq_before(c.a, c.b), c.before) << c.a << " before " << c.b;
}

namespace {

// A domain defined statically, asked for a grace period before start-up.
constinit srcu_domain boot_domain = srcu_domain_initial(&boot_domain);

}  // namespace

TEST_F(Srcu, GracePeriodsAskedForBeforeStartUpRunAfterIt)
{
    probe p;
    run([&] {
        // These three steps stand in for the full runtime start-up, so that srcu_start can be held
        // back until later.
        ASSERT_EQ(zuv_mm_init(), 0);
        ASSERT_EQ(zuv_time_init(), 0);
        ASSERT_EQ(workqueue_init_system(), 0);
        call_srcu_cb(&boot_domain, &p.head, probe_run);
        // The callback has already asked for a grace period; polling joins that one, so the cookie
        // is 2 and not 4.
        u16 cookie = srcu_start_poll(&boot_domain);
        EXPECT_EQ(cookie, 2u);
        Delay(20);
        EXPECT_EQ(p.runs, 0) << "parked until start-up";
        EXPECT_FALSE(srcu_poll_done(&boot_domain, cookie));

        srcu_start();
        // Waits for the worker to finish, both for the checks here and for the cleanup after them.
        flush_work(&boot_domain.srcu_work);
        EXPECT_EQ(p.runs, 1);
        EXPECT_TRUE(srcu_poll_done(&boot_domain, cookie));
        srcu_domain_cleanup(&boot_domain);
        EXPECT_EQ(machine().debug_board().text(), "") << "an idle domain leaves nothing to report";
    });
}

// The sequence moves by 2 for each grace period. From 0 the first request gets cookie 2, one made
// while that period runs gets 4, and the idle domain then hands out 6.
TEST_F(Srcu, PollingTurnsDoneAfterTheGracePeriodThatReadersHoldBack)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        machine().debug_board().clear();  // the start-up's own PCI line
        srcu_domain d;
        ASSERT_EQ(srcu_domain_setup(&d, "test", nullptr), 0);
        EXPECT_EQ(srcu_grace_cookie(&d), 2u);

        int idx = srcu_read_section_begin(&d);
        u16 cookie = srcu_start_poll(&d);
        EXPECT_EQ(cookie, 2u);
        // Gives the worker time to start and get stuck on the open reader, which the next cookie
        // depends on.
        Delay(10);
        EXPECT_FALSE(srcu_poll_done(&d, cookie));
        // A grace period is under way: only the one after it counts.
        u16 next = srcu_start_poll(&d);
        EXPECT_EQ(next, 4u);

        srcu_read_section_end(&d, idx);
        // The loop is bounded, so a grace period that never ends fails the check below instead of
        // hanging the test.
        for (int i = 0; i < 5 && !srcu_poll_done(&d, cookie); i++)
            Delay(1);
        EXPECT_TRUE(srcu_poll_done(&d, cookie));
        for (int i = 0; i < 5 && !srcu_poll_done(&d, next); i++)
            Delay(1);
        EXPECT_TRUE(srcu_poll_done(&d, next)) << "the worker went on with the grace period asked for meanwhile";
        EXPECT_EQ(srcu_grace_cookie(&d), 6u);
        flush_work(&d.srcu_work);
        srcu_domain_cleanup(&d);

        // Across the 16-bit wrap.
        srcu_domain w;
        ASSERT_EQ(srcu_domain_setup(&w, "wrap", nullptr), 0);
        // Setting both fields to the same value keeps the domain idle, two short of the wrap:
        // 0xfffe + 2 is 0 in 16 bits.
        w.srcu_idx = w.srcu_idx_max = 0xfffe;
        u16 wrapped = srcu_start_poll(&w);
        EXPECT_EQ(wrapped, 0u);
        srcu_wait_grace_period(&w);
        EXPECT_TRUE(srcu_poll_done(&w, wrapped));
        // Posting the callback may have asked for one more grace period
        // (when the worker had taken it already); let that one end first.
        for (int i = 0; i < 5 && !srcu_poll_done(&w, w.srcu_idx_max); i++)
            Delay(1);
        // This cookie names a grace period that nobody has asked for, so it can't be done.
        EXPECT_FALSE(srcu_poll_done(&w, srcu_grace_cookie(&w)));
        flush_work(&w.srcu_work);
        srcu_domain_cleanup(&w);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

// The waiter runs in a thread of its own, so this one can open and close sections while the grace
// period is held back.
TEST_F(Srcu, AGracePeriodWaitsForNestedEarlierReadersButNotForLaterOnes)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        machine().debug_board().clear();  // the start-up's own PCI line
        srcu_domain d;
        ASSERT_EQ(srcu_domain_setup(&d, "test", nullptr), 0);
        int outer = srcu_read_section_begin(&d);
        int inner = srcu_read_section_begin(&d);
        // Both sections began before any grace period, so they count on the same index, and both
        // must end before it can finish.
        EXPECT_EQ(inner, outer);

        bool synced = false;
        spawn(machine(), "sync", [&] {
            srcu_wait_grace_period(&d);
            synced = true;
        });
        Delay(5);
        EXPECT_FALSE(synced);
        int later = srcu_read_section_begin(&d);
        EXPECT_NE(later, outer) << "a reader entering during the grace period uses the other counter";

        srcu_read_section_end(&d, inner);
        Delay(5);
        EXPECT_FALSE(synced) << "the outer section is still open";
        srcu_read_section_end(&d, outer);
        // The later section stays open throughout this loop, so the wait has to end in spite of
        // it.
        for (int i = 0; i < 5 && !synced; i++)
            Delay(1);
        EXPECT_TRUE(synced) << "the later reader does not hold it back";

        srcu_read_section_end(&d, later);
        flush_work(&d.srcu_work);
        srcu_domain_cleanup(&d);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Srcu, CallbacksRunInOrderWithBottomHalvesOffAndPendingTaskletsRunAfterEach)
{
    struct tasklet_probe {
        tasklet t;
        zuv_task* ran_in = nullptr;
    };
    // Static because the tasklet and callback lambdas capture nothing and still have to reach it.
    static tasklet_probe tp;
    std::vector<int> order;
    probe p[3];
    for (int i = 0; i < 3; i++) {
        p[i].id = i;
        p[i].order = &order;
    }
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        machine().debug_board().clear();  // the start-up's own PCI line
        srcu_domain d;
        ASSERT_EQ(srcu_domain_setup(&d, "test", nullptr), 0);
        p[2].domain = &d;
        // Probe 2 runs in the first grace period and posts probe 1 for the second, hence the order
        // 0, 2, 1.
        p[2].posts = &p[1];  // posted from a callback: the next grace period
        tasklet_setup_callback(&tp.t, [](tasklet*) { tp.ran_in = zuv_current_task(); });

        // The tasklet is scheduled from inside the callback and must not run before the callback
        // returns, even across a delay.
        call_srcu_cb(&d, &p[0].head, [](rcu_head* head) {
            probe_run(head);
            tasklet_schedule(&tp.t);
            // Bottom halves are off: "ksoftirqd" leaves it alone too.
            Delay(3);
            EXPECT_EQ(tp.ran_in, nullptr);
        });
        call_srcu_cb(&d, &p[2].head, probe_run);
        srcu_wait_grace_period(&d);
        // The first wait covers probes 0 and 2; the second is for probe 1, posted during the
        // first.
        srcu_wait_grace_period(&d);

        EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
        // Equality rather than a bit test: bottom halves are disabled exactly once and nothing
        // else is held.
        for (const probe& q : p)
            EXPECT_EQ(q.preempt_seen, SOFTIRQ_DISABLE_OFFSET);
        ASSERT_NE(tp.ran_in, nullptr);
        EXPECT_EQ(std::string(tp.ran_in->comm).rfind("events/", 0), 0u) << "run at the enable, in the worker: " << tp.ran_in->comm;
        // The test's own task is left with no preempt count after the waits.
        EXPECT_EQ(zuv_preempt_count, 0u);
        flush_work(&d.srcu_work);
        srcu_domain_cleanup(&d);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

// srcu_start is left out of the set-up, so the requested grace period stays parked and cleanup
// meets a domain with work outstanding.
TEST_F(Srcu, CleanupReportsEachSignOfADomainInUse)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        ASSERT_EQ(zuv_time_init(), 0);
        ASSERT_EQ(workqueue_init_system(), 0);

        // A reader left open, and a grace period still parked for start-up
        // with its callback: the reader, the callback list, its tail and the
        // unfinished sequence are reported, and start-up no longer knows the
        // domain.
        srcu_domain d;
        ASSERT_EQ(srcu_domain_setup(&d, "test", nullptr), 0);
        probe p;
        int idx = srcu_read_section_begin(&d);
        call_srcu_cb(&d, &p.head, probe_run);
        srcu_domain_cleanup(&d);
        const std::string text = machine().debug_board().text();
        EXPECT_EQ(count_of(text, "WARNING: at runtime/rcu:"), 4u) << text;
        // Cleanup has taken the work off the list it was parked on, so the later start-up can't
        // reach this domain.
        EXPECT_TRUE(list_unlinked(&d.srcu_work.entry));
        srcu_read_section_end(&d, idx);

        srcu_start();
        Delay(5);
        // The callback was dropped with the domain, so start-up doesn't run it.
        EXPECT_EQ(p.runs, 0);
    });
}
