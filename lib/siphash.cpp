// SipHash-2-4 and HalfSipHash-1-3, the keyed hashes of Aumasson and
// Bernstein. Both targets are little-endian, so message words load as they
// lie in memory.
#include <vantu/siphash.h>

namespace vmod {

namespace {

constexpr u64 sip_init0 = 0x736f6d6570736575ull;  // "somepseu"
constexpr u64 sip_init1 = 0x646f72616e646f6dull;  // "dorandom"
constexpr u64 sip_init2 = 0x6c7967656e657261ull;  // "lygenera"
constexpr u64 sip_init3 = 0x7465646279746573ull;  // "tedbytes"
constexpr u32 half_init2 = 0x6c796765u;
constexpr u32 half_init3 = 0x74656462u;
constexpr u32 final_mark = 0xff;

inline u64 rotl64(u64 x, int b) { return (x << b) | (x >> (64 - b)); }
inline u32 rotl32(u32 x, int b) { return (x << b) | (x >> (32 - b)); }

inline u64 load64(const u8* p)
{
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

inline u32 load32(const u8* p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// The bytes left after the whole words, little-endian in the final word,
// below its top byte (which carries the length).
template <typename W>
inline W tail_bytes(const u8* p, usize count)
{
    W w = 0;
    for (usize i = count; i-- > 0;)
        w = w << 8 | p[i];
    return w;
}

struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(const siphash_key& key)
        : v0(key.k0 ^ sip_init0), v1(key.k1 ^ sip_init1), v2(key.k0 ^ sip_init2), v3(key.k1 ^ sip_init3)
    {
    }

    void rounds(int n)
    {
        for (int i = 0; i < n; i++) {
            v0 += v1;
            v1 = rotl64(v1, 13);
            v1 ^= v0;
            v0 = rotl64(v0, 32);
            v2 += v3;
            v3 = rotl64(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl64(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl64(v1, 17);
            v1 ^= v2;
            v2 = rotl64(v2, 32);
        }
    }

    void block(u64 m, int c)
    {
        v3 ^= m;
        rounds(c);
        v0 ^= m;
    }

    // The final block holds the length modulo 256 in its top byte.
    u64 finish(usize length, u64 tail, int c, int d)
    {
        block(static_cast<u64>(length) << 56 | tail, c);
        v2 ^= final_mark;
        rounds(d);
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

struct half_state {
    u32 v0, v1, v2, v3;

    explicit half_state(const halfsiphash_key& key)
        : v0(key.k0), v1(key.k1), v2(key.k0 ^ half_init2), v3(key.k1 ^ half_init3)
    {
    }

    void rounds(int n)
    {
        for (int i = 0; i < n; i++) {
            v0 += v1;
            v1 = rotl32(v1, 5);
            v1 ^= v0;
            v0 = rotl32(v0, 16);
            v2 += v3;
            v3 = rotl32(v3, 8);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl32(v3, 7);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl32(v1, 13);
            v1 ^= v2;
            v2 = rotl32(v2, 16);
        }
    }

    void block(u32 m, int c)
    {
        v3 ^= m;
        rounds(c);
        v0 ^= m;
    }

    u32 finish(usize length, u32 tail, int c, int d)
    {
        block(static_cast<u32>(length) << 24 | tail, c);
        v2 ^= final_mark;
        rounds(d);
        return v1 ^ v3;
    }
};

constexpr int sip_c = 2;
constexpr int sip_d = 4;
constexpr int half_c = 1;
constexpr int half_d = 3;

// Inlined with constant round counts into each fixed form.
inline __attribute__((always_inline)) u64 sip_bytes(const void* data, usize length, const siphash_key& key, int c,
                                                    int d)
{
    const u8* p = static_cast<const u8*>(data);
    sip_state s(key);
    usize whole = length & ~usize{7};
    for (usize i = 0; i < whole; i += 8)
        s.block(load64(p + i), c);
    return s.finish(length, tail_bytes<u64>(p + whole, length & 7), c, d);
}

inline __attribute__((always_inline)) u32 half_bytes(const void* data, usize length, const halfsiphash_key& key,
                                                     int c, int d)
{
    const u8* p = static_cast<const u8*>(data);
    half_state s(key);
    usize whole = length & ~usize{3};
    for (usize i = 0; i < whole; i += 4)
        s.block(load32(p + i), c);
    return s.finish(length, tail_bytes<u32>(p + whole, length & 3), c, d);
}

inline u64 pair(u32 low, u32 high) { return static_cast<u64>(high) << 32 | low; }

}  // namespace

u64 siphash_bytes(const void* data, usize length, const siphash_key& key)
{
    return sip_bytes(data, length, key, sip_c, sip_d);
}

u64 siphash_bytes_unaligned(const void* data, usize length, const siphash_key& key)
{
    return siphash_bytes(data, length, key);
}

u64 siphash_rounds(const void* data, usize length, const siphash_key& key, int c_rounds, int d_rounds)
{
    return sip_bytes(data, length, key, c_rounds, d_rounds);
}

u64 siphash_u32x1(u32 word, const siphash_key& key)
{
    sip_state s(key);
    return s.finish(4, word, sip_c, sip_d);
}

u64 siphash_u32x3(u32 a, u32 b, u32 c, const siphash_key& key)
{
    sip_state s(key);
    s.block(pair(a, b), sip_c);
    return s.finish(12, c, sip_c, sip_d);
}

u64 siphash_u64x1(u64 a, const siphash_key& key)
{
    sip_state s(key);
    s.block(a, sip_c);
    return s.finish(8, 0, sip_c, sip_d);
}

u64 siphash_u64x2(u64 a, u64 b, const siphash_key& key)
{
    sip_state s(key);
    s.block(a, sip_c);
    s.block(b, sip_c);
    return s.finish(16, 0, sip_c, sip_d);
}

u64 siphash_u64x3(u64 a, u64 b, u64 c, const siphash_key& key)
{
    sip_state s(key);
    s.block(a, sip_c);
    s.block(b, sip_c);
    s.block(c, sip_c);
    return s.finish(24, 0, sip_c, sip_d);
}

u64 siphash_u64x4(u64 a, u64 b, u64 c, u64 d, const siphash_key& key)
{
    sip_state s(key);
    s.block(a, sip_c);
    s.block(b, sip_c);
    s.block(c, sip_c);
    s.block(d, sip_c);
    return s.finish(32, 0, sip_c, sip_d);
}

u32 halfsiphash_bytes(const void* data, usize length, const halfsiphash_key& key)
{
    return half_bytes(data, length, key, half_c, half_d);
}

u32 halfsiphash_bytes_unaligned(const void* data, usize length, const halfsiphash_key& key)
{
    return halfsiphash_bytes(data, length, key);
}

u32 halfsiphash_rounds(const void* data, usize length, const halfsiphash_key& key, int c_rounds, int d_rounds)
{
    return half_bytes(data, length, key, c_rounds, d_rounds);
}

u32 halfsiphash_u32x1(u32 a, const halfsiphash_key& key)
{
    half_state s(key);
    s.block(a, half_c);
    return s.finish(4, 0, half_c, half_d);
}

u32 halfsiphash_u32x2(u32 a, u32 b, const halfsiphash_key& key)
{
    half_state s(key);
    s.block(a, half_c);
    s.block(b, half_c);
    return s.finish(8, 0, half_c, half_d);
}

u32 halfsiphash_u32x3(u32 a, u32 b, u32 c, const halfsiphash_key& key)
{
    half_state s(key);
    s.block(a, half_c);
    s.block(b, half_c);
    s.block(c, half_c);
    return s.finish(12, 0, half_c, half_d);
}

u32 halfsiphash_u32x4(u32 a, u32 b, u32 c, u32 d, const halfsiphash_key& key)
{
    half_state s(key);
    s.block(a, half_c);
    s.block(b, half_c);
    s.block(c, half_c);
    s.block(d, half_c);
    return s.finish(16, 0, half_c, half_d);
}

}  // namespace vmod
