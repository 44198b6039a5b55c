// FIFO underrun reporting of the pipes and the PCH transcoders: what the
// interrupt top halves report, and the reporting switched off and on
// around the pipe sequences.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct vyra_device;

// A pipe's display FIFO ran empty (interrupt context).
void intel_cpu_fifo_underrun_interrupt(vyra_device* dev, pipe pipe);
// The same for a PCH transcoder (the pipe's index).
void intel_pch_fifo_underrun_interrupt(vyra_device* dev, pipe pch_transcoder);

// Switches the reporting of a pipe's (a PCH transcoder's, by the pipe's
// index) underruns on or off; whether it was on before.
bool intel_cpu_fifo_underrun_report_set(vyra_device* dev, pipe pipe, bool enable);
bool intel_pch_fifo_underrun_report_set(vyra_device* dev, pipe pch_transcoder, bool enable);

// Underruns that raised no interrupt (GMCH, display version 7, the CPT
// PCH): logged and cleared on pipes whose reporting is on.
void intel_cpu_fifo_underrun_poll(vyra_device* dev);
void intel_pch_fifo_underrun_poll(vyra_device* dev);

}  // namespace vmod
