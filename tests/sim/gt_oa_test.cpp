// The OA unit as a driver programs it per generation: a periodic stream
// fills the buffer with reports of the chosen format at the chosen period
// (in CS timestamp ticks), a full buffer sets the overflow bit, and
// MI_REPORT_PERF_COUNT writes one report where a batch asks. The NOA wait
// batch (timestamps, MI_MATH, register loads and stores, predicated jumps)
// runs to its end after its delay.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 oa_buffer = 0x1000000;     // GGTT, 16 MiB aligned
constexpr u32 oa_buffer_bytes = 128 << 10;  // size code 0
constexpr u32 timer_reason = 1u << 19;

struct oa_unit_regs {
    u32 control, status, head, tail, buffer, timer;
};
oa_unit_regs oa_regs_of(u8 gen)
{
    if (gen >= 12)
        return {0xdaf4, 0xdafc, 0xdb00, 0xdb04, 0xdb08, 0x2b28};
    return {0x2b00, 0x2b08, 0x2b0c, 0x2b10, 0x2b14, 0x2360};
}

struct oa_stream_case {
    const char* what;
    u32 format;        // the control register's format code
    u32 report_bytes;
    u32 exponent;
};

const oa_stream_case oa_stream_cases[] = {
    {"64-byte reports, exponent 10", 0, 64, 10},
    {"128-byte reports, exponent 9", 2, 128, 9},
    {"256-byte reports, exponent 12", 5, 256, 12},
};

}  // namespace

class Oa : public GtTest {
protected:
    std::vector<u32> pages_;
    void map_buffer()
    {
        pages_.clear();
        for (u32 off = 0; off < oa_buffer_bytes; off += host_page_size)
            pages_.push_back(place(oa_buffer + off));
    }
    u32 buffer32(u32 offset) { return peek(pages_[offset / host_page_size], offset % host_page_size); }
    // The unit started the generation's way on a fresh buffer.
    void start(u32 format, u32 exponent, bool timer = true)
    {
        oa_unit_regs r = oa_regs_of(fam().gen);
        wr(r.status, 0);
        wr(r.head, oa_buffer);
        if (fam().gen < 12)
            wr(0x23b4, 0);
        wr(r.buffer, oa_buffer | 1);
        wr(r.tail, oa_buffer);
        wr(r.timer, timer ? exponent << 2 | 3 : 0);
        wr(r.control, format << 2 | 1);
    }
    u64 period_ns(u32 exponent)
    {
        return (2ull << exponent) * 1'000'000'000ull / gpu().hw().timestamp_hz;
    }
};

TEST_P(Oa, APeriodicStreamFillsTheBufferAtItsPeriod)
{
    for (const oa_stream_case& c : oa_stream_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            map_buffer();
            oa_unit_regs r = oa_regs_of(fam().gen);
            start(c.format, c.exponent);
            u64 period = period_ns(c.exponent);
            wait_ns(10 * period + period / 2);
            u32 tail = rd(r.tail) & ~0x3fu;
            u32 reports = (tail - oa_buffer) / c.report_bytes;
            EXPECT_EQ((tail - oa_buffer) % c.report_bytes, 0u);
            EXPECT_GE(reports, 10u);
            EXPECT_LE(reports, 11u);
            u32 ticks = 2u << c.exponent;
            for (u32 i = 0; i < reports; i++) {
                u32 at = i * c.report_bytes;
                EXPECT_EQ(buffer32(at) & timer_reason, timer_reason) << "report " << i;
                if (i)
                    EXPECT_NEAR(buffer32(at + 4) - buffer32(at + 4 - c.report_bytes), ticks, 1) << "report " << i;
            }
            EXPECT_EQ(buffer32(reports * c.report_bytes), 0u) << "a report past the tail";
            EXPECT_EQ(rd(r.status) & 2, 0u) << "overflow";
            wr(r.control, 0);
            wait_ns(4 * period);
            EXPECT_EQ(rd(r.tail) & ~0x3fu, tail) << "a disabled unit still wrote reports";
        });
    }
}

// The reader never moves head: once the buffer is full the unit stops and
// reports the overflow.
TEST_P(Oa, AFullBufferSetsTheOverflowBit)
{
    run([&] {
        map_gt();
        map_buffer();
        oa_unit_regs r = oa_regs_of(fam().gen);
        start(5, 0);
        wait_ns(600 * period_ns(0));
        EXPECT_EQ(rd(r.status) & 2, 2u);
        u32 used = (rd(r.tail) & ~0x3fu) - oa_buffer;
        EXPECT_GE(used + 256, oa_buffer_bytes - 256) << "the unit stopped before the buffer was full";
        EXPECT_LT(used, oa_buffer_bytes) << "the tail overtook the head";
    });
}

TEST_P(Oa, ReportPerfCountWritesOneReportOfTheFormat)
{
    run([&] {
        map_gt();
        map_buffer();
        oa_unit_regs r = oa_regs_of(fam().gen);
        wr(r.control, 2 << 2 | 1);   // 128-byte reports, no timer
        u32 target = place(0x300000);
        ASSERT_TRUE(run_commands(rcs, {0x14400002, 0x300000, 0, 0xabc})) << gt().report();
        EXPECT_EQ(peek(target, 0), 0xabcu) << "the report id";
        EXPECT_NE(peek(target, 4), 0u) << "the timestamp";
        EXPECT_NE(peek(target, 124), 0u) << "the last counter of a 128-byte report";
        EXPECT_EQ(peek(target, 128), 0u) << "more than 128 bytes written";
    });
}

// The NOA wait batch: it samples the CS timestamp, loops until the delay
// has passed (MI_MATH subtract and add with their carries into the
// predicate), and restores the registers it used.
TEST_P(Oa, TheNoaWaitBatchCompletesAfterItsDelay)
{
    run([&] {
        map_gt();
        constexpr u32 batch = 0x200000, scratch = 0x210000, p = 0x241c, ts = rcs + 0x358;
        constexpr u64 delay_ns = 500'000;
        u32 bp = place(batch);
        place(scratch);
        auto gpr = [](u32 i) { return rcs + 0x600 + 8 * i; };
        u64 ticks = delay_ns * gpu().hw().timestamp_hz / 1'000'000'000ull;
        u64 d = ~0ull - ticks;
        std::vector<u32> b;
        auto add = [&](std::initializer_list<u32> v) { b.insert(b.end(), v); };
        for (u32 i = 0; i < 5; i++) {
            add({0x12400002, gpr(i), scratch + 0x800 + 8 * i, 0});
            add({0x12400002, gpr(i) + 4, scratch + 0x804 + 8 * i, 0});
        }
        add({0x12400002, p, scratch + 0x830, 0});
        add({0x11000001, gpr(0) + 4, 0, 0x15000001, ts, gpr(0)});                    // 0x0b0
        add({0x11000001, gpr(1) + 4, 0, 0x15000001, ts, gpr(1)});                    // 0x0c8
        add({0x0d000004, 0x08008001, 0x08008400, 0x10100000, 0x18000831, 0x18000c33});
        add({0x15000001, gpr(3), p});
        add({0x18808001, batch + 0x0b0, 0});
        add({0x11000003, gpr(4), static_cast<u32>(d), gpr(4) + 4, static_cast<u32>(d >> 32)});
        add({0x0d000003, 0x08008002, 0x08008404, 0x10000000, 0x58000c33});
        add({mi_arb_check, 0x15000001, gpr(3), p});
        add({0x18808001, batch + 0x0c8, 0});
        for (u32 i = 0; i < 5; i++) {
            add({0x14c00002, gpr(i), scratch + 0x800 + 8 * i, 0});
            add({0x14c00002, gpr(i) + 4, scratch + 0x804 + 8 * i, 0});
        }
        add({0x14c00002, p, scratch + 0x830, 0});
        add({mi_batch_end});
        ASSERT_EQ(4 * b.size(), 0x208u);
        put(bp, 0, b);
        for (u32 i = 0; i < 10; i++)
            wr(rcs + 0x600 + 4 * i, 0x1000 + i);
        wr(p, 0);
        u64 t0 = GetClockNs();
        ASSERT_TRUE(run_commands(rcs, batch_start(batch), 50'000'000)) << gt().report();
        EXPECT_GE(GetClockNs() - t0, delay_ns) << "the batch ended before its delay";
        for (u32 i = 0; i < 10; i++)
            EXPECT_EQ(rd(rcs + 0x600 + 4 * i), 0x1000 + i) << "GPR dword " << i << " not restored";
        EXPECT_EQ(rd(p), 0u) << "the predicate not restored";
    });
}

// Versions 8 to 11: the timer's register belongs to the render context;
// the unit follows the value the context image loads.
class OaContext : public Oa {};

TEST_P(OaContext, TheTimerComesWithTheRenderContext)
{
    run([&] {
        map_gt();
        map_buffer();
        oa_unit_regs r = oa_regs_of(fam().gen);
        constexpr u32 exponent = 11;
        start(0, exponent, false);   // no timer until a context brings one
        u32 hwsp = place(0x10000);
        wr(rcs + 0x80, 0x10000);
        enable_execlists(rcs);
        rewind_csb(rcs, hwsp);
        context c = make_context(rcs, 0x20000, 0x30000, 0x20);
        set_image(c, 25, 0x2360);   // in place of the context timestamp's load
        set_image(c, 26, exponent << 2 | 3);
        put(c.ring_phys, 0, {mi_noop, mi_noop});
        set_image(c, 7, 8);
        wait_ns(3 * period_ns(exponent));
        EXPECT_EQ(rd(r.tail) & ~0x3fu, oa_buffer) << "reports before any context ran";
        submit(rcs, c.desc());
        ASSERT_TRUE(wait_for([&] { return image(c, 5) == 8; })) << gt().report();
        wait_ns(4 * period_ns(exponent) + period_ns(exponent) / 2);
        EXPECT_EQ((rd(r.tail) & ~0x3fu) - oa_buffer, 4 * 64u) << "four reports after the context's timer";
    });
}

// Haswell's unit: the timer in the control register, tail, status and size
// code in one register.
const gt_family oa_hsw{"hsw", [] { return pc_with_device(0x0416); }, 7, 2u << 20, 4};

class OaHaswell : public Oa {};

TEST_P(OaHaswell, TheTimerSitsInTheControlRegister)
{
    run([&] {
        map_gt();
        map_buffer();
        constexpr u32 exponent = 10;
        wr(0x2368, oa_buffer | 1);   // head, global GTT
        wr(0x23b0, oa_buffer);
        wr(0x2364, oa_buffer);       // tail, size code 0
        wr(0x2360, exponent << 6 | 0x20 | 5 << 2 | 1);
        u64 period = period_ns(exponent);
        wait_ns(6 * period + period / 2);
        u32 tail = rd(0x2364) & ~0x3fu;
        EXPECT_EQ(tail - oa_buffer, 6 * 256u) << "six 256-byte reports";
        EXPECT_EQ(rd(0x2364) & 7, 0u) << "status bits";
        EXPECT_EQ(buffer32(5 * 256) & timer_reason, timer_reason);
        EXPECT_EQ(buffer32(5 * 256 + 4) - buffer32(4 * 256 + 4), 2u << exponent);

        u32 target = place(0x300000);
        ASSERT_TRUE(run_commands(rcs, {0x14000001, 0x300000 | 1, 0x77, mi_noop})) << gt().report();
        EXPECT_EQ(peek(target, 0), 0x77u);
        EXPECT_NE(peek(target, 252), 0u) << "the last counter of a 256-byte report";
    });
}

INSTANTIATE_TEST_SUITE_P(Families, Oa, testing::Values(&gen9, &gen12), family_name);
INSTANTIATE_TEST_SUITE_P(Families, OaContext, testing::Values(&gen9), family_name);
INSTANTIATE_TEST_SUITE_P(Families, OaHaswell, testing::Values(&oa_hsw), family_name);
