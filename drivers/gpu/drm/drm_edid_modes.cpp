// Modes from EDID: detailed timings, CVT 3-byte codes, standard and
// established timings, the CEA video formats and HDMI's, DisplayID
// timings and modes inferred from the range limits, with the quirks of
// known monitors and the choice of the preferred mode.
//
// The EDID is only read. Every field is read within its block: descriptors
// and data blocks are taken only where they fit.
#include "drm_edid_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_print.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Four descriptors from byte 54 end at 54 + 4 * 18 = 126, just short of the last two bytes of the
// 128-byte block.
constexpr u32 descriptor_size = 18;
constexpr u32 base_descriptors_at = 54;
constexpr u32 base_descriptor_count = 4;
constexpr u32 vtb_descriptors_at = 5;
// Six descriptors from byte 5 end at 5 + 6 * 18 = 113, inside the block; for_each_descriptor cuts
// a larger count in the block down to this.
constexpr u32 vtb_max_descriptors = 6;

// Display descriptor tags.
constexpr u8 tag_range = 0xfd;
constexpr u8 tag_standard_timings = 0xfa;
constexpr u8 tag_cvt_codes = 0xf8;
constexpr u8 tag_established_3 = 0xf7;

// These two are values of byte 10 of the range descriptor, which tells what the bytes after it
// mean.
constexpr u32 range_secondary_gtf = 0x02;
constexpr u32 range_cvt = 0x04;

using namespace drm_mode_table_flags;

// Established timings I and II, and the manufacturer's timing as bit 16.
constexpr drm_kms_mode established_modes[] = {
    drm_mode_table_entry(40000, 800, 840, 968, 1056, 600, 601, 605, 628, ph | pv),          // 800x600@60
    drm_mode_table_entry(36000, 800, 824, 896, 1024, 600, 601, 603, 625, ph | pv),          // 800x600@56
    drm_mode_table_entry(31500, 640, 656, 720, 840, 480, 481, 484, 500, nh | nv),           // 640x480@75
    drm_mode_table_entry(31500, 640, 664, 704, 832, 480, 489, 492, 520, nh | nv),           // 640x480@73
    drm_mode_table_entry(30240, 640, 704, 768, 864, 480, 483, 486, 525, nh | nv),           // 640x480@67
    drm_mode_table_entry(25175, 640, 656, 752, 800, 480, 490, 492, 525, nh | nv),           // 640x480@60
    drm_mode_table_entry(35500, 720, 738, 846, 900, 400, 421, 423, 449, nh | nv),           // 720x400@88
    drm_mode_table_entry(28320, 720, 738, 846, 900, 400, 412, 414, 449, nh | pv),           // 720x400@70
    drm_mode_table_entry(135000, 1280, 1296, 1440, 1688, 1024, 1025, 1028, 1066, ph | pv),  // 1280x1024@75
    drm_mode_table_entry(78750, 1024, 1040, 1136, 1312, 768, 769, 772, 800, ph | pv),       // 1024x768@75
    drm_mode_table_entry(75000, 1024, 1048, 1184, 1328, 768, 771, 777, 806, nh | nv),       // 1024x768@70
    drm_mode_table_entry(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, nh | nv),       // 1024x768@60
    drm_mode_table_entry(44900, 1024, 1032, 1208, 1264, 768, 768, 776, 817, ph | pv | il),  // 1024x768i@87
    drm_mode_table_entry(57284, 832, 864, 928, 1152, 624, 625, 628, 667, nh | nv),          // 832x624@75
    drm_mode_table_entry(49500, 800, 816, 896, 1056, 600, 601, 604, 625, ph | pv),          // 800x600@75
    drm_mode_table_entry(50000, 800, 856, 976, 1040, 600, 637, 643, 666, ph | pv),          // 800x600@72
    drm_mode_table_entry(100000, 1152, 1184, 1312, 1456, 870, 873, 876, 915, nh | nv),      // 1152x870@75
};

// A size and rate to look up or compute; reduced picks the reduced-blanking variant where one size
// and rate has both.
struct sized_rate {
    u16 width, height;
    u8 refresh;
    bool reduced;
};

// Established timings III, byte 6 bit 7 first.
constexpr sized_rate established_3[] = {
    {640, 350, 85, false},   {640, 400, 85, false},   {720, 400, 85, false},   {640, 480, 85, false},
    {848, 480, 60, false},   {800, 600, 85, false},   {1024, 768, 85, false},  {1152, 864, 75, false},
    {1280, 768, 60, true},   {1280, 768, 60, false},  {1280, 768, 75, false},  {1280, 768, 85, false},
    {1280, 960, 60, false},  {1280, 960, 85, false},  {1280, 1024, 60, false}, {1280, 1024, 85, false},
    {1360, 768, 60, false},  {1440, 900, 60, true},   {1440, 900, 60, false},  {1440, 900, 75, false},
    {1440, 900, 85, false},  {1400, 1050, 60, true},  {1400, 1050, 60, false}, {1400, 1050, 75, false},
    {1400, 1050, 85, false}, {1680, 1050, 60, true},  {1680, 1050, 60, false}, {1680, 1050, 75, false},
    {1680, 1050, 85, false}, {1600, 1200, 60, false}, {1600, 1200, 65, false}, {1600, 1200, 70, false},
    {1600, 1200, 75, false}, {1600, 1200, 85, false}, {1792, 1344, 60, false}, {1792, 1344, 75, false},
    {1856, 1392, 60, false}, {1856, 1392, 75, false}, {1920, 1200, 60, true},  {1920, 1200, 60, false},
    {1920, 1200, 75, false}, {1920, 1200, 85, false}, {1920, 1440, 60, false}, {1920, 1440, 75, false},
};
// The position in the table is the bit number, so a dropped or added entry would shift the ones
// after it. 44 bits fill bytes 6 to 10 and the upper half of byte 11.
static_assert(sizeof(established_3) / sizeof(established_3[0]) == 44);

// Sizes tried at 60 Hz within a monitor's range limits.
constexpr sized_rate range_fill_sizes[] = {
    {1024, 576, 60, false},  {1366, 768, 60, false},  {1600, 900, 60, false},  {1680, 945, 60, false},
    {1920, 1080, 60, false}, {2048, 1152, 60, false}, {2048, 1536, 60, false},
};

struct stereo_format {
    u16 width, height;
    u8 refresh;
    u32 flags;  // interlace and the stereo layout
};

// The stereo formats an HDMI sink with 3D must take.
constexpr stereo_format stereo_mandatory[] = {
    {1920, 1080, 24, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
    {1920, 1080, 24, DRM_MODE_FLAG_3D_FRAME_PACKING},
    {1920, 1080, 50, il | DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF},
    {1920, 1080, 60, il | DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF},
    {1280, 720, 50, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
    {1280, 720, 50, DRM_MODE_FLAG_3D_FRAME_PACKING},
    {1280, 720, 60, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
    {1280, 720, 60, DRM_MODE_FLAG_3D_FRAME_PACKING},
};

// Interlaced detailed timings that give one field's lines are made whole.
constexpr u16 interlace_fix_sizes[][2] = {
    {1920, 1080}, {720, 480}, {1440, 480}, {2880, 480}, {720, 576}, {1440, 576}, {2880, 576},
};

// Compared with the three bytes after the block header, lowest first: 03, 0c, 00.
constexpr u32 hdmi_ieee_oui = 0x000c03;

// The link must sit in a mode. The list's own head is no mode, which is why the walks below stop
// when they get back to it.
drm_kms_mode* edid_mode_of(list_head* link) { return container_of(link, &drm_kms_mode::head); }

// Calls fn for the descriptors of the base block, then for those of the CEA and VTB extensions in
// block order. Detailed timings and display descriptors both come through, so each callback
// filters for its kind. There is no early exit: a callback that wants just the first hit has to
// remember that it has one.
template <typename F>
void for_each_descriptor(const drm_edid* edid, F&& fn)
{
    const u8* base = edid->blocks[0].bytes;
    for (u32 i = 0; i < base_descriptor_count; i++)
        fn(base + base_descriptors_at + i * descriptor_size);
    for (u32 b = 1; b < drm_edid_block_count(edid); b++) {
        const u8* ext = edid->blocks[b].bytes;
        if (ext[0] == CEA_EXT) {
            // Byte 2 is where the detailed timings start. Below 4 it would point into the header,
            // and above 127 out of the block. From 4 the walk takes 4, 22, 40, 58, 76 and 94; a
            // seventh at 112 would run over the checksum.
            u32 d = ext[2];
            if (d < 4 || d > 127)
                continue;
            for (u32 at = d; at + descriptor_size <= EDID_CHECKSUM; at += descriptor_size)
                fn(ext + at);
        } else if (ext[0] == VTB_EXT && ext[1] == 1) {
            u32 n = ext[2] < vtb_max_descriptors ? ext[2] : vtb_max_descriptors;
            for (u32 i = 0; i < n; i++)
                fn(ext + vtb_descriptors_at + i * descriptor_size);
        }
    }
}

// A detailed timing starts with its pixel clock, so two zero bytes there mark a display
// descriptor, whose tag is in byte 3.
bool is_display_descriptor(const u8* d, u8 tag) { return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == tag; }
bool is_detailed_timing(const u8* d) { return d[0] || d[1]; }

// Mode records taken from the allocator a batch at a time: one pass over
// its lists serves many modes. Each is an ordinary block; what is left
// goes back when the parse ends. A panel's EDID makes a mode or two: the
// first batch is small.
constexpr u32 mode_first_batch = 4;
constexpr u32 mode_batch_size = 16;

// The array starts uninitialised, and just the places from next up to count hold blocks. With next
// equal to count the batch is empty, which is also how it starts.
struct mode_batch {
    void* spare[mode_batch_size];  // [next, count) are not handed out yet
    u32 next = 0;
    u32 count = 0;
    bool taken = false;  // a batch was taken before
};

// The CEA formats copied as they are (stereo layouts aside), in the order
// they were added: a copy matches its own format, so the second-clock pass
// need not look it up again. Copies past the last place are looked up.
constexpr u32 known_copy_places = 32;

// Entries are in the order add_cea_copy put the modes on the probed list, so
// add_alternate_clock_modes can walk both side by side with one index.
struct known_copies {
    const drm_kms_mode* mode[known_copy_places];
    const video_format* format[known_copy_places];
    u32 count = 0;
};

// What one parse of an EDID carries along. The lists of the batch and of
// the known copies are filled before they are read: only their counts
// start at 0.
struct parse_state {
    drm_kms_connector* connector = nullptr;
    drm_dev* dev = nullptr;
    const drm_edid* edid = nullptr;
    // The 128 bytes of block 0, for the fields at fixed places.
    const u8* base = nullptr;
    u8 revision = 0;
    // Set before the first mode is made, since detailed_mode reads it for the clock, the sync
    // polarity and the size.
    u32 quirks = 0;
    bool reduced_blanking = false;  // the monitor takes reduced-blanking timings
    bool preferred_given = false;   // the first detailed mode is made
    // Modes put on the connector so far; the result of the parse.
    int count = 0;
    mode_batch batch;
    known_copies copies;
};

// An uninitialised mode record; null when memory is short.
drm_kms_mode* take_mode(parse_state& s)
{
    // Hands out the next spare block and refills the batch when it is empty. The contents are
    // whatever was there before, so callers go through zeroed_mode or copy_of_mode, which fill the
    // whole record.
    mode_batch& b = s.batch;
    if (b.next == b.count) {
        b.next = 0;
        b.count = kmalloc_bulk(sizeof(drm_kms_mode), ALLOC_KERNEL, b.taken ? mode_batch_size : mode_first_batch,
                               b.spare);
        // Set even when the bulk call gave nothing. With count at 0 the next call tries a batch
        // again, this time the larger one.
        b.taken = true;
        // Short of a batch, perhaps not of one.
        if (!b.count)
            return static_cast<drm_kms_mode*>(kmalloc(sizeof(drm_kms_mode), ALLOC_KERNEL));
    }
    return static_cast<drm_kms_mode*>(b.spare[b.next++]);
}

// Has to run after the last take_mode of the parse, or blocks of a later batch would be left over.
// Setting both counters to 0 keeps a later call from handing out a block that was given back.
void return_spare_modes(parse_state& s)
{
    mode_batch& b = s.batch;
    kfree_bulk(b.count - b.next, b.spare + b.next);
    b.next = b.count = 0;
}

// drm_mode_alloc and drm_mode_duplicate from the batch.
drm_kms_mode* zeroed_mode(parse_state& s)
{
    drm_kms_mode* mode = take_mode(s);
    if (mode)
        memset(mode, 0, sizeof(*mode));
    return mode;
}

// The copied bytes include the source's list links, which lead into the list the source is on.
// They are reset so that the copy starts on no list.
drm_kms_mode* copy_of_mode(parse_state& s, const drm_kms_mode* from)
{
    drm_kms_mode* mode = take_mode(s);
    if (mode) {
        memcpy(mode, from, sizeof(*mode));
        list_init(&mode->head);
    }
    return mode;
}

// From here on the mode is on the connector's probed list, where the later passes see it when they
// look for duplicates, formats or larger modes.
void add_mode(parse_state& s, drm_kms_mode* mode)
{
    drm_connector_add_probed_mode(s.connector, mode);
    s.count++;
}

// Appends the modes collected on a side list while the probed list was
// walked.
void add_collected(parse_state& s, list_head* collected)
{
    // Adding relinks pos into the probed list, so the following element has to be fetched before
    // that; the plain walk would carry on in the wrong list.
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, collected)
    {
        list_del(pos);
        add_mode(s, edid_mode_of(pos));
    }
}

// Compares size and whole-Hz rate alone: sync polarity, blanking and interlace do not make a mode
// different here.
bool probed_has(const drm_kms_connector* connector, int width, int height, int refresh)
{
    for (list_head* l = connector->probed_modes.next; l != &connector->probed_modes; l = l->next) {
        const drm_kms_mode* m = edid_mode_of(l);
        if (m->hdisplay == width && m->vdisplay == height && drm_mode_refresh_hz(m) == refresh)
            return true;
    }
    return false;
}

// Before revision 4 a digital input is taken as enough. From revision 4 on it takes a range
// descriptor with bit 4 of byte 15 set, and without one the answer is no.
bool monitor_takes_reduced_blanking(const drm_edid* edid, const u8* base)
{
    if (base[EDID_REVISION] < 4)
        return base[EDID_INPUT] & EDID_INPUT_DIGITAL;
    bool rb = false;
    for_each_descriptor(edid, [&](const u8* d) {
        if (is_display_descriptor(d, tag_range) && (d[15] & 0x10))
            rb = true;
    });
    return rb;
}

// ---------------------------------------------------------------------------
// Detailed timings.

drm_kms_mode* detailed_mode(parse_state& s, const u8* d)
{
    // The low eight bits have a byte of their own and the high four share one. For 1920 = 0x780,
    // byte 2 is 0x80 and the upper half of byte 4 is 7: 7 << 8 | 0x80.
    const u32 hactive = (d[4] >> 4) << 8 | d[2];
    const u32 hblank = (d[4] & 0xf) << 8 | d[3];
    const u32 vactive = (d[7] >> 4) << 8 | d[5];
    const u32 vblank = (d[7] & 0xf) << 8 | d[6];
    const u32 hsync_offset = (d[11] >> 6) << 8 | d[8];
    const u32 hsync_width = ((d[11] >> 4) & 3) << 8 | d[9];
    // The vertical sync fields have six bits: four from byte 10 and the top two from byte 11,
    // which also holds the top bits of the horizontal ones.
    const u32 vsync_offset = ((d[11] >> 2) & 3) << 4 | d[10] >> 4;
    const u32 vsync_width = (d[11] & 3) << 4 | (d[10] & 0xf);
    // The sync offsets count from the end of the right (bottom) border.
    const u32 hborder = d[15];
    const u32 vborder = d[16];
    const u8 features = d[17];

    // A null result means that the descriptor gives no mode; add_detailed_modes goes on with the
    // next one and leaves the preferred mark for it.
    if (hactive < 64 || vactive < 64)
        return nullptr;
    if (features & 0x20) {
        drm_debug_print(DRM_DBG_CAT_KMS, "stereo mode not supported\n");
        return nullptr;
    }
    // This is a log line and no more: the timing is still used.
    if (!(features & 0x18))
        drm_debug_print(DRM_DBG_CAT_KMS, "composite sync not supported\n");
    if (!hsync_width || !vsync_width) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Incorrect Detailed timing. Wrong Hsync/Vsync pulse width\n");
        return nullptr;
    }

    drm_kms_mode* mode;
    // Just the active size of the descriptor is kept: the timings are computed afresh at 60 Hz
    // with reduced blanking. This mode comes from the DRM helper, not from the batch; size in mm,
    // type and name are set below for both kinds.
    if (s.quirks & EDID_QUIRK_FORCE_REDUCED_BLANKING) {
        mode = drm_mode_make_cvt(s.dev, static_cast<int>(hactive), static_cast<int>(vactive), 60, true, false, false);
        if (!mode)
            return nullptr;
    } else {
        mode = zeroed_mode(s);
        if (!mode)
            return nullptr;
        // The fields are 12 bits at most: no sum below leaves 16 bits.
        // Panels with the clock quirk run at 108.8 MHz (10 kHz units).
        const u32 clock_field = (s.quirks & EDID_QUIRK_CLOCK_TOO_HIGH) ? 10880 : (d[0] | d[1] << 8);
        // The field counts in 10 kHz and the mode in kHz: 14850 becomes 148500.
        mode->clock = static_cast<int>(clock_field * 10);
        u32 hsync_start = hactive + hborder + hsync_offset;
        u32 hsync_end = hsync_start + hsync_width;
        u32 htotal = hactive + hblank;
        u32 vdisplay = vactive;
        u32 vsync_start = vactive + vborder + vsync_offset;
        u32 vsync_end = vsync_start + vsync_width;
        u32 vtotal = vactive + vblank;
        // A total must lie past the sync pulse. With 1920 active, 100 blank, offset 80 and width
        // 40, the pulse ends at 2040 but the total is 2020, so it is raised to 2041. The vertical
        // total is treated the same way.
        if (hsync_end > htotal)
            htotal = hsync_end + 1;
        if (vsync_end > vtotal)
            vtotal = vsync_end + 1;
        // A listed size given as one field is doubled to the full frame: 1920x540 with 562 total
        // lines becomes 1920x1080 with 562 * 2 | 1 = 1125, as an interlaced frame has an odd line
        // count. Other sizes keep their line numbers and still get the interlace flag.
        if (features & 0x80) {
            for (const auto& size : interlace_fix_sizes) {
                if (hactive == size[0] && vactive == size[1] / 2u) {
                    vdisplay *= 2;
                    vsync_start *= 2;
                    vsync_end *= 2;
                    vtotal = vtotal * 2 | 1;
                    break;
                }
            }
            mode->flags |= DRM_MODE_FLAG_INTERLACE;
        }
        mode->hdisplay = static_cast<u16>(hactive);
        mode->hsync_start = static_cast<u16>(hsync_start);
        mode->hsync_end = static_cast<u16>(hsync_end);
        mode->htotal = static_cast<u16>(htotal);
        mode->vdisplay = static_cast<u16>(vdisplay);
        mode->vsync_start = static_cast<u16>(vsync_start);
        mode->vsync_end = static_cast<u16>(vsync_end);
        mode->vtotal = static_cast<u16>(vtotal);
        // The quirk changes the mode, never the descriptor.
        if (s.quirks & EDID_QUIRK_SYNC_POSITIVE)
            mode->flags |= DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
        else
            mode->flags |= ((features & 0x2) ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC) |
                           ((features & 0x4) ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC);
    }

    // The picture size is 12 bits each way, in millimetres.
    u32 width_mm = (d[14] >> 4) << 8 | d[12];
    u32 height_mm = (d[14] & 0xf) << 8 | d[13];
    // Even the largest field value fits after this: 4095 * 10 = 40950 is below 65536.
    if (s.quirks & EDID_QUIRK_SIZE_IN_CM) {
        width_mm *= 10;
        height_mm *= 10;
    }
    // Comes after the centimetre quirk and overrides it: bytes 21 and 22 of the base block give
    // the screen size in centimetres.
    if (s.quirks & EDID_QUIRK_USE_MAXIMUM_SIZE) {
        width_mm = s.base[21] * 10u;
        height_mm = s.base[22] * 10u;
    }
    mode->width_mm = static_cast<u16>(width_mm);
    mode->height_mm = static_cast<u16>(height_mm);
    // A plain assignment, which drops the type bits a computed mode came with. The caller adds the
    // preferred bit afterwards, so it must not be set before this.
    mode->type = DRM_MODE_TYPE_DRIVER;
    drm_mode_make_name(mode);
    return mode;
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

// A detailed timing a few kHz off a video format's clock runs at that
// clock.
void snap_to_format_clock(drm_kms_mode* mode)
{
    constexpr int tolerance_khz = 5;
    const char* kind = "CEA";
    // CEA formats are tried first; the HDMI table is asked only when none of them fits.
    const video_format* f = cea_format_match(mode, tolerance_khz);
    if (!f) {
        kind = "HDMI";
        f = hdmi_format_match(mode, tolerance_khz);
    }
    if (!f)
        return;
    // The nearer of the two clocks wins, and a tie goes to alt_clock. For a format with clocks
    // 148500 and 148352, a mode at 148350 is 150 and 2 away and moves to 148352.
    int clock = distance(mode->clock, f->alt_clock) <= distance(mode->clock, f->mode.clock) ? f->alt_clock
                                                                                             : f->mode.clock;
    if (clock == mode->clock)
        return;
    drm_debug_print(DRM_DBG_CAT_KMS, "detailed mode matches %s VIC %d, adjusting clock %d -> %d\n", kind, f->vic,
                    mode->clock, clock);
    mode->clock = clock;
}

void add_detailed_modes(parse_state& s)
{
    // From revision 4 on the first detailed timing is the preferred one without being asked;
    // before that the feature bit has to say so.
    const bool first_preferred = s.revision >= 4 || (s.base[EDID_FEATURES] & EDID_FEATURE_PREFERRED);
    for_each_descriptor(s.edid, [&](const u8* d) {
        if (!is_detailed_timing(d))
            return;
        drm_kms_mode* mode = detailed_mode(s, d);
        if (!mode)
            return;
        if (!s.preferred_given && first_preferred)
            mode->type |= DRM_MODE_TYPE_PREFERRED;
        // Set once a mode exists, so descriptors that were rejected do not use up the preferred
        // mark.
        s.preferred_given = true;
        // Done before the mode is listed, because add_alternate_clock_modes compares clocks
        // exactly: a mode a few kHz off would equal neither clock of its format and get no second
        // one.
        snap_to_format_clock(mode);
        add_mode(s, mode);
    });
}

// ---------------------------------------------------------------------------
// CVT 3-byte codes.

void add_cvt_code_modes(parse_state& s)
{
    // Bits of the code's third byte against refresh rates. Several may be set, so one code can
    // give up to four modes.
    static constexpr u8 rates[][2] = {{0x02, 85}, {0x04, 75}, {0x08, 60}, {0x10, 50}};
    for_each_descriptor(s.edid, [&](const u8* d) {
        if (!is_display_descriptor(d, tag_cvt_codes))
            return;
        // The four codes are at 6, 9, 12 and 15, the last ending with the descriptor.
        for (u32 at = 6; at + 3 <= descriptor_size; at += 3) {
            const u8* c = d + at;
            // An unused place. Read as a code it would mean a height of (0 + 1) * 2 = 2 lines.
            if (!c[0] && !c[1] && !c[2])
                continue;
            // The code holds half the height less one, in 12 bits. Bytes 0x1b and 0x24 give (27 +
            // 512 + 1) * 2 = 1080 lines, and the 0x04 in the second one picks 16:9, so the width
            // is 1920.
            int height = (c[0] + ((c[1] >> 4) << 8) + 1) * 2;
            int width;
            switch (c[1] & 0x0c) {
            case 0x00: width = height * 4 / 3; break;
            case 0x04: width = height * 16 / 9; break;
            case 0x08: width = height * 16 / 10; break;
            default: width = height * 15 / 9; break;
            }
            for (const auto& rate : rates) {
                if (!(c[2] & rate[0]))
                    continue;
                drm_kms_mode* mode = drm_mode_make_cvt(s.dev, width, height, rate[1], false, false, false);
                if (!mode)
                    continue;
                // A code for a few lines rounds to no pixels at all.
                if (!mode->hdisplay || !mode->vdisplay) {
                    // The mode is on no list yet, so it has to be freed here.
                    drm_mode_free(s.dev, mode);
                    continue;
                }
                mode->type = DRM_MODE_TYPE_DRIVER;
                add_mode(s, mode);
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Standard timings.

// The range descriptor that asks for the secondary GTF curve, or null.
const u8* secondary_gtf_range(const drm_edid* edid)
{
    const u8* found = nullptr;
    for_each_descriptor(edid, [&](const u8* d) {
        // The walk cannot stop early, so the test on found keeps the first match. A zero byte 12
        // means no frequency where the second curve starts, and such a descriptor is passed over.
        if (!found && is_display_descriptor(d, tag_range) && d[10] == range_secondary_gtf && d[12])
            found = d;
    });
    return found;
}

// Line rate rounded to the nearest kHz: 148500 kHz over 2200 pixels is 67.5 and gives (148500 +
// 1100) / 2200 = 68. A total of 0 gives 0 rather than a division by zero.
int hfreq_khz(const drm_kms_mode* mode)
{
    return mode->htotal ? (mode->clock + mode->htotal / 2) / mode->htotal : 0;
}

// A mode of a size and rate no table has, as the monitor's timing standard
// makes it.
drm_kms_mode* computed_standard_mode(const parse_state& s, int width, int height, int refresh)
{
    // The continuous-frequency bit decides whether arbitrary rates may be computed. Without it
    // only a secondary GTF descriptor leads to a mode; otherwise the result is null.
    const bool continuous = s.base[EDID_FEATURES] & EDID_FEATURE_CONTINUOUS;
    if (s.revision < 2)
        return nullptr;
    if (s.revision >= 4 && continuous)
        return drm_mode_make_cvt(s.dev, width, height, refresh, false, false, false);
    if (const u8* range = secondary_gtf_range(s.edid)) {
        drm_kms_mode* mode = drm_mode_make_gtf(s.dev, width, height, refresh, false, false);
        // Byte 12 is half the line rate where the second curve takes over: 40 means 80 kHz. The
        // default curve is tried first, and its mode stands when its line rate does not exceed
        // that, or is freed and made again with the descriptor's own parameters from bytes 13 to
        // 17.
        if (!mode || hfreq_khz(mode) <= 2 * range[12])
            return mode;
        drm_mode_free(s.dev, mode);
        return drm_mode_make_gtf_custom(s.dev, width, height, refresh, false, false, range[14] | range[15] << 8,
                                        range[13], range[16], range[17]);
    }
    if (continuous)
        return drm_mode_make_gtf(s.dev, width, height, refresh, false, false);
    return nullptr;
}

drm_kms_mode* standard_mode(parse_state& s, u8 s0, u8 s1)
{
    // These pairs are taken as unused places, not as timings.
    if ((s0 == 0x00 && s1 == 0x00) || (s0 == 0x01 && s1 == 0x01) || (s0 == 0x20 && s1 == 0x20))
        return nullptr;
    // The width comes in steps of 8 from 248 and the rate counts from 60. The pair 0xd1, 0xc0 is
    // 209 * 8 + 248 = 1920 wide at 60 Hz, and the top bits 3 pick 16:9, so 1080 high.
    int width = s0 * 8 + 248;
    int refresh = (s1 & 0x3f) + 60;
    int height;
    switch (s1 >> 6) {
    // Code 0 changed its meaning: square before revision 3, 16:10 since, where 1680 gives 1050.
    case 0: height = s.revision < 3 ? width : width * 10 / 16; break;
    case 1: height = width * 3 / 4; break;
    case 2: height = width * 4 / 5; break;
    default: height = width * 9 / 16; break;
    }
    // 1366 is no multiple of 8 and cannot be coded. Its neighbours 1360 and 1368 come out as 765
    // and 769 lines in 16:9, and both are read as 1366x768.
    if (refresh == 60 && ((width == 1360 && height == 765) || (width == 1368 && height == 769))) {
        width = 1366;
        height = 768;
    }
    // Detailed timings are added before standard ones, so the monitor's exact timing is kept and
    // the generic one dropped. This has to follow the 1366 correction, or that size would be
    // compared under its coded width.
    if (probed_has(s.connector, width, height, refresh))
        return nullptr;

    drm_kms_mode* mode = nullptr;
    if (width == 1366 && height == 768 && refresh == 60) {
        // CVT works in cells of 8 pixels, which do not divide 1366, so the width is set by hand,
        // the sync pulse moved by one pixel, and the name made again from the changed mode.
        mode = drm_mode_make_cvt(s.dev, 1366, 768, 60, false, false, false);
        if (mode) {
            mode->hdisplay = 1366;
            mode->hsync_start--;
            mode->hsync_end--;
            drm_mode_make_name(mode);
        }
    } else {
        // The DMT table comes first, with reduced blanking if the monitor takes it, then without.
        // A size and rate it lacks is computed. The table entry is shared and constant, so a copy
        // is listed.
        const drm_kms_mode* dmt = nullptr;
        if (s.reduced_blanking)
            dmt = drm_dmt_mode_lookup(width, height, refresh, true);
        if (!dmt)
            dmt = drm_dmt_mode_lookup(width, height, refresh, false);
        mode = dmt ? copy_of_mode(s, dmt) : computed_standard_mode(s, width, height, refresh);
    }
    if (mode)
        mode->type = DRM_MODE_TYPE_DRIVER;
    return mode;
}

void add_standard_pair(parse_state& s, u8 s0, u8 s1)
{
    if (drm_kms_mode* mode = standard_mode(s, s0, s1))
        add_mode(s, mode);
}

void add_standard_modes(parse_state& s)
{
    // Eight pairs from byte 38 end at byte 53, right before the descriptors.
    constexpr u32 standard_at = 38;
    for (u32 i = 0; i < 8; i++)
        add_standard_pair(s, s.base[standard_at + 2 * i], s.base[standard_at + 2 * i + 1]);
    if (s.revision < 1)
        return;
    for_each_descriptor(s.edid, [&](const u8* d) {
        if (!is_display_descriptor(d, tag_standard_timings))
            return;
        // Six more pairs at bytes 5 to 16 of the descriptor.
        for (u32 i = 0; i < 6; i++)
            add_standard_pair(s, d[5 + 2 * i], d[6 + 2 * i]);
    });
}

// ---------------------------------------------------------------------------
// Established timings.

void add_established_modes(parse_state& s)
{
    // Bit j stands for established_modes[j], so the table must keep its order. Byte 35 gives bits
    // 0 to 7, byte 36 bits 8 to 15, and the top bit of byte 37 moves to bit 16: 0x80 << 9 =
    // 0x10000.
    const u32 bits = s.base[35] | s.base[36] << 8 | (s.base[37] & 0x80) << 9;
    for (u32 j = 0; j < sizeof(established_modes) / sizeof(established_modes[0]); j++) {
        if (!(bits & (1u << j)))
            continue;
        // Unlike standard_mode this makes no check for a mode of the same size and rate that is
        // listed already.
        if (drm_kms_mode* mode = copy_of_mode(s, &established_modes[j]))
            add_mode(s, mode);
    }
    if (s.revision < 1)
        return;
    for_each_descriptor(s.edid, [&](const u8* d) {
        if (!is_display_descriptor(d, tag_established_3))
            return;
        for (u32 e = 0; e < sizeof(established_3) / sizeof(established_3[0]); e++) {
            // The highest bit of each byte comes first. Entry 8, 1280x768 with reduced blanking,
            // is bit 0x80 of byte 7, and the last one, entry 43, is bit 0x10 of byte 11.
            if (!(d[6 + e / 8] & (0x80 >> (e % 8))))
                continue;
            const sized_rate& r = established_3[e];
            const drm_kms_mode* dmt = drm_dmt_mode_lookup(r.width, r.height, r.refresh, r.reduced);
            if (drm_kms_mode* mode = dmt ? copy_of_mode(s, dmt) : nullptr)
                add_mode(s, mode);
        }
    });
}

// ---------------------------------------------------------------------------
// CEA and HDMI formats.

void vic_set(u32* bitmap, u8 vic) { bitmap[vic / 32] |= 1u << (vic % 32); }

// A short video descriptor's VIC: the low seven bits of the first 64 codes
// and their native forms, the code itself above.
u8 svd_vic(u8 svd) { return (svd >= 1 && svd <= 64) || (svd >= 129 && svd <= 192) ? svd & 127 : svd; }

// The top three bits of the header byte are the tag. The length is tested before the three
// identifier bytes are read, since a shorter block may end before them.
bool is_hdmi_vendor_block(const u8* db, u32 len)
{
    return db[0] >> 5 == CEA_TAG_VENDOR && len >= 5 && (db[1] | db[2] << 8 | db[3] << 16) == hdmi_ieee_oui;
}

bool modes_extended_block(const u8* db, u32 len, u8 ext_tag)
{
    return db[0] >> 5 == CEA_TAG_EXTENDED && len >= 1 && db[1] == ext_tag;
}

// What the video data blocks gave that the HDMI block refers to: the first
// 16 short video descriptors.
struct svd_list {
    // The place is the descriptor's position, not a count of known formats. A descriptor with an
    // unknown format leaves 0 at its place, so the ones after it keep the index the HDMI block
    // uses for them.
    u8 vic[16];
    u32 count;
};

// False means either that there is no such format or that memory is short, and then nothing was
// added. Callers that add it to a counter use the result as 0 or 1.
bool add_cea_copy(parse_state& s, const video_format* f, u32 stereo)
{
    if (!f)
        return false;
    drm_kms_mode* mode = copy_of_mode(s, &f->mode);
    if (!mode)
        return false;
    mode->flags |= stereo;
    add_mode(s, mode);
    known_copies& k = s.copies;
    // The mode is noted right after it is listed, to keep both in the same order. When the table
    // is full the mode is still listed, and just looked up later.
    if (k.count < known_copy_places) {
        k.mode[k.count] = mode;
        k.format[k.count] = f;
        k.count++;
    }
    return true;
}

void add_video_block_modes(parse_state& s, const u8* db, u32 len, svd_list* svds, u32* svd_index)
{
    drm_kms_display_info* info = &s.connector->display_info;
    // The index runs on from one video block to the next and also counts descriptors that are
    // skipped, because the 4:2:0 map and the HDMI block refer to them by position.
    for (u32 i = 1; i <= len; i++, (*svd_index)++) {
        u8 vic = svd_vic(db[i]);
        const video_format* f = cea_format_of_vic(vic);
        if (!f)
            continue;
        if (*svd_index < 16) {
            svds->vic[*svd_index] = vic;
            svds->count = *svd_index + 1;
        }
        add_cea_copy(s, f, 0);
        // The bound keeps the shift below 64; descriptors past that have no bit in the map.
        if (*svd_index < 64 && (info->ycbcr420_capability_map >> *svd_index & 1))
            vic_set(info->ycbcr420_also, vic);
    }
}

void add_y420_block_modes(parse_state& s, const u8* db, u32 len)
{
    drm_kms_display_info* info = &s.connector->display_info;
    bool added = false;
    // Byte 1 is the extended tag, so the codes start at byte 2.
    for (u32 i = 2; i <= len; i++) {
        u8 vic = svd_vic(db[i]);
        const video_format* f = cea_format_of_vic(vic);
        if (!f)
            continue;
        // The format is known here, so a failure can only mean short memory, and trying the rest
        // is given up. The bitmap is marked after this, so it does not name a mode this block
        // failed to add.
        if (!add_cea_copy(s, f, 0))
            break;
        vic_set(info->ycbcr420_only, vic);
        added = true;
    }
    if (added)
        info->colour_formats |= DRM_COLOR_FORMAT_YCBCR420;
}

// Copies of the probed modes an HDMI 3D sink must also take in stereo.
int add_stereo_mandatory(parse_state& s)
{
    // The copies are kept aside during the walk. Put on the probed list at once, they would be met
    // later in the same walk, match the same entries by size, rate and interlace, and be copied
    // without end.
    list_head collected;
    list_init(&collected);
    for (list_head* l = s.connector->probed_modes.next; l != &s.connector->probed_modes; l = l->next) {
        const drm_kms_mode* m = edid_mode_of(l);
        for (const stereo_format& f : stereo_mandatory) {
            // One mode can match several entries: 1280x720 at 60 Hz gets a top-and-bottom copy and
            // a frame-packing copy.
            if (m->hdisplay != f.width || m->vdisplay != f.height || (m->flags & il) != (f.flags & il) ||
                drm_mode_refresh_hz(m) != f.refresh)
                continue;
            drm_kms_mode* copy = copy_of_mode(s, m);
            if (!copy)
                continue;
            copy->flags |= f.flags & DRM_MODE_FLAG_3D_MASK;
            list_add_tail(&copy->head, &collected);
        }
    }
    int before = s.count;
    add_collected(s, &collected);
    return s.count - before;
}

// Lists stereo copies of the video descriptor at index, one for each set bit of structure that has
// a layout here, and returns how many. Bits are structure numbers: 0x0041 has bits 0 and 6, so
// frame packing and top-and-bottom. Other bits are ignored, and an index past the noted
// descriptors adds nothing.
int add_3d_copies(parse_state& s, const svd_list& svds, u32 index, u32 structure)
{
    struct layout {
        u32 bit;
        u32 flag;
    };
    static constexpr layout layouts[] = {
        {0, DRM_MODE_FLAG_3D_FRAME_PACKING},
        {6, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
        {8, DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF},
    };
    int added = 0;
    if (index >= svds.count)
        return 0;
    for (const layout& l : layouts) {
        if (structure & (1u << l.bit))
            added += add_cea_copy(s, cea_format_of_vic(svds.vic[index]), l.flag);
    }
    return added;
}

// Reads the variable part of the HDMI block: the 3D flags, the HDMI formats, then the stereo
// layouts by video descriptor. The place of each part depends on the lengths before it. The block
// is indexed from its header byte, so the last valid index is len.
void add_hdmi_block_modes(parse_state& s, const u8* db, u32 len, const svd_list& svds)
{
    if (len < 8 || !(db[8] & 0x20))
        return;
    // Two optional pairs of bytes come before the 3D flags, each announced by a bit of byte 8.
    // With both, the flags are at byte 13 and the lengths at byte 14, so the block needs a len of
    // at least 14.
    u32 offset = 0;
    if (db[8] & 0x80)
        offset += 2;
    if (db[8] & 0x40)
        offset += 2;
    if (len < 10 + offset)
        return;

    int added = 0;
    u32 multi_present = 0;
    if (db[9 + offset] & 0x80) {
        added += add_stereo_mandatory(s);
        multi_present = (db[9 + offset] >> 5) & 3;
    }

    // One byte holds both lengths: 0x23 is one format code and three bytes of 3D data.
    const u32 vic_len = db[10 + offset] >> 5;
    const u32 len_3d = db[10 + offset] & 0x1f;
    // The count comes from the block itself, so the second condition stops the loop at the block's
    // end.
    for (u32 i = 0; i < vic_len && 11 + offset + i <= len; i++) {
        u8 vic = db[11 + offset + i];
        const video_format* f = hdmi_format_of_vic(vic);
        if (!f) {
            zuv_printk(KERN_ERR "[drm] *ERROR* Unknown HDMI VIC: %d\n", vic);
            continue;
        }
        if (drm_kms_mode* mode = copy_of_mode(s, &f->mode)) {
            add_mode(s, mode);
            added++;
        }
    }

    const u32 start = 11 + offset + vic_len;
    // Value 1 means a 16-bit layout mask for the first 16 descriptors; value 2 adds a 16-bit mask
    // that says which of them it holds for.
    const u32 multi_len = multi_present == 1 ? 2 : multi_present == 2 ? 4 : 0;
    // The 3D data must end within the block and be long enough for the masks read below. With the
    // lengths 0x23 and offset 0 it starts at 12 and ends at 14, so len must be at least 14.
    if (len_3d && len + 1 >= start + len_3d && len_3d >= multi_len) {
        const u8* p = db + start;
        if (multi_len) {
            u32 structure = p[0] << 8 | p[1];
            u32 mask = multi_present == 2 ? (p[2] << 8 | p[3]) : 0xffff;
            for (u32 i = 0; i < 16; i++) {
                if (mask & (1u << i))
                    added += add_3d_copies(s, svds, i, structure);
            }
        }
        // What follows the masks names single descriptors: the upper half of a byte is the index,
        // the lower half the structure. 0x26 asks for structure 6, top-and-bottom, on the third
        // descriptor.
        for (u32 i = multi_len; i < len_3d;) {
            u32 index = p[i] >> 4;
            u32 structure = p[i] & 0xf;
            // Structures below 8 take one byte. Those without a layout here are stepped over, so
            // that the entries after them are still read at the right place.
            if (structure < 8) {
                if (structure == 0 || structure == 6)
                    added += add_3d_copies(s, svds, index, 1u << structure);
                i += 1;
                continue;
            }
            // Structures 8-15 take a detail byte.
            if (i + 1 >= len_3d)
                break;
            // Side-by-side is listed only when the upper half of the detail byte is 1. The entry
            // takes two bytes either way.
            if (structure == 8 && (p[i + 1] >> 4) == 1)
                added += add_3d_copies(s, svds, index, 1u << 8);
            i += 2;
        }
    }
    // At least one format or stereo copy has to have been listed; an HDMI block alone does not set
    // this.
    if (added)
        s.connector->display_info.hdmi_infoframes_ok = true;
}

// Goes through the data blocks twice, then reads the HDMI block. That one is only remembered on
// the first pass and handled last, because it refers to video descriptors by index and copies
// modes already listed, wherever in the data it stood. If there are several, the last one counts.
void add_cea_modes(parse_state& s, const drm_cea_data& cea)
{
    if (cea.revision < 3)
        return;
    svd_list svds = {};
    u32 svd_index = 0;
    const u8* hdmi = nullptr;
    u32 hdmi_len = 0;
    u32 at = cea.start;
    u32 len;
    while (const u8* db = drm_cea_data_block(&cea, &at, &len)) {
        if (db[0] >> 5 == CEA_TAG_VIDEO)
            add_video_block_modes(s, db, len, &svds, &svd_index);
        else if (is_hdmi_vendor_block(db, len)) {
            hdmi = db;
            hdmi_len = len;
        }
    }
    // The reader moved the position to the end, so the second pass starts again from the
    // beginning.
    at = cea.start;
    while (const u8* db = drm_cea_data_block(&cea, &at, &len)) {
        if (modes_extended_block(db, len, CEA_EXT_TAG_Y420_VIDEO))
            add_y420_block_modes(s, db, len);
    }
    if (hdmi)
        add_hdmi_block_modes(s, hdmi, hdmi_len, svds);
}

// The second clock of every probed video format (60 Hz beside 59.94 Hz).
void add_alternate_clock_modes(parse_state& s)
{
    // Collected aside for the same reason as the stereo copies: a new mode at the second clock
    // would be met in the same walk and ask for the first clock again, without end.
    list_head collected;
    list_init(&collected);
    u32 known = 0;
    for (list_head* l = s.connector->probed_modes.next; l != &s.connector->probed_modes; l = l->next) {
        const drm_kms_mode* m = edid_mode_of(l);
        const video_format* f;
        // One index is enough since both lists have the same order. Modes from other sources
        // between the known copies do not equal the next one and take the lookup.
        if (known < s.copies.count && m == s.copies.mode[known]) {
            f = s.copies.format[known++];
        } else {
            f = cea_format_match(m, -1);
            if (!f)
                f = hdmi_format_match(m, -1);
        }
        if (!f || f->mode.clock == f->alt_clock)
            continue;
        // A mode at 148500 in a format with clocks 148500 and 148352 gets a copy at 148352, and
        // the other way round. A mode equal to neither is left alone.
        int other;
        if (m->clock == f->mode.clock)
            other = f->alt_clock;
        else if (m->clock == f->alt_clock)
            other = f->mode.clock;
        else
            continue;
        // Copied from the format rather than from the probed mode, so its fields are the table's;
        // only the stereo layout is carried over.
        drm_kms_mode* copy = copy_of_mode(s, &f->mode);
        if (!copy)
            continue;
        copy->clock = other;
        copy->flags |= m->flags & DRM_MODE_FLAG_3D_MASK;
        list_add_tail(&copy->head, &collected);
    }
    add_collected(s, &collected);
}

// ---------------------------------------------------------------------------
// Modes inferred from the range limits.

bool mode_in_range(const parse_state& s, const u8* t, const drm_kms_mode* mode)
{
    // Limits in kHz for lines and Hz for frames. From revision 4 on, a bit of byte 4 adds 255 to
    // each: a maximum of 10 with its bit set is 265 Hz.
    u32 hmin = t[7], hmax = t[8], vmin = t[5], vmax = t[6];
    if (s.revision >= 4) {
        hmin += (t[4] & 0x4) ? 255 : 0;
        hmax += (t[4] & 0x8) ? 255 : 0;
        vmin += (t[4] & 0x1) ? 255 : 0;
        vmax += (t[4] & 0x2) ? 255 : 0;
    }
    int hfreq = hfreq_khz(mode);
    if (hfreq < static_cast<int>(hmin) || hfreq > static_cast<int>(hmax))
        return false;
    int refresh = drm_mode_refresh_hz(mode);
    if (refresh < static_cast<int>(vmin) || refresh > static_cast<int>(vmax))
        return false;

    const bool cvt_range = s.revision >= 4 && t[10] == range_cvt;
    s64 max_clock = 0;
    // A limit of 0 or 255 is taken as none given.
    if (t[9] && t[9] != 255) {
        // The byte counts in 10 MHz. With a CVT range, byte 12 takes off steps of 250 kHz: 17 and
        // 0x08 give 170000 - 2 * 250 = 169500 kHz. Without one, about 5 MHz is allowed on top for
        // the coarse unit: 17 gives 175001.
        max_clock = cvt_range ? t[9] * 10000LL - (t[12] >> 2) * 250LL : t[9] * 10000LL + 5001;
        if (max_clock && mode->clock > max_clock)
            return false;
    }
    // The widest line in units of 8 pixels, its top two bits from byte 12: 240 means 1920. A zero
    // low byte is read as no limit.
    if (cvt_range && t[13] && mode->hdisplay > 8 * (t[13] + 256 * (t[12] & 3)))
        return false;
    if (drm_mode_is_reduced_shape(mode) && !s.reduced_blanking)
        return false;
    return true;
}

// A mode of no new size and rate that some probed mode is as large as.
bool mode_acceptable(const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    // An inferred mode is refused when the size and rate are listed already, and also when no
    // listed mode is at least as wide and as high. So guesses do not go beyond what the monitor
    // has named, and with an empty list nothing is accepted.
    const int refresh = drm_mode_refresh_hz(mode);
    bool covered = false;
    for (list_head* l = connector->probed_modes.next; l != &connector->probed_modes; l = l->next) {
        const drm_kms_mode* m = edid_mode_of(l);
        if (m->hdisplay == mode->hdisplay && m->vdisplay == mode->vdisplay && drm_mode_refresh_hz(m) == refresh)
            return false;
        if (m->hdisplay >= mode->hdisplay && m->vdisplay >= mode->vdisplay)
            covered = true;
    }
    return covered;
}

void add_range_modes_of(parse_state& s, const u8* t)
{
    // A mode added here is on the list at once, so the check for the next one already sees it.
    for (const drm_kms_mode& dmt : drm_dmt_modes) {
        if (!mode_in_range(s, t, &dmt) || !mode_acceptable(s.connector, &dmt))
            continue;
        if (drm_kms_mode* mode = copy_of_mode(s, &dmt))
            add_mode(s, mode);
    }
    if (s.revision <= 1)
        return;
    const bool gtf = t[10] == 0x00 || t[10] == range_secondary_gtf;
    const bool cvt = s.revision >= 4 && t[10] == range_cvt;
    if (!gtf && !cvt)
        return;
    for (const sized_rate& size : range_fill_sizes) {
        drm_kms_mode* mode = gtf ? drm_mode_make_gtf(s.dev, size.width, size.height, size.refresh, false, false)
                                 : drm_mode_make_cvt(s.dev, size.width, size.height, size.refresh,
                                                     s.reduced_blanking, false, false);
        // A failure ends the whole fill rather than just this size.
        if (!mode)
            return;
        // Has to come before the checks, which compare the final width.
        drm_mode_fix_1366(mode);
        if (!mode_in_range(s, t, mode) || !mode_acceptable(s.connector, mode)) {
            drm_mode_free(s.dev, mode);
            continue;
        }
        mode->type = DRM_MODE_TYPE_DRIVER;
        add_mode(s, mode);
    }
}

void add_range_modes(parse_state& s)
{
    for_each_descriptor(s.edid, [&](const u8* d) {
        if (is_display_descriptor(d, tag_range))
            add_range_modes_of(s, d);
    });
}

// ---------------------------------------------------------------------------
// Quirk fix-ups.

// The largest probed mode, nearest the target rate among equals, becomes
// the only preferred one.
void prefer_largest(drm_kms_connector* connector, int target_hz)
{
    list_head* list = &connector->probed_modes;
    if (list->next == list)
        return;
    // Starting with the first mode and walking over it again is on purpose: its preferred bit must
    // be cleared as well. On a full tie the earlier mode stays.
    drm_kms_mode* best = edid_mode_of(list->next);
    for (list_head* l = list->next; l != list; l = l->next) {
        drm_kms_mode* m = edid_mode_of(l);
        m->type &= static_cast<u8>(~DRM_MODE_TYPE_PREFERRED);
        if (m == best)
            continue;
        // Widened before multiplying, as the product of two 16-bit sizes can exceed an int.
        s64 area = static_cast<s64>(m->hdisplay) * m->vdisplay;
        s64 best_area = static_cast<s64>(best->hdisplay) * best->vdisplay;
        if (area > best_area ||
            (area == best_area &&
             distance(drm_mode_refresh_hz(m), target_hz) < distance(drm_mode_refresh_hz(best), target_hz)))
            best = m;
    }
    best->type |= DRM_MODE_TYPE_PREFERRED;
}

void apply_depth_quirks(drm_kms_display_info* info, u32 quirks)
{
    static constexpr u32 depths[][2] = {
        {EDID_QUIRK_FORCE_6BPC, 6},
        {EDID_QUIRK_FORCE_8BPC, 8},
        {EDID_QUIRK_FORCE_10BPC, 10},
        {EDID_QUIRK_FORCE_12BPC, 12},
    };
    for (const auto& d : depths) {
        // If several bits are set, the last one in the table, the greatest depth, wins.
        if (quirks & d[0])
            info->bits_per_colour = d[1];
    }
}

}  // namespace

// The same walk for other sources, in the same order; fn gets both kinds of descriptor and tells
// them apart itself.
void drm_edid_walk_descriptors(const drm_edid* edid, drm_edid_descriptor_fn fn, void* context)
{
    for_each_descriptor(edid, [&](const u8* d) { fn(d, context); });
}

// Finds the CEA data, in a CEA extension if there is one and otherwise in the first DisplayID
// block that carries it. When there is neither, block is null and the caller skips the CEA passes.
drm_cea_data drm_edid_cea_data(const drm_edid* edid)
{
    drm_cea_data cea = {};
    u32 index = 1;
    if (const u8* ext = drm_edid_find_extension(edid, CEA_EXT, &index)) {
        // Byte 2 is where the detailed timings start and so where the data blocks end. 0 means no
        // such timings, and the blocks may run up to the checksum.
        u32 end = ext[2] ? ext[2] : 127;
        cea.block = ext;
        cea.revision = ext[1];
        // Data blocks sit between the header and the detailed timings.
        cea.start = end >= 4 && end <= 127 ? 4 : 0;
        // An end outside 4 to 127 leaves start and end both 0, an empty range, so
        // drm_cea_data_block returns null at once. The extension is still the one reported;
        // DisplayID is not searched instead.
        cea.end = cea.start ? end : 0;
        return cea;
    }
    drm_displayid_iter iter;
    drm_displayid_iter_begin(edid, &iter);
    while (const u8* block = drm_displayid_iter_next(&iter)) {
        if (block[0] != DISPLAYID_CTA_DATA)
            continue;
        // The iterator only gives blocks that fit their section.
        cea.block = block;
        cea.revision = block[1];
        cea.start = DISPLAYID_BLOCK_HEADER;
        cea.end = DISPLAYID_BLOCK_HEADER + block[2];
        break;
    }
    drm_displayid_iter_end(&iter);
    return cea;
}

// Returns the block at *at and moves *at to the next one; *len is the payload without the header
// byte, so bytes 0 to len can be read. A header 0x47 at 4 has tag 2 and 7 payload bytes, and the
// next block is at 12. Null ends the walk and leaves both outputs as they were.
const u8* drm_cea_data_block(const drm_cea_data* cea, u32* at, u32* len)
{
    u32 i = *at;
    if (!cea->block || i >= cea->end)
        return nullptr;
    u32 l = cea->block[i] & 0x1f;
    // The whole block, payload included, lies before the end.
    if (i + l >= cea->end)
        return nullptr;
    *len = l;
    *at = i + l + 1;
    return cea->block + i;
}

int drm_edid_add_connector_modes(drm_kms_connector* connector, const drm_edid* edid)
{
    // Without an EDID the audio data of the previous monitor must not stay behind; the same goes
    // for an invalid one below.
    if (!edid) {
        memset(connector->eld, 0, sizeof(connector->eld));
        return 0;
    }
    if (!drm_edid_check_all(edid)) {
        memset(connector->eld, 0, sizeof(connector->eld));
        zuv_printk(KERN_WARNING "[drm] %s: EDID invalid.\n", connector->name ? connector->name : "");
        return 0;
    }
    drm_eld_from_edid(connector, edid);
    parse_state s;
    s.connector = connector;
    s.dev = connector->dev;
    s.edid = edid;
    s.base = edid->blocks[0].bytes;
    s.revision = s.base[EDID_REVISION];
    // Fills the connector's display info and gives the quirks. Both come before the mode passes,
    // which read the quirks and add to that info.
    s.quirks = drm_display_info_from_edid(connector, edid);
    s.reduced_blanking = monitor_takes_reduced_blanking(edid, s.base);

    // The order matters from here on: detailed timings go first so that standard ones of the same
    // size and rate give way to them.
    add_detailed_modes(s);
    if (s.revision >= 3)
        add_cvt_code_modes(s);
    add_standard_modes(s);
    add_established_modes(s);
    drm_cea_data cea = drm_edid_cea_data(edid);
    if (cea.block) {
        add_cea_modes(s, cea);
        // Runs when the modes above are listed, so detailed, standard and established ones that
        // match a video format get their second clock too.
        add_alternate_clock_modes(s);
    }
    // These modes are listed by the DisplayID code itself, so only their number is added here.
    s.count += drm_displayid_add_modes(connector, edid);
    // Last of the sources, because an inferred mode is measured against the ones already listed.
    if ((s.base[EDID_FEATURES] & EDID_FEATURE_CONTINUOUS) && s.revision >= 1)
        add_range_modes(s);

    return_spare_modes(s);

    // Needs the complete list, and replaces the preferred mark set by the detailed timings. With
    // both quirks set the target is 75 Hz.
    if (s.quirks & (EDID_QUIRK_PREFER_LARGE_60 | EDID_QUIRK_PREFER_LARGE_75))
        prefer_largest(connector, (s.quirks & EDID_QUIRK_PREFER_LARGE_75) ? 75 : 60);
    // Comes after the info was filled from the EDID, so the quirk's depth is the one that stays.
    apply_depth_quirks(&connector->display_info, s.quirks);
    return s.count;
}

// Marks the listed modes of that size at whatever rate, so several can end up preferred; marks set
// earlier are kept.
void drm_connector_mark_preferred_size(drm_kms_connector* connector, int width, int height)
{
    for (list_head* l = connector->probed_modes.next; l != &connector->probed_modes; l = l->next) {
        drm_kms_mode* m = edid_mode_of(l);
        if (m->hdisplay == width && m->vdisplay == height)
            m->type |= DRM_MODE_TYPE_PREFERRED;
    }
}

}  // namespace vmod
