// Stolen-memory detection: the range of system memory that the firmware set
// aside for graphics, found on bus 0 before the driver loads.
#include <vyra515/zuv_stolen.h>

#include <vantu/ioport.h>
#include <vantu/pci.h>
#include <vantu/pci_ids.h>
#include <vantu/printk.h>

#include <quarnevel/host.h>

namespace vmod {

// Finds the memory the firmware reserved for an Intel display device by reading PCI configuration
// space, and publishes it as one range. zuv_stolen_scan walks bus 0 and looks Intel display
// functions up by device id; the row found picks a size rule and a base rule. The size rule runs
// first because some base rules subtract its result from the top of memory. The range starts as
// the full 32-bit span, which doubles as the mark for nothing found yet. The first device that
// yields a valid range replaces it, and later ones are skipped.
io_resource zuv_stolen_range = {
    .start = 0,
    .end = 0xffffffffu,
    .name = "Graphics Stolen Memory",
    .flags = ioresource_mem,
    .desc = 0,
    .parent = nullptr,
    .sibling = nullptr,
    .child = nullptr,
};

namespace {

constexpr u32 host_bridge_devfn = 0x00;  // 0:0.0
constexpr u32 dram_devfn = 0x01;         // 0:0.1
constexpr u64 kb = 1024;
constexpr u64 mb = 1024 * kb;

// Configuration registers the rules read.
namespace stolen_reg {
constexpr u32 gmch_ctrl = 0x50;    // display word
constexpr u32 bdsm = 0x5c;         // display dword
constexpr u32 dsm_base_lo = 0xc0;  // display dword
constexpr u32 dsm_base_hi = 0xc4;  // display dword
constexpr u32 host_ggc = 0x52;     // host bridge word
// Same offset as dsm_base_hi but in another device's configuration space; the read helper used
// decides which of the two is meant.
constexpr u32 host_toud = 0xc4;    // host bridge word
constexpr u32 host_esmramc = 0x9e; // host bridge byte
constexpr u32 host_tseg = 0x91;    // host bridge byte
constexpr u32 host_drb_61 = 0x61;  // host bridge byte
constexpr u32 host_drb_63 = 0x63;  // host bridge byte
constexpr u32 dram_drb_43 = 0x43;  // byte of 0:0.1
}  // namespace reg

// Where the display function sits. Rules that read only the host bridge or 0:0.1 take it unused,
// so that all rules of a kind share one signature.
struct gpu_slot {
    u32 bus;
    u32 devfn;
};

// The helper fixes the access width and the device, so pick the one that matches the note beside
// the offset in stolen_reg.
u16 gpu_word(gpu_slot g, u32 r) { return PciRead16(g.bus, g.devfn, r); }
u32 gpu_dword(gpu_slot g, u32 r) { return PciRead32(g.bus, g.devfn, r); }
u16 host_word(u32 r) { return PciRead16(0, host_bridge_devfn, r); }
u8 host_byte(u32 r) { return PciRead8(0, host_bridge_devfn, r); }

// Size rules: bytes of stolen memory.
u64 zuv_stolen_size_gms8(gpu_slot g)
{
    u32 f = (gpu_word(g, stolen_reg::gmch_ctrl) >> 8) & 0xff;
    // Below 0xf0 the field counts 32 MB steps; from 0xf0 up it counts 4 MB steps starting at 4 MB.
    // So 0x02 gives 64 MB, 0xf0 gives 4 MB and 0xff gives 64 MB. The product with mb is 64 bits
    // wide, so a large field passes 4 GB without wrapping and the scan can refuse it.
    return f < 0xf0 ? f * 32 * mb : (f - 0xef) * 4 * mb;
}

// Three linear pieces over a 5-bit field: 0 to 0x10 in 32 MB steps up to 512 MB, 0x11 to 0x16 from
// 8 MB to 28 MB, and 0x17 to 0x1f from 36 MB to 68 MB, the last two in 4 MB steps. The tests must
// stay in ascending order, since the later ones rely on the earlier ones having failed.
u64 zuv_stolen_size_gms5_steps(gpu_slot g)
{
    u32 f = (gpu_word(g, stolen_reg::gmch_ctrl) >> 3) & 0x1f;
    if (f <= 0x10)
        return f * 32 * mb;
    if (f <= 0x16)
        return (f - 0x0f) * 4 * mb;
    return (f - 0x0e) * 4 * mb;
}

// 32 MB steps over the whole byte, without the 4 MB range of zuv_stolen_size_gms8: 0xf0 here means
// 7680 MB, which the scan refuses.
u64 zuv_stolen_size_gms8_32m(gpu_slot g) { return ((gpu_word(g, stolen_reg::gmch_ctrl) >> 8) & 0xff) * 32 * mb; }

// The field starts at bit 3, so a register word of 0x0010 holds 2 and gives 64 MB.
u64 zuv_stolen_size_gms5_32m(gpu_slot g) { return ((gpu_word(g, stolen_reg::gmch_ctrl) >> 3) & 0x1f) * 32 * mb; }

// A switch rather than a formula, because the sizes do not rise with the code: 0x90 is 256 MB but
// 0xa0 is 96 MB. Codes 0x00, 0xe0 and 0xf0 have no case; they warn and return 0, which makes the
// scan pass the device over.
u64 zuv_stolen_size_host52(gpu_slot)
{
    u16 v = host_word(stolen_reg::host_ggc);
    switch (v & 0xf0) {
    case 0x10: return 1 * mb;
    case 0x20: return 4 * mb;
    case 0x30: return 8 * mb;
    case 0x40: return 16 * mb;
    case 0x50: return 32 * mb;
    case 0x60: return 48 * mb;
    case 0x70: return 64 * mb;
    case 0x80: return 128 * mb;
    case 0x90: return 256 * mb;
    case 0xa0: return 96 * mb;
    case 0xb0: return 160 * mb;
    case 0xc0: return 224 * mb;
    case 0xd0: return 352 * mb;
    }
    WARN(true, "Unknown GMCH_CTRL value: %x!\n", v);
    return 0;
}

u64 zuv_stolen_size_host52_small(gpu_slot)
{
    u16 v = host_word(stolen_reg::host_ggc);
    switch (v & 0x70) {
    // A known code that means no stolen memory, so it returns 0 without the warning that codes
    // outside the switch get.
    case 0x10: return 0;
    case 0x20: return 512 * kb;
    case 0x30: return 1 * mb;
    case 0x40: return 8 * mb;
    }
    WARN(true, "Unknown GMCH_CTRL value: %x!\n", v);
    return 0;
}

// With bit 0 clear the region counts as empty. Otherwise bits 1 and 2 give the size: a register
// value of 5 means 512 KB and 7 means 1 MB. If bit 0 is set but bit 2 is clear, it warns and
// returns 0, so the base is worked out as if there were no region.
u64 zuv_tseg_size_9e()
{
    u8 v = host_byte(stolen_reg::host_esmramc);
    if (!(v & 1))
        return 0;
    switch (v & 6) {
    case 4: return 512 * kb;
    case 6: return 1 * mb;
    }
    WARN(true, "Unknown ESMRAMC value: %x!\n", v);
    return 0;
}

u64 zuv_tseg_size_91()
{
    u8 v = host_byte(stolen_reg::host_tseg);
    if (!(v & 1))
        return 0;
    // Bit 1 alone picks the size, so no value is unknown here: 1 gives 512 KB and 3 gives 1 MB.
    return (v & 2) ? 1 * mb : 512 * kb;
}

// Base rules: the physical address of stolen memory (signed, so that a
// register that would put it below 0 shows as such).
s64 zuv_stolen_base_c0(gpu_slot g, u64)
{
    u32 lo = gpu_dword(g, stolen_reg::dsm_base_lo);
    (void)gpu_dword(g, stolen_reg::dsm_base_hi);
    // Dropping the low 20 bits leaves a 1 MB aligned address: 0x7c800001 becomes 0x7c800000. The
    // value is still unsigned when it widens to s64, so a base above 2 GB stays positive and
    // passes the scan's check.
    return lo & 0xfff00000u;
}

s64 zuv_stolen_base_5c(gpu_slot g, u64) { return gpu_dword(g, stolen_reg::bdsm) & 0xfff00000u; }

s64 zuv_stolen_base_toud(gpu_slot, u64)
{
    // The register counts 64 KB units and stolen memory follows the TSEG region, so that size is
    // added: 0x1f80 with a 1 MB region gives 0x1f800000 + 0x100000 = 0x1f900000.
    return (static_cast<s64>(host_word(stolen_reg::host_toud)) << 16) + static_cast<s64>(zuv_tseg_size_9e());
}

s64 zuv_stolen_base_drb43(gpu_slot, u64 size)
{
    // This rule works down from the top of memory, counted in 32 MB units. A byte of 0x10 puts the
    // top at 512 MB; with bit 0 of host_drb_61 set and 8 MB stolen, the base is 512 - 1 - 8 = 503
    // MB.
    s64 top = static_cast<s64>(PciRead8(0, dram_devfn, stolen_reg::dram_drb_43)) * static_cast<s64>(32 * mb);
    return top - static_cast<s64>(host_byte(stolen_reg::host_drb_61) & 1) * static_cast<s64>(mb) - static_cast<s64>(size);
}

s64 zuv_stolen_base_drb63(gpu_slot, u64 size)
{
    // Stolen memory lies below the TSEG region, which ends at the top of memory. For a byte of 8,
    // a 512 KB region and 8 MB stolen, the base is 256 - 0.5 - 8 = 247.5 MB.
    return static_cast<s64>(host_byte(stolen_reg::host_drb_63)) * static_cast<s64>(32 * mb) -
           static_cast<s64>(zuv_tseg_size_9e()) - static_cast<s64>(size);
}

// Same sum as zuv_stolen_base_drb63, but the TSEG size comes from register 0x91, whose bits are
// laid out differently.
s64 zuv_stolen_base_drb63_91(gpu_slot, u64 size)
{
    return static_cast<s64>(host_byte(stolen_reg::host_drb_63)) * static_cast<s64>(32 * mb) -
           static_cast<s64>(zuv_tseg_size_91()) - static_cast<s64>(size);
}

// The result of size is passed as the second argument of base; base rules that read the address
// directly ignore it.
struct stolen_rules {
    u64 (*size)(gpu_slot);
    s64 (*base)(gpu_slot, u64);
};

// Rows are addressed by position from stolen_ids, so inserting or reordering one silently changes
// the rules of the devices that name later indexes.
constexpr stolen_rules stolen_pairs[] = {
    {zuv_stolen_size_gms8, zuv_stolen_base_c0},
    {zuv_stolen_size_gms5_steps, zuv_stolen_base_5c},
    {zuv_stolen_size_gms8, zuv_stolen_base_5c},
    {zuv_stolen_size_gms8_32m, zuv_stolen_base_5c},
    {zuv_stolen_size_gms5_32m, zuv_stolen_base_5c},
    {zuv_stolen_size_host52, zuv_stolen_base_5c},
    {zuv_stolen_size_host52, zuv_stolen_base_toud},
    {zuv_stolen_size_host52, zuv_stolen_base_drb43},
    {zuv_stolen_size_host52_small, zuv_stolen_base_drb63},
    {zuv_stolen_size_host52_small, zuv_stolen_base_drb63_91},
};

// The pair argument lands in driver_data, which the scan uses as an index into stolen_pairs.
#define S(device, pair) \
    {pci_vendor_intel, device, pci_any_id, pci_any_id, pci_class_display, pci_class_display_mask, pair, 0}

// Device ids by the rule pair that reads their stolen memory.
constexpr pci_id_row stolen_ids[] = {
    S(0x3577, 9),
    S(0x2562, 8),
    S(0x3582, 7), S(0x358e, 7),
    S(0x2572, 6),
    S(0x2582, 5), S(0x258a, 5), S(0x2592, 5), S(0x2772, 5), S(0x27a2, 5), S(0x27ae, 5),
    S(0xa001, 5), S(0xa011, 5), S(0x2972, 5), S(0x2982, 5), S(0x2992, 5), S(0x29a2, 5),
    S(0x29b2, 5), S(0x29c2, 5), S(0x29d2, 5), S(0x2a02, 5), S(0x2a12, 5), S(0x2a42, 5),
    S(0x2e02, 5), S(0x2e12, 5), S(0x2e22, 5), S(0x2e32, 5), S(0x2e42, 5), S(0x2e92, 5),
    S(0x0042, 5), S(0x0046, 5),
    S(0x0f30, 4), S(0x0f31, 4), S(0x0f32, 4), S(0x0f33, 4), S(0x0102, 4), S(0x010a, 4),
    S(0x0112, 4), S(0x0122, 4), S(0x0106, 4), S(0x0116, 4), S(0x0126, 4), S(0x0156, 4),
    S(0x0166, 4), S(0x0152, 4), S(0x015a, 4), S(0x0162, 4), S(0x016a, 4), S(0x0a02, 4),
    S(0x0a06, 4), S(0x0a0a, 4), S(0x0a0b, 4), S(0x0a0e, 4), S(0x0402, 4), S(0x0406, 4),
    S(0x040a, 4), S(0x040b, 4), S(0x040e, 4), S(0x0c02, 4), S(0x0c06, 4), S(0x0c0a, 4),
    S(0x0c0b, 4), S(0x0c0e, 4), S(0x0d02, 4), S(0x0d06, 4), S(0x0d0a, 4), S(0x0d0b, 4),
    S(0x0d0e, 4), S(0x0a12, 4), S(0x0a16, 4), S(0x0a1a, 4), S(0x0a1b, 4), S(0x0a1e, 4),
    S(0x0412, 4), S(0x0416, 4), S(0x041a, 4), S(0x041b, 4), S(0x041e, 4), S(0x0c12, 4),
    S(0x0c16, 4), S(0x0c1a, 4), S(0x0c1b, 4), S(0x0c1e, 4), S(0x0d12, 4), S(0x0d16, 4),
    S(0x0d1a, 4), S(0x0d1b, 4), S(0x0d1e, 4), S(0x0a22, 4), S(0x0a26, 4), S(0x0a2a, 4),
    S(0x0a2b, 4), S(0x0a2e, 4), S(0x0422, 4), S(0x0426, 4), S(0x042a, 4), S(0x042b, 4),
    S(0x042e, 4), S(0x0c22, 4), S(0x0c26, 4), S(0x0c2a, 4), S(0x0c2b, 4), S(0x0c2e, 4),
    S(0x0d22, 4), S(0x0d26, 4), S(0x0d2a, 4), S(0x0d2b, 4), S(0x0d2e, 4),
    S(0x1606, 3), S(0x160b, 3), S(0x160e, 3), S(0x1602, 3), S(0x160a, 3), S(0x160d, 3),
    S(0x1616, 3), S(0x161b, 3), S(0x161e, 3), S(0x1612, 3), S(0x161a, 3), S(0x161d, 3),
    S(0x1626, 3), S(0x162b, 3), S(0x162e, 3), S(0x1622, 3), S(0x162a, 3), S(0x162d, 3),
    S(0x1636, 3), S(0x163b, 3), S(0x163e, 3), S(0x1632, 3), S(0x163a, 3), S(0x163d, 3),
    S(0x22b0, 1), S(0x22b1, 1), S(0x22b2, 1), S(0x22b3, 1),
    S(0x1906, 2), S(0x1913, 2), S(0x190e, 2), S(0x1915, 2), S(0x1902, 2), S(0x190a, 2),
    S(0x190b, 2), S(0x1917, 2), S(0x1916, 2), S(0x1921, 2), S(0x191e, 2), S(0x1912, 2),
    S(0x191a, 2), S(0x191b, 2), S(0x191d, 2), S(0x1923, 2), S(0x1926, 2), S(0x1927, 2),
    S(0x192a, 2), S(0x192b, 2), S(0x192d, 2), S(0x1932, 2), S(0x193a, 2), S(0x193b, 2),
    S(0x193d, 2), S(0x0a84, 2), S(0x1a84, 2), S(0x1a85, 2), S(0x5a84, 2), S(0x5a85, 2),
    S(0x5906, 2), S(0x5913, 2), S(0x590e, 2), S(0x5915, 2), S(0x5902, 2), S(0x5908, 2),
    S(0x590a, 2), S(0x590b, 2), S(0x5916, 2), S(0x5921, 2), S(0x591e, 2), S(0x5912, 2),
    S(0x5917, 2), S(0x591a, 2), S(0x591b, 2), S(0x591d, 2), S(0x5926, 2), S(0x5923, 2),
    S(0x5927, 2), S(0x593b, 2), S(0x591c, 2), S(0x87c0, 2), S(0x3e90, 2), S(0x3e93, 2),
    S(0x3e99, 2), S(0x3e91, 2), S(0x3e92, 2), S(0x3e96, 2), S(0x3e98, 2), S(0x3e9a, 2),
    S(0x3e9c, 2), S(0x3e94, 2), S(0x3e9b, 2), S(0x3ea9, 2), S(0x3ea5, 2), S(0x3ea6, 2),
    S(0x3ea7, 2), S(0x3ea8, 2), S(0x3ea1, 2), S(0x3ea4, 2), S(0x3ea0, 2), S(0x3ea3, 2),
    S(0x3ea2, 2), S(0x87ca, 2), S(0x9ba2, 2), S(0x9ba4, 2), S(0x9ba5, 2), S(0x9ba8, 2),
    S(0x9bc2, 2), S(0x9bc4, 2), S(0x9bc5, 2), S(0x9bc6, 2), S(0x9bc8, 2), S(0x9be6, 2),
    S(0x9bf6, 2), S(0x9b21, 2), S(0x9baa, 2), S(0x9bac, 2), S(0x9b41, 2), S(0x9bca, 2),
    S(0x9bcc, 2), S(0x3184, 2), S(0x3185, 2), S(0x5a44, 2), S(0x5a4c, 2), S(0x5a54, 2),
    S(0x5a5c, 2), S(0x5a40, 2), S(0x5a41, 2), S(0x5a42, 2), S(0x5a49, 2), S(0x5a4a, 2),
    S(0x5a50, 2), S(0x5a51, 2), S(0x5a52, 2), S(0x5a59, 2), S(0x5a5a, 2),
    S(0x8a50, 0), S(0x8a52, 0), S(0x8a53, 0), S(0x8a54, 0), S(0x8a56, 0), S(0x8a57, 0),
    S(0x8a58, 0), S(0x8a59, 0), S(0x8a5a, 0), S(0x8a5b, 0), S(0x8a5c, 0), S(0x8a70, 0),
    S(0x8a71, 0), S(0x8a51, 0), S(0x8a5d, 0), S(0x4541, 0), S(0x4551, 0), S(0x4555, 0),
    S(0x4557, 0), S(0x4571, 0), S(0x4e51, 0), S(0x4e55, 0), S(0x4e57, 0), S(0x4e61, 0),
    S(0x4e71, 0), S(0x9a60, 0), S(0x9a68, 0), S(0x9a70, 0), S(0x9a40, 0), S(0x9a49, 0),
    S(0x9a59, 0), S(0x9a78, 0), S(0x9ac0, 0), S(0x9ac9, 0), S(0x9ad9, 0), S(0x9af8, 0),
    S(0x4c80, 0), S(0x4c8a, 0), S(0x4c8b, 0), S(0x4c8c, 0), S(0x4c90, 0), S(0x4c9a, 0),
    S(0x4680, 0), S(0x4681, 0), S(0x4682, 0), S(0x4683, 0), S(0x4688, 0), S(0x4689, 0),
    S(0x4690, 0), S(0x4691, 0), S(0x4692, 0), S(0x4693, 0), S(0x46a0, 0), S(0x46a1, 0),
    S(0x46a2, 0), S(0x46a3, 0), S(0x46a6, 0), S(0x46a8, 0), S(0x46aa, 0), S(0x462a, 0),
    S(0x4626, 0), S(0x4628, 0), S(0x46b0, 0), S(0x46b1, 0), S(0x46b2, 0), S(0x46b3, 0),
    S(0x46c0, 0), S(0x46c1, 0), S(0x46c2, 0), S(0x46c3, 0),
    {0, 0, 0, 0, 0, 0, 0, 0},
};

#undef S

// 313 devices plus the all-zero row that ends the search; adding or removing a device means
// changing this count.
static_assert(sizeof(stolen_ids) / sizeof(stolen_ids[0]) == 313 + 1);

// Compares device ids only, as the scan has already checked vendor and class. Gives null for an id
// not listed.
const pci_id_row* find_stolen_row(u16 device)
{
    for (const pci_id_row* row = stolen_ids; row->vendor; row++)
        if (row->device == device)
            return row;
    return nullptr;
}

}  // namespace

void zuv_stolen_scan()
{
    for (u32 dev = 0; dev < 32; dev++) {
        for (u32 fn = 0; fn < 8; fn++) {
            gpu_slot g = {0, pci_devfn(dev, fn)};
            // An empty slot reads as all ones, so its vendor 0xffff fails here too.
            if ((PciRead32(g.bus, g.devfn, pci_cfg_vendor_id) & 0xffff) != pci_vendor_intel)
                continue;
            if ((PciRead32(g.bus, g.devfn, pci_cfg_class_revision) >> 24) != pci_base_class_display)
                continue;
            // The unset span 0 to 0xffffffff has a length of 2^32, which wraps to 0 in 32 bits;
            // any recorded range gives a nonzero length.
            if (zuv_stolen_range.end - zuv_stolen_range.start + 1 != 0)
                continue;  // an earlier device set it
            const pci_id_row* row = find_stolen_row(PciRead16(g.bus, g.devfn, pci_cfg_device_id));
            if (!row)
                continue;
            const stolen_rules& rules = stolen_pairs[row->driver_data];
            u64 size = rules.size(g);
            // The base can come out negative when size exceeds the top of memory. It is tested
            // before the cast below because -1 MB taken as unsigned plus 8 MB would wrap to 7 MB
            // and look valid.
            s64 base = rules.base(g, size);
            // The range must lie in the 32-bit physical space the resource
            // describes; registers that put it elsewhere give no range.
            if (size == 0 || base <= 0 || static_cast<u64>(base) + size > 0x100000000ull)
                continue;
            zuv_stolen_range.start = static_cast<u32>(base);
            // The end is inclusive: base 0x7c000000 with 64 MB ends at 0x7fffffff. A range that
            // reaches exactly 4 GB ends at 0xffffffff and still fits.
            zuv_stolen_range.end = static_cast<u32>(static_cast<u64>(base) + size - 1);
            zuv_printk(KERN_INFO "Reserving Intel graphics memory at %pR\n", &zuv_stolen_range);
        }
    }
}

}  // namespace vmod
