// Filling user page tables of a mapping area: with aperture pages of an
// I/O mapping, or with the pages of a scatter list. The runtime answers
// both; a host with user mapping areas (or a test) installs its own
// backend.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_io_mapping;
struct sg_list_table;
struct zuv_vm_area;

// I/O base of vyra_map_io_sg_list for pages that have page records.
inline constexpr s64 vyra_remap_struct_pages = -1;

struct vyra_remap_backend {
    int (*io_mapping)(zuv_vm_area* area, u32 address, u32 first_pfn, u32 length, gpu_io_mapping* iomap);
    int (*io_sg)(zuv_vm_area* area, u32 address, u32 length, sg_list_table* pages, s64 iobase);
};

// The backend in use; null: the runtime's.
extern const vyra_remap_backend* vyra_remap_override;

// Maps length bytes from address on to the pages from first_pfn of the
// mapping: 0 or an error (-ENODEV without user page tables).
[[nodiscard]] int vyra_map_io_range(zuv_vm_area* area, u32 address, u32 first_pfn, u32 length,
                                    gpu_io_mapping* iomap);
// Maps length bytes from address on to the pages of the list (their bus
// addresses plus iobase, or the pages themselves for
// vyra_remap_struct_pages): 0 or an error.
[[nodiscard]] int vyra_map_io_sg_list(zuv_vm_area* area, u32 address, u32 length, sg_list_table* pages, s64 iobase);

}  // namespace vmod
