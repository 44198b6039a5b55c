// The legacy ring back end (graphics versions 2 to 7): one ring per engine
// in the global GTT shared by every context, submission by the tail
// register, the render context image and the page directory switched
// inside the ring stream before each request, the residual-clearing batch
// between contexts on version 7, the engine's start, stop and reset hooks,
// and the context operations of this back end.
#include "drivers/gpu/drm/vyra/gt/gen2_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/gen6_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/gen6_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_submission_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Where the missing-case warning of the set-up says it comes from.
constexpr const char* ring_submission_label = "drivers/gpu/drm/vyra/gt/intel_ring_submission";
constexpr int missing_class_line = 1327;
constexpr int release_idle_line = 1048;

// Four pages; the control register takes the page count less one, so it is given 3.
constexpr u32 legacy_ring_size = 16 * 1024;
constexpr u32 legacy_seqno_offset = 0x100;  // of the engine's status page
constexpr u32 page_bytes = 4096;
// Extra room that ring_request_setup adds to the request's reservation while it emits its own
// commands.
constexpr u32 setup_reserve_bytes = 200;
constexpr u32 ring_start_timeout_us = 5000;
constexpr u32 tlb_flush_timeout_us = 2000;
constexpr u32 bsd_wake_timeout_us = 1000;
constexpr u64 clear_batch_pin_flags = PIN_USER | PIN_HIGH;

// MI_SET_CONTEXT and its flags.
constexpr u32 MI_SET_CONTEXT = 0x0c000000;
constexpr u32 MI_RESTORE_INHIBIT = 1u << 0;
constexpr u32 MI_FORCE_RESTORE = 1u << 1;
constexpr u32 MI_RESTORE_EXT_STATE_EN = 1u << 2;
constexpr u32 MI_SAVE_EXT_STATE_EN = 1u << 3;
constexpr u32 MI_MM_SPACE_GTT = 1u << 8;
constexpr u32 MI_SUSPEND_FLUSH = 0x05800000;
constexpr u32 MI_SUSPEND_FLUSH_EN = 1u << 0;
constexpr u32 MI_STORE_REGISTER_MEM_GGTT = 0x12400001;
// Used to enter the kernel context: its image is not loaded, as nothing in it is wanted.
constexpr u32 kernel_switch_flags = MI_MM_SPACE_GTT | MI_RESTORE_INHIBIT;
constexpr u32 saved_switch_flags = MI_MM_SPACE_GTT | MI_SAVE_EXT_STATE_EN | MI_RESTORE_EXT_STATE_EN;
// For a context whose image holds nothing valid yet: the restore is inhibited, but the state is
// saved when the ring switches away, so a later switch can load it.
constexpr u32 first_switch_flags = MI_MM_SPACE_GTT | MI_SAVE_EXT_STATE_EN | MI_RESTORE_INHIBIT;
static_assert(saved_switch_flags == 0x10c && first_switch_flags == 0x109);

u32 ver_of(const gt_engine* engine) { return GRAPHICS_VER(engine->device); }
intel_uncore_unit* uc_of(gt_engine* engine) { return engine->uncore; }
u32 ring_ggtt(const intel_ring* ring) { return static_cast<u32>(vyra_vma_offset(ring->vma)); }
int ptr_err(const void* p) { return static_cast<int>(PTR_ERR(p)); }
// Two steps: from the link to its scheduling node, then from the node to the request that embeds
// it.
vyra_request* rq_of_link(list_head* link) { return container_of(container_of(link, &vyra_sched_node::link), &vyra_request::sched); }

// The address space a context's requests run in: its own, or the alias of
// the global GTT when that is what it names. Null without one.
gpu_address_space* vm_alias(gpu_address_space* vm)
{
    // Callers take a null result as nothing to load, emit or pin, so a global GTT without an alias
    // needs no special case in them.
    if (vm && vm->is_ggtt) {
        gpu_ppgtt* alias = vyra_vm_to_ggtt(vm)->alias;
        return alias ? vyra_ppgtt_vm(alias) : nullptr;
    }
    return vm;
}

// ---------------------------------------------------------------------------
// Starting and stopping the ring.

bool ring_stop(gt_engine* engine)
{
    intel_uncore_unit* uc = uc_of(engine);
    u32 base = engine->mmio_base;
    // Head is moved up to tail first, so the ring looks empty before it is disabled; only then are
    // both offsets zeroed. The reads in between push the writes out to the device.
    intel_uncore_write(uc, RING_HEAD(base), intel_uncore_read(uc, RING_TAIL(base)));
    (void)intel_uncore_read(uc, RING_HEAD(base));
    intel_uncore_write(uc, RING_CTL(base), 0);
    (void)intel_uncore_read(uc, RING_CTL(base));
    intel_uncore_write(uc, RING_HEAD(base), 0);
    intel_uncore_write(uc, RING_TAIL(base), 0);
    // Just the address bits count, and they must read back as zero. ring_reset_begin calls this a
    // second time if they do not.
    return (intel_uncore_read(uc, RING_HEAD(base)) & HEAD_ADDR) == 0;
}

// Prints the registers beside the driver's own head, tail and start. first_ctl is the control
// value the caller saw when it gave up; the register is read again here and may differ by then.
void report_start_failure(gt_engine* engine, u32 first_ctl)
{
    intel_uncore_unit* uc = uc_of(engine);
    u32 base = engine->mmio_base;
    intel_ring* ring = engine->legacy_ring;
    dev_print_err(engine->device->drm.dev,
                  "[drm] *ERROR* %s initialization failed; ctl %08x (valid? %d) head %08x [%08x] tail %08x [%08x] "
                  "start %08x [expected %08x]\n",
                  engine->name, intel_uncore_read(uc, RING_CTL(base)), static_cast<int>(first_ctl & RING_VALID),
                  intel_uncore_read(uc, RING_HEAD(base)), ring->head, intel_uncore_read(uc, RING_TAIL(base)),
                  ring->tail, intel_uncore_read(uc, RING_START(base)), ring_ggtt(ring));
}

// The register that places the engine's status page on version 7.
vyra_reg gen7_hws_reg(const gt_engine* engine)
{
    switch (engine->id) {
    case BCS0:
        return BLT_HWS_PGA_GEN7;
    case VCS0:
        return BSD_HWS_PGA_GEN7;
    case VECS0:
        return VEBOX_HWS_PGA_GEN7;
    default:
        return RENDER_HWS_PGA_GEN7;
    }
}

void place_status_page(gt_engine* engine)
{
    intel_uncore_unit* uc = uc_of(engine);
    drm_vyra_gem_object* obj = engine->hw_status_page.vma->obj;
    // Such devices take the page's DMA address. The others take its GGTT offset, in a register
    // whose place depends on the version and, on version 7, on the engine.
    if (INTEL_INFO(engine->device)->hws_needs_physical) {
        intel_uncore_write(uc, HWS_PGA, vyra_gem_object_dma_address(obj, 0));
    } else {
        u32 ver = ver_of(engine);
        vyra_reg reg = RING_HWS_PGA(engine->mmio_base);
        if (ver == 7)
            reg = gen7_hws_reg(engine);
        else if (ver == 6)
            reg = RING_HWS_PGA_GEN6(engine->mmio_base);
        intel_uncore_write(uc, reg, static_cast<u32>(vyra_vma_offset(engine->hw_status_page.vma)));
        (void)intel_uncore_read(uc, reg);
    }
    // The render engine's user interrupt stays unmasked in the page: it
    // papers over interrupts lost around a reset.
    u32 mask = ~0u;
    if (engine->engine_class == RENDER_CLASS)
        mask = ver_of(engine) >= 6 ? ~GT_RENDER_USER_INTERRUPT : ~RING_IRQ_RENDER_GMCH;
    // A set bit masks its interrupt, so engines of the other classes write all ones here.
    intel_engine_write_hwsp_mask(engine, mask);
}

void load_page_directory(gt_engine* engine)
{
    // Without a page directory to load, the registers are left alone. On version 7 the engine's
    // mode register has to enable per-process translation as well.
    gpu_address_space* vm = vm_alias(engine->gt->kernel_vm);
    if (!vm)
        return;
    intel_uncore_unit* uc = uc_of(engine);
    u32 base = engine->mmio_base;
    intel_uncore_write(uc, RING_PP_DIR_DCLV(base), PP_DIR_DCLV_2G);
    intel_uncore_write(uc, RING_PP_DIR_BASE(base), gen6_ppgtt_pd_base(vm));
    if (ver_of(engine) >= 7)
        intel_uncore_write(uc, RING_MODE_GEN7(base), masked_bit_enable(GFX_PPGTT_ENABLE));
}

// Brings the engine up from a stopped ring: status page, TLB flush, ring start and page directory
// first, then the offsets, and the valid bit after them. After a reset, ring->head is where
// ring_reset_replay put it, so unfinished requests run again from there.
int ring_engine_resume(gt_engine* engine)
{
    intel_uncore_unit* uc = uc_of(engine);
    u32 base = engine->mmio_base;
    intel_ring* ring = engine->legacy_ring;
    u32 ver = ver_of(engine);

    // One processor: the interrupt handler is never in flight here.
    if (!ring_stop(engine)) {
        report_start_failure(engine, intel_uncore_read(uc, RING_CTL(base)));
        return -EIO;
    }
    place_status_page(engine);
    if (ver == 6 || ver == 7) {
        intel_uncore_write(uc, RING_INSTPM(base), masked_bit_enable(INSTPM_TLB_INVALIDATE | INSTPM_SYNC_FLUSH));
        (void)intel_uncore_poll_reg(uc, RING_INSTPM(base), INSTPM_SYNC_FLUSH, 0, tlb_flush_timeout_us, 0, nullptr);
    }
    gt_signaler_reset(engine->breadcrumbs);
    (void)intel_uncore_read(uc, RING_HEAD(base));

    // The start address is set while the ring is still disabled. The free space is recomputed with
    // it, because a reset may have moved head.
    intel_uncore_write(uc, RING_START(base), ring_ggtt(ring));
    (void)intel_ring_update_space(ring);
    load_page_directory(engine);

    // Both offsets get head, so the ring comes up empty and nothing executes until it is known to
    // be valid and STOP_RING is cleared.
    intel_uncore_write(uc, RING_HEAD(base), ring->head);
    intel_uncore_write(uc, RING_TAIL(base), ring->head);
    (void)intel_uncore_read(uc, RING_TAIL(base));
    // The field holds pages less one: 16384 / 4096 - 1 = 3.
    intel_uncore_write(uc, RING_CTL(base), field_prep(RING_NR_PAGES, ring->size / page_bytes - 1) | RING_VALID);
    u32 ctl = 0;
    if (intel_uncore_poll_reg(uc, RING_CTL(base), RING_VALID, RING_VALID, ring_start_timeout_us, 0, &ctl)) {
        report_start_failure(engine, ctl);
        return -EIO;
    }
    if (ver >= 3)
        intel_uncore_write(uc, RING_MI_MODE(base), masked_bit_disable(STOP_RING));
    // Requests between head and tail are still to run, and moving the tail now starts them. With
    // equal offsets there is nothing to replay.
    if (ring->tail != ring->head) {
        intel_uncore_write(uc, RING_TAIL(base), ring->tail);
        (void)intel_uncore_read(uc, RING_TAIL(base));
    }
    // Interrupts may have been lost while the engine was down.
    gt_signaler_queue(engine->breadcrumbs);
    return 0;
}

// Puts the seqnos of the timelines on the status page back to a known state, for when the page's
// contents can no longer be relied on, then scrubs the engine's pinned contexts.
void ring_engine_sanitize(gt_engine* engine)
{
    list_head* pos;
    for (pos = engine->hw_status_page.timelines.next; pos != &engine->hw_status_page.timelines; pos = pos->next)
        gt_timeline_reset_seqno(container_of(pos, &gt_timeline::engine_link));
    // The flush follows the loop so that values rewritten in the page leave the CPU cache as well.
    zuv_clflush_range(engine->hw_status_page.addr, page_bytes);
    intel_engine_scrub_pinned_contexts(engine);
}

// ---------------------------------------------------------------------------
// Submission.

void write_tail(vyra_request* rq)
{
    // The commands must be visible in memory before the tail write lets the engine fetch them.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    intel_ring* ring = rq->ring;
    // The software copy is kept because resume compares it with head to decide whether there is
    // work to restart.
    ring->tail = rq->tail;
    gt_engine* engine = rq->engine;
    intel_uncore_write(uc_of(engine), RING_TAIL(engine->mmio_base), ring->tail);
}

void ring_tail_submit(vyra_request* rq)
{
    // Queueing the request and moving the tail happen under one lock, so the order of the engine's
    // list matches the order of the tails and the tail does not step back to an older request.
    irq_lock_guard sched_lock;
    (void)vyra_request_submit_locked(rq);
    write_tail(rq);
}

// The version 6 video engine must leave its sleep state before its tail
// moves.
void gen6_bsd_tail_submit(vyra_request* rq)
{
    intel_uncore_unit* uc = uc_of(rq->engine);
    // Forcewake is held over the whole sequence, so the registers stay reachable from the first
    // write until sleep messages are allowed again.
    intel_uncore_fw_get(uc, FORCEWAKE_ALL);
    intel_uncore_write(uc, GEN6_BSD_SLEEP_PSMI_CONTROL, masked_bit_enable(GEN6_BSD_SLEEP_MSG_DISABLE));
    intel_uncore_write(uc, GEN6_BSD_RNCID, 0);
    intel_uncore_write(uc, GEN6_BSD_RNCID_UDW, 0);
    // A timeout is only logged: the tail is written regardless, as the request is about to be
    // queued and has no error path here.
    if (intel_uncore_poll_reg(uc, GEN6_BSD_SLEEP_PSMI_CONTROL, GEN6_BSD_SLEEP_INDICATOR, 0, bsd_wake_timeout_us, 0,
                              nullptr))
        dev_print_err(rq->engine->device->drm.dev, "[drm] *ERROR* timed out waiting for the BSD ring to wake up\n");
    ring_tail_submit(rq);
    intel_uncore_write(uc, GEN6_BSD_SLEEP_PSMI_CONTROL, masked_bit_disable(GEN6_BSD_SLEEP_MSG_DISABLE));
    intel_uncore_fw_put(uc, FORCEWAKE_ALL);
}

void ring_install_submit(gt_engine* engine) { engine->request_submit = ring_tail_submit; }
void gen6_bsd_install_submit(gt_engine* engine) { engine->request_submit = gen6_bsd_tail_submit; }

// Moves the request from the list it is on to the end of the engine's list. Replay, abort and ban
// walk that list and depend on its submission order.
void ring_track_request(vyra_request* rq)
{
    list_del(&rq->sched.link);
    list_add_tail(&rq->sched.link, &rq->engine->sched_engine->requests);
}

// Takes a request off the engine's list, leaving its link pointing at itself. The active flag is
// set under the lock, before the execute callbacks are run with the lock released.
void ring_untrack_request(vyra_request* rq)
{
    {
        irq_lock_guard sched_lock;
        list_del_init(&rq->sched.link);
        __atomic_fetch_or(&rq->fence.flags, 1u << VYRA_FENCE_FLAG_ACTIVE, __ATOMIC_ACQ_REL);
    }
    vyra_request_notify_execute_now(rq);
}

void ring_user_irq(gt_engine* engine, u16) { gt_signaler_queue(engine->breadcrumbs); }

// ---------------------------------------------------------------------------
// Switching contexts and address spaces inside the ring.

int ring_emit_mm_switch(vyra_request* rq, gpu_address_space* vm)
{
    if (!vm)
        return 0;
    gt_engine* engine = rq->engine;
    u32 base = engine->mmio_base;
    // Work already in the ring still uses the old page tables, so its writes are flushed out
    // before the directory changes.
    int err = engine->emit_cache_flush(rq, EMIT_FLUSH);
    if (err)
        return err;
    // Four commands of three dwords each: two loads for the directory, the store that reads the
    // base back, and the load that invalidates the TLB. The count must match, or
    // intel_ring_advance warns.
    u32* cs = intel_ring_reserve_dwords(rq, 12);
    if (IS_ERR(cs))
        return ptr_err(cs);
    *cs++ = MI_LOAD_REGISTER_IMM(1);
    *cs++ = vyra_reg_offset(RING_PP_DIR_DCLV(base));
    *cs++ = PP_DIR_DCLV_2G;
    *cs++ = MI_LOAD_REGISTER_IMM(1);
    *cs++ = vyra_reg_offset(RING_PP_DIR_BASE(base));
    *cs++ = gen6_ppgtt_pd_base(vm);
    // Stall until the load has landed.
    *cs++ = MI_STORE_REGISTER_MEM_GGTT;
    *cs++ = vyra_reg_offset(RING_PP_DIR_BASE(base));
    *cs++ = intel_gt_scratch_offset(engine->gt, GT_SCRATCH_DEFAULT);
    *cs++ = MI_LOAD_REGISTER_IMM(1);
    *cs++ = vyra_reg_offset(RING_INSTPM(base));
    *cs++ = masked_bit_enable(INSTPM_TLB_INVALIDATE);
    intel_ring_advance(rq, cs);
    // The flush and the invalidation after the load keep the commands that follow from using
    // translations or cached data of the previous space.
    err = engine->emit_cache_flush(rq, EMIT_FLUSH);
    if (err)
        return err;
    return engine->emit_cache_flush(rq, EMIT_INVALIDATE);
}

// The context must have an image; callers check state before they ask for a switch.
u32 context_image_address(const intel_context* ce) { return static_cast<u32>(vyra_vma_offset(ce->state)); }

// The other engines of a Haswell GT keep their sleep messages off while
// the render engine switches.
u32* load_sleep_messages(u32* cs, gt_engine* engine, u32 n, u32 value, u32* last)
{
    *cs++ = MI_LOAD_REGISTER_IMM(n);
    gt_engine* other;
    u32 id;
    // Writes one register and value pair per other engine, so n must equal the number of engines
    // less this one, or the command's length would not match its payload. last returns a register
    // the caller can read back.
    for_each_gt_engine(other, engine->gt, id) {
        if (other == engine)
            continue;
        *last = vyra_reg_offset(RING_PSMI_CTL(other->mmio_base));
        *cs++ = *last;
        *cs++ = value;
    }
    return cs;
}

// Emits the image switch with the workarounds of versions 5 and 7 around it. The length is worked
// out beforehand and must agree with each branch below.
int ring_emit_set_context(vyra_request* rq, intel_context* ce, u32 flags)
{
    gt_engine* engine = rq->engine;
    vyra_device* dev = engine->device;
    u32 ver = ver_of(engine);
    u32 n = IS_PLATFORM(dev, INTEL_HASWELL) ? engine->gt->gt_info.engine_count - 1u : 0u;
    // The force flag is an instruction to this function: it is stripped from the command's flags
    // and turned into an extra switch through the kernel context.
    bool force_restore = flags & MI_FORCE_RESTORE;
    flags &= ~MI_FORCE_RESTORE;

    // The base is no-op, switch, address, no-op. Version 7 adds 2 for arbitration off and on, and
    // with n other engines 4n + 6: two load headers, two sets of n pairs, and a four-dword
    // read-back. With n = 3 that makes 4 + 2 + 18 = 24.
    u32 len = 4;
    if (ver == 7)
        len += 2 + (n ? 4 * n + 6 : 0);
    else if (ver == 5)
        len += 2;
    if (force_restore)
        len += 2;
    u32* cs = intel_ring_reserve_dwords(rq, len);
    if (IS_ERR(cs))
        return ptr_err(cs);

    u32 last_reg = 0;
    // Arbitration stays off on version 7 from before the switch until the closing commands, so the
    // sequence is not interrupted halfway.
    if (ver == 7) {
        *cs++ = MI_ARB_ON_OFF;
        if (n)
            cs = load_sleep_messages(cs, engine, n, masked_bit_enable(GEN6_BSD_SLEEP_MSG_DISABLE), &last_reg);
    } else if (ver == 5) {
        *cs++ = MI_SUSPEND_FLUSH | MI_SUSPEND_FLUSH_EN;
    }
    if (force_restore) {
        // Switching away first makes the hardware really reload.
        *cs++ = MI_SET_CONTEXT;
        *cs++ = context_image_address(engine->kernel_context) | kernel_switch_flags;
    }
    *cs++ = MI_NOOP;
    *cs++ = MI_SET_CONTEXT;
    *cs++ = context_image_address(ce) | flags;
    *cs++ = MI_NOOP;
    if (ver == 7) {
        if (n) {
            cs = load_sleep_messages(cs, engine, n, masked_bit_disable(GEN6_BSD_SLEEP_MSG_DISABLE), &last_reg);
            // Reading one back delays the next switch until the loads landed.
            *cs++ = MI_STORE_REGISTER_MEM_GGTT;
            *cs++ = last_reg;
            *cs++ = intel_gt_scratch_offset(engine->gt, GT_SCRATCH_DEFAULT);
            *cs++ = MI_NOOP;
        }
        *cs++ = MI_ARB_ON_OFF | MI_ARB_ENABLE;
    } else if (ver == 5) {
        *cs++ = MI_SUSPEND_FLUSH;
    }
    intel_ring_advance(rq, cs);
    return 0;
}

// The GEM context's L3 remap tables, loaded for each slice it asks for.
int remap_l3(vyra_request* rq)
{
    intel_context* ce = rq->context;
    if (!ce->gem_context)
        return 0;
    // One bit per slice. A slice with its bit set but no table is skipped, since there is nothing
    // to load for it.
    u32 slices = vyra_gem_context_take_l3_remap(ce->gem_context);
    vyra_device* dev = rq->engine->device;
    for (u32 slice = 0; slice < 2; slice++) {
        const u32* table = dev->irq.l3_parity.remap_info[slice];
        if (!(slices & (1u << slice)) || !table)
            continue;
        // A header, a register and value pair per L3 register, and a no-op that makes the count
        // even.
        u32* cs = intel_ring_reserve_dwords(rq, GEN7_L3LOG_REGS * 2 + 2);
        if (IS_ERR(cs))
            return ptr_err(cs);
        *cs++ = MI_LOAD_REGISTER_IMM(GEN7_L3LOG_REGS);
        for (u32 i = 0; i < GEN7_L3LOG_REGS; i++) {
            *cs++ = vyra_reg_offset(GEN7_L3LOG(slice, i));
            *cs++ = table[i];
        }
        *cs++ = MI_NOOP;
        intel_ring_advance(rq, cs);
    }
    return 0;
}

// The context that ran the residual-clearing batch last.
intel_context* clear_batch_owner(gt_engine* engine)
{
    vyra_vma* batch = engine->wa_ctx.vma;
    return batch ? static_cast<intel_context*>(batch->owner) : nullptr;
}

// Clearing what the previous context left in the registers and the L3:
// the kernel context's space and image, then the clearing batch.
int emit_clear_residuals(vyra_request* rq)
{
    // The batch is bound in the kernel's address space, so that space is switched in first.
    // Running it under the kernel context also keeps its register changes out of the image of the
    // context about to run. The first error ends the chain.
    gt_engine* engine = rq->engine;
    intel_context* kernel = engine->kernel_context;
    int err = ring_emit_mm_switch(rq, vm_alias(kernel->vm));
    if (!err && kernel->state)
        err = ring_emit_set_context(rq, kernel, kernel_switch_flags);
    if (!err)
        err = engine->emit_batch_start(rq, vyra_vma_offset(engine->wa_ctx.vma), 0, 0);
    if (!err)
        err = engine->emit_cache_flush(rq, EMIT_FLUSH);
    if (!err)
        err = engine->emit_cache_flush(rq, EMIT_INVALIDATE);
    return err;
}

bool needs_residual_clear(const vyra_request* rq)
{
    gt_engine* engine = rq->engine;
    intel_context* ce = rq->context;
    // Clearing is due when a user context follows a different one. The kernel context needs none,
    // nor does the context that was cleared for last, so consecutive requests of one context pay
    // for it once.
    return engine->wa_ctx.vma && ce != engine->kernel_context && ce != clear_batch_owner(engine) &&
           vyra_mitigation_residuals_enabled();
}

void set_clear_batch_owner(gt_engine* engine, intel_context* ce)
{
    vyra_vma* batch = engine->wa_ctx.vma;
    auto* old = static_cast<intel_context*>(batch->owner);
    // The new reference is taken before the old one is dropped, so the context stays alive even if
    // both are the same.
    batch->owner = intel_context_get(ce);
    intel_context_put(old);
}

// Emits what must precede a request's own commands, in a fixed order: invalidate, clear residuals,
// switch the address space, switch the image, load the L3 tables. The clearing leaves the kernel's
// space and image active, so the request's own must come after it.
int ring_request_setup(vyra_request* rq)
{
    gt_engine* engine = rq->engine;
    intel_context* ce = rq->context;
    // Each reservation below now waits for 200 bytes more than the request's own reserve. The
    // amount is taken off again at the end, so the request's later commands can use that room.
    rq->reserved_space += setup_reserve_bytes;
    int err = engine->emit_cache_flush(rq, EMIT_INVALIDATE);
    if (err)
        return err;
    // Decided once and remembered, because the same answer is needed again after the commands are
    // emitted.
    bool cleared = needs_residual_clear(rq);
    if (cleared && (err = emit_clear_residuals(rq)))
        return err;
    if ((err = ring_emit_mm_switch(rq, vm_alias(ce->vm))))
        return err;
    if (ce->state) {
        // An image counts as valid once default contents were copied into it; before that the
        // hardware must not restore from it.
        u32 flags = intel_context_test_flag(ce, CONTEXT_VALID_BIT) ? saved_switch_flags : first_switch_flags;
        if ((err = ring_emit_set_context(rq, ce, flags)))
            return err;
    }
    if ((err = remap_l3(rq)))
        return err;
    // The owner changes only after everything was emitted. If a step above fails, the previous
    // owner stays and the next request of this context clears again.
    if (cleared)
        set_clear_batch_owner(engine, ce);
    rq->reserved_space -= setup_reserve_bytes;
    return 0;
}

// ---------------------------------------------------------------------------
// Context operations.

int ring_context_alloc_state(intel_context* ce)
{
    gt_engine* engine = ce->engine;
    vyra_device* dev = engine->device;
    // The context points at the engine's shared ring without taking a reference of its own, unlike
    // the timeline below.
    ce->ring = engine->legacy_ring;
    // Engines with no context size have no image. state is then not set, and the switch is skipped
    // for their requests.
    if (engine->context_size) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, engine->context_size);
        if (IS_ERR(obj))
            return ptr_err(obj);
        if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
            vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_L3_LLC);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &engine->gt->ggtt->vm, nullptr);
        if (IS_ERR(vma)) {
            vyra_gem_object_put(obj);
            return ptr_err(vma);
        }
        // The object's creation reference now belongs to the context through state;
        // ring_context_release puts it.
        ce->state = vma;
    }
    ce->timeline = gt_timeline_get(engine->legacy_timeline);
    return 0;
}

int ring_context_prepare(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr)
{
    gt_engine* engine = ce->engine;
    *vaddr = nullptr;
    // The default image is copied once, on the first pin after creation or after a reset of the
    // context, which clears the valid flag.
    if (engine->default_image && ce->state && !intel_context_test_flag(ce, CONTEXT_VALID_BIT)) {
        drm_vyra_gem_object* obj = ce->state->obj;
        void* map = vyra_gem_object_map_pinned(obj, MAP_WB);
        if (IS_ERR(map))
            return ptr_err(map);
        int err = shmem_copy_out(engine->default_image, 0, map, engine->context_size);
        // The flush and the unmap happen whether or not the copy worked. Only a good copy sets the
        // flag, so a failed one is tried again at the next pin.
        vyra_gem_object_flush_mapping(obj, 0, engine->context_size);
        vyra_gem_object_unpin_map(obj);
        if (err)
            return err;
        (void)intel_context_set_flag(ce, CONTEXT_VALID_BIT);
    }
    // The page directory has to be resident before a request loads its base;
    // ring_context_post_unbind releases this pin.
    gpu_address_space* vm = vm_alias(ce->vm);
    if (vm && !vm->is_ggtt)
        return gen6_ppgtt_pd_pin(vm, ww);
    return 0;
}

// The set-up pins the shared ring for the engine's lifetime and the pre-pin handles the page
// directory, which leaves nothing to do here.
int ring_context_bind(intel_context*, void*) { return 0; }
void ring_context_unbind(intel_context*) {}

void ring_context_post_unbind(intel_context* ce)
{
    gpu_address_space* vm = vm_alias(ce->vm);
    if (vm && !vm->is_ggtt)
        gen6_ppgtt_pd_unpin(vm);
}

void ring_context_ban_rest(intel_context* ce, vyra_request* rq)
{
    // A request that never became active has no place on the engine's list to continue from.
    if (!rq || !dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_ACTIVE))
        return;
    vyra_sched_engine* se = rq->engine->sched_engine;
    irq_lock_guard sched_lock;
    // Goes through what was submitted after rq. The ring is shared, so requests of other contexts
    // lie in between and are passed over. A request is skipped only if this call was the one to
    // set its error.
    for (list_head* pos = rq->sched.link.next; pos != &se->requests; pos = pos->next) {
        vyra_request* later = rq_of_link(pos);
        if (later->context == ce && vyra_request_set_error_once(later, -EIO))
            vyra_request_skip(later);
    }
}

void ring_context_reset_ring(intel_context* ce)
{
    // This is the engine's shared ring, so emptying it affects more than this context. With the
    // valid flag cleared, the next pin copies the default image again, or the next switch inhibits
    // the restore.
    intel_ring_reset(ce->ring, ce->ring->emit);
    __atomic_fetch_and(&ce->flags, ~(1ul << CONTEXT_VALID_BIT), __ATOMIC_ACQ_REL);
}

void ring_context_release(kref* ref)
{
    intel_context* ce = container_of(ref, &intel_context::ref);
    if (vyra_vma* state = ce->state) {
        // state is cleared before the put, so the code that finishes the context does not find a
        // binding whose object may be gone.
        ce->state = nullptr;
        vyra_gem_object_put(state->obj);
    }
    intel_context_fini(ce);
    intel_context_free(ce);
}

// As the execlists cancel: a forced pulse, a hang report when it fails.
void ring_cancel_request(intel_context* ce, vyra_request* rq) { execlist_cancel_request(ce, rq); }

// Ring contexts have no way to disable scheduling and no virtual engines, hence the null entries.
const context_ops ring_context_ops = {
    .flags = 0,
    .alloc = ring_context_alloc_state,
    .ban = ring_context_ban_rest,
    .pre_pin = ring_context_prepare,
    .pin = ring_context_bind,
    .unpin = ring_context_unbind,
    .post_unpin = ring_context_post_unbind,
    .cancel_request = ring_cancel_request,
    .enter = intel_context_enter_engine,
    .exit = intel_context_exit_engine,
    .sched_disable = nullptr,
    .reset = ring_context_reset_ring,
    .destroy = ring_context_release,
    .create_virtual = nullptr,
    .get_sibling = nullptr,
};

// ---------------------------------------------------------------------------
// Reset hooks.

void ring_reset_begin(gt_engine* engine)
{
    (void)intel_engine_halt_cs(engine);
    // A second try is made if head does not clear at once. If both fail, the registers are logged
    // and the reset carries on.
    if (ring_stop(engine) || ring_stop(engine))
        return;
    intel_uncore_unit* uc = uc_of(engine);
    u32 base = engine->mmio_base;
    dev_print_err(engine->device->drm.dev,
                  "[drm] *ERROR* failed to set %s head to zero ctl %08x head %08x tail %08x start %08x\n", engine->name,
                  intel_uncore_read(uc, RING_CTL(base)), intel_uncore_read(uc, RING_HEAD(base)),
                  intel_uncore_read(uc, RING_TAIL(base)), intel_uncore_read(uc, RING_START(base)));
}

void ring_reset_replay(gt_engine* engine, bool stalled)
{
    vyra_sched_engine* se = engine->sched_engine;
    intel_ring* ring = engine->legacy_ring;
    rcu_read_guard rcu;
    irq_lock_guard sched_lock;
    // Starting from tail means that, if every request has completed, head equals tail and resume
    // starts an empty ring.
    u32 head = ring->tail;
    for (list_head* pos = se->requests.next; pos != &se->requests; pos = pos->next) {
        vyra_request* rq = rq_of_link(pos);
        if (vyra_request_completed(rq))
            continue;
        // Only the first unfinished request is marked, as it is the one the engine had reached.
        // Those behind it follow in the ring and run again once resume moves the tail.
        vyra_request_mark_reset(rq, stalled);
        head = rq->head;
        break;
    }
    // The mask turns a request head equal to the ring size into 0: 16384 & 16383 = 0.
    ring->head = head & (ring->size - 1);
}

void ring_reset_abort(gt_engine* engine)
{
    vyra_sched_engine* se = engine->sched_engine;
    {
        irq_lock_guard sched_lock;
        list_head *pos, *n;
        // The next link is read in advance, because the put may drop the last reference to the
        // request.
        list_for_each_safe(pos, n, &se->requests)
        {
            if (vyra_request* marked = vyra_request_mark_eio(rq_of_link(pos)))
                vyra_request_put(marked);
        }
    }
    // The breadcrumbs are signalled after the lock is released, so that waiters learn of the
    // failed requests.
    gt_signaler_queue(engine->breadcrumbs);
}

void ring_reset_end(gt_engine*) {}

// ---------------------------------------------------------------------------
// Set-up and release.

void ring_backend_release(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    // An engine that is not idle only causes a warning; the release goes on. Version 2 is left out
    // of the check, as it is from the mode register write in resume.
    if (ver_of(engine) > 2 && !(intel_uncore_read(uc_of(engine), RING_MI_MODE(engine->mmio_base)) & MODE_IDLE))
        vyra_dev_warn(dev, ring_submission_label, release_idle_line, "%s\n",
                      "drm_WARN_ON(((&(dev_priv)->__info)->graphics_ver) > 2 && "
                     "(intel_uncore_read(((engine))->uncore, ((const vyra_reg_t){ .reg = (((engine)->mmio_base) + "
                     "0x9c) })) & (1 << 9)) == 0)");
    intel_engine_teardown_common(engine);
    // The kernel context's last unpin, just queued on the system queue,
    // unpins the ring it shares with every context of the engine.
    vyra_active_flush_deferred_retires();
    // Undoes create_clear_batch and the pin of pin_ring_objects: the owner's reference, the pin,
    // then the object.
    if (vyra_vma* batch = engine->wa_ctx.vma) {
        intel_context_put(static_cast<intel_context*>(batch->owner));
        batch->owner = nullptr;
        engine->wa_ctx.vma = nullptr;
        vyra_vma_unpin(batch);
        vyra_gem_object_put(batch->obj);
    }
    // The unpin releases the pin made at set-up and needs the ring's binding, so it must come
    // before the put that may free the ring.
    intel_ring_unpin(engine->legacy_ring);
    intel_ring_put(engine->legacy_ring);
    engine->legacy_ring = nullptr;
    gt_timeline_unpin(engine->legacy_timeline);
    gt_timeline_put(engine->legacy_timeline);
    engine->legacy_timeline = nullptr;
}

// One row describes how a class works from min_ver upwards, until a row with a higher min_ver for
// the same class takes over.
struct class_row {
    u8 engine_class;
    u8 min_ver;
    u32 enable_mask;
    int (*flush)(vyra_request* rq, u32 mode);
    u32* (*fini)(vyra_request* rq, u32* cs);  // null: the common one of the version
};
// First matching row wins: a class's newest versions first.
constexpr class_row class_rows[] = {
    {RENDER_CLASS, 7, RING_IRQ_RENDER, gen7_emit_flush_rcs, gen7_emit_breadcrumb_rcs},
    {RENDER_CLASS, 6, RING_IRQ_RENDER, gen6_emit_flush_rcs, gen6_emit_breadcrumb_rcs},
    {RENDER_CLASS, 5, RING_IRQ_RENDER, gen4_emit_flush_rcs, nullptr},
    {RENDER_CLASS, 4, RING_IRQ_RENDER_GMCH, gen4_emit_flush_rcs, nullptr},
    {RENDER_CLASS, 2, RING_IRQ_RENDER_GMCH, gen2_emit_flush, nullptr},
    {VIDEO_DECODE_CLASS, 7, RING_IRQ_BSD, gen6_emit_flush_vcs, gen7_emit_breadcrumb_xcs},
    {VIDEO_DECODE_CLASS, 6, RING_IRQ_BSD, gen6_emit_flush_vcs, gen6_emit_breadcrumb_xcs},
    {VIDEO_DECODE_CLASS, 5, RING_IRQ_BSD_ILK, gen4_emit_flush_vcs, nullptr},
    {VIDEO_DECODE_CLASS, 2, RING_IRQ_BSD_GMCH, gen4_emit_flush_vcs, nullptr},
    {VIDEO_ENHANCEMENT_CLASS, 7, RING_IRQ_VEBOX, gen6_emit_flush_xcs, gen7_emit_breadcrumb_xcs},
    {COPY_ENGINE_CLASS, 7, RING_IRQ_BLT, gen6_emit_flush_xcs, gen7_emit_breadcrumb_xcs},
    {COPY_ENGINE_CLASS, 6, RING_IRQ_BLT, gen6_emit_flush_xcs, gen6_emit_breadcrumb_xcs},
};

const class_row* class_row_of(const gt_engine* engine)
{
    // A version 5 render engine passes over the rows for 7 and 6 and takes the one for 5; a
    // version 4 video decoder ends at the row for 2. A copy engine below version 6 matches nothing
    // and gives null.
    for (const class_row& r : class_rows)
        if (r.engine_class == engine->engine_class && ver_of(engine) >= r.min_ver)
            return &r;
    return nullptr;
}

struct irq_pair {
    void (*unmask)(gt_engine* engine);
    void (*mask)(gt_engine* engine);
};

irq_pair irq_pair_of(const gt_engine* engine)
{
    u32 ver = ver_of(engine);
    // Tested ahead of the versions, since the version 6 check would otherwise catch this class
    // too.
    if (engine->engine_class == VIDEO_ENHANCEMENT_CLASS)
        return {hsw_irq_enable_vecs, hsw_irq_disable_vecs};
    if (ver >= 6)
        return {gen6_irq_enable, gen6_irq_disable};
    if (ver == 5)
        return {gen5_irq_enable, gen5_irq_disable};
    if (ver >= 3)
        return {gen3_irq_enable, gen3_irq_disable};
    return {gen2_irq_enable, gen2_irq_disable};
}

using bb_start_fn = int (*)(vyra_request* rq, u64 offset, u32 length, u32 flags);

bb_start_fn bb_start_of(const gt_engine* engine)
{
    vyra_device* dev = engine->device;
    u32 ver = ver_of(engine);
    // Haswell's render engine must be picked out first, or the version 6 check would claim it. In
    // the same way the I830 and I845G come before the version 3 routine, which serves the
    // remaining older devices.
    if (IS_PLATFORM(dev, INTEL_HASWELL) && engine->engine_class == RENDER_CLASS)
        return hsw_emit_bb_start;
    if (ver >= 6)
        return gen6_emit_bb_start;
    if (ver >= 4)
        return gen4_emit_bb_start;
    if (IS_PLATFORM(dev, INTEL_I830) || IS_PLATFORM(dev, INTEL_I845G))
        return i830_emit_bb_start;
    return gen3_emit_bb_start;
}

// Fills in the engine's operations from its version, class and platform. Nothing is allocated, so
// a failure here leaves nothing to undo.
int install_hooks(gt_engine* engine)
{
    u32 ver = ver_of(engine);
    engine->irq_service = ring_user_irq;
    irq_pair irq = irq_pair_of(engine);
    engine->irq_unmask = irq.unmask;
    engine->irq_mask = irq.mask;
    engine->restart = ring_engine_resume;
    engine->scrub = ring_engine_sanitize;
    engine->reset_begin = ring_reset_begin;
    engine->reset_replay = ring_reset_replay;
    engine->reset_abort = ring_reset_abort;
    engine->reset_end = ring_reset_end;
    engine->track_request = ring_track_request;
    engine->untrack_request = ring_untrack_request;
    engine->ctx_ops = &ring_context_ops;
    engine->request_setup = ring_request_setup;
    // A default for the version, replaced below when the class's row names its own routine.
    engine->emit_final_breadcrumb = ver == 5 ? gen5_emit_breadcrumb : gen3_emit_breadcrumb;
    engine->install_submission =
        ver == 6 && engine->engine_class == VIDEO_DECODE_CLASS ? gen6_bsd_install_submit : ring_install_submit;
    engine->emit_batch_start = bb_start_of(engine);

    const class_row* row = class_row_of(engine);
    if (!row) {
        zuv_warn(ring_submission_label, missing_class_line, 9, "Missing case (%s == %ld)\n", "engine->class",
                 static_cast<long>(engine->engine_class));
        return -ENODEV;
    }
    engine->irq_enable_mask = row->enable_mask;
    engine->irq_keep_mask = 0;
    // The parity interrupt is kept enabled regardless of waiters, on render engines that can
    // report L3 errors.
    if (engine->engine_class == RENDER_CLASS && INTEL_INFO(engine->device)->has_l3_dpf)
        engine->irq_keep_mask = GT_PARITY_ERROR;
    engine->emit_cache_flush = row->flush;
    if (row->fini)
        engine->emit_final_breadcrumb = row->fini;
    return 0;
}

// The version 7 render engine's residual-clearing batch: its size, and an
// object and binding for it with a context to name its last user. 0 when
// the engine has none.
int create_clear_batch(gt_engine* engine, vyra_vma** out)
{
    *out = nullptr;
    if (ver_of(engine) != 7 || engine->engine_class != RENDER_CLASS)
        return 0;
    // With no binding given, the call returns just the batch's size; pin_ring_objects calls it
    // again to write the commands. Zero means no batch is needed and a negative value is an error,
    // and both go back to the caller with no batch set.
    int size = gen7_setup_clear_gpr_bb(engine, nullptr);
    if (size <= 0)
        return size;
    drm_vyra_gem_object* obj =
        vyra_gem_object_new_internal(engine->device, (static_cast<u32>(size) + page_bytes - 1) & ~(page_bytes - 1));
    if (IS_ERR(obj))
        return ptr_err(obj);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, engine->gt->kernel_vm, nullptr);
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        return ptr_err(vma);
    }
    // A fresh context stands as the first owner. No request runs in it, so the first user context
    // differs from it and gets the clearing.
    intel_context* ce = intel_context_new(engine);
    if (IS_ERR(ce)) {
        vyra_gem_object_put(obj);
        return ptr_err(ce);
    }
    vma->owner = ce;
    *out = vma;
    return 0;
}

// Undoes create_clear_batch for a batch that is not pinned; null is accepted because most engines
// have none.
void drop_clear_batch(vyra_vma* batch)
{
    if (!batch)
        return;
    intel_context_put(static_cast<intel_context*>(batch->owner));
    batch->owner = nullptr;
    vyra_gem_object_put(batch->obj);
}

// Pins the timeline, the ring and the batch binding in one locking pass.
int pin_ring_objects(gt_engine* engine, gt_timeline* tl, intel_ring* ring, vyra_vma* batch)
{
    vyra_gem_ww_ctx ww;
    // These survive a retry. Backing off drops the locks but not the pins, so a second pass pins
    // only what is still missing.
    bool tl_pinned = false, ring_pinned = false, batch_pinned = false;
    int err;
    vyra_gem_ww_begin(&ww, false);
retry:
    // All objects are locked before the first is pinned, and each step runs only if the ones
    // before it succeeded.
    err = vyra_gem_object_lock(gt_timeline_hwsp_object(tl), &ww);
    if (!err && batch)
        err = vyra_gem_object_lock(batch->obj, &ww);
    if (!err && ring->vma)
        err = vyra_gem_object_lock(ring->vma->obj, &ww);
    if (!err && !tl_pinned)
        tl_pinned = !(err = gt_timeline_pin(tl, &ww));
    if (!err && !ring_pinned)
        ring_pinned = !(err = intel_ring_pin(ring, &ww));
    if (!err && batch && !batch_pinned)
        batch_pinned = !(err = vyra_vma_bind_and_pin(batch, &ww, 0, 0, clear_batch_pin_flags));
    // Another holder has one of the locks: wait for the contended one, then take them all again
    // from the start.
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    // The batch is written with its object unlocked: the writer locks it.
    if (!err && batch)
        err = gen7_setup_clear_gpr_bb(engine, batch);
    // Also reached when writing the batch failed with everything pinned. The flags say which pins
    // exist, and they are released in reverse order.
    if (err) {
        if (batch_pinned)
            vyra_vma_unpin(batch);
        if (ring_pinned)
            intel_ring_unpin(ring);
        if (tl_pinned)
            gt_timeline_unpin(tl);
    }
    return err;
}

}  // namespace

// Builds the timeline, ring and clearing batch in local variables, pins them, and hands them to
// the engine only when all of it worked. The engine therefore has no half-built ring and no
// release hook after a failure.
int ring_backend_setup(gt_engine* engine)
{
    // A failure is undone here; the engine's common clean-up is the
    // caller's.
    int err = install_hooks(engine);
    if (err)
        return err;

    vyra_vma* batch = nullptr;
    intel_ring* ring = nullptr;
    gt_timeline* tl = gt_timeline_create_from_engine(engine, legacy_seqno_offset);
    if (IS_ERR(tl))
        return ptr_err(tl);
    ring = intel_engine_create_ring(engine, legacy_ring_size);
    if (IS_ERR(ring)) {
        err = ptr_err(ring);
        ring = nullptr;
        goto err_timeline;
    }
    err = create_clear_batch(engine, &batch);
    if (err)
        goto err_ring;
    // On failure this has already released its own pins, so the labels below only drop references.
    err = pin_ring_objects(engine, tl, ring, batch);
    if (err)
        goto err_batch;

    engine->legacy_timeline = tl;
    engine->legacy_ring = ring;
    engine->wa_ctx.vma = batch;
    engine->backend_release = ring_backend_release;
    return 0;

// Each label undoes one step and falls through to the earlier ones, so a failure enters at the
// last step that succeeded.
err_batch:
    drop_clear_batch(batch);
err_ring:
    intel_ring_put(ring);
err_timeline:
    {
        // The timeline is linked into the status page's list, which ring_engine_sanitize walks, so
        // it must be unlinked before the put may free it.
        mutex_guard space(vyra_vma_vm_mutex(engine->hw_status_page.vma));
        list_del(&tl->engine_link);
    }
    gt_timeline_put(tl);
    return err;
}

}  // namespace vmod
