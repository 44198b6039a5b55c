// HDMI infoframes: records, checks, packing with the checksum, parsing and
// the field-by-field log.
#include <vantu/hdmi.h>

#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Warnings of this file name its own source lines.
constexpr const char* hdmi_label = "drivers/video/hdmi";
// Handed to zuv_warn as the position of the warning in hdmi_infoframe_validate. It is a plain
// constant and does not follow edits to the code.
constexpr int validate_warn_line = 875;
constexpr int pack_unchecked_warn_line = 922;
constexpr int pack_checked_warn_line = 971;

// Compared for equality in both the check and the parser, so an AVI frame of any other version is
// refused.
constexpr u8 avi_version = 2;
// Shared by the SPD, audio, vendor and DRM frames.
constexpr u8 other_version = 1;

// Vendor payload lengths: OUI and format, then the VIC or stereo structure,
// then the extension data of the later stereo structures.
constexpr u8 vendor_length_empty = 4;
// Counted from byte 4 of the frame: three OUI bytes, the format byte and one byte of VIC or
// structure.
constexpr u8 vendor_length_vic_or_3d = 5;
constexpr u8 vendor_length_3d_ext = 6;

// The vendor frame's HDMI video format (byte 7 bits 7-5).
constexpr u8 vendor_format_none = 0;
// The format sits in the top three bits, so fill_vendor shifts it left by 5 (1 becomes 0x20, 2
// becomes 0x40) and parse_vendor shifts it back.
constexpr u8 vendor_format_vic = 1;
constexpr u8 vendor_format_3d = 2;

// AVI byte 4 flags.
constexpr u8 avi_active_info_present = 0x10;
// Covers the top and bottom bars, and the next flag the left and right ones. parse_avi reads a
// pair of bars only when its flag is set.
constexpr u8 avi_vertical_bars_present = 0x08;
constexpr u8 avi_horizontal_bars_present = 0x04;

// Sums modulo 256. A complete frame, checksum byte included, must come to 0; finish_frame arranges
// that and the parsers test it.
u8 checksum_of(const u8* bytes, usize size)
{
    u8 sum = 0;
    for (usize i = 0; i < size; i++)
        sum = static_cast<u8>(sum + bytes[i]);
    return sum;
}

// Header and checksum around a payload already written from byte 4.
void finish_frame(u8* ptr, const hdmi_any_frame& header)
{
    ptr[0] = header.type;
    ptr[1] = header.version;
    ptr[2] = header.length;
    // The sum below runs over this byte too, so it has to be 0 until the result is known.
    ptr[3] = 0;
    // Brings the total of the frame to 0. An AVI frame with an all-zero payload sums to 0x82 +
    // 0x02 + 0x0d = 0x91, so the byte becomes 0x6f. A sum of 0 gives 0x100, which the cast turns
    // into 0.
    ptr[3] = static_cast<u8>(0x100 - checksum_of(ptr, HDMI_INFOFRAME_HEADER_SIZE + header.length));
}

// The common start of every packer: room for the whole frame, all of the
// caller's buffer zeroed.
int prepare_buffer(u8 length, void* buf, usize size)
{
    // Header plus payload, 4 + 13 = 17 for AVI. The room is tested before the memset, so a buffer
    // that is too small stays untouched.
    usize packed = HDMI_INFOFRAME_HEADER_SIZE + length;
    if (size < packed)
        return -ENOSPC;
    // The fill functions count on this: they skip reserved bytes, such as the tail of the audio
    // payload, and leave them zero.
    memset(buf, 0, size);
    return static_cast<int>(packed);
}

// Stores single bytes, low one first, so neither the host's byte order nor alignment matters; the
// AVI bars begin at an odd payload offset. 0x1234 becomes 0x34, 0x12.
void put_le16(u8* p, u16 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

u16 get_le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Every record starts with the same three header fields.
template <typename F>
hdmi_any_frame frame_header_of(const F* frame)
{
    return {frame->type, frame->version, frame->length};
}

// A zeroed record with its header.
template <typename F>
void init_frame(F* frame, hdmi_infoframe_type type, u8 version, u8 length)
{
    // Anything set in the record before is lost, so an initialiser has to run before the caller
    // fills in fields.
    memset(frame, 0, sizeof(*frame));
    frame->type = type;
    frame->version = version;
    frame->length = length;
}

// The match is exact. The length matters in particular: prepare_buffer makes room by
// frame->length, while the fill functions of the fixed-size kinds write the same bytes whatever it
// says.
template <typename F>
bool header_is(const F* frame, hdmi_infoframe_type type, u8 version, u8 length)
{
    return frame->type == type && frame->version == version && frame->length == length;
}

// Derives the one length that fits the content: structure 8 (half side-by-side) gives 6, structure
// 0 (frame packing) gives 5, a VIC alone gives 5 and neither gives 4. As 0 is a real structure,
// absence is recognised only by HDMI_3D_STRUCTURE_INVALID.
u8 vendor_length_of(const hdmi_vendor_frame* frame)
{
    if (frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
        return vendor_length_3d_ext;
    if (frame->vic != 0 || frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID)
        return vendor_length_vic_or_3d;
    return vendor_length_empty;
}

// A checked frame of any length must fit the buffer it came in and sum to 0.
bool frame_fits_and_sums(const u8* ptr, usize size, usize packed)
{
    // The size test comes first so that a truncated buffer is not read past its end. Bytes after
    // the frame are ignored.
    return size >= packed && checksum_of(ptr, packed) == 0;
}

// ---------------------------------------------------------------------------
// Payloads of the kinds, written from byte 4 of a zeroed buffer.

void fill_avi(const hdmi_avi_frame* frame, u8* p)
{
    // Each value is masked to the width of its field, so one that is too large cannot spill into
    // its neighbour. Colour space 1 with scan mode 2 gives 0x22, and a non-zero active aspect
    // raises it to 0x32.
    p[0] = static_cast<u8>((frame->colorspace & 3) << 5 | (frame->scan_mode & 3));
    if (frame->active_aspect & 0xf)
        p[0] |= avi_active_info_present;
    // One non-zero bar is enough to announce the pair. With both at 0 the flag stays clear and the
    // parser returns zeros again.
    if (frame->top_bar || frame->bottom_bar)
        p[0] |= avi_vertical_bars_present;
    if (frame->left_bar || frame->right_bar)
        p[0] |= avi_horizontal_bars_present;
    // Colorimetry 2, picture aspect 2 and active aspect 8 pack as 0x80 | 0x20 | 0x08 = 0xa8. The
    // picture aspect has only two bits, which is why hdmi_avi_infoframe_validate limits it.
    p[1] = static_cast<u8>((frame->colorimetry & 3) << 6 | (frame->picture_aspect & 3) << 4 |
                           (frame->active_aspect & 0xf));
    p[2] = static_cast<u8>((frame->itc ? 0x80 : 0) | (frame->extended_colorimetry & 7) << 4 |
                           (frame->quantization_range & 3) << 2 | (frame->nups & 3));
    p[3] = frame->video_code & 0x7f;
    p[4] = static_cast<u8>((frame->ycc_quantization_range & 3) << 6 | (frame->content_type & 3) << 4 |
                           (frame->pixel_repeat & 0xf));
    // The four 16-bit bars take payload bytes 5 to 12, up to the end of the 13-byte payload.
    put_le16(p + 5, frame->top_bar);
    put_le16(p + 7, frame->bottom_bar);
    put_le16(p + 9, frame->left_bar);
    put_le16(p + 11, frame->right_bar);
}

void fill_spd(const hdmi_spd_frame* frame, u8* p)
{
    // The text fields have a fixed width and need no terminator: 8 bytes of vendor and 16 of
    // product put the source device at byte 24.
    memcpy(p, frame->vendor, sizeof(frame->vendor));
    memcpy(p + HDMI_SPD_VENDOR_SIZE, frame->product, sizeof(frame->product));
    p[24] = frame->source_device;
}

void fill_audio(const hdmi_audio_frame* frame, u8* p)
{
    // The channel-count field holds the count minus one; 0 defers to the
    // stream header, so one channel cannot be told apart from that.
    u8 channels = frame->channels >= 2 ? static_cast<u8>((frame->channels - 1) & 7) : 0;
    // Counts 2 to 8 become 1 to 7 in the low bits. Coding type 1 with six channels gives 0x15.
    p[0] = static_cast<u8>((frame->coding_type & 0xf) << 4 | channels);
    p[1] = static_cast<u8>((frame->sample_frequency & 7) << 2 | (frame->sample_size & 3));
    p[2] = frame->coding_type_ext & 0x1f;
    p[3] = frame->channel_allocation;
    // The level shift takes bits 3 to 6, below the inhibit bit: a shift of 3 with downmix
    // inhibited gives 0x18 | 0x80 = 0x98.
    p[4] = static_cast<u8>((frame->level_shift_value & 0xf) << 3 | (frame->downmix_inhibit ? 0x80 : 0));
}

void fill_vendor(const hdmi_vendor_frame* frame, u8* p)
{
    // The OUI goes out low byte first, so 0x000c03 becomes 03 0c 00, the order that parse_vendor
    // compares.
    p[0] = static_cast<u8>(frame->oui);
    p[1] = static_cast<u8>(frame->oui >> 8);
    p[2] = static_cast<u8>(frame->oui >> 16);
    // The format byte can name a stereo structure or a VIC but not both;
    // hdmi_vendor_frame_validate has already refused a record with both set.
    if (frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID) {
        p[3] = vendor_format_3d << 5;
        // The structure fills the high four bits: 8 is stored as 0x80.
        p[4] = static_cast<u8>((frame->s3d_struct & 0xf) << 4);
        // This byte exists only in the 6-byte form. vendor_length_of uses the same threshold,
        // which keeps the write within the room prepare_buffer checked; change both together.
        if (frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
            p[5] = static_cast<u8>((frame->s3d_ext_data & 0xf) << 4);
    } else if (frame->vic) {
        p[3] = vendor_format_vic << 5;
        p[4] = frame->vic;
    } else {
        p[3] = vendor_format_none << 5;
    }
}

void fill_drm(const hdmi_drm_frame* frame, u8* p)
{
    p[0] = frame->eotf;
    p[1] = frame->metadata_type;
    for (int i = 0; i < 3; i++) {
        // Each primary takes four bytes, x before y: offsets 2 and 4, then 6 and 8, then 10 and
        // 12. The white point follows at 14.
        put_le16(p + 2 + 4 * i, frame->display_primaries[i].x);
        put_le16(p + 4 + 4 * i, frame->display_primaries[i].y);
    }
    put_le16(p + 14, frame->white_point.x);
    put_le16(p + 16, frame->white_point.y);
    put_le16(p + 18, frame->max_display_mastering_luminance);
    put_le16(p + 20, frame->min_display_mastering_luminance);
    put_le16(p + 22, frame->max_cll);
    put_le16(p + 24, frame->max_fall);
}

// Check, room, zeroed buffer, payload, then header and checksum.
template <typename F>
int pack_frame(const F* frame, int (*validate)(const F*), void (*fill)(const F*, u8*), void* buf, usize size)
{
    // Has to come first, because the room check below relies on frame->length matching what fill
    // writes. A refused frame leaves buf untouched.
    int ret = validate(frame);
    if (ret)
        return ret;
    int packed = prepare_buffer(frame->length, buf, size);
    if (packed < 0)
        return packed;
    // The payload goes in before finish_frame, whose checksum covers it.
    fill(frame, static_cast<u8*>(buf) + HDMI_INFOFRAME_HEADER_SIZE);
    finish_frame(static_cast<u8*>(buf), frame_header_of(frame));
    return packed;
}

// ---------------------------------------------------------------------------
// Parsers of the packed kinds.

int parse_vendor(hdmi_vendor_frame* frame, const u8* ptr, usize size)
{
    // hdmi_infoframe_parse has made sure that the header bytes exist. The length is limited to 4
    // to 6 before it decides how many bytes are summed, so the format byte at p[3] is present as
    // well.
    u8 length = ptr[2];
    if (ptr[1] != other_version || length < vendor_length_empty || length > vendor_length_3d_ext)
        return -EINVAL;
    if (!frame_fits_and_sums(ptr, size, HDMI_INFOFRAME_HEADER_SIZE + length))
        return -EINVAL;
    const u8* p = ptr + HDMI_INFOFRAME_HEADER_SIZE;
    // The payload layout below belongs to this OUI alone, so vendor frames with another one are
    // refused.
    if (p[0] != 0x03 || p[1] != 0x0c || p[2] != 0x00)
        return -EINVAL;
    u8 format = p[3] >> 5;
    if (format > vendor_format_3d)
        return -EINVAL;

    // From here the caller's record is overwritten. A length that does not suit the format still
    // gives -EINVAL further down and leaves the record partly filled.
    hdmi_vendor_frame_init(frame);
    // The initialiser has just set the length of an empty frame, so the received one is put in
    // afterwards.
    frame->length = length;
    if (format == vendor_format_3d) {
        if (length != vendor_length_vic_or_3d && length != vendor_length_3d_ext)
            return -EINVAL;
        frame->s3d_struct = static_cast<hdmi_3d_structure>(p[4] >> 4);
        // Bit 7 is the top bit of the 4-bit structure, so it is set for structures 8 and up, the
        // ones with extension data. For 0x80 the structure is 8, and length 6 is required before
        // p[5] may be read.
        if (p[4] & 0x80) {
            if (length != vendor_length_3d_ext)
                return -EINVAL;
            frame->s3d_ext_data = p[5] >> 4;
        }
    } else if (format == vendor_format_vic) {
        // A VIC frame has exactly one byte after the format.
        if (length != vendor_length_vic_or_3d)
            return -EINVAL;
        frame->vic = p[4];
    } else if (length != vendor_length_empty) {
        // Without a VIC or a structure, nothing may follow the format byte.
        return -EINVAL;
    }
    return 0;
}

// A fixed-size kind: its header and checksum over its whole length.
bool fixed_frame_ok(const u8* ptr, usize size, u8 version, u8 length)
{
    // Tested before the header bytes are read. A buffer longer than the frame is accepted, and the
    // extra bytes do not enter the checksum.
    if (size < static_cast<usize>(HDMI_INFOFRAME_HEADER_SIZE + length))
        return false;
    if (ptr[1] != version || ptr[2] != length)
        return false;
    return checksum_of(ptr, HDMI_INFOFRAME_HEADER_SIZE + length) == 0;
}

int parse_avi(hdmi_avi_frame* frame, const u8* ptr, usize size)
{
    // Nothing has been written to the record yet, so a frame refused here leaves it as it was.
    if (!fixed_frame_ok(ptr, size, avi_version, HDMI_AVI_INFOFRAME_SIZE))
        return -EINVAL;
    hdmi_avi_frame_init(frame);
    const u8* p = ptr + HDMI_INFOFRAME_HEADER_SIZE;
    frame->colorspace = static_cast<hdmi_colorspace>((p[0] >> 5) & 3);
    frame->scan_mode = static_cast<hdmi_scan_mode>(p[0] & 3);
    // Without the flag the bar bytes are ignored and both values stay 0 from the initialiser.
    if (p[0] & avi_vertical_bars_present) {
        frame->top_bar = get_le16(p + 5);
        frame->bottom_bar = get_le16(p + 7);
    }
    if (p[0] & avi_horizontal_bars_present) {
        frame->left_bar = get_le16(p + 9);
        frame->right_bar = get_le16(p + 11);
    }
    // Reverses fill_avi: 0xa8 gives colorimetry 2, picture aspect 2 and active aspect 8.
    frame->colorimetry = static_cast<hdmi_colorimetry>(p[1] >> 6);
    // Code 3 is kept as received, although hdmi_avi_infoframe_validate refuses it, so a parsed
    // frame does not necessarily pass the check for packing.
    frame->picture_aspect = static_cast<hdmi_picture_aspect>((p[1] >> 4) & 3);
    frame->active_aspect = p[1] & 0xf;
    frame->itc = p[2] >> 7;
    frame->extended_colorimetry = static_cast<hdmi_extended_colorimetry>((p[2] >> 4) & 7);
    frame->quantization_range = static_cast<hdmi_quantization_range>((p[2] >> 2) & 3);
    frame->nups = static_cast<hdmi_nups>(p[2] & 3);
    frame->video_code = p[3] & 0x7f;
    frame->ycc_quantization_range = static_cast<hdmi_ycc_quantization_range>(p[4] >> 6);
    frame->content_type = static_cast<hdmi_content_type>((p[4] >> 4) & 3);
    frame->pixel_repeat = p[4] & 0xf;
    return 0;
}

// A text field up to its first zero byte, terminated.
template <usize N>
void text_of_field(char (&out)[N + 1], const u8* field)
{
    // N bounds the scan, so a full field without a zero byte ends too, and out has one byte more
    // for the terminator. A field holding A, B, 0, C gives "AB".
    usize n = 0;
    while (n < N && field[n])
        n++;
    memcpy(out, field, n);
    out[n] = 0;
}

int parse_spd(hdmi_spd_frame* frame, const u8* ptr, usize size)
{
    if (!fixed_frame_ok(ptr, size, other_version, HDMI_SPD_INFOFRAME_SIZE))
        return -EINVAL;
    const u8* p = ptr + HDMI_INFOFRAME_HEADER_SIZE;
    // A full field has no terminator, so the names go through local strings to the initialiser.
    // Bytes after a field's first zero are dropped on the way and come out as zeros.
    char vendor[HDMI_SPD_VENDOR_SIZE + 1];
    char product[HDMI_SPD_PRODUCT_SIZE + 1];
    text_of_field<HDMI_SPD_VENDOR_SIZE>(vendor, p);
    text_of_field<HDMI_SPD_PRODUCT_SIZE>(product, p + HDMI_SPD_VENDOR_SIZE);
    hdmi_spd_frame_init(frame, vendor, product);
    // Set after hdmi_spd_frame_init, which clears the whole record.
    frame->source_device = static_cast<hdmi_spd_sdi>(p[24]);
    return 0;
}

int parse_audio(hdmi_audio_frame* frame, const u8* ptr, usize size)
{
    if (!fixed_frame_ok(ptr, size, other_version, HDMI_AUDIO_INFOFRAME_SIZE))
        return -EINVAL;
    hdmi_audio_frame_init(frame);
    const u8* p = ptr + HDMI_INFOFRAME_HEADER_SIZE;
    frame->coding_type = static_cast<hdmi_audio_coding_type>(p[0] >> 4);
    // Codes 1 to 7 become 2 to 8 channels, and 0 stays 0 for the stream header. A record packed
    // with one channel therefore comes back with 0.
    frame->channels = (p[0] & 7) ? static_cast<u8>((p[0] & 7) + 1) : 0;
    frame->sample_frequency = static_cast<hdmi_audio_sample_frequency>((p[1] >> 2) & 7);
    frame->sample_size = static_cast<hdmi_audio_sample_size>(p[1] & 3);
    frame->coding_type_ext = static_cast<hdmi_audio_coding_type_ext>(p[2] & 0x1f);
    frame->channel_allocation = p[3];
    frame->level_shift_value = (p[4] >> 3) & 0xf;
    frame->downmix_inhibit = p[4] >> 7;
    return 0;
}

int parse_drm(hdmi_drm_frame* frame, const u8* ptr, usize size)
{
    if (!fixed_frame_ok(ptr, size, other_version, HDMI_DRM_INFOFRAME_SIZE))
        return -EINVAL;
    // The header and checksum are dealt with above, because hdmi_drm_frame_parse gets the bare
    // payload and checks neither.
    return hdmi_drm_frame_parse(frame, ptr + HDMI_INFOFRAME_HEADER_SIZE, HDMI_DRM_INFOFRAME_SIZE);
}

// ---------------------------------------------------------------------------
// The log.

template <usize N>
const char* hdmi_name_in(const char* const (&names)[N], unsigned value)
{
    // value is unsigned, so a negative enum value becomes a very large number and prints "Invalid"
    // instead of indexing before the table. N is taken from the table, so an added name is picked
    // up by itself.
    return value < N ? names[value] : "Invalid";
}

const char* infoframe_type_name(unsigned type)
{
    switch (type) {
    case HDMI_INFOFRAME_TYPE_VENDOR:
        return "Vendor";
    case HDMI_INFOFRAME_TYPE_AVI:
        return "Auxiliary Video Information (AVI)";
    case HDMI_INFOFRAME_TYPE_SPD:
        return "Source Product Description (SPD)";
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return "Audio";
    case HDMI_INFOFRAME_TYPE_DRM:
        return "Dynamic Range and Mastering";
    default:
        // Types between 0x80 and 0x9f without a case above count as reserved, those outside as
        // invalid.
        return type >= 0x80 && type <= 0x9f ? "Reserved" : "Invalid";
    }
}

// The name tables are indexed by the raw field value, so their order must follow the enums, and an
// unused value in between needs an entry to keep the later ones in place.
constexpr const char* colorspace_names[] = {"RGB",          "YCbCr 4:2:2",  "YCbCr 4:4:4",  "YCbCr 4:2:0",
                                            "Reserved (4)", "Reserved (5)", "Reserved (6)", "IDO Defined"};
constexpr const char* scan_mode_names[] = {"No Data", "Overscan", "Underscan", "Reserved"};
constexpr const char* colorimetry_names[] = {"No Data", "ITU601", "ITU709", "Extended"};
// A parsed frame yields only 0 to 3, since the AVI field has two bits. The last two entries are
// reached by records filled in directly.
constexpr const char* picture_aspect_names[] = {"No Data", "4:3", "16:9", "64:27", "256:135", "Reserved"};
constexpr const char* active_aspect_names[] = {
    "Reserved", "Reserved",        "16:9 Top", "14:9 Top", "16:9 Center", "Reserved",     "Reserved",     "Reserved",
    "Same as Picture", "4:3",      "16:9",     "14:9",     "Reserved",    "4:3 SP 14:9", "16:9 SP 14:9", "16:9 SP 4:3"};
constexpr const char* extended_colorimetry_names[] = {
    "xvYCC 601", "xvYCC 709", "sYCC 601", "opYCC 601", "opRGB", "BT.2020 Constant Luminance", "BT.2020", "Reserved"};
constexpr const char* quantization_range_names[] = {"Default", "Limited", "Full", "Reserved"};
constexpr const char* nups_names[] = {"Unknown Non-uniform Scaling", "Horizontally Scaled", "Vertically Scaled",
                                      "Horizontally and Vertically Scaled"};
// The packed field has two bits but only two values have names; a parsed 2 or 3 prints "Invalid".
constexpr const char* ycc_quantization_range_names[] = {"Limited", "Full"};
constexpr const char* content_type_names[] = {"Graphics", "Photo", "Cinema", "Game"};

// Names the values 0 to 13; spd_sdi_name answers "Reserved" for larger ones.
constexpr const char* spd_sdi_names[] = {"Unknown",    "Digital STB",        "DVD Player",     "D-VHS",
                                         "HDD Videorecorder", "DVC",         "DSC",            "Video CD",
                                         "Game",       "PC General",         "Blu-Ray Disc (BD)", "Super Audio CD",
                                         "HD DVD",     "PMP"};

constexpr const char* audio_coding_type_names[] = {
    "Refer to Stream Header", "PCM",     "AC-3",   "MPEG1",     "MP3",     "MPEG2", "AAC",      "DTS",
    "ATRAC",                  "One Bit Audio", "Dolby Digital +", "DTS-HD", "MAT (MLP)", "DST", "WMA PRO", "Refer to CXT"};
constexpr const char* audio_sample_size_names[] = {"Refer to Stream Header", "16 bit", "20 bit", "24 bit"};
constexpr const char* audio_sample_frequency_names[] = {"Refer to Stream Header", "32 kHz",  "44.1 kHz (CD)",
                                                        "48 kHz",                 "88.2 kHz", "96 kHz",
                                                        "176.4 kHz",              "192 kHz"};
constexpr const char* audio_coding_type_ext_names[] = {"Refer to CT",
                                                       "HE AAC",
                                                       "HE AAC v2",
                                                       "MPEG SURROUND",
                                                       "MPEG-4 HE AAC",
                                                       "MPEG-4 HE AAC v2",
                                                       "MPEG-4 AAC LC",
                                                       "DRA",
                                                       "MPEG-4 HE AAC + MPEG Surround",
                                                       "Reserved",
                                                       "MPEG-4 AAC LC + MPEG Surround"};
// The largest value of the 5-bit field. Values 0 to 10 come from the table, 11 to 31 print
// "Reserved" and larger ones "Invalid".
constexpr unsigned audio_coding_type_ext_max = 0x1f;

constexpr const char* s3d_struct_names[] = {"Frame Packing",
                                            "Field Alternative",
                                            "Line Alternative",
                                            "Side-by-side (Full)",
                                            "L + Depth",
                                            "L + Depth + Graphics + Graphics-depth",
                                            "Top-and-Bottom",
                                            "Reserved",
                                            "Side-by-side (Half)"};
constexpr int s3d_struct_max = 15;

// The argument is signed so that HDMI_3D_STRUCTURE_INVALID, -1, is caught before it can index the
// table. Structures 0 to 8 come from the table and 9 to 15 print "Reserved".
const char* s3d_struct_name(int s3d)
{
    if (s3d < 0 || s3d > s3d_struct_max)
        return "Invalid";
    return s3d < static_cast<int>(sizeof(s3d_struct_names) / sizeof(s3d_struct_names[0])) ? s3d_struct_names[s3d]
                                                                                           : "Reserved";
}

const char* spd_sdi_name(unsigned sdi)
{
    return sdi < sizeof(spd_sdi_names) / sizeof(spd_sdi_names[0]) ? spd_sdi_names[sdi] : "Reserved";
}

const char* audio_coding_type_ext_name(unsigned ext)
{
    if (ext > audio_coding_type_ext_max)
        return "Invalid";
    return ext < sizeof(audio_coding_type_ext_names) / sizeof(audio_coding_type_ext_names[0])
               ? audio_coding_type_ext_names[ext]
               : "Reserved";
}

// Shows the record's own values, not the packed ones: a value too wide for its field appears
// unmasked or as "Invalid" here, while fill_avi would cut it.
void log_avi(const char* level, const zuv_device* dev, const hdmi_avi_frame* f)
{
    dev_print_level(level, dev, "    colorspace: %s\n", hdmi_name_in(colorspace_names, f->colorspace));
    dev_print_level(level, dev, "    scan mode: %s\n", hdmi_name_in(scan_mode_names, f->scan_mode));
    dev_print_level(level, dev, "    colorimetry: %s\n", hdmi_name_in(colorimetry_names, f->colorimetry));
    dev_print_level(level, dev, "    picture aspect: %s\n", hdmi_name_in(picture_aspect_names, f->picture_aspect));
    dev_print_level(level, dev, "    active aspect: %s\n", hdmi_name_in(active_aspect_names, f->active_aspect));
    dev_print_level(level, dev, "    itc: %s\n", f->itc ? "IT Content" : "No Data");
    dev_print_level(level, dev, "    extended colorimetry: %s\n",
                    hdmi_name_in(extended_colorimetry_names, f->extended_colorimetry));
    dev_print_level(level, dev, "    quantization range: %s\n",
                    hdmi_name_in(quantization_range_names, f->quantization_range));
    dev_print_level(level, dev, "    nups: %s\n", hdmi_name_in(nups_names, f->nups));
    dev_print_level(level, dev, "    video code: %u\n", f->video_code);
    dev_print_level(level, dev, "    ycc quantization range: %s\n",
                    hdmi_name_in(ycc_quantization_range_names, f->ycc_quantization_range));
    dev_print_level(level, dev, "    hdmi content type: %s\n", hdmi_name_in(content_type_names, f->content_type));
    dev_print_level(level, dev, "    pixel repeat: %u\n", f->pixel_repeat);
    dev_print_level(level, dev, "    bar top %u, bottom %u, left %u, right %u\n", f->top_bar, f->bottom_bar,
                    f->left_bar, f->right_bar);
}

void log_spd(const char* level, const zuv_device* dev, const hdmi_spd_frame* f)
{
    char vendor[HDMI_SPD_VENDOR_SIZE + 1];
    char product[HDMI_SPD_PRODUCT_SIZE + 1];
    // The record's text has no terminator when a field is full, and %s needs one, so both names
    // are copied first.
    text_of_field<HDMI_SPD_VENDOR_SIZE>(vendor, reinterpret_cast<const u8*>(f->vendor));
    text_of_field<HDMI_SPD_PRODUCT_SIZE>(product, reinterpret_cast<const u8*>(f->product));
    dev_print_level(level, dev, "    vendor: %s\n", vendor);
    dev_print_level(level, dev, "    product: %s\n", product);
    dev_print_level(level, dev, "    source device information: %s (0x%x)\n", spd_sdi_name(f->source_device),
                    f->source_device);
}

void log_audio(const char* level, const zuv_device* dev, const hdmi_audio_frame* f)
{
    // The count as the frame's channel-count field carries it.
    if (f->channels)
        dev_print_level(level, dev, "    channels: %u\n", f->channels - 1u);
    else
        dev_print_level(level, dev, "    channels: Refer to stream header\n");
    dev_print_level(level, dev, "    coding type: %s\n", hdmi_name_in(audio_coding_type_names, f->coding_type));
    dev_print_level(level, dev, "    sample size: %s\n", hdmi_name_in(audio_sample_size_names, f->sample_size));
    dev_print_level(level, dev, "    sample frequency: %s\n",
                    hdmi_name_in(audio_sample_frequency_names, f->sample_frequency));
    dev_print_level(level, dev, "    coding type ext: %s\n", audio_coding_type_ext_name(f->coding_type_ext));
    dev_print_level(level, dev, "    channel allocation: 0x%x\n", f->channel_allocation);
    dev_print_level(level, dev, "    level shift value: %u dB\n", f->level_shift_value);
    dev_print_level(level, dev, "    downmix inhibit: %s\n", f->downmix_inhibit ? "Yes" : "No");
}

void log_vendor(const char* level, const zuv_device* dev, const hdmi_vendor_frame* f)
{
    // The VIC and the structure have a meaning only under the HDMI OUI, so nothing more is printed
    // for another one.
    if (f->oui != HDMI_IEEE_OUI) {
        dev_print_level(level, dev, "    not a HDMI vendor infoframe\n");
        return;
    }
    if (f->vic == 0 && f->s3d_struct == HDMI_3D_STRUCTURE_INVALID)
        dev_print_level(level, dev, "    empty frame\n");
    // Tested apart from the structure below, so a record with both set, which the check refuses,
    // shows both in the log.
    if (f->vic)
        dev_print_level(level, dev, "    HDMI VIC: %u\n", f->vic);
    if (f->s3d_struct != HDMI_3D_STRUCTURE_INVALID) {
        dev_print_level(level, dev, "    3D structure: %s\n", s3d_struct_name(f->s3d_struct));
        if (f->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
            dev_print_level(level, dev, "    3D extension data: %d\n", static_cast<int>(f->s3d_ext_data));
    }
}

// Prints the stored numbers as they are, without names or conversion to units.
void log_drm(const char* level, const zuv_device* dev, const hdmi_drm_frame* f)
{
    dev_print_level(level, dev, "length: %d\n", f->length);
    dev_print_level(level, dev, "metadata type: %d\n", f->metadata_type);
    dev_print_level(level, dev, "eotf: %d\n", f->eotf);
    for (int i = 0; i < 3; i++) {
        dev_print_level(level, dev, "x[%d]: %d\n", i, f->display_primaries[i].x);
        dev_print_level(level, dev, "y[%d]: %d\n", i, f->display_primaries[i].y);
    }
    dev_print_level(level, dev, "white point x: %d\n", f->white_point.x);
    dev_print_level(level, dev, "white point y: %d\n", f->white_point.y);
    dev_print_level(level, dev, "max_display_mastering_luminance: %d\n", f->max_display_mastering_luminance);
    dev_print_level(level, dev, "min_display_mastering_luminance: %d\n", f->min_display_mastering_luminance);
    dev_print_level(level, dev, "max_cll: %d\n", f->max_cll);
    dev_print_level(level, dev, "max_fall: %d\n", f->max_fall);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisers.

int hdmi_avi_frame_init(hdmi_avi_frame* frame)
{
    // Sets the header only; the other fields start at 0, and zero bars or a zero active aspect
    // leave their flags clear when packed.
    init_frame(frame, HDMI_INFOFRAME_TYPE_AVI, avi_version, HDMI_AVI_INFOFRAME_SIZE);
    return 0;
}

int hdmi_spd_frame_init(hdmi_spd_frame* frame, const char* vendor, const char* product)
{
    init_frame(frame, HDMI_INFOFRAME_TYPE_SPD, other_version, HDMI_SPD_INFOFRAME_SIZE);
    // strnlen stops at the width of the field, so a longer name is cut and a name of full width is
    // stored without a terminator. After a shorter one the zeros from init_frame remain as
    // padding.
    memcpy(frame->vendor, vendor, strnlen(vendor, sizeof(frame->vendor)));
    memcpy(frame->product, product, strnlen(product, sizeof(frame->product)));
    return 0;
}

int hdmi_audio_frame_init(hdmi_audio_frame* frame)
{
    init_frame(frame, HDMI_INFOFRAME_TYPE_AUDIO, other_version, HDMI_AUDIO_INFOFRAME_SIZE);
    return 0;
}

// 0 is a stereo structure of its own (frame packing), so "none" is -1.
int hdmi_vendor_frame_init(hdmi_vendor_frame* frame)
{
    // The length is right only while the frame is empty. Once a VIC or structure is set,
    // hdmi_vendor_frame_fix_length has to update it, or hdmi_vendor_frame_validate refuses the
    // frame.
    init_frame(frame, HDMI_INFOFRAME_TYPE_VENDOR, other_version, vendor_length_empty);
    frame->oui = HDMI_IEEE_OUI;
    frame->s3d_struct = HDMI_3D_STRUCTURE_INVALID;
    return 0;
}

int hdmi_drm_frame_init(hdmi_drm_frame* frame)
{
    init_frame(frame, HDMI_INFOFRAME_TYPE_DRM, other_version, HDMI_DRM_INFOFRAME_SIZE);
    return 0;
}

// ---------------------------------------------------------------------------
// Checks.

int hdmi_avi_infoframe_validate(const hdmi_avi_frame* frame)
{
    if (!header_is(frame, HDMI_INFOFRAME_TYPE_AVI, avi_version,
                   HDMI_AVI_INFOFRAME_SIZE))
        return -EINVAL;
    // The packed field has two bits, so wider ratios have no code of their own: 256:135, value 4,
    // would be masked to 0, "No Data".
    if (frame->picture_aspect > HDMI_PICTURE_ASPECT_16_9)
        return -EINVAL;
    return 0;
}

int hdmi_spd_frame_validate(const hdmi_spd_frame* frame)
{
    return header_is(frame, HDMI_INFOFRAME_TYPE_SPD, other_version,
                     HDMI_SPD_INFOFRAME_SIZE)
               ? 0
               : -EINVAL;
}

int hdmi_audio_frame_validate(const hdmi_audio_frame* frame)
{
    return header_is(frame, HDMI_INFOFRAME_TYPE_AUDIO,
                     other_version, HDMI_AUDIO_INFOFRAME_SIZE)
               ? 0
               : -EINVAL;
}

int hdmi_vendor_frame_validate(const hdmi_vendor_frame* frame)
{
    if (frame->type != HDMI_INFOFRAME_TYPE_VENDOR || frame->version != other_version || frame->oui != HDMI_IEEE_OUI)
        return -EINVAL;
    // The frame has a single format code, so it can carry a VIC or a stereo structure but not
    // both.
    if (frame->vic != 0 && frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID)
        return -EINVAL;
    // Keeps the length in step with what fill_vendor writes: a VIC of 1 with length 4 fails, with
    // length 5 it passes.
    return frame->length == vendor_length_of(frame) ? 0 : -EINVAL;
}

int hdmi_vendor_frame_fix_length(hdmi_vendor_frame* frame)
{
    // The new length is stored even if the check that follows fails for another reason, such as a
    // wrong OUI.
    frame->length = vendor_length_of(frame);
    return hdmi_vendor_frame_validate(frame);
}

int hdmi_drm_frame_validate(const hdmi_drm_frame* frame)
{
    return header_is(frame, HDMI_INFOFRAME_TYPE_DRM, other_version,
                     HDMI_DRM_INFOFRAME_SIZE)
               ? 0
               : -EINVAL;
}

// ---------------------------------------------------------------------------
// Packers.

int hdmi_avi_frame_pack(const hdmi_avi_frame* frame, void* buf, usize size)
{
    // Returns the bytes written, 17 for a packed AVI frame, or a negative errno; the other packers
    // follow the same convention.
    return pack_frame(frame, hdmi_avi_infoframe_validate, fill_avi, buf, size);
}

int hdmi_spd_frame_pack(const hdmi_spd_frame* frame, void* buf, usize size)
{
    return pack_frame(frame, hdmi_spd_frame_validate, fill_spd, buf, size);
}

int hdmi_audio_frame_pack(const hdmi_audio_frame* frame, void* buf, usize size)
{
    return pack_frame(frame, hdmi_audio_frame_validate, fill_audio, buf, size);
}

int hdmi_vendor_frame_pack(const hdmi_vendor_frame* frame, void* buf, usize size)
{
    // The record is const, so a length that no longer fits its content is refused here, not
    // corrected.
    return pack_frame(frame, hdmi_vendor_frame_validate, fill_vendor, buf, size);
}

// Checked like the others: the payload is always 26 bytes, and a frame
// claiming a shorter length would have it written past the room checked.
int hdmi_drm_frame_pack(const hdmi_drm_frame* frame, void* buf, usize size)
{
    return pack_frame(frame, hdmi_drm_frame_validate, fill_drm, buf, size);
}

int hdmi_infoframe_pack_unchecked(const hdmi_infoframe_data* frame, void* buf, usize size)
{
    // The packers called here do check their frames. What this entry leaves out is the vendor
    // length update: after setting a VIC on a freshly initialised frame it returns -EINVAL, while
    // hdmi_infoframe_pack_checked succeeds.
    switch (frame->any.type) {
    case HDMI_INFOFRAME_TYPE_AVI:
        return hdmi_avi_frame_pack(&frame->avi, buf, size);
    case HDMI_INFOFRAME_TYPE_SPD:
        return hdmi_spd_frame_pack(&frame->spd, buf, size);
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return hdmi_audio_frame_pack(&frame->audio, buf, size);
    case HDMI_INFOFRAME_TYPE_VENDOR:
        return hdmi_vendor_frame_pack(&frame->vendor, buf, size);
    case HDMI_INFOFRAME_TYPE_DRM:
        return hdmi_drm_frame_pack(&frame->drm, buf, size);
    default:
        zuv_warn(hdmi_label, pack_unchecked_warn_line, taint_warn, "Bad infoframe type %d\n", frame->any.type);
        return -EINVAL;
    }
}

int hdmi_infoframe_pack_checked(hdmi_infoframe_data* frame, void* buf, usize size)
{
    switch (frame->any.type) {
    case HDMI_INFOFRAME_TYPE_VENDOR: {
        // Changes the caller's record: the length 4 from the initialiser becomes 5 once a VIC is
        // set, or 6 for structure 8.
        int ret = hdmi_vendor_frame_fix_length(&frame->vendor);
        if (ret)
            return ret;
        return hdmi_vendor_frame_pack(&frame->vendor, buf, size);
    }
    case HDMI_INFOFRAME_TYPE_AVI:
    case HDMI_INFOFRAME_TYPE_SPD:
    case HDMI_INFOFRAME_TYPE_AUDIO:
    case HDMI_INFOFRAME_TYPE_DRM:
        // Every packer checks its frame first.
        return hdmi_infoframe_pack_unchecked(frame, buf, size);
    default:
        zuv_warn(hdmi_label, pack_checked_warn_line, taint_warn, "Bad infoframe type %d\n", frame->any.type);
        return -EINVAL;
    }
}

int hdmi_infoframe_validate(hdmi_infoframe_data* frame)
{
    switch (frame->any.type) {
    case HDMI_INFOFRAME_TYPE_VENDOR:
        // More than a check, since it rewrites the length in the caller's record; that is why
        // frame is not const.
        return hdmi_vendor_frame_fix_length(&frame->vendor);
    case HDMI_INFOFRAME_TYPE_AVI:
        return hdmi_avi_infoframe_validate(&frame->avi);
    case HDMI_INFOFRAME_TYPE_SPD:
        return hdmi_spd_frame_validate(&frame->spd);
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return hdmi_audio_frame_validate(&frame->audio);
    default:
        zuv_warn(hdmi_label, validate_warn_line, taint_warn, "Bad infoframe type %d\n", frame->any.type);
        return -EINVAL;
    }
}

// ---------------------------------------------------------------------------
// Parsers.

int hdmi_infoframe_parse(hdmi_infoframe_data* frame, const void* buf, usize size)
{
    const u8* ptr = static_cast<const u8*>(buf);
    // The type is read from the header next, and parse_vendor reads the version and length without
    // a size test of its own.
    if (size < HDMI_INFOFRAME_HEADER_SIZE)
        return -EINVAL;
    // The type byte picks both the parser and the member of frame that is filled. An unknown type
    // returns -EINVAL without the warning that the packers give.
    switch (ptr[0]) {
    case HDMI_INFOFRAME_TYPE_VENDOR:
        return parse_vendor(&frame->vendor, ptr, size);
    case HDMI_INFOFRAME_TYPE_AVI:
        return parse_avi(&frame->avi, ptr, size);
    case HDMI_INFOFRAME_TYPE_SPD:
        return parse_spd(&frame->spd, ptr, size);
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return parse_audio(&frame->audio, ptr, size);
    case HDMI_INFOFRAME_TYPE_DRM:
        return parse_drm(&frame->drm, ptr, size);
    default:
        return -EINVAL;
    }
}

int hdmi_drm_frame_parse(hdmi_drm_frame* frame, const void* payload, usize size)
{
    // Here size counts the payload alone, without the four bytes before it. More than 26 bytes are
    // accepted and the rest is ignored. A caller starting from a whole frame has to check its
    // header and checksum first, as parse_drm does.
    if (size < HDMI_DRM_INFOFRAME_SIZE)
        return -EINVAL;
    const u8* p = static_cast<const u8*>(payload);
    hdmi_drm_frame_init(frame);
    // Only the low three bits are taken; anything set above them is dropped without an error.
    frame->eotf = static_cast<hdmi_eotf>(p[0] & 7);
    frame->metadata_type = static_cast<hdmi_metadata_type>(p[1] & 7);
    for (int i = 0; i < 3; i++) {
        // Uses the same offsets as fill_drm, so a change to the layout has to be made in both.
        frame->display_primaries[i].x = get_le16(p + 2 + 4 * i);
        frame->display_primaries[i].y = get_le16(p + 4 + 4 * i);
    }
    frame->white_point.x = get_le16(p + 14);
    frame->white_point.y = get_le16(p + 16);
    frame->max_display_mastering_luminance = get_le16(p + 18);
    frame->min_display_mastering_luminance = get_le16(p + 20);
    frame->max_cll = get_le16(p + 22);
    frame->max_fall = get_le16(p + 24);
    return 0;
}

// ---------------------------------------------------------------------------
// The log.

void hdmi_infoframe_dump(const char* level, const zuv_device* dev, const hdmi_infoframe_data* frame)
{
    // The record is printed without being validated, so a frame that the packers refuse can still
    // be logged. An unknown type gets this header line alone.
    const hdmi_any_frame& h = frame->any;
    dev_print_level(level, dev, "HDMI infoframe: %s, version %u, length %u\n", infoframe_type_name(h.type),
                    h.version, h.length);
    switch (h.type) {
    case HDMI_INFOFRAME_TYPE_AVI:
        log_avi(level, dev, &frame->avi);
        break;
    case HDMI_INFOFRAME_TYPE_SPD:
        log_spd(level, dev, &frame->spd);
        break;
    case HDMI_INFOFRAME_TYPE_AUDIO:
        log_audio(level, dev, &frame->audio);
        break;
    case HDMI_INFOFRAME_TYPE_VENDOR:
        log_vendor(level, dev, &frame->vendor);
        break;
    case HDMI_INFOFRAME_TYPE_DRM:
        log_drm(level, dev, &frame->drm);
        break;
    default:
        break;
    }
}

}  // namespace vmod
