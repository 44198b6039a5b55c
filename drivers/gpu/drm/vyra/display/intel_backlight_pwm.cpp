// The backlight PWM families: set-up from the hardware and the VBT, duty
// read and write, the enable and disable sequences and the period of a
// PWM frequency. Every operation runs under the backlight lock.
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Implements the register-level side of the backlight for each PWM family, collected in the
// function tables near the end, which the backlight core picks from by platform. Setup runs first:
// it reads the polarity and period that are already programmed, falls back to the VBT frequency
// when the period is 0, and then derives the minimum. The on functions later write these stored
// values back, since they rebuild the control registers from panel_backlight instead of keeping
// their old contents. On and off sequences set their duty through intel_backlight_write_pwm, which
// returns to the write function of the same table.
#define pwm_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

vyra_device* pwm_device(const driver_connector* connector) { return to_vyra_device(connector->base.dev); }
driver_connector* pwm_connector(const drm_kms_connector_state* state) { return to_driver_connector(state->connector); }
panel_backlight* pwm_bl(driver_connector* connector) { return &connector->panel->backlight; }

// Rounds to the nearest integer: 24000000 / 25600 is 937.5 and gives 938. A zero divisor gives 0,
// which intel_backlight_max_from_vbt reports as a failed conversion.
u32 div_round(u64 n, u64 d) { return d ? static_cast<u32>((n + d / 2) / d) : 0; }

// The pipe of a connector state's CRTC.
pipe state_pipe(const drm_kms_connector_state* state)
{
    return state->crtc ? to_intel_crtc(state->crtc)->pipe : INVALID_PIPE;
}

// The maximum from the period field, else from the VBT; then the minimum.
int finish_limits(driver_connector* connector, u32 period)
{
    // A period already in the hardware wins over the VBT. The maximum must be stored before the
    // minimum is computed, because the minimum is scaled onto [0, pwm_level_max]. If neither
    // source gives a period, setup fails with -ENODEV.
    panel_backlight* bl = pwm_bl(connector);
    bl->pwm_level_max = period ? period : intel_backlight_max_from_vbt(connector);
    if (!bl->pwm_level_max)
        return -ENODEV;
    bl->pwm_level_min = intel_backlight_min_from_vbt(connector);
    return 0;
}

// ---------------------------------------------------------------------------
// i9xx and i965 (GMCH).

bool i9xx_legacy_duty(const vyra_device* dev) { return DISPLAY_VER(dev) < 4; }

// Also the read function of the i965 table. The legacy layout keeps the duty one bit higher, hence
// the shift down before display version 4.
u32 i9xx_bl_read(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    u32 val = intel_de_read(dev, BLC_PWM_CTL(dev->__info)) & 0xffff;
    if (i9xx_legacy_duty(dev))
        val >>= 1;
    if (bl->combined_lbpc) {
        u8 lbpc = 0;
        (void)pci_cfg_read_u8(dev->pdev, LBPC, &lbpc);
        // In combined mode the brightness is the product of the duty and the LBPC byte in PCI
        // config space, which matches how i9xx_bl_write splits it.
        val *= lbpc;
    }
    return val;
}

void i9xx_bl_write(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);

    if (bl->combined_lbpc) {
        // An inverted off level lies above the range; the multiplier must
        // still fit its byte.
        if (level > bl->pwm_level_max)
            level = bl->pwm_level_max;
        // Splits the level into a multiplier from 1 to 255 and a duty. With a maximum of 255000,
        // level 127500 gives 127500 * 254 / 255000 + 1 = 128 and a duty of 996, which reads back
        // as 127488. The + 1 keeps the division below from dividing by zero at level 0.
        u32 lbpc = level * 254 / bl->pwm_level_max + 1;
        level /= lbpc;
        (void)pci_cfg_write_u8(dev->pdev, LBPC, static_cast<u8>(lbpc));
    }
    u32 mask;
    if (DISPLAY_VER(dev) == 4) {
        mask = BACKLIGHT_DUTY_CYCLE.mask;
    } else {
        // Moves the duty up by one bit for the legacy field, the reverse of the shift in
        // i9xx_bl_read.
        level <<= 1;
        mask = BACKLIGHT_DUTY_CYCLE_LEGACY.mask;
    }
    // Only the duty field changes; the period in the upper bits must survive.
    intel_de_rmw(dev, BLC_PWM_CTL(dev->__info), mask, level & mask);
}

// There is no enable bit to clear in this family, so switching off means writing the off duty.
void i9xx_bl_off(const drm_kms_connector_state* state, u32 level) { intel_backlight_write_pwm(state, level); }

void i9xx_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    vyra_reg ctl_reg = BLC_PWM_CTL(dev->__info);

    u32 ctl = intel_de_read(dev, ctl_reg);
    // A duty left from before is cleared with the whole register before the period is programmed
    // again.
    if (ctl & BACKLIGHT_DUTY_CYCLE_LEGACY.mask) {
        pwm_debug(dev, "backlight already enabled\n");
        intel_de_write(dev, ctl_reg, 0);
    }
    u32 freq = bl->pwm_level_max;
    // Setup multiplied the maximum by 0xff in combined mode, so this gets back the raw period: 100
    // was stored as 25500 and becomes 100 again.
    if (bl->combined_lbpc)
        freq /= 0xff;
    ctl = freq << 17;
    if (bl->combined_lbpc)
        ctl |= BLM_LEGACY_MODE;
    if (IS_PLATFORM(dev, INTEL_PINEVIEW) && bl->pwm_inverted)
        ctl |= BLM_POLARITY_PNV;
    // This replaces the whole register, including the duty field, so the duty can only be written
    // afterwards.
    intel_de_write(dev, ctl_reg, ctl);
    intel_de_posting_read(dev, ctl_reg);
    intel_backlight_write_pwm(state, level);
    if (DISPLAY_VER(dev) == 2)
        intel_de_write(dev, BLC_HIST_CTL(dev->__info), BLM_HISTOGRAM_ENABLE);
}

int i9xx_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    u32 ctl = intel_de_read(dev, BLC_PWM_CTL(dev->__info));

    // Only these platforms take combined mode from this register; on the others the flag is left
    // as it was.
    if (DISPLAY_VER(dev) == 2 || IS_PLATFORM(dev, INTEL_VYRAGM) || IS_PLATFORM(dev, INTEL_I945GM))
        bl->combined_lbpc = (ctl & BLM_LEGACY_MODE) != 0;
    if (IS_PLATFORM(dev, INTEL_PINEVIEW))
        bl->pwm_inverted = (ctl & BLM_POLARITY_PNV) != 0;

    // The period sits in the top 15 bits. A VBT value is halved to the same unit: 1000 becomes
    // 500, and i9xx_bl_on writes 500 << 17, which equals 1000 << 16.
    bl->pwm_level_max = ctl >> 17;
    if (!bl->pwm_level_max) {
        bl->pwm_level_max = intel_backlight_max_from_vbt(connector);
        bl->pwm_level_max >>= 1;
    }
    if (!bl->pwm_level_max)
        return -ENODEV;
    // Applied after the zero test and before the minimum is derived, so the minimum is in the same
    // combined units.
    if (bl->combined_lbpc)
        bl->pwm_level_max *= 0xff;
    bl->pwm_level_min = intel_backlight_min_from_vbt(connector);

    // Needs both limits in place, since the polarity rule uses them. With no enable bit to read,
    // the on state is taken from the clamped duty.
    u32 val = intel_backlight_apply_polarity(connector, i9xx_bl_read(connector, INVALID_PIPE));
    if (val < bl->pwm_level_min)
        val = bl->pwm_level_min;
    if (val > bl->pwm_level_max)
        val = bl->pwm_level_max;
    bl->pwm_on = val != 0;
    return 0;
}

// The period counts units of 32 clocks. The clocks are held in kHz, hence the factor 1000: 200000
// kHz at 200 Hz gives 200000000 / 6400 = 31250.
u32 i9xx_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    vyra_device* dev = pwm_device(connector);
    u64 clock = IS_PLATFORM(dev, INTEL_PINEVIEW) ? RUNTIME_INFO(dev)->rawclk_freq : dev->cdclk.hw.cdclk;
    return div_round(clock * 1000, static_cast<u64>(hz) * 32);
}

int i965_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    // The mode, polarity and enable bits are in the second control register here, so the on state
    // comes from a real enable bit and not from the duty.
    u32 ctl2 = intel_de_read(dev, BLC_PWM_CTL2(dev->__info));
    bl->combined_lbpc = (ctl2 & BLM_COMBINATION_MODE) != 0;
    bl->pwm_inverted = (ctl2 & BLM_POLARITY_I965) != 0;

    u32 ctl = intel_de_read(dev, BLC_PWM_CTL(dev->__info));
    // All 16 upper bits hold the period, unlike the 15 of the i9xx layout, so a VBT value is used
    // without halving.
    bl->pwm_level_max = ctl >> 16;
    if (!bl->pwm_level_max)
        bl->pwm_level_max = intel_backlight_max_from_vbt(connector);
    if (!bl->pwm_level_max)
        return -ENODEV;
    if (bl->combined_lbpc)
        bl->pwm_level_max *= 0xff;
    bl->pwm_level_min = intel_backlight_min_from_vbt(connector);
    bl->pwm_on = (ctl2 & BLM_PWM_ENABLE) != 0;
    return 0;
}

void i965_bl_off(const drm_kms_connector_state* state, u32 level)
{
    vyra_device* dev = pwm_device(pwm_connector(state));
    // The off duty goes out while the PWM still runs, and then the enable bit is cleared.
    intel_backlight_write_pwm(state, level);
    intel_de_rmw(dev, BLC_PWM_CTL2(dev->__info), BLM_PWM_ENABLE, 0);
}

void i965_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    vyra_reg ctl2_reg = BLC_PWM_CTL2(dev->__info);

    u32 ctl2 = intel_de_read(dev, ctl2_reg);
    // A PWM left running is stopped first, so that period, pipe and polarity are changed only
    // while it is disabled.
    if (ctl2 & BLM_PWM_ENABLE) {
        pwm_debug(dev, "backlight already enabled\n");
        ctl2 &= ~BLM_PWM_ENABLE;
        intel_de_write(dev, ctl2_reg, ctl2);
    }
    u32 freq = bl->pwm_level_max;
    if (bl->combined_lbpc)
        freq /= 0xff;
    // Writing the period this way also sets the duty to 0, which is why the level is written at
    // the end of the sequence.
    intel_de_write(dev, BLC_PWM_CTL(dev->__info), freq << 16);

    pipe p = state_pipe(state);
    // A state without a CRTC selects pipe 0.
    ctl2 = field_prep(BLM_PIPE_SELECT, static_cast<u32>(p < 0 ? 0 : p));
    if (bl->combined_lbpc)
        ctl2 |= BLM_COMBINATION_MODE;
    if (bl->pwm_inverted)
        ctl2 |= BLM_POLARITY_I965;
    intel_de_write(dev, ctl2_reg, ctl2);
    // The read pushes the configuration out to the hardware before a separate write sets the
    // enable bit.
    intel_de_posting_read(dev, ctl2_reg);
    intel_de_write(dev, ctl2_reg, ctl2 | BLM_PWM_ENABLE);
    intel_backlight_write_pwm(state, level);
}

// As the i9xx conversion, but in units of 128 clocks, and with the raw clock on G4X only.
u32 i965_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    vyra_device* dev = pwm_device(connector);
    u64 clock = IS_G4X(dev) ? RUNTIME_INFO(dev)->rawclk_freq : dev->cdclk.hw.cdclk;
    return div_round(clock * 1000, static_cast<u64>(hz) * 128);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW: one PWM per pipe.

bool vlv_pipe_ok(pipe p) { return p == PIPE_A || p == PIPE_B; }

u32 vlv_bl_read(driver_connector* connector, pipe p)
{
    vyra_device* dev = pwm_device(connector);
    // The pipe picks the register, so any other pipe would address something that is not a
    // backlight PWM. The result is then 0.
    if (vyra_warn_on(dev, !vlv_pipe_ok(p), "drm_WARN_ON(pipe != PIPE_A && pipe != PIPE_B)"))
        return 0;
    return intel_de_read(dev, VLV_BLC_PWM_CTL(dev->__info, static_cast<u32>(p))) & 0xffff;
}

void vlv_bl_write(const drm_kms_connector_state* state, u32 level)
{
    vyra_device* dev = pwm_device(pwm_connector(state));
    // The pipe comes from the state's CRTC, so the state passed in must still have one; otherwise
    // the write is dropped with a warning.
    pipe p = state_pipe(state);
    if (vyra_warn_on(dev, !vlv_pipe_ok(p), "drm_WARN_ON(pipe != PIPE_A && pipe != PIPE_B)"))
        return;
    intel_de_rmw(dev, VLV_BLC_PWM_CTL(dev->__info, static_cast<u32>(p)), 0xffff, level & 0xffff);
}

void vlv_bl_off(const drm_kms_connector_state* state, u32 level)
{
    vyra_device* dev = pwm_device(pwm_connector(state));
    pipe p = state_pipe(state);
    intel_backlight_write_pwm(state, level);
    // A bad pipe has already caused a warning in the duty write above, so here the disable is just
    // skipped.
    if (vlv_pipe_ok(p))
        intel_de_rmw(dev, VLV_BLC_PWM_CTL2(dev->__info, static_cast<u32>(p)), BLM_PWM_ENABLE, 0);
}

void vlv_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    pipe p = state_pipe(state);
    if (vyra_warn_on(dev, !vlv_pipe_ok(p), "drm_WARN_ON(pipe != PIPE_A && pipe != PIPE_B)"))
        return;
    vyra_reg ctl2_reg = VLV_BLC_PWM_CTL2(dev->__info, static_cast<u32>(p));

    u32 ctl2 = intel_de_read(dev, ctl2_reg);
    if (ctl2 & BLM_PWM_ENABLE) {
        pwm_debug(dev, "backlight already enabled\n");
        ctl2 &= ~BLM_PWM_ENABLE;
        intel_de_write(dev, ctl2_reg, ctl2);
    }
    // Sets the period and clears the duty, so the duty write must follow. Here both are in place
    // before the PWM is enabled.
    intel_de_write(dev, VLV_BLC_PWM_CTL(dev->__info, static_cast<u32>(p)), bl->pwm_level_max << 16);
    intel_backlight_write_pwm(state, level);
    ctl2 = bl->pwm_inverted ? BLM_POLARITY_I965 : 0;
    intel_de_write(dev, ctl2_reg, ctl2);
    intel_de_posting_read(dev, ctl2_reg);
    intel_de_write(dev, ctl2_reg, ctl2 | BLM_PWM_ENABLE);
}

int vlv_bl_setup(driver_connector* connector, pipe p)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    // Setup needs a real pipe, because period, polarity and enable state are read from that pipe's
    // own registers.
    if (vyra_warn_on(dev, !vlv_pipe_ok(p), "drm_WARN_ON(pipe != PIPE_A && pipe != PIPE_B)"))
        return -ENODEV;
    u32 ctl2 = intel_de_read(dev, VLV_BLC_PWM_CTL2(dev->__info, static_cast<u32>(p)));
    bl->pwm_inverted = (ctl2 & BLM_POLARITY_I965) != 0;
    int ret = finish_limits(connector, intel_de_read(dev, VLV_BLC_PWM_CTL(dev->__info, static_cast<u32>(p))) >> 16);
    if (ret)
        return ret;
    bl->pwm_on = (ctl2 & BLM_PWM_ENABLE) != 0;
    return 0;
}

u32 vlv_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    vyra_device* dev = pwm_device(connector);
    // The mux bit selects the raw clock in units of 128. Otherwise a fixed clock in units of 16 is
    // used: at 200 Hz, 19200000 / 3200 = 6000 on CHERRYVIEW and 25000000 / 3200 rounds to 7813 on
    // VALLEYVIEW.
    if (intel_de_read(dev, CBR1_VLV) & CBR_PWM_CLOCK_MUX_SELECT)
        return div_round(static_cast<u64>(RUNTIME_INFO(dev)->rawclk_freq) * 1000, static_cast<u64>(hz) * 128);
    u64 clock = IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? 19200000 : 25000000;
    return div_round(clock, static_cast<u64>(hz) * 16);
}

// ---------------------------------------------------------------------------
// External PWM of DSI panels: none is available here.

int ext_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    const vbt_mipi_config* cfg = dev->vbt.dsi.config;
    // The VBT bit only chooses the word in the message. Setup fails either way, so
    // intel_backlight_connector_setup does not mark the backlight as present.
    bool soc = cfg && (cfg->bytes[MIPI_CFG_PANEL] & 0x2);
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to get the %s PWM chip\n", soc ? "SoC" : "PMIC");
    pwm_bl(connector)->ext_pwm_dev = nullptr;
    return -ENODEV;
}

u32 ext_bl_read(driver_connector* connector, pipe)
{
    const ext_pwm_state_rec& s = pwm_bl(connector)->ext_pwm_state;
    // Levels in this family are percentages: a duty of 2500 ns in a period of 5000 ns reads as 50.
    // A zero period reads as 0 instead of dividing by zero.
    return s.period_ns ? div_round(s.duty_ns * 100, s.period_ns) : 0;
}

void ext_set_percent(panel_backlight* bl, u32 level)
{
    // Levels above 100 are ignored and leave the previous duty in place.
    if (level <= 100)
        bl->ext_pwm_state.duty_ns = div_round(static_cast<u64>(level) * bl->ext_pwm_state.period_ns, 100);
}

void ext_bl_write(const drm_kms_connector_state* state, u32 level) { ext_set_percent(pwm_bl(pwm_connector(state)), level); }

void ext_bl_off(const drm_kms_connector_state* state, u32)
{
    // The off level is not used and the duty is kept; only the enabled flag changes.
    pwm_bl(pwm_connector(state))->ext_pwm_state.enabled = false;
}

void ext_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    panel_backlight* bl = pwm_bl(pwm_connector(state));
    ext_set_percent(bl, level);
    bl->ext_pwm_state.enabled = true;
}

// ---------------------------------------------------------------------------
// PCH (IRONLAKE to IVYBRIDGE): the CPU PWM carries the duty, the PCH the
// period.

u32 pch_bl_read(driver_connector* connector, pipe)
{
    return intel_de_read(pwm_device(connector), BLC_PWM_CPU_CTL) & 0xffff;
}

void pch_bl_write(const drm_kms_connector_state* state, u32 level)
{
    // Keeps the upper half of the CPU register and replaces the duty in the lower half.
    intel_de_rmw(pwm_device(pwm_connector(state)), BLC_PWM_CPU_CTL, 0xffff, level & 0xffff);
}

void pch_bl_off(const drm_kms_connector_state* state, u32 level)
{
    vyra_device* dev = pwm_device(pwm_connector(state));
    // The duty goes to its off value first, then the CPU side is disabled, then the PCH side.
    intel_backlight_write_pwm(state, level);
    intel_de_rmw(dev, BLC_PWM_CPU_CTL2, BLM_PWM_ENABLE, 0);
    intel_de_rmw(dev, BLC_PWM_PCH_CTL1, BLM_PCH_PWM_ENABLE, 0);
}

void pch_bl_on(const crtc_state* cstate, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);

    u32 cpu_ctl2 = intel_de_read(dev, BLC_PWM_CPU_CTL2);
    // Both halves may still be running, and each is stopped before it is configured again.
    if (cpu_ctl2 & BLM_PWM_ENABLE) {
        pwm_debug(dev, "cpu backlight already enabled\n");
        cpu_ctl2 &= ~BLM_PWM_ENABLE;
        intel_de_write(dev, BLC_PWM_CPU_CTL2, cpu_ctl2);
    }
    u32 pch_ctl1 = intel_de_read(dev, BLC_PWM_PCH_CTL1);
    if (pch_ctl1 & BLM_PCH_PWM_ENABLE) {
        pwm_debug(dev, "pch backlight already enabled\n");
        pch_ctl1 &= ~BLM_PCH_PWM_ENABLE;
        intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1);
    }
    transcoder t = cstate->cpu_transcoder;
    // The eDP transcoder has its own selector code, while the others use their number. A negative
    // transcoder falls back to 0.
    cpu_ctl2 = field_prep(BLM_TRANSCODER_SELECT,
                          t == TRANSCODER_EDP ? BLM_TRANSCODER_EDP : static_cast<u32>(t < 0 ? 0 : t));
    intel_de_write(dev, BLC_PWM_CPU_CTL2, cpu_ctl2);
    intel_de_posting_read(dev, BLC_PWM_CPU_CTL2);
    intel_de_write(dev, BLC_PWM_CPU_CTL2, cpu_ctl2 | BLM_PWM_ENABLE);

    intel_backlight_write_pwm(state, level);

    // The period is in a PCH register separate from the CPU duty, so writing it does not disturb
    // the level set just above.
    intel_de_write(dev, BLC_PWM_PCH_CTL2, field_prep(BLM_PCH_PERIOD, bl->pwm_level_max));
    pch_ctl1 = bl->pwm_inverted ? BLM_PCH_POLARITY : 0;
    intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1);
    intel_de_posting_read(dev, BLC_PWM_PCH_CTL1);
    intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1 | BLM_PCH_PWM_ENABLE);
}

int pch_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    u32 pch_ctl1 = intel_de_read(dev, BLC_PWM_PCH_CTL1);
    bl->pwm_inverted = (pch_ctl1 & BLM_PCH_POLARITY) != 0;
    // The polarity and period come from the PCH registers, and the VBT is used only if the period
    // field is 0.
    int ret = finish_limits(connector, field_get(BLM_PCH_PERIOD, intel_de_read(dev, BLC_PWM_PCH_CTL2)));
    if (ret)
        return ret;
    u32 cpu_ctl2 = intel_de_read(dev, BLC_PWM_CPU_CTL2);
    // The backlight counts as on only when both the CPU and the PCH enable bits are set.
    bl->pwm_on = (cpu_ctl2 & BLM_PWM_ENABLE) && (pch_ctl1 & BLM_PCH_PWM_ENABLE);
    return 0;
}

u32 pch_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    // The raw clock in kHz, counted in units of 128: 125000 kHz at 200 Hz gives 125000000 / 25600,
    // rounded to 4883.
    return div_round(static_cast<u64>(RUNTIME_INFO(pwm_device(connector))->rawclk_freq) * 1000,
                     static_cast<u64>(hz) * 128);
}

// ---------------------------------------------------------------------------
// Lynx Point and Sunrise Point: the PCH PWM alone.

bool lpt_pch(const vyra_device* dev) { return dev->pch_type == PCH_LYNXPOINT; }

// The granularity bit is in a different chicken register on each PCH. The read-modify-write also
// clears the bit when alt is false and leaves the register's other bits alone.
void lpt_set_granularity(vyra_device* dev, bool alt)
{
    if (lpt_pch(dev))
        intel_de_rmw(dev, SOUTH_CHICKEN2, LPT_PWM_GRANULARITY, alt ? LPT_PWM_GRANULARITY : 0);
    else
        intel_de_rmw(dev, SOUTH_CHICKEN1, SPT_PWM_GRANULARITY, alt ? SPT_PWM_GRANULARITY : 0);
}

u32 lpt_bl_read(driver_connector* connector, pipe)
{
    // Period and duty share this register, with the duty in the lower 16 bits, so lpt_bl_write has
    // to mask.
    return intel_de_read(pwm_device(connector), BLC_PWM_PCH_CTL2) & 0xffff;
}

void lpt_bl_write(const drm_kms_connector_state* state, u32 level)
{
    intel_de_rmw(pwm_device(pwm_connector(state)), BLC_PWM_PCH_CTL2, 0xffff, level & 0xffff);
}

void lpt_bl_off(const drm_kms_connector_state* state, u32 level)
{
    vyra_device* dev = pwm_device(pwm_connector(state));
    intel_backlight_write_pwm(state, level);
    // The CPU PWM is not used by this family, but it may have been left on, so it is switched off
    // here as well.
    u32 cpu_ctl2 = intel_de_read(dev, BLC_PWM_CPU_CTL2);
    if (cpu_ctl2 & BLM_PWM_ENABLE) {
        pwm_debug(dev, "cpu backlight was enabled, disabling\n");
        intel_de_write(dev, BLC_PWM_CPU_CTL2, cpu_ctl2 & ~BLM_PWM_ENABLE);
    }
    intel_de_rmw(dev, BLC_PWM_PCH_CTL1, BLM_PCH_PWM_ENABLE, 0);
}

void lpt_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);

    u32 pch_ctl1 = intel_de_read(dev, BLC_PWM_PCH_CTL1);
    if (pch_ctl1 & BLM_PCH_PWM_ENABLE) {
        pwm_debug(dev, "pch backlight already enabled\n");
        pch_ctl1 &= ~BLM_PCH_PWM_ENABLE;
        intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1);
    }
    // The granularity sets the unit in which the period counts, so it is restored to the value
    // found at setup before the period is written.
    lpt_set_granularity(dev, bl->alt_increment);
    // This also clears the duty half of the register, so the level is written once the sequence is
    // done.
    intel_de_write(dev, BLC_PWM_PCH_CTL2, field_prep(BLM_PCH_PERIOD, bl->pwm_level_max));
    pch_ctl1 = 0;
    if (bl->pwm_inverted)
        pch_ctl1 |= BLM_PCH_POLARITY;
    // On Lynx Point the override bit makes the PCH register's duty the effective one in place of
    // the CPU's; Sunrise Point does not get it.
    if (lpt_pch(dev))
        pch_ctl1 |= BLM_PCH_OVERRIDE_ENABLE;
    intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1);
    intel_de_posting_read(dev, BLC_PWM_PCH_CTL1);
    intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1 | BLM_PCH_PWM_ENABLE);
    intel_backlight_write_pwm(state, level);
}

int lpt_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);

    // Must be read before finish_limits, because the VBT fallback's frequency conversion depends
    // on alt_increment.
    if (lpt_pch(dev))
        bl->alt_increment = (intel_de_read(dev, SOUTH_CHICKEN2) & LPT_PWM_GRANULARITY) != 0;
    else
        bl->alt_increment = (intel_de_read(dev, SOUTH_CHICKEN1) & SPT_PWM_GRANULARITY) != 0;

    u32 pch_ctl1 = intel_de_read(dev, BLC_PWM_PCH_CTL1);
    bl->pwm_inverted = (pch_ctl1 & BLM_PCH_POLARITY) != 0;
    int ret = finish_limits(connector, field_get(BLM_PCH_PERIOD, intel_de_read(dev, BLC_PWM_PCH_CTL2)));
    if (ret)
        return ret;
    bl->pwm_on = (pch_ctl1 & BLM_PCH_PWM_ENABLE) != 0;

    u32 cpu_ctl2 = intel_de_read(dev, BLC_PWM_CPU_CTL2);
    // Handles a Lynx Point backlight that is lit with its duty still coming from the CPU register.
    // The duty is copied to the PCH first, then the override is set, and the CPU PWM is disabled
    // last, so the brightness carries over. Without the copy, lpt_bl_read would return a duty that
    // was not in effect.
    if (lpt_pch(dev) && bl->pwm_on && !(pch_ctl1 & BLM_PCH_OVERRIDE_ENABLE) && (cpu_ctl2 & BLM_PWM_ENABLE)) {
        pwm_debug(dev, "CPU backlight register was enabled, switching to PCH override\n");
        u32 duty = intel_de_read(dev, BLC_PWM_CPU_CTL) & 0xffff;
        intel_de_rmw(dev, BLC_PWM_PCH_CTL2, 0xffff, duty);
        intel_de_write(dev, BLC_PWM_PCH_CTL1, pch_ctl1 | BLM_PCH_OVERRIDE_ENABLE);
        intel_de_write(dev, BLC_PWM_CPU_CTL2, cpu_ctl2 & ~BLM_PWM_ENABLE);
    }
    return 0;
}

u32 spt_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    // The alternate setting means the coarser unit here and the finer one in lpt_bl_freq_to_pwm,
    // so the two must not be merged. At 200 Hz the period is 24000000 / 3200 = 7500, or 938 with
    // alt_increment.
    u32 mul = pwm_bl(connector)->alt_increment ? 128 : 16;
    return div_round(24000000, static_cast<u64>(hz) * mul);
}

u32 lpt_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    vyra_device* dev = pwm_device(connector);
    u32 mul = pwm_bl(connector)->alt_increment ? 16 : 128;
    // The clock depends on the Lynx Point variant. At 200 Hz without alt_increment, 135000000 /
    // 25600 gives 5273 and 24000000 / 25600 gives 938.
    u64 clock = intel_pch_id_is_lpt_h(dev->pch_id) ? 135000000 : 24000000;
    return div_round(clock, static_cast<u64>(hz) * mul);
}

// ---------------------------------------------------------------------------
// BROXTON/GEMINILAKE and CNP+: per-controller period and duty registers.

u32 bxt_bl_read(driver_connector* connector, pipe)
{
    // The duty has a whole register of its own, so neither the read nor the write needs a mask.
    // controller_index must have been set by setup.
    return intel_de_read(pwm_device(connector), BXT_BLC_PWM_DUTY(pwm_bl(connector)->controller_index));
}

void bxt_bl_write(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    intel_de_write(pwm_device(connector), BXT_BLC_PWM_DUTY(pwm_bl(connector)->controller_index), level);
}

void cnp_bl_off(const drm_kms_connector_state* state, u32 level)
{
    // Also the first part of bxt_bl_off, which then deals with the utility pin.
    driver_connector* connector = pwm_connector(state);
    intel_backlight_write_pwm(state, level);
    intel_de_rmw(pwm_device(connector), BXT_BLC_PWM_CTL(pwm_bl(connector)->controller_index), BXT_BLC_PWM_ENABLE,
                 0);
}

void bxt_bl_off(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    cnp_bl_off(state, level);
    // Controller 1 puts out its signal through the utility pin, so the pin is released after the
    // controller has stopped.
    if (pwm_bl(connector)->controller_index == 1)
        intel_de_rmw(dev, UTIL_PIN_CTL, UTIL_PIN_ENABLE, 0);
}

// The controller's enable, shared by BXT and CNP.
void controller_on(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    vyra_reg ctl_reg = BXT_BLC_PWM_CTL(bl->controller_index);

    u32 ctl = intel_de_read(dev, ctl_reg);
    // A running controller is stopped before its period and polarity change.
    if (ctl & BXT_BLC_PWM_ENABLE) {
        pwm_debug(dev, "backlight already enabled\n");
        ctl &= ~BXT_BLC_PWM_ENABLE;
        intel_de_write(dev, ctl_reg, ctl);
    }
    // Period and duty are in separate registers, so their order does not lose either, and both are
    // set before the enable bit.
    intel_de_write(dev, BXT_BLC_PWM_FREQ(bl->controller_index), bl->pwm_level_max);
    intel_backlight_write_pwm(state, level);
    ctl = bl->pwm_inverted ? BXT_BLC_PWM_POLARITY : 0;
    intel_de_write(dev, ctl_reg, ctl);
    intel_de_posting_read(dev, ctl_reg);
    intel_de_write(dev, ctl_reg, ctl | BXT_BLC_PWM_ENABLE);
}

void cnp_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level) { controller_on(state, level); }

void bxt_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = pwm_connector(state);
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);

    // The utility pin is set up before the controller starts. If it is already enabled it is
    // switched off first, then rebuilt with the polarity found at setup and the current pipe.
    if (bl->controller_index == 1) {
        u32 util = intel_de_read(dev, UTIL_PIN_CTL);
        if (util & UTIL_PIN_ENABLE) {
            pwm_debug(dev, "util pin already enabled\n");
            intel_de_write(dev, UTIL_PIN_CTL, util & ~UTIL_PIN_ENABLE);
        }
        pipe p = state_pipe(state);
        util = (bl->util_pin_inverted ? UTIL_PIN_POLARITY : 0) |
               field_prep(UTIL_PIN_PIPE, static_cast<u32>(p < 0 ? 0 : p)) | UTIL_PIN_MODE_PWM | UTIL_PIN_ENABLE;
        intel_de_write(dev, UTIL_PIN_CTL, util);
    }
    controller_on(state, level);
}

int controller_setup(driver_connector* connector)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    // Both callers set controller_index first, since it selects the registers read here and later
    // by the duty, on and off functions.
    u32 ctl = intel_de_read(dev, BXT_BLC_PWM_CTL(bl->controller_index));
    bl->pwm_inverted = (ctl & BXT_BLC_PWM_POLARITY) != 0;
    int ret = finish_limits(connector, intel_de_read(dev, BXT_BLC_PWM_FREQ(bl->controller_index)));
    if (ret)
        return ret;
    bl->pwm_on = (ctl & BXT_BLC_PWM_ENABLE) != 0;
    return 0;
}

int cnp_bl_setup(driver_connector* connector, pipe)
{
    // This family uses controller 0 only, so it needs no utility pin.
    pwm_bl(connector)->controller_index = 0;
    return controller_setup(connector);
}

int bxt_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    // The VBT names the controller. For controller 1 the pin's polarity is saved now, because
    // bxt_bl_on rebuilds the pin register from scratch.
    bl->controller_index = dev->vbt.backlight.controller;
    if (bl->controller_index == 1)
        bl->util_pin_inverted = (intel_de_read(dev, UTIL_PIN_CTL) & UTIL_PIN_POLARITY) != 0;
    return controller_setup(connector);
}

u32 cnp_bl_freq_to_pwm(driver_connector* connector, u32 hz)
{
    // The period counts single clocks, so there is no multiplier: 19200 kHz at 200 Hz gives 96000.
    return div_round(static_cast<u64>(RUNTIME_INFO(pwm_device(connector))->rawclk_freq) * 1000, hz);
}

u32 bxt_bl_freq_to_pwm(driver_connector*, u32 hz) { return div_round(19200000, hz); }

}  // namespace

// Entries are by position: setup, read, write, off, on, frequency conversion. Changing the order
// of the struct's fields would silently mix up the functions that share a signature.
const panel_backlight_funcs i9xx_pwm_table = {i9xx_bl_setup, i9xx_bl_read, i9xx_bl_write,
                                              i9xx_bl_off,   i9xx_bl_on,   i9xx_bl_freq_to_pwm};
// Shares read and write with i9xx, which tell the layouts apart by display version.
const panel_backlight_funcs i965_pwm_table = {i965_bl_setup, i9xx_bl_read, i9xx_bl_write,
                                              i965_bl_off,   i965_bl_on,   i965_bl_freq_to_pwm};
const panel_backlight_funcs vlv_pwm_table = {vlv_bl_setup, vlv_bl_read, vlv_bl_write,
                                             vlv_bl_off,   vlv_bl_on,   vlv_bl_freq_to_pwm};
// The null conversion means that a maximum can never come from the VBT for this family.
const panel_backlight_funcs ext_pwm_table = {ext_bl_setup, ext_bl_read, ext_bl_write, ext_bl_off, ext_bl_on, nullptr};
const panel_backlight_funcs pch_pwm_table = {pch_bl_setup, pch_bl_read, pch_bl_write,
                                             pch_bl_off,   pch_bl_on,   pch_bl_freq_to_pwm};
// Differs from the Lynx Point table only in the frequency conversion.
const panel_backlight_funcs spt_pwm_table = {lpt_bl_setup, lpt_bl_read, lpt_bl_write,
                                             lpt_bl_off,   lpt_bl_on,   spt_bl_freq_to_pwm};
const panel_backlight_funcs lpt_pwm_table = {lpt_bl_setup, lpt_bl_read, lpt_bl_write,
                                             lpt_bl_off,   lpt_bl_on,   lpt_bl_freq_to_pwm};
const panel_backlight_funcs cnp_pwm_table = {cnp_bl_setup, bxt_bl_read, bxt_bl_write,
                                             cnp_bl_off,   cnp_bl_on,   cnp_bl_freq_to_pwm};
const panel_backlight_funcs bxt_pwm_table = {bxt_bl_setup, bxt_bl_read, bxt_bl_write,
                                             bxt_bl_off,   bxt_bl_on,   bxt_bl_freq_to_pwm};

u32 intel_backlight_vbt_pwm_freq(driver_connector* connector)
{
    vyra_device* dev = pwm_device(connector);
    u32 hz = dev->vbt.backlight.pwm_freq_hz;
    if (hz) {
        pwm_debug(dev, "VBT defined backlight frequency %u Hz\n", hz);
        return hz;
    }
    // Used when the VBT gives no frequency, so the conversion is not handed a zero.
    hz = 200;
    pwm_debug(dev, "default backlight frequency %u Hz\n", hz);
    return hz;
}

// Turns the VBT or default frequency into a period with the family's own conversion. pwm_hw_funcs
// must be chosen before this runs. A result of 0 means no usable maximum, which the setup
// functions turn into -ENODEV.
u32 intel_backlight_max_from_vbt(driver_connector* connector)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    if (!bl->pwm_hw_funcs->bl_freq_to_pwm) {
        pwm_debug(dev, "backlight frequency conversion not supported\n");
        return 0;
    }
    u32 pwm = bl->pwm_hw_funcs->bl_freq_to_pwm(connector, intel_backlight_vbt_pwm_freq(connector));
    if (!pwm) {
        pwm_debug(dev, "backlight frequency conversion failed\n");
        return 0;
    }
    return pwm;
}

u32 intel_backlight_min_from_vbt(driver_connector* connector)
{
    vyra_device* dev = pwm_device(connector);
    panel_backlight* bl = pwm_bl(connector);
    vyra_warn_on(dev, bl->pwm_level_max == 0, "drm_WARN_ON(panel->backlight.pwm_level_max == 0)");
    int vbt_min = dev->vbt.backlight.min_brightness;
    // The VBT minimum is on a scale of 0 to 255 and is capped at 64, about a quarter, so a large
    // value cannot take up most of the range.
    int min = vbt_min > 64 ? 64 : vbt_min;
    if (min != vbt_min)
        pwm_debug(dev, "clamping VBT min backlight %d/255 to %d/255\n", vbt_min, min);
    // With a maximum of 1000, a minimum of 64 becomes (64 * 1000 + 127) / 255 = 251. pwm_level_max
    // must already hold its final value, including the combined mode factor.
    return intel_backlight_scale_range(static_cast<u32>(min), 0, 255, 0, bl->pwm_level_max);
}

}  // namespace vmod

#undef pwm_debug
