/*
 * Builds ACPI tables as byte vectors and then copies them into simulated RAM. acpi_table wraps a
 * body in the common header and checksums it, and the FACP, VFCT, RSDT and XSDT all go through it.
 * acpi_install lays everything out first, because the RSDT and XSDT hold the physical addresses of
 * the other tables and the root pointer holds theirs. The root pointer is therefore written last,
 * and its address handed to the PCI object.
 */
#include "acpi.h"

#include <algorithm>

#include "machine.h"
#include "memory.h"
#include "pci.h"

#include "bytes.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

using bytes::put16;
using bytes::put32;
using bytes::put64;

// The header fields have a fixed width and no terminator, so these strings fill them exactly, with
// spaces as padding where needed. put_text gets the width explicitly and leaves the trailing NUL
// out.
constexpr char oem_id[] = "QRNVEL";       // 6 bytes
constexpr char oem_table_id[] = "QRNVPC  ";  // 8 bytes
constexpr char creator_id[] = "QSIM";     // 4 bytes
constexpr u32 oem_revision = 1;
constexpr u32 creator_revision = 1;
constexpr u8 facp_revision = 4;
constexpr u8 vfct_revision = 1;
constexpr u8 rsdt_revision = 1;
constexpr u8 xsdt_revision = 1;
constexpr u32 table_align = 16;

void put_text(std::vector<u8>& b, size_t at, const char* text, size_t n) { std::memcpy(&b[at], text, n); }

// Rounds up by integer division, so a need not be a power of two: align_up(244, 16) is 259 / 16 *
// 16 = 256.
u64 align_up(u64 v, u64 a) { return (v + a - 1) / a * a; }

// The highest run of `pages` free pages of RAM; 0 when there is none.
u64 highest_free_run(memory& mem, u32 pages)
{
    // Scans down from the top of RAM. run_end is the end of the topmost page of the current run,
    // and a page in use starts the count again. With pages = 2, the first two adjacent free pages
    // met give run_end minus two pages, the lower one's address.
    u64 run_end = 0;
    u32 run = 0;
    for (u64 p = mem.ram_bytes(); p >= page_size;) {
        p -= page_size;
        if (mem.page_in_use(static_cast<u32>(p))) {
            run = 0;
            continue;
        }
        if (run++ == 0)
            run_end = p + page_size;
        if (run == pages)
            return run_end - static_cast<u64>(pages) * page_size;
    }
    return 0;
}

}  // namespace

u8 acpi_sum(const u8* p, size_t n)
{
    u8 s = 0;
    for (size_t i = 0; i < n; i++)
        s = static_cast<u8>(s + p[i]);
    return s;
}

void acpi_fix_checksum(std::vector<u8>& table)
{
    if (table.size() < acpi_header_size)
        return;
    // The old checksum must not count in the new sum, so it is cleared first. If the other bytes
    // sum to 0x34, the byte becomes 0xcc and the total wraps to 0.
    table[acpi_hdr::checksum] = 0;
    table[acpi_hdr::checksum] = static_cast<u8>(-acpi_sum(table.data(), table.size()));
}

std::vector<u8> acpi_table(const std::string& signature, u8 revision, const std::vector<u8>& body)
{
    if (signature.size() != 4)
        throw std::invalid_argument("an ACPI signature has 4 characters");
    std::vector<u8> t(acpi_header_size + body.size());
    std::copy(body.begin(), body.end(), t.begin() + acpi_header_size);
    put_text(t, acpi_hdr::signature, signature.data(), 4);
    put32(t, acpi_hdr::length, static_cast<u32>(t.size()));
    t[acpi_hdr::revision] = revision;
    put_text(t, acpi_hdr::oem_id, oem_id, 6);
    put_text(t, acpi_hdr::oem_table_id, oem_table_id, 8);
    put32(t, acpi_hdr::oem_revision, oem_revision);
    put_text(t, acpi_hdr::creator_id, creator_id, 4);
    put32(t, acpi_hdr::creator_revision, creator_revision);
    // Comes after the last field is set, since the sum covers the header as well as the body.
    // Whoever changes a byte of the finished table has to call it again.
    acpi_fix_checksum(t);
    return t;
}

// No power management to describe: every block address stays 0.
std::vector<u8> acpi_facp() { return acpi_table("FACP", facp_revision, std::vector<u8>(acpi_facp_size - acpi_header_size)); }

std::vector<u8> acpi_vfct(const std::vector<vfct_image>& images, std::optional<u32> first_entry)
{
    std::vector<u8> body(vfct_fixed_size - acpi_header_size);
    // The field constants count from the start of the table while body starts after the header, so
    // offset 52 is written at 52 - 36 = 16.
    put32(body, vfct_first_entry_field - acpi_header_size, first_entry.value_or(vfct_fixed_size));
    for (auto& img : images) {
        std::vector<u8> e(vfct_entry_header_size);
        put32(e, 0, img.bus);
        put32(e, 4, img.device);
        put32(e, 8, img.function);
        put16(e, 12, img.vendor);
        put16(e, 14, img.device_id);
        put16(e, 16, img.subsystem_vendor);
        put16(e, 18, img.subsystem_id);
        put32(e, 20, img.revision);
        // An overridden length changes only this field. The whole image is still appended, and the
        // next entry follows its real bytes.
        put32(e, 24, img.image_length.value_or(static_cast<u32>(img.image.size())));
        body.insert(body.end(), e.begin(), e.end());
        body.insert(body.end(), img.image.begin(), img.image.end());
    }
    return acpi_table("VFCT", vfct_revision, body);
}

acpi_tables acpi_default_tables(machine& m)
{
    acpi_tables t;
    t.tables.push_back(acpi_facp());
    const machine_config& cfg = m.config();
    if (!cfg.vfct_image.empty()) {
        vfct_image img;
        // devfn packs the device into the upper five bits and the function into the lower three:
        // 0x0a is device 1, function 2.
        img.device = cfg.vfct_devfn >> 3;
        img.function = cfg.vfct_devfn & 7;
        // Without a function at that address the ids stay 0, but the image still gets its table.
        if (pci_function* f = m.pci().find(0, cfg.vfct_devfn)) {
            img.vendor = f->vendor_id();
            img.device_id = f->device_id();
            img.subsystem_vendor = f->subsystem_vendor();
            img.subsystem_id = f->subsystem_id();
            img.revision = f->revision();
        }
        img.image = cfg.vfct_image;
        t.tables.push_back(acpi_vfct({img}));
    }
    return t;
}

acpi_placement acpi_install(machine& m, const acpi_tables& t)
{
    memory& mem = m.mem();
    u32 n = static_cast<u32>(t.tables.size());

    // Layout: the tables, then the RSDT and the XSDT.
    acpi_placement at;
    // Offsets are relative to a region not yet chosen, as its size must be known first. For a
    // single 244-byte FACP, the RSDT (40 bytes) goes to 256, the XSDT (44 bytes) to 304, and the
    // total is 352.
    u64 off = 0;
    std::vector<u64> offsets;
    for (auto& tab : t.tables) {
        offsets.push_back(off);
        off = align_up(off + tab.size(), table_align);
    }
    u64 rsdt_off = off;
    if (t.rsdt)
        off = align_up(off + acpi_header_size + 4ull * n, table_align);
    u64 xsdt_off = off;
    if (t.xsdt)
        off = align_up(off + acpi_header_size + 8ull * n, table_align);

    // At least one byte is asked for, so an empty layout still gets a page; a search for 0 pages
    // would find nothing and throw.
    u32 pages = static_cast<u32>(align_up(std::max<u64>(off, 1), page_size) / page_size);
    u64 region = highest_free_run(mem, pages);
    if (!region)
        throw std::runtime_error("no RAM left for the ACPI tables");
    mem.reserve_phys(region, static_cast<u64>(pages) * page_size);
    // Clears the padding between tables and the rest of the last page.
    std::memset(mem.ram(region), 0, static_cast<size_t>(pages) * page_size);

    for (u32 i = 0; i < n; i++) {
        at.tables.push_back(region + offsets[i]);
        std::memcpy(mem.ram(region + offsets[i]), t.tables[i].data(), t.tables[i].size());
    }
    if (t.rsdt) {
        std::vector<u8> body(4ull * n);
        for (u32 i = 0; i < n; i++)
            put32(body, 4ull * i, static_cast<u32>(at.tables[i]));
        std::vector<u8> rsdt = acpi_table("RSDT", rsdt_revision, body);
        at.rsdt = region + rsdt_off;
        std::memcpy(mem.ram(at.rsdt), rsdt.data(), rsdt.size());
    }
    if (t.xsdt) {
        std::vector<u8> body(8ull * n);
        for (u32 i = 0; i < n; i++)
            put64(body, 8ull * i, at.tables[i]);
        std::vector<u8> xsdt = acpi_table("XSDT", xsdt_revision, body);
        at.xsdt = region + xsdt_off;
        std::memcpy(mem.ram(at.xsdt), xsdt.data(), xsdt.size());
    }

    // The root pointer. The XSDT field exists from revision 2 on.
    std::vector<u8> rsdp(acpi_rsdp_size);
    put_text(rsdp, acpi_rsdp::signature, "RSD PTR ", 8);
    put_text(rsdp, acpi_rsdp::oem_id, oem_id, 6);
    rsdp[acpi_rsdp::revision] = t.revision;
    put32(rsdp, acpi_rsdp::rsdt, static_cast<u32>(at.rsdt));
    // The first checksum covers bytes 0 to 19, so the revision and the RSDT address must be in
    // place by now. The fields written below lie past byte 19 and leave it valid.
    rsdp[acpi_rsdp::checksum] = static_cast<u8>(-acpi_sum(rsdp.data(), acpi_rsdp_v1_size));
    u32 rsdp_bytes = acpi_rsdp_v1_size;
    if (t.revision >= 2) {
        put32(rsdp, acpi_rsdp::length, acpi_rsdp_size);
        // An override changes only the pointer; the real XSDT stays where it was placed and
        // at.xsdt still reports it.
        put64(rsdp, acpi_rsdp::xsdt, t.xsdt_address.value_or(at.xsdt));
        // Covers all 36 bytes, the first checksum included, so it has to be computed last.
        rsdp[acpi_rsdp::ext_checksum] = static_cast<u8>(-acpi_sum(rsdp.data(), acpi_rsdp_size));
        rsdp_bytes = acpi_rsdp_size;
    }
    at.rsdp = acpi_rsdp_phys;
    mem.reserve_phys(at.rsdp, acpi_rsdp_size);
    std::memset(mem.ram(at.rsdp), 0, acpi_rsdp_size);
    // Below revision 2 only 20 bytes are copied, and the other 16 stay zero from the memset.
    std::memcpy(mem.ram(at.rsdp), rsdp.data(), rsdp_bytes);
    m.pci().set_acpi_root(kernel_base + static_cast<u32>(at.rsdp));
    return at;
}

}  // namespace sim
