// Output probing and polling: detection, fill modes, the output poll work,
// the hot-plug notification and the rechecks after hot-plug interrupts.
#include <drm/drm_bridge.h>
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_sysfs.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Finds out what is connected to each output, builds its list of usable modes and reports changes.
// A detection moves the connector's epoch counter when the status differs, and the callers compare
// that counter before and after to decide on a notification. Changes arrive by three routes: the
// periodic poll work, the rechecks after hot-plug interrupts, and a mode probe, which only sets
// delayed_event and leaves the sending to the poll work. Connector status is updated under
// mode_config.mutex, while detection also needs connection_mutex with its back-off and retry rule.
#define probe_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

// The global polling switch; nothing turns it off on this host.
bool output_poll_switch = true;

// A warning of the device: the report, then driver label, device name and
// what failed.
void warn_device(drm_dev* dev, int line, const char* what)
{
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "%s %s: %s\n", device_driver_label(dev->dev), device_name(dev->dev),
             what);
}

// The helper hook that knows the lock context comes first, then the plain one; a connector with
// neither counts as connected. The result may be a negative error, such as -EDEADLK from
// detect_ctx, so callers test it before storing it as a status.
int hook_detect(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force)
{
    const drm_kms_connector_helper_ops* helper = connector->helper_private;
    if (helper && helper->detect_ctx)
        return helper->detect_ctx(connector, ctx, force);
    if (connector->funcs->detect)
        return connector->funcs->detect(connector, force);
    return connector_status_connected;
}

// Detection for callers without a lock context. It retries on deadlock by itself and turns other
// errors into unknown, so the result can be stored as a status directly.
int drm_connector_detect_own_ctx(drm_kms_connector* connector, bool force)
{
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    for (;;) {
        ret = drm_modeset_take_lock(&connector->dev->mode_config.connection_mutex, &ctx);
        if (!ret)
            ret = hook_detect(connector, &ctx, force);
        if (ret != -EDEADLK)
            break;
        // Drops the locks held so far and waits for the contended one. Without this, the next
        // round would meet the same deadlock.
        drm_modeset_acquire_backoff(&ctx);
    }
    if (ret < 0) {
        WARN_ON(1);
        ret = connector_status_unknown;
    }
    // Compares with the status still stored in the connector, which the caller replaces only
    // afterwards. A change from disconnected to connected thus moves the counter by one here.
    if (ret != connector->status)
        connector->epoch_counter++;
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return ret;
}

// Detects again and stores the result; whether the epoch counter moved.
// The caller holds mode_config.mutex.
bool drm_connector_recheck_status(drm_kms_connector* connector)
{
    drm_dev* dev = connector->dev;
    if (!(connector->polled & DRM_CONNECTOR_POLL_HPD))
        warn_device(dev, __LINE__, "drm_WARN_ON(!(connector->polled & (1 << 0)))");
    if (!mutex_is_locked(&dev->mode_config.mutex))
        warn_device(dev, __LINE__, "drm_WARN_ON(!mutex_is_locked(&dev->mode_config.mutex))");

    drm_connector_status old_status = connector->status;
    // Saved before detection, since the counter is the signal for a change. A hook that moves it
    // itself reports a change even when the status stays the same.
    u64 old_epoch = connector->epoch_counter;
    connector->status = static_cast<drm_connector_status>(drm_connector_detect_status(connector, nullptr, false));
    if (old_epoch == connector->epoch_counter) {
        probe_dbg("[CONNECTOR:%d:%s] Same epoch counter %llu\n", connector->base.id, connector->name,
                  static_cast<unsigned long long>(connector->epoch_counter));
        return false;
    }
    probe_dbg("[CONNECTOR:%d:%s] status updated from %s to %s\n", connector->base.id, connector->name,
              drm_connector_status_text(old_status), drm_connector_status_text(connector->status));
    probe_dbg("[CONNECTOR:%d:%s] Changed epoch counter %llu => %llu\n", connector->base.id, connector->name,
              static_cast<unsigned long long>(old_epoch), static_cast<unsigned long long>(connector->epoch_counter));
    return true;
}

// ---------------------------------------------------------------------------
// Mode validation.

drm_mode_status check_flags(const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    if ((mode->flags & DRM_MODE_FLAG_INTERLACE) && !connector->interlace_allowed)
        return MODE_NO_INTERLACE;
    if ((mode->flags & DRM_MODE_FLAG_DBLSCAN) && !connector->doublescan_allowed)
        return MODE_NO_DBLESCAN;
    if ((mode->flags & DRM_MODE_FLAG_3D_MASK) && !connector->stereo_allowed)
        return MODE_NO_STEREO;
    return MODE_OK;
}

// The return value carries a failure of the check itself, such as a lock deadlock, and *status
// carries the verdict on the mode. Without a hook the mode passes.
int drm_connector_mode_valid_hook(drm_kms_connector* connector, drm_kms_mode* mode, drm_kms_acquire_ctx* ctx,
                                  drm_mode_status* status)
{
    const drm_kms_connector_helper_ops* helper = connector->helper_private;
    *status = MODE_OK;
    if (helper && helper->mode_valid_ctx)
        return helper->mode_valid_ctx(connector, mode, ctx, status);
    if (helper && helper->mode_valid)
        *status = helper->mode_valid(connector, mode);
    return 0;
}

drm_kms_bridge* probe_first_bridge(drm_kms_encoder* encoder)
{
    // On an empty list, next points back at the list head, and container_of would turn that into a
    // bridge that does not exist.
    if (list_empty(&encoder->bridge_chain))
        return nullptr;
    return container_of(encoder->bridge_chain.next, &drm_kms_bridge::chain_node);
}

// The connector's own check, then the first encoder (with its bridges) and
// CRTC pair that takes the mode; the last status seen when none does.
int validate_pipeline(drm_kms_connector* connector, drm_kms_mode* mode, drm_kms_acquire_ctx* ctx,
                      drm_mode_status* status)
{
    drm_dev* dev = connector->dev;
    int ret = drm_connector_mode_valid_hook(connector, mode, ctx, status);
    // An error or a refusal by the connector ends the search, as no encoder could make up for it.
    if (ret || *status != MODE_OK)
        return ret;
    for (drm_kms_encoder* encoder : drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head)) {
        if (!(connector->possible_encoders & drm_encoder_mask(encoder)))
            continue;
        const drm_kms_encoder_helper_ops* ehelper = encoder->helper_private;
        *status = ehelper && ehelper->mode_valid ? ehelper->mode_valid(encoder, mode) : MODE_OK;
        // One encoder's refusal is not final, so the search goes on and a later encoder may
        // overwrite the status.
        if (*status != MODE_OK)
            continue;
        *status = drm_bridge_chain_validate_mode(probe_first_bridge(encoder), &connector->display_info, mode);
        if (*status != MODE_OK)
            continue;
        for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
            if (!(encoder->possible_crtcs & drm_crtc_mask(crtc)))
                continue;
            const drm_kms_crtc_helper_ops* chelper = crtc->helper_private;
            *status = chelper && chelper->mode_valid ? chelper->mode_valid(crtc, mode) : MODE_OK;
            // One CRTC that accepts the mode is enough; which one will drive it is not decided
            // here.
            if (*status == MODE_OK)
                return 0;
        }
    }
    // Reached when no pair accepted the mode. If no encoder matched the connector's mask, *status
    // is still the MODE_OK of the connector's own check.
    return 0;
}

// The command-line mode: a probed mode of its size (and refresh) becomes
// user-defined, else a mode built from it joins the probed ones. How many
// modes were added.
int add_cmdline_mode(drm_kms_connector* connector)
{
    const drm_kms_cmdline_mode* cmdline = &connector->cmdline_mode;
    if (!cmdline->specified)
        return 0;
    for (list_head* pos = connector->probed_modes.next; pos != &connector->probed_modes; pos = pos->next) {
        drm_kms_mode* mode = container_of(pos, &drm_kms_mode::head);
        if (mode->hdisplay != cmdline->width || mode->vdisplay != cmdline->height)
            continue;
        // The refresh rate counts only if the command line named one; otherwise the first probed
        // mode of the right size is taken.
        if (cmdline->refresh_specified && drm_mode_refresh_hz(mode) != cmdline->refresh_hz)
            continue;
        mode->type |= DRM_MODE_TYPE_USERDEF;
        return 0;
    }
    drm_kms_mode* mode = drm_mode_from_cmdline(connector->dev, cmdline);
    // A mode that cannot be built adds nothing, and the probe goes on with the others.
    if (!mode)
        return 0;
    drm_connector_add_probed_mode(connector, mode);
    return 1;
}

// ---------------------------------------------------------------------------
// Output polling.

void drm_output_poll_work_fn(work_item* work);

void arm_poll_work(drm_dev* dev, u32 delay)
{
    queue_delayed_work(-1, system_wq, &dev->mode_config.output_poll_work, delay);
}

void drm_output_poll_work_fn(work_item* work)
{
    // The work item is embedded in mode_config, which is embedded in the device, so two steps
    // outwards reach the device without a stored pointer.
    mode_config* config = container_of(to_delayed_work(work), &mode_config::output_poll_work);
    drm_dev* dev = container_of(config, &drm_dev::mode_config);
    if (!config->poll_enabled)
        return;

    // Takes over a notification owed by drm_connector_probe_modes. It is sent at the end even when
    // the mutex is busy and no connector gets checked in this round.
    bool changed = config->delayed_event;
    config->delayed_event = false;
    bool repoll = false;
    if (!output_poll_switch)
        goto out;
    // Never wait for the mutex: a long mode set holds it, so try again next
    // period.
    if (!zuv_mutex_try_acquire(&config->mutex)) {
        repoll = true;
        goto out;
    }
    {
        drm_connector_iter iter;
        drm_connector_iter_start(dev, &iter);
        while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
            // A forced connector has its status set by the user, and detection would overwrite it.
            if (connector->force)
                continue;
            // Only a connector whose sole flag is HPD is skipped here; one with HPD and CONNECT
            // together is still polled.
            if (!connector->polled || connector->polled == DRM_CONNECTOR_POLL_HPD)
                continue;
            // A connected output needs polling only if its unplugging has to be found that way.
            // With CONNECT alone, it is checked again once it is disconnected.
            if (connector->status == connector_status_connected &&
                !(connector->polled & DRM_CONNECTOR_POLL_DISCONNECT))
                continue;
            // Set before the detection, so one connector that still needs polling keeps the work
            // going whether or not its status changed.
            repoll = true;
            drm_connector_status old_status = connector->status;
            u64 old_epoch = connector->epoch_counter;
            // Not forced, so drivers may skip disruptive checks.
            connector->status =
                static_cast<drm_connector_status>(drm_connector_detect_status(connector, nullptr, false));
            // An unmoved counter means that detection found nothing new, so this connector causes
            // no notification.
            if (old_epoch == connector->epoch_counter)
                continue;
            // A forced probe would find the real state again: never flip
            // between it and unknown.
            if (connector->status == connector_status_unknown) {
                connector->status = old_status;
                continue;
            }
            probe_dbg("[CONNECTOR:%d:%s] status updated from %s to %s\n", connector->base.id, connector->name,
                      drm_connector_status_text(old_status), drm_connector_status_text(connector->status));
            probe_dbg("[CONNECTOR:%d:%s] epoch counter %llu -> %llu\n", connector->base.id, connector->name,
                      static_cast<unsigned long long>(old_epoch),
                      static_cast<unsigned long long>(connector->epoch_counter));
            changed = true;
        }
        drm_connector_iter_finish(&iter);
    }
    // Nothing polls any more: the next enable (a connector moved to
    // polling) arms the work again.
    if (!repoll)
        config->poll_running = false;
    zuv_mutex_release(&config->mutex);

out:
    // Sent after the mutex is released, so the hooks and clients it reaches do not run under it.
    if (changed)
        drm_output_hotplug_notify(dev);
    // The work arms itself again for each further period; without this call polling would stop
    // after one round.
    if (repoll)
        arm_poll_work(dev, DRM_OUTPUT_POLL_PERIOD);
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection.

int drm_connector_detect_status(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force)
{
    // Without a context the call handles lock retries itself. With one it may return -EDEADLK, and
    // the caller then has to back off and start over, because only the caller knows which other
    // locks the context holds.
    if (!ctx)
        return drm_connector_detect_own_ctx(connector, force);
    int ret = drm_modeset_take_lock(&connector->dev->mode_config.connection_mutex, ctx);
    if (ret)
        return ret;
    ret = hook_detect(connector, ctx, force);
    // Also runs when the hook returned an error, which differs from the stored status as well. The
    // caller stores the new status, not this function.
    if (ret != connector->status)
        connector->epoch_counter++;
    return ret;
}

// ---------------------------------------------------------------------------
// Fill modes.

int drm_connector_probe_modes(drm_kms_connector* connector, u32 max_width, u32 max_height)
{
    drm_dev* dev = connector->dev;
    mode_config* config = &dev->mode_config;
    WARN_ON(!mutex_is_locked(&config->mutex));
    probe_dbg("[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);

    drm_kms_acquire_ctx ctx;
    // One context covers detection and mode validation, so hooks in both can take further locks
    // and all of them are released together.
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int count = 0;
    bool verbose_prune = true;

// Reached again after each back-off. Everything below has to bear being repeated: the modes are
// marked stale anew, and count is assigned afresh before it is added to.
retry:
    {
        int ret = drm_modeset_take_lock(&config->connection_mutex, &ctx);
        if (ret == -EDEADLK) {
            drm_modeset_acquire_backoff(&ctx);
            goto retry;
        }
        WARN_ON(ret);
    }

    // Modes that this probe does not find again keep MODE_STALE, are passed over by the validation
    // loop and go away at the pruning step.
    for (list_head* pos = connector->modes.next; pos != &connector->modes; pos = pos->next)
        container_of(pos, &drm_kms_mode::head)->status = MODE_STALE;

    {
        drm_connector_status old_status = connector->status;
        if (connector->force) {
            // Both forced-on values count as connected and any other non-zero value as
            // disconnected, without asking the hardware.
            connector->status = connector->force == DRM_FORCE_ON || connector->force == DRM_FORCE_ON_DIGITAL
                                    ? connector_status_connected
                                    : connector_status_disconnected;
            if (connector->funcs->force)
                connector->funcs->force(connector);
        } else {
            // force is true here, unlike in the poll work, so drivers may run their more
            // disruptive checks.
            int ret = drm_connector_detect_status(connector, &ctx, true);
            if (ret == -EDEADLK) {
                drm_modeset_acquire_backoff(&ctx);
                goto retry;
            }
            // Only -EDEADLK leads to a retry. Any other negative value would not be a valid
            // status, so it is reported and replaced by unknown.
            if (ret < 0) {
                WARN(1, "Invalid return value %i for connector detection\n", ret);
                ret = connector_status_unknown;
            }
            connector->status = static_cast<drm_connector_status>(ret);
        }

        if (old_status != connector->status) {
            probe_dbg("[CONNECTOR:%d:%s] status updated from %s to %s\n", connector->base.id, connector->name,
                      drm_connector_status_text(old_status), drm_connector_status_text(connector->status));
            // The notification may not run under these locks: the poll
            // work sends it, at once.
            config->delayed_event = true;
            // Before polling is set up the work item must not be queued. The flag stays set, and
            // drm_output_poll_enable picks it up later.
            if (config->poll_enabled)
                requeue_delayed_work(-1, system_wq, &config->output_poll_work, 0);
        }
    }

    // Re-enable polling when the global switch changed since polling last
    // saw it. The copy is not the running flag: a pause for suspend or
    // shutdown holds across probes, and a probe before set-up marks
    // nothing as running.
    if (config->poll_enabled && config->poll_switch_seen != output_poll_switch)
        drm_output_poll_enable(dev);
    config->poll_switch_seen = output_poll_switch;

    if (connector->status == connector_status_disconnected) {
        probe_dbg("[CONNECTOR:%d:%s] disconnected\n", connector->base.id, connector->name);
        // Clears the property data of the display that was there before. With no display there are
        // no new modes, so the stale ones are pruned without the verbose setting.
        drm_connector_set_edid_blob(connector, nullptr);
        verbose_prune = false;
        goto prune;
    }

    {
        const drm_kms_connector_helper_ops* helper = connector->helper_private;
        count = helper && helper->get_modes ? helper->get_modes(connector) : 0;
        // The sources are tried in turn, each only if the one before gave nothing: the driver's
        // get_modes, then an EDID override for a connected output, then standard modes with the
        // limits 1024 and 768 for a connected or unknown one.
        if (count == 0 && connector->status == connector_status_connected)
            count = drm_edid_override_add_modes(connector);
        if (count == 0 && (connector->status == connector_status_connected ||
                           connector->status == connector_status_unknown))
            count = drm_connector_add_dmt_modes(connector, 1024, 768);
        // Added whatever the other sources gave, so a command-line mode can be the only one.
        count += add_cmdline_mode(connector);
        if (count == 0)
            goto prune;
    }

    drm_connector_merge_probed_modes(connector);

    for (list_head* pos = connector->modes.next; pos != &connector->modes; pos = pos->next) {
        drm_kms_mode* mode = container_of(pos, &drm_kms_mode::head);
        // Each check below runs only while the status is still MODE_OK, so a refused mode keeps
        // the reason of the first check that failed.
        if (mode->status != MODE_OK)
            continue;
        mode->status = drm_mode_check(dev, mode);
        if (mode->status == MODE_OK)
            mode->status = drm_mode_check_size(mode, static_cast<int>(max_width), static_cast<int>(max_height));
        if (mode->status == MODE_OK)
            mode->status = check_flags(connector, mode);
        if (mode->status == MODE_OK) {
            drm_mode_status status = MODE_OK;
            // Comes after the cheaper checks, since it walks encoders, bridges and CRTCs and may
            // need more locks.
            int ret = validate_pipeline(connector, mode, &ctx, &status);
            if (ret) {
                probe_dbg("drm_mode_validate_pipeline failed: %d\n", ret);
                if (ret == -EDEADLK) {
                    // The back-off drops connection_mutex too, so the connector's state may have
                    // changed and the probe starts over instead of resuming at this mode.
                    drm_modeset_acquire_backoff(&ctx);
                    goto retry;
                }
                static bool warned;
                if (!warned) {
                    warned = true;
                    warn_device(dev, __LINE__, "drm_WARN_ON_ONCE(ret != -35)");
                }
                // A failed check says nothing about the mode itself, so the mode is refused
                // instead of being offered without a verdict.
                status = MODE_ERROR;
            }
            mode->status = status;
        }
        if (mode->status == MODE_OK)
            mode->status = drm_mode_check_ycbcr420(mode, connector);
    }

prune:
    // Removes modes whose status is not MODE_OK, including those still marked stale from the start
    // of the probe.
    drm_mode_list_prune(dev, &connector->modes, verbose_prune);
    // The modeset locks can go before the sorting, as the caller still holds mode_config.mutex.
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);

    // Returns 0 even if count is positive, which happens when every reported mode was refused.
    if (list_empty(&connector->modes))
        return 0;
    drm_mode_list_sort(&connector->modes);
    probe_dbg("[CONNECTOR:%d:%s] probed modes :\n", connector->base.id, connector->name);
    for (list_head* pos = connector->modes.next; pos != &connector->modes; pos = pos->next) {
        drm_kms_mode* mode = container_of(pos, &drm_kms_mode::head);
        drm_mode_compute_crtc_timings(mode, CRTC_INTERLACE_HALVE_V);
        drm_mode_log_modeline(mode);
    }
    // This is the number the mode sources reported, counted before merging and pruning, so it can
    // differ from the length of the list.
    return count;
}

// ---------------------------------------------------------------------------
// Polling.

void drm_output_poll_setup(drm_dev* dev)
{
    // The work item and poll_enabled have to be ready before drm_output_poll_enable, which returns
    // with a warning when the flag is unset and may otherwise queue the work.
    delayed_work_setup(&dev->mode_config.output_poll_work, drm_output_poll_work_fn);
    dev->mode_config.poll_enabled = true;
    drm_output_poll_enable(dev);
}

void drm_output_poll_enable(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    if (!config->poll_enabled) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_device(dev, __LINE__, "drm_WARN_ON_ONCE(!dev->mode_config.poll_enabled)");
        }
        return;
    }
    // Recorded before the early return below, so that the next probe does not mistake the current
    // switch value for a change.
    config->poll_switch_seen = output_poll_switch;
    // Work that is already running arms itself, so a second enable has nothing to do.
    if (!output_poll_switch || config->poll_running)
        return;

    bool poll = false;
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    // HPD alone does not start the work, because such connectors report changes through the
    // recheck functions.
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        if (connector->polled & (DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT))
            poll = true;
    drm_connector_iter_finish(&iter);

    u32 delay = DRM_OUTPUT_POLL_PERIOD;
    if (config->delayed_event) {
        // The owed notification goes out soon, whether or not anything
        // polls.
        poll = true;
        delay = DRM_OUTPUT_POLL_OWED_DELAY;
    }
    // Running only when armed: with nothing to poll, a later enable must
    // still start it.
    if (poll) {
        arm_poll_work(dev, delay);
        config->poll_running = true;
    }
}

// Pauses polling but leaves poll_enabled set, so drm_output_poll_enable can start it again.
void drm_output_poll_disable(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    if (!config->poll_enabled) {
        warn_device(dev, __LINE__, "drm_WARN_ON(!dev->mode_config.poll_enabled)");
        return;
    }
    // Waits for a running work function to end, so this must not be called from the work itself;
    // drm_output_poll_is_current_work lets a caller find out.
    cancel_delayed_work_sync(&config->output_poll_work);
    config->poll_running = false;
}

void drm_output_poll_teardown(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    if (!config->poll_enabled)
        return;
    // Cleared before the cancel, so a probe that comes later no longer queues the work. The early
    // return above makes a second teardown harmless.
    config->poll_enabled = false;
    cancel_delayed_work_sync(&config->output_poll_work);
    config->poll_running = false;
}

bool drm_output_poll_is_current_work()
{
    // Outside a work item the current item is null. Comparing the function and not the item makes
    // this true for the poll work of any device.
    work_item* work = current_work_item();
    return work && work->func == drm_output_poll_work_fn;
}

// ---------------------------------------------------------------------------
// Notification and rechecks.

void drm_output_hotplug_notify(drm_dev* dev)
{
    // User space gets its event first, then the driver's optional hook runs, and the device's
    // clients come last.
    drm_sysfs_send_hotplug(dev);
    if (dev->mode_config.funcs && dev->mode_config.funcs->output_poll_changed)
        dev->mode_config.funcs->output_poll_changed(dev);
    drm_device_clients_hotplug(dev);
}

bool drm_connector_hpd_recheck(drm_kms_connector* connector)
{
    drm_dev* dev = connector->dev;
    bool changed;
    {
        // The inner scope ends the lock before the notification, so hooks and clients that need
        // mode_config.mutex can take it.
        mutex_guard lock(&dev->mode_config.mutex);
        changed = drm_connector_recheck_status(connector);
    }
    if (changed) {
        drm_output_hotplug_notify(dev);
        probe_dbg("[CONNECTOR:%d:%s] Sent hotplug event\n", connector->base.id, connector->name);
    }
    return changed;
}

bool drm_output_hpd_recheck_all(drm_dev* dev)
{
    // Does nothing before drm_output_poll_setup and after the teardown.
    if (!dev->mode_config.poll_enabled)
        return false;
    bool changed = false;
    {
        mutex_guard lock(&dev->mode_config.mutex);
        drm_connector_iter iter;
        drm_connector_iter_start(dev, &iter);
        while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
            // The result is combined with |=, so every HPD connector is rechecked even after the
            // first change, and several changes lead to a single notification.
            if (connector->polled & DRM_CONNECTOR_POLL_HPD)
                changed |= drm_connector_recheck_status(connector);
        }
        drm_connector_iter_finish(&iter);
    }
    if (changed) {
        drm_output_hotplug_notify(dev);
        probe_dbg("Sent hotplug event\n");
    }
    return changed;
}

}  // namespace vmod
