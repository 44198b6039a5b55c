// 32-bit atomic counters and the drop-and-lock helpers, on the simulated
// machine's processor layer.
#include "support/sim_test.h"
#include "tests/lib/interrupt_race.h"

#include <quarnevel/host.h>
#include <vantu/atomic.h>
#include <vantu/cpu.h>
#include <vantu/sched.h>

#include <climits>
#include <functional>

using namespace vmod;

namespace {

using AtomicCounters = SimTest;

// One row of the table: op runs on a counter that starts at initial, then its answer is compared
// with result and the stored count with value. Keeping the two apart tells the fetch forms from
// the return forms: fetch add of -7 to 5 must answer the old 5 and leave -2.
struct op_case {
    const char* what;
    s32 initial;
    std::function<s32(atomic_counter*)> op;  // its result (0 for the void forms)
    s32 result;
    s32 value;
};

}  // namespace

TEST_F(AtomicCounters, EachOperationGivesItsResultAndLeavesItsValue)
{
    const op_case cases[] = {
        {"add", 5, [](atomic_counter* v) { atomic_add(3, v); return 0; }, 0, 8},
        {"add wraps", INT_MAX, [](atomic_counter* v) { return atomic_add_return(1, v); }, INT_MIN, INT_MIN},
        {"sub wraps", INT_MIN, [](atomic_counter* v) { return atomic_sub_return(1, v); }, INT_MAX, INT_MAX},
        {"fetch add", 5, [](atomic_counter* v) { return atomic_fetch_add(-7, v); }, 5, -2},
        {"fetch sub", 5, [](atomic_counter* v) { return atomic_fetch_sub(7, v); }, 5, -2},
        {"inc return", -1, [](atomic_counter* v) { return atomic_inc_return(v); }, 0, 0},
        {"dec and test at 1", 1, [](atomic_counter* v) { return s32{atomic_dec_and_test(v)}; }, 1, 0},
        {"dec and test at 2", 2, [](atomic_counter* v) { return s32{atomic_dec_and_test(v)}; }, 0, 1},
        {"sub and test", 4, [](atomic_counter* v) { return s32{atomic_sub_and_test(4, v)}; }, 1, 0},
        {"fetch and", 0x0f0f, [](atomic_counter* v) { return atomic_fetch_and(0x00ff, v); }, 0x0f0f, 0x000f},
        {"fetch or", 0x0f00, [](atomic_counter* v) { return atomic_fetch_or(0x00f0, v); }, 0x0f00, 0x0ff0},
        {"fetch xor", 0x0ff0, [](atomic_counter* v) { return atomic_fetch_xor(0x00ff, v); }, 0x0ff0, 0x0f0f},
        {"andnot", 0x0ff0, [](atomic_counter* v) { atomic_andnot(0x00f0, v); return 0; }, 0, 0x0f00},
        {"exchange", 3, [](atomic_counter* v) { return atomic_xchg(v, 9); }, 3, 9},
        {"compare exchange hit", 3, [](atomic_counter* v) { return atomic_cmpxchg(v, 3, 9); }, 3, 9},
        {"compare exchange miss", 3, [](atomic_counter* v) { return atomic_cmpxchg(v, 4, 9); }, 3, 3},
        {"try compare exchange miss", 3,
         [](atomic_counter* v) {
             // On a miss the call writes the counter's current value into expected, so the answer
             // 3 shows that the 4 was replaced. A store reported by mistake would answer -1, which
             // matches neither number.
             s32 expected = 4;
             bool stored = atomic_try_cmpxchg(v, &expected, 9);
             return stored ? -1 : expected;
         },
         3, 3},
        {"add unless equal", 0, [](atomic_counter* v) { return s32{atomic_add_unless(v, 1, 0)}; }, 0, 0},
        {"add unless other", 2, [](atomic_counter* v) { return s32{atomic_add_unless(v, 1, 0)}; }, 1, 3},
        {"inc not zero", 0, [](atomic_counter* v) { return s32{atomic_inc_not_zero(v)}; }, 0, 0},
        {"dec if positive at 0", 0, [](atomic_counter* v) { return atomic_dec_if_positive(v); }, -1, 0},
        {"dec if positive at 5", 5, [](atomic_counter* v) { return atomic_dec_if_positive(v); }, 4, 4},
    };
    run([&] {
        for (const auto& c : cases) {
            // Each row gets a fresh counter, so no row depends on what an earlier one left behind.
            atomic_counter v = atomic_initial(c.initial);
            EXPECT_EQ(c.op(&v), c.result) << c.what;
            EXPECT_EQ(atomic_read(&v), c.value) << c.what;
            EXPECT_TRUE(cpu_irqs_enabled()) << c.what;
        }
    });
}

TEST_F(AtomicCounters, UpdatesFromInterruptHandlersAreNeverLost)
{
    run([&] {
        atomic_counter value = atomic_initial(0);
        // The thread adds 1 and the handler adds 0x10000, so each side counts in its own half of
        // the word. If a handler ran between the thread's read and its write, the thread would
        // store a stale value and the upper half would come out short.
        auto n = race_with_interrupts(machine(), [&] { atomic_inc(&value); }, [&] { atomic_add(0x10000, &value); });
        // The shift binds tighter than the OR: 3 handler calls and 5 rounds give 0x30005. This
        // holds only while rounds stays below 0x10000, since a carry would spill into the
        // handler's half.
        EXPECT_EQ(atomic_read(&value), n.handler_calls << 16 | n.rounds);
    });
}

// Only the drop from 1 to 0 enters the section; every other drop leaves the
// caller as it was.
TEST_F(AtomicCounters, DropAndLockEntersTheSectionOnlyForTheLastCount)
{
    struct {
        s32 initial;
        bool locked;
        // Starting from 0 the drop still happens and leaves -1, but without the lock: the section
        // is entered on reaching exactly 0, not on any value below 1.
        s32 value;
    } cases[] = {{3, false, 2}, {2, false, 1}, {1, true, 0}, {0, false, -1}};
    run([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.initial);
            atomic_counter v = atomic_initial(c.initial);
            EXPECT_EQ(atomic_drop_and_lock(&v), c.locked);
            EXPECT_EQ(atomic_read(&v), c.value);
            EXPECT_EQ(zuv_irq_nest_of_slot()->depth, c.locked ? 1 : 0);
            EXPECT_EQ(cpu_irqs_enabled(), !c.locked);
            // Only a true answer owes an unlock. It brings the depth back to 0 and turns
            // interrupts on again, which the irqsave half below relies on.
            if (c.locked)
                zuv_irq_unlock();
            EXPECT_TRUE(cpu_irqs_enabled());

            // The irqsave form, called with interrupts on: the flags it
            // saved bring them back.
            v = atomic_initial(c.initial);
            // Starting from 0 means the interrupt bit tested below can only have come from the
            // call, which has to store the flags even when it answers false.
            u32 flags = 0;
            EXPECT_EQ(atomic_drop_and_lock_irqsave(&v, &flags), c.locked);
            EXPECT_EQ(atomic_read(&v), c.value);
            EXPECT_TRUE(flags & cpu_flag_if);
            EXPECT_EQ(cpu_irqs_enabled(), !c.locked);
            if (c.locked) {
                // The unlock ends the section but leaves interrupts off; only restoring the saved
                // flags turns them on, so both steps are needed, in this order.
                zuv_irq_unlock();
                EXPECT_FALSE(cpu_irqs_enabled()) << "the caller's saved flags still to restore";
                cpu_flags_restore(flags);
            }
            EXPECT_TRUE(cpu_irqs_enabled());
            // A depth left over here would make the next row's expected depth of 0 or 1 wrong.
            EXPECT_EQ(zuv_irq_nest_of_slot()->depth, 0);
        }
        // Called with interrupts off, the false result leaves them off.
        atomic_counter v = atomic_initial(2);
        cpu_irq_disable();
        u32 flags = 0;
        EXPECT_FALSE(atomic_drop_and_lock_irqsave(&v, &flags));
        EXPECT_FALSE(cpu_irqs_enabled());
        // Interrupts were turned off by hand above, so they are turned on by hand here rather than
        // through flags.
        cpu_irq_enable();
        EXPECT_EQ(board(), "");
    });
}
