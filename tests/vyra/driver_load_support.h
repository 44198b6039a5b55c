// The driver's load on a named machine, and what it leaves taken: shared
// by the tests of the load and of its failures.
#pragma once

#include "machine_jobs.h"

#include "support/module_loader.h"

#include "host/display.h"
#include "host/machines.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"

#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace driver_load_support {

using namespace vmod;

constexpr u32 load_gpu_devfn = 2 << 3;

struct load_outcome {
    bool bound;           // the GPU's PCI device has the driver's record
    bool release_armed;   // the load went to its last step
    bool pci_enabled;     // the driver's enable of the PCI device stands
    bool desktop_kept;    // the host shows its own framebuffer again
    u32 wakeref_count;
    u32 features;
    std::string board;
};

// The module's entry on a named machine with driver debug lines on; body
// runs on the loaded device (null when none was bound) before the entry's
// thread ends.
inline load_outcome load_on(const std::string& name, u32 inject_step = 0,
                     const std::function<void(vyra_device*)>& body = nullptr)
{
    std::vector<machine_outcome<load_outcome>> r = run_on_machines<load_outcome>(
        1, [&](size_t) { return *sim::named_machine(name); },
        [&](size_t, sim::machine& m, load_outcome& out) {
            vyra_params.inject_probe_failure = inject_step;
            (void)call_module_entry("-v7 -d2");
            zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            out.bound = dev != nullptr;
            if (dev) {
                out.release_armed = dev->release_armed;
                out.wakeref_count = dev->runtime_pm.wakeref_count;
                out.features = dev->drm.driver_features;
            }
            out.pci_enabled = pdev && pdev->enable_cnt;
            out.desktop_kept = m.screen().rec()->current_fb == m.screen().boot_framebuffer();
            if (body)
                body(dev);
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << name << ": " << r[0].failure;
    return r[0].result;
}

inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// What the host and the byte allocator have handed out: a failed load
// gives all of it back.
struct memory_taken {
    u32 class_objects;
    u32 free_pages;
    size_t kernel_spaces;
};

inline memory_taken memory_now()
{
    sim::memory& mem = sim::machine::current().mem();
    // Pages that back the page records stay once taken.
    return {kmalloc_class_objects_live(), mem.free_pages() + zuv_page_array_backed_pages(), mem.kernel_space_ranges()};
}

// The PCI driver registered again: the PCI core probes the GPU, and on a
// failure unbinds it, giving back what the device's managed records hold.
inline s32 probe_again(void*)
{
    int err = vyra_pci_driver_attach();
    vyra_pci_driver_detach();
    return err;
}

}  // namespace driver_load_support
