// Hangs and resets: a hung engine shows only as a HEAD that stops; it stays
// so until the generation's reset clears it, and the engine then runs again.
// Resets that never complete, the catastrophic error bit and the SFC lock
// answer as the hardware's handshakes do.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 vcs0_gen12_base = 0x1c0000;
constexpr u32 vecs0_gen12_base = 0x1c8000;

}  // namespace

class GtHang : public GtTest {
protected:
    // A long run of no-ops on the render engine: a ring before version 8,
    // a context after.
    void start_long_run()
    {
        if (fam().gen < 8) {
            place(0x10000);
            place(0x11000);
            wr(hws_register(rcs), 0x10000);
            start_ring(rcs, 0x11000);
            wr(rcs + 0x30, 4000);
            return;
        }
        place(0x10000);
        wr(rcs + 0x80, 0x10000);
        enable_execlists(rcs);
        context c = make_context(rcs, 0x20000, 0x30000, 0x20);
        set_image(c, 7, 4000);
        submit(rcs, c.desc());
    }
    u32 head() { return rd(rcs + 0x34) & 0x1ffffc; }
};

// HEAD stops at the hang and nothing else tells of it: no error, no
// fault, no interrupt; the stop request is never answered; writing TAIL
// again changes nothing. An engine reset clears it, and the engine runs
// the next work.
TEST_P(GtHang, AHangIsAStoppedHeadThatOnlyAResetClears)
{
    run([&] {
        map_gt();
        gt().engine(sim::gpu::rcs0)->hang_after(20);
        start_long_run();
        ASSERT_TRUE(wait_for([&] { return head() != 0; }));
        wait_ns(100'000);
        u32 stuck = head();
        EXPECT_EQ(stuck, 80u) << "HEAD stops after the twentieth command";
        wait_ns(1'000'000);
        EXPECT_EQ(head(), stuck);
        EXPECT_EQ(rd(rcs + 0xb8), 0u) << "an error tells of the hang";
        EXPECT_EQ(gt().faults(), 0u);
        wr(rcs + 0x9c, 0x01000100);
        wait_ns(100'000);
        EXPECT_EQ(rd(rcs + 0x9c) & 0x200, 0u) << "a hung engine answered the stop request";
        if (fam().gen < 8)
            wr(rcs + 0x30, 4000);
        wait_ns(1'000'000);
        EXPECT_EQ(head(), stuck) << "the hang went without a reset";

        ASSERT_TRUE(reset_render()) << gt().report();
        EXPECT_EQ(head(), 0u);
        EXPECT_EQ(rd(rcs + 0x9c) & 0x300, 0x200u) << "idle, the stop request gone";
        EXPECT_FALSE(gt().engine(sim::gpu::rcs0)->hung());
        u32 target = place(0x200000);
        EXPECT_TRUE(run_commands(rcs, store_dword(0x200000, 0x600d))) << gt().report();
        EXPECT_EQ(peek(target, 0), 0x600du);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtHang, testing::Values(&gen4, &gen7, &gen9, &gen12), family_name);

class GtResetHandshake : public GtTest {};

// A reset that never completes: the domain bit stays set and, from
// version 8, ready-to-reset never comes; the engine stays hung.
TEST_P(GtResetHandshake, AResetThatNeverCompletesKeepsItsBitsAndTheHang)
{
    run([&] {
        map_gt();
        auto* e = gt().engine(sim::gpu::rcs0);
        e->hang();
        e->block_resets(true);
        if (fam().gen >= 8) {
            wr(rcs + 0xd0, 0x00010001);
            wait_ns(1'000'000);
            EXPECT_EQ(rd(rcs + 0xd0) & 0x3, 0x1u) << "ready-to-reset came";
        }
        wr(0x941c, 0x2);
        wait_ns(1'000'000);
        EXPECT_EQ(rd(0x941c) & 0x2, 0x2u) << "the domain bit cleared";
        EXPECT_TRUE(e->hung());
        e->block_resets(false);
        wr(0x941c, 0x1);  // the whole GT: a new request
        EXPECT_TRUE(wait_for([&] { return (rd(0x941c) & 0x1) == 0; }));
        EXPECT_FALSE(e->hung());
    });
}

// Version 8 on: the catastrophic error bit shows with the hang and clears
// once the driver writes it back.
class GtCatastrophic : public GtTest {};

TEST_P(GtCatastrophic, TheCatastrophicErrorBitClearsWhenWrittenBack)
{
    run([&] {
        map_gt();
        gt().engine(sim::gpu::rcs0)->set_catastrophic();
        EXPECT_FALSE(run_commands(rcs, {}, 100'000)) << "a hung engine ran";
        EXPECT_EQ(rd(rcs + 0xd0) & 0x4, 0x4u);
        wr(rcs + 0xd0, 0x00040004);
        EXPECT_TRUE(wait_for([&] { return (rd(rcs + 0xd0) & 0x4) == 0; }));
        EXPECT_TRUE(reset_render());
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtResetHandshake, testing::Values(&gen7, &gen9, &gen12), family_name);
INSTANTIATE_TEST_SUITE_P(Families, GtCatastrophic, testing::Values(&gen9, &gen12), family_name);

class GtSfcLock : public GtTest {};

// Version 11 on: a video engine that uses its SFC reports it; the forced
// lock is acknowledged after a while; the enhancement engine's own lock
// registers answer the same way; the domain reset with the SFC bit clears.
TEST_P(GtSfcLock, TheForcedLockIsAcknowledgedAndTheSfcDomainResets)
{
    run([&] {
        map_gt();
        gt().engine(sim::gpu::vcs0)->set_sfc_in_use(true);
        EXPECT_EQ(rd(vcs0_gen12_base + 0x890), 0x1u) << "in use, not locked";
        wr(vcs0_gen12_base + 0x88c, 1);
        ASSERT_TRUE(wait_for([&] { return rd(vcs0_gen12_base + 0x890) & 0x2; }, 100'000));
        wr(0x941c, 0x20 | 0x20000);  // VCS0 and SFC 0
        EXPECT_TRUE(wait_for([&] { return rd(0x941c) == 0; }));
        wr(vcs0_gen12_base + 0x88c, 0);
        EXPECT_EQ(rd(vcs0_gen12_base + 0x890) & 0x2, 0u) << "the lock stayed after its release";

        EXPECT_EQ(rd(vecs0_gen12_base + 0x2014), 0u) << "the enhancement engine's SFC in use";
        wr(vecs0_gen12_base + 0x201c, 1);
        EXPECT_TRUE(wait_for([&] { return rd(vecs0_gen12_base + 0x2018) & 1; }, 100'000));
        wr(vecs0_gen12_base + 0x201c, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtSfcLock, testing::Values(&gen12), family_name);
