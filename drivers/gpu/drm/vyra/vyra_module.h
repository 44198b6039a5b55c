// The driver's module init and its parameters.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;

// Runs the driver's init functions and registers the PCI driver, so that the
// GPU is probed and the driver loaded before it returns.
int vyra_module_init();

// What the host integration's post-probe hook prints of the probed device.
struct vyra_probe_summary {
    u32 platform;
    s32 graphics_ver;
    s32 pch_type;
    bool has_opregion;
};
vyra_probe_summary vyra_device_probe_summary(drm_dev* dev);

}  // namespace vmod
