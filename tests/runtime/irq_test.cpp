// Interrupt lines: host attachment and the private stack, polling every
// tick, threaded handlers, the enable depth, release and the fixed answers
// of the domain services.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/interrupt.h>
#include <vantu/preempt.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>

#include <quarnevel/host.h>

#include <cstring>
#include <string>

using namespace vmod;

namespace {

// Dead threads stay in the scheduler's list and are skipped. Comparing the count before and after
// a failed request shows a thread left behind.
size_t live_threads(sim::machine& m)
{
    size_t n = 0;
    for (auto& t : m.sched().threads())
        n += t->state != sim::thread_state::dead;
    return n;
}

// What a handler saw, per path: host interrupts run on the interrupt stack,
// polls on the poll thread's own stack.
struct irq_probe {
    // What probe_handler returns; a test sets it before the request to steer the line.
    irq_result answer = IRQ_HANDLED;
    int calls = 0;
    int host_calls = 0;
    int polls = 0;
    bool context_ok = true;  // hard-interrupt level, the "irq" task, interrupts off
    bool in_section = false;
    // Stays true once a call has come while in_section was set, so a single wrong call is still
    // seen at the end.
    bool hit_in_section = false;
    u32 host_slot = 0;
    u32 poll_slot = 0;
    u32 poll_tid = 0;

    // The thread function.
    int thread_calls = 0;
    bool thread_context_ok = true;  // the line's own task, interrupts on
    std::string thread_comm;
    u32 thread_slot = 0;
    // Stays 0 until the thread function has run once.
    u32 thread_tid = 0;
};

// Serves both paths and tells them apart by its own stack frame: inside the interrupt stack it was
// called for a host interrupt, elsewhere by the poll thread. The context must look the same on
// both, so context_ok is updated before the split.
irq_result probe_handler(u32, void* cookie)
{
    auto* p = static_cast<irq_probe*>(cookie);
    p->calls++;
    // Combined with the old value, so one bad call leaves it false whatever the later calls see.
    p->context_ok = p->context_ok && in_hardirq() && zuv_current_task() == zuv_irq_task() && !cpu_irqs_enabled();
    p->hit_in_section = p->hit_in_section || p->in_section;
    if (zuv_irq_stack_contains(__builtin_frame_address(0))) {
        p->host_calls++;
        p->host_slot = slot_number();
    } else {
        p->polls++;
        p->poll_slot = slot_number();
        p->poll_tid = GetPid();
    }
    return p->answer;
}

// Expects the reverse of the handler's context: no interrupt level, interrupts on and a task other
// than the interrupt task.
irq_result probe_thread(u32, void* cookie)
{
    auto* p = static_cast<irq_probe*>(cookie);
    p->thread_calls++;
    p->thread_context_ok = p->thread_context_ok && !in_interrupt() && cpu_irqs_enabled() &&
                           zuv_current_task() != zuv_irq_task();
    p->thread_comm = zuv_current_task()->comm;
    p->thread_slot = slot_number();
    p->thread_tid = GetPid();
    return IRQ_HANDLED;
}

// Raises the line and lets the host deliver it on this thread.
void raise_now(sim::machine& m, u32 line)
{
    m.raise_irq(line);
    // The pause gives the host the point at which it delivers the raised line. Callers check their
    // counters straight afterwards and rely on the delivery being over.
    cpu_pause();
}

}  // namespace

using IrqLines = SimTest;

TEST_F(IrqLines, ARequestedLineIsAttachedAndPolledEveryTick)
{
    irq_probe p;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "x", &p), 0);
        Delay(1);
        // Polls are counted as a difference over 50 ticks, after one tick for the poll thread to
        // get going. The tolerance of 1 covers a poll that falls on either edge of the window.
        int before = p.polls;
        Delay(50);
        EXPECT_NEAR(p.polls - before, 50, 1);
        EXPECT_EQ(slot_name(p.poll_slot), "@zuv-poll");
        EXPECT_NE(p.poll_slot, slot_number());

        raise_now(machine(), 11);
        EXPECT_EQ(machine().irq_deliveries(11), 1u);
        EXPECT_EQ(p.host_calls, 1);
        EXPECT_STREQ(free_irq_line(11, &p), "x");
    });
    EXPECT_TRUE(p.context_ok);
    EXPECT_EQ(machine().debug_board().text(), "");
}

TEST_F(IrqLines, ADeviceInterruptRunsTheHandlerInHardInterruptContextOnThePrivateStack)
{
    irq_probe p;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "x", &p), 0);
        // The device raises the line while every thread sleeps.
        machine().schedule_in(15'000'000, [&] { machine().raise_irq(11); });
        // A tick is 10 ms, so the raise at 15 ms falls into the second of these five, while this
        // thread sleeps.
        Delay(5);
        EXPECT_EQ(machine().irq_deliveries(11), 1u);
        EXPECT_EQ(p.host_calls, 1);
        // Which thread the interrupt borrows is left open, so the check asks just for a recorded
        // slot.
        EXPECT_NE(p.host_slot, 0u);
        EXPECT_EQ(zuv_preempt_count, 0u) << "the level is gone again";
        EXPECT_FALSE(zuv_irq_stack_contains(__builtin_frame_address(0)));
    });
    EXPECT_TRUE(p.context_ok);
}

TEST_F(IrqLines, LinesTheHostCannotTakeAreServedByPollingAlone)
{
    struct {
        u32 line;
        bool host_refuses;
        const char* warning;
    } cases[] = {
        {0, false, "zuv515: x: IRQ 0 not usable, polling only\n"},
        {255, false, "zuv515: x: IRQ 255 not usable, polling only\n"},
        {11, true, "zuv515: x: IRQ 11 not usable, polling only\n"},
    };
    run([&] {
        for (const auto& c : cases) {
            irq_probe p;
            // The board collects text, and each row is compared with its own warning alone.
            machine().debug_board().clear();
            if (c.host_refuses)
                machine().fail_calls("AttachIntHandler");
            ASSERT_EQ(request_threaded_irq_line(c.line, probe_handler, nullptr, 0, "x", &p), 0) << c.line;
            EXPECT_EQ(machine().debug_board().text(), c.warning);
            Delay(10);
            EXPECT_NEAR(p.polls, 10, 1) << c.line;
            raise_now(machine(), c.line);
            EXPECT_EQ(machine().irq_deliveries(c.line), 0u) << c.line;
            EXPECT_EQ(p.host_calls, 0) << c.line;
            EXPECT_STREQ(free_irq_line(c.line, &p), "x");
        }
    });
}

TEST_F(IrqLines, NoInterruptArrivesInsideAnInterruptsOffSection)
{
    irq_probe p;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "x", &p), 0);
        Delay(2);
        spinlock lock;
        u32 flags = spin_lock_irqsave(&lock);
        p.in_section = true;
        // Read after interrupts are off, so no poll can slip in between this and the comparison.
        int calls = p.calls;
        // The device raises the line 1 ms in; the section lasts three ticks.
        machine().schedule_in(1'000'000, [&] { machine().raise_irq(11); });
        u64 start = GetClockNs();
        // Spins on cpu_pause for 30 ms instead of sleeping. Each pause is a point where the host
        // could deliver, so the interrupt raised at 1 ms has many chances to break in if the
        // section does not hold it back.
        while (GetClockNs() - start < 30'000'000)
            cpu_pause();
        EXPECT_EQ(p.calls, calls) << "neither the interrupt nor a poll";
        // Cleared before the unlock, because the pending interrupt arrives inside the unlock call.
        // In the other order that rightful delivery would count as a hit in the section.
        p.in_section = false;
        spin_unlock_irqrestore(&lock, flags);
        EXPECT_EQ(p.host_calls, 1) << "delivered at the end of the section";
        // The pending interrupt runs on the thread that ended the section.
        EXPECT_EQ(p.host_slot, slot_number());
    });
    EXPECT_FALSE(p.hit_in_section);
    EXPECT_TRUE(p.context_ok);
}

TEST_F(IrqLines, ThePrimaryHandlersAnswerDecidesWhetherTheThreadRuns)
{
    struct {
        const char* what;
        bool with_handler;
        irq_result answer;
        bool thread_runs;
    } cases[] = {
        {"thread function only", false, IRQ_NONE, true},
        {"handler asks for the thread", true, IRQ_WAKE_THREAD, true},
        {"handler handled it", true, IRQ_HANDLED, false},
        {"not this device's", true, IRQ_NONE, false},
    };
    run([&] {
        for (const auto& c : cases) {
            irq_probe p;
            p.answer = c.answer;
            // Without a handler the thread function runs as if a handler had asked for it, so the
            // answer in the first row plays no part.
            ASSERT_EQ(request_threaded_irq_line(11, c.with_handler ? probe_handler : nullptr, probe_thread, 0, "x", &p), 0)
                << c.what;
            Delay(20);
            if (c.thread_runs) {
                // Once per poll.
                EXPECT_NEAR(p.thread_calls, 20, 1) << c.what;
                EXPECT_TRUE(p.thread_context_ok) << c.what;
                EXPECT_EQ(p.thread_comm, "irq/11") << c.what;
                // Both the task name and the host's thread name carry the line number.
                EXPECT_EQ(slot_name(p.thread_slot), "@zuv-irq11") << c.what;
            } else {
                EXPECT_EQ(p.thread_calls, 0) << c.what;
            }
            EXPECT_STREQ(free_irq_line(11, &p), "x") << c.what;
            EXPECT_FALSE(thread_alive(p.thread_tid)) << c.what;
        }
    });
}

TEST_F(IrqLines, TheLineIsServedOnlyAtDepthZero)
{
    // d: disable, n: disable without waiting, e: enable, u: enable a line
    // nobody requested, U: disable one.
    struct {
        // The depth starts at 0, or at 1 with IRQ_FLAG_NO_AUTO_ENABLE. Disabling adds one,
        // enabling takes one off and stops at 0. So "dde" goes 1, 2, 1 and is not served, while
        // "eed" goes 0, 0, 1 and is not served either.
        u32 flags;
        const char* ops;
        bool served;
    } cases[] = {
        {0, "", true},
        {IRQ_FLAG_NO_AUTO_ENABLE, "", false},
        {IRQ_FLAG_NO_AUTO_ENABLE, "e", true},
        {IRQ_FLAG_NO_AUTO_ENABLE, "ee", true},
        {IRQ_FLAG_NO_AUTO_ENABLE, "eed", false},  // the second enable stopped at 0
        {IRQ_FLAG_NO_AUTO_ENABLE, "u", false},
        {0, "dde", false},
        {0, "ddee", true},
        {0, "nde", false},
        {0, "ne", true},
        {0, "U", true},
    };
    // The other line is never requested. The u and U rows show that operations on it do not change
    // the depth of the tested line.
    constexpr u32 line = 20, other = 21;
    run([&] {
        for (const auto& c : cases) {
            irq_probe p;
            ASSERT_EQ(request_threaded_irq_line(line, probe_handler, nullptr, c.flags, "x", &p), 0);
            for (const char* op = c.ops; *op; op++) {
                switch (*op) {
                case 'd': disable_irq_line(line); break;
                case 'n': disable_irq_line_nosync(line); break;
                case 'e': enable_irq_line(line); break;
                case 'u': enable_irq_line(other); break;
                case 'U': disable_irq_line(other); break;
                }
            }
            // Drops the calls made between the request and the last operation, when the line may
            // have been served at another depth.
            p.calls = p.polls = p.host_calls = 0;
            // All rows use the same line and its delivery count keeps growing, so each row
            // compares with the value before its own raise.
            u32 delivered = machine().irq_deliveries(line);
            Delay(5);
            raise_now(machine(), line);
            EXPECT_EQ(machine().irq_deliveries(line), delivered + 1) << c.ops << ": the host line stays attached";
            if (c.served) {
                EXPECT_NEAR(p.polls, 5, 1) << c.flags << " " << c.ops;
                EXPECT_EQ(p.host_calls, 1) << c.flags << " " << c.ops;
            } else {
                // Checks the total, so neither a poll nor the delivered interrupt may have reached
                // the handler.
                EXPECT_EQ(p.calls, 0) << c.flags << " " << c.ops;
            }
            // A null cookie matches whichever request holds the line.
            EXPECT_STREQ(free_irq_line(line, nullptr), "x");
        }
    });
}

TEST_F(IrqLines, ReleaseFindsTheLineByCookieStopsItsThreadsAndSilencesIt)
{
    irq_probe first, second, elsewhere;
    // Makes the handler wake its thread on each call, so that the first request has both a poll
    // thread and an interrupt thread to stop.
    first.answer = IRQ_WAKE_THREAD;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, probe_thread, 0, "first", &first), 0);
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "second", &second), 0);
        ASSERT_EQ(request_threaded_irq_line(30, probe_handler, nullptr, 0, "elsewhere", &elsewhere), 0);
        Delay(3);
        // The threads must be seen alive first, or finding them dead after the release would prove
        // nothing.
        ASSERT_TRUE(thread_alive(first.poll_tid));
        ASSERT_TRUE(thread_alive(first.thread_tid));
        ASSERT_TRUE(thread_alive(second.poll_tid));

        // The steps build on each other. The cookie picks the second request while the first still
        // shares the line, and the null cookie then takes the one that is left.
        struct {
            u32 irq;
            void* cookie;
            const char* name;  // nullptr: no such line
        } steps[] = {
            {12, nullptr, nullptr},    // never requested
            {11, &elsewhere, nullptr},  // another line's cookie
            {11, &second, "second"},
            {11, &second, nullptr},  // already released
            {11, nullptr, "first"},  // any cookie
            {11, nullptr, nullptr},
        };
        for (const auto& s : steps) {
            const char* name = free_irq_line(s.irq, s.cookie);
            if (s.name)
                EXPECT_STREQ(name, s.name);
            else
                EXPECT_EQ(name, nullptr) << s.irq;
        }
        EXPECT_FALSE(thread_alive(first.poll_tid));
        EXPECT_FALSE(thread_alive(first.thread_tid));
        EXPECT_FALSE(thread_alive(second.poll_tid));
        EXPECT_TRUE(thread_alive(elsewhere.poll_tid));

        // The host still calls the released records; they answer without
        // calling anything.
        int first_calls = first.calls, second_calls = second.calls, thread_calls = first.thread_calls;
        raise_now(machine(), 11);
        Delay(3);
        EXPECT_EQ(machine().irq_deliveries(11), 1u);
        EXPECT_EQ(first.calls, first_calls);
        EXPECT_EQ(second.calls, second_calls);
        EXPECT_EQ(first.thread_calls, thread_calls);
        // Three ticks passed before the releases and three after them, so more than 3 polls means
        // the unrelated line kept running.
        EXPECT_GT(elsewhere.polls, 3);
    });
}

TEST_F(IrqLines, ALineRequestedAgainTakesBackTheRecordTheHostStillCalls)
{
    irq_probe first, again;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, probe_thread, 0, "first", &first), 0);
        ASSERT_STREQ(free_irq_line(11, &first), "first");

        // The host keeps calling the released record: the new request takes
        // it back, and only its handler answers.
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "again", &again), 0);
        int first_calls = first.calls;
        raise_now(machine(), 11);
        EXPECT_EQ(again.host_calls, 1);
        EXPECT_EQ(first.calls, first_calls);
        EXPECT_EQ(first.thread_calls, 0) << "the old thread function is gone with its thread";
        EXPECT_STREQ(free_irq_line(11, &again), "again");
        raise_now(machine(), 11);
        EXPECT_EQ(again.host_calls, 1) << "released again, silenced again";

        // Requests and releases over and over, of a line the host takes and
        // of one it cannot: the records in use stay as many.
        for (u32 line : {11u, 0u}) {
            // Rounds 0 and 1 may still allocate objects that are kept for reuse. The count after
            // round 1 is the reference, and rounds 2 and 3 must match it, so a record lost per
            // round would show.
            u32 objects = 0;
            for (int round = 0; round < 4; round++) {
                irq_probe p;
                ASSERT_EQ(request_threaded_irq_line(line, probe_handler, nullptr, 0, "round", &p), 0);
                ASSERT_STREQ(free_irq_line(line, &p), "round");
                Delay(3);
                if (round == 1)
                    objects = kmalloc_class_objects_live();
                if (round > 1)
                    EXPECT_EQ(kmalloc_class_objects_live(), objects) << "line " << line << " round " << round;
            }
        }
    });
    EXPECT_TRUE(again.context_ok);
}

TEST_F(IrqLines, FailedRequestsLeaveNothingBehind)
{
    struct {
        const char* what;
        u32 line;
        bool with_handler;
        bool with_thread;
        const char* fault;
        // How many calls of the named service succeed before one fails. In the last row the value
        // 1 lets the interrupt thread be created and makes the poll thread fail.
        u32 skip;
        int expected;
    } cases[] = {
        // First: the record's size class has no page yet, so its refill fails.
        {"no record", 11, true, false, "KernelAlloc", 0, -ENOMEM},
        {"neither handler nor thread", 11, false, false, nullptr, 0, -EINVAL},
        {"no interrupt thread", 11, true, true, "CreateThread", 0, -ENOMEM},
        // Neither attached nor polled: nothing would ever serve it.
        {"no poll thread for a line the host cannot take", 0, false, true, "CreateThread", 1, -ENOMEM},
    };
    run([&] {
        kfree(kmalloc(16, ALLOC_KERNEL));
        for (const auto& c : cases) {
            irq_probe p;
            // The reference for the check below: threads created before the failing step must be
            // gone again.
            size_t threads = live_threads(machine());
            if (c.fault)
                machine().fail_calls(c.fault, 1, c.skip);
            EXPECT_EQ(request_threaded_irq_line(c.line, c.with_handler ? probe_handler : nullptr,
                                                c.with_thread ? probe_thread : nullptr, 0, "x", &p),
                      c.expected)
                << c.what;
            Delay(3);
            EXPECT_EQ(live_threads(machine()), threads) << c.what;
            raise_now(machine(), c.line);
            EXPECT_EQ(machine().irq_deliveries(c.line), 0u) << c.what << ": not attached";
            EXPECT_EQ(p.calls + p.thread_calls, 0) << c.what;
            // With a null cookie any record left on the line would be found, so null means that
            // none remained.
            EXPECT_EQ(free_irq_line(c.line, nullptr), nullptr) << c.what;
        }
    });
}

TEST_F(IrqLines, WithoutAPollThreadAnAttachedLineIsServedByItsInterrupt)
{
    irq_probe p;
    run([&] {
        machine().fail_calls("CreateThread");
        // The missing poll thread costs a message and not the request, because the host took the
        // line and can still serve it. For a line the host refuses, the same failure gives
        // -ENOMEM.
        ASSERT_EQ(request_threaded_irq_line(11, probe_handler, nullptr, 0, "x", &p), 0);
        EXPECT_EQ(machine().debug_board().text(), "zuv515: x: no IRQ poll thread\n");
        Delay(5);
        EXPECT_EQ(p.polls, 0);
        raise_now(machine(), 11);
        EXPECT_EQ(p.host_calls, 1);
        EXPECT_STREQ(free_irq_line(11, &p), "x");
    });
}

namespace {

// A handler that lets interrupts in again while it runs on the interrupt
// stack; the nested one must run below its frames, not over them.
struct nesting_probe {
    bool nested_done = false;
    uptr outer_frame = 0;
    uptr inner_frame = 0;
    bool inner_on_stack = false;
    u32 inner_levels = 0;
    bool canary_intact = false;
};

irq_result outer_handler(u32, void* cookie)
{
    auto* n = static_cast<nesting_probe*>(cookie);
    // The poll thread calls this handler as well. Nesting is tried once, and just on the interrupt
    // stack, since the frame comparison means nothing elsewhere.
    if (n->nested_done || !zuv_irq_stack_contains(__builtin_frame_address(0)))
        return IRQ_NONE;
    n->nested_done = true;
    // Volatile forces the values into memory and makes the later loop read them back, so damage to
    // the frame cannot go unseen.
    volatile u32 canary[64];
    for (u32 i = 0; i < 64; i++)
        canary[i] = 0x5a5a0000u + i;
    n->outer_frame = reinterpret_cast<uptr>(__builtin_frame_address(0));
    cpu_irq_enable();
    sim::machine::current().raise_irq(12);
    cpu_pause();
    cpu_irq_disable();
    bool intact = true;
    for (u32 i = 0; i < 64; i++)
        intact = intact && canary[i] == 0x5a5a0000u + i;
    n->canary_intact = intact;
    return IRQ_HANDLED;
}

irq_result inner_handler(u32, void* cookie)
{
    auto* n = static_cast<nesting_probe*>(cookie);
    if ((zuv_preempt_count & HARDIRQ_MASK) != 2 * HARDIRQ_OFFSET)
        return IRQ_NONE;
    n->inner_levels = (zuv_preempt_count & HARDIRQ_MASK) / HARDIRQ_OFFSET;
    n->inner_frame = reinterpret_cast<uptr>(__builtin_frame_address(0));
    n->inner_on_stack = zuv_irq_stack_contains(__builtin_frame_address(0));
    return IRQ_HANDLED;
}

}  // namespace

TEST_F(IrqLines, AnInterruptDuringAHandlerRunsBelowItsFrames)
{
    nesting_probe n;
    run([&] {
        ASSERT_EQ(request_threaded_irq_line(11, outer_handler, nullptr, 0, "outer", &n), 0);
        ASSERT_EQ(request_threaded_irq_line(12, inner_handler, nullptr, 0, "inner", &n), 0);
        raise_now(machine(), 11);
        // Both levels have been taken off again by the time the raise returns.
        EXPECT_EQ(zuv_preempt_count, 0u);
    });
    // Comes first because the other fields still hold their initial values if nothing was nested.
    ASSERT_TRUE(n.nested_done);
    EXPECT_EQ(n.inner_levels, 2u);
    EXPECT_TRUE(n.inner_on_stack);
    // The stack grows towards lower addresses, so the nested frame must lie at the smaller one.
    EXPECT_LT(n.inner_frame, n.outer_frame);
    EXPECT_TRUE(n.canary_intact);
}

TEST_F(IrqLines, DomainAndDescriptorServicesGiveTheirFixedAnswers)
{
    run([&] {
        // Starts at 77 so that the 0 checked after the table must have been written by a lookup.
        // The lookup must also accept a null out pointer, which has its own row.
        u32 out = 77;
        struct {
            const char* service;
            long result;
            long expected;
        } cases[] = {
            {"irq_map_create_stub", reinterpret_cast<long>(irq_map_create_stub(&out, 128, nullptr, &out)), 0},
            {"irq_mapping_create_stub", irq_mapping_create_stub(nullptr, 5), 0},
            {"irq_mapping_lookup_stub", irq_mapping_lookup_stub(nullptr, 5, &out), 0},
            {"irq_mapping_lookup_stub without out", irq_mapping_lookup_stub(nullptr, 5, nullptr), 0},
            {"irq_mapping_find_stub", irq_mapping_find_stub(nullptr, 5), 0},
            {"irq_desc_dispatch_stub", irq_desc_dispatch_stub(9), -EINVAL},
            {"irq_desc_alloc_stub", irq_desc_alloc_stub(1), -EINVAL},
            {"irq_sync_hard_stub", irq_sync_hard_stub(11), 1},
            {"irq_default_primary_handler", irq_default_primary_handler(11, nullptr), IRQ_WAKE_THREAD},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.result, c.expected) << c.service;
        EXPECT_EQ(out, 0u) << "the lookup stores no interrupt";

        irq_map_remove_nop(nullptr);
        irq_mapping_dispose_nop(5);
        irq_chip_handler_set_nop(5, nullptr, nullptr);
        irq_desc_free_nop(5);
        irq_sync_nop(11);

        // Entering by hand switches the current task to the interrupt task and raises the level.
        // Each enter needs its exit, or the preempt count would not return to 0.
        irq_hardirq_enter();
        EXPECT_TRUE(in_hardirq());
        EXPECT_EQ(zuv_current_task(), zuv_irq_task());
        irq_hardirq_exit();
        EXPECT_EQ(zuv_preempt_count, 0u);
    });
}
