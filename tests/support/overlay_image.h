// A put-image record of the video overlay: a 320x240 YUV 4:2:0 planar image
// of the object (Y stride 512, chroma 256, the planes one after the other)
// shown at (16, 16) on the CRTC at its own size.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_overlay.h"

namespace overlay_test {

inline vmod::drm_vyra_overlay_put_image yuv420_image(vmod::u32 handle, vmod::u32 crtc_id)
{
    using namespace vmod;
    drm_vyra_overlay_put_image p{};
    p.flags = VYRA_OVERLAY_ENABLE | VYRA_OVERLAY_YUV_PLANAR | VYRA_OVERLAY_YUV420;
    p.bo_handle = handle;
    p.stride_y = 512;
    p.stride_uv = 256;
    p.offset_u = 512 * 240;
    p.offset_v = 512 * 240 + 256 * 120;
    p.src_width = p.src_scan_width = 320;
    p.src_height = p.src_scan_height = 240;
    p.crtc_id = crtc_id;
    p.dst_x = p.dst_y = 16;
    p.dst_width = 320;
    p.dst_height = 240;
    return p;
}

}  // namespace overlay_test
