// Temporary stand-ins for the DSC helpers, which are not built yet. Each is
// replaced by its real implementation.
#include <drm/drm_dsc.h>

namespace vmod {

u32 drm_dsc_rc_buffer_bytes(u8 block_size_code, u8 size_minus_1)
{
    constexpr u32 block_bytes[] = {1024, 4096, 16384, 65536};
    if (block_size_code >= array_count(block_bytes))
        return 0;
    return (static_cast<u32>(size_minus_1) + 1) * block_bytes[block_size_code];
}

}  // namespace vmod
