// Dropping a 32-bit counter and entering the interrupt-off nesting section
// when it reaches 0.
#include <vantu/atomic.h>

#include "lib/drop_and_lock.h"

namespace vmod {

namespace {

// Decrements unless the value is 1; false for a 1.
bool drop_unless_one(atomic_counter* v)
{
    s32 old = atomic_read(v);
    while (old != 1) {
        if (atomic_try_cmpxchg(v, &old, atomic_detail::wrap_sub(old, 1)))
            return true;
    }
    return false;
}

}  // namespace

bool atomic_drop_and_lock(atomic_counter* v)
{
    return counter_drop_and_lock([v] { return drop_unless_one(v); }, [v] { return atomic_dec_return(v) == 0; });
}

bool atomic_drop_and_lock_irqsave(atomic_counter* v, u32* flags)
{
    return counter_drop_and_lock_irqsave(
        flags, [v] { return drop_unless_one(v); }, [v] { return atomic_dec_return(v) == 0; });
}

}  // namespace vmod
