// The ACPI OpRegion: the two PCI configuration registers that lead to it
// and raise its firmware event, and the layout of the 8 KB region the
// firmware shares with the driver (offsets from the region's start,
// little-endian).
#pragma once

#include <vantu/types.h>

namespace vmod {

// PCI configuration space of the GPU (not MMIO).
inline constexpr int PCI_ASLS = 0xfc;   // u32: the region's physical address, 0: none
inline constexpr int PCI_SWSCI = 0xe8;  // u16
inline constexpr u16 SWSCI_SCISEL = 1u << 15;  // the event is an SCI, not an SMI
inline constexpr u16 SWSCI_GSSCIE = 1u << 0;   // raises the event

inline constexpr u32 OPREGION_SIZE = 8 * 1024;

// Header.
inline constexpr u32 OPREGION_SIGNATURE = 0x000;  // 16 bytes
inline constexpr char OPREGION_SIGNATURE_TEXT[] = "IntelGraphicsMem";
inline constexpr u32 OPREGION_SIGNATURE_LEN = 16;
inline constexpr u32 OPREGION_VERSION_REVISION = 0x015;  // u8
inline constexpr u32 OPREGION_VERSION_MINOR = 0x016;     // u8
inline constexpr u32 OPREGION_VERSION_MAJOR = 0x017;     // u8
inline constexpr u32 OPREGION_MBOX = 0x058;              // u32: mailboxes present
inline constexpr u32 MBOX_ACPI = 1u << 0;
inline constexpr u32 MBOX_SWSCI = 1u << 1;
inline constexpr u32 MBOX_ASLE = 1u << 2;
inline constexpr u32 MBOX_ASLE_EXT = 1u << 4;

// Mailbox 1: public ACPI methods.
inline constexpr u32 OPREGION_ACPI = 0x100;
inline constexpr u32 ACPI_DRDY = 0x00;   // u32: driver ready
inline constexpr u32 ACPI_CSTS = 0x04;   // u32: status
inline constexpr u32 ACPI_CEVT = 0x08;   // u32: current event
inline constexpr u32 ACPI_DIDL = 0x20;   // 8 x u32: display ids 1-8
inline constexpr u32 ACPI_CPDL = 0x60;   // 8 x u32: attached displays
inline constexpr u32 ACPI_CHPD = 0xa8;   // u32: 1 = the driver handles hot-plug
inline constexpr u32 ACPI_DIDL2 = 0xc4;  // 7 x u32: display ids 9-15
inline constexpr u32 ACPI_DIDL_ENTRIES = 8;
inline constexpr u32 ACPI_DIDL2_ENTRIES = 7;
inline constexpr u32 ACPI_CPDL_ENTRIES = 8;

// Mailbox 2: SWSCI.
inline constexpr u32 OPREGION_SWSCI = 0x200;
inline constexpr u32 SWSCI_SCIC = 0x00;  // u32: command and status
inline constexpr u32 SWSCI_PARM = 0x04;  // u32: parameter in and out
inline constexpr u32 SWSCI_DSLP = 0x08;  // u32: driver sleep time in ms
inline constexpr u32 SWSCI_SCIC_INDICATOR = 1u << 0;
inline constexpr u32 SWSCI_SCIC_MAIN_FUNCTION_SHIFT = 1;
inline constexpr u32 SWSCI_SCIC_MAIN_FUNCTION_MASK = 0xfu << SWSCI_SCIC_MAIN_FUNCTION_SHIFT;
inline constexpr u32 SWSCI_SCIC_SUB_FUNCTION_SHIFT = 8;
inline constexpr u32 SWSCI_SCIC_SUB_FUNCTION_MASK = 0xffu << SWSCI_SCIC_SUB_FUNCTION_SHIFT;
inline constexpr u32 SWSCI_SCIC_EXIT_STATUS_SHIFT = 5;
inline constexpr u32 SWSCI_SCIC_EXIT_STATUS_MASK = 0x7u << SWSCI_SCIC_EXIT_STATUS_SHIFT;
inline constexpr u32 SWSCI_SCIC_EXIT_STATUS_SUCCESS = 1;

// SWSCI functions: main function in bits 1-4, sub-function in bits 8-15.
inline constexpr u32 SWSCI_GBDA = 4;
inline constexpr u32 SWSCI_SBCB = 6;
inline constexpr u32 swsci_function(u32 main, u32 sub) { return main << SWSCI_SCIC_MAIN_FUNCTION_SHIFT | sub << SWSCI_SCIC_SUB_FUNCTION_SHIFT; }
inline constexpr u32 SWSCI_GBDA_SUPPORTED_CALLS = swsci_function(SWSCI_GBDA, 0);    // 0x0008
inline constexpr u32 SWSCI_GBDA_REQUESTED_CALLBACKS = swsci_function(SWSCI_GBDA, 1);  // 0x0108
inline constexpr u32 SWSCI_GBDA_PANEL_DETAILS = swsci_function(SWSCI_GBDA, 5);      // 0x0508
inline constexpr u32 SWSCI_SBCB_SUPPORTED_CALLBACKS = swsci_function(SWSCI_SBCB, 0);  // 0x000c
inline constexpr u32 SWSCI_SBCB_ADAPTER_POWER_STATE = swsci_function(SWSCI_SBCB, 7);  // 0x070c
inline constexpr u32 SWSCI_SBCB_DISPLAY_POWER_STATE = swsci_function(SWSCI_SBCB, 8);  // 0x080c
static_assert(SWSCI_GBDA_PANEL_DETAILS == 0x0508 && SWSCI_SBCB_DISPLAY_POWER_STATE == 0x080c);

// Mailbox 3: ASLE.
inline constexpr u32 OPREGION_ASLE = 0x300;
inline constexpr u32 ASLE_ARDY = 0x00;  // u32: driver ready for ASLE
inline constexpr u32 ASLE_ASLC = 0x04;  // u32: requests in, failure bits out
inline constexpr u32 ASLE_TCHE = 0x08;  // u32: technology enable
inline constexpr u32 ASLE_BCLP = 0x10;  // u32: backlight request
inline constexpr u32 ASLE_CBLV = 0x18;  // u32: current backlight, percent
inline constexpr u32 ASLE_IUER = 0xa6;  // u32: button and mode status
inline constexpr u32 ASLE_RVDA = 0xba;  // u64: raw VBT address
inline constexpr u32 ASLE_RVDS = 0xc2;  // u32: raw VBT size

inline constexpr u32 ASLE_TCHE_BLC_EN = 1u << 1;
inline constexpr u32 ASLE_BCLP_VALID = 1u << 31;
inline constexpr u32 ASLE_BCLP_MSK = ~ASLE_BCLP_VALID;
inline constexpr u32 ASLE_CBLV_VALID = 1u << 31;

// Request bits of ASLC and the failure bits written back for each.
inline constexpr u32 ASLC_SET_ALS_ILLUM = 1u << 0;
inline constexpr u32 ASLC_SET_BACKLIGHT = 1u << 1;
inline constexpr u32 ASLC_SET_PFIT = 1u << 2;
inline constexpr u32 ASLC_SET_PWM_FREQ = 1u << 3;
inline constexpr u32 ASLC_SUPPORTED_ROTATION_ANGLES = 1u << 4;
inline constexpr u32 ASLC_BUTTON_ARRAY = 1u << 5;
inline constexpr u32 ASLC_CONVERTIBLE_INDICATOR = 1u << 6;
inline constexpr u32 ASLC_DOCKING_INDICATOR = 1u << 7;
inline constexpr u32 ASLC_ISCT_STATE_CHANGE = 1u << 8;
inline constexpr u32 ASLC_REQ_MSK = 0x1ff;
inline constexpr u32 ASLC_ALS_ILLUM_FAILED = 1u << 10;
inline constexpr u32 ASLC_BACKLIGHT_FAILED = 1u << 12;
inline constexpr u32 ASLC_PFIT_FAILED = 1u << 14;
inline constexpr u32 ASLC_PWM_FREQ_FAILED = 1u << 16;
inline constexpr u32 ASLC_ROTATION_ANGLES_FAILED = 1u << 18;
inline constexpr u32 ASLC_BUTTON_ARRAY_FAILED = 1u << 20;
inline constexpr u32 ASLC_CONVERTIBLE_FAILED = 1u << 22;
inline constexpr u32 ASLC_DOCKING_FAILED = 1u << 24;
inline constexpr u32 ASLC_ISCT_STATE_FAILED = 1u << 26;

// Button and mode status (IUER).
inline constexpr u32 ASLE_IUER_POWER_BTN = 1u << 0;
inline constexpr u32 ASLE_IUER_WINDOWS_BTN = 1u << 1;
inline constexpr u32 ASLE_IUER_VOLUME_UP_BTN = 1u << 2;
inline constexpr u32 ASLE_IUER_VOLUME_DOWN_BTN = 1u << 3;
inline constexpr u32 ASLE_IUER_ROTATION_LOCK_BTN = 1u << 4;
inline constexpr u32 ASLE_IUER_CONVERTIBLE = 1u << 6;
inline constexpr u32 ASLE_IUER_DOCKING = 1u << 7;

// Mailbox 4: the VBT, up to the ASLE extension when there is one.
inline constexpr u32 OPREGION_VBT = 0x400;
inline constexpr u32 OPREGION_ASLE_EXT = 0x1c00;

}  // namespace vmod
