// The DSI transcoders of ICELAKE on (dsi.h says what they do).
#include "dsi.h"

#include "display_clocks.h"
#include "gpu.h"

#include "host/machine.h"

#include <cstdio>

namespace sim::gpu {

namespace {

// A DSI transcoder's registers, from its block (0x6b000 + 0x800 x t).
constexpr u32 icld_htotal = 0x000, icld_vtotal = 0x00c;
constexpr u32 icld_func_config = 0x030, icld_link_ready = 1u << 20;
constexpr u32 icld_esc_div = 0x090, icld_io_mode = 0x094, icld_dsi_io = 1u << 0;
constexpr u32 icld_tx_ctl = 0x0d0, icld_rx_ctl = 0x0d4, icld_lp_msg = 0x0d8;
constexpr u32 icld_header = 0x100, icld_payload = 0x104;
constexpr u32 icld_ddi_func = 0x400, icld_func_enable = 1u << 31;
constexpr u32 icld_enter_ulps = 1u << 0, icld_in_ulps = 1u << 16, icld_lp_busy = 1u << 17;
constexpr u32 icld_header_lp = 1u << 30, icld_header_payload = 1u << 31;
constexpr u32 icld_header_credits = 16, icld_payload_credits = 64, icld_rx_dwords = 16;
constexpr u32 icld_ddi_buf_ctl = 0x64000, icld_ddi_buf_enable = 1u << 31;
struct icld_named {
    u32 offset;
    const char* name;
};
constexpr icld_named icld_plain_regs[] = {
    {0x034, "DSI_CMD_FRMCTL"},      {0x044, "DSI_HSTX_TO"},        {0x048, "DSI_LPRX_HOST_TO"},
    {0x04c, "DSI_TA_TO"},           {0x080, "DSI_CLK_TIMING_PARAM"}, {0x084, "DSI_DATA_TIMING_PARAM"},
    {0x088, "DSI_T_INIT_MASTER"},   {0x090, "ICL_DSI_ESC_CLK_DIV"}, {0x094, "ICL_DSI_IO_MODECTL"},
    {0x098, "DSI_TA_TIMING_PARAM"},
};


// The configuration's pixel format (bits 18:16), 6 for a compressed
// stream.
constexpr u32 icld_format_compressed = 6;
std::optional<dsi_pixel_format> icld_format(u32 config) { return dsi_format_of_code(reg_bits(config, 18, 16) + 1); }
bool icld_compressed(u32 config) { return reg_bits(config, 18, 16) == icld_format_compressed; }

// The compression engine in front of a DSI transcoder: on display version
// 11 the fixed engine A (its PPS words from 0x6b200, the controls at
// 0x67400), later the pipe's engine (its block at 0x78000 + 0x200 x pipe:
// the controls, then the PPS words from + 0x70). Control 2 bit 31 runs the
// left branch; PPS 0 holds the bits per component in bits 11:8, PPS 1 the
// bits per pixel in 1/16 bit, PPS 2 the picture's width and height, PPS 3
// a slice's (high and low halves).
struct icld_dsc_engine {
    u32 ctl2, pps, right_pps;  // the right branch's engine: C, or the pipe's second
};
icld_dsc_engine icld_engine(u32 display_ver, int pipe)
{
    if (display_ver == 11)
        return {0x67404, 0x6b200, 0x6ba00};
    u32 base = 0x78000 + 0x200 * static_cast<u32>(pipe < 0 ? 0 : pipe);
    return {base + 4, base + 0x70, base + 0x170};
}
constexpr u32 icld_dsc_checked_words = 4;  // PPS 0 to 3
constexpr u32 icld_dsc_left_branch = 1u << 31, icld_dsc_right_branch = 1u << 15;

}  // namespace

struct icl_dsi::queued {
    u32 header = 0;
    size_t need = 0;  // payload bytes it waits for
    std::vector<u8> payload;
};

struct icl_dsi::transcoder {
    u32 index = 0;
    bool ulps = false;  // the link is in ULPS
    std::deque<queued> queue;
};

icl_dsi::icl_dsi(regfile& regs, const platform& p, const gpu_config& c, machine& m, fault_log& faults,
                 display_clocks& clocks, display_engine* engine)
    : dsi_host_block(c, m, engine), regs_(regs), faults_(faults), clocks_(clocks), display_ver_(p.display_ver)
{
    for (u32 t = 0; t < 2; t++) {
        transcoders_.push_back(std::make_unique<transcoder>());
        transcoders_.back()->index = t;
        build(*transcoders_.back());
    }
    clocks_.on_change([this] {
        for (auto& tr : transcoders_)
            pump(*tr);
    });
}

icl_dsi::~icl_dsi() = default;

void icl_dsi::build(transcoder& tr)
{
    regfile& r = regs_;
    u32 t = tr.index;
    transcoder* tp = &tr;
    for (const icld_named& n : icld_plain_regs)
        r.add({.offset = reg(t, n.offset), .name = n.name});
    r.add({.offset = reg(t, icld_func_config), .writable = ~icld_link_ready, .name = "DSI_TRANS_FUNC_CONF"});
    r.on_read(reg(t, icld_func_config), [this, tp](u32) {
        regs_.set_bits(reg(tp->index, icld_func_config), icld_link_ready, link_ready(*tp));
    });
    r.add({.offset = reg(t, icld_tx_ctl), .writable = 0, .name = "DSI_CMD_TXCTL"});
    r.on_read(reg(t, icld_tx_ctl), [this, tp](u32) {
        pump(*tp);
        regs_.set(reg(tp->index, icld_tx_ctl), credits(*tp));
    });
    r.add({.offset = reg(t, icld_rx_ctl), .reset = icld_rx_dwords, .writable = 0, .name = "DSI_CMD_RXCTL"});
    r.add({.offset = reg(t, icld_lp_msg), .writable = ~(icld_in_ulps | icld_lp_busy), .name = "DSI_LP_MSG"});
    r.on_write(reg(t, icld_lp_msg), [this, tp](u32, u32 old_value, u32 value) {
        // The link enters ULPS on the request's rising edge and leaves it
        // when the request drops or the link goes down.
        if (!(value & icld_enter_ulps))
            tp->ulps = false;
        else if (!(old_value & icld_enter_ulps) && link_ready(*tp))
            tp->ulps = true;
        pump(*tp);
    });
    r.on_read(reg(t, icld_lp_msg), [this, tp](u32) {
        pump(*tp);
        u32 off = reg(tp->index, icld_lp_msg);
        regs_.set_bits(off, icld_in_ulps, tp->ulps);
        regs_.set_bits(off, icld_lp_busy, !tp->queue.empty());
    });
    r.add({.offset = reg(t, icld_header), .name = "DSI_CMD_TXHDR"});
    r.on_write(reg(t, icld_header), [this, tp](u32, u32, u32) { header_written(*tp); });
    r.add({.offset = reg(t, icld_payload), .name = "DSI_CMD_TXPYLD"});
    r.on_write(reg(t, icld_payload), [this, tp](u32, u32, u32) { payload_written(*tp); });
    r.add({.offset = reg(t, icld_ddi_func), .name = "TRANS_DDI_FUNC_CTL"});
    for (u32 off : {icld_ddi_func, icld_htotal, icld_vtotal, icld_io_mode, icld_esc_div})
        r.on_write(reg(t, off), [this, tp](u32, u32, u32) {
            pump(*tp);
            notify_engine();
        });
    r.on_write(icld_ddi_buf_ctl + 0x100 * t, [this, tp](u32, u32, u32) { pump(*tp); });
}

bool icl_dsi::link_ready(transcoder& tr) { return link_down(tr.index).empty(); }

std::string icl_dsi::link_down(u32 port)
{
    if (port > 1)
        return "no DSI transcoder drives the port";
    if (!(regs_.get(reg(port, icld_ddi_func)) & icld_func_enable))
        return "the transcoder's DDI function is off";
    if (!(regs_.get(reg(port, icld_io_mode)) & icld_dsi_io))
        return "the port is not in DSI IO mode";
    if (!(regs_.get(icld_ddi_buf_ctl + 0x100 * port) & icld_ddi_buf_enable))
        return "the port's DDI buffer is off";
    if (!clocks_.port_pll_khz(port))
        return "the port's PLL does not run";
    if (!(regs_.get(reg(port, icld_esc_div)) & 0x1ff))
        return "the escape clock has no divider";
    return {};
}

u32 icl_dsi::credits(transcoder& tr)
{
    size_t dwords = 0;
    for (const queued& q : tr.queue)
        dwords += (q.payload.size() + 3) / 4;
    u32 headers = icld_header_credits - std::min<u32>(icld_header_credits, static_cast<u32>(tr.queue.size()));
    u32 payload = icld_payload_credits - std::min<u32>(icld_payload_credits, static_cast<u32>(dwords));
    return headers << 8 | payload;
}

// A header takes a header credit; with its payload bit it waits for the
// payload its word count names.
void icl_dsi::header_written(transcoder& tr)
{
    u32 h = regs_.get(reg(tr.index, icld_header));
    if (tr.queue.size() >= icld_header_credits) {
        faults_.record(m_.now_ns(), fault_kind::out_of_sequence,
                       "DSI transcoder " + std::to_string(tr.index) + ": a command header without a header credit");
        return;
    }
    queued q;
    q.header = h;
    if (h & icld_header_payload)
        q.need = reg_bits(h, 15, 8) | reg_bits(h, 23, 16) << 8;
    tr.queue.push_back(std::move(q));
    pump(tr);
}

void icl_dsi::payload_written(transcoder& tr)
{
    u32 v = regs_.get(reg(tr.index, icld_payload));
    queued* q = nullptr;
    for (queued& each : tr.queue)
        if (each.payload.size() < each.need) {
            q = &each;
            break;
        }
    if (!q) {
        faults_.record(m_.now_ns(), fault_kind::out_of_sequence,
                       "DSI transcoder " + std::to_string(tr.index) + ": a payload word without a header that waits for it");
        return;
    }
    for (u32 i = 0; i < 4 && q->payload.size() < q->need; i++)
        q->payload.push_back(static_cast<u8>(v >> (8 * i)));
    pump(tr);
}

// What is complete goes out while the link is ready and awake.
void icl_dsi::pump(transcoder& tr)
{
    if (!link_ready(tr)) {
        tr.ulps = false;
        return;
    }
    if (tr.ulps)
        return;
    while (!tr.queue.empty() && tr.queue.front().payload.size() >= tr.queue.front().need) {
        queued q = std::move(tr.queue.front());
        tr.queue.pop_front();
        dsi_packet p;
        p.type = q.header & 0x3f;
        p.channel = reg_bits(q.header, 7, 6);
        p.low_power = q.header & icld_header_lp;
        if (q.header & icld_header_payload)
            p.data = std::move(q.payload);
        else
            p.data = {static_cast<u8>(q.header >> 8), static_cast<u8>(q.header >> 16)};
        deliver(tr.index, p);  // nothing is read back
    }
}

// What the transcoder's compression engines code, while they run (both
// alike when the right branch runs too).
std::optional<dsi_dsc_stream> icl_dsi::dsc(u32 t)
{
    icld_dsc_engine e = icld_engine(display_ver_, pipe(5 + t));
    if (!(regs_.get(e.ctl2) & icld_dsc_left_branch))
        return std::nullopt;
    dsi_dsc_stream d;
    d.bpc = reg_bits(regs_.get(e.pps), 11, 8);
    d.bits_per_pixel = reg_bits(regs_.get(e.pps + 4), 9, 0);
    u32 pic = regs_.get(e.pps + 8), slice = regs_.get(e.pps + 12);
    d.pic_width = pic >> 16;
    d.pic_height = pic & 0xffff;
    d.slice_width = slice >> 16;
    d.slice_height = slice & 0xffff;
    if (regs_.get(e.ctl2) & icld_dsc_right_branch) {
        // Each engine codes its half, with the same parameters.
        for (u32 w = 0; w < icld_dsc_checked_words; w++)
            if (regs_.get(e.right_pps + 4 * w) != regs_.get(e.pps + 4 * w))
                return std::nullopt;
        d.pic_width *= 2;
    }
    return d;
}

// Bits on the link per pixel of the pipe (16ths): the format's, or the
// compressed rate; 0 when neither is known.
u32 icl_dsi::link_bpp_x16(u32 t)
{
    u32 config = regs_.get(reg(t, icld_func_config));
    if (icld_compressed(config)) {
        auto d = dsc(t);
        return d ? d->bits_per_pixel : 0;
    }
    auto format = icld_format(config);
    return format ? 16 * dsi_bits_per_pixel(*format) : 0;
}

dsi_stream icl_dsi::stream(u32 port)
{
    dsi_stream s;
    s.link_down = link_down(port);
    if (s.link_down.empty() && port < 2 && transcoders_[port]->ulps)
        s.link_down = "the link is in ULPS";
    if (port > 1)
        return s;
    u32 config = regs_.get(reg(port, icld_func_config));
    u32 mode = reg_bits(config, 29, 28);
    int pi = pipe(5 + port);
    bool runs = engine_ && pi >= 0 && engine_->pipe_transcoder(static_cast<u32>(pi)) == static_cast<int>(5 + port);
    s.video = runs && (mode == 2 || mode == 3);
    s.pipe = runs ? pi : -1;
    s.lanes = reg_bits(regs_.get(reg(port, icld_ddi_func)), 3, 1) + 1;
    s.format = icld_format(config);
    if (icld_compressed(config)) {
        // The engine takes the pipe's pixels at three components of its
        // depth.
        s.dsc = dsc(port);
        if (!s.dsc)
            s.link_down = "the transcoder sends compressed pixels without its compression engines running alike";
        else if (s.dsc->bpc == 8)
            s.format = dsi_pixel_format::rgb888;
    }
    s.hactive = (regs_.get(reg(port, icld_htotal)) & 0x1fff) + 1;
    s.vactive = (regs_.get(reg(port, icld_vtotal)) & 0x1fff) + 1;
    return s;
}

int icl_dsi::pipe(u32 t)
{
    switch (reg_bits(regs_.get(reg(t - 5, icld_ddi_func)), 14, 12)) {
    case 0:
        return 0;
    case 5:
        return 1;
    case 6:
        return 2;
    case 7:
        return 3;
    default:
        return -1;
    }
}

// The AFE clock is five times the port clock its PLL gives; a pixel takes
// bits-per-pixel over lanes of it.
u64 icl_dsi::pixel_khz(u32 t)
{
    u32 port = t - 5;
    u32 bpp_x16 = link_bpp_x16(port);
    if (!bpp_x16)
        return 0;
    u64 lanes = reg_bits(regs_.get(reg(port, icld_ddi_func)), 3, 1) + 1;
    return clocks_.port_pll_khz(port) * 5 * lanes * 16 / bpp_x16;
}

// A compressed stream's horizontal total counts link time in pixels of the
// engine's input (three components of its depth): the pipe's line is that
// many of its own pixels times the input over the compressed rate.
bool icl_dsi::frame(u32 t, u32& htotal, u32& vtotal, u32& vblank_start)
{
    u32 port = t - 5;
    u32 h = regs_.get(reg(port, icld_htotal)), v = regs_.get(reg(port, icld_vtotal));
    htotal = reg_bits(h, 28, 16) + 1;
    if (icld_compressed(regs_.get(reg(port, icld_func_config)))) {
        auto d = dsc(port);
        if (!d || !d->bits_per_pixel)
            return false;
        htotal = static_cast<u32>(static_cast<u64>(htotal) * 3 * d->bpc * 16 / d->bits_per_pixel);
    }
    vtotal = reg_bits(v, 28, 16) + 1;
    vblank_start = reg_bits(v, 12, 0) + 1;
    return htotal > reg_bits(h, 12, 0) + 1 && vtotal > vblank_start;
}

}  // namespace sim::gpu
