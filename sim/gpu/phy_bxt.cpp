/*
 * Models the DDI PHYs of Broxton and Gemini Lake: their power, reset, resistance calibration and
 * lane registers, and the conditions under which a port's PLL can run. The constructor declares
 * the registers and hooks their reads and writes. Writes to the power request and PHY control
 * registers change the state kept per PHY, while status registers are worked out from that state
 * and the machine's clock when they are read. The display clocks ask port_pll_blocker what holds a
 * port's PLL back, and changed tells them when the answer may differ. A PHY has to be powered,
 * then released from reset and calibrated.
 */
#include "phy_bxt.h"

#include "gpu.h"

#include "host/machine.h"

#include <cstdio>

namespace sim::gpu {

// One PHY of the part (outside the unnamed namespace: the PHY records keep
// their row).
struct bxt_phy_row {
    // The start of the PHY's register block, its control register, and its bit in the shared power
    // request register.
    u32 base, ctl, request_bit;
    bool two_channels;
    bool self_calibrating;  // the rcomp PHY
    int ports[2];           // of channels 0 and 1, -1 none
};

namespace {

// A row's place is the PHY's index, which the fault and blocker texts show. Ports count from 0 for
// A, so PHY 0 serves B and C here and PHY 1 serves A.
constexpr bxt_phy_row bxt_phy_rows[] = {
    {0x6c000, 0x64c90, 0x1, true, false, {1, 2}},
    {0x162000, 0x64c80, 0x2, false, true, {0, -1}},
};
// Each PHY has one channel here, and the request bits do not follow the index: PHY 1 has 0x8 and
// PHY 2 has 0x2.
constexpr bxt_phy_row glk_phy_rows[] = {
    {0x6c000, 0x64c90, 0x1, false, false, {1, -1}},
    {0x162000, 0x64c80, 0x8, false, true, {0, -1}},
    {0x163000, 0x64ca0, 0x2, false, false, {2, -1}},
};

constexpr u32 bxtp_release = 1u << 31;
constexpr u32 bxtp_cl_status = 0x0, bxtp_power_good = 1u << 16;
constexpr u32 bxtp_cl1cm_dw9 = 0x24, bxtp_cl1cm_dw10 = 0x28, bxtp_iref_offset = 0xe4u << 8;
constexpr u32 bxtp_cl1cm_dw28 = 0x70, bxtp_dw28_settings = 0xc00003;
constexpr u32 bxtp_cl2cm_dw6 = 0x358, bxtp_cl2_dynamic_pwrdn = 1u << 28;
constexpr u32 bxtp_grc_status = 0x18c, bxtp_grc_done = 1u << 22;
// Both override bits have to be set before a PHY uses the code in its REF_DW6.
constexpr u32 bxtp_ref_dw6 = 0x198, bxtp_ref_dw8 = 0x1a0, bxtp_grc_override = 0x8002;
constexpr u64 bxtp_grc_ns = 50'000;  // the rcomp PHY's calibration after its power is good

// A channel's lane-group registers (write) and their lane copies (read):
// group at 0xc00 + x + 0x200 ch, lane l at 0x400 + x + 0x400 ch + lane_at[l].
constexpr u32 bxtp_group_regs[] = {0x28, 0x30, 0x108, 0x10c, 0x110, 0x114};
// For x = 0x28, channel 1 and lane 2 the group register is 0xc00 + 0x28 + 0x200 = 0xe28 and the
// lane copy is 0x400 + 0x28 + 0x400 + 0x200 = 0xa28.
constexpr u32 bxtp_lane_at[] = {0x0, 0x80, 0x200, 0x280};
// This offset already contains the 0x400 where the lane copies begin, so lane_optim adds only the
// channel and lane steps.
constexpr u32 bxtp_lane_latency = 0x538, bxtp_latency_optim = 1u << 30;

// The port PLL's words in the channel.
constexpr u32 bxtp_ebb4(u32 ch) { return 0x38 + 0x30c * ch; }
// Word 6 of channel 1 is at 0x100 + 0x18 + 0x280 = 0x398. EBB4 has another channel step and is at
// 0x344 there.
constexpr u32 bxtp_pll(u32 n, u32 ch) { return 0x100 + 4 * n + 0x280 * ch; }
constexpr u32 bxtp_port_pll_ctl = 0x46074, bxtp_ref_nonspread = 1u << 27;
constexpr u32 bxtp_10bit_clock = 1u << 13;
constexpr u32 bxtp_port_phy_ctl(u32 port) { return 0x64c00 + 0x10 * port; }
constexpr u32 bxtp_lane_enabled = 1u << 8, bxtp_lane_powerdown_acks = 3u << 9;
constexpr u32 bxtp_ddi_buf_ctl(u32 port) { return 0x64000 + 0x100 * port; }
constexpr u32 bxtp_ddi_buf_enable = 1u << 31;
constexpr u64 bxtp_ref_khz = 100'000, bxtp_vco_min = 4'800'000, bxtp_vco_max = 6'700'000;


}  // namespace

struct bxt_ddi_phys::phy {
    explicit phy(const bxt_phy_row& r) : row(r) {}
    bxt_phy_row row;
    timed_state power;
    // Zero makes a PHY that is powered from the start count as calibrated at once.
    u64 calibrated_at = 0;  // the rcomp PHY's GRC result
    // Kept apart from the control register's bit, because a release written without good power
    // does not take effect.
    bool released = true;
    // The pending scheduler event, 0 when there is none.
    u64 event = 0;
};

bxt_ddi_phys::bxt_ddi_phys(regfile& regs, const platform& p, const gpu_config& c, display_clocks& clocks, machine& m,
                           fault_log& faults)
    : regs_(regs), clocks_(clocks), m_(m), faults_(faults), power_ns_(c.power_well_ns), glk_(p.kind == platform_kind::geminilake)
{
    // Collects the reset value of the power request register so that it agrees with the PHYs being
    // powered from the start: on Gemini Lake 0x1 | 0x8 | 0x2 = 0xb.
    u32 requests = glk_ ? 0 : mipi_io_release;
    if (glk_) {
        for (const bxt_phy_row& r : glk_phy_rows)
            phys_.emplace_back(r);
    } else {
        for (const bxt_phy_row& r : bxt_phy_rows)
            phys_.emplace_back(r);
    }
    // The hooks below keep references into phys_, so all PHYs have to be added before this loop
    // and none afterwards.
    for (phy& ph : phys_) {
        requests |= ph.row.request_bit;
        ph.power.force(true);
        u32 b = ph.row.base;
        regs_.add({.offset = ph.row.ctl, .reset = bxtp_release, .name = "BXT_PHY_CTL_FAMILY"});
        regs_.on_write(ph.row.ctl, [this, &ph](u32, u32 old, u32) { control_written(ph, old); });
        regs_.add({.offset = b + bxtp_cl_status, .writable = 0, .name = "BXT_PORT_CL1CM_DW0"});
        // Power becomes good as time passes, with no register write to mark it, so the bit is
        // refreshed on each read.
        regs_.on_read(b + bxtp_cl_status, [this, &ph, b](u32) {
            regs_.set_bits(b + bxtp_cl_status, bxtp_power_good, ph.power.get(m_.now_ns()));
        });
        regs_.add({.offset = b + bxtp_cl1cm_dw9, .reset = bxtp_iref_offset, .name = "BXT_PORT_CL1CM_DW9"});
        regs_.add({.offset = b + bxtp_cl1cm_dw10, .reset = bxtp_iref_offset, .name = "BXT_PORT_CL1CM_DW10"});
        regs_.add({.offset = b + bxtp_cl1cm_dw28, .reset = bxtp_dw28_settings, .name = "BXT_PORT_CL1CM_DW28"});
        if (ph.row.two_channels)
            regs_.add({.offset = b + bxtp_cl2cm_dw6, .reset = bxtp_cl2_dynamic_pwrdn, .name = "BXT_PORT_CL2CM_DW6"});
        regs_.add({.offset = b + bxtp_grc_status, .writable = 0, .name = "BXT_PORT_REF_DW3"});
        // The multiplication repeats the code in three bytes, so a code of 0x12 would give
        // 0x121212. PHYs that do not calibrate themselves start with the code and its overrides
        // already in place.
        u32 own = ph.row.self_calibrating ? 0 : grc_code * 0x10101u;
        regs_.add({.offset = b + bxtp_ref_dw6, .reset = own, .writable = 0xffffff, .name = "BXT_PORT_REF_DW6"});
        regs_.add({.offset = b + bxtp_ref_dw8, .reset = ph.row.self_calibrating ? 0 : bxtp_grc_override,
                   .name = "BXT_PORT_REF_DW8"});
        if (ph.row.self_calibrating) {
            regs_.on_read(b + bxtp_grc_status, [this, &ph, b](u32) {
                regs_.set_bits(b + bxtp_grc_status, bxtp_grc_done, calibrated(static_cast<u32>(&ph - phys_.data())));
            });
            // The calibrated code appears in the top byte, which writes cannot reach, and reads as
            // 0 until calibration is done. A driver copies it from here into the low three bytes
            // of the other PHYs.
            regs_.on_read(b + bxtp_ref_dw6, [this, &ph, b](u32) {
                bool done = calibrated(static_cast<u32>(&ph - phys_.data()));
                regs_.set(b + bxtp_ref_dw6, (regs_.get(b + bxtp_ref_dw6) & 0xffffff) | (done ? u32(grc_code) << 24 : 0));
            });
        }
        // A write to a lane group reaches the four lanes of the channel.
        for (u32 ch = 0; ch < (ph.row.two_channels ? 2u : 1u); ch++) {
            for (u32 x : bxtp_group_regs) {
                u32 group = b + 0xc00 + x + 0x200 * ch;
                regs_.on_write(group, [this, group, lanes = b + 0x400 + x + 0x400 * ch](u32, u32, u32) {
                    for (u32 at : bxtp_lane_at)
                        regs_.set(lanes + at, regs_.get(group));
                });
            }
            for (u32 off : {bxtp_ebb4(ch), bxtp_pll(6, ch), bxtp_pll(8, ch), bxtp_pll(9, ch), bxtp_pll(10, ch)})
                regs_.on_write(b + off, [this](u32, u32, u32) { changed(); });
        }
    }
    // A port's lane state: on while its DDI buffer is enabled on a powered
    // PHY out of reset, powered down (both acknowledges) otherwise.
    for (u32 port = 0; port < 3; port++) {
        // Worked out at each read, so neither the DDI buffer register nor the PHY state has to
        // update it.
        u32 at = bxtp_port_phy_ctl(port);
        regs_.add({.offset = at, .writable = 0, .name = "BXT_PHY_CTL"});
        regs_.on_read(at, [this, at, port](u32) {
            u32 index = 0, channel = 0;
            bool on = phy_of_port(port, index, channel) && powered(index) && out_of_reset(index) &&
                      (regs_.get(bxtp_ddi_buf_ctl(port)) & bxtp_ddi_buf_enable);
            regs_.set(at, on ? bxtp_lane_enabled : bxtp_lane_powerdown_acks);
        });
    }
    regs_.add({.offset = power_request, .reset = requests, .name = "BXT_P_CR_GT_DISP_PWRON"});
    regs_.on_write(power_request, [this](u32, u32 old, u32) { request_written(old); });
    for (u32 port = 0; port < 3; port++)
        regs_.on_write(bxtp_port_pll_ctl + 4 * port, [this](u32, u32, u32) { changed(); });
    // The clocks keep a callback into this object, so they must not ask once it is gone.
    clocks_.set_port_pll_blocker([this](u32 port) { return port_pll_blocker(port); });
}

// Pending events die with the machine's scheduler, which outlives no GPU.
bxt_ddi_phys::~bxt_ddi_phys() = default;

// index and channel are set only when the result is true. Port 2 gives PHY 0, channel 1 on Broxton
// but PHY 2, channel 0 on Gemini Lake.
bool bxt_ddi_phys::phy_of_port(u32 port, u32& index, u32& channel) const
{
    for (u32 i = 0; i < phys_.size(); i++)
        for (u32 ch = 0; ch < 2; ch++)
            if (phys_[i].row.ports[ch] == static_cast<int>(port)) {
                index = i;
                channel = ch;
                return true;
            }
    return false;
}

bool bxt_ddi_phys::powered(u32 index) { return index < phys_.size() && phys_[index].power.get(m_.now_ns()); }

bool bxt_ddi_phys::out_of_reset(u32 index) { return powered(index) && phys_[index].released; }

// The self-calibrating PHY is done once its time has come. Any other PHY needs both override bits
// and the right code in all three low bytes, which lose_power clears.
bool bxt_ddi_phys::calibrated(u32 index)
{
    if (!powered(index))
        return false;
    const phy& ph = phys_[index];
    if (ph.row.self_calibrating)
        return m_.now_ns() >= ph.calibrated_at;
    u32 b = ph.row.base;
    return (regs_.get(b + bxtp_ref_dw8) & bxtp_grc_override) == bxtp_grc_override &&
           (regs_.get(b + bxtp_ref_dw6) & 0xffffff) == grc_code * 0x10101u;
}

bool bxt_ddi_phys::mipi_io_released() { return !glk_ && (regs_.get(power_request) & mipi_io_release); }

// A request bit that goes on powers the PHY after the delay; one that goes
// off takes its power and its reset release at once.
void bxt_ddi_phys::request_written(u32 old)
{
    u64 now = m_.now_ns();
    u32 v = regs_.get(power_request);
    for (phy& ph : phys_) {
        // Only a bit that changes matters; writing the same request again does not restart the
        // power delay or the calibration.
        bool want = v & ph.row.request_bit, was = old & ph.row.request_bit;
        if (want == was)
            continue;
        if (!want) {
            lose_power(ph);
            continue;
        }
        ph.calibrated_at = ph.power.request(true, now, power_ns_) + bxtp_grc_ns;
        // Losing power leaves an earlier event pending, so a quick off and on would otherwise
        // leave two of them.
        if (ph.event)
            m_.cancel_event(ph.event);
        // No register write marks the end of calibration, so this event is what makes the clocks
        // look at the port PLLs again.
        ph.event = m_.schedule_at(ph.calibrated_at, [this, &ph] {
            ph.event = 0;
            changed();
        });
    }
    changed();
}

// A PHY without power is in reset and forgets its settings and the
// calibration code it was given.
void bxt_ddi_phys::lose_power(phy& ph)
{
    ph.power.force(false);
    // The control register keeps its release bit, so after power returns the driver has to clear
    // that bit and set it again.
    ph.released = false;
    u32 b = ph.row.base;
    for (u32 off : {bxtp_cl1cm_dw9, bxtp_cl1cm_dw10, bxtp_cl1cm_dw28, bxtp_ref_dw6, bxtp_ref_dw8})
        regs_.set(b + off, 0);
    if (ph.row.two_channels)
        regs_.set(b + bxtp_cl2cm_dw6, 0);
}

void bxt_ddi_phys::control_written(phy& ph, u32 old)
{
    bool now_set = regs_.get(ph.row.ctl) & bxtp_release, was = old & bxtp_release;
    // Clearing the bit resets the PHY at once, and only a change from 0 to 1 releases it. A
    // release that came too early is therefore not made good by writing 1 again.
    if (!now_set) {
        ph.released = false;
    } else if (!was) {
        ph.released = ph.power.get(m_.now_ns());
        if (!ph.released)
            faults_.record(m_.now_ns(), fault_kind::out_of_sequence,
                           "DDI PHY " + std::to_string(&ph - phys_.data()) +
                               " taken out of reset before its power was good: it stays in reset");
    }
    changed();
}

void bxt_ddi_phys::changed() { clocks_.port_phys_changed(); }

// Returns the first thing that keeps the port's PLL from running, or an empty string when nothing
// does. The PHY lookup has to come first because index and ch have no value before it succeeds.
std::string bxt_ddi_phys::port_pll_blocker(u32 port)
{
    u32 index, ch;
    if (!phy_of_port(port, index, ch))
        return "no PHY serves the port";
    std::string name = "PHY " + std::to_string(index);
    if (!powered(index))
        return name + " has no power";
    if (!phys_[index].released)
        return name + "'s common lanes are in reset";
    if (!calibrated(index))
        return name + " has no resistance calibration (PHY 1's GRC code is not in its REF_DW6 with REF_DW8's overrides)";
    if (!(regs_.get(bxtp_port_pll_ctl + 4 * port) & bxtp_ref_nonspread))
        return "the PLL has no reference clock selected";
    u32 b = phys_[index].row.base;
    auto reg = [&](u32 n) { return regs_.get(b + bxtp_pll(n, ch)); };
    // M2 is a fixed-point number with 22 fraction bits: the whole part comes from PLL0, and the
    // fraction from PLL2 counts only while bit 16 of PLL3 is set.
    u64 m2 = static_cast<u64>(reg_bits(reg(0), 7, 0)) << 22 | (reg(3) & 0x10000 ? reg(2) & 0x3fffff : 0);
    u32 n = reg_bits(reg(1), 11, 8);
    // With M2 = 32.4 (32 and a fraction of 0x19999a) and N = 1, 100000 * 2 * 32.4 gives 6480000
    // kHz, which is in range. N = 0 gives 0, which avoids the division and fails the range check.
    u64 vco = n ? (bxtp_ref_khz * 2 * m2 / n) >> 22 : 0;
    char text[96];
    if (vco < bxtp_vco_min || vco > bxtp_vco_max) {
        std::snprintf(text, sizeof text, "its VCO (%llu kHz) lies outside 4.8-6.7 GHz",
                      static_cast<unsigned long long>(vco));
        return text;
    }
    u32 pll6 = reg(6);
    if (!reg_bits(pll6, 3, 0) || !reg_bits(pll6, 12, 8) || !reg_bits(pll6, 18, 16))
        return "its loop filter coefficients (PLL6) are not programmed";
    if (!(reg(8) & 0x3ff) || !(reg(9) & 0xe))
        return "its target count or lock threshold (PLL8, PLL9) is not programmed";
    // Bit 27 and all of bits 10 to 13 have to be set; a smaller value in that field is refused.
    if ((reg(10) & 0x8003c00) != 0x8003c00)
        return "its DCO amplitude (PLL10) is not programmed";
    if (!(regs_.get(b + bxtp_ebb4(ch)) & bxtp_10bit_clock))
        return "the 10-bit clock to the port is off (EBB4)";
    return {};
}

// Returns one bit per lane, so 0x5 means lanes 0 and 2 have the latency bit set. The lane
// registers are read one by one because this register is not among those copied from a group
// write.
u32 bxt_ddi_phys::lane_optim(u32 port)
{
    u32 index, ch, mask = 0;
    if (!phy_of_port(port, index, ch))
        return 0;
    for (u32 l = 0; l < 4; l++)
        if (regs_.get(phys_[index].row.base + bxtp_lane_latency + 0x400 * ch + bxtp_lane_at[l]) & bxtp_latency_optim)
            mask |= 1u << l;
    return mask;
}

}  // namespace sim::gpu
