// Temporary stand-ins for the digital outputs, which are not built yet.
// Each is replaced by its real implementation.
//
// No digital port exists yet, so the port accessors are never reached; they
// become reads of the port's record. The audio selector fills the codec
// slots on the platforms the real one fills, with placeholder routines that
// do nothing.
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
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

namespace {

// The pins each GMBUS pin table names, as a mask of pin numbers; the first
// row whose condition holds is the device's.
struct gmbus_pin_table_row {
    bool (*applies)(const vyra_device* dev);
    u32 valid_pins;
};

template <typename... Pins>
constexpr u32 gmbus_pins(Pins... pins)
{
    return ((1u << pins) | ...);
}

const gmbus_pin_table_row gmbus_pin_tables[] = {
    {[](const vyra_device* d) { return d->pch_type >= PCH_DG1; }, gmbus_pins(1, 2, 3, 4)},
    {[](const vyra_device* d) { return d->pch_type >= PCH_ICELAKE; }, gmbus_pins(1, 2, 3, 9, 10, 11, 12, 13, 14)},
    {[](const vyra_device* d) { return d->pch_type == PCH_CANNONLAKE; }, gmbus_pins(1, 2, 3, 4)},
    {[](const vyra_device* d) { return IS_PLATFORM(d, INTEL_BROXTON) || IS_PLATFORM(d, INTEL_GEMINILAKE); },
     gmbus_pins(1, 2, 3)},
    {[](const vyra_device* d) { return DISPLAY_VER(d) == 9; }, gmbus_pins(4, 5, 6)},
    {[](const vyra_device* d) { return IS_PLATFORM(d, INTEL_BROADWELL); }, gmbus_pins(2, 4, 5, 6)},
    {[](const vyra_device*) { return true; }, gmbus_pins(1, 2, 3, 4, 5, 6)},
};

}  // namespace

bool intel_gmbus_is_valid_pin(const vyra_device* dev, u32 pin)
{
    for (const gmbus_pin_table_row& row : gmbus_pin_tables)
        if (row.applies(dev))
            return pin < 32 && (row.valid_pins >> pin & 1);
    return false;
}

// No panel output exists yet, so no connector has a fixed mode.
const drm_kms_mode* intel_connector_panel_fixed_mode(drm_kms_connector*) { return nullptr; }

// No backlight is driven yet: a firmware request changes nothing.
void intel_backlight_set_from_firmware(drm_kms_connector_state*, u32, u32) {}

}  // namespace vmod
