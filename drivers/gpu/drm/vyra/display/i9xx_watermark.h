// FIFO watermarks of graphics versions 2 to 4 (without G4X) and PINEVIEW,
// recomputed from the CRTCs as they run after every change, and the
// memory self-refresh switch every GMCH platform uses. The hooks are
// declared in intel_pm.h.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct intel_crtc;
struct vyra_device;

struct intel_fifo_wm_params {
    u16 fifo_size;  // entries
    u16 max_wm;
    u8 default_wm;
    u8 guard_size;
    u8 cacheline_size;  // bytes per entry
};

// PINEVIEW's self-refresh latencies (ns) for a memory configuration.
struct cxsr_latency {
    bool is_desktop;
    bool is_ddr3;
    u16 fsb_freq;  // MHz
    u16 mem_freq;  // MHz
    u16 display_sr;
    u16 display_hpll_disable;
    u16 cursor_sr;
    u16 cursor_hpll_disable;
};

// The FIFO level at which a plane requests data (at least 8).
int intel_fifo_wm_compute(vyra_device* dev, u32 clock_khz, const intel_fifo_wm_params* params, int fifo_size,
                          u32 cpp, u32 latency_ns);

// The only active CRTC with a primary framebuffer and a clock, else null.
intel_crtc* intel_single_active_crtc(vyra_device* dev);

}  // namespace vmod
