// Dropping a count and entering the interrupt-off nesting section for the
// last one, for any kind of counter: a drop that is not the last needs no
// section; the last is made inside it, and the caller then holds it.
#pragma once

#include <vantu/cpu.h>
#include <vantu/sched.h>

namespace vmod {

// drop_unless_one() drops a count that is not the last and says whether it
// did; drop_last() drops one inside the section and says whether it was the
// last (another holder may have come meanwhile).
template <typename DropUnlessOne, typename DropLast>
bool counter_drop_and_lock(DropUnlessOne drop_unless_one, DropLast drop_last)
{
    if (drop_unless_one())
        return false;
    zuv_irq_lock();
    if (drop_last())
        return true;
    zuv_irq_unlock();
    return false;
}

// The same with the interrupt flags from before it in *flags, restored here
// on the false result.
template <typename DropUnlessOne, typename DropLast>
bool counter_drop_and_lock_irqsave(u32* flags, DropUnlessOne drop_unless_one, DropLast drop_last)
{
    *flags = cpu_irq_save();
    if (counter_drop_and_lock(drop_unless_one, drop_last))
        return true;
    cpu_flags_restore(*flags);
    return false;
}

}  // namespace vmod
