// Waiting on register bits in virtual time, the display-engine wrappers,
// steered reads of replicated registers and the register-read request.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 status_reg = 0x64040;  // a read-only register the test sets from the hardware's side
constexpr u32 ready = 1u << 4;

// The sleeping phase's waits between reads: 10 us doubling up to 1280 us.
u64 step_after(u32 read_index)
{
    u64 step = 10;
    for (u32 i = 0; i < read_index && step <= 999; i++)
        step <<= 1;
    return step;
}

// How many reads the sleeping phase makes, starting at `start` us after
// the poll began, until the bit (set at `set_at` us, if ever) is seen or a
// read starts after the deadline (`slow_us` from the phase's start).
u32 sleeping_reads(u64 start, std::optional<u64> set_at, u64 slow_us)
{
    u64 t = start;
    for (u32 n = 1;; n++) {
        if (set_at && t >= *set_at)
            return n;
        if (t > start + slow_us)
            return n;
        t += step_after(n - 1);
    }
}

struct poll_case {
    const char* what;
    std::optional<u64> set_after_us;
    u32 fast_us, slow_ms;
    int result;
};

const poll_case poll_cases[] = {
    {"set after 5 us", 5, 2, 100, 0},
    {"set after 500 us", 500, 2, 100, 0},
    {"set after 50000 us", 50000, 2, 100, 0},
    {"never set", std::nullopt, 2, 10, -ETIMEDOUT},
    {"never set, busy phase only", std::nullopt, 2, 0, -ETIMEDOUT},
    {"set during the busy phase", 1, 20, 0, 0},
};

// A SKYLAKE with a status register the test sets from the hardware's side.
class Waits : public VyraTest {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(0x1912, {{status_reg, 0x3}})); }
};

class Poll : public Waits, public testing::WithParamInterface<poll_case> {};

}  // namespace

TEST_P(Poll, ReadsInTheBusyPhaseThenAtDoublingSteps)
{
    const poll_case& c = GetParam();
    run([&] {
        probe_now();
        gpu().regs().record_trace(true);
        const u64 t0 = machine().now_ns();
        if (c.set_after_us)
            machine().schedule_in(*c.set_after_us * 1000, [&] { gpu().regs().set_bits(status_reg, ready, true); });
        u32 last = 0;
        int ret = 0;
        with_intel_rpm(uncore()->rpm) ret =
            intel_uncore_poll_reg(uncore(), vyra_reg(status_reg), ready, ready, c.fast_us, c.slow_ms, &last);
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(last, c.result ? 0x3u : 0x13u) << "the last value read";

        auto reads = accesses_of(status_reg);
        ASSERT_FALSE(reads.empty());
        // The busy phase: reads back to back for the fast time-out.
        const u64 busy_end = t0 + c.fast_us * 1000ull + 1000;
        size_t busy = 0;
        while (busy < reads.size() && reads[busy].time_ns <= busy_end)
            busy++;
        EXPECT_GE(busy, 2u);
        if (c.slow_ms == 0 || (c.set_after_us && *c.set_after_us < c.fast_us)) {
            EXPECT_EQ(busy, reads.size()) << "no sleeping phase";
            return;
        }
        // The sleeping phase: each wait lasts from its step to twice it (a
        // range sleep may end anywhere in its range).
        for (size_t i = busy + 1; i < reads.size(); i++) {
            u64 gap = reads[i].time_ns - reads[i - 1].time_ns;
            u64 step = step_after(static_cast<u32>(i - busy - 1)) * 1000;
            EXPECT_GE(gap, step) << "read " << i;
            EXPECT_LT(gap, 2 * step + 2000) << "read " << i;
        }
        // It ends at the first read that sees the bit, or at the first read
        // that starts after the deadline; not a read earlier or later.
        const u64 phase_start = reads[busy].time_ns;
        const u64 stop_at = c.set_after_us ? t0 + *c.set_after_us * 1000 : phase_start + c.slow_ms * 1'000'000ull;
        const u64 last_read = reads.back().time_ns;
        EXPECT_GE(last_read, stop_at);
        if (reads.size() - busy >= 2)
            EXPECT_LT(reads[reads.size() - 2].time_ns, stop_at + (c.set_after_us ? 0 : 1000)) << "one read too many";
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, Poll, testing::ValuesIn(poll_cases),
                         [](const auto& info) { return test_name(info.param.what); });


// Without a busy phase the plain-read variant only sleeps: 10, 20, 40 us...
TEST_F(Waits, PlainPollWithoutBusyPhaseSleepsFromTheFirstRead)
{
    run([&] {
        probe_now();
        gpu().regs().record_trace(true);
        u32 last = 7;
        EXPECT_EQ(intel_uncore_poll_reg_fw(uncore(), vyra_reg(status_reg), ready, ready, 0, 10, &last), -ETIMEDOUT);
        EXPECT_EQ(last, 0x3u);
        auto reads = accesses_of(status_reg);
        ASSERT_EQ(reads.size(), sleeping_reads(0, std::nullopt, 10000));
        for (size_t i = 1; i < 5; i++) {
            u64 gap = reads[i].time_ns - reads[i - 1].time_ns;
            EXPECT_GE(gap, step_after(static_cast<u32>(i - 1)) * 1000);
            EXPECT_LT(gap, step_after(static_cast<u32>(i - 1)) * 1000 + 2000);
        }
        // Neither phase: nothing is read and the value is 0.
        EXPECT_EQ(intel_uncore_poll_reg_fw(uncore(), vyra_reg(status_reg), ready, ready, 0, 0, &last), -ETIMEDOUT);
        EXPECT_EQ(last, 0u);
        EXPECT_EQ(accesses_of(status_reg).size(), reads.size());
    });
}

TEST_F(Waits, DisplayWrappersWaitAndModify)
{
    const vyra_reg well{0x45404};  // power-well requests: odd bits writable
    run([&] {
        probe_now();
        vyra_device* d = dev();
        const vyra_reg status{status_reg};
        with_intel_rpm(&d->runtime_pm)
        {
            machine().schedule_in(100'000, [&] { gpu().regs().set_bits(status_reg, ready, true); });
            EXPECT_EQ(intel_de_wait_for_set(d, status, ready, 1), 0);
            EXPECT_EQ(intel_de_wait_for_clear(d, status, ready, 1), -ETIMEDOUT);
            EXPECT_EQ(intel_de_wait_for_clear(d, status, 0x20, 1), 0);
            EXPECT_EQ(intel_de_wait_for_register(d, status, 0x13, 0x13, 1), 0);

            EXPECT_EQ(intel_de_rmw(d, well, 0, 0x2) & 0xaaaaaaaa, 0u) << "no request at power-on";
            EXPECT_EQ(intel_de_read(d, well) & 0xaaaaaaaa, 0x2u);
            EXPECT_EQ(intel_de_rmw(d, well, 0x2, 0x8) & 0xaaaaaaaa, 0x2u);
            // The request shows its well's state bit a little later.
            EXPECT_EQ(intel_de_wait_for_set(d, well, 0x4, 1), 0);
            intel_de_write(d, well, 0);
            intel_de_posting_read(d, well);
            // The well it switched goes off (those the firmware keeps stay on).
            EXPECT_EQ(intel_de_wait_for_clear(d, well, 0xc, 1), 0);
        }
    });
}

// ---------------------------------------------------------------------------
// Steered reads.

namespace {

struct steer_case {
    u16 device;
    u32 reg;
    u32 slice, subslice;
    u32 field;  // the selector's steering bits for them
};

const steer_case steer_cases[] = {
    {0x1912, 0xb100, 1, 2, 1u << 26 | 2u << 24},
    {0x9a49, 0xb100, 3, 5, 3u << 27 | 5u << 24},
};

class Steered : public VyraTest, public testing::WithParamInterface<steer_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }
};

}  // namespace

TEST_P(Steered, TheNamedInstanceAnswersAndTheSelectorIsRestored)
{
    const steer_case& c = GetParam();
    constexpr u32 selector = 0xfdc;
    run([&] {
        probe_now();
        gpu().set_steered(c.reg, c.slice, c.subslice, 0xc0ffee);
        with_intel_rpm(uncore()->rpm)
        {
            intel_uncore_write(uncore(), vyra_reg(selector), 1u << 24);
            EXPECT_EQ(intel_uncore_read_steered(uncore(), vyra_reg(c.reg), c.slice, c.subslice), 0xc0ffeeu);
            EXPECT_EQ(intel_uncore_read(uncore(), vyra_reg(selector)), 1u << 24);
            EXPECT_EQ(intel_uncore_read(uncore(), vyra_reg(c.reg)), 0u) << "another instance";
        }
        // The selector saw the steering field of the asked instance.
        bool steered = false;
        for (auto& a : accesses_of(selector))
            steered |= a.write && a.value == c.field;
        gpu().regs().record_trace(true);
        EXPECT_EQ(intel_uncore_read_steered_fw(uncore(), vyra_reg(c.reg), c.slice, c.subslice), 0xc0ffeeu);
        for (auto& a : accesses_of(selector))
            steered |= a.write && a.value == c.field;
        EXPECT_TRUE(steered);
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, Steered, testing::ValuesIn(steer_cases),
                         [](const auto& info) { return info.param.device == 0x1912 ? "Skylake" : "Tigerlake"; });

// ---------------------------------------------------------------------------
// The register-read request.

namespace {

struct reg_read_case {
    u64 offset;
    int result;
};

// Only the render timestamp, with flags 0 or 1.
const reg_read_case reg_read_cases[] = {
    {0x2358, 0},
    {0x2359, 0},
    {0x235a, -22},
    {0x235f, -22},
    {0x235c, -22},
    {0x2350, -22},
    {0x2358 | 1ull << 32, -22},
    {0x70008, -22},
};

using RegRead = OnEachDevice;

}  // namespace

TEST_P(RegRead, OnlyTheRenderTimestampIsReadable)
{
    const bool old_part = GetParam() == 0x2772;  // graphics version 3
    run([&] {
        probe_now();
        for (const reg_read_case& c : reg_read_cases) {
            vyra_reg_read arg{c.offset, 0x5555};
            EXPECT_EQ(vyra_reg_read_ioctl(&dev()->drm, &arg, nullptr), old_part ? -22 : c.result)
                << std::hex << c.offset;
            if (c.result == 0 && !old_part)
                EXPECT_NE(arg.val, 0u) << "the counter runs from power-on";
        }
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, RegRead, testing::Values(0x1912, 0x2e22, 0x2772), [](const auto& info) {
    return info.param == 0x1912 ? "Skylake" : info.param == 0x2e22 ? "G45" : "I945G";
});

TEST_F(Waits, SplitReadRereadsTheHalvesUntilTheHighHalfRepeats)
{
    constexpr u32 lo = 0x2358, hi = 0x235c;
    run([&] {
        probe_now();
        with_intel_rpm(uncore()->rpm) intel_uncore_fw_get(uncore(), FORCEWAKE_ALL);  // no forcewake traffic
        gpu().regs().record_trace(true);
        vyra_reg_read plain{lo, 0}, split{lo | 1, 0};
        ASSERT_EQ(vyra_reg_read_ioctl(&dev()->drm, &split, nullptr), 0);
        auto t = gpu().regs().trace();
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].offset, hi);
        EXPECT_EQ(t[1].offset, lo);
        EXPECT_EQ(t[2].offset, hi);
        EXPECT_EQ(split.val, t[1].value | static_cast<u64>(t[2].value) << 32);
        ASSERT_EQ(vyra_reg_read_ioctl(&dev()->drm, &plain, nullptr), 0);
        EXPECT_GT(plain.val, split.val);
        EXPECT_LT(plain.val - split.val, 1000u) << "12 MHz ticks";
    });
}

// A carry into the high half between the reads: the pair is read again.
TEST_F(Waits, SplitReadRetriesWhenTheHighHalfMoves)
{
    constexpr u32 lo = 0x2358, hi = 0x235c;
    run([&] {
        probe_now();
        with_intel_rpm(uncore()->rpm) intel_uncore_fw_get(uncore(), FORCEWAKE_ALL);  // no forcewake traffic
        auto split_read = [&] {
            u64 v = 0;
            with_intel_rpm(uncore()->rpm) v = intel_uncore_read64_2x32(uncore(), vyra_reg(lo), vyra_reg(hi));
            return v;
        };
        // How long after the call the first and the second high read come.
        gpu().regs().record_trace(true);
        u64 call = machine().now_ns();
        split_read();
        auto t = gpu().regs().trace();
        ASSERT_EQ(t.size(), 3u);
        const u64 to_first = t[0].time_ns - call, between = t[2].time_ns - t[0].time_ns;

        // Call so that the low half of the 12 MHz counter wraps (after 2^32
        // ticks) halfway between the two high reads.
        const u64 wrap_ns = ((1ull << 32) * 1'000'000'000ull + 11'999'999) / 12'000'000;
        const u64 at = wrap_ns - to_first - between / 2;
        while (machine().now_ns() + 20'000'000 < at)
            Delay(1);
        while (machine().now_ns() < at)
            cpu_pause();
        u64 value = split_read();
        t = gpu().regs().trace();
        ASSERT_EQ(t.size(), 8u) << "the calibration, then high, low, high (moved), low, high";
        EXPECT_EQ(t[3].value, 0u);
        EXPECT_EQ(t[5].value, 1u);
        EXPECT_EQ(t[7].value, 1u);
        EXPECT_EQ(value, 1ull << 32 | t[6].value);
    });
}
