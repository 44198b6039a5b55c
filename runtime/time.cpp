// Time: the tick clock.
#include <vantu/jiffies.h>

#include <vantu/cpu.h>

#include <quarnevel/host.h>

namespace vmod {

u32 zuv_jiffies;

namespace {

u64 jiffies_64;
u32 last_host_ticks;
u32 host_tick_wraps;

}  // namespace

void zuv_jiffies_update()
{
    u32 flags = cpu_irq_save();
    u32 now = GetTimerTicks();
    if (now < last_host_ticks)
        host_tick_wraps++;
    last_host_ticks = now;
    zuv_jiffies = now;
    jiffies_64 = static_cast<u64>(host_tick_wraps) << 32 | now;
    cpu_flags_restore(flags);
}

u64 zuv_jiffies64_read()
{
    zuv_jiffies_update();
    // A 64-bit load is two on the target; the clock may move in between.
    u32 flags = cpu_irq_save();
    u64 value = jiffies_64;
    cpu_flags_restore(flags);
    return value;
}

}  // namespace vmod
