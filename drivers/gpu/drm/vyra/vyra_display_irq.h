// Display-side interrupt operations that the display core calls: the PIPESTAT
// enables of the GMCH family, the vblank slots of the CRTC operation tables
// per platform family, the current scan line and scanout position, and the
// hot-plug detection set-up per PCH and platform.
//
// PIPESTAT changes, the mask changes behind the vblank slots and the
// hot-plug set-up run inside the interrupt-off section (the slots take it
// themselves; the set-up's callers hold it); the frame counters and the
// scanout position take it themselves, the raw scan line does not.
#pragma once

#include <vantu/ktime.h>
#include <vantu/types.h>

#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct drm_kms_crtc;
struct drm_kms_mode;
struct intel_crtc;
struct vyra_device;

// PIPESTAT: the enable bits for the status bits the pipe wants; add or drop
// wanted status bits (interrupt-off section held, interrupts installed).
u32 vyra_pipestat_compute_enable_mask(vyra_device* dev, pipe pipe);
void vyra_pipestat_set_bits(vyra_device* dev, pipe pipe, u32 status_mask);
void vyra_pipestat_clear_bits(vyra_device* dev, pipe pipe, u32 status_mask);
// PIPESTAT legacy backlight events for the OpRegion's ASLE requests.
void i9xx_asle_pipestat_enable(vyra_device* dev);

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

// The scan line the pipe is on, with the CRTC's scan-line offset applied:
// inside the interrupt-off section, without it, and from the pipe's frame
// time stamp.
int intel_crtc_current_scanline(intel_crtc* crtc);
int intel_crtc_scanline_raw(intel_crtc* crtc);
int intel_crtc_scanline_by_timestamp(intel_crtc* crtc);
// The scanout position: line and pixel, negative inside the vertical blank
// counting up to 0 at its end; the times around the reading when asked.
bool intel_crtc_scanout_position(drm_kms_crtc* crtc, bool in_irq, int* vpos, int* hpos, ktime_t* stime,
                                 ktime_t* etime, const drm_kms_mode* mode);

// The underrun bits of a DE pipe bank (used by FIFO underrun reporting).
u32 gen8_pipe_underrun_bits(const vyra_device* dev);
// A DSI command-mode CRTC counts tearing-effect interrupts instead of
// vblanks: switches that interrupt and answers true; false for any other
// CRTC.
bool gen11_dsi_te_toggle(intel_crtc* crtc, bool enable);

// Hot-plug detection set-up per PCH and platform, run through the display
// hook table's hotplug_irq_setup with the interrupt-off section held.
void i9xx_hpd_setup(vyra_device* dev);
void ilk_hpd_setup(vyra_device* dev);
void spt_hpd_setup(vyra_device* dev);
void icp_hpd_setup(vyra_device* dev);
void gen11_hpd_setup(vyra_device* dev);
void dg1_hpd_setup(vyra_device* dev);
void bxt_hpd_setup(vyra_device* dev);

}  // namespace vmod
