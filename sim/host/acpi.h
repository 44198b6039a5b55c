// The firmware's ACPI tables: the root pointer in the BIOS area, the RSDT
// and XSDT, a FACP and the VFCT that carries video BIOS images. Tables are
// built as byte images first, so that a test can bend any field before they
// are placed in RAM.
#pragma once

#include "records.h"

#include <optional>
#include <string>
#include <vector>

namespace sim {

class machine;

constexpr u64 acpi_rsdp_phys = 0xe0000;  // inside the BIOS area the host searches
constexpr u32 acpi_rsdp_v1_size = 20;    // covered by the first checksum
constexpr u32 acpi_rsdp_size = 36;       // revision 2 and later
constexpr u32 acpi_header_size = 36;

// Root pointer fields.
namespace acpi_rsdp {
constexpr u32 signature = 0;    // "RSD PTR "
constexpr u32 checksum = 8;     // over the first 20 bytes
constexpr u32 oem_id = 9;
constexpr u32 revision = 15;
constexpr u32 rsdt = 16;        // u32
constexpr u32 length = 20;      // u32
constexpr u32 xsdt = 24;        // u64
constexpr u32 ext_checksum = 32;  // over all 36 bytes
}  // namespace acpi_rsdp

// System description table header fields.
namespace acpi_hdr {
constexpr u32 signature = 0;
constexpr u32 length = 4;
constexpr u32 revision = 8;
constexpr u32 checksum = 9;
constexpr u32 oem_id = 10;
constexpr u32 oem_table_id = 16;
constexpr u32 oem_revision = 24;
constexpr u32 creator_id = 28;
constexpr u32 creator_revision = 32;
}  // namespace acpi_hdr

// VFCT: a 16-byte id, the offset of the first image entry, then entries of
// a 28-byte header followed by the image.
constexpr u32 vfct_first_entry_field = 52;
constexpr u32 vfct_fixed_size = 76;
constexpr u32 vfct_entry_header_size = 28;
constexpr u32 acpi_facp_size = 244;

struct vfct_image {
    u32 bus = 0;
    u32 device = 0;
    u32 function = 0;
    u16 vendor = 0;
    u16 device_id = 0;
    u16 subsystem_vendor = 0;
    u16 subsystem_id = 0;
    u32 revision = 0;
    std::vector<u8> image;
    std::optional<u32> image_length;  // a length that disagrees with the image
};

// The sum of bytes (a table is valid when its bytes sum to 0).
u8 acpi_sum(const u8* p, size_t n);
// A table: the header (signature, length, revision, this firmware's OEM
// fields, checksum) and the body.
std::vector<u8> acpi_table(const std::string& signature, u8 revision, const std::vector<u8>& body);
// Sets the checksum byte so that the table sums to 0 again.
void acpi_fix_checksum(std::vector<u8>& table);
std::vector<u8> acpi_facp();
// first_entry: the offset written at byte 52 (default: right after the
// fixed part).
std::vector<u8> acpi_vfct(const std::vector<vfct_image>& images, std::optional<u32> first_entry = std::nullopt);

// What the root pointer leads to.
struct acpi_tables {
    u8 revision = 2;                      // of the root pointer; below 2: no XSDT field
    bool rsdt = true;
    bool xsdt = true;
    std::optional<u64> xsdt_address;      // written in place of the XSDT's address
    std::vector<std::vector<u8>> tables;  // listed in the RSDT and XSDT in this order
};

// This machine's tables: a FACP, and a VFCT when the configuration carries
// a video BIOS image (for the function config().vfct_devfn on bus 0).
acpi_tables acpi_default_tables(machine& m);

// Where acpi_install put everything (physical addresses; 0: not made).
struct acpi_placement {
    u64 rsdp = 0;
    u64 rsdt = 0;
    u64 xsdt = 0;
    std::vector<u64> tables;
};

// Places the tables in the highest free pages of RAM (withheld from the
// page pool), writes the root pointer at acpi_rsdp_phys and makes it the one
// AcpiGetRootPtr returns.
acpi_placement acpi_install(machine& m, const acpi_tables& t);

}  // namespace sim
