// The driver's module start: the object caches, the PCI driver (whose
// registration binds the GPU and runs the load), and its stop.
#include "drivers/gpu/drm/vyra/vyra_module.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_buddy.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_pm.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/kstrtox.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

// Starts the driver by running a table of init steps in order, and stops it by running their exits
// backwards. The count kept here links the two: start records how many rows completed, and stop
// undoes just those rows. One row registers the PCI binding, whose probe entry screens a device
// before handing it to the driver load; remove and shutdown then find that device again through
// the PCI driver data.
u32 init_funcs_reached;

namespace {

int vyra_kms_enabled_check()
{
    if (vyra_params.modeset == 0) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "KMS disabled.\n");
        // Positive rather than negative: the module start ends the table here but still reports
        // success.
        return 1;
    }
    return 0;
}

int vyra_selftests_stub() { return 0; }
int vyra_pmu_start_stub() { return 0; }
void vyra_pmu_stop_stub() {}

constexpr char module_source_label[] = "drivers/gpu/drm/vyra/vyra_module";
constexpr int module_early_stop_line = 96;

// A negative init result undoes the earlier rows and fails the start, a positive one ends the
// table without an error, and 0 goes on to the next row. A null exit means there is nothing to
// undo.
struct init_row {
    int (*init)();
    void (*exit)();
};

// Order matters: registration can probe a device at once, so the caches come before the PCI row,
// and the reverse walk detaches the driver before they are torn down.
const init_row init_funcs[] = {
    {vyra_kms_enabled_check, nullptr},
    {vyra_active_module_init, vyra_active_module_exit},
    {vyra_buddy_module_init, vyra_buddy_module_exit},
    {intel_context_cache_init, intel_context_cache_exit},
    {vyra_lut_handle_cache_init, vyra_gem_context_module_exit},
    {vyra_gem_object_module_init, vyra_gem_object_module_exit},
    {vyra_request_cache_init, vyra_request_cache_exit},
    {vyra_sched_cache_init, vyra_sched_cache_exit},
    {vyra_vma_module_init, vyra_vma_module_exit},
    {vyra_selftests_stub, nullptr},
    {vyra_pmu_start_stub, vyra_pmu_stop_stub},
    {vyra_pci_driver_attach, vyra_pci_driver_detach},
    {vyra_perf_module_init_step, vyra_perf_module_exit_step},
};
constexpr u32 init_func_count = sizeof(init_funcs) / sizeof(init_funcs[0]);
static_assert(init_func_count == 13);

zuv_pci_driver vyra_pci_binding = {
    .node = {},
    .name = "vyra",
    .id_table = vyra_pci_id_table,
    .probe = vyra_pci_probe_entry,
    .remove = vyra_pci_remove_entry,
    .suspend = nullptr,
    .resume = nullptr,
    .shutdown = vyra_pci_shutdown_entry,
    .err_handler = nullptr,
    .driver = {nullptr, nullptr, nullptr, nullptr, nullptr, &vyra_power_ops},
};

}  // namespace

int vyra_module_init()
{
    u32 i = 0;
    for (; i < init_func_count; i++) {
        int err = init_funcs[i].init();
        if (err < 0) {
            // The failing row's own exit is not run, so its init must clean up after itself. If
            // row 3 fails, the exits of rows 2, 1 and 0 run.
            while (i--) {
                if (init_funcs[i].exit)
                    init_funcs[i].exit();
            }
            return err;
        }
        if (err > 0) {
            // A row that can stop the table early has nothing to undo.
            if (init_funcs[i].exit)
                zuv_warn(module_source_label, module_early_stop_line, taint_warn, "WARN_ON(init_funcs[i].exit)\n");
            break;
        }
    }
    // A full run stores 13. With modeset 0 the first row stops the loop at 0, so the later exit
    // has nothing to undo.
    init_funcs_reached = i;
    return 0;
}

void vyra_module_exit()
{
    for (u32 i = init_funcs_reached; i--;) {
        if (init_funcs[i].exit)
            init_funcs[i].exit();
    }
    init_funcs_reached = 0;
}

int vyra_pci_driver_attach() { return zuv_pci_driver_register(&vyra_pci_binding); }
void vyra_pci_driver_detach() { zuv_pci_driver_unregister(&vyra_pci_binding); }

// Entries are hexadecimal and separated by commas: for device 0x34cd, "12ab,34cd" fails on the
// first token and matches on the second. The "*" wildcard counts only as the whole list.
bool vyra_force_probe_matches(u16 device_id, const char* list)
{
    if (!list || !*list)
        return false;
    if (!strcmp(list, "*"))
        return true;
    char* copy = kmalloc_strdup(list, ALLOC_KERNEL);
    if (!copy)
        return false;
    bool found = false;
    // The tokenizer moves this cursor, so copy keeps the start of the allocation for kfree.
    char* cursor = copy;
    for (char* tok = string_take_token(&cursor, ","); tok; tok = string_take_token(&cursor, ",")) {
        u16 id;
        if (!text_to_u16(tok, 16, &id) && id == device_id) {
            found = true;
            break;
        }
    }
    kfree(copy);
    return found;
}

int vyra_pci_probe_entry(zuv_pci_dev* pdev, const pci_id_row* match)
{
    // The matched ID row carries the address of its device description as an integer.
    const auto* info = reinterpret_cast<const device_info_record*>(match->driver_data);
    if (info->require_force_probe && !vyra_force_probe_matches(pdev->device, vyra_params.force_probe)) {
        dev_print_info(&pdev->dev,
                       "Your graphics device %04x is not properly supported by the driver in this\n"
                       "kernel version. To force driver probe anyway, use vyra.force_probe=%04x\n"
                       "module parameter or CONFIG_DRM_VYRA_FORCE_PROBE=%04x configuration option,\n"
                       "or (recommended) check for kernel updates.\n",
                       pdev->device, pdev->device, pdev->device);
        return -ENODEV;
    }
    // Only function 0 of a device is bound.
    if (pci_func(pdev->devfn))
        return -ENODEV;
    return vyra_driver_load(pdev, match);
}

void vyra_pci_remove_entry(zuv_pci_dev* pdev)
{
    auto* dev = static_cast<vyra_device*>(pci_get_drvdata(pdev));
    // Null driver data means no device is attached, so there is nothing to unload.
    if (!dev)
        return;
    vyra_driver_unload(dev);
    pci_set_drvdata(pdev, nullptr);
}

void vyra_pci_shutdown_entry(zuv_pci_dev* pdev)
{
    if (auto* dev = static_cast<vyra_device*>(pci_get_drvdata(pdev)))
        vyra_driver_quiesce_at_shutdown(dev);
}

vyra_probe_summary vyra_device_probe_summary(drm_dev* drm)
{
    vyra_device* dev = to_vyra_device(drm);
    return {INTEL_INFO(dev)->platform, static_cast<s32>(GRAPHICS_VER(dev)), static_cast<s32>(dev->pch_type),
            dev->opregion.header != nullptr};
}

}  // namespace vmod
