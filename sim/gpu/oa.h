// The GT's OA unit (Haswell and graphics version 8 on): it samples the
// GPU's performance counters into a ring of fixed-size reports in the
// global GTT.
//
// Per generation the driver programs a control register (enable, report
// format), the buffer (its GGTT address and size code), head and tail, and
// a status register (report lost, buffer overflow); the periodic timer sits
// in the control register on Haswell, in the OA context-control register
// (loaded from the render context) on versions 8 to 11 and in its own
// register on version 12. While enabled with the timer on, the unit writes
// a report every 2 << exponent CS timestamp ticks of virtual time at the
// tail and advances it; a buffer with no room left sets the overflow bit
// and takes no more reports until the unit is restarted.
//
// A report: dword 0 the reason (bit 19 the timer; an MI_REPORT_PERF_COUNT's
// report id instead) with, on versions 8 to 11, the valid-context bit; dword
// 1 the timestamp; dword 2 the render engine's running context; dword 3 the
// GPU clock; then counters that grow with time.
#pragma once

#include "gt_memory.h"

#include <vector>

namespace sim::gpu {

class gt_model;
class regfile;
struct platform;

class oa_unit {
public:
    struct layout;
    static bool present(const platform& p);
    oa_unit(gt_model& gt, regfile& regs);

    // A report of the programmed format at `addr` (MI_REPORT_PERF_COUNT).
    void report_at(const gpu_space& s, u64 addr, u32 report_id, const gpu_memory::fault_fn& fault);

    // The render engine loaded a context, and with it the OA context
    // control (the timer of versions 8 to 11).
    void context_loaded() { rearm(); }

    // What a test sees: reports the timer wrote since power-on.
    u64 timer_reports() { catch_up(); return timer_reports_; }
    u32 report_bytes() const;

private:
    void catch_up();
    void rearm();
    void schedule();
    bool running() const;
    u64 period_ns() const;
    u64 buffer() const;
    u32 buffer_bytes() const;
    u32 head() const;
    u32 tail() const;
    void set_tail(u32 addr);
    void set_status(u32 bits);
    bool status_blocks() const;
    std::vector<u32> make_report(u32 reason, u64 at_ns) const;

    gt_model& gt_;
    regfile& regs_;
    const layout& l_;
    u8 gen_;
    u64 next_ns_ = 0;      // the timer's next report
    u64 event_ = 0;
    u64 timer_reports_ = 0;
    bool armed_ = false;
};

}  // namespace sim::gpu
