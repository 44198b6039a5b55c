// One pass of each family's interrupt top half with nothing pending, as the
// host's polling thread runs it every tick, beside a plain loop of the same
// register reads (plain loads of the mapped registers): time per pass of
// each and their ratio (time_side_by_side).
//
// The module runs on one machine per process, so each family gets a child
// process of its own with its machine; the parent runs them in turn.
#include "bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace vmod;

namespace {

constexpr int passes_per_round = 256;

// A family, the machine it runs on and the status registers its top half
// reads when nothing is pending.
struct family {
    const char* name;
    u16 device;
    u16 root_port;
    std::vector<u32> status_reads;
};

const family families[] = {
    {"gen4", 0x2e22, 0x0100, {0x20a4}},
    {"vlv", 0x0f31, 0x0100, {0x44018, 0x44028, 0x1820a4}},
    {"chv", 0x22b0, 0x0100, {0x44200, 0x1820a4}},
    {"ilk", 0x0126, 0x0100, {0x44008, 0x44018, 0x44028, 0xc4008}},
    {"gen8", 0x1912, 0x0100, {0x44200}},
    {"gen11", 0x9a49, 0x9a14, {0x190010}},
};
const family* current;

// The machine of this process and the device on it: probed, the interrupt
// set-up done and interrupts on, the banks as the hardware reset them
// (nothing pending), a wakelock held throughout. The top half is called
// directly: no polling thread runs beside the benchmark.
struct irq_machine {
    std::unique_ptr<sim::machine> machine;
    std::unique_ptr<vyra_device> dev;
};

irq_machine& the_machine()
{
    static irq_machine m;
    if (m.machine)
        return m;
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    sim::gpu::gpu_config g;
    g.device = current->device;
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
        intel_irq_setup(d);
        d->irq.interrupts_on = true;
    });
    return m;
}

void BM_TopHalfNothingPending(benchmark::State& state)
{
    irq_machine& m = the_machine();
    vyra_device* dev = m.dev.get();
    if (!dev->uncore.regs || !dev->irq.family) {
        state.SkipWithError("the device could not be set up");
        return;
    }
    irq_handler_fn top_half = dev->irq.family->top_half;
    const std::vector<u32>& regs = current->status_reads;
    u32 handled = 0;
    m.machine->run([&] {
        time_side_by_side(
            state,
            [&]() -> uint64_t {
                for (int i = 0; i < passes_per_round; i++)
                    handled += static_cast<u32>(top_half(0, dev));
                return passes_per_round;
            },
            [&]() -> uint64_t {
                u32 sum = 0;
                for (int i = 0; i < passes_per_round; i++)
                    for (u32 offset : regs)
                        sum |= intel_uncore_read_fw(&dev->uncore, vyra_reg(offset));
                benchmark::DoNotOptimize(sum);
                return passes_per_round;
            });
    });
    if (handled)
        state.SkipWithError("a pass found something pending");
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    for (const family& f : families) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            current = &f;
            benchmark::Initialize(&argc, argv);
            if (benchmark::ReportUnrecognizedArguments(argc, argv))
                _exit(1);
            benchmark::RegisterBenchmark((std::string(f.name) + "/TopHalfNothingPending").c_str(),
                                         BM_TopHalfNothingPending);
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
