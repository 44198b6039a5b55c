// Display modes: the mode record every source of timings fills and every
// consumer reads, its copies, comparison and validation, the order of a
// connector's mode list, CVT and GTF timings, the DMT table, the 68-byte
// record user space exchanges, and command-line mode strings.
//
// Modes are allocated zero-filled and owned by whichever list or state holds
// them. Lists link modes through `head`; copying a mode never copies it.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;
struct drm_kms_display_info;

// Mode flags.
inline constexpr u32 DRM_MODE_FLAG_PHSYNC = 0x1;
inline constexpr u32 DRM_MODE_FLAG_NHSYNC = 0x2;
inline constexpr u32 DRM_MODE_FLAG_PVSYNC = 0x4;
inline constexpr u32 DRM_MODE_FLAG_NVSYNC = 0x8;
inline constexpr u32 DRM_MODE_FLAG_INTERLACE = 0x10;
inline constexpr u32 DRM_MODE_FLAG_DBLSCAN = 0x20;
inline constexpr u32 DRM_MODE_FLAG_CSYNC = 0x40;
inline constexpr u32 DRM_MODE_FLAG_PCSYNC = 0x80;
inline constexpr u32 DRM_MODE_FLAG_NCSYNC = 0x100;
inline constexpr u32 DRM_MODE_FLAG_HSKEW = 0x200;
inline constexpr u32 DRM_MODE_FLAG_BCAST = 0x400;
inline constexpr u32 DRM_MODE_FLAG_PIXMUX = 0x800;
inline constexpr u32 DRM_MODE_FLAG_DBLCLK = 0x1000;
inline constexpr u32 DRM_MODE_FLAG_CLKDIV2 = 0x2000;
// Stereo layouts: a layout number in bits 14-18.
inline constexpr u32 DRM_MODE_FLAG_3D_SHIFT = 14;
inline constexpr u32 DRM_MODE_FLAG_3D_MASK = 0x1fu << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_FRAME_PACKING = 1u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_FIELD_ALTERNATIVE = 2u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_LINE_ALTERNATIVE = 3u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_SIDE_BY_SIDE_FULL = 4u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_L_DEPTH = 5u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_L_DEPTH_GFX_GFX_DEPTH = 6u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_TOP_AND_BOTTOM = 7u << DRM_MODE_FLAG_3D_SHIFT;
inline constexpr u32 DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF = 8u << DRM_MODE_FLAG_3D_SHIFT;
// Every flag a valid mode may carry (no broadcast, no pixel multiplex).
inline constexpr u32 DRM_MODE_FLAG_ALL = 0x7f3ff;
// The picture aspect as the user record carries it in its flags.
inline constexpr u32 DRM_MODE_FLAG_PIC_AR_SHIFT = 19;
inline constexpr u32 DRM_MODE_FLAG_PIC_AR_MASK = 0xfu << DRM_MODE_FLAG_PIC_AR_SHIFT;

// Mode type bits.
inline constexpr u32 DRM_MODE_TYPE_PREFERRED = 0x08;
inline constexpr u32 DRM_MODE_TYPE_USERDEF = 0x20;
inline constexpr u32 DRM_MODE_TYPE_DRIVER = 0x40;
inline constexpr u32 DRM_MODE_TYPE_ALL = 0x68;

// Picture aspects.
inline constexpr int DRM_MODE_PICTURE_ASPECT_NONE = 0;
inline constexpr int DRM_MODE_PICTURE_ASPECT_4_3 = 1;
inline constexpr int DRM_MODE_PICTURE_ASPECT_16_9 = 2;
inline constexpr int DRM_MODE_PICTURE_ASPECT_64_27 = 3;
inline constexpr int DRM_MODE_PICTURE_ASPECT_256_135 = 4;

// Validation results; drm_mode_status_text names them.
enum drm_mode_status : int {
    MODE_STALE = -3,
    MODE_BAD = -2,
    MODE_ERROR = -1,
    MODE_OK = 0,
    MODE_HSYNC,
    MODE_VSYNC,
    MODE_H_ILLEGAL,
    MODE_V_ILLEGAL,
    MODE_BAD_WIDTH,
    MODE_NOMODE,
    MODE_NO_INTERLACE,
    MODE_NO_DBLESCAN,
    MODE_NO_VSCAN,
    MODE_MEM,
    MODE_VIRTUAL_X,
    MODE_VIRTUAL_Y,
    MODE_MEM_VIRT,
    MODE_NOCLOCK,
    MODE_CLOCK_HIGH,
    MODE_CLOCK_LOW,
    MODE_CLOCK_RANGE,
    MODE_BAD_HVALUE,
    MODE_BAD_VVALUE,
    MODE_BAD_VSCAN,
    MODE_HSYNC_NARROW,
    MODE_HSYNC_WIDE,
    MODE_HBLANK_NARROW,
    MODE_HBLANK_WIDE,
    MODE_VSYNC_NARROW,
    MODE_VSYNC_WIDE,
    MODE_VBLANK_NARROW,
    MODE_VBLANK_WIDE,
    MODE_PANEL,
    MODE_INTERLACE_WIDTH,
    MODE_ONE_WIDTH,
    MODE_ONE_HEIGHT,
    MODE_ONE_SIZE,
    MODE_NO_REDUCED,
    MODE_NO_STEREO,
    MODE_NO_420,
};
static_assert(MODE_NO_420 == 36);

// Adjustments of drm_mode_compute_crtc_timings.
inline constexpr u32 CRTC_INTERLACE_HALVE_V = 0x1;
inline constexpr u32 CRTC_STEREO_DOUBLE = 0x2;
inline constexpr u32 CRTC_NO_DBLSCAN = 0x4;
inline constexpr u32 CRTC_NO_VSCAN = 0x8;

// What drm_mode_equal_by_flags compares.
inline constexpr u32 DRM_MODE_MATCH_TIMINGS = 0x1;
inline constexpr u32 DRM_MODE_MATCH_CLOCK = 0x2;
inline constexpr u32 DRM_MODE_MATCH_FLAGS = 0x4;
inline constexpr u32 DRM_MODE_MATCH_3D_FLAGS = 0x8;
inline constexpr u32 DRM_MODE_MATCH_ASPECT_RATIO = 0x10;

inline constexpr usize DRM_DISPLAY_MODE_LEN = 32;

struct drm_kms_mode {
    int clock;  // kHz
    u16 hdisplay;
    u16 hsync_start;
    u16 hsync_end;
    u16 htotal;
    u16 hskew;
    u16 vdisplay;
    u16 vsync_start;
    u16 vsync_end;
    u16 vtotal;
    u16 vscan;  // line repeat count; above 1 multiplies the vertical timings
    u32 flags;

    // The timings as the CRTC is programmed (drm_mode_compute_crtc_timings).
    int crtc_clock;
    u16 crtc_hdisplay;
    u16 crtc_hblank_start;
    u16 crtc_hblank_end;
    u16 crtc_hsync_start;
    u16 crtc_hsync_end;
    u16 crtc_htotal;
    u16 crtc_hskew;
    u16 crtc_vdisplay;
    u16 crtc_vblank_start;
    u16 crtc_vblank_end;
    u16 crtc_vsync_start;
    u16 crtc_vsync_end;
    u16 crtc_vtotal;

    u16 width_mm;
    u16 height_mm;
    u8 type;
    bool user_visible;
    list_head head;
    char name[DRM_DISPLAY_MODE_LEN];
    int status;
    int picture_aspect;
};

// Short names of the sync and interlace flags for the rows of those tables
// (a table's file takes them with a using-directive).
namespace drm_mode_table_flags {
inline constexpr u32 ph = DRM_MODE_FLAG_PHSYNC;
inline constexpr u32 nh = DRM_MODE_FLAG_NHSYNC;
inline constexpr u32 pv = DRM_MODE_FLAG_PVSYNC;
inline constexpr u32 nv = DRM_MODE_FLAG_NVSYNC;
inline constexpr u32 il = DRM_MODE_FLAG_INTERLACE;
}  // namespace drm_mode_table_flags

// A mode of a built-in timing table: driver-made and named "WxH", with an
// "i" when interlaced.
constexpr drm_kms_mode drm_mode_table_entry(int clock, u16 hdisplay, u16 hsync_start, u16 hsync_end, u16 htotal,
                                            u16 vdisplay, u16 vsync_start, u16 vsync_end, u16 vtotal, u32 flags)
{
    drm_kms_mode m{};
    m.clock = clock;
    m.hdisplay = hdisplay;
    m.hsync_start = hsync_start;
    m.hsync_end = hsync_end;
    m.htotal = htotal;
    m.vdisplay = vdisplay;
    m.vsync_start = vsync_start;
    m.vsync_end = vsync_end;
    m.vtotal = vtotal;
    m.flags = flags;
    m.type = DRM_MODE_TYPE_DRIVER;
    char* p = m.name;
    const int sides[] = {hdisplay, vdisplay};
    for (int i = 0; i < 2; i++) {
        if (i)
            *p++ = 'x';
        char digits[8] = {};
        int n = 0;
        int value = sides[i];
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (n)
            *p++ = digits[--n];
    }
    if (flags & DRM_MODE_FLAG_INTERLACE)
        *p = 'i';
    return m;
}

// The mode record of user space (connector and CRTC queries, mode blobs).
struct drm_kms_mode_info {
    u32 clock;
    u16 hdisplay;
    u16 hsync_start;
    u16 hsync_end;
    u16 htotal;
    u16 hskew;
    u16 vdisplay;
    u16 vsync_start;
    u16 vsync_end;
    u16 vtotal;
    u16 vscan;
    u32 vrefresh;
    u32 flags;  // mode flags and the picture aspect
    u32 type;
    char name[DRM_DISPLAY_MODE_LEN];
};
VMOD_CHECK_OFFSET(drm_kms_mode_info, clock, 0);
VMOD_CHECK_OFFSET(drm_kms_mode_info, hdisplay, 4);
VMOD_CHECK_OFFSET(drm_kms_mode_info, hskew, 12);
VMOD_CHECK_OFFSET(drm_kms_mode_info, vdisplay, 14);
VMOD_CHECK_OFFSET(drm_kms_mode_info, vscan, 22);
VMOD_CHECK_OFFSET(drm_kms_mode_info, vrefresh, 24);
VMOD_CHECK_OFFSET(drm_kms_mode_info, flags, 28);
VMOD_CHECK_OFFSET(drm_kms_mode_info, type, 32);
VMOD_CHECK_OFFSET(drm_kms_mode_info, name, 36);
VMOD_CHECK_SIZE(drm_kms_mode_info, 68);

// Forced connector states of a command-line mode.
inline constexpr int DRM_FORCE_UNSPECIFIED = 0;
inline constexpr int DRM_FORCE_OFF = 1;
inline constexpr int DRM_FORCE_ON = 2;
inline constexpr int DRM_FORCE_ON_DIGITAL = 3;

// Rotation and reflection bits.
inline constexpr u32 DRM_MODE_ROTATE_0 = 0x1;
inline constexpr u32 DRM_MODE_ROTATE_90 = 0x2;
inline constexpr u32 DRM_MODE_ROTATE_180 = 0x4;
inline constexpr u32 DRM_MODE_ROTATE_270 = 0x8;
inline constexpr u32 DRM_MODE_ROTATE_MASK = 0xf;
inline constexpr u32 DRM_MODE_REFLECT_X = 0x10;
inline constexpr u32 DRM_MODE_REFLECT_Y = 0x20;

// Panel orientations.
inline constexpr int DRM_MODE_PANEL_ORIENTATION_UNKNOWN = -1;
inline constexpr int DRM_MODE_PANEL_ORIENTATION_NORMAL = 0;
inline constexpr int DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP = 1;
inline constexpr int DRM_MODE_PANEL_ORIENTATION_LEFT_UP = 2;
inline constexpr int DRM_MODE_PANEL_ORIENTATION_RIGHT_UP = 3;

// A parsed command-line mode string.
struct drm_kms_cmdline_mode {
    char name[DRM_DISPLAY_MODE_LEN];  // a named mode ("NTSC", "PAL")
    bool specified;
    bool refresh_specified;
    bool depth_specified;
    int width;
    int height;
    int depth;
    int refresh_hz;
    bool reduced_blanking;
    bool interlaced;
    bool use_cvt;
    bool with_margins;
    int force_state;
    u32 rotation;
    int orientation;
    int margin_bottom;
    int margin_left;
    int margin_right;
    int margin_top;
};

// Allocation and copies.
drm_kms_mode* drm_mode_alloc(drm_dev* dev);
void drm_mode_free(drm_dev* dev, drm_kms_mode* mode);
drm_kms_mode* drm_mode_duplicate(drm_dev* dev, const drm_kms_mode* mode);
void drm_mode_copy_keep_head(drm_kms_mode* dst, const drm_kms_mode* src);

// Appends to the connector's probed list; the caller holds mode_config.mutex.
void drm_connector_add_probed_mode(drm_kms_connector* connector, drm_kms_mode* mode);

void drm_mode_make_name(drm_kms_mode* mode);
int drm_mode_refresh_hz(const drm_kms_mode* mode);
void drm_mode_log_modeline(const drm_kms_mode* mode);
void drm_mode_compute_crtc_timings(drm_kms_mode* mode, u32 adjust);
void drm_mode_active_size(const drm_kms_mode* mode, int* width, int* height);

// Comparison.
bool drm_mode_equal_by_flags(const drm_kms_mode* a, const drm_kms_mode* b, u32 criteria);
bool drm_mode_identical(const drm_kms_mode* a, const drm_kms_mode* b);
bool drm_mode_same_no_clock(const drm_kms_mode* a, const drm_kms_mode* b);
bool drm_mode_same_no_clock_no_stereo(const drm_kms_mode* a, const drm_kms_mode* b);
// The reduced-blanking shape: 160 pixels of blanking, the sync 32 pixels
// wide ending 80 after the active area, vertical sync 3 lines after it.
bool drm_mode_is_reduced_shape(const drm_kms_mode* mode);

// Validation.
[[nodiscard]] drm_mode_status drm_mode_check(drm_dev* dev, const drm_kms_mode* mode);
[[nodiscard]] drm_mode_status drm_mode_check_size(const drm_kms_mode* mode, int max_width, int max_height);
[[nodiscard]] drm_mode_status drm_mode_check_ycbcr420(const drm_kms_mode* mode, const drm_kms_connector* connector);
const char* drm_mode_status_text(int status);
bool drm_mode_ycbcr420_only(const drm_kms_display_info* info, const drm_kms_mode* mode);
bool drm_mode_ycbcr420_also(const drm_kms_display_info* info, const drm_kms_mode* mode);
bool drm_mode_ycbcr420_any(const drm_kms_display_info* info, const drm_kms_mode* mode);

// Mode lists.
void drm_mode_list_prune(drm_dev* dev, list_head* list, bool verbose);
// Positive when b belongs before a: preferred first, then larger, then
// higher refresh, then higher clock.
int drm_mode_sort_order(void* priv, const list_head* a, const list_head* b);
void drm_mode_list_sort(list_head* list);
// Moves the probed list into the kept list; the caller holds mode_config.mutex.
void drm_connector_merge_probed_modes(drm_kms_connector* connector);

// Generated timings; null for a zero size, an impossible refresh or when
// memory is short.
drm_kms_mode* drm_mode_make_cvt(drm_dev* dev, int width, int height, int refresh, bool reduced, bool interlaced,
                                bool margins);
drm_kms_mode* drm_mode_make_gtf(drm_dev* dev, int width, int height, int refresh, bool interlaced, bool margins);
drm_kms_mode* drm_mode_make_gtf_custom(drm_dev* dev, int width, int height, int refresh, bool interlaced, bool margins,
                                       int m, int c2, int k, int j2);
void drm_mode_fix_1366(drm_kms_mode* mode);

// The VESA DMT table.
inline constexpr u32 drm_dmt_mode_count = 88;
extern const drm_kms_mode drm_dmt_modes[drm_dmt_mode_count];
drm_kms_mode* drm_dmt_mode_find(drm_dev* dev, int width, int height, int refresh, bool reduced);
// The table's row drm_dmt_mode_find copies, or null.
const drm_kms_mode* drm_dmt_mode_lookup(int width, int height, int refresh, bool reduced);
int drm_connector_add_dmt_modes(drm_kms_connector* connector, int max_width, int max_height);

// Command-line modes.
[[nodiscard]] bool drm_cmdline_mode_parse(const char* option, const drm_kms_connector* connector,
                                          drm_kms_cmdline_mode* mode);
drm_kms_mode* drm_mode_from_cmdline(drm_dev* dev, const drm_kms_cmdline_mode* cmd);

// The user record. Both take records already copied into the kernel.
void drm_mode_to_user(drm_kms_mode_info* out, const drm_kms_mode* in);
[[nodiscard]] int drm_mode_from_user(drm_dev* dev, drm_kms_mode* out, const drm_kms_mode_info* in);

}  // namespace vmod
