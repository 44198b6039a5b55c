// Command emitters of graphics versions 2 to 5: MI_FLUSH based flushes,
// breadcrumbs through the fixed status-page slots, batch starts (with the
// I830 batch copy) and the user-interrupt hooks.
#include "drivers/gpu/drm/vyra/gt/gen2_engine_cs.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>
#include <vantu/sched.h>

namespace vmod {

// The result is narrowed to 32 bits because the emitters place it in a single command dword; field
// is a byte offset into the scratch buffer.
u32 intel_gt_scratch_offset(const vyra_gt* gt, u32 field)
{
    return static_cast<u32>(vyra_vma_offset(gt->scratch_vma)) + field;
}

namespace {

// A post-sync pipe control of versions 4 and 5 writing a quadword: the
// GTT flag sits in the address.
constexpr u32 gen4_pipe_control_qw = GFX_OP_PIPE_CONTROL(4) | PIPE_CONTROL_QW_WRITE;
// Pins the composed header, so a change to one of the constants behind it fails the build instead
// of altering the command stream.
static_assert(gen4_pipe_control_qw == 0x7A004002);

// Shared by two flushes: gen2_emit_flush repeats a store and a flush this many times,
// gen4_emit_flush_rcs a bare MI_FLUSH. The latter reserves a literal 22 dwords that already
// includes these 12, so a new value here needs a new reservation there.
constexpr u32 store_index_flushes = 12;
constexpr u32 breadcrumb_seqno_stores = 8;

// The status-page slot takes one dword, so just the low 32 bits of the fence's seqno are stored.
u32 request_seqno(const vyra_request* rq) { return static_cast<u32>(rq->fence.seqno); }

// Writes three dwords and returns the advanced cursor; the space must already be reserved by the
// caller.
u32* store_index(u32* cs, u32 byte, u32 value)
{
    *cs++ = MI_STORE_DWORD_INDEX;
    *cs++ = byte;
    *cs++ = value;
    return cs;
}

// Takes four dwords of reserved space and writes a zero quadword at the scratch address.
u32* gen4_scratch_write(u32* cs, u32 scratch)
{
    *cs++ = gen4_pipe_control_qw;
    *cs++ = scratch | PIPE_CONTROL_GLOBAL_GTT;
    *cs++ = 0;
    *cs++ = 0;
    return cs;
}

// Writes to the scratch slot first (n of them) and then the seqno several
// times: the seqno must not land before the earlier writes have drained.
u32* gen2_emit_breadcrumb_common(vyra_request* rq, u32* cs, u32 n)
{
    *cs++ = MI_FLUSH;
    for (u32 i = 0; i < n; i++)
        cs = store_index(cs, VYRA_GEM_HWS_SCRATCH_ADDR, request_seqno(rq));
    for (u32 i = 0; i < breadcrumb_seqno_stores; i++)
        cs = store_index(cs, VYRA_GEM_HWS_SEQNO_ADDR, request_seqno(rq));
    *cs++ = MI_USER_INTERRUPT;
    // Recorded after the interrupt command, so the request's tail covers the whole breadcrumb.
    // Nothing is reserved here: cs must have room for 26 + 3n dwords, which is 74 for n = 16 and
    // 50 for n = 8.
    rq->tail = intel_ring_offset(rq, cs);
    return cs;
}

}  // namespace

// Both dwords go out under one reservation; if that fails, its error is returned and nothing has
// been written.
int gen2_emit_pair(vyra_request* rq, u32 first, u32 second)
{
    u32* cs = intel_ring_reserve_dwords(rq, 2);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = first;
    *cs++ = second;
    intel_ring_advance(rq, cs);
    return 0;
}

// ---------------------------------------------------------------------------
// Flushes.

int gen2_emit_flush(vyra_request* rq, u32 mode)
{
    u32 cmd = MI_FLUSH | (mode & EMIT_INVALIDATE ? MI_READ_FLUSH : 0);
    // 50 dwords: the command at either end, and 12 rounds of a three-dword store plus one flush.
    u32* cs = intel_ring_reserve_dwords(rq, 2 + 4 * store_index_flushes);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = cmd;
    // The flush only takes once enough writes have passed through.
    for (u32 i = 0; i < store_index_flushes; i++) {
        // The zeros go to the scratch slot, so the seqno slot that breadcrumbs write stays
        // untouched.
        cs = store_index(cs, VYRA_GEM_HWS_SCRATCH_ADDR, 0);
        *cs++ = MI_FLUSH | MI_NO_WRITE_FLUSH;
    }
    *cs++ = cmd;
    intel_ring_advance(rq, cs);
    return 0;
}

// Without EMIT_INVALIDATE, two plain flushes are enough. With it, the command gains the invalidate
// bits that the graphics version supports and is issued before and after a drain sequence.
int gen4_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    vyra_device* dev = rq->engine->device;
    u32 cmd = MI_FLUSH;
    if (mode & EMIT_INVALIDATE) {
        cmd |= MI_EXE_FLUSH;
        if (IS_G4X(dev) || GRAPHICS_VER(dev) == 5)
            cmd |= MI_INVALIDATE_ISP;
    }
    if (!(mode & EMIT_INVALIDATE))
        return gen2_emit_pair(rq, cmd, cmd);

    // 1 + 4 + 12 + 4 + 1 dwords: command, scratch write, flushes, scratch write, command. The
    // count must match what is emitted below.
    u32* cs = intel_ring_reserve_dwords(rq, 22);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    u32 scratch = intel_gt_scratch_offset(rq->engine->gt, GT_SCRATCH_DEFAULT);
    // The invalidation needs the pipeline drained: writes around a run of
    // flushes.
    *cs++ = cmd;
    cs = gen4_scratch_write(cs, scratch);
    for (u32 i = 0; i < store_index_flushes; i++)
        *cs++ = MI_FLUSH;
    cs = gen4_scratch_write(cs, scratch);
    *cs++ = cmd;
    intel_ring_advance(rq, cs);
    return 0;
}

// The mode is ignored: an invalidate gets the same plain flush, and the MI_NOOP fills the second
// dword of the pair.
int gen4_emit_flush_vcs(vyra_request* rq, u32) { return gen2_emit_pair(rq, MI_FLUSH, MI_NOOP); }

// ---------------------------------------------------------------------------
// Breadcrumbs.

u32* gen3_emit_breadcrumb(vyra_request* rq, u32* cs) { return gen2_emit_breadcrumb_common(rq, cs, 16); }
// Differs from the version 3 breadcrumb just in the number of scratch writes ahead of the seqno.
u32* gen5_emit_breadcrumb(vyra_request* rq, u32* cs) { return gen2_emit_breadcrumb_common(rq, cs, 8); }

// ---------------------------------------------------------------------------
// Batch starts.

namespace {

// The colour blit that evicts two TLB entries, and the copy of an
// unpinned batch into the scratch buffer.
constexpr u32 i830_color_blt = 0x50300003;
constexpr u32 i830_src_copy_blt = 0x50F00004;
constexpr u32 i830_batch_page = 4096;

}  // namespace

// Emits the TLB-evicting blit, then for an unpinned batch a copy into scratch, then the batch
// start. Each part has its own reservation, so an error from a later one leaves the earlier
// commands in the ring.
int i830_emit_bb_start(vyra_request* rq, u64 offset, u32 length, u32 flags)
{
    u32 scratch = intel_gt_scratch_offset(rq->engine->gt, GT_SCRATCH_DEFAULT);
    bool copy = !(flags & VYRA_DISPATCH_PINNED);
    // Checked before the first reservation, so an oversized batch is refused with nothing emitted.
    // Pinned batches run in place and have no such limit.
    if (copy && length > I830_BATCH_LIMIT)
        return -ENOSPC;

    u32* cs = intel_ring_reserve_dwords(rq, 6);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = i830_color_blt;
    *cs++ = 0x03F01000;
    *cs++ = 0x00020004;
    *cs++ = scratch;
    *cs++ = 0xDEADBEEF;
    *cs++ = MI_NOOP;
    intel_ring_advance(rq, cs);

    u32 address = static_cast<u32>(offset);
    if (copy) {
        // The copy must follow the colour blit, which writes to the same scratch address and would
        // otherwise overwrite the batch. It moves whole rows of 4096 bytes, with the row count in
        // the upper half of the size dword: a length of 5000 rounds up to 2 rows, giving
        // 0x00021000. The MI_FLUSH after it comes ahead of the batch start.
        cs = intel_ring_reserve_dwords(rq, 8);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        // The batch runs from a copy at a TLB-safe place.
        *cs++ = i830_src_copy_blt;
        *cs++ = 0x03CC1000;
        *cs++ = ((length + i830_batch_page - 1) / i830_batch_page) << 16 | i830_batch_page;
        *cs++ = scratch;
        *cs++ = i830_batch_page;
        *cs++ = address;
        *cs++ = MI_FLUSH;
        *cs++ = MI_NOOP;
        intel_ring_advance(rq, cs);
        // From here on the start command points at the copy, not at the client's buffer.
        address = scratch;
    }
    return gen2_emit_pair(rq, MI_BATCH_BUFFER_START | MI_BATCH_GTT,
                    address | (flags & VYRA_DISPATCH_SECURE ? 0 : MI_BATCH_NON_SECURE));
}

// The length is unused, as the batch always runs in place. The non-secure bit shares the dword
// with the address, so the offset must leave that bit clear.
int gen3_emit_bb_start(vyra_request* rq, u64 offset, u32, u32 flags)
{
    return gen2_emit_pair(rq, MI_BATCH_BUFFER_START | MI_BATCH_GTT,
                    static_cast<u32>(offset) | (flags & VYRA_DISPATCH_SECURE ? 0 : MI_BATCH_NON_SECURE));
}

// Here the non-secure bit belongs to the command dword, unlike in the version 2 and 3 starts, and
// the address dword carries the offset alone.
int gen4_emit_bb_start(vyra_request* rq, u64 offset, u32, u32 flags)
{
    return gen2_emit_pair(rq, MI_BATCH_BUFFER_START | MI_BATCH_GTT |
                            (flags & VYRA_DISPATCH_SECURE ? 0 : MI_BATCH_NON_SECURE_I965),
                    static_cast<u32>(offset));
}

// ---------------------------------------------------------------------------
// User interrupts.

void gen2_irq_enable(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    // A set bit means masked, so enabling clears the engine's bits. The mask is shared by the
    // device's engines and updated without a lock here, so callers have to serialise these hooks.
    dev->irq.irq_mask &= ~engine->irq_enable_mask;
    // Only the low 16 bits of the mask reach the register in this variant. The read that follows
    // forces the write out before the function returns.
    intel_uncore_write16(engine->uncore, GMCH_IRQ_BANK.imr, static_cast<u16>(dev->irq.irq_mask));
    (void)intel_uncore_read16(engine->uncore, GMCH_IRQ_BANK.imr);
}

void gen2_irq_disable(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    dev->irq.irq_mask |= engine->irq_enable_mask;
    // No read back follows, so the write may still be in flight on return.
    intel_uncore_write16(engine->uncore, GMCH_IRQ_BANK.imr, static_cast<u16>(dev->irq.irq_mask));
}

void gen3_irq_enable(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    dev->irq.irq_mask &= ~engine->irq_enable_mask;
    // Same sequence as the version 2 hook, but with the full 32-bit mask.
    intel_uncore_write(engine->uncore, GMCH_IRQ_BANK.imr, dev->irq.irq_mask);
    (void)intel_uncore_read(engine->uncore, GMCH_IRQ_BANK.imr);
}

void gen3_irq_disable(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    dev->irq.irq_mask |= engine->irq_enable_mask;
    intel_uncore_write(engine->uncore, GMCH_IRQ_BANK.imr, dev->irq.irq_mask);
}

// Version 5 leaves the masking to the GT interrupt helpers and does not touch the device-wide
// irq_mask itself.
void gen5_irq_enable(gt_engine* engine) { gen5_gt_enable_irq(engine->gt, engine->irq_enable_mask); }
void gen5_irq_disable(gt_engine* engine) { gen5_gt_disable_irq(engine->gt, engine->irq_enable_mask); }

}  // namespace vmod
