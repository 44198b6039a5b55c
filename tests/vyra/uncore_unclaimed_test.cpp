// Accesses no hardware unit claimed: reports as many as mmio_debug asks
// for, the one-shot check that turns reporting on, the lost register
// window, the claim register and the GT FIFO's debug register; a user's
// forcewake hold and draining the release timers.
#include "vyra_support.h"

#include <gtest/gtest.h>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 fpga_dbg = 0x42300, unclaimed_bit = 1u << 31;
constexpr u32 nowhere = 0x1a0000;  // between the last register unit and the page table

class Unclaimed : public OnDevice<0x1912> {
protected:
    u32 read_nowhere()
    {
        u32 v = 0;
        with_intel_rpm(uncore()->rpm) v = intel_uncore_read(uncore(), vyra_reg(nowhere));
        return v;
    }
};

}  // namespace

// mmio_debug = 2: the first two unclaimed accesses are reported and the
// parameter ends at 0; later ones stay silent but are still cleared.
TEST_F(Unclaimed, ReportsAsManyAsTheParameterAllows)
{
    run([&] {
        probe_setup s;
        s.mmio_debug = 2;
        probe_now(s);
        read_nowhere();
        with_intel_rpm(uncore()->rpm) intel_uncore_write(uncore(), vyra_reg(nowhere + 4), 1);
        EXPECT_EQ(dev()->params.mmio_debug, 0);
        read_nowhere();
        EXPECT_EQ(count_of(board(), "Unclaimed read from register 0x1a0000"), 1u) << board();
        EXPECT_EQ(count_of(board(), "Unclaimed write to register 0x1a0004"), 1u) << board();
        EXPECT_EQ(count_of(board(), "Unclaimed"), 2u);
        // Led by the device (its bus's name while no driver is bound).
        EXPECT_TRUE(board_has("pci 0000:00:02.0: Unclaimed read from register 0x1a0000")) << board();
        EXPECT_EQ(gpu().regs().get(fpga_dbg), unclaimed_bit) << "nothing checked after the last report";
    });
}

// Without mmio_debug, the one-shot check finds the access, turns reporting
// on for one more and is used up.
TEST_F(Unclaimed, OneShotCheckTurnsReportingOnOnce)
{
    run([&] {
        show_driver_debug();
        probe_now();
        read_nowhere();
        EXPECT_FALSE(board_has("Unclaimed read"));
        EXPECT_TRUE(intel_uncore_oneshot_unclaimed_check(uncore()));
        EXPECT_TRUE(board_has("Unclaimed register detected, enabling oneshot unclaimed register reporting. Please use "
                              "vyra.mmio_debug=N for more information."))
            << board();
        EXPECT_EQ(dev()->params.mmio_debug, 1);
        EXPECT_EQ(dev()->mmio_debug.unclaimed_mmio_check, 0);
        EXPECT_EQ(gpu().regs().get(fpga_dbg), 0u) << "the finding was cleared";

        read_nowhere();
        EXPECT_EQ(count_of(board(), "Unclaimed read from register 0x1a0000"), 1u) << board();
        EXPECT_EQ(dev()->params.mmio_debug, 0);

        read_nowhere();
        EXPECT_FALSE(intel_uncore_oneshot_unclaimed_check(uncore())) << "used up";
        EXPECT_EQ(dev()->params.mmio_debug, 0);
        EXPECT_EQ(gpu().regs().get(fpga_dbg), unclaimed_bit);
    });
}

TEST_F(Unclaimed, SuspendedChecksFindNothingAndClearNothing)
{
    run([&] {
        probe_now();
        read_nowhere();
        dev()->mmio_debug.suspend_count = 1;
        EXPECT_FALSE(intel_uncore_check_unclaimed_now(uncore()));
        EXPECT_FALSE(intel_uncore_oneshot_unclaimed_check(uncore()));
        EXPECT_EQ(gpu().regs().get(fpga_dbg), unclaimed_bit);
        dev()->mmio_debug.suspend_count = 0;
        EXPECT_TRUE(intel_uncore_check_unclaimed_now(uncore()));
        EXPECT_FALSE(intel_uncore_check_unclaimed_now(uncore()));
    });
}

// A window that reads all ones has lost the device.
TEST_F(Unclaimed, AllOnesReportsTheLostWindow)
{
    run([&] {
        probe_now();
        EXPECT_FALSE(board_has("Lost access"));
        gpu().set_off_bus(true);
        EXPECT_TRUE(intel_uncore_check_unclaimed_now(uncore()));
        EXPECT_TRUE(board_has("[drm] *ERROR* Lost access to MMIO BAR; all registers now read back as 0xFFFFFFFF!"))
            << board();
    });
}

TEST_F(Unclaimed, AFindingAtSetUpIsCleared)
{
    gpu().regs().set_bits(fpga_dbg, unclaimed_bit, true);
    run([&] {
        show_driver_debug();
        probe_now();
        EXPECT_TRUE(board_has("unclaimed mmio detected on uncore init, clearing")) << board();
        EXPECT_EQ(gpu().regs().get(fpga_dbg), 0u);
    });
}

using ClaimRegister = OnDevice<0x0f31>;

TEST_F(ClaimRegister, FlagsAreFoundAndCleared)
{
    constexpr u32 claim = 0x182028;
    run([&] {
        probe_now();
        EXPECT_FALSE(intel_uncore_check_unclaimed_now(uncore()));
        for (u32 flag : {1u, 0x8000u, 0x10000u}) {
            gpu().regs().set_bits(claim, flag, true);
            EXPECT_TRUE(intel_uncore_check_unclaimed_now(uncore())) << std::hex << flag;
            EXPECT_EQ(gpu().regs().get(claim), 0u);
        }
    });
}

using FifoDebug = OnDevice<0x0166>;

TEST_F(FifoDebug, ErrorsAreReportedAndWrittenBack)
{
    constexpr u32 gtfifodbg = 0x120000;
    run([&] {
        show_driver_debug();
        probe_now();
        gpu().regs().set_bits(gtfifodbg, 0x4, true);
        EXPECT_TRUE(intel_uncore_check_unclaimed_now(uncore()));
        EXPECT_TRUE(board_has("GTFIFODBG = 0x084")) << board();
        EXPECT_EQ(gpu().regs().get(gtfifodbg), 0u);
    });
}

namespace {

// Whether the trace since `from` holds a write of `value` to `offset`.
bool unclaimed_wrote_since(sim::gpu::intel_gpu& gpu, size_t from, u32 offset, u32 value)
{
    const auto& t = gpu.regs().trace();
    for (size_t i = from; i < t.size(); i++)
        if (t[i].write && t[i].offset == offset && t[i].value == value)
            return true;
    return false;
}

}  // namespace

// A user's hold wakes every domain once and suspends the checks; an
// unclaimed access meanwhile is reported when the last hold goes. Draining
// the release timers puts a timed domain to sleep at once.
TEST_F(Unclaimed, AUserHoldWakesEveryDomainAndReportsAtItsEnd)
{
    constexpr u32 wake = 0x00010001, release = 0x00010000;
    constexpr u32 rq_render = 0xa278, rq_blitter = 0xa188, rq_media = 0xa270;
    run([&] {
        probe_now();
        intel_uncore_fw_reset_all(uncore());  // the probe's timed holds
        gpu().regs().record_trace(true, true);
        size_t from = gpu().regs().trace().size();
        uncore_user_fw_get(uncore());
        uncore_user_fw_get(uncore());
        for (u32 rq : {rq_render, rq_blitter, rq_media})
            EXPECT_TRUE(unclaimed_wrote_since(gpu(), from, rq, wake)) << std::hex << rq;
        EXPECT_EQ(uncore()->fw_domains_awake, uncore()->fw_domains);
        EXPECT_EQ(dev()->mmio_debug.unclaimed_mmio_check, 0);

        read_nowhere();
        size_t before_puts = gpu().regs().trace().size();
        uncore_user_fw_put(uncore());
        EXPECT_EQ(uncore()->fw_domains_awake, uncore()->fw_domains) << "one hold is left";
        EXPECT_FALSE(board_has("Invalid mmio"));
        uncore_user_fw_put(uncore());
        EXPECT_EQ(dev()->mmio_debug.unclaimed_mmio_check, 1) << "the checks are back";
        EXPECT_TRUE(board_has("[drm] Invalid mmio detected during user access")) << board();
        EXPECT_FALSE(board_has("Unclaimed read")) << "not reported while suspended";
        msleep(30);  // past the release timer, which runs on the tick
        EXPECT_EQ(uncore()->fw_domains_awake, 0u);
        EXPECT_TRUE(unclaimed_wrote_since(gpu(), before_puts, rq_render, release));

        // An access's timed hold, drained: asleep without waiting.
        with_intel_rpm(uncore()->rpm)(void) intel_uncore_read(uncore(), vyra_reg(0x2030));
        ASSERT_TRUE(uncore()->fw_domains_awake & FORCEWAKE_RENDER);
        u64 t0 = machine().now_ns();
        size_t before_drain = gpu().regs().trace().size();
        intel_uncore_fw_drain_timers(uncore(), FORCEWAKE_ALL);
        EXPECT_EQ(uncore()->fw_domains_awake & FORCEWAKE_RENDER, 0u);
        EXPECT_EQ(uncore()->fw_domains_timed, 0u);
        EXPECT_TRUE(unclaimed_wrote_since(gpu(), before_drain, rq_render, release));
        EXPECT_LT(machine().now_ns() - t0, 500'000u);
    });
}
