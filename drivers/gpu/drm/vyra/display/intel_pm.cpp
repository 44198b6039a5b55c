// The common front of the watermark code: memory latencies, the watermark
// hooks, SAGV around the plane updates, IPC, and the clock-gating hook.
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

constexpr u32 pm_pcode_read_mem_latency = 0x6;
constexpr u32 pm_pcode_sagv_control = 0x21;
constexpr u32 pm_pcode_sagv_block_time = 0x23;
constexpr u32 pm_sagv_disable = 0x0;
constexpr u32 pm_sagv_enable = 0x3;
constexpr u32 pm_sagv_reply_mask = 0x1;
constexpr u32 pm_sagv_reply_disabled = 0x1;

bool pm_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

void pm_error(const vyra_device* dev, const char* fmt, int value)
{
    dev_print_err(&dev->pdev->dev, fmt, value);
}

bool pm_has_sagv(const vyra_device* dev)
{
    return DISPLAY_VER(dev) >= 9 && !INTEL_INFO(dev)->is_lp && dev->sagv_state != SAGV_STATE_NOT_CONTROLLED;
}

}  // namespace

int intel_wm_max_level(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 13)
        return INTEL_INFO(dev)->is_dgfx ? 7 : 5;
    if (DISPLAY_VER(dev) >= 9)
        return 7;
    if (pm_is(dev, INTEL_HASWELL) || pm_is(dev, INTEL_BROADWELL))
        return 4;
    if (DISPLAY_VER(dev) >= 6)
        return 3;
    return 2;
}

u32 intel_wm_method2(u32 pixel_rate_khz, u32 htotal, u32 width, u32 cpp, u32 latency)
{
    if (WARN_ONCE(htotal == 0, "%s\n", "WARN_ON_ONCE(htotal == 0)"))
        htotal = 1;
    return (pixel_rate_khz * latency / (htotal * 10000) + 1) * width * cpp;
}

// ---------------------------------------------------------------------------
// Latencies.

namespace {

void intel_wm_latencies_read(vyra_device* dev, u16* wm)
{
    int max_level = DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx ? 5 : 7;
    for (u32 data = 0; data < 2; data++) {
        u32 val = data;
        int err = pcode_mbox_read(dev, pm_pcode_read_mem_latency, &val, nullptr);
        if (err) {
            pm_error(dev, "[drm] *ERROR* SKL Mailbox read error = %d\n", err);
            return;
        }
        for (u32 n = 0; n < 4; n++) {
            int level = static_cast<int>(4 * data + n);
            if (level <= max_level)
                wm[level] = static_cast<u16>((val >> (8 * n)) & 0xff);
        }
    }
    for (int level = max_level + 1; level < 8; level++)
        wm[level] = 0;

    // A zero level makes it and every level above invalid.
    for (int level = 1; level <= max_level; level++) {
        if (wm[level] != 0)
            continue;
        for (int i = level + 1; i <= max_level; i++)
            wm[i] = 0;
        max_level = level - 1;
        break;
    }
    if (wm[0] == 0) {
        u16 inc = DISPLAY_VER(dev) >= 12 ? 3 : 2;
        for (int level = 0; level <= max_level; level++)
            wm[level] = static_cast<u16>(wm[level] + inc);
    }
    if (dev->dram_info.wm_level0_adjust)
        wm[0] = static_cast<u16>(wm[0] + 1);
}

void intel_wm_latencies_log(vyra_device* dev, const char* label, const u16* wm)
{
    int max_level = intel_wm_max_level(dev);
    for (int level = 0; level <= max_level; level++) {
        u32 latency = wm[level];
        if (!latency) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s WM%d latency not provided\n", label, level);
            continue;
        }
        u32 tenths = DISPLAY_VER(dev) >= 9 ? latency * 10 : (level ? latency * 5 : latency);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s WM%d latency %u (%u.%u usec)\n", label, level, latency,
                         tenths / 10, tenths % 10);
    }
}

}  // namespace

// The watermark families before display version 9 are set up by their own
// code (pre_skl_wm_hooks_select).
void pre_skl_wm_hooks_select(vyra_device* dev);

void intel_init_pm(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 9) {
        if (!INTEL_INFO(dev)->is_lp && dev->sagv_state != SAGV_STATE_NOT_CONTROLLED) {
            if (DISPLAY_VER(dev) >= 12) {
                u32 val = 0;
                if (pcode_mbox_read(dev, pm_pcode_sagv_block_time, &val, nullptr)) {
                    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Couldn't read SAGV block time!\n");
                    val = 0;
                }
                dev->sagv_block_us = val;
            } else if (DISPLAY_VER(dev) == 11) {
                dev->sagv_block_us = 10;
            } else if (DISPLAY_VER(dev) == 10) {
                dev->sagv_block_us = 20;
            } else {
                dev->sagv_block_us = 30;
            }
        }
        intel_wm_latencies_read(dev, dev->plane_latency);
        intel_wm_latencies_log(dev, "Gen9 Plane", dev->plane_latency);
    }
    intel_wm_hooks_select(dev);
}

void intel_wm_hooks_select(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 9)
        dev->display.compute_device_wm = skl_wm_global_check;
    else
        pre_skl_wm_hooks_select(dev);
}

// ---------------------------------------------------------------------------
// SAGV.

bool intel_sagv_allowed(const vyra_device* dev, const intel_bw_global_state* bw_state)
{
    if (DISPLAY_VER(dev) <= 10 && popcount16(bw_state->active_pipes) > 1)
        return false;
    return bw_state->pipe_sagv_reject == 0;
}

namespace {

void skl_sagv_disable(vyra_device* dev)
{
    if (!pm_has_sagv(dev) || dev->sagv_state == SAGV_STATE_DISABLED)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling SAGV\n");
    int err = pcode_request_with_retry(dev, pm_pcode_sagv_control, pm_sagv_disable, pm_sagv_reply_mask,
                                       pm_sagv_reply_disabled, 1);
    if (pm_is(dev, INTEL_SKYLAKE) && err == -ENXIO) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No SAGV found on system, ignoring\n");
        dev->sagv_state = SAGV_STATE_NOT_CONTROLLED;
        return;
    }
    if (err < 0) {
        pm_error(dev, "[drm] *ERROR* Failed to disable SAGV (%d)\n", err);
        return;
    }
    dev->sagv_state = SAGV_STATE_DISABLED;
}

void skl_sagv_enable(vyra_device* dev)
{
    if (!pm_has_sagv(dev) || dev->sagv_state == SAGV_STATE_ENABLED)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabling SAGV\n");
    int err = pcode_mbox_write_timed(dev, pm_pcode_sagv_control, pm_sagv_enable, 500, 0);
    if (pm_is(dev, INTEL_SKYLAKE) && err == -ENXIO) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No SAGV found on system, ignoring\n");
        dev->sagv_state = SAGV_STATE_NOT_CONTROLLED;
        return;
    }
    if (err < 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to enable SAGV\n");
        return;
    }
    dev->sagv_state = SAGV_STATE_ENABLED;
}

}  // namespace

void intel_sagv_before_plane_update(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    if (!pm_has_sagv(dev))
        return;
    const intel_bw_global_state* new_bw = intel_bw_new_state(state);
    if (!new_bw)
        return;
    if (DISPLAY_VER(dev) < 11 && !intel_sagv_allowed(dev, new_bw)) {
        skl_sagv_disable(dev);
        return;
    }
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);
    u16 old_mask = old_bw ? old_bw->qgv_points_mask : 0;
    if (old_mask == new_bw->qgv_points_mask)
        return;
    u32 mask = old_mask | new_bw->qgv_points_mask;
    if (mask)
        (void)intel_bw_restrict_qgv(dev, mask);
}

void intel_sagv_after_plane_update(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    if (!pm_has_sagv(dev))
        return;
    const intel_bw_global_state* new_bw = intel_bw_new_state(state);
    if (!new_bw)
        return;
    if (DISPLAY_VER(dev) < 11 && intel_sagv_allowed(dev, new_bw)) {
        skl_sagv_enable(dev);
        return;
    }
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);
    u16 old_mask = old_bw ? old_bw->qgv_points_mask : 0;
    if (old_mask != new_bw->qgv_points_mask)
        (void)intel_bw_restrict_qgv(dev, new_bw->qgv_points_mask);
}

// ---------------------------------------------------------------------------
// IPC.

void intel_ipc_program(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_ipc)
        return;
    u32 v = intel_de_read(dev, DISP_ARB_CTL2);
    if (dev->ipc_on)
        v |= DISP_IPC_ENABLE;
    else
        v &= ~DISP_IPC_ENABLE;
    intel_de_write(dev, DISP_ARB_CTL2, v);
}

void intel_ipc_setup(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_ipc)
        return;
    if (pm_is(dev, INTEL_SKYLAKE))
        dev->ipc_on = false;
    else if (pm_is(dev, INTEL_KABYLAKE) || pm_is(dev, INTEL_COFFEELAKE) || pm_is(dev, INTEL_COMETLAKE))
        dev->ipc_on = dev->dram_info.symmetric;
    else
        dev->ipc_on = true;
    intel_ipc_program(dev);
}

// ---------------------------------------------------------------------------
// Clock gating.

void intel_apply_clock_gating(vyra_device* dev)
{
    if (dev->display.setup_clock_gating)
        dev->display.setup_clock_gating(dev);
}

void intel_pch_clock_gating_suspend(vyra_device* dev)
{
    if (dev->pch_type == PCH_LYNXPOINT && (dev->pch_id & CG_PCH_ID_LP_MASK) == CG_LPT_LP_PCH_ID)
        intel_de_rmw(dev, SOUTH_DSPCLK_GATE_D, 1u << 12, 0);
}

}  // namespace vmod
