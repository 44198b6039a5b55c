// Watermarks of the PCH platforms (display versions 5 to 8): a level-0
// register per pipe and up to three low-power levels (LP1 to LP3) that the
// active pipes share. The hooks are declared in intel_pm.h; these are the
// steps of the merge, for the hooks and their tests.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_wm_types.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

struct ilk_wm_config {
    u32 num_pipes_active;
    bool sprites_enabled;
    bool sprites_scaled;
};

struct ilk_wm_maximums {
    u16 pri;
    u16 spr;
    u16 cur;
    u16 fbc;
};

inline constexpr u32 ILK_PARTITION_1_2 = 0;
inline constexpr u32 ILK_PARTITION_5_6 = 1;

// The largest values a level may take on the device.
void ilk_wm_maximums_compute(const vyra_device* dev, int level, const ilk_wm_config* config, u32 partitioning,
                             ilk_wm_maximums* max);
// Within the maximums: the level is enabled, true. Otherwise disabled and
// false; level 0 is then clamped and left enabled (still false).
bool ilk_wm_level_validate(vyra_device* dev, int level, const ilk_wm_maximums* max, ilk_wm_level* level_wm);
// The LP levels the active pipes (count of them) allow together.
void ilk_wm_merge(vyra_device* dev, const ilk_wm_config* config, const ilk_wm_maximums* max,
                  const ilk_pipe_wm* const* pipes, int count, ilk_pipe_wm* merged);
// Of the 1:1 and the 5:6 merge, the one to program.
const ilk_pipe_wm* ilk_wm_best_merge(vyra_device* dev, const ilk_pipe_wm* r1, const ilk_pipe_wm* r2);
// The register image of a merged result; pipe_wms[p] is pipe p's level 0
// in effect (null: the pipe does not exist).
void ilk_wm_results_compute(vyra_device* dev, const ilk_pipe_wm* merged, u32 partitioning,
                            const ilk_pipe_wm* const* pipe_wms, ilk_wm_values* results);
// Lines of the FBC watermark for a primary watermark (0 after a warning
// when the width or the bytes per pixel are 0).
u32 ilk_fbc_wm_compute(vyra_device* dev, u32 pri_val, u32 horiz_pixels, u32 cpp);
// Writes what changed against the device's image, in the order the
// hardware needs; the image then holds the results.
void ilk_wm_values_write(vyra_device* dev, const ilk_wm_values* results);

}  // namespace vmod
