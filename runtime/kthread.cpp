// Kernel threads: host threads with a task record, a private 128 KB stack,
// stop and park requests and two completions; the big-stack runner; and the
// runtime's one stack switch.
#include <vantu/kthread.h>

#include <runtime/task.h>
#include <vantu/completion.h>
#include <vantu/cpu.h>
#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/refcount.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

#include <stdarg.h>

namespace vmod {

char zuv_log_prefix[8] = "zuv";

namespace {

constexpr u32 thread_kind_kernel = 1;  // CreateThread: a thread of the kernel
constexpr u32 name_buffer_size = 64;
constexpr u32 short_name_max = task_short_name_len - 1;
// A thread that was not woken yet looks at its stop request this often.
constexpr u32 start_poll_ticks = 100;
// How long a creator waits for the host to start the new thread before it
// gives the thread up.
constexpr u32 start_wait_ticks = 500;

// Host thread names: a known prefix becomes a short tag, and the numbers of
// the name follow it.
struct thread_name_row {
    const char* prefix;
    const char* tag;
};

constexpr thread_name_row thread_name_rows[] = {
    {"events_highpri/", "evhi"},
    {"events_unbound/", "evub"},
    {"events_long/", "evlo"},
    {"events/", "ev"},
    {"irqpoll/", "poll"},
    {"irq/", "irq"},
    {"card0-crtc", "crtc"},
    {"comp_", "cp"},
    {"dm_vblank", "dmvbl"},
    {"rosmek_dm_hpd_rx", "hpdrx"},
    {"rosmek_dm_hpd", "hpd"},
    {"drm_dp_mst", "mst"},
    {"vyra_modeset/", "mdset"},
    {"vyra_flip/", "flip"},
    {"vyra-dp/", "dp"},
    {"vyra/", "wq"},
    {"kcursor/", "cur"},
    {"ksoftirqd", "sirq"},
};

// The hand-off word: the record offered to the host thread being started,
// with handoff_claimed set once that thread has taken it and is setting
// itself up; 0 when no creation is in progress. The creator names the
// thread that may take the record in its host_pid (0 until CreateThread
// has answered).
constexpr uptr handoff_claimed = 1;
uptr handoff;

void make_short_name(const char* name, char* out)
{
    const thread_name_row* row = nullptr;
    for (const thread_name_row& r : thread_name_rows) {
        if (strncmp(name, r.prefix, strlen(r.prefix)) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) {
        string_copy_bounded(out, name, short_name_max + 1);
        return;
    }
    char digits[short_name_max];
    u32 n = 0;
    for (const char* p = name + strlen(row->prefix); *p && n < short_name_max; p++)
        if (char_is_digit(*p))
            digits[n++] = *p;
    u32 tag_len = static_cast<u32>(strlen(row->tag));
    if (tag_len > short_name_max - n)
        tag_len = short_name_max - n;
    u32 len = 0;
    for (u32 i = 0; i < tag_len; i++)
        out[len++] = row->tag[i];
    for (u32 i = 0; i < n; i++)
        out[len++] = digits[i];
    out[len] = 0;
}

// The last of the thread's and the creator's references frees the record.
void kthread_drop_reference(zuv_task* t)
{
    if (refcount_release_test(&t->usage))
        zuv_task_free(t);
}

// Waits until no other creation holds the hand-off word, then offers t.
void offer_handoff(zuv_task* t)
{
    for (;;) {
        {
            irq_lock_guard irq;
            if (handoff == 0) {
                handoff = reinterpret_cast<uptr>(t);
                return;
            }
        }
        Delay(1);
    }
}

// Names the thread that may take t.
void name_claimant(zuv_task* t, u32 tid)
{
    irq_lock_guard irq;
    if (handoff == reinterpret_cast<uptr>(t))
        t->host_pid = tid;
}

// Waits until the new thread has taken t and set itself up. After
// start_wait_ticks without the thread taking it, the offer is withdrawn:
// false, and the thread ends at once should the host ever start it.
bool wait_for_claim(zuv_task* t)
{
    const uptr offered = reinterpret_cast<uptr>(t);
    for (u32 waited = 0;; waited++) {
        uptr word;
        {
            irq_lock_guard irq;
            word = handoff;
            if (word == offered && waited >= start_wait_ticks) {
                handoff = 0;
                return false;
            }
        }
        if (word != offered && word != (offered | handoff_claimed))
            return true;
        Delay(1);
    }
}

// The calling host thread takes the record offered to it; null when the
// offer was withdrawn (or is another thread's).
zuv_task* claim_handoff(u32 pid)
{
    for (;;) {
        {
            irq_lock_guard irq;
            uptr word = handoff;
            zuv_task* t = reinterpret_cast<zuv_task*>(word);
            bool offered = word != 0 && !(word & handoff_claimed);
            if (offered && t->host_pid == pid) {
                handoff = word | handoff_claimed;
                return t;
            }
            // Its creator has not heard back from CreateThread yet.
            if (!offered || t->host_pid != 0)
                return nullptr;
        }
        Delay(1);
    }
}

void release_handoff()
{
    irq_lock_guard irq;
    handoff = 0;
}

// "@<log prefix>-<short name>" in the first 12 bytes of the slot record.
void name_host_thread(const zuv_task* t)
{
    u32 slot = task_current_slot();
    if (!task_slot_valid(slot))
        return;
    char* name = static_cast<char*>(host_ptr(host_slot_record(slot)));
    str_printf(name, host_slot_name_len, "@%s-%s", zuv_log_prefix, t->short_name);
}

// On the private stack: waits for the first wake-up (or a stop), then runs
// the thread function.
s32 zuv_kthread_body(void* arg)
{
    zuv_task* t = static_cast<zuv_task*>(arg);
    while (t->state != TASK_RUNNING && !t->stop_requested) {
        if (!t->event.handle)
            Delay(1);
        else if (!t->woken)
            WaitEventTimeout(t->event.handle, t->event.id, start_poll_ticks);
        t->woken = 0;
    }
    // The start wake-up is used up here; left set, it would cut the
    // thread's first sleep short.
    task_sleep_done(t);
    if (t->stop_requested)
        return -EINTR;
    return t->thread_fn(t->thread_data);
}

// The start routine of every kernel thread, on the host thread's own stack.
void HOSTCALL zuv_kthread_trampoline()
{
    u32 pid = GetPid();
    zuv_task* t = claim_handoff(pid);
    if (!t)
        host_end_thread();

    task_bind_host_thread(t, pid, TASK_UNINTERRUPTIBLE);
    name_host_thread(t);
    zuv_task_install(t);
    release_handoff();

    s32 result = zuv_call_on_stack(zuv_kthread_body, t, t->stack_base, kthread_stack_size);

    {
        irq_lock_guard irq;
        t->result = result;
        t->exited = 1;
        // The host destroys the thread's event when the thread ends.
        t->event = {};
    }
    zuv_task_uninstall(t);
    completion_signal_all(&t->exited_done);
    // Whoever waits for the thread to park would otherwise wait for ever.
    completion_signal_all(&t->parked_done);
    // Off the private stack now, so freeing it here is safe.
    kthread_drop_reference(t);
    host_end_thread();
}

}  // namespace

zuv_task* kthread_spawn(kthread_fn fn, void* data, int, const char* name_fmt, ...)
{
    zuv_task* t = static_cast<zuv_task*>(kzalloc(sizeof(zuv_task), ALLOC_KERNEL));
    if (!t)
        return ERR_PTR<zuv_task>(-ENOMEM);
    t->stack_base = vmalloc_pages(kthread_stack_size);
    if (!t->stack_base) {
        kfree(t);
        return ERR_PTR<zuv_task>(-ENOMEM);
    }

    char name[name_buffer_size];
    va_list args;
    va_start(args, name_fmt);
    vsnprintf(name, sizeof name, name_fmt, args);
    va_end(args);
    zuv_task_set_name(t, name);
    make_short_name(name, t->short_name);

    completion_setup(&t->parked_done);
    completion_setup(&t->exited_done);
    t->flags = PF_KTHREAD;
    t->thread_fn = fn;
    t->thread_data = data;

    offer_handoff(t);
    refcount_set_to(&t->usage, 2);

    u32 tid = CreateThread(thread_kind_kernel, zuv_kthread_trampoline);
    if (static_cast<s32>(tid) <= 0) {
        release_handoff();
        zuv_task_free(t);
        return ERR_PTR<zuv_task>(-EAGAIN);
    }
    name_claimant(t, tid);
    if (!wait_for_claim(t)) {
        zuv_task_free(t);
        return ERR_PTR<zuv_task>(-EAGAIN);
    }
    return t;
}

s32 kthread_stop(zuv_task* t)
{
    if (WARN_ON(IS_ERR_OR_NULL(t) || !(t->flags & PF_KTHREAD)))
        return -EINVAL;
    t->stop_requested = 1;
    t->park_requested = 0;
    t->woken = 1;
    wake_task_state(t, TASK_NORMAL_OR_PARKED);
    // A thread inside a host wait of its own returns whatever its state.
    task_raise_event(t);
    completion_wait(&t->exited_done);
    s32 result = t->result;
    kthread_drop_reference(t);
    return result;
}

bool kthread_stop_requested()
{
    const zuv_task* t = zuv_current_task();
    return (t->flags & PF_KTHREAD) && t->stop_requested;
}

bool kthread_freezable_stop_requested(bool* was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_stop_requested();
}

bool kthread_park_requested()
{
    const zuv_task* t = zuv_current_task();
    return (t->flags & PF_KTHREAD) && t->park_requested;
}

int kthread_park_thread(zuv_task* t)
{
    {
        // One step against the exit, which sets exited in its own section
        // and completes parked_done after it: an exit between a look at
        // exited and the reset would have its completion reset away.
        irq_lock_guard irq;
        if (t->exited)
            return -ENOSYS;
        if (t->park_requested)
            return 0;
        completion_reset(&t->parked_done);
        t->park_requested = 1;
    }
    if (t == zuv_current_task())
        return 0;
    wake_task_state(t, TASK_NORMAL_OR_PARKED);
    completion_wait(&t->parked_done);
    // The exit completes the wait too, for a thread that ended instead.
    return t->exited ? -ENOSYS : 0;
}

void kthread_park_self()
{
    zuv_task* t = zuv_current_task();
    if (!t->park_requested) {
        t->state = TASK_RUNNING;
        t->parked = 0;
        return;
    }
    for (;;) {
        if (!t->parked) {
            t->parked = 1;
            completion_signal(&t->parked_done);
        }
        // The state goes first: an unpark between the test below and the
        // sleep finds it and makes the sleep return at once.
        t->state = TASK_PARKED;
        if (!t->park_requested)
            break;
        zuv_task_sleep();
        if (!t->park_requested)
            break;
    }
    t->state = TASK_RUNNING;
    t->parked = 0;
}

void kthread_unpark_thread(zuv_task* t)
{
    t->park_requested = 0;
    wake_task_state(t, TASK_NORMAL_OR_PARKED);
}

void zuv_task_free(zuv_task* t)
{
    if (!t || task_is_static(t))
        return;
    if (t->stack_base)
        vmalloc_free(t->stack_base);
    kfree(t);
}

int zuv_run_on_big_stack(s32 (*fn)(void*), void* arg)
{
    void* stack = vmalloc_pages(kthread_stack_size);
    if (!stack)
        return -ENOMEM;
    s32 result = zuv_call_on_stack(fn, arg, stack, kthread_stack_size);
    vmalloc_free(stack);
    return result;
}

s32 zuv_call_on_stack(s32 (*fn)(void*), void* arg, void* stack_base, usize stack_size)
{
    return cpu_call_on_stack(fn, arg, stack_base, stack_size);
}

}  // namespace vmod
