#include "sideband.h"

namespace sim::gpu {

namespace {

constexpr u32 iosf_doorbell = 0x182100;
constexpr u32 iosf_data = 0x182104;
constexpr u32 iosf_addr = 0x182108;
constexpr u32 iosf_busy = 1u << 0;

// IOSF opcodes: memory (DPIO) and register reads and writes.
constexpr u32 iosf_mem_read = 0x00;
constexpr u32 iosf_mem_write = 0x01;
constexpr u32 iosf_reg_read = 0x06;
constexpr u32 iosf_reg_write = 0x07;

constexpr u32 sbi_addr = 0xc6000;
constexpr u32 sbi_data = 0xc6004;
constexpr u32 sbi_ctl = 0xc6008;
constexpr u32 sbi_busy = 1u << 0;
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

// Doorbell: bits 16-23 opcode, 8-15 port, 4-7 byte enables, 0 busy. The
// unit answers when the doorbell is read after the transfer time.
void sideband_units::build_iosf()
{
    regs_.add({.offset = iosf_doorbell, .name = "VLV_IOSF_DOORBELL_REQ"});
    regs_.add({.offset = iosf_data, .name = "VLV_IOSF_DATA"});
    regs_.add({.offset = iosf_addr, .name = "VLV_IOSF_ADDR"});
    regs_.on_write(iosf_doorbell, [this](u32, u32 old, u32 written) {
        if (old & iosf_busy) {
            regs_.set(iosf_doorbell, old);  // a busy channel ignores the doorbell
            return;
        }
        if (written & iosf_busy)
            iosf_done_at_ = clock_() + transfer_ns_;
    });
    regs_.on_read(iosf_doorbell, [this](u32) {
        u32 bell = regs_.get(iosf_doorbell);
        if (!(bell & iosf_busy) || iosf_stuck_ || clock_() < iosf_done_at_)
            return;
        u32 opcode = (bell >> 16) & 0xff, port = (bell >> 8) & 0xff;
        u32 reg = regs_.get(iosf_addr);
        u32 value = regs_.get(iosf_data);
        if (opcode == iosf_mem_write || opcode == iosf_reg_write) {
            iosf_[{port, reg}] = value;
        } else if (opcode == iosf_mem_read || opcode == iosf_reg_read) {
            value = iosf(port, reg);
            regs_.set(iosf_data, value);
        }
        log_.push_back({clock_(), port, opcode, reg, value, false});
        regs_.set(iosf_doorbell, bell & ~iosf_busy);
    });
}

// Control: bits 16-19 destination, 8-15 operation, 1 response failed, 0
// busy. The register number sits in bits 16-31 of the address register.
void sideband_units::build_sbi()
{
    regs_.add({.offset = sbi_addr, .name = "SBI_ADDR"});
    regs_.add({.offset = sbi_data, .name = "SBI_DATA"});
    regs_.add({.offset = sbi_ctl, .name = "SBI_CTL_STAT"});
    regs_.on_write(sbi_ctl, [this](u32, u32 old, u32 written) {
        if (old & sbi_busy) {
            regs_.set(sbi_ctl, old);
            return;
        }
        if (written & sbi_busy)
            sbi_done_at_ = clock_() + transfer_ns_;
    });
    regs_.on_read(sbi_ctl, [this](u32) {
        u32 ctl = regs_.get(sbi_ctl);
        if (!(ctl & sbi_busy) || sbi_stuck_ || clock_() < sbi_done_at_)
            return;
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
        regs_.set(sbi_ctl, (ctl & ~(sbi_busy | sbi_failed)) | (ok ? 0 : sbi_failed));
    });
}

}  // namespace sim::gpu
