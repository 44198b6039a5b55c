// Command emitters of graphics versions 6 and 7: pipe-control and
// MI_FLUSH_DW flushes, breadcrumbs into the fixed status-page slots, batch
// starts and the ring-masked user-interrupt hooks.
#include "drivers/gpu/drm/vyra/gt/gen6_engine_cs.h"

#include "drivers/gpu/drm/vyra/gt/gen2_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <vantu/errno.h>

namespace vmod {

namespace {

// Writes ring commands that flush caches, start batches and report completion for graphics
// versions 6 and 7, and masks or unmasks the engines' user interrupts. Flushes reserve their
// dwords first, fill exactly that many and advance the ring, while breadcrumb writers fill space
// their caller already holds and finish by recording the request's tail. A breadcrumb stores the
// request's seqno before it raises the user interrupt, so whoever the interrupt wakes can find the
// new value. The irq hooks decide whether that interrupt gets through, at the ring's own mask and
// at a second mask behind it.
u32 request_seqno(const vyra_request* rq) { return static_cast<u32>(rq->fence.seqno); }

// Pipe controls of four dwords (header, flags, address, data) and of five
// padded with a no-op to six.
u32* pipe_control4(u32* cs, u32 flags, u32 address, u32 data = 0)
{
    *cs++ = GFX_OP_PIPE_CONTROL(4);
    *cs++ = flags;
    *cs++ = address;
    *cs++ = data;
    return cs;
}

// The no-op rounds five dwords up to six, a size gen6_emit_flush_rcs counts on when it reserves
// ring space.
u32* pipe_control5(u32* cs, u32 flags, u32 address)
{
    *cs++ = GFX_OP_PIPE_CONTROL(5);
    *cs++ = flags;
    *cs++ = address;
    *cs++ = 0;
    *cs++ = 0;
    *cs++ = MI_NOOP;
    return cs;
}

constexpr u32 stall_flags = PIPE_CONTROL_CS_STALL | PIPE_CONTROL_STALL_AT_SCOREBOARD;
// The slots of the legacy status page, with the GTT flag of MI_FLUSH_DW.
constexpr u32 flush_dw_scratch = VYRA_GEM_HWS_SCRATCH_ADDR | MI_FLUSH_DW_USE_GTT;
constexpr u32 flush_dw_seqno = VYRA_GEM_HWS_SEQNO_ADDR | MI_FLUSH_DW_USE_GTT;
// With the store-index bit the address dword is an offset into the status page, not a full
// address. The low 1 in the asserted value is the length field, total dwords less two, so the
// command spans three: header, address, data.
constexpr u32 flush_dw_store_index = MI_FLUSH_DW | MI_FLUSH_DW_STORE_DWORD | MI_FLUSH_DW_STORE_INDEX;
static_assert(flush_dw_store_index == 0x13204001);

// A GT-wide slot whose contents are not read back here; it only gives post-sync writes somewhere
// harmless to land.
u32 render_flush_scratch(vyra_request* rq) { return intel_gt_scratch_offset(rq->engine->gt, GT_SCRATCH_RENDER_FLUSH); }

}  // namespace

// ---------------------------------------------------------------------------
// Flushes.

int gen6_flush_dw(vyra_request* rq, u32 mode, u32 invalidate_flags)
{
    // Three dwords of command and one no-op; a change to the commands below has to change this
    // count with them.
    u32* cs = intel_ring_reserve_dwords(rq, 4);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // The post-sync store makes the flush wait for the writes before it.
    *cs++ = flush_dw_store_index | (mode & EMIT_INVALIDATE ? invalidate_flags : 0);
    *cs++ = flush_dw_scratch;
    *cs++ = 0;
    *cs++ = MI_NOOP;
    intel_ring_advance(rq, cs);
    return 0;
}

// EMIT_FLUSH adds no bit of its own: the command is emitted for every mode, and only
// EMIT_INVALIDATE changes its header.
int gen6_emit_flush_xcs(vyra_request* rq, u32 mode) { return gen6_flush_dw(rq, mode, MI_FLUSH_DW_INVALIDATE_TLB); }

int gen6_emit_flush_vcs(vyra_request* rq, u32 mode)
{
    // The video engine has a bitstream cache of its own, which the TLB bit alone would leave
    // stale.
    return gen6_flush_dw(rq, mode, MI_FLUSH_DW_INVALIDATE_TLB | MI_FLUSH_DW_INVALIDATE_BSD);
}

namespace {

constexpr u32 gen6_flush_flags =
    PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH | PIPE_CONTROL_CS_STALL;
// The quadword write and the CS stall accompany the TLB bit because a TLB invalidation needs a
// post-sync operation to take effect.
constexpr u32 gen6_invalidate_flags =
    PIPE_CONTROL_TLB_INVALIDATE | PIPE_CONTROL_INSTRUCTION_CACHE_INVALIDATE |
    PIPE_CONTROL_TEXTURE_CACHE_INVALIDATE | PIPE_CONTROL_VF_CACHE_INVALIDATE | PIPE_CONTROL_CONST_CACHE_INVALIDATE |
    PIPE_CONTROL_STATE_CACHE_INVALIDATE | PIPE_CONTROL_QW_WRITE | PIPE_CONTROL_CS_STALL;
static_assert(gen6_flush_flags == 0x00101001);
static_assert(gen6_invalidate_flags == 0x00144C1C);

// Set in every version 7 flush, whatever the mode. Here the global-GTT choice is a bit of the
// flags dword, while version 6 carries it in the address dword as PIPE_CONTROL_GLOBAL_GTT.
constexpr u32 gen7_base_flags = PIPE_CONTROL_GLOBAL_GTT_IVB | PIPE_CONTROL_CS_STALL | PIPE_CONTROL_QW_WRITE;
constexpr u32 gen7_flush_flags = PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH |
                                 PIPE_CONTROL_DC_FLUSH_ENABLE | PIPE_CONTROL_FLUSH_ENABLE;
constexpr u32 gen7_invalidate_flags = PIPE_CONTROL_TLB_INVALIDATE | PIPE_CONTROL_INSTRUCTION_CACHE_INVALIDATE |
                                      PIPE_CONTROL_TEXTURE_CACHE_INVALIDATE | PIPE_CONTROL_VF_CACHE_INVALIDATE |
                                      PIPE_CONTROL_CONST_CACHE_INVALIDATE | PIPE_CONTROL_STATE_CACHE_INVALIDATE |
                                      PIPE_CONTROL_MEDIA_STATE_CLEAR;
static_assert(gen7_base_flags == 0x01104000);
static_assert(gen7_flush_flags == 0x000010A1);
static_assert(gen7_invalidate_flags == 0x00050C1C);

}  // namespace

int gen6_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    u32 scratch = render_flush_scratch(rq) | PIPE_CONTROL_GLOBAL_GTT;
    // Two padded controls of six dwords and a plain one of four: 6 + 6 + 4 = 16.
    u32* cs = intel_ring_reserve_dwords(rq, 16);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // A pipe control with a flush needs a non-zero post-sync write before it.
    cs = pipe_control5(cs, stall_flags, scratch);
    // This is the post-sync write itself; the stall emitted before it is what the write in turn
    // requires, so the three controls cannot be reordered.
    cs = pipe_control5(cs, PIPE_CONTROL_QW_WRITE, scratch);
    // Flushing and invalidating together share the CS stall bit: 0x00101001 | 0x00144C1C =
    // 0x00145C1D. With neither bit in mode the flags are 0 and the last control does nothing.
    u32 flags = (mode & EMIT_FLUSH ? gen6_flush_flags : 0) | (mode & EMIT_INVALIDATE ? gen6_invalidate_flags : 0);
    cs = pipe_control4(cs, flags, scratch);
    intel_ring_advance(rq, cs);
    return 0;
}

int gen7_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    bool invalidate = mode & EMIT_INVALIDATE;
    // With both modes set this gives 0x01104000 | 0x000010A1 | 0x00050C1C = 0x01155CBD, one
    // control that flushes and invalidates.
    u32 flags = gen7_base_flags | (mode & EMIT_FLUSH ? gen7_flush_flags : 0) | (invalidate ? gen7_invalidate_flags : 0);
    // The extra four dwords hold the stall that goes ahead of an invalidation.
    u32* cs = intel_ring_reserve_dwords(rq, invalidate ? 8 : 4);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // Invalidating the state cache needs the pipeline stalled first.
    if (invalidate)
        cs = pipe_control4(cs, stall_flags, 0);
    cs = pipe_control4(cs, flags, render_flush_scratch(rq));
    intel_ring_advance(rq, cs);
    return 0;
}

// ---------------------------------------------------------------------------
// Breadcrumbs.

namespace {

constexpr u32 gen6_breadcrumb_flags = PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH |
                                      PIPE_CONTROL_DC_FLUSH_ENABLE | PIPE_CONTROL_QW_WRITE | PIPE_CONTROL_CS_STALL;
// The same value as gen7_base_flags | gen7_flush_flags: the breadcrumb is a full flush whose
// post-sync write carries the seqno.
constexpr u32 gen7_breadcrumb_flags = gen6_breadcrumb_flags | PIPE_CONTROL_FLUSH_ENABLE | PIPE_CONTROL_GLOBAL_GTT_IVB;
static_assert(gen6_breadcrumb_flags == 0x00105021);
static_assert(gen7_breadcrumb_flags == 0x011050A1);
constexpr u32 gen7_xcs_seqno_stores = 32;

// Takes the tail after the no-op, so the submitted range includes the interrupt. A tail taken
// earlier would let the ring stop before raising it.
u32* user_interrupt(vyra_request* rq, u32* cs)
{
    *cs++ = MI_USER_INTERRUPT;
    *cs++ = MI_NOOP;
    rq->tail = intel_ring_offset(rq, cs);
    return cs;
}

}  // namespace

// Emits 14 dwords: three controls of four and the interrupt pair. The first two are the stall and
// dummy post-sync write that version 6 needs ahead of a flushing control.
u32* gen6_emit_breadcrumb_rcs(vyra_request* rq, u32* cs)
{
    u32 scratch = intel_gt_scratch_offset(rq->engine->gt, GT_SCRATCH_DEFAULT);
    cs = pipe_control4(cs, stall_flags, 0);
    cs = pipe_control4(cs, PIPE_CONTROL_QW_WRITE, scratch | PIPE_CONTROL_GLOBAL_GTT);
    // The seqno is the post-sync data of the flushing control, so it lands only after the caches
    // are written back; a separate earlier store could report completion too soon.
    cs = pipe_control4(cs, gen6_breadcrumb_flags, vyra_request_hwsp_address(rq) | PIPE_CONTROL_GLOBAL_GTT,
                       request_seqno(rq));
    return user_interrupt(rq, cs);
}

// Six dwords. Version 7 needs no preparatory controls, and the address goes in bare because the
// flags already select the global GTT.
u32* gen7_emit_breadcrumb_rcs(vyra_request* rq, u32* cs)
{
    cs = pipe_control4(cs, gen7_breadcrumb_flags, vyra_request_hwsp_address(rq), request_seqno(rq));
    return user_interrupt(rq, cs);
}

// The interrupt fills the fourth dword after a three-dword flush, so the count is even without the
// no-op that user_interrupt() would add.
u32* gen6_emit_breadcrumb_xcs(vyra_request* rq, u32* cs)
{
    *cs++ = flush_dw_store_index;
    *cs++ = flush_dw_seqno;
    *cs++ = request_seqno(rq);
    *cs++ = MI_USER_INTERRUPT;
    rq->tail = intel_ring_offset(rq, cs);
    return cs;
}

// Emits 3 + 32 * 3 + 3 + 2 = 104 dwords, far more than the version 6 form; whoever provides the
// space for cs has to allow for that, and for any change to gen7_xcs_seqno_stores.
u32* gen7_emit_breadcrumb_xcs(vyra_request* rq, u32* cs)
{
    *cs++ = flush_dw_store_index | MI_FLUSH_DW_INVALIDATE_TLB;
    *cs++ = flush_dw_seqno;
    *cs++ = request_seqno(rq);
    // The seqno must be visible before the interrupt: repeat the store until
    // it has drained, then flush once more.
    for (u32 i = 0; i < gen7_xcs_seqno_stores; i++) {
        *cs++ = MI_STORE_DWORD_INDEX;
        *cs++ = VYRA_GEM_HWS_SEQNO_ADDR;
        *cs++ = request_seqno(rq);
    }
    *cs++ = MI_FLUSH_DW;
    *cs++ = 0;
    *cs++ = 0;
    return user_interrupt(rq, cs);
}

// ---------------------------------------------------------------------------
// Batch starts.

int gen6_emit_bb_start(vyra_request* rq, u64 offset, u32, u32 flags)
{
    // Only the low 32 bits of the offset reach the command, so the batch must lie below 4 GiB. The
    // length is ignored.
    return gen2_emit_pair(rq, MI_BATCH_BUFFER_START | (flags & VYRA_DISPATCH_SECURE ? 0 : MI_BATCH_NON_SECURE_I965),
                          static_cast<u32>(offset));
}

int hsw_emit_bb_start(vyra_request* rq, u64 offset, u32, u32 flags)
{
    // Haswell splits privilege and address space into two bits. A secure dispatch drops both, so
    // the batch runs privileged and is fetched through the global GTT.
    u32 unprivileged = MI_BATCH_PPGTT_HSW | MI_BATCH_NON_SECURE_HSW;
    return gen2_emit_pair(rq, MI_BATCH_BUFFER_START | (flags & VYRA_DISPATCH_SECURE ? 0 : unprivileged),
                          static_cast<u32>(offset));
}

// ---------------------------------------------------------------------------
// User interrupts: the ring's own mask, then the GT's (or, for Haswell's
// video enhancement engine, the power-management one).

void gen6_irq_enable(gt_engine* engine)
{
    // A set bit in the mask register blocks its interrupt, hence the inversion: enable bits 0x1
    // with keep bits 0x20 write 0xFFFFFFDE. The read after it posts the write.
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base),
                       ~(engine->irq_enable_mask | engine->irq_keep_mask));
    (void)intel_uncore_read(engine->uncore, RING_IMR(engine->mmio_base));
    // Opened last, once the ring's mask is known to have arrived, so that no interrupt passes the
    // GT's mask while the ring still holds it back.
    gen5_gt_enable_irq(engine->gt, engine->irq_enable_mask);
}

void gen6_irq_disable(gt_engine* engine)
{
    // The keep bits stay unmasked: they belong to interrupts that must go on working without
    // user-interrupt waiters.
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base), ~engine->irq_keep_mask);
    gen5_gt_disable_irq(engine->gt, engine->irq_enable_mask);
}

// Differs from gen6_irq_enable in the second mask, which is the power-management one, and in
// leaving irq_keep_mask out of the ring's mask.
void hsw_irq_enable_vecs(gt_engine* engine)
{
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base), ~engine->irq_enable_mask);
    (void)intel_uncore_read(engine->uncore, RING_IMR(engine->mmio_base));
    gt_pm_irq_unmask(engine->gt, engine->irq_enable_mask);
}

void hsw_irq_disable_vecs(gt_engine* engine)
{
    // With no keep bits on this engine, every source is masked at the ring.
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base), ~0u);
    gt_pm_irq_mask(engine->gt, engine->irq_enable_mask);
}

}  // namespace vmod
