// What the DisplayPort helper sources share: the source label their
// warnings name, the channel's name in messages, the device error print and
// single-register accesses that treat a short transfer as -EIO.
#pragma once

#include <drm/drm_dp_helper.h>
#include <vantu/errno.h>

namespace vmod {

inline constexpr const char* dp_helper_label = "drivers/gpu/drm/drm_dp_helper";

inline const char* dp_aux_name(const dp_aux_channel* aux) { return aux->label ? aux->label : ""; }

// An error message ("[drm] *ERROR* ") of the channel's device.
void dp_aux_error(const dp_aux_channel* aux, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A transfer's count where fewer bytes than asked came: its error, or -EIO.
inline int dp_short_transfer_error(int ret) { return ret < 0 ? ret : -EIO; }

// 0, or the access's error (-EIO for a short one).
[[nodiscard]] inline int dp_dpcd_readb(dp_aux_channel* aux, u32 address, u8* value)
{
    int ret = drm_dp_aux_read_dpcd_byte(aux, address, value);
    return ret == 1 ? 0 : dp_short_transfer_error(ret);
}
[[nodiscard]] inline int dp_dpcd_writeb(dp_aux_channel* aux, u32 address, u8 value)
{
    int ret = drm_dp_aux_write_dpcd_byte(aux, address, value);
    return ret == 1 ? 0 : dp_short_transfer_error(ret);
}

}  // namespace vmod
