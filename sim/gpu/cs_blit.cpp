// The blitter's commands the driver emits, run memory to memory: the colour
// fill (COLOR_BLT, XY_COLOR_BLT) and the copies (SRC_COPY_BLT,
// XY_SRC_COPY_BLT, XY_FAST_COPY_BLT) over linear surfaces, through the
// address space the command runs in.
#include "gt.h"
#include "gt_engine.h"

#include <algorithm>
#include <vector>

namespace sim::gpu {

namespace {

namespace blt {
constexpr u32 color = 0x40;
constexpr u32 src_copy = 0x43;
constexpr u32 xy_fast_copy = 0x42;
constexpr u32 xy_color = 0x50;
constexpr u32 xy_src_copy = 0x53;
}  // namespace blt

constexpr u32 rop_pattern_copy = 0xf0;  // a fill with the colour
constexpr u32 rop_source_copy = 0xcc;

// Bytes per pixel of BR13's colour depth (bits 25:24), and of the fast
// copy's (bits 26:24).
u32 br13_bpp(u32 br13)
{
    static constexpr u32 bpp[] = {1, 2, 2, 4};
    return bpp[br13 >> 24 & 3];
}

u32 fast_bpp(u32 dw1)
{
    static constexpr u32 bpp[] = {1, 2, 4, 4, 8, 16, 16, 16};
    return bpp[dw1 >> 24 & 7];
}

// One rectangle of `rows` rows of `width` bytes.
struct blit_rect {
    u64 dst;
    s64 dst_pitch;
    u64 src = 0;
    s64 src_pitch = 0;
    u32 width;
    u32 rows;
};

s64 pitch_of(u32 v) { return static_cast<int16_t>(v & 0xffff); }

}  // namespace

bool cs_engine::blit(const u32* d, u32 n, u64& cost)
{
    u32 op = d[0] >> 22 & 0x7f;
    bool wide = gen_ >= 8;  // 64-bit addresses
    gpu_space s = current_space();
    auto fill = [&](const blit_rect& r, u32 color, u32 bpp) {
        std::vector<u8> row(r.width);
        for (u32 i = 0; i < r.width; i++)
            row[i] = static_cast<u8>(color >> (8 * (i % std::min<u32>(bpp, 4))));
        for (u32 y = 0; y < r.rows; y++)
            gt_.mem().write(s, r.dst + static_cast<u64>(r.dst_pitch * y), row.data(), r.width, fault_fn());
    };
    auto copy = [&](const blit_rect& r) {
        std::vector<u8> row(r.width);
        for (u32 y = 0; y < r.rows; y++) {
            gt_.mem().read(s, r.src + static_cast<u64>(r.src_pitch * y), row.data(), r.width, fault_fn());
            gt_.mem().write(s, r.dst + static_cast<u64>(r.dst_pitch * y), row.data(), r.width, fault_fn());
        }
    };
    // Rectangles from corner words (y in 31:16, x in 15:0; x2 and y2
    // exclusive).
    auto extent = [](u32 top_left, u32 bottom_right, u32 bpp, u32* x, u32* y, u32* width, u32* rows) {
        *x = top_left & 0xffff;
        *y = top_left >> 16;
        u32 x2 = bottom_right & 0xffff, y2 = bottom_right >> 16;
        *width = x2 > *x ? (x2 - *x) * bpp : 0;
        *rows = y2 > *y ? y2 - *y : 0;
    };
    blit_rect r{};
    switch (op) {
    case blt::color: {  // BR13, BR14 (height << 16 | width in bytes), destination, colour
        if (n < 5 || (d[1] >> 16 & 0xff) != rop_pattern_copy)
            return false;
        r = {d[3], pitch_of(d[1]), 0, 0, d[2] & 0xffff, d[2] >> 16};
        fill(r, d[4], br13_bpp(d[1]));
        break;
    }
    case blt::src_copy: {  // BR13, BR14, destination, source pitch, source
        if (n < 6 || (d[1] >> 16 & 0xff) != rop_source_copy)
            return false;
        r = {d[3], pitch_of(d[1]), d[5], pitch_of(d[4]), d[2] & 0xffff, d[2] >> 16};
        copy(r);
        break;
    }
    case blt::xy_color: {  // BR13, top left, bottom right, destination, colour
        if (n < (wide ? 7u : 6u) || (d[1] >> 16 & 0xff) != rop_pattern_copy)
            return false;
        u32 bpp = br13_bpp(d[1]), x, y;
        extent(d[2], d[3], bpp, &x, &y, &r.width, &r.rows);
        r.dst_pitch = pitch_of(d[1]);
        r.dst = (wide ? d[4] | static_cast<u64>(d[5]) << 32 : d[4]) + static_cast<u64>(r.dst_pitch * y) + x * bpp;
        fill(r, d[wide ? 6 : 5], bpp);
        break;
    }
    case blt::xy_src_copy: {  // BR13, dst corners, dst, src top left, src pitch, src
        if (n < (wide ? 10u : 8u) || (d[1] >> 16 & 0xff) != rop_source_copy)
            return false;
        u32 bpp = br13_bpp(d[1]), x, y;
        extent(d[2], d[3], bpp, &x, &y, &r.width, &r.rows);
        u32 at = wide ? 6 : 5;
        r.dst_pitch = pitch_of(d[1]);
        r.src_pitch = pitch_of(d[at + 1]);
        r.dst = (wide ? d[4] | static_cast<u64>(d[5]) << 32 : d[4]) + static_cast<u64>(r.dst_pitch * y) + x * bpp;
        u64 src = wide ? d[at + 2] | static_cast<u64>(d[at + 3]) << 32 : d[at + 2];
        r.src = src + static_cast<u64>(r.src_pitch * (d[at] >> 16)) + (d[at] & 0xffff) * bpp;
        copy(r);
        break;
    }
    case blt::xy_fast_copy: {  // depth and dst pitch, dst corners, dst, src top left, src pitch, src
        if (gen_ < 9 || n < 10)
            return false;
        u32 bpp = fast_bpp(d[1]), x, y;
        extent(d[2], d[3], bpp, &x, &y, &r.width, &r.rows);
        r.dst_pitch = pitch_of(d[1]);
        r.src_pitch = pitch_of(d[7]);
        r.dst = (d[4] | static_cast<u64>(d[5]) << 32) + static_cast<u64>(r.dst_pitch * y) + x * bpp;
        r.src = (d[8] | static_cast<u64>(d[9]) << 32) + static_cast<u64>(r.src_pitch * (d[6] >> 16)) +
                (d[6] & 0xffff) * bpp;
        copy(r);
        break;
    }
    default:
        return false;
    }
    cost += static_cast<u64>(r.width) * r.rows / std::max<u64>(1, gt_.timing().blit_bytes_per_ns);
    return true;
}

}  // namespace sim::gpu
