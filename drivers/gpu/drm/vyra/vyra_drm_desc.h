// The driver as the DRM core sees it: its description record and the
// per-client and release hooks the record names.
#pragma once

#include <drm/drm_drv.h>

namespace vmod {

struct drm_file_priv;

extern const drm_driver_desc vyra_drm_driver_desc;

// The driver's per-client record; -ENOMEM, or the context set-up's error.
int vyra_client_open(drm_dev* dev, drm_file_priv* file);
void vyra_client_close(drm_dev* dev, drm_file_priv* file);
// Does nothing.
void vyra_last_client_closed(drm_dev* dev);
// The first step of the device's final release.
void vyra_driver_final_release(drm_dev* dev);

}  // namespace vmod
