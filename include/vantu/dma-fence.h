// Fences: one-shot completion events on a timeline (the fence's context),
// numbered by a sequence number on it. A producer signals a fence once;
// consumers test it, wait for it with a time-out in jiffies, or attach
// callbacks that run when it signals.
//
// The fence lock is the interrupt-off section: the lock pointer is only
// carried. Callbacks run inside the signaller's section, in attach order,
// and must not sleep. The last reference frees the fence through its
// table's release, or after an RCU grace period, so that readers who found
// it under RCU may still test its flags.
#pragma once

#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/rcupdate.h>
#include <vantu/refcount.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct dma_fence_callback;
struct dma_buf_obj;

// Bits of dma_fence_base::flags; bits from fence_flag_owner_first up belong
// to the fence's owner.
inline constexpr u32 fence_flag_signaled = 0;
inline constexpr u32 fence_flag_timestamp = 1;
inline constexpr u32 fence_flag_armed = 2;
inline constexpr u32 fence_flag_owner_first = 3;

// No time limit for a fence wait.
inline constexpr s32 fence_wait_no_limit = 0x7fffffff;

struct dma_fence_funcs {
    // Sequence numbers compare as unsigned 64-bit values when set, else as
    // wrapping 32-bit values.
    u8 use_64bit_seqno;
    const char* (*get_driver_name)(dma_fence_base* fence);
    const char* (*get_timeline_name)(dma_fence_base* fence);
    // Called once, under the fence lock; false: already complete.
    bool (*enable_signaling)(dma_fence_base* fence);
    // A true answer makes the caller signal the fence.
    bool (*signaled)(dma_fence_base* fence);
    s32 (*wait)(dma_fence_base* fence, bool intr, s32 timeout);
    // Frees the owner's record; without it the fence is freed after a
    // grace period.
    void (*release)(dma_fence_base* fence);
    void (*fence_value_str)(dma_fence_base* fence, char* buf, int size);
    void (*timeline_value_str)(dma_fence_base* fence, char* buf, int size);
};
#if defined(__i386__)
VMOD_CHECK_SIZE(dma_fence_funcs, 36);
#endif

struct dma_fence_base {
    spinlock* lock;  // never null
    const dma_fence_funcs* ops;
    // Callbacks while unsignalled, the signal time once signalled (valid
    // with fence_flag_timestamp), the RCU record while being freed.
    union {
        list_head cb_list;
        ktime_t timestamp;
        rcu_head rcu;
    };
    u64 context;
    u64 seqno;
    u32 flags;
    refcount_t refcount;
    s32 error;  // set by the producer before signalling
};

using dma_fence_func = void (*)(dma_fence_base* fence, dma_fence_callback* cb);

struct dma_fence_callback {
    list_head link;  // self-linked when not attached
    dma_fence_func func;
};

// A sleeping waiter: the callback wakes the task.
struct dma_fence_waiter {
    dma_fence_callback base;
    zuv_task* task;
};

// The extension of a fence whose operations are those of another table,
// holding a shared buffer.
struct dma_fence_forwarding {
    dma_fence_base base;
    const dma_fence_funcs* inner;
    dma_buf_obj* buf;
};

extern const dma_fence_funcs dma_fence_stub_funcs;
extern const dma_fence_funcs dma_fence_forwarding_funcs;

inline bool dma_fence_flag_test(const dma_fence_base* fence, u32 bit)
{
    return __atomic_load_n(&fence->flags, __ATOMIC_ACQUIRE) & (1u << bit);
}

// ---------------------------------------------------------------------------
// Set-up and numbering.

// A missing lock or table, or a table without either name: fatal.
void dma_fence_setup(dma_fence_base* fence, const dma_fence_funcs* ops, spinlock* lock, u64 context, u64 seqno);
// count consecutive timeline numbers from the result. 0 warns and hands
// out the current number without moving the counter.
u64 dma_fence_alloc_contexts(u32 count);

// ---------------------------------------------------------------------------
// References.

void dma_fence_final_release(dma_fence_base* fence);
// Frees the record that starts with the fence after a grace period.
void dma_fence_free_deferred(dma_fence_base* fence);

inline dma_fence_base* dma_fence_take(dma_fence_base* fence)
{
    if (fence)
        refcount_acquire(&fence->refcount);
    return fence;
}

// A reference unless the count has reached 0 (a fence found under RCU).
[[nodiscard]] inline bool dma_fence_take_unless_zero(dma_fence_base* fence)
{
    return refcount_acquire_unless_zero(&fence->refcount);
}

inline void dma_fence_drop(dma_fence_base* fence)
{
    if (fence && refcount_release_test(&fence->refcount))
        dma_fence_final_release(fence);
}

// A reference to the fence a slot holds, taken on the fence that is still
// there afterwards; null for an empty slot. The caller is inside an RCU
// read-side section and the slot's writers drop a fence only after
// replacing it.
dma_fence_base* dma_fence_take_rcu_safe(dma_fence_base* const* slot);

// ---------------------------------------------------------------------------
// Signalling: 0, or -EINVAL for a fence already signalled (or null).

[[nodiscard]] int dma_fence_mark_signaled_at_locked(dma_fence_base* fence, ktime_t timestamp);
int dma_fence_mark_signaled_at(dma_fence_base* fence, ktime_t timestamp);
int dma_fence_mark_signaled_locked(dma_fence_base* fence);
int dma_fence_mark_signaled(dma_fence_base* fence);

// ---------------------------------------------------------------------------
// Consumers.

// The flag, else the owner's poll (which signals the fence on true). No lock.
inline bool dma_fence_test_signaled(dma_fence_base* fence)
{
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return true;
    if (fence->ops->signaled && fence->ops->signaled(fence)) {
        dma_fence_mark_signaled(fence);
        return true;
    }
    return false;
}

// The fence's error when signalled with one, 1 when signalled cleanly, 0
// when pending.
int dma_fence_read_status(dma_fence_base* fence);

void dma_fence_arm_signaling(dma_fence_base* fence);
// Lock held. True: the fence is pending and attached callbacks run later.
bool dma_fence_arm_signaling_locked(dma_fence_base* fence);

// 0 attached; -ENOENT (the record left self-linked) when the fence has
// signalled; -EINVAL with a warning for a null fence or function.
int dma_fence_attach_callback(dma_fence_base* fence, dma_fence_callback* cb, dma_fence_func func);
// True when the record was attached and is now unlinked.
bool dma_fence_detach_callback(dma_fence_base* fence, dma_fence_callback* cb);

// Whether a comes after b on the fence's timeline; equal is never later.
inline bool dma_fence_seqno_later(u64 a, u64 b, const dma_fence_funcs* ops)
{
    if (ops->use_64bit_seqno)
        return a > b;
    return static_cast<s32>(static_cast<u32>(a) - static_cast<u32>(b)) > 0;
}

// ---------------------------------------------------------------------------
// Waits. Time-outs in jiffies, fence_wait_no_limit for none. Results: the
// jiffies left (at least 1) when signalled, 0 on time-out, -ERESTARTSYS
// when interrupted, or an error.

// A negative time-out warns and gives -EINVAL.
s32 dma_fence_wait_jiffies(dma_fence_base* fence, bool intr, s32 timeout);
s32 dma_fence_sleep_default(dma_fence_base* fence, bool intr, s32 timeout);
void dma_fence_wake_waiter(dma_fence_base* fence, dma_fence_callback* cb);

// 0 or a negative error.
inline s32 dma_fence_wait_forever(dma_fence_base* fence, bool intr)
{
    s32 ret = dma_fence_wait_jiffies(fence, intr, fence_wait_no_limit);
    return ret < 0 ? ret : 0;
}

// The first of count fences to signal, its index in *index (when given).
// -ENOMEM without memory; -EINVAL with a warning for a null array, a count
// of 0 or a negative time-out.
s32 dma_fence_wait_any_jiffies(dma_fence_base** fences, u32 count, bool intr, s32 timeout, u32* index);

// ---------------------------------------------------------------------------
// Stubs: signalled fences of context 0.

// The one shared stub, with a new reference.
dma_fence_base* dma_fence_shared_stub();
// A fresh signalled stub owned by the caller, or ERR_PTR(-ENOMEM).
dma_fence_base* dma_fence_new_signaled_stub();

}  // namespace vmod
