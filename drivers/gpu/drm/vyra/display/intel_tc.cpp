// Type-C ports: TC cold, the FIA's live status, lanes and PHY ownership,
// connecting and disconnecting the PHY, and the port's mode with its lock.
#include "drivers/gpu/drm/vyra/display/intel_tc.h"

#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_tc_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// Decides which of three modes a Type-C port runs in (Thunderbolt, DP alternate or legacy) and
// takes or hands back the PHY to match. Modes are small integers that index this table and number
// the bits of the live-status masks, so the highest live bit picks the mode. After setup the mode
// and the link count change under tc_lock. intel_tc_port_lock resyncs the mode with the hardware
// on the way in, but leaves it alone while links are counted. FIA reads need TC cold blocked
// first, as a cold FIA returns all ones.
constexpr const char* tc_mode_names[] = {"tbt-alt", "dp-alt", "legacy"};

vyra_device* tc_dev(const digital_port* dig_port) { return to_vyra_device(dig_port->encoder.base.dev); }
bool tc_is_adlp(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_ALDERLAKE_P); }
u32 tc_fia(const digital_port* dig_port) { return static_cast<u32>(dig_port->tc_phy_fia); }
u32 tc_fia_idx(const digital_port* dig_port) { return dig_port->tc_phy_fia_idx; }
u32 tc_port_index(const digital_port* dig_port)
{
    return static_cast<u32>(intel_tc_port_of_port(tc_dev(dig_port), dig_port->encoder.port));
}
constexpr u32 tc_mode_bit(int mode) { return 1u << mode; }
// The highest mode of a live-status mask that is not empty.
int tc_highest_mode(u32 live_mask) { return 31 - __builtin_clz(live_mask); }

// ---------------------------------------------------------------------------
// TC cold.

// Display version 11 keeps a Type-C port that is not legacy out of TC cold
// by itself.
bool tc_cold_self_blocked(const digital_port* dig_port)
{
    return DISPLAY_VER(tc_dev(dig_port)) == 11 && !dig_port->tc_legacy_port;
}

// Names what must be powered to keep the port out of TC cold. The condition for the AUX domain
// must agree with tc_cold_requires_aux_power, by which tc_port_reset_mode decides whether a
// powered AUX domain is to be expected.
power_domain tc_cold_power_domain(const digital_port* dig_port)
{
    const vyra_device* dev = tc_dev(dig_port);
    if ((DISPLAY_VER(dev) == 11 && dig_port->tc_legacy_port) || tc_is_adlp(dev))
        return intel_aux_ch_power_domain(static_cast<aux_ch>(dig_port->aux_channel));
    return power_domain::TC_COLD_OFF;
}

// A block of TC cold: the reference and the domain it was taken on. The
// release uses that domain, as the live status may flip the legacy flag
// (and so the domain the port would pick now) while the block is held.
struct tc_cold_ref {
    power_domain domain;
    intel_wakeref_t wakeref;  // 0: nothing held
};

// The domain is picked once, so the acquire and the stored reference name the same one. A
// self-blocked port gets wakeref 0, which tc_cold_unblock takes as nothing to release.
tc_cold_ref tc_cold_block(digital_port* dig_port)
{
    if (tc_cold_self_blocked(dig_port))
        return {power_domain::TC_COLD_OFF, 0};
    const power_domain domain = tc_cold_power_domain(dig_port);
    return {domain, intel_display_power_acquire(tc_dev(dig_port), domain)};
}

void tc_cold_unblock(digital_port* dig_port, tc_cold_ref ref)
{
    if (ref.wakeref)
        intel_display_power_release_deferred(tc_dev(dig_port), ref.domain, ref.wakeref);
}

// Checks that a block is already in force without taking one, and only warns. A self-blocked port
// has no power domain to look at, hence the early return.
void tc_cold_assert_blocked(digital_port* dig_port)
{
    if (tc_cold_self_blocked(dig_port))
        return;
    vyra_device* dev = tc_dev(dig_port);
    const bool enabled = intel_display_power_domain_is_on(dev, tc_cold_power_domain(dig_port));
    vyra_warn_on(dev, !enabled, "drm_WARN_ON(!enabled)");
}

// ---------------------------------------------------------------------------
// Live status, PHY status and ownership.

// A legacy connector's sink shows on the port's line of the south
// display's live status.
u32 tc_legacy_live(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    const u32* pin_bits = dev->hotplug.pch_hpd_bits;
    const int pin = dig_port->encoder.hpd_pin;
    // Without a pin table, or with a pin outside 1 to HPD_NUM_PINS - 1, the port counts as having
    // no legacy sink. The check also keeps the index below within range.
    if (!pin_bits || pin <= 0 || pin >= HPD_NUM_PINS)
        return 0;
    return intel_de_read(dev, SDEISR) & pin_bits[pin] ? tc_mode_bit(TC_PORT_LEGACY) : 0;
}

// The modes the legacy flag allows; a live mode outside them means the
// flag is wrong.
void tc_port_fixup_legacy_flag(digital_port* dig_port, u32 live_mask)
{
    // The mask is 0x4 for a legacy port and 0x3 otherwise. A legacy port that shows DP alternate
    // live (0x2) has a bit outside 0x4, so the flag flips; an empty live mask never flips it.
    const u32 valid = dig_port->tc_legacy_port ? tc_mode_bit(TC_PORT_LEGACY)
                                               : tc_mode_bit(TC_PORT_DP_ALT) | tc_mode_bit(TC_PORT_TBT_ALT);
    if (!(live_mask & ~valid))
        return;
    drm_device_debug(&tc_dev(dig_port)->drm, DRM_DBG_CAT_KMS,
                     "Port %s: live status %08x mismatches the legacy port flag %08x, fixing flag\n",
                     dig_port->tc_port_name, live_mask, valid);
    dig_port->tc_legacy_port = !dig_port->tc_legacy_port;
}

u32 adlp_tc_live_status(digital_port* dig_port)
{
    const u32 status = intel_de_read(tc_dev(dig_port), TCSS_DDI_STATUS(tc_port_index(dig_port)));
    u32 mask = 0;
    if (status & TCSS_DDI_STATUS_HPD_LIVE_STATUS_ALT)
        mask |= tc_mode_bit(TC_PORT_DP_ALT);
    if (status & TCSS_DDI_STATUS_HPD_LIVE_STATUS_TBT)
        mask |= tc_mode_bit(TC_PORT_TBT_ALT);
    return mask | tc_legacy_live(dig_port);
}

// Bit m set for each mode m in which a sink is present; 0 while the FIA is
// in TC cold. Corrects the legacy flag when one mode shows.
u32 tc_port_live_status_mask(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    u32 mask;
    if (tc_is_adlp(dev)) {
        mask = adlp_tc_live_status(dig_port);
        // With several modes live there is no telling which one is right, so the legacy flag is
        // left as it is. Callers that want one mode take the highest bit: 0x6 gives 31 - 29 = 2,
        // legacy.
        if (vyra_warn_on(dev, __builtin_popcount(mask) > 1, "drm_WARN_ON(hweight32(mask) > 1)"))
            return mask;
    } else {
        const u32 idx = tc_fia_idx(dig_port);
        const u32 live = intel_de_read(dev, PORT_TX_DFLEXDPSP(tc_fia(dig_port)));
        // This test has to come before the bits are decoded, because all ones would look like both
        // a Thunderbolt and a DP alternate sink.
        if (live == TC_FIA_COLD) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY in TCCOLD, nothing connected\n",
                             dig_port->tc_port_name);
            return 0;
        }
        mask = 0;
        if (live & TC_LIVE_STATE_TBT(idx))
            mask |= tc_mode_bit(TC_PORT_TBT_ALT);
        if (live & TC_LIVE_STATE_TC(idx))
            mask |= tc_mode_bit(TC_PORT_DP_ALT);
        mask |= tc_legacy_live(dig_port);
        // The flag is shared by all ports, so the warning is printed once, while the early return
        // past the fixup applies every time.
        static bool several_warned;
        if (__builtin_popcount(mask) > 1) {
            if (!several_warned) {
                several_warned = true;
                vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON_ONCE(hweight32(mask) > 1)");
            }
            return mask;
        }
    }
    tc_port_fixup_legacy_flag(dig_port, mask);
    return mask;
}

// A cold FIA would read as complete, so it is turned into false. tc_phy_connect then falls back to
// Thunderbolt, and tc_wait_phy_complete_clear takes a cold FIA as cleared.
bool tc_phy_status_complete(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    if (tc_is_adlp(dev))
        return intel_de_read(dev, TCSS_DDI_STATUS(tc_port_index(dig_port))) & TCSS_DDI_STATUS_READY;
    const u32 val = intel_de_read(dev, PORT_TX_DFLEXDPPMS(tc_fia(dig_port)));
    if (val == TC_FIA_COLD) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY in TCCOLD, assuming not complete\n",
                         dig_port->tc_port_name);
        return false;
    }
    return val & DP_PHY_MODE_STATUS_COMPLETED(tc_fia_idx(dig_port));
}

// On the FIA the NOT_SAFE bit being set means that the display owns the PHY: tc_phy_take_ownership
// sets it to take and clears it to release.
bool tc_phy_is_owned(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    if (tc_is_adlp(dev))
        return intel_de_read(dev, DDI_BUF_CTL(dig_port->encoder.port)) & DDI_BUF_CTL_TC_PHY_OWNERSHIP;
    const u32 val = intel_de_read(dev, PORT_TX_DFLEXDPCSSS(tc_fia(dig_port)));
    if (val == TC_FIA_COLD) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY in TCCOLD, assume not owned\n",
                         dig_port->tc_port_name);
        return false;
    }
    return val & DP_PHY_MODE_STATUS_NOT_SAFE(tc_fia_idx(dig_port));
}

// 0 once the PHY status-complete bit reads clear, -ETIMEDOUT after 10 ms.
int tc_wait_phy_complete_clear(digital_port* dig_port)
{
    constexpr u64 timeout_ns = 10'000'000;
    constexpr u32 first_wait_us = 10, last_doubling_us = 1000;
    const u64 deadline = zuv_clock_raw_ns() + timeout_ns;
    u32 wait_us = first_wait_us;
    for (;;) {
        // The clock is sampled before the status, so one more read is made after the deadline has
        // passed. A sleep that overruns therefore cannot cause a timeout when the bit has cleared
        // in the meantime.
        const bool expired = zuv_clock_raw_ns() > deadline;
        if (!tc_phy_status_complete(dig_port))
            return 0;
        if (expired)
            return -ETIMEDOUT;
        zuv_delay_us(wait_us, 2 * wait_us);
        // The wait goes 10, 20, 40 and so on to 640 and 1280 us, then stays at 1280, because the
        // limit is tested before the doubling.
        if (wait_us < last_doubling_us)
            wait_us <<= 1;
    }
}

// Takes the PHY from the USB-C side or hands it back; false when the FIA is
// in TC cold.
bool tc_phy_take_ownership(digital_port* dig_port, bool take)
{
    vyra_device* dev = tc_dev(dig_port);
    if (tc_is_adlp(dev)) {
        // Here ownership is one bit of the port's own buffer control register. The
        // read-modify-write keeps the register's other settings, and there is no cold value to
        // test for, so this path reports success.
        intel_de_rmw(dev, DDI_BUF_CTL(dig_port->encoder.port), DDI_BUF_CTL_TC_PHY_OWNERSHIP,
                     take ? DDI_BUF_CTL_TC_PHY_OWNERSHIP : 0);
        return true;
    }
    const tc_fia_reg reg = PORT_TX_DFLEXDPCSSS(tc_fia(dig_port));
    u32 val = intel_de_read(dev, reg);
    if (val == TC_FIA_COLD) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY in TCCOLD, can't %s ownership\n",
                         dig_port->tc_port_name, take ? "take" : "release");
        return false;
    }
    const u32 not_safe = DP_PHY_MODE_STATUS_NOT_SAFE(tc_fia_idx(dig_port));
    // The register carries one such bit for each port of the FIA, so the value read is written
    // back with just this port's bit changed.
    val = take ? val | not_safe : val & ~not_safe;
    intel_de_write(dev, reg, val);
    // Only a release waits for the PHY to go idle. A timeout is logged and the result stays true,
    // since the ownership bit has already been written.
    if (!take && tc_wait_phy_complete_clear(dig_port))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY complete clear timed out\n",
                         dig_port->tc_port_name);
    return true;
}

// ---------------------------------------------------------------------------
// Lanes.

int tc_lane_count_of_mask(u32 lane_mask)
{
    switch (lane_mask) {
    case 0x1:
    case 0x2:
    case 0x4:
    case 0x8:
        return 1;
    case 0x3:
    case 0xc:
        return 2;
    case 0xf:
        return 4;
    default:
        // Zero and masks such as 0x5 or 0x6 are not expected assignments. They count as one lane,
        // so tc_phy_connect refuses DP alternate to a caller that needs two or more.
        VYRA_MISSING_CASE("lane_mask", lane_mask);
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Connecting the PHY.

bool tc_phy_connect(digital_port* dig_port, int required_lanes)
{
    vyra_device* dev = tc_dev(dig_port);
    // The checks run in order: PHY ready, ownership, sink still live, enough lanes. Failures up to
    // the ownership step set Thunderbolt directly; later ones must go through out_release, or the
    // display would keep a PHY it does not use.
    if (!tc_phy_status_complete(dig_port)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY not ready\n", dig_port->tc_port_name);
        dig_port->tc_mode = TC_PORT_TBT_ALT;
        return false;
    }
    // A legacy connector is the display's whatever the FIA says.
    if (!tc_phy_take_ownership(dig_port, true) &&
        !vyra_warn_on(dev, dig_port->tc_legacy_port, "drm_WARN_ON(dig_port->tc_legacy_port)")) {
        dig_port->tc_mode = TC_PORT_TBT_ALT;
        return false;
    }
    // A legacy port is done once it owns the PHY. It needs no live sink, and required_lanes is not
    // looked at.
    if (dig_port->tc_legacy_port) {
        dig_port->tc_mode = TC_PORT_LEGACY;
        return true;
    }
    // The live status is read again now that the PHY is owned, because the sink may have been
    // unplugged since tc_target_mode looked.
    if (!(tc_port_live_status_mask(dig_port) & tc_mode_bit(TC_PORT_DP_ALT))) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY sudden disconnect\n", dig_port->tc_port_name);
        goto out_release;
    }
    // What the FIA assigned, whatever mode the port is in now.
    if (const int max_lanes = tc_lane_count_of_mask(intel_tc_port_get_lane_mask(dig_port));
        max_lanes < required_lanes) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY max lanes %d < required lanes %d\n",
                         dig_port->tc_port_name, max_lanes, required_lanes);
        goto out_release;
    }
    dig_port->tc_mode = TC_PORT_DP_ALT;
    return true;

out_release:
    tc_phy_take_ownership(dig_port, false);
    dig_port->tc_mode = TC_PORT_TBT_ALT;
    return false;
}

// A legacy port stays in legacy mode and Thunderbolt needs nothing.
void tc_phy_disconnect(digital_port* dig_port)
{
    if (dig_port->tc_mode != TC_PORT_DP_ALT)
        return;
    tc_phy_take_ownership(dig_port, false);
    dig_port->tc_mode = TC_PORT_TBT_ALT;
}

// Whether the PHY serves the mode the port is in (at load).
bool tc_phy_is_connected(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    if (!tc_phy_status_complete(dig_port)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY status not complete\n", dig_port->tc_port_name);
        // Thunderbolt runs without the display owning this PHY, so an incomplete PHY fits that
        // mode and no other. For the same reason a PHY that is complete and owned does not count
        // as connected in Thunderbolt mode at the end.
        return dig_port->tc_mode == TC_PORT_TBT_ALT;
    }
    if (!tc_phy_is_owned(dig_port)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY not owned\n", dig_port->tc_port_name);
        return false;
    }
    return dig_port->tc_mode == TC_PORT_DP_ALT || dig_port->tc_mode == TC_PORT_LEGACY;
}

// The mode a sink asks for: the highest live one; with none, legacy for a
// ready legacy PHY, else Thunderbolt.
int tc_target_mode(digital_port* dig_port)
{
    const u32 live = tc_port_live_status_mask(dig_port);
    if (live)
        return tc_highest_mode(live);
    // A ready legacy port keeps its mode when nothing is plugged in, so unplugging causes no
    // reset. Any other port falls back to Thunderbolt, which makes the next sync hand back a PHY
    // held for DP alternate.
    return tc_phy_status_complete(dig_port) && dig_port->tc_legacy_port ? TC_PORT_LEGACY : TC_PORT_TBT_ALT;
}

// The mode the hardware is in at load.
int tc_current_mode(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    // This read must stay ahead of the use of tc_legacy_port below, since it may correct that
    // flag.
    const u32 live = tc_port_live_status_mask(dig_port);
    if (!tc_phy_is_owned(dig_port))
        return TC_PORT_TBT_ALT;
    if (vyra_warn_on(dev, !tc_phy_status_complete(dig_port), "drm_WARN_ON(!tc_phy_status_complete(dig_port))"))
        return TC_PORT_TBT_ALT;
    int mode = dig_port->tc_legacy_port ? TC_PORT_LEGACY : TC_PORT_DP_ALT;
    // A live sink overrides the guess made from the legacy flag. Thunderbolt as the highest live
    // mode contradicts a PHY the display owns, so it is warned about and the guess stands.
    if (live) {
        const int live_mode = tc_highest_mode(live);
        if (!vyra_warn_on(dev, live_mode == TC_PORT_TBT_ALT, "drm_WARN_ON(live_mode == TC_PORT_TBT_ALT)"))
            mode = live_mode;
    }
    return mode;
}

// Moves the port to a new mode in two steps: a DP alternate PHY is given back first, then
// tc_phy_connect starts afresh and settles the mode. The caller holds tc_lock, has TC cold blocked
// and has made sure no link is counted.
void tc_port_reset_mode(digital_port* dig_port, int required_lanes, bool disconnect_only)
{
    vyra_device* dev = tc_dev(dig_port);
    const int old_mode = dig_port->tc_mode;
    // Deferred releases can keep a domain powered after its last user is gone. Flushing them first
    // keeps the check below from warning about a reference that has already been given up.
    intel_display_power_flush_deferred(dev);
    // AUX power is expected to be off while the PHY changes hands. Ports that use AUX power to
    // block TC cold are exempt, because the caller's own block keeps that domain on.
    if (!tc_cold_requires_aux_power(dig_port)) {
        const bool aux_powered = intel_display_power_domain_is_on(dev, intel_dig_port_aux_power_domain(dig_port));
        vyra_warn_on(dev, aux_powered, "drm_WARN_ON(aux_powered)");
    }
    tc_phy_disconnect(dig_port);
    if (!disconnect_only)
        tc_phy_connect(dig_port, required_lanes);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: TC port mode reset (%s -> %s)\n",
                     dig_port->tc_port_name, tc_port_mode_name(old_mode), tc_port_mode_name(dig_port->tc_mode));
}

// Takes tc_lock with a DISPLAY_CORE reference and, unless a link is active,
// brings the mode in line with the live status (or only disconnects).
void intel_tc_port_lock_and_sync(digital_port* dig_port, int required_lanes, bool disconnect_only)
{
    vyra_device* dev = tc_dev(dig_port);
    const intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    zuv_mutex_acquire(&dig_port->tc_lock);
    // A counted link pins the mode, as a reset would take the PHY away from a running output. This
    // holds for disconnect_only as well.
    if (!dig_port->tc_link_refcount) {
        const tc_cold_ref cold = tc_cold_block(dig_port);
        if (disconnect_only || tc_target_mode(dig_port) != dig_port->tc_mode)
            tc_port_reset_mode(dig_port, required_lanes, disconnect_only);
        tc_cold_unblock(dig_port, cold);
    }
    // The reference now belongs to the lock holder. The field should read 0 here, because
    // intel_tc_port_unlock clears it before it releases the mutex.
    vyra_warn_on(dev, dig_port->tc_lock_wakeref, "drm_WARN_ON(dig_port->tc_lock_wakeref)");
    dig_port->tc_lock_wakeref = wakeref;
}

// The modular FIAs serve two ports each; FIA 0's register says whether the
// part has them, and reads as if it had in TC cold.
void tc_port_load_fia_params(digital_port* dig_port, int tc_port)
{
    vyra_device* dev = tc_dev(dig_port);
    if (INTEL_INFO(dev)->display.has_modular_fia) {
        u32 val;
        {
            mutex_guard held(&dig_port->tc_lock);
            const tc_cold_ref cold = tc_cold_block(dig_port);
            val = intel_de_read(dev, PORT_TX_DFLEXDPSP(0));
            tc_cold_unblock(dig_port, cold);
        }
        vyra_warn_on(dev, val == TC_FIA_COLD, "drm_WARN_ON(val == 0xffffffff)");
        if (val & MODULAR_FIA_MASK) {
            constexpr int ports_per_fia = 2;
            // Type-C port 3 becomes FIA 1, index 1. On a part without modular FIAs the same port
            // is FIA 0, index 3.
            dig_port->tc_phy_fia = tc_port / ports_per_fia;
            dig_port->tc_phy_fia_idx = static_cast<u8>(tc_port % ports_per_fia);
            return;
        }
    }
    dig_port->tc_phy_fia = 0;
    dig_port->tc_phy_fia_idx = static_cast<u8>(tc_port);
}

}  // namespace

const char* tc_port_mode_name(int mode)
{
    if (mode < 0 || mode >= static_cast<int>(array_count(tc_mode_names)))
        return "?";
    return tc_mode_names[mode];
}

// On version 11 the answer follows the legacy flag, so it can change when the live status corrects
// that flag. On other versions the platform alone decides.
bool tc_cold_requires_aux_power(digital_port* dig_port)
{
    const vyra_device* dev = tc_dev(dig_port);
    if (DISPLAY_VER(dev) == 11)
        return dig_port->tc_legacy_port;
    return tc_is_adlp(dev);
}

// The mutex and the legacy flag must be set before the FIA parameters are loaded, since that step
// takes the lock and picks the TC cold domain by the flag. The mode is not read here;
// intel_tc_port_sanitize_state does that.
void intel_tc_port_setup(digital_port* dig_port, bool is_legacy)
{
    vyra_device* dev = tc_dev(dig_port);
    const int tc_port = intel_tc_port_of_port(dev, dig_port->encoder.port);
    if (vyra_warn_on(dev, tc_port == TC_PORT_NONE, "drm_WARN_ON(tc_port == TC_PORT_NONE)"))
        return;
    // The name counts from one: port D with Type-C index 0 becomes "D/TC#1".
    str_printf(dig_port->tc_port_name, sizeof(dig_port->tc_port_name), "%c/TC#%d",
               port_name(dig_port->encoder.port), tc_port + 1);
    mutex_setup(&dig_port->tc_lock, "&dig_port->tc_lock", nullptr);
    dig_port->tc_legacy_port = is_legacy;
    dig_port->tc_link_refcount = 0;
    tc_port_load_fia_params(dig_port, tc_port);
}

// Asks for one lane, the smallest demand, so that a sync made just to take the lock does not
// refuse DP alternate for want of lanes.
void intel_tc_port_lock(digital_port* dig_port) { intel_tc_port_lock_and_sync(dig_port, 1, false); }

// The reference is moved out of the field while the mutex is still held, because the next holder
// stores its own there. The power is released after the mutex, the reverse of the order in which
// they were taken.
void intel_tc_port_unlock(digital_port* dig_port)
{
    const intel_wakeref_t wakeref = dig_port->tc_lock_wakeref;
    dig_port->tc_lock_wakeref = 0;
    zuv_mutex_release(&dig_port->tc_lock);
    intel_display_power_release_deferred(tc_dev(dig_port), power_domain::DISPLAY_CORE, wakeref);
}

// The count goes up before the lock is dropped, so no other caller can resync the mode in between.
// required_lanes matters only if this call resets the mode; when the target already equals the
// current mode, the lanes are not checked. Nothing is returned, so the outcome shows in tc_mode.
void intel_tc_link_acquire(digital_port* dig_port, int required_lanes)
{
    intel_tc_port_lock_and_sync(dig_port, required_lanes, false);
    dig_port->tc_link_refcount++;
    intel_tc_port_unlock(dig_port);
}

// Takes the bare mutex and leaves the mode as it is; the next sync adjusts it once the count is 0.
// Each call must pair with one acquire, or with a link counted by intel_tc_port_sanitize_state.
void intel_tc_link_release(digital_port* dig_port)
{
    mutex_guard held(&dig_port->tc_lock);
    dig_port->tc_link_refcount--;
}

// Gives back a DP alternate PHY and leaves the port in Thunderbolt mode even if a sink is still
// live; the next intel_tc_port_lock can connect it again. Legacy ports and ports with a counted
// link keep their mode.
void intel_tc_port_mode_refresh(digital_port* dig_port)
{
    intel_tc_port_lock_and_sync(dig_port, 1, true);
    intel_tc_port_unlock(dig_port);
}

// A locked mutex shows that somebody holds it, not that the caller does, so this suits sanity
// checks and not decisions about ownership.
bool intel_tc_port_ref_held(digital_port* dig_port)
{
    return mutex_is_locked(&dig_port->tc_lock) || dig_port->tc_link_refcount > 0;
}

// Locking syncs the mode first, and the sink must then be live in that very mode. If a DP
// alternate sink is live (0x2) but its PHY was not ready, the port is in Thunderbolt mode (bit
// 0x1) and the result is false. TC cold is blocked again because the sync has dropped its own
// block.
bool intel_tc_port_is_connected(intel_encoder* encoder)
{
    digital_port* dig_port = container_of(encoder, &digital_port::encoder);
    intel_tc_port_lock(dig_port);
    const tc_cold_ref cold = tc_cold_block(dig_port);
    const u32 live = tc_port_live_status_mask(dig_port);
    tc_cold_unblock(dig_port, cold);
    const bool connected = live & tc_mode_bit(dig_port->tc_mode);
    intel_tc_port_unlock(dig_port);
    return connected;
}

// Adopts the state the hardware is already in. It takes the bare mutex because intel_tc_port_lock
// would resync the mode while the link count is still 0, and could pull the PHY from an output
// that is already lit.
void intel_tc_port_sanitize_state(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    drm_kms_crtc* crtc = dig_port->encoder.base.crtc;
    mutex_guard held(&dig_port->tc_lock);
    const tc_cold_ref cold = tc_cold_block(dig_port);
    dig_port->tc_mode = tc_current_mode(dig_port);

    int active_links = 0;
    if (dig_port->dp.mst_active)
        active_links = intel_dp_mst_active_link_count(dig_port);
    else if (crtc && to_intel_crtc(crtc)->active)
        active_links = 1;

    if (active_links) {
        if (!tc_phy_is_connected(dig_port))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: PHY disconnected with %d active link(s)\n",
                             dig_port->tc_port_name, active_links);
        vyra_warn_on(dev, dig_port->tc_link_refcount, "drm_WARN_ON(dig_port->tc_link_refcount)");
        // Counting the links found running freezes the mode for later lock calls and gives their
        // eventual releases something to balance.
        dig_port->tc_link_refcount = active_links;
    } else if (dig_port->tc_legacy_port) {
        // An idle legacy port takes its PHY right away. Other idle ports wait for the next sync to
        // connect them.
        tc_phy_connect(dig_port, 1);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Port %s: sanitize mode (%s)\n", dig_port->tc_port_name,
                     tc_port_mode_name(dig_port->tc_mode));
    tc_cold_unblock(dig_port, cold);
}

// Returns this port's lanes as a bit mask, for example 0x3 for two lanes. The caller must already
// have TC cold blocked: the checks only warn, and a cold FIA would give a field of all ones.
u32 intel_tc_port_get_lane_mask(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    const u32 lane_mask = intel_de_read(dev, PORT_TX_DFLEXDPSP(tc_fia(dig_port)));
    vyra_warn_on(dev, lane_mask == TC_FIA_COLD, "drm_WARN_ON(lane_mask == 0xffffffff)");
    tc_cold_assert_blocked(dig_port);
    return field_get(DP_LANE_ASSIGNMENT(tc_fia_idx(dig_port)), lane_mask);
}

u32 intel_tc_pin_assignment(digital_port* dig_port)
{
    vyra_device* dev = tc_dev(dig_port);
    const u32 pin_mask = intel_de_read(dev, PORT_TX_DFLEXPA1(tc_fia(dig_port)));
    vyra_warn_on(dev, pin_mask == TC_FIA_COLD, "drm_WARN_ON(pin_mask == 0xffffffff)");
    tc_cold_assert_blocked(dig_port);
    return field_get(DP_PIN_ASSIGNMENT(tc_fia_idx(dig_port)), pin_mask);
}

// Only in DP alternate mode can USB take some of the connector's lanes, so other modes report all
// four. tc_phy_connect reads the lane mask directly instead, because tc_mode is not yet DP
// alternate at that point and this would answer 4.
int intel_tc_port_fia_max_lane_count(digital_port* dig_port)
{
    if (dig_port->tc_mode != TC_PORT_DP_ALT)
        return 4;
    vyra_device* dev = tc_dev(dig_port);
    tc_cold_assert_blocked(dig_port);
    const intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    const u32 lane_mask = intel_tc_port_get_lane_mask(dig_port);
    intel_display_power_release_deferred(dev, power_domain::DISPLAY_CORE, wakeref);
    return tc_lane_count_of_mask(lane_mask);
}

void intel_tc_fia_lane_count_set(digital_port* dig_port, int required_lanes)
{
    vyra_device* dev = tc_dev(dig_port);
    const bool lane_reversal = dig_port->port_buf_bits & DDI_BUF_PORT_REVERSAL;
    vyra_warn_on(dev, lane_reversal && dig_port->tc_mode != TC_PORT_LEGACY,
                 "drm_WARN_ON(lane_reversal && dig_port->tc_mode != TC_PORT_LEGACY)");
    tc_cold_assert_blocked(dig_port);

    const tc_fia_reg reg = PORT_TX_DFLEXDPMLE1(tc_fia(dig_port));
    const hw_field<tc_fia_block> field = DFLEXDPMLE1_DPMLETC(tc_fia_idx(dig_port));
    u32 lanes = 0;
    // With lane reversal the main links are counted from the top, so two lanes enable 3 and 2
    // instead of 1 and 0. Four lanes are the same either way, and an unexpected count leaves 0,
    // which enables none.
    switch (required_lanes) {
    case 1:
        lanes = lane_reversal ? DFLEXDPMLE1_DPMLETC_ML3 : DFLEXDPMLE1_DPMLETC_ML0;
        break;
    case 2:
        lanes = lane_reversal ? DFLEXDPMLE1_DPMLETC_ML3_2 : DFLEXDPMLE1_DPMLETC_ML1_0;
        break;
    case 4:
        lanes = DFLEXDPMLE1_DPMLETC_ML3_0;
        break;
    default:
        VYRA_MISSING_CASE("required_lanes", required_lanes);
        break;
    }
    // Ports on the same FIA share this register, so only the field of this port's index is
    // replaced.
    intel_de_write(dev, reg, field_replace(field, intel_de_read(dev, reg), lanes));
}

}  // namespace vmod
