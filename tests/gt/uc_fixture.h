// The fixture of the GT's microcontroller tests: a machine with the GuC and
// HuC firmware files of its platform on its disk, and the microcontrollers
// set up as the load sets them up for a given enable_guc.
#pragma once

#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_wopcm.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include "gpu/guc.h"
#include "gpu/uc_image.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/kthread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace uc_test {

using namespace vmod;

constexpr u16 tgl_gpu = 0x9a49;
constexpr u16 tgl_bridge = 0x9a14;
constexpr const char* fw_dir = "sys/drivers/firmware/";

struct image_files {
    const char* guc;
    const char* huc;
    u8 huc_major;
    u8 huc_minor;
};

// The GuC's interrupt as the GT's handler will deliver it: the CT event
// handler, every tick, until stopped.
inline s32 guc_irq_pump(void* data)
{
    auto* ct = static_cast<vyra_guc_ct*>(data);
    while (!kthread_stop_requested()) {
        if (ct->is_enabled)
            intel_guc_ct_handle_event(ct);
        msleep(1);
    }
    return 0;
}

struct irq_pump {
    zuv_task* task;
    explicit irq_pump(vyra_guc_ct* ct) : task(kthread_spawn(guc_irq_pump, ct, -1, "guc-irq"))
    {
        if (!IS_ERR(task))
            wake_task(task);
    }
    ~irq_pump()
    {
        if (!IS_ERR(task))
            (void)kthread_stop(task);
    }
};

// What a printer writes, as text.
inline std::string dump_text(const std::function<void(drm_print_sink*)>& print)
{
    std::vector<char> text(1 << 20);
    drm_dump_window window = {text.data(), 0, static_cast<u32>(text.size() - 1), 0};
    drm_print_sink sink = drm_dump_window_sink(&window);
    print(&sink);
    return std::string(text.data(), window.offset);
}

}  // namespace uc_test

class Uc : public ggtt_test::GgttTest {
protected:
    using image_files = uc_test::image_files;

    sim::machine_config config() override
    {
        sim::gpu::gpu_config g = vyra_test::gpu_of(gpu_id);
        const image_files f = files();
        g.gt.guc.images.push_back({std::string(uc_test::fw_dir) + f.guc, {}});
        g.gt.guc.images.push_back({std::string(uc_test::fw_dir) + f.huc, {.major = f.huc_major, .minor = f.huc_minor}});
        return vyra_test::pc_with(g, bridge_id);
    }

    image_files files() const
    {
        if (gpu_id == uc_test::tgl_gpu)
            return {"vyra/tgl_guc_62.0.0.bin", "vyra/tgl_huc_7.9.3.bin", 7, 9};
        return {"vyra/kbl_guc_62.0.0.bin", "vyra/kbl_huc_4.0.0.bin", 4, 0};
    }

    sim::gpu::guc_model& guc() { return *gpu().gt().guc(); }
    vmod::u32 reg(vmod::u32 offset) { return gpu().regs().get(offset); }

    // A file of the machine's disk replaced by these bytes.
    void write_file(const std::string& rel, const std::vector<vmod::u8>& bytes)
    {
        std::filesystem::path p = machine().config().disk_dir / (std::string(uc_test::fw_dir) + rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void remove_file(const std::string& rel)
    {
        std::filesystem::remove(machine().config().disk_dir / (std::string(uc_test::fw_dir) + rel));
    }

    // body runs with the GT's microcontrollers set up for enable_guc as the
    // load does it: early set-up, MMIO set-up, the firmware fetch, the
    // WOPCM partition and the GTT's reservations. Everything is torn down
    // after it.
    void run_uc(vmod::s32 enable_guc, std::function<void(vmod::vyra_device*, vmod::vyra_uc*)> body,
                std::function<void(vmod::vyra_device*)> before = {})
    {
        run_ggtt(
            [&](vmod::vyra_device* dev) {
                vmod::vyra_gt* gt = to_gt(dev);
                vmod::vyra_uc* uc = &gt->microcontrollers;
                dev->params.enable_guc = enable_guc;
                if (before)
                    before(dev);
                dev->wopcm = {};
                intel_wopcm_init_early(dev);
                *uc = {};
                intel_uc_setup_early(uc);
                intel_uc_setup_mmio(uc);
                ASSERT_EQ(intel_ggtt_detect(dev), 0);
                ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
                intel_gt_attach_ggtt(gt, &dev->ggtt);
                intel_uc_fetch_firmwares(gt);
                intel_wopcm_partition(dev);
                ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);
                body(dev, uc);
                intel_uc_remove(uc);
                intel_uc_cleanup_firmwares(gt);
                gem_test::gem_state_drain(dev);
                intel_ggtt_teardown(dev);
                intel_ggtt_late_teardown(dev);
                gpu_memory_regions_put_all(dev);
                dev->params.enable_guc = 0;
                *uc = {};
            },
            false, vmod::DRM_DBG_CAT_DRIVER);
    }

    // The GuC's memory made and its firmware loaded and started.
    static void bring_up(vmod::vyra_uc* uc)
    {
        ASSERT_EQ(uc->ops->setup(uc), 0);
        ASSERT_EQ(uc->ops->hw_setup(uc), 0);
    }
};

