// The firmware's ACPI tables as the runtime reads them: whole-table
// mappings, and the VFCT table whose video BIOS images go to the display
// devices of the PCI view.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Root pointer.
inline constexpr u32 acpi_rsdp_signature_len = 8;
inline constexpr u32 acpi_rsdp_revision = 15;  // u8
inline constexpr u32 acpi_rsdp_rsdt = 16;      // u32
inline constexpr u32 acpi_rsdp_xsdt = 24;      // u64, from revision 2 on

// Every system description table starts with this header.
inline constexpr u32 acpi_header_size = 36;
inline constexpr u32 acpi_header_length = 4;   // u32: the whole table
inline constexpr u32 acpi_signature_len = 4;
// Larger tables are taken for garbage.
inline constexpr u32 acpi_table_max = 0x1000000;

// VFCT: the offset of the first image entry; each entry is a 28-byte
// header (acpi_vfct_image_header) followed by its image.
inline constexpr u32 acpi_vfct_first_entry = 52;  // u32

// Maps a whole table write-back and stores its length; null for a length
// below the header or above acpi_table_max, or when it cannot be mapped.
// Undone with iounmap_area.
[[nodiscard]] void* zuv_acpi_map_table(u32 phys, u32* length);

// Finds the VFCT through the root pointer and gives each image to the PCI
// device it names (vbios_phys, vbios_len); a device keeps the first image
// it gets. Malformed tables give fewer images, never an access outside a
// table.
void zuv_acpi_vfct_search();

}  // namespace vmod
