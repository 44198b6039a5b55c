#include "sched.h"

#include "board.h"
#include "machine.h"
#include "memory.h"
#include "sim_cpu.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define SIM_ASAN 1
#endif

// Context switch: saves the callee-saved registers and the floating-point
// control words on the current stack, stores the stack pointer in *save and
// continues on new_sp.
extern "C" void sim_ctx_switch(void** save, void* new_sp);
extern "C" void sim_fiber_trampoline();
extern "C" void sim_fiber_main();

asm(R"(
    .text
    .globl sim_ctx_switch
    .type sim_ctx_switch, @function
sim_ctx_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sim_ctx_switch, .-sim_ctx_switch

    .globl sim_fiber_trampoline
    .type sim_fiber_trampoline, @function
sim_fiber_trampoline:
    call sim_fiber_main
    ud2
    .size sim_fiber_trampoline, .-sim_fiber_trampoline
)");

namespace sim {

namespace {

void start_switch(void** fake, const void* base, size_t bytes)
{
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(fake, base, bytes);
#else
    (void)fake, (void)base, (void)bytes;
#endif
}

void finish_switch(void* fake, const void** old_base, size_t* old_bytes)
{
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(fake, old_base, old_bytes);
#else
    (void)fake, (void)old_base, (void)old_bytes;
#endif
}

constexpr u32 first_free_slot = 2;  // slot 1 is the host's idle thread

constexpr u64 never = std::numeric_limits<u64>::max();

// How long the guard waits, after asking the running thread to stop at its
// next check point, before it stops the thread from the signal (or ends
// the process when the loop itself hangs).
constexpr u64 guard_grace_ms = 1000;

// The wall-clock guard: one timer of the process that signals the thread
// running the machine.
struct wall_timer {
    bool made = false;
    pid_t tid = 0;
    timer_t id{};
};

wall_timer g_timer;
std::atomic<scheduler*> g_guarded{nullptr};

void guard_signal_handler(int, siginfo_t*, void*)
{
    if (scheduler* s = g_guarded.load())
        s->guard_alarm();
}

int guard_signal() { return SIGRTMIN + 4; }

// Arms (ms > 0) or disarms the timer; async-signal-safe once made.
void set_wall_timer(u64 ms)
{
    if (!g_timer.made)
        return;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
    timer_settime(g_timer.id, 0, &its, nullptr);
}

bool make_wall_timer()
{
    pid_t tid = gettid();
    if (g_timer.made && g_timer.tid == tid)
        return true;
    if (g_timer.made) {
        timer_delete(g_timer.id);
        g_timer.made = false;
    }
    struct sigaction sa {};
    sa.sa_sigaction = guard_signal_handler;
    // No deferral: a thread stopped from the handler never returns from it.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(guard_signal(), &sa, nullptr) != 0)
        return false;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = guard_signal();
    ev._sigev_un._tid = tid;
    if (timer_create(CLOCK_MONOTONIC, &ev, &g_timer.id) != 0)
        return false;
    g_timer.made = true;
    g_timer.tid = tid;
    return true;
}

void say(const char* text) { [[maybe_unused]] auto n = write(2, text, std::strlen(text)); }

}  // namespace

// A module address as the report shows it: a host address when it is one.
std::string host_address(const void* p);

scheduler::scheduler(machine& m) : m_(m), irq_off_limit_(m.config().irq_off_limit_ns)
{
    slots_.assign(max_slots, nullptr);
    if (u64 seed = m.config().stress_seed)
        stress_state_ = seed;
    live_ = this;
    current_ = nullptr;
}

scheduler::~scheduler()
{
    live_ = nullptr;
    current_ = nullptr;
}

namespace {

// A min-heap on (when, seq).
bool wakeup_later(const auto& a, const auto& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }

}  // namespace

void scheduler::add_wakeup(thread* t, u64 when)
{
    wakeups_.push_back({when, timer_seq_++, t, t->wake_gen});
    std::push_heap(wakeups_.begin(), wakeups_.end(), wakeup_later<wakeup, wakeup>);
    if (when < attention_.load(std::memory_order_relaxed))
        attention_.store(when, std::memory_order_relaxed);
}

// A wake-up overtaken by an earlier wake (an event, or the thread's own
// timeout) stays in the heap; drop such entries while they are on top, so
// that neither firing nor choosing the next timed event ever sees one.
void scheduler::drop_stale_wakeups()
{
    while (!wakeups_.empty() && wakeups_.front().gen != wakeups_.front().t->wake_gen) {
        std::pop_heap(wakeups_.begin(), wakeups_.end(), wakeup_later<wakeup, wakeup>);
        wakeups_.pop_back();
    }
}

bool scheduler::next_due(u64* when)
{
    drop_stale_wakeups();
    bool any = false;
    if (!timers_.empty()) {
        *when = timers_.begin()->first.when;
        any = true;
    }
    if (!wakeups_.empty() && (!any || wakeups_.front().when < *when)) {
        *when = wakeups_.front().when;
        any = true;
    }
    return any;
}

void scheduler::fire_due()
{
    sim_cpu::scope busy;
    for (;;) {
        drop_stale_wakeups();
        bool timer_due = !timers_.empty() && timers_.begin()->first.when <= now_;
        bool wake_due = !wakeups_.empty() && wakeups_.front().when <= now_;
        if (!timer_due && !wake_due)
            return;
        // The earlier of the two first, in the order they were set.
        if (wake_due && (!timer_due || timed{wakeups_.front().when, wakeups_.front().seq} < timers_.begin()->first)) {
            thread* t = wakeups_.front().t;
            std::pop_heap(wakeups_.begin(), wakeups_.end(), wakeup_later<wakeup, wakeup>);
            wakeups_.pop_back();
            // The sleeper clears its wait state itself when it runs again.
            make_runnable(t);
            continue;
        }
        auto it = timers_.begin();
        auto fn = std::move(it->second);
        timer_ids_.erase(it->first.seq);
        timers_.erase(it);
        fn();
    }
}

u64 scheduler::at(u64 when_ns, std::function<void()> fn)
{
    timed key{when_ns, timer_seq_++};
    timers_.emplace(key, std::move(fn));
    timer_ids_.emplace(key.seq, key);
    if (when_ns < attention_.load(std::memory_order_relaxed))
        attention_.store(when_ns, std::memory_order_relaxed);
    return key.seq;
}

void scheduler::cancel(u64 id)
{
    auto it = timer_ids_.find(id);
    if (it == timer_ids_.end())
        return;
    timers_.erase(it->second);
    timer_ids_.erase(it);
}

process& scheduler::new_process(const std::string& name, bool kernel)
{
    auto p = std::make_unique<process>();
    p->id = next_pid_++;
    p->name = name;
    p->kernel = kernel;
    // A page of its own stands for the process's page directory.
    p->cr3 = kernel_proc_ && kernel ? kernel_proc_->cr3 : m_.mem().alloc_page();
    processes_.push_back(std::move(p));
    process& r = *processes_.back();
    if (kernel && !kernel_proc_) {
        kernel_proc_ = &r;
        // The host's idle thread serves interrupts when nothing else runs.
        idle_ = spawn(r, "OS/IDLE", [this] {
            for (;;) {
                if (m_.irq_pending()) {
                    m_.deliver_irqs();
                    continue;
                }
                current_->state = thread_state::blocked;
                current_->wait_what = "idle";
                block_current();
            }
        });
        idle_->idle = true;
        runnable_.erase(std::find(runnable_.begin(), runnable_.end(), idle_));
        idle_->state = thread_state::blocked;
        idle_->wait_what = "idle";
    }
    return r;
}

thread* scheduler::spawn(process& p, const std::string& name, std::function<void()> body)
{
    u32 slot = 0;
    u32 first = idle_ ? first_free_slot : 1;
    for (u32 s = first; s < max_slots; s++) {
        if (!slots_[s]) {
            slot = s;
            break;
        }
    }
    if (!slot)
        return nullptr;

    auto t = std::make_unique<thread>();
    t->tid = next_tid_++;
    t->slot = slot;
    t->proc = &p;
    t->name = name;
    t->body = std::move(body);

    u8* stack = static_cast<u8*>(m_.mem().slot_stack(slot));
    t->stack_base = stack;
    t->stack_bytes = stack_size - page_size;
    unpoison(stack, t->stack_bytes);
    t->cur_stack_base = t->stack_base;
    t->cur_stack_bytes = t->stack_bytes;

    // Initial frame: sim_ctx_switch pops the control words and six registers,
    // then returns into the trampoline with the stack aligned for a call.
    u64* sp = reinterpret_cast<u64*>(stack + t->stack_bytes);
    *--sp = reinterpret_cast<u64>(&sim_fiber_trampoline);
    for (int i = 0; i < 6; i++)
        *--sp = 0;
    *--sp = 0x1f80ull | (0x37full << 32);
    t->sp = sp;

    // The slot record: name, then the thread and process numbers.
    u8* rec = memory::ptr(slot_table + slot * slot_record_size);
    std::memset(rec, 0, slot_record_size);
    std::strncpy(reinterpret_cast<char*>(rec), name.c_str(), slot_name_len - 1);
    std::memcpy(rec + 16, &t->tid, 4);
    std::memcpy(rec + 20, &p.id, 4);

    slots_[slot] = t.get();
    p.threads.push_back(t.get());
    threads_.push_back(std::move(t));
    thread* r = threads_.back().get();
    queue_runnable(r);
    return r;
}

void scheduler::forget_ended()
{
    if (in_loop_)
        throw std::logic_error("threads are forgotten between runs only");
    auto ended = [](const thread* t) { return t->state == thread_state::dead; };
    // Wake-ups of an ended thread are stale (the thread never sleeps
    // again), but the heap still points at it.
    std::erase_if(wakeups_, [&](const wakeup& w) { return ended(w.t); });
    std::make_heap(wakeups_.begin(), wakeups_.end(), wakeup_later<wakeup, wakeup>);
    std::erase_if(threads_, [&](const std::unique_ptr<thread>& t) { return ended(t.get()) && t.get() != dying_; });
    std::erase_if(processes_, [](const std::unique_ptr<process>& p) {
        return !p->kernel && !p->alive && p->threads.empty();
    });
}

thread* scheduler::by_tid(u32 tid) { return const_cast<thread*>(by_tid_const(tid)); }

const thread* scheduler::by_tid_const(u32 tid) const
{
    for (auto& t : threads_)
        if (t->tid == tid && t->state != thread_state::dead)
            return t.get();
    return nullptr;
}

thread* scheduler::by_slot(u32 slot) { return slot < max_slots ? slots_[slot] : nullptr; }

void scheduler::make_runnable(thread* t)
{
    if (t->stopped || t->state == thread_state::dead || t->state == thread_state::runnable ||
        t->state == thread_state::running)
        return;
    t->state = thread_state::runnable;
    t->wait_what = "";
    queue_runnable(t);
}

void scheduler::queue_runnable(thread* t)
{
    runnable_.push_back(t);
    // The running thread gives way when its slice ends (at its next check
    // point, if that is past).
    if (current_)
        attend_by(current_->slice_end);
}

void scheduler::kick_idle()
{
    if (idle_ && idle_->state == thread_state::blocked)
        make_runnable(idle_);
}

void scheduler::note_stack(const void* base, size_t bytes)
{
    if (current_) {
        current_->cur_stack_base = base;
        current_->cur_stack_bytes = bytes;
    }
}

// On the scheduler loop's stack: run t until it switches back.
void scheduler::switch_to(thread* t)
{
    current_ = t;
    t->state = thread_state::running;
    update_attention();
    u32 spans = sim_cpu::leave();
    start_switch(&main_fake_stack_, t->cur_stack_base, t->cur_stack_bytes);
    sim_ctx_switch(&main_sp_, t->sp);
    finish_switch(main_fake_stack_, nullptr, nullptr);
    sim_cpu::enter(spans);
    current_ = nullptr;
}

// On the running thread: give the processor back to the scheduler loop and
// return when the loop switches to this thread again.
void scheduler::block_current()
{
    thread* t = current_;
    u32 spans = sim_cpu::leave();
    start_switch(&t->fake_stack, main_stack_base_, main_stack_bytes_);
    sim_ctx_switch(&t->sp, main_sp_);
    finish_switch(t->fake_stack, nullptr, nullptr);
    sim_cpu::enter(spans);
}

void scheduler::yield()
{
    thread* t = current_;
    if (!t || !in_loop_)
        return;
    if (runnable_.empty()) {
        t->slice_end = now_ + m_.config().slice_ns;
        return;
    }
    t->state = thread_state::runnable;
    runnable_.push_back(t);
    block_current();
}

void scheduler::sleep_until(u64 deadline_ns, const char* what)
{
    thread* t = current_;
    if (!t || !in_loop_) {
        m_.host_error("blocking host call (%s) outside a simulated thread", what);
        return;
    }
    if (t->fatal) {
        failure_ = "thread " + t->name + " sits in the fatal-report sleep\n";
        t->state = thread_state::blocked;
        t->wait_what = "fatal-report sleep";
        block_current();
        return;
    }
    if (deadline_ns <= now_) {
        yield();
        return;
    }
    t->state = thread_state::blocked;
    t->wait_what = what;
    t->deadline = deadline_ns;
    add_wakeup(t, deadline_ns);
    block_current();
    t->wake_gen++;
    t->deadline = 0;
}

bool scheduler::wait_event(event* e, u64 deadline_ns)
{
    thread* t = current_;
    if (e->signaled) {
        e->signaled = false;
        return true;
    }
    if (deadline_ns && deadline_ns <= now_)
        return false;
    if (!t || !in_loop_) {
        m_.host_error("WaitEventTimeout outside a simulated thread");
        return false;
    }
    t->state = thread_state::blocked;
    t->wait_what = "event";
    t->waiting_on = e;
    t->woken_by_event = false;
    t->woken_by = 0;
    t->deadline = deadline_ns;
    if (deadline_ns)
        add_wakeup(t, deadline_ns);
    block_current();
    t->wake_gen++;
    t->deadline = 0;
    t->waiting_on = nullptr;
    return t->woken_by_event;
}

event* scheduler::create_event(thread* owner)
{
    u32 handle = m_.mem().host_alloc(32);
    if (!handle)
        return nullptr;
    auto e = std::make_unique<event>();
    e->handle = handle;
    e->id = next_event_id_++;
    e->owner = owner;
    events_.push_back(std::move(e));
    return events_.back().get();
}

event* scheduler::find_event(u32 handle, u32 id)
{
    for (auto& e : events_)
        if (e->handle == handle && e->id == id)
            return e.get();
    return nullptr;
}

void scheduler::raise(event* e)
{
    thread* o = e->owner;
    if (o && o->waiting_on == e && o->state == thread_state::blocked) {
        o->waiting_on = nullptr;
        o->woken_by_event = true;
        o->woken_by = current_ && !current_->in_irq ? current_->tid : 0;
        make_runnable(o);
        return;
    }
    e->signaled = true;
}

void scheduler::update_attention()
{
    u64 a = never;
    u64 when;
    if (next_due(&when))
        a = when;
    if (thread* t = current_) {
        if (!t->irq_enabled)
            a = std::min(a, t->irq_off_since + m_.config().irq_off_limit_ns);
        else if (m_.irq_pending())
            a = 0;
        else if (!runnable_.empty())
            a = std::min(a, t->slice_end);  // alone, it keeps the processor
    }
    if (guard_stage_.load() == 1)
        a = 0;
    attention_.store(a, std::memory_order_relaxed);
}

void scheduler::checkpoint_slow()
{
    fire_due();
    thread* t = current_;
    if (t && in_loop_) {
        // The reason goes straight into the failure: nothing on this
        // thread's stack is ever freed once it stops.
        if (guard_stage_.load() == 1) {
            if (failure_.empty())
                failure_ = "wall-clock guard: the run took longer than " + std::to_string(m_.config().wall_limit_ms) +
                           " ms; the running thread " + describe(t) + " was stopped at a check point" +
                           (t->irq_enabled ? "" : " with interrupts off") + "\n";
            stop_current();
        }
        if (!t->irq_enabled) {
            if (now_ - t->irq_off_since >= m_.config().irq_off_limit_ns) {
                if (failure_.empty())
                    failure_ = "thread " + describe(t) + " kept interrupts disabled for " +
                               std::to_string((now_ - t->irq_off_since) / 1'000'000) + " ms of virtual time\n";
                stop_current();
            }
        } else {
            if (m_.irq_pending())
                m_.deliver_irqs();
            if (now_ >= t->slice_end && !runnable_.empty())
                yield();
        }
    }
    update_attention();
}

// On the running thread, with the reason in the failure: it never runs
// again; the run fails.
void scheduler::stop_current()
{
    thread* t = current_;
    // The run ends here: the guard has nothing left to stop, and must not
    // interrupt the report below.
    set_wall_timer(0);
    guard_stage_.store(3);
    t->stopped = true;
    t->state = thread_state::blocked;
    t->wait_what = "stopped by the watchdog";
#ifdef SIM_ASAN
    std::fprintf(stderr, "watchdog: %s  where the thread was:\n", failure_.c_str());
    __sanitizer_print_stack_trace();
#endif
    for (;;)
        block_current();
}

void scheduler::guard_alarm()
{
    switch (guard_stage_.load()) {
    case 0:
        // Ask the running thread to stop at its next check point.
        guard_stage_.store(1);
        poke();
        set_wall_timer(std::min(guard_grace_ms, m_.config().wall_limit_ms));
        return;
    case 1: {
        // It reached none: stop it from here when the signal came on its
        // stack (it is in its own code, not the machine's).
        thread* t = current_;
        char probe = 0;
        const char* base = static_cast<const char*>(t ? t->cur_stack_base : nullptr);
        if (t && in_loop_ && &probe >= base && &probe < base + t->cur_stack_bytes) {
            guard_stage_.store(2);
            guard_stopped_async_ = true;
            set_wall_timer(guard_grace_ms);
            t->stopped = true;
            t->state = thread_state::blocked;
            t->wait_what = "stopped by the watchdog";
            start_switch(&t->fake_stack, main_stack_base_, main_stack_bytes_);
            sim_ctx_switch(&t->sp, main_sp_);
            __builtin_unreachable();
        }
        say("watchdog: wall-clock guard: the machine itself does not come back; ending the process\n");
        std::abort();
    }
    case 2:
        say("watchdog: wall-clock guard: the report does not come; ending the process\n");
        std::abort();
    default:
        return;  // the run is ending already
    }
}

void scheduler::stress_point()
{
    thread* t = current_;
    if (!t || !in_loop_ || !t->irq_enabled || t->idle)
        return;
    // xorshift64: the same seed gives the same preemptions.
    u64 x = stress_state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    stress_state_ = x;
    if (x % m_.config().stress_period)
        return;
    t->slice_end = now_;
    poke();
    checkpoint(m_.config().op_cost_ns);
}

// ---------------------------------------------------------------------------
// Wait notes and cycles of lock waits.

// `mutex "name" at 0x...`, or without the name when the lock has none.
std::string scheduler::waited_object(const wait_note& note) const
{
    std::string text = note.what;
    if (auto it = lock_names_.find(note.object); it != lock_names_.end())
        text += " \"" + it->second + "\"";
    return text + " at " + host_address(note.object);
}

void scheduler::note_lock_name(const void* lock, const char* name)
{
    if (name && *name)
        lock_names_[lock] = name;
    else
        lock_names_.erase(lock);
}

void scheduler::note_wait(const char* what, const void* object, u32 holder)
{
    thread* t = current_;
    if (!t)
        return;
    if (!what) {
        t->note = {};
        return;
    }
    note_seq_++;
    if (t->note.what != what || t->note.object != object)
        t->note.entered = note_seq_;
    t->note.what = what;
    t->note.object = object;
    t->note.holder = holder;
    t->note.looked = note_seq_;
    if (holder)
        check_wait_cycle(t);
}

// A cycle of threads each waiting for a lock the next one holds is a
// deadlock once every one of them has looked at its lock's holder after
// the last of them began to wait: from then on none of them can release
// anything, so the holders they saw are still the holders.
void scheduler::check_wait_cycle(thread* t)
{
    std::vector<thread*> cycle{t};
    for (thread* at = t;;) {
        thread* next = by_tid(at->note.holder);
        if (!next || !next->note.what || !next->note.holder || next->stopped)
            return;
        if (next == t)
            break;
        if (std::find(cycle.begin(), cycle.end(), next) != cycle.end() || cycle.size() > max_slots)
            return;  // a cycle that t only leads into: its own members find it
        cycle.push_back(next);
        at = next;
    }
    u64 last_entered = 0;
    for (thread* c : cycle)
        last_entered = std::max(last_entered, c->note.entered);
    for (thread* c : cycle)
        if (c->note.looked <= last_entered)
            return;
    std::string text = "deadlock:";
    for (thread* c : cycle)
        text += "\n  " + describe(c) + " waits for " + waited_object(c->note) + ", held by " +
                describe(by_tid(c->note.holder));
    if (failure_.empty())
        failure_ = text + "\n";
    poke();
}

void scheduler::free_slot(thread* t)
{
    if (slots_[t->slot] == t)
        slots_[t->slot] = nullptr;
    u8* rec = memory::ptr(slot_table + t->slot * slot_record_size);
    std::memset(rec, 0, slot_record_size);
}

void scheduler::end_thread(thread* t)
{
    t->state = thread_state::dead;
    t->note = {};
    // The host destroys the events of a thread that ends.
    events_.erase(std::remove_if(events_.begin(), events_.end(), [t](const std::unique_ptr<event>& e) { return e->owner == t; }),
                  events_.end());
    free_slot(t);
    process* p = t->proc;
    p->threads.erase(std::find(p->threads.begin(), p->threads.end(), t));
    if (p->threads.empty() && !p->kernel) {
        p->alive = false;
        m_.mem().release_process(*p);
    }
}

void scheduler::exit_thread()
{
    thread* t = current_;
    end_thread(t);
    dying_ = t;
    (void)sim_cpu::leave();
    start_switch(nullptr, main_stack_base_, main_stack_bytes_);
    sim_ctx_switch(&t->sp, main_sp_);
    __builtin_unreachable();
}

bool scheduler::run_until(const std::function<bool()>& done, u64 limit_ns, std::string* failure)
{
    if (in_loop_)
        throw std::logic_error("the machine is already running");
    in_loop_ = true;
    failure_.clear();
    guard_stage_.store(0);
    guard_stopped_async_ = false;
    u64 wall_ms = m_.config().wall_limit_ms;
    if (wall_ms && make_wall_timer()) {
        g_guarded.store(this);
        set_wall_timer(wall_ms);
    }
    u64 deadline = now_ + limit_ns;
    while (!done()) {
        if (!failure_.empty())
            break;
        if (guard_stage_.load() == 1) {
            failure_ = "wall-clock guard: the run took longer than " + std::to_string(wall_ms) + " ms\n";
            break;
        }
        if (now_ > deadline) {
            failure_ = "time limit of the run exceeded\n";
            break;
        }
        if (runnable_.empty()) {
            if (m_.irq_pending() && idle_ && idle_->state == thread_state::blocked) {
                make_runnable(idle_);
                continue;
            }
            u64 when;
            if (!next_due(&when)) {
                failure_ = "every thread is blocked for ever\n";
                break;
            }
            now_ = std::max(now_, when);
            fire_due();
            continue;
        }
        thread* t = runnable_.front();
        runnable_.pop_front();
        t->slice_end = now_ + m_.config().slice_ns;
        switch_to(t);
        dying_ = nullptr;
        if (guard_stopped_async_ && failure_.empty())
            failure_ = "wall-clock guard: the run took longer than " + std::to_string(wall_ms) +
                       " ms; the running thread " + describe(t) +
                       " was stopped where it reached no check point (a loop that calls neither the host nor "
                       "the processor layer)" + (t->irq_enabled ? "" : ", with interrupts off") + "\n";
    }
    set_wall_timer(0);
    g_guarded.store(nullptr);
    guard_stage_.store(0);
    in_loop_ = false;
    if (failure_.empty())
        return true;
    if (failure)
        *failure = "watchdog: " + failure_ + dump();
    std::fprintf(stderr, "watchdog: %s%s", failure_.c_str(), dump().c_str());
    return false;
}

std::string scheduler::describe(const thread* t) const
{
    if (!t)
        return "a thread that has ended";
    char name[slot_name_len + 1] = {};
    std::memcpy(name, memory::ptr(slot_table + t->slot * slot_record_size), slot_name_len);
    std::string d = "pid " + std::to_string(t->tid) + " \"" + name + "\"";
    if (t->name != name)
        d += " (" + t->name + ")";
    return d;
}

std::string host_address(const void* p)
{
    char text[32];
    if (memory::in_window(p))
        std::snprintf(text, sizeof text, "%#x", memory::addr(p));
    else
        std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string scheduler::dump() const
{
    static const char* names[] = {"runnable", "running", "blocked", "dead"};
    std::ostringstream o;
    o << "threads at " << now_ << " ns (tick " << m_.ticks() << "):\n";
    for (auto& t : threads_) {
        if (t->state == thread_state::dead)
            continue;
        o << "  slot " << t->slot << " " << describe(t.get()) << " of " << t->proc->name << ": "
          << (t->stopped ? "stopped by the watchdog" : names[static_cast<int>(t->state)]);
        bool blocked = t->state == thread_state::blocked && !t->stopped;
        if (blocked && t->waiting_on)
            o << " on event " << host_address(memory::ptr(t->waiting_on->handle)) << "/" << t->waiting_on->id;
        else if (blocked && *t->wait_what)
            o << " in " << t->wait_what;
        if (t->deadline && t->state == thread_state::blocked)
            o << " until " << t->deadline << " ns";
        o << (t->irq_enabled ? "" : ", interrupts off");
        if (t->note.what) {
            o << "; waits for " << waited_object(t->note);
            if (t->note.holder)
                o << " held by " << describe(by_tid_const(t->note.holder));
        }
        o << "\n";
    }
    // The last lines of the debug board.
    constexpr size_t board_lines = 20;
    const std::string& text = m_.debug_board().text();
    size_t cut = text.size();
    if (cut && text[cut - 1] == '\n')
        cut--;
    size_t from = 0;
    for (size_t shown = 0; shown < board_lines; shown++) {
        size_t nl = cut ? text.rfind('\n', cut - 1) : std::string::npos;
        if (nl == std::string::npos) {
            from = 0;
            break;
        }
        cut = nl;
        from = nl + 1;
    }
    o << "debug board, last lines:\n" << text.substr(from);
    if (!text.empty() && text.back() != '\n')
        o << "\n";
    o << m_.device_reports();
    return o.str();
}

void fiber_main_entry()
{
    machine& m = machine::current();
    scheduler& s = m.sched();
    thread* t = s.current_;
    finish_switch(nullptr, &s.main_stack_base_, &s.main_stack_bytes_);
    t->body();
    s.exit_thread();
}

}  // namespace sim

extern "C" void sim_fiber_main()
{
    sim::fiber_main_entry();
}

#undef SIM_ASAN
