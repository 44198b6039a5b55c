// The host processor time the simulator spends on its own work: device
// register handlers, timed device events (scan-out, captures, replies), the
// host's exports that never call back into the module (memory, the
// desktop). Whatever runs between such spans is the module's (and the
// scheduler's switches, which are cheap).
//
// A span is a scope; spans nest (only the outermost counts) and a fiber
// switch inside one closes it for the thread that leaves and reopens it for
// the thread that comes back, so another thread's module code never counts
// as the simulator's. On x86 a span costs two time-stamp counter reads,
// converted to nanoseconds against the steady clock when asked for.
#pragma once

#include "records.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace sim::sim_cpu {

struct state {
    u32 depth = 0;
    u64 opened = 0;   // counter value when the outermost span opened
    u64 ticks = 0;    // closed spans, in counter ticks
};
extern state g_state;

inline u64 counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Nanoseconds spent in spans since the process started.
u64 total_ns();

class scope {
public:
    scope()
    {
        if (g_state.depth++ == 0)
            g_state.opened = counter();
    }
    ~scope()
    {
        if (--g_state.depth == 0)
            g_state.ticks += counter() - g_state.opened;
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
};

// Around a fiber switch: leave() closes the open spans of the thread that
// switches away and returns their depth; enter() reopens them when it runs
// again.
inline u32 leave()
{
    u32 d = g_state.depth;
    if (d)
        g_state.ticks += counter() - g_state.opened;
    g_state.depth = 0;
    return d;
}

inline void enter(u32 depth)
{
    g_state.depth = depth;
    if (depth)
        g_state.opened = counter();
}

}  // namespace sim::sim_cpu
