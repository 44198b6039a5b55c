// The LPE audio bridge of VALLEYVIEW/CHERRYVIEW systems without an
// HD-audio controller: a child device "hdmi-lpe-audio" for the LPE audio
// driver, its interrupt, and per port the sink's ELD, pipe and link rate.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct platform_device;
struct vyra_device;

inline constexpr int LPE_AUDIO_ELD_BYTES = 128;
inline constexpr int LPE_AUDIO_PORTS = 3;  // B, C, D

// Shared with the LPE audio driver, which reads it under the same
// interrupt-off section.
struct intel_hdmi_lpe_audio_port_pdata {
    u8 eld[LPE_AUDIO_ELD_BYTES];
    int port;
    int pipe;  // -1: audio off
    int ls_clock;
    bool dp_output;
};

struct intel_hdmi_lpe_audio_pdata {
    intel_hdmi_lpe_audio_port_pdata port[LPE_AUDIO_PORTS];
    int num_ports;
    int num_pipes;
    void (*notify_audio_lpe)(platform_device* pdev, int port);  // set by the LPE audio driver
};

// 0 with the device created; -ENODEV where LPE audio does not apply, else
// the error after undoing every step.
[[nodiscard]] int intel_lpe_audio_setup(vyra_device* dev);
void intel_lpe_audio_teardown(vyra_device* dev);
// The display's LPE audio interrupt, forwarded to the device's.
void intel_lpe_audio_irq_handler(vyra_device* dev);
// Audio on (eld set) or off on a port; ports outside B to D are ignored.
void intel_lpe_audio_eld_notify(vyra_device* dev, int pipe, int port, const void* eld, int link_rate, bool dp_output);

}  // namespace vmod
