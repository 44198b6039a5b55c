// SCDC register access and the scrambling and TMDS clock ratio switches.
#include <drm/drm_scdc_helper.h>

#include <drm/drm_ddc_registers.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// The sink needs 1 ms after a ratio change before the clock changes.
constexpr u32 ratio_settle_min_us = 1000;
constexpr u32 ratio_settle_max_us = 2000;

int scdc_readb(i2c_bus_adapter* adapter, u8 offset, u8* value)
{
    return drm_scdc_read_bytes(adapter, offset, value, 1);
}

int scdc_writeb(i2c_bus_adapter* adapter, u8 offset, u8 value)
{
    return drm_scdc_write_bytes(adapter, offset, &value, 1);
}

// Sets or clears bits of the TMDS configuration, keeping the others.
// what names the change in the failure message.
bool update_tmds_config(i2c_bus_adapter* adapter, u8 bits, bool set, const char* what)
{
    u8 config;
    int ret = scdc_readb(adapter, SCDC_TMDS_CONFIG, &config);
    if (ret < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to read TMDS config: %d\n", ret);
        return false;
    }
    config = set ? static_cast<u8>(config | bits) : static_cast<u8>(config & ~bits);
    ret = scdc_writeb(adapter, SCDC_TMDS_CONFIG, config);
    if (ret < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to %s: %d\n", what, ret);
        return false;
    }
    return true;
}

}  // namespace

int drm_scdc_read_bytes(i2c_bus_adapter* adapter, u8 offset, void* buffer, usize size)
{
    return ddc_register_read(adapter, SCDC_I2C_ADDRESS, offset, buffer, size);
}

int drm_scdc_write_bytes(i2c_bus_adapter* adapter, u8 offset, const void* buffer, usize size)
{
    return ddc_register_write(adapter, SCDC_I2C_ADDRESS, offset, buffer, size);
}

bool drm_scdc_scrambling_active(i2c_bus_adapter* adapter)
{
    u8 status;
    int ret = scdc_readb(adapter, SCDC_SCRAMBLER_STATUS, &status);
    if (ret < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to read scrambling status: %d\n", ret);
        return false;
    }
    return status & SCDC_SCRAMBLING_STATUS;
}

bool drm_scdc_set_scrambling_enable(i2c_bus_adapter* adapter, bool enable)
{
    return update_tmds_config(adapter, SCDC_SCRAMBLING_ENABLE, enable, "enable scrambling");
}

bool drm_scdc_set_tmds_clock_ratio(i2c_bus_adapter* adapter, bool set)
{
    if (!update_tmds_config(adapter, SCDC_TMDS_BIT_CLOCK_RATIO_BY_40, set, "set TMDS clock ratio"))
        return false;
    zuv_delay_us(ratio_settle_min_us, ratio_settle_max_us);
    return true;
}

}  // namespace vmod
