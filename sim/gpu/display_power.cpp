#include "display_power.h"

#include "display_regs.h"
#include "gpu.h"

#include "host/machine.h"

#include <cstdio>
#include <iterator>
#include <unordered_map>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u32 max_gates = 16;
// DC state fields by platform (DC5, DC6, DC9, DC3CO and its status bit).
constexpr u32 dc_field_12 = 0x4000000b, dc_field_11 = 0xb, dc_field_lp = 0x9, dc_field_9 = 0x3;
constexpr u32 dc3co_status = 1u << 29;
constexpr u32 dbuf_tracker = 0x1f << 19;
constexpr u32 dbuf_min_tracker = 0x7 << 16;  // display version 13: set by the MBUS join
constexpr u32 dbuf_regs[] = {dbuf_ctl_s0, dbuf_ctl_s1, dbuf_ctl_s2, dbuf_ctl_s3};

// The register sets of the wells: BIOS, driver, KVMr and debug requests;
// the state shows in the driver's.
enum class well_set : u8 { main, ddi, aux };
constexpr u32 set_first[] = {reg::pwr_well_ctl_first, reg::pwr_well_ddi_first, reg::pwr_well_aux_first};
constexpr u32 driver_request = 4;
constexpr u32 request_regs = 4;

constexpr u32 request_bit(u32 idx) { return 2u << (2 * idx); }
constexpr u32 state_bit(u32 idx) { return 1u << (2 * idx); }

constexpr u8 pipe_a = 0x1, pipe_b = 0x2, pipe_c = 0x4, pipe_d = 0x8, all_pipes = 0xf;
constexpr u8 all_transcoders = 0x1f;
constexpr u16 all_ddis = 0x1ff;
constexpr u32 port_letters = 9;

// One well: its request bit pair and what it powers. `firmware` wells are
// the ones the firmware keeps on (the driver never switches them).
struct well_row {
    well_set set;
    u8 idx;
    const char* name;
    u8 pipes, transcoders;
    u16 ddis;
    u16 io;  // ports whose PHY it feeds
    bool firmware;
};

using WS = well_set;

// Which units sit in which well, per family, as the hardware's power-well
// tables have them. Power well 1 feeds everything; higher wells depend on
// the ones before them, and a unit needs every well that lists it.
constexpr well_row hsw_rows[] = {
    {WS::main, 15, "display", pipe_b | pipe_c, pipe_a | pipe_b | pipe_c, 0x0e, 0, false},
};
constexpr well_row bdw_rows[] = {
    {WS::main, 15, "display", pipe_b | pipe_c, pipe_b | pipe_c, 0x0e, 0, false},
};
constexpr well_row skl_rows[] = {
    {WS::main, 14, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 15, "power well 2", pipe_b | pipe_c, pipe_b | pipe_c, 0x1e, 0, false},
    {WS::main, 1, "DDI A/E IO", 0, 0, 0, 0x11, false},
    {WS::main, 2, "DDI B IO", 0, 0, 0, 0x02, false},
    {WS::main, 3, "DDI C IO", 0, 0, 0, 0x04, false},
    {WS::main, 4, "DDI D IO", 0, 0, 0, 0x08, false},
};
constexpr u32 skl_misc_io = 0;  // kept on by the firmware, powers nothing modelled
constexpr well_row bxt_rows[] = {
    {WS::main, 14, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 15, "power well 2", pipe_b | pipe_c, pipe_b | pipe_c, 0x06, 0, false},
};
constexpr well_row glk_rows[] = {
    {WS::main, 14, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 15, "power well 2", pipe_b | pipe_c, pipe_b | pipe_c, 0x06, 0, false},
    {WS::main, 1, "DDI A IO", 0, 0, 0, 0x01, false},
    {WS::main, 2, "DDI B IO", 0, 0, 0, 0x02, false},
    {WS::main, 3, "DDI C IO", 0, 0, 0, 0x04, false},
};
constexpr well_row icl_rows[] = {
    {WS::main, 0, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 1, "power well 2", pipe_b | pipe_c, pipe_b | pipe_c, 0x3e, 0, false},
    {WS::main, 2, "power well 3", pipe_b | pipe_c, pipe_b | pipe_c, 0x3e, 0, false},
    {WS::main, 3, "power well 4", pipe_c, 0, 0, 0, false},
};
constexpr well_row rkl_rows[] = {
    {WS::main, 0, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 2, "power well 3", pipe_b | pipe_c, pipe_b | pipe_c, 0x18, 0, false},
    {WS::main, 3, "power well 4", pipe_c, pipe_c, 0, 0, false},
};
constexpr well_row tgl_rows[] = {
    {WS::main, 0, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 1, "power well 2", pipe_b | pipe_c | pipe_d, pipe_b | pipe_c | pipe_d, 0x1f8, 0, false},
    {WS::main, 2, "power well 3", pipe_b | pipe_c | pipe_d, pipe_b | pipe_c | pipe_d, 0x1f8, 0, false},
    {WS::main, 3, "power well 4", pipe_c | pipe_d, pipe_c | pipe_d, 0, 0, false},
    {WS::main, 4, "power well 5", pipe_d, pipe_d, 0, 0, false},
};
constexpr well_row adlp_rows[] = {
    {WS::main, 0, "power well 1", all_pipes, all_transcoders, all_ddis, 0, true},
    {WS::main, 1, "power well 2", pipe_b | pipe_c | pipe_d, pipe_b | pipe_c | pipe_d, 0x1fc, 0, false},
    {WS::main, 5, "power well A", pipe_a, 0, 0, 0, false},
    {WS::main, 6, "power well B", pipe_b, pipe_b, 0, 0, false},
    {WS::main, 7, "power well C", pipe_c, pipe_c, 0, 0, false},
    {WS::main, 8, "power well D", pipe_d, pipe_d, 0, 0, false},
};

// The family's table; `io_per_port`: display version 11 on, the DDI IO
// well of port n is bit pair n of the DDI set.
struct well_table {
    const well_row* rows = nullptr;
    size_t count = 0;
    bool io_per_port = false;
};

template <size_t N>
constexpr well_table well_table_of(const well_row (&rows)[N], bool io_per_port = false)
{
    return {rows, N, io_per_port};
}

well_table wells_of(const platform& p, const display_layout& l)
{
    switch (p.kind) {
    case platform_kind::haswell:
        return well_table_of(hsw_rows);
    case platform_kind::broadwell:
        return well_table_of(bdw_rows);
    case platform_kind::broxton:
        return well_table_of(bxt_rows);
    case platform_kind::geminilake:
        return well_table_of(glk_rows);
    case platform_kind::rocketlake:
        return well_table_of(rkl_rows, true);
    default:
        break;
    }
    switch (l.display_ver) {
    case 9:
        return well_table_of(skl_rows);
    case 11:
        return well_table_of(icl_rows, true);
    case 12:
        return well_table_of(tgl_rows, true);
    case 13:
        return well_table_of(adlp_rows, true);
    default:
        return {};
    }
}

std::string port_name(u32 port) { return std::string(1, static_cast<char>('A' + port)); }

// Unit numbers in the map: pipes, then transcoders A-D and eDP, then DDIs.
constexpr u8 no_unit = 0xff;
constexpr u8 unit_transcoder = 4, unit_ddi = 9;
constexpr u32 map_first = 0x60000, map_end = 0x80000;
constexpr u32 unit_block = 0x1000;
constexpr u32 ddi_aux_first = 0x10, ddi_aux_end = 0x40;  // the AUX channel inside a port's block

power_units units_of(u8 unit)
{
    power_units u;
    if (unit < unit_transcoder)
        u.pipes = static_cast<u8>(1u << unit);
    else if (unit < unit_ddi)
        u.transcoders = static_cast<u8>(1u << (unit - unit_transcoder));
    else
        u.ddis = static_cast<u16>(1u << (unit - unit_ddi));
    return u;
}

bool overlaps(const power_units& a, const power_units& b)
{
    return (a.pipes & b.pipes) || (a.transcoders & b.transcoders) || (a.ddis & b.ddis);
}

}  // namespace

struct display_power::well {
    u32 set;        // index into set_first
    u32 idx;        // its bit pair
    std::string name;
    power_units feeds;
    u16 io;
};

well_requests firmware_well_requests(const platform& p, const display_layout& l, const power_units& lit,
                                     int lit_aux_channel)
{
    well_requests r;
    well_table t = wells_of(p, l);
    auto add = [&r](well_set s, u32 idx) {
        u32& bits = s == well_set::main ? r.main : s == well_set::ddi ? r.ddi : r.aux;
        bits |= request_bit(idx);
    };
    for (size_t i = 0; i < t.count; i++) {
        const well_row& w = t.rows[i];
        power_units feeds{w.pipes, w.transcoders, w.ddis};
        if (w.firmware || overlaps(feeds, lit) || (w.io & lit.ddis))
            add(w.set, w.idx);
    }
    if (t.rows == skl_rows)
        add(well_set::main, skl_misc_io);
    if (t.io_per_port)
        for (u32 port = 0; port < port_letters; port++)
            if (lit.ddis & (1u << port))
                add(well_set::ddi, port);
    if (t.io_per_port && lit_aux_channel >= 0)
        add(well_set::aux, static_cast<u32>(lit_aux_channel));
    return r;
}

display_power::display_power(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c,
                             machine& m, fault_log& faults)
    : regs_(regs), p_(p), l_(l), m_(m), faults_(faults), well_ns_(c.power_well_ns)
{
    build_wells();
    build_unit_map();
    if (l_.family < dfamily::skl)
        return;
    build_fuses();
    build_dc_states();
    build_dbuf(c.display.dbuf_ns);
    // The DMC's program and its registers keep what the driver loads; so
    // do the pipe DMCs' windows.
    regs_.add_storage(dmc_program, dmc_end);
    if (l_.display_ver >= 13) {
        regs_.add_storage(pipe_dmc_first_13, pipe_dmc_last_13);
    } else if (l_.display_ver == 12) {
        regs_.add_storage(pipe_dmc_a_first_12, pipe_dmc_a_last_12);
        regs_.add_storage(pipe_dmc_b_first_12, pipe_dmc_b_last_12);
    }
}

display_power::~display_power() = default;

void display_power::build_wells()
{
    well_table t = wells_of(p_, l_);
    for (size_t i = 0; i < t.count; i++) {
        const well_row& w = t.rows[i];
        wells_.push_back({static_cast<u32>(w.set), w.idx, w.name,
                          {w.pipes, w.transcoders, static_cast<u16>(w.ddis & l_.ddi_ports)}, w.io});
    }
    if (t.io_per_port) {
        for (u32 port = 0; port < port_letters; port++) {
            if (!(l_.ddi_ports & (1u << port)))
                continue;
            wells_.push_back({static_cast<u32>(well_set::ddi), port, "DDI " + port_name(port) + " IO", {},
                              static_cast<u16>(1u << port)});
        }
    }
    for (u32 s = 0; s < 3; s++) {
        bool used = false;
        for (const well& w : wells_)
            used |= w.set == s;
        if (!used)
            continue;
        for (u32 i = 0; i < request_regs; i++)
            regs_.on_write(set_first[s] + 4 * i, [this](u32, u32, u32) { requests_written(); });
    }
    for (const well& w : wells_)
        was_on_.push_back(well_on(w));
}

// Which unit each register of the transcoder, pipe and port blocks belongs
// to: a transcoder's block but for the pipe's source size, a pipe's block
// (its planes and cursor) but for the transcoder's configuration, a port's
// buffer and transport registers but not the AUX channel between them.
void display_power::build_unit_map()
{
    if (wells_.empty())
        return;
    unit_of_.assign((map_end - map_first) / 4, no_unit);
    auto mark = [this](u32 first, u32 end, u8 unit) {
        for (u32 off = first; off < end; off += 4)
            if (off >= map_first && off < map_end)
                unit_of_[(off - map_first) / 4] = unit;
    };
    for (u32 t = 0; t <= transcoder_edp; t++)
        if (l_.trans_offset[t])
            mark(l_.trans_offset[t], l_.trans_offset[t] + unit_block, static_cast<u8>(unit_transcoder + t));
    for (u32 pi = 0; pi < l_.pipes; pi++)
        mark(l_.pipe_offset[pi], l_.pipe_offset[pi] + unit_block, static_cast<u8>(pi));
    for (u32 t = 0; t <= transcoder_edp; t++)
        if (l_.trans_offset[t])
            mark(l_.pipe_offset[t] + pipeconf, l_.pipe_offset[t] + pipeconf + 4, static_cast<u8>(unit_transcoder + t));
    for (u32 pi = 0; pi < l_.pipes; pi++)
        mark(l_.trans_offset[pi] + pipesrc, l_.trans_offset[pi] + pipesrc + 4, static_cast<u8>(pi));
    for (u32 port = 0; port < max_ports; port++) {
        if (!(l_.ddi_ports & (1u << port)))
            continue;
        u32 base = ddi_buf_ctl + ddi_stride * port;
        mark(base, base + ddi_aux_first, static_cast<u8>(unit_ddi + port));
        mark(base + ddi_aux_end, base + ddi_stride, static_cast<u8>(unit_ddi + port));
        // The port's buffer translations (HASWELL to COMETLAKE).
        if (l_.family == dfamily::hsw || (l_.family == dfamily::skl && !l_.lp)) {
            u32 trans = ddi_buf_trans + ddi_buf_trans_port * port;
            mark(trans, trans + 8 * ddi_buf_trans_entries, static_cast<u8>(unit_ddi + port));
        }
    }
}

bool display_power::well_on(const well& w)
{
    return (regs_.get(set_first[w.set] + driver_request) & state_bit(w.idx)) != 0;
}

bool display_power::powered(const power_units& u)
{
    for (const well& w : wells_)
        if (overlaps(w.feeds, u) && !well_on(w))
            return false;
    return true;
}

bool display_power::pipe_powered(u32 pipe) { return powered({static_cast<u8>(1u << pipe), 0, 0}); }
bool display_power::transcoder_powered(u32 t) { return powered({0, static_cast<u8>(1u << t), 0}); }
bool display_power::ddi_powered(u32 port) { return powered({0, 0, static_cast<u16>(1u << port)}); }

bool display_power::ddi_io_powered(u32 port)
{
    for (const well& w : wells_)
        if ((w.io & (1u << port)) && !well_on(w))
            return false;
    return true;
}

bool display_power::dbuf_slice_on(u32 slice)
{
    return slice < 4 && (l_.dbuf_slices & (1u << slice)) && (regs_.get(dbuf_regs[slice]) & dbuf_state);
}

std::string display_power::unit_name(u8 unit) const
{
    if (unit < unit_transcoder)
        return "pipe " + port_name(unit);
    if (unit < unit_ddi)
        return unit - unit_transcoder == transcoder_edp ? "transcoder eDP" : "transcoder " + port_name(unit - unit_transcoder);
    return "DDI " + port_name(unit - unit_ddi);
}

bool display_power::gated(u32 offset, bool write, u32 value)
{
    if (unit_of_.empty() || offset < map_first || offset >= map_end)
        return false;
    u8 unit = unit_of_[(offset - map_first) / 4];
    if (unit == no_unit)
        return false;
    power_units u = units_of(unit);
    const well* off = nullptr;
    for (const well& w : wells_)
        if (!off && overlaps(w.feeds, u) && !well_on(w))
            off = &w;
    if (!off)
        return false;
    char access[32] = "read of";
    if (write)
        std::snprintf(access, sizeof access, "write of 0x%08x to", value);
    std::string reg_name = regs_.name_of(offset & ~3u);
    char text[160];
    std::snprintf(text, sizeof text, "%s 0x%05x (%s%s%s) with %s off", access, offset, unit_name(unit).c_str(),
                  reg_name.empty() ? "" : " ", reg_name.c_str(), off->name.c_str());
    faults_.record(m_.now_ns(), fault_kind::unpowered_access, text);
    // The access reaches no unit, as one past the last register would.
    if (p_.fpga_dbg)
        regs_.set_bits(reg::fpga_dbg, reg::fpga_dbg_unclaimed, true);
    return true;
}

void display_power::remember_power_on_values()
{
    power_on_.clear();
    for (u32 i = 0; i < unit_of_.size(); i++) {
        u32 off = map_first + 4 * i;
        if (unit_of_[i] != no_unit && regs_.declared(off))
            power_on_.emplace_back(off, regs_.get(off));
    }
}

// A request changed: the wells' states follow after the handshake delay.
void display_power::requests_written()
{
    check_wells();
    m_.schedule_in(well_ns_, [this] { check_wells(); });
}

void display_power::check_wells()
{
    power_units lost;
    bool changed = false;
    for (size_t i = 0; i < wells_.size(); i++) {
        bool on = well_on(wells_[i]);
        if (on == was_on_[i])
            continue;
        changed = true;
        was_on_[i] = on;
        if (!on) {
            lost.pipes |= wells_[i].feeds.pipes;
            lost.transcoders |= wells_[i].feeds.transcoders;
            lost.ddis |= wells_[i].feeds.ddis;
        }
    }
    if (!lost.empty())
        lose_power(lost);
    if (changed)
        for (auto& fn : listeners_)
            fn(lost);
}

// The units' registers lose what was written to them: they read what they
// read at power-on once the well is back.
void display_power::lose_power(const power_units& lost)
{
    std::unordered_map<u32, u32> initial(power_on_.begin(), power_on_.end());
    for (u32 i = 0; i < unit_of_.size(); i++) {
        if (unit_of_[i] == no_unit || !overlaps(units_of(unit_of_[i]), lost))
            continue;
        u32 off = map_first + 4 * i;
        if (!regs_.declared(off))
            continue;
        auto it = initial.find(off);
        regs_.set(off, it == initial.end() ? 0 : it->second);
    }
}

// Gate n's distribution is done (bit 27 - n) while its well is on; gate 0
// always. The gate of a well: its control index + 1 from display version
// 11, index - 13 before (power well 1 is index 14 there).
void display_power::build_fuses()
{
    u32 driver = reg::pwr_well_ctl_first + driver_request;
    regs_.add({.offset = fuse_status, .reset = fuse_pg0, .writable = 0, .name = "FUSE_STATUS"});
    regs_.on_read(fuse_status, [this, driver](u32) {
        u32 state = regs_.get(driver);
        u32 v = fuse_pg0;
        for (u32 pg = 1; pg < max_gates; pg++) {
            int idx = l_.display_ver >= 11 ? static_cast<int>(pg) - 1 : static_cast<int>(pg) + 13;
            if (idx < 16 && (state & (1u << (2 * idx))))
                v |= fuse_pg0 >> pg;
        }
        regs_.set(fuse_status, v);
    });
}

void display_power::build_dc_states()
{
    u32 field = l_.display_ver >= 12 ? dc_field_12 : l_.display_ver == 11 ? dc_field_11 : l_.lp ? dc_field_lp : dc_field_9;
    regs_.add({.offset = dc_state_en, .writable = field | (l_.display_ver >= 12 ? dc3co_status : 0), .name = "DC_STATE_EN"});
}

// Each slice's state bit (30) follows its request bit (31) after the delay.
void display_power::build_dbuf(u64 delay_ns)
{
    for (u32 s = 0; s < 4; s++) {
        if (!(l_.dbuf_slices & (1u << s)))
            continue;
        u32 reg = dbuf_regs[s];
        regs_.add({.offset = reg, .writable = dbuf_request | (l_.display_ver >= 12 ? dbuf_tracker : 0) | (l_.display_ver >= 13 ? dbuf_min_tracker : 0),
                   .name = "DBUF_CTL"});
        regs_.add_mirror({.sources = {reg}, .mask = dbuf_request, .dests = {reg}, .shift = -1, .delay_ns = delay_ns});
    }
}

}  // namespace sim::gpu
