// Stolen memory: the range the firmware sets aside for the GPU, less what
// the hardware reserves at its top, handed out by a range allocator; the
// objects made in it and over ranges already in use.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/intel_gtt_legacy_regs.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_host_integration.h"

#include <drm/drm_gem.h>
#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Sets up the stolen range once and then hands out pieces of it as objects. vyra_gem_stolen_init
// trims and claims the range, finds the reserved top and starts the allocator, setting
// stolen_ready last; the allocation paths refuse to work until then. The allocator deals in
// offsets from the start of the range, guarded by stolen_lock, and stolen_get_pages turns an
// offset into a DMA address. New objects and those over ranges already in use both pass through
// stolen_wrap_node, after which the object owns its node until stolen_release.
constexpr const char* stolen_source_label = "drivers/gpu/drm/vyra/gem/vyra_gem_stolen";
constexpr int stolen_trylock_line = 656;

constexpr u32 stolen_kib = 1024;
constexpr u32 stolen_mib = 1024 * 1024;
// vyra_gem_stolen_insert_node never hands out the first 128 KiB.
constexpr u64 stolen_insert_floor = 128 * 1024;

// The end is inclusive, hence the one added. Widening to 64 bits first keeps a range of 0 to
// 0xffffffff from wrapping to zero: it gives 0x100000000.
u64 resource_size_of(const io_resource* r) { return u64{r->end} - r->start + 1; }

// The GTT of the oldest chipsets may sit inside stolen memory: the larger
// part on either side of it stays.
void stolen_adjust_around_gtt(vyra_device* dev)
{
    const bool gtt_in_stolen = GRAPHICS_VER(dev) <= 4 && !IS_PLATFORM(dev, INTEL_G33) &&
                               !IS_PLATFORM(dev, INTEL_PINEVIEW) && !IS_PLATFORM(dev, INTEL_G45) &&
                               !IS_PLATFORM(dev, INTEL_GM45);
    if (!gtt_in_stolen)
        return;
    io_resource* dsm = &dev->mm.dsm;
    // The low 12 bits of the register are not part of the table's address and are masked off.
    u64 gtt_start = intel_uncore_read(&dev->uncore, I810_PGETBL_CTL) & 0xfffff000u;
    // The table takes 4 bytes for each 4096-byte page it maps. A 256 MiB address space has 65536
    // entries, so the table covers 256 KiB.
    u64 gtt_end = gtt_start + 4 * (dev->ggtt.vm.total / 4096) - 1;
    // Both candidates begin as the full range and are cut only where an edge of the table falls
    // inside it. For stolen memory at 0x1000000 to 0x17fffff and a table at 0x1780000 to
    // 0x17bffff, about 7.5 MiB remain below and 256 KiB above, so the lower part is kept. A table
    // wholly outside leaves the range as it was.
    io_resource below = *dsm;
    io_resource above = *dsm;
    if (gtt_start >= dsm->start && gtt_start < dsm->end)
        below.end = static_cast<u32>(gtt_start);
    if (gtt_end > dsm->start && gtt_end <= dsm->end)
        above.start = static_cast<u32>(gtt_end);
    bool changed = below.end != dsm->end || above.start != dsm->start;
    *dsm = resource_size_of(&below) > resource_size_of(&above) ? below : above;
    if (changed) {
        io_resource gtt = {};
        gtt.start = static_cast<u32>(gtt_start);
        gtt.end = static_cast<u32>(gtt_end);
        gtt.flags = ioresource_mem;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "GTT within stolen memory at %pR\n", &gtt);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Stolen memory adjusted to %pR\n", dsm);
    }
}

// Claims stolen memory among the physical ranges: false when it cannot be
// used (with *skip_reserved set where going on without a reserved area is
// allowed).
bool stolen_claim_range(vyra_device* dev, bool* skip_reserved)
{
    // The parent is null when there is no PCI device.
    io_resource* dsm = &dev->mm.dsm;
    zuv_device* parent = dev->pdev ? &dev->pdev->dev : nullptr;
    const u32 size = static_cast<u32>(resource_size_of(dsm));
    if (devm_io_resource_request(parent, &iomem_resource, dsm->start, size, "Graphics Stolen Memory"))
        return true;
    // The second try leaves out one byte at each end, which can get past a conflict that touches
    // only the edges. 8 MiB at 0x1000000 is asked for as 0x7ffffe bytes at 0x1000001. Only the
    // claim is smaller: dsm keeps its full size.
    if (size > 2 &&
        devm_io_resource_request(parent, &iomem_resource, dsm->start + 1, size - 2, "Graphics Stolen Memory"))
        return true;
    // Version 3 goes on despite the conflict, and the caller then does without a reserved area.
    if (GRAPHICS_VER(dev) == 3) {
        *skip_reserved = true;
        return true;
    }
    drm_error_print("conflict detected with stolen region: %pR\n", dsm);
    return false;
}

// Each code halves the size: 0 gives 1 MiB and 3 gives 128 KiB. The mask keeps the index inside
// the table.
u32 gen6_reserved_size(u32 code)
{
    static constexpr u32 sizes[] = {1 * stolen_mib, 512 * stolen_kib, 256 * stolen_kib, 128 * stolen_kib};
    return sizes[code & 3];
}

// Each code doubles the size here: 0 gives 1 MiB and 3 gives 8 MiB.
u32 gen8_reserved_size(u32 code)
{
    static constexpr u32 sizes[] = {1 * stolen_mib, 2 * stolen_mib, 4 * stolen_mib, 8 * stolen_mib};
    return sizes[code & 3];
}

// Reads only the base from the register and lets the area run up to top. If the masked address
// bits are 0x7fe0 the base is 0x7fe00000, and with top at 0x80000000 the size is 2 MiB. The early
// returns leave base and size as the caller set them.
void g4x_reserved(vyra_device* dev, u64 top, u64* base, u64* size)
{
    const bool ctg = IS_PLATFORM(dev, INTEL_GM45);
    u32 value = intel_uncore_read(&dev->uncore, ctg ? CTG_STOLEN_RESERVED : ELK_STOLEN_RESERVED);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "%s_STOLEN_RESERVED = %08x\n", ctg ? "CTG" : "ELK", value);
    if (!(value & G4X_STOLEN_RESERVED_ENABLE))
        return;
    // An area on version 5 is unexpected and gets a warning, but it is still honoured.
    if (GRAPHICS_VER(dev) == 5)
        WARN(true, "%s %s: ILK stolen reserved found? 0x%08x\n", vyra_dev_label(dev), vyra_dev_name(dev), value);
    if (!(value & G4X_STOLEN_RESERVED_ADDR2_MASK))
        return;
    *base = u64{value & G4X_STOLEN_RESERVED_ADDR2_MASK} << 16;
    // Cross-checks the register's other address field against the base. A mismatch is reported and
    // the base is used anyway.
    vyra_warn_on(dev, (value & G4X_STOLEN_RESERVED_ADDR1_MASK) < *base,
                 "drm_WARN_ON((reg_val & (0xFFFF << 16)) < *base)");
    *size = top - *base;
}

// The reserved area at the top of stolen memory by graphics version: base
// and size, left at (top, 0) when there is none.
void stolen_read_reserved(vyra_device* dev, u64 top, u64* base, u64* size)
{
    const u32 ver = GRAPHICS_VER(dev);
    if (ver <= 3)
        return;
    if (ver == 4) {
        if (IS_PLATFORM(dev, INTEL_G45) || IS_PLATFORM(dev, INTEL_GM45))
            g4x_reserved(dev, top, base, size);
        return;
    }
    if (ver == 5) {
        g4x_reserved(dev, top, base, size);
        return;
    }
    if (ver <= 10) {
        u32 value = intel_uncore_read(&dev->uncore, GEN6_STOLEN_RESERVED);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "GEN6_STOLEN_RESERVED = %08x\n", value);
        if (!(value & GEN6_STOLEN_RESERVED_ENABLE))
            return;
        // The encodings differ in where the size comes from: a size field on version 6 and on
        // is_lp devices, a single bit on version 7, and for the rest the distance from the base to
        // top. In that last case an empty address field means there is no area.
        if (ver == 6) {
            *base = value & GEN6_STOLEN_RESERVED_ADDR_MASK;
            *size = gen6_reserved_size(field_get(GEN6_STOLEN_RESERVED_SIZE, value));
        } else if (ver == 7 && IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
            // Valleyview takes nothing but the size from the register, and the base is worked out
            // by going down from top. An unexpected size bit is reported and 1 MiB is used
            // regardless.
            if (value & GEN7_STOLEN_RESERVED_SIZE_256K)
                VYRA_MISSING_CASE("reg_val & (1 << 5)", value & GEN7_STOLEN_RESERVED_SIZE_256K);
            *size = 1 * stolen_mib;
            *base = top - *size;
        } else if (ver == 7) {
            *base = value & GEN7_STOLEN_RESERVED_ADDR_MASK;
            *size = value & GEN7_STOLEN_RESERVED_SIZE_256K ? 256 * stolen_kib : 1 * stolen_mib;
        } else if (INTEL_INFO(dev)->is_lp) {
            *base = value & GEN6_STOLEN_RESERVED_ADDR_MASK;
            *size = gen8_reserved_size(field_get(GEN8_STOLEN_RESERVED_SIZE, value));
        } else if (value & GEN6_STOLEN_RESERVED_ADDR_MASK) {
            *base = value & GEN6_STOLEN_RESERVED_ADDR_MASK;
            *size = top - *base;
        }
        return;
    }
    // Unknown versions are reported and then read like 11 and 12.
    if (ver != 11 && ver != 12)
        VYRA_MISSING_CASE("((&(vyra)->__info)->graphics_ver)", ver);
    u64 value = intel_uncore_read64(&dev->uncore, GEN6_STOLEN_RESERVED);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "GEN6_STOLEN_RESERVED = 0x%016llx\n",
                     static_cast<unsigned long long>(value));
    // Both fields are taken from the low half. An address of zero is dealt with by
    // vyra_gem_stolen_init, which then ignores the reservation.
    u32 low = static_cast<u32>(value);
    *base = low & GEN6_STOLEN_RESERVED_ADDR_MASK;
    *size = gen8_reserved_size(field_get(GEN8_STOLEN_RESERVED_SIZE, low));
}

// Both ends are inclusive, so equal ranges count as contained. An outer range whose address was
// never set contains nothing.
bool resource_contains(const io_resource* outer, const io_resource* inner)
{
    return (outer->flags & ioresource_mem) && (inner->flags & ioresource_mem) && !(outer->flags & ioresource_unset) &&
           inner->start >= outer->start && inner->end <= outer->end;
}

// ---------------------------------------------------------------------------
// Objects.

int stolen_get_pages(drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    auto* st = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return -ENOMEM;
    if (sg_table_alloc(st, 1, ALLOC_KERNEL)) {
        // The table header was allocated separately, so it has to be freed here by itself.
        kfree(st);
        return -ENOMEM;
    }
    const drm_mm_block* node = obj->stolen;
    sg_entry* e = st->first;
    e->offset = 0;
    e->length = static_cast<u32>(node->size);
    // Node offsets count from the start of stolen memory: with dsm at 0x7c000000, a node at
    // 0x20000 gets DMA address 0x7c020000. The address is written directly instead of coming from
    // a mapping call, which is why mapped_count is set by hand below.
    e->dma_address = dev->mm.dsm.start + static_cast<u32>(node->start);
    sg_mark_last(e);
    st->mapped_count = 1;
    vyra_gem_object_set_pages(obj, st, static_cast<u32>(node->size));
    return 0;
}

// Frees the table only. The node stays with the object, so fetching the pages again gives the same
// memory.
void stolen_put_pages(drm_vyra_gem_object*, sg_list_table* pages)
{
    sg_table_free(pages);
    kfree(pages);
}

// Runs when the object goes away and frees the node it owns. The pointer is null when
// stolen_wrap_node failed, and the node is then left to the caller that allocated it.
void stolen_release(drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    drm_mm_block* node = obj->stolen;
    obj->stolen = nullptr;
    if (node) {
        vyra_stolen_release_node(dev, node);
        kfree(node);
    }
    // The region is not set if creation failed before or during the pin.
    if (obj->mm.region)
        vyra_gem_object_detach_region(obj);
}

// The address of this table is also what marks an object as stolen, see vyra_gem_object_is_stolen.
const vyra_gem_backing_ops stolen_ops = {
    .flags = 0,
    .get_pages = stolen_get_pages,
    .put_pages = stolen_put_pages,
    .truncate = nullptr,
    .writeback = nullptr,
    .pread = nullptr,
    .pwrite = nullptr,
    .mmap_offset = nullptr,
    .dmabuf_export = nullptr,
    .adjust_lru = nullptr,
    .delayed_free = nullptr,
    .migrate = nullptr,
    .release = stolen_release,
    .mmap_ops = nullptr,
    .name = "vyra_gem_object_stolen",
};

// Makes obj an object over node in the region, its pages pinned.
int stolen_wrap_node(gpu_memory_region* mem, drm_vyra_gem_object* obj, drm_mm_block* node)
{
    // On success the object owns the node. On failure obj->stolen is cleared again and the caller
    // must release and free the node; without that, freeing the object would release it a second
    // time.
    vyra_device* dev = mem->device;
    drm_gem_object_init_private(&dev->drm, &obj->base, static_cast<u32>(node->size));
    vyra_gem_object_setup(obj, &stolen_ops, OBJ_CONTIGUOUS);
    obj->stolen = node;
    obj->read_domains = VYRA_DOMAIN_CPU | VYRA_DOMAIN_GTT;
    vyra_gem_object_apply_cache_coherency(obj, INTEL_INFO(dev)->has_llc ? VYRA_CACHE_LLC : VYRA_CACHE_NONE);

    // The object is new and not yet known to others, so the lock is expected to be free. Failing
    // to get it is warned about and ends the creation.
    if (!vyra_gem_object_trylock(obj)) {
        zuv_warn(stolen_source_label, stolen_trylock_line, 9, "WARN_ON(!vyra_gem_object_trylock(obj))\n");
        obj->stolen = nullptr;
        return -EBUSY;
    }
    vyra_gem_object_attach_region(obj, mem);
    // This calls stolen_get_pages, which reads obj->stolen, so the node must be set by now. The
    // pin is kept on success.
    int err = vyra_gem_object_pin_pages_locked(obj);
    if (err)
        vyra_gem_object_detach_region(obj);
    vyra_gem_object_unlock(obj);
    if (err)
        obj->stolen = nullptr;
    return err;
}

// Creates an object over newly allocated stolen memory. The node belongs to this function until
// stolen_wrap_node succeeds, so each failure before that point frees it, and releases its range
// too once it has been inserted.
int stolen_object_init(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32, u32)
{
    vyra_device* dev = mem->device;
    if (!dev->mm.stolen_ready)
        return -ENODEV;
    if (!size)
        return -EINVAL;
    auto* node = static_cast<drm_mm_block*>(kzalloc(sizeof(drm_mm_block), ALLOC_KERNEL));
    if (!node)
        return -ENOMEM;
    // The region's smallest page size serves as the alignment of the offset.
    int err = vyra_gem_stolen_insert_node(dev, node, size, mem->min_page_size);
    if (err) {
        kfree(node);
        return err;
    }
    err = stolen_wrap_node(mem, obj, node);
    if (err) {
        vyra_stolen_release_node(dev, node);
        kfree(node);
    }
    return err;
}

// Succeeds even if stolen memory turns out to be unusable. The region then exists, but creating
// objects in it gives -ENODEV.
int stolen_smem_region_init(gpu_memory_region* mem)
{
    gpu_memory_region_format_name(mem, "stolen-system");
    mem->is_private = true;
    return vyra_gem_stolen_init(mem);
}

void stolen_smem_region_release(gpu_memory_region* mem) { vyra_gem_stolen_cleanup(mem->device); }

// Unlike the system variant, this maps the whole range for the CPU, write-combined, before
// starting the allocator, and takes the mapping down again if that fails.
int stolen_lmem_region_init(gpu_memory_region* mem)
{
    gpu_memory_region_format_name(mem, "stolen-local");
    mem->is_private = true;
    if (!mem->total_size)
        return -ENODEV;
    void* map = ioremap_write_combine(mem->io_start, mem->total_size);
    if (!map)
        return -EIO;
    mem->io_map = {mem->io_start, mem->total_size, 11, map};
    int err = vyra_gem_stolen_init(mem);
    if (err) {
        iounmap_area(map);
        mem->io_map.vaddr = nullptr;
    }
    return err;
}

// The mapping may be absent, so it is tested first, and it is cleared so that no stale address
// stays in the region.
void stolen_lmem_region_release(gpu_memory_region* mem)
{
    if (mem->io_map.vaddr)
        iounmap_area(mem->io_map.vaddr);
    mem->io_map.vaddr = nullptr;
    vyra_gem_stolen_cleanup(mem->device);
}

// The two kinds of region differ only in setup and release; objects are made by the same function.
const gpu_memory_region_ops stolen_smem_region_ops = {0, stolen_smem_region_init, stolen_smem_region_release,
                                                      stolen_object_init};
const gpu_memory_region_ops stolen_lmem_region_ops = {0, stolen_lmem_region_init, stolen_lmem_region_release,
                                                      stolen_object_init};

}  // namespace

gpu_memory_region* vyra_gem_stolen_smem_setup(vyra_device* dev, u16 type, u16 instance)
{
    // The end of the range is inclusive. The zero passed to the region below stands where the
    // local variant gives the address of its window.
    u32 size = zuv_stolen_range.end - zuv_stolen_range.start + 1;
    return gpu_memory_region_create(dev, zuv_stolen_range.start, size, PAGE_SIZE, 0, type, instance,
                                    &stolen_smem_region_ops);
}

gpu_memory_region* vyra_gem_stolen_lmem_setup(vyra_device* dev, u16 type, u16 instance)
{
    // BAR 2 is the local-memory window only on devices with local memory
    // (elsewhere it is the aperture).
    zuv_pci_dev* pdev = dev->pdev;
    if (!(INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM)) || !pdev)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    u64 bar_len = pci_resource_len(pdev, 2);
    if (!bar_len)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    // The base is an offset into device memory and doubles as an offset into the BAR. It must
    // therefore lie below the BAR's length and fit in 32 bits.
    u64 dsm_base = intel_uncore_read64(&dev->uncore, GEN12_DSMBASE);
    if ((dsm_base >> 32) || dsm_base >= bar_len)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    u32 io_start = pci_resource_start(pdev, 2) + static_cast<u32>(dsm_base);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Stolen Local memory IO start: %pa\n", &io_start);
    // The region runs from the base to the end of the BAR. With a 256 MiB BAR and a base of
    // 0xf800000 it is 8 MiB long, and the CPU sees it at the BAR's start plus 0xf800000.
    return gpu_memory_region_create(dev, static_cast<u32>(dsm_base), static_cast<u32>(bar_len - dsm_base), PAGE_SIZE,
                                    io_start, type, instance, &stolen_lmem_region_ops);
}

// Each path returns 0, so success does not mean that stolen memory can be used; stolen_ready tells
// that. It is cleared first, and the early returns leave it so.
int vyra_gem_stolen_init(gpu_memory_region* mem)
{
    vyra_device* dev = mem->device;
    mutex_setup(&dev->mm.stolen_lock, "&vyra->mm.stolen_lock", nullptr);
    dev->mm.stolen_ready = false;

    if (vyra_running_as_vgpu(dev)) {
        zuv_printk(KERN_NOTICE "[drm] %s, disabling use of stolen memory\n", "iGVT-g active");
        return 0;
    }
    if (!mem->total_size)
        return 0;
    io_resource* dsm = &dev->mm.dsm;
    *dsm = {};
    dsm->start = mem->range.start;
    dsm->end = mem->range.end;
    dsm->flags = ioresource_mem;

    // A start of zero means the firmware set no range aside, and an end not above the start leaves
    // nothing to manage.
    if (dsm->start == 0 || dsm->end <= dsm->start)
        return 0;
    // Must come before the claim, so that only the part that is kept gets claimed.
    stolen_adjust_around_gtt(dev);

    bool skip_reserved = false;
    // On devices with local memory the range is not system RAM addresses, so it is not claimed
    // among them.
    if (!(INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM)) && !stolen_claim_range(dev, &skip_reserved))
        return 0;

    // One past the last byte, in 64 bits: an end of 0xffffffff gives 0x100000000 and not zero.
    const u64 top = u64{dsm->end} + 1;
    u64 base = top;
    u64 size = 0;
    if (!skip_reserved)
        stolen_read_reserved(dev, top, &base, &size);
    // An enabled reservation with no address makes no sense. It is treated as absent, which leaves
    // the full range usable.
    if (base == 0) {
        drm_error_print("inconsistent reservation %pa + %pa; ignoring\n", &base, &size);
        base = top;
        size = 0;
    }

    io_resource* reserved = &dev->mm.dsm_reserved;
    *reserved = {};
    reserved->start = static_cast<u32>(base);
    // An empty reservation ends one byte before it starts. With top at 0x8000000 it runs from
    // 0x8000000 to 0x7ffffff, and still passes the containment test below.
    reserved->end = static_cast<u32>(base + size - 1);
    reserved->flags = ioresource_mem;
    if (!resource_contains(dsm, reserved)) {
        drm_error_print("Stolen reserved area %pR outside stolen memory %pR\n", reserved, dsm);
        return 0;
    }

    // Measured from the base to top rather than taken from size, so a gap above the reserved area
    // is left unused as well. With 64 MiB of stolen memory and a 1 MiB area starting 2 MiB below
    // top, 62 MiB are usable.
    const u64 reserved_total = top - base;
    const u64 dsm_size = resource_size_of(dsm);
    dev->mm.stolen_usable_size = static_cast<u32>(dsm_size - reserved_total);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Memory reserved for graphics device: %lluK, usable: %lluK\n",
                     static_cast<unsigned long long>(dsm_size / 1024),
                     static_cast<unsigned long long>(dev->mm.stolen_usable_size / 1024));
    // The allocator starts at offset 0, not at the physical address, and ends below the reserved
    // area. Only once it is set up may stolen_ready let callers in.
    drm_mm_setup(&dev->mm.stolen, 0, dev->mm.stolen_usable_size);
    dev->mm.stolen_ready = true;
    return 0;
}

// Does nothing if the allocator was never started, and a second call is harmless because the flag
// is cleared.
void vyra_gem_stolen_cleanup(vyra_device* dev)
{
    if (!dev->mm.stolen_ready)
        return;
    drm_mm_teardown(&dev->mm.stolen);
    dev->mm.stolen_ready = false;
}

// Places a caller-owned node within the given offsets, choosing the best-fitting hole. The result
// is 0, -ENODEV without usable stolen memory, or the allocator's error.
int vyra_gem_stolen_insert_node_in_range(vyra_device* dev, drm_mm_block* node, u64 size, u32 alignment, u64 start,
                                         u64 end)
{
    if (!dev->mm.stolen_ready)
        return -ENODEV;
    // From version 8 on the first 4 KiB are kept out of use, so a start of 0 is raised to 4096.
    if (GRAPHICS_VER(dev) >= 8 && start < 4096)
        start = 4096;
    mutex_guard lock(&dev->mm.stolen_lock);
    return drm_mm_place_node_in_range(&dev->mm.stolen, node, size, alignment, 0, start, end, DRM_MM_FIT_BEST);
}

// Offers the offsets from 128 KiB up to the usable size. With 62 MiB usable that is 0x20000 up to
// 0x3e00000.
int vyra_gem_stolen_insert_node(vyra_device* dev, drm_mm_block* node, u64 size, u32 alignment)
{
    return vyra_gem_stolen_insert_node_in_range(dev, node, size, alignment, stolen_insert_floor,
                                                dev->mm.stolen_usable_size);
}

// Gives back the range only; the memory of the node itself is still the caller's to free.
void vyra_stolen_release_node(vyra_device* dev, drm_mm_block* node)
{
    mutex_guard lock(&dev->mm.stolen_lock);
    drm_mm_release_node(node);
}

drm_vyra_gem_object* vyra_gem_object_new_stolen(vyra_device* dev, u32 size)
{
    return vyra_gem_object_create_in_region(dev->mm.regions[INTEL_REGION_STOLEN_SMEM], size, 0, 0);
}

// Makes an object at a fixed offset, for memory whose place is already decided. The lower limits
// of the insert functions do not apply, so even offset 0 can be wrapped.
drm_vyra_gem_object* vyra_gem_object_wrap_stolen_range(vyra_device* dev, u32 stolen_offset, u32 size)
{
    gpu_memory_region* mem = dev->mm.regions[INTEL_REGION_STOLEN_SMEM];
    if (!mem || !dev->mm.stolen_ready)
        return ERR_PTR<drm_vyra_gem_object>(-ENODEV);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                     "creating preallocated stolen object: stolen_offset=%pa, size=%pa\n", &stolen_offset, &size);
    const u32 unit = mem->min_page_size;
    // The range is refused rather than rounded, since rounding would make the object cover memory
    // that was not asked for.
    if (!size || size % unit || stolen_offset % unit)
        return ERR_PTR<drm_vyra_gem_object>(-EINVAL);

    auto* node = static_cast<drm_mm_block*>(kzalloc(sizeof(drm_mm_block), ALLOC_KERNEL));
    if (!node)
        return ERR_PTR<drm_vyra_gem_object>(-ENOMEM);
    node->start = stolen_offset;
    node->size = size;
    int err;
    {
        mutex_guard lock(&dev->mm.stolen_lock);
        // Fails if the range overlaps one already handed out, so two objects cannot share stolen
        // memory. The reservation is made before the object exists, and the failure path below has
        // to undo it.
        err = drm_mm_reserve_fixed(&dev->mm.stolen, node);
    }
    if (err) {
        kfree(node);
        return ERR_PTR<drm_vyra_gem_object>(err);
    }
    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    err = obj ? stolen_wrap_node(mem, obj, node) : -ENOMEM;
    if (err) {
        // Freeing the object first leaves the node alone, because stolen_wrap_node has cleared
        // obj->stolen. The node is then released and freed here, just once.
        if (obj)
            vyra_gem_object_free(obj);
        vyra_stolen_release_node(dev, node);
        kfree(node);
        return ERR_PTR<drm_vyra_gem_object>(err);
    }
    // Replaces the level stolen_wrap_node chose, so a wrapped range is uncached even on devices
    // with a shared last-level cache.
    vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_NONE);
    return obj;
}

bool vyra_gem_object_is_stolen(const drm_vyra_gem_object* obj) { return obj->ops == &stolen_ops; }

}  // namespace vmod
