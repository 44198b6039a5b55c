// Finding a VBT, checking that it is whole, walking its blocks and the
// order the block parsers run in; the defaults when there is none.
#include "drivers/gpu/drm/vyra/display/intel_bios_internal.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

u16 vbt_get_u16(const u8* p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u32 vbt_get_u32(const u8* p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// From block 53's own version 3 on, its size is the u32 after the version
// byte, not the header's.
constexpr u8 MIPI_SEQUENCE_SIZE_VERSION = 3;
constexpr u32 MIPI_SEQUENCE_SIZE_END = 5;  // version byte and u32 size: the head the size leaves out

// Without a VBT, every BDB version test sees this one.
constexpr u16 VBT_DEFAULT_VERSION = 155;

void vbt_set_defaults(vyra_device* dev)
{
    parsed_vbt& vbt = dev->vbt;
    vbt.crt_ddc_pin = 2;
    vbt.int_tv_support = 1;
    vbt.lvds_dither = 1;
    vbt.int_crt_support = 1;
    vbt.lvds_use_ssc = 1;
    vbt.int_lvds_support = 1;
    vbt.backlight.present = 1;
    vbt.drrs_type = DRRS_TYPE_NONE;
    vbt.lvds_ssc_freq = vbt_ssc_freq_khz(dev, dev->pch_type == PCH_NONE);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Set default to SSC at %d kHz\n", vbt.lvds_ssc_freq);
}

// One made-up child per usable port when no VBT names any.
struct default_child_row {
    u8 dvo_port;
    u16 device_type;
};
constexpr default_child_row default_children[] = {
    {DVO_PORT_HDMIA, DEVICE_TYPE_EDP},     {DVO_PORT_HDMIB, DEVICE_TYPE_DP_TMDS},
    {DVO_PORT_HDMIC, DEVICE_TYPE_DP_TMDS}, {DVO_PORT_HDMID, DEVICE_TYPE_DP_TMDS},
    {DVO_PORT_HDMIE, 0},                   {DVO_PORT_HDMIF, DEVICE_TYPE_DP_TMDS},
};
static_assert(array_count(default_children) == PORT_F + 1);

void vbt_make_default_children(vyra_device* dev)
{
    for (s32 p = PORT_A; p <= PORT_F; p++) {
        if (intel_phy_is_tc(dev, intel_phy_of_port(dev, static_cast<port>(p))))
            continue;
        auto* child = static_cast<vbt_port_child*>(kzalloc(sizeof(vbt_port_child), ALLOC_KERNEL));
        if (!child)
            break;
        child->dev = dev;
        child->child.dvo_port = default_children[p].dvo_port;
        child->child.device_type = default_children[p].device_type;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Generating default VBT child device with type 0x04%x on port %c\n",
                         child->child.device_type, port_name(p));
        list_add_tail(&child->node, &dev->vbt.display_devices);
    }
}

// A copy of the first VBT the option ROM holds (4-byte aligned), or null.
u8* vbt_copy_from_rom(vyra_device* dev, usize* copy_size)
{
    usize rom_size = 0;
    const u8* rom = static_cast<const u8*>(pci_rom_map(dev->pdev, &rom_size));
    if (!rom)
        return nullptr;
    u32 signature;
    memcpy(&signature, VBT_SIGNATURE, sizeof(signature));
    u8* copy = nullptr;
    for (usize at = 0; at + 4 < rom_size; at += 4) {
        if (cpu_mmio_read32(rom + at) != signature)
            continue;
        // Only the first hit counts.
        usize left = rom_size - at;
        if (left < VBT_HEADER_SIZE) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT header incomplete\n");
            break;
        }
        u16 vbt_size = cpu_mmio_read16(rom + at + VBT_HDR_VBT_SIZE);
        if (vbt_size > left) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT incomplete (vbt_size overflows)\n");
            break;
        }
        copy = static_cast<u8*>(kmalloc(vbt_size, ALLOC_KERNEL));
        if (!copy)
            break;
        cpu_mmio_copy_from(copy, rom + at, vbt_size);
        if (!intel_bios_vbt_is_sane(copy, vbt_size)) {
            kfree(copy);
            copy = nullptr;
            break;
        }
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Found valid VBT in PCI ROM\n");
        *copy_size = vbt_size;
        break;
    }
    pci_rom_unmap(dev->pdev, const_cast<u8*>(rom));
    return copy;
}

// Empties the record and sets the defaults; false when the device has no
// display to parse for.
bool vbt_start(vyra_device* dev)
{
    dev->vbt = {};
    list_init(&dev->vbt.display_devices);
    if (!HAS_DISPLAY(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Skipping VBT init due to disabled display.\n");
        return false;
    }
    vbt_set_defaults(dev);
    return true;
}

// Every block parser in order over a sane image; with none, the default
// children. Then what follows either way.
void vbt_parse_found(vyra_device* dev, const u8* image)
{
    parsed_vbt& vbt = dev->vbt;
    if (!image) {
        dev_print_info(&dev->pdev->dev, "[drm] Failed to find VBIOS tables (VBT)\n");
        if (INTEL_INFO(dev)->display.has_ddi || IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
            vbt_make_default_children(dev);
            vbt.version = VBT_DEFAULT_VERSION;
        }
    } else {
        // A sane image: its BDB header lies inside it.
        u32 bdb_offset = vbt_get_u32(image + VBT_HDR_BDB_OFFSET);
        const vbt_bdb bdb = {image + bdb_offset, vbt_get_u16(image + VBT_HDR_VBT_SIZE) - bdb_offset};
        vbt.version = vbt_get_u16(bdb.start + BDB_HDR_VERSION);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "VBT signature \"%.*s\", BDB version %d\n",
                         static_cast<int>(VBT_SIGNATURE_LEN), reinterpret_cast<const char*>(image), vbt.version);

        vbt_parse_general_features(dev, bdb);
        vbt_parse_general_definitions(dev, bdb);
        vbt_parse_panel_options(dev, bdb);
        if (vbt.version >= 229)
            vbt_parse_generic_dtd(dev, bdb);
        vbt_parse_lfp_data(dev, bdb);
        vbt_parse_lfp_backlight(dev, bdb);
        vbt_parse_sdvo_panel_data(dev, bdb);
        vbt_parse_driver_features(dev, bdb);
        if (vbt.version >= 228)
            vbt_parse_power_conservation_features(dev, bdb);
        vbt_parse_edp(dev, bdb);
        vbt_parse_psr(dev, bdb);
        vbt_parse_mipi_config(dev, bdb);
        vbt_parse_mipi_sequence(dev, bdb);
        if (vbt.version >= 198)
            vbt_parse_compression_parameters(dev, bdb);
    }
    vbt_parse_sdvo_device_mapping(dev);
    vbt_parse_ddi_ports(dev);
}

}  // namespace

int vbt_ssc_freq_khz(const vyra_device* dev, bool alternate)
{
    switch (DISPLAY_VER(dev)) {
    case 2:
        return alternate ? 66667 : 48000;
    case 3:
    case 4:
        return alternate ? 100000 : 96000;
    default:
        return alternate ? 100000 : 120000;
    }
}

bool intel_bios_vbt_is_sane(const void* vbt, usize size)
{
    if (!vbt)
        return false;
    const u8* image = static_cast<const u8*>(vbt);
    if (size < VBT_HEADER_SIZE) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "VBT header incomplete\n");
        return false;
    }
    if (memcmp(image, VBT_SIGNATURE, 4)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "VBT invalid signature\n");
        return false;
    }
    u32 vbt_size = vbt_get_u16(image + VBT_HDR_VBT_SIZE);
    if (vbt_size > size) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "VBT incomplete (vbt_size overflows)\n");
        return false;
    }
    u32 bdb_offset = vbt_get_u32(image + VBT_HDR_BDB_OFFSET);
    if (bdb_offset >= vbt_size || vbt_size - bdb_offset < BDB_HEADER_MIN_SIZE) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "BDB header incomplete\n");
        return false;
    }
    if (vbt_get_u16(image + bdb_offset + BDB_HDR_BDB_SIZE) > vbt_size - bdb_offset) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "BDB incomplete\n");
        return false;
    }
    return true;
}

vbt_block intel_bios_block(const vbt_bdb& view, u8 id)
{
    const u8* bdb = view.start;
    const u32 bdb_size = vbt_get_u16(bdb + BDB_HDR_BDB_SIZE);
    // The image holds the whole BDB (a sane image), so the limit is never
    // below the BDB size.
    const u64 limit = view.image_left > bdb_size ? view.image_left : bdb_size;
    u64 at = vbt_get_u16(bdb + BDB_HDR_HEADER_SIZE);
    // Every size is checked by subtraction from the limit, in 64 bits.
    while (at + BDB_BLOCK_HEADER_SIZE < bdb_size) {
        u8 block_id = bdb[at];
        u64 size = vbt_get_u16(bdb + at + 1);
        u64 data = at + BDB_BLOCK_HEADER_SIZE;
        // From version 3 the sequence block's u32 counts the bytes after
        // its version byte and itself.
        if (block_id == BDB_MIPI_SEQUENCE && bdb[data] >= MIPI_SEQUENCE_SIZE_VERSION) {
            if (limit - data < MIPI_SEQUENCE_SIZE_END)
                return {};
            size = MIPI_SEQUENCE_SIZE_END + u64{vbt_get_u32(bdb + data + 1)};
        }
        if (size > limit - data)
            return {};
        if (block_id == id) {
            if (size > bdb_size - data)
                drm_debug_print(DRM_DBG_CAT_KMS, "VBT block %u ends %llu bytes past the BDB size, inside the VBT\n",
                                id, static_cast<unsigned long long>(data + size - bdb_size));
            return {bdb + data, static_cast<u32>(size)};
        }
        // A block that runs past the BDB size is the last one.
        at = data + size;
    }
    return {};
}

const u8* intel_bios_find_bdb_block(const void* bdb, u8 id)
{
    // Without the image only the BDB is known: its size is the limit.
    const u8* start = static_cast<const u8*>(bdb);
    return intel_bios_block({start, vbt_get_u16(start + BDB_HDR_BDB_SIZE)}, id).data;
}

void intel_bios_load_and_parse(vyra_device* dev)
{
    if (!vbt_start(dev))
        return;
    const u8* image = static_cast<const u8*>(dev->opregion.vbt);
    u8* rom_copy = nullptr;
    if (!image) {
        usize size = 0;
        rom_copy = vbt_copy_from_rom(dev, &size);
        image = rom_copy;
    }
    vbt_parse_found(dev, image);
    kfree(rom_copy);
}

void intel_bios_parse_image(vyra_device* dev, const void* vbt, usize size)
{
    if (!vbt_start(dev))
        return;
    vbt_parse_found(dev, intel_bios_vbt_is_sane(vbt, size) ? static_cast<const u8*>(vbt) : nullptr);
}

void intel_bios_release_parsed_data(vyra_device* dev)
{
    parsed_vbt& vbt = dev->vbt;
    // A device whose load never reached the parser has no list yet.
    if (!vbt.display_devices.next)
        list_init(&vbt.display_devices);
    while (vbt_port_child* child = list_first_entry_or_null(&vbt.display_devices, &vbt_port_child::node)) {
        list_del(&child->node);
        kfree(child->dsc);
        kfree(child);
    }
    for (vbt_port_info& info : vbt.ports)
        info.child = nullptr;
    drm_mode_free(&dev->drm, vbt.lfp_lvds_vbt_mode);
    vbt.lfp_lvds_vbt_mode = nullptr;
    drm_mode_free(&dev->drm, vbt.sdvo_lvds_vbt_mode);
    vbt.sdvo_lvds_vbt_mode = nullptr;
    kfree(vbt.dsi.config);
    vbt.dsi.config = nullptr;
    kfree(vbt.dsi.pps);
    vbt.dsi.pps = nullptr;
    kfree(vbt.dsi.data);
    vbt.dsi.data = nullptr;
    vbt.dsi.size = 0;
    kfree(vbt.dsi.deassert_seq);
    vbt.dsi.deassert_seq = nullptr;
    for (const u8*& seq : vbt.dsi.sequence)
        seq = nullptr;
    for (u32& len : vbt.dsi.sequence_len)
        len = 0;
}

}  // namespace vmod
