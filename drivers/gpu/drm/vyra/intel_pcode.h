// The pcode mailbox: commands to the GPU's power-control firmware, one at a
// time under the device's sb_lock. A command word with the go bit starts
// it; when the firmware clears the bit, the low byte holds its status and
// the data registers the answer.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// Commands the probe sends.
inline constexpr u32 SKL_PCODE_MEM_SUBSYSTEM_INFO = 0xd;
inline constexpr u32 DG1_PCODE_STATUS = 0x7e;
// Type-C cold: leave it (display version 11), block or unblock it (12 on;
// low data word 0 blocks, 1 unblocks; answer bit 0 set: the exit failed).
inline constexpr u32 ICL_PCODE_EXIT_TCCOLD = 0x12;
inline constexpr u32 TGL_PCODE_TCCOLD = 0x26;
inline constexpr u32 TGL_PCODE_EXIT_TCCOLD_DATA_L_EXIT_FAILED = 1u << 0;
// CD clock changes. Display version 9 on: ask for a change (data 3) until
// the answer's bit 0 says the firmware is ready, then tell the voltage
// level. BROXTON and GEMINILAKE announce a change and tell the level on the
// display frequency mailbox; BROADWELL announces it on its own mailbox.
inline constexpr u32 SKL_PCODE_CDCLK_CONTROL = 0x7;
inline constexpr u32 SKL_CDCLK_PREPARE_FOR_CHANGE = 0x3;
inline constexpr u32 SKL_CDCLK_READY_FOR_CHANGE = 0x1;
inline constexpr u32 HSW_PCODE_DE_WRITE_FREQ_REQ = 0x17;
inline constexpr u32 GEN6_PCODE_WRITE_D_COMP = 0x11;
inline constexpr u32 BXT_PCODE_CDCLK_CHANGE_ANNOUNCE = 0x80000000;
inline constexpr u32 BDW_PCODE_DISPLAY_FREQ_CHANGE_REQ = 0x18;

// The firmware's status byte as an error number (graphics version 6, or 7
// and later). Codes the table lacks warn and give -EIO.
[[nodiscard]] int pcode_status_to_errno(u32 graphics_ver, u32 status);

// Reads a mailbox (500 us busy, then 20 ms of sleeping polls): 0 or an
// error, *value (and *value2 when given) unchanged on error.
[[nodiscard]] int pcode_mbox_read(vyra_device* dev, u32 mbox, u32* value, u32* value2);
// Writes a mailbox with the caller's time-outs; a plain write takes 500 us
// and 0 ms.
[[nodiscard]] int pcode_mbox_write_timed(vyra_device* dev, u32 mbox, u32 value, u32 fast_us, u32 slow_ms);
inline int pcode_mbox_write(vyra_device* dev, u32 mbox, u32 value)
{
    return pcode_mbox_write_timed(dev, mbox, value, 500, 0);
}
// Sends request until (answer & reply_mask) == reply, for base_ms with
// short sleeps, then up to 50 ms more without sleeping: 0, the transfer's
// error, or -ETIMEDOUT.
[[nodiscard]] int pcode_request_with_retry(vyra_device* dev, u32 mbox, u32 request, u32 reply_mask, u32 reply,
                                           u32 base_ms);
// Probe and resume: on a discrete part, waits for the firmware's report
// that the uncore is initialised.
[[nodiscard]] int pcode_wait_uncore_init(vyra_device* dev);

}  // namespace vmod
