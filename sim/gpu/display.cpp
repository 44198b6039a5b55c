#include "display.h"

#include "display_regs.h"
#include "gmch_fitter.h"
#include "pipe_scalers.h"
#include "scanout.h"

#include "host/machine.h"
#include "host/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u64 ns_per_ms = 1'000'000;  // pixel clocks are in kHz
constexpr u32 surface_mask = ~0xfffu;
constexpr u32 linear_stride_unit = 64;
constexpr u32 max_timing = 0x1fff;
// The smallest frame a timing generator runs: anything smaller is a
// transcoder whose timings were never written.
constexpr u32 min_htotal = 64, min_vtotal = 32;
constexpr u32 mn_bpp[] = {24, 30, 18, 36, 24, 24, 24, 24};  // by the DDI function's bits per colour

u32 field_hi(u32 v) { return ((v >> 16) & max_timing) + 1; }
u32 field_lo(u32 v) { return (v & max_timing) + 1; }

// Primary plane formats before display version 9, by bits 29:26.
struct dsp_format {
    u32 code;
    pixel_format format;
};
constexpr dsp_format dsp_formats[] = {
    {dsp_rgb565, pixel_format::rgb565},           {dsp_xrgb8888, pixel_format::xrgb8888},
    {dsp_argb8888, pixel_format::argb8888},       {dsp_xbgr2101010, pixel_format::xbgr2101010},
    {dsp_abgr2101010, pixel_format::abgr2101010}, {dsp_xrgb2101010, pixel_format::xrgb2101010},
    {dsp_argb2101010, pixel_format::argb2101010}, {dsp_xbgr8888, pixel_format::xbgr8888},
    {dsp_abgr8888, pixel_format::abgr8888},
};

// The transcoder registers the model declares, with their names.
constexpr named_reg timing_regs[] = {{trans_htotal, "HTOTAL"}, {trans_hblank, "HBLANK"}, {trans_hsync, "HSYNC"},
                                 {trans_vtotal, "VTOTAL"}, {trans_vblank, "VBLANK"}, {trans_vsync, "VSYNC"}};
constexpr named_reg mn_regs[] = {{data_m1, "DATA_M1"}, {data_n1, "DATA_N1"}, {data_m2, "DATA_M2"}, {data_n2, "DATA_N2"},
                             {link_m1, "LINK_M1"}, {link_n1, "LINK_N1"}, {link_m2, "LINK_M2"}, {link_n2, "LINK_N2"}};
constexpr named_reg gmch_mn_regs[] = {{gmch_data_m, "PIPE_DATA_M"}, {gmch_data_n, "PIPE_DATA_N"},
                                  {gmch_link_m, "PIPE_LINK_M"}, {gmch_link_n, "PIPE_LINK_N"}};
constexpr named_reg dsp_regs_named[] = {{dspcntr, "DSPCNTR"}, {dsplinoff, "DSPLINOFF"}, {dspstride, "DSPSTRIDE"},
                                    {dspsurf, "DSPSURF"}, {dsptileoff, "DSPTILEOFF"}, {dspsurflive, "DSPSURFLIVE"}};
constexpr named_reg plane_regs_named[] = {{plane_ctl, "PLANE_CTL"},       {plane_stride, "PLANE_STRIDE"},
                                      {plane_pos, "PLANE_POS"},       {plane_size, "PLANE_SIZE"},
                                      {plane_keyval, "PLANE_KEYVAL"}, {plane_keymsk, "PLANE_KEYMSK"},
                                      {plane_surf, "PLANE_SURF"},     {plane_keymax, "PLANE_KEYMAX"},
                                      {plane_offset, "PLANE_OFFSET"}, {plane_surflive, "PLANE_SURFLIVE"},
                                      {plane_color_ctl, "PLANE_COLOR_CTL"}};
constexpr named_reg cursor_regs_named[] = {{curcntr, "CURCNTR"}, {curbase, "CURBASE"}, {curpos, "CURPOS"},
                                       {cursurflive, "CURSURFLIVE"}};

}  // namespace

struct display_engine::pipe {
    u32 index = 0;
    int trans = -1;          // the transcoder that drives it
    bool enabled = false;    // the transcoder's enable bit
    bool running = false;    // the timing generator runs
    bool stalled = false;    // enabled, but its clock went away
    bool stopping = false;   // disabled: stops at the next vertical blank
    u64 khz = 0;
    u32 htotal = 1, vtotal = 1, vbl_start = 1;  // vblank start: first blank line
    u64 start_ns = 0;        // pixel 0 of frame 0
    u64 base = 0;            // vertical blanks counted before start_ns
    u64 next = 0;            // index of the next vertical blank since start_ns
    u32 frozen_line = 0;
    u64 event = 0;
    u64 last_vblank_ns = 0;
    u32 flips = 0;
    bool link_mn_ok = true;      // a DisplayPort stream's link M/N fit its link
    bool timing_noted = false;   // the enable without timings is on record
    bool wedged = false;         // enabled on a DPLL that still settled (G45, GM45)
    bool underrun_noted = false; // this run's first underrun is on record
};

struct display_engine::plane {
    u32 base = 0;
    u32 bytes = 0;
    u32 pipe = 0;       // the pipe it belongs to (before display version 5: the default)
    u32 id = 0;         // universal plane id; the cursor is 7
    bool cursor = false;
    u32 surf_off = 0;   // the arming register
    u32 live_off = 0;   // the live-surface register
    bool armed = false;
    std::vector<u32> live;
};

display_engine::display_engine(regfile& regs, irq_tree& irq, ggtt& gtt, const platform& p, const display_layout& l,
                               display_clocks& clocks, display_power& power, fault_log& faults, machine& m)
    : regs_(regs), irq_(irq), gtt_(gtt), p_(p), l_(l), clocks_(clocks), power_(power), faults_(faults), m_(m)
{
    for (u32 i = 0; i < l_.pipes; i++) {
        pipes_.push_back(std::make_unique<pipe>());
        pipes_.back()->index = i;
    }
    build_transcoders();
    build_pipes();
    build_planes();
    regs_.add({.offset = l_.family == dfamily::gmch ? l_.display_base + vgacntrl_gmch : vgacntrl_pch,
               .name = "VGACNTRL"});
    if (universal_planes(l_) || l_.family == dfamily::hsw || l_.family == dfamily::pch)
        scalers_ = std::make_unique<pipe_scalers>(regs_, l_, [this](u32 pi) { return pipe_running(pi); });
    // The GMCH fitter: mobile chipsets after the i830, and every chipset
    // from display version 4 on.
    if (l_.family == dfamily::gmch && l_.kind != platform_kind::i830 &&
        (l_.mobile || l_.display_ver >= 4 || l_.kind == platform_kind::pineview))
        fitter_ = std::make_unique<gmch_fitter>(regs_, l_);
    clocks_.on_change([this] { clocks_changed(); });
    power_.on_change([this](const power_units& lost) { power_changed(lost); });
}

// Pending vertical-blank events die with the machine's scheduler, which
// outlives no GPU that runs.
display_engine::~display_engine() = default;

u32 display_engine::trans_reg(u32 t, u32 offset) const { return l_.trans_offset[t] + offset; }
u32 display_engine::pipe_reg(u32 p, u32 offset) const { return l_.pipe_offset[p] + offset; }

// ---------------------------------------------------------------------------
// Registers.

void display_engine::build_transcoders()
{
    for (u32 t = 0; t < max_transcoders; t++) {
        if (!l_.trans_offset[t])
            continue;
        if (t > transcoder_edp) {
            build_transcoder_conf(t);  // a DSI transcoder: the DSI block has the rest
            continue;
        }
        for (const named_reg& n : timing_regs)
            regs_.add({.offset = trans_reg(t, n.offset), .name = n.name});
        regs_.add({.offset = trans_reg(t, vsyncshift), .name = "VSYNCSHIFT"});
        regs_.add({.offset = trans_reg(t, bclrpat), .name = "BCLRPAT"});
        std::vector<u32> watched;
        for (const named_reg& n : timing_regs)
            watched.push_back(trans_reg(t, n.offset));
        if (l_.display_ver >= 5) {
            for (const named_reg& n : mn_regs) {
                regs_.add({.offset = trans_reg(t, n.offset), .name = n.name});
                watched.push_back(trans_reg(t, n.offset));
            }
        }
        if (has_ddi(l_)) {
            regs_.add({.offset = trans_reg(t, ddi_func_ctl), .name = "TRANS_DDI_FUNC_CTL"});
            regs_.add({.offset = trans_reg(t, msa_misc), .name = "TRANS_MSA_MISC"});
            watched.push_back(trans_reg(t, ddi_func_ctl));
            if (l_.display_ver >= 11)
                regs_.add({.offset = trans_reg(t, ddi_func_ctl2), .name = "TRANS_DDI_FUNC_CTL2"});
            if (l_.display_ver >= 12) {
                regs_.add({.offset = trans_reg(t, trans_vrr_ctl), .name = "TRANS_VRR_CTL"});
                regs_.add({.offset = trans_reg(t, trans_vrr_vmax), .name = "TRANS_VRR_VMAX"});
                regs_.add({.offset = trans_reg(t, trans_vrr_vmin), .name = "TRANS_VRR_VMIN"});
                regs_.add({.offset = trans_reg(t, trans_vrr_flipline), .name = "TRANS_VRR_FLIPLINE"});
                regs_.add({.offset = trans_reg(t, trans_push), .self_clear = trans_push_send, .self_clear_ns = 1'000,
                           .name = "TRANS_PUSH"});
            }
            regs_.add({.offset = trans_reg(t, dip_ctl), .name = "VIDEO_DIP_CTL"});
            regs_.add({.offset = trans_reg(t, dip_gcp), .name = "VIDEO_DIP_GCP"});
            for (const dip_buffer& b : dip_buffers)
                for (u32 i = 0; i < b.dwords; i++)
                    regs_.add({.offset = trans_reg(t, b.offset + 4 * i), .name = b.name});
        }
        for (u32 off : watched)
            regs_.on_write(off, [this, t](u32, u32, u32) { transcoder_written(t); });
        build_transcoder_conf(t);
    }
}

// The transcoder's configuration with its enable and state bits.
void display_engine::build_transcoder_conf(u32 t)
{
    u32 conf = pipe_reg(t, pipeconf);
    // Display versions 2 and 3 report no state: their bit 30 asks for
    // double-wide mode.
    bool state_bit = l_.family != dfamily::gmch || l_.display_ver >= 4;
    regs_.add({.offset = conf, .writable = state_bit ? ~pipeconf_state : ~0u, .name = has_ddi(l_) ? "TRANSCONF" : "PIPECONF"});
    regs_.on_read(conf, [this, t, conf, state_bit](u32) {
        if (!state_bit)
            return;
        int pi = transcoder_pipe(t);
        bool on = false;
        if (pi >= 0) {
            pipe& p = *pipes_[static_cast<size_t>(pi)];
            on = p.trans == static_cast<int>(t) && (p.running || p.stalled);
        }
        regs_.set_bits(conf, pipeconf_state, on);
    });
    regs_.on_write(conf, [this, t](u32, u32 old, u32) {
        u32 now_v = regs_.get(pipe_reg(t, pipeconf));
        int pi = transcoder_pipe(t);
        if (pi < 0)
            return;
        pipe& p = *pipes_[static_cast<size_t>(pi)];
        bool was = old & pipeconf_enable, is = now_v & pipeconf_enable;
        if (is && !was) {
            p.trans = static_cast<int>(t);
            p.enabled = true;
            p.stopping = false;
            p.timing_noted = false;
            if (l_.family == dfamily::gmch && clocks_.gmch_dpll_settling(static_cast<u32>(pi))) {
                p.wedged = true;
                faults_.record(m_.now_ns(), fault_kind::unsettled_clock,
                               std::string("pipe ") + static_cast<char>('A' + pi) +
                                   " enabled while its DPLL still settled: it does not start");
            }
            start(p);
        } else if (!is && was && p.trans == static_cast<int>(t)) {
            p.enabled = false;
            p.wedged = false;
            if (p.running)
                p.stopping = true;  // the frame ends first
        }
    });
}

void display_engine::build_pipes()
{
    for (u32 i = 0; i < l_.pipes; i++) {
        pipe* p = pipes_[i].get();
        regs_.add({.offset = trans_reg(i, pipesrc), .name = "PIPESRC"});
        regs_.on_write(trans_reg(i, pipesrc), [this, i](u32, u32, u32) {
            if (pipes_[i]->trans >= 0)
                transcoder_written(static_cast<u32>(pipes_[i]->trans));
        });
        u32 dsl = pipe_reg(i, pipedsl);
        regs_.add({.offset = dsl, .writable = 0, .name = "PIPEDSL"});
        regs_.on_read(dsl, [this, p, dsl](u32) { regs_.set(dsl, scanline_counter(*p) & pipedsl_mask); });

        u32 fc = pipe_reg(i, pipe_frmcount), fp = pipe_reg(i, pipe_frmpixel);
        bool g4x_counter = l_.g4x || l_.display_ver >= 5;
        regs_.add({.offset = fc, .writable = 0, .name = g4x_counter ? "PIPE_FRMCOUNT" : "PIPEFRAME"});
        regs_.add({.offset = fp, .writable = 0, .name = g4x_counter ? "PIPE_FLIPCOUNT" : "PIPEFRAMEPIXEL"});
        if (g4x_counter) {
            regs_.on_read(fc, [this, p, fc](u32) { regs_.set(fc, frame_count(*p)); });
            regs_.on_read(fp, [this, p, fp](u32) { regs_.set(fp, p->flips); });
        } else {
            // The older counter counts frame starts: its high 16 bits here,
            // the low byte with the pixel count in the next register.
            auto frame_pixels = [this, p](u32& frame, u32& pixel) {
                u64 f = p->base, px = 0;
                if (p->running) {
                    u64 all = pixels(*p, m_.now_ns());
                    u64 per = static_cast<u64>(p->htotal) * p->vtotal;
                    f += all / per;
                    px = all % per;
                }
                frame = static_cast<u32>(f);
                pixel = static_cast<u32>(px);
            };
            regs_.on_read(fc, [this, fc, frame_pixels](u32) {
                u32 f, px;
                frame_pixels(f, px);
                regs_.set(fc, (f >> 8) & 0xffff);
            });
            regs_.on_read(fp, [this, fp, frame_pixels](u32) {
                u32 f, px;
                frame_pixels(f, px);
                regs_.set(fp, (f & 0xff) << 24 | (px & 0xffffff));
            });
        }
        if (l_.family != dfamily::gmch) {
            u32 ts = pipe_reg(i, pipe_frmtmstmp);
            regs_.add({.offset = ts, .writable = 0, .name = "PIPE_FRMTMSTMP"});
            regs_.on_read(ts, [this, p, ts](u32) { regs_.set(ts, static_cast<u32>(p->last_vblank_ns / 1000)); });
        } else if (!vlv_layout(l_)) {
            // VALLEYVIEW/CHERRYVIEW keep the M/N values with the
            // transcoder's, as display version 5 on does.
            for (const named_reg& n : gmch_mn_regs) {
                regs_.add({.offset = pipe_reg(i, n.offset), .name = n.name});
                regs_.on_write(pipe_reg(i, n.offset), [this, i](u32, u32, u32) {
                    if (pipes_[i]->trans >= 0)
                        transcoder_written(static_cast<u32>(pipes_[i]->trans));
                });
            }
        }
        if (has_ddi(l_)) {
            regs_.add({.offset = pipe_reg(i, pipe_misc), .name = "PIPE_MISC"});
            regs_.add({.offset = pipe_reg(i, pipe_chicken), .name = "PIPE_CHICKEN"});
        }
        if (l_.display_ver >= 11)
            regs_.add({.offset = pipe_reg(i, pipe_status), .writable = 0, .w1c = pipe_status_w1c, .name = "PIPE_STATUS"});
    }
    if (l_.family != dfamily::gmch)
        regs_.add_counter({timestamp_ctr, 0, 1'000'000});
}

void display_engine::add_plane(u32 base, u32 bytes, u32 pipe, u32 id, bool cursor)
{
    planes_.push_back(std::make_unique<plane>());
    plane* pl = planes_.back().get();
    pl->base = base;
    pl->bytes = bytes;
    pl->pipe = pipe;
    pl->id = id;
    pl->cursor = cursor;
    pl->live.assign(bytes / 4, 0);
    if (cursor) {
        pl->surf_off = curbase;
        pl->live_off = cursurflive;
    } else {
        // Before display version 4 the base address register arms the plane.
        pl->surf_off = universal_planes(l_) ? plane_surf : l_.display_ver < 4 ? dsplinoff : dspsurf;
        pl->live_off = universal_planes(l_) ? plane_surflive : dspsurflive;
    }
    regs_.add({.offset = base + pl->live_off, .writable = 0,
               .name = cursor ? "CURSURFLIVE" : universal_planes(l_) ? "PLANE_SURFLIVE" : "DSPSURFLIVE"});
    regs_.on_read(base + pl->live_off, [this, pl](u32) { regs_.set(pl->base + pl->live_off, pl->live[pl->surf_off / 4]); });
    regs_.on_write(base + pl->surf_off, [this, pl](u32, u32, u32) { surface_written(*pl); });
}

void display_engine::build_planes()
{
    for (u32 p = 0; p < l_.pipes; p++) {
        if (universal_planes(l_)) {
            for (u32 id = 0; id < l_.planes[p]; id++) {
                u32 base = plane_base + plane_stride_pipe * p + plane_stride_id * id;
                for (const named_reg& n : plane_regs_named)
                    if (n.offset != plane_surflive)
                        regs_.add({.offset = base + n.offset, .name = n.name});
                add_plane(base, plane_regs, p, id, false);
            }
        } else {
            u32 base = l_.display_base + dsp_base + (l_.pipe_offset[p] - l_.pipe_offset[0]);
            for (const named_reg& n : dsp_regs_named)
                if (n.offset != dspsurflive)
                    regs_.add({.offset = base + n.offset, .name = n.name});
            add_plane(base, dsp_regs, p, 0, false);
        }
        u32 cbase = l_.cursor_offset[p];
        for (const named_reg& n : cursor_regs_named)
            if (n.offset != cursurflive)
                regs_.add({.offset = cbase + n.offset, .name = n.name});
        if (l_.display_ver >= 7 && l_.family != dfamily::gmch)
            regs_.add({.offset = cbase + cur_fbc_ctl, .name = "CUR_FBC_CTL"});
        add_plane(cbase, cur_regs, p, 7, true);
    }
}

// ---------------------------------------------------------------------------
// Pipes.

// The pipe a transcoder drives: its own, for the eDP transcoder the pipe
// its DDI function selects, for a DSI transcoder the one the DSI block says.
int display_engine::transcoder_pipe(u32 t)
{
    if (t < l_.pipes)
        return static_cast<int>(t);
    if (t > transcoder_edp) {
        int pi = dsi_ ? dsi_->pipe(t) : -1;
        return pi >= 0 && static_cast<u32>(pi) < l_.pipes ? pi : -1;
    }
    if (t != transcoder_edp)
        return -1;
    switch ((regs_.get(trans_reg(t, ddi_func_ctl)) >> func_edp_input_shift) & 7) {
    case 5:
        return 1;
    case 6:
        return 2;
    default:
        return 0;
    }
}

// The pixel clock that reaches a pipe through transcoder t, 0 when none
// (nothing runs without the CD clock). A DisplayPort stream's pixel clock
// is the link clock scaled by the link M/N; M/N that are missing or give
// more than the link carries leave the timing generator on the link clock,
// and `link_mn_ok` false.
u64 display_engine::clock_for(u32 pi, u32 t, bool* link_mn_ok)
{
    if (link_mn_ok)
        *link_mn_ok = true;
    if (!clocks_.cdclk_running())
        return 0;
    if (t > transcoder_edp)
        return dsi_ ? dsi_->pixel_khz(t) : 0;
    u64 khz = 0;
    u32 m = 0, n = 0;
    switch (l_.family) {
    case dfamily::gmch:
        khz = pipe_clock_ ? pipe_clock_(pi) : clocks_.gmch_dpll_khz(pi);
        m = regs_.get(vlv_layout(l_) ? trans_reg(t, link_m1) : pipe_reg(pi, gmch_link_m)) & link_m_mask;
        n = regs_.get(vlv_layout(l_) ? trans_reg(t, link_n1) : pipe_reg(pi, gmch_link_n));
        break;
    case dfamily::pch: {
        u32 dpa = regs_.get(cpu_edp_port);
        u32 sel = p_.display_ver == 7 ? (dpa >> 29) & 3 : (dpa >> 30) & 1;
        if ((dpa & (1u << 31)) && sel == pi) {
            khz = clocks_.cpu_edp_khz();
            m = regs_.get(trans_reg(t, link_m1)) & link_m_mask;
            n = regs_.get(trans_reg(t, link_n1));
        } else {
            // A PCH transcoder of the same index, with its own link M/N
            // for a PCH DisplayPort.
            khz = clocks_.pch_transcoder_khz(pi);
            m = regs_.get(0xe0000 + 0x1000 * pi + link_m1) & link_m_mask;
            n = regs_.get(0xe0000 + 0x1000 * pi + link_n1);
        }
        break;
    }
    default: {
        u32 func = regs_.get(trans_reg(t, ddi_func_ctl));
        if (!(func & func_enable))
            return 0;
        u32 port = l_.display_ver >= 12 ? ((func >> func_port_shift_12) & 0xf) - 1 : (func >> func_port_shift_old) & 7;
        if (port >= max_ports)
            return 0;
        if (t != transcoder_edp) {
            // The transcoder's clock must come from the port it feeds (its
            // PHY from display version 13).
            u32 sel = regs_.get(trans_clk_sel + 4 * t);
            u32 from = l_.display_ver >= 12 ? (sel >> 28) : (sel >> 29);
            if (from != (l_.display_ver >= 13 ? phy_of_port(l_, port) : port) + 1)
                return 0;
        }
        khz = clocks_.port_khz(port);
        u32 mode = (func >> func_mode_shift) & func_mode_mask;
        if (mode == func_mode_hdmi || mode == func_mode_dvi) {
            static constexpr u64 bpc[] = {8, 10, 6, 12, 8, 8, 8, 8};
            return khz * 8 / bpc[(func >> func_bpc_shift) & 7];
        }
        m = regs_.get(trans_reg(t, link_m1)) & link_m_mask;
        n = regs_.get(trans_reg(t, link_n1));
        if (mode != func_mode_dp_sst && mode != func_mode_dp_mst)
            break;
        // The link carries lanes x 8 bits per link clock.
        u64 lanes = ((func >> 1) & 7) + 1;
        u64 bpp = mn_bpp[(func >> func_bpc_shift) & 7];
        bool fits = m && n && khz * m / n * bpp <= khz * 8 * lanes;
        if (!fits) {
            if (link_mn_ok)
                *link_mn_ok = false;
            return khz;
        }
        break;
    }
    }
    if (khz && n)
        khz = khz * m / n;
    return khz;
}

// The transcoder's active area: the first blank pixel and line.
void display_engine::active_size(u32 t, u32& width, u32& height)
{
    if (t > transcoder_edp && dsi_ && dsi_->active_size(t, width, height))
        return;
    width = field_lo(regs_.get(trans_reg(t, trans_htotal)));
    height = field_lo(regs_.get(trans_reg(t, trans_vtotal)));
}

u64 display_engine::pixels(const pipe& p, u64 now) const
{
    return static_cast<u64>(static_cast<unsigned __int128>(now - p.start_ns) * p.khz / ns_per_ms);
}

// Vertical blank starts since start_ns, up to and including now.
u64 display_engine::vblanks(const pipe& p, u64 now) const
{
    u64 px = pixels(p, now);
    u64 first = static_cast<u64>(p.vbl_start) * p.htotal;
    if (px < first)
        return 0;
    return (px - first) / (static_cast<u64>(p.htotal) * p.vtotal) + 1;
}

u32 display_engine::frame_count(pipe& p)
{
    if (!p.running)
        return static_cast<u32>(p.base);
    return static_cast<u32>(p.base + vblanks(p, m_.now_ns()));
}

u32 display_engine::scanline(pipe& p)
{
    if (p.stalled)
        return p.frozen_line;
    if (!p.running)
        return 0;
    u64 px = pixels(p, m_.now_ns()) % (static_cast<u64>(p.htotal) * p.vtotal);
    return static_cast<u32>(px / p.htotal);
}

// What PIPEDSL reads: the line being scanned; display version 2's counter
// counts from 1 on the first active line, one ahead (vblank start + 1
// once the blank began, 0 on the frame's last line).
u32 display_engine::scanline_counter(pipe& p)
{
    u32 line = scanline(p);
    if (l_.display_ver != 2 || (!p.running && !p.stalled) || !p.vtotal)
        return line;
    return (line + 1) % p.vtotal;
}

// Whether the transcoder's timings describe a frame; a transcoder enabled
// before they were written has none (its registers still read 0), which
// is on record once per enable.
bool display_engine::timings_valid(pipe& p, u32 t)
{
    u32 dsi_h, dsi_v, dsi_vbl;
    if (t > transcoder_edp)
        return dsi_ && dsi_->frame(t, dsi_h, dsi_v, dsi_vbl);
    u32 h = regs_.get(trans_reg(t, trans_htotal)), v = regs_.get(trans_reg(t, trans_vtotal));
    u32 htotal = field_hi(h), vtotal = field_hi(v);
    if (htotal > field_lo(h) && vtotal > field_lo(v) && htotal >= min_htotal && vtotal >= min_vtotal)
        return true;
    if (!p.timing_noted) {
        p.timing_noted = true;
        char text[128];
        std::snprintf(text, sizeof text, "transcoder %s enabled for pipe %c before its timings (HTOTAL 0x%08x, VTOTAL 0x%08x)",
                      t == transcoder_edp ? "eDP" : std::string(1, static_cast<char>('A' + t)).c_str(),
                      static_cast<char>('A' + p.index), h, v);
        faults_.record(m_.now_ns(), fault_kind::pipe_without_timings, text);
    }
    return false;
}

// Starts the timing generator when a clock reaches the pipe, its power
// wells are on and its timings describe a frame; otherwise the pipe waits
// (its state bit stays clear).
void display_engine::start(pipe& p)
{
    if (p.running || p.trans < 0 || p.wedged)
        return;
    u32 t = static_cast<u32>(p.trans);
    if (!power_.pipe_powered(p.index) || !power_.transcoder_powered(t))
        return;
    bool mn_ok = true;
    u64 khz = clock_for(p.index, t, &mn_ok);
    if (!khz || !timings_valid(p, t))
        return;
    p.khz = khz;
    p.link_mn_ok = mn_ok;
    p.underrun_noted = false;
    if (t > transcoder_edp) {
        dsi_->frame(t, p.htotal, p.vtotal, p.vbl_start);
        p.vbl_start = std::min(p.vbl_start, p.vtotal > 1 ? p.vtotal - 1 : 1);
    } else {
        p.htotal = field_hi(regs_.get(trans_reg(t, trans_htotal)));
        p.vtotal = field_hi(regs_.get(trans_reg(t, trans_vtotal)));
        p.vbl_start = std::min(field_lo(regs_.get(trans_reg(t, trans_vblank))), p.vtotal > 1 ? p.vtotal - 1 : 1);
    }
    p.start_ns = m_.now_ns();
    p.next = 0;
    p.running = true;
    p.stalled = false;
    // A pipe disabled while it had no clock ends the frame it now starts.
    p.stopping = !p.enabled;
    // What was armed while the pipe was off shows from the first frame.
    for (auto& pl : planes_)
        if (pl->armed && plane_pipe(*pl, false) == p.index)
            latch(*pl);
    if (scalers_)
        scalers_->latch(p.index);
    schedule(p);
}

void display_engine::schedule(pipe& p)
{
    if (p.event)
        m_.cancel_event(p.event);
    u64 frame = static_cast<u64>(p.htotal) * p.vtotal;
    unsigned __int128 px = static_cast<unsigned __int128>(p.next) * frame + static_cast<u64>(p.vbl_start) * p.htotal;
    u64 at = p.start_ns + static_cast<u64>((px * ns_per_ms + p.khz - 1) / p.khz);
    pipe* pp = &p;
    p.event = m_.schedule_at(at, [this, pp] {
        pp->event = 0;
        vblank(*pp);
    });
}

// The timing generator stops; the frame counter keeps what it counted.
void display_engine::halt(pipe& p)
{
    p.base += vblanks(p, m_.now_ns());
    p.running = false;
    if (p.event)
        m_.cancel_event(p.event);
    p.event = 0;
}

// A timing or clock change while the pipe runs: a new frame starts now.
void display_engine::rebase(pipe& p)
{
    halt(p);
    start(p);
    if (!p.running)
        p.stalled = true;
}

void display_engine::stall(pipe& p)
{
    p.frozen_line = scanline(p);
    halt(p);
    p.stalled = true;
}

void display_engine::stop(pipe& p)
{
    halt(p);
    p.stopping = false;
}

void display_engine::vblank(pipe& p)
{
    p.next++;
    p.last_vblank_ns = m_.now_ns();
    for (auto& pl : planes_) {
        if (!pl->armed || plane_pipe(*pl, false) != p.index)
            continue;
        latch(*pl);
        flip_done(*pl);
        if (!pl->cursor && pl->id == 0)
            p.flips++;
    }
    if (scalers_)
        scalers_->latch(p.index);
    irq_.raise(irq_tree::event::vblank, p.index);
    for (auto& fn : vblank_hooks_)
        fn(p.index);
    underrun(p);
    if (p.stopping)
        stop(p);
    else
        schedule(p);
}

// ---------------------------------------------------------------------------
// What the display engine cannot feed.

// The highest pixel rate the CD clock serves: one pixel a clock, two from
// display version 10; no limit where the model has no CD clock.
u64 display_engine::max_pixel_khz()
{
    if (!has_ddi(l_))
        return 0;
    u64 cd = clocks_.cdclk_khz();
    return l_.display_ver >= 10 ? 2 * cd : cd;
}

// An enabled universal plane or cursor fetches into its DDB share, which
// must exist and lie in powered DBUF slices.
std::string display_engine::plane_feed_fault(const plane& pl)
{
    bool on = pl.cursor ? (pl.live[curcntr / 4] & curcntr_mode_mask) != 0 : (pl.live[plane_ctl / 4] & plane_ctl_enable) != 0;
    if (!on)
        return {};
    std::string name = pl.cursor ? "the cursor" : "plane " + std::to_string(pl.id + 1);
    u32 cfg = regs_.get(pl.base + plane_buf_cfg);
    if (!cfg)
        return name + " has no DDB share";
    u32 first = cfg & ddb_block_mask, last = (cfg >> 16) & ddb_block_mask;
    if (last < first)
        return name + "'s DDB share ends before it starts";
    u32 offset = 0;
    if (l_.display_ver >= 13 && (pl.pipe == 1 || pl.pipe == 2) && !(regs_.get(mbus_ctl) & mbus_join))
        offset = 2 * dbuf_slice_blocks;  // pipes B and C fetch into slices 3 and 4
    for (u32 block : {first + offset, last + offset}) {
        u32 slice = l_.display_ver >= 11 ? block / dbuf_slice_blocks : 0;
        if (!power_.dbuf_slice_on(slice))
            return name + "'s DBUF slice " + std::to_string(slice + 1) + " is off";
    }
    return {};
}

std::string display_engine::underrun_cause(u32 pi)
{
    if (pi >= pipes_.size() || !pipes_[pi]->running)
        return {};
    pipe& p = *pipes_[pi];
    if (!p.link_mn_ok)
        return "the link M/N do not fit the link";
    u64 max = max_pixel_khz();
    if (max && p.khz > max)
        return "pixel rate " + std::to_string(p.khz) + " kHz above the " + std::to_string(max) + " kHz the CD clock serves";
    if (scalers_) {
        u32 active_w = 0, active_h = 0;
        active_size(static_cast<u32>(p.trans), active_w, active_h);
        u32 src = regs_.get(trans_reg(pi, pipesrc));
        std::string fault = scalers_->fault(pi, active_w, active_h, field_hi(src), field_lo(src));
        if (!fault.empty())
            return fault;
    }
    if (fitter_) {
        u32 active_w = 0, active_h = 0;
        active_size(static_cast<u32>(p.trans), active_w, active_h);
        u32 src = regs_.get(trans_reg(pi, pipesrc));
        std::string fault = fitter_->fault(pi, active_w, active_h, field_hi(src), field_lo(src));
        if (!fault.empty())
            return fault;
    }
    if (feed_check_) {
        std::string fault = feed_check_(pi);
        if (!fault.empty())
            return fault;
    }
    if (!universal_planes(l_))
        return {};
    for (auto& pl : planes_) {
        if (pl->pipe != pi)
            continue;
        std::string fault = plane_feed_fault(*pl);
        if (!fault.empty())
            return fault;
    }
    return {};
}

// Every frame the pipe cannot be fed raises the underrun; the first of a
// run is on record.
void display_engine::underrun(pipe& p)
{
    std::string cause = underrun_cause(p.index);
    if (cause.empty())
        return;
    if (l_.display_ver >= 11)
        regs_.set_bits(pipe_reg(p.index, pipe_status), pipe_status_underrun, true);
    irq_.raise(irq_tree::event::underrun, p.index);
    if (p.underrun_noted)
        return;
    p.underrun_noted = true;
    faults_.record(m_.now_ns(), fault_kind::fifo_underrun,
                   std::string("pipe ") + static_cast<char>('A' + p.index) + ": " + cause);
}

void display_engine::transcoder_written(u32 t)
{
    for (auto& up : pipes_) {
        pipe& p = *up;
        if (p.trans != static_cast<int>(t))
            continue;
        if (p.running)
            rebase(p);
        else if (p.enabled || p.stalled)
            start(p);
    }
}

void display_engine::clocks_changed()
{
    for (auto& up : pipes_) {
        pipe& p = *up;
        if (p.running) {
            bool mn_ok = true;
            u64 khz = clock_for(p.index, static_cast<u32>(p.trans), &mn_ok);
            if (khz != p.khz) {
                if (khz)
                    rebase(p);
                else
                    stall(p);
            } else {
                p.link_mn_ok = mn_ok;
            }
        } else if (p.enabled || p.stalled) {
            start(p);
        }
    }
}

// A pipe whose pipe or transcoder lost its power stops where it is; its
// registers and the planes' latched values are gone. Pipes waiting for a
// well that came on start.
void display_engine::power_changed(const power_units& lost)
{
    for (auto& up : pipes_) {
        pipe& p = *up;
        bool gone = (lost.pipes & (1u << p.index)) || (p.trans >= 0 && (lost.transcoders & (1u << p.trans)));
        if (!gone) {
            if (p.enabled && !p.running)
                start(p);
            continue;
        }
        if (p.running || p.stalled)
            faults_.record(m_.now_ns(), fault_kind::lost_power,
                           std::string("pipe ") + static_cast<char>('A' + p.index) + " stopped: its power well went off");
        reset(p);
    }
    for (auto& pl : planes_) {
        if (!(lost.pipes & (1u << pl->pipe)))
            continue;
        std::fill(pl->live.begin(), pl->live.end(), 0);
        pl->armed = false;
    }
    for (u32 pi = 0; pi < l_.pipes && scalers_; pi++)
        if (lost.pipes & (1u << pi))
            scalers_->reset(pi);
}

void display_engine::adopt_power_on_state()
{
    for (u32 t = 0; t <= transcoder_edp; t++) {
        if (!l_.trans_offset[t] || !(regs_.get(pipe_reg(t, pipeconf)) & pipeconf_enable))
            continue;
        int pi = transcoder_pipe(t);
        if (pi < 0)
            continue;
        pipe& p = *pipes_[static_cast<size_t>(pi)];
        p.trans = static_cast<int>(t);
        p.enabled = true;
        start(p);
    }
    for (auto& pl : planes_)
        latch(*pl);
}

void display_engine::reset(pipe& p)
{
    if (p.event)
        m_.cancel_event(p.event);
    u32 index = p.index;
    p = pipe{};
    p.index = index;
}

u32 display_engine::current_scanline(u32 pi) { return pi < pipes_.size() ? scanline(*pipes_[pi]) : 0; }

bool display_engine::pipe_running(u32 pipe) const { return pipe < pipes_.size() && pipes_[pipe]->running; }

int display_engine::pipe_transcoder(u32 pipe) const
{
    return pipe < pipes_.size() && pipes_[pipe]->running ? pipes_[pipe]->trans : -1;
}

bool display_engine::taken_over() const
{
    for (auto& p : pipes_)
        if (p->running || p->stalled)
            return true;
    return false;
}

u64 display_engine::pipe_clock_khz(u32 pipe) const
{
    return pipe < pipes_.size() && pipes_[pipe]->running ? pipes_[pipe]->khz : 0;
}

// ---------------------------------------------------------------------------
// Planes.

u32 display_engine::plane_pipe(const plane& pl, bool live)
{
    if (l_.family != dfamily::gmch)
        return pl.pipe;
    u32 ctl = live ? pl.live[0] : regs_.get(pl.base);
    u32 pi = pl.pipe;
    if (!pl.cursor)
        pi = (ctl >> dspcntr_pipe_shift) & 3;
    else if (!l_.g4x)
        pi = (ctl >> curcntr_pipe_shift) & 3;
    return pi < l_.pipes ? pi : pl.pipe;
}

bool display_engine::armed_planes_latched(u32 pi)
{
    bool shown = false;
    for (auto& pl : planes_) {
        if (pl->cursor || plane_pipe(*pl, true) != pi)
            continue;
        if (pl->armed)
            return false;
        shown |= (pl->live[0] & (universal_planes(l_) ? plane_ctl_enable : dspcntr_enable)) != 0;
    }
    return shown;
}

void display_engine::latch(plane& pl)
{
    for (u32 i = 0; i < pl.bytes / 4; i++)
        pl.live[i] = regs_.get(pl.base + 4 * i);
    pl.armed = false;
}

void display_engine::surface_written(plane& pl)
{
    pl.armed = true;
    u32 ctl = regs_.get(pl.base);
    bool async = !pl.cursor && (universal_planes(l_) ? (ctl & plane_ctl_async) != 0
                                                     : l_.display_ver >= 5 && (ctl & dspcntr_async) != 0);
    if (async) {
        // An asynchronous flip changes only the surface, at once.
        pl.live[pl.surf_off / 4] = regs_.get(pl.base + pl.surf_off);
        pl.live[0] = ctl;
        pl.armed = false;
        flip_done(pl);
        return;
    }
    u32 pi = plane_pipe(pl, false);
    if (pi >= pipes_.size() || !pipes_[pi]->running)
        latch(pl);
}

void display_engine::flip_done(plane& pl)
{
    if (pl.cursor)
        return;
    std::string pipe_bank = std::string("de pipe ") + static_cast<char>('a' + pl.pipe);
    switch (p_.irq) {
    case irq_layout::gen8:
    case irq_layout::gen11:
        // Planes 1 to 4 flip in bits 6:3, planes 5 to 7 (display version
        // 11 on) in bits 18:16.
        if (l_.display_ver >= 9)
            irq_.pulse(pipe_bank, pl.id < 4 ? 1u << (3 + pl.id) : 1u << (16 + pl.id - 4));
        else
            irq_.pulse(pipe_bank, 1u << 4);
        break;
    case irq_layout::ilk:
        irq_.pulse("de", l_.display_ver == 7 ? 1u << (5 * pl.pipe + 3) : 1u << (pl.pipe + 26));
        break;
    case irq_layout::vlv:
        if (pl.id == 0)
            irq_.raise(irq_tree::event::flip_done, pl.pipe);
        break;
    case irq_layout::gmch:
    case irq_layout::none:
        break;
    }
}

// What a plane scans out on a pipe of the given source size, from its
// latched registers; false when it is off or shows nothing this model draws.
bool display_engine::scan_plane_of(const plane& pl, u32 pi, scan_plane& s)
{
    auto reg = [&pl](u32 off) { return pl.live[off / 4]; };
    u32 ctl = reg(0);
    if (pl.cursor) {
        u32 size;
        switch (ctl & curcntr_mode_mask) {
        case cursor_64: size = 64; break;
        case cursor_128: size = 128; break;
        case cursor_256: size = 256; break;
        default: return false;
        }
        s.width = s.height = size;
        if (l_.display_ver >= 7 && l_.family != dfamily::gmch && (reg(cur_fbc_ctl) & cur_fbc_enable))
            s.height = (reg(cur_fbc_ctl) & 0xff) + 1;
        s.format = pixel_format::argb8888;
        s.mode = blend::premultiplied;
        s.stride = size * 4;
        s.surf = reg(curbase);
        s.rotate_180 = ctl & curcntr_rotate_180;
        if (s.rotate_180 && l_.family == dfamily::gmch) {
            // The base points at the last pixel.
            u32 back = (s.width * s.height - 1) * 4;
            s.surf = s.surf >= back ? s.surf - back : 0;
        }
        u32 pos = reg(curpos);
        s32 x = static_cast<s32>(pos & curpos_mag), y = static_cast<s32>((pos >> 16) & curpos_mag);
        s.dst_x = pos & curpos_sign ? -x : x;
        s.dst_y = pos & (curpos_sign << 16) ? -y : y;
        return true;
    }
    if (universal_planes(l_)) {
        if (!(ctl & plane_ctl_enable))
            return false;
        u32 fmt = ctl & (l_.display_ver >= 11 ? plane_ctl_format_11 : plane_ctl_format_9) & ~plane_ctl_rgbx;
        bool bgr = ctl & plane_ctl_rgbx;
        u32 alpha = ((l_.display_ver >= 10 ? reg(plane_color_ctl) : ctl) >> plane_ctl_alpha_shift) & 3;
        switch (fmt) {
        case plane_fmt_xrgb8888:
            s.format = alpha ? (bgr ? pixel_format::abgr8888 : pixel_format::argb8888)
                             : (bgr ? pixel_format::xbgr8888 : pixel_format::xrgb8888);
            break;
        case plane_fmt_xrgb2101010:
            s.format = alpha ? (bgr ? pixel_format::abgr2101010 : pixel_format::argb2101010)
                             : (bgr ? pixel_format::xbgr2101010 : pixel_format::xrgb2101010);
            break;
        case plane_fmt_rgb565:
            s.format = pixel_format::rgb565;
            alpha = 0;
            break;
        default:
            return false;
        }
        u32 tiling = (ctl >> plane_ctl_tiling_shift) & plane_ctl_tiling_mask;
        if (tiling != tiling_linear && tiling != tiling_x && tiling != tiling_y)
            return false;
        u32 rotation = ctl & plane_ctl_rotate_mask;
        if (rotation == 1 || rotation == 3)
            return false;
        s.tiled_x = tiling == tiling_x;
        s.tiled_y = tiling == tiling_y;
        s.dpt = l_.display_ver >= 13 && tiling != tiling_linear;
        s.rotate_180 = rotation == 2;
        s.flip_x = l_.display_ver >= 11 && (ctl & plane_ctl_flip_x);
        u32 units = reg(plane_stride) & (l_.display_ver >= 13 ? 0xfff : 0x7ff);
        s.stride = units * (s.tiled_x ? xtile_width : s.tiled_y ? ytile_width : linear_stride_unit);
        u32 pos = reg(plane_pos), size = reg(plane_size), off = reg(plane_offset);
        s.dst_x = static_cast<s32>(pos & max_timing);
        s.dst_y = static_cast<s32>((pos >> 16) & max_timing);
        s.width = field_lo(size);
        s.height = field_hi(size);
        s.src_x = off & max_timing;
        s.src_y = (off >> 16) & max_timing;
        s.surf = reg(plane_surf) & surface_mask;
        s.mode = alpha == alpha_premultiplied ? blend::premultiplied : alpha == alpha_hw ? blend::coverage : blend::opaque;
        if (reg(plane_keymsk) & keymsk_alpha_enable)
            s.plane_alpha = static_cast<u8>(reg(plane_keymax) >> 24);
        return true;
    }
    // A primary plane before display version 9 covers the pipe.
    if (!(ctl & dspcntr_enable))
        return false;
    u32 code = (ctl >> dspcntr_format_shift) & dspcntr_format_mask;
    bool known = false;
    for (const dsp_format& f : dsp_formats)
        if (f.code == code) {
            s.format = f.format;
            known = true;
        }
    if (!known)
        return false;
    u32 src = regs_.get(trans_reg(pi, pipesrc));
    s.width = field_hi(src);
    s.height = field_lo(src);
    s.tiled_x = ctl & dspcntr_tiled;
    s.rotate_180 = ctl & dspcntr_rotate_180;
    s.stride = reg(dspstride);
    s.surf = reg(dspsurf) & surface_mask;
    if (l_.display_ver < 4) {
        // One base address: a linear plane starts there, a tiled one at its
        // tile offset from there.
        u32 base = reg(dsplinoff);
        s.surf = base & surface_mask;
        if (!s.tiled_x) {
            s.linear_offset = base & ~surface_mask;
            return true;
        }
    }
    u32 tile = reg(dsptileoff);
    bool hsw = l_.family == dfamily::hsw;
    if (s.tiled_x || hsw) {
        s.src_x = tile & max_timing;
        s.src_y = (tile >> 16) & max_timing;
        if (s.rotate_180 && !hsw) {
            // Before HASWELL the offset names the last pixel.
            s.src_x = s.src_x >= s.width - 1 ? s.src_x - (s.width - 1) : 0;
            s.src_y = s.src_y >= s.height - 1 ? s.src_y - (s.height - 1) : 0;
        }
    } else {
        u32 back = s.rotate_180 ? (s.height - 1) * s.stride + (s.width - 1) * bytes_per_pixel(s.format) : 0;
        u32 lin = reg(dsplinoff);
        s.linear_offset = lin >= back ? lin - back : 0;
    }
    return true;
}

// I830 and the 945 parts fetch the cursor from the physical address in
// its base register, not through the GTT.
static bool cursor_reads_physical(platform_kind k)
{
    return k == platform_kind::i830 || k == platform_kind::i945g || k == platform_kind::i945gm;
}

image display_engine::capture(u32 pi)
{
    image img;
    if (pi >= pipes_.size() || !(pipes_[pi]->running || pipes_[pi]->stalled))
        return img;
    u32 src = regs_.get(trans_reg(pi, pipesrc));
    u32 t = pipes_[pi]->trans >= 0 ? static_cast<u32>(pipes_[pi]->trans) : pi;
    img.width = src ? field_hi(src) : field_lo(regs_.get(trans_reg(t, trans_htotal)));
    img.height = src ? field_lo(src) : field_lo(regs_.get(trans_reg(t, trans_vtotal)));
    img.pixels.assign(static_cast<size_t>(img.width) * img.height, 0);
    memory& mem = m_.mem();
    static const u8 zero_page[page_bytes] = {};
    page_source pages = [this, &mem](u32 page) -> const u8* {
        const u8* p = mem.ram(gtt_.page_of(page));
        return p ? p : zero_page;
    };
    std::vector<const plane*> order;
    for (auto& pl : planes_)
        if (plane_pipe(*pl, true) == pi)
            order.push_back(pl.get());
    // Planes by id, the cursor on top.
    std::stable_sort(order.begin(), order.end(), [](const plane* a, const plane* b) { return a->id < b->id; });
    for (const plane* pl : order) {
        scan_plane s;
        if (!scan_plane_of(*pl, pi, s))
            continue;
        if (auto w = !pl->cursor && scalers_ ? scalers_->plane_window(pi, pl->id) : std::nullopt) {
            s.dst_x = static_cast<s32>(w->x);
            s.dst_y = static_cast<s32>(w->y);
            s.out_width = w->width;
            s.out_height = w->height;
        }
        if (pl->cursor && cursor_reads_physical(l_.kind)) {
            page_source physical = [&mem](u32 page) -> const u8* {
                const u8* p = mem.ram(static_cast<u64>(page) * page_bytes);
                return p ? p : zero_page;
            };
            scan_out(img, s, physical);
            continue;
        }
        if (!s.dpt) {
            scan_out(img, s, pages);
            continue;
        }
        // Each surface page through its entry in the display page table,
        // which the GGTT maps like any surface.
        const u64 table = s.surf;
        s.surf = 0;
        page_source through_table = [this, &mem, &pages, table](u32 page) -> const u8* {
            u64 at = table + static_cast<u64>(page) * 8;
            if (at >> 32)
                return zero_page;
            const u8* tp = pages(static_cast<u32>(at / page_bytes));
            u64 pte;
            std::memcpy(&pte, tp + at % page_bytes, 8);
            const u8* p = mem.ram(gtt_.page_of_entry(pte));
            return p ? p : zero_page;
        };
        scan_out(img, s, through_table);
    }
    // A scaler serving the pipe stretches its picture onto the active area.
    if (auto w = scalers_ ? scalers_->pipe_window(pi) : std::nullopt) {
        image out;
        active_size(t, out.width, out.height);
        out.pixels.assign(static_cast<size_t>(out.width) * out.height, 0);
        scale_into(out, img, *w);
        return out;
    }
    // The GMCH fitter's border shows the pipe's border colour.
    if (fitter_) {
        image out;
        active_size(t, out.width, out.height);
        if (auto w = fitter_->window(pi, out.width, out.height, img.width, img.height)) {
            out.pixels.assign(static_cast<size_t>(out.width) * out.height, regs_.get(trans_reg(t, bclrpat)) & 0xffffff);
            scale_into(out, img, *w);
            return out;
        }
    }
    return img;
}

}  // namespace sim::gpu
