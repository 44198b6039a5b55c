// The video overlay's memory-mapped registers on the platforms that have
// one (display versions 2 to 4 before G4X): the status with its underrun
// bit and the six gamma correction points. The overlay's own register file
// lives in memory and is loaded by the render ring's flip commands
// (MI_OVERLAY_FLIP: switch on, continue with a new page, switch off): the
// model keeps whether the overlay shows, the page its last flip loaded and
// how many flips it took. A reset of the GPU switches it off.
#pragma once

#include "display_layout.h"
#include "regfile.h"

namespace sim::gpu {

class display_overlay {
public:
    display_overlay(regfile& regs, const display_layout& l);

    bool present() const { return present_; }
    // The overlay's FIFO ran empty: the status shows it until written back.
    void underrun();

    // A flip command of the render ring: its header's mode bits and the
    // register page's address (bit 0 asks for the filter coefficients).
    void flip(u32 header, u32 page);
    // A GPU reset switches it off.
    void reset() { on_ = false; }
    bool on() const { return on_; }
    u32 page() const { return page_; }
    u32 flips() const { return flips_; }

private:
    regfile& regs_;
    bool present_ = false;
    bool on_ = false;
    u32 page_ = 0;
    u32 flips_ = 0;
};

}  // namespace sim::gpu
