// Bit searches over a map of 1 M bits: visiting every set bit (and every
// clear bit) with the library's next-bit searches, beside the same walk as a
// plain loop over 64-bit words. The argument is the distance between the
// bits looked for.
#include <vantu/bitmap.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t map_bits = 1u << 20;

// The same bits as 32-bit words (the library's layout) and as 64-bit words.
struct bit_maps {
    std::vector<uint32_t> words32;
    std::vector<uint64_t> words64;
};

// Every `step`-th bit set (or, inverted, clear), from a seeded offset.
bit_maps make_maps(uint32_t step, bool inverted)
{
    bit_maps m;
    m.words32.assign(map_bits / 32, inverted ? ~0u : 0u);
    for (uint32_t bit = step / 3; bit < map_bits; bit += step)
        m.words32[bit / 32] ^= 1u << (bit % 32);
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

// The library's search for a set (or clear) bit.
template <bool Clear>
uint32_t module_find_next(const bit_maps& m, uint32_t start)
{
    const uint32_t* map = m.words32.data();
    return Clear ? vmod::bitmap_find_next_clear(map, map_bits, start) : vmod::bitmap_find_next_set(map, map_bits, start);
}

template <bool Clear>
uint32_t peer_find_next(const bit_maps& m, uint32_t start)
{
    return peer_find_next<Clear>(m.words64.data(), map_bits, start);
}

// Visits every bit looked for, with Find.
template <bool Clear, uint32_t (*Find)(const bit_maps&, uint32_t)>
void walk_bits(benchmark::State& state)
{
    bit_maps m = make_maps(static_cast<uint32_t>(state.range(0)), Clear);
    uint64_t found = 0;
    for (auto _ : state) {
        for (uint32_t b = Find(m, 0); b < map_bits; b = Find(m, b + 1))
            found++;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(found));
}

void BM_NextSetBit(benchmark::State& state) { walk_bits<false, module_find_next<false>>(state); }
void BM_NextSetBitPeer(benchmark::State& state) { walk_bits<false, peer_find_next<false>>(state); }
void BM_NextClearBit(benchmark::State& state) { walk_bits<true, module_find_next<true>>(state); }
void BM_NextClearBitPeer(benchmark::State& state) { walk_bits<true, peer_find_next<true>>(state); }

// Every bit, one bit in 64, one in 4096, one in 1 M.
#define BIT_STEPS Arg(1)->Arg(64)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_NextSetBit)->BIT_STEPS;
BENCHMARK(BM_NextSetBitPeer)->BIT_STEPS;
BENCHMARK(BM_NextClearBit)->BIT_STEPS;
BENCHMARK(BM_NextClearBitPeer)->BIT_STEPS;

}  // namespace
