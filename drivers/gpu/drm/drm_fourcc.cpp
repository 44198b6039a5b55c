// The pixel-format table and its lookups.
#include <drm/drm_device.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Describes pixel formats by their four-character codes in a constant table and answers questions
// about them. The table is built at compile time from compact rows, and lookups scan it from the
// top and return pointers into it, so callers never free them. For a framebuffer request the
// driver's own description comes first and the table second. The block size helpers turn a
// description into the smallest valid pitch, and legacy bpp and depth pairs are mapped to codes
// separately.
constexpr const char* fourcc_label = "drivers/gpu/drm/drm_fourcc";

// Reads exactly four characters, so shorter names must be padded with spaces, as in the first row.
constexpr u32 code(const char* s) { return drm_fourcc_code(s[0], s[1], s[2], s[3]); }

// A row by columns; planes beyond the count stay 0.
struct fmt {
    const char* name;
    // Reported to clients by the legacy getfb request; 0 in each YUV row.
    u8 depth;
    u8 planes;
    // Bytes per block for planes 0 to 2, where a block is one pixel unless bw and bh say
    // otherwise. A 0 for a plane in use means its size cannot be given per block;
    // check_format_plane then refuses the linear modifier and skips the pitch check.
    u8 b0, b1, b2;
    // Divisors for the size of planes after the first, so they must never be 0; 1 means full size.
    u8 hsub, vsub;
    bool alpha;
    bool yuv;
    // Block size in pixels for planes 0 and 1. A 0 stands for 1, which the block size getters
    // supply. NV15 uses 4 by 1 with 5 bytes, so 4 pixels share 5 bytes.
    u8 bw0 = 0, bh0 = 0, bw1 = 0, bh1 = 0;
};

constexpr drm_kms_format_info row(const fmt& f)
{
    // Starts all zero, so the block size of plane 2, which has no column, reads as 1 by 1.
    drm_kms_format_info r{};
    r.fourcc = code(f.name);
    r.depth = f.depth;
    r.plane_count = f.planes;
    r.block_bytes[0] = f.b0;
    r.block_bytes[1] = f.b1;
    r.block_bytes[2] = f.b2;
    r.block_width[0] = f.bw0;
    r.block_height[0] = f.bh0;
    r.block_width[1] = f.bw1;
    r.block_height[1] = f.bh1;
    r.h_subsample = f.hsub;
    r.v_subsample = f.vsub;
    r.alpha = f.alpha;
    r.yuv = f.yuv;
    return r;
}

constexpr bool A = true;   // alpha
constexpr bool Y = true;   // YUV
constexpr bool n = false;

// Searched from the first row: the order is the one clients have always seen.
constexpr drm_kms_format_info format_table[] = {
    row({"C8  ", 8, 1, 1, 0, 0, 1, 1, n, n}),
    row({"RGB8", 8, 1, 1, 0, 0, 1, 1, n, n}),
    row({"BGR8", 8, 1, 1, 0, 0, 1, 1, n, n}),
    row({"XR12", 0, 1, 2, 0, 0, 1, 1, n, n}),
    row({"XB12", 0, 1, 2, 0, 0, 1, 1, n, n}),
    row({"RX12", 0, 1, 2, 0, 0, 1, 1, n, n}),
    row({"BX12", 0, 1, 2, 0, 0, 1, 1, n, n}),
    row({"AR12", 0, 1, 2, 0, 0, 1, 1, A, n}),
    row({"AB12", 0, 1, 2, 0, 0, 1, 1, A, n}),
    row({"RA12", 0, 1, 2, 0, 0, 1, 1, A, n}),
    row({"BA12", 0, 1, 2, 0, 0, 1, 1, A, n}),
    row({"XR15", 15, 1, 2, 0, 0, 1, 1, n, n}),
    row({"XB15", 15, 1, 2, 0, 0, 1, 1, n, n}),
    row({"RX15", 15, 1, 2, 0, 0, 1, 1, n, n}),
    row({"BX15", 15, 1, 2, 0, 0, 1, 1, n, n}),
    row({"AR15", 15, 1, 2, 0, 0, 1, 1, A, n}),
    row({"AB15", 15, 1, 2, 0, 0, 1, 1, A, n}),
    row({"RA15", 15, 1, 2, 0, 0, 1, 1, A, n}),
    row({"BA15", 15, 1, 2, 0, 0, 1, 1, A, n}),
    row({"RG16", 16, 1, 2, 0, 0, 1, 1, n, n}),
    row({"BG16", 16, 1, 2, 0, 0, 1, 1, n, n}),
    row({"RG24", 24, 1, 3, 0, 0, 1, 1, n, n}),
    row({"BG24", 24, 1, 3, 0, 0, 1, 1, n, n}),
    row({"XR24", 24, 1, 4, 0, 0, 1, 1, n, n}),
    row({"XB24", 24, 1, 4, 0, 0, 1, 1, n, n}),
    row({"RX24", 24, 1, 4, 0, 0, 1, 1, n, n}),
    row({"BX24", 24, 1, 4, 0, 0, 1, 1, n, n}),
    row({"R5A8", 24, 2, 2, 1, 0, 1, 1, A, n}),
    row({"B5A8", 24, 2, 2, 1, 0, 1, 1, A, n}),
    row({"XR30", 30, 1, 4, 0, 0, 1, 1, n, n}),
    row({"XB30", 30, 1, 4, 0, 0, 1, 1, n, n}),
    row({"RX30", 30, 1, 4, 0, 0, 1, 1, n, n}),
    row({"BX30", 30, 1, 4, 0, 0, 1, 1, n, n}),
    row({"AR30", 30, 1, 4, 0, 0, 1, 1, A, n}),
    row({"AB30", 30, 1, 4, 0, 0, 1, 1, A, n}),
    row({"RA30", 30, 1, 4, 0, 0, 1, 1, A, n}),
    row({"BA30", 30, 1, 4, 0, 0, 1, 1, A, n}),
    row({"AR24", 32, 1, 4, 0, 0, 1, 1, A, n}),
    row({"AB24", 32, 1, 4, 0, 0, 1, 1, A, n}),
    row({"RA24", 32, 1, 4, 0, 0, 1, 1, A, n}),
    row({"BA24", 32, 1, 4, 0, 0, 1, 1, A, n}),
    row({"XR4H", 0, 1, 8, 0, 0, 1, 1, n, n}),
    row({"XB4H", 0, 1, 8, 0, 0, 1, 1, n, n}),
    row({"AR4H", 0, 1, 8, 0, 0, 1, 1, A, n}),
    row({"AB4H", 0, 1, 8, 0, 0, 1, 1, A, n}),
    row({"AB10", 0, 1, 8, 0, 0, 1, 1, A, n}),
    row({"XR48", 0, 1, 8, 0, 0, 1, 1, n, n}),
    row({"XB48", 0, 1, 8, 0, 0, 1, 1, n, n}),
    row({"AR48", 0, 1, 8, 0, 0, 1, 1, A, n}),
    row({"AB48", 0, 1, 8, 0, 0, 1, 1, A, n}),
    row({"R8A8", 32, 2, 3, 1, 0, 1, 1, A, n}),
    row({"B8A8", 32, 2, 3, 1, 0, 1, 1, A, n}),
    row({"XRA8", 32, 2, 4, 1, 0, 1, 1, A, n}),
    row({"XBA8", 32, 2, 4, 1, 0, 1, 1, A, n}),
    row({"RXA8", 32, 2, 4, 1, 0, 1, 1, A, n}),
    row({"BXA8", 32, 2, 4, 1, 0, 1, 1, A, n}),
    row({"YUV9", 0, 3, 1, 1, 1, 4, 4, n, Y}),
    row({"YVU9", 0, 3, 1, 1, 1, 4, 4, n, Y}),
    row({"YU11", 0, 3, 1, 1, 1, 4, 1, n, Y}),
    row({"YV11", 0, 3, 1, 1, 1, 4, 1, n, Y}),
    row({"YU12", 0, 3, 1, 1, 1, 2, 2, n, Y}),
    row({"YV12", 0, 3, 1, 1, 1, 2, 2, n, Y}),
    row({"YU16", 0, 3, 1, 1, 1, 2, 1, n, Y}),
    row({"YV16", 0, 3, 1, 1, 1, 2, 1, n, Y}),
    row({"YU24", 0, 3, 1, 1, 1, 1, 1, n, Y}),
    row({"YV24", 0, 3, 1, 1, 1, 1, 1, n, Y}),
    row({"NV12", 0, 2, 1, 2, 0, 2, 2, n, Y}),
    row({"NV21", 0, 2, 1, 2, 0, 2, 2, n, Y}),
    row({"NV16", 0, 2, 1, 2, 0, 2, 1, n, Y}),
    row({"NV61", 0, 2, 1, 2, 0, 2, 1, n, Y}),
    row({"NV24", 0, 2, 1, 2, 0, 1, 1, n, Y}),
    row({"NV42", 0, 2, 1, 2, 0, 1, 1, n, Y}),
    row({"YUYV", 0, 1, 2, 0, 0, 2, 1, n, Y}),
    row({"YVYU", 0, 1, 2, 0, 0, 2, 1, n, Y}),
    row({"UYVY", 0, 1, 2, 0, 0, 2, 1, n, Y}),
    row({"VYUY", 0, 1, 2, 0, 0, 2, 1, n, Y}),
    row({"XYUV", 0, 1, 4, 0, 0, 1, 1, n, Y}),
    row({"VU24", 0, 1, 3, 0, 0, 1, 1, n, Y}),
    row({"AYUV", 0, 1, 4, 0, 0, 1, 1, A, Y}),
    row({"Y210", 0, 1, 4, 0, 0, 2, 1, n, Y}),
    row({"Y212", 0, 1, 4, 0, 0, 2, 1, n, Y}),
    row({"Y216", 0, 1, 4, 0, 0, 2, 1, n, Y}),
    row({"Y410", 0, 1, 4, 0, 0, 1, 1, A, Y}),
    row({"Y412", 0, 1, 8, 0, 0, 1, 1, A, Y}),
    row({"Y416", 0, 1, 8, 0, 0, 1, 1, A, Y}),
    row({"XV30", 0, 1, 4, 0, 0, 1, 1, n, Y}),
    row({"XV36", 0, 1, 8, 0, 0, 1, 1, n, Y}),
    row({"XV48", 0, 1, 8, 0, 0, 1, 1, n, Y}),
    row({"Y0L0", 0, 1, 8, 0, 0, 2, 2, A, Y, 2, 2}),
    row({"X0L0", 0, 1, 8, 0, 0, 2, 2, n, Y, 2, 2}),
    row({"Y0L2", 0, 1, 8, 0, 0, 2, 2, A, Y, 2, 2}),
    row({"X0L2", 0, 1, 8, 0, 0, 2, 2, n, Y, 2, 2}),
    row({"P010", 0, 2, 2, 4, 0, 2, 2, n, Y, 1, 1, 1, 1}),
    row({"P012", 0, 2, 2, 4, 0, 2, 2, n, Y, 1, 1, 1, 1}),
    row({"P016", 0, 2, 2, 4, 0, 2, 2, n, Y, 1, 1, 1, 1}),
    row({"P210", 0, 2, 2, 4, 0, 2, 1, n, Y, 1, 1, 1, 1}),
    row({"VU30", 0, 1, 0, 0, 0, 1, 1, n, Y}),
    row({"YU08", 0, 1, 0, 0, 0, 2, 2, n, Y}),
    row({"YU10", 0, 1, 0, 0, 0, 2, 2, n, Y}),
    row({"NV15", 0, 2, 5, 5, 0, 2, 2, n, Y, 4, 1, 2, 1}),
    row({"Q410", 0, 3, 2, 2, 2, 1, 1, n, Y}),
    row({"Q401", 0, 3, 2, 2, 2, 1, 1, n, Y}),
    row({"P030", 0, 2, 4, 8, 0, 2, 2, n, Y, 3, 1, 3, 1}),
};
// Fails the build when a row is added or lost without changing the count.
static_assert(sizeof(format_table) / sizeof(format_table[0]) == 103);

// Accepts null info and any plane number, so the getters below can answer 0 instead of reading
// past the arrays.
bool plane_ok(const drm_kms_format_info* info, int plane) { return info && plane >= 0 && plane < info->plane_count; }

}  // namespace

// Returns nullptr for an unknown code without any warning, which makes it the right check for
// codes that come straight from a client.
const drm_kms_format_info* drm_fourcc_lookup(u32 fourcc)
{
    for (const drm_kms_format_info& info : format_table)
        if (info.fourcc == fourcc)
            return &info;
    return nullptr;
}

// Warns on an unknown code, so it is meant for codes already checked. check_fb_cmd calls
// drm_fourcc_lookup first for that reason.
const drm_kms_format_info* drm_fourcc_to_format_info(u32 fourcc)
{
    const drm_kms_format_info* info = drm_fourcc_lookup(fourcc);
    if (!info)
        zuv_warn(fourcc_label, 304, taint_warn, nullptr);
    return info;
}

const drm_kms_format_info* drm_fb_cmd_format_info(drm_dev* dev, const drm_kms_fb_cmd* cmd)
{
    const drm_kms_config_funcs* funcs = dev->mode_config.funcs;
    // The driver hook may be absent or return null for formats it has nothing special to say
    // about; the table answers in both cases.
    const drm_kms_format_info* info = funcs && funcs->get_format_info ? funcs->get_format_info(cmd) : nullptr;
    return info ? info : drm_fourcc_to_format_info(cmd->pixel_format);
}

// Needs both numbers, as bpp alone is ambiguous: 32 with depth 24 is XRGB8888, with depth 32
// ARGB8888. Pairs not listed give 0, which callers must treat as an error.
u32 drm_legacy_bpp_depth_to_fourcc(u32 bpp, u32 depth)
{
    struct pair {
        u32 bpp;
        u32 depth;
        u32 fourcc;
    };
    static constexpr pair pairs[] = {
        {8, 8, DRM_FORMAT_C8},           {16, 15, DRM_FORMAT_XRGB1555},    {16, 16, DRM_FORMAT_RGB565},
        {24, 24, DRM_FORMAT_RGB888},     {32, 24, DRM_FORMAT_XRGB8888},    {32, 30, DRM_FORMAT_XRGB2101010},
        {32, 32, DRM_FORMAT_ARGB8888},
    };
    for (const pair& p : pairs)
        if (p.bpp == bpp && p.depth == depth)
            return p.fourcc;
    return 0;
}

u32 drm_device_legacy_fourcc(const drm_dev* dev, u32 bpp, u32 depth)
{
    u32 fourcc = drm_legacy_bpp_depth_to_fourcc(bpp, depth);
    // Only the 32 bpp, depth 30 pair depends on the device; other pairs map the same way
    // everywhere.
    if (fourcc == DRM_FORMAT_XRGB2101010 && dev->mode_config.prefer_xbgr_30bpp)
        fourcc = DRM_FORMAT_XBGR2101010;
    return fourcc;
}

u32 drm_format_block_width(const drm_kms_format_info* info, int plane)
{
    if (!plane_ok(info, plane))
        return 0;
    // A stored 0 means a block of 1, so a result of 0 always means a bad plane or null info.
    return info->block_width[plane] ? info->block_width[plane] : 1;
}

u32 drm_format_block_height(const drm_kms_format_info* info, int plane)
{
    if (!plane_ok(info, plane))
        return 0;
    return info->block_height[plane] ? info->block_height[plane] : 1;
}

// Smallest pitch in bytes for a line of width pixels, rounded up. For NV15 plane 0, width 1920
// gives 9600 / 4 = 2400, and width 1921 gives 9605 / 4 rounded up to 2402. The sums are 64-bit, so
// a width near the 32-bit limit does not wrap and the caller can test the result. A plane with 0
// bytes per block gives 0.
u64 drm_format_min_pitch(const drm_kms_format_info* info, int plane, u32 width)
{
    if (!plane_ok(info, plane))
        return 0;
    // Never 0 here: plane_ok has passed, so both getters return at least 1.
    u64 block = static_cast<u64>(drm_format_block_width(info, plane)) * drm_format_block_height(info, plane);
    u64 bytes = static_cast<u64>(width) * info->block_bytes[plane];
    return (bytes + block - 1) / block;
}

}  // namespace vmod
