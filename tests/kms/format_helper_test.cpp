// Software format conversion of framebuffer rectangles: each conversion's
// pixel arithmetic on known colours, that only the clip is read and only
// clip-sized lines are written at the destination pitch, the byte swaps,
// and which format pairs the blit accepts.
#include "drm-core/drm_core_support.h"

#include <drm/drm_format_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_rect.h>

#include <cstring>
#include <vector>

using namespace vmod;

using FormatHelper = DrmCoreTest;

namespace {

// Each line holds 5 x 4 = 20 bytes of pixels and 4 of padding. Code that stepped by width instead
// of pitch would drift by 4 bytes a line and read wrong pixels.
constexpr u32 fh_w = 5, fh_h = 4, fh_pitch = 6 * 4;  // a padded source
constexpr u8 fh_guard = 0xee;

// Pixel (x, y) of the source: distinct colours with all channels in play.
u32 fh_pixel(u32 x, u32 y) { return 0xff000000u | (x * 40 + 7) << 16 | (y * 60 + 3) << 8 | (x * 16 + y * 4 + 1); }

// Pixel memory together with a framebuffer that describes it. The framebuffer holds no pointer to
// the bytes here, so callers pass both. Fields the constructor does not set stay zero.
struct fh_source {
    // The fill survives in the line padding, so a conversion that reads past a line's pixels picks
    // up 0xaa bytes.
    std::vector<u8> bytes = std::vector<u8>(fh_pitch * fh_h, 0xaa);
    drm_kms_framebuffer fb{};

    // The fourcc labels the framebuffer and does not change the pixel values, so sources of
    // different formats hold identical bytes.
    explicit fh_source(u32 fourcc)
    {
        fb.format = drm_fourcc_lookup(fourcc);
        fb.width = fh_w;
        fb.height = fh_h;
        fb.pitches[0] = fh_pitch;
        for (u32 y = 0; y < fh_h; y++)
            for (u32 x = 0; x < fh_w; x++) {
                u32 p = fh_pixel(x, y);
                std::memcpy(&bytes[y * fh_pitch + x * 4], &p, 4);
            }
    }
};

// The expected RGB565 value, worked out apart from the code under test. Low bits are cut off, not
// rounded: 0x102030 gives 2, 8 and 6, packed as 0x1106.
u16 fh_rgb565(u32 p)
{
    u32 r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return static_cast<u16>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

}  // namespace

// Runs every conversion on the same clip and rebuilds the expected lines pixel by pixel. Adding a
// conversion takes one table row with a call and a one-pixel expectation.
TEST_F(FormatHelper, ConversionsOfAClipAtTheDestinationPitch)
{
    run_core([&] {
        fh_source src(DRM_FORMAT_XRGB8888);
        // The right and bottom edges are exclusive. The clip starts away from the origin, so its
        // first pixel lies at source byte 1 x 24 + 1 x 4 = 28 and a missing offset shows at once.
        const drm_kms_rect clip = {1, 1, 4, 3};  // 3 x 2
        struct conv {
            const char* name;
            u32 bpp;          // destination bytes per pixel
            u32 dst_pitch;    // 0: packed
            // Takes the destination and its pitch. Packed rows ignore the pitch, and the row whose
            // function gives no result returns 0 itself, so one check fits them all.
            std::function<int(void*, u32)> run;
            std::function<std::vector<u8>(u32)> want;  // of one source pixel
        };
        // Copies a value's bytes in memory order, so expectations compare directly with what was
        // written.
        auto bytes_of = [](const void* p, size_t n) {
            const u8* b = static_cast<const u8*>(p);
            return std::vector<u8>(b, b + n);
        };
        // The pitches 16, 11 and 13 exceed line lengths of 6, 9 and 12 bytes, leaving 10, 2 and 1
        // bytes that must stay untouched. The two swap rows expect the same bytes whether or not
        // the source is taken as cached.
        const conv convs[] = {
            {"rgb565", 2, 0, [&](void* d, u32) { return drm_fmt_xrgb8888_to_rgb565(d, src.bytes.data(), &src.fb, &clip, false); },
             [&](u32 p) { u16 v = fh_rgb565(p); return bytes_of(&v, 2); }},
            {"rgb565 swapped at pitch 16", 2, 16,
             [&](void* d, u32 pitch) {
                 return drm_fmt_xrgb8888_to_rgb565_to_dst(d, pitch, src.bytes.data(), &src.fb, &clip, true);
             },
             [&](u32 p) { u16 v = __builtin_bswap16(fh_rgb565(p)); return bytes_of(&v, 2); }},
            {"rgb888 at pitch 11", 3, 11,
             [&](void* d, u32 pitch) { return drm_fmt_xrgb8888_to_rgb888_to_dst(d, pitch, src.bytes.data(), &src.fb, &clip); },
             [&](u32 p) { return std::vector<u8>{u8(p), u8(p >> 8), u8(p >> 16)}; }},
            {"gray8", 1, 0, [&](void* d, u32) { return drm_fmt_xrgb8888_to_gray8(d, src.bytes.data(), &src.fb, &clip); },
             [&](u32 p) {
                 u32 r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                 // Integer weights of 3, 6 and 1 tenths, rounded down. The clip's first pixel has
                 // r 47, g 63, b 21: (141 + 378 + 21) / 10 = 54.
                 return std::vector<u8>{u8((3 * r + 6 * g + b) / 10)};
             }},
            {"copy at pitch 13", 4, 13,
             [&](void* d, u32 pitch) { drm_fmt_copy_clip_to_dst(d, pitch, src.bytes.data(), &src.fb, &clip); return 0; },
             [&](u32 p) { return bytes_of(&p, 4); }},
            {"swap bytes", 4, 0, [&](void* d, u32) { return drm_fmt_swap_bytes(d, src.bytes.data(), &src.fb, &clip, false); },
             [&](u32 p) { u32 v = __builtin_bswap32(p); return bytes_of(&v, 4); }},
            {"swap bytes, cached source", 4, 0,
             [&](void* d, u32) { return drm_fmt_swap_bytes(d, src.bytes.data(), &src.fb, &clip, true); },
             [&](u32 p) { u32 v = __builtin_bswap32(p); return bytes_of(&v, 4); }},
        };
        for (const conv& c : convs) {
            SCOPED_TRACE(c.name);
            const u32 line = 3 * c.bpp;
            const u32 pitch = c.dst_pitch ? c.dst_pitch : line;
            // Two lines and 8 spare bytes, all set to the guard value, so a write past the last
            // line is seen without leaving the vector.
            std::vector<u8> dst(pitch * 2 + 8, fh_guard);
            ASSERT_EQ(c.run(dst.data(), pitch), 0);
            for (u32 y = 0; y < 2; y++) {
                std::vector<u8> want;
                for (u32 x = 0; x < 3; x++) {
                    // Destination pixel 0,0 comes from the clip's corner, not the framebuffer's.
                    std::vector<u8> px = c.want(fh_pixel(clip.x1 + x, clip.y1 + y));
                    want.insert(want.end(), px.begin(), px.end());
                }
                EXPECT_EQ(std::vector<u8>(dst.begin() + y * pitch, dst.begin() + y * pitch + line), want) << "line " << y;
                // Padding between lines and after the last line untouched.
                size_t pad_end = y == 1 ? dst.size() : (y + 1) * pitch;
                for (size_t i = y * pitch + line; i < pad_end; i++)
                    EXPECT_EQ(dst[i], fh_guard) << "byte " << i;
            }
        }
    });
}

// Tests one line without framebuffer or clip, with values on the edges of what each channel keeps.
TEST_F(FormatHelper, LineConverterPacksTheTopBitsOfEachChannel)
{
    run_core([&] {
        // 0x0007fc00 loses its red of 7, below the 5-bit cut, and keeps green 0xfc as 63, giving
        // 0x07e0. 0x00070307 has nothing but dropped bits and becomes 0. The first and last values
        // differ in the top byte, which has no effect.
        const u32 src[] = {0x00ffffff, 0x00000000, 0x00f80000, 0x0007fc00, 0x000000f8, 0x00070307, 0xff102030};
        const u16 want[] = {0xffff, 0x0000, 0xf800, 0x07e0, 0x001f, 0x0000, 0x1106};
        u16 out[7];
        drm_fmt_xrgb8888_line_to_rgb565(out, src, 7, false);
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(out[i], want[i]) << std::hex << src[i];
        // The swap applies to the finished 16-bit value: 0xf800 becomes 0x00f8.
        drm_fmt_xrgb8888_line_to_rgb565(out, src, 7, true);
        EXPECT_EQ(out[2], 0x00f8);
    });
}

// The pairs are not symmetric: an XRGB source converts to RGB565, an ARGB source does not, and
// XBGR is refused although its pixels have the same size.
TEST_F(FormatHelper, BlitAcceptsSameFormatAndXrgbConversionsOnly)
{
    run_core([&] {
        struct {
            u32 src, dst;
            int want;
        } const pairs[] = {
            {DRM_FORMAT_XRGB8888, DRM_FORMAT_XRGB8888, 0}, {DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888, 0},
            {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, 0}, {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565, 0},
            {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888, 0},   {DRM_FORMAT_ARGB8888, DRM_FORMAT_RGB565, -EINVAL},
            {DRM_FORMAT_XRGB8888, DRM_FORMAT_XBGR8888, -EINVAL},
        };
        for (auto& p : pairs) {
            fh_source src(p.src);
            // Sized for 4-byte pixels, the largest destination in the table, so the 2- and 3-byte
            // formats fit as well.
            std::vector<u8> dst(fh_w * 4 * fh_h, 0);
            const drm_kms_format_info* dinfo = drm_fourcc_lookup(p.dst);
            // A packed destination of 20, 15 or 10 bytes a line against the source's 24, so the
            // blit has to step the two separately.
            u32 pitch = fh_w * dinfo->block_bytes[0];
            EXPECT_EQ(drm_fmt_blit_to_dst(dst.data(), pitch, p.dst, src.bytes.data(), &src.fb), p.want)
                << std::hex << p.src << " -> " << p.dst;
            // Pixels are compared where the destination has 4 bytes, as the value must then come
            // through unchanged. For the smaller formats this test checks the return code.
            if (p.want == 0 && dinfo->block_bytes[0] == 4) {
                u32 last;
                // The last pixel sits at byte 3 x 20 + 16 = 76. It is right only if the last line
                // was reached with both pitches applied.
                std::memcpy(&last, &dst[(fh_h - 1) * pitch + (fh_w - 1) * 4], 4);
                EXPECT_EQ(last, fh_pixel(fh_w - 1, fh_h - 1)) << "the whole framebuffer";
            }
        }
    });
}
