// Runtime-PM counts and their checks, wake-state trackers and the auto
// wakeref, scripted in virtual time.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/intel_wakeref.h"

#include <gtest/gtest.h>

#include <vantu/jiffies.h>

using namespace vmod;
using namespace vyra_test;

using RuntimePm = OnDevice<0x1912>;

// Walks one count through each kind of get and put. The low 16 bits count raw references and the
// high 16 bits wakelocks; a wakelock counts in both halves, so it adds 0x10001 and a raw reference
// adds 1.
TEST_F(RuntimePm, CountsAndCookies)
{
    run([&] {
        probe_now();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        EXPECT_EQ(rpm->kdev, &dev()->pdev->dev);
        EXPECT_TRUE(rpm->available) << "SKYLAKE has runtime PM";

        // Each row sets either get or put and leaves the other null; the loop picks the call by
        // that.
        struct step {
            intel_wakeref_t (*get)(runtime_pm_record*);
            void (*put)(runtime_pm_record*);
            u32 count;
        };
        // Every get succeeds with -1: the device never sleeps.
        const step steps[] = {
            {intel_rpm_get_ref, nullptr, 0x10001},
            {intel_rpm_get_raw_ref, nullptr, 0x10002},
            {intel_rpm_get_ref_if_in_use, nullptr, 0x20003},
            {intel_rpm_get_ref_if_active, nullptr, 0x30004},
            {intel_rpm_get_ref_noresume, nullptr, 0x40005},
            {nullptr, intel_rpm_put_ref, 0x30004},
            {nullptr, intel_rpm_put_raw_ref, 0x30003},
            {nullptr, intel_rpm_put_ref, 0x20002},
            {nullptr, intel_rpm_put_ref, 0x10001},
            {nullptr, intel_rpm_put_ref, 0},
        };
        for (const step& s : steps) {
            if (s.get)
                EXPECT_EQ(s.get(rpm), -1);
            else
                s.put(rpm);
            EXPECT_EQ(rpm->wakeref_count, s.count);
        }
        // The no-resume get expects a wakelock to be held already. Its row comes after three
        // wakelock gets, which is why it stays quiet here.
        EXPECT_FALSE(board_has("WARNING")) << board();
        intel_rpm_enable(rpm);
        EXPECT_EQ(rpm->kdev_pm_flags, 1u);
        intel_rpm_disable(rpm);
    });
}

TEST_F(RuntimePm, MissingReferencesWarnOnceEach)
{
    run([&] {
        probe_now();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        // Nothing is held yet, so this put draws the warning; the get and put after it must not
        // add a second one.
        intel_rpm_put_raw_ref(rpm);
        intel_rpm_get_raw_ref(rpm);
        intel_rpm_put_raw_ref(rpm);
        EXPECT_EQ(count_of(board(), "RPM raw-wakeref not held"), 1u) << board();
        // A wakelock must already be held for the no-resume get.
        intel_rpm_get_raw_ref(rpm);
        // Just a raw reference was taken before this, which does not count as the wakelock the
        // call wants.
        intel_rpm_get_ref_noresume(rpm);
        EXPECT_EQ(count_of(board(), "RPM wakelock ref not held during HW access"), 1u) << board();
        // Set by hand to stand for a sleeping device. Two gets follow, and together they may warn
        // once.
        rpm->suspended = true;
        intel_rpm_get_ref(rpm);
        intel_rpm_get_ref(rpm);
        EXPECT_EQ(count_of(board(), "Device suspended during HW access"), 1u) << board();
        // One for each of the three messages above, so no other warning slipped in.
        EXPECT_EQ(count_of(board(), "WARNING"), 3u);
    });
}

// The early power-management set-up of the load starts the device awake
// and without references, whatever its record held.
TEST_F(RuntimePm, TheEarlyStateSetUpStartsAwakeWithoutReferences)
{
    run([&] {
        probe_now();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        // Stale values as a former run could leave them: asleep, with one wakelock still counted.
        rpm->suspended = true;
        rpm->wakeref_count = 0x10001;
        intel_runtime_pm_state_reset(dev());
        EXPECT_FALSE(rpm->suspended);
        EXPECT_EQ(rpm->wakeref_count, 0u);
        // A get on a record still marked suspended would warn, so a quiet get and put show that
        // the reset took effect.
        EXPECT_EQ(intel_rpm_get_ref(rpm), -1);
        intel_rpm_put_ref(rpm);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(RuntimePm, AForgottenWakelockIsReportedAtCleanup)
{
    run([&] {
        probe_now();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        // With nothing held the check must be silent; otherwise the message expected below would
        // prove nothing.
        intel_rpm_check_released(rpm);
        EXPECT_FALSE(board_has("on cleanup"));
        intel_rpm_get_ref(rpm);
        intel_rpm_check_released(rpm);
        EXPECT_TRUE(board_has("pci 0000:00:02.0: vyra raw-wakerefs=1 wakelocks=1 on cleanup")) << board();
    });
}

// ---------------------------------------------------------------------------
// Wake-state trackers.

namespace {

// The owner's operations: counted, with a failure or a kept release on
// demand.
struct owner_ops {
    // Static because the operations receive just the tracker and have no other way to reach the
    // test's counters.
    static inline u32 gets, puts;
    static inline int next_get_error;
    static inline int next_put_result;
    static int get(wakeref_tracker*)
    {
        gets++;
        // Hands out the injected error once and clears it, so the next get succeeds again.
        return std::exchange(next_get_error, 0);
    }
    static int put(wakeref_tracker*)
    {
        puts++;
        // A nonzero result tells the tracker that the owner has taken over the release, and the
        // runtime-PM reference then stays.
        return std::exchange(next_put_result, 0);
    }
    // Every case starts from nothing counted (cases share a process).
    static void reset()
    {
        gets = puts = 0;
        next_get_error = next_put_result = 0;
    }
};
const wakeref_ops counted_ops = {owner_ops::get, owner_ops::put};

enum class act { get, put, put_flags, sleep, await_idle, fail_next_get, keep_next_put };

// One action and what must hold right after it. The gets and puts are running totals since the
// start of the case, not changes made by this step.
struct step {
    act what;
    u32 arg;     // put flags, ticks, or the error to inject
    int result;  // of get and await_idle
    u32 count, gets, puts;
    u32 rpm;  // the runtime-PM count after the step
};

struct tracker_case {
    const char* name;
    std::vector<step> steps;
};

// What one runtime-PM wakelock adds to the count, in both halves: 0x10001.
constexpr u32 held = rpm_wakelock_and_raw;

// The get operation runs when the count leaves 0 and the put operation when it returns there; gets
// and puts in between change just the count. A deferred put leaves the count at 1 until its delay
// is over, so with 5 ticks a sleep of 3 still shows 1 and a further 5 shows 0.
const tracker_case tracker_cases[] = {
    {"a failing first get leaves the tracker idle",
     {{act::fail_next_get, static_cast<u32>(-5), 0, 0, 0, 0, 0},
      {act::get, 0, -5, 0, 1, 0, 0},
      {act::get, 0, 0, 1, 2, 0, held}}},
    {"the second put runs the put operation",
     {{act::get, 0, 0, 1, 1, 0, held},
      {act::get, 0, 0, 2, 1, 0, held},
      {act::put, 0, 0, 1, 1, 0, held},
      {act::put, 0, 0, 0, 1, 1, 0}}},
    // Asynchronous, 5 ticks: a get in the meantime turns the queued release
    // into a decrement.
    {"a get before a deferred release runs",
     {{act::get, 0, 0, 1, 1, 0, held},
      {act::put_flags, intel_wakeref_put_delay(5), 0, 1, 1, 0, held},
      {act::sleep, 2, 0, 1, 1, 0, held},
      {act::get, 0, 0, 2, 1, 0, held},
      {act::sleep, 10, 0, 1, 1, 0, held},
      {act::put, 0, 0, 0, 1, 1, 0}}},
    {"a deferred release runs after its delay",
     {{act::get, 0, 0, 1, 1, 0, held},
      {act::put_flags, intel_wakeref_put_delay(5), 0, 1, 1, 0, held},
      {act::sleep, 3, 0, 1, 1, 0, held},
      {act::sleep, 5, 0, 0, 1, 1, 0}}},
    {"an owner that takes over the release keeps the reference",
     {{act::keep_next_put, 1, 0, 0, 0, 0, 0},
      {act::get, 0, 0, 1, 1, 0, held},
      {act::put, 0, 0, 0, 1, 1, held}}},
    {"waiting for idle waits out a deferred release",
     {{act::get, 0, 0, 1, 1, 0, held},
      {act::put_flags, intel_wakeref_put_delay(5), 0, 1, 1, 0, held},
      {act::await_idle, 0, 0, 0, 1, 1, 0}}},
};

class Tracker : public SimTest, public testing::WithParamInterface<tracker_case> {};

}  // namespace

TEST_P(Tracker, Script)
{
    owner_ops::reset();
    run([&] {
        // This fixture does not run the early probe, which starts the runtime for the device
        // tests, so it is done here before any driver call.
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        // A bare zeroed record with no device behind it is enough, as the cases look at its count
        // alone.
        runtime_pm_record rpm{};
        wakeref_tracker wf{};
        intel_wakeref_setup(&wf, &rpm, &counted_ops);
        int i = 0;
        for (const step& s : GetParam().steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++);
            switch (s.what) {
            case act::get:
                EXPECT_EQ(intel_wakeref_get(&wf), s.result);
                break;
            case act::put:
                intel_wakeref_put(&wf);
                break;
            case act::put_flags:
                intel_wakeref_put_flags(&wf, s.arg);
                break;
            case act::sleep:
                Delay(s.arg);
                break;
            case act::await_idle: {
                // The 5 below is the delay of the put just before this step in the table. A case
                // with a shorter delay would need its own bound.
                u32 before = zuv_jiffies;
                EXPECT_EQ(intel_wakeref_await_idle(&wf), s.result);
                EXPECT_GE(zuv_jiffies - before, 5u) << "returned before the release ran";
                break;
            }
            case act::fail_next_get:
                // The error travels through the unsigned field: -5 is stored as 0xfffffffb and the
                // cast gives -5 back.
                owner_ops::next_get_error = static_cast<int>(s.arg);
                break;
            case act::keep_next_put:
                owner_ops::next_put_result = static_cast<int>(s.arg);
                break;
            }
            EXPECT_EQ(wf.count, s.count);
            EXPECT_EQ(owner_ops::gets, s.gets);
            EXPECT_EQ(owner_ops::puts, s.puts);
            EXPECT_EQ(rpm.wakeref_count, s.rpm);
            // The tracker's cookie is set exactly while the runtime-PM reference is held. That
            // includes the case where the count is 0 but the owner kept the release.
            EXPECT_EQ(wf.rpm_cookie != 0, s.rpm != 0);
        }
    });
}

// Descriptions become test names with spaces turned into underscores, so two cases must still
// differ after that.
INSTANTIATE_TEST_SUITE_P(Cases, Tracker, testing::ValuesIn(tracker_cases),
                         [](const auto& info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Auto wakerefs.

namespace {

enum class auto_act { hold, sleep, teardown };

struct auto_step {
    auto_act what;
    u32 ticks;
    u32 rpm;  // beyond the caller's own wakelock
    // Whether the release timer is still armed after the step.
    bool pending;
};

struct auto_case {
    const char* name;
    std::vector<auto_step> steps;
};

// In the first case the second hold comes at tick 5 and moves the end from 10 to 15. At tick 13
// the reference is therefore still there, and at tick 18 it is gone. The sleep of 20 after a
// teardown passes the old deadline to show that nothing is dropped twice.
const auto_case auto_cases[] = {
    // The second hold moves the deadline and keeps one reference.
    {"two holds within the timeout",
     {{auto_act::hold, 10, held, true},
      {auto_act::sleep, 5, held, true},
      {auto_act::hold, 10, held, true},
      {auto_act::sleep, 8, held, true},
      {auto_act::sleep, 5, 0, false}}},
    {"teardown drops the reference at once",
     {{auto_act::hold, 10, held, true}, {auto_act::teardown, 0, 0, false}, {auto_act::sleep, 20, 0, false}}},
    {"a hold of 0 ends it early",
     {{auto_act::hold, 10, held, true}, {auto_act::hold, 0, 0, false}, {auto_act::hold, 3, held, true},
      {auto_act::sleep, 5, 0, false}}},
    {"teardown of an idle one", {{auto_act::teardown, 0, 0, false}}},
};

class AutoWakeref : public SimTest, public testing::WithParamInterface<auto_case> {};

}  // namespace

TEST_P(AutoWakeref, Script)
{
    owner_ops::reset();
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        runtime_pm_record rpm{};
        auto_wakeref wf{};
        auto_wakeref_setup(&wf, &rpm);
        // The caller's own wakelock, which a hold only extends.
        intel_rpm_get_ref(&rpm);
        int i = 0;
        for (const auto_step& s : GetParam().steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++);
            switch (s.what) {
            case auto_act::hold:
                // Zero ticks ends a running hold at once instead of arming the timer.
                intel_wakeref_auto_hold(&wf, s.ticks);
                break;
            case auto_act::sleep:
                Delay(s.ticks);
                break;
            case auto_act::teardown:
                auto_wakeref_teardown(&wf);
                break;
            }
            // The caller's wakelock is the fixed base. While a hold runs, the count is twice that,
            // 0x20002.
            EXPECT_EQ(rpm.wakeref_count, held + s.rpm);
            EXPECT_EQ(timer_list_pending(&wf.timer), s.pending);
            // Stays at 1 even after a second hold, since holds do not nest: one expiry or teardown
            // ends them all.
            EXPECT_EQ(refcount_get_value(&wf.count), s.rpm ? 1u : 0u);
        }
        // Each case ends with the auto reference gone, so this put returns the count to 0.
        intel_rpm_put_ref(&rpm);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoWakeref, testing::ValuesIn(auto_cases),
                         [](const auto& info) { return test_name(info.param.name); });
