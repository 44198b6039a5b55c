// The VALLEYVIEW and CHERRYVIEW GT hand-over around the low-power state,
// against the simulated wake control, power-well status and survivability
// registers: the G-unit registers VALLEYVIEW saves and writes back, the
// order of the steps, how each failing step is undone, and that every other
// platform is left alone.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/vlv_suspend.h"

#include <vantu/delay.h>
#include <vantu/errno.h>

#include <algorithm>

using namespace vmod;
using namespace vyra_test;

namespace {

// Requests and answers live in different places: allow_wake is asked for in wake_ctrl and answered
// by wake_ack in pw_status, while clock_force and its status clock_on share the survivability
// register.
constexpr u32 wake_ctrl = 0x130090, pw_status = 0x130094, survivability = 0x130098;
constexpr u32 allow_wake = 1u << 0, ctx_exists = 3u << 24;
constexpr u32 wake_ack = 1u << 0, wake_err = 1u << 1, wells_on = (1u << 5) | (1u << 7);
constexpr u32 clock_force = 1u << 2, clock_on = 1u << 3;
constexpr u32 arb_mode = 0x4030;
constexpr u32 gtfifoctl = 0x120008;  // read-only in the model: written back, not stored

// The G-unit registers VALLEYVIEW loses, in the order they are saved and
// written back.
std::vector<u32> gunit_offsets()
{
    // The order matters because tests index the save area by position. The groups hold 5, 13, 30,
    // 8 and 9 offsets, 65 in all, so the last group starts at index 56 and puts wake_ctrl at 58
    // and survivability at 59. Inserting an entry earlier shifts both.
    std::vector<u32> v = {0x4028, 0x402c, 0x4030, 0x4034, 0x4038};
    for (u32 i = 0; i < 13; i++)
        v.push_back(0x403c + 4 * i);
    for (u32 o : {0x4070, 0x4074, 0x4080, 0x4090, 0x4180, 0x4280, 0x4700, 0x9024, 0x9028, 0x907c, 0x9400, 0x9408,
                  0x9410, 0x9414, 0x9420, 0x9424, 0xa000, 0xa080, 0xa084, 0xa180, 0xa294, 0xa010, 0xa088, 0xa0b0,
                  0xa0bc, 0xa194, 0x44014, 0x4401c, 0x44024, 0x4402c})
        v.push_back(o);
    for (u32 i = 0; i < 8; i++)
        v.push_back(0x4f100 + 4 * i);
    for (u32 o : {0x101000, 0x120008, 0x130090, 0x130098, 0x1300a4, 0x182030, 0x182034, 0x182120, 0x182064})
        v.push_back(o);
    return v;
}

// The registers the hand-over itself drives. Their contents change during the steps, so the tests
// check them bit by bit instead of filling them with patterns.
bool is_gtlc(u32 o) { return o == wake_ctrl || o == pw_status || o == survivability; }

// Tests call the suspend and resume halves directly, then compare register contents, the access
// trace and the board's messages.
class VlvSuspend : public VyraTest {
protected:
    // Reads device when called, so it has to run after construction: ChvSuspend replaces the id in
    // its constructor body.
    sim::machine_config config() override { return pc_with(gpu_of(device), 0x9a14); }
    u16 device = 0x0f31;

    sim::gpu::regfile& regs() { return gpu().regs(); }

    // Driver writes of one register, in order, from the trace.
    std::vector<u32> writes_of(u32 offset)
    {
        std::vector<u32> out;
        for (auto& a : accesses_of(offset))
            if (a.write)
                out.push_back(a.value);
        return out;
    }
    // Offsets the driver wrote, in order, G-unit registers only.
    std::vector<u32> gunit_write_order(const std::vector<u32>& list)
    {
        std::vector<u32> out;
        // wake_ctrl and survivability are written by the hand-over steps as well as by the
        // restore. They count only when 58 or 59 entries are already collected, which is their
        // place in the list; the clock force before the restore (0 collected) and the wake and
        // clock writes after it (65 collected) drop out.
        for (auto& a : regs().trace())
            if (a.write && std::find(list.begin(), list.end(), a.offset) != list.end() &&
                (!is_gtlc(a.offset) || out.size() == 58 || out.size() == 59))
                out.push_back(a.offset);
        return out;
    }
};

class ChvSuspend : public VlvSuspend {
protected:
    ChvSuspend() { device = 0x22b0; }
};

}  // namespace

// A full round trip: give each plain register its own value, suspend, wipe them, resume, then
// check values and write order separately.
TEST_F(VlvSuspend, SavesTheGunitRegistersAndWritesThemBackInOrder)
{
    run([&] {
        probe_now();
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        ASSERT_NE(dev()->vlv_s0ix_state, nullptr);
        const std::vector<u32> list = gunit_offsets();
        ASSERT_EQ(list.size(), 65u);
        // Values follow the index, so a register restored from its neighbour's slot shows up:
        // 0x4030 at index 2 gets 0x1002. gtfifoctl is left out because the model does not store
        // it.
        for (size_t i = 0; i < list.size(); i++)
            if (!is_gtlc(list[i]) && list[i] != gtfifoctl)
                regs().set(list[i], 0x1000 + static_cast<u32>(i));

        with_intel_rpm(&dev()->runtime_pm)
        {
            ASSERT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            // Low-power state: wake forbidden and acknowledged, clock released.
            EXPECT_EQ(regs().get(wake_ctrl) & allow_wake, 0u);
            EXPECT_EQ(regs().get(pw_status) & wake_ack, 0u);
            EXPECT_EQ(regs().get(survivability) & clock_force, 0u);
            // The saved wake control carries forbidden wake; the
            // survivability register was saved with the clock forced.
            EXPECT_EQ(dev()->vlv_s0ix_state->regs[58], ctx_exists);
            // Both bits being set (0xc) shows that the save ran after the clock had come on and
            // before it was released.
            EXPECT_EQ(dev()->vlv_s0ix_state->regs[59], clock_force | clock_on);

            // The hardware forgets its registers.
            for (u32 o : list)
                if (!is_gtlc(o) && o != gtfifoctl)
                    regs().set(o, 0);
            // Recording starts after the suspend, so the order and arbitration checks below judge
            // the resume's writes.
            regs().record_trace(true, true);
            ASSERT_EQ(vlv_s0ix_resume_start(dev(), false), 0);
        }
        for (size_t i = 0; i < list.size(); i++) {
            if (is_gtlc(list[i]) || list[i] == gtfifoctl)
                continue;
            u32 want = 0x1000 + static_cast<u32>(i);
            if (list[i] == arb_mode)
                continue;
            EXPECT_EQ(regs().get(list[i]), want) << std::hex << list[i];
        }
        // The masked arbitration register is written with every mask bit.
        EXPECT_EQ(writes_of(arb_mode), std::vector<u32>{0xffff0000u | (0x1000 + 2)});
        // This also covers the registers whose values were skipped above: gtfifoctl, wake_ctrl and
        // survivability must still be written, each in its place.
        EXPECT_EQ(gunit_write_order(list), list);
        // Wake allowed and acknowledged again, the clock released.
        EXPECT_EQ(regs().get(wake_ctrl), ctx_exists | allow_wake);
        EXPECT_EQ(regs().get(pw_status) & wake_ack, wake_ack);
        // The clock status drops with a delay after the force bit is released, so checking
        // clock_on at once could still find it set.
        msleep(1);
        EXPECT_EQ(regs().get(survivability) & (clock_force | clock_on), 0u) << "clock off a while after";
        vlv_suspend_teardown(dev());
        EXPECT_EQ(dev()->vlv_s0ix_state, nullptr);
    });
}

// The save area is edited between suspend and resume so that saved and live bits differ, which
// shows where each bit of the restore write came from.
TEST_F(VlvSuspend, RestoreKeepsTheLiveWakeAndClockForceBits)
{
    run([&] {
        probe_now();
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        with_intel_rpm(&dev()->runtime_pm)
        {
            ASSERT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            // Saved: wake forbidden, clock forced. Now: wake allowed by
            // someone else, and the saved force bit cleared.
            dev()->vlv_s0ix_state->regs[58] = ctx_exists | 0x40;
            dev()->vlv_s0ix_state->regs[59] = 0x100;
            regs().set_bits(wake_ctrl, allow_wake, true);
            regs().record_trace(true, true);
            ASSERT_EQ(vlv_s0ix_resume_start(dev(), false), 0);
        }
        // The restore write of each keeps the live bit and takes the rest.
        std::vector<u32> wake = writes_of(wake_ctrl);
        ASSERT_GE(wake.size(), 1u);
        // Saved 0x03000040 plus the live bit 0 gives 0x03000041. Only the first write is compared,
        // as the later step that allows wake may write the register again.
        EXPECT_EQ(wake[0], ctx_exists | 0x40 | allow_wake);
        std::vector<u32> surv = writes_of(survivability);
        ASSERT_EQ(surv.size(), 3u) << "force on, restore, release";
        EXPECT_EQ(surv[0] & clock_force, clock_force);
        // Saved 0x100 plus the live force bit 0x4 gives 0x104. Writing the bare saved value would
        // release the clock in the middle of the resume.
        EXPECT_EQ(surv[1], 0x100u | clock_force);
        EXPECT_EQ(surv[2] & clock_force, 0u);
    });
}

// Setup succeeds here yet allocates nothing, so both halves must work with a null vlv_s0ix_state.
TEST_F(ChvSuspend, HandsOverClockAndWakeWithoutSaveArea)
{
    run([&] {
        probe_now();
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        EXPECT_EQ(dev()->vlv_s0ix_state, nullptr);
        regs().record_trace(true, true);
        with_intel_rpm(&dev()->runtime_pm)
        {
            ASSERT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            EXPECT_EQ(regs().get(pw_status) & wake_ack, 0u);
            ASSERT_EQ(vlv_s0ix_resume_start(dev(), true), 0);
        }
        EXPECT_EQ(regs().get(pw_status) & wake_ack, wake_ack);
        // With no G-unit save or restore on this platform, any traced offset outside the three
        // hand-over registers is a failure.
        for (auto& a : regs().trace())
            EXPECT_TRUE(is_gtlc(a.offset)) << "wrote " << std::hex << a.offset;
    });
}

using VlvSuspendElsewhere = OnEachDevice;

TEST_P(VlvSuspendElsewhere, TouchesNoRegister)
{
    run([&] {
        probe_now();
        auto& regs = gpu().regs();
        // Recording begins after the probe, whose own accesses would otherwise fill the trace.
        // Reads are recorded too, so an empty trace rules out polling as well as writing.
        regs.record_trace(true);
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        EXPECT_EQ(dev()->vlv_s0ix_state, nullptr);
        with_intel_rpm(&dev()->runtime_pm)
        {
            EXPECT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            EXPECT_EQ(vlv_s0ix_resume_start(dev(), true), 0);
        }
        EXPECT_TRUE(regs.trace().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(SklAndG45, VlvSuspendElsewhere, testing::Values(u16{0x1912}, u16{0x2e22}));

// The clock is forced before wake is forbidden, so a clock failure has only the clock to undo,
// while a wake failure has both.
TEST_F(VlvSuspend, SuspendUndoesItsStepsWhenTheClockOrWakeFails)
{
    run([&] {
        probe_now();
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        with_intel_rpm(&dev()->runtime_pm)
        {
            gpu().stick_vlv_gfx_clock(true);
            EXPECT_EQ(vlv_s0ix_suspend_finish(dev()), -ETIMEDOUT);
            // The value 00000004 is the force bit alone: the request was made, but clock_on (0x8)
            // did not follow.
            EXPECT_TRUE(board_has("[drm] *ERROR* timeout waiting for GFX clock force-on (00000004)"));
            EXPECT_EQ(regs().get(survivability) & clock_force, 0u) << "clock released";
            EXPECT_EQ(regs().get(wake_ctrl) & allow_wake, allow_wake) << "wake never forbidden";
            // The clock has to work again for the second case to get as far as the wake step.
            gpu().stick_vlv_gfx_clock(false);

            gpu().stick_vlv_wake_ack(true);
            EXPECT_EQ(vlv_s0ix_suspend_finish(dev()), -ETIMEDOUT);
            EXPECT_TRUE(board_has("[drm] *ERROR* timeout disabling GT waking"));
            EXPECT_EQ(regs().get(wake_ctrl) & allow_wake, allow_wake) << "wake allowed again";
            EXPECT_EQ(regs().get(survivability) & clock_force, 0u) << "clock released";
            gpu().stick_vlv_wake_ack(false);
        }
    });
}

// Unlike the suspend, a failing resume does not stop or roll back: it carries out the remaining
// steps and still returns the error.
TEST_F(VlvSuspend, ResumeRunsEveryStepWhenTheClockFails)
{
    run([&] {
        probe_now();
        ASSERT_EQ(vlv_suspend_setup(dev()), 0);
        with_intel_rpm(&dev()->runtime_pm)
        {
            regs().set(0x9400, 0x55);
            ASSERT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            // Wiped so that the 0x55 found at the end can only have come from the save area.
            regs().set(0x9400, 0);
            // Were clock_on still set from the suspend, the resume's wait would succeed and no
            // time-out would be seen.
            msleep(1);  // the clock status follows the release
            gpu().stick_vlv_gfx_clock(true);
            EXPECT_EQ(vlv_s0ix_resume_start(dev(), false), -ETIMEDOUT);
        }
        EXPECT_EQ(regs().get(0x9400), 0x55u) << "registers restored";
        EXPECT_EQ(regs().get(pw_status) & wake_ack, wake_ack) << "wake allowed";
        EXPECT_EQ(regs().get(survivability) & clock_force, 0u) << "clock released";
    });
}

// Wells still on, missing context bits and an access error are each reported, but none makes the
// suspend fail.
TEST_F(VlvSuspend, SuspendReportsWellsContextsAndAccessErrorsAndGoesOn)
{
    run([&] {
        show_driver_debug();
        probe_now();
        regs().set_bits(pw_status, wells_on | wake_err, true);
        regs().set_bits(wake_ctrl, ctx_exists, false);
        with_intel_rpm(&dev()->runtime_pm)
        {
            regs().record_trace(true, true);
            EXPECT_EQ(vlv_s0ix_suspend_finish(dev()), 0);
            (void)vlv_s0ix_resume_start(dev(), false);
        }
        EXPECT_TRUE(board_has("timeout waiting for GT wells to go off"));
        EXPECT_TRUE(board_has("drm_WARN_ON((intel_uncore_read(&dev_priv->uncore, ((const vyra_reg_t){ .reg = "
                              "(0x130090) })) & mask) != mask)"));
        EXPECT_TRUE(board_has("GT register access while GT waking disabled"));
        // The error bit is cleared by writing it back as a one. The value is wake_err alone,
        // without the well bits that were also set, and it is written once over the suspend and
        // resume together.
        EXPECT_EQ(writes_of(pw_status), std::vector<u32>{wake_err});
        EXPECT_EQ(regs().get(pw_status) & wake_err, 0u);
    });
}
