// User page-table filling for the fault handlers of user mappings.
#include "drivers/gpu/drm/vyra/vyra_mm.h"

#include <vantu/fs.h>

namespace vmod {

// Hands both kinds of user mapping to an installed backend and returns its result unchanged, or
// else passes the address range to the runtime's page walk for the current address space, dropping
// the pages and the I/O base.
const vyra_remap_backend* vyra_remap_override;

namespace {

// A return of 0 reports success for an entry without touching it.
int remap_no_pte(u32*, u32, void*) { return 0; }

}  // namespace

int vyra_map_io_range(zuv_vm_area* area, u32 address, u32 first_pfn, u32 length, gpu_io_mapping* iomap)
{
    if (vyra_remap_override)
        return vyra_remap_override->io_mapping(area, address, first_pfn, length, iomap);
    return page_range_apply_stub(current_mm_take_stub(), address, length, remap_no_pte, nullptr);
}

int vyra_map_io_sg_list(zuv_vm_area* area, u32 address, u32 length, sg_list_table* pages, s64 iobase)
{
    if (vyra_remap_override)
        return vyra_remap_override->io_sg(area, address, length, pages, iobase);
    return page_range_apply_stub(current_mm_take_stub(), address, length, remap_no_pte, nullptr);
}

}  // namespace vmod
