// What the SDVO tests share: the i945GM laptop with its SDVO B chip set
// up as a test asks (GMBUS pin 5, bit-banged), and the chip's own view of
// what the driver told it.
#pragma once

#include "sink_support.h"
#include "support/machine_variants.h"

#include "devices/sdvo_chip.h"
#include "gpu/outputs.h"

namespace sink_test {

class SdvoChipTest : public SinkTest {
protected:
    sim::gpu::sdvo_config chip_cfg{.output = sim::gpu::sdvo_output::hdmi};

    sim::machine_config config() override
    {
        return named_machine_with_gpu("laptop-945gm", [&](sim::gpu::gpu_config& gc) {
            for (auto& o : gc.outputs)
                if (o.kind == sim::gpu::output_kind::sdvo)
                    o.sdvo = chip_cfg;
        });
    }

    sim::sdvo_chip& chip() { return *gpu().outputs().sdvo(1); }
};

}  // namespace sink_test
