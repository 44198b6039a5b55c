// What the digital outputs' stand-ins record, for the tests until the real
// code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct driver_connector;
struct intel_dp;
struct vyra_device;

// DSI panels: installs the DCS backlight functions, 0 when it did. The
// stand-in never does (-ENODEV).
int intel_dsi_dcs_init_backlight_funcs(driver_connector* connector);
// LPE audio: its set-up (0 when the device exists; the stand-in has none:
// -ENODEV), teardown, ELD notification and interrupts (the stand-in counts
// them).
int intel_lpe_audio_setup(vyra_device* dev);
void intel_lpe_audio_teardown(vyra_device* dev);
void intel_lpe_audio_eld_notify(vyra_device* dev, int pipe, int port, const void* eld, int link_rate, bool dp_output);
struct intel_lpe_audio_stand_in_record {
    u32 eld_notifies;
    u32 last_link_rate;
    bool last_had_eld;
    u32 irqs;
};
extern intel_lpe_audio_stand_in_record intel_lpe_audio_stand_in;

}  // namespace vmod
