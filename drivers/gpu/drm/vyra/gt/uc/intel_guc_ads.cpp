// The GuC's additional data structure: sizing, filling, the default
// context images, the rewrite before every load and the policy update.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds_regs.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_fwif.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Entries of the sizing array before it grows.
constexpr u32 regset_sizing_entries = 128;

// Rounds up to a whole page by masking, which relies on PAGE_SIZE being a power of two. With
// 4096-byte pages 5000 becomes 8192, 4096 stays 4096 and 0 stays 0, so an empty area takes no
// space.
constexpr u32 ads_page_align(u32 v) { return (v + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

guc_ads_header* ads_blob(vyra_guc* guc) { return static_cast<guc_ads_header*>(guc->ads_map); }
u32 ads_ggtt(vyra_guc* guc) { return intel_guc_ggtt_offset(guc, guc->ads_binding); }
u32 ads_regset_offset() { return sizeof(guc_ads_header); }
// The block is laid out as header, register lists, default images, private data, and each offset
// is derived anew from the sizes kept in guc. Those sizes must not change while the block exists,
// or later writes would land in a neighbouring area.
u32 ads_default_image_offset(vyra_guc* guc) { return ads_page_align(ads_regset_offset() + guc->regset_bytes); }
u32 ads_private_offset(vyra_guc* guc) { return ads_default_image_offset(guc) + ads_page_align(guc->default_image_bytes); }
u32 ads_private_bytes(vyra_guc* guc) { return ads_page_align(guc->fw.private_bytes); }
u32 ads_block_bytes(vyra_guc* guc) { return ads_private_offset(guc) + ads_private_bytes(guc); }

vyra_device* ads_device(vyra_guc* guc) { return guc_to_gt(guc)->device; }

// ---------------------------------------------------------------------------
// Register lists: sorted by offset, an offset once. The sizing array grows;
// a list written into the block stops at the room its sizing gave it.

struct guc_regset {
    // Heap memory for the sizing pass, or a place inside the mapped block when the lists are
    // filled.
    guc_mmio_reg* regs;
    u32 count;
    u32 capacity;
    // False for a list inside the block, whose memory must not be handed to krealloc.
    bool growable;
};

int guc_regset_grow(guc_regset* set)
{
    // The limit keeps the doubled size in bytes within 32 bits: at most 0x7fffffff bytes now, so
    // at most 0xfffffffe after doubling.
    if (!set->growable || set->capacity > 0x7fffffffu / sizeof(guc_mmio_reg))
        return -ENOMEM;
    u32 capacity = set->capacity * 2;
    auto* regs = static_cast<guc_mmio_reg*>(krealloc(set->regs, capacity * sizeof(guc_mmio_reg), ALLOC_KERNEL));
    if (!regs)
        return -ENOMEM;
    // The set changes after krealloc succeeded, so on failure it still holds the old array for the
    // caller to free.
    set->regs = regs;
    set->capacity = capacity;
    return 0;
}

int guc_mmio_reg_add(guc_regset* set, u32 offset, bool masked)
{
    // A binary search first: an offset already present is kept as it is.
    u32 lo = 0, hi = set->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (set->regs[mid].offset == offset)
            return 0;
        if (set->regs[mid].offset < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Room is checked after the search, so a duplicate succeeds even in a full list. A full list
    // that cannot grow gives -ENOMEM.
    if (set->count == set->capacity) {
        int err = guc_regset_grow(set);
        if (err)
            return err;
    }
    // Appended, then moved down past every entry that is not smaller.
    u32 i = set->count++;
    set->regs[i] = {offset, 0, masked ? GUC_REGSET_MASKED : 0};
    // Adding 20 to 10, 30, 40 appends it and swaps it with 40 and then 30, giving 10, 20, 30, 40.
    // The search above needs this order on the next call.
    for (; i > 0 && set->regs[i - 1].offset >= offset; i--) {
        guc_mmio_reg tmp = set->regs[i - 1];
        set->regs[i - 1] = set->regs[i];
        set->regs[i] = tmp;
    }
    return 0;
}

// The registers the GuC saves and restores around a reset of this engine.
int intel_guc_ads_engine_regs(guc_regset* set, gt_engine* engine)
{
    u32 base = engine->mmio_base;
    struct fixed_reg {
        vyra_reg reg;
        bool masked;
    };
    const fixed_reg fixed[] = {
        {RING_MODE_GEN7(base), true},
        {RING_HWS_PGA(base), false},
        {RING_IMR(base), false},
    };
    // The first failure is kept and turns the remaining loops into no-ops.
    int err = 0;
    for (const fixed_reg& r : fixed)
        if (!err)
            err = guc_mmio_reg_add(set, r.reg.offset, r.masked);
    // A workaround on a register from the fixed list adds nothing, and the entry keeps the masked
    // flag it got there. The same holds for the loops below: the first to add an offset decides
    // its flag.
    const wa_list* wal = &engine->engine_wa_list;
    for (u32 i = 0; !err && i < wal->count; i++)
        err = guc_mmio_reg_add(set, wal->list[i].reg, wal->list[i].masked);
    for (u32 i = 0; !err && i < RING_MAX_NONPRIV_SLOTS; i++)
        err = guc_mmio_reg_add(set, RING_FORCE_TO_NONPRIV(base, i).offset, false);
    // These offsets don't depend on the engine's base, so each engine's list carries its own copy
    // of them.
    for (u32 i = 0; !err && i < GEN9_LNCFCMOCS_REG_COUNT; i++)
        err = guc_mmio_reg_add(set, GEN9_LNCFCMOCS(i).offset, false);
    return err;
}

// Entries over all engines, through a growing scratch array.
int guc_ads_regset_count(vyra_guc* guc, u32* total)
{
    guc_regset set = {nullptr, 0, regset_sizing_entries, true};
    set.regs = static_cast<guc_mmio_reg*>(kmalloc(regset_sizing_entries * sizeof(guc_mmio_reg), ALLOC_KERNEL));
    if (!set.regs)
        return -ENOMEM;
    vyra_gt* gt = guc_to_gt(guc);
    gt_engine* engine;
    u32 id;
    u32 sum = 0;
    int err = 0;
    for_each_gt_engine(engine, gt, id) {
        // Emptying the list but keeping its capacity lets one array serve all engines. Counting
        // goes through the same function as filling, so duplicates are left out of the size too.
        set.count = 0;
        err = intel_guc_ads_engine_regs(&set, engine);
        if (err)
            break;
        sum += set.count;
    }
    // Freed through the set, since growing may have moved the array.
    kfree(set.regs);
    *total = sum;
    return err;
}

// Every engine's list, one after the other from the end of the header; an
// engine without entries gets no address.
int guc_ads_fill_regsets(vyra_guc* guc)
{
    guc_ads_header* blob = ads_blob(guc);
    auto* area = reinterpret_cast<guc_mmio_reg*>(static_cast<u8*>(guc->ads_map) + ads_regset_offset());
    // Room in entries, shared by all engines: each list may use what the earlier ones left.
    u32 room = guc->regset_bytes / sizeof(guc_mmio_reg);
    u32 addr = ads_ggtt(guc) + ads_regset_offset();
    vyra_gt* gt = guc_to_gt(guc);
    gt_engine* engine;
    u32 id;
    int err = 0;
    for_each_gt_engine(engine, gt, id) {
        guc_regset set = {area, 0, room, false};
        guc_mmio_reg_set* entry = &blob->reg_state_list[engine->engine_class][engine->instance];
        // After a failure the remaining engines are not tried; they get count 0 and address 0
        // below.
        if (!err)
            err = intel_guc_ads_engine_regs(&set, engine);
        // A list cut short is dropped as a whole, so the GuC is not pointed at a partial one.
        if (err)
            set.count = 0;
        entry->address = set.count ? addr : 0;
        entry->count = static_cast<u16>(set.count);
        // The CPU pointer, the room and the GGTT address advance by the same number of entries. If
        // they drifted apart, the GuC would read another engine's list.
        area += set.count;
        room -= set.count;
        addr += set.count * sizeof(guc_mmio_reg);
    }
    if (err)
        vyra_dev_log(ads_device(guc), KERN_ERR, "GuC ADS: register lists outgrew their space\n");
    return err;
}

// ---------------------------------------------------------------------------
// Engines and default images.

void guc_engine_masks(vyra_gt* gt, u32 masks[GUC_ENGINE_CLASSES_USED])
{
    u32 present = gt->gt_info.present_engines;
    masks[RENDER_CLASS] = 1;
    // Bit n of a mask stands for instance n of the class. With VCS0 and VCS2 present, the shift
    // and the 8-bit mask give 0b101, which is 5.
    masks[VIDEO_DECODE_CLASS] = (present >> VCS0) & 0xff;
    masks[VIDEO_ENHANCEMENT_CLASS] = (present >> VECS0) & 0xf;
    masks[COPY_ENGINE_CLASS] = 1;
}

// The slots of the default images: written into the block when it exists;
// the total of the page-aligned sizes either way.
u32 guc_ads_plan_default_images(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    // Without a mapped block this is the sizing pass, used by intel_guc_ads_create before the
    // allocation; with one, sizes and addresses are written as well. Both passes must walk the
    // classes alike, or the images would not fit the space reserved for them.
    guc_ads_header* blob = guc->ads_map ? ads_blob(guc) : nullptr;
    u32 masks[GUC_ENGINE_CLASSES_USED];
    guc_engine_masks(gt, masks);
    u32 addr = blob ? ads_ggtt(guc) + ads_default_image_offset(guc) : 0;
    u32 total = 0;
    for (u32 cls = 0; cls < GUC_ENGINE_CLASSES_USED; cls++) {
        // The writing pass takes the masks from the block, so guc_ads_fill_system_info has to run
        // before it.
        if (!(blob ? blob->system_info.engine_enabled_masks[cls] : masks[cls]))
            continue;
        u32 size = intel_engine_image_size(gt, static_cast<u8>(cls));
        if (blob) {
            blob->eng_state_size[cls] = size;
            blob->golden_context_lrca[cls] = addr;
        }
        // Each image starts on a page of its own. With 4096-byte pages, sizes of 5000 and 4096 put
        // the second image 8192 bytes after the first and make a total of 12288.
        addr += ads_page_align(size);
        total += ads_page_align(size);
    }
    return total;
}

void guc_ads_fill_policies(vyra_guc* guc)
{
    guc_policies* p = &ads_blob(guc)->policies;
    u32 reset = ads_device(guc)->params.reset;
    p->dpc_promote_time = POLICY_DEFAULT_DPC_PROMOTE_TIME_US;
    p->max_num_work_items = POLICY_MAX_NUM_WI;
    // A reset parameter of 0 or 1 disables engine resets by the GuC; 2 or more leaves them on.
    p->global_flags = reset <= 1 ? GLOBAL_POLICY_DISABLE_ENGINE_RESET : 0;
    p->is_valid = 1;
}

void guc_ads_fill_system_info(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    vyra_device* dev = gt->device;
    guc_gt_system_info* info = &ads_blob(guc)->system_info;
    // Written straight into the block, where the image planning and the later capture read the
    // masks again.
    guc_engine_masks(gt, info->engine_enabled_masks);
    // The GuC gets the number of slices, not the mask: 0b101 becomes 2.
    info->generic_gt_sysinfo[GUC_GENERIC_GT_SYSINFO_SLICE_ENABLED] = __arch_hweight32(gt->gt_info.sseu.slice_mask);
    info->generic_gt_sysinfo[GUC_GENERIC_GT_SYSINFO_VDBOX_SFC_SUPPORT_MASK] = gt->gt_info.vdbox_sfc_mask;
    // The register field holds the count less one, so a field of 3 is reported as 4. Other devices
    // skip the read and leave the entry as it is.
    if (GRAPHICS_VER(dev) >= 12 && !INTEL_INFO(dev)->is_dgfx)
        info->generic_gt_sysinfo[GUC_GENERIC_GT_SYSINFO_DOORBELL_COUNT_PER_SQIDI] =
            intel_uncore_read_field(gt->uncore, GEN12_DOORBELLS_PER_SQIDI, GEN12_DOORBELLS_PER_SQIDI_COUNT) + 1;
}

void guc_ads_fill_mapping_table(vyra_guc* guc)
{
    guc_gt_system_info* info = &ads_blob(guc)->system_info;
    // Slots without an engine keep this marker; the loop then maps each engine of this GT to its
    // own instance number, so instance 2 of a class is stored as 2.
    memset(info->mapping_table, GUC_NO_INSTANCE, sizeof(info->mapping_table));
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, guc_to_gt(guc), id)
        info->mapping_table[engine->engine_class][engine->instance] = engine->instance;
}

int intel_guc_ads_fill(vyra_guc* guc)
{
    guc_ads_header* blob = ads_blob(guc);
    u32 base = ads_ggtt(guc);
    // The system info goes before the image planning, which reads its engine masks. The rest of
    // the header can be filled in any order, but the flush must follow all of it.
    guc_ads_fill_policies(guc);
    guc_ads_fill_system_info(guc);
    (void)guc_ads_plan_default_images(guc);
    guc_ads_fill_mapping_table(guc);
    // The GuC reaches the block through the GGTT, so links inside it are GGTT addresses and not
    // CPU pointers.
    blob->scheduler_policies = base + static_cast<u32>(offsetof(guc_ads_header, policies));
    blob->gt_system_info = base + static_cast<u32>(offsetof(guc_ads_header, system_info));
    // An error is held back until the end, so the header is still completed and flushed with the
    // lists that did fit.
    int err = guc_ads_fill_regsets(guc);
    blob->private_data = base + ads_private_offset(guc);
    vyra_gem_object_flush_mapping(guc->ads_binding->obj, 0, guc->ads_binding->obj->base.size);
    return err;
}

}  // namespace

int intel_guc_ads_create(vyra_guc* guc)
{
    u32 entries = 0;
    int err = guc_ads_regset_count(guc, &entries);
    if (err)
        return err;
    // Both sizes must be stored before ads_block_bytes is called, because the offsets and the
    // total are computed from them.
    guc->regset_bytes = entries * sizeof(guc_mmio_reg);
    // Relies on ads_map still being null, which selects the sizing pass.
    guc->default_image_bytes = guc_ads_plan_default_images(guc);
    err = intel_guc_alloc_mapped_buffer(guc, ads_block_bytes(guc), &guc->ads_binding, &guc->ads_map);
    if (err)
        return err;
    err = intel_guc_ads_fill(guc);
    if (err)
        intel_guc_ads_destroy(guc);
    return err;
}

void intel_guc_ads_destroy(vyra_guc* guc)
{
    if (guc->ads_binding)
        vyra_vma_unpin_and_drop(&guc->ads_binding, VYRA_VMA_RELEASE_MAP);
    // The planning tells its sizing pass from its writing pass by this pointer, so it must not
    // outlive the mapping.
    guc->ads_map = nullptr;
}

void intel_guc_ads_rewrite(vyra_guc* guc)
{
    if (!guc->ads_binding)
        return;
    (void)intel_guc_ads_fill(guc);
    // Zeroed apart from the fill, which leaves the private area alone. The fill doesn't touch the
    // image contents either, so images captured earlier survive a rewrite, while a class whose
    // slot the capture had cleared gets its size and address back.
    if (ads_private_bytes(guc))
        memset(static_cast<u8*>(guc->ads_map) + ads_private_offset(guc), 0, ads_private_bytes(guc));
}

void intel_guc_ads_capture_default_images(vyra_guc* guc)
{
    if (!intel_guc_submission_is_used(guc) || !guc->ads_binding)
        return;
    vyra_gt* gt = guc_to_gt(guc);
    guc_ads_header* blob = ads_blob(guc);
    // Walks the slots with the same class order, masks and page rounding as
    // guc_ads_plan_default_images, so each copy lands at the address already written in
    // golden_context_lrca.
    u8* slot = static_cast<u8*>(guc->ads_map) + ads_default_image_offset(guc);
    for (u32 cls = 0; cls < GUC_ENGINE_CLASSES_USED; cls++) {
        if (!blob->system_info.engine_enabled_masks[cls])
            continue;
        u32 size = intel_engine_image_size(gt, static_cast<u8>(cls));
        // The first engine of the class with a recorded image stands for the class. The first
        // LR_HW_CONTEXT_SIZE bytes of the slot are not copied, and an image no larger than that
        // has nothing to copy.
        gt_engine* found = nullptr;
        gt_engine* engine;
        u32 id;
        for_each_gt_engine(engine, gt, id)
            if (!found && engine->engine_class == cls && engine->default_image)
                found = engine;
        if (!found) {
            intel_guc_err(guc, "No engine state recorded for class %d!\n", cls);
            // Size and address go to zero together, so the GuC isn't sent to a slot without an
            // image.
            blob->eng_state_size[cls] = 0;
            blob->golden_context_lrca[cls] = 0;
        } else if (size > LR_HW_CONTEXT_SIZE) {
            (void)shmem_copy_out(found->default_image, LR_HW_CONTEXT_SIZE, slot + LR_HW_CONTEXT_SIZE,
                                 size - LR_HW_CONTEXT_SIZE);
        }
        // Also advanced for a class without an image, since the later classes keep the addresses
        // planned for them.
        slot += ads_page_align(size);
    }
    vyra_gem_object_flush_mapping(guc->ads_binding->obj, 0, guc->ads_binding->obj->base.size);
}

int intel_guc_ads_update_policies(vyra_guc* guc)
{
    if (!guc->ads_binding)
        return -EOPNOTSUPP;
    guc_ads_fill_policies(guc);
    // Without a ready GuC updating the block is enough and counts as success;
    // intel_guc_ads_rewrite fills the policies again before a load.
    if (!intel_guc_is_ready(guc))
        return 0;
    u32 policies = ads_ggtt(guc) + static_cast<u32>(offsetof(guc_ads_header, policies));
    // The message carries the address of the policies, not their values, so they must be in the
    // block before it is sent.
    u32 action[] = {GUC_ACTION_HOST2GUC_UPDATE_GLOBAL_SCHED_POLICY, policies};
    int err = 0;
    // Two dwords, no G2H credit as no answer is awaited, and retries while the ring is full. The
    // runtime PM reference keeps the device awake for the send.
    with_intel_rpm(&ads_device(guc)->runtime_pm) err = intel_guc_send_retrying(guc, action, 2, 0, true);
    return err;
}

void intel_guc_ads_print_policies(vyra_guc* guc, drm_print_sink* p)
{
    if (!guc->ads_binding)
        return;
    // Read from the block, so this shows what the driver last wrote and not what the GuC has taken
    // over.
    const guc_policies* pol = &ads_blob(guc)->policies;
    drm_printer_printf(p, "Global scheduling policies:\n");
    drm_printer_printf(p, "  DPC promote time   = %u\n", pol->dpc_promote_time);
    drm_printer_printf(p, "  Max num work items = %u\n", pol->max_num_work_items);
    drm_printer_printf(p, "  Flags              = %u\n", pol->global_flags);
}

}  // namespace vmod
