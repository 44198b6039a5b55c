// The power unit of VALLEYVIEW and CHERRYVIEW from the hardware's side, as
// far as the display goes, reached over the IOSF sideband (port 0x04).
//
// The power gates of the display wells: control 0x60 and status 0x61, two
// bits per well at bit 2 x index (0 on, 3 gated). A well's status follows
// its control field a while (the machine's power_well_ns) after the write.
// CHERRYVIEW switches its pipes in 0x36: pipe p's control in bits 2p+1:2p,
// its state in bits 2p+17:2p+16, following the same way (the CD clock's
// request and grant in the same register are the clock unit's, cck.h).
// The video decoder's and image processor's status (0x32, 0x39) read
// gated: the firmware leaves both off.
//
// The display well (VALLEYVIEW: index 3; CHERRYVIEW: pipe A's power) feeds
// the pipes with their planes and cursors, the transcoders, the ports with
// their AUX channels, the panel power sequencers and the MIPI DSI block:
// while it is off their registers read 0 and drop writes, and the access
// is on record. The firmware leaves every well on.
#pragma once

#include "hw_faults.h"
#include "platform.h"
#include "regfile.h"

#include <functional>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;
class sideband_units;

class vlv_punit {
public:
    static constexpr u32 port = 0x04;
    static constexpr u32 well_control = 0x60;
    static constexpr u32 well_status = 0x61;
    static constexpr u32 pipe_power = 0x36;
    static constexpr u32 ved_status = 0x32;
    static constexpr u32 isp_status = 0x39;
    // Well indices.
    static constexpr u32 display_well = 3;      // VALLEYVIEW
    static constexpr u32 dpio_common_bc = 5;    // both; CHERRYVIEW's PHY 0
    static constexpr u32 dpio_common_d = 12;    // CHERRYVIEW's PHY 1
    static constexpr u32 dpio_tx_first = 6;     // VALLEYVIEW: TX lanes B 0-1, B 2-3, C 0-1, C 2-3

    vlv_punit(regfile& regs, sideband_units& sideband, const platform& p, const gpu_config& c, machine& m,
              fault_log& faults);
    ~vlv_punit();

    // What the status shows now.
    bool well_on(u32 index);
    bool pipe_on(u32 pipe);  // CHERRYVIEW
    bool display_on();
    // A well (or, with pipe_well, a CHERRYVIEW pipe) that keeps its state
    // whatever is requested: a stuck power gate.
    void stick(u32 index, bool stuck, bool pipe_well = false);

    // The driver's access to a display register: true when the display
    // well is off, in which case it goes nowhere and is on record.
    bool gated(u32 offset, bool write, u32 value);

    // Told whenever a well's or pipe's state changed.
    void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

private:
    struct gate;
    void written(u32 reg, u32 value);
    void settle(u64 now);
    u32 field(const gate& g, u64 now) const;
    void notify();

    regfile& regs_;
    sideband_units& sideband_;
    machine& m_;
    fault_log& faults_;
    bool chv_;
    u64 delay_ns_;
    std::vector<gate> wells_;  // 16 well gates, then 3 pipe gates
    std::vector<std::function<void()>> listeners_;
};

}  // namespace sim::gpu
