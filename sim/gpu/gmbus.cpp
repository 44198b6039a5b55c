/*
 * Plays a display engine's I2C controller and its GPIO pads in the machine's simulated time. Each
 * pad owns a bus that its GPIO bits and the engine's line master both drive. A GMBUS1 write goes
 * to command, which sets up the cycle and schedules an event; that event and every engine register
 * access call settle, which runs the steps that have come due. A cycle stalls while GMBUS3 is not
 * served, and resume continues it. phase_ decides which calls may act, and next_at_ holds the time
 * of the next step.
 */
#include "gmbus.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

namespace g = gmbus_reg;

constexpr u32 pch_base = 0xc0000;
constexpr u32 vlv_base = 0x180000;
constexpr u32 max_pads = 15;
// Pad register bits: the clock's, and the data line's 8 bits higher.
constexpr u32 dir_mask = 1u << 0;
constexpr u32 dir_out = 1u << 1;
constexpr u32 val_mask = 1u << 2;
constexpr u32 val_out = 1u << 3;
constexpr u32 val_in = 1u << 4;
constexpr u32 pullup_off = 1u << 5;
constexpr u32 data_shift = 8;
constexpr u32 byte_count_mask = 0x1ff;
constexpr u32 override_span = 256;
constexpr u64 half_periods_ns[] = {5'000, 10'000, 1'250, 500};  // 100, 50, 400 kHz, 1 MHz
constexpr u32 irq_hw_rdy = 1u << 0, irq_wait = 1u << 1, irq_idle = 1u << 2;

}  // namespace

pch_kind usual_pch(const platform& p)
{
    auto l = find_display_layout(p);
    return l ? l->pch : pch_kind::none;
}

// Pin tables: pin number and pad (GPIO index). The PCH carries the pins
// from Cannon Point on.
std::vector<gmbus_pin> gmbus_pins(const platform& p, pch_kind pch)
{
    // The comparison depends on the order of pch_kind's enumerators. The PCH tests come before the
    // generation tests because such a PCH decides the pins whatever the platform.
    if (pch >= pch_kind::icp)
        return {{1, 1}, {2, 2}, {3, 3}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}};
    if (pch == pch_kind::cnp)
        return {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    if (p.gen == 9 && p.lp)
        return {{1, 1}, {2, 2}, {3, 3}};
    if (p.gen == 9)
        return {{4, 3}, {5, 4}, {6, 5}};
    if (p.kind == platform_kind::broadwell)
        return {{2, 0}, {4, 3}, {5, 4}, {6, 5}};
    return {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 5}};
}

u32 gmbus_base(const platform& p)
{
    if (p.kind == platform_kind::valleyview || p.kind == platform_kind::cherryview)
        return vlv_base;
    return p.irq == irq_layout::gmch ? 0 : pch_base;
}

u8 default_ddc_pin(const platform& p, pch_kind pch, int port)
{
    if (port < 0 || port > 8)
        return 0;
    // Ports 0 to 2 get pins 1 to 3 and port 3 starts at 9, so port 8 gets 14, the last pin of the
    // matching table in gmbus_pins.
    if (pch >= pch_kind::icp)
        return static_cast<u8>(port < 3 ? port + 1 : 9 + (port - 3));
    if (pch == pch_kind::cnp) {
        constexpr u8 cnp[] = {0, 1, 2, 4, 0, 0, 0, 0, 0};
        return cnp[port];
    }
    if (p.gen == 9 && p.lp) {
        constexpr u8 bxt[] = {0, 1, 2, 0, 0, 0, 0, 0, 0};
        return bxt[port];
    }
    constexpr u8 legacy[] = {0, 5, 4, 6, 0, 0, 0, 0, 0};
    return legacy[port];
}

// Pin 2 counts only when it sits on pad 0; in the tables that put it on pad 2, or leave it out,
// the result is 0.
u8 vga_ddc_pin(const platform& p)
{
    for (auto [pin, pad] : gmbus_pins(p, usual_pch(p)))
        if (pin == 2 && pad == 0)
            return pin;
    return 0;
}

// The bus is declared before the master that refers to it, so the master is destroyed first. The
// register handlers keep a raw pointer to the pad, which therefore has to stay at its address.
struct gmbus_engine::pad {
    u32 index = 0;
    u32 value = 0;  // direction, value out and pull-up bits as written
    std::unique_ptr<i2c_bus> bus;
    int party = -1;
    std::unique_ptr<i2c_line_master> master;
};

gmbus_engine::gmbus_engine(regfile& regs, irq_tree& irq, const platform& p, pch_kind pch, machine& m)
    : regs_(regs), irq_(irq), p_(p), m_(m), base_(gmbus_base(p)),
      burst_(p.gen >= 11 || p.kind == platform_kind::kabylake || p.kind == platform_kind::geminilake),
      pins_(gmbus_pins(p, pch))
{
    build();
}

// The pending event's callback holds this, so it must not fire afterwards. After machine_gone,
// event_ is 0 and the machine is not touched.
gmbus_engine::~gmbus_engine()
{
    if (event_)
        m_.cancel_event(event_);
}

void gmbus_engine::build()
{
    pads_.resize(max_pads);
    for (auto [pin, index] : pins_) {
        if (pads_[index])
            continue;
        auto pd = std::make_unique<pad>();
        pad* raw = pd.get();
        pd->index = index;
        // A step drives a whole byte at once, so the master's time can run ahead of the machine's;
        // the bus takes the later one. The master is made after the bus, hence the null test.
        pd->bus = std::make_unique<i2c_bus>([this, raw] {
            u64 now = m_.now_ns();
            return raw->master ? std::max(now, raw->master->time()) : now;
        });
        pd->party = pd->bus->add_party("GPIO pad");
        // The master's clock is step_time_, not the machine's, so step_time_ is set before a step,
        // and before a START or STOP sent outside one.
        pd->master = std::make_unique<i2c_line_master>(*pd->bus, "GMBUS", i2c_line_master::default_half_period_ns,
                                                       [this] { return step_time_; });
        u32 off = base_ + g::gpio_ctl + 4 * index;
        regs_.add_block(
            off, off, [this, raw](u32) { return gpio_read(*raw); },
            [this, raw](u32, u32 v, u32 bytes) { gpio_write(*raw, v, bytes); },
            [index = index](u32) { return "GPIO_CTL" + std::to_string(index); });
        pads_[index] = std::move(pd);
    }
    regs_.add_block(
        base_ + g::gmbus0, base_ + g::gmbus5, [this](u32 off) { return read(off - base_); },
        [this](u32 off, u32 v, u32 bytes) { write(off - base_, v, bytes); },
        [this](u32 off) { return "GMBUS" + std::to_string((off - base_ - g::gmbus0) / 4); });
}

gmbus_engine::pad* gmbus_engine::pad_of_pin(u32 pin)
{
    for (auto [p, index] : pins_)
        if (p == pin)
            return pads_[index].get();
    return nullptr;
}

i2c_bus* gmbus_engine::bus(u32 pin)
{
    pad* p = pad_of_pin(pin);
    return p ? p->bus.get() : nullptr;
}

// ---------------------------------------------------------------------------
// GPIO pads.

u32 gmbus_engine::gpio_read(pad& p)
{
    // The stored value holds no mask or input bits. The inputs come from the wire, where a device
    // may hold low a line that the pad releases.
    u32 v = p.value;
    if (p.bus->get(i2c_line::scl))
        v |= val_in;
    if (p.bus->get(i2c_line::sda))
        v |= val_in << data_shift;
    return v;
}

void gmbus_engine::gpio_write(pad& p, u32 v, u32 bytes)
{
    // A bit clear in bytes is not being written. Dropping it here also drops its mask bit, so a
    // write to the low byte alone leaves the data line's settings as they were.
    v &= bytes;
    for (u32 shift : {0u, data_shift}) {
        auto take = [&p, v](u32 bits) { p.value = (p.value & ~bits) | (v & bits); };
        if (bytes & (pullup_off << shift))
            take(pullup_off << shift);
        if (v & (dir_mask << shift))
            take(dir_out << shift);
        if (v & (val_mask << shift))
            take(val_out << shift);
        // With value 0 stored, writing 0x3 turns the clock to out and pulls it low; writing 0x1
        // turns it back and releases it. Out with value 1 releases it too.
        bool low = (p.value & (dir_out << shift)) && !(p.value & (val_out << shift));
        p.bus->set(p.party, shift ? i2c_line::sda : i2c_line::scl, !low);
    }
}

// ---------------------------------------------------------------------------
// The engine.

u32 gmbus_engine::status() const
{
    return (in_use_ ? g::in_use : 0) | (wait_phase_ ? g::hw_wait_phase : 0) | (hw_rdy_ ? g::hw_rdy : 0) |
           (nak_ ? g::satoer : 0) | (active_ ? g::active : 0);
}

u32 gmbus_engine::read(u32 offset)
{
    u64 now = m_.now_ns();
    settle(now);
    switch (offset) {
    case g::gmbus0:
        return gmbus0_;
    case g::gmbus1:
        return gmbus1_;
    case g::gmbus2: {
        // The status is taken before the flag is set, so the first reader sees in-use clear and
        // later readers see it set until the bit is written.
        u32 v = status();
        in_use_ = true;
        return v;
    }
    case g::gmbus3: {
        u32 v = data_;
        if (reading_ && data_full_) {
            data_full_ = false;
            hw_rdy_ = false;
            // publish may end the cycle with a STOP, which needs this time. It runs before resume
            // because it empties the gathered word; a step that finds four bytes still gathered
            // would stall again.
            step_time_ = std::max(now, next_at_);
            publish();
            resume(now);
        }
        return v;
    }
    case g::gmbus4:
        return gmbus4_;
    case g::gmbus5:
        return gmbus5_;
    default:
        return 0;
    }
}

void gmbus_engine::write(u32 offset, u32 v, u32 bytes)
{
    u64 now = m_.now_ns();
    settle(now);
    auto merge = [v, bytes](u32& r) { r = (r & ~bytes) | (v & bytes); };
    switch (offset) {
    case g::gmbus0: {
        const u32 pin = gmbus0_ & g::pin_mask;
        merge(gmbus0_);
        if (phase_ == phase::hung && (gmbus0_ & g::pin_mask) != pin) {
            // The engine is cut off the pin: the lines go free.
            cur_->master->reset();
            phase_ = phase::idle;
            active_ = false;
        }
        break;
    }
    case g::gmbus1:
        merge(gmbus1_);
        command(gmbus1_, now);
        break;
    case g::gmbus2:
        if (v & bytes & g::in_use)
            in_use_ = false;
        break;
    case g::gmbus3:
        // The word is stored whatever the direction, because the first bytes of a write are loaded
        // before GMBUS1 starts it, and command takes them from here.
        merge(data_);
        if (!reading_) {
            data_full_ = true;
            hw_rdy_ = false;
            resume(now);
        }
        break;
    case g::gmbus4:
        merge(gmbus4_);
        break;
    case g::gmbus5:
        merge(gmbus5_);
        break;
    default:
        break;
    }
    signal();
}

void gmbus_engine::command(u32 v, u64 now)
{
    // Tested first, so this bit wins over software ready in the same write. An event still pending
    // finds the phase idle and runs no step.
    if (v & g::sw_clr_int) {
        // A reset: the cycle ends where it is, the status clears.
        if (cur_ && cur_->master->active()) {
            step_time_ = now;
            cur_->master->stop();
        }
        phase_ = phase::idle;
        hw_rdy_ = nak_ = wait_phase_ = active_ = false;
        data_full_ = false;
        rd_n_ = 0;
        return;
    }
    // A command is taken only when idle or in a wait phase. An ignored one is already merged into
    // gmbus1_, though, and end_cycle reads its STOP and WAIT bits from there.
    if (!(v & g::sw_rdy) || phase_ == phase::run || phase_ == phase::stall || phase_ == phase::hung)
        return;
    u32 count = (v >> 16) & byte_count_mask;
    bool index = v & g::cycle_index || (gmbus5_ & g::index_enable);
    // A STOP with no bytes and no index, such as 0x48000000 after a wait phase, only releases the
    // bus and sends no address.
    if (phase_ == phase::wait && count == 0 && !index && (v & g::cycle_stop)) {
        step_time_ = std::max(now, next_at_);
        cur_->master->stop();
        next_at_ = cur_->master->time();
        wait_phase_ = active_ = false;
        phase_ = phase::idle;
        return;
    }
    pad* p = pad_of_pin(gmbus0_ & g::pin_mask);
    if (!p) {
        nak_ = true;  // nothing answers on a pin without lines
        return;
    }
    if (cur_ && cur_ != p && cur_->master->active())
        cur_->master->reset();
    cur_ = p;
    cur_->master->set_half_period(half_periods_ns[(gmbus0_ >> g::rate_shift) & 3]);
    // Counted down only here, so a bare STOP or a pin without lines uses up no hang. No event is
    // scheduled, and settle runs no step in this phase.
    if (hang_left_) {
        hang_left_--;
        step_time_ = std::max(now, next_at_);
        cur_->master->start();
        hw_rdy_ = nak_ = wait_phase_ = data_full_ = false;
        active_ = true;
        phase_ = phase::hung;
        return;
    }
    reading_ = v & 1;
    address_ = (v >> 1) & 0x7f;
    done_ = 0;
    terminal_ = count;
    addressed_ = false;
    rd_word_ = rd_n_ = 0;
    shift_len_ = shift_pos_ = 0;
    if (!reading_) {
        // The first four bytes go to the shifter at once, so that GMBUS3
        // can take the next four.
        shift_len_ = std::min<u32>(4, count);
        // The low byte goes first: 0x44332211 sends 0x11, then 0x22.
        for (u32 i = 0; i < shift_len_; i++)
            shift_[i] = (data_ >> (8 * i)) & 0xff;
        hw_rdy_ = true;  // GMBUS3 is free for the next bytes
    } else {
        hw_rdy_ = false;
    }
    data_full_ = false;
    wait_phase_ = false;
    active_ = true;
    phase_ = phase::run;
    next_at_ = std::max(now, next_at_);
    schedule();
}

void gmbus_engine::settle(u64 now)
{
    // A late call catches up: the steps due by now run in order, each at its own next_at_ rather
    // than at now.
    while (phase_ == phase::run && next_at_ <= now)
        step();
    schedule();
    signal();
}

void gmbus_engine::resume(u64 now)
{
    if (phase_ != phase::stall)
        return;
    phase_ = phase::run;
    // Time spent stalled is not made up: the next byte starts no earlier than the access that
    // ended the stall.
    next_at_ = std::max(next_at_, now);
    settle(now);
}

void gmbus_engine::schedule()
{
    if (event_) {
        m_.cancel_event(event_);
        event_ = 0;
    }
    if (phase_ != phase::run)
        return;
    event_ = m_.schedule_at(next_at_, [this] {
        // The event has fired, so its handle is dropped before settle reaches schedule, which
        // would otherwise cancel it.
        event_ = 0;
        settle(m_.now_ns());
    });
}

// One step of the cycle: the address phase, or one byte.
void gmbus_engine::step()
{
    i2c_line_master& m = *cur_->master;
    step_time_ = next_at_;
    if (!addressed_) {
        m.start();
        bool ok;
        u32 command_index = gmbus1_ & g::cycle_index;
        if (command_index || (gmbus5_ & g::index_enable)) {
            // The index goes out as a write even for a read, which then turns round with a
            // repeated START. The two bytes of GMBUS5 take precedence over the one in GMBUS1 and
            // go high byte first: 0x80000150 sends 0x01, 0x50.
            ok = m.address(address_, false);
            if (ok && (gmbus5_ & g::index_enable))
                ok = m.write(static_cast<u8>(gmbus5_ >> 8)) && m.write(static_cast<u8>(gmbus5_));
            else if (ok)
                ok = m.write(static_cast<u8>(gmbus1_ >> 8));
            if (ok && reading_) {
                m.start();
                ok = m.address(address_, true);
            }
        } else {
            ok = m.address(address_, reading_);
        }
        next_at_ = m.time();
        if (!ok)
            return refused();
        addressed_ = true;
        if (terminal_ == 0)
            end_cycle();
        return;
    }
    if (!reading_) {
        if (shift_pos_ == shift_len_) {
            if (!data_full_) {
                phase_ = phase::stall;  // the driver has not given the next bytes
                return;
            }
            // A count of 6 takes 4 bytes at the start and min(4, 6 - 4) = 2 here.
            shift_len_ = std::min<u32>(4, terminal_ - done_);
            for (u32 i = 0; i < shift_len_; i++)
                shift_[i] = (data_ >> (8 * i)) & 0xff;
            shift_pos_ = 0;
            data_full_ = false;
            hw_rdy_ = true;
        }
        bool ok = m.write(static_cast<u8>(shift_[shift_pos_++]));
        next_at_ = m.time();
        if (!ok)
            return refused();
        if (++done_ == terminal_)
            end_cycle();
        return;
    }
    if (rd_n_ == 4) {
        phase_ = phase::stall;  // both the data register and the shifter are full
        return;
    }
    bool last = done_ + 1 == terminal_;
    // The override is looked at on the last byte of each block. While it is set, that byte is
    // acknowledged and a count of 256 grows to 512; once it is clear, the block in progress ends
    // the read.
    bool extend = last && (gmbus0_ & g::byte_count_override) && burst_;
    u8 b = m.read(!last || extend);
    next_at_ = m.time();
    rd_word_ |= static_cast<u32>(b) << (8 * rd_n_++);
    done_++;
    if (extend)
        terminal_ += override_span;
    if (rd_n_ == 4 || done_ == terminal_)
        publish();
    if (done_ != terminal_)
        return;
    // If publish took the last bytes it has already ended the cycle, and end_cycle returns at its
    // phase check.
    if (rd_n_ == 0)
        end_cycle();
    else
        phase_ = phase::stall;  // the last bytes wait for the data register
}

// A gathered word goes to GMBUS3 once the driver took the previous one.
void gmbus_engine::publish()
{
    // A partial word moves only as the last one: a count of 6 gives four bytes, then two in the
    // low half.
    if (data_full_ || rd_n_ == 0 || (rd_n_ < 4 && done_ != terminal_))
        return;
    data_ = rd_word_;
    data_full_ = true;
    hw_rdy_ = true;
    rd_word_ = rd_n_ = 0;
    if (phase_ != phase::idle && done_ == terminal_ && addressed_)
        end_cycle();
}

void gmbus_engine::end_cycle()
{
    if (phase_ == phase::wait || phase_ == phase::idle)
        return;
    i2c_line_master& m = *cur_->master;
    if (gmbus1_ & g::cycle_stop) {
        m.stop();
        next_at_ = m.time();
        active_ = false;
        phase_ = phase::idle;
    } else {
        // Without the STOP bit the bus stays held and active_ stays set even if WAIT was not asked
        // for; that bit only decides whether the wait status shows.
        wait_phase_ = (gmbus1_ & g::cycle_wait) != 0;
        phase_ = phase::wait;
    }
}

// STOP goes out whatever GMBUS1 asks for. Clearing active_ makes the idle condition true, so a
// driver that enabled that interrupt is woken by a refusal as well.
void gmbus_engine::refused()
{
    i2c_line_master& m = *cur_->master;
    m.stop();
    next_at_ = m.time();
    nak_ = true;
    hw_rdy_ = false;
    active_ = false;
    phase_ = phase::idle;
}

// Interrupts on the rising edge of an enabled condition.
void gmbus_engine::signal()
{
    u32 now = (hw_rdy_ ? irq_hw_rdy : 0) | (wait_phase_ ? irq_wait : 0) | (!active_ ? irq_idle : 0);
    // signalled_ records conditions even while they are disabled, so enabling one that already
    // holds raises nothing; it has to fall and rise again.
    u32 rising = now & ~signalled_ & gmbus4_;
    signalled_ = now;
    if (rising)
        irq_.raise(irq_tree::event::gmbus, 0);
}

}  // namespace sim::gpu
