/*
 * Builds a firmware file in one zeroed buffer: header fields first, then code generated from the
 * seed, then a digest of both as the signature. The same spec gives the same bytes.
 */
#include "uc_image.h"

#include <cstring>

namespace sim::gpu {

namespace {

constexpr u32 key_dwords = uc_rsa_bytes / 4;
constexpr u32 modulus_dwords = 64;
constexpr u32 exponent_dwords = 1;

u64 mix(u64 x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

void put32(std::vector<u8>& b, u32 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

std::array<u8, uc_rsa_bytes> uc_signature(const u8* bytes, u32 size)
{
    // Every byte feeds one 64-bit hash, which mix() then spreads over 32 words of 8 bytes.
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < size; i++)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    std::array<u8, uc_rsa_bytes> sig{};
    for (u32 i = 0; i < uc_rsa_bytes / 8; i++) {
        u64 v = mix(h + i);
        std::memcpy(sig.data() + 8 * i, &v, 8);
    }
    return sig;
}

std::vector<u8> uc_image(const uc_image_spec& s)
{
    // Rounds down to whole dwords: 0x4003 becomes 0x4000.
    u32 code = s.code_bytes & ~3u;
    std::vector<u8> b(uc_css_bytes + code + uc_rsa_bytes);
    // 32 + 64 + 64 + 1 = 161 dwords; with 0x4000 bytes of code the total is 161 + 4096 = 4257.
    u32 header = uc_css_bytes / 4 + key_dwords + modulus_dwords + exponent_dwords;
    put32(b, 4 * css::header_dwords, header);
    put32(b, 4 * css::total_dwords, header + code / 4);
    put32(b, 4 * css::key_dwords, key_dwords);
    put32(b, 4 * css::modulus_dwords, modulus_dwords);
    put32(b, 4 * css::exponent_dwords, exponent_dwords);
    put32(b, 4 * css::version, static_cast<u32>(s.major) << 16 | static_cast<u32>(s.minor) << 8);
    put32(b, 4 * css::private_bytes, s.private_bytes);
    u64 x = s.seed;
    for (u32 i = 0; i < code; i += 4)
        put32(b, uc_css_bytes + i, static_cast<u32>(x = mix(x)));
    // Must follow the last header and code write, since the digest covers both.
    auto sig = uc_signature(b.data(), uc_css_bytes + code);
    if (!s.good_signature)
        sig[0] ^= 0xff;
    std::memcpy(b.data() + uc_css_bytes + code, sig.data(), sig.size());
    return b;
}

}  // namespace sim::gpu
