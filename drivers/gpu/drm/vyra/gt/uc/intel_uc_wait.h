// The waits of the microcontroller code on a condition it polls (a status
// word in memory, a register read through its own accessor): a busy phase,
// then sleeping polls whose sleep starts at 10 us and doubles while below
// 1000 us, up to an overall limit.
#pragma once

#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/types.h>

namespace vmod {

inline constexpr u32 UC_WAIT_FIRST_SLEEP_US = 10;
inline constexpr u32 UC_WAIT_LAST_DOUBLING_US = 1000;

// 0 once cond() holds, -ETIMEDOUT when it still fails after the limit.
template <typename Cond>
[[nodiscard]] int intel_uc_wait_for(Cond cond, u32 spin_us, u64 sleep_us)
{
    u64 start = zuv_clock_raw_ns();
    while (zuv_clock_raw_ns() - start < static_cast<u64>(spin_us) * NSEC_PER_USEC) {
        if (cond())
            return 0;
        cpu_pause();
    }
    u64 deadline = zuv_clock_raw_ns() + sleep_us * NSEC_PER_USEC;
    u32 step = UC_WAIT_FIRST_SLEEP_US;
    for (;;) {
        bool expired = zuv_clock_raw_ns() > deadline;
        if (cond())
            return 0;
        if (expired)
            return -ETIMEDOUT;
        zuv_delay_us(step, step * 2);
        if (step < UC_WAIT_LAST_DOUBLING_US)
            step <<= 1;
    }
}

}  // namespace vmod
