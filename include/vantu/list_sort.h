// Stable merge sort of a doubly linked list.
#pragma once

#include <vantu/list.h>

namespace vmod {

// Answers a positive value when b must come before a. Only the elements are
// read: their links are in flux while the list is sorted.
using list_cmp_fn = int (*)(void* priv, const list_head* a, const list_head* b);

// Sorts the list in place; equal elements keep their order.
void list_merge_sort(void* priv, list_head* head, list_cmp_fn cmp);

}  // namespace vmod
