// One row of a driver's PCI id table, as the PCI bus service walks it.
#pragma once

#include <vantu/types.h>

namespace vmod {

// An id word that matches every device.
inline constexpr u32 pci_any_id = 0xffffffffu;

inline constexpr u32 pci_vendor_intel = 0x8086;
// Base class 03h: display controllers of any sub-class.
inline constexpr u32 pci_class_display = 0x030000;
inline constexpr u32 pci_class_display_mask = 0xff0000;
// The same base class alone, as the top byte of the class register reads.
inline constexpr u32 pci_base_class_display = 0x03;

// A device matches when each id word equals its own or is pci_any_id, and
// (class_code ^ device class) & class_mask is 0. A table ends with a row
// whose vendor, subvendor and class_mask are all 0.
struct pci_id_row {
    u32 vendor;
    u32 device;
    u32 subvendor;
    u32 subdevice;
    u32 class_code;
    u32 class_mask;
    uptr driver_data;  // the driver's own word: an address in our tables
    u32 flags;         // always 0
};

// The bus service reads the rows as eight 32-bit words on the target.
#if defined(__i386__)
VMOD_CHECK_OFFSET(pci_id_row, class_mask, 20);
VMOD_CHECK_OFFSET(pci_id_row, driver_data, 24);
VMOD_CHECK_OFFSET(pci_id_row, flags, 28);
VMOD_CHECK_SIZE(pci_id_row, 32);
#endif

}  // namespace vmod
