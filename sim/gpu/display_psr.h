// Panel self-refresh from the source's side (display version 9 on): the
// PSR1 and PSR2 blocks of the transcoders that have them (the eDP
// transcoder until display version 11, transcoders A to D from 12).
//
// With its enable bit set and the panel's PSR enabled in its DPCD, a block
// enters self-refresh once the pipe has been idle for the control
// register's idle frames (counted at 60 Hz): its status shows the sleeping
// state and the link idles, which the panel sees. Clearing the enable bit,
// or a write of the cursor's live surface register of the pipe (what the
// hardware tracking takes for a frontbuffer write), makes it leave: the
// status shows the exit for a while, then idle, and PSR_EVENT records why.
// An enabled block that left re-enters by itself after the idle frames.
//
// The entry attempt, the exit and the AUX error are interrupts of the
// transcoder's group (EDP_PSR_IIR below display version 12, TRANS_PSR_IIR
// from 12), latched where the group's mask allows, signalled through the
// DE misc bank.
#pragma once

#include "display_layout.h"
#include "irq.h"
#include "regfile.h"

#include <functional>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

class display_psr {
public:
    static constexpr u64 frame_ns = 16'666'667;
    static constexpr u64 exit_ns = 500'000;  // the link retrains

    // `pipe_of` gives the pipe a transcoder drives (-1 none); `sink_enabled`
    // whether the panel's DPCD has PSR on.
    display_psr(regfile& regs, irq_tree& irq, const display_layout& l, machine& m,
                std::function<int(u32 transcoder)> pipe_of, std::function<bool()> sink_enabled);
    ~display_psr();

    // Some transcoder's link is in self-refresh now.
    bool self_refresh(u64 now);
    // The link of the transcoder is in self-refresh now.
    bool self_refresh(u32 transcoder, u64 now);
    // The AUX channel of the block failed: its error interrupt.
    void aux_error(u32 transcoder);
    // Entries into self-refresh so far.
    u32 entries(u32 transcoder) const;

private:
    struct unit;
    unit* unit_of(u32 transcoder);
    const unit* unit_of(u32 transcoder) const;
    void control_written(unit& u);
    void leave(unit& u, u32 event_bits);
    void schedule_entry(unit& u);
    void interrupt(unit& u, u32 bits);
    void settle(unit& u, u64 now);
    u32 status(unit& u, bool psr2);

    regfile& regs_;
    irq_tree& irq_;
    machine& m_;
    std::function<int(u32)> pipe_of_;
    std::function<bool()> sink_enabled_;
    std::vector<unit> units_;
};

}  // namespace sim::gpu
