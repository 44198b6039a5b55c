// Bit searches over a map of 1 M bits: visiting every set bit (and every
// clear bit) with the library's next-bit searches, beside the same walk as a
// plain loop over 64-bit words. The argument is the distance between the
// bits looked for; the counters give each side's time per bit found and
// their ratio (module / peer).
#include "side_by_side.h"

#include <vantu/bitmap.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t map_bits = 1u << 20;

// The same bits as 32-bit words (the library's layout) and as 64-bit words.
struct bit_maps {
    std::vector<uint32_t> words32;
    std::vector<uint64_t> words64;
};

// Every `step`-th bit set (or, inverted, clear), from a seeded offset; or,
// random, each bit with a chance of one in `step`, from a fixed seed.
bit_maps make_maps(uint32_t step, bool inverted, bool random = false)
{
    bit_maps m;
    m.words32.assign(map_bits / 32, inverted ? ~0u : 0u);
    if (random) {
        std::mt19937 rng(64);
        std::uniform_int_distribution<uint32_t> pick(0, step - 1);
        for (uint32_t bit = 0; bit < map_bits; bit++)
            if (pick(rng) == 0)
                m.words32[bit / 32] ^= 1u << (bit % 32);
    } else {
        for (uint32_t bit = step / 3; bit < map_bits; bit += step)
            m.words32[bit / 32] ^= 1u << (bit % 32);
    }
    m.words64.resize(map_bits / 64);
    std::memcpy(m.words64.data(), m.words32.data(), map_bits / 8);
    return m;
}

// The peer: the next set (or clear) bit at or after start, a 64-bit word
// at a time.
template <bool Clear>
inline uint32_t peer_find_next(const uint64_t* w, uint32_t nbits, uint32_t start)
{
    if (start >= nbits)
        return nbits;
    const uint64_t invert = Clear ? ~0ull : 0;
    uint32_t i = start / 64;
    uint64_t v = (w[i] ^ invert) & (~0ull << (start % 64));
    const uint32_t words = (nbits + 63) / 64;
    while (!v) {
        if (++i >= words)
            return nbits;
        v = w[i] ^ invert;
    }
    return std::min<uint32_t>(i * 64 + static_cast<uint32_t>(__builtin_ctzll(v)), nbits);
}

// Every bit looked for, with find: how many.
template <typename Find>
uint64_t walk_bits(Find find)
{
    uint64_t found = 0;
    for (uint32_t b = find(0u); b < map_bits; b = find(b + 1))
        found++;
    return found;
}

// Walks the map with the library's search and with the peer's; the times
// are per bit found.
template <bool Clear, bool Random = false>
void walk_side_by_side(benchmark::State& state)
{
    bit_maps m = make_maps(static_cast<uint32_t>(state.range(0)), Clear, Random);
    auto module = [&m](uint32_t start) {
        const uint32_t* map = m.words32.data();
        return Clear ? vmod::bitmap_find_next_clear(map, map_bits, start)
                     : vmod::bitmap_find_next_set(map, map_bits, start);
    };
    auto peer = [&m](uint32_t start) { return peer_find_next<Clear>(m.words64.data(), map_bits, start); };
    time_side_by_side(state, [&] { return walk_bits(module); }, [&] { return walk_bits(peer); });
}

void BM_NextSetBitVsWords64(benchmark::State& state) { walk_side_by_side<false>(state); }
void BM_NextClearBitVsWords64(benchmark::State& state) { walk_side_by_side<true>(state); }
void BM_NextSetBitRandomVsWords64(benchmark::State& state) { walk_side_by_side<false, true>(state); }

// Every bit, one bit in 64, one in 4096, one in 1 M, evenly spaced; one in
// 8, 64 and 4096 at random places.
BENCHMARK(BM_NextSetBitVsWords64)->Arg(1)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_NextClearBitVsWords64)->Arg(1)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_NextSetBitRandomVsWords64)->Arg(8)->Arg(64)->Arg(4096);

}  // namespace
