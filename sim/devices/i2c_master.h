// A master on the line-level I2C bus, for the engines of the model that
// speak I2C themselves: the GPU's GMBUS engine, a DisplayPort sink bridging
// I2C-over-AUX to its DDC bus, an MST branch device serving remote I2C
// requests.
//
// The master keeps a time of its own (`now`), which runs ahead of the
// machine's clock while it clocks bits: every half period of SCL adds to
// it, and a device that stretches the clock makes it wait. A bus driven by
// such a master is built with a clock that shows the master's time while a
// transfer runs ("the later of the machine's time and the master's"), so
// that the devices' holds end at the right point. After the bus stalled (SCL held low longer than the limit) every
// operation fails until reset.
#pragma once

#include "i2c_bus.h"

#include <functional>
#include <string>

namespace sim {

class i2c_line_master {
public:
    static constexpr u64 default_half_period_ns = 5'000;       // 100 kHz
    static constexpr u64 default_stretch_limit_ns = 100'000'000;

    // `clock` is the machine's time, which the master catches up with
    // before each operation (nothing: the live machine's).
    i2c_line_master(i2c_bus& bus, const std::string& name, u64 half_period_ns = default_half_period_ns,
                    i2c_bus::clock_fn clock = {});

    // The live machine's time (0 without one).
    static u64 machine_time();

    void set_half_period(u64 ns) { half_ns_ = ns ? ns : default_half_period_ns; }
    void set_stretch_limit(u64 ns) { stretch_limit_ns_ = ns; }

    // START, or a repeated START while the master holds the bus.
    void start();
    void stop();
    // Sends a byte; true when the receiver acknowledged it.
    bool write(u8 byte);
    // Reads a byte and leaves its acknowledge for ack() (a bridge knows
    // whether another byte follows only when the next request comes).
    u8 read_bits();
    void ack(bool more);
    u8 read(bool more)
    {
        u8 b = read_bits();
        ack(more);
        return b;
    }
    // Address byte of a 7-bit address; true when acknowledged.
    bool address(u8 address7, bool read) { return write(static_cast<u8>(address7 << 1 | (read ? 1 : 0))); }

    bool active() const { return active_; }
    bool ack_pending() const { return ack_pending_; }
    bool stalled() const { return stalled_; }
    // Lets go of both lines and forgets the transfer (a controller reset).
    void reset();

    // The master's time: at least the machine's.
    u64 now();
    // Brings the master's time forward to t.
    void catch_up(u64 t);
    u64 time() const { return now_; }

private:
    void tick() { now_ += half_ns_; }
    bool clock_high();
    void clock_low();
    void bit_out(bool one);
    bool bit_in();

    i2c_bus& bus_;
    int party_;
    i2c_bus::clock_fn clock_;
    u64 half_ns_;
    u64 stretch_limit_ns_ = default_stretch_limit_ns;
    u64 now_ = 0;
    bool active_ = false;
    bool ack_pending_ = false;
    bool stalled_ = false;
};

}  // namespace sim
