#pragma once
// Machines of the machine list with their GPU's description changed.
#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

// A machine of the machine folder read from its file's text as `edit`
// leaves it (through a temporary copy, removed again).
inline sim::machine_config named_machine_with_text(const std::string& name,
                                                   const std::function<void(std::string&)>& edit)
{
    std::ifstream in(sim::machines_folder() / (name + ".toml"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    edit(text);
    const auto file = std::filesystem::temp_directory_path() /
                      (name + "-variant-" + std::to_string(::getpid()) + "-" +
                       std::to_string(std::hash<std::string>{}(text)) + ".toml");
    std::ofstream(file) << text;
    auto cfg = *sim::named_machine(file.string());
    std::filesystem::remove(file);
    return cfg;
}

// The machine with `change` applied to its GPU's description; the new GPU
// function gets the machine's stolen range (64 MiB when it has none) at the
// top of RAM again.
inline sim::machine_config machine_with_gpu(sim::machine_config cfg,
                                            const std::function<void(sim::gpu::gpu_config&)>& change)
{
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

// The named machine with `change` applied to its GPU's description.
inline sim::machine_config named_machine_with_gpu(const std::string& name,
                                                  const std::function<void(sim::gpu::gpu_config&)>& change)
{
    return machine_with_gpu(*sim::named_machine(name), change);
}
