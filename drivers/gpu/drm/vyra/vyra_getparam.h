// VYRA_GETPARAM: one numbered question about the device, answered into the
// caller's memory.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

struct vyra_getparam_args {
    s32 param;
    u32 value;  // the caller's address of the s32 answer
};
VMOD_CHECK_SIZE(vyra_getparam_args, 8);

inline constexpr u32 VYRA_IOCTL_GETPARAM = 0xc0086446;
// Questions past the last are unknown.
inline constexpr s32 vyra_param_last = 56;

// 0 once the answer is stored; -EINVAL unknown, -ENODEV obsolete or not
// known to this device, -EFAULT an answer address the caller cannot write;
// nothing is stored on error.
[[nodiscard]] int vyra_getparam_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
