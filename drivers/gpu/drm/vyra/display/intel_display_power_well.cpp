// Power-well operations of HASWELL and the later big-core platforms, and of
// I830: the always-on well, the request/state handshake with its power-gate
// fuses, the AUX wells of combo and Type-C PHYs, TC cold, the BROXTON
// DPIO-common wells and the I830 pipes.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"

#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dkl_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

// The handshake's time-outs: the state bit within 1 ms of the request.
constexpr u32 pw_poll_fast_us = 2;
constexpr u32 pw_poll_slow_ms = 1;
// The same 1 ms in nanoseconds, for the disable loop that compares raw clock values.
constexpr u64 pw_disable_wait_ns = 1'000'000;

// Each well has a request bit and a state bit selected by ctl_idx. The driver writes the request,
// and the hardware answers in the state bit of the same register.
u32 pw_req(const power_well* well) { return HSW_PWR_WELL_CTL_REQ(well->desc->ctl_idx); }
u32 pw_state(const power_well* well) { return HSW_PWR_WELL_CTL_STATE(well->desc->ctl_idx); }
const power_well_register_set* pw_regs(const power_well* well) { return well->desc->regs; }

// The power gate behind a well with fuses.
u32 pw_gate(const vyra_device* dev, const power_well* well)
{
    // On version 11 and later ctl_idx 0 maps to gate 1; before that ctl_idx 14 does. The value is
    // unsigned, so on the older parts an index below 13 would wrap round, and only wells with
    // fuses may be passed.
    u32 idx = well->desc->ctl_idx;
    return DISPLAY_VER(dev) >= 11 ? idx + 1 : idx - 13;
}

void pw_wait_fuses(vyra_device* dev, u32 pg)
{
    // Gate 0 is bit 27 and each higher gate is one bit lower, so gate 1 is bit 26. A timeout of 1
    // ms raises a warning and the caller continues.
    vyra_warn_on(dev, intel_de_wait_for_set(dev, SKL_FUSE_STATUS, SKL_FUSE_PG_DIST_STATUS(pg), 1),
                 "drm_WARN_ON(intel_de_wait_for_set(dev_priv, ((const vyra_reg_t){ .reg = (0x42000) }), (1 << (27 "
                 "- (pg))), 1))");
}

// Waits for the state bit after a request. The timeout_expected flag affects the warning alone: a
// timeout is logged for debugging either way, and the caller gets no result.
void pw_wait_enable(vyra_device* dev, power_well* well, bool timeout_expected)
{
    u16 delay_us = well->desc->fixed_enable_delay_us;
    // A DG2 well with a fixed delay is not polled at all; it sleeps between one and two times that
    // delay and is then taken as on.
    if (IS_PLATFORM(dev, INTEL_DG2) && delay_us) {
        zuv_delay_us(delay_us, 2u * delay_us);
        return;
    }
    if (intel_uncore_poll_reg(&dev->uncore, pw_regs(well)->driver, pw_state(well), pw_state(well), pw_poll_fast_us,
                              pw_poll_slow_ms, nullptr)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s power well enable timeout\n", well->desc->name);
        vyra_warn_on(dev, !timeout_expected, "drm_WARN_ON(!timeout_expected)");
    }
}

// Which agents still request the well: BIOS 1, driver 2, KVMr 4, debug 8.
u32 pw_requesters(vyra_device* dev, const power_well* well)
{
    const power_well_register_set* regs = pw_regs(well);
    u32 req = pw_req(well);
    u32 who = 0;
    who |= intel_de_read(dev, regs->bios) & req ? 1 : 0;
    who |= intel_de_read(dev, regs->driver) & req ? 2 : 0;
    // Not each register set has a KVMr register, and the missing one must not be read.
    if (regs->kvmr != PWR_WELL_CTL_NONE)
        who |= intel_de_read(dev, regs->kvmr) & req ? 4 : 0;
    who |= intel_de_read(dev, regs->debug) & req ? 8 : 0;
    return who;
}

// Another agent's request keeps the well on: say so once and stop waiting.
void pw_wait_disable(vyra_device* dev, power_well* well)
{
    // The caller has to drop the driver's request before this, otherwise pw_requesters finds it
    // and the wait ends at once.
    u64 deadline = zuv_clock_raw_ns() + pw_disable_wait_ns;
    u32 wait_us = 10;
    for (;;) {
        // The state is read before the requesters, so a well that has gone down ends the loop
        // without a message.
        if (!(intel_de_read(dev, pw_regs(well)->driver) & pw_state(well)))
            return;
        u32 who = pw_requesters(dev, well);
        // A well held by another agent would never go down, so waiting out the time is pointless.
        // With who equal to 9, the message shows bios:1 and debug:1; all zeros mean that the time
        // ran out with no requester left.
        if (who || zuv_clock_raw_ns() > deadline) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s forced on (bios:%d driver:%d kvmr:%d debug:%d)\n",
                             well->desc->name, !!(who & 1), !!(who & 2), !!(who & 4), !!(who & 8));
            return;
        }
        zuv_delay_us(wait_us, 2 * wait_us);
        if (wait_us < 1000)
            wait_us *= 2;
    }
}

void pw_request_enable(vyra_device* dev, power_well* well)
{
    intel_de_rmw(dev, pw_regs(well)->driver, 0, pw_req(well));
}

void pw_request_disable(vyra_device* dev, power_well* well)
{
    intel_de_rmw(dev, pw_regs(well)->driver, pw_req(well), 0);
}

// The order is fixed: request, state bit, the gate's fuses, and only then the VGA and pipe
// interrupt work, which touches hardware inside the well.
void hsw_power_well_enable(vyra_device* dev, power_well* well)
{
    const power_well_description* desc = well->desc;
    u32 pg = desc->wait_fuses ? pw_gate(dev, well) : 0;
    // Power well 1 needs gate 0's fuses before its request.
    if (desc->wait_fuses && pg == 1)
        pw_wait_fuses(dev, 0);
    pw_request_enable(dev, well);
    pw_wait_enable(dev, well, false);
    if (desc->wait_fuses)
        pw_wait_fuses(dev, pg);
    if (desc->vga_redisable)
        intel_vga_decode_rearm(dev);
    // The interrupt registers of these pipes lose their setup while the well is off, so they are
    // programmed again once it is up.
    if (desc->irq_pipe_mask)
        gen8_pipe_irqs_restore(dev, desc->irq_pipe_mask);
}

// Pipe interrupts are quiesced while the well still has power; afterwards their registers could no
// longer be reached.
void hsw_power_well_disable(vyra_device* dev, power_well* well)
{
    if (well->desc->irq_pipe_mask)
        gen8_pipe_irqs_quiesce(dev, well->desc->irq_pipe_mask);
    pw_request_disable(dev, well);
    pw_wait_disable(dev, well);
}

// Needs both the request and the state bit. A well kept on by another agent alone has its state
// bit set but counts as off for the driver.
bool hsw_power_well_enabled(vyra_device* dev, power_well* well)
{
    u32 mask = pw_req(well) | pw_state(well);
    u32 val = intel_de_read(dev, pw_regs(well)->driver);
    // On SKYLAKE-family parts power well 1 and MISC IO may be requested by
    // the BIOS alone.
    int id = well->desc->id;
    if (DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON) && (id == SKL_DISP_PW_MISC_IO || id == DISP_PW_1))
        val |= intel_de_read(dev, pw_regs(well)->bios);
    return (val & mask) == mask;
}

// The BIOS's request becomes the driver's.
void hsw_power_well_sync_hw(vyra_device* dev, power_well* well)
{
    const power_well_register_set* regs = pw_regs(well);
    u32 req = pw_req(well);
    u32 bios = intel_de_read(dev, regs->bios);
    if (!(bios & req))
        return;
    u32 drv = intel_de_read(dev, regs->driver);
    if (!(drv & req))
        intel_de_write(dev, regs->driver, drv | req);
    intel_de_write(dev, regs->bios, bios & ~req);
}

// ---------------------------------------------------------------------------
// AUX wells.

int pw_aux_channel(const power_well* well)
{
    // A Thunderbolt well's index lies 6 above that of the ordinary well for the same channel, so
    // indices 3 and 9 both give channel 3.
    return well->desc->tbt_aux ? well->desc->ctl_idx - 6 : well->desc->ctl_idx;
}

// The PHY behind a well's channel: its digital port's, or, before the
// outputs exist, the channel's own port's.
int pw_aux_phy(vyra_device* dev, const power_well* well, digital_port* dig_port)
{
    int port = dig_port ? intel_dig_port_port(dig_port) : pw_aux_channel(well);
    return intel_phy_of_port(dev, static_cast<enum port>(port));
}

// Display version 11: a legacy Type-C port leaves TC cold through pcode.
void icl_tc_cold_exit(vyra_device* dev)
{
    constexpr int attempts = 3;
    int ret = -ETIMEDOUT;
    for (int tries = attempts; tries > 0; tries--) {
        ret = pcode_mbox_write_timed(dev, ICL_PCODE_EXIT_TCCOLD, 0, 250, 1);
        // Just -EAGAIN is worth another try; success or a different error ends the loop, as does
        // the third attempt.
        if (ret != -EAGAIN || tries == 1)
            break;
        msleep(1);
    }
    // The exit takes another millisecond once acknowledged.
    if (!ret)
        msleep(1);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "TC cold block %s\n", ret ? "failed" : "succeeded");
}

// The status sits in window 2 of the port's DKL PHY.
void tc_phy_wait_uc_health(vyra_device* dev, u32 tc_port)
{
    constexpr u32 uc_window = 2;
    if (intel_dkl_phy_wait_for_set(dev, tc_port, uc_window, DKL_CMN_UC_DW_27(tc_port), DKL_CMN_UC_DW27_UC_HEALTH, 1))
        dev_print_warn(&dev->pdev->dev, "[drm] Timeout waiting TC uC health\n");
}

// Selects the I/O type, requests the well, leaves TC cold where needed and only then waits for the
// state bit, as a port still in TC cold would not acknowledge the request.
void icl_tc_aux_power_well_enable(vyra_device* dev, power_well* well, digital_port* dig_port)
{
    const power_well_description* desc = well->desc;
    u32 ch = static_cast<u32>(pw_aux_channel(well));
    // The bit is cleared and then set again for Thunderbolt alone, so a setting from the other
    // well of this channel does not linger.
    intel_de_rmw(dev, DP_AUX_CH_CTL(ch), DP_AUX_CH_CTL_TBT_IO, desc->tbt_aux ? DP_AUX_CH_CTL_TBT_IO : 0);
    pw_request_enable(dev, well);
    // The acknowledgement may legitimately fail to arrive on a Thunderbolt well, or on a port that
    // needs AUX power to leave TC cold, so neither case should warn.
    bool timeout_expected = desc->tbt_aux || (dig_port && tc_cold_requires_aux_power(dig_port));
    if (DISPLAY_VER(dev) == 11 && dig_port && intel_dig_port_tc_legacy(dig_port))
        icl_tc_cold_exit(dev);
    pw_wait_enable(dev, well, timeout_expected);
    // Type-C wells start at index 3, so index 3 is TC port 0. Thunderbolt wells skip this step.
    if (DISPLAY_VER(dev) >= 12 && !desc->tbt_aux)
        tc_phy_wait_uc_health(dev, desc->ctl_idx - 3u);
}

// The lane's AUX enable goes between the request and the wait. Waiting first could time out, since
// the AUX side would not yet be enabled.
void icl_combo_aux_power_well_enable(vyra_device* dev, power_well* well, int phy)
{
    u32 idx = well->desc->ctl_idx;
    pw_request_enable(dev, well);
    intel_de_rmw(dev, ICL_PORT_CL_DW12(static_cast<u32>(phy)), 0, ICL_LANE_ENABLE_AUX);
    pw_wait_enable(dev, well, false);
    // AUX A and B drive their transmitter themselves unless an eDP panel
    // sits on the port.
    if (idx <= 1 && !intel_bios_port_is_edp_panel(dev, static_cast<enum port>(phy)))
        intel_de_rmw(dev, ICL_AUX_ANAOVRD1(idx), 0, ICL_AUX_ANAOVRD1_LDO_BYPASS | ICL_AUX_ANAOVRD1_ENABLE);
}

void icl_aux_power_well_enable(vyra_device* dev, power_well* well)
{
    // Chooses between the Type-C sequence, ICELAKE's combo sequence and the plain handshake. A
    // negative PHY, meaning none was found, falls through to the plain one.
    digital_port* dig_port = intel_aux_ch_to_digital_port(dev, pw_aux_channel(well));
    int phy = pw_aux_phy(dev, well, dig_port);
    if (phy >= 0 && intel_phy_is_tc(dev, static_cast<enum phy>(phy)))
        icl_tc_aux_power_well_enable(dev, well, dig_port);
    else if (IS_PLATFORM(dev, INTEL_ICELAKE) && phy >= 0)
        icl_combo_aux_power_well_enable(dev, well, phy);
    else
        hsw_power_well_enable(dev, well);
}

void icl_aux_power_well_disable(vyra_device* dev, power_well* well)
{
    digital_port* dig_port = intel_aux_ch_to_digital_port(dev, pw_aux_channel(well));
    int phy = pw_aux_phy(dev, well, dig_port);
    // Only ICELAKE's combo PHYs need the lane's AUX enable cleared before the request is dropped.
    // Type-C wells use the plain disable.
    if (phy >= 0 && !intel_phy_is_tc(dev, static_cast<enum phy>(phy)) && IS_PLATFORM(dev, INTEL_ICELAKE)) {
        intel_de_rmw(dev, ICL_PORT_CL_DW12(static_cast<u32>(phy)), ICL_LANE_ENABLE_AUX, 0);
        pw_request_disable(dev, well);
        pw_wait_disable(dev, well);
        return;
    }
    hsw_power_well_disable(dev, well);
}

// ---------------------------------------------------------------------------
// TC cold (display version 12): blocked while the well is held.

void tgl_tc_cold_request(vyra_device* dev, bool block)
{
    constexpr int attempts = 3;
    bool ok = false;
    for (int tries = attempts; tries > 0 && !ok; tries--) {
        // Set again on each attempt because the mailbox call takes the request in low and returns
        // its answer there. 0 asks for the block and 1 for the unblock.
        u32 low = block ? 0 : 1;
        u32 high = 0;
        int ret = pcode_mbox_read(dev, TGL_PCODE_TCCOLD, &low, &high);
        // For a block, bit 0 of the answer says the exit failed.
        ok = ret == 0 && !(block && (low & TGL_PCODE_EXIT_TCCOLD_DATA_L_EXIT_FAILED));
        if (!ok && tries > 1)
            msleep(1);
    }
    // After three failures the error is logged and not returned, so the well counts as held
    // whatever the firmware did.
    if (!ok)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* TC cold %sblock failed\n", block ? "" : "un");
    else
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "TC cold %sblock succeeded\n", block ? "" : "un");
}

void tgl_tc_cold_off_well_enable(vyra_device* dev, power_well*) { tgl_tc_cold_request(dev, true); }
void tgl_tc_cold_off_well_disable(vyra_device* dev, power_well*) { tgl_tc_cold_request(dev, false); }
// Repeats the request that matches the current holders, blocking with one or more and unblocking
// with none.
void tgl_tc_cold_off_well_sync_hw(vyra_device* dev, power_well* well) { tgl_tc_cold_request(dev, well->ref_count > 0); }
// The answer comes from the reference count rather than from hardware.
bool tgl_tc_cold_off_well_enabled(vyra_device*, power_well* well) { return well->ref_count != 0; }

// ---------------------------------------------------------------------------
// The rest.

void pw_nop(vyra_device*, power_well*) {}
bool pw_always_enabled(vyra_device*, power_well*) { return true; }

void bxt_dpio_cmn_enable(vyra_device* dev, power_well* well) { bxt_phy_power_on(dev, well->desc->phy); }
void bxt_dpio_cmn_disable(vyra_device* dev, power_well* well) { bxt_phy_power_off(dev, well->desc->phy); }
bool bxt_dpio_cmn_enabled(vyra_device* dev, power_well* well) { return bxt_phy_is_on(dev, well->desc->phy); }

// True only with both pipes running, so a single running pipe makes the well count as off.
bool i830_pipes_enabled(vyra_device* dev, power_well*)
{
    return (intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), PIPE_A)) & PIPECONF_ENABLE) &&
           (intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), PIPE_B)) & PIPECONF_ENABLE);
}

void i830_pipes_enable(vyra_device* dev, power_well*)
{
    // Skips a pipe that already runs, so this can also complete a half-enabled pair without
    // disturbing the other pipe.
    for (u32 pipe = PIPE_A; pipe <= PIPE_B; pipe++)
        if (!(intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), static_cast<enum pipe>(pipe))) & PIPECONF_ENABLE))
            i830_pipe_force_on(dev, static_cast<int>(pipe));
}

// Takes the pipes down in the opposite order to i830_pipes_enable, and without checking whether
// they run.
void i830_pipes_disable(vyra_device* dev, power_well*)
{
    i830_pipe_force_off(dev, PIPE_B);
    i830_pipe_force_off(dev, PIPE_A);
}

// Forces the pipes to match the reference count, whatever state they were found in.
void i830_pipes_sync_hw(vyra_device* dev, power_well* well)
{
    if (well->ref_count > 0)
        i830_pipes_enable(dev, well);
    else
        i830_pipes_disable(dev, well);
}

}  // namespace

const power_well_ops_table always_on_well_ops = {
    .sync_hw = pw_nop,
    .enable = pw_nop,
    .disable = pw_nop,
    .is_enabled = pw_always_enabled,
};

const power_well_ops_table request_bit_well_ops = {
    .sync_hw = hsw_power_well_sync_hw,
    .enable = hsw_power_well_enable,
    .disable = hsw_power_well_disable,
    .is_enabled = hsw_power_well_enabled,
};

// AUX wells share the request and state bits with the ordinary wells, so taking over the BIOS's
// request and the enabled test are the same; only the switching differs.
const power_well_ops_table aux_well_ops = {
    .sync_hw = hsw_power_well_sync_hw,
    .enable = icl_aux_power_well_enable,
    .disable = icl_aux_power_well_disable,
    .is_enabled = hsw_power_well_enabled,
};

const power_well_ops_table tc_cold_off_well_ops = {
    .sync_hw = tgl_tc_cold_off_well_sync_hw,
    .enable = tgl_tc_cold_off_well_enable,
    .disable = tgl_tc_cold_off_well_disable,
    .is_enabled = tgl_tc_cold_off_well_enabled,
};

// On, off and the state query all go to the PHY named in the well's descriptor, with no request
// bit involved.
const power_well_ops_table dpio_common_well_ops = {
    .sync_hw = pw_nop,
    .enable = bxt_dpio_cmn_enable,
    .disable = bxt_dpio_cmn_disable,
    .is_enabled = bxt_dpio_cmn_enabled,
};

const power_well_ops_table i830_pipes_well_ops = {
    .sync_hw = i830_pipes_sync_hw,
    .enable = i830_pipes_enable,
    .disable = i830_pipes_disable,
    .is_enabled = i830_pipes_enabled,
};

}  // namespace vmod
