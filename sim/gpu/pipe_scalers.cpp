/*
 * Keeps, for each scaler or panel fitter, the offsets of its registers and the values latched from
 * them. A write of the window size arms a unit, latch copies the registers of armed units into the
 * live values, and the window queries and fault look at the live values alone. Software therefore
 * writes control and position before the size. The actual stretching is done by scale_into, which
 * needs only a window and two images.
 */
#include "pipe_scalers.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// Scaler s of pipe p: control at 0x68180 + 0x800 p + 0x100 s, the window
// before it; the phases and filter coefficients keep what is written.
constexpr u32 ps_ctrl = 0x68180, ps_win_pos = 0x68170, ps_win_sz = 0x68174;
constexpr u32 ps_vphase = 0x68188, ps_hphase = 0x68194, ps_coef_index = 0x68198, ps_coef_data = 0x6819c;
constexpr u32 ps_pipe_stride = 0x800, ps_stride = 0x100;
constexpr u32 ps_plane_shift = 25, ps_plane_mask = 0x7;
// The panel fitter of each pipe before display version 9 (IRONLAKE on;
// IVYBRIDGE and HASWELL: bits 30:29 name the pipe it serves).
constexpr u32 pf_ctl = 0x68080, pf_win_pos = 0x68070, pf_win_sz = 0x68074;
constexpr u32 pf_pipe_shift = 29;
constexpr u32 scaler_enable = 1u << 31;
constexpr u32 field_mask = 0x1fff;
constexpr u32 min_window = 8;
// A source of 1920 on a window of 640 gives 0x30000 and is refused; a window of 641 stays just
// below the limit.
constexpr u64 max_downscale = 0x2ffff;  // 16.16: below three to one

// The pipe a unit's values serve: its own, or the one the fitter's
// control names on IVYBRIDGE and HASWELL.
u32 served_pipe(const display_layout& l, bool fitter, u32 own, u32 ctl)
{
    if (fitter && (l.kind == platform_kind::haswell || l.kind == platform_kind::ivybridge))
        return (ctl >> pf_pipe_shift) & 3;
    return own;
}

// The high half holds x or width, the low half y or height: a size of 0x07800438 is 1920x1080.
scaler_window window_of(u32 pos, u32 size)
{
    return {(pos >> 16) & field_mask, pos & field_mask, (size >> 16) & field_mask, size & field_mask};
}

}  // namespace

struct pipe_scalers::unit {
    u32 pipe = 0;        // the pipe whose block it is
    bool fitter = false; // a panel fitter (before display version 9)
    // These are register offsets, not values; the values in force are the live ones below.
    u32 ctl = 0, pos = 0, size = 0;
    u32 live_ctl = 0, live_pos = 0, live_size = 0;
    bool armed = false;
};

pipe_scalers::pipe_scalers(regfile& regs, const display_layout& l, std::function<bool(u32)> running)
    : regs_(regs), l_(l), running_(std::move(running))
{
    build();
}

pipe_scalers::~pipe_scalers() = default;

void pipe_scalers::build()
{
    for (u32 p = 0; p < l_.pipes; p++) {
        u32 count = 0;
        // Families that match neither branch get no unit, so the queries find nothing for their
        // pipes.
        if (universal_planes(l_))
            count = l_.display_ver == 9 && p == 2 ? 1 : 2;  // pipe C of display version 9 has one
        else if (l_.family == dfamily::hsw || l_.family == dfamily::pch)
            count = 1;
        for (u32 s = 0; s < count; s++) {
            unit u;
            u.pipe = p;
            u.fitter = !universal_planes(l_);
            u32 at = ps_pipe_stride * p + ps_stride * s;
            u.ctl = (u.fitter ? pf_ctl : ps_ctrl) + at;
            u.pos = (u.fitter ? pf_win_pos : ps_win_pos) + at;
            u.size = (u.fitter ? pf_win_sz : ps_win_sz) + at;
            units_.push_back(u);
        }
    }
    for (unit& u : units_) {
        regs_.add({.offset = u.ctl, .name = u.fitter ? "PF_CTL" : "PS_CTRL"});
        regs_.add({.offset = u.pos, .name = u.fitter ? "PF_WIN_POS" : "PS_WIN_POS"});
        regs_.add({.offset = u.size, .name = u.fitter ? "PF_WIN_SZ" : "PS_WIN_SZ"});
        if (!u.fitter) {
            // The unit's distance from the first scaler: 0x900 for the second scaler of pipe B,
            // whose control is at 0x68a80.
            u32 at = u.ctl - ps_ctrl;
            const std::pair<u32, const char*> rest[] = {{ps_vphase, "PS_VPHASE"},
                                                        {ps_hphase, "PS_HPHASE"},
                                                        {ps_coef_index, "PS_COEF_INDEX"},
                                                        {ps_coef_data, "PS_COEF_DATA"}};
            for (auto [off, name] : rest)
                regs_.add({.offset = off + at, .name = name});
        }
    }
    // The hooks hold references into units_, so they are added only once the vector is complete; a
    // later push_back could move the units and leave the references dangling.
    for (unit& u : units_)
        regs_.on_write(u.size, [this, &u](u32, u32, u32) { armed(u); });
}

void pipe_scalers::armed(unit& u)
{
    // Set before latch is called, as latch passes over units that are not armed.
    u.armed = true;
    // The pipe comes from the control as programmed, not as latched, so a fitter being moved to
    // another pipe follows that pipe's timing.
    if (!running_(served_pipe(l_, u.fitter, u.pipe, regs_.get(u.ctl))))
        latch(served_pipe(l_, u.fitter, u.pipe, regs_.get(u.ctl)));
}

void pipe_scalers::latch(u32 pipe)
{
    for (unit& u : units_) {
        if (!u.armed || served_pipe(l_, u.fitter, u.pipe, regs_.get(u.ctl)) != pipe)
            continue;
        // The registers are read now and not at the arming, so a control or position written
        // between the two is taken as well.
        u.live_ctl = regs_.get(u.ctl);
        u.live_pos = regs_.get(u.pos);
        u.live_size = regs_.get(u.size);
        u.armed = false;
    }
}

// The programmed registers stay as they are, but a unit comes back only after its size is written
// again.
void pipe_scalers::reset(u32 pipe)
{
    for (unit& u : units_) {
        if (u.pipe != pipe)
            continue;
        u.live_ctl = u.live_pos = u.live_size = 0;
        u.armed = false;
    }
}

std::optional<scaler_window> pipe_scalers::pipe_window(u32 pipe) const
{
    for (const unit& u : units_) {
        if (!(u.live_ctl & scaler_enable) || served_pipe(l_, u.fitter, u.pipe, u.live_ctl) != pipe)
            continue;
        // A fitter has no plane select, so those bits are not looked at for it. The first matching
        // unit wins.
        if (u.fitter || ((u.live_ctl >> ps_plane_shift) & ps_plane_mask) == 0)
            return window_of(u.live_pos, u.live_size);
    }
    return std::nullopt;
}

std::optional<scaler_window> pipe_scalers::plane_window(u32 pipe, u32 plane_id) const
{
    for (const unit& u : units_) {
        if (u.fitter || u.pipe != pipe || !(u.live_ctl & scaler_enable))
            continue;
        // Select 0 means the pipe itself, hence the offset of one: plane 0 is bound by select 1.
        if (((u.live_ctl >> ps_plane_shift) & ps_plane_mask) == plane_id + 1)
            return window_of(u.live_pos, u.live_size);
    }
    return std::nullopt;
}

std::string pipe_scalers::fault(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const
{
    u32 pipe_users = 0;
    for (const unit& u : units_) {
        if (!(u.live_ctl & scaler_enable) || served_pipe(l_, u.fitter, u.pipe, u.live_ctl) != pipe)
            continue;
        bool for_pipe = u.fitter || ((u.live_ctl >> ps_plane_shift) & ps_plane_mask) == 0;
        scaler_window w = window_of(u.live_pos, u.live_size);
        // A pipe scaler's window lies in the active area, a plane scaler's in the pipe source.
        u32 area_w = for_pipe ? active_w : src_w, area_h = for_pipe ? active_h : src_h;
        std::string name = u.fitter ? "the panel fitter" : "a scaler";
        // This check must stay ahead of the scale check, which divides by the window's width and
        // height.
        if (w.width < min_window || w.height < min_window)
            return name + "'s window is smaller than " + std::to_string(min_window) + " pixels";
        if (w.x + w.width > area_w || w.y + w.height > area_h)
            return name + "'s window " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
                   std::to_string(w.x) + "+" + std::to_string(w.y) + " does not fit " + std::to_string(area_w) + "x" +
                   std::to_string(area_h);
        // A plane's source size is not passed in, so its scale factor is not checked here.
        if (!for_pipe)
            continue;
        if (++pipe_users > 1)
            return "two scalers serve the pipe itself";
        if ((static_cast<u64>(src_w) << 16) / w.width > max_downscale ||
            (static_cast<u64>(src_h) << 16) / w.height > max_downscale)
            return name + " scales down three to one or more";
    }
    return {};
}

void scale_into(image& out, const image& in, const scaler_window& w)
{
    // An empty input has no pixel to sample and an empty window would divide by zero; the output
    // is then left alone.
    if (!in.width || !in.height || !w.width || !w.height)
        return;
    // Clips the window to the output, while the scale still follows the full window size. Pixels
    // outside the window keep their content.
    u32 x_end = std::min(out.width, w.x + w.width), y_end = std::min(out.height, w.y + w.height);
    for (u32 y = w.y; y < y_end; y++) {
        u32 sy = static_cast<u32>(static_cast<u64>(y - w.y) * in.height / w.height);
        for (u32 x = w.x; x < x_end; x++) {
            // Rounds down, so the index stays below the input's width. From 1280 to a window of
            // 1920, offset 3 samples column 2. The product is formed in 64 bits so that it cannot
            // overflow.
            u32 sx = static_cast<u32>(static_cast<u64>(x - w.x) * in.width / w.width);
            out.pixels[static_cast<size_t>(y) * out.width + x] = in.at(sx, sy);
        }
    }
}

}  // namespace sim::gpu
