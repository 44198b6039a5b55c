// Temporary stand-ins for the digital outputs, which are not built yet:
// the older ports' accessors, the DSI DCS backlight, LPE audio, the
// compression engine, protocol converters, the Synopsys PHY and hot-plug
// processing. Each is replaced by its
// real implementation.
//
// The older ports' enable and transcoder select are read from their
// registers.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_digital_outputs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <vantu/errno.h>

namespace vmod {

int intel_dsi_dcs_init_backlight_funcs(driver_connector*) { return -ENODEV; }

intel_lpe_audio_stand_in_record intel_lpe_audio_stand_in;

int intel_lpe_audio_setup(vyra_device*) { return -ENODEV; }
void intel_lpe_audio_teardown(vyra_device*) {}
void intel_lpe_audio_eld_notify(vyra_device*, int, int, const void* eld, int link_rate, bool)
{
    intel_lpe_audio_stand_in.eld_notifies++;
    intel_lpe_audio_stand_in.last_link_rate = static_cast<u32>(link_rate);
    intel_lpe_audio_stand_in.last_had_eld = eld != nullptr;
}

// The ports' registers as the hardware has them: the enable bit, and the
// transcoder select (CougarPoint's DisplayPort ports are selected by the
// transcoder's DisplayPort control instead).
namespace {

bool stand_in_port_pipe(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    u32 val = intel_de_read(dev, port_reg);
    if (dev->pch_type == PCH_COUGARPOINT)
        *pipe = static_cast<vmod::pipe>(field_get(PORT_TRANS_SEL_CPT, val));
    else
        *pipe = (val & PORT_TRANS_B_SEL_IBX) ? PIPE_B : PIPE_A;
    return val & PORT_ENABLE;
}

}  // namespace

// The DisplayPort and HDMI outputs of the GMCH and PCH ports are not created
// yet.
bool g4x_dp_output_init(vyra_device*, output_port_reg, port) { return false; }
void g4x_hdmi_output_init(vyra_device*, output_port_reg, port) {}

bool g4x_dp_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, port port, pipe* pipe)
{
    bool on = stand_in_port_pipe(dev, port_reg, pipe);
    if (dev->pch_type != PCH_COUGARPOINT || port == PORT_A)
        return on;
    *pipe = INVALID_PIPE;
    for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        u32 ctl = intel_de_read(dev, TRANS_DP_CTL(static_cast<vmod::pipe>(p)));
        if (port >= PORT_B && field_get(TRANS_DP_PORT_SEL, ctl) == static_cast<u32>(port - PORT_B))
            *pipe = static_cast<vmod::pipe>(p);
    }
    return on;
}

bool intel_sdvo_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    return stand_in_port_pipe(dev, port_reg, pipe);
}

// ---- DP hot-plug pulses: the port's hook answers the live status; no
// link is retrained and no service interrupt is handled yet.
bool intel_dig_port_is_connected(intel_encoder* encoder)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    return port && port->port_connected && port->port_connected(encoder);
}
int intel_dp_retrain_active_link(intel_encoder*, drm_kms_acquire_ctx*) { return 0; }
void intel_dp_service_irq_check(intel_dp*) {}

// ---- Pre-DDI DP ports: no fixed PLL is chosen yet.
void g4x_dp_pick_fixed_dpll(intel_encoder*, crtc_state*) {}

// ---- Synopsys PHYs (DG2): no TX equalisation is programmed yet.
void intel_snps_phy_program_tx_eq(intel_encoder*, const crtc_state*, int) {}

// ---- Hot-plug of DP ports: a pulse asks for a full probe; the default
// re-detect reports no change.
int intel_dp_hpd_pulse_handler(digital_port*, bool) { return 0; }
intel_hotplug_result intel_encoder_hotplug_redetect(intel_encoder*, driver_connector*) { return INTEL_HOTPLUG_UNCHANGED; }

// ---- Fake short pulses: no pulse work exists yet, so an MST sink's event
// status is serviced at once, as the short-pulse handler would: read the
// event status, let the manager handle it, acknowledge what it read.
__attribute__((weak)) void intel_hpd_fake_short_pulse(digital_port* dig_port)
{
    intel_dp* dp = &dig_port->dp;
    if (!dp->mst_active)
        return;
    for (int round = 0; round < 8; round++) {
        u8 esi[14] = {};  // DPCD 0x2002..0x200f
        if (drm_dp_aux_read_dpcd(&dp->aux, DP_SINK_COUNT_ESI, esi, sizeof(esi)) != static_cast<int>(sizeof(esi)))
            return;
        bool handled = false;
        (void)drm_dp_mst_service_irq(&dp->mst_mgr, esi, &handled);
        if (!handled)
            return;
        (void)drm_dp_aux_write_dpcd(&dp->aux, DP_DEVICE_SERVICE_IRQ_VECTOR_ESI0, &esi[1], 3);
    }
}

// No hot-plug processing yet: the pins the interrupts collect are recorded,
// no connector is re-detected.
intel_hotplug_stand_in_record intel_hotplug_stand_in;

void intel_hpd_setup_works(vyra_device*) { intel_hotplug_stand_in.works_set_up++; }
void intel_hotplug_cancel_works(vyra_device*) { intel_hotplug_stand_in.works_cancelled++; }

void intel_hpd_handle_pin_irqs(vyra_device*, u32 pin_mask, u32 long_mask)
{
    if (!pin_mask)
        return;
    intel_hotplug_stand_in.pin_irq_calls++;
    intel_hotplug_stand_in.pins |= pin_mask;
    intel_hotplug_stand_in.long_pins |= long_mask;
}

// No LPE audio device: its interrupt is only counted.
void intel_lpe_audio_irq_handler(vyra_device*) { intel_hotplug_stand_in.lpe_audio_irqs++; }

}  // namespace vmod
