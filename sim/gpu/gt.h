// The GT of the simulated GPU: its command streamers (gt_engine.h), their
// interrupts (gt_irq.h), and the GT-wide registers the driver programs
// around them:
// - resets: GEN6_GDRST domain bits (versions 6 on) that clear once the
//   domain is reset, the gen 8 on RESET_CTL request/ready handshake of each
//   engine, the gen 11 on SFC forced-lock/acknowledge pairs, the gen 5 reset
//   register and the reset byte in configuration space of versions 3 and 4;
//   a reset clears the engine's ring and execlists state (and a hang);
// - the page-fault registers (reading 0 while nothing faulted), set by the
//   first access of an engine to a page nothing maps;
// - the TLB invalidation registers, whose bits clear once done;
// - from graphics version 9 the GuC and HuC (guc.h), reset through their
//   GDRST domain bit; on Haswell and from version 8 the OA unit (oa.h).
// Faults of a machine file or a test (engine_fault) and a per-engine trace
// of what ran (record_trace) help find what a driver got wrong.
#pragma once

#include "gt_engine.h"
#include "gt_irq.h"
#include "gt_memory.h"
#include "guc.h"
#include "oa.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

// The GT's timing in virtual time.
struct gt_timing {
    u64 command_ns = 40;          // an ordinary command
    u64 submit_ns = 500;          // from a tail or submission write to the first command
    u64 switch_ns = 1'000;        // a context switch (save and restore)
    u64 quantum_ns = 10'000;      // an engine's pass: at most this much work before others run
    u64 semaphore_poll_ns = 500;  // first look again at an unsatisfied semaphore (then doubling to 64 us)
    u64 identity_ns = 200;        // gen 11 on: an interrupt identity is valid this long after the selector
    u64 reset_ns = 20'000;        // a reset domain's bits clear
    u64 reset_ready_ns = 2'000;   // gen 8 on: ready-to-reset after the request
    u64 flush_ns = 1'000;         // a sync flush, a TLB invalidation, an SFC lock
    u64 blit_bytes_per_ns = 16;   // the blitter's rate
};

enum class engine_fault_kind : u8 {
    hang,          // HEAD stops advancing (after `after_commands` commands)
    reset_stuck,   // a reset of the engine never completes
    catastrophic,  // gen 8 on: RESET_CTL's catastrophic error (after `after_commands`)
    csb_lost,      // the status-page copies of `count` CSB events are lost
    ring_dead,     // versions 2 to 7: the legacy ring never starts, through resets too
};
const char* engine_fault_name(engine_fault_kind k);
std::optional<engine_fault_kind> engine_fault_named(std::string_view word);

struct engine_fault {
    std::string engine;   // "rcs0", "bcs0", "vcs0" ... "vecs3"
    engine_fault_kind kind = engine_fault_kind::hang;
    u64 after_commands = 0;
    u32 count = 1;
};

struct gt_config {
    gt_timing timing;
    std::vector<engine_fault> faults;
    guc_config guc;
};

// One line of the engines' trace.
struct gt_trace_entry {
    u64 at_ns;
    u32 engine;
    std::string text;
};

class gt_model {
public:
    // `engines`: a bit per engine id (gt_layout.h) the machine has.
    gt_model(machine& m, regfile& regs, irq_tree& irq, ggtt& table, const platform& p, const gt_config& c,
             u32 engines, u64 scratch_phys);
    ~gt_model();

    const platform& hw() const { return p_; }
    const gt_timing& timing() const { return cfg_.timing; }
    regfile& regs() { return regs_; }
    gpu_memory& mem() { return mem_; }
    gt_interrupts& irq() { return irq_; }
    machine& mach() { return m_; }
    u64 now() const;

    u32 engine_mask() const { return mask_; }
    cs_engine* engine(u32 id) { return id < gt_engine_ids ? engines_[id].get() : nullptr; }
    cs_engine* engine(std::string_view name);
    // Graphics version 9 on: the GuC and HuC; null before.
    guc_model* guc() { return guc_.get(); }
    // The OA unit (Haswell and graphics version 8 on); null elsewhere.
    oa_unit* oa() { return oa_.get(); }

    // An engine's access to a page nothing maps, into the fault registers
    // (the first one stays until the driver clears the valid bit).
    void record_fault(const cs_engine& e, const gpu_space& s, u64 addr, bool write);
    u64 faults() const { return faults_; }

    // The engines' trace: what each ran, its submissions, context switches,
    // interrupts, errors and resets (off until asked for).
    void record_trace(bool on) { tracing_ = on; }
    bool tracing() const { return tracing_; }
    void note(u32 engine, std::string text);
    const std::vector<gt_trace_entry>& trace() const { return trace_; }
    std::string trace_text() const;

    // Where the render ring's overlay flips go (the display's overlay).
    void set_overlay_flip(std::function<void(u32 header, u32 page)> hook) { overlay_flip_ = std::move(hook); }
    // What else the reset byte in configuration space resets (the GMCH's
    // overlay).
    void set_gmch_reset(std::function<void()> hook) { gmch_reset_ = std::move(hook); }
    void overlay_flip(u32 header, u32 page)
    {
        if (overlay_flip_)
            overlay_flip_(header, page);
    }

    // The engines' state, a line each (the watchdog report).
    std::string report() const;

    // Graphics versions 3 and 4: the reset byte in configuration space.
    u8 pci_gdrst();
    void set_pci_gdrst(u8 value);

private:
    void build_reset_registers();
    void build_fault_registers();
    void build_tlb_registers();
    void build_tuning_registers();
    void reset_engines(u32 engines);
    u32 domain_engines(u32 domain_bits) const;
    bool blocked(u32 engines) const;

    machine& m_;
    regfile& regs_;
    const platform& p_;
    gt_config cfg_;
    u32 mask_;
    gpu_memory mem_;
    gt_interrupts irq_;
    std::array<std::unique_ptr<cs_engine>, gt_engine_ids> engines_;
    std::unique_ptr<guc_model> guc_;
    std::unique_ptr<oa_unit> oa_;
    // GEN6_GDRST: bits asked for and when each clears (never: stuck).
    u32 gdrst_ = 0;
    std::array<u64, 32> gdrst_done_{};
    // Gen 5 reset register and the configuration-space byte.
    u32 gdsr_ = 0;
    u64 gdsr_done_ = 0;
    u8 pci_gdrst_ = 0;
    u64 pci_gdrst_at_ = 0;
    bool pci_gdrst_stuck_ = false;
    u64 faults_ = 0;
    bool tracing_ = false;
    std::vector<gt_trace_entry> trace_;
    std::function<void(u32, u32)> overlay_flip_;
    std::function<void()> gmch_reset_;
};

}  // namespace sim::gpu
