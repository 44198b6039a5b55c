// What the display core tests share: a device record of the driver on the
// machine's GPU as early probe leaves it (register window, platform and
// runtime information), with its DRM device, a mode configuration that
// uses the driver's atomic state hooks, and the display's device records.
#pragma once

#include "drivers/gpu/drm/vyra/intel_step.h"

#include "vyra/vyra_support.h"

#include "support/sim_test.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_drv.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <runtime/printk_file.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace display_test {

using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

// The driver's configuration hooks for its atomic updates.
inline const vmod::drm_kms_config_funcs display_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.atomic_state_alloc = vmod::display_atomic_state_alloc;
    f.atomic_state_clear = vmod::display_atomic_state_clear;
    f.atomic_state_free = vmod::display_atomic_state_free;
    return f;
}();

// The commit works of the device have run: the tails, their cleanups and
// the deferred frees.
inline void display_commit_flush(vmod::vyra_device* dev)
{
    vmod::workqueue_wait_idle(dev->display_core.modeset_wq);
    vmod::workqueue_wait_idle(dev->display_core.flip_wq);
    vmod::workqueue_wait_idle(vmod::system_highpri_wq);
    vmod::flush_work(&dev->display_core.free_work);
}

// What the device is built as: the record the PCI id table picked for the
// GPU, or another record (for tables that only read the record; the
// registers stay the machine GPU's).
struct device_setup {
    const vmod::device_info_record* info = nullptr;
    vmod::intel_pch pch = vmod::PCH_NONE;
    // Sprites per pipe of another record (its runtime information is not
    // read from the GPU).
    vmod::u8 sprites_per_pipe = 0;
};

// The device new_display_device made last, while it lives.
inline vmod::vyra_device* display_test_device;

// The commit works of that device have run.
inline void display_commit_flush() { display_commit_flush(display_test_device); }

// The commits' works end, then their queues go.
inline void display_commit_queues_release(void* data)
{
    auto* dev = static_cast<vmod::vyra_device*>(data);
    display_commit_flush(dev);
    vmod::intel_display_commit_queues_destroy(dev);
    if (display_test_device == dev)
        display_test_device = nullptr;
}

// Inside a machine thread with the runtime and the DRM core started: the
// driver's device record on the GPU at 0:2.0, or null after a failed
// assertion. It goes with release_display_device.
inline vmod::vyra_device* new_display_device(const device_setup& s = {})
{
    vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, vyra_test::gpu_devfn);
    EXPECT_NE(pdev, nullptr);
    if (!pdev)
        return nullptr;
    const vmod::pci_id_row* row = vmod::pci_id_table_match(vmod::vyra_pci_id_table, pdev);
    EXPECT_NE(row, nullptr);
    if (!row)
        return nullptr;
    void* rec = vmod::drm_dev_alloc_embedded(&pdev->dev, &vmod::vyra_drm_driver_desc, sizeof(vmod::vyra_device),
                                             offsetof(vmod::vyra_device, drm));
    EXPECT_FALSE(vmod::IS_ERR(rec));
    if (vmod::IS_ERR(rec))
        return nullptr;
    auto* dev = static_cast<vmod::vyra_device*>(rec);
    dev->pdev = pdev;
    dev->params = vmod::vyra_params;
    vmod::mutex_setup(&dev->sb_lock, "sb_lock", nullptr);
    vmod::mutex_setup(&dev->wm.wm_mutex, "&dev_priv->wm.wm_mutex", nullptr);
    dev->__info = s.info ? *s.info : *reinterpret_cast<const vmod::device_info_record*>(row->driver_data);
    dev->__runtime.device_id = pdev->device;
    dev->pch_type = s.pch;
    if (s.info) {
        // Only the platform bit: the subplatform tables follow the GPU's id.
        const vmod::intel_platform p = s.info->platform;
        dev->__runtime.platform_mask[vmod::intel_platform_mask_word(p)] = vmod::intel_platform_mask_bit(p);
        // No revision to read: the newest steppings (a test sets its own).
        dev->__runtime.step.gt_step = vmod::STEP_FUTURE;
        dev->__runtime.step.display_step = vmod::STEP_FUTURE;
        for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
            if (s.info->pipe_mask & (1u << p))
                dev->__runtime.num_sprites[p] = s.sprites_per_pipe;
    } else {
        vmod::intel_device_info_set_subplatform(dev);
        vmod::intel_step_setup(dev);
    }
    vmod::intel_rpm_setup_early(&dev->runtime_pm);
    vmod::intel_uncore_bind_device(&dev->uncore, dev);
    vmod::uncore_mmio_debug_setup(&dev->mmio_debug);
    // Another platform's record is only read, never run on the GPU.
    if (!s.info) {
        EXPECT_EQ(vmod::intel_uncore_mmio_setup(&dev->uncore), 0);
        with_intel_rpm(&dev->runtime_pm) vmod::intel_device_info_finish_runtime(dev);
    }

    vmod::list_init(&dev->display_core.global_obj_list);
    // The commit queues and the deferred free list, as display
    // initialisation sets them up; they go before the device does.
    vmod::llist_init(&dev->display_core.free_list);
    vmod::work_item_setup(&dev->display_core.free_work, vmod::intel_atomic_free_states_work);
    EXPECT_EQ(vmod::intel_display_commit_queues_create(dev), 0);
    EXPECT_EQ(vmod::devm_action_add(&pdev->dev, display_commit_queues_release, dev), 0);
    display_test_device = dev;
    EXPECT_EQ(vmod::drm_mode_config_setup(&dev->drm), 0);
    dev->drm.mode_config.funcs = &display_config_funcs;
    return dev;
}

// The device goes with the GPU's managed resources; its mode configuration
// (CRTCs and planes among it) is torn down with it.
inline void release_display_device()
{
    vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, vyra_test::gpu_devfn);
    vmod::devres_release_all(&pdev->dev);
}

// A CRTC for each of the device's pipes, then their vblank records, as the
// display's initialisation makes them.
inline void create_crtcs(vmod::vyra_device* dev)
{
    u32 count = 0;
    for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++) {
        if (!(vmod::INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        ASSERT_EQ(vmod::intel_crtc_create(dev, static_cast<vmod::pipe>(p)), 0);
        count++;
    }
    ASSERT_EQ(vmod::drm_vblank_setup(&dev->drm, count), 0);
    // The readout finds every pipe off.
    for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
        if (vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[p])
            vmod::drm_crtc_vblank_reset_state(&crtc->base);
}

// The Kaby Lake laptop's GPU on a small PC.
inline constexpr u16 kbl_gpu = 0x5916;

class DisplayTest : public SimTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(kbl_gpu)); }

    // A warning fails the test unless the test expects one.
    void TearDown() override
    {
        if (machine_ && !warnings_expected)
            EXPECT_FALSE(board_has("WARNING")) << board();
        SimTest::TearDown();
    }
    bool warnings_expected = false;

    // body runs with the runtime and the DRM core up, the categories of the
    // mask printing debug lines; the core goes after it.
    void run_display(std::function<void()> body, u32 mask = 0)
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

    // body runs with a device of the GPU (or of another record) whose
    // pipes have their CRTCs; the device goes after it.
    void run_with_crtcs(std::function<void(vmod::vyra_device*)> body, const device_setup& s = {}, u32 mask = 0)
    {
        run_display(
            [&] {
                vmod::vyra_device* dev = new_display_device(s);
                ASSERT_NE(dev, nullptr);
                create_crtcs(dev);
                // The display code runs with the device awake.
                if (!testing::Test::HasFatalFailure())
                    with_intel_rpm(&dev->runtime_pm) body(dev);
                release_display_device();
            },
            mask);
    }
};

inline vmod::intel_crtc* crtc_of(vmod::vyra_device* dev, int pipe)
{
    return vmod::intel_crtc_for_pipe(dev, static_cast<vmod::pipe>(pipe));
}

// A digital port's record as the output set-up makes it, its encoder
// named "<kind> <port letter>"; the caller adds the rest.
inline vmod::digital_port* port_record(vmod::vyra_device* dev, vmod::intel_output_type type, vmod::port port,
                                       const char* kind)
{
    static const vmod::drm_kms_encoder_funcs funcs{};
    void* rec = vmod::drmm_encoder_new(&dev->drm, sizeof(vmod::digital_port),
                                       offsetof(vmod::digital_port, encoder.base), &funcs, vmod::DRM_MODE_ENCODER_TMDS,
                                       "%s %c", kind, vmod::port_name(port));
    EXPECT_FALSE(vmod::IS_ERR(rec));
    if (vmod::IS_ERR(rec))
        return nullptr;
    auto* dig = static_cast<vmod::digital_port*>(rec);
    dig->encoder.type = type;
    dig->encoder.port = port;
    return dig;
}

// A DP or eDP port of the older kind (VALLEYVIEW/CHERRYVIEW register
// window), without its AUX channel or panel sequencer: the test adds what
// it needs.
inline vmod::digital_port* older_dp_port(vmod::vyra_device* dev, vmod::intel_output_type type, vmod::port port)
{
    vmod::digital_port* dig = port_record(dev, type, port, "DP");
    if (dig)
        dig->dp.output_reg = 0x180000 + 0x64000 + 0x100 * static_cast<u32>(port);
    return dig;
}

// body runs with an update of the device whose connection lock is held.
inline void with_connection_locked_update(vmod::vyra_device* dev,
                                          const std::function<void(vmod::display_atomic_state*)>& body)
{
    int err = vmod::drm_modeset_run_with_backoff(0, [&](vmod::drm_kms_acquire_ctx* ctx) {
        vmod::drm_kms_atomic_state* base = vmod::drm_atomic_state_create(&dev->drm);
        EXPECT_NE(base, nullptr);
        if (!base)
            return 0;
        base->acquire_ctx = ctx;
        int lock_err = vmod::drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, ctx);
        EXPECT_EQ(lock_err, 0);
        if (!lock_err)
            body(vmod::to_display_atomic_state(base));
        vmod::drm_atomic_state_put(base);
        return lock_err;
    });
    EXPECT_EQ(err, 0);
}

}  // namespace display_test
