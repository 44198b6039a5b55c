// One cursor move, which runs on every mouse move: the core's cursor entry
// under its modeset locks into the cursor plane's legacy fast path (new
// plane and CRTC states, the cursor check, the pin, programming through the
// cache) down to the register writes, on the Kaby Lake GPU; beside the bare
// register writes of the same move (position, then base). module_ns is the
// move in wall-clock nanoseconds, ratio its cost over the bare writes.
#include "ggtt/ggtt_bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>

#include <benchmark/benchmark.h>

#include <memory>

using namespace vmod;

namespace {

constexpr u16 cursor_bench_kbl = 0x5916;

const drm_kms_config_funcs cursor_bench_config = [] {
    drm_kms_config_funcs f{};
    f.atomic_state_alloc = display_atomic_state_alloc;
    f.atomic_state_clear = display_atomic_state_clear;
    f.atomic_state_free = display_atomic_state_free;
    return f;
}();

struct cursor_bench_setup {
    vyra_device* dev = nullptr;
    intel_crtc* crtc = nullptr;
    intel_plane* cursor = nullptr;
    drm_kms_framebuffer* fb = nullptr;
    u32 ggtt = 0;  // where the image is bound
};

// Pipe A as a running 1080p pipe would have it, its cursor showing a
// 64x64 image of a buffer object (bound by the first move).
bool cursor_bench_prepare(cursor_bench_setup* b)
{
    vyra_device* dev = bench_ggtt_device();
    if (!dev)
        return false;
    b->dev = dev;
    list_init(&dev->display_core.global_obj_list);
    if (drm_mode_config_setup(&dev->drm))
        return false;
    dev->drm.mode_config.funcs = &cursor_bench_config;
    dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 256;
    intel_display_hooks_select(dev);
    intel_init_pm(dev);
    if (intel_crtc_create(dev, PIPE_A))
        return false;
    b->crtc = intel_crtc_for_pipe(dev, PIPE_A);
    b->cursor = to_intel_plane(b->crtc->base.cursor);
    crtc_state* cs = to_crtc_state(b->crtc->base.state);
    cs->hw.enable = cs->hw.active = true;
    cs->uapi.enable = cs->uapi.active = 1;
    cs->pipe_src_w = 1920;
    cs->pipe_src_h = 1080;

    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, 64 * 64 * 4);
    if (IS_ERR(obj))
        return false;
    drm_kms_fb_cmd cmd{};
    cmd.width = cmd.height = 64;
    cmd.pixel_format = DRM_FORMAT_ARGB8888;
    cmd.pitches[0] = 64 * 4;
    auto* ifb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!ifb || intel_display_fb_init(ifb, obj, &cmd))
        return false;
    vyra_gem_object_put(obj);  // the framebuffer keeps it
    drm_kms_framebuffer* fb = &ifb->base;
    b->fb = fb;

    plane_state* ps = to_plane_state(b->cursor->base.state);
    drm_atomic_plane_state_set_fb(&ps->uapi, fb);
    drm_framebuffer_unref(fb);  // the state keeps it
    ps->uapi.crtc = &b->crtc->base;
    ps->uapi.crtc_w = ps->uapi.crtc_h = 64;
    ps->uapi.src_w = ps->uapi.src_h = 64 << 16;
    return true;
}

// The move as the core's cursor request makes it: both locks, then the
// plane's legacy update.
int cursor_bench_move(cursor_bench_setup* b, int x, int y)
{
    return drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_take_lock(&b->crtc->base.mutex, ctx);
        if (!err)
            err = drm_modeset_take_lock(&b->cursor->base.mutex, ctx);
        if (err)
            return err;
        return b->cursor->base.funcs->update_plane(&b->cursor->base, &b->crtc->base, b->fb, x, y, 64, 64, 0, 0,
                                                   64 << 16, 64 << 16, ctx);
    });
}

void BM_CursorMove(benchmark::State& state)
{
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    sim::gpu::gpu_config g;
    g.device = cursor_bench_kbl;
    cfg.pci = {sim::make_host_bridge(0x5904), std::make_shared<sim::gpu::intel_gpu>(g)};
    sim::machine machine(cfg);
    machine.run([&] {
        cursor_bench_setup b;
        if (zuv_runtime_init(nullptr) || !cursor_bench_prepare(&b) || cursor_bench_move(&b, 10, 10)) {
            state.SkipWithError("cursor set-up failed");
            return;
        }
        // Every move must take the fast path, which replaces the plane state
        // and pins the image itself (once, for the new state).
        const drm_kms_plane_state* first = b.cursor->base.state;
        vyra_vma* vma = to_plane_state(b.cursor->base.state)->ggtt_vma;
        if (cursor_bench_move(&b, 20, 20) || b.cursor->base.state == first || !vma ||
            to_plane_state(b.cursor->base.state)->ggtt_vma != vma || vyra_vma_pin_count(vma) != 1) {
            state.SkipWithError("the move does not take the fast path");
            return;
        }
        b.ggtt = static_cast<u32>(vyra_vma_offset(vma));
        int step = 0;
        time_fixed_work(
            state, 1,
            [&] {
                step = (step + 1) & 255;
                (void)cursor_bench_move(&b, 100 + step, 50 + step);
            },
            [&] {
                step = (step + 1) & 255;
                u32 pos = static_cast<u32>(50 + step) << 16 | static_cast<u32>(100 + step);
                intel_de_write(b.dev, vyra_reg(0x70088), pos);
                intel_de_write(b.dev, vyra_reg(0x70084), b.ggtt);
            });
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    });
}

}  // namespace

BENCHMARK(BM_CursorMove)->Unit(benchmark::kNanosecond);
