// Temporary stand-ins for services of the host integration that are not
// built yet. Each is replaced by its real implementation.
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/slab.h>
#include <drm/drm_gem.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_glue.h>
#include <vyra515/zuv_service.h>

namespace vmod {

int kd_park_desktop() { return 0; }
void kd_restore_desktop() {}
int kd_takeover(drm_dev*) { return -ENODEV; }
int kd_mode_test(s32, s32, s32) { return -ENODEV; }

// Stand-in until the desktop parks the host's screen: nothing is parked
// yet, so the host's current framebuffer record is the boot one.
u32 kd_boot_framebuffer_phys()
{
    constexpr u32 large_page_frame = 0xffc00000u;
    constexpr u32 page_frame = ~(host_page_size - 1);
    host_display_record* display = GetDisplay();
    if (!display)
        return 0;
    const auto* fb = host_ptr_as<const host_framebuffer_record>(display->current_fb);
    if (!fb)
        return 0;
    u32 pde = fb->pde[0];
    if (!(pde & host_pg_present))
        return 0;
    if (pde & host_pg_large)
        return pde & large_page_frame;
    // The page table is the host's; it is reached only for this one read.
    void* table = ioremap_uncached(pde & page_frame, host_page_size);
    if (!table)
        return 0;
    u32 pte = cpu_mmio_read32(table);
    iounmap_area(table);
    return pte & host_pg_present ? pte & page_frame : 0;
}

// Until the desktop is taken over the service refuses every request.
s32 HOSTCALL zuv_display_service_entry(host_service_request*) { return zuv_service_refused; }

// No desktop framebuffer exists before the takeover.
int kd_desktop_info(zuv_desktop_info_record*) { return -ENODEV; }

// User mappings: nothing maps a buffer object into a program yet, so no
// mapping is ever recorded.
int zuv_user_map_add(drm_file_priv*, drm_gem_obj*, u32, u32, void (*)(drm_gem_obj*, void*), void*) { return -ENOENT; }
void zuv_user_map_release(zuv_user_map* map, bool)
{
    drm_gem_object_unref(map->obj);
    kfree(map);
}
int zuv_user_map_bo(drm_mmap_offset_manager*, zuv_drm_client*, zuv_bo_map_record*) { return -ENODEV; }

int vyra_fb_pages(drm_gem_obj*, u32*, u32, u32*) { return -ENODEV; }
void panel_modes_override_install(drm_dev*) {}
void vyra_install_request_hooks() {}
void kc_cursor_setup(drm_dev*) {}

}  // namespace vmod
