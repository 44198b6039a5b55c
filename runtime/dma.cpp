// DMA mappings: the identity, with the mask rule and coherent allocations
// from ordinary pages.
#include <vantu/dma-mapping.h>

#include <vantu/errno.h>
#include <vantu/mm.h>

namespace vmod {

namespace {

constexpr u64 mask_4gb = 0xffffffffull;
// An allocation-flag bit coherent memory never asks for (below 4 GB is all
// memory here).
constexpr alloc_flags alloc_dma32 = 0x04;

// A mask is usable when it reaches every page of RAM, since any page may
// be handed to the device: a narrower device (30 bits on the oldest
// chipsets) works on a host with less memory. Below 4 GB it must be a run
// of low address bits; before the page allocator knows the RAM size, the
// whole 4 GB must be reachable.
bool mask_usable(u64 mask)
{
    if (mask >= mask_4gb)
        return true;
    if (!mask || (mask & (mask + 1)))
        return false;
    zuv_meminfo_record info;
    zuv_meminfo(&info);
    u64 ram_top = static_cast<u64>(info.total_ram) * info.mem_unit;
    return ram_top && mask >= ram_top - 1;
}

}  // namespace

dma_addr_t dma_page_phys(zuv_device*, page* pg, u32 offset, u32, dma_data_direction)
{
    return zuv_page_to_phys(pg) + offset;
}

void dma_unmap_page_nop(zuv_device*, dma_addr_t, u32, dma_data_direction) {}

dma_addr_t dma_resource_map(zuv_device*, phys_addr_t phys, u32, dma_data_direction, u32) { return phys; }

void dma_resource_unmap_nop(zuv_device*, dma_addr_t, u32, dma_data_direction, u32) {}

int dma_sg_map(zuv_device*, sg_entry* sg, int count, dma_data_direction)
{
    sg_entry* e = sg;
    for (int i = 0; i < count && e; i++, e = sg_next_entry(e))
        e->dma_address = zuv_page_to_phys(sg_entry_page(e)) + e->offset;
    return count;
}

int dma_sg_table_map(zuv_device* dev, sg_list_table* table, dma_data_direction dir, u32)
{
    dma_sg_map(dev, table->first, static_cast<int>(table->entry_count), dir);
    table->mapped_count = table->entry_count;
    return 0;
}

void dma_sg_table_unmap_nop(zuv_device*, sg_list_table*, dma_data_direction, u32) {}
void dma_sync_single_for_cpu_nop(zuv_device*, dma_addr_t, u32, dma_data_direction) {}
void dma_sync_single_for_device_nop(zuv_device*, dma_addr_t, u32, dma_data_direction) {}
void dma_sync_sg_for_cpu_nop(zuv_device*, sg_entry*, int, dma_data_direction) {}
void dma_sync_sg_for_device_nop(zuv_device*, sg_entry*, int, dma_data_direction) {}

void* dma_alloc_coherent(zuv_device*, usize size, dma_addr_t* dma, alloc_flags flags)
{
    void* cpu_addr = alloc_pages_exact_addr(size, (flags | ALLOC_ZERO) & ~(ALLOC_HIGHMEM | alloc_dma32));
    if (cpu_addr)
        *dma = zuv_virt_to_phys(cpu_addr);
    return cpu_addr;
}

void dma_coherent_free(zuv_device*, usize size, void* cpu_addr, dma_addr_t) { pages_free_exact_addr(cpu_addr, size); }

int dma_mask_store(zuv_device* dev, u64 mask)
{
    if (!mask_usable(mask))
        return -EIO;
    if (dev->dma_mask)
        *dev->dma_mask = mask;
    return 0;
}

int dma_coherent_mask_store(zuv_device* dev, u64 mask)
{
    if (!mask_usable(mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

u32 dma_max_segment_size(zuv_device*) { return 0xffffffffu; }
int dma_mask_supported(zuv_device*, u64 mask) { return mask_usable(mask); }
u64 dma_required_mask(zuv_device*) { return mask_4gb; }
int dma_mapping_error_stub(zuv_device*, dma_addr_t) { return 0; }

}  // namespace vmod
