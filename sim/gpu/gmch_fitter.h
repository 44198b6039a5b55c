// The panel fitter of the GMCH displays from the hardware's side: one for
// the device (PFIT_CONTROL 0x61230, the programmed ratios at 0x61234, the
// ratios it works out itself at 0x61238, read only), serving pipe B before
// display version 4 and the pipe its control names (bits 30:29) after.
//
// Enabled, it stretches the pipe's source onto a window of the active area
// and fills the rest with the pipe's border colour (BCLRPAT):
// - display version 4 on, by the mode in bits 27:26: auto (the whole
//   area), programmed (the ratios), pillar (full height, the source's
//   aspect, centred) or letter (full width, centred);
// - before: per direction, the auto bit (9 vertical, 5 horizontal) takes
//   the whole area; otherwise the programmed ratio (source over window in
//   0.12 fixed point: bits 31:20 vertical, 15:4 horizontal, 0 meaning one
//   to one) sizes a centred window.
// The fitter only scales up: a window smaller than the source, or one that
// does not fit the active area, makes the pipe underrun. Its registers
// take effect at once (the driver writes them while the pipe is off).
#pragma once

#include "display_layout.h"
#include "pipe_scalers.h"
#include "regfile.h"

#include <optional>
#include <string>

namespace sim::gpu {

class gmch_fitter {
public:
    gmch_fitter(regfile& regs, const display_layout& l);

    // The window the fitter stretches the pipe's source (src_w x src_h) to
    // in an active area of active_w x active_h, if it serves that pipe.
    std::optional<scaler_window> window(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const;
    // Why the fitter cannot serve the pipe so, or empty.
    std::string fault(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const;

private:
    bool serves(u32 pipe) const;

    regfile& regs_;
    const display_layout& l_;
    u32 base_;  // the display block's offset (VALLEYVIEW/CHERRYVIEW: 0x180000)
};

}  // namespace sim::gpu
