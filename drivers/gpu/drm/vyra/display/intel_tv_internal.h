// The integrated TV output's records, its format table and the mode
// arithmetic, shared by the output and the tests.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_atomic.h>

namespace vmod {

struct drm_kms_mode;

struct tv_video_levels {
    u16 blank, black;
    u8 burst;
};

// Twelve coefficients, two per register, the first in bits 31:16.
struct tv_color_conversion {
    u16 coeff[12];
};

inline constexpr u8 TV_FORMAT_PROGRESSIVE = 1u << 0;
inline constexpr u8 TV_FORMAT_TRILEVEL = 1u << 1;
inline constexpr u8 TV_FORMAT_COMPONENT_ONLY = 1u << 2;
inline constexpr u32 TV_FILTER_WORDS = 206;
// Words per horizontal and per vertical filter bank.
inline constexpr u32 TV_H_FILTER_WORDS = 60, TV_V_FILTER_WORDS = 43;

struct intel_tv_format {
    const char* name;
    u32 clock;     // kHz; the pipe's port clock too
    u16 refresh;   // mHz
    u8 oversample;
    u8 hsync_end;
    u16 hblank_start, hblank_end, htotal;
    u8 flags;  // TV_FORMAT_*
    u8 vsync_start_f1, vsync_start_f2, vsync_len;
    bool veq_ena;
    u8 veq_start_f1, veq_start_f2, veq_len;
    u8 vi_end_f1, vi_end_f2;
    u16 nbr_end;
    bool burst_ena;
    u8 hburst_start, hburst_len;
    struct {
        u8 start;
        u16 end;
    } vburst[4];
    u16 dda2_size, dda3_size;
    u8 dda1_inc;
    u16 dda2_inc, dda3_inc;
    u32 sc_reset;  // in register position
    bool pal_burst;
    const tv_video_levels* composite_levels;
    const tv_video_levels* svideo_levels;
    const tv_color_conversion* composite_color;
    const tv_color_conversion* svideo_color;
    const u32* filter_table;
};

inline constexpr u32 TV_FORMAT_COUNT = 15;
extern const intel_tv_format intel_tv_format_table[TV_FORMAT_COUNT];
// Component output's fixed levels and conversions (standard and high
// definition).
extern const tv_video_levels tv_component_levels;
extern const tv_color_conversion tv_sdtv_csc_yprpb;
extern const tv_color_conversion tv_hdtv_csc_yprpb;

inline bool tv_format_progressive(const intel_tv_format* f) { return f->flags & TV_FORMAT_PROGRESSIVE; }
// The active lines of a format (both fields when interlaced).
inline int tv_format_vdisplay(const intel_tv_format* f)
{
    return tv_format_progressive(f) ? f->nbr_end + 1 : 2 * f->nbr_end + 2;
}

// The desktop sizes the connector offers.
struct tv_input_size {
    u16 w, h;
};
inline constexpr tv_input_size intel_tv_input_sizes[] = {
    {640, 480}, {800, 600}, {1024, 768}, {1280, 1024}, {848, 480}, {1280, 720}, {1920, 1080},
};

// The encoder: the connection type last detected (a DRM connector type:
// composite, S-video or component; 0 before the first detection).
struct intel_tv_device {
    intel_encoder base;
    int type;
};

// The connector state: the core's TV part holds the user's margins and
// the format index; the compute step adds the vertical margins it uses.
struct tv_connector_state {
    drm_kms_connector_state base;
    u16 top, bottom;
    bool bypass_vfilter;
};
static_assert(sizeof(tv_connector_state) <= sizeof(digital_connector_state),
              "the TV state lives in the connector's digital state allocation");

void intel_tv_format_to_mode(drm_kms_mode* mode, const intel_tv_format* format);
// The connection the DAC's sense bits name: a DRM connector type
// (composite, S-video, component), or -1 when they name none.
int intel_tv_sense_type(u32 dac);
void intel_tv_scale_horizontal(drm_kms_mode* mode, int hdisplay, int left, int right);
void intel_tv_scale_vertical(drm_kms_mode* mode, int vdisplay, int top, int bottom);

}  // namespace vmod
