// The driver's device once the module has loaded on a machine.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/pci.h>

// The GPU at 0:2.0 with the driver bound to it, or null.
inline vmod::vyra_device* loaded_vyra_device()
{
    vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, 2 << 3);
    return pdev ? static_cast<vmod::vyra_device*>(vmod::pci_get_drvdata(pdev)) : nullptr;
}
