#include "display_ports.h"
#include "combo_phy.h"
#include "pps_timing.h"

#include "display_regs.h"
#include "gpu.h"

#include "devices/dp_sink.h"
#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u32 pps_field_mask = 0x1fff;
constexpr u32 pp_div_cycle_mask = 0x1f;
constexpr u32 hsw_port_e = 4;
constexpr u32 fdi_auto_train = 1u << 15;
constexpr u32 fdi_auto_done = 1u << 12;
constexpr u32 duty_mask = 0xffff;

// DP_TP_CTL training field (bits 10:8) as the pattern on the link.
constexpr dp_source_signal::pattern transport_patterns[] = {
    dp_source_signal::pattern::tps1, dp_source_signal::pattern::tps2, dp_source_signal::pattern::idle,
    dp_source_signal::pattern::video, dp_source_signal::pattern::tps3, dp_source_signal::pattern::tps4,
    dp_source_signal::pattern::none, dp_source_signal::pattern::none,
};

// Straps of the ports in SFUSE_STRAP (DDI platforms with a PCH).
struct strap {
    u32 port;
    u32 bit;
};
constexpr strap ddi_straps[] = {{1, 1u << 2}, {2, 1u << 1}, {3, 1u << 0}, {5, 1u << 3}};
constexpr u32 cpt_display_present = 1u << 13;

// Port registers of the display before DDI, with the port each belongs to
// and whether only a DisplayPort output makes it detected.
struct port_reg {
    u32 offset;
    u32 port;
    bool dp_only;
    const char* name;
};
constexpr port_reg gmch_ports[] = {
    {0x61140, 1, false, "SDVOB"}, {0x61160, 2, false, "SDVOC"},
    {0x64100, 1, true, "DP_B"},   {0x64200, 2, true, "DP_C"}, {0x64300, 3, true, "DP_D"},
};
constexpr port_reg pch_ports[] = {
    {0x64000, 0, true, "DP_A"},       {0xe1140, 1, false, "PCH_HDMIB"}, {0xe1150, 2, false, "PCH_HDMIC"},
    {0xe1160, 3, false, "PCH_HDMID"}, {0xe4100, 1, true, "PCH_DP_B"},   {0xe4200, 2, true, "PCH_DP_C"},
    {0xe4300, 3, true, "PCH_DP_D"},
};

constexpr named_reg gmch_backlight[] = {{blc_pwm_ctl2, "BLC_PWM_CTL2"}, {blc_pwm_ctl, "BLC_PWM_CTL"}};
constexpr named_reg pch_backlight[] = {{blc_pwm_cpu_ctl2, "BLC_PWM_CPU_CTL2"}, {blc_pwm_cpu_ctl, "BLC_PWM_CPU_CTL"},
                                   {blc_pwm_pch_ctl1, "BLC_PWM_PCH_CTL1"}, {blc_pwm_pch_ctl2, "BLC_PWM_PCH_CTL2"}};
constexpr named_reg bxt_backlight[] = {{blc_pwm_pch_ctl1, "BXT_BLC_PWM_CTL1"}, {blc_pwm_pch_ctl2, "BXT_BLC_PWM_FREQ1"},
                                   {bxt_blc_duty, "BXT_BLC_PWM_DUTY1"},    {blc_pwm_pch_ctl1 + 0x100, "BXT_BLC_PWM_CTL2"},
                                   {blc_pwm_pch_ctl2 + 0x100, "BXT_BLC_PWM_FREQ2"}, {bxt_blc_duty + 0x100, "BXT_BLC_PWM_DUTY2"},
                                   {util_pin_ctl, "UTIL_PIN_CTL"}};

bool digital(output_kind kind) { return on_display_port(kind); }
std::string port_letter(u32 port) { return std::string(1, static_cast<char>('A' + port)); }
bool dp_kind(output_kind kind)
{
    return kind == output_kind::dp || kind == output_kind::dp_dual_mode || kind == output_kind::edp ||
           kind == output_kind::typec;
}

}  // namespace

struct display_ports::ddi {
    u32 port = 0;
    timed_state active;  // the buffer left idle
    u64 settled = 0;     // the event that tells the sink when it has
};

// One panel power sequencer: power-up waits out the power cycle, then takes
// T1+T3; power-down takes T10, then the power cycle (T11+T12) runs.
struct display_ports::pps {
    u32 base = 0;
    bool has_div = true;
    bool lockable = false;
    pps_timing timing;
    u64 vdd_since = 0;  // the start of VDD's present (or next) time on
};

display_ports::display_ports(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c,
                             display_clocks& clocks, display_power& power, combo_phys* phys, machine& m,
                             std::function<bool(const std::string&)> connected)
    : regs_(regs), p_(p), l_(l), c_(c), clocks_(clocks), power_(power), phys_(phys), m_(m),
      connected_(std::move(connected))
{
    build_straps();
    if (has_ddi(l_)) {
        build_ddi();
        build_buf_trans();
        build_dp_transport();
    } else {
        build_legacy_ports();
    }
    build_crt();
    build_pps();
    build_backlight();
}

display_ports::~display_ports() = default;

bool display_ports::has_output(u32 port, bool digital_only) const
{
    for (const output_config& o : c_.outputs) {
        if (!has_port_letter(o.kind))
            continue;
        if (!o.port.empty() && static_cast<u32>(o.port[0] - 'A') == port && (!digital_only || digital(o.kind)))
            return true;
    }
    return false;
}

// A register with a reset value and read-only bits, unless the machine
// file fixes its value.
void display_ports::add_fixed(u32 offset, u32 reset, u32 readonly, const char* name)
{
    if (c_.registers.count(offset))
        return;
    regs_.add({.offset = offset, .reset = reset, .writable = ~readonly, .name = name});
}

void display_ports::build_straps()
{
    if (!has_pch(l_) || l_.family >= dfamily::icl)
        return;
    u32 v = 0;
    if (has_ddi(l_)) {
        for (const strap& s : ddi_straps)
            if (has_output(s.port))
                v |= s.bit;
    }
    if (l_.pch == pch_kind::cpt)
        v |= cpt_display_present;
    add_fixed(sfuse_strap, v, ~0u, "SFUSE_STRAP");
}

// ---------------------------------------------------------------------------
// DDI buffers and DP transport.

void display_ports::build_ddi()
{
    bool vga = false;
    for (const output_config& o : c_.outputs)
        vga |= o.kind == output_kind::vga;
    for (u32 port = 0; port < max_ports; port++) {
        if (!(l_.ddi_ports & (1u << port)))
            continue;
        ddis_.push_back(std::make_unique<ddi>());
        ddi* d = ddis_.back().get();
        d->port = port;
        u32 reg = ddi_buf_ctl + ddi_stride * port;
        u32 reset = ddi_buf_idle, readonly = ddi_buf_idle;
        if (port == 0) {
            // Port A's detect strap; the firmware gives it all four lanes
            // when no analog port shares them.
            readonly |= ddi_a_detected;
            if (has_output(0))
                reset |= ddi_a_detected | (vga ? 0 : ddi_a_4_lanes);
        }
        add_fixed(reg, reset, readonly, "DDI_BUF_CTL");
        regs_.on_write(reg, [this, d](u32, u32, u32) { ddi_update(*d); });
        regs_.on_read(reg, [this, d, reg](u32) { regs_.set_bits(reg, ddi_buf_idle, !d->active.get(m_.now_ns())); });
    }
    clocks_.on_change([this] {
        for (auto& d : ddis_)
            ddi_update(*d);
    });
    // A buffer whose registers lost their power is idle at once.
    power_.on_change([this](const power_units& lost) {
        for (auto& d : ddis_) {
            if (lost.ddis & (1u << d->port))
                d->active.force(false);
            ddi_update(*d);
        }
    });
    if (phys_)
        phys_->on_change([this](u32 phy) {
            for (auto& d : ddis_)
                if (combo_phy(l_, d->port) == static_cast<int>(phy))
                    signal_changed(d->port);
        });
}

// Before the combo PHYs each port has ten translation entries; they belong
// to the port's unit and lose what was written with its power.
void display_ports::build_buf_trans()
{
    if (l_.family != dfamily::hsw && !(l_.family == dfamily::skl && !l_.lp))
        return;
    for (auto& d : ddis_) {
        for (u32 i = 0; i < 2 * ddi_buf_trans_entries; i++) {
            u32 reg = ddi_buf_trans + ddi_buf_trans_port * d->port + 4 * i;
            add_fixed(reg, 0, 0, "DDI_BUF_TRANS");
            regs_.on_write(reg, [this, port = d->port](u32, u32, u32) { signal_changed(port); });
        }
    }
}

void display_ports::signal_changed(u32 port)
{
    if (signal_hook_)
        signal_hook_(port);
}

// The buffer leaves idle a while after it is enabled with its port's clock
// running and its PHY powered, and returns to idle the same while after
// any of them goes.
bool display_ports::ddi_wanted(const ddi& d)
{
    u32 v = regs_.get(ddi_buf_ctl + ddi_stride * d.port);
    return (v & ddi_buf_enable) && clocks_.port_khz(d.port) != 0 && power_.ddi_io_powered(d.port) &&
           power_.ddi_powered(d.port) && !c_.display.ddi_buf_stuck_idle;
}

void display_ports::ddi_update(ddi& d)
{
    u64 at = d.active.request(ddi_wanted(d), m_.now_ns(), c_.display.ddi_buf_ns);
    signal_changed(d.port);
    // The sink hears again when the buffer has left or entered idle.
    if (d.settled)
        m_.cancel_event(d.settled);
    d.settled = 0;
    if (at > m_.now_ns())
        d.settled = m_.schedule_at(at, [this, &d] {
            d.settled = 0;
            signal_changed(d.port);
        });
}

display_ports::ddi* display_ports::find_ddi(u32 port)
{
    for (auto& d : ddis_)
        if (d->port == port)
            return d.get();
    return nullptr;
}

bool display_ports::buffer_active(u32 port)
{
    ddi* d = find_ddi(port);
    return d && (regs_.get(ddi_buf_ctl + ddi_stride * port) & ddi_buf_enable) && d->active.get(m_.now_ns());
}

// The buffer's width, as far as its PHY's lanes carry it (with lane
// reversal the link's lane 0 is the PHY's lane 3).
u32 display_ports::buffer_lanes(u32 port)
{
    u32 ctl = regs_.get(ddi_buf_ctl + ddi_stride * port);
    u32 width = ((ctl >> ddi_width_shift) & 7) + 1;
    int phy = phys_ ? combo_phy(l_, port) : -1;
    if (phy < 0)
        return width;
    u32 driving = phys_->driving_lanes(static_cast<u32>(phy));
    u32 lanes = 0;
    while (lanes < width && lanes < 4) {
        u32 phy_lane = ctl & ddi_lane_reversal ? 3 - lanes : lanes;
        if (!(driving & (1u << phy_lane)))
            break;
        lanes++;
    }
    return lanes;
}

std::string display_ports::drive_fault(u32 port, bool tmds)
{
    if (phys_) {
        int phy = combo_phy(l_, port);
        if (phy < 0)
            return {};
        std::string why = phys_->fault(static_cast<u32>(phy));
        if (!why.empty())
            return why;
        if (!buffer_lanes(port))
            return "no lane of port " + port_letter(port) + " is powered up with its drive settings loaded";
        return {};
    }
    if (l_.family != dfamily::hsw && !(l_.family == dfamily::skl && !l_.lp))
        return {};
    u32 entry = tmds ? ddi_buf_trans_hdmi : (regs_.get(ddi_buf_ctl + ddi_stride * port) >> ddi_trans_select_shift) & 0xf;
    if (entry >= ddi_buf_trans_entries)
        return "DDI_BUF_CTL " + port_letter(port) + " selects translation entry " + std::to_string(entry) +
               ", which does not exist";
    u32 reg = ddi_buf_trans + ddi_buf_trans_port * port + 8 * entry;
    if (!regs_.get(reg) || !regs_.get(reg + 4))
        return "buffer translation entry " + std::to_string(entry) + " of port " + port_letter(port) +
               " drives no current (never written)";
    return {};
}

// Before display version 12 each port has its transport; from 12 it is the
// transcoder's whose DDI function selects the port (enabled or not: the
// link trains before the function is).
u32 display_ports::transport_ctl(u32 port)
{
    if (!has_ddi(l_) || !find_ddi(port))
        return 0;
    if (l_.display_ver < 12)
        return dp_tp_ctl + ddi_stride * port;
    u32 found = 0;
    for (u32 t = 0; t < l_.pipes; t++) {
        u32 func = regs_.get(l_.trans_offset[t] + ddi_func_ctl);
        if (((func >> func_port_shift_12) & 0xf) != port + 1)
            continue;
        u32 ctl = l_.trans_offset[t] + trans_dp_tp_ctl;
        if (regs_.get(ctl) & dp_tp_enable)
            return ctl;
        if (!found)
            found = ctl;
    }
    return found;
}

dp_source_signal display_ports::dp_signal(u32 port)
{
    dp_source_signal s;
    s.driving = buffer_active(port) && drive_fault(port, false).empty();
    s.rate_khz = static_cast<u32>(clocks_.port_khz(port));
    s.lanes = static_cast<u8>(buffer_lanes(port));
    u32 ctl = transport_ctl(port);
    u32 v = ctl ? regs_.get(ctl) : 0;
    if (v & dp_tp_enable)
        s.sent = transport_patterns[(v >> dp_tp_pattern_shift) & 7];
    return s;
}

void display_ports::build_dp_transport()
{
    std::vector<std::pair<u32, u32>> pairs;  // (control, status)
    if (l_.display_ver >= 12) {
        for (u32 t = 0; t < l_.pipes; t++)
            pairs.push_back({l_.trans_offset[t] + trans_dp_tp_ctl, l_.trans_offset[t] + trans_dp_tp_status});
    } else {
        for (u32 port = 0; port < max_ports; port++)
            if (l_.ddi_ports & (1u << port))
                pairs.push_back({dp_tp_ctl + ddi_stride * port, dp_tp_status + ddi_stride * port});
    }
    for (auto [ctl, status] : pairs) {
        regs_.add({.offset = ctl, .name = "DP_TP_CTL"});
        regs_.add({.offset = status, .writable = 0, .w1c = dp_tp_act_sent, .name = "DP_TP_STATUS"});
        bool fdi = l_.family == dfamily::hsw && ctl == dp_tp_ctl + ddi_stride * hsw_port_e;
        regs_.on_read(status, [this, ctl = ctl, status = status, fdi](u32) {
            u32 c = regs_.get(ctl);
            bool on = c & dp_tp_enable;
            // The port the transport drives, whose buffer sends the patterns.
            u32 port = (ctl - dp_tp_ctl) / ddi_stride;
            if (l_.display_ver >= 12) {
                u32 func = regs_.get(ctl - trans_dp_tp_ctl + ddi_func_ctl);
                port = ((func >> func_port_shift_12) & 0xf) - 1;
            }
            bool sending = on && buffer_active(port);
            u32 v = sending && ((c >> dp_tp_pattern_shift) & 7) == dp_tp_pattern_idle ? dp_tp_idle_done : 0;
            // HASWELL's FDI link on port E trains itself once both ends run.
            if (fdi && on && (c & fdi_auto_train) && (regs_.get(fdi_rx_ctl) & fdi_enable))
                v |= fdi_auto_done;
            regs_.set(status, v | (regs_.get(status) & dp_tp_act_sent));
        });
    }
    for (u32 t = 0; t < l_.pipes; t++)
        regs_.on_write(l_.trans_offset[t] + ddi_func_ctl,
                       [this, t](u32, u32 old, u32) { vc_payload_changed(t, old); });
}

// A transcoder's VC payload allocation changed: the source's time slots are
// reallocated (a stream that goes closes its gap, a new one comes last) and
// the transport, when it runs MST, sends ACT and reports it.
void display_ports::vc_payload_changed(u32 t, u32 old)
{
    u32 func = regs_.get(l_.trans_offset[t] + ddi_func_ctl);
    if ((func & func_vc_payload_alloc) == (old & func_vc_payload_alloc))
        return;
    u32 sel = func & func_enable ? func : old;
    u32 port = l_.display_ver >= 12 ? ((sel >> func_port_shift_12) & 0xf) - 1 : (sel >> func_port_shift_old) & 7;
    if (port >= max_ports)
        return;
    for (auto& order : vc_order_)
        order.erase(std::remove(order.begin(), order.end(), t), order.end());
    if (func & func_vc_payload_alloc)
        vc_order_[port].push_back(t);
    u32 ctl = l_.display_ver >= 12 ? l_.trans_offset[(sel >> func_mst_transport_shift) & 3] + trans_dp_tp_ctl
                                   : dp_tp_ctl + ddi_stride * port;
    if ((regs_.get(ctl) & (dp_tp_enable | dp_tp_mode_mst)) != (dp_tp_enable | dp_tp_mode_mst))
        return;
    u32 status = ctl + (dp_tp_status - dp_tp_ctl);
    regs_.set(status, regs_.get(status) | dp_tp_act_sent);
    if (act_hook_)
        act_hook_(port);
}

std::vector<display_ports::mst_stream> display_ports::mst_streams(u32 port)
{
    std::vector<mst_stream> out;
    if (port >= max_ports)
        return out;
    u32 next = 1;
    for (u32 t : vc_order_[port]) {
        u32 tu = (regs_.get(l_.trans_offset[t] + data_m1) & tu_mask) >> 25;
        out.push_back({t, next, tu + 1});
        next += tu + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Ports before DDI: the detected bit of a fitted port.

void display_ports::build_legacy_ports()
{
    auto declare = [this](const port_reg& r) {
        bool fitted = false;
        for (const output_config& o : c_.outputs)
            if (!o.port.empty() && static_cast<u32>(o.port[0] - 'A') == r.port && digital(o.kind) &&
                (!r.dp_only || dp_kind(o.kind)))
                fitted = true;
        add_fixed(r.offset, fitted ? port_detected : 0, port_detected, r.name);
    };
    if (l_.family == dfamily::gmch) {
        if (l_.display_ver == 2)
            return;  // DVO ports, with the legacy outputs
        for (const port_reg& r : gmch_ports)
            if (!r.dp_only || l_.g4x)
                declare(r);
    } else {
        for (const port_reg& r : pch_ports)
            declare(r);
    }
}

// The analog port: a write of the force-trigger bit starts a detection
// cycle that ends (the bit clears itself) after the detection time, with
// the monitor sense bits telling whether a monitor loads the lines.
void display_ports::build_crt()
{
    if (l_.family == dfamily::gmch || (has_pch(l_) && l_.pch <= pch_kind::lpt)) {
        u32 adpa = l_.family == dfamily::gmch ? adpa_gmch : adpa_pch;
        u32 sense = 3u << adpa_monitor_shift;
        regs_.add({.offset = adpa, .writable = ~sense, .self_clear = adpa_force_trigger,
                   .self_clear_ns = c_.display.crt_detect_ns, .name = "ADPA"});
        regs_.on_read(adpa, [this, adpa, sense](u32) {
            u32 v = regs_.get(adpa);
            if (v & adpa_force_trigger)
                return;  // the cycle still runs: the sense bits keep their value
            regs_.set_bits(adpa, sense, connected_("VGA"));
        });
    }
}

// ---------------------------------------------------------------------------
// Panel power sequencer.

void display_ports::build_pps()
{
    u32 base;
    if (has_pch(l_) || l_.lp)
        base = pp_base_pch;
    else if (l_.family == dfamily::gmch && l_.mobile)
        base = pp_base_gmch;
    else
        return;
    u32 count = l_.lp ? 2 : 1;
    for (u32 i = 0; i < count; i++) {
        pps_.push_back(std::make_unique<pps>());
        pps* s = pps_.back().get();
        s->base = base + 0x100 * i;
        s->has_div = !l_.lp && l_.pch < pch_kind::cnp;
        s->lockable = !has_ddi(l_);
        regs_.add({.offset = s->base + pp_status, .writable = 0, .name = "PP_STATUS"});
        regs_.add({.offset = s->base + pp_control, .name = "PP_CONTROL"});
        regs_.add({.offset = s->base + pp_on, .name = "PP_ON_DELAYS"});
        regs_.add({.offset = s->base + pp_off, .name = "PP_OFF_DELAYS"});
        if (s->has_div)
            regs_.add({.offset = s->base + pp_div, .name = "PP_DIVISOR"});
        regs_.on_read(s->base + pp_status, [this, s](u32) { regs_.set(s->base + pp_status, pps_status(*s)); });
        regs_.on_write(s->base + pp_control, [this, s](u32, u32 old, u32) { pps_control_written(*s, old); });
        // Before DDI the delay registers are write-protected while the panel
        // is powered and PP_CONTROL does not hold the unlock key.
        for (u32 off : {pp_on, pp_off, pp_div}) {
            if (!s->lockable || (off == pp_div && !s->has_div))
                continue;
            regs_.on_write(s->base + off, [this, s, off](u32, u32 old, u32) {
                bool unlocked = (regs_.get(s->base + pp_control) & pp_key_mask) == pp_unlock_key;
                if (!unlocked && (pps_status(*s) & pp_status_on))
                    regs_.set(s->base + off, old);
            });
        }
    }
}

void display_ports::pps_control_written(pps& s, u32 old)
{
    u64 now = m_.now_ns();
    u32 ctl = regs_.get(s.base + pp_control);
    bool vdd_was_on = (old & pp_force_vdd) || (pps_status(s) & pp_status_on);
    bool want = ctl & pp_power_on;
    if (want != static_cast<bool>(old & pp_power_on)) {
        if (want) {
            s.timing.power_on(now, ((regs_.get(s.base + pp_on) >> 16) & pps_field_mask) * 100 * us);
        } else {
            u64 t10 = ((regs_.get(s.base + pp_off) >> 16) & pps_field_mask) * 100 * us;
            u32 cycle = s.has_div ? regs_.get(s.base + pp_div) & pp_div_cycle_mask : (ctl >> 4) & pp_div_cycle_mask;
            s.timing.power_off(now, t10, cycle * 100 * ms);
        }
    }
    // VDD stays on through the write, comes on with the force bit now, or
    // with panel power once the sequencer starts it.
    if (ctl & pp_force_vdd) {
        if (!vdd_was_on)
            s.vdd_since = now;
    } else if (s.timing.want_on && !(vdd_was_on && s.timing.up_start <= now)) {
        s.vdd_since = s.timing.up_start;
    }
}

u32 display_ports::pps_status(pps& s) { return s.timing.status(m_.now_ns()); }

bool display_ports::panel_lit()
{
    if (pps_.empty())
        return false;
    pps& s = *pps_[0];
    return (pps_status(s) & pp_status_on) && (regs_.get(s.base + pp_control) & pp_backlight);
}

bool display_ports::backlight_pwm_on()
{
    auto on = [this](u32 reg) { return (regs_.get(reg) & blc_enable) != 0; };
    auto duty = [this](u32 reg) { return (regs_.get(reg) & duty_mask) != 0; };
    if (l_.family == dfamily::gmch)  // no enable bit before display version 4
        return (l_.display_ver < 4 || on(blc_pwm_ctl2)) && duty(blc_pwm_ctl);
    if (l_.lp || l_.pch >= pch_kind::cnp)
        return on(blc_pwm_pch_ctl1) && regs_.get(bxt_blc_duty) != 0;
    if (l_.family == dfamily::pch)
        return on(blc_pwm_cpu_ctl2) && on(blc_pwm_pch_ctl1) && duty(blc_pwm_cpu_ctl);
    return on(blc_pwm_pch_ctl1) && duty(blc_pwm_pch_ctl2);
}

void display_ports::adopt_power_on_state()
{
    for (auto& d : ddis_) {
        d->active.force(ddi_wanted(*d));
        signal_changed(d->port);
    }
}

void display_ports::panel_on_at_boot()
{
    if (pps_.empty())
        return;
    pps& s = *pps_[0];
    s.timing.on_at_boot();
    regs_.set(s.base + pp_control, regs_.get(s.base + pp_control) | pp_power_on | pp_reset | pp_backlight);
}

bool display_ports::panel_power_on() { return !pps_.empty() && (pps_status(*pps_[0]) & pp_status_on); }

bool display_ports::panel_powered()
{
    if (pps_.empty())
        return false;
    pps& s = *pps_[0];
    return (pps_status(s) & pp_status_on) || (regs_.get(s.base + pp_control) & pp_force_vdd);
}

u64 display_ports::panel_powered_since()
{
    u64 now = m_.now_ns();
    if (pps_.empty())
        return now;
    pps& s = *pps_[0];
    bool on = (regs_.get(s.base + pp_control) & pp_force_vdd) || (pps_status(s) & pp_status_on);
    return on ? std::min(now, s.vdd_since) : now;
}

// ---------------------------------------------------------------------------
// Backlight: plain registers by family, named for the trace.

void display_ports::build_backlight()
{
    auto declare = [this](const named_reg* list, size_t n) {
        for (size_t i = 0; i < n; i++)
            regs_.add({.offset = list[i].offset, .name = list[i].name});
    };
    if (l_.family == dfamily::gmch)
        declare(gmch_backlight, std::size(gmch_backlight));
    else if (l_.lp || l_.pch >= pch_kind::cnp)
        declare(bxt_backlight, std::size(bxt_backlight));
    else
        declare(pch_backlight, std::size(pch_backlight));
}

}  // namespace sim::gpu
