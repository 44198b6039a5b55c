// The device's power-management operations: system suspend and resume,
// hibernation, runtime suspend and resume, and the switcheroo client's
// pair. Each walks the subsystems holding hardware state in order. The PCI
// device's driver data is the vyra_device (none: DRM not set up).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_device;
struct vyra_device;

// The operation slots of a device's power-management table, in their fixed
// order; a null slot has nothing to do.
struct vyra_pm_slots {
    int (*prepare)(zuv_device* kdev);
    void (*complete)(zuv_device* kdev);
    int (*suspend)(zuv_device* kdev);
    int (*resume)(zuv_device* kdev);
    int (*freeze)(zuv_device* kdev);
    int (*thaw)(zuv_device* kdev);
    int (*poweroff)(zuv_device* kdev);
    int (*restore)(zuv_device* kdev);
    int (*suspend_late)(zuv_device* kdev);
    int (*resume_early)(zuv_device* kdev);
    int (*freeze_late)(zuv_device* kdev);
    int (*thaw_early)(zuv_device* kdev);
    int (*poweroff_late)(zuv_device* kdev);
    int (*restore_early)(zuv_device* kdev);
    int (*suspend_noirq)(zuv_device* kdev);
    int (*resume_noirq)(zuv_device* kdev);
    int (*freeze_noirq)(zuv_device* kdev);
    int (*thaw_noirq)(zuv_device* kdev);
    int (*poweroff_noirq)(zuv_device* kdev);
    int (*restore_noirq)(zuv_device* kdev);
    int (*runtime_suspend)(zuv_device* kdev);
    int (*runtime_resume)(zuv_device* kdev);
    int (*runtime_idle)(zuv_device* kdev);
};

// The table the PCI driver record points at.
extern const vyra_pm_slots vyra_power_ops;

// The operations.
[[nodiscard]] int vyra_pm_prepare(zuv_device* kdev);
[[nodiscard]] int vyra_pm_suspend(zuv_device* kdev);
[[nodiscard]] int vyra_pm_suspend_late(zuv_device* kdev);
[[nodiscard]] int vyra_pm_poweroff_late(zuv_device* kdev);
[[nodiscard]] int vyra_pm_resume_early(zuv_device* kdev);
[[nodiscard]] int vyra_pm_resume(zuv_device* kdev);
[[nodiscard]] int vyra_pm_freeze(zuv_device* kdev);
[[nodiscard]] int vyra_pm_freeze_late(zuv_device* kdev);
[[nodiscard]] int vyra_runtime_suspend(zuv_device* kdev);
[[nodiscard]] int vyra_runtime_resume(zuv_device* kdev);

// Power events of the switcheroo client.
inline constexpr int VYRA_PM_EVENT_SUSPEND = 0x0002;
inline constexpr int VYRA_PM_EVENT_FREEZE = 0x0001;
[[nodiscard]] int vyra_switcheroo_suspend(vyra_device* dev, int event);  // 0, -EINVAL or an error
[[nodiscard]] int vyra_switcheroo_resume(vyra_device* dev);

}  // namespace vmod
