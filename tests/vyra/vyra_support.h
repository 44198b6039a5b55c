// The driver's early probe on a simulated machine: the device record, the
// matched record and device id, the platform mask, runtime PM, the register
// window and the runtime information, in the order the driver load takes
// them.
#pragma once

#include "machine_jobs.h"

#include "support/sim_test.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <quarnevel/host.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>
#include <vyra515/zuv_driver.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyra_test {

using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

constexpr u32 gpu_devfn = 2 << 3;

// A small PC with a host bridge of this id and one GPU.
inline sim::machine_config pc_with(const sim::gpu::gpu_config& g, u16 host_bridge = 0x0100)
{
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    cfg.screen.width = 320;
    cfg.screen.height = 200;
    cfg.pci = {sim::make_host_bridge(host_bridge), std::make_shared<sim::gpu::intel_gpu>(g)};
    return cfg;
}

inline sim::gpu::gpu_config gpu_of(u16 device, std::map<u32, u32> registers = {})
{
    sim::gpu::gpu_config g;
    g.device = device;
    g.registers = std::move(registers);
    return g;
}

// What probe decides before it touches registers.
struct probe_setup {
    vmod::intel_pch pch = vmod::PCH_NONE;
    vmod::u8 display_step = 0;
    bool vgpu = false;
    vmod::s32 mmio_debug = 0;
};

// Runs inside a machine thread: starts the runtime and probes the GPU at
// 0:2.0 as far as the runtime information. The device record lives as long
// as the test.
class early_probe {
public:
    // "" when every step went through, else what failed.
    std::string run(const probe_setup& s = {}, bool finish = true)
    {
        if (vmod::zuv_runtime_init(nullptr) != 0)
            return "runtime start-up";
        vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, gpu_devfn);
        if (!pdev)
            return "no GPU in the PCI view";
        const vmod::pci_id_row* row = vmod::pci_id_table_match(vmod::vyra_pci_id_table, pdev);
        if (!row)
            return "no row matches the GPU";
        matched = reinterpret_cast<const vmod::device_info_record*>(row->driver_data);

        dev = std::make_unique<vmod::vyra_device>();
        dev->drm.driver_features = ~0u;
        dev->pdev = pdev;
        dev->params = vmod::vyra_params;
        vmod::mutex_setup(&dev->sb_lock, "sb_lock", nullptr);
        dev->params.mmio_debug = s.mmio_debug;
        dev->__info = *matched;
        dev->__runtime.device_id = pdev->device;
        dev->pch_type = s.pch;
        dev->vgpu_active = s.vgpu;
        vmod::intel_device_info_set_subplatform(dev.get());
        dev->__runtime.step.display_step = s.display_step;
        vmod::intel_rpm_setup_early(&dev->runtime_pm);
        vmod::intel_uncore_bind_device(&dev->uncore, dev.get());
        vmod::uncore_mmio_debug_setup(&dev->mmio_debug);
        if (before_mmio_setup)
            before_mmio_setup();
        if (int err = vmod::intel_uncore_mmio_setup(&dev->uncore))
            return "register window: " + std::to_string(err);
        if (finish) {
            with_intel_rpm(&dev->runtime_pm) vmod::intel_device_info_finish_runtime(dev.get());
        }
        return "";
    }

    vmod::intel_uncore_unit* uncore() { return &dev->uncore; }

    // Runs right before the register window is set up.
    std::function<void()> before_mmio_setup;

    const vmod::device_info_record* matched = nullptr;
    std::unique_ptr<vmod::vyra_device> dev;
};

// What display initialisation sets up before the display core comes up:
// the CD clock hooks and the GMBUS lock that a CD clock change takes.
inline void display_core_prerequisites(vmod::vyra_device* dev)
{
    vmod::mutex_setup(&dev->gmbus_mutex, "gmbus_mutex", nullptr);
    vmod::intel_cdclk_select_hooks(dev);
}

// The display's hardware initialisation as the load runs it: the
// prerequisites, then the power domains' hardware under the load's
// runtime-PM reference.
inline void display_power_init_hw(vmod::vyra_device* dev, bool resume = false)
{
    display_core_prerequisites(dev);
    with_intel_rpm(&dev->runtime_pm) vmod::intel_power_domains_init_hw(dev, resume);
}

// Debug lines of the driver category reach the board.
inline void show_driver_debug()
{
    vmod::zuv515_debug = vmod::DRM_DBG_CAT_DRIVER;
    vmod::zuv_log_set_level(7);
}

// What an early probe left.
struct probe_outcome {
    char error[120];
    vmod::device_info_record info;
    vmod::runtime_info_record rt;
    u32 features;
    char board[2400];  // the end of the debug board
};

struct probe_job {
    sim::machine_config machine;
    probe_setup setup;
};

// Each job's machine, probed as far as the runtime information with driver
// debug lines on.
inline std::vector<machine_outcome<probe_outcome>> probe_on_machines(const std::vector<probe_job>& jobs)
{
    return run_on_machines<probe_outcome>(
        jobs.size(), [&](size_t i) { return jobs[i].machine; },
        [&](size_t i, sim::machine& m, probe_outcome& r) {
            show_driver_debug();
            early_probe probe;
            std::string err = probe.run(jobs[i].setup);
            std::snprintf(r.error, sizeof(r.error), "%s", err.c_str());
            if (err.empty()) {
                r.info = probe.dev->__info;
                r.rt = probe.dev->__runtime;
                r.features = probe.dev->drm.driver_features;
            }
            const std::string& text = m.debug_board().text();
            size_t keep = std::min(text.size(), sizeof(r.board) - 1);
            std::memcpy(r.board, text.data() + text.size() - keep, keep);
        });
}

// A forcewake that always succeeds and remembers what it woke.
inline u32 fw_woken;
inline void recording_fw_get(vmod::intel_uncore_unit* u, u32 domains)
{
    fw_woken |= domains;
    u->fw_domains_awake |= domains;
}

// The domains one access woke, starting with every domain asleep.
inline u32 woken_by(vmod::intel_uncore_unit* u, bool write, u32 offset)
{
    u->fw_domains_awake = 0;
    fw_woken = 0;
    with_intel_rpm(u->rpm)
    {
        if (write)
            vmod::intel_uncore_write(u, vmod::vyra_reg(offset), 0);
        else
            (void)vmod::intel_uncore_read(u, vmod::vyra_reg(offset));
    }
    return fw_woken;
}

class VyraTest : public SimTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // Inside run(): the early probe, which must go through.
    void probe_now(const probe_setup& s = {}) { ASSERT_EQ(probe.run(s), ""); }
    vmod::intel_uncore_unit* uncore() { return probe.uncore(); }
    vmod::vyra_device* dev() { return probe.dev.get(); }

    // The driver's accesses of one register, from the register file's trace.
    std::vector<sim::gpu::reg_access> accesses_of(u32 offset)
    {
        std::vector<sim::gpu::reg_access> out;
        for (auto& a : gpu().regs().trace())
            if (a.offset == offset)
                out.push_back(a);
        return out;
    }

    early_probe probe;
};

// A test on a small PC with one GPU of this id.
template <u16 Device, u16 RootPort = 0x0100>
class OnDevice : public VyraTest {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(Device), RootPort); }
};

// The same for each device id the parameters give.
class OnEachDevice : public VyraTest, public testing::WithParamInterface<u16> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam()), 0x9a14); }
};

// A parameter's description as a test name: letters and digits, the rest
// turned into underscores.
inline std::string test_name(std::string text)
{
    for (char& ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

}  // namespace vyra_test
