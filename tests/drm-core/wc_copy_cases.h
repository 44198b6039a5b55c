// Copies out of write-combined memory checked byte for byte: every length
// from 0 to 4096 between buffers at a mix of alignments. Shared by the
// native run and the 32-bit one, where the alignment tests see 32-bit
// addresses.
#pragma once

#include <drm/drm_cache.h>

#include <gtest/gtest.h>

#include <cstring>

namespace wc_copy_cases {

// Room the buffers need: the largest offset, the longest copy and a guard.
inline constexpr vmod::usize block_size = 32 + 4096 + 64;

// Copies every length of 0 to max bytes between the given offsets of two
// blocks and checks the bytes, and that nothing around them moved.
inline void check_copies(vmod::u8* src_block, vmod::u8* dst_block, vmod::usize src_off, vmod::usize dst_off,
                         bool iomem, vmod::usize max = 4096)
{
    for (vmod::usize i = 0; i < block_size; i++)
        src_block[i] = static_cast<vmod::u8>(i * 7 + 3);
    for (vmod::usize len = 0; len <= max; len++) {
        std::memset(dst_block, 0xee, block_size);
        vmod::drm_kernel_map dst = {dst_block + dst_off, iomem};
        vmod::drm_kernel_map src = {src_block + src_off, iomem};
        vmod::drm_copy_from_write_combined(&dst, &src, len);
        if (std::memcmp(dst_block + dst_off, src_block + src_off, len) != 0 || dst_block[dst_off + len] != 0xee ||
            (dst_off && dst_block[dst_off - 1] != 0xee)) {
            ADD_FAILURE() << "length " << len << ", offsets " << src_off << "/" << dst_off;
            return;
        }
    }
}

// Both blocks aligned to 16: the mixes pair aligned and unaligned ends.
inline void check_alignment_mixes(vmod::u8* src_block, vmod::u8* dst_block)
{
    for (vmod::usize src_off : {0, 1, 8, 16})
        for (vmod::usize dst_off : {0, 3, 16, 32})
            check_copies(src_block, dst_block, src_off, dst_off, false);
}

}  // namespace wc_copy_cases
