// The "DISPLAY" service.
#pragma once

#include <quarnevel/host.h>

namespace vmod {

// The handler given to the host's RegService.
s32 HOSTCALL zuv_display_service_entry(host_service_request* req);

}  // namespace vmod
