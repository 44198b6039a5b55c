// DisplayID: the walk over the data blocks of the DisplayID sections in an
// EDID's extension blocks, type I detailed timings, and the tile
// description of monitors driven through several outputs.
#include <drm/drm_connector.h>
#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_print.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

constexpr int warn_line_block_outside = 112;

// Section header: tag, revision, payload bytes, product type, extension
// count; the checksum byte follows the payload.
constexpr u32 section_header = 5;
// An extension block has 128 bytes: 5 for the header, 121 of payload, 1 for the section checksum
// and 1 for the checksum of the block itself.
constexpr u32 section_max_payload = 121;

constexpr u32 timing_1_size = 20;
constexpr u32 tiled_block_min_payload = 22;

u32 le16(const u8* p) { return p[0] | p[1] << 8; }

// Whether the data block at idx lies wholly inside the section.
bool block_fits(const u8* section, u32 idx, u32 length)
{
    // The header is tested first, since the payload size at idx + 2 may only be read once the
    // header is known to be inside.
    return idx + DISPLAYID_BLOCK_HEADER <= length && idx + DISPLAYID_BLOCK_HEADER + section[idx + 2] <= length;
}

// The length of the section in an extension block, or 0 when its length
// or checksum is bad.
u32 section_length(const u8* ext)
{
    drm_debug_print(DRM_DBG_CAT_CORE, "base revision 0x%x, length %d, %d %d\n", ext[1], ext[2], ext[3], ext[4]);
    u32 payload = ext[2];
    if (payload > section_max_payload)
        return 0;
    // Byte 0 is the EDID extension tag and not part of the section's sum. The loop runs through
    // the checksum byte after the payload, so a good section adds up to 0 modulo 256.
    u8 sum = 0;
    for (u32 i = 1; i <= section_header + payload; i++)
        sum = static_cast<u8>(sum + ext[i]);
    if (sum) {
        zuv_printk(KERN_NOTICE "[drm] DisplayID checksum invalid, remainder is %d\n", sum);
        return 0;
    }
    // The checksum byte is left out, which keeps the block walk from reading it as data.
    return section_header + payload;
}

}  // namespace

void drm_displayid_iter_begin(const drm_edid* edid, drm_displayid_iter* iter)
{
    *iter = {};
    iter->edid = edid;
    // Block 0 is the base EDID, so the search for extensions starts at 1.
    iter->ext_index = 1;
}

void drm_displayid_iter_end(drm_displayid_iter* iter) { *iter = {}; }

const u8* drm_displayid_iter_next(drm_displayid_iter* iter)
{
    // Ending the iterator clears the EDID pointer, so asking again after the last block keeps
    // returning null.
    if (!iter->edid)
        return nullptr;

    if (iter->section) {
        // The current block passed this same test before it was returned, so a failure here means
        // the data or the iterator changed during the walk.
        if (!block_fits(iter->section, iter->idx, iter->length)) {
            zuv_warn(VMOD_FILE_LABEL, warn_line_block_outside, taint_warn, nullptr);
            drm_displayid_iter_end(iter);
            return nullptr;
        }
        // Steps over the header and the payload. When no further whole block fits, control falls
        // through to the next extension.
        iter->idx += DISPLAYID_BLOCK_HEADER + iter->section[iter->idx + 2];
        if (block_fits(iter->section, iter->idx, iter->length))
            return iter->section + iter->idx;
    }

    for (;;) {
        u32 index = iter->ext_index;
        const u8* ext = drm_edid_find_extension(iter->edid, DISPLAYID_EXT, &index);
        if (!ext)
            break;
        // Stored before the section is examined, so the next search begins behind this extension.
        iter->ext_index = index + 1;
        // A bad section ends the whole walk: later ones are not trusted.
        u32 length = section_length(ext);
        if (!length)
            break;
        iter->section = ext;
        iter->length = length;
        iter->idx = section_header;
        if (block_fits(ext, iter->idx, length))
            return ext + iter->idx;
    }
    drm_displayid_iter_end(iter);
    return nullptr;
}

namespace {

// A type I detailed timing; null when a sum leaves 16 bits, a sync ends
// past its total or memory is short.
drm_kms_mode* timing_1_mode(drm_dev* dev, const u8* t)
{
    // The clock is stored less one in units of 10 kHz, while the mode wants kHz: bytes 01 3a 00
    // are 14849, giving 148500.
    const u32 clock = ((t[0] | t[1] << 8 | t[2] << 16) + 1u) * 10;
    const u32 hactive = le16(&t[4]) + 1;
    const u32 hblank = le16(&t[6]) + 1;
    // The top bit of the sync offset carries the polarity, read below from t[9] and t[17], and has
    // to be masked out of the number.
    const u32 hsync_offset = (le16(&t[8]) & 0x7fff) + 1;
    const u32 hsync_width = le16(&t[10]) + 1;
    const u32 vactive = le16(&t[12]) + 1;
    const u32 vblank = le16(&t[14]) + 1;
    const u32 vsync_offset = (le16(&t[16]) & 0x7fff) + 1;
    const u32 vsync_width = le16(&t[18]) + 1;

    // Running positions from the start of the line: active 1920, offset 88, width 44 and blanking
    // 280 give 1920, 2008, 2052 and 2200. The sums are made in 32 bits so that the check below
    // sees any excess over 16.
    const u32 h[] = {hactive, hactive + hsync_offset, hactive + hsync_offset + hsync_width, hactive + hblank};
    const u32 v[] = {vactive, vactive + vsync_offset, vactive + vsync_offset + vsync_width, vactive + vblank};
    for (u32 i = 0; i < 4; i++) {
        if (h[i] > 0xffff || v[i] > 0xffff)
            return nullptr;
    }
    // A sync that ends exactly at the total is still accepted.
    if (h[2] > h[3] || v[2] > v[3])
        return nullptr;

    drm_kms_mode* mode = drm_mode_alloc(dev);
    if (!mode)
        return nullptr;
    mode->clock = static_cast<int>(clock);
    mode->hdisplay = static_cast<u16>(h[0]);
    mode->hsync_start = static_cast<u16>(h[1]);
    mode->hsync_end = static_cast<u16>(h[2]);
    mode->htotal = static_cast<u16>(h[3]);
    mode->vdisplay = static_cast<u16>(v[0]);
    mode->vsync_start = static_cast<u16>(v[1]);
    mode->vsync_end = static_cast<u16>(v[2]);
    mode->vtotal = static_cast<u16>(v[3]);
    mode->flags = (t[9] & 0x80 ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC) |
                  (t[17] & 0x80 ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC);
    mode->type = DRM_MODE_TYPE_DRIVER;
    if (t[3] & 0x80)
        mode->type |= DRM_MODE_TYPE_PREFERRED;
    drm_mode_make_name(mode);
    return mode;
}

}  // namespace

int drm_displayid_add_modes(drm_kms_connector* connector, const drm_edid* edid)
{
    int count = 0;
    drm_displayid_iter iter;
    drm_displayid_iter_begin(edid, &iter);
    while (const u8* block = drm_displayid_iter_next(&iter)) {
        u32 payload = block[2];
        // A payload that is not a whole number of 20-byte timings drops the entire block. An empty
        // one passes and adds nothing.
        if (block[0] != DISPLAYID_TIMINGS_TYPE_1 || payload % timing_1_size)
            continue;
        for (u32 at = 0; at < payload; at += timing_1_size) {
            // One unusable timing is skipped without giving up the others in the block, and it is
            // not counted.
            drm_kms_mode* mode = timing_1_mode(connector->dev, block + DISPLAYID_BLOCK_HEADER + at);
            if (!mode)
                continue;
            drm_connector_add_probed_mode(connector, mode);
            count++;
        }
    }
    drm_displayid_iter_end(&iter);
    return count;
}

void drm_connector_update_tile_info(drm_kms_connector* connector, const drm_edid* edid)
{
    // Cleared first, so that after the walk the flag tells whether this EDID held an acceptable
    // tile block.
    connector->tiled = false;
    drm_displayid_iter iter;
    drm_displayid_iter_begin(edid, &iter);
    while (const u8* block = drm_displayid_iter_next(&iter)) {
        if (block[0] != DISPLAYID_TILED_TOPOLOGY)
            continue;
        if (block[2] < tiled_block_min_payload) {
            drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] Unexpected tiled block size %u\n",
                            connector->base.id, connector->name ? connector->name : "", block[2]);
            continue;
        }
        const u8* topo = &block[4];
        // Counts and positions are six bits wide, with the low four in topo[0] and topo[1] and the
        // upper two gathered in topo[2]. Counts are stored less one, positions are not: bytes 10
        // 10 00 mean 2 by 1 tiles, with this one at column 1, row 0.
        const u32 across = ((topo[0] >> 4) | ((topo[2] >> 2) & 0x30)) + 1;
        const u32 down = ((topo[0] & 0xf) | (topo[2] & 0x30)) + 1;
        const u32 column = (topo[1] >> 4) | (((topo[2] >> 2) & 3) << 4);
        const u32 row = (topo[1] & 0xf) | ((topo[2] & 3) << 4);
        const u32 width = le16(&block[7]) + 1;
        const u32 height = le16(&block[9]) + 1;
        // A tile of 65536 pixels does not fit the record: no tile.
        if (width > 0xffff || height > 0xffff)
            continue;

        connector->tiled = true;
        connector->tile_single_monitor = block[3] & 0x80;
        connector->tiles_across = static_cast<u8>(across);
        connector->tiles_down = static_cast<u8>(down);
        connector->tile_column = static_cast<u8>(column);
        connector->tile_row = static_cast<u8>(row);
        connector->tile_width = static_cast<u16>(width);
        connector->tile_height = static_cast<u16>(height);
        drm_debug_print(DRM_DBG_CAT_KMS, "tile cap 0x%x\n", block[3]);
        drm_debug_print(DRM_DBG_CAT_KMS, "tile_size %d x %d\n", width, height);
        drm_debug_print(DRM_DBG_CAT_KMS, "topo num tiles %dx%d, location %dx%d\n", across, down, column, row);
        drm_debug_print(DRM_DBG_CAT_KMS, "vend %c%c%c\n", block[16], block[17], block[18]);

        const u8* topology = &block[16];
        // Connectors whose blocks carry the same topology id share one group, so an existing group
        // is looked up before a new one is made.
        drm_kms_tile_group* group = drm_tile_group_find(connector->dev, topology);
        if (!group)
            group = drm_tile_group_new(connector->dev, topology);
        if (!group)
            continue;
        // The lookup returned a reference of its own. If the connector already holds this group
        // the extra one is dropped; otherwise the new reference replaces the old, and the
        // connector keeps exactly one.
        if (group == connector->tile_group) {
            drm_tile_group_unref(connector->dev, group);
        } else {
            drm_tile_group_unref(connector->dev, connector->tile_group);
            connector->tile_group = group;
        }
    }
    drm_displayid_iter_end(&iter);

    // A monitor without tiles must not keep the group of the one connected before it.
    if (!connector->tiled && connector->tile_group) {
        drm_tile_group_unref(connector->dev, connector->tile_group);
        connector->tile_group = nullptr;
    }
}

}  // namespace vmod
