// The runtime's pseudo-random generator. No lock: the state is one word and
// a torn update only gives another pseudo-random value.
#include <vantu/random.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>

namespace vmod {

namespace {

u64 random_state;

constexpr u64 seed_odd = 1;  // a zero state would stay zero

}  // namespace

u64 zuv_random_next()
{
    u64 x = random_state;
    if (x == 0)
        x = cpu_rdtsc() | seed_odd;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    random_state = x;
    return x;
}

void zuv_random_fill(void* buffer, u32 length)
{
    u8* out = static_cast<u8*>(buffer);
    while (length) {
        u64 v = zuv_random_next() ^ cpu_rdtsc();
        u32 n = length < sizeof v ? length : static_cast<u32>(sizeof v);
        for (u32 i = 0; i < n; i++, v >>= 8)
            *out++ = static_cast<u8>(v);
        length -= n;
    }
}

u32 zuv_random_fill_len(void* buffer, u32 length)
{
    zuv_random_fill(buffer, length);
    return length;
}

int random_ready_callback_add(random_ready_callback*) { return -EALREADY; }

}  // namespace vmod
