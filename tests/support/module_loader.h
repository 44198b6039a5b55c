// Loads the module the way the host's loader does: the command line in a
// kernel heap block, the entry called on a thread of a "loader" process.
#pragma once

#include "support/sim_test.h"

#include "host/machines.h"

#include <vyra515/zuv_driver.h>

#include <quarnevel/host.h>

#include <cstring>

// Calls the module entry from the running simulated thread.
inline vmod::u32 call_module_entry(const char* cmdline, vmod::u32 reason = 1)
{
    if (!cmdline)
        return module_entry(reason, nullptr);
    auto* text = static_cast<char*>(KernelAlloc(static_cast<vmod::u32>(std::strlen(cmdline) + 1)));
    std::strcpy(text, cmdline);
    vmod::u32 handle = module_entry(reason, text);
    KernelFree(text);
    return handle;
}

// A machine on which tests load the module.
class ModuleTest : public SimTest {
protected:
    sim::machine_config config() override { return *sim::named_machine(machine_name()); }
    virtual const char* machine_name() { return "laptop"; }

    // Loads the module with this command line; returns the service handle.
    vmod::u32 load(const char* cmdline, vmod::u32 reason = 1)
    {
        vmod::u32 handle = 0;
        run([&] { handle = call_module_entry(cmdline, reason); }, "loader");
        return handle;
    }
};
