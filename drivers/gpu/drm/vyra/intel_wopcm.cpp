// The WOPCM layout: its size per platform and the GuC's part of it.
#include "drivers/gpu/drm/vyra/intel_wopcm.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Splits the WOPCM between the HuC image at the bottom, the GuC's part above it and context
// storage at the top. intel_wopcm_init_early stores the total size in dev->wopcm, and
// intel_wopcm_partition builds on it, so it has to run second. The partition takes the range from
// the registers when they are locked and computes it otherwise; wopcm_check judges both kinds. The
// result is stored only after that check has passed.
constexpr u32 wopcm_kb = 1024;
constexpr u32 wopcm_size_gen11 = 2 * 1024 * 1024;
constexpr u32 wopcm_size_default = 1024 * 1024;
// Above the HuC image; the GuC part's alignment.
constexpr u32 wopcm_reserved = 16 * wopcm_kb;
constexpr u32 guc_alignment = 16 * wopcm_kb;
// The GuC's own reserved start area and its stack.
constexpr u32 guc_fixed_overhead = 16 * wopcm_kb + 8 * wopcm_kb;
// Context storage at the top.
constexpr u32 ctx_rsvd_gen9_lp = 24 * wopcm_kb;
constexpr u32 ctx_rsvd_gen11 = 36 * wopcm_kb;
// Version 9: the GuC's part starts this far into WOPCM.
constexpr u32 gen9_guc_offset = 16 * wopcm_kb + 128 * wopcm_kb;

// Both helpers need a power of two for a: with 16K, 216K rounds up to 224K and down to 208K.
constexpr u32 wopcm_align_up(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }
constexpr u32 wopcm_align_down(u32 v, u32 a) { return v & ~(a - 1); }

u32 context_reserved_size(const vyra_device* dev)
{
    if (GRAPHICS_VER(dev) == 9 &&
        (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)))
        return ctx_rsvd_gen9_lp;
    if (GRAPHICS_VER(dev) >= 11)
        return ctx_rsvd_gen11;
    return 0;
}

void wopcm_no_space(const vyra_device* dev, const char* what, u32 have, u32 need)
{
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* WOPCM: no space for %s: %uK < %uK\n", what, have / wopcm_kb, need / wopcm_kb);
}

bool wopcm_check(const vyra_device* dev, u32 top, u32 base, u32 size, u32 guc, u32 huc)
{
    // Testing base first keeps top - base from wrapping. It also rejects a base clamped to top,
    // and with it a size still at 0.
    if (base >= top || size > top - base) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* WOPCM: invalid GuC region layout: %uK + %uK > %uK\n", base / wopcm_kb, size / wopcm_kb,
                        top / wopcm_kb);
        return false;
    }
    if (size < guc + guc_fixed_overhead) {
        wopcm_no_space(dev, "GuC", size, guc + guc_fixed_overhead);
        return false;
    }
    if (base < huc + wopcm_reserved) {
        wopcm_no_space(dev, "HuC", base, huc + wopcm_reserved);
        return false;
    }
    // Version 9 has two more limits: base + 144K must leave 4 bytes inside size, and the HuC image
    // must fit in size less 16K. With base 224K the first asks for 368K and 4 bytes.
    if (GRAPHICS_VER(dev) == 9) {
        u32 offset = base + gen9_guc_offset;
        if (offset > size || size - offset < 4) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* WOPCM: invalid GuC region size: %uK < %uK\n", size / wopcm_kb, (offset + 4) / wopcm_kb);
            return false;
        }
        // The subtraction cannot wrap: size is at least the GuC image plus 24K by now.
        if (huc > size - wopcm_reserved) {
            wopcm_no_space(dev, "HuC", size - wopcm_reserved, huc);
            return false;
        }
    }
    return true;
}

}  // namespace

void intel_wopcm_init_early(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->has_gt_uc)
        return;
    dev->wopcm.size = GRAPHICS_VER(dev) > 10 ? wopcm_size_gen11 : wopcm_size_default;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "WOPCM: %uK\n", dev->wopcm.size / wopcm_kb);
}

void intel_wopcm_partition(vyra_device* dev)
{
    wopcm_layout* wopcm = &dev->wopcm;
    vyra_gt* gt = to_gt(dev);
    u32 guc = intel_gt_guc_fw_upload_size(gt);
    u32 huc = intel_gt_huc_fw_upload_size(gt);
    if (!guc)
        return;
    u32 ctx = context_reserved_size(dev);
    // A size below the context storage leaves no room at all.
    u32 top = wopcm->size > ctx ? wopcm->size - ctx : 0;
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    u32 offset_reg = intel_uncore_read(uncore, DMA_GUC_WOPCM_OFFSET);
    u32 size_reg = intel_uncore_read(uncore, GUC_WOPCM_SIZE);
    u32 base;
    u32 size;
    // Both bits have to be set; with just one, the register values are ignored and a layout is
    // computed.
    if ((offset_reg & GUC_WOPCM_OFFSET_VALID) && (size_reg & GUC_WOPCM_SIZE_LOCKED)) {
        base = offset_reg & GUC_WOPCM_OFFSET_MASK;
        size = size_reg & GUC_WOPCM_SIZE_MASK;
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC WOPCM is already locked [%uK, %uK)\n", base / wopcm_kb,
                        size / wopcm_kb);
    } else {
        // A 200K HuC image plus 16K gives 216K, aligned to 224K; with top at 1024K the GuC gets
        // 800K.
        base = wopcm_align_up(huc + wopcm_reserved, guc_alignment);
        // With a HuC image too large for the memory, top - base would wrap; clamped, size becomes
        // 0 and wopcm_check refuses it.
        if (base > top)
            base = top;
        size = wopcm_align_down(top - base, 4096);
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Calculated GuC WOPCM [%uK, %uK)\n", base / wopcm_kb, size / wopcm_kb);
    }
    if (!wopcm_check(dev, top, base, size, guc, huc))
        return;
    wopcm->guc_base = base;
    wopcm->guc_size = size;
}

}  // namespace vmod
