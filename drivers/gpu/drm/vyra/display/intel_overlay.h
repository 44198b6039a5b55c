// The video overlay of the older GMCH displays: a scaler that shows a YUV
// image over one pipe, programmed through a register page that the render
// ring's overlay-flip commands load.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct video_overlay;
struct vyra_device;

// At the end of display initialisation and at unload.
void intel_overlay_setup(vyra_device* dev);
void intel_overlay_cleanup(vyra_device* dev);
// After a GPU reset: the overlay counts as off, the hardware is left alone.
void intel_overlay_reset(vyra_device* dev);

// Switches the overlay off (it also moves between CRTCs this way): 0 or a
// negative error.
[[nodiscard]] int intel_overlay_switch_off(video_overlay* overlay);

// VYRA_OVERLAY_PUT_IMAGE and VYRA_OVERLAY_ATTRS.
int intel_overlay_put_image_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int intel_overlay_attrs_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
