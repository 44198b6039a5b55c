// The runtime's PCI devices.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_pci_dev;

// The first device after `from` (from the start when null) whose vendor and
// device match; 0xffffffff matches any.
zuv_pci_dev* pci_dev_find_by_id(u32 vendor, u32 device, zuv_pci_dev* from);
u32 zuv_pci_dev_class(const zuv_pci_dev* pdev);
void* zuv_pci_dev_drvdata(const zuv_pci_dev* pdev);

}  // namespace vmod
