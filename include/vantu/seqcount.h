// Sequence counts: lock-free readers of a record that writers change under
// a lock of their own. A writer makes the count odd for the few stores of a
// change and even again after; a reader notes an even count, reads, and
// starts over when the count moved meanwhile.
//
// One processor: a reader that finds the count odd waits for the writer to
// run again, so writers keep the odd window to plain stores.
#pragma once

#include <vantu/cpu.h>
#include <vantu/types.h>

namespace vmod {

struct seqcount {
    u32 sequence;
};

inline void seqcount_setup(seqcount* s) { s->sequence = 0; }

inline u32 seqcount_peek(const seqcount* s) { return __atomic_load_n(&s->sequence, __ATOMIC_ACQUIRE); }

// The count to compare against, once no change is under way.
inline u32 seqcount_read_begin(const seqcount* s)
{
    u32 seq;
    while ((seq = seqcount_peek(s)) & 1)
        cpu_pause();
    return seq;
}

// True when a writer got in since begin returned start: read again.
inline bool seqcount_read_retry(const seqcount* s, u32 start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return seqcount_peek(s) != start;
}

inline void seqcount_write_begin(seqcount* s)
{
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

inline void seqcount_write_end(seqcount* s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

}  // namespace vmod
