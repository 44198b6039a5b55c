// The counted-object form of refcount_t: embedded in the object, it calls
// the owner's release function with its own address when the last
// reference goes.
#pragma once

#include <vantu/refcount.h>

namespace vmod {

struct mutex;

struct kref {
    refcount_t refcount;
};

using kref_release_fn = void (*)(kref* ref);

inline void kref_init(kref* ref) { refcount_set_to(&ref->refcount, 1); }
inline u32 kref_read(const kref* ref) { return refcount_get_value(&ref->refcount); }
inline void kref_get(kref* ref) { refcount_acquire(&ref->refcount); }

// A reference to an object whose count may already have reached 0 (found
// under a lock that its release also takes); false when it has.
[[nodiscard]] inline bool kref_get_unless_zero(kref* ref) { return refcount_acquire_unless_zero(&ref->refcount); }

// Drops a reference; 1 when it was the last one and release ran.
inline int kref_put(kref* ref, kref_release_fn release)
{
    if (!refcount_release_test(&ref->refcount))
        return 0;
    release(ref);
    return 1;
}

// As kref_put; release runs with the mutex held and must release it.
inline int kref_put_mutex(kref* ref, kref_release_fn release, mutex* lock)
{
    if (!refcount_drop_and_mutex_lock(&ref->refcount, lock))
        return 0;
    release(ref);
    return 1;
}

// As kref_put; release runs inside the interrupt-off nesting section and
// must leave it.
inline int kref_put_lock(kref* ref, kref_release_fn release)
{
    if (!refcount_drop_and_lock(&ref->refcount))
        return 0;
    release(ref);
    return 1;
}

}  // namespace vmod
