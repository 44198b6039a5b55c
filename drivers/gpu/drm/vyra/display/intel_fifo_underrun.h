// FIFO underrun reporting: what the interrupt top halves report.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct vyra_device;

// A pipe's display FIFO ran empty (interrupt context).
void intel_cpu_fifo_underrun_interrupt(vyra_device* dev, pipe pipe);
// The same for a PCH transcoder (the pipe's index).
void intel_pch_fifo_underrun_interrupt(vyra_device* dev, pipe pch_transcoder);

}  // namespace vmod
