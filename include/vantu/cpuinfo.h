// What the runtime start-up learnt about the processor: vendor, family,
// model, the feature words and the cache-line size.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr u32 cpu_feature_words = 24;
inline constexpr u32 cpu_vendor_len = 12;

// Vendor codes.
inline constexpr u8 cpu_vendor_intel = 0;
inline constexpr u8 cpu_vendor_amd = 2;
inline constexpr u8 cpu_vendor_hygon = 9;
inline constexpr u8 cpu_vendor_unknown = 0xff;

// Feature words: which CPUID register fills each used word.
inline constexpr u32 cpu_word_leaf1_edx = 0;
inline constexpr u32 cpu_word_ext1_edx = 1;
inline constexpr u32 cpu_word_leaf1_ecx = 4;
inline constexpr u32 cpu_word_ext1_ecx = 6;
inline constexpr u32 cpu_word_leaf7_ebx = 9;

// Feature numbers: bit n % 32 of word n / 32.
inline constexpr u32 cpu_feature_pat = 16;
inline constexpr u32 cpu_feature_clflush = 19;
inline constexpr u32 cpu_feature_sse4_1 = 4 * 32 + 19;
inline constexpr u32 cpu_feature_hypervisor = 4 * 32 + 31;

struct zuv_cpu_info_record {
    u8 family;
    u8 vendor;
    u8 model;
    u8 stepping;
    u8 phys_bits;
    u8 virt_bits;
    u32 ext_level;    // highest extended leaf
    u32 basic_level;  // highest basic leaf
    u32 features[cpu_feature_words];
    char vendor_id[cpu_vendor_len + 1];
    u32 cache_alignment;
    u16 cache_line_size;
    u16 cores;
};

extern zuv_cpu_info_record zuv_cpu_info;

// Fills zuv_cpu_info from CPUID and hands the cache-line size to the
// allocator (zuv_cache_line_size). Part of the runtime start-up.
void zuv_cpu_identify();

// 1 when the feature bit is set, else 0 (also for numbers past the words).
int zuv_cpu_has_feature(u32 bit);

}  // namespace vmod
