// IPS on HASWELL ULT (IPS_CTL written directly) and BROADWELL (through the
// pcode mailbox).
#include "drivers/gpu/drm/vyra/display/hsw_ips.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>

namespace vmod {

namespace {

// Tests whether pipe A may use IPS and switches it on or off for a CRTC state. The test weighs
// platform, pipe, the enable_ips parameter, depth and, on BROADWELL, the pixel rate; the two
// switches do nothing unless the state's ips_active is set. HASWELL ULT is driven by writes to
// IPS_CTL, BROADWELL by a mailbox command.
constexpr u32 DISPLAY_IPS_CONTROL = 0x19;
constexpr u32 IPS_PCODE_ON = (1u << 31) | (1u << 30);
constexpr u32 ips_pcode_fast_us = 500;

}  // namespace

bool hsw_crtc_state_can_use_ips(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    bool bdw = IS_PLATFORM(dev, INTEL_BROADWELL);
    if (!bdw && !IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT))
        return false;
    if (crtc_of_state(state)->pipe != PIPE_A || !dev->params.enable_ips || state->pipe_bpp > 24)
        return false;
    // Only BROADWELL has a rate cap, 95% of the highest cdclk: with 675000 kHz, pixel rates up to
    // 641250 pass.
    return !bdw || static_cast<s64>(state->pixel_rate) <= static_cast<s64>(dev->max_cdclk_khz) * 95 / 100;
}

void hsw_ips_enable(const crtc_state* state)
{
    if (!state->ips_active)
        return;
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    // With only the cursor active the mask leaves 0 and this warns, but the enable still goes
    // ahead.
    vyra_warn_on(dev, !(state->active_planes & ~(1u << PLANE_CURSOR)),
                 "drm_WARN_ON(!(crtc_state->active_planes & ~((((1UL))) << (PLANE_CURSOR))))");
    if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        // A failed mailbox write only warns, and IPS_CTL is not polled on this path.
        vyra_warn_on(dev, pcode_mbox_write_timed(dev, DISPLAY_IPS_CONTROL, IPS_PCODE_ON, ips_pcode_fast_us, 0),
                     "drm_WARN_ON(sandybridge_pcode_write_timeout(dev_priv, 0x19, (1 << 31) | (1 << 30), 500, 0))");
        return;
    }
    intel_de_write(dev, IPS_CTL, IPS_ENABLE);
    if (intel_de_wait_for_set(dev, IPS_CTL, IPS_ENABLE, 50))
        drm_error_print("Timed out waiting for IPS enable\n");
}

void hsw_ips_disable(const crtc_state* state)
{
    if (!state->ips_active)
        return;
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        vyra_warn_on(dev, pcode_mbox_write_timed(dev, DISPLAY_IPS_CONTROL, 0, ips_pcode_fast_us, 0),
                     "drm_WARN_ON(sandybridge_pcode_write_timeout(dev_priv, 0x19, 0, 500, 0))");
        // The mailbox write returning does not show that IPS is off, so the enable bit is polled
        // as well.
        if (intel_de_wait_for_clear(dev, IPS_CTL, IPS_ENABLE, 100))
            drm_error_print("Timed out waiting for IPS disable\n");
    } else {
        intel_de_write(dev, IPS_CTL, 0);
        // Reading back pushes the write out to the hardware before the vblank wait starts.
        intel_de_posting_read(dev, IPS_CTL);
    }
    intel_pipe_wait_for_vblank(dev, crtc->pipe);
}

}  // namespace vmod
