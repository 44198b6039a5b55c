/*
 * Tracks which display PHYs have power and a released common lane, and derives the lane and status
 * registers from that. Control writes go through release_written and power changes through
 * wells_changed; both keep released_, which together with the power wells decides whether a common
 * lane runs. Status values are worked out when they are read, from the wells and the override
 * bits, so no stored copy has to follow each change. The wells must be on before a release is
 * written.
 */
#include "phy_vlv.h"

#include "punit.h"
#include "sideband.h"

namespace sim::gpu {

namespace {

constexpr u32 dpio_port_vlv = 0x12;  // CHERRYVIEW: PHY 1
constexpr u32 dpio_port_chv_phy0 = 0x1a;
constexpr u32 dpio_common_release = 1u << 0;
// Bits 0 and 1 start set, in step with released_, which starts true for both PHYs.
constexpr u32 chv_phy_control_reset = 0x050007fc | 0x3;  // both PHYs out of reset
constexpr u32 chv_ovrd_enable_shift = 27;
constexpr u32 chv_ovrd_lanes_shift = 11;
constexpr u32 chv_pipe_b_dpll = 0x186018;
constexpr u32 chv_vco_enable = 1u << 31;

// The common lanes' DW0 of channel 0 and DW6 of channel 1, where their data
// lanes' power down shows.
constexpr u32 chv_cmn_dw0_ch0 = 0x8100;
constexpr u32 chv_cmn_dw6_ch1 = 0x8098;
constexpr u32 chv_lane_down_shift[2] = {18, 29};

// The status register's bits.
constexpr u32 chv_powergood[2] = {1u << 31, 1u << 30};
struct chv_ldo_bits {
    u32 lanes01, lanes23;
};
constexpr chv_ldo_bits chv_spline_ldo[3] = {{0x100, 0x80}, {0x20, 0x10}, {0x4, 0x2}};  // PHY 0 ch 0, ch 1, PHY 1 ch 0
constexpr u32 chv_cmn_ldo_phy0_ch0 = 0x40, chv_cmn_ldo_phy0_ch1 = 0x8, chv_cmn_ldo_phy1 = 0x1;

constexpr u32 dpio_all_lanes = 0xf;

}  // namespace

vlv_dpio_phy::vlv_dpio_phy(regfile& regs, sideband_units& sideband, vlv_punit& punit, const platform& p,
                           fault_log& faults, std::function<u64()> clock)
    : regs_(regs), sideband_(sideband), punit_(punit), faults_(faults), clock_(std::move(clock)), chv_(p.kind == platform_kind::cherryview)
{
    if (!chv_) {
        regs_.add({.offset = dpio_ctl, .reset = dpio_common_release, .name = "DPIO_CTL"});
        // The old value goes along because only a change from clear to set counts as a release.
        regs_.on_write(dpio_ctl, [this](u32, u32 old, u32) {
            release_written(0, regs_.get(dpio_ctl) & dpio_common_release, old & dpio_common_release);
        });
    } else {
        regs_.add({.offset = chv_phy_control, .reset = chv_phy_control_reset, .name = "DISPLAY_PHY_CONTROL"});
        regs_.on_write(chv_phy_control, [this](u32, u32 old, u32) {
            u32 v = regs_.get(chv_phy_control);
            // One write can release both PHYs, so each bit is compared with its own old value.
            for (u32 phy = 0; phy < 2; phy++)
                release_written(phy, v & (1u << phy), old & (1u << phy));
        });
        regs_.add({.offset = chv_phy_status, .writable = 0, .name = "DISPLAY_PHY_STATUS"});
        regs_.on_read(chv_phy_status, [this](u32) { regs_.set(chv_phy_status, chv_status()); });
        regs_.add({.offset = chv_port_d_lanes, .writable = ~dpio_all_lanes, .name = "CHV_PORT_D_LANES"});
        regs_.on_read(chv_port_d_lanes, [this](u32) {
            // Only the low four bits are replaced; the rest of the register keeps what software
            // wrote.
            regs_.set(chv_port_d_lanes, (regs_.get(chv_port_d_lanes) & ~dpio_all_lanes) | lanes_ready(3));
        });
        sideband_.on_iosf_read(dpio_port_chv_phy0, [this](u32 reg) {
            if (reg == chv_cmn_dw0_ch0 || reg == chv_cmn_dw6_ch1) {
                u32 ch = reg == chv_cmn_dw0_ch0 ? 0 : 1;
                // Clears the two reported bits before the new field goes in, leaving the other
                // bits of the word alone.
                u32 v = sideband_.iosf(dpio_port_chv_phy0, reg) & ~(3u << chv_lane_down_shift[ch]);
                sideband_.set_iosf(dpio_port_chv_phy0, reg, v | lane_down_field(0, ch) << chv_lane_down_shift[ch]);
            }
        });
        // PHY 1 has channel 0 only, so DW0 is the one word to refresh here.
        sideband_.on_iosf_read(dpio_port_vlv, [this](u32 reg) {
            if (reg == chv_cmn_dw0_ch0) {
                u32 v = sideband_.iosf(dpio_port_vlv, reg) & ~(3u << chv_lane_down_shift[0]);
                sideband_.set_iosf(dpio_port_vlv, reg, v | lane_down_field(1, 0) << chv_lane_down_shift[0]);
            }
        });
    }
    punit_.on_change([this] { wells_changed(); });
}

vlv_dpio_phy::~vlv_dpio_phy() = default;

bool vlv_dpio_phy::powered(u32 phy)
{
    if (phy == 0)
        return punit_.well_on(vlv_punit::dpio_common_bc);
    // On VALLEYVIEW PHY 1 is never powered, whatever released_[1] says.
    return chv_ && phy == 1 && punit_.well_on(vlv_punit::dpio_common_d);
}

// A release written while the PHY has no power does not reach the lane.
// Clearing the bit again does not stop a running lane: the lane returns to
// reset when its power goes.
void vlv_dpio_phy::release_written(u32 phy, bool released, bool was)
{
    // A failed release leaves the register bit set, so writing it set again does nothing: software
    // has to clear the bit and set it once more with the power on.
    if (!released || was)
        return;
    released_[phy] = powered(phy);
    if (!released_[phy])
        faults_.record(clock_(), fault_kind::out_of_sequence,
                       "DPIO PHY " + std::to_string(phy) + "'s common lane released without its power: it stays in reset");
}

// A PHY that loses its power is in reset again when it returns.
void vlv_dpio_phy::wells_changed()
{
    for (u32 phy = 0; phy < (chv_ ? 2u : 1u); phy++)
        if (!powered(phy))
            released_[phy] = false;
}

// The range check comes first because released_ has two entries.
bool vlv_dpio_phy::common_lane_up(u32 phy) { return phy < 2 && powered(phy) && released_[phy]; }

std::string vlv_dpio_phy::pll_blocker(u32 pipe)
{
    u32 phy = chv_ && pipe == 2 ? 1 : 0;
    std::string name = chv_ ? "PHY " + std::to_string(phy) : std::string("the DPIO PHY");
    // Power is tested before reset because losing the power also clears released_, and the missing
    // power is then the cause worth naming.
    if (!powered(phy))
        return name + " has no power (its DPIO common well is off)";
    if (!released_[phy])
        return name + "'s common lane is held in reset";
    return {};
}

// The four lane bits of a channel that are up. Channels are numbered n = 2 * phy + channel: PHY 1
// channel 0 is n = 2, with its enable at bit 29 and its lanes at bits 22:19. If bit 29 is set and
// the lanes hold 0x3, the result is 0x3; with bit 29 clear it is 0xf.
u32 vlv_dpio_phy::channel_lanes_on(u32 phy, u32 channel)
{
    u32 v = regs_.get(chv_phy_control);
    u32 n = 2 * phy + channel;
    if (!(v & (1u << (chv_ovrd_enable_shift + n))))
        return dpio_all_lanes;
    return (v >> (chv_ovrd_lanes_shift + 4 * n)) & dpio_all_lanes;
}

// Turns the override bits into the two-bit power down report: 0xf gives 3, 0x3 gives 1 and 0 gives
// 0. An override that is not enabled counts as 0xf.
u32 vlv_dpio_phy::lane_down_field(u32 phy, u32 channel)
{
    u32 v = regs_.get(chv_phy_control);
    u32 n = 2 * phy + channel;
    u32 down = v & (1u << (chv_ovrd_enable_shift + n)) ? (v >> (chv_ovrd_lanes_shift + 4 * n)) & dpio_all_lanes : dpio_all_lanes;
    return (down == dpio_all_lanes ? 2u : 0u) | (down ? 1u : 0u);
}

// Both PHYs powered, no override enabled and pipe B's PLL off give 0xc00001ff. The common-lane
// reset plays no part in this value.
u32 vlv_dpio_phy::chv_status()
{
    u32 s = 0;
    // An LDO feeds a pair of lanes and shows only when both are up: lanes 0x7 on PHY 0 channel 0
    // give 0x100 without 0x80.
    auto pairs = [](u32 lanes, const chv_ldo_bits& b) {
        return ((lanes & 0x3) == 0x3 ? b.lanes01 : 0) | ((lanes & 0xc) == 0xc ? b.lanes23 : 0);
    };
    if (powered(0)) {
        s |= chv_powergood[0];
        u32 ch0 = channel_lanes_on(0, 0), ch1 = channel_lanes_on(0, 1);
        // The first channel's common LDO needs all lanes of both channels, the second's only its
        // own.
        if (ch0 == dpio_all_lanes && ch1 == dpio_all_lanes)
            s |= chv_cmn_ldo_phy0_ch0;
        if (ch1 == dpio_all_lanes && !(regs_.get(chv_pipe_b_dpll) & chv_vco_enable))
            s |= chv_cmn_ldo_phy0_ch1;
        s |= pairs(ch0, chv_spline_ldo[0]) | pairs(ch1, chv_spline_ldo[1]);
    }
    if (powered(1)) {
        s |= chv_powergood[1];
        u32 ch = channel_lanes_on(1, 0);
        if (ch == dpio_all_lanes)
            s |= chv_cmn_ldo_phy1;
        s |= pairs(ch, chv_spline_ldo[2]);
    }
    return s;
}

u32 vlv_dpio_phy::lanes_ready(u32 port)
{
    // Ports outside the platform's range have no lanes; the check also keeps port - 1 from
    // wrapping for port 0.
    if (port < 1 || port > (chv_ ? 3u : 2u))
        return 0;
    if (!chv_) {
        if (!common_lane_up(0))
            return 0;
        // Each port has two TX wells, the first for lanes 0 and 1, the next for lanes 2 and 3.
        // Port C starts two wells after port B; with only its first well on it reports 0x3.
        u32 first = vlv_punit::dpio_tx_first + 2 * (port - 1);
        return (punit_.well_on(first) ? 0x3u : 0u) | (punit_.well_on(first + 1) ? 0xcu : 0u);
    }
    u32 phy = port == 3 ? 1 : 0, ch = port == 2 ? 1 : 0;
    return common_lane_up(phy) ? channel_lanes_on(phy, ch) : 0;
}

}  // namespace sim::gpu
