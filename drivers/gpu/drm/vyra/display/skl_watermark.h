// Universal-plane watermarks and the DBUF (display version 9 on): the
// watermark levels of every plane, the DBUF global state with the slices
// and the DDB shares of pipes and planes, the SAGV mask, the register
// writes in the commit and the readout at load.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// The display-wide DBUF state: per pipe its share relative to its MBUS
// region, its weight in the split (active width, 0 inactive) and its
// slices; the slices to power, the active pipes and the MBUS join.
struct intel_dbuf_global_state {
    intel_global_state_head base;
    intel_ddb_range ddb[VYRA_MAX_PIPES];
    u32 weight[VYRA_MAX_PIPES];
    u8 slices[VYRA_MAX_PIPES];
    u8 enabled_slices;
    u8 active_pipes;
    bool joined_mbus;
};

// Working values of one colour plane's watermark computation.
struct skl_wm_params {
    bool x_tiled;
    bool y_tiled;
    bool rc_surface;
    bool is_planar;
    u32 width;
    u8 cpp;
    u32 pixel_rate;  // kHz
    u32 min_scanlines;
    u32 bytes_per_line;
    u32 blocks_per_line;  // 16.16
    u32 y_tile_min;       // 16.16
    u32 line_time_us;
    u32 block_size;
};

// Registers the DBUF state object: 0 or -ENOMEM.
[[nodiscard]] int intel_dbuf_state_register(vyra_device* dev);
// The commit's DBUF state, or an error pointer.
intel_dbuf_global_state* intel_dbuf_state_get(display_atomic_state* state);
intel_dbuf_global_state* intel_dbuf_old_state(const display_atomic_state* state);
intel_dbuf_global_state* intel_dbuf_new_state(const display_atomic_state* state);

// Slices and block ranges.
u32 skl_dbuf_slice_size(const vyra_device* dev);
intel_ddb_range skl_slices_ddb_range(const vyra_device* dev, u8 slice_mask);
u8 skl_ddb_range_slices(const vyra_device* dev, const intel_ddb_range* range);
u8 skl_pipe_dbuf_slices(const vyra_device* dev, pipe p, u8 active_pipes, bool joined_mbus);

// The display hook of the atomic check: plane watermarks, DBUF and DDB,
// SAGV mask, affected planes. 0, -EINVAL when no level fits, or the error
// of a global-state operation.
[[nodiscard]] int skl_wm_global_check(display_atomic_state* state);

// One colour plane's parameters: 0 or -EINVAL.
[[nodiscard]] int skl_wm_params_compute(const vyra_device* dev, const crtc_state* cstate, u32 width,
                                        const drm_kms_format_info* format, u64 modifier, u32 rotation,
                                        u32 plane_pixel_rate, skl_wm_params* wp, int colour_plane);
// Levels 0 to the highest of one colour plane.
void skl_wm_levels_compute(const vyra_device* dev, const crtc_state* cstate, const skl_wm_params* wp,
                           skl_plane_wm_level* levels);
// The relative data rate of a colour plane (0 for invisible planes and the
// cursor).
u64 skl_plane_data_rate(const crtc_state* cstate, const plane_state* pstate, int colour_plane);

// Selection used by the writes and the state verification.
const skl_plane_wm_level* skl_wm_level_select(const skl_pipe_wm* pipe_wm, plane_id id, int level);
const skl_plane_wm_level* skl_trans_wm_select(const skl_pipe_wm* pipe_wm, plane_id id);
bool skl_wm_level_same(const skl_plane_wm_level* a, const skl_plane_wm_level* b);

// Writes the cursor's levels and DBUF share (inside the commit's register
// section; raw stores).
void skl_program_cursor_wm(intel_plane* plane, const crtc_state* cstate);

// Around the plane updates of a commit: powers the slices (and sets the
// MBUS) before, trims them after.
void intel_dbuf_before_plane_update(display_atomic_state* state);
void intel_dbuf_after_plane_update(display_atomic_state* state);

// Readout at load and for the state verification.
void skl_pipe_wm_readout(intel_crtc* crtc, skl_pipe_wm* out);
void skl_plane_ddb_readout(vyra_device* dev, pipe p, plane_id id, intel_ddb_range* y, intel_ddb_range* uv);
void skl_pipe_ddb_readout(intel_crtc* crtc, intel_ddb_range* y, intel_ddb_range* uv);
void skl_wm_readout(vyra_device* dev);
void skl_dbuf_sanitize(vyra_device* dev);

}  // namespace vmod
