// What the driver needs from the host integration, which implements it:
// the driver sits below the integration and includes none of its headers.
#pragma once

#include <vantu/ioport.h>
#include <vantu/types.h>

namespace vmod {

// The host's ACPI notifier chain, through which the driver would hear of
// ACPI events such as a video device's notifications. This host delivers
// none: registering and unregistering succeed and change nothing, so no
// callback is ever made.

// One ACPI event as a notifier receives it.
struct acpi_bus_event {
    const char* device_class;  // "video", ...
    const char* bus_id;
    u32 type;
    u32 data;
};

// A callback on the chain: action and data are the event's; the result is
// one of these.
inline constexpr int NOTIFY_DONE = 0;      // not for this callback
inline constexpr int NOTIFY_OK = 1;        // handled
inline constexpr int NOTIFY_BAD = 0x8002;  // refused; the chain stops

struct acpi_notifier {
    int (*call)(acpi_notifier* nb, u32 action, void* data);
    acpi_notifier* next;
    int priority;
};

int acpi_notifier_register_stub(acpi_notifier* nb);    // 0
int acpi_notifier_unregister_stub(acpi_notifier* nb);  // 0

// The stolen range that the host integration's scan found at start-up;
// size 0 (start 0, end 0xffffffff) when none was.
extern io_resource zuv_stolen_range;

}  // namespace vmod
