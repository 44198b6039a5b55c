// The pipe scalers (display version 9 on) and the panel fitters of
// IRONLAKE to BROADWELL from the hardware's side.
//
// A scaler serves either the pipe itself (plane select 0: the panel
// fitter) or one plane of its pipe (plane select = plane id + 1). Enabled,
// it stretches its input to the window it is given: a plane's source
// rectangle to a rectangle of the pipe, or the pipe's whole picture (its
// source size, with the planes and cursor blended) to a rectangle of the
// transcoder's active area, which is black around it. The panel fitter of
// IRONLAKE to BROADWELL is a pipe scaler of that kind; on IVYBRIDGE and
// HASWELL its control names the pipe it serves.
//
// The registers are double buffered: writing the window size arms the
// block, and the armed values take effect at the next vertical blank of
// the pipe (at once while it does not run). A scaler that cannot work from
// what it was given (a window outside the active area or smaller than 8
// pixels, more than three times down) makes its pipe underrun.
//
// The model samples the nearest source pixel whatever filter is programmed.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include "host/display.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::gpu {

// A rectangle on the pipe or on the active area.
struct scaler_window {
    u32 x = 0, y = 0, width = 0, height = 0;
};

class pipe_scalers {
public:
    // `running` tells whether a pipe's timing generator runs now.
    pipe_scalers(regfile& regs, const display_layout& l, std::function<bool(u32 pipe)> running);
    ~pipe_scalers();

    // The window of the latched scaler serving the pipe itself, if one is
    // enabled.
    std::optional<scaler_window> pipe_window(u32 pipe) const;
    // The window of the latched scaler bound to a plane (universal plane
    // id) of the pipe, if one is enabled.
    std::optional<scaler_window> plane_window(u32 pipe, u32 plane_id) const;
    // Why the pipe's scalers cannot work, for an active area of this size
    // and a pipe source of that size (empty: they can).
    std::string fault(u32 pipe, u32 active_w, u32 active_h, u32 src_w, u32 src_h) const;

    // The pipe's vertical blank (or its start): armed values take effect.
    void latch(u32 pipe);
    // The pipe lost its power: the scalers are off.
    void reset(u32 pipe);

private:
    struct unit;
    void build();
    void armed(unit& u);

    regfile& regs_;
    const display_layout& l_;
    std::function<bool(u32)> running_;
    std::vector<unit> units_;
};

// Stretches `in` over the window of `out`, nearest pixel.
void scale_into(image& out, const image& in, const scaler_window& w);

}  // namespace sim::gpu
