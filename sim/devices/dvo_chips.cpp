/*
 * Models DVO encoder chips at register level, so that a driver's bus traffic decides whether an
 * output counts as on. The 8-bit chips are a register array seeded with identity bytes, and their
 * output state is worked out from the stored power bits when asked for. The ivch decodes the bus
 * itself: a start resets the transfer, rising clock edges sample SDA, falling edges drive it and
 * move the phase on, and a stop commits a write.
 */
#include "dvo_chips.h"

namespace sim {

namespace {

// Identity registers each 8-bit chip answers with, as (register, value).
struct dvo_ident {
    u8 reg, value;
};
constexpr dvo_ident dvo_sil164_ids[] = {{0x00, 0x01}, {0x01, 0x00}, {0x02, 0x06}, {0x03, 0x00}};
constexpr dvo_ident dvo_tfp410_ids[] = {{0x00, 0x4c}, {0x01, 0x01}, {0x02, 0x10}, {0x03, 0x04}};
// Register 0x49 is also the power register, so this seed starts the chip with its output off.
constexpr dvo_ident dvo_ch7xxx_ids[] = {{0x4a, 0x84}, {0x4b, 0x17}, {0x49, 0x01}};
// Register 0x63 starts with its power-down bit set, so the LVDS output is off until a driver
// clears bit 6.
constexpr dvo_ident dvo_ch7017_ids[] = {{0x4b, 0x1b}, {0x63, 0x40}};
constexpr dvo_ident dvo_ns2501_ids[] = {{0x00, 0x05}, {0x01, 0x13}, {0x02, 0x26}, {0x03, 0x67}};

constexpr u8 dvo_pd_reg = 0x08;           // sil164, tfp410, ns2501: bit 0 powers the output up
constexpr u8 dvo_sil164_sense_reg = 0x09; // bit 1 receiver sense
constexpr u8 dvo_tfp410_sense_reg = 0x09; // bit 2 receiver sense
constexpr u8 dvo_ch7xxx_power = 0x49;     // 0xc0 on, 0x01 off
constexpr u8 dvo_ch7xxx_connection = 0x20;  // bit 5 attached
constexpr u8 dvo_ch7017_lvds_power = 0x63;  // bit 6 powers the LVDS output down

}  // namespace

dvo_register_chip::dvo_register_chip(dvo_chip_type type, u16 address7) : i2c_memory(address7), type_(type)
{
    bytes().fill(0);
    auto load = [this](const auto& list) {
        for (const dvo_ident& i : list)
            bytes()[i.reg] = i.value;
    };
    switch (type_) {
    case dvo_chip_type::sil164: load(dvo_sil164_ids); break;
    case dvo_chip_type::tfp410: load(dvo_tfp410_ids); break;
    case dvo_chip_type::ch7xxx: load(dvo_ch7xxx_ids); break;
    case dvo_chip_type::ch7017: load(dvo_ch7017_ids); break;
    case dvo_chip_type::ns2501: load(dvo_ns2501_ids); break;
    case dvo_chip_type::ivch: break;
    }
}

void dvo_register_chip::set_attached(bool attached)
{
    // Changes one bit and keeps the others in the register: 0x11 with bit 0x04 becomes 0x15, and
    // 0x11 again on detach.
    auto put = [this](u8 r, u8 bit, bool on) { bytes()[r] = static_cast<u8>(on ? bytes()[r] | bit : bytes()[r] & ~bit); };
    switch (type_) {
    case dvo_chip_type::sil164: put(dvo_sil164_sense_reg, 0x02, attached); break;
    case dvo_chip_type::tfp410: put(dvo_tfp410_sense_reg, 0x04, attached); break;
    case dvo_chip_type::ch7xxx: put(dvo_ch7xxx_connection, 0x20, attached); break;
    default: break;
    }
}

bool dvo_register_chip::output_on()
{
    switch (type_) {
    case dvo_chip_type::sil164:
    case dvo_chip_type::tfp410:
    case dvo_chip_type::ns2501:
        return bytes()[dvo_pd_reg] & 0x01;
    case dvo_chip_type::ch7xxx:
        return (bytes()[dvo_ch7xxx_power] & 0xc0) == 0xc0;
    case dvo_chip_type::ch7017:
        return !(bytes()[dvo_ch7017_lvds_power] & 0x40);
    case dvo_chip_type::ivch:
        break;
    }
    return false;
}

// ---------------------------------------------------------------------------
// ivch.

ivch_chip::ivch_chip(u16 address7) : address_(address7)
{
    regs_[vr00] = address7 & 0x7f;
    regs_[vr01] = 0;
    regs_[0x10] = 0;
}

u16 ivch_chip::reg(u8 r)
{
    if (r == vr30) {
        // Panel power follows VR01's power bits after the sequencer's delay.
        u64 now = bus() ? bus()->now() : 0;
        // Until the delay has passed, the state before the change is reported: with VR01 bit 0 set
        // at 5 ms, bit 15 reads 0 up to 7 ms and 1 from then on.
        bool on = now >= power_changed_at_ + power_ns ? power_want_ : !power_want_;
        return static_cast<u16>(on ? 0x8000 : 0);
    }
    auto it = regs_.find(r);
    return it == regs_.end() ? 0 : it->second;
}

void ivch_chip::write_reg(u8 r, u16 v)
{
    if (r == vr00 || r == vr30)
        return;  // read only
    regs_[r] = v;
    if (r == vr01) {
        bool want = v & 0x1;
        // Only a change of bit 0 restarts the delay; writing the same value again leaves a running
        // one alone.
        if (want != power_want_) {
            power_want_ = want;
            power_changed_at_ = bus() ? bus()->now() : 0;
        }
    }
}

// VR01 needs both bits 0 and 2, and the sequencer must have finished, so this stays false for a
// while after the driver's write.
bool ivch_chip::output_on() { return (reg(vr01) & 0x5) == 0x5 && (reg(vr30) & 0x8000); }

void ivch_chip::on_start(bool)
{
    // A repeated start comes through here too, so data bytes not yet committed by a stop are
    // dropped.
    pull_sda(false);
    phase_ = phase::address;
    shift_ = 0;
    bits_ = 0;
    data_n_ = 0;
    out_n_ = 0;
}

void ivch_chip::on_stop()
{
    pull_sda(false);
    // A write takes effect only here and only with both data bytes: 0x34 then 0x12 stores 0x1234,
    // while a transfer cut short changes nothing.
    if (phase_ != phase::ignore && !read_ && data_n_ == 2)
        write_reg(reg_, static_cast<u16>(data_[0] | data_[1] << 8));
    phase_ = phase::idle;
}

void ivch_chip::on_scl_rise(bool sda)
{
    switch (phase_) {
    case phase::address:
    case phase::reg_in:
    case phase::data_in:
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

// The byte in shift_ is complete: acknowledge it and pick what follows.
void ivch_chip::byte_done()
{
    u8 b = shift_;
    switch (phase_) {
    case phase::address:
        // Another chip's address leaves SDA released, which the master sees as no acknowledge, and
        // the rest is ignored until the next start.
        if ((b >> 1) != address_) {
            phase_ = phase::ignore;
            return;
        }
        read_ = b & 1;
        after_ack_ = phase::reg_in;
        break;
    case phase::reg_in:
        reg_ = b;
        after_ack_ = read_ ? phase::data_out : phase::data_in;
        break;
    case phase::data_in:
        // Further bytes are acknowledged but discarded, which keeps the index inside data_.
        if (data_n_ < 2)
            data_[data_n_++] = b;
        after_ack_ = phase::data_in;
        break;
    default:
        return;
    }
    // Pulled low on the fall after the eighth bit and held over the ninth clock; the next fall
    // releases it.
    pull_sda(true);
    phase_ = phase::ack;
}

void ivch_chip::on_scl_fall()
{
    auto send = [this] {
        u16 v = reg(reg_);
        // Low byte first; each later byte is the high one. Register value 0x1234 goes out as 0x34,
        // 0x12.
        shift_ = static_cast<u8>(out_n_ == 0 ? v : v >> 8);
        out_n_++;
        bits_ = 0;
        // A 0 bit pulls the line low and a 1 releases it.
        pull_sda(((shift_ >> 7) & 1) == 0);
    };
    switch (phase_) {
    case phase::address:
    case phase::reg_in:
    case phase::data_in:
        if (bits_ == 8)
            byte_done();
        break;
    case phase::ack:
        pull_sda(false);
        phase_ = after_ack_;
        shift_ = 0;
        bits_ = 0;
        // The first data bit must be out on this same fall, since the master samples it on the
        // next rise.
        if (phase_ == phase::data_out)
            send();
        break;
    case phase::data_out:
        // send() put out bit 7, so seven more falls shift out bits 6 to 0 and the eighth frees SDA
        // for the master's acknowledge.
        if (++bits_ < 8) {
            pull_sda(((shift_ >> (7 - bits_)) & 1) == 0);
        } else {
            pull_sda(false);
            phase_ = phase::master_ack;
        }
        break;
    case phase::master_ack:
        if (!master_acked_) {
            phase_ = phase::ignore;
            break;
        }
        phase_ = phase::data_out;
        send();
        break;
    default:
        break;
    }
}

}  // namespace sim
