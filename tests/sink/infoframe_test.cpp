// HDMI infoframes: packed bytes against the CTA-861 layout worked out by
// hand, round trips of all five kinds, the checksum rule, every refusal of
// the parser and the packers, and the log texts.
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/hdmi.h>
#include <vantu/printk.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace vmod;

namespace {

using bytes = std::vector<u8>;

// Frames of every kind with most fields away from their defaults.
hdmi_avi_frame sample_avi()
{
    // The record is uninitialised until the init call fills in type, version, length and defaults,
    // so that call has to come before the fields are set.
    hdmi_avi_frame f;
    hdmi_avi_frame_init(&f);
    // These fields make up bytes 4 to 6 of the golden frame. Byte 4 is 0x5e: 0x40 for YCbCr 4:4:4,
    // 0x10 for a valid active aspect, 0x0c for both bar pairs and 0x02 for underscan. Byte 5 is
    // 0x80 + 0x20 + 0x08 = 0xa8, and byte 6 is 0x80 + 0x60 + 0x08 + 0x03 = 0xeb.
    f.colorspace = HDMI_COLORSPACE_YUV444;
    f.scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
    f.colorimetry = HDMI_COLORIMETRY_ITU_709;
    f.picture_aspect = HDMI_PICTURE_ASPECT_16_9;
    f.active_aspect = HDMI_ACTIVE_ASPECT_PICTURE;
    f.itc = true;
    f.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_BT2020;
    f.quantization_range = HDMI_QUANTIZATION_RANGE_FULL;
    f.nups = HDMI_NUPS_BOTH;
    f.video_code = 16;
    // Byte 8 packs three fields: 0x40 for the full YCC range, 0x30 for game content and 1 for the
    // pixel repeat, together 0x71.
    f.ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_FULL;
    f.content_type = HDMI_CONTENT_TYPE_GAME;
    f.pixel_repeat = 1;
    f.top_bar = 10;
    // The two halves differ so that a swapped byte order shows: the frame carries 0x34, then 0x12.
    // The left bar stays 0 while the right is 7, so one bar of the pair has to be enough to flag
    // both.
    f.bottom_bar = 0x1234;
    f.right_bar = 7;
    return f;
}

hdmi_spd_frame sample_spd()
{
    hdmi_spd_frame f;
    // The vendor text goes into a field of 8 bytes and the product into one of 16, both padded
    // with zeros. With the source device byte that makes the length 25.
    hdmi_spd_frame_init(&f, "Intel", "Integrated gfx");
    f.source_device = HDMI_SPD_SDI_PC;
    return f;
}

hdmi_audio_frame sample_audio()
{
    hdmi_audio_frame f;
    hdmi_audio_frame_init(&f);
    // Packed as the count minus one: 8 channels become 7, which with PCM in the upper half of byte
    // 4 gives 0x17.
    f.channels = 8;
    f.coding_type = HDMI_AUDIO_CODING_TYPE_PCM;
    f.sample_size = HDMI_AUDIO_SAMPLE_SIZE_24;
    f.sample_frequency = HDMI_AUDIO_SAMPLE_FREQUENCY_48000;
    f.channel_allocation = 0x13;
    // Shares byte 8 with the downmix flag: 5 shifted left by three is 0x28, and 0x80 for the flag
    // makes 0xa8.
    f.level_shift_value = 5;
    f.downmix_inhibit = true;
    return f;
}

hdmi_vendor_frame sample_vendor(u8 vic, hdmi_3d_structure s3d = HDMI_3D_STRUCTURE_INVALID, u32 ext = 0)
{
    hdmi_vendor_frame f;
    hdmi_vendor_frame_init(&f);
    f.vic = vic;
    f.s3d_struct = s3d;
    f.s3d_ext_data = ext;
    // The length of a vendor frame depends on its contents: 4 when empty, 5 with a VIC or a plain
    // stereo structure, 6 with extension data. It can only be worked out after the fields are set;
    // a test that changes them later has a stale length.
    EXPECT_EQ(hdmi_vendor_frame_fix_length(&f), 0);
    return f;
}

hdmi_drm_frame sample_drm()
{
    hdmi_drm_frame f;
    hdmi_drm_frame_init(&f);
    f.eotf = HDMI_EOTF_SMPTE_ST2084;
    f.metadata_type = HDMI_STATIC_METADATA_TYPE1;
    // Coordinates are 16-bit numbers stored low byte first: 35400 is 0x8a48 and appears as 48 8a.
    // The x and y values all differ, so a swapped pair or a wrong order of the primaries would
    // show.
    f.display_primaries[0] = {35400, 14600};
    f.display_primaries[1] = {8500, 39850};
    f.display_primaries[2] = {6550, 2300};
    f.white_point = {15635, 16450};
    f.max_display_mastering_luminance = 1000;
    f.min_display_mastering_luminance = 50;
    f.max_cll = 1000;
    f.max_fall = 400;
    return f;
}

// Wraps one kind of frame in the union that the generic calls take. F has to be one of the union's
// members, since the bytes are copied to its start and later read through the member that the type
// names.
template <typename F>
hdmi_infoframe_data as_any(const F& f)
{
    hdmi_infoframe_data d;
    // The records differ in size, so the bytes behind a short one are cleared first and do not
    // hold stack contents.
    std::memset(&d, 0, sizeof(d));
    std::memcpy(&d, &f, sizeof(f));
    return d;
}

// The same frame, field by field (records have padding).
auto fields(const hdmi_avi_frame& f)
{
    return std::tuple(f.type, f.version, f.length, f.colorspace, f.scan_mode, f.colorimetry, f.picture_aspect,
                      f.active_aspect, f.itc, f.extended_colorimetry, f.quantization_range, f.nups, f.video_code,
                      f.ycc_quantization_range, f.content_type, f.pixel_repeat, f.top_bar, f.bottom_bar, f.left_bar,
                      f.right_bar);
}
auto fields(const hdmi_spd_frame& f)
{
    // The texts are taken at their full field width, zeros included. A full field has no
    // terminator, and bytes after the first zero have to match as well.
    return std::tuple(f.type, f.version, f.length, std::string(f.vendor, sizeof(f.vendor)),
                      std::string(f.product, sizeof(f.product)), f.source_device);
}
auto fields(const hdmi_audio_frame& f)
{
    return std::tuple(f.type, f.version, f.length, f.channels, f.coding_type, f.sample_size, f.sample_frequency,
                      f.coding_type_ext, f.channel_allocation, f.level_shift_value, f.downmix_inhibit);
}
auto fields(const hdmi_vendor_frame& f)
{
    return std::tuple(f.type, f.version, f.length, f.oui, f.vic, f.s3d_struct, f.s3d_ext_data);
}
auto fields(const hdmi_drm_frame& f)
{
    std::vector<u16> v = {f.white_point.x, f.white_point.y, f.max_display_mastering_luminance,
                          f.min_display_mastering_luminance, f.max_cll, f.max_fall};
    // The three primaries join the other 16-bit values in one vector, since plain arrays cannot be
    // compared as tuple elements.
    for (const auto& p : f.display_primaries) {
        v.push_back(p.x);
        v.push_back(p.y);
    }
    return std::tuple(f.type, f.version, f.length, f.eotf, f.metadata_type, v);
}

// Packs with the checked pack; the bytes written, or none on an error.
bytes pack(hdmi_infoframe_data frame, usize size = 64)
{
    // The fill makes a byte the packer forgot to write stand out as 0xaa. The frame is a copy
    // because the checked pack may correct the length of a vendor frame in the record it is given.
    bytes buf(size, 0xaa);
    int n = hdmi_infoframe_pack_checked(&frame, buf.data(), buf.size());
    EXPECT_GT(n, 0);
    // Cut to the bytes reported as written, so a comparison covers the size too. An error has
    // already failed the expectation above and leaves an empty vector.
    buf.resize(n > 0 ? static_cast<usize>(n) : 0);
    return buf;
}

// Sets byte 3 so that all bytes sum to 0.
bytes with_checksum(bytes b)
{
    // The old checksum is taken out first, or it would be counted in its own replacement.
    b[3] = 0;
    u8 sum = 0;
    for (u8 v : b)
        sum = static_cast<u8>(sum + v);
    // For the AVI sample the other bytes sum to 0x5a modulo 256, so the checksum is 0xa6. A sum of
    // 0 gives 0x100, which the cast turns into 0.
    b[3] = static_cast<u8>(0x100 - sum);
    return b;
}

// The golden frames: the CTA-861 layout applied by hand to the samples.
const bytes avi_bytes = {0x82, 0x02, 0x0d, 0xa6, 0x5e, 0xa8, 0xeb, 0x10, 0x71,
                         0x0a, 0x00, 0x34, 0x12, 0x00, 0x00, 0x07, 0x00};
// After the four header bytes come the vendor at 4 to 11, the product at 12 to 27 and the source
// device at 28. The tests below reach into the fields by these offsets.
const bytes spd_bytes = {0x83, 0x01, 0x19, 0xf2, 'I', 'n', 't', 'e', 'l', 0,   0,   0,   'I', 'n', 't',
                         'e',  'g',  'r',  'a',  't', 'e', 'd', ' ', 'g', 'f', 'x', 0x00, 0x00, 0x09};
const bytes audio_bytes = {0x84, 0x01, 0x0a, 0x90, 0x17, 0x0f, 0x00, 0x13, 0xa8, 0x00, 0x00, 0x00, 0x00, 0x00};
// The identifier 0x000c03 is stored low byte first as 03 0c 00. Byte 7 names the format in its top
// bits, 0x20 for a VIC and 0x40 for stereo, and what follows depends on it.
const bytes vendor_vic_bytes = {0x81, 0x01, 0x05, 0x49, 0x03, 0x0c, 0x00, 0x20, 0x01};
// The structure and the extension data sit in the upper halves of their bytes: structure 8 becomes
// 0x80 and extension 3 becomes 0x30.
const bytes vendor_3d_ext_bytes = {0x81, 0x01, 0x06, 0x79, 0x03, 0x0c, 0x00, 0x40, 0x80, 0x30};
// No VIC and no stereo structure: the format byte is 0 and nothing follows it, which gives the
// shortest vendor length, 4.
const bytes vendor_empty_bytes = {0x81, 0x01, 0x04, 0x6b, 0x03, 0x0c, 0x00, 0x00};
// The 26 payload bytes are the EOTF, the metadata type, twelve bytes of primaries, four for the
// white point and eight for the luminance and light level values.
const bytes drm_bytes = {0x87, 0x01, 0x1a, 0x91, 0x02, 0x00, 0x48, 0x8a, 0x08, 0x39, 0x34, 0x21, 0xaa, 0x9b, 0x96,
                         0x19, 0xfc, 0x08, 0x13, 0x3d, 0x42, 0x40, 0xe8, 0x03, 0x32, 0x00, 0xe8, 0x03, 0x90, 0x01};

// Pairs a record with its expected bytes. Packing tests go from frame to packed, and parsing tests
// go back the other way.
struct golden {
    const char* what;
    hdmi_infoframe_data frame;
    bytes packed;
};

// Built anew on each call, so the expectation inside sample_vendor() runs within the test that
// asks for the list.
std::vector<golden> goldens()
{
    return {
        {"AVI", as_any(sample_avi()), avi_bytes},
        {"SPD", as_any(sample_spd()), spd_bytes},
        {"audio", as_any(sample_audio()), audio_bytes},
        {"vendor with a VIC", as_any(sample_vendor(1)), vendor_vic_bytes},
        {"vendor side-by-side (half)", as_any(sample_vendor(0, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF, 3)),
         vendor_3d_ext_bytes},
        {"vendor empty", as_any(sample_vendor(0)), vendor_empty_bytes},
        {"DRM", as_any(sample_drm()), drm_bytes},
    };
}

// The record a parse gives back equals the one packed.
void expect_same(const hdmi_infoframe_data& a, const hdmi_infoframe_data& b, const char* what)
{
    // The type selects which union member is read, so a mismatch stops here. The stop only leaves
    // this helper; the calling test goes on with its next frame.
    ASSERT_EQ(a.any.type, b.any.type) << what;
    switch (a.any.type) {
    case HDMI_INFOFRAME_TYPE_AVI:
        EXPECT_EQ(fields(a.avi), fields(b.avi)) << what;
        break;
    case HDMI_INFOFRAME_TYPE_SPD:
        EXPECT_EQ(fields(a.spd), fields(b.spd)) << what;
        break;
    case HDMI_INFOFRAME_TYPE_AUDIO:
        EXPECT_EQ(fields(a.audio), fields(b.audio)) << what;
        break;
    case HDMI_INFOFRAME_TYPE_VENDOR:
        EXPECT_EQ(fields(a.vendor), fields(b.vendor)) << what;
        break;
    case HDMI_INFOFRAME_TYPE_DRM:
        EXPECT_EQ(fields(a.drm), fields(b.drm)) << what;
        break;
    default:
        // A new kind of frame needs its own case and fields() overload. Until then it fails here
        // and does not pass uncompared.
        ADD_FAILURE() << what << ": unexpected type";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Packing and parsing.

TEST(Infoframes, PackedBytesFollowTheLayoutAndParseBackToTheSameRecord)
{
    for (const auto& g : goldens()) {
        bytes packed = pack(g.frame);
        EXPECT_EQ(packed, g.packed) << g.what;
        // The unchecked pack of a well-formed frame writes the same bytes.
        bytes again(64);
        // The unchecked pack gets the const record and corrects nothing. It can succeed on the
        // vendor frames because sample_vendor() has already set their length.
        EXPECT_EQ(hdmi_infoframe_pack_unchecked(&g.frame, again.data(), again.size()),
                  static_cast<int>(g.packed.size()))
            << g.what;
        again.resize(g.packed.size());
        EXPECT_EQ(again, g.packed) << g.what;

        hdmi_infoframe_data parsed;
        // A field the parser leaves unset keeps 0x5a bytes and shows up in the comparison, where a
        // zeroed record could hide it.
        std::memset(&parsed, 0x5a, sizeof(parsed));
        ASSERT_EQ(hdmi_infoframe_parse(&parsed, packed.data(), packed.size()), 0) << g.what;
        expect_same(parsed, g.frame, g.what);
    }
}

TEST(Infoframes, EveryPackedByteSumsToZeroAndAnyChangedByteIsRefused)
{
    for (const auto& g : goldens()) {
        // Kept in 8 bits so that the sum wraps at 256, as the checksum rule wants.
        u8 sum = 0;
        for (u8 b : g.packed)
            sum = static_cast<u8>(sum + b);
        EXPECT_EQ(sum, 0) << g.what;
        for (usize i = 0; i < g.packed.size(); i++) {
            bytes changed = g.packed;
            // Flipping the lowest bit moves the sum by exactly one, up or down, so it can never be
            // 0 again. In the header another rule may refuse the frame first, with the same
            // result.
            changed[i] ^= 0x01;
            hdmi_infoframe_data parsed;
            EXPECT_EQ(hdmi_infoframe_parse(&parsed, changed.data(), changed.size()), -EINVAL)
                << g.what << ", byte " << i;
        }
    }
}

TEST(Infoframes, AudioChannelCountsRoundTripExceptOneWhichMeansTheStreamHeader)
{
    struct {
        u8 channels;
        u8 cc_field;  // byte 4 bits 2-0
        u8 parsed;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 2}, {6, 5, 6}, {8, 7, 8}};
    // The field holds the count minus one and keeps 0 for "see the stream header". One channel
    // therefore packs to 0, the same as no count, and parses back as 0, while 6 packs to 5 and
    // comes back as 6.
    for (const auto& c : cases) {
        hdmi_audio_frame f = sample_audio();
        f.channels = c.channels;
        bytes packed = pack(as_any(f));
        ASSERT_EQ(packed.size(), 14u);
        EXPECT_EQ(packed[4] & 7, c.cc_field) << int(c.channels);
        hdmi_infoframe_data parsed;
        ASSERT_EQ(hdmi_infoframe_parse(&parsed, packed.data(), packed.size()), 0);
        EXPECT_EQ(parsed.audio.channels, c.parsed) << int(c.channels);
    }
}

TEST(Infoframes, AviBarsAndActiveAspectAreFlaggedOnlyWhenPresent)
{
    struct {
        u16 top, bottom, left, right;
        u8 active;
        // 0x10 stands for the active aspect, 0x08 for the top and bottom pair, 0x04 for the left
        // and right pair. One non-zero bar flags its pair: top 1 with right 2 gives 0x0c.
        u8 flags;  // byte 4 bits 4-2
    } cases[] = {
        {0, 0, 0, 0, 0, 0x00},
        {0, 0, 0, 0, HDMI_ACTIVE_ASPECT_16_9, 0x10},
        {0, 5, 0, 0, 0, 0x08},
        {0, 0, 3, 0, 0, 0x04},
        {1, 0, 0, 2, 0, 0x0c},
    };
    for (const auto& c : cases) {
        hdmi_avi_frame f;
        hdmi_avi_frame_init(&f);
        f.top_bar = c.top;
        f.bottom_bar = c.bottom;
        f.left_bar = c.left;
        f.right_bar = c.right;
        f.active_aspect = c.active;
        bytes packed = pack(as_any(f));
        ASSERT_EQ(packed.size(), 17u);
        EXPECT_EQ(packed[4] & 0x1c, c.flags);
        hdmi_infoframe_data parsed;
        ASSERT_EQ(hdmi_infoframe_parse(&parsed, packed.data(), packed.size()), 0);
        // The zero bar of a flagged pair is sent too, so a frame with only a bottom bar comes back
        // with top 0 and bottom 5.
        expect_same(parsed, as_any(f), "bars");
    }

    // Bar values without their presence bit are not taken.
    bytes b = avi_bytes;
    // Turns byte 4 from 0x5e into 0x52 and leaves the bar values themselves in the frame. The
    // checksum has to follow, or the parser would refuse the frame for that reason.
    b[4] &= static_cast<u8>(~0x0c);
    b = with_checksum(b);
    hdmi_infoframe_data parsed;
    ASSERT_EQ(hdmi_infoframe_parse(&parsed, b.data(), b.size()), 0);
    EXPECT_EQ(parsed.avi.top_bar, 0);
    EXPECT_EQ(parsed.avi.bottom_bar, 0);
    EXPECT_EQ(parsed.avi.right_bar, 0);
}

TEST(Infoframes, SpdTextsAreCutToTheirFieldsAndEndAtTheFirstZero)
{
    hdmi_spd_frame f;
    hdmi_spd_frame_init(&f, "A vendor name that is long", "and a product name longer than sixteen");
    // A text that fills its field leaves no room for a terminating zero, so the field has to be
    // read with an explicit size.
    EXPECT_EQ(std::string(f.vendor, 8), "A vendor");
    EXPECT_EQ(std::string(f.product, 16), "and a product na");
    bytes packed = pack(as_any(f));
    hdmi_infoframe_data parsed;
    ASSERT_EQ(hdmi_infoframe_parse(&parsed, packed.data(), packed.size()), 0);
    expect_same(parsed, as_any(f), "full fields");

    // Bytes after a zero inside a field are not part of the text.
    bytes b = spd_bytes;
    // "Intel" ends at offset 5 of its field, so offset 6 lies behind the first zero. The product
    // has 14 characters and its last byte, offset 15, lies behind one as well.
    b[4 + 6] = 'x';
    b[4 + 8 + 15] = 'y';
    b = with_checksum(b);
    ASSERT_EQ(hdmi_infoframe_parse(&parsed, b.data(), b.size()), 0);
    // The expected texts are given with their size, because a plain literal would end at its first
    // zero and leave the cleared tail unchecked.
    EXPECT_EQ(std::string(parsed.spd.vendor, 8), std::string("Intel\0\0\0", 8));
    EXPECT_EQ(std::string(parsed.spd.product, 16), std::string("Integrated gfx\0\0", 16));
}

TEST(Infoframes, ParserRefusesEveryMalformedFrame)
{
    // Each case breaks one rule and, unless it is about the checksum, keeps
    // the checksum right, so that the rule itself is what refuses.
    auto edit = [](bytes b, std::initializer_list<std::pair<usize, u8>> changes, bool fix_sum = true) {
        for (auto [at, v] : changes) {
            // Writing past the end lengthens the frame with zeros. The cases that raise the length
            // byte use this to supply the bytes it promises, so that the buffer size is not what
            // refuses them.
            if (at >= b.size())
                b.resize(at + 1, 0);
            b[at] = v;
        }
        return fix_sum ? with_checksum(b) : b;
    };
    // Unlike edit, this leaves byte 3 as it was and does not recompute the checksum.
    auto cut = [](bytes b, usize n) {
        b.resize(n);
        return b;
    };
    // Where a case raises the length byte, extra positions extend the buffer to match: vendor
    // length 7 adds bytes 9 and 10, for 4 + 7 bytes in all. "Vendor longer than its buffer" omits
    // them on purpose, claiming 6 payload bytes with 5 present.
    struct {
        const char* what;
        bytes frame;
    } cases[] = {
        {"three bytes", cut(avi_bytes, 3)},
        {"unknown type 0x85", edit(avi_bytes, {{0, 0x85}})},
        {"type 0x00", edit(avi_bytes, {{0, 0x00}})},
        {"AVI version 1", edit(avi_bytes, {{1, 1}})},
        {"AVI version 3", edit(avi_bytes, {{1, 3}})},
        {"AVI length 12", edit(avi_bytes, {{2, 12}})},
        {"AVI in 16 bytes", cut(avi_bytes, 16)},
        {"SPD version 2", edit(spd_bytes, {{1, 2}})},
        {"SPD length 24", edit(spd_bytes, {{2, 24}})},
        {"SPD in 28 bytes", cut(spd_bytes, 28)},
        {"audio version 2", edit(audio_bytes, {{1, 2}})},
        {"audio length 11", edit(audio_bytes, {{2, 11}, {14, 0}})},
        {"audio in 13 bytes", cut(audio_bytes, 13)},
        {"DRM version 2", edit(drm_bytes, {{1, 2}})},
        {"DRM length 25", edit(drm_bytes, {{2, 25}})},
        {"DRM in 29 bytes", cut(drm_bytes, 29)},
        {"DRM checksum", edit(drm_bytes, {{3, 0}}, false)},
        {"vendor version 2", edit(vendor_vic_bytes, {{1, 2}})},
        {"vendor length 3", edit(vendor_vic_bytes, {{2, 3}})},
        {"vendor length 7", edit(vendor_vic_bytes, {{2, 7}, {9, 0}, {10, 0}})},
        {"vendor longer than its buffer", edit(vendor_vic_bytes, {{2, 6}})},
        {"vendor OUI", edit(vendor_vic_bytes, {{4, 0x04}})},
        {"vendor format 3", edit(vendor_vic_bytes, {{7, 0x60}})},
        {"vendor VIC in length 6", edit(vendor_vic_bytes, {{2, 6}, {9, 0}})},
        {"vendor empty in length 5", edit(vendor_empty_bytes, {{2, 5}, {8, 0}})},
        {"vendor stereo in length 4", edit(vendor_empty_bytes, {{7, 0x40}})},
        {"vendor stereo with extension in length 5", edit(cut(vendor_3d_ext_bytes, 9), {{2, 5}})},
        {"vendor checksum", edit(vendor_empty_bytes, {{3, 0x6c}}, false)},
    };
    for (const auto& c : cases) {
        hdmi_infoframe_data parsed;
        EXPECT_EQ(hdmi_infoframe_parse(&parsed, c.frame.data(), c.frame.size()), -EINVAL) << c.what;
    }

    // The payload parser of the DRM frame wants all 26 bytes.
    hdmi_drm_frame drm;
    // The pointer skips the four header bytes, as this parser sees the payload alone and neither
    // the header nor the checksum.
    EXPECT_EQ(hdmi_drm_frame_parse(&drm, drm_bytes.data() + 4, 25), -EINVAL);
    EXPECT_EQ(hdmi_drm_frame_parse(&drm, drm_bytes.data() + 4, 26), 0);
    // The comparison includes type, version and length, which are not in the payload. The record
    // was never initialised here, so the parser must have filled them in itself.
    EXPECT_EQ(fields(drm), fields(sample_drm()));
}

TEST(Infoframes, ChecksRefuseBadHeadersAndAspectsBeyondSixteenByNine)
{
    hdmi_avi_frame avi = sample_avi();
    avi.picture_aspect = HDMI_PICTURE_ASPECT_64_27;
    // Copied after the aspect was changed, so the generic packers below see the same bad record as
    // the AVI calls. All four entry points have to refuse it, the unchecked pack included.
    hdmi_infoframe_data any = as_any(avi);
    u8 buf[64];
    EXPECT_EQ(hdmi_avi_infoframe_validate(&avi), -EINVAL);
    EXPECT_EQ(hdmi_avi_frame_pack(&avi, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(hdmi_infoframe_pack_checked(&any, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(hdmi_infoframe_pack_unchecked(&any, buf, sizeof(buf)), -EINVAL);

    // A wrong version or length of each fixed kind.
    hdmi_spd_frame spd = sample_spd();
    spd.version = 2;
    EXPECT_EQ(hdmi_spd_frame_validate(&spd), -EINVAL);
    hdmi_audio_frame audio = sample_audio();
    audio.length = 9;
    EXPECT_EQ(hdmi_audio_frame_validate(&audio), -EINVAL);
    // Back to a valid sample first, so that the version is the only thing wrong.
    avi = sample_avi();
    avi.version = 3;
    EXPECT_EQ(hdmi_avi_infoframe_validate(&avi), -EINVAL);

    // A VIC and a stereo structure exclude each other; the OUI is HDMI's.
    hdmi_vendor_frame v = sample_vendor(1);
    // The sample already carries VIC 1. With both set no length would be right, so the fix reports
    // an error.
    v.s3d_struct = HDMI_3D_STRUCTURE_TOP_AND_BOTTOM;
    EXPECT_EQ(hdmi_vendor_frame_fix_length(&v), -EINVAL);
    v = sample_vendor(1);
    v.oui = 0x00d85d;
    EXPECT_EQ(hdmi_vendor_frame_validate(&v), -EINVAL);

    // A vendor frame whose length is stale: the checked pack sets it, the
    // unchecked one refuses it.
    v = sample_vendor(0);
    // The length still says 4, for an empty frame, although a VIC now needs 5.
    v.vic = 4;
    any = as_any(v);
    EXPECT_EQ(hdmi_vendor_frame_validate(&v), -EINVAL);
    EXPECT_EQ(hdmi_infoframe_pack_unchecked(&any, buf, sizeof(buf)), -EINVAL);
    // Has to come after the unchecked pack, because it repairs the record: the length becomes 5,
    // and 4 + 5 gives the 9 bytes returned.
    EXPECT_EQ(hdmi_infoframe_pack_checked(&any, buf, sizeof(buf)), 9);
    EXPECT_EQ(any.vendor.length, 5);

    // A DRM frame is checked like the others, so a short length cannot
    // make room for less than its payload.
    hdmi_drm_frame drm = sample_drm();
    drm.length = 2;
    // Exactly the four header bytes plus the claimed length of 2. A size check that believed the
    // record would pass, and the 26-byte payload would then run over the end.
    u8 small[6];
    EXPECT_EQ(hdmi_drm_frame_validate(&drm), -EINVAL);
    EXPECT_EQ(hdmi_drm_frame_pack(&drm, small, sizeof(small)), -EINVAL);
}

TEST(Infoframes, PackersNeedRoomForTheWholeFrameAndZeroTheirBuffer)
{
    for (const auto& g : goldens()) {
        usize need = g.packed.size();
        // One byte short of the whole frame, the tightest size that must fail.
        bytes buf(need - 1, 0xaa);
        hdmi_infoframe_data f = g.frame;
        EXPECT_EQ(hdmi_infoframe_pack_checked(&f, buf.data(), buf.size()), -ENOSPC) << g.what;
        EXPECT_EQ(hdmi_infoframe_pack_unchecked(&f, buf.data(), buf.size()), -ENOSPC) << g.what;

        // The 11 spare bytes start as 0xaa and must read 0 afterwards, which shows that the packer
        // clears the whole buffer it is given and not just the frame's part.
        buf.assign(need + 11, 0xaa);
        ASSERT_EQ(hdmi_infoframe_pack_checked(&f, buf.data(), buf.size()), static_cast<int>(need)) << g.what;
        EXPECT_EQ(bytes(buf.begin() + static_cast<long>(need), buf.end()), bytes(11, 0)) << g.what;
    }
    // The edge the header leaves: 13 payload bytes do not fit in 16.
    hdmi_avi_frame avi = sample_avi();
    u8 buf16[16];
    EXPECT_EQ(hdmi_avi_frame_pack(&avi, buf16, sizeof(buf16)), -ENOSPC);
}

// ---------------------------------------------------------------------------
// Warnings and the log.

class InfoframeLog : public SimTest {
protected:
    // The dump of frame at info level, without the device prefix.
    std::string dump(const hdmi_infoframe_data& frame)
    {
        // Remembers how much is on the board, so the result holds just what this dump adds and a
        // test can dump several frames in a row.
        size_t from = board().size();
        run([&] { hdmi_infoframe_dump(KERN_INFO, nullptr, &frame); });
        std::string text = board().substr(from);
        const std::string prefix = "(NULL device *): ";
        std::string out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // Without a final newline end is npos, and the length then reaches past the end, so
            // substr takes the rest of the text.
            std::string line = text.substr(at, end - at);
            if (line.starts_with(prefix))
                line = line.substr(prefix.size());
            out += line + "\n";
            // Steps over the newline, or to the end of the text when there was none, which ends
            // the loop.
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
};

TEST_F(InfoframeLog, UnknownTypesWarnWithTheirSourceLine)
{
    hdmi_infoframe_data frame = as_any(sample_avi());
    // Changed after the copy, so the record is otherwise a good AVI frame. 0x85 is the 133 in the
    // warnings.
    frame.any.type = static_cast<hdmi_infoframe_type>(0x85);
    u8 buf[64];
    run([&] {
        EXPECT_EQ(hdmi_infoframe_pack_checked(&frame, buf, sizeof(buf)), -EINVAL);
        EXPECT_EQ(hdmi_infoframe_pack_unchecked(&frame, buf, sizeof(buf)), -EINVAL);
        EXPECT_EQ(hdmi_infoframe_validate(&frame), -EINVAL);
        // The generic check knows no DRM frames.
        hdmi_infoframe_data drm = as_any(sample_drm());
        // The DRM type is 0x87, the 135 of the last warning, although the packers accept that
        // kind.
        EXPECT_EQ(hdmi_infoframe_validate(&drm), -EINVAL);
        // The kinds it knows are checked without a warning.
        hdmi_infoframe_data vendor = as_any(sample_vendor(0, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF));
        // Made stale on purpose: the generic check corrects a vendor frame's length to 6 and
        // accepts it, whereas hdmi_vendor_frame_validate() refuses a stale one.
        vendor.vendor.length = 4;
        EXPECT_EQ(hdmi_infoframe_validate(&vendor), 0);
        EXPECT_EQ(vendor.vendor.length, 6);
    });
    // The whole board is compared, so the warnings have to come in the order of the calls and the
    // vendor check must have printed nothing.
    EXPECT_EQ(board(), "------------[ cut here ]------------\n"
                       "WARNING: at drivers/video/hdmi:971\n"
                       "Bad infoframe type 133\n"
                       "------------[ cut here ]------------\n"
                       "WARNING: at drivers/video/hdmi:922\n"
                       "Bad infoframe type 133\n"
                       "------------[ cut here ]------------\n"
                       "WARNING: at drivers/video/hdmi:875\n"
                       "Bad infoframe type 133\n"
                       "------------[ cut here ]------------\n"
                       "WARNING: at drivers/video/hdmi:875\n"
                       "Bad infoframe type 135\n");
}

TEST_F(InfoframeLog, EachKindIsLoggedFieldByField)
{
    // Numbers are logged in decimal: the bottom bar of 0x1234 reads 4660.
    EXPECT_EQ(dump(as_any(sample_avi())), "HDMI infoframe: Auxiliary Video Information (AVI), version 2, length 13\n"
                                          "    colorspace: YCbCr 4:4:4\n"
                                          "    scan mode: Underscan\n"
                                          "    colorimetry: ITU709\n"
                                          "    picture aspect: 16:9\n"
                                          "    active aspect: Same as Picture\n"
                                          "    itc: IT Content\n"
                                          "    extended colorimetry: BT.2020\n"
                                          "    quantization range: Full\n"
                                          "    nups: Horizontally and Vertically Scaled\n"
                                          "    video code: 16\n"
                                          "    ycc quantization range: Full\n"
                                          "    hdmi content type: Game\n"
                                          "    pixel repeat: 1\n"
                                          "    bar top 10, bottom 4660, left 0, right 7\n");
    EXPECT_EQ(dump(as_any(sample_spd())), "HDMI infoframe: Source Product Description (SPD), version 1, length 25\n"
                                          "    vendor: Intel\n"
                                          "    product: Integrated gfx\n"
                                          "    source device information: PC General (0x9)\n");
    // The channel line shows the coded value, as in byte 4 of the packed frame, so the 8 channels
    // of the sample read 7.
    EXPECT_EQ(dump(as_any(sample_audio())), "HDMI infoframe: Audio, version 1, length 10\n"
                                            "    channels: 7\n"
                                            "    coding type: PCM\n"
                                            "    sample size: 24 bit\n"
                                            "    sample frequency: 48 kHz\n"
                                            "    coding type ext: Refer to CT\n"
                                            "    channel allocation: 0x13\n"
                                            "    level shift value: 5 dB\n"
                                            "    downmix inhibit: Yes\n");
    EXPECT_EQ(dump(as_any(sample_drm())), "HDMI infoframe: Dynamic Range and Mastering, version 1, length 26\n"
                                          "length: 26\n"
                                          "metadata type: 0\n"
                                          "eotf: 2\n"
                                          "x[0]: 35400\n"
                                          "y[0]: 14600\n"
                                          "x[1]: 8500\n"
                                          "y[1]: 39850\n"
                                          "x[2]: 6550\n"
                                          "y[2]: 2300\n"
                                          "white point x: 15635\n"
                                          "white point y: 16450\n"
                                          "max_display_mastering_luminance: 1000\n"
                                          "min_display_mastering_luminance: 50\n"
                                          "max_cll: 1000\n"
                                          "max_fall: 400\n");
}

TEST_F(InfoframeLog, VendorFramesSayWhatTheyCarry)
{
    const std::string head = "HDMI infoframe: Vendor, version 1, length ";
    hdmi_vendor_frame foreign = sample_vendor(1);
    // Set after the length was worked out, so the header still says 5. With a foreign identifier
    // the dump names no VIC, although the record holds one.
    foreign.oui = 0xc45dd8;
    // The structure decides the length: top-and-bottom needs no extension byte and stays at 5,
    // while side-by-side (half), value 8, and the higher values 12 and 16 get 6 and log their
    // extension data even when it is 0.
    struct {
        hdmi_vendor_frame frame;
        std::string text;
    } cases[] = {
        {sample_vendor(0), head + "4\n    empty frame\n"},
        {sample_vendor(95), head + "5\n    HDMI VIC: 95\n"},
        {sample_vendor(0, HDMI_3D_STRUCTURE_TOP_AND_BOTTOM), head + "5\n    3D structure: Top-and-Bottom\n"},
        {sample_vendor(0, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF, 2),
         head + "6\n    3D structure: Side-by-side (Half)\n    3D extension data: 2\n"},
        {sample_vendor(0, static_cast<hdmi_3d_structure>(12), 1),
         head + "6\n    3D structure: Reserved\n    3D extension data: 1\n"},
        {sample_vendor(0, static_cast<hdmi_3d_structure>(16)),
         head + "6\n    3D structure: Invalid\n    3D extension data: 0\n"},
        {foreign, head + "5\n    not a HDMI vendor infoframe\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(dump(as_any(c.frame)), c.text);
}

TEST_F(InfoframeLog, ReservedAndOutOfTableValuesAreNamedSo)
{
    // Types outside 0x80-0x9f are invalid, unassigned ones inside reserved;
    // such frames log their header only.
    hdmi_infoframe_data frame = as_any(sample_avi());
    // The values sit at both edges of the range: 0x80 and 0x9f just inside, 0x7f and 0xa0 just
    // outside. Version 2 and length 13 are left from the AVI sample.
    for (auto [type, name] : {std::pair<u8, const char*>{0x80, "Reserved"}, {0x85, "Reserved"}, {0x86, "Reserved"},
                              {0x88, "Reserved"}, {0x9f, "Reserved"}, {0x7f, "Invalid"}, {0xa0, "Invalid"}}) {
        frame.any.type = static_cast<hdmi_infoframe_type>(type);
        EXPECT_EQ(dump(frame), std::string("HDMI infoframe: ") + name + ", version 2, length 13\n");
    }

    hdmi_avi_frame avi;
    hdmi_avi_frame_init(&avi);
    // Too large for the three bits the frame has for it. The dump reads the record and not packed
    // bytes, so it can meet such values and has to name them without running off its tables.
    avi.colorspace = static_cast<hdmi_colorspace>(8);
    avi.picture_aspect = HDMI_PICTURE_ASPECT_RESERVED;
    avi.active_aspect = 16;
    avi.ycc_quantization_range = static_cast<hdmi_ycc_quantization_range>(2);
    std::string text = dump(as_any(avi));
    EXPECT_TRUE(contains(text, "    colorspace: Invalid\n")) << text;
    EXPECT_TRUE(contains(text, "    picture aspect: Reserved\n")) << text;
    EXPECT_TRUE(contains(text, "    active aspect: Invalid\n")) << text;
    EXPECT_TRUE(contains(text, "    ycc quantization range: Invalid\n")) << text;
    EXPECT_TRUE(contains(text, "    itc: No Data\n")) << text;

    hdmi_audio_frame audio;
    hdmi_audio_frame_init(&audio);
    // 11 fits the field but has no meaning assigned, so it is reserved. The 32 used further down
    // lies beyond the field and is invalid.
    audio.coding_type_ext = static_cast<hdmi_audio_coding_type_ext>(11);
    text = dump(as_any(audio));
    // These texts come from the init defaults: no channel count and no coding type, so both point
    // to the stream header.
    EXPECT_TRUE(contains(text, "    channels: Refer to stream header\n")) << text;
    EXPECT_TRUE(contains(text, "    coding type: Refer to Stream Header\n")) << text;
    EXPECT_TRUE(contains(text, "    coding type ext: Reserved\n")) << text;
    EXPECT_TRUE(contains(text, "    downmix inhibit: No\n")) << text;
    audio.coding_type_ext = static_cast<hdmi_audio_coding_type_ext>(32);
    EXPECT_TRUE(contains(dump(as_any(audio)), "    coding type ext: Invalid\n"));

    hdmi_spd_frame spd = sample_spd();
    // An unassigned value is logged with its number, here 14 as 0xe, so the reader can still tell
    // which one it was.
    spd.source_device = static_cast<hdmi_spd_sdi>(14);
    EXPECT_TRUE(contains(dump(as_any(spd)), "    source device information: Reserved (0xe)\n"));
}
