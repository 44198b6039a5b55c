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

#include "gpu/gpu.h"
#include "gpu/gtt.h"
#include "host/machine.h"
#include "host/memory.h"

#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/workqueue.h>

#include <vector>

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

// A framebuffer on the surface: its pages entered in the GGTT, its pixels
// (pixel(s, x, y)) written to RAM, and the test's binding in `slot` set so
// that the planes scan it out from the surface's GGTT address.
template <class Pixel>
vmod::drm_kms_framebuffer* output_rig_surface_fb(sim::machine& m, sim::gpu::intel_gpu& gpu, vmod::vyra_device* dev,
                                                 const output_rig_surface& s, int slot, Pixel pixel)
{
    sim::memory& mem = m.mem();
    vmod::u64 ram = mem.ram_bytes() - s.below_top;
    vmod::u32 pitch = s.width * 4;
    for (vmod::u32 pg = 0; pg < (pitch * s.height + 4095) / 4096; pg++)
        gpu.gtt().write((s.ggtt / 4096 + pg) * 8, 8, (ram + pg * 4096ull) | 1);
    std::vector<vmod::u32> pixels(static_cast<size_t>(s.width) * s.height);
    for (vmod::u32 y = 0; y < s.height; y++)
        for (vmod::u32 x = 0; x < s.width; x++)
            pixels[y * s.width + x] = pixel(s, x, y);
    mem.write_ram(ram, pixels.data(), pixels.size() * 4);
    vmod::drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, s.width, s.height, 0, pitch);
    output_rig_scanout.vma[slot] = {};
    output_rig_scanout.vma[slot].node.start = s.ggtt;
    output_rig_scanout.fb[slot] = fb;
    for (vmod::drm_kms_plane* p : vmod::drm_list_entries(&dev->drm.mode_config.plane_list, &vmod::drm_kms_plane::head))
        p->helper_private = &output_rig_plane_helper_ops;
    return fb;
}

// The planes let go of the test's bindings; the framebuffers are dropped.
inline void output_rig_drop_fbs(vmod::vyra_device* dev, std::vector<vmod::drm_kms_framebuffer*>& fbs)
{
    for (vmod::drm_kms_plane* p : vmod::drm_list_entries(&dev->drm.mode_config.plane_list, &vmod::drm_kms_plane::head))
        vmod::to_plane_state(p->state)->ggtt_vma = nullptr;
    for (vmod::drm_kms_framebuffer* fb : fbs)
        vmod::drm_framebuffer_unref(fb);
    fbs.clear();
    output_rig_scanout = {};
}

inline void output_rig_flush()
{
    vmod::workqueue_wait_idle(vmod::system_unbound_wq);
    display_commit_flush();
}

}  // namespace display_test
