// DP dual-mode (DP++) adaptors: registers behind I2C address 0x40 of the
// DDC bus that say what sits behind a DP++ port (a passive type 1 adaptor,
// an active type 2 one, or an LSPCON protocol converter), its TMDS clock
// limit, its TMDS output switch and the LSPCON's operating mode.
#pragma once

#include <vantu/i2c.h>

namespace vmod {

struct drm_dev;

inline constexpr u16 DP_DUAL_MODE_SLAVE_ADDRESS = 0x40;

inline constexpr u8 DP_DUAL_MODE_HDMI_ID = 0x00;  // 16 bytes
inline constexpr u8 DP_DUAL_MODE_HDMI_ID_LEN = 16;
inline constexpr u8 DP_DUAL_MODE_ADAPTOR_ID = 0x10;
inline constexpr u8 DP_DUAL_MODE_REV_TYPE2 = 0x00;
inline constexpr u8 DP_DUAL_MODE_TYPE_TYPE2 = 0xa0;
inline constexpr u8 DP_DUAL_MODE_TYPE_HAS_DPCD = 0x08;
inline constexpr u8 DP_DUAL_MODE_MAX_TMDS_CLOCK = 0x1d;  // 2.5 MHz units
inline constexpr u8 DP_DUAL_MODE_TMDS_OEN = 0x20;
inline constexpr u8 DP_DUAL_MODE_TMDS_DISABLE = 0x01;
inline constexpr u8 DP_DUAL_MODE_LSPCON_MODE_CHANGE = 0x40;
inline constexpr u8 DP_DUAL_MODE_LSPCON_CURRENT_MODE = 0x41;
inline constexpr u8 DP_DUAL_MODE_LSPCON_MODE_PCON = 0x01;

enum drm_dp_dual_mode_type {
    DRM_DP_DUAL_MODE_NONE,
    DRM_DP_DUAL_MODE_UNKNOWN,
    DRM_DP_DUAL_MODE_TYPE1_DVI,
    DRM_DP_DUAL_MODE_TYPE1_HDMI,
    DRM_DP_DUAL_MODE_TYPE2_DVI,
    DRM_DP_DUAL_MODE_TYPE2_HDMI,
    DRM_DP_DUAL_MODE_LSPCON,
};

enum drm_lspcon_mode {
    DRM_LSPCON_MODE_INVALID,
    DRM_LSPCON_MODE_LS,    // level shifter: the port carries TMDS
    DRM_LSPCON_MODE_PCON,  // protocol converter: DP in, HDMI out
};

// Adaptors need not support sub-addressing, so a read starts at register 0
// and keeps the last size bytes: 0, -ENOMEM, the transfer's error or
// -EPROTO. A failed read leaves zeros, or what did come in, in buffer.
[[nodiscard]] int drm_dp_dual_mode_read_bytes(i2c_bus_adapter* adapter, u8 offset, void* buffer, usize size);
[[nodiscard]] int drm_dp_dual_mode_write_bytes(i2c_bus_adapter* adapter, u8 offset, const void* buffer,
                                               usize size);

// What the port's adaptor is. A type 1 DVI adaptor need not answer on I2C
// at all, so silence is "unknown", not type 1.
drm_dp_dual_mode_type drm_dp_dual_mode_probe_type(const drm_dev* dev, i2c_bus_adapter* adapter);
const char* drm_dp_dual_mode_type_to_string(drm_dp_dual_mode_type type);

// The adaptor's TMDS clock limit in kHz (0 without an adaptor).
int drm_dp_dual_mode_tmds_limit(const drm_dev* dev, drm_dp_dual_mode_type type, i2c_bus_adapter* adapter);
// Whether a type 2 adaptor's TMDS output is on; type 1 ones always are.
[[nodiscard]] int drm_dp_dual_mode_tmds_enabled(const drm_dev* dev, drm_dp_dual_mode_type type,
                                                i2c_bus_adapter* adapter, bool* enabled);
// Switches a type 2 adaptor's TMDS output and reads it back, three times at
// most: 0, the transfer's error, or -EIO when it never took.
[[nodiscard]] int drm_dp_dual_mode_tmds_enable(const drm_dev* dev, drm_dp_dual_mode_type type,
                                               i2c_bus_adapter* adapter, bool enable);

// The LSPCON's mode, read up to six times: 0, -EINVAL or -EFAULT.
[[nodiscard]] int drm_lspcon_read_mode(const drm_dev* dev, i2c_bus_adapter* adapter, drm_lspcon_mode* mode);
// Asks for mode and polls until the LSPCON reports it: 0, the error of the
// request or of a poll, or -ETIMEDOUT after 20 polls 10 ms apart.
[[nodiscard]] int drm_lspcon_change_mode(const drm_dev* dev, i2c_bus_adapter* adapter, drm_lspcon_mode mode);

}  // namespace vmod
