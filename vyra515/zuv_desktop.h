// The desktop: parking the host's screen, the takeover and mode sets.
#pragma once

#include <runtime/host_integration.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;

int kd_park_desktop();
void kd_restore_desktop();
int kd_takeover(drm_dev* dev);
int kd_mode_test(s32 width, s32 height, s32 refresh);
// Fills the zeroed record with the desktop framebuffer's name and geometry
// and the CRTC driving it.
struct zuv_desktop_info_record;
int kd_desktop_info(zuv_desktop_info_record* rec);

}  // namespace vmod
