// The ACPI OpRegion: the memory the firmware shares with the driver through
// PCI configuration register ASLS. Through it the driver finds a VBT, tells
// the firmware which outputs exist and when the adapter and displays change
// power state (SWSCI requests, answered after a system control interrupt),
// and serves the firmware's ASLE requests (backlight).
//
// Lifetime: the driver load maps it (intel_opregion_map_and_parse) before
// the VBT is parsed; from then on every way out, a failed load's unwinding
// as much as the display unregistration, ends with intel_opregion_teardown.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_host_integration.h"

#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_kms_encoder;
struct vyra_device;
enum intel_output_type : s32;  // intel_display_types.h

// The device's `opregion`.
struct acpi_opregion_state {
    u8* header;  // the mapped region, null: none
    u8* acpi;    // mailboxes inside it, null when absent
    u8* swsci;
    u8* asle;
    u32 swsci_gbda_sub_functions;  // bit n: sub-function n may be requested
    u32 swsci_sbcb_sub_functions;
    void* rvda;          // the mapped raw VBT, or null
    u8* vbt_firmware;    // owned copy of a VBT file, or null
    const void* vbt;     // the VBT found (firmware copy, RVDA or mailbox 4), or null
    u32 vbt_size;
    work_item asle_work;
    acpi_notifier acpi_notify;  // the ACPI notifier callback
    bool acpi_notifier_registered;
};

// 0 (also when no VBT was found), -ENOTSUPP without an OpRegion, -ENOMEM
// when it cannot be mapped, -EINVAL for a bad signature (left unmapped).
[[nodiscard]] int intel_opregion_map_and_parse(vyra_device* dev);
// Installs the ACPI video notifier when the ACPI mailbox exists, then
// activates. Display registration.
void intel_opregion_start(vyra_device* dev);
// Hands the firmware the display lists and declares the driver ready.
// Resume.
void intel_opregion_activate(vyra_device* dev);
void intel_opregion_on_suspend(vyra_device* dev, u32 pci_state);
// Suspends, unregisters, unmaps and frees; the state is left empty.
void intel_opregion_teardown(vyra_device* dev);

// One SWSCI request: 0 with *parm_out (may be null) set, -ENODEV without the
// mailbox, -EINVAL for a function the firmware did not offer, -EBUSY while
// one is outstanding, -ETIMEDOUT, -EIO when the firmware reports failure.
[[nodiscard]] int intel_opregion_swsci_request(vyra_device* dev, u32 function, u32 parm, u32* parm_out);
// The adapter's PCI power state (0-4) to the firmware.
[[nodiscard]] int intel_opregion_swsci_adapter_state(vyra_device* dev, u32 pci_state);
// The same on DDI devices only (0 elsewhere).
int intel_opregion_adapter_power_notify(vyra_device* dev, u32 pci_state);
// An encoder's display switched on or off (DDI devices only; 0 elsewhere).
// The encoder is given by its DRM record, its output type and its port.
int intel_opregion_encoder_power_notify(const drm_kms_encoder* encoder, intel_output_type type, port port,
                                        bool enable);
// Asks the firmware for the panel type and never uses it: always a
// negative error.
int intel_opregion_query_panel_type(vyra_device* dev);
// From the display interrupt handlers: queues the ASLE work.
void intel_opregion_asle_irq(vyra_device* dev);
// The ACPI notifier callback: 0 for events of another device class, 1 when
// handled, 0x8002 when refused.
int intel_opregion_acpi_video_notify(acpi_notifier* nb, u32 action, void* data);

}  // namespace vmod
