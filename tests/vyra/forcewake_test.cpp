// Forcewake against the simulated GPU's request and acknowledge registers:
// which request registers an access writes, the automatic hold and its
// release timer, counted holds, the acknowledge fallback and time-outs.
#include "vyra_support.h"

#include <vantu/delay.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>

#include <map>
#include <set>

using namespace vmod;
using namespace vyra_test;

namespace {

// The upper 16 bits select which lower bits the write changes, so this sets bit 0 and leaves the
// others as they were. Helpers below compare whole values: a request that uses another bit is not
// counted as a wake.
constexpr u32 wake_request = 0x00010001;
// Bit 0 is selected again but its value is 0, which drops the request.
constexpr u32 release_request = 0x00010000;

// Request registers on the simulated parts.
constexpr u32 RQ_R = 0xa278, RQ_B = 0xa188, RQ_M = 0xa270;
// The registers are 4 bytes apart: RQ_VD(2) is 0xa540 + 8 = 0xa548.
constexpr u32 RQ_VD(u32 n) { return 0xa540 + 4 * n; }
constexpr u32 RQ_VE(u32 n) { return 0xa560 + 4 * n; }

// One access and the exact set of registers it has to write. An empty set is a claim too: the
// access must wake nothing, either because its offset needs no domain or because the write is
// shadowed.
struct row_case {
    bool write;
    u32 offset;
    std::set<u32> woken;  // request registers the access writes to wake
};

// The name ends up in the generated test's name, so it must be unique in the table and made of
// letters, digits and underscores.
struct platform_case {
    const char* name;
    u16 device;
    std::vector<row_case> rows;
};

// Rows come close together where the answer changes. On gfx9 a read of 0x2030 wakes render but a
// write there wakes nothing, while a write to 0x2034, one register on, wakes render again. 0x9400
// needs two domains for a single access.
const platform_case platforms[] = {
    {"gfx9",
     0x1912,
     {{false, 0x0100, {RQ_B}},
      {false, 0x0b00, {}},
      {false, 0x2030, {RQ_R}},
      {true, 0x2030, {}},  // shadowed
      {true, 0x2034, {RQ_R}},
      {false, 0x8130, {RQ_M}},
      {false, 0x9400, {RQ_R, RQ_M}},
      {true, 0xa008, {}},  // shadowed
      {false, 0x24400, {RQ_R}},
      {false, 0x30000, {RQ_M}},
      {false, 0x44200, {}}}},
    {"gfx11",
     0x8a52,
     {{false, 0x1000, {}},
      {false, 0x2000, {RQ_R}},
      {true, 0x2550, {}},  // shadowed
      {false, 0x2700, {RQ_B}},
      {false, 0x94d0, {RQ_R}},
      {false, 0x16e00, {RQ_R}},
      {false, 0x24080, {RQ_B}},
      {false, 0x1c0000, {RQ_VD(0)}},
      {true, 0x1c0030, {}},  // shadowed
      {false, 0x1c8000, {RQ_VE(0)}},
      {false, 0x1d0000, {RQ_VD(2)}}}},
    {"gfx12",
     0x9a49,
     {{false, 0x2700, {RQ_B}},
      {false, 0x2800, {RQ_R}},
      {false, 0xdc00, {RQ_R}},
      {false, 0x14800, {RQ_R}},
      {false, 0x20000, {RQ_VD(0)}},
      {false, 0x21000, {RQ_VD(2)}},
      {false, 0x25680, {RQ_VD(2)}},
      {true, 0x22030, {}},  // shadowed
      {false, 0x1c8000, {RQ_VE(0)}},
      {false, 0x1cc000, {RQ_VD(0)}},
      {false, 0x40000, {}}}},
};

// Request registers written with the wake value since trace entry `from`.
std::set<u32> wakes_since(sim::gpu::intel_gpu& gpu, size_t from)
{
    // A set drops order and repeats: a register written twice with the wake value shows up once.
    // Trace recording must be on before the access, or the result is empty.
    std::set<u32> out;
    const auto& t = gpu.regs().trace();
    for (size_t i = from; i < t.size(); i++)
        if (t[i].write && t[i].value == wake_request)
            out.insert(t[i].offset);
    return out;
}

// True for a release anywhere after the mark, whether or not a wake came before it. A caller that
// waits for a new release therefore has to take a new mark once an older release is in the trace.
bool released_since(sim::gpu::intel_gpu& gpu, size_t from, u32 request)
{
    const auto& t = gpu.regs().trace();
    for (size_t i = from; i < t.size(); i++)
        if (t[i].write && t[i].offset == request && t[i].value == release_request)
            return true;
    return false;
}

class Forcewake : public VyraTest, public testing::WithParamInterface<platform_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }
};

}  // namespace

TEST_P(Forcewake, EachRowWakesExactlyItsDomains)
{
    run([&] {
        probe_now();
        gpu().regs().record_trace(true, true);
        for (const row_case& c : GetParam().rows) {
            // The previous row's access may have left its domain awake on the automatic hold. An
            // access to an awake domain writes no request, so without this reset the row's set
            // could come out too small.
            intel_uncore_fw_reset_all(uncore());
            // The mark is taken after the reset, so that only what the access itself writes is
            // compared.
            size_t from = gpu().regs().trace().size();
            with_intel_rpm(uncore()->rpm)
            {
                if (c.write)
                    intel_uncore_write(uncore(), vyra_reg(c.offset), 0);
                else
                    (void)intel_uncore_read(uncore(), vyra_reg(c.offset));
            }
            // Equality catches both a domain that was not woken and one woken without need.
            EXPECT_EQ(wakes_since(gpu(), from), c.woken)
                << (c.write ? "write" : "read") << " of 0x" << std::hex << c.offset;
        }
    });
}

// Compares how long render stays awake after one read and after three. Only the difference and a
// loose upper bound are checked, since the count is in whole ticks.
TEST_P(Forcewake, AutomaticHoldIsReleasedAfterItsPeriodAndRenewedByAccess)
{
    run([&] {
        probe_now();
        gpu().regs().record_trace(true, true);
        // Ticks until the render domain goes to sleep after the reads.
        auto ticks_to_release = [&](int reads) {
            intel_uncore_fw_reset_all(uncore());
            size_t from = gpu().regs().trace().size();
            with_intel_rpm(uncore()->rpm) for (int i = 0; i < reads; i++)
            {
                (void)intel_uncore_read(uncore(), vyra_reg(0x2030));
                // One read puts the start of the count 300 us after the wake, three reads put it
                // 900 us after. If the hold ran from the first read alone, the second case would
                // have less time left, not more, so a longer count shows that later reads extended
                // it.
                udelay_us(300);
            }
            EXPECT_EQ(wakes_since(gpu(), from), std::set<u32>{RQ_R}) << "woken once";
            // The read has finished, yet the domain is still awake: the automatic hold outlasts
            // the access that took it.
            EXPECT_TRUE(uncore()->fw_domains_awake & FORCEWAKE_RENDER);
            // The unsigned difference stays right if the tick counter wraps. The limit of 20 ticks
            // keeps a missing release from hanging the test; the awake check after the loop then
            // fails.
            u32 start = zuv_jiffies;
            while (!released_since(gpu(), from, RQ_R) && zuv_jiffies - start < 20)
                msleep(1);
            EXPECT_FALSE(uncore()->fw_domains_awake & FORCEWAKE_RENDER);
            EXPECT_EQ(uncore()->fw_domains_timed, 0u);
            return zuv_jiffies - start;
        };
        u32 once = ticks_to_release(1);
        u32 renewed = ticks_to_release(3);
        EXPECT_LE(once, 3u);
        EXPECT_GT(renewed, once) << "a read during the hold did not renew it";
    });
}

// Render is taken twice and blitter once. The first put brings blitter to 0 and render to 1, so
// just blitter is released; the second put brings render to 0. The delayed put then has to leave
// the domain awake for a while.
TEST_P(Forcewake, CountedHoldsReleaseAtOnceOrLater)
{
    run([&] {
        probe_now();
        gpu().regs().record_trace(true, true);
        with_intel_rpm(uncore()->rpm)
        {
            // Probe's own reads may still hold a domain for a while.
            intel_uncore_fw_reset_all(uncore());
            size_t from = gpu().regs().trace().size();
            intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER | FORCEWAKE_BLITTER);
            intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER);
            EXPECT_EQ(wakes_since(gpu(), from), (std::set<u32>{RQ_R, RQ_B}));
            intel_uncore_fw_put(uncore(), FORCEWAKE_RENDER | FORCEWAKE_BLITTER);
            EXPECT_TRUE(released_since(gpu(), from, RQ_B));
            EXPECT_FALSE(released_since(gpu(), from, RQ_R)) << "one reference left";
            intel_uncore_fw_put(uncore(), FORCEWAKE_RENDER);
            EXPECT_TRUE(released_since(gpu(), from, RQ_R));

            // Needs a new mark: the trace already holds a render release from the counted part,
            // which would make the next check fail at once.
            from = gpu().regs().trace().size();
            intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER);
            intel_uncore_fw_put_later(uncore(), FORCEWAKE_RENDER);
            EXPECT_FALSE(released_since(gpu(), from, RQ_R)) << "released before its period";
            EXPECT_TRUE(uncore()->fw_domains_awake & FORCEWAKE_RENDER);
            // Well beyond the release period, which the automatic hold test bounds at 3 ticks
            // after its count starts.
            msleep(30);
            EXPECT_TRUE(released_since(gpu(), from, RQ_R));
            EXPECT_EQ(uncore()->fw_domains_awake, 0u);
        }
    });
}

TEST_P(Forcewake, AnAckThatOnlyAnswersTheFallbackGoesThroughIt)
{
    run([&] {
        show_driver_debug();
        probe_now();
        // Render must be asleep before its acknowledge is made to stick. If it were still awake
        // from probe, the read would request nothing and the fallback would not be reached.
        intel_uncore_fw_reset_all(uncore());
        gpu().stick_forcewake("render", true);
        with_intel_rpm(uncore()->rpm)(void) intel_uncore_read(uncore(), vyra_reg(0x2030));
        EXPECT_TRUE(board_has("render had to use fallback to set ack")) << board();
        EXPECT_TRUE(board_has("(passes 1)")) << board();
        // One pass was enough, so the fallback counts as a success and no time-out may be
        // reported.
        EXPECT_FALSE(board_has("timed out waiting for forcewake ack"));
        EXPECT_TRUE(gpu().regs().get(0xd84) & 1) << "render awake";
    });
}

TEST_P(Forcewake, AnAckThatNeverComesReportsAndGoesOn)
{
    run([&] {
        show_driver_debug();
        probe_now();
        intel_uncore_fw_reset_all(uncore());
        // Set after probe and the reset, so that the read below is the first access to meet the
        // dead GT.
        gpu().regs().set_gt_dead(true);
        with_intel_rpm(uncore()->rpm)(void) intel_uncore_read(uncore(), vyra_reg(0x2030));
        EXPECT_TRUE(board_has("render had to use fallback to set ack, 0x0 (passes 11)")) << board();
        EXPECT_TRUE(board_has("render: timed out waiting for forcewake ack request.")) << board();
        EXPECT_TRUE(board_has("CI tainted:0x9 by ")) << board();
        // A missing acknowledge costs messages and a taint but does not cancel the register read,
        // which is made exactly once.
        EXPECT_EQ(gpu().regs().touched().at(0x2030).reads, 1u) << "the access went on";
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, Forcewake, testing::ValuesIn(platforms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Each platform's domains: waking them all writes each request register
// once and each acknowledge register then shows the domain awake.

namespace {

// Keys are the registers that must be written and values are where each answer appears. The map
// lists the part's full set, as the test also rejects requests outside it.
struct domain_regs_case {
    const char* name;
    u16 device;
    std::map<u32, u32> request_ack;  // request register -> acknowledge register
};

// The same request address can belong with different acknowledges: 0xa188 pairs with 0x130044 here
// but with 0x130040 in the Ivybridge test below.
const domain_regs_case domain_regs_cases[] = {
    {"SANDYBRIDGE", 0x0102, {{0xa18c, 0x130090}}},
    {"HASWELL", 0x0412, {{0xa188, 0x130044}}},
    {"BROADWELL", 0x1616, {{0xa188, 0x130044}}},
    {"VALLEYVIEW", 0x0f31, {{0x1300b0, 0x1300b4}, {0x1300b8, 0x1300bc}}},
    {"CHERRYVIEW", 0x22b0, {{0x1300b0, 0x1300b4}, {0x1300b8, 0x1300bc}}},
    {"SKYLAKE", 0x1912, {{0xa278, 0xd84}, {0xa188, 0x130044}, {0xa270, 0xd88}}},
    // Video decode 0 and 2 and video enhancement 0, as the record has them.
    {"TIGERLAKE",
     0x9a49,
     {{0xa278, 0xd84}, {0xa188, 0x130044}, {RQ_VD(0), 0xd50}, {RQ_VD(2), 0xd58}, {RQ_VE(0), 0xd70}}},
};

class ForcewakeDomains : public VyraTest, public testing::WithParamInterface<domain_regs_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }
};

}  // namespace

TEST_P(ForcewakeDomains, WakingAllUsesThePlatformsRequestAndAcknowledgeRegisters)
{
    const domain_regs_case& c = GetParam();
    run([&] {
        probe_now();
        intel_uncore_fw_reset_all(uncore());
        gpu().regs().record_trace(true, true);
        // The hold is counted, so the domains stay awake past this statement and the acknowledge
        // registers can be read at leisure until the put at the end.
        with_intel_rpm(uncore()->rpm) intel_uncore_fw_get(uncore(), FORCEWAKE_ALL);
        std::set<u32> requests;
        for (const auto& [request, ack] : c.request_ack) {
            requests.insert(request);
            EXPECT_EQ(gpu().regs().get(ack) & 1, 1u) << "acknowledge 0x" << std::hex << ack;
        }
        // Recording began after the reset, so index 0 already serves as the mark.
        EXPECT_EQ(wakes_since(gpu(), 0), requests);
        intel_uncore_fw_put(uncore(), FORCEWAKE_ALL);
    });
}

INSTANTIATE_TEST_SUITE_P(Platforms, ForcewakeDomains, testing::ValuesIn(domain_regs_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

using TigerlakeForcewake = OnDevice<0x9a49, 0x9a14>;

TEST_F(TigerlakeForcewake, DomainsOfFusedOffEnginesAreDropped)
{
    run([&] {
        probe_now();
        const u32 engines = dev()->__info.engine_mask;
        // Bit 4, or 0x10, in the engine mask. The assertions that follow make sure both the engine
        // and its domain exist first, otherwise the drop would prove nothing.
        const u32 vdbox2 = 1u << (2 + 2);
        ASSERT_TRUE(engines & vdbox2);
        ASSERT_TRUE(uncore()->fw_domains & FORCEWAKE_MEDIA_VDBOX(2));
        intel_uncore_drop_fused_engine_domains(uncore(), engines & ~vdbox2);
        EXPECT_FALSE(uncore()->fw_domains & FORCEWAKE_MEDIA_VDBOX(2));
        EXPECT_TRUE(uncore()->fw_domains & FORCEWAKE_MEDIA_VDBOX(0));
        gpu().regs().record_trace(true, true);
        // This offset belongs to the dropped domain, bit 5 or 0x20 in the message. The access has
        // to report that and write no wake request at all.
        with_intel_rpm(uncore()->rpm)(void) intel_uncore_read(uncore(), vyra_reg(0x1d0000));
        EXPECT_TRUE(board_has("Uninitialized forcewake domain(s) 0x20 accessed at 0x1d0000")) << board();
        EXPECT_EQ(wakes_since(gpu(), 0), std::set<u32>{});
    });
}

TEST_F(TigerlakeForcewake, ResetReleasesWhatWasAwakeAndSanitizeRestoresIt)
{
    run([&] {
        probe_now();
        with_intel_rpm(uncore()->rpm)
        {
            intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER);
            (void)intel_uncore_read(uncore(), vyra_reg(0x2700));  // blitter: an automatic hold, released at once
        }
        // Both domains are awake, but for different reasons: render by a reference, blitter by its
        // timer. This must be checked before the blitter's period runs out.
        EXPECT_EQ(uncore()->fw_domains_awake, FORCEWAKE_RENDER | FORCEWAKE_BLITTER);
        intel_uncore_save_fw_for_suspend(uncore());
        // Just the counted hold is remembered for resume. An automatic hold has no owner waiting
        // for it, so blitter is dropped for good.
        EXPECT_EQ(uncore()->fw_domains_to_restore, FORCEWAKE_RENDER);
        EXPECT_EQ(uncore()->fw_domains_awake, 0u);
        EXPECT_EQ(uncore()->fw_domains_timed, 0u);
        EXPECT_EQ(gpu().regs().get(RQ_R) & 0xffff, 0u);
        intel_uncore_resume_restore(uncore());
        EXPECT_EQ(uncore()->fw_domains_awake, FORCEWAKE_RENDER);
        EXPECT_EQ(gpu().regs().get(RQ_R) & 1, 1u);
        EXPECT_EQ(intel_uncore_fw_domain_name(14), std::string("vebox3"));
    });
}

// A reset that runs inside a release timer's own callback can never see
// that timer finish: after its attempts it reports and goes on.
TEST_F(TigerlakeForcewake, AResetThatCannotStopATimerReportsAndGoesOn)
{
    // The timer callback is a plain function pointer, so the lambda cannot capture anything;
    // statics carry the uncore in and the result out.
    static intel_uncore_unit* fw_timer_uncore;
    static u32 fw_timer_reset_result;
    run([&] {
        probe_now();
        // Keeps render awake until the callback runs, so that the reset has something to release
        // and to return in its mask.
        with_intel_rpm(uncore()->rpm) intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER);
        fw_timer_uncore = uncore();
        fw_timer_reset_result = 0;
        hrtimer* timer = &uncore()->fw_domain[FW_DOMAIN_ID_RENDER]->timer;
        timer->function = [](hrtimer*) {
            fw_timer_reset_result = intel_uncore_fw_reset_all(fw_timer_uncore);
            return HRTIMER_NORESTART;
        };
        // The delay is in nanoseconds: the callback runs about 1 ms from now, and the sleep that
        // follows leaves time for the reset's attempts.
        hrtimer_start(timer, 1'000'000, HRTIMER_MODE_REL);
        msleep(30);
        EXPECT_TRUE(board_has("[drm] *ERROR* Timed out waiting for forcewake timers to finish\n")) << board();
        EXPECT_TRUE(board_has("drm_WARN_ON(active_domains)")) << board();
        EXPECT_EQ(fw_timer_reset_result, FORCEWAKE_RENDER) << "the reset went on and released what was awake";
        EXPECT_EQ(uncore()->fw_domains_awake, 0u);
        EXPECT_EQ(gpu().regs().get(RQ_R) & 0xffff, 0u);
    });
}

// ---------------------------------------------------------------------------
// Graphics versions 6 and 7: the multi-threaded request register of
// IVYBRIDGE and the GT thread-status wait after each wake.

namespace {

// RQ_MT has the same address as RQ_B above, but on this part it wakes render.
constexpr u32 RQ_MT = 0xa188, RQ_LEGACY = 0xa18c;

struct ivb_case {
    const char* name;
    bool mt;  // ECOBUS reports the multi-threaded forcewake
    u32 request;
};

// The same device is built with and without the multi-threaded forcewake, so the driver has to
// find out at probe which register works.
class IvybridgeForcewake : public VyraTest, public testing::WithParamInterface<ivb_case> {
protected:
    sim::machine_config config() override
    {
        auto g = gpu_of(0x0162);
        g.ivb_mt_forcewake = GetParam().mt;
        return pc_with(g, 0x9a14);
    }
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The searched text must not be empty, as that would match at every position.
size_t fw_text_count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

}  // namespace

TEST_P(IvybridgeForcewake, RequestRegisterFollowsTheMultiThreadedCheck)
{
    const ivb_case& c = GetParam();
    run([&] {
        probe_now();
        intel_uncore_fw_reset_all(uncore());
        gpu().regs().record_trace(true, true);
        with_intel_rpm(uncore()->rpm)(void) intel_uncore_read(uncore(), vyra_reg(0x2030));
        EXPECT_EQ(wakes_since(gpu(), 0), std::set<u32>{c.request});
        // The acknowledge moves with the request. The legacy pair, 0xa18c and 0x130090, is the one
        // SANDYBRIDGE has in the table above.
        EXPECT_TRUE(gpu().regs().get(c.mt ? 0x130040 : 0x130090) & 1) << "render acknowledged";
        EXPECT_EQ(fw_text_count(board(), "[drm] No MT forcewake available on Ivybridge, this can result in issues"),
                  c.mt ? 0u : 1u)
            << board();
        EXPECT_EQ(fw_text_count(board(), "[drm] when using vblank-synced partial screen updates."), c.mt ? 0u : 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Forcewake, IvybridgeForcewake,
                         testing::Values(ivb_case{"multi_threaded", true, RQ_MT},
                                         ivb_case{"legacy", false, RQ_LEGACY}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// SANDYBRIDGE whose GT threads never report idle.
class BusyThreadsForcewake : public VyraTest {
protected:
    // Register 0x13805c is given the value 0x7, which keeps the thread-status wait from ending
    // before its time limit.
    sim::machine_config config() override { return pc_with(gpu_of(0x0102, {{0x13805c, 0x7}}), 0x9a14); }
};

}  // namespace

// The wait is bounded and its failure is not fatal: each get takes the full 5 ms and still leaves
// the domain awake, while the warning appears once however many waits run out.
TEST_F(BusyThreadsForcewake, ThreadStatusWaitTimesOutAfter5msAndWarnsOnce)
{
    run([&] {
        probe_now();
        for (int i = 0; i < 2; i++) {
            // Puts render to sleep so that the get really wakes it; a get on an awake domain would
            // skip the wait and finish too early.
            intel_uncore_fw_reset_all(uncore());
            u64 start = ktime_now();
            with_intel_rpm(uncore()->rpm)
            {
                intel_uncore_fw_get(uncore(), FORCEWAKE_RENDER);
                EXPECT_TRUE(gpu().regs().get(0x130090) & 1) << "the wake itself went through";
                intel_uncore_fw_put(uncore(), FORCEWAKE_RENDER);
            }
            u64 took = ktime_now() - start;
            EXPECT_GE(took, 5'000'000u) << "get " << i;
            // The measured time covers the get and the put, so a second wait in either would bring
            // it to about 10 ms and fail here.
            EXPECT_LT(took, 6'000'000u) << "get " << i;
        }
        EXPECT_EQ(fw_text_count(board(), "GT thread status wait timed out"), 1u) << board();
    });
}
