// Monitor descriptions (EDID): reading them over DDC with their checks and
// repairs, the per-monitor quirks, and the display modes they name.
//
// An EDID in memory is a `drm_edid`: whole 128-byte blocks, base block
// first, together with their number of bytes. Every EDID is made by
// drm_edid_alloc (the readers use it too), and every reader of one indexes
// it by that size, never by the extension count in its bytes: a count that
// disagrees with the size makes the EDID invalid. Parsing never writes the
// bytes; quirks apply to the decoded values.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;
struct i2c_bus_adapter;

inline constexpr u32 EDID_BLOCK_SIZE = 128;
// A base block and 255 extensions.
inline constexpr u32 EDID_MAX_BLOCKS = 256;

// I2C addresses of E-DDC.
inline constexpr u16 DDC_EDID_ADDR = 0x50;
inline constexpr u16 DDC_SEGMENT_ADDR = 0x30;

// Extension block tags.
inline constexpr u8 CEA_EXT = 0x02;
inline constexpr u8 VTB_EXT = 0x10;
inline constexpr u8 DISPLAYID_EXT = 0x70;

// Base-block byte positions.
inline constexpr u32 EDID_VERSION = 18;
inline constexpr u32 EDID_REVISION = 19;
inline constexpr u32 EDID_INPUT = 20;
inline constexpr u32 EDID_FEATURES = 24;
inline constexpr u32 EDID_EXTENSIONS = 126;
inline constexpr u32 EDID_CHECKSUM = 127;

inline constexpr u8 EDID_INPUT_DIGITAL = 0x80;
inline constexpr u8 EDID_FEATURE_CONTINUOUS = 0x01;  // default GTF on older EDIDs
inline constexpr u8 EDID_FEATURE_PREFERRED = 0x02;

struct drm_edid_block {
    u8 bytes[EDID_BLOCK_SIZE];
};
VMOD_CHECK_SIZE(drm_edid_block, 128);

struct drm_edid {
    usize size;  // bytes: a whole number of blocks, at least one
    drm_edid_block* blocks;
};

// A copy of size bytes, or null when size is not 1 to 256 whole blocks or
// memory is short. The contents are not checked.
[[nodiscard]] drm_edid* drm_edid_alloc(const void* bytes, usize size);
void drm_edid_free(const drm_edid* edid);

inline u32 drm_edid_block_count(const drm_edid* edid) { return static_cast<u32>(edid->size / EDID_BLOCK_SIZE); }
// Block index, or null past the end.
inline const u8* drm_edid_block_data(const drm_edid* edid, u32 index)
{
    return index < drm_edid_block_count(edid) ? edid->blocks[index].bytes : nullptr;
}

// ---------------------------------------------------------------------------
// Reading and checks.

// A block reader: reads len bytes of 128-byte block `block`; 0 on success.
using drm_edid_read_fn = int (*)(void* context, u8* buf, u32 block, usize len);

// Over DDC with the segment pointer: 0, or -1 after the retries.
[[nodiscard]] int drm_ddc_read_block(i2c_bus_adapter* adapter, u8* buf, u32 block, usize len);
// Whether one byte of the base block can be read.
bool drm_ddc_probe(i2c_bus_adapter* adapter);

// How many header bytes must be right for a base block to be repaired
// (default 6); a value outside 0..8 is reset to 6 at the next check.
extern int drm_edid_repair_threshold;

// How many of the eight header bytes are right (0 to 8).
int drm_edid_header_score(const drm_edid_block* block);
// Checks block `number` of an EDID; a repairable base-block header is
// rewritten in place. damaged, when given, tells whether anything was off.
bool drm_edid_check_block(drm_edid_block* block, int number, bool print_bad, bool* damaged);
// Whether every block passes (a repairable header counts as passing; the
// EDID is not changed) and the extension count matches the size.
bool drm_edid_check_all(const drm_edid* edid);
// The bad-EDID report over count blocks.
void drm_edid_report_bad(drm_kms_connector* connector, const drm_edid_block* blocks, u32 count);

// The whole EDID through a block reader, bad extensions dropped; null when
// the base block cannot be had.
[[nodiscard]] drm_edid* drm_edid_read_blocks(drm_kms_connector* connector, drm_edid_read_fn read, void* context);
// The connector's EDID over its DDC adapter (null when forced off or when
// nothing answers); the connector's EDID property follows the result.
[[nodiscard]] drm_edid* drm_edid_fetch_for_connector(drm_kms_connector* connector, i2c_bus_adapter* adapter);
// The same for a device on the PCI bus; any other device gets a warning
// (once) and null.
[[nodiscard]] drm_edid* drm_edid_fetch_checked_pci(drm_kms_connector* connector, i2c_bus_adapter* adapter);
// Modes of an override EDID: none exists here, so 0.
int drm_edid_override_add_modes(drm_kms_connector* connector);

// Copies and comparison.
[[nodiscard]] drm_edid* drm_edid_clone(const drm_edid* edid);
bool drm_edid_same(const drm_edid* a, const drm_edid* b);
// The first extension at or after *index (1 or more) with this tag; *index
// is moved to it.
const u8* drm_edid_find_extension(const drm_edid* edid, u8 tag, u32* index);

// ---------------------------------------------------------------------------
// Quirks of known monitors.

inline constexpr u32 EDID_QUIRK_PREFER_LARGE_60 = 0x1;
inline constexpr u32 EDID_QUIRK_CLOCK_TOO_HIGH = 0x2;  // detailed timings run at 108.8 MHz
inline constexpr u32 EDID_QUIRK_PREFER_LARGE_75 = 0x4;
inline constexpr u32 EDID_QUIRK_SIZE_IN_CM = 0x8;
inline constexpr u32 EDID_QUIRK_USE_MAXIMUM_SIZE = 0x10;
inline constexpr u32 EDID_QUIRK_SYNC_POSITIVE = 0x40;
inline constexpr u32 EDID_QUIRK_FORCE_REDUCED_BLANKING = 0x80;
inline constexpr u32 EDID_QUIRK_FORCE_8BPC = 0x100;
inline constexpr u32 EDID_QUIRK_FORCE_12BPC = 0x200;
inline constexpr u32 EDID_QUIRK_FORCE_6BPC = 0x400;
inline constexpr u32 EDID_QUIRK_FORCE_10BPC = 0x800;
inline constexpr u32 EDID_QUIRK_NON_DESKTOP = 0x1000;

u32 drm_edid_quirks_of(const drm_edid* edid);

// ---------------------------------------------------------------------------
// Modes.

// Adds the modes of every timing kind the EDID carries to the connector's
// probed list and fills its display information; the number added.
int drm_edid_add_connector_modes(drm_kms_connector* connector, const drm_edid* edid);

// Every 18-byte descriptor: the base block's four, then those of CEA and
// video timing extensions.
using drm_edid_descriptor_fn = void (*)(const u8* descriptor, void* context);
void drm_edid_walk_descriptors(const drm_edid* edid, drm_edid_descriptor_fn fn, void* context);

void drm_connector_mark_preferred_size(drm_kms_connector* connector, int width, int height);

// The CEA data blocks of an EDID: those of its first CEA extension, else
// of the first CTA block inside DisplayID. They lie in bytes start to
// end - 1 of `block`; bad offsets leave none.
struct drm_cea_data {
    const u8* block;  // null: the EDID has none
    u32 start;
    u32 end;
    u8 revision;
};
drm_cea_data drm_edid_cea_data(const drm_edid* edid);
// The data block at *at (begin with cea->start) and its payload length,
// moving *at past it; null past the last one that fits.
const u8* drm_cea_data_block(const drm_cea_data* cea, u32* at, u32* len);

// CEA-861 and HDMI video formats.
inline constexpr u8 CEA_TAG_AUDIO = 1;
inline constexpr u8 CEA_TAG_VIDEO = 2;
inline constexpr u8 CEA_TAG_VENDOR = 3;
inline constexpr u8 CEA_TAG_SPEAKER = 4;
inline constexpr u8 CEA_TAG_EXTENDED = 7;
inline constexpr u8 CEA_EXT_TAG_Y420_VIDEO = 14;
inline constexpr u8 CEA_EXT_TAG_Y420_CAPABILITY_MAP = 15;

// A copy of the format of VIC 1-127 or 193-219, else null.
[[nodiscard]] drm_kms_mode* drm_cea_mode_duplicate(drm_dev* dev, u8 vic);
// The CEA video format code of a mode, or 0 when it matches none.
u8 drm_mode_cea_vic_of(const drm_kms_mode* mode);
// The HDMI VIC (1-4) of a mode for a sink that takes HDMI vendor infoframes.
u8 drm_mode_hdmi_vic_of(const drm_kms_connector* connector, const drm_kms_mode* mode);
// The other clock of a format (59.94 against 60 Hz and their kin).
int drm_cea_alternate_clock(const drm_kms_mode* format);

// ---------------------------------------------------------------------------
// What the sink takes.

// Fills the connector's display information from the EDID; the quirk bits.
u32 drm_display_info_from_edid(drm_kms_connector* connector, const drm_edid* edid);
// Builds the connector's ELD from the EDID.
void drm_eld_from_edid(drm_kms_connector* connector, const drm_edid* edid);

}  // namespace vmod
