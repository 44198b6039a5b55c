// The DRM device record.
//
// So far only the parts the mode-setting core and the driver core touch: the
// mode configuration and the device's own feature mask. The device proper
// (driver description, minors, vblank records) joins it with the DRM core.
#pragma once

#include <drm/drm_mode_config.h>
#include <vantu/types.h>

namespace vmod {

// Feature bits, in both the device's mask and the driver description's.
inline constexpr u32 DRIVER_GEM = 0x1;
inline constexpr u32 DRIVER_MODESET = 0x2;
inline constexpr u32 DRIVER_ATOMIC = 0x10;

struct drm_dev {
    vmod::mode_config mode_config;
    u32 features;  // all ones at creation; a device without display clears some
};

}  // namespace vmod
