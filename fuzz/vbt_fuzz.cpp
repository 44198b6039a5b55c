// A board's VBT as the driver load meets it: the header and BDB checks,
// every block the parser knows, the per-port pass, and then what the
// outputs ask of each port and child device. The same image is parsed for
// a dozen platforms, from G45 to ALDERLAKE_P, whose display version, PCH
// and ports decide how the blocks are read.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_print.h>
#include <vantu/list.h>

using namespace vmod;

namespace {

struct vbt_platform {
    u16 device;
    intel_pch pch;
};

// One GPU of each way of reading the VBT.
constexpr vbt_platform vbt_platforms[] = {
    {0x2e22, PCH_NONE},         {0x0116, PCH_COUGARPOINT}, {0x0f31, PCH_NONE},        {0x22b0, PCH_NONE},
    {0x0416, PCH_LYNXPOINT},    {0x5916, PCH_SUNRISEPOINT}, {0x5a85, PCH_NONE},       {0x3185, PCH_NONE},
    {0x8a52, PCH_ICELAKE},      {0x4e71, PCH_JASPERLAKE},  {0x9a49, PCH_TIGERLAKE},   {0x4c8a, PCH_TIGERLAKE},
    {0x4680, PCH_ALDERLAKE},    {0x46a6, PCH_ALDERLAKE},
};

vyra_test::early_probe vbt_probe;
const device_info_record* vbt_records[std::size(vbt_platforms)];

const device_info_record* record_of(u16 device)
{
    for (const pci_id_row* row = vyra_pci_id_table; row->vendor; row++)
        if (row->device == device)
            return reinterpret_cast<const device_info_record*>(row->driver_data);
    fuzz::finding("no PCI id row for the device");
}

void vbt_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER | DRM_DBG_CAT_KMS);
    std::string err = vbt_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
    vbt_probe.dev->drm.dev = &vbt_probe.dev->pdev->dev;
    for (size_t i = 0; i < std::size(vbt_platforms); i++)
        vbt_records[i] = record_of(vbt_platforms[i].device);
}

// The device record becomes one of the platform's: the parse only reads it.
void become(vyra_device* dev, size_t i)
{
    dev->__info = *vbt_records[i];
    dev->__runtime.device_id = vbt_platforms[i].device;
    for (u32& word : dev->__runtime.platform_mask)
        word = 0;
    intel_device_info_set_subplatform(dev);
    dev->pch_type = vbt_platforms[i].pch;
}

// What the outputs and the panel code ask once the VBT is parsed.
void ask_everything(vyra_device* dev)
{
    for (int p = PORT_A; p < VYRA_MAX_PORTS; p++) {
        auto pt = static_cast<port>(p);
        (void)intel_bios_port_child_data(dev, pt);
        (void)intel_bios_port_in_vbt(dev, pt);
        (void)intel_bios_port_is_edp_panel(dev, pt);
        (void)intel_bios_port_dual_mode_dp(dev, pt);
        (void)intel_bios_port_hpd_inverted(dev, pt);
        (void)intel_bios_port_has_lspcon(dev, pt);
        (void)intel_bios_port_lane_reversed(dev, pt);
        (void)intel_bios_aux_ch_of_port(dev, pt);
        (void)intel_bios_hdmi_max_tmds_khz(dev, pt);
        (void)intel_bios_hdmi_level_shift(dev, pt);
        (void)intel_bios_dp_max_link_rate_khz(dev, pt);
        (void)intel_bios_alternate_ddc_pin(dev, pt);
        vbt_dsi_dsc_config dsc = {};
        (void)intel_bios_fill_dsi_dsc_config(dev, pt, 1920, &dsc, 10);
    }
    for (list_head* l = dev->vbt.display_devices.next; l != &dev->vbt.display_devices; l = l->next) {
        const vbt_port_child* child = container_of(l, &vbt_port_child::node);
        (void)intel_bios_child_has_tmds(child);
        (void)intel_bios_child_has_hdmi(child);
        (void)intel_bios_child_has_dp(child);
        (void)intel_bios_child_dual_mode_capable(child);
        (void)intel_bios_child_usb_typec(child);
        (void)intel_bios_child_thunderbolt(child);
        (void)intel_bios_dp_iboost_level(child);
        (void)intel_bios_hdmi_iboost_level(child);
    }
    (void)intel_bios_tv_output_listed(dev);
    u8 pin = 0;
    (void)intel_bios_lvds_output_listed(dev, &pin);
    port dsi_port;
    (void)intel_bios_find_dsi_port(dev, &dsi_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), vbt_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        vyra_device* dev = vbt_probe.dev.get();
        for (size_t i = 0; i < std::size(vbt_platforms); i++) {
            become(dev, i);
            intel_bios_parse_image(dev, data, size);
            ask_everything(dev);
            intel_bios_release_parsed_data(dev);
        }
    });
    return 0;
}
