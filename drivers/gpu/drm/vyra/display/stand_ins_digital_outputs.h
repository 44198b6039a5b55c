// What the digital outputs' stand-ins record, for the tests until the real
// code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Hot-plug: what reached the hot-plug processing (calls, and the pins and
// long pulses of all of them), its works' set-up and cancellations; LPE
// audio interrupts.
struct intel_hotplug_stand_in_record {
    u32 pin_irq_calls;
    u32 pins;
    u32 long_pins;
    u32 works_set_up;
    u32 works_cancelled;
    u32 lpe_audio_irqs;
};
extern intel_hotplug_stand_in_record intel_hotplug_stand_in;

struct digital_port;
struct driver_connector;
struct intel_dp;
struct vyra_device;

// Hot-plug: a short pulse of the port as if its line had fired, so that an
// MST sink's sideband messages get serviced. The stand-in (weak) services
// the MST event status at once.
void intel_hpd_fake_short_pulse(digital_port* dig_port);

// DSI panels: installs the DCS backlight functions, 0 when it did. The
// stand-in never does (-ENODEV).
int intel_dsi_dcs_init_backlight_funcs(driver_connector* connector);
// LPE audio: its set-up (0 when the device exists; the stand-in has none:
// -ENODEV), teardown and ELD notification (the stand-in counts them).
int intel_lpe_audio_setup(vyra_device* dev);
void intel_lpe_audio_teardown(vyra_device* dev);
void intel_lpe_audio_eld_notify(vyra_device* dev, int pipe, int port, const void* eld, int link_rate, bool dp_output);
struct intel_lpe_audio_stand_in_record {
    u32 eld_notifies;
    u32 last_link_rate;
    bool last_had_eld;
};
extern intel_lpe_audio_stand_in_record intel_lpe_audio_stand_in;

}  // namespace vmod
