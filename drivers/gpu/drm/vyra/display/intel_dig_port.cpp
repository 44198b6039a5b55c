// Reads of a digital port's record for the display power code, and the
// port behind an AUX channel.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>

namespace vmod {

int intel_dig_port_port(const digital_port* dig_port) { return dig_port->encoder.port; }

bool intel_dig_port_tc_legacy(const digital_port* dig_port) { return dig_port->tc_legacy_port; }

// The VBT may route a port's AUX through another port's channel, so the
// channel's port is found among the encoders, not by its number.
digital_port* intel_aux_ch_to_digital_port(vyra_device* dev, int aux_ch)
{
    for (drm_kms_encoder* enc : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(enc);
        if (!intel_encoder_is_dig_port(encoder))
            continue;
        digital_port* dig_port = intel_encoder_to_dig_port(encoder);
        if (dig_port->aux_channel == aux_ch)
            return dig_port;
    }
    return nullptr;
}

}  // namespace vmod
