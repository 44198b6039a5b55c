// A display commit per platform on the commit tests' rig (pipe A, a fake
// HDMI output whose hooks do what the DDI port will, two 1920x1080
// framebuffers bound by hand), through the driver's check, commit and
// commit tail with the hook table's pipe enables:
//   flip     a page flip, from the commit call to its flip-done event (the
//            vblank interrupt's), alternating between the two framebuffers;
//   modeset  a full modeset of pipe A from off to 1080p with its
//            framebuffer (blocking), the pipe switched off again outside
//            the timing.
// The reported time is the wall time of that stretch (the machine's virtual
// clock does not wait: its idle stretches cost nothing), beside the limit
// the commit must stay far below, one frame at 60 Hz: frame_us is that
// frame, ratio the commit's wall time over it; virtual_ms the virtual time
// the commit took on the machine (a flip waits for a vblank).
#include "commit_support.h"
#include "vyra/vyra_support.h"

#include "gpu/gpu.h"
#include "host/machine.h"

#include <vantu/completion.h>
#include <vantu/delay.h>
#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using namespace display_test;

constexpr double commit_frame_ns = 1e9 / 60;

struct commit_platform {
    u16 gpu;
    u16 host_bridge;
};
constexpr commit_platform commit_kbl = {0x5916, 0x5904};
constexpr commit_platform commit_tgl = {0x9a49, 0x9a14};
constexpr commit_platform commit_adlp = {0x46a6, 0x4621};

enum class commit_kind { flip, modeset };

// Pipe A lit at 1080p with the first framebuffer (blocking).
int commit_light(vmod::vyra_device* dev, const cmt_rig& rig, vmod::intel_crtc* crtc)
{
    return cmt_commit(dev, false, [&](vmod::display_atomic_state* s) {
        int e = request_pipe(s, crtc, rig.out.connector, mode_1080p());
        return e ? e : request_plane(s, crtc->base.primary, crtc, rig.fbs[0]);
    });
}

// Pipe A off: no mode, no output, no plane.
int commit_darken(vmod::vyra_device* dev, const cmt_rig& rig, vmod::intel_crtc* crtc)
{
    return cmt_commit(dev, false, [&](vmod::display_atomic_state* s) {
        int e = request_plane(s, crtc->base.primary, crtc, nullptr);
        if (e)
            return e;
        vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        e = vmod::drm_atomic_set_mode_for_crtc(cs, nullptr);
        if (e)
            return e;
        cs->enable = cs->active = 0;
        vmod::drm_kms_connector_state* conn = vmod::drm_atomic_fetch_connector_state(&s->base, rig.out.connector);
        if (IS_ERR(conn))
            return static_cast<int>(PTR_ERR(conn));
        return vmod::drm_atomic_connector_state_link_crtc(conn, nullptr);
    });
}

// A flip to fb, non-blocking; the wall time until its flip-done event.
bool commit_flip(vmod::vyra_device* dev, vmod::intel_crtc* crtc, vmod::drm_kms_framebuffer* fb)
{
    if (cmt_commit(dev, true, [&](vmod::display_atomic_state* s) {
            return request_plane(s, crtc->base.primary, crtc, fb);
        }))
        return false;
    vmod::drm_kms_crtc_commit* flip = nullptr;
    {
        vmod::irq_lock_guard section;
        flip = vmod::list_first_entry_or_null(&crtc->base.commit_list, &vmod::drm_kms_crtc_commit::commit_entry);
        if (flip)
            vmod::drm_crtc_commit_get(flip);
    }
    if (!flip)
        return false;
    bool done = vmod::completion_wait_timeout(&flip->flip_done, 100) > 0;
    vmod::drm_crtc_commit_put(flip);
    return done;
}

// The commits, timed, on pipe A of a device brought up as the commit tests
// bring it up (interrupts installed, power domains following their users).
void commit_timed(benchmark::State& state, commit_platform platform, commit_kind kind)
{
    sim::machine machine(vyra_test::pc_with(vyra_test::gpu_of(platform.gpu), platform.host_bridge));
    sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(machine);
    double virtual_ns = 0, wall_ns = 0;
    const char* failure = nullptr;
    auto r = machine.run(
        [&] {
            if (vmod::zuv_runtime_init(nullptr) || vmod::drm_subsystem_init()) {
                failure = "the runtime did not start";
                return;
            }
            vmod::vyra_device* dev = new_display_device();
            if (!dev) {
                failure = "no device";
                return;
            }
            create_crtcs(dev);
            with_intel_rpm(&dev->runtime_pm)
            {
                check_device_setup(dev);
                dev->display_core.framestart_delay = 1;
                dev->display_core.fdi_pll_freq = 270000;
                irq_test::irq_install(dev);
                vmod::intel_power_domains_enable(dev);
                hook_recorder rec;
                rec.regs = &gpu.regs();
                active_recorder = &rec;
                cmt_rig rig;
                cmt_rig_setup(dev, gpu, machine.mem(), rec, vmod::MOD_LINEAR, &rig);
                vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);

                if (kind == commit_kind::flip && commit_light(dev, rig, crtc))
                    failure = "the first modeset failed";
                cmt_flush();
                int next = 1;
                for (auto _ : state) {
                    if (failure)
                        break;
                    if (kind == commit_kind::modeset) {
                        vmod::msleep(20);
                        rec.notes.clear();
                    }
                    auto wall0 = std::chrono::steady_clock::now();
                    const vmod::u64 t0 = machine.now_ns();
                    bool ok = kind == commit_kind::flip ? commit_flip(dev, crtc, rig.fbs[next])
                                                        : commit_light(dev, rig, crtc) == 0;
                    const vmod::u64 t1 = machine.now_ns();
                    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                    state.SetIterationTime(wall);
                    wall_ns += wall * 1e9;
                    virtual_ns += static_cast<double>(t1 - t0);
                    if (!ok) {
                        failure = kind == commit_kind::flip ? "no flip done" : "the modeset failed";
                        break;
                    }
                    cmt_flush();
                    if (kind == commit_kind::modeset && commit_darken(dev, rig, crtc))
                        failure = "the pipe did not go off";
                    cmt_flush();
                    next ^= 1;
                }
                if (kind == commit_kind::flip)
                    (void)commit_darken(dev, rig, crtc);
                cmt_rig_release(dev, &rig);
                active_recorder = nullptr;
                for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
                    if (vmod::intel_crtc* c = dev->display_core.pipe_to_crtc[p])
                        vmod::intel_power_domain_set_release_mask(dev, &c->enabled_power_domains,
                                                                  c->enabled_power_domains.mask);
                test_outputs_unroute(dev);
                vmod::intel_irq_detach(dev);
                vmod::intel_irq_teardown(dev);
            }
            release_display_device();
            vmod::drm_core_teardown();
        },
        "bench");
    if (!r.ok || failure) {
        state.SkipWithError(failure ? failure : "the machine stopped");
        return;
    }
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ns / 1e6, benchmark::Counter::kAvgIterations);
    state.counters["frame_us"] = commit_frame_ns / 1e3;
    state.counters["ratio"] = benchmark::Counter(wall_ns / commit_frame_ns, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(commit_timed, flip_kbl, commit_kbl, commit_kind::flip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_timed, flip_tgl, commit_tgl, commit_kind::flip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_timed, flip_adlp, commit_adlp, commit_kind::flip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_timed, modeset_kbl, commit_kbl, commit_kind::modeset)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_timed, modeset_tgl, commit_tgl, commit_kind::modeset)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(commit_timed, modeset_adlp, commit_adlp, commit_kind::modeset)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
