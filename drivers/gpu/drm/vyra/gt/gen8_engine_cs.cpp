// Command emitters of graphics version 8 on: breadcrumbs, cache flushes (with
// the pre-parser and AUX invalidation of version 12) and batch starts.
#include "drivers/gpu/drm/vyra/gt/gen8_engine_cs.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>

namespace vmod {

namespace {

// Six dwords: header, flags, address, upper address, immediate data (two).
constexpr u32 pipe_control_dwords = 6;

// The result points just past the six dwords, so cs[-2] is the low dword of the immediate data.
// The breadcrumb writers rely on that to put their seqno in after the call. The upper address is
// always zero, so addresses have to fit in 32 bits.
u32* pipe_control(u32* cs, u32 flags, u32 address, u32 header_bits = 0)
{
    *cs++ = GFX_OP_PIPE_CONTROL(pipe_control_dwords) | header_bits;
    *cs++ = flags;
    *cs++ = address;
    *cs++ = 0;
    *cs++ = 0;
    *cs++ = 0;
    return cs;
}

// Kaby Lake before stepping C0 needs its invalidations fenced by a DC
// flush before and a stall after; an unknown stepping is taken as early.
bool kbl_needs_invalidate_fence(vyra_request* rq)
{
    vyra_device* dev = rq->engine->device;
    if (!IS_PLATFORM(dev, INTEL_KABYLAKE))
        return false;
    // Read from the device's runtime data, so the same platform can give different answers on
    // different steppings.
    u8 step = dev->__runtime.step.gt_step;
    vyra_warn_on(dev, step == STEP_NONE, "drm_WARN_ON(((&(rq->engine->vyra)->__runtime)->step.gt_step) == STEP_NONE)");
    return step < STEP_C0;
}

// Serves both MI_FLUSH_DW and MI_STORE_DWORD_IMM_GGTT, which here share one layout: header, low
// address, upper address, value. The caller picks the command through the header and puts any
// address flags into the address.
u32* post_sync_store(u32* cs, u32 header, u32 address, u32 value)
{
    *cs++ = header;
    *cs++ = address;
    *cs++ = 0;
    *cs++ = value;
    return cs;
}

// The forms differ only in the length of the semaphore wait; the version 12 breadcrumbs use b, the
// earlier ones a.
enum class tail_form { a, b };

// The end of every request: the user interrupt, arbitration back on, and
// unless the GuC submits, a busy-wait on the engine's preemption slot so
// that a preemption can stop the engine between requests.
u32* emit_tail(vyra_request* rq, u32* cs, tail_form form)
{
    gt_engine* engine = rq->engine;
    *cs++ = MI_USER_INTERRUPT;
    *cs++ = MI_ARB_ON_OFF | MI_ARB_ENABLE;
    // The tail is 4 dwords without the busy-wait and 10 with it, even either way. In form b the
    // longer wait also takes in the last dword of this block, which in form a is plain padding.
    if ((engine->flags & VYRA_ENGINE_HAS_SEMAPHORES) &&
        !intel_uc_uses_guc_submission(&engine->gt->microcontrollers)) {
        *cs++ = MI_ARB_CHECK;
        *cs++ = MI_SEMAPHORE_WAIT_GTT_POLL_EQ + (form == tail_form::b ? MI_SEMAPHORE_TOKEN_LENGTH : 0);
        *cs++ = 0;
        *cs++ = static_cast<u32>(vyra_vma_offset(engine->hw_status_page.vma)) + VYRA_GEM_HWS_PREEMPT_ADDR;
        *cs++ = 0;
        *cs++ = MI_NOOP;
    }
    // The request proper ends here. The two dwords below lie beyond rq->tail and within
    // rq->wa_tail, so they run only when the ring goes past the first mark.
    rq->tail = intel_ring_offset(rq, cs);
    *cs++ = MI_ARB_CHECK;
    *cs++ = MI_NOOP;
    rq->wa_tail = intel_ring_offset(rq, cs);
    return cs;
}

u32 flush_dw_header(vyra_request* rq, u32 mode)
{
    // Adding 1 to MI_FLUSH_DW lengthens the command to four dwords, since addresses take two from
    // version 8 on. Because of the index bit, flush_dw() can pass an offset into the status page
    // as its address.
    u32 cmd = (MI_FLUSH_DW + 1) | MI_FLUSH_DW_STORE_DWORD | MI_FLUSH_DW_STORE_INDEX;
    if (mode & EMIT_INVALIDATE) {
        cmd |= MI_FLUSH_DW_INVALIDATE_TLB;
        // Only video decode engines have the bitstream cache this bit invalidates.
        if (rq->engine->engine_class == VIDEO_DECODE_CLASS)
            cmd |= MI_FLUSH_DW_INVALIDATE_BSD;
    }
    return cmd;
}

// The zero written to the scratch offset has no meaning; the store is there to give the flush a
// post-sync operation.
u32* flush_dw(u32* cs, u32 header)
{
    *cs++ = header;
    *cs++ = LRC_PPHWSP_SCRATCH_ADDR;
    *cs++ = 0;
    *cs++ = 0;
    return cs;
}

// The AUX table invalidation register of an engine by id (0: none).
struct aux_register_row {
    u32 engine_id;
    u32 reg;
};
// The copy and render engines have no row: gen12_emit_flush_xcs masks BCS0 out before it looks
// anything up, and gen12_emit_flush_rcs names its register directly.
constexpr aux_register_row aux_registers[] = {
    {VCS0, 0x4218}, {VCS1, 0x4228}, {VCS2, 0x4298}, {VCS3, 0x42A8}, {VECS0, 0x4238}, {VECS1, 0x42B8},
};

// The result goes straight into a register load, so 0 must not reach the ring: callers ask only
// for engines that have a row.
u32 aux_invalidation_register(u32 engine_id)
{
    for (const aux_register_row& row : aux_registers)
        if (row.engine_id == engine_id)
            return row.reg;
    return 0;
}

constexpr u32 aux_invalidate = 1;

int emit_bb_start(vyra_request* rq, u64 offset, u32 flags, bool arbitration)
{
    // One dword of arbitration and three of batch start make 4; the preemptible form adds two more
    // after the batch.
    u32* cs = intel_ring_reserve_dwords(rq, arbitration ? 6 : 4);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // Arbitration stays on inside the batch only where it may be preempted.
    *cs++ = MI_ARB_ON_OFF | (arbitration ? MI_ARB_ENABLE : 0);
    *cs++ = MI_BATCH_BUFFER_START_GEN8 | (flags & VYRA_DISPATCH_SECURE ? 0 : MI_BATCH_PPGTT_HSW);
    *cs++ = static_cast<u32>(offset);
    *cs++ = static_cast<u32>(offset >> 32);
    // Switches arbitration off again when the batch returns, so the ring commands that follow are
    // not interrupted until emit_tail() turns it back on.
    if (arbitration) {
        *cs++ = MI_ARB_ON_OFF;
        *cs++ = MI_NOOP;
    }
    intel_ring_advance(rq, cs);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Breadcrumbs.

int gen8_emit_init_breadcrumb(vyra_request* rq)
{
    // Without an initial breadcrumb nothing is emitted, and both rq->infix and the fence flag stay
    // as they were.
    if (!rq->timeline->has_initial_breadcrumb)
        return 0;
    u32* cs = intel_ring_reserve_dwords(rq, 6);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // The payload starts: the slot reads seqno - 1 from here on.
    cs = post_sync_store(cs, MI_STORE_DWORD_IMM_GGTT, vyra_request_hwsp_address(rq),
                         static_cast<u32>(rq->fence.seqno) - 1);
    *cs++ = MI_NOOP;
    *cs++ = MI_ARB_CHECK;
    intel_ring_advance(rq, cs);
    // Marks where the payload begins, just past the breadcrumb. For seqno 10 the slot reads 9 from
    // here on and 10 once the final breadcrumb lands.
    rq->infix = intel_ring_offset(rq, cs);
    // Set only after the commands are in the ring, so a failed reservation leaves the flag clear.
    // The atomic OR preserves fence flags that others may be changing at the same moment.
    __atomic_fetch_or(&rq->fence.flags, 1u << VYRA_FENCE_FLAG_INITIAL_BREADCRUMB, __ATOMIC_ACQ_REL);
    return 0;
}

u32* gen8_emit_fini_breadcrumb_xcs(vyra_request* rq, u32* cs)
{
    // The seqno is written as the flush's post-sync store, so it appears after the engine's
    // earlier writes. No index bit is used: the address is the request's own slot in the global
    // GTT.
    cs = post_sync_store(cs, (MI_FLUSH_DW + 1) | MI_FLUSH_DW_STORE_DWORD,
                         vyra_request_hwsp_address(rq) | MI_FLUSH_DW_USE_GTT, static_cast<u32>(rq->fence.seqno));
    return emit_tail(rq, cs, tail_form::a);
}

u32* gen8_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs)
{
    // The caches are written back by a control of their own, without a post-sync write; the next
    // one stalls and then reports.
    cs = pipe_control(cs,
                      PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH |
                          PIPE_CONTROL_DC_FLUSH_ENABLE,
                      0);
    cs = pipe_control(cs,
                      PIPE_CONTROL_GLOBAL_GTT_IVB | PIPE_CONTROL_CS_STALL | PIPE_CONTROL_QW_WRITE |
                          PIPE_CONTROL_FLUSH_ENABLE,
                      vyra_request_hwsp_address(rq));
    // Replaces the zero that pipe_control() left in the low data dword. It has to happen before
    // emit_tail() moves the pointer on.
    cs[-2] = static_cast<u32>(rq->fence.seqno);
    return emit_tail(rq, cs, tail_form::a);
}

namespace {

// One pipe control flushing everything and writing the seqno.
u32* final_flush_rcs(vyra_request* rq, u32* cs, u32 flags, u32 header_bits)
{
    // The flags have to include a quadword write, or the seqno placed in the data dword below
    // would never be stored.
    cs = pipe_control(cs, flags, vyra_request_hwsp_address(rq), header_bits);
    cs[-2] = static_cast<u32>(rq->fence.seqno);
    return cs;
}

constexpr u32 gen11_final_flags = PIPE_CONTROL_CS_STALL | PIPE_CONTROL_TILE_CACHE_FLUSH |
                                  PIPE_CONTROL_GLOBAL_GTT_IVB | PIPE_CONTROL_FLUSH_ENABLE |
                                  PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH |
                                  PIPE_CONTROL_DC_FLUSH_ENABLE | PIPE_CONTROL_QW_WRITE;
// Version 12 adds the L3 flush and a depth stall, which turns 0x111050A1 into 0x191070A1.
constexpr u32 gen12_final_flags = gen11_final_flags | PIPE_CONTROL_L3_FLUSH | PIPE_CONTROL_DEPTH_STALL;
static_assert(gen11_final_flags == 0x111050A1);
static_assert(gen12_final_flags == 0x191070A1);

}  // namespace

u32* gen11_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs)
{
    cs = final_flush_rcs(rq, cs, gen11_final_flags, 0);
    return emit_tail(rq, cs, tail_form::a);
}

u32* gen12_emit_fini_breadcrumb_xcs(vyra_request* rq, u32* cs)
{
    // A flush without post-sync first: the store below must not pass it.
    *cs++ = MI_FLUSH_DW + 1;
    *cs++ = 0;
    *cs++ = 0;
    *cs++ = 0;
    cs = post_sync_store(cs, (MI_FLUSH_DW + 1) | MI_FLUSH_DW_STORE_DWORD,
                         vyra_request_hwsp_address(rq) | MI_FLUSH_DW_USE_GTT, static_cast<u32>(rq->fence.seqno));
    return emit_tail(rq, cs, tail_form::b);
}

u32* gen12_emit_fini_breadcrumb_rcs(vyra_request* rq, u32* cs)
{
    // The HDC pipeline flush is a bit of the header dword, not of the flags, so it travels as a
    // separate argument.
    cs = final_flush_rcs(rq, cs, gen12_final_flags, PIPE_CONTROL_HDC_PIPELINE_FLUSH);
    return emit_tail(rq, cs, tail_form::b);
}

// ---------------------------------------------------------------------------
// Batch starts.

int gen8_emit_bb_start(vyra_request* rq, u64 offset, u32, u32 flags)
{
    // A request marked as not preemptible keeps arbitration off for the whole batch, whichever
    // entry point the caller used.
    if (dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_NOPREEMPT))
        return gen8_emit_bb_start_noarb(rq, offset, 0, flags);
    return emit_bb_start(rq, offset, flags, true);
}

// Nothing after the batch restores arbitration in this form; the request's tail does.
int gen8_emit_bb_start_noarb(vyra_request* rq, u64 offset, u32, u32 flags)
{
    return emit_bb_start(rq, offset, flags, false);
}

// ---------------------------------------------------------------------------
// Flushes.

int gen8_emit_flush_xcs(vyra_request* rq, u32 mode)
{
    u32* cs = intel_ring_reserve_dwords(rq, 4);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // As on version 6, a mode without EMIT_INVALIDATE still emits the plain flush with its store.
    cs = flush_dw(cs, flush_dw_header(rq, mode));
    intel_ring_advance(rq, cs);
    return 0;
}

namespace {

constexpr u32 flush_flags_rcs = PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_FLUSH_ENABLE |
                                PIPE_CONTROL_DC_FLUSH_ENABLE | PIPE_CONTROL_DEPTH_CACHE_FLUSH;
// The store-index bit makes the address an offset into the status page, which is why the flush
// functions pass LRC_PPHWSP_SCRATCH_ADDR and not a GTT address.
constexpr u32 invalidate_flags_rcs =
    PIPE_CONTROL_TLB_INVALIDATE | PIPE_CONTROL_INSTRUCTION_CACHE_INVALIDATE |
    PIPE_CONTROL_TEXTURE_CACHE_INVALIDATE | PIPE_CONTROL_VF_CACHE_INVALIDATE | PIPE_CONTROL_CONST_CACHE_INVALIDATE |
    PIPE_CONTROL_STATE_CACHE_INVALIDATE | PIPE_CONTROL_QW_WRITE | PIPE_CONTROL_STORE_DATA_INDEX;
static_assert(flush_flags_rcs == 0x000010A1);
static_assert(invalidate_flags_rcs == 0x00244C1C);

}  // namespace

int gen8_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    bool invalidate = mode & EMIT_INVALIDATE;
    // Version 9 needs an empty pipe control ahead of one that invalidates the vertex-fetch cache.
    bool null_first = invalidate && GRAPHICS_VER(rq->engine->device) == 9;
    bool fenced = invalidate && kbl_needs_invalidate_fence(rq);
    // The stall is unconditional: a mode with neither bit set still emits one control that waits
    // for the pipeline.
    u32 flags = PIPE_CONTROL_CS_STALL;
    if (mode & EMIT_FLUSH)
        flags |= flush_flags_rcs;
    if (invalidate)
        flags |= invalidate_flags_rcs;

    // An early Kaby Lake is also version 9, so invalidating there takes 6 * (1 + 1 + 2) = 24
    // dwords. Other version 9 parts take 12, and version 8 or a pure flush takes 6.
    u32 len = pipe_control_dwords * (1 + (null_first ? 1 : 0) + (fenced ? 2 : 0));
    u32* cs = intel_ring_reserve_dwords(rq, len);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    if (null_first)
        cs = pipe_control(cs, 0, 0);
    if (fenced)
        cs = pipe_control(cs, PIPE_CONTROL_DC_FLUSH_ENABLE, 0);
    // The only control here that writes memory. The optional ones around it pass address 0, as
    // they have no post-sync operation to use it.
    cs = pipe_control(cs, flags, LRC_PPHWSP_SCRATCH_ADDR);
    if (fenced)
        cs = pipe_control(cs, PIPE_CONTROL_CS_STALL, 0);
    intel_ring_advance(rq, cs);
    return 0;
}

namespace {

// Differs from gen11_final_flags in one bit: the write goes to a status-page index instead of a
// global GTT address.
constexpr u32 gen11_flush_flags = PIPE_CONTROL_CS_STALL | PIPE_CONTROL_TILE_CACHE_FLUSH |
                                  PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH | PIPE_CONTROL_DEPTH_CACHE_FLUSH |
                                  PIPE_CONTROL_DC_FLUSH_ENABLE | PIPE_CONTROL_FLUSH_ENABLE |
                                  PIPE_CONTROL_QW_WRITE | PIPE_CONTROL_STORE_DATA_INDEX;
constexpr u32 gen11_invalidate_flags = invalidate_flags_rcs | PIPE_CONTROL_CS_STALL |
                                       PIPE_CONTROL_COMMAND_CACHE_INVALIDATE;
constexpr u32 gen12_flush_flags = gen11_flush_flags | PIPE_CONTROL_L3_FLUSH | PIPE_CONTROL_DEPTH_STALL;
static_assert(gen11_flush_flags == 0x103050A1);
static_assert(gen11_invalidate_flags == 0x20344C1C);
static_assert(gen12_flush_flags == 0x183070A1);

}  // namespace

int gen11_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    // Each requested mode gets its own control, so both together take 12 dwords. Unlike
    // gen8_emit_flush_rcs, a mode with neither bit emits nothing.
    u32 count = ((mode & EMIT_FLUSH) ? 1 : 0) + ((mode & EMIT_INVALIDATE) ? 1 : 0);
    if (!count)
        return 0;
    u32* cs = intel_ring_reserve_dwords(rq, pipe_control_dwords * count);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // Flushing comes first so that dirty data is written back before the invalidation makes later
    // reads fetch afresh.
    if (mode & EMIT_FLUSH)
        cs = pipe_control(cs, gen11_flush_flags, LRC_PPHWSP_SCRATCH_ADDR);
    if (mode & EMIT_INVALIDATE)
        cs = pipe_control(cs, gen11_invalidate_flags, LRC_PPHWSP_SCRATCH_ADDR);
    intel_ring_advance(rq, cs);
    return 0;
}

// The AUX table register of the render engine.
constexpr u32 gen12_gfx_ccs_aux_nv = 0x4208;

int gen12_emit_flush_rcs(vyra_request* rq, u32 mode)
{
    if (mode & EMIT_FLUSH) {
        u32* cs = intel_ring_reserve_dwords(rq, pipe_control_dwords);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        cs = pipe_control(cs, gen12_flush_flags, LRC_PPHWSP_SCRATCH_ADDR, PIPE_CONTROL_HDC_PIPELINE_FLUSH);
        intel_ring_advance(rq, cs);
    }
    if (mode & EMIT_INVALIDATE) {
        // One dword to stop the pre-parser, six of pipe control, three of register load, a no-op
        // and one to restart it: 12.
        u32* cs = intel_ring_reserve_dwords(rq, 12);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        // The pre-parser must not fetch past the invalidation.
        *cs++ = MI_PRE_PARSER_DISABLE;
        cs = pipe_control(cs, gen11_invalidate_flags, LRC_PPHWSP_SCRATCH_ADDR);
        *cs++ = MI_LOAD_REGISTER_IMM(1);
        *cs++ = gen12_gfx_ccs_aux_nv;
        *cs++ = aux_invalidate;
        *cs++ = MI_NOOP;
        *cs++ = MI_PRE_PARSER_ENABLE;
        intel_ring_advance(rq, cs);
    }
    return 0;
}

int gen12_emit_flush_xcs(vyra_request* rq, u32 mode)
{
    bool invalidate = mode & EMIT_INVALIDATE;
    gt_engine* engine = rq->engine;
    // Each bit position is an engine id, and a mask may hold several engines. BCS0 is removed
    // because it has no AUX register here; on that engine alone aux becomes 0 and the register
    // load is left out.
    u32 aux = invalidate ? engine->mask & ~(1u << BCS0) : 0;
    u32 aux_count = static_cast<u32>(__builtin_popcount(aux));
    // The parts mirror the writes below. Invalidating with VCS0 and VCS1 in the mask gives 4 + 2 +
    // (2 * 2 + 2) = 12; with BCS0 alone it gives 6, and a pure flush takes 4.
    u32 len = 4 + (invalidate ? 2 : 0) + (aux ? 2 * aux_count + 2 : 0);

    u32* cs = intel_ring_reserve_dwords(rq, len);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    if (invalidate)
        *cs++ = MI_PRE_PARSER_DISABLE;
    cs = flush_dw(cs, flush_dw_header(rq, mode));
    if (aux) {
        *cs++ = MI_LOAD_REGISTER_IMM(aux_count);
        // Visits the set bits from the lowest up, since bits & (bits - 1) clears the lowest one.
        // It emits exactly aux_count register and value pairs, as the load's header announced.
        for (u32 bits = aux; bits; bits &= bits - 1) {
            *cs++ = aux_invalidation_register(static_cast<u32>(__builtin_ctz(bits)));
            *cs++ = aux_invalidate;
        }
        *cs++ = MI_NOOP;
    }
    // Has to pair with the disable above under the same condition; otherwise the pre-parser would
    // stay off for the commands that follow.
    if (invalidate)
        *cs++ = MI_PRE_PARSER_ENABLE;
    intel_ring_advance(rq, cs);
    return 0;
}

// Picks the flush and the final breadcrumb as a pair, testing the newest version first. Version 11
// has its own forms only for render; its other engines use the version 8 pair.
gen8_emitters gen8_engine_emitters(bool render, u32 ver)
{
    if (render) {
        if (ver >= 12)
            return {gen12_emit_flush_rcs, gen12_emit_fini_breadcrumb_rcs};
        if (ver >= 11)
            return {gen11_emit_flush_rcs, gen11_emit_fini_breadcrumb_rcs};
        return {gen8_emit_flush_rcs, gen8_emit_fini_breadcrumb_rcs};
    }
    if (ver >= 12)
        return {gen12_emit_flush_xcs, gen12_emit_fini_breadcrumb_xcs};
    return {gen8_emit_flush_xcs, gen8_emit_fini_breadcrumb_xcs};
}

}  // namespace vmod
