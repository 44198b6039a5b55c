// Interrupt lines on the host's AttachIntHandler, a polling thread per line
// for devices whose interrupt never arrives, threaded handlers, the enable
// depth and the fixed answers of the interrupt-domain services.
#include <vantu/interrupt.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/list.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

struct zuv_irq_line {
    list_head link;  // in irq_lines
    u32 irq;
    irq_handler_fn handler;
    irq_handler_fn thread_fn;
    void* cookie;
    const char* name;
    s32 disable_depth;  // served only at 0
    zuv_task* poll_thread;
    zuv_task* irq_thread;
    u8 wake;           // the primary handler asked for the thread
    u8 host_attached;  // the host holds the record for good
};

// Requested lines in request order; changed and walked with interrupts off.
constinit list_head irq_lines = {&irq_lines, &irq_lines};
// Released records the host still calls (it has no way to detach them),
// silenced; a later request of the same line takes one back instead of
// attaching a new record each time.
constinit list_head retired_lines = {&retired_lines, &retired_lines};

// Host interrupts run their handlers here rather than on whatever thread
// they happen to land on, whose own stack may be nearly used up.
alignas(16) u8 irq_stack[irq_stack_size];
// A host interrupt is running on irq_stack: one arriving meanwhile (its
// handler turned interrupts back on) must not start again at its top.
u8 irq_stack_busy;

// With interrupts off: the first line of irq requested with cookie; a null
// cookie matches any.
zuv_irq_line* find_line(u32 irq, const void* cookie)
{
    for (list_head* p = irq_lines.next; p != &irq_lines; p = p->next) {
        zuv_irq_line* line = container_of(p, &zuv_irq_line::link);
        if (line->irq == irq && (!cookie || line->cookie == cookie))
            return line;
    }
    return nullptr;
}

// With interrupts off and the hard-interrupt level raised, from the host's
// interrupt or from the poll thread.
irq_result irq_line_serve(zuv_irq_line* line)
{
    if (line->disable_depth != 0)
        return IRQ_NONE;
    irq_result result = line->handler(line->irq, line->cookie);
    if (result == IRQ_WAKE_THREAD && line->irq_thread) {
        line->wake = 1;
        wake_task(line->irq_thread);
    }
    return result;
}

s32 serve_on_stack(void* arg) { return irq_line_serve(static_cast<zuv_irq_line*>(arg)); }

// Called by the host with interrupts off.
u32 HOSTCALL irq_host_entry(void* data)
{
    auto* line = static_cast<zuv_irq_line*>(data);
    irq_hardirq_enter();
    s32 result;
    if (!irq_stack_busy) {
        irq_stack_busy = 1;
        result = zuv_call_on_stack(serve_on_stack, line, irq_stack, sizeof irq_stack);
        irq_stack_busy = 0;
    } else {
        result = irq_line_serve(line);
    }
    irq_hardirq_exit();
    return result != IRQ_NONE ? 1 : 0;
}

// Serves the line once a tick, attached or not; the result does not matter.
s32 irq_poll_thread(void* data)
{
    auto* line = static_cast<zuv_irq_line*>(data);
    while (!kthread_stop_requested()) {
        u32 flags = cpu_irq_save();
        irq_hardirq_enter();
        irq_line_serve(line);
        irq_hardirq_exit();
        cpu_flags_restore(flags);
        zuv_sleep_ticks_uninterruptible(1);
    }
    return 0;
}

s32 irq_thread_body(void* data)
{
    auto* line = static_cast<zuv_irq_line*>(data);
    while (!kthread_stop_requested()) {
        // The state goes first: a wake after the test below makes the
        // sleep return at once.
        zuv_set_current_state(TASK_INTERRUPTIBLE);
        if (!line->wake) {
            zuv_task_sleep();
            continue;
        }
        zuv_set_current_state(TASK_RUNNING);
        {
            irq_lock_guard section;
            line->wake = 0;
        }
        line->thread_fn(line->irq, line->cookie);
    }
    zuv_set_current_state(TASK_RUNNING);
    return 0;
}

// With interrupts off: a retired record the host calls for irq, taken off
// the list; null when there is none.
zuv_irq_line* take_retired_line(u32 irq)
{
    irq_lock_guard section;
    for (list_head* p = retired_lines.next; p != &retired_lines; p = p->next) {
        zuv_irq_line* line = container_of(p, &zuv_irq_line::link);
        if (line->irq == irq) {
            list_del_init(&line->link);
            return line;
        }
    }
    return nullptr;
}

// A silenced record no list holds: freed, or retired while the host
// still calls it.
void drop_line(zuv_irq_line* line)
{
    if (!line->host_attached) {
        kfree(line);
        return;
    }
    irq_lock_guard section;
    line->disable_depth = 1;
    list_add_tail(&line->link, &retired_lines);
}

}  // namespace

int request_threaded_irq_line(u32 irq, irq_handler_fn handler, irq_handler_fn thread_fn, u32 flags, const char* name,
                              void* cookie)
{
    if (!handler && !thread_fn)
        return -EINVAL;
    zuv_irq_line* line = take_retired_line(irq);
    if (!line)
        line = static_cast<zuv_irq_line*>(kzalloc(sizeof(zuv_irq_line), ALLOC_KERNEL));
    if (!line)
        return -ENOMEM;
    {
        // A retired record may be called by the host meanwhile: it stays
        // silenced until it is set up again.
        irq_lock_guard section;
        list_init(&line->link);
        line->irq = irq;
        line->handler = handler ? handler : irq_default_primary_handler;
        line->thread_fn = thread_fn;
        line->cookie = cookie;
        line->name = name;
        line->wake = 0;
        line->poll_thread = nullptr;
        line->irq_thread = nullptr;
        line->disable_depth = 1;
    }
    s32 depth = (flags & IRQ_FLAG_NO_AUTO_ENABLE) ? 1 : 0;

    if (thread_fn) {
        zuv_task* t = kthread_spawn(irq_thread_body, line, -1, "irq/%u", irq);
        if (IS_ERR(t)) {
            drop_line(line);
            return -ENOMEM;
        }
        line->irq_thread = t;
        wake_task(t);
    }

    if (!line->host_attached)
        line->host_attached =
            irq >= irq_line_first && irq <= irq_line_last && AttachIntHandler(irq, irq_host_entry, line) != 0;
    bool attached = line->host_attached;
    if (!attached)
        zuv_printk(KERN_WARNING "zuv515: %s: IRQ %u not usable, polling only\n", name, irq);

    zuv_task* poll = kthread_spawn(irq_poll_thread, line, -1, "irqpoll/%s", name);
    if (IS_ERR(poll)) {
        zuv_printk(KERN_WARNING "zuv515: %s: no IRQ poll thread\n", name);
        if (!attached) {
            // Nothing would ever call the handler: a success here would
            // leave the device silently dead. The host does not know the
            // record, so it can go.
            if (line->irq_thread)
                kthread_stop(line->irq_thread);
            drop_line(line);
            return -ENOMEM;
        }
    } else {
        line->poll_thread = poll;
        wake_task(poll);
    }

    irq_lock_guard section;
    line->disable_depth = depth;
    list_add_tail(&line->link, &irq_lines);
    return 0;
}

const char* free_irq_line(u32 irq, void* cookie)
{
    zuv_irq_line* line;
    zuv_task* poll;
    zuv_task* thread;
    {
        // Found, disabled and unlinked in one section, so that a second
        // release of the same line finds nothing to stop.
        irq_lock_guard section;
        line = find_line(irq, cookie);
        if (!line)
            return nullptr;
        line->disable_depth = 1;
        poll = line->poll_thread;
        thread = line->irq_thread;
        line->poll_thread = nullptr;
        line->irq_thread = nullptr;
        list_del_init(&line->link);
    }
    if (poll)
        kthread_stop(poll);
    if (thread)
        kthread_stop(thread);
    const char* name = line->name;
    drop_line(line);
    return name;
}

void disable_irq_line(u32 irq)
{
    irq_lock_guard section;
    if (zuv_irq_line* line = find_line(irq, nullptr))
        line->disable_depth++;
}

void disable_irq_line_nosync(u32 irq) { disable_irq_line(irq); }

void enable_irq_line(u32 irq)
{
    irq_lock_guard section;
    zuv_irq_line* line = find_line(irq, nullptr);
    if (line && line->disable_depth > 0)
        line->disable_depth--;
}

void irq_sync_nop(u32) {}

bool irq_sync_hard_stub(u32) { return true; }

void irq_hardirq_enter() { zuv_preempt_count += HARDIRQ_OFFSET; }

void irq_hardirq_exit() { zuv_preempt_count -= HARDIRQ_OFFSET; }

irq_result irq_default_primary_handler(u32, void*) { return IRQ_WAKE_THREAD; }

bool zuv_irq_stack_contains(const void* address)
{
    uptr a = reinterpret_cast<uptr>(address);
    uptr base = reinterpret_cast<uptr>(irq_stack);
    return a >= base && a - base < sizeof irq_stack;
}

irq_map* irq_map_create_stub(void*, u32, const void*, void*) { return nullptr; }

void irq_map_remove_nop(irq_map*) {}

u32 irq_mapping_create_stub(irq_map*, u32) { return 0; }

int irq_mapping_lookup_stub(irq_map*, u32, u32* out_irq)
{
    if (out_irq)
        *out_irq = 0;
    return 0;
}

void irq_mapping_dispose_nop(u32) {}

u32 irq_mapping_find_stub(irq_map*, u32) { return 0; }

void irq_chip_handler_set_nop(u32, const void*, irq_flow_fn) {}

int irq_desc_dispatch_stub(u32) { return -EINVAL; }

int irq_desc_alloc_stub(u32) { return -EINVAL; }

void irq_desc_free_nop(u32) {}

}  // namespace vmod
