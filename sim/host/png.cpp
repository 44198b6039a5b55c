// The screen reader's image files: 8-bit RGB PNG with the pixel data in
// stored (uncompressed) deflate blocks, so no compression library is needed.
#include "display.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <string_view>

namespace sim {

namespace {

constexpr u8 png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr u8 png_bit_depth = 8;
constexpr u8 png_color_rgb = 2;
constexpr u8 png_filter_none = 0;
constexpr u8 zlib_cmf_deflate_32k = 0x78;
constexpr u8 zlib_flg_no_dict_fastest = 0x01;  // (0x78 << 8 | 0x01) % 31 == 0
constexpr u8 deflate_stored = 0x00;            // BTYPE 00
constexpr u8 deflate_final = 0x01;             // BFINAL
constexpr size_t stored_block_max = 0xffff;
constexpr size_t idat_chunk_max = 1u << 20;
constexpr u32 crc32_polynomial = 0xedb88320;   // reflected
constexpr u32 adler_modulus = 65521;

const std::array<u32, 256>& crc_table()
{
    static const std::array<u32, 256> table = [] {
        std::array<u32, 256> t{};
        for (u32 n = 0; n < 256; n++) {
            u32 c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? crc32_polynomial ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

u32 crc32_update(u32 crc, const u8* p, size_t n)
{
    const auto& t = crc_table();
    for (size_t i = 0; i < n; i++)
        crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

u32 adler32(const std::vector<u8>& data)
{
    u32 a = 1, b = 0;
    for (u8 byte : data) {
        a = (a + byte) % adler_modulus;
        b = (b + a) % adler_modulus;
    }
    return b << 16 | a;
}

void put_be32(std::vector<u8>& out, u32 v)
{
    out.push_back(static_cast<u8>(v >> 24));
    out.push_back(static_cast<u8>(v >> 16));
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}

void put_chunk(std::vector<u8>& out, std::string_view type, const u8* data, size_t n)
{
    put_be32(out, static_cast<u32>(n));
    size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data, data + n);
    u32 crc = crc32_update(0xffffffffu, out.data() + start, out.size() - start) ^ 0xffffffffu;
    put_be32(out, crc);
}

}  // namespace

bool write_png(const image& img, const std::filesystem::path& path)
{
    constexpr u32 max_side = 0x7fffffff;  // PNG dimensions are 31-bit
    if (img.width == 0 || img.height == 0 || img.width > max_side || img.height > max_side ||
        img.pixels.size() != static_cast<size_t>(img.width) * img.height)
        return false;

    std::vector<u8> raw;  // the filtered scanlines
    raw.reserve(static_cast<size_t>(img.height) * (1 + 3 * static_cast<size_t>(img.width)));
    for (u32 y = 0; y < img.height; y++) {
        raw.push_back(png_filter_none);
        for (u32 x = 0; x < img.width; x++) {
            u32 p = img.at(x, y);
            raw.push_back(static_cast<u8>(p >> 16));
            raw.push_back(static_cast<u8>(p >> 8));
            raw.push_back(static_cast<u8>(p));
        }
    }

    std::vector<u8> z = {zlib_cmf_deflate_32k, zlib_flg_no_dict_fastest};
    for (size_t off = 0; off < raw.size();) {
        size_t n = std::min(stored_block_max, raw.size() - off);
        bool last = off + n == raw.size();
        z.push_back(static_cast<u8>(deflate_stored | (last ? deflate_final : 0)));
        z.push_back(static_cast<u8>(n));
        z.push_back(static_cast<u8>(n >> 8));
        z.push_back(static_cast<u8>(~n));
        z.push_back(static_cast<u8>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(off), raw.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
    }
    put_be32(z, adler32(raw));

    std::vector<u8> png(std::begin(png_signature), std::end(png_signature));
    std::vector<u8> ihdr;
    put_be32(ihdr, img.width);
    put_be32(ihdr, img.height);
    ihdr.insert(ihdr.end(), {png_bit_depth, png_color_rgb, 0, 0, 0});  // deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    for (size_t off = 0; off < z.size(); off += idat_chunk_max)
        put_chunk(png, "IDAT", z.data() + off, std::min(idat_chunk_max, z.size() - off));
    put_chunk(png, "IEND", nullptr, 0);

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(f.flush());
}

}  // namespace sim
