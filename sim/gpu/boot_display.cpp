// The display the firmware leaves lit at power-on, on request of the
// machine: pipe A at the monitor's preferred mode, its transcoder, PLL and
// port, and its first plane scanning out a framebuffer at the start of
// stolen memory through the first GGTT entries, with the power wells, the
// DBUF slice, the trained DisplayPort link or the eDP panel's power and
// backlight that go with it, as the platform's firmware leaves them.
#include "combo_phy.h"
#include "display.h"
#include "display_clocks.h"
#include "display_ports.h"
#include "display_power.h"
#include "display_regs.h"
#include "gpu.h"
#include "outputs.h"

#include "host/machine.h"
#include "host/memory.h"

#include <stdexcept>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u32 boot_mn_n = 0x80000;          // the firmware's constant N of the link M/N
constexpr u32 boot_data_n = 0x800000;
constexpr u32 boot_tu = 64;
constexpr u32 boot_bpp = 24;
constexpr u32 boot_msa_24bpp = 0x21;        // synchronous clock, 8 bits a colour
constexpr u32 boot_background = 0x203050;   // the firmware's picture: a frame on dark blue
constexpr u32 boot_frame = 0xd0d0d0;
constexpr u32 boot_pwm_freq = 0x1000, boot_pwm_duty = 0x0c00;
constexpr u32 boot_dp_rates[] = {162000, 270000, 540000};
constexpr u32 boot_tmds_max_khz = 340000;
constexpr u32 func_hsync_high = 1u << 16, func_vsync_high = 1u << 17;
constexpr u32 dp_tp_normal = 3u << dp_tp_pattern_shift;
constexpr u32 dp_tp_enhanced = 1u << 18;
constexpr u32 plane_fmt_enable = plane_ctl_enable | plane_fmt_xrgb8888;
// The firmware's buffer translations (HASWELL to COMETLAKE): its DP levels
// in entries 0-8, its HDMI level in entry 9.
constexpr std::pair<u32, u32> boot_dp_trans[] = {
    {0x00002016, 0xa0}, {0x00005012, 0x9b}, {0x00007011, 0x88}, {0x80009010, 0xc0}, {0x00002016, 0x9b},
    {0x00005012, 0x88}, {0x80007011, 0xc0}, {0x00002016, 0xdf}, {0x80005012, 0xc0},
};
constexpr std::pair<u32, u32> boot_hdmi_trans = {0x80003015, 0xcd};
// What the firmware leaves in its scratch register once it has set the
// display up (bits 23:0 not 0; display version 9).
constexpr u32 boot_swf_18 = 0x4f060;
constexpr u32 boot_swf_18_value = 0x00000101;

// The preferred timing of an EDID (its first detailed timing).
struct boot_mode {
    u32 clock_khz = 0;
    u32 hactive = 0, hsync_start = 0, hsync_end = 0, htotal = 0;
    u32 vactive = 0, vsync_start = 0, vsync_end = 0, vtotal = 0;
    bool hsync_high = false, vsync_high = false;
};

std::optional<boot_mode> boot_mode_of(const std::vector<u8>& e)
{
    constexpr size_t dtd = 54;
    if (e.size() < dtd + 18)
        return std::nullopt;
    const u8* d = &e[dtd];
    boot_mode m;
    m.clock_khz = (d[0] | d[1] << 8) * 10u;
    m.hactive = d[2] | (d[4] & 0xf0u) << 4;
    m.htotal = m.hactive + (d[3] | (d[4] & 0xfu) << 8);
    m.vactive = d[5] | (d[7] & 0xf0u) << 4;
    m.vtotal = m.vactive + (d[6] | (d[7] & 0xfu) << 8);
    m.hsync_start = m.hactive + (d[8] | ((d[11] >> 6) & 3u) << 8);
    m.hsync_end = m.hsync_start + (d[9] | ((d[11] >> 4) & 3u) << 8);
    m.vsync_start = m.vactive + ((d[10] >> 4) | ((d[11] >> 2) & 3u) << 4);
    m.vsync_end = m.vsync_start + ((d[10] & 0xfu) | (d[11] & 3u) << 4);
    m.hsync_high = d[17] & 0x2;
    m.vsync_high = d[17] & 0x4;
    if (!m.clock_khz || !m.hactive || !m.vactive || m.htotal <= m.hactive || m.vtotal <= m.vactive)
        return std::nullopt;
    return m;
}

const output_config* boot_output(const gpu_config& c)
{
    for (const output_config& o : c.outputs)
        if (has_port_letter(o.kind) && o.port == c.boot_display)
            return &o;
    return nullptr;
}

std::vector<u8> boot_edid(const output_config& o) { return o.edid.empty() && o.sink ? o.sink->edid : o.edid; }

bool boot_tmds(const output_config& o) { return o.kind == output_kind::hdmi; }

// The lowest DisplayPort rate whose lanes carry the mode at 24 bits a pixel.
u32 boot_dp_rate(const boot_mode& m, u32 lanes, u32 max_khz)
{
    for (u32 rate : boot_dp_rates)
        if (rate <= max_khz && static_cast<u64>(m.clock_khz) * boot_bpp <= static_cast<u64>(rate) * 8 * lanes)
            return rate;
    return 0;
}

u32 boot_lanes(const output_config& o) { return o.sink ? std::min<u32>(o.sink->max_lanes, 4) : 4; }

u32 boot_max_rate(const output_config& o)
{
    u8 code = o.sink ? o.sink->max_link_rate : 0x14;
    return code * 27000u;
}

}  // namespace

std::string boot_display_refusal(const gpu_config& c)
{
    if (c.boot_display.empty())
        return {};
    const platform* p = find_platform(c.device);
    std::optional<display_layout> l = p ? find_display_layout(*p) : std::nullopt;
    const output_config* o = boot_output(c);
    if (!o)
        return "no output on port \"" + c.boot_display + "\"";
    if (!o->connected)
        return "nothing is plugged into port " + o->port;
    if (!l || (l->family != dfamily::skl && l->family < dfamily::icl) || l->lp)
        return std::string("the firmware of ") + (p ? p->name : "this GPU") + " lighting a display is not modelled";
    u32 port = static_cast<u32>(o->port[0] - 'A');
    if (l->family >= dfamily::icl && combo_phy(*l, port) < 0)
        return "the firmware lights only combo PHY ports on this platform, not port " + o->port;
    if (o->kind != output_kind::edp && o->kind != output_kind::dp && o->kind != output_kind::hdmi)
        return std::string("the firmware lights an edp, dp or hdmi output, not ") + output_kind_name(o->kind);
    if (o->kind == output_kind::edp && port != 0)
        return "the firmware lights an eDP panel on port A only";
    if (o->branch)
        return "the firmware does not light a monitor behind an MST hub";
    std::optional<boot_mode> m = boot_mode_of(boot_edid(*o));
    if (!m)
        return "the monitor on port " + o->port + " has no preferred timing";
    if (boot_tmds(*o) ? m->clock_khz > boot_tmds_max_khz : !boot_dp_rate(*m, boot_lanes(*o), boot_max_rate(*o)))
        return "the monitor's preferred mode does not fit the link the firmware would use";
    return {};
}

void intel_gpu::light_boot_display()
{
    if (cfg_.boot_display.empty() || !layout_)
        return;
    const output_config& o = *boot_output(cfg_);
    boot_mode m = *boot_mode_of(boot_edid(o));
    const display_layout& l = *layout_;
    regfile& r = *regs_;
    u32 port = static_cast<u32>(o.port[0] - 'A');
    bool tmds = boot_tmds(o);
    u32 lanes = tmds ? 4 : boot_lanes(o);
    u32 rate = tmds ? m.clock_khz : boot_dp_rate(m, lanes, boot_max_rate(o));
    if (!clocks_->boot_port_clock(port, rate, tmds))
        throw std::invalid_argument("the firmware finds no PLL setting for port " + o.port);

    // Transcoder: the eDP transcoder for a panel where the part has one.
    bool edp = o.kind == output_kind::edp && l.trans_offset[transcoder_edp];
    u32 t = edp ? transcoder_edp : 0;
    u32 tb = l.trans_offset[t];
    auto pair = [](u32 hi, u32 lo) { return (hi - 1) << 16 | (lo - 1); };
    r.set(tb + trans_htotal, pair(m.htotal, m.hactive));
    r.set(tb + trans_hblank, pair(m.htotal, m.hactive));
    r.set(tb + trans_hsync, pair(m.hsync_end, m.hsync_start));
    r.set(tb + trans_vtotal, pair(m.vtotal, m.vactive));
    r.set(tb + trans_vblank, pair(m.vtotal, m.vactive));
    r.set(tb + trans_vsync, pair(m.vsync_end, m.vsync_start));
    r.set(l.trans_offset[0] + pipesrc, pair(m.hactive, m.vactive));
    if (!edp) {
        u32 from = l.display_ver >= 13 ? phy_of_port(l, port) : port;
        r.set(trans_clk_sel, (from + 1) << (l.display_ver >= 12 ? 28 : 29));
    }
    u32 func = func_enable | (m.hsync_high ? func_hsync_high : 0) | (m.vsync_high ? func_vsync_high : 0);
    func |= l.display_ver >= 12 ? (port + 1) << func_port_shift_12 : port << func_port_shift_old;
    if (tmds) {
        func |= func_mode_hdmi << func_mode_shift;
    } else {
        func |= func_mode_dp_sst << func_mode_shift | (lanes - 1) << 1;
        u64 link_m = (static_cast<u64>(m.clock_khz) * boot_mn_n + rate / 2) / rate;
        u64 data_m = static_cast<u64>(m.clock_khz) * boot_bpp * boot_data_n / (static_cast<u64>(rate) * 8 * lanes);
        r.set(tb + link_m1, static_cast<u32>(link_m));
        r.set(tb + link_n1, boot_mn_n);
        r.set(tb + data_m1, (boot_tu - 1) << 25 | static_cast<u32>(data_m));
        r.set(tb + data_n1, boot_data_n);
        r.set(tb + msa_misc, boot_msa_24bpp);
        u32 tp = l.display_ver >= 12 ? tb + trans_dp_tp_ctl : dp_tp_ctl + ddi_stride * port;
        r.set(tp, dp_tp_enable | dp_tp_normal | dp_tp_enhanced);
    }
    r.set(tb + ddi_func_ctl, func);
    // The port's drive levels: the buffer translations, or the combo PHY
    // set up with its lanes loaded.
    if (combo_phy(l, port) >= 0 && phys_) {
        phys_->firmware_init(static_cast<u32>(combo_phy(l, port)));
    } else if (l.family == dfamily::skl) {
        u32 trans = ddi_buf_trans + ddi_buf_trans_port * port;
        for (u32 i = 0; i < std::size(boot_dp_trans); i++) {
            r.set(trans + 8 * i, boot_dp_trans[i].first);
            r.set(trans + 8 * i + 4, boot_dp_trans[i].second);
        }
        r.set(trans + 8 * ddi_buf_trans_hdmi, boot_hdmi_trans.first);
        r.set(trans + 8 * ddi_buf_trans_hdmi + 4, boot_hdmi_trans.second);
    }
    if (l.display_ver == 9)
        r.set(boot_swf_18, boot_swf_18_value);
    u32 buf = ddi_buf_ctl + ddi_stride * port;
    r.set(buf, (r.get(buf) & (ddi_a_detected | ddi_a_4_lanes)) | ddi_buf_enable | (lanes - 1) << 1);

    // The framebuffer: XRGB8888 at the configured offset of stolen memory,
    // its pages behind GGTT entries that map stolen memory one to one from
    // 0, showing a light frame around a dark blue field.
    u32 stride = (m.hactive * 4 + 63) / 64 * 64;
    u64 fb_at = cfg_.boot_fb_offset;
    u64 end = fb_at + static_cast<u64>(stride) * m.vactive;
    u32 pages = static_cast<u32>((end + page_bytes - 1) / page_bytes);
    if (stolen_.second < static_cast<u64>(pages) * page_bytes)
        throw std::invalid_argument("the boot display's framebuffer does not fit in stolen memory");
    memory& mem = machine_->mem();
    for (u32 i = 0; i < pages; i++) {
        u64 phys = stolen_.first + static_cast<u64>(i) * page_bytes;
        gtt_->write(i * gtt_->entry_bytes(), gtt_->entry_bytes(), phys | 1);
        std::memset(mem.ram(phys), 0, page_bytes);
    }
    u32 edge = std::max<u32>(8, m.vactive / 20);
    for (u32 y = 0; y < m.vactive; y++) {
        for (u32 x = 0; x < m.hactive; x++) {
            bool frame = x < edge || y < edge || x >= m.hactive - edge || y >= m.vactive - edge;
            u32 v = frame ? boot_frame : boot_background;
            u64 at = stolen_.first + fb_at + static_cast<u64>(y) * stride + x * 4u;
            std::memcpy(mem.ram(at / page_bytes * page_bytes) + at % page_bytes, &v, 4);
        }
    }

    // Plane 1 of pipe A, with a DDB share in powered DBUF slice 1; the
    // surface on a page, the framebuffer's start in lines and pixels past it.
    u32 pb = plane_base;
    u32 blocks = l.display_ver >= 11 ? 992 : 860;
    u32 surf = static_cast<u32>(fb_at & ~u64{page_bytes - 1});
    u32 skip = static_cast<u32>(fb_at - surf);
    r.set(pb + plane_stride, stride / 64);
    r.set(pb + plane_pos, 0);
    r.set(pb + plane_size, pair(m.vactive, m.hactive));
    r.set(pb + plane_offset, (skip / stride) << 16 | (skip % stride) / 4);
    r.set(pb + plane_buf_cfg, (blocks - 1) << 16);
    r.set(pb + plane_ctl, plane_fmt_enable);
    r.set(pb + plane_surf, surf);
    r.set(dbuf_ctl_s0, dbuf_request | dbuf_state);
    r.set(l.pipe_offset[t] + pipeconf, pipeconf_enable);

    // The sink took the link at that rate; an eDP panel has power and light.
    if (!tmds) {
        if (dp_sink* s = outputs_->sink(port))
            s->set_trained(static_cast<u8>(rate / 27000), static_cast<u8>(lanes));
    }
    if (o.kind == output_kind::edp) {
        ports_->panel_on_at_boot();
        bool bxt_style = l.pch >= pch_kind::cnp;
        r.set(blc_pwm_pch_ctl1, blc_enable);
        r.set(blc_pwm_pch_ctl2, bxt_style ? boot_pwm_freq : boot_pwm_freq << 16 | boot_pwm_duty);
        if (bxt_style)
            r.set(bxt_blc_duty, boot_pwm_duty);
    }
    ports_->adopt_power_on_state();
    display_->adopt_power_on_state();
}

}  // namespace sim::gpu
