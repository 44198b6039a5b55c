// Processor events. There is one processor and it never goes away, so a
// registration is kept for its start-up callback only.
#pragma once

namespace vmod {

using cpu_event_fn = int (*)(unsigned cpu);

// The states this system registers.
inline constexpr int CPU_HOTPLUG_RADIX_DEAD = 1;

// Calls startup(0) when invoke is set and startup is given; 0.
int cpu_hotplug_state_setup(int state, const char* name, bool invoke, cpu_event_fn startup, cpu_event_fn teardown);

}  // namespace vmod
