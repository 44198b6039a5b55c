#pragma once
// The timing of one panel power sequencer as the hardware runs it:
// power-up waits out the power cycle, then takes T1+T3; power-down takes
// T10, then the power cycle (T11+T12) runs. PP_STATUS follows from it.
#include "display_regs.h"

#include <algorithm>

namespace sim::gpu {

struct pps_timing {
    bool want_on = false;
    u64 up_start = 0, up_end = 0, down_end = 0, cycle_end = 0;

    void power_on(u64 now, u64 t1_t3_ns)
    {
        up_start = std::max(now, cycle_end);
        up_end = up_start + t1_t3_ns;
        want_on = true;
    }

    void power_off(u64 now, u64 t10_ns, u64 cycle_ns)
    {
        want_on = false;
        if (now < up_start) {
            down_end = now;  // power never reached the panel
            return;
        }
        down_end = now + t10_ns;
        cycle_end = down_end + cycle_ns;
    }

    // Powered since before the machine started.
    void on_at_boot()
    {
        want_on = true;
        up_start = up_end = down_end = cycle_end = 0;
    }

    u32 status(u64 now) const
    {
        using namespace dreg;
        if (want_on) {
            if (now < up_start)
                return pp_cycle_active;
            if (now < up_end)
                return pp_status_on | pp_seq_up | pp_state_up;
            return pp_status_on | pp_state_on;
        }
        if (now < down_end)
            return pp_seq_down | pp_state_down;
        if (now < cycle_end)
            return pp_cycle_active;
        return 0;
    }
};

}  // namespace sim::gpu
