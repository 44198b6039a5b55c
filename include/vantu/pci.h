// The runtime's PCI layer: bus and device records built from the host's
// device list, configuration access through the host, BAR sizing into
// resources, capabilities, lookups, driver binding, device enabling, saved
// state, the PCI Express accessors and the BAR and option-ROM mappings.
//
// Records are never freed and never counted: a device found once stays
// valid for the life of the module.
#pragma once

#include <vantu/device.h>
#include <vantu/ioport.h>
#include <vantu/list.h>
#include <vantu/pci_ids.h>
#include <vantu/types.h>

namespace vmod {

struct zuv_pci_bus;
struct zuv_pci_dev;
struct zuv_pci_driver;

// ---------------------------------------------------------------------------
// Configuration space.

inline constexpr u32 pci_cfg_vendor_id = 0x00;
inline constexpr u32 pci_cfg_device_id = 0x02;
inline constexpr u32 pci_cfg_command = 0x04;
inline constexpr u32 pci_cfg_status = 0x06;
inline constexpr u32 pci_cfg_class_revision = 0x08;  // revision in the low byte, class above
inline constexpr u32 pci_cfg_header_type = 0x0e;
inline constexpr u32 pci_cfg_bar0 = 0x10;
inline constexpr u32 pci_cfg_secondary_bus = 0x19;  // bridges
inline constexpr u32 pci_cfg_subsystem_vendor = 0x2c;
inline constexpr u32 pci_cfg_subsystem_id = 0x2e;
inline constexpr u32 pci_cfg_rom = 0x30;
inline constexpr u32 pci_cfg_cap_ptr = 0x34;
inline constexpr u32 pci_cfg_interrupt_line = 0x3c;
inline constexpr u32 pci_cfg_interrupt_pin = 0x3d;

inline constexpr u32 pci_cfg_space_size = 256;
inline constexpr u32 pci_header_words = 16;  // registers 0x00 to 0x3c

inline constexpr u16 pci_command_io = 0x0001;
inline constexpr u16 pci_command_memory = 0x0002;
inline constexpr u16 pci_command_master = 0x0004;
inline constexpr u16 pci_command_intx_disable = 0x0400;
inline constexpr u16 pci_status_cap_list = 0x0010;

inline constexpr u8 pci_header_normal = 0;
inline constexpr u8 pci_header_bridge = 1;
inline constexpr u8 pci_header_type_mask = 0x7f;
inline constexpr u8 pci_header_multifunction = 0x80;

inline constexpr u32 pci_bar_space_io = 0x1;
inline constexpr u32 pci_bar_io_address_mask = ~0x3u;
inline constexpr u32 pci_bar_mem_address_mask = ~0xfu;
inline constexpr u32 pci_bar_mem_type_mask = 0x6;
inline constexpr u32 pci_bar_mem_type_64 = 0x4;
inline constexpr u32 pci_bar_mem_prefetch = 0x8;
inline constexpr u32 pci_rom_address_mask = 0xfffff800;
inline constexpr u32 pci_rom_decode_enable = 0x1;

// Class codes shifted right by 8 (base class and sub-class).
inline constexpr u32 pci_class_bridge_isa = 0x0601;
inline constexpr u32 pci_class_bridge_pci = 0x0604;

// Capability ids and the words every capability starts with.
inline constexpr u8 pci_cap_id_pm = 0x01;
inline constexpr u8 pci_cap_id_msi = 0x05;
inline constexpr u8 pci_cap_id_express = 0x10;
inline constexpr u8 pci_cap_id_msix = 0x11;
inline constexpr u32 pci_cap_next = 1;
inline constexpr u32 pci_cap_flags = 2;
inline constexpr u16 pci_msi_flags_enable = 0x0001;
inline constexpr u16 pci_msix_flags_enable = 0x8000;

// Registers of the PCI Express capability, from its start.
inline constexpr u32 pcie_reg_flags = 0x02;
inline constexpr u32 pcie_reg_devcap = 0x04;
inline constexpr u32 pcie_reg_devctl = 0x08;
inline constexpr u32 pcie_reg_lnkcap = 0x0c;
inline constexpr u32 pcie_reg_lnkctl = 0x10;
inline constexpr u32 pcie_reg_lnksta = 0x12;
inline constexpr u32 pcie_reg_devctl2 = 0x28;
inline constexpr u32 pcie_reg_lnkcap2 = 0x2c;
inline constexpr u32 pcie_reg_lnkctl2 = 0x30;
// A version-1 capability ends with the link status register.
inline constexpr u32 pcie_v1_last_reg = pcie_reg_lnksta;

inline constexpr u16 pcie_flags_version = 0x000f;
inline constexpr u32 pcie_devcap_payload = 0x7;
inline constexpr u16 pcie_devctl_payload = 0x00e0;
inline constexpr u32 pcie_devctl_payload_shift = 5;
inline constexpr u16 pcie_devctl_readrq = 0x7000;
inline constexpr u32 pcie_devctl_readrq_shift = 12;
inline constexpr u32 pcie_lnk_speed = 0x000f;
inline constexpr u32 pcie_lnk_width = 0x03f0;
inline constexpr u32 pcie_lnk_width_shift = 4;

// Link speeds.
inline constexpr u8 pci_speed_2_5gt = 0x14;
inline constexpr u8 pci_speed_5gt = 0x15;
inline constexpr u8 pci_speed_8gt = 0x16;
inline constexpr u8 pci_speed_16gt = 0x17;
inline constexpr u8 pci_speed_32gt = 0x18;
inline constexpr u8 pci_speed_unknown = 0xff;
inline constexpr u8 pcie_width_unknown = 0xff;

// What a configuration access outside the space answers.
inline constexpr int pci_result_bad_register = 0x87;

// Power states.
inline constexpr u32 pci_d0 = 0;
inline constexpr u32 pci_d3hot = 3;

inline constexpr u32 pci_devfn(u32 slot, u32 function) { return (slot & 0x1f) << 3 | (function & 7); }
inline constexpr u32 pci_slot(u32 devfn) { return devfn >> 3 & 0x1f; }
inline constexpr u32 pci_func(u32 devfn) { return devfn & 7; }

// ---------------------------------------------------------------------------
// Records.

// The configuration operations of a bus; add, remove and map are empty.
struct pci_config_ops {
    int (*add_bus)(zuv_pci_bus* bus);
    void (*remove_bus)(zuv_pci_bus* bus);
    void* (*map_bus)(zuv_pci_bus* bus, u32 devfn, int where);
    int (*read)(zuv_pci_bus* bus, u32 devfn, int where, int size, u32* value);
    int (*write)(zuv_pci_bus* bus, u32 devfn, int where, int size, u32 value);
};

// One per bus number.
struct zuv_pci_bus {
    list_head node;  // in the parent's child list
    zuv_pci_bus* parent;
    list_head children;
    list_head devices;
    zuv_pci_dev* self;  // the bridge that leads here
    list_head slots;
    list_head resources;
    const pci_config_ops* ops;
    u8 number;
    u8 primary;
    u8 max_bus_speed;  // pci_speed_unknown
    u8 cur_bus_speed;
};

// Resources of a device: the six BARs, the option ROM, and four that stay
// empty.
inline constexpr u32 pci_bar_count = 6;
inline constexpr u32 pci_bridge_bar_count = 2;
inline constexpr u32 pci_rom_resource = 6;
inline constexpr u32 pci_resource_count = 11;

// The PCI Express registers that saved state keeps.
inline constexpr u32 pcie_saved_reg_count = 4;

struct zuv_pci_dev {
    list_head bus_link;  // the device is its own node in its bus's list
    zuv_pci_bus* bus;
    zuv_pci_bus* subordinate;  // a bridge's bus
    u32 devfn;
    u16 vendor;
    u16 device;
    u16 subsystem_vendor;
    u16 subsystem_device;
    u32 class_code;  // base class, sub-class, programming interface
    u8 revision;
    u8 hdr_type;  // without the multifunction bit
    u8 pcie_cap;
    u8 msi_cap;
    u8 msix_cap;
    u8 pcie_mpss : 3;  // maximum payload supported
    u8 pin;
    u16 pcie_flags;
    zuv_pci_driver* driver;
    u64 dma_mask;
    u32 current_state;
    u8 pm_cap;
    u32 error_state;  // 1: the channel works
    zuv_device dev;
    u32 cfg_size;
    u32 irq;
    io_resource resource[pci_resource_count];
    u8 multifunction : 1;
    u8 is_busmaster : 1;
    u8 state_saved : 1;
    u8 hotplug_flags;
    u32 enable_cnt;
    u32 saved_config_space[pci_header_words];
    // A video BIOS image from the ACPI VFCT table.
    u32 vbios_phys;
    u32 vbios_len;
    // Device control, link control, device control 2, link control 2.
    u16 saved_pcie[pcie_saved_reg_count];
};

// A row of a driver's id table picks what probe gets; the remaining
// operation slots are never called here.
struct zuv_pci_driver {
    list_head node;
    const char* name;
    const pci_id_row* id_table;
    int (*probe)(zuv_pci_dev* pdev, const pci_id_row* id);
    void (*remove)(zuv_pci_dev* pdev);
    int (*suspend)(zuv_pci_dev* pdev, u32 state);
    int (*resume)(zuv_pci_dev* pdev);
    void (*shutdown)(zuv_pci_dev* pdev);
    const void* err_handler;
    zuv_device_driver driver;  // its pm field carries the power operations
};

// A copy of saved configuration state: the 64 header bytes and the PCI
// Express words.
struct pci_saved_state {
    u32 config_space[pci_header_words];
    u16 pcie[pcie_saved_reg_count];
};
static_assert(sizeof(pci_saved_state) == 72, "pci_saved_state size");

// A range on the bus; bus addresses equal physical addresses here.
struct pci_bus_region {
    u32 start;
    u32 end;
};

inline const char* pci_name(const zuv_pci_dev* pdev) { return device_name(&pdev->dev); }
inline zuv_pci_dev* to_pci_dev(zuv_device* dev) { return container_of(dev, &zuv_pci_dev::dev); }
inline void* pci_get_drvdata(const zuv_pci_dev* pdev) { return device_get_drvdata(&pdev->dev); }
inline void pci_set_drvdata(zuv_pci_dev* pdev, void* data) { device_set_drvdata(&pdev->dev, data); }
inline bool pci_is_pcie(const zuv_pci_dev* pdev) { return pdev->pcie_cap != 0; }
inline u32 pci_resource_start(const zuv_pci_dev* pdev, u32 bar) { return pdev->resource[bar].start; }
inline u32 pci_resource_end(const zuv_pci_dev* pdev, u32 bar) { return pdev->resource[bar].end; }
inline u32 pci_resource_flags(const zuv_pci_dev* pdev, u32 bar) { return pdev->resource[bar].flags; }
// Bytes of the range; 0 for an empty resource.
inline u64 pci_resource_len(const zuv_pci_dev* pdev, u32 bar)
{
    const io_resource& r = pdev->resource[bar];
    return r.end ? static_cast<u64>(r.end) - r.start + 1 : 0;
}

// The PCI bus type of every device's embedded record.
extern zuv_bus_type pci_bus_type;

// ---------------------------------------------------------------------------
// Records and lookups.

// The bus record of a number, created and stored in the table when absent;
// null without memory.
zuv_pci_bus* zuv_pci_bus_create(u32 number);
// The bus record of a number, or null.
zuv_pci_bus* zuv_pci_bus_lookup(u32 number);
// Reads the device at (bus, devfn) and adds its record to its bus (a known
// device gives its record); null when nothing answers or without memory.
zuv_pci_dev* zuv_pci_dev_create(u32 bus, u32 devfn);
// Sizes BARs 0 to count - 1 (and the ROM for a normal header) into the
// device's resources, with interrupts off and decoding off meanwhile.
void pci_dev_read_bars(zuv_pci_dev* pdev, u32 count);

// The device after `from` in bus order (from the first when null), or null.
zuv_pci_dev* pci_dev_next(const zuv_pci_dev* from);
zuv_pci_dev* pci_dev_lookup(u32 bus, u32 devfn);
// The known device, else a new record: how devices outside the start-up
// scan (the host bridge) come into the view. Null unless domain is 0.
zuv_pci_dev* pci_dev_get_by_slot(u32 domain, u32 bus, u32 devfn);
// The first device after `from` (from the start when null) whose vendor and
// device match; pci_any_id matches any.
zuv_pci_dev* pci_dev_find_by_id(u32 vendor, u32 device, zuv_pci_dev* from);
zuv_pci_dev* pci_dev_find_first(u32 vendor, u32 device);
// The first device after `from` whose whole 24-bit class equals class_code.
zuv_pci_dev* pci_dev_find_by_class(u32 class_code, zuv_pci_dev* from);

// The first row of the table that matches the device, or null.
const pci_id_row* pci_id_table_match(const pci_id_row* table, const zuv_pci_dev* pdev);
// 1 when any known device matches a row of the table.
int pci_any_device_matches(const pci_id_row* table);

// Records are not counted: these only keep the calling pattern.
inline zuv_pci_dev* pci_dev_ref_get(zuv_pci_dev* pdev) { return pdev; }
inline void pci_dev_ref_noop(zuv_pci_dev*) {}

// ---------------------------------------------------------------------------
// Configuration access. Results are 0, or pci_result_bad_register for a
// register outside the space (a read then gives all ones).

int pci_bus_config_read(zuv_pci_bus* bus, u32 devfn, int where, int size, u32* value);
int pci_bus_config_write(zuv_pci_bus* bus, u32 devfn, int where, int size, u32 value);
// The same again, as the bus operations call them.
int pci_host_config_read(zuv_pci_bus* bus, u32 devfn, int where, int size, u32* value);
int pci_host_config_write(zuv_pci_bus* bus, u32 devfn, int where, int size, u32 value);

int pci_cfg_read_u8(const zuv_pci_dev* pdev, int where, u8* value);
int pci_cfg_read_u16(const zuv_pci_dev* pdev, int where, u16* value);
int pci_cfg_read_u32(const zuv_pci_dev* pdev, int where, u32* value);
int pci_cfg_write_u8(const zuv_pci_dev* pdev, int where, u8 value);
int pci_cfg_write_u16(const zuv_pci_dev* pdev, int where, u16 value);
int pci_cfg_write_u32(const zuv_pci_dev* pdev, int where, u32 value);

int pci_bus_read_u8(zuv_pci_bus* bus, u32 devfn, int where, u8* value);
int pci_bus_read_u16(zuv_pci_bus* bus, u32 devfn, int where, u16* value);
int pci_bus_read_u32(zuv_pci_bus* bus, u32 devfn, int where, u32* value);
int pci_bus_write_u8(zuv_pci_bus* bus, u32 devfn, int where, u8 value);
int pci_bus_write_u16(zuv_pci_bus* bus, u32 devfn, int where, u16 value);
int pci_bus_write_u32(zuv_pci_bus* bus, u32 devfn, int where, u32 value);

// The offset of the first capability with this id, or 0.
u8 pci_find_capability_raw(u32 bus, u32 devfn, u8 id);
u8 pci_find_capability(const zuv_pci_dev* pdev, u8 id);
u8 pci_bus_find_capability(const zuv_pci_bus* bus, u32 devfn, u8 id);

// ---------------------------------------------------------------------------
// Drivers and device state.

// Binds the driver to every unbound device its table matches and probes
// it; while the host shows its boot framebuffer through one such device,
// only that one. A failed probe leaves the device unbound with its managed
// resources released. 0.
int zuv_pci_driver_register(zuv_pci_driver* drv);
void zuv_pci_driver_unregister(zuv_pci_driver* drv);

// Turns on I/O and memory decoding as the BARs need them: 0, or -EIO for a
// device with a BAR above 4 GB.
[[nodiscard]] int pci_dev_enable_decode(zuv_pci_dev* pdev);
[[nodiscard]] int pci_dev_enable(zuv_pci_dev* pdev);
// Memory decoding only, without the BAR check.
[[nodiscard]] int pci_dev_enable_memory(zuv_pci_dev* pdev);
// Drops the enable count; decoding stays on.
void pci_dev_disable(zuv_pci_dev* pdev);
void pci_dev_enable_bus_master(zuv_pci_dev* pdev);
void pci_dev_clear_bus_master(zuv_pci_dev* pdev);
// Notes the state without touching the device. 0.
int pci_dev_record_power_state(zuv_pci_dev* pdev, u32 state);

int pci_dev_save_state(zuv_pci_dev* pdev);
// Writes back the saved state (only header words that changed), once.
void pci_dev_restore_state(zuv_pci_dev* pdev);
// A copy of the saved state, or null when nothing is saved or no memory.
[[nodiscard]] pci_saved_state* pci_saved_state_store(zuv_pci_dev* pdev);
// Makes a copy the saved state again (a null copy changes nothing). 0.
int pci_saved_state_load(zuv_pci_dev* pdev, const pci_saved_state* state);
// The same, then frees the copy and clears the pointer.
int pci_saved_state_load_free(zuv_pci_dev* pdev, pci_saved_state** state);
// 1 unless the device has gone (its vendor reads all ones).
int pci_dev_present(const zuv_pci_dev* pdev);

// ---------------------------------------------------------------------------
// The PCI Express capability. Every accessor gives -EINVAL on a device
// without one; a version-1 capability reads 0 and ignores writes above the
// link status register.

int pcie_cap_read_u16(const zuv_pci_dev* pdev, int pos, u16* value);
int pcie_cap_read_u32(const zuv_pci_dev* pdev, int pos, u32* value);
int pcie_cap_write_u16(const zuv_pci_dev* pdev, int pos, u16 value);
int pcie_cap_write_u32(const zuv_pci_dev* pdev, int pos, u32 value);
int pcie_cap_update_u16(const zuv_pci_dev* pdev, int pos, u16 clear, u16 set);
int pcie_cap_update_u32(const zuv_pci_dev* pdev, int pos, u32 clear, u32 set);

// In bytes.
u32 pcie_max_payload(const zuv_pci_dev* pdev);
u32 pcie_read_request_size(const zuv_pci_dev* pdev);
// size: a power of two from 128 to 4096, else -EINVAL.
[[nodiscard]] int pcie_set_read_request_size(const zuv_pci_dev* pdev, u32 size);
// A pci_speed_* code, or pci_speed_unknown.
u8 pcie_link_speed_cap(const zuv_pci_dev* pdev);
// Lanes, or pcie_width_unknown.
u8 pcie_link_width_cap(const zuv_pci_dev* pdev);
// The smallest link bandwidth in Mb/s on the way from the device up to the
// root (0 when none is known), with the device, speed and width of that
// link; each out pointer may be null.
u32 pcie_link_bandwidth(zuv_pci_dev* pdev, zuv_pci_dev** limiting, u8* speed, u8* width);

// ---------------------------------------------------------------------------
// Resources of the bus.

int pci_bus_resource_alloc(zuv_pci_bus* bus, io_resource* res, u32 size, u32 align, u32 min, u32 type_mask);  // -EBUSY
void resource_to_bus_region(const zuv_pci_bus* bus, pci_bus_region* region, const io_resource* res);

// ---------------------------------------------------------------------------
// Mappings.

// An uncached mapping of a memory BAR from offset on, at most max_len bytes
// when max_len is not 0; null for an empty, I/O or unusable BAR or an
// offset past its end.
[[nodiscard]] void* pci_bar_map_range(zuv_pci_dev* pdev, u32 bar, u32 offset, u32 max_len);
[[nodiscard]] void* pci_bar_map(zuv_pci_dev* pdev, u32 bar, u32 max_len);
void pci_dev_iounmap(zuv_pci_dev* pdev, void* addr);

// The device's option ROM, read-only: the legacy video shadow when it holds
// this device's image, else the ROM BAR with its decoding on until
// pci_rom_unmap. Null when neither holds a valid image of this device.
[[nodiscard]] void* pci_rom_map(zuv_pci_dev* pdev, usize* size);
void pci_rom_unmap(zuv_pci_dev* pdev, void* rom);
// Whether a mapped image's PCI data structure names this vendor and device.
bool pci_rom_image_matches(const volatile void* image, usize size, u16 vendor, u16 device);

// ---------------------------------------------------------------------------
// Fixed results: services nothing here needs.

int pci_dev_request_regions_stub(zuv_pci_dev* pdev, const char* name);        // 0: regions are not tracked
int pci_dev_wake_enable_stub(zuv_pci_dev* pdev, u32 state, bool enable);     // 0
int pci_bus_assign_resources_stub(zuv_pci_bus* bus);                          // 0: the firmware placed them
void pci_dev_release_regions_nop(zuv_pci_dev* pdev);
void pci_dev_clear_mwi_nop(zuv_pci_dev* pdev);
void pci_bus_rescan_nop(zuv_pci_bus* bus);
int pci_dev_irq_vector_count_stub(zuv_pci_dev* pdev);  // 1: the legacy line
int pci_dev_msi_enable_stub(zuv_pci_dev* pdev);         // -EINVAL: no message interrupts
int pci_dev_function_reset_stub(zuv_pci_dev* pdev);     // -ENOTTY: no function reset
// The bus address of a physical address: the same word.
u32 pci_bus_address_of(const zuv_pci_dev* pdev, const u32* phys);
// Keeps hot-plug handling away from the device (bit 0 of its hot-plug flags).
void pci_dev_ignore_hotplug(zuv_pci_dev* pdev);

}  // namespace vmod
