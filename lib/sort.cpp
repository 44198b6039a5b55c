// Bottom-up heapsort of arrays.
//
// A sift-down follows the larger children to a leaf with one comparison
// per level, then climbs back to where the sifted element belongs: about
// half the comparisons of the classic two-per-level form, since the element
// taken from the end of the array usually belongs near the bottom.
#include <vantu/sort.h>

namespace vmod {

namespace {

// Swaps size bytes in steps of W; size is a multiple of sizeof(W).
template <typename W>
inline void swap_words(u8* a, u8* b, usize size)
{
    for (usize i = 0; i < size; i += sizeof(W)) {
        W t;
        __builtin_memcpy(&t, a + i, sizeof t);
        __builtin_memcpy(a + i, b + i, sizeof t);
        __builtin_memcpy(b + i, &t, sizeof t);
    }
}

inline void swap_bytes(u8* a, u8* b, usize size)
{
    for (usize i = 0; i < size; i++) {
        u8 t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

struct sorter {
    u8* base;
    usize size;
    sort_cmp_ctx_fn cmp;
    const void* ctx;
    sort_swap_method method;

    u8* at(usize i) const { return base + i * size; }

    int compare(usize i, usize j) const
    {
        if (cmp)
            return cmp(at(i), at(j), ctx);
        return reinterpret_cast<sort_cmp_fn>(const_cast<void*>(ctx))(at(i), at(j));
    }

    void swap(usize i, usize j) const { sort_swap_elements(at(i), at(j), size, method); }

    // Sifts the element at top down over the heap [0, n).
    void sift_down(usize top, usize n) const
    {
        // Down the path of larger children (the left one on a tie) to a leaf.
        usize i = top;
        usize child;
        while ((child = 2 * i + 1) + 1 < n)
            i = compare(child, child + 1) >= 0 ? child : child + 1;
        if (child + 1 == n)
            i = child;
        // Back up to the first element the sifted one does not exceed.
        while (i != top && compare(top, i) >= 0)
            i = (i - 1) / 2;
        // Rotate it into place: each element on the path moves up one.
        usize place = i;
        while (i != top) {
            i = (i - 1) / 2;
            swap(i, place);
        }
    }
};

}  // namespace

sort_swap_method sort_swap_method_for(const void* base, usize size)
{
    uptr bits = reinterpret_cast<uptr>(base) | size;
    if (bits % 8 == 0)
        return sort_swap_u64;
    if (bits % 4 == 0)
        return sort_swap_u32;
    return sort_swap_bytes;
}

void sort_swap_elements(void* a, void* b, usize size, sort_swap_method method)
{
    u8* pa = static_cast<u8*>(a);
    u8* pb = static_cast<u8*>(b);
    switch (method) {
    case sort_swap_u64:
        swap_words<u64>(pa, pb, size);
        return;
    case sort_swap_u32:
        swap_words<u32>(pa, pb, size);
        return;
    case sort_swap_bytes:
        swap_bytes(pa, pb, size);
        return;
    default:
        reinterpret_cast<sort_swap_fn>(method)(a, b, static_cast<int>(size));
        return;
    }
}

void heap_sort_ctx(void* base, usize count, usize size, sort_cmp_ctx_fn cmp, sort_swap_fn swap, const void* ctx)
{
    if (count < 2 || size == 0)
        return;
    sorter s = {static_cast<u8*>(base), size, cmp, ctx,
                swap ? reinterpret_cast<sort_swap_method>(swap) : sort_swap_method_for(base, size)};

    // Build the heap from the last parent back to the root, then move the
    // largest to the end and restore the shrunk heap, one element a time.
    usize build = count / 2;
    usize n = count;
    for (;;) {
        usize top = 0;
        if (build) {
            top = --build;
        } else if (--n) {
            s.swap(0, n);
        } else {
            break;
        }
        s.sift_down(top, n);
    }
}

void heap_sort(void* base, usize count, usize size, sort_cmp_fn cmp, sort_swap_fn swap)
{
    heap_sort_ctx(base, count, size, nullptr, swap, reinterpret_cast<const void*>(cmp));
}

}  // namespace vmod
