// The simulated sideband channels, memory units and scripted power
// firmware, seen through the registers as a driver sees them.
#include "gpu_support.h"

#include "gpu/sideband.h"

using namespace gpu_test;

namespace {

// A transfer sets address and data first, since writing the doorbell with bit 0 set starts it. The
// opcode goes to bits 23:16 and the port to bits 15:8; bit 0 reads back as busy.
constexpr u32 iosf_doorbell = 0x182100, iosf_data = 0x182104, iosf_addr = 0x182108;
// The register offset sits in the upper half of the address register. In the control word bits
// 11:8 are the operation, bit 16 up the destination, bit 0 busy and bit 1 failed.
constexpr u32 sbi_addr = 0xc6000, sbi_data = 0xc6004, sbi_ctl = 0xc6008;

sim::gpu::gpu_config sideband_gpu_config(u16 device)
{
    sim::gpu::gpu_config g;
    g.device = device;
    // The tests wait exactly these 2'000 ns before they expect a result, so a longer delay here
    // needs longer waits there.
    g.sideband_ns = 2'000;
    return g;
}

class SidebandIosf : public GpuTest {
protected:
    sim::machine_config config() override { return pc_with(sideband_gpu_config(0x0f31)); }
};

class SidebandSbi : public GpuTest {
protected:
    sim::machine_config config() override { return pc_with(sideband_gpu_config(0x1912)); }
};

}  // namespace

// The doorbell stays busy for the transfer time; a write lands in the
// port's unit, a read brings the unit's value into the data register.
TEST_F(SidebandIosf, DoorbellCarriesReadsAndWritesToThePort)
{
    run([&] {
        map_registers();
        auto& units = gpu().sideband();
        wr(iosf_addr, 0x3c);
        wr(iosf_data, 0xfeed);
        wr(iosf_doorbell, 0x07 << 16 | 0x04 << 8 | 0xf0 | 1);  // register write to the power unit
        EXPECT_TRUE(rd(iosf_doorbell) & 1);
        EXPECT_EQ(units.iosf(0x04, 0x3c), 0u) << "done before the transfer time";
        wait_ns(2'000);
        EXPECT_EQ(rd(iosf_doorbell) & 1, 0u);
        EXPECT_EQ(units.iosf(0x04, 0x3c), 0xfeedu);
        EXPECT_EQ(units.iosf(0x14, 0x3c), 0u) << "another port's register";

        // Planted in the unit directly, so it adds no entry to the message log counted below.
        units.set_iosf(0x12, 0x8000, 0x4321);
        wr(iosf_addr, 0x8000);
        // Clears the 0xfeed of the first transfer, so that 0x4321 can only come from the read.
        wr(iosf_data, 0);
        wr(iosf_doorbell, 0x00 << 16 | 0x12 << 8 | 0xf0 | 1);  // DPIO read
        wr(iosf_doorbell, 0x01 << 16 | 0x12 << 8 | 0xf0 | 1);  // ignored while busy
        wait_ns(2'000);
        // The first command stays with its busy bit cleared, 0x0012f0; opcode 1 here would mean
        // the second write had replaced it.
        EXPECT_EQ(rd(iosf_doorbell), 0x00u << 16 | 0x12 << 8 | 0xf0);
        EXPECT_EQ(rd(iosf_data), 0x4321u);
        ASSERT_EQ(units.messages().size(), 2u);
        EXPECT_EQ(units.messages()[1].opcode, 0x00u);

        // Comes last because the channel takes no further transfer once stuck.
        units.stick_iosf(true);
        wr(iosf_doorbell, 0x06 << 16 | 0x04 << 8 | 0xf0 | 1);
        wait_ns(100'000);
        EXPECT_TRUE(rd(iosf_doorbell) & 1) << "a stuck channel stays busy";
    });
}

// Destination 0 decodes operations 6/7, destination 1 operations 2/3;
// anything else ends with the response-failed bit.
TEST_F(SidebandSbi, ControlWordCarriesTheTransfer)
{
    struct sbi_case {
        u32 control;
        bool failed;
    };
    // The last two fail by their pairing: 0x10700 is operation 7 to destination 1, 0x20600
    // operation 6 to destination 2.
    const sbi_case cases[] = {
        {0x700, false}, {0x600, false}, {0x10300, false}, {0x10200, false}, {0x10700, true}, {0x20600, true},
    };
    run([&] {
        map_registers();
        auto& units = gpu().sideband();
        for (const sbi_case& c : cases) {
            wr(sbi_addr, 0x20c << 16);
            wr(sbi_data, 0x77);
            wr(sbi_ctl, c.control | 1);
            EXPECT_TRUE(rd(sbi_ctl) & 1);
            wait_ns(2'000);
            u32 done = rd(sbi_ctl);
            EXPECT_EQ(done & 1, 0u) << std::hex << c.control;
            EXPECT_EQ((done & 2) != 0, c.failed) << std::hex << c.control;
        }
        EXPECT_EQ(units.sbi(0, 0x20c), 0x77u);
        EXPECT_EQ(units.sbi(1, 0x20c), 0x77u);
        units.set_sbi(1, 0x20c, 0x99);
        // The address register still holds 0x20c from the loop, so the control word alone starts
        // this read.
        wr(sbi_ctl, 0x10200 | 1);
        wait_ns(2'000);
        EXPECT_EQ(rd(sbi_ctl) & 3, 0u);
        EXPECT_EQ(rd(sbi_data), 0x99u);

        // The same 0x600 succeeded in the loop, so the failure comes from this switch alone.
        units.fail_sbi(true);
        wr(sbi_ctl, 0x600 | 1);
        wait_ns(2'000);
        EXPECT_EQ(rd(sbi_ctl) & 3, 2u) << "the unit rejected it";
    });
}

namespace {

class SidebandMemoryUnits : public GpuTest {
protected:
    sim::machine_config config() override
    {
        auto g = sideband_gpu_config(0x5a84);
        // Presets one of the four units the test reads; the other three keep the all-ones answer.
        g.registers[0x141200] = 0x800093;
        return pc_with(g);
    }
};

class SidebandScriptedFirmware : public GpuTest {
protected:
    sim::machine_config config() override
    {
        auto g = sideband_gpu_config(0x0162);
        g.ivb_mt_forcewake = false;
        return pc_with(g);
    }
};

}  // namespace

TEST_F(SidebandMemoryUnits, UnitsWithoutMemoryReadAllOnes)
{
    run([&] {
        map_registers();
        EXPECT_EQ(rd(0x141000), ~0u);
        EXPECT_EQ(rd(0x141200), 0x800093u);
        EXPECT_EQ(rd(0x141400), ~0u);
        EXPECT_EQ(rd(0x141600), ~0u);
    });
}

TEST_F(SidebandScriptedFirmware, ScriptAnswersAndEcobusWithoutMultiThreadedForcewake)
{
    run([&] {
        map_registers();
        EXPECT_EQ(rd(0xa180) & (1u << 5), 0u);
        // An empty answer hands the command back to the model, as 0x55 shows below. The script
        // sees the command without its bit 31.
        gpu().script_pcode([](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
            if (mbox != 0x42)
                return std::nullopt;
            // Status, then the two data words: a first data word of 5 gives 0x11, 6 and 7 in the
            // three registers.
            return sim::gpu::pcode_answer{0x11, d0 + 1, 7};
        });
        // The data must be in place before the command, whose bit 31 starts the mailbox.
        wr(0x138128, 5);
        wr(0x138124, 1u << 31 | 0x42);
        wait_ns(30'000);
        EXPECT_EQ(rd(0x138124), 0x11u) << "the status byte replaces the command";
        EXPECT_EQ(rd(0x138128), 6u);
        EXPECT_EQ(rd(0x13812c), 7u);
        wr(0x138124, 1u << 31 | 0x55);  // not scripted: the model's own answer
        wait_ns(30'000);
        EXPECT_EQ(rd(0x138124) & 0xff, 1u) << "unknown command";
    });
}
