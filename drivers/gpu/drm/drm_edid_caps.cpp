// What a sink takes, from its EDID: display information, the ELD, audio
// and latency data, and infoframes set up from a mode and a connector state.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include "drm_edid_internal.h"

namespace vmod {

namespace {

// Where the 4:2:0 map warning points.
constexpr const char* y420_map_warn_file = "drivers/gpu/drm/drm_edid";
constexpr int y420_map_warn_line = 4226;
bool y420_map_warned;

// Written in the order db_oui builds, with the first payload byte lowest: bytes 03 0c 00 read as
// 0x000c03.
constexpr u32 hdmi_oui = 0x000c03;
constexpr u32 hdmi_forum_oui = 0xc45dd8;

constexpr u8 ext_tag_video_capability = 0;
constexpr u8 ext_tag_hdr_static_metadata = 6;

constexpr u8 cea_features_basic_audio = 0x40;
constexpr u8 cea_features_ycbcr444 = 0x20;
constexpr u8 cea_features_ycbcr422 = 0x10;

constexpr u8 input_dfp_1x = 0x01;
constexpr u8 input_depth_mask = 0x70;
// These belong to the base block's features byte, where 4:4:4 is 0x08; the CEA extension uses 0x20
// for it. The two sets must not be mixed.
constexpr u8 features_ycbcr444 = 0x08;
constexpr u8 features_ycbcr422 = 0x10;

const char* name_of(const drm_kms_connector* connector) { return connector->name ? connector->name : ""; }

// A payload byte of a data block, 0 when the payload does not reach it.
u8 db_byte(const u8* db, u32 len, u32 index) { return index <= len ? db[index] : 0; }

// The top three bits of a block's first byte are its tag and the low five its payload length: 0x65
// is tag 3 with 5 bytes.
u8 db_tag(const u8* db) { return db[0] >> 5; }

u32 db_oui(const u8* db) { return db[1] | db[2] << 8 | db[3] << 16; }

// Requiring 5 payload bytes makes the identifier readable, and db[4] and db[5] as well.
bool is_vendor_block(const u8* db, u32 len, u32 oui) { return db_tag(db) == CEA_TAG_VENDOR && len >= 5 && db_oui(db) == oui; }

bool is_hdmi_block(const u8* db, u32 len) { return is_vendor_block(db, len, hdmi_oui); }

bool caps_extended_block(const u8* db, u32 len, u8 ext_tag)
{
    // An extended block keeps its real tag in the first payload byte, so an empty block cannot
    // match.
    return db_tag(db) == CEA_TAG_EXTENDED && len >= 1 && db[1] == ext_tag;
}

// The data blocks of the EDID's CEA data in order.
template <typename F>
void for_each_data_block(const drm_cea_data& cea, F fn)
{
    u32 at = cea.start;
    u32 len;
    // drm_cea_data_block moves the position on and sets the length until it returns null. The
    // callback cannot stop the walk, so callers that want the first match guard it with a found
    // pointer.
    while (const u8* db = drm_cea_data_block(&cea, &at, &len))
        fn(db, len);
}

// The first data block of a tag, or null.
const u8* first_block_of(const drm_cea_data& cea, u8 tag, u32* len)
{
    // *len is written only on a match, so callers must test the returned pointer before using it.
    const u8* found = nullptr;
    for_each_data_block(cea, [&](const u8* db, u32 l) {
        if (!found && db_tag(db) == tag) {
            found = db;
            *len = l;
        }
    });
    return found;
}

// Feature byte 3 exists only in a CEA extension, not in a DisplayID CTA block.
u8 cea_features(const drm_cea_data& cea) { return cea.block && cea.block[0] == CEA_EXT ? cea.block[3] : 0; }

void parse_hdmi_deep_colour(drm_kms_connector* connector, const u8* db, u32 len)
{
    drm_kms_display_info* info = &connector->display_info;
    // A block that ends before byte 6 says nothing about deep colour and keeps the 8 bpc set by
    // parse_hdmi_block.
    if (len < 6)
        return;
    static constexpr struct {
        u8 bit;
        u8 depth;
        u8 flag;
    } depths[] = {
        {0x10, 10, DRM_EDID_HDMI_DC_30},
        {0x20, 12, DRM_EDID_HDMI_DC_36},
        {0x40, 16, DRM_EDID_HDMI_DC_48},
    };
    u32 depth = 0;
    // The table ascends, so the deepest mode decides the depth while the flags add up. Byte 6 with
    // 0x30 set gives both the 30 and 36 flags and a depth of 12.
    for (const auto& d : depths) {
        if (db[6] & d.bit) {
            depth = d.depth;
            info->rgb_deep_colour |= d.flag;
            drm_debug_print(DRM_DBG_CAT_KMS, "%s: HDMI sink does deep color %d.\n", name_of(connector),
                            d.depth * 3);
        }
    }
    if (!depth) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: No deep color support on this HDMI sink.\n", name_of(connector));
        return;
    }
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: Assigning HDMI sink color depth as %d bpc.\n", name_of(connector), depth);
    info->bits_per_colour = depth;
    // One bit says that 4:4:4 takes the same depths as RGB, so the RGB flags must be complete
    // before they are copied.
    if (db[6] & 0x08) {
        info->ycbcr444_deep_colour = info->rgb_deep_colour;
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: HDMI sink does YCRCB444 in deep color.\n", name_of(connector));
    }
    // Any deep colour at all implies 36-bit.
    if (!(db[6] & 0x20))
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: HDMI sink should do DC_36, but does not!\n", name_of(connector));
}

void parse_hdmi_block(drm_kms_connector* connector, const u8* db, u32 len)
{
    drm_kms_display_info* info = &connector->display_info;
    info->is_hdmi_sink = true;
    if (len >= 6)
        info->dvi_dual_link = db[6] & 0x1;
    // The limit is in steps of 5 MHz: a byte of 60 gives 300000 kHz. A shorter block leaves the
    // field as it was.
    if (len >= 7)
        info->max_tmds_khz = db[7] * 5000;
    drm_debug_print(DRM_DBG_CAT_KMS, "HDMI: DVI dual %d, max TMDS clock %d kHz\n", info->dvi_dual_link,
                    info->max_tmds_khz);
    // Has to come before the deep colour parse, which replaces the 8 with a larger depth if the
    // sink has one.
    info->bits_per_colour = 8;
    parse_hdmi_deep_colour(connector, db, len);
}

// Slices and clock per slice of the HDMI DSC code.
void dsc_slices(u8 code, u8* slices, int* clk_mhz)
{
    // Indexed by the code. Eight slices appear twice, at 340 and at 400 MHz, so the slice count
    // alone does not give the clock.
    static constexpr struct {
        u8 slices;
        u16 clk;
    } table[] = {{0, 0}, {1, 340}, {2, 340}, {4, 340}, {8, 340}, {8, 400}, {12, 400}, {16, 400}};
    // The code is a 4-bit field but the table has 8 entries; codes 8 to 15 are treated as 0, no
    // slices.
    if (code >= sizeof(table) / sizeof(table[0]))
        code = 0;
    *slices = table[code].slices;
    *clk_mhz = table[code].clk;
}

void parse_hdmi_forum_block(drm_kms_display_info* info, const u8* db, u32 len)
{
    // The caller has checked for at least 7 payload bytes, so bytes 5 to 7 can be read directly
    // here; later bytes go through db_byte.
    info->hdmi_infoframes_ok = true;
    if (db[6] & 0x80) {
        info->scdc_present = true;
        if (db[6] & 0x40)
            info->scdc_read_request = true;
    }
    if (db[5]) {
        // Up to 340 MHz the HDMI block's limit holds.
        int rate = db[5] * 5000;
        // A byte of 68 gives exactly 340000 and changes nothing, while 120 gives 600000 and
        // replaces the limit.
        if (rate > 340000) {
            info->max_tmds_khz = rate;
            drm_debug_print(DRM_DBG_CAT_KMS, "HF-VSDB: max TMDS clock %d kHz\n", rate);
        }
        // Scrambling is controlled through SCDC, so a sink without SCDC is not marked as
        // supporting it, whatever rate it announces.
        if (info->scdc_present) {
            info->scrambling_supported = true;
            if (db[6] & 0x08)
                info->scrambling_low_rates = true;
        }
    }
    if (db[7]) {
        drm_debug_print(DRM_DBG_CAT_KMS, "hdmi_21 sink detected. parsing edid\n");
        // The high four bits are the link rate code: 0x30 is code 3, which means 4 lanes at 6 Gbps
        // each.
        drm_hdmi_frl_limits(db[7] >> 4, &info->frl_max_lanes, &info->frl_gbps_per_lane);
        // A short block at the end of the EDID may stop before the DSC
        // bytes: those it lacks read as 0, no DSC.
        const u8 dsc = db_byte(db, len, 11);
        const u8 dsc_frl = db_byte(db, len, 12);
        const u8 dsc_chunk = db_byte(db, len, 13);
        if (dsc & 0x80) {
            info->dsc_1p2 = true;
            info->dsc_native_420 = dsc & 0x40;
            info->dsc_all_bpp = dsc & 0x08;
            // The highest bit set wins, and a DSC sink that sets none of the three still gets 8.
            info->dsc_bpc = (dsc & 0x04) ? 16 : (dsc & 0x02) ? 12 : (dsc & 0x01) ? 10 : 8;
            drm_hdmi_frl_limits(dsc_frl >> 4, &info->dsc_frl_max_lanes, &info->dsc_frl_gbps_per_lane);
            info->dsc_total_chunk_kbytes = dsc_chunk & 0x3f;
            dsc_slices(dsc_frl & 0xf, &info->dsc_max_slices, &info->dsc_clk_per_slice_mhz);
        }
    }
    // Shares its byte with the link rate code: 0x37 is code 3 with all three 4:2:0 depth bits set.
    info->ycbcr420_deep_colour = db[7] & 0x7;
}

void parse_y420_capability_map(drm_kms_display_info* info, const u8* db, u32 len)
{
    // The length includes the extended tag byte. A length of 1 therefore means that no map
    // follows, and the block covers every format.
    if (len == 1) {
        info->ycbcr420_capability_map = ~0ull;
    } else {
        u32 bytes = len - 1;
        // More than 8 bytes would not fit in the 64-bit map, and a shift by 64 would be undefined.
        if (bytes > 8) {
            zuv_warn_once(&y420_map_warned, y420_map_warn_file, y420_map_warn_line);
            bytes = 8;
        }
        u64 map = 0;
        // Byte k supplies bits 8k to 8k + 7, so map bytes 0x01 0x80 become 0x8001.
        for (u32 k = 0; k < bytes; k++)
            map |= static_cast<u64>(db[2 + k]) << (8 * k);
        info->ycbcr420_capability_map = map;
    }
    // A map without any bit set does not make the sink a 4:2:0 one.
    if (info->ycbcr420_capability_map)
        info->colour_formats |= DRM_COLOR_FORMAT_YCBCR420;
}

void parse_hdr_static_metadata(drm_kms_connector* connector, const u8* db, u32 len)
{
    // The caller has checked for 3 payload bytes. The luminance bytes after them are optional, and
    // those the block lacks keep the 0 from drm_display_info_reset.
    connector->hdr_sink_eotfs = db[2] & 0xf;
    connector->hdr_sink_metadata_types = db[3] & 0x1;
    if (len >= 4)
        connector->hdr_max_cll = db[4];
    if (len >= 5)
        connector->hdr_max_fall = db[5];
    if (len >= 6)
        connector->hdr_min_cll = db[6];
}

void parse_cea_blocks(drm_kms_connector* connector, const drm_cea_data& cea)
{
    drm_kms_display_info* info = &connector->display_info;
    info->cea_revision = cea.revision;
    const u8 features = cea_features(cea);
    if (features & cea_features_ycbcr444)
        info->colour_formats |= DRM_COLOR_FORMAT_YCBCR444;
    if (features & cea_features_ycbcr422)
        info->colour_formats |= DRM_COLOR_FORMAT_YCBCR422;

    // Each test includes the length its parser relies on, such as 7 bytes for the HDMI Forum
    // block, so a block that is too short is skipped.
    for_each_data_block(cea, [&](const u8* db, u32 len) {
        if (is_hdmi_block(db, len))
            parse_hdmi_block(connector, db, len);
        else if (is_vendor_block(db, len, hdmi_forum_oui) && len >= 7)
            parse_hdmi_forum_block(info, db, len);
        else if (caps_extended_block(db, len, CEA_EXT_TAG_Y420_CAPABILITY_MAP))
            parse_y420_capability_map(info, db, len);
        else if (caps_extended_block(db, len, ext_tag_video_capability) && len == 2) {
            drm_debug_print(DRM_DBG_CAT_KMS, "CEA VCDB 0x%02x\n", db[2]);
            info->quant_range_selectable = db[2] & 0x40;
        } else if (caps_extended_block(db, len, ext_tag_hdr_static_metadata) && len >= 3)
            parse_hdr_static_metadata(connector, db, len);
    });
}

// Carries the output and the revision test through the untyped context of
// drm_edid_walk_descriptors.
struct refresh_range_search {
    drm_kms_display_info* info;
    bool range_offsets_apply;  // EDID 1.4 and later
};

// Range descriptors that give limits only carry the refresh range.
void note_refresh_range(const u8* d, void* context)
{
    constexpr u8 tag_range = 0xfd;
    constexpr u8 range_limits_only = 1;
    // Three zero bytes at the start mark a display descriptor instead of a detailed timing, and
    // byte 3 then holds its tag. If several range descriptors qualify, the last one visited
    // stands.
    if (d[0] || d[1] || d[2] || d[3] != tag_range || d[10] != range_limits_only)
        return;
    const auto* search = static_cast<const refresh_range_search*>(context);
    drm_kms_display_info* info = search->info;
    // EDID 1.4: byte 4 bits 0 and 1 add 255 to the vertical minimum and
    // maximum (only set in 1.4 EDIDs, reserved as 0 before).
    constexpr u8 offset_min_vertical = 0x1;
    constexpr u8 offset_max_vertical = 0x2;
    // With offsets of 0x2, minimum and maximum bytes of 48 and 5 mean 48 Hz to 5 + 255 = 260 Hz.
    const u8 offsets = search->range_offsets_apply ? d[4] : 0;
    info->min_refresh_hz = d[5] + ((offsets & offset_min_vertical) ? 255u : 0u);
    info->max_refresh_hz = d[6] + ((offsets & offset_max_vertical) ? 255u : 0u);
    drm_debug_print(DRM_DBG_CAT_KMS, "Supported Monitor Refresh rate range is %d Hz - %d Hz\n",
                    info->min_refresh_hz, info->max_refresh_hz);
}

// An HDMI 2.x sink: no connector to ask, SCDC, or 4:2:0.
bool is_hdmi2_sink(const drm_kms_connector* connector)
{
    if (!connector)
        return true;
    return connector->display_info.scdc_present ||
           (connector->display_info.colour_formats & DRM_COLOR_FORMAT_YCBCR420);
}

u8 hdmi_vic_of(const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    // 0 means no HDMI code and is also the answer when there is no connector to ask.
    return connector ? drm_mode_hdmi_vic_of(connector, mode) : 0;
}

struct monitor_name_search {
    const u8* descriptor;
};

void find_monitor_name(const u8* d, void* context)
{
    constexpr u8 tag_name = 0xfc;
    auto* search = static_cast<monitor_name_search*>(context);
    // The first name descriptor wins. The pointer is still read after the walk has ended, by
    // drm_edid_monitor_name.
    if (!search->descriptor && !d[0] && !d[1] && !d[2] && d[3] == tag_name)
        search->descriptor = d;
}

}  // namespace

void drm_display_info_reset(drm_kms_connector* connector)
{
    drm_kms_display_info* info = &connector->display_info;
    // The panel orientation, subpixel order and bus formats are the
    // connector's (set by the driver), not the sink's: they survive.
    const int orientation = info->panel_orientation;
    const u32 subpixel_order = info->subpixel_order;
    u32* const bus_formats = info->bus_formats;
    const u32 num_bus_formats = info->num_bus_formats;
    const u32 bus_flags = info->bus_flags;
    // Clears everything not saved above, so any further field that belongs to the driver needs the
    // same save and restore.
    memset(info, 0, sizeof(*info));
    info->panel_orientation = orientation;
    info->subpixel_order = subpixel_order;
    info->bus_formats = bus_formats;
    info->num_bus_formats = num_bus_formats;
    info->bus_flags = bus_flags;
    // The HDR values are kept in the connector itself, out of reach of the memset, and would
    // otherwise survive from the previous sink.
    connector->hdr_sink_eotfs = 0;
    connector->hdr_sink_metadata_types = 0;
    connector->hdr_max_cll = 0;
    connector->hdr_max_fall = 0;
    connector->hdr_min_cll = 0;
}

u32 drm_display_info_from_edid(drm_kms_connector* connector, const drm_edid* edid)
{
    drm_kms_display_info* info = &connector->display_info;
    const u32 quirks = drm_edid_quirks_of(edid);
    // Comes before any parsing, because the parsers set only what the EDID contains and the rest
    // must not be left over from another sink.
    drm_display_info_reset(connector);
    const u8* base = edid->blocks[0].bytes;
    // The base block gives its size in centimetres: a byte of 60 becomes 600 mm.
    info->width_mm = base[21] * 10u;
    info->height_mm = base[22] * 10u;
    // The one quirk applied here; the complete set goes back to the caller as the return value.
    info->non_desktop = quirks & EDID_QUIRK_NON_DESKTOP;

    const u8 revision = base[EDID_REVISION];
    if (revision > 1) {
        refresh_range_search search = {info, revision >= 4};
        drm_edid_walk_descriptors(edid, note_refresh_range, &search);
    }
    drm_debug_print(DRM_DBG_CAT_KMS, "non_desktop set to %d\n", info->non_desktop);

    const u8 input = base[EDID_INPUT];
    // An analogue input or a revision below 3 ends the work here, with no colour formats or depth
    // filled in.
    if (revision < 3 || !(input & EDID_INPUT_DIGITAL))
        return quirks;

    info->colour_formats = DRM_COLOR_FORMAT_RGB444;
    drm_cea_data cea = drm_edid_cea_data(edid);
    if (cea.block)
        parse_cea_blocks(connector, cea);

    // A fallback for revision 3 only, used when no HDMI block has set a depth.
    if (!info->bits_per_colour && revision == 3 && (input & input_dfp_1x)) {
        info->bits_per_colour = 8;
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: Assigning DFP sink color depth as %d bpc.\n", name_of(connector),
                        info->bits_per_colour);
    }
    if (revision >= 4) {
        static constexpr u8 depths[8] = {0, 6, 8, 10, 12, 14, 16, 0};
        // From revision 4 on the base block decides and replaces a depth found in the HDMI block,
        // even with 0 when it defines none. An input byte of 0xa0 gives index 2, which is 8 bpc.
        info->bits_per_colour = depths[(input & input_depth_mask) >> 4];
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: Assigning EDID-1.4 digital sink color depth as %d bpc.\n",
                        name_of(connector), info->bits_per_colour);
        if (base[EDID_FEATURES] & features_ycbcr444)
            info->colour_formats |= DRM_COLOR_FORMAT_YCBCR444;
        if (base[EDID_FEATURES] & features_ycbcr422)
            info->colour_formats |= DRM_COLOR_FORMAT_YCBCR422;
    }
    return quirks;
}

// name needs room for DRM_ELD_MONITOR_NAME_MAX bytes and is not terminated here; the caller works
// from the returned length. Without a name descriptor the result is 0 and name is untouched.
int drm_edid_monitor_name(const drm_edid* edid, char* name)
{
    monitor_name_search search = {};
    drm_edid_walk_descriptors(edid, find_monitor_name, &search);
    if (!search.descriptor)
        return 0;
    int n = 0;
    // The text begins at byte 5 of the descriptor and ends at a newline or, if there is none, at
    // the maximum length.
    for (; n < static_cast<int>(DRM_ELD_MONITOR_NAME_MAX); n++) {
        const u8 c = search.descriptor[5 + n];
        if (c == '\n')
            break;
        name[n] = static_cast<char>(c);
    }
    return n;
}

void drm_edid_monitor_name_copy(const drm_edid* edid, char* buf, int size)
{
    if (size <= 0)
        return;
    char name[DRM_ELD_MONITOR_NAME_MAX];
    int n = edid ? drm_edid_monitor_name(edid, name) : 0;
    // Leaves room for the terminator: with a size of 5, "MONITOR" is copied as "MONI". A null EDID
    // gives an empty string.
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, name, static_cast<usize>(n));
    buf[n] = '\0';
}

void drm_eld_from_edid(drm_kms_connector* connector, const drm_edid* edid)
{
    u8* eld = connector->eld;
    // Clearing comes first so that a sink without CEA data ends up with an empty ELD and no
    // latencies from its predecessor.
    memset(eld, 0, sizeof(connector->eld));
    connector->latency_present[0] = connector->latency_present[1] = false;
    connector->video_latency[0] = connector->video_latency[1] = 0;
    connector->audio_latency[0] = connector->audio_latency[1] = 0;

    const drm_cea_data cea = drm_edid_cea_data(edid);
    if (!cea.block) {
        drm_debug_print(DRM_DBG_CAT_KMS, "ELD: no CEA Extension found\n");
        return;
    }

    // The extra byte holds the terminator the debug print needs; it is not copied into the ELD.
    char name[DRM_ELD_MONITOR_NAME_MAX + 1];
    const u32 name_len = static_cast<u32>(drm_edid_monitor_name(edid, name));
    name[name_len] = '\0';
    drm_debug_print(DRM_DBG_CAT_KMS, "ELD monitor %s\n", name);
    memcpy(&eld[DRM_ELD_MONITOR_NAME_STRING], name, name_len);

    eld[DRM_ELD_VER] = DRM_ELD_VER_CEA861D;
    // The revision goes above the 5-bit name length: revision 3 with an 8-character name gives
    // 0x68.
    eld[DRM_ELD_CEA_EDID_VER_MNL] = static_cast<u8>(cea.revision << 5 | name_len);
    const u8* base = edid->blocks[0].bytes;
    memcpy(&eld[DRM_ELD_MANUFACTURER_NAME], &base[8], 2);
    memcpy(&eld[DRM_ELD_PRODUCT_CODE], &base[10], 2);

    u32 sads = 0;
    if (cea.revision >= 3) {
        // The audio descriptors follow the name without a gap, so their position depends on the
        // name's length.
        u8* sad_out = &eld[DRM_ELD_MONITOR_NAME_STRING + name_len];
        for_each_data_block(cea, [&](const u8* db, u32 len) {
            switch (db_tag(db)) {
            case CEA_TAG_AUDIO:
                // sads runs on across blocks, so a second audio block is appended to the first and
                // the limit holds for the total. Leftover bytes that do not fill a 3-byte
                // descriptor are ignored.
                for (u32 i = 0; i < len / 3 && sads < DRM_ELD_MAX_SADS; i++, sads++)
                    memcpy(sad_out + 3 * sads, db + 1 + 3 * i, 3);
                break;
            case CEA_TAG_SPEAKER:
                if (len >= 1)
                    eld[DRM_ELD_SPEAKER] = db[1];
                break;
            case CEA_TAG_VENDOR:
                if (!is_hdmi_block(db, len))
                    break;
                if (len >= 6 && (db[6] & 0x80))
                    eld[DRM_ELD_SAD_COUNT_CONN_TYPE] |= DRM_ELD_SUPPORTS_AI;
                if (len >= 8) {
                    connector->latency_present[0] = db[8] & 0x80;
                    connector->latency_present[1] = db[8] & 0x40;
                }
                // Index 1 is the pair drm_hdmi_av_sync_delay_ms uses for interlaced modes, index 0
                // the one for the rest. Bytes the block does not reach read as 0.
                connector->video_latency[0] = db_byte(db, len, 9);
                connector->audio_latency[0] = db_byte(db, len, 10);
                connector->video_latency[1] = db_byte(db, len, 11);
                connector->audio_latency[1] = db_byte(db, len, 12);
                drm_debug_print(DRM_DBG_CAT_KMS,
                                "HDMI: latency present %d %d, video latency %d %d, audio latency %d %d\n",
                                connector->latency_present[0], connector->latency_present[1],
                                connector->video_latency[0], connector->video_latency[1],
                                connector->audio_latency[0], connector->audio_latency[1]);
                break;
            default:
                break;
            }
        });
    }

    // The count goes into the upper four bits; the OR keeps a flag the vendor block may already
    // have set in this byte.
    eld[DRM_ELD_SAD_COUNT_CONN_TYPE] |= static_cast<u8>(sads << 4);
    if (connector->connector_type == DRM_MODE_CONNECTOR_DisplayPort ||
        connector->connector_type == DRM_MODE_CONNECTOR_eDP)
        eld[DRM_ELD_SAD_COUNT_CONN_TYPE] |= DRM_ELD_CONN_TYPE_DP;
    // Counted in 4-byte units, rounded up. An 8-character name and 2 descriptors make 8 + 6 + 16 =
    // 30 bytes, stored as 8 units.
    eld[DRM_ELD_BASELINE_ELD_LEN] = static_cast<u8>((name_len + 3 * sads + 16 + 3) / 4);
    drm_debug_print(DRM_DBG_CAT_KMS, "ELD size %d, SAD count %d\n", drm_eld_size(eld), sads);
}

bool drm_edid_is_hdmi_sink(const drm_edid* edid)
{
    const drm_cea_data cea = drm_edid_cea_data(edid);
    bool found = false;
    // Once set, found stays true through the remaining blocks.
    for_each_data_block(cea, [&](const u8* db, u32 len) { found = found || is_hdmi_block(db, len); });
    return found;
}

bool drm_edid_has_audio(const drm_edid* edid)
{
    const drm_cea_data cea = drm_edid_cea_data(edid);
    if (!cea.block)
        return false;
    // The basic audio bit alone is enough. It exists only in a CEA extension, so for other CEA
    // data the answer rests on an audio block.
    if (cea_features(cea) & cea_features_basic_audio) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Monitor has basic audio support\n");
        return true;
    }
    u32 len;
    const u8* db = first_block_of(cea, CEA_TAG_AUDIO, &len);
    if (!db)
        return false;
    // Only logs, and stays within complete 3-byte descriptors. The presence of the block already
    // decides the result.
    for (u32 i = 1; i + 2 <= len; i += 3)
        drm_debug_print(DRM_DBG_CAT_KMS, "CEA audio format %d\n", (db[i] >> 3) & 0xf);
    return true;
}

namespace {

// The CEA data the SAD and speaker readers accept: 0 when usable, else
// what they return.
int audio_data_usable(const drm_cea_data& cea, const char* what)
{
    if (!cea.block) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: no CEA Extension found\n", what);
        return 0;
    }
    if (cea.revision < 3) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: wrong CEA revision\n", what);
        return 0;
    }
    if (!cea.start) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: invalid data block offsets\n", what);
        return -EPROTO;
    }
    // A positive value lets the callers go on; they return anything else unchanged. Absent CEA
    // data or an old revision thus reads as no entries, and only bad offsets as an error.
    return 1;
}

}  // namespace

int drm_edid_short_audio_descriptors(const drm_edid* edid, drm_cea_sad** sads)
{
    const drm_cea_data cea = drm_edid_cea_data(edid);
    int usable = audio_data_usable(cea, "SAD");
    if (usable <= 0)
        return usable;
    u32 len;
    // Reads the first audio block only, unlike drm_eld_from_edid, which joins them all.
    const u8* db = first_block_of(cea, CEA_TAG_AUDIO, &len);
    // A length of 7 gives 2 descriptors and the odd byte is dropped. *sads is written only when
    // the result is positive, and the caller then owns the array.
    const u32 count = db ? len / 3 : 0;
    if (!count)
        return 0;
    // At most 10 SADs fit a block's 31 payload bytes.
    auto* out = static_cast<drm_cea_sad*>(kmalloc(count * sizeof(drm_cea_sad), ALLOC_KERNEL));
    if (!out)
        return -ENOMEM;
    for (u32 i = 0; i < count; i++) {
        const u8* sad = db + 1 + 3 * i;
        // Splits the first byte into format and channel fields: 0x09 is format 1 with a channel
        // field of 1, which means two channels.
        out[i] = {static_cast<u8>((sad[0] >> 3) & 0xf), static_cast<u8>(sad[0] & 0x7),
                  static_cast<u8>(sad[1] & 0x7f), sad[2]};
    }
    *sads = out;
    return static_cast<int>(count);
}

int drm_edid_speaker_allocation(const drm_edid* edid, u8** bytes)
{
    const drm_cea_data cea = drm_edid_cea_data(edid);
    int usable = audio_data_usable(cea, "SAD");
    if (usable <= 0)
        return usable;
    const u8* found = nullptr;
    for_each_data_block(cea, [&](const u8* db, u32 len) {
        // Takes the first speaker block of exactly 3 bytes, the fixed size that is copied and
        // returned below. The copy belongs to the caller.
        if (!found && db_tag(db) == CEA_TAG_SPEAKER && len == 3)
            found = db;
    });
    if (!found)
        return 0;
    u8* out = static_cast<u8*>(kmalloc(3, ALLOC_KERNEL));
    if (!out)
        return -ENOMEM;
    memcpy(out, found + 1, 3);
    *bytes = out;
    return 3;
}

int drm_hdmi_av_sync_delay_ms(const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    if (!connector->latency_present[0])
        return 0;
    // An interlaced mode uses its own pair only if the sink gave one, and otherwise falls back to
    // the first pair.
    const int i = (mode->flags & DRM_MODE_FLAG_INTERLACE) && connector->latency_present[1] ? 1 : 0;
    const int video = connector->video_latency[i];
    const int audio = connector->audio_latency[i];
    // 255: the sink cannot play that stream at all.
    if (video == 255 || audio == 255)
        return 0;
    auto to_ms = [](int l) {
        if (!l)
            return 0;
        // A latency byte l stands for 2 * (l - 1) ms, so 51 means 100 ms. 0 means unknown and
        // counts as no latency, and the result is capped at 500 ms.
        int ms = 2 * (l - 1);
        return ms < 500 ? ms : 500;
    };
    // The time audio has to wait for video: bytes of 51 and 11 give 100 - 20 = 80 ms. When audio
    // is the slower one the result is 0, not negative.
    const int delay = to_ms(video) - to_ms(audio);
    return delay > 0 ? delay : 0;
}

// A mode that matches no CEA format has code 0 and so counts as full range too.
hdmi_quantization_range drm_mode_default_rgb_range(const drm_kms_mode* mode)
{
    // Only VGA (VIC 1) among the CEA formats is full range.
    return drm_mode_cea_vic_of(mode) > 1 ? HDMI_QUANTIZATION_RANGE_LIMITED : HDMI_QUANTIZATION_RANGE_FULL;
}

void drm_hdmi_frl_limits(u8 code, u8* lanes, u8* gbps_per_lane)
{
    static constexpr u8 table[][2] = {{0, 0}, {3, 3}, {3, 6}, {4, 6}, {4, 8}, {4, 10}, {4, 12}};
    // Codes 7 to 15 lie outside the table and are treated as 0, no lanes, so the outputs are
    // written for any code.
    if (code >= sizeof(table) / sizeof(table[0]))
        code = 0;
    *lanes = table[code][0];
    *gbps_per_lane = table[code][1];
}

int drm_avi_infoframe_from_mode(hdmi_avi_frame* frame, const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    if (!frame || !mode)
        return -EINVAL;
    hdmi_avi_frame_init(frame);
    if (mode->flags & DRM_MODE_FLAG_DBLCLK)
        frame->pixel_repeat = 1;

    // A mode with an HDMI code is sent with video code 0 here; its own code travels in the frame
    // built by drm_vendor_infoframe_from_mode.
    const u8 hdmi_vic = hdmi_vic_of(connector, mode);
    u8 vic = hdmi_vic ? 0 : drm_mode_cea_vic_of(mode);
    // Formats above 64 came with HDMI 2.0.
    if (vic > 64 && !is_hdmi2_sink(connector))
        vic = 0;
    // The format supplies the aspect when the mode names none. It is null when the mode has no
    // code or when its code was dropped above.
    const video_format* format = vic ? cea_format_of_vic(vic) : hdmi_vic ? hdmi_format_of_vic(hdmi_vic) : nullptr;

    frame->content_type = HDMI_CONTENT_TYPE_GRAPHICS;
    frame->itc = false;
    int aspect = mode->picture_aspect;
    if (aspect == DRM_MODE_PICTURE_ASPECT_NONE && format)
        aspect = format->mode.picture_aspect;
    // Wider aspects travel as none, implied by the format's code.
    if (aspect > DRM_MODE_PICTURE_ASPECT_16_9) {
        // A wide aspect can be conveyed only by the format's code. Without a format, or with an
        // aspect that differs from the format's, the call fails, and the frame is already partly
        // filled by then.
        if (!format || aspect != format->mode.picture_aspect)
            return -EINVAL;
        aspect = DRM_MODE_PICTURE_ASPECT_NONE;
    }
    frame->picture_aspect = static_cast<hdmi_picture_aspect>(aspect);
    frame->video_code = vic;
    frame->active_aspect = HDMI_ACTIVE_ASPECT_PICTURE;
    frame->scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
    return 0;
}

void drm_avi_infoframe_set_colorimetry(hdmi_avi_frame* frame, const drm_kms_connector_state* state)
{
    // By colorspace property value: colorimetry in bits 1-0, extended
    // colorimetry in bits 4-2.
    static constexpr u8 codes[] = {0x0, 0x1, 0x2, 0x3, 0x7, 0xb, 0xf, 0x13, 0x17, 0x1b, 0x1b};
    // Values beyond the table end up as code 0, which sets both colorimetry fields to 0.
    const u32 index = state->colorspace & 0x1ff;
    const u8 code = index < sizeof(codes) ? codes[index] : 0;
    // Property value 5 selects 0xb, which splits into colorimetry 3 and extended colorimetry 2.
    frame->colorimetry = static_cast<hdmi_colorimetry>(code & 0x3);
    frame->extended_colorimetry = static_cast<hdmi_extended_colorimetry>((code >> 2) & 0x7);
}

void drm_avi_infoframe_set_quant_range(hdmi_avi_frame* frame, const drm_kms_connector* connector,
                                       const drm_kms_mode* mode, hdmi_quantization_range range)
{
    // connector must not be null here, although is_hdmi2_sink would accept that.
    const bool selectable = connector->display_info.quant_range_selectable;
    // A range is named only if the sink lets it be selected or if it is the mode's default anyway;
    // otherwise the frame says default.
    frame->quantization_range =
        selectable || range == drm_mode_default_rgb_range(mode) ? range : HDMI_QUANTIZATION_RANGE_DEFAULT;
    // Full range goes only to an HDMI 2.x sink, and only when the requested range is not the
    // limited one.
    frame->ycc_quantization_range = !is_hdmi2_sink(connector) || range == HDMI_QUANTIZATION_RANGE_LIMITED
                                        ? HDMI_YCC_QUANTIZATION_RANGE_LIMITED
                                        : HDMI_YCC_QUANTIZATION_RANGE_FULL;
}

void drm_avi_infoframe_set_bars(hdmi_avi_frame* frame, const drm_kms_connector_state* state)
{
    frame->right_bar = static_cast<u16>(state->tv.margins.right);
    frame->left_bar = static_cast<u16>(state->tv.margins.left);
    frame->top_bar = static_cast<u16>(state->tv.margins.top);
    frame->bottom_bar = static_cast<u16>(state->tv.margins.bottom);
}

int drm_vendor_infoframe_from_mode(hdmi_vendor_frame* frame, const drm_kms_connector* connector,
                                   const drm_kms_mode* mode)
{
    if (!connector || !connector->display_info.hdmi_infoframes_ok || !mode || !frame)
        return -EINVAL;
    hdmi_vendor_frame_init(frame);
    // A mode without an HDMI code leaves 0 here and still yields a frame.
    frame->vic = drm_mode_hdmi_vic_of(connector, mode);
    // By the mode's stereo layout code.
    static constexpr hdmi_3d_structure structures[] = {
        HDMI_3D_STRUCTURE_INVALID,         HDMI_3D_STRUCTURE_FRAME_PACKING,
        HDMI_3D_STRUCTURE_FIELD_ALTERNATIVE, HDMI_3D_STRUCTURE_LINE_ALTERNATIVE,
        HDMI_3D_STRUCTURE_SIDE_BY_SIDE_FULL, HDMI_3D_STRUCTURE_L_DEPTH,
        HDMI_3D_STRUCTURE_L_DEPTH_GFX_GFX_DEPTH, HDMI_3D_STRUCTURE_TOP_AND_BOTTOM,
        HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF,
    };
    const u32 layout = (mode->flags & DRM_MODE_FLAG_3D_MASK) >> DRM_MODE_FLAG_3D_SHIFT;
    frame->s3d_struct = layout < sizeof(structures) ? structures[layout] : HDMI_3D_STRUCTURE_INVALID;
    return 0;
}

int drm_hdr_infoframe_from_conn_state(hdmi_drm_frame* frame, const drm_kms_connector_state* state)
{
    if (!frame || !state || !state->hdr_metadata_blob || !state->connector)
        return -EINVAL;
    const drm_kms_blob* blob = state->hdr_metadata_blob;
    // A client made the blob: it must hold the whole record.
    if (blob->length < DRM_HDR_OUTPUT_METADATA_SIZE)
        return -EINVAL;
    // The length check above must come before this, as the code below reads from fixed offsets.
    // The first 4 bytes are the kind and the payload starts at data + 4.
    const u8* data = static_cast<const u8*>(blob->data);
    const u8 eotf = data[4];
    // The bound comes first to keep the shift in range. Only four sink bits are stored, so values
    // 4 to 7 are refused too; a sink mask of 0x5 accepts 0 and 2.
    if (eotf >= 8 || !(state->connector->hdr_sink_eotfs & (1u << eotf))) {
        drm_debug_print(DRM_DBG_CAT_KMS, "EOTF Not Supported\n");
        return -EINVAL;
    }
    // After the kind, the blob holds the frame's payload as it is sent.
    return hdmi_drm_frame_parse(frame, data + 4, HDMI_DRM_INFOFRAME_SIZE);
}

}  // namespace vmod
