// Runtime-PM references: a raw count in the low half of wakeref_count and
// wakelocks in the high half, each change with interrupts off. Gets check
// after counting, puts before, so that a get proves the count it made and a
// put the count it is about to drop.
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/cpu.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

void count_add(runtime_pm_record* rpm, u32 delta)
{
    // The update is a plain read, add and write; an interrupt that took a reference in between
    // would have its count overwritten.
    irq_lock_guard irq_off;
    rpm->wakeref_count += delta;
}

void count_sub(runtime_pm_record* rpm, u32 delta)
{
    irq_lock_guard irq_off;
    rpm->wakeref_count -= delta;
}

void assert_not_suspended(const runtime_pm_record* rpm)
{
    WARN_ONCE(rpm->suspended, "Device suspended during HW access\n");
}

void assert_raw_held(const runtime_pm_record* rpm)
{
    assert_not_suspended(rpm);
    // Only the low half is tested, so wakelocks without a raw reference still warn.
    WARN_ONCE(!(rpm->wakeref_count & rpm_raw_mask), "RPM raw-wakeref not held\n");
}

void assert_wakelock_held(const runtime_pm_record* rpm)
{
    assert_raw_held(rpm);
    // Comparing the whole word tests the high half: 0x00000005 is five raw references and warns,
    // 0x00010001 passes.
    WARN_ONCE(rpm->wakeref_count < rpm_wakelock_ref, "RPM wakelock ref not held during HW access\n");
}

}  // namespace

intel_wakeref_t intel_rpm_get_ref(runtime_pm_record* rpm)
{
    count_add(rpm, rpm_wakelock_and_raw);
    assert_wakelock_held(rpm);
    return intel_wakeref_taken;
}

intel_wakeref_t intel_rpm_get_raw_ref(runtime_pm_record* rpm)
{
    count_add(rpm, rpm_raw_ref);
    assert_raw_held(rpm);
    return intel_wakeref_taken;
}

intel_wakeref_t intel_rpm_get_ref_if_in_use(runtime_pm_record* rpm) { return intel_rpm_get_ref(rpm); }

intel_wakeref_t intel_rpm_get_ref_if_active(runtime_pm_record* rpm) { return intel_rpm_get_ref(rpm); }

intel_wakeref_t intel_rpm_get_ref_noresume(runtime_pm_record* rpm)
{
    // Checked before counting, unlike the other gets, because the count added here would itself
    // satisfy the check.
    assert_wakelock_held(rpm);
    count_add(rpm, rpm_wakelock_and_raw);
    return intel_wakeref_taken;
}

void intel_rpm_put_ref(runtime_pm_record* rpm)
{
    assert_wakelock_held(rpm);
    // The wakelock goes first, so an interrupt between the two steps sees 0x00010001 become
    // 0x00000001, never a wakelock without its raw reference.
    count_sub(rpm, rpm_wakelock_ref);
    count_sub(rpm, rpm_raw_ref);
}

void intel_rpm_put_raw_ref(runtime_pm_record* rpm)
{
    assert_raw_held(rpm);
    count_sub(rpm, rpm_raw_ref);
}

void intel_rpm_setup_early(runtime_pm_record* rpm)
{
    // The record must be the runtime_pm member embedded in a vyra_device; the device is found from
    // its address.
    vyra_device* dev = container_of(rpm, &vyra_device::runtime_pm);
    rpm->kdev = &dev->pdev->dev;
    rpm->available = dev->__info.has_runtime_pm;
}

void intel_rpm_enable(runtime_pm_record* rpm) { rpm->kdev_pm_flags = 1; }

void intel_rpm_disable(runtime_pm_record*) {}

void intel_rpm_check_released(runtime_pm_record* rpm)
{
    // One snapshot serves both figures: 0x00020003 is reported as three raw references and two
    // wakelocks.
    u32 count = rpm->wakeref_count;
    if (!count)
        return;
    const vyra_device* dev = container_of(rpm, &vyra_device::runtime_pm);
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "vyra raw-wakerefs=%d wakelocks=%d on cleanup\n",
                  static_cast<int>(count & rpm_raw_mask), static_cast<int>(count >> 16));
}

}  // namespace vmod
