// The global GTT: probe per generation, entry encodings, inserting and
// clearing entries, binding VMAs (with the aliasing mode of graphics
// versions 6 and 7), initialisation, suspend and resume, and teardown.
// The page lists of the views are built in intel_ggtt_views.cpp.
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/intel_gtt_legacy.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vgpu.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/scatterlist.h>
#include <vantu/spinlock.h>

namespace vmod {

namespace {

// Every entry maps one 4 KiB page, so GTT offsets become entry indexes by dividing by this: offset
// 0x10000 is entry 16.
constexpr u32 ggtt_page = 4096;
constexpr u32 ggtt_aperture_bar = 2;
constexpr u32 ggtt_register_bar = 0;
// Graphics versions 6 and 7 accept apertures in this range only.
constexpr u64 ggtt_gen6_min_gmadr = u64{64} << 20;
// Both bounds are inclusive: gen6_probe turns down an aperture only when it is below 64 MiB or
// above 512 MiB.
constexpr u64 ggtt_gen6_max_gmadr = u64{512} << 20;
// Version 8 on: the page-table array the GGMS field asks for, at most
// 4 MiB here (a 2 GiB GTT).
constexpr u32 ggtt_gen8_max_ggms_mb = 4;
constexpr u64 ggtt_4gib = u64{1} << 32;

// Entry bits.
constexpr u64 pte_present = 1u << 0;        // version 8 on
constexpr u64 gen12_ggtt_pte_lm = 1u << 1;  // local memory
// Versions 6 and 7 share this valid bit, but the bits above it mean different things per platform,
// which is why each platform has its own encoder.
constexpr u64 gen6_pte_valid = 1u << 0;
constexpr u64 gen6_pte_uncached = 1u << 1;
constexpr u64 gen6_pte_cache_llc = 1u << 2;
constexpr u64 gen7_pte_cache_l3_llc = 3u << 1;
// The same bit that means uncached for snb_pte_encode and ivb_pte_encode. Entries must therefore
// not be built with another platform's encoder.
constexpr u64 byt_pte_writeable = 1u << 1;
constexpr u64 byt_pte_snooped = 1u << 2;
constexpr u64 hsw_wb_llc_age3 = 0x4;        // write-back LLC, age 3
constexpr u64 hsw_wt_ellc_llc_age3 = 0xe;   // write-through eLLC and LLC
constexpr u64 hsw_wb_ellc_llc_age3 = 0x800; // write-back eLLC and LLC

u64 ggtt_pte_index(u64 offset) { return offset / ggtt_page; }

// The register block is reached through vm.gt, so nothing that invalidates may run before
// intel_ggtt_detect has set that pointer.
intel_uncore_unit* ggtt_uncore(gpu_ggtt* ggtt) { return intel_gt_uncore(ggtt->vm.gt); }

// ---------------------------------------------------------------------------
// Writing entries.

void gen8_set_pte(gpu_ggtt* ggtt, u64 index, u64 pte) { cpu_mmio_write64(ggtt->gsm + index * sizeof(u64), pte); }
// Entries of versions 6 and 7 are 32 bits wide, so the index scales by 4 here and by 8 in
// gen8_set_pte. The encoders return 64 bits to share one signature, and the upper half is dropped.
void gen6_set_pte(gpu_ggtt* ggtt, u64 index, u64 pte)
{
    cpu_mmio_write32(ggtt->gsm + index * sizeof(u32), static_cast<u32>(pte));
}

// Every 4 KiB of the VMA's page list becomes an entry from its node's
// start; the rest of the node points at scratch. The encoders only OR
// their bits into the address, so they are worked out once.
template <void (*SetPte)(gpu_ggtt*, u64, u64)>
void ggtt_write_entries(gpu_address_space* vm, vyra_vma* vma, u32 level, u32 flags)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    // Encoding address 0 yields just the flag bits. This holds only as long as no encoder moves
    // address bits around; one that did would need a call per page.
    const u64 bits = vm->pte_encode(0, level, flags);
    // The range is that of the node, which can be larger than the page list. A node at 0x10000 of
    // size 0x4000 covers entries 16 to 19; with three pages listed, 16 to 18 map them and 19 gets
    // scratch.
    u64 i = ggtt_pte_index(vma->node.start);
    const u64 end = ggtt_pte_index(vma->node.start + vma->node.size);
    // A VMA without a page list skips the loop and ends up with its whole node on scratch. Testing
    // the end in both loops keeps a list longer than the node from running into the neighbour's
    // entries.
    for (sg_entry* e = vma->pages ? vma->pages->first : nullptr; e && i < end; e = sg_next_entry(e))
        for (u32 off = 0; off < sg_dma_length(e) && i < end; off += ggtt_page)
            SetPte(ggtt, i++, bits | (e->dma_address + off));
    // This is the complete scratch entry worked out by ggtt_probe_common, not a bare address, so
    // it is written as it is.
    const u64 scratch = vm->scratch[0]->encode;
    while (i < end)
        SetPte(ggtt, i++, scratch);
    // One invalidation after the last entry covers the whole update. It goes through the pointer
    // because the method changes when the GuC is in use.
    ggtt->invalidate(ggtt);
}

void gen8_ggtt_insert_entries(gpu_address_space* vm, vyra_vma* vma, u32 level, u32 flags)
{
    ggtt_write_entries<gen8_set_pte>(vm, vma, level, flags);
}

// Writes the single entry at offset, with no VMA and no scratch padding. The caller must own that
// page of the GTT, since whatever the entry held is overwritten.
void gen8_ggtt_insert_page(gpu_address_space* vm, u32 addr, u64 offset, u32 level, u32 flags)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    gen8_set_pte(ggtt, ggtt_pte_index(offset), vm->pte_encode(addr, level, flags));
    ggtt->invalidate(ggtt);
}

// CHERRYVIEW: the whole update with interrupts off, posted by a read.
void chv_ggtt_insert_entries(gpu_address_space* vm, vyra_vma* vma, u32 level, u32 flags)
{
    // The guard lives until the function returns, so the entries, the invalidation made inside the
    // gen8 function and the posting read all fall within the same interrupt-off section.
    irq_lock_guard update;
    gen8_ggtt_insert_entries(vm, vma, level, flags);
    (void)intel_uncore_read_fw(ggtt_uncore(vyra_vm_to_ggtt(vm)), GFX_FLSH_CNTL_GEN6);
}

void chv_ggtt_insert_page(gpu_address_space* vm, u32 addr, u64 offset, u32 level, u32 flags)
{
    irq_lock_guard update;
    gen8_ggtt_insert_page(vm, addr, offset, level, flags);
    (void)intel_uncore_read_fw(ggtt_uncore(vyra_vm_to_ggtt(vm)), GFX_FLSH_CNTL_GEN6);
}

void gen6_ggtt_insert_entries(gpu_address_space* vm, vyra_vma* vma, u32 level, u32 flags)
{
    ggtt_write_entries<gen6_set_pte>(vm, vma, level, flags);
}

void gen6_ggtt_insert_page(gpu_address_space* vm, u32 addr, u64 offset, u32 level, u32 flags)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    gen6_set_pte(ggtt, ggtt_pte_index(offset), vm->pte_encode(addr, level, flags));
    ggtt->invalidate(ggtt);
}

// Graphics versions 6 and 7 without full per-process GTTs: cleared
// entries point at scratch. A range past the end is cut short.
void gen6_ggtt_clear_range(gpu_address_space* vm, u64 start, u64 length)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    // Signed arithmetic matters here. With 524288 entries in all, clearing 16 from entry 524280
    // gives max = 8 and the count is cut to 8; a start past the end gives a negative max and the
    // loop below writes nothing.
    s64 first = static_cast<s64>(ggtt_pte_index(start));
    s64 count = static_cast<s64>(ggtt_pte_index(length));
    s64 max = static_cast<s64>(ggtt_pte_index(vm->total)) - first;
    if (WARN(count > max, "First entry = %d; Num entries = %d (max=%d)\n", static_cast<int>(first),
             static_cast<int>(count), static_cast<int>(max)))
        count = max;
    // No invalidation follows the writes: a caller that needs the new entries seen at once must
    // call ggtt->invalidate itself, as suspend and resume do.
    const u64 scratch = vm->scratch[0]->encode;
    for (s64 i = 0; i < count; i++)
        gen6_set_pte(ggtt, static_cast<u64>(first + i), scratch);
}

// Version 8 on leaves cleared entries as they were: nothing reaches them.
void nop_clear_range(gpu_address_space*, u64, u64) {}

// ---------------------------------------------------------------------------
// The oldest chipsets' GTT.

u32 gmch_entry_type(u32 level) { return level == VYRA_CACHE_NONE ? INTEL_GTT_MEM_USER : INTEL_GTT_MEM_USER_CACHED; }

// The legacy GTT helper takes entry indexes and a memory type instead of encoded entries, so this
// path uses neither pte_encode nor gsm. Any cache level other than VYRA_CACHE_NONE counts as
// cached.
void gmch_ggtt_insert_page(gpu_address_space*, u32 addr, u64 offset, u32 level, u32)
{
    intel_gtt_legacy_insert_page(addr, static_cast<u32>(ggtt_pte_index(offset)), gmch_entry_type(level));
}

void gmch_ggtt_insert_entries(gpu_address_space*, vyra_vma* vma, u32 level, u32)
{
    intel_gtt_legacy_insert_sg(vma->pages, static_cast<u32>(ggtt_pte_index(vma->node.start)), gmch_entry_type(level));
}

void gmch_ggtt_clear_range(gpu_address_space*, u64 start, u64 length)
{
    intel_gtt_legacy_clear_range(static_cast<u32>(ggtt_pte_index(start)), static_cast<u32>(ggtt_pte_index(length)));
}

// The legacy helper owns the mapping of the entries on these chipsets, so ggtt_cleanup, which
// unmaps gsm and frees scratch, is not used for them.
void gmch_ggtt_cleanup(gpu_address_space*) { intel_gtt_legacy_remove(); }
void gmch_ggtt_invalidate(gpu_ggtt*) { intel_gtt_flush_chipset_writes(); }

// ---------------------------------------------------------------------------
// Invalidation.

void gen6_ggtt_invalidate(gpu_ggtt* ggtt)
{
    intel_uncore_unit* uncore = ggtt_uncore(ggtt);
    // The raw accessors take no lock of their own, so the write and the read that posts it are
    // kept together under the uncore lock.
    irq_lock_guard lock(&uncore->lock);
    intel_uncore_write_fw(uncore, GFX_FLSH_CNTL_GEN6, GFX_FLSH_CNTL_EN);
    (void)intel_uncore_read_fw(uncore, GFX_FLSH_CNTL_GEN6);
}

// A single write, with neither the lock nor the read-back of the version 6 method. CHERRYVIEW adds
// the read in its own insert functions.
void gen8_ggtt_invalidate(gpu_ggtt* ggtt) { intel_uncore_write_fw(ggtt_uncore(ggtt), GFX_FLSH_CNTL_GEN6, GFX_FLSH_CNTL_EN); }

void guc_ggtt_invalidate(gpu_ggtt* ggtt)
{
    intel_uncore_unit* uncore = ggtt_uncore(ggtt);
    // The GuC keeps translations of its own, so the ordinary flush comes first and the GuC's is
    // then invalidated through the register that suits the graphics version.
    gen8_ggtt_invalidate(ggtt);
    if (GRAPHICS_VER(ggtt->vm.device) >= 12)
        intel_uncore_write_fw(uncore, GEN12_GUC_TLB_INV_CR, GEN12_GUC_TLB_INV_CR_INVALIDATE);
    else
        intel_uncore_write_fw(uncore, GEN8_GTCR, GEN8_GTCR_INVALIDATE);
}

// ---------------------------------------------------------------------------
// Binding.

// Both kinds share the same entries: a VMA already bound for the other
// kind is left as it is.
void ggtt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash*, vyra_vma* vma, u32 level, u32 flags)
{
    // Leaves early only if the VMA holds a kind that was not asked for. Bound globally and asked
    // for local: nothing to write. Asked for exactly the kinds it already has, as resume does, the
    // test is zero and the entries are written again.
    if (vyra_vma_flags(vma) & ~flags & VYRA_VMA_BIND_MASK)
        return;
    vm->insert_entries(vm, vma, level, gpu_vma_pte_flags(vma));
    vma->page_sizes.gtt = VYRA_GTT_PAGE_SIZE_4K;
}

void ggtt_unbind_vma(gpu_address_space* vm, vyra_vma* vma) { vm->clear_range(vm, vma->node.start, vma->size); }

// Aliasing mode: local use goes through the per-process GTT that shadows
// this one, global use writes the global entries.
void aliasing_gtt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 level, u32 flags)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    // Both tests can hold in one call, and then the two tables are each written. The local half
    // needs ggtt->alias, which is set before this function is installed.
    if (flags & VYRA_VMA_LOCAL_BIND)
        ppgtt_bind_vma(vyra_ppgtt_vm(ggtt->alias), stash, vma, level, flags);
    if (flags & VYRA_VMA_GLOBAL_BIND)
        vm->insert_entries(vm, vma, level, gpu_vma_pte_flags(vma) & PTE_READ_ONLY);
}

void aliasing_gtt_unbind_vma(gpu_address_space* vm, vyra_vma* vma)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    // The two kinds have separate entries in this mode, so each is cleared only if it was bound.
    if (vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND))
        vm->clear_range(vm, vma->node.start, vma->size);
    // The fetch-and-clear of VYRA_VMA_ALLOC lets just one caller see the bit set, so the alias
    // range is cleared once per allocation even if two callers race.
    if (vyra_vma_is_bound(vma, VYRA_VMA_LOCAL_BIND) &&
        (__atomic_fetch_and(&vma->flags, ~VYRA_VMA_ALLOC, __ATOMIC_ACQ_REL) & VYRA_VMA_ALLOC)) {
        gpu_address_space* alias = vyra_ppgtt_vm(ggtt->alias);
        alias->clear_range(alias, vma->node.start, vma->size);
    }
}

// The default operations, copied into the address space by intel_ggtt_detect. ggtt_init_aliasing
// replaces the bind and unbind members, and intel_ggtt_teardown puts them back.
constexpr vyra_vma_ops ggtt_vma_ops = {ggtt_bind_vma, ggtt_unbind_vma, vyra_ggtt_set_pages, gpu_vm_clear_pages};

// Neither LLC nor per-process GTTs: objects of different cache levels are
// kept a page apart, and the last page is never handed out.
void ggtt_color_adjust(const drm_mm_block* node, u32 colour, u64* start, u64* end)
{
    // node is the block in front of the hole. An unallocated one, such as the list head, has no
    // object whose colour could clash, so the start stays put.
    if (drm_mm_block_allocated(node) && node->colour != colour)
        *start += ggtt_page;
    // The block behind the hole is compared without asking whether it is allocated. That is how
    // the list head, reached after the last block, costs the final page when its colour differs.
    const drm_mm_block* next = container_of(node->node_list.next, &drm_mm_block::node_list);
    if (next->colour != colour)
        *end -= ggtt_page;
}

// ---------------------------------------------------------------------------
// Probe.

void ggtt_cleanup(gpu_address_space* vm)
{
    gpu_ggtt* ggtt = vyra_vm_to_ggtt(vm);
    gpu_vm_free_scratch(vm);
    // The test and the reset to null make a repeated call harmless for the mapping, and let the
    // function run when no mapping was made.
    if (ggtt->gsm)
        iounmap_area(ggtt->gsm);
    ggtt->gsm = nullptr;
}

void ggtt_set_gmadr(gpu_ggtt* ggtt, u32 start, u32 length)
{
    ggtt->gmadr = {};
    // The resource end is inclusive while mappable_end is a GTT offset one past the last page:
    // start 0xc0000000 with length 0x10000000 ends at 0xcfffffff, and mappable_end is 0x10000000.
    ggtt->gmadr.start = start;
    ggtt->gmadr.end = start + length - 1;
    ggtt->gmadr.flags = ioresource_mem;
    ggtt->mappable_end = length;
}

// Versions 6 on: maps the entries from the upper half of the register BAR
// and sets up the scratch page with the entry that points at it.
int ggtt_probe_common(gpu_ggtt* ggtt, u32 size)
{
    vyra_device* dev = ggtt->vm.device;
    zuv_pci_dev* pdev = dev->pdev;
    // With a 16 MiB register BAR the entries start 8 MiB into it. size comes from the probe and is
    // the length of the entry array in bytes, not of the address space it describes.
    u32 phys = pci_resource_start(pdev, ggtt_register_bar) +
               static_cast<u32>(pci_resource_len(pdev, ggtt_register_bar) / 2);
    // Version 9 low-power parts and everything from version 11 on get an uncached mapping; the
    // rest use write-combining, which makes long runs of entry writes cheaper.
    bool uncached = (GRAPHICS_VER(dev) == 9 && INTEL_INFO(dev)->is_lp) || GRAPHICS_VER(dev) >= 11;
    void* gsm = uncached ? ioremap_uncached(phys, size) : ioremap_write_combine(phys, size);
    if (!gsm) {
        dev_print_err(dev->drm.dev, "[drm] *ERROR* Failed to map the ggtt page table\n");
        return -ENOMEM;
    }
    ggtt->gsm = static_cast<volatile u8*>(gsm);

    // The count must be live before scratch is set up, as objects made for this address space may
    // take references on its reservation object.
    refcount_set_to(&ggtt->vm.resv_ref, 1);
    if (int err = gpu_vm_setup_scratch(&ggtt->vm)) {
        dev_print_err(dev->drm.dev, "[drm] *ERROR* Scratch setup failed\n");
        // The caller does not run cleanup after a failed probe, so the mapping has to be undone
        // here.
        iounmap_area(gsm);
        ggtt->gsm = nullptr;
        return err;
    }
    drm_vyra_gem_object* scratch = ggtt->vm.scratch[0];
    u32 pte_flags = vyra_gem_object_in_local_memory(scratch) ? PTE_LM : 0;
    // Needs vm.pte_encode, so the version probes must fill in the address space's functions before
    // they call this one. Local memory has to be flagged or the entry would name a system address.
    scratch->encode = ggtt->vm.pte_encode(gpu_pt_dma_address(scratch), VYRA_CACHE_NONE, pte_flags);
    return 0;
}

int gmch_probe(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    zuv_pci_dev* bridge = pci_dev_get_by_slot(0, 0, pci_devfn(0, 0));
    if (!intel_gtt_legacy_probe(bridge, dev->pdev, nullptr)) {
        dev_print_err(dev->drm.dev, "[drm] *ERROR* failed to set up gmch\n");
        return -EIO;
    }
    // Total size, aperture base and aperture length all come from the legacy helper; the register
    // BAR is not mapped here.
    u64 total = 0, base = 0, mappable = 0;
    intel_gtt_legacy_sizes(&total, &base, &mappable);
    ggtt->vm.total = total;
    ggtt_set_gmadr(ggtt, static_cast<u32>(base), static_cast<u32>(mappable));
    ggtt->vm.alloc_pt_dma = gpu_vm_alloc_pt_dma;
    ggtt->vm.insert_page = gmch_ggtt_insert_page;
    ggtt->vm.insert_entries = gmch_ggtt_insert_entries;
    ggtt->vm.clear_range = gmch_ggtt_clear_range;
    ggtt->vm.cleanup = gmch_ggtt_cleanup;
    ggtt->invalidate = gmch_ggtt_invalidate;
    return 0;
}

using pte_encode_fn = u64 (*)(u32, u32, u32);

// The order of the tests decides. A Haswell with eDRAM must get the eLLC encoder, and Haswell and
// VALLEYVIEW are themselves version 7, so they have to be picked out before the general version 7
// case.
pte_encode_fn gen6_pte_encoder(const vyra_device* dev)
{
    if (dev->edram_mb)
        return iris_pte_encode;
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        return hsw_pte_encode;
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return byt_pte_encode;
    if (GRAPHICS_VER(dev) == 7)
        return ivb_pte_encode;
    return snb_pte_encode;
}

int gen6_probe(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    zuv_pci_dev* pdev = dev->pdev;
    u64 aperture = pci_resource_len(pdev, ggtt_aperture_bar);
    // Set before the range check because the error message prints mappable_end.
    ggtt_set_gmadr(ggtt, pci_resource_start(pdev, ggtt_aperture_bar), static_cast<u32>(aperture));
    if (aperture < ggtt_gen6_min_gmadr || aperture > ggtt_gen6_max_gmadr) {
        phys_addr_t shown = ggtt->mappable_end;
        dev_print_err(dev->drm.dev, "[drm] *ERROR* Unknown GMADR size (%pa)\n", &shown);
        return -ENXIO;
    }
    u16 ctl = 0;
    (void)pci_cfg_read_u16(pdev, SNB_GMCH_CTRL, &ctl);
    // The field counts MiB of 4-byte entries. A value of 2 gives a 2 MiB array, 524288 entries and
    // so 2 GiB of address space.
    u32 size = ((ctl >> SNB_GMCH_GGMS_SHIFT) & SNB_GMCH_GGMS_MASK) << 20;
    ggtt->vm.total = u64{size} / sizeof(u32) * ggtt_page;

    ggtt->vm.alloc_pt_dma = gpu_vm_alloc_pt_dma;
    // With full per-process GTTs, cleared entries are left alone; otherwise they are pointed at
    // scratch.
    ggtt->vm.clear_range = INTEL_INFO(dev)->ppgtt_type < INTEL_PPGTT_FULL ? gen6_ggtt_clear_range : nop_clear_range;
    ggtt->vm.insert_page = gen6_ggtt_insert_page;
    ggtt->vm.insert_entries = gen6_ggtt_insert_entries;
    ggtt->vm.cleanup = ggtt_cleanup;
    ggtt->vm.pte_encode = gen6_pte_encoder(dev);
    ggtt->invalidate = gen6_ggtt_invalidate;
    return ggtt_probe_common(ggtt, size);
}

// The field is an exponent: 1 means 2 MiB, 2 means 4 MiB, and 3 would mean 8 MiB but is held to 4.
// Zero is tested first because 1 << 0 would claim 1 MiB for a GTT that is absent.
u32 gen8_ggtt_array_size(u16 ctl)
{
    u32 ggms = (ctl >> BDW_GMCH_GGMS_SHIFT) & BDW_GMCH_GGMS_MASK;
    if (!ggms)
        return 0;
    u32 mb = 1u << ggms;
    return (mb > ggtt_gen8_max_ggms_mb ? ggtt_gen8_max_ggms_mb : mb) << 20;
}

// CHERRYVIEW reads the version 6 field position but also treats it as an exponent: 1 gives 1 <<
// 21, or 2 MiB. The 4 MiB limit is not applied here.
u32 chv_ggtt_array_size(u16 ctl)
{
    u32 ggms = (ctl >> SNB_GMCH_GGMS_SHIFT) & SNB_GMCH_GGMS_MASK;
    return ggms ? 1u << (20 + ggms) : 0;
}

int gen8_probe(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    zuv_pci_dev* pdev = dev->pdev;
    bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);
    // With local memory, BAR 2 is not taken as the aperture and gmadr is not set here. Later steps
    // test mappable_end before they touch the aperture.
    if (!(INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM)))
        ggtt_set_gmadr(ggtt, pci_resource_start(pdev, ggtt_aperture_bar),
                       static_cast<u32>(pci_resource_len(pdev, ggtt_aperture_bar)));
    u16 ctl = 0;
    (void)pci_cfg_read_u16(pdev, SNB_GMCH_CTRL, &ctl);
    u32 size = chv ? chv_ggtt_array_size(ctl) : gen8_ggtt_array_size(ctl);
    ggtt->vm.total = u64{size} / sizeof(u64) * ggtt_page;

    ggtt->vm.alloc_pt_dma = gpu_vm_alloc_pt_dma;
    ggtt->vm.clear_range = nop_clear_range;
    ggtt->vm.insert_page = chv ? chv_ggtt_insert_page : gen8_ggtt_insert_page;
    ggtt->vm.insert_entries = chv ? chv_ggtt_insert_entries : gen8_ggtt_insert_entries;
    // On CHERRYVIEW binds of both kinds are marked to run asynchronously, which goes with the
    // interrupt-off insert functions chosen above.
    if (chv)
        ggtt->vm.bind_async_flags = VYRA_VMA_GLOBAL_BIND | VYRA_VMA_LOCAL_BIND;
    ggtt->vm.cleanup = ggtt_cleanup;
    ggtt->vm.pte_encode = gen8_ggtt_pte_encode;
    ggtt->invalidate = gen8_ggtt_invalidate;
    intel_gtt_setup_private_pat(&dev->uncore);
    return ggtt_probe_common(ggtt, size);
}

u64 ggtt_stolen_size(const vyra_device* dev)
{
    const gpu_memory_region* stolen = dev->mm.stolen_region;
    if (!stolen || !stolen->range.end)
        return 0;
    // The range end is inclusive, hence the + 1. Widening to 64 bits first keeps a region that
    // reaches the top of the 32-bit space from wrapping.
    return u64{stolen->range.end} - stolen->range.start + 1;
}

// ---------------------------------------------------------------------------
// Initialisation.

void ggtt_release_reserved(gpu_ggtt* ggtt)
{
    // Each node is tested first because this runs on error paths and at teardown, where either
    // reservation may not have been made.
    if (drm_mm_block_allocated(&ggtt->uc_fw))
        drm_mm_release_node(&ggtt->uc_fw);
    if (drm_mm_block_allocated(&ggtt->error_capture))
        drm_mm_release_node(&ggtt->error_capture);
}

void ggtt_reserve_error_capture(gpu_ggtt* ggtt)
{
    drm_mm_block* node = &ggtt->error_capture;
    node->start = 0;
    node->size = ggtt_page;
    node->colour = VYRA_COLOR_UNEVICTABLE;
    // Page 0 if it can be had, else the lowest free page of the aperture;
    // without one, error capture does without.
    if (drm_mm_reserve_fixed(&ggtt->vm.mm, node) &&
        drm_mm_place_node_in_range(&ggtt->vm.mm, node, ggtt_page, 0, VYRA_COLOR_UNEVICTABLE, 0,
                                   ggtt->mappable_end, DRM_MM_FIT_LOW))
        return;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "Reserved GGTT:[%llx, %llx] for use by error capture\n", node->start,
                    node->start + node->size);
}

// The GuC cannot reach [GUC_GGTT_TOP, total): nothing may be placed there
// while it is used. A GTT that ends below it has nothing to keep back.
int ggtt_reserve_guc_top(gpu_ggtt* ggtt)
{
    // Checked before the subtraction below, which would wrap for a GTT that ends under
    // GUC_GGTT_TOP.
    if (!intel_gt_guc_fw_available(ggtt->vm.gt) || ggtt->vm.total <= GUC_GGTT_TOP)
        return 0;
    drm_mm_block* node = &ggtt->uc_fw;
    node->start = GUC_GGTT_TOP;
    node->size = ggtt->vm.total - GUC_GGTT_TOP;
    node->colour = VYRA_COLOR_UNEVICTABLE;
    int err = drm_mm_reserve_fixed(&ggtt->vm.mm, node);
    if (err)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to reserve top of GGTT for GuC\n");
    return err;
}

void ggtt_clear_holes(gpu_ggtt* ggtt)
{
    drm_mm_block* head = &ggtt->vm.mm.head_node;
    // The walk starts at the list head because the hole in front of the first block is recorded
    // there. The do-while visits it even when no block exists, so an empty GTT is cleared as one
    // hole.
    drm_mm_block* node = head;
    do {
        if (node->hole_size) {
            u64 start = drm_mm_hole_start(node);
            u64 end = drm_mm_hole_end(node);
            drm_debug_print(DRM_DBG_CAT_DRIVER, "clearing unused GTT space: [%lx, %lx]\n",
                            static_cast<unsigned long>(start), static_cast<unsigned long>(end));
            ggtt->vm.clear_range(&ggtt->vm, start, end - start);
        }
        node = container_of(node->node_list.next, &drm_mm_block::node_list);
    } while (node != head);
    // The guard page at the very end.
    ggtt->vm.clear_range(&ggtt->vm, ggtt->vm.total - ggtt_page, ggtt_page);
}

// A per-process GTT shadowing the global one, with every page table made
// now so that none ever has to be made while binding. 0, or an error when
// the global GTT goes on without alias.
int ggtt_init_aliasing(gpu_ggtt* ggtt)
{
    gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(ggtt->vm.gt);
    if (IS_ERR(ppgtt))
        return static_cast<int>(PTR_ERR(ppgtt));
    gpu_address_space* alias = vyra_ppgtt_vm(ppgtt);
    vyra_vm_pt_stash stash = {};
    int err = -ENODEV;
    // Local binds reuse the VMA's global offset in the alias, so an alias that is smaller than the
    // global GTT could not hold all of them.
    if (alias->total < ggtt->vm.total)
        goto err_ppgtt;
    err = vyra_vm_alloc_pt_stash(alias, &stash, ggtt->vm.total);
    if (err)
        goto err_ppgtt;
    {
        // The page tables are mapped with the alias's scratch object locked; the lock is dropped
        // whether or not the mapping worked.
        drm_vyra_gem_object* scratch = alias->scratch[0];
        err = vyra_gem_object_lock(scratch, nullptr);
        if (!err) {
            err = vyra_vm_map_pt_stash(alias, &stash);
            vyra_gem_object_unlock(scratch);
        }
    }
    if (err)
        goto err_stash;
    // From here on nothing can fail. The tables exist over the whole range before the bind
    // functions are switched, so no bind can meet a missing one.
    alias->allocate_va_range(alias, &stash, 0, ggtt->vm.total);
    ggtt->alias = ppgtt;
    ggtt->vm.bind_async_flags |= alias->bind_async_flags;
    ggtt->vm.vma_ops.bind_vma = aliasing_gtt_bind_vma;
    ggtt->vm.vma_ops.unbind_vma = aliasing_gtt_unbind_vma;
    // Frees what allocate_va_range left unused in the stash; the tables it took now belong to the
    // alias.
    vyra_vm_free_pt_stash(alias, &stash);
    return 0;

err_stash:
    vyra_vm_free_pt_stash(alias, &stash);
err_ppgtt:
    gpu_vm_put(alias);
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoders.

u64 gen8_ggtt_pte_encode(u32 addr, u32, u32 flags)
{
    u64 pte = addr | pte_present;
    if (flags & PTE_LM)
        pte |= gen12_ggtt_pte_lm;
    return pte;
}

// The flags are ignored, as there is no local-memory or read-only bit here. A level outside the
// three handled is reported and yields a valid entry with no cache bits.
u64 snb_pte_encode(u32 addr, u32 level, u32)
{
    u64 pte = addr | gen6_pte_valid;
    switch (level) {
    case VYRA_CACHE_L3_LLC:
    case VYRA_CACHE_LLC:
        return pte | gen6_pte_cache_llc;
    case VYRA_CACHE_NONE:
        return pte | gen6_pte_uncached;
    default:
        VYRA_MISSING_CASE("level", level);
        return pte;
    }
}

// Unlike snb_pte_encode, this tells L3 plus LLC apart from LLC alone: address 0x5000 becomes
// 0x5007 for the first, 0x5005 for the second and 0x5003 uncached.
u64 ivb_pte_encode(u32 addr, u32 level, u32)
{
    u64 pte = addr | gen6_pte_valid;
    switch (level) {
    case VYRA_CACHE_L3_LLC:
        return pte | gen7_pte_cache_l3_llc;
    case VYRA_CACHE_LLC:
        return pte | gen6_pte_cache_llc;
    case VYRA_CACHE_NONE:
        return pte | gen6_pte_uncached;
    default:
        VYRA_MISSING_CASE("level", level);
        return pte;
    }
}

// Entries are writeable unless PTE_READ_ONLY is passed. A snooped, writeable page at 0x5000
// encodes as 0x5007, a read-only uncached one as 0x5001.
u64 byt_pte_encode(u32 addr, u32 level, u32 flags)
{
    u64 pte = addr | gen6_pte_valid;
    if (!(flags & PTE_READ_ONLY))
        pte |= byt_pte_writeable;
    if (level != VYRA_CACHE_NONE)
        pte |= byt_pte_snooped;
    return pte;
}

// All cached levels get the same write-back setting; no cache bits at all means uncached.
u64 hsw_pte_encode(u32 addr, u32 level, u32)
{
    u64 pte = addr | gen6_pte_valid;
    if (level != VYRA_CACHE_NONE)
        pte |= hsw_wb_llc_age3;
    return pte;
}

// VYRA_CACHE_WT has a setting of its own here, and every other cached level falls to write-back in
// both caches.
u64 iris_pte_encode(u32 addr, u32 level, u32)
{
    u64 pte = addr | gen6_pte_valid;
    switch (level) {
    case VYRA_CACHE_NONE:
        return pte;
    case VYRA_CACHE_WT:
        return pte | hsw_wt_ellc_llc_age3;
    default:
        return pte | hsw_wb_ellc_llc_age3;
    }
}

// ---------------------------------------------------------------------------

int intel_ggtt_detect(vyra_device* dev)
{
    gpu_ggtt* ggtt = &dev->ggtt;
    ggtt->vm.gt = to_gt(dev);
    ggtt->vm.device = dev;
    ggtt->vm.dma = dev->drm.dev;
    // Set up before the probe, since scratch creation there may need the reservation object; a
    // failed probe tears it down again.
    dma_resv_setup(&ggtt->vm.resv);
    ggtt->vm.vma_ops = ggtt_vma_ops;

    int err;
    if (GRAPHICS_VER(dev) <= 5)
        err = gmch_probe(ggtt);
    else if (GRAPHICS_VER(dev) < 8)
        err = gen6_probe(ggtt);
    else
        err = gen8_probe(ggtt);
    if (err) {
        dma_resv_teardown(&ggtt->vm.resv);
        return err;
    }

    // Subtracting one lets exactly 4 GiB pass: 0x100000000 - 1 shifts to 0. Anything larger is cut
    // to 4 GiB, which an aperture length of 32 bits cannot exceed, so the second check is needed
    // only in the other branch.
    if ((ggtt->vm.total - 1) >> 32) {
        dev_print_err(dev->drm.dev,
                      "[drm] *ERROR* We never expected a Global GTT with more than 32bits of address space! "
                      "Found %lldM!\n",
                      static_cast<long long>(ggtt->vm.total >> 20));
        ggtt->vm.total = ggtt_4gib;
    } else if (ggtt->mappable_end > ggtt->vm.total) {
        phys_addr_t aperture = ggtt->mappable_end;
        dev_print_err(dev->drm.dev, "[drm] *ERROR* mappable aperture extends past end of GGTT, aperture=%pa, total=%llx\n",
                      &aperture, ggtt->vm.total);
        ggtt->mappable_end = static_cast<u32>(ggtt->vm.total);
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GGTT size = %lluM\n", ggtt->vm.total >> 20);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GMADR size = %lluM\n", u64{ggtt->mappable_end} >> 20);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "DSM size = %lluM\n", ggtt_stolen_size(dev) >> 20);
    return 0;
}

int intel_ggtt_hw_setup(vyra_device* dev)
{
    gpu_ggtt* ggtt = &dev->ggtt;
    gpu_address_space_setup(&ggtt->vm);
    ggtt->vm.is_ggtt = 1;
    // Only VALLEYVIEW's entries can forbid writes.
    ggtt->vm.has_read_only = IS_PLATFORM(dev, INTEL_VALLEYVIEW);
    // Colouring is needed only when the CPU caches are not shared with the GPU and all objects
    // live in this one address space.
    if (!INTEL_INFO(dev)->has_llc && INTEL_INFO(dev)->ppgtt_type == INTEL_PPGTT_NONE)
        ggtt->vm.mm.colour_adjust = ggtt_color_adjust;
    list_init(&ggtt->userfault_list);
    list_init(&ggtt->fence_list);
    if (ggtt->mappable_end) {
        // A 32-bit host cannot spare kernel space for the whole aperture:
        // users map the part they need (intel_ggtt_aperture_map). One page
        // shows that the aperture can be mapped at all.
        void* probe = ioremap_write_combine(ggtt->gmadr.start, ggtt_page);
        if (!probe)
            return -EIO;
        iounmap_area(probe);
        // The null vaddr tells intel_ggtt_aperture_map to make a mapping per call and
        // intel_ggtt_aperture_unmap to undo it.
        ggtt->iomap = {ggtt->gmadr.start, ggtt->mappable_end, PROT_WRITE_COMBINE, nullptr};
    }
    intel_ggtt_setup_fences(ggtt);
    return 0;
}

int intel_ggtt_reserve_and_clear(vyra_device* dev)
{
    gpu_ggtt* ggtt = &dev->ggtt;
    u32 guc_size = intel_gt_wopcm_guc_size(ggtt->vm.gt);
    // The larger of the GuC's share and one page, so the bias is at least 4096 even when the GuC
    // takes nothing.
    ggtt->pin_bias = guc_size > ggtt_page ? guc_size : ggtt_page;
    // The holes a hypervisor keeps are reserved first, so that neither the reservations below nor
    // the clearing of unused space touch them.
    if (int err = intel_vgt_reserve_holes(&ggtt->vm, ggtt->mappable_end))
        return err;

    mutex_setup(&ggtt->error_mutex, "&ggtt->error_mutex", nullptr);
    if (ggtt->mappable_end)
        ggtt_reserve_error_capture(ggtt);
    if (int err = ggtt_reserve_guc_top(ggtt)) {
        ggtt_release_reserved(ggtt);
        return err;
    }
    // Runs after the reservations on purpose: what is reserved is no longer a hole and keeps its
    // entries.
    ggtt_clear_holes(ggtt);

    // Without the alias the global GTT works on as it is.
    if (INTEL_INFO(dev)->ppgtt_type == INTEL_PPGTT_ALIASING && ggtt_init_aliasing(ggtt))
        ggtt_release_reserved(ggtt);
    return 0;
}

int intel_ggtt_hw_enable(vyra_device* dev)
{
    if (GRAPHICS_VER(dev) < 6 && !intel_gtt_legacy_enable())
        return -EIO;
    return 0;
}

void intel_ggtt_use_guc_invalidate(gpu_ggtt* ggtt)
{
    ggtt->invalidate = guc_ggtt_invalidate;
    // Invalidates at once through the new method, so the GuC does not start with translations
    // cached before the switch.
    ggtt->invalidate(ggtt);
}

void intel_ggtt_drop_guc_invalidate(gpu_ggtt* ggtt)
{
    // Makes a repeated call cheap: the flush is issued only when the method really changes.
    if (ggtt->invalidate == gen8_ggtt_invalidate)
        return;
    ggtt->invalidate = gen8_ggtt_invalidate;
    ggtt->invalidate(ggtt);
}

void intel_ggtt_suspend_unbind(gpu_ggtt* ggtt)
{
    {
        mutex_guard space(&ggtt->vm.mutex);
        // While the space is closed an eviction writes no entries: the whole
        // range is cleared once below.
        s32 open = atomic_xchg(&ggtt->vm.open, 0);
        list_head* bound = &ggtt->vm.bound_list;
        // The successor is read before the body runs, because evicting a VMA takes it off this
        // list.
        for (list_head *l = bound->next, *n = l->next; l != bound; l = n, n = l->next) {
            vyra_vma* vma = vyra_vma_from_vm_link(l);
            (void)vyra_vma_await_bind(vma);
            // Pinned and globally bound VMAs keep their nodes, so resume can write their entries
            // back at the same offsets. Those with only a local binding are dropped.
            if (vyra_vma_is_pinned(vma) || vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND))
                continue;
            vyra_vma_evict(vma);
            drm_mm_release_node(&vma->node);
        }
        ggtt->vm.clear_range(&ggtt->vm, 0, ggtt->vm.total);
        ggtt->invalidate(ggtt);
        // The earlier count is put back instead of a fixed value, so nested state of the address
        // space survives the suspend.
        atomic_set(&ggtt->vm.open, open);
    }
    intel_gt_report_and_clear_faults(ggtt->vm.gt);
}

void intel_ggtt_resume_rebind(gpu_ggtt* ggtt)
{
    vyra_device* dev = ggtt->vm.device;
    intel_gt_report_and_clear_faults(ggtt->vm.gt);
    ggtt->vm.clear_range(&ggtt->vm, 0, ggtt->vm.total);

    // Closing the space keeps evictions from writing entries while the table is being rebuilt.
    s32 open = atomic_xchg(&ggtt->vm.open, 0);
    bool flush = false;
    list_head* bound = &ggtt->vm.bound_list;
    for (list_head* l = bound->next; l != bound; l = l->next) {
        vyra_vma* vma = vyra_vma_from_vm_link(l);
        drm_vyra_gem_object* obj = vma->obj;
        u32 kinds = vyra_vma_flags(vma) & VYRA_VMA_BIND_MASK;
        // kinds is exactly what is already bound, which is what lets ggtt_bind_vma write the
        // entries instead of returning early. No stash is passed, as nothing should need new page
        // tables here.
        vma->ops->bind_vma(&ggtt->vm, nullptr, vma, obj ? obj->cache_level : VYRA_CACHE_NONE, kinds);
        if (obj) {
            // An object with a write domain may still have data in the CPU caches. Its domain is
            // reset here, and one flush of all caches after the loop serves every such object.
            flush |= obj->write_domain != 0;
            obj->write_domain = 0;
            obj->read_domains |= VYRA_DOMAIN_GTT;
        }
    }
    atomic_set(&ggtt->vm.open, open);
    ggtt->invalidate(ggtt);
    if (flush)
        zuv_wbinvd_all();
    // The private PAT and the fence registers do not keep their contents over suspend, so both are
    // programmed again.
    if (GRAPHICS_VER(dev) >= 8)
        intel_gtt_setup_private_pat(&dev->uncore);
    intel_ggtt_rewrite_fences(ggtt);
}

void intel_ggtt_teardown(vyra_device* dev)
{
    gpu_ggtt* ggtt = &dev->ggtt;
    // The alias goes first, and the plain operations return with it, so that later calls through
    // vm.vma_ops do not follow the cleared pointer.
    if (ggtt->alias) {
        gpu_vm_put(vyra_ppgtt_vm(ggtt->alias));
        ggtt->alias = nullptr;
        ggtt->vm.vma_ops.bind_vma = ggtt_bind_vma;
        ggtt->vm.vma_ops.unbind_vma = ggtt_unbind_vma;
    }
    // Once the space is closed, pending RCU callbacks and then queued work are waited for, so
    // nothing still running can touch the bound list while it is emptied below.
    atomic_set(&ggtt->vm.open, 0);
    rcu_wait_for_callbacks();
    if (dev->wq)
        workqueue_wait_idle(dev->wq);
    {
        mutex_guard space(&ggtt->vm.mutex);
        list_head* bound = &ggtt->vm.bound_list;
        for (list_head *l = bound->next, *n = l->next; l != bound; l = n, n = l->next) {
            int err = __vyra_vma_unbind(vyra_vma_from_vm_link(l));
            WARN(err, "%s\n", "WARN_ON(__vyra_vma_unbind(vma))");
        }
        ggtt_release_reserved(ggtt);
        intel_vgt_release_holes(&ggtt->vm);
        // Comes after the unbinding, because the entry mapping and the scratch page are released
        // here.
        ggtt->vm.cleanup(&ggtt->vm);
    }
    // Only now: unbinding a fenced VMA gives its register back into the
    // array.
    intel_ggtt_free_fences(ggtt);
    gpu_address_space_teardown(&ggtt->vm);
    if (ggtt->iomap.vaddr) {
        iounmap_area(ggtt->iomap.vaddr);
        ggtt->iomap.vaddr = nullptr;
    }
}

void intel_ggtt_release_probe(vyra_device* dev) { dev->ggtt.vm.cleanup(&dev->ggtt.vm); }

// Kept apart from intel_ggtt_teardown so that the reservation object can outlive the address space
// until its last users are gone.
void intel_ggtt_late_teardown(vyra_device* dev) { dma_resv_teardown(&dev->ggtt.vm.resv); }

void* intel_ggtt_aperture_map(gpu_ggtt* ggtt, u64 offset, u32 size)
{
    const gpu_io_mapping* ap = &ggtt->iomap;
    // Compares against what is left instead of adding, so a huge offset cannot wrap. For a
    // 0x10000000 aperture, offset 0x0ffff000 accepts size 0x1000 and refuses 0x2000. A zero size
    // is refused too.
    if (!size || offset > ap->size || size > ap->size - offset)
        return nullptr;
    if (ap->vaddr)
        return static_cast<u8*>(ap->vaddr) + offset;
    return ioremap_write_combine(ap->base + static_cast<u32>(offset), size);
}

void intel_ggtt_aperture_unmap(gpu_ggtt* ggtt, void* addr)
{
    // Only mappings made per call are released; a pointer into a permanent mapping stays valid
    // until teardown. Null is accepted, so a failed map can be passed straight back.
    if (addr && !ggtt->iomap.vaddr)
        iounmap_area(addr);
}

}  // namespace vmod
