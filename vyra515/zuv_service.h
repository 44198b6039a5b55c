// The "DISPLAY" service: the driver's version, the desktop's mode list and
// desktop mode sets, and the DRM client codes handed to the client
// dispatcher. Every buffer a program names is reached through the checked
// copies; a record that is too short, lies outside the program's memory or
// wraps is refused with -1 and changes nothing.
#pragma once

#include <quarnevel/host.h>

namespace vmod {

// What the service answers, whatever the request, until the desktop is
// taken over (and for good when start-up failed), and to every refused or
// failed desktop request.
inline constexpr s32 zuv_service_refused = -1;

// The interface version that code 0 answers.
inline constexpr u32 zuv_service_version = 0x01000200;

// One entry of the mode list and the record of a mode set.
struct zuv_display_mode_record {
    u32 width;
    u32 height;
    u32 bpp;      // 32 in answers; not read in a set request
    u32 refresh;  // Hz
};
VMOD_CHECK_SIZE(zuv_display_mode_record, 16);

// The handler given to the host's RegService: the request on a fresh
// stack, or -ENOMEM when none can be had.
s32 HOSTCALL zuv_display_service_entry(zuv_service_request* req);
s32 zuv_display_service(const zuv_service_request* req);

}  // namespace vmod
