/*
 * Declares the overlay's status and gamma registers where the platform has an overlay, and tracks
 * what the flip commands leave behind; elsewhere flips are ignored.
 */
#include "display_overlay.h"

namespace sim::gpu {

namespace {

constexpr u32 dovsta = 0x30008, dovsta_underrun = 1u << 17;
constexpr u32 ogamc5 = 0x30010, ogamc_count = 6;
// The reset gamma points: a straight line.
constexpr u32 ogamc_reset[ogamc_count] = {0xc0c0c0, 0xa0a0a0, 0x808080, 0x606060, 0x404040, 0x202020};

}  // namespace

display_overlay::display_overlay(regfile& regs, const display_layout& l) : regs_(regs)
{
    present_ = l.family == dfamily::gmch && !l.g4x;
    if (!present_)
        return;
    regs_.add({.offset = dovsta, .writable = 0, .w1c = dovsta_underrun, .name = "DOVSTA"});
    // Points descend as offsets rise: 0x30010 resets to 0xc0c0c0, 0x30024 to 0x202020.
    for (u32 i = 0; i < ogamc_count; i++)
        regs_.add({.offset = ogamc5 + 4 * i, .reset = ogamc_reset[i], .writable = 0xffffff, .name = "OGAMC"});
}

void display_overlay::underrun() { regs_.set_bits(dovsta, dovsta_underrun, true); }

// MI_OVERLAY_FLIP's mode in bits 22:21: continue, on, off.
void display_overlay::flip(u32 header, u32 page)
{
    constexpr u32 mode_shift = 21, mode_on = 1, mode_off = 2;
    if (!present_)
        return;
    // Mode 0 matches neither test below, so a continue leaves the overlay on or off as it was.
    u32 mode = (header >> mode_shift) & 3;
    if (mode == mode_on)
        on_ = true;
    else if (mode == mode_off)
        on_ = false;
    // Drops the flag bits: 0x12345001 is kept as 0x12345000. Switching off also stores its page
    // and counts.
    page_ = page & ~0xfffu;
    flips_++;
}

}  // namespace sim::gpu
