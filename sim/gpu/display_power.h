// Display power beyond the request/state pairs of the power wells (which
// the GPU's register file declares): the fuse distribution status of the
// power gates, which follows the wells; the DC state control register; the
// DBUF slices, whose power state follows the request after a delay; and
// the DMC's program storage.
#pragma once

#include "display_layout.h"
#include "regfile.h"

namespace sim::gpu {

struct gpu_config;

class display_power {
public:
    display_power(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c);

private:
    void build_fuses();
    void build_dc_states();
    void build_dbuf(u64 delay_ns);

    regfile& regs_;
    const platform& p_;
    const display_layout& l_;
};

}  // namespace sim::gpu
