#pragma once
// Machines of the machine list with their GPU's description changed.
#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include <functional>
#include <memory>
#include <string>

// The named machine with `change` applied to its GPU's description; the
// new GPU function gets the 64 MiB stolen range at the top of RAM again.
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
        f = std::make_shared<sim::gpu::intel_gpu>(gc);
        sim::set_intel_stolen(*cfg.pci.front(), *f, static_cast<sim::u32>((cfg.ram_mb - 64) << 20), 64u << 20);
    }
    return cfg;
}
