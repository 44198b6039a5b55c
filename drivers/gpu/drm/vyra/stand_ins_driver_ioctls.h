// Handlers of driver ioctl rows whose own code has not landed yet.
#pragma once

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// -ENODEV: the feature the row serves is not built.
int vyra_ioctl_stand_in(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
