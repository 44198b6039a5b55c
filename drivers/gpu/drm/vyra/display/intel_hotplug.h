// Hot-plug detection: the device's hot-plug state and what the interrupt
// code and the hot-plug processing call of each other. The interrupt code
// chooses the pin tables and fills the set-up hook; it collects the pins a
// hot-plug interrupt names (with their long pulses) and hands them to
// intel_hpd_handle_pin_irqs, whose works re-detect the connectors.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// Pins 0 to 14: 0 none, 1 CRT, 2 and 3 SDVO B and C, 4 + port for the
// digital ports (9 to 14 the Type-C ports 1 to 6). Masks of pins are
// bit n = pin n.
inline constexpr int HPD_NUM_PINS = 15;
inline constexpr u32 HPD_PIN_CRT = 1;
inline constexpr u32 HPD_PIN_PORT_A = 4;
inline constexpr u32 HPD_PIN_TC1 = 9;

enum hpd_pin_state : u8 {
    HPD_ENABLED = 0,
    HPD_DISABLED = 1,
    HPD_MARK_DISABLED = 2,  // by a storm, until the interrupts are set up again
};

// The device's `hotplug`.
struct hotplug_state {
    // Each pin's bit in the CPU display's (or the GMCH port hot-plug's)
    // interrupt status, and in the PCH's; null: no such table.
    const u32* cpu_hpd_bits;
    const u32* pch_hpd_bits;
    struct {
        u32 window_start;  // jiffies
        int count;
        hpd_pin_state state;
    } pin_stats[HPD_NUM_PINS];
    int storm_threshold;         // 0: no storm detection
    bool short_storm_detection;  // short pulses count towards storms
};

// The works of the hot-plug processing: set up at load, cancelled at
// suspend, shutdown and interrupt teardown.
void intel_hpd_setup_works(vyra_device* dev);
void intel_hotplug_cancel_works(vyra_device* dev);
// From the top halves (interrupt context or the polling thread): the pins
// that fired and those of them that saw a long pulse. Nothing for an empty
// pin mask.
void intel_hpd_handle_pin_irqs(vyra_device* dev, u32 pin_mask, u32 long_mask);

}  // namespace vmod
