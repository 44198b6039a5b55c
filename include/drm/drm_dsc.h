// Display Stream Compression helpers.
#pragma once

#include <vantu/types.h>

namespace vmod {

// The rate-control buffer in bytes: (size_minus_1 + 1) blocks of 1, 4, 16
// or 64 KB for block size codes 0 to 3; 0 for larger codes.
u32 drm_dsc_rc_buffer_bytes(u8 block_size_code, u8 size_minus_1);

}  // namespace vmod
