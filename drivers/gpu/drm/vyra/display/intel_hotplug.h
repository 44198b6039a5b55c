// Hot-plug detection: the device's hot-plug state and what the interrupt
// code and the hot-plug processing call of each other. The interrupt code
// chooses the pin tables and fills the set-up hook; it collects the pins a
// hot-plug interrupt names (with their long pulses) and hands them to
// intel_hpd_handle_pin_irqs, whose works re-detect the connectors.
//
// The pin statistics, the pin and port masks and the polling flags changed
// from the interrupt path live under the interrupt-off section; the
// re-detect and poll-mode works walk the connectors under the mode
// configuration's mutex.
#pragma once

#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct digital_port;
struct driver_connector;
struct intel_encoder;
struct vyra_device;
enum intel_hotplug_result : s32;

// Pins 0 to 14: 0 none, 1 CRT, 2 and 3 SDVO B and C, 4 + port for the
// digital ports (9 to 14 the Type-C ports 1 to 6). Masks of pins are
// bit n = pin n.
inline constexpr int HPD_NUM_PINS = 15;
inline constexpr u32 HPD_PIN_CRT = 1;
inline constexpr u32 HPD_PIN_SDVO_B = 2;
inline constexpr u32 HPD_PIN_SDVO_C = 3;
inline constexpr u32 HPD_PIN_PORT_A = 4;
inline constexpr u32 HPD_PIN_TC1 = 9;

enum hpd_pin_state : u8 {
    HPD_ENABLED = 0,
    HPD_DISABLED = 1,
    HPD_MARK_DISABLED = 2,  // by a storm, until the re-detect work switches to polling
};

// Storm detection: a window of 100 ticks (1 s), 10 per long pulse and 1
// per short one; HPD comes back 2 minutes after a storm; a re-detect that
// asks for it is retried after 1 s.
inline constexpr u32 HPD_STORM_WINDOW = 100;
inline constexpr int HPD_STORM_LONG_WEIGHT = 10;
inline constexpr int HPD_STORM_SHORT_WEIGHT = 1;
inline constexpr u32 HPD_STORM_REENABLE_DELAY = 12000;
inline constexpr u32 HPD_RETRY_DELAY = 100;

// The device's `hotplug`.
struct hotplug_state {
    delayed_work_item redetect_work;
    // Each pin's bit in the CPU display's (or the GMCH port hot-plug's)
    // interrupt status, and in the PCH's; null: no such table.
    const u32* cpu_hpd_bits;
    const u32* pch_hpd_bits;
    struct {
        u32 window_start;  // jiffies
        int count;
        hpd_pin_state state;
    } pin_stats[HPD_NUM_PINS];
    u32 pending_pins;  // connectors to re-detect
    u32 retry_pins;    // re-detections that asked for a retry
    delayed_work_item storm_reenable_work;
    u32 long_pulse_ports;  // port masks waiting for the pulse work
    u32 short_pulse_ports;
    work_item pulse_work;
    work_item poll_mode_work;
    bool poll_fallback;          // connectors that use HPD are polled instead
    int storm_threshold;         // 0: no storm detection
    bool short_storm_detection;  // short pulses count towards storms
    bool disabled_pin_warned;
};

// The works of the hot-plug processing: set up at load, cancelled at
// suspend, shutdown and interrupt teardown.
void intel_hpd_setup_works(vyra_device* dev);
void intel_hotplug_cancel_works(vyra_device* dev);
// From the top halves (interrupt context or the polling thread): the pins
// that fired and those of them that saw a long pulse. Nothing for an empty
// pin mask.
void intel_hpd_handle_pin_irqs(vyra_device* dev, u32 pin_mask, u32 long_mask);

// Display initialisation, resume and after a GPU reset: every pin enabled
// with its counts cleared, and the hot-plug interrupts programmed again.
void intel_hpd_reset_stats_and_irqs(vyra_device* dev);
// Programs which pins may interrupt (display interrupts on, and a set-up
// hook for the platform).
void intel_hpd_call_irq_setup(vyra_device* dev);
// Connectors that use HPD are polled while the display is suspended or its
// power is off (start), and use HPD again after (stop).
void intel_hpd_start_polling(vyra_device* dev);
void intel_hpd_stop_polling(vyra_device* dev);

// A short pulse made up for the port, so that its pulse handler runs (the
// MST code has its sideband messages serviced this way).
void intel_hpd_fake_short_pulse(digital_port* dig_port);

// Mutes a pin while something else drives its lines (the CRT's load
// detection): true when the pin was enabled. Pin 0 is never muted.
bool intel_hpd_pin_mark_disabled(vyra_device* dev, int pin);
void intel_hpd_pin_mark_enabled(vyra_device* dev, int pin);

// The pin of a digital port (4 + port).
int intel_hpd_pin_of_port(vyra_device* dev, int port);

// The default hotplug_recheck hook: detects the connector again (the mode
// configuration's mutex held) and answers whether its epoch counter moved.
intel_hotplug_result intel_encoder_hotplug_redetect(intel_encoder* encoder, driver_connector* connector);

// A DP, eDP, HDMI or DDI encoder whose digital port has a pulse handler.
bool intel_hpd_encoder_has_pulse_hook(intel_encoder* encoder);

}  // namespace vmod
