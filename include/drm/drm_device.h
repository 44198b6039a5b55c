// The DRM device record.
//
// So far only the part the mode-setting core reads: its mode configuration.
// The device proper (driver description, minors, features, vblank records)
// joins it with the DRM core.
#pragma once

#include <drm/drm_mode_config.h>

namespace vmod {

struct drm_dev {
    vmod::mode_config mode_config;
};

}  // namespace vmod
