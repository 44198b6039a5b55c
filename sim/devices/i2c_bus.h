// A two-wire I2C bus at the level of its lines: SCL and SDA are open-drain
// wires with pull-ups, so a line is high only while no party pulls it low
// (wired-AND). Masters (a test's line hooks, later a GPU pad model) set and
// read the lines through a party handle; devices see every change of the
// wire levels and answer by pulling lines themselves.
//
// Devices decode the bus as the I2C specification defines it: START is SDA
// falling while SCL is high, STOP is SDA rising while SCL is high, a data bit
// is sampled on the rising edge of SCL and may change only while SCL is low;
// the ninth clock of a byte carries the acknowledge (SDA low) of the
// receiver. A device stretches the clock by holding SCL low after a falling
// edge; the hold ends at a point in virtual time, checked whenever a party
// touches the bus.
#pragma once

#include "../host/records.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class i2c_line { scl, sda };

class i2c_bus;

// Anything attached to the bus that watches the lines.
class i2c_device {
public:
    virtual ~i2c_device();

    // The wire levels changed from (old_scl, old_sda) to (scl, sda); at most
    // one of the two lines changes per call.
    virtual void lines_changed(bool old_scl, bool old_sda, bool scl, bool sda) = 0;

    i2c_bus* bus() const { return bus_; }

protected:
    // Pulls SDA low (true) or lets it go.
    void pull_sda(bool low);
    // Holds SCL low for ns from now (clock stretching); 0 lets it go.
    void hold_scl_for(u64 ns);

private:
    friend class i2c_bus;
    i2c_bus* bus_ = nullptr;
    int party_ = -1;
};

class i2c_bus {
public:
    using clock_fn = std::function<u64()>;

    // The clock gives virtual nanoseconds; by default the live machine's.
    explicit i2c_bus(clock_fn clock = {});
    ~i2c_bus();
    i2c_bus(const i2c_bus&) = delete;
    i2c_bus& operator=(const i2c_bus&) = delete;

    // A party that drives the lines from outside (a master or a pad); both
    // its lines start released.
    int add_party(const std::string& name);
    // Attaches a device; it stays owned by the caller and must outlive the
    // bus or be detached first.
    void attach(i2c_device& dev);
    void detach(i2c_device& dev);

    // Level true releases the line, false pulls it low.
    void set(int party, i2c_line line, bool level);
    // The wire level.
    bool get(i2c_line line);
    // Whether this party itself pulls the line low.
    bool pulls_low(int party, i2c_line line) const;

    u64 now() const;

private:
    friend class i2c_device;

    struct drive {
        std::string name;
        i2c_device* dev = nullptr;
        bool scl_low = false;
        bool sda_low = false;
        u64 scl_release_at = 0;  // 0: no timed hold
    };

    void release_due_holds();
    void settle();
    void notify(bool old_scl, bool old_sda, bool scl, bool sda);

    clock_fn clock_;
    std::vector<drive> drives_;
    bool scl_ = true;
    bool sda_ = true;
    bool settling_ = false;
};

// The edge decoder every device is built on: START, STOP and the clocked
// bits.
class i2c_decoder : public i2c_device {
public:
    void lines_changed(bool old_scl, bool old_sda, bool scl, bool sda) override;

protected:
    // repeated: no STOP since the previous START.
    virtual void on_start(bool repeated) = 0;
    virtual void on_stop() = 0;
    virtual void on_scl_rise(bool sda) = 0;
    virtual void on_scl_fall() = 0;

private:
    bool in_transfer_ = false;
};

// A target (slave) device: recognises its 7-bit or 10-bit address, receives
// and acknowledges bytes, sends bytes and watches the master's acknowledge.
// The device's own behaviour lives in the hooks.
class i2c_target : public i2c_decoder {
public:
    // A 7-bit address, or a 10-bit one with ten_bit.
    explicit i2c_target(u16 address, bool ten_bit = false);

    u16 address() const { return address_; }
    bool ten_bit() const { return ten_bit_; }

    // Holds SCL low for this long after the acknowledge clock of every byte
    // the device takes part in (0: never).
    void set_stretch(u64 ns) { stretch_ns_ = ns; }
    u64 stretch() const { return stretch_ns_; }

protected:
    // Whether a 7-bit address byte is the device's; the default matches the
    // device's 7-bit address.
    virtual bool matches(u16 address7) const;
    // The device is addressed (7-bit address or the 10-bit sequence); true
    // acknowledges.
    virtual bool on_address(u16 /*address*/, bool /*read*/) { return true; }
    // A received byte; true acknowledges.
    virtual bool on_write(u8 /*byte*/) { return true; }
    // The next byte to send.
    virtual u8 on_read() { return 0xff; }
    // START and STOP, whoever they were for.
    virtual void on_bus_start(bool /*repeated*/) {}
    virtual void on_bus_stop() {}

    // The 7-bit address this transfer selected.
    u16 selected_address() const { return selected_; }

private:
    enum class phase {
        idle,         // waiting for START
        address,      // shifting in the first address byte
        address2,     // shifting in the low byte of a 10-bit address
        ack_out,      // driving the acknowledge of a received byte
        write,        // shifting in data from the master
        read,         // shifting out data to the master
        master_ack,   // the master's acknowledge of a sent byte
    };

    void on_start(bool repeated) override;
    void on_stop() override;
    void on_scl_rise(bool sda) override;
    void on_scl_fall() override;

    void take_byte();
    void ack_and_continue(bool ack, phase next);
    void send_bit();

    u16 address_;
    bool ten_bit_;
    u64 stretch_ns_ = 0;

    phase phase_ = phase::idle;
    phase after_ack_ = phase::idle;
    u8 shift_ = 0;
    int bits_ = 0;
    bool master_acked_ = false;
    bool ten_bit_selected_ = false;  // the write part of a 10-bit address was ours
    u16 selected_ = 0;
};

}  // namespace sim
