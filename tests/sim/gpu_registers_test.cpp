// The GPU's register file against the handshake rules a driver relies on:
// forcewake request and acknowledge, the fallback kick, power-well requests,
// the pcode mailbox, the unclaimed-access flag, counters, steering and the
// GT write FIFO.
#include "gpu_support.h"

using namespace gpu_test;

namespace {

constexpr u32 fw_set = 0x00010001, fw_clear = 0x00010000;
constexpr u32 fallback_set = 0x80008000, fallback_clear = 0x80000000;
constexpr u64 ack_ns = 10'000;  // the machines' forcewake acknowledge delay

struct fw_case {
    const char* machine;
    const char* domain;
    u32 request, ack;
};

}  // namespace

class Forcewake : public GpuTest, public testing::WithParamInterface<fw_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }
};

// The acknowledge follows the request's bit 0 after the delay, never
// before, and the masked request register reads back only its low half.
TEST_P(Forcewake, AcknowledgeFollowsTheRequestAfterTheDelay)
{
    const fw_case& c = GetParam();
    run([&] {
        map_registers();
        EXPECT_EQ(rd(c.ack), 0u);
        u64 t0 = GetClockNs();
        wr(c.request, fw_set);
        EXPECT_EQ(rd(c.request), 0x1u) << "masked: the select half reads 0";
        u32 early = rd(c.ack);
        u64 t_early = GetClockNs();
        ASSERT_LT(t_early, t0 + ack_ns);
        EXPECT_EQ(early & 1, 0u) << "acknowledged before the delay";
        wait_ns(t0 + ack_ns - GetClockNs() - 500);
        EXPECT_EQ(rd(c.ack) & 1, 0u) << "acknowledged 0.5 us early";
        wait_ns(1'000);
        EXPECT_EQ(rd(c.ack) & 1, 1u);
        // A write whose select half misses bit 0 changes nothing.
        wr(c.request, 0x00020000);
        EXPECT_EQ(rd(c.request), 0x1u);
        wr(c.request, fw_clear);
        EXPECT_EQ(rd(c.ack) & 1, 1u) << "released before the delay";
        wait_ns(ack_ns + 100);
        EXPECT_EQ(rd(c.ack) & 1, 0u);
    });
}

// A stuck acknowledge is kicked loose by the fallback bit, whose own
// acknowledge is bit 15.
TEST_P(Forcewake, FallbackBitUnsticksTheAcknowledge)
{
    const fw_case& c = GetParam();
    gpu().stick_forcewake(c.domain, true);
    run([&] {
        map_registers();
        wr(c.request, fw_set);
        wait_ns(10 * ack_ns);
        EXPECT_EQ(rd(c.ack), 0u) << "a stuck domain acknowledged";
        wr(c.request, fallback_set);
        wait_ns(ack_ns + 100);
        EXPECT_EQ(rd(c.ack), 0x8001u) << "the kick is acknowledged and bit 0 follows";
        wr(c.request, fallback_clear);
        wait_ns(ack_ns + 100);
        EXPECT_EQ(rd(c.ack), 0x1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, Forcewake,
                         testing::Values(fw_case{"laptop", "render", 0xa278, 0xd84},
                                         fw_case{"laptop", "blitter", 0xa188, 0x130044},
                                         fw_case{"desktop-skl", "media", 0xa270, 0xd88},
                                         fw_case{"laptop-tgl", "vdbox2", 0xa548, 0xd58},
                                         fw_case{"laptop-tgl", "vebox0", 0xa560, 0xd70}),
                         [](const auto& info) {
                             std::string n = std::string(info.param.machine) + "_" + info.param.domain;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

class DeadGt : public GpuTest {
protected:
    sim::machine_config config() override { return named_with("laptop", [](auto& g) { g.gt_dead = true; }); }
};

TEST_F(DeadGt, ForcewakeIsNeverAcknowledged)
{
    run([&] {
        map_registers();
        wr(0xa278, fw_set);
        wr(0xa278, fallback_set);
        wait_ns(50'000'000);
        EXPECT_EQ(rd(0xd84), 0u);
        EXPECT_EQ(rd(0xa278), 0x8001u) << "the request itself is stored";
    });
}

class Laptop : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// Nothing decodes offsets past the last register unit: such an access sets
// FPGA_DBG bit 31, which a write of that bit clears. Registers nobody
// modelled read 0 and take writes quietly.
TEST_F(Laptop, UnclaimedAccessesSetTheDebugFlag)
{
    constexpr u32 fpga_dbg = 0x42300, unclaimed = 1u << 31;
    run([&] {
        map_registers();
        EXPECT_EQ(rd(fpga_dbg), 0u);
        wr(0x50000, 0x12345678);  // a register nobody modelled
        EXPECT_EQ(rd(0x50000), 0u);
        EXPECT_EQ(rd(fpga_dbg), 0u);
        EXPECT_EQ(rd(0x1a0000), 0u);
        EXPECT_EQ(rd(fpga_dbg), unclaimed) << "unclaimed read";
        wr(fpga_dbg, 0x7fffffff);
        EXPECT_EQ(rd(fpga_dbg), unclaimed) << "only bit 31 clears it";
        wr(fpga_dbg, unclaimed);
        EXPECT_EQ(rd(fpga_dbg), 0u);
        wr(0x1ffffc, 1);
        EXPECT_EQ(rd(fpga_dbg), unclaimed) << "unclaimed write";
    });
}

// Machine constants (fuses, straps, memory controller) are read-only.
TEST_F(Laptop, MachineConstantsIgnoreWrites)
{
    run([&] {
        map_registers();
        EXPECT_EQ(rd(0x14500c), 0x8u);
        wr(0x14500c, 0);
        EXPECT_EQ(rd(0x14500c), 0x8u);
    });
}

// Each well's state bit (2n) follows the OR of its request bit (2n + 1) in
// the four request registers after the delay, and shows in all of them.
// The firmware keeps power well 1 and the MISC IO well on through the BIOS
// register from power-on.
TEST_F(Laptop, PowerWellStateFollowsAnyRequest)
{
    constexpr u32 bios = 0x45400, driver = 0x45404, debug = 0x4540c;
    constexpr u32 pw2_request = 1u << 31, pw2_state = 1u << 30, pw2 = pw2_request | pw2_state;
    constexpr u32 firmware_wells = 0x3u << 28 | 0x3u;  // power well 1 (index 14), MISC IO (index 0)
    run([&] {
        map_registers();
        EXPECT_EQ(rd(bios), firmware_wells);
        EXPECT_EQ(rd(driver), firmware_wells & 0x55555555) << "their state shows to the driver";
        wr(driver, pw2_request);
        EXPECT_EQ(rd(driver) & pw2, pw2_request) << "state before the delay";
        wait_ns(20'100);
        EXPECT_EQ(rd(driver) & pw2, pw2);
        EXPECT_EQ(rd(bios) & pw2, pw2_state) << "the state shows in every request register";
        wr(debug, pw2_request);
        wr(driver, 0);
        wait_ns(20'100);
        EXPECT_EQ(rd(driver) & pw2, pw2_state) << "the debug request keeps the well on";
        wr(debug, 0);
        wait_ns(20'100);
        EXPECT_EQ(rd(driver) & pw2, 0u);
        wr(driver, pw2_state);
        EXPECT_EQ(rd(driver) & pw2, 0u) << "the state bit is read-only";
    });
}

// The render timestamp counts 12 MHz ticks on gen 9, split over two
// registers.
TEST_F(Laptop, TimestampRunsInVirtualTime)
{
    run([&] {
        map_registers();
        u32 a = rd(0x2358);
        wait_ns(1'000'000);
        u32 b = rd(0x2358);
        EXPECT_NEAR(static_cast<double>(b - a), 12'000.0, 12.0);
        EXPECT_EQ(rd(0x235c), 0u) << "the high half after a few ms";
    });
}

// ---------------------------------------------------------------------------
// The pcode mailbox.

namespace {

constexpr u32 mailbox = 0x138124, data0 = 0x138128, data1 = 0x13812c, go = 1u << 31;
constexpr u64 reply_ns = 20'000;

struct pcode_case {
    const char* machine;
    const char* what;
    u32 command, in0;
    u32 status, out0, out1;
};

}  // namespace

class Pcode : public GpuTest, public testing::WithParamInterface<pcode_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }
};

// The go bit stays set until the reply time, a second command meanwhile is
// ignored, and then the status byte and the data registers hold the answer.
TEST_P(Pcode, AnswersAfterTheBusyTime)
{
    const pcode_case& c = GetParam();
    run([&] {
        map_registers();
        wr(data0, c.in0);
        wr(data1, 0);
        u64 t0 = GetClockNs();
        wr(mailbox, go | c.command);
        wr(mailbox, go | 0x99);  // ignored while busy
        EXPECT_EQ(rd(mailbox), go | c.command);
        wait_ns(t0 + reply_ns - GetClockNs() - 500);
        EXPECT_TRUE(rd(mailbox) & go) << "done before the reply time";
        wait_ns(1'000);
        u32 done = rd(mailbox);
        EXPECT_EQ(done & go, 0u);
        EXPECT_EQ(done & 0xff, c.status);
        EXPECT_EQ(rd(data0), c.out0);
        EXPECT_EQ(rd(data1), c.out1);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Pcode,
    testing::Values(
        // Watermark latencies, levels 0-3 and 4-7 (a byte each).
        pcode_case{"laptop", "latency_0_3", 0x06, 0, 0, 0x04040402, 0},
        pcode_case{"laptop", "latency_4_7", 0x06, 1, 0, 0x04040404, 0},
        // CD clock change: "prepare" is answered "ready"; a voltage level is taken.
        pcode_case{"laptop", "cdclk_prepare", 0x07, 3, 0, 1, 0},
        pcode_case{"laptop", "cdclk_level", 0x07, 2, 0, 2, 0},
        pcode_case{"laptop", "unknown_command", 0x55, 7, 1, 7, 0},
        pcode_case{"laptop", "no_memory_info_before_gen11", 0x0d, 0, 1, 0, 0},
        // Memory subsystem: type 3 (LPDDR4), 4 channels, 3 QGV and 2 PSF points.
        pcode_case{"laptop-tgl", "dram_info", 0x0d, 0, 0, 0x2343, 0},
        pcode_case{"laptop-tgl", "qgv_point_1", 0x1010d, 0, 0, 0x1d1d0640, 0x400c},
        pcode_case{"laptop-tgl", "qgv_point_past_the_last", 0x3010d, 0, 3, 0, 0},
        pcode_case{"laptop-tgl", "psf_clocks", 0x20d, 0, 0, 0x3020, 0},
        pcode_case{"laptop-tgl", "sagv_block_time", 0x23, 0, 0, 10, 0},
        pcode_case{"laptop-tgl", "qgv_restrict", 0x0e, 0x3, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.machine) == "laptop" ? std::string("kbl_") + info.param.what
                                                                              : std::string("tgl_") + info.param.what; });

// ---------------------------------------------------------------------------
// Steering and the GT write FIFO.

class TigerLake : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
};

// A write to a multicast register reaches every instance; a read answers
// from the slice and subslice the selector names (gen 11: subslice in bits
// 24-26, slice in bits 27-30).
TEST_F(TigerLake, SteeredReadsAnswerFromTheSelectedInstance)
{
    constexpr u32 selector = 0xfdc, replicated = 0xb100;
    run([&] {
        map_registers();
        wr(replicated, 0x1111);
        gpu().set_steered(replicated, 1, 2, 0x2222);
        EXPECT_EQ(rd(replicated), 0x1111u);
        wr(selector, 1u << 27 | 2u << 24);
        EXPECT_EQ(rd(selector), 0x0a000000u);
        EXPECT_EQ(rd(replicated), 0x2222u);
        wr(selector, 1u << 27 | 1u << 24);
        EXPECT_EQ(rd(replicated), 0x1111u);
        wr(selector, 0xffffffffu);
        EXPECT_EQ(rd(selector), 0x7f000000u) << "only the steering field is writable";
        wr(replicated, 0x3333);
        wr(selector, 1u << 27 | 2u << 24);
        EXPECT_EQ(rd(replicated), 0x3333u) << "a multicast write replaces every instance's value";
    });
}

class SandyBridge : public GpuTest {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = 0x0126;
        g.gt_fifo_drain_ns = 1'000;  // slower than the writes
        return pc_with(g);
    }
};

// Gen 6/7: writes below 0x40000 take GT FIFO entries that drain over time;
// the free count is in GTFIFOCTL bits 0-6.
TEST_F(SandyBridge, GtFifoFreeCountFollowsWritesAndDrains)
{
    constexpr u32 fifo_ctl = 0x120008;
    run([&] {
        map_registers();
        EXPECT_EQ(rd(fifo_ctl) & 0x7f, 64u);
        for (int i = 0; i < 30; i++)
            wr(0x2000, 0);
        u32 free_after = rd(fifo_ctl) & 0x7f;
        EXPECT_GE(free_after, 34u);
        EXPECT_LT(free_after, 64u - 20) << "30 writes at 100 ns each, one drained per us";
        wr(0x50000, 0);  // above the FIFO's range
        EXPECT_EQ(rd(fifo_ctl) & 0x7f, free_after);
        wait_ns(64'000);
        EXPECT_EQ(rd(fifo_ctl) & 0x7f, 64u);
        // The legacy forcewake pair of gen 6.
        wr(0xa18c, fw_set);
        wait_ns(ack_ns + 100);
        EXPECT_EQ(rd(0x130090) & 1, 1u);
    });
}
