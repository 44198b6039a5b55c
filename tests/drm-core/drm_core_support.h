// What the DRM core tests share: the laptop with the runtime and the core
// started, a driver description with the driver's values whose hooks note
// what they are called with, and a device of it on the laptop's GPU.
#pragma once

#include "support/sim_test.h"

#include "host/machines.h"

#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the test driver's hooks saw, in order.
inline std::vector<std::string> hook_trace;
inline int open_hook_result;
inline vmod::drm_file_priv* last_opened;

inline int test_open(vmod::drm_dev*, vmod::drm_file_priv* file)
{
    hook_trace.push_back("open");
    last_opened = file;
    return open_hook_result;
}
inline void test_postclose(vmod::drm_dev*, vmod::drm_file_priv*) { hook_trace.push_back("postclose"); }
inline void test_lastclose(vmod::drm_dev*) { hook_trace.push_back("lastclose"); }
inline void test_release(vmod::drm_dev*) { hook_trace.push_back("release"); }

// The driver's own description with hooks that note their calls.
inline vmod::drm_driver_desc test_driver()
{
    vmod::drm_driver_desc d = vmod::vyra_drm_driver_desc;
    d.open = test_open;
    d.postclose = test_postclose;
    d.lastclose = test_lastclose;
    d.release = test_release;
    return d;
}

// A driver record with the DRM device inside, not at its start.
struct test_device {
    vmod::u32 canary;
    vmod::drm_dev drm;
};
inline constexpr vmod::u32 test_canary = 0x5a5aa5a5;

class DrmCoreTest : public SimTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    void SetUp() override
    {
        SimTest::SetUp();
        hook_trace.clear();
        open_hook_result = 0;
        desc = test_driver();
    }

    // Runs body with the runtime started, debug lines of the mask's
    // categories on the board, and the DRM core up; the core goes after.
    void run_core(std::function<void()> body, vmod::u32 mask = vmod::DRM_DBG_CAT_CORE)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_runtime_init(nullptr), 0);
            vmod::zuv_log_set_level(7);
            vmod::zuv515_debug = mask;
            ASSERT_EQ(vmod::drm_subsystem_init(), 0);
            body();
            vmod::drm_core_teardown();
            vmod::zuv515_debug = 0;
        });
    }

    // The laptop's GPU, 0000:00:02.0.
    static vmod::zuv_pci_dev* gpu()
    {
        for (vmod::zuv_pci_dev* p = vmod::pci_dev_find_by_id(0x8086, vmod::pci_any_id, nullptr); p;
             p = vmod::pci_dev_find_by_id(0x8086, vmod::pci_any_id, p))
            if (p->devfn == vmod::pci_devfn(2, 0))
                return p;
        return nullptr;
    }

    // A device of the test driver on the GPU, set up but not registered.
    vmod::drm_dev* new_device()
    {
        void* rec = vmod::drm_dev_alloc_embedded(&gpu()->dev, &desc, sizeof(test_device), offsetof(test_device, drm));
        EXPECT_FALSE(vmod::IS_ERR(rec)) << vmod::PTR_ERR(rec);
        if (vmod::IS_ERR(rec))
            return nullptr;
        auto* t = static_cast<test_device*>(rec);
        t->canary = test_canary;
        return &t->drm;
    }

    // Lets go of the GPU's managed resources, among them the reference
    // that holds the device.
    static void release_gpu_resources() { vmod::devres_release_all(&gpu()->dev); }

    vmod::drm_driver_desc desc;
};
