// GPU frequency control, RC6 and IRONLAKE power sharing: the opcode and
// MHz conversions and status fields per generation; on simulated version 9
// and 12 laptops the clock rises with load, drops to RPn when the GT parks,
// jumps to RP0 for a waiter, and the soft-limit setters refuse what is out
// of range; RC6's start values per platform and its residency counter
// across the hardware's wrap; IRONLAKE's refused request while the memory
// controller is busy, and its power arithmetic past 32 bits.
#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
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

#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/workqueue.h>

#include <deque>
#include <map>
#include <string>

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
    u32* cs = rq->engine->emit_start_breadcrumb(rq) ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

// Keeps the render engine busy with back-to-back no-op requests for
// `busy_ms` of virtual time; the highest request the hardware saw.
u32 rps_load_render(sim::gpu::gt_power* pm, intel_context* ce, u32 busy_ms)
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
        highest = std::max(highest, pm->requested_opcode());
    }
    for (vyra_request* rq : flight) {
        (void)vyra_request_wait_complete(rq, 0, 100);
        vyra_request_put(rq);
    }
    return highest;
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
    EXPECT_TRUE(contains(s.board, "RC6 and powersaving disabled by BIOS")) << s.board;
    EXPECT_EQ(s.written.count(0xa0b8), 0u) << "no RC6 threshold is programmed";
    EXPECT_EQ(s.before_wrap_ns, 0u) << "an unsupported RC6 reports no residency";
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
