// The simulated machine: one processor with virtual time, physical memory,
// PCI, interrupts, a screen, a disk folder and host programs, under a host
// kernel that provides the exports and system calls a driver module uses.
//
// One machine lives at a time in a process (the exports are plain C
// functions). Everything runs on simulated threads (fibers) of that machine;
// only one runs at a time, and the interleaving is deterministic.
#pragma once

#include "records.h"
#include "sched.h"

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class board;
class disk;
class display;
class memory;
class pci_bus;
class pci_function;
class scheduler;
struct process;
struct thread;

// One CPUID leaf answer.
struct cpuid_leaf {
    u32 eax, ebx, ecx, edx;
};

// The host's desktop. A machine that names no screen gets a small one:
// every test starts a machine, and drawing the desktop into fresh memory is
// a large part of what a start costs.
struct display_config {
    u32 width = 640;
    u32 height = 480;
    u32 bpp = 32;
    u32 refresh = 60;
    bool scale_supported = true;
    u32 scale = 100;  // percent
};

struct machine_config {
    std::string name = "bare";
    std::string description;  // one line, shown by the machine list
    // The monitors the driver lights with the host's desktop at takeover
    // (the machine list shows them; a test holds every boot to them).
    std::vector<std::string> desktop_monitors;

    // Memory.
    u32 ram_mb = 1024;
    u32 pool_start = 0x01000000;  // AllocPage hands out pages from here up

    // Processor and time.
    u64 cpu_hz = 2'400'000'000ull;
    std::map<std::pair<u32, u32>, cpuid_leaf> cpuid;  // (leaf, subleaf); empty: built from cpu_* below
    std::string cpu_vendor = "GenuineIntel";
    u32 cpu_family = 6, cpu_model = 0x8e, cpu_stepping = 9;
    u32 start_ticks = 0x10000;      // host tick counter at power-on
    u64 slice_ns = tick_ns;         // time slice of a thread: one tick
    u64 op_cost_ns = 10;            // a processor-layer operation
    u64 pause_cost_ns = 50;         // the pause hint
    u64 call_cost_ns = 100;         // a host call
    u64 mmio_cost_ns = 100;         // a device register access
    // Stores through a write-combining mapping fill the processor's
    // 64-byte line buffers: the first store into a line costs its burst to
    // the device (64 bytes at 4 GB/s), each further store into the open
    // line one issue slot.
    u64 wc_line_cost_ns = 16;
    u64 wc_store_cost_ns = 1;
    size_t line_flush_limit = size_t{1} << 20;  // line flushes the cache record keeps
    u64 time_limit_ns = 3600'000'000'000ull;  // watchdog: a run may not last longer
    u64 irq_off_limit_ns = 10'000'000'000ull;  // watchdog: a thread may not keep interrupts off longer
    u64 wall_limit_ms = 60'000;     // watchdog: a run may not take longer on the wall clock; 0: no guard

    // The machine's own random choices (what a real host leaves undefined).
    u64 seed = 1;
    // Stress mode: every function entry of the module may preempt the
    // running thread, one entry in stress_period on average, in a sequence
    // fixed by the seed (0: off). Only a module built with function
    // instrumentation has the entry points.
    u64 stress_seed = 0;
    u32 stress_period = 16;

    // Devices on bus 0, in the order the host lists them.
    std::vector<std::shared_ptr<pci_function>> pci;
    bool acpi = true;
    std::vector<u8> vfct_image;     // a video BIOS image for the ACPI VFCT table, if any
    u32 vfct_devfn = 0x10;          // function the VFCT image belongs to

    // Screen.
    display_config screen;

    // The host's disk: a folder of this machine; empty: a fresh temporary folder.
    std::filesystem::path disk_dir;

    // Debug board: echo everything written to it on standard output.
    bool echo_board = false;
    u32 board_capacity = 64 * 1024;  // unread bytes kept for the 63/2 reader
};

// How a run of the machine ended.
struct run_result {
    bool ok = true;
    std::string failure;  // watchdog report with the thread dump
    explicit operator bool() const { return ok; }
};

class machine {
public:
    explicit machine(machine_config cfg = {});
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // The live machine (there is at most one).
    static machine& current()
    {
        if (!live_) [[unlikely]]
            no_machine();
        return *live_;
    }
    static machine* current_or_null() { return live_; }

    const machine_config& config() const { return cfg_; }

    // Parts.
    scheduler& sched() { return *sched_; }
    memory& mem() { return *mem_; }
    pci_bus& pci() { return *pci_; }
    display& screen() { return *display_; }
    disk& drive() { return *disk_; }
    board& debug_board() { return *board_; }

    // The host processor time (nanoseconds of the steady clock) the
    // simulator spent on its own work in this process so far (see
    // sim_cpu.h); the rest of a run's wall time is the module's.
    static u64 sim_cpu_ns();

    // Virtual time.
    u64 now_ns() const;
    u32 ticks() const;  // the host's 10 ms tick counter (wraps at 2^32)
    u64 tsc() const;

    // Host programs and threads.
    process& create_process(const std::string& name);
    process& kernel_process();
    thread& create_thread(process& p, const std::string& name, std::function<void()> body);
    thread* current_thread() { return sched_ ? sched_->current() : nullptr; }

    // Running. run() starts body on a new thread of a new process and runs
    // the machine until that thread ends; the other threads keep their state
    // for the next run.
    run_result run(std::function<void()> body, const std::string& name = "test");
    run_result run_for(u64 ns);
    run_result run_until(const std::function<bool()>& done, u64 limit_ns);

    // Device side: events in virtual time and interrupt lines.
    u64 schedule_at(u64 at_ns, std::function<void()> fn);
    u64 schedule_in(u64 delay_ns, std::function<void()> fn) { return schedule_at(now_ns() + delay_ns, std::move(fn)); }
    void cancel_event(u64 id);
    void raise_irq(u32 line);
    void lower_irq(u32 line);
    u32 irq_deliveries(u32 line) const;

    // Services registered with RegService; call_service runs a request on
    // the calling simulated thread, with the record in its process's memory.
    u32 find_service(const std::string& name) const;
    s32 call_service(u32 handle, u32 io_code, u32 input, u32 inp_size, u32 output, u32 out_size);

    // Failure injection: the export `name` fails `count` times after
    // `skip` successful calls. "AllocPages/N" names the runs of N pages only.
    void fail_calls(const std::string& name, u32 count = 1, u32 skip = 0);
    bool should_fail(const char* name);
    // The successful calls of `name` still to let through before its
    // failures (a sweep arms a huge skip once to count a run's calls).
    u32 fault_skips_left(const std::string& name) const;

    // The next number of the machine's random sequence (from its seed).
    u64 random();

    // Misuse of the host that the host detects (double free, bad address):
    // recorded, printed, and checked by the tests.
    void host_error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const std::vector<std::string>& host_errors() const { return errors_; }

    // What a device adds to the watchdog's report (the state of its command
    // streamers, say): a few lines, asked for when a report is written.
    void add_report(std::function<std::string()> section) { reports_.push_back(std::move(section)); }
    std::string device_reports() const
    {
        std::string text;
        for (const auto& r : reports_)
            text += r();
        return text;
    }
    void clear_host_errors() { errors_.clear(); }

    // How often the module asked which thread runs (GetCurrSlot, GetPid).
    u64 thread_queries() const { return thread_queries_; }
    void note_thread_query() { thread_queries_++; }

    // Thread starts: for every thread created, its creator, the new
    // thread, the time of the CreateThread and the virtual time the creator
    // then spent in Delay up to the first return after the new thread began
    // (the creator's poll for the start; 0 when it did not wait). Before
    // the call, "handoff_wait_ns": the creator's Delays back to back that
    // end right before it (a creator that found another creation in
    // progress polls for its end in ticks; 0 when it did not).
    struct thread_start_record {
        u32 creator_tid;
        u64 created_ns;
        u64 creator_wait_ns;
        u32 tid = 0;
        u64 handoff_wait_ns = 0;
    };
    const std::vector<thread_start_record>& thread_starts() const { return thread_starts_; }
    struct thread_start {
        bool started = false;
        u64 at_ns = 0;
    };
    void note_thread_created(u32 creator_tid, std::shared_ptr<thread_start> start, u32 tid = 0);
    void note_delay_done(u32 tid, u64 began_ns);

    // Sleeps in the host's calls (Delay, WaitEventTimeout), once asked for:
    // who slept, from when to when, whether the sleep ran to its deadline
    // (a Delay always does; an event wait that was not signalled), and for
    // a signalled wait the thread that raised the event (0: none, or a
    // raise from an interrupt handler, which is no thread's).
    struct sleep_record {
        u32 tid;
        u64 began_ns, ended_ns;
        bool ran_out;
        u32 waker_tid = 0;
    };
    void record_sleeps(bool on) { record_sleeps_ = on; }
    const std::vector<sleep_record>& sleeps() const { return sleeps_; }
    void note_sleep(u32 tid, u64 began_ns, bool ran_out, u32 waker_tid = 0)
    {
        if (record_sleeps_ && now_ns() > began_ns)
            sleeps_.push_back({tid, began_ns, now_ns(), ran_out, waker_tid});
    }

    // The CPUID answer for a leaf.
    cpuid_leaf cpuid(u32 leaf, u32 subleaf) const;

    // Cache maintenance the processor was asked for: the line of every line
    // flush in order (native addresses of the line's start), and
    // whole-cache write-backs. A machine that runs long (a fuzz program's)
    // flushes without end: the list keeps config().line_flush_limit
    // entries at most and line_flushes_dropped counts the flushes it did
    // not keep.
    struct cache_record {
        std::vector<uintptr_t> line_flushes;
        u64 line_flushes_dropped = 0;
        u32 write_backs = 0;
        u32 streaming_loads = 0;  // 16-byte loads that bypass the cache
    };
    cache_record& cache_ops() { return cache_ops_; }

    // Code words: 32-bit words that stand for native functions in host records.
    u32 code_word(void* fn);
    void* code_function(u32 word);

    // Registered services (name, handler), in registration order.
    struct service {
        std::string name;
        u32 handle;
        service_handler handler;
    };
    const std::vector<service>& services() const { return services_; }
    u32 register_service(const std::string& name, service_handler handler);

    // Interrupt handlers attached with AttachIntHandler.
    struct irq_attachment {
        irq_handler handler;
        void* data;
    };
    u32 attach_irq(u32 line, irq_handler handler, void* data);
    bool irq_pending() const { return pending_lines_ != 0; }
    void deliver_irqs();  // on the running thread, with its interrupts enabled

    // Port I/O handlers of devices.
    struct port_range {
        u16 first;
        u16 count;
        std::function<u32(u16 port, unsigned size)> read;
        std::function<void(u16 port, unsigned size, u32 value)> write;
    };
    void add_ports(port_range r) { ports_.push_back(std::move(r)); }
    u32 port_read(u16 port, unsigned size);
    void port_write(u16 port, unsigned size, u32 value);

private:
    [[noreturn]] static void no_machine();
    void teardown();

    static machine* live_;

    machine_config cfg_;
    std::unique_ptr<scheduler> sched_;
    std::unique_ptr<memory> mem_;
    std::unique_ptr<pci_bus> pci_;
    std::unique_ptr<display> display_;
    std::unique_ptr<disk> disk_;
    std::unique_ptr<board> board_;

    std::vector<service> services_;
    std::vector<std::vector<irq_attachment>> irq_handlers_;
    std::vector<u8> irq_pending_;
    u32 pending_lines_ = 0;
    std::vector<u32> irq_count_;
    std::vector<port_range> ports_;
    std::vector<void*> code_words_;
    // name -> (skip, count); looked up by the export's own name without a copy
    std::map<std::string, std::pair<u32, u32>, std::less<>> faults_;
    std::vector<std::string> errors_;
    u64 thread_queries_ = 0;
    std::vector<std::function<std::string()>> reports_;
    std::filesystem::path temp_disk_;
    u64 random_state_;
    cache_record cache_ops_;
    std::vector<thread_start_record> thread_starts_;
    bool record_sleeps_ = false;
    std::vector<sleep_record> sleeps_;
    struct pending_start {
        size_t record;
        std::shared_ptr<thread_start> start;
    };
    std::map<u32, pending_start> pending_starts_;  // by creator
    // Per thread, its last run of Delays back to back: first began, last ended.
    std::map<u32, std::pair<u64, u64>> delay_runs_;
};

// Host-side helpers for code that runs on a simulated thread.
namespace host {
// A native pointer to a host address (the window of the host's address space).
void* ptr(u32 addr);
template <typename T>
T* as(u32 addr) { return static_cast<T*>(ptr(addr)); }
// The host address of a native pointer into the window.
u32 addr(const void* p);
// The native pointer of a host address the host hands out; 0 is null.
void* to_ptr(u32 addr);
// The host address of a pointer the module passed (0 for null), or nothing
// (and a host error naming `call`) for a pointer outside the host's address
// space.
std::optional<u32> from_ptr(machine& m, const void* p, const char* call);
// The start of every export: a host call's cost on the live machine.
inline machine& call(const char* name = __builtin_FUNCTION())
{
    machine& m = machine::current();
    m.sched().checkpoint(m.config().call_cost_ns, name);
    return m;
}
}  // namespace host

}  // namespace sim
