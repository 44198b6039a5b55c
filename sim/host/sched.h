// Threads, processes, virtual time and the one processor of the simulated
// machine.
//
// Each simulated thread is a fiber with a stack inside the host's address
// space. Exactly one runs at a time; the scheduler loop runs on the native
// stack of the caller of machine::run and switches between fibers. A thread
// gives the processor up in blocking host calls and is preempted at a check
// point (any host call or processor-layer operation) only while its
// interrupts are enabled and its time slice has run out. In the stress mode
// every function entry of the module is a possible check point too.
//
// The watchdog ends a run that cannot finish: threads blocked for ever, a
// cycle of lock waits, a thread that keeps interrupts off too long in
// virtual time, a run past its virtual time limit, and a run past its
// wall-clock guard (a thread that spins without end, even one that never
// calls the host). Its report lists every thread with what it waits for.
#pragma once

#include "records.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim {

class machine;

enum class thread_state { runnable, running, blocked, dead };

struct thread;

struct user_region {
    u32 base;
    u32 size;
    bool populated;  // pages allocated by the host (program memory)
};

struct process {
    u32 id;            // host numbering of processes (not the thread's "pid")
    std::string name;
    u32 cr3;           // page directory: the address-space key
    bool kernel = false;
    std::vector<user_region> regions;
    std::vector<thread*> threads;
    bool alive = true;
};

struct event {
    u32 handle;  // host address of the event record
    u32 id;
    thread* owner;
    bool signaled = false;
};

// What a thread waits for, as the module tells the processor layer before
// it sleeps: a lock and the thread that holds it, a wait queue. It stays
// until the module clears it, across the sleeps of one wait.
struct wait_note {
    const char* what = nullptr;  // "mutex", "wait queue", ...; null: none
    const void* object = nullptr;
    u32 holder = 0;              // thread id of the holder; 0: none or unknown
    u64 entered = 0;             // note sequence number of the wait's start
    u64 looked = 0;              // ... of the last look at the holder
};

struct thread {
    u32 tid;  // what GetPid returns: the host numbers threads
    u32 slot;
    process* proc;
    std::string name;
    thread_state state = thread_state::runnable;
    bool irq_enabled = true;
    u64 irq_off_since = 0;      // virtual time of the last disable
    bool fatal = false;         // printed a fatal report
    bool idle = false;          // the host's idle thread
    bool stopped = false;       // stopped by the watchdog; never runs again

    // Blocking.
    const char* wait_what = "";  // for the thread dump (a literal)
    u64 deadline = 0;           // 0: none
    u32 wake_gen = 0;           // invalidates a pending timed wake-up
    event* waiting_on = nullptr;
    bool woken_by_event = false;
    u32 woken_by = 0;  // the thread that raised the event it waited on
    bool in_irq = false;  // serving an interrupt: its raises are nobody's
    wait_note note;

    // Body: a native function (host programs) or a host thread start routine.
    std::function<void()> body;

    // Fiber.
    void* sp = nullptr;               // saved stack pointer
    void* stack_base = nullptr;       // the thread's own stack
    size_t stack_bytes = 0;
    const void* cur_stack_base = nullptr;  // the stack it runs on now
    size_t cur_stack_bytes = 0;
    void* fake_stack = nullptr;       // sanitizer bookkeeping
    u64 slice_end = 0;
};

class scheduler {
public:
    explicit scheduler(machine& m);
    ~scheduler();

    // Virtual time.
    u64 now() const { return now_; }

    // Threads.
    thread* current() const { return current_; }
    // The same for the processor layer's hot paths: the scheduler of the
    // live machine and the thread on its processor, without going through
    // the machine (there is one machine at a time).
    static scheduler* live() { return live_; }
    static thread* running() { return current_; }
    thread* spawn(process& p, const std::string& name, std::function<void()> body);  // nullptr: no free slot
    process& new_process(const std::string& name, bool kernel);
    process& kernel() { return *kernel_proc_; }
    thread* by_tid(u32 tid);
    const thread* by_tid_const(u32 tid) const;
    thread* by_slot(u32 slot);
    const std::vector<std::unique_ptr<thread>>& threads() const { return threads_; }
    // Drops the records of threads that ended and of processes none of
    // whose threads lives, between runs only: a long-lived machine that
    // starts a program per job keeps its lists short. Nothing may hold a
    // pointer to them any more.
    void forget_ended();

    // Called on the running thread.
    void yield();                       // ChangeTask
    void sleep_until(u64 deadline_ns, const char* what);
    bool wait_event(event* e, u64 deadline_ns);  // true when raised
    [[noreturn]] void exit_thread();
    // A host call or processor operation: time passes, and when anything is
    // due (an event, an interrupt, the end of the slice, the watchdog) the
    // slow path handles it.
    void checkpoint(u64 cost_ns)
    {
        now_ += cost_ns;
        if (now_ >= attention_.load(std::memory_order_relaxed)) [[unlikely]]
            checkpoint_slow();
    }
    // The same, with what the time went to for the cost bookkeeping.
    void checkpoint(u64 cost_ns, const char* kind)
    {
        if (cost_hook_) [[unlikely]]
            cost_hook_(current_, kind, cost_ns, now_);
        checkpoint(cost_ns);
    }
    // Cost bookkeeping, off by default: called before every charged cost
    // with the running thread, the kind of work, its cost and the time it
    // begins at. Measurement only; it changes nothing in the run.
    using cost_hook = std::function<void(const thread*, const char* kind, u64 cost_ns, u64 at_ns)>;
    void on_cost(cost_hook hook) { cost_hook_ = std::move(hook); }
    // Something is due at once (an interrupt, the end of the slice): the
    // next check point takes the slow path.
    void poke() { attention_.store(0, std::memory_order_relaxed); }
    bool others_waiting() const { return !runnable_.empty(); }
    // The slow path looks again at virtual time `when` at the latest.
    void attend_by(u64 when)
    {
        if (when < attention_.load(std::memory_order_relaxed))
            attention_.store(when, std::memory_order_relaxed);
    }
    // The running thread disabled its interrupts: the watchdog looks again
    // when they have been off too long.
    void irqs_disabled() { attend_by(now_ + irq_off_limit_); }
    // Stress mode: a possible preemption at a function entry of the module.
    void stress_point();
    // What the running thread is about to wait for (null what: nothing).
    void note_wait(const char* what, const void* object, u32 holder);
    // The name of the lock at this address (empty or null: none).
    void note_lock_name(const void* lock, const char* name);

    // Events of the host.
    event* create_event(thread* owner);
    event* find_event(u32 handle, u32 id);
    void raise(event* e);

    // Timed callbacks (device events and sleeper wake-ups).
    u64 at(u64 when_ns, std::function<void()> fn);
    void cancel(u64 id);

    // Wake the idle thread when an interrupt is pending and nothing runs.
    void kick_idle();

    // Running the machine.
    bool run_until(const std::function<bool()>& done, u64 limit_ns, std::string* failure);
    std::string dump() const;
    // The wall-clock guard's signal (asynchronous).
    void guard_alarm();

    // Stack switches made by the processor layer (cpu_call_on_stack).
    void note_stack(const void* base, size_t bytes);

private:
    friend void fiber_main_entry();
    void checkpoint_slow();
    void update_attention();
    void stop_current();
    void check_wait_cycle(thread* t);
    std::string describe(const thread* t) const;
    std::string waited_object(const wait_note& note) const;
    void make_runnable(thread* t);
    void queue_runnable(thread* t);
    void block_current();  // switch away; returns when woken
    void switch_to(thread* t);
    void fire_due();
    void end_thread(thread* t);
    void free_slot(thread* t);

    machine& m_;
    u64 now_ = 0;
    // The virtual time at which a check point must take the slow path; 0:
    // at once. Never later than anything due; the guard's signal writes it.
    std::atomic<u64> attention_{0};
    cost_hook cost_hook_;
    static inline thread* current_ = nullptr;
    static inline scheduler* live_ = nullptr;
    std::deque<thread*> runnable_;
    std::vector<std::unique_ptr<thread>> threads_;  // live and dead
    std::vector<std::unique_ptr<process>> processes_;
    process* kernel_proc_ = nullptr;
    thread* idle_ = nullptr;
    std::vector<thread*> slots_;  // by slot number
    u32 next_tid_ = 1;
    u32 next_pid_ = 1;

    struct timed {
        u64 when;
        u64 seq;
        bool operator<(const timed& o) const { return when != o.when ? when < o.when : seq < o.seq; }
    };
    // Device events and other callbacks.
    std::map<timed, std::function<void()>> timers_;
    std::map<u64, timed> timer_ids_;
    u64 timer_seq_ = 1;
    // Timed wake-ups of sleeping threads: a heap without allocation per
    // sleep; an entry whose generation is stale is dropped when it comes up.
    struct wakeup {
        u64 when;
        u64 seq;
        thread* t;
        u32 gen;
    };
    std::vector<wakeup> wakeups_;
    void add_wakeup(thread* t, u64 when);
    void drop_stale_wakeups();
    bool next_due(u64* when);

    std::vector<std::unique_ptr<event>> events_;
    u32 next_event_id_ = 1;

    // The native context of the scheduler loop.
    void* main_sp_ = nullptr;
    const void* main_stack_base_ = nullptr;
    size_t main_stack_bytes_ = 0;
    void* main_fake_stack_ = nullptr;
    thread* dying_ = nullptr;
    bool in_loop_ = false;
    std::string failure_;
    u64 irq_off_limit_;

    u64 note_seq_ = 0;
    std::map<const void*, std::string> lock_names_;  // by the lock's address
    u64 stress_state_ = 0;  // the stress mode's random sequence; 0: off

    // The wall-clock guard: 1 once the run's time is up (the next check
    // point stops the running thread), 2 when the thread reached none and
    // was stopped from the signal, 3 once a thread was stopped otherwise.
    std::atomic<int> guard_stage_{0};
    bool guard_stopped_async_ = false;
};

}  // namespace sim
