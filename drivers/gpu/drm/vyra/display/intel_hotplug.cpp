// Hot-plug processing: the pins the interrupt code collects become work.
// Pulses on ports with a pulse handler go to that handler in the pulse work
// on "vyra-dp"; every other pin (and a pulse its handler leaves to us)
// re-detects its connectors in the re-detect work. Pins that interrupt too
// often are switched to polling for two minutes.
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/device.h>
#include <vantu/jiffies.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Valid only for the hotplug_state embedded in a vyra_device. The workers use it to get from their
// work item to the device.
vyra_device* hp_dev(hotplug_state* hp) { return container_of(hp, &vyra_device::hotplug); }

// A connector with no encoder yields 0, which hp_pin_valid rejects. A valid pin therefore also
// proves that connector->encoder is set, and the re-detect work relies on that when it uses the
// encoder unchecked.
int hp_connector_pin(driver_connector* connector)
{
    return connector->encoder ? connector->encoder->hpd_pin : 0;
}

// Pin 0 stands for "no pin", which is why the pin loops start at 1. The upper bound keeps the pin
// inside pin_stats, so check here before indexing or shifting by a pin.
bool hp_pin_valid(int pin) { return pin > 0 && pin < HPD_NUM_PINS; }

// Counts the pulse towards a storm; true when the pin is now marked.
bool hp_storm_count(vyra_device* dev, int pin, bool long_hpd)
{
    hotplug_state* hp = &dev->hotplug;
    auto& stats = hp->pin_stats[pin];
    // A threshold of 0 turns storm detection off. Short pulses count only where
    // short_storm_detection is set.
    if (!hp->storm_threshold || (!long_hpd && !hp->short_storm_detection))
        return false;
    const u32 now = zuv_jiffies;
    // A pulse outside the current window opens a new one with the count at 0 and is then counted
    // itself, so a lone pulse after a quiet spell leaves just its own weight.
    if (!time_after_eq(now, stats.window_start) || !time_before_eq(now, stats.window_start + HPD_STORM_WINDOW)) {
        stats.window_start = now;
        stats.count = 0;
    }
    stats.count += long_hpd ? HPD_STORM_LONG_WEIGHT : HPD_STORM_SHORT_WEIGHT;
    // The count must exceed the threshold; reaching it exactly is still no storm.
    // HPD_MARK_DISABLED is a halfway state: the interrupt path ignores the pin from now on, and
    // the re-detect work moves it to HPD_DISABLED when it switches a connector to polling.
    if (stats.count > hp->storm_threshold) {
        stats.state = HPD_MARK_DISABLED;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "HPD interrupt storm detected on PIN %d\n", pin);
        return true;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Received HPD interrupt on PIN %d - cnt: %d\n", pin, stats.count);
    return false;
}

// Storm pins' connectors that only use HPD are polled instead; the caller
// holds the interrupt-off section and the mode configuration's mutex, and
// starts polling when any switched.
bool hp_switch_storm_pins_to_polling(vyra_device* dev)
{
    hotplug_state* hp = &dev->hotplug;
    bool switched = false;
    drm_connector_iter iter;
    drm_connector_iter_start(&dev->drm, &iter);
    while (drm_kms_connector* base = drm_connector_iter_advance(&iter)) {
        driver_connector* connector = to_driver_connector(base);
        int pin = hp_connector_pin(connector);
        // The comparison with DRM_CONNECTOR_POLL_HPD is exact, so a connector that already has a
        // polling flag keeps its setting.
        if (base->polled != DRM_CONNECTOR_POLL_HPD || !hp_pin_valid(pin) ||
            hp->pin_stats[pin].state != HPD_MARK_DISABLED)
            continue;
        dev_print_info(&dev->pdev->dev,
                       "[drm] HPD interrupt storm detected on connector %s: switching from hotplug detection to "
                       "polling\n",
                       base->name);
        // HPD_DISABLED is the state intel_hpd_reenable_worker looks for when the storm delay ends.
        hp->pin_stats[pin].state = HPD_DISABLED;
        base->polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
        switched = true;
    }
    drm_connector_iter_finish(&iter);
    return switched;
}

// Takes the collected pins, moves storm pins to polling, then asks each affected connector's
// encoder to detect again. Detection runs under the mode configuration's mutex but outside the
// interrupt-off section, which covers only the shared masks and pin states.
void intel_hpd_hotplug_worker(work_item* work)
{
    hotplug_state* hp = container_of(to_delayed_work(work), &hotplug_state::redetect_work);
    vyra_device* dev = hp_dev(hp);
    u32 changed = 0, retry = 0;
    u32 events, retries;
    bool switched;
    {
        mutex_guard lock(&dev->drm.mode_config.mutex);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "running encoder hotplug functions\n");
        {
            irq_lock_guard irq;
            // Reading and clearing in one interrupt-off section loses no pin: one that arrives
            // during the detection below stays in pending_pins for the next run.
            events = hp->pending_pins;
            hp->pending_pins = 0;
            retries = hp->retry_pins;
            hp->retry_pins = 0;
            switched = hp_switch_storm_pins_to_polling(dev);
        }
        // Queueing may wake a worker: outside the interrupt-off section.
        if (switched) {
            drm_output_poll_enable(&dev->drm);
            requeue_delayed_work(0, system_wq, &hp->storm_reenable_work, HPD_STORM_REENABLE_DELAY);
        }

        drm_connector_iter iter;
        drm_connector_iter_start(&dev->drm, &iter);
        while (drm_kms_connector* base = drm_connector_iter_advance(&iter)) {
            driver_connector* connector = to_driver_connector(base);
            int pin = hp_connector_pin(connector);
            if (!hp_pin_valid(pin))
                continue;
            const u32 bit = 1u << pin;
            if (!((events | retries) & bit))
                continue;
            // A fresh event restarts the retry count even if a retry was also due; only a pure
            // retry raises it. An event followed by two retries gives 0, 1, 2.
            connector->hotplug_retries = (events & bit) ? 0 : connector->hotplug_retries + 1;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Connector %s (pin %i) received hotplug event. (retry %d)\n",
                             base->name, pin, connector->hotplug_retries);
            intel_encoder* encoder = connector->encoder;
            // Without a recheck hook the connector is not detected here, and its pin adds nothing
            // to changed or retry.
            if (!encoder->hotplug_recheck)
                continue;
            switch (encoder->hotplug_recheck(encoder, connector)) {
            case INTEL_HOTPLUG_CHANGED:
                changed |= bit;
                break;
            case INTEL_HOTPLUG_RETRY:
                retry |= bit;
                break;
            case INTEL_HOTPLUG_UNCHANGED:
                break;
            }
        }
        drm_connector_iter_finish(&iter);
    }
    // The notification is sent once for all changed pins, after the mutex has been released.
    if (changed)
        drm_output_hotplug_notify(&dev->drm);

    // A pin that changed through one connector needs no retry for another.
    retry &= ~changed;
    // With changed = 0x20 and retry = 0x30, only 0x10 is left to retry.
    if (retry) {
        {
            irq_lock_guard irq;
            hp->retry_pins |= retry;
        }
        requeue_delayed_work(0, system_wq, &hp->redetect_work, HPD_RETRY_DELAY);
    }
}

// Ends the polling period of storm pins: connectors get their own polled setting back, then the
// pins are enabled, then the interrupts are set up. A runtime power reference is held throughout
// because the last step programs the hardware.
void intel_hpd_reenable_worker(work_item* work)
{
    hotplug_state* hp = container_of(to_delayed_work(work), &hotplug_state::storm_reenable_work);
    vyra_device* dev = hp_dev(hp);
    (void)intel_rpm_get_ref(&dev->runtime_pm);
    {
        irq_lock_guard irq;
        drm_connector_iter iter;
        drm_connector_iter_start(&dev->drm, &iter);
        while (drm_kms_connector* base = drm_connector_iter_advance(&iter)) {
            driver_connector* connector = to_driver_connector(base);
            int pin = hp_connector_pin(connector);
            if (!hp_pin_valid(pin) || hp->pin_stats[pin].state != HPD_DISABLED)
                continue;
            if (base->polled != connector->polled)
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Reenabling HPD on connector %s\n", base->name);
            base->polled = connector->polled;
        }
        drm_connector_iter_finish(&iter);
        // The states change only after the connector walk, which selects by HPD_DISABLED. Enabling
        // a pin inside the walk would skip a second connector on the same pin.
        for (int pin = 1; pin < HPD_NUM_PINS; pin++)
            if (hp->pin_stats[pin].state == HPD_DISABLED)
                hp->pin_stats[pin].state = HPD_ENABLED;
        intel_hpd_call_irq_setup(dev);
    }
    intel_rpm_put_ref(&dev->runtime_pm);
}

// Encoders whose pulses go to their port's handler.
template <typename Fn>
void hp_for_each_pulse_encoder(vyra_device* dev, Fn fn)
{
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(base);
        // This check lets the callbacks convert the encoder to its digital port and call
        // hpd_pulse_handler without a null test.
        if (intel_hpd_encoder_has_pulse_hook(encoder))
            fn(encoder);
    }
}

// Runs the pulse handlers outside the interrupt-off section, on a private copy of the port masks.
// Pulses are collected by port, but what goes on to re-detection is collected by pin.
void intel_hpd_dig_port_worker(work_item* work)
{
    hotplug_state* hp = container_of(work, &hotplug_state::pulse_work);
    vyra_device* dev = hp_dev(hp);
    u32 long_ports, short_ports;
    {
        irq_lock_guard irq;
        long_ports = hp->long_pulse_ports;
        short_ports = hp->short_pulse_ports;
        hp->long_pulse_ports = 0;
        hp->short_pulse_ports = 0;
    }
    u32 unhandled = 0;
    hp_for_each_pulse_encoder(dev, [&](intel_encoder* encoder) {
        const u32 bit = 1u << encoder->port;
        if (!((long_ports | short_ports) & bit))
            return;
        digital_port* dig_port = intel_encoder_to_dig_port(encoder);
        // A return of 0 means the handler did not deal with the pulse. If long and short pulses
        // are both waiting for a port, the handler runs once, with long. It runs even when the
        // encoder has no valid pin; the result is then dropped.
        if (dig_port->hpd_pulse_handler(dig_port, (long_ports & bit) != 0) == 0 && hp_pin_valid(encoder->hpd_pin))
            unhandled |= 1u << encoder->hpd_pin;
    });
    if (!unhandled)
        return;
    {
        irq_lock_guard irq;
        // Added with OR because the interrupt path may have put other pins there while the
        // handlers ran.
        hp->pending_pins |= unhandled;
    }
    queue_delayed_work(0, system_wq, &hp->redetect_work, 0);
}

void intel_hpd_poll_init_worker(work_item* work)
{
    hotplug_state* hp = container_of(work, &hotplug_state::poll_mode_work);
    vyra_device* dev = hp_dev(hp);
    bool fallback;
    {
        mutex_guard lock(&dev->drm.mode_config.mutex);
        // Read when the work runs, not when it is queued, so the latest request counts: a start
        // followed by a stop before the work runs leaves fallback false.
        fallback = hp->poll_fallback;
        drm_connector_iter iter;
        drm_connector_iter_start(&dev->drm, &iter);
        while (drm_kms_connector* base = drm_connector_iter_advance(&iter)) {
            driver_connector* connector = to_driver_connector(base);
            if (!hp_connector_pin(connector))
                continue;
            // connector->polled is the setting the driver wants and base->polled the one in
            // effect. Copying first undoes an earlier fallback; the next test then overrides only
            // connectors that rely on HPD alone.
            base->polled = connector->polled;
            if (fallback && connector->polled == DRM_CONNECTOR_POLL_HPD)
                base->polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
        }
        drm_connector_iter_finish(&iter);
        if (fallback)
            drm_output_poll_enable(&dev->drm);
    }
    // Back on interrupts, one recheck of all outputs picks up changes that no interrupt reported
    // in the meantime. It runs after the mutex is released.
    if (!fallback)
        (void)drm_output_hpd_recheck_all(&dev->drm);
}

// Stores the wanted mode before queueing, so the work cannot run with the old value. The switch
// happens later in the work, not before this returns.
void hp_queue_poll_mode(vyra_device* dev, bool fallback)
{
    if (!HAS_DISPLAY(dev))
        return;
    {
        irq_lock_guard irq;
        dev->hotplug.poll_fallback = fallback;
    }
    queue_work_item(0, system_wq, &dev->hotplug.poll_mode_work);
}

}  // namespace

bool intel_hpd_encoder_has_pulse_hook(intel_encoder* encoder)
{
    // The type is tested first because only these encoders are converted to a digital port here.
    // Pins of other types go straight to re-detection.
    switch (encoder->type) {
    case INTEL_OUTPUT_DP:
    case INTEL_OUTPUT_EDP:
    case INTEL_OUTPUT_HDMI:
    case INTEL_OUTPUT_DDI:
        return intel_encoder_to_dig_port(encoder)->hpd_pulse_handler != nullptr;
    default:
        return false;
    }
}

// Must run before anything queues or cancels these works. Each worker finds its state through the
// member it is paired with here, and the two delayed works also go through to_delayed_work, so a
// changed pairing must be changed in the worker too.
void intel_hpd_setup_works(vyra_device* dev)
{
    hotplug_state* hp = &dev->hotplug;
    delayed_work_setup(&hp->redetect_work, intel_hpd_hotplug_worker);
    work_item_setup(&hp->pulse_work, intel_hpd_dig_port_worker);
    work_item_setup(&hp->poll_mode_work, intel_hpd_poll_init_worker);
    delayed_work_setup(&hp->storm_reenable_work, intel_hpd_reenable_worker);
}

// Drops the collected pins and waits for running works, so it may sleep. Pins reported later would
// queue work again, so their sources must be quiet first. Pin states are left alone: a storm pin
// whose re-enable work is cancelled stays disabled.
void intel_hotplug_cancel_works(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    hotplug_state* hp = &dev->hotplug;
    {
        irq_lock_guard irq;
        hp->long_pulse_ports = 0;
        hp->short_pulse_ports = 0;
        hp->pending_pins = 0;
        hp->retry_pins = 0;
    }
    // The order follows who queues whom: the pulse work queues the re-detect work, which queues
    // the storm re-enable work. Cancelling the re-detect work first would let a running pulse work
    // queue it again.
    cancel_work_sync(&hp->pulse_work);
    cancel_delayed_work_sync(&hp->redetect_work);
    cancel_work_sync(&hp->poll_mode_work);
    cancel_delayed_work_sync(&hp->storm_reenable_work);
}

// Sorts reported pins in two passes. The first goes over encoders and records pulses for their
// handlers; the second goes over pins, sends the rest to re-detection and counts storms. In both
// masks bit n stands for pin n.
void intel_hpd_handle_pin_irqs(vyra_device* dev, u32 pin_mask, u32 long_mask)
{
    if (!pin_mask)
        return;
    hotplug_state* hp = &dev->hotplug;
    bool queue_pulse = false, queue_redetect = false, storm = false;
    {
        irq_lock_guard irq;
        // These local masks are by pin, while the ones in hotplug_state are by port. A long pulse
        // on pin 5 of port 1 sets bit 5 here and bit 1 in long_pulse_ports.
        u32 long_pins = 0, short_pins = 0;
        hp_for_each_pulse_encoder(dev, [&](intel_encoder* encoder) {
            const int pin = encoder->hpd_pin;
            if (!hp_pin_valid(pin) || !(pin_mask & (1u << pin)))
                return;
            const bool long_hpd = long_mask & (1u << pin);
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "digital hpd on [ENCODER:%d:%s] - %s\n",
                             encoder->base.base.id, encoder->base.name, long_hpd ? "long" : "short");
            queue_pulse = true;
            if (long_hpd) {
                long_pins |= 1u << pin;
                hp->long_pulse_ports |= 1u << encoder->port;
            } else {
                short_pins |= 1u << pin;
                hp->short_pulse_ports |= 1u << encoder->port;
            }
        });

        for (int pin = 1; pin < HPD_NUM_PINS; pin++) {
            const u32 bit = 1u << pin;
            if (!(pin_mask & bit))
                continue;
            if (hp->pin_stats[pin].state == HPD_DISABLED) {
                // A GMCH's hot-plug status can report a masked pin.
                if (!INTEL_INFO(dev)->display.has_gmch && !hp->disabled_pin_warned) {
                    hp->disabled_pin_warned = true;
                    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                                  "Received HPD interrupt on pin %d although disabled\n", pin);
                }
                continue;
            }
            // What remains here is HPD_MARK_DISABLED: the storm is already known and waits for the
            // re-detect work.
            if (hp->pin_stats[pin].state != HPD_ENABLED)
                continue;
            // A pin without a pulse handler counts as a long pulse whatever long_mask says, so it
            // counts towards a storm even when short pulses do not.
            bool long_hpd = true;
            if ((long_pins | short_pins) & bit) {
                long_hpd = long_pins & bit;
            } else {
                hp->pending_pins |= bit;
                queue_redetect = true;
            }
            if (hp_storm_count(dev, pin, long_hpd)) {
                // The storm pin itself is not re-detected for this event, but the work is still
                // queued because it makes the switch to polling.
                hp->pending_pins &= ~bit;
                storm = true;
                queue_redetect = true;
            }
        }
        // The storm pin stops interrupting.
        if (storm)
            intel_hpd_call_irq_setup(dev);
    }
    if (queue_pulse)
        queue_work_item(0, dev->dp_work_queue ? dev->dp_work_queue : system_wq, &hp->pulse_work);
    if (queue_redetect)
        queue_delayed_work(0, system_wq, &hp->redetect_work, 0);
}

// Does nothing while display interrupts are off or the platform has no setup hook. The callers
// here hold the interrupt-off section and update the pin states beforehand.
void intel_hpd_call_irq_setup(vyra_device* dev)
{
    if (dev->irq.display_irqs_on && dev->display.hotplug_irq_setup)
        dev->display.hotplug_irq_setup(dev);
}

// Enables every pin, including those a storm had disabled, and then sets up the interrupts.
// Connectors already switched to polling keep base->polled; the poll mode work is what rewrites
// it.
void intel_hpd_reset_stats_and_irqs(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    for (int pin = 1; pin < HPD_NUM_PINS; pin++) {
        dev->hotplug.pin_stats[pin].count = 0;
        dev->hotplug.pin_stats[pin].state = HPD_ENABLED;
    }
    irq_lock_guard irq;
    intel_hpd_call_irq_setup(dev);
}

void intel_hpd_start_polling(vyra_device* dev) { hp_queue_poll_mode(dev, true); }

void intel_hpd_stop_polling(vyra_device* dev) { hp_queue_poll_mode(dev, false); }

// Makes the port's handler run as if a short pulse had arrived, without storm counting. If a long
// pulse is waiting for the same port, the handler sees long instead.
void intel_hpd_fake_short_pulse(digital_port* dig_port)
{
    vyra_device* dev = encoder_device(&dig_port->encoder);
    {
        irq_lock_guard irq;
        dev->hotplug.short_pulse_ports |= 1u << dig_port->encoder.port;
    }
    queue_work_item(0, dev->dp_work_queue ? dev->dp_work_queue : system_wq, &dev->hotplug.pulse_work);
}

// Returns true only if this call took the pin from enabled to disabled. A caller should enable the
// pin again only after true; otherwise it could undo a storm's marking. Only the state changes,
// not the interrupt setup.
bool intel_hpd_pin_mark_disabled(vyra_device* dev, int pin)
{
    if (!hp_pin_valid(pin))
        return false;
    irq_lock_guard irq;
    if (dev->hotplug.pin_stats[pin].state != HPD_ENABLED)
        return false;
    dev->hotplug.pin_stats[pin].state = HPD_DISABLED;
    return true;
}

void intel_hpd_pin_mark_enabled(vyra_device* dev, int pin)
{
    if (!hp_pin_valid(pin))
        return;
    irq_lock_guard irq;
    dev->hotplug.pin_stats[pin].state = HPD_ENABLED;
}

// Ports map to consecutive pins: port 0 gives HPD_PIN_PORT_A, port 2 the pin two above it. The
// port is not range-checked.
int intel_hpd_pin_of_port(vyra_device*, int port) { return static_cast<int>(HPD_PIN_PORT_A) + port; }

// Detects the connector again and reports whether anything changed; it never asks for a retry. The
// caller must hold the mode configuration's mutex, as the re-detect work does; a violation only
// warns.
intel_hotplug_result intel_encoder_hotplug_redetect(intel_encoder* encoder, driver_connector* connector)
{
    vyra_device* dev = encoder_device(encoder);
    drm_kms_connector* base = &connector->base;
    vyra_warn_on(dev, !mutex_is_locked(&dev->drm.mode_config.mutex),
                 "drm_WARN_ON(!mutex_is_locked(&dev->mode_config.mutex))");
    const drm_connector_status old_status = base->status;
    // Saved before detection, which can advance the counter. Comparing epochs rather than statuses
    // also catches a change that leaves the status as it was, such as another monitor on a
    // connector that still reads connected.
    const u64 old_epoch = base->epoch_counter;
    base->status = static_cast<drm_connector_status>(drm_connector_detect_status(base, nullptr, false));
    if (old_epoch == base->epoch_counter)
        return INTEL_HOTPLUG_UNCHANGED;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[CONNECTOR:%d:%s] status updated from %s to %s (epoch counter %llu->%llu)\n", base->base.id,
                     base->name, drm_connector_status_text(old_status), drm_connector_status_text(base->status),
                     static_cast<unsigned long long>(old_epoch), static_cast<unsigned long long>(base->epoch_counter));
    return INTEL_HOTPLUG_CHANGED;
}

}  // namespace vmod
