// DisplayPort ports before DDI: the fixed PLL dividers of the two link
// rates.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

struct g4x_dp_fixed_dpll {
    int clock;
    dpll_dividers dividers;  // n, m1, m2, p1, p2; dot = the clock
};

constexpr g4x_dp_fixed_dpll g4x_dp_fixed_g4x[] = {
    {162000, {2, 23, 8, 2, 10, 162000, 0, 0, 0}},
    {270000, {1, 14, 2, 1, 10, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_pch[] = {
    {162000, {1, 12, 9, 2, 10, 162000, 0, 0, 0}},
    {270000, {2, 14, 8, 1, 10, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_chv[] = {
    {162000, {1, 2, 0x819999a, 4, 2, 162000, 0, 0, 0}},
    {270000, {1, 2, 0x6c00000, 4, 1, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_vlv[] = {
    {162000, {5, 3, 81, 3, 2, 162000, 0, 0, 0}},
    {270000, {1, 2, 27, 2, 2, 270000, 0, 0, 0}},
};

// The platform's table (two entries), or none.
const g4x_dp_fixed_dpll* g4x_dp_fixed_table(const vyra_device* dev)
{
    if (IS_G4X(dev))
        return g4x_dp_fixed_g4x;
    if (dev->pch_type != PCH_NONE)
        return g4x_dp_fixed_pch;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return g4x_dp_fixed_chv;
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return g4x_dp_fixed_vlv;
    return nullptr;
}

}  // namespace

void g4x_dp_pick_fixed_dpll(intel_encoder* encoder, crtc_state* cstate)
{
    const g4x_dp_fixed_dpll* table = g4x_dp_fixed_table(to_vyra_device(encoder->base.dev));
    if (!table)
        return;
    for (int i = 0; i < 2; i++) {
        if (table[i].clock != cstate->port_clock)
            continue;
        cstate->dpll = table[i].dividers;
        cstate->clock_set = true;
        return;
    }
}

dpll_dividers vlv_dp_fixed_dpll_dividers(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? g4x_dp_fixed_chv[0].dividers : g4x_dp_fixed_vlv[0].dividers;
}

}  // namespace vmod
