// Temporary stand-ins for services of the host integration that are not
// built yet. Each is replaced by its real implementation.
#include <vantu/errno.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_glue.h>
#include <vyra515/zuv_selftest.h>
#include <vyra515/zuv_service.h>

namespace vmod {

int kd_park_desktop() { return 0; }
void kd_restore_desktop() {}
int kd_takeover(drm_dev*) { return -ENODEV; }
int kd_mode_test(s32, s32, s32) { return -ENODEV; }

int zuv_selftest_run() { return 0; }

// Until the desktop is taken over the service refuses every request.
s32 HOSTCALL zuv_display_service_entry(host_service_request*) { return -1; }

int vyra_fb_pages(drm_gem_obj*, u32*, u32, u32*) { return -ENODEV; }
void panel_modes_override_install(drm_dev*) {}
void vyra_install_request_hooks() {}
void kc_cursor_setup(drm_dev*) {}

}  // namespace vmod
