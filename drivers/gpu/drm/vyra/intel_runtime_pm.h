// Runtime-PM references of the device: counters with assertions. The host
// never powers the GPU down at run time, so a reference never waits and
// every get succeeds; what the counts buy is proof, on every register
// access, that the code holding one is allowed to touch the hardware, and
// a leak report at unload.
#pragma once

#include <vantu/printk.h>
#include <vantu/types.h>

namespace vmod {

struct zuv_device;

// A taken reference; every get returns -1 (0 would mean "asleep, skip").
using intel_wakeref_t = s32;
inline constexpr intel_wakeref_t intel_wakeref_taken = -1;

struct runtime_pm_record {
    // Low 16 bits: raw references; high 16 bits: wakelocks. A wakelock
    // always brings a raw reference with it.
    u32 wakeref_count;
    zuv_device* kdev;
    bool available;
    bool suspended;
    // The generic device's power flags word, which this runtime's device
    // record does not carry.
    u32 kdev_pm_flags;
};

inline constexpr u32 rpm_raw_ref = 1;
inline constexpr u32 rpm_wakelock_ref = 1u << 16;
inline constexpr u32 rpm_wakelock_and_raw = rpm_wakelock_ref | rpm_raw_ref;
inline constexpr u32 rpm_raw_mask = 0xffff;

intel_wakeref_t intel_rpm_get_ref(runtime_pm_record* rpm);
intel_wakeref_t intel_rpm_get_raw_ref(runtime_pm_record* rpm);
// Both behave as intel_rpm_get_ref: the device is never asleep.
intel_wakeref_t intel_rpm_get_ref_if_in_use(runtime_pm_record* rpm);
intel_wakeref_t intel_rpm_get_ref_if_active(runtime_pm_record* rpm);
// For callers that already hold a wakelock.
intel_wakeref_t intel_rpm_get_ref_noresume(runtime_pm_record* rpm);
void intel_rpm_put_ref(runtime_pm_record* rpm);
void intel_rpm_put_raw_ref(runtime_pm_record* rpm);

// Probe: the device and whether the platform has runtime PM.
void intel_rpm_setup_early(runtime_pm_record* rpm);
void intel_rpm_enable(runtime_pm_record* rpm);
void intel_rpm_disable(runtime_pm_record* rpm);
// Warns when references are still held (suspend, shutdown, release).
void intel_rpm_check_released(runtime_pm_record* rpm);

// The three once-only checks of code about to touch the hardware. A
// macro, so that every place that uses it keeps its own once-only flags.
#define intel_rpm_assert_access(rpm)                                                                \
    do {                                                                                            \
        const ::vmod::runtime_pm_record* rpm_ = (rpm);                                             \
        WARN_ONCE(rpm_->suspended, "Device suspended during HW access\n");                          \
        WARN_ONCE(!(rpm_->wakeref_count & ::vmod::rpm_raw_mask), "RPM raw-wakeref not held\n");     \
        WARN_ONCE(rpm_->wakeref_count < ::vmod::rpm_wakelock_ref,                                   \
                  "RPM wakelock ref not held during HW access\n");                                  \
    } while (0)

// Runs the statement with a wakelock held.
#define with_intel_rpm(rpm)                                                                            \
    for (::vmod::intel_wakeref_t wakeref_ = ::vmod::intel_rpm_get_ref(rpm); wakeref_;                  \
         ::vmod::intel_rpm_put_ref(rpm), wakeref_ = 0)

}  // namespace vmod
