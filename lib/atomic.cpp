// Dropping a 32-bit counter and entering the interrupt-off nesting section
// when it reaches 0.
#include <vantu/atomic.h>

#include <vantu/sched.h>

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
    if (drop_unless_one(v))
        return false;
    zuv_irq_lock();
    // Another holder may have taken a count since the look above.
    if (atomic_dec_return(v) == 0)
        return true;
    zuv_irq_unlock();
    return false;
}

bool atomic_drop_and_lock_irqsave(atomic_counter* v, u32* flags)
{
    *flags = cpu_irq_save();
    if (drop_unless_one(v)) {
        cpu_flags_restore(*flags);
        return false;
    }
    zuv_irq_lock();
    if (atomic_dec_return(v) == 0)
        return true;
    zuv_irq_unlock();
    cpu_flags_restore(*flags);
    return false;
}

}  // namespace vmod
