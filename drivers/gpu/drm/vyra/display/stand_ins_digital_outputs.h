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

struct crtc_state;
struct drm_kms_connector_state;
// Panel fitting: the PCH panel fitter of a state (declared here until the
// panel code exists; its stand-in fits nothing and succeeds).
[[nodiscard]] int intel_panel_pch_pfit_compute(crtc_state* cs, const drm_kms_connector_state* conn_state);

}  // namespace vmod
