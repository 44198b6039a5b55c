/*
 * Simulates one command streamer, from its registers to its context images. Register writes set up
 * a legacy ring or submit execlists, and kick schedules a pass of run on the machine's event
 * queue. The pass executes commands until its time quantum is spent, and between them takes
 * submissions, preempts or retires contexts. load_context fills the engine from an image and
 * remembers where each value sat, save_context writes back through those slots, and csb_event
 * reports the switch to the driver. Handlers and passes share the head, tail, batch stack and halt
 * flags, which reset returns to an idle state.
 */
#include "gt_engine.h"

#include "gt.h"
#include "gt_regs.h"
#include "regfile.h"

#include "host/machine.h"

#include <algorithm>
#include <cstdio>

namespace sim::gpu {

namespace {


constexpr u64 max_poll_ns = 64'000;

// Context descriptors: valid, force restore, the addressing mode in bits
// 4:3 (1: three levels, 3: four), the image's GGTT address in 31:12, the
// context ID in the upper dword.
constexpr u64 desc_valid = 1u << 0;
constexpr u64 desc_force_restore = 1u << 2;
// Masks out the GGTT address of the image; two descriptors with equal bits here name the same
// image, which is how preempt recognises a lite restore.
constexpr u64 desc_lrca = 0xfffff000u;
constexpr u32 desc_mode_shift = 3;
constexpr u32 mode_4level = 3;
// The image's first page is its status page, so the register state starts one page in.
constexpr u32 state_page = 0x1000;
// One 4 KiB page of register state.
constexpr u32 state_dwords = 1024;

// Context status events, graphics versions 8 to 11 (low dword; the upper
// one is the context ID).
constexpr u32 csb_idle_to_active = 1u << 0;
constexpr u32 csb_preempted = 1u << 1;
constexpr u32 csb_element_switch = 1u << 2;
constexpr u32 csb_active_to_idle = 1u << 3;
constexpr u32 csb_complete = 1u << 4;
constexpr u32 csb_lite_restore = 1u << 15;
// Version 12: bit 0 of the low dword switched to a new queue; the software
// context IDs switched to (low dword) and away from (upper) in bits 25:15,
// all ones for none.
constexpr u32 csb12_new_queue = 1u << 0;
// A software ID of 5 becomes 0x28000 in the event dword.
constexpr u32 csb12_id_shift = 15;
// Also the 11-bit mask sw_id applies, so a context with this ID could not be told from no context.
constexpr u32 csb12_idle = 0x7ff;
constexpr u32 csb_hwsp = 0x40;          // byte of the first entry in the status page
// Both index dwords lie beyond the entries: six entries end at byte 0x70, below 0x7c, and twelve
// end at 0xa0, below 0xbc.
constexpr u32 csb_write_gen8 = 0x1f;    // dword of the write index
constexpr u32 csb_write_gen11 = 0x2f;

// Batch state in the image: the address with bit 0 valid, its upper dword,
// and the state (bit 5 per-process space, bit 8 unprivileged).
constexpr u32 bb_addr = 0x140, bb_addr_high = 0x168, bb_state = 0x110;
constexpr u32 sbb_addr = 0x114, sbb_addr_high = 0x11c, sbb_state = 0x118;
constexpr u32 bb_valid = 1u << 0;
constexpr u32 bb_ppgtt = 1u << 5;
constexpr u32 bb_user = 1u << 8;
// What a restore runs: the per-context batch (address | valid) and the
// indirect context buffer (address in 31:6, its size in 64-byte lines).
constexpr u32 per_ctx_ptr = 0x1c0;
constexpr u32 indirect_ctx = 0x1c4;
// A zero count means the context has no indirect buffer, whatever address is given.
constexpr u32 indirect_lines = 0x3f;

// The bytes argument has ones in the byte lanes being written: old 0x11223344 with v 0xaa00 and
// bytes 0xff00 gives 0x1122aa44.
u32 cs_merge(u32 old, u32 v, u32 bytes) { return (old & ~bytes) | (v & bytes); }

// A cs_masked register's new value.
u32 cs_masked(u32 old, u32 v) { return (old & ~(v >> 16)) | (v & (v >> 16) & 0xffff); }

std::string cs_hex(u64 v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

// The base address is computed from gen_, so the class has to declare gen_ before base_; the
// registers are built in the body, once all members hold values.
cs_engine::cs_engine(gt_model& gt, u32 id)
    : gt_(gt), regs_(gt.regs()), gen_(gt.hw().gen), id_(id), base_(engine_base(id, gen_)), desc_(engine_info(id))
{
    // Starts outside the entry range on purpose: csb_event takes such an index as "nothing written
    // yet" and puts the first event into entry 0.
    csb_write_ = gen_ >= 11 ? 0xf : 0x7;
    build_registers();
}

// ---------------------------------------------------------------------------
// Registers.

void cs_engine::add_answer(u32 offset, const char* reg_name, std::function<u32()> read,
                           std::function<void(u32, u32)> write)
{
    // Adapts handlers without an offset to a block one register long. The name is kept as a
    // pointer, so it must outlive the register file; the callers pass string literals.
    regs_.add_block(
        offset, offset, [read](u32) { return read(); }, [write](u32, u32 v, u32 bytes) { write(v, bytes); },
        [reg_name](u32) { return std::string(reg_name); });
}

void cs_engine::build_registers()
{
    const gt_timing& t = gt_.timing();
    bool render = desc_.cls == engine_class::render;
    // The rest of the block keeps what is written: the registers a context
    // image loads, the general purpose registers, the page directories.
    regs_.add_storage(base_, base_ + gtreg::engine_span - 1);
    // Each engine's CS timestamp (the render engine's is the GPU's own).
    if (gen_ >= 6 && base_ + gtreg::timestamp != reg::timestamp_lo)
        regs_.add_counter({base_ + gtreg::timestamp, base_ + gtreg::timestamp + 4, gt_.hw().timestamp_hz});
    add_answer(
        base_ + gtreg::ring_tail, "RING_TAIL", [this] { return tail_; },
        [this](u32 v, u32 bytes) {
            tail_ = cs_merge(tail_, v, bytes) & gtreg::ring_tail_addr;
            kick(gt_.timing().submit_ns);
        });
    add_answer(
        base_ + gtreg::ring_head, "RING_HEAD", [this] { return head_; },
        [this](u32 v, u32 bytes) {
            // Moving the head abandons the batches in progress. With depth_ left as it was, fetch
            // would go on reading from the batch and ignore the new head.
            head_ = cs_merge(head_, v, bytes) & ~3u;
            depth_ = 0;
            waiting_ = false;
            kick(gt_.timing().submit_ns);
        });
    add_answer(
        base_ + gtreg::ring_start, "RING_START", [this] { return start_; },
        [this](u32 v, u32 bytes) { start_ = cs_merge(start_, v, bytes) & ~0xfffu; });
    // A dead ring keeps what was written but reads back as not enabled, which is how the driver
    // notices that it did not start.
    add_answer(
        base_ + gtreg::ring_ctl, "RING_CTL", [this] { return dead_ring_ ? ctl_ & ~gtreg::ring_ctl_valid : ctl_; },
        [this](u32 v, u32 bytes) {
            ctl_ = cs_merge(ctl_, v, bytes);
            // Disabling the ring also drops its open batches, since has_work counts an open batch
            // as work even when the ring is off.
            if (!(ctl_ & gtreg::ring_ctl_valid)) {
                depth_ = 0;
                waiting_ = false;
            }
            kick(gt_.timing().submit_ns);
        });
    add_answer(
        base_ + gtreg::mi_mode, "MI_MODE",
        [this] {
            // Idle is derived at each read. A stopped engine counts as idle even with work left,
            // but a hung one does not, so a driver that waits for idle after asking for a stop
            // sees the hang.
            bool idle = !hung_ && (stop_ || !busy());
            return mi_mode_ | (stop_ ? gtreg::mi_mode_stop : 0u) | (idle ? gtreg::mi_mode_idle : 0u);
        },
        [this](u32 v, u32 bytes) {
            // In a partial write the lanes not written are cleared, so an absent upper half
            // selects no bits and changes nothing.
            if (bytes != ~0u)
                v &= bytes;
            u32 sel = v >> 16;
            if (sel & gtreg::mi_mode_stop)
                stop_ = v & gtreg::mi_mode_stop;
            // The stop bit lives in stop_ and the idle bit is computed on reading, so both stay
            // out of the stored value.
            u32 other = sel & ~(gtreg::mi_mode_stop | gtreg::mi_mode_idle) & 0xffff;
            mi_mode_ = (mi_mode_ & ~other) | (v & other);
            if (!stop_)
                kick(gt_.timing().submit_ns);
        });
    if (gen_ >= 6 || render) {
        regs_.add({.offset = base_ + gtreg::instpm, .writable = 0xffff, .masked = true,
                   .self_clear = gtreg::instpm_sync_flush | gtreg::instpm_tlb_invalidate, .self_clear_ns = t.flush_ns,
                   .name = "INSTPM"});
        // Starts with all events masked, so raise writes nothing into the status page until the
        // driver clears bits here.
        regs_.add({.offset = base_ + gtreg::hwstam, .reset = ~0u, .name = "HWSTAM"});
    }
    // The status page register of the generation.
    if (gen_ == 6) {
        hws_reg_ = base_ + gtreg::gen6_hws_pga;
    } else if (gen_ == 7) {
        // These are fixed addresses outside the engine's block, so no base is added; the order
        // must match the values of engine_class.
        static constexpr u32 by_class[] = {gtreg::gen7_hws_render, gtreg::gen7_hws_video, gtreg::gen7_hws_enhance,
                                           gtreg::gen7_hws_copy};
        hws_reg_ = by_class[static_cast<u32>(desc_.cls)];
    } else if (gen_ >= 4 || render) {
        hws_reg_ = base_ + gtreg::hws_pga;
    }
    using K = platform_kind;
    K k = gt_.hw().kind;
    // On these platforms the register holds a physical address, and status_page bypasses the GGTT
    // for it.
    hws_physical_ = render && ((gen_ <= 3 && k != K::g33 && k != K::pineview) || k == K::i965g || k == K::i965gm);
    if (hws_reg_)
        regs_.add({.offset = hws_reg_, .name = "HWS_PGA"});
    if (gen_ >= 6) {
        regs_.add({.offset = base_ + gtreg::ring_imr, .reset = ~0u, .name = "RING_IMR"});
        regs_.add({.offset = base_ + gtreg::psmi_ctl, .writable = 0xffff, .masked = true, .name = "RING_PSMI_CTL"});
        regs_.add({.offset = base_ + gtreg::ring_mode, .writable = 0xffff, .masked = true, .name = "RING_MODE"});
    }
    if (gen_ >= 6 || render)
        build_error_registers();
    if (gen_ >= 8)
        build_execlist_registers();
    if (gen_ >= 11)
        build_sfc_registers();
}

// EIR latches what ESR reports and EMR does not mask; a bit whose cause
// is still there latches again at once after it is cleared.
void cs_engine::relatch_errors()
{
    // ESR bits survive a clear of EIR, so a lasting cause comes back at once unless EMR masks it.
    eir_ |= esr_ & ~regs_.get(base_ + gtreg::emr);
    // Up to version 4 the error interrupt is a level that follows EIR, so it has to be updated on
    // clearing as well as on setting.
    if (gen_ <= 4)
        gt_.irq().error_level(eir_ != 0);
}

void cs_engine::report_error(u32 bits, bool lasting)
{
    if (lasting)
        esr_ |= bits;
    // An error that does not last is latched just here: if EMR masks it at this moment, unmasking
    // later does not bring it back. One that lasts stays in ESR and does.
    eir_ |= bits & ~regs_.get(base_ + gtreg::emr);
    relatch_errors();
}

void cs_engine::build_error_registers()
{
    add_answer(
        base_ + gtreg::eir, "EIR", [this] { return eir_; },
        [this](u32 v, u32 bytes) {
            // Writing a one clears the bit, and relatching right after it shows the driver which
            // causes remain.
            eir_ &= ~(v & bytes);
            relatch_errors();
        });
    regs_.add({.offset = base_ + gtreg::emr, .name = "EMR"});
    // Unmasking a bit whose cause still stands must latch it without waiting for another error.
    regs_.on_write(base_ + gtreg::emr, [this](u32, u32, u32) { relatch_errors(); });
    add_answer(base_ + gtreg::esr, "ESR", [this] { return esr_; }, [](u32, u32) {});
}

void cs_engine::build_execlist_registers()
{
    regs_.add({.offset = base_ + gtreg::ctx_ctrl, .writable = 0xffff, .masked = true, .name = "RING_CONTEXT_CONTROL"});
    add_answer(
        base_ + gtreg::reset_ctl, "RING_RESET_CTL",
        [this] {
            u64 now = gt_.now();
            // A clear time of 0 means the error has not been acknowledged. The acknowledged error
            // goes away on the first read after the delay.
            if (catastrophic_ && catastrophic_clear_at_ && now >= catastrophic_clear_at_) {
                catastrophic_ = false;
                catastrophic_clear_at_ = 0;
            }
            // Ready is computed and not stored, so withdrawing the request removes it at once. An
            // engine with blocked resets keeps the driver waiting.
            bool ready = (reset_ctl_ & gtreg::reset_request) && now >= ready_at_ && !resets_blocked_;
            return (reset_ctl_ & gtreg::reset_request) | (ready ? gtreg::reset_ready : 0u) |
                   (catastrophic_ ? gtreg::reset_catastrophic : 0u);
        },
        [this](u32 v, u32) {
            u32 sel = v >> 16;
            if (sel & gtreg::reset_request) {
                // The timer starts on the change from 0 to 1, so repeating the request while
                // polling does not postpone readiness.
                if ((v & gtreg::reset_request) && !(reset_ctl_ & gtreg::reset_request))
                    ready_at_ = gt_.now() + gt_.timing().reset_ready_ns;
                reset_ctl_ = (reset_ctl_ & ~gtreg::reset_request) | (v & gtreg::reset_request);
            }
            // Writing the catastrophic bit acknowledges it.
            if ((sel & gtreg::reset_catastrophic) && (v & gtreg::reset_catastrophic) && catastrophic_ &&
                !resets_blocked_)
                catastrophic_clear_at_ = gt_.now() + gt_.timing().reset_ready_ns;
        });
    add_answer(base_ + gtreg::el_stat_lo, "RING_EXECLIST_STATUS_LO", [this] { return running_ ? 1u : 0u; },
               [](u32, u32) {});
    add_answer(
        base_ + gtreg::el_stat_hi, "RING_EXECLIST_STATUS_HI", [this] { return running_context(); }, [](u32, u32) {});
    add_answer(
        base_ + gtreg::csb_ptr, "RING_CONTEXT_STATUS_PTR",
        [this] { return (regs_.get(base_ + gtreg::csb_ptr) & 0xf00) | csb_write_; },
        [this](u32 v, u32) {
            u32 sel = v >> 16;
            if (sel & 0xf)
                csb_write_ = (csb_write_ & ~sel & 0xf) | (v & sel & 0xf);
            // The constant lets through bits 11:8 and their write enables: writing 0x0f000300
            // stores 3 in that field and leaves the write index alone.
            regs_.set(base_ + gtreg::csb_ptr, cs_masked(regs_.get(base_ + gtreg::csb_ptr), v & 0x0f000f00));
        });
    if (gen_ < 11) {
        // Port 1's descriptor, upper dword first, then port 0's: the fourth
        // write submits.
        add_answer(
            base_ + gtreg::elsp, "RING_ELSP", [] { return 0u; },
            [this](u32 v, u32) {
                // The count persists between writes, so an unfinished sequence is continued by the
                // next write until reset sets it back to zero.
                elsp_[elsp_count_++] = v;
                if (elsp_count_ < 4)
                    return;
                elsp_count_ = 0;
                submit(elsp_[3] | static_cast<u64>(elsp_[2]) << 32, elsp_[1] | static_cast<u64>(elsp_[0]) << 32);
            });
    } else {
        // The queue's four dwords (port 0 low, high, port 1 low, high) are
        // plain registers; the load bit submits them.
        add_answer(
            base_ + gtreg::el_ctrl, "RING_EXECLIST_CONTROL", [] { return 0u; },
            [this](u32 v, u32) {
                if (!(v & gtreg::el_ctrl_load))
                    return;
                // Reads the stored dwords at the time of the load, so the driver has to fill the
                // queue before it sets the load bit.
                auto q = [this](u32 i) { return static_cast<u64>(regs_.get(base_ + gtreg::elsq + 4 * i)); };
                submit(q(0) | q(1) << 32, q(2) | q(3) << 32);
            });
    }
}

// Gen 11 on: the scaler/format converter's forced lock and its
// acknowledge, and the bits that say the engine uses it.
void cs_engine::build_sfc_registers()
{
    auto lock = [this](u32 v, u32) {
        bool on = v & 1;
        // Setting the lock again while it is held does not restart the wait for the acknowledge.
        if (on && !sfc_forced_)
            sfc_lock_at_ = gt_.now() + gt_.timing().flush_ns;
        sfc_forced_ = on;
    };
    auto acked = [this] { return sfc_forced_ && gt_.now() >= sfc_lock_at_; };
    if (desc_.cls == engine_class::video) {
        add_answer(
            base_ + gtreg::vcs_sfc_forced_lock, "VCS_SFC_FORCED_LOCK", [this] { return sfc_forced_ ? 1u : 0u; }, lock);
        // Bit 1 is the acknowledge and bit 0 says the converter is in use, so a locked converter
        // in use reads 3.
        add_answer(
            base_ + gtreg::vcs_sfc_lock_status, "VCS_SFC_LOCK_STATUS",
            [this, acked] { return (acked() ? 2u : 0u) | (sfc_in_use_ ? 1u : 0u); }, [](u32, u32) {});
        if (gen_ >= 12)
            add_answer(
                base_ + gtreg::vcs_hcp_sfc_usage, "GEN12_HCP_SFC_LOCK_STATUS", [this] { return hcp_sfc_ ? 1u : 0u; },
                [](u32, u32) {});
    } else if (desc_.cls == engine_class::enhance) {
        add_answer(
            base_ + gtreg::vecs_sfc_forced_lock, "VECS_SFC_FORCED_LOCK", [this] { return sfc_forced_ ? 1u : 0u; },
            lock);
        add_answer(base_ + gtreg::vecs_sfc_lock_ack, "VECS_SFC_LOCK_ACK", [acked] { return acked() ? 1u : 0u; },
                   [](u32, u32) {});
        add_answer(
            base_ + gtreg::vecs_sfc_usage, "VECS_SFC_USAGE", [this] { return sfc_in_use_ ? 1u : 0u; }, [](u32, u32) {});
    }
}

bool cs_engine::execlists() const
{
    if (gen_ < 8)
        return false;
    u32 mode = regs_.get(base_ + gtreg::ring_mode);
    // The bits have opposite senses: version 8 to 10 switch execlists on, later ones switch the
    // legacy ring off. As reset zeroes this register, submissions are ignored after a reset until
    // the driver sets the mode again.
    return gen_ >= 11 ? (mode & gtreg::mode_gen11_no_legacy) != 0 : (mode & gtreg::mode_gen8_run_list) != 0;
}

// ---------------------------------------------------------------------------
// Running.

u32 cs_engine::ring_offset() const { return head_ & gtreg::ring_addr; }

// The field holds the page count less one: 0 is one page and 3 is four. The size is therefore not
// zero, which the modulo operations on it rely on.
u32 cs_engine::ring_size() const { return (((ctl_ & gtreg::ring_ctl_pages) >> 12) + 1) * page_bytes; }

bool cs_engine::ring_empty() const
{
    return ring_offset() % ring_size() == (tail_ & gtreg::ring_tail_addr) % ring_size();
}

// Counts dwords from head to tail across the end: with a size of 4096, head 4000 and tail 16 leave
// 112 bytes, or 28 dwords. Equal offsets mean empty, so a full ring cannot be expressed.
u32 cs_engine::ring_available() const
{
    u32 size = ring_size();
    u32 head = ring_offset() % size;
    u32 tail = (tail_ & gtreg::ring_tail_addr) % size;
    return (tail >= head ? tail - head : size - head + tail) / 4;
}

bool cs_engine::has_work() const
{
    if (execlists())
        return running_ || pending_.has_value();
    // An open batch counts as work even when the ring is empty, because the tail may be reached as
    // soon as the batch start has been consumed.
    return depth_ > 0 || ((ctl_ & gtreg::ring_ctl_valid) && !dead_ring_ && !ring_empty());
}

// A hang keeps the engine busy even if the queue is empty, while an instruction error makes it
// read as not busy with work still queued.
bool cs_engine::busy() const { return hung_ || (!error_halt_ && has_work()); }

void cs_engine::kick(u64 delay_ns)
{
    if (regs_.gt_dead())
        return;
    u64 at = gt_.now() + delay_ns;
    // At most one event is outstanding and the earliest time wins: a kick for 500 ns from now
    // changes nothing if a pass is due in 200, but replaces one due in 2,000.
    if (scheduled_) {
        if (event_at_ <= at)
            return;
        gt_.mach().cancel_event(event_);
    }
    scheduled_ = true;
    event_at_ = at;
    event_ = gt_.mach().schedule_at(at, [this] {
        // Must be cleared before the pass, or the kick at its end would take the event now firing
        // for one still to come and the engine would sleep.
        scheduled_ = false;
        run();
    });
}

// One pass: commands until the pass's time is used up or the engine has
// nothing it may run; the next pass comes when the time spent is over.
void cs_engine::run()
{
    const gt_timing& t = gt_.timing();
    u64 spent = 0;
    // A pass runs from now for the time it spent; a pass kicked early
    // overlaps the one before, which already counted that time.
    struct account {
        // The destructor does the accounting, so each return from the pass is covered. It holds
        // references because the values change during the pass.
        u64 start;
        u64& spent;
        u64& total;
        u64& until;
        ~account()
        {
            u64 end = start + spent;
            // Adds just the part past the time already counted: if that reaches 10,000, a pass
            // from 4,000 that spends 8,000 ends at 12,000 and adds 2,000.
            if (end > until)
                total += end - std::max(start, until);
            until = std::max(until, end);
        }
    } busy_time{gt_.now(), spent, busy_ns_, busy_until_};
    while (spent < t.quantum_ns) {
        // Returns without a kick, so the engine sleeps until a register write or a submission
        // wakes it.
        if (hung_ || error_halt_ || stop_)
            return;
        bool el = execlists();
        // Loading a context costs time but runs no command, so the loop starts over and checks the
        // quantum and the halt flags again.
        if (el && !running_) {
            if (!pending_)
                return;
            start_pending();
            spent += t.switch_ns;
            continue;
        }
        if (!el && !has_work())
            return;
        // Tested before the command is executed, so a limit of 0 hangs the engine on its first one
        // and HEAD still points at it.
        if (commands_ >= hang_at_) {
            hung_ = true;
            if (catastrophic_on_hang_)
                catastrophic_ = true;
            gt_.note(id_, catastrophic_ ? "hangs with the catastrophic error" : "hangs: HEAD stops here");
            return;
        }
        step s = execute_one(spent);
        if (s == step::ran) {
            // Preemption needs all of these: the last command was an arbitration point, a
            // submission waits, arbitration is enabled, and the image can hold the present
            // position.
            if (arb_point_ && el && pending_ && arbitration_ && may_switch()) {
                preempt();
                spent += t.switch_ns;
            }
            continue;
        }
        // For a legacy ring idle just ends the pass. With execlists it means the context has
        // finished, which costs a switch and may bring in the second element.
        if (s == step::idle) {
            if (!el)
                return;
            context_done();
            spent += t.switch_ns;
            continue;
        }
        if (s == step::blocked) {
            // An unsatisfied semaphore wait is an arbitration point.
            if (el && pending_ && arbitration_ && may_switch()) {
                preempt();
                spent += t.switch_ns;
                continue;
            }
            // The wait doubles up to the limit: 500, 1,000, 2,000 and so on to 64,000 ns with the
            // default timing. A new submission or a context load sets it back to zero.
            poll_ns_ = poll_ns_ ? std::min(poll_ns_ * 2, max_poll_ns) : t.semaphore_poll_ns;
            kick(spent + poll_ns_);
            return;
        }
        return;  // halted
    }
    // The pass did its work in one instant of virtual time; the next one waits for the time spent,
    // which lets other events run in between.
    kick(spent);
}

void cs_engine::advance(u32 dwords)
{
    // Inside a batch the ring head stays still; it has its own address and no wrap.
    if (depth_) {
        current().addr += 4ull * dwords;
        return;
    }
    u32 size = ring_size();
    u32 off = ring_offset() % size + 4 * dwords;
    u32 wraps = head_ >> gtreg::ring_wrap_shift;
    // The upper part of HEAD counts wraps. In a 4096-byte ring, four dwords from offset 4088 give
    // 4104, which becomes offset 8 with one more wrap.
    if (off >= size) {
        off -= size;
        wraps++;
    }
    head_ = wraps << gtreg::ring_wrap_shift | off;
}

u32 cs_engine::fetch(u32 index)
{
    // The index counts from the current command and nothing is advanced, so a command can be
    // examined before it is consumed.
    if (depth_)
        return gt_.mem().read32(current().space, current().addr + 4ull * index, fault_fn());
    u32 size = ring_size();
    // Each dword wraps by itself, so a command may straddle the end of the ring.
    u32 off = (ring_offset() % size + 4 * index) % size;
    return gt_.mem().read32(ggtt(), start_ + off, fault_fn());
}

void cs_engine::fault(const gpu_space& s, u64 addr, bool write) { gt_.record_fault(*this, s, addr, write); }

gpu_memory::fault_fn cs_engine::fault_fn()
{
    return [this](const gpu_space& s, u64 addr, bool write) { fault(s, addr, write); };
}

u64 cs_engine::pdp(u32 n) const
{
    return regs_.get(base_ + gtreg::pdp_first + 8 * n) |
           static_cast<u64>(regs_.get(base_ + gtreg::pdp_first + 8 * n + 4)) << 32;
}

u64 cs_engine::gpr(u32 n) const
{
    return regs_.get(base_ + gtreg::gpr_first + 8 * n) |
           static_cast<u64>(regs_.get(base_ + gtreg::gpr_first + 8 * n + 4)) << 32;
}

void cs_engine::set_gpr(u32 n, u64 value)
{
    regs_.set(base_ + gtreg::gpr_first + 8 * n, static_cast<u32>(value));
    regs_.set(base_ + gtreg::gpr_first + 8 * n + 4, static_cast<u32>(value >> 32));
}

// The per-process space: the running context's (its descriptor's
// addressing mode, the directories its image loaded), or on versions 6 and
// 7 the directory PP_DIR_BASE places in the global GTT's table.
gpu_space cs_engine::ppgtt() const
{
    gpu_space s;
    if (gen_ >= 8) {
        u32 mode = static_cast<u32>(ctx_desc_ >> desc_mode_shift) & 3;
        // Mode 3 is four levels with a single root; other modes are treated as three levels with
        // four directory pointers.
        if (mode == mode_4level) {
            s.k = gpu_space::kind::ppgtt_4level;
            s.root[0] = pdp(0);
        } else {
            s.k = gpu_space::kind::ppgtt_3level;
            for (u32 n = 0; n < 4; n++)
                s.root[n] = pdp(n);
        }
        return s;
    }
    s.k = gpu_space::kind::ppgtt_gen6;
    // The upper half of the register counts 64-byte units: 0x00100000 gives 0x10 times 64, or
    // 0x400.
    s.root[0] = static_cast<u64>(regs_.get(base_ + gtreg::pp_dir_base) >> 16) * 64;
    s.root[1] = regs_.get(base_ + gtreg::pp_dir_dclv);
    return s;
}

// Where commands without a global-GTT bit go at ring level.
gpu_space cs_engine::default_space() const
{
    // Without a running context there is no descriptor to take an address space from, so the
    // global one is used.
    if (gen_ >= 8)
        return execlists() && running_ ? ppgtt() : ggtt();
    if (gen_ == 7 && (regs_.get(base_ + gtreg::ring_mode) & gtreg::mode_gen7_ppgtt))
        return ppgtt();
    if (gen_ == 6 && regs_.get(base_ + gtreg::pp_dir_base))
        return ppgtt();
    return ggtt();
}

std::pair<gpu_space, u64> cs_engine::status_page() const
{
    if (execlists() && running_)
        return {ggtt(), ctx_desc_ & desc_lrca};  // the image's first page
    u32 v = hws_reg_ ? regs_.get(hws_reg_) : 0;
    // Bits 7:4 of the register supply address bits 35:32, so 0x10 there adds 4 GiB.
    if (hws_physical_)
        return {gpu_space{gpu_space::kind::physical, {}}, (v & gtreg::page_address) | static_cast<u64>(v & 0xf0) << 28};
    return {ggtt(), v & gtreg::page_address};
}

// ---------------------------------------------------------------------------
// Interrupts and errors.

void cs_engine::raise(u32 bits)
{
    u32 through = gt_.irq().raise(id_, bits);
    if (gt_.tracing())
        gt_.note(id_, "interrupt " + cs_hex(bits) + (through ? "" : " (cs_masked)"));
    // Before execlists an event the status-page mask lets through is
    // written into the page's first dword.
    if (gen_ < 8 && hws_reg_ && (bits & ~regs_.get(base_ + gtreg::hwstam) & 0xffff)) {
        auto [s, page] = status_page();
        gt_.mem().write32(s, page, bits, fault_fn());
    }
}

void cs_engine::instruction_error(u32 header)
{
    // The cause is set in ESR before relatching, so it counts as lasting: clearing EIR alone does
    // not remove it.
    esr_ |= gtreg::esr_instruction;
    if (gen_ >= 4)
        regs_.set(base_ + gtreg::ipehr, header);
    error_halt_ = true;
    u32 before = eir_;
    relatch_errors();
    gt_.note(id_, "instruction error at command " + cs_hex(header) + ": the engine stops");
    // Interrupts just for a bit that is new in EIR. If EMR masks the error the engine stops all
    // the same, but silently.
    if (eir_ & ~before)
        raise(engine_irq::error);
}

// ---------------------------------------------------------------------------
// Execlists.

u32 cs_engine::csb_entries() const { return gen_ >= 11 ? 12 : 6; }

// The ID sits in descriptor bits 47:37.
u32 cs_engine::sw_id(u64 desc) const { return static_cast<u32>(desc >> 37) & csb12_idle; }

void cs_engine::submit(u64 e0, u64 e1)
{
    if (gt_.tracing())
        gt_.note(id_, "submit " + cs_hex(e0) + " " + cs_hex(e1));
    if (!execlists()) {
        gt_.note(id_, "submission ignored: execlists are not enabled");
        return;
    }
    if (!(e0 & desc_valid)) {
        gt_.note(id_, "submission ignored: element 0 is not valid");
        return;
    }
    if (pending_)
        gt_.note(id_, "a submission replaces one the engine has not taken yet");
    // An invalid second element is stored as 0, which context_done later reads as nothing to
    // follow.
    pending_ = std::array<u64, 2>{e0, (e1 & desc_valid) ? e1 : 0};
    // Drops the back-off so that a context polling a semaphore looks again soon, and the kick
    // below can bring its next pass forward.
    poll_ns_ = 0;
    kick(gt_.timing().submit_ns);
}

void cs_engine::csb_event(u32 lo, u32 hi)
{
    u32 size = csb_entries();
    // The start value of 7 or 15 is beyond the entries and leads to 0; after that the index runs
    // round, from 5 back to 0 with six entries.
    u32 next = csb_write_ >= size ? 0 : (csb_write_ + 1) % size;
    // Uses the engine's own status page and not the context's, since the events have to stay in
    // one place across switches.
    u64 hws = regs_.get(base_ + gtreg::hws_pga) & gtreg::page_address;
    // Loses only the memory copy of the entry; the registers, the write index and the interrupt
    // still go ahead.
    if (csb_lost_) {
        csb_lost_--;
        gt_.note(id_, "CSB event lost on its way to the status page");
    } else {
        u32 entry[2] = {lo, hi};
        gt_.mem().write(ggtt(), hws + csb_hwsp + 8 * next, entry, sizeof entry, fault_fn());
    }
    // The register copies lie in two ranges, entries 0 to 5 in the first and 6 to 11 in the
    // second.
    u32 reg = next < 6 ? base_ + gtreg::csb_entry + 8 * next : base_ + gtreg::csb_entry_high + 8 * (next - 6);
    regs_.set(reg, lo);
    regs_.set(reg + 4, hi);
    csb_write_ = next;
    // Written after the entry and before the interrupt, so a driver that sees the new index or the
    // interrupt finds the entry in place.
    gt_.mem().write32(ggtt(), hws + 4 * (gen_ >= 11 ? csb_write_gen11 : csb_write_gen8), next, fault_fn());
    if (gt_.tracing())
        gt_.note(id_, "CSB[" + std::to_string(next) + "] " + cs_hex(lo) + " " + cs_hex(hi));
    raise(engine_irq::context_switch);
}

// An idle engine takes the submission at once.
void cs_engine::start_pending()
{
    // The caller must have checked that a submission is pending.
    std::array<u64, 2> list = *pending_;
    pending_.reset();
    active_ = list;
    active_index_ = 0;
    load_context(list[0]);
    if (gen_ >= 12)
        csb_event(csb12_new_queue | sw_id(list[0]) << csb12_id_shift, csb12_idle << csb12_id_shift);
    else
        csb_event(csb_idle_to_active, static_cast<u32>(list[0] >> 32));
}

// A running engine takes it at an arbitration point: the same context
// first only moves its tail (a lite restore), another one is switched to.
void cs_engine::preempt()
{
    std::array<u64, 2> list = *pending_;
    pending_.reset();
    // Kept for the event below, because loading overwrites ctx_desc_.
    u64 old = ctx_desc_;
    // Only the image address is compared, so a new context ID on the same image is still a lite
    // restore unless force restore is set.
    bool lite = (list[0] & desc_lrca) == (old & desc_lrca) && !(list[0] & desc_force_restore);
    if (lite) {
        ctx_desc_ = list[0];
        // Takes just the tail from the image; head and batch stack live on in the engine, which
        // carries on where it was.
        tail_ = image_slot_value(gtreg::ring_tail) & gtreg::ring_tail_addr;
        gt_.note(id_, "lite restore: tail " + cs_hex(tail_));
    } else {
        // Has to come first: saving relies on the descriptor, the slots and the batch stack that
        // loading replaces.
        save_context();
        load_context(list[0]);
    }
    active_ = list;
    active_index_ = 0;
    if (gen_ >= 12)
        csb_event(csb12_new_queue | sw_id(list[0]) << csb12_id_shift, sw_id(old) << csb12_id_shift);
    else
        csb_event(csb_preempted | (lite ? csb_lite_restore : 0), static_cast<u32>(old >> 32));
}

// The running context reached its tail.
void cs_engine::context_done()
{
    u64 old = ctx_desc_;
    save_context();
    // A waiting submission takes precedence over the second element, which is then dropped: the
    // engine goes idle and run starts the new list.
    bool next = !pending_ && active_index_ == 0 && (active_[1] & desc_valid);
    if (next) {
        active_index_ = 1;
        load_context(active_[1]);
        if (gen_ >= 12)
            csb_event(sw_id(active_[1]) << csb12_id_shift, sw_id(old) << csb12_id_shift);
        else
            csb_event(csb_complete | csb_element_switch, static_cast<u32>(old >> 32));
        return;
    }
    running_ = false;
    depth_ = 0;
    if (gen_ >= 12)
        csb_event(csb12_idle << csb12_id_shift, sw_id(old) << csb12_id_shift);
    else
        csb_event(csb_complete | csb_active_to_idle, static_cast<u32>(old >> 32));
    // Called after the idle event is out, and not when a submission is waiting, since the engine
    // goes straight on to that.
    if (idle_hook_ && !pending_)
        idle_hook_();
}

u32 cs_engine::image_slot_value(u32 rel) const
{
    u16 slot = slot_[rel / 4];
    // Slot 0 can stand for "not in the image" because a value is at least two dwords in, after a
    // header and a register offset.
    if (!slot)
        return 0;
    u64 state = (ctx_desc_ & desc_lrca) + state_page;
    return gt_.mem().read32(ggtt(), state + 4ull * slot, nullptr);
}

bool cs_engine::can_save_second_level() const { return slot_[sbb_addr / 4] != 0; }

// A context leaves only where its image can keep its place: not inside
// what its restore runs, nor in a second-level batch the image has no slot
// for.
bool cs_engine::may_switch() const
{
    // Only the top of the stack needs testing, because the restore buffers are pushed last.
    if (depth_ && batch_[depth_ - 1].restore)
        return false;
    return depth_ < 2 || can_save_second_level();
}

// A register of the image, as the load puts it into the engine.
void cs_engine::restore_reg(u32 rel, u32 v)
{
    switch (rel) {
    case gtreg::ring_head:
        head_ = v & ~3u;
        return;
    case gtreg::ring_tail:
        tail_ = v & gtreg::ring_tail_addr;
        return;
    case gtreg::ring_start:
        start_ = v & ~0xfffu;
        return;
    case gtreg::ring_ctl:
        ctl_ = v;
        return;
    case gtreg::ctx_timestamp:
        ctx_timestamp_ = v;
        return;
    // The stop bit and the rest are kept apart, as in the register's own handler, but without
    // scheduling a pass.
    case gtreg::mi_mode:
        if ((v >> 16) & gtreg::mi_mode_stop)
            stop_ = v & gtreg::mi_mode_stop;
        // Multiplying by 0x10001 repeats the two bits in the upper half, which removes their
        // values as well as their write enables.
        mi_mode_ = cs_masked(mi_mode_, v & ~((gtreg::mi_mode_stop | gtreg::mi_mode_idle) * 0x10001u));
        return;
    case gtreg::ctx_ctrl:
    case gtreg::ring_mode:
    case gtreg::instpm:
    case gtreg::psmi_ctl:
        regs_.set(base_ + rel, cs_masked(regs_.get(base_ + rel), v));
        return;
    // Submission, reset and event-pointer registers are skipped so that loading an image cannot
    // submit, request a reset or move the write index.
    case gtreg::elsp:
    case gtreg::el_ctrl:
    case gtreg::reset_ctl:
    case gtreg::csb_ptr:
        return;
    default:
        regs_.set(base_ + rel, v);
    }
}

// The image's register-state page is a list of load-register commands:
// the engine runs through them, and remembers where each register's value
// sits to write it back when the context leaves.
void cs_engine::load_context(u64 desc)
{
    u64 state = (desc & desc_lrca) + state_page;
    std::vector<u32> img(state_dwords);
    gt_.mem().read(ggtt(), state, img.data(), 4ull * state_dwords, fault_fn());
    // Old slots must go first, or a register this image lacks would later be saved at the previous
    // image's position.
    slot_.fill(0);
    for (u32 i = 0; i < state_dwords;) {
        u32 h = img[i];
        // A zero dword is a one-dword no-op used as padding.
        if (h == 0) {
            i++;
            continue;
        }
        if (h >> 23 != 0x22)
            break;  // the end of the list (a batch end, or anything else)
        // The low byte is the length less two: 3 there means five dwords, the header and two pairs
        // of offset and value.
        u32 len = (h & 0xff) + 2;
        bool relative = gen_ >= 11 && (h & (1u << 19));
        for (u32 k = 1; k + 1 < len && i + k + 1 < state_dwords; k += 2) {
            u32 reg = img[i + k] & gtreg::register_mask;
            u32 rel = relative ? reg & gtreg::relative_mask : reg - base_;
            // Absolute offsets outside this engine's block are passed over, which also discards a
            // rel that wrapped below zero.
            if (!relative && (reg < base_ || reg >= base_ + gtreg::engine_span))
                continue;
            if (rel >= gtreg::engine_span)
                continue;
            slot_[rel / 4] = static_cast<u16>(i + k + 1);
            restore_reg(rel, img[i + k + 1]);
        }
        i += len;
    }
    // The OA context control is part of the render context.
    if (desc_.cls == engine_class::render && gt_.oa())
        gt_.oa()->context_loaded();
    // Set before the batch levels are built, because ppgtt() takes the addressing mode from it and
    // the directories from the registers just loaded.
    ctx_desc_ = desc;
    running_ = true;
    arbitration_ = true;
    waiting_ = false;
    wait_reported_ = false;
    poll_ns_ = 0;
    ctx_started_ = gt_.now();
    // The batch the context was in when it left.
    depth_ = 0;
    auto value = [&](u32 rel) { return slot_[rel / 4] ? img[slot_[rel / 4]] : 0u; };
    auto level_of = [&](u32 lo, u32 hi, u32 st) {
        u32 s = value(st);
        return level{(value(lo) & ~3ull) | static_cast<u64>(value(hi)) << 32, (s & bb_ppgtt) ? ppgtt() : ggtt(),
                     !(s & bb_user)};
    };
    // A second-level batch counts only inside a valid first-level one.
    if (value(bb_addr) & bb_valid) {
        batch_[0] = level_of(bb_addr, bb_addr_high, bb_state);
        depth_ = 1;
        if (value(sbb_addr) & bb_valid) {
            batch_[1] = level_of(sbb_addr, sbb_addr_high, sbb_state);
            depth_ = 2;
        }
    }
    // The restore runs the indirect buffer, then the per-context batch,
    // before the context goes on where it was.
    if (u32 p = value(per_ctx_ptr); p & bb_valid)
        batch_[depth_++] = level{p & ~0xfffu, ggtt(), true, 0, true};
    // Pushed last so that it runs first, as the top of the stack is executed. The value 0x10003
    // means 0x10000 with three lines, ending at 0x100c0. With two saved batches and both restore
    // buffers the stack holds four levels.
    if (u32 ind = value(indirect_ctx); ind & indirect_lines) {
        u64 at = ind & ~indirect_lines;
        batch_[depth_++] = level{at, ggtt(), true, at + 64ull * (ind & indirect_lines), true};
    }
    if (gt_.tracing())
        gt_.note(id_, "context " + cs_hex(desc) + " loaded: head " + cs_hex(head_) + " tail " + cs_hex(tail_) +
                          " start " + cs_hex(start_));
}

void cs_engine::save_context()
{
    if (!running_)
        return;
    images_saved_++;
    u64 state = (ctx_desc_ & desc_lrca) + state_page;
    auto put = [&](u32 rel, u32 v) {
        // A register the image did not list has no place to go and is dropped.
        if (u16 slot = slot_[rel / 4])
            gt_.mem().write32(ggtt(), state + 4ull * slot, v, fault_fn());
    };
    put(gtreg::ring_head, head_);
    put(gtreg::ring_tail, tail_);
    // Multiplies before dividing to keep short runs from rounding to zero: 1,000 ns at 12,500,000
    // Hz gives 12 ticks.
    u64 ticks = (gt_.now() - ctx_started_) * gt_.hw().timestamp_hz / 1'000'000'000ull;
    put(gtreg::ctx_timestamp, ctx_timestamp_ + static_cast<u32>(ticks));
    for (u32 n = 0; n < gtreg::gpr_count; n++) {
        u64 v = gpr(n);
        put(gtreg::gpr_first + 8 * n, static_cast<u32>(v));
        put(gtreg::gpr_first + 8 * n + 4, static_cast<u32>(v >> 32));
    }
    auto put_level = [&](u32 lo, u32 hi, u32 st, u32 depth) {
        // Clearing the address dword also clears its valid bit, so the next load ignores this
        // level. Restore buffers are left out because loading pushes them afresh.
        if (depth_ < depth || batch_[depth - 1].restore) {
            put(lo, 0);
            return;
        }
        const level& l = batch_[depth - 1];
        put(lo, static_cast<u32>(l.addr) | bb_valid);
        put(hi, static_cast<u32>(l.addr >> 32));
        put(st, (l.space.per_process() ? bb_ppgtt : 0) | (l.privileged ? 0 : bb_user));
    };
    put_level(bb_addr, bb_addr_high, bb_state, 1);
    put_level(sbb_addr, sbb_addr_high, sbb_state, 2);
}

// ---------------------------------------------------------------------------
// Reset and report.

void cs_engine::reset()
{
    // With the control word at zero, a pass still scheduled from before the reset finds no work
    // and ends.
    head_ = tail_ = start_ = ctl_ = 0;
    stop_ = false;
    mi_mode_ = 0;
    depth_ = 0;
    arbitration_ = true;
    elsp_count_ = 0;
    pending_.reset();
    active_ = {0, 0};
    active_index_ = 0;
    running_ = false;
    ctx_desc_ = 0;
    slot_.fill(0);
    // Back outside the entry range, so the next event goes to entry 0 again.
    csb_write_ = gen_ >= 11 ? 0xf : 0x7;
    waiting_ = false;
    wait_reported_ = false;
    poll_ns_ = 0;
    esr_ = 0;
    eir_ = 0;
    error_halt_ = false;
    hung_ = false;
    // Disarms a configured hang, so it strikes once; a dead ring, blocked resets and CSB events
    // still to be lost are not touched and outlast the reset.
    hang_at_ = ~0ull;
    catastrophic_ = false;
    catastrophic_on_hang_ = false;
    catastrophic_clear_at_ = 0;
    if (gen_ <= 4 && desc_.cls == engine_class::render)
        gt_.irq().error_level(false);
    if (gen_ >= 6) {
        // Leaves execlists off and all interrupts masked, so the driver must set up both again.
        regs_.set(base_ + gtreg::ring_mode, 0);
        regs_.set(base_ + gtreg::ring_imr, ~0u);
    }
    for (u32 n = 0; n < gtreg::gpr_count; n++)
        set_gpr(n, 0);
    gt_.note(id_, "reset");
}

std::string cs_engine::describe() const
{
    std::string s = std::string(name()) + (execlists() ? " execlists" : " ring") + ": head " + cs_hex(head_) +
                    " tail " + cs_hex(tail_) + " start " + cs_hex(start_) + " ctl " + cs_hex(ctl_);
    if (execlists())
        s += running_ ? " context " + cs_hex(ctx_desc_) : " no context";
    if (depth_)
        s += " in batch " + cs_hex(batch_[depth_ - 1].addr);
    // The order matters because several flags can be set together: a hang is named before an
    // error, and that before a stop.
    if (hung_)
        s += catastrophic_ ? ", hung (catastrophic error)" : ", hung";
    else if (error_halt_)
        s += ", stopped by an instruction error (" + cs_hex(last_header_) + ")";
    else if (stop_)
        s += ", stopped";
    else if (waiting_)
        s += ", waiting on a semaphore";
    else
        s += busy() ? ", running" : ", idle";
    if (pending_)
        s += ", a submission pending";
    return s + ", " + std::to_string(commands_) + " commands run";
}

}  // namespace sim::gpu
