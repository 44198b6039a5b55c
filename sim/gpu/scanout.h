// What a plane scans out: a rectangle of a surface in the global GTT,
// fetched page by page through the page-table entries (an unbound page
// reads as the scratch page does) and blended onto the pipe's picture.
// Linear, X-tiled and Y-tiled surfaces; the 8:8:8:8, 5:6:5 and
// 2:10:10:10 RGB formats.
#pragma once

#include "host/display.h"
#include "host/records.h"

#include <functional>

namespace sim::gpu {

enum class pixel_format : u8 {
    xrgb8888, argb8888, xbgr8888, abgr8888, rgb565, xrgb2101010, argb2101010, xbgr2101010, abgr2101010,
};
u32 bytes_per_pixel(pixel_format f);

constexpr u32 xtile_width = 512;  // bytes of an X-tile row
// A Y tile: 32 rows of 128 bytes, stored as 8 columns of 16-byte units,
// each column's 32 rows one after the other.
constexpr u32 ytile_width = 128;
constexpr u32 ytile_rows = 32;
constexpr u32 ytile_unit = 16;

enum class blend : u8 {
    opaque,         // alpha ignored
    premultiplied,  // the colour already carries the alpha
    coverage,       // the colour is multiplied by the alpha here
};

struct scan_plane {
    u32 surf = 0;            // GGTT address of the surface
    u32 stride = 0;          // bytes from one row to the next (a multiple of the tile width when tiled)
    u32 src_x = 0, src_y = 0;  // top-left pixel of the rectangle inside the surface
    u32 linear_offset = 0;   // bytes added to the surface address (linear surfaces)
    s32 dst_x = 0, dst_y = 0;
    u32 width = 0, height = 0;
    // A scaler stretches the rectangle to this size (0: shown as it is),
    // sampling the nearest source pixel.
    u32 out_width = 0, out_height = 0;
    pixel_format format = pixel_format::xrgb8888;
    bool tiled_x = false;
    bool tiled_y = false;
    // Display version 13 on, tiled surfaces: surf is the GGTT address of
    // the display page table's entries (8 bytes per 4 KB page of the
    // surface, in the GGTT's entry format); surface addresses count from 0.
    bool dpt = false;
    bool rotate_180 = false;
    bool flip_x = false;
    blend mode = blend::opaque;
    u8 plane_alpha = 0xff;
};

// The 4 KB page behind a GGTT page number, never null (the scratch page
// stands in for what is not bound).
using page_source = std::function<const u8*(u32 gtt_page)>;

// Blends the plane onto the picture (0x00RRGGBB), clipped to it.
void scan_out(image& picture, const scan_plane& plane, const page_source& pages);

}  // namespace sim::gpu
