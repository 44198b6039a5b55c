// A laptop's ACPI OpRegion as the driver meets it: the input is the 8 KB
// region the firmware shares (header, ACPI, SWSCI and ASLE mailboxes, the
// VBT of mailbox 4) followed by what lies behind it (where a raw VBT of
// version 2.1 points). The driver maps it, finds its mailboxes and a VBT,
// asks the firmware's SWSCI handler what it offers, parses the VBT found,
// hands over its display lists, serves an ASLE request and an ACPI video
// event, and tears it down, as a load, a firmware interrupt and an unload
// do.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/bios_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion_regs.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"

#include "gpu/gpu.h"
#include "host/memory.h"

#include <drm/drm_connector.h>
#include <drm/drm_drv.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <cstring>

using namespace vmod;

namespace {

vyra_test::early_probe opregion_probe;
u8* firmware_area;         // the region and what follows it, in the machine's RAM
size_t firmware_area_size;

void fuzz_connector_destroy(drm_kms_connector* connector)
{
    drm_connector_teardown(connector);
    kfree(connector);
}
const drm_kms_connector_funcs fuzz_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = fuzz_connector_destroy;
    return f;
}();

// The laptop's firmware: version 2.1 with the VBT behind the region, so
// that the input may fill both.
sim::machine_config opregion_machine()
{
    sim::gpu::gpu_config g;
    g.device = 0x5916;
    sim::gpu::opregion_config op;
    op.major = 2;
    op.minor = 1;
    op.rvda = true;
    op.asle_ext = true;
    g.opregion = op;
    g.vbt = vyra_test::machine_vbt("laptop");
    return fuzz::small_pc(g);
}

void opregion_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER | DRM_DBG_CAT_KMS);
    std::string err = opregion_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
    vyra_device* dev = opregion_probe.dev.get();
    dev->drm.dev = &dev->pdev->dev;
    intel_pch_probe(dev);
    if (drm_subsystem_init() || drm_dev_setup(&dev->drm, &vyra_drm_driver_desc, &dev->pdev->dev) ||
        drm_mode_config_setup(&dev->drm))
        fuzz::finding("no DRM device");
    for (int type : {DRM_MODE_CONNECTOR_eDP, DRM_MODE_CONNECTOR_HDMIA}) {
        auto* c = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
        if (!c || drm_connector_setup(&dev->drm, c, &fuzz_connector_funcs, type))
            fuzz::finding("no connector");
    }
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(fuzz::machine());
    firmware_area = fuzz::machine().mem().ram(gpu->opregion_phys());
    size_t vbt_pages = (gpu->config().vbt.size() + host_page_size - 1) / host_page_size;
    firmware_area_size = sim::gpu::opregion_size + vbt_pages * host_page_size;
}

void run_firmware_paths(vyra_device* dev)
{
    if (intel_opregion_map_and_parse(dev) != 0)
        return;
    intel_bios_load_and_parse(dev);
    intel_opregion_start(dev);
    intel_opregion_asle_irq(dev);
    flush_work(&dev->opregion.asle_work);
    (void)intel_opregion_query_panel_type(dev);
    // A display-switch probe of the ACPI video device.
    acpi_bus_event event = {"video", nullptr, 0x80, 0};
    (void)intel_opregion_acpi_video_notify(&dev->opregion.acpi_notify, 0, &event);
    intel_bios_release_parsed_data(dev);
    intel_opregion_teardown(dev);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(opregion_machine(), opregion_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t n = size < firmware_area_size ? size : firmware_area_size;
    std::memcpy(firmware_area, data, n);
    std::memset(firmware_area + n, 0, firmware_area_size - n);
    fuzz::serve([] { run_firmware_paths(opregion_probe.dev.get()); });
    return 0;
}
