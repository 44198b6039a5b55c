// What the EDID sources share inside the graphics core: the CEA-861 and
// HDMI video format tables with their matching, for the mode parser.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

// A video format: its VIC, its timings and both of its clocks (59.94
// against 60 Hz and kin; equal when the refresh is not a multiple of 6),
// with the pixel periods in picoseconds that clocks are compared by.
struct video_format {
    u8 vic;
    drm_kms_mode mode;
    int alt_clock;
    u32 period_ps[2];
};

const video_format* cea_format_of_vic(u8 vic);
const video_format* hdmi_format_of_vic(u8 vic);

// The first format whose timings and flags the mode has (and its picture
// aspect when the mode has one; the 240- and 288-line formats also with
// their longer vertical front porches) at one of the format's clocks: the
// same pixel period when tolerance_khz is negative, else within
// tolerance_khz.
const video_format* cea_format_match(const drm_kms_mode* mode, int tolerance_khz);
const video_format* hdmi_format_match(const drm_kms_mode* mode, int tolerance_khz);

}  // namespace vmod
