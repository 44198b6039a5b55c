// Ownership of physical address ranges: a driver evicts whatever firmware
// or boot framebuffer driver registered a range before it takes the
// hardware over.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_driver_desc;
struct zuv_pci_dev;

// Registers [base, base + size) for a device whose parent is a platform
// device, until the parent's managed resources go. -EINVAL for any other
// device, -EBUSY when a registered range overlaps.
[[nodiscard]] int drm_aperture_acquire_managed(drm_dev* dev, u32 base, u32 size);
// Detaches the owners of every registered range that overlaps; 0.
int drm_aperture_evict_framebuffers(u32 base, u32 size, bool primary, const drm_driver_desc* driver);
// The same for every memory BAR of the device; 0.
int drm_aperture_evict_pci_bars(zuv_pci_dev* pdev);

}  // namespace vmod
