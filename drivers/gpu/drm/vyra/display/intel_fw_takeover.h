// What the driver starts with: the framebuffer the firmware left on each
// lit pipe becomes a driver framebuffer on the same stolen memory, and the
// firmware's watermarks are replaced by computed ones before the first
// commit. Both run in display init without GEM, after the hardware readout.
#pragma once

namespace vmod {

struct vyra_device;

// Per active CRTC: take over the firmware's framebuffer (or share another
// pipe's at the same base), else switch the primary plane off.
void intel_firmware_fb_takeover(vyra_device* dev);
// Non-GMCH displays with final-watermark programming only.
void intel_watermarks_sanitise(vyra_device* dev);

}  // namespace vmod
