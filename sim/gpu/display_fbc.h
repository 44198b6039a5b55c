// The frame-buffer compressor from the hardware's side, in the three
// register models of the platforms that have one: the FBC1 block of the
// mobile chipsets of display versions 2 to 4 (its own CFB and line-length
// base addresses, a pitch and interval in its control word, a status that
// shows compression running, the tag RAM), GM45's DPFC block at the same
// offsets, and the DPFC block of display version 5 on (0x43200) with the
// CPU fence mirror, the stride override and the render-state message that
// forces a recompression.
//
// The compressor runs while its control word's enable bit is set; it is
// told to recompress by the render-state message (display version 6 on) or
// by a write of the compressed plane's surface address (older versions).
#pragma once

#include "display_layout.h"
#include "regfile.h"

namespace sim::gpu {

class display_fbc {
public:
    display_fbc(regfile& regs, const display_layout& l);

    bool present() const { return present_; }
    // The compressor's enable bit is on.
    bool compressing();
    // Recompressions asked for since the machine started.
    u32 recompressions() const { return recompressions_; }

private:
    regfile& regs_;
    bool present_ = false;
    u32 control_ = 0;
    u32 recompressions_ = 0;
};

}  // namespace sim::gpu
