// Binary search over a sorted array of fixed-size elements.
#include <vantu/bsearch.h>

namespace vmod {

void* binary_search(const void* key, const void* base, usize count, usize size,
                    int (*compare)(const void* key, const void* element))
{
    const char* first = static_cast<const char*>(base);
    while (count > 0) {
        const char* pivot = first + (count >> 1) * size;
        int r = compare(key, pivot);
        if (r == 0)
            return const_cast<char*>(pivot);
        // Above the pivot, the range left is the count - 1 elements after
        // it, halved the same way as the lower side.
        if (r > 0) {
            first = pivot + size;
            count--;
        }
        count >>= 1;
    }
    return nullptr;
}

}  // namespace vmod
