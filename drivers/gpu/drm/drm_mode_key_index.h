// A constant index of a mode table by a 64-bit key, built at compile time:
// the table's places in key order (equal keys keep table order, so a walk
// of a key's run meets rows as the table has them) and an open-addressed
// hash of where each key's run starts. A look-up is a hash, a probe or two
// and a walk of the rows that share the key.
#pragma once

#include <vantu/types.h>

namespace vmod {

template <usize N, u32 Bits>
struct mode_key_index {
    static_assert(N < 0xff && (1u << Bits) >= 4 * N, "byte places, and room for every run");
    static constexpr u32 slots = 1u << Bits;
    static constexpr u8 empty = 0xff;

    u64 key[N];
    u8 place[N];
    u8 start[slots];

    static constexpr u32 slot_of(u64 k)
    {
        const u32 folded = static_cast<u32>(k) ^ static_cast<u32>(k >> 21) ^ static_cast<u32>(k >> 32) * 0x9e37u;
        return (folded * 0x9e3779b1u) >> (32 - Bits);
    }

    // The first position of k's run, or N when no row has k.
    constexpr usize run_of(u64 k) const
    {
        for (u32 s = slot_of(k);; s = (s + 1) & (slots - 1)) {
            if (start[s] == empty)
                return N;
            if (key[start[s]] == k)
                return start[s];
        }
    }

    // Calls fn(place) for the rows with key k in table order until it
    // returns true; that place, or -1.
    template <typename Fn>
    constexpr int find(u64 k, Fn fn) const
    {
        for (usize i = run_of(k); i < N && key[i] == k; i++) {
            if (fn(place[i]))
                return place[i];
        }
        return -1;
    }
};

template <usize N, u32 Bits>
constexpr mode_key_index<N, Bits> mode_key_index_of(const u64 (&keys)[N])
{
    using index = mode_key_index<N, Bits>;
    index x{};
    for (usize i = 0; i < N; i++) {
        usize at = i;
        for (; at > 0 && x.key[at - 1] > keys[i]; at--) {
            x.key[at] = x.key[at - 1];
            x.place[at] = x.place[at - 1];
        }
        x.key[at] = keys[i];
        x.place[at] = static_cast<u8>(i);
    }
    for (u8& s : x.start)
        s = index::empty;
    for (usize i = 0; i < N; i++) {
        if (i > 0 && x.key[i - 1] == x.key[i])
            continue;
        u32 s = index::slot_of(x.key[i]);
        while (x.start[s] != index::empty)
            s = (s + 1) & (index::slots - 1);
        x.start[s] = static_cast<u8>(i);
    }
    return x;
}

// Whether every row's key leads to the start of its own run.
template <usize N, u32 Bits>
constexpr bool mode_key_index_complete(const mode_key_index<N, Bits>& x)
{
    for (usize i = 0; i < N; i++) {
        const usize start = x.run_of(x.key[i]);
        if (start > i || x.key[start] != x.key[i] || (start > 0 && x.key[start - 1] == x.key[i]))
            return false;
    }
    return true;
}

}  // namespace vmod
