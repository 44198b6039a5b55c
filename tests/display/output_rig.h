// What the tests of whole outputs share: the driver's configuration hooks
// with its own atomic commit, the scan-out bindings a test places for its
// framebuffers (the planes' prepare and clean-up hand them out and take them
// back), a linear surface's place, and a wait for the commit's works.
#pragma once

#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/workqueue.h>

namespace display_test {

inline const vmod::drm_kms_config_funcs output_rig_config_funcs = [] {
    vmod::drm_kms_config_funcs f = check_config_funcs;
    f.atomic_commit = vmod::intel_modeset_atomic_commit;
    return f;
}();

struct output_rig_scanout_record {
    const vmod::drm_kms_framebuffer* fb[4];
    vmod::vyra_vma vma[4];
};
inline output_rig_scanout_record output_rig_scanout;

inline int output_rig_prepare_fb(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* state)
{
    for (int i = 0; i < 4; i++)
        if (state->fb && output_rig_scanout.fb[i] == state->fb)
            vmod::to_plane_state(state)->ggtt_vma = &output_rig_scanout.vma[i];
    return 0;
}

inline void output_rig_cleanup_fb(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* state)
{
    vmod::to_plane_state(state)->ggtt_vma = nullptr;
}

inline const vmod::drm_kms_plane_helper_ops output_rig_plane_helper_ops = [] {
    vmod::drm_kms_plane_helper_ops ops{};
    ops.prepare_fb = output_rig_prepare_fb;
    ops.cleanup_fb = output_rig_cleanup_fb;
    return ops;
}();

// A linear XRGB surface for a framebuffer: its GGTT address, where it lies
// in RAM (below the top), its size and the seed of its pixel pattern.
struct output_rig_surface {
    vmod::u32 ggtt;
    vmod::u64 below_top;
    vmod::u32 width, height;
    vmod::u32 seed;
};

inline void output_rig_flush()
{
    vmod::workqueue_wait_idle(vmod::system_unbound_wq);
    vmod::workqueue_wait_idle(vmod::system_highpri_wq);
}

}  // namespace display_test
