// The oldest chipsets' graphics translation table: the memory controller
// hub owns it, so it is found, sized and flushed through the host bridge
// and the GMCH registers rather than through the GPU's own GGTT code.
#include "drivers/gpu/drm/vyra/intel_gtt_legacy.h"

#include "drivers/gpu/drm/vyra/intel_gtt_legacy_chipsets.h"
#include "drivers/gpu/drm/vyra/intel_gtt_legacy_regs.h"

#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/ktime.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/scatterlist.h>

namespace vmod {

namespace {

// Drives a graphics translation table owned by the memory controller hub, from detection to
// teardown, through one module-wide state, gmch_gtt. A probe matches the GPU, picks the family's
// row of function pointers and runs its set-up, which maps the registers; sizing, the table
// mapping and the scratch page follow, because each needs what came before. Enabling then writes
// back the control value saved during the probe. Entry writes go through the family's write_entry
// into the mapped table, and insertions end with the family's chipset flush. Probes and removes
// are balanced by a reference count, and the last remove undoes whatever was set up.
constexpr u32 gmch_entry_bytes = 4;
constexpr u32 gmch_kb = 1024;
constexpr u32 gmch_mb = 1024 * 1024;
constexpr u32 gmch_hub_flush_poll_us = 50;
constexpr u64 gmch_hub_flush_timeout_ns = 1000000000ull;

// One per chipset family, in the family enumeration's order.
struct gmch_gtt_driver {
    u8 gen;
    bool is_g33;
    bool is_pineview;
    bool is_ironlake;
    // Set where I810_PGETBL_CTL carries an enable bit: gmch_gtt_setup then adds the bit to the
    // saved value, and intel_gtt_legacy_enable checks that it stuck.
    bool has_pgtbl_enable;
    // Width in bits, not a mask: gmch_set_dma_mask turns 36 into 0xfffffffff.
    u8 dma_mask_size;
    int (*setup)();
    void (*cleanup)();
    void (*write_entry)(u32 bus_addr, u32 entry, u32 type);
    bool (*check_flags)(u32 type);
    // May be null, as in the first generation's row; intel_gtt_flush_chipset_writes then does
    // nothing.
    void (*chipset_flush)();
};

struct gmch_gtt_state {
    // Null until a probe fills it and again after the release, so it doubles as the sign that the
    // state is in use.
    const gmch_gtt_driver* driver;
    zuv_pci_dev* pcidev;      // the GPU
    zuv_pci_dev* bridge_dev;  // the host bridge
    // Mapped by the family's setup; the register helpers add their offset to it without a check,
    // so none of them may run before that.
    volatile u8* registers;
    u32 gtt_phys_addr;
    // Indexed by entry number, one u32 for each page; gmch_map_table maps exactly
    // gtt_total_entries of them.
    volatile u32* gtt;
    // The control register's value as found after sizing; intel_gtt_legacy_enable writes it whole.
    u32 pgetbl_save;
    u32 gtt_total_entries;
    u32 gtt_mappable_entries;
    u64 stolen_size;
    u32 gma_bus_addr;
    page* scratch_page;
    u32 scratch_page_dma;
    void* i81x_gtt_table;
    u32 num_dcache_entries;
    // Null when no flush page could be had; i9xx_chipset_flush then stops at its memory barrier.
    volatile void* i9xx_flush_page;
    io_resource ifp_resource;
    bool ifp_linked;  // linked under the memory root here: unlinked on release
    bool setup_done;  // the family's cleanup has something to undo
    u32 refcount;
};

gmch_gtt_state gmch_gtt;

u32 gmch_read(gmch_gtt_reg reg) { return cpu_mmio_read32(gmch_gtt.registers + vyra_reg_offset(reg)); }
u8 gmch_read8(gmch_gtt_reg reg) { return cpu_mmio_read8(gmch_gtt.registers + vyra_reg_offset(reg)); }
void gmch_write(gmch_gtt_reg reg, u32 value) { cpu_mmio_write32(gmch_gtt.registers + vyra_reg_offset(reg), value); }

u8 gmch_gen() { return gmch_gtt.driver->gen; }
zuv_device* gmch_gpu_dev() { return &gmch_gtt.pcidev->dev; }
// Chipset messages go to the host bridge when there is one.
zuv_device* gmch_bridge_dev() { return gmch_gtt.bridge_dev ? &gmch_gtt.bridge_dev->dev : gmch_gpu_dev(); }

u16 gmch_ctrl_read()
{
    // Without a host bridge the control word reads as 0, which the size code below takes as an
    // ordinary value rather than an error.
    u16 v = 0;
    if (gmch_gtt.bridge_dev)
        (void)pci_cfg_read_u16(gmch_gtt.bridge_dev, I830_GMCH_CTRL, &v);
    return v;
}

u32 gmch_bridge_read32(u32 where)
{
    u32 v = 0;
    if (gmch_gtt.bridge_dev)
        (void)pci_cfg_read_u32(gmch_gtt.bridge_dev, static_cast<int>(where), &v);
    return v;
}

void gmch_write_gtt(u32 entry, u32 pte) { cpu_mmio_write32(gmch_gtt.gtt + entry, pte); }

// ---------------------------------------------------------------------------
// Entry writes.

void i810_write_entry(u32 bus_addr, u32 entry, u32 type)
{
    // The flags share the word with the address, so bus_addr must be page aligned or its low bits
    // would mix with them.
    u32 pte = I810_PTE_VALID;
    if (type == INTEL_GTT_MEM_DCACHE)
        pte |= I810_PTE_LOCAL;
    else if (type == INTEL_GTT_MEM_USER_CACHED)
        pte |= I830_PTE_SYSTEM_CACHED;
    gmch_write_gtt(entry, bus_addr | pte);
}

void i830_write_entry(u32 bus_addr, u32 entry, u32 type)
{
    // Unlike i810_write_entry there is no local-memory bit here: INTEL_GTT_MEM_DCACHE yields a
    // plain valid entry.
    u32 pte = I810_PTE_VALID;
    if (type == INTEL_GTT_MEM_USER_CACHED)
        pte |= I830_PTE_SYSTEM_CACHED;
    gmch_write_gtt(entry, bus_addr | pte);
}

bool gmch_check_flags(u32 type)
{
    return type == INTEL_GTT_MEM_NORMAL || type == INTEL_GTT_MEM_PHYSICAL || type == INTEL_GTT_MEM_USER ||
           type == INTEL_GTT_MEM_USER_CACHED;
}

// ---------------------------------------------------------------------------
// Chipset flushes.

// Generation 2: the hub's write buffers drain when its flush bit clears.
void i830_chipset_flush()
{
    (void)zuv_wbinvd_all();
    // The processor caches were written back first, so that their data is already on its way to
    // the hub when the flush is requested. The read-modify-write keeps the register's other bits.
    gmch_write(I830_HIC, gmch_read(I830_HIC) | I830_HIC_FLUSH);
    // The wait is bounded to one second, polled every 50 us, so a hub that never clears the bit
    // cannot hang the caller; on expiry the function returns without reporting it.
    u64 deadline = zuv_clock_raw_ns() + gmch_hub_flush_timeout_ns;
    while (gmch_read(I830_HIC) & I830_HIC_FLUSH) {
        if (zuv_clock_raw_ns() > deadline)
            break;
        udelay_us(gmch_hub_flush_poll_us);
    }
}

// Later generations: a write to the flush page drains them; without one
// only the barrier is left.
void i9xx_chipset_flush()
{
    // Orders the earlier memory writes before the write to the flush page; otherwise the drain
    // could be triggered ahead of the data it is meant for.
    cpu_mfence();
    if (gmch_gtt.i9xx_flush_page)
        cpu_mmio_write32(gmch_gtt.i9xx_flush_page, 1);
}

// ---------------------------------------------------------------------------
// Family set-up and clean-up.

int i810_setup()
{
    zuv_pci_dev* gpu = gmch_gtt.pcidev;
    // This family's table lives in system memory allocated here, zeroed so that no entry starts
    // out with the valid bit. Entries are still written through the window at I810_GTT_OFFSET in
    // the register range, not through this pointer.
    void* table = alloc_pages_addr(ALLOC_KERNEL | ALLOC_ZERO, I810_GTT_TABLE_ORDER);
    if (!table)
        return -ENOMEM;
    (void)memory_set_uncached(table, 1u << I810_GTT_TABLE_ORDER);
    u32 reg_addr = pci_resource_start(gpu, 1);
    gmch_gtt.registers = static_cast<volatile u8*>(ioremap_uncached(reg_addr, I810_MMIO_SIZE));
    // The table has to be freed here: setup_done is not yet set on a failed set-up, so
    // gmch_release_all will not call i810_cleanup for it.
    if (!gmch_gtt.registers) {
        pages_free_by_addr(table, I810_GTT_TABLE_ORDER);
        return -ENOMEM;
    }
    gmch_gtt.i81x_gtt_table = table;
    // The hardware takes the table's physical address; the read after it pushes the posted write
    // out to the device.
    gmch_write(I810_PGETBL_CTL, zuv_virt_to_phys(table) | I810_PGETBL_ENABLED);
    (void)gmch_read(I810_PGETBL_CTL);
    gmch_gtt.gtt_phys_addr = reg_addr + I810_GTT_OFFSET;
    if (gmch_read(I810_DRAM_CTL) & I810_DRAM_ROW_0_SDRAM) {
        dev_print_info(gmch_gpu_dev(), "detected 4MB dedicated video ram\n");
        gmch_gtt.num_dcache_entries = I810_DCACHE_ENTRIES;
    }
    return 0;
}

void i810_cleanup()
{
    // The chipset must stop using the table before its pages go back to the allocator, hence the
    // disabling write and the read that posts it. The registers must still be mapped at this
    // point.
    gmch_write(I810_PGETBL_CTL, 0);
    (void)gmch_read(I810_PGETBL_CTL);
    pages_free_by_addr(gmch_gtt.i81x_gtt_table, I810_GTT_TABLE_ORDER);
    gmch_gtt.i81x_gtt_table = nullptr;
}

int i830_setup()
{
    u32 reg_addr = pci_resource_start(gmch_gtt.pcidev, 1);
    gmch_gtt.registers = static_cast<volatile u8*>(ioremap_uncached(reg_addr, I810_MMIO_SIZE));
    if (!gmch_gtt.registers)
        return -ENOMEM;
    gmch_gtt.gtt_phys_addr = reg_addr + I810_GTT_OFFSET;
    return 0;
}

void i830_cleanup() {}

// A fresh bus range for the flush page. The host hands out none, and then
// nothing is written: the chipset must never be pointed at physical 0.
bool gmch_alloc_flush_page()
{
    io_resource* r = &gmch_gtt.ifp_resource;
    if (!gmch_gtt.bridge_dev ||
        pci_bus_resource_alloc(gmch_gtt.bridge_dev->bus, r, PAGE_SIZE, PAGE_SIZE, 0, 0) != 0 || !r->start) {
        // A zero start is how i9xx_setup_flush learns that there is no page to map, so a
        // half-filled resource must not be left behind.
        r->start = 0;
        r->end = 0;
        return false;
    }
    gmch_gtt.ifp_linked = true;
    return true;
}

// The address the firmware programmed, taken over as it is.
void gmch_claim_flush_page(u64 addr)
{
    // The sum is done in 64 bits and the last page below 4 GB still passes: 0xfffff000 + 0x1000
    // equals 1 << 32 and is not greater. A refused address leaves start at 0, so no flush page
    // gets mapped.
    if (addr + PAGE_SIZE > (1ull << 32))
        return;  // beyond what this host can map
    io_resource* r = &gmch_gtt.ifp_resource;
    r->start = static_cast<u32>(addr);
    r->end = static_cast<u32>(addr + PAGE_SIZE - 1);
    (void)resource_attach(&iomem_resource, r);
    gmch_gtt.ifp_linked = true;
}

void g33_setup_flush_page()
{
    // The address spans two registers, with the enable bit in the low one. If that bit is set the
    // firmware's page is kept; otherwise a new range is allocated and programmed, the high half
    // first, so that the enable bit goes in last with the address complete.
    u32 hi = gmch_bridge_read32(I965_IFPADDR_HI);
    u32 lo = gmch_bridge_read32(I965_IFPADDR);
    if (lo & IFPADDR_ENABLE) {
        gmch_claim_flush_page(static_cast<u64>(hi) << 32 | (lo & ~IFPADDR_ENABLE));
        return;
    }
    if (!gmch_alloc_flush_page())
        return;
    (void)pci_cfg_write_u32(gmch_gtt.bridge_dev, I965_IFPADDR_HI, 0);
    (void)pci_cfg_write_u32(gmch_gtt.bridge_dev, I965_IFPADDR, gmch_gtt.ifp_resource.start | IFPADDR_ENABLE);
}

// Same choice as g33_setup_flush_page, but this family has a single 32-bit address register, so
// there is no high half to combine or clear.
void i915_setup_flush_page()
{
    u32 addr = gmch_bridge_read32(I915_IFPADDR);
    if (addr & IFPADDR_ENABLE) {
        gmch_claim_flush_page(addr & ~IFPADDR_ENABLE);
        return;
    }
    if (!gmch_alloc_flush_page())
        return;
    (void)pci_cfg_write_u32(gmch_gtt.bridge_dev, I915_IFPADDR, gmch_gtt.ifp_resource.start | IFPADDR_ENABLE);
}

void i9xx_setup_flush()
{
    if (gmch_gtt.ifp_resource.start)
        return;  // already known
    gmch_gtt.ifp_resource.name = "Intel Flush Page";
    gmch_gtt.ifp_resource.flags = ioresource_mem;
    if (gmch_gtt.driver->is_g33 || gmch_gen() >= 4)
        g33_setup_flush_page();
    else
        i915_setup_flush_page();
    // Both helpers report only through ifp_resource.start, and a failed mapping leaves the pointer
    // null. Neither case fails the set-up: the driver carries on with the barrier alone.
    if (gmch_gtt.ifp_resource.start)
        gmch_gtt.i9xx_flush_page = ioremap_uncached(gmch_gtt.ifp_resource.start, PAGE_SIZE);
    if (!gmch_gtt.i9xx_flush_page)
        dev_print_err(gmch_gpu_dev(), "can't ioremap flush page - no chipset flushing\n");
}

int i9xx_setup()
{
    zuv_pci_dev* gpu = gmch_gtt.pcidev;
    u32 reg_addr = pci_resource_start(gpu, 0);
    gmch_gtt.registers = static_cast<volatile u8*>(ioremap_uncached(reg_addr, I9XX_MMIO_SIZE));
    if (!gmch_gtt.registers)
        return -ENOMEM;
    // Generation 3 has its table in a PCI resource of its own, number 3. The later ones keep it
    // inside resource 0, behind the registers, at an offset that differs for generation 5.
    switch (gmch_gen()) {
    case 3:
        gmch_gtt.gtt_phys_addr = pci_resource_start(gpu, 3);
        break;
    case 5:
        gmch_gtt.gtt_phys_addr = reg_addr + G4X_GTT_OFFSET;
        break;
    default:
        gmch_gtt.gtt_phys_addr = reg_addr + I965_GTT_OFFSET;
        break;
    }
    i9xx_setup_flush();
    return 0;
}

void i9xx_cleanup()
{
    if (gmch_gtt.i9xx_flush_page)
        iounmap_area(gmch_gtt.i9xx_flush_page);
    gmch_gtt.i9xx_flush_page = nullptr;
    // The resource is a member of gmch_gtt, which gmch_release_all overwrites afterwards; it must
    // leave the resource tree first, or the tree would go on pointing at a cleared node.
    if (gmch_gtt.ifp_linked)
        (void)resource_detach(&gmch_gtt.ifp_resource);
    gmch_gtt.ifp_linked = false;
}

// The probe indexes this array by the chipset's family value, so a row out of place would give a
// chipset another family's set-up and entry format.
constexpr gmch_gtt_driver gmch_drivers[] = {
    // gen g33    pineview ironlake pgtbl_en dma setup        cleanup        write             check             flush
    {1, false, false, false, true, 32, i810_setup, i810_cleanup, i810_write_entry, gmch_check_flags, nullptr},
    {2, false, false, false, true, 32, i830_setup, i830_cleanup, i830_write_entry, gmch_check_flags,
     i830_chipset_flush},
    {3, false, false, false, true, 32, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
    {3, true, false, false, false, 36, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
    {3, true, true, false, false, 36, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
    {4, false, false, false, true, 36, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
    {5, false, false, false, false, 36, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
    {5, false, false, true, false, 36, i9xx_setup, i9xx_cleanup, i830_write_entry, gmch_check_flags,
     i9xx_chipset_flush},
};
static_assert(sizeof(gmch_drivers) / sizeof(gmch_drivers[0]) == static_cast<u32>(gmch_family::ironlake) + 1);

// ---------------------------------------------------------------------------
// Sizes.

u32 gmch_mappable_entries()
{
    // One entry maps one 4096-byte page, so a 64 MB aperture gives 16384 entries. The first two
    // generations tell the size by a configuration bit; later ones use the length of PCI resource
    // 2.
    switch (gmch_gen()) {
    case 1:
        return gmch_bridge_read32(I810_SMRAM_MISCC) & I810_GFX_MEM_WIN_32M ? 32 * gmch_mb / PAGE_SIZE
                                                                            : 64 * gmch_mb / PAGE_SIZE;
    case 2:
        return gmch_ctrl_read() & I830_GMCH_MEM_64M ? 64 * gmch_mb / PAGE_SIZE : 128 * gmch_mb / PAGE_SIZE;
    default:
        return static_cast<u32>(pci_resource_len(gmch_gtt.pcidev, 2) / PAGE_SIZE);
    }
}

// Generation 5 takes the table size the GMCH control word asks for.
void g4x_adjust_pgetbl_size()
{
    u32 code;
    switch (gmch_ctrl_read() & G4X_GMCH_SIZE_MASK) {
    case G4X_GMCH_SIZE_1M:
    case G4X_GMCH_SIZE_VT_1M:
        code = I965_PGETBL_SIZE_1MB;
        break;
    case G4X_GMCH_SIZE_2M:
    case G4X_GMCH_SIZE_VT_2M:
        code = I965_PGETBL_SIZE_2MB;
        break;
    case G4X_GMCH_SIZE_VT_1_5M:
        code = I965_PGETBL_SIZE_1_5MB;
        break;
    default:
        return;
    }
    // The second control register's enable bit is cleared before the size field of the first is
    // replaced. Codes not listed above return early and leave both registers as they were.
    gmch_write(I810_PGETBL_CTL2, gmch_read(I810_PGETBL_CTL2) & ~I810_PGETBL_CTL2_ENABLED);
    gmch_write(I810_PGETBL_CTL, field_replace(I965_PGETBL_SIZE, gmch_read(I810_PGETBL_CTL), code));
}

u32 i965_total_entries()
{
    // The adjustment must precede the read below, since it rewrites the very field being decoded.
    if (gmch_gen() == 5)
        g4x_adjust_pgetbl_size();
    u32 size;
    switch (field_get(I965_PGETBL_SIZE, gmch_read(I810_PGETBL_CTL))) {
    case I965_PGETBL_SIZE_512KB:
        size = 512 * gmch_kb;
        break;
    case I965_PGETBL_SIZE_256KB:
        size = 256 * gmch_kb;
        break;
    case I965_PGETBL_SIZE_128KB:
        size = 128 * gmch_kb;
        break;
    case I965_PGETBL_SIZE_1MB:
        size = gmch_mb;
        break;
    case I965_PGETBL_SIZE_2MB:
        size = 2 * gmch_mb;
        break;
    case I965_PGETBL_SIZE_1_5MB:
        size = gmch_mb + 512 * gmch_kb;
        break;
    default:
        dev_print_info(gmch_gpu_dev(), "unknown page table size, assuming 512KB\n");
        size = 512 * gmch_kb;
        break;
    }
    // A 512 KB table holds 131072 entries, which reach 512 MB; a 1.5 MB one holds 393216.
    return size / gmch_entry_bytes;
}

u32 gmch_total_entries()
{
    // The remaining chipsets have a table just as large as the aperture, so gtt_mappable_entries
    // must already be set when this runs.
    if (gmch_gtt.driver->is_g33 || gmch_gen() == 4 || gmch_gen() == 5)
        return i965_total_entries();
    return gmch_gtt.gtt_mappable_entries;
}

// Bytes of local memory a generation-2 RDRAM channel holds.
u64 i830_local_memory()
{
    static constexpr u32 density_mb[] = {0, 16, 32, 64};
    u32 rdct = gmch_read8(I830_RDRAM_CHANNEL_TYPE);
    u32 devices = rdct & I830_RDRAM_ND ? 2 : 1;
    // Devices times density: two devices with density code 2 give 2 x 32 MB = 64 MB. Code 0 gives
    // 0, which gmch_stolen_size reports as no memory.
    return static_cast<u64>(devices) * density_mb[(rdct & I830_RDRAM_DDT_MASK) >> I830_RDRAM_DDT_SHIFT] * gmch_mb;
}

struct gmch_stolen_code {
    u32 field;
    u32 size_mb;
};

// The stolen-size field (bits 4 to 7) of every host bridge but the first
// generation-2 ones.
constexpr gmch_stolen_code gmch_stolen_codes[] = {
    {0x10, 1},   {0x20, 4},   {0x30, 8},   {0x40, 16},  {0x50, 32},  {0x60, 48},  {0x70, 64},
    {0x80, 128}, {0x90, 256}, {0xa0, 96},  {0xb0, 160}, {0xc0, 224}, {0xd0, 352},
};

u64 gmch_stolen_size()
{
    if (gmch_gen() == 1)
        return 0;
    u16 gmch = gmch_ctrl_read();
    u16 host = gmch_gtt.bridge_dev ? gmch_gtt.bridge_dev->device : 0;
    u64 size = 0;
    bool local = false;
    // These two bridges encode the field differently, and only they can report local memory
    // instead of stolen memory.
    if (host == I830_HOST_BRIDGE_ID || host == I845_HOST_BRIDGE_ID) {
        switch (gmch & I830_GMCH_GMS_MASK) {
        case I830_GMCH_GMS_LOCAL:
            size = i830_local_memory();
            local = true;
            break;
        case I830_GMCH_GMS_STOLEN_512:
            size = 512 * gmch_kb;
            break;
        case I830_GMCH_GMS_STOLEN_1024:
            size = gmch_mb;
            break;
        case I830_GMCH_GMS_STOLEN_8192:
            size = 8 * gmch_mb;
            break;
        default:
            break;
        }
    } else {
        // The field values are distinct, so at most one row matches: 0x50 gives 32 MB. An unlisted
        // value leaves the size at 0.
        for (const gmch_stolen_code& c : gmch_stolen_codes)
            if ((gmch & I855_GMCH_GMS_MASK) == c.field)
                size = static_cast<u64>(c.size_mb) * gmch_mb;
    }
    if (!size) {
        dev_print_info(gmch_bridge_dev(), "no pre-allocated video memory detected\n");
        return 0;
    }
    dev_print_info(gmch_bridge_dev(), "detected %lluK %s memory\n", static_cast<unsigned long long>(size / gmch_kb),
                   local ? "local" : "stolen");
    return size;
}

// ---------------------------------------------------------------------------
// Probe and release.

// Everything the state holds goes, in the reverse order of the set-up.
void gmch_release_all()
{
    // Each step tests its own field, so this also works on the partly filled state of a failed
    // set-up.
    if (gmch_gtt.scratch_page) {
        (void)pages_set_writeback_noop(&gmch_gtt.scratch_page, 1);
        page_free_single(gmch_gtt.scratch_page);
    }
    if (gmch_gtt.gtt)
        iounmap_area(gmch_gtt.gtt);
    // Runs before the registers are unmapped because i810_cleanup still writes to them.
    if (gmch_gtt.setup_done)
        gmch_gtt.driver->cleanup();
    if (gmch_gtt.registers)
        iounmap_area(gmch_gtt.registers);
    if (gmch_gtt.pcidev)
        pci_dev_ref_noop(gmch_gtt.pcidev);
    if (gmch_gtt.bridge_dev)
        pci_dev_ref_noop(gmch_gtt.bridge_dev);
    // Clears driver and refcount as well, so the next probe starts from scratch.
    gmch_gtt = gmch_gtt_state{};
}

int gmch_map_table()
{
    usize bytes = static_cast<usize>(gmch_gtt.gtt_total_entries) * gmch_entry_bytes;
    void* gtt = nullptr;
    // Write combining speeds up long runs of entry writes but lets them linger in the processor,
    // which is why the insert functions read an entry back and the clear function fences. If that
    // mapping fails, the uncached one serves.
    if (gmch_gen() >= 3)
        gtt = ioremap_write_combine(gmch_gtt.gtt_phys_addr, bytes);
    if (!gtt)
        gtt = ioremap_uncached(gmch_gtt.gtt_phys_addr, bytes);
    if (!gtt)
        return -ENOMEM;
    gmch_gtt.gtt = static_cast<volatile u32*>(gtt);
    return 0;
}

int gmch_setup_scratch_page()
{
    page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_ZERO, 0);
    if (!pg)
        return -ENOMEM;
    (void)pages_set_uncached(pg, 1);
    gmch_gtt.scratch_page = pg;
    // The physical address is used directly as the bus address in table entries.
    gmch_gtt.scratch_page_dma = zuv_page_to_phys(pg);
    return 0;
}

// What the state holds on failure stays for gmch_release_all.
int gmch_gtt_setup()
{
    int ret = gmch_gtt.driver->setup();
    if (ret)
        return ret;
    gmch_gtt.setup_done = true;

    gmch_gtt.gtt_mappable_entries = gmch_mappable_entries();
    // Order matters twice: gmch_total_entries may return the mappable count set just above, and on
    // generation 5 it changes the control register that is saved next.
    gmch_gtt.gtt_total_entries = gmch_total_entries();
    gmch_gtt.pgetbl_save = gmch_read(I810_PGETBL_CTL) & ~I810_PGETBL_ENABLED;
    if (gmch_gtt.driver->has_pgtbl_enable)
        gmch_gtt.pgetbl_save |= I810_PGETBL_ENABLED;
    // The product reads as kilobytes of reach because each entry covers 4 KB: 131072 entries print
    // as 524288K.
    dev_print_info(gmch_gpu_dev(), "detected gtt size: %dK total, %dK mappable\n",
                   static_cast<int>(gmch_gtt.gtt_total_entries * gmch_entry_bytes),
                   static_cast<int>(gmch_gtt.gtt_mappable_entries * gmch_entry_bytes));

    ret = gmch_map_table();
    if (ret)
        return ret;
    gmch_gtt.stolen_size = gmch_stolen_size();
    ret = gmch_setup_scratch_page();
    if (ret)
        return ret;
    gmch_gtt.gma_bus_addr = pci_resource_start(gmch_gtt.pcidev, gmch_gen() <= 2 ? 0 : 2);
    return 0;
}

// The GPU function of an id: function 0 when several answer.
zuv_pci_dev* gmch_find_gpu(u16 id)
{
    zuv_pci_dev* d = pci_dev_find_by_id(pci_vendor_intel, id, nullptr);
    // The second search resumes after the first hit. If no further device has this id the result
    // is null, so a lone device at a nonzero function counts as not found.
    if (d && pci_func(d->devfn) != 0)
        d = pci_dev_find_by_id(pci_vendor_intel, id, d);
    return d;
}

// With a GPU given, only its id is compared. With a null one, the first table row that has a
// device present wins, and that device is handed back through gpu for the probe to use.
const gmch_chipset* gmch_match(zuv_pci_dev** gpu)
{
    for (const gmch_chipset& c : gmch_chipsets) {
        if (*gpu) {
            if ((*gpu)->device == c.gpu_device)
                return &c;
        } else if (zuv_pci_dev* found = gmch_find_gpu(c.gpu_device)) {
            *gpu = found;
            return &c;
        }
    }
    return nullptr;
}

void gmch_set_dma_mask()
{
    u32 bits = gmch_gtt.driver->dma_mask_size;
    // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. A mask that is
    // refused is only logged, and the probe goes on.
    u64 mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    if (dma_mask_store(gmch_gpu_dev(), mask) != 0)
        dev_print_err(gmch_gpu_dev(), "set gfx device dma mask %d-bit failed!\n", static_cast<int>(bits));
    else
        (void)dma_coherent_mask_store(gmch_gpu_dev(), mask);
}

}  // namespace

int intel_gtt_legacy_probe(zuv_pci_dev* bridge, zuv_pci_dev* gpu, zuv_pci_dev* dma_bridge)
{
    const gmch_chipset* chipset = gmch_match(&gpu);
    // Returns before the count is touched, so an unknown chipset owes no remove.
    if (!chipset)
        return 0;
    // The old count decides: 0 means this call does the set-up, anything else just adds a
    // reference to the existing state, and the bridge and GPU passed in are not stored.
    if (gmch_gtt.refcount++)
        return 1;

    gmch_gtt.driver = &gmch_drivers[static_cast<u32>(chipset->family)];
    gmch_gtt.pcidev = pci_dev_ref_get(gpu);
    gmch_gtt.bridge_dev = bridge ? pci_dev_ref_get(bridge) : nullptr;
    dev_print_info(gmch_bridge_dev(), "Intel %s Chipset\n", chipset->name);
    if (dma_bridge)
        gmch_set_dma_mask();
    // Drops the reference taken above from 1 to 0, which releases everything; the caller must
    // therefore not call remove after a 0 result.
    if (gmch_gtt_setup() != 0) {
        intel_gtt_legacy_remove();
        return 0;
    }
    return 1;
}

void intel_gtt_legacy_sizes(u64* total, u64* aperture_base, u64* mappable)
{
    if (total)
        *total = static_cast<u64>(gmch_gtt.gtt_total_entries) * PAGE_SIZE;
    if (aperture_base)
        *aperture_base = gmch_gtt.gma_bus_addr;
    if (mappable)
        *mappable = static_cast<u64>(gmch_gtt.gtt_mappable_entries) * PAGE_SIZE;
}

u64 intel_gtt_legacy_stolen_size() { return gmch_gtt.stolen_size; }

bool intel_gtt_legacy_enable()
{
    if (!gmch_gtt.driver)
        return false;
    // Generation 2 has a further enable bit in the bridge's control word. It is read back after
    // the write, because only that shows whether the bridge accepted it.
    if (gmch_gen() == 2) {
        u16 gmch = gmch_ctrl_read();
        (void)pci_cfg_write_u16(gmch_gtt.bridge_dev, I830_GMCH_CTRL, static_cast<u16>(gmch | I830_GMCH_ENABLED));
        gmch = gmch_ctrl_read();
        if (!(gmch & I830_GMCH_ENABLED)) {
            dev_print_err(gmch_gpu_dev(), "failed to enable the GTT: GMCH_CTRL=%x\n", gmch);
            return false;
        }
    }
    // Flushing here keeps the chipset from loading stale entries.
    if (gmch_gen() >= 3)
        gmch_write(I915_GFX_FLSH_CNTL, 0);
    gmch_write(I810_PGETBL_CTL, gmch_gtt.pgetbl_save);
    // Families without the enable bit have nothing to verify here, so for them the write alone
    // counts as success.
    if (gmch_gtt.driver->has_pgtbl_enable) {
        u32 reg = gmch_read(I810_PGETBL_CTL);
        if (!(reg & I810_PGETBL_ENABLED)) {
            dev_print_err(gmch_gpu_dev(), "failed to enable the GTT: PGETBL=%x [expected %x]\n", reg,
                          gmch_gtt.pgetbl_save);
            return false;
        }
    }
    if (gmch_gen() >= 3)
        gmch_write(I915_GFX_FLSH_CNTL, 0);
    return true;
}

void intel_gtt_legacy_insert_page(u32 bus_addr, u32 entry, u32 type)
{
    // The entry must lie below gtt_total_entries, the extent that was mapped. Reading it back
    // forces the write out before the chipset flush.
    gmch_gtt.driver->write_entry(bus_addr, entry, type);
    (void)cpu_mmio_read32(gmch_gtt.gtt + entry);
    intel_gtt_flush_chipset_writes();
}

void intel_gtt_legacy_insert_sg(const sg_list_table* st, u32 first, u32 type)
{
    u32 entry = first;
    sg_entry* sg = st->first;
    for (u32 i = 0; sg && i < st->mapped_count; i++, sg = sg_next_entry(sg)) {
        // Each segment fills one entry for every whole page. With first at 100, segments of 8192
        // and 4096 bytes fill entries 100 to 102 and leave entry at 103.
        u32 pages = sg_dma_length(sg) / PAGE_SIZE;
        for (u32 p = 0; p < pages; p++)
            gmch_gtt.driver->write_entry(sg->dma_address + p * PAGE_SIZE, entry++, type);
    }
    // One read of the last entry written covers the whole run. The test matters for an empty list,
    // where entry - 1 would name an entry this call never wrote.
    if (entry != first)
        (void)cpu_mmio_read32(gmch_gtt.gtt + entry - 1);
    intel_gtt_flush_chipset_writes();
}

void intel_gtt_legacy_clear_range(u32 first, u32 count)
{
    // Cleared entries stay valid but point at the scratch page, so a stray GPU access lands there
    // instead of in memory that has since been reused.
    for (u32 i = 0; i < count; i++)
        gmch_gtt.driver->write_entry(gmch_gtt.scratch_page_dma, first + i, INTEL_GTT_MEM_NORMAL);
    cpu_sfence();
}

void intel_gtt_flush_chipset_writes()
{
    if (gmch_gtt.driver && gmch_gtt.driver->chipset_flush)
        gmch_gtt.driver->chipset_flush();
}

void intel_gtt_legacy_remove()
{
    // A remove with no reference left returns at once, which keeps the unsigned count from
    // wrapping below zero.
    if (!gmch_gtt.refcount || --gmch_gtt.refcount)
        return;
    gmch_release_all();
}

}  // namespace vmod
