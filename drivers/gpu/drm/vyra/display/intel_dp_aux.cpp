// DisplayPort AUX channel hardware: control-word composition per family,
// the busy/done/time-out/receive-error handshake, and the request header
// of the transfer hook.
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/kasprintf.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Carries one request and its reply over a DisplayPort AUX channel by programming the channel's
// control and data registers. Setup picks the register, clock-divider and control-word hooks for
// the display generation and stores them in the intel_dp; the transaction code calls them without
// checks, so setup has to come before any transfer. A transfer packs a message into a header plus
// payload, the transaction wrapper takes the locks and power references, and the locked part waits
// for an idle channel, sends, retries and unpacks the reply. Errors travel back up as negative
// errno values, and success as a byte count.
constexpr int aux_max_bytes = 20;
constexpr int aux_attempts = 5;
constexpr u32 aux_done_wait_ms = 10;
// Result bits of an attempt. They are set in the write-back after each one, so that the next
// attempt does not start with an old result still latched.
constexpr u32 aux_status_clear = DP_AUX_CH_CTL_DONE | DP_AUX_CH_CTL_TIME_OUT_ERROR | DP_AUX_CH_CTL_RECEIVE_ERROR;

// Works only for an intel_dp embedded in a digital_port, because the port is found by pointer
// arithmetic and not through a stored link.
digital_port* aux_dig_port(intel_dp* dp) { return container_of(dp, &digital_port::dp); }
vyra_device* aux_device(intel_dp* dp) { return encoder_device(&aux_dig_port(dp)->encoder); }
int aux_channel_of(intel_dp* dp) { return aux_dig_port(dp)->aux_channel; }
u32 aux_display_base(intel_dp* dp) { return INTEL_INFO(aux_device(dp))->display_mmio_offset; }

u32 aux_ch_ctl(u32 base, int ch) { return base + DP_AUX_CH_CTL_BASE + DP_AUX_CH_CTL_STRIDE * static_cast<u32>(ch); }

// ---------------------------------------------------------------------------
// Register hooks per family.

u32 g4x_aux_ctl_reg(intel_dp* dp)
{
    // This family has no channel A here. An unexpected channel is reported and mapped to B, so the
    // result is still the offset of a real channel register.
    int ch = aux_channel_of(dp);
    if (ch < AUX_CH_B || ch > AUX_CH_D) {
        VYRA_MISSING_CASE("aux_ch", ch);
        ch = AUX_CH_B;
    }
    return aux_ch_ctl(aux_display_base(dp), ch);
}

u32 ilk_aux_ctl_reg(intel_dp* dp)
{
    int ch = aux_channel_of(dp);
    // Channel A sits in the CPU's display block, while B to D sit in the PCH at a fixed base that
    // takes no display MMIO offset.
    if (ch == AUX_CH_A)
        return aux_ch_ctl(aux_display_base(dp), ch);
    if (ch < AUX_CH_B || ch > AUX_CH_D) {
        VYRA_MISSING_CASE("aux_ch", ch);
        return aux_ch_ctl(aux_display_base(dp), AUX_CH_A);
    }
    return PCH_DP_AUX_CH_CTL_BASE + DP_AUX_CH_CTL_STRIDE * static_cast<u32>(ch);
}

// Shared by the two newer families, which differ only in the last channel they accept; anything
// outside A to last is reported and mapped to A.
u32 ranged_aux_ctl_reg(intel_dp* dp, int last)
{
    int ch = aux_channel_of(dp);
    if (ch < AUX_CH_A || ch > last) {
        VYRA_MISSING_CASE("aux_ch", ch);
        ch = AUX_CH_A;
    }
    return aux_ch_ctl(aux_display_base(dp), ch);
}

u32 skl_aux_ctl_reg(intel_dp* dp) { return ranged_aux_ctl_reg(dp, AUX_CH_F); }
u32 tgl_aux_ctl_reg(intel_dp* dp) { return ranged_aux_ctl_reg(dp, AUX_CH_I); }

// The data registers are located from the control register's offset, so a channel that fell back
// to another one there uses the same substitute here.
u32 g4x_aux_data_reg(intel_dp* dp, int i) { return DP_AUX_CH_DATA_AT(g4x_aux_ctl_reg(dp), i).offset; }
u32 ilk_aux_data_reg(intel_dp* dp, int i) { return DP_AUX_CH_DATA_AT(ilk_aux_ctl_reg(dp), i).offset; }
u32 skl_aux_data_reg(intel_dp* dp, int i) { return DP_AUX_CH_DATA_AT(skl_aux_ctl_reg(dp), i).offset; }
u32 tgl_aux_data_reg(intel_dp* dp, int i) { return DP_AUX_CH_DATA_AT(tgl_aux_ctl_reg(dp), i).offset; }

// ---------------------------------------------------------------------------
// Clock dividers and control words.

u32 khz_to_divider(u32 khz) { return (khz + 1000) / 2000; }

// The transaction loop asks for index 0, 1, 2 and so on until it gets 0, so this family offers a
// single divider. The raw clock is divided by 2000 kHz and rounded to nearest: 125000 kHz gives
// 126000 / 2000 = 63.
u32 g4x_aux_divider(intel_dp* dp, int index)
{
    return index ? 0 : khz_to_divider(RUNTIME_INFO(aux_device(dp))->rawclk_freq);
}

u32 ilk_aux_divider(intel_dp* dp, int index)
{
    if (index)
        return 0;
    vyra_device* dev = aux_device(dp);
    // Channel A is clocked from cdclk and the PCH channels from the raw clock, so a change of
    // cdclk changes the divider that channel A needs.
    if (aux_channel_of(dp) == AUX_CH_A)
        return khz_to_divider(dev->cdclk.hw.cdclk);
    return khz_to_divider(RUNTIME_INFO(dev)->rawclk_freq);
}

u32 hsw_aux_divider(intel_dp* dp, int index)
{
    vyra_device* dev = aux_device(dp);
    // With this PCH the channels other than A have two fixed dividers to try. The second is used
    // only when all attempts with 63 have failed, which makes up to ten attempts in total.
    if (aux_channel_of(dp) != AUX_CH_A && intel_pch_id_is_lpt_h(dev->pch_id)) {
        switch (index) {
        case 0: return 63;
        case 1: return 72;
        default: return 0;
        }
    }
    return ilk_aux_divider(dp, index);
}

// No divider is needed here: the 1 only makes the transaction loop run once, and skl_aux_ctl_value
// ignores it.
u32 skl_aux_divider(intel_dp*, int index) { return index ? 0 : 1; }

u32 g4x_aux_ctl_value(intel_dp* dp, int send_bytes, u32 divider)
{
    // SEND_BUSY starts the transfer, so this word must be written after the data registers. The
    // done and error bits are set as well to clear what an earlier transfer left behind.
    u32 v = DP_AUX_CH_CTL_SEND_BUSY | DP_AUX_CH_CTL_DONE | DP_AUX_CH_CTL_INTERRUPT | DP_AUX_CH_CTL_TIME_OUT_ERROR |
            DP_AUX_CH_CTL_RECEIVE_ERROR | field_prep(DP_AUX_CH_CTL_MESSAGE_SIZE, static_cast<u32>(send_bytes)) |
            field_prep(DP_AUX_CH_CTL_PRECHARGE, 3) | field_prep(DP_AUX_CH_CTL_BIT_CLOCK_2X, divider);
    if (IS_PLATFORM(aux_device(dp), INTEL_BROADWELL))
        v |= field_prep(DP_AUX_CH_CTL_TIME_OUT, 1);
    return v;
}

u32 skl_aux_ctl_value(intel_dp* dp, int send_bytes, u32)
{
    digital_port* dig_port = aux_dig_port(dp);
    vyra_device* dev = aux_device(dp);
    u32 v = DP_AUX_CH_CTL_SEND_BUSY | DP_AUX_CH_CTL_DONE | DP_AUX_CH_CTL_INTERRUPT | DP_AUX_CH_CTL_TIME_OUT_ERROR |
            field_prep(DP_AUX_CH_CTL_TIME_OUT, 3) | DP_AUX_CH_CTL_RECEIVE_ERROR |
            field_prep(DP_AUX_CH_CTL_MESSAGE_SIZE, static_cast<u32>(send_bytes)) |
            field_prep(DP_AUX_CH_CTL_FW_SYNC_PULSE, 17) | field_prep(DP_AUX_CH_CTL_SYNC_PULSE, 31);
    // A Type-C port in Thunderbolt alternate mode has to route AUX through the Thunderbolt path.
    // The transaction wrapper holds the Type-C port lock while tc_mode is read here.
    if (intel_phy_is_tc(dev, intel_phy_of_port(dev, dig_port->encoder.port)) && dig_port->tc_mode == TC_PORT_TBT_ALT)
        v |= DP_AUX_CH_CTL_TBT_IO;
    return v;
}

// The inverse of intel_dp_aux_bytes_to_u32: the first byte comes from the top of the word. With
// count 2, 0x12345678 yields 0x12 and 0x34; a count above 4 still stores four bytes, so callers
// can pass all that remains.
void aux_unpack(u32 word, u8* dst, int count)
{
    for (int i = 0; i < count && i < 4; i++)
        dst[i] = static_cast<u8>(word >> (8 * (3 - i)));
}

// Busy clear on the channel, read once.
u32 aux_wait_done(intel_dp* dp, dp_aux_ch_reg ctl)
{
    vyra_device* dev = aux_device(dp);
    u32 status = 0;
    // On the queue before the first read, so that a completion between that
    // read and the sleep still wakes it: one read, then one per wake-up.
    waitq_entry entry;
    wait_entry_setup(&entry, 0);
    // One extra tick, because the current jiffy is already partly over and would otherwise shorten
    // the wait.
    s32 ticks = static_cast<s32>(zuv_ms_to_jiffies(aux_done_wait_ms) + 1);
    // The condition stores each register read in status, so the caller gets the value that ended
    // the wait, or on a time-out the last one, with SEND_BUSY still set. The queue belongs to the
    // device and not to this channel, so a wake-up may be for something else; reading the register
    // again sorts that out.
    bool done = wait_entry_loop(
                    &dev->gmbus_wait_queue, &entry,
                    [&] { return !((status = intel_uncore_read_fw(&dev->uncore, ctl)) & DP_AUX_CH_CTL_SEND_BUSY); },
                    TASK_UNINTERRUPTIBLE, ticks) != 0;
    if (!done)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s: did not complete or timeout within %ums (status 0x%08x)\n",
                      dp->aux.label, aux_done_wait_ms, status);
    return status;
}

// Step 5 onwards, with every lock held: -errno or bytes received.
int aux_transaction_locked(intel_dp* dp, const u8* send, int send_bytes, u8* recv, int recv_size)
{
    vyra_device* dev = aux_device(dp);
    dp_aux_ch_reg ctl = DP_AUX_CH_CTL_AT(dp->aux_ctl_reg(dp));
    // Five data registers of four bytes each hold the 20 bytes of the largest message.
    u32 data[5];
    for (int i = 0; i < 5; i++)
        data[i] = dp->aux_data_reg(dp, i);

    u32 status = 0;
    int tries;
    // An earlier transfer may still be running, and starting another on top of it would corrupt
    // both. The channel gets three reads, each followed by a sleep of at least 1 ms if it is still
    // busy.
    for (tries = 0; tries < 3; tries++) {
        status = intel_uncore_read_fw(&dev->uncore, ctl);
        if (!(status & DP_AUX_CH_CTL_SEND_BUSY))
            break;
        msleep(1);
    }
    if (tries == 3) {
        status = intel_uncore_read_fw(&dev->uncore, ctl);
        // Warns only when the status differs from the last one reported for this port, so a
        // channel that stays stuck does not fill the log on each call.
        if (status != dp->last_busy_status) {
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s: not started (status 0x%08x)\n", dp->aux.label, status);
            dp->last_busy_status = status;
        }
        return -EBUSY;
    }

    // Larger sizes would index past data[4] in the copy loops below.
    if (vyra_warn_on(dev, send_bytes > aux_max_bytes || recv_size > aux_max_bytes,
                     "drm_WARN_ON(send_bytes > 20 || recv_size > 20)"))
        return -E2BIG;

    bool done = false;
    for (int index = 0;; index++) {
        u32 divider = dp->aux_clock_divider(dp, index);
        if (!divider)
            break;
        u32 send_ctl = dp->aux_send_ctl(dp, send_bytes, divider);
        for (int attempt = 0; attempt < aux_attempts; attempt++) {
            // Packs the request four bytes to a register. Six bytes take two writes, the second
            // holding two bytes at the top and zeros below.
            for (int i = 0; i < send_bytes; i += 4)
                intel_de_write(dev, DP_AUX_CH_CTL_AT(data[i / 4]), intel_dp_aux_bytes_to_u32(send + i, send_bytes - i));
            intel_de_write(dev, ctl, send_ctl);
            status = aux_wait_done(dp, ctl);
            // Written before the result is judged, so the latched bits are cleared on the retry
            // paths as well.
            intel_de_write(dev, ctl, status | aux_status_clear);
            // A time-out is retried at once, since the hardware has already waited out its own
            // time-out period.
            if (status & DP_AUX_CH_CTL_TIME_OUT_ERROR)
                continue;
            if (status & DP_AUX_CH_CTL_RECEIVE_ERROR) {
                // After a garbled reply the sink gets 400 to 500 us to settle before the request
                // is repeated.
                zuv_delay_us(400, 500);
                continue;
            }
            // Reached only without an error bit, so done means a clean transfer. A status with
            // none of the three bits just uses up an attempt.
            if (status & DP_AUX_CH_CTL_DONE) {
                done = true;
                break;
            }
        }
        if (done)
            break;
    }

    // From here on status is that of the last attempt made, so after a run of failures only the
    // final one decides which error is returned.
    if (!(status & DP_AUX_CH_CTL_DONE)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s: not done (status 0x%08x)\n", dp->aux.label, status);
        return -EBUSY;
    }
    // A done transfer may still carry an error from its last attempt.
    if (status & DP_AUX_CH_CTL_RECEIVE_ERROR) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s: receive error (status 0x%08x)\n", dp->aux.label, status);
        return -EIO;
    }
    // Logged at debug level, unlike the errors above, because a port with nothing attached times
    // out as a matter of course.
    if (status & DP_AUX_CH_CTL_TIME_OUT_ERROR) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s: timeout (status 0x%08x)\n", dp->aux.label, status);
        return -ETIMEDOUT;
    }

    // The hardware reuses the size field that carried the request length to report how many bytes
    // came back. A reply holds at least its reply code, so 0 is rejected, as is anything beyond
    // the data registers.
    int recv_bytes = static_cast<int>(field_get(DP_AUX_CH_CTL_MESSAGE_SIZE, status));
    if (recv_bytes == 0 || recv_bytes > aux_max_bytes) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s: Forbidden recv_bytes = %d on aux transaction\n",
                         dp->aux.label, recv_bytes);
        return -EBUSY;
    }
    // Extra bytes are dropped so that the copy stays inside the caller's buffer.
    if (recv_bytes > recv_size)
        recv_bytes = recv_size;
    for (int i = 0; i < recv_bytes; i += 4)
        aux_unpack(intel_de_read(dev, DP_AUX_CH_CTL_AT(data[i / 4])), recv + i, recv_bytes - i);
    return recv_bytes;
}

}  // namespace

u32 intel_dp_aux_bytes_to_u32(const u8* src, int count)
{
    u32 v = 0;
    if (count > 4)
        count = 4;
    // The first byte lands in bits 31 to 24 and unused low bytes stay zero: {0x90, 0x03} becomes
    // 0x90030000.
    for (int i = 0; i < count; i++)
        v |= static_cast<u32>(src[i]) << (8 * (3 - i));
    return v;
}

int intel_dp_aux_run_transaction(intel_dp* dp, const u8* send, int send_bytes, u8* recv, int recv_size)
{
    digital_port* dig_port = aux_dig_port(dp);
    vyra_device* dev = aux_device(dp);
    bool is_tc = intel_phy_is_tc(dev, intel_phy_of_port(dev, dig_port->encoder.port));

    // Taken first and dropped last, so it covers the whole transaction. The power reference, the
    // panel power lock and VDD follow in that order and are undone in reverse.
    if (is_tc)
        intel_tc_port_lock(dig_port);
    power_domain domain = intel_dig_port_aux_power_domain(dig_port);
    intel_wakeref_t aux_wakeref = intel_display_power_acquire(dev, domain);
    intel_wakeref_t pps_wakeref = intel_pps_lock_acquire(dp);
    // True when this call has to drop the request again; otherwise VDD is left as it was found.
    bool vdd = intel_pps_vdd_request_on(dp);
    intel_pps_check_power_for_aux(dp);

    int ret = aux_transaction_locked(dp, send, send_bytes, recv, recv_size);

    if (vdd)
        intel_pps_vdd_release(dp, false);
    intel_pps_lock_release(dp, pps_wakeref);
    intel_display_power_release_deferred(dev, domain, aux_wakeref);
    if (is_tc)
        intel_tc_port_unlock(dig_port);
    return ret;
}

int intel_dp_aux_msg_transfer(dp_aux_channel* aux, dp_aux_message* msg)
{
    intel_dp* dp = container_of(aux, &intel_dp::aux);
    vyra_device* dev = aux_device(dp);
    u8 txbuf[aux_max_bytes];
    u8 rxbuf[aux_max_bytes];
    // A message without payload is an address-only request and goes out without the length byte.
    // That is also why the wrapped value txbuf[3] gets for length 0 does no harm.
    int header = msg->len ? 4 : 3;

    // The request code fills the top nibble and address bits 19 to 16 the bottom one. A native
    // read of 4 bytes at 0x340 becomes 0x90, 0x03, 0x40, 0x03, the last byte being the length
    // minus one.
    txbuf[0] = static_cast<u8>(msg->req << 4 | ((msg->addr >> 16) & 0xf));
    txbuf[1] = static_cast<u8>(msg->addr >> 8);
    txbuf[2] = static_cast<u8>(msg->addr);
    txbuf[3] = static_cast<u8>(msg->len - 1);

    // The middle-of-transaction flag is masked only to choose the path; it still goes out in the
    // header byte.
    switch (msg->req & ~DP_AUX_I2C_MOT) {
    case DP_AUX_NATIVE_WRITE:
    case DP_AUX_I2C_WRITE:
    case DP_AUX_I2C_WRITE_STATUS_UPDATE: {
        // Four of the 20 bytes are header, which leaves 16 for the payload.
        if (vyra_warn_on(dev, msg->len > static_cast<usize>(aux_max_bytes - 4), "drm_WARN_ON(txsize > 20)"))
            return -E2BIG;
        int txsize = header + static_cast<int>(msg->len);
        vyra_warn_on(dev, !msg->data != !msg->len, "drm_WARN_ON(!msg->buffer != !msg->size)");
        if (msg->data && msg->len)
            __builtin_memcpy(txbuf + 4, msg->data, msg->len);
        int ret = intel_dp_aux_run_transaction(dp, txbuf, txsize, rxbuf, 2);
        if (ret > 0) {
            msg->rep = rxbuf[0] >> 4;
            // The sink may add a byte that says how much it accepted. For a 16-byte write, a
            // second byte of 8 returns 8; with the reply code alone the full length is returned.
            // The count is capped at the length asked for.
            if (ret > 1)
                ret = rxbuf[1] < msg->len ? rxbuf[1] : static_cast<int>(msg->len);
            else
                ret = static_cast<int>(msg->len);
        }
        return ret;
    }
    case DP_AUX_NATIVE_READ:
    case DP_AUX_I2C_READ: {
        // One of the 20 reply bytes is the reply code, which leaves 19 for data.
        if (vyra_warn_on(dev, msg->len > static_cast<usize>(aux_max_bytes - 1), "drm_WARN_ON(rxsize > 20)"))
            return -E2BIG;
        int rxsize = static_cast<int>(msg->len) + 1;
        int ret = intel_dp_aux_run_transaction(dp, txbuf, header, rxbuf, rxsize);
        if (ret > 0) {
            msg->rep = rxbuf[0] >> 4;
            // The reply code is not data: a 5-byte reply returns 4. A bare reply code returns 0,
            // and the caller has to look at msg->rep to see why.
            ret--;
            if (ret)
                __builtin_memcpy(msg->data, rxbuf + 1, static_cast<usize>(ret));
        }
        return ret;
    }
    default:
        return -EINVAL;
    }
}

int intel_dp_aux_channel_setup(intel_dp* dp)
{
    digital_port* dig_port = aux_dig_port(dp);
    vyra_device* dev = aux_device(dp);
    int ch = dig_port->aux_channel;

    // Tested from newest to oldest, since each branch relies on the earlier ones having taken the
    // later hardware.
    if (DISPLAY_VER(dev) >= 12) {
        dp->aux_ctl_reg = tgl_aux_ctl_reg;
        dp->aux_data_reg = tgl_aux_data_reg;
    } else if (DISPLAY_VER(dev) >= 9) {
        dp->aux_ctl_reg = skl_aux_ctl_reg;
        dp->aux_data_reg = skl_aux_data_reg;
    } else if (dev->pch_type > PCH_NONE) {
        dp->aux_ctl_reg = ilk_aux_ctl_reg;
        dp->aux_data_reg = ilk_aux_data_reg;
    } else {
        dp->aux_ctl_reg = g4x_aux_ctl_reg;
        dp->aux_data_reg = g4x_aux_data_reg;
    }
    // Haswell and Broadwell have to be tested before the general PCH case, which would otherwise
    // take them and lose the second divider.
    if (DISPLAY_VER(dev) >= 9)
        dp->aux_clock_divider = skl_aux_divider;
    else if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
        dp->aux_clock_divider = hsw_aux_divider;
    else if (dev->pch_type > PCH_NONE)
        dp->aux_clock_divider = ilk_aux_divider;
    else
        dp->aux_clock_divider = g4x_aux_divider;
    dp->aux_send_ctl = DISPLAY_VER(dev) >= 9 ? skl_aux_ctl_value : g4x_aux_ctl_value;

    drm_dp_aux_setup(&dp->aux);
    dp->aux.owner_dev = &dev->drm;

    const char* encoder_name = dig_port->encoder.base.name ? dig_port->encoder.base.name : "";
    char* name;
    // Channel names follow the port naming of each generation. From version 13, AUX_CH_E is USBC2
    // and AUX_CH_H is D; on version 12 all channels from D up are USBC, so AUX_CH_H is USBC5.
    if (DISPLAY_VER(dev) >= 13 && ch >= AUX_CH_D && ch <= AUX_CH_G)
        name = alloc_printf(ALLOC_KERNEL, "AUX USBC%c/%s", '1' + (ch - AUX_CH_D), encoder_name);
    else if (DISPLAY_VER(dev) >= 13 && ch >= AUX_CH_H)
        name = alloc_printf(ALLOC_KERNEL, "AUX %c/%s", 'D' + (ch - AUX_CH_H), encoder_name);
    else if (DISPLAY_VER(dev) == 12 && ch >= AUX_CH_D)
        name = alloc_printf(ALLOC_KERNEL, "AUX USBC%c/%s", '1' + (ch - AUX_CH_D), encoder_name);
    else
        name = alloc_printf(ALLOC_KERNEL, "AUX %c/%s", 'A' + ch, encoder_name);
    if (!name)
        return -ENOMEM;
    // The channel record owns this string until intel_dp_aux_channel_release frees it. The
    // transfer hook is set last, so it stays unset when the name cannot be allocated.
    dp->aux.label = name;
    dp->aux.xfer_hook = intel_dp_aux_msg_transfer;
    return 0;
}

void intel_dp_aux_channel_release(intel_dp* dp)
{
    kfree(dp->aux.label);
    // Clearing the pointer makes a second release harmless, as kfree accepts null.
    dp->aux.label = nullptr;
}

mutex* intel_dp_aux_hw_mutex(intel_dp* dp) { return &dp->aux.hw_mutex; }

}  // namespace vmod
