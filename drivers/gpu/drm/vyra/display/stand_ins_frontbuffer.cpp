// Temporary stand-ins for frontbuffer tracking until it exists: no object
// has a tracker yet, so nothing can be notified. Each is replaced by its
// real implementation.
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"

#include <vantu/printk.h>

namespace vmod {

void intel_frontbuffer_invalidate_bits(frontbuffer_tracker*, u32, u32) { BUG(); }
void intel_frontbuffer_flush_bits(frontbuffer_tracker*, u32, u32) { BUG(); }
void intel_frontbuffer_release_ref(frontbuffer_tracker*) { BUG(); }
vyra_active* intel_frontbuffer_write_activity(frontbuffer_tracker*) { BUG(); }
// Nothing tracks the planes' writes yet, so a flip has nothing to flush.
void intel_frontbuffer_flipped(vyra_device*, u32) {}

}  // namespace vmod
