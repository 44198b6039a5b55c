// The GTT of the oldest chipsets (graphics versions 2 to 5), programmed
// through the memory controller hub. One state for the whole module,
// shared by reference count.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct sg_list_table;
struct zuv_pci_dev;

// Entry types of the insert calls: user memory, uncached or cached.
inline constexpr u32 AGP_USER_MEMORY = 0x10000;
inline constexpr u32 AGP_USER_CACHED_MEMORY = 0x10001;

// Finds the chipset of the GPU (or, without one, by its PCI device) and
// makes the GTT ready: 1, or 0 for an unknown chipset or a failure. A
// second probe only takes a reference.
int intel_gtt_legacy_probe(zuv_pci_dev* bridge, zuv_pci_dev* gpu, zuv_pci_dev* dma_bridge);
// The GTT's size in bytes (entries x 4096), the aperture's bus address and
// the bytes of the GTT the aperture shows.
void intel_gtt_legacy_sizes(u64* total, u32* aperture_base, u32* mappable_end);
bool intel_gtt_legacy_enable();
// Entries count 4 KiB pages from GTT offset 0.
void intel_gtt_legacy_insert_page(u32 addr, u32 entry, u32 type);
void intel_gtt_legacy_insert_sg(sg_list_table* st, u32 first, u32 type);
// Points count entries at the scratch page.
void intel_gtt_legacy_clear_range(u32 first, u32 count);
void intel_gtt_flush_chipset_writes();
// Drops a reference; the last releases everything.
void intel_gtt_legacy_remove();

}  // namespace vmod
