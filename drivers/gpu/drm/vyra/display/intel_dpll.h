// Pipe clocks: the PLL dividers of the older platforms and the selection of
// the clock computation of each platform.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// One divider set with what it yields (kHz). On CHERRYVIEW and BROXTON m2
// is fixed point with 22 fraction bits.
struct dpll_dividers {
    s32 n;
    s32 m1;
    s32 m2;
    s32 p1;
    s32 p2;
    // Derived.
    s32 dot;
    s32 vco;
    s32 m;
    s32 p;
};
static_assert(sizeof(dpll_dividers) == 9 * 4);

// Fills the pipe clock computation slot of the display hook table.
void intel_dpll_select_compute_hook(vyra_device* dev);

}  // namespace vmod
