// VALLEYVIEW and CHERRYVIEW display power: the wells the Punit switches,
// the display well's start and stop, the DPIO common lanes, and
// CHERRYVIEW's PHY control shadow with its status check and lane gating.
#include "drivers/gpu/drm/vyra/display/intel_backlight_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crt.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/pci_ids.h>
#include <vantu/printk.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

// Powers wells up and down and programs the hardware behind them. Each well switched here ends in
// one shared routine that writes a Punit control field, where zero means on, and polls the
// matching state field under a sideband lock. Enable callbacks power the well before touching what
// sits in it, and disable callbacks quiet that hardware before cutting power. On CHERRYVIEW,
// dev->chv_phy_control is a software copy of DISPLAY_PHY_CONTROL: code changes the copy, writes it
// out whole, then compares the PHY status with what the copy implies. The load functions derive
// that copy from the lanes found ready, or reset VALLEYVIEW's common lane.
constexpr u32 vpw_punit_unit = 1u << VLV_IOSF_SB_PUNIT;
constexpr u32 vpw_dpio_unit = 1u << VLV_IOSF_SB_DPIO;
constexpr u32 vpw_switch_timeout_ms = 100;
constexpr u32 vpw_phy_power_good_timeout_ms = 1;
// Bounds the time the PHY status may take to settle after a control change; running out of it
// leads to a log message and no recovery.
constexpr u32 vpw_phy_status_timeout_ms = 10;
// One bit per lane, so lanes 0 and 1 are 0x3 and lanes 2 and 3 are 0xc.
constexpr u32 vpw_all_lanes = 0xf;

// A sideband unit's lock for one scope.
class vpw_sb_guard {
public:
    // Acquire and release must name the same units, which is why the guard keeps the mask. Copying
    // is deleted because a second destructor would release the units twice.
    vpw_sb_guard(vyra_device* dev, u32 units) : dev_(dev), units_(units) { vlv_iosf_sb_acquire(dev, units); }
    ~vpw_sb_guard() { vlv_iosf_sb_release(dev_, units_); }
    vpw_sb_guard(const vpw_sb_guard&) = delete;
    vpw_sb_guard& operator=(const vpw_sb_guard&) = delete;

private:
    vyra_device* dev_;
    u32 units_;
};

u32 vpw_well_idx(const power_well* well) { return well->desc->punit_idx; }

// Waits for the Punit's state field to take the target, reading it under
// the caller's sideband lock with a back-off of 10 us doubling to 1 ms.
bool vpw_punit_wait_state(vyra_device* dev, u32 reg, u32 mask, u32 target)
{
    // The limit is absolute, 100 ms turned into nanoseconds, so time spent in the register reads
    // counts as well as the sleeps.
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(vpw_switch_timeout_ms) * 1000000;
    u32 wait_us = 10;
    for (;;) {
        bool done = (vlv_punit_reg_read(dev, reg) & mask) == target;
        if (done)
            return true;
        // The deadline is tested after a read, and one more read follows it. A thread that was
        // scheduled out past the deadline therefore still reports success if the state arrived in
        // the meantime.
        if (zuv_clock_raw_ns() > deadline)
            return (vlv_punit_reg_read(dev, reg) & mask) == target;
        zuv_delay_us(wait_us, 2 * wait_us);
        // Doubling stops once the value has reached 1000, so the steps run 10, 20, 40 and on to
        // 640 and then stay at 1280.
        if (wait_us < 1000)
            wait_us *= 2;
    }
}

// Switches a Punit field (control in ctrl_mask of ctrl_reg, state in
// state_mask of state_reg) to on or gated.
void vpw_punit_switch(vyra_device* dev, u32 ctrl_reg, u32 ctrl_mask, u32 state_reg, u32 state_mask, bool on)
{
    // Both fields use zero for on and all ones for gated. With a two-bit field at bits 4 and 5,
    // switching off sets 0x30 in the control register and waits for 0x30 in the state register;
    // switching on clears and waits for 0.
    const u32 ctrl_target = on ? 0 : ctrl_mask;
    const u32 state_target = on ? 0 : state_mask;
    // The lock spans the read, the write and the wait, so no other holder of the Punit unit can
    // change a neighbouring field between the read and the write back.
    vpw_sb_guard sb(dev, vpw_punit_unit);
    // A well already in the wanted state is left alone, and its control field is not rewritten
    // even if it differs.
    if ((vlv_punit_reg_read(dev, state_reg) & state_mask) == state_target)
        return;
    // The register is shared between wells, so bits outside ctrl_mask go back exactly as they were
    // read.
    u32 ctrl = (vlv_punit_reg_read(dev, ctrl_reg) & ~ctrl_mask) | ctrl_target;
    vlv_punit_reg_write(dev, ctrl_reg, ctrl);
    // A timeout is logged and not returned. Callers carry on as if the switch had worked, so a
    // later register access may be the first thing to fail.
    if (!vpw_punit_wait_state(dev, state_reg, state_mask, state_target))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timeout setting power well state %08x (%08x)\n",
                      state_target, vlv_punit_reg_read(dev, ctrl_reg));
}

// Control and status have the same layout in two registers, hence one mask serves for both.
void vlv_set_power_well(vyra_device* dev, power_well* well, bool on)
{
    const u32 idx = vpw_well_idx(well);
    vpw_punit_switch(dev, PUNIT_REG_PWRGT_CTRL, PUNIT_PWRGT_MASK(idx), PUNIT_REG_PWRGT_STATUS, PUNIT_PWRGT_MASK(idx), on);
}

// Reads state and control under one lock so that the comparison is not disturbed by a switch in
// progress. A half-way state triggers a warning and counts as not enabled, since the result is
// true for the exact on value alone.
bool vlv_power_well_enabled(vyra_device* dev, power_well* well)
{
    const u32 idx = vpw_well_idx(well);
    const u32 mask = PUNIT_PWRGT_MASK(idx);
    vpw_sb_guard sb(dev, vpw_punit_unit);
    const u32 state = vlv_punit_reg_read(dev, PUNIT_REG_PWRGT_STATUS) & mask;
    vyra_warn_on(dev, state != PUNIT_PWRGT_PWR_ON(idx) && state != PUNIT_PWRGT_PWR_GATE(idx),
                 "drm_WARN_ON(state != (0 << ((pw_idx) * 2)) && state != (3 << ((pw_idx) * 2)))");
    const u32 ctrl = vlv_punit_reg_read(dev, PUNIT_REG_PWRGT_CTRL) & mask;
    // Differing fields mean something other than this driver's last request decided the state, or
    // that a transition has not finished.
    vyra_warn_on(dev, ctrl != state, "drm_WARN_ON(ctrl != state)");
    return state == PUNIT_PWRGT_PWR_ON(idx);
}

void vlv_power_well_on(vyra_device* dev, power_well* well) { vlv_set_power_well(dev, well, true); }
void vlv_power_well_off(vyra_device* dev, power_well* well) { vlv_set_power_well(dev, well, false); }
// Fills the sync_hw slot for wells that have no state to carry over to the hardware at that point.
void vlv_well_nop(vyra_device*, power_well*) {}

// ---------------------------------------------------------------------------
// The display well's start and stop.

// The outputs and their hot-plug state exist (the hot-plug works are set
// up with them); before that there is nothing of theirs to reset.
bool vpw_outputs_set_up(const vyra_device* dev) { return dev->hotplug.poll_mode_work.func != nullptr; }

// Restores what the display registers need after the well has come up. The clock and arbiter setup
// and the interrupts are done on each call, whereas the hot-plug, CRT, VGA and panel power steps
// wait until the outputs exist and load is over.
void vlv_display_power_well_init(vyra_device* dev)
{
    // Reference clocks are turned on for each pipe present in pipe_mask; a missing pipe's DPLL
    // register is never touched.
    for (u32 p = 0; p < 3; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        u32 bits = DPLL_REF_CLK_ENABLE_VLV | DPLL_VGA_MODE_DIS;
        // Pipe A gets the reference clock and VGA-disable bits without the integrated CRI clock
        // bit, which is set for the other pipes.
        if (p != PIPE_A)
            bits |= DPLL_INTEGRATED_CRI_CLK_VLV;
        // The clear mask is 0, so the bits are added and whatever else the PLL register holds
        // survives.
        intel_de_rmw(dev, DPLL(*INTEL_INFO(dev), static_cast<pipe>(p)), 0, bits);
    }
    const auto gate = VLV_DSPCLK_GATE_D(*INTEL_INFO(dev));
    // Of the old value just the VRHUNIT bit is kept; other gating overrides are dropped and the
    // DPOUNIT one is set.
    intel_de_write(dev, gate, (intel_de_read(dev, gate) & VRHUNIT_CLOCK_GATE_DISABLE) | DPOUNIT_CLOCK_GATE_DISABLE);
    intel_de_write(dev, VLV_MI_ARB(*INTEL_INFO(dev)), DISPLAY_TRICKLE_FEED_DISABLE);
    intel_de_write(dev, CBR1_VLV, 0);
    const u32 rawclk = dev->__runtime.rawclk_freq;
    vyra_warn_on(dev, rawclk == 0, "drm_WARN_ON((&(dev_priv)->__runtime)->rawclk_freq == 0)");
    // Adding 500 before the division rounds to the nearest thousand: 133333 gives 133 and 133500
    // gives 134. A zero frequency has already raised the warning above and would program 0.
    intel_de_write(dev, VLV_RAWCLK_FREQ(*INTEL_INFO(dev)), (rawclk + 500) / 1000);

    // Interrupts come back before the early return below, so they are on during load as well.
    vlv_display_irqs_on(dev);

    // At load the display is set up later in its own order.
    if (dev->power_domains.initializing || !vpw_outputs_set_up(dev))
        return;
    // The steps from here undo the effects of vlv_display_power_well_deinit: hot-plug detection by
    // interrupt takes over again from the polling started there.
    intel_hpd_reset_stats_and_irqs(dev);
    intel_hpd_stop_polling(dev);
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(e);
        // The analog output's port register is reset through its encoder, as its contents cannot
        // be relied on after the well was off; other encoder types need nothing here.
        if (encoder->type == INTEL_OUTPUT_ANALOG)
            intel_crt_adpa_reset(encoder);
    }
    intel_vga_plane_off_if_enabled(dev);
    intel_pps_unlock_all_regs(dev);
}

// Must run while the well still has power. Interrupts are turned off first and then waited for, so
// that a handler already running finishes before the caller cuts the power.
void vlv_display_power_well_deinit(vyra_device* dev)
{
    vlv_display_irqs_off(dev);
    // No handler may still touch the display when it loses its power.
    intel_irq_sync(dev);
    if (!vpw_outputs_set_up(dev))
        return;
    // The panel power sequencer's tracked state is dropped because it describes registers about to
    // lose their contents.
    intel_pps_forget_all_states(dev);
    // In a system suspend polling stays off; the resume sets it up again.
    if (!dev->system_suspended)
        intel_hpd_start_polling(dev);
}

// Power has to come first, since the init writes display registers that sit behind this well.
void vlv_display_well_enable(vyra_device* dev, power_well* well)
{
    vlv_set_power_well(dev, well, true);
    vlv_display_power_well_init(dev);
}

// The reverse of the enable: the display is quiesced while its registers still answer, then the
// power goes.
void vlv_display_well_disable(vyra_device* dev, power_well* well)
{
    vlv_display_power_well_deinit(dev);
    vlv_set_power_well(dev, well, false);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW's common lane.

void vlv_dpio_cmn_enable(vyra_device* dev, power_well* well)
{
    // The lane needs its reference clock a moment before it powers.
    udelay_us(1);
    // The lane is powered while DPIO_CMNRST is still clear; setting the bit afterwards takes it
    // out of reset. Releasing the reset of an unpowered lane would have no useful effect.
    vlv_set_power_well(dev, well, true);
    intel_de_rmw(dev, VLV_DPIO_CTL(*INTEL_INFO(dev)), 0, DPIO_CMNRST);
}

void vlv_dpio_cmn_disable(vyra_device* dev, power_well* well)
{
    // The PLLs depend on the common lane, so each existing pipe's PLL is expected to be off by
    // now. The check reports a running one but does not stop it.
    for (u32 p = 0; p < 3; p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            intel_assert_dpll_state(dev, static_cast<pipe>(p), false);
    // Reset is asserted before the power goes, mirroring vlv_dpio_cmn_enable.
    intel_de_rmw(dev, VLV_DPIO_CTL(*INTEL_INFO(dev)), DPIO_CMNRST, 0);
    vlv_set_power_well(dev, well, false);
}

// ---------------------------------------------------------------------------
// CHERRYVIEW: pipe A's power and the PHYs.

void chv_pipe_power_set(vyra_device* dev, bool on)
{
    // Control and state share one register here, so the same register is passed twice with
    // different masks. For pipe A, the state field is 0x30000 and the control field is the same
    // pattern shifted down by 16.
    vpw_punit_switch(dev, PUNIT_REG_DSPSSPM, DP_SSC_MASK, PUNIT_REG_DSPSSPM, DP_SSS_MASK, on);
}

// Works as vlv_power_well_enabled does, but from a single read, which gives control and state from
// the same moment.
bool chv_pipe_well_enabled(vyra_device* dev, power_well*)
{
    vpw_sb_guard sb(dev, vpw_punit_unit);
    const u32 val = vlv_punit_reg_read(dev, PUNIT_REG_DSPSSPM);
    const u32 state = val & DP_SSS_MASK;
    vyra_warn_on(dev, state != 0 && state != DP_SSS_MASK,
                 "drm_WARN_ON(state != ((0x0) << (2 * ((pipe)) + 16)) && state != ((0x3) << (2 * ((pipe)) + 16)))");
    // Shifting the control field up by DP_SSS_SHIFT lines it up with the state: gated control 0x3
    // becomes 0x30000 and must equal the state read.
    vyra_warn_on(dev, (val & DP_SSC_MASK) << DP_SSS_SHIFT != state, "drm_WARN_ON(ctrl << 16 != state)");
    return state == 0;
}

// Writes the software copy to the register. chv_power_domains_init_hw fills in the copy without
// writing it, so this callback can carry the initial value to the hardware.
void chv_pipe_well_sync_hw(vyra_device* dev, power_well*) { intel_de_write(dev, DISPLAY_PHY_CONTROL, dev->chv_phy_control); }

// Pipe A's well plays the part of the display well on CHERRYVIEW, so it runs the same init and
// deinit as VALLEYVIEW's display well, in the same order around the power switch.
void chv_pipe_well_enable(vyra_device* dev, power_well*)
{
    chv_pipe_power_set(dev, true);
    vlv_display_power_well_init(dev);
}

void chv_pipe_well_disable(vyra_device* dev, power_well*)
{
    vlv_display_power_well_deinit(dev);
    chv_pipe_power_set(dev, false);
}

// Any id other than VLV_DISP_PW_DPIO_CMN_BC is taken as PHY 1, so this may be called for
// common-lane wells only.
u32 chv_well_phy(const power_well* well) { return well->desc->id == VLV_DISP_PW_DPIO_CMN_BC ? 0 : 1; }

// The PHY is addressed over the sideband through a pipe it serves.
pipe chv_phy_pipe(u32 phy) { return phy == 0 ? PIPE_A : PIPE_C; }

// The register is written whole from the copy. A bit changed in hardware without changing
// dev->chv_phy_control would be lost at the next call.
void chv_write_phy_control(vyra_device* dev) { intel_de_write(dev, DISPLAY_PHY_CONTROL, dev->chv_phy_control); }

// Brings a PHY up in four stages: power, wait for power good, set up its dynamic power-down over
// the sideband, then release the common lane's reset. The setup comes while the lane is still held
// in reset, and the status check runs once the reset is released.
void chv_dpio_cmn_enable(vyra_device* dev, power_well* well)
{
    const u32 phy = chv_well_phy(well);
    const pipe p = chv_phy_pipe(phy);
    udelay_us(1);
    vlv_set_power_well(dev, well, true);
    // A PHY that does not report power good is logged and the sequence still continues.
    if (intel_de_wait_for_set(dev, CHV_PHY_STATUS, PHY_POWERGOOD(phy), vpw_phy_power_good_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Display PHY %d is not power up\n", phy);
    {
        // The DPIO lock is limited to this block, as the later steps use ordinary registers.
        // vlv_set_power_well has already released its own Punit lock by now.
        vpw_sb_guard sb(dev, vpw_dpio_unit);
        u32 v = vlv_dpio_reg_read(dev, p, CHV_CMN_DW28);
        vlv_dpio_reg_write(dev, p, CHV_CMN_DW28,
                           v | DPIO_CL1POWERDOWNEN | DPIO_DYNPWRDOWNEN_CH0 | DPIO_SUS_CLK_CONFIG_GATE_CLKREQ);
        // PHY 0 has a second channel, whose dynamic power-down has to be enabled too. PHY 1 has
        // one channel and instead gets the CL2 LDO bit.
        if (phy == 0) {
            v = vlv_dpio_reg_read(dev, p, CHV_CMN_DW6_CH1);
            vlv_dpio_reg_write(dev, p, CHV_CMN_DW6_CH1, v | DPIO_DYNPWRDOWNEN_CH1);
        } else {
            v = vlv_dpio_reg_read(dev, p, CHV_CMN_DW30);
            vlv_dpio_reg_write(dev, p, CHV_CMN_DW30, v | DPIO_CL2_LDOFUSE_PWRENB);
        }
    }
    // Setting this bit releases the reset. It goes through the copy so that later lane gating
    // writes keep it set.
    dev->chv_phy_control |= PHY_COM_LANE_RESET_DEASSERT(phy);
    chv_write_phy_control(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabled DPIO PHY%d (PHY_CONTROL=0x%08x)\n", phy,
                     dev->chv_phy_control);
    assert_chv_phy_status(dev);
}

// Expects the PLLs fed through this PHY to be off, then asserts the reset and cuts the power, the
// reverse of the enable.
void chv_dpio_cmn_disable(vyra_device* dev, power_well* well)
{
    const u32 phy = chv_well_phy(well);
    // Pipes A and B use PHY 0, and pipe C uses PHY 1.
    if (phy == 0) {
        intel_assert_dpll_state(dev, PIPE_A, false);
        intel_assert_dpll_state(dev, PIPE_B, false);
    } else {
        intel_assert_dpll_state(dev, PIPE_C, false);
    }
    // The bit is cleared in the copy and written before the well loses power, so the lane enters
    // reset while it can still react.
    dev->chv_phy_control &= ~PHY_COM_LANE_RESET_DEASSERT(phy);
    chv_write_phy_control(dev);
    vlv_set_power_well(dev, well, false);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabled DPIO PHY%d (PHY_CONTROL=0x%08x)\n", phy,
                     dev->chv_phy_control);
    // The PHY has been fully reset: its whole status means something now.
    dev->chv_phy_assert[phy] = true;
    assert_chv_phy_status(dev);
}

// The lanes of a channel that run: the override bits, or all four while
// the override is off.
u32 chv_channel_lanes(u32 phy_control, u32 phy, u32 ch)
{
    // The lane bits mean nothing while the override is off, whatever they hold. With it on and
    // lane bits 0x3 the result is 0x3; with it off the same bits give 0xf.
    if (!(phy_control & PHY_CH_POWER_DOWN_OVRD_EN(phy, ch)))
        return vpw_all_lanes;
    return (phy_control >> PHY_CH_POWER_DOWN_OVRD_SHIFT(phy, ch)) & vpw_all_lanes;
}

// The spline LDO bits of a channel's lane pairs 0-1 and 2-3.
struct chv_ldo_bits {
    u32 phy, ch;
    // Zero in PHY 0's rows, because its common bits depend on both channels or on pipe B's PLL and
    // are added separately in assert_chv_phy_status.
    u32 common;   // all four lanes up
    u32 pair01;
    u32 pair23;
};
// Rows are picked by position: PHY 0 channel 0, PHY 0 channel 1, then PHY 1 channel 0. Reordering
// them would make the status check compare the wrong bits.
constexpr chv_ldo_bits chv_ldos[] = {
    {0, 0, 0, 0x100, 0x80},
    {0, 1, 0, 0x20, 0x10},
    {1, 0, 0x1, 0x4, 0x2},
};
// The sum of PHY 0's bits: 0x100, 0x80, 0x20 and 0x10 from the table plus the common bits 0x40 and
// 0x8. A bit added to PHY 0 must be added here too, or it would still be compared while the PHY's
// checks are masked out.
constexpr u32 chv_phy0_ldo_bits = 0x1f8;
// PHY 1's three bits from the table's last row, 0x4, 0x2 and 0x1.
constexpr u32 chv_phy1_ldo_bits = 0x7;
constexpr u32 chv_phy0_common_ldo = 0x40;
constexpr u32 chv_phy0_ch1_common_ldo = 0x8;

// A pair counts only when both of its lanes are set. Lanes 0x7 give the bit of pair 0-1 alone, 0xf
// gives both, and 0x5 gives none.
u32 chv_pair_bits(const chv_ldo_bits& b, u32 lanes)
{
    u32 bits = 0;
    if ((lanes & 0x3) == 0x3)
        bits |= b.pair01;
    if ((lanes & 0xc) == 0xc)
        bits |= b.pair23;
    return bits;
}

}  // namespace

// Builds the CHV_PHY_STATUS value that follows from the wells' state and the control copy, then
// polls until the hardware agrees. The gating functions call it with power_domains.lock held, so
// nothing it calls may take that lock. A mismatch is logged and changes nothing.
void assert_chv_phy_status(vyra_device* dev)
{
    // Starts from all bits, so a status bit that is set without being expected is a mismatch as
    // well. The LDO bits of a PHY are left out until chv_phy_assert says it has been through a
    // full reset; its power-good bit is compared regardless.
    u32 mask = ~0u;
    if (!dev->chv_phy_assert[0])
        mask &= ~chv_phy0_ldo_bits;
    if (!dev->chv_phy_assert[1])
        mask &= ~chv_phy1_ldo_bits;

    // The copy is used rather than a register read, so the check also catches a control write that
    // had no effect.
    const u32 control = dev->chv_phy_control;
    u32 expected = 0;
    // A PHY whose well is off contributes nothing, and its unmasked status bits must then read 0.
    if (intel_power_well_id_is_on(dev, VLV_DISP_PW_DPIO_CMN_BC)) {
        expected |= PHY_POWERGOOD(0);
        const u32 ch0 = chv_channel_lanes(control, 0, 0);
        const u32 ch1 = chv_channel_lanes(control, 0, 1);
        // Requires 0xf from both channels. With no overrides, pipe B's PLL off and PHY 0 checked
        // in full, its LDO bits come to 0x40, 0x8, 0x180 and 0x30, which is 0x1f8; with that PLL
        // running they come to 0x1f0.
        if (ch0 == vpw_all_lanes && ch1 == vpw_all_lanes)
            expected |= chv_phy0_common_ldo;
        // The second channel's common LDO goes down while pipe B's PLL runs
        // on it.
        if (ch1 == vpw_all_lanes && !(intel_de_read(dev, DPLL(*INTEL_INFO(dev), PIPE_B)) & DPLL_VCO_ENABLE))
            expected |= chv_phy0_ch1_common_ldo;
        expected |= chv_pair_bits(chv_ldos[0], ch0) | chv_pair_bits(chv_ldos[1], ch1);
    }
    if (intel_power_well_id_is_on(dev, CHV_DISP_PW_DPIO_CMN_D)) {
        expected |= PHY_POWERGOOD(1);
        const u32 ch0 = chv_channel_lanes(control, 1, 0);
        if (ch0 == vpw_all_lanes)
            expected |= chv_ldos[2].common;
        expected |= chv_pair_bits(chv_ldos[2], ch0);
    }
    // Masked bits must be removed from the expected value too, as the poll compares it with the
    // masked status and could otherwise never match.
    expected &= mask;

    u32 status = 0;
    // Polling is needed because the LDOs follow a control change with a delay.
    if (intel_uncore_poll_reg(&dev->uncore, CHV_PHY_STATUS, mask, expected, 2, vpw_phy_status_timeout_ms,
                              &status))
        dev_print_err(&dev->pdev->dev,
                      "[drm] *ERROR* Unexpected PHY_STATUS 0x%08x, expected 0x%08x (PHY_CONTROL=0x%08x)\n",
                      status & mask, expected, dev->chv_phy_control);
}

// Sets or clears one channel's override enable and returns its former setting, so a caller can
// hand the result back later to restore it. The lane bits stay as they are.
bool chv_phy_powergate_channel(vyra_device* dev, u32 phy, u32 channel, bool override)
{
    mutex_guard guard(&dev->power_domains.lock);
    const u32 bit = PHY_CH_POWER_DOWN_OVRD_EN(phy, channel);
    const bool was = dev->chv_phy_control & bit;
    // With nothing to change, the register write and the status check are skipped.
    if (was == override)
        return was;
    dev->chv_phy_control = override ? dev->chv_phy_control | bit : dev->chv_phy_control & ~bit;
    chv_write_phy_control(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Power gating DPIO PHY%d CH%d (DPIO_PHY_CONTROL=0x%08x)\n", phy,
                     channel, dev->chv_phy_control);
    assert_chv_phy_status(dev);
    return was;
}

// Replaces a channel's lane bits and override enable in a single register write, then checks the
// PHY status and the lane power-down flags read over the sideband.
void chv_phy_powergate_port_lanes(intel_encoder* encoder, bool override, u32 mask)
{
    vyra_device* dev = encoder_device(encoder);
    const digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // An encoder with no digital port behind it supplies its own port number.
    const int port = dig_port ? dig_port->encoder.port : encoder->port;
    // Port D sits on PHY 1 channel 0, port C on PHY 0 channel 1, and any other port is taken as
    // PHY 0 channel 0.
    const u32 phy = port == PORT_D ? 1 : 0;
    const u32 ch = port == PORT_C ? 1 : 0;

    mutex_guard guard(&dev->power_domains.lock);
    const u32 shift = PHY_CH_POWER_DOWN_OVRD_SHIFT(phy, ch);
    // The old four bits are cleared before the new ones go in, so lanes do not accumulate over
    // calls, and mask bits above the fourth are dropped. The lane bits are stored even when
    // override is false. For port C with mask 0x3, PHY 0 channel 1's field becomes 0x3.
    u32 control = (dev->chv_phy_control & ~(vpw_all_lanes << shift)) | (mask & vpw_all_lanes) << shift;
    control = override ? control | PHY_CH_POWER_DOWN_OVRD_EN(phy, ch) : control & ~PHY_CH_POWER_DOWN_OVRD_EN(phy, ch);
    dev->chv_phy_control = control;
    chv_write_phy_control(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Power gating DPIO PHY%d CH%d lanes 0x%x (PHY_CONTROL=0x%08x)\n",
                     phy, ch, mask, dev->chv_phy_control);
    assert_chv_phy_status(dev);

    // While the PHY still runs in the state found at load, its lane flags are not compared, for
    // the same reason that assert_chv_phy_status masks its LDO bits.
    if (!dev->chv_phy_assert[phy])
        return;
    // The common lane reports its data lanes' power down as well.
    const u32 reg = ch == 0 ? CHV_CMN_DW0_CH0 : CHV_CMN_DW6_CH1;
    u32 val;
    {
        // The sideband lock nests inside power_domains.lock and covers just the read.
        vpw_sb_guard sb(dev, vpw_dpio_unit);
        val = vlv_dpio_reg_read(dev, chv_phy_pipe(phy), reg);
    }
    // The two flags sit at a different place for each channel; after the shift they are the low
    // two bits.
    const u32 field = (val >> (ch == 0 ? DPIO_ANYDL_POWERDOWN_SHIFT_CH0 : DPIO_ANYDL_POWERDOWN_SHIFT_CH1)) & 0x3;
    const bool actual_all = field & DPIO_ALLDL_POWERDOWN, actual_any = field & DPIO_ANYDL_POWERDOWN;
    bool expected_all, expected_any;
    // No override or a mask of 0xf expects both flags, a partial mask such as 0x3 expects any
    // without all, and a mask of 0 expects neither.
    if (!override || (mask & vpw_all_lanes) == vpw_all_lanes) {
        // A second channel that is down altogether reads 0.
        expected_all = expected_any = !(ch == 1 && val == 0);
    } else if (mask & vpw_all_lanes) {
        expected_all = false;
        expected_any = true;
    } else {
        expected_all = expected_any = false;
    }
    if (actual_all != expected_all || actual_any != expected_any)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                      "Unexpected DPIO lane power down: all %d, any %d. Expected: all %d, any %d. (0x%x = 0x%08x)\n",
                      actual_all, actual_any, expected_all, expected_any, reg, val);
}

// Compares the SSPM0_SSC field alone, so any value but the gated one counts as not gated.
bool vlv_punit_is_power_gated(vyra_device* dev, u32 reg)
{
    vpw_sb_guard sb(dev, vpw_punit_unit);
    return (vlv_punit_reg_read(dev, reg) & SSPM0_SSC_MASK) == SSPM0_SSC_PWR_GATE;
}

// These tables are filled by position in the order sync_hw, enable, disable, is_enabled; swapping
// two entries of the same type would still compile.
const power_well_ops_table vlv_display_well_ops = {vlv_well_nop, vlv_display_well_enable, vlv_display_well_disable,
                                                   vlv_power_well_enabled};
// These wells need no steps around the switch, so they use the bare on and off functions.
const power_well_ops_table vlv_dpio_tx_well_ops = {vlv_well_nop, vlv_power_well_on, vlv_power_well_off,
                                                   vlv_power_well_enabled};
const power_well_ops_table vlv_dpio_common_well_ops = {vlv_well_nop, vlv_dpio_cmn_enable, vlv_dpio_cmn_disable,
                                                       vlv_power_well_enabled};
// The one table here with a real sync_hw: it writes out the PHY control copy.
const power_well_ops_table chv_pipe_well_ops = {chv_pipe_well_sync_hw, chv_pipe_well_enable, chv_pipe_well_disable,
                                                chv_pipe_well_enabled};
const power_well_ops_table chv_dpio_common_well_ops = {vlv_well_nop, chv_dpio_cmn_enable, chv_dpio_cmn_disable,
                                                       vlv_power_well_enabled};

// ---------------------------------------------------------------------------
// Load.

namespace {

// The image signal processor's PCI functions: where one is present its
// driver owns the power state.
const pci_id_row vpw_isp_ids[] = {
    {pci_vendor_intel, VLV_ISP_PCI_DEVICE, pci_any_id, pci_any_id, 0, 0, 0, 0},
    {pci_vendor_intel, CHV_ISP_PCI_DEVICE, pci_any_id, pci_any_id, 0, 0, 0, 0},
    {},
};

void vlv_check_isp_gated(vyra_device* dev)
{
    // Nothing is checked when such a device is on the bus, as a powered unit is then legitimate.
    if (pci_any_device_matches(vpw_isp_ids))
        return;
    if (!vlv_punit_is_power_gated(dev, PUNIT_REG_ISPSSPM0))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "ISP not power gated\n");
}

// A PHY's initial override of one channel from its ready lanes.
u32 chv_initial_channel(u32 control, u32 phy, u32 ch, u32 ready)
{
    // All lanes ready needs no override. With lanes 0x3 ready, the enable bit is set and 0x3 goes
    // into the channel's field. The bits are ORed in, so the field must still be clear in the
    // value passed in.
    if (ready == vpw_all_lanes)
        return control;
    return control | PHY_CH_POWER_DOWN_OVRD_EN(phy, ch) | ready << PHY_CH_POWER_DOWN_OVRD_SHIFT(phy, ch);
}

}  // namespace

// Works out a control value that matches the lanes already in use, so that taking over a running
// display does not gate them. The value is stored but not written here.
void chv_power_domains_init_hw(vyra_device* dev)
{
    {
        mutex_guard guard(&dev->power_domains.lock);
        u32 control = CHV_PHY_CONTROL_INITIAL;
        if (intel_power_well_id_is_on(dev, VLV_DISP_PW_DPIO_CMN_BC)) {
            // Pipe A's PLL register carries the ready bits of both port B and port C; field_get
            // moves each down to bit 0 so it can serve as a lane mask.
            const u32 dpll = intel_de_read(dev, DPLL(*INTEL_INFO(dev), PIPE_A));
            control = chv_initial_channel(control, 0, 0, field_get(DPLL_PORTB_READY, dpll));
            control = chv_initial_channel(control, 0, 1, field_get(DPLL_PORTC_READY, dpll));
            // The PHY is already running, so its reset must stay released when the copy is
            // written.
            control |= PHY_COM_LANE_RESET_DEASSERT(0);
            // A PHY found running has not been reset by this driver, so its LDO status is not
            // compared until chv_dpio_cmn_disable has run for it.
            dev->chv_phy_assert[0] = false;
        } else {
            dev->chv_phy_assert[0] = true;
        }
        if (intel_power_well_id_is_on(dev, CHV_DISP_PW_DPIO_CMN_D)) {
            // Port D's ready bits serve as the lane mask after masking alone, with no shift.
            const u32 ready = intel_de_read(dev, CHV_PORT_D_LANES_READY(*INTEL_INFO(dev))) & CHV_PORT_D_READY_MASK;
            control = chv_initial_channel(control, 1, 0, ready);
            control |= PHY_COM_LANE_RESET_DEASSERT(1);
            dev->chv_phy_assert[1] = false;
        } else {
            dev->chv_phy_assert[1] = true;
        }
        dev->chv_phy_control = control;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial PHY_CONTROL=0x%08x\n", control);
    }
    vlv_check_isp_gated(dev);
}

// Leaves the common lane alone when both wells are on and its reset is released; any other
// combination leads to one power-off. Either lookup may return null, and then the step is skipped.
void vlv_power_domains_init_hw(vyra_device* dev)
{
    {
        mutex_guard guard(&dev->power_domains.lock);
        power_well* cmn = intel_power_well_lookup(dev, VLV_DISP_PW_DPIO_CMN_BC);
        power_well* disp = intel_power_well_lookup(dev, VLV_DISP_PW_DISPLAY);
        // A common lane the firmware left in an unknown state is reset once
        // by powering it off with the display well on.
        if (cmn && disp &&
            !(cmn->desc->ops->is_enabled(dev, cmn) && disp->desc->ops->is_enabled(dev, disp) &&
              (intel_de_read(dev, VLV_DPIO_CTL(*INTEL_INFO(dev))) & DPIO_CMNRST))) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "toggling display PHY side reset\n");
            // The callbacks are called directly, so no reference count changes. The display well
            // must be on first because the common lane's disable checks the PLLs and writes
            // VLV_DPIO_CTL.
            disp->desc->ops->enable(dev, disp);
            cmn->desc->ops->disable(dev, cmn);
        }
    }
    if (!vlv_punit_is_power_gated(dev, PUNIT_REG_VEDSSPM0))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "VED not power gated\n");
    vlv_check_isp_gated(dev);
}

}  // namespace vmod
