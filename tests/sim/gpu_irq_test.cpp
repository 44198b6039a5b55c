// Interrupt banks: events latch into IIR through IMR, IER and the master
// controls gate the PCI interrupt line, IIR is write-one-to-clear with one
// queued second event.
#include "gpu_support.h"

#include <vector>

using namespace gpu_test;
using event = sim::gpu::irq_tree::event;

namespace {

u32 HOSTCALL count_irq(void* data)
{
    ++*static_cast<int*>(data);
    return 1;
}

struct irq_family_case {
    const char* what;
    std::function<sim::machine_config()> machine;
    std::vector<reg_write> enable_bank;  // unmask and enable pipe A's vblank
    std::vector<reg_write> enable_root;  // the master controls
    u32 iir, bit;                        // where the vblank shows
    std::vector<reg_write> acknowledge;  // in the order a top half clears
};

sim::machine_config snb()
{
    sim::gpu::gpu_config g;
    g.device = 0x0126;
    return pc_with(g);
}

const irq_family_case irq_families[] = {
    {"gen4 main bank behind PIPESTAT", [] { return *sim::named_machine("g45"); },
     {{0x70024, 0x00040000}, {0x20a8, ~0x40u}},  // start-of-vblank enable; pipe A event unmasked
     {{0x20a0, 0x40}},                           // no master: the enable is the last gate
     0x20a4, 0x40,
     {{0x70024, 0x00040006}, {0x20a4, 0x40}}},  // status cleared, enable kept
    {"gen6 DE bank under DE IER bit 31", snb,
     {{0x44004, ~0x80u}, {0x4400c, 0x80}},
     {{0x4400c, 0x80000080}},
     0x44008, 0x80,
     {{0x44008, 0x80}}},
    {"gen9 DE pipe bank under the master control", [] { return *sim::named_machine("laptop"); },
     {{0x44404, ~0x1u}, {0x4440c, 0x1}},
     {{0x44200, 0x80000000}},
     0x44408, 0x1,
     {{0x44408, 0x1}}},
    {"gen12 DE pipe bank under the display and graphics masters", [] { return *sim::named_machine("laptop-tgl"); },
     {{0x44404, ~0x1u}, {0x4440c, 0x1}},
     {{0x44200, 0x80000000}, {0x190010, 0x80000000}},
     0x44408, 0x1,
     {{0x44408, 0x1}}},
};

}  // namespace

class IrqFamily : public GpuTest, public testing::WithParamInterface<size_t> {
protected:
    const irq_family_case& c() { return irq_families[GetParam()]; }
    sim::machine_config config() override { return c().machine(); }
};

// An event latches while the masters are off without raising the line;
// turning the last gate on raises it once; clearing the sources lowers it.
TEST_P(IrqFamily, VblankReachesTheLineThroughEveryGate)
{
    int delivered = 0;
    run([&] {
        ASSERT_NE(AttachIntHandler(gpu_line, count_irq, &delivered), 0u);
        map_registers();
        for (auto w : c().enable_bank)
            wr(w.offset, w.value);
        ASSERT_TRUE(gpu().irq().raise(event::vblank, 0));
        EXPECT_EQ(rd(c().iir) & c().bit, c().bit);
        wait_ns(100'000);
        EXPECT_EQ(delivered, 0) << "the line rose with a gate closed";
        EXPECT_FALSE(gpu().irq().line());
        for (auto w : c().enable_root)
            wr(w.offset, w.value);
        wait_ns(100'000);
        EXPECT_TRUE(gpu().irq().line());
        EXPECT_EQ(delivered, 1);
        for (auto w : c().acknowledge)
            wr(w.offset, w.value);
        EXPECT_EQ(rd(c().iir) & c().bit, 0u);
        EXPECT_FALSE(gpu().irq().line());
        // A new event raises the line again.
        gpu().irq().raise(event::vblank, 0);
        wait_ns(100'000);
        EXPECT_EQ(delivered, 2);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, IrqFamily, testing::Range<size_t>(0, std::size(irq_families)),
                         [](const auto& info) { return "gen" + std::to_string(std::vector<int>{4, 6, 9, 12}[info.param]); });

class IrqLaptop : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// A second event while the first is still in IIR is kept: clearing takes
// two writes. IMR stops events from latching at all (unmasking later does
// not bring them back); IER only gates the output.
TEST_F(IrqLaptop, IdentityKeepsOneQueuedEventAndMaskAndEnableGateDifferently)
{
    constexpr u32 imr = 0x44404, iir = 0x44408, ier = 0x4440c, master = 0x44200;
    run([&] {
        map_registers();
        wr(imr, 0);
        gpu().irq().raise(event::vblank, 0);
        gpu().irq().raise(event::vblank, 0);
        gpu().irq().raise(event::vblank, 0);  // one queued at most
        EXPECT_EQ(rd(iir), 1u);
        wr(iir, 1);
        EXPECT_EQ(rd(iir), 1u) << "the queued event";
        wr(iir, 1);
        EXPECT_EQ(rd(iir), 0u);
        wr(iir, 1);
        EXPECT_EQ(rd(iir), 0u);

        wr(imr, 1);
        gpu().irq().raise(event::vblank, 0);
        EXPECT_EQ(rd(iir), 0u) << "a masked event latched";
        wr(imr, 0);
        EXPECT_EQ(rd(iir), 0u) << "unmasking brought a past event back";

        wr(master, 0x80000000);
        gpu().irq().raise(event::vblank, 0);
        EXPECT_FALSE(gpu().irq().line()) << "IER is 0";
        EXPECT_EQ(rd(master), 0x80000000u) << "the master shows no pending bank";
        wr(ier, 1);
        EXPECT_TRUE(gpu().irq().line());
        EXPECT_EQ(rd(master), 0x80010000u) << "pipe A's bank pending";
        wr(ier, 0);
        EXPECT_FALSE(gpu().irq().line());
        EXPECT_EQ(rd(iir), 1u) << "IER does not clear IIR";
    });
}

// A south event shows as the PCH bit of the master and its hot-plug status
// in PCH_PORT_HOTPLUG; a second south event needs the south output to drop
// first, which the top half gets by clearing the south IIR.
TEST_F(IrqLaptop, SouthHotplugCascadesThroughTheMaster)
{
    constexpr u32 sde_imr = 0xc4004, sde_iir = 0xc4008, sde_ier = 0xc400c, master = 0x44200, hotplug = 0xc4030;
    constexpr u32 port_b = 0x200000;
    int delivered = 0;
    run([&] {
        ASSERT_NE(AttachIntHandler(gpu_line, count_irq, &delivered), 0u);
        map_registers();
        wr(sde_imr, ~port_b);
        wr(sde_ier, port_b);
        wr(master, 0x80000000);
        ASSERT_TRUE(gpu().irq().raise(event::hotplug, 1));
        wait_ns(100'000);
        EXPECT_EQ(delivered, 1);
        EXPECT_EQ(rd(master), 0x80800000u);
        EXPECT_EQ(rd(sde_iir), port_b);
        EXPECT_EQ(rd(hotplug) & 0x3, 0x3u) << "port B's status field";
        wr(hotplug, 0x3);
        EXPECT_EQ(rd(hotplug) & 0x3, 0u) << "the status is write-one-to-clear";
        wr(sde_iir, port_b);
        EXPECT_EQ(rd(master), 0x80000000u);
        EXPECT_FALSE(gpu().irq().line());
    });
}

namespace {

struct named_event_case {
    const char* machine;
    event e;
    u32 index;
    std::vector<u32> unmask;  // IMR registers to open
    u32 reg, bits;            // where it shows; reg 0: the platform has no such source
};

const named_event_case named_events[] = {
    {"laptop", event::vblank, 2, {0x44424}, 0x44428, 0x1},
    {"laptop", event::aux_done, 0, {0x44444}, 0x44448, 0x1},
    {"laptop", event::aux_done, 2, {0x44444}, 0x44448, 1u << 26},
    {"laptop", event::gmbus, 0, {0xc4004}, 0xc4008, 0x20000},
    {"laptop", event::hotplug, 3, {0xc4004}, 0xc4008, 0x800000},
    {"laptop", event::vblank, 3, {}, 0, 0},
    {"laptop-tgl", event::vblank, 3, {0x44434}, 0x44438, 0x1},
    {"laptop-tgl", event::hotplug, 1, {0xc4004}, 0xc4008, 0x20000},
    {"laptop-tgl", event::hotplug, 3, {0x44474}, 0x44478, 0x10000},  // the first Type-C port
    {"laptop-tgl", event::aux_done, 4, {0x44444}, 0x44448, 1u << 9},  // AUX of the second Type-C port
    {"laptop-tgl", event::gmbus, 0, {0xc4004}, 0xc4008, 0x800000},
    {"g45", event::vblank, 1, {}, 0x71024, 0x6},
    {"g45", event::hotplug, 2, {}, 0x61114, 0x180000},
    {"g45", event::aux_done, 1, {}, 0x61114, 0x10},
    {"g45", event::gmbus, 0, {}, 0x70024, 0x800},
    {"g45", event::hotplug, 0, {}, 0, 0},
};

}  // namespace

class NamedEvents : public GpuTest, public testing::WithParamInterface<size_t> {
protected:
    const named_event_case& c() { return named_events[GetParam()]; }
    sim::machine_config config() override { return *sim::named_machine(c().machine); }
};

TEST_P(NamedEvents, ShowInTheirRegister)
{
    run([&] {
        map_registers();
        for (u32 imr : c().unmask)
            wr(imr, 0);
        EXPECT_EQ(gpu().irq().raise(c().e, c().index), c().reg != 0);
        if (c().reg) {
            EXPECT_EQ(rd(c().reg) & c().bits, c().bits);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, NamedEvents, testing::Range<size_t>(0, std::size(named_events)));
