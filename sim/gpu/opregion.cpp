/*
 * Builds the memory image of a firmware region that hands the display driver its VBT, and answers
 * the driver's SWSCI requests. build_opregion() fills the header and places the VBT either inside
 * mailbox 4 or directly behind the region. swsci_answer() later works in place on that memory,
 * reading a command and its parameter and writing back the result.
 */
#include "opregion.h"

#include "host/bytes.h"

#include <cstring>
#include <stdexcept>

namespace sim::gpu {

namespace {

using bytes::put16;
using bytes::put32;
using bytes::put64;

constexpr char signature[] = "IntelGraphicsMem";

// SWSCI command word.
constexpr u32 scic_busy = 0x1;
// Leaves out the busy and exit bits, so a pending 0x0509 matches request 0x0508: main function 4,
// sub-function 5.
constexpr u32 scic_function_mask = 0xff1e;  // main function bits 1-4, sub-function bits 8-15
constexpr u32 scic_exit_shift = 5;
constexpr u32 scic_exit_mask = 0x7u << scic_exit_shift;
constexpr u32 exit_success = 1;
constexpr u32 exit_unsupported = 4;

// Requests (main function | sub-function) and the answers of this firmware.
constexpr u32 gbda_supported = 0x0008;
constexpr u32 gbda_requested_callbacks = 0x0108;
constexpr u32 gbda_panel_details = 0x0508;
constexpr u32 sbcb_supported = 0x000c;
constexpr u32 sbcb_adapter_power = 0x070c;
constexpr u32 sbcb_display_power = 0x080c;
constexpr u32 gbda_calls = 0x11;     // requested callbacks (1) and panel details (5), shifted down by one
constexpr u32 sbcb_calls = 0xc0;     // adapter (7) and display (8) power state, shifted down by one


}  // namespace

// Mailbox 4 ends where the ASLE extension starts, or at the region's end without one.
u32 mailbox4_bytes(const opregion_config& c)
{
    return (c.asle_ext ? opregion_at::asle_ext : opregion_size) - opregion_at::vbt;
}

std::vector<u8> build_opregion(const opregion_config& c, const std::vector<u8>& vbt, u64 phys)
{
    std::vector<u8> r(opregion_size);
    // Sixteen characters, without the literal's terminating zero.
    std::memcpy(&r[opregion_at::signature], signature, 16);
    put32(r, opregion_at::size_kb, opregion_size / 1024);
    r[opregion_at::version + 1] = c.revision;
    r[opregion_at::version + 2] = c.minor;
    r[opregion_at::version + 3] = c.major;
    u32 boxes = mailbox_acpi | mailbox_swsci | mailbox_asle | (c.asle_ext ? mailbox_asle_ext : 0);
    put32(r, opregion_at::swsci_dslp, c.sleep_ms);

    if (c.rvda) {
        if (c.major < 2)
            throw std::invalid_argument("a raw VBT address needs OpRegion version 2.0 or later");
        // From 2.1 on the address counts from the region; before, it is physical.
        u64 at = c.minor >= 1 ? opregion_size : phys + opregion_size;
        // The address names the first byte past the fixed region, where the VBT is appended. The
        // result is then longer than opregion_size and must stay contiguous in memory.
        put64(r, opregion_at::asle_rvda, at);
        put32(r, opregion_at::asle_rvds, static_cast<u32>(vbt.size()));
        bytes::append(r, vbt);
    } else if (!vbt.empty()) {
        // A larger VBT would run into the extension mailbox or past the vector.
        if (vbt.size() > mailbox4_bytes(c))
            throw std::invalid_argument("the VBT does not fit mailbox 4; put it behind the raw VBT address");
        std::memcpy(&r[opregion_at::vbt], vbt.data(), vbt.size());
    }
    put32(r, opregion_at::mailboxes, boxes);
    return r;
}

void swsci_answer(u8* region, const opregion_config& c)
{
    u32 scic = 0, parm = 0;
    std::memcpy(&scic, region + opregion_at::swsci_scic, 4);
    std::memcpy(&parm, region + opregion_at::swsci_parm, 4);
    // Without the busy bit no request is pending, and the region stays untouched.
    if (!(scic & scic_busy))
        return;
    u32 exit = exit_success;
    switch (scic & scic_function_mask) {
    case gbda_supported:
        parm = gbda_calls;
        break;
    case gbda_requested_callbacks:
        parm = c.requested_callbacks;
        break;
    case gbda_panel_details:
        // The panel type goes in from bit 8 up: type 2 answers 0x200.
        parm = c.panel_type ? static_cast<u32>(c.panel_type) << 8 : 0;
        break;
    case sbcb_supported:
        parm = sbcb_calls;
        break;
    // Power state notices succeed and leave the parameter as it was.
    case sbcb_adapter_power:
    case sbcb_display_power:
        break;
    default:
        exit = exit_unsupported;
        break;
    }
    // Clearing busy marks completion: 0x0509 becomes 0x0528 on success.
    scic = (scic & ~(scic_busy | scic_exit_mask)) | exit << scic_exit_shift;
    // The parameter is stored ahead of the command word, so the answer precedes the cleared busy
    // bit.
    std::memcpy(region + opregion_at::swsci_parm, &parm, 4);
    std::memcpy(region + opregion_at::swsci_scic, &scic, 4);
}

}  // namespace sim::gpu
