// Legacy rings: HEAD runs from the ring's start towards TAIL, calling
// batches and raising the user interrupt; it wraps at the ring's size, stops
// where MI_MODE asks, and stops for good at a command it cannot run.
#include "gt_support.h"

using namespace gt_test;

class LegacyRing : public GtTest {};

// The ring calls a batch that stores a dword, stores the seqno into the
// status page and raises the user interrupt: all three land, the interrupt
// latches in the generation's bank and reaches the CPU, HEAD meets TAIL and
// the engine reads idle.
TEST_P(LegacyRing, ABatchStoringADwordRunsAndRaisesTheUserInterrupt)
{
    int delivered = 0;
    run([&] {
        ASSERT_NE(AttachIntHandler(gpu_line, gt_count_irq, &delivered), 0u);
        map_gt();
        u32 hws = place(0x10000);
        u32 ring = place(0x11000);
        u32 batch = place(0x12000);
        u32 target = place(0x13000);
        auto store = store_dword(0x13040, 0xfeedbeef);
        store.push_back(mi_batch_end);
        put(batch, 0, store);
        auto cmds = batch_start(0x12000);
        for (u32 c : {mi_store_index, 0x100u, 7u, mi_user_interrupt})
            cmds.push_back(c);
        if (cmds.size() % 2)
            cmds.push_back(mi_noop);
        put(ring, 0, cmds);
        wr(hws_register(rcs), 0x10000);
        enable_interrupts(rcs);
        start_ring(rcs, 0x11000);
        u32 tail = static_cast<u32>(4 * cmds.size());
        wr(rcs + 0x30, tail);

        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == tail; })) << gt().report();
        EXPECT_EQ(peek(target, 0x40), 0xfeedbeefu) << "the batch's store";
        EXPECT_EQ(peek(hws, 0x100), 7u) << "the seqno in the status page";
        auto [iir, bit] = user_iir();
        EXPECT_EQ(rd(iir) & bit, bit);
        wait_ns(10'000);
        EXPECT_GE(delivered, 1) << "the interrupt never reached the line";
        EXPECT_EQ(rd(rcs + 0x9c) & 0x200, 0x200u) << "MI_MODE does not read idle";
        EXPECT_EQ(rd(rcs + 0xb8), 0u) << "ESR reports an error";
    });
}

// HEAD is seen between the start and TAIL while a long ring runs, and wraps
// at the ring's size with its wrap count above the offset.
TEST_P(LegacyRing, HeadAdvancesWhileTheRingRunsAndWrapsAtItsSize)
{
    run([&] {
        map_gt();
        place(0x10000);
        u32 ring = place(0x11000);
        wr(hws_register(rcs), 0x10000);
        start_ring(rcs, 0x11000);
        wr(rcs + 0x30, 4000);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) != 0; }));
        u32 seen = rd(rcs + 0x34) & 0x1ffffc;
        EXPECT_GT(seen, 0u);
        EXPECT_LT(seen, 4000u) << "the whole ring ran at once";
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == 4000; }));

        // From 64 bytes before the end to 16 bytes past the start.
        put(ring, 0, {mi_store_index, 0x100, 9, mi_noop});
        wr(rcs + 0x34, 4096 - 64);
        wr(rcs + 0x30, 16);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == 16; }));
        EXPECT_EQ(rd(rcs + 0x34) >> 21, 1u) << "the wrap count";
    });
}

// MI_MODE's stop bit halts the ring at a command boundary and the idle bit
// answers it; HEAD stays until the stop is lifted.
TEST_P(LegacyRing, StopRingHaltsHeadUntilItIsLifted)
{
    run([&] {
        map_gt();
        place(0x10000);
        place(0x11000);
        wr(hws_register(rcs), 0x10000);
        start_ring(rcs, 0x11000);
        wr(rcs + 0x30, 4000);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) != 0; }));
        wr(rcs + 0x9c, 0x01000100);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x9c) & 0x300) == 0x300; })) << "no idle after the stop";
        u32 stopped = rd(rcs + 0x34);
        wait_ns(200'000);
        EXPECT_EQ(rd(rcs + 0x34), stopped);
        EXPECT_NE(stopped & 0x1ffffc, 4000u);
        wr(rcs + 0x9c, 0x01000000);
        EXPECT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == 4000; }));
    });
}

// A command the engine does not know, or one that runs past TAIL, stops
// the engine there with the instruction error in ESR and EIR and the
// engine's error interrupt; EIR latches again while the cause stays, until
// EMR masks it.
TEST_P(LegacyRing, ACommandItCannotRunStopsTheEngineWithTheInstructionError)
{
    struct error_case {
        const char* what;
        std::vector<u32> ring;
        u32 tail;
    };
    const error_case cases[] = {
        {"an unknown command", {0x3f000000, mi_noop}, 8},
        {"a load-register command cut by the tail", {mi_lri | 1, rcs + 0x600, 5, mi_noop}, 8},
    };
    run([&] {
        map_gt();
        place(0x10000);
        u32 ring = place(0x11000);
        wr(hws_register(rcs), 0x10000);
        u32 iir = fam().gen == 4 ? 0x20a4 : 0x44018, bit = fam().gen == 4 ? 0x8000 : 0x8;
        for (const error_case& c : cases) {
            SCOPED_TRACE(c.what);
            // The reset of the previous case took the engine's mask back.
            if (fam().gen == 4) {
                wr(0x20a8, ~0x8000u);
                wr(0x20a0, 0x8000);
            } else {
                wr(rcs + 0xa8, ~0x8u);
                wr(0x44014, ~0x8u);
                wr(0x4401c, 0x8);
            }
            put(ring, 0, c.ring);
            start_ring(rcs, 0x11000);
            wr(rcs + 0x30, c.tail);
            ASSERT_TRUE(wait_for([&] { return rd(rcs + 0xb8) != 0; })) << gt().report();
            EXPECT_EQ(rd(rcs + 0xb8) & 1, 1u) << "ESR";
            EXPECT_EQ(rd(rcs + 0xb0) & 1, 1u) << "EIR";
            EXPECT_EQ(rd(iir) & bit, bit) << "the error interrupt";
            wait_ns(100'000);
            EXPECT_EQ(rd(rcs + 0x34) & 0x1ffffc, 0u) << "the engine ran on";
            wr(rcs + 0xb0, 1);
            EXPECT_EQ(rd(rcs + 0xb0) & 1, 1u) << "EIR let go while ESR still reports the error";
            wr(rcs + 0xb4, 1);
            wr(rcs + 0xb0, 1);
            EXPECT_EQ(rd(rcs + 0xb0), 0u) << "EMR does not mask EIR";
            wr(rcs + 0xb4, 0);
            wr(iir, bit);
            // Only a reset gets the engine going again.
            ASSERT_TRUE(reset_render());
            EXPECT_EQ(rd(rcs + 0xb8), 0u) << "the reset left the error";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Families, LegacyRing, testing::Values(&gen4, &gen7), family_name);

// The status page register of each generation places the page: a physical
// address on the oldest parts (I830 to I945, I965), a GGTT one from G33 on,
// at the engine's block up to version 5, at 0x2080 past it on version 6 and
// at its own register on version 7. A store-index command lands in the page
// only where the register's address is read the generation's way, and the
// ring itself only where the page table's window of the generation (inside
// the register window, a window of its own on version 3) maps it.
namespace {

const gt_family hws_i830{"i830", [] { return pc_with_device(0x3577); }, 2, 0x10000, 4, true};
const gt_family hws_i945{"i945", [] { return pc_with_device(0x2772); }, 3, 512u << 10, 4, true};
const gt_family hws_g33{"g33", [] { return pc_with_device(0x29c2); }, 3, 512u << 10, 4};
const gt_family hws_i965{"i965", [] { return pc_with_device(0x29a2); }, 4, 512u << 10, 4, true};
const gt_family hws_ilk{"ilk", [] { return pc_with_device(0x0046); }, 5, 2u << 20, 4};
const gt_family hws_snb{"snb", [] { return pc_with_device(0x0116); }, 6, 2u << 20, 4};

}  // namespace

class StatusPage : public GtTest {};

TEST_P(StatusPage, AStoreIndexLandsInThePageTheGenerationsRegisterPlaces)
{
    run([&] {
        map_gt();
        u32 hws = place(0x10000);
        u32 ring = place(0x11000);
        put(ring, 0, {mi_store_index, 0x100, 7, mi_noop});
        wr(hws_register(rcs), fam().physical_hws ? hws : 0x10000);
        start_ring(rcs, 0x11000);
        wr(rcs + 0x30, 16);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == 16; })) << gt().report();
        EXPECT_EQ(peek(hws, 0x100), 7u);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, StatusPage,
                         testing::Values(&hws_i830, &hws_i945, &hws_g33, &hws_i965, &gen4, &hws_ilk, &hws_snb, &gen7),
                         family_name);
