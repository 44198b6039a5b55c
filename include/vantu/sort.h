// In-place sorts with caller comparisons; neither allocates nor recurses.
// Comparisons return a negative number, 0 or a positive number; only the
// sign counts.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Stable merge sort of a list. The comparison sees the two links of the
// elements and must read only the elements: their links are in flux. While
// linking a long sorted tail without comparing, it is called every 256
// elements with the same link twice, a point where the caller may
// reschedule; that result is ignored.
using list_cmp_fn = int (*)(void* ctx, const list_head* a, const list_head* b);
void list_merge_sort(void* ctx, list_head* head, list_cmp_fn cmp);

// ---------------------------------------------------------------------------
// Heapsort of an array (bottom-up: about one comparison per level). Not
// stable; ascending order of the comparison.
using sort_cmp_fn = int (*)(const void* a, const void* b);
using sort_cmp_ctx_fn = int (*)(const void* a, const void* b, const void* ctx);
using sort_swap_fn = void (*)(void* a, void* b, int size);

// How two elements are exchanged: in 8-byte steps, in 32-bit words, byte
// by byte, or any other value: a caller's sort_swap_fn.
using sort_swap_method = uptr;
inline constexpr sort_swap_method sort_swap_u64 = 0;
inline constexpr sort_swap_method sort_swap_u32 = 1;
inline constexpr sort_swap_method sort_swap_bytes = 2;

void heap_sort(void* base, usize count, usize size, sort_cmp_fn cmp, sort_swap_fn swap);
// With a null cmp, ctx is a plain sort_cmp_fn and is called with (a, b).
void heap_sort_ctx(void* base, usize count, usize size, sort_cmp_ctx_fn cmp, sort_swap_fn swap, const void* ctx);

void sort_swap_elements(void* a, void* b, usize size, sort_swap_method method);
// The widest built-in method that both size and base allow.
sort_swap_method sort_swap_method_for(const void* base, usize size);

}  // namespace vmod
