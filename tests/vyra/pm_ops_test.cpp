// The power-management operations, called directly: the table's slots,
// the refusals before any hardware is touched, and on VALLEYVIEW the
// runtime and late system suspend with their resumes against the simulated
// GT hand-over, including a suspend that fails and is undone.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/vlv_suspend.h"
#include "drivers/gpu/drm/vyra/vyra_pm.h"

#include <vantu/errno.h>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 pm_wake_ctrl = 0x130090, pm_pw_status = 0x130094;

class PmOps : public VyraTest {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(device), 0x9a14); }
    u16 device = 0x0f31;

    // The probe as far as the PM operations need it: the PCI device's
    // driver data is the device.
    void probe_for_pm()
    {
        show_driver_debug();
        probe_now();
        dev()->drm.dev = &dev()->pdev->dev;
        pci_set_drvdata(dev()->pdev, dev());
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        ASSERT_EQ(pci_dev_enable(dev()->pdev), 0);
        // The display's power domains as load leaves them: system suspend
        // hands their references over.
        ASSERT_EQ(intel_power_domains_init(dev()), 0);
        display_power_init_hw(dev());
        intel_power_domains_enable(dev());
    }
    zuv_device* kdev() { return &dev()->pdev->dev; }
    sim::gpu::regfile& regs() { return gpu().regs(); }
};

}  // namespace

TEST(PmOpsTable, SlotsInTheirOrder)
{
    const vyra_pm_slots& t = vyra_power_ops;
    EXPECT_EQ(t.prepare, vyra_pm_prepare);
    EXPECT_EQ(t.complete, nullptr);
    EXPECT_EQ(t.suspend, vyra_pm_suspend);
    EXPECT_EQ(t.poweroff, vyra_pm_suspend) << "power-off is the suspend operation";
    EXPECT_EQ(t.resume, vyra_pm_resume);
    EXPECT_EQ(t.thaw, vyra_pm_resume);
    EXPECT_EQ(t.restore, vyra_pm_resume);
    EXPECT_EQ(t.freeze, vyra_pm_freeze);
    EXPECT_EQ(t.suspend_late, vyra_pm_suspend_late);
    EXPECT_EQ(t.freeze_late, vyra_pm_freeze_late);
    EXPECT_EQ(t.poweroff_late, vyra_pm_poweroff_late);
    EXPECT_EQ(t.resume_early, vyra_pm_resume_early);
    EXPECT_EQ(t.thaw_early, vyra_pm_resume_early);
    EXPECT_EQ(t.restore_early, vyra_pm_resume_early);
    for (auto slot : {t.suspend_noirq, t.resume_noirq, t.freeze_noirq, t.thaw_noirq, t.poweroff_noirq,
                      t.restore_noirq, t.runtime_idle})
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(t.runtime_suspend, vyra_runtime_suspend);
    EXPECT_EQ(t.runtime_resume, vyra_runtime_resume);
    // The slots sit where the table layout puts them.
    EXPECT_EQ(offsetof(vyra_pm_slots, runtime_suspend), 20 * sizeof(void*));
    EXPECT_EQ(sizeof(vyra_pm_slots), 23 * sizeof(void*));
}

TEST_F(PmOps, RefusalsTouchNoHardware)
{
    run([&] {
        probe_for_pm();
        regs().record_trace(true);

        // No DRM device behind the PCI device.
        pci_set_drvdata(dev()->pdev, nullptr);
        EXPECT_EQ(vyra_pm_prepare(kdev()), -ENODEV);
        EXPECT_EQ(vyra_pm_suspend(kdev()), -ENODEV);
        EXPECT_TRUE(board_has("DRM not initialized, aborting suspend.\n"));
        pci_set_drvdata(dev()->pdev, dev());

        // Switched off by the switcheroo: nothing to do.
        dev()->drm.switch_power_state = 1;
        for (auto op : {vyra_pm_prepare, vyra_pm_suspend, vyra_pm_suspend_late, vyra_pm_poweroff_late,
                        vyra_pm_resume_early, vyra_pm_resume})
            EXPECT_EQ(op(kdev()), 0);
        EXPECT_EQ(vyra_switcheroo_resume(dev()), 0);
        dev()->drm.switch_power_state = 0;

        // Only the suspend and freeze events of the switcheroo.
        EXPECT_EQ(vyra_switcheroo_suspend(dev(), 0x10), -EINVAL);
        EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(state.event != 0x0002 && state.event != 0x0001)"));
        EXPECT_TRUE(regs().trace().empty());
        EXPECT_EQ(dev()->suspend_count, 0u);
        vlv_suspend_teardown(dev());
    });
}

TEST_F(PmOps, RuntimeSuspendHandsTheGtOverAndResumeTakesItBack)
{
    run([&] {
        probe_for_pm();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        const u32 refs = rpm->wakeref_count;
        dev()->irq.interrupts_on = true;

        ASSERT_EQ(vyra_runtime_suspend(kdev()), 0) << board();
        EXPECT_TRUE(rpm->suspended);
        EXPECT_FALSE(dev()->irq.interrupts_on);
        EXPECT_EQ(regs().get(pm_wake_ctrl) & 1u, 0u) << "GT wake forbidden";
        EXPECT_EQ(rpm->wakeref_count, refs);
        EXPECT_TRUE(board_has("Suspending device\n"));
        EXPECT_TRUE(board_has("Device suspended\n"));

        ASSERT_EQ(vyra_runtime_resume(kdev()), 0) << board();
        EXPECT_FALSE(rpm->suspended);
        EXPECT_TRUE(dev()->irq.interrupts_on);
        EXPECT_EQ(regs().get(pm_pw_status) & 1u, 1u) << "GT wake allowed again";
        EXPECT_EQ(rpm->wakeref_count, refs);
        EXPECT_TRUE(board_has("Device resumed\n"));
        EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
        vlv_suspend_teardown(dev());
    });
}

TEST_F(PmOps, FailedSuspendsAreUndone)
{
    run([&] {
        probe_for_pm();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        const u32 refs = rpm->wakeref_count;
        dev()->irq.interrupts_on = true;
        gpu().stick_vlv_wake_ack(true);

        // Runtime: interrupts back on, not marked suspended.
        EXPECT_EQ(vyra_runtime_suspend(kdev()), -ETIMEDOUT);
        EXPECT_TRUE(board_has("[drm] *ERROR* Runtime suspend failed, disabling it (-110)"));
        EXPECT_FALSE(rpm->suspended);
        EXPECT_TRUE(dev()->irq.interrupts_on);
        EXPECT_EQ(rpm->wakeref_count, refs);

        // System: the PCI device stays enabled and in D0.
        const u32 enables = dev()->pdev->enable_cnt;
        EXPECT_EQ(vyra_pm_suspend_late(kdev()), -ETIMEDOUT);
        EXPECT_TRUE(board_has("[drm] *ERROR* Suspend complete failed: -110"));
        EXPECT_EQ(dev()->pdev->enable_cnt, enables);
        EXPECT_EQ(dev()->pdev->current_state, 0u);
        EXPECT_EQ(rpm->wakeref_count, refs);
        gpu().stick_vlv_wake_ack(false);

        // Once the hardware answers: D3hot, and back.
        ASSERT_EQ(vyra_pm_suspend_late(kdev()), 0);
        EXPECT_EQ(dev()->pdev->current_state, 3u);
        EXPECT_EQ(dev()->pdev->enable_cnt, enables - 1);
        ASSERT_EQ(vyra_pm_resume_early(kdev()), 0);
        EXPECT_EQ(dev()->pdev->current_state, 0u);
        EXPECT_EQ(dev()->pdev->enable_cnt, enables);
        EXPECT_EQ(regs().get(pm_pw_status) & 1u, 1u);
        vlv_suspend_teardown(dev());
    });
}

// A reference left over at a runtime suspend is reported, also while a
// user holds forcewake (only the late system suspends excuse that).
TEST_F(PmOps, RuntimeSuspendReportsReferencesLeftBehind)
{
    run([&] {
        probe_for_pm();
        runtime_pm_record* rpm = &dev()->runtime_pm;
        ASSERT_EQ(rpm->wakeref_count, 0u);
        uncore_user_fw_get(&dev()->uncore);
        (void)intel_rpm_get_raw_ref(rpm);

        ASSERT_EQ(vyra_runtime_suspend(kdev()), 0) << board();
        EXPECT_TRUE(board_has("vyra raw-wakerefs=1 wakelocks=0 on cleanup")) << board();

        intel_rpm_put_raw_ref(rpm);
        ASSERT_EQ(vyra_runtime_resume(kdev()), 0) << board();
        uncore_user_fw_put(&dev()->uncore);
        vlv_suspend_teardown(dev());
    });
}

class PmOpsG45 : public PmOps {
protected:
    PmOpsG45() { device = 0x2e22; }
};

TEST_F(PmOpsG45, RuntimeOperationsNeedRuntimePm)
{
    run([&] {
        probe_for_pm();
        ASSERT_FALSE(INTEL_INFO(dev())->has_runtime_pm);
        EXPECT_EQ(vyra_runtime_suspend(kdev()), -ENODEV);
        EXPECT_EQ(vyra_runtime_resume(kdev()), -ENODEV);
        EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(!((&(dev_priv)->__info)->has_runtime_pm))"));
    });
}
