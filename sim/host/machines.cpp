// The standard PCI functions of the PCs the machine files describe, and the
// stolen-memory registers of each Intel graphics generation.
#include "machines.h"

#include "pci.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

// ---------------------------------------------------------------------------
// How each Intel graphics generation describes its stolen memory. The GMCH
// control word at 0x50 of the display function carries the size, the base
// sits at 0x5C, or at 0xC0 on the newest parts.

enum class stolen_layout {
    gms8_dsm,        // size field bits 8-15 (32 MB units, 4 MB steps from 0xF0); base at 0xC0
    gms8_bdsm,       // the same size field; base at 0x5C
    gms8_32m_bdsm,   // bits 8-15 in 32 MB units; base at 0x5C
    gms5_32m_bdsm,   // bits 3-7 in 32 MB units; base at 0x5C
    gms5_steps_bdsm, // bits 3-7: 32 MB units up to 0x10, then 4 MB steps; base at 0x5C
    host52_bdsm,     // host bridge word 0x52 bits 4-7, a size code; base at 0x5C
    host52_small     // host bridge word 0x52 bits 4-6 (I830); it ends at DRB 0x63 of the host bridge
};

struct stolen_family {
    u16 id;
    u16 mask;
    stolen_layout layout;
    u16 gmch_ctrl;  // what the firmware leaves in the other GMCH control fields
};

constexpr u16 g4x_ggms_2mb = 0x3 << 8;          // GTT stolen size of the host bridge word
constexpr u16 i830_gmch_enabled = 1u << 2;      // I830: the graphics device (and its GTT) enabled

constexpr u16 ggms_8mb = 3 << gmch_ggms_shift;  // GTT stolen size of the gen8+ word
constexpr u16 gen6_ggms_2mb = 2 << 8;           // GTT stolen size of the gen6/7 word
constexpr u16 chv_ggms_4mb = 2 << 8;            // CHERRYVIEW: the same field, 1 MB << GGMS

// First matching row wins: exact ids before the prefixes they share.
constexpr stolen_family stolen_families[] = {
    {0x2e00, 0xff00, stolen_layout::host52_bdsm, g4x_ggms_2mb},
    {0x2a40, 0xfff0, stolen_layout::host52_bdsm, g4x_ggms_2mb},
    {0x0a84, 0xffff, stolen_layout::gms8_bdsm, ggms_8mb},  // Broxton, inside the Haswell prefix
    {0x0a00, 0xff00, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x0100, 0xff00, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x0400, 0xff00, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x0c00, 0xff00, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x0d00, 0xff00, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x0f30, 0xfffc, stolen_layout::gms5_32m_bdsm, gen6_ggms_2mb},
    {0x1600, 0xff00, stolen_layout::gms8_32m_bdsm, ggms_8mb},
    {0x22b0, 0xfffc, stolen_layout::gms5_steps_bdsm, chv_ggms_4mb},
    {0x1900, 0xff00, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x1a84, 0xfffe, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x3180, 0xfff0, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x3e00, 0xff00, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x5900, 0xff00, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x5a00, 0xff00, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x87c0, 0xfff0, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x9b00, 0xff00, stolen_layout::gms8_bdsm, ggms_8mb},
    {0x4500, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x4600, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x4c00, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x4e00, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x8a00, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x9a00, 0xff00, stolen_layout::gms8_dsm, ggms_8mb},
    {0x3577, 0xffff, stolen_layout::host52_small, 0},
    {0x2582, 0xffff, stolen_layout::host52_bdsm, 0},
    {0x2592, 0xffff, stolen_layout::host52_bdsm, 0},
    {0x2772, 0xffff, stolen_layout::host52_bdsm, 0},
    {0x27a2, 0xfff3, stolen_layout::host52_bdsm, 0},
    // G33, Q35, Q33 and Pineview: the 945's layout.
    {0x29b2, 0xffff, stolen_layout::host52_bdsm, 0},
    {0x29c2, 0xffff, stolen_layout::host52_bdsm, 0},
    {0x29d2, 0xffff, stolen_layout::host52_bdsm, 0},
    {0xa001, 0xffef, stolen_layout::host52_bdsm, 0},
    {0x0040, 0xfff0, stolen_layout::host52_bdsm, g4x_ggms_2mb},
};

const stolen_family* find_stolen_family(u16 device_id)
{
    for (auto& f : stolen_families)
        if ((device_id & f.mask) == f.id)
            return &f;
    return nullptr;
}

constexpr u16 gms8_shift = 8;
constexpr u16 gms8_mask = 0xff00;
constexpr u16 gms8_4mb_base = 0xef;  // field 0xF0 is 4 MB
constexpr u16 gms5_shift = 3;
constexpr u16 gms5_mask = 0x00f8;
constexpr u16 gms5_steps_low = 0x0f;   // fields 0x11-0x16: (field - 0x0F) x 4 MB
constexpr u16 gms5_steps_high = 0x0e;  // fields 0x17-0x1F: (field - 0x0E) x 4 MB
constexpr u32 stolen_lock = 0x1;
constexpr u32 stolen_base_align = 1 * mb;

// Size codes of the host bridge's graphics mode select field.
struct host52_code {
    u32 mb;
    u16 field;
};
constexpr host52_code host52_codes[] = {
    {1, 0x10},  {4, 0x20},   {8, 0x30},   {16, 0x40},  {32, 0x50},  {48, 0x60},  {64, 0x70},
    {128, 0x80}, {256, 0x90}, {96, 0xa0}, {160, 0xb0}, {224, 0xc0}, {352, 0xd0},
};
constexpr u16 host52_mask = 0x00f0;
constexpr host52_code host52_small_codes[] = {{1, 0x30}, {8, 0x40}};  // 512 KB (0x20) is no whole MB
constexpr u32 drb_unit = 32 * mb;

// The GMS field for a size, or none when the layout cannot express it.
std::optional<u16> encode_gms(stolen_layout layout, u32 size)
{
    u32 units32 = size / (32 * mb);
    bool whole32 = size && size % (32 * mb) == 0;
    u32 units4 = size / (4 * mb);
    bool whole4 = size && size % (4 * mb) == 0;
    switch (layout) {
    case stolen_layout::gms8_dsm:
    case stolen_layout::gms8_bdsm:
        if (whole32 && units32 <= gms8_4mb_base)
            return static_cast<u16>(units32 << gms8_shift);
        if (whole4 && units4 <= 0xff - gms8_4mb_base)
            return static_cast<u16>((gms8_4mb_base + units4) << gms8_shift);
        return std::nullopt;
    case stolen_layout::gms8_32m_bdsm:
        if (whole32 && units32 <= 0xff)
            return static_cast<u16>(units32 << gms8_shift);
        return std::nullopt;
    case stolen_layout::gms5_32m_bdsm:
        if (whole32 && units32 <= 0x1f)
            return static_cast<u16>(units32 << gms5_shift);
        return std::nullopt;
    case stolen_layout::gms5_steps_bdsm:
        if (whole32 && units32 <= 0x10)
            return static_cast<u16>(units32 << gms5_shift);
        if (whole4 && units4 >= 0x11 - gms5_steps_low && units4 <= 0x16 - gms5_steps_low)
            return static_cast<u16>((units4 + gms5_steps_low) << gms5_shift);
        if (whole4 && units4 >= 0x17 - gms5_steps_high && units4 <= 0x1f - gms5_steps_high)
            return static_cast<u16>((units4 + gms5_steps_high) << gms5_shift);
        return std::nullopt;
    case stolen_layout::host52_bdsm:
        for (auto c : host52_codes)
            if (size == c.mb * mb)
                return c.field;
        return std::nullopt;
    case stolen_layout::host52_small:
        for (auto c : host52_small_codes)
            if (size == c.mb * mb)
                return c.field;
        return std::nullopt;
    }
    return std::nullopt;
}

u16 gms_field_mask(stolen_layout layout)
{
    if (layout == stolen_layout::host52_bdsm || layout == stolen_layout::host52_small)
        return host52_mask;
    return layout == stolen_layout::gms5_32m_bdsm || layout == stolen_layout::gms5_steps_bdsm ? gms5_mask : gms8_mask;
}

// ---------------------------------------------------------------------------
// Capabilities of the Intel display function, as the integrated endpoint
// of a root complex presents them.

constexpr u8 intel_express_cap_at = 0x70;
constexpr u8 intel_msi_cap_at = 0xac;
constexpr u8 intel_pm_cap_at = 0xd0;

constexpr u16 express_version2 = 0x0002;
constexpr u16 express_type_rc_endpoint = 0x9 << 4;
constexpr u32 express_devcap_flr = 1u << 28;
constexpr u32 express_body_size = 0x3c - 2;
constexpr u32 express_devcap = 0x04;   // offsets within the capability
constexpr u32 express_devctl = 0x08;
constexpr u16 express_devctl_writable = 0x7fff;

constexpr u32 msi_body_size = 8;       // 32-bit address, one message
constexpr u16 msi_ctrl_enable = 0x0001;
constexpr u32 msi_address_writable = 0xfffffffc;
constexpr u16 msi_data_writable = 0xffff;

constexpr u32 pm_body_size = 6;
constexpr u16 pm_caps = 0x0022;        // version 2, needs device initialisation
constexpr u16 pm_state_writable = 0x0003;

constexpr u32 intel_display_rom_size = 8 * 1024;
constexpr u8 intel_display_revision = 0x02;

// Little-endian fields of a capability body (offset counted from the
// capability's id byte, as the registers are).
void body16(std::vector<u8>& b, u32 cap_off, u16 v) { std::memcpy(&b[cap_off - 2], &v, 2); }
void body32(std::vector<u8>& b, u32 cap_off, u32 v) { std::memcpy(&b[cap_off - 2], &v, 4); }

void add_express_cap(pci_function& f)
{
    std::vector<u8> body(express_body_size), writable(express_body_size);
    body16(body, 2, express_version2 | express_type_rc_endpoint);
    body32(body, express_devcap, express_devcap_flr);
    body16(writable, express_devctl, express_devctl_writable);
    f.add_capability(pci_cap_express, body, writable, intel_express_cap_at);
}

void add_msi_cap(pci_function& f)
{
    std::vector<u8> body(msi_body_size), writable(msi_body_size);
    body16(writable, 2, msi_ctrl_enable);
    body32(writable, 4, msi_address_writable);
    body16(writable, 8, msi_data_writable);
    f.add_capability(pci_cap_msi, body, writable, intel_msi_cap_at);
}

void add_pm_cap(pci_function& f)
{
    std::vector<u8> body(pm_body_size), writable(pm_body_size);
    body16(body, 2, pm_caps);
    body16(writable, 4, pm_state_writable);
    f.add_capability(pci_cap_pm, body, writable, intel_pm_cap_at);
}

// ---------------------------------------------------------------------------
// The flush page of the 915 to Ironlake memory controllers: a write there
// drains the chipset's write buffers. Its address register is left
// unprogrammed by the firmware (enable bit 0 clear); the 915 family keeps
// a 32-bit address at 0x60, G33 and later a 36-bit one at 0x70 (low) and
// 0x74 (high).

constexpr u32 ifpaddr_915 = 0x60;
constexpr u32 ifpaddr_g33_lo = 0x70;
constexpr u32 ifpaddr_g33_hi = 0x74;
constexpr u32 ifpaddr_writable = 0xfffff001;  // page address and enable
constexpr u32 ifpaddr_hi_writable = 0xf;      // address bits 35:32

constexpr u16 flush_page_915_hosts[] = {0x2580, 0x2588, 0x2590, 0x2770, 0x27a0, 0x27ac};
constexpr u16 flush_page_g33_hosts[] = {0x29b0, 0x29c0, 0x29d0, 0xa000, 0xa010, 0x2970, 0x2980, 0x2990, 0x29a0,
                                        0x2a00, 0x2a10, 0x2a40, 0x2e00, 0x2e10, 0x2e20, 0x2e30, 0x2e40, 0x2e90,
                                        0x0040, 0x0044, 0x0062, 0x006a};

bool host_in(const u16* first, const u16* last, u16 id) { return std::find(first, last, id) != last; }

void add_flush_page_registers(pci_function& f, u16 device_id)
{
    if (host_in(std::begin(flush_page_915_hosts), std::end(flush_page_915_hosts), device_id)) {
        f.set_config(ifpaddr_915, 4, 0, ifpaddr_writable);
    } else if (host_in(std::begin(flush_page_g33_hosts), std::end(flush_page_g33_hosts), device_id)) {
        f.set_config(ifpaddr_g33_lo, 4, 0, ifpaddr_writable);
        f.set_config(ifpaddr_g33_hi, 4, 0, ifpaddr_hi_writable);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<pci_function> make_host_bridge(u16 device_id)
{
    auto f = std::make_shared<pci_function>(0, 0, 0);
    f->set_ids(vendor_intel, device_id);
    f->set_class(pci_class_host_bridge, 0x02);
    f->set_command(pci_cmd_memory | pci_cmd_bus_master);
    // Registers the firmware sets and locks (zero unless a machine says).
    using namespace intel_stolen_reg;
    f->set_config(host_ggc, 2, 0);
    f->set_config(host_toud, 2, 0);
    f->set_config(host_esmramc, 1, 0);
    f->set_config(host_tseg_91, 1, 0);
    f->set_config(host_drb_61, 1, 0);
    f->set_config(host_drb_63, 1, 0);
    add_flush_page_registers(*f, device_id);
    return f;
}

std::shared_ptr<pci_function> make_isa_bridge(u16 device_id)
{
    auto f = std::make_shared<pci_function>(0, 31, 0);
    f->set_ids(vendor_intel, device_id);
    f->set_class(pci_class_isa_bridge, 0x21);
    f->set_header_type(pci_header_multifunction);
    f->set_command(pci_cmd_io | pci_cmd_memory | pci_cmd_bus_master);
    return f;
}

void configure_intel_display(pci_function& f, u16 device_id)
{
    using bar = pci_function::bar_desc;
    using kind = pci_function::bar_kind;
    f.set_ids(vendor_intel, device_id);
    f.set_class(pci_class_vga, intel_display_revision);
    f.set_bar(0, bar{kind::mem64, intel_gttmmadr_size, false, intel_gttmmadr});
    f.set_bar(2, bar{kind::mem64, intel_gmadr_size, true, intel_gmadr});
    f.set_bar(4, bar{kind::io, intel_iobar_size, false, intel_iobar});
    f.set_interrupt(intel_display_irq_line, 1);
    add_express_cap(f);
    add_msi_cap(f);
    add_pm_cap(f);
    f.set_rom(make_option_rom(vendor_intel, device_id, pci_class_vga, intel_display_rom_size), intel_rom_address);
    f.set_rom_shadow(true);

    using namespace intel_stolen_reg;
    const stolen_family* fam = find_stolen_family(device_id);
    f.set_config(gmch_ctrl, 2, fam && fam->layout != stolen_layout::host52_bdsm ? fam->gmch_ctrl : 0);
    f.set_config(bdsm, 4, 0);
    f.set_config(dsm_base_lo, 4, 0);
    f.set_config(dsm_base_hi, 4, 0);
    // The firmware started the screen on it.
    f.set_command(pci_cmd_io | pci_cmd_memory | pci_cmd_bus_master);
}

std::shared_ptr<pci_function> make_intel_display(u16 device_id)
{
    auto f = std::make_shared<pci_function>(0, 2, 0);
    configure_intel_display(*f, device_id);
    return f;
}

void set_intel_stolen_registers(pci_function& host_bridge, pci_function& display, const intel_stolen_registers& r,
                                pci_function* dram)
{
    using namespace intel_stolen_reg;
    display.set_config(gmch_ctrl, 2, r.gmch_ctrl);
    display.set_config(bdsm, 4, r.bdsm);
    display.set_config(dsm_base_lo, 4, static_cast<u32>(r.dsm_base));
    display.set_config(dsm_base_hi, 4, static_cast<u32>(r.dsm_base >> 32));
    host_bridge.set_config(host_ggc, 2, r.host_ggc, r.host_ggc_writable);
    host_bridge.set_config(host_toud, 2, r.host_toud);
    host_bridge.set_config(host_esmramc, 1, r.host_esmramc);
    host_bridge.set_config(host_tseg_91, 1, r.host_tseg_91);
    host_bridge.set_config(host_drb_61, 1, r.host_drb_61);
    host_bridge.set_config(host_drb_63, 1, r.host_drb_63);
    if (dram)
        dram->set_config(dram_drb_43, 1, r.dram_drb_43);
}

intel_stolen_registers intel_stolen_for(pci_function& display, u32 base, u32 size)
{
    const stolen_family* fam = find_stolen_family(display.device_id());
    if (!fam)
        throw std::invalid_argument("no stolen-memory layout known for this display device");
    auto gms = encode_gms(fam->layout, size);
    if (!gms)
        throw std::invalid_argument("this generation cannot express that stolen-memory size");
    if (base % stolen_base_align)
        throw std::invalid_argument("stolen memory starts on a 1 MB boundary");

    intel_stolen_registers r;
    if (fam->layout == stolen_layout::host52_small) {
        // The size code in the host bridge's word; stolen memory ends where
        // the last DRAM row boundary (32 MB units) says, no TSEG below it.
        if ((static_cast<u64>(base) + size) % drb_unit)
            throw std::invalid_argument("I830 stolen memory ends on a 32 MB DRAM row boundary");
        r.host_ggc = *gms;
        r.host_ggc_writable = i830_gmch_enabled;
        r.host_drb_63 = static_cast<u8>((static_cast<u64>(base) + size) / drb_unit);
        return r;
    }
    if (fam->layout == stolen_layout::host52_bdsm) {
        // The size sits in the host bridge's word; the GTT size beside it.
        r.host_ggc = static_cast<u16>(fam->gmch_ctrl | *gms);
        r.bdsm = base | stolen_lock;
        return r;
    }
    u16 gmch = static_cast<u16>(display.config_read(intel_stolen_reg::gmch_ctrl, 2));
    r.gmch_ctrl = static_cast<u16>((gmch & ~gms_field_mask(fam->layout)) | *gms);
    if (fam->layout == stolen_layout::gms8_dsm)
        r.dsm_base = base | stolen_lock;
    else
        r.bdsm = base | stolen_lock;
    return r;
}

void set_intel_stolen(pci_function& host_bridge, pci_function& display, u32 base, u32 size)
{
    set_intel_stolen_registers(host_bridge, display, intel_stolen_for(display, base, size));
    display.reserve_ram(base, size);
}

}  // namespace sim
