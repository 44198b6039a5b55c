// IRONLAKE (graphics version 5, mobile parts) frequency and power sharing:
// frequency changes through the memory controller's delay interface, its
// change interrupt, and the power estimates offered to a processor
// power-sharing client through a device registered here.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_rps_types.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// From frequency control's set-up, enable and disable.
void ilk_rps_setup(intel_rps_state* rps);
bool ilk_rps_start(intel_rps_state* rps);
void ilk_rps_stop(intel_rps_state* rps);
// 0, or -EBUSY when the memory controller is still busy with a command;
// the caller holds ilk_power_lock (an interrupt-off section).
[[nodiscard]] int ilk_rps_request(intel_rps_state* rps, u8 val);
// The memory controller's evaluation-change interrupt.
void ilk_rps_change_irq(intel_rps_state* rps);
// Samples the graphics energy counter; ilk_power_lock held.
void ilk_power_sample(intel_rps_state* rps);

// The power-sharing device: registered at GT registration when it is of
// graphics version 5, dropped at unregistration; the get takes a device
// reference (or gives null).
void ilk_power_device_register(vyra_device* dev);
void ilk_power_device_unregister(vyra_device* dev);
vyra_device* ilk_power_device_get();

// Power-sharing queries on the registered device: 0 or false without one.
u32 ilk_power_read_mch_val();
bool ilk_power_gpu_raise();
bool ilk_power_gpu_lower();
bool ilk_power_gpu_busy();
bool ilk_power_turbo_disable();

// The estimates' arithmetic, on values read from the hardware: the
// chipset's power from the energy delta over dt_ms with the coefficients,
// and the graphics core's extra power for a voltage id, temperature terms
// and the fused correction (all mW).
u32 ilk_chipset_mw(u32 coef_m, u32 coef_c, u64 energy_delta, u32 dt_ms);
u32 ilk_gfx_extra_mw(u32 vid, bool mobile, u32 tsfs, u8 tr1, u8 fuse_corr);

}  // namespace vmod
