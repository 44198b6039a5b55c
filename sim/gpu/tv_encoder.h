// The integrated TV encoder of the mobile chipsets of display versions 3
// and 4, from the hardware's side. Where the chipset has none, its control
// register reads "no usable TV encoder" (bits 5:4 = 2) and its DAC keeps
// nothing. Where it has one, the DAC's sense-enable bit sticks (the
// presence probe); with the control register in detection mode (bits 2:0 =
// 7) and the DAC's sense bits set, the next vertical blank of the selected
// pipe latches what loads the lines into DAC bits 30:28 (composite 011,
// S-video 100, component 000, nothing 111). The timing, subcarrier, window
// and filter registers keep what is written.
//
// The encoder sends a picture while its enable bit is set, its pipe runs,
// and the output type it drives (control bits 29:28) is the cable's.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include <string>

namespace sim::gpu {

struct gpu_config;
enum class tv_cable : u8;
class display_engine;

namespace tv_reg {
constexpr u32 ctl = 0x68000;
constexpr u32 dac = 0x68004;
constexpr u32 ctl_enable = 1u << 31;
constexpr u32 ctl_pipe_shift = 30;
constexpr u32 ctl_output_shift = 28;
constexpr u32 ctl_fuse_shift = 4;       // bits 5:4 = 2: no usable encoder
constexpr u32 ctl_detect = 0x7;
constexpr u32 dac_sense_shift = 28;
constexpr u32 dac_sense_mask = 0x70000000;
constexpr u32 dac_sense_enable = 1u << 27;
}  // namespace tv_reg

// Whether the chipset has a TV encoder.
bool has_tv_encoder(const display_layout& l);

class tv_encoder {
public:
    tv_encoder(regfile& regs, const display_layout& l, const gpu_config& c, display_engine& engine);

    // Why the TV shows no picture (empty: it shows one).
    std::string dark_reason(int pipe) const;
    // The pipe the enabled encoder takes, or -1.
    int pipe() const;

private:
    u32 sense_code() const;

    regfile& regs_;
    tv_cable cable_;
    bool present_;
    u64 vblanks_[max_pipes] = {};
    u64 armed_at_ = 0;      // the selected pipe's vertical blanks when detection was set up
    bool armed_ = false;
};

}  // namespace sim::gpu
