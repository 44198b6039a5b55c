// Cases of the binary search shared by the native tests and the 32-bit run,
// and the checks that walk them.
#pragma once

#include <vantu/bsearch.h>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace bsearch_cases {

using namespace vmod;

// The key carries the count of compare calls, so that a check sees how
// many elements were probed.
struct probe_key {
    int value;
    int probes;
};

// Elements are records whose first member is the sort key; the rest only
// gives them a size that is not a power of two.
struct record {
    int value;
    char tag[8];
};

inline int compare_record(const void* key, const void* element)
{
    auto* k = static_cast<probe_key*>(const_cast<void*>(key));
    k->probes++;
    int v = static_cast<const record*>(element)->value;
    return k->value < v ? -1 : k->value > v ? 1 : 0;
}

// Index of the element found, -1 for none, and the probes it took.
struct search_result {
    long index;
    int probes;
};

inline search_result search(const std::vector<record>& a, int value)
{
    probe_key key{value, 0};
    void* found = binary_search(&key, a.data(), a.size(), sizeof(record), compare_record);
    long index = found ? static_cast<const record*>(found) - a.data() : -1;
    return {index, key.probes};
}

inline std::vector<record> records_of(std::initializer_list<int> values)
{
    std::vector<record> a;
    for (int v : values)
        a.push_back({v, {'t', 'a', 'g'}});
    return a;
}

inline void check_search_table()
{
    struct {
        std::vector<record> array;
        int key;
        long index;
    } cases[] = {
        {records_of({1, 3, 5, 7}), 5, 2},
        {records_of({1, 3, 5, 7}), 4, -1},
        {records_of({1, 3, 5, 7}), 1, 0},
        {records_of({1, 3, 5, 7}), 7, 3},
        {records_of({1, 3, 5, 7}), 0, -1},
        {records_of({1, 3, 5, 7}), 8, -1},
        {records_of({1, 3, 5, 7}), 6, -1},
        {records_of({4}), 4, 0},
        {records_of({4}), 3, -1},
        {records_of({4}), 5, -1},
        {records_of({-5, 0, 5}), -5, 0},
        // Of several equal elements, the first one probed.
        {records_of({1, 2, 2, 2, 3}), 2, 2},
        {records_of({1, 1, 2, 2, 2, 2, 2, 2}), 2, 4},
        {records_of({1, 1, 1, 1, 1, 1, 1, 2}), 1, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " in " << c.array.size() << " elements");
        EXPECT_EQ(search(c.array, c.key).index, c.index);
    }
}

inline void check_empty_array()
{
    probe_key key{1, 0};
    EXPECT_EQ(binary_search(&key, nullptr, 0, sizeof(record), compare_record), nullptr);
    EXPECT_EQ(key.probes, 0);
}

// Every present key of arrays of 1 to 40 even numbers is found at its index,
// every absent one (odd values, and below and above the ends) is not, each in
// at most as many probes as the count has bits.
inline void check_every_key_of_every_size()
{
    for (int n = 1; n <= 40; n++) {
        std::vector<record> a;
        for (int i = 0; i < n; i++)
            a.push_back({2 * i, {}});
        int max_probes = 32 - __builtin_clz(static_cast<unsigned>(n));
        for (int key = -1; key <= 2 * n; key++) {
            SCOPED_TRACE(testing::Message() << "key " << key << " in " << n << " elements");
            search_result r = search(a, key);
            EXPECT_EQ(r.index, key >= 0 && key % 2 == 0 && key < 2 * n ? key / 2 : -1);
            EXPECT_LE(r.probes, max_probes);
        }
    }
}

}  // namespace bsearch_cases
