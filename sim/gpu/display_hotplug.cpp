/*
 * Turns plug and pulse calls on named outputs into the register and interrupt state a driver would
 * see. build_routes() gives each output a route holding its interrupt bank, status register and
 * bit masks; the other code is driven by those routes, so platform differences stay mostly in that
 * one switch. plug() and pulse() go through report(), which sets a status bit only if the driver
 * enabled detection, and then raise the interrupt. Live status is not stored: the read callbacks
 * rebuild it from the routes at each access.
 */
#include "display_hotplug.h"

#include "display_regs.h"
#include "gpu.h"

#include "host/machine.h"

namespace sim::gpu {

using namespace dreg;

namespace {

// Short-pulse limits of the 2-bit duration fields: 2, 4.5, 6 and 100 ms.
constexpr u64 duration_ns[] = {2 * ms, 4'500'000, 6 * ms, 100 * ms};
constexpr u64 default_short_limit = 2 * ms;
constexpr u32 pcode_tccold = 0x26;
constexpr u32 tccold_block = 0, tccold_unblock = 1;
constexpr u32 fia_pin_c = 0x3;  // four DisplayPort lanes
constexpr u32 fia_pin_d = 0x4;  // two, beside USB
constexpr u32 fia_all_lanes = 0xf;
constexpr u32 fia_live_dp_alt = 1u << 5;
constexpr u32 fia_live_tbt = 1u << 6;
constexpr u32 fia_modular = 1u << 4;
constexpr u32 fia_ports_modular = 2;
constexpr u32 tcss_live_dp_alt = 1u << 0;
constexpr u32 tcss_live_tbt = 1u << 1;
constexpr u32 tcss_ready = 1u << 2;
constexpr u64 tc_handover_ns = 100'000;  // the USB-C side takes a released PHY over
constexpr u32 adlp_aux_usbc1_well = 3;    // AUX well of Type-C port t: 3 + t
constexpr u32 gmch_status_bits = 0x7e08fc;
constexpr u32 gmch_live_bits = 0x38000000;
constexpr u32 crt_monitor = 3u << crt_monitor_shift;

// South pins of the PCH generations before ICP, ports B, C, D (and A, E on SPT).
constexpr u32 ibx_pins[] = {0, 0x100, 0x200, 0x400};
constexpr u32 cpt_pins[] = {0, 0x200000, 0x400000, 0x800000};
constexpr u32 spt_pins[] = {0x1000000, 0x200000, 0x400000, 0x800000, 0x2000000};
constexpr u32 bxt_pins[] = {0x8, 0x10, 0x20};

}  // namespace

// One output's wiring, fixed once build_routes() is done except for connected, which plug()
// changes. Zero masks and an empty bank mean the output lacks that part, and the users of a route
// test for this.
struct display_hotplug::route {
    std::string name;      // "A" to "I", "VGA"
    output_kind kind = output_kind::dp;
    u32 port = no_port;
    bool connected = false;
    std::string bank;      // the interrupt bank of the pin; empty: none
    u32 bits = 0;
    u32 ctl = 0;           // the pulse status register; 0: none
    // Masks within ctl, or for a gmch route within the separate enable and status registers.
    u32 enable = 0, short_bit = 0, long_bit = 0;
    // Negative when the register has no duration field; short_limit_ns() then uses the fixed
    // default.
    int duration_shift = -1;
    bool gmch = false;     // status in PORT_HOTPLUG_STAT, enable in PORT_HOTPLUG_EN
    u32 live_bit = 0;      // G4X live status bit
    int tc = -1;
    bool dp_alt = false;   // a USB-C connector in DP alternate mode
    bool tbt = false;      // a USB-C connector with a Thunderbolt dock
    u32 fia_lanes = fia_all_lanes;
};

display_hotplug::display_hotplug(regfile& regs, irq_tree& irq, const platform& p, const display_layout& l,
                                 const gpu_config& c, machine& m)
    : regs_(regs), irq_(irq), p_(p), l_(l), m_(m), crt_detect_ns_(c.display.crt_detect_ns)
{
    build_routes(c);
    build_registers();
    build_fia();
    // Monitors present at power-on show as live, without an interrupt.
    for (route& r : routes_)
        if (r.connected && !r.bank.empty())
            irq_.set_level(r.bank, r.bits, true, false);
}

// Defined here because the header only forward-declares route, and destroying the vector of routes
// needs the complete type.
display_hotplug::~display_hotplug() = default;

// The pin of each output and the registers its pulses show in, by family.
void display_hotplug::build_routes(const gpu_config& c)
{
    // Two status bits, an enable and a duration field per port, 8 bits apart.
    auto pch2 = [](route& r, u32 reg, u32 k) {
        // For k = 1 this gives short at bit 8, long at 9, the duration in bits 10 and 11 and the
        // enable at 12. The writable and write-one-to-clear masks in build_registers() follow the
        // same layout.
        r.ctl = reg;
        r.short_bit = 1u << (8 * k);
        r.long_bit = 1u << (8 * k + 1);
        r.duration_shift = static_cast<int>(8 * k + 2);
        r.enable = 1u << (8 * k + 4);
    };
    // Four bits per pin: short, long, -, enable.
    auto icp4 = [](route& r, u32 reg, u32 k) {
        // For k = 2 this gives short at bit 8, long at 9 and the enable at 11. duration_shift
        // stays negative, so the default limit applies.
        r.ctl = reg;
        r.short_bit = 1u << (4 * k);
        r.long_bit = 1u << (4 * k + 1);
        r.enable = 1u << (4 * k + 3);
    };
    bool gm45 = p_.kind == platform_kind::gm45;
    for (const output_config& o : c.outputs) {
        if (o.kind == output_kind::dsi)
            continue;  // a built-in panel on a MIPI port: no hot-plug pin
        route r;
        r.kind = o.kind;
        r.connected = o.connected;
        // Outputs without a port letter keep no_port. Of these only VGA goes on to the family
        // switch, which is why the test below can tell it by its port alone.
        if (!has_port_letter(o.kind)) {
            r.name = output_name(o);
            if (o.kind != output_kind::vga) {
                // A panel or the TV encoder has no hot-plug pin.
                routes_.push_back(r);
                continue;
            }
        } else {
            r.name = o.port;
            r.port = static_cast<u32>(o.port[0] - 'A');
        }
        bool vga = r.port == no_port;
        switch (l_.family) {
        case dfamily::gmch:
            r.gmch = true;
            if (vga) {
                r.enable = crt_int_enable;
                // Both pulse lengths share one status bit here, so the driver cannot tell them
                // apart.
                r.short_bit = r.long_bit = crt_int_status;
            } else if (r.port >= 1 && r.port <= 3) {
                // Port B gives k = 0: enable bit 29, short 17, long 18. The live bits run in
                // opposite orders: B, C, D are bits 27, 28, 29 on GM45 and 29, 28, 27 on the
                // others.
                u32 k = r.port - 1;
                r.enable = 1u << (29 - k);
                r.short_bit = 1u << (17 + 2 * k);
                r.long_bit = 1u << (18 + 2 * k);
                r.live_bit = gm45 ? 1u << (27 + k) : 1u << (29 - k);
            }
            break;
        case dfamily::pch:
        case dfamily::hsw: {
            bool ibx = l_.pch == pch_kind::ibx;
            if (vga) {
                r.bank = "sde";
                r.bits = ibx ? 0x800 : 0x80000;
            } else if (r.port == 0) {
                r.bank = p_.gen == 8 ? "de port" : "de";
                r.bits = p_.gen == 8 ? 0x8 : l_.display_ver == 7 ? 0x8000000 : 0x80000;
                pch2(r, digital_port_hotplug, 0);
            } else if (r.port <= 3) {
                r.bank = "sde";
                r.bits = ibx ? ibx_pins[r.port] : cpt_pins[r.port];
                pch2(r, pch_port_hotplug, r.port - 1);
            }
            // A port past D matches no branch. Its route keeps an empty bank and no status
            // register, so plugging it changes the connected flag and tells the listeners but
            // raises no interrupt.
            break;
        }
        case dfamily::skl:
            if (l_.lp) {
                if (r.port <= 2) {
                    r.bank = "de port";
                    r.bits = bxt_pins[r.port];
                    // Port A sits in the top byte, after B and C: k = 3 puts its enable at bit 28.
                    pch2(r, pch_port_hotplug, r.port == 0 ? 3 : r.port - 1);
                }
            } else if (r.port <= 4) {
                r.bank = "sde";
                r.bits = spt_pins[r.port];
                if (r.port == 4)
                    pch2(r, pch_port_hotplug2, 0);
                else
                    pch2(r, pch_port_hotplug, r.port == 0 ? 3 : r.port - 1);
            }
            break;
        case dfamily::icl:
        case dfamily::tgl: {
            if (vga)
                break;
            r.tc = tc_index(l_, r.port);
            // The connector decides, not just the PHY: a Type-C port with another kind of output
            // falls through to the south pins below and counts as legacy in the FIA code.
            if (r.tc >= 0 && o.kind == output_kind::typec && o.tc_mode == typec_mode::tbt) {
                r.tbt = true;
                r.bank = "de hotplug";
                r.bits = 0x1u << r.tc;
                icp4(r, digital_port_hotplug, static_cast<u32>(r.tc));
            } else if (r.tc >= 0 && o.kind == output_kind::typec) {
                r.dp_alt = true;
                r.fia_lanes = o.fia_lanes & fia_all_lanes;
                r.bank = "de hotplug";
                r.bits = 0x10000u << r.tc;
                icp4(r, tc_hotplug_ctl, static_cast<u32>(r.tc));
            } else if (r.tc >= 0 || r.port >= 3) {
                // Ports from D on without a Type-C index use the same pins, counted from D, so D
                // is 0 and E is 1.
                u32 t = r.tc >= 0 ? static_cast<u32>(r.tc) : r.port - 3;
                r.bank = "sde";
                r.bits = 0x1000000u << t;
                icp4(r, pch_port_hotplug_tc, t);
            } else {
                r.bank = "sde";
                r.bits = 0x10000u << r.port;
                icp4(r, pch_port_hotplug, r.port);
            }
            break;
        }
        }
        routes_.push_back(r);
    }
}

void display_hotplug::build_registers()
{
    regfile& r = regs_;
    switch (l_.family) {
    case dfamily::gmch: {
        // VALLEYVIEW/CHERRYVIEW: the registers sit at the display base and
        // are the display block's; only their live status is answered here.
        const u32 base = vlv_layout(l_) ? l_.display_base : 0;
        const u32 port_hotplug_en = base + dreg::port_hotplug_en, port_hotplug_stat = base + dreg::port_hotplug_stat;
        if (!base) {
            r.add({.offset = port_hotplug_en, .self_clear = crt_force_detect, .self_clear_ns = crt_detect_ns_,
                   .name = "PORT_HOTPLUG_EN"});
            r.add({.offset = port_hotplug_stat, .writable = 0, .w1c = gmch_status_bits, .name = "PORT_HOTPLUG_STAT"});
        }
        // Live status bits and the CRT sense of the last detection cycle.
        r.on_read(port_hotplug_stat, [this, port_hotplug_en, port_hotplug_stat](u32) {
            // Rebuilt from the routes at each read, so plug() needs to touch no live bits itself.
            u32 live = 0;
            for (const route& rt : routes_) {
                if (!rt.connected)
                    continue;
                live |= rt.live_bit;
                if (rt.name == "VGA")
                    live |= crt_monitor;
            }
            u32 v = regs_.get(port_hotplug_stat) & ~gmch_live_bits;
            // While a forced detection is still pending, the monitor field keeps its old contents;
            // the first read after the bit clears picks up the present connection.
            if (!(regs_.get(port_hotplug_en) & crt_force_detect))
                v = (v & ~crt_monitor) | (live & crt_monitor);
            regs_.set(port_hotplug_stat, v | (live & gmch_live_bits));
        });
        break;
    }
    case dfamily::pch:
    case dfamily::hsw:
        // In each byte, bits 2 to 4 (duration and enable) can be written and the two status bits
        // are cleared by writing one, matching pch2.
        r.add({.offset = pch_port_hotplug, .writable = 0x1c1c1c1c, .w1c = 0x03030303, .name = "PCH_PORT_HOTPLUG"});
        r.add({.offset = digital_port_hotplug, .writable = 0x1c, .w1c = 0x3, .name = "DIGITAL_PORT_HOTPLUG_CNTRL"});
        break;
    case dfamily::skl:
        // BROXTON's invert bits (A 27, B 3, C 11) sit beside the enables.
        r.add({.offset = pch_port_hotplug, .writable = 0x1c1c1c1cu | (l_.lp ? 0x08000808u : 0u), .w1c = 0x03030303,
               .name = "PCH_PORT_HOTPLUG"});
        if (!l_.lp)
            r.add({.offset = pch_port_hotplug2, .writable = 0x1c, .w1c = 0x3, .name = "PCH_PORT_HOTPLUG2"});
        break;
    case dfamily::icl:
    case dfamily::tgl:
        // In each group of four, bit 3 is the enable and the low two bits are the status, matching
        // icp4.
        r.add({.offset = pch_port_hotplug, .writable = 0x88888888, .w1c = 0x33333333, .name = "SHOTPLUG_CTL_DDI"});
        r.add({.offset = pch_port_hotplug_tc, .writable = 0x88888888, .w1c = 0x33333333, .name = "SHOTPLUG_CTL_TC"});
        r.add({.offset = digital_port_hotplug, .writable = 0x88888888, .w1c = 0x33333333, .name = "TBT_HOTPLUG_CTL"});
        r.add({.offset = tc_hotplug_ctl, .writable = 0x88888888, .w1c = 0x33333333, .name = "TC_HOTPLUG_CTL"});
        break;
    }
    // Relies on the order of the pch_kind enumerators: a new kind must be placed on the correct
    // side of spt.
    if (l_.pch >= pch_kind::spt)
        r.add({.offset = pch_hotplug_filter, .name = "SHPD_FILTER_CNT"});
}

// The Type-C subsystem's view of each Type-C port: the FIA registers, and
// on ALDERLAKE_P the per-port status beside them.
void display_hotplug::build_fia()
{
    if (!l_.tc_ports)
        return;
    tc_settle_until_.assign(l_.tc_ports, 0);
    modular_fia_ = l_.display_ver >= 12;
    // Rounds up, so three ports need (3 + 1) / 2 = 2 adapters. The per-FIA arrays hold three
    // entries, which limits modular platforms to six Type-C ports.
    fia_count_ = modular_fia_ ? (l_.tc_ports + fia_ports_modular - 1) / fia_ports_modular : 1;
    if (l_.display_ver >= 13) {
        for (u32 t = 0; t < l_.tc_ports; t++) {
            u32 reg = tcss_ddi_status + 4 * t;
            regs_.add({.offset = reg, .writable = 0, .name = "TCSS_DDI_STATUS"});
            regs_.on_read(reg, [this, t, reg](u32) {
                u32 v = 0;
                for (const route& rt : routes_) {
                    if (rt.tc != static_cast<int>(t))
                        continue;
                    if (rt.dp_alt && rt.connected)
                        v |= tcss_live_dp_alt | tcss_ready;
                    if (rt.tbt && rt.connected)
                        v |= tcss_live_tbt;
                    // A legacy connector is ready whether or not a monitor is there, while a DP
                    // alternate mode one needs a sink.
                    if (!rt.dp_alt && !rt.tbt)
                        v |= tcss_ready;
                }
                regs_.set(reg, v);
            });
        }
    }
    for (u32 fia = 0; fia < fia_count_; fia++) {
        u32 base = fia_bases[fia];
        regs_.add_block(
            base + fia_pin_assignment, base + fia_lane_enables,
            [this, fia, base](u32 off) { return fia_read(fia, off - base); },
            [this, fia, base](u32 off, u32 v, u32 bytes) { fia_write(fia, off - base, v, bytes); },
            [base](u32 off) {
                switch (off - base) {
                case fia_pin_assignment: return std::string("PORT_TX_DFLEXPA1");
                case fia_status_complete: return std::string("PORT_TX_DFLEXDPPMS");
                case fia_ownership: return std::string("PORT_TX_DFLEXDPCSSS");
                case fia_lanes_live: return std::string("PORT_TX_DFLEXDPSP");
                case fia_lane_enables: return std::string("PORT_TX_DFLEXDPMLE1");
                default: return std::string("FIA");
                }
            });
    }
}

bool display_hotplug::fia_cold(u32 fia)
{
    if (l_.display_ver == 12)
        return !tc_cold_blocked_;
    if (l_.display_ver >= 13) {
        // Each well takes two bits and the lower one is tested: port 1 is well 4, so bit 8. One
        // powered well is enough to wake the whole FIA.
        u32 aux_state = regs_.get(reg::pwr_well_aux_first + 4);
        for (u32 t = 0; t < l_.tc_ports; t++)
            if (fia_of(static_cast<int>(t)) == fia && (aux_state >> (2 * (adlp_aux_usbc1_well + t)) & 1))
                return false;
        return true;
    }
    return false;
}

void display_hotplug::fia_write(u32 fia, u32 offset, u32 value, u32 bytes)
{
    if (fia_cold(fia))
        return;  // the PHYs are in TC cold
    if (offset == fia_ownership) {
        // Must be computed before the owner word is overwritten. With owner 0b11, writing 0b01
        // releases 0b10, so only the port at index 1 starts its handover. bytes masks the bits the
        // access covers, and bits outside it neither change nor count as released.
        u32 released = fia_owner_[fia] & ~value & bytes;
        fia_owner_[fia] = (fia_owner_[fia] & ~bytes) | (value & bytes);
        for (u32 t = 0; t < l_.tc_ports; t++)
            if (fia_of(static_cast<int>(t)) == fia && (released & (1u << fia_idx(static_cast<int>(t)))))
                tc_settle_until_[t] = m_.now_ns() + tc_handover_ns;
    } else if (offset == fia_lane_enables) {
        fia_lane_enables_[fia] = (fia_lane_enables_[fia] & ~bytes) | (value & bytes);
    }
}

u32 display_hotplug::fia_read(u32 fia, u32 offset)
{
    if (fia_cold(fia))
        return ~0u;
    u32 pins = 0, complete = 0, lanes = 0;
    u64 now = m_.now_ns();
    // Gathers the three live words in one pass, whichever register is read. The pin word has four
    // bits per port, the lane word eight and the completion word one, each placed by the port's
    // index within its FIA.
    for (const route& rt : routes_) {
        if (rt.tc < 0 || fia_of(rt.tc) != fia)
            continue;
        u32 idx = fia_idx(rt.tc);
        bool legacy = !rt.dp_alt && !rt.tbt;
        // A legacy port's PHY is always set up; a Thunderbolt dock's never.
        bool set_up = legacy || (rt.dp_alt && rt.connected);
        // The handover delay holds for legacy ports too: after a release, completion reads 0 for
        // 100 us.
        if (set_up && now >= tc_settle_until_[static_cast<u32>(rt.tc)])
            complete |= 1u << idx;
        if (legacy)
            lanes |= fia_all_lanes << (8 * idx);
        if (rt.dp_alt && rt.connected) {
            // For a two-lane sink with fia_lanes 0x3 at index 1, this adds 0x40 to the pins and
            // (0x3 | 0x20) << 8 = 0x2300 to the lanes.
            pins |= (rt.fia_lanes == fia_all_lanes ? fia_pin_c : fia_pin_d) << (4 * idx);
            lanes |= (rt.fia_lanes | fia_live_dp_alt) << (8 * idx);
        }
        if (rt.tbt && rt.connected)
            lanes |= fia_live_tbt << (8 * idx);
    }
    // Bit 4 of the first port's byte is free for this, as the lanes use bits 0 to 3 and the live
    // states bits 5 and 6.
    if (modular_fia_ && fia == 0)
        lanes |= fia_modular;
    switch (offset) {
    case fia_pin_assignment:
        return pins;
    case fia_status_complete:
        return complete;
    case fia_ownership:
        return fia_owner_[fia];
    case fia_lanes_live:
        return lanes;
    case fia_lane_enables:
        return fia_lane_enables_[fia];
    default:
        return 0;
    }
}

void display_hotplug::pcode_command(u32 mailbox, u32 data0)
{
    if ((mailbox & 0xff) != pcode_tccold)
        return;
    // Any other data value leaves the state as it was. The flag matters to fia_cold() on display
    // version 12 alone.
    if (data0 == tccold_block)
        tc_cold_blocked_ = true;
    else if (data0 == tccold_unblock)
        tc_cold_blocked_ = false;
}

display_hotplug::route* display_hotplug::find(const std::string& output)
{
    for (route& r : routes_)
        if (r.name == output)
            return &r;
    return nullptr;
}

const display_hotplug::route* display_hotplug::find(const std::string& output) const
{
    // Casting away const is harmless because the other overload only searches, and the result
    // becomes const again on return.
    return const_cast<display_hotplug*>(this)->find(output);
}

bool display_hotplug::connected(const std::string& output) const
{
    const route* r = find(output);
    return r && r->connected;
}

u64 display_hotplug::short_limit_ns(const route& r)
{
    if (r.duration_shift < 0)
        return default_short_limit;
    // Read from the register at each pulse, so a reprogrammed duration counts from the next one. A
    // field value of 1 selects 4.5 ms.
    return duration_ns[(regs_.get(r.ctl) >> r.duration_shift) & 3];
}

// Sets the pulse's status bit where the port's detection is enabled; false
// when it is not (the pulse then goes unnoticed).
bool display_hotplug::report(route& r, bool long_pulse)
{
    if (r.gmch) {
        const u32 base = vlv_layout(l_) ? l_.display_base : 0;
        // The zero test catches gmch outputs outside ports B to D, which have no enable bit and so
        // go unnoticed.
        if (!r.enable || !(regs_.get(base + port_hotplug_en) & r.enable))
            return false;
        regs_.set_bits(base + port_hotplug_stat, long_pulse ? r.long_bit : r.short_bit, true);
        // These routes have no interrupt bank, so plug() and pulse() raise nothing for them; the
        // refresh is what makes the interrupt tree look at the new status bit.
        irq_.refresh();
        return true;
    }
    if (!r.ctl)
        return true;  // a pin without a status register (the analog port)
    if (!(regs_.get(r.ctl) & r.enable))
        return false;
    regs_.set_bits(r.ctl, long_pulse ? r.long_bit : r.short_bit, true);
    return true;
}

bool display_hotplug::plug(const std::string& output, bool connected)
{
    route* r = find(output);
    if (!r)
        return false;
    // Repeating the present state succeeds without a pulse, an interrupt or a call to the
    // listeners.
    if (r->connected == connected)
        return true;
    // Set before anything is reported, so a status read or listener that follows already sees the
    // new connection.
    r->connected = connected;
    bool noticed = report(*r, true);
    if (!r->bank.empty()) {
        // The level follows the connection even when detection is disabled; noticed only decides
        // whether an interrupt goes with it. An unplug lowers the level, so its interrupt is asked
        // for separately below.
        irq_.set_level(r->bank, r->bits, connected, noticed);
        if (!connected && noticed)
            irq_.pulse(r->bank, r->bits);
    }
    // Listeners hear of the change last, and also when the driver's detection was off.
    for (auto& fn : listeners_)
        fn(output, connected);
    return true;
}

bool display_hotplug::pulse(const std::string& output, u64 length_ns)
{
    route* r = find(output);
    if (!r)
        return false;
    // A pulse of exactly the limit is long: at the 2 ms default, 2 ms is long and 1.9 ms short.
    bool long_pulse = length_ns >= short_limit_ns(*r);
    if (report(*r, long_pulse) && !r->bank.empty())
        irq_.pulse(r->bank, r->bits);
    // True means the output exists, not that the pulse was noticed.
    return true;
}

}  // namespace sim::gpu
