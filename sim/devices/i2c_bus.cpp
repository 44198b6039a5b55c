#include "i2c_bus.h"

#include "../host/machine.h"

#include <utility>

namespace sim {

// ---------------------------------------------------------------------------
// Devices.

i2c_device::~i2c_device()
{
    if (bus_)
        bus_->detach(*this);
}

void i2c_device::pull_sda(bool low)
{
    if (!bus_)
        return;
    auto& d = bus_->drives_[static_cast<size_t>(party_)];
    if (d.sda_low == low)
        return;
    d.sda_low = low;
    bus_->settle();
}

void i2c_device::hold_scl_for(u64 ns)
{
    if (!bus_)
        return;
    auto& d = bus_->drives_[static_cast<size_t>(party_)];
    d.scl_low = ns != 0;
    d.scl_release_at = ns ? bus_->now() + ns : 0;
    bus_->settle();
}

// ---------------------------------------------------------------------------
// The bus.

i2c_bus::i2c_bus(clock_fn clock) : clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] {
            machine* m = machine::current_or_null();
            return m ? m->now_ns() : 0;
        };
}

i2c_bus::~i2c_bus()
{
    for (auto& d : drives_)
        if (d.dev)
            d.dev->bus_ = nullptr;
}

u64 i2c_bus::now() const { return clock_(); }

int i2c_bus::add_party(const std::string& name)
{
    drives_.push_back({name});
    return static_cast<int>(drives_.size() - 1);
}

void i2c_bus::attach(i2c_device& dev)
{
    if (dev.bus_)
        dev.bus_->detach(dev);
    dev.party_ = add_party("device");
    drives_.back().dev = &dev;
    dev.bus_ = this;
}

// The party slot stays (handles of other parties keep their meaning); it
// just stops pulling and hearing.
void i2c_bus::detach(i2c_device& dev)
{
    if (dev.bus_ != this)
        return;
    auto& d = drives_[static_cast<size_t>(dev.party_)];
    d = {d.name};
    dev.bus_ = nullptr;
    dev.party_ = -1;
    settle();
}

void i2c_bus::set(int party, i2c_line line, bool level)
{
    release_due_holds();
    auto& d = drives_.at(static_cast<size_t>(party));
    (line == i2c_line::scl ? d.scl_low : d.sda_low) = !level;
    settle();
}

bool i2c_bus::get(i2c_line line)
{
    release_due_holds();
    settle();
    return line == i2c_line::scl ? scl_ : sda_;
}

bool i2c_bus::pulls_low(int party, i2c_line line) const
{
    const auto& d = drives_.at(static_cast<size_t>(party));
    return line == i2c_line::scl ? d.scl_low : d.sda_low;
}

// A hold that ran out ended before whatever change the caller brings, so
// the bus settles on it first.
void i2c_bus::release_due_holds()
{
    u64 t = now();
    bool released = false;
    for (auto& d : drives_) {
        if (d.scl_release_at && t >= d.scl_release_at) {
            d.scl_low = false;
            d.scl_release_at = 0;
            released = true;
        }
    }
    if (released)
        settle();
}

// Brings the wire levels up to date with the drives. A device that reacts
// by pulling a line does so from inside notify; the outer loop then sees
// the new drive and reports that change in turn, so every device hears the
// changes one at a time and in order.
void i2c_bus::settle()
{
    if (settling_)
        return;
    settling_ = true;
    for (;;) {
        bool scl = true, sda = true;
        for (const auto& d : drives_) {
            scl = scl && !d.scl_low;
            sda = sda && !d.sda_low;
        }
        if (scl == scl_ && sda == sda_)
            break;
        bool old_scl = scl_, old_sda = sda_;
        if (scl != scl_ && sda != sda_) {
            // Both moved at once: data changes while the clock is low, so a
            // falling clock goes first and a rising one last.
            if (!scl) {
                scl_ = scl;
                notify(old_scl, old_sda, scl_, sda_);
            } else {
                sda_ = sda;
                notify(old_scl, old_sda, scl_, sda_);
            }
            continue;
        }
        scl_ = scl;
        sda_ = sda;
        notify(old_scl, old_sda, scl_, sda_);
    }
    settling_ = false;
}

void i2c_bus::notify(bool old_scl, bool old_sda, bool scl, bool sda)
{
    for (size_t i = 0; i < drives_.size(); i++)
        if (i2c_device* dev = drives_[i].dev)
            dev->lines_changed(old_scl, old_sda, scl, sda);
}

// ---------------------------------------------------------------------------
// The edge decoder.

void i2c_decoder::lines_changed(bool old_scl, bool old_sda, bool scl, bool sda)
{
    if (scl && old_scl) {
        if (old_sda && !sda) {
            bool repeated = in_transfer_;
            in_transfer_ = true;
            on_start(repeated);
        } else if (!old_sda && sda) {
            in_transfer_ = false;
            on_stop();
        }
        return;
    }
    if (scl && !old_scl)
        on_scl_rise(sda);
    else if (!scl && old_scl)
        on_scl_fall();
}

// ---------------------------------------------------------------------------
// Targets.

i2c_target::i2c_target(u16 address, bool ten_bit) : address_(address), ten_bit_(ten_bit) {}

bool i2c_target::matches(u16 address7) const { return !ten_bit_ && address7 == address_; }

void i2c_target::on_start(bool repeated)
{
    pull_sda(false);
    if (!repeated)
        ten_bit_selected_ = false;
    phase_ = phase::address;
    shift_ = 0;
    bits_ = 0;
    on_bus_start(repeated);
}

void i2c_target::on_stop()
{
    pull_sda(false);
    phase_ = phase::idle;
    ten_bit_selected_ = false;
    on_bus_stop();
}

void i2c_target::on_scl_rise(bool sda)
{
    switch (phase_) {
    case phase::address:
    case phase::address2:
    case phase::write:
        shift_ = static_cast<u8>(shift_ << 1 | (sda ? 1 : 0));
        bits_++;
        break;
    case phase::master_ack:
        master_acked_ = !sda;
        break;
    default:
        break;
    }
}

void i2c_target::on_scl_fall()
{
    switch (phase_) {
    case phase::address:
    case phase::address2:
    case phase::write:
        if (bits_ == 8)
            take_byte();
        break;
    case phase::ack_out:
        // The acknowledge clock is over: let SDA go, stretch, go on.
        pull_sda(false);
        if (stretch_ns_)
            hold_scl_for(stretch_ns_);
        phase_ = after_ack_;
        shift_ = 0;
        bits_ = 0;
        if (phase_ == phase::read) {
            shift_ = on_read();
            send_bit();
        }
        break;
    case phase::read:
        if (++bits_ < 8) {
            send_bit();
        } else {
            pull_sda(false);
            phase_ = phase::master_ack;
        }
        break;
    case phase::master_ack:
        if (!master_acked_) {
            phase_ = phase::idle;  // the master is done; STOP or START follows
            break;
        }
        if (stretch_ns_)
            hold_scl_for(stretch_ns_);
        phase_ = phase::read;
        bits_ = 0;
        shift_ = on_read();
        send_bit();
        break;
    default:
        break;
    }
}

void i2c_target::send_bit() { pull_sda(((shift_ >> (7 - bits_)) & 1) == 0); }

void i2c_target::ack_and_continue(bool ack, phase next)
{
    if (!ack) {
        phase_ = phase::idle;
        return;
    }
    pull_sda(true);
    phase_ = phase::ack_out;
    after_ack_ = next;
}

// A whole byte came in, at the falling edge of its eighth clock.
void i2c_target::take_byte()
{
    u8 byte = shift_;
    bool read = byte & 1;
    switch (phase_) {
    case phase::address:
        if ((byte & 0xf8) == 0xf0) {
            // 11110xx: the first byte of a 10-bit address, xx its top bits.
            if (!ten_bit_ || ((byte >> 1) & 3) != (address_ >> 8)) {
                ten_bit_selected_ = false;
                phase_ = phase::idle;
            } else if (!read) {
                ack_and_continue(true, phase::address2);
            } else if (ten_bit_selected_) {
                // A read after a repeated START goes to the device the
                // write part selected.
                selected_ = address_;
                ack_and_continue(on_address(address_, true), phase::read);
            } else {
                phase_ = phase::idle;
            }
            return;
        }
        ten_bit_selected_ = false;
        if (!matches(byte >> 1)) {
            phase_ = phase::idle;
            return;
        }
        selected_ = byte >> 1;
        ack_and_continue(on_address(selected_, read), read ? phase::read : phase::write);
        return;
    case phase::address2:
        if (byte != (address_ & 0xff)) {
            phase_ = phase::idle;
            return;
        }
        ten_bit_selected_ = true;
        selected_ = address_;
        ack_and_continue(on_address(address_, false), phase::write);
        return;
    default:
        ack_and_continue(on_write(byte), phase::write);
        return;
    }
}

}  // namespace sim
