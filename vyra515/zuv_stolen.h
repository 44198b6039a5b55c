// Stolen-memory detection.
#pragma once

#include <vantu/ioport.h>

namespace vmod {

// The stolen range that the scan found; size 0 (start 0, end 0xffffffff)
// when none was.
extern io_resource zuv_stolen_range;

// Scans bus 0 for the Intel display device and records its stolen range.
void zuv_stolen_scan();

}  // namespace vmod
