// The video overlay's memory-mapped registers on the platforms that have
// one (display versions 2 to 4 before G4X): the status with its underrun
// bit and the six gamma correction points. The overlay's own register file
// lives in memory and is loaded by the render ring's flip commands, which
// this model does not execute.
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

private:
    regfile& regs_;
    bool present_ = false;
};

}  // namespace sim::gpu
