// The GT after a full driver load on simulated machines: it leaves its
// wedge at the first resume and its engines park once their idle pulse
// retired; a hung engine is found by the heartbeat, reset and recovers; a
// reset that never completes wedges the GT and what was pending fails with
// -EIO; a video engine's reset locks the SFC it uses. Also the verdict on
// a context that keeps hanging.
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
#include "gpu/guc.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <drm/drm_drv.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/kobject.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <map>
#include <string>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 gpu_devfn = 2 << 3;

vyra_device* loaded_device(const char* cmdline = "-v7 -d2")
{
    (void)call_module_entry(cmdline);
    zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

// Waits (virtual time) until every engine and the GT sleep: whether they
// did within the limit.
bool all_parked(vyra_gt* gt, u32 limit_ms)
{
    for (u32 waited = 0; waited <= limit_ms; waited += 10) {
        bool awake = intel_gt_awake(gt);
        for (gt_engine* e : gt->engine)
            awake |= e && e->wakeref.count;
        if (!awake)
            return true;
        msleep(10);
    }
    return false;
}

// A request on the context with the caller's reference, queued: its
// initial breadcrumb where the engine has one (it counts as started once
// that ran), then `nops` dwords of MI_NOOP.
vyra_request* queue_request(intel_context* ce, u32 nops = 0)
{
    vyra_request* rq = vyra_request_new_on_context(ce);
    if (IS_ERR(rq))
        return nullptr;
    int err = rq->engine->emit_start_breadcrumb ? rq->engine->emit_start_breadcrumb(rq) : 0;
    u32* cs = err || !nops ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

intel_context* user_context(gt_engine* e)
{
    intel_context* ce = intel_context_new(e);
    if (IS_ERR(ce))
        return nullptr;
    if (intel_context_pin(ce)) {
        intel_context_put(ce);
        return nullptr;
    }
    return ce;
}

void drop_context(intel_context* ce)
{
    intel_context_unpin(ce);
    intel_context_put(ce);
}

struct load_seen {
    bool bound = false;
    unsigned long reset_flags = 0;
    bool parked = false;
    u32 pulse_pending = 0;  // engines whose last work was not their kernel context
    u32 with_latency = 0;   // engines whose idle pulse measured a latency
    u32 engines = 0;
    std::vector<std::string> names;
    std::string board;
};

load_seen load_and_idle(const char* machine)
{
    auto r = run_on_machines<load_seen>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [](size_t, sim::machine& m, load_seen& out) {
            vyra_device* dev = loaded_device();
            out.bound = dev != nullptr;
            if (dev) {
                vyra_gt* gt = to_gt(dev);
                out.reset_flags = gt->reset.flags;
                out.parked = all_parked(gt, 10'000);
                for (gt_engine* e : gt->engine) {
                    if (!e)
                        continue;
                    out.engines |= e->mask;
                    if (e->parked_serial != e->work_serial)
                        out.pulse_pending |= e->mask;
                    if (e->latency_ewma)
                        out.with_latency |= e->mask;
                    out.names.push_back(e->name);
                }
            }
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

}  // namespace

TEST(GtLoad, TheGtLeavesItsWedgeAtLoadAndItsEnginesParkAfterTheirIdlePulse)
{
    struct load_case {
        const char* machine;
        std::vector<std::string> names;  // the user-visible names, in id order
    };
    const load_case cases[] = {
        {"laptop", {"rcs0", "bcs0", "vcs0", "vecs0"}},
        {"laptop-tgl", {"rcs0", "bcs0", "vcs0", "vcs1", "vecs0"}},
        // The legacy ring back end, graphics versions 7 down to 2.
        {"desktop-hsw", {"rcs0", "bcs0", "vcs0", "vecs0"}},
        {"desktop-ivb", {"rcs0", "bcs0", "vcs0"}},
        {"laptop-snb", {"rcs0", "bcs0", "vcs0"}},
        {"laptop-ilk", {"rcs0", "vcs0"}},
        {"g45", {"rcs0", "vcs0"}},
        {"laptop-945gm", {"rcs0"}},
        {"i830-dvo", {"rcs0"}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.machine);
        load_seen seen = load_and_idle(c.machine);
        ASSERT_TRUE(seen.bound) << seen.board;
        EXPECT_FALSE(seen.reset_flags & (1ul << GT_WEDGED)) << seen.board;
        EXPECT_FALSE(seen.reset_flags & (1ul << GT_WEDGED_ON_INIT));
        EXPECT_TRUE(seen.parked) << "every engine and the GT sleep once idle";
        EXPECT_EQ(seen.pulse_pending, 0u) << "each engine went to sleep in its kernel context";
        EXPECT_NE(seen.with_latency, 0u) << "an idle pulse on an idle engine measures its latency";
        EXPECT_EQ(seen.names, c.names);
        EXPECT_FALSE(contains(seen.board, "WARNING: at")) << seen.board;
        EXPECT_FALSE(contains(seen.board, "wedged")) << seen.board;
    }
}

// Each publication hangs one "engine" object (holding a reference on the
// card) with an object per user engine below it; registration made the
// first one without an error.
TEST(GtLoad, TheUserEnginesArePublishedUnderTheCard)
{
    struct seen {
        bool bound = false;
        u32 card_refs_before = 0, card_refs_after = 0;
        std::string board;
    };
    auto r = run_on_machines<seen>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [](size_t, sim::machine& m, seen& out) {
            vyra_device* dev = loaded_device();
            out.bound = dev && dev->drm.primary && dev->drm.primary->kdev;
            if (!out.bound)
                return;
            zuv_kobject* card = &dev->drm.primary->kdev->kobj;
            out.card_refs_before = refcount_get_value(&card->refcount);
            intel_engines_publish_sysfs(dev);
            out.card_refs_after = refcount_get_value(&card->refcount);
            out.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    ASSERT_TRUE(r[0].result.bound);
    EXPECT_EQ(r[0].result.card_refs_after, r[0].result.card_refs_before + 1);
    EXPECT_FALSE(contains(r[0].result.board, "Failed to add sysfs engine")) << r[0].result.board;
}

// A resume whose hardware set-up fails (the firmware locked the WOPCM
// while the GT slept) declares the GT wedged and returns the error; the
// failure is the device's probe-error message, not a graphics-core error.
TEST(GtLoad, AResumeWhoseHardwareSetUpFailsWedgesTheGt)
{
    constexpr u32 guc_wopcm_size = 0xc050, wopcm_locked = 1;
    const std::string failed = "Failed to initialize GPU, declaring it wedged!";
    struct seen {
        bool bound = false;
        int err = 1;
        bool wedged = false;
        std::string board;
    };
    auto r = run_on_machines<seen>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [](size_t, sim::machine& m, seen& out) {
            vyra_device* dev = loaded_device();
            out.bound = dev != nullptr;
            if (!dev)
                return;
            vyra_gt* gt = to_gt(dev);
            sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(m);
            gpu.regs().set(guc_wopcm_size, gpu.regs().get(guc_wopcm_size) | wopcm_locked);
            out.err = intel_gt_resume_system(gt);
            out.wedged = intel_gt_is_wedged(gt);
            out.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const seen& s = r[0].result;
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_EQ(s.err, -EIO) << s.board;
    EXPECT_TRUE(s.wedged);
    size_t at = s.board.find(failed);
    ASSERT_NE(at, std::string::npos) << s.board;
    size_t begin = s.board.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = s.board.substr(begin, at + failed.size() - begin);
    EXPECT_TRUE(contains(line, "0000:00:02.0: ")) << "said by the device: " << line;
    EXPECT_FALSE(contains(line, "*ERROR*")) << line;
}

namespace {

struct hang_seen {
    bool bound = false;
    int hung_error = 1;
    int behind_error = 1;
    s64 found_after_ms = -1;
    int recovered_error = 1;
    bool recovered = false;
    unsigned long reset_flags = 0;
    u32 engine_resets = 0;
    u32 full_resets = 0;
    bool banned = false;
    bool still_hung = true;           // the hardware's engine, at the end
    bool parked = false;              // the GT and its engines slept after it all
    std::vector<std::pair<u32, u32>> reset_writes;  // {register, value}: the GT's reset registers
    std::string board;
};

constexpr u32 beat_ms = 500;
// The reset registers in MMIO: the domain reset of graphics version 6 and
// later, and Ironlake's.
constexpr u32 gen6_gdrst = 0x941c, ilk_gdsr = 0x12ca4;
// More than a context restore, the request's set-up and its initial
// breadcrumb take.
constexpr u32 hang_after_commands = 64;

// The render engine hangs under a request of a user context (and, when
// `stuck`, never lets a reset finish); a second context queues behind it.
hang_seen hang_render(const char* machine, bool stuck, const char* cmdline = "-v7 -d2")
{
    auto r = run_on_machines<hang_seen>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [stuck, cmdline](size_t, sim::machine& m, hang_seen& out) {
            vyra_device* dev = loaded_device(cmdline);
            out.bound = dev != nullptr;
            if (!dev)
                return;
            vyra_gt* gt = to_gt(dev);
            gt_engine* e = gt->engine[RCS0];
            e->props.heartbeat_interval_ms = beat_ms;
            sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(m);
            sim::gpu::cs_engine* hw = gpu.gt().engine(0);
            if (stuck)
                hw->block_resets(true);
            gpu.regs().record_trace(true, true);

            intel_context* hung_ce = user_context(e);
            intel_context* other_ce = user_context(e);
            ASSERT_TRUE(hung_ce && other_ce);
            u64 start = zuv_clock_ns();
            // It hangs among its no-ops, after its initial breadcrumb. Work
            // of another context queued behind it would have the engine
            // preempted (and reset when that times out) before any beat:
            // unless the reset is stuck, it comes once the hang was found.
            hw->hang_after(hang_after_commands);
            vyra_request* hung = queue_request(hung_ce, 2 * hang_after_commands);
            vyra_request* behind = stuck ? queue_request(other_ce) : nullptr;
            ASSERT_TRUE(hung);
            (void)vyra_request_wait_complete(hung, 0, 100 * beat_ms / 10);
            out.found_after_ms = static_cast<s64>((zuv_clock_ns() - start) / 1'000'000);
            if (!behind)
                behind = queue_request(other_ce);
            ASSERT_TRUE(behind);
            (void)vyra_request_wait_complete(behind, 0, 100 * beat_ms / 10);
            out.hung_error = vyra_request_signaled(hung) ? hung->fence.error : 1;
            out.behind_error = vyra_request_signaled(behind) ? behind->fence.error : 1;
            out.banned = intel_context_test_flag(hung_ce, CONTEXT_BANNED);

            // The engine takes work again (or, wedged, fails it at once).
            vyra_request* next = queue_request(other_ce);
            ASSERT_TRUE(next);
            out.recovered = vyra_request_wait_complete(next, 0, 100 * beat_ms / 10) >= 0;
            out.recovered_error = next->fence.error;
            vyra_request_put(next);
            vyra_request_put(hung);
            vyra_request_put(behind);
            drop_context(hung_ce);
            drop_context(other_ce);
            out.parked = all_parked(gt, 10'000);
            gpu.regs().record_trace(false);
            for (const auto& a : gpu.regs().trace())
                if (a.offset == gen6_gdrst || a.offset == ilk_gdsr)
                    out.reset_writes.emplace_back(a.offset, a.value);
            out.still_hung = hw->hung();
            out.reset_flags = gt->reset.flags;
            out.engine_resets = dev->gpu_error.engine_reset_count[0];
            out.full_resets = dev->gpu_error.full_reset_count;
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

}  // namespace

TEST(GtHang, AHungEngineIsFoundByTheHeartbeatResetAndRecovers)
{
    hang_seen seen = hang_render("laptop", false);
    ASSERT_TRUE(seen.bound) << seen.board;
    EXPECT_EQ(seen.hung_error, -EIO) << "the guilty request fails\n" << seen.board;
    // Nothing but the heartbeat's pulse (first beat, one interval and a
    // tick on) asks the engine to switch: it cannot, and the preemption
    // time-out (640 ms) has it reset, within three intervals.
    EXPECT_GE(seen.found_after_ms, static_cast<s64>(beat_ms)) << seen.board;
    EXPECT_LE(seen.found_after_ms, 3 * static_cast<s64>(beat_ms)) << seen.board;
    EXPECT_EQ(seen.behind_error, 0) << "another context's request runs after the reset";
    EXPECT_TRUE(seen.recovered);
    EXPECT_EQ(seen.recovered_error, 0);
    EXPECT_EQ(seen.engine_resets, 1u);
    EXPECT_EQ(seen.full_resets, 0u) << "the engine reset was enough";
    EXPECT_FALSE(seen.reset_flags & (1ul << GT_WEDGED));
    EXPECT_TRUE(contains(seen.board, "[drm] Resetting rcs0 for preemption time out")) << seen.board;
    EXPECT_FALSE(seen.banned) << "a context without a GEM context is not banned for one hang";
}

// A batch that never ends on the render engine of each family with a GT.
// From graphics version 9 the heartbeat's pulse cannot preempt it and the
// preemption time-out resets the engine, except on the version 12 render
// engine (no preemption time-out) and on version 8 (no preemption): there,
// as on version 7, the pulse stalls at the top priority and the stopped
// heartbeat resets the engine; versions 3 to 6 reset the whole GT; with
// GuC submission the report resets the whole GT too; version 2 has no
// reset and wedges. The guilty request fails with -EIO and, unless
// wedged, the next request runs.
TEST(GtHang, AHungBatchIsFoundAndRecoveredOnEveryFamily)
{
    enum class way { engine, chip, wedge };
    struct family_case {
        const char* machine;
        const char* cmdline;
        way reset;
        u32 found_beats;  // the hang is found within this many intervals
        const char* said;
        std::vector<std::pair<u32, u32>> writes;  // to the reset registers in MMIO
    };
    const char* plain = "-v7 -d2";
    const char* preempt = "[drm] Resetting rcs0 for preemption time out";
    const char* stopped = "[drm] Resetting rcs0 for stopped heartbeat on rcs0";
    const char* chip = "[drm] Resetting chip for stopped heartbeat on rcs0";
    // The domain reset pulses twice: the render engine's bit for an engine
    // reset, the GT's bit 0 for a full one; with GuC submission the GuC's
    // domain is reset before the full reset and again when the GuC is loaded
    // after it. Ironlake resets render, then media; the older ones reset
    // through configuration space.
    using writes = std::vector<std::pair<u32, u32>>;
    const writes rcs = {{gen6_gdrst, 0x2}, {gen6_gdrst, 0x2}};
    const writes gt = {{gen6_gdrst, 0x1}, {gen6_gdrst, 0x1}};
    const writes guc_gt = {{gen6_gdrst, 0x8}, {gen6_gdrst, 0x8}, {gen6_gdrst, 0x1},
                           {gen6_gdrst, 0x1}, {gen6_gdrst, 0x8}, {gen6_gdrst, 0x8}};
    const writes ilk = {{ilk_gdsr, 3}, {ilk_gdsr, 7}, {ilk_gdsr, 0}};
    const family_case cases[] = {
        {"laptop-adlp", plain, way::engine, 7, stopped, rcs},
        {"laptop-tgl", plain, way::engine, 7, stopped, rcs},
        {"laptop-tgl", "-v7 -d2 -g1", way::chip, 7, chip, guc_gt},
        {"laptop-icl", plain, way::engine, 3, preempt, rcs},
        {"laptop-glk", plain, way::engine, 3, preempt, rcs},
        {"laptop-bxt", plain, way::engine, 3, preempt, rcs},
        {"desktop-skl", plain, way::engine, 3, preempt, rcs},
        {"laptop-chv", plain, way::engine, 7, stopped, rcs},
        {"desktop-hsw", plain, way::engine, 3, stopped, rcs},
        {"desktop-ivb", plain, way::engine, 3, stopped, rcs},
        {"tablet-vlv", plain, way::engine, 3, stopped, rcs},
        {"laptop-snb", plain, way::chip, 3, chip, gt},
        {"laptop-ilk", plain, way::chip, 3, chip, ilk},
        {"g45", plain, way::chip, 3, chip, {}},
        {"laptop-945gm", plain, way::chip, 3, chip, {}},
        {"i830-dvo", plain, way::wedge, 3, "[drm] *ERROR* GPU reset not supported", {}},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.cmdline);
        hang_seen seen = hang_render(c.machine, false, c.cmdline);
        ASSERT_TRUE(seen.bound) << seen.board;
        const bool wedged = c.reset == way::wedge;
        EXPECT_EQ(seen.hung_error, -EIO) << "the guilty request fails\n" << seen.board;
        EXPECT_GE(seen.found_after_ms, static_cast<s64>(beat_ms)) << seen.board;
        EXPECT_LE(seen.found_after_ms, static_cast<s64>(c.found_beats * beat_ms)) << seen.board;
        EXPECT_TRUE(contains(seen.board, c.said)) << seen.board;
        EXPECT_EQ(seen.engine_resets, c.reset == way::engine ? 1u : 0u) << seen.board;
        EXPECT_EQ(seen.full_resets, c.reset == way::engine ? 0u : 1u) << seen.board;
        EXPECT_EQ(!!(seen.reset_flags & (1ul << GT_WEDGED)), wedged) << seen.board;
        EXPECT_EQ(seen.behind_error, wedged ? -EIO : 0) << seen.board;
        EXPECT_TRUE(seen.recovered) << seen.board;
        EXPECT_EQ(seen.recovered_error, wedged ? -EIO : 0) << "the next request\n" << seen.board;
        EXPECT_EQ(seen.reset_writes, c.writes);
        EXPECT_EQ(seen.still_hung, wedged) << "the hardware's engine was reset";
        EXPECT_TRUE(seen.parked) << "no wake reference was left behind\n" << seen.board;
        EXPECT_FALSE(contains(seen.board, "WARNING: at")) << seen.board;
        size_t hang = seen.board.find(c.said);
        if (!wedged && hang != std::string::npos)
            EXPECT_FALSE(contains(seen.board.substr(hang), "*ERROR*")) << seen.board;
    }
}

TEST(GtHang, AResetThatNeverCompletesWedgesTheGtAndPendingRequestsFailWithEio)
{
    hang_seen seen = hang_render("laptop", true);
    ASSERT_TRUE(seen.bound) << seen.board;
    EXPECT_EQ(seen.hung_error, -EIO) << seen.board;
    EXPECT_EQ(seen.behind_error, -EIO) << "everything pending fails with the wedge";
    EXPECT_EQ(seen.recovered_error, -EIO) << "and whatever comes later";
    EXPECT_TRUE(seen.reset_flags & (1ul << GT_WEDGED));
    EXPECT_EQ(seen.full_resets, 1u) << "the engine reset failing escalates to one full reset";
    EXPECT_TRUE(contains(seen.board, "[drm] Resetting chip for ")) << seen.board;
    EXPECT_TRUE(contains(seen.board, "[drm] *ERROR* Failed to reset chip")) << seen.board;
    EXPECT_TRUE(contains(seen.board, "[drm] *ERROR* rcs0 reset request timed out: {request: 00000001, RESET_CTL: "))
        << "the engine never said it was ready\n"
        << seen.board;
}

// A full reset that cannot run (reset disabled, or no method on graphics
// version 2) or whose hardware set-up fails after the reset (the firmware
// locked the WOPCM meanwhile) leaves the GT wedged. Only the failed set-up
// taints: the other two never tried.
TEST(GtHang, AFullResetThatCannotRunOrRestartWedgesTheGt)
{
    struct full_case {
        const char* machine;
        unsigned reset;      // the driver parameter
        bool lock_wopcm;     // before the reset
        const char* said;
        bool tainted;
    };
    const full_case cases[] = {
        {"laptop", 0, false, "GPU reset disabled", false},
        {"i830-dvo", 3, false, "[drm] *ERROR* GPU reset not supported", false},
        {"laptop", 3, true, "[drm] *ERROR* Failed to initialise HW following reset (-5)", true},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.said);
        struct seen {
            bool bound = false;
            bool supported = true;
            bool wedged = false;
            std::string board;
        };
        auto r = run_on_machines<seen>(
            1, [&c](size_t) { return *sim::named_machine(c.machine); },
            [&c](size_t, sim::machine& m, seen& out) {
                vyra_device* dev = loaded_device();
                out.bound = dev != nullptr;
                if (!dev)
                    return;
                vyra_gt* gt = to_gt(dev);
                dev->params.reset = c.reset;
                out.supported = intel_gt_reset_supported(gt);
                if (c.lock_wopcm) {
                    sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(m);
                    gpu.regs().set(0xc050, gpu.regs().get(0xc050) | 1);
                }
                // Its caller holds the back-off bit.
                gt->reset.flags |= 1ul << GT_RESET_BACKOFF;
                intel_gt_full_reset(gt, 0, "a test");
                gt->reset.flags &= ~(1ul << GT_RESET_BACKOFF);
                out.wedged = intel_gt_is_wedged(gt);
                out.board = m.debug_board().text();
            });
        ASSERT_TRUE(r[0].ok) << r[0].failure;
        const seen& s = r[0].result;
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_EQ(s.supported, c.reset && std::string(c.machine) != "i830-dvo");
        EXPECT_TRUE(s.wedged) << s.board;
        EXPECT_TRUE(contains(s.board, "[drm] Resetting chip for a test")) << s.board;
        EXPECT_TRUE(contains(s.board, c.said)) << s.board;
        EXPECT_EQ(contains(s.board, "CI tainted:0x9"), c.tainted) << s.board;
    }
}

// The GEM context's side of a guilty verdict: a bannable, recoverable
// context is banned on its second hang within two minutes; one that cannot
// recover is banned at once; an unbannable one never; the client's score
// grows by 3 for a ban and by 1 for hangs less than a minute apart.
TEST(GtHang, AContextThatKeepsHangingIsBanned)
{
    constexpr u32 bannable = VYRA_CONTEXT_USER_BANNABLE;
    constexpr u32 recoverable = VYRA_CONTEXT_USER_RECOVERABLE;
    struct hang_case {
        const char* why;
        u32 flags;
        std::vector<unsigned long> hangs;  // jiffies of each guilty hang
        std::vector<bool> banned;          // the verdict after each
        u32 score;                         // the client's at the end
    };
    const hang_case cases[] = {
        {"two hangs within 120 s", bannable | recoverable, {1000, 12999}, {false, true}, 0 + 3 + 0},
        {"two hangs further apart", bannable | recoverable, {1000, 13000}, {false, false}, 0},
        {"three hangs, the last two close", bannable | recoverable, {1000, 20000, 20100}, {false, false, true}, 3 + 1},
        {"not recoverable", bannable, {1000}, {true}, 3},
        {"not bannable", recoverable, {1000, 1001, 1002}, {false, false, false}, 2},
    };
    // The verdict logs its notices: a machine's runtime takes them.
    auto r = run_on_machines<int>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [&](size_t, sim::machine&, int&) {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            for (const hang_case& c : cases) {
                SCOPED_TRACE(c.why);
                vyra_client_hang_stats client = {"client", 0, 0};
                vyra_gem_context_hang_stats ctx = {"ctx", c.flags, 0, 0, {0, 0}, &client};
                for (size_t i = 0; i < c.hangs.size(); i++)
                    EXPECT_EQ(vyra_gem_context_hang_verdict(&ctx, c.hangs[i]), c.banned[i]) << "hang " << i;
                EXPECT_EQ(ctx.guilty_count, c.hangs.size());
                if (c.flags & bannable)
                    EXPECT_EQ(client.ban_score, c.score);
            }
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
}

// Version 12: resetting a video engine locks the scaler/format converter
// (SFC) in use for the reset, adds the SFC's bit to the engine's domain bit
// and unlocks it after. An engine using its SFC locks it itself; one whose
// HCP unit uses it locks it through the paired enhancement engine, which is
// not reset; one using none touches no SFC register.
TEST(GtHang, AVideoEngineResetLocksTheSfcInUse)
{
    constexpr u32 vcs0_base = 0x1c0000, vecs0_base = 0x1c8000;
    constexpr u32 gdrst = 0x941c, vcs0_bit = 0x20, sfc0_bit = 0x20000;
    constexpr u32 vcs_lock = vcs0_base + 0x88c, vecs_lock = vecs0_base + 0x201c;
    struct sfc_case {
        const char* name;
        bool engine_uses_sfc;
        bool hcp_uses_sfc;
        u32 lock;    // the forced-lock register set and cleared (0: none)
        u32 domain;  // what GEN6_GDRST is written
    };
    const sfc_case cases[] = {
        {"the engine uses the SFC", true, false, vcs_lock, vcs0_bit | sfc0_bit},
        {"its HCP unit uses the SFC", false, true, vecs_lock, vcs0_bit | sfc0_bit},
        {"no SFC in use", false, false, 0, vcs0_bit},
    };
    for (const sfc_case& c : cases) {
        SCOPED_TRACE(c.name);
        struct sfc_seen {
            int err = 1;
            std::vector<u32> domains;
            std::map<u32, std::vector<u32>> lock_writes;
        };
        auto r = run_on_machines<sfc_seen>(
            1, [](size_t) { return *sim::named_machine("laptop-tgl"); },
            [&](size_t, sim::machine& m, sfc_seen& out) {
                vyra_device* dev = loaded_device();
                ASSERT_NE(dev, nullptr) << m.debug_board().text();
                vyra_gt* gt = to_gt(dev);
                ASSERT_NE(gt->engine[VCS0], nullptr);
                sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(m);
                sim::gpu::cs_engine* hw = gpu.gt().engine(sim::gpu::vcs0);
                hw->set_sfc_in_use(c.engine_uses_sfc);
                hw->set_hcp_sfc_in_use(c.hcp_uses_sfc);
                gpu.regs().record_trace(true, true);
                out.err = intel_gt_hw_reset_engines(gt, gt->engine[VCS0]->mask);
                gpu.regs().record_trace(false);
                for (const auto& a : gpu.regs().trace()) {
                    if (a.offset == gdrst)
                        out.domains.push_back(a.value);
                    if (a.offset == vcs_lock || a.offset == vecs_lock)
                        out.lock_writes[a.offset].push_back(a.value & 1);
                }
            });
        ASSERT_TRUE(r[0].ok) << r[0].failure;
        const sfc_seen& seen = r[0].result;
        EXPECT_EQ(seen.err, 0);
        EXPECT_EQ(seen.domains, (std::vector<u32>{c.domain, c.domain})) << "two pulses of the same bits";
        std::map<u32, std::vector<u32>> want;
        if (c.lock)
            want[c.lock] = {1, 0};
        EXPECT_EQ(seen.lock_writes, want) << "locked for the reset, unlocked after";
    }
}

// Unloading the driver with GuC submission on: the work done through the
// GuC has retired, the GuC is stopped (left in reset) and the engines'
// GuC back end is released; contexts released after the GuC's submission
// state was torn down give their ids back to no pool.
TEST(GtLoad, UnloadingWithGucSubmissionStopsTheGuc)
{
    struct unload_seen {
        bool guc_submission = false;
        int request_error = 1;
        bool guc_running_before = false;
        bool guc_running_after = true;
        std::vector<std::string> refusals;
        std::string board;
    };
    auto r = run_on_machines<unload_seen>(
        1, [](size_t) { return *sim::named_machine("laptop-tgl"); },
        [](size_t, sim::machine& m, unload_seen& out) {
            (void)call_module_entry("-v7 -d2 -g1");
            zuv_pci_dev* pdev = pci_dev_lookup(0, 2 << 3);  // the GPU, 0:2.0
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            ASSERT_NE(dev, nullptr) << m.debug_board().text();
            vyra_gt* gt = to_gt(dev);
            sim::gpu::guc_model& guc = *sim::gpu::find_gpu(m)->gt().guc();
            out.guc_submission = intel_uc_uses_guc_submission(&gt->microcontrollers);
            intel_context* ce = user_context(gt->engine[RCS0]);
            ASSERT_NE(ce, nullptr);
            vyra_request* rq = queue_request(ce);
            ASSERT_NE(rq, nullptr);
            if (vyra_request_wait_complete(rq, 0, 100) >= 0)
                out.request_error = rq->fence.error;
            vyra_request_put(rq);
            drop_context(ce);
            out.guc_running_before = guc.running();

            vyra_driver_unload(dev);
            pci_set_drvdata(pdev, nullptr);

            out.guc_running_after = guc.running();
            out.refusals = guc.refusals();
            out.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const unload_seen& seen = r[0].result;
    ASSERT_TRUE(seen.guc_submission) << seen.board;
    EXPECT_EQ(seen.request_error, 0) << seen.board;
    EXPECT_TRUE(seen.guc_running_before);
    EXPECT_FALSE(seen.guc_running_after) << "the GuC left running after the unload";
    EXPECT_TRUE(seen.refusals.empty()) << seen.refusals.front();
    EXPECT_FALSE(contains(seen.board, "ida_free called for id=")) << "a GuC id freed into the torn-down pool";
}

// With GuC submission, a channel to the GuC that died stops submission:
// the next request's schedule is refused and later ones are held. The
// heartbeat finds the engine's submission stopped and reports the hang; the
// full reset reloads the GuC and restarts submission: the refused request
// runs again marked innocent (-EAGAIN), the held one runs as it was.
TEST(GtHang, ADeadGucChannelIsFoundByTheHeartbeatAndTheResetRunsTheHeldWork)
{
    struct dead_seen {
        bool guc_submission = false;
        int refused_error = 1;
        int held_error = 1;
        bool done_before_reset = true;
        bool wedged = true;
        bool guc_running = false;
        u32 full_resets = 0;
        std::string board;
    };
    auto r = run_on_machines<dead_seen>(
        1, [](size_t) { return *sim::named_machine("laptop-tgl"); },
        [](size_t, sim::machine& m, dead_seen& out) {
            (void)call_module_entry("-v7 -d2 -g1");
            vyra_device* dev = loaded_vyra_device();
            ASSERT_NE(dev, nullptr) << m.debug_board().text();
            vyra_gt* gt = to_gt(dev);
            sim::gpu::guc_model& guc = *sim::gpu::find_gpu(m)->gt().guc();
            out.guc_submission = intel_uc_uses_guc_submission(&gt->microcontrollers);
            gt_engine* e = gt->engine[RCS0];
            e->props.heartbeat_interval_ms = beat_ms;
            intel_context* ce = user_context(e);
            ASSERT_NE(ce, nullptr);
            vyra_request* first = queue_request(ce);
            ASSERT_NE(first, nullptr);
            (void)vyra_request_wait_complete(first, 0, 100);
            vyra_request_put(first);

            guc.break_h2g();
            vyra_request* refused = queue_request(ce);
            vyra_request* held = queue_request(ce);
            ASSERT_NE(refused, nullptr);
            ASSERT_NE(held, nullptr);
            msleep(beat_ms / 4);
            out.done_before_reset = vyra_request_completed(refused) || vyra_request_completed(held);
            for (vyra_request* rq : {refused, held})
                (void)vyra_request_wait_complete(rq, 0, 100 * beat_ms / 10);
            out.refused_error = vyra_request_signaled(refused) ? refused->fence.error : 1;
            out.held_error = vyra_request_signaled(held) ? held->fence.error : 1;
            out.wedged = intel_gt_is_wedged(gt);
            out.guc_running = guc.running();
            out.full_resets = dev->gpu_error.full_reset_count;
            vyra_request_put(refused);
            vyra_request_put(held);
            drop_context(ce);
            out.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const dead_seen& seen = r[0].result;
    ASSERT_TRUE(seen.guc_submission) << seen.board;
    EXPECT_FALSE(seen.done_before_reset) << "nothing runs while the channel is dead";
    EXPECT_TRUE(contains(seen.board, "[drm] Resetting chip for stopped heartbeat on rcs0")) << seen.board;
    EXPECT_EQ(seen.full_resets, 1u);
    EXPECT_FALSE(seen.wedged) << seen.board;
    EXPECT_TRUE(seen.guc_running) << "the GuC was loaded again";
    EXPECT_EQ(seen.refused_error, -EAGAIN) << seen.board;
    EXPECT_EQ(seen.held_error, 0) << seen.board;
}
