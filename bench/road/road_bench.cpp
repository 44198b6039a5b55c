// The main road's speed per machine.
//
// first_picture: from the module entry to the first moment the desktop
// output's monitor shows the picture the driver armed: its pipe runs and
// reaches the monitor, and the plane the driver armed has latched at a
// vertical blank (a pipe that already runs before its plane is armed shows
// nothing of the desktop yet). Virtual time; the monitor is looked at
// every 100 us. Beside it the sum of the waits the hardware and the panel
// impose on that path (counter "limit_ms"):
// - an eDP panel's delays as its VBT declares them (the eDP block's power
//   sequence of the panel type; the sequencer's defaults without a VBT),
//   or the sequencer's own where its registers held longer ones when the
//   driver first read them (the driver takes the larger of the two), not
//   as the driver programs them: the driver writes T8 = 1 into the
//   sequencer and waits the backlight delay in software. T1+T3 counts twice
//   when the driver forces VDD before the panel has power and then talks
//   AUX ("aux_t1_t3_ms", again for each later VDD power-up, which waits
//   it before AUX too): the EDID must be read before the mode is known,
//   and the eDP standard wants T3 (the panel's AUX ready) after VDD before
//   the first AUX transaction; the later panel power-on runs the
//   sequencer's own T1+T3 again before it reports the panel on
//   ("t1_t3_ms"). Then T8 to the backlight ("t8_ms") and the power cycle
//   T11+T12 when the load powered the panel down first ("cycle_ms");
// - one PLL lock from the machine file;
// - the sink's training minimum: one clock recovery and one equalization
//   interval from its DPCD training interval;
// - one frame at the mode's refresh for the plane update: an armed plane
//   latches at the next vertical blank of its running pipe (the picture
//   counts as shown from that latch on).
// The register trace shows how often each happened on the way ("pll_enables",
// "training_patterns", "plane_arms" count the PLL enables, the training
// pattern writes and the plane surface writes before the picture); with
// ROAD_GAPS their times are printed, to hold their spacing against the
// lock time, the training intervals and the frame (clock recovery and
// equalization last their interval plus the DPCD accesses around them).
//
// What the rest goes to, measured per run from the machine's side
// (road_software_waits, road_loader_share, road_rest_of); "accounted_ms"
// is the limit plus all of them, "ratio_accounted" the picture's time
// against it. Each stretch of the road counts once. The limit's terms
// stand for stretches of it: each T1+T3 from its VDD power-up or power-on
// request, T8 from the panel-on moment, the power cycle from the
// power-off, the training's minimum from its first pattern, the frame as
// the last one before the picture; where these overlap (the commit runs
// inside T8, its plane's frame often over T8 and its rounding),
// "limit_overlap_ms" is what the limit's sum counts twice, and
// "accounted_ms" takes it off. The terms below leave out those stretches,
// the loader's polls for its thread starts and the stretches of the
// roundings and the OUI settle time, and each later term those of the
// terms before it (sink I/O, then the detection cycles, the power
// controller, the hardware's acknowledgements, the settle waits and the
// worker starts). The register trace
// names the thread of each access: what another thread does counts only
// where the loading thread waits for it:
// - "thread_start_ms": the loading thread's polls for the threads it
//   starts ("threads": the timer, softirq, three vblank runners, a work
//   queue's worker, the interrupt thread...): the host runtime's thread
//   creation waits for the new thread's claim of the hand-off word in
//   one-tick Delay(1) steps, as it prescribes (about 10 ms each);
// - "worker_start_ms": the loader's waits for work whose worker was still
//   being made (road_worker_start_windows): work queues create their workers on
//   demand, one creation at a time, each polled in ticks as above; a worker
//   that takes an item with more queued makes another one first. The
//   commit waits so for the framebuffer's cache flush (a fence work on
//   "events_unbound", the clflush before scan-out), the GT's wait for idle
//   for its engines' wake-state release work; the part of the wait in
//   which the thread that ended it, or one it comes from, was being made,
//   or was making one (sink transfers and the loader's own starts aside);
// - "power_cycle_ms": the DSI enable of VALLEYVIEW to GEMINILAKE waits
//   out the VBT's power cycle since the last power-off, which at load is
//   the output's creation: the loading thread's sleep right before the
//   enable's first write to the DSI host or its PLL, up to that cycle and
//   its sleep's rounding (two ticks);
// - "dsi_ready_ms": the fixed busy waits of the DSI device-ready sequence
//   of VALLEYVIEW and CHERRYVIEW (2.5, 1, 2.5 and 2.5 ms per port), from
//   the port's ULPS entry to the first MIPI access after it was made
//   ready;
// - "oui_settle_ms": the panel's settle time after the source OUI's write
//   (30 ms rounded up plus one tick) before the AUX backlight is probed;
// - "tick_rounding_ms": each VDD power-up's T1+T3 sleep (before the AUX
//   request or the panel's power-on request that follows it) is a sleep
//   in whole ticks plus one;
// - "cycle_margin_ms": the driver's power cycle is the VBT's T11+T12 plus
//   100 ms (it adds them before it takes the larger of the VBT's and the
//   sequencer's): from the power-off to the next power-up, what lies
//   beyond "cycle_ms", up to that margin and its sleep's rounding (two
//   ticks);
// - "t8_rounding_ms": so is the wait for T8 before the backlight: from the
//   tick in which the panel reported on, whole ticks plus one; what the
//   backlight's enable lies past the panel-on moment plus T8, outside the
//   frame before the picture;
// - "sink_io_ms": transfers to the sinks at their pace: the probe of every
//   connector before the mode is chosen (DPCD and EDID over AUX, the HDMI
//   monitor's EDID over GMBUS, ~12 ms) and the training's AUX requests
//   (the training inside T8 aside); the loading thread's own transfers
//   whole, another thread's (an MST hub's sideband traffic, a hotplug
//   worker's probe) only within a wait of the loader that did not run
//   out and that thread ended (a lock it held, work it ran);
// - "crt_detect_ms": the analog port's detection cycles: the VGA output's
//   hotplug sense sets the force bit (ADPA's force trigger on the PCH
//   platforms, the hot-plug enable's force detect on the GMCH families,
//   two cycles on G45) and waits until the hardware clears it (the
//   monitor's load sense, the machine's crt_detect_ns, ~1 ms), from the
//   write to the read that shows it clear (road_crt_detect_spans; by the
//   same rule of threads as the sink I/O);
// - "pcode_ms": the power controller's replies (the GT's frequency table;
//   the same rule);
// - "hw_acks_ms": the hardware's acknowledgements the driver polls for
//   (road_handshake_spans): the GT resets' domain bits, the forcewake
//   domains' wake and the display power wells' state, each from its
//   request to the read that shows it (the same rule);
// - "tick_sleeps_ms", "frame_waits_ms", "bitbang_io_ms": the loading
//   thread's other sleeps that ran to their deadline (on a DSI panel the
//   rounding of the sequences' delays to whole ticks plus one, and the
//   enable's own 20 ms before the peripheral's turn-on), its waits for a
//   vertical blank before the picture's plane is armed (after a read of
//   the frame counter, or of the frame time stamp where a DSI transcoder
//   of BROXTON and GEMINILAKE reads its scanline from it, which the first
//   frame has not latched yet: its first plane update waits out that
//   frame; or woken by the vblank: the TV encoder's sense, display version
//   2's pipe enable and disable), and the I2C transfers bit-banged through
//   the GPIO pins (see road_rest; another thread's by the rule of the sink
//   I/O);
// - "pll_warmup_ms": the older families' pipe PLLs (DPLL) come up with a
//   150 us busy wait after each read-back of their control, four per
//   enable (six forced enables on the I830 besides its mode's own; the
//   same rule);
// - "settle_ms": the other short busy waits the enable steps prescribe
//   right after a register access, each the pause after that access (or
//   after its posting read) up to its prescribed length (road_settles):
//   on the PCH family the FDI receiver PLL and clock select (200 us each),
//   the transmitter PLL (100 us), the manual training's 150 us waits
//   (IRONLAKE, SANDYBRIDGE), the switch to the normal pattern (1000 us),
//   the PCH DPLL (150 and 200 us), a CPT PCH's stuck-pipe check (500 us
//   before the scanline polls), the reference clock's writes (200 us
//   each), the CPU eDP PLL (500 and 200 us) and IRONLAKE's GT frequency
//   control (1 ms); on HASWELL the FDI auto-training's receiver PLL
//   (220 us), buffer enable (600 us) and receiver enable (30 us); from
//   version 6 on the GT reset's 50 us once its domains are out of reset;
//   on every family the legacy VGA plane's disable (300 us after the
//   screen is blanked through the VGA sequencer).
// The run's label names the largest stretches of the road, counted or
// not: the loading thread's sleeps and waits by the register accessed
// before them, its running time by the register it accessed last (on
// Ironlake not the dummy MI_MODE write before every access).
// Beside them, not in the sum, where the loading thread spent the road
// ("loader_<state>_ms", sampled at each look at the monitor): running or
// ready to run (busy waits included), "sleep" (tick sleeps: Delay, events
// without a note), waiting on a "completion" or a "wait_queue" (the
// commit's flip and vblank waits, GMBUS and AUX completions, the GT's
// requests), "returned" (the entry came back before the picture).
// With ROAD_TRACE=MS as well it prints every access from MS ms on, with
// the thread that made it. The trace with ROAD_GAPS=1 prints every pause
// longer than 1 ms: the
// pauses before 0x78000, 0xa188 and 0x45504 are thread starts; the reads of
// 0x44200 or 0x190010 every 10 ms are the host tick's top-half pass.
// The limit stays the sum as defined ("ratio" against it); its overlaps
// count once in "accounted_ms" (the PLL's lock is not placed on the road:
// where it runs inside T8 it still counts twice). The limit's panel terms: an eDP
// panel's from the VBT, an LVDS panel's as its sequencer was programmed, a
// DSI panel's as its VBT declares them: the delay elements of the MIPI
// sequences the enable runs ("dsi_sequences_ms": power on, deassert
// reset, init with the panel's sleep-out time, display on), and the power
// sequence's panel-on delay where the enable waits that itself
// ("dsi_on_ms": command mode, or sequences before version 3, which carry
// no delays of their own), with the frame its armed plane waited; none for
// a panel the firmware left lit.
//
// module_ms beside "sim_ms", the simulator's own work over the same
// stretch ("cpu_ratio" = module / simulator): the simulated hardware's
// cost of the same boot is the peer. The same for mode_set and for
// cursor_move (one host mouse move to the cursor base write that ends the
// cursor work's update, in microseconds).

// module_ms: the wall time of the run minus the simulator's own work (its
// device handlers, timed events, scan-out and captures, and the host exports
// that never call back into the module; sim_cpu.h), Release build. The
// module's share includes the host runtime in the module and the page
// faults of the memory it touches first.
//
// reg_accesses: the register reads and writes on the way; "reg_minimum"
// is what the sequences need at least: one write per register whose last
// value written differs from the value it held at the start (power-on for
// first_picture, the start of the request for mode_set), plus one read per
// poll (a register read twice or more between two writes counts once).
// "reg_ratio" = reg_accesses / reg_minimum.
//
// mode_set: one mode request of the desktop service at 1280x720 after the
// load, wall time, module time and register accesses (the panel machines:
// the desktop machine's monitor offers its one mode only).
//
// With ROAD_PROFILE set (a number: the shortest stretch printed, in us,
// 200 when empty), first_picture prints the loading thread's running time
// up to the picture by what it went to (each host export by name, the
// processor operations, device reads, uncached and write-combined writes),
// from the simulator's own cost bookkeeping, and every thread's stretches
// of running between two blocks with their largest kinds; with
// ROAD_PROFILE_FROM=MS also each charge of 1 ms from MS on. Bookkeeping
// only: virtual time runs as without it (the wall times do not).
//
// With ROAD_GAPS set, first_picture prints the longest pauses between
// register accesses, the time per 100 ms and the ten registers accessed
// most (for mode_set too): where the time and the excess accesses go.
#include "host/board.h"
#include "host/machine.h"
#include "host/machines.h"

#include "gpu/aux.h"
#include "gpu/display.h"
#include "gpu/display_regs.h"
#include "gpu/gpu.h"
#include "gpu/gt_regs.h"
#include "gpu/monitors.h"
#include "gpu/regfile.h"
#include "gpu/vbt.h"

#include <quarnevel/host.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_driver.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr vmod::u64 road_poll_ns = 100'000;
constexpr vmod::u64 road_chunk_ns = 10'000'000;
constexpr vmod::u64 road_give_up_ns = 5'000'000'000ull;
constexpr vmod::u64 road_oui_settle_ns = 30'000'000;
constexpr vmod::u64 road_tick_ns = 10'000'000;
// A wait whose end lies this close after a pipe's vertical blank was
// woken by it (the interrupt's top half wakes the waiter within 1 us).
constexpr vmod::u64 road_vblank_wake_ns = 20'000;
constexpr vmod::u32 road_pcode_busy = 1u << 31;
// After the picture the load's late works finish before the cursor moves.
constexpr vmod::u64 road_settle_ns = 1'000'000'000;
constexpr vmod::u64 road_cursor_limit_ns = 100'000'000;

using road_windows = std::vector<std::pair<vmod::u64, vmod::u64>>;

// `w` in order, overlapping and touching windows joined.
road_windows road_merged(road_windows w)
{
    std::sort(w.begin(), w.end());
    road_windows out;
    for (auto [a, b] : w) {
        if (a >= b)
            continue;
        if (!out.empty() && a <= out.back().second)
            out.back().second = std::max(out.back().second, b);
        else
            out.push_back({a, b});
    }
    return out;
}

// The stretches of [from, to) that `cover` covers and `skip` does not, in order.
road_windows road_minus(const road_windows& cover, const road_windows& skip, vmod::u64 from, vmod::u64 to)
{
    road_windows out, skipped = road_merged(skip);
    for (auto [a, b] : road_merged(cover)) {
        a = std::max(a, from);
        b = std::min(b, to);
        for (auto [sa, sb] : skipped) {
            if (a >= b || sa >= b)
                break;
            if (sb <= a)
                continue;
            if (sa > a)
                out.push_back({a, sa});
            a = sb;
        }
        if (a < b)
            out.push_back({a, b});
    }
    return out;
}

vmod::u64 road_length(const road_windows& w)
{
    vmod::u64 total = 0;
    for (auto [a, b] : w)
        total += b - a;
    return total;
}


// A DPCD training interval of 0: 100 us for clock recovery, 400 us for
// equalization; otherwise 4 ms times the value for both.
vmod::u64 road_training_ns(vmod::u8 interval)
{
    if (interval == 0)
        return 100'000 + 400'000;
    return 2ull * interval * 4'000'000;
}

// One frame of the EDID's first detailed timing.
vmod::u64 road_frame_ns(const std::vector<vmod::u8>& edid)
{
    if (edid.size() < 72)
        return 0;
    const vmod::u8* d = edid.data() + 54;
    vmod::u64 clock_hz = (d[0] | d[1] << 8) * 10'000ull;
    vmod::u64 htotal = (d[2] | (d[4] & 0xf0) << 4) + (d[3] | (d[4] & 0x0f) << 8);
    vmod::u64 vtotal = (d[5] | (d[7] & 0xf0) << 4) + (d[6] | (d[7] & 0x0f) << 8);
    if (!clock_hz)
        return 0;
    return htotal * vtotal * 1'000'000'000ull / clock_hz;
}

// An eDP panel's power sequence in 100 us units: T1+T3, T8, T9, T10,
// T11+T12, as the VBT's eDP block keeps them per panel type.
struct road_panel_delays {
    vmod::u32 t1_t3 = 0, t8 = 0, t9 = 0, t10 = 0, t11_t12 = 0;
};

vmod::u32 road_le16(const std::vector<vmod::u8>& v, size_t at) { return v[at] | v[at + 1] << 8; }

// The data of block `id` of a VBT image, or nothing.
std::optional<std::pair<size_t, size_t>> road_vbt_block(const std::vector<vmod::u8>& vbt, vmod::u8 id)
{
    if (vbt.size() < sim::gpu::vbt_header_size)
        return std::nullopt;
    size_t bdb = vbt[28] | vbt[29] << 8 | vbt[30] << 16 | static_cast<size_t>(vbt[31]) << 24;
    if (bdb > vbt.size() || vbt.size() - bdb < sim::gpu::bdb_header_size)
        return std::nullopt;
    size_t end = std::min(vbt.size(), bdb + road_le16(vbt, bdb + 20));
    for (size_t at = bdb + road_le16(vbt, bdb + 18); at + 3 <= end;) {
        size_t size = road_le16(vbt, at + 1);
        if (size > end - at - 3)
            break;
        if (vbt[at] == id)
            return std::make_pair(at + 3, size);
        at += 3 + size;
    }
    return std::nullopt;
}

// The panel's delays as the VBT's eDP block keeps them for the panel type,
// 0 where it has none (or no block).
road_panel_delays road_panel_from_vbt(const std::vector<vmod::u8>& vbt)
{
    vmod::u32 type = 0;
    if (auto opts = road_vbt_block(vbt, sim::gpu::vbt_block::lfp_options); opts && opts->second)
        type = vbt[opts->first] & 0xf;
    auto edp = road_vbt_block(vbt, sim::gpu::vbt_block::edp);
    if (!edp || edp->second < 10 * (type + 1))
        return {};
    size_t at = edp->first + 10 * type;
    return {road_le16(vbt, at), road_le16(vbt, at + 2), road_le16(vbt, at + 4), road_le16(vbt, at + 6),
            road_le16(vbt, at + 8)};
}

// The delays the driver takes from its two sources: per field the larger
// of the sequencer's own ("cur", what its registers held when the driver
// first read them) and the VBT's, the sequencer's defaults (210, 50, 50,
// 500 and 610 ms) where both are 0. `margin` is what the driver adds to
// the VBT's power cycle before it compares (100 ms); the panel's own
// cycle is the one without it. (The longer T12 the driver applies on the
// one board its quirk table names is left out: no machine is that board.)
road_panel_delays road_panel_final(const road_panel_delays& cur, road_panel_delays vbt, vmod::u32 margin = 0)
{
    vbt.t11_t12 += margin;
    auto pick = [](vmod::u32 c, vmod::u32 v, vmod::u32 fallback) {
        vmod::u32 m = std::max(c, v);
        return m ? m : fallback;
    };
    return {pick(cur.t1_t3, vbt.t1_t3, 2100), pick(cur.t8, vbt.t8, 500), pick(cur.t9, vbt.t9, 500),
            pick(cur.t10, vbt.t10, 5000), pick(cur.t11_t12, vbt.t11_t12, 6100)};
}

// What a register is on the path, by the model's own names: the panel
// sequencers (PP_CONTROL, PP_STATUS at whatever base the family puts
// them) and the AUX channels' control registers.
enum class road_reg { other, pp_control, pp_status, pp_on, aux_ctl, gmbus0, plane_surf, master_irq, pcode };

class road_names {
public:
    explicit road_names(sim::gpu::intel_gpu& gpu) : gpu_(gpu) {}
    // The model's name of a register ("" when it has none), looked up once.
    const std::string& name(vmod::u32 offset)
    {
        auto it = names_.find(offset);
        if (it == names_.end())
            it = names_.emplace(offset, gpu_.regs().name_of(offset)).first;
        return it->second;
    }
    // Ironlake's dummy write of 0 to MI_MODE before every register access
    // (a masked register: the write changes nothing).
    bool dummy_write(const sim::gpu::reg_access& a) { return a.write && a.value == 0 && name(a.offset) == "MI_MODE"; }
    road_reg kind(vmod::u32 offset)
    {
        auto it = kinds_.find(offset);
        if (it != kinds_.end())
            return it->second;
        const std::string& n = name(offset);
        road_reg k = road_reg::other;
        if (n == "PP_CONTROL")
            k = road_reg::pp_control;
        else if (n == "PP_STATUS")
            k = road_reg::pp_status;
        else if (n == "PP_ON_DELAYS")
            k = road_reg::pp_on;
        else if (n.rfind("DP_AUX_CH_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, "_CTL") == 0)
            k = road_reg::aux_ctl;
        else if (n == "GMBUS0")
            k = road_reg::gmbus0;
        else if (n == "GEN6_PCODE_MAILBOX")
            k = road_reg::pcode;
        else if ((n.size() > 4 && n.compare(n.size() - 4, 4, "SURF") == 0) || n == "DSPLINOFF")
            k = road_reg::plane_surf;  // the older planes are armed through their address
        else if (n.find("MASTER_IRQ") != std::string::npos || n.find("MSTR_IRQ") != std::string::npos)
            k = road_reg::master_irq;
        return kinds_.emplace(offset, k).first->second;
    }

private:
    sim::gpu::intel_gpu& gpu_;
    std::map<vmod::u32, std::string> names_;
    std::map<vmod::u32, road_reg> kinds_;
};

// A delay field of the sequencer's registers, in 100 us units.
constexpr vmod::u32 road_pp_field = 0x1fff;

struct road_limit {
    vmod::u64 aux_t1_t3_ns = 0, t1_t3_ns = 0, t8_ns = 0, cycle_ns = 0, pll_ns = 0, training_ns = 0, frame_ns = 0;
    // A DSI panel: the delays its VBT's MIPI sequences carry on the way
    // (its supply's and reset's settling, its sleep-out time before it
    // takes the display-on command), and its power-on delay from the MIPI
    // power sequence where the enable waits that itself. dsi_sleep_ns is
    // what of them the driver sleeps (a delay of 10 ms or more is a sleep,
    // a shorter one a busy wait).
    vmod::u64 dsi_sequences_ns = 0, dsi_on_ns = 0, dsi_sleep_ns = 0;
    bool dsi = false;
    vmod::u32 pll_enables = 0, training_patterns = 0, plane_arms = 0, aux_episodes = 0;
    // Beside the sum, for the prescribed waits: when each VDD power-up
    // counted in aux_t1_t3_ns began, and the driver's own power cycle
    // beyond the panel's (see road_prescribed).
    std::vector<vmod::u64> vdd_on_at;
    vmod::u64 cycle_margin_ns = 0;
    // The stretches of the road the panel's terms stand for: each T1+T3
    // from its VDD power-up or power-on request, T8 from the panel-on
    // moment, the power cycle from the power-off. The other terms leave
    // them out.
    road_windows panel_stretches;
    // Those and the last frame before the picture and the training's
    // minimum from its first pattern (road_limit_stretches); overlap_ns is
    // what of the limit's sum they count twice.
    road_windows stretches;
    vmod::u64 overlap_ns = 0;
    vmod::u64 total() const
    {
        return aux_t1_t3_ns + t1_t3_ns + t8_ns + cycle_ns + pll_ns + training_ns + frame_ns + dsi_sequences_ns +
               dsi_on_ns;
    }
};

// A DSI panel's power sequence from the VBT's MIPI block, 100 us units:
// panel on, backlight on, backlight off, panel off, power cycle.
std::array<vmod::u32, 5> road_dsi_pps(const std::vector<vmod::u8>& vbt)
{
    std::array<vmod::u32, 5> pps{};
    vmod::u32 type = 0;
    if (auto opts = road_vbt_block(vbt, sim::gpu::vbt_block::lfp_options); opts && opts->second)
        type = vbt[opts->first] & 0xf;
    auto block = road_vbt_block(vbt, sim::gpu::vbt_block::mipi_config);
    size_t at = sim::gpu::vbt_mipi_pps_at + sim::gpu::vbt_mipi_pps_size * type;
    if (!block || block->second < at + sim::gpu::vbt_mipi_pps_size)
        return pps;
    for (size_t k = 0; k < pps.size(); k++)
        pps[k] = road_le16(vbt, block->first + at + 2 * k);
    return pps;
}

// A DSI panel's VBT sequences as the enable runs them: the sequence
// block's version, whether the panel runs in command mode (MIPI
// configuration byte 2, bit 5), and the delay elements (microseconds) of
// the sequences run before the picture: power on, deassert reset, init,
// display on, backlight on, and tear on in command mode. Only the
// sequences of version 3 and later are read (their elements carry their
// sizes); each is {id, u32 size, elements, 0}, an element {operation,
// size, body}, a delay's body its u32 microseconds.
struct road_dsi_vbt {
    vmod::u8 version = 0;
    bool command_mode = false, has_deassert_reset = false;
    std::vector<vmod::u32> delays_us;
};

road_dsi_vbt road_dsi_sequences(const std::vector<vmod::u8>& vbt)
{
    namespace seq = sim::gpu::mipi_seq;
    constexpr vmod::u8 delay_op = 2;
    constexpr size_t mode_at = 2;
    constexpr vmod::u8 command_bit = 0x20;
    road_dsi_vbt d;
    vmod::u32 type = 0;
    if (auto opts = road_vbt_block(vbt, sim::gpu::vbt_block::lfp_options); opts && opts->second)
        type = vbt[opts->first] & 0xf;
    if (auto config = road_vbt_block(vbt, sim::gpu::vbt_block::mipi_config);
        config && config->second >= sim::gpu::vbt_mipi_config_size * (type + 1))
        d.command_mode = vbt[config->first + sim::gpu::vbt_mipi_config_size * type + mode_at] & command_bit;
    auto block = road_vbt_block(vbt, sim::gpu::vbt_block::mipi_sequence);
    if (!block || block->second < 10)
        return d;
    auto u32_at = [&](size_t at) { return road_le16(vbt, at) | road_le16(vbt, at + 2) << 16; };
    size_t at = block->first, end = block->first + block->second;
    d.version = vbt[at];
    if (d.version < 3)
        return d;
    // The panels' entries: {panel id, u32 size, sequences}.
    for (at += 5; at + 5 <= end;) {
        vmod::u8 panel = vbt[at];
        size_t size = u32_at(at + 1), from = at + 5;
        if (size > end - from)
            break;
        at = from + size;
        if (panel != type)
            continue;
        for (size_t s = from; s + 5 <= at && vbt[s];) {
            vmod::u8 id = vbt[s];
            size_t next = s + 5 + u32_at(s + 1);
            if (next > at)
                break;
            if (id == seq::deassert_reset)
                d.has_deassert_reset = true;
            bool runs = id == seq::power_on || id == seq::deassert_reset || id == seq::init_otp ||
                        id == seq::display_on || id == seq::backlight_on || (id == seq::tear_on && d.command_mode);
            for (size_t e = s + 5; runs && e + 2 <= next && vbt[e];) {
                size_t body = e + 2, body_end = body + vbt[e + 1];
                if (body_end > next)
                    break;
                if (vbt[e] == delay_op && vbt[e + 1] >= 4)
                    d.delays_us.push_back(u32_at(body));
                e = body_end;
            }
            s = next;
        }
    }
    return d;
}

// What the trace shows of the path: PLL enables (the LCPLL/WRPLL control
// registers and the later PLL enable registers carry the enable in bit 31),
// training pattern writes (DP_TP_CTL), plane surface writes (the armed
// plane and the other planes of the pipe written empty).
void road_count_steps(sim::gpu::intel_gpu& gpu, vmod::u64 until, road_limit& l, const char* print_as = nullptr)
{
    auto ends_with = [](const std::string& s, const char* tail) {
        size_t n = std::strlen(tail);
        return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
    };
    road_names names(gpu);
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until || !a.write)
            continue;
        const std::string& n = names.name(a.offset);
        bool step = true;
        if ((ends_with(n, "PLL_ENABLE") || n.find("WRPLL_CTL") != std::string::npos ||
             n.find("LCPLL") != std::string::npos) &&
            (a.value & 0x80000000u))
            l.pll_enables++;
        else if (n.find("DP_TP_CTL") != std::string::npos)
            l.training_patterns++;
        else if (ends_with(n, "SURF") && n.find("LIVE") == std::string::npos)
            l.plane_arms++;
        else
            step = false;
        // The steps in time, so that their spacing can be checked against
        // the lock time, the training intervals and the frame.
        if (step && print_as)
            std::fprintf(stderr, "%s: step %.3f ms %s = 0x%08x\n", print_as, a.time_ns / 1e6, n.c_str(), a.value);
    }
}

// What the driver adds to the VBT's power cycle before it takes the
// larger of it and the sequencer's (100 us units).
constexpr vmod::u32 road_cycle_margin = 1000;

// A sequencer's delays as the driver reads them before it programs them:
// the first read of each of its registers, when no write came before it.
// The power cycle is in 100 ms steps: PP_DIVISOR bits 4:0, or PP_CONTROL
// bits 8:4 where the sequencer has no divisor register.
road_panel_delays road_sequencer_delays(sim::gpu::intel_gpu& gpu, vmod::u32 base, vmod::u64 until)
{
    namespace dreg = sim::gpu::dreg;
    std::map<vmod::u32, std::optional<vmod::u32>> first;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        if (a.offset < base + dreg::pp_control || a.offset > base + dreg::pp_div || first.count(a.offset))
            continue;
        first[a.offset] = a.write ? std::nullopt : std::optional<vmod::u32>(a.value);
    }
    auto value = [&](vmod::u32 reg) { return first[base + reg].value_or(0); };
    vmod::u32 on = value(dreg::pp_on), off = value(dreg::pp_off);
    bool has_div = gpu.regs().name_of(base + dreg::pp_div) == "PP_DIVISOR";
    vmod::u32 cycle = has_div ? value(dreg::pp_div) & 0x1f : value(dreg::pp_control) >> 4 & 0x1f;
    return {on >> 16 & road_pp_field, on & road_pp_field, off & road_pp_field, off >> 16 & road_pp_field, cycle * 1000};
}

// The panel's power-on request (the first write of its sequencer's
// control with the power-on bit) and the first read of its status after it
// that shows it on with its sequence done, before `until` (0: none).
std::pair<vmod::u64, vmod::u64> road_panel_on(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    namespace dreg = sim::gpu::dreg;
    constexpr vmod::u32 sequencing = dreg::pp_seq_up | dreg::pp_seq_down | dreg::pp_cycle_active;
    road_names names(gpu);
    vmod::u64 requested = 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        road_reg k = names.kind(a.offset);
        if (!requested && a.write && k == road_reg::pp_control && (a.value & dreg::pp_power_on))
            requested = a.time_ns;
        if (requested && !a.write && k == road_reg::pp_status && (a.value & dreg::pp_status_on) &&
            !(a.value & sequencing))
            return {requested, a.time_ns};
    }
    return {requested, 0};
}

// The waits on the path to the picture, from the machine file, the VBT and
// the register trace up to time `until`.
road_limit road_waits(sim::gpu::intel_gpu& gpu, const std::string& output, vmod::u64 until)
{
    namespace dreg = sim::gpu::dreg;
    road_limit l;
    const sim::gpu::gpu_config& cfg = gpu.config();
    const sim::gpu::output_config* out = nullptr;
    for (const auto& o : cfg.outputs)
        if (sim::gpu::output_name(o) == output)
            out = &o;
    if (!out)
        return l;
    road_count_steps(gpu, until, l);
    l.pll_ns = cfg.display.pll_lock_ns;
    l.frame_ns = road_frame_ns(out->edid);
    using kind = sim::gpu::output_kind;
    if (out->kind == kind::edp || out->kind == kind::dp || out->kind == kind::typec)
        l.training_ns = road_training_ns(out->sink ? out->sink->training_interval : 0);
    if (out->kind == kind::dsi) {
        // The sequences' delays; the power-on delay unless the sequences
        // time the panel themselves (a video-mode panel with version 3 or
        // later and a deassert-reset sequence).
        constexpr vmod::u32 sleep_from_us = 10'000;
        road_dsi_vbt d = road_dsi_sequences(cfg.vbt);
        l.dsi = true;
        for (vmod::u32 us : d.delays_us) {
            l.dsi_sequences_ns += us * 1'000ull;
            if (us >= sleep_from_us)
                l.dsi_sleep_ns += us * 1'000ull;
        }
        if (d.command_mode || d.version < 3 || !d.has_deassert_reset)
            l.dsi_on_ns = road_dsi_pps(cfg.vbt)[0] * 100'000ull;
        l.dsi_sleep_ns += l.dsi_on_ns;
        // No EDID: the frame is what the armed plane waited for its latch.
        vmod::u64 armed = 0;
        road_names names(gpu);
        for (const sim::gpu::reg_access& a : gpu.regs().trace())
            if (a.time_ns <= until && a.write && names.kind(a.offset) == road_reg::plane_surf)
                armed = a.time_ns;
        l.frame_ns = armed ? until - armed : 0;
        return l;
    }
    if (out->kind != kind::edp && out->kind != kind::lvds)
        return l;
    // An eDP panel's delays are the VBT's, or the sequencer's own where it
    // held longer ones (below); an LVDS panel's those its sequencer was
    // given (the module takes them from the VBT too, in a block the road
    // does not parse).
    road_panel_delays panel = road_panel_final({}, road_panel_from_vbt(cfg.vbt));
    road_names names(gpu);
    // VDD forced while the panel has no power, then AUX before the panel
    // power-on: the panel's T1+T3 lies before that AUX transaction.
    // After a power cycle of VDD, the next VDD-on waits T1+T3 again.
    bool powered = false, cycled = false, vdd_alone = false, episode_open = false, status_seen = false, lit = false;
    vmod::u32 aux_episodes = 0;
    // The sequencer the driver powers; the power-off that began the cycle
    // and the power-up that ended it; the first VDD-on's time.
    vmod::u32 pp_base = 0;
    vmod::u64 off_at = 0, up_at = 0, first_vdd_at = 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        road_reg k = names.kind(a.offset);
        if (!a.write) {
            // A panel the firmware left on needs none of its delays unless
            // the driver cycles its power.
            if (k == road_reg::pp_status && !status_seen) {
                status_seen = true;
                lit = a.value & dreg::pp_status_on;
            }
            continue;
        }
        if (k == road_reg::pp_control) {
            if (!pp_base && (a.value & (dreg::pp_power_on | dreg::pp_force_vdd)))
                pp_base = a.offset - dreg::pp_control;
            if (off_at && !up_at && (a.value & (dreg::pp_power_on | dreg::pp_force_vdd)))
                up_at = a.time_ns;
            if (a.value & dreg::pp_power_on) {
                if (!powered && out->kind == kind::lvds) {
                    vmod::u32 on = gpu.regs().get(a.offset - dreg::pp_control + dreg::pp_on);
                    panel.t1_t3 = on >> 16 & road_pp_field;
                    panel.t8 = on & road_pp_field;
                }
                powered = true;
            } else if (powered || (vdd_alone && !(a.value & dreg::pp_force_vdd))) {
                // VDD forced on and let go before the panel power-on is a
                // power cycle of the panel's supply too: the eDP standard's
                // T12 lies before the next power-on.
                cycled = true;
                off_at = a.time_ns;
                up_at = 0;
            }
            bool now_alone = !powered && (a.value & dreg::pp_force_vdd);
            // The first VDD-on counts once AUX follows it; a later one
            // (after VDD went off) waits T1+T3 in the driver's VDD-on anyway.
            if (now_alone && !vdd_alone && aux_episodes) {
                aux_episodes++;
                l.vdd_on_at.push_back(a.time_ns);
            } else if (now_alone && !vdd_alone) {
                episode_open = true;
                first_vdd_at = a.time_ns;
            }
            vdd_alone = now_alone;
        } else if (k == road_reg::aux_ctl && vdd_alone && episode_open && (a.value & sim::gpu::aux_reg::busy)) {
            aux_episodes++;
            l.vdd_on_at.insert(l.vdd_on_at.begin(), first_vdd_at);
            episode_open = false;
        }
    }
    if (!powered || (lit && !cycled)) {
        l.vdd_on_at.clear();
        return l;
    }
    road_panel_delays driver = panel;
    if (out->kind == kind::edp) {
        road_panel_delays vbt = road_panel_from_vbt(cfg.vbt), cur = road_sequencer_delays(gpu, pp_base, until);
        panel = road_panel_final(cur, vbt);
        driver = road_panel_final(cur, vbt, road_cycle_margin);
    }
    l.aux_t1_t3_ns = aux_episodes * panel.t1_t3 * 100'000ull;
    l.aux_episodes = aux_episodes;
    l.t1_t3_ns = panel.t1_t3 * 100'000ull;
    l.t8_ns = panel.t8 * 100'000ull;
    for (vmod::u64 at : l.vdd_on_at)
        l.panel_stretches.push_back({at, at + l.t1_t3_ns});
    auto [requested, on] = road_panel_on(gpu, until);
    if (requested)
        l.panel_stretches.push_back({requested, requested + l.t1_t3_ns});
    if (on)
        l.panel_stretches.push_back({on, on + l.t8_ns});
    if (cycled) {
        l.cycle_ns = panel.t11_t12 * 100'000ull;
        l.panel_stretches.push_back({off_at, off_at + l.cycle_ns});
        // The driver's wait beyond it: from the power-off to the next
        // power-up, beyond the panel's cycle, up to the driver's margin
        // and the two ticks its sleep rounds up by.
        vmod::u64 margin = driver.t11_t12 > panel.t11_t12 ? (driver.t11_t12 - panel.t11_t12) * 100'000ull : 0;
        if (margin && up_at > off_at + l.cycle_ns) {
            l.cycle_margin_ns = std::min(up_at - off_at - l.cycle_ns, margin + 2 * road_tick_ns);
            l.panel_stretches.push_back({off_at + l.cycle_ns, off_at + l.cycle_ns + l.cycle_margin_ns});
        }
    }
    return l;
}

// The stretches of the road the limit's terms stand for, up to the picture
// at `until`: the panel's, the frame before the picture, and the training's
// minimum from the first training pattern's write; and what of them the
// limit's sum counts twice (the commit runs inside T8).
void road_limit_stretches(sim::gpu::intel_gpu& gpu, vmod::u64 until, road_limit& l)
{
    l.stretches = l.panel_stretches;
    if (l.frame_ns)
        l.stretches.push_back({until > l.frame_ns ? until - l.frame_ns : 0, until});
    road_names names(gpu);
    if (l.training_ns)
        for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
            if (a.time_ns > until)
                break;
            if (a.write && names.name(a.offset) == "DP_TP_CTL") {
                l.stretches.push_back({a.time_ns, a.time_ns + l.training_ns});
                break;
            }
        }
    vmod::u64 sum = 0;
    for (auto [a, b] : l.stretches)
        sum += b - a;
    l.overlap_ns = sum - road_length(road_merged(l.stretches));
}

// The waits the module's own design prescribes on the path, beyond the
// hardware's, each measured from the machine's side:
// - thread starts: the time the loading thread spent polling for the
//   threads it created (one-tick Delay steps), from the host's own
//   bookkeeping;
// - the source OUI's settle time: the panel's AUX channel's pause that
//   ends with its first request 30 ms or more after the OUI's write
//   (DPCD 0x300);
// - tick rounding: each VDD power-up's T1+T3 sleep (to the next AUX
//   request or power-on request) beyond the panel's T1+T3 (whole ticks,
//   plus the one a sleep adds), and the T8 wait before the backlight's
//   enable beyond the panel-on moment plus T8 (the same rounding);
// - the power cycle's margin: the driver waits the VBT's T11+T12 plus
//   100 ms (road_limit::cycle_margin_ns);
// - a DSI panel's power cycle: the enable of VALLEYVIEW to GEMINILAKE
//   waits until the VBT's power cycle delay has passed since the last
//   power-off, which at load is the output's creation (road_power_cycle_ns);
// - the device-ready sequence's fixed busy waits of the VALLEYVIEW and
//   CHERRYVIEW DSI hosts (road_dsi_ready_ns).
struct road_prescribed {
    vmod::u64 thread_start_ns = 0, oui_settle_ns = 0, tick_rounding_ns = 0, t8_rounding_ns = 0, power_cycle_ns = 0;
    vmod::u64 cycle_margin_ns = 0, dsi_ready_ns = 0;
    vmod::u32 threads = 0;
    vmod::u64 total() const
    {
        return thread_start_ns + oui_settle_ns + tick_rounding_ns + t8_rounding_ns + power_cycle_ns +
               cycle_margin_ns + dsi_ready_ns;
    }
    // Beside them, on the loader's road (road_loader_share): road_sink_spans,
    // road_crt_detect_spans, road_pcode_spans and road_handshake_spans.
    vmod::u64 sink_io_ns = 0, crt_detect_ns = 0, pcode_ns = 0, handshake_ns = 0;
    // The stretches the panel's prescribed waits count (the roundings
    // and the OUI settle time): the other terms leave them out.
    road_windows stretches;
};

// The T8 wait's rounding: from the panel-on moment (road_panel_on) to the
// backlight's enable bit, beyond T8.
vmod::u64 road_t8_rounding_ns(sim::gpu::intel_gpu& gpu, vmod::u64 until, vmod::u64 t8_ns, const road_windows& limit,
                              road_windows& stretches)
{
    namespace dreg = sim::gpu::dreg;
    road_names names(gpu);
    vmod::u64 on_at = road_panel_on(gpu, until).second;
    if (!on_at)
        return 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        if (a.time_ns >= on_at && a.write && names.kind(a.offset) == road_reg::pp_control &&
            (a.value & dreg::pp_backlight)) {
            vmod::u64 waited = a.time_ns - on_at;
            if (waited <= t8_ns)
                return 0;
            // What the limit's frame before the picture covers counts there.
            road_windows beyond = road_minus({{on_at + t8_ns, a.time_ns}}, limit, 0, a.time_ns);
            stretches.insert(stretches.end(), beyond.begin(), beyond.end());
            return road_length(beyond);
        }
    }
    return 0;
}

// The first write to the MIPI DSI host's registers or its PLL's (the DSI
// of VALLEYVIEW to GEMINILAKE) before `until`, or 0: the enable's first
// steps.
vmod::u64 road_mipi_first_write(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    road_names names(gpu);
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        if (!a.write)
            continue;
        const std::string& n = names.name(a.offset);
        if (n.rfind("MIPI_", 0) == 0 || n.rfind("BXT_DSI_PLL", 0) == 0)
            return a.time_ns;
    }
    return 0;
}

// The DSI power cycle's wait (see road_prescribed): the loading thread's
// sleep that ran out within a millisecond before the enable's first write
// to the DSI host or its PLL, up to the VBT's power cycle and the two
// ticks its sleep rounds up by.
vmod::u64 road_power_cycle_ns(sim::gpu::intel_gpu& gpu, const sim::machine& m, vmod::u32 loader_tid, vmod::u64 until)
{
    constexpr vmod::u64 close_ns = 1'000'000;
    vmod::u64 first = road_mipi_first_write(gpu, until);
    if (!first)
        return 0;
    vmod::u64 cycle_ns = road_dsi_pps(gpu.config().vbt)[4] * 100'000ull;
    vmod::u64 slept = 0;
    for (const sim::machine::sleep_record& r : m.sleeps())
        if (r.tid == loader_tid && r.ran_out && r.ended_ns <= first && first - r.ended_ns < close_ns)
            slept = r.ended_ns - r.began_ns;
    return std::min(slept, cycle_ns + 2 * road_tick_ns);
}

// The fixed waits of the DSI hosts' device-ready sequence of VALLEYVIEW
// and CHERRYVIEW, per port: device ready to ULPS enter, 2.5 ms; the LP
// output hold, 1 ms; ULPS exit, 2.5 ms; ready, 2.5 ms (busy waits). From
// the write that enters ULPS to the first access of a MIPI register after
// the write that makes the port ready, up to 8.5 ms, for each port.
vmod::u64 road_dsi_ready_ns(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    constexpr vmod::u64 per_port_ns = 8'500'000;
    constexpr vmod::u32 ready = 1, ulps_mask = 6, ulps_enter = 4;
    road_names names(gpu);
    vmod::u64 total = 0, since = 0;
    bool made_ready = false;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        const std::string& n = names.name(a.offset);
        if (n.rfind("MIPI_", 0) != 0)
            continue;
        if (made_ready) {
            total += std::min(a.time_ns - since, per_port_ns);
            made_ready = false;
            since = 0;
        }
        if (!a.write || n != "MIPI_DEVICE_READY")
            continue;
        if ((a.value & (ulps_mask | ready)) == ulps_enter)
            since = a.time_ns;
        else if (since && (a.value & (ulps_mask | ready)) == ready)
            made_ready = true;
    }
    return total;
}

road_prescribed road_software_waits(sim::gpu::intel_gpu& gpu, const std::string& output, vmod::u64 until,
                                    const road_limit& l, const sim::machine& m, vmod::u32 loader_tid)
{
    namespace dreg = sim::gpu::dreg;
    road_prescribed p;
    if (l.dsi) {
        p.power_cycle_ns = road_power_cycle_ns(gpu, m, loader_tid, until);
        p.dsi_ready_ns = road_dsi_ready_ns(gpu, until);
    }
    // The loader's own creations: other threads' creations overlap the
    // loader's waits.
    for (const sim::machine::thread_start_record& t : m.thread_starts())
        if (t.creator_tid == loader_tid && t.created_ns < until) {
            p.threads++;
            p.thread_start_ns += t.creator_wait_ns;
        }
    const std::vector<sim::aux_log::entry>& aux = gpu.traffic().entries();
    for (size_t i = 0; i < aux.size() && aux[i].at_ns <= until; i++) {
        const sim::aux_log::entry& e = aux[i];
        auto req = sim::aux_request::parse(e.request);
        if (!l.t1_t3_ns || e.channel != output || !req || req->command != sim::aux::native_write ||
            req->address != 0x300)
            continue;
        // The settle wait: the channel's pause that ends with its first
        // request at least 30 ms after the write.
        vmod::u64 previous = e.at_ns;
        for (size_t j = i + 1; j < aux.size() && aux[j].at_ns <= until; j++) {
            if (aux[j].channel != output || aux[j].request.empty())
                continue;
            if (aux[j].at_ns >= e.at_ns + road_oui_settle_ns) {
                if (previous < e.at_ns + road_oui_settle_ns) {
                    p.oui_settle_ns = aux[j].at_ns - previous;
                    p.stretches.push_back({previous, aux[j].at_ns});
                }
                break;
            }
            previous = aux[j].at_ns;
        }
        break;
    }
    if (l.t8_ns)
        p.t8_rounding_ns = road_t8_rounding_ns(gpu, until, l.t8_ns, l.stretches, p.stretches);
    p.cycle_margin_ns = l.cycle_margin_ns;
    if (l.aux_t1_t3_ns) {
        // Each VDD power-up's sleep ends at the next AUX request or the
        // panel's power-on request.
        road_names names(gpu);
        vmod::u64 t1_t3 = l.aux_t1_t3_ns / l.aux_episodes;
        size_t next = 0;
        for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
            if (a.time_ns > until || next == l.vdd_on_at.size())
                break;
            if (!a.write || a.time_ns <= l.vdd_on_at[next])
                continue;
            road_reg k = names.kind(a.offset);
            if ((k == road_reg::aux_ctl && (a.value & sim::gpu::aux_reg::busy)) ||
                (k == road_reg::pp_control && (a.value & dreg::pp_power_on))) {
                vmod::u64 from = l.vdd_on_at[next++], waited = a.time_ns - from;
                if (waited > t1_t3) {
                    p.tick_rounding_ns += waited - t1_t3;
                    p.stretches.push_back({from + t1_t3, a.time_ns});
                }
            }
        }
    }
    return p;
}

// A stretch of the road some thread spent on one transfer or one wait of
// the hardware, and the thread.
struct road_span {
    vmod::u64 from, to;
    vmod::u32 tid;
};

// The transfers to the sinks before `until`, at the sinks' and the buses'
// pace: each AUX request from its start (busy written) to the first read
// of its control register that shows it ended, and each GMBUS transfer
// from the pin's selection to its release, with the thread that started
// it. The probe of every monitor and the panel's DPCD and EDID lie on the
// path.
std::vector<road_span> road_sink_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    road_names names(gpu);
    std::map<vmod::u32, std::pair<vmod::u64, vmod::u32>> aux_since;
    std::vector<road_span> spans;
    vmod::u64 gmbus_since = 0;
    vmod::u32 gmbus_tid = 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        road_reg k = names.kind(a.offset);
        if (k == road_reg::aux_ctl) {
            auto it = aux_since.find(a.offset);
            if (a.write && (a.value & sim::gpu::aux_reg::busy))
                aux_since[a.offset] = {a.time_ns, a.tid};
            else if (!a.write && !(a.value & sim::gpu::aux_reg::busy) && it != aux_since.end()) {
                spans.push_back({it->second.first, a.time_ns, it->second.second});
                aux_since.erase(it);
            }
        } else if (k == road_reg::gmbus0 && a.write) {
            // Bits 2:0 select the pin pair; 0 releases the bus.
            if ((a.value & 7) && !gmbus_since) {
                gmbus_since = a.time_ns;
                gmbus_tid = a.tid;
            } else if (!(a.value & 7) && gmbus_since) {
                spans.push_back({gmbus_since, a.time_ns, gmbus_tid});
                gmbus_since = 0;
            }
        }
    }
    return spans;
}

// The loading thread's polls for the threads it started.
road_windows road_loader_starts(const sim::machine& m, vmod::u32 loader_tid)
{
    road_windows w;
    for (const sim::machine::thread_start_record& t : m.thread_starts())
        if (t.creator_tid == loader_tid)
            w.push_back({t.created_ns, t.created_ns + t.creator_wait_ns});
    return w;
}

// What of `spans` lies on the loading thread's road before `until` and
// outside `skip`: its own spans whole; another thread's only where the
// loader waited for an event that thread raised (a wait that did not run
// out and that thread ended), as when the loader waits for a lock or a
// work item of a thread that is talking to a sink.
road_windows road_loader_share(const std::vector<road_span>& spans, const sim::machine& m, vmod::u32 loader_tid,
                               vmod::u64 until, const road_windows& skip)
{
    std::map<vmod::u32, road_windows> waits_on;
    for (const sim::machine::sleep_record& s : m.sleeps())
        if (s.tid == loader_tid && !s.ran_out && s.waker_tid && s.began_ns < until)
            waits_on[s.waker_tid].push_back({s.began_ns, std::min<vmod::u64>(s.ended_ns, until)});
    road_windows cover;
    for (const road_span& sp : spans) {
        if (sp.tid == loader_tid) {
            cover.push_back({sp.from, sp.to});
            continue;
        }
        auto it = waits_on.find(sp.tid);
        if (it == waits_on.end())
            continue;
        for (auto [a, b] : it->second)
            if (a < sp.to && b > sp.from)
                cover.push_back({std::max(a, sp.from), std::min(b, sp.to)});
    }
    return road_minus(cover, skip, 0, until);
}

// Counts a term once: what of `spans` lies on the loader's road outside
// `skip` (road_loader_share) joins `skip`; its length.
vmod::u64 road_share_once(const std::vector<road_span>& spans, const sim::machine& m, vmod::u32 loader_tid,
                          vmod::u64 until, road_windows& skip)
{
    road_windows w = road_loader_share(spans, m, loader_tid, until, skip);
    skip.insert(skip.end(), w.begin(), w.end());
    return road_length(w);
}

// The spans before `until` in which a register's busy bit was up: from each
// write that sets it to the first read that shows the hardware cleared it,
// each with the thread that started it. `bit_of` gives a register's busy
// bit, 0 for the registers that have none.
std::vector<road_span> road_busy_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until,
                                       const std::function<vmod::u32(vmod::u32 offset)>& bit_of)
{
    std::map<vmod::u32, vmod::u32> bits;
    vmod::u64 since = 0;
    vmod::u32 tid = 0;
    std::vector<road_span> spans;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        auto it = bits.find(a.offset);
        if (it == bits.end())
            it = bits.emplace(a.offset, bit_of(a.offset)).first;
        vmod::u32 bit = it->second;
        if (!bit)
            continue;
        if (a.write && (a.value & bit) && !since) {
            since = a.time_ns;
            tid = a.tid;
        } else if (!a.write && !(a.value & bit) && since) {
            spans.push_back({since, a.time_ns, tid});
            since = 0;
        }
    }
    return spans;
}

// The analog port's detection cycles: the force bit (ADPA's force trigger
// on the PCH platforms, the hot-plug enable's force detect on the GMCH
// families) up until the hardware clears it. The cycle is the hardware's
// load sense of the monitor; the driver waits it out before it knows
// whether a monitor is there.
std::vector<road_span> road_crt_detect_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    constexpr vmod::u32 gmch_force_detect = 1u << 3;
    road_names names(gpu);
    return road_busy_spans(gpu, until, [&names](vmod::u32 offset) {
        const std::string& n = names.name(offset);
        return n == "ADPA" ? sim::gpu::dreg::adpa_force_trigger : n == "PORT_HOTPLUG_EN" ? gmch_force_detect : 0;
    });
}

// The power controller's mailbox busy with a command until the first read
// that shows it answered. The GT's bring-up asks it for the frequency
// table, one command per frequency on the older families, each at the
// firmware's pace.
std::vector<road_span> road_pcode_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    road_names names(gpu);
    return road_busy_spans(gpu, until, [&names](vmod::u32 offset) {
        return names.kind(offset) == road_reg::pcode ? road_pcode_busy : 0u;
    });
}

// The hardware's acknowledgements the driver polls for, each from the
// request to the first read that shows it: a GT reset's domain bits
// (GEN6_GDRST) until they read clear; a forcewake domain's wake (bit 0
// set through its mask) until the domain's acknowledgement shows it; a
// display power well's request bit (the odd bits of PWR_WELL_CTL) until
// the state bit below it; an engine's reset request (RING_RESET_CTL bit 0
// through its mask) until it reports ready (bit 1); a display PLL's power
// request (bit 27 of its enable, ICELAKE on) until its power state (bit
// 26). The PLLs' locks are not among them (the limit counts one). A
// request counts only where the thread polls for it: another write of
// that thread first drops it.
std::vector<road_span> road_handshake_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    constexpr vmod::u32 mask_bit0 = 1u << 16 | 1u, well_requests = 0xaaaaaaaa;
    road_names names(gpu);
    std::map<vmod::u32, vmod::u32> ack_of;  // forcewake request register -> its acknowledgement
    for (const sim::gpu::fw_domain& d : sim::gpu::forcewake_domains(gpu.hw()))
        ack_of[d.request] = d.ack;
    auto pll_enable = [](const std::string& n) {
        return n == "DPLL_ENABLE" || n == "TBT_PLL_ENABLE" || n == "MG_PLL_ENABLE" || n == "TC_PLL_ENABLE";
    };
    struct pending {
        vmod::u32 write_reg, read_reg, bits;  // done when a read of read_reg has bits set (0: all clear)
        vmod::u64 since;
    };
    std::map<vmod::u32, pending> polls;  // by thread
    std::map<vmod::u32, vmod::u32> last;
    std::vector<road_span> spans;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        vmod::u32 before = last[a.offset];
        last[a.offset] = a.value;
        auto p = polls.find(a.tid);
        if (!a.write) {
            if (p != polls.end() && a.offset == p->second.read_reg) {
                vmod::u32 bits = p->second.bits;
                if (bits ? (a.value & bits) == bits : a.value == 0) {
                    spans.push_back({p->second.since, a.time_ns, a.tid});
                    polls.erase(p);
                }
            }
            continue;
        }
        if (p != polls.end() && a.offset != p->second.write_reg)
            polls.erase(p);
        const std::string& n = names.name(a.offset);
        vmod::u32 newly = a.value & ~before;
        auto fw = ack_of.find(a.offset);
        if (n == "GEN6_GDRST" && a.value)
            polls[a.tid] = {a.offset, a.offset, 0, a.time_ns};
        else if (fw != ack_of.end() && (a.value & mask_bit0) == mask_bit0)
            polls[a.tid] = {a.offset, fw->second, 1, a.time_ns};
        else if (n == "PWR_WELL_CTL" && (newly & well_requests))
            polls[a.tid] = {a.offset, a.offset, (newly & well_requests) >> 1, a.time_ns};
        else if (n == "RING_RESET_CTL" && (a.value & mask_bit0) == mask_bit0)
            polls[a.tid] = {a.offset, a.offset, sim::gpu::gtreg::reset_ready, a.time_ns};
        else if (pll_enable(n) && (newly & sim::gpu::dreg::pll_power_enable))
            polls[a.tid] = {a.offset, a.offset, sim::gpu::dreg::pll_power_state, a.time_ns};
    }
    return spans;
}

// A register's name in the model, or its offset when it has none.
std::string road_reg_name(sim::gpu::intel_gpu& gpu, vmod::u32 offset)
{
    std::string n = gpu.regs().name_of(offset);
    if (n.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%05x", offset);
        n = hex;
    }
    return n;
}

// The register the road accessed last up to `at`, passing over the
// interrupt passes (the interrupt registers, and the hotplug control
// register a south interrupt's pass reads and writes back right after the
// south IIR whatever the interrupt was, a GMBUS one included) and the
// dummy write of 0 to MI_MODE that precedes every register access on
// Ironlake (a masked register: the write changes nothing): what a sleep
// followed or a busy wait polls.
std::pair<std::string, road_reg> road_last_step(sim::gpu::intel_gpu& gpu, road_names& names, vmod::u64 at)
{
    const std::vector<sim::gpu::reg_access>& trace = gpu.regs().trace();
    auto it = std::upper_bound(trace.begin(), trace.end(), at,
                               [](vmod::u64 t, const sim::gpu::reg_access& a) { return t < a.time_ns; });
    while (it != trace.begin()) {
        --it;
        road_reg kind = names.kind(it->offset);
        std::string name = road_reg_name(gpu, it->offset);
        if (names.dummy_write(*it))
            continue;
        if (name == "PCH_PORT_HOTPLUG") {
            auto before = it;
            while (before != trace.begin() && (before->offset == it->offset || names.dummy_write(*before)))
                --before;
            if (road_reg_name(gpu, before->offset).find("IIR") != std::string::npos)
                continue;
        }
        if (kind != road_reg::master_irq && name.find("IIR") == std::string::npos &&
            name.find("IER") == std::string::npos && name.find("IMR") == std::string::npos)
            return {name, kind};
    }
    return {"no access", road_reg::other};
}

// Where the loading thread slept or waited on the road, beyond its polls
// for the threads it started: every sleep of 1 ms or more in the host's
// calls, named by the register the road accessed last before it began
// (the tick's interrupt passes aside), summed per name, and the time it
// ran named by the register it accessed last; the largest become the
// run's label. Three of them count in the sum, measured here:
// - "tick_sleeps": sleeps that ran to their deadline (Delay, an event
//   wait nobody signalled): the sleeps the steps prescribe (a 5 ms sleep
//   is two ticks) and the sleeps between a poll's reads; none that begins
//   inside the panel's power sequence (from its first sequencer write to
//   the backlight's enable), the OUI settle time or a thread start, which
//   their own terms count; on a DSI panel's machine those beyond the DSI
//   terms (the sequences' delays of 10 ms or more, the power-on delay and
//   the power cycle are sleeps);
// - "frame_waits": the waits for a vertical blank the steps ask for (a
//   wait that begins right after a read of a pipe's frame counter, or of
//   its frame time stamp where the scanline comes from it, or one that a
//   pipe's vertical blank ends: the vblank interrupt woke it, as in the TV
//   encoder's sense and the older pipes' enable and disable, display
//   version 2 having no frame counter), before the plane that shows the
//   picture is armed (the limit counts that frame);
// - "bitbang_io": I2C transfers bit-banged through the GPIO pins (the DVO
//   and SDVO encoders' buses) at the bit algorithm's pace: each run of
//   GPIO pin accesses with less than 1 ms between them;
// - "pll_warmup": the busy waits of 150 us that the pipe PLLs of the
//   older families (DPLL) want after each read-back of their control
//   while they are switched on: a pause of 150 us up to a tick after a
//   read of a DPLL counts 150 us.
struct road_rest {
    vmod::u64 tick_sleeps_ns = 0, frame_waits_ns = 0, bitbang_io_ns = 0, pll_warmup_ns = 0, worker_start_ns = 0;
    vmod::u64 settle_ns = 0;
    std::string label;
    // Every stretch the terms count, the limit's placed stretches and the
    // terms before these included.
    road_windows counted;
    vmod::u64 total() const
    {
        return tick_sleeps_ns + frame_waits_ns + bitbang_io_ns + pll_warmup_ns + worker_start_ns + settle_ns;
    }
};

// The loader's waits for work that a work queue's worker runs while that
// worker, or a thread it comes from, is still being made: a queue's
// workers are created on demand, a worker that takes an item with more
// queued makes another one before it runs its own, and every creation
// polls in one-tick Delay(1) steps: for the new thread's claim of the
// hand-off word, and before that, while another creation holds the word,
// for its release. The thread that ended a wait (the one that raised its
// event, not an interrupt) names the work; counted is the part of the wait
// in which that thread or one of its creators was being made, or that
// thread was making one: each such creation from its call to the end of
// its creator's poll for the claim, and within the creator's Delays just
// before the call, the other creations then in progress. `skip`: stretches
// counted already.
road_windows road_worker_start_windows(const sim::machine& m, vmod::u32 loader_tid, vmod::u64 until,
                                       const road_windows& skip)
{
    const std::vector<sim::machine::thread_start_record>& starts = m.thread_starts();
    std::map<vmod::u32, vmod::u32> creator_of;
    for (const sim::machine::thread_start_record& t : starts)
        creator_of[t.tid] = t.creator_tid;
    auto window = [](const sim::machine::thread_start_record& t) {
        return std::make_pair<vmod::u64, vmod::u64>(t.created_ns, t.created_ns + t.creator_wait_ns);
    };
    road_windows w;
    for (const sim::machine::sleep_record& s : m.sleeps()) {
        if (s.tid != loader_tid || s.ran_out || !s.waker_tid || s.began_ns >= until)
            continue;
        std::set<vmod::u32> made{s.waker_tid};
        for (auto it = creator_of.find(s.waker_tid); it != creator_of.end() && made.insert(it->second).second;)
            it = creator_of.find(it->second);
        road_windows cover;
        for (const sim::machine::thread_start_record& t : starts) {
            if (!made.count(t.tid) && t.creator_tid != s.waker_tid)
                continue;
            cover.push_back(window(t));
            vmod::u64 polled = t.created_ns - t.handoff_wait_ns;
            for (const sim::machine::thread_start_record& other : starts) {
                auto [a, b] = window(other);
                if (&other != &t && b > polled && a < t.created_ns)
                    cover.push_back({std::max<vmod::u64>(a, polled), std::min<vmod::u64>(b, t.created_ns)});
            }
        }
        road_windows own = road_minus(cover, skip, s.began_ns, std::min<vmod::u64>(s.ended_ns, until));
        w.insert(w.end(), own.begin(), own.end());
    }
    return w;
}

// The stretches the panel's terms count already: from the first write of
// a panel sequencer to the backlight's enable, and the OUI settle time.
std::vector<std::pair<vmod::u64, vmod::u64>> road_panel_windows(sim::gpu::intel_gpu& gpu, const std::string& output,
                                                                vmod::u64 until)
{
    namespace dreg = sim::gpu::dreg;
    std::vector<std::pair<vmod::u64, vmod::u64>> w;
    road_names names(gpu);
    vmod::u64 first = 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        if (!a.write || names.kind(a.offset) != road_reg::pp_control)
            continue;
        if (!first)
            first = a.time_ns;
        if (a.value & dreg::pp_backlight) {
            w.push_back({first, a.time_ns});
            first = 0;
            break;
        }
    }
    if (first)
        w.push_back({first, until});
    for (const sim::aux_log::entry& e : gpu.traffic().entries()) {
        auto req = sim::aux_request::parse(e.request);
        if (e.at_ns <= until && e.channel == output && req && req->command == sim::aux::native_write &&
            req->address == 0x300)
            w.push_back({e.at_ns, e.at_ns + road_oui_settle_ns + 2 * road_tick_ns});
    }
    return w;
}

// The pipe PLLs' warm-up waits before `until` (see road_rest), with the
// thread that read the PLL.
std::vector<road_span> road_pll_warmup_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    constexpr vmod::u64 warmup_ns = 150'000;
    const std::vector<sim::gpu::reg_access>& trace = gpu.regs().trace();
    road_names names(gpu);
    std::vector<road_span> spans;
    for (size_t i = 0; i + 1 < trace.size() && trace[i + 1].time_ns <= until; i++) {
        const sim::gpu::reg_access& a = trace[i];
        if (a.write)
            continue;
        vmod::u64 pause = trace[i + 1].time_ns - a.time_ns;
        if (names.name(a.offset) == "DPLL" && pause >= warmup_ns && pause < road_tick_ns)
            spans.push_back({a.time_ns, a.time_ns + warmup_ns, a.tid});
    }
    return spans;
}

// The short busy waits the enable steps prescribe right after a register
// access (see road_rest): after the loader's write to `reg` that matches,
// the pause to its next access, or to the one after the write's posting
// read (a read of the same register right after it), counted up to `ns`.
// A write matches by the bits it sets (`sets`: clear before, set now;
// with `again` a write that finds them set already), the bits its value
// has (`with`) and has not (`without`); `read_after` instead names the
// loader's first read of `reg` (with `sets` clear in the value read) after
// a write of `after_reg` setting `after_bits`, which begins the wait; with
// `after_reg` alone a write matches only where the loader's last write of
// `after_reg` had `after_bits`. `then_same`: only where the loader's next
// access reads the same register again; `pch`: only beside that PCH;
// `then_sets`: instead a read that shows `sets` clear, where the loader's
// next access writes the same register with them set. The first matching
// row wins.
struct road_settle {
    const char* reg;
    vmod::u32 sets, with, without;
    vmod::u64 ns;
    bool again = false, read_after = false;
    const char* after_reg = nullptr;
    vmod::u32 after_bits = 0;
    bool then_same = false;
    sim::gpu::pch_kind pch = sim::gpu::pch_kind::none;
    bool then_sets = false;
};

constexpr road_settle road_settles[] = {
    // The FDI auto-training of port E (HASWELL, BROADWELL): the receiver's
    // PLL with the normal pattern's bit, 220 us; each try's buffer enable,
    // 600 us, and receiver enable with auto training, 30 us.
    {"FDI_RX_CTL", 1u << 13, 1u << 6, 0, 220'000},
    {"DDI_BUF_CTL", 1u << 31, 0, 0, 600'000, false, false, "DP_TP_CTL", 1u << 15},
    {"FDI_RX_CTL", 1u << 31, 1u << 10, 0, 30'000},
    // The FDI PLLs of the PCH family: receiver PLL 200 us, its clock
    // select 200 us, transmitter PLL 100 us.
    {"FDI_RX_CTL", 1u << 13, 0, 0, 200'000},
    {"FDI_RX_CTL", 1u << 4, 0, 1u << 6, 200'000},
    {"FDI_TX_CTL", 1u << 14, 0, 0, 100'000},
    // The manual trainings of IRONLAKE and SANDYBRIDGE: 150 us after the
    // lock interrupts' unmask, after the enable with pattern 1 and after
    // pattern 2 (bits 29:28 = 1, or 9:8 = 1 on a CPT PCH); the
    // IVYBRIDGE training's waits of 1 and 2 us (bit 11) are left out.
    {"FDI_RX_IMR", 0, 0, 0, 150'000, true},
    {"FDI_RX_CTL", 1u << 31, 0, 1u << 11 | 1u << 10, 150'000},
    {"FDI_RX_CTL", 1u << 28, 0, 1u << 29, 150'000},
    {"FDI_RX_CTL", 1u << 8, 0, 1u << 9 | 1u << 11, 150'000},
    // The link's switch to the normal pattern: 1000 us.
    {"FDI_RX_CTL", 1u << 6, 0, 0, 1'000'000},
    // The PCH DPLL: 150 us after the enable, 200 us after the write again.
    {"PCH_DPLL", 1u << 31, 0, 0, 150'000},
    {"PCH_DPLL", 1u << 31, 0, 0, 200'000, true},
    // The PCH reference clock's set-up: 200 us after each write.
    {"PCH_DREF_CONTROL", 0, 0, 0, 200'000, true},
    // The CPU eDP port's PLL (IRONLAKE to IVYBRIDGE): 500 us after the
    // frequency's write, 200 us after the PLL's enable (bit 14).
    {"DP_A", 1u << 14, 0, 0, 200'000},
    {"DP_A", 0, 0, 1u << 31 | 1u << 14, 500'000, true},
    // The stuck-pipe check beside a CPT PCH after the pipe's enable: a
    // scanline read, 500 us, then the polls of the scanline.
    {"PIPEDSL", 0, 0, 0, 500'000, false, true, "PIPECONF", 1u << 31, true, sim::gpu::pch_kind::cpt},
    // IRONLAKE's GT frequency control in software mode: once the command
    // is no longer busy (MEMSWCTL bit 12), 1 ms.
    {"MEMSWCTL", 1u << 12, 0, 0, 1'000'000, false, true, "MEMMODECTL", 1u << 14},
    // The GT reset's pulse (GEN6_GDRST, version 6 on): 50 us after the read
    // that shows the domains out of reset.
    {"GEN6_GDRST", ~0u, 0, 0, 50'000, false, true, "GEN6_GDRST", ~0u},
    // The legacy VGA plane's disable: the screen is blanked through the VGA
    // sequencer, 300 us, then the plane is switched off.
    {"VGACNTRL", 1u << 31, 0, 0, 300'000, false, false, nullptr, 0, false, sim::gpu::pch_kind::none, true},
};

// The loader's settle waits before `until` (road_settles), as windows of
// the road from the access that begins each.
road_windows road_settle_windows(sim::gpu::intel_gpu& gpu, vmod::u32 loader_tid, vmod::u64 until)
{
    const std::vector<sim::gpu::reg_access>& trace = gpu.regs().trace();
    road_names names(gpu);
    std::map<vmod::u32, vmod::u32> last;  // each register's value at its last access
    std::map<std::string, vmod::u32> last_write;  // the loader's last write per register name
    std::set<const road_settle*> armed;  // read_after rows whose write came
    sim::gpu::pch_kind pch = gpu.layout() ? gpu.layout()->pch : sim::gpu::pch_kind::none;
    // The loader's next access after index i, passing over Ironlake's
    // dummy MI_MODE write before every access.
    auto next = [&](size_t i) {
        for (size_t j = i + 1; j < trace.size(); j++)
            if (trace[j].tid == loader_tid && !names.dummy_write(trace[j]))
                return j;
        return trace.size();
    };
    road_windows w;
    for (size_t i = 0; i < trace.size() && trace[i].time_ns <= until; i++) {
        const sim::gpu::reg_access& a = trace[i];
        auto seen = last.find(a.offset);
        vmod::u32 before = seen == last.end() ? 0 : seen->second;
        last[a.offset] = a.value;
        if (a.tid != loader_tid)
            continue;
        const std::string& n = names.name(a.offset);
        const road_settle* hit = nullptr;
        for (const road_settle& r : road_settles) {
            if (n != r.reg || (r.pch != sim::gpu::pch_kind::none && r.pch != pch))
                continue;
            if (r.then_same) {
                size_t j = next(i);
                if (a.write || j >= trace.size() || trace[j].write || trace[j].offset != a.offset)
                    continue;
            }
            if (r.then_sets) {
                size_t j = next(i);
                if (a.write || (a.value & r.sets) || j >= trace.size() || !trace[j].write ||
                    trace[j].offset != a.offset || (trace[j].value & r.sets) != r.sets)
                    continue;
                hit = &r;
                break;
            }
            if (r.read_after) {
                if (!a.write && armed.count(&r) && !(a.value & r.sets)) {
                    armed.erase(&r);
                    hit = &r;
                    break;
                }
                continue;
            }
            if (!a.write || (a.value & r.with) != r.with || (a.value & r.without))
                continue;
            bool set_now = (a.value & r.sets) == r.sets;
            bool was_set = (before & r.sets) == r.sets;
            if (!set_now || (r.again ? !was_set && r.sets : was_set))
                continue;
            if (r.after_reg && !(last_write[r.after_reg] & r.after_bits))
                continue;
            hit = &r;
            break;
        }
        if (a.write) {
            last_write[n] = a.value;
            for (const road_settle& r : road_settles)
                if (r.read_after && n == r.after_reg && (a.value & r.after_bits) && !(before & r.after_bits))
                    armed.insert(&r);
        }
        if (!hit)
            continue;
        size_t from = i, j = next(i);
        if (a.write && j < trace.size() && !trace[j].write && trace[j].offset == a.offset) {
            from = j;
            j = next(j);
        }
        if (j >= trace.size() || trace[j].time_ns > until)
            continue;
        vmod::u64 at = trace[from].time_ns, pause = trace[j].time_ns - at;
        w.push_back({at, at + std::min(pause, hit->ns)});
    }
    return w;
}

// The I2C transfers bit-banged through the GPIO pins before `until` (see
// road_rest), each thread's runs, with the thread.
std::vector<road_span> road_bitbang_spans(sim::gpu::intel_gpu& gpu, vmod::u64 until)
{
    constexpr vmod::u64 gap_ns = 1'000'000;
    road_names names(gpu);
    std::map<vmod::u32, std::pair<vmod::u64, vmod::u64>> runs;  // by thread: first and last access
    std::vector<road_span> spans;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        if (names.name(a.offset).rfind("GPIO_CTL", 0) != 0)
            continue;
        auto it = runs.find(a.tid);
        if (it != runs.end() && a.time_ns - it->second.second >= gap_ns) {
            spans.push_back({it->second.first, it->second.second, a.tid});
            runs.erase(it);
            it = runs.end();
        }
        if (it == runs.end())
            runs[a.tid] = {a.time_ns, a.time_ns};
        else
            it->second.second = a.time_ns;
    }
    for (auto& [tid, run] : runs)
        spans.push_back({run.first, run.second, tid});
    return spans;
}

road_rest road_rest_of(sim::gpu::intel_gpu& gpu, const sim::machine& m, vmod::u32 loader_tid, vmod::u64 until,
                       const std::string& output, const road_limit& l, vmod::u64 power_cycle_ns,
                       const std::map<std::string, vmod::u64>& running_at, const std::vector<vmod::u64>& vblanks,
                       const road_windows& counted_before)
{
    road_rest r;
    road_names names(gpu);
    std::map<std::string, vmod::u64> by_name;
    for (auto& [name, ns] : running_at)
        if (ns >= 1'000'000)
            by_name["running at " + name] = ns;
    road_windows starts = road_loader_starts(m, loader_tid), counted;
    if (l.aux_t1_t3_ns || l.t1_t3_ns || l.t8_ns || l.cycle_ns)
        counted = road_panel_windows(gpu, output, until);
    auto within = [](const std::vector<std::pair<vmod::u64, vmod::u64>>& windows, vmod::u64 at) {
        for (auto [from, to] : windows)
            if (at >= from && at < to)
                return true;
        return false;
    };
    // The last arm of a plane before the picture.
    vmod::u64 armed = 0;
    for (const sim::gpu::reg_access& a : gpu.regs().trace())
        if (a.time_ns <= until && a.write && names.kind(a.offset) == road_reg::plane_surf)
            armed = a.time_ns;
    bool dsi = l.dsi;
    road_windows slept;  // the sleeps and frame waits counted here
    for (const sim::machine::sleep_record& s : m.sleeps()) {
        if (s.tid != loader_tid || s.began_ns >= until || within(starts, s.began_ns))
            continue;
        vmod::u64 ns = std::min<vmod::u64>(s.ended_ns, until) - s.began_ns;
        std::string name = road_last_step(gpu, names, s.began_ns).first;
        bool counted_already = within(counted, s.began_ns);
        // What the terms before count of the sleep counts once.
        road_windows own_w = road_minus({{s.began_ns, s.began_ns + ns}}, counted_before, s.began_ns, s.began_ns + ns);
        vmod::u64 own = road_length(own_w);
        if (s.ran_out && !counted_already) {
            r.tick_sleeps_ns += own;
            slept.insert(slept.end(), own_w.begin(), own_w.end());
        }
        auto vbl = std::upper_bound(vblanks.begin(), vblanks.end(), s.ended_ns);
        bool woken_by_vblank = vbl != vblanks.begin() && s.ended_ns - *(vbl - 1) <= road_vblank_wake_ns;
        bool frame = name.find("FRMCOUNT") != std::string::npos || name.find("PIPEFRAME") != std::string::npos ||
                     name.find("FRMTMSTMP") != std::string::npos || woken_by_vblank;
        if (!s.ran_out && frame && s.began_ns < armed && !counted_already) {
            r.frame_waits_ns += own;
            slept.insert(slept.end(), own_w.begin(), own_w.end());
        }
        if (ns >= 1'000'000)
            by_name[std::string(s.ran_out ? "sleep" : "wait") + " after " + name] += ns;
    }
    // A DSI panel's sequence delays, power-on delay and power cycle are
    // sleeps of the enable too: the rest beyond them counts.
    if (dsi) {
        vmod::u64 terms = l.dsi_sleep_ns + power_cycle_ns;
        r.tick_sleeps_ns = r.tick_sleeps_ns > terms ? r.tick_sleeps_ns - terms : 0;
    }
    // Then, each outside the stretches counted before (the loader's thread
    // starts, the panel's stretches and prescribed waits, the transfers on
    // the loader's road, the sleeps and frame waits above) and outside the
    // terms before it: the bit-banged transfers and the PLL warm-ups on the
    // loader's road, the settle waits, the worker starts.
    road_windows skip = counted_before;
    skip.insert(skip.end(), slept.begin(), slept.end());
    r.bitbang_io_ns = road_share_once(road_bitbang_spans(gpu, until), m, loader_tid, until, skip);
    r.pll_warmup_ns = road_share_once(road_pll_warmup_spans(gpu, until), m, loader_tid, until, skip);
    road_windows settles = road_minus(road_settle_windows(gpu, loader_tid, until), skip, 0, until);
    r.settle_ns = road_length(settles);
    skip.insert(skip.end(), settles.begin(), settles.end());
    road_windows workers = road_worker_start_windows(m, loader_tid, until, skip);
    r.worker_start_ns = road_length(workers);
    skip.insert(skip.end(), workers.begin(), workers.end());
    r.counted = road_merged(skip);
    std::vector<std::pair<std::string, vmod::u64>> top(by_name.begin(), by_name.end());
    std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; });
    char ms[32];
    for (size_t i = 0; i < top.size() && i < 5; i++) {
        std::snprintf(ms, sizeof ms, " %.0f ms", top[i].second / 1e6);
        r.label += (i ? ", " : "") + top[i].first + ms;
    }
    return r;
}

// What the register accesses in (from, until] need at least, and the
// registers accessed most. `start` gives a register's value at `from`.
struct road_regs {
    vmod::u64 accesses = 0, writes_needed = 0, polls = 0;
    std::vector<std::pair<vmod::u32, vmod::u32>> top;  // (offset, accesses), most first
    vmod::u64 minimum() const { return writes_needed + polls; }
};

road_regs road_count_regs(const std::vector<sim::gpu::reg_access>& trace, size_t first, vmod::u64 until,
                          const std::function<vmod::u32(vmod::u32)>& start)
{
    road_regs r;
    std::map<vmod::u32, vmod::u32> last_written, per_reg, reads_since_write;
    for (size_t i = first; i < trace.size() && trace[i].time_ns <= until; i++) {
        const sim::gpu::reg_access& a = trace[i];
        r.accesses++;
        per_reg[a.offset]++;
        if (a.write) {
            last_written[a.offset] = a.value;
            // A write ends every poll in progress.
            for (auto& [offset, n] : reads_since_write)
                r.polls += n >= 2;
            reads_since_write.clear();
        } else {
            reads_since_write[a.offset]++;
        }
    }
    for (auto& [offset, n] : reads_since_write)
        r.polls += n >= 2;
    for (auto& [offset, value] : last_written)
        r.writes_needed += value != start(offset);
    r.top.assign(per_reg.begin(), per_reg.end());
    size_t n = std::min<size_t>(10, r.top.size());
    std::partial_sort(r.top.begin(), r.top.begin() + static_cast<long>(n), r.top.end(),
                      [](auto& x, auto& y) { return x.second > y.second; });
    r.top.resize(n);
    return r;
}

void road_print_counts(const char* name, const char* what, const road_regs& r)
{
    std::fprintf(stderr, "%s: %s: %llu accesses, minimum %llu (%llu writes, %llu polls)\n", name, what,
                 static_cast<unsigned long long>(r.accesses), static_cast<unsigned long long>(r.minimum()),
                 static_cast<unsigned long long>(r.writes_needed), static_cast<unsigned long long>(r.polls));
}

// The ten registers accessed most, with their names.
void road_print_top(const char* name, const char* what, sim::gpu::intel_gpu& gpu, const road_regs& r)
{
    for (auto& [offset, count] : r.top)
        std::fprintf(stderr, "%s: %s:   0x%05x %-24s %u\n", name, what, offset, gpu.regs().name_of(offset).c_str(),
                     count);
}

// The five longest pauses between register accesses before `until`, and
// the access each ends with.
void road_print_gaps(const char* name, sim::gpu::intel_gpu& gpu, vmod::u64 from, vmod::u64 until)
{
    struct gap {
        vmod::u64 ns, at;
        vmod::u32 offset, value;
        bool write;
    };
    std::vector<gap> gaps;
    vmod::u64 prev = from;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        gaps.push_back({a.time_ns - prev, a.time_ns, a.offset, a.value, a.write});
        prev = a.time_ns;
    }
    gaps.push_back({until - prev, until, 0, 0, false});
    road_names names(gpu);
    for (const sim::gpu::reg_access& a : gpu.regs().trace())
        if (a.write && a.time_ns <= until &&
            (names.kind(a.offset) == road_reg::pp_control || names.kind(a.offset) == road_reg::pp_on))
            std::fprintf(stderr, "%s: panel power write 0x%05x = 0x%08x at %.3f ms\n", name, a.offset, a.value,
                         a.time_ns / 1e6);
    // The time spent in each 100 ms of the road, by accesses: where the
    // module waits, and on which register it polls.
    for (vmod::u64 slot = from / 100'000'000; slot * 100'000'000 < until; slot++) {
        vmod::u32 count = 0, top = 0, top_count = 0;
        std::vector<std::pair<vmod::u32, vmod::u32>> per;
        for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
            if (a.time_ns / 100'000'000 != slot)
                continue;
            count++;
            auto it = std::find_if(per.begin(), per.end(), [&](auto& p) { return p.first == a.offset; });
            if (it == per.end())
                per.push_back({a.offset, 1});
            else
                it->second++;
        }
        for (auto& p : per)
            if (p.second > top_count)
                top = p.first, top_count = p.second;
        std::fprintf(stderr, "%s: %4llu ms: %u accesses, most 0x%05x (%u)\n", name,
                     static_cast<unsigned long long>(slot * 100), count, top, top_count);
    }
    // With ROAD_TRACE=MS: every access from MS ms of virtual time on.
    if (const char* from_ms = std::getenv("ROAD_TRACE")) {
        vmod::u64 t = std::strtoull(from_ms, nullptr, 10) * 1'000'000;
        for (const sim::gpu::reg_access& a : gpu.regs().trace())
            if (a.time_ns >= t && a.time_ns <= until)
                std::fprintf(stderr, "%s: %.3f ms %s 0x%05x %-22s 0x%08x thread %u\n", name, a.time_ns / 1e6,
                             a.write ? "W" : "R", a.offset, gpu.regs().name_of(a.offset).c_str(), a.value, a.tid);
    }
    // Every pause longer than 1 ms, in order, with the access before it.
    const std::vector<sim::gpu::reg_access>& trace = gpu.regs().trace();
    for (size_t i = 1; i < trace.size() && trace[i].time_ns <= until; i++)
        if (trace[i].time_ns - trace[i - 1].time_ns > 1'000'000)
            std::fprintf(stderr, "%s: pause %.3f ms at %.3f ms after %s 0x%05x, before %s 0x%05x = 0x%08x\n", name,
                         (trace[i].time_ns - trace[i - 1].time_ns) / 1e6, trace[i - 1].time_ns / 1e6,
                         trace[i - 1].write ? "write" : "read", trace[i - 1].offset, trace[i].write ? "write" : "read",
                         trace[i].offset, trace[i].value);
    size_t n = std::min<size_t>(5, gaps.size());
    std::partial_sort(gaps.begin(), gaps.begin() + static_cast<long>(n), gaps.end(),
                      [](const gap& a, const gap& b) { return a.ns > b.ns; });
    for (size_t i = 0; i < n; i++)
        std::fprintf(stderr, "%s: %.3f ms before %s 0x%05x = 0x%08x at %.3f ms\n", name, gaps[i].ns / 1e6,
                     gaps[i].write ? "write" : "read", gaps[i].offset, gaps[i].value, gaps[i].at / 1e6);
}

using road_clock = std::chrono::steady_clock;

struct road_run {
    std::unique_ptr<sim::machine> machine;
    sim::gpu::intel_gpu* gpu = nullptr;
    vmod::u64 entry_ns = 0, picture_ns = 0;
    // Host time at the entry and at the picture: wall and the simulator's own.
    road_clock::time_point wall_entry, wall_picture;
    vmod::u64 sim_entry = 0, sim_picture = 0;
    vmod::u32 loader_tid = 0;
    bool ok = false;
    std::string dark;  // why the output showed nothing at the last look
    // What the loading thread did at each look, and for how long: running
    // (or ready to), sleeping in ticks (Delay, or an event without a note),
    // or waiting with the module's own note of what for (a completion, a
    // wait queue, a mutex); "returned" once the entry came back.
    std::map<std::string, vmod::u64> loader_states;
    std::map<std::string, vmod::u64> running_at;  // running time by the register accessed last
    std::vector<vmod::u64> vblanks;                // every pipe's vertical blanks, in time order
    // With ROAD_PROFILE: the loading thread's charged time up to the
    // picture, by kind (host export, processor operation, device access)
    // with the number of charges, and every thread's stretches of running
    // between two blocks or switches.
    struct stretch {
        vmod::u64 begin_ns = 0, end_ns = 0;
        std::string thread;
        std::map<std::string, vmod::u64> kinds;
    };
    std::map<vmod::u32, size_t> open_stretch;
    std::map<std::string, std::pair<vmod::u64, vmod::u64>> loader_costs;
    std::vector<stretch> loader_stretches;
    double sim_ns() const { return static_cast<double>(sim_picture - sim_entry); }
    double module_ns() const
    {
        return std::chrono::duration<double, std::nano>(wall_picture - wall_entry).count() - sim_ns();
    }
};

// Boots `name` and runs it until `output` shows a picture.
void road_boot(road_run& run, const char* name, const std::string& output, bool trace_reads)
{
    run.machine = std::make_unique<sim::machine>(*sim::named_machine(name));
    sim::machine& m = *run.machine;
    run.gpu = sim::gpu::find_gpu(m);
    if (!run.gpu || !run.gpu->display()) {
        run.dark = "the model has no display on this machine";
        return;
    }
    run.gpu->regs().record_trace(true, !trace_reads);
    m.record_sleeps(true);
    run.gpu->display()->on_vblank([&run, &m](vmod::u32) { run.vblanks.push_back(m.now_ns()); });
    // The poller re-arms itself until the picture shows; it owns itself so
    // that an armed one outlives this frame harmlessly.
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    // A picture the firmware left counts only once the driver armed a plane
    // of its own.
    auto names = std::make_shared<road_names>(*run.gpu);
    auto scanned = std::make_shared<size_t>(0);
    auto armed = std::make_shared<bool>(false);
    // With ROAD_LOG set: the module's messages with the virtual time they
    // reached the board by (the look's resolution).
    auto board_seen = std::make_shared<size_t>(0);
    bool echo_log = std::getenv("ROAD_LOG") != nullptr;
    *poll = [&run, &m, output, self, names, scanned, armed, board_seen, echo_log] {
        if (run.picture_ns)
            return;
        if (echo_log) {
            const std::string& text = m.debug_board().text();
            for (size_t nl; (nl = text.find('\n', *board_seen)) != std::string::npos; *board_seen = nl + 1)
                std::fprintf(stderr, "%10.3f ms %s\n", m.now_ns() / 1e6,
                             text.substr(*board_seen, nl - *board_seen).c_str());
        }
        {
            const sim::thread* t = m.sched().by_tid_const(run.loader_tid);
            std::string what = "returned";
            if (t && t->state != sim::thread_state::dead)
                what = t->state != sim::thread_state::blocked ? "running"
                       : t->note.what                         ? t->note.what
                                                              : "sleep";
            run.loader_states[what] += road_poll_ns;
            // Running: named by the register accessed last (a busy wait's
            // poll, or the step that computes).
            if (what == "running")
                run.running_at[road_last_step(*run.gpu, *names, m.now_ns()).first] += road_poll_ns;
        }
        const std::vector<sim::gpu::reg_access>& trace = run.gpu->regs().trace();
        for (; *scanned < trace.size() && !*armed; ++*scanned)
            *armed = trace[*scanned].write && names->kind(trace[*scanned].offset) == road_reg::plane_surf;
        sim::gpu::monitor_view view = run.gpu->monitor(output);
        run.dark = !*armed ? "no plane armed by the driver" : view.dark;
        if (*armed && view.picture &&
            run.gpu->display()->armed_planes_latched(static_cast<vmod::u32>(view.pipe))) {
            run.picture_ns = m.now_ns();
            run.wall_picture = road_clock::now();
            run.sim_picture = sim::machine::sim_cpu_ns();
            return;
        }
        if (auto p = self.lock())
            m.schedule_in(road_poll_ns, [p] { (*p)(); });
    };
    m.schedule_in(road_poll_ns, [poll] { (*poll)(); });
    // ROAD_PROFILE_FROM=<ms>: every thread's charges from then on, for
    // 1 ms, as runs of one kind.
    vmod::u64 trace_from = 0;
    if (const char* from = std::getenv("ROAD_PROFILE_FROM"))
        trace_from = static_cast<vmod::u64>(std::strtod(from, nullptr) * 1e6);
    if (std::getenv("ROAD_PROFILE"))
        m.sched().on_cost([&run, trace_from](const sim::thread* t, const char* kind, vmod::u64 cost, vmod::u64 at) {
            if (!t || run.picture_ns)
                return;
            if (trace_from && at >= trace_from && at < trace_from + 1'000'000) {
                static std::string last_kind;
                static vmod::u32 last_tid = 0, count = 0;
                static vmod::u64 began = 0;
                if (kind != last_kind || t->tid != last_tid) {
                    if (count)
                        std::fprintf(stderr, "    %10.3f ms %-8s %-20s x%u\n", began / 1e6,
                                     run.machine->sched().by_tid_const(last_tid)->name.c_str(), last_kind.c_str(), count);
                    last_kind = kind;
                    last_tid = t->tid;
                    count = 0;
                    began = at;
                }
                count++;
            }
            if (t->tid == run.loader_tid) {
                auto& c = run.loader_costs[kind];
                c.first += cost;
                c.second++;
            }
            auto [it, fresh] = run.open_stretch.try_emplace(t->tid, ~size_t(0));
            size_t& last = it->second;
            if (last == ~size_t(0) || run.loader_stretches[last].end_ns != at) {
                last = run.loader_stretches.size();
                run.loader_stretches.push_back({at, at, t->name, {}});
            }
            run.loader_stretches[last].end_ns = at + cost;
            run.loader_stretches[last].kinds[kind] += cost;
        });
    run.sim_entry = sim::machine::sim_cpu_ns();
    run.wall_entry = road_clock::now();
    auto r = m.run(
        [&] {
            run.entry_ns = m.now_ns();
            run.loader_tid = m.current_thread()->tid;
            (void)module_entry(1, std::getenv("ROAD_LOG"));
        },
        "loader");
    if (!r.ok)
        return;
    for (vmod::u64 waited = 0; !run.picture_ns && waited < road_give_up_ns; waited += road_chunk_ns)
        if (!m.run_for(road_chunk_ns).ok)
            return;
    run.ok = run.picture_ns != 0;
}

// ROAD_PROFILE: the loading thread's running time by kind, and every
// thread's stretches of running (between two blocks) of at least ROAD_PROFILE
// microseconds (200 when empty) with what they went to and the register
// accessed last before them and at their end.
void road_print_profile(const char* name, road_run& run)
{
    const char* env = std::getenv("ROAD_PROFILE");
    vmod::u64 min_ns = (env && *env ? std::strtoull(env, nullptr, 10) : 200) * 1000;
    auto top = [](const std::map<std::string, vmod::u64>& kinds, size_t n) {
        std::vector<std::pair<vmod::u64, std::string>> v;
        for (auto& [k, ns] : kinds)
            v.push_back({ns, k});
        std::sort(v.rbegin(), v.rend());
        std::string text;
        for (size_t i = 0; i < v.size() && i < n; i++)
            text += (i ? ", " : "") + v[i].second + " " + std::to_string(v[i].first / 1000) + " us";
        return text;
    };
    vmod::u64 total = 0;
    std::map<std::string, vmod::u64> by_kind;
    for (auto& [k, c] : run.loader_costs) {
        total += c.first;
        by_kind[k] = c.first;
    }
    std::fprintf(stderr, "%s: loader ran %.3f ms up to the picture\n", name, total / 1e6);
    std::vector<std::pair<vmod::u64, std::string>> v;
    for (auto& [k, ns] : by_kind)
        v.push_back({ns, k});
    std::sort(v.rbegin(), v.rend());
    for (auto& [ns, k] : v)
        if (ns >= 10'000)
            std::fprintf(stderr, "  %-28s %9.3f ms %8llu\n", k.c_str(), ns / 1e6,
                         static_cast<unsigned long long>(run.loader_costs[k].second));
    road_names names(*run.gpu);
    for (auto& s : run.loader_stretches)
        if (s.end_ns - s.begin_ns >= min_ns)
            std::fprintf(stderr, "  %9.3f ms +%7.3f ms %s after %s, ends at %s: %s\n", s.begin_ns / 1e6,
                         (s.end_ns - s.begin_ns) / 1e6, s.thread.c_str(), road_last_step(*run.gpu, names, s.begin_ns).first.c_str(),
                         road_last_step(*run.gpu, names, s.end_ns).first.c_str(), top(s.kinds, 5).c_str());
}

// The registers' power-on values: those of a fresh machine of the same
// name (the last run's machine must be gone).
std::map<vmod::u32, vmod::u32> road_power_on_values(const char* name, const std::vector<sim::gpu::reg_access>& trace)
{
    std::map<vmod::u32, vmod::u32> v;
    sim::machine fresh(*sim::named_machine(name));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(fresh);
    for (const sim::gpu::reg_access& a : trace)
        if (a.write && !v.count(a.offset))
            v[a.offset] = gpu ? gpu->regs().get(a.offset) : 0;
    return v;
}

// How many of them ROAD_GAPS prints (ROAD_UNCOUNTED=N: N, else 8).
size_t road_uncounted_lines()
{
    const char* n = std::getenv("ROAD_UNCOUNTED");
    return n ? std::strtoul(n, nullptr, 10) : 8;
}

// The stretches of the road no term counts (the limit's terms not placed
// on it aside: the PLL's lock, a DSI panel's sequences), the longest first,
// each by the register accessed last before it.
void road_print_uncounted(const char* name, sim::gpu::intel_gpu& gpu, vmod::u64 from, vmod::u64 until,
                          const road_windows& counted)
{
    road_windows open = road_minus({{from, until}}, counted, from, until);
    std::fprintf(stderr, "%s: not counted %.3f ms in %zu stretches\n", name, road_length(open) / 1e6, open.size());
    std::sort(open.begin(), open.end(), [](auto& a, auto& b) { return a.second - a.first > b.second - b.first; });
    road_names names(gpu);
    size_t lines = road_uncounted_lines();
    for (size_t i = 0; i < open.size() && i < lines; i++)
        std::fprintf(stderr, "%s:   %.3f ms at %.3f ms after %s\n", name, (open[i].second - open[i].first) / 1e6,
                     open[i].first / 1e6, road_last_step(gpu, names, open[i].first).first.c_str());
}

auto road_avg(double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); }

// The module's processor time beside the simulated hardware's for the same
// work (its device handlers, events and scan-out): "module_ms", "sim_ms"
// and "cpu_ratio" = module / simulator.
void road_cpu_counters(benchmark::State& state, double module_ns, double sim_ns)
{
    state.counters["module_ms"] = road_avg(module_ns / 1e6);
    state.counters["sim_ms"] = road_avg(sim_ns / 1e6);
    state.counters["cpu_ratio"] = sim_ns > 0 ? module_ns / sim_ns : 0;
}

void first_picture(benchmark::State& state, const char* name, const char* output)
{
    double virtual_ns = 0, limit_ns = 0, accesses = 0, minimum = 0, mmio_ns = 0, module_ns = 0, sim_ns = 0;
    double overlap_ns = 0;
    double prescribed_ns = 0, sink_io_ns = 0, crt_detect_ns = 0, pcode_ns = 0, handshake_ns = 0, rest_ns = 0;
    road_limit last;
    road_prescribed waits;
    road_rest rest;
    std::map<std::string, vmod::u64> loader_states;
    static std::map<std::string, bool> printed_for;
    bool& printed = printed_for[name];
    for (auto _ : state) {
        road_run run;
        road_boot(run, name, output, true);
        if (!run.ok) {
            state.SkipWithError(("the desktop output shows no picture: " + run.dark).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(run.wall_picture - run.wall_entry).count());
        last = road_waits(*run.gpu, output, run.picture_ns);
        road_limit_stretches(*run.gpu, run.picture_ns, last);
        waits = road_software_waits(*run.gpu, output, run.picture_ns, last, *run.machine, run.loader_tid);
        // The transfers and the hardware's cycles on the loader's road,
        // each stretch once: outside the loader's thread starts and the
        // panel's stretches, and each term outside those before it.
        road_windows skip = road_loader_starts(*run.machine, run.loader_tid);
        skip.insert(skip.end(), last.stretches.begin(), last.stretches.end());
        skip.insert(skip.end(), waits.stretches.begin(), waits.stretches.end());
        auto share = [&](const std::vector<road_span>& spans) {
            return road_share_once(spans, *run.machine, run.loader_tid, run.picture_ns, skip);
        };
        waits.sink_io_ns = share(road_sink_spans(*run.gpu, run.picture_ns));
        waits.crt_detect_ns = share(road_crt_detect_spans(*run.gpu, run.picture_ns));
        waits.pcode_ns = share(road_pcode_spans(*run.gpu, run.picture_ns));
        waits.handshake_ns = share(road_handshake_spans(*run.gpu, run.picture_ns));
        rest = road_rest_of(*run.gpu, *run.machine, run.loader_tid, run.picture_ns, output, last,
                            waits.power_cycle_ns, run.running_at, run.vblanks, skip);
        bool gaps = std::getenv("ROAD_GAPS") != nullptr && !printed;
        bool profile = std::getenv("ROAD_PROFILE") != nullptr && !printed;
        printed = true;
        if (gaps) {
            road_print_gaps(name, *run.gpu, run.entry_ns, run.picture_ns);
            road_limit steps;
            road_count_steps(*run.gpu, run.picture_ns, steps, name);
            std::fprintf(stderr, "%s: picture at %.3f ms\n", name, run.picture_ns / 1e6);

        }
        if (gaps)
            road_print_uncounted(name, *run.gpu, run.entry_ns, run.picture_ns, rest.counted);
        if (profile)
            road_print_profile(name, run);
        std::vector<sim::gpu::reg_access> trace = run.gpu->regs().trace();
        road_regs regs;
        {
            // The fresh machine for the power-on values needs the run's gone;
            // the top registers' names are taken before.
            road_regs probe = road_count_regs(trace, 0, run.picture_ns, [](vmod::u32) { return 0u; });
            if (gaps)
                road_print_top(name, "first_picture", *run.gpu, probe);
            run.machine.reset();
            std::map<vmod::u32, vmod::u32> power_on = road_power_on_values(name, trace);
            regs = road_count_regs(trace, 0, run.picture_ns, [&](vmod::u32 offset) { return power_on[offset]; });
        }
        if (gaps)
            road_print_counts(name, "first_picture", regs);
        virtual_ns += static_cast<double>(run.picture_ns - run.entry_ns);
        limit_ns += static_cast<double>(last.total());
        overlap_ns += static_cast<double>(last.overlap_ns);
        accesses += static_cast<double>(regs.accesses);
        minimum += static_cast<double>(regs.minimum());
        mmio_ns += static_cast<double>(regs.accesses * sim::named_machine(name)->mmio_cost_ns);
        module_ns += run.module_ns();
        sim_ns += run.sim_ns();
        prescribed_ns += static_cast<double>(waits.total());
        rest_ns += static_cast<double>(rest.total());
        loader_states = run.loader_states;
        sink_io_ns += static_cast<double>(waits.sink_io_ns);
        crt_detect_ns += static_cast<double>(waits.crt_detect_ns);
        pcode_ns += static_cast<double>(waits.pcode_ns);
        handshake_ns += static_cast<double>(waits.handshake_ns);
    }
    state.counters["virtual_ms"] = road_avg(virtual_ns / 1e6);
    state.counters["prescribed_ms"] = road_avg(prescribed_ns / 1e6);
    state.counters["sink_io_ms"] = road_avg(sink_io_ns / 1e6);
    state.counters["crt_detect_ms"] = road_avg(crt_detect_ns / 1e6);
    state.counters["pcode_ms"] = road_avg(pcode_ns / 1e6);
    state.counters["hw_acks_ms"] = road_avg(handshake_ns / 1e6);
    double accounted_ns =
        limit_ns - overlap_ns + prescribed_ns + sink_io_ns + crt_detect_ns + pcode_ns + handshake_ns + rest_ns;
    state.counters["limit_overlap_ms"] = road_avg(overlap_ns / 1e6);
    state.counters["accounted_ms"] = road_avg(accounted_ns / 1e6);
    state.counters["ratio_accounted"] = accounted_ns > 0 ? virtual_ns / accounted_ns : 0;
    state.counters["threads"] = waits.threads;
    state.counters["thread_start_ms"] = static_cast<double>(waits.thread_start_ns) / 1e6;
    state.counters["oui_settle_ms"] = static_cast<double>(waits.oui_settle_ns) / 1e6;
    state.counters["tick_rounding_ms"] = static_cast<double>(waits.tick_rounding_ns) / 1e6;
    state.counters["t8_rounding_ms"] = static_cast<double>(waits.t8_rounding_ns) / 1e6;
    for (auto& [what, ns] : loader_states) {
        std::string key = "loader_" + what + "_ms";
        std::replace(key.begin(), key.end(), ' ', '_');
        state.counters[key] = static_cast<double>(ns) / 1e6;
    }
    state.counters["power_cycle_ms"] = static_cast<double>(waits.power_cycle_ns) / 1e6;
    state.counters["cycle_margin_ms"] = static_cast<double>(waits.cycle_margin_ns) / 1e6;
    state.counters["tick_sleeps_ms"] = static_cast<double>(rest.tick_sleeps_ns) / 1e6;
    state.counters["frame_waits_ms"] = static_cast<double>(rest.frame_waits_ns) / 1e6;
    state.counters["bitbang_io_ms"] = static_cast<double>(rest.bitbang_io_ns) / 1e6;
    state.counters["pll_warmup_ms"] = static_cast<double>(rest.pll_warmup_ns) / 1e6;
    state.counters["settle_ms"] = static_cast<double>(rest.settle_ns) / 1e6;
    state.counters["worker_start_ms"] = static_cast<double>(rest.worker_start_ns) / 1e6;
    state.SetLabel(rest.label);
    state.counters["dsi_on_ms"] = static_cast<double>(last.dsi_on_ns) / 1e6;
    state.counters["dsi_sequences_ms"] = static_cast<double>(last.dsi_sequences_ns) / 1e6;
    state.counters["dsi_ready_ms"] = static_cast<double>(waits.dsi_ready_ns) / 1e6;
    state.counters["limit_ms"] = road_avg(limit_ns / 1e6);
    state.counters["ratio"] = limit_ns > 0 ? virtual_ns / limit_ns : 0;
    road_cpu_counters(state, module_ns, sim_ns);
    state.counters["reg_accesses"] = road_avg(accesses);
    state.counters["reg_minimum"] = road_avg(minimum);
    state.counters["reg_ratio"] = minimum > 0 ? accesses / minimum : 0;
    state.counters["mmio_ms"] = road_avg(mmio_ns / 1e6);
    state.counters["aux_t1_t3_ms"] = static_cast<double>(last.aux_t1_t3_ns) / 1e6;
    state.counters["t1_t3_ms"] = static_cast<double>(last.t1_t3_ns) / 1e6;
    state.counters["t8_ms"] = static_cast<double>(last.t8_ns) / 1e6;
    state.counters["cycle_ms"] = static_cast<double>(last.cycle_ns) / 1e6;
    state.counters["pll_enables"] = last.pll_enables;
    state.counters["training_patterns"] = last.training_patterns;
    state.counters["plane_arms"] = last.plane_arms;
}

void mode_set(benchmark::State& state, const char* name, const char* output)
{
    double accesses = 0, minimum = 0, virtual_ns = 0, module_ns = 0, sim_ns = 0;
    static std::map<std::string, bool> printed_for;
    bool& printed = printed_for[name];
    for (auto _ : state) {
        road_run run;
        road_boot(run, name, output, true);
        if (!run.ok) {
            state.SkipWithError("the desktop output shows no picture");
            break;
        }
        const std::vector<sim::gpu::reg_access>& trace = run.gpu->regs().trace();
        size_t before = trace.size();
        // The values at the start of the request, for every register the
        // load touched; a register first written by the request counts as
        // changed unless it was read first.
        std::map<vmod::u32, vmod::u32> at_start;
        for (auto& [offset, touch] : run.gpu->regs().touched())
            at_start[offset] = run.gpu->regs().get(offset);
        sim::machine& m = *run.machine;
        int err = 0;
        vmod::u64 t0 = 0, t1 = 0;
        vmod::u64 sim0 = sim::machine::sim_cpu_ns();
        auto start = road_clock::now();
        auto r = m.run(
            [&] {
                t0 = m.now_ns();
                err = vmod::kd_mode_test(1280, 720, 0);
                t1 = m.now_ns();
            },
            "loader");
        auto took = road_clock::now() - start;
        vmod::u64 sim1 = sim::machine::sim_cpu_ns();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!r.ok || err) {
            state.SkipWithError("the mode set failed");
            break;
        }
        for (size_t i = before; i < trace.size(); i++)
            if (!trace[i].write && !at_start.count(trace[i].offset))
                at_start[trace[i].offset] = trace[i].value;
        road_regs regs = road_count_regs(trace, before, ~0ull, [&](vmod::u32 offset) {
            auto it = at_start.find(offset);
            return it == at_start.end() ? ~0u : it->second;
        });
        if (std::getenv("ROAD_GAPS") && !printed) {
            printed = true;
            road_print_counts(name, "mode_set", regs);
            road_print_top(name, "mode_set", *run.gpu, regs);
        }
        accesses += static_cast<double>(regs.accesses);
        minimum += static_cast<double>(regs.minimum());
        virtual_ns += static_cast<double>(t1 - t0);
        module_ns += std::chrono::duration<double, std::nano>(took).count() - static_cast<double>(sim1 - sim0);
        sim_ns += static_cast<double>(sim1 - sim0);
        run.machine.reset();
    }
    state.counters["reg_accesses"] = road_avg(accesses);
    state.counters["reg_minimum"] = road_avg(minimum);
    state.counters["reg_ratio"] = minimum > 0 ? accesses / minimum : 0;
    state.counters["virtual_ms"] = road_avg(virtual_ns / 1e6);
    road_cpu_counters(state, module_ns, sim_ns);
}

// One move of the host's mouse on the booted desktop, from the host's move
// hook to the cursor base's write that ends the cursor work's update (the
// position is written just before it); the machine boots once. Module time
// beside the simulator's over the same stretch, in microseconds.
void cursor_move(benchmark::State& state, const char* name, const char* output)
{
    road_run run;
    road_boot(run, name, output, false);
    if (!run.ok || !run.machine->run_for(road_settle_ns).ok) {
        state.SkipWithError("the desktop output shows no picture");
        return;
    }
    sim::machine& m = *run.machine;
    sim::gpu::regfile& regs = run.gpu->regs();
    std::map<vmod::u32, bool> is_base;
    auto base_written = [&](size_t from) {
        const std::vector<sim::gpu::reg_access>& t = regs.trace();
        for (size_t i = from; i < t.size(); i++) {
            if (!t[i].write)
                continue;
            auto it = is_base.find(t[i].offset);
            if (it == is_base.end())
                it = is_base.emplace(t[i].offset, regs.name_of(t[i].offset).rfind("CURBASE", 0) == 0).first;
            if (it->second)
                return true;
        }
        return false;
    };
    double module_ns = 0, sim_ns = 0;
    vmod::s32 x = 100;
    for (auto _ : state) {
        size_t before = regs.trace().size();
        x = x == 100 ? 300 : 100;
        vmod::u64 sim0 = sim::machine::sim_cpu_ns();
        auto start = road_clock::now();
        bool ok = m.run([&m, x] { m.screen().move_mouse(x, 200); }, "mouse").ok &&
                  m.run_until([&] { return base_written(before); }, road_cursor_limit_ns).ok;
        auto took = road_clock::now() - start;
        vmod::u64 sim1 = sim::machine::sim_cpu_ns();
        if (!ok || !base_written(before)) {
            state.SkipWithError("the move reached no cursor register");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        double wall = std::chrono::duration<double, std::nano>(took).count();
        module_ns += wall - static_cast<double>(sim1 - sim0);
        sim_ns += static_cast<double>(sim1 - sim0);
    }
    state.counters["module_us"] = road_avg(module_ns / 1e3);
    state.counters["sim_us"] = road_avg(sim_ns / 1e3);
    state.counters["cpu_ratio"] = sim_ns > 0 ? module_ns / sim_ns : 0;
}

// Every machine that shows a picture, on the output its desktop lights
// (./run.sh names it).
BENCHMARK_CAPTURE(first_picture, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_adlp, "laptop-adlp", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, desktop_skl, "desktop-skl", "B")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, dock, "dock", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_fwlit, "laptop-fwlit", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_hotplug, "laptop-hotplug", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_drrs, "laptop-drrs", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_snb, "laptop-snb", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_ilk, "laptop-ilk", "VGA")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_bxt, "laptop-bxt", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_glk, "laptop-glk", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_icl, "laptop-icl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_chv, "laptop-chv", "C")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, tablet_vlv, "tablet-vlv", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, desktop_hsw, "desktop-hsw", "VGA")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, desktop_ivb, "desktop-ivb", "VGA")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, g45, "g45", "C")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_945gm, "laptop-945gm", "B")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, i830_dvo, "i830-dvo", "C")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mode_set, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mode_set, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cursor_move, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(cursor_move, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(cursor_move, g45, "g45", "C")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
