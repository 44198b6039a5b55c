// The device the older watermark families' tests run on: the GPU of the
// given id on a small PC, with memory-controller values the test fixes.
#pragma once

#include "display_support.h"

#include "gpu/gpu.h"

#include <functional>
#include <map>

namespace display_test {

template <u16 Device>
class OlderWmTest : public DisplayTest {
protected:
    sim::machine_config config() override
    {
        std::map<u32, u32> regs = registers();
        // The PCH's raw clock (MHz) that the device's early set-up reads.
        regs.emplace(0xc6204, 125);
        return vyra_test::pc_with(vyra_test::gpu_of(Device, regs));
    }
    // Memory-controller values the machine fixes.
    virtual std::map<u32, u32> registers() { return {}; }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // body with the device awake and the PCH beside it.
    void with_device(vmod::intel_pch pch, const std::function<void(vmod::vyra_device*)>& body)
    {
        run_display(
            [&] {
                vmod::vyra_device* dev = new_display_device({nullptr, pch});
                ASSERT_NE(dev, nullptr);
                with_intel_rpm(&dev->runtime_pm) body(dev);
                release_display_device();
            },
            vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
    }
};

}  // namespace display_test
