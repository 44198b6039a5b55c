// Host contract: threads, slots, events, ticks and the scheduler.
#include "support/sim_test.h"

#include "host/board.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// The buffer is one byte longer than the name field and starts zeroed, so a name that fills the
// whole field still ends in a null.
std::string record_slot_name(u32 slot_addr)
{
    char name[host_slot_name_len + 1] = {};
    std::memcpy(name, host_ptr(slot_addr), host_slot_name_len);
    return name;
}

// Turns a record's address into its index: the table's base gives 0, and three record sizes above
// it gives 3.
u32 slot_number(u32 slot_addr) { return (slot_addr - host_slot_table) / host_slot_record_size; }

// Kernel threads start without an argument; the test hands them work here.
std::vector<std::string>* g_log;
// Counts the starts of kthread_start; a test resets it before its run.
int g_started;

// Needs g_log to point at a live vector until the thread has ended, since it logs only after its
// sleep. Creators therefore wait longer than two ticks before their run ends.
void HOSTCALL kthread_start()
{
    g_started++;
    u32 slot = GetCurrSlot();
    // strncpy fills the rest of the field with zeros, so nothing of an earlier, longer name stays
    // behind.
    std::strncpy(static_cast<char*>(host_ptr(slot)), "@vyra-ktime", host_slot_name_len);
    // Keeps the thread alive past its creator's Delay(1), so that the creator can read the name
    // while the slot is still taken.
    Delay(2);
    g_log->push_back("kthread " + std::to_string(slot_number(slot)));
    host_end_thread();
}

}  // namespace

using Threads = SimTest;

TEST_F(Threads, CreateThreadRunsAKernelThreadInAFreshSlot)
{
    std::vector<std::string> log;
    g_log = &log;
    g_started = 0;
    u32 tid = 0, my_slot = 0, its_slot = 0;
    std::string name_seen;
    run([&] {
        my_slot = slot_number(GetCurrSlot());
        tid = CreateThread(1, kthread_start);
        // A failed ASSERT returns from the lambda only; the checks after the run are still made.
        ASSERT_GT(tid, 0u);
        its_slot = host_slot_of_pid(tid);
        EXPECT_EQ(g_started, 0) << "a new thread runs only when the creator gives up the processor";
        // One tick is enough for the thread to start, write its name and enter its own Delay(2),
        // which is still running when the name is read.
        Delay(1);
        EXPECT_EQ(g_started, 1);
        name_seen = record_slot_name(host_slot_record(its_slot));
        Delay(5);
        EXPECT_EQ(host_slot_of_pid(tid), 0u) << "the thread has ended";
    });
    // Slot 0 is the answer for a pid without a slot, so this shows that the lookup found the new
    // thread.
    EXPECT_NE(its_slot, 0u);
    EXPECT_NE(its_slot, my_slot);
    EXPECT_EQ(name_seen, "@vyra-ktime");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "kthread " + std::to_string(its_slot));
}

// The host books the time a creator polls for its new thread: from the
// creation to the return of the Delay in which the thread began. A thread
// that began while its creator yielded was not polled for: a later Delay
// books nothing.
TEST_F(Threads, CreatorsPollForANewThreadIsBookedPerCreation)
{
    std::vector<std::string> log;
    g_log = &log;
    g_started = 0;
    u32 me = 0;
    u64 created_at = 0;
    run([&] {
        me = GetPid();
        // Ends on the 10 ms tick boundary, so the 3 ms of work below puts the first creation at
        // about 13 ms and its poll at about 7 ms.
        Delay(1);
        machine().sched().checkpoint(3'000'000);
        created_at = machine().now_ns();
        ASSERT_GT(CreateThread(1, kthread_start), 0u);
        Delay(1);  // the poll: the thread begins while the creator sleeps
        ASSERT_GT(CreateThread(1, kthread_start), 0u);
        // Starts the second thread without a sleep of the creator, so the Delay(5) below must not
        // count as a poll for it.
        ChangeTask();
        EXPECT_EQ(g_started, 2);
        // Outlasts the Delay(2) in kthread_start, so the second thread also gets to its log entry.
        Delay(5);
    });
    const auto& starts = machine().thread_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].creator_tid, me);
    EXPECT_GE(starts[0].created_ns, created_at);
    EXPECT_LT(starts[0].created_ns, created_at + 1'000) << "the call's own cost only";
    // About 13 ms at creation plus about 7 ms of waiting gives exactly 20 ms, the end of the
    // second tick.
    EXPECT_EQ(starts[0].created_ns + starts[0].creator_wait_ns, 20'000'000u) << "to the tick boundary";
    EXPECT_EQ(starts[1].creator_wait_ns, 0u);
}

// Delays back to back that end right before a CreateThread are the
// creator's poll for the hand-off word; the poll for a thread's claim, or
// work between the last Delay and the call, is not.
TEST_F(Threads, CreatorsDelaysRightBeforeACreationAreBookedAsItsHandOffWait)
{
    std::vector<std::string> log;
    g_log = &log;
    u32 tids[3] = {};
    run([&] {
        Delay(1);
        Delay(1);
        tids[0] = CreateThread(1, kthread_start);  // at 20 ms, after two ticks of Delay
        Delay(1);                                  // the poll for its claim
        tids[1] = CreateThread(1, kthread_start);
        Delay(1);
        Delay(1);
        // One millisecond of work after the Delays breaks their link to the next creation, so its
        // hand-off wait is zero.
        machine().sched().checkpoint(1'000'000);
        tids[2] = CreateThread(1, kthread_start);
        Delay(5);
    });
    const auto& starts = machine().thread_starts();
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(starts[i].tid, tids[i]);
    // Two ticks of 10 ms make 20e6 ns; the margin of 1 µs leaves room for the cost of the calls.
    EXPECT_NEAR(static_cast<double>(starts[0].handoff_wait_ns), 20e6, 1e3);
    EXPECT_EQ(starts[1].handoff_wait_ns, 0u) << "the claim's poll is the previous creation's";
    EXPECT_EQ(starts[2].handoff_wait_ns, 0u) << "work after the Delays";
}

// A signalled wait books the thread that raised the event; one that ran
// out, nobody.
namespace {
// Carry the event to raiser_start, which takes no argument; they must be set before the thread is
// created.
u32 g_raise_handle, g_raise_id;

void HOSTCALL raiser_start()
{
    // Lets the creator block first. An event raised before the wait would end it at once, without
    // a sleep to record.
    Delay(1);
    RaiseEvent(g_raise_handle, g_raise_id, 0, nullptr);
    host_end_thread();
}
}  // namespace

TEST_F(Threads, SleepRecordsNameTheThreadThatEndedAWait)
{
    u32 me = 0, raiser = 0;
    // Switched on before the run so that both waits are recorded.
    machine().record_sleeps(true);
    run([&] {
        me = GetPid();
        u64 ev = CreateEvent(nullptr, 0x80000000u);
        // The 64-bit result holds the handle in its low half and the id in its high half:
        // 0x0000000780001000 would split into handle 0x80001000 and id 7.
        g_raise_handle = static_cast<u32>(ev);
        g_raise_id = static_cast<u32>(ev >> 32);
        raiser = CreateThread(1, raiser_start);
        EXPECT_EQ(WaitEventTimeout(g_raise_handle, g_raise_id, 100), 1u);
        // The first wait used up the only raise, so this one runs out after its single tick.
        EXPECT_EQ(WaitEventTimeout(g_raise_handle, g_raise_id, 1), 0u);
    });
    std::vector<sim::machine::sleep_record> mine;
    // Other threads sleep too, such as the raiser in its Delay, so only the records of the waiting
    // thread are kept.
    for (const auto& s : machine().sleeps())
        if (s.tid == me)
            mine.push_back(s);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_FALSE(mine[0].ran_out);
    EXPECT_EQ(mine[0].waker_tid, raiser);
    EXPECT_TRUE(mine[1].ran_out);
    EXPECT_EQ(mine[1].waker_tid, 0u);
}

// Kind 0 gives tid 0, the failure value, where the other tests pass kind 1 and get a tid above
// zero.
TEST_F(Threads, CreateThreadRefusesOtherKinds)
{
    run([&] { EXPECT_EQ(CreateThread(0, kthread_start), 0u); });
}

// The two runs follow each other, so the first process has ended and given up its slot before the
// second one starts.
TEST_F(Threads, SlotIsReusedByANewProcessWithAnotherPid)
{
    u32 first_slot = 0, first_pid = 0, second_slot = 0, second_pid = 0;
    run([&] {
        first_slot = GetCurrSlot();
        first_pid = GetPid();
    }, "first");
    run([&] {
        second_slot = GetCurrSlot();
        second_pid = GetPid();
        // Asked while the second process occupies the same slot: an old pid must not lead to the
        // slot's new owner.
        EXPECT_EQ(host_slot_of_pid(first_pid), 0u);
        EXPECT_EQ(host_slot_of_pid(second_pid), slot_number(second_slot));
        EXPECT_EQ(record_slot_name(second_slot), "second");
    }, "second");
    EXPECT_EQ(first_slot, second_slot);
    EXPECT_NE(first_pid, second_pid);
}

// Reads CR3 in two threads of one process and then in a second process; the first two values must
// agree and the third must differ.
TEST_F(Threads, ThreadsOfOneProcessShareTheAddressSpaceKey)
{
    u32 cr3_a = 0, cr3_b = 0, cr3_other = 0;
    run([&] {
        cr3_a = cpu_read_cr3();
        sim::process* p = machine().current_thread()->proc;
        bool done = false;
        machine().create_thread(*p, "second", [&] {
            cr3_b = cpu_read_cr3();
            done = true;
        });
        // The new thread writes to this lambda's locals by reference, so the lambda must not
        // return before the thread is done.
        while (!done)
            Delay(1);
    });
    run([&] { cr3_other = cpu_read_cr3(); });
    EXPECT_EQ(cr3_a, cr3_b);
    EXPECT_NE(cr3_a, cr3_other);
    EXPECT_NE(cr3_a, 0u);
}

TEST_F(Threads, RaiseBeforeWaitMakesTheWaitReturnAtOnce)
{
    run([&] {
        u64 ev = CreateEvent(nullptr, 0x80000000u);
        ASSERT_NE(ev, 0u);
        u32 handle = static_cast<u32>(ev), id = static_cast<u32>(ev >> 32);
        u32 t0 = GetTimerTicks();
        RaiseEvent(handle, id, 0, nullptr);
        EXPECT_EQ(WaitEventTimeout(handle, id, 100), 1u);
        // An unchanged tick count shows that the wait returned without sleeping.
        EXPECT_EQ(GetTimerTicks(), t0);
        // The raise was consumed: the next wait runs to its time-out.
        EXPECT_EQ(WaitEventTimeout(handle, id, 3), 0u);
        // The first wait took no ticks, so all three belong to the second.
        EXPECT_EQ(GetTimerTicks() - t0, 3u);
    });
}

TEST_F(Threads, AnotherThreadWakesAWaiter)
{
    u32 woke_at = 0, raised_at = 0, result = 0;
    run([&] {
        u64 ev = CreateEvent(nullptr, 0x80000000u);
        u32 handle = static_cast<u32>(ev), id = static_cast<u32>(ev >> 32);
        sim::process* p = machine().current_thread()->proc;
        machine().create_thread(*p, "raiser", [&] {
            // By the fifth tick the main thread is blocked in its wait, well inside the limit of
            // 100.
            Delay(5);
            raised_at = GetTimerTicks();
            RaiseEvent(handle, id, 0, nullptr);
        });
        result = WaitEventTimeout(handle, id, 100);
        woke_at = GetTimerTicks();
    });
    EXPECT_EQ(result, 1u);
    // The waiter runs again in the same tick as the raise, not at a later tick or at its time-out.
    EXPECT_EQ(woke_at, raised_at);
}

// The event belongs to the thread that created it. The handle and id outlive the first run in
// outer variables, and raising them afterwards returns 0.
TEST_F(Threads, EventsOfAThreadThatEndedAreGone)
{
    u32 handle = 0, id = 0;
    run([&] {
        u64 ev = CreateEvent(nullptr, 0);
        handle = static_cast<u32>(ev);
        id = static_cast<u32>(ev >> 32);
    });
    run([&] { EXPECT_EQ(RaiseEvent(handle, id, 0, nullptr), 0u); });
}

TEST_F(Threads, DelayWakesThreadsInDeadlineOrder)
{
    std::vector<std::string> order;
    run([&] {
        sim::process* p = machine().current_thread()->proc;
        // Name and ticks are copied into each thread's lambda because the threads first run after
        // the loop, when its variables are gone.
        for (auto [name, ticks] : {std::pair{"a", 3u}, {"b", 1u}, {"c", 2u}, {"d", 1u}})
            machine().create_thread(*p, name, [&order, name = std::string(name), ticks = ticks] {
                Delay(ticks);
                order.push_back(name);
            });
        // Outlasts the longest sleep of three ticks, so every thread has logged its name.
        Delay(10);
    });
    // "b" and "d" share the deadline of one tick and wake in the order of their creation; "c"
    // follows at two ticks and "a" at three.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST_F(Threads, ChangeTaskLetsOtherThreadsRun)
{
    std::vector<int> order;
    run([&] {
        sim::process* p = machine().current_thread()->proc;
        machine().create_thread(*p, "other", [&] { order.push_back(2); });
        order.push_back(1);
        // The new thread has waited since its creation for this call; it runs to its end before
        // the creator goes on.
        ChangeTask();
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Runs its tests on a machine whose tick counter is about to wrap.
class TickWrap : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        // Sixteen ticks below the wrap at 2^32, so a Delay(32) crosses it halfway.
        c.start_ticks = 0xfffffff0u;
        return c;
    }
};

TEST_F(TickWrap, TickCounterWrapsAndDelaysKeepCounting)
{
    u32 t0 = 0, t1 = 0;
    u64 ns0 = 0, ns1 = 0;
    run([&] {
        t0 = GetTimerTicks();
        ns0 = GetClockNs();
        Delay(32);
        t1 = GetTimerTicks();
        ns1 = GetClockNs();
    });
    EXPECT_GE(t0, 0xfffffff0u);
    EXPECT_LT(t1, t0);
    // Unsigned subtraction carries over the wrap: from 0xfffffff0 to 0x10 is 0x20, or 32 ticks.
    EXPECT_EQ(t1 - t0, 32u);
    // The first tick of a Delay can be a partial one, so 32 ticks guarantee only 31 full ones of
    // 10 ms.
    EXPECT_GE(ns1 - ns0, 310'000'000u);
}

TEST_F(Threads, TenMinutesOfSleepingThreadsRunOnVirtualTime)
{
    // Several threads sleep in short steps for ten minutes of host time; the
    // run costs no wall-clock waiting.
    constexpr u64 ten_minutes = 600'000'000'000ull;
    std::vector<u32> wakes(4);
    run([&] {
        sim::process* p = machine().current_thread()->proc;
        for (u32 i = 0; i < wakes.size(); i++)
            machine().create_thread(*p, "sleeper", [&, i] {
                while (GetClockNs() < ten_minutes) {
                    Delay(i + 1);
                    wakes[i]++;
                }
            });
        // At 600 s the clock is still below this limit, so another Delay of about one second
        // follows. By its end the sleepers have passed their own limit and no longer touch the
        // vector.
        while (GetClockNs() < ten_minutes + 10'000'000)
            Delay(100);
    });
    EXPECT_GE(machine().now_ns(), ten_minutes);
    // Ten minutes are 60000 ticks, so sleeper 2, which sleeps three ticks at a time, wakes about
    // 20000 times.
    for (u32 i = 0; i < wakes.size(); i++)
        EXPECT_NEAR(wakes[i], 60000 / (i + 1), 2) << "sleeper " << i;
}

TEST_F(Threads, PreemptionOnlyWithInterruptsEnabled)
{
    bool other_ran = false;
    // Both start as the opposite of what is expected, so the test fails if the run never sets
    // them.
    bool ran_while_off = true, ran_while_on = false;
    run([&] {
        sim::process* p = machine().current_thread()->proc;
        machine().create_thread(*p, "other", [&] { other_ran = true; });

        // Spin for five time slices with interrupts off: nobody else runs.
        u32 flags = cpu_irq_save();
        u64 start = GetClockNs();
        while (GetClockNs() - start < 50'000'000)
            cpu_pause();
        // Sampled before the flags are restored, because the other thread may run as soon as
        // interrupts are on.
        ran_while_off = other_ran;
        cpu_flags_restore(flags);

        // The same spin with interrupts on is preempted at the end of the slice.
        start = GetClockNs();
        // The time bound ends the loop even if preemption never comes, so the test then fails
        // instead of hanging.
        while (GetClockNs() - start < 50'000'000 && !other_ran)
            cpu_pause();
        ran_while_on = other_ran;
    });
    EXPECT_FALSE(ran_while_off);
    EXPECT_TRUE(ran_while_on);
}

TEST_F(Threads, ServicesAreRegisteredAndCalledWithARecordInTheCallersMemory)
{
    // Static, because the handler has to be a lambda without captures to serve as a plain function
    // pointer.
    static u32 seen_code;
    static u32 seen_input;
    static bool record_in_user_space;
    auto handler = [](zuv_service_request* req) -> s32 {
        seen_code = req->io_code;
        seen_input = req->input;
        record_in_user_space = host_addr(req) < host_user_top;
        return 42;
    };
    run([&] {
        EXPECT_EQ(GetService("DISPLAY"), 0u);
        u32 h = RegService("DISPLAY", handler);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(GetService("DISPLAY"), h);
        EXPECT_EQ(RegService("DISPLAY", handler), 0u) << "a name is registered once";
    });
    // Calls from a process other than the one that registered the service, which has ended by now;
    // the name still resolves.
    run([&] {
        u32 h = GetService("DISPLAY");
        // The 7 arrives as io_code and 0x1000 as input, and the handler's return value of 42 comes
        // back to the caller.
        EXPECT_EQ(machine().call_service(h, 7, 0x1000, 4, 0, 0), 42);
    }, "program");
    EXPECT_EQ(seen_code, 7u);
    EXPECT_EQ(seen_input, 0x1000u);
    EXPECT_TRUE(record_in_user_space);
}

TEST_F(Threads, DebugBoardIsReadBackByteByByte)
{
    std::string read;
    run([&] {
        SysMsgBoardStr("vyra515: hello\n");
        SysMsgBoardStr("second");
        u8 b;
        // Each successful read takes one byte off the board; false means that it is empty.
        while (host_board_read(&b))
            read.push_back(static_cast<char>(b));
        EXPECT_FALSE(host_board_read(&b));
    });
    EXPECT_EQ(read, "vyra515: hello\nsecond");
    // Reading the bytes back does not remove them from the simulator's own copy of the text.
    EXPECT_EQ(machine().debug_board().text(), "vyra515: hello\nsecond");
}

TEST_F(Threads, CodeWordsStandForFunctionsInHostRecords)
{
    run([&] {
        u32 w = host_code_word(&kthread_start);
        // A function's word is never below 0x80000000, so it cannot be confused with the 0 that
        // stands for null.
        EXPECT_GE(w, 0x80000000u);
        EXPECT_EQ(host_code_word(&kthread_start), w);
        EXPECT_EQ(host_code_fn<host_thread_start>(w), &kthread_start);
        EXPECT_EQ(host_code_word<host_thread_start>(nullptr), 0u);
    });
}

// A call that can hand the processor to another thread is misuse with
// interrupts disabled, whether the caller disabled them or runs in an
// interrupt handler; a wait that cannot block is not.
TEST_F(Threads, CallsThatCanSwitchTasksWithInterruptsOffAreMisuse)
{
    // One host call to try with interrupts on and then off; misuse tells whether the second try
    // must be reported.
    struct call_case {
        const char* what;
        void (*call)(u64 event);
        bool misuse;
    };
    // Delay(0) counts as misuse although it asks for no ticks, while a wait with a time-out of 0
    // only polls and is allowed.
    static const call_case cases[] = {
        {"ChangeTask", [](u64) { ChangeTask(); }, true},
        {"Delay", [](u64) { Delay(0); }, true},
        {"Delay", [](u64) { Delay(2); }, true},
        {"WaitEventTimeout", [](u64 ev) { WaitEventTimeout(static_cast<u32>(ev), static_cast<u32>(ev >> 32), 1); },
         true},
        {"WaitEventTimeout", [](u64 ev) { WaitEventTimeout(static_cast<u32>(ev), static_cast<u32>(ev >> 32), 0); },
         false},
    };
    for (const auto& c : cases) {
        run([&] {
            u64 ev = CreateEvent(nullptr, 0);
            // The same call with interrupts on comes first, to show that an error is due to the
            // interrupt state alone.
            c.call(ev);
            EXPECT_TRUE(machine().host_errors().empty()) << c.what << " with interrupts on";
            u32 flags = cpu_irq_save();
            c.call(ev);
            cpu_flags_restore(flags);
        });
        // An ASSERT, because the check below reads the first element of the list.
        ASSERT_EQ(machine().host_errors().size(), c.misuse ? 1u : 0u) << c.what;
        if (c.misuse)
            EXPECT_TRUE(contains(machine().host_errors()[0], std::string(c.what) + " with interrupts disabled"));
        // The next case expects an empty list at its start.
        machine().clear_host_errors();
    }

    static bool handled;
    // A static is initialised only once, so it is reset here in case the test is repeated in one
    // process.
    handled = false;
    run([&] {
        AttachIntHandler(5, [](void*) -> u32 {
            Delay(1);
            handled = true;
            return 1;
        }, nullptr);
        // The handler runs with interrupts disabled, so its Delay is reported though nobody called
        // cpu_irq_save.
        machine().raise_irq(5);
        while (!handled)
            cpu_pause();
    });
    ASSERT_EQ(machine().host_errors().size(), 1u);
    EXPECT_TRUE(contains(machine().host_errors()[0], "Delay with interrupts disabled"));
    machine().clear_host_errors();
}

// The watchdog fails a run instead of letting it hang.
using Watchdog = SimTest;

TEST_F(Watchdog, ThreadsBlockedForEverFailTheRunWithADump)
{
    // Uses the machine's own run, because the failure it returns is what the test examines.
    auto r = machine().run([] {
        u64 ev = CreateEvent(nullptr, 0);
        WaitEventTimeout(static_cast<u32>(ev), static_cast<u32>(ev >> 32), 0xffffffffu);
    }, "stuck");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("blocked for ever"), std::string::npos) << r.failure;
    EXPECT_NE(r.failure.find("\"stuck\""), std::string::npos) << r.failure;
}

// A wait that its event ended early must not leave its timeout behind as a
// timed event: the run would jump to that far-off time and report the time
// limit instead of the threads blocked for ever. No host call follows the
// peer's wake, so nothing else clears its timeout on the way.
TEST_F(Watchdog, WaitEndedByItsEventLeavesNoTimedWakeUpBehind)
{
    // Set by the peer before it waits; a nonzero value tells the main thread that the event
    // exists.
    u64 peer_event = 0;
    u32 peer_result = 0;
    machine().create_thread(machine().kernel_process(), "peer", [&] {
        u64 ev = CreateEvent(nullptr, 0);
        peer_event = ev;
        peer_result = WaitEventTimeout(static_cast<u32>(ev), static_cast<u32>(ev >> 32), 1'000'000'000u);
    });
    auto r = machine().run([&] {
        u64 mine = CreateEvent(nullptr, 0);
        // Yields instead of sleeping, so the main thread adds no timed wake-up of its own.
        while (!peer_event)
            ChangeTask();
        RaiseEvent(static_cast<u32>(peer_event), static_cast<u32>(peer_event >> 32), 0, nullptr);
        // Nobody raises this event and the wait has no end, so once the peer is done no thread can
        // ever run again.
        WaitEventTimeout(static_cast<u32>(mine), static_cast<u32>(mine >> 32), 0xffffffffu);
    }, "stuck");
    EXPECT_EQ(peer_result, 1u) << "the peer's wait ended by its event";
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("blocked for ever"), std::string::npos) << r.failure;
    // The peer's time-out of 1'000'000'000 ticks of 10 ms lies at 10^16 ns, far above this bound
    // of 1000 s.
    EXPECT_LT(machine().now_ns(), 1'000'000'000ull) << "virtual time jumped to the ended wait's timeout";
}

TEST_F(Watchdog, ThreadInTheFatalReportSleepFailsTheRun)
{
    auto r = machine().run([] {
        // A BUG line followed by an endless loop of Delay(100) is what the watchdog takes for a
        // fatal report; its failure text quotes the line.
        SysMsgBoardStr("zuv515: BUG at runtime/mm:42\n");
        for (;;)
            Delay(100);
    }, "victim");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("fatal-report sleep"), std::string::npos) << r.failure;
    EXPECT_NE(r.failure.find("BUG at runtime/mm:42"), std::string::npos) << r.failure;
}

TEST_F(Watchdog, RunLongerThanTheTimeLimitFails)
{
    // The ticker always has a next wake-up, so the run cannot end as blocked for ever.
    machine().create_thread(machine().kernel_process(), "ticker", [] {
        for (;;)
            Delay(1);
    });
    // The condition never holds, so only the limit of 5 s of virtual time, or 500 ticks, can end
    // the run.
    auto r = machine().run_until([] { return false; }, 5'000'000'000ull);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("time limit"), std::string::npos) << r.failure;
}
