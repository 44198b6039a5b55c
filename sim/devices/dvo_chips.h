// The DVO encoder chips of display version 2 boards as their I2C bus sees
// them: the identity registers each chip answers with, and the power and
// output state a driver programs. sil164, tfp410, ch7xxx, ch7017 and
// ns2501 keep 8-bit registers behind a pointer; the ivch takes its 16-bit
// registers as an address byte with the read bit, then the register
// number from the master, then two data bytes low first (a write: the
// register number and two bytes after a plain write address).
//
// The ivch's panel power (VR30 bit 15) follows the power bits of VR01
// after a short delay, as its panel sequencer does.
#pragma once

#include "i2c_devices.h"

#include <map>

namespace sim {

enum class dvo_chip_type : u8 { sil164, tfp410, ch7xxx, ch7017, ivch, ns2501 };

// What every chip model tells its owner.
class dvo_chip {
public:
    virtual ~dvo_chip() = default;
    // The chip drives its output (powered up as its driver powers it).
    virtual bool output_on() = 0;
    virtual i2c_device& device() = 0;
    // A monitor on a TMDS transmitter's output (its receiver-sense bit).
    virtual void set_attached(bool attached) = 0;
};

// 8-bit register chips.
class dvo_register_chip : public dvo_chip, public i2c_memory {
public:
    dvo_register_chip(dvo_chip_type type, u16 address7);
    bool output_on() override;
    i2c_device& device() override { return *this; }
    void set_attached(bool attached) override;
    u8 reg(u8 r) { return bytes()[r]; }

private:
    dvo_chip_type type_;
};

// The ivch: 16-bit registers and a panel power sequencer.
class ivch_chip : public dvo_chip, public i2c_decoder {
public:
    static constexpr u8 vr00 = 0x00, vr01 = 0x01, vr30 = 0x30, vr80 = 0x80;
    static constexpr u64 power_ns = 2'000'000;

    explicit ivch_chip(u16 address7);
    bool output_on() override;
    i2c_device& device() override { return *this; }
    void set_attached(bool) override {}
    u16 reg(u8 r);

protected:
    void on_start(bool repeated) override;
    void on_stop() override;
    void on_scl_rise(bool sda) override;
    void on_scl_fall() override;

private:
    enum class phase : u8 { idle, address, ack, reg_in, data_in, data_out, master_ack, ignore };
    void byte_done();
    void write_reg(u8 r, u16 v);

    u16 address_;
    std::map<u8, u16> regs_;
    phase phase_ = phase::idle;
    phase after_ack_ = phase::idle;
    bool read_ = false;
    bool ack_low_ = false;       // it holds SDA low for the acknowledge clock
    bool master_acked_ = false;
    u8 shift_ = 0;
    int bits_ = 0;
    u8 reg_ = 0;
    u8 data_[2] = {0, 0};
    int data_n_ = 0;
    int out_n_ = 0;
    u64 power_changed_at_ = 0;
    bool power_want_ = false;
};

}  // namespace sim
