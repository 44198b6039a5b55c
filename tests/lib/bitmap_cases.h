// Cases of the bitmap library shared by the native tests and the 32-bit
// run, and the checks that walk them. Maps are compared with a plain
// vector of bools as the reference.
#pragma once

#include <vantu/bitmap.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bitmap_cases {

using namespace vmod;

using ref_map = std::vector<bool>;

// A deterministic pattern: about one bit in three set, in runs.
inline ref_map pattern(u32 nbits, u32 seed)
{
    ref_map r(nbits);
    u32 x = seed * 2654435761u + 1;
    for (u32 i = 0; i < nbits; i++) {
        x = x * 1103515245u + 12345u;
        r[i] = ((x >> 16) % 3) == 0;
    }
    return r;
}

// The words of a reference map; the undefined bits above nbits are set to
// stray (all ones or all zeros), plus one guard word after the map.
inline std::vector<u32> words_of(const ref_map& r, bool stray)
{
    u32 nbits = static_cast<u32>(r.size());
    std::vector<u32> w(bitmap_words(nbits) + 1, 0);
    for (u32 i = 0; i < nbits; i++)
        if (r[i])
            w[i / 32] |= 1u << (i % 32);
    if (stray && nbits % 32)
        w[nbits / 32] |= ~bitmap_last_word_mask(nbits);
    w.back() = 0x5a5a5a5a;
    return w;
}

inline ref_map ref_of(const u32* w, u32 nbits)
{
    ref_map r(nbits);
    for (u32 i = 0; i < nbits; i++)
        r[i] = (w[i / 32] >> (i % 32)) & 1;
    return r;
}

inline std::string bits_text(const ref_map& r)
{
    std::string s;
    for (size_t i = 0; i < r.size(); i++)
        if (r[i])
            s += std::to_string(i) + " ";
    return s;
}

inline ref_map ref_with(u32 nbits, std::initializer_list<u32> bits)
{
    ref_map r(nbits);
    for (u32 b : bits)
        r[b] = true;
    return r;
}

constexpr u32 sizes[] = {1, 7, 31, 32, 33, 63, 64, 65, 100, 128};

// ---------------------------------------------------------------------------
// Searches.

// An empty map (and a full one for the clear searches) whose undefined
// bits say otherwise: every search answers exactly the size.
inline void check_searches_stop_at_the_size()
{
    for (u32 n : sizes) {
        SCOPED_TRACE(testing::Message() << n << " bits");
        auto empty = words_of(ref_map(n, false), true);
        EXPECT_EQ(bitmap_find_first_set(empty.data(), n), n);
        EXPECT_EQ(bitmap_find_next_set(empty.data(), n, 0), n);
        EXPECT_EQ(bitmap_find_next_set(empty.data(), n, n - 1), n);
        EXPECT_EQ(bitmap_find_last_set(empty.data(), n), n);
        u8 clump = 0xcc;
        EXPECT_EQ(bitmap_find_next_clump8(&clump, empty.data(), n, 0), n);
        EXPECT_EQ(clump, 0xcc) << "nothing stored";

        auto full = words_of(ref_map(n, true), false);
        if (n % 32)
            full[n / 32] &= bitmap_last_word_mask(n);  // stray clear bits
        EXPECT_EQ(bitmap_find_first_clear(full.data(), n), n);
        EXPECT_EQ(bitmap_find_next_clear(full.data(), n, 0), n);

        // The last real bit is still found.
        empty[(n - 1) / 32] |= 1u << ((n - 1) % 32);
        EXPECT_EQ(bitmap_find_first_set(empty.data(), n), n - 1);
        EXPECT_EQ(bitmap_find_last_set(empty.data(), n), n - 1);
        EXPECT_EQ(bitmap_find_next_set(empty.data(), n, n - 1), n - 1);
    }
    // Starting at the size, or with a size of 0, the map is never read.
    EXPECT_EQ(bitmap_find_next_set(nullptr, 40, 40), 40u);
    EXPECT_EQ(bitmap_find_next_clear(nullptr, 40, 41), 40u);
    EXPECT_EQ(bitmap_find_last_set(nullptr, 0), 0u);
    EXPECT_EQ(bitmap_find_first_set(nullptr, 0), 0u);
}

inline u32 ref_next(const ref_map& r, u32 start, bool value)
{
    for (u32 i = start; i < r.size(); i++)
        if (r[i] == value)
            return i;
    return static_cast<u32>(r.size());
}

// Every start of patterned maps, against the reference, with the undefined
// bits set.
inline void check_searches_match_the_reference()
{
    for (u32 n : sizes) {
        for (u32 seed = 0; seed < 3; seed++) {
            ref_map r = pattern(n, seed);
            auto w = words_of(r, true);
            SCOPED_TRACE(testing::Message() << n << " bits, " << bits_text(r));
            EXPECT_EQ(bitmap_find_first_set(w.data(), n), ref_next(r, 0, true));
            EXPECT_EQ(bitmap_find_first_clear(w.data(), n), ref_next(r, 0, false));
            u32 last = n;
            for (u32 i = n; i-- > 0;)
                if (r[i]) {
                    last = i;
                    break;
                }
            EXPECT_EQ(bitmap_find_last_set(w.data(), n), last);
            for (u32 start = 0; start <= n + 1; start++) {
                EXPECT_EQ(bitmap_find_next_set(w.data(), n, start), ref_next(r, start, true)) << "from " << start;
                EXPECT_EQ(bitmap_find_next_clear(w.data(), n, start), ref_next(r, start, false)) << "from " << start;
            }
        }
    }
}

// A lone bit (or a lone clear bit) at every place of maps long enough for
// the word-skipping loops, found from before it, at it and after it, with
// the undefined bits set against the search.
inline void check_lone_bits_are_found_across_empty_words()
{
    for (u32 n : {95u, 96u, 97u, 160u, 257u, 300u}) {
        for (u32 bit = 0; bit < n; bit++) {
            SCOPED_TRACE(testing::Message() << "bit " << bit << " of " << n);
            ref_map r(n);
            r[bit] = true;
            auto set = words_of(r, true);
            ref_map inverted = r;
            inverted.flip();
            auto clear = words_of(inverted, false);
            for (u32 start : {0u, bit / 2, bit, bit + 1}) {
                u32 want = start <= bit ? bit : n;
                EXPECT_EQ(bitmap_find_next_set(set.data(), n, start), want) << "from " << start;
                EXPECT_EQ(bitmap_find_next_clear(clear.data(), n, start), want) << "from " << start;
            }
        }
    }
}

// The optional second map is ANDed in before the search.
inline void check_search_through_a_second_map()
{
    u32 a[3] = {0xf0f0f0f0, 0x00000001, 0x00000100};
    u32 b[3] = {0x0f0f0f0f, 0x00000000, 0xffffffff};
    EXPECT_EQ(bitmap_find_next(a, b, 80, 0, 0, 0), 72u);
    EXPECT_EQ(bitmap_find_next(a, b, 72, 0, 0, 0), 72u) << "not found: the size";
    EXPECT_EQ(bitmap_find_next(a, nullptr, 80, 8, 0, 0), 12u);
}

inline void check_clump_search()
{
    u32 map[2] = {0x0000a500, 0x00000003};
    u8 clump = 0;
    EXPECT_EQ(bitmap_find_next_clump8(&clump, map, 64, 0), 8u);
    EXPECT_EQ(clump, 0xa5);
    EXPECT_EQ(bitmap_find_next_clump8(&clump, map, 64, 16), 32u);
    EXPECT_EQ(clump, 0x03);
    // The group holding the last bit reads its undefined bits as clear.
    map[1] = 0xff;
    EXPECT_EQ(bitmap_find_next_clump8(&clump, map, 35, 16), 32u);
    EXPECT_EQ(clump, 0x07);
}

inline void check_population_counts()
{
    struct {
        u32 value;
        u32 w32, w16, w8;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 1, 1, 1},
        {0xffffffff, 32, 16, 8},
        {0x000001ff, 9, 9, 8},     // bit 8 is not in the low byte
        {0x0001ffff, 17, 16, 8},   // bit 16 is not in the low half
        {0x80000001, 2, 1, 1},
        {0x12345678, 13, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        EXPECT_EQ(__arch_hweight32(c.value), c.w32);
        EXPECT_EQ(popcount16(c.value), c.w16);
        EXPECT_EQ(__arch_hweight8(c.value), c.w8);
    }
    EXPECT_EQ(popcount64(~0ull), 64u);
    EXPECT_EQ(popcount64(0x8000000000000001ull), 2u);
}

// ---------------------------------------------------------------------------
// Ranges and whole maps.

inline void check_ranges_touch_only_their_bits()
{
    struct {
        u32 start, len;
    } cases[] = {{0, 0}, {0, 1}, {3, 5}, {5, 27}, {5, 28}, {30, 5}, {31, 66}, {32, 32}, {0, 128}, {40, 88}, {1, 126}};
    for (const auto& c : cases) {
        for (bool set : {true, false}) {
            SCOPED_TRACE(testing::Message() << (set ? "set " : "clear ") << c.start << "+" << c.len);
            ref_map r = pattern(128, 7);
            auto w = words_of(r, false);
            if (set)
                bitmap_set_range(w.data(), c.start, c.len);
            else
                bitmap_clear_range(w.data(), c.start, c.len);
            for (u32 i = c.start; i < c.start + c.len; i++)
                r[i] = set;
            EXPECT_EQ(bits_text(ref_of(w.data(), 128)), bits_text(r));
            EXPECT_EQ(w.back(), 0x5a5a5a5au) << "guard word";
        }
    }
}

// The readers ignore the undefined bits of the last word.
inline void check_tests_ignore_undefined_bits()
{
    const u32 n = 40;
    ref_map a = ref_with(n, {1, 33});
    auto wa = words_of(a, false);
    auto wa_stray = words_of(a, true);
    auto wsub = words_of(ref_with(n, {33}), true);
    auto wother = words_of(ref_with(n, {2}), true);
    EXPECT_EQ(bitmap_equal_bits(wa.data(), wa_stray.data(), n), 1);
    EXPECT_EQ(bitmap_subset_test(wsub.data(), wa.data(), n), 1);
    EXPECT_EQ(bitmap_subset_test(wa.data(), wsub.data(), n), 0);
    EXPECT_EQ(bitmap_intersect_test(wsub.data(), wa.data(), n), 1);
    EXPECT_EQ(bitmap_intersect_test(wother.data(), wsub.data(), n), 0) << "only stray bits meet";
    EXPECT_EQ(bitmap_or_equals(wsub.data(), wa.data(), wa.data(), n), 1);
    EXPECT_EQ(bitmap_count_bits(wa_stray.data(), n), 2u);

    std::vector<u32> dst(3, 0xffffffff);
    EXPECT_EQ(bitmap_and_bits(dst.data(), wother.data(), wsub.data(), n), 0) << "only stray bits in common";
    EXPECT_EQ(dst[1], 0u) << "the result's undefined bits are cleared";
    EXPECT_EQ(bitmap_andnot_bits(dst.data(), wa_stray.data(), wsub.data(), n), 1);
    EXPECT_EQ(bits_text(ref_of(dst.data(), n)), "1 ");
    EXPECT_EQ(dst[1], 0u);
}

inline void check_shifts_and_cut_match_the_reference()
{
    for (u32 n : {1u, 31u, 32u, 33u, 64u, 100u}) {
        ref_map src = pattern(n, 3);
        for (u32 k : {0u, 1u, 5u, 31u, 32u, 33u, 63u, 64u, 70u, 99u, 100u, 200u}) {
            SCOPED_TRACE(testing::Message() << n << " bits by " << k);
            auto w = words_of(src, false);
            std::vector<u32> dst(w.size(), 0xa5a5a5a5);
            dst.back() = 0x5a5a5a5a;
            ref_map down(n), up(n);
            for (u32 i = 0; i < n; i++) {
                down[i] = static_cast<u64>(i) + k < n && src[i + k];
                up[i] = i >= k && src[i - k];
            }
            bitmap_shift_down(dst.data(), w.data(), k, n);
            EXPECT_EQ(bits_text(ref_of(dst.data(), n)), bits_text(down)) << "down";
            bitmap_shift_up(dst.data(), w.data(), k, n);
            EXPECT_EQ(bits_text(ref_of(dst.data(), n)), bits_text(up)) << "up";
            // In place.
            bitmap_shift_down(w.data(), w.data(), k, n);
            EXPECT_EQ(bits_text(ref_of(w.data(), n)), bits_text(down)) << "down in place";
            EXPECT_EQ(dst.back(), 0x5a5a5a5au);
            EXPECT_EQ(w.back(), 0x5a5a5a5au);
        }
        for (u32 first : {0u, 3u, 32u, 40u}) {
            for (u32 cut : {0u, 1u, 7u, 33u, 1000u}) {
                if (first >= n)
                    continue;
                SCOPED_TRACE(testing::Message() << n << " bits, cut " << cut << " from " << first);
                auto w = words_of(src, false);
                std::vector<u32> dst(w.size(), 0);
                dst.back() = 0x5a5a5a5a;
                bitmap_cut_bits(dst.data(), w.data(), first, cut, n);
                ref_map want(n);
                for (u32 i = 0; i < n; i++) {
                    u64 from = i < first ? i : static_cast<u64>(i) + cut;
                    want[i] = from < n && src[from];
                }
                EXPECT_EQ(bits_text(ref_of(dst.data(), n)), bits_text(want));
                EXPECT_EQ(dst.back(), 0x5a5a5a5au);
            }
        }
    }
}

inline void check_zero_runs()
{
    // Bits 0-3, 10, 20-23 set in 40.
    ref_map r = ref_with(40, {0, 1, 2, 3, 10, 20, 21, 22, 23});
    auto w = words_of(r, true);
    struct {
        u32 start, nr, mask, offset, want;
    } cases[] = {
        {0, 1, 0, 0, 4},
        {0, 6, 0, 0, 4},
        {0, 7, 0, 0, 11},    // 4-9 is too short
        {0, 5, 7, 0, 24},    // aligned to 8: 8 holds bit 10, 16 reaches 20
        {0, 4, 7, 4, 4},     // aligned so that i + 4 is a multiple of 8
        {12, 8, 0, 0, 12},
        {0, 17, 0, 0, 41},   // 24 + 17 = 41: beyond the size, its end
        {0, 0, 0, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.start << ", " << c.nr << " bits, mask " << c.mask
                                        << ", offset " << c.offset);
        EXPECT_EQ(bitmap_find_zero_run(w.data(), 40, c.start, c.nr, c.mask, c.offset), c.want);
    }
    // A candidate near the top of the 32-bit range does not wrap round into
    // a fit.
    u32 empty[1] = {0};
    EXPECT_GT(bitmap_find_zero_run(empty, 32, 0, 0xfffffff0u, 0, 0), 32u);
    EXPECT_GT(bitmap_find_zero_run(empty, 32, 8, 4, 0xffffffffu, 0), 32u);
}

inline void check_ordinals_and_remap()
{
    const u32 n = 48;
    auto old_map = words_of(ref_with(n, {2, 5, 9, 40}), true);
    auto new_map = words_of(ref_with(n, {1, 33}), true);
    EXPECT_EQ(bitmap_bit_ordinal(old_map.data(), 9, n), 2);
    EXPECT_EQ(bitmap_bit_ordinal(old_map.data(), 8, n), -1) << "a clear bit";
    EXPECT_EQ(bitmap_bit_ordinal(old_map.data(), 48, n), -1) << "beyond the size";
    EXPECT_EQ(bitmap_ordinal_to_bit(old_map.data(), 3, n), 40u);
    EXPECT_EQ(bitmap_ordinal_to_bit(old_map.data(), 4, n), n) << "fewer set bits";

    // 2 -> 1st of new (1), 5 -> 2nd (33), 9 -> 3rd mod 2 (1), 40 -> 33;
    // 7 is not in old and stays.
    auto src = words_of(ref_with(n, {2, 5, 7, 9, 40}), false);
    std::vector<u32> dst(3, 0xffffffff);
    bitmap_remap_bits(dst.data(), src.data(), old_map.data(), new_map.data(), n);
    EXPECT_EQ(bits_text(ref_of(dst.data(), n)), "1 7 33 ");
    EXPECT_EQ(bitmap_remap_one(40, old_map.data(), new_map.data(), n), 33u);
    EXPECT_EQ(bitmap_remap_one(7, old_map.data(), new_map.data(), n), 7u);

    // An empty new map leaves every bit where it is; dst == src is left
    // alone.
    auto none = words_of(ref_map(n), false);
    bitmap_remap_bits(dst.data(), src.data(), old_map.data(), none.data(), n);
    EXPECT_EQ(bits_text(ref_of(dst.data(), n)), "2 5 7 9 40 ");
    bitmap_remap_bits(src.data(), src.data(), old_map.data(), new_map.data(), n);
    EXPECT_EQ(bits_text(ref_of(src.data(), n)), "2 5 7 9 40 ");
}

inline void check_aligned_regions()
{
    u32 map[4] = {};
    EXPECT_EQ(bitmap_region_claim(map, 4, 2), 0);
    EXPECT_EQ(map[0], 0xf0u);
    EXPECT_EQ(bitmap_region_claim(map, 4, 1), -EBUSY);
    EXPECT_EQ(bitmap_region_find_free(map, 128, 2), 0);
    EXPECT_EQ(bitmap_region_find_free(map, 128, 2), 8);
    EXPECT_EQ(bitmap_region_find_free(map, 128, 6), 64) << "64-bit regions span two words";
    EXPECT_EQ(map[2], 0xffffffffu);
    EXPECT_EQ(map[3], 0xffffffffu);
    EXPECT_EQ(bitmap_region_find_free(map, 128, 6), -ENOMEM);
    EXPECT_EQ(bitmap_region_find_free(map, 100, 5), 32) << "a region must end within the size";
    EXPECT_EQ(bitmap_region_find_free(map, 100, 5), -ENOMEM);
    bitmap_region_free(map, 64, 6);
    EXPECT_EQ(map[2] | map[3], 0u);
    EXPECT_EQ(bitmap_region_claim(map, 0, 32), -EINVAL);
    // A size near the top of the 32-bit range ends the scan, not wraps it.
    u32 full[1] = {0xffffffff};
    EXPECT_EQ(bitmap_region_find_free(full, 0xffffffffu, 31), -ENOMEM);
}

// ---------------------------------------------------------------------------
// Text forms.

struct list_case {
    const char* text;
    u32 nbits;
    int result;
    std::vector<u32> bits;  // when result is 0
};

inline void check_region_lists()
{
    const list_case cases[] = {
        {"", 64, 0, {}},
        {"  ,\n", 64, 0, {}},
        {"5", 64, 0, {5}},
        {"0-15:2/4", 64, 0, {0, 1, 4, 5, 8, 9, 12, 13}},
        {"1-5:2/4", 64, 0, {1, 2, 5}},  // the last group is cut at the end
        {"N", 20, 0, {19}},
        {"N-N", 9, 0, {8}},
        {"0-N:1/3", 10, 0, {0, 3, 6, 9}},
        {"all", 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"ALL:1/4", 10, 0, {0, 4, 8}},
        {"1,3, 5\n7", 64, 0, {1, 3, 5}},  // a newline ends the list
        {" 2 , 4 ", 64, 0, {2, 4}},
        {"0-2 , , 62-63", 64, 0, {0, 1, 2, 62, 63}},
        {"30-33", 64, 0, {30, 31, 32, 33}},
        // A group too large for the next step must not wrap round.
        {"1-5:1/4294967295", 64, 0, {1}},
        {"5-3", 64, -EINVAL, {}},
        {"0-3:1/0", 64, -EINVAL, {}},
        {"0-7:3/2", 64, -EINVAL, {}},
        {"0-7:2", 64, -EINVAL, {}},
        {"0-7:2/", 64, -EINVAL, {}},
        {"3:1/2", 64, -EINVAL, {}},
        {"1x", 64, -EINVAL, {}},
        {"allx", 64, -EINVAL, {}},
        {"-3", 64, -EINVAL, {}},
        {"3-", 64, -EINVAL, {}},
        {"1;2", 64, -EINVAL, {}},
        // Nothing may follow a group number but a gap or the end.
        {"0-3:1/2N", 64, -EINVAL, {}},
        {"0-3:1/2x", 64, -EINVAL, {}},
        {"0-3:1/2-5", 64, -EINVAL, {}},
        {"0-3:1/2 5", 64, 0, {0, 2, 5}},
        {"0-3:1/N,8", 64, 0, {0, 8}},
        {"64", 64, -ERANGE, {}},
        {"0-64", 64, -ERANGE, {}},
        {"60-63,64", 64, -ERANGE, {}},
        {"4294967296", 64, -EOVERFLOW, {}},
        {"0-99999999999999999999999", 64, -EOVERFLOW, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" in " << c.nbits << " bits");
        // Every bit set beforehand: the parser clears the map first.
        std::vector<u32> w(bitmap_words(c.nbits) + 1, 0xffffffff);
        w.back() = 0x5a5a5a5a;
        ASSERT_EQ(bitmap_parse_list_text(c.text, w.data(), c.nbits), c.result);
        EXPECT_EQ(w.back(), 0x5a5a5a5au) << "guard word";
        if (c.result == 0) {
            ref_map want(c.nbits);
            for (u32 b : c.bits)
                want[b] = true;
            EXPECT_EQ(bits_text(ref_of(w.data(), c.nbits)), bits_text(want));
        }
    }
}

struct hex_case {
    const char* text;
    u32 len;
    u32 nbits;
    int result;
    std::vector<u32> words;  // when result is 0
};

inline void check_hex_maps()
{
    const u32 whole = 0xffffffff;  // up to the terminator
    const hex_case cases[] = {
        {"ff", whole, 32, 0, {0xff}},
        {"deadBEEF", whole, 32, 0, {0xdeadbeef}},
        {"1,00000000", whole, 64, 0, {0, 1}},
        {"1 , 2", whole, 64, 0, {2, 1}},
        {"12,ff", whole, 40, 0, {0xff, 0x12}},
        {"ff\n", whole, 32, 0, {0xff}},
        {"ffff", 2, 32, 0, {0xff}},  // the length bounds the text
        {"", whole, 40, 0, {0, 0}},  // bits not reached are cleared
        {"7", whole, 40, 0, {7, 0}},
        {"ff", whole, 8, 0, {0xff}},
        {"123456789", whole, 64, -EOVERFLOW, {}},
        {"1,2,3", whole, 64, -EOVERFLOW, {}},
        {"100", whole, 8, -EOVERFLOW, {}},
        {"13,0", whole, 36, -EOVERFLOW, {}},
        {"g", whole, 32, -EINVAL, {}},
        {"1g2", whole, 32, -EINVAL, {}},
        {"x12345678", whole, 32, -EINVAL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" in " << c.nbits << " bits");
        std::vector<u32> w(bitmap_words(c.nbits) + 1, 0xffffffff);
        w.back() = 0x5a5a5a5a;
        ASSERT_EQ(bitmap_parse_hex_text(c.text, c.len, w.data(), c.nbits), c.result);
        EXPECT_EQ(w.back(), 0x5a5a5a5au) << "guard word";
        if (c.result == 0) {
            for (size_t i = 0; i < c.words.size(); i++) {
                u32 mask = i + 1 == c.words.size() ? bitmap_last_word_mask(c.nbits) : 0xffffffff;
                EXPECT_EQ(w[i] & mask, c.words[i]) << "word " << i;
            }
        }
    }
}

// 33 bits take two 32-bit words: 8 bytes.
inline void check_storage_is_32_bit_words()
{
    EXPECT_EQ(bitmap_words(0), 0u);
    EXPECT_EQ(bitmap_words(32), 1u);
    EXPECT_EQ(bitmap_words(33) * sizeof(u32), 8u);
    EXPECT_EQ(bitmap_words(0xffffffffu), 0x8000000u);
    u32 map[2] = {0, 0};
    bitmap_set_range(map, 32, 1);
    EXPECT_EQ(map[1], 1u) << "bit 32 is bit 0 of the second word";
    EXPECT_EQ(bitmap_find_first_set(map, 33), 32u);
}

}  // namespace bitmap_cases
