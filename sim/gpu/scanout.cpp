/*
 * Draws one plane onto the picture, one destination pixel or run at a time. Each visible
 * destination position is mapped back through scaling, rotation and flipping to a source pixel,
 * then to a byte address in the surface's tiling layout. The page source turns that address into
 * memory, and the last page looked up is kept across pixels. Pixels are then either copied
 * directly or decoded to 8-bit channels and blended with what the picture already holds, so planes
 * must be drawn bottom to top.
 */
#include "scanout.h"

#include "gtt.h"

#include <algorithm>
#include <cstring>

namespace sim::gpu {

namespace {

constexpr u32 xtile_rows = 8;
constexpr u32 xtile_bytes = xtile_width * xtile_rows;

struct argb {
    u32 a, r, g, b;
};

// Repeating the top bits in the low ones makes full scale reach 255: 31 gives 248 | 7.
u32 expand5(u32 v) { return v << 3 | v >> 2; }
u32 expand6(u32 v) { return v << 2 | v >> 4; }

argb decode(pixel_format f, const u8* p)
{
    u32 v;
    // Handled before the 4-byte load, because only two bytes belong to this pixel.
    if (f == pixel_format::rgb565) {
        u16 h;
        std::memcpy(&h, p, 2);
        return {0xff, expand5(h >> 11), expand6((h >> 5) & 0x3f), expand5(h & 0x1f)};
    }
    std::memcpy(&v, p, 4);
    switch (f) {
    case pixel_format::xrgb8888:
        return {0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff};
    case pixel_format::argb8888:
        return {v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff};
    case pixel_format::xbgr8888:
        return {0xff, v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff};
    case pixel_format::abgr8888:
        return {v >> 24, v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff};
    case pixel_format::xrgb2101010:
    case pixel_format::argb2101010: {
        // Two alpha bits spread over 0-255 (2 gives 170); the colour shifts keep the top 8 of 10
        // bits.
        u32 a = f == pixel_format::argb2101010 ? (v >> 30) * 0x55 : 0xff;
        return {a, (v >> 22) & 0xff, (v >> 12) & 0xff, (v >> 2) & 0xff};
    }
    case pixel_format::xbgr2101010:
    case pixel_format::abgr2101010: {
        u32 a = f == pixel_format::abgr2101010 ? (v >> 30) * 0x55 : 0xff;
        return {a, (v >> 2) & 0xff, (v >> 12) & 0xff, (v >> 22) & 0xff};
    }
    case pixel_format::rgb565:
        break;
    }
    return {0xff, 0, 0, 0};
}

u32 mix(u32 src, u32 dst, u32 a, blend mode)
{
    // The source is already multiplied, so only the destination is weighted. The clamp matters
    // when colour exceeds alpha: 200 over 255 at alpha 100 sums to 355, which would spill into the
    // next channel.
    if (mode == blend::premultiplied)
        return std::min<u32>(255, src + dst * (255 - a) / 255);
    return (src * a + dst * (255 - a)) / 255;
}

u32 put(u32 dst, argb s, const scan_plane& p)
{
    if (p.mode == blend::opaque && p.plane_alpha == 0xff)
        return s.r << 16 | s.g << 8 | s.b;
    u32 a = p.mode == blend::opaque ? 0xff : s.a;
    a = a * p.plane_alpha / 255;
    // mix() does not multiply a premultiplied source by alpha, so plane alpha has to be applied to
    // the colour here as well.
    if (p.mode == blend::premultiplied && p.plane_alpha != 0xff) {
        s.r = s.r * p.plane_alpha / 255;
        s.g = s.g * p.plane_alpha / 255;
        s.b = s.b * p.plane_alpha / 255;
    }
    // An opaque plane with reduced plane alpha also takes the coverage formula, with plane alpha
    // as its only weight.
    blend m = p.mode == blend::premultiplied ? blend::premultiplied : blend::coverage;
    return mix(s.r, (dst >> 16) & 0xff, a, m) << 16 | mix(s.g, (dst >> 8) & 0xff, a, m) << 8 | mix(s.b, dst & 0xff, a, m);
}

}  // namespace

u32 bytes_per_pixel(pixel_format f) { return f == pixel_format::rgb565 ? 2 : 4; }

void scan_out(image& picture, const scan_plane& p, const page_source& pages)
{
    if (!p.width || !p.height || !p.stride)
        return;
    const u32 cpp = bytes_per_pixel(p.format);
    if ((p.tiled_x && p.stride % xtile_width) || (p.tiled_y && p.stride % ytile_width))
        return;  // the hardware cannot walk such a surface
    const bool scaled = p.out_width && p.out_height && (p.out_width != p.width || p.out_height != p.height);
    const u32 out_w = scaled ? p.out_width : p.width, out_h = scaled ? p.out_height : p.height;
    // The destination rows and columns that land on the picture.
    s64 x0 = std::max<s64>(0, p.dst_x), x1 = std::min<s64>(picture.width, static_cast<s64>(p.dst_x) + out_w);
    // The sum is 64-bit so it cannot wrap. With dst_y -10 and 100 output rows, y runs from 0 to 89
    // and the first row shown is 10.
    s64 y0 = std::max<s64>(0, p.dst_y), y1 = std::min<s64>(picture.height, static_cast<s64>(p.dst_y) + out_h);
    if (x0 >= x1 || y0 >= y1)
        return;
    const u32 tiles_per_row = p.stride / (p.tiled_y ? ytile_width : xtile_width);
    u32 cached_page = ~0u;
    const u8* page = nullptr;
    auto fetch_byte = [&](u64 byte) { return pages(static_cast<u32>(byte / page_bytes)) + byte % page_bytes; };
    u8 straddle[4];
    // The pointer is good for the pixels left in this page only; a split pixel lives in straddle
    // until the next split one overwrites it.
    auto fetch = [&](u64 byte) -> const u8* {
        u32 pg = static_cast<u32>(byte / page_bytes);
        if (pg != cached_page) {
            cached_page = pg;
            page = pages(pg);
        }
        u32 in = static_cast<u32>(byte % page_bytes);
        if (in + cpp <= page_bytes)
            return page + in;
        // A pixel that an odd offset split across two pages.
        for (u32 i = 0; i < cpp; i++)
            straddle[i] = *fetch_byte(byte + i);
        return straddle;
    };
    // X-tiled example: stride 2048, 4 bytes per pixel, pixel (200, 10) is byte 800 of its row, so
    // tile 4 + 1 = 5, row 2, byte 288.
    auto address = [&](u32 sx, u32 sy) -> u64 {
        u64 xb = static_cast<u64>(sx) * cpp;
        if (p.tiled_x) {
            u64 tile = static_cast<u64>(sy / xtile_rows) * tiles_per_row + xb / xtile_width;
            return p.surf + tile * xtile_bytes + (sy % xtile_rows) * xtile_width + xb % xtile_width;
        }
        if (p.tiled_y) {
            u64 tile = static_cast<u64>(sy / ytile_rows) * tiles_per_row + xb / ytile_width;
            // Whole 16-byte columns come first, then rows within the column: byte 32, row 3 gives
            // 2 * 512 + 3 * 16 = 1072.
            u64 in = (xb % ytile_width) / ytile_unit * (ytile_unit * ytile_rows) + (sy % ytile_rows) * ytile_unit +
                     xb % ytile_unit;
            return p.surf + tile * page_bytes + in;
        }
        return static_cast<u64>(p.surf) + p.linear_offset + static_cast<u64>(sy) * p.stride + xb;
    };
    // Rotation already reverses the columns, so a flip on top of it cancels out; rows depend on
    // rotation alone.
    const bool mirror = p.rotate_180 != p.flip_x;
    // The common case, an opaque 32-bit plane, copies runs of pixels.
    const bool copy = p.mode == blend::opaque && p.plane_alpha == 0xff &&
                      (p.format == pixel_format::xrgb8888 || p.format == pixel_format::argb8888);
    for (s64 y = y0; y < y1; y++) {
        u32 row = static_cast<u32>(y - p.dst_y);
        if (scaled)
            row = static_cast<u32>(static_cast<u64>(row) * p.height / out_h);
        u32 sy = p.src_y + (p.rotate_180 ? p.height - 1 - row : row);
        u32* out = &picture.pixels[static_cast<size_t>(y) * picture.width];
        for (s64 x = x0; x < x1;) {
            u32 col = static_cast<u32>(x - p.dst_x);
            if (scaled)
                col = static_cast<u32>(static_cast<u64>(col) * p.width / out_w);
            u32 sx = p.src_x + (mirror ? p.width - 1 - col : col);
            u64 byte = address(sx, sy);
            // Pixels left in this page (linear), tile row (X-tiled) or
            // 16-byte unit (Y-tiled).
            u32 room = p.tiled_x   ? xtile_width - static_cast<u32>(byte % xtile_width)
                       : p.tiled_y ? ytile_unit - static_cast<u32>(byte % ytile_unit)
                                   : page_bytes - static_cast<u32>(byte % page_bytes);
            // Mirrored or scaled pixels are not consecutive in memory, so they go singly. A pixel
            // split across pages has room / cpp of 0; the minimum of 1 keeps the loop advancing
            // and stays within straddle.
            u32 run = mirror || scaled ? 1 : std::max<u32>(1, std::min<u64>(room / cpp, static_cast<u64>(x1 - x)));
            const u8* src = fetch(byte);
            if (copy && run > 1) {
                for (u32 i = 0; i < run; i++) {
                    u32 v;
                    std::memcpy(&v, src + 4 * i, 4);
                    out[x + i] = v & 0xffffff;
                }
            } else if (run > 1) {
                for (u32 i = 0; i < run; i++)
                    out[x + i] = put(out[x + i], decode(p.format, src + cpp * i), p);
            } else {
                out[x] = put(out[x], decode(p.format, src), p);
            }
            x += run;
        }
    }
}

}  // namespace sim::gpu
