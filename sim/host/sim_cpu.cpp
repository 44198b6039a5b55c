#include "sim_cpu.h"

#include <chrono>

namespace sim::sim_cpu {

state g_state;

namespace {

using steady = std::chrono::steady_clock;

// The counter against the steady clock from the start of the process: the
// longer the process ran, the closer the rate.
struct sim_cpu_origin {
    u64 count = counter();
    steady::time_point at = steady::now();
};
const sim_cpu_origin g_sim_cpu_origin;

// At least this long between the two readings of the rate.
constexpr std::chrono::milliseconds sim_cpu_min_span{20};

}  // namespace

u64 total_ns()
{
#if defined(__x86_64__) || defined(__i386__)
    while (steady::now() - g_sim_cpu_origin.at < sim_cpu_min_span) {
    }
    u64 count = counter();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - g_sim_cpu_origin.at).count();
    double per_tick = static_cast<double>(ns) / static_cast<double>(count - g_sim_cpu_origin.count);
    return static_cast<u64>(static_cast<double>(g_state.ticks) * per_tick);
#else
    return g_state.ticks;
#endif
}

}  // namespace sim::sim_cpu
