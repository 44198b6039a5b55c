// Bitmaps: arrays of 32-bit words in every build. Bit n lives in word
// n / 32 at position n % 32 (bit 0 is the least significant). Nothing records
// a map's size: every call takes it, and the bits of the last word at and
// above it are undefined, so readers mask them and searches never answer
// beyond the size. Callers own the storage and serialise access.
#pragma once

#include <vantu/bitops.h>
#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

// Words of a map of nbits bits (33 bits take 2 words, 8 bytes).
constexpr u32 bitmap_words(u32 nbits) { return nbits / bits_per_word + (nbits % bits_per_word != 0); }

// The defined bits of the last word: the low nbits % 32 bits, or all of
// them when nbits is a multiple of 32.
constexpr u32 bitmap_last_word_mask(u32 nbits) { return ~0u >> (-nbits % bits_per_word); }

// ---------------------------------------------------------------------------
// Searches. Each answers a bit number, or its size argument when nothing is
// found.

// The lowest bit at or after start that is set in (a AND b, or a alone when
// b is null) XOR invert (0 or all ones). With le set the words are read
// byte-swapped.
u32 bitmap_find_next(const u32* a, const u32* b, u32 nbits, u32 start, u32 invert, u32 le);

namespace bitmap_detail {

// The rest of a plain search for a set or a clear bit, from word `first` on,
// whole words at a time.
u32 find_set_from_word(const u32* map, u32 nbits, u32 first);
u32 find_clear_from_word(const u32* map, u32 nbits, u32 first);

// bitmap_find_next without a second map or byte swapping: the word of start
// is looked at inline, the rest out of line.
template <u32 Invert>
inline u32 find_next(const u32* map, u32 nbits, u32 start)
{
    if (start >= nbits)
        return nbits;
    u32 index = start / bits_per_word;
#if defined(__x86_64__)
    // The word of start and the next one as one 64-bit word (little-endian:
    // bit n of the pair is bit n of the two words): a bit close by is the
    // common case, and one test covers both.
    if (index + 1 < bitmap_words(nbits)) {
        u64 pair;
        __builtin_memcpy(&pair, map + index, sizeof pair);
        pair = (pair ^ (static_cast<u64>(Invert) << 32 | Invert)) & (~0ull << (start % bits_per_word));
        if (!pair)
            return Invert ? find_clear_from_word(map, nbits, index + 2) : find_set_from_word(map, nbits, index + 2);
        u32 found = index * bits_per_word + static_cast<u32>(__builtin_ctzll(pair));
        return found < nbits ? found : nbits;
    }
#endif
    u32 w = (map[index] ^ Invert) & (~0u << (start % bits_per_word));
    if (!w)
        return Invert ? find_clear_from_word(map, nbits, index + 1) : find_set_from_word(map, nbits, index + 1);
    u32 found = index * bits_per_word + word_lowest_set(w);
    return found < nbits ? found : nbits;
}

}  // namespace bitmap_detail

inline u32 bitmap_find_next_set(const u32* map, u32 nbits, u32 start) { return bitmap_detail::find_next<0>(map, nbits, start); }
inline u32 bitmap_find_next_clear(const u32* map, u32 nbits, u32 start)
{
    return bitmap_detail::find_next<~0u>(map, nbits, start);
}
inline u32 bitmap_find_first_set(const u32* map, u32 size) { return bitmap_find_next_set(map, size, 0); }
inline u32 bitmap_find_first_clear(const u32* map, u32 size) { return bitmap_find_next_clear(map, size, 0); }
// The highest set bit below size.
u32 bitmap_find_last_set(const u32* map, u32 size);
// The next set bit at or after offset, rounded down to a multiple of 8; the
// 8 bits from there go to *out (those at and above size read as clear).
u32 bitmap_find_next_clump8(u8* out, const u32* map, u32 size, u32 offset);

// ---------------------------------------------------------------------------
// Allocation: bitmap_words(nbits) words from kmalloc.

u32* bitmap_alloc_plain(u32 nbits, alloc_flags flags);
u32* bitmap_alloc_zeroed(u32 nbits, alloc_flags flags);
// One memory node: the node is ignored.
u32* bitmap_alloc_plain_node(u32 nbits, alloc_flags flags, int node);
u32* bitmap_alloc_zeroed_node(u32 nbits, alloc_flags flags, int node);
void bitmap_release(const u32* map);

struct zuv_device;
// A bitmap whose release is a managed action of the device; null (and the
// bitmap freed) when the action cannot be registered.
u32* bitmap_alloc_managed(zuv_device* dev, u32 nbits, alloc_flags flags);
u32* bitmap_alloc_managed_zeroed(zuv_device* dev, u32 nbits, alloc_flags flags);
// The managed release action.
void bitmap_managed_release(void* map);

// ---------------------------------------------------------------------------
// Ranges and whole maps.

void bitmap_set_range(u32* map, u32 start, u32 len);
void bitmap_clear_range(u32* map, u32 start, u32 len);
// Set bits among the first nbits.
u32 bitmap_count_bits(const u32* map, u32 nbits);

// Tests over the first nbits bits; 1 or 0.
int bitmap_equal_bits(const u32* a, const u32* b, u32 nbits);
int bitmap_or_equals(const u32* a, const u32* b, const u32* c, u32 nbits);
int bitmap_intersect_test(const u32* a, const u32* b, u32 nbits);
int bitmap_subset_test(const u32* a, const u32* b, u32 nbits);

// Word-wise logic. The whole-word forms may write the undefined bits; and
// and andnot clear them and answer 1 when the result has a bit set.
void bitmap_complement_bits(u32* dst, const u32* src, u32 nbits);
int bitmap_and_bits(u32* dst, const u32* a, const u32* b, u32 nbits);
int bitmap_andnot_bits(u32* dst, const u32* a, const u32* b, u32 nbits);
void bitmap_or_bits(u32* dst, const u32* a, const u32* b, u32 nbits);
void bitmap_xor_bits(u32* dst, const u32* a, const u32* b, u32 nbits);
// dst = (old AND NOT mask) OR (new AND mask).
void bitmap_replace_bits(u32* dst, const u32* old_map, const u32* new_map, const u32* mask, u32 nbits);

// Shifts towards bit 0 and away from it; the bits shifted in are clear. dst
// may be src.
void bitmap_shift_down(u32* dst, const u32* src, u32 n, u32 nbits);
void bitmap_shift_up(u32* dst, const u32* src, u32 n, u32 nbits);
// Copies src and removes bits first .. first + cut - 1, moving the bits
// above them down.
void bitmap_cut_bits(u32* dst, const u32* src, u32 first, u32 cut, u32 nbits);

// The first i at or after start with bits i .. i + nr - 1 clear and
// (i + align_offset) a multiple of align_mask + 1. A run that would end
// beyond size answers its end, a value above size (saturated at the largest
// 32-bit value).
u32 bitmap_find_zero_run(const u32* map, u32 size, u32 start, u32 nr, u32 align_mask, u32 align_offset);

// Set bits below pos when pos is below nbits and set, else -1.
int bitmap_bit_ordinal(const u32* map, u32 pos, u32 nbits);
// The bit number of the n-th set bit (from 0); nbits when there are fewer.
u32 bitmap_ordinal_to_bit(const u32* map, u32 n, u32 nbits);
// Moves each set bit of src that is the k-th set bit of old_map to the
// (k mod w)-th set bit of new_map (w its set bits); other bits, and every
// bit when w is 0, stay where they are. Does nothing when dst is src.
void bitmap_remap_bits(u32* dst, const u32* src, const u32* old_map, const u32* new_map, u32 nbits);
u32 bitmap_remap_one(u32 bit, const u32* old_map, const u32* new_map, u32 nbits);

// Aligned regions of 2^order bits (order below 32) at multiples of 2^order.
// find_free claims the first clear region that ends within bits and answers
// its position, or -ENOMEM; claim answers 0 or -EBUSY when a bit of the
// region is set (-EINVAL for an order of 32 or more).
[[nodiscard]] int bitmap_region_find_free(u32* map, u32 bits, u32 order);
void bitmap_region_free(u32* map, u32 pos, u32 order);
[[nodiscard]] int bitmap_region_claim(u32* map, u32 pos, u32 order);

// ---------------------------------------------------------------------------
// Text forms.

// "%*pbl\n" (list set) or "%*pb\n" into buf, bounded by the rest of its
// 4096-byte page. Answers the length written.
int bitmap_print_page(bool list, char* buf, const u32* map, u32 nbits);
// The whole text of "%*pb\n" or "%*pbl\n", terminator included, read as a
// file: at most count bytes from offset go to buf. Answers the bytes copied
// (0 from an offset at or past the end) or -ENOMEM.
int bitmap_print_mask_window(char* buf, const u32* map, u32 nbits, u64 offset, usize count);
int bitmap_print_list_window(char* buf, const u32* map, u32 nbits, u64 offset, usize count);

// Region lists: comma- or space-separated regions "a", "a-b", "a-b:used/group"
// or "all", with N standing for the last bit; the text ends at a NUL or a
// newline. Clears the map first. 0, -EINVAL for a malformed list,
// -EOVERFLOW for a number beyond 32 bits, -ERANGE for a region reaching
// nbits.
[[nodiscard]] int bitmap_parse_list_text(const char* text, u32* map, u32 nbits);
// The same for len bytes of caller memory; a refused copy answers -EFAULT.
[[nodiscard]] int bitmap_parse_list_user(const char* user_text, u32 len, u32* map, u32 nbits);
// Hexadecimal: 32-bit chunks of up to 8 digits separated by commas, the
// lowest word last, within len bytes or up to a NUL or newline. Bits the
// text does not reach are cleared; -EOVERFLOW for more chunks than words,
// a chunk of more than 8 digits or a set bit at or above nbits; -EINVAL for
// any other character.
[[nodiscard]] int bitmap_parse_hex_text(const char* text, u32 len, u32* map, u32 nbits);
[[nodiscard]] int bitmap_parse_hex_user(const char* user_text, u32 len, u32* map, u32 nbits);

}  // namespace vmod
