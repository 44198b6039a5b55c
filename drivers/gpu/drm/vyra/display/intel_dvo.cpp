// The DVO ports of display version 2: each drives an external encoder chip
// on the I2C bus (a DVI transmitter or an LVDS panel's). The first known
// chip that answers gets the one DVO output.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Joins the generic encoder to the external chip behind it. The display core passes around only
// the embedded encoder, and to_dvo gets back from it to this struct, so an encoder handed to these
// functions must be one that intel_dvo_output_init allocated.
struct intel_dvo {
    intel_encoder base;  // first
    // A writable copy of the table row being probed, and after probing that of the chip found. The
    // chip's operations are given its address, so it has to live as long as the output does.
    dvo_chip_entry chip;
    driver_connector* attached_connector;
};

// Probed in this order; the first chip that identifies itself wins, so a
// chip at 0x38 is taken for a sil164 before a tfp410 or an ns2501.
constexpr dvo_chip_entry dvo_chip_table[] = {
    {"sil164", DVO_CHIP_TMDS, vyra_reg_offset(DVOC), vyra_reg_offset(DVO_SRCDIM(DVOC)), 0, 0x38, &sil164_ops, nullptr, nullptr},
    {"ch7xxx", DVO_CHIP_TMDS, vyra_reg_offset(DVOC), vyra_reg_offset(DVO_SRCDIM(DVOC)), 0, 0x76, &ch7xxx_ops, nullptr, nullptr},
    {"ch7xxx", DVO_CHIP_TMDS, vyra_reg_offset(DVOC), vyra_reg_offset(DVO_SRCDIM(DVOC)), 0, 0x75, &ch7xxx_ops, nullptr, nullptr},
    {"ivch", DVO_CHIP_LVDS, vyra_reg_offset(DVOA), vyra_reg_offset(DVO_SRCDIM(DVOA)), 0, 0x02, &ivch_ops, nullptr, nullptr},
    {"tfp410", DVO_CHIP_TMDS, vyra_reg_offset(DVOC), vyra_reg_offset(DVO_SRCDIM(DVOC)), 0, 0x38, &tfp410_ops, nullptr, nullptr},
    {"ch7017", DVO_CHIP_LVDS, vyra_reg_offset(DVOC), vyra_reg_offset(DVO_SRCDIM(DVOC)), GMBUS_PIN_DPB, 0x75, &ch7017_ops, nullptr, nullptr},
    {"ns2501", DVO_CHIP_LVDS_NO_FIXED, vyra_reg_offset(DVOB), vyra_reg_offset(DVO_SRCDIM(DVOB)), 0, 0x38, &ns2501_ops, nullptr, nullptr},
};

constexpr int dvo_detect_warn_line = 319;

// Container arithmetic without a type check: an encoder of another output would yield a pointer to
// unrelated memory.
intel_dvo* to_dvo(intel_encoder* encoder) { return container_of(encoder, &intel_dvo::base); }
intel_dvo* connector_dvo(drm_kms_connector* connector) { return to_dvo(to_driver_connector(connector)->encoder); }

// The port's register of the chip's table row.
output_port_reg dvo_port_reg(const intel_dvo* dvo)
{
    // The row stores a bare register offset, so the typed register is recovered by comparison.
    // Anything other than DVOA or DVOB falls through to DVOC, which suits the table because its
    // rows name just these three. The chip row must be filled in before this is called.
    if (dvo->chip.dvo_reg == vyra_reg_offset(DVOA))
        return DVOA;
    if (dvo->chip.dvo_reg == vyra_reg_offset(DVOB))
        return DVOB;
    return DVOC;
}

// ---------------------------------------------------------------------------
// Hardware state.

bool intel_dvo_connector_read_hw_state(driver_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->base.dev);
    intel_dvo* dvo = to_dvo(connector->encoder);
    // The port's enable bit is tested first, so the chip is asked over its bus only when the port
    // feeding it is on.
    if (!(intel_de_read(dev, dvo_port_reg(dvo)) & PORT_ENABLE))
        return false;
    return dvo->chip.ops->read_hw_state(&dvo->chip);
}

// The pipe is stored even when the port is off, so callers must look at the result before relying
// on it. The parameter hides the type of the same name, hence the qualified vmod::pipe in the
// cast.
bool intel_dvo_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    vyra_device* dev = encoder_device(encoder);
    u32 v = intel_de_read(dev, dvo_port_reg(to_dvo(encoder)));
    *pipe = static_cast<vmod::pipe>(field_get(DVO_PIPE_SEL, v));
    return v & PORT_ENABLE;
}

void intel_dvo_read_config(intel_encoder* encoder, crtc_state* cs)
{
    u32 v = intel_de_read(encoder_device(encoder), dvo_port_reg(to_dvo(encoder)));
    cs->output_types |= 1u << INTEL_OUTPUT_DVO;
    // One flag is set per sync direction: a clear bit is reported as negative polarity, not as
    // unknown. This mirrors intel_dvo_prepare_enable, which adds a bit only for positive polarity.
    u32 flags = v & DVO_HSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    flags |= v & DVO_VSYNC_ACTIVE_HIGH ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    cs->hw.adjusted_mode.flags |= flags;
    // Copies port_clock as it stands, so that has to be filled in before this hook runs.
    cs->hw.adjusted_mode.crtc_clock = cs->port_clock;
}

// ---------------------------------------------------------------------------
// Modes and state.

const drm_kms_mode* dvo_fixed_mode(intel_dvo* dvo)
{
    // Null has two sources: no panel was allocated, as for chips that are not DVO_CHIP_LVDS, or
    // the panel has no fixed mode. Callers treat both alike and use the requested mode.
    connector_panel* panel = dvo->attached_connector->panel;
    return panel ? panel->fixed_mode : nullptr;
}

int intel_dvo_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state*)
{
    // The fixed mode is applied before the doublescan test, so the test judges the timings that
    // will really be driven, not the ones that were asked for.
    if (const drm_kms_mode* fixed = dvo_fixed_mode(to_dvo(encoder)))
        intel_panel_apply_fixed_mode(fixed, &cs->hw.adjusted_mode);
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    return 0;
}

drm_mode_status intel_dvo_mode_check(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_dvo* dvo = connector_dvo(connector);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    int clock = mode->clock;
    // With a fixed mode of 1024x768 at 65000 kHz, a request for 1280x1024 is refused with
    // MODE_PANEL. One for 800x600 at 40000 kHz passes the size test, and 65000 is then compared
    // with the dot clock limit.
    if (const drm_kms_mode* fixed = dvo_fixed_mode(dvo)) {
        if (mode->hdisplay > fixed->hdisplay || mode->vdisplay > fixed->vdisplay)
            return MODE_PANEL;
        // The panel runs at its own clock whatever the mode asks.
        clock = fixed->clock;
    }
    if (clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    // The chip has the last word, and is asked only about modes that passed the panel and dot
    // clock limits.
    return dvo->chip.ops->mode_check(&dvo->chip, mode);
}

int intel_dvo_list_modes(drm_kms_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_dvo* dvo = connector_dvo(connector);
    // The monitor's DDC is on port C's pins whatever bus the chip is on.
    int count = intel_ddc_read_modes(dvo->attached_connector, intel_gmbus_adapter_for_pin(dev, GMBUS_PIN_DPC));
    // Modes read from the monitor take precedence; the fixed mode is offered only when DDC yields
    // none.
    if (count)
        return count;
    const drm_kms_mode* fixed = dvo_fixed_mode(dvo);
    if (!fixed)
        return 0;
    // The connector's probed list takes ownership of the modes added to it and frees them later,
    // so it gets a duplicate and the panel keeps its own fixed mode. If the duplicate cannot be
    // allocated, no modes are reported.
    drm_kms_mode* mode = drm_mode_duplicate(connector->dev, fixed);
    if (!mode)
        return 0;
    drm_connector_add_probed_mode(connector, mode);
    return 1;
}

drm_connector_status intel_dvo_detect(drm_kms_connector* connector, bool)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    // A device without pipes only causes a warning here; detection still goes on.
    if (!HAS_DISPLAY(dev))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, dvo_detect_warn_line, "%s\n",
                      "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))");
    // Tested before the chip is reached, so with the display disabled by parameter the connector
    // reads as disconnected without any chip access.
    if (dev->params.disable_display)
        return connector_status_disconnected;
    intel_dvo* dvo = connector_dvo(connector);
    return dvo->chip.ops->detect(&dvo->chip);
}

// ---------------------------------------------------------------------------
// Enable and disable.

void intel_dvo_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                              const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dvo* dvo = to_dvo(encoder);
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    const output_port_reg port = dvo_port_reg(dvo);
    // Keeps only the preserved bits of the old value, so the previous pipe selection and sync
    // polarities do not leak into the new one unless the mask covers them. intel_dvo_enable_output
    // later reads this value back and adds PORT_ENABLE to it.
    u32 v = (intel_de_read(dev, port) & DVO_PRESERVE_MASK) | DVO_ENABLE_FIXED_BITS |
            field_prep(DVO_PIPE_SEL, static_cast<u32>(crtc_of_state(cs)->pipe));
    if (adjusted->flags & DRM_MODE_FLAG_PHSYNC)
        v |= DVO_HSYNC_ACTIVE_HIGH;
    if (adjusted->flags & DRM_MODE_FLAG_PVSYNC)
        v |= DVO_VSYNC_ACTIVE_HIGH;
    // The source size goes in before the port register that selects the pipe, and both are written
    // before the enable hook turns the port on.
    intel_de_write(dev, DVO_SRCDIM(port),
                   field_prep(DVO_SRCDIM_HORIZONTAL, adjusted->crtc_hdisplay) |
                       field_prep(DVO_SRCDIM_VERTICAL, adjusted->crtc_vdisplay));
    intel_de_write(dev, port, v);
}

void intel_dvo_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dvo* dvo = to_dvo(encoder);
    const output_port_reg port = dvo_port_reg(dvo);
    u32 v = intel_de_read(dev, port);
    // The chip is programmed with both the requested and the adjusted mode before PORT_ENABLE is
    // written, and is powered up only after the port is running.
    dvo->chip.ops->mode_set(&dvo->chip, &cs->hw.mode, &cs->hw.adjusted_mode);
    intel_de_write(dev, port, v | PORT_ENABLE);
    // Reading the register back pushes the enable write out to the hardware before the chip is
    // powered up.
    intel_de_posting_read(dev, port);
    dvo->chip.ops->power(&dvo->chip, true);
}

void intel_dvo_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                              const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dvo* dvo = to_dvo(encoder);
    const output_port_reg port = dvo_port_reg(dvo);
    u32 v = intel_de_read(dev, port);
    // The reverse of the enable order: the chip is powered down while the port still drives it,
    // and only then is the port turned off.
    dvo->chip.ops->power(&dvo->chip, false);
    intel_de_write(dev, port, v & ~PORT_ENABLE);
    intel_de_posting_read(dev, port);
}

// ---------------------------------------------------------------------------
// Set-up.

void intel_dvo_encoder_destroy(drm_kms_encoder* base)
{
    intel_dvo* dvo = to_dvo(to_intel_encoder(base));
    // The hook is optional. It runs before the encoder teardown because the chip's data is part of
    // the structure that holds the encoder.
    if (dvo->chip.ops->destroy)
        dvo->chip.ops->destroy(&dvo->chip);
    intel_encoder_teardown(base);
}

const drm_kms_encoder_funcs intel_dvo_encoder_funcs = {nullptr, intel_dvo_encoder_destroy, nullptr, nullptr};

// Begins with the driver's shared connector functions and replaces only detect, so changes to
// those defaults reach this connector too.
const drm_kms_connector_funcs intel_dvo_connector_funcs = [] {
    drm_kms_connector_funcs f = intel_connector_default_funcs();
    f.detect = intel_dvo_detect;
    return f;
}();

// Value-initialised, so the helpers not named here stay null.
const drm_kms_connector_helper_ops intel_dvo_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_dvo_list_modes;
    h.mode_valid = intel_dvo_mode_check;
    return h;
}();

// The chip is probed with the 2x mode bit set in every pipe's PLL; the
// PLLs get their values back whether the chip answered or not.
bool dvo_probe_chip(vyra_device* dev, intel_dvo* dvo, const dvo_chip_entry& row)
{
    const device_info_record& info = *INTEL_INFO(dev);
    u32 pin = row.gmbus_pin;
    // A valid pin in the row overrides the choice by chip type. That matters for ch7017: it is an
    // LVDS chip, which would otherwise be looked for on GMBUS_PIN_SSC, but its row names
    // GMBUS_PIN_DPB.
    if (!intel_gmbus_is_valid_pin(dev, pin))
        pin = row.chip_type == DVO_CHIP_LVDS ? GMBUS_PIN_SSC : GMBUS_PIN_DPB;
    i2c_bus_adapter* adapter = intel_gmbus_adapter_for_pin(dev, pin);
    // Copied before init, which works on this copy. A failed probe leaves its row behind until the
    // next one overwrites it, so the chip field means something only once a probe has succeeded.
    dvo->chip = row;
    intel_gmbus_set_force_bitbang(adapter, true);
    u32 saved[VYRA_MAX_PIPES] = {};
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++) {
        // Pipes the device lacks are skipped here and in the restoring loop alike. With a
        // pipe_mask of 0x3, PLLs 0 and 1 are saved and changed, and the other slots stay 0 and are
        // never written out.
        if (!(info.pipe_mask & (1u << p)))
            continue;
        const gmch_dpll_reg dpll = DPLL(info, static_cast<pipe>(p));
        saved[p] = intel_de_read(dev, dpll);
        intel_de_write(dev, dpll, saved[p] | DPLL_DVO_2X_MODE);
    }
    bool found = dvo->chip.ops->init(&dvo->chip, adapter);
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++)
        if (info.pipe_mask & (1u << p))
            intel_de_write(dev, DPLL(info, static_cast<pipe>(p)), saved[p]);
    // Undone on success and failure alike, so forced bit-banging does not outlast the probe of one
    // row.
    intel_gmbus_set_force_bitbang(adapter, false);
    return found;
}

// Gives the port whose letter goes into the encoder's name: an ivch sits on DVOA and becomes port
// A, a sil164 on DVOC becomes port C.
port dvo_port_of(output_port_reg reg)
{
    if (reg == DVOA)
        return PORT_A;
    if (reg == DVOB)
        return PORT_B;
    return PORT_C;
}

// Only stores function pointers and touches no hardware, so it can run before a chip is found. The
// hooks that go through the chip's operations need a successful probe before they are called.
void dvo_install_hooks(intel_encoder* encoder, driver_connector* connector)
{
    encoder->compute_state = intel_dvo_compute_state;
    encoder->prepare_enable = intel_dvo_prepare_enable;
    encoder->enable_output = intel_dvo_enable_output;
    encoder->disable_output = intel_dvo_disable_output;
    encoder->read_hw_state = intel_dvo_read_hw_state;
    encoder->read_config = intel_dvo_read_config;
    connector->get_hw_state = intel_dvo_connector_read_hw_state;
}

// An LVDS panel behind the chip runs at the mode the firmware left on the
// pipe; that becomes its fixed mode.
void dvo_panel_setup(vyra_device* dev, intel_dvo* dvo, driver_connector* connector)
{
    connector->panel = static_cast<connector_panel*>(kzalloc(sizeof(connector_panel), ALLOC_KERNEL));
    // Without the allocation the output still works, but dvo_fixed_mode returns null and modes are
    // no longer limited to the panel's.
    if (!connector->panel)
        return;
    drm_kms_mode* mode = intel_encoder_read_active_mode(&dvo->base);
    // There may be no active mode to read, in which case the panel is set up with a null fixed
    // mode.
    if (mode) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "using current (BIOS) mode: ");
        drm_mode_log_modeline(mode);
        // Marks the mode as the one to choose by default when the connector's modes are listed.
        mode->type |= DRM_MODE_TYPE_PREFERRED;
    }
    (void)intel_panel_set_fixed_modes(connector, mode, nullptr);
}

}  // namespace

// Probes first and registers afterwards, so a machine without a known chip gets neither encoder
// nor connector. Nothing is returned: on failure the function undoes its own steps and the device
// simply has no DVO output.
void intel_dvo_output_init(vyra_device* dev)
{
    auto* dvo = static_cast<intel_dvo*>(kzalloc(sizeof(intel_dvo), ALLOC_KERNEL));
    if (!dvo)
        return;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(dvo);
        return;
    }
    intel_encoder* encoder = &dvo->base;
    dvo->attached_connector = connector;
    dvo_install_hooks(encoder, connector);

    bool found = false;
    for (const dvo_chip_entry& row : dvo_chip_table)
        if ((found = dvo_probe_chip(dev, dvo, row)))
            break;
    if (!found) {
        intel_connector_discard(connector);
        kfree(dvo);
        return;
    }

    // Valid only after a successful probe, since the port is derived from the winning row.
    const port p = dvo_port_of(dvo_port_reg(dvo));
    if (drm_encoder_setup(&dev->drm, &encoder->base, &intel_dvo_encoder_funcs, DRM_MODE_ENCODER_NONE, "DVO %c",
                          port_name(p))) {
        dvo->chip.ops->destroy(&dvo->chip);
        intel_connector_discard(connector);
        kfree(dvo);
        return;
    }
    encoder->type = INTEL_OUTPUT_DVO;
    encoder->power_domain = power_domain::PORT_OTHER;
    encoder->port = p;
    // One bit per pipe, so pipes 0 to 7 are all permitted.
    encoder->pipe_mask = 0xff;
    // A DVO_CHIP_LVDS output is tied to its panel's fixed mode and cannot share a pipe.
    // DVO_CHIP_LVDS_NO_FIXED may be cloned, although it also gets an LVDS connector below.
    if (dvo->chip.chip_type != DVO_CHIP_LVDS)
        encoder->cloneable = (1u << INTEL_OUTPUT_ANALOG) | (1u << INTEL_OUTPUT_DVO);

    const bool tmds = dvo->chip.chip_type == DVO_CHIP_TMDS;
    if (drm_connector_setup(&dev->drm, &connector->base, &intel_dvo_connector_funcs,
                            tmds ? DRM_MODE_CONNECTOR_DVII : DRM_MODE_CONNECTOR_LVDS)) {
        intel_connector_discard(connector);
        // The encoder is registered by now, so it is undone through its destroy function, which
        // also releases the chip, instead of by a plain kfree as above.
        intel_dvo_encoder_destroy(&encoder->base);
        return;
    }
    drm_kms_connector* base = &connector->base;
    // Only the DVI connector is polled, for both plugging and unplugging; the LVDS kinds are not
    // polled for changes.
    if (tmds) {
        base->polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
        connector->polled = base->polled;
    }
    base->helper_private = &intel_dvo_connector_helpers;
    base->display_info.subpixel_order = DRM_SUBPIXEL_HORIZONTAL_RGB;
    base->interlace_allowed = false;
    base->doublescan_allowed = false;
    (void)intel_connector_bind_encoder(connector, encoder);
    // ns2501, the DVO_CHIP_LVDS_NO_FIXED row, is left out here, so its panel pointer is not set up
    // and its modes are checked without a fixed mode.
    if (dvo->chip.chip_type == DVO_CHIP_LVDS)
        dvo_panel_setup(dev, dvo, connector);
}

}  // namespace vmod
