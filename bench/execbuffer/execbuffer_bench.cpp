// Execbuffer of a nop batch (it only ends) by a host program of a loaded
// machine, through the driver ioctl window:
// - the module's CPU time per call (the simulator's own work during the
//   call, "sim_ns", taken out) on a ring machine (G45), an execlists
//   machine (Kaby Lake) and gen12 (Tiger Lake), with 1 object, and on
//   Kaby Lake with 16 and 256 objects too, that are
//   already bound (a steady client), beside the same objects locked and
//   pinned where they are, then unpinned, directly (peer_ns); ratio =
//   module_ns / peer_ns: what the call costs above its binds;
// - execbuffers per virtual second of one object's nop batch queued back
//   to back until the last completes (per_virtual_s), beside the simulated
//   GT's limit of one submission and one context switch per request
//   (limit_per_s); ratio = per_virtual_s / limit_per_s.
#include "host/machine.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include "tests/support/program_file.h"
#include "tests/support/user_memory.h"
#include "vyra515/vyra_request_hooks.h"

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <quarnevel/host.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_driver.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 gpu_devfn = 2 << 3;
constexpr u32 code_gem_create = 64 + 27;
constexpr u32 code_execbuffer = 64 + 41;
constexpr u32 code_cpu_map = 33;
constexpr u32 mi_batch_buffer_end = 0x0a << 23;
constexpr u32 object_bytes = 4096;
// Calls queued before the benchmark lets the GPU catch up (off the clock).
constexpr u32 calls_between_idles = 16;
// The simulated GT's submission delay and context switch (sim/gpu/gt.h).
constexpr double hw_submit_ns = 500;
constexpr double hw_switch_ns = 1000;

// Zeroed records in the running program's memory.
template <typename T>
T* user_alloc(u32 count)
{
    sim::machine* m = sim::machine::current_or_null();
    auto* p = reinterpret_cast<T*>(user_buffer(*m, static_cast<u32>(sizeof(T) * count)));
    std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
    return p;
}

s32 request(vyra_device* dev, u32 code, void* rec, u32 size)
{
    zuv_service_request req = {0, code, host_addr(rec), size, 0, 0};
    return zuv_drm_client_request(&dev->drm, &req);
}

vyra_device* load_module()
{
    if (!module_entry(1, nullptr))
        return nullptr;
    zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

// n objects of the running program, the last a nop batch, and the call's
// records; null on failure.
struct nop_call {
    std::vector<u32> handles;
    exec_object_entry* objects = nullptr;
    execbuffer2_args* args = nullptr;

    bool build(vyra_device* dev, u32 n)
    {
        auto* create = user_alloc<vyra_gem_create_args>(1);
        auto* map = user_alloc<vyra_cpu_map_record>(1);
        objects = user_alloc<exec_object_entry>(n);
        args = user_alloc<execbuffer2_args>(1);
        if (!create || !map || !objects || !args)
            return false;
        for (u32 i = 0; i < n; i++) {
            *create = {object_bytes, 0, 0};
            if (request(dev, code_gem_create, create, sizeof(*create)))
                return false;
            handles.push_back(create->handle);
            objects[i].handle = create->handle;
        }
        *map = {handles.back(), 0, 0, object_bytes, 0, 0};
        if (request(dev, code_cpu_map, map, sizeof(*map)))
            return false;
        *static_cast<u32*>(host_ptr(static_cast<host_addr_t>(map->user_addr))) = mi_batch_buffer_end;
        args->objects_addr = host_addr(objects);
        args->object_count = n;
        return true;
    }
    s32 run(vyra_device* dev) { return request(dev, code_execbuffer, args, sizeof(*args)); }
};

// The call's objects' bindings in the default context's address space.
std::vector<vyra_vma*> bindings_of(vyra_device* dev, const nop_call& call)
{
    std::vector<vyra_vma*> out;
    drm_file_priv* file = newest_program_file(dev);
    vyra_gem_context* ctx = vyra_gem_context_lookup(static_cast<vyra_client_record*>(file->driver_priv), 0);
    if (IS_ERR(ctx))
        return out;
    gpu_address_space* vm = ctx->vm ? ctx->vm : &to_gt(dev)->ggtt->vm;
    for (u32 h : call.handles) {
        drm_gem_obj* gem = drm_gem_handle_to_object(file, h);
        vyra_vma* vma = vyra_vma_lookup_or_create(to_vyra_gem_object(gem), vm, nullptr);
        drm_gem_object_unref(gem);
        if (IS_ERR(vma))
            break;
        out.push_back(vma);
    }
    vyra_gem_context_put(ctx);
    return out;
}

// The peer: every binding locked and pinned where it is, then let go.
int pin_directly(const std::vector<vyra_vma*>& vmas)
{
    return vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) {
        for (vyra_vma* vma : vmas) {
            int err = vyra_gem_object_lock(vma->obj, ww);
            if (err)
                return err;
        }
        size_t pinned = 0;
        int err = 0;
        for (vyra_vma* vma : vmas) {
            err = vyra_vma_bind_and_pin(vma, ww, 0, 0, PIN_USER | PIN_NOEVICT | PIN_OFFSET_FIXED | vma->node.start);
            if (err)
                break;
            pinned++;
        }
        for (size_t i = 0; i < pinned; i++)
            vyra_vma_unpin(vmas[i]);
        return err;
    });
}

void BM_ExecbufferNopCpu(benchmark::State& state, const char* name)
{
    const u32 n = static_cast<u32>(state.range(0));
    sim::machine machine(*sim::named_machine(name));
    machine.run([&] {
        vyra_device* dev = load_module();
        nop_call call;
        if (!dev || !call.build(dev, n) || call.run(dev)) {
            state.SkipWithError("the first call failed");
            return;
        }
        std::vector<vyra_vma*> vmas = bindings_of(dev, call);
        if (vmas.size() != n) {
            state.SkipWithError("no bindings to compare with");
            return;
        }
        using clock = std::chrono::steady_clock;
        clock::duration module_time{}, peer_time{};
        u64 calls = 0, sim_time = 0;
        for (auto _ : state) {
            u64 s0 = sim::machine::sim_cpu_ns();
            auto t0 = clock::now();
            s32 ret = call.run(dev);
            auto t1 = clock::now();
            u64 s1 = sim::machine::sim_cpu_ns();
            int peer = pin_directly(vmas);
            auto t2 = clock::now();
            if (ret || peer) {
                state.SkipWithError("a call failed");
                break;
            }
            // The simulated GT's handling of the submission is not the
            // module's.
            module_time += t1 - t0 - std::chrono::nanoseconds(s1 - s0);
            sim_time += s1 - s0;
            peer_time += t2 - t1;
            if (++calls % calls_between_idles == 0)
                (void)intel_gt_wait_until_idle(to_gt(dev), 1000);
        }
        if (calls) {
            double module_ns = std::chrono::duration<double, std::nano>(module_time).count() / static_cast<double>(calls);
            double peer_ns = std::chrono::duration<double, std::nano>(peer_time).count() / static_cast<double>(calls);
            state.counters["module_ns"] = module_ns;
            state.counters["peer_ns"] = peer_ns;
            state.counters["ratio"] = peer_ns ? module_ns / peer_ns : 0.0;
            state.counters["sim_ns"] = static_cast<double>(sim_time) / static_cast<double>(calls);
        }
        (void)intel_gt_wait_until_idle(to_gt(dev), 1000);
    });
}

void BM_ExecbufferPerVirtualSecond(benchmark::State& state)
{
    sim::machine machine(*sim::named_machine("laptop"));
    machine.run([&] {
        vyra_device* dev = load_module();
        nop_call call;
        if (!dev || !call.build(dev, 1) || call.run(dev)) {
            state.SkipWithError("the first call failed");
            return;
        }
        (void)intel_gt_wait_until_idle(to_gt(dev), 1000);
        u64 virtual_ns = 0, calls = 0;
        for (auto _ : state) {
            u64 v0 = zuv_clock_ns();
            for (u32 i = 0; i < calls_between_idles; i++) {
                if (call.run(dev)) {
                    state.SkipWithError("a call failed");
                    return;
                }
            }
            if (intel_gt_wait_until_idle(to_gt(dev), 1000)) {
                state.SkipWithError("the GPU did not idle");
                return;
            }
            virtual_ns += zuv_clock_ns() - v0;
            calls += calls_between_idles;
        }
        if (virtual_ns) {
            double rate = static_cast<double>(calls) * 1e9 / static_cast<double>(virtual_ns);
            double limit = 1e9 / (hw_submit_ns + hw_switch_ns);
            state.counters["per_virtual_s"] = rate;
            state.counters["limit_per_s"] = limit;
            state.counters["ratio"] = rate / limit;
        }
    });
}

}  // namespace

// A ring machine (G45), an execlists machine (Kaby Lake), gen12 (Tiger Lake).
BENCHMARK_CAPTURE(BM_ExecbufferNopCpu, laptop, "laptop")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExecbufferNopCpu, g45, "g45")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExecbufferNopCpu, laptop_tgl, "laptop-tgl")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecbufferPerVirtualSecond)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
