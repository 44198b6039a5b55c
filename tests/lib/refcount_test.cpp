// Reference counters: saturation, the once-per-kind misuse reports, the
// drop forms that lock for the last reference, and kref.
#include "support/sim_test.h"

#include <vantu/cpu.h>
#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/sched.h>

#include <string>

using namespace vmod;

using Refcount = SimTest;

// The five rows differ in operation and starting value, yet each must leave the counter at
// refcount_saturated. Two rows share the "saturated" text but carry different line numbers, 22 and
// 19, and both must report. So once-only reporting is tracked per kind of misuse, not per message.
TEST_F(Refcount, MisuseSaturatesAndIsReportedOncePerKind)
{
    enum op { get, get_unless_zero, put_test, put };
    struct {
        const char* name;
        op what;
        u32 before;
        bool result;  // of the test forms
        const char* message;
        // Number expected in the "WARNING: at lib/refcount:" heading, so a row passes only if the
        // report comes from that exact spot.
        int line;
    } cases[] = {
        {"add on 0", get, 0, false, "refcount_t: addition on 0; use-after-free.\n", 25},
        {"add on a saturated count", get, refcount_saturated, false, "refcount_t: saturated; leaking memory.\n", 22},
        {"add-unless-zero on a saturated count", get_unless_zero, refcount_saturated, true,
         "refcount_t: saturated; leaking memory.\n", 19},
        {"decrement-and-test on 0", put_test, 0, false, "refcount_t: underflow; use-after-free.\n", 28},
        {"plain decrement to 0", put, 1, false, "refcount_t: decrement hit 0; leaking memory.\n", 31},
    };
    // The two void operations return false here, which lets a single comparison against the result
    // column serve every row.
    auto apply = [](op what, refcount_t* r) {
        switch (what) {
        case get:
            refcount_acquire(r);
            return false;
        case get_unless_zero:
            return refcount_acquire_unless_zero(r);
        case put_test:
            return refcount_release_test(r);
        case put:
            refcount_release(r);
            return false;
        }
        return false;
    };
    run([&] {
        for (const auto& c : cases) {
            // Round 0 must print the full report. Round 1 repeats the misuse on a fresh counter
            // and must saturate it again in silence.
            for (int round = 0; round < 2; round++) {
                // Without this, round 1 would still see the text that round 0 left on the board.
                machine().debug_board().clear();
                refcount_t r;
                refcount_set_to(&r, c.before);
                EXPECT_EQ(apply(c.what, &r), c.result) << c.name;
                EXPECT_EQ(refcount_get_value(&r), refcount_saturated) << c.name;
                std::string expected = round == 0 ? "------------[ cut here ]------------\nWARNING: at lib/refcount:" +
                                                        std::to_string(c.line) + "\n" + c.message
                                                  : "";
                EXPECT_EQ(machine().debug_board().text(), expected) << c.name << ", round " << round;
            }
        }
    });
}

// The count goes 1, 2, 3, then 2, 1, 0. The plain release may only be used for the step from 2 to
// 1, because reaching 0 with it counts as misuse.
TEST_F(Refcount, OrdinaryUseNeverWarns)
{
    run([&] {
        refcount_t r;
        refcount_set_to(&r, 1);
        refcount_acquire(&r);
        EXPECT_TRUE(refcount_acquire_unless_zero(&r));
        EXPECT_EQ(refcount_get_value(&r), 3u);
        EXPECT_FALSE(refcount_release_test(&r));
        refcount_release(&r);
        EXPECT_TRUE(refcount_release_test(&r));
        EXPECT_EQ(refcount_get_value(&r), 0u);
        // At 0 this form refuses and leaves the count alone, where refcount_acquire would saturate
        // and warn.
        EXPECT_FALSE(refcount_acquire_unless_zero(&r));
        EXPECT_EQ(refcount_get_value(&r), 0u);
        refcount_set_to(&r, 1);
        // Only a count of exactly 1 is dropped. The second call finds 0, so it returns false and
        // changes nothing.
        EXPECT_TRUE(refcount_drop_if_one(&r));
        EXPECT_FALSE(refcount_drop_if_one(&r));
        EXPECT_EQ(refcount_get_value(&r), 0u);
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

TEST_F(Refcount, ASaturatedCounterIsNeverReleased)
{
    run([&] {
        refcount_t r;
        refcount_set_to(&r, refcount_saturated);
        // Each pass takes one reference and drops two, a surplus of 1000 drops over the loop. None
        // of them may report the last reference, since a caller would then free the object.
        for (int i = 0; i < 1000; i++) {
            refcount_acquire(&r);
            EXPECT_FALSE(refcount_release_test(&r));
            EXPECT_FALSE(refcount_release_test(&r));
        }
        // Only the sign is checked: the counter must still be in the upper half of the u32 range,
        // whatever its exact value.
        EXPECT_TRUE(static_cast<s32>(refcount_get_value(&r)) < 0);
    });
}

TEST_F(Refcount, DropUnlessOne)
{
    struct {
        u32 before;
        // False is returned only for a count of 1, the one case left for the caller to handle. A
        // saturated count and a count of 0 both give true and stay unchanged.
        bool result;
        u32 after;
    } cases[] = {
        {1, false, 1},
        {refcount_saturated, true, refcount_saturated},
        {5, true, 4},
        {0, true, 0},
        {0, true, 0},
    };
    run([&] {
        for (const auto& c : cases) {
            refcount_t r;
            refcount_set_to(&r, c.before);
            EXPECT_EQ(refcount_drop_unless_one(&r), c.result) << c.before;
            EXPECT_EQ(refcount_get_value(&r), c.after) << c.before;
        }
    });
    // The board is read once after all five rows. The two rows starting at 0 together leave one
    // report, and the saturated row leaves none.
    const std::string& board = machine().debug_board().text();
    EXPECT_EQ(board,
              "------------[ cut here ]------------\nWARNING: at lib/refcount:87\n"
              "refcount_t: underflow; use-after-free.\n");
}

TEST_F(Refcount, TheLastReferenceIsDroppedUnderTheLock)
{
    run([&] {
        mutex m;
        mutex_setup(&m, "m", nullptr);
        refcount_t r;
        refcount_set_to(&r, 3);
        // From 3 to 2 is not the last reference, so the mutex must be free on return.
        EXPECT_FALSE(refcount_drop_and_mutex_lock(&r, &m));
        EXPECT_EQ(refcount_get_value(&r), 2u);
        EXPECT_FALSE(mutex_is_locked(&m));
        refcount_set_to(&r, 1);
        // From 1 to 0 the function returns true with the mutex held by the current task, and
        // unlocking becomes the caller's duty.
        EXPECT_TRUE(refcount_drop_and_mutex_lock(&r, &m));
        EXPECT_EQ(refcount_get_value(&r), 0u);
        EXPECT_EQ(m.owner, zuv_current_task());
        zuv_mutex_release(&m);

        refcount_set_to(&r, 2);
        // The same counter serves both outcomes: 2 to 1 returns with interrupts on, then 1 to 0
        // returns inside the locked section with them off.
        EXPECT_FALSE(refcount_drop_and_lock(&r));
        EXPECT_TRUE(cpu_irqs_enabled());
        EXPECT_TRUE(refcount_drop_and_lock(&r));
        EXPECT_FALSE(cpu_irqs_enabled()) << "inside the section";
        zuv_irq_unlock();
        EXPECT_TRUE(cpu_irqs_enabled());

        u32 flags = 0;
        refcount_set_to(&r, 2);
        EXPECT_FALSE(refcount_drop_and_lock_irqsave(&r, &flags));
        EXPECT_TRUE(cpu_irqs_enabled());
        // On true, flags holds the interrupt state from before the lock. The unlock that turned
        // interrupts back on above leaves them off here, until cpu_flags_restore puts the saved
        // state back.
        EXPECT_TRUE(refcount_drop_and_lock_irqsave(&r, &flags));
        EXPECT_FALSE(cpu_irqs_enabled());
        zuv_irq_unlock();
        EXPECT_FALSE(cpu_irqs_enabled()) << "the caller restores its own flags";
        cpu_flags_restore(flags);
        EXPECT_TRUE(cpu_irqs_enabled());
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

namespace {

// The id in front keeps ref away from offset 0, so container_of has to subtract a real offset to
// find the object.
struct counted {
    int id;
    kref ref;
};

// Set by the release callback and reset to null before each part of the test, so a non-null value
// proves the callback ran.
counted* released;

// Records the object without freeing it, as the test keeps it on the stack and uses it again
// afterwards.
void release_counted(kref* ref) { released = container_of(ref, &counted::ref); }

}  // namespace

TEST_F(Refcount, KrefReleasesItsObjectWithTheLastReference)
{
    run([&] {
        released = nullptr;
        counted obj = {7, {}};
        kref_init(&obj.ref);
        kref_get(&obj.ref);
        EXPECT_EQ(kref_read(&obj.ref), 2u);
        // The return value tells whether this put ran the release function: 0 while another
        // reference remains, 1 for the last.
        EXPECT_EQ(kref_put(&obj.ref, release_counted), 0);
        EXPECT_EQ(released, nullptr);
        EXPECT_EQ(kref_put(&obj.ref, release_counted), 1);
        EXPECT_EQ(released, &obj);
        EXPECT_FALSE(kref_get_unless_zero(&obj.ref));

        released = nullptr;
        mutex m;
        mutex_setup(&m, "m", nullptr);
        // Starts the same object again with one reference, so the next put is the last.
        kref_init(&obj.ref);
        // The callback does not unlock, so the mutex is still held on return and the test releases
        // it.
        EXPECT_EQ(kref_put_mutex(&obj.ref, release_counted, &m), 1);
        EXPECT_EQ(released, &obj);
        EXPECT_TRUE(mutex_is_locked(&m)) << "release runs with the mutex held";
        zuv_mutex_release(&m);
    });
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING"), 0u);
}
