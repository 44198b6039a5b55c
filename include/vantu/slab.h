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
// Try without waiting for memory to be reclaimed.
inline constexpr alloc_flags ALLOC_NOWAIT = 0x800;
// The caller may sleep for memory (the node allocators test it).
inline constexpr alloc_flags ALLOC_MAY_SLEEP = 0x400;
// The allocation is accounted to the caller.
inline constexpr alloc_flags ALLOC_ACCOUNT = 0x400000;
inline constexpr alloc_flags ALLOC_KERNEL = 0xcc0;
inline constexpr alloc_flags ALLOC_ATOMIC = 0xa20;

// What a 0-byte allocation returns. Every freeing, sizing and resizing call
// treats addresses up to and including it as no block.
inline void* const ZERO_SIZE_PTR = reinterpret_cast<void*>(16);
inline bool ZERO_OR_NULL_PTR(const void* p) { return reinterpret_cast<uptr>(p) <= 16; }

// Blocks carry no header: the kind and size of a block are read from the tag
// of its first page.

// A block of at least size bytes, or null; size 0 gives the address 16.
void* kmalloc(usize size, alloc_flags flags);
// Frees a block; null and the zero-size address are ignored.
void kfree(const void* block);

inline void* kzalloc(usize size, alloc_flags flags) { return kmalloc(size, flags | ALLOC_ZERO); }

// Fills array with count blocks of size bytes each, taken from their size
// class in one pass: count, or 0 with nothing allocated. Each block is
// freed on its own (kfree) or with others (kfree_bulk).
[[nodiscard]] u32 kmalloc_bulk(usize size, alloc_flags flags, u32 count, void** array);
// Frees count blocks as kfree would each (null entries are ignored, a
// second free is fatal), class blocks in one pass.
void kfree_bulk(u32 count, void* const* array);

// The resized block, or null with the old block still valid; new_size 0
// frees it and gives the zero-size address.
void* krealloc(const void* block, usize new_size, alloc_flags flags);
// Bytes usable in a block (its class size, or its pages); 0 for null, the
// zero-size address and anything that is not a block.
usize kmalloc_usable_size(const void* block);
// The usable size by tag, for the allocator's own use (no side effects).
usize kmalloc_block_size(const void* block);
// Size-class objects handed out and not yet freed (larger blocks and
// virtual areas are whole host pages, counted by the host).
u32 kmalloc_class_objects_live();
// Blocks above the largest class (8192 bytes) in kmalloc, and any block of
// whole pages: host pages mapped into fresh kernel space, else a whole
// host-heap block.
void* kmalloc_large_pages(usize size, alloc_flags flags);
// A large block of at least the larger of size and 4096 << order bytes.
void* kmalloc_order_pages(usize size, alloc_flags flags, u32 order);
void* kmalloc_for_caller(usize size, alloc_flags flags);
void kfree_maybe_const(const void* p);
// Clears the block's usable size before freeing it.
void kfree_cleared(const void* block);

// Virtual areas: whole pages mapped into fresh kernel space.
void* vmalloc_pages(usize size);
void* vzalloc(usize size);
void* vmalloc_with_flags(usize size, alloc_flags flags);
void* vmalloc_node_flags(usize size, int node, alloc_flags flags);
// Frees a virtual area or a mapping; a kmalloc block goes to kfree with a
// warning; any other address is a host-heap block.
void vmalloc_free(const void* area);
// Whether p lies in kernel space outside the linear window and is not a
// kmalloc block or a page allocation.
bool zuv_is_vmalloc_area(const void* p);

// kmalloc, or for large blocking requests a virtual area when that fails.
void* kmalloc_or_vmalloc(usize size, alloc_flags flags);
void kfree_or_vfree(const void* p);
void kfree_or_vfree_cleared(const void* p, usize len);
// A block of new_size holding the first old_size bytes of p (p itself when
// it is big enough); null with p kept on failure.
void* kmalloc_or_vmalloc_resize(void* p, usize old_size, usize new_size, alloc_flags flags);

// Duplication.
char* kmalloc_strdup(const char* s, alloc_flags flags);
const char* kmalloc_strdup_maybe_const(const char* s, alloc_flags flags);
char* kmalloc_strndup(const char* s, usize max, alloc_flags flags);
void* kmalloc_memdup(const void* src, usize len, alloc_flags flags);
char* kmalloc_memdup_terminated(const char* src, usize len, alloc_flags flags);

// Unmaps count pages from addr (giving the host pages back when free_pages
// is set) and returns the kernel space.
void zuv_unmap_kernel_pages(void* addr, u32 count, bool free_pages);

// ---------------------------------------------------------------------------
// Object caches over kmalloc.

// Objects of a type-safe cache are parked when freed and never returned:
// a reader that still holds one sees an object of the same type.
inline constexpr u32 CACHE_TYPESAFE_BY_RCU = 0x80000;

struct obj_cache {
    u32 object_size;  // the larger of the requested size and the alignment
    u32 align;
    u32 flags;
    void (*ctor)(void* obj);
    const char* name;  // the caller's string
    void* parked;      // parked objects of a type-safe cache
    u32 link_offset;   // object size rounded up to 4: the parked-list link
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(obj_cache, ctor, 12);
VMOD_CHECK_OFFSET(obj_cache, parked, 20);
VMOD_CHECK_OFFSET(obj_cache, link_offset, 24);
VMOD_CHECK_SIZE(obj_cache, 28);
#endif

obj_cache* obj_cache_create(const char* name, u32 size, u32 align, u32 flags, void (*ctor)(void*));
obj_cache* obj_cache_create_usercopy(const char* name, u32 size, u32 align, u32 flags, u32 user_offset,
                                     u32 user_size, void (*ctor)(void*));
void* obj_cache_alloc(obj_cache* cache, alloc_flags flags);
void obj_cache_free(obj_cache* cache, void* obj);
void obj_cache_destroy(obj_cache* cache);
u32 obj_cache_object_size(const obj_cache* cache);
// count, or 0 after freeing what it got.
u32 obj_cache_alloc_bulk(obj_cache* cache, alloc_flags flags, u32 count, void** array);
void obj_cache_free_bulk(obj_cache* cache, u32 count, void** array);

}  // namespace vmod
