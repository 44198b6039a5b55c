// The clock unit (CCK) of VALLEYVIEW and CHERRYVIEW from the hardware's
// side, reached over the IOSF sideband (port 0x14), with the display clock
// fields of the power unit's register 0x36.
//
// Fuse register 8 gives the HPLL's frequency index in bits 1:0 (0 800, 1
// 1600, 2 2000, 3 2400 MHz); this board's HPLL runs at 1600 MHz, and on
// CHERRYVIEW bits 4:2 give its memory speed (0: 1600 MHz).
//
// The divided clocks (0x62 the CZ clock, 0x6b the CD clock, 0x6c the raw
// clock) run at 2 x HPLL / (divider + 1), the GPLL reference (0x67)
// at 2 x the CZ clock / (divider + 1): the divider requested in bits 4:0
// shows in bits 12:8 a while (the machine's power_well_ns) after it was
// written. The firmware leaves the CZ clock at 200 MHz (VALLEYVIEW) or 320
// MHz (CHERRYVIEW), the raw clock at 200 MHz, the CD clock at 320 MHz and
// the GPLL reference at 25 MHz (VALLEYVIEW) or 160 MHz (CHERRYVIEW).
//
// The CD clock's voltage level: VALLEYVIEW requests it in bits 15:14 of
// Punit 0x36 and sees it granted in bits 31:30; the grant sets the CD clock
// to the level's frequency (2: 320 or 333 MHz, whichever the HPLL divides
// to, 1: 266 MHz, 0: 200 MHz); 400 MHz is level 2 with the driver's own
// divider written after it. CHERRYVIEW requests the CD clock's divider in
// bits 12:8 and sees it granted in bits 28:24, which sets the CD clock. The
// other bits of 0x36 are the power unit's (punit.h).
//
// The CZ-clock ratio control (0x18650c) keeps what is written but for its
// bit 27, which the hardware clears once it took the ratio.
#pragma once

#include "platform.h"
#include "regfile.h"

#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;
class sideband_units;

class vlv_cck {
public:
    static constexpr u32 port = 0x14;
    static constexpr u32 fuse = 0x08;
    static constexpr u32 czclk = 0x62, gpll_ref = 0x67, cdclk = 0x6b, hrawclk = 0x6c;
    static constexpr u32 hpll_khz = 1'600'000;

    vlv_cck(regfile& regs, sideband_units& sideband, const platform& p, const gpu_config& c, machine& m);
    ~vlv_cck();

    // A divided clock's frequency now (kHz), from the divider it shows.
    u32 clock_khz(u32 reg);
    // A fault: requests are taken but never granted.
    void stall(bool stalled) { stalled_ = stalled; }

private:
    struct divided;
    divided* find(u32 reg);
    void cck_written(u32 reg, u32 value);
    void punit_written(u32 value);
    u32 shown(const divided& d, u64 now) const;
    void set_cdclk_divider(u32 divider);

    sideband_units& sideband_;
    machine& m_;
    bool chv_;
    u64 delay_ns_;
    bool stalled_ = false;
    std::vector<divided> clocks_;
    // The CD clock grant of Punit 0x36: the field asked for and when it
    // shows.
    u32 level_wanted_, level_shown_;
    u64 level_at_ = 0, level_event_ = 0;
};

}  // namespace sim::gpu
