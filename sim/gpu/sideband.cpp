#include "sideband.h"

namespace sim::gpu {

namespace {

constexpr u32 iosf_doorbell = 0x182100;
constexpr u32 iosf_data = 0x182104;
constexpr u32 iosf_addr = 0x182108;
constexpr u32 channel_busy = 1u << 0;  // both channels' control words

// IOSF opcodes: memory (DPIO) and register reads and writes.
constexpr u32 iosf_mem_read = 0x00;
constexpr u32 iosf_mem_write = 0x01;
constexpr u32 iosf_reg_read = 0x06;
constexpr u32 iosf_reg_write = 0x07;

constexpr u32 sbi_addr = 0xc6000;
constexpr u32 sbi_data = 0xc6004;
constexpr u32 sbi_ctl = 0xc6008;
constexpr u32 sbi_failed = 1u << 1;

// SBI operations each destination decodes: the clock unit's register
// read/write (6/7) and the PHY unit's (2/3).
struct sbi_ops {
    u32 read, write;
};
constexpr sbi_ops sbi_dest_ops[] = {{0x06, 0x07}, {0x02, 0x03}};

}  // namespace

sideband_units::sideband_units(regfile& regs, const platform& p, std::function<u64()> clock, u64 transfer_ns)
    : regs_(regs), clock_(std::move(clock)), transfer_ns_(transfer_ns)
{
    if (p.fw == fw_layout::vlv)
        build_iosf();
    else if (p.irq != irq_layout::gmch)
        build_sbi();
}

u32 sideband_units::iosf(u32 port, u32 reg) const
{
    auto it = iosf_.find({port, reg});
    return it == iosf_.end() ? 0 : it->second;
}

u32 sideband_units::sbi(u32 dest, u32 reg) const
{
    auto it = sbi_.find({dest, reg});
    return it == sbi_.end() ? 0 : it->second;
}

// Both channels: a write that sets bit 0 of the control register starts a
// transfer (a busy channel ignores the write); the first read of the
// control register after the transfer time completes it, unless the
// channel is stuck. complete() returns the control word's final value.
void sideband_units::add_transfer(u32 ctl, channel& ch, std::function<u32(u32 ctl)> complete)
{
    regs_.on_write(ctl, [this, ctl, &ch](u32, u32 old, u32 written) {
        if (old & channel_busy) {
            regs_.set(ctl, old);
            return;
        }
        if (written & channel_busy)
            ch.done_at = clock_() + transfer_ns_;
    });
    regs_.on_read(ctl, [this, ctl, &ch, complete](u32) {
        u32 word = regs_.get(ctl);
        if (!(word & channel_busy) || ch.stuck || clock_() < ch.done_at)
            return;
        regs_.set(ctl, complete(word));
    });
}

// Doorbell: bits 16-23 opcode, 8-15 port, 4-7 byte enables, 0 busy.
void sideband_units::build_iosf()
{
    regs_.add({.offset = iosf_doorbell, .name = "VLV_IOSF_DOORBELL_REQ"});
    regs_.add({.offset = iosf_data, .name = "VLV_IOSF_DATA"});
    regs_.add({.offset = iosf_addr, .name = "VLV_IOSF_ADDR"});
    add_transfer(iosf_doorbell, iosf_channel_, [this](u32 bell) {
        u32 opcode = (bell >> 16) & 0xff, port = (bell >> 8) & 0xff;
        u32 reg = regs_.get(iosf_addr);
        u32 value = regs_.get(iosf_data);
        if (opcode == iosf_mem_write || opcode == iosf_reg_write) {
            iosf_[{port, reg}] = value;
            if (auto it = iosf_write_hooks_.find(port); it != iosf_write_hooks_.end())
                for (auto& fn : it->second)
                    fn(reg, value);
        } else if (opcode == iosf_mem_read || opcode == iosf_reg_read) {
            if (auto it = iosf_read_hooks_.find(port); it != iosf_read_hooks_.end())
                for (auto& fn : it->second)
                    fn(reg);
            value = iosf(port, reg);
            regs_.set(iosf_data, value);
        }
        log_.push_back({clock_(), port, opcode, reg, value, false});
        return bell & ~channel_busy;
    });
}

// Control: bits 16-19 destination, 8-15 operation, 1 response failed, 0
// busy. The register number sits in bits 16-31 of the address register.
void sideband_units::build_sbi()
{
    regs_.add({.offset = sbi_addr, .name = "SBI_ADDR"});
    regs_.add({.offset = sbi_data, .name = "SBI_DATA"});
    regs_.add({.offset = sbi_ctl, .name = "SBI_CTL_STAT"});
    add_transfer(sbi_ctl, sbi_channel_, [this](u32 ctl) {
        u32 dest = (ctl >> 16) & 0xf, op = (ctl >> 8) & 0xff;
        u32 reg = regs_.get(sbi_addr) >> 16;
        u32 value = regs_.get(sbi_data);
        bool ok = !sbi_fail_ && dest < std::size(sbi_dest_ops);
        if (ok && op == sbi_dest_ops[dest].write) {
            sbi_[{dest, reg}] = value;
        } else if (ok && op == sbi_dest_ops[dest].read) {
            value = sbi(dest, reg);
            regs_.set(sbi_data, value);
        } else {
            ok = false;
        }
        log_.push_back({clock_(), dest, op, reg, value, !ok});
        return (ctl & ~(channel_busy | sbi_failed)) | (ok ? 0 : sbi_failed);
    });
}

}  // namespace sim::gpu
