/*
 * Turns a display description into an EDID base block. build_edid checks its input and throws
 * std::invalid_argument before it writes a byte. It then fills a zeroed buffer at fixed offsets,
 * lays four descriptors one after another (timing, name, range limits, dummy) and closes with the
 * checksum, which must come last because it covers every byte before it.
 */
#include "edid.h"

#include <algorithm>
#include <stdexcept>

namespace sim::gpu {

namespace {

constexpr u32 edid_size = 128;
constexpr u32 dtd_at = 54;
// Four descriptors from byte 54 end at 54 + 4 x 18 = 126, leaving the last two bytes for the
// extension count and the checksum.
constexpr u32 descriptor_size = 18;
constexpr u8 tag_name = 0xfc;
constexpr u8 tag_range = 0xfd;
constexpr u8 digital_8bit_dp = 0xa5;  // digital, 8 bits per colour, DisplayPort
constexpr u8 analog_input = 0x0c;     // analog, separate syncs
constexpr u8 features_rgb_preferred = 0x06;
constexpr u8 version = 1, revision = 4;

}  // namespace

std::vector<u8> build_edid(const edid_desc& d)
{
    if (d.vendor.size() != 3 || !std::all_of(d.vendor.begin(), d.vendor.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        throw std::invalid_argument("an EDID vendor is three capital letters");
    if (d.name.size() > 13)
        throw std::invalid_argument("an EDID monitor name has at most 13 characters");
    // A zero active size without blanking would make a total zero, and the refresh rate below
    // divides by both totals.
    if (!d.timing.clock_khz || !d.timing.hactive || !d.timing.vactive)
        throw std::invalid_argument("an EDID needs a timing");

    std::vector<u8> e(edid_size);
    const u8 header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    // Each letter takes five bits with A = 1: QSM is 17, 19, 13 and gives 0x466d, stored high byte
    // first, unlike the product code.
    u16 id = static_cast<u16>((d.vendor[0] - '@') << 10 | (d.vendor[1] - '@') << 5 | (d.vendor[2] - '@'));
    e[8] = static_cast<u8>(id >> 8);
    e[9] = static_cast<u8>(id);
    e[10] = static_cast<u8>(d.product);
    e[11] = static_cast<u8>(d.product >> 8);
    e[16] = 1;    // week
    e[17] = 30;   // 2020
    e[18] = version;
    e[19] = revision;
    e[20] = d.digital ? digital_8bit_dp : analog_input;
    e[21] = static_cast<u8>(d.timing.width_mm / 10);
    e[22] = static_cast<u8>(d.timing.height_mm / 10);
    e[23] = 120;  // gamma 2.2
    e[24] = features_rgb_preferred;
    // sRGB chromaticity.
    const u8 chroma[] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
    std::copy(std::begin(chroma), std::end(chroma), e.begin() + 25);
    for (u32 i = 38; i < 54; i++)
        e[i] = 0x01;  // no standard timings
    // Digital separate sync with the polarities.
    put_detailed_timing(&e[dtd_at], d.timing,
                        static_cast<u8>(0x18 | (d.timing.vsync_positive ? 0x4 : 0) | (d.timing.hsync_positive ? 0x2 : 0)));

    size_t name_at = dtd_at + descriptor_size;
    e[name_at + 3] = tag_name;
    // QSIM becomes four letters, a line feed and eight spaces; a 13-character name fills the field
    // and gets no line feed.
    for (size_t i = 0; i < 13; i++)
        e[name_at + 5 + i] = i < d.name.size() ? static_cast<u8>(d.name[i]) : i == d.name.size() ? 0x0a : 0x20;

    size_t range_at = name_at + descriptor_size;
    u32 htotal = d.timing.hactive + d.timing.hblank, vtotal = d.timing.vactive + d.timing.vblank;
    // The 64-bit product keeps kHz x 1000 from overflowing. 148500 kHz over 2200 x 1125 gives 60,
    // so the limits become 59 and 61.
    u32 refresh = static_cast<u32>(static_cast<u64>(d.timing.clock_khz) * 1000 / (static_cast<u64>(htotal) * vtotal));
    u32 hfreq_khz = d.timing.clock_khz / htotal;
    e[range_at + 3] = tag_range;
    e[range_at + 5] = static_cast<u8>(std::max<u32>(refresh, 1) > 1 ? refresh - 1 : 1);
    e[range_at + 6] = static_cast<u8>(std::min<u32>(refresh + 1, 255));
    e[range_at + 7] = static_cast<u8>(std::max<u32>(hfreq_khz, 2) - 1);
    e[range_at + 8] = static_cast<u8>(std::min<u32>(hfreq_khz + 1, 255));
    // Rounds up to units of 10 MHz: 148500 kHz gives 15, that is 150 MHz.
    e[range_at + 9] = static_cast<u8>(std::min<u32>((d.timing.clock_khz + 9999) / 10000, 255));
    e[range_at + 10] = 0x01;  // range limits only
    e[range_at + 11] = 0x0a;
    for (size_t i = 12; i < descriptor_size; i++)
        e[range_at + i] = 0x20;

    size_t dummy_at = range_at + descriptor_size;
    e[dummy_at + 3] = 0x10;

    u8 sum = 0;
    for (size_t i = 0; i < edid_size - 1; i++)
        sum = static_cast<u8>(sum + e[i]);
    // Makes all 128 bytes sum to 0 modulo 256: a sum of 0x30 stores 0xd0.
    e[edid_size - 1] = static_cast<u8>(-sum);
    return e;
}

}  // namespace sim::gpu
