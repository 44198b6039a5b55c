// Spinlocks. On the one processor a spinlock is an interrupt-off section of
// the calling thread; the lock itself holds no state, so every form is the
// nesting lock with the usual interrupt handling around it. Records keep a
// spinlock member only to say what it guards; declared [[no_unique_address]]
// it takes no room in them.
#pragma once

#include <vantu/cpu.h>
#include <vantu/sched.h>

namespace vmod {

struct spinlock {};
// Reader/writer spinlocks are plain spinlocks here.
using rwlock = spinlock;

inline void spin_lock_setup(spinlock*) {}

inline void spin_lock(spinlock*) { zuv_irq_lock(); }
inline void spin_unlock(spinlock*) { zuv_irq_unlock(); }
inline bool spin_trylock(spinlock*)
{
    zuv_irq_lock();
    return true;
}

inline void spin_lock_irq(spinlock*)
{
    cpu_irq_disable();
    zuv_irq_lock();
}

inline void spin_unlock_irq(spinlock*)
{
    zuv_irq_unlock();
    cpu_irq_enable();
}

// Returns the flags word for spin_unlock_irqrestore.
[[nodiscard]] inline u32 spin_lock_irqsave(spinlock*)
{
    u32 flags = cpu_irq_save();
    zuv_irq_lock();
    return flags;
}

inline void spin_unlock_irqrestore(spinlock*, u32 flags)
{
    zuv_irq_unlock();
    cpu_flags_restore(flags);
}

inline void read_lock(rwlock* l) { spin_lock(l); }
inline void read_unlock(rwlock* l) { spin_unlock(l); }
inline void write_lock(rwlock* l) { spin_lock(l); }
inline void write_unlock(rwlock* l) { spin_unlock(l); }

}  // namespace vmod
