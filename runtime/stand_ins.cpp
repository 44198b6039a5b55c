// Temporary stand-ins for services of the host runtime that are not built
// yet. Each is replaced by its real implementation; nothing else belongs here.
#include <runtime/printk_file.h>
#include <vantu/cpu.h>
#include <vantu/cpuhotplug.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/mm.h>
#include <vantu/radix-tree.h>
#include <vantu/random.h>
#include <vantu/runtime.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/srcu.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/workqueue.h>

#include <quarnevel/host.h>

namespace vmod {

int zuv_runtime_init(const char* log_file_path)
{
    int err = zuv_mm_init();
    if (err)
        return err;
    if (log_file_path && log_file_path[0] && zuv_log_open_file(log_file_path)) {
        zuv_task* klog = kthread_spawn(zuv_log_thread, nullptr, -1, "klog");
        if (!IS_ERR(klog))
            wake_task(klog);
    }
    radix_tree_setup();
    err = zuv_time_init();
    if (err)
        return err;
    err = workqueue_init_system();
    if (err)
        return err;
    srcu_start();
    return zuv_softirq_start();
}

// Temporary, until the runtime's fixed-result services exist: with one
// processor only a start-up callback can ever run.
int cpu_hotplug_state_setup(int, const char*, bool invoke, cpu_event_fn startup, cpu_event_fn)
{
    if (invoke && startup)
        startup(0);
    return 0;
}

// Bytes from the time-stamp counter, stirred, until the runtime's random
// generator exists. Different on every start, not unpredictable.
u32 zuv_random_fill_len(void* buffer, u32 length)
{
    u8* p = static_cast<u8*>(buffer);
    u64 state = cpu_rdtsc();
    for (u32 i = 0; i < length; i++) {
        state ^= cpu_rdtsc() + 0x9e3779b97f4a7c15ull;
        state ^= state >> 30;
        state *= 0xbf58476d1ce4e5b9ull;
        state ^= state >> 27;
        state *= 0x94d049bb133111ebull;
        state ^= state >> 31;
        p[i] = static_cast<u8>(state >> 56);
    }
    return length;
}

}  // namespace vmod
