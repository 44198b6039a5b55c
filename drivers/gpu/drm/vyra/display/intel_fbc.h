// Frame-buffer compression: one CRTC at a time keeps a compressed copy of
// its primary plane in stolen memory and scans out from it while nothing
// writes the plane outside a flip.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct display_atomic_state;
struct drm_kms_format_info;
struct intel_crtc;
struct vyra_device;

// What the compressor is or will be programmed from.
struct intel_fbc_hw_params {
    s8 fence_id;  // -1: no fence
    u32 fence_y_offset;
    u16 interval;
    u32 pipe;
    u32 i9xx_plane;
    const drm_kms_format_info* format;
    u64 modifier;
    u32 stride;
    u32 cfb_size;
    u16 cfb_stride_override;
    bool plane_visible;
};

// The FBC plane as the last update left it.
struct intel_fbc_plane_snapshot {
    bool plane_visible;
    u32 mode_flags;
    int pixel_rate;  // kHz, HASWELL and BROADWELL only
    u32 rotation;
    int src_w;
    int src_h;
    int adjusted_x;
    int adjusted_y;
    u16 pixel_blend_mode;
    const drm_kms_format_info* format;
    u64 modifier;
    u32 stride;
    u16 interval;
    u32 fence_y_offset;
    s8 fence_id;
    bool psr2_active;
};

// The device's compression state; everything under `lock` except the
// latch the underrun interrupt reads.
struct intel_fbc_state {
    bool ready;  // initialised: the lock and the work are set up
    vmod::mutex lock;
    u32 possible_frontbuffer_bits;  // every FBC-capable plane
    u32 write_busy_bits;            // the FBC plane written outside a flip
    intel_crtc* crtc;               // the owner, or null
    drm_mm_block compressed_fb;
    drm_mm_block compressed_llb;    // FBC1's line-length buffer
    u8 compression_limit;           // 1, 2 or 4
    bool active;
    bool was_activated;
    bool update_pending;
    bool underrun_latched;
    bool no_stolen_noted;           // the one-time messages of the CFB
    bool reduced_noted;             // allocation
    work_item underrun_work;
    intel_fbc_plane_snapshot plane_snapshot;
    u16 cfb_stride_override;
    intel_fbc_hw_params hw_params;
    const char* inactive_reason;
};

void intel_fbc_init(vyra_device* dev);
// Frees the compressed buffer at unload.
void intel_fbc_cleanup(vyra_device* dev);

// Picks the CRTC of the commit that may compress its primary plane.
void intel_fbc_choose_crtc(vyra_device* dev, display_atomic_state* state);
// The CRTC goes off: compression on it stops.
void intel_fbc_disable(intel_crtc* crtc);
// A CRTC of the commit is updated: compression follows its new state.
void intel_fbc_enable(display_atomic_state* state, intel_crtc* crtc);
// A pipe's FIFO ran empty: compression backs off (interrupt context).
void intel_fbc_handle_underrun(vyra_device* dev);
// Lets compression back on after an underrun.
void intel_fbc_reset_underrun(vyra_device* dev);
// Around a commit's plane updates of the CRTC; the first answers whether
// a vblank must pass before the planes change.
bool intel_fbc_pre_update(display_atomic_state* state, intel_crtc* crtc);
void intel_fbc_post_update(display_atomic_state* state, intel_crtc* crtc);
// Whether compression runs (as the driver set it; the hardware's own bit).
bool intel_fbc_is_active(const vyra_device* dev);
bool intel_fbc_hw_is_active(vyra_device* dev);
// Before suspend and at unload: compression stops on whatever CRTC has it.
void intel_fbc_global_disable(vyra_device* dev);
// Why compression is not running (a constant text), for diagnostics.
const char* intel_fbc_inactive_reason(const vyra_device* dev);

}  // namespace vmod
