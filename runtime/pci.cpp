// The runtime's PCI layer: the bus table and device records, configuration
// access through the host, BAR sizing, capabilities, lookups and id
// matching, driver binding with the boot-display rule, device enabling,
// saved state, the PCI Express accessors, resources and mappings.
#include <vantu/pci.h>

#include <runtime/host_integration.h>
#include <vantu/cpu.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

// Finds PCI functions through the host's configuration calls and keeps one lasting record for
// each, hung on a table of buses. zuv_pci_dev_create identifies a function, sizes its BARs, finds
// its capabilities and only then links it to its bus, where the lookups and the driver matching
// can see it. Registering a driver walks these records and probes each match, or only the boot
// display when one is found. Enabling, saved state, link queries and mappings all work from what
// the record holds, so resource flags set during sizing decide later what may be decoded or
// mapped.
constexpr u32 bus_count = 256;
constexpr u32 devfn_count = 256;
// A read from a function that does not exist returns all ones.
constexpr u32 no_device_id = 0xffffffffu;
constexpr u16 no_vendor = 0xffff;
constexpr u8 irq_line_unset = 0xff;
constexpr u32 channel_normal = 1;
constexpr u64 dma_mask_32 = 0xffffffffull;
constexpr u32 bar_size_probe = 0xffffffffu;

// A list that points back at its own capability is cut short here.
constexpr u32 capability_walk_limit = 48;
constexpr u8 first_capability = 0x40;
constexpr u8 capability_absent = 0xff;

// Read request and payload sizes are 128 shifted by a 3-bit field.
constexpr u32 pcie_size_unit = 128;
// Base-2 logarithm of pcie_size_unit; the two must change together.
constexpr u32 pcie_size_unit_log2 = 7;
constexpr u32 pcie_read_request_max = 4096;

// The legacy video BIOS shadow and the option ROM layout.
constexpr phys_addr_t video_shadow_phys = 0xc0000;
// Covers 0xc0000 to 0xdffff.
constexpr u32 video_shadow_size = 128 * 1024;
constexpr u16 rom_signature = 0xaa55;
constexpr u32 rom_size_units = 2;  // byte: image size in 512-byte units
constexpr u32 rom_unit = 512;
constexpr u32 rom_pcir_offset = 0x18;  // u16: where the PCI data structure is
// An image shorter than this is rejected before its header is read.
constexpr u32 rom_min_size = 64;
constexpr u32 pcir_signature = 0x52494350;  // "PCIR"
constexpr u32 pcir_vendor = 4;
constexpr u32 pcir_device = 6;
constexpr u32 pcir_checked_bytes = 8;

constexpr u32 hotplug_ignored = 0x1;

// A null entry is a bus nobody has asked for yet. Once set, an entry keeps its record, so pointers
// to a bus stay good.
zuv_pci_bus* bus_table[bus_count];

// add, remove and map have nothing to do on this host.
constexpr pci_config_ops host_config_ops = {nullptr, nullptr, nullptr, pci_host_config_read, pci_host_config_write};

void pci_dev_release_nop(zuv_device*) {}

// Lane rates in Mb/s by speed code, from pci_speed_2_5gt on.
constexpr u32 lane_rate_mbps[] = {2000, 4000, 7876, 15753, 31507};

// Link status and link capability speed fields.
constexpr u8 link_speed_codes[] = {pci_speed_unknown, pci_speed_2_5gt, pci_speed_5gt,
                                   pci_speed_8gt,     pci_speed_16gt,  pci_speed_32gt};

// Link capabilities 2: a supported-speed bit per code, the highest wins.
struct speed_bit {
    u32 bit;
    u8 speed;
};
// The order matters: the search takes the first bit that is set, so the fastest speed must come
// first.
constexpr speed_bit lnkcap2_speeds[] = {
    {1u << 5, pci_speed_32gt}, {1u << 4, pci_speed_16gt}, {1u << 3, pci_speed_8gt},
    {1u << 2, pci_speed_5gt},  {1u << 1, pci_speed_2_5gt},
};

// Position i here is slot i of saved_pcie, for saving and restoring alike, so a stored state fits
// only the order it was taken with.
constexpr u32 saved_pcie_regs[pcie_saved_reg_count] = {pcie_reg_devctl, pcie_reg_lnkctl, pcie_reg_devctl2,
                                                       pcie_reg_lnkctl2};

u32 lane_rate(u8 speed)
{
    // The table is indexed from pci_speed_2_5gt, which needs the speed codes up to pci_speed_32gt
    // to be consecutive. Any other code gives 0, which pcie_link_bandwidth treats as no usable
    // figure.
    if (speed < pci_speed_2_5gt || speed > pci_speed_32gt)
        return 0;
    return lane_rate_mbps[speed - pci_speed_2_5gt];
}

// The table holds single bytes, so its size is its entry count: field 3 gives pci_speed_8gt, while
// 6 and above give unknown.
u8 link_speed_code(u32 field) { return field < sizeof link_speed_codes ? link_speed_codes[field] : pci_speed_unknown; }

// The width of the host call a size asks for.
u32 access_width(int size) { return size == 1 || size == 2 ? static_cast<u32>(size) : 4; }

bool register_in_space(int where, u32 width)
{
    // Subtracting from the space size avoids an overflow in where + width. In a space of 256
    // bytes, a 4-byte access passes at 252 and fails at 254. Alignment is not checked.
    return where >= 0 && static_cast<u32>(where) <= pci_cfg_space_size &&
           width <= pci_cfg_space_size - static_cast<u32>(where);
}

u32 bus_number(const zuv_pci_dev* pdev) { return pdev->bus->number; }
u16 read_command(const zuv_pci_dev* pdev) { return PciRead16(bus_number(pdev), pdev->devfn, pci_cfg_command); }
void write_command(const zuv_pci_dev* pdev, u16 value)
{
    PciWrite16(bus_number(pdev), pdev->devfn, pci_cfg_command, value);
}

// ---------------------------------------------------------------------------
// BAR sizing.

struct register_probe {
    // The register as it stood before the pattern was written.
    u32 value;
    // What the register returned for the pattern; address bits that stay 0 are those below the
    // region's size.
    u32 mask;
};

// Writes the sizing pattern and puts the register back as it was.
register_probe probe_register(const zuv_pci_dev* pdev, u32 reg, u32 pattern)
{
    u32 bus = bus_number(pdev);
    register_probe p;
    // The order is essential: the original must be read before the pattern replaces it, and goes
    // back last. In between the register holds a false address, which is why pci_dev_read_bars
    // turns decoding off around this.
    p.value = PciRead32(bus, pdev->devfn, reg);
    PciWrite32(bus, pdev->devfn, reg, pattern);
    p.mask = PciRead32(bus, pdev->devfn, reg);
    PciWrite32(bus, pdev->devfn, reg, p.value);
    return p;
}

void set_resource(io_resource* r, const zuv_pci_dev* pdev, u32 start, u64 size, u32 flags)
{
    r->start = start;
    // The end is inclusive: start 0xe0000000 and size 0x1000000 give 0xe0ffffff. A size of 0 would
    // put the end before the start, so callers check for it.
    r->end = static_cast<u32>(start + size - 1);
    r->name = pci_name(pdev);
    r->flags = flags;
}

// Sizes BAR i into its resource; 1 when the BAR took the next register as
// its upper half.
u32 size_bar(zuv_pci_dev* pdev, u32 i, u32 count)
{
    u32 reg = pci_cfg_bar0 + 4 * i;
    register_probe lo = probe_register(pdev, reg, bar_size_probe);
    // No bit held means the BAR is not implemented, and every bit held gives no usable size. The
    // resource then stays zeroed.
    if (lo.mask == 0 || lo.mask == bar_size_probe)
        return 0;
    io_resource* r = &pdev->resource[i];

    if (lo.value & pci_bar_space_io) {
        // Ports are 16-bit; the upper half of the mask may read 0.
        u32 size = (0u - (lo.mask & pci_bar_io_address_mask)) & 0xffff;
        if (size)
            set_resource(r, pdev, lo.value & pci_bar_io_address_mask, size, ioresource_io);
        return 0;
    }

    u32 flags = ioresource_mem;
    if (lo.value & pci_bar_mem_prefetch)
        flags |= ioresource_prefetch;
    // The low bits of the register describe the BAR and are not part of the address.
    u64 address = lo.value & pci_bar_mem_address_mask;
    // A 32-bit BAR sizes as if its upper half were all ones.
    u64 mask = 0xffffffff00000000ull | (lo.mask & pci_bar_mem_address_mask);
    bool wide = (lo.value & pci_bar_mem_type_mask) == pci_bar_mem_type_64;
    if (wide) {
        flags |= ioresource_mem_64;
        // The upper half must be a BAR register of this header: a bridge's
        // next register holds its bus numbers.
        if (i + 1 < count) {
            // Bits 32 to 63 of the address and mask sit in the next register, which is probed in
            // the same way. A low mask of 0xf0000000 with a high one of 0xffffffff gives a size of
            // 0x10000000, or 256 MB.
            register_probe hi = probe_register(pdev, reg + 4, bar_size_probe);
            address |= static_cast<u64>(hi.value) << 32;
            mask = static_cast<u64>(hi.mask) << 32 | (lo.mask & pci_bar_mem_address_mask);
        }
    }
    // The two's complement of the mask is the size: 0xfffffffffff00000 gives 0x100000, or 1 MB.
    u64 size = 0 - mask;
    if (size) {
        // Resources hold 32-bit addresses, so just the low half is kept and the flag marks it as
        // unusable. pci_dev_enable_decode, pci_bar_map_range and boot_display all check this flag.
        if (address >> 32) {
            zuv_printk(KERN_ERR "zuv515: %s BAR%d at %llx is above 4 GB, unusable\n", pci_name(pdev),
                       static_cast<int>(i), address);
            flags |= ioresource_disabled;
        }
        set_resource(r, pdev, static_cast<u32>(address), size, flags);
    }
    // Tells the loop in pci_dev_read_bars to step over the upper half, which would otherwise be
    // sized as a BAR of its own.
    return wide ? 1 : 0;
}

void size_rom(zuv_pci_dev* pdev)
{
    // The pattern is the address mask rather than all ones, so the ROM's decode enable bit is not
    // set while sizing.
    register_probe rom = probe_register(pdev, pci_cfg_rom, pci_rom_address_mask);
    u32 mask = rom.mask & pci_rom_address_mask;
    // A register that keeps every address bit is taken for no ROM.
    if (mask == 0 || mask == pci_rom_address_mask)
        return;
    // Sized like a memory BAR: a mask of 0xffff0000 gives 0x10000, or 64 KB. The address is stored
    // without the enable bit, which pci_rom_map adds when it needs it.
    set_resource(&pdev->resource[pci_rom_resource], pdev, rom.value & pci_rom_address_mask, 0u - mask,
                 ioresource_mem | ioresource_readonly | ioresource_rom_enable);
}

// ---------------------------------------------------------------------------
// Records.

void read_capabilities(zuv_pci_dev* pdev)
{
    u32 bus = bus_number(pdev);
    // An offset of 0 means the capability is absent, and the code that uses these fields tests for
    // that.
    pdev->pcie_cap = pci_find_capability_raw(bus, pdev->devfn, pci_cap_id_express);
    if (pdev->pcie_cap) {
        // The version field in these flags later decides which registers pcie_reg_beyond_v1 treats
        // as missing.
        pdev->pcie_flags = PciRead16(bus, pdev->devfn, pdev->pcie_cap + pcie_reg_flags);
        pdev->pcie_mpss = PciRead32(bus, pdev->devfn, pdev->pcie_cap + pcie_reg_devcap) & pcie_devcap_payload;
    }
    pdev->pm_cap = pci_find_capability_raw(bus, pdev->devfn, pci_cap_id_pm);
    pdev->msi_cap = pci_find_capability_raw(bus, pdev->devfn, pci_cap_id_msi);
    pdev->msix_cap = pci_find_capability_raw(bus, pdev->devfn, pci_cap_id_msix);
}

// A bridge's secondary bus learns where it hangs, and devices already on it
// get the bridge as their parent.
void attach_secondary_bus(zuv_pci_dev* bridge)
{
    u32 number = PciRead8(bus_number(bridge), bridge->devfn, pci_cfg_secondary_bus);
    // A bridge that names its own bus as the secondary one has nothing behind it to attach, and
    // linking it would make the bus its own parent.
    if (number == bus_number(bridge))
        return;
    zuv_pci_bus* child = zuv_pci_bus_create(number);
    if (!child)
        return;
    child->self = bridge;
    child->parent = bridge->bus;
    child->primary = bridge->bus->number;
    // The bus may already be in a list if the bridge is attached again, and adding a linked node
    // twice would corrupt the list.
    if (list_unlinked(&child->node))
        list_add_tail(&child->node, &bridge->bus->children);
    bridge->subordinate = child;
    // Handles devices recorded before their bridge. Those that come later take their parent from
    // bus->self in zuv_pci_dev_create.
    for (list_head* l = child->devices.next; l != &child->devices; l = l->next) {
        zuv_pci_dev* d = container_of(l, &zuv_pci_dev::bus_link);
        if (!d->dev.parent)
            d->dev.parent = &bridge->dev;
    }
}

void bind(zuv_pci_dev* pdev, zuv_pci_driver* drv)
{
    // The device record and its embedded generic record must agree on the driver; a null drv
    // clears both.
    pdev->driver = drv;
    pdev->dev.driver = drv ? &drv->driver : nullptr;
}

// What a device gives up when its driver goes or its probe fails.
void unbind(zuv_pci_dev* pdev)
{
    pci_set_drvdata(pdev, nullptr);
    // Managed resources are released while the device still counts as bound; the driver pointers
    // go last, which makes it available to another driver.
    devres_release_all(&pdev->dev);
    bind(pdev, nullptr);
}

// The first unbound device of the driver's table with a usable memory BAR
// around the address the host shows its boot framebuffer at.
zuv_pci_dev* boot_display(const zuv_pci_driver* drv, u32 fb_phys)
{
    for (zuv_pci_dev* pdev = pci_dev_next(nullptr); pdev; pdev = pci_dev_next(pdev)) {
        if (pdev->driver || !pci_id_table_match(drv->id_table, pdev))
            continue;
        for (u32 i = 0; i < pci_bar_count; i++) {
            const io_resource& r = pdev->resource[i];
            // Both ends are inclusive, so a framebuffer at the first or the last byte of the BAR
            // counts. Disabled BARs are left out because their start is only half an address.
            if ((r.flags & ioresource_mem) && !(r.flags & ioresource_disabled) && r.start <= fb_phys &&
                fb_phys <= r.end)
                return pdev;
        }
    }
    return nullptr;
}

int enable_with(zuv_pci_dev* pdev, u16 set)
{
    u32 bus = bus_number(pdev);
    // Legacy interrupts until a driver asks for message interrupts.
    if (pdev->msi_cap) {
        u16 flags = PciRead16(bus, pdev->devfn, pdev->msi_cap + pci_cap_flags);
        // The enable bit is written only when it is set, so a device already on legacy interrupts
        // sees no write.
        if (flags & pci_msi_flags_enable)
            PciWrite16(bus, pdev->devfn, pdev->msi_cap + pci_cap_flags, flags & ~pci_msi_flags_enable);
    }
    if (pdev->msix_cap) {
        u16 flags = PciRead16(bus, pdev->devfn, pdev->msix_cap + pci_cap_flags);
        if (flags & pci_msix_flags_enable)
            PciWrite16(bus, pdev->devfn, pdev->msix_cap + pci_cap_flags, flags & ~pci_msix_flags_enable);
    }
    // Legacy interrupts are unblocked only for a device that has an interrupt pin; otherwise the
    // disable bit stays as it was.
    u16 clear = pdev->pin ? pci_command_intx_disable : 0;
    write_command(pdev, static_cast<u16>((read_command(pdev) & ~clear) | set));
    irq_lock_guard irqs_off;
    // The guard makes this increment whole against pci_dev_disable, which lowers the same counter.
    pdev->enable_cnt++;
    return 0;
}

bool pcie_reg_beyond_v1(const zuv_pci_dev* pdev, int pos)
{
    // Positions past the last version-1 register are not part of such a capability, and whatever
    // lies there belongs to something else.
    return (pdev->pcie_flags & pcie_flags_version) <= 1 && pos > static_cast<int>(pcie_v1_last_reg);
}

// The configuration accessor of each register width the capability has.
int cfg_read(const zuv_pci_dev* pdev, int where, u16* value) { return pci_cfg_read_u16(pdev, where, value); }
// The type of value picks the overload, which lets the templates below serve 16-bit and 32-bit
// registers with the same code.
int cfg_read(const zuv_pci_dev* pdev, int where, u32* value) { return pci_cfg_read_u32(pdev, where, value); }
int cfg_write(const zuv_pci_dev* pdev, int where, u16 value) { return pci_cfg_write_u16(pdev, where, value); }
int cfg_write(const zuv_pci_dev* pdev, int where, u32 value) { return pci_cfg_write_u32(pdev, where, value); }

// A register a version-1 capability lacks reads as 0 and ignores writes.
template <typename T>
int pcie_cap_read(const zuv_pci_dev* pdev, int pos, T* value)
{
    *value = 0;
    // The result is already 0 here, and callers such as pcie_devctl and the link queries count on
    // that when they ignore the error.
    if (!pdev->pcie_cap)
        return -EINVAL;
    if (pcie_reg_beyond_v1(pdev, pos))
        return 0;
    // Read into a local first, so that a failed access leaves the caller's 0 in place instead of
    // all ones.
    T v;
    if (cfg_read(pdev, pdev->pcie_cap + pos, &v))
        return -EINVAL;
    *value = v;
    return 0;
}

template <typename T>
int pcie_cap_write(const zuv_pci_dev* pdev, int pos, T value)
{
    if (!pdev->pcie_cap)
        return -EINVAL;
    // Reported as success, so an update of a register that version 1 lacks passes quietly: it
    // reads 0, then writes nothing.
    if (pcie_reg_beyond_v1(pdev, pos))
        return 0;
    return cfg_write(pdev, pdev->pcie_cap + pos, value) ? -EINVAL : 0;
}

template <typename T>
int pcie_cap_update(const zuv_pci_dev* pdev, int pos, T clear, T set)
{
    T v;
    int r = pcie_cap_read(pdev, pos, &v);
    if (r)
        return r;
    // Bits are cleared before the new ones are set, so a field is replaced by naming its whole
    // mask in clear and its new value in set.
    return pcie_cap_write(pdev, pos, static_cast<T>((v & ~clear) | set));
}

u16 pcie_devctl(const zuv_pci_dev* pdev)
{
    u16 v;
    // Without the capability v is 0, so the size functions report 128 bytes.
    pcie_cap_read_u16(pdev, pcie_reg_devctl, &v);
    return v;
}

// Bytes of an image in device memory, little-endian; the image may sit at
// any alignment.
u32 image_read(const volatile void* image, u32 offset, u32 bytes)
{
    // Reads single bytes because a wider access could be misaligned. The bytes 0x55 and 0xaa
    // combine to 0xaa55, and at most four bytes fit the result.
    auto* p = static_cast<const volatile u8*>(image) + offset;
    u32 v = 0;
    for (u32 i = 0; i < bytes; i++)
        v |= static_cast<u32>(cpu_mmio_read8(p + i)) << (8 * i);
    return v;
}

bool rom_image_valid(const volatile void* image, usize size, const zuv_pci_dev* pdev)
{
    // The size test comes first, since the reads after it rely on the header being inside the
    // mapping.
    return size >= rom_min_size && image_read(image, 0, 2) == rom_signature &&
           pci_rom_image_matches(image, size, pdev->vendor, pdev->device);
}

}  // namespace

zuv_bus_type pci_bus_type = {"pci", pci_bus_match_stub, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Records and lookups.

zuv_pci_bus* zuv_pci_bus_create(u32 number)
{
    if (number >= bus_count)
        return nullptr;
    // Asking for a known bus returns its one record, so callers use this as find-or-create.
    if (bus_table[number])
        return bus_table[number];
    auto* bus = static_cast<zuv_pci_bus*>(kzalloc(sizeof(zuv_pci_bus), ALLOC_KERNEL));
    if (!bus)
        return nullptr;
    // An empty list points at itself, so the zeroed memory is not enough and each head needs this
    // before its first use.
    list_init(&bus->node);
    list_init(&bus->children);
    list_init(&bus->devices);
    list_init(&bus->slots);
    list_init(&bus->resources);
    bus->ops = &host_config_ops;
    bus->number = static_cast<u8>(number);
    bus->max_bus_speed = pci_speed_unknown;
    bus->cur_bus_speed = pci_speed_unknown;
    // Entered only after every field is set, so a lookup cannot return a half-built bus.
    bus_table[number] = bus;
    return bus;
}

zuv_pci_bus* zuv_pci_bus_lookup(u32 number) { return number < bus_count ? bus_table[number] : nullptr; }

zuv_pci_dev* zuv_pci_dev_create(u32 bus_nr, u32 devfn)
{
    if (bus_nr >= bus_count || devfn >= devfn_count)
        return nullptr;
    // Keeps one record per function: driver bindings, saved state and enable counts live in it,
    // and a second copy would split them.
    if (zuv_pci_dev* known = pci_dev_lookup(bus_nr, devfn))
        return known;
    zuv_pci_bus* bus = zuv_pci_bus_create(bus_nr);
    if (!bus)
        return nullptr;
    u32 id = PciRead32(bus_nr, devfn, pci_cfg_vendor_id);
    // Either value means that no function answers at this address.
    if (id == 0 || id == no_device_id)
        return nullptr;

    auto* pdev = static_cast<zuv_pci_dev*>(kzalloc(sizeof(zuv_pci_dev), ALLOC_KERNEL));
    if (!pdev)
        return nullptr;
    list_init(&pdev->bus_link);
    pdev->bus = bus;
    pdev->devfn = devfn;
    // Named first: nothing may point at a record that can still be dropped.
    device_init_record(&pdev->dev);
    // For bus 0 and devfn 0x1a this gives slot 3 and function 2, so the name is "0000:00:03.2".
    int function = static_cast<int>(pci_func(devfn));
    if (device_name_set(&pdev->dev, "0000:%02x:%02x.%d", bus_nr, pci_slot(devfn), function)) {
        kfree(pdev);
        return nullptr;
    }

    // One 32-bit read brings both ids, with the vendor in the low half: 0x56781234 is vendor
    // 0x1234, device 0x5678.
    pdev->vendor = static_cast<u16>(id);
    pdev->device = static_cast<u16>(id >> 16);
    u32 class_rev = PciRead32(bus_nr, devfn, pci_cfg_class_revision);
    // The low byte is the revision and the upper three are the class: 0x03000001 gives revision 1
    // and class 0x030000.
    pdev->revision = static_cast<u8>(class_rev);
    pdev->class_code = class_rev >> 8;
    u8 hdr = PciRead8(bus_nr, devfn, pci_cfg_header_type);
    // The top part of this byte is the multifunction flag, so it must be masked off before the
    // type is compared.
    pdev->hdr_type = hdr & pci_header_type_mask;
    pdev->multifunction = (hdr & pci_header_multifunction) != 0;
    pdev->dma_mask = dma_mask_32;
    pdev->current_state = pci_d0;
    pdev->error_state = channel_normal;
    pdev->cfg_size = pci_cfg_space_size;

    if (pdev->hdr_type == pci_header_normal) {
        pdev->subsystem_vendor = PciRead16(bus_nr, devfn, pci_cfg_subsystem_vendor);
        pdev->subsystem_device = PciRead16(bus_nr, devfn, pci_cfg_subsystem_id);
        pdev->pin = PciRead8(bus_nr, devfn, pci_cfg_interrupt_pin);
        u8 line = PciRead8(bus_nr, devfn, pci_cfg_interrupt_line);
        // 0xff says that no line was assigned; it is stored as 0, which stands for no interrupt.
        pdev->irq = line == irq_line_unset ? 0 : line;
        // The ISA bridge's BARs belong to the firmware.
        if ((pdev->class_code >> 8) != pci_class_bridge_isa)
            pci_dev_read_bars(pdev, pci_bar_count);
    } else if (pdev->hdr_type == pci_header_bridge) {
        // A bridge header has fewer BARs. The smaller count also keeps size_rom away, because the
        // ROM register sits elsewhere in such a header.
        pci_dev_read_bars(pdev, pci_bridge_bar_count);
        attach_secondary_bus(pdev);
    }
    // Both pin and capability offsets have to be in the record before any driver enables the
    // device, since enable_with reads them.
    read_capabilities(pdev);

    pdev->dev.bus = &pci_bus_type;
    pdev->dev.dma_mask = &pdev->dma_mask;
    pdev->dev.coherent_dma_mask = dma_mask_32;
    pdev->dev.release = pci_dev_release_nop;
    if (bus->self)
        pdev->dev.parent = &bus->self->dev;
    // Linked last, so walks and lookups over the bus find only finished records.
    list_add_tail(&pdev->bus_link, &bus->devices);
    return pdev;
}

void pci_dev_read_bars(zuv_pci_dev* pdev, u32 count)
{
    if (count > pci_bar_count)
        count = pci_bar_count;
    // Decoding stays off while a BAR holds the sizing pattern, and nothing
    // may run that would touch the device meanwhile.
    irq_lock_guard irqs_off;
    // Kept whole, so that the final write puts back exactly the decoding that the firmware or a
    // driver had set.
    u16 command = read_command(pdev);
    write_command(pdev, command & ~(pci_command_io | pci_command_memory));
    for (u32 i = 0; i < count; i++)
        i += size_bar(pdev, i, count);
    // Only a full set of BARs means a normal header, where pci_cfg_rom is the ROM register.
    if (count == pci_bar_count)
        size_rom(pdev);
    write_command(pdev, command);
}

zuv_pci_dev* pci_dev_next(const zuv_pci_dev* from)
{
    u32 next_bus = 0;
    if (from) {
        // The walk goes by bus number, and within a bus in the order the records were added. The
        // position lives in the record itself, so a loop may bind or unbind devices as it goes.
        const zuv_pci_bus* bus = from->bus;
        if (from->bus_link.next != &bus->devices)
            return container_of(from->bus_link.next, &zuv_pci_dev::bus_link);
        // The unsigned 1 makes the sum wider than the 8-bit bus number: after bus 255 comes 256,
        // which ends the walk instead of starting over at 0.
        next_bus = bus->number + 1u;
    }
    for (u32 b = next_bus; b < bus_count; b++) {
        if (bus_table[b])
            if (zuv_pci_dev* first = list_first_entry_or_null(&bus_table[b]->devices, &zuv_pci_dev::bus_link))
                return first;
    }
    return nullptr;
}

zuv_pci_dev* pci_dev_lookup(u32 bus_nr, u32 devfn)
{
    // Finds only what is already recorded; unlike zuv_pci_dev_create it never touches the
    // hardware.
    zuv_pci_bus* bus = zuv_pci_bus_lookup(bus_nr);
    if (!bus)
        return nullptr;
    for (list_head* l = bus->devices.next; l != &bus->devices; l = l->next) {
        zuv_pci_dev* pdev = container_of(l, &zuv_pci_dev::bus_link);
        if (pdev->devfn == devfn)
            return pdev;
    }
    return nullptr;
}

zuv_pci_dev* pci_dev_get_by_slot(u32 domain, u32 bus, u32 devfn)
{
    // Creating a known device gives the record it already has.
    return domain == 0 ? zuv_pci_dev_create(bus, devfn) : nullptr;
}

zuv_pci_dev* pci_dev_find_by_id(u32 vendor, u32 device, zuv_pci_dev* from)
{
    // The search starts after from, so passing the previous result gives the next match and null
    // starts at the beginning.
    for (zuv_pci_dev* pdev = pci_dev_next(from); pdev; pdev = pci_dev_next(pdev)) {
        if ((vendor == pci_any_id || vendor == pdev->vendor) && (device == pci_any_id || device == pdev->device))
            return pdev;
    }
    return nullptr;
}

zuv_pci_dev* pci_dev_find_first(u32 vendor, u32 device) { return pci_dev_find_by_id(vendor, device, nullptr); }

zuv_pci_dev* pci_dev_find_by_class(u32 class_code, zuv_pci_dev* from)
{
    for (zuv_pci_dev* pdev = pci_dev_next(from); pdev; pdev = pci_dev_next(pdev))
        if (pdev->class_code == class_code)
            return pdev;
    return nullptr;
}

const pci_id_row* pci_id_table_match(const pci_id_row* table, const zuv_pci_dev* pdev)
{
    if (!table)
        return nullptr;
    auto matches = [](u32 want, u32 have) { return want == pci_any_id || want == have; };
    // The table ends at a row whose vendor, subvendor and class_mask are all 0, so a row that
    // matches by class alone still counts as an entry.
    for (const pci_id_row* row = table; row->vendor || row->subvendor || row->class_mask; row++) {
        // Only class bits inside the mask have to agree: class 0x030000 with mask 0xff0000 accepts
        // 0x038000. A mask of 0 accepts any class. Rows are tried in order, so specific ones must
        // come before general ones.
        if (matches(row->vendor, pdev->vendor) && matches(row->device, pdev->device) &&
            matches(row->subvendor, pdev->subsystem_vendor) && matches(row->subdevice, pdev->subsystem_device) &&
            ((row->class_code ^ pdev->class_code) & row->class_mask) == 0)
            return row;
    }
    return nullptr;
}

int pci_any_device_matches(const pci_id_row* table)
{
    for (zuv_pci_dev* pdev = pci_dev_next(nullptr); pdev; pdev = pci_dev_next(pdev))
        if (pci_id_table_match(table, pdev))
            return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Configuration access.

int pci_bus_config_read(zuv_pci_bus* bus, u32 devfn, int where, int size, u32* value)
{
    // Any size other than 1 or 2 is treated as a 4-byte access.
    u32 width = access_width(size);
    // A rejected read still stores all ones, the same as a missing device would give, so the
    // narrower wrappers always have a defined value to cut down.
    if (!register_in_space(where, width)) {
        *value = 0xffffffffu;
        return pci_result_bad_register;
    }
    u32 reg = static_cast<u32>(where);
    if (width == 1)
        *value = PciRead8(bus->number, devfn, reg);
    else if (width == 2)
        *value = PciRead16(bus->number, devfn, reg);
    else
        *value = PciRead32(bus->number, devfn, reg);
    return 0;
}

int pci_bus_config_write(zuv_pci_bus* bus, u32 devfn, int where, int size, u32 value)
{
    u32 width = access_width(size);
    if (!register_in_space(where, width))
        return pci_result_bad_register;
    u32 reg = static_cast<u32>(where);
    if (width == 1)
        PciWrite8(bus->number, devfn, reg, static_cast<u8>(value));
    else if (width == 2)
        PciWrite16(bus->number, devfn, reg, static_cast<u16>(value));
    else
        PciWrite32(bus->number, devfn, reg, value);
    return 0;
}

int pci_host_config_read(zuv_pci_bus* bus, u32 devfn, int where, int size, u32* value)
{
    // host_config_ops points here, so accesses made through a bus's ops take the same path and
    // checks as direct calls.
    return pci_bus_config_read(bus, devfn, where, size, value);
}

int pci_host_config_write(zuv_pci_bus* bus, u32 devfn, int where, int size, u32 value)
{
    return pci_bus_config_write(bus, devfn, where, size, value);
}

int pci_bus_read_u8(zuv_pci_bus* bus, u32 devfn, int where, u8* value)
{
    u32 v;
    // v is set on failure too, so the caller sees 0xff along with the error.
    int r = pci_bus_config_read(bus, devfn, where, 1, &v);
    *value = static_cast<u8>(v);
    return r;
}

int pci_bus_read_u16(zuv_pci_bus* bus, u32 devfn, int where, u16* value)
{
    u32 v;
    int r = pci_bus_config_read(bus, devfn, where, 2, &v);
    *value = static_cast<u16>(v);
    return r;
}

int pci_bus_read_u32(zuv_pci_bus* bus, u32 devfn, int where, u32* value)
{
    return pci_bus_config_read(bus, devfn, where, 4, value);
}

int pci_bus_write_u8(zuv_pci_bus* bus, u32 devfn, int where, u8 value)
{
    return pci_bus_config_write(bus, devfn, where, 1, value);
}

int pci_bus_write_u16(zuv_pci_bus* bus, u32 devfn, int where, u16 value)
{
    return pci_bus_config_write(bus, devfn, where, 2, value);
}

int pci_bus_write_u32(zuv_pci_bus* bus, u32 devfn, int where, u32 value)
{
    return pci_bus_config_write(bus, devfn, where, 4, value);
}

int pci_cfg_read_u8(const zuv_pci_dev* pdev, int where, u8* value)
{
    return pci_bus_read_u8(pdev->bus, pdev->devfn, where, value);
}

int pci_cfg_read_u16(const zuv_pci_dev* pdev, int where, u16* value)
{
    return pci_bus_read_u16(pdev->bus, pdev->devfn, where, value);
}

int pci_cfg_read_u32(const zuv_pci_dev* pdev, int where, u32* value)
{
    return pci_bus_read_u32(pdev->bus, pdev->devfn, where, value);
}

int pci_cfg_write_u8(const zuv_pci_dev* pdev, int where, u8 value)
{
    return pci_bus_write_u8(pdev->bus, pdev->devfn, where, value);
}

int pci_cfg_write_u16(const zuv_pci_dev* pdev, int where, u16 value)
{
    return pci_bus_write_u16(pdev->bus, pdev->devfn, where, value);
}

int pci_cfg_write_u32(const zuv_pci_dev* pdev, int where, u32 value)
{
    return pci_bus_write_u32(pdev->bus, pdev->devfn, where, value);
}

u8 pci_find_capability_raw(u32 bus, u32 devfn, u8 id)
{
    // Without this status bit the pointer register has no meaning and must not be followed.
    if (!(PciRead16(bus, devfn, pci_cfg_status) & pci_status_cap_list))
        return 0;
    u8 pos = PciRead8(bus, devfn, pci_cfg_cap_ptr);
    // Capabilities lie above the 64-byte standard header, so a smaller pointer ends the search. It
    // also leaves 0 free to mean not found.
    if (pos < first_capability)
        return 0;
    // The 192 bytes from 0x40 up hold 48 aligned 4-byte positions, so a list without repeats
    // always fits within the limit.
    for (u32 step = 0; step < capability_walk_limit; step++) {
        // The low two bits are reserved and not part of the offset: 0x43 is read as 0x40.
        pos &= static_cast<u8>(~3u);
        u8 here = PciRead8(bus, devfn, pos);
        if (here == capability_absent)
            return 0;
        if (here == id)
            return pos;
        // Each capability starts with its id, followed by the offset of the next one.
        pos = PciRead8(bus, devfn, pos + pci_cap_next);
        if (pos < first_capability)
            return 0;
    }
    return 0;
}

u8 pci_find_capability(const zuv_pci_dev* pdev, u8 id)
{
    return pci_find_capability_raw(bus_number(pdev), pdev->devfn, id);
}

u8 pci_bus_find_capability(const zuv_pci_bus* bus, u32 devfn, u8 id)
{
    return pci_find_capability_raw(bus->number, devfn, id);
}

// ---------------------------------------------------------------------------
// Drivers.

int zuv_pci_driver_register(zuv_pci_driver* drv)
{
    if (!drv->driver.name)
        drv->driver.name = drv->name;
    if (!drv->driver.bus)
        drv->driver.bus = &pci_bus_type;

    // An address of 0 switches the rule off, and so does a framebuffer that lies in no matching
    // device; every match is then probed.
    u32 fb_phys = kd_boot_framebuffer_phys();
    // Settled before the loop, since boot_display skips bound devices and would overlook the
    // display once it has been probed.
    zuv_pci_dev* boot = fb_phys ? boot_display(drv, fb_phys) : nullptr;

    for (zuv_pci_dev* pdev = pci_dev_next(nullptr); pdev; pdev = pci_dev_next(pdev)) {
        if (pdev->driver)
            continue;
        const pci_id_row* id = pci_id_table_match(drv->id_table, pdev);
        if (!id)
            continue;
        if (boot && pdev != boot) {
            zuv_printk(KERN_INFO "zuv515: %s: %s is not the boot display, skipped\n", drv->name, pci_name(pdev));
            continue;
        }
        // Bound before the probe, so that probe code already finds its driver in the record; a
        // failure takes this back through unbind.
        bind(pdev, drv);
        int err = drv->probe ? drv->probe(pdev, id) : 0;
        if (err) {
            zuv_printk(KERN_ERR "zuv515: %s probe of %s failed: %d\n", drv->name, pci_name(pdev), err);
            unbind(pdev);
        }
    }
    // Success means that the driver is registered. A failed probe is only logged, and finding no
    // device is not an error.
    return 0;
}

void zuv_pci_driver_unregister(zuv_pci_driver* drv)
{
    for (zuv_pci_dev* pdev = pci_dev_next(nullptr); pdev; pdev = pci_dev_next(pdev)) {
        if (pdev->driver != drv)
            continue;
        // The remove hook runs while driver data and managed resources still exist; unbind drops
        // both right after.
        if (drv->remove)
            drv->remove(pdev);
        unbind(pdev);
    }
}

// ---------------------------------------------------------------------------
// Device state.

int pci_dev_enable_decode(zuv_pci_dev* pdev)
{
    u16 set = 0;
    for (u32 i = 0; i < pci_bar_count; i++) {
        u32 flags = pdev->resource[i].flags;
        // Checked before the command register is touched, so a refused device keeps its old state
        // and its enable count.
        if (flags & ioresource_disabled) {
            dev_print_err(&pdev->dev, "BAR%d is above 4 GB; Quarnevel cannot map it (no PAE)\n", static_cast<int>(i));
            return -EIO;
        }
        // Only the kinds of decoding the BARs need are switched on. A BAR that was never sized has
        // no flags and adds nothing.
        if (flags & ioresource_mem)
            set |= pci_command_memory;
        if (flags & ioresource_io)
            set |= pci_command_io;
    }
    return enable_with(pdev, set);
}

int pci_dev_enable(zuv_pci_dev* pdev) { return pci_dev_enable_decode(pdev); }

// Turns on memory decoding whatever the BARs look like, without the check for addresses above 4
// GB.
int pci_dev_enable_memory(zuv_pci_dev* pdev) { return enable_with(pdev, pci_command_memory); }

void pci_dev_disable(zuv_pci_dev* pdev)
{
    irq_lock_guard irqs_off;
    // Only the count goes down, and never below 0; decoding and bus mastering stay as they are.
    if (pdev->enable_cnt)
        pdev->enable_cnt--;
}

void pci_dev_enable_bus_master(zuv_pci_dev* pdev)
{
    write_command(pdev, read_command(pdev) | pci_command_master);
    // The flag mirrors the command bit, so both must change together.
    pdev->is_busmaster = 1;
}

void pci_dev_clear_bus_master(zuv_pci_dev* pdev)
{
    write_command(pdev, read_command(pdev) & ~pci_command_master);
    pdev->is_busmaster = 0;
}

int pci_dev_record_power_state(zuv_pci_dev* pdev, u32 state)
{
    // Notes the state in the record; the device's power registers are not written.
    pdev->current_state = state;
    return 0;
}

int pci_dev_save_state(zuv_pci_dev* pdev)
{
    for (u32 i = 0; i < pci_header_words; i++)
        pci_cfg_read_u32(pdev, static_cast<int>(4 * i), &pdev->saved_config_space[i]);
    // For a device without the capability these reads store 0, and the matching writes on restore
    // do nothing.
    for (u32 i = 0; i < pcie_saved_reg_count; i++)
        pcie_cap_read_u16(pdev, static_cast<int>(saved_pcie_regs[i]), &pdev->saved_pcie[i]);
    pdev->state_saved = 1;
    return 0;
}

// Top down, so that the command register comes back after the BARs it
// decodes.
void pci_dev_restore_state(zuv_pci_dev* pdev)
{
    // A saved state is good for one restore, since the flag is cleared at the end. This keeps an
    // outdated state from being written back later.
    if (!pdev->state_saved)
        return;
    for (u32 i = 0; i < pcie_saved_reg_count; i++)
        pcie_cap_write_u16(pdev, static_cast<int>(saved_pcie_regs[i]), pdev->saved_pcie[i]);
    // Runs from the last word down to word 0. The BARs start at word 4 and the command register is
    // in word 1, so decoding returns after the addresses are right.
    for (u32 i = pci_header_words; i-- > 0;) {
        u32 now;
        pci_cfg_read_u32(pdev, static_cast<int>(4 * i), &now);
        // Registers that already hold the saved value are left alone, which avoids needless writes
        // with side effects.
        if (now != pdev->saved_config_space[i])
            pci_cfg_write_u32(pdev, static_cast<int>(4 * i), pdev->saved_config_space[i]);
    }
    pdev->state_saved = 0;
}

pci_saved_state* pci_saved_state_store(zuv_pci_dev* pdev)
{
    if (!pdev->state_saved)
        return nullptr;
    // The copy belongs to the caller, who hands it to pci_saved_state_load_free or frees it. The
    // device's own saved state remains valid.
    auto* copy = static_cast<pci_saved_state*>(kmalloc(sizeof(pci_saved_state), ALLOC_KERNEL));
    if (!copy)
        return nullptr;
    memcpy(copy->config_space, pdev->saved_config_space, sizeof copy->config_space);
    memcpy(copy->pcie, pdev->saved_pcie, sizeof copy->pcie);
    return copy;
}

int pci_saved_state_load(zuv_pci_dev* pdev, const pci_saved_state* state)
{
    // A null state counts as success and leaves whatever the record holds.
    if (!state)
        return 0;
    memcpy(pdev->saved_config_space, state->config_space, sizeof pdev->saved_config_space);
    memcpy(pdev->saved_pcie, state->pcie, sizeof pdev->saved_pcie);
    // Loading writes nothing to the device; it only makes the next pci_dev_restore_state use these
    // values.
    pdev->state_saved = 1;
    return 0;
}

int pci_saved_state_load_free(zuv_pci_dev* pdev, pci_saved_state** state)
{
    int r = pci_saved_state_load(pdev, *state);
    // The contents were copied into the record, so the caller's copy can go, and its pointer is
    // cleared to prevent a second use.
    kfree(*state);
    *state = nullptr;
    return r;
}

int pci_dev_present(const zuv_pci_dev* pdev)
{
    return PciRead16(bus_number(pdev), pdev->devfn, pci_cfg_vendor_id) != no_vendor ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The PCI Express capability.

int pcie_cap_read_u16(const zuv_pci_dev* pdev, int pos, u16* value) { return pcie_cap_read(pdev, pos, value); }
int pcie_cap_read_u32(const zuv_pci_dev* pdev, int pos, u32* value) { return pcie_cap_read(pdev, pos, value); }
int pcie_cap_write_u16(const zuv_pci_dev* pdev, int pos, u16 value) { return pcie_cap_write(pdev, pos, value); }
int pcie_cap_write_u32(const zuv_pci_dev* pdev, int pos, u32 value) { return pcie_cap_write(pdev, pos, value); }

int pcie_cap_update_u16(const zuv_pci_dev* pdev, int pos, u16 clear, u16 set)
{
    return pcie_cap_update(pdev, pos, clear, set);
}

int pcie_cap_update_u32(const zuv_pci_dev* pdev, int pos, u32 clear, u32 set)
{
    return pcie_cap_update(pdev, pos, clear, set);
}

u32 pcie_max_payload(const zuv_pci_dev* pdev)
{
    // A field of 2 means 128 << 2, or 512 bytes.
    return pcie_size_unit << ((pcie_devctl(pdev) & pcie_devctl_payload) >> pcie_devctl_payload_shift);
}

u32 pcie_read_request_size(const zuv_pci_dev* pdev)
{
    return pcie_size_unit << ((pcie_devctl(pdev) & pcie_devctl_readrq) >> pcie_devctl_readrq_shift);
}

int pcie_set_read_request_size(const zuv_pci_dev* pdev, u32 size)
{
    // Accepts the powers of two from 128 to 4096; the lower bound also keeps 0 away from
    // __builtin_ctz, whose result for it is undefined.
    if (size < pcie_size_unit || size > pcie_read_request_max || (size & (size - 1)))
        return -EINVAL;
    // The field is the power of two above 128: 512 is 2 to the 9th, and 9 - 7 gives 2.
    u32 field = static_cast<u32>(__builtin_ctz(size)) - pcie_size_unit_log2;
    return pcie_cap_update_u16(pdev, pcie_reg_devctl, pcie_devctl_readrq,
                               static_cast<u16>(field << pcie_devctl_readrq_shift));
}

u8 pcie_link_speed_cap(const zuv_pci_dev* pdev)
{
    u32 cap2;
    pcie_cap_read_u32(pdev, pcie_reg_lnkcap2, &cap2);
    // A value of 0 means that the register is missing or empty, as with a version-1 capability,
    // and the older speed field is used instead.
    if (cap2) {
        for (const speed_bit& s : lnkcap2_speeds)
            if (cap2 & s.bit)
                return s.speed;
        return pci_speed_unknown;
    }
    u32 cap;
    pcie_cap_read_u32(pdev, pcie_reg_lnkcap, &cap);
    return link_speed_code(cap & pcie_lnk_speed);
}

u8 pcie_link_width_cap(const zuv_pci_dev* pdev)
{
    u32 cap;
    pcie_cap_read_u32(pdev, pcie_reg_lnkcap, &cap);
    // A register of 0 means that it could not be read or is absent, which is reported as unknown
    // rather than as width 0.
    return cap ? static_cast<u8>((cap & pcie_lnk_width) >> pcie_lnk_width_shift) : pcie_width_unknown;
}

u32 pcie_link_bandwidth(zuv_pci_dev* pdev, zuv_pci_dev** limiting, u8* speed, u8* width)
{
    if (limiting)
        *limiting = nullptr;
    if (speed)
        *speed = pci_speed_unknown;
    if (width)
        *width = pcie_width_unknown;
    u32 smallest = 0;
    // Walks from the device up through the bridges, since the slowest link on the way limits the
    // whole path. It stops at the first device without the capability.
    for (zuv_pci_dev* d = pdev; d && d->pcie_cap;) {
        u16 status;
        pcie_cap_read_u16(d, pcie_reg_lnksta, &status);
        u32 speed_field = status & pcie_lnk_speed;
        if (speed_field < sizeof link_speed_codes) {
            u8 link_speed = link_speed_code(speed_field);
            u8 link_width = static_cast<u8>((status & pcie_lnk_width) >> pcie_lnk_width_shift);
            // The rate per lane times the lanes: four lanes at 8 GT/s give 4 * 7876 = 31504 Mb/s,
            // a little less than sixteen at 2.5 GT/s with 32000.
            u32 bandwidth = link_width * lane_rate(link_speed);
            // Links with an unknown speed or no lanes give 0 and are passed over. On a tie the
            // device nearer the start stays, because the comparison is strict.
            if (bandwidth && (!smallest || bandwidth < smallest)) {
                smallest = bandwidth;
                if (limiting)
                    *limiting = d;
                if (speed)
                    *speed = link_speed;
                if (width)
                    *width = link_width;
            }
        }
        const zuv_pci_bus* bus = d->bus;
        // A bus without a parent or a bridge is the top of the tree.
        if (!bus->parent || !bus->self)
            break;
        d = bus->self;
    }
    return smallest;
}

// ---------------------------------------------------------------------------
// Resources.

io_resource iomem_resource = {0, 0xffffffffu, "PCI mem", ioresource_mem, 0, nullptr, nullptr, nullptr};

int resource_attach(io_resource* parent, io_resource* res)
{
    // Only the parent pointer is recorded; no overlap with other resources is looked for.
    res->parent = parent;
    return 0;
}

int resource_detach(io_resource* res)
{
    res->parent = nullptr;
    return 0;
}

io_resource* io_resource_request(io_resource* parent, u32 start, u32 length, const char* name, u32 flags)
{
    (void)parent;
    // Written without adding start and length, which could wrap. Start 0xfffff000 with length
    // 0x1000 is accepted and ends at 0xffffffff; one byte more is refused.
    if (length == 0 || length - 1 > 0xffffffffu - start)
        return nullptr;
    auto* res = static_cast<io_resource*>(kzalloc(sizeof(io_resource), ALLOC_KERNEL));
    if (!res)
        return nullptr;
    res->start = start;
    res->end = start + (length - 1);
    // Only the pointer is kept, so the name has to outlive the resource.
    res->name = name;
    res->flags = flags;
    return res;
}

io_resource* devm_io_resource_request(zuv_device* dev, io_resource* parent, u32 start, u32 length, const char* name)
{
    if (length == 0 || length - 1 > 0xffffffffu - start)
        return nullptr;
    // Lives until the device's managed resources are released, as unbind does, so the caller does
    // not free it.
    auto* res = static_cast<io_resource*>(devm_memory_zalloc(dev, sizeof(io_resource), ALLOC_KERNEL));
    if (!res)
        return nullptr;
    res->start = start;
    res->end = start + (length - 1);
    res->name = name;
    // The flags come from the parent, so a request under an I/O parent is marked as I/O; without
    // one it is taken for memory.
    res->flags = parent ? parent->flags : ioresource_mem;
    res->parent = parent;
    return res;
}

int pci_bus_resource_alloc(zuv_pci_bus*, io_resource*, u32, u32, u32, u32) { return -EBUSY; }

void resource_to_bus_region(const zuv_pci_bus*, pci_bus_region* region, const io_resource* res)
{
    // Bus addresses equal physical ones here, so the range carries over unchanged.
    region->start = res->start;
    region->end = res->end;
}

// ---------------------------------------------------------------------------
// Mappings.

void* pci_bar_map_range(zuv_pci_dev* pdev, u32 bar, u32 offset, u32 max_len)
{
    if (bar >= pci_resource_count)
        return nullptr;
    const io_resource& r = pdev->resource[bar];
    // A disabled BAR's start holds only the low half of its address.
    if (r.end == 0 || r.start == 0 || (r.flags & (ioresource_io | ioresource_disabled)))
        return nullptr;
    // Kept in 64 bits, so that the subtraction below stays exact. The offset must lie inside the
    // BAR, which leaves at least one byte to map.
    u64 size = pci_resource_len(pdev, bar);
    if (size <= offset)
        return nullptr;
    u64 len = size - offset;
    // A max_len of 0 means up to the end: a BAR of 0x4000 bytes at offset 0x1000 maps 0x3000.
    if (max_len && max_len < len)
        len = max_len;
    return ioremap_uncached(r.start + offset, static_cast<usize>(len));
}

void* pci_bar_map(zuv_pci_dev* pdev, u32 bar, u32 max_len) { return pci_bar_map_range(pdev, bar, 0, max_len); }

void pci_dev_iounmap(zuv_pci_dev*, void* addr) { iounmap_area(addr); }

bool pci_rom_image_matches(const volatile void* image, usize size, u16 vendor, u16 device)
{
    if (size < rom_pcir_offset + 2)
        return false;
    u32 p = image_read(image, rom_pcir_offset, 2);
    // The offset comes from the image itself, so it is tested against the size before use.
    // Checking p > size first keeps size - p from wrapping.
    if (p > size || pcir_checked_bytes > size - p)
        return false;
    return image_read(image, p, 4) == pcir_signature && image_read(image, p + pcir_vendor, 2) == vendor &&
           image_read(image, p + pcir_device, 2) == device;
}

void* pci_rom_map(zuv_pci_dev* pdev, usize* size)
{
    *size = 0;
    // The shadow copy is tried first, since reading it needs no change to the device. It counts
    // only if its ids match this device, because it may belong to another display.
    void* shadow = ioremap_uncached(video_shadow_phys, video_shadow_size);
    if (shadow) {
        if (rom_image_valid(shadow, video_shadow_size, pdev)) {
            *size = image_read(shadow, rom_size_units, 1) * rom_unit;
            return shadow;
        }
        // Shadow memory without a matching image is unmapped before the ROM itself is tried.
        iounmap_area(shadow);
    }

    const io_resource& rom = pdev->resource[pci_rom_resource];
    if (!(rom.flags & ioresource_mem) || rom.start == 0)
        return nullptr;
    // The ROM answers only with this bit set, and it has to stay set as long as the image is in
    // use; pci_rom_unmap clears it.
    PciWrite32(bus_number(pdev), pdev->devfn, pci_cfg_rom, rom.start | pci_rom_decode_enable);
    usize rom_size = static_cast<usize>(pci_resource_len(pdev, pci_rom_resource));
    void* image = ioremap_uncached(rom.start, rom_size);
    if (image && rom_image_valid(image, rom_size, pdev)) {
        *size = rom_size;
        return image;
    }
    if (image)
        iounmap_area(image);
    // Decoding goes off again whatever went wrong.
    PciWrite32(bus_number(pdev), pdev->devfn, pci_cfg_rom, rom.start);
    return nullptr;
}

void pci_rom_unmap(zuv_pci_dev* pdev, void* rom)
{
    // The mapping goes before decoding is switched off, so no address is left that reads from a
    // ROM that no longer answers. For a shadow image the register write merely repeats the
    // disabled state.
    iounmap_area(rom);
    const io_resource& r = pdev->resource[pci_rom_resource];
    if (r.flags & ioresource_mem)
        PciWrite32(bus_number(pdev), pdev->devfn, pci_cfg_rom, r.start);
}

// ---------------------------------------------------------------------------
// Fixed results.

int pci_dev_request_regions_stub(zuv_pci_dev*, const char*) { return 0; }
int pci_dev_wake_enable_stub(zuv_pci_dev*, u32, bool) { return 0; }
int pci_bus_assign_resources_stub(zuv_pci_bus*) { return 0; }
void pci_dev_release_regions_nop(zuv_pci_dev*) {}
void pci_dev_clear_mwi_nop(zuv_pci_dev*) {}
void pci_bus_rescan_nop(zuv_pci_bus*) {}
// One vector, the legacy interrupt, is what drivers are told they have.
int pci_dev_irq_vector_count_stub(zuv_pci_dev*) { return 1; }
// Refused, so that a driver stays with the legacy interrupt that enable_with has set up.
int pci_dev_msi_enable_stub(zuv_pci_dev*) { return -EINVAL; }
int pci_dev_function_reset_stub(zuv_pci_dev*) { return -ENOTTY; }
// Physical and bus addresses are the same here, as in resource_to_bus_region.
u32 pci_bus_address_of(const zuv_pci_dev*, const u32* phys) { return *phys; }
void pci_dev_ignore_hotplug(zuv_pci_dev* pdev) { pdev->hotplug_flags |= hotplug_ignored; }

}  // namespace vmod
