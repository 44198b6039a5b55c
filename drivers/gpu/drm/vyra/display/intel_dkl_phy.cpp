// Polling a DKL PHY register without holding its window across the sleeps.
#include "drivers/gpu/drm/vyra/display/intel_dkl_phy.h"

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

// Waits for bits of a DKL PHY register by reading, sleeping and reading again, with a minimum
// sleep that doubles from 10 us up to 1280 us. Each read makes and drops its own window.
constexpr u32 dkl_poll_first_us = 10;
constexpr u32 dkl_poll_last_doubling_us = 1000;

bool dkl_bits_set(vyra_device* dev, u32 tc_port, u32 window, vyra_reg reg, u32 bits)
{
    dkl_phy_window w(dev, tc_port, window);
    return (w.read(reg) & bits) == bits;
}

}  // namespace

int intel_dkl_phy_wait_for_set(vyra_device* dev, u32 tc_port, u32 window, vyra_reg reg, u32 bits, u32 timeout_ms)
{
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(timeout_ms) * 1'000'000;
    u32 step = dkl_poll_first_us;
    for (;;) {
        // Sampled before the read, so a poll that slept past the deadline still takes one last
        // look at the bits before it returns -ETIMEDOUT.
        const bool expired = zuv_clock_raw_ns() > deadline;
        if (dkl_bits_set(dev, tc_port, window, reg, bits))
            return 0;
        if (expired)
            return -ETIMEDOUT;
        zuv_delay_us(step, step * 2);
        if (step < dkl_poll_last_doubling_us)
            step <<= 1;
    }
}

}  // namespace vmod
