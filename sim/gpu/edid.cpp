#include "edid.h"

#include <algorithm>
#include <stdexcept>

namespace sim::gpu {

namespace {

constexpr size_t block_size = 128;
constexpr size_t descriptor_size = 18;
constexpr size_t descriptors_at = 54;
constexpr size_t standard_at = 38;
constexpr u8 tag_name = 0xfc;
constexpr u8 tag_range = 0xfd;
constexpr u8 tag_dummy = 0x10;
constexpr u8 analog_separate_sync = 0x08;
constexpr u8 digital_8bit_dp = 0xa5;  // digital, 8 bits per colour, DisplayPort
constexpr u8 tag_cta = 0x02;
constexpr u8 tag_displayid = 0x70;

u16 vendor_id(const std::string& v)
{
    if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        throw std::invalid_argument("an EDID vendor is three capital letters");
    return static_cast<u16>((v[0] - '@') << 10 | (v[1] - '@') << 5 | (v[2] - '@'));
}

void put_le16(std::vector<u8>& out, u32 value)
{
    if (value > 0xffff)
        throw std::invalid_argument("a 16-bit DisplayID field is too large");
    out.push_back(static_cast<u8>(value));
    out.push_back(static_cast<u8>(value >> 8));
}

// The whole-frame timing of a detailed timing: positive polarities set
// their bits, separate digital syncs.
u8 detailed_flags(const vbt_timing& t, bool interlaced)
{
    return static_cast<u8>((interlaced ? 0x80 : 0) | 0x18 | (t.vsync_positive ? 0x4 : 0) | (t.hsync_positive ? 0x2 : 0));
}

}  // namespace

void edid_set_checksum(u8* block)
{
    u8 sum = 0;
    for (size_t i = 0; i < block_size - 1; i++)
        sum = static_cast<u8>(sum + block[i]);
    block[block_size - 1] = static_cast<u8>(-sum);
}

edid_descriptor edid_detailed(const vbt_timing& t, bool interlaced)
{
    if (!t.clock_khz || t.clock_khz > 655350)
        throw std::invalid_argument("a detailed timing's clock is 10 kHz to 655.35 MHz");
    edid_descriptor d = {};
    put_detailed_timing(d.data(), t, detailed_flags(t, interlaced));
    return d;
}

edid_descriptor edid_display_descriptor(u8 tag, const std::vector<u8>& data)
{
    if (data.size() > 13)
        throw std::invalid_argument("a display descriptor holds 13 data bytes");
    edid_descriptor d = {};
    d[3] = tag;
    std::copy(data.begin(), data.end(), d.begin() + 5);
    return d;
}

edid_descriptor edid_name_descriptor(const std::string& name)
{
    if (name.size() > 13)
        throw std::invalid_argument("an EDID monitor name has at most 13 characters");
    std::vector<u8> data(13);
    for (size_t i = 0; i < 13; i++)
        data[i] = i < name.size() ? static_cast<u8>(name[i]) : i == name.size() ? 0x0a : 0x20;
    return edid_display_descriptor(tag_name, data);
}

edid_descriptor edid_range_descriptor(u8 vmin, u8 vmax, u8 hmin, u8 hmax, u8 max_clock_10mhz, u8 support,
                                      const std::vector<u8>& support_data)
{
    if (support_data.size() > 7)
        throw std::invalid_argument("range limits carry 7 bytes after the support byte");
    std::vector<u8> data = {vmin, vmax, hmin, hmax, max_clock_10mhz, support};
    data.insert(data.end(), support_data.begin(), support_data.end());
    if (support_data.empty()) {
        data.push_back(0x0a);
        while (data.size() < 13)
            data.push_back(0x20);
    }
    edid_descriptor d = edid_display_descriptor(tag_range, data);
    return d;
}

std::vector<u8> edid_base_block(const edid_base& b)
{
    if (b.standard.size() > 8 || b.descriptors.size() > 4)
        throw std::invalid_argument("a base block holds 8 standard timings and 4 descriptors");
    std::vector<u8> e(block_size);
    const u8 header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    u16 id = vendor_id(b.vendor);
    e[8] = static_cast<u8>(id >> 8);
    e[9] = static_cast<u8>(id);
    e[10] = static_cast<u8>(b.product);
    e[11] = static_cast<u8>(b.product >> 8);
    e[16] = 1;   // week
    e[17] = 30;  // 2020
    e[18] = 1;
    e[19] = b.revision;
    e[20] = b.input;
    e[21] = b.width_cm;
    e[22] = b.height_cm;
    e[23] = 120;  // gamma 2.2
    e[24] = b.features;
    // sRGB chromaticity.
    const u8 chroma[] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
    std::copy(std::begin(chroma), std::end(chroma), e.begin() + 25);
    std::copy(b.established.begin(), b.established.end(), e.begin() + 35);
    for (size_t i = 0; i < 8; i++) {
        std::array<u8, 2> s = i < b.standard.size() ? b.standard[i] : std::array<u8, 2>{0x01, 0x01};
        e[standard_at + 2 * i] = s[0];
        e[standard_at + 2 * i + 1] = s[1];
    }
    for (size_t i = 0; i < 4; i++) {
        edid_descriptor d = i < b.descriptors.size() ? b.descriptors[i] : edid_display_descriptor(tag_dummy, {});
        std::copy(d.begin(), d.end(), e.begin() + descriptors_at + i * descriptor_size);
    }
    edid_set_checksum(e.data());
    return e;
}

std::vector<u8> build_edid(const edid_desc& d)
{
    if (!d.timing.clock_khz || !d.timing.hactive || !d.timing.vactive)
        throw std::invalid_argument("an EDID needs a timing");
    u32 htotal = d.timing.hactive + d.timing.hblank, vtotal = d.timing.vactive + d.timing.vblank;
    u32 refresh = static_cast<u32>(static_cast<u64>(d.timing.clock_khz) * 1000 / (static_cast<u64>(htotal) * vtotal));
    u32 hfreq_khz = d.timing.clock_khz / htotal;

    edid_base b;
    b.vendor = d.vendor;
    b.product = d.product;
    b.input = d.digital ? digital_8bit_dp : analog_separate_sync;
    b.width_cm = static_cast<u8>(d.timing.width_mm / 10);
    b.height_cm = static_cast<u8>(d.timing.height_mm / 10);
    b.descriptors = {
        edid_detailed(d.timing),
        edid_name_descriptor(d.name),
        edid_range_descriptor(static_cast<u8>(refresh > 1 ? refresh - 1 : 1),
                              static_cast<u8>(std::min<u32>(refresh + 1, 255)),
                              static_cast<u8>(std::max<u32>(hfreq_khz, 2) - 1),
                              static_cast<u8>(std::min<u32>(hfreq_khz + 1, 255)),
                              static_cast<u8>(std::min<u32>((d.timing.clock_khz + 9999) / 10000, 255))),
    };
    return edid_base_block(b);
}

// ---------------------------------------------------------------------------
// CTA-861.

std::vector<u8> cta_data_block(u8 tag, const std::vector<u8>& payload)
{
    if (payload.size() > 31)
        throw std::invalid_argument("a CTA data block holds 31 bytes");
    std::vector<u8> out = {static_cast<u8>(tag << 5 | payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<u8> cta_extended_block(u8 extended_tag, const std::vector<u8>& payload)
{
    std::vector<u8> p = {extended_tag};
    p.insert(p.end(), payload.begin(), payload.end());
    return cta_data_block(7, p);
}

std::vector<u8> cta_block(const cta_extension& c)
{
    std::vector<u8> e(block_size);
    e[0] = tag_cta;
    e[1] = c.revision;
    e[3] = c.flags;
    size_t at = 4;
    for (const auto& db : c.data_blocks) {
        if (at + db.size() > block_size - 1)
            throw std::invalid_argument("the CTA data blocks do not fit");
        std::copy(db.begin(), db.end(), e.begin() + static_cast<long>(at));
        at += db.size();
    }
    e[2] = static_cast<u8>(at);
    for (const auto& d : c.detailed) {
        if (at + descriptor_size > block_size - 1)
            throw std::invalid_argument("the CTA detailed timings do not fit");
        std::copy(d.begin(), d.end(), e.begin() + static_cast<long>(at));
        at += descriptor_size;
    }
    edid_set_checksum(e.data());
    return e;
}

// ---------------------------------------------------------------------------
// DisplayID.

std::vector<u8> displayid_data_block(u8 tag, u8 revision, const std::vector<u8>& payload)
{
    if (payload.size() > 248)
        throw std::invalid_argument("a DisplayID data block holds 248 bytes");
    std::vector<u8> out = {tag, revision, static_cast<u8>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<u8> displayid_timing_1(const vbt_timing& t, bool preferred)
{
    if (!t.clock_khz || t.clock_khz % 10 || !t.hactive || !t.hblank || !t.hsync_offset || !t.hsync_width ||
        !t.vactive || !t.vblank || !t.vsync_offset || !t.vsync_width || t.hsync_offset > 0x8000 ||
        t.vsync_offset > 0x8000)
        throw std::invalid_argument("a DisplayID timing stores every field minus 1");
    std::vector<u8> out;
    u32 clock = t.clock_khz / 10 - 1;
    out.push_back(static_cast<u8>(clock));
    out.push_back(static_cast<u8>(clock >> 8));
    out.push_back(static_cast<u8>(clock >> 16));
    out.push_back(static_cast<u8>((preferred ? 0x80 : 0) | 0x08));  // aspect undefined
    put_le16(out, t.hactive - 1u);
    put_le16(out, t.hblank - 1u);
    put_le16(out, (t.hsync_offset - 1u) | (t.hsync_positive ? 0x8000 : 0));
    put_le16(out, t.hsync_width - 1u);
    put_le16(out, t.vactive - 1u);
    put_le16(out, t.vblank - 1u);
    put_le16(out, (t.vsync_offset - 1u) | (t.vsync_positive ? 0x8000 : 0));
    put_le16(out, t.vsync_width - 1u);
    return out;
}

std::vector<u8> displayid_tiled_topology(const displayid_tiles& t)
{
    if (!t.across || !t.down || t.across > 64 || t.down > 64 || t.column >= t.across || t.row >= t.down ||
        !t.width || !t.height)
        throw std::invalid_argument("a tiled topology has 1-64 tiles each way and this tile among them");
    u32 h = t.across - 1u, v = t.down - 1u;
    std::vector<u8> p;
    p.push_back(t.single_monitor ? 0x80 : 0x00);
    p.push_back(static_cast<u8>((h & 0xf) << 4 | (v & 0xf)));
    p.push_back(static_cast<u8>((t.column & 0xf) << 4 | (t.row & 0xf)));
    p.push_back(static_cast<u8>((h >> 4) << 6 | (v >> 4) << 4 | (t.column >> 4) << 2 | (t.row >> 4)));
    put_le16(p, t.width - 1u);
    put_le16(p, t.height - 1u);
    for (int i = 0; i < 5; i++)
        p.push_back(0);  // no bezel
    u16 id = vendor_id(t.vendor);
    p.push_back(static_cast<u8>('@' + (id >> 10 & 0x1f)));
    p.push_back(static_cast<u8>('@' + (id >> 5 & 0x1f)));
    p.push_back(static_cast<u8>('@' + (id & 0x1f)));
    put_le16(p, t.product);
    for (int i = 0; i < 4; i++)
        p.push_back(static_cast<u8>(t.serial >> (8 * i)));
    return displayid_data_block(0x12, 0, p);
}

std::vector<u8> displayid_product_id(const std::string& vendor, u16 product, u32 serial)
{
    vendor_id(vendor);
    std::vector<u8> p(vendor.begin(), vendor.end());
    put_le16(p, product);
    for (int i = 0; i < 4; i++)
        p.push_back(static_cast<u8>(serial >> (8 * i)));
    p.push_back(1);   // week
    p.push_back(20);  // 2020
    p.push_back(0);   // no product name
    return displayid_data_block(0x00, 0, p);
}

std::vector<u8> displayid_block(u8 version, u8 product_type, const std::vector<std::vector<u8>>& data_blocks)
{
    std::vector<u8> e(block_size);
    e[0] = tag_displayid;
    e[1] = version;
    e[3] = product_type;
    size_t at = 5;
    for (const auto& db : data_blocks) {
        // The section's checksum byte follows the payload, before the
        // block's own.
        if (at + db.size() > block_size - 2)
            throw std::invalid_argument("the DisplayID data blocks do not fit");
        std::copy(db.begin(), db.end(), e.begin() + static_cast<long>(at));
        at += db.size();
    }
    e[2] = static_cast<u8>(at - 5);
    u8 sum = 0;
    for (size_t i = 1; i < at; i++)
        sum = static_cast<u8>(sum + e[i]);
    e[at] = static_cast<u8>(-sum);
    edid_set_checksum(e.data());
    return e;
}

std::vector<u8> edid_join(std::vector<u8> base, const std::vector<std::vector<u8>>& extensions)
{
    if (base.size() != block_size || extensions.size() > 255)
        throw std::invalid_argument("an EDID is a base block and up to 255 extensions");
    base[126] = static_cast<u8>(extensions.size());
    edid_set_checksum(base.data());
    for (const auto& ext : extensions) {
        if (ext.size() != block_size)
            throw std::invalid_argument("an EDID extension is one block");
        base.insert(base.end(), ext.begin(), ext.end());
    }
    return base;
}

// ---------------------------------------------------------------------------
// Sample monitors.

namespace {

std::vector<u8> concat(const std::vector<std::vector<u8>>& parts)
{
    std::vector<u8> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

vbt_timing edid_timing(u32 clock_khz, u16 hactive, u16 hfront, u16 hsync, u16 hback, u16 vactive, u16 vfront,
                       u16 vsync, u16 vback, bool hpos, bool vpos, u16 width_mm, u16 height_mm)
{
    vbt_timing t;
    t.clock_khz = clock_khz;
    t.hactive = hactive;
    t.hblank = static_cast<u16>(hfront + hsync + hback);
    t.hsync_offset = hfront;
    t.hsync_width = hsync;
    t.vactive = vactive;
    t.vblank = static_cast<u16>(vfront + vsync + vback);
    t.vsync_offset = vfront;
    t.vsync_width = vsync;
    t.hsync_positive = hpos;
    t.vsync_positive = vpos;
    t.width_mm = width_mm;
    t.height_mm = height_mm;
    return t;
}

std::vector<u8> sample_laptop_panel_edid()
{
    edid_base b;
    b.vendor = "QSM";
    b.product = 0x1402;
    b.width_cm = 34;
    b.height_cm = 19;
    b.descriptors = {
        edid_detailed(edid_timing(138650, 1920, 48, 32, 80, 1080, 3, 5, 23, true, false, 344, 194)),
        edid_detailed(edid_timing(110920, 1920, 48, 32, 80, 1080, 3, 5, 23, true, false, 344, 194)),
        edid_name_descriptor("QSIM PANEL"),
    };
    return edid_join(edid_base_block(b), {});
}

std::vector<u8> sample_hdmi_4k_monitor_edid()
{
    edid_base b;
    b.vendor = "QSM";
    b.product = 0x4b00;
    b.revision = 3;
    b.input = 0x80;     // digital
    b.features = 0x0e;  // RGB, sRGB, preferred timing mode
    b.width_cm = 70;
    b.height_cm = 39;
    b.established = {0x21, 0x08, 0x00};  // 640x480@60, 800x600@60, 1024x768@60
    b.standard = {{0x81, 0xc0}, {0x81, 0x80}, {0xd1, 0xc0}, {0x81, 0x40}};
    b.descriptors = {
        edid_detailed(edid_timing(594000, 3840, 176, 88, 296, 2160, 8, 10, 72, true, true, 698, 393)),
        edid_detailed(edid_timing(148500, 1920, 88, 44, 148, 1080, 4, 5, 36, true, true, 698, 393)),
        edid_name_descriptor("QSIM 4K HDMI"),
        edid_range_descriptor(24, 75, 15, 136, 60, 0x00),
    };
    cta_extension c;
    c.flags = 0xf1;  // underscan, audio, YCbCr 4:4:4 and 4:2:2; one native timing
    c.data_blocks = {
        // 2160p at 60, 50, 30, 25, 24; 1080p60, 1080p50, 720p60,
        // 720p50, 480p, 576p, VGA, 1080i60, 1080i50, 4096x2160p24.
        cta_data_block(2, {97, 96, 95, 94, 93, 16, 31, 4, 19, 2, 17, 1, 5, 20, 98}),
        cta_data_block(1, {0x09, 0x07, 0x07}),  // LPCM, 2 channels, 32-48 kHz, 16-24 bits
        cta_data_block(4, {0x01, 0x00, 0x00}),  // front left and right
        // HDMI: 1.0.0.0, deep colour 30 and 36 bits and 4:4:4, 340 MHz,
        // HDMI VICs 1 and 4.
        cta_data_block(3, {0x03, 0x0c, 0x00, 0x10, 0x00, 0x38, 0x44, 0x20, 0x00, 0x40, 0x01, 0x04}),
        // HDMI Forum: 600 MHz, SCDC.
        cta_data_block(3, {0xd8, 0x5d, 0xc4, 0x01, 0x78, 0x80, 0x00}),
        cta_extended_block(0, {0xca}),    // quantisation selectable, IT and CE underscanned
        cta_extended_block(15, {0x03}),   // 2160p60 and p50 also in 4:2:0
        cta_extended_block(14, {102}),    // 4096x2160p60 in 4:2:0 only
    };
    return edid_join(edid_base_block(b), {cta_block(c)});
}

std::vector<u8> sample_dp_tiled_monitor_edid(u8 tile)
{
    if (tile > 1)
        throw std::invalid_argument("the 5K monitor has two tiles");
    edid_base b;
    b.vendor = "QSM";
    b.product = 0x5a00;
    b.width_cm = 30;
    b.height_cm = 34;
    b.descriptors = {
        edid_detailed(edid_timing(480130, 2560, 48, 32, 80, 2880, 3, 5, 54, true, false, 299, 336)),
        edid_detailed(edid_timing(240070, 2560, 48, 32, 80, 2880, 3, 5, 54, true, false, 299, 336)),
        edid_name_descriptor("QSIM 5K DP"),
        edid_range_descriptor(29, 61, 88, 180, 49, 0x01),
    };
    displayid_tiles tiles;
    tiles.across = 2;
    tiles.column = tile;
    tiles.width = 2560;
    tiles.height = 2880;
    tiles.product = b.product;
    tiles.serial = 0x51a7;
    std::vector<u8> ext = displayid_block(0x12, displayid_standalone_display, {
        displayid_product_id(tiles.vendor, tiles.product, tiles.serial),
        displayid_data_block(0x03, 0, concat({
            displayid_timing_1(edid_timing(480130, 2560, 48, 32, 80, 2880, 3, 5, 54, true, false), true),
            displayid_timing_1(edid_timing(400110, 2560, 48, 32, 80, 2880, 3, 5, 54, true, false), false),
        })),
        displayid_tiled_topology(tiles),
    });
    return edid_join(edid_base_block(b), {ext});
}

std::vector<u8> sample_vga_monitor_edid()
{
    edid_base b;
    b.vendor = "QSM";
    b.product = 0x0417;
    b.revision = 3;
    b.input = analog_separate_sync;
    b.features = 0xee;  // power saving, RGB colour, sRGB, preferred timing mode
    b.width_cm = 34;
    b.height_cm = 27;
    b.established = {0xff, 0xff, 0x00};
    b.standard = {{0x81, 0x80}, {0x71, 0x4f}, {0xa9, 0x40}, {0x81, 0x00}, {0x81, 0x40}};
    b.descriptors = {
        edid_detailed(edid_timing(108000, 1280, 48, 112, 248, 1024, 1, 3, 38, true, true, 338, 270)),
        edid_name_descriptor("QSIM VGA"),
        edid_range_descriptor(50, 90, 30, 82, 17, 0x00),
    };
    return edid_join(edid_base_block(b), {});
}

}  // namespace sim::gpu
