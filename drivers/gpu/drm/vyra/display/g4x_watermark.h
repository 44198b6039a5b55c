// Watermarks of VALLEYVIEW/CHERRYVIEW and G4X: per-plane FIFOs with the
// DSPFW registers, self-refresh and the extra low-power levels. The hooks
// are declared in intel_pm.h; these are the steps their tests reach.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_wm_types.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// G4X FIFO entries of a plane id and of the FBC at a level (0 after a
// warning for a plane or level without one).
u16 g4x_plane_fifo_size(vyra_device* dev, int plane_id, int level);
u16 g4x_fbc_fifo_size(vyra_device* dev, int level);

// G4X: one level's watermark of a visible plane, in FIFO entries.
u16 g4x_plane_wm_compute(vyra_device* dev, int plane_id, int level, u32 pixel_rate, u32 htotal, u32 width,
                         u32 cpp);

// G4X: the pipe state from its raw levels (normal, SR, HPLL); -EINVAL
// when the normal level does not fit.
[[nodiscard]] int g4x_wm_state_compute(vyra_device* dev, const g4x_pipe_wm* raw, u8 active_planes,
                                       g4x_wm_state* wm_state);

// VALLEYVIEW/CHERRYVIEW: the FIFO split of a pipe's 511 entries between
// its active planes (by plane id mask) from their PM2 raw watermarks;
// -EINVAL when they need more than the FIFO holds.
[[nodiscard]] int vlv_fifo_compute(vyra_device* dev, u8 active_planes, const g4x_pipe_wm* raw_pm2,
                                   u16* fifo_state);

// CHERRYVIEW Punit switches of the memory's PM5 and DDR DVFS states.
void chv_memory_pm5_set(vyra_device* dev, bool enable);
void chv_memory_dvfs_set(vyra_device* dev, bool enable);

// Merge the CRTCs' states in effect and write what changed (under the
// watermark mutex).
void vlv_wm_program(vyra_device* dev);
void g4x_wm_program(vyra_device* dev);

}  // namespace vmod
