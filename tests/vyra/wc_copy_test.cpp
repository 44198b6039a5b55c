// The driver's copies out of write-combined memory: when the processor
// lets them run, which requests the aligned copy declines, how many
// streaming loads each takes, and that the unaligned copy moves exactly the
// bytes asked for at every length and alignment, with the sanitizer's red
// zone right behind the destination.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/vyra_memcpy.h"

#include <vantu/cpuinfo.h>

#include <cstdlib>
#include <cstring>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr usize wc_max_len = 4096;
constexpr usize wc_block = 16 + wc_max_len + 32;

class WcCopy : public VyraTest {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(0x2e22), 0x2e20); }

    // Inside run(): the runtime, and the copies switched on.
    void start()
    {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        vyra_memcpy_setup_early(nullptr);
        ASSERT_TRUE(vyra_has_memcpy_from_wc()) << "the machine's processor has SSE4.1";
    }
    u32& loads() { return machine().cache_ops().streaming_loads; }
};

void set_feature(u32 bit, bool on)
{
    u32& word = zuv_cpu_info.features[bit / 32];
    word = on ? word | 1u << (bit % 32) : word & ~(1u << (bit % 32));
}

// A source line of recognisable bytes, 16-byte aligned.
u8* wc_source()
{
    void* p = nullptr;
    if (posix_memalign(&p, 16, wc_block) != 0)
        return nullptr;
    auto* s = static_cast<u8*>(p);
    for (usize i = 0; i < wc_block; i++)
        s[i] = static_cast<u8>(i * 13 + 7);
    return s;
}

}  // namespace

TEST_F(WcCopy, OnOnlyWithSse41AndNoHypervisor)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        // The switch only ever goes on, so the refusals come first.
        set_feature(cpu_feature_sse4_1, false);
        vyra_memcpy_setup_early(nullptr);
        EXPECT_FALSE(vyra_has_memcpy_from_wc()) << "no SSE4.1";
        set_feature(cpu_feature_sse4_1, true);
        set_feature(cpu_feature_hypervisor, true);
        vyra_memcpy_setup_early(nullptr);
        EXPECT_FALSE(vyra_has_memcpy_from_wc()) << "under a hypervisor";

        alignas(16) u8 src[32] = {1, 2, 3};
        alignas(16) u8 dst[32] = {};
        EXPECT_FALSE(vyra_copy_from_wc_mem(dst, src, 32)) << "switched off";
        EXPECT_EQ(dst[0], 0);

        set_feature(cpu_feature_hypervisor, false);
        vyra_memcpy_setup_early(nullptr);
        EXPECT_TRUE(vyra_has_memcpy_from_wc());
        EXPECT_TRUE(vyra_copy_from_wc_mem(dst, src, 32));
        EXPECT_EQ(std::memcmp(dst, src, 32), 0);
    });
}

// The aligned copy: declined requests copy nothing; accepted ones take one
// streaming load per 16 bytes (in 64-byte passes, then single lines).
TEST_F(WcCopy, AlignedCopyDeclinesOrStreamsWholeLines)
{
    run([&] {
        start();
        u8* src = wc_source();
        void* p = nullptr;
        ASSERT_EQ(posix_memalign(&p, 16, 256), 0);
        auto* dst = static_cast<u8*>(p);
        const struct {
            usize src_off, dst_off, len;
            bool copies;
            u32 loads;
        } cases[] = {
            {1, 0, 16, false, 0},   // source at an odd address
            {0, 8, 16, false, 0},   // destination off the line
            {0, 0, 24, false, 0},   // length not whole lines
            {0, 0, 0, true, 0},     // nothing to copy
            {0, 0, 16, true, 1},    // one line
            {0, 0, 80, true, 5},    // one 64-byte pass and one line
            {16, 32, 192, true, 12},
        };
        for (const auto& c : cases) {
            std::memset(dst, 0xee, 256);
            loads() = 0;
            EXPECT_EQ(vyra_copy_from_wc_mem(dst + c.dst_off, src + c.src_off, c.len), c.copies)
                << c.src_off << "/" << c.dst_off << "+" << c.len;
            EXPECT_EQ(loads(), c.loads) << c.len;
            if (c.copies)
                EXPECT_EQ(std::memcmp(dst + c.dst_off, src + c.src_off, c.len), 0) << c.len;
            else
                EXPECT_EQ(dst[c.dst_off], 0xee) << "declined, yet copied";
            EXPECT_EQ(dst[c.dst_off + c.len], 0xee) << "written past the end";
        }
        std::free(dst);
        std::free(src);
    });
}

// The head up to the source's next line goes by the ordinary copy, the rest
// by streaming loads; the last partial line is loaded whole but only its
// wanted bytes land.
TEST_F(WcCopy, UnalignedCopySplitsHeadLinesAndTail)
{
    run([&] {
        start();
        u8* src = wc_source();
        const struct {
            usize src_off, len;
            u32 loads;
        } cases[] = {
            {12, 20, 1},  // 4 bytes of head, one line
            {12, 3, 0},   // all of it inside the head
            {0, 20, 2},   // one line and a 4-byte tail
            {5, 11, 0},   // the head ends the copy at the line's end
            {1, 100, 6},  // 15 of head, 85 = five lines and a 5-byte tail
            {0, 256, 16},
        };
        for (const auto& c : cases) {
            // Exactly len bytes: the red zone starts right behind them.
            auto* dst = static_cast<u8*>(std::malloc(c.len));
            loads() = 0;
            vyra_copy_from_wc_unaligned(dst, src + c.src_off, c.len);
            EXPECT_EQ(loads(), c.loads) << c.src_off << "+" << c.len;
            EXPECT_EQ(std::memcmp(dst, src + c.src_off, c.len), 0) << c.src_off << "+" << c.len;
            std::free(dst);
        }
        std::free(src);
    });
}

TEST_F(WcCopy, UnalignedCopyIsExactForEveryLengthAndAlignment)
{
    run([&] {
        start();
        u8* src = wc_source();
        for (usize src_off = 0; src_off < 16; src_off++) {
            for (usize dst_off = 0; dst_off < 16; dst_off++) {
                for (usize len = 0; len <= wc_max_len; len++) {
                    void* p = nullptr;
                    ASSERT_EQ(posix_memalign(&p, 16, dst_off + len), 0);
                    auto* dst = static_cast<u8*>(p) + dst_off;
                    vyra_copy_from_wc_unaligned(dst, src + src_off, len);
                    bool same = std::memcmp(dst, src + src_off, len) == 0;
                    std::free(p);
                    if (!same) {
                        ADD_FAILURE() << "length " << len << ", offsets " << src_off << "/" << dst_off;
                        return;
                    }
                }
            }
        }
        std::free(src);
    });
}
