// The LVDS panel output of the older mobile platforms: whether a panel is
// there, its fixed mode, the firmware's panel power timings (written back
// on every enable), single or dual channel, and the port and panel power
// on and off.
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pps_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The panel power sequencer as the firmware left it; delays in 100 us.
struct lvds_pps {
    // Mirrors the PANEL_POWER_RESET bit of the control register.
    bool powerdown_on_reset;
    // From the register fields: t1_t2 is power-up, t5 light-on, t3 power-down, tx light-off and t4
    // the power-cycle delay, converted to the same 100 us unit as the others.
    u32 t1_t2, t3, t4, t5, tx;
    // Divider and port are raw field values, kept so that the write can put them back unchanged.
    u32 divider;
    u32 port;
};

// Lives as long as its encoder, which is embedded in it. The values read at init serve as the
// template for every later enable, so they must be captured before the driver first writes those
// registers.
struct intel_lvds_output {
    intel_encoder base;  // first
    bool lvds_dual_link;
    output_port_reg lvds_reg;
    u32 a3_pair_bits;  // LVDS_A3_POWER of the register at init
    lvds_pps pps_at_init;
    // Holds the whole port register; prepare_enable replaces the bits it manages and carries the
    // others over.
    u32 lvds_val_at_init;
    driver_connector* connector;
};

constexpr u32 lvds_power_on_timeout_ms = 5000;
constexpr u32 lvds_power_off_timeout_ms = 1000;
constexpr u32 lvds_power_cycle_timeout_ms = 5000;
constexpr int lvds_unlock_warn_line = 210;
// Above this pixel clock a single channel cannot carry the panel.
constexpr int lvds_single_link_max_khz = 112999;
// Defaults for firmware that left the sequencer blank (display version 4
// and lower), in 100 us.
constexpr lvds_pps lvds_pps_defaults = {false, 400, 350, 0, 2000, 2000, 0, 0};
// Delay fields are 13 bits wide: at most 8191 units, or 819.1 ms.
constexpr u32 lvds_pps_delay_mask = (1u << 13) - 1;

intel_lvds_output* to_lvds(intel_encoder* encoder) { return container_of(encoder, &intel_lvds_output::base); }

output_port_reg lvds_port(const intel_lvds_output* lvds) { return lvds->lvds_reg; }

// PCH_NOP is treated like no PCH at all, so such a device takes the GMCH register and the GMCH
// disable path.
bool lvds_has_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP; }
bool lvds_has_cpt(const vyra_device* dev) { return dev->pch_type == PCH_COUGARPOINT; }

// The pipe selector is a multi-bit field on Cougar Point and a single bit elsewhere; clearing the
// wrong one would leave a stale pipe selected.
u32 lvds_pipe_field(const vyra_device* dev) { return lvds_has_cpt(dev) ? PORT_TRANS_SEL_CPT.mask : LVDS_PIPE_SEL_B; }

// Usable only once init has attached the connector and installed the fixed mode; before that it
// follows null pointers.
const drm_kms_mode* lvds_fixed_mode(const intel_lvds_output* lvds) { return lvds->connector->panel->fixed_mode; }

// ---------------------------------------------------------------------------
// Panel power sequencer.

void lvds_pps_read(vyra_device* dev, lvds_pps* pps)
{
    const u32 base = dev->pps_register_base;
    pps->powerdown_on_reset = intel_de_read(dev, PP_CONTROL(base)) & PANEL_POWER_RESET;
    u32 on = intel_de_read(dev, PP_ON_DELAYS(base));
    pps->port = field_get(PANEL_PORT_SELECT, on);
    pps->t1_t2 = field_get(PANEL_POWER_UP_DELAY, on);
    pps->t5 = field_get(PANEL_LIGHT_ON_DELAY, on);
    u32 off = intel_de_read(dev, PP_OFF_DELAYS(base));
    pps->t3 = field_get(PANEL_POWER_DOWN_DELAY, off);
    pps->tx = field_get(PANEL_LIGHT_OFF_DELAY, off);
    u32 div = intel_de_read(dev, PP_DIVISOR(base));
    pps->divider = field_get(PP_REFERENCE_DIVIDER, div);
    // Zero is handled separately because subtracting one from it would wrap to a huge unsigned
    // value. A field of 6 gives 5 x 1000 units, which is 500 ms.
    u32 cycle = field_get(PANEL_POWER_CYCLE_DELAY, div);
    // The power-cycle field counts 100 ms steps plus one.
    pps->t4 = cycle ? (cycle - 1) * 1000 : 0;
    // All four delays must be zero; a single nonzero one is taken as real firmware settings and
    // kept. Cycle delay and divider stay as read either way.
    if (DISPLAY_VER(dev) <= 4 && !pps->t1_t2 && !pps->t5 && !pps->t3 && !pps->tx) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Panel power timings uninitialized, setting defaults\n");
        // The defaults amount to 40 ms for power-up, 35 ms for power-down and 200 ms for both
        // backlight delays.
        pps->t1_t2 = lvds_pps_defaults.t1_t2;
        pps->t5 = lvds_pps_defaults.t5;
        pps->t3 = lvds_pps_defaults.t3;
        pps->tx = lvds_pps_defaults.tx;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                     "LVDS PPS:t1+t2 %d t3 %d t4 %d t5 %d tx %d divider %d port %d powerdown_on_reset %d\n",
                     pps->t1_t2, pps->t3, pps->t4, pps->t5, pps->tx, pps->divider, pps->port, pps->powerdown_on_reset);
}

// The inverse of lvds_pps_read: what was read at init goes back into the registers, which may have
// lost it while the device was powered down.
void lvds_pps_write(vyra_device* dev, const lvds_pps* pps)
{
    const u32 base = dev->pps_register_base;
    u32 control = intel_de_read(dev, PP_CONTROL(base));
    // A missing unlock key raises a warning only; the writes below are still made.
    if (field_get(PANEL_UNLOCK, control) != PANEL_UNLOCK_VALUE)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, lvds_unlock_warn_line, "%s\n",
                      "drm_WARN_ON((val & 0xffff0000) != 0xabcd0000)");
    // Changes just the reset bit, so the key and the power state in the same register keep their
    // values.
    control = pps->powerdown_on_reset ? control | PANEL_POWER_RESET : control & ~PANEL_POWER_RESET;
    intel_de_write(dev, PP_CONTROL(base), control);
    // The mask drops anything above 13 bits so that an oversized delay cannot spill into a
    // neighbouring field.
    intel_de_write(dev, PP_ON_DELAYS(base),
                   field_prep(PANEL_PORT_SELECT, pps->port) | field_prep(PANEL_POWER_UP_DELAY, pps->t1_t2 & lvds_pps_delay_mask) |
                       field_prep(PANEL_LIGHT_ON_DELAY, pps->t5 & lvds_pps_delay_mask));
    intel_de_write(dev, PP_OFF_DELAYS(base),
                   field_prep(PANEL_POWER_DOWN_DELAY, pps->t3 & lvds_pps_delay_mask) |
                       field_prep(PANEL_LIGHT_OFF_DELAY, pps->tx & lvds_pps_delay_mask));
    // Rounds up to whole 100 ms steps so that the delay is not shortened, then adds the one that
    // the read takes off: 5000 gives 5 + 1 = 6, and 5001 gives 7. Zero is written as 1, which
    // reads back as zero.
    intel_de_write(dev, PP_DIVISOR(base),
                   field_prep(PP_REFERENCE_DIVIDER, pps->divider) |
                       field_prep(PANEL_POWER_CYCLE_DELAY, ((pps->t4 + 999) / 1000 + 1) & PANEL_POWER_CYCLE_DELAY.mask));
}

// ---------------------------------------------------------------------------
// Hardware state.

bool intel_lvds_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    vyra_device* dev = encoder_device(encoder);
    // Takes a reference only if the domain is already powered. Otherwise the output counts as off
    // and *pipe is not written, because reading registers of an unpowered block tells nothing.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool on = intel_lvds_reg_port_enabled(dev, lvds_port(to_lvds(encoder)), pipe);
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return on;
}

// Rebuilds the state from the hardware and adds to fields that others fill as well, hence the
// or-assignments. port_clock must already be known, because the pixel clock is copied from it.
void intel_lvds_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    cs->output_types |= 1u << INTEL_OUTPUT_LVDS;
    u32 v = intel_de_read(dev, lvds_port(to_lvds(encoder)));
    // A set bit means active low, so one of the two flags is reported for each sync signal.
    u32 flags = v & LVDS_HSYNC_ACTIVE_LOW ? DRM_MODE_FLAG_NHSYNC : DRM_MODE_FLAG_PHSYNC;
    flags |= v & LVDS_VSYNC_ACTIVE_LOW ? DRM_MODE_FLAG_NVSYNC : DRM_MODE_FLAG_PVSYNC;
    cs->hw.adjusted_mode.flags |= flags;
    if (DISPLAY_VER(dev) < 5)
        cs->gmch_pfit.lvds_border_bits = v & LVDS_BORDER_ENABLE;
    // On these versions the dither enable is in the panel fitter's register, not the port's.
    if (DISPLAY_VER(dev) < 4)
        cs->gmch_pfit.control |= intel_de_read(dev, PFIT_CONTROL(*INTEL_INFO(dev))) & PANEL_8TO6_DITHER_ENABLE;
    cs->hw.adjusted_mode.crtc_clock = cs->port_clock;
}

// ---------------------------------------------------------------------------
// Enable and disable.

void intel_lvds_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                               const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_lvds_output* lvds = to_lvds(encoder);
    const pipe p = crtc_of_state(cs)->pipe;
    // The port has to be set up before its clock starts, so the PLLs are checked to be off; with a
    // PCH that means the FDI receiver's and the shared one.
    if (lvds_has_pch(dev)) {
        intel_assert_fdi_rx_pll_state(dev, p, false);
        intel_assert_shared_dpll_state(dev, cs->shared_dpll, false);
    } else {
        intel_assert_dpll_state(dev, p, false);
    }
    // Rewritten on each enable, before panel power is requested, since the sequencer applies these
    // delays when it powers up.
    lvds_pps_write(dev, &lvds->pps_at_init);

    // Starts from the firmware's value so that panel-specific bits not handled here survive; the
    // old pipe selection is removed before the new one is added.
    u32 v = lvds->lvds_val_at_init & ~lvds_pipe_field(dev);
    v |= PORT_ENABLE | LVDS_A0A2_CLKA_POWER_UP;
    // Cougar Point stores the pipe index itself, so pipe C is written as 2; the others have one
    // bit, set for pipe B and clear for A.
    v |= lvds_has_cpt(dev) ? field_prep(PORT_TRANS_SEL_CPT, static_cast<u32>(p)) : (p == PIPE_B ? LVDS_PIPE_SEL_B : 0);
    v = (v & ~LVDS_BORDER_ENABLE) | (cs->gmch_pfit.lvds_border_bits & LVDS_BORDER_ENABLE);
    // The clock and the data pairs of the second channel are switched together, so a
    // single-channel panel has the whole channel off even if the firmware left part of it on.
    const u32 channel_b = field_prep(LVDS_CLKB_POWER, LVDS_CLKB_POWER_UP) | LVDS_B0B3_POWER_UP;
    v = lvds->lvds_dual_link ? v | channel_b : v & ~channel_b;
    // The fourth data pair separates 24-bit from 18-bit panels; the firmware's setting is kept
    // because compute_state derived the pipe depth from it.
    v = (v & ~LVDS_A3_POWER.mask) | lvds->a3_pair_bits;
    if (DISPLAY_VER(dev) == 4) {
        // Dithering spreads the missing bits of an 18-bit panel.
        bool dither = cs->dithering && cs->pipe_bpp == 18;
        v = dither ? v | LVDS_DITHER_ENABLE : v & ~LVDS_DITHER_ENABLE;
    }
    // Both bits are cleared first, otherwise a polarity inherited from the firmware would stick
    // when the mode asks for active high.
    v &= ~(LVDS_HSYNC_ACTIVE_LOW | LVDS_VSYNC_ACTIVE_LOW);
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_NHSYNC)
        v |= LVDS_HSYNC_ACTIVE_LOW;
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_NVSYNC)
        v |= LVDS_VSYNC_ACTIVE_LOW;
    intel_de_write(dev, lvds_port(lvds), v);
}

// Brings the panel up in order: port signal, panel power, and the backlight once the sequencer
// reports on, so that the panel is not lit before it has a picture.
void intel_lvds_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                              const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const output_port_reg port = lvds_port(to_lvds(encoder));
    const u32 base = dev->pps_register_base;
    intel_de_rmw(dev, port, 0, PORT_ENABLE);
    intel_de_rmw(dev, PP_CONTROL(base), 0, PANEL_POWER_ON);
    // The read pushes the preceding writes out to the device before the wait begins.
    intel_de_posting_read(dev, port);
    // A timeout is logged and the backlight is still turned on; the enable has no way to report
    // failure.
    if (intel_de_wait_for_set(dev, PP_STATUS(base), PP_ON, lvds_power_on_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timed out waiting for panel to power on\n");
    intel_backlight_turn_on(cs, conn_state);
}

// Reverses the enable order: panel power goes first and the port stays on until the sequencer
// reports off, so the panel is not left powered without a signal. Callers turn the backlight off
// beforehand.
void lvds_power_off(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    const output_port_reg port = lvds_port(to_lvds(encoder));
    const u32 base = dev->pps_register_base;
    intel_de_rmw(dev, PP_CONTROL(base), PANEL_POWER_ON, 0);
    if (intel_de_wait_for_clear(dev, PP_STATUS(base), PP_ON, lvds_power_off_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timed out waiting for panel to power off\n");
    // Reached after a timeout too, so the port ends up disabled in either case.
    intel_de_rmw(dev, port, PORT_ENABLE, 0);
    intel_de_posting_read(dev, port);
}

void gmch_lvds_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                              const drm_kms_connector_state* old_conn_state)
{
    intel_backlight_turn_off(old_conn_state);
    lvds_power_off(encoder);
}

// With a PCH the work is split over two hooks: the backlight goes dark here, and the panel and
// port follow in pch_lvds_finish_disable, the later step of the disable sequence.
void pch_lvds_disable_output(display_atomic_state*, intel_encoder*, const crtc_state*,
                             const drm_kms_connector_state* old_conn_state)
{
    intel_backlight_turn_off(old_conn_state);
}

void pch_lvds_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                             const drm_kms_connector_state*)
{
    lvds_power_off(encoder);
}

// Installed as the shutdown hook: it waits out a running power-cycle delay so that whatever powers
// the panel next does not cut it short. After 5 seconds it logs and gives up.
void intel_lvds_wait_power_cycle(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    if (intel_de_wait_for_clear(dev, PP_STATUS(dev->pps_register_base), PP_CYCLE_DELAY_ACTIVE,
                                lvds_power_cycle_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timed out waiting for panel power cycle delay\n");
}

// ---------------------------------------------------------------------------
// Modes and state.

drm_mode_status intel_lvds_mode_check(drm_kms_connector* connector, drm_kms_mode* mode)
{
    // Needs a fixed mode; init drops the output when it finds none.
    vyra_device* dev = to_vyra_device(connector->dev);
    const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(connector);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    // Smaller modes pass because the panel fitter scales or centres them. On a 1366x768 panel
    // 1024x768 is accepted, while 1440x900 is refused.
    if (mode->hdisplay > fixed->hdisplay || mode->vdisplay > fixed->vdisplay)
        return MODE_PANEL;
    // Tests the panel's clock and not the requested mode's, since the panel runs its fixed timing
    // whichever mode is chosen.
    if (fixed->clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    return MODE_OK;
}

int intel_lvds_list_modes(drm_kms_connector* connector)
{
    driver_connector* dc = to_driver_connector(connector);
    // The EDID may be null or an error pointer; both fall back to the fixed mode.
    if (!IS_ERR_OR_NULL(dc->edid))
        return intel_connector_apply_edid(dc, dc->edid);
    // The probed list takes ownership of what it is given, so it gets a copy and the panel keeps
    // its own mode. Running out of memory yields zero modes.
    drm_kms_mode* mode = drm_mode_duplicate(connector->dev, dc->panel->fixed_mode);
    if (!mode)
        return 0;
    drm_connector_add_probed_mode(connector, mode);
    return 1;
}

int intel_lvds_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_lvds_output* lvds = to_lvds(encoder);
    // Agrees with the pipe mask set at init, which offers pipe B alone on these versions.
    if (DISPLAY_VER(dev) < 4 && crtc_of_state(cs)->pipe == PIPE_A) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Can't support LVDS on pipe A\n");
        return -EINVAL;
    }
    // Three data pairs carry 18 bits per pixel, and the powered-up fourth raises that to 24.
    int lvds_bpp = lvds->a3_pair_bits == field_prep(LVDS_A3_POWER, LVDS_A3_POWER_UP) ? 24 : 18;
    // A depth lowered to fit the link bandwidth is left alone; forcing it back up would undo that
    // reduction.
    if (lvds_bpp != cs->pipe_bpp && !cs->bw_constrained) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "forcing display bpp (was %d) to LVDS (%d)\n", cs->pipe_bpp,
                         lvds_bpp);
        cs->pipe_bpp = lvds_bpp;
    }
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    // Must precede the fitter computation, which scales the requested source size to these panel
    // timings.
    intel_panel_apply_fixed_mode(lvds_fixed_mode(lvds), &cs->hw.adjusted_mode);
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    if (lvds_has_pch(dev))
        cs->has_pch_encoder = true;
    return INTEL_INFO(dev)->display.has_gmch ? intel_panel_gmch_pfit_compute(cs, conn_state)
                                              : intel_panel_pch_pfit_compute(cs, conn_state);
}

// ---------------------------------------------------------------------------
// Set-up.

const drm_kms_encoder_funcs intel_lvds_encoder_funcs = {nullptr, intel_encoder_teardown, nullptr, nullptr};

const drm_kms_connector_funcs intel_lvds_connector_funcs = intel_panel_connector_funcs();

// The lambda starts from a zeroed structure, so hooks not named here stay null.
const drm_kms_connector_helper_ops intel_lvds_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_lvds_list_modes;
    h.mode_valid = intel_lvds_mode_check;
    h.atomic_check = intel_digital_connector_check_state;
    return h;
}();

// Whether a panel is there: the VBT's word, the PCH's detection and a
// child device (or a port the firmware enabled anyway). *pin is the
// panel's DDC pin.
bool lvds_present(vyra_device* dev, output_port_reg port, u8* pin)
{
    // The VBT's refusal is final, even if the port register would show a panel.
    if (!dev->vbt.int_lvds_support) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Internal LVDS support disabled by VBT\n");
        return false;
    }
    u32 v = intel_de_read(dev, port);
    // Only PCH hardware has its detect bit consulted; without a PCH the decision rests on the VBT
    // and the enable bit.
    if (lvds_has_pch(dev) && !(v & LVDS_DETECTED))
        return false;
    *pin = GMBUS_PIN_PANEL;
    // *pin already holds the default, so the result is usable even when the lookup supplies no pin
    // of its own.
    if (intel_bios_lvds_output_listed(dev, pin))
        return true;
    if (!(v & PORT_ENABLE)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LVDS is not present in VBT\n");
        return false;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LVDS is not present in VBT, but enabled anyway\n");
    return true;
}

// The panel's EDID becomes the connector's; the first fixed mode that
// exists: the EDID's, the VBT's, the one the firmware runs.
drm_kms_mode* lvds_find_fixed_mode(vyra_device* dev, intel_lvds_output* lvds, u8 pin)
{
    driver_connector* connector = lvds->connector;
    intel_connector_keep_panel_edid(connector,
                                    drm_edid_fetch_for_connector(&connector->base, intel_gmbus_adapter_for_pin(dev, pin)));
    drm_kms_mode* fixed = intel_panel_pick_edid_fixed_mode(connector);
    if (!fixed)
        fixed = intel_panel_fixed_mode_from_vbt(connector);
    if (!fixed) {
        // The last resort works only while the firmware's mode is still running, so it has to
        // happen before the output is reprogrammed.
        fixed = intel_encoder_read_active_mode(&lvds->base);
        if (fixed) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "using current (BIOS) mode: ");
            drm_mode_log_modeline(fixed);
            // A mode read from hardware carries no preference, so it is marked here as the panel's
            // native choice.
            fixed->type |= DRM_MODE_TYPE_PREFERRED;
        }
    }
    return fixed;
}

bool lvds_pick_dual_link(vyra_device* dev, const intel_lvds_output* lvds)
{
    // A positive setting overrides detection: 2 selects dual, any other positive value single.
    // Zero or below leaves the choice to the tests that follow.
    if (dev->params.lvds_channel_mode > 0)
        return dev->params.lvds_channel_mode == 2;
    // 113000 kHz already needs two channels; 112999 goes on to the register test.
    if (lvds_fixed_mode(lvds)->clock > lvds_single_link_max_khz)
        return true;
    // The register as the firmware set it; blank (lid closed at boot) the
    // VBT's copy decides.
    u32 v = intel_de_read(dev, lvds_port(lvds)) & ~(LVDS_DETECTED | lvds_pipe_field(dev));
    if (!v)
        v = dev->vbt.bios_lvds_val;
    // The second channel's clock, powered up by the firmware, is the sign of a dual-channel panel.
    return field_get(LVDS_CLKB_POWER, v) == LVDS_CLKB_POWER_UP;
}

void lvds_install_hooks(vyra_device* dev, intel_encoder* encoder)
{
    encoder->compute_state = intel_lvds_compute_state;
    encoder->prepare_enable = intel_lvds_prepare_enable;
    encoder->enable_output = intel_lvds_enable_output;
    if (lvds_has_pch(dev)) {
        encoder->disable_output = pch_lvds_disable_output;
        encoder->finish_disable = pch_lvds_finish_disable;
    } else {
        // finish_disable is left unset on this path because the one hook does the entire shutdown.
        encoder->disable_output = gmch_lvds_disable_output;
    }
    encoder->read_hw_state = intel_lvds_read_hw_state;
    encoder->read_config = intel_lvds_read_config;
    encoder->update_active = intel_backlight_fastset_update;
    encoder->shutdown_output = intel_lvds_wait_power_cycle;
}

// Undoes init after both the connector and the encoder were registered. The EDID is freed and its
// pointer cleared before connector teardown, so no stale pointer is seen there; lvds goes last
// because the encoder lies inside it.
void lvds_unwind(intel_lvds_output* lvds)
{
    driver_connector* connector = lvds->connector;
    if (!IS_ERR_OR_NULL(connector->edid))
        drm_edid_free(connector->edid);
    connector->edid = nullptr;
    intel_connector_teardown(&connector->base);
    drm_encoder_teardown(&lvds->base.base);
    kfree(lvds);
}

}  // namespace

// Returns the first LVDS encoder in the list, or null when init found no panel, so callers must
// check.
intel_encoder* intel_lvds_find_encoder(vyra_device* dev)
{
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
        if (to_intel_encoder(base)->type == INTEL_OUTPUT_LVDS)
            return to_intel_encoder(base);
    return nullptr;
}

bool intel_lvds_dual_link_in_use(const vyra_device* dev)
{
    // The cast only satisfies the lookup's signature; the device is not modified.
    intel_encoder* encoder = intel_lvds_find_encoder(const_cast<vyra_device*>(dev));
    return encoder && to_lvds(encoder)->lvds_dual_link;
}

// *pipe is written even when the port is off, so it has meaning only if the result is true. The
// register must be powered, which the caller has to ensure.
bool intel_lvds_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    u32 v = intel_de_read(dev, port_reg);
    if (lvds_has_cpt(dev))
        *pipe = static_cast<vmod::pipe>(field_get(PORT_TRANS_SEL_CPT, v));
    else
        *pipe = v & LVDS_PIPE_SEL_B ? PIPE_B : PIPE_A;
    return v & PORT_ENABLE;
}

// Failures return silently and leave the device without an LVDS output. Allocation and
// registration come first, then the firmware's register values are saved, and finally the fixed
// mode decides whether the output stays. Each exit releases exactly what was built up to that
// point.
void intel_lvds_output_init(vyra_device* dev)
{
    const output_port_reg port = lvds_has_pch(dev) ? PCH_LVDS : LVDS;
    u8 pin = 0;
    if (!lvds_present(dev, port, &pin))
        return;
    auto* lvds = static_cast<intel_lvds_output*>(kzalloc(sizeof(intel_lvds_output), ALLOC_KERNEL));
    if (!lvds)
        return;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(lvds);
        return;
    }
    connector->panel = static_cast<connector_panel*>(kzalloc(sizeof(connector_panel), ALLOC_KERNEL));
    intel_encoder* encoder = &lvds->base;
    // The short circuit skips encoder registration when the panel allocation failed; kfree accepts
    // the null pointer in that case.
    if (!connector->panel ||
        drm_encoder_setup(&dev->drm, &encoder->base, &intel_lvds_encoder_funcs, DRM_MODE_ENCODER_LVDS, "LVDS")) {
        kfree(connector->panel);
        connector->panel = nullptr;
        intel_connector_discard(connector);
        kfree(lvds);
        return;
    }
    if (drm_connector_setup(&dev->drm, &connector->base, &intel_lvds_connector_funcs, DRM_MODE_CONNECTOR_LVDS)) {
        kfree(connector->panel);
        connector->panel = nullptr;
        intel_connector_discard(connector);
        // Unlike the exit above, the encoder is registered by now and must be torn down before the
        // memory that contains it is freed.
        drm_encoder_teardown(&encoder->base);
        kfree(lvds);
        return;
    }
    lvds->connector = connector;
    // Read by every register access in the hooks, so it must be set before they can run.
    lvds->lvds_reg = port;
    lvds_install_hooks(dev, encoder);
    encoder->type = INTEL_OUTPUT_LVDS;
    encoder->port = PORT_NONE;
    encoder->cloneable = 0;
    // Display versions below 4 are restricted to pipe B; 0xff leaves the choice open elsewhere.
    encoder->pipe_mask = DISPLAY_VER(dev) < 4 ? 1u << static_cast<u32>(PIPE_B) : 0xff;
    encoder->power_domain = power_domain::PORT_OTHER;

    drm_kms_connector* base = &connector->base;
    base->helper_private = &intel_lvds_connector_helpers;
    base->display_info.subpixel_order = DRM_SUBPIXEL_HORIZONTAL_RGB;
    base->interlace_allowed = false;
    base->doublescan_allowed = false;
    (void)intel_connector_bind_encoder(connector, encoder);
    u32 scaling = 1u << DRM_MODE_SCALE_FULLSCREEN | 1u << DRM_MODE_SCALE_CENTER | 1u << DRM_MODE_SCALE_ASPECT;
    // A zero return means the property was created; the default is stored only then, and only if
    // the connector already has a state.
    if (!drm_connector_add_scaling_mode_prop(base, scaling) && base->state)
        base->state->scaling_mode = DRM_MODE_SCALE_ASPECT;

    // Both snapshots are taken while the registers still hold the firmware's values; later enables
    // are built from them.
    lvds_pps_read(dev, &lvds->pps_at_init);
    lvds->lvds_val_at_init = intel_de_read(dev, port);

    // The mode configuration lock covers the EDID probe and the mode lookups inside.
    zuv_mutex_acquire(&dev->drm.mode_config.mutex);
    drm_kms_mode* fixed = lvds_find_fixed_mode(dev, lvds, pin);
    zuv_mutex_release(&dev->drm.mode_config.mutex);
    if (!fixed) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No LVDS modes found, disabling.\n");
        lvds_unwind(lvds);
        return;
    }
    (void)intel_panel_set_fixed_modes(connector, fixed, nullptr);
    (void)intel_backlight_connector_setup(connector, INVALID_PIPE);

    // Has to follow the installation of the fixed mode, whose clock it examines.
    lvds->lvds_dual_link = lvds_pick_dual_link(dev, lvds);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "detected %s-link lvds configuration\n",
                     lvds->lvds_dual_link ? "dual" : "single");
    // Kept in register position, not shifted down, so it can be merged straight into the port
    // value and compared with a field_prep result.
    lvds->a3_pair_bits = lvds->lvds_val_at_init & LVDS_A3_POWER.mask;
}

}  // namespace vmod
