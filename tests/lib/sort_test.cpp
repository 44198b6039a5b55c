// The list merge sort (stable, with its reschedule calls) and the heapsort
// with each of its swap methods.
#include <vantu/sort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace vmod;

namespace {

// Sorts linked lists and plain arrays of many sizes and compares the results with the standard
// library's sort of the same input. For lists, sort_and_check builds the elements, passes a block
// of counters as the sort's context and reads the list back in both directions, while
// compare_elements updates those counters for the tests to bound. For arrays, sort_at places the
// elements at a chosen misalignment in a static buffer and reports the swap method for that
// address and size. The array tests share two global counters, so a test must zero the one it
// reads before it sorts.
struct element {
    int key;
    int seq;  // input position, to see stability
    list_head link;
};

// Reaches the comparison as the sort's context pointer, so the caller owns the counts and no
// global state is needed.
struct sort_counts {
    int calls = 0;
    int same = 0;  // calls with one element as both arguments
};

// Equal keys return 0 and leave their order to the sort. Comparing seq here as well would hide an
// unstable sort.
int compare_elements(void* ctx, const list_head* a, const list_head* b)
{
    auto* counts = static_cast<sort_counts*>(ctx);
    counts->calls++;
    // Such a call cannot decide an order; it is the reschedule point, and it is also included in
    // calls.
    if (a == b)
        counts->same++;
    // The subtraction cannot overflow with the keys used here: they lie between 0 and 999999. Keys
    // of a wider range would need a real comparison.
    return container_of(a, &element::link)->key - container_of(b, &element::link)->key;
}

// Builds the list, sorts it and checks both link directions against
// std::stable_sort of the same keys.
void sort_and_check(const std::vector<int>& keys, sort_counts* counts)
{
    // Sized once and never grown, because the list links point into the vector and a reallocation
    // would leave them dangling.
    std::vector<element> elems(keys.size());
    list_head head;
    list_init(&head);
    for (size_t i = 0; i < keys.size(); i++) {
        elems[i].key = keys[i];
        elems[i].seq = static_cast<int>(i);
        list_add_tail(&elems[i].link, &head);
    }
    list_merge_sort(counts, &head, compare_elements);

    std::vector<std::pair<int, int>> want;
    // The sort only relinks list nodes, so elems is still in input order and can supply the
    // unsorted pairs.
    for (auto& e : elems)
        want.push_back({e.key, e.seq});
    // Compares keys only, so equal keys keep their seq order: keys 2, 1, 2 give (1,1), (2,0),
    // (2,2).
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });

    std::vector<std::pair<int, int>> forward, backward;
    // The size limit ends the walk if a broken link forms a cycle that misses head. Such a walk
    // collects one pair too many and then fails the comparison.
    for (list_head* p = head.next; p != &head && forward.size() <= keys.size(); p = p->next)
        forward.push_back({container_of(p, &element::link)->key, container_of(p, &element::link)->seq});
    for (list_head* p = head.prev; p != &head && backward.size() <= keys.size(); p = p->prev)
        backward.push_back({container_of(p, &element::link)->key, container_of(p, &element::link)->seq});
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, want) << keys.size() << " elements";
    EXPECT_EQ(backward, want) << keys.size() << " elements";
}

}  // namespace

TEST(ListSort, SortsStablyForEverySizeAndKeySpread)
{
    std::mt19937 rng(106);
    // Many sizes are at or next to a power of two, where the runs of a merge sort come out full,
    // one short or one over.
    for (size_t n : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100, 257, 1000, 4099}) {
        // With a spread of 1 each key is 0, so the output must be exactly the input order, which
        // makes it the strictest stability check.
        for (int spread : {1, 3, 1000000}) {  // all equal, few keys, mostly distinct
            std::vector<int> keys(n);
            for (auto& k : keys)
                k = static_cast<int>(rng() % spread);
            sort_counts counts;
            // The bound for 5 elements is 5 * 3 + 5 = 20. The added n also leaves room for the
            // calls that pass one element twice.
            sort_and_check(keys, &counts);
            // Merges stay balanced: about n log2 n comparisons at most.
            EXPECT_LE(counts.calls, static_cast<int>(n * std::ceil(std::log2(n)) + n)) << n;
        }
    }
}

TEST(ListSort, EmptyAndSingleListsAreLeftAlone)
{
    sort_counts counts;
    list_head head;
    list_init(&head);
    list_merge_sort(&counts, &head, compare_elements);
    EXPECT_TRUE(list_empty(&head));
    element one{1, 0, {}};
    list_add(&one.link, &head);
    list_merge_sort(&counts, &head, compare_elements);
    // A single element and its head must still form a ring, with both links of each pointing at
    // the other.
    EXPECT_EQ(head.next, &one.link);
    EXPECT_EQ(head.prev, &one.link);
    EXPECT_EQ(one.link.next, &head);
    EXPECT_EQ(one.link.prev, &head);
    // The counts were not reset in between, so this covers both the empty and the single list.
    EXPECT_EQ(counts.calls, 0);
}

// A sorted input ends in a long tail linked without comparing; the caller
// still gets its call every 256 elements there.
TEST(ListSort, SortedInputGivesTheCallerReschedulePoints)
{
    std::vector<int> keys(1000);
    for (int i = 0; i < 1000; i++)
        keys[i] = i;
    sort_counts counts;
    sort_and_check(keys, &counts);
    EXPECT_GE(counts.same, 1);
    // The factor 10 is log2 of 1000 rounded up, so the reschedule calls must fit within n log2 n
    // as well.
    EXPECT_LT(counts.calls, 1000 * 10);
}

// ---------------------------------------------------------------------------
// Heapsort.

namespace {

// Globals, because the comparison and swap functions given to heap_sort here take no context. Only
// counting_swap changes swap_calls, so it stays 0 while a built-in method runs.
int swap_calls;
int compare_calls;

// Elements of any size compare by their first byte, then the rest.
template <size_t N>
struct blob {
    // A plain byte array has no padding, so a blob occupies N bytes and a vector of them can be
    // copied as N * count bytes.
    unsigned char bytes[N];
};

template <size_t N>
int compare_blobs(const void* a, const void* b)
{
    compare_calls++;
    return std::memcmp(a, b, N);
}

void counting_swap(void* a, void* b, int size)
{
    swap_calls++;
    // The width is known only at run time, so the temporary is allocated for each swap.
    std::vector<unsigned char> t(static_cast<size_t>(size));
    std::memcpy(t.data(), a, t.size());
    std::memcpy(a, b, t.size());
    std::memcpy(b, t.data(), t.size());
}

// Sorts count elements of N bytes placed at offset bytes into an aligned
// buffer; checks the result against std::sort and returns the method the
// sort chose.
template <size_t N>
sort_swap_method sort_at(size_t offset, size_t count, sort_swap_fn swap, std::mt19937* rng)
{
    // Each N has its own buffer, with room for 600 elements and an offset of up to 16. Its
    // alignment means that offset alone decides how base is aligned.
    alignas(16) static unsigned char storage[N * 600 + 16];
    unsigned char* base = storage + offset;
    std::vector<blob<N>> want(count);
    for (auto& b : want)
        for (auto& byte : b.bytes)
            byte = static_cast<unsigned char>((*rng)() % 7);  // many duplicates
    std::memcpy(base, want.data(), N * count);
    heap_sort(base, count, N, compare_blobs<N>, swap);
    // This sort need not be stable: elements that compare equal are identical byte for byte, so
    // their order cannot show.
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return std::memcmp(&a, &b, N) < 0; });
    EXPECT_EQ(std::memcmp(base, want.data(), N * count), 0) << N << "-byte elements at offset " << offset;
    // Derived from the address and element size alone, so the answer is the same whether or not a
    // swap function was passed.
    return sort_swap_method_for(base, N);
}

}  // namespace

TEST(HeapSort, EachSwapMethodSortsItsElementSizes)
{
    std::mt19937 rng(2);
    // Address and size both count. Eight bytes at offset 4 fall back to 32-bit swaps because of
    // the address, and 12 bytes at offset 8 do so because 12 is not a multiple of 8.
    struct {
        const char* what;
        sort_swap_method (*run)(size_t, size_t, sort_swap_fn, std::mt19937*);
        size_t offset;
        sort_swap_method method;
    } cases[] = {
        {"pointers (4 bytes, aligned)", sort_at<4>, 4, sort_swap_u32},
        {"8 bytes, 8-aligned", sort_at<8>, 0, sort_swap_u64},
        {"8 bytes, 4-aligned", sort_at<8>, 4, sort_swap_u32},
        {"16 bytes, 8-aligned", sort_at<16>, 8, sort_swap_u64},
        {"12 bytes, 4-aligned", sort_at<12>, 4, sort_swap_u32},
        {"12 bytes, 8-aligned base", sort_at<12>, 8, sort_swap_u32},
        {"3 bytes", sort_at<3>, 0, sort_swap_bytes},
        {"4 bytes, unaligned", sort_at<4>, 1, sort_swap_bytes},
        {"6 bytes, 2-aligned", sort_at<6>, 2, sort_swap_bytes},
    };
    for (auto& c : cases) {
        // 511 elements fill a binary heap of nine levels exactly, and the 512th starts a tenth
        // level with a single child.
        for (size_t count : {2, 3, 10, 511, 512}) {
            swap_calls = 0;
            EXPECT_EQ(c.run(c.offset, count, nullptr, &rng), c.method) << c.what;
            EXPECT_EQ(swap_calls, 0) << c.what;
        }
    }
    // A caller's swap function is used instead.
    swap_calls = 0;
    // The returned method is ignored, but sort_at still checks the resulting order.
    sort_at<12>(4, 300, counting_swap, &rng);
    EXPECT_GT(swap_calls, 300);
}

TEST(HeapSort, SwapElementsByEveryMethod)
{
    for (sort_swap_method m : {sort_swap_u64, sort_swap_u32, sort_swap_bytes}) {
        alignas(8) unsigned char a[16], b[16];
        for (int i = 0; i < 16; i++) {
            a[i] = static_cast<unsigned char>(i);
            b[i] = static_cast<unsigned char>(100 + i);
        }
        // Each size is a multiple of its method's unit: 16 of 8, and 12 of 4 but not of 8. 13
        // suits only the byte method. All but the first leave bytes at the end that must stay
        // untouched.
        size_t size = m == sort_swap_bytes ? 13 : m == sort_swap_u32 ? 12 : 16;
        sort_swap_elements(a, b, size, m);
        for (size_t i = 0; i < 16; i++) {
            // With size 12, a[11] becomes 111 while a[12] stays 12.
            EXPECT_EQ(a[i], i < size ? 100 + i : i) << "method " << m << " byte " << i;
            EXPECT_EQ(b[i], i < size ? i : 100 + i) << "method " << m << " byte " << i;
        }
    }
}

// Bottom-up sift-downs take about one comparison per level.
TEST(HeapSort, UsesAboutOneComparisonPerLevel)
{
    std::mt19937 rng(9);
    std::vector<unsigned> v(4096);
    for (auto& x : v)
        x = rng();
    compare_calls = 0;
    heap_sort(v.data(), v.size(), sizeof v[0], compare_blobs<4>, nullptr);
    // The order is that of the bytes in memory and not of the numbers: on a little-endian host 256
    // sorts before 1. The check must therefore use memcmp too.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](unsigned a, unsigned b) {
        return std::memcmp(&a, &b, 4) < 0;
    }));
    // The classic form needs about 2 n log2 n.
    EXPECT_LT(compare_calls, static_cast<int>(1.25 * 4096 * 12)) << compare_calls;
}

TEST(HeapSort, NothingToSortCallsNothing)
{
    int data[2] = {2, 1};
    compare_calls = 0;
    heap_sort(data, 1, sizeof data[0], compare_blobs<4>, nullptr);
    heap_sort(data, 0, sizeof data[0], compare_blobs<4>, nullptr);
    // An element size of 0 must also return early. The array starts out of order, so a sort that
    // did run would show in data[0].
    heap_sort(data, 2, 0, compare_blobs<4>, nullptr);
    EXPECT_EQ(compare_calls, 0);
    EXPECT_EQ(data[0], 2);
}

TEST(HeapSort, ContextComparisonSeesItsContext)
{
    std::vector<int> v = {5, 3, 9, 1, 7, 3};
    int descending = -1;
    heap_sort_ctx(
        v.data(), v.size(), sizeof(int),
        [](const void* a, const void* b, const void* ctx) {
            // The sign reaches the lambda only through ctx, as it captures nothing. With -1,
            // comparing 5 and 3 gives -2, which puts 5 first.
            int sign = *static_cast<const int*>(ctx);
            return sign * (*static_cast<const int*>(a) - *static_cast<const int*>(b));
        },
        nullptr, &descending);
    EXPECT_EQ(v, (std::vector<int>{9, 7, 5, 3, 3, 1}));
}
