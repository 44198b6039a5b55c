/*
 * Clocks I2C bytes onto the bus by moving SCL and SDA one half period at a time. Bytes are built
 * from bit_out and bit_in, which both go through clock_high, the one place that waits for a
 * stretching device. While a transfer is active SCL rests low between operations, so SDA can
 * change without making a START or STOP. A read leaves its acknowledge open, and the next
 * operation settles it. A stall makes later operations return early until reset.
 */
#include "i2c_master.h"

#include "../host/machine.h"

#include <algorithm>
#include <utility>

namespace sim {

i2c_line_master::i2c_line_master(i2c_bus& bus, const std::string& name, u64 half_period_ns, i2c_bus::clock_fn clock)
    : bus_(bus), party_(bus.add_party(name)), clock_(std::move(clock)),
      half_ns_(half_period_ns ? half_period_ns : default_half_period_ns)
{
    if (!clock_)
        clock_ = machine_time;
}

u64 i2c_line_master::machine_time()
{
    machine* m = machine::current_or_null();
    return m ? m->now_ns() : 0;
}

u64 i2c_line_master::now()
{
    catch_up(clock_());
    return now_;
}

// Taking the later time keeps the master from stepping back when its bits have run ahead of the
// machine.
void i2c_line_master::catch_up(u64 t) { now_ = std::max(now_, t); }

void i2c_line_master::reset()
{
    bus_.set(party_, i2c_line::sda, true);
    bus_.set(party_, i2c_line::scl, true);
    active_ = false;
    ack_pending_ = false;
    stalled_ = false;
}

// Releases SCL and waits while a device holds it low.
bool i2c_line_master::clock_high()
{
    bus_.set(party_, i2c_line::scl, true);
    u64 waited = 0;
    // Reading the line also ends holds that are due, so each tick brings the release nearer if the
    // bus clock follows this master's time. With the default values the wait is given up after
    // 100,000,000 / 5,000 = 20,000 half periods.
    while (!bus_.get(i2c_line::scl)) {
        if (waited >= stretch_limit_ns_) {
            stalled_ = true;
            return false;
        }
        tick();
        waited += half_ns_;
    }
    tick();
    return true;
}

void i2c_line_master::clock_low()
{
    bus_.set(party_, i2c_line::scl, false);
    tick();
}

void i2c_line_master::bit_out(bool one)
{
    bus_.set(party_, i2c_line::sda, one);
    if (clock_high())
        clock_low();
}

bool i2c_line_master::bit_in()
{
    bus_.set(party_, i2c_line::sda, true);
    // A stall reads as a released line, which write() then reports as not acknowledged.
    if (!clock_high())
        return true;
    bool v = bus_.get(i2c_line::sda);
    clock_low();
    return v;
}

void i2c_line_master::start()
{
    now();
    if (stalled_)
        return;
    // A START or STOP after a read means that no more bytes are wanted, so the last one is
    // refused; the target then leaves SDA free for the condition.
    if (ack_pending_)
        ack(false);
    if (active_) {
        // Repeated START: SDA up while the clock is low, then the START
        // condition under a high clock.
        bus_.set(party_, i2c_line::sda, true);
        tick();
        if (!clock_high())
            return;
    }
    bus_.set(party_, i2c_line::sda, false);
    tick();
    clock_low();
    active_ = true;
}

void i2c_line_master::stop()
{
    now();
    if (stalled_ || !active_)
        return;
    if (ack_pending_)
        ack(false);
    // SDA has to be low before the clock rises, since its release under the high clock is what
    // makes the STOP.
    bus_.set(party_, i2c_line::sda, false);
    tick();
    if (!clock_high())
        return;
    bus_.set(party_, i2c_line::sda, true);
    tick();
    active_ = false;
}

bool i2c_line_master::write(u8 byte)
{
    now();
    if (stalled_ || !active_)
        return false;
    if (ack_pending_)
        ack(true);
    for (int i = 7; i >= 0; i--)
        bit_out((byte >> i) & 1);
    return !stalled_ && !bit_in();
}

u8 i2c_line_master::read_bits()
{
    now();
    if (stalled_ || !active_)
        return 0xff;
    if (ack_pending_)
        ack(true);
    u8 v = 0;
    for (int i = 0; i < 8; i++)
        v = static_cast<u8>(v << 1 | (bit_in() ? 1 : 0));
    ack_pending_ = true;
    return v;
}

void i2c_line_master::ack(bool more)
{
    if (!ack_pending_)
        return;
    // Cleared before clocking, so the acknowledge is not sent twice even if the clock stalls.
    ack_pending_ = false;
    bit_out(!more);
    // Back off SDA so that the device can drive the next bit.
    bus_.set(party_, i2c_line::sda, true);
}

}  // namespace sim
