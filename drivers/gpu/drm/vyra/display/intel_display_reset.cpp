// Display handling around a GPU reset.
#include "drivers/gpu/drm/vyra/display/intel_display_reset.h"

#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// The reset leaves the display engine in its reset state.
bool reset_clobbers_display(vyra_device* dev)
{
    // Both must hold: a platform whose reset clobbers the display is unaffected if the GT cannot
    // be reset.
    return INTEL_INFO(dev)->gpu_reset_clobbers_display && intel_gt_reset_supported(to_gt(dev));
}

unsigned long* reset_flags(vyra_device* dev) { return intel_gt_reset_flags(to_gt(dev)); }

void reset_flag_change(vyra_device* dev, bool set)
{
    // VYRA_RESET_MODESET is a bit number, so it is shifted into a mask here, while the wait
    // helpers take the number itself.
    constexpr unsigned long bit = 1ul << VYRA_RESET_MODESET;
    irq_lock_guard irq_off;
    if (set)
        *reset_flags(dev) |= bit;
    else
        *reset_flags(dev) &= ~bit;
}

bool reset_flag_set(vyra_device* dev) { return bit_wait_test(reset_flags(dev), VYRA_RESET_MODESET); }

}  // namespace

void intel_display_gpu_reset_prepare(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->pipe_mask)
        return;
    // The test parameter forces the whole sequence even where the display would survive the reset.
    if (!dev->params.force_reset_modeset_test && !reset_clobbers_display(dev))
        return;

    // Commit tails waiting for their fences give way to the reset.
    reset_flag_change(dev, true);
    // The wake must follow the flag change: a waiter that re-checks and finds the bit clear would
    // go back to sleep.
    bit_wake(reset_flags(dev), VYRA_RESET_MODESET);

    // A framebuffer pin waits for the GPU, which only the reset frees.
    if (atomic_read(&dev->display_core.pending_fb_pins)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Modeset potentially stuck, unbreaking through wedging\n");
        // This has to come before the locking below, since a commit stuck in a pin may hold
        // modeset locks that the loop would wait for.
        intel_gt_declare_wedged(to_gt(dev));
    }

    drm_kms_acquire_ctx* ctx = &dev->display_core.reset_ctx;
    zuv_mutex_acquire(&dev->drm.mode_config.mutex);
    drm_modeset_acquire_ctx_init(ctx, 0);
    // -EDEADLK means another context holds a contended lock; the backoff drops the locks taken so
    // far and waits for that one, then the loop starts over.
    while (drm_modeset_lock_every_object(&dev->drm, ctx) == -EDEADLK)
        (void)drm_modeset_acquire_backoff(ctx);

    // The copy is taken before the CRTCs are disabled, because disabling replaces the current
    // state with an all-off one.
    drm_kms_atomic_state* state = drm_atomic_helper_snapshot_state(&dev->drm, ctx);
    // Both error returns keep the locks and the flag. The finish step then finds no saved state,
    // skips the restore and still releases everything.
    if (IS_ERR(state)) {
        drm_error_print("Duplicating state failed with %i\n", static_cast<int>(PTR_ERR(state)));
        return;
    }
    if (int ret = drm_atomic_helper_disable_every_crtc(&dev->drm, ctx)) {
        drm_error_print("Suspending crtc's failed with %i\n", ret);
        drm_atomic_state_put(state);
        return;
    }
    // The reference passes to the finish step, which puts it after the restore.
    dev->display_core.modeset_restore_state = state;
    state->acquire_ctx = ctx;
}

void intel_display_gpu_reset_finish(vyra_device* dev)
{
    // The flag tells whether the prepare step got as far as locking; without it there is nothing
    // to unlock.
    if (!INTEL_INFO(dev)->pipe_mask || !reset_flag_set(dev))
        return;

    drm_kms_acquire_ctx* ctx = &dev->display_core.reset_ctx;
    drm_kms_atomic_state* state = dev->display_core.modeset_restore_state;
    // Cleared so that a later reset whose prepare step fails does not find a stale state.
    dev->display_core.modeset_restore_state = nullptr;
    if (state) {
        // The engine came back in its reset state: what the display set up
        // outside commits is redone before the pipes are.
        if (reset_clobbers_display(dev)) {
            intel_pps_unlock_all_regs(dev);
            intel_display_cdclk_state_from_hw(dev);
            intel_apply_clock_gating(dev);
            intel_hpd_reset_stats_and_irqs(dev);
        }
        // A failure is only logged, so that the unlocking below still runs.
        if (int ret = intel_display_restore_state(dev, state, ctx))
            drm_error_print("Restoring old state failed with %i\n", ret);
        if (reset_clobbers_display(dev))
            intel_hpd_stop_polling(dev);
        drm_atomic_state_put(state);
    }

    // Undone in the reverse order of the prepare step, with the flag last.
    drm_modeset_unlock_ctx_locks(ctx);
    drm_modeset_acquire_ctx_fini(ctx);
    zuv_mutex_release(&dev->drm.mode_config.mutex);
    reset_flag_change(dev, false);
}

int intel_display_restore_state(vyra_device* dev, drm_kms_atomic_state* saved, drm_kms_acquire_ctx* ctx)
{
    // The readout comes first so that the commit starts from what the hardware really runs.
    intel_modeset_setup_hw_state(dev, ctx);
    intel_vga_plane_off_if_powered(dev);
    if (!saved)
        return 0;

    // Nothing of the saved state is taken as still programmed.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(saved))
        e->new_state->changed |= DRM_CRTC_MODE_CHANGED;
    if (!INTEL_INFO(dev)->display.has_gmch)
        to_display_atomic_state(saved)->skip_intermediate_wm = true;

    int ret = drm_atomic_helper_recommit_saved_state(saved, ctx);
    // The caller's ctx already holds every modeset lock, so the commit should have none left to
    // contend for.
    vyra_warn_on(dev, ret == -EDEADLK, "drm_WARN_ON(ret == -35)");
    return ret;
}

}  // namespace vmod
