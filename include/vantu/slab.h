// The kernel memory allocator: blocks of any size, object caches, virtual
// areas and copies from the caller's memory.
#pragma once

#include <vantu/types.h>

namespace vmod {

// The flag word of every allocating call.
using alloc_flags = u32;
inline constexpr alloc_flags ALLOC_HIGHMEM = 0x02;
inline constexpr alloc_flags ALLOC_ZERO = 0x100;
inline constexpr alloc_flags ALLOC_NOWARN = 0x2000;
inline constexpr alloc_flags ALLOC_KERNEL = 0xcc0;
inline constexpr alloc_flags ALLOC_ATOMIC = 0xa20;

// A block of at least size bytes, or null; size 0 gives the address 16.
void* kmalloc(usize size, alloc_flags flags);
// Frees a block; null and the zero-size address are ignored.
void kfree(const void* block);

inline void* kzalloc(usize size, alloc_flags flags) { return kmalloc(size, flags | ALLOC_ZERO); }

// Virtual areas: whole pages mapped into fresh kernel space.
void* vmalloc_pages(usize size);
// Frees a virtual area.
void vmalloc_free(const void* area);

}  // namespace vmod
