// The lock-free fast path of the GT's pin and activity counts: a change
// that needs no lock unless it would leave or reach one value (0 for a
// first pin, 1 for a last exit), where the slow path takes over.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Adds delta unless the count stands at `unless`: whether it added.
inline bool gt_count_add_unless(s32* count, s32 delta, s32 unless)
{
    s32 v = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    while (v != unless)
        if (__atomic_compare_exchange_n(count, &v, v + delta, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

}  // namespace vmod
