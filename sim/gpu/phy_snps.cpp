/*
 * Models the lock, output clock and calibration status of five PLLs on a register file. Write
 * hooks on the enable and divider registers judge whether a PLL may lock and pass the answer to
 * its timed state; read hooks bring the lock and calibration bits up to date with the clock. The
 * order of writes matters: CP, DIV and DIV2 come first, then the enable, then the force bit in
 * DIV.
 */
#include "phy_snps.h"

namespace sim::gpu {

namespace {

constexpr u32 snps_cp = 0x0, snps_div = 0x4, snps_fracn1 = 0x8, snps_fracn2 = 0xc, snps_sscen = 0x14,
              snps_sscstep = 0x18, snps_div2 = 0x1c, snps_ref_control = 0x188;
constexpr u32 snps_ref_firmware = 0x18000000;
constexpr u32 snps_enable = 1u << 31, snps_locked = 1u << 30, snps_force = 1u << 31;
constexpr u32 snps_frac_enable = 1u << 31;
constexpr u32 snps_calibration(u32 phy) { return 0x64c00 + 4 * phy; }
constexpr u32 snps_calibrating = 0xfu << 20;
constexpr u32 snps_tx_eq(u32 phy, u32 lane) { return 0x168300 + 0x1000 * phy + 0x10 * lane; }
constexpr u32 snps_tx_req(u32 phy) { return 0x168200 + 0x1000 * phy; }


}  // namespace

// Remembers only whether the dividers were there at the enable, not their values.
struct snps_phys::pll {
    timed_state lock;
    bool sampled = false;      // the dividers were there at the enable
    bool force_early = false;  // the force enable came before the enable
    bool stalled = false;
};

snps_phys::snps_phys(regfile& regs, std::function<u64()> clock, u64 lock_ns, u64 calibration_ns)
    : regs_(regs), clock_(std::move(clock)), lock_ns_(lock_ns), calibration_ns_(calibration_ns), plls_(phys)
{
    for (u32 phy = 0; phy < phys; phy++) {
        u32 b = pll_block(phy);
        static constexpr std::pair<u32, const char*> words[] = {
            {snps_cp, "MPLLB_CP"},         {snps_div, "MPLLB_DIV"},         {snps_fracn1, "MPLLB_FRACN1"},
            {snps_fracn2, "MPLLB_FRACN2"}, {snps_sscen, "MPLLB_SSCEN"},     {snps_sscstep, "MPLLB_SSCSTEP"},
            {snps_div2, "MPLLB_DIV2"},
        };
        for (auto [off, name] : words)
            regs_.add({.offset = b + off, .name = name});
        regs_.add({.offset = b + snps_ref_control, .reset = snps_ref_firmware, .name = "SNPS_PHY_REF_CONTROL"});
        // The force bit can come or go in DIV while the PLL is on, so each write judges the lock
        // again.
        regs_.on_write(b + snps_div, [this, phy](u32, u32, u32) { update(phy); });
        // Bit 30 is kept from software writes; the read hook sets it from the timed lock.
        regs_.add({.offset = enable_reg(phy), .writable = ~snps_locked, .name = "MPLLB_ENABLE"});
        regs_.on_write(enable_reg(phy), [this, phy](u32, u32 old, u32) { enable_written(phy, old); });
        regs_.on_read(enable_reg(phy), [this, phy](u32) {
            regs_.set_bits(enable_reg(phy), snps_locked, plls_[phy].lock.get(clock_()));
        });
        regs_.add({.offset = snps_calibration(phy), .writable = 0, .name = "SNPS_PHY_MISC_CTL0"});
        regs_.on_read(snps_calibration(phy), [this, phy](u32) {
            // The calibration time is compared with the clock itself, so it is a point in time and
            // not a span counted from construction.
            bool busy = plls_[phy].stalled || clock_() < calibration_ns_;
            regs_.set_bits(snps_calibration(phy), snps_calibrating, busy);
        });
        for (u32 lane = 0; lane < 4; lane++)
            regs_.add({.offset = snps_tx_eq(phy, lane), .name = "SNPS_PHY_TX_EQ"});
        regs_.add({.offset = snps_tx_req(phy), .name = "SNPS_PHY_TX_REQ"});
    }
}

// Defined here because the vector's destructor needs the complete pll type.
snps_phys::~snps_phys() = default;

// The enable's rising edge samples the dividers; the falling edge forgets
// them.
void snps_phys::enable_written(u32 phy, u32 old)
{
    pll& p = plls_[phy];
    u32 b = pll_block(phy);
    bool on = regs_.get(enable_reg(phy)) & snps_enable, was = old & snps_enable;
    if (on && !was) {
        u32 div = regs_.get(b + snps_div);
        p.force_early = div & snps_force;
        // A DIV word holding nothing but the force bit counts as unwritten.
        p.sampled = regs_.get(b + snps_cp) && (div & ~snps_force) && regs_.get(b + snps_div2);
    } else if (!on) {
        p.sampled = p.force_early = false;
    }
    update(phy);
}

void snps_phys::update(u32 phy)
{
    bool on = regs_.get(enable_reg(phy)) & snps_enable;
    // An empty blocker also stands for a PLL that is off, so the enable is tested beside it.
    plls_[phy].lock.request(on && lock_blocker(phy).empty(), clock_(), lock_ns_);
}

std::string snps_phys::lock_blocker(u32 phy)
{
    if (phy >= phys || !(regs_.get(enable_reg(phy)) & snps_enable))
        return {};
    const pll& p = plls_[phy];
    if (!p.sampled)
        return "the PLL was enabled before its dividers (CP, DIV, DIV2) were written";
    if (p.force_early)
        return "the force enable was set before the PLL sampled its dividers";
    if (!(regs_.get(pll_block(phy) + snps_div) & snps_force))
        return "the force enable (MPLLB_DIV bit 31) is not set";
    return {};
}

u64 snps_phys::port_clock_khz(u32 phy)
{
    if (phy >= phys || !plls_[phy].lock.get(clock_()))
        return 0;
    u32 b = pll_block(phy);
    u32 div = regs_.get(b + snps_div), div2 = regs_.get(b + snps_div2);
    u32 fracn1 = regs_.get(b + snps_fracn1), fracn2 = regs_.get(b + snps_fracn2);
    // The values 1, 2 and 3 give references of 100000, 50000 and 25000 kHz; 0 would make the shift
    // count below wrap.
    u32 refdiv = reg_bits(div2, 14, 12);
    if (!refdiv)
        return 0;
    u64 ref = 100000u >> (refdiv - 1);
    u64 quot = 0, frac = 0;
    if (fracn1 & snps_frac_enable) {
        u64 den = reg_bits(fracn1, 15, 0);
        quot = reg_bits(fracn2, 15, 0);
        u64 rem = reg_bits(fracn2, 31, 16);
        // The remainder's share, rounded to nearest; a zero denominator adds nothing instead of
        // dividing by zero.
        frac = den ? (den / 2 + ref * rem) / den : 0;
    }
    u64 mult = reg_bits(div2, 11, 1) + 16;
    // The 16 extra bits cancel the multiplier's 16 fraction bits. With reference 100000,
    // multiplier field 38 (54 in all), no fraction and divider field 1, the result is 100000 * 54
    // / (10 * 2) = 270000 kHz.
    u64 divisor = 10ull << (reg_bits(div, 7, 5) + 16);
    return (ref * ((mult << 16) + quot) + frac + divisor / 2) / divisor;
}

void snps_phys::stall_calibration(u32 phy, bool stalled)
{
    if (phy < phys)
        plls_[phy].stalled = stalled;
}

}  // namespace sim::gpu
