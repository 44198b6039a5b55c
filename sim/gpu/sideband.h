// The message channels of the register window, from the hardware's side:
// the IOSF sideband of VALLEYVIEW and CHERRYVIEW (a doorbell at 0x182100
// that carries register reads and writes to the power unit, clock units,
// display and DSI PHYs and GPIO communities) and the PCH's sideband
// interface (SBI, 0xc6000-0xc6008) to its clock and PHY units.
//
// Every unit behind a channel keeps what is written to it; registers never
// written read what the test set, or 0. A transfer takes its configured
// time in virtual time; a stuck channel never clears its busy bit.
#pragma once

#include "platform.h"
#include "regfile.h"

#include <functional>
#include <map>
#include <vector>

namespace sim::gpu {

// One message as the unit saw it.
struct sideband_message {
    u64 time_ns;
    u32 port;     // IOSF port, or the SBI destination (0 clock unit, 1 PHY)
    u32 opcode;   // IOSF opcode, or the SBI operation (bits 8-15)
    u32 reg;
    u32 value;    // written, or the value returned
    bool failed;  // SBI: the unit rejected it
};

class sideband_units {
public:
    sideband_units(regfile& regs, const platform& p, std::function<u64()> clock, u64 transfer_ns);

    // IOSF (VALLEYVIEW, CHERRYVIEW only).
    u32 iosf(u32 port, u32 reg) const;
    void set_iosf(u32 port, u32 reg, u32 value) { iosf_[{port, reg}] = value; }
    // A unit with behaviour of its own on an IOSF port: told of every write
    // after it was stored, and asked before every read (it may bring the
    // stored value up to date with set_iosf).
    void on_iosf_write(u32 port, std::function<void(u32 reg, u32 value)> fn) { iosf_write_hooks_[port].push_back(std::move(fn)); }
    void on_iosf_read(u32 port, std::function<void(u32 reg)> fn) { iosf_read_hooks_[port].push_back(std::move(fn)); }
    // SBI (parts with a PCH).
    u32 sbi(u32 dest, u32 reg) const;
    void set_sbi(u32 dest, u32 reg, u32 value) { sbi_[{dest, reg}] = value; }

    // A channel that never finishes a transfer (its busy bit stays set).
    void stick_iosf(bool stuck) { iosf_channel_.stuck = stuck; }
    void stick_sbi(bool stuck) { sbi_channel_.stuck = stuck; }
    // Every SBI transfer from now on ends with the response-failed bit.
    void fail_sbi(bool fail) { sbi_fail_ = fail; }

    const std::vector<sideband_message>& messages() const { return log_; }

private:
    struct channel {
        bool stuck = false;
        u64 done_at = 0;
    };
    void add_transfer(u32 ctl, channel& ch, std::function<u32(u32 ctl)> complete);
    void build_iosf();
    void build_sbi();

    regfile& regs_;
    std::function<u64()> clock_;
    u64 transfer_ns_;
    std::map<std::pair<u32, u32>, u32> iosf_, sbi_;
    std::map<u32, std::vector<std::function<void(u32, u32)>>> iosf_write_hooks_;
    std::map<u32, std::vector<std::function<void(u32)>>> iosf_read_hooks_;
    channel iosf_channel_, sbi_channel_;
    bool sbi_fail_ = false;
    std::vector<sideband_message> log_;
};

}  // namespace sim::gpu
