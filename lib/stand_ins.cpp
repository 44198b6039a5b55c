// Temporary stand-ins of library services not built yet.
#include <vantu/siphash.h>

namespace vmod {

// A keyed 64-bit mix (multiply-xorshift rounds) in place of SipHash-2-4.
u64 siphash_u32x1(u32 word, const siphash_key& key)
{
    u64 h = key.k0 ^ (word * 0x9e3779b97f4a7c15ull);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h ^= key.k1;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace vmod
