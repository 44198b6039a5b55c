/*
 * Assembles one simulated computer from its memory, board, PCI bus, scheduler, display and disk,
 * and lets one exist at a time per process through live_. The run functions drive the scheduler's
 * loop until a condition holds, and ticks and the time stamp counter are computed from the
 * scheduler's clock. A raised interrupt line stays pending until deliver_irqs calls its handlers
 * on the running thread. The rest is the state behind the host's calls: services, armed faults,
 * code words, recorded errors, port ranges and the timing of thread starts.
 */
#include "machine.h"

#include "board.h"
#include "disk.h"
#include "display.h"
#include "memory.h"
#include "module_image.h"
#include "pci.h"
#include "sched.h"
#include "sim_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace sim {

namespace {

constexpr u32 irq_lines = 256;

}  // namespace

machine* machine::live_ = nullptr;

machine::machine(machine_config cfg) : cfg_(std::move(cfg)), random_state_(cfg_.seed)
{
    if (live_)
        throw std::logic_error("a simulated machine already exists in this process");
    // Set before the parts are built, so code that runs during their construction and looks up the
    // current machine finds this one.
    live_ = this;
    restore_module_image();

    if (cfg_.disk_dir.empty()) {
        char tmpl[] = "/tmp/sim-disk-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("cannot create the disk folder");
        temp_disk_ = tmpl;
        cfg_.disk_dir = temp_disk_;
    }

    irq_handlers_.resize(irq_lines);
    irq_pending_.assign(irq_lines, 0);
    irq_count_.assign(irq_lines, 0);

    // C++ does not run the destructor of an object whose constructor throws, so the catch block
    // has to call teardown itself.
    try {
        mem_ = std::make_unique<memory>(*this, cfg_.ram_mb, cfg_.pool_start);
        board_ = std::make_unique<board>(*this, cfg_.echo_board, cfg_.board_capacity);
        pci_ = std::make_unique<pci_bus>(*this, cfg_.pci);
        // now_ns and ticks go through sched_ without a null check, so the parts built above must
        // not ask for the time in their constructors.
        sched_ = std::make_unique<scheduler>(*this);
        sched_->new_process("kernel", true);
        pci_->boot();
        display_ = std::make_unique<display>(*this, cfg_.screen);
        display_->boot();
        disk_ = std::make_unique<disk>(*this, cfg_.disk_dir);
    } catch (...) {
        // A machine description the parts refuse: take down what was built
        // and leave no current machine behind.
        teardown();
        throw;
    }
}

machine::~machine() { teardown(); }

// Also works on a half-built machine, since resetting an empty pointer does nothing. Memory goes
// last among the parts, after those that may still refer to it, and live_ is cleared only once
// they are gone.
void machine::teardown()
{
    display_.reset();
    disk_.reset();
    sched_.reset();
    pci_.reset();
    board_.reset();
    mem_.reset();
    // Only the folder the constructor made is deleted; a configured disk_dir stays. The error_code
    // form keeps a failed removal from throwing out of the destructor.
    if (!temp_disk_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(temp_disk_, ec);
    }
    live_ = nullptr;
}

void machine::no_machine()
{
    std::fprintf(stderr, "sim: no simulated machine\n");
    std::abort();
}

// The sequence depends only on the configured seed and the number of earlier calls, so a run that
// makes the same calls gets the same values.
u64 machine::random()
{
    // splitmix64
    u64 z = (random_state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

u64 machine::now_ns() const { return sched_->now(); }

// Wraps at 32 bits: with start_ticks 0xfffffffe, three ticks of simulated time read as 1.
u32 machine::ticks() const { return cfg_.start_ticks + static_cast<u32>(sched_->now() / tick_ns); }

u64 machine::tsc() const
{
    // The product needs 128 bits: at 3 GHz it would overflow 64 bits after about 6.1 simulated
    // seconds.
    return static_cast<u64>(static_cast<unsigned __int128>(sched_->now()) * cfg_.cpu_hz / 1'000'000'000ull);
}

process& machine::create_process(const std::string& name) { return sched_->new_process(name, false); }

process& machine::kernel_process() { return sched_->kernel(); }

// Throws when spawn finds no slot, while the CreateThread export answers 0 in that case.
thread& machine::create_thread(process& p, const std::string& name, std::function<void()> body)
{
    thread* t = sched_->spawn(p, name, std::move(body));
    if (!t)
        throw std::runtime_error("no free thread slot");
    return *t;
}


run_result machine::run(std::function<void()> body, const std::string& name)
{
    process& p = create_process(name);
    thread* t = &create_thread(p, name, std::move(body));
    run_result r;
    // The condition reads the thread's state after it has ended, so the scheduler must keep the
    // thread object at least until run_until returns. On failure r.failure receives the reason.
    r.ok = sched_->run_until([t] { return t->state == thread_state::dead; }, cfg_.time_limit_ns, &r.failure);
    return r;
}

run_result machine::run_for(u64 ns)
{
    u64 end = now_ns() + ns;
    // A timer at the end keeps the loop going until then.
    u64 id = sched_->at(end, [] {});
    run_result r;
    // The limit is one nanosecond longer than the wait, so arriving at the end counts as success
    // and not as running out of time.
    r.ok = sched_->run_until([this, end] { return now_ns() >= end; }, ns + 1, &r.failure);
    // If the loop stopped early on a failure, the timer is still queued and would otherwise fire
    // in a later run.
    sched_->cancel(id);
    return r;
}

run_result machine::run_until(const std::function<bool()>& done, u64 limit_ns)
{
    run_result r;
    r.ok = sched_->run_until(done, limit_ns, &r.failure);
    return r;
}

u64 machine::schedule_at(u64 at_ns, std::function<void()> fn) { return sched_->at(at_ns, std::move(fn)); }

// A device that outlives the scheduler (the configuration's devices go after
// the machine's parts) has no event left to cancel.
void machine::cancel_event(u64 id)
{
    if (sched_)
        sched_->cancel(id);
}

void machine::raise_irq(u32 line)
{
    if (line >= irq_lines || irq_handlers_[line].empty())
        return;  // a line nobody attached is masked
    // Pending is a flag, not a count: two raises before a delivery give one delivery.
    // pending_lines_ moves only when a flag changes, so it equals the number of lines set.
    if (!irq_pending_[line]) {
        irq_pending_[line] = 1;
        pending_lines_++;
    }
    // With no current thread there is nobody to take the interrupt at once, so the idle scheduler
    // is kicked; otherwise the running thread is poked.
    if (!sched_->current())
        sched_->kick_idle();
    else
        sched_->poke();
}

// Withdraws an interrupt that has not been delivered yet; once deliver_irqs has cleared the flag
// this does nothing.
void machine::lower_irq(u32 line)
{
    if (line < irq_lines && irq_pending_[line]) {
        irq_pending_[line] = 0;
        pending_lines_--;
    }
}

// The few operations between a Delay's return and the next Delay or the
// CreateThread of the same poll loop take far less than this.
constexpr u64 delay_run_slack_ns = 20'000;

void machine::note_thread_created(u32 creator_tid, std::shared_ptr<thread_start> start, u32 tid)
{
    // The record's index is kept rather than a pointer, because thread_starts_ may move as it
    // grows. It is the size before the push_back below, so this line must come first. A second
    // creation by the same thread replaces the first entry.
    pending_starts_[creator_tid] = {thread_starts_.size(), std::move(start)};
    u64 handoff = 0;
    auto run = delay_runs_.find(creator_tid);
    // The handoff is the length of the poll run that led up to this creation: Delays from 10 ms to
    // 40 ms followed by a creation at 40.005 ms give 30 ms. After a gap of more than 20 us it
    // stays 0.
    if (run != delay_runs_.end() && now_ns() - run->second.second <= delay_run_slack_ns)
        handoff = run->second.second - run->second.first;
    // The poll for this thread's start begins a run of its own.
    delay_runs_.erase(creator_tid);
    thread_starts_.push_back({creator_tid, now_ns(), 0, tid, handoff});
}

// A Delay that spanned the start of the thread its caller created last is
// the creator's poll for it: the time from the creation counts.
void machine::note_delay_done(u32 tid, u64 began_ns)
{
    auto it = pending_starts_.find(tid);
    if (it == pending_starts_.end()) {
        // Not a poll for a start: it may be one for another creation's end.
        auto run = delay_runs_.find(tid);
        // The pair holds the run's first begin and last end. After an end at 40,000,000 ns, a
        // Delay begun at 40,005,000 extends the run, while one begun at 40,030,000 starts a new
        // one.
        if (run != delay_runs_.end() && began_ns - run->second.second <= delay_run_slack_ns)
            run->second.second = now_ns();
        else
            delay_runs_[tid] = {began_ns, now_ns()};
        return;
    }
    // The entry stays, so the creator's next Delay is examined again.
    if (!it->second.start->started)
        return;
    thread_start_record& r = thread_starts_[it->second.record];
    // A Delay begun after the start was not waiting for it and leaves the wait as it was. With
    // creation at 0, the start at 12 ms and a Delay from 10 to 20 ms, the wait is 20 ms. The entry
    // is dropped in both cases.
    if (began_ns <= it->second.start->at_ns)
        r.creator_wait_ns = now_ns() - r.created_ns;
    pending_starts_.erase(it);
}

u32 machine::irq_deliveries(u32 line) const { return line < irq_lines ? irq_count_[line] : 0; }

u32 machine::attach_irq(u32 line, irq_handler handler, void* data)
{
    if (line < 1 || line > 254 || !handler)
        return 0;
    // Handlers add up on a shared line and are called in the order they were attached.
    irq_handlers_[line].push_back({handler, data});
    return 0x100 | line;
}

// Interrupts are served on the running thread with its interrupts disabled,
// as the host's interrupt gate does.
void machine::deliver_irqs()
{
    thread* t = sched_->current();
    // The lines stay pending and are served by a later call, once a thread runs with interrupts
    // enabled.
    if (!t || !t->irq_enabled)
        return;
    // A handler may raise a line the scan has already passed, so passes repeat until one finds
    // nothing pending.
    for (bool again = true; again;) {
        again = false;
        for (u32 line = 0; line < irq_lines; line++) {
            if (!irq_pending_[line])
                continue;
            // Cleared before the handlers run, so a raise of the same line from inside a handler
            // is kept for another delivery instead of being lost.
            irq_pending_[line] = 0;
            pending_lines_--;
            irq_count_[line]++;
            t->irq_enabled = false;
            t->irq_off_since = sched_->now();
            sched_->irqs_disabled();
            // A copy, because a handler that attaches another one to this line could reallocate
            // the list during the loop. The new handler is first called at the next delivery.
            auto handlers = irq_handlers_[line];
            t->in_irq = true;
            for (auto& h : handlers)
                h.handler(h.data);
            t->in_irq = false;
            t->irq_enabled = true;
            again = true;
        }
    }
}

u32 machine::find_service(const std::string& name) const
{
    for (auto& s : services_)
        if (s.name == name)
            return s.handle;
    return 0;
}

u32 machine::register_service(const std::string& name, service_handler handler)
{
    // Fifteen characters and the terminator fill the 16 bytes copied below. Duplicates are refused
    // because find_service returns the first match.
    if (name.empty() || name.size() > 15 || !handler || find_service(name))
        return 0;
    u32 handle = mem_->host_alloc(32);
    if (!handle)
        return 0;
    std::strncpy(reinterpret_cast<char*>(memory::ptr(handle)), name.c_str(), 16);
    services_.push_back({name, handle, handler});
    return handle;
}

// Calls a service on the current thread, as a program would. It answers -1 without a thread, for
// an unknown handle or when the request record cannot be reserved; otherwise the handler's own
// result is returned.
s32 machine::call_service(u32 handle, u32 io_code, u32 input, u32 inp_size, u32 output, u32 out_size)
{
    thread* t = sched_->current();
    if (!t) {
        host_error("call_service outside a simulated thread");
        return -1;
    }
    auto it = std::find_if(services_.begin(), services_.end(), [handle](const service& s) { return s.handle == handle; });
    if (it == services_.end())
        return -1;
    // The request record lives in the caller's memory, as the host builds it.
    u32 rec = mem_->user_reserve(*t->proc, sizeof(service_request), true);
    if (!rec)
        return -1;
    auto* r = reinterpret_cast<service_request*>(memory::ptr(rec));
    *r = {handle, io_code, input, inp_size, output, out_size};
    sched_->checkpoint(cfg_.call_cost_ns);
    s32 result = it->handler(r);
    // The record is gone as soon as the handler returns, so a handler must not keep the pointer it
    // was given.
    mem_->user_release(*t->proc, rec);
    return result;
}

// Replaces what was armed under this name before. With skip 2 and count 1, should_fail lets two
// calls pass, fails the third and passes the later ones.
void machine::fail_calls(const std::string& name, u32 count, u32 skip) { faults_[name] = {skip, count}; }

u32 machine::fault_skips_left(const std::string& name) const
{
    auto it = faults_.find(name);
    return it == faults_.end() ? 0 : it->second.first;
}

// Each query of an armed name uses up a skip or a failure, so a call must ask once per attempt.
bool machine::should_fail(const char* name)
{
    if (faults_.empty())
        return false;
    auto it = faults_.find(std::string_view(name));
    if (it == faults_.end())
        return false;
    auto& [skip, count] = it->second;
    if (skip) {
        skip--;
        return false;
    }
    if (!count)
        return false;
    count--;
    return true;
}

// Records and prints the error, and the run goes on. Text beyond 511 characters is cut off.
void machine::host_error(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    errors_.emplace_back(buf);
    std::fprintf(stderr, "sim: host error: %s\n", buf);
}

cpuid_leaf machine::cpuid(u32 leaf, u32 subleaf) const
{
    // A configured table replaces the built-in processor entirely: an unlisted subleaf falls back
    // to subleaf 0, and an unlisted leaf reads as zeros.
    if (!cfg_.cpuid.empty()) {
        auto it = cfg_.cpuid.find({leaf, subleaf});
        if (it == cfg_.cpuid.end())
            it = cfg_.cpuid.find({leaf, 0});
        return it != cfg_.cpuid.end() ? it->second : cpuid_leaf{0, 0, 0, 0};
    }
    // A plain processor of the configured vendor, family and model.
    auto vendor_word = [this](int i) {
        u32 w = 0;
        // Words 0 to 2 are copied, so the vendor string must hold at least 12 characters.
        std::memcpy(&w, cfg_.cpu_vendor.c_str() + 4 * i, 4);
        return w;
    };
    u32 fam = cfg_.cpu_family, model = cfg_.cpu_model;
    u32 base_fam = fam > 15 ? 15 : fam;
    u32 ext_fam = fam > 15 ? fam - 15 : 0;
    // Families above 15 put the excess in the extended field, and the model is split into two
    // nibbles. Family 6, model 0x9e, stepping 10 gives 0x906ea; family 23, model 0x71, stepping 0
    // gives 0x870f10.
    u32 signature = (ext_fam << 20) | ((model >> 4) << 16) | (base_fam << 8) | ((model & 15) << 4) | cfg_.cpu_stepping;
    switch (leaf) {
    case 0:
        // The vendor string is read in the order ebx, edx, ecx, hence word 2 before word 1.
        return {7, vendor_word(0), vendor_word(2), vendor_word(1)};
    case 1:
        // clflush size 8 (64 bytes); features: fpu tsc msr pae cx8 apic sep
        // pge cmov pat clflush mmx fxsr sse sse2; sse3 ssse3 sse4.1 sse4.2
        return {signature, 8u << 8, 0x00180201u | (1u << 19), 0x078bfbffu};
    case 7:
        return {0, 0, 0, 0};
    case 0x80000000:
        return {0x80000008, 0, 0, 0};
    case 0x80000001:
        return {0, 0, 1, 0x20100000};
    case 0x80000008:
        return {0x3027, 0, 3, 0};
    default:
        return {0, 0, 0, 0};
    }
}

u32 machine::code_word(void* fn)
{
    if (!fn)
        return 0;
    for (size_t i = 0; i < code_words_.size(); i++)
        if (code_words_[i] == fn)
            return code_words_base + static_cast<u32>(i) * 16;
    code_words_.push_back(fn);
    return code_words_base + static_cast<u32>(code_words_.size() - 1) * 16;
}

void* machine::code_function(u32 word)
{
    // The first test also keeps the subtractions from wrapping. A word between two entries, such
    // as the base plus 24, is refused like one past the table.
    if (word < code_words_base || (word - code_words_base) % 16 || (word - code_words_base) / 16 >= code_words_.size())
        return nullptr;
    return code_words_[(word - code_words_base) / 16];
}

u64 machine::sim_cpu_ns() { return sim_cpu::total_ns(); }

u32 machine::port_read(u16 port, unsigned size)
{
    sim_cpu::scope busy;
    // The first range that covers the port and has a reader wins; a range with only a writer is
    // passed over. A range at 0x60 with count 5 covers 0x60 to 0x64.
    for (auto& r : ports_)
        if (port >= r.first && port - r.first < r.count && r.read)
            return r.read(port, size);
    if (auto route = pci_->route_port(port))
        return route->fn->io_read(route->bar, static_cast<u32>(route->offset), size);
    return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
}

void machine::port_write(u16 port, unsigned size, u32 value)
{
    sim_cpu::scope busy;
    for (auto& r : ports_)
        if (port >= r.first && port - r.first < r.count && r.write) {
            r.write(port, size, value);
            return;
        }
    // A write that neither a range nor a PCI function claims is dropped.
    if (auto route = pci_->route_port(port))
        route->fn->io_write(route->bar, static_cast<u32>(route->offset), size, value);
}

namespace host {

void* ptr(u32 addr) { return memory::ptr(addr); }

u32 addr(const void* p) { return memory::addr(p); }

void* to_ptr(u32 addr) { return addr ? memory::ptr(addr) : nullptr; }

std::optional<u32> from_ptr(machine& m, const void* p, const char* call)
{
    // Null is not an error here and goes on to memory::addr, so a caller that must refuse null has
    // to test for it itself.
    if (p && !memory::in_window(p)) {
        m.host_error("%s(%p): not a host address", call, p);
        return std::nullopt;
    }
    return memory::addr(p);
}

}  // namespace host

}  // namespace sim
