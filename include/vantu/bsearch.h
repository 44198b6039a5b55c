// Binary search over a sorted array of fixed-size elements.
#pragma once

#include <vantu/types.h>

namespace vmod {

// compare(key, element) answers negative, 0 or positive; the array is sorted
// by it. Returns an element that compares equal, or null; among several equal
// elements, the first one probed. An empty array is never read.
void* binary_search(const void* key, const void* base, usize count, usize size,
                    int (*compare)(const void* key, const void* element));

}  // namespace vmod
