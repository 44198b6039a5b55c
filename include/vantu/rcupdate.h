// RCU for the one processor: readers are one global count, and callbacks
// run in the "ktimer" thread in the first tick that finds no reader.
#pragma once

#include <vantu/completion.h>
#include <vantu/types.h>

namespace vmod {

struct rcu_head;

using rcu_callback_fn = void (*)(rcu_head* head);

struct rcu_head {
    rcu_head* next;
    // A value below rcu_free_offset_limit is no function but the offset of
    // the head in a block that is freed after the grace period.
    rcu_callback_fn func;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(rcu_head, func, 4);
VMOD_CHECK_SIZE(rcu_head, 8);
#endif

inline constexpr uptr rcu_free_offset_limit = 4096;

// Read-side sections nest and may be entered from any context. They hold
// back every callback of the system, so they stay short. On the one
// processor a section costs one count: a single add to memory cannot be
// split by an interrupt, and the compiler barrier keeps the section's reads
// inside it.
extern s32 rcu_readers;
inline void rcu_reader_enter() { __asm__ __volatile__("incl %0" : "+m"(rcu_readers)::"memory"); }
inline void rcu_reader_exit() { __asm__ __volatile__("decl %0" : "+m"(rcu_readers)::"memory"); }

// Runs func(head) after a grace period; callable from any context.
void call_rcu(rcu_head* head, rcu_callback_fn func);

// Frees the block that holds head (a kmalloc block or a virtual area) after
// a grace period. A head less than rcu_free_offset_limit bytes into the
// block needs no memory; one further in takes a small record.
void rcu_free_after_grace(const void* block, rcu_head* head);

template <typename T>
inline void kfree_after_grace(T* object, rcu_head T::*member)
{
    rcu_free_after_grace(object, &(object->*member));
}

// Returns once no read-side section is open; callbacks are not waited for.
void rcu_wait_for_readers();
// Returns once every callback posted before the call has run.
void rcu_wait_for_callbacks();
// A number that advances once per tick without readers.
u32 rcu_grace_state();

// Runs the callbacks whose grace period is over; the "ktimer" thread calls
// it once per tick.
void rcu_run_callbacks();

// A callback with a completion to signal: the waits of SRCU and their like
// post sync.head with rcu_sync_done and wait for sync.done.
struct rcu_sync_record {
    rcu_head head;
    completion done;
};

void rcu_sync_done(rcu_head* head);

// A read-side section for one scope.
class rcu_read_guard {
public:
    rcu_read_guard() { rcu_reader_enter(); }
    ~rcu_read_guard() { rcu_reader_exit(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};

}  // namespace vmod
