// This driver's descriptor, the module entry the host's loader calls, and
// the driver's two descriptor hooks.
#include <vyra515/zuv_driver.h>

#include <drivers/gpu/drm/vyra/gem/vyra_gem_pages.h>
#include <drivers/gpu/drm/vyra/intel_memory_region.h>
#include <drivers/gpu/drm/vyra/intel_device_info.h>
#include <drivers/gpu/drm/vyra/vyra_params.h>
#include <drivers/gpu/drm/vyra/vyra_pci_ids.h>
#include <drm/drm_cache.h>
#include <drm/drm_gem.h>
#include <vantu/pci_ids.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vyra515/zuv_glue.h>
#include <vyra515/zuv_stolen.h>

namespace vmod {

namespace {

void vyra_param_overrides_hook();
void vyra_post_probe_hook(drm_dev* dev);

zuv_driver_desc vyra_driver_desc = {
    .name = "vyra515",
    .banner = "Vantu 5.15.223 vyra",
    .log_prefix = "vyra",
    .vendor = pci_vendor_intel,
    .device_ids = nullptr,
    .device_id_count = 0,
    .match_table = nullptr,  // the entry fills it in
    .pre_init_hook = vyra_param_overrides_hook,
    .post_probe_hook = vyra_post_probe_hook,
};

void vyra_param_overrides_hook()
{
    // The microcontrollers stay off unless the command line asks for them.
    vyra_params.enable_guc = zuv_options.enable_guc;
    vyra_params.force_probe = "*";
    vyra_params.enable_fbc = 0;
    vyra_params.enable_psr = 0;
    zuv_stolen_scan();
}

void vyra_post_probe_hook(drm_dev* dev)
{
    vyra_probe_summary s = vyra_device_probe_summary(dev);
    zuv_printk(KERN_INFO "vyra515: %s (gen %d), PCH type %d, %s VBT\n", vyra_platform_label(s.platform), s.graphics_ver,
               s.pch_type, s.has_opregion ? "OpRegion" : "no OpRegion");
    zuv_fb_pages_hook = vyra_fb_pages;
    panel_modes_override_install(dev);
    vyra_install_request_hooks();
    kc_install_modeset_hook();
}

}  // namespace

// The physical pages behind a framebuffer object, for the host's window:
// system pages only, walked from the object's page table in order.
int vyra_fb_pages(drm_gem_obj* gem, u32* pages, u32 count, u32* attributes)
{
    constexpr u32 last_pfn = 0xfffff;
    *attributes = 8;
    if (gem->funcs != &vyra_gem_object_funcs)
        return -ENODEV;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    if (obj->mm.region && obj->mm.region->type == INTEL_MEMORY_LOCAL)
        return -ENODEV;
    // The desktop lists the pages before its first commit, while nothing
    // has pinned the object yet: it gets its backing here, which the
    // display's binding then holds (no shrinker runs on this host).
    if (!obj->mm.pages) {
        if (vyra_gem_object_lock_and_pin_pages(obj))
            return -ENODEV;
        vyra_gem_object_unpin_pages(obj);
    }
    sg_list_table* table = obj->mm.pages;
    if (!table || IS_ERR(table))
        return -ENODEV;

    u32 stored = 0;
    for (sg_entry* e = table->first; e && stored < count; e = sg_next_entry(e)) {
        u32 first = zuv_page_to_pfn(sg_entry_page(e)) + (e->offset >> PAGE_SHIFT);
        u32 in_entry = ((e->offset & (PAGE_SIZE - 1)) + e->length + PAGE_SIZE - 1) >> PAGE_SHIFT;
        for (u32 i = 0; i < in_entry && stored < count; i++) {
            u32 pfn = first + i;
            if (pfn > last_pfn)
                return -EINVAL;
            pages[stored++] = pfn << PAGE_SHIFT;
        }
    }
    return stored == count ? 0 : -EINVAL;
}

int zuv_gem_kernel_map(drm_gem_obj* obj, drm_kernel_map* map)
{
    if (obj->funcs != &vyra_gem_object_funcs)
        return drm_gem_map_kernel(obj, map);
    void* vaddr = vyra_gem_object_lock_and_map(to_vyra_gem_object(obj), MAP_WB);
    if (IS_ERR(vaddr))
        return static_cast<int>(PTR_ERR(vaddr));
    *map = {vaddr, false};
    return 0;
}

void zuv_gem_kernel_unmap(drm_gem_obj* obj, drm_kernel_map* map)
{
    if (obj->funcs != &vyra_gem_object_funcs) {
        drm_gem_unmap_kernel(obj, map);
        return;
    }
    vyra_gem_object_drop_mapping(to_vyra_gem_object(obj));
    *map = {};
}

}  // namespace vmod

// Start-up's contract: the entry stores the driver's id table in the
// descriptor before anything reads it. The table's address is a link-time
// constant, so the initialiser could hold it as well; the store keeps the
// entry the one place where a driver hands start-up its table.
extern "C" vmod::u32 HOSTCALL module_entry(vmod::u32 reason, const char* cmdline)
{
    vmod::vyra_driver_desc.match_table = vmod::vyra_pci_id_table;
    return vmod::zuv_driver_entry(&vmod::vyra_driver_desc, reason, cmdline);
}
