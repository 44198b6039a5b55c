// Temporary stand-ins for the scan-out pinning and frontbuffer calls of the
// cursor fast path. A plane state whose framebuffer a test named in the
// scan-out record gets that record's binding, as the commit's prepare step
// does; no framebuffer has a frontbuffer tracker yet.
#include "drivers/gpu/drm/vyra/display/stand_ins_fb_for_planes.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"

namespace vmod {

intel_fb_pin_stand_in_record intel_fb_pin_stand_in;

int intel_plane_pin_framebuffer(plane_state* state)
{
    if (int err = intel_fb_pin_stand_in.fail_next_pin) {
        intel_fb_pin_stand_in.fail_next_pin = 0;
        return err;
    }
    intel_fb_pin_stand_in.pins++;
    for (int i = 0; i < intel_scanout_stand_in.count && i < 8; i++)
        if (state->hw.fb && intel_scanout_stand_in.fb[i] == state->hw.fb)
            state->ggtt_vma = const_cast<vyra_vma*>(intel_scanout_stand_in.vma[i]);
    return 0;
}

void intel_plane_unpin_framebuffer(plane_state* state)
{
    intel_fb_pin_stand_in.unpins++;
    state->ggtt_vma = nullptr;
}

void intel_frontbuffer_move_bits(frontbuffer_tracker*, frontbuffer_tracker*, u32) {}

frontbuffer_tracker* intel_fb_frontbuffer_stand_in(const drm_kms_framebuffer*) { return nullptr; }

}  // namespace vmod
