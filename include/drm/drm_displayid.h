// DisplayID sections inside EDID extension blocks: a walk over their data
// blocks, the detailed timings they carry and the tile description of
// multi-tile monitors.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_edid;
struct drm_kms_connector;

inline constexpr u8 DISPLAYID_TIMINGS_TYPE_1 = 0x03;
inline constexpr u8 DISPLAYID_TILED_TOPOLOGY = 0x12;
inline constexpr u8 DISPLAYID_CTA_DATA = 0x81;

// Data block layout: tag, revision, payload length, payload.
inline constexpr u32 DISPLAYID_BLOCK_HEADER = 3;

struct drm_displayid_iter {
    const drm_edid* edid;
    const u8* section;  // the current section, or null
    u32 idx;            // of the current block within it
    u32 length;         // of the section: its header and payload
    u32 ext_index;      // the next extension block to search
};

void drm_displayid_iter_begin(const drm_edid* edid, drm_displayid_iter* iter);
// The next data block that lies wholly inside its section, or null. A
// section with a bad length or checksum ends the walk.
const u8* drm_displayid_iter_next(drm_displayid_iter* iter);
void drm_displayid_iter_end(drm_displayid_iter* iter);

// Modes of the type I detailed timings; the number added.
int drm_displayid_add_modes(drm_kms_connector* connector, const drm_edid* edid);
// The connector's tile description from the tiled topology block (null:
// none).
void drm_connector_update_tile_info(drm_kms_connector* connector, const drm_edid* edid);

}  // namespace vmod
