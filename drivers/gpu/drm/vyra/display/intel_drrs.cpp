// Seamless refresh-rate switching of eDP panels: one output of the device
// at a time drops to the panel's downclock mode while nothing writes the
// screen.
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

#define drrs_dbg(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

namespace {

// One second without writes before the low rate.
constexpr u32 drrs_idle_ticks = 100;

intel_drrs_state* drrs_of(vyra_device* dev) { return &dev->drrs; }

// Null for an output without a connector; callers test for it before using a mode.
const connector_panel* panel_of(const intel_dp* dp) { return dp->connector ? dp->connector->panel : nullptr; }

// A missing mode gives 0, which intel_drrs_set_refresh turns away, so set_rate passes a panel's
// modes on without testing them.
int refresh_of(const drm_kms_mode* mode) { return mode ? drm_mode_refresh_hz(mode) : 0; }

// Callers hold drrs->mutex, since the owner is read and low_rate_active updated here. The rate
// comes in as Hz and is mapped back to one of the panel's two modes; each early return leaves the
// registers and the recorded rate as they were.
void intel_drrs_set_refresh(vyra_device* dev, const crtc_state* cs, int refresh)
{
    intel_drrs_state* drrs = drrs_of(dev);
    if (refresh <= 0) {
        drrs_dbg(dev, "Refresh rate should be positive non-zero.\n");
        return;
    }
    if (!drrs->dp) {
        drrs_dbg(dev, "DRRS not supported.\n");
        return;
    }
    if (!cs || !cs->uapi.crtc) {
        drrs_dbg(dev, "DRRS: intel_crtc not initialized\n");
        return;
    }
    if (drrs->support < DRRS_SEAMLESS) {
        drrs_dbg(dev, "Only Seamless DRRS supported.\n");
        return;
    }
    const connector_panel* panel = panel_of(drrs->dp);
    // Only a match with the downclock mode selects the low rate: with modes of 60 and 40 Hz, 40
    // gives DRRS_LOW_RR, while 60 or another value gives DRRS_HIGH_RR.
    drrs_refresh_rate target =
        panel && refresh == refresh_of(panel->downclock_mode) ? DRRS_LOW_RR : DRRS_HIGH_RR;
    // low_rate_active holds a drrs_refresh_rate, not a flag, so it compares directly with the
    // target.
    if (target == drrs->low_rate_active) {
        drrs_dbg(dev, "DRRS requested for previously set RR...ignoring\n");
        return;
    }
    if (!cs->hw.active) {
        drrs_dbg(dev, "eDP encoder disabled. CRTC not Active\n");
        return;
    }
    // From display version 8 on, except on Cherryview, the switch reprograms the link M/N values;
    // the other platforms flip one PIPECONF bit and keep the rest of the register.
    if (DISPLAY_VER(dev) >= 8 && !IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        intel_dp_program_m_n(cs, target == DRRS_LOW_RR ? INTEL_DP_M_N_SET2 : INTEL_DP_M_N_SET1);
    } else {
        u32 bit = IS_VLV_OR_CHV(dev) ? PIPECONF_EDP_RR_MODE_SWITCH_VLV : PIPECONF_MSA_TIMING_DELAY_EDP_RR;
        pipe_reg reg = PIPECONF(*INTEL_INFO(dev), cs->cpu_transcoder);
        u32 v = intel_de_read(dev, reg);
        intel_de_write(dev, reg, target == DRRS_LOW_RR ? v | bit : v & ~bit);
    }
    // Recorded after the hardware write, so the early returns above cannot leave a rate here that
    // was not programmed.
    drrs->low_rate_active = target;
    drrs_dbg(dev, "eDP Refresh Rate set to : %dHz\n", refresh);
}

// Looked up at the time of each switch, because drrs keeps the CRTC and not the state it was
// enabled with. A null result is rejected by intel_drrs_set_refresh.
const crtc_state* current_state(const intel_drrs_state* drrs)
{
    return drrs->crtc && drrs->crtc->base.state ? to_crtc_state(drrs->crtc->base.state) : nullptr;
}

// The caller holds the mutex and has checked drrs->dp, which panel_of dereferences.
void set_rate(vyra_device* dev, drrs_refresh_rate rate)
{
    intel_drrs_state* drrs = drrs_of(dev);
    const connector_panel* panel = panel_of(drrs->dp);
    if (!panel)
        return;
    intel_drrs_set_refresh(dev, current_state(drrs),
                           refresh_of(rate == DRRS_LOW_RR ? panel->downclock_mode : panel->fixed_mode));
}

// Under the mutex: back to the fixed mode, and no owner.
void disable_locked(vyra_device* dev, const crtc_state* old_state)
{
    intel_drrs_state* drrs = drrs_of(dev);
    if (!drrs->dp)
        return;
    // The switch back must come before dp is cleared, because intel_drrs_set_refresh returns early
    // without an owner. It works on the state passed in: the old one from intel_drrs_disable, the
    // new one from intel_drrs_update.
    if (drrs->low_rate_active == DRRS_LOW_RR) {
        const connector_panel* panel = panel_of(drrs->dp);
        intel_drrs_set_refresh(dev, old_state, refresh_of(panel ? panel->fixed_mode : nullptr));
    }
    drrs->dp = nullptr;
    drrs->crtc = nullptr;
}

void intel_drrs_downclock_work(work_item* work)
{
    delayed_work_item* dwork = to_delayed_work(work);
    intel_drrs_state* drrs = container_of(dwork, &intel_drrs_state::downclock_work);
    vyra_device* dev = container_of(drrs, &vyra_device::drrs);
    mutex_guard guard(&drrs->mutex);
    // Tested under the mutex, because a write may have begun or the owner may have gone since the
    // work was queued. intel_drrs_update does not cancel the work when it drops the owner, so a
    // null dp is normal here.
    if (drrs->dp && !drrs->write_busy_bits && drrs->low_rate_active == DRRS_HIGH_RR)
        set_rate(dev, DRRS_LOW_RR);
}

// The bits of the DRRS pipe, both notifications' common start; false when
// DRRS is not in use.
void frontbuffer_update(vyra_device* dev, u32 frontbuffer_bits, bool invalidate)
{
    intel_drrs_state* drrs = drrs_of(dev);
    if (drrs->support == DRRS_NOT_SUPPORTED)
        return;
    (void)cancel_delayed_work_nowait(&drrs->downclock_work);
    // The cancel above does not wait for work that is already running. The mutex orders the two,
    // and the work checks write_busy_bits for itself.
    mutex_guard guard(&drrs->mutex);
    if (!drrs->dp || !drrs->crtc)
        return;
    // Bits of other pipes are masked out. If 0x3 of this pipe is invalidated and 0x1 flushed, 0x2
    // stays busy and holds off the low rate until it is flushed too.
    u32 bits = frontbuffer_bits & intel_frontbuffer_all_mask(static_cast<u32>(drrs->crtc->pipe));
    if (invalidate)
        drrs->write_busy_bits |= bits;
    else
        drrs->write_busy_bits &= ~bits;
    // A flush raises the rate as an invalidate does, so a flush with no invalidate before it also
    // brings back the fixed mode.
    if (bits && drrs->low_rate_active == DRRS_LOW_RR)
        set_rate(dev, DRRS_HIGH_RR);
    // The idle time starts over at each flush that leaves nothing busy. An invalidate queues no
    // work, since its writes last until the flush.
    if (!invalidate && !drrs->write_busy_bits)
        (void)queue_delayed_work(WORK_CPU_ANY, system_wq, &drrs->downclock_work, drrs_idle_ticks);
}

}  // namespace

drm_kms_mode* intel_drrs_init(driver_connector* connector, const drm_kms_mode* fixed_mode)
{
    vyra_device* dev = to_vyra_device(connector->base.dev);
    intel_drrs_state* drrs = drrs_of(dev);
    // Set up ahead of the early returns, so the work and the mutex are initialised even when DRRS
    // turns out to be unsupported.
    delayed_work_setup(&drrs->downclock_work, intel_drrs_downclock_work);
    mutex_setup(&drrs->mutex, "&dev_priv->drrs.mutex", nullptr);
    if (DISPLAY_VER(dev) < 7) {
        drrs_dbg(dev, "DRRS supported for Gen7 and above\n");
        return nullptr;
    }
    if (DISPLAY_VER(dev) == 7 && !INTEL_INFO(dev)->display.has_gmch && connector->encoder &&
        connector->encoder->port != PORT_A) {
        drrs_dbg(dev, "DRRS only supported on eDP port A\n");
        return nullptr;
    }
    if (dev->vbt.drrs_type != DRRS_TYPE_SEAMLESS) {
        drrs_dbg(dev, "VBT doesn't support DRRS\n");
        return nullptr;
    }
    // The mode is handed to the caller and not stored in the panel here, which is why
    // intel_drrs_compute_config checks panel->downclock_mode itself.
    drm_kms_mode* downclock = intel_panel_pick_downclock_mode(connector, fixed_mode);
    if (!downclock) {
        drrs_dbg(dev, "Downclock mode is not found. DRRS not supported\n");
        return nullptr;
    }
    drrs->low_rate_active = DRRS_HIGH_RR;
    drrs->support = static_cast<drrs_support_type>(dev->vbt.drrs_type);
    drrs_dbg(dev, "seamless DRRS supported for eDP panel.\n");
    return downclock;
}

void intel_drrs_compute_config(intel_dp* dp, crtc_state* cs, int output_bpp, bool constant_n)
{
    vyra_device* dev = dp_to_device(dp);
    const connector_panel* panel = panel_of(dp);
    // VRR and PSR exclude DRRS, so both must be decided by now. The drrs_m2_n2 flag set below is
    // what enable, update and disable go by.
    if (cs->vrr.enable || cs->has_psr || !panel || !panel->downclock_mode ||
        dev->drrs.support != DRRS_SEAMLESS)
        return;
    cs->drrs_m2_n2 = true;
    int pixel_clock = panel->downclock_mode->clock;
    // M/N is computed for one link of a split output: a clock of 400000 over 2 links gives 200000.
    // The link_count test avoids a division by zero.
    if (cs->splitter.enable && cs->splitter.link_count)
        pixel_clock /= cs->splitter.link_count;
    intel_compute_link_m_n_values(static_cast<u32>(output_bpp), cs->lane_count, static_cast<u32>(pixel_clock),
                                  static_cast<u32>(cs->port_clock), &cs->dp_m2_n2, constant_n, cs->fec_enable);
    // Brings gmch_m back from one link's share to the whole output; the other values stay per
    // link.
    if (cs->splitter.enable)
        cs->dp_m2_n2.gmch_m *= cs->splitter.link_count;
}

void intel_drrs_enable(intel_dp* dp, const crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    intel_drrs_state* drrs = drrs_of(dev);
    if (!cs->drrs_m2_n2)
        return;
    drrs_dbg(dev, "Enabling DRRS\n");
    mutex_guard guard(&drrs->mutex);
    if (drrs->dp) {
        dev_print_warn(&dev->pdev->dev, "[drm] DRRS already enabled\n");
        return;
    }
    // Bits left from an earlier owner would hold off the low rate. No work is queued here: the
    // first flush starts the idle time.
    drrs->write_busy_bits = 0;
    drrs->dp = dp;
    drrs->crtc = crtc_of_state(cs);
}

void intel_drrs_disable(intel_dp* dp, const crtc_state* old_state)
{
    vyra_device* dev = dp_to_device(dp);
    intel_drrs_state* drrs = drrs_of(dev);
    if (!old_state->drrs_m2_n2)
        return;
    {
        // The mutex must be released before the synchronous cancel: the work takes the same mutex,
        // and waiting for it with the lock held would deadlock. Work that runs in between finds dp
        // null and does nothing.
        mutex_guard guard(&drrs->mutex);
        disable_locked(dev, old_state);
    }
    (void)cancel_delayed_work_sync(&drrs->downclock_work);
}

void intel_drrs_update(intel_dp* dp, const crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    intel_drrs_state* drrs = drrs_of(dev);
    if (drrs->support != DRRS_SEAMLESS)
        return;
    mutex_guard guard(&drrs->mutex);
    // Ownership already agrees with the new state, so the busy bits and the current rate are kept.
    if (cs->drrs_m2_n2 == (drrs->dp != nullptr))
        return;
    if (cs->drrs_m2_n2) {
        drrs->write_busy_bits = 0;
        drrs->dp = dp;
        drrs->crtc = crtc_of_state(cs);
    } else {
        disable_locked(dev, cs);
    }
}

// Needs a later flush of the same bits; until then write_busy_bits keeps the panel at the fixed
// mode.
void intel_drrs_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits)
{
    frontbuffer_update(dev, frontbuffer_bits, true);
}

void intel_drrs_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits)
{
    frontbuffer_update(dev, frontbuffer_bits, false);
}

}  // namespace vmod
