// The driver's connectors.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_connector;

// The ACPI device id of a connector, as the firmware's display lists name
// it.
u32 intel_connector_acpi_device_id(const drm_kms_connector* connector);

}  // namespace vmod
