/*
 * Emulates a MIPI DSI host as a driver sees it: register and sideband writes set up the PLL, D-PHY
 * and ports, and feed packets to simulated panels. Control words queue per port until pump() finds
 * that link_down() returns an empty string, then send() joins each with its payload and deliver()
 * hands it to the panel. The blocker functions share one convention: the text is the first reason
 * something does not work, and empty means it works. Delays run in machine time, so
 * schedule_pump() retries the queues when one ends. The display engine reads clocks, pipe choice
 * and frame size from here and is notified when they may change.
 */
#include "dsi.h"

#include "gpu.h"
#include "phy_bxt.h"
#include "punit.h"
#include "sideband.h"

#include "host/machine.h"

#include <algorithm>
#include <cstdio>

namespace sim::gpu {

namespace {

// A port's registers, from its block (the MIPI base + 0xb000, + 0x800 for C).
constexpr u32 mipi_device_ready = 0x000, mipi_intr_stat = 0x004, mipi_func_prg = 0x00c, mipi_dpi_resolution = 0x020;
constexpr u32 mipi_hsync_pad = 0x028, mipi_hbp = 0x02c, mipi_hfp = 0x030, mipi_dpi_ctl = 0x048,
              mipi_video_format = 0x058;
constexpr u32 mipi_lp_data = 0x064, mipi_hs_data = 0x068, mipi_lp_ctl = 0x06c, mipi_hs_ctl = 0x070,
              mipi_fifo_stat = 0x074;
constexpr u32 mipi_bxt_port_ctl = 0x0c0, mipi_bxt_hactive = 0x0f8, mipi_bxt_vactive = 0x0fc, mipi_bxt_vtotal = 0x100;
constexpr u32 mipi_ctl = 0x104;
struct mipi_named {
    u32 offset;
    const char* name;
};
// Plain storage: build_port() registers these without read hooks, and code such as stream(),
// frame() and send() looks at the stored values when it needs them.
constexpr mipi_named mipi_plain_regs[] = {
    {0x008, "MIPI_INTR_EN"},         {0x00c, "MIPI_DSI_FUNC_PRG"},      {0x010, "MIPI_HS_TX_TIMEOUT"},
    {0x014, "MIPI_LP_RX_TIMEOUT"},   {0x018, "MIPI_TURN_AROUND_TIMEOUT"}, {0x01c, "MIPI_DEVICE_RESET_TIMER"},
    {0x020, "MIPI_DPI_RESOLUTION"},  {0x028, "MIPI_HSYNC_PADDING_COUNT"}, {0x02c, "MIPI_HBP_COUNT"},
    {0x030, "MIPI_HFP_COUNT"},       {0x034, "MIPI_HACTIVE_AREA_COUNT"}, {0x038, "MIPI_VSYNC_PADDING_COUNT"},
    {0x03c, "MIPI_VBP_COUNT"},       {0x040, "MIPI_VFP_COUNT"},          {0x044, "MIPI_HIGH_LOW_SWITCH_COUNT"},
    {0x050, "MIPI_INIT_COUNT"},      {0x054, "MIPI_MAX_RETURN_PKT_SIZE"}, {0x058, "MIPI_VIDEO_MODE_FORMAT"},
    {0x05c, "MIPI_EOT_DISABLE"},     {0x060, "MIPI_LP_BYTECLK"},         {0x080, "MIPI_DPHY_PARAM"},
    {0x084, "MIPI_DBI_BW_CTRL"},     {0x088, "MIPI_CLK_LANE_SWITCH_TIME_CNT"},
};
constexpr mipi_named mipi_glk_regs[] = {{0x098, "MIPI_CLK_LANE_TIMING"}, {0x0a4, "MIPI_TLPX_TIME_COUNT"}};
constexpr mipi_named mipi_bxt_regs[] = {
    {mipi_bxt_hactive, "BXT_MIPI_TRANS_HACTIVE"}, {mipi_bxt_vactive, "BXT_MIPI_TRANS_VACTIVE"},
    {mipi_bxt_vtotal, "BXT_MIPI_TRANS_VTOTAL"}};
// The registers behind pipe(), port_pixel_khz(), active_size() and frame(). From BROXTON on, a
// write to one of them makes the engine look at its clocks again, so a register newly used by
// those methods belongs here too.
constexpr u32 mipi_timing_regs[] = {mipi_func_prg, mipi_hsync_pad, mipi_hbp, mipi_hfp, mipi_bxt_hactive,
                                    mipi_bxt_vactive, mipi_bxt_vtotal, mipi_ctl};

constexpr u32 mipi_ready = 1u << 0;
// A two-bit field: 2 means in ULPS, 0 normal operation, and link_down() treats 1 and 3 as still
// leaving ULPS. The link carries packets only at 0.
constexpr u32 mipi_ulps_mask = 3u << 1, mipi_ulps_enter = 2u << 1;
constexpr u32 mipi_intr_read_data = 1u << 29, mipi_intr_special_sent = 1u << 30;
constexpr u32 mipi_bta_disabled = 1u << 3;
constexpr u32 mipi_dpi_lp = 1u << 6;
// Port control.
constexpr u32 mipi_vlv_port_ctl[] = {0x1e1190, 0, 0x1e1700};
// BROXTON on: the DSI transcoders' configuration (A, -, C).
constexpr u32 mipi_bxt_transconf[] = {0x7b008, 0, 0x7b808};
constexpr u32 mipi_dpi_enable = 1u << 31, mipi_afe_latched = 1u << 17, mipi_lp_hold = 1u << 16;
// GEMINILAKE's MIPI control.
constexpr u32 glk_io_enable = 1u << 0, glk_io_power_bit = 1u << 1, glk_lp_wake = 1u << 22, glk_stop_state = 1u << 26,
              glk_io_released = 1u << 28, glk_ulps_inactive = 1u << 30, glk_phy_ready = 1u << 31;
// The driver cannot write these; they are worked out anew on each read of the MIPI control. The IO
// release bit (28) is left out because the driver sets it and link_down() tests it.
constexpr u32 glk_ctl_status_bits = glk_io_power_bit | glk_stop_state | glk_ulps_inactive | glk_phy_ready;
// FIFO status: HS data, LP data, HS control, LP control at bytes 0-3;
// full in bit 0, empty in bit 2 of each byte.
constexpr u32 mipi_fifo_full = 1u << 0, mipi_fifo_empty = 1u << 2;
// Control depth counts words, data depth counts bytes, so 64 writes of a data register reach the
// full mark.
constexpr size_t mipi_control_depth = 16, mipi_data_depth = 256;

// The DSI PLL.
constexpr u32 cck_port = 0x14, cck_dsi_ctl = 0x48, cck_dsi_div = 0x4c;
constexpr u32 cck_vco_enable = 1u << 31, cck_ldo_gate = 1u << 30, cck_locked = 1u << 0;
constexpr u32 cck_clock_port_a = 1u << 8, cck_clock_port_c = 1u << 7;
constexpr u32 cck_port_clocks = cck_clock_port_a | cck_clock_port_c;
// The position in this table gives the PLL's M: the divider register holds the seed, and M is its
// index plus 62. So 0x1aa is 62, 0x1d5 is 63, and the last of the 39 entries is 100. Reordering
// entries changes the clocks.
constexpr u16 cck_m_seeds[] = {0x1aa, 0x1d5, 0xea, 0x175, 0x1ba, 0xdd, 0x6e, 0x137, 0x19b, 0x1cd, 0x1e6, 0xf3, 0x179,
                               0xbc, 0x15e, 0xaf, 0x157, 0x1ab, 0xd5, 0x6a, 0x35, 0x11a, 0x18d, 0x1c6, 0xe3, 0x71,
                               0x38, 0x11c, 0x8e, 0x47, 0x23, 0x111, 0x88, 0x144, 0x1a2, 0x1d1, 0x1e8, 0x1f4, 0x1fa};
constexpr u32 cck_m_first = 62;
// Clock figures of the PLL are in kHz, so this VCO range is 1.5 to 2.5 GHz.
constexpr u64 cck_vco_min = 1'500'000, cck_vco_max = 2'500'000;
constexpr u64 cck_ref_vlv = 25'000, cck_ref_chv = 100'000;
constexpr u32 bxt_dsi_pll_ctl = 0x161000, bxt_dsi_pll_enable = 0x46080, bxt_mipi_clock_ctl = 0x46090;
constexpr u32 bxt_dsi_pll_on = 1u << 31, bxt_dsi_pll_locked = 1u << 30;
// BROXTON and GEMINILAKE: kHz per step of the PLL ratio, so a ratio of 100 makes 960,000 kHz.
constexpr u64 bxt_dsi_ratio_khz = 9600;
constexpr u32 glk_tx_esc_div[] = {0x160004, 0x160008};
// BROXTON's D-PHY power: the regulator and the escape clock's 8x/3
// divider of ports A and C.
constexpr u32 bxt_dsi_regulator = 0x160020, bxt_dsi_tx_regulator = 0x160054;
// Indexed by port number, 0 for A and 2 for C; the middle entry only fills the gap, as in the port
// control and transcoder tables.
constexpr u32 bxt_esc_8x3_div[] = {0x3u << 19, 0, 0x3u << 3};

// VALLEYVIEW and CHERRYVIEW: the DSI clock gate, the FLIS band-gap.
constexpr u32 vlv_dspclk_gate = 0x186200, vlv_dsi_clock_ungated = 1u << 11;
constexpr u32 flis_port = 0x1b, flis_bandgap_ctl = 0x8, flis_bandgap_reset = 0xf;
constexpr u32 flis_bandgap_pulse = 0x25;
constexpr u64 flis_bandgap_ns = 100'000;

// GPIO pads the VBT's sequences drive: VALLEYVIEW's north community pads
// 0-11 (their configuration, the value 8 bytes above), CHERRYVIEW's four
// communities.
constexpr u32 vlv_gpio_port = 0x13;
// The index in this table is the GPIO number that a panel's configuration names, so the order
// matters.
constexpr u32 vlv_gpio_pads[] = {0x4130, 0x4120, 0x4110, 0x4140, 0x4150, 0x4160,
                                 0x4180, 0x4190, 0x4170, 0x4100, 0x40e0, 0x40f0};
constexpr u32 vlv_gpio_output = 0x2000cc00;
struct chv_community {
    u32 port, first;
};
// Each community's sideband port and the GPIO number of its first pad.
constexpr chv_community chv_communities[] = {{0x13, 0}, {0xa8, 73}, {0xb2, 100}, {0x48, 198}};
// A pad's register 0 sits at 0x4400 + family x 0x400 + pad x 8, and each family takes 15 GPIO
// numbers.
constexpr u32 chv_gpio_first_reg = 0x4400, chv_gpio_family = 0x400, chv_gpio_pads = 15, chv_gpio_drive = 0x8100;


// The DSI function's pixel format field (bits 10:7).
std::optional<dsi_pixel_format> mipi_format(u32 func) { return dsi_format_of_code(reg_bits(func, 10, 7)); }

// The packet types whose answer send() puts into the read queue; answers to other types are
// dropped.
bool mipi_read_request(u8 type)
{
    return type == dsi_type::dcs_read || type == dsi_type::generic_read_0 || type == dsi_type::generic_read_1 ||
           type == dsi_type::generic_read_2;
}

}  // namespace

// ---------------------------------------------------------------------------
// What both generations share.

dsi_host_block::dsi_host_block(const gpu_config& c, machine& m, display_engine* engine) : m_(m), engine_(engine)
{
    // Ports are numbered from the first letter of the output's name, A = 0 and C = 2, the same
    // numbers port_state uses. Outputs of another kind, or without a DSI description, get no
    // panel.
    for (const output_config& o : c.outputs)
        if (o.kind == output_kind::dsi && o.dsi)
            panels_.push_back({static_cast<u32>(o.port[0] - 'A'), std::make_unique<dsi_panel>(*o.dsi, o.width, o.height)});
}

dsi_host_block::~dsi_host_block() = default;

dsi_panel* dsi_host_block::panel(u32 port)
{
    for (auto& s : panels_)
        if (s.port == port)
            return s.panel.get();
    return nullptr;
}

// Stamps the packet with the current machine time before the panel sees it. No value means that no
// panel is fitted on the port, which is different from a panel that returns an empty response.
std::optional<dsi_panel::response> dsi_host_block::deliver(u32 port, dsi_packet p)
{
    dsi_panel* pn = panel(port);
    if (!pn)
        return std::nullopt;
    p.at_ns = m_.now_ns();
    return pn->receive(p);
}

// The engine is optional, so notifications go through here instead of calling it directly.
void dsi_host_block::notify_engine()
{
    if (engine_)
        engine_->clocks_changed();
}

// The first reason for a dark panel wins: no panel, then the panel's own verdict on the stream,
// then no engine, then an underrun of the pipe. A picture is claimed only when all four tests
// pass, which is why capture() can use engine_ without a null test.
monitor_view dsi_host_block::view(const output_config& o)
{
    monitor_view v;
    v.output = o.port;
    u32 port = static_cast<u32>(o.port[0] - 'A');
    dsi_panel* pn = panel(port);
    if (!pn) {
        v.dark = "no panel";
        return v;
    }
    dsi_stream s = stream(port);
    v.pipe = s.pipe;
    v.dark = pn->dark(s);
    std::string pipe = std::string(1, static_cast<char>('A' + s.pipe));
    if (v.dark.empty() && !engine_)
        v.dark = "the panel would show pipe " + pipe + ", but this platform's pipes are not modelled";
    if (v.dark.empty()) {
        std::string cause = engine_->underrun_cause(static_cast<u32>(s.pipe));
        if (!cause.empty())
            v.dark = "pipe " + pipe + " underruns: " + cause;
    }
    v.picture = v.dark.empty();
    return v;
}

// A dark panel still gives an image of the output's configured size, with every pixel 0.
image dsi_host_block::capture(const output_config& o)
{
    monitor_view v = view(o);
    if (v.picture)
        return engine_->capture(static_cast<u32>(v.pipe));
    image img;
    img.width = o.width;
    img.height = o.height;
    img.pixels.assign(static_cast<size_t>(img.width) * img.height, 0);
    return img;
}

// ---------------------------------------------------------------------------
// VALLEYVIEW, CHERRYVIEW, BROXTON, GEMINILAKE.

struct mipi_dsi::port_state {
    u32 port = 0;
    u32 base = 0;
    // Payload bytes, indexed by the low-power flag: a control word takes its payload from the FIFO
    // of its own mode.
    std::deque<u8> data[2];                      // HS, LP
    // One queue serves both modes, so packets leave in the order their control words were written
    // even when HS and LP are mixed.
    std::deque<std::pair<bool, u32>> control;    // (low power, header) in arrival order
    // Shared by the HS and LP data registers: a read of either takes bytes from here.
    std::deque<u8> read;                         // the panel's answers
    timed_state io_power;                        // GEMINILAKE's MIPI IO
};

// Registers ports A and C, then the PLL and the D-PHY power controls. base_ is computed from vlv_,
// so vlv_ has to be declared before base_ in the class.
mipi_dsi::mipi_dsi(regfile& regs, const platform& p, const gpu_config& c, machine& m, fault_log& faults,
                   sideband_units* sideband, vlv_punit* punit, bxt_ddi_phys* bxt, display_engine* engine)
    : dsi_host_block(c, m, engine), regs_(regs), faults_(faults), sideband_(sideband), punit_(punit), bxt_(bxt),
      vlv_(p.kind == platform_kind::valleyview || p.kind == platform_kind::cherryview),
      chv_(p.kind == platform_kind::cherryview), glk_(p.kind == platform_kind::geminilake), base_(vlv_ ? 0x180000 : 0x60000),
      lock_ns_(c.display.pll_lock_ns), power_ns_(c.power_well_ns), pad_configured_(std::size(vlv_gpio_pads))
{
    for (u32 port : {0u, 2u}) {
        // Allocated one by one because the register hooks keep a raw pointer to the state: it must
        // not move when the vector grows.
        ports_.push_back(std::make_unique<port_state>());
        port_state& ps = *ports_.back();
        // The port number and base must be set before build_port(), which derives register
        // addresses from them.
        ps.port = port;
        ps.base = base_ + 0xb000 + (port ? 0x800 : 0);
        build_port(ps);
    }
    build_pll();
    build_phy_power();
    if (vlv_)
        build_gpios();
    if (punit_) {
        punit_->on_change([this] {
            // Only the loss of the display well matters here. Queued packets and unread answers
            // vanish with it, and the driver must reset the band-gap again before the link can
            // return.
            if (punit_->display_on())
                return;
            // The display well took the DSI block's state with it.
            bandgap_done_ = bandgap_set_ = false;
            for (auto& ps : ports_) {
                ps->control.clear();
                ps->data[0].clear();
                ps->data[1].clear();
                ps->read.clear();
            }
        });
    }
}

mipi_dsi::~mipi_dsi() = default;

// Port 0 gives A's block, any other number C's. On BROXTON that is 0x6b000 and 0x6b800, on
// VALLEYVIEW 0x18b000 and 0x18b800.
u32 mipi_dsi::reg(u32 port, u32 offset) const { return base_ + 0xb000 + (port ? 0x800 : 0) + offset; }

// VALLEYVIEW and CHERRYVIEW keep the port control outside the port's block, at an absolute
// address; later platforms have it inside. Port must be 0 or 2, since the table holds no address
// for 1.
u32 mipi_dsi::port_ctl(u32 port) const { return vlv_ ? mipi_vlv_port_ctl[port] : reg(port, mipi_bxt_port_ctl); }

mipi_dsi::port_state* mipi_dsi::find(u32 port)
{
    for (auto& ps : ports_)
        if (ps->port == port)
            return ps.get();
    return nullptr;
}

// Declares one port's registers and ties them to its queues. Hooks whose result depends on the
// link pump first, so a driver that only polls still sees packets leave once the link has come up.
void mipi_dsi::build_port(port_state& ps)
{
    regfile& r = regs_;
    u32 b = ps.base;
    port_state* pp = &ps;
    for (const mipi_named& n : mipi_plain_regs)
        r.add({.offset = b + n.offset, .name = n.name});
    if (glk_)
        for (const mipi_named& n : mipi_glk_regs)
            r.add({.offset = b + n.offset, .name = n.name});
    if (!vlv_)
        for (const mipi_named& n : mipi_bxt_regs)
            r.add({.offset = b + n.offset, .name = n.name});
    for (u32 off : mipi_timing_regs)
        if (!vlv_)
            r.on_write(b + off, [this](u32, u32, u32) { notify_engine(); });

    r.add({.offset = b + mipi_device_ready, .name = "MIPI_DEVICE_READY"});
    // ULPS is part of this register, so a write can change whether GEMINILAKE's IO should have
    // power: it wants power while enabled, except in ULPS without LP wake. The port may also have
    // become ready, so waiting packets are tried.
    r.on_write(b + mipi_device_ready, [this, pp](u32, u32, u32) {
        if (glk_) {
            u32 ctl = regs_.get(pp->base + mipi_ctl);
            bool want = (ctl & glk_io_enable) && !(in_ulps(*pp) && !(ctl & glk_lp_wake));
            pp->io_power.request(want, m_.now_ns(), power_ns_);
        }
        pump(*pp);
    });
    r.add({.offset = b + mipi_intr_stat, .writable = 0, .w1c = ~0u, .name = "MIPI_INTR_STAT"});
    // Pumping before the read lets the interrupt bits of packets that can leave now show up in
    // this very read.
    r.on_read(b + mipi_intr_stat, [this, pp](u32) { pump(*pp); });
    r.add({.offset = b + mipi_dpi_ctl, .name = "MIPI_DPI_CONTROL"});
    r.on_write(b + mipi_dpi_ctl, [this, pp](u32, u32, u32 v) { special_packet(*pp, v); });
    // The generic FIFOs: words of data, control words that send packets.
    for (u32 lp : {0u, 1u}) {
        u32 data = b + (lp ? mipi_lp_data : mipi_hs_data), ctl = b + (lp ? mipi_lp_ctl : mipi_hs_ctl);
        r.add({.offset = data, .name = lp ? "MIPI_LP_GEN_DATA" : "MIPI_HS_GEN_DATA"});
        r.add({.offset = ctl, .name = lp ? "MIPI_LP_GEN_CTRL" : "MIPI_HS_GEN_CTRL"});
        // One word adds four bytes, lowest first: 0x44332211 queues 11, 22, 33, 44. Padding is
        // queued too, as the host cannot tell it apart until the control word gives the length.
        r.on_write(data, [this, pp, lp](u32, u32, u32 v) {
            for (u32 i = 0; i < 4; i++)
                pp->data[lp].push_back(static_cast<u8>(v >> (8 * i)));
            pump(*pp);
        });
        // Takes up to four answer bytes, the first in bits 7:0. With 0a, 0b, 0c waiting, the read
        // gives 0x000c0b0a and the next one 0; the missing bytes read as zero, not as an error.
        r.on_read(data, [this, pp, data](u32) {
            pump(*pp);
            u32 v = 0;
            for (u32 i = 0; i < 4 && !pp->read.empty(); i++) {
                v |= static_cast<u32>(pp->read.front()) << (8 * i);
                pp->read.pop_front();
            }
            regs_.set(data, v);
        });
        // Keeps the 24 bits of the packet header and drops the top byte. On a running link the
        // packet leaves at once, so a long packet's payload must be in the data FIFO before this
        // write.
        r.on_write(ctl, [this, pp, lp](u32, u32, u32 v) {
            pp->control.emplace_back(lp != 0, v & 0xffffff);
            pump(*pp);
        });
    }
    r.add({.offset = b + mipi_fifo_stat, .writable = 0, .name = "MIPI_GEN_FIFO_STAT"});
    r.on_read(b + mipi_fifo_stat, [this, pp](u32) {
        pump(*pp);
        regs_.set(pp->base + mipi_fifo_stat, fifo_status(*pp));
    });
    u32 ctl_status = glk_ ? glk_ctl_status_bits : 0;
    r.add({.offset = b + mipi_ctl, .writable = ~ctl_status, .name = "MIPI_CTRL"});
    if (glk_) {
        // The same power rule as for the device ready register. The pump is set for the time the
        // request returns, so that packets waiting for the IO leave without another register
        // access.
        r.on_write(b + mipi_ctl, [this, pp](u32, u32, u32) {
            u32 ctl = regs_.get(pp->base + mipi_ctl);
            bool want = (ctl & glk_io_enable) && !(in_ulps(*pp) && !(ctl & glk_lp_wake));
            u64 at = pp->io_power.request(want, m_.now_ns(), power_ns_);
            schedule_pump(at);
        });
        // The stored status bits are stale by now: power-up, PLL lock and ULPS change with time or
        // through other registers. They are cleared and computed again, the driver's own bits
        // kept.
        r.on_read(b + mipi_ctl, [this, pp](u32) {
            u32 v = regs_.get(pp->base + mipi_ctl) & ~glk_ctl_status_bits;
            regs_.set(pp->base + mipi_ctl, v | glk_mipi_ctl_status(*pp));
        });
    }
    u32 pc = port_ctl(ps.port);
    r.add({.offset = pc, .writable = ~mipi_afe_latched, .name = vlv_ ? "MIPI_PORT_CTRL" : "BXT_MIPI_PORT_CTRL"});
    // Every port is pumped, not just this one: on VALLEYVIEW and CHERRYVIEW the LP hold bit in
    // port A's control gates both links.
    r.on_write(pc, [this, pp, pc](u32, u32 old, u32) {
        for (auto& q : ports_)
            pump(*q);
        // From BROXTON on the port's DPI enable runs its DSI transcoder.
        u32 now = regs_.get(pc);
        // Only a change of the DPI enable reaches the transcoder. Other writes leave its
        // configuration alone, and its remaining bits are kept in either case.
        if (!vlv_ && ((old ^ now) & mipi_dpi_enable)) {
            u32 conf = mipi_bxt_transconf[pp->port];
            u32 v = regs_.get(conf);
            regs_.device_write(conf, (now & mipi_dpi_enable) ? v | mipi_dpi_enable : v & ~mipi_dpi_enable);
        }
    });
    // The latched bit follows the link: it reads as set exactly while link_down() finds no
    // obstacle.
    r.on_read(pc, [this, pp, pc](u32) { regs_.set_bits(pc, mipi_afe_latched, lp11(*pp)); });
}

// ---------------------------------------------------------------------------
// The DSI PLL.

void mipi_dsi::build_pll()
{
    if (vlv_) {
        sideband_->on_iosf_write(cck_port, [this](u32 reg, u32 value) { cck_written(reg, value); });
        // The lock bit is worked out at the read, since the lock comes with time and not with a
        // write.
        sideband_->on_iosf_read(cck_port, [this](u32 reg) {
            if (reg != cck_dsi_ctl)
                return;
            u32 v = sideband_->iosf(cck_port, cck_dsi_ctl) & ~cck_locked;
            sideband_->set_iosf(cck_port, cck_dsi_ctl, v | (pll_khz() ? cck_locked : 0));
        });
        return;
    }
    regs_.add({.offset = bxt_dsi_pll_ctl, .name = "BXT_DSI_PLL_CTL"});
    regs_.add({.offset = bxt_dsi_pll_enable, .writable = ~bxt_dsi_pll_locked, .name = "BXT_DSI_PLL_ENABLE"});
    // Checks the control register at the moment the PLL goes from off to on, so ratio and clock
    // select must be written first. A ratio of 120 passes on BROXTON but fails on GEMINILAKE,
    // whose limit is 111. After a failed check the PLL stays unlocked until it is disabled and
    // enabled again.
    regs_.on_write(bxt_dsi_pll_enable, [this](u32, u32 old, u32) {
        bool on = regs_.get(bxt_dsi_pll_enable) & bxt_dsi_pll_on;
        if (on && !(old & bxt_dsi_pll_on)) {
            u32 ctl = regs_.get(bxt_dsi_pll_ctl), ratio = ctl & 0xff;
            u32 max = glk_ ? 111 : 125;
            char text[128];
            pll_sample_fault_.clear();
            if (ratio < 34 || ratio > max) {
                std::snprintf(text, sizeof text, "its ratio %u (of the PLL control at the enable) is outside 34-%u",
                              ratio, max);
                pll_sample_fault_ = text;
            } else if (!(ctl & 0x300) || (!glk_ && !(ctl & 0xc00))) {
                pll_sample_fault_ = "no port's clock select was set in its control at the enable";
            }
            pll_sampled_ = pll_sample_fault_.empty();
            if (!pll_sampled_)
                faults_.record(m_.now_ns(), fault_kind::out_of_sequence, "DSI PLL enabled with " + pll_sample_fault_);
            pll_enabled_at_ = m_.now_ns();
            // Packets queued before the lock go out when it comes, and the engine learns of the
            // new clock then.
            schedule_pump(pll_enabled_at_ + lock_ns_);
        }
        // Also reached on a disable, when the clock stops at once.
        notify_engine();
    });
    regs_.on_read(bxt_dsi_pll_enable, [this](u32) {
        regs_.set_bits(bxt_dsi_pll_enable, bxt_dsi_pll_locked, pll_khz() != 0);
    });
    regs_.add({.offset = bxt_mipi_clock_ctl, .name = "BXT_MIPI_CLOCK_CTL"});
    if (glk_)
        for (u32 off : glk_tx_esc_div)
            regs_.add({.offset = off, .name = "MIPIO_TX_ESC_CLK_DIV"});
}

// The CCK's PLL takes its dividers when its VCO is enabled.
void mipi_dsi::cck_written(u32 reg, u32 value)
{
    if (reg != cck_dsi_ctl)
        return;
    bool on = value & cck_vco_enable, was = cck_vco_on_;
    cck_vco_on_ = on;
    // Turning the VCO off forgets the sampled dividers, so the next enable checks them anew.
    if (!on) {
        pll_sampled_ = false;
        pll_sample_fault_ = "its VCO is off";
        notify_engine();
        return;
    }
    if (was)
        return;  // it took its dividers when the VCO came on
    u32 div = sideband_->iosf(cck_port, cck_dsi_div);
    u32 seed = div & 0x1ff;
    const u16* at = std::find(std::begin(cck_m_seeds), std::end(cck_m_seeds), seed);
    // P1 is coded as one set bit out of nine; zero or several set bits name no divider and fail
    // the check below.
    u32 p1 = reg_bits(value, 25, 17);
    pll_sample_fault_.clear();
    if (at == std::end(cck_m_seeds))
        pll_sample_fault_ = "the M seed in its divider is none of the table's";
    else if (std::popcount(p1) != 1)
        pll_sample_fault_ = "its P1 is not one bit";
    else if (!(value & cck_port_clocks))
        pll_sample_fault_ = "its clock goes to no port";
    else {
        // M is the seed's index plus 62 and N a power of two. Seed 0x1aa with N = 1 on VALLEYVIEW
        // gives 62 x 25,000 = 1,550,000 kHz, in range. CHERRYVIEW's reference is four times
        // higher, so it needs N = 4 for the same VCO.
        u64 m = cck_m_first + static_cast<u64>(at - std::begin(cck_m_seeds));
        u64 n = 1ull << reg_bits(div, 17, 16);
        u64 ref = chv_ ? cck_ref_chv : cck_ref_vlv;
        u64 vco = m * ref / n;
        if (vco < cck_vco_min || vco > cck_vco_max)
            pll_sample_fault_ = "its VCO (" + std::to_string(vco) + " kHz) is out of range";
    }
    pll_sampled_ = pll_sample_fault_.empty();
    if (!pll_sampled_)
        faults_.record(m_.now_ns(), fault_kind::out_of_sequence, "DSI PLL enabled when " + pll_sample_fault_);
    pll_enabled_at_ = m_.now_ns();
    schedule_pump(pll_enabled_at_ + lock_ns_);
    notify_engine();
}

// The switches are read live, so turning the PLL off or gating its LDO stops it at once; the
// dividers count as they were found at the enable. At exactly the enable time plus the lock time
// it counts as locked, the very moment schedule_pump() was set for.
std::string mipi_dsi::pll_blocker()
{
    if (vlv_) {
        u32 ctl = sideband_->iosf(cck_port, cck_dsi_ctl);
        if (!(ctl & cck_vco_enable))
            return "the DSI PLL is off";
        if (ctl & cck_ldo_gate)
            return "the DSI PLL's LDO is gated";
    } else if (!(regs_.get(bxt_dsi_pll_enable) & bxt_dsi_pll_on)) {
        return "the DSI PLL is off";
    }
    if (!pll_sampled_)
        return "the DSI PLL did not lock: " + pll_sample_fault_;
    // Must stay a strict comparison: with <= the scheduled pump would still find the PLL locking
    // and leave the queues waiting.
    if (m_.now_ns() < pll_enabled_at_ + lock_ns_)
        return "the DSI PLL is still locking";
    return {};
}

// The bit rate per lane in kHz, or 0 while the PLL is not locked, so callers can use it as a lock
// test as well.
u64 mipi_dsi::pll_khz()
{
    if (!pll_blocker().empty())
        return 0;
    if (!vlv_)
        return (regs_.get(bxt_dsi_pll_ctl) & 0xff) * bxt_dsi_ratio_khz;
    u32 ctl = sideband_->iosf(cck_port, cck_dsi_ctl), div = sideband_->iosf(cck_port, cck_dsi_div);
    const u16* at = std::find(std::begin(cck_m_seeds), std::end(cck_m_seeds), div & 0x1ff);
    u64 m = cck_m_first + static_cast<u64>(at - std::begin(cck_m_seeds));
    u64 n = 1ull << reg_bits(div, 17, 16);
    // The set bit's position plus 2 is the divider: bit 0 means 2, bit 2 means 4. With M = 80, N =
    // 1 and a 25 MHz reference, P = 4 gives 80 x 25,000 / 4 = 500,000 kHz.
    u64 p = static_cast<u64>(31 - std::countl_zero(reg_bits(ctl, 25, 17))) + 2;
    u64 ref = chv_ ? cck_ref_chv : cck_ref_vlv;
    return m * ref / (p * n);
}

// ---------------------------------------------------------------------------
// The D-PHY's power.

void mipi_dsi::build_phy_power()
{
    if (vlv_) {
        regs_.add({.offset = vlv_dspclk_gate, .name = "VLV_DSPCLK_GATE_D"});
        // The band-gap needs an exact order: control held at 1, the pulse value written to the
        // reset register, at least 100 us of waiting, then 0. A release 99,999 ns after the pulse
        // records a fault, one at 100,000 ns succeeds.
        sideband_->on_iosf_write(flis_port, [this](u32 reg, u32 value) {
            if (reg != flis_bandgap_reset)
                return;
            bool held = sideband_->iosf(flis_port, flis_bandgap_ctl) == 1;
            u64 now = m_.now_ns();
            if (value == flis_bandgap_pulse && held) {
                bandgap_set_ = true;
                bandgap_set_at_ = now;
            } else if (value == 0 && bandgap_set_) {
                // The control must still be held at the release, not just at the pulse. A failed
                // release also cancels an earlier success, and the link goes down.
                bandgap_done_ = held && now >= bandgap_set_at_ + flis_bandgap_ns;
                if (!bandgap_done_)
                    faults_.record(now, fault_kind::out_of_sequence,
                                   "FLIS band-gap reset released too early or without its control held");
                // One pulse allows one release; a further write of 0 changes nothing.
                bandgap_set_ = false;
            }
        });
        return;
    }
    if (!glk_) {
        regs_.add({.offset = bxt_dsi_regulator, .name = "BXT_DSI_REGULATOR_CFG"});
        // Starts at 1, which phy_blocker() takes as off: the driver has to write 0 before the link
        // can run.
        regs_.add({.offset = bxt_dsi_tx_regulator, .reset = 1, .name = "BXT_DSI_REGULATOR_TX_CTRL"});
    }
}

// The ULPS field counts only while the device ready bit is set; without it the port is not ready
// rather than in ULPS.
bool mipi_dsi::in_ulps(port_state& ps)
{
    u32 dr = regs_.get(ps.base + mipi_device_ready);
    return (dr & mipi_ready) && (dr & mipi_ulps_mask) == mipi_ulps_enter;
}

bool mipi_dsi::glk_io_powered(port_state& ps) { return ps.io_power.get(m_.now_ns()); }

// Each platform has its own D-PHY conditions, tested here in order; the PLL is left to
// pll_blocker().
std::string mipi_dsi::phy_blocker(port_state& ps)
{
    if (vlv_) {
        if (!bandgap_done_)
            return "the D-PHY's FLIS band-gap was not reset";
        if (!(regs_.get(vlv_dspclk_gate) & vlv_dsi_clock_ungated))
            return "the DSI clock is gated (0x186200 bit 11 clear)";
        return {};
    }
    if (glk_) {
        u32 ctl = regs_.get(ps.base + mipi_ctl);
        if (!(ctl & glk_io_enable))
            return "the MIPI IO is not enabled (MIPI control bit 0)";
        if (in_ulps(ps) && !(ctl & glk_lp_wake))
            return "the MIPI IO powered down in ULPS (no LP wake)";
        if (!glk_io_powered(ps))
            return "the MIPI IO is still powering up";
        // Both divider registers are needed whichever port is asked about; a zero in the low ten
        // bits of either stops the link.
        if (!(regs_.get(glk_tx_esc_div[0]) & 0x3ff) || !(regs_.get(glk_tx_esc_div[1]) & 0x3ff))
            return "the escape clock has no dividers";
        return {};
    }
    // A host built without the BROXTON PHY model counts as held in reset, so its link never comes
    // up.
    if (!bxt_ || !bxt_->mipi_io_released())
        return "the MIPI IO is in reset (0x138090 bit 2 clear)";
    if (regs_.get(bxt_dsi_tx_regulator) != 0)
        return "the DSI TX regulator is off (0x160054 not 0)";
    // Each port has its own two-bit divider field, and either bit set is enough for an escape
    // clock.
    if (!(regs_.get(bxt_mipi_clock_ctl) & bxt_esc_8x3_div[ps.port]))
        return "the port has no escape clock (MIPI clock control)";
    return {};
}

// Decides whether packets can flow, from the outside in: power well, PLL, D-PHY, then the port
// itself. It works from current state and time and changes nothing in the port, so it can be asked
// as often as needed.
std::string mipi_dsi::link_down(u32 port)
{
    port_state* ps = find(port);
    if (!ps)
        return "no such MIPI port";
    if (punit_ && !punit_->display_on())
        return "the display well is off";
    if (std::string pll = pll_blocker(); !pll.empty())
        return pll;
    if (std::string phy = phy_blocker(*ps); !phy.empty())
        return phy;
    u32 dr = regs_.get(ps->base + mipi_device_ready);
    if (!(dr & mipi_ready))
        return "the port is not ready (device ready bit 0)";
    if (dr & mipi_ulps_mask)
        return (dr & mipi_ulps_mask) == mipi_ulps_enter ? "the port is in ULPS" : "the port is still leaving ULPS";
    if (glk_) {
        // Port A's control is read for port C as well: its release bit serves both ports.
        if (!(regs_.get(reg(0, mipi_ctl)) & glk_io_released))
            return "port A's MIPI IO is in reset (MIPI control bit 28)";
    } else if (!(regs_.get(port_ctl(vlv_ ? 0 : port)) & mipi_lp_hold)) {
        return "the AFE does not hold the LP outputs (port control bit 16)";
    }
    return {};
}

bool mipi_dsi::lp11(port_state& ps) { return link_down(ps.port).empty(); }

// The bits build on each other: the PHY is ready only with IO power and a locked PLL, and ULPS
// inactive needs a ready PHY. The stop state is set apart from them, by the full link test.
u32 mipi_dsi::glk_mipi_ctl_status(port_state& ps)
{
    u32 v = 0;
    if (glk_io_powered(ps))
        v |= glk_io_power_bit;
    if ((v & glk_io_power_bit) && pll_khz())
        v |= glk_phy_ready;
    if ((v & glk_phy_ready) && !in_ulps(ps))
        v |= glk_ulps_inactive;
    if (lp11(ps))
        v |= glk_stop_state;
    return v;
}

// ---------------------------------------------------------------------------
// Packets.

u32 mipi_dsi::fifo_status(port_state& ps)
{
    size_t ctl[2] = {0, 0};
    // The shared control queue is split by mode here, because the status reports HS and LP control
    // words separately.
    for (auto& [lp, word] : ps.control)
        ctl[lp ? 1 : 0]++;
    u32 v = 0;
    // Between empty and full a field reads 0. With one HS control word waiting and nothing else
    // queued, the result is 0x04000404: only the HS control byte is not empty.
    auto field = [](size_t n, size_t depth) { return n == 0 ? mipi_fifo_empty : n >= depth ? mipi_fifo_full : 0u; };
    v |= field(ps.data[0].size(), mipi_data_depth);
    v |= field(ps.data[1].size(), mipi_data_depth) << 8;
    v |= field(ctl[0], mipi_control_depth) << 16;
    v |= field(ctl[1], mipi_control_depth) << 24;
    return v;
}

// Sends in arrival order until the queue is empty or the link is down, testing the link before
// each packet. Every send() removes one control word, so the loop ends. Calling it with nothing to
// do is harmless, which lets many hooks do so.
void mipi_dsi::pump(port_state& ps)
{
    while (!ps.control.empty() && link_down(ps.port).empty()) {
        bool lp = ps.control.front().first;
        send(ps, lp);
    }
}

// The next control word goes out with its payload from the data FIFO of
// its mode (whole words: the rest of the last one is padding).
void mipi_dsi::send(port_state& ps, bool lp)
{
    u32 word = ps.control.front().second;
    ps.control.pop_front();
    dsi_packet p;
    u8 b0 = static_cast<u8>(word), b1 = static_cast<u8>(word >> 8), b2 = static_cast<u8>(word >> 16);
    p.channel = b0 >> 6;
    p.type = b0 & 0x3f;
    p.low_power = lp;
    std::deque<u8>& data = ps.data[lp ? 1 : 0];
    if (dsi_type::is_long(p.type)) {
        // The length counts bytes, but the FIFO was filled by words: a length of 5 takes 8 bytes,
        // passes 5 on and drops 3. Leaving the padding behind would shift the payload of the next
        // long packet.
        size_t wc = b1 | static_cast<size_t>(b2) << 8, padded = (wc + 3) / 4 * 4;
        // A payload that is too short is recorded as a fault, and the packet still goes out with
        // the bytes there are.
        if (data.size() < wc) {
            char text[128];
            std::snprintf(text, sizeof text, "MIPI port %c: a long packet of %zu bytes with %zu in the %s data FIFO",
                          'A' + ps.port, wc, data.size(), lp ? "LP" : "HS");
            faults_.record(m_.now_ns(), fault_kind::out_of_sequence, text);
        }
        for (size_t i = 0; i < padded && !data.empty(); i++) {
            if (i < wc)
                p.data.push_back(data.front());
            data.pop_front();
        }
    } else {
        p.data = {b1, b2};
    }
    auto answer = deliver(ps.port, p);
    // Without a panel there is no answer, so the read-data interrupt stays clear and the driver
    // runs into its own timeout.
    if (!answer || !mipi_read_request(p.type))
        return;
    // Without the bus turn-around the panel cannot answer.
    if (regs_.get(ps.base + mipi_video_format) & mipi_bta_disabled)
        return;
    for (u8 b : answer->data)
        ps.read.push_back(b);
    regs_.set_bits(ps.base + mipi_intr_stat, mipi_intr_read_data, true);
}

// A special packet (1: shut down, 2: turn on the peripheral) goes out at
// once on a running link.
void mipi_dsi::special_packet(port_state& ps, u32 value)
{
    u32 cmd = value & 0x3f;
    if ((cmd != 1 && cmd != 2) || !link_down(ps.port).empty())
        return;
    dsi_packet p;
    p.type = cmd == 1 ? dsi_type::shutdown_peripheral : dsi_type::turn_on_peripheral;
    p.data = {0, 0};
    p.low_power = value & mipi_dpi_lp;
    deliver(ps.port, p);
    regs_.set_bits(ps.base + mipi_intr_stat, mipi_intr_special_sent, true);
}

// Nothing cancels a scheduled call, and the state may have changed before it runs. That does no
// harm, since pump() tests the link again. The engine is notified as well, because a PLL lock
// changes its clocks.
void mipi_dsi::schedule_pump(u64 at)
{
    m_.schedule_at(at, [this] {
        for (auto& ps : ports_)
            pump(*ps);
        notify_engine();
    });
}

// ---------------------------------------------------------------------------
// The panels' GPIOs (VALLEYVIEW, CHERRYVIEW).

void mipi_dsi::build_gpios()
{
    if (chv_) {
        // CHERRYVIEW: a pad's register 0 drives it (0x8100 with the level in bit 1).
        for (const chv_community& c : chv_communities) {
            sideband_->on_iosf_write(c.port, [this, c](u32 reg, u32 value) {
                // Only register 0 of a pad counts, hence the multiple of 8, and both drive bits
                // must be set: 0x8102 drives the pad high, 0x8100 low.
                if (reg < chv_gpio_first_reg || (reg - chv_gpio_first_reg) % 8 || (value & chv_gpio_drive) != chv_gpio_drive)
                    return;
                // On port 0xa8, register 0x4808 is 0x408 past the first: family 1, pad 1, so GPIO
                // 73 + 15 + 1 = 89. Offsets past a family's 15 pads are ignored.
                u32 family = (reg - chv_gpio_first_reg) / chv_gpio_family;
                u32 pad = (reg - chv_gpio_first_reg) % chv_gpio_family / 8;
                if (pad < chv_gpio_pads)
                    gpio_changed(static_cast<int>(c.first + family * chv_gpio_pads + pad), value >> 1 & 1);
            });
        }
        return;
    }
    // VALLEYVIEW: a pad configured as an output drives its value's bit 0.
    sideband_->on_iosf_write(vlv_gpio_port, [this](u32 reg, u32 value) {
        for (u32 i = 0; i < std::size(vlv_gpio_pads); i++) {
            // The configuration must match exactly and come first; a value written before it does
            // not reach the panel. Writing 0x2000cc00 to 0x4120 and then 1 to 0x4128 drives GPIO 1
            // high. Any other configuration value disconnects the pad again.
            if (reg == vlv_gpio_pads[i])
                pad_configured_[i] = value == vlv_gpio_output;
            else if (reg == vlv_gpio_pads[i] + 8 && pad_configured_[i])
                gpio_changed(static_cast<int>(i), value & 1);
        }
    });
}

// The number is compared with each panel's power and reset GPIO, so one pad can serve several
// panels.
void mipi_dsi::gpio_changed(int number, bool level)
{
    for (auto& s : panels_) {
        if (s.panel->config().power_gpio == number)
            s.panel->set_power(level);
        if (s.panel->config().reset_gpio == number)
            s.panel->set_reset(level);
    }
}

// ---------------------------------------------------------------------------
// The video.

dsi_stream mipi_dsi::stream(u32 port)
{
    dsi_stream s;
    port_state* ps = find(port);
    if (!ps) {
        s.link_down = "no such MIPI port";
        return s;
    }
    // Waiting packets go first, so that the panel has received them before it judges the stream.
    pump(*ps);
    s.link_down = link_down(port);
    s.video = regs_.get(port_ctl(port)) & mipi_dpi_enable;
    u32 func = regs_.get(ps->base + mipi_func_prg);
    s.lanes = func & 7;
    s.format = mipi_format(func);
    u32 res = regs_.get(ps->base + mipi_dpi_resolution);
    // Width is in the low half, height in the high half: 0x07800438 is 1080 x 1920.
    s.hactive = res & 0xffff;
    s.vactive = res >> 16;
    // VALLEYVIEW and CHERRYVIEW tie port A to pipe A and port C to pipe B. Later platforms choose
    // by bits 9:7 of the MIPI control, where values above 2 name no pipe.
    int pi = vlv_ ? (port == 0 ? 0 : 1) : static_cast<int>(reg_bits(regs_.get(ps->base + mipi_ctl), 9, 7));
    if (pi > 2)
        pi = -1;
    // VALLEYVIEW and CHERRYVIEW feed the port from the pipe's own
    // transcoder, later platforms from the port's DSI transcoder.
    int transcoder = vlv_ ? pi : static_cast<int>(port == 0 ? 5 : 6);
    // Selecting a pipe is not enough: the engine must also have that pipe on the expected
    // transcoder, 5 for port A and 6 for port C from BROXTON on. Without an engine this test is
    // skipped.
    if (engine_ && pi >= 0 && engine_->pipe_transcoder(static_cast<u32>(pi)) != transcoder)
        pi = -1;
    s.pipe = pi;
    return s;
}

// For the engine: transcoder 5 is port A's, any other number is taken as port C's. The field is
// returned as it stands, without the range test that stream() makes.
int mipi_dsi::pipe(u32 t)
{
    port_state* ps = find(t == 5 ? 0 : 2);
    return ps ? static_cast<int>(reg_bits(regs_.get(ps->base + mipi_ctl), 9, 7)) : -1;
}

u64 mipi_dsi::pixel_khz(u32 t)
{
    port_state* ps = find(t == 5 ? 0 : 2);
    return ps ? port_pixel_khz(*ps) : 0;
}

// The port's pixel rate: the PLL's bit rate per lane times the lanes of the
// DSI function over its bits per pixel.
u64 mipi_dsi::port_pixel_khz(port_state& ps)
{
    u32 func = regs_.get(ps.base + mipi_func_prg);
    auto format = mipi_format(func);
    u32 lanes = func & 7;
    if (!format || !lanes)
        return 0;
    return pll_khz() * lanes / dsi_bits_per_pixel(*format);
}

// VALLEYVIEW and CHERRYVIEW only: pipe A takes its clock from port A and pipe B from port C. The
// PLL must also route its clock to that port, or the pipe gets 0.
u64 mipi_dsi::gmch_pipe_khz(u32 pipe)
{
    if (!vlv_ || pipe > 1)
        return 0;
    u32 port = pipe == 0 ? 0 : 2;
    u32 to_port = pipe == 0 ? cck_clock_port_a : cck_clock_port_c;
    if (!(sideband_->iosf(cck_port, cck_dsi_ctl) & to_port))
        return 0;
    port_state* ps = find(port);
    return ps ? port_pixel_khz(*ps) : 0;
}

// True means just that the port exists; the sizes are the raw registers and may be 0. frame() is
// the one that rejects such values.
bool mipi_dsi::active_size(u32 t, u32& width, u32& height)
{
    port_state* ps = find(t == 5 ? 0 : 2);
    if (!ps)
        return false;
    width = regs_.get(ps->base + mipi_bxt_hactive);
    height = regs_.get(ps->base + mipi_bxt_vactive);
    return true;
}

// BROXTON's frame: the active size and vertical total of the transcoder
// registers, the horizontal blank from the byte-clock counts.
bool mipi_dsi::frame(u32 t, u32& htotal, u32& vtotal, u32& vblank_start)
{
    port_state* ps = find(t == 5 ? 0 : 2);
    if (!ps)
        return false;
    u32 func = regs_.get(ps->base + mipi_func_prg);
    auto format = mipi_format(func);
    u32 lanes = func & 7;
    u32 hactive = regs_.get(ps->base + mipi_bxt_hactive), vactive = regs_.get(ps->base + mipi_bxt_vactive);
    vtotal = regs_.get(ps->base + mipi_bxt_vtotal);
    if (!format || !lanes || !hactive || !vactive || vtotal <= vactive)
        return false;
    u32 bpp = dsi_bits_per_pixel(*format);
    // Turns byte clocks into pixels, rounding up: 10 clocks on four lanes carry 320 bits, at 24
    // bits per pixel 13.3 and so 14 pixels. Each of the three counts is rounded by itself before
    // the sum.
    auto pixels = [&](u32 clocks) { return (clocks * lanes * 8 + bpp - 1) / bpp; };
    htotal = hactive + pixels(regs_.get(ps->base + mipi_hfp)) + pixels(regs_.get(ps->base + mipi_hsync_pad)) +
             pixels(regs_.get(ps->base + mipi_hbp));
    vblank_start = vactive;
    return htotal > hactive;
}

}  // namespace sim::gpu
