// What the display-core initialisation tests share: a device on a machine
// of the chosen GPU, brought up as the load brings up display power (the
// CD clock hooks, the domains, their hardware under a wakeref), and the
// registers of the simulated GPU by offset.
#pragma once

#include "display_support.h"

#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"

#include <functional>
#include <string>
#include <vector>

namespace core_init_test {

using vmod::u16;
using vmod::u32;

constexpr u32 ci_dc_state_en = 0x45504;
constexpr u32 ci_dc_state_debug = 0x45520;
constexpr u32 ci_pwr_well_driver = 0x45404;
constexpr u32 ci_dbuf_ctl_s0 = 0x45008;
constexpr u32 ci_dbuf_ctl_s1 = 0x44fe8;
constexpr u32 ci_dbuf_request = 1u << 31;
constexpr u32 ci_dbuf_state = 1u << 30;
constexpr u32 ci_cdclk_ctl = 0x46000;
constexpr u32 ci_dmc_program = 0x80000;
constexpr u32 ci_dmc_htp = 0x8f004;
constexpr u32 ci_dmc_ssp_base = 0x8f074;
constexpr u32 ci_combo_phy_base[] = {0x162000, 0x6c000, 0x160000};
constexpr u32 ci_phy_misc(u32 phy) { return 0x64c00 + 4 * phy; }

constexpr u16 ci_kbl_gpu = 0x5916;
constexpr u16 ci_tgl_gpu = 0x9a49;
constexpr u16 ci_adlp_gpu = 0x46a6;
constexpr u16 ci_tgl_bridge = 0x9a14;

template <u16 Gpu, u16 Bridge = 0x0100>
class CoreOn : public display_test::DisplayTest {
public:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }

protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(Gpu), Bridge); }

    // body runs once the display power is up as the load leaves it (INIT
    // still held); `before` runs on the device before that.
    void with_core(const std::function<void(vmod::vyra_device*)>& body,
                   const std::function<void(vmod::vyra_device*)>& before = {},
                   u32 mask = vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER)
    {
        run_with_crtcs(
            [&](vmod::vyra_device* dev) {
                gpu().regs().record_trace(true, true);
                if (before)
                    before(dev);
                ASSERT_EQ(vmod::intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                body(dev);
                vmod::intel_dmc_free_payloads(&dev->dmc);
                vmod::intel_power_domains_cleanup(dev);
            },
            {}, mask);
    }

    // The driver's writes from trace index `from` on.
    std::vector<sim::gpu::reg_access> writes_from(size_t from)
    {
        std::vector<sim::gpu::reg_access> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write)
                out.push_back(t[i]);
        return out;
    }
    size_t trace_mark() { return gpu().regs().trace().size(); }

    // A firmware file where the runtime looks first.
    void put_firmware(const std::string& name, const std::vector<vmod::u8>& bytes)
    {
        ASSERT_TRUE(machine().drive().put("/quarnevel/drivers/gpu/firmware/" + name, bytes)) << name;
    }
};

}  // namespace core_init_test
