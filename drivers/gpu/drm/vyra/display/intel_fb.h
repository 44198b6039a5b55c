// Framebuffer helpers of the display that buffer creation needs.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// The largest stride in bytes that the primary plane of the first CRTC
// scans out for the format and modifier unrotated; 0 without a CRTC.
u32 intel_fb_stride_limit(vyra_device* dev, u32 fourcc, u64 modifier);
// The same, 0 on a device without display.
u32 intel_fb_stride_limit_checked(vyra_device* dev, u32 fourcc, u64 modifier);

}  // namespace vmod
