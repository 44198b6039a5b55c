// The panel power sequencer: delays from the panel's registers and the VBT,
// VDD forcing with its delayed release, panel power, the backlight-enable
// line, and the waits between them.
#include "drivers/gpu/drm/vyra/display/intel_pps.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_pps_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/sched.h>
#include <vantu/device.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// One sequencer instance: the base its registers are addressed from, and whether the power cycle
// delay lives in PP_DIVISOR (has_div) or in a field of PP_CONTROL.
struct pps_register_set {
    u32 base;
    bool has_div;
};

// Masks and values for intel_pps_wait_status. The cycle mask is the on mask plus bit 27, and the
// off mask leaves out the low four bits, so the off wait ignores them.
constexpr u32 pps_idle_on_mask = 0xb000000f;
constexpr u32 pps_idle_on_value = PP_STATUS_ON | PP_SEQUENCE_STATE_ON_IDLE;
constexpr u32 pps_idle_off_mask = 0xb0000000;
constexpr u32 pps_idle_cycle_mask = 0xb800000f;
constexpr u32 pps_status_timeout_ms = 5000;
// A field's mask serves as its largest value, which holds only for fields that start at bit 0.
constexpr u32 pps_field_max = PANEL_LIGHT_ON_DELAY.mask;
constexpr u32 pps_cycle_field_max = PANEL_POWER_CYCLE_DELAY.mask;
// In units of 100 us, like the other stored delays: 2100 is 210 ms and 6100 is 610 ms.
constexpr pps_delay_set pps_default_delays = {2100, 500, 500, 5000, 6100};

const char* pps_name(intel_dp* dp) { return dp_to_dig_port(dp)->encoder.base.name; }
int pps_id(intel_dp* dp) { return dp_to_dig_port(dp)->encoder.base.base.id; }

void pps_err(vyra_device* dev, const char* text)
{
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s", text);
}

// On these platforms the sequencer instance follows the VBT's backlight controller number, and
// PP_DIVISOR is not used.
bool pps_is_lp(vyra_device* dev) { return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE); }

bool pps_has_div(vyra_device* dev) { return !pps_is_lp(dev) && dev->pch_type < PCH_CANNONLAKE; }

// The DP state of an encoder that has a DP side: DP and eDP ports, and
// DDI ports whose DP part has an output register.
intel_dp* pps_dp_of(intel_encoder* encoder)
{
    // The type test must come before container_of, which is valid only for an encoder embedded in
    // a digital_port.
    if (encoder->type != INTEL_OUTPUT_DP && encoder->type != INTEL_OUTPUT_EDP && encoder->type != INTEL_OUTPUT_DDI)
        return nullptr;
    digital_port* dig_port = container_of(encoder, &digital_port::encoder);
    if (encoder->type == INTEL_OUTPUT_DDI && !dig_port->dp.output_reg)
        return nullptr;
    return &dig_port->dp;
}

void vlv_pps_detach(intel_dp* dp);
void intel_pps_compute_delays(intel_dp* dp);
void intel_pps_program_registers(intel_dp* dp, bool clear_vdd_first);

// Every encoder with a DP side gives up the pipe's sequencer.
void vlv_pps_steal(vyra_device* dev, vmod::pipe p)
{
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_dp* other = pps_dp_of(to_intel_encoder(e));
        if (!other)
            continue;
        // An active user is only warned about; its sequencer is still taken away below.
        if (other->pps.active_pipe == p)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                          "stealing pipe %c power sequencer from active [ENCODER:%d:%s]\n", pipe_name(p),
                          e->base.id, e->name);
        if (other->pps.pps_pipe != p)
            continue;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "stealing pipe %c power sequencer from [ENCODER:%d:%s]\n",
                         pipe_name(p), e->base.id, e->name);
        vlv_pps_detach(other);
    }
}

// A sequencer locks onto the port it serves only while the port runs on
// its pipe's clock: enable and disable the port once, with the pipe's PLL
// forced on when it is off.
void vlv_pps_kick(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const device_info_record& info = *INTEL_INFO(dev);
    const vmod::pipe p = dp->pps.pps_pipe;
    const output_port_reg port_reg(dp->output_reg);
    const bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);

    // Toggling a running port would cut its output, so the kick is given up and only a warning is
    // left.
    if (intel_de_read(dev, port_reg) & PORT_ENABLE) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                      "skipping pipe %c power sequencer kick due to [ENCODER:%d:%s] being active\n", pipe_name(p),
                      pps_id(dp), pps_name(dp));
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "kicking pipe %c power sequencer for [ENCODER:%d:%s]\n",
                     pipe_name(p), pps_id(dp), pps_name(dp));

    // Only the detected bit survives from the old register value; the rest is rebuilt as a
    // disabled port that selects this pipe.
    u32 value = (intel_de_read(dev, port_reg) & PORT_DETECTED) |
                (chv ? field_prep(DP_PIPE_SEL_CHV, static_cast<u32>(p)) : field_prep(DP_PIPE_SEL, static_cast<u32>(p)));

    const bool pll_on = intel_de_read(dev, DPLL(info, p)) & DPLL_VCO_ENABLE;
    // Pipes A and B share PHY 0, as channels 0 and 1; pipe C would be PHY 1, channel 0.
    const u32 phy = static_cast<u32>(p) / 2;
    const u32 channel = p == PIPE_B ? 1 : 0;
    bool release_override = false;
    // Whatever is forced on here must be undone at the end. release_override remembers whether the
    // channel override has to be dropped again, so that one set earlier by someone else is kept.
    if (!pll_on) {
        if (chv)
            release_override = !chv_phy_powergate_channel(dev, phy, channel, true);
        const dpll_dividers dividers = vlv_dp_fixed_dpll_dividers(dev);
        if (vlv_pll_force_on(dev, p, &dividers)) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to force on pll for pipe %c!\n", pipe_name(p));
            // Hand the channel back to the PHY's power gating.
            if (release_override)
                chv_phy_powergate_channel(dev, phy, channel, false);
            return;
        }
    }

    // Three separate steps: set up while disabled, enable, disable. Each posting read flushes its
    // write, so the port really passes through the enabled state before it is switched off.
    intel_de_write(dev, port_reg, value);
    intel_de_posting_read(dev, port_reg);
    intel_de_write(dev, port_reg, value | PORT_ENABLE);
    intel_de_posting_read(dev, port_reg);
    intel_de_write(dev, port_reg, value & ~PORT_ENABLE);
    intel_de_posting_read(dev, port_reg);

    // A PLL that was already running belongs to someone else and stays on. The PLL goes off before
    // the channel override is released, the reverse of the order above.
    if (!pll_on) {
        vlv_pll_force_off(dev, p);
        if (release_override)
            chv_phy_powergate_channel(dev, phy, channel, false);
    }
}

// Returns the sequencer bound to this eDP port, or binds one: pick a free pipe, evict leftovers,
// compute and program the delays, then kick. The caller must hold the PPS lock, since this changes
// the state of other encoders too.
vmod::pipe vlv_pps_claim_pipe(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    vyra_warn_on(dev, !intel_dp_is_edp(dp), "drm_WARN_ON(!intel_dp_is_edp(intel_dp))");
    vyra_warn_on(dev, dp->pps.active_pipe != INVALID_PIPE && dp->pps.active_pipe != dp->pps.pps_pipe,
                 "drm_WARN_ON(intel_dp->pps.active_pipe != INVALID_PIPE && intel_dp->pps.active_pipe != "
                 "intel_dp->pps.pps_pipe)");
    if (dp->pps.pps_pipe != INVALID_PIPE)
        return dp->pps.pps_pipe;

    // Bit n stands for pipe n; only pipes A and B have a sequencer.
    u32 free = (1u << PIPE_A) | (1u << PIPE_B);
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_dp* other = pps_dp_of(to_intel_encoder(e));
        if (!other)
            continue;
        // An eDP port occupies the pipe whose sequencer it is bound to. Any other DP port has no
        // sequencer, but occupies the pipe it is running on.
        if (to_intel_encoder(e)->type == INTEL_OUTPUT_EDP) {
            vyra_warn_on(dev, other->pps.active_pipe != INVALID_PIPE && other->pps.active_pipe != other->pps.pps_pipe,
                         "drm_WARN_ON(intel_dp->pps.active_pipe != INVALID_PIPE && intel_dp->pps.active_pipe != "
                         "intel_dp->pps.pps_pipe)");
            if (other->pps.pps_pipe != INVALID_PIPE)
                free &= ~(1u << other->pps.pps_pipe);
        } else {
            vyra_warn_on(dev, other->pps.pps_pipe != INVALID_PIPE, "drm_WARN_ON(intel_dp->pps.pps_pipe != INVALID_PIPE)");
            if (other->pps.active_pipe != INVALID_PIPE)
                free &= ~(1u << other->pps.active_pipe);
        }
    }
    // The lowest free pipe wins: with A taken, free is 0b10 and the result is PIPE_B. With nothing
    // left the count of trailing zeros would be undefined, hence the test.
    vmod::pipe p = free ? static_cast<vmod::pipe>(__builtin_ctz(free)) : INVALID_PIPE;
    // With both taken, pipe A is used anyway and the steal below evicts its holder.
    if (vyra_warn_on(dev, p == INVALID_PIPE, "drm_WARN_ON(pipe == INVALID_PIPE)"))
        p = PIPE_A;

    vlv_pps_steal(dev, p);
    // Must be set before the delays are computed: that path asks intel_pps_register_set for the
    // base, which calls back into this function. The early return above then ends the recursion.
    dp->pps.pps_pipe = p;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "picked pipe %c power sequencer for [ENCODER:%d:%s]\n",
                     pipe_name(p), pps_id(dp), pps_name(dp));
    intel_pps_compute_delays(dp);
    intel_pps_program_registers(dp, true);
    // The kick comes last, when the sequencer already holds its port select and delays.
    vlv_pps_kick(dp);
    return dp->pps.pps_pipe;
}

pps_register_set intel_pps_register_set(intel_dp* dp);
void intel_pps_vdd_turn_off_now(intel_dp* dp);

// Not a plain lookup. On VLV and CHV it may claim a sequencer, and on Broxton and Gemini Lake it
// may rewrite registers, so callers that only want to know a state test vlv_unassigned first.
pps_register_set intel_pps_register_set(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    u32 index = 0;
    if (pps_is_lp(dev)) {
        index = dev->vbt.backlight.controller;
        vyra_warn_on(dev, !intel_dp_is_edp(dp), "drm_WARN_ON(!intel_dp_is_edp(intel_dp))");
        // Set by intel_pps_forget_all_states; the stored delays are written again on the first use
        // afterwards. intel_pps_program_registers works out the base itself, so it does not come
        // back here.
        if (dp->pps.needs_reprogram) {
            dp->pps.needs_reprogram = false;
            intel_pps_program_registers(dp, false);
        }
    } else if (IS_VLV_OR_CHV(dev)) {
        index = static_cast<u32>(vlv_pps_claim_pipe(dp));
    }
    return {dev->pps_register_base + PPS_STRIDE * index, pps_has_div(dev)};
}

// Returns PP_CONTROL as a base for a later write. Without DDI the unlock field must carry
// PANEL_UNLOCK_VALUE, so a wrong value is warned about and corrected in the returned copy; the
// register itself is not touched.
u32 intel_pps_read_control(intel_dp* dp, u32 base)
{
    vyra_device* dev = dp_to_device(dp);
    u32 control = intel_de_read(dev, PP_CONTROL(base));
    if (!INTEL_INFO(dev)->display.has_ddi &&
        vyra_warn_on(dev, field_get(PANEL_UNLOCK, control) != PANEL_UNLOCK_VALUE,
                     "drm_WARN_ON(!HAS_DDI(dev_priv) && (control & PANEL_UNLOCK_MASK) != PANEL_UNLOCK_REGS)"))
        control = field_replace(PANEL_UNLOCK, control, PANEL_UNLOCK_VALUE);
    return control;
}

// True when no sequencer is bound yet. Asking for the register set in that state would claim one
// as a side effect.
bool vlv_unassigned(intel_dp* dp)
{
    return IS_VLV_OR_CHV(dp_to_device(dp)) && dp->pps.pps_pipe == INVALID_PIPE;
}

bool intel_pps_vdd_is_on(intel_dp* dp)
{
    // Without a sequencer nothing can be forcing VDD, so the answer needs no register.
    if (vlv_unassigned(dp))
        return false;
    return intel_de_read(dp_to_device(dp), PP_CONTROL(intel_pps_register_set(dp).base)) & EDP_FORCE_VDD;
}

bool intel_pps_panel_is_on(intel_dp* dp)
{
    if (vlv_unassigned(dp))
        return false;
    return intel_de_read(dp_to_device(dp), PP_STATUS(intel_pps_register_set(dp).base)) & PP_STATUS_ON;
}

// Reads the delays back in the units of pps_delay_set, 100 us per step, so they can be compared
// with the stored set.
pps_delay_set intel_pps_read_hw_delays(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    pps_register_set r = intel_pps_register_set(dp);
    u32 control = intel_pps_read_control(dp, r.base);
    // Writing the value back puts the corrected unlock field into the register itself.
    if (!INTEL_INFO(dev)->display.has_ddi)
        intel_de_write(dev, PP_CONTROL(r.base), control);
    u32 on = intel_de_read(dev, PP_ON_DELAYS(r.base));
    u32 off = intel_de_read(dev, PP_OFF_DELAYS(r.base));
    pps_delay_set d;
    d.t1_t3 = static_cast<u16>(field_get(PANEL_POWER_UP_DELAY, on));
    d.t8 = static_cast<u16>(field_get(PANEL_LIGHT_ON_DELAY, on));
    d.t9 = static_cast<u16>(field_get(PANEL_LIGHT_OFF_DELAY, off));
    d.t10 = static_cast<u16>(field_get(PANEL_POWER_DOWN_DELAY, off));
    u32 cycle = r.has_div ? field_get(PANEL_POWER_CYCLE_DELAY, intel_de_read(dev, PP_DIVISOR(r.base)))
                          : field_get(BXT_POWER_CYCLE_DELAY, control);
    // The cycle field counts steps of 100 ms: a field of 6 becomes 6000, which is 600 ms.
    d.t11_t12 = static_cast<u16>(cycle * 1000);
    return d;
}

void intel_pps_dump_delays(intel_dp* dp, const char* label, const pps_delay_set& d)
{
    drm_device_debug(&dp_to_device(dp)->drm, DRM_DBG_CAT_KMS, "%s t1_t3 %d t8 %d t9 %d t10 %d t11_t12 %d\n", label,
                     d.t1_t3, d.t8, d.t9, d.t10, d.t11_t12);
}

// Turns 100 us units into milliseconds, rounding up so that a wait is never shorter than asked:
// 2100 gives 210 and 2101 gives 211.
int pps_ms(u32 field) { return static_cast<int>((field + 9) / 10); }

// Merges the hardware's delays, the VBT's and the defaults into two sets: millisecond waits done
// in software, and the values that intel_pps_program_registers writes. Needs the PPS lock, because
// reading the registers may claim a sequencer.
void intel_pps_compute_delays(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    intel_pps_state* pps = &dp->pps;
    // A non-zero cycle delay marks the set as computed. The work is done once per port, and a
    // later move to another pipe reuses the same values.
    if (pps->delays.t11_t12)
        return;

    pps_delay_set cur = intel_pps_read_hw_delays(dp);
    intel_pps_dump_delays(dp, "cur", cur);

    const vbt_panel_pps& v = dev->vbt.edp.pps;
    u32 vbt[5] = {v.t1_t3, v.t8, v.t9, v.t10, v.t11_t12};
    // The quirk sets a floor of 1.3 s, before the extra step below: 5000 becomes 13000 and then
    // 14000, while 15000 is only raised to 16000.
    if (dev->quirks & QUIRK_INCREASE_T12_DELAY) {
        if (vbt[4] < 13000)
            vbt[4] = 13000;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Increasing T12 panel delay as per the quirk to %d\n",
                         static_cast<int>(vbt[4]));
    }
    // One more 100 ms step on top of the VBT's value. It also keeps the final cycle delay above
    // zero, which the test at the top of this function relies on.
    vbt[4] += 1000;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s t1_t3 %d t8 %d t9 %d t10 %d t11_t12 %d\n", "vbt",
                     static_cast<int>(vbt[0]), static_cast<int>(vbt[1]), static_cast<int>(vbt[2]),
                     static_cast<int>(vbt[3]), static_cast<int>(vbt[4]));

    const u32 hw[5] = {cur.t1_t3, cur.t8, cur.t9, cur.t10, cur.t11_t12};
    const u32 def[5] = {pps_default_delays.t1_t3, pps_default_delays.t8, pps_default_delays.t9,
                        pps_default_delays.t10, pps_default_delays.t11_t12};
    // The register fields hold 13 bits (the power cycle 5 bits of 100 ms):
    // a longer delay is clamped rather than cut by the hardware.
    const u32 max[5] = {pps_field_max, pps_field_max, pps_field_max, pps_field_max, pps_cycle_field_max * 1000};
    u32 fin[5];
    bool clamped = false;
    for (int i = 0; i < 5; i++) {
        // The longer of the two sources wins, and the default counts only when both are zero.
        // Hardware 2000 and VBT 2100 give 2100; a VBT value of 9000 is cut to 8191, the largest
        // 13-bit number.
        fin[i] = hw[i] > vbt[i] ? hw[i] : vbt[i];
        if (!fin[i])
            fin[i] = def[i];
        if (fin[i] > max[i]) {
            fin[i] = max[i];
            clamped = true;
        }
    }
    if (clamped)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "panel power delays clamped to the register limits: t1_t3 %d t8 %d t9 %d t10 %d t11_t12 %d\n",
                         static_cast<int>(fin[0]), static_cast<int>(fin[1]), static_cast<int>(fin[2]),
                         static_cast<int>(fin[3]), static_cast<int>(fin[4]));

    // The software waits keep the merged values, unlike the hardware set below, where two delays
    // are shrunk and one is rounded.
    pps->power_up_ms = pps_ms(fin[0]);
    pps->backlight_on_ms = pps_ms(fin[1]);
    pps->backlight_off_ms = pps_ms(fin[2]);
    pps->power_down_ms = pps_ms(fin[3]);
    pps->power_cycle_ms = pps_ms(fin[4]);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "panel power up delay %d, power down delay %d, power cycle delay %d\n",
                     pps->power_up_ms, pps->power_down_ms, pps->power_cycle_ms);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "backlight on delay %d, off delay %d\n", pps->backlight_on_ms,
                     pps->backlight_off_ms);

    pps->delays.t1_t3 = static_cast<u16>(fin[0]);
    // The backlight delays are waited for in software, by intel_pps_backlight_power_on and
    // intel_pps_backlight_power_off, so the hardware gets the smallest non-zero value and does not
    // add the same delay a second time.
    pps->delays.t8 = 1;
    pps->delays.t9 = 1;
    pps->delays.t10 = static_cast<u16>(fin[3]);
    // Rounded up to whole 100 ms steps, as the register holds them: 6100 becomes 7000. An
    // unrounded value would never equal the one read back, and intel_pps_wait_status would report
    // a mismatch each time.
    pps->delays.t11_t12 = static_cast<u16>((fin[4] + 999) / 1000 * 1000);
}

u32 pps_port_select(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    vmod::port port = dp_to_dig_port(dp)->encoder.port;
    // Here the field holds the port number itself, the same encoding that
    // vlv_pps_find_initial_pipe compares against.
    if (IS_VLV_OR_CHV(dev))
        return field_prep(PANEL_PORT_SELECT, static_cast<u32>(port));
    // These two PCH types use selector codes instead of port numbers. The remaining platforms
    // leave the field at 0.
    if (dev->pch_type == PCH_IBEXPEAK || dev->pch_type == PCH_COUGARPOINT) {
        switch (port) {
        case PORT_A: return field_prep(PANEL_PORT_SELECT, PANEL_PORT_SELECT_DPA);
        case PORT_C: return field_prep(PANEL_PORT_SELECT, PANEL_PORT_SELECT_DPC);
        case PORT_D: return field_prep(PANEL_PORT_SELECT, PANEL_PORT_SELECT_DPD);
        default: VYRA_MISSING_CASE("port", 0); return 0;
        }
    }
    return 0;
}

// Writes the stored delays and the port select. The delays must have been computed, and on VLV and
// CHV pps_pipe must be valid, since it is used as the register index without a check.
void intel_pps_program_registers(intel_dp* dp, bool clear_vdd_first)
{
    vyra_device* dev = dp_to_device(dp);
    // The register set of a sequencer being claimed is the pipe's own.
    u32 index = IS_VLV_OR_CHV(dev) ? static_cast<u32>(dp->pps.pps_pipe)
                                   : (pps_is_lp(dev) ? dev->vbt.backlight.controller : 0);
    u32 base = dev->pps_register_base + PPS_STRIDE * index;
    bool has_div = pps_has_div(dev);
    const pps_delay_set& d = dp->pps.delays;

    // For a newly bound sequencer, a VDD force left in it has to go. intel_pps_vdd_request_on
    // would otherwise find VDD on and return before taking the AUX power reference, and the later
    // switch-off would release one that was never taken.
    if (clear_vdd_first) {
        u32 pp = intel_pps_read_control(dp, base);
        if (pp & PANEL_POWER_ON)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Panel power already on\n");
        if (pp & EDP_FORCE_VDD)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VDD already on, disabling first\n");
        intel_de_write(dev, PP_CONTROL(base), pp & ~EDP_FORCE_VDD);
    }

    // Both registers are written whole, so the port select has to be included each time or it
    // would be lost.
    u32 on = field_prep(PANEL_POWER_UP_DELAY, d.t1_t3) | field_prep(PANEL_LIGHT_ON_DELAY, d.t8) | pps_port_select(dp);
    u32 off = field_prep(PANEL_POWER_DOWN_DELAY, d.t10) | field_prep(PANEL_LIGHT_OFF_DELAY, d.t9);
    // Back to 100 ms steps, rounded up: 7000 becomes 7.
    u32 cycle = (static_cast<u32>(d.t11_t12) + 999) / 1000;
    intel_de_write(dev, PP_ON_DELAYS(base), on);
    intel_de_write(dev, PP_OFF_DELAYS(base), off);
    if (has_div) {
        // The raw clock is in kHz. 24000 gives 24 MHz and a divider of 50 * 24 - 1 = 1199; a clock
        // of 0 would wrap below zero, hence the separate branch.
        u32 rawclk_mhz = RUNTIME_INFO(dev)->rawclk_freq / 1000;
        // Without a raw clock the reference divider keeps what it holds.
        if (rawclk_mhz)
            intel_de_write(dev, PP_DIVISOR(base),
                           field_prep(PP_REFERENCE_DIVIDER, 50 * rawclk_mhz - 1) |
                               field_prep(PANEL_POWER_CYCLE_DELAY, cycle));
        else
            intel_de_rmw(dev, PP_DIVISOR(base), PANEL_POWER_CYCLE_DELAY.mask,
                         field_prep(PANEL_POWER_CYCLE_DELAY, cycle));
    } else {
        // The cycle delay shares PP_CONTROL with the power and VDD bits, so only its field is
        // replaced.
        u32 pp = intel_pps_read_control(dp, base);
        intel_de_write(dev, PP_CONTROL(base), field_replace(BXT_POWER_CYCLE_DELAY, pp, cycle));
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "panel power sequencer register settings: PP_ON %#x, PP_OFF %#x, PP_DIV %#x\n",
                     intel_de_read(dev, PP_ON_DELAYS(base)), intel_de_read(dev, PP_OFF_DELAYS(base)),
                     has_div ? intel_de_read(dev, PP_DIVISOR(base))
                             : (intel_de_read(dev, PP_CONTROL(base)) & BXT_POWER_CYCLE_DELAY.mask));
}

// Waits up to 5 seconds until the masked PP_STATUS equals value. A timeout is logged and not
// returned, so callers carry on in either case. The PPS lock stays held during the wait.
void intel_pps_wait_status(intel_dp* dp, u32 mask, u32 value)
{
    vyra_device* dev = dp_to_device(dp);
    pps_delay_set hw = intel_pps_read_hw_delays(dp);
    const pps_delay_set& sw = dp->pps.delays;
    // The registers should still hold what intel_pps_program_registers wrote. A difference is only
    // logged, with both sets, and the wait goes ahead.
    if (hw.t1_t3 != sw.t1_t3 || hw.t8 != sw.t8 || hw.t9 != sw.t9 || hw.t10 != sw.t10 || hw.t11_t12 != sw.t11_t12) {
        pps_err(dev, "PPS state mismatch\n");
        intel_pps_dump_delays(dp, "sw", sw);
        intel_pps_dump_delays(dp, "hw", hw);
    }
    pps_register_set r = intel_pps_register_set(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "mask %08x value %08x status %08x control %08x\n", mask, value,
                     intel_de_read(dev, PP_STATUS(r.base)), intel_de_read(dev, PP_CONTROL(r.base)));
    if (intel_de_wait_for_register(dev, PP_STATUS(r.base), mask, value, pps_status_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Panel status timeout: status %08x control %08x\n",
                      intel_de_read(dev, PP_STATUS(r.base)), intel_de_read(dev, PP_CONTROL(r.base)));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Wait complete\n");
}

// Sleeps until `ticks` ticks after now have passed.
void pps_sleep_ticks(u32 ticks)
{
    // The counter is cut to 32 bits and may wrap; time_after compares by signed difference, so a
    // wrap between start and target does no harm.
    u32 target = static_cast<u32>(zuv_jiffies64_read()) + ticks;
    for (;;) {
        u32 now = static_cast<u32>(zuv_jiffies64_read());
        if (!time_after(target, now))
            return;
        // The sleep may end early, so the loop reads the clock again and sleeps only for what is
        // left.
        zuv_sleep_ticks_uninterruptible(static_cast<s32>(target - now));
    }
}

// Waits until delay_ms have passed since stamp, not since now. With a stamp of 1000, a span of 51
// ticks and now at 1020, it sleeps 31 ticks; if the time is already over it returns at once.
void pps_wait_remaining(u32 stamp, int delay_ms)
{
    // The stamp may lie anywhere within its tick, so one more tick is needed to cover the full
    // delay.
    u32 span = zuv_ms_to_jiffies(delay_ms) + 1;
    // The cap keeps the target near enough for the wrapping comparison below.
    if (span > zuv_max_jiffy_offset)
        span = zuv_max_jiffy_offset;
    u32 target = stamp + span;
    u32 now = static_cast<u32>(zuv_jiffies64_read());
    if (time_after(target, now))
        pps_sleep_ticks(target - now);
}

// Makes sure the panel has been without power for its full cycle before power or VDD comes back.
// The software stamp is waited for first, then the sequencer's own status.
void intel_pps_wait_power_cycle(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Wait for panel power cycle\n");
    // Nanoseconds to milliseconds. With a cycle of 610 ms and the panel off for 200 ms, 410 ms are
    // left to sleep.
    s64 elapsed = (static_cast<s64>(zuv_clock_ns()) - dp->pps.power_off_time_ns) / 1000000;
    if (elapsed < dp->pps.power_cycle_ms) {
        u32 ticks = zuv_ms_to_jiffies(static_cast<s32>(dp->pps.power_cycle_ms - elapsed)) + 1;
        pps_sleep_ticks(ticks > zuv_max_jiffy_offset ? zuv_max_jiffy_offset : ticks);
    }
    intel_pps_wait_status(dp, pps_idle_cycle_mask, 0);
}

// Drops the VDD force and the AUX power reference that goes with it. The caller holds the PPS lock
// and has already cleared want_panel_vdd.
void intel_pps_vdd_turn_off_now(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    intel_pps_state* pps = &dp->pps;
    vyra_warn_on(dev, pps->want_panel_vdd, "drm_WARN_ON(intel_dp->pps.want_panel_vdd)");
    // With VDD already off there is nothing to undo, so a repeated or late call is harmless.
    if (!intel_pps_vdd_is_on(dp))
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Turning [ENCODER:%d:%s] VDD off\n", pps_id(dp), pps_name(dp));
    pps_register_set r = intel_pps_register_set(dp);
    u32 pp = intel_pps_read_control(dp, r.base) & ~EDP_FORCE_VDD;
    intel_de_write(dev, PP_CONTROL(r.base), pp);
    intel_de_posting_read(dev, PP_CONTROL(r.base));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PP_STATUS: 0x%08x PP_CONTROL: 0x%08x\n",
                     intel_de_read(dev, PP_STATUS(r.base)), intel_de_read(dev, PP_CONTROL(r.base)));
    // With PANEL_POWER_ON still set the panel keeps its supply. Only when both are off does the
    // power cycle start, so only then is the stamp renewed.
    if (!(pp & PANEL_POWER_ON))
        pps->power_off_time_ns = static_cast<s64>(zuv_clock_ns());
    // Released after the last register access; zero then marks that no reference is held, which
    // the warnings in the VDD-on paths check.
    intel_display_power_release(dev, intel_dig_port_aux_power_domain(dp_to_dig_port(dp)), pps->vdd_wakeref);
    pps->vdd_wakeref = 0;
}

void intel_pps_vdd_off_worker(work_item* work)
{
    intel_pps_state* pps = container_of(to_delayed_work(work), &intel_pps_state::vdd_off_work);
    intel_dp* dp = container_of(pps, &intel_dp::pps);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    // Must be checked again under the lock. intel_pps_vdd_request_on cancels this work without
    // waiting, so the worker may already be blocked on the mutex while VDD is being requested
    // anew.
    if (!pps->want_panel_vdd)
        intel_pps_vdd_turn_off_now(dp);
    intel_pps_lock_release(dp, wakeref);
}

// VDD stays on for five power cycles after its last user, 3050 ms for a cycle of 610 ms. Requests
// that follow closely then find it on and avoid both the cycle wait and the power-up delay.
void intel_pps_vdd_schedule_off(intel_dp* dp)
{
    queue_delayed_work(WORK_CPU_ANY, system_wq, &dp->pps.vdd_off_work,
                       zuv_ms_to_jiffies(5 * dp->pps.power_cycle_ms));
}

void pps_set_control_bits(intel_dp* dp, u32 clear, u32 set)
{
    vyra_device* dev = dp_to_device(dp);
    pps_register_set r = intel_pps_register_set(dp);
    // Clear is applied before set, so a bit given in both ends up set.
    u32 pp = (intel_pps_read_control(dp, r.base) & ~clear) | set;
    intel_de_write(dev, PP_CONTROL(r.base), pp);
    intel_de_posting_read(dev, PP_CONTROL(r.base));
}

// Takes the sequencer away from a port: VDD off, port select cleared, binding forgotten. It
// neither stops panel power nor waits for it.
void vlv_pps_detach(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    vmod::pipe p = dp->pps.pps_pipe;
    vyra_warn_on(dev, dp->pps.active_pipe != INVALID_PIPE, "drm_WARN_ON(intel_dp->pps.active_pipe != INVALID_PIPE)");
    // The pipe becomes a register index below, so INVALID_PIPE must not get past this point.
    if (vyra_warn_on(dev, p != PIPE_A && p != PIPE_B, "drm_WARN_ON(pipe != PIPE_A && pipe != PIPE_B)"))
        return;
    // Has to happen while pps_pipe is still valid. Once it is INVALID_PIPE, intel_pps_vdd_is_on
    // answers false and the AUX power reference would stay held.
    intel_pps_vdd_turn_off_now(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "detaching pipe %c power sequencer from [ENCODER:%d:%s]\n",
                     pipe_name(p), pps_id(dp), pps_name(dp));
    u32 base = dev->pps_register_base + PPS_STRIDE * static_cast<u32>(p);
    // Zeroing the register clears the port select along with the delays, so this sequencer no
    // longer points at the old port when another one takes it over.
    intel_de_write(dev, PP_ON_DELAYS(base), 0);
    intel_de_posting_read(dev, PP_ON_DELAYS(base));
    dp->pps.pps_pipe = INVALID_PIPE;
}

// Checks of a pipe's sequencer when the boot state is adopted.
using vlv_pps_pipe_check = bool (*)(vyra_device* dev, u32 base);

bool vlv_pps_pipe_has_panel_on(vyra_device* dev, u32 base)
{
    return intel_de_read(dev, PP_STATUS(base)) & PP_STATUS_ON;
}

bool vlv_pps_pipe_has_vdd_on(vyra_device* dev, u32 base)
{
    return intel_de_read(dev, PP_CONTROL(base)) & EDP_FORCE_VDD;
}

// The last resort: the port select alone is enough.
bool vlv_pps_pipe_any(vyra_device*, u32) { return true; }

// In order of preference.
constexpr vlv_pps_pipe_check vlv_pps_initial_checks[] = {vlv_pps_pipe_has_panel_on, vlv_pps_pipe_has_vdd_on,
                                                         vlv_pps_pipe_any};

// The first of pipes A and B whose sequencer selects the port and passes
// the check.
vmod::pipe vlv_pps_find_initial_pipe(vyra_device* dev, vmod::port port, vlv_pps_pipe_check check)
{
    for (int p = PIPE_A; p <= PIPE_B; p++) {
        u32 base = dev->pps_register_base + PPS_STRIDE * static_cast<u32>(p);
        // A sequencer set up for another port is passed over, whatever its power state.
        if (field_get(PANEL_PORT_SELECT, intel_de_read(dev, PP_ON_DELAYS(base))) != static_cast<u32>(port))
            continue;
        if (check(dev, base))
            return static_cast<vmod::pipe>(p);
    }
    return INVALID_PIPE;
}

}  // namespace

// Takes display core power first and the mutex second, so the registers are powered for the whole
// locked section. The returned reference must be handed to intel_pps_lock_release. The mutex is
// one per device, so ports wait for each other.
intel_wakeref_t intel_pps_lock_acquire(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    zuv_mutex_acquire(&dev->pps_mutex);
    return wakeref;
}

void intel_pps_lock_release(intel_dp* dp, intel_wakeref_t wakeref)
{
    vyra_device* dev = dp_to_device(dp);
    // Reverse order of the acquire: power may go only after the lock is dropped.
    zuv_mutex_release(&dev->pps_mutex);
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
}

// Must run before any other function here touches a register, since they all address the sequencer
// from this base.
void intel_pps_select_mmio_base(vyra_device* dev)
{
    if (dev->pch_type > PCH_NONE || IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        dev->pps_register_base = PCH_PPS_BASE;
    else if (IS_VLV_OR_CHV(dev))
        dev->pps_register_base = VLV_DISPLAY_PPS_BASE;
    else
        dev->pps_register_base = GMCH_PPS_BASE;
}

// Writes the unlock value into each sequencer. It goes by register address rather than by port, so
// no sequencer is claimed.
void intel_pps_unlock_all_regs(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev) || INTEL_INFO(dev)->display.has_ddi)
        return;
    // VLV and CHV have one sequencer each for pipes A and B.
    u32 count = IS_VLV_OR_CHV(dev) ? 2 : 1;
    for (u32 i = 0; i < count; i++) {
        pps_reg ctl = PP_CONTROL(dev->pps_register_base + PPS_STRIDE * i);
        intel_de_write(dev, ctl, field_replace(PANEL_UNLOCK, intel_de_read(dev, ctl), PANEL_UNLOCK_VALUE));
    }
}

namespace {

// The set-up stamps the panel as just gone off. A sequencer that reads off,
// idle and past any power cycle says the panel has been off for at least a
// cycle (a cold boot): its first power-up need not wait one more.
void pps_adopt_cold_panel(intel_dp* dp)
{
    // Without a bound sequencer there is no status to read, and asking for the register set would
    // claim one.
    if (!intel_dp_is_edp(dp) || vlv_unassigned(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    u32 status = intel_de_read(dev, PP_STATUS(intel_pps_register_set(dp).base));
    if (!(status & pps_idle_cycle_mask) && dp->pps.power_cycle_ms > 0) {
        // The off stamp moves back by one whole cycle, 610,000,000 ns for 610 ms, so
        // intel_pps_wait_power_cycle finds the time already elapsed.
        dp->pps.power_off_time_ns -= static_cast<s64>(dp->pps.power_cycle_ms) * 1000000;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] panel off past its power cycle\n", pps_id(dp),
                         pps_name(dp));
    }
    intel_pps_lock_release(dp, wakeref);
}

}  // namespace

// Brings the state of one port to a known start. The order counts: the work item and the invalid
// pipes must be in place before the boot state is read, which may schedule the work and bind a
// pipe, and the cold-panel step needs the cycle delay computed there.
void intel_pps_setup_for_encoder(intel_dp* dp)
{
    intel_pps_state* pps = &dp->pps;
    delayed_work_setup(&pps->vdd_off_work, intel_pps_vdd_off_worker);
    pps->pps_pipe = INVALID_PIPE;
    pps->active_pipe = INVALID_PIPE;
    pps->power_off_time_ns = static_cast<s64>(zuv_clock_ns());
    pps->power_on_stamp = static_cast<u32>(zuv_jiffies64_read());
    pps->backlight_off_stamp = pps->power_on_stamp;
    intel_pps_sync_boot_state(dp);
    pps_adopt_cold_panel(dp);
}

void intel_pps_sync_boot_state(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    if (IS_VLV_OR_CHV(dev)) {
        // The sequencer already selecting this port, panel on first.
        vmod::port port = dp_to_dig_port(dp)->encoder.port;
        vmod::pipe found = INVALID_PIPE;
        // Each check is tried on both pipes before the next, weaker one. If both select this port
        // and only B has its panel on, B is chosen although A comes first.
        for (vlv_pps_pipe_check check : vlv_pps_initial_checks) {
            found = vlv_pps_find_initial_pipe(dev, port, check);
            if (found != INVALID_PIPE)
                break;
        }
        dp->pps.pps_pipe = found;
        if (found == INVALID_PIPE)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "no initial power sequencer for [ENCODER:%d:%s]\n",
                             pps_id(dp), pps_name(dp));
        else
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "initial power sequencer for [ENCODER:%d:%s]: pipe %c\n",
                             pps_id(dp), pps_name(dp), pipe_name(found));
    }
    // With no sequencer found, nothing is computed now; the first real use claims one and does
    // this work then.
    if (!vlv_unassigned(dp)) {
        intel_pps_compute_delays(dp);
        // VDD is left as it was found, because the state tracking below takes it over.
        intel_pps_program_registers(dp, false);
        if (intel_pps_vdd_is_on(dp)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VDD left on by BIOS, adjusting state tracking\n");
            vyra_warn_on(dev, dp->pps.vdd_wakeref, "drm_WARN_ON(intel_dp->pps.vdd_wakeref)");
            // Takes the reference that intel_pps_vdd_request_on would have taken, so the later
            // switch-off releases a real one. The delayed work then drops VDD unless somebody asks
            // for it first.
            dp->pps.vdd_wakeref =
                intel_display_power_acquire(dev, intel_dig_port_aux_power_domain(dp_to_dig_port(dp)));
            intel_pps_vdd_schedule_off(dp);
        }
    }
    intel_pps_lock_release(dp, wakeref);
}

// For use when the sequencer registers have lost their contents. Only the binding or the register
// state is marked stale; the computed delays are kept and written again on the next use.
void intel_pps_forget_all_states(vyra_device* dev)
{
    if (vyra_warn_on(dev, !INTEL_INFO(dev)->is_lp, "drm_WARN_ON(!((&(dev_priv)->__info)->is_lp))"))
        return;
    if (!HAS_DISPLAY(dev))
        return;
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_dp* dp = pps_dp_of(to_intel_encoder(e));
        if (!dp)
            continue;
        vyra_warn_on(dev, dp->pps.active_pipe != INVALID_PIPE,
                     "drm_WARN_ON(intel_dp->pps.active_pipe != INVALID_PIPE)");
        // Other DP ports are never bound to a sequencer, so they have nothing to forget.
        if (to_intel_encoder(e)->type != INTEL_OUTPUT_EDP)
            continue;
        // Before version 9 the next use claims a pipe afresh. From version 9 on the instance is
        // fixed, so it is enough to have intel_pps_register_set write the registers again.
        if (DISPLAY_VER(dev) < 9)
            dp->pps.pps_pipe = INVALID_PIPE;
        else
            dp->pps.needs_reprogram = true;
    }
}

// Ties the port to the pipe it is about to run on, moving an eDP port to that pipe's sequencer.
// Runs under the PPS lock, which the caller takes.
void vlv_pps_bind_to_pipe(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = to_vyra_device(encoder->base.dev);
    intel_dp* dp = pps_dp_of(encoder);
    if (!dp)
        return;
    const vmod::pipe p = crtc_of_state(cstate)->pipe;
    vyra_warn_on(dev, dp->pps.active_pipe != INVALID_PIPE, "drm_WARN_ON(intel_dp->pps.active_pipe != INVALID_PIPE)");
    // The old sequencer is let go first, while pps_pipe still names it, so that its VDD and port
    // select are cleared.
    if (dp->pps.pps_pipe != INVALID_PIPE && dp->pps.pps_pipe != p)
        vlv_pps_detach(dp);
    // The walk includes this encoder too: if it already holds pipe p it is detached and bound
    // again below. active_pipe is set only afterwards, because stealing from an active port warns.
    vlv_pps_steal(dev, p);
    dp->pps.active_pipe = p;
    // Other DP ports record only the active pipe, which keeps vlv_pps_claim_pipe from picking it.
    if (!intel_dp_is_edp(dp))
        return;
    dp->pps.pps_pipe = p;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "initializing pipe %c power sequencer for [ENCODER:%d:%s]\n",
                     pipe_name(p), pps_id(dp), pps_name(dp));
    intel_pps_compute_delays(dp);
    intel_pps_program_registers(dp, true);
}

// Forces VDD on so the panel answers on AUX before its main power is up. Returns true when nobody
// had asked for VDD yet, which tells the caller that the matching release is its own. The caller
// holds the PPS lock.
bool intel_pps_vdd_request_on(intel_dp* dp)
{
    intel_pps_state* pps = &dp->pps;
    // Must be read before want_panel_vdd is set below.
    bool need_to_disable = !pps->want_panel_vdd;
    if (!intel_dp_is_edp(dp))
        return false;
    vyra_device* dev = dp_to_device(dp);
    // Cancels without waiting: the worker needs the mutex the caller holds, so waiting for it here
    // would deadlock.
    cancel_delayed_work_nowait(&pps->vdd_off_work);
    pps->want_panel_vdd = true;
    // VDD may still be on from an earlier user whose delayed release has not run. The AUX
    // reference is then still held, so no second one is taken.
    if (intel_pps_vdd_is_on(dp))
        return need_to_disable;

    vyra_warn_on(dev, pps->vdd_wakeref, "drm_WARN_ON(intel_dp->pps.vdd_wakeref)");
    pps->vdd_wakeref = intel_display_power_acquire(dev, intel_dig_port_aux_power_domain(dp_to_dig_port(dp)));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Turning [ENCODER:%d:%s] VDD on\n", pps_id(dp), pps_name(dp));
    // A panel that is already powered has no cycle to wait out.
    if (!intel_pps_panel_is_on(dp))
        intel_pps_wait_power_cycle(dp);

    pps_register_set r = intel_pps_register_set(dp);
    pps_set_control_bits(dp, 0, EDP_FORCE_VDD);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PP_STATUS: 0x%08x PP_CONTROL: 0x%08x\n",
                     intel_de_read(dev, PP_STATUS(r.base)), intel_de_read(dev, PP_CONTROL(r.base)));
    // If VDD is the panel's first supply, the panel needs its power-up time before it can be
    // talked to. The lock is held through the sleep.
    if (!intel_pps_panel_is_on(dp)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] panel power wasn't enabled\n", pps_id(dp),
                         pps_name(dp));
        msleep(static_cast<u32>(pps->power_up_ms));
    }
    return need_to_disable;
}

// Ends a request. With sync VDD drops at once; otherwise it stays on for the delay of
// intel_pps_vdd_schedule_off. The caller holds the PPS lock.
void intel_pps_vdd_release(intel_dp* dp, bool sync)
{
    if (!intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    INTEL_STATE_WARN(dev, !dp->pps.want_panel_vdd, "[ENCODER:%d:%s] VDD not forced on", pps_id(dp), pps_name(dp));
    dp->pps.want_panel_vdd = false;
    if (sync)
        intel_pps_vdd_turn_off_now(dp);
    else
        intel_pps_vdd_schedule_off(dp);
}

void intel_pps_edp_vdd_on(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    bool vdd = intel_pps_vdd_request_on(dp);
    intel_pps_lock_release(dp, wakeref);
    // want_panel_vdd is a flag and not a counter, so a nested request here would lose VDD at the
    // first release; hence the warning.
    INTEL_STATE_WARN(dev, !vdd, "[ENCODER:%d:%s] VDD already requested on\n", pps_id(dp), pps_name(dp));
}

void intel_pps_vdd_off_sync_now(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    // Waits for a running worker, so it must come before the lock: the worker takes the same mutex
    // and could not finish while it is held.
    cancel_delayed_work_sync(&dp->pps.vdd_off_work);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    intel_pps_vdd_turn_off_now(dp);
    intel_pps_lock_release(dp, wakeref);
}

// Powers the panel through the sequencer and waits until it reports on and idle. The caller holds
// the PPS lock; with the panel already on it only warns.
void intel_pps_panel_power_on(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Turn [ENCODER:%d:%s] panel power on\n", pps_id(dp), pps_name(dp));
    if (intel_pps_panel_is_on(dp)) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "[ENCODER:%d:%s] panel power already on\n", pps_id(dp),
                      pps_name(dp));
        return;
    }
    intel_pps_wait_power_cycle(dp);
    // Ironlake needs PANEL_POWER_RESET off while the panel powers up and gets it back at the end.
    // The other platforms set it together with the power bit.
    bool ilk = IS_PLATFORM(dev, INTEL_IRONLAKE);
    if (ilk)
        pps_set_control_bits(dp, PANEL_POWER_RESET, 0);
    pps_set_control_bits(dp, 0, PANEL_POWER_ON | (ilk ? 0 : PANEL_POWER_RESET));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Wait for panel power on\n");
    intel_pps_wait_status(dp, pps_idle_on_mask, pps_idle_on_value);
    // The start of the backlight-on delay, taken after the wait so the delay counts from finished
    // power-up.
    dp->pps.power_on_stamp = static_cast<u32>(zuv_jiffies64_read());
    if (ilk)
        pps_set_control_bits(dp, 0, PANEL_POWER_RESET);
}

void intel_pps_panel_power_off(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Turn [ENCODER:%d:%s] panel power off\n", pps_id(dp), pps_name(dp));
    if (!dp->pps.want_panel_vdd)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Need [ENCODER:%d:%s] VDD to turn off panel\n", pps_id(dp),
                      pps_name(dp));
    // Cleared along with the hardware bit, so a release still queued finds VDD off and does
    // nothing.
    dp->pps.want_panel_vdd = false;
    // Power, reset, backlight and the VDD force go in one write. With VDD left on the panel would
    // keep a supply, and its power cycle would not begin.
    pps_set_control_bits(dp, PANEL_POWER_ON | PANEL_POWER_RESET | EDP_BLC_ENABLE | EDP_FORCE_VDD, 0);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Wait for panel power off time\n");
    intel_pps_wait_status(dp, pps_idle_off_mask, 0);
    // Stamped after the wait, so the next power cycle is counted from the finished power-down.
    dp->pps.power_off_time_ns = static_cast<s64>(zuv_clock_ns());
    // VDD went off in the write above and not through intel_pps_vdd_turn_off_now, so its AUX
    // reference has to be released here.
    if (dp->pps.vdd_wakeref)
        intel_display_power_release(dev, intel_dig_port_aux_power_domain(dp_to_dig_port(dp)), dp->pps.vdd_wakeref);
    dp->pps.vdd_wakeref = 0;
}

// The form for callers that do not hold the PPS lock; intel_pps_panel_power_on is for those that
// do.
void intel_pps_edp_panel_on(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    intel_pps_panel_power_on(dp);
    intel_pps_lock_release(dp, wakeref);
}

void intel_pps_edp_panel_off(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    intel_pps_panel_power_off(dp);
    intel_pps_lock_release(dp, wakeref);
}

void intel_pps_backlight_power_on(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    // The rest of the delay is slept before the lock is taken, so other users are not held up.
    // With the panel on for 20 ms and a delay of 50 ms, about 30 ms remain.
    pps_wait_remaining(dp->pps.power_on_stamp, dp->pps.backlight_on_ms);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    pps_set_control_bits(dp, 0, EDP_BLC_ENABLE);
    intel_pps_lock_release(dp, wakeref);
}

void intel_pps_backlight_power_off(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    pps_set_control_bits(dp, EDP_BLC_ENABLE, 0);
    intel_pps_lock_release(dp, wakeref);
    // Returns only after the full backlight-off delay, so a caller may cut panel power right
    // afterwards. The lock is already dropped during this wait.
    dp->pps.backlight_off_stamp = static_cast<u32>(zuv_jiffies64_read());
    pps_wait_remaining(dp->pps.backlight_off_stamp, dp->pps.backlight_off_ms);
}

// Switches only the sequencer's backlight-enable bit, and only when it differs from the request,
// so a repeated call costs no delay.
void intel_pps_backlight_power_hook(driver_connector* connector, bool enable)
{
    intel_encoder* encoder = connector->encoder;
    if (!encoder)
        return;
    intel_dp* dp;
    // An MST encoder is not embedded in a digital_port; its DP state is that of the primary port.
    if (encoder->type == INTEL_OUTPUT_DP_MST)
        dp = &container_of(encoder, &intel_dp_mst_encoder::base)->primary->dp;
    else
        dp = pps_dp_of(encoder);
    if (!dp || !intel_dp_is_edp(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    bool is_enabled = intel_pps_read_control(dp, intel_pps_register_set(dp).base) & EDP_BLC_ENABLE;
    // Dropped before the calls below, since both take the lock themselves.
    intel_pps_lock_release(dp, wakeref);
    if (is_enabled == enable)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "panel power control backlight %s\n", enable ? "enable" : "disable");
    if (enable)
        intel_pps_backlight_power_on(dp);
    else
        intel_pps_backlight_power_off(dp);
}

// Only warns and logs the registers; the AUX transfer is not stopped. Takes no lock itself.
void intel_pps_check_power_for_aux(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    // Either supply is enough for AUX: panel power or the forced VDD.
    if (intel_pps_panel_is_on(dp) || intel_pps_vdd_is_on(dp))
        return;
    vyra_device* dev = dp_to_device(dp);
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "eDP powered off while attempting aux channel communication.\n");
    pps_register_set r = intel_pps_register_set(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Status 0x%08x Control 0x%08x\n",
                     intel_de_read(dev, PP_STATUS(r.base)), intel_de_read(dev, PP_CONTROL(r.base)));
}

// Takes the PPS lock itself, so it must not be called with the lock held. A VLV or CHV port
// without a sequencer counts as unpowered, and none is claimed.
bool intel_pps_panel_powered(intel_dp* dp)
{
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    bool on = intel_pps_panel_is_on(dp) || intel_pps_vdd_is_on(dp);
    intel_pps_lock_release(dp, wakeref);
    return on;
}

// Sleeps out the rest of the power cycle with the lock held, so other sequencer users are blocked
// meanwhile.
void intel_pps_wait_cycle_locked(intel_dp* dp)
{
    if (!intel_dp_is_edp(dp))
        return;
    intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
    intel_pps_wait_power_cycle(dp);
    intel_pps_lock_release(dp, wakeref);
}

}  // namespace vmod
