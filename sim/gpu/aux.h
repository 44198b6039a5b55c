// The display engine's DisplayPort AUX channels: per channel a control
// register and five data registers (four message bytes each, big-endian),
// at the offsets of the platform's family (G4X and VALLEYVIEW: channels B-D
// at base + 0x64010 + 0x100 x ch; with a PCH before display version 9:
// channel A at 0x64010 and B-D in the PCH at 0xe4010 + 0x100 x ch; display
// version 9 to 11: A-F, 12 and later: A-I, at 0x64010 + 0x100 x ch).
//
// Setting the busy bit sends the first `message size` bytes of the data
// registers as one request to the device on the channel. The transfer takes
// its time on the wire at 1 Mbit/s; the device answers after its reply
// delay, or not at all, in which case the channel gives up after the time
// the time-out selection names (400, 600, 800 or 1600 us). Then busy
// clears, done sets (with the time-out or receive-error bit when the reply
// did not come or came broken), the message size gives the bytes received
// and the data registers hold the reply; the AUX done interrupt follows
// when the request asked for it. Done, time-out and receive error clear
// when written with 1. Before display version 9 the bit clock comes from
// the divider field: a channel started with divider 0 never reaches the
// sink.
#pragma once

#include "irq.h"
#include "platform.h"
#include "regfile.h"

#include "devices/dp_aux.h"

#include <array>
#include <functional>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

namespace aux_reg {
constexpr u32 ctl_a = 0x64010;  // channel A's control (CPU eDP, and every DDI platform)
constexpr u32 busy = 1u << 31;
constexpr u32 done = 1u << 30;
constexpr u32 interrupt = 1u << 29;
constexpr u32 time_out = 1u << 28;
constexpr u32 time_out_select = 3u << 26;
constexpr u32 receive_error = 1u << 25;
constexpr u32 size_shift = 20;
constexpr u32 size_mask = 0x1fu << size_shift;
constexpr u32 divider_mask = 0x7ff;
}  // namespace aux_reg

class aux_channels {
public:
    aux_channels(regfile& regs, irq_tree& irq, const platform& p, machine& m, aux_log& log);
    ~aux_channels();

    // The device answering on a channel (0 = A); null disconnects it.
    void connect(u32 channel, aux_device* dev);
    aux_device* device(u32 channel) const;
    // The control register of a channel the platform has, or 0.
    u32 control(u32 channel) const;
    // Whether a channel's transceiver has power (its AUX power well where
    // the platform has one); a channel without power never reaches the
    // sink. Always powered when not set.
    void set_power(std::function<bool(u32 channel)> fn) { power_ = std::move(fn); }

private:
    struct channel;
    void build();
    void settle(channel& c, u64 now);
    void start(channel& c, u64 now);
    u32 read(channel& c, u32 offset);
    void write(channel& c, u32 offset, u32 value, u32 bytes);

    regfile& regs_;
    irq_tree& irq_;
    const platform& p_;
    machine& m_;
    aux_log& log_;
    std::vector<channel> channels_;
    std::function<bool(u32)> power_;
};

}  // namespace sim::gpu
