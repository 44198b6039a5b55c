// Temporary stand-ins for the watermark families before display version 9
// (the PCH platforms, VALLEYVIEW/CHERRYVIEW, G4X, graphics versions 2 to 4
// and PINEVIEW), which are not built yet. Each is replaced by its real
// implementation.
//
// The hooks compute nothing and write nothing; no self-refresh and no
// low-power watermark is ever on; the readouts leave the firmware's
// watermarks as they are.
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <vantu/types.h>

namespace vmod {

int ilk_wm_pipe_compute(display_atomic_state*, intel_crtc*) { return 0; }
int ilk_wm_intermediate_compute(display_atomic_state*, intel_crtc*) { return 0; }
void ilk_wm_initial_program(display_atomic_state*, intel_crtc*) {}
void ilk_wm_optimize_program(display_atomic_state*, intel_crtc*) {}
int vlv_wm_pipe_compute(display_atomic_state*, intel_crtc*) { return 0; }
int vlv_wm_intermediate_compute(display_atomic_state*, intel_crtc*) { return 0; }
void vlv_wm_initial_program(display_atomic_state*, intel_crtc*) {}
void vlv_fifo_split_program(display_atomic_state*, intel_crtc*) {}
void vlv_wm_optimize_program(display_atomic_state*, intel_crtc*) {}
int g4x_wm_pipe_compute(display_atomic_state*, intel_crtc*) { return 0; }
int g4x_wm_intermediate_compute(display_atomic_state*, intel_crtc*) { return 0; }
void g4x_wm_initial_program(display_atomic_state*, intel_crtc*) {}
void g4x_wm_optimize_program(display_atomic_state*, intel_crtc*) {}
void pnv_wm_legacy_update(intel_crtc*) {}
void i965_wm_legacy_update(intel_crtc*) {}
void i9xx_wm_legacy_update(intel_crtc*) {}
void i845_wm_legacy_update(intel_crtc*) {}
int i9xx_fifo_size_read(vyra_device*, int) { return 0; }
int i845_fifo_size_read(vyra_device*, int) { return 0; }
int i830_fifo_size_read(vyra_device*, int) { return 0; }

// No latency table yet: any known pair of frequencies counts as found, an
// unknown (zero) one does not.
struct cxsr_latency {
    u8 unused;
};

const cxsr_latency* pnv_find_cxsr_latency(bool, bool, u32 fsb_mhz, u32 mem_mhz)
{
    static const cxsr_latency placeholder = {};
    return fsb_mhz && mem_mhz ? &placeholder : nullptr;
}

bool intel_wm_set_self_refresh(vyra_device*, bool) { return false; }
bool ilk_lp_wm_disable(vyra_device*) { return false; }

void g4x_wm_readout(vyra_device*) {}
void g4x_wm_sanitize(vyra_device*) {}
void vlv_wm_readout(vyra_device*) {}
void vlv_wm_sanitize(vyra_device*) {}
void ilk_wm_readout(vyra_device*) {}

}  // namespace vmod
