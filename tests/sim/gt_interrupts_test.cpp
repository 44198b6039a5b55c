// GT interrupts from the engines into the banks the driver's top halves
// read: the gen 11 identity handshake, and the gates a driver must open
// before anything reaches the CPU.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 vcs0_gen12 = 0x1c0000;

}  // namespace

class GtIdentity : public GtTest {};

// Version 11 on: the engine's bit in the bank dword shows in the graphics
// master; the selector makes the identity (class, instance, the engine's
// bits) readable after a while; acknowledging it and writing the dword
// back clears both and lowers the line.
TEST_P(GtIdentity, TheSelectorMakesTheEnginesIdentityReadableAndItsAcknowledgeClearsIt)
{
    struct identity_case {
        const char* engine;
        u32 base;
        u32 bank, bit;
        u32 identity;  // class << 16 | instance << 20 | bits
    };
    const identity_case cases[] = {
        {"rcs0", rcs, 0, 0, 0x00000001},
        {"vcs0", vcs0_gen12, 1, 0, 0x00010001},
        {"bcs0", bcs, 0, 15, 0x00030001},
    };
    run([&] {
        map_gt();
        wr(0x190030, 0x00010001);  // user interrupts of render and copy
        wr(0x190034, 0x00010000);  // and video decode
        wr(0x190090, ~0x00010000u);
        wr(0x1900a0, ~0x00010000u);
        wr(0x1900a8, ~0x00010000u);
        wr(0x190010, 0x80000000);
        for (const identity_case& c : cases) {
            SCOPED_TRACE(c.engine);
            ASSERT_TRUE(run_commands(c.base, {mi_noop, mi_noop})) << gt().report();
            u32 dw = 0x190018 + 4 * c.bank;
            EXPECT_EQ(rd(dw), 1u << c.bit) << "the bank dword";
            EXPECT_EQ(rd(0x190010) & 3, 1u << c.bank) << "the master's bank bit";
            EXPECT_TRUE(gpu().irq().line());
            wr(0x190070 + 4 * c.bank, 1u << c.bit);
            EXPECT_EQ(rd(0x190060 + 4 * c.bank) & 0x80000000, 0u) << "valid at once";
            ASSERT_TRUE(wait_for([&] { return rd(0x190060 + 4 * c.bank) & 0x80000000; }, 100'000));
            EXPECT_EQ(rd(0x190060 + 4 * c.bank), 0x80000000 | c.identity);
            wr(0x190060 + 4 * c.bank, 0x80000000);
            wr(dw, 1u << c.bit);
            EXPECT_EQ(rd(dw), 0u);
            EXPECT_EQ(rd(0x190010) & 3, 0u);
            EXPECT_FALSE(gpu().irq().line());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtIdentity, testing::Values(&gen12), family_name);

class GtInterruptGates : public GtTest {};

// A wrong driver: the user interrupt is unmasked everywhere but never
// enabled; it never reaches the CPU.
TEST_P(GtInterruptGates, AnUnmaskedInterruptTheDriverNeverEnablesIsNeverDelivered)
{
    int delivered = 0;
    run([&] {
        ASSERT_NE(AttachIntHandler(gpu_line, gt_count_irq, &delivered), 0u);
        map_gt();
        enable_interrupts(rcs, false);
        ASSERT_TRUE(run_commands(rcs, {mi_noop, mi_noop})) << gt().report();
        wait_ns(100'000);
        EXPECT_EQ(delivered, 0);
        EXPECT_FALSE(gpu().irq().line());
        if (fam().gen >= 11)
            EXPECT_EQ(rd(0x190018), 0u) << "latched without its enable";
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtInterruptGates, testing::Values(&gen4, &gen7, &gen9, &gen12), family_name);
