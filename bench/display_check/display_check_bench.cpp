// The display's atomic check, which runs on every commit: one full check
// of a three-pipe configuration (1080p on three DisplayPorts, each pipe
// with a framebuffer on its primary plane) on the Kaby Lake GPU, beside the
// core's generic check of the same update. Both sides build the update
// from scratch and drop it again; module_us is the driver's check per
// update in microseconds, ratio its cost over the generic check's.
//
// The watermark computation alone: the same three pipes with four planes
// each (three universal planes and the cursor) run through the watermark
// hook of the check (levels, DBUF and DDB shares, SAGV mask), beside a
// plain floating-point evaluation of the same level formulas for the same
// planes; module_us is the hook's time per update.
#include "bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_vblank.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

using namespace vmod;

namespace {

constexpr u16 kbl_device = 0x5916;
constexpr int pipes = 3;

// The three pipes' outputs and framebuffers.
struct lit_display {
    vyra_device* dev = nullptr;
    drm_kms_connector* connectors[pipes] = {};
    drm_kms_framebuffer* fbs[pipes] = {};
};

// A DisplayPort link of four lanes at HBR.
int bench_dp_compute(intel_encoder*, crtc_state* cs, drm_kms_connector_state*)
{
    cs->port_clock = 270000;
    cs->lane_count = 4;
    cs->dp_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};
    return 0;
}

void bench_encoder_destroy(drm_kms_encoder* encoder)
{
    drm_encoder_teardown(encoder);
    kfree(to_intel_encoder(encoder));
}

void bench_connector_destroy(drm_kms_connector* connector)
{
    drm_connector_teardown(connector);
    kfree(connector);
}

void bench_connector_state_destroy(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(to_digital_connector_state(state));
}

void bench_fb_destroy(drm_kms_framebuffer* fb)
{
    drm_framebuffer_unlink(fb);
    kfree(fb);
}

const drm_kms_encoder_funcs bench_encoder_funcs = {nullptr, bench_encoder_destroy, nullptr, nullptr};
const drm_kms_framebuffer_funcs bench_fb_funcs = {bench_fb_destroy, nullptr, nullptr};
const drm_kms_connector_funcs bench_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = bench_connector_destroy;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = bench_connector_state_destroy;
    return f;
}();

// The driver's configuration hooks, and the same with the core's generic
// check in place of the driver's.
const drm_kms_config_funcs driver_funcs = [] {
    drm_kms_config_funcs f{};
    f.atomic_check = intel_modeset_atomic_check;
    f.atomic_state_alloc = display_atomic_state_alloc;
    f.atomic_state_clear = display_atomic_state_clear;
    f.atomic_state_free = display_atomic_state_free;
    return f;
}();
const drm_kms_config_funcs generic_funcs = [] {
    drm_kms_config_funcs f = driver_funcs;
    f.atomic_check = drm_atomic_helper_check_default;
    return f;
}();

drm_kms_connector* bench_output(vyra_device* dev, int port)
{
    auto* e = static_cast<intel_encoder*>(kzalloc(sizeof(intel_encoder), ALLOC_KERNEL));
    auto* c = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    if (!e || !c || !cs)
        return nullptr;
    e->type = INTEL_OUTPUT_DP;
    e->port = static_cast<vmod::port>(port);
    e->pipe_mask = 0xff;
    e->compute_state = bench_dp_compute;
    if (drm_encoder_setup(&dev->drm, &e->base, &bench_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr))
        return nullptr;
    e->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;
    if (drm_connector_setup(&dev->drm, c, &bench_connector_funcs, DRM_MODE_CONNECTOR_DisplayPort))
        return nullptr;
    drm_atomic_helper_connector_state_attach(c, &cs->base);
    c->possible_encoders = drm_encoder_mask(&e->base);
    c->display_info.bits_per_colour = 8;
    return c;
}

drm_kms_framebuffer* bench_fb(vyra_device* dev)
{
    // A display framebuffer record without an object: its normal view
    // shows the surface from its start.
    auto* ifb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!ifb)
        return nullptr;
    drm_kms_framebuffer* fb = &ifb->base;
    fb->dev = &dev->drm;
    fb->format = drm_fourcc_lookup(DRM_FORMAT_XRGB8888);
    fb->width = 1920;
    fb->height = 1080;
    fb->pitches[0] = 1920 * 4;
    ifb->view_normal.color_plane[0].stride = fb->pitches[0];
    ifb->view_alt = ifb->view_normal;
    return drm_framebuffer_setup(&dev->drm, fb, &bench_fb_funcs) ? nullptr : fb;
}

// The device with its pipes, planes and outputs as display
// initialisation leaves them; the clock limits are the CD clock code's.
bool bench_display_setup(lit_display* d)
{
    vyra_device* dev = bench_device_early();
    if (!dev)
        return false;
    d->dev = dev;
    list_init(&dev->display_core.global_obj_list);
    if (drm_mode_config_setup(&dev->drm))
        return false;
    dev->drm.mode_config.funcs = &driver_funcs;
    dev->max_cdclk_khz = 675000;
    dev->max_dotclock_khz = 675000;
    intel_display_hooks_select(dev);
    intel_init_pm(dev);
    // The CD clock's global state holds what the hardware runs, as the
    // readout at load leaves it; the shared PLLs as the display's
    // initialisation sets them up, on the CD clock's reference (24 MHz where
    // the readout does not tell).
    dev->cdclk.hw.ref = 24000;
    if (intel_cdclk_state_init(dev) || intel_bw_state_init(dev) || intel_dbuf_state_register(dev))
        return false;
    intel_cdclk_read_hw(dev);
    intel_cdclk_global_state* cdclk = to_intel_cdclk_state(dev->cdclk.obj.state);
    cdclk->logical = cdclk->actual = dev->cdclk.hw;
    intel_dpll_mgr_init(dev);
    intel_dpll_update_ref_clocks(dev);

    for (int p = 0; p < pipes; p++)
        if (intel_crtc_create(dev, static_cast<vmod::pipe>(p)))
            return false;
    if (drm_vblank_setup(&dev->drm, pipes))
        return false;
    for (int p = 0; p < pipes; p++) {
        drm_crtc_vblank_reset_state(&intel_crtc_for_pipe(dev, static_cast<vmod::pipe>(p))->base);
        d->connectors[p] = bench_output(dev, p + 1);
        d->fbs[p] = bench_fb(dev);
        if (!d->connectors[p] || !d->fbs[p])
            return false;
    }
    return true;
}

drm_kms_mode bench_mode_1080p()
{
    drm_kms_mode m{};
    m.clock = 148500;
    m.hdisplay = 1920;
    m.hsync_start = 2008;
    m.hsync_end = 2052;
    m.htotal = 2200;
    m.vdisplay = 1080;
    m.vsync_start = 1084;
    m.vsync_end = 1089;
    m.vtotal = 1125;
    m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    drm_mode_make_name(&m);
    return m;
}

// Every pipe on at 1080p, its primary plane showing its framebuffer.
int bench_request(const lit_display* d, drm_kms_atomic_state* state)
{
    static const drm_kms_mode mode = bench_mode_1080p();
    for (int p = 0; p < pipes; p++) {
        intel_crtc* crtc = intel_crtc_for_pipe(d->dev, static_cast<vmod::pipe>(p));
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, &crtc->base);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        int err = drm_atomic_set_mode_for_crtc(cs, &mode);
        if (err)
            return err;
        cs->enable = cs->active = 1;
        drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(state, d->connectors[p]);
        if (IS_ERR(conn))
            return static_cast<int>(PTR_ERR(conn));
        err = drm_atomic_connector_state_link_crtc(conn, &crtc->base);
        if (err)
            return err;
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, crtc->base.primary);
        if (IS_ERR(ps))
            return static_cast<int>(PTR_ERR(ps));
        err = drm_atomic_plane_state_link_crtc(ps, &crtc->base);
        if (err)
            return err;
        drm_atomic_plane_state_set_fb(ps, d->fbs[p]);
        ps->crtc_w = 1920;
        ps->crtc_h = 1080;
        ps->src_w = 1920 << 16;
        ps->src_h = 1080 << 16;
    }
    return 0;
}

// One update built, checked with the configuration's check and dropped.
int bench_check_once(const lit_display* d)
{
    return drm_atomic_run_with_backoff(&d->dev->drm, 0, [d](drm_kms_atomic_state* state) {
        int err = bench_request(d, state);
        return err ? err : drm_atomic_state_check(state);
    });
}

void BM_AtomicCheckThreePipes(benchmark::State& state)
{
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    sim::gpu::gpu_config g;
    g.device = kbl_device;
    cfg.pci = {sim::make_host_bridge(0x0100), std::make_shared<sim::gpu::intel_gpu>(g)};
    sim::machine machine(cfg);
    machine.run([&] {
        lit_display d;
        if (zuv_runtime_init(nullptr) || !bench_display_setup(&d)) {
            state.SkipWithError("display set-up failed");
            return;
        }
        if (bench_check_once(&d)) {
            state.SkipWithError("the configuration does not pass the check");
            return;
        }
        time_fixed_work(
            state, 1,
            [&] {
                d.dev->drm.mode_config.funcs = &driver_funcs;
                (void)bench_check_once(&d);
            },
            [&] {
                d.dev->drm.mode_config.funcs = &generic_funcs;
                (void)bench_check_once(&d);
            });
        state.counters["module_us"] = state.counters["module_ns"] / 1000.0;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    });
}

// Every pipe also shows two sprites and a cursor (four planes per pipe).
int bench_request_four_planes(const lit_display* d, drm_kms_atomic_state* state, drm_kms_framebuffer* small,
                              drm_kms_framebuffer* cursor)
{
    int err = bench_request(d, state);
    if (err)
        return err;
    for (drm_kms_plane* p : drm_list_entries(&d->dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->id == PLANE_PRIMARY || (plane->id > PLANE_SPRITE1 && plane->id != PLANE_CURSOR))
            continue;
        intel_crtc* crtc = intel_crtc_for_pipe(d->dev, plane->pipe);
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, p);
        if (IS_ERR(ps))
            return static_cast<int>(PTR_ERR(ps));
        err = drm_atomic_plane_state_link_crtc(ps, &crtc->base);
        if (err)
            return err;
        drm_kms_framebuffer* fb = plane->id == PLANE_CURSOR ? cursor : small;
        drm_atomic_plane_state_set_fb(ps, fb);
        ps->crtc_x = 64 * plane->id;
        ps->crtc_w = fb->width;
        ps->crtc_h = fb->height;
        ps->src_w = fb->width << 16;
        ps->src_h = fb->height << 16;
    }
    return 0;
}

drm_kms_framebuffer* bench_fb_sized(vyra_device* dev, u32 fourcc, u32 w, u32 h)
{
    auto* ifb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!ifb)
        return nullptr;
    drm_kms_framebuffer* fb = &ifb->base;
    fb->dev = &dev->drm;
    fb->format = drm_fourcc_lookup(fourcc);
    fb->width = w;
    fb->height = h;
    fb->pitches[0] = w * 4;
    ifb->view_normal.color_plane[0].stride = fb->pitches[0];
    ifb->view_alt = ifb->view_normal;
    return drm_framebuffer_setup(&dev->drm, fb, &bench_fb_funcs) ? nullptr : fb;
}

// The level formulas in doubles for one plane: method 1 while the line
// time exceeds the latency, else the smaller of the two; lines per level.
u64 bench_levels_plain(const u16* latency, double pixel_rate, double htotal, double width, double cpp)
{
    u64 sum = 0;
    double blocks_per_line = std::ceil(width * cpp / 512.0) + 1;
    double line_time = std::ceil(htotal * 1000.0 / pixel_rate);
    for (int level = 0; level < 8; level++) {
        double lat = latency[level];
        if (lat == 0)
            break;
        double m1 = lat * pixel_rate * cpp / 512000.0;
        double m2 = std::ceil(lat * pixel_rate / (htotal * 1000.0)) * blocks_per_line;
        double sel = line_time > lat ? m1 : std::min(m1, m2);
        sum += static_cast<u64>(std::ceil(sel) + 1) + static_cast<u64>(std::ceil(sel / blocks_per_line));
    }
    return sum;
}

void BM_WatermarksThreePipesFourPlanes(benchmark::State& state)
{
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    sim::gpu::gpu_config g;
    g.device = kbl_device;
    cfg.pci = {sim::make_host_bridge(0x0100), std::make_shared<sim::gpu::intel_gpu>(g)};
    sim::machine machine(cfg);
    machine.run([&] {
        lit_display d;
        if (zuv_runtime_init(nullptr) || !bench_display_setup(&d)) {
            state.SkipWithError("display set-up failed");
            return;
        }
        drm_kms_framebuffer* small = bench_fb_sized(d.dev, DRM_FORMAT_XRGB8888, 640, 480);
        drm_kms_framebuffer* cursor = bench_fb_sized(d.dev, DRM_FORMAT_ARGB8888, 256, 256);
        if (!small || !cursor) {
            state.SkipWithError("framebuffers");
            return;
        }
        int err = drm_atomic_run_with_backoff(&d.dev->drm, 0, [&](drm_kms_atomic_state* base) {
            int e = bench_request_four_planes(&d, base, small, cursor);
            if (e)
                return e;
            e = drm_atomic_state_check(base);
            if (e)
                return e;
            display_atomic_state* s = to_display_atomic_state(base);
            const u16* lat = d.dev->plane_latency;
            time_side_by_side(
                state,
                [&]() -> uint64_t {
                    return skl_wm_global_check(s) == 0 ? 1 : 0;
                },
                [&]() -> uint64_t {
                    u64 sum = 0;
                    for (int p = 0; p < pipes; p++) {
                        sum += bench_levels_plain(lat, 148500, 2200, 1920, 4);
                        sum += bench_levels_plain(lat, 148500, 2200, 640, 4);
                        sum += bench_levels_plain(lat, 148500, 2200, 640, 4);
                        sum += bench_levels_plain(lat, 148500, 2200, 256, 4);
                    }
                    benchmark::DoNotOptimize(sum);
                    return 1;
                });
            return 0;
        });
        if (err)
            state.SkipWithError("the configuration does not pass the check");
        state.counters["module_us"] = state.counters["module_ns"] / 1000.0;
    });
}

}  // namespace

BENCHMARK(BM_AtomicCheckThreePipes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatermarksThreePipesFourPlanes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
