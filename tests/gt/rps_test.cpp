// GPU frequency control, RC6 and IRONLAKE power sharing: the opcode and
// MHz conversions and status fields per generation; on simulated version 9
// and 12 laptops the clock rises with load, drops to RPn when the GT parks,
// jumps to RP0 for a waiter, and the soft-limit setters refuse what is out
// of range; RC6's start values per platform and its residency counter
// across the hardware's wrap; IRONLAKE's refused request while the memory
// controller is busy, and its power arithmetic past 32 bits; VALLEYVIEW and
// CHERRYVIEW through the power unit; IRONLAKE's change interrupt, stop and
// power-sharing queries; the display's interactive hint.
#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
#include "gpu/gt_power_punit.h"
#include "gpu/sideband.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_rc6.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_ilk.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "vyra515/zuv_desktop.h"

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/workqueue.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 rps_gpu_devfn = 2 << 3;

size_t rps_count_occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Registers as the hardware names them.
constexpr u32 rpnswreq = 0xa008;
constexpr u32 rc_control = 0xa090;
constexpr u32 rc_state = 0xa094;
constexpr u32 rc6_residency = 0x138108;
constexpr u32 memswctl = 0x11170;
constexpr u32 pmintrmsk = 0xa168;

vyra_device* rps_loaded_device()
{
    (void)call_module_entry("-v7 -d2");
    zuv_pci_dev* pdev = pci_dev_lookup(0, rps_gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

// Loads the driver on the named machine and runs body on its device and
// simulated GPU: what body saw, with whether the load bound and the board.
template <typename Seen>
Seen rps_on_loaded(const char* machine, void (*body)(vyra_device*, sim::gpu::intel_gpu*, Seen&))
{
    auto r = run_on_machines<Seen>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [body](size_t, sim::machine& m, Seen& out) {
            vyra_device* dev = rps_loaded_device();
            out.bound = dev != nullptr;
            if (dev)
                body(dev, sim::gpu::find_gpu(m), out);
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

bool rps_gt_parks(vyra_gt* gt, u32 limit_ms)
{
    for (u32 waited = 0; waited <= limit_ms; waited += 10) {
        if (!intel_gt_awake(gt))
            return true;
        msleep(10);
    }
    return false;
}

vyra_request* rps_queue_nops(intel_context* ce, u32 nops)
{
    vyra_request* rq = vyra_request_new_on_context(ce);
    if (IS_ERR(rq))
        return nullptr;
    // Legacy rings emit no start breadcrumb.
    bool failed = rq->engine->emit_start_breadcrumb && rq->engine->emit_start_breadcrumb(rq);
    u32* cs = failed ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

// Keeps the render engine busy with back-to-back no-op requests for
// `busy_ms` of virtual time; the highest request the hardware saw.
u32 rps_load_render(const std::function<u32()>& requested, intel_context* ce, u32 busy_ms)
{
    std::deque<vyra_request*> flight;
    u64 end = zuv_clock_ns() + busy_ms * 1'000'000ull;
    u32 highest = 0;
    while (zuv_clock_ns() < end) {
        if (vyra_request* rq = rps_queue_nops(ce, 15000))
            flight.push_back(rq);
        if (flight.size() > 3) {
            (void)vyra_request_wait_complete(flight.front(), 0, 100);
            vyra_request_put(flight.front());
            flight.pop_front();
        }
        highest = std::max(highest, requested());
    }
    for (vyra_request* rq : flight) {
        (void)vyra_request_wait_complete(rq, 0, 100);
        vyra_request_put(rq);
    }
    return highest;
}

u32 rps_load_render(sim::gpu::gt_power* pm, intel_context* ce, u32 busy_ms)
{
    return rps_load_render([pm] { return pm->requested_opcode(); }, ce, busy_ms);
}

intel_context* rps_render_context(vyra_gt* gt)
{
    intel_context* ce = intel_context_new(gt->engine[RCS0]);
    if (IS_ERR(ce))
        return nullptr;
    ce->ring_size = 512 * 1024;  // room for long runs of no-ops
    if (intel_context_pin(ce)) {
        intel_context_put(ce);
        return nullptr;
    }
    return ce;
}

void rps_drop_context(intel_context* ce)
{
    intel_context_unpin(ce);
    intel_context_put(ce);
}

// A device record of one platform and version, for the conversions.
struct rps_fake_device {
    vyra_device dev{};
    rps_fake_device(u32 ver, intel_platform platform = INTEL_PLATFORM_UNINITIALIZED)
    {
        dev.__info.graphics_ver = static_cast<u8>(ver);
        if (platform != INTEL_PLATFORM_UNINITIALIZED)
            dev.__runtime.platform_mask[intel_platform_mask_word(platform)] |= intel_platform_mask_bit(platform);
        dev.gt.device = &dev;
    }
    intel_rps_state* rps() { return &dev.gt.rps; }
};

}  // namespace

TEST(GpuFrequency, OpcodesAndMegahertzConvertPerGeneration)
{
    struct conv_case {
        const char* what;
        u32 ver;
        intel_platform platform;
        u32 gpll_ref_khz;
        int opcode, mhz;   // opcode -> MHz
        int back_mhz, back_opcode;  // MHz -> opcode
    };
    const conv_case cases[] = {
        {"version 9: 50/3 MHz, rounded", 9, INTEL_KABYLAKE, 0, 1, 17, 900, 54},
        {"version 12 as 9", 12, INTEL_TIGERLAKE, 0, 66, 1100, 301, 18},
        {"CHERRYVIEW: ref / 4000, even opcodes", 8, INTEL_CHERRYVIEW, 25000, 200, 1250, 1250, 200},
        {"VALLEYVIEW: from opcode 183", 7, INTEL_VALLEYVIEW, 5000, 283, 500, 500, 283},
        {"version 6 to 8: 50 MHz", 7, INTEL_IVYBRIDGE, 0, 22, 1100, 1124, 22},
        {"IRONLAKE: the delay value itself", 5, INTEL_IRONLAKE, 0, 7, 7, 7, 7},
    };
    for (const conv_case& c : cases) {
        SCOPED_TRACE(c.what);
        rps_fake_device d(c.ver, c.platform);
        d.rps()->gpll_ref_khz = c.gpll_ref_khz;
        EXPECT_EQ(intel_rps_opcode_to_mhz(d.rps(), c.opcode), c.mhz);
        EXPECT_EQ(intel_rps_mhz_to_opcode(d.rps(), c.back_mhz), c.back_opcode);
    }
}

TEST(GpuFrequency, TheStatusRegisterGivesTheOpcodeInEachGenerationsField)
{
    struct status_case {
        u32 ver;
        intel_platform platform;
        u32 status;
        u32 opcode;
    };
    const status_case cases[] = {
        {9, INTEL_KABYLAKE, 54u << 23 | 0x7fffff, 54},
        {8, INTEL_BROADWELL, 0x7fu << 7 | 1u << 14, 0x7f},
        {7, INTEL_HASWELL, 22u << 7, 22},
        {6, INTEL_SANDYBRIDGE, 22u << 8 | 1u << 15, 22},
        {8, INTEL_CHERRYVIEW, 0xc8u << 8 | 0xff, 0xc8},
        // IRONLAKE: hw_max + hw_min - the P-state in bits 7:3.
        {5, INTEL_IRONLAKE, 9u << 3 | 7, 12 + 2 - 9},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.status);
        rps_fake_device d(c.ver, c.platform);
        d.rps()->hw_max = 12;
        d.rps()->hw_min = 2;
        EXPECT_EQ(intel_rps_status_to_opcode(d.rps(), c.status), c.opcode);
    }
}

TEST(IronlakePower, EstimatesAreComputedIn64Bits)
{
    // 301 x 50 000 000 overflows 32 bits: 301 x delta / 20 ms + c, over 10.
    EXPECT_EQ(ilk_chipset_mw(301, 28664, 50'000'000, 20), (301ull * 50'000'000 / 20 + 28664) / 10);
    EXPECT_EQ(ilk_chipset_mw(301, 28664, 0, 0), 0u) << "no time passed: no division";
    // vid 40: (40 + 2) x 125 - 1125 on a mobile part; t = 64 x 96 / 127 - 16
    // = 32; c = 32 x 301 + 1004, then c x 150142 x v (past 2^32) / 10000 -
    // 78642; c / 100000 x 64 x v / 10000 / 100 mW.
    EXPECT_EQ(ilk_gfx_extra_mw(40, true, 0x40u << 8 | 0x10, 0x60, 64), 1738u);
    EXPECT_EQ(ilk_gfx_extra_mw(0, true, 0x40u << 8 | 0x10, 0x60, 64), 0u) << "no voltage, no extra power";
}

namespace {

struct rps_seen {
    bool bound = false;
    bool parked = false;
    bool enabled = false, timer = false, irq = false;
    u32 rpn = 0, rp0 = 0;                 // the hardware's range, request units
    u32 idle_request = 0;                 // after load and park
    u32 busy_highest = 0;                 // while the engine was kept busy
    u32 after_idle_request = 0;           // parked again
    u32 boosted_request = 0;              // a waiter's boost
    u32 boost_count = 0;
    u32 raw_request = 0;                  // the register as written at the boost
    int above_hw = 1, below_hw = 1, max_below_min = 1, min_above_max = 1;
    int set_min = 1, set_max = 1;
    u32 soft_min_mhz = 0, soft_max_mhz = 0;
    u32 clamped_request = 0;
    std::string board;
};

rps_seen drive_rps(const char* machine)
{
    return rps_on_loaded<rps_seen>(machine, [](vyra_device* dev, sim::gpu::intel_gpu* gpu, rps_seen& out) {
        vyra_gt* gt = to_gt(dev);
        intel_rps_state* rps = &gt->rps;
        sim::gpu::gt_power* pm = gpu->gt_pm();
        ASSERT_TRUE(pm);
        out.rpn = pm->rpn_opcode();
        out.rp0 = pm->rp0_opcode();
        out.parked = rps_gt_parks(gt, 10'000);
        out.enabled = intel_rps_is_enabled(rps);
        out.timer = (rps->flags >> RPS_FLAG_TIMER_DRIVEN) & 1;
        out.irq = (rps->flags >> RPS_FLAG_IRQ_DRIVEN) & 1;
        out.idle_request = pm->requested_opcode();

        intel_context* ce = rps_render_context(gt);
        ASSERT_TRUE(ce);
        out.busy_highest = rps_load_render(pm, ce, 80);
        rps_drop_context(ce);
        out.parked &= rps_gt_parks(gt, 10'000);
        out.after_idle_request = pm->requested_opcode();

        // A waiter: the first boost queues the work, the second does not
        // count.
        // The GT stays awake through the rest (the limits are then
        // written at once).
        intel_gt_wake_get(gt);
        ce = rps_render_context(gt);
        ASSERT_TRUE(ce);
        vyra_request* a = rps_queue_nops(ce, 20000);
        vyra_request* b = rps_queue_nops(ce, 20000);
        ASSERT_TRUE(a && b);
        u32 boosts = rps->boost_count;
        intel_rps_boost_for_waiter(a);
        intel_rps_boost_for_waiter(b);
        intel_rps_boost_for_waiter(a);
        (void)flush_work(&rps->eval_work);
        out.boosted_request = pm->requested_opcode();
        out.raw_request = gpu->regs().get(rpnswreq);
        out.boost_count = rps->boost_count - boosts;

        // Soft limits: outside the hardware's range, or across the other
        // soft limit, is refused and changes nothing.
        u32 rp0_mhz = intel_rps_rp0_mhz(rps), rpn_mhz = intel_rps_rpn_mhz(rps);
        out.above_hw = intel_rps_set_soft_max_mhz(rps, rp0_mhz + 100);
        out.below_hw = intel_rps_set_soft_min_mhz(rps, rpn_mhz - 50);
        out.set_min = intel_rps_set_soft_min_mhz(rps, 600);
        out.max_below_min = intel_rps_set_soft_max_mhz(rps, 500);
        out.set_max = intel_rps_set_soft_max_mhz(rps, 800);
        out.min_above_max = intel_rps_set_soft_min_mhz(rps, 900);
        out.soft_min_mhz = intel_rps_soft_min_mhz(rps);
        out.soft_max_mhz = intel_rps_soft_max_mhz(rps);
        out.clamped_request = pm->requested_opcode();
        (void)vyra_request_wait_complete(b, 0, 100);
        intel_gt_wake_put(gt);
        vyra_request_put(a);
        vyra_request_put(b);
        rps_drop_context(ce);
    });
}

}  // namespace

TEST(GpuFrequency, TheClockFollowsLoadParksAtRpnAndBoostsForAWaiter)
{
    struct machine_case {
        const char* machine;
        u32 rpn, rp0;  // request units (50/3 MHz)
    };
    const machine_case cases[] = {
        {"laptop", 18, 66},
        {"laptop-tgl", 6, 78},
    };
    for (const machine_case& c : cases) {
        SCOPED_TRACE(c.machine);
        rps_seen s = drive_rps(c.machine);
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_EQ(s.rpn, c.rpn);
        EXPECT_EQ(s.rp0, c.rp0);
        EXPECT_TRUE(s.parked);
        EXPECT_TRUE(s.enabled) << s.board;
        EXPECT_TRUE(s.timer) << "execlists keep busy statistics: the driver's own timer evaluates";
        EXPECT_FALSE(s.irq);
        EXPECT_EQ(s.idle_request, c.rpn) << "a parked GT asks for RPn";
        EXPECT_GT(s.busy_highest, c.rpn + 8) << "a busy engine raises the clock";
        EXPECT_EQ(s.after_idle_request, c.rpn) << "and it drops back when the GT parks";
        EXPECT_EQ(s.boosted_request, c.rp0) << "a waiter raises it to RP0 in one step";
        EXPECT_EQ(s.raw_request, c.rp0 << 23) << "the request field is bits 31:23";
        EXPECT_EQ(s.boost_count, 1u) << "one boost per request, the first waiter's";
        EXPECT_EQ(s.above_hw, -EINVAL);
        EXPECT_EQ(s.below_hw, -EINVAL);
        EXPECT_EQ(s.set_min, 0);
        EXPECT_EQ(s.max_below_min, -EINVAL) << "a maximum below the minimum";
        EXPECT_EQ(s.set_max, 0);
        EXPECT_EQ(s.min_above_max, -EINVAL) << "a minimum above the maximum";
        EXPECT_EQ(s.soft_min_mhz, 600u);
        EXPECT_EQ(s.soft_max_mhz, 800u) << "the refused calls changed nothing";
        EXPECT_EQ(s.clamped_request, 48u) << "800 MHz, the new maximum, replaces the boost";
        EXPECT_FALSE(contains(s.board, "WARNING: at")) << s.board;
    }
}

namespace {

struct rc6_seen {
    bool bound = false;
    std::map<u32, u32> written;  // last value the driver wrote, by register
    u32 rc_control_awake = 1, rc_control_parked = 0, rc_state_parked = 0;
    u64 before_wrap_ns = 0, after_wrap_ns = 0, later_ns = 0;
    u32 raw_after = 0;
    u64 outside = 1;
    std::string board;
};

rc6_seen drive_rc6(const char* machine)
{
    return rps_on_loaded<rc6_seen>(machine, [](vyra_device* dev, sim::gpu::intel_gpu* gpu, rc6_seen& out) {
        vyra_gt* gt = to_gt(dev);
        (void)rps_gt_parks(gt, 10'000);
        for (auto& [offset, t] : gpu->regs().touched())
            if (t.writes)
                out.written[offset] = t.last_written;
        out.rc_control_parked = gpu->regs().get(rc_control);
        out.rc_state_parked = gpu->regs().get(rc_state);
        intel_gt_wake_get(gt);
        out.rc_control_awake = gpu->regs().get(rc_control);
        intel_gt_wake_put(gt);

        // Residency across the 32-bit counter's wrap.
        intel_rc6_state* rc6 = &gt->rc6;
        gpu->gt_pm()->set_rc6_residency(1, 0xffffff00u);
        out.before_wrap_ns = intel_rc6_residency_ns_read(rc6, vyra_reg(rc6_residency));
        msleep(20);
        out.after_wrap_ns = intel_rc6_residency_ns_read(rc6, vyra_reg(rc6_residency));
        out.raw_after = gpu->regs().get(rc6_residency);
        msleep(20);
        out.later_ns = intel_rc6_residency_ns_read(rc6, vyra_reg(rc6_residency));
        out.outside = intel_rc6_residency_ns_read(rc6, vyra_reg(rc6_residency + 0x10));
        (void)intel_rc6_residency_ns_read(rc6, vyra_reg(rc6_residency + 0x20));
    });
}

}  // namespace

TEST(Rc6, StartValuesPerPlatformAndManualRc6AtPark)
{
    struct start_case {
        const char* machine;
        u32 rc6_wake, rc6_threshold, pg_hysteresis, pg_enable;
        u32 awake_control;
    };
    const start_case cases[] = {
        // Kaby Lake: version 9, RC6 entered by the park step only: the
        // unpark leaves RC control 0.
        {"laptop", 54u << 16, 37500, 250, 0x3, 0},
        // Tiger Lake: the GuC does not take RC over; the video engines'
        // power gating (VCS0 and VCS2, the fuses' survivors: bits 3, 4, 7,
        // 8) joins render, media and sampler.
        {"laptop-tgl", 54u << 16 | 85, 50000, 60, 0x19f, 0x88040000},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.machine);
        rc6_seen s = drive_rc6(c.machine);
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_EQ(s.written[0xa09c], c.rc6_wake);
        EXPECT_EQ(s.written[0xa0a8], 125000u) << "evaluation interval";
        EXPECT_EQ(s.written[0xa0ac], 25u) << "idle hysteresis";
        EXPECT_EQ(s.written[0xa0b8], c.rc6_threshold);
        EXPECT_EQ(s.written[0xa0c4], c.pg_hysteresis);
        EXPECT_EQ(s.written[0xa0c8], c.pg_hysteresis);
        EXPECT_EQ(s.written[0xa210], c.pg_enable);
        EXPECT_EQ(s.written[0x2054], 10u) << "the render engine's maximum idle";
        EXPECT_EQ(s.rc_control_awake, c.awake_control) << "the unpark restores the timers";
        EXPECT_EQ(s.rc_control_parked, 0x40000u) << "hardware control off, RC6 now";
        EXPECT_EQ(s.rc_state_parked, 0x40000u) << "target RC6 (no RC6p on these parts)";
        // The extended counter keeps growing across the hardware's wrap.
        EXPECT_LT(s.raw_after, 0xffffff00u) << "the raw counter wrapped";
        EXPECT_GT(s.after_wrap_ns, s.before_wrap_ns);
        EXPECT_GT(s.later_ns, s.after_wrap_ns);
        EXPECT_EQ(s.outside, 0u) << "not one of the four counters";
        EXPECT_EQ(rps_count_occurrences(s.board, "gt/intel_rc6:749"), 1u) << "warned once\n" << s.board;
    }
}

TEST(Rc6, Version9LowPowerPartsNeedTheFirmwaresSetUp)
{
    rc6_seen s = drive_rc6("laptop-bxt");
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_TRUE(contains(s.board, "RC6 Base location not set properly.")) << s.board;
    EXPECT_TRUE(contains(s.board, "[drm] RC6 and powersaving disabled by BIOS")) << s.board;
    EXPECT_EQ(s.written.count(0xa0b8), 0u) << "no RC6 threshold is programmed";
    EXPECT_EQ(s.before_wrap_ns, 0u) << "an unsupported RC6 reports no residency";
}

// BROADWELL and version 9 check the RC6 power context. Found lost at a park,
// RC6 stops there (RC and power gating off); found lost by a resume's start,
// RC6 is not switched on (the start has programmed power gating by then).
// Either says so once, and later parks leave RC6 off.
TEST(Rc6, ALostPowerContextKeepsRc6Off)
{
    constexpr u32 pg_enable = 0xa210;
    const std::string notice = "[drm] RC6 context corruption, disabling runtime power management";
    struct lost_case {
        const char* when;
        bool at_resume;
        u32 pg_after;
    };
    const lost_case cases[] = {
        {"found at a park", false, 0},
        {"found at a resume's start", true, 0x3},
    };
    for (const lost_case& c : cases) {
        SCOPED_TRACE(c.when);
        struct seen {
            bool bound = false;
            int resumed = 1;
            u32 control = 1, state = 1, pg = 1, control_again = 1, state_again = 1;
            std::string board;
        };
        auto r = run_on_machines<seen>(
            1, [](size_t) { return *sim::named_machine("laptop"); },
            [&c](size_t, sim::machine& m, seen& out) {
                vyra_device* dev = rps_loaded_device();
                out.bound = dev != nullptr;
                if (!dev)
                    return;
                vyra_gt* gt = to_gt(dev);
                sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
                (void)rps_gt_parks(gt, 10'000);
                if (c.at_resume) {
                    gpu->gt_pm()->lose_rc6_context(true);
                    out.resumed = intel_gt_resume_system(gt);
                } else {
                    intel_gt_wake_get(gt);
                    gpu->gt_pm()->lose_rc6_context(true);
                    out.resumed = 0;
                    intel_gt_wake_put(gt);
                }
                out.control = gpu->regs().get(rc_control);
                out.state = gpu->regs().get(rc_state);
                out.pg = gpu->regs().get(pg_enable);
                intel_gt_wake_get(gt);
                intel_gt_wake_put(gt);
                out.control_again = gpu->regs().get(rc_control);
                out.state_again = gpu->regs().get(rc_state);
                out.board = m.debug_board().text();
            });
        ASSERT_TRUE(r[0].ok) << r[0].failure;
        const seen& s = r[0].result;
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_EQ(s.resumed, 0);
        EXPECT_EQ(count_of(s.board, notice), 1u) << s.board;
        EXPECT_EQ(s.control, 0u);
        EXPECT_EQ(s.state, 0u);
        EXPECT_EQ(s.pg, c.pg_after);
        EXPECT_EQ(s.control_again, 0u) << "no RC6 at a later park";
        EXPECT_EQ(s.state_again, 0u);
    }
}

TEST(IronlakePower, ARequestWhileTheMemoryControllerIsBusyIsRefused)
{
    struct ilk_seen {
        bool bound = false;
        u8 hw_min = 0, hw_max = 0, rpe = 0;
        int busy = 1, accepted = 1;
        u32 writes_while_busy = 0;
        u32 last_written = 0;
        u32 pstate = 0;
        std::string board;
    };
    ilk_seen s = rps_on_loaded<ilk_seen>("laptop-ilk", [](vyra_device* dev, sim::gpu::intel_gpu* gpu, ilk_seen& out) {
        intel_rps_state* rps = &to_gt(dev)->rps;
        out.hw_min = rps->hw_min;
        out.hw_max = rps->hw_max;
        out.rpe = rps->freq_efficient;
        gpu->gt_pm()->stick_memctl(true);
        u32 before = gpu->regs().touched().count(memswctl) ? gpu->regs().touched().at(memswctl).writes : 0;
        {
            irq_lock_guard ilk_power_lock;
            out.busy = ilk_rps_request(rps, 10);
        }
        out.writes_while_busy = gpu->regs().touched().count(memswctl)
                                    ? gpu->regs().touched().at(memswctl).writes - before
                                    : 0;
        gpu->gt_pm()->stick_memctl(false);
        {
            irq_lock_guard ilk_power_lock;
            out.accepted = ilk_rps_request(rps, 10);
        }
        out.last_written = gpu->regs().touched().at(memswctl).last_written;
        out.pstate = gpu->gt_pm()->current_opcode();
    });
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_EQ(s.hw_min, 2) << "the fmax field: the fastest delay";
    EXPECT_EQ(s.hw_max, 12) << "the fmin field";
    EXPECT_EQ(s.rpe, 7) << "fstart";
    EXPECT_EQ(s.busy, -EBUSY);
    EXPECT_EQ(s.writes_while_busy, 0u) << "nothing is written while the controller is busy";
    EXPECT_TRUE(contains(s.board, "gpu busy, RCS change rejected")) << s.board;
    EXPECT_EQ(s.accepted, 0);
    // 12 + 2 - 10 = 4 in bits 11:8, the change command and SFCAVM, then busy.
    EXPECT_EQ(s.last_written & 0xffff, 4u << 8 | 0x4080 | 0x1000);
    EXPECT_EQ(s.pstate, 4u) << "the memory controller moved to the new delay";
}

// The hardware's own evaluation: with the PM interrupts driving it (as on
// parts whose engines keep no busy statistics), the power unit's
// up-threshold events raise the clock under load, and parking masks every
// event but the never-masked ones.
TEST(GpuFrequency, ThePowerUnitsUpEventsRaiseTheClockWhenInterruptsDriveIt)
{
    struct irq_seen {
        bool bound = false;
        u32 rpn = 0, highest = 0, ups = 0;
        u32 mask_parked = 0;
        std::string board;
    };
    struct irq_case {
        const char* machine;
        u32 parked_mask;  // PMINTRMSK: all but the never-masked events
    };
    const irq_case cases[] = {
        {"laptop", 0x7fffffff},
        {"laptop-tgl", 0xffffffff},
    };
    for (const irq_case& c : cases) {
        SCOPED_TRACE(c.machine);
        irq_seen s = rps_on_loaded<irq_seen>(c.machine, [](vyra_device* dev, sim::gpu::intel_gpu* gpu, irq_seen& out) {
            vyra_gt* gt = to_gt(dev);
            intel_rps_state* rps = &gt->rps;
            sim::gpu::gt_power* pm = gpu->gt_pm();
            ASSERT_TRUE(rps_gt_parks(gt, 10'000));
            __atomic_fetch_and(&rps->flags, ~(1ul << RPS_FLAG_TIMER_DRIVEN), __ATOMIC_ACQ_REL);
            __atomic_fetch_or(&rps->flags, 1ul << RPS_FLAG_IRQ_DRIVEN, __ATOMIC_ACQ_REL);
            out.rpn = pm->rpn_opcode();
            intel_context* ce = rps_render_context(gt);
            ASSERT_TRUE(ce);
            out.highest = rps_load_render(pm, ce, 60);
            out.ups = pm->up_events();
            rps_drop_context(ce);
            EXPECT_TRUE(rps_gt_parks(gt, 10'000));
            out.mask_parked = gpu->regs().get(pmintrmsk);
        });
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_GT(s.ups, 0u) << "the busy engine crossed the up threshold";
        EXPECT_GT(s.highest, s.rpn) << s.board;
        EXPECT_EQ(s.mask_parked, c.parked_mask);
        EXPECT_FALSE(contains(s.board, "WARNING: at")) << s.board;
    }
}

namespace {

struct punit_seen {
    bool bound = false;
    bool parked = false, enabled = false, irq = false, timer = false;
    u32 idle_request = 0;
    u32 actual_mhz = 0, rpn_mhz = 0, rp1_mhz = 0, rp0_mhz = 0;
    bool enabled_after_stop = true;
    u32 rp_control_stopped = 1;
    size_t requests_while_stopped = 1;
    std::vector<std::pair<u32, u32>> start_writes;            // RP registers written by the start
    std::vector<std::tuple<u32, u32, u32>> start_punit;      // opcode, register, value
    std::vector<u32> load_requests;                           // what the load asked the punit for
    u32 parked_request = 0;
    std::string board;
};

// VALLEYVIEW's C0 evaluation: one up-interval event after 20 ms with the
// render engine kept busy (or left idle), as the interrupt handler hands it
// over.
void vlv_evaluation_interval(vyra_gt* gt, intel_context* ce, bool busy)
{
    std::deque<vyra_request*> flight;
    u64 end = zuv_clock_ns() + 20'000'000ull;
    while (zuv_clock_ns() < end) {
        if (!busy) {
            msleep(1);
            continue;
        }
        if (vyra_request* rq = rps_queue_nops(ce, 15000))
            flight.push_back(rq);
        if (flight.size() > 3) {
            (void)vyra_request_wait_complete(flight.front(), 0, 100);
            vyra_request_put(flight.front());
            flight.pop_front();
        }
    }
    gen6_rps_handle_pm_iir(gt, GEN6_PM_RP_UP_EI_EXPIRED);
    (void)flush_work(&gt->rps.eval_work);
    for (vyra_request* rq : flight) {
        (void)vyra_request_wait_complete(rq, 0, 100);
        vyra_request_put(rq);
    }
}

}  // namespace

// VALLEYVIEW and CHERRYVIEW reach the clock through the power unit: the
// family's evaluation set-up at start, the request and status over the
// sideband, the clock following load (VALLEYVIEW by its C0 residency on the
// up-interval event, CHERRYVIEW by the driver's own timer, in even steps),
// and a stop that turns the hardware evaluation off and leaves the clock
// alone at the next wake.
TEST(GpuFrequency, ValleyviewAndCherryviewDriveTheClockThroughThePunit)
{
    struct punit_case {
        const char* machine;
        u32 rp_control, soc_override;
        u32 rpn;
        u32 rpn_mhz, rp1_mhz, rp0_mhz;
        bool irq;
        std::vector<u32> load_requests;  // VALLEYVIEW: busy, busy, busy, idle, idle intervals
    };
    const punit_case cases[] = {
        // Opcode 0xb7 is 0 MHz, a step 25 MHz on the 25 MHz GPLL reference.
        {"tablet-vlv", 0xd91, 27, 0xc0, 225, 625, 825, true, {0xc1, 0xc3, 0xc2, 0xc0}},
        // 40 MHz an opcode on the 160 MHz reference; 16 EUs take bits 15:8.
        {"laptop-chv", 0x592, 15, 6, 240, 480, 720, false, {}},
    };
    for (const punit_case& c : cases) {
        SCOPED_TRACE(c.machine);
        punit_seen s = rps_on_loaded<punit_seen>(c.machine, [](vyra_device* dev, sim::gpu::intel_gpu* gpu,
                                                               punit_seen& out) {
            vyra_gt* gt = to_gt(dev);
            intel_rps_state* rps = &gt->rps;
            sim::gpu::vlv_gt_freq* f = gpu->vlv_freq();
            ASSERT_TRUE(f);
            out.parked = rps_gt_parks(gt, 10'000);
            out.enabled = intel_rps_is_enabled(rps);
            out.irq = (rps->flags >> RPS_FLAG_IRQ_DRIVEN) & 1;
            out.timer = (rps->flags >> RPS_FLAG_TIMER_DRIVEN) & 1;
            out.idle_request = f->requested_opcode();
            msleep(1);
            out.actual_mhz = intel_rps_actual_mhz(rps);
            out.rpn_mhz = intel_rps_rpn_mhz(rps);
            out.rp1_mhz = intel_rps_rp1_mhz(rps);
            out.rp0_mhz = intel_rps_rp0_mhz(rps);

            size_t requests = f->requests().size();
            intel_rps_stop(rps);
            out.enabled_after_stop = intel_rps_is_enabled(rps);
            out.rp_control_stopped = gpu->regs().get(0xa024);
            intel_gt_wake_get(gt);
            intel_gt_wake_put(gt);
            out.parked &= rps_gt_parks(gt, 10'000);
            out.requests_while_stopped = f->requests().size() - requests;

            gpu->regs().record_trace(true, true);
            size_t messages = gpu->sideband().messages().size();
            intel_rps_start(rps);
            gpu->regs().record_trace(false);
            for (const sim::gpu::reg_access& a : gpu->regs().trace())
                if (a.offset >= 0xa000 && a.offset <= 0xa2ff)
                    out.start_writes.emplace_back(a.offset, a.value);
            const auto& log = gpu->sideband().messages();
            for (size_t i = messages; i < log.size(); i++)
                if (log[i].port == sim::gpu::vlv_gt_freq::punit_port)
                    out.start_punit.emplace_back(log[i].opcode, log[i].reg, log[i].value);

            intel_gt_wake_get(gt);
            intel_context* ce = rps_render_context(gt);
            ASSERT_TRUE(ce);
            requests = f->requests().size();
            if (out.irq)
                for (bool busy : {true, true, true, false, false})
                    vlv_evaluation_interval(gt, ce, busy);
            else
                (void)rps_load_render([f] { return f->requested_opcode(); }, ce, 80);
            out.load_requests.assign(f->requests().begin() + static_cast<long>(requests), f->requests().end());
            rps_drop_context(ce);
            intel_gt_wake_put(gt);
            // CHERRYVIEW's GT interrupts are not modelled: its breadcrumbs
            // stay armed after the waits and the GT does not park.
            if (out.irq) {
                out.parked &= rps_gt_parks(gt, 10'000);
                out.parked_request = f->requested_opcode();
            }
        });
        ASSERT_TRUE(s.bound) << s.board;
        EXPECT_TRUE(s.parked) << s.board;
        EXPECT_TRUE(s.enabled) << s.board;
        EXPECT_EQ(s.irq, c.irq);
        EXPECT_EQ(s.timer, !c.irq) << "CHERRYVIEW's execlists keep busy statistics";
        EXPECT_EQ(s.idle_request, c.rpn) << "a parked GT asks the punit for RPn";
        EXPECT_EQ(s.actual_mhz, c.rpn_mhz) << "from the punit's status, bits 15:8";
        EXPECT_EQ(s.rpn_mhz, c.rpn_mhz);
        EXPECT_EQ(s.rp1_mhz, c.rp1_mhz);
        EXPECT_EQ(s.rp0_mhz, c.rp0_mhz);

        EXPECT_FALSE(s.enabled_after_stop);
        EXPECT_EQ(s.rp_control_stopped, 0u) << "the stop turns the hardware evaluation off";
        EXPECT_EQ(s.requests_while_stopped, 0u) << "a stopped RPS leaves the clock alone at a wake";

        // The family's set-up, in order (CHERRYVIEW's power mode may follow).
        const std::vector<std::pair<u32, u32>> start = {
            {0xa010, 1000000}, {0xa02c, 59400}, {0xa030, 245000}, {0xa068, 66000},
            {0xa06c, 350000},  {0xa070, 10},    {0xa024, c.rp_control},
        };
        ASSERT_GE(s.start_writes.size(), start.size());
        std::vector<std::pair<u32, u32>> first(s.start_writes.begin(), s.start_writes.begin() + 7);
        EXPECT_EQ(first, start);
        if (c.irq)
            EXPECT_EQ(s.start_writes.size(), start.size()) << "VALLEYVIEW keeps its thresholds";
        // SoC override written, the status read (GPLL check), then RPn.
        ASSERT_EQ(s.start_punit.size(), 3u);
        EXPECT_EQ(s.start_punit[0], std::make_tuple(7u, 0x04u, c.soc_override));
        EXPECT_EQ(std::get<0>(s.start_punit[1]), 6u);
        EXPECT_EQ(std::get<1>(s.start_punit[1]), 0xd8u);
        EXPECT_EQ(s.start_punit[2], std::make_tuple(7u, 0xd4u, c.rpn));
        EXPECT_FALSE(contains(s.board, "GPLL not enabled")) << s.board;

        if (c.irq) {
            // The first interval only takes the snapshot; busy ones step up
            // 1, then 2; idle ones step down 1, then 2.
            EXPECT_EQ(s.load_requests, c.load_requests) << s.board;
        } else {
            ASSERT_FALSE(s.load_requests.empty()) << "a busy engine raises the clock";
            EXPECT_GT(*std::max_element(s.load_requests.begin(), s.load_requests.end()), c.rpn);
            for (u32 r : s.load_requests)
                EXPECT_EQ(r % 2, 0u) << "CHERRYVIEW's opcodes are even: " << r;
        }
        if (c.irq)
            EXPECT_EQ(s.parked_request, c.rpn) << "and it drops back when the GT parks";
        EXPECT_FALSE(contains(s.board, "WARNING: at")) << s.board;
    }
}

// A frequency write the power unit never answers fails the request with
// the sideband's error; the driver keeps what it last wrote, and the next
// request after the channel recovers goes through.
TEST(GpuFrequency, AFailedPunitWriteIsPassedBackAndNotTakenAsWritten)
{
    struct punit_error_seen {
        bool bound = false;
        int stuck_result = 0, recovered_result = -1;
        u32 written_before = 0, written_after_failure = 0, written_after_recovery = 0;
        u32 request_before = 0, request_after_failure = 0, request_after_recovery = 0;
        std::string board;
    };
    punit_error_seen s = rps_on_loaded<punit_error_seen>("tablet-vlv", [](vyra_device* dev,
                                                                         sim::gpu::intel_gpu* gpu,
                                                                         punit_error_seen& out) {
        vyra_gt* gt = to_gt(dev);
        intel_rps_state* rps = &gt->rps;
        sim::gpu::vlv_gt_freq* f = gpu->vlv_freq();
        ASSERT_TRUE(f);
        intel_gt_wake_get(gt);
        out.written_before = rps->freq_written;
        out.request_before = f->requested_opcode();
        gpu->sideband().stick_iosf(true);
        out.stuck_result = intel_rps_set_soft_min_mhz(rps, intel_rps_rp1_mhz(rps));
        out.written_after_failure = rps->freq_written;
        out.request_after_failure = f->requested_opcode();
        gpu->sideband().stick_iosf(false);
        out.recovered_result = intel_rps_set_soft_min_mhz(rps, intel_rps_rp0_mhz(rps));
        out.written_after_recovery = rps->freq_written;
        out.request_after_recovery = f->requested_opcode();
        intel_gt_wake_put(gt);
    });
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_EQ(s.stuck_result, -ETIMEDOUT) << s.board;
    EXPECT_TRUE(contains(s.board, "IOSF sideband finish wait (write) timed out")) << s.board;
    EXPECT_EQ(s.written_after_failure, s.written_before) << "a failed write is not the hardware's frequency";
    EXPECT_EQ(s.request_after_failure, s.request_before);
    EXPECT_EQ(s.recovered_result, 0) << s.board;
    EXPECT_NE(s.written_after_recovery, s.written_before);
    EXPECT_EQ(s.request_after_recovery, s.written_after_recovery);
}

// IRONLAKE's memory controller asks for a new delay through the PCU event:
// the busy averages against the max and min averages move the clock one
// step within the soft limits, and a refused command keeps it.
TEST(IronlakePower, TheChangeInterruptStepsTheClockByTheBusyAverages)
{
    struct change_case {
        const char* what;
        u32 busy_up, busy_down;
        u8 soft_max;
        bool memctl_busy;
        u8 after;
    };
    // The start set the max average to 90000 and the min to 80000.
    static constexpr change_case cases[] = {
        {"busier than the max average", 95000, 85000, 12, false, 8},
        {"idler than the min average", 85000, 70000, 12, false, 6},
        {"between the averages", 85000, 85000, 12, false, 7},
        {"at the max soft limit", 95000, 85000, 7, false, 7},
        {"the controller still busy", 95000, 85000, 12, true, 7},
    };
    struct change_seen {
        bool bound = false;
        u8 after[std::size(cases)] = {};
        u32 command[std::size(cases)] = {};  // MEMSWCTL writes during the event
        u32 last_command[std::size(cases)] = {};
        u32 acked[std::size(cases)] = {};    // MEMINTRSTS as the event left it
        std::string board;
    };
    change_seen s = rps_on_loaded<change_seen>("laptop-ilk", [](vyra_device* dev, sim::gpu::intel_gpu* gpu,
                                                                change_seen& out) {
        intel_rps_state* rps = &to_gt(dev)->rps;
        for (size_t i = 0; i < std::size(cases); i++) {
            const change_case& c = cases[i];
            {
                irq_lock_guard ilk_power_lock;
                rps->freq_current = 7;
                rps->soft_max = c.soft_max;
            }
            msleep(1);  // the previous command finished
            gpu->gt_pm()->stick_memctl(c.memctl_busy);
            gpu->regs().set(0x113b8, c.busy_up);
            gpu->regs().set(0x113bc, c.busy_down);
            gpu->regs().set(0x11184, 0x10);
            u32 before = gpu->regs().touched().count(memswctl) ? gpu->regs().touched().at(memswctl).writes : 0;
            gpu->irq().pulse("de", 1u << 25);
            msleep(1);
            out.after[i] = rps->freq_current;
            out.command[i] = gpu->regs().touched().at(memswctl).writes - before;
            out.last_command[i] = gpu->regs().touched().at(memswctl).last_written & 0xffff;
            out.acked[i] = gpu->regs().touched().at(0x11184).last_written;
            gpu->gt_pm()->stick_memctl(false);
        }
        irq_lock_guard ilk_power_lock;
        rps->soft_max = rps->hw_max;
    });
    ASSERT_TRUE(s.bound) << s.board;
    for (size_t i = 0; i < std::size(cases); i++) {
        const change_case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.after[i], c.after);
        EXPECT_EQ(s.acked[i], 0x10u) << "the evaluation change is acknowledged";
        if (c.after == 7) {
            EXPECT_EQ(s.command[i], 0u) << "no command for an unchanged clock";
        } else {
            EXPECT_EQ(s.command[i], 2u) << "the command, then again with the busy bit";
            // The delay field carries hw_max + hw_min - opcode.
            EXPECT_EQ(s.last_command[i], static_cast<u32>(14 - c.after) << 8 | 0x5080);
        }
    }
}

// The power-sharing queries a processor power-sharing client makes: the
// chipset and graphics power from the energy counters, the max soft limit
// one step up or down, whether the GT is awake, turbo off; none answer
// without a registered device.
TEST(IronlakePower, ThePowerSharingQueriesAnswerForTheRegisteredDevice)
{
    struct query_seen {
        bool bound = false;
        u32 mw = 0, mw_again = 0, expect_gfx_extra = 0;
        bool busy_awake = false, busy_parked = true;
        bool lower = false, raise_back = false, raise_at_max = true;
        u8 soft_max_lowered = 0;
        bool turbo_off = false, turbo_off_busy = true;
        u8 soft_max_turbo_off = 0;
        u32 turbo_command = 0;
        u32 none_mw = 1;
        bool none_raise = true, none_lower = true, none_busy = true, none_turbo = true;
        bool none_device = true;
        std::string board;
    };
    query_seen s = rps_on_loaded<query_seen>("laptop-ilk", [](vyra_device* dev, sim::gpu::intel_gpu* gpu,
                                                              query_seen& out) {
        vyra_gt* gt = to_gt(dev);
        intel_rps_state* rps = &gt->rps;
        intel_gt_wake_get(gt);
        out.busy_awake = ilk_power_gpu_busy();
        msleep(50);
        out.mw = ilk_power_read_mch_val();
        out.mw_again = ilk_power_read_mch_val();
        // The temperature term at the running P-state's voltage id.
        u32 vid = gpu->regs().get(0x11110 + 4 * (rps->freq_current & 0xf)) >> 24 & 0x7f;
        out.expect_gfx_extra = ilk_gfx_extra_mw(vid, true, gpu->regs().get(0x11020), 0x60, 0x40);
        intel_gt_wake_put(gt);
        (void)rps_gt_parks(gt, 10'000);
        out.busy_parked = ilk_power_gpu_busy();

        out.raise_at_max = ilk_power_gpu_raise();
        out.lower = ilk_power_gpu_lower();
        out.soft_max_lowered = rps->soft_max;
        out.raise_back = ilk_power_gpu_raise();
        msleep(1);
        gpu->gt_pm()->stick_memctl(true);
        out.turbo_off_busy = ilk_power_turbo_disable();
        gpu->gt_pm()->stick_memctl(false);
        out.turbo_off = ilk_power_turbo_disable();
        out.soft_max_turbo_off = rps->soft_max;
        out.turbo_command = gpu->regs().touched().at(memswctl).last_written & 0xffff;

        ilk_power_device_unregister(dev);
        vyra_device* none = ilk_power_device_get();
        out.none_device = none != nullptr;
        out.none_mw = ilk_power_read_mch_val();
        out.none_raise = ilk_power_gpu_raise();
        out.none_lower = ilk_power_gpu_lower();
        out.none_busy = ilk_power_gpu_busy();
        out.none_turbo = ilk_power_turbo_disable();
        ilk_power_device_register(dev);
        irq_lock_guard ilk_power_lock;
        rps->soft_max = rps->hw_max;
    });
    ASSERT_TRUE(s.bound) << s.board;
    // Chipset: three counters at 27000 a second each, over 10 with the
    // 3200 MHz bus and 1066 MHz memory coefficients (276, 27605):
    // (276 x 81 + 27605) / 10 = 4996 mW. Graphics: 84000 a second,
    // x 1181 / 10 per ms = 9920 mW, plus the temperature term.
    u32 expect = 4996 + 9920 + s.expect_gfx_extra;
    EXPECT_NEAR(static_cast<double>(s.mw), expect, expect * 0.01) << s.board;
    EXPECT_EQ(s.mw_again, s.mw) << "within 10 ms the stored estimates answer";
    EXPECT_TRUE(s.busy_awake);
    EXPECT_FALSE(s.busy_parked);
    EXPECT_FALSE(s.raise_at_max) << "the max soft limit is already hw_max";
    EXPECT_TRUE(s.lower);
    EXPECT_EQ(s.soft_max_lowered, 11);
    EXPECT_TRUE(s.raise_back);
    EXPECT_FALSE(s.turbo_off_busy) << "a refused request is no success";
    EXPECT_TRUE(s.turbo_off);
    EXPECT_EQ(s.soft_max_turbo_off, 2) << "the max soft limit drops to hw_min";
    EXPECT_EQ(s.turbo_command, 12u << 8 | 0x5080) << "and the slowest delay is asked for";
    EXPECT_FALSE(s.none_device);
    EXPECT_EQ(s.none_mw, 0u);
    EXPECT_FALSE(s.none_raise);
    EXPECT_FALSE(s.none_lower);
    EXPECT_FALSE(s.none_busy);
    EXPECT_FALSE(s.none_turbo);
}

// The stop on IRONLAKE: the PCU event masked, the evaluation-change
// interrupt off and acknowledged, the idle delay asked for, then the saved
// command re-issued.
TEST(IronlakePower, TheStopMasksTheChangeEventAndLeavesTheIdleDelay)
{
    struct stop_seen {
        bool bound = false;
        bool enabled = true;
        u32 memintren = 0;
        std::vector<std::pair<u32, u32>> writes;  // memory controller and DE mask writes, in order
        std::string board;
    };
    stop_seen s = rps_on_loaded<stop_seen>("laptop-ilk", [](vyra_device* dev, sim::gpu::intel_gpu* gpu,
                                                            stop_seen& out) {
        intel_rps_state* rps = &to_gt(dev)->rps;
        (void)rps_gt_parks(to_gt(dev), 10'000);
        msleep(1);
        gpu->regs().record_trace(true, true);
        intel_rps_stop(rps);
        gpu->regs().record_trace(false);
        for (const sim::gpu::reg_access& a : gpu->regs().trace())
            if (a.offset == memswctl || a.offset == 0x11180 || a.offset == 0x11184 || a.offset == 0x44004)
                out.writes.emplace_back(a.offset, a.value);
        out.enabled = intel_rps_is_enabled(rps);
        out.memintren = gpu->regs().get(0x11180);
    });
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.memintren, 0x80u) << "evaluation change off, CX suppression kept";
    ASSERT_GE(s.writes.size(), 5u);
    EXPECT_EQ(s.writes[0].first, 0x44004u);
    EXPECT_TRUE(s.writes[0].second & 1u << 25) << "the PCU event is masked first";
    const std::vector<std::pair<u32, u32>> rest = {
        {0x11180, 0x80},
        {0x11184, 0x10},
        {memswctl, 12u << 8 | 0x4080},  // hw_max + hw_min - freq_idle (2)
        {memswctl, 12u << 8 | 0x5080},
    };
    std::vector<std::pair<u32, u32>> seen(s.writes.begin() + 1, s.writes.end() - 1);
    EXPECT_EQ(seen, rest);
    EXPECT_EQ(s.writes.back().first, memswctl);
    EXPECT_TRUE(s.writes.back().second & 0x1000) << "the saved command again, busy bit set";
}

// The display's interactive hint holds the high-power evaluation (10 ms up
// interval) while it is counted, even when the clock falls; without it the
// same fall picks the middle mode (13 ms). The frequency accessors read
// what the hardware was asked for and runs.
TEST(GpuFrequency, TheInteractiveHintHoldsTheHighPowerEvaluation)
{
    struct hint_seen {
        bool bound = false;
        u32 up_ei_hinted = 0, up_ei_fallen_hinted = 0, up_ei_fallen = 0;
        u32 parked_ei_writes = 1;
        u32 raw_request = 0, sw_request_mhz = 0, requested_mhz = 0, actual_mhz = 0;
        std::string board;
    };
    hint_seen s = rps_on_loaded<hint_seen>("laptop", [](vyra_device* dev, sim::gpu::intel_gpu* gpu, hint_seen& out) {
        vyra_gt* gt = to_gt(dev);
        intel_rps_state* rps = &gt->rps;
        auto ei_writes = [gpu] { return gpu->regs().touched().count(0xa068) ? gpu->regs().touched().at(0xa068).writes : 0; };
        ASSERT_TRUE(rps_gt_parks(gt, 10'000));
        // No evaluation timer: only the requests below move the clock.
        __atomic_fetch_and(&rps->flags, ~(1ul << RPS_FLAG_TIMER_DRIVEN), __ATOMIC_ACQ_REL);
        u32 writes = ei_writes();
        intel_rps_set_interactive_hint(rps, true);  // parked: only counted
        out.parked_ei_writes = ei_writes() - writes;
        intel_rps_set_interactive_hint(rps, false);

        auto fall = [rps] {
            mutex_guard guard(&rps->lock);
            (void)intel_rps_request_opcode(rps, rps->freq_rp0);
            (void)intel_rps_request_opcode(rps, static_cast<u8>(rps->hw_min + 1));
        };
        intel_gt_wake_get(gt);
        intel_rps_set_interactive_hint(rps, true);
        out.up_ei_hinted = gpu->regs().get(0xa068);
        fall();
        out.up_ei_fallen_hinted = gpu->regs().get(0xa068);
        intel_rps_set_interactive_hint(rps, false);
        fall();
        out.up_ei_fallen = gpu->regs().get(0xa068);
        msleep(1);
        out.raw_request = intel_rps_read_sw_request(rps);
        out.sw_request_mhz = intel_rps_sw_request_mhz(rps);
        out.requested_mhz = intel_rps_requested_mhz(rps);
        out.actual_mhz = intel_rps_actual_mhz(rps);
        intel_gt_wake_put(gt);
        __atomic_fetch_or(&rps->flags, 1ul << RPS_FLAG_TIMER_DRIVEN, __ATOMIC_ACQ_REL);
    });
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_EQ(s.parked_ei_writes, 0u);
    // The high-power interval is 10 ms, the middle mode's 13 ms.
    EXPECT_EQ(s.up_ei_hinted, 7500u) << "10 ms in units of 16 ticks of the 12 MHz timestamp";
    EXPECT_EQ(s.up_ei_fallen_hinted, s.up_ei_hinted) << "still the high-power interval while interactive";
    EXPECT_EQ(s.up_ei_fallen * 10, s.up_ei_hinted * 13) << "the middle mode's once the hint is gone";
    // RPn + 1 = 19 in 50/3 MHz units.
    EXPECT_EQ(s.raw_request, 19u << 23);
    EXPECT_EQ(s.sw_request_mhz, 317u);
    EXPECT_EQ(s.requested_mhz, 317u);
    EXPECT_EQ(s.actual_mhz, 317u);
}

// A flip's prepared plane marks the frequency interactive for its update
// (the high-power interval comes back though the clock fell) and the
// update's clean-up gives the mark back, also for the takeover, whose
// planes were lit from nothing.
TEST(GpuFrequency, AnUpdatesPreparedPlaneHoldsTheInteractiveMarkUntilItsCleanUp)
{
    struct flip_seen {
        bool bound = false;
        u32 users_after_load = 1, users_after_set = 1;
        u32 up_ei_high = 0, up_ei_fallen = 0, up_ei_after_set = 0;
        int set = -1;
        std::string board;
    };
    flip_seen s = rps_on_loaded<flip_seen>("laptop", [](vyra_device* dev, sim::gpu::intel_gpu* gpu, flip_seen& out) {
        vyra_gt* gt = to_gt(dev);
        intel_rps_state* rps = &gt->rps;
        out.users_after_load = rps->power_state.interactive_users;
        __atomic_fetch_and(&rps->flags, ~(1ul << RPS_FLAG_TIMER_DRIVEN), __ATOMIC_ACQ_REL);
        intel_gt_wake_get(gt);
        intel_rps_set_interactive_hint(rps, true);
        out.up_ei_high = gpu->regs().get(0xa068);
        intel_rps_set_interactive_hint(rps, false);
        {
            mutex_guard guard(&rps->lock);
            (void)intel_rps_request_opcode(rps, rps->freq_rp0);
            (void)intel_rps_request_opcode(rps, static_cast<u8>(rps->hw_min + 1));
        }
        out.up_ei_fallen = gpu->regs().get(0xa068);
        out.set = kd_mode_test(1280, 720, 0);
        out.up_ei_after_set = gpu->regs().get(0xa068);
        out.users_after_set = rps->power_state.interactive_users;
        intel_gt_wake_put(gt);
        __atomic_fetch_or(&rps->flags, 1ul << RPS_FLAG_TIMER_DRIVEN, __ATOMIC_ACQ_REL);
        out.bound = true;
    });
    ASSERT_TRUE(s.bound) << s.board;
    EXPECT_EQ(s.users_after_load, 0u) << "the takeover's update gave its mark back";
    ASSERT_NE(s.up_ei_fallen, s.up_ei_high);
    EXPECT_EQ(s.set, 0) << s.board;
    EXPECT_EQ(s.up_ei_after_set, s.up_ei_high) << "the mode set's planes marked the frequency interactive";
    EXPECT_EQ(s.users_after_set, 0u) << "and its clean-up gave the mark back";
}
