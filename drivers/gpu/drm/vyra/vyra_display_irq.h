// Display-side interrupt operations that the display core calls: the
// vblank slots of the CRTC operation tables per platform family, and the
// current scan line.
#pragma once

#include <vantu/ktime.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_crtc;
struct intel_crtc;

// Hardware frame counters.
u32 gen3_hw_vblank_count(drm_kms_crtc* crtc);
u32 g4x_hw_vblank_count(drm_kms_crtc* crtc);

// Vblank interrupt on (0) and off, per family.
int gen2_vblank_on(drm_kms_crtc* crtc);
void gen2_vblank_off(drm_kms_crtc* crtc);
int mobile_gen3_vblank_on(drm_kms_crtc* crtc);
void mobile_gen3_vblank_off(drm_kms_crtc* crtc);
int gen4_vblank_on(drm_kms_crtc* crtc);
void gen4_vblank_off(drm_kms_crtc* crtc);
int ilk_vblank_on(drm_kms_crtc* crtc);
void ilk_vblank_off(drm_kms_crtc* crtc);
int bdw_vblank_on(drm_kms_crtc* crtc);
void bdw_vblank_off(drm_kms_crtc* crtc);

// The vblank time stamp from the scanout position.
bool intel_crtc_vblank_time(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq);

// The scan line the pipe is on, with the CRTC's scan-line offset applied;
// read inside the interrupt-off section.
int intel_crtc_current_scanline(intel_crtc* crtc);

}  // namespace vmod
