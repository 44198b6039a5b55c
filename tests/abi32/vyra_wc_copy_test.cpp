// The driver's copies out of write-combined memory in the 32-bit build,
// with the processor's own streaming loads and unaligned stores.
#include <gtest/gtest.h>

#include "drivers/gpu/drm/vyra/vyra_memcpy.h"

#include <vantu/cpuinfo.h>

#include <cstdlib>
#include <cstring>

using namespace vmod;

namespace {

constexpr usize vwc_block = 32 + 4096 + 64;

// Copies of every length up to max between the offsets of two aligned
// blocks; the bytes around the destination stay as they were.
void vwc_check(u8* src, u8* dst, usize src_off, usize dst_off, usize max)
{
    for (usize len = 0; len <= max; len++) {
        std::memset(dst, 0xee, vwc_block);
        vyra_copy_from_wc_unaligned(dst + dst_off, src + src_off, len);
        if (std::memcmp(dst + dst_off, src + src_off, len) != 0 || dst[dst_off + len] != 0xee ||
            (dst_off && dst[dst_off - 1] != 0xee)) {
            ADD_FAILURE() << "length " << len << ", offsets " << src_off << "/" << dst_off;
            return;
        }
    }
}

}  // namespace

TEST(VyraWriteCombinedCopy, RealInstructionsCopyExactly)
{
    zuv_cpu_info.features[cpu_feature_sse4_1 / 32] |= 1u << (cpu_feature_sse4_1 % 32);
    vyra_memcpy_setup_early(nullptr);
    ASSERT_TRUE(vyra_has_memcpy_from_wc());

    auto* src = static_cast<u8*>(std::aligned_alloc(16, vwc_block));
    auto* dst = static_cast<u8*>(std::aligned_alloc(16, vwc_block));
    for (usize i = 0; i < vwc_block; i++)
        src[i] = static_cast<u8>(i * 7 + 3);

    // Every alignment pair over the lengths where head, passes and tail
    // meet; the longest lengths at a few of them.
    for (usize src_off = 0; src_off < 16; src_off++)
        for (usize dst_off = 0; dst_off < 16; dst_off++)
            vwc_check(src, dst, src_off, dst_off, 160);
    for (usize off : {0, 3, 15})
        vwc_check(src, dst, off, 16 - off, 4096);

    std::memset(dst, 0, vwc_block);
    EXPECT_TRUE(vyra_copy_from_wc_mem(dst + 16, src + 32, 4096));
    EXPECT_EQ(std::memcmp(dst + 16, src + 32, 4096), 0);
    EXPECT_FALSE(vyra_copy_from_wc_mem(dst, src + 4, 64));

    std::free(src);
    std::free(dst);
}
