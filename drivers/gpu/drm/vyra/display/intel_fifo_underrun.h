// FIFO underrun reporting of the pipes and the PCH transcoders.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct vyra_device;

// Switches the reporting of a pipe's (a PCH transcoder's, by the pipe's
// index) underruns on or off; whether it was on before.
bool intel_cpu_fifo_underrun_report_set(vyra_device* dev, pipe pipe, bool enable);
bool intel_pch_fifo_underrun_report_set(vyra_device* dev, pipe pch_transcoder, bool enable);

}  // namespace vmod
