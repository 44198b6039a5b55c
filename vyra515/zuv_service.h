// The "DISPLAY" service.
#pragma once

#include <quarnevel/host.h>

namespace vmod {

// What the service answers, whatever the request, until the desktop is
// taken over (and for good when start-up failed).
inline constexpr s32 zuv_service_refused = -1;

// The handler given to the host's RegService.
s32 HOSTCALL zuv_display_service_entry(host_service_request* req);

}  // namespace vmod
