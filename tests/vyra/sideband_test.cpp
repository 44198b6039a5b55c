// The IOSF sideband (VALLEYVIEW, CHERRYVIEW) and the PCH sideband interface
// against the simulated units: which port or destination each accessor
// reaches, round trips, and the time-outs and failures of both channels.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_sideband.h"

#include "gpu/sideband.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// The units in iosf_units are reached with this 0x06/0x07 pair, the display PHY with the pair on
// the next line. The tests compare them with the opcode recorded in each message.
constexpr u32 iosf_reg_read = 0x06, iosf_reg_write = 0x07;
constexpr u32 iosf_dpio_read = 0x00, iosf_dpio_write = 0x01;

struct iosf_unit_case {
    const char* name;
    u32 port;
    u32 (*read)(vyra_device*, u32);
    void (*write)(vyra_device*, u32, u32);  // null: read-only unit
};

// Ports are spelled out as numbers, so a wrong port constant in the driver cannot cancel itself
// out here. Only the punit writer returns a status; its lambda checks that for 0 and fits the call
// to the void signature.
const iosf_unit_case iosf_units[] = {
    {"punit", 0x04, vlv_punit_reg_read, [](vyra_device* d, u32 reg, u32 v) { EXPECT_EQ(vlv_punit_reg_write(d, reg, v), 0); }},
    {"bunit", 0x03, vlv_bunit_reg_read, vlv_bunit_reg_write},
    {"nc", 0x11, vlv_nc_reg_read, nullptr},
    {"cck", 0x14, vlv_cck_reg_read, vlv_cck_reg_write},
    {"ccu", 0xa9, vlv_ccu_reg_read, vlv_ccu_reg_write},
    {"flisdsi", 0x1b, vlv_flisdsi_reg_read, vlv_flisdsi_reg_write},
};

class Iosf : public VyraTest, public testing::WithParamInterface<u16> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam()), 0x9a14); }
    sim::gpu::sideband_units& units() { return gpu().sideband(); }
    // Needs at least one recorded message, since back() on an empty list is undefined; the tests
    // call it straight after an access.
    const sim::gpu::sideband_message& last() { return units().messages().back(); }
    bool chv() { return GetParam() == 0x22b0; }
};

}  // namespace

TEST_P(Iosf, EachUnitAccessorReachesItsPort)
{
    run([&] {
        probe_now();
        with_intel_rpm(&dev()->runtime_pm)
        {
            // The mask has one bit per unit, and ~0u covers every unit the loop touches. The
            // release at the end names the same mask.
            vlv_iosf_sb_acquire(dev(), ~0u);
            for (const iosf_unit_case& u : iosf_units) {
                // The port is part of the value, so an accessor that went to another unit would be
                // caught: punit expects 0xabc4, ccu 0xac69.
                units().set_iosf(u.port, 0x40, 0xabc0 + u.port);
                EXPECT_EQ(u.read(dev(), 0x40), 0xabc0 + u.port) << u.name;
                EXPECT_EQ(last().port, u.port) << u.name;
                EXPECT_EQ(last().opcode, iosf_reg_read) << u.name;
                if (!u.write)
                    continue;
                // Goes to another register than the seeded 0x40, so the value found there can only
                // come from this write.
                u.write(dev(), 0x44, 0x5000 + u.port);
                EXPECT_EQ(units().iosf(u.port, 0x44), 0x5000 + u.port) << u.name;
                EXPECT_EQ(last().opcode, iosf_reg_write) << u.name;
            }
            vlv_iosf_port_write(dev(), 0x48, 0x10, 0x77);
            EXPECT_EQ(units().iosf(0x48, 0x10), 0x77u) << "a GPIO community by number";
            EXPECT_EQ(vlv_iosf_port_read(dev(), 0x48, 0x10), 0x77u);
            vlv_iosf_sb_release(dev(), ~0u);
        }
    });
}

TEST_P(Iosf, DisplayPhyPortFollowsThePipe)
{
    run([&] {
        show_driver_debug();
        probe_now();
        with_intel_rpm(&dev()->runtime_pm)
        {
            vlv_iosf_sb_acquire(dev(), 1u << VLV_IOSF_SB_DPIO);
            for (u32 pipe = PIPE_A; pipe <= PIPE_C; pipe++) {
                // On CHERRYVIEW pipes A and B expect 0x1a and pipe C 0x12; on VALLEYVIEW all three
                // expect 0x12.
                u32 port = chv() && pipe != PIPE_C ? 0x1a : 0x12;
                // Pipes that share a port share this register too, so each value is read back
                // before the next pipe overwrites it.
                vlv_dpio_reg_write(dev(), pipe, 0x8200, 0x100 + pipe);
                EXPECT_EQ(last().port, port) << "pipe " << pipe;
                EXPECT_EQ(last().opcode, iosf_dpio_write);
                EXPECT_EQ(vlv_dpio_reg_read(dev(), pipe, 0x8200), 0x100 + pipe);
                EXPECT_EQ(last().opcode, iosf_dpio_read);
            }
            // Has to come before the all-ones read below, which logs this very text.
            EXPECT_FALSE(board_has("DPIO read"));
            // All ones is reported but still handed to the caller unchanged. The read uses pipe B,
            // hence the seed at 0x1a on CHERRYVIEW.
            units().set_iosf(chv() ? 0x1a : 0x12, 0x8204, ~0u);
            EXPECT_EQ(vlv_dpio_reg_read(dev(), PIPE_B, 0x8204), ~0u);
            EXPECT_TRUE(board_has(": DPIO read pipe B reg 0x8204 == 0xffffffff")) << board();
            vlv_iosf_sb_release(dev(), 1u << VLV_IOSF_SB_DPIO);
        }
    });
}

TEST_P(Iosf, AStuckChannelTimesOutAndReadsZero)
{
    run([&] {
        show_driver_debug();
        probe_now();
        with_intel_rpm(&dev()->runtime_pm)
        {
            vlv_iosf_sb_acquire(dev(), 1u << VLV_IOSF_SB_CCK);
            units().set_iosf(0x14, 0x8, 0x1234);
            units().stick_iosf(true);
            // The unit holds 0x1234, so 0 is the failure's result and not data. This read gets
            // past the idle wait and fails waiting for its own end; the write after it already
            // fails at the idle wait and never reaches the unit.
            EXPECT_EQ(vlv_cck_reg_read(dev(), 0x8), 0u);
            EXPECT_TRUE(board_has("IOSF sideband finish wait (read) timed out")) << board();
            vlv_cck_reg_write(dev(), 0x8, 0x99);
            EXPECT_TRUE(board_has("IOSF sideband idle wait (write) timed out")) << board();
            units().stick_iosf(false);
            EXPECT_EQ(units().iosf(0x14, 0x8), 0x1234u) << "the write was dropped";
            EXPECT_EQ(vlv_cck_reg_read(dev(), 0x8), 0x1234u) << "the channel works again";
            vlv_iosf_sb_release(dev(), 1u << VLV_IOSF_SB_CCK);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Sideband, Iosf, testing::Values(u16(0x0f31), u16(0x22b0)),
                         [](const auto& info) { return info.param == 0x22b0 ? "chv" : "vlv"; });

namespace {

class Sbi : public OnDevice<0x1912, 0x9a14> {
protected:
    sim::gpu::sideband_units& units() { return gpu().sideband(); }
};

}  // namespace

TEST_F(Sbi, ReadsAndWritesReachTheDestination)
{
    run([&] {
        probe_now();
        with_intel_rpm(&dev()->runtime_pm)
        {
            mutex_guard guard(&dev()->sb_lock);
            // One offset with two values: if the destination were ignored, the second write would
            // replace 0x5aa5. The simulator numbers SBI_ICLK 0 and SBI_MPHY 1.
            pch_sbi_reg_write(dev(), 0x20c, 0x5aa5, SBI_ICLK);
            pch_sbi_reg_write(dev(), 0x20c, 0x1111, SBI_MPHY);
            EXPECT_EQ(units().sbi(0, 0x20c), 0x5aa5u);
            EXPECT_EQ(units().sbi(1, 0x20c), 0x1111u);
            units().set_sbi(0, 0x2010, 0xcafe);
            EXPECT_EQ(pch_sbi_reg_read(dev(), 0x2010, SBI_ICLK), 0xcafeu);
            EXPECT_EQ(pch_sbi_reg_read(dev(), 0x20c, SBI_MPHY), 0x1111u);
        }
        for (const auto& m : units().messages())
            EXPECT_FALSE(m.failed) << "dest " << m.port << " op 0x" << std::hex << m.opcode;
    });
}

TEST_F(Sbi, FailuresAndTimeOutsAreErrors)
{
    run([&] {
        probe_now();
        with_intel_rpm(&dev()->runtime_pm)
        {
            mutex_guard guard(&dev()->sb_lock);
            units().set_sbi(0, 0x2010, 0xcafe);
            units().fail_sbi(true);
            EXPECT_EQ(pch_sbi_reg_read(dev(), 0x2010, SBI_ICLK), 0u);
            EXPECT_TRUE(board_has("[drm] *ERROR* error during SBI read of reg 2010")) << board();
            // Remembers where the log ends, so the search below sees only what the write adds.
            size_t before = board().size();
            pch_sbi_reg_write(dev(), 0x2014, 1, SBI_ICLK);
            EXPECT_NE(board().find("error during SBI read of reg 2014", before), std::string::npos)
                << "a failed write reports as a read";
            units().fail_sbi(false);

            units().stick_sbi(true);
            // The read is issued and times out waiting for completion, while the write after it
            // times out sooner, waiting for the channel to be ready. The 0xcafe read at the end
            // shows that the write of 1 was dropped.
            EXPECT_EQ(pch_sbi_reg_read(dev(), 0x2010, SBI_ICLK), 0u);
            EXPECT_TRUE(board_has("[drm] *ERROR* timeout waiting for SBI to complete read")) << board();
            pch_sbi_reg_write(dev(), 0x2010, 1, SBI_ICLK);
            EXPECT_TRUE(board_has("[drm] *ERROR* timeout waiting for SBI to become ready")) << board();
            units().stick_sbi(false);
            EXPECT_EQ(pch_sbi_reg_read(dev(), 0x2010, SBI_ICLK), 0xcafeu);
        }
    });
}
