/*
 * Works out from the registers and the state of the sinks whether a monitor would show a picture
 * and, if not, which check failed first. view() finds the pipe and transcoder behind an output,
 * checks that the pipe runs and is fed, then tests the link that kind of output uses; a name with
 * a dot goes to mst_view(), which walks the hub's tree instead. The helpers report a fault as
 * text, and an empty string means they found none. infoframes() decodes packets only behind a live
 * picture, and capture() falls back to a black image when there is none.
 */
#include "monitors.h"

#include "display.h"
#include "display_hotplug.h"
#include "display_legacy.h"
#include "display_ports.h"
#include "display_regs.h"
#include "gpu.h"
#include "outputs.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u32 hdmi14_max_khz = 340000;    // above it HDMI 2.0 scrambles and divides the clock by 4
// The same two settings sit at different bits on the two ends: the clock ratio is bit 4 in the
// transcoder's register but bit 1 in the sink's SCDC byte. They have to be compared as booleans,
// not as masked words.
constexpr u32 func_scrambling = 1u << 0;
constexpr u32 func_high_tmds_ratio = 1u << 4;
constexpr u8 scdc_scrambling = 1u << 0;
constexpr u8 scdc_clock_ratio = 1u << 1;
constexpr u32 default_width = 640, default_height = 480;
// Offset of the first 18-byte detailed timing descriptor in an EDID base block.
constexpr size_t edid_dtd = 54;

std::string pipe_letter(int pipe) { return std::string(1, static_cast<char>('A' + pipe)); }

}  // namespace

// Both outputs are set on every path, so a missing, short or unusable EDID gives 640x480.
void edid_native_size(const std::vector<u8>& e, u32& width, u32& height)
{
    width = default_width;
    height = default_height;
    // A descriptor whose first two bytes, the pixel clock, are zero holds text or limits instead
    // of a timing, so its size bytes must not be read.
    if (e.size() < edid_dtd + 18 || (e[edid_dtd] == 0 && e[edid_dtd + 1] == 0))
        return;
    const u8* d = &e[edid_dtd];
    // The low eight bits of each size have their own byte and the high four are the upper nibble
    // of a shared one: 0x80 with 0x70 gives 0x780 = 1920, and 0x38 with 0x40 gives 0x438 = 1080.
    u32 w = d[2] | (d[4] & 0xf0u) << 4, h = d[5] | (d[7] & 0xf0u) << 4;
    if (w && h) {
        width = w;
        height = h;
    }
}

// legacy_, dsi_view_ and dsi_capture_ are not among the arguments, so the methods test each of
// them before using it.
monitor_set::monitor_set(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c,
                   display_engine& engine, display_clocks& clocks, display_ports& ports, display_hotplug& hotplug,
                   output_devices& devices, machine& m)
    : regs_(regs), p_(p), l_(l), c_(c), engine_(engine), clocks_(clocks), ports_(ports), hotplug_(hotplug),
      devices_(devices), m_(m)
{
}

namespace {

// The monitors of a hub's tree, by their port paths.
void mst_monitor_names(const mst_branch_config& b, const std::string& prefix, std::vector<std::string>& out)
{
    for (const mst_port_config& p : b.ports) {
        std::string name = prefix + "." + std::to_string(p.number);
        // A port with a further hub adds that hub's monitors and not itself; a port with neither
        // hub nor sink adds no name.
        if (!p.branch.empty())
            mst_monitor_names(p.branch.front(), name, out);
        else if (p.sink)
            out.push_back(name);
    }
}

// Follows one port number of the path per level, starting at path[at], which must exist. The first
// port with a matching number decides the result. A path that ends on a hub, or goes on below a
// monitor, gives null.
const dp_sink_config* mst_find_monitor(const mst_branch_config& b, const std::vector<u8>& path, size_t at)
{
    for (const mst_port_config& p : b.ports) {
        if (p.number != path[at])
            continue;
        if (at + 1 == path.size())
            return p.sink ? &*p.sink : nullptr;
        return p.branch.empty() ? nullptr : mst_find_monitor(p.branch.front(), path, at + 1);
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> monitor_set::names() const
{
    std::vector<std::string> n;
    for (const output_config& o : c_.outputs) {
        // A hub is not listed itself. Its monitors take the port as prefix, so port 2 behind port
        // 1 of a hub on B is "B.1.2", the form mst_monitor() and mst_view() take apart again.
        if (o.branch)
            mst_monitor_names(*o.branch, o.port, n);
        else
            n.push_back(output_name(o));
    }
    return n;
}

const dp_sink_config* monitor_set::mst_monitor(const std::string& output) const
{
    // The shortest valid name is a port letter, a dot and one digit, such as "B.1".
    if (output.size() < 3 || output[1] != '.')
        return nullptr;
    const output_config* o = find(output.substr(0, 1));
    auto path = parse_port_path(output.substr(2));
    if (!o || !o->branch || !path)
        return nullptr;
    return mst_find_monitor(*o->branch, *path, 0);
}

// Checks the path in two parts: first the hubs down to the monitor, for plugs, VC and time slots,
// then the source that has to fill those slots. The pipe is filled in only once a transcoder has
// proved to send the stream, so an earlier failure leaves it at its default.
monitor_view monitor_set::mst_view(const std::string& output)
{
    monitor_view v;
    v.output = output;
    std::string hub_name = output.substr(0, 1);
    u32 port = static_cast<u32>(output[0] - 'A');
    auto path = parse_port_path(output.substr(2));
    mst_branch* hub = devices_.branch(port);
    if (!mst_monitor(output) || !path || !hub) {
        v.dark = "the machine has no output " + output;
        return v;
    }
    if (!hotplug_.connected(hub_name)) {
        v.dark = "the hub is not plugged in";
        return v;
    }
    // Every hop down to the monitor carries the same VC.
    u8 vcpi = 0;
    mst_branch* b = hub;
    for (size_t i = 0; i < path->size(); i++) {
        u8 n = (*path)[i];
        // b is null here when the previous hop's port leads to no further hub.
        if (!b || !b->port_connected(n)) {
            v.dark = "nothing is plugged in";
            return v;
        }
        u8 here = b->stream_vcpi(n);
        // The first hop sets the VC and later hops must match it; zero means that this hop has no
        // allocation for the port.
        if (!here || (vcpi && here != vcpi)) {
            v.dark = "no VC payload is allocated down to the monitor";
            return v;
        }
        vcpi = here;
        if (i + 1 < path->size())
            b = b->branch_at(n);
    }
    u32 first = 0, count = 0;
    // Slot 0 of the 64 carries the packet header, so payload starts at slot 1. With VC 1 in slots
    // 1 to 10 and VC 2 in slots 11 to 20, a monitor on VC 2 gives first = 11 and count = 10.
    for (u32 slot = 1; slot < 64; slot++) {
        if (hub->payload_slot(static_cast<u8>(slot)) != vcpi)
            continue;
        if (!first)
            first = slot;
        count++;
    }
    if (!count) {
        v.dark = "the hub's payload table gives VC " + std::to_string(vcpi) + " no time slots";
        return v;
    }
    // A rewritten table takes effect only with the ACT, so a correct allocation alone is not
    // enough.
    if (!hub->payload_applied()) {
        v.dark = "no ACT followed the last change of the payload table";
        return v;
    }
    int transcoder = -1;
    for (const display_ports::mst_stream& st : ports_.mst_streams(port))
        if (st.first_slot == first && st.slots == count)
            transcoder = static_cast<int>(st.transcoder);
    // The source knows its streams by slots, not by VC number, so both the start and the length
    // have to agree with the hub's table. A source sending in 11 to 19 would not match a hub
    // expecting 11 to 20.
    if (transcoder < 0) {
        v.dark = "no stream of the source sends in the VC's time slots";
        return v;
    }
    u32 func = regs_.get(l_.trans_offset[transcoder] + ddi_func_ctl);
    if (!(func & func_enable) || ((func >> func_mode_shift) & func_mode_mask) != func_mode_dp_mst) {
        v.dark = "the transcoder does not send an MST stream";
        return v;
    }
    // The transcoder's number serves as the pipe's number from here on, for the engine's checks
    // and for capture().
    v.pipe = transcoder;
    if (!hub->link_up(m_.now_ns())) {
        v.dark = "the link to the hub is not up at the rate the port sends";
        return v;
    }
    if (ports_.dp_signal(port).sent != dp_source_signal::pattern::video) {
        v.dark = "the transport sends no video";
        return v;
    }
    if (engine_.pipe_transcoder(static_cast<u32>(transcoder)) < 0) {
        v.dark = "pipe " + pipe_letter(transcoder) + " does not run";
        return v;
    }
    std::string cause = engine_.underrun_cause(static_cast<u32>(transcoder));
    if (!cause.empty()) {
        v.dark = "pipe " + pipe_letter(transcoder) + " underruns: " + cause;
        return v;
    }
    v.picture = true;
    return v;
}

// Returns a pointer into the configuration's own list, or null; with duplicate names the first one
// wins.
const output_config* monitor_set::find(const std::string& output) const
{
    for (const output_config& o : c_.outputs)
        if (output_name(o) == output)
            return &o;
    return nullptr;
}

// The transcoder whose DDI function drives the port (the analog output: the
// FDI link to the PCH's DAC), and the pipe behind it.
monitor_set::route monitor_set::ddi_route(const output_config& o)
{
    route r;
    bool vga = o.kind == output_kind::vga;
    if (vga && !(regs_.get(adpa_pch) & port_enable)) {
        r.dark = "the DAC is off";
        return r;
    }
    u32 port = vga ? 0 : static_cast<u32>(o.port[0] - 'A');
    // Stops at the first match, so a lower-numbered transcoder wins if two select the same port.
    for (u32 t = 0; t <= transcoder_edp && r.transcoder < 0; t++) {
        // A zero offset marks a transcoder this layout lacks. The eDP one is exempt from the pipe
        // count because its index does not stand for a pipe.
        if (!l_.trans_offset[t] || (t >= l_.pipes && t != transcoder_edp))
            continue;
        u32 func = regs_.get(l_.trans_offset[t] + ddi_func_ctl);
        if (!(func & func_enable))
            continue;
        u32 mode = (func >> func_mode_shift) & func_mode_mask;
        // From display version 12 the field holds the port plus one, so 2 selects port B. An empty
        // field wraps around to a huge value and matches no port.
        u32 sel = l_.display_ver >= 12 ? ((func >> func_port_shift_12) & 0xf) - 1 : (func >> func_port_shift_old) & 7;
        // The analog output has no port number to compare; a transcoder in FDI mode is the one
        // that feeds it.
        if (vga ? mode != func_mode_fdi : sel != port)
            continue;
        r.transcoder = static_cast<int>(t);
        r.mode = mode;
        r.pipe = static_cast<int>(t);
        if (t == transcoder_edp) {
            u32 input = (func >> func_edp_input_shift) & 7;
            // The eDP transcoder can take its picture from several pipes: input 5 is pipe B, 6 is
            // pipe C and every other value is read as pipe A.
            r.pipe = input == 5 ? 1 : input == 6 ? 2 : 0;
        }
    }
    if (r.transcoder < 0)
        r.dark = vga ? "no transcoder feeds the DAC" : "no transcoder drives port " + o.port;
    return r;
}

// The older port registers: the port's enable and the pipe it takes.
monitor_set::route monitor_set::legacy_route(const output_config& o)
{
    route r;
    bool cpt = l_.pch == pch_kind::cpt;
    u32 port = o.kind == output_kind::vga ? 0 : static_cast<u32>(o.port[0] - 'A');
    bool dp = o.kind == output_kind::dp || o.kind == output_kind::edp || o.kind == output_kind::typec;
    // Stays zero for a port that has no register in this family; that reads as disabled below and
    // never reaches the register file.
    u32 reg = 0;
    if (o.kind == output_kind::vga)
        reg = l_.family == dfamily::gmch ? adpa_gmch : adpa_pch;
    else if (l_.family == dfamily::pch && port == 0)
        reg = cpu_edp_port;
    else if (port >= 1 && port <= 3)
        reg = l_.family == dfamily::gmch ? (dp ? gmch_dp_b + 0x100 * (port - 1) : gmch_sdvo_b + 0x20 * (port - 1))
                                         : (dp ? pch_dp_b + 0x100 * (port - 1) : pch_hdmi_b + 0x10 * (port - 1));
    u32 v = reg ? regs_.get(reg) : 0;
    if (!(v & port_enable)) {
        r.dark = "port " + (o.kind == output_kind::vga ? std::string("VGA") : o.port) + " is off";
        return r;
    }
    // The pipe field depends on the register: two bits for the CPU's eDP port on display version
    // 7, one bit before that, and on the cpt PCH two bits for HDMI and the DAC.
    if (reg == cpu_edp_port)
        r.pipe = static_cast<int>(l_.display_ver == 7 ? (v >> cpt_port_pipe_shift) & 3 : (v >> port_pipe_shift) & 1);
    else if (!cpt || l_.family == dfamily::gmch)
        r.pipe = static_cast<int>((v >> port_pipe_shift) & 1);
    else if (!dp)
        r.pipe = static_cast<int>((v >> cpt_port_pipe_shift) & 3);
    else
        for (u32 t = 0; t < l_.pipes && r.pipe < 0; t++) {
            // DP ports on this PCH do not name their pipe; each transcoder names its port instead,
            // counted from B, so port C (2) is found as 1.
            u32 sel = regs_.get(cpt_trans_dp_ctl + 0x1000 * t);
            if ((sel & port_enable) && ((sel >> cpt_port_pipe_shift) & 3) == port - 1)
                r.pipe = static_cast<int>(t);
        }
    // Only the DP search above can end without a pipe, because the other branches read it straight
    // from a field.
    if (r.pipe < 0)
        r.dark = "no PCH transcoder sends to port " + o.port;
    r.transcoder = r.pipe;
    r.mode = dp ? func_mode_dp_sst : func_mode_hdmi;
    return r;
}

std::string monitor_set::dp_link(const output_config& o, const route& r)
{
    u32 port = static_cast<u32>(o.port[0] - 'A');
    if (r.mode != func_mode_dp_sst)
        return "port " + o.port + " does not send DisplayPort";
    dp_sink* sink = devices_.sink(port);
    if (!sink)
        return "nothing answers on the AUX channel";
    if (!sink->link_up(m_.now_ns()))
        return "the link is not up at the rate the port sends";
    // The older ports keep their signal state in legacy_; without that block, or with DDI, ports_
    // has it.
    dp_source_signal sent = has_ddi(l_) || !legacy_ ? ports_.dp_signal(port) : legacy_->dp_signal(port);
    if (sent.sent != dp_source_signal::pattern::video)
        return "the transport sends no video";
    return {};
}

// The TMDS link: an active buffer, and the clock ratio and scrambling that
// both ends agree on (required above 340 MHz, where the sink must have
// been told over SCDC).
std::string monitor_set::hdmi_link(const output_config& o, const route& r)
{
    // Without DDI none of the registers below apply; view() asks legacy_ about the link
    // afterwards.
    if (!has_ddi(l_))
        return {};
    u32 port = static_cast<u32>(o.port[0] - 'A');
    if (r.mode != func_mode_hdmi && r.mode != func_mode_dvi)
        return "port " + o.port + " does not send TMDS";
    if (!ports_.buffer_active(port))
        return "the port's buffer does not drive its lanes";
    if (std::string why = ports_.drive_fault(port, true); !why.empty())
        return why;
    if (auto* a = devices_.adaptor(port); a && a->tmds_disabled())
        return "the DP++ adaptor's TMDS output is off";
    u64 tmds = clocks_.port_khz(port);
    u32 func = regs_.get(l_.trans_offset[r.transcoder] + ddi_func_ctl);
    bool scrambled = func & func_scrambling, divided = func & func_high_tmds_ratio;
    if (r.mode == func_mode_dvi && (scrambled || divided))
        return "a DVI link scrambles or divides its clock";
    scdc_sink* scdc = devices_.scdc(port);
    // A sink without SCDC counts as having both settings off, so a port that scrambles towards it
    // fails the comparison at the end.
    u8 config = scdc ? scdc->reg(scdc_sink::tmds_config) : 0;
    bool sink_scrambled = config & scdc_scrambling, sink_divided = config & scdc_clock_ratio;
    // At 594000 kHz the sink needs SCDC and the port must both scramble and divide. At 148500 kHz
    // dividing is refused, while scrambling passes if the sink was told as well. A DVI link cannot
    // pass above the limit, since the check before this one forbids it both settings.
    if (tmds > hdmi14_max_khz) {
        if (!scdc)
            return "a TMDS clock of " + std::to_string(tmds) + " kHz on a sink without SCDC";
        if (!scrambled || !divided)
            return "a TMDS clock above 340 MHz without scrambling and the 1/40 clock ratio";
    } else if (divided) {
        return "the 1/40 clock ratio at a TMDS clock of " + std::to_string(tmds) + " kHz";
    }
    if (scrambled != sink_scrambled || divided != sink_divided)
        return "the sink expects other scrambling or clock ratio than the port sends";
    return {};
}

// An eDP panel shows its picture only with panel power and the backlight
// (enabled in the sequencer, lit by the PWM or over the DPCD).
std::string monitor_set::panel(const output_config& o)
{
    if (!ports_.panel_lit())
        return "the panel has no power or its backlight is not enabled";
    edp_panel* pnl = devices_.panel(static_cast<u32>(o.port[0] - 'A'));
    // Either way of lighting the panel is enough, and an output without a panel object depends on
    // the PWM alone.
    if (!ports_.backlight_pwm_on() && !(pnl && pnl->backlight_enabled()))
        return "the backlight is off";
    return {};
}

monitor_view monitor_set::view(const std::string& output)
{
    if (output.find('.') != std::string::npos)
        return mst_view(output);
    monitor_view v;
    v.output = output;
    const output_config* o = find(output);
    if (!o) {
        v.dark = "the machine has no output " + output;
        return v;
    }
    // Answered before the hot-plug and route checks, which do not apply to DSI outputs; the
    // callback's view is returned as it is.
    if (o->kind == output_kind::dsi) {
        if (dsi_view_)
            return dsi_view_(*o);
        v.dark = "the platform has no DSI controller";
        return v;
    }
    if (o->branch) {
        v.dark = "the hub itself shows nothing: its monitors are " + output + ".<port>";
        return v;
    }
    if (!hotplug_.connected(output)) {
        v.dark = "nothing is plugged in";
        return v;
    }
    // These kinds have registers of their own that neither route function below reads, so legacy_
    // supplies their pipe.
    bool own_port = o->kind == output_kind::lvds || o->kind == output_kind::tv || o->kind == output_kind::sdvo ||
                    o->kind == output_kind::dvo;
    route r;
    if (own_port && legacy_) {
        legacy_display::route lr = legacy_->route_of(*o);
        r.pipe = lr.pipe;
        r.transcoder = lr.pipe;
        r.dark = lr.dark;
    } else {
        r = has_ddi(l_) ? ddi_route(*o) : legacy_route(*o);
    }
    // Set before the fault is checked, so a dark view can still carry a pipe; picture is the field
    // that tells whether there is an image.
    v.pipe = r.pipe;
    if (!r.dark.empty()) {
        v.dark = r.dark;
        return v;
    }
    // Pipe faults come before link faults: a stopped or starved pipe is reported even if the link
    // is broken too.
    if (engine_.pipe_transcoder(static_cast<u32>(r.pipe)) < 0) {
        v.dark = "pipe " + pipe_letter(r.pipe) + " does not run";
        return v;
    }
    std::string cause = engine_.underrun_cause(static_cast<u32>(r.pipe));
    if (!cause.empty()) {
        v.dark = "pipe " + pipe_letter(r.pipe) + " underruns: " + cause;
        return v;
    }
    // A dual-mode port carries TMDS only through a plain adaptor. With an LSPCON, or with no
    // adaptor, it is checked as DisplayPort.
    bool hdmi_adaptor = o->kind == output_kind::dp_dual_mode && o->adaptor != adaptor_kind::none &&
                        o->adaptor != adaptor_kind::lspcon;
    switch (o->kind) {
    case output_kind::edp:
        v.dark = dp_link(*o, r);
        if (v.dark.empty())
            v.dark = panel(*o);
        break;
    case output_kind::dp:
    case output_kind::typec:
    case output_kind::dp_dual_mode:
        v.dark = hdmi_adaptor ? hdmi_link(*o, r) : dp_link(*o, r);
        break;
    case output_kind::hdmi:
        v.dark = hdmi_link(*o, r);
        break;
    case output_kind::vga: {
        u32 adpa = l_.family == dfamily::gmch ? adpa_gmch : adpa_pch;
        if (regs_.get(adpa) & (adpa_hsync_off | adpa_vsync_off))
            v.dark = "the DAC sends no syncs";
        break;
    }
    case output_kind::dsi:  // answered above
    case output_kind::lvds:
    case output_kind::tv:
    case output_kind::sdvo:
    case output_kind::dvo:
        break;
    }
    // Before DDI (and the HASWELL family's analog path) the output's own
    // link and the PCH's part of the path.
    bool older = !has_ddi(l_) || o->kind == output_kind::vga;
    // Asked only when nothing else failed, so it does not overwrite an earlier cause.
    if (v.dark.empty() && legacy_ && older)
        v.dark = legacy_->link(*o, r.pipe);
    v.picture = v.dark.empty();
    return v;
}

std::vector<received_infoframe> monitor_set::infoframes(const std::string& output)
{
    std::vector<received_infoframe> frames;
    const output_config* o = find(output);
    if (!o || !has_ddi(l_) || !view(output).picture)
        return frames;
    route r = ddi_route(*o);
    // A DVI link carries no infoframes, so the buffers are not read even if they are enabled.
    if (r.mode != func_mode_hdmi || r.transcoder < 0)
        return frames;
    u32 base = l_.trans_offset[static_cast<u32>(r.transcoder)];
    u32 ctl = regs_.get(base + dip_ctl);
    for (const dip_buffer& b : dip_buffers) {
        if (!(ctl & b.enable))
            continue;
        std::vector<u8> bytes;
        for (u32 i = 0; i < b.dwords; i++) {
            u32 d = regs_.get(base + b.offset + 4 * i);
            // Each register holds four bytes with the lowest first, so bits 0 to 7 of the first
            // dword are the type.
            for (int k = 0; k < 4; k++)
                bytes.push_back(static_cast<u8>(d >> (8 * k)));
        }
        received_infoframe f;
        f.type = bytes[0];
        f.version = bytes[1];
        f.length = bytes[2] & 0x1f;
        // The body starts with the checksum byte, hence the one extra: a length of 13 gives 14
        // bytes. Byte 3 belongs to the header and is skipped, and the cap keeps a large length
        // inside the buffer.
        size_t body = std::min<size_t>(f.length + 1u, bytes.size() - 4);
        f.body.assign(bytes.begin() + 4, bytes.begin() + 4 + static_cast<long>(body));
        // Uses the raw length byte, not the masked length, because the checksum covers all its
        // bits. Type 0x82, version 2 and length 13 add up to 0x91, so the body has to add up to
        // 0x6f modulo 256.
        u8 sum = static_cast<u8>(f.type + f.version + bytes[2]);
        for (u8 v : f.body)
            sum = static_cast<u8>(sum + v);
        f.checksum_ok = sum == 0;
        frames.push_back(std::move(f));
    }
    return frames;
}

image monitor_set::capture(const std::string& output)
{
    // Despite its name this is whichever output was found; the LVDS case below uses it too.
    const output_config* dsi = find(output);
    if (dsi && dsi->kind == output_kind::dsi && dsi_capture_)
        return dsi_capture_(*dsi);
    monitor_view v = view(output);
    if (v.picture) {
        image img = engine_.capture(static_cast<u32>(v.pipe));
        if (dsi && dsi->kind == output_kind::lvds && legacy_)
            img = legacy_->lvds_frame(std::move(img), v.pipe);
        return img;
    }
    image img;
    const output_config* o = find(output);
    std::vector<u8> edid = o ? o->edid : std::vector<u8>{};
    // The output's own EDID comes before its sink's, and a monitor behind a hub replaces both with
    // its own.
    if (o && edid.empty() && o->sink)
        edid = o->sink->edid;
    if (const dp_sink_config* m = mst_monitor(output))
        edid = m->edid;
    edid_native_size(edid, img.width, img.height);
    // Widened before the multiplication so that the product is not cut to 32 bits; zero pixels are
    // black.
    img.pixels.assign(static_cast<size_t>(img.width) * img.height, 0);
    return img;
}

}  // namespace sim::gpu
