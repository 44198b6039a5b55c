// ACPI tables: mapping a whole table, and the VFCT search that attaches
// video BIOS images to PCI devices. Every offset, count and length read
// from a table is checked against that table's own length before use.
//
// Table bytes are read through the processor layer: a table address is the
// firmware's word, and a bad one may name device memory.
#include <vantu/acpi.h>

#include <vantu/cpu.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr char rsdp_signature[] = "RSD PTR ";
constexpr char vfct_signature[] = "VFCT";
// The XSDT field exists from this revision on.
constexpr u8 rsdp_revision_with_xsdt = 2;
constexpr u32 rsdt_entry_size = 4;
constexpr u32 xsdt_entry_size = 8;
// Enough of a listed table for its signature and length.
constexpr u32 table_peek_size = acpi_signature_len + sizeof(u32);

u32 read_u32(const volatile u8* p)
{
    u32 v;
    cpu_mmio_copy_from(&v, p, sizeof v);
    return v;
}

u64 read_u64(const volatile u8* p)
{
    u64 v;
    cpu_mmio_copy_from(&v, p, sizeof v);
    return v;
}

bool signature_is(const volatile u8* p, const char* signature, u32 len)
{
    char have[acpi_rsdp_signature_len];
    cpu_mmio_copy_from(have, p, len);
    return memcmp(have, signature, len) == 0;
}

struct root_table {
    u32 phys;
    u32 entry_size;
};

// The XSDT when the root pointer offers one below 4 GB, else the RSDT;
// phys 0 when there is neither.
root_table choose_root_table(const volatile u8* rsdp)
{
    u8 revision = cpu_mmio_read8(rsdp + acpi_rsdp_revision);
    if (revision >= rsdp_revision_with_xsdt) {
        u64 xsdt = read_u64(rsdp + acpi_rsdp_xsdt);
        if (xsdt && !(xsdt >> 32))
            return {static_cast<u32>(xsdt), xsdt_entry_size};
    }
    return {read_u32(rsdp + acpi_rsdp_rsdt), rsdt_entry_size};
}

// The address of the first table the root table lists with the VFCT
// signature, or 0.
u32 find_vfct(root_table root)
{
    u32 length = 0;
    const volatile u8* t = static_cast<const volatile u8*>(zuv_acpi_map_table(root.phys, &length));
    if (!t)
        return 0;
    // The mapping covers exactly length bytes (at least the header), so
    // every entry counted here lies inside it.
    u32 entries = (length - acpi_header_size) / root.entry_size;
    u32 found = 0;
    for (u32 i = 0; i < entries && !found; i++) {
        const volatile u8* entry = t + acpi_header_size + i * root.entry_size;
        u64 address = root.entry_size == xsdt_entry_size ? read_u64(entry) : read_u32(entry);
        // An entry above 4 GB cannot be mapped here; 0 names no table.
        if (!address || address >> 32)
            continue;
        const volatile u8* peek =
            static_cast<const volatile u8*>(ioremap_write_back(static_cast<u32>(address), table_peek_size));
        if (!peek)
            continue;
        if (signature_is(peek, vfct_signature, acpi_signature_len))
            found = static_cast<u32>(address);
        iounmap_area(peek);
    }
    iounmap_area(t);
    return found;
}

// Gives the image to the PCI device the entry names, unless it has one.
void attach_image(const acpi_vfct_image_header& h, u32 image_phys)
{
    for (zuv_pci_dev* pdev = pci_dev_next(nullptr); pdev; pdev = pci_dev_next(pdev)) {
        if (pdev->bus->number != h.bus || pci_slot(pdev->devfn) != h.device || pci_func(pdev->devfn) != h.function ||
            pdev->vendor != h.vendor || pdev->device != h.device_id || pdev->vbios_phys)
            continue;
        pdev->vbios_phys = image_phys;
        pdev->vbios_len = h.image_length;
        zuv_printk(KERN_INFO "zuv515: %s video BIOS in ACPI VFCT, %u bytes\n", pci_name(pdev), h.image_length);
    }
}

// Walks the image entries while each header and image lies inside the
// table; the first one that does not ends the walk.
void walk_vfct(const volatile u8* t, u32 phys, u32 size)
{
    constexpr u32 header = sizeof(acpi_vfct_image_header);
    if (acpi_vfct_first_entry > size || sizeof(u32) > size - acpi_vfct_first_entry)
        return;
    u32 offset = read_u32(t + acpi_vfct_first_entry);
    while (offset <= size && header <= size - offset) {
        acpi_vfct_image_header h;
        cpu_mmio_copy_from(&h, t + offset, header);
        u32 image = offset + header;
        if (h.image_length == 0 || h.image_length > size - image)
            break;
        // The whole table lies below 4 GB, so the image address fits.
        attach_image(h, phys + image);
        offset = image + h.image_length;
    }
}

}  // namespace

void* zuv_acpi_map_table(u32 phys, u32* length)
{
    const volatile u8* head = static_cast<const volatile u8*>(ioremap_write_back(phys, acpi_header_size));
    if (!head)
        return nullptr;
    u32 len = read_u32(head + acpi_header_length);
    iounmap_area(head);
    if (len < acpi_header_size || len > acpi_table_max)
        return nullptr;
    void* table = ioremap_write_back(phys, len);
    if (table && length)
        *length = len;
    return table;
}

void zuv_acpi_vfct_search()
{
    const volatile u8* rsdp = static_cast<const volatile u8*>(AcpiGetRootPtr());
    if (!rsdp || !signature_is(rsdp, rsdp_signature, acpi_rsdp_signature_len))
        return;
    root_table root = choose_root_table(rsdp);
    if (!root.phys)
        return;
    u32 vfct = find_vfct(root);
    if (!vfct)
        return;
    u32 size = 0;
    const volatile u8* t = static_cast<const volatile u8*>(zuv_acpi_map_table(vfct, &size));
    if (!t)
        return;
    walk_vfct(t, vfct, size);
    iounmap_area(t);
}

}  // namespace vmod
