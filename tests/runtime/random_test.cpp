// The runtime's pseudo-random generator.
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/random.h>

#include <algorithm>
#include <vector>

using namespace vmod;

namespace {

// Reference model of one generator step on a 64-bit state. For x = 1 the three shifts give 0x2001,
// 0x2041 and 0x40822041. Zero maps to zero, which is why the seed must not be zero.
u64 xorshift(u64 x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

}  // namespace

using Random = SimTest;

TEST_F(Random, EachStepIsTheXorshiftOfTheLastFromANonZeroSeed)
{
    run([&] {
        u64 first = zuv_random_next();
        EXPECT_NE(first, 0u);
        u64 prev = first;
        for (int i = 0; i < 16; i++) {
            u64 next = zuv_random_next();
            // The value returned is the whole state, so each output predicts the next.
            ASSERT_EQ(next, xorshift(prev)) << "step " << i;
            prev = next;
        }
        EXPECT_EQ(zuv_random_u32(), static_cast<u32>(xorshift(prev))) << "the low half of the next state";
    });
}

TEST_F(Random, FillsWriteExactlyTheLengthAndDiffer)
{
    run([&] {
        for (u32 len : {0u, 1u, 7u, 8u, 13u, 64u}) {
            // Eight guard bytes follow the requested length, so an overrun shows even when the
            // length is 0.
            std::vector<u8> a(len + 8, 0xcc), b(len + 8, 0xcc);
            EXPECT_EQ(zuv_random_fill_len(a.data(), len), len) << "the full count, always";
            zuv_random_fill(b.data(), len);
            EXPECT_TRUE(std::all_of(a.begin() + len, a.end(), [](u8 v) { return v == 0xcc; })) << len;
            EXPECT_TRUE(std::all_of(b.begin() + len, b.end(), [](u8 v) { return v == 0xcc; })) << len;
            // Shorter fills could match by chance, and empty ones always do.
            if (len >= 8) {
                EXPECT_NE(a, b) << "two fills of " << len << " bytes";
            }
        }
        EXPECT_EQ(random_ready_callback_add(nullptr), -EALREADY) << "ready from the start";
    });
}
