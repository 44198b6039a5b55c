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

template <typename W>
inline W rotl(W x, int b)
{
    return static_cast<W>(x << b | x >> (8 * sizeof(W) - b));
}

template <typename W>
inline W load_word(const u8* p)
{
    W v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The bytes left after the whole words, little-endian in the final word,
// below its top byte (which carries the length).
template <typename W>
inline W tail_bytes(const u8* p, usize count)
{
    W w = 0;
    for (usize i = count; i-- > 0;)
        w = static_cast<W>(w << 8 | p[i]);
    return w;
}

// The rotation amounts of one round, by word size.
struct round_rotations {
    int a, b, c, d, e, f;
};
constexpr round_rotations sip_rotations = {13, 32, 16, 21, 17, 32};
constexpr round_rotations half_rotations = {5, 16, 8, 7, 13, 16};

// The state of both constructions: four words, rounds, blocks and the
// finish, on 64-bit words (SipHash) or 32-bit words (HalfSipHash).
template <typename W>
struct sip_state {
    static constexpr round_rotations r = sizeof(W) == 8 ? sip_rotations : half_rotations;
    W v0, v1, v2, v3;

    void rounds(int n)
    {
        for (int i = 0; i < n; i++) {
            v0 += v1;
            v1 = rotl(v1, r.a);
            v1 ^= v0;
            v0 = rotl(v0, r.b);
            v2 += v3;
            v3 = rotl(v3, r.c);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl(v3, r.d);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl(v1, r.e);
            v1 ^= v2;
            v2 = rotl(v2, r.f);
        }
    }

    void block(W m, int c)
    {
        v3 ^= m;
        rounds(c);
        v0 ^= m;
    }

    // The final block holds the length modulo 256 in its top byte.
    W finish(usize length, W tail, int c, int d)
    {
        block(static_cast<W>(static_cast<W>(length) << (8 * sizeof(W) - 8) | tail), c);
        v2 ^= final_mark;
        rounds(d);
        // HalfSipHash with a 32-bit result folds two words only.
        return sizeof(W) == 8 ? static_cast<W>(v0 ^ v1 ^ v2 ^ v3) : static_cast<W>(v1 ^ v3);
    }
};

sip_state<u64> sip_start(const siphash_key& key)
{
    return {key.k0 ^ sip_init0, key.k1 ^ sip_init1, key.k0 ^ sip_init2, key.k1 ^ sip_init3};
}

sip_state<u32> half_start(const halfsiphash_key& key)
{
    return {key.k0, key.k1, key.k0 ^ half_init2, key.k1 ^ half_init3};
}

constexpr int sip_c = 2;
constexpr int sip_d = 4;
constexpr int half_c = 1;
constexpr int half_d = 3;

// Inlined with constant round counts into each fixed form.
template <typename W>
inline __attribute__((always_inline)) W hash_bytes(sip_state<W> s, const void* data, usize length, int c, int d)
{
    const u8* p = static_cast<const u8*>(data);
    usize whole = length & ~(sizeof(W) - 1);
    for (usize i = 0; i < whole; i += sizeof(W))
        s.block(load_word<W>(p + i), c);
    return s.finish(length, tail_bytes<W>(p + whole, length & (sizeof(W) - 1)), c, d);
}

inline u64 sip_bytes(const void* data, usize length, const siphash_key& key, int c, int d)
{
    return hash_bytes(sip_start(key), data, length, c, d);
}

inline u32 half_bytes(const void* data, usize length, const halfsiphash_key& key, int c, int d)
{
    return hash_bytes(half_start(key), data, length, c, d);
}

// A message of whole words, each one block; the final block holds only
// the length.
template <typename W, typename... Words>
inline W hash_words(sip_state<W> s, int c, int d, Words... words)
{
    (s.block(words, c), ...);
    return s.finish(sizeof...(Words) * sizeof(W), 0, c, d);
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
    sip_state<u64> s = sip_start(key);
    return s.finish(4, word, sip_c, sip_d);
}

u64 siphash_u32x3(u32 a, u32 b, u32 c, const siphash_key& key)
{
    sip_state<u64> s = sip_start(key);
    s.block(pair(a, b), sip_c);
    return s.finish(12, c, sip_c, sip_d);
}

u64 siphash_u64x1(u64 a, const siphash_key& key)
{
    return hash_words(sip_start(key), sip_c, sip_d, a);
}

u64 siphash_u64x2(u64 a, u64 b, const siphash_key& key)
{
    return hash_words(sip_start(key), sip_c, sip_d, a, b);
}

u64 siphash_u64x3(u64 a, u64 b, u64 c, const siphash_key& key)
{
    return hash_words(sip_start(key), sip_c, sip_d, a, b, c);
}

u64 siphash_u64x4(u64 a, u64 b, u64 c, u64 d, const siphash_key& key)
{
    return hash_words(sip_start(key), sip_c, sip_d, a, b, c, d);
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
    return hash_words(half_start(key), half_c, half_d, a);
}

u32 halfsiphash_u32x2(u32 a, u32 b, const halfsiphash_key& key)
{
    return hash_words(half_start(key), half_c, half_d, a, b);
}

u32 halfsiphash_u32x3(u32 a, u32 b, u32 c, const halfsiphash_key& key)
{
    return hash_words(half_start(key), half_c, half_d, a, b, c);
}

u32 halfsiphash_u32x4(u32 a, u32 b, u32 c, u32 d, const halfsiphash_key& key)
{
    return hash_words(half_start(key), half_c, half_d, a, b, c, d);
}

}  // namespace vmod
