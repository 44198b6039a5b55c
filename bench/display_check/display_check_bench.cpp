// The display's atomic check, which runs on every commit: one full check
// of a three-pipe configuration (1080p on three DisplayPorts, each pipe
// with a framebuffer on its primary plane) on the Kaby Lake GPU, beside the
// core's generic check of the same update. Both sides build the update
// from scratch and drop it again; module_us is the driver's check per
// update in microseconds, ratio its cost over the generic check's.
#include "bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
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
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(drm_kms_framebuffer), ALLOC_KERNEL));
    if (!fb)
        return nullptr;
    fb->dev = &dev->drm;
    fb->format = drm_fourcc_lookup(DRM_FORMAT_XRGB8888);
    fb->width = 1920;
    fb->height = 1080;
    fb->pitches[0] = 1920 * 4;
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
    if (intel_cdclk_state_init(dev))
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

}  // namespace

BENCHMARK(BM_AtomicCheckThreePipes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
