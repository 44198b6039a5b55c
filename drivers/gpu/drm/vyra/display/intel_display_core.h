// What the display core keeps in the device record: the CRTCs by pipe and
// by hardware primary plane, the global state objects, and the connector
// properties the display creates.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <drm/drm_modeset_lock.h>
#include <vantu/atomic.h>
#include <vantu/llist.h>
#include <vantu/list.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_kms_atomic_state;
struct drm_kms_property;
struct intel_crtc;
struct workqueue;

// Frontbuffer tracking of the device, under lock.
struct frontbuffer_tracking {
    [[no_unique_address]] spinlock lock;
    u32 cs_busy_bits;       // invalidated by GPU rendering, not yet flushed
    u32 flip_pending_bits;  // flips prepared, not yet completed
};

struct intel_display_core {
    // Each entry is set once, when its CRTC is created.
    intel_crtc* pipe_to_crtc[VYRA_MAX_PIPES];
    intel_crtc* plane_to_crtc[VYRA_MAX_PIPES];  // by legacy plane, display versions before 9
    // intel_global_object records in registration order.
    list_head global_obj_list;
    // The "audio" and "Broadcast RGB" properties of the digital connectors.
    drm_kms_property* force_audio_property;
    drm_kms_property* broadcast_rgb_property;
    // "max bpc" (6 to 12) of every MST connector, made at load: they come
    // and go after the device is registered.
    drm_kms_property* mst_max_bpc_property;
    // HDPORT_STATE as display initialisation reads it where the device has
    // HTI: bit 0 HTI active, bits 15:12 the PLL ids the HTI agent uses.
    u32 hti_state;

    // Pipes and transcoders: the frame start delay the transcoders take
    // (1 unless display initialisation sets another) and the FDI PLL's
    // frequency (kHz).
    u8 framestart_delay;
    u8 window2_delay;
    int fdi_pll_freq;
    // HASWELL/BROADWELL: FDI receiver bits 16:15 as the firmware set them
    // on pipe A, kept by the analog output's creation.
    u32 fdi_rx_config_bits;
    // The state to commit again after a suspend or a display reset, and the
    // context that holds every modeset lock across a display reset.
    drm_kms_atomic_state* modeset_restore_state;
    drm_kms_acquire_ctx reset_ctx;

    frontbuffer_tracking fb_tracking;
    // Framebuffer pins in progress (scan-out and display page table pins);
    // the reset handling reads it.
    atomic_counter pending_fb_pins;
    // Commit tails: "vyra_modeset" runs those with a modeset, one at a
    // time; "vyra_flip" the others. Null before display initialisation.
    workqueue* modeset_wq;
    workqueue* flip_wq;
    // Committed atomic states waiting for the free work to drop them.
    llist_list free_list;
    work_item free_work;

    // The pipes the hardware readout found running, less those it
    // switched off.
    u8 active_pipes;
    // HASWELL keeps the PSR1 registers of the eDP transcoder this many
    // bytes below the other platforms' place (0 elsewhere).
    u32 hsw_psr_mmio_adjust;
};

}  // namespace vmod
