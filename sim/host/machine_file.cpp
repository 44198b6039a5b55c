// Reading machine files (TOML) into machine descriptions.
#include "machines.h"

#include "pci.h"

#include "gpu/edid.h"
#include "gpu/gmbus.h"
#include "gpu/gpu.h"
#include "gpu/vbt.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

namespace fs = std::filesystem;

// Errors name the file and the key.
class reader {
public:
    explicit reader(fs::path file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const std::string& key, const std::string& what) const
    {
        throw std::invalid_argument(file_.string() + ": " + key + ": " + what);
    }

    u64 number(const toml::table& t, const std::string& key, u64 def, u64 max) const
    {
        const toml::node* n = t.get(key);
        if (!n)
            return def;
        auto v = n->value<int64_t>();
        if (!v)
            fail(key, "not a whole number");
        if (*v < 0 || static_cast<u64>(*v) > max)
            fail(key, "out of range (0 to " + std::to_string(max) + ")");
        return static_cast<u64>(*v);
    }
    u64 required(const toml::table& t, const std::string& key, u64 max) const
    {
        if (!t.get(key))
            fail(key, "missing");
        return number(t, key, 0, max);
    }
    bool flag(const toml::table& t, const std::string& key, bool def) const
    {
        const toml::node* n = t.get(key);
        if (!n)
            return def;
        auto v = n->value<bool>();
        if (!v)
            fail(key, "not true or false");
        return *v;
    }
    std::string text(const toml::table& t, const std::string& key, const std::string& def) const
    {
        const toml::node* n = t.get(key);
        if (!n)
            return def;
        auto v = n->value<std::string>();
        if (!v)
            fail(key, "not a string");
        return *v;
    }
    const toml::table* table(const toml::table& t, const std::string& key) const
    {
        const toml::node* n = t.get(key);
        if (n && !n->is_table())
            fail(key, "not a table");
        return n ? n->as_table() : nullptr;
    }
    std::vector<u64> numbers(const toml::table& t, const std::string& key, u64 max) const
    {
        std::vector<u64> out;
        const toml::node* n = t.get(key);
        if (!n)
            return out;
        if (n->is_integer())
            return {number(t, key, 0, max)};
        const toml::array* a = n->as_array();
        if (!a)
            fail(key, "not a list");
        for (const auto& e : *a) {
            auto v = e.value<int64_t>();
            if (!v || *v < 0 || static_cast<u64>(*v) > max)
                fail(key, "holds something other than numbers from 0 to " + std::to_string(max));
            out.push_back(static_cast<u64>(*v));
        }
        return out;
    }
    // A file named relative to the machine file.
    std::vector<u8> file(const std::string& key, const std::string& name) const
    {
        fs::path p = fs::path(name).is_absolute() ? fs::path(name) : file_.parent_path() / name;
        std::ifstream in(p, std::ios::binary);
        if (!in)
            fail(key, "cannot read " + p.string());
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    fs::path file_;
};

// Port letters, DVO port codes and AUX channel codes of the child devices.
int port_index(const reader& r, const std::string& port)
{
    if (port.size() != 1 || port[0] < 'A' || port[0] > 'I')
        r.fail("port", "\"" + port + "\" is not a port letter A to I");
    return port[0] - 'A';
}
constexpr u8 dp_codes[] = {10, 7, 8, 9, 11, 13, 15, 17, 19};
constexpr u8 hdmi_codes[] = {0, 1, 2, 3, 12, 14, 16, 18, 20};
constexpr u8 aux_codes[] = {0x40, 0x10, 0x20, 0x30, 0x50, 0x60, 0x70, 0x80, 0x90};
gpu::vbt_timing read_timing(const reader& r, const toml::table& t)
{
    gpu::vbt_timing v;
    v.clock_khz = static_cast<u32>(r.required(t, "clock_khz", 655350));
    v.hactive = static_cast<u16>(r.required(t, "hactive", 4095));
    u64 hfront = r.required(t, "hfront", 1023), hsync = r.required(t, "hsync", 1023), hback = r.required(t, "hback", 4095);
    v.vactive = static_cast<u16>(r.required(t, "vactive", 4095));
    u64 vfront = r.required(t, "vfront", 63), vsync = r.required(t, "vsync", 63), vback = r.required(t, "vback", 4095);
    if (hfront + hsync + hback > 4095 || vfront + vsync + vback > 4095)
        r.fail("timing", "blanking longer than 4095");
    v.hsync_offset = static_cast<u16>(hfront);
    v.hsync_width = static_cast<u16>(hsync);
    v.hblank = static_cast<u16>(hfront + hsync + hback);
    v.vsync_offset = static_cast<u16>(vfront);
    v.vsync_width = static_cast<u16>(vsync);
    v.vblank = static_cast<u16>(vfront + vsync + vback);
    v.width_mm = static_cast<u16>(r.number(t, "width_mm", 0, 4095));
    v.height_mm = static_cast<u16>(r.number(t, "height_mm", 0, 4095));
    v.hsync_positive = r.flag(t, "hsync_positive", true);
    v.vsync_positive = r.flag(t, "vsync_positive", false);
    return v;
}

// The EDID of a monitor: a file, or one made from a timing (1080p at 60 Hz
// when none is given).
std::vector<u8> read_edid(const reader& r, const toml::table& t, const std::string& name, bool digital,
                          std::optional<gpu::vbt_timing> timing)
{
    std::string file = r.text(t, "edid", "");
    if (!file.empty())
        return r.file("edid", file);
    if (!timing) {
        gpu::vbt_timing v;
        v.clock_khz = 148500;
        v.hactive = 1920;
        v.hsync_offset = 88;
        v.hsync_width = 44;
        v.hblank = 280;
        v.vactive = 1080;
        v.vsync_offset = 4;
        v.vsync_width = 5;
        v.vblank = 45;
        v.width_mm = 527;
        v.height_mm = 296;
        v.hsync_positive = v.vsync_positive = true;
        timing = v;
    }
    return gpu::build_edid({.name = r.text(t, "name", name), .digital = digital, .timing = *timing});
}

std::array<u8, 4> per_lane(const reader& r, const toml::table& t, const std::string& key)
{
    auto v = r.numbers(t, key, 3);
    if (v.size() != 0 && v.size() != 1 && v.size() != 4)
        r.fail(key, "one level for every lane or four");
    std::array<u8, 4> out{};
    for (size_t i = 0; i < 4; i++)
        out[i] = v.empty() ? 0 : static_cast<u8>(v.size() == 1 ? v[0] : v[i]);
    return out;
}

// A DisplayPort sink's description ([output.sink], or a branch's own keys).
dp_sink_config read_sink(const reader& r, const toml::table& t, dp_sink_config c)
{
    c.revision = static_cast<u8>(r.number(t, "revision", c.revision, 0xff));
    c.max_link_rate = static_cast<u8>(r.number(t, "max_link_rate", c.max_link_rate, 0xff));
    c.max_lanes = static_cast<u8>(r.number(t, "lanes", c.max_lanes, 4));
    c.enhanced_framing = r.flag(t, "enhanced_framing", c.enhanced_framing);
    c.tps3 = r.flag(t, "tps3", c.tps3);
    c.tps4 = r.flag(t, "tps4", c.tps4);
    c.training_interval = static_cast<u8>(r.number(t, "training_interval", c.training_interval, 0x7f));
    c.extended_revision = static_cast<u8>(r.number(t, "extended_revision", c.extended_revision, 0xff));
    c.extended_max_link_rate = static_cast<u8>(r.number(t, "extended_max_link_rate", c.extended_max_link_rate, 0xff));
    c.sink_count = static_cast<u8>(r.number(t, "sink_count", c.sink_count, 63));
    c.dsc = r.flag(t, "dsc", c.dsc);
    c.fec = r.flag(t, "fec", c.fec);
    c.oui = static_cast<u32>(r.number(t, "oui", c.oui, 0xffffff));
    c.device_id = r.text(t, "device_id", c.device_id);
    if (c.device_id.size() > 6)
        r.fail("device_id", "six characters at most");
    if (t.get("required_swing"))
        c.required_swing = per_lane(r, t, "required_swing");
    if (t.get("required_preemph"))
        c.required_preemph = per_lane(r, t, "required_preemph");
    c.lttprs = static_cast<u8>(r.number(t, "lttprs", c.lttprs, 8));
    c.lttpr_swing3 = r.flag(t, "lttpr_swing3", c.lttpr_swing3);
    c.lttpr_preemph3 = r.flag(t, "lttpr_preemph3", c.lttpr_preemph3);
    std::string i2c = r.text(t, "i2c", "immediate");
    if (i2c == "immediate")
        c.i2c = dp_sink_config::i2c_timing::immediate;
    else if (i2c == "defer")
        c.i2c = dp_sink_config::i2c_timing::defer;
    else if (i2c == "partial")
        c.i2c = dp_sink_config::i2c_timing::partial;
    else
        r.fail("i2c", "\"" + i2c + "\" is not immediate, defer or partial");
    c.i2c_khz = static_cast<u32>(r.number(t, "i2c_khz", c.i2c_khz, 1000));
    if (!c.i2c_khz)
        r.fail("i2c_khz", "out of range (1 to 1000)");
    c.reply_delay_ns = r.number(t, "reply_delay_us", c.reply_delay_ns / 1000, 10'000) * 1000;
    if (const toml::node* f = t.get("faults")) {
        const toml::array* a = f->as_array();
        if (!a)
            r.fail("faults", "not a list");
        c.faults.clear();
        for (const auto& e : *a) {
            const toml::table* ft = e.as_table();
            if (!ft)
                r.fail("faults", "not a list of tables");
            aux_fault af;
            std::string kind = r.text(*ft, "kind", "");
            if (kind == "defer")
                af.what = aux_fault::kind::defer;
            else if (kind == "nack")
                af.what = aux_fault::kind::nack;
            else if (kind == "timeout")
                af.what = aux_fault::kind::timeout;
            else if (kind == "receive_error")
                af.what = aux_fault::kind::receive_error;
            else
                r.fail("faults.kind", "\"" + kind + "\" is not defer, nack, timeout or receive_error");
            af.count = static_cast<u32>(r.number(*ft, "count", 1, 0xffffffffu));
            c.faults.push_back(af);
        }
    }
    if (const toml::table* d = r.table(t, "dpcd")) {
        for (const auto& [k, v] : *d) {
            std::string key(k.str());
            u64 address = 0;
            try {
                size_t used = 0;
                address = std::stoull(key, &used, 0);
                if (used != key.size() || address > 0xfffff)
                    throw std::invalid_argument(key);
            } catch (const std::exception&) {
                r.fail("dpcd." + key, "not a DPCD address");
            }
            toml::table one;
            one.insert("v", v);
            auto bytes = r.numbers(one, "v", 0xff);
            if (bytes.empty())
                r.fail("dpcd." + key, "no bytes");
            c.dpcd[static_cast<u32>(address)] = std::vector<u8>(bytes.begin(), bytes.end());
        }
    }
    c.edp_revision = static_cast<u8>(r.number(t, "edp_revision", c.edp_revision, 0xff));
    c.aux_backlight = r.flag(t, "aux_backlight", c.aux_backlight);
    for (u64 rate : r.numbers(t, "link_rates", 810000))
        c.link_rates.push_back(static_cast<u32>(rate));
    if (c.link_rates.size() > 8)
        r.fail("link_rates", "eight rates at most");
    return c;
}

// An MST branch and the ports behind it, with GUIDs of its own unless the
// file gives them ("none": all zero).
mst_branch_config read_branch(const reader& r, const toml::table& t, u32 seed, int depth)
{
    if (depth > 14)
        r.fail("branch", "nested too deep");
    mst_branch_config b;
    b.link = read_sink(r, t, {});
    std::string guid = r.text(t, "guid", "");
    if (guid == "none") {
        b.guid = {};
    } else if (!guid.empty()) {
        if (guid.size() != 32 || guid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            r.fail("branch.guid", "32 hexadecimal digits or \"none\"");
        for (size_t i = 0; i < 16; i++)
            b.guid[i] = static_cast<u8>(std::stoul(guid.substr(2 * i, 2), nullptr, 16));
    } else {
        b.guid = make_guid(seed);
    }
    const toml::node* n = t.get("port");
    const toml::array* list = n ? n->as_array() : nullptr;
    if (n && !list)
        r.fail("branch.port", "not a list of tables ([[...port]])");
    if (!list)
        return b;
    u32 mask = 0;
    for (const auto& e : *list) {
        const toml::table* pt = e.as_table();
        if (!pt)
            r.fail("branch.port", "not a table");
        mst_port_config pc;
        pc.number = static_cast<u8>(r.required(*pt, "number", 15));
        if (pc.number == 0 || (mask & (1u << pc.number)))
            r.fail("branch.port.number", "an output port is 1 to 15, each once");
        mask |= 1u << pc.number;
        pc.connected = r.flag(*pt, "connected", true);
        u32 child_seed = seed | static_cast<u32>(pc.number) << (20 - 4 * depth);
        if (const toml::table* bt = r.table(*pt, "branch")) {
            pc.branch.push_back(read_branch(r, *bt, child_seed, depth + 1));
        } else {
            std::optional<gpu::vbt_timing> timing;
            if (const toml::table* tt = r.table(*pt, "timing"))
                timing = read_timing(r, *tt);
            const toml::table empty;
            const toml::table* st = r.table(*pt, "sink");
            dp_sink_config sc = read_sink(r, st ? *st : empty, {});
            sc.edid = read_edid(r, *pt, "QSIM MST " + std::to_string(pc.number), true, timing);
            pc.sink = sc;
        }
        b.ports.push_back(std::move(pc));
    }
    return b;
}

struct outputs_read {
    std::vector<gpu::output_config> outputs;
    std::vector<gpu::vbt_child> children;
    std::optional<gpu::vbt_panel> panel;
    bool crt = false;
};

outputs_read read_outputs(const reader& r, const toml::table& root, const gpu::platform& p)
{
    outputs_read o;
    const toml::node* n = root.get("output");
    if (!n)
        return o;
    const toml::array* list = n->as_array();
    if (!list)
        r.fail("output", "not a list of tables ([[output]])");
    for (const auto& e : *list) {
        const toml::table* t = e.as_table();
        if (!t)
            r.fail("output", "not a table");
        gpu::output_config out;
        out.port = r.text(*t, "port", "");
        std::string kind = r.text(*t, "kind", "");
        std::optional<gpu::output_kind> parsed = gpu::output_kind_named(kind);
        if (!parsed)
            r.fail("output.kind", "\"" + kind + "\" is not edp, dp, dp++, hdmi, typec or vga");
        out.kind = *parsed;
        out.connected = r.flag(*t, "connected", true);
        bool vga = out.kind == gpu::output_kind::vga;
        int port = vga ? 0 : port_index(r, out.port);
        std::optional<gpu::vbt_timing> timing;
        if (const toml::table* tt = r.table(*t, "timing"))
            timing = read_timing(r, *tt);
        std::string edid = r.text(*t, "edid", "");
        if (!edid.empty() || timing)
            out.edid = read_edid(r, *t, "QSIM " + kind, !vga, timing);
        out.scdc = r.flag(*t, "scdc", false);
        std::string adaptor = r.text(*t, "adaptor", "");
        std::optional<gpu::adaptor_kind> fitted = gpu::adaptor_kind_named(adaptor);
        if (!adaptor.empty() && (out.kind != gpu::output_kind::dp_dual_mode || !fitted))
            r.fail("output.adaptor", "a dp++ output's adaptor is type1, type2, type2-dvi or lspcon");
        out.adaptor = fitted.value_or(gpu::adaptor_kind::none);
        if (const toml::table* st = r.table(*t, "sink"))
            out.sink = read_sink(r, *st, {});
        if (const toml::table* bt = r.table(*t, "branch")) {
            if (out.kind != gpu::output_kind::dp && out.kind != gpu::output_kind::typec)
                r.fail("output.branch", "an MST hub sits on a dp or typec output");
            out.branch = read_branch(r, *bt, static_cast<u32>(port + 1) << 24, 0);
        }

        gpu::vbt_child c;
        c.aux_channel = aux_codes[port];
        c.ddc_pin = static_cast<u8>(r.number(*t, "ddc_pin", gpu::default_ddc_pin(p, port), 255));
        switch (out.kind) {
        case gpu::output_kind::edp: {
            c.device_type = gpu::vbt_type::edp;
            c.dvo_port = dp_codes[port];
            c.ddc_pin = 0;
            if (!timing)
                r.fail("output.timing", "an eDP panel needs its timing");
            gpu::vbt_panel panel;
            panel.timing = *timing;
            panel.pwm_hz = static_cast<u16>(r.number(*t, "pwm_hz", 200, 65535));
            panel.edp_lanes = static_cast<u8>(r.number(*t, "lanes", 4, 4));
            panel.edp_rate = static_cast<u8>(r.number(*t, "link_rate_code", 1, 1));
            o.panel = panel;
            if (!out.sink) {
                out.sink = dp_sink_config{};
                out.sink->max_lanes = panel.edp_lanes;
            }
            break;
        }
        case gpu::output_kind::dp:
        case gpu::output_kind::typec:
            c.device_type = gpu::vbt_type::dp;
            c.dvo_port = dp_codes[port];
            c.ddc_pin = 0;
            c.usb_typec = out.kind == gpu::output_kind::typec;
            break;
        case gpu::output_kind::dp_dual_mode:
            c.device_type = gpu::vbt_type::dp_dual_mode;
            c.dvo_port = dp_codes[port];
            break;
        case gpu::output_kind::hdmi:
            c.device_type = gpu::vbt_type::hdmi;
            c.dvo_port = hdmi_codes[port];
            c.aux_channel = 0;
            break;
        case gpu::output_kind::vga:
            out.ddc_pin = static_cast<u8>(r.number(*t, "ddc_pin", gpu::vga_ddc_pin(p), 255));
            o.crt = true;
            break;
        }
        if (vga) {
            o.outputs.push_back(std::move(out));
            continue;
        }
        out.ddc_pin = c.ddc_pin;
        o.children.push_back(c);
        o.outputs.push_back(std::move(out));
    }
    return o;
}

// Seconds as a whole or fractional number.
u64 seconds_ns(const reader& r, const toml::table& t, const std::string& key, double def)
{
    const toml::node* n = t.get(key);
    double v = def;
    if (n) {
        if (auto i = n->value<int64_t>())
            v = static_cast<double>(*i);
        else if (auto d = n->value<double>())
            v = *d;
        else
            r.fail(key, "not a number");
    }
    if (!(v >= 0) || v > 3600)
        r.fail(key, "out of range (0 to 3600 seconds)");
    return static_cast<u64>(v * 1e9 + 0.5);
}

// Scenarios: [[event]] at = 3.0 (seconds of virtual time), output = "C"
// (a port letter, "VGA", or a port behind an MST hub, "B.2.1"), action = "plug", "unplug" or "pulse" (with
// pulse_ms, default 1).
std::vector<gpu::hotplug_event> read_events(const reader& r, const toml::table& root,
                                            const std::vector<gpu::output_config>& outputs)
{
    std::vector<gpu::hotplug_event> events;
    const toml::node* n = root.get("event");
    if (!n)
        return events;
    const toml::array* list = n->as_array();
    if (!list)
        r.fail("event", "not a list of tables ([[event]])");
    for (const auto& e : *list) {
        const toml::table* t = e.as_table();
        if (!t)
            r.fail("event", "not a table");
        gpu::hotplug_event ev;
        ev.at_ns = seconds_ns(r, *t, "at", 0);
        ev.output = r.text(*t, "output", "");
        std::string output = ev.output.substr(0, ev.output.find('.'));
        bool downstream = output.size() < ev.output.size();
        std::optional<std::vector<u8>> path;
        if (downstream)
            path = parse_port_path(ev.output.substr(output.size() + 1));
        bool known = false;
        for (const auto& o : outputs) {
            if ((o.kind == gpu::output_kind::vga ? std::string("VGA") : o.port) != output)
                continue;
            known = !downstream || (o.branch && path && has_port(*o.branch, *path));
        }
        if (!known)
            r.fail("event.output", "\"" + ev.output +
                                       "\" is no output of this machine (a port letter, VGA, or an MST hub's port "
                                       "path such as B.2.1)");
        std::string what = r.text(*t, "action", "");
        if (what == "plug")
            ev.what = gpu::hotplug_event::action::plug;
        else if (what == "unplug")
            ev.what = gpu::hotplug_event::action::unplug;
        else if (what == "pulse")
            ev.what = gpu::hotplug_event::action::pulse;
        else
            r.fail("event.action", "\"" + what + "\" is not plug, unplug or pulse");
        if (downstream && ev.what == gpu::hotplug_event::action::pulse)
            r.fail("event.action", "a port behind an MST hub is plugged or unplugged, not pulsed");
        ev.pulse_ns = seconds_ns(r, *t, "pulse_ms", 1) / 1000;
        events.push_back(ev);
    }
    return events;
}

gpu::pcode_config read_pcode(const reader& r, const toml::table* t)
{
    gpu::pcode_config c;
    if (!t)
        return c;
    auto lat = r.numbers(*t, "mem_latency_us", 255);
    if (!lat.empty() && lat.size() != 8)
        r.fail("gpu.pcode.mem_latency_us", "eight levels");
    for (size_t i = 0; i < lat.size(); i++)
        c.mem_latency_us[i] = static_cast<u8>(lat[i]);
    c.dram_type = static_cast<u8>(r.number(*t, "dram_type", 0, 15));
    c.dram_channels = static_cast<u8>(r.number(*t, "dram_channels", 2, 15));
    c.sagv_block_us = static_cast<u32>(r.number(*t, "sagv_block_us", 10, 0xffffffffu));
    c.reply_ns = r.number(*t, "reply_ns", c.reply_ns, 1'000'000'000);
    for (u64 v : r.numbers(*t, "psf_clocks", 255))
        c.psf_clocks.push_back(static_cast<u8>(v));
    if (const toml::node* q = t->get("qgv")) {
        const toml::array* a = q->as_array();
        if (!a)
            r.fail("gpu.pcode.qgv", "not a list");
        for (const auto& e : *a) {
            const toml::table* pt = e.as_table();
            if (!pt)
                r.fail("gpu.pcode.qgv", "not a list of tables");
            c.qgv.push_back({static_cast<u16>(r.required(*pt, "dclk", 65535)), static_cast<u8>(r.required(*pt, "t_rp", 255)),
                             static_cast<u8>(r.required(*pt, "t_rcd", 255)), static_cast<u8>(r.required(*pt, "t_rdpre", 255)),
                             static_cast<u8>(r.required(*pt, "t_ras", 255))});
        }
    }
    return c;
}

std::shared_ptr<pci_function> read_gpu(const reader& r, const toml::table& root, const toml::table& g,
                                       std::pair<u16, u16> subsystem)
{
    gpu::gpu_config c;
    c.device = static_cast<u16>(r.required(g, "device", 0xffff));
    const gpu::platform* p = gpu::find_platform(c.device);
    if (!p)
        r.fail("gpu.device", "no GPU model for this device id");
    c.revision = static_cast<u8>(r.number(g, "revision", 0, 255));
    c.subsystem_vendor = subsystem.first;
    c.subsystem_id = subsystem.second;
    c.forcewake_ack_ns = r.number(g, "forcewake_ack_ns", c.forcewake_ack_ns, 1'000'000'000);
    c.power_well_ns = r.number(g, "power_well_ns", c.power_well_ns, 1'000'000'000);
    c.gt_fifo_drain_ns = r.number(g, "gt_fifo_drain_ns", c.gt_fifo_drain_ns, 1'000'000);
    c.gt_dead = r.flag(g, "gt_dead", false);
    c.display.pll_lock_ns = r.number(g, "pll_lock_ns", c.display.pll_lock_ns, 1'000'000'000);
    c.display.dbuf_ns = r.number(g, "dbuf_ns", c.display.dbuf_ns, 1'000'000'000);
    c.display.ddi_buf_ns = r.number(g, "ddi_buf_ns", c.display.ddi_buf_ns, 1'000'000'000);
    c.display.crt_detect_ns = r.number(g, "crt_detect_ns", c.display.crt_detect_ns, 1'000'000'000);
    c.display.ref_khz = static_cast<u32>(r.number(g, "display_ref_khz", 0, 38400));
    if (c.display.ref_khz && c.display.ref_khz != 19200 && c.display.ref_khz != 24000 && c.display.ref_khz != 38400)
        r.fail("gpu.display_ref_khz", "not 19200, 24000 or 38400");
    if (const toml::table* regs = r.table(g, "registers")) {
        for (const auto& [k, v] : *regs) {
            std::string key(k.str());
            u64 off = 0;
            try {
                size_t used = 0;
                off = std::stoull(key, &used, 0);
                if (used != key.size() || off % 4 || off >= p->gtt_offset)
                    throw std::invalid_argument(key);
            } catch (const std::exception&) {
                r.fail("gpu.registers." + key, "not a dword-aligned register offset");
            }
            auto val = v.value<int64_t>();
            if (!val || *val < 0 || *val > 0xffffffffll)
                r.fail("gpu.registers." + key, "not a 32-bit value");
            c.registers[static_cast<u32>(off)] = static_cast<u32>(*val);
        }
    }
    c.pcode = read_pcode(r, r.table(g, "pcode"));

    auto outs = read_outputs(r, root, *p);
    c.outputs = outs.outputs;
    c.events = read_events(r, root, c.outputs);
    c.boot_display = r.text(g, "boot_display", "");
    if (std::string why = gpu::boot_display_refusal(c); !why.empty())
        r.fail("gpu.boot_display", why);
    if (const toml::table* op = r.table(g, "opregion")) {
        gpu::opregion_config oc;
        oc.major = static_cast<u8>(r.number(*op, "major", 2, 255));
        oc.minor = static_cast<u8>(r.number(*op, "minor", 0, 255));
        oc.rvda = r.text(*op, "vbt", "mailbox") == "rvda";
        oc.sleep_ms = static_cast<u32>(r.number(*op, "sleep_ms", 0, 100000));
        oc.panel_type = static_cast<u8>(r.number(*op, "panel_type", 0, 255));
        c.opregion = oc;
    }
    const toml::table empty;
    const toml::table* vt = r.table(root, "vbt");
    const toml::table& v = vt ? *vt : empty;
    std::string where = r.text(v, "location", c.opregion ? "opregion" : "rom");
    if (where != "opregion" && where != "rom" && where != "none")
        r.fail("vbt.location", "\"" + where + "\" is not opregion, rom or none");
    if (where == "opregion" && !c.opregion)
        r.fail("vbt.location", "the VBT is in the OpRegion but the GPU has no [gpu.opregion]");
    if (where != "none") {
        std::string file = r.text(v, "file", "");
        if (!file.empty()) {
            c.vbt = r.file("vbt.file", file);
        } else {
            gpu::vbt_desc d;
            d.signature = r.text(v, "signature", std::string("$VBT ") + p->name);
            if (d.signature.size() > 20)
                d.signature.resize(20);
            d.bdb_version = static_cast<u16>(r.number(v, "bdb_version", 221, 0xffff));
            d.panel_type = static_cast<u8>(r.number(v, "panel_type", 0, 15));
            d.children = outs.children;
            d.panel = outs.panel;
            d.int_crt = outs.crt;
            d.crt_ddc_pin = outs.crt ? 2 : 0;
            c.vbt = gpu::build_vbt(d);
        }
        c.vbt_in_rom = where == "rom";
    }
    return std::make_shared<gpu::intel_gpu>(c);
}

// Generic functions: [[pci.function]] with their ids, class and BARs.
std::shared_ptr<pci_function> read_function(const reader& r, const toml::table& t, std::pair<u16, u16> subsystem)
{
    auto f = std::make_shared<pci_function>(0, static_cast<u8>(r.required(t, "device", 31)),
                                            static_cast<u8>(r.number(t, "function", 0, 7)));
    f->set_ids(static_cast<u16>(r.required(t, "vendor", 0xffff)), static_cast<u16>(r.required(t, "id", 0xffff)),
               subsystem.first, subsystem.second);
    f->set_class(static_cast<u32>(r.required(t, "class", 0xffffff)), static_cast<u8>(r.number(t, "revision", 0, 255)));
    if (const toml::node* b = t.get("bars")) {
        const toml::array* a = b->as_array();
        if (!a)
            r.fail("pci.function.bars", "not a list");
        for (const auto& e : *a) {
            const toml::table* bt = e.as_table();
            if (!bt)
                r.fail("pci.function.bars", "not a list of tables");
            pci_function::bar_desc d;
            std::string kind = r.text(*bt, "kind", "mem32");
            d.kind = kind == "io" ? pci_function::bar_kind::io
                     : kind == "mem64" ? pci_function::bar_kind::mem64
                                       : pci_function::bar_kind::mem32;
            d.size = r.required(*bt, "size", 0xffffffffull);
            d.address = r.required(*bt, "address", 0xffffffffull);
            d.prefetchable = r.flag(*bt, "prefetchable", false);
            try {
                f->set_bar(static_cast<int>(r.required(*bt, "index", 5)), d);
            } catch (const std::invalid_argument& ex) {
                r.fail("pci.function.bars", ex.what());
            }
        }
    }
    f->set_command(static_cast<u16>(r.number(t, "command", pci_cmd_io | pci_cmd_memory, 0xffff)));
    return f;
}

machine_config read_machine(const fs::path& file)
{
    reader r(file);
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        throw std::invalid_argument(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                                    std::string(e.description()));
    }
    machine_config cfg;
    cfg.name = file.stem().string();
    cfg.description = r.text(root, "description", "");
    cfg.ram_mb = static_cast<u32>(r.number(root, "ram_mb", cfg.ram_mb, 3072));
    cfg.acpi = r.flag(root, "acpi", true);
    const toml::table empty;
    if (const toml::table* cpu = r.table(root, "cpu")) {
        cfg.cpu_family = static_cast<u32>(r.number(*cpu, "family", cfg.cpu_family, 0xff + 15));
        cfg.cpu_model = static_cast<u32>(r.number(*cpu, "model", cfg.cpu_model, 0xff));
        cfg.cpu_stepping = static_cast<u32>(r.number(*cpu, "stepping", cfg.cpu_stepping, 0xf));
    }
    if (const toml::table* s = r.table(root, "screen")) {
        cfg.screen.width = static_cast<u32>(r.number(*s, "width", cfg.screen.width, 8192));
        cfg.screen.height = static_cast<u32>(r.number(*s, "height", cfg.screen.height, 8192));
    }

    const toml::table* pci = r.table(root, "pci");
    const toml::table& pt = pci ? *pci : empty;
    auto sub = r.numbers(pt, "subsystem", 0xffff);
    if (!sub.empty() && sub.size() != 2)
        r.fail("pci.subsystem", "[vendor, device]");
    std::pair<u16, u16> subsystem{sub.empty() ? 0 : static_cast<u16>(sub[0]), sub.empty() ? 0 : static_cast<u16>(sub[1])};

    std::shared_ptr<pci_function> host, isa, gpu;
    if (pt.get("host_bridge")) {
        host = make_host_bridge(static_cast<u16>(r.required(pt, "host_bridge", 0xffff)));
        host->set_subsystem(subsystem.first, subsystem.second);
    }
    if (pt.get("isa_bridge")) {
        isa = make_isa_bridge(static_cast<u16>(r.required(pt, "isa_bridge", 0xffff)));
        isa->set_subsystem(subsystem.first, subsystem.second);
    }
    if (const toml::table* g = r.table(root, "gpu")) {
        gpu = read_gpu(r, root, *g, subsystem);
        u64 stolen = r.number(*g, "stolen_mb", 64, 1024) * mb;
        if (!stolen && !r.text(*g, "boot_display", "").empty())
            r.fail("gpu.boot_display", "the firmware's framebuffer lies in stolen memory (gpu.stolen_mb)");
        if (stolen) {
            if (!host)
                r.fail("gpu.stolen_mb", "stolen memory needs a host bridge ([pci] host_bridge)");
            if (stolen >= static_cast<u64>(cfg.ram_mb) * mb)
                r.fail("gpu.stolen_mb", "more than the RAM");
            try {
                set_intel_stolen(*host, *gpu, static_cast<u32>(cfg.ram_mb * u64(mb) - stolen), static_cast<u32>(stolen));
            } catch (const std::invalid_argument& e) {
                r.fail("gpu.stolen_mb", e.what());
            }
        }
    }
    std::vector<std::shared_ptr<pci_function>> functions;
    for (auto& f : {host, gpu, isa})
        if (f)
            functions.push_back(f);
    if (const toml::node* n = pt.get("function")) {
        const toml::array* a = n->as_array();
        if (!a)
            r.fail("pci.function", "not a list of tables ([[pci.function]])");
        for (const auto& e : *a) {
            const toml::table* ft = e.as_table();
            if (!ft)
                r.fail("pci.function", "not a table");
            try {
                functions.push_back(read_function(r, *ft, subsystem));
            } catch (const std::out_of_range& ex) {
                r.fail("pci.function", ex.what());
            }
        }
    }
    // The host lists functions in slot order.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const auto& a, const auto& b) { return a->devfn() < b->devfn(); });
    cfg.pci = std::move(functions);
    return cfg;
}

bool is_path(const std::string& s)
{
    return s.find('/') != std::string::npos || (s.size() > 5 && s.compare(s.size() - 5, 5, ".toml") == 0);
}

}  // namespace

fs::path machines_folder() { return SIM_MACHINES_DIR; }

std::vector<std::string> machine_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(machines_folder(), ec))
        if (e.path().extension() == ".toml")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<machine_config> named_machine(const std::string& name_or_path)
{
    fs::path file = is_path(name_or_path) ? fs::path(name_or_path) : machines_folder() / (name_or_path + ".toml");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    return read_machine(file);
}

}  // namespace sim
