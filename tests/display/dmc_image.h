// DMC firmware images built byte by byte, as the file format lays them out:
// a 128-byte CSS header, a package header of entries (version 1: 20 entries
// in 256 bytes, version 2: 32 entries in 400 bytes), then one header and
// program per DMC. Fields the tests break are reachable by offset.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dmc_image {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u32 css_size = 128;
constexpr u32 package_v1_size = 256;
constexpr u32 package_v2_size = 400;

struct dmc_part {
    u8 id = 0;               // 0 main, 1 pipe A, 2 pipe B (version 2 packages)
    char step = '*';
    char substep = '*';
    u8 header_ver = 1;       // 1 (128 bytes) or 3 (256 bytes)
    u32 start = 0x80000;     // version 3: where the program goes
    std::vector<std::pair<u32, u32>> mmio;
    std::vector<u32> program;
    // Overrides of what the builder derives.
    long long payload_words = -1;  // the header's payload size field
    long long entry_offset = -1;   // the package entry's offset field
};

struct image {
    u32 major = 1, minor = 4;
    u8 package_ver = 1;
    std::vector<dmc_part> parts;
};

inline void put32(std::vector<u8>& b, size_t at, u32 v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}

inline u32 package_size(const image& img) { return img.package_ver == 1 ? package_v1_size : package_v2_size; }

// Where part i's header starts in the built file.
inline std::vector<u32> header_offsets(const image& img)
{
    std::vector<u32> at;
    u32 pos = css_size + package_size(img);
    for (const dmc_part& p : img.parts) {
        at.push_back(pos);
        pos += (p.header_ver == 3 ? 256 : 128) + 4 * static_cast<u32>(p.program.size());
    }
    return at;
}

inline std::vector<u8> build(const image& img)
{
    u32 pkg = package_size(img);
    std::vector<u8> b(css_size + pkg, 0);
    put32(b, 0x04, 32);
    put32(b, 0x58, img.major << 16 | img.minor);

    b[css_size + 0] = static_cast<u8>(pkg / 4);
    b[css_size + 1] = img.package_ver;
    put32(b, css_size + 0x0c, static_cast<u32>(img.parts.size()));
    std::vector<u32> at = header_offsets(img);
    for (size_t i = 0; i < img.parts.size(); i++) {
        const dmc_part& p = img.parts[i];
        size_t e = css_size + 16 + 12 * i;
        b[e + 1] = img.package_ver == 2 ? p.id : 0;
        b[e + 2] = static_cast<u8>(p.step);
        b[e + 3] = static_cast<u8>(p.substep);
        u32 offset = (at[i] - css_size - pkg) / 4;
        put32(b, e + 4, p.entry_offset >= 0 ? static_cast<u32>(p.entry_offset) : offset);
    }

    for (size_t i = 0; i < img.parts.size(); i++) {
        const dmc_part& p = img.parts[i];
        bool v3 = p.header_ver == 3;
        u32 h = at[i];
        u32 size = v3 ? 256 : 128;
        b.resize(h + size, 0);
        b[h + 4] = static_cast<u8>(v3 ? size / 4 : size);
        b[h + 5] = p.header_ver;
        u32 words = p.payload_words >= 0 ? static_cast<u32>(p.payload_words) : static_cast<u32>(p.program.size());
        put32(b, h + 0x0c, words);
        if (v3)
            put32(b, h + 0x14, p.start);
        put32(b, h + (v3 ? 0x5c : 0x14), static_cast<u32>(p.mmio.size()));
        for (size_t m = 0; m < p.mmio.size(); m++) {
            put32(b, h + (v3 ? 0x60 : 0x18) + 4 * m, p.mmio[m].first);
            put32(b, h + (v3 ? 0xb0 : 0x38) + 4 * m, p.mmio[m].second);
        }
        for (u32 w : p.program)
            put32(b, b.size(), w);
    }
    return b;
}

// A program of n recognisable words.
inline std::vector<u32> program_of(u32 n, u32 seed)
{
    std::vector<u32> words;
    for (u32 i = 0; i < n; i++)
        words.push_back(seed * 0x01000193u + i * 0x9e3779b9u + 1);
    return words;
}

}  // namespace dmc_image
