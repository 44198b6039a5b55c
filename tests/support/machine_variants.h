#pragma once
// Machines of the machine list with their GPU's description changed.
#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include <functional>
#include <memory>
#include <string>

// The named machine with `change` applied to its GPU's description; the
// new GPU function gets the machine's stolen range (64 MiB when it has
// none) at the top of RAM again.
inline sim::machine_config named_machine_with_gpu(const std::string& name,
                                                  const std::function<void(sim::gpu::gpu_config&)>& change)
{
    auto cfg = *sim::named_machine(name);
    for (auto& f : cfg.pci) {
        auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
        if (!g)
            continue;
        sim::gpu::gpu_config gc = g->config();
        change(gc);
        // The machine's own stolen size where its file set one (the oldest
        // chipsets cannot express 64 MiB).
        sim::u32 stolen = 64u << 20;
        if (!g->reserved_ram().empty())
            stolen = static_cast<sim::u32>(g->reserved_ram().front().second);
        f = std::make_shared<sim::gpu::intel_gpu>(gc);
        sim::set_intel_stolen(*cfg.pci.front(), *f, static_cast<sim::u32>((sim::u64(cfg.ram_mb) << 20) - stolen), stolen);
    }
    return cfg;
}
