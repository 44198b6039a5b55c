/*
 * Works out which pipe the panel fitter serves and where in that pipe's active area the scaled
 * picture lands. The constructor declares the registers in the shared register file, and each
 * query reads them afresh, so a register write shows in the next answer. window() asks serves()
 * first, then sizes and centres; fault() turns an unusable window into text.
 */
#include "gmch_fitter.h"

namespace sim::gpu {

namespace {

constexpr u32 pfit_control = 0x61230, pfit_pgm_ratios = 0x61234, pfit_auto_ratios = 0x61238;
constexpr u32 pipe_a_block = 0x70000;  // pipe A's configuration block on GMCH displays
constexpr u32 pfit_enable = 1u << 31;
constexpr u32 pfit_pipe_shift = 29, pfit_pipe_mask = 0x3;
constexpr u32 pfit_mode_shift = 26, pfit_mode_mask = 0x3;
enum : u32 { mode_auto = 0, mode_programmed = 1, mode_pillar = 2, mode_letter = 3 };
constexpr u32 pfit_vert_auto = 1u << 9, pfit_horiz_auto = 1u << 5;
constexpr u32 ratio_vert_shift = 20, ratio_horiz_shift = 4, ratio_mask = 0xfff;
// Ratios are source over window, so a smaller ratio enlarges more: 1024 pixels at ratio 2048 give
// 1024 * 4096 / 2048 = 2048.
constexpr u32 ratio_one = 4096;  // 0.12 fixed point

// The window length for a source length at a programmed ratio.
u32 scaled(u32 src, u32 ratio) { return ratio ? static_cast<u32>(static_cast<u64>(src) * ratio_one / ratio) : src; }

}  // namespace

// Both references are kept, so the register file and layout must outlive the fitter. A pipe A
// block at 0x1f0000 gives base 0x180000; one at 0x70000 gives 0.
gmch_fitter::gmch_fitter(regfile& regs, const display_layout& l)
    : regs_(regs), l_(l), base_(l.pipe_offset[0] - pipe_a_block)
{
    regs_.add({.offset = base_ + pfit_control, .name = "PFIT_CONTROL"});
    regs_.add({.offset = base_ + pfit_pgm_ratios, .name = "PFIT_PGM_RATIOS"});
    regs_.add({.offset = base_ + pfit_auto_ratios, .writable = 0, .name = "PFIT_AUTO_RATIOS"});
}

bool gmch_fitter::serves(u32 pipe) const
{
    u32 ctl = regs_.get(base_ + pfit_control);
    if (!(ctl & pfit_enable))
        return false;
    u32 served = l_.display_ver >= 4 ? (ctl >> pfit_pipe_shift) & pfit_pipe_mask : 1;
    return served == pipe;
}

std::optional<scaler_window> gmch_fitter::window(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const
{
    // Zero source sizes stop here because the pillar and letter cases divide by them.
    if (!serves(pipe) || !src_w || !src_h)
        return std::nullopt;
    u32 ctl = regs_.get(base_ + pfit_control);
    u32 ratios = regs_.get(base_ + pfit_pgm_ratios);
    u32 h_ratio = (ratios >> ratio_horiz_shift) & ratio_mask, v_ratio = (ratios >> ratio_vert_shift) & ratio_mask;
    // Starts as the whole active area; the cases below overwrite just the dimensions they change.
    scaler_window w{0, 0, active_w, active_h};
    if (l_.display_ver >= 4) {
        switch ((ctl >> pfit_mode_shift) & pfit_mode_mask) {
        case mode_auto:
            break;
        case mode_programmed:
            w.width = scaled(src_w, h_ratio);
            w.height = scaled(src_h, v_ratio);
            break;
        case mode_pillar:
            // A 1024x768 source in 1920x1080 gets width 1024 * 1080 / 768 = 1440, and x becomes
            // 240.
            w.width = static_cast<u32>(static_cast<u64>(src_w) * active_h / src_h);
            break;
        case mode_letter:
            w.height = static_cast<u32>(static_cast<u64>(src_h) * active_w / src_w);
            break;
        }
    } else {
        if (!(ctl & pfit_horiz_auto))
            w.width = scaled(src_w, h_ratio);
        if (!(ctl & pfit_vert_auto))
            w.height = scaled(src_h, v_ratio);
    }
    // The comparison keeps the unsigned subtraction from wrapping; an oversized window stays at 0
    // with its size intact for fault() to report.
    w.x = w.width < active_w ? (active_w - w.width) / 2 : 0;
    w.y = w.height < active_h ? (active_h - w.height) / 2 : 0;
    return w;
}

std::string gmch_fitter::fault(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const
{
    auto w = window(pipe, active_w, active_h, src_w, src_h);
    // An unserved pipe or an empty source counts as no fault.
    if (!w)
        return {};
    std::string size = std::to_string(w->width) + "x" + std::to_string(w->height);
    if (w->width > active_w || w->height > active_h)
        return "the panel fitter's window " + size + " does not fit " + std::to_string(active_w) + "x" +
               std::to_string(active_h);
    // Programmed ratios stop at 4095, just under one to one, so they cannot ask for a shrink; the
    // other modes can when the active area is smaller than the source.
    if (w->width < src_w || w->height < src_h)
        return "the panel fitter cannot scale " + std::to_string(src_w) + "x" + std::to_string(src_h) + " down to " +
               size;
    return {};
}

}  // namespace sim::gpu
