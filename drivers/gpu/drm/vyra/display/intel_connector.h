// The driver's connectors.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_connector;
struct drm_kms_mode;

// The ACPI device id of a connector, as the firmware's display lists name
// it.
u32 intel_connector_acpi_device_id(const drm_kms_connector* connector);

// The fixed mode of the connector's panel; none for outputs without one.
const drm_kms_mode* intel_connector_panel_fixed_mode(drm_kms_connector* connector);

}  // namespace vmod
