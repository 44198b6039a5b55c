#include "sched.h"

#include "board.h"
#include "machine.h"
#include "memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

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

}  // namespace

scheduler::scheduler(machine& m) : m_(m)
{
    slots_.assign(max_slots, nullptr);
}

scheduler::~scheduler() = default;

void scheduler::advance(u64 ns)
{
    now_ += ns;
    fire_due();
}

namespace {

// A min-heap on (when, seq).
bool wakeup_later(const auto& a, const auto& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }

}  // namespace

void scheduler::add_wakeup(thread* t, u64 when)
{
    wakeups_.push_back({when, timer_seq_++, t, t->wake_gen});
    std::push_heap(wakeups_.begin(), wakeups_.end(), wakeup_later<wakeup, wakeup>);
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
    runnable_.push_back(r);
    return r;
}

thread* scheduler::by_tid(u32 tid)
{
    for (auto& t : threads_)
        if (t->tid == tid && t->state != thread_state::dead)
            return t.get();
    return nullptr;
}

thread* scheduler::by_slot(u32 slot) { return slot < max_slots ? slots_[slot] : nullptr; }

void scheduler::make_runnable(thread* t)
{
    if (t->state == thread_state::dead || t->state == thread_state::runnable || t->state == thread_state::running)
        return;
    t->state = thread_state::runnable;
    t->wait_what = "";
    runnable_.push_back(t);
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
    start_switch(&main_fake_stack_, t->cur_stack_base, t->cur_stack_bytes);
    sim_ctx_switch(&main_sp_, t->sp);
    finish_switch(main_fake_stack_, nullptr, nullptr);
    current_ = nullptr;
}

// On the running thread: give the processor back to the scheduler loop and
// return when the loop switches to this thread again.
void scheduler::block_current()
{
    thread* t = current_;
    start_switch(&t->fake_stack, main_stack_base_, main_stack_bytes_);
    sim_ctx_switch(&t->sp, main_sp_);
    finish_switch(t->fake_stack, nullptr, nullptr);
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
        make_runnable(o);
        return;
    }
    e->signaled = true;
}

void scheduler::checkpoint(u64 cost_ns)
{
    advance(cost_ns);
    thread* t = current_;
    if (!t || !in_loop_ || !t->irq_enabled)
        return;
    if (m_.irq_pending())
        m_.deliver_irqs();
    if (now_ >= t->slice_end && !runnable_.empty())
        yield();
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
    u64 deadline = now_ + limit_ns;
    while (!done()) {
        if (!failure_.empty())
            break;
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
    }
    in_loop_ = false;
    if (failure_.empty())
        return true;
    if (failure)
        *failure = "watchdog: " + failure_ + dump();
    std::fprintf(stderr, "watchdog: %s%s", failure_.c_str(), dump().c_str());
    return false;
}

std::string scheduler::dump() const
{
    static const char* names[] = {"runnable", "running", "blocked", "dead"};
    std::ostringstream o;
    o << "threads at " << now_ << " ns (tick " << m_.ticks() << "):\n";
    for (auto& t : threads_) {
        if (t->state == thread_state::dead)
            continue;
        char name[slot_name_len + 1] = {};
        std::memcpy(name, memory::ptr(slot_table + t->slot * slot_record_size), slot_name_len);
        o << "  slot " << t->slot << " pid " << t->tid << " \"" << name << "\" (" << t->name << ", " << t->proc->name
          << ") " << names[static_cast<int>(t->state)];
        if (*t->wait_what)
            o << " in " << t->wait_what;
        if (t->deadline && t->state == thread_state::blocked)
            o << " until " << t->deadline << " ns";
        o << (t->irq_enabled ? "" : " irqs off") << "\n";
    }
    const std::string& text = m_.debug_board().text();
    size_t from = text.size() > 2000 ? text.size() - 2000 : 0;
    o << "debug board (last " << text.size() - from << " bytes):\n" << text.substr(from) << "\n";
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
