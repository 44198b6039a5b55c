// What the DRM core tests share: the laptop with the runtime and the core
// started, a driver description with the driver's values whose hooks note
// what they are called with (and plain dumb buffers of the core), and a
// device of it on the laptop's GPU.
#pragma once

#include "support/sim_test.h"

#include "host/machines.h"

#include <drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h>
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A printer that keeps what it is given.
struct capture_sink {
    std::string text;
    vmod::drm_print_sink sink;
    capture_sink()
        : sink{[](vmod::drm_print_sink* p, vmod::va_format* vaf) {
                   char buf[256];
                   vmod::str_printf(buf, sizeof buf, "%pV", vaf);
                   static_cast<capture_sink*>(p->arg)->text += buf;
               },
               nullptr, this, nullptr}
    {
    }
};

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

// Dumb buffers of the core's tests: plain memory-backed objects of the
// core (the driver's own need its device record and memory regions, which
// these devices do not have), shared through the driver's export hook.
// That hook reads the driver's record around the base: each object is one,
// zeroed, with a backing store that has no operations. The pitch is the
// row rounded up to 64 bytes.
inline void core_test_dumb_free(vmod::drm_gem_obj* obj)
{
    vmod::drm_gem_object_base_release(obj);
    vmod::kfree(vmod::to_vyra_gem_object(obj));
}

inline const vmod::vyra_gem_backing_ops core_test_dumb_store = {};

inline const vmod::drm_gem_obj_funcs core_test_dumb_funcs = [] {
    vmod::drm_gem_obj_funcs f{};
    f.free = core_test_dumb_free;
    f.export_buf = vmod::vyra_gem_prime_export;
    return f;
}();

inline int core_test_dumb_create(vmod::drm_file_priv* file, vmod::drm_dev* dev, vmod::drm_dumb_create_args* args)
{
    using namespace vmod;
    args->pitch = (args->width * ((args->bpp + 7) / 8) + 63) & ~63u;
    args->size = (u64{args->pitch} * args->height + 4095) & ~u64{4095};
    auto* record = static_cast<drm_vyra_gem_object*>(kzalloc(sizeof(drm_vyra_gem_object), ALLOC_KERNEL));
    if (!record)
        return -ENOMEM;
    record->ops = &core_test_dumb_store;
    drm_gem_obj* obj = &record->base;
    obj->funcs = &core_test_dumb_funcs;
    int ret = drm_gem_object_init_shmem(dev, obj, static_cast<u32>(args->size));
    if (!ret)
        ret = drm_gem_handle_new(file, obj, &args->handle);
    // The handle holds the object now, or nothing does.
    drm_gem_object_unref(obj);
    return ret;
}

// The driver's own description with hooks that note their calls.
inline vmod::drm_driver_desc test_driver()
{
    vmod::drm_driver_desc d = vmod::vyra_drm_driver_desc;
    d.open = test_open;
    d.postclose = test_postclose;
    d.lastclose = test_lastclose;
    d.release = test_release;
    d.dumb_create = core_test_dumb_create;
    // Its objects are the core's own: the core maps them.
    d.dumb_map_offset = vmod::drm_gem_dumb_offset_generic;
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

    // A device of the test driver on the GPU with its mode configuration
    // (as the driver's load makes it), set up but not registered.
    vmod::drm_dev* new_device()
    {
        void* rec = vmod::drm_dev_alloc_embedded(&gpu()->dev, &desc, sizeof(test_device), offsetof(test_device, drm));
        EXPECT_FALSE(vmod::IS_ERR(rec)) << vmod::PTR_ERR(rec);
        if (vmod::IS_ERR(rec))
            return nullptr;
        auto* t = static_cast<test_device*>(rec);
        t->canary = test_canary;
        EXPECT_EQ(vmod::drm_mode_config_setup(&t->drm), 0);
        return &t->drm;
    }

    // Lets go of the GPU's managed resources, among them the reference
    // that holds the device.
    static void release_gpu_resources() { vmod::devres_release_all(&gpu()->dev); }

    vmod::drm_driver_desc desc;
};
