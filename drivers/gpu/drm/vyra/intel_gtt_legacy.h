// The graphics translation table of the oldest chipsets (i810 to Ironlake),
// which the memory controller hub (GMCH) owns: chipset detection by the
// GPU's PCI id, the register and table mappings, table, aperture and stolen
// sizes, the chipset's write flush, and page-table entry writes.
//
// Generations here are the chipset's own: 1 i810/i815, 2 i830 to i865,
// 3 915/945/G33/Pineview, 4 i965, 5 G4x and Ironlake (one above the GPU's
// graphics version from G4x on). The state is one per module, shared by a
// reference count: every successful probe needs one remove.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct sg_list_table;
struct zuv_pci_dev;

// Memory types of a page-table entry write.
inline constexpr u32 INTEL_GTT_MEM_NORMAL = 0;         // plain memory
inline constexpr u32 INTEL_GTT_MEM_DCACHE = 1;         // i810 dedicated video memory (local bit)
inline constexpr u32 INTEL_GTT_MEM_PHYSICAL = 2;       // physically contiguous memory
inline constexpr u32 INTEL_GTT_MEM_USER = 1u << 16;    // user memory, uncached
inline constexpr u32 INTEL_GTT_MEM_USER_CACHED = INTEL_GTT_MEM_USER | 1;  // user memory, snooped

// Finds the chipset (by the GPU's id, or among the PCI devices when gpu is
// null), maps its registers and table and works out the sizes. With
// dma_bridge given, the GPU's DMA mask is set to the chipset's width too.
// 1 when the table is ready (a repeated probe only takes a reference), 0
// for an unknown chipset or a failed set-up.
[[nodiscard]] int intel_gtt_legacy_probe(zuv_pci_dev* bridge, zuv_pci_dev* gpu, zuv_pci_dev* dma_bridge);

// The table's reach in bytes (entries x 4096), the aperture's bus address
// and its size in bytes. Any out pointer may be null.
void intel_gtt_legacy_sizes(u64* total, u64* aperture_base, u64* mappable);

// Stolen memory the chipset reserved for graphics, in bytes.
u64 intel_gtt_legacy_stolen_size();

// Turns the table on (and checks that the chipset took it).
[[nodiscard]] bool intel_gtt_legacy_enable();

// One entry, or consecutive entries for every page of a mapped scatter
// table from `first` on, then the chipset flush.
void intel_gtt_legacy_insert_page(u32 bus_addr, u32 entry, u32 type);
void intel_gtt_legacy_insert_sg(const sg_list_table* st, u32 first, u32 type);
// Points count entries from first at the scratch page.
void intel_gtt_legacy_clear_range(u32 first, u32 count);

// Makes the GPU see the processor's writes: the chipset's flush, where it
// has one.
void intel_gtt_flush_chipset_writes();

// Drops a reference; the last one unmaps and frees everything.
void intel_gtt_legacy_remove();

}  // namespace vmod
