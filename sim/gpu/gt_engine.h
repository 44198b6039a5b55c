// One command streamer of the GT, as the driver programs it.
//
// Legacy rings (every generation): the ring runs while RING_CTL's valid
// bit is set and HEAD differs from TAIL; HEAD advances as commands run and
// wraps at the ring's size (its wrap count above the offset); MI_MODE's
// stop bit halts the ring at the next command boundary and the idle bit
// then reads 1. The status page is where the generation's register puts it
// (physical on the oldest parts).
//
// Execlists (graphics version 8 on, once RING_MODE enables them): the
// driver writes two context descriptors into the submit port (four dword
// writes) or the submit queue (four registers, then the load bit of
// EL_CTRL). The engine loads a context from its image's register-state
// page (the load-register lists at page 1: ring registers, page-directory
// pointers, batch state), runs the indirect context buffer and the
// per-context batch the image points at, and writes HEAD, TAIL, the batch
// state, the general purpose registers and the context timestamp back when
// it leaves it. Each context switch writes one
// event into the context status buffer (in the status page at byte 0x40,
// mirrored in the CSB registers, with the write index in the status page
// and the pointer register) and raises the context-switch interrupt. A
// submission takes effect at once on an idle engine and otherwise at the
// running context's next arbitration point (MI_ARB_CHECK with arbitration
// on, or an unsatisfied semaphore wait): one promotion event per
// submission, a lite restore when the first element is the running context.
//
// Time: an engine runs in passes of virtual time (timed events of the
// machine), each command costing the GT's command time, so HEAD moves while
// the driver watches and nothing runs while the engine is idle. An unknown
// or truncated command sets the instruction error (ESR, EIR), raises the
// engine's error interrupt and stops the engine until it is reset.
//
// Faults on request: a hang (HEAD stops where it is), a reset that never
// completes, the catastrophic error bit, lost status-page copies of CSB
// events.
#pragma once

#include "gt_layout.h"
#include "gt_memory.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace sim::gpu {

class gt_model;
class regfile;

class cs_engine {
public:
    cs_engine(gt_model& gt, u32 id);
    cs_engine(const cs_engine&) = delete;
    cs_engine& operator=(const cs_engine&) = delete;

    u32 id() const { return id_; }
    const char* name() const { return desc_.name; }
    u32 base() const { return base_; }
    engine_class cls() const { return desc_.cls; }
    u8 instance() const { return desc_.instance; }

    // Faults a test or the machine file asks for.
    void hang() { hung_ = true; }                       // HEAD stops where it is
    void hang_after(u64 commands) { hang_at_ = commands_ + commands; }
    // Gen 8 on: RESET_CTL's catastrophic error bit, and the engine stops
    // (after `after` more commands).
    void set_catastrophic(u64 after = 0)
    {
        hang_after(after);
        catastrophic_on_hang_ = true;
    }
    void lose_csb_events(u32 count) { csb_lost_ += count; }
    // An error the engine detects, in ESR bits: latched into EIR where EMR
    // lets it through; a lasting one stays in ESR (and latches again after
    // each clear) until the engine is reset.
    void report_error(u32 bits, bool lasting);
    // A legacy ring that never starts: RING_CTL's valid bit does not read
    // back and the ring runs nothing.
    void refuse_start(bool on) { dead_ring_ = on; }
    void block_resets(bool blocked) { resets_blocked_ = blocked; }
    bool resets_blocked() const { return resets_blocked_; }
    // Gen 11 on: the engine uses its scaler/format converter (the lock
    // register's usage bit); gen 12 video decode: through its HCP unit.
    void set_sfc_in_use(bool on) { sfc_in_use_ = on; }
    void set_hcp_sfc_in_use(bool on) { hcp_sfc_ = on; }

    // What a test or the report sees.
    bool hung() const { return hung_; }
    bool halted() const { return hung_ || error_halt_; }
    bool execlists() const;
    bool busy() const;                 // has work it is not blocked from
    u64 busy_ns() const { return busy_ns_; }  // the passes' time running commands so far
    u64 commands() const { return commands_; }
    // Context images the engine wrote back: with execlists each context it
    // left, on the legacy rings the one MI_SET_CONTEXT switched away from.
    u64 images_saved() const { return images_saved_; }
    u32 running_context() const { return running_ ? static_cast<u32>(ctx_desc_ >> 32) : 0; }
    std::string describe() const;

    // A context the GuC schedules: its descriptor as the submit port takes it.
    void submit_context(u64 desc) { submit(desc, 0); }
    // Whether a context is loaded (taken or running), and what the GuC is
    // told when the engine runs out of contexts.
    bool context_loaded() const { return running_ || pending_.has_value(); }
    void set_idle_hook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

    // A hardware reset of the engine: its ring, execlists and error state go,
    // a hang with them.
    void reset();
    // Wakes the engine after something it may wait for changed.
    void kick(u64 delay_ns);

private:
    enum class step { ran, idle, blocked, halted };
    struct level {
        u64 addr = 0;
        gpu_space space;
        bool privileged = true;
        u64 end = 0;         // a buffer of known size (the indirect context buffer); 0: up to its batch end
        bool restore = false; // run as part of a context restore
    };

    void build_registers();
    void build_execlist_registers();
    void build_error_registers();
    void build_sfc_registers();
    void add_answer(u32 offset, const char* reg_name, std::function<u32()> read, std::function<void(u32, u32)> write);

    // Running.
    void run();
    step execute_one(u64& cost);
    bool has_work() const;
    u32 ring_size() const;
    u32 ring_offset() const;
    bool ring_empty() const;
    u32 ring_available() const;   // dwords between HEAD and TAIL
    void advance(u32 dwords);
    u32 fetch(u32 index);
    level& current() { return batch_[depth_ - 1]; }
    gpu_space default_space() const;
    gpu_space current_space() const { return depth_ ? batch_[depth_ - 1].space : default_space(); }
    gpu_space ppgtt() const;
    gpu_space ggtt() const { return {}; }
    u64 pdp(u32 n) const;
    u64 gpr(u32 n) const;
    void set_gpr(u32 n, u64 value);
    void relatch_errors();
    bool privileged() const { return depth_ == 0 || batch_[depth_ - 1].privileged; }
    void fault(const gpu_space& s, u64 addr, bool write);
    gpu_memory::fault_fn fault_fn();

    // Commands (cs_commands.cpp).
    u32 command_length(u32 header) const;
    step command(const u32* d, u32 n, u64& cost);
    step mi_command(const u32* d, u32 n);
    step batch_start(const u32* d, u32 n);
    void set_context(u32 ccid);
    step semaphore_wait(const u32* d, u32 n);
    void pipe_control(const u32* d, u32 n);
    void flush_dw(const u32* d, u32 n);
    void store_data(const u32* d, u32 n);
    void math(const u32* d, u32 n);
    void report_perf_count(const u32* d, u32 n);
    void post_sync(u32 op, const gpu_space& s, u64 addr, const u32* data, u32 count);
    bool blit(const u32* d, u32 n, u64& cost);       // cs_blit.cpp
    u32 read_reg(u32 offset);
    void write_reg(u32 offset, u32 value, bool from_user);
    u32 remap(u32 reg, bool relative) const;
    std::pair<gpu_space, u64> status_page() const;   // where store-index commands go
    void instruction_error(u32 header);

    // Interrupts.
    void raise(u32 bits);

    // Execlists.
    void submit(u64 e0, u64 e1);
    void start_pending();
    void preempt();
    void context_done();
    void load_context(u64 desc);
    void restore_reg(u32 rel, u32 value);
    void save_context();
    bool can_save_second_level() const;
    bool may_switch() const;
    u32 image_slot_value(u32 rel) const;
    void csb_event(u32 lo, u32 hi);
    u32 csb_entries() const;
    u32 sw_id(u64 desc) const;

    gt_model& gt_;
    regfile& regs_;
    u8 gen_;
    u32 id_;
    u32 base_;
    engine_desc desc_;

    // The ring registers (the running context's with execlists).
    u32 head_ = 0;   // byte offset, wrap count from bit 21
    u32 tail_ = 0;
    u32 start_ = 0;
    u32 ctl_ = 0;
    bool stop_ = false;
    u32 mi_mode_ = 0;   // the other MI_MODE bits
    // Batches being run: depth 0 is the ring itself.
    // Batches being run: the context's first and second level, then what
    // a context restore runs (its per-context batch, its indirect buffer).
    std::array<level, 4> batch_{};
    u32 depth_ = 0;
    bool arbitration_ = true;

    // Execlists.
    u32 elsp_[4] = {0, 0, 0, 0};
    u32 elsp_count_ = 0;
    std::optional<std::array<u64, 2>> pending_;
    std::array<u64, 2> active_{0, 0};
    u32 active_index_ = 0;
    bool running_ = false;
    u64 ctx_desc_ = 0;
    u64 ctx_started_ = 0;
    u32 ctx_timestamp_ = 0;
    // Where the loaded image keeps each register (dword index of its value
    // in the state page), relative offset -> index.
    std::array<u16, 0x800 / 4> slot_{};
    u32 csb_write_ = 0;

    // Semaphore wait.
    bool waiting_ = false;
    bool wait_reported_ = false;
    u64 poll_ns_ = 0;

    // Errors and faults.
    u32 esr_ = 0;
    u32 eir_ = 0;
    bool error_halt_ = false;
    bool hung_ = false;
    u64 hang_at_ = ~0ull;
    u64 commands_ = 0;
    u64 busy_ns_ = 0, busy_until_ = 0;
    u64 images_saved_ = 0;
    bool resets_blocked_ = false;
    u32 csb_lost_ = 0;
    bool catastrophic_ = false;
    bool catastrophic_on_hang_ = false;
    u64 catastrophic_clear_at_ = 0;
    u32 reset_ctl_ = 0;
    u64 ready_at_ = 0;
    bool sfc_in_use_ = false;
    bool hcp_sfc_ = false;
    u64 sfc_lock_at_ = 0;
    bool sfc_forced_ = false;
    u32 last_header_ = 0;
    u32 hws_reg_ = 0;          // the register that places the status page
    bool hws_physical_ = false;
    bool dead_ring_ = false;

    // Set by the command just run.
    bool moved_ = false;       // it placed the next command itself
    bool arb_point_ = false;   // an arbitration point

    std::function<void()> idle_hook_;

    // Scheduling.
    bool scheduled_ = false;
    u64 event_ = 0;
    u64 event_at_ = 0;
};

}  // namespace sim::gpu
