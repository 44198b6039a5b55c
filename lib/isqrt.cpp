// Integer square roots by the binary digit-by-digit method: one result bit
// per step from the top, with shifts, adds and compares only (no division,
// so the 64-bit form needs no helper on i386).
#include <vantu/isqrt.h>

namespace vmod {

namespace {

template <typename T>
T digit_by_digit(T x, int top_bit)
{
    // The largest power of 4 not above x.
    T m = T{1} << (top_bit & ~1);
    T y = 0;
    while (m) {
        T b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

}  // namespace

u32 isqrt32(u32 x)
{
    if (x <= 1)
        return x;
    return digit_by_digit<u32>(x, 31 - __builtin_clz(x));
}

u32 isqrt64(u64 x)
{
    if (x <= 0xffffffffull)
        return isqrt32(static_cast<u32>(x));
    return static_cast<u32>(digit_by_digit<u64>(x, 63 - __builtin_clzll(x)));
}

}  // namespace vmod
