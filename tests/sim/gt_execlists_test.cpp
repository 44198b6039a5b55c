// Execlists: contexts submitted through the submit port (gen 9: four
// writes) or the submit queue (gen 12: four registers and the load bit) run
// from their images, and every switch shows in the context status buffer as
// the driver decodes it: one promotion per submission, a completion per
// context that reached its tail.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 hws_gtt = 0x10000;

}  // namespace

class Execlists : public GtTest {
protected:
    // The engine's status page, execlists on, interrupts enabled, the CSB
    // rewound as the driver does at start.
    u32 setup_engine()
    {
        u32 hwsp = place(hws_gtt);
        wr(rcs + 0x80, hws_gtt);
        enable_execlists(rcs);
        enable_interrupts(rcs);
        rewind_csb(rcs, hwsp);
        hws_ = hws_gtt;
        hws_phys_ = hwsp;
        hws_base_ = rcs;
        return hwsp;
    }
    std::vector<u32> semaphore_until_one(u32 addr) const
    {
        // Poll until the dword equals 1 (the gen 12 form carries a token dword).
        if (fam().gen >= 12)
            return {0x0e40c003, 1, addr, 0, 0, mi_noop};
        return {0x0e40c002, 1, addr, 0};
    }
    u32 events(u32 hwsp, u32 since) { return (csb_write_index(hwsp) + csb_size() - since) % csb_size(); }
};

// A batch submitted on a context stores its dword, the breadcrumb lands in
// the context's own status page, the user and context-switch interrupts
// latch, and the CSB holds a promotion then a completion, in the status page
// and in the CSB registers; the image's HEAD is written back at the tail.
TEST_P(Execlists, ABatchSubmittedThroughThePortsStoresADwordAndRaisesTheUserInterrupt)
{
    int delivered = 0;
    run([&] {
        ASSERT_NE(AttachIntHandler(gpu_line, gt_count_irq, &delivered), 0u);
        map_gt();
        u32 hwsp = setup_engine();
        context a = make_context(rcs, 0x20000, 0x30000, 0x20);
        u32 batch = place(0x40000);
        u32 target = place(0x50000);
        auto store = store_dword(0x50040, 0xfeedbeef);
        store.push_back(mi_batch_end);
        put(batch, 0, store);
        auto ring = batch_start(0x40000);
        for (u32 c : {mi_store_index, 0x100u, 5u, mi_user_interrupt, mi_noop})
            ring.push_back(c);
        put(a.ring_phys, 0, ring);
        u32 tail = static_cast<u32>(4 * ring.size());
        set_image(a, 7, tail);
        submit(rcs, a.desc());

        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 2; })) << gt().report();
        EXPECT_EQ(peek(target, 0x40), 0xfeedbeefu);
        EXPECT_EQ(peek(a.hwsp_phys, 0x100), 5u) << "the store-index goes to the context's own page";
        auto first = csb_entry(hwsp, 0), second = csb_entry(hwsp, 1);
        EXPECT_TRUE(promotes(first)) << std::hex << first.first;
        EXPECT_FALSE(promotes(second)) << std::hex << second.first;
        if (fam().gen < 12) {
            EXPECT_EQ(first.first, 0x1u) << "idle to active";
            EXPECT_EQ(second.first, 0x18u) << "complete, active to idle";
            EXPECT_EQ(second.second, 0x20u) << "the context ID";
        } else {
            EXPECT_EQ(second.second >> 15 & 0x7ff, 1u) << "the context switched away from";
        }
        EXPECT_EQ(rd(rcs + 0x370), first.first) << "CSB register 0";
        EXPECT_EQ(rd(rcs + 0x37c), second.second) << "CSB register 1, upper dword";
        EXPECT_EQ(rd(rcs + 0x3a0) & 0xf, 1u) << "the write pointer";
        EXPECT_EQ(image(a, 5), tail) << "HEAD written back";
        EXPECT_EQ(rd(rcs + 0x238), 0u) << "no context runs";
        auto [iir, bit] = user_iir();
        u32 all = fam().gen >= 11 ? bit : 0x101;
        EXPECT_EQ(rd(iir) & all, all);
        wait_ns(10'000);
        EXPECT_GE(delivered, 1);
    });
}

// Submit, lite restore, preempt, complete: a context waiting on a semaphore
// is resubmitted with a later tail (a lite restore of the same context), then
// preempted by another context that runs to its end; released, the first one
// finishes where it left off. Each submission gives exactly one promotion,
// nothing comes without one, and the preempted context's image keeps its
// place at the semaphore.
TEST_P(Execlists, SubmitLiteRestorePreemptAndCompleteGiveTheEventsTheDriverDecodes)
{
    run([&] {
        map_gt();
        u32 hwsp = setup_engine();
        u32 flag = place(0x60000);
        u32 marks = place(0x61000);
        context a = make_context(rcs, 0x20000, 0x30000, 0x20);
        context b = make_context(rcs, 0x70000, 0x80000, 0x40);
        std::vector<u32> ra = {mi_arb_on, mi_noop};
        u32 wait_at = static_cast<u32>(4 * ra.size());
        for (u32 c : semaphore_until_one(0x60000))
            ra.push_back(c);
        for (u32 c : store_dword(0x61000, 1))
            ra.push_back(c);
        put(a.ring_phys, 0, ra);
        set_image(a, 7, static_cast<u32>(4 * ra.size()));
        submit(rcs, a.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 1; }));
        wait_ns(50'000);
        EXPECT_EQ(rd(rcs + 0x238), a.id) << "the running context";
        if (fam().gen == 9)
            EXPECT_EQ(rd(0x44308) & 0x800, 0x800u) << "no semaphore-wait interrupt";

        // Lite restore: more of A's ring, the same context first.
        for (u32 c : store_dword(0x61004, 2))
            ra.push_back(c);
        put(a.ring_phys, 0, ra);
        set_image(a, 7, static_cast<u32>(4 * ra.size()));
        submit(rcs, a.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 2; }));

        // Preemption by B, which runs to its end.
        auto rb = store_dword(0x61008, 3);
        put(b.ring_phys, 0, rb);
        set_image(b, 7, static_cast<u32>(4 * rb.size()));
        submit(rcs, b.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 4; })) << gt().report();
        EXPECT_EQ(peek(marks, 8), 3u) << "B ran";
        EXPECT_EQ(peek(marks, 0), 0u) << "A went past its semaphore";
        EXPECT_EQ(image(a, 5), wait_at) << "A's HEAD was not kept at its semaphore";

        // Released, A runs from its semaphore to its new tail.
        put(flag, 0, {1});
        submit(rcs, a.desc());
        // Six events fill the gen 9 buffer: the write index comes round.
        ASSERT_TRUE(wait_for([&] { return peek(marks, 4) == 2 && events(hwsp, csb_size() - 1) == 6 % csb_size(); }))
            << gt().report();
        EXPECT_EQ(peek(marks, 0), 1u);
        EXPECT_EQ(peek(marks, 4), 2u);

        struct expected {
            bool promotion;
            u32 lo_gen9;   // the whole low dword below version 12
            u32 hi_gen9;
        };
        const expected seq[] = {
            {true, 0x1, a.id},      // submit A: idle to active
            {true, 0x8002, a.id},   // A again: preempted, lite restore
            {true, 0x2, a.id},      // B: A preempted
            {false, 0x18, b.id},    // B complete, active to idle
            {true, 0x1, a.id},      // A resubmitted: idle to active
            {false, 0x18, a.id},    // A complete
        };
        for (u32 i = 0; i < 6; i++) {
            SCOPED_TRACE(i);
            auto e = csb_entry(hwsp, i);
            EXPECT_EQ(promotes(e), seq[i].promotion) << std::hex << e.first << " " << e.second;
            if (fam().gen < 12) {
                EXPECT_EQ(e.first, seq[i].lo_gen9);
                EXPECT_EQ(e.second, seq[i].hi_gen9);
            }
        }
        // No promotion without a submission.
        wait_ns(2'000'000);
        EXPECT_EQ(events(hwsp, csb_size() - 1), 6 % csb_size());
    });
}

// The driver's pointer rewind puts the next event into entry 0; after an
// engine reset the write pointer reads its reset value and the first event
// lands in entry 0 too.
TEST_P(Execlists, ThePointerRewindAndAResetPutTheNextEventInEntryZero)
{
    run([&] {
        map_gt();
        u32 hwsp = setup_engine();
        ASSERT_TRUE(run_commands(rcs, {mi_noop, mi_noop}));
        EXPECT_NE(csb_write_index(hwsp), csb_size() - 1);
        rewind_csb(rcs, hwsp);
        ASSERT_TRUE(run_commands(rcs, {mi_noop, mi_noop}));
        EXPECT_NE(csb_entry(hwsp, 0).first, ~0u) << "entry 0 was not written";
        EXPECT_EQ(csb_write_index(hwsp), 1u);

        ASSERT_TRUE(reset_render());
        EXPECT_EQ(rd(rcs + 0x3a0) & 0xf, fam().gen >= 11 ? 0xfu : 0x7u) << "the pointer's reset value";
        EXPECT_EQ(rd(rcs + 0x29c) & 0xffff, 0u) << "the reset kept execlists on";
        wr(rcs + 0x80, hws_gtt);
        enable_execlists(rcs);
        put(hwsp, 0x40, {~0u, ~0u});
        context c = make_context(rcs, 0x90000, 0xa0000, 0x60);
        submit(rcs, c.desc());
        ASSERT_TRUE(wait_for([&] { return csb_entry(hwsp, 0).first != ~0u; }));
        EXPECT_TRUE(promotes(csb_entry(hwsp, 0)));
    });
}

// Both ports: port 0's context runs to its tail, then port 1's: a
// promotion, port 0's completion (an element switch), port 1's completion.
TEST_P(Execlists, TwoPortsRunInOrderWithOneEventPerSwitch)
{
    run([&] {
        map_gt();
        u32 hwsp = setup_engine();
        u32 marks = place(0x61000);
        context a = make_context(rcs, 0x20000, 0x30000, 0x20);
        context b = make_context(rcs, 0x70000, 0x80000, 0x40);
        auto ra = store_dword(0x61000, 1), rb = store_dword(0x61004, 2);
        put(a.ring_phys, 0, ra);
        put(b.ring_phys, 0, rb);
        set_image(a, 7, static_cast<u32>(4 * ra.size()));
        set_image(b, 7, static_cast<u32>(4 * rb.size()));
        submit(rcs, a.desc(), b.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 3; })) << gt().report();
        EXPECT_EQ(peek(marks, 0), 1u);
        EXPECT_EQ(peek(marks, 4), 2u);
        EXPECT_TRUE(promotes(csb_entry(hwsp, 0)));
        EXPECT_FALSE(promotes(csb_entry(hwsp, 1)));
        EXPECT_FALSE(promotes(csb_entry(hwsp, 2)));
        if (fam().gen < 12) {
            EXPECT_EQ(csb_entry(hwsp, 1), std::make_pair(0x14u, a.id)) << "complete, element switch";
            EXPECT_EQ(csb_entry(hwsp, 2), std::make_pair(0x18u, b.id)) << "complete, active to idle";
        } else {
            EXPECT_EQ(csb_entry(hwsp, 1).first >> 15 & 0x7ff, 2u) << "switched to port 1's context";
            EXPECT_EQ(csb_entry(hwsp, 2).first >> 15 & 0x7ff, 0x7ffu) << "switched to idle";
        }
    });
}

// A full restore runs the indirect context buffer the image points at
// (address and size in 64-byte lines) before the ring; a lite restore
// does not run it again.
TEST_P(Execlists, AContextRestoreRunsItsIndirectBuffer)
{
    run([&] {
        map_gt();
        u32 hwsp = setup_engine();
        u32 buffer = place(0x60000);
        u32 marks = place(0x61000);
        // Add one to a counter in memory: load, add through MI_MATH, store.
        std::vector<u32> add = {0x14c00002, rcs + 0x600, 0x61000, 0, mi_lri | 3, rcs + 0x608, 1, rcs + 0x60c, 0,
                                0x0d000003, 0x08008000, 0x08008401, 0x10000000, 0x18000031, 0x12400002, rcs + 0x600,
                                0x61000, 0};
        add.resize(32, mi_noop);  // two lines
        put(buffer, 0, add);
        context a = make_context(rcs, 0x20000, 0x30000, 0x20);
        put(a.state_phys, 4 * 43, {mi_lri | 1, rcs + 0x1c4, 0x60000 | 2, mi_batch_end});
        std::vector<u32> ring = {mi_arb_on, mi_noop, mi_arb_check, mi_noop};
        put(a.ring_phys, 0, ring);
        set_image(a, 7, 8);
        submit(rcs, a.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 2; })) << gt().report();
        EXPECT_EQ(peek(marks, 0), 1u) << "the restore did not run the buffer";
        set_image(a, 7, 16);
        submit(rcs, a.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 4; })) << gt().report();
        EXPECT_EQ(peek(marks, 0), 2u) << "a full restore runs it each time";
    });
}

// A CSB event whose copy never reaches the status page (a fault of the
// machine) is still in the CSB registers, and the write index moves on:
// what the driver's fallback reads.
TEST_P(Execlists, ALostStatusPageCopyLeavesTheEventInTheRegisters)
{
    run([&] {
        map_gt();
        u32 hwsp = setup_engine();
        gt().engine(sim::gpu::rcs0)->lose_csb_events(1);
        context c = make_context(rcs, 0x20000, 0x30000, 0x20);
        submit(rcs, c.desc());
        ASSERT_TRUE(wait_for([&] { return events(hwsp, csb_size() - 1) == 2; })) << gt().report();
        EXPECT_EQ(csb_entry(hwsp, 0), std::make_pair(~0u, ~0u)) << "the lost event reached the status page";
        EXPECT_TRUE(promotes({rd(rcs + 0x370), rd(rcs + 0x374)})) << "the register lost it too";
        EXPECT_FALSE(promotes(csb_entry(hwsp, 1))) << "the next event is there";
    });
}

INSTANTIATE_TEST_SUITE_P(Families, Execlists, testing::Values(&gen9, &gen12), family_name);
