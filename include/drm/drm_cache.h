// Processor cache maintenance for buffer objects (the lines of pages,
// scatter tables and address ranges) and the copy out of write-combined
// memory with streaming loads.
#pragma once

#include <drm/drm_kernel_map.h>
#include <vantu/types.h>

namespace vmod {

struct page;
struct sg_list_table;


// Flush every cache line of the memory (with the line flush), else write
// back and invalidate the whole cache.
void drm_cache_flush_pages(page* const* pages, u32 count);
void drm_cache_flush_sg(sg_list_table* sgt);
void drm_cache_flush_range(const void* addr, usize length);

// Copies length bytes out of write-combined memory. Streaming loads serve
// whole 16-byte aligned copies; anything else is a plain copy (through a
// bounce buffer between two I/O maps). Not for interrupt context.
void drm_copy_from_write_combined(drm_kernel_map* dst, const drm_kernel_map* src, usize length);

// The streaming-load switch: 0 off, 1 on. There is no code patching here;
// the switch is a count tested by every copy.
extern s32 drm_streaming_load_key;
// Start-up: turns the switch on when the processor has SSE4.1 and no
// hypervisor stands between.
void drm_memcpy_detect_early();

// Whether memory resources reach beyond 2^bits.
bool drm_iomem_exceeds_dma_bits(u32 bits);

}  // namespace vmod
