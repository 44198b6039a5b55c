// The top halves per family on the simulated machines: an event the
// hardware raises (vblank, flip done, AUX and GMBUS completion, hot-plug
// long and short pulses, ASLE, FIFO underrun, self-refresh) reaches its
// handler once while the line's handler and the polling thread run, and
// its identity registers are clear afterwards.
#include "irq_support.h"

#include "gpu/display_hotplug.h"
#include "host/memory.h"
#include "support/machine_variants.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion_regs.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <drm/drm_modes.h>
#include <vantu/completion.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vmod;
using namespace irq_test;
using sim_event = sim::gpu::irq_tree::event;

namespace {

// What a case watches: the GMBUS/AUX waiters, pipe A's vblank waiters, a
// flip's completion.
struct dispatch_watch {
    wake_counter gmbus;
    wake_counter vblank;
    completion flip_done;
    bool vblank_ref = false;
    bool opregion = false;
    intel_dp* psr = nullptr;
};

drm_kms_mode dispatch_mode()
{
    drm_kms_mode m{};
    m.clock = m.crtc_clock = 148500;
    m.hdisplay = m.crtc_hdisplay = m.crtc_hblank_start = 1920;
    m.hsync_start = m.crtc_hsync_start = 2008;
    m.hsync_end = m.crtc_hsync_end = 2052;
    m.htotal = m.crtc_htotal = m.crtc_hblank_end = 2200;
    m.vdisplay = m.crtc_vdisplay = m.crtc_vblank_start = 1080;
    m.vsync_start = m.crtc_vsync_start = 1084;
    m.vsync_end = m.crtc_vsync_end = 1089;
    m.vtotal = m.crtc_vtotal = m.crtc_vblank_end = 1125;
    return m;
}

// Pipe A's vblank handling on with a reference, as a waiter holds it.
void arm_vblank(vyra_device* dev, dispatch_watch& w)
{
    intel_crtc* crtc = dev->display_core.pipe_to_crtc[PIPE_A];
    crtc->current_state->hw.adjusted_mode = dispatch_mode();
    intel_crtc_latch_timings(crtc->current_state);
    crtc->active = true;
    intel_crtc_vblank_enable(crtc->current_state);
    ASSERT_EQ(drm_crtc_vblank_get(&crtc->base), 0);
    w.vblank_ref = true;
    w.vblank.add(drm_crtc_vblank_waiters(&crtc->base));
}

// The I830's pipes run from the load on (forced on); pipe A stopped first,
// the injected vertical blank is its only one.
void arm_vblank_i830(vyra_device* dev, dispatch_watch& w)
{
    i830_pipe_force_off(dev, PIPE_A);
    arm_vblank(dev, w);
}

// A flip event without a client waiting in pipe A's state; its delivery
// completes flip_done and frees it.
void arm_flip(vyra_device* dev, dispatch_watch& w)
{
    auto* e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
    completion_setup(&w.flip_done);
    e->base.done = &w.flip_done;
    e->base.event = &e->header;
    e->header.type = DRM_EVENT_FLIP_COMPLETE;
    e->header.length = sizeof(e->event);
    dev->display_core.pipe_to_crtc[PIPE_A]->base.state->pending_vblank_event = e;
}

void unmask_pipe_bits(vyra_device* dev, u32 bits)
{
    irq_lock_guard section;
    bdw_pipe_irq_mask_update(dev, PIPE_A, bits, bits);
}

void unmask_de_bits(vyra_device* dev, u32 bits)
{
    irq_lock_guard section;
    ilk_display_irq_mask_update(dev, bits, bits);
}

// The encoders' pins, then the platform's hot-plug set-up as the hot-plug
// code runs it.
void arm_hotplug(vyra_device* dev, u32 pins)
{
    add_encoders_on_pins(dev, pins);
    irq_lock_guard section;
    ASSERT_NE(dev->display.hotplug_irq_setup, nullptr);
    dev->display.hotplug_irq_setup(dev);
}

constexpr u64 long_pulse_ns = 100'000'000;
constexpr u64 short_pulse_ns = 500'000;
constexpr u32 pin(u32 n) { return 1u << n; }

enum class expect : u8 { vblank, flip, gmbus_wake, hotplug, asle, underrun, psr };

struct dispatch_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    std::function<void(vyra_device*, dispatch_watch&)> arm;
    std::function<void(sim::gpu::intel_gpu&)> inject;
    expect what;
    u32 pins = 0, long_pins = 0;  // hot-plug: what reaches the processing
    std::vector<u32> cleared = {};  // identity registers clear afterwards
};

// PORT_HOTPLUG_STAT also shows the live status of the pins: its interrupt
// status bits are the ones acknowledged.
constexpr u32 g45_hotplug_stat = 0x61114;
constexpr u32 g45_hotplug_int_status = 0x7e087c;

// The bits of a register that must read clear once the event is handled:
// hot-plug control registers also hold their enables.
u32 status_bits(u32 reg)
{
    switch (reg) {
    case g45_hotplug_stat:
        return g45_hotplug_int_status;
    case 0x44030:  // DIGITAL_PORT_HOTPLUG_CNTRL
    case 0xc403c:  // PCH_PORT_HOTPLUG2
        return 0x3;
    case 0xc4030:  // PCH_PORT_HOTPLUG
        return 0x03030303;
    default:
        return ~0u;
    }
}

sim::machine_config kbl() { return named("laptop"); }
sim::machine_config tgl() { return named("laptop-tgl"); }
sim::machine_config g45() { return named("g45"); }
sim::machine_config ilk() { return pc_with_pch(0x0046, 0x3b00); }
sim::machine_config snb() { return pc_with_pch(0x0126, 0x1c00); }
sim::machine_config ivb() { return pc_with_pch(0x0166, 0x1e00); }
sim::machine_config i830() { return pc_with_pch(0x3577, 0); }
sim::machine_config bxt() { return named("laptop-bxt"); }

// A named machine with a DP monitor added on a port: the CPU's port A of
// the PCH families, Sunrise Point's port E.
sim::machine_config with_dp_on(const char* name, const char* port)
{
    return named_machine_with_gpu(name, [port](sim::gpu::gpu_config& gc) {
        sim::gpu::output_config o;
        o.port = port;
        o.kind = sim::gpu::output_kind::dp;
        gc.outputs.push_back(o);
    });
}
sim::machine_config ilk_port_a() { return with_dp_on("laptop-ilk", "A"); }
sim::machine_config ivb_port_a() { return with_dp_on("desktop-ivb", "A"); }
sim::machine_config kbl_port_e() { return with_dp_on("laptop", "E"); }

void no_arm(vyra_device*, dispatch_watch&) {}
void arm_opregion(vyra_device* dev, dispatch_watch& w)
{
    ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
    ASSERT_NE(dev->opregion.asle, nullptr);
    w.opregion = true;
}

auto raise(sim_event e, u32 index)
{
    return [e, index](sim::gpu::intel_gpu& g) { ASSERT_TRUE(g.irq().raise(e, index)); };
}
auto pulse(const char* bank, u32 bits)
{
    return [bank, bits](sim::gpu::intel_gpu& g) { g.irq().pulse(bank, bits); };
}
auto plug_pulse(const char* output, u64 ns)
{
    return [output, ns](sim::gpu::intel_gpu& g) { ASSERT_TRUE(g.hotplug()->pulse(output, ns)); };
}

const dispatch_case dispatch_cases[] = {
    // KABYLAKE: the master control, DE pipe, port and misc banks, Sunrise
    // Point's south bank.
    {"KabyLakeVblank", kbl, arm_vblank, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x44408}},
    {"KabyLakeFlipDone", kbl, [](vyra_device* d, dispatch_watch& w) { unmask_pipe_bits(d, 0x8); arm_flip(d, w); },
     pulse("de pipe a", 0x8), expect::flip, 0, 0, {0x44408}},
    {"KabyLakeAux", kbl, no_arm, raise(sim_event::aux_done, 0), expect::gmbus_wake, 0, 0, {0x44448}},
    {"KabyLakeGmbus", kbl, no_arm, raise(sim_event::gmbus, 0), expect::gmbus_wake, 0, 0, {0xc4008}},
    {"KabyLakeHotplugLong", kbl, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(6)); },
     plug_pulse("C", long_pulse_ns), expect::hotplug, pin(6), pin(6), {0xc4008}},
    {"KabyLakeHotplugShort", kbl, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(6)); },
     plug_pulse("B", short_pulse_ns), expect::hotplug, pin(5), 0, {0xc4008}},
    // Port E's pulse status sits in the second south hot-plug register.
    {"KabyLakeHotplugLongPortE", kbl_port_e, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(8)); },
     plug_pulse("E", long_pulse_ns), expect::hotplug, pin(8), pin(8), {0xc4008, 0xc403c}},
    {"KabyLakeHotplugShortPortE", kbl_port_e, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(8)); },
     plug_pulse("E", short_pulse_ns), expect::hotplug, pin(8), 0, {0xc4008, 0xc403c}},
    {"KabyLakeAsle", kbl, arm_opregion, pulse("de misc", 0x8000000), expect::asle, 0, 0, {0x44468}},
    {"KabyLakeUnderrun", kbl, [](vyra_device* d, dispatch_watch&) { unmask_pipe_bits(d, 0x80000000); },
     raise(sim_event::underrun, 0), expect::underrun, 0, 0, {0x44408}},
    {"KabyLakePsr", kbl, [](vyra_device* d, dispatch_watch& w) { w.psr = add_psr_output(d, TRANSCODER_EDP); },
     [](sim::gpu::intel_gpu& g) {
         g.regs().set(0x64838, 0x4);
         g.irq().pulse("de misc", 0x80000);
     },
     expect::psr, 0, 0, {0x44468, 0x64838}},

    // TIGERLAKE: under the graphics master; GMBUS and the combo ports on
    // the Tiger Lake PCH, the Type-C ports on the CPU's hot-plug bank, GSE
    // in the GU's bank, PSR per transcoder.
    {"TigerLakeVblank", tgl, arm_vblank, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x44408}},
    {"TigerLakeFlipDone", tgl, [](vyra_device* d, dispatch_watch& w) { unmask_pipe_bits(d, 0x8); arm_flip(d, w); },
     pulse("de pipe a", 0x8), expect::flip, 0, 0, {0x44408}},
    {"TigerLakeAux", tgl, no_arm, raise(sim_event::aux_done, 0), expect::gmbus_wake, 0, 0, {0x44448}},
    {"TigerLakeGmbus", tgl, no_arm, raise(sim_event::gmbus, 0), expect::gmbus_wake, 0, 0, {0xc4008}},
    {"TigerLakeHotplugLongCombo", tgl, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(9)); },
     plug_pulse("B", long_pulse_ns), expect::hotplug, pin(5), pin(5), {0xc4008}},
    {"TigerLakeHotplugShortTypeC", tgl, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(9)); },
     plug_pulse("D", short_pulse_ns), expect::hotplug, pin(9), 0, {0x44478}},
    {"TigerLakeAsle", tgl, arm_opregion, pulse("gu misc", 0x8000000), expect::asle, 0, 0, {0x444f8}},
    {"TigerLakeUnderrun", tgl, [](vyra_device* d, dispatch_watch&) { unmask_pipe_bits(d, 0x80000000); },
     raise(sim_event::underrun, 0), expect::underrun, 0, 0, {0x44408}},
    {"TigerLakePsr", tgl, [](vyra_device* d, dispatch_watch& w) { w.psr = add_psr_output(d, TRANSCODER_B); },
     [](sim::gpu::intel_gpu& g) {
         g.regs().set(0x61818, 0x400);
         g.irq().pulse("de misc", 0x80000);
     },
     expect::psr, 0, 0, {0x44468, 0x61818}},

    // G45: the one bank behind PIPESTAT and the port hot-plug status.
    {"G45Vblank", g45, arm_vblank, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x20a4}},
    {"G45Gmbus", g45, no_arm, raise(sim_event::gmbus, 0), expect::gmbus_wake, 0, 0, {0x20a4}},
    {"G45Aux", g45, no_arm, raise(sim_event::aux_done, 1), expect::gmbus_wake, 0, 0, {0x20a4, g45_hotplug_stat}},
    {"G45HotplugLong", g45, no_arm, raise(sim_event::hotplug, 1), expect::hotplug, pin(5), pin(5),
     {0x20a4, g45_hotplug_stat}},
    {"G45Underrun", g45, no_arm, raise(sim_event::underrun, 0), expect::underrun, 0, 0, {0x20a4}},

    // Versions 5 and 6: the DE bank with the PCH's behind it.
    {"IronlakeVblank", ilk, arm_vblank, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x44008}},
    {"IronlakeAux", ilk, no_arm, raise(sim_event::aux_done, 0), expect::gmbus_wake, 0, 0, {0x44008}},
    {"IronlakeGmbus", ilk, no_arm, raise(sim_event::gmbus, 0), expect::gmbus_wake, 0, 0, {0x44008, 0xc4008}},
    {"IronlakeHotplugLong", ilk, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5) | pin(6)); },
     raise(sim_event::hotplug, 2), expect::hotplug, pin(6), pin(6), {0x44008, 0xc4008}},
    {"IronlakeUnderrun", ilk, [](vyra_device* d, dispatch_watch&) { unmask_de_bits(d, 0x1); },
     raise(sim_event::underrun, 0), expect::underrun, 0, 0, {0x44008}},
    // Version 7 reports underruns through its error register.
    {"IvyBridgeUnderrun", ivb, [](vyra_device* d, dispatch_watch&) { unmask_de_bits(d, 0x40000000); },
     raise(sim_event::underrun, 0), expect::underrun, 0, 0, {0x44008, 0x44040}},
    {"SandyBridgeVblank", snb, arm_vblank, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x44008}},
    {"SandyBridgeGmbus", snb, no_arm, raise(sim_event::gmbus, 0), expect::gmbus_wake, 0, 0, {0x44008, 0xc4008}},
    {"SandyBridgeHotplugLong", snb, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(5)); },
     raise(sim_event::hotplug, 1), expect::hotplug, pin(5), pin(5), {0x44008, 0xc4008}},

    // The CPU's port A: its pulse status in the digital port hot-plug
    // control, behind the DE bank's DP A bit.
    {"IronlakeHotplugLongPortA", ilk_port_a, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(7)); },
     plug_pulse("A", long_pulse_ns), expect::hotplug, pin(4), pin(4), {0x44008, 0x44030}},
    {"IronlakeHotplugShortPortA", ilk_port_a, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(7)); },
     plug_pulse("A", short_pulse_ns), expect::hotplug, pin(4), 0, {0x44008, 0x44030}},
    {"IvyBridgeHotplugLongPortA", ivb_port_a, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(5)); },
     plug_pulse("A", long_pulse_ns), expect::hotplug, pin(4), pin(4), {0x44008, 0x44030}},

    // BROXTON: ports A to C on the DE port bank, their status in the south
    // hot-plug register (port A in the fourth field).
    {"BroxtonHotplugLongPortB", bxt, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(5)); },
     plug_pulse("B", long_pulse_ns), expect::hotplug, pin(5), pin(5), {0x44448, 0xc4030}},
    {"BroxtonHotplugLongPortA", bxt, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(5)); },
     plug_pulse("A", long_pulse_ns), expect::hotplug, pin(4), pin(4), {0x44448, 0xc4030}},
    {"BroxtonHotplugShortPortA", bxt, [](vyra_device* d, dispatch_watch&) { arm_hotplug(d, pin(4) | pin(5)); },
     plug_pulse("A", short_pulse_ns), expect::hotplug, pin(4), 0, {0x44448, 0xc4030}},

    // Version 2: the 16-bit bank.
    {"I830Vblank", i830, arm_vblank_i830, raise(sim_event::vblank, 0), expect::vblank, 0, 0, {0x20a4}},
};

}  // namespace

class IrqDispatch : public IrqTest, public testing::WithParamInterface<size_t> {
protected:
    const dispatch_case& c() { return dispatch_cases[GetParam()]; }
    sim::machine_config config() override { return c().machine(); }

    // Once dispatched, once handled: the stand-ins' records and the
    // watched waiters say how often each handler ran.
    void expect_handled_once(vyra_device* dev, dispatch_watch& w)
    {
        switch (c().what) {
        case expect::vblank:
            EXPECT_EQ(w.vblank.wakes, 1);
            break;
        case expect::flip:
            EXPECT_TRUE(completion_try_take(&w.flip_done));
            EXPECT_EQ(dev->display_core.pipe_to_crtc[PIPE_A]->base.state->pending_vblank_event, nullptr);
            break;
        case expect::gmbus_wake:
            EXPECT_EQ(w.gmbus.wakes, 1);
            break;
        case expect::hotplug: {
            // The pins and long pulses the dispatch collected, and each pin
            // counted once by the hot-plug processing (10: a pin without a
            // pulse handler counts every pulse as long).
            char masks[48];
            std::snprintf(masks, sizeof masks, "pins 0x%08x, long 0x%08x", c().pins, c().long_pins);
            EXPECT_TRUE(board_has(masks)) << masks;
            for (int p = 1; p < HPD_NUM_PINS; p++)
                EXPECT_EQ(dev->hotplug.pin_stats[p].count, (c().pins & pin(p)) ? 10 : 0) << "pin " << p;
            break;
        }
        case expect::asle: {
            flush_work(&dev->opregion.asle_work);
            u32 aslc;
            std::memcpy(&aslc, machine().mem().ram(gpu().opregion_phys()) + OPREGION_ASLE + ASLE_ASLC, 4);
            EXPECT_EQ(aslc, ASLC_BACKLIGHT_FAILED) << "the firmware's request was answered";
            break;
        }
        case expect::underrun:
            EXPECT_TRUE(dev->display_core.pipe_to_crtc[PIPE_A]->cpu_fifo_underrun_disabled);
            EXPECT_FALSE(dev->display_core.pipe_to_crtc[PIPE_B]->cpu_fifo_underrun_disabled);
            EXPECT_EQ(irq_fbc_saw_underrun(dev), INTEL_INFO(dev)->display.has_fbc != 0) << "compression latched off";
            break;
        case expect::psr: {
            // The error group of the output's transcoder: seen, and masked
            // from then on.
            ASSERT_NE(w.psr, nullptr);
            flush_work(&w.psr->psr.work);
            EXPECT_TRUE(w.psr->psr.aux_error_seen);
            const bool gen12 = DISPLAY_VER(dev) >= 12;
            EXPECT_TRUE(gpu().regs().get(gen12 ? 0x61814 : 0x64834) & (gen12 ? 0x400u : 0x4u));
            EXPECT_TRUE(board_has("PSR aux error"));
            break;
        }
        }
    }

    // An invalid backlight request waiting in the firmware's mailbox.
    void post_asle_request()
    {
        u8* asle = machine().mem().ram(gpu().opregion_phys()) + OPREGION_ASLE;
        u32 request = ASLC_SET_BACKLIGHT, bclp = 100;
        std::memcpy(asle + ASLE_ASLC, &request, 4);
        std::memcpy(asle + ASLE_BCLP, &bclp, 4);
    }
};

TEST_P(IrqDispatch, AnEventReachesItsHandlerOnceAndIsAcknowledged)
{
    run_installed([&](vyra_device* dev) {
        dispatch_watch w;
        c().arm(dev, w);
        ASSERT_FALSE(HasFatalFailure());
        w.gmbus.add(&dev->gmbus_wait_queue);
        if (c().what == expect::asle)
            post_asle_request();
        u32 count = dev->irq.irq_count;

        c().inject(gpu());
        ASSERT_FALSE(HasFatalFailure());
        let_handlers_run();

        expect_handled_once(dev, w);
        EXPECT_EQ(dev->irq.irq_count, count + 1) << "one pass handled it, the others saw nothing";
        for (u32 iir : c().cleared)
            EXPECT_EQ(reg(iir) & status_bits(iir), 0u) << std::hex << "identity 0x" << iir;
        EXPECT_FALSE(gpu().irq().line()) << "the line is down again";

        w.gmbus.remove();
        w.vblank.remove();
        if (w.vblank_ref) {
            intel_crtc* crtc = dev->display_core.pipe_to_crtc[PIPE_A];
            drm_crtc_vblank_unref(&crtc->base);
            intel_crtc_vblank_disable(crtc->current_state);
            crtc->active = false;
        }
        if (w.opregion)
            intel_opregion_teardown(dev);
    }, true, DRM_DBG_CAT_DRIVER);
}

INSTANTIATE_TEST_SUITE_P(Events, IrqDispatch, testing::Range<size_t>(0, std::size(dispatch_cases)),
                         [](const auto& info) { return std::string(dispatch_cases[info.param].name); });
