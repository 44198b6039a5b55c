// A machine with a GPU, and register access through the host's mapping of
// BAR 0, as a driver makes it.
#pragma once

#include "support/sim_test.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <functional>
#include <string>

namespace gpu_test {

using vmod::host_page_size;
using vmod::host_pg_kernel_rw;
using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

constexpr u32 bar0 = 0xf0000000;
constexpr u32 aperture = 0xe0000000;
constexpr u32 gpu_devfn = 2 << 3;
constexpr u32 gpu_line = 11;

// A PC with only a host bridge and a GPU of this configuration.
inline sim::machine_config pc_with(const sim::gpu::gpu_config& g)
{
    sim::machine_config cfg;
    cfg.pci = {sim::make_host_bridge(0x0100), std::make_shared<sim::gpu::intel_gpu>(g)};
    return cfg;
}

// A PC with only a host bridge and a GPU of this device id.
inline sim::machine_config pc_with_device(u16 device)
{
    sim::gpu::gpu_config g;
    g.device = device;
    return pc_with(g);
}

// A PC with a GPU of this device id, with the power-well and PLL-lock
// delays a test waits out.
inline sim::machine_config pc_with_device(u16 device, u64 power_well_ns, u64 pll_lock_ns)
{
    sim::gpu::gpu_config g;
    g.device = device;
    g.power_well_ns = power_well_ns;
    g.display.pll_lock_ns = pll_lock_ns;
    return pc_with(g);
}

// The named machine with changes to its GPU's configuration.
inline sim::machine_config named_with(const std::string& name, const std::function<void(sim::gpu::gpu_config&)>& change)
{
    auto cfg = *sim::named_machine(name);
    for (auto& f : cfg.pci) {
        auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
        if (!g)
            continue;
        auto gc = g->config();
        change(gc);
        f = std::make_shared<sim::gpu::intel_gpu>(gc);
        // The stolen-memory registers and reservation go with the new function.
        auto& host = *cfg.pci.front();
        sim::set_intel_stolen(host, *f, static_cast<u32>((cfg.ram_mb - 64) << 20), 64u << 20);
    }
    return cfg;
}

// One register write of a sequence a test replays.
struct reg_write {
    u32 offset, value;
};

class GpuTest : public SimTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // Inside run(): maps the register half of BAR 0.
    void map_registers(u32 bytes = 2u << 20)
    {
        regs_ = static_cast<volatile u8*>(MapIoMem(bar0, bytes, host_pg_kernel_rw));
        ASSERT_NE(regs_, nullptr);
    }
    u32 rd(u32 offset) { return cpu_mmio_read32(regs_ + offset); }
    void wr(u32 offset, u32 value) { cpu_mmio_write32(regs_ + offset, value); }
    // One IOSF sideband transfer (VALLEYVIEW, CHERRYVIEW) as a driver makes
    // it: opcode 0/1 DPIO read/write, 6/7 register read/write; the value
    // read (or the data register after a write).
    u32 iosf(u32 opcode, u32 port, u32 reg, u32 value = 0)
    {
        constexpr u32 doorbell = 0x182100, data = 0x182104, addr = 0x182108;
        wr(addr, reg);
        wr(data, value);
        wr(doorbell, opcode << 16 | port << 8 | 0xf0 | 1);
        while (rd(doorbell) & 1)
            cpu_pause();
        return rd(data);
    }
    u32 iosf_read(u32 port, u32 reg) { return iosf(port == 0x12 || port == 0x1a ? 0 : 6, port, reg); }
    void iosf_write(u32 port, u32 reg, u32 value) { iosf(port == 0x12 || port == 0x1a ? 1 : 7, port, reg, value); }

    // Busy-waits on the virtual clock.
    void wait_ns(u64 ns)
    {
        u64 end = GetClockNs() + ns;
        while (GetClockNs() < end)
            cpu_pause();
    }

    volatile u8* regs_ = nullptr;
};

}  // namespace gpu_test
