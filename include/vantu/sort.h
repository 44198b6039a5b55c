// In-place sorts with caller comparisons.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

// Stable merge sort of a list. The comparison sees the two links of the
// elements and must read only the elements: their links are in flux.
using list_cmp_fn = int (*)(void* ctx, const list_head* a, const list_head* b);
void list_merge_sort(void* ctx, list_head* head, list_cmp_fn cmp);

}  // namespace vmod
