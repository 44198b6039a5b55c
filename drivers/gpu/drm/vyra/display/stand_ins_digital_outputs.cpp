// Temporary stand-ins for the digital outputs, which are not built yet.
// Each is replaced by its real implementation.
//
// No digital port exists yet, so the port accessors are never reached; they
// become reads of the port's record. The audio selector fills the codec
// slots on the platforms the real one fills, with placeholder routines that
// do nothing.
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

int intel_dig_port_port(const digital_port*) { return -1; }
bool intel_dig_port_tc_legacy(const digital_port*) { return false; }

namespace {

void stand_in_audio_codec(intel_encoder*, const crtc_state*, const drm_kms_connector_state*) {}

}  // namespace

void intel_audio_select_codec_hooks(vyra_device* dev)
{
    bool has_codec = IS_G4X(dev) || IS_VLV_OR_CHV(dev) || IS_PLATFORM(dev, INTEL_HASWELL) ||
                     DISPLAY_VER(dev) >= 8 || dev->pch_type != PCH_NONE;
    if (!has_codec)
        return;
    dev->display.audio_enable_codec = stand_in_audio_codec;
    dev->display.audio_disable_codec = stand_in_audio_codec;
}

}  // namespace vmod
