// The ACPI OpRegion a laptop's firmware shares with the graphics driver: an
// 8 KB block in ACPI memory whose address the firmware writes to the GPU's
// ASLS register, with its header, the ACPI, SWSCI and ASLE mailboxes and a
// VBT (in mailbox 4, or behind it through the ASLE mailbox's raw VBT address
// when it is too large or the firmware chose so), and the firmware's answers
// to SWSCI requests.
#pragma once

#include "host/records.h"

#include <vector>

namespace sim::gpu {

constexpr u32 opregion_size = 8 * 1024;
constexpr u32 opregion_asls = 0xfc;    // PCI configuration: its physical address
constexpr u32 opregion_swsci = 0xe8;   // PCI configuration: bit 0 raises the event, bit 15 SCI
constexpr u16 swsci_event = 0x0001;
constexpr u16 swsci_sci = 0x8000;

namespace opregion_at {
constexpr u32 signature = 0x000;
constexpr u32 size_kb = 0x010;
constexpr u32 version = 0x014;       // revision at 0x15, minor 0x16, major 0x17
constexpr u32 mailboxes = 0x058;
constexpr u32 acpi = 0x100;
constexpr u32 swsci = 0x200;
constexpr u32 asle = 0x300;
constexpr u32 vbt = 0x400;
constexpr u32 asle_ext = 0x1c00;
constexpr u32 swsci_scic = swsci + 0x00;
constexpr u32 swsci_parm = swsci + 0x04;
constexpr u32 swsci_dslp = swsci + 0x08;
constexpr u32 asle_rvda = asle + 0xba;   // u64
constexpr u32 asle_rvds = asle + 0xc2;   // u32
}  // namespace opregion_at

constexpr u32 mailbox_acpi = 1u << 0;
constexpr u32 mailbox_swsci = 1u << 1;
constexpr u32 mailbox_asle = 1u << 2;
constexpr u32 mailbox_asle_ext = 1u << 4;

struct opregion_config {
    u8 major = 2, minor = 0, revision = 0;
    bool rvda = false;        // the VBT lies after the region, not in mailbox 4
    bool asle_ext = false;    // the ASLE extension (mailbox 5) at 0x1c00 ends mailbox 4 there
    u32 sleep_ms = 0;         // what the firmware asks the driver to wait
    u8 panel_type = 0;        // answered to the panel-details request (0: none)
    u32 requested_callbacks = 0;  // SBCB sub-functions the firmware asks to be told of (bit n: n)
};

// The largest VBT mailbox 4 holds: 7 KB, or 6 KB before the ASLE extension.
u32 mailbox4_bytes(const opregion_config& c);

// The region's bytes (8 KB, plus the VBT after it when it goes through the
// raw VBT address) for a region placed at `phys`.
std::vector<u8> build_opregion(const opregion_config& c, const std::vector<u8>& vbt, u64 phys);

// The firmware's SWSCI handler: reads the request from the SWSCI mailbox of
// the region and writes the answer and exit status, clearing the busy bit.
void swsci_answer(u8* region, const opregion_config& c);

}  // namespace sim::gpu
