// The display's stages of driver load, resume and unload, and the deferred
// freeing of committed atomic states.
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_reset.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fw_takeover.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_quirks.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_vblank.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// "vyra_modeset": ordered, unbound, one item at a time; "vyra_flip":
// unbound, high priority.
constexpr u32 modeset_wq_flags = WQ_ORDERED | (WQ_ORDERED << 2) | WQ_UNBOUND;
// The two queues differ in ordering: modeset commits run strictly one after another, while flips
// may overlap up to the limit below, so a slow modeset does not hold back flips queued on the
// other queue.
constexpr u32 flip_wq_flags = WQ_HIGHPRI | WQ_UNBOUND;
constexpr s32 flip_wq_max_active = 512;

// Counts set bits, so a mask with a hole is fine: 0b1011 gives 3 pipes, although the highest pipe
// number is 3. Use the result as a count, not as a bound for pipe numbers.
u32 display_pipe_count(const vyra_device* dev) { return __builtin_popcount(INTEL_INFO(dev)->pipe_mask); }

void display_mode_config_values(vyra_device* dev)
{
    mode_config* mc = &dev->drm.mode_config;
    intel_mode_config_limits limits = intel_mode_config_limits_of(dev);
    mc->min_width = 0;
    mc->min_height = 0;
    mc->preferred_depth = 24;
    mc->prefer_shadow = 1;
    // Besides installing the callbacks, this marks the mode configuration as filled in:
    // intel_display_unregister disables the outputs only when funcs is not null.
    mc->funcs = &intel_mode_config_funcs;
    mc->async_page_flip = limits.async_page_flip;
    mc->max_width = limits.max_width;
    // The limits carry one bound for both directions, so the largest framebuffer is square, for
    // example 16384 by 16384 from display version 7 on.
    mc->max_height = limits.max_width;
    mc->cursor_width = limits.cursor_width;
    mc->cursor_height = limits.cursor_height;
}

// The undoing of init without interrupts once the power domains are up.
void display_noirq_unwind(vyra_device* dev)
{
    // Runs opposite to the acquisition order in intel_display_init_noirq, which parses the VBT,
    // registers the VGA client, brings up the power domains and then starts the DMC. The commit
    // queues are not covered; a caller that has created them destroys them first.
    intel_dmc_fini(dev);
    intel_power_domains_unload(dev);
    intel_vga_client_unregister(dev);
    intel_bios_release_parsed_data(dev);
}

// Ibex Peak and CougarPoint: the hardware's spread-spectrum setting wins
// over the VBT's.
void display_ssc_sanity(vyra_device* dev)
{
    if (dev->pch_type != PCH_IBEXPEAK && dev->pch_type != PCH_COUGARPOINT)
        return;
    // The conversion to bool turns the masked bit into 0 or 1, which makes the comparison with the
    // VBT flag valid wherever the bit sits in the register.
    bool hw = intel_de_read(dev, PCH_DREF_CONTROL) & DREF_SSC1_ENABLE;
    bool vbt = dev->vbt.lvds_use_ssc;
    if (hw == vbt)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "SSC %s by BIOS, overriding VBT which says %s\n",
                     hw ? "enabled" : "disabled", vbt ? "enabled" : "disabled");
    dev->vbt.lvds_use_ssc = hw;
}

// Every plane may use the CRTC of its own pipe only.
void display_planes_possible_crtcs(vyra_device* dev)
{
    // Needs the CRTCs to exist already. The mask is built from the CRTC's index in DRM, which can
    // differ from its pipe number: with pipes 0, 1 and 3 present, the CRTC of pipe 3 has index 2
    // and mask 0x4.
    for (drm_kms_plane* base : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(base);
        vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << plane->pipe)),
                     "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
        // A plane whose pipe has no CRTC keeps the possible_crtcs it had; the warning above does
        // not stop the loop.
        if (intel_crtc* crtc = intel_crtc_for_pipe(dev, plane->pipe))
            base->possible_crtcs = drm_crtc_mask(&crtc->base);
    }
}

void display_fdi_and_cz_clocks(vyra_device* dev)
{
    intel_display_core* core = &dev->display_core;
    if (IS_PLATFORM(dev, INTEL_IRONLAKE)) {
        u32 fb = intel_de_read_field(dev, FDI_PLL_BIOS_0, FDI_PLL_FB_CLOCK);
        // The frequency is in kHz and grows by 10000 for each step of the feedback field, from a
        // base of 20000. A field of 25 gives 25 * 10000 + 20000 = 270000, the fixed value used for
        // Sandy Bridge and Ivy Bridge below.
        core->fdi_pll_freq = static_cast<int>(fb) * 10000 + 20000;
    } else if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE) || IS_PLATFORM(dev, INTEL_IVYBRIDGE)) {
        core->fdi_pll_freq = 270000;
    } else if (IS_VLV_OR_CHV(dev)) {
        dev->cdclk.czclk_khz = vlv_cck_clock(dev, "czclk", CCK_CZ_CLOCK_CONTROL);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "CZ clock rate: %d kHz\n",
                         static_cast<int>(dev->cdclk.czclk_khz));
        // These platforms set the CZ clock and leave fdi_pll_freq alone, so the FDI message at the
        // end is skipped.
        return;
    } else {
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI PLL freq=%d\n", core->fdi_pll_freq);
}

// The inherited state committed once, still marked as the firmware's.
int display_initial_commit_body(vyra_device* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        // Pulls each CRTC into the commit, running or not. Getting a state takes modeset locks and
        // can fail with -EDEADLK, which is why errors here and below are returned at once,
        // unlogged: the backoff wrapper in display_initial_commit has to see them to drop the
        // locks and start over.
        crtc_state* cs = intel_atomic_crtc_state_get(to_display_atomic_state(state), crtc);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        // An idle CRTC stays in the commit with its state alone; planes and connectors are added
        // just for running ones.
        if (!cs->hw.active)
            continue;
        cs->from_firmware = true;
        if (int err = drm_atomic_add_crtc_planes(state, base))
            return err;
        // No colour property has changed at this point, so the flag is set by hand to make the
        // commit treat colour management as changed.
        cs->uapi.changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
            intel_encoder* encoder = to_intel_encoder(e);
            if (e->crtc != base || !encoder->check_initial_fastset)
                continue;
            // The hook can veto taking over the firmware's mode as it is. On false, the CRTC's
            // connectors join the commit too; an encoder without the hook raises no objection.
            if (!encoder->check_initial_fastset(encoder, cs)) {
                if (int err = drm_atomic_add_crtc_connectors(state, base))
                    return err;
            }
        }
    }
    return drm_atomic_commit_blocking(state);
}

int display_initial_commit(vyra_device* dev)
{
    return drm_atomic_run_with_backoff(&dev->drm, 0, [dev](drm_kms_atomic_state* state) {
        return display_initial_commit_body(dev, state);
    });
}

}  // namespace

intel_mode_config_limits intel_mode_config_limits_of(const vyra_device* dev)
{
    intel_mode_config_limits l{};
    u32 ver = DISPLAY_VER(dev);
    l.async_page_flip = ver > 4;
    // The first matching bound wins, so the tests must run from newest to oldest: version 9 gives
    // 16384, version 5 gives 8192, version 3 gives 4096 and version 2 gives 2048.
    l.max_width = ver >= 7 ? 16384 : ver >= 4 ? 8192 : ver == 3 ? 4096 : 2048;
    if (IS_PLATFORM(dev, INTEL_I845G)) {
        l.cursor_width = 64;
        l.cursor_height = 1023;
    } else if (IS_PLATFORM(dev, INTEL_I865G)) {
        l.cursor_width = 512;
        l.cursor_height = 1023;
    } else if (IS_PLATFORM(dev, INTEL_I830) || IS_PLATFORM(dev, INTEL_I85X) || IS_PLATFORM(dev, INTEL_VYRAG) ||
               IS_PLATFORM(dev, INTEL_VYRAGM)) {
        l.cursor_width = 64;
        l.cursor_height = 64;
    } else {
        l.cursor_width = 256;
        l.cursor_height = 256;
    }
    return l;
}

// ---------------------------------------------------------------------------
// Load.

int intel_display_commit_queues_create(vyra_device* dev)
{
    intel_display_core* core = &dev->display_core;
    core->modeset_wq = workqueue_create("vyra_modeset", modeset_wq_flags, 1);
    core->flip_wq = workqueue_create("vyra_flip", flip_wq_flags, flip_wq_max_active);
    if (core->modeset_wq && core->flip_wq)
        return 0;
    // One of the two may have been created; the destroy function skips a null pointer and clears
    // both, so a partial failure leaves nothing behind.
    intel_display_commit_queues_destroy(dev);
    return -ENOMEM;
}

void intel_display_commit_queues_destroy(vyra_device* dev)
{
    intel_display_core* core = &dev->display_core;
    if (core->flip_wq)
        workqueue_destroy(core->flip_wq);
    if (core->modeset_wq)
        workqueue_destroy(core->modeset_wq);
    // Clearing the pointers makes a second call harmless and keeps intel_display_remove_flush,
    // which tests them, from waiting on a destroyed queue.
    core->flip_wq = nullptr;
    core->modeset_wq = nullptr;
}

int intel_display_init_noirq(vyra_device* dev)
{
    intel_display_core* core = &dev->display_core;
    // Set up ahead of the display checks and of anything that can fail, so the error path below
    // can walk the global object list even if no object was registered.
    list_init(&core->global_obj_list);
    llist_init(&core->free_list);
    work_item_setup(&core->free_work, intel_atomic_free_states_work);

    if (HAS_DISPLAY(dev)) {
        if (int err = drm_vblank_setup(&dev->drm, display_pipe_count(dev)))
            return err;
    }

    intel_bios_load_and_parse(dev);
    if (int err = intel_vga_client_register(dev)) {
        intel_bios_release_parsed_data(dev);
        return err;
    }
    intel_power_domains_init_hw(dev, false);
    // A device without a display stops here, with the VBT parsed, the VGA client registered and
    // the power domains up. intel_display_remove_nogem undoes these and therefore has no display
    // check of its own.
    if (!HAS_DISPLAY(dev))
        return 0;

    intel_dmc_init(dev);

    if (intel_display_commit_queues_create(dev)) {
        display_noirq_unwind(dev);
        return -ENOMEM;
    }
    core->framestart_delay = 1;
    core->window2_delay = 0;

    // From here each step runs only while err is 0, so err keeps the first failure and a single
    // unwinding block serves all four steps.
    int err = drm_mode_config_setup(&dev->drm);
    if (!err) {
        display_mode_config_values(dev);
        err = intel_cdclk_state_init(dev);
    }
    if (!err)
        err = intel_dbuf_state_register(dev);
    if (!err)
        err = intel_bw_state_init(dev);
    if (err) {
        intel_global_objects_release(dev);
        intel_display_commit_queues_destroy(dev);
        display_noirq_unwind(dev);
        return err;
    }

    intel_quirks_apply(dev);
    intel_fbc_init(dev);
    return 0;
}

int intel_display_init_nogem(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return 0;

    intel_init_pm(dev);
    display_ssc_sanity(dev);
    intel_pps_select_mmio_base(dev);
    // Failure is not fatal: load goes on without the adapters, and just a debug message records
    // it.
    if (int err = intel_gmbus_create_adapters(dev))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "GMBUS adapters not created (%d)\n", err);

    u32 pipes = display_pipe_count(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%d display pipe%s available.\n", static_cast<int>(pipes),
                     pipes > 1 ? "s" : "");

    // Walks pipe numbers rather than counting to the number of pipes, because the mask may have
    // holes: 0b1011 creates CRTCs for pipes 0, 1 and 3.
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        if (int err = intel_crtc_create(dev, static_cast<pipe>(p))) {
            // CRTCs created before the failing one are already on the mode configuration's list,
            // so its teardown destroys them. The global objects are released before it, as in
            // intel_display_remove_noirq.
            intel_gmbus_remove_adapters(dev);
            intel_global_objects_release(dev);
            drm_mode_config_teardown(&dev->drm);
            return err;
        }
    }
    display_planes_possible_crtcs(dev);

    intel_dpll_mgr_init(dev);
    display_fdi_and_cz_clocks(dev);
    intel_display_cdclk_state_from_hw(dev);
    intel_dpll_update_ref_clocks(dev);
    // A maximum that is already set is kept; it is worked out here only while still 0.
    if (!dev->max_cdclk_khz)
        intel_cdclk_update_max(dev);
    if (INTEL_INFO(dev)->display.has_hti)
        dev->display_core.hti_state = intel_de_read(dev, HDPORT_STATE);

    intel_vga_plane_off(dev);
    intel_pps_unlock_all_regs(dev);

    intel_outputs_setup(dev);
    intel_pch_reference_clock_setup(dev);
    drm_connectors_panels_first(&dev->drm);

    {
        // Reading out the hardware state needs the modeset locks held throughout, so the context
        // lives exactly as long as this block. It comes after the outputs are set up, since the
        // readout has to match running pipes to encoders and connectors.
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        if (!drm_modeset_lock_every_object(&dev->drm, &ctx))
            intel_modeset_setup_hw_state(dev, &ctx);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
    }

    intel_firmware_fb_takeover(dev);
    if (!INTEL_INFO(dev)->display.has_gmch && dev->display.program_final_wm)
        intel_watermarks_sanitise(dev);
    return 0;
}

int intel_display_init_final(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return 0;
    // A failed first commit is logged and does not fail the load; the overlay, hotplug and IPC
    // setup below run regardless, and the function returns 0.
    int ret = display_initial_commit(dev);
    if (ret)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial modeset failed, %d\n", ret);
    intel_overlay_setup(dev);
    intel_hpd_reset_stats_and_irqs(dev);
    intel_hpd_stop_polling(dev);
    intel_ipc_setup(dev);
    return 0;
}

void intel_display_register(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_opregion_start(dev);
    intel_audio_component_setup(dev);
    drm_output_poll_setup(&dev->drm);
}

void intel_display_unregister(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    // Audio and output polling stop before the outputs are disabled, so that polling does not
    // probe connectors while they are being shut down. The opregion, started first at
    // registration, goes last.
    intel_audio_component_teardown(dev);
    drm_output_poll_teardown(&dev->drm);
    if (dev->drm.mode_config.funcs)
        drm_atomic_helper_disable_all_on_unload(&dev->drm);
    intel_opregion_teardown(dev);
}

void intel_display_cdclk_state_from_hw(vyra_device* dev)
{
    intel_cdclk_read_hw(dev);
    intel_cdclk_dump(dev, &dev->cdclk.hw, "Current CDCLK");
    // The global state object exists only once intel_cdclk_state_init has run; without it just the
    // hardware copy is refreshed.
    if (!dev->cdclk.obj.state)
        return;
    intel_cdclk_global_state* state = to_intel_cdclk_state(dev->cdclk.obj.state);
    // Both the wanted and the programmed clock start from what the hardware runs now, so the next
    // commit compares against the real value and not one left from before load or suspend.
    state->logical = dev->cdclk.hw;
    state->actual = dev->cdclk.hw;
}

// ---------------------------------------------------------------------------
// Resume.

void intel_display_hw_init_if_present(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_display_cdclk_state_from_hw(dev);
}

void intel_display_restore_after_resume(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    drm_kms_atomic_state* state = dev->display_core.modeset_restore_state;
    // This function takes over the reference to the saved state. Clearing the field first means
    // that a failed restore leaves no pointer to a state dropped at the end.
    dev->display_core.modeset_restore_state = nullptr;
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    // -EDEADLK means another context holds a lock in conflicting order. Backing off drops the
    // locks held so far and waits for the contended one, after which the whole set is tried again;
    // any other error ends the loop.
    while ((ret = drm_modeset_lock_every_object(&dev->drm, &ctx)) == -EDEADLK)
        (void)drm_modeset_acquire_backoff(&ctx);
    if (!ret)
        ret = intel_display_restore_state(dev, state, &ctx);
    // Runs whether or not the restore succeeded, and before the locks are dropped.
    intel_ipc_setup(dev);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    if (ret)
        zuv_printk(KERN_ERR "[drm] *ERROR* Restoring old state failed with %i\n", ret);
    if (state)
        drm_atomic_state_put(state);
}

// ---------------------------------------------------------------------------
// Deferred freeing.

void intel_atomic_state_defer_free(vyra_device* dev, drm_kms_atomic_state* state)
{
    display_atomic_state* s = to_display_atomic_state(state);
    // One run of the work empties the whole list, so the work is queued only when the push asks
    // for it; states pushed while a run is still pending are picked up by that run.
    if (llist_push(&s->freed, &dev->display_core.free_list))
        queue_work_item(-1, system_wq, &dev->display_core.free_work);
}

void intel_atomic_free_deferred_states(vyra_device* dev)
{
    // Detaches the whole list in one step, so states pushed meanwhile start a new list and do not
    // disturb this walk.
    llist_link* link = llist_take_all(&dev->display_core.free_list);
    while (link) {
        // The link is embedded in the state, and the put below may free that state, so the next
        // pointer must be read first.
        llist_link* next = link->next;
        display_atomic_state* s = container_of(link, &display_atomic_state::freed);
        drm_atomic_state_put(&s->base);
        link = next;
    }
}

void intel_atomic_free_states_work(work_item* work)
{
    // Two steps lead from the work item to the device: free_work lies inside the display core,
    // which itself lies inside the device record.
    intel_display_core* core = container_of(work, &intel_display_core::free_work);
    intel_atomic_free_deferred_states(container_of(core, &vyra_device::display_core));
}

// ---------------------------------------------------------------------------
// Unload.

void intel_display_remove_flush(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_display_core* core = &dev->display_core;
    // The commit queues drain before the free work, because a finishing commit may still defer a
    // state. With the order swapped, such a state could land on the list after the flush and
    // trigger the warning below.
    if (core->flip_wq)
        workqueue_wait_idle(core->flip_wq);
    if (core->modeset_wq)
        workqueue_wait_idle(core->modeset_wq);
    flush_work(&core->free_work);
    vyra_warn_on(dev, !llist_empty(&core->free_list), "drm_WARN_ON(!llist_empty(&vyra->atomic_helper.free_list))");
}

void intel_display_remove_noirq(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    // Only DisplayPort connectors set up the retry work.
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
        work_item* retry = &to_driver_connector(c)->modeset_retry_work;
        // A null func means the item was never initialised and must not be cancelled. The
        // synchronous cancel also waits for a running handler, so none still uses the connector
        // when the mode configuration is torn down.
        if (retry->func)
            cancel_work_sync(retry);
    }
    intel_dp_mst_topologies_suspend(dev);
    intel_fbc_global_disable(dev);
    // Work on the shared system queue, the deferred state freeing included, may still refer to
    // display objects, so it has to finish before the global objects and the mode configuration
    // go.
    workqueue_wait_idle(system_wq);
    intel_global_objects_release(dev);
    drm_mode_config_teardown(&dev->drm);
    intel_overlay_cleanup(dev);
    // Removed after the mode configuration, so connectors that use an adapter for DDC are gone
    // first.
    intel_gmbus_remove_adapters(dev);
    intel_display_commit_queues_destroy(dev);
    intel_fbc_cleanup(dev);
}

void intel_display_remove_nogem(vyra_device* dev)
{
    // The same steps as display_noirq_unwind, so a resource added to one belongs in the other as
    // well.
    intel_dmc_fini(dev);
    intel_power_domains_unload(dev);
    intel_vga_client_unregister(dev);
    intel_bios_release_parsed_data(dev);
}

}  // namespace vmod
