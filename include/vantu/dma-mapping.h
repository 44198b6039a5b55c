// DMA mappings. On this host a device sees physical memory as the
// processor does: a page's DMA address is its physical address, mapping
// and unmapping cost nothing, and the caches need no synchronising.
#pragma once

#include <vantu/device.h>
#include <vantu/mm.h>
#include <vantu/scatterlist.h>

namespace vmod {

using dma_addr_t = u32;

enum dma_data_direction : u32 {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Pages and physical ranges.
dma_addr_t dma_page_phys(zuv_device* dev, page* pg, u32 offset, u32 size, dma_data_direction dir);
void dma_unmap_page_nop(zuv_device* dev, dma_addr_t addr, u32 size, dma_data_direction dir);
dma_addr_t dma_resource_map(zuv_device* dev, phys_addr_t phys, u32 size, dma_data_direction dir, u32 attrs);
void dma_resource_unmap_nop(zuv_device* dev, dma_addr_t addr, u32 size, dma_data_direction dir, u32 attrs);

// Scatter-gather: each entry's DMA address becomes its page's physical
// address plus its offset. count.
int dma_sg_map(zuv_device* dev, sg_entry* sg, int count, dma_data_direction dir);
// The whole table; every entry counts as mapped. 0.
[[nodiscard]] int dma_sg_table_map(zuv_device* dev, sg_list_table* table, dma_data_direction dir, u32 attrs);
void dma_sg_table_unmap_nop(zuv_device* dev, sg_list_table* table, dma_data_direction dir, u32 attrs);
void dma_sync_single_for_cpu_nop(zuv_device* dev, dma_addr_t addr, u32 size, dma_data_direction dir);
void dma_sync_single_for_device_nop(zuv_device* dev, dma_addr_t addr, u32 size, dma_data_direction dir);
void dma_sync_sg_for_cpu_nop(zuv_device* dev, sg_entry* sg, int count, dma_data_direction dir);
void dma_sync_sg_for_device_nop(zuv_device* dev, sg_entry* sg, int count, dma_data_direction dir);

// Coherent memory: zeroed low-memory pages of the order that covers size.
// The kernel address, the DMA address in *dma; null without memory.
void* dma_alloc_coherent(zuv_device* dev, usize size, dma_addr_t* dma, alloc_flags flags);
// Null passes.
void dma_coherent_free(zuv_device* dev, usize size, void* cpu_addr, dma_addr_t dma);

// Masks: one below 4 GB that is not a run of low bits or does not reach
// every page of RAM is refused with -EIO.
[[nodiscard]] int dma_mask_store(zuv_device* dev, u64 mask);
[[nodiscard]] int dma_coherent_mask_store(zuv_device* dev, u64 mask);
u32 dma_max_segment_size(zuv_device* dev);  // 0xffffffff
int dma_mask_supported(zuv_device* dev, u64 mask);  // 1 for masks the store accepts
u64 dma_required_mask(zuv_device* dev);  // 0xffffffff
int dma_mapping_error_stub(zuv_device* dev, dma_addr_t addr);  // 0: a mapping never fails

}  // namespace vmod
