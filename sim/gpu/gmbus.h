// The display engine's I2C master (GMBUS) and the GPIO pads of the DDC
// pins, both driving the line-level I2C buses the monitors' DDC devices
// sit on. The block lies at 0xc0000 on PCH platforms and BROXTON/GEMINILAKE
// (0x180000 on VALLEYVIEW/CHERRYVIEW, 0 on GMCH platforms): GPIO control
// registers at 0x5010 + 4 x pad, GMBUS0-5 at 0x5100-0x5120.
//
// A pad register drives its clock and data lines open-drain: the direction
// and value bits change only when written with their mask bits, a line is
// pulled low while its direction is "out" with value 0, and the "value in"
// bits read the wire. The pull-up disable bits keep what is written.
//
// GMBUS: GMBUS0 selects the pin (bits 4:0; which pad a pin is comes from
// the platform's pin table), the rate (bits 9:8: 100, 50, 400 kHz, 1 MHz)
// and, where the platform has burst reads, the byte-count override (bit
// 6). Writing GMBUS1 with software ready starts a cycle: START (repeated
// START after a wait phase), the address, an index of one byte (INDEX
// cycle) or two (GMBUS5 enabled), then the bytes: a write sends what
// GMBUS3 holds, four bytes at a time, asking for the next four with
// hardware ready; a read fills GMBUS3 four bytes at a time, each set with
// hardware ready, and waits for the driver's read before it overwrites
// one. The last byte read is not acknowledged. Afterwards a WAIT cycle
// holds the bus (wait phase), a STOP cycle releases it (active clears).
// A refused byte sets the NAK bit (slave acknowledge time-out), sends STOP
// and ends the cycle; software clear interrupt resets the engine. With the
// byte-count override set the engine goes on past the byte count, 256
// bytes at a time, until the bit is cleared. GMBUS2 bit 15 (in use) is set
// by a read and cleared by writing it. GMBUS4 enables interrupts on
// hardware ready, wait phase and idle. Everything takes its time at the
// rate, plus whatever a device stretches the clock.
//
// A hung engine (a fault a test asks for) takes a cycle's command, sends
// START and then holds the bus with active set, never ready and never
// refusing; the cycle ends with a software clear interrupt, or when GMBUS0
// stops selecting the pin, which lets go of both lines.
#pragma once

#include "display_layout.h"
#include "irq.h"
#include "platform.h"
#include "regfile.h"

#include "devices/i2c_bus.h"
#include "devices/i2c_master.h"

#include <memory>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

namespace gmbus_reg {
constexpr u32 gpio_ctl = 0x5010;
constexpr u32 gmbus0 = 0x5100;
constexpr u32 gmbus1 = 0x5104;
constexpr u32 gmbus2 = 0x5108;
constexpr u32 gmbus3 = 0x510c;
constexpr u32 gmbus4 = 0x5110;
constexpr u32 gmbus5 = 0x5120;
constexpr u32 pin_mask = 0x1f;
constexpr u32 byte_count_override = 1u << 6;
constexpr u32 rate_shift = 8;
constexpr u32 sw_clr_int = 1u << 31;
constexpr u32 sw_rdy = 1u << 30;
constexpr u32 cycle_stop = 1u << 27;
constexpr u32 cycle_index = 1u << 26;
constexpr u32 cycle_wait = 1u << 25;
constexpr u32 in_use = 1u << 15;
constexpr u32 hw_wait_phase = 1u << 14;
constexpr u32 hw_rdy = 1u << 11;
constexpr u32 satoer = 1u << 10;
constexpr u32 active = 1u << 9;
constexpr u32 index_enable = 1u << 31;
}  // namespace gmbus_reg

// The platform's GMBUS pins and the pads behind them.
struct gmbus_pin {
    u8 pin;
    u8 pad;
};
std::vector<gmbus_pin> gmbus_pins(const platform& p, pch_kind pch);
// The PCH a platform's display usually sits beside.
pch_kind usual_pch(const platform& p);
// The register block's base.
u32 gmbus_base(const platform& p);
// The pin wired to a port's DDC lines (0: none); `port` 0 = A.
u8 default_ddc_pin(const platform& p, pch_kind pch, int port);
// The pin of the analog output's DDC lines (0: none).
u8 vga_ddc_pin(const platform& p);

class gmbus_engine {
public:
    gmbus_engine(regfile& regs, irq_tree& irq, const platform& p, pch_kind pch, machine& m);
    ~gmbus_engine();
    // The machine went away: a pending cycle is forgotten, not cancelled.
    void machine_gone() { event_ = 0; }

    // The DDC bus behind a pin (null for a pin the platform does not have).
    i2c_bus* bus(u32 pin);
    // The next `cycles` cycles hang (0: none from now on).
    void hang_next_cycles(u32 cycles) { hang_left_ = cycles; }

private:
    struct pad;
    enum class phase : u8 { idle, run, stall, wait, hung };

    void build();
    pad* pad_of_pin(u32 pin);
    u32 gpio_read(pad& p);
    void gpio_write(pad& p, u32 v, u32 bytes);
    u32 read(u32 offset);
    void write(u32 offset, u32 v, u32 bytes);
    void command(u32 v, u64 now);
    void settle(u64 now);
    void step();
    void end_cycle();
    void refused();
    void publish();
    void resume(u64 now);
    void schedule();
    void signal();
    u32 status() const;

    regfile& regs_;
    irq_tree& irq_;
    [[maybe_unused]] const platform& p_;
    machine& m_;
    u32 base_;
    bool burst_;
    std::vector<std::unique_ptr<pad>> pads_;
    std::vector<gmbus_pin> pins_;

    // Engine state.
    u32 gmbus0_ = 0, gmbus1_ = 0, gmbus4_ = 0, gmbus5_ = 0;
    u32 data_ = 0;
    bool data_full_ = false;
    phase phase_ = phase::idle;
    pad* cur_ = nullptr;
    bool addressed_ = false;
    bool reading_ = false;
    u8 address_ = 0;
    u32 done_ = 0, terminal_ = 0;
    u32 shift_[4] = {};
    u32 shift_len_ = 0, shift_pos_ = 0;
    u32 rd_word_ = 0, rd_n_ = 0;
    bool hw_rdy_ = false, nak_ = false, wait_phase_ = false, active_ = false, in_use_ = false;
    u64 next_at_ = 0;
    u64 step_time_ = 0;
    u64 event_ = 0;
    u32 signalled_ = 0;
    u32 hang_left_ = 0;
};

}  // namespace sim::gpu
