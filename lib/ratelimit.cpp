// Rate limiting of repeated events (mostly error messages).
#include <vantu/ratelimit.h>

#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

int ratelimit_allow(ratelimit_window* window, const char* name)
{
    if (!window->interval)
        return 1;

    irq_lock_guard guard;
    u32 now = zuv_jiffies;
    if (!window->window_start)
        window->window_start = now;
    // Wrap-safe: the window has passed when its end lies before now.
    if (static_cast<s32>(window->window_start + window->interval - now) < 0) {
        if (window->suppressed && !(window->flags & ratelimit_quiet)) {
            zuv_printk(KERN_WARNING "%s: %d callbacks suppressed\n", name, static_cast<int>(window->suppressed));
            window->suppressed = 0;
        }
        window->window_start = now;
        window->passed = 0;
    }
    int allowed;
    if (window->burst && window->passed < window->burst) {
        window->passed++;
        allowed = 1;
    } else {
        window->suppressed++;
        allowed = 0;
    }
    return allowed;
}

}  // namespace vmod
