// TEMPORARY stand-ins for runtime services whose real owners have not landed
// yet. Each one goes when the real service arrives; nothing here may be
// relied on beyond its declared result.
#include <vantu/cpu.h>
#include <vantu/random.h>

namespace vmod {

// TEMPORARY: bytes from the time-stamp counter, stirred, until the runtime's
// random generator exists. Different on every start, not unpredictable.
u32 zuv_random_fill_len(void* buffer, u32 length)
{
    u8* p = static_cast<u8*>(buffer);
    u64 state = cpu_rdtsc();
    for (u32 i = 0; i < length; i++) {
        state ^= cpu_rdtsc() + 0x9e3779b97f4a7c15ull;
        state ^= state >> 30;
        state *= 0xbf58476d1ce4e5b9ull;
        state ^= state >> 27;
        state *= 0x94d049bb133111ebull;
        state ^= state >> 31;
        p[i] = static_cast<u8>(state >> 56);
    }
    return length;
}

}  // namespace vmod
