// SipHash-2-4 and HalfSipHash against the reference vectors of the
// algorithms' authors (key 00 01 .. 0f, or 00 .. 07 for HalfSipHash;
// message i the bytes 00 01 .. i-1), and the word forms against the byte
// form of the same little-endian message.
#include <vantu/isqrt.h>
#include <vantu/siphash.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace vmod;

namespace {

// Hashes messages of up to 63 counting bytes and compares the results with fixed tables, then uses
// the byte functions as the yardstick for the fixed-width word functions on random keys and words.
// The tables and the two keys below are read-only and shared by the reference tests; the index
// into a table is the message length. The generators have constant seeds, so a failure repeats on
// the next run. The integer square root test stands apart and uses none of these tables or keys.
const u64 sip24_vectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

// HalfSipHash-2-4 with a 32-bit result: the authors' vectors, bytes in
// order, read little-endian.
const u8 hsip24_vectors[8][4] = {
    {0xa9, 0x35, 0x9f, 0x5b}, {0x27, 0x47, 0x5a, 0xb8}, {0xfa, 0x62, 0xa6, 0x03}, {0x8a, 0xfe, 0xe7, 0x04},
    {0x2a, 0x6e, 0x46, 0x89}, {0xc5, 0xfa, 0xb6, 0x69}, {0x58, 0x63, 0xfc, 0x23}, {0x8b, 0xcf, 0x63, 0xc5},
};

// Packed lowest byte first: key byte 00 is the low byte of the first word, and key byte 08 the low
// byte of the second.
const siphash_key sip_key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
const halfsiphash_key half_key = {0x03020100u, 0x07060504u};

}  // namespace

TEST(SipHash, ReferenceVectorsAtEveryAlignment)
{
    // The largest use is offset 8 plus 63 bytes, 71 of the 80. The 16-byte alignment makes each
    // offset below an exact misalignment.
    alignas(16) u8 buffer[64 + 16];
    for (size_t offset : {0, 1, 3, 4, 7, 8}) {
        for (int i = 0; i < 64; i++) {
            u8* m = buffer + offset;
            // The message must be rewritten for each offset: after offset 0, buffer[1] holds 1,
            // but at offset 1 that same byte is m[0] and must be 0.
            for (int j = 0; j < i; j++)
                m[j] = static_cast<u8>(j);
            EXPECT_EQ(siphash_bytes(m, static_cast<usize>(i), sip_key), sip24_vectors[i]) << i << " at " << offset;
            EXPECT_EQ(siphash_bytes_unaligned(m, static_cast<usize>(i), sip_key), sip24_vectors[i]) << i;
            // The general form takes its round counts as arguments, so 2 and 4 must reproduce the
            // same table.
            EXPECT_EQ(siphash_rounds(m, static_cast<usize>(i), sip_key, 2, 4), sip24_vectors[i]) << i;
        }
    }
}

TEST(SipHash, WordFormsHashTheirLittleEndianBytes)
{
    std::mt19937_64 rng(24);
    for (int round = 0; round < 100; round++) {
        siphash_key key = {rng(), rng()};
        u64 w[4] = {rng(), rng(), rng(), rng()};
        u32 v[3] = {static_cast<u32>(rng()), static_cast<u32>(rng()), static_cast<u32>(rng())};
        // The right-hand side hashes the words as they lie in memory, so the two sides agree on a
        // little-endian host.
        EXPECT_EQ(siphash_u64x1(w[0], key), siphash_bytes(w, 8, key));
        EXPECT_EQ(siphash_u64x2(w[0], w[1], key), siphash_bytes(w, 16, key));
        EXPECT_EQ(siphash_u64x3(w[0], w[1], w[2], key), siphash_bytes(w, 24, key));
        EXPECT_EQ(siphash_u64x4(w[0], w[1], w[2], w[3], key), siphash_bytes(w, 32, key));
        // Lengths 4 and 12 leave a four-byte tail after the full 8-byte words, unlike the 64-bit
        // forms above.
        EXPECT_EQ(siphash_u32x1(v[0], key), siphash_bytes(v, 4, key));
        EXPECT_EQ(siphash_u32x3(v[0], v[1], v[2], key), siphash_bytes(v, 12, key));
    }
    // The published vector of four bytes, through the word form.
    EXPECT_EQ(siphash_u32x1(0x03020100u, sip_key), sip24_vectors[4]);
}

TEST(HalfSipHash, ReferenceVectorsAndTheOneThreeForms)
{
    alignas(8) u8 buffer[64 + 8];
    // These offsets cover each position within a 4-byte word; the longest message then ends at
    // byte 66 of 72.
    for (size_t offset : {0, 1, 2, 3}) {
        u8* m = buffer + offset;
        for (int i = 0; i < 8; i++) {
            for (int j = 0; j < i; j++)
                m[j] = static_cast<u8>(j);
            u32 want;
            // Copied in host order: on a little-endian host the first row, a9 35 9f 5b, becomes
            // 0x5b9f35a9.
            std::memcpy(&want, hsip24_vectors[i], 4);
            EXPECT_EQ(halfsiphash_rounds(m, static_cast<usize>(i), half_key, 2, 4), want) << i << " at " << offset;
        }
        // The fixed forms are the same construction with 1 and 3 rounds.
        for (int i = 0; i < 64; i++) {
            for (int j = 0; j < i; j++)
                m[j] = static_cast<u8>(j);
            // The table holds no values for these round counts, so the general function supplies
            // them, having just been checked at 2 and 4 rounds for this offset.
            u32 want = halfsiphash_rounds(m, static_cast<usize>(i), half_key, 1, 3);
            EXPECT_EQ(halfsiphash_bytes(m, static_cast<usize>(i), half_key), want) << i;
            EXPECT_EQ(halfsiphash_bytes_unaligned(m, static_cast<usize>(i), half_key), want) << i;
        }
    }
    std::mt19937 rng(13);
    // The generator's result type may be wider than 32 bits, and the brace initialisers below
    // reject a narrowing conversion, hence the cast.
    auto next = [&] { return static_cast<u32>(rng()); };
    for (int round = 0; round < 100; round++) {
        halfsiphash_key key = {next(), next()};
        u32 w[4] = {next(), next(), next(), next()};
        EXPECT_EQ(halfsiphash_u32x1(w[0], key), halfsiphash_bytes(w, 4, key));
        EXPECT_EQ(halfsiphash_u32x2(w[0], w[1], key), halfsiphash_bytes(w, 8, key));
        EXPECT_EQ(halfsiphash_u32x3(w[0], w[1], w[2], key), halfsiphash_bytes(w, 12, key));
        EXPECT_EQ(halfsiphash_u32x4(w[0], w[1], w[2], w[3], key), halfsiphash_bytes(w, 16, key));
    }
}

TEST(IntegerSquareRoot, FloorOfTheRoot)
{
    // The cases sit on both sides of a perfect square. For example, 0xffffffff squared is
    // 0xfffffffe00000001, and one less must already give 0xfffffffe.
    struct {
        u64 x;
        u32 root;
    } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
        {0xfffffffeull, 65535}, {0xffffffffull, 65535}, {0x100000000ull, 65536},
        {0xfffffffe00000001ull, 0xffffffff}, {0xfffffffe00000000ull, 0xfffffffe}, {~0ull, 0xffffffff},
    };
    for (auto& c : cases) {
        EXPECT_EQ(isqrt64(c.x), c.root) << c.x;
        // The cast would cut a larger value: 0x100000000 would turn into 0, whose root is 0 and
        // not 65536.
        if (c.x <= 0xffffffffull) {
            EXPECT_EQ(isqrt32(static_cast<u32>(c.x)), c.root) << c.x;
        }
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; i++) {
        // The random shift of 0 to 63 spreads the magnitudes; without it, small values would
        // almost never come up.
        u64 x = rng() >> (rng() % 64);
        u64 r = isqrt64(x);
        ASSERT_LE(r * r, x) << x;
        // For r = 0xffffffff, r + 1 is 2^32 and its square wraps to 0 in 64 bits, so the upper
        // bound cannot be computed and the second condition accepts that root.
        ASSERT_TRUE((r + 1) * (r + 1) > x || r == 0xffffffff) << x;
        if (x <= 0xffffffffull) {
            ASSERT_EQ(isqrt32(static_cast<u32>(x)), r) << x;
        }
    }
}
