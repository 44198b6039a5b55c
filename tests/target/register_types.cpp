// Uses of the typed registers, each compiled on its own by
// check_register_types.cmake: the accepted uses must compile, and each use
// marked "refused" must not, with the compiler's error on that very line.
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

namespace vmod {

int register_type_uses(intel_uncore_unit* u, vyra_device* dev)
{
    int ret = 0;
    u32 v = 0;
#if defined(CASE_accepted)
    v = intel_uncore_read(u, GTFIFOCTL);
    intel_uncore_write(u, GEN6_PCODE_DATA, v);
    intel_uncore_write_fw(u, FORCEWAKE_MEDIA_VDBOX_GEN11(2), masked_bit_enable(FORCEWAKE_KERNEL));
    v += intel_uncore_rmw(u, GEN8_MCR_SELECTOR, GEN8_MCR_SLICE.mask, field_prep(GEN8_MCR_SLICE, 1));
    v += intel_uncore_read_field(u, GTFIFOCTL, GT_FIFO_FREE_ENTRIES);
    v += intel_uncore_rmw_field(u, SBI_CTL_STAT, SBI_CTL_OP, SBI_CTL_OP_CRRD);
    v += intel_uncore_fw_domains_for_reg(u, vyra_reg(0x2030), FW_REG_READ);
    ret = intel_uncore_poll_reg(u, GEN6_PCODE_MAILBOX, GEN6_PCODE_READY, 0, 2, 0, &v);
    v += intel_de_read(dev, SKL_DFSM) | intel_de_read_field(dev, HSW_EDRAM_CAP, EDRAM_NUM_BANKS);
    intel_de_write(dev, FUSE_STRAP, field_replace(GEN6_PCODE_ERROR, v, 0));
    ret |= intel_de_wait_for_field(dev, BXT_D_CR_DRP0_DUNIT8(1), BXT_DRAM_RANK, 1, 1);
#elif defined(CASE_plain_read)
    v = intel_uncore_read(u, 0x2030u);  // refused: plain_read
#elif defined(CASE_plain_write)
    intel_uncore_write(u, 0x2030u, 1u);  // refused: plain_write
#elif defined(CASE_swapped)
    intel_uncore_write(u, 1u, GTFIFOCTL);  // refused: swapped
#elif defined(CASE_brace_read)
    v = intel_uncore_read_fw(u, {0x2030u});  // refused: brace_read
#elif defined(CASE_implicit_reg)
    vyra_reg reg = 0x2030u;  // refused: implicit_reg
    v = intel_uncore_read(u, reg);
#elif defined(CASE_plain_poll)
    ret = intel_uncore_poll_reg(u, 0x138124u, GEN6_PCODE_READY, 0, 2, 0, &v);  // refused: plain_poll
#elif defined(CASE_plain_domains)
    v = intel_uncore_fw_domains_for_reg(u, 0x2030u, FW_REG_READ);  // refused: plain_domains
#elif defined(CASE_plain_display)
    intel_de_write(dev, 0x70008u, 0);  // refused: plain_display
#elif defined(CASE_field_as_value)
    intel_uncore_write(u, GTFIFOCTL, GT_FIFO_FREE_ENTRIES);  // refused: field_as_value
#elif defined(CASE_foreign_field_read)
    v = intel_uncore_read_field(u, GEN6_PCODE_MAILBOX, GT_FIFO_FREE_ENTRIES);  // refused: foreign_field_read
#elif defined(CASE_foreign_field_rmw)
    v = intel_de_rmw_field(dev, SKL_DFSM, GEN6_PCODE_ERROR, 0);  // refused: foreign_field_rmw
#elif defined(CASE_foreign_field_wait)
    ret = intel_de_wait_for_field(dev, FUSE_STRAP, EDRAM_NUM_BANKS, 0, 1);  // refused: foreign_field_wait
#elif defined(CASE_untyped_field)
    v = intel_uncore_read_field(u, vyra_reg(0x120008), GT_FIFO_FREE_ENTRIES);  // refused: untyped_field
#else
#error "no case chosen"
#endif
    return ret + static_cast<int>(v);
}

}  // namespace vmod
