// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_atomic.h>
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_displayid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/string.h>

namespace vmod {

// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}
void drm_device_clients_hotplug(drm_dev*) {}

}  // namespace vmod
