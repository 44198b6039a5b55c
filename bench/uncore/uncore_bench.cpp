// Register access through the accessor table of graphics versions 9 and 12
// on the simulated GPU, beside a plain load or store of the same register
// (the register file read directly): time per access, and the module's
// share (the accessor's less the plain access's). Google Benchmark's
// --benchmark_perf_counters=INSTRUCTIONS adds instruction counts where the
// library and the processor support them.
//
// The module runs on one machine per process, so each platform gets a
// child process of its own with its machine; the parent runs them in turn.
#include "bench_device.h"
#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace vmod;

namespace {

constexpr u32 gt_reg = 0x2034;       // a render register: forcewake range, not shadowed
constexpr u32 display_reg = 0x64040;  // above the GT
constexpr int accesses_per_round = 256;

struct platform {
    const char* name;
    u16 device;
    u16 root_port;
};

const platform platforms[] = {{"gen9", 0x1912, 0x0100}, {"gen12", 0x9a49, 0x9a14}};
const platform* current;

// The machine of this process and the device probed on it: the register
// window mapped, the accessor table chosen, a wakelock held throughout.
struct probed_machine {
    std::unique_ptr<sim::machine> machine;
    std::unique_ptr<vyra_device> dev;
};

probed_machine& the_machine()
{
    static probed_machine m;
    if (m.machine)
        return m;
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    sim::gpu::gpu_config g;
    g.device = current->device;
    g.registers[display_reg] = 0x3;
    cfg.pci = {sim::make_host_bridge(current->root_port), std::make_shared<sim::gpu::intel_gpu>(g)};
    m.machine = std::make_unique<sim::machine>(cfg);
    m.dev = std::make_unique<vyra_device>();
    m.machine->run([&] {
        if (zuv_runtime_init(nullptr))
            return;
        vyra_device* d = m.dev.get();
        zuv_pci_dev* pdev = pci_dev_lookup(0, 2 << 3);
        d->drm.driver_features = ~0u;
        if (!bench_device_map(d, pdev, pci_id_table_match(vyra_pci_id_table, pdev)))
            return;
    });
    return m;
}

// One side of a benchmark: the time its rounds took.
struct side {
    std::chrono::nanoseconds elapsed{0};

    template <typename Round>
    void run(intel_uncore_unit* u, Round round)
    {
        auto t0 = std::chrono::steady_clock::now();
        round(u);
        elapsed += std::chrono::steady_clock::now() - t0;
    }
};

// The accessor's round and the plain round in turns on the machine;
// reports both per access and the module's share (their difference), in
// nanoseconds.
template <typename TableRound, typename PlainRound>
void measure(benchmark::State& state, TableRound table, PlainRound plain)
{
    probed_machine& m = the_machine();
    if (!m.dev->uncore.regs) {
        state.SkipWithError("the register window could not be set up");
        return;
    }
    side t, p;
    m.machine->run([&] {
        for (auto _ : state) {
            t.run(&m.dev->uncore, table);
            p.run(&m.dev->uncore, plain);
        }
    });
    const double n = static_cast<double>(state.iterations()) * accesses_per_round;
    state.counters["table_ns"] = static_cast<double>(t.elapsed.count()) / n;
    state.counters["plain_ns"] = static_cast<double>(p.elapsed.count()) / n;
    state.counters["module_ns"] = static_cast<double>((t.elapsed - p.elapsed).count()) / n;
}

void BM_Read(benchmark::State& state, vyra_reg reg)
{
    measure(
        state,
        [reg](intel_uncore_unit* u) {
            for (int i = 0; i < accesses_per_round; i++)
                benchmark::DoNotOptimize(intel_uncore_read(u, reg));
        },
        [reg](intel_uncore_unit* u) {
            for (int i = 0; i < accesses_per_round; i++)
                benchmark::DoNotOptimize(intel_uncore_read_fw(u, reg));
        });
}

void BM_Write(benchmark::State& state, vyra_reg reg)
{
    measure(
        state,
        [reg](intel_uncore_unit* u) {
            for (int i = 0; i < accesses_per_round; i++)
                intel_uncore_write(u, reg, static_cast<u32>(i));
        },
        [reg](intel_uncore_unit* u) {
            for (int i = 0; i < accesses_per_round; i++)
                intel_uncore_write_fw(u, reg, static_cast<u32>(i));
        });
}

void register_benchmarks()
{
    const std::string p = current->name;
    benchmark::RegisterBenchmark((p + "/Read/gt").c_str(), BM_Read, vyra_reg(gt_reg));
    benchmark::RegisterBenchmark((p + "/Write/gt").c_str(), BM_Write, vyra_reg(gt_reg));
    benchmark::RegisterBenchmark((p + "/Read/display").c_str(), BM_Read, vyra_reg(display_reg));
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    for (const platform& p : platforms) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            current = &p;
            benchmark::Initialize(&argc, argv);
            if (benchmark::ReportUnrecognizedArguments(argc, argv))
                _exit(1);
            register_benchmarks();
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            std::fflush(stdout);
            _exit(0);
        }
        int child = 0;
        waitpid(pid, &child, 0);
        if (!WIFEXITED(child) || WEXITSTATUS(child) != 0)
            status = 1;
    }
    return status;
}
