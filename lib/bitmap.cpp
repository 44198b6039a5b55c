// Bitmaps of 32-bit words: searches, ranges, whole-map logic, regions,
// allocation and the text forms.
#include <vantu/bitmap.h>
#include <vantu/devres.h>

#include <vantu/cpu.h>
#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/kasprintf.h>
#include <vantu/kstrtox.h>
#include <vantu/mm.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

constexpr u32 word_bytes = sizeof(u32);
constexpr u32 bitmap_u32_max = ~0u;

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Bits start .. start + n - 1 of one word, with start + n <= 32.
u32 word_span_mask(u32 start, u32 n) { return (n >= bits_per_word ? bitmap_u32_max : (1u << n) - 1) << start; }

bool bit_is_set(const u32* map, u32 bit) { return (map[bit / bits_per_word] >> (bit % bits_per_word)) & 1; }

// Clears whole words, so the unused bits of the last word past nbits become zero too.
void bitmap_zero(u32* map, u32 nbits) { memset(map, 0, static_cast<usize>(bitmap_words(nbits)) * word_bytes); }

// The one read-modify-write of the library that must be atomic: the flag
// word is saved and interrupts are off around it.
void bit_set_atomic(u32* map, u32 bit)
{
    u32 flags = cpu_irq_save();
    map[bit / bits_per_word] |= 1u << (bit % bits_per_word);
    cpu_flags_restore(flags);
}

}  // namespace

// ---------------------------------------------------------------------------
// Searches.

u32 bitmap_find_next(const u32* a, const u32* b, u32 nbits, u32 start, u32 invert, u32 le)
{
    // This also covers nbits == 0, where the map may not have a word to read.
    if (start >= nbits)
        return nbits;
    // A null b searches a alone. With invert all ones, clear bits read as set, so the same loop
    // finds the next clear bit.
    auto word_at = [&](u32 i) { return (b ? a[i] & b[i] : a[i]) ^ invert; };
    // Drops the bits below start from the first word. For le the mask is swapped instead of the
    // word: start 8 gives 0xffffff00, swapped 0x00ffffff, which removes bits 0-7 where they sit in
    // the raw word, its top byte. The word itself is swapped once, after the walk, when its lowest
    // set bit is needed.
    u32 mask = bitmap_u32_max << (start % bits_per_word);
    if (le)
        mask = byte_swap32(mask);
    u32 index = start / bits_per_word;
    u32 w = word_at(index) & mask;
    // Counting words rather than bits keeps the walk from wrapping near the
    // top of the 32-bit range.
    u32 words = bitmap_words(nbits);
    while (!w) {
        if (++index >= words)
            return nbits;
        w = word_at(index);
    }
    if (le)
        w = byte_swap32(w);
    // The last word is not masked, so the hit may lie past the map. With nbits 40 and bits 32-39
    // set, a search for a clear bit stops at bit 40 or above and is clamped to 40, the "not found"
    // result.
    return min_u32(index * bits_per_word + word_lowest_set(w), nbits);
}

namespace {

// The search from word `first` on for a bit set in the words XOR Invert.
template <u32 Invert>
u32 scan_words(const u32* map, u32 nbits, u32 first)
{
    // A first at or past the word count passes through every loop untouched and gives nbits.
    usize i = first;
    const usize words = bitmap_words(nbits);
    auto found_at = [nbits](usize word, u32 bit) { return min_u32(static_cast<u32>(word) * bits_per_word + bit, nbits); };
#if defined(__x86_64__)
    // Two words at a time: little-endian, a pair reads as one 64-bit word
    // whose bit n is bit n of the pair. The next pair first (a bit close by
    // is the common case), then empty stretches four words to a step from
    // an even word.
    constexpr u64 invert2 = static_cast<u64>(Invert) << 32 | Invert;
    // memcpy because i may be odd, which leaves the pair aligned to 4 bytes but not to 8.
    auto pair_at = [map](usize at) {
        u64 w;
        __builtin_memcpy(&w, map + at, sizeof w);
        return w ^ invert2;
    };
    if (i + 2 <= words) {
        if (u64 w = pair_at(i))
            return found_at(i, static_cast<u32>(__builtin_ctzll(w)));
        // If i is odd now, one word is tested alone so that the four-word steps start on an even
        // word. From first = 1 with 10 words: pair 1-2, word 3, words 4-7, pair 8-9.
        i += 2;
        if (i & 1 && i < words) {
            if (u32 w = map[i] ^ Invert)
                return found_at(i, word_lowest_set(w));
            i++;
        }
    }
    // This loop just detects a non-zero group and leaves i at its start; the pair loop below then
    // finds which bit it is, and also takes a pair left over at the end.
    for (; i + 4 <= words; i += 4) {
        if (pair_at(i) | pair_at(i + 2))
            break;
    }
    for (; i + 2 <= words; i += 2) {
        if (u64 w = pair_at(i))
            return found_at(i, static_cast<u32>(__builtin_ctzll(w)));
    }
#endif
    // After the paired loops at most one word is left here; on other processors this loop is the
    // whole search.
    for (; i < words; i++) {
        if (u32 w = map[i] ^ Invert)
            return found_at(i, word_lowest_set(w));
    }
    return nbits;
}

}  // namespace

u32 bitmap_detail::find_set_from_word(const u32* map, u32 nbits, u32 first) { return scan_words<0>(map, nbits, first); }

u32 bitmap_detail::find_clear_from_word(const u32* map, u32 nbits, u32 first)
{
    return scan_words<~0u>(map, nbits, first);
}

u32 bitmap_find_last_set(const u32* map, u32 size)
{
    // Zero is the size here, so an empty map gives the same "not found" result as a map without
    // set bits. The return also keeps size - 1 from wrapping.
    if (!size)
        return 0;
    // Just the top word needs the mask; the loop then loads the lower words whole. Index 0 is
    // tested before the step down, since i is unsigned.
    u32 w = map[(size - 1) / bits_per_word] & bitmap_last_word_mask(size);
    for (u32 i = (size - 1) / bits_per_word;; i--) {
        if (w)
            return i * bits_per_word + word_highest_set(w);
        if (i == 0)
            return size;
        w = map[i - 1];
    }
}

u32 bitmap_find_next_clump8(u8* out, const u32* map, u32 size, u32 offset)
{
    // Finds the next set bit and returns the start of the aligned byte that holds it, so the
    // result can be below offset: with offset 10 and bit 12 set it is 8, and the clump includes
    // bits 8 and 9. When nothing is found, *out is left as it was.
    u32 found = bitmap_find_next_set(map, size, offset);
    if (found == size)
        return size;
    u32 first = found & ~7u;
    // Eight divides the word size, so an aligned clump lies within one word.
    u32 clump = (map[first / bits_per_word] >> (first % bits_per_word)) & 0xff;
    // Bits past the map are removed from a short last clump: size 20 with first 16 keeps 4 bits,
    // mask 0xf.
    if (size - first < 8)
        clump &= (1u << (size - first)) - 1;
    *out = static_cast<u8>(clump);
    return first;
}

// ---------------------------------------------------------------------------
// Allocation.

u32* bitmap_alloc_plain(u32 nbits, alloc_flags flags)
{
    return static_cast<u32*>(kmalloc(static_cast<usize>(bitmap_words(nbits)) * word_bytes, flags));
}

u32* bitmap_alloc_zeroed(u32 nbits, alloc_flags flags) { return bitmap_alloc_plain(nbits, flags | ALLOC_ZERO); }

// The node argument is ignored here and in the zeroed form.
u32* bitmap_alloc_plain_node(u32 nbits, alloc_flags flags, int) { return bitmap_alloc_plain(nbits, flags); }

u32* bitmap_alloc_zeroed_node(u32 nbits, alloc_flags flags, int) { return bitmap_alloc_zeroed(nbits, flags); }

// Gives bitmap_release the void* signature that the device's release action is called with.
void bitmap_managed_release(void* map) { bitmap_release(static_cast<const u32*>(map)); }

u32* bitmap_alloc_managed(zuv_device* dev, u32 nbits, alloc_flags flags)
{
    u32* map = bitmap_alloc_plain(nbits, flags);
    if (!map)
        return nullptr;
    // Without a registered action nothing would release the map later, so it is freed here and the
    // caller sees an ordinary allocation failure.
    if (devm_action_add(dev, bitmap_managed_release, map)) {
        bitmap_release(map);
        return nullptr;
    }
    return map;
}

u32* bitmap_alloc_managed_zeroed(zuv_device* dev, u32 nbits, alloc_flags flags)
{
    // The zeroing travels in the flags, so the plain managed form does all the work.
    return bitmap_alloc_managed(dev, nbits, flags | ALLOC_ZERO);
}

void bitmap_release(const u32* map) { kfree(map); }

// ---------------------------------------------------------------------------
// Ranges and whole maps.

namespace {

// apply(word, mask) for each word that bits start .. start + len - 1 touch,
// with the mask of those bits in it.
template <typename Apply>
void for_range_words(u32* map, u32 start, u32 len, Apply apply)
{
    // For start 30 and len 40 the masks cover 2 bits of word 0, all 32 of word 1 and 6 of word 2.
    // A len of 0 touches no word. The range is not checked against the map's size, which is not
    // known here.
    u32* p = map + start / bits_per_word;
    u32 bit = start % bits_per_word;
    while (len) {
        u32 n = min_u32(bits_per_word - bit, len);
        apply(*p++, word_span_mask(bit, n));
        len -= n;
        bit = 0;
    }
}

}  // namespace

void bitmap_set_range(u32* map, u32 start, u32 len)
{
    for_range_words(map, start, len, [](u32& w, u32 mask) { w |= mask; });
}

void bitmap_clear_range(u32* map, u32 start, u32 len)
{
    for_range_words(map, start, len, [](u32& w, u32 mask) { w &= ~mask; });
}

u32 bitmap_count_bits(const u32* map, u32 nbits)
{
    // The partial word is read just when nbits is not a multiple of 32; otherwise map[full] would
    // lie past the end of the map.
    u32 full = nbits / bits_per_word;
    u32 n = 0;
    for (u32 i = 0; i < full; i++)
        n += __arch_hweight32(map[i]);
    if (nbits % bits_per_word)
        n += __arch_hweight32(map[full] & bitmap_last_word_mask(nbits));
    return n;
}

namespace {

// dst = op(a, b) over nbits bits, the undefined bits of the last word
// cleared; whether a bit of the result is set.
template <typename Op>
int combine_masked(u32* dst, const u32* a, const u32* b, u32 nbits, Op op)
{
    // Each word is read before the same index is written, so dst may be a or b.
    u32 full = nbits / bits_per_word;
    u32 any = 0;
    for (u32 i = 0; i < full; i++)
        any |= dst[i] = op(a[i], b[i]);
    if (nbits % bits_per_word)
        any |= dst[full] = op(a[full], b[full]) & bitmap_last_word_mask(nbits);
    return any != 0;
}

// Whether f(word index) is zero in every word, the last one masked.
template <typename F>
bool all_words_zero(u32 nbits, F f)
{
    // Stops at the first non-zero word. With nbits 0 the answer is true, so two empty maps are
    // equal, one is a subset of the other, and they do not intersect.
    u32 full = nbits / bits_per_word;
    for (u32 i = 0; i < full; i++) {
        if (f(i))
            return false;
    }
    return !(nbits % bits_per_word) || !(f(full) & bitmap_last_word_mask(nbits));
}

}  // namespace

int bitmap_equal_bits(const u32* a, const u32* b, u32 nbits)
{
    return all_words_zero(nbits, [&](u32 i) { return a[i] ^ b[i]; });
}

int bitmap_or_equals(const u32* a, const u32* b, const u32* c, u32 nbits)
{
    // XOR leaves exactly the bits where the union of a and b differs from c.
    return all_words_zero(nbits, [&](u32 i) { return (a[i] | b[i]) ^ c[i]; });
}

int bitmap_intersect_test(const u32* a, const u32* b, u32 nbits)
{
    return !all_words_zero(nbits, [&](u32 i) { return a[i] & b[i]; });
}

int bitmap_subset_test(const u32* a, const u32* b, u32 nbits)
{
    // a & ~b keeps the bits of a that b lacks; a subset has none.
    return all_words_zero(nbits, [&](u32 i) { return a[i] & ~b[i]; });
}

void bitmap_complement_bits(u32* dst, const u32* src, u32 nbits)
{
    // Works on whole words, so the unused bits of the last word are inverted as well. The same
    // holds for or, xor and replace below: unlike the masked and/andnot forms, they leave whatever
    // the operation gives there, and readers have to mask it.
    u32 words = bitmap_words(nbits);
    for (u32 i = 0; i < words; i++)
        dst[i] = ~src[i];
}

int bitmap_and_bits(u32* dst, const u32* a, const u32* b, u32 nbits)
{
    return combine_masked(dst, a, b, nbits, [](u32 x, u32 y) { return x & y; });
}

int bitmap_andnot_bits(u32* dst, const u32* a, const u32* b, u32 nbits)
{
    return combine_masked(dst, a, b, nbits, [](u32 x, u32 y) { return x & ~y; });
}

void bitmap_or_bits(u32* dst, const u32* a, const u32* b, u32 nbits)
{
    u32 words = bitmap_words(nbits);
    for (u32 i = 0; i < words; i++)
        dst[i] = a[i] | b[i];
}

void bitmap_xor_bits(u32* dst, const u32* a, const u32* b, u32 nbits)
{
    u32 words = bitmap_words(nbits);
    for (u32 i = 0; i < words; i++)
        dst[i] = a[i] ^ b[i];
}

void bitmap_replace_bits(u32* dst, const u32* old_map, const u32* new_map, const u32* mask, u32 nbits)
{
    u32 words = bitmap_words(nbits);
    // A set mask bit takes the new value, a clear one keeps the old: old 1100, new 1010 and mask
    // 0110 give 1000 | 0010 = 1010.
    for (u32 i = 0; i < words; i++)
        dst[i] = (old_map[i] & ~mask[i]) | (new_map[i] & mask[i]);
}

void bitmap_shift_down(u32* dst, const u32* src, u32 n, u32 nbits)
{
    u32 lim = bitmap_words(nbits);
    // Moves bit n to bit 0 as a shift by whole words and then by the rest. For n = 40, off is 1
    // and rem is 8, so dst[0] is src[1] >> 8 joined with the low 8 bits of src[2] in its top byte.
    u32 off = n / bits_per_word;
    u32 rem = n % bits_per_word;
    u32 last_mask = bitmap_last_word_mask(nbits);
    // Everything is shifted out. Returning here also keeps lim - off in the final memset from
    // wrapping.
    if (off >= lim) {
        bitmap_zero(dst, nbits);
        return;
    }
    // Ascending, so that dst may be src: each word read lies at or above
    // the one written.
    for (u32 k = 0; off + k < lim; k++) {
        u32 upper = 0;
        // With rem 0 the left shift would be by 32, which is undefined for a 32-bit word, so the
        // upper part is left out.
        if (rem && off + k + 1 < lim) {
            upper = src[off + k + 1];
            // The last source word is masked before it moves, since its unused bits would
            // otherwise land inside the result.
            if (off + k + 1 == lim - 1)
                upper &= last_mask;
            upper <<= bits_per_word - rem;
        }
        u32 lower = src[off + k];
        if (off + k == lim - 1)
            lower &= last_mask;
        dst[k] = (lower >> rem) | upper;
    }
    memset(dst + (lim - off), 0, static_cast<usize>(off) * word_bytes);
}

void bitmap_shift_up(u32* dst, const u32* src, u32 n, u32 nbits)
{
    u32 lim = bitmap_words(nbits);
    u32 off = n / bits_per_word;
    // The result is not masked: bits moved past nbits may stay in the unused part of the last
    // word.
    u32 rem = n % bits_per_word;
    if (off >= lim) {
        bitmap_zero(dst, nbits);
        return;
    }
    // From the top word down, so that dst may be src.
    for (u32 k = lim - off; k-- > 0;) {
        // For n = 40 over three words, dst[2] is src[1] << 8 | src[0] >> 24 and dst[1] is src[0]
        // << 8. The rem test again avoids a shift by 32.
        u32 lower = rem && k > 0 ? src[k - 1] >> (bits_per_word - rem) : 0;
        dst[k + off] = (src[k] << rem) | lower;
    }
    // Cleared last: when dst is src, these low words are still source data during the loop.
    memset(dst, 0, static_cast<usize>(off) * word_bytes);
}

void bitmap_cut_bits(u32* dst, const u32* src, u32 first, u32 cut, u32 nbits)
{
    // Removes cut bits at first and closes the gap from above, with zeros entering at the top. Map
    // 110110 with first 2 and cut 2 keeps the low 10, shifts to 1101, clears the low two bits to
    // 1100 and puts 10 back: 1110.
    u32 len = bitmap_words(nbits);
    u32 first_word = first / bits_per_word;
    u32 first_bit = first % bits_per_word;
    // The cut starts past the last word, so the result is a plain copy.
    if (first_word >= len) {
        memmove(dst, src, static_cast<usize>(len) * word_bytes);
        return;
    }
    // Saved before the copy, because dst may overlap src, and before the shifts, which move the
    // bits below first out of place.
    u32 keep = first_bit ? src[first_word] & (bitmap_u32_max >> (bits_per_word - first_bit)) : 0;
    memmove(dst, src, static_cast<usize>(len) * word_bytes);
    // Past this many passes every bit from the first word up is clear.
    u32 passes = min_u32(cut, (len - first_word) * bits_per_word);
    while (passes--) {
        // One pass shifts by a single bit. Going upwards, dst[i + 1] still has its old bit 0 when
        // it is taken as the carry.
        for (u32 i = first_word; i < len; i++) {
            u32 carry = i + 1 < len ? dst[i + 1] & 1 : 0;
            dst[i] = (dst[i] >> 1) | (carry << (bits_per_word - 1));
        }
    }
    dst[first_word] &= bitmap_u32_max << first_bit;
    dst[first_word] |= keep;
}

u32 bitmap_find_zero_run(const u32* map, u32 size, u32 start, u32 nr, u32 align_mask, u32 align_offset)
{
    for (;;) {
        // align_mask is the alignment minus one, a power of two less one, and it is index +
        // align_offset that gets aligned. With nr 8, align_mask 7, offset 0 and bits 0-9 set, the
        // candidate 10 becomes 16; if bit 20 is set, the search resumes at 21 and tries 24.
        u64 index = bitmap_find_next_clear(map, size, start);
        // Aligned in 64 bits: a candidate near the top must not wrap round
        // to a small number that looks like a fit.
        index = ((index + align_offset + align_mask) & ~static_cast<u64>(align_mask)) - align_offset;
        u64 end = index + nr;
        // No fit is reported as a value above size, so callers compare the result with size. The
        // value is capped to fit 32 bits.
        if (end > size)
            return end > bitmap_u32_max ? bitmap_u32_max : static_cast<u32>(end);
        // The search is bounded by end, so a clear run gives end itself.
        u32 busy = bitmap_find_next_set(map, static_cast<u32>(end), static_cast<u32>(index));
        if (busy >= end)
            return static_cast<u32>(index);
        start = busy + 1;
    }
}

int bitmap_bit_ordinal(const u32* map, u32 pos, u32 nbits)
{
    if (pos >= nbits || !bit_is_set(map, pos))
        return -1;
    // The ordinal is the number of set bits below pos: in 10110, bit 4 has ordinal 2. A clear bit
    // or one outside the map has none, hence -1.
    return static_cast<int>(bitmap_count_bits(map, pos));
}

u32 bitmap_ordinal_to_bit(const u32* map, u32 n, u32 nbits)
{
    // The inverse of bitmap_bit_ordinal: n = 2 in 10110 gives bit 4. With n or fewer bits set the
    // result is nbits.
    u32 pos = bitmap_find_first_set(map, nbits);
    for (; pos < nbits && n; n--)
        pos = bitmap_find_next_set(map, nbits, pos + 1);
    return pos;
}

void bitmap_remap_bits(u32* dst, const u32* src, const u32* old_map, const u32* new_map, u32 nbits)
{
    // Bits are read from src while dst fills.
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);
    u32 w = bitmap_count_bits(new_map, nbits);
    for (u32 b = bitmap_find_first_set(src, nbits); b < nbits; b = bitmap_find_next_set(src, nbits, b + 1)) {
        int k = bitmap_bit_ordinal(old_map, b, nbits);
        // The k-th bit of old_map goes to the k-th bit of new_map, wrapping when new_map has
        // fewer: with old bits 4-7 and new bits 12 and 13, bit 6 has k = 2 and goes to 12. Several
        // bits may thus share a target. Bits outside old_map stay in place, and an empty new_map
        // moves nothing, which also avoids the modulo by zero.
        u32 to = k < 0 || w == 0 ? b : bitmap_ordinal_to_bit(new_map, static_cast<u32>(k) % w, nbits);
        bit_set_atomic(dst, to);
    }
}

u32 bitmap_remap_one(u32 bit, const u32* old_map, const u32* new_map, u32 nbits)
{
    u32 w = bitmap_count_bits(new_map, nbits);
    int k = bitmap_bit_ordinal(old_map, bit, nbits);
    // Same mapping rule as bitmap_remap_bits; a bit at or past nbits has no ordinal and comes back
    // unchanged.
    if (k < 0 || w == 0)
        return bit;
    return bitmap_ordinal_to_bit(new_map, static_cast<u32>(k) % w, nbits);
}

// ---------------------------------------------------------------------------
// Aligned regions.

namespace {

enum region_mode : u32 { region_query_free, region_claim, region_release };
// 1u << order is defined for orders below 32, so the entry points test this before they compute a
// region size.
constexpr u32 region_order_limit = 32;

// The region at pos spans ceil(2^order / 32) words; in each the mask is the
// low min(2^order, 32) bits moved to pos's place in its word.
int bitmap_region_op(u32* map, u32 pos, u32 order, region_mode mode)
{
    u32 region_bits = 1u << order;
    u32 index = pos / bits_per_word;
    u32 words = region_bits / bits_per_word + (region_bits % bits_per_word != 0);
    // One mask serves every word, which relies on pos being a multiple of 2^order; nothing here
    // checks that. Order 3 at pos 40 is word 1 with mask 0xff00; order 6 at pos 64 is words 2 and
    // 3 with all bits.
    u32 mask = word_span_mask(0, min_u32(region_bits, bits_per_word)) << (pos % bits_per_word);
    for (u32 i = 0; i < words; i++) {
        switch (mode) {
        case region_query_free:
            if (map[index + i] & mask)
                return 0;
            break;
        case region_claim:
            map[index + i] |= mask;
            break;
        case region_release:
            map[index + i] &= ~mask;
            break;
        }
    }
    return mode == region_query_free ? 1 : 0;
}

}  // namespace

int bitmap_region_find_free(u32* map, u32 bits, u32 order)
{
    if (order >= region_order_limit)
        return -ENOMEM;
    u32 region = 1u << order;
    // region <= bits keeps bits - region from wrapping. With 100 bits and order 5, positions 0, 32
    // and 64 are tried; 96 would run past the end.
    for (u32 pos = 0; region <= bits && pos <= bits - region; pos += region) {
        if (!bitmap_region_op(map, pos, order, region_query_free))
            continue;
        // Query and claim are separate steps and no lock is taken here, so callers must keep other
        // writers away from the map.
        bitmap_region_op(map, pos, order, region_claim);
        return static_cast<int>(pos);
    }
    return -ENOMEM;
}

void bitmap_region_free(u32* map, u32 pos, u32 order)
{
    if (order < region_order_limit)
        bitmap_region_op(map, pos, order, region_release);
}

int bitmap_region_claim(u32* map, u32 pos, u32 order)
{
    if (order >= region_order_limit)
        return -EINVAL;
    if (!bitmap_region_op(map, pos, order, region_query_free))
        return -EBUSY;
    return bitmap_region_op(map, pos, order, region_claim);
}

// ---------------------------------------------------------------------------
// Printing.

namespace {

// The star takes the number of bits as an int argument ahead of the map pointer; the l form prints
// ranges such as 0-3,8.
constexpr char mask_format[] = "%*pb\n";
constexpr char list_format[] = "%*pbl\n";

const char* print_format(bool list) { return list ? list_format : mask_format; }

int print_window(bool list, char* buf, const u32* map, u32 nbits, u64 offset, usize count)
{
    // The whole text is built anew for each window, so pieces read in separate calls match up just
    // as long as the map does not change between them.
    char* text = alloc_printf(ALLOC_KERNEL, print_format(list), static_cast<int>(nbits), map);
    if (!text)
        return -ENOMEM;
    // The terminator is part of the text.
    usize size = strlen(text) + 1;
    usize copied = 0;
    // An offset at or past the end copies nothing and returns 0. For the text "0-3\n", 5 bytes
    // with its terminator, offset 2 and count 10 copy 3 bytes.
    if (offset < size) {
        copied = size - static_cast<usize>(offset);
        if (copied > count)
            copied = count;
        memcpy(buf, text + offset, copied);
    }
    kfree(text);
    return static_cast<int>(copied);
}

}  // namespace

int bitmap_print_page(bool list, char* buf, const u32* map, u32 nbits)
{
    // The room is what remains of the page buf points into: a full page when buf is page-aligned,
    // 3840 bytes when it is 256 bytes into a 4096-byte page.
    usize room = PAGE_SIZE - (reinterpret_cast<uptr>(buf) & (PAGE_SIZE - 1));
    return str_printf_clamped(buf, room, print_format(list), static_cast<int>(nbits), map);
}

int bitmap_print_mask_window(char* buf, const u32* map, u32 nbits, u64 offset, usize count)
{
    return print_window(false, buf, map, nbits, offset, count);
}

int bitmap_print_list_window(char* buf, const u32* map, u32 nbits, u64 offset, usize count)
{
    return print_window(true, buf, map, nbits, offset, count);
}

// ---------------------------------------------------------------------------
// Region lists.

namespace {

// The parsed form of start-end:used/group: within start to end, the first used bits of each group
// are set. 0-15:2/8 sets bits 0, 1, 8 and 9.
struct list_region {
    u32 start;
    u32 end;
    u32 used;
    u32 group;
};

bool is_text_end(char c) { return c == '\0' || c == '\n'; }
bool is_region_gap(char c) { return char_is_space(c) || c == ','; }
bool is_region_end(char c) { return is_region_gap(c) || is_text_end(c); }

// A decimal number, or N for the last bit. Moves *s past it.
int bitmap_parse_number(const char** s, u32 last_bit, u32* num)
{
    if (**s == 'N') {
        *num = last_bit;
        (*s)++;
        return 0;
    }
    u64 value;
    u32 rv = parse_int_digits(*s, 10, &value);
    // The return value holds the digit count with the overflow flag mixed in, so the flag is
    // masked off before the count is used. On failure *s stays where it was.
    u32 digits = rv & ~parse_int_overflow;
    if (!digits)
        return -EINVAL;
    if ((rv & parse_int_overflow) || value > bitmap_u32_max)
        return -EOVERFLOW;
    *num = static_cast<u32>(value);
    *s += digits;
    return 0;
}

// One region at *s; *s moves past it.
int parse_region(const char** s, u32 nbits, list_region* r)
{
    u32 last_bit = nbits - 1;
    int err;
    // "all" is matched in either case and, like a range, may be followed by a :used/group part.
    if (string_ncase_compare(*s, "all", 3) == 0) {
        r->start = 0;
        r->end = last_bit;
        *s += 3;
    } else {
        err = bitmap_parse_number(s, last_bit, &r->start);
        if (err)
            return err;
        // A lone number ends here; a pattern needs a range before it, so 5:1/2 is -EINVAL.
        if (is_region_end(**s)) {
            r->end = r->start;
            r->used = r->group = r->end + 1;
            return 0;
        }
        if (**s != '-')
            return -EINVAL;
        (*s)++;
        err = bitmap_parse_number(s, last_bit, &r->end);
        if (err)
            return err;
    }
    if (is_region_end(**s)) {
        // One pass covers the whole range.
        r->used = r->group = r->end + 1;
        return 0;
    }
    if (**s != ':')
        return -EINVAL;
    (*s)++;
    err = bitmap_parse_number(s, last_bit, &r->used);
    if (err)
        return err;
    if (**s != '/')
        return -EINVAL;
    (*s)++;
    err = bitmap_parse_number(s, last_bit, &r->group);
    if (err)
        return err;
    return is_region_end(**s) ? 0 : -EINVAL;
}

int check_region(const list_region& r, u32 nbits)
{
    // group 0 would keep set_region at the same start forever. used 0 is accepted and sets
    // nothing.
    if (r.start > r.end || r.group == 0 || r.used > r.group)
        return -EINVAL;
    if (r.end >= nbits)
        return -ERANGE;
    return 0;
}

void set_region(u32* map, const list_region& r)
{
    // end is below nbits, so end - start + 1 cannot wrap.
    for (u32 start = r.start;;) {
        // The last group is cut at end: 0-9:3/4 sets 0-2, 4-6 and then 8-9, as min(3, 9 - 8 + 1)
        // is 2.
        bitmap_set_range(map, start, min_u32(r.used, r.end - start + 1));
        // A large group must not wrap round to the bottom of the map.
        if (r.group > r.end - start)
            break;
        start += r.group;
    }
}

}  // namespace

int bitmap_parse_list_text(const char* text, u32* map, u32 nbits)
{
    // Regions are added to a cleared map one by one, so overlaps merge, and after an error the
    // regions before the bad one remain set.
    bitmap_zero(map, nbits);
    const char* s = text;
    for (;;) {
        // A newline ends the text even if it also counts as a space, hence the second test.
        while (is_region_gap(*s) && !is_text_end(*s))
            s++;
        if (is_text_end(*s))
            return 0;
        list_region r;
        int err = parse_region(&s, nbits, &r);
        if (!err)
            err = check_region(r, nbits);
        if (err)
            return err;
        set_region(map, r);
    }
}

int bitmap_parse_list_user(const char* user_text, u32 len, u32* map, u32 nbits)
{
    char* text = static_cast<char*>(memdup_user_terminated(user_text, len));
    if (IS_ERR(text))
        return static_cast<int>(PTR_ERR(text));
    int err = bitmap_parse_list_text(text, map, nbits);
    kfree(text);
    return err;
}

// ---------------------------------------------------------------------------
// Hexadecimal maps.

namespace {

constexpr u32 hex_digits_per_word = 8;

// The chunk that ends at text[end - 1], read backwards; *end moves to its
// first character.
int parse_hex_chunk_reverse(const char* text, u32* end, u32* word)
{
    // The caller has skipped the gaps and made sure *end is above 0, so text[*end - 1] exists. The
    // last character is the lowest digit: "1a" gives 0xa, then 0x10, in all 0x1a.
    u32 value = 0;
    for (u32 digit = 0; digit < hex_digits_per_word; digit++) {
        int v = hex_digit_value(text[--*end]);
        if (v < 0)
            return -EINVAL;
        value |= static_cast<u32>(v) << (4 * digit);
        if (*end == 0 || is_region_gap(text[*end - 1])) {
            *word = value;
            return 0;
        }
    }
    // Eight digits are read and the chunk still goes on: a ninth digit is too large for a word,
    // other characters are malformed.
    return hex_digit_value(text[*end - 1]) >= 0 ? -EOVERFLOW : -EINVAL;
}

}  // namespace

int bitmap_parse_hex_text(const char* text, u32 len, u32* map, u32 nbits)
{
    // The end is found first because the chunks are taken from the back: the last one is word 0.
    // For 64 bits "1,00000002" gives map[0] = 2 and map[1] = 1.
    u32 end = 0;
    while (end < len && !is_text_end(text[end]))
        end++;
    u32 words = bitmap_words(nbits);
    u32 filled = 0;
    for (;;) {
        while (end > 0 && is_region_gap(text[end - 1]))
            end--;
        if (end == 0)
            break;
        // A chunk beyond the map's words is an overflow even when its value is zero.
        if (filled == words)
            return -EOVERFLOW;
        int err = parse_hex_chunk_reverse(text, &end, &map[filled]);
        if (err)
            return err;
        filled++;
    }
    u64 reached = static_cast<u64>(filled) * bits_per_word;
    if (reached < nbits) {
        // Words without a chunk are cleared, so a short text leaves no old bits and an empty one
        // gives an empty map: "ff" for 40 bits fills word 0 and clears bits 32-39.
        bitmap_clear_range(map, static_cast<u32>(reached), nbits - static_cast<u32>(reached));
        return 0;
    }
    // The last word filled may hold bits the map does not have.
    if (nbits % bits_per_word && (map[words - 1] & ~bitmap_last_word_mask(nbits)))
        return -EOVERFLOW;
    return 0;
}

int bitmap_parse_hex_user(const char* user_text, u32 len, u32* map, u32 nbits)
{
    char* text = static_cast<char*>(memdup_user_terminated(user_text, len));
    if (IS_ERR(text))
        return static_cast<int>(PTR_ERR(text));
    // The copy is terminated: no length bound is needed.
    int err = bitmap_parse_hex_text(text, bitmap_u32_max, map, nbits);
    kfree(text);
    return err;
}

}  // namespace vmod
