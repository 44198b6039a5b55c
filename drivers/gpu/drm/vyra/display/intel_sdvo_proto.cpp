// Talking to an SDVO encoder chip over I2C: commands and replies through
// its register window, timing descriptors, the data buffers that carry
// infoframes and the ELD, and the DDC proxy adapter that reaches the
// monitor behind the chip.
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Rows are found by a linear scan over opcode, so their order is free; they are not sorted by
// value (0x86 sits between 0x02 and 0x03).
struct sdvo_cmd_row {
    u8 opcode;
    const char* name;
};

// Names for the debug log only.
constexpr sdvo_cmd_row sdvo_command_table[] = {
    {0x01, "RESET"},
    {0x02, "GET_DEVICE_CAPS"},
    {0x86, "GET_FIRMWARE_REV"},
    {0x03, "GET_TRAINED_INPUTS"},
    {0x04, "GET_ACTIVE_OUTPUTS"},
    {0x05, "SET_ACTIVE_OUTPUTS"},
    {0x06, "GET_IN_OUT_MAP"},
    {0x07, "SET_IN_OUT_MAP"},
    {0x0b, "GET_ATTACHED_DISPLAYS"},
    {0x0c, "GET_HOT_PLUG_SUPPORT"},
    {0x0d, "SET_ACTIVE_HOT_PLUG"},
    {0x0e, "GET_ACTIVE_HOT_PLUG"},
    {0x0f, "GET_INTERRUPT_EVENT_SOURCE"},
    {0x10, "SET_TARGET_INPUT"},
    {0x11, "SET_TARGET_OUTPUT"},
    {0x12, "GET_INPUT_TIMINGS_PART1"},
    {0x13, "GET_INPUT_TIMINGS_PART2"},
    {0x14, "SET_INPUT_TIMINGS_PART1"},
    {0x15, "SET_INPUT_TIMINGS_PART2"},
    {0x16, "SET_OUTPUT_TIMINGS_PART1"},
    {0x17, "SET_OUTPUT_TIMINGS_PART2"},
    {0x18, "GET_OUTPUT_TIMINGS_PART1"},
    {0x19, "GET_OUTPUT_TIMINGS_PART2"},
    {0x1a, "CREATE_PREFERRED_INPUT_TIMING"},
    {0x1b, "GET_PREFERRED_INPUT_TIMING_PART1"},
    {0x1c, "GET_PREFERRED_INPUT_TIMING_PART2"},
    {0x1d, "GET_INPUT_PIXEL_CLOCK_RANGE"},
    {0x1e, "GET_OUTPUT_PIXEL_CLOCK_RANGE"},
    {0x1f, "GET_SUPPORTED_CLOCK_RATE_MULTS"},
    {0x20, "GET_CLOCK_RATE_MULT"},
    {0x21, "SET_CLOCK_RATE_MULT"},
    {0x27, "GET_SUPPORTED_TV_FORMATS"},
    {0x28, "GET_TV_FORMAT"},
    {0x29, "SET_TV_FORMAT"},
    {0x2a, "GET_SUPPORTED_POWER_STATES"},
    {0x2b, "GET_POWER_STATE"},
    {0x2c, "SET_ENCODER_POWER_STATE"},
    {0x7d, "SET_DISPLAY_POWER_STATE"},
    {0x7a, "SET_CONTROL_BUS_SWITCH"},
    {0x83, "GET_SDTV_RESOLUTION_SUPPORT"},
    {0x85, "GET_SCALED_HDTV_RESOLUTION_SUPPORT"},
    {0x84, "GET_SUPPORTED_ENHANCEMENTS"},
    {0x67, "GET_MAX_HPOS"},
    {0x68, "GET_HPOS"},
    {0x69, "SET_HPOS"},
    {0x6a, "GET_MAX_VPOS"},
    {0x6b, "GET_VPOS"},
    {0x6c, "SET_VPOS"},
    {0x55, "GET_MAX_SATURATION"},
    {0x56, "GET_SATURATION"},
    {0x57, "SET_SATURATION"},
    {0x58, "GET_MAX_HUE"},
    {0x59, "GET_HUE"},
    {0x5a, "SET_HUE"},
    {0x5e, "GET_MAX_CONTRAST"},
    {0x5f, "GET_CONTRAST"},
    {0x60, "SET_CONTRAST"},
    {0x5b, "GET_MAX_BRIGHTNESS"},
    {0x5c, "GET_BRIGHTNESS"},
    {0x5d, "SET_BRIGHTNESS"},
    {0x61, "GET_MAX_OVERSCAN_H"},
    {0x62, "GET_OVERSCAN_H"},
    {0x63, "SET_OVERSCAN_H"},
    {0x64, "GET_MAX_OVERSCAN_V"},
    {0x65, "GET_OVERSCAN_V"},
    {0x66, "SET_OVERSCAN_V"},
    {0x4d, "GET_MAX_FLICKER_FILTER"},
    {0x4e, "GET_FLICKER_FILTER"},
    {0x4f, "SET_FLICKER_FILTER"},
    {0x7b, "GET_MAX_FLICKER_FILTER_ADAPTIVE"},
    {0x50, "GET_FLICKER_FILTER_ADAPTIVE"},
    {0x51, "SET_FLICKER_FILTER_ADAPTIVE"},
    {0x52, "GET_MAX_FLICKER_FILTER_2D"},
    {0x53, "GET_FLICKER_FILTER_2D"},
    {0x54, "SET_FLICKER_FILTER_2D"},
    {0x6d, "GET_MAX_SHARPNESS"},
    {0x6e, "GET_SHARPNESS"},
    {0x6f, "SET_SHARPNESS"},
    {0x70, "GET_DOT_CRAWL"},
    {0x71, "SET_DOT_CRAWL"},
    {0x74, "GET_MAX_TV_CHROMA_FILTER"},
    {0x75, "GET_TV_CHROMA_FILTER"},
    {0x76, "SET_TV_CHROMA_FILTER"},
    {0x77, "GET_MAX_TV_LUMA_FILTER"},
    {0x78, "GET_TV_LUMA_FILTER"},
    {0x79, "SET_TV_LUMA_FILTER"},
    {0x9d, "GET_SUPP_ENCODE"},
    {0x9e, "GET_ENCODE"},
    {0x9f, "SET_ENCODE"},
    {0x8b, "SET_PIXEL_REPLI"},
    {0x8c, "GET_PIXEL_REPLI"},
    {0x8d, "GET_COLORIMETRY_CAP"},
    {0x8e, "SET_COLORIMETRY"},
    {0x8f, "GET_COLORIMETRY"},
    {0x90, "GET_AUDIO_ENCRYPT_PREFER"},
    {0x91, "SET_AUDIO_STAT"},
    {0x92, "GET_AUDIO_STAT"},
    {0x94, "GET_HBUF_INDEX"},
    {0x93, "SET_HBUF_INDEX"},
    {0x95, "GET_HBUF_INFO"},
    {0x97, "GET_HBUF_AV_SPLIT"},
    {0x96, "SET_HBUF_AV_SPLIT"},
    {0x9b, "GET_HBUF_TXRATE"},
    {0x9a, "SET_HBUF_TXRATE"},
    {0x98, "SET_HBUF_DATA"},
    {0x99, "GET_HBUF_DATA"},
};
// The count is fixed here, so adding or dropping a row needs this number changed with it or the
// build stops.
static_assert(sizeof(sdvo_command_table) / sizeof(sdvo_command_table[0]) == 106);

// Indexed by the raw status byte, 0 to 6; intel_sdvo_fetch_reply checks the byte against
// SDVO_CMD_STATUS_SCALING_NOT_SUPP before it looks here, so table and bound have to change
// together.
constexpr const char* sdvo_status_names[] = {
    "Power on", "Success", "Not supported", "Invalid arg", "Pending", "Target not specified", "Scaling not supported",
};

// Re-reads of a Pending status: the first ones busy-wait briefly, the
// rest sleep, for a chip that needs milliseconds for a mode change.
constexpr u32 SDVO_STATUS_SHORT_POLLS = 5;
// With five short polls, a chip that never settles costs about 5 x 15 us plus 9 x 15 ms, some 135
// ms, besides the time of the status reads themselves.
constexpr u32 SDVO_STATUS_LONG_POLLS = 9;
constexpr u32 SDVO_STATUS_SHORT_POLL_US = 15;
constexpr u32 SDVO_STATUS_LONG_POLL_MS = 15;

constexpr usize SDVO_DEBUG_TEXT = 64;

// Appends to a debug text as the formatted length says, so that a full
// text is noticed.
struct sdvo_debug_text {
    // Zeroed so that the text prints as an empty string before the first add, which happens when
    // the very first status read fails.
    char buf[SDVO_DEBUG_TEXT] = {};
    // Counts the characters asked for, not those stored, so it may run past the buffer size.
    usize pos = 0;

    // Once the text is full, room becomes 0 and nothing more is stored, but pos keeps growing. At
    // pos 60, adding ten characters leaves 4 bytes of room and moves pos to 70; the next call only
    // measures.
    template <typename... Args>
    void add(const char* fmt, Args... args)
    {
        usize room = pos < sizeof(buf) ? sizeof(buf) - pos : 0;
        pos += static_cast<usize>(str_printf(room ? buf + pos : nullptr, room, fmt, args...));
    }
    // Warns from pos 63 on, so the longest text that passes quietly has 62 characters.
    void check_room(intel_sdvo_device* sdvo)
    {
        vyra_warn_on(sdvo_dev(sdvo), pos >= sizeof(buf) - 1, "drm_WARN_ON(pos >= sizeof(buffer) - 1)");
    }
};

// Called by intel_sdvo_send_cmd after its count check, so count is at most SDVO_MAX_ARGS. args may
// be null when count is 0, as the first loop then does not run.
void sdvo_debug_write(intel_sdvo_device* sdvo, u8 opcode, const u8* args, u32 count)
{
    // Skips all the formatting when nobody would see the line.
    if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
        return;
    sdvo_debug_text t;
    for (u32 i = 0; i < count; i++)
        t.add("%02X ", args[i]);
    // Fills the unused argument columns with blanks, so the command names line up in the log.
    for (u32 i = count; i < SDVO_MAX_ARGS; i++)
        t.add("%s", "   ");
    const char* name = intel_sdvo_cmd_name(opcode);
    if (name)
        t.add("(%s)", name);
    else
        t.add("(%02X)", opcode);
    t.check_room(sdvo);
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: W: %02X %s\n", sdvo_port_label(sdvo), opcode, t.buf);
}

// Returns false so that the error paths of intel_sdvo_fetch_reply can log and leave in one
// statement.
bool sdvo_reply_failed(intel_sdvo_device* sdvo, const sdvo_debug_text& t)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: R: ... failed %s\n", sdvo_port_label(sdvo), t.buf);
    return false;
}

}  // namespace

// An unknown opcode gives null, not an empty name; sdvo_debug_write then prints the number
// instead.
const char* intel_sdvo_cmd_name(u8 opcode)
{
    for (const sdvo_cmd_row& row : sdvo_command_table)
        if (row.opcode == opcode)
            return row.name;
    return nullptr;
}

// Selects the register with a one-byte write and reads its byte in the same transaction, so no
// other bus user can select another register in between. Only a result of 2, both messages done,
// counts as success.
bool intel_sdvo_i2c_read_reg(intel_sdvo_device* sdvo, u8 reg, u8* value)
{
    u8 out = reg;
    i2c_xfer_msg msgs[] = {
        {sdvo->slave_addr, 0, 1, &out},
        {sdvo->slave_addr, I2C_M_RD, 1, value},
    };
    int ret = i2c_xfer_msgs(sdvo->i2c, msgs, 2);
    if (ret == 2)
        return true;
    drm_debug_print(DRM_DBG_CAT_KMS, "i2c transfer returned %d\n", ret);
    return false;
}

// Builds count + 3 messages: a register and value pair for each argument, the pair for the opcode,
// then the select and read of the status. Two arguments make 5 messages and 6 bytes of buf. True
// means that the bus carried them all, not that the chip accepted the command: the status read
// here is dropped, and intel_sdvo_fetch_reply gives the verdict.
bool intel_sdvo_send_cmd(intel_sdvo_device* sdvo, u8 opcode, const void* args, u32 count, bool take_lock)
{
    if (count > SDVO_MAX_ARGS)
        return false;
    const u8* a = static_cast<const u8*>(args);
    u8* buf = static_cast<u8*>(kzalloc(2 * count + 2, ALLOC_KERNEL));
    auto* msgs = static_cast<i2c_xfer_msg*>(kzalloc(sizeof(i2c_xfer_msg) * (count + 3), ALLOC_KERNEL));
    // Either allocation may have failed alone, so both pointers are freed.
    if (!buf || !msgs) {
        kfree(buf);
        kfree(msgs);
        return false;
    }
    sdvo_debug_write(sdvo, opcode, a, count);

    for (u32 i = 0; i < count; i++) {
        // Argument registers run downwards from SDVO_I2C_ARG_0, while the reply registers run
        // upwards from SDVO_I2C_RETURN_0.
        buf[2 * i] = static_cast<u8>(SDVO_I2C_ARG_0 - i);
        buf[2 * i + 1] = a[i];
        msgs[i] = {sdvo->slave_addr, 0, 2, buf + 2 * i};
    }
    // The opcode follows the arguments, so that they are all in place when the chip sees the
    // command.
    buf[2 * count] = SDVO_I2C_OPCODE;
    buf[2 * count + 1] = opcode;
    msgs[count] = {sdvo->slave_addr, 0, 2, buf + 2 * count};
    // The status register is selected, then read into the same byte.
    u8 status = SDVO_I2C_CMD_STATUS;
    msgs[count + 1] = {sdvo->slave_addr, 0, 1, &status};
    msgs[count + 2] = {sdvo->slave_addr, I2C_M_RD, 1, &status};

    const int want = static_cast<int>(count + 3);
    // The proxy transfer runs with the adapter's lock held and must take the core call;
    // i2c_xfer_msgs would try to take the same lock again.
    int ret = take_lock ? i2c_xfer_msgs(sdvo->i2c, msgs, want) : i2c_xfer_core(sdvo->i2c, msgs, want);
    bool ok = true;
    // A negative result is a bus error, while a smaller count means the transfer stopped partway;
    // both fail the command.
    if (ret < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "I2c transfer returned %d\n", ret);
        ok = false;
    } else if (ret != want) {
        drm_debug_print(DRM_DBG_CAT_KMS, "I2c transfer returned %d/%d\n", ret, want);
        ok = false;
    }
    kfree(msgs);
    kfree(buf);
    return ok;
}

// Finishes the command sent just before it. A length of 0 checks the status alone, and reply may
// then be null. It takes the bus lock for each register read, so it must not be called with that
// lock held.
bool intel_sdvo_fetch_reply(intel_sdvo_device* sdvo, void* reply, u32 length)
{
    sdvo_debug_text t;
    u8 status = 0;
    if (!intel_sdvo_i2c_read_reg(sdvo, SDVO_I2C_CMD_STATUS, &status))
        return sdvo_reply_failed(sdvo, t);
    // The status has been read once already, and up to 14 re-reads follow. Target Not Specified is
    // waited out like Pending. A chip still in either state after the last one falls through to
    // the success check and fails.
    for (u32 poll = 0; poll < SDVO_STATUS_SHORT_POLLS + SDVO_STATUS_LONG_POLLS; poll++) {
        if (status != SDVO_CMD_STATUS_PENDING && status != SDVO_CMD_STATUS_TARGET_NOT_SPECIFIED)
            break;
        // Polls 0 to 4 spin and polls 5 to 13 sleep, so the caller must be in a context that may
        // sleep.
        if (poll < SDVO_STATUS_SHORT_POLLS)
            udelay_us(SDVO_STATUS_SHORT_POLL_US);
        else
            msleep(SDVO_STATUS_LONG_POLL_MS);
        if (!intel_sdvo_i2c_read_reg(sdvo, SDVO_I2C_CMD_STATUS, &status))
            return sdvo_reply_failed(sdvo, t);
    }
    // The bound keeps an unexpected status byte from indexing past the name table.
    if (status <= SDVO_CMD_STATUS_SCALING_NOT_SUPP)
        t.add("(%s)", sdvo_status_names[status]);
    else
        t.add("(??? %d)", status);
    // Reply registers are read only after Success; on any other status the caller's buffer stays
    // untouched.
    if (status != SDVO_CMD_STATUS_SUCCESS)
        return sdvo_reply_failed(sdvo, t);

    u8* out = static_cast<u8*>(reply);
    for (u32 i = 0; i < length; i++) {
        // A read that fails here leaves the earlier bytes already stored, so the reply counts only
        // when the function returns true.
        if (!intel_sdvo_i2c_read_reg(sdvo, static_cast<u8>(SDVO_I2C_RETURN_0 + i), &out[i]))
            return sdvo_reply_failed(sdvo, t);
        t.add(" %02X", out[i]);
    }
    t.check_room(sdvo);
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: R: %s\n", sdvo_port_label(sdvo), t.buf);
    return true;
}

// The reply is fetched only if the command went out, as the status would otherwise belong to an
// earlier command.
bool intel_sdvo_query(intel_sdvo_device* sdvo, u8 opcode, void* reply, u32 length)
{
    return intel_sdvo_send_cmd(sdvo, opcode, nullptr, 0, true) && intel_sdvo_fetch_reply(sdvo, reply, length);
}

bool intel_sdvo_command(intel_sdvo_device* sdvo, u8 opcode, const void* args, u32 count)
{
    return intel_sdvo_send_cmd(sdvo, opcode, args, count, true) && intel_sdvo_fetch_reply(sdvo, nullptr, 0);
}

bool intel_sdvo_set_u16(intel_sdvo_device* sdvo, u8 opcode, u16 value)
{
    // Low byte first: 0x1234 goes out as 0x34, 0x12.
    const u8 args[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
    return intel_sdvo_command(sdvo, opcode, args, 2);
}

// Puts the two bytes together low byte first, so 0x34, 0x12 gives 0x1234. On failure value is left
// as it was.
bool intel_sdvo_query_u16(intel_sdvo_device* sdvo, u8 opcode, u16* value)
{
    u8 r[2] = {};
    if (!intel_sdvo_query(sdvo, opcode, r, 2))
        return false;
    *value = static_cast<u16>(r[0] | r[1] << 8);
    return true;
}

// Sends the struct's memory as it stands, bytes 0 to 7 and then 8 to 15, so the field order of
// intel_sdvo_dtd is the wire format. PART2 must be the opcode after PART1, as with 0x14 and 0x15
// or 0x16 and 0x17. If the first half fails, the second is not sent.
bool intel_sdvo_timing_write(intel_sdvo_device* sdvo, u8 part1_opcode, const intel_sdvo_dtd* dtd)
{
    const u8* b = reinterpret_cast<const u8*>(dtd);
    return intel_sdvo_command(sdvo, part1_opcode, b, 8) &&
           intel_sdvo_command(sdvo, static_cast<u8>(part1_opcode + 1), b + 8, 8);
}

// Splits each timing into a low part with a byte or nibble of its own and high bits packed with
// those of others. The mode must be ordered display, sync start, sync end, total, because the
// differences are unsigned. Active and blank sizes have 12 bits, horizontal sync values 10, the
// vertical sync offset 8 and its width 6.
void intel_sdvo_mode_to_dtd(intel_sdvo_dtd* dtd, const drm_kms_mode* mode)
{
    const u32 width = mode->hdisplay, height = mode->vdisplay;
    const u32 h_blank = mode->htotal - width;
    const u32 h_sync_off = mode->hsync_start - width;
    const u32 h_sync_len = mode->hsync_end - mode->hsync_start;
    const u32 v_blank = mode->vtotal - height;
    const u32 v_sync_off = mode->vsync_start - height;
    const u32 v_sync_len = mode->vsync_end - mode->vsync_start;

    *dtd = {};
    // The descriptor counts in 10 kHz steps: 148500 kHz is stored as 14850, and a remainder below
    // 10 kHz is dropped.
    dtd->clock = static_cast<u16>(mode->clock / 10);
    dtd->h_active = static_cast<u8>(width);
    dtd->h_blank = static_cast<u8>(h_blank);
    // Active bits 11:8 go in the upper nibble, blank bits 11:8 in the lower. A width of 1920
    // (0x780) with a blank of 280 (0x118) gives 0x71 here, with 0x80 and 0x18 in the low bytes.
    dtd->h_high = static_cast<u8>(((width >> 8) & 0xf) << 4 | ((h_blank >> 8) & 0xf));
    dtd->v_active = static_cast<u8>(height);
    dtd->v_blank = static_cast<u8>(v_blank);
    dtd->v_high = static_cast<u8>(((height >> 8) & 0xf) << 4 | ((v_blank >> 8) & 0xf));
    dtd->h_sync_off = static_cast<u8>(h_sync_off);
    dtd->h_sync_width = static_cast<u8>(h_sync_len);
    // Low nibbles only: a sync offset of 4 lines and a width of 5 give 0x45.
    dtd->v_sync_off_width = static_cast<u8>((v_sync_off & 0xf) << 4 | (v_sync_len & 0xf));
    // From the top, two bits each: horizontal offset 9:8, horizontal width 9:8, vertical offset
    // 5:4, vertical width 5:4. A horizontal offset of 0x158 contributes 0x40.
    dtd->sync_off_width_high = static_cast<u8>((h_sync_off & 0x300) >> 2 | (h_sync_len & 0x300) >> 4 |
                                               (v_sync_off & 0x30) >> 2 | (v_sync_len & 0x30) >> 4);
    // A sync flag is set only for positive polarity; a clear bit reads back as negative in
    // intel_sdvo_dtd_to_mode.
    dtd->dtd_flags = SDVO_DTD_FLAGS_BASE;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE)
        dtd->dtd_flags |= SDVO_DTD_INTERLACE;
    if (mode->flags & DRM_MODE_FLAG_PHSYNC)
        dtd->dtd_flags |= SDVO_DTD_HSYNC_POSITIVE;
    if (mode->flags & DRM_MODE_FLAG_PVSYNC)
        dtd->dtd_flags |= SDVO_DTD_VSYNC_POSITIVE;
    // Bits 7:6 of the vertical offset stay in their own position, as neither of the packed bytes
    // above has room for them.
    dtd->v_sync_off_high = static_cast<u8>(v_sync_off & 0xc0);
}

// The reverse of intel_sdvo_mode_to_dtd, updating the mode in place. The descriptor holds
// distances, so each end point is built on a field set just before it, and the order of the
// assignments matters.
void intel_sdvo_dtd_to_mode(drm_kms_mode* mode, const intel_sdvo_dtd* dtd)
{
    const u32 high = dtd->sync_off_width_high;
    mode->hdisplay = static_cast<u16>(dtd->h_active | (dtd->h_high >> 4) << 8);
    // With 0x80, 0x18 and the high byte 0x71, hdisplay is 1920 and the blank 280, which makes
    // htotal 2200.
    mode->htotal = static_cast<u16>(mode->hdisplay + (dtd->h_blank | (dtd->h_high & 0xf) << 8));
    mode->hsync_start = static_cast<u16>(mode->hdisplay + (dtd->h_sync_off | (high & 0xc0) << 2));
    mode->hsync_end = static_cast<u16>(mode->hsync_start + (dtd->h_sync_width | (high & 0x30) << 4));
    mode->vdisplay = static_cast<u16>(dtd->v_active | (dtd->v_high >> 4) << 8);
    mode->vtotal = static_cast<u16>(mode->vdisplay + (dtd->v_blank | (dtd->v_high & 0xf) << 8));
    // The offset is gathered from three bytes: bits 3:0 from the shared nibbles, 5:4 from the
    // packed high bits, 7:6 from v_sync_off_high.
    mode->vsync_start = static_cast<u16>(mode->vdisplay + ((dtd->v_sync_off_width >> 4) | (high & 0x0c) << 2 |
                                                           (dtd->v_sync_off_high & 0xc0)));
    mode->vsync_end = static_cast<u16>(mode->vsync_start + ((dtd->v_sync_off_width & 0xf) | (high & 0x3) << 4));
    // Back to kHz, in steps of 10: a mode of 25175 kHz returns from the round trip as 25170.
    mode->clock = dtd->clock * 10;
    // Old interlace and polarity flags are cleared first, or a mode could end up with both
    // polarities set; its other flags are kept.
    mode->flags &= ~(DRM_MODE_FLAG_INTERLACE | DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC |
                     DRM_MODE_FLAG_NVSYNC);
    if (dtd->dtd_flags & SDVO_DTD_INTERLACE)
        mode->flags |= DRM_MODE_FLAG_INTERLACE;
    mode->flags |= dtd->dtd_flags & SDVO_DTD_HSYNC_POSITIVE ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    mode->flags |= dtd->dtd_flags & SDVO_DTD_VSYNC_POSITIVE ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    // Comes last because it derives the CRTC timings from the fields set above.
    drm_mode_compute_crtc_timings(mode, 0);
}

// Refers to the buffer last chosen with SET_HBUF_INDEX, so that command must come first. The chip
// reports the size less one, so 31 means 32 bytes, while 0 stands for no buffer and stays 0.
bool intel_sdvo_hbuf_size_query(intel_sdvo_device* sdvo, u32* size)
{
    u8 reply = 0;
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_HBUF_INFO, &reply, 1))
        return false;
    *size = reply ? reply + 1u : 0u;
    return true;
}

// Selects the buffer, checks its size, fills it and sets the transmit rate last, so the new rate
// is set only once all the data has been accepted.
bool intel_sdvo_hbuf_write(intel_sdvo_device* sdvo, u8 index, u8 tx_rate, const u8* data, u32 length)
{
    const u8 set_index[2] = {index, 0};
    u32 size = 0;
    if (!intel_sdvo_command(sdvo, sdvo_cmd::SET_HBUF_INDEX, set_index, 2) || !intel_sdvo_hbuf_size_query(sdvo, &size))
        return false;
    drm_debug_print(DRM_DBG_CAT_KMS, "writing sdvo hbuf: %i, length %u, hbuf_size: %i\n", index, length,
                    static_cast<int>(size));
    // Refuses data that does not fit before any of it is written, so nothing is cut short.
    if (size < length)
        return false;
    // Covers the whole buffer, not just the data, so no old bytes remain behind it. With size 32
    // and length 17, two full pieces go out, then one byte with seven zeros, then eight zeros. No
    // offset is sent: the pieces rely on being written in order.
    for (u32 off = 0; off < size; off += 8) {
        u8 piece[8] = {};
        if (off < length)
            memcpy(piece, data + off, length - off < 8 ? length - off : 8);
        if (!intel_sdvo_command(sdvo, sdvo_cmd::SET_HBUF_DATA, piece, 8))
            return false;
    }
    return intel_sdvo_command(sdvo, sdvo_cmd::SET_HBUF_TXRATE, &tx_rate, 1);
}

// Callers must tell -1, a failed command, from 0, nothing to read. After -1, data may already hold
// some of the pieces.
int intel_sdvo_hbuf_read(intel_sdvo_device* sdvo, u8 index, u8* data, u32 length)
{
    u8 av_split = 0, tx_rate = 0;
    const u8 set_index[2] = {index, 0};
    u32 size = 0;
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_HBUF_AV_SPLIT, &av_split, 1))
        return -1;
    // No data block in the buffer, or one the chip does not send: nothing
    // to read, which is no failure.
    if (av_split < 1)
        return 0;
    // The rate and size queries below answer for the selected buffer, so the index has to be set
    // before them.
    if (!intel_sdvo_command(sdvo, sdvo_cmd::SET_HBUF_INDEX, set_index, 2))
        return -1;
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_HBUF_TXRATE, &tx_rate, 1))
        return -1;
    if (!tx_rate)
        return 0;
    if (!intel_sdvo_hbuf_size_query(sdvo, &size))
        return -1;
    drm_debug_print(DRM_DBG_CAT_KMS, "reading sdvo hbuf: %i, length %u, hbuf_size: %i\n", index, length,
                    static_cast<int>(size));
    // A buffer larger than the caller's space is cut to length, and the return value gives the
    // bytes actually stored.
    const u32 want = size < length ? size : length;
    for (u32 off = 0; off < want; off += 8) {
        // The last piece asks only for what is left, so nothing is written past data: 20 bytes are
        // read as 8, 8 and 4.
        u32 piece = want - off < 8 ? want - off : 8;
        if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_HBUF_DATA, data + off, piece))
            return -1;
    }
    return static_cast<int>(want);
}

// ---------------------------------------------------------------------------
// The DDC proxy: the monitor's DDC lines are switched through the chip for
// each transfer; the bus lock is the underlying adapter's.

namespace {

// Relies on intel_sdvo_ddc_proxy_add having stored the device in algo_data.
intel_sdvo_device* proxy_sdvo(i2c_bus_adapter* adapter) { return static_cast<intel_sdvo_device*>(adapter->algo_data); }

// Points the chip's bus switch at ddc_bus, then passes the messages to the underlying adapter.
// Both happen under one hold of the lock, so no other chip command can come between them. The
// switch command's status is not polled, since intel_sdvo_fetch_reply would take the lock again.
// The result is that of the underlying xfer.
int intel_sdvo_proxy_transfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int num)
{
    intel_sdvo_device* sdvo = proxy_sdvo(adapter);
    // The caller holds the bus already.
    if (!intel_sdvo_send_cmd(sdvo, sdvo_cmd::SET_CONTROL_BUS_SWITCH, &sdvo->ddc_bus, 1, false))
        return -EIO;
    return sdvo->i2c->algo->xfer(sdvo->i2c, msgs, num);
}

// The proxy can do just what the real adapter can; an adapter without the hook reports no
// features.
u32 intel_sdvo_proxy_functionality(i2c_bus_adapter* adapter)
{
    i2c_bus_adapter* under = proxy_sdvo(adapter)->i2c;
    return under->algo->functionality ? under->algo->functionality(under) : 0;
}

// Forwarding the lock makes monitor transfers and chip commands exclude each other, as both use
// the same wires.
void intel_sdvo_proxy_bus_lock(i2c_bus_adapter* adapter, u32 flags)
{
    i2c_bus_adapter* under = proxy_sdvo(adapter)->i2c;
    under->lock_ops->lock_bus(under, flags);
}

// Hands back the underlying adapter's result unchanged, so a failed attempt means that the real
// bus is busy.
int intel_sdvo_proxy_bus_trylock(i2c_bus_adapter* adapter, u32 flags)
{
    i2c_bus_adapter* under = proxy_sdvo(adapter)->i2c;
    return under->lock_ops->trylock_bus(under, flags);
}

void intel_sdvo_proxy_bus_unlock(i2c_bus_adapter* adapter, u32 flags)
{
    i2c_bus_adapter* under = proxy_sdvo(adapter)->i2c;
    under->lock_ops->unlock_bus(under, flags);
}

// Starts from a value-initialised struct, so the hooks not set here stay empty.
const i2c_bus_algorithm intel_sdvo_proxy_algorithm = [] {
    i2c_bus_algorithm a{};
    a.xfer = intel_sdvo_proxy_transfer;
    a.functionality = intel_sdvo_proxy_functionality;
    return a;
}();

// The initialisers go by position and must keep the member order of i2c_bus_lock_ops: lock,
// trylock, unlock.
const i2c_bus_lock_ops intel_sdvo_proxy_lock_ops = {
    intel_sdvo_proxy_bus_lock,
    intel_sdvo_proxy_bus_trylock,
    intel_sdvo_proxy_bus_unlock,
};

}  // namespace

// Registration comes last because the adapter can be used as soon as it is added, and its hooks
// need algo_data and the lock operations by then. sdvo->i2c must be set beforehand, and the device
// must outlive the adapter, which points back to it. ddc_bus is read at each transfer, so a later
// change takes effect with the next one.
int intel_sdvo_ddc_proxy_add(intel_sdvo_device* sdvo, zuv_device* parent)
{
    i2c_bus_adapter* ddc = &sdvo->ddc;
    ddc->class_bits = I2C_CLASS_DDC;
    ddc->dev.parent = parent;
    str_printf(ddc->name, sizeof(ddc->name), "SDVO DDC proxy");
    ddc->algo = &intel_sdvo_proxy_algorithm;
    ddc->algo_data = sdvo;
    ddc->lock_ops = &intel_sdvo_proxy_lock_ops;
    return i2c_adapter_add_dynamic(ddc);
}

}  // namespace vmod
