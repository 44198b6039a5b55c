// The GT's power unit from the hardware's side, graphics versions 5 to 12
// (VALLEYVIEW and CHERRYVIEW keep theirs behind the power unit's sideband
// and are not modelled here):
// - the fused frequency capabilities (RP0, RP1, RPn) in RP_STATE_CAP (the
//   version 9 LP parts' own register with the other byte order);
// - the software frequency request, and the status register whose current
//   frequency follows the request, clamped to the fused range, a while
//   after it was written;
// - the busyness evaluation (RP control's enable bit): every up
//   evaluation interval the engines' busy share is compared with the up and
//   down thresholds and the up-threshold (bit 5) or down-threshold (bit 4)
//   event raised in the PM interrupt identity, unless PMINTRMSK masks it;
//   it runs only while the PM interrupts can deliver an event, so an idle
//   or timer-driven GPU costs nothing;
// - RC6: residency counters that tick every 1.28 us (the version 9 LP
//   parts at 1.2 MHz) while RC control enables RC6 and no engine is busy,
//   wrapping at 32 bits; the RC6 context information, non-zero unless
//   lost (the version 9 LP parts' firmware leaves RC6 unset-up);
// - IRONLAKE: the memory controller's delay interface (MEMMODECTL limits,
//   MEMSWCTL with its command-busy bit that clears a while after a command,
//   MEMSTAT's current P-state), the P-state voltage/frequency table, the
//   energy counters running in virtual time, the fuse and temperature
//   registers of the power estimate, the memory and CSI PLLs' ratios
//   (1066 MHz memory, a 3200 MHz bus).
#pragma once

#include "gt_irq.h"
#include "platform.h"
#include "regfile.h"

#include <functional>

namespace sim {
class machine;
}

namespace sim::gpu {

class gt_model;

// The fused frequencies in the capability register's own units (50 MHz; the
// version 9 LP parts 50/3 MHz), and the power firmware's efficient
// frequency (0: RP1).
struct gt_power_config {
    u8 rp0 = 0, rp1 = 0, rpn = 0;  // 0: the platform's usual
    u8 rpe = 0;
    u64 freq_change_ns = 50'000;    // the status follows a request
    u64 memctl_busy_ns = 100'000;   // IRONLAKE: a delay command completes
};

class gt_power {
public:
    gt_power(machine& m, regfile& regs, gt_model& gt, const platform& p, const gt_power_config& c);
    ~gt_power();

    // The frequency the GT runs at now, in request units (50 MHz; 50/3 MHz
    // from version 9; IRONLAKE: its delay P-state), and the last request.
    u32 current_opcode();
    u32 requested_opcode();
    u32 rp0_opcode() const { return rp0_; }
    u32 rpn_opcode() const { return rpn_; }
    // PM events raised so far (up, down).
    u32 up_events() const { return ups_; }
    u32 down_events() const { return downs_; }
    // RC6 residency counter n (0 to 3) preset to a raw value.
    void set_rc6_residency(u32 n, u32 raw);
    // The RC6 context information reads 0 (power context lost).
    void lose_rc6_context(bool lost);
    // IRONLAKE: the memory controller's command stays busy.
    void stick_memctl(bool stuck);
    // Efficient frequency answered on the duty-cycle mailbox, in
    // capability units.
    u8 efficient() const { return rpe_; }

private:
    void build_rps();
    void build_rc6();
    void build_ilk();
    u32 clamp(u32 v) const;
    u32 request_field(u32 raw) const;
    u32 status_value(u32 opcode) const;
    bool rc6_now();
    void settle_rc6();
    bool evaluating();
    void rearm();
    void schedule();
    void sample();
    void raise(u32 bits);

    machine& m_;
    regfile& regs_;
    gt_model& gt_;
    const platform& p_;
    gt_power_config cfg_;
    u32 rp0_ = 0, rpn_ = 0;  // request units
    u8 rpe_ = 0;
    u32 req_ = 0;
    u64 req_at_ = 0;
    u32 last_cur_ = 0;
    // Evaluation: busy samples of the current interval.
    u64 event_ = 0;
    bool armed_ = false;
    u32 samples_ = 0, busy_samples_ = 0;
    u32 ups_ = 0, downs_ = 0;
    // RC6: counter values and when they were last settled.
    u32 rc6_[4] = {0, 0, 0, 0};
    u64 rc6_at_ = 0;
    bool rc6_lost_ = false;
    bool memctl_stuck_ = false;
};

}  // namespace sim::gpu
