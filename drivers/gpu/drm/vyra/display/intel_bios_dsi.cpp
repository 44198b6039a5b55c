// The VBT blocks of the embedded panels' links: eDP, PSR, the MIPI DSI
// panel configuration and command sequences, and the DSC compression
// parameters of child devices.
#include "drivers/gpu/drm/vyra/display/intel_bios_internal.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Copies the embedded panels' link settings out of bounded VBT blocks into dev->vbt.
// Panel-specific fields are chosen by dev->vbt.panel_type, as an array index, a bit shift or an
// entry id, so it must be settled first. vbt_parse_mipi_config has to run before
// vbt_parse_mipi_sequence: it sets the panel_id the latter requires and the config that the
// VALLEYVIEW split reads. The sequence parser checks a heap copy of the list sequence by sequence
// and leaves per-id pointers into it. vbt_parse_compression_parameters works instead on the list
// of child devices, which must already be filled.
#define dsi_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define dsi_driver_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)

// PSR wake-up times as codes (BDB 205 on, display version 9 on).
int psr_wakeup_time_us(vyra_device* dev, u16 code, const char* which)
{
    // The codes are not in order of length: 0 is 500us while 1 is 100us, and 3 means no time at
    // all.
    switch (code) {
    case 0:
        return 500;
    case 1:
        return 100;
    case 2:
        return 2500;
    case 3:
        return 0;
    default:
        dsi_kms_debug(dev, "VBT %s wakeup time value %d is outside range[0-3], defaulting to max value 2500us\n",
                      which, code);
        return 2500;
    }
}

// Backlight and CABC ports of a dual-link panel, from a 2-bit field.
u16 dual_link_ports(u8 field)
{
    // Just the low two bits count, so a caller may pass a field with other bits still above them.
    // 0 gives port A, 1 gives port C, and both 2 and 3 give the pair.
    switch (field & 3) {
    case 0:
        return 1u << PORT_A;
    case 1:
        return 1u << PORT_C;
    default:
        return 1u << PORT_A | 1u << PORT_C;
    }
}

u32 seq_get_u32(const u8* p)
{
    // Sequence fields can lie at odd offsets, so they are copied out. No length is checked here;
    // the caller must know that four bytes remain.
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u16 seq_get_u16(const u8* p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Where the sequence at `at` ends (versions 1 and 2): the index after its
// end element, 0 when it is malformed or runs past the data.
u32 mipi_next_sequence(const u8* data, u32 at, u32 total)
{
    at++;  // the sequence id
    for (;;) {
        if (at >= total)
            return 0;
        u8 operation = data[at++];
        u32 len;
        switch (operation) {
        case MIPI_SEQ_ELEM_END:
            return at;
        case MIPI_SEQ_ELEM_SEND_PKT:
            // The payload length is a u16 after two header bytes, so four bytes must be present
            // before it is read. A payload of 3 bytes gives len 7.
            if (total - at < 4)
                return 0;
            len = seq_get_u16(data + at + 2) + 4u;
            break;
        case MIPI_SEQ_ELEM_DELAY:
            len = 4;
            break;
        case MIPI_SEQ_ELEM_GPIO:
            len = 2;
            break;
        case MIPI_SEQ_ELEM_I2C:
            if (total - at < 7)
                return 0;
            len = data[at + 6] + 7u;
            break;
        // These versions store no size per element, so an unknown one cannot be stepped over and
        // the sequence is rejected.
        default:
            drm_error_print("Unknown operation byte\n");
            return 0;
        }
        // `at` never exceeds total here, so the subtraction cannot wrap. len may equal the rest;
        // the next turn then fails for want of an end element.
        if (len > total - at)
            return 0;
        at += len;
    }
}

// The same for version 3, where a sequence and each of its elements carry
// their size: an element must end inside its sequence, and the end element
// must be the sequence's last byte.
u32 mipi_next_sequence_v3(const u8* data, u32 at, u32 total)
{
    if (total - at < 5) {
        drm_error_print("Too small sequence size\n");
        return 0;
    }
    at++;  // the sequence id
    u32 size = seq_get_u32(data + at);
    at += 4;
    if (size > total - at) {
        drm_error_print("Invalid sequence size\n");
        return 0;
    }
    // The size counts the bytes after the five-byte header. With a sequence at 0 and size 4, end
    // is 9: an operation, its length 1, one payload byte and the end element fill it exactly, and
    // 9 is returned.
    u32 end = at + size;
    while (at < end) {
        u8 operation = data[at++];
        if (operation == MIPI_SEQ_ELEM_END) {
            if (at != end)
                break;
            return at;
        }
        if (at == end)
            break;
        u8 len = data[at++];
        if (len > end - at)
            break;
        // The stored length lets an unknown operation be skipped, so it is logged but does not
        // fail the sequence, unlike in versions 1 and 2.
        if (operation >= MIPI_SEQ_ELEM_MAX)
            drm_error_print("Unknown operation byte %u\n", operation);
        at += len;
    }
    drm_error_print("Invalid element structure\n");
    return 0;
}

// The panel's entry of the sequence block: its data and size, null when
// the block has none for it.
const u8* mipi_panel_sequences(vyra_device* dev, const vbt_block& b, u8 version, u32* size)
{
    const bool v3 = version >= 3;
    // An entry header is an id byte and a size: u32 from version 3, u16 before. Entries start
    // right after the version byte in the older form and four bytes later from version 3.
    u32 header_size = v3 ? 5 : 3;
    u32 at = v3 ? 5 : 1;
    u32 total = b.size;
    for (u32 i = 0; i < MIPI_CONFIG_COUNT && at < total; i++) {
        if (header_size > total - at) {
            drm_error_print("Invalid sequence block (header)\n");
            return nullptr;
        }
        u8 id = b.data[at];
        u32 entry_size = v3 ? seq_get_u32(b.data + at + 1) : seq_get_u16(b.data + at + 1);
        at += header_size;
        if (entry_size > total - at) {
            drm_error_print("Invalid sequence block\n");
            return nullptr;
        }
        // The first entry with the panel's id wins. The pointer returned leads into the block
        // itself, so the caller has to copy what it wants to change.
        if (id == dev->vbt.panel_type) {
            *size = entry_size;
            return b.data + at;
        }
        at += entry_size;
    }
    drm_error_print("Sequence block detected but no valid configuration\n");
    return nullptr;
}

// The length of INIT_OTP's part that comes before its first packet, 0
// when there is none.
u32 init_otp_fragment_len(const u8* seq, u32 avail)
{
    u32 at = 1;  // the sequence id
    while (at < avail) {
        switch (seq[at]) {
        case MIPI_SEQ_ELEM_SEND_PKT:
            // A packet right after the id leaves nothing to split off, hence 0. With a delay and a
            // GPIO element before it, the result is 1 + 5 + 3 = 9.
            return at > 1 ? at : 0;
        case MIPI_SEQ_ELEM_DELAY:
            at += 5;
            break;
        case MIPI_SEQ_ELEM_GPIO:
            at += 3;
            break;
        default:
            return 0;
        }
    }
    return 0;
}

// VALLEYVIEW firmware of version 1 put the reset deassertion at the start
// of INIT_OTP: split it off into a sequence of its own.
void vlv_fixup_mipi_sequences(vyra_device* dev)
{
    auto& dsi = dev->vbt.dsi;
    // config needs no null test because the caller goes on only when panel_id shows that
    // vbt_parse_mipi_config succeeded. data and seq_version must be stored before the call.
    if (!IS_PLATFORM(dev, INTEL_VALLEYVIEW) || dsi.config->bytes[MIPI_CFG_MODE] & MIPI_MODE_COMMAND ||
        dsi.seq_version != 1)
        return;
    if (!dsi.sequence[MIPI_SEQ_INIT_OTP] || !dsi.sequence[MIPI_SEQ_ASSERT_RESET] ||
        dsi.sequence[MIPI_SEQ_DEASSERT_RESET])
        return;
    u32 offset = static_cast<u32>(dsi.sequence[MIPI_SEQ_INIT_OTP] - dsi.data);
    u8* init_otp = dsi.data + offset;
    u32 len = init_otp_fragment_len(init_otp, dsi.sequence_len[MIPI_SEQ_INIT_OTP]);
    if (!len)
        return;
    dsi_kms_debug(dev, "Using init OTP fragment to deassert reset\n");
    // One byte more than the fragment is copied to make room for an end element; it exists because
    // the fragment stops at a packet's operation byte. If the allocation fails, INIT_OTP stays
    // whole.
    u8* deassert = static_cast<u8*>(kmalloc_memdup(init_otp, len + 1, ALLOC_KERNEL));
    if (!deassert)
        return;
    deassert[0] = MIPI_SEQ_DEASSERT_RESET;
    deassert[len] = MIPI_SEQ_ELEM_END;
    dsi.deassert_seq = deassert;
    dsi.sequence[MIPI_SEQ_DEASSERT_RESET] = deassert;
    dsi.sequence_len[MIPI_SEQ_DEASSERT_RESET] = len + 1;
    // The fragment's last byte becomes the id of the shortened INIT_OTP, directly before its first
    // packet. With len 9 and a sequence of 30 bytes, it now starts at byte 8 and is 22 bytes long.
    // The fragment had to be copied before this overwrite.
    init_otp[len - 1] = MIPI_SEQ_INIT_OTP;
    dsi.sequence[MIPI_SEQ_INIT_OTP] = init_otp + len - 1;
    dsi.sequence_len[MIPI_SEQ_INIT_OTP] -= len - 1;
}

}  // namespace

void vbt_parse_edp(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_EDP);
    if (!b)
        return;
    auto& edp = dev->vbt.edp;
    u32 panel_type = dev->vbt.panel_type;

    u32 color_depth;
    if (b.read(160, &color_depth)) {
        constexpr int bpp[] = {18, 24, 30, 0};
        // Two bits per panel: for panel 2 a value of 0x10 is shifted by 4 to give code 1, so 24.
        // Code 3 maps to 0, which keeps the earlier edp.bpp.
        int chosen = bpp[color_depth >> (2 * panel_type) & 3];
        if (chosen)
            edp.bpp = chosen;
    }
    (void)b.read(10 * panel_type, &edp.pps);

    // Each nibble is a separate code: a first byte of 0x31 gives rate 10 and 4 lanes. An unknown
    // code leaves its own field as it was while the others are still taken.
    if (const u8* link = b.at(164 + 2 * panel_type, 2)) {
        u8 rate = link[0] & 0xf, lanes = link[0] >> 4;
        u8 preemphasis = link[1] & 0xf, vswing = link[1] >> 4;
        if (rate == 0)
            edp.rate = 6;
        else if (rate == 1)
            edp.rate = 10;
        else
            dsi_kms_debug(dev, "VBT has unknown eDP link rate value %u\n", rate);
        if (lanes == 0)
            edp.lanes = 1;
        else if (lanes == 1)
            edp.lanes = 2;
        else if (lanes == 3)
            edp.lanes = 4;
        else
            dsi_kms_debug(dev, "VBT has unknown eDP lane count value %u\n", lanes);
        if (preemphasis <= 3)
            edp.preemphasis = preemphasis * 8;
        else
            dsi_kms_debug(dev, "VBT has unknown eDP pre-emphasis value %u\n", preemphasis);
        if (vswing <= 3)
            edp.vswing = vswing;
        else
            dsi_kms_debug(dev, "VBT has unknown eDP voltage swing value %u\n", vswing);
    }

    if (dev->vbt.version >= 173) {
        // A nonzero driver parameter overrides the VBT: 1 turns low_vswing on, any other value
        // turns it off.
        if (dev->params.edp_vswing) {
            edp.low_vswing = dev->params.edp_vswing == 1;
        } else {
            u64 vswing_tables;
            // Four bits per panel, where 0 selects low vswing. When the field is missing,
            // low_vswing keeps its earlier value.
            if (b.read(204, &vswing_tables))
                edp.low_vswing = (vswing_tables >> (4 * panel_type) & 0xf) == 0;
        }
    }
}

void vbt_parse_psr(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_PSR);
    if (!b) {
        dsi_kms_debug(dev, "No PSR BDB found.\n");
        return;
    }
    auto& psr = dev->vbt.psr;
    u32 panel_type = dev->vbt.panel_type;
    const u8* entry = b.at(6 * panel_type, 6);
    if (!entry)
        return;
    psr.full_link = entry[0] & 1;
    psr.require_aux_wakeup = entry[0] >> 1 & 1;
    psr.idle_frames = entry[1] & 0xf;
    u8 lines = entry[1] >> 4 & 7;
    if (lines <= 3)
        psr.lines_to_wait = lines;
    else
        dsi_kms_debug(dev, "VBT has unknown PSR lines to wait %u\n", lines);

    u16 tp1 = seq_get_u16(entry + 2), tp2_tp3 = seq_get_u16(entry + 4);
    // The same two fields hold codes in the first case and multiples of 100us in the second: a
    // stored 5 is out of range in the first and becomes 2500us, but means 500us in the second.
    if (dev->vbt.version >= 205 && DISPLAY_VER(dev) >= 9 && !IS_PLATFORM(dev, INTEL_BROXTON)) {
        psr.tp1_wakeup_time_us = psr_wakeup_time_us(dev, tp1, "tp1");
        psr.tp2_tp3_wakeup_time_us = psr_wakeup_time_us(dev, tp2_tp3, "tp2_tp3");
    } else {
        psr.tp1_wakeup_time_us = tp1 * 100;
        psr.tp2_tp3_wakeup_time_us = tp2_tp3 * 100;
    }

    // Without its own table the PSR2 time is the TP2/TP3 time.
    psr.psr2_tp2_tp3_wakeup_time_us = psr.tp2_tp3_wakeup_time_us;
    u32 psr2_times;
    if (dev->vbt.version >= 226 && b.read(96, &psr2_times)) {
        // Code 3 means 50us here, not 0 as in psr_wakeup_time_us, so the two tables are not
        // interchangeable.
        constexpr int psr2_us[] = {500, 100, 2500, 50};
        psr.psr2_tp2_tp3_wakeup_time_us = psr2_us[psr2_times >> (2 * panel_type) & 3];
    }
}

void vbt_parse_mipi_config(vyra_device* dev, const vbt_bdb& bdb)
{
    port dsi_port;
    if (!intel_bios_find_dsi_port(dev, &dsi_port))
        return;
    auto& dsi = dev->vbt.dsi;
    // Set before the block is looked up, so that an early return below leaves
    // vbt_parse_mipi_sequence with nothing to do.
    dsi.panel_id = MIPI_DSI_UNDEFINED_PANEL_ID;
    vbt_block b = intel_bios_block(bdb, BDB_MIPI_CONFIG);
    if (!b) {
        dsi_kms_debug(dev, "No MIPI config BDB found");
        return;
    }
    u32 panel_type = dev->vbt.panel_type;
    dsi_driver_debug(dev, "Found MIPI Config block, panel index = %d\n", panel_type);

    const u8* config = b.at(MIPI_CONFIG_SIZE * panel_type, MIPI_CONFIG_SIZE);
    const u8* pps = b.at(MIPI_PPS_FIRST + sizeof(vbt_panel_pps) * panel_type, sizeof(vbt_panel_pps));
    dsi.config = config ? static_cast<vbt_mipi_config*>(kmalloc_memdup(config, MIPI_CONFIG_SIZE, ALLOC_KERNEL)) : nullptr;
    dsi.pps = pps ? static_cast<vbt_panel_pps*>(kmalloc_memdup(pps, sizeof(vbt_panel_pps), ALLOC_KERNEL)) : nullptr;
    // Config and PPS are kept together or not at all. Both pointers are cleared after the frees so
    // that no stale one stays in dev->vbt.
    if (!dsi.config || !dsi.pps) {
        kfree(dsi.config);
        kfree(dsi.pps);
        dsi.config = nullptr;
        dsi.pps = nullptr;
        return;
    }

    u8 panel = config[MIPI_CFG_PANEL];
    u8 dl_ports = config[MIPI_CFG_DL_PORTS];
    bool cabc = panel & MIPI_PANEL_CABC;
    // Before version 197 the port field is not consulted, even for a dual-link panel, and the DSI
    // port found above is used.
    if ((config[MIPI_CFG_LINK] & MIPI_LINK_DUAL) && dev->vbt.version >= 197) {
        dsi.bl_ports = dual_link_ports(static_cast<u8>(dl_ports >> MIPI_DL_BL_PORTS_SHIFT));
        if (cabc)
            dsi.cabc_ports = dual_link_ports(dl_ports & MIPI_DL_CABC_PORTS);
    } else {
        dsi.bl_ports = static_cast<u16>(1u << dsi_port);
        if (cabc)
            dsi.cabc_ports = static_cast<u16>(1u << dsi_port);
    }

    constexpr int orientation[] = {PANEL_ORIENTATION_UNKNOWN, PANEL_ORIENTATION_RIGHT_UP,
                                   PANEL_ORIENTATION_BOTTOM_UP, PANEL_ORIENTATION_LEFT_UP};
    // Nothing masks the index: the shift alone must bring the u8 down to 0 to 3 to stay inside the
    // table.
    dsi.orientation = orientation[panel >> MIPI_PANEL_ROTATION_SHIFT];
    // Stored last, as the sign that config and pps are both present.
    dsi.panel_id = MIPI_DSI_GENERIC_PANEL_ID;
}

void vbt_parse_mipi_sequence(vyra_device* dev, const vbt_bdb& bdb)
{
    auto& dsi = dev->vbt.dsi;
    if (dsi.panel_id != MIPI_DSI_GENERIC_PANEL_ID)
        return;
    vbt_block b = intel_bios_block(bdb, BDB_MIPI_SEQUENCE);
    if (!b) {
        dsi_kms_debug(dev, "No MIPI Sequence found, parsing complete\n");
        return;
    }
    u8 version;
    if (!b.read(0, &version)) {
        drm_error_print("Sequence block detected but no valid configuration\n");
        return;
    }
    if (version >= 4) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unable to parse MIPI Sequence Block v%u\n", version);
        return;
    }
    dsi_driver_debug(dev, "Found MIPI sequence block v%u\n", version);

    u32 size = 0;
    const u8* sequences = mipi_panel_sequences(dev, b, version, &size);
    if (!sequences)
        return;
    // A private copy, because the sequence table points into it and the VALLEYVIEW split writes to
    // it.
    u8* data = static_cast<u8*>(kmalloc_memdup(sequences, size, ALLOC_KERNEL));
    if (!data)
        return;

    // A list that runs out at a sequence's end without its 0 id ends there.
    for (u32 at = 0; at < size;) {
        u8 id = data[at];
        if (id == MIPI_SEQ_END)
            break;
        if (id >= MIPI_SEQ_MAX) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unknown sequence %u\n", id);
            goto err;
        }
        if (id == MIPI_SEQ_TEAR_ON || id == MIPI_SEQ_TEAR_OFF)
            dsi_kms_debug(dev, "Unsupported sequence %u\n", id);
        // Stored before the sequence is checked; a failure clears the whole table below. If an id
        // occurs twice, the later one replaces the earlier.
        dsi.sequence[id] = data + at;
        u32 next = version >= 3 ? mipi_next_sequence_v3(data, at, size) : mipi_next_sequence(data, at, size);
        if (!next) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Invalid sequence %u\n", id);
            goto err;
        }
        // The length counts the id byte and the end element.
        dsi.sequence_len[id] = next - at;
        at = next;
    }
    // Published once the whole list has passed, and before the split, which reads data and
    // seq_version.
    dsi.data = data;
    dsi.size = size;
    dsi.seq_version = version;
    vlv_fixup_mipi_sequences(dev);
    dsi_driver_debug(dev, "MIPI related VBT parsing complete\n");
    return;

err:
    kfree(data);
    // The pointers lead into the copy just freed, so sequences that had passed are dropped as
    // well.
    for (const u8*& seq : dsi.sequence)
        seq = nullptr;
    for (u32& len : dsi.sequence_len)
        len = 0;
}

void vbt_parse_compression_parameters(vyra_device* dev, const vbt_bdb& bdb)
{
    constexpr u32 entry_size = sizeof(vbt_dsc_compression_parameters);
    constexpr u32 block_size = DSC_PARAMS_FIRST + entry_size * DSC_PARAMS_ENTRIES;  // 210
    vbt_block b = intel_bios_block(bdb, BDB_COMPRESSION_PARAMETERS);
    if (b) {
        u16 stored_size;
        // Entries are located by multiples of the struct's size, so a block with another entry
        // size cannot be read.
        if (!b.read(0, &stored_size) || stored_size != entry_size) {
            dsi_kms_debug(dev, "VBT: unsupported compression param entry size\n");
            return;
        }
        if (b.size < block_size) {
            dsi_kms_debug(dev, "VBT: expected 16 compression param entries\n");
            return;
        }
    }
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &dev->vbt.display_devices)
    {
        vbt_port_child* child = list_entry(pos, &vbt_port_child::node);
        if (!(child->child.compression & CHILD_COMPRESSION_ENABLE))
            continue;
        // A missing block is reported for each child that asks for compression, which is why its
        // absence did not end the function earlier.
        if (!b) {
            dsi_kms_debug(dev, "VBT: compression params not available\n");
            continue;
        }
        if (child->child.compression & CHILD_COMPRESSION_METHOD_CPS) {
            dsi_kms_debug(dev, "VBT: CPS compression not supported\n");
            continue;
        }
        u32 index = child->child.compression_index & CHILD_COMPRESSION_INDEX;
        const u8* entry = b.at(DSC_PARAMS_FIRST + entry_size * index, entry_size);
        // Each child gets its own copy. A failed allocation leaves dsc null, which
        // intel_bios_fill_dsi_dsc_config treats as having no parameters.
        if (entry)
            child->dsc = static_cast<vbt_dsc_compression_parameters*>(kmalloc_memdup(entry, entry_size, ALLOC_KERNEL));
    }
}

#undef dsi_kms_debug
#undef dsi_driver_debug

}  // namespace vmod
