// GPU reset: the hardware reset methods of every generation, resets of
// single engines and of the whole GT with the engines quiesced around them,
// the wedged state (every request then completes with -EIO) and the way out
// of it, the read lock that keeps a full reset away from GTT users, the
// entry of the hang detectors, and the verdict on the request and context
// that caused a hang.
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"

#include "drivers/gpu/drm/vyra/display/intel_display_reset.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sprintf.h>
#include <vantu/tasklet.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

#include <stdarg.h>

namespace vmod {

namespace {

constexpr u32 taint_code = 9;
constexpr u64 pci_wait_ns = 50'000'000;    // 50 ms
constexpr u32 pci_settle_us = 50;
constexpr u32 gdrst_wait_us = 2000;
constexpr u32 gdrst_settle_us = 50;
constexpr u32 handshake_wait_us = 700;
constexpr u32 sfc_lock_wait_us = 1000;
constexpr u32 ilk_wait_us = 5000;
constexpr u32 full_reset_retries = 3;
constexpr u32 watchdog_jiffies = 500;  // 5 s
constexpr u32 reason_size = 80;
// Ban rules: a context hanging twice within this long is banned; a client
// whose hangs come this close together gains more score.
constexpr unsigned long context_ban_window = 12000;  // 120 s
constexpr unsigned long client_hang_window = 6000;   // 60 s
constexpr u32 client_score_banned = 3;
constexpr u32 client_score_hang = 1;
constexpr u32 fw_all = FORCEWAKE_ALL;
constexpr unsigned long permanent_wedge = 1ul << GT_WEDGED_ON_INIT | 1ul << GT_WEDGED_ON_FINI;

using reset_fn = int (*)(vyra_gt* gt, u32 engine_mask, u32 retry);

// The engine and GT bits share the single word gt->reset.flags, so each helper changes its own bit
// with an atomic read-modify-write. The acquire and release orders let a bit serve as a lock: what
// one holder wrote before flag_clear is visible to the next one whose flag_test_and_set returns
// false.
bool flag_test(vyra_gt* gt, u32 bit) { return __atomic_load_n(&gt->reset.flags, __ATOMIC_ACQUIRE) & (1ul << bit); }
bool flag_test_and_set(vyra_gt* gt, u32 bit)
{
    return __atomic_fetch_or(&gt->reset.flags, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}
void flag_set(vyra_gt* gt, u32 bit) { __atomic_fetch_or(&gt->reset.flags, 1ul << bit, __ATOMIC_ACQ_REL); }
void flag_clear(vyra_gt* gt, u32 bit) { __atomic_fetch_and(&gt->reset.flags, ~(1ul << bit), __ATOMIC_ACQ_REL); }
// Each engine owns one bit above GT_RESET_ENGINE_FIRST, so the engine with id 2 uses
// GT_RESET_ENGINE_FIRST + 2. The bit is held while that engine is being reset.
u32 engine_bit(const gt_engine* engine) { return GT_RESET_ENGINE_FIRST + engine->id; }

bool uses_guc_submission(vyra_gt* gt) { return intel_uc_uses_guc_submission(&gt->microcontrollers); }

// ---------------------------------------------------------------------------
// The reset byte in configuration space (versions 3 and 4).

u8 gdrst_read(vyra_gt* gt)
{
    u8 v = 0;
    (void)pci_cfg_read_u8(gt->device->pdev, GMCH_GDRST, &v);
    return v;
}
void gdrst_write(vyra_gt* gt, u8 v) { (void)pci_cfg_write_u8(gt->device->pdev, GMCH_GDRST, v); }

// Busy-waits until (GDRST & mask) == value: 0 or -ETIMEDOUT.
int gdrst_wait(vyra_gt* gt, u8 mask, u8 value)
{
    u64 end = zuv_clock_ns() + pci_wait_ns;
    while ((gdrst_read(gt) & mask) != value) {
        if (zuv_clock_ns() > end)
            return -ETIMEDOUT;
        udelay_us(1);
    }
    return 0;
}

// The reset takes two steps here: raise the enable bit until the status bit answers, then clear
// the byte and wait for the status to drop.
int i9xx_gdrst_reset(vyra_gt* gt, u32, u32)
{
    gdrst_write(gt, GRDOM_RESET_ENABLE);
    udelay_us(pci_settle_us);
    int err = gdrst_wait(gt, GRDOM_RESET_STATUS, GRDOM_RESET_STATUS);
    // The byte is cleared even after a timeout, so the request does not stay asserted. The second
    // wait runs only if the first one worked, which keeps the first error.
    gdrst_write(gt, 0);
    udelay_us(pci_settle_us);
    if (!err)
        err = gdrst_wait(gt, GRDOM_RESET_STATUS, 0);
    return err;
}

// On these chips the enable bit falls by itself when the reset is done, so one write and one wait
// are enough and nothing has to be cleared afterwards.
int g33_gdrst_reset(vyra_gt* gt, u32, u32)
{
    gdrst_write(gt, GRDOM_RESET_ENABLE);
    return gdrst_wait(gt, GRDOM_RESET_ENABLE, 0);
}

int g4x_gdrst_reset(vyra_gt* gt, u32, u32)
{
    intel_uncore_unit* uc = gt->uncore;
    // Clock gating of the VCP unit stays off during both resets and is turned back on at the end,
    // on failure too. The read after each change flushes the posted write, so the setting has
    // reached the device before the next step.
    intel_uncore_rmw(uc, VDECCLK_GATE_D, 0, VCP_UNIT_CLOCK_GATE_DISABLE);
    (void)intel_uncore_read(uc, VDECCLK_GATE_D);
    // The media domain goes first and the render domain follows only if media succeeded. The final
    // write of 0 runs in both cases.
    gdrst_write(gt, GRDOM_MEDIA_RESET);
    int err = gdrst_wait(gt, GRDOM_RESET_ENABLE, 0);
    if (!err) {
        gdrst_write(gt, GRDOM_RENDER_RESET);
        err = gdrst_wait(gt, GRDOM_RESET_ENABLE, 0);
    }
    gdrst_write(gt, 0);
    intel_uncore_rmw(uc, VDECCLK_GATE_D, VCP_UNIT_CLOCK_GATE_DISABLE, 0);
    (void)intel_uncore_read(uc, VDECCLK_GATE_D);
    return err;
}

int ilk_gdsr_reset(vyra_gt* gt, u32, u32)
{
    intel_uncore_unit* uc = gt->uncore;
    // Same order of work as on G4x but through a memory-mapped register: reset one domain, wait up
    // to 5 ms for the enable bit to clear, then do the other. The closing write of 0 is made on
    // failure as well.
    intel_uncore_write_fw(uc, ILK_GDSR, ILK_GRDOM_RENDER_RESET);
    int err = intel_uncore_poll_reg_fw(uc, ILK_GDSR, ILK_GRDOM_RESET_ENABLE, 0, ilk_wait_us, 0, nullptr);
    if (!err) {
        intel_uncore_write_fw(uc, ILK_GDSR, ILK_GRDOM_MEDIA_RESET);
        err = intel_uncore_poll_reg_fw(uc, ILK_GDSR, ILK_GRDOM_RESET_ENABLE, 0, ilk_wait_us, 0, nullptr);
    }
    intel_uncore_write_fw(uc, ILK_GDSR, 0);
    return err;
}

// ---------------------------------------------------------------------------
// Reset domains (version 6 on).

int gen6_gdrst_pulse(vyra_gt* gt, u32 mask)
{
    // The hardware clears the written bits when the domains are reset, so the poll waits for all
    // bits of the mask to read 0. With 2000 us per pass, two passes take at most about 4 ms plus
    // the settle time, which is spent even after a timeout.
    intel_uncore_unit* uc = gt->uncore;
    int err = 0;
    // A second pass only after a first one that worked: some domains need
    // the bit written twice.
    for (u32 pass = 0; pass < 2 && !err; pass++) {
        intel_uncore_write_fw(uc, GEN6_GDRST, mask);
        err = intel_uncore_poll_reg_fw(uc, GEN6_GDRST, mask, 0, gdrst_wait_us, 0, nullptr);
    }
    udelay_us(gdrst_settle_us);
    return err;
}

// Turns an engine mask into a mask of reset domains by looking up each selected engine's id in the
// table. ALL_ENGINES is a special value that picks the full domain instead of the sum of the
// single ones, so a mask that merely lists every present engine gives a different result.
template <usize N>
u32 domain_mask(vyra_gt* gt, u32 engine_mask, const u32 (&table)[N])
{
    if (engine_mask == ALL_ENGINES)
        return GEN6_GRDOM_FULL;
    u32 mask = 0;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        if (engine->mask & engine_mask)
            mask |= table[id];
    return mask;
}

int gen6_domain_reset(vyra_gt* gt, u32 engine_mask, u32)
{
    // The pulse writes and polls GEN6_GDRST with the raw _fw accessors, so the lock is held around
    // the whole sequence to keep two resets from mixing their bits.
    irq_lock_guard uncore_lock;
    return gen6_gdrst_pulse(gt, domain_mask(gt, engine_mask, gen6_engine_reset_domain));
}

// The SFC lock of one engine taking part in a reset.
struct sfc_lock {
    gt_reset_reg lock = GEN11_VCS_SFC_FORCED_LOCK(0);
    u32 lock_bit = 0;
    gt_reset_reg ack = GEN11_VCS_SFC_LOCK_STATUS(0);
    u32 ack_bit = 0;
    gt_reset_reg usage = GEN11_VCS_SFC_LOCK_STATUS(0);
    u32 usage_bit = 0;
    u32 reset_bit = 0;
};

// Returns false for an engine without an SFC and leaves *out untouched. Two neighbouring decoders
// share one SFC, hence instance / 2: decoders 2 and 3 both map to SFC 1, the same one that video
// enhancement instance 1 maps to.
bool sfc_lock_of(vyra_gt* gt, gt_engine* engine, sfc_lock* out)
{
    u32 base = engine->mmio_base;
    if (engine->engine_class == VIDEO_DECODE_CLASS) {
        if (!(gt->gt_info.vdbox_sfc_mask & (1u << engine->instance)))
            return false;
        *out = {GEN11_VCS_SFC_FORCED_LOCK(base), GEN11_VCS_SFC_FORCED_LOCK_BIT, GEN11_VCS_SFC_LOCK_STATUS(base),
                GEN11_VCS_SFC_LOCK_ACK_BIT,     GEN11_VCS_SFC_LOCK_STATUS(base), GEN11_VCS_SFC_USAGE_BIT,
                GEN11_GRDOM_SFC(engine->instance / 2u)};
        return true;
    }
    if (engine->engine_class == VIDEO_ENHANCEMENT_CLASS) {
        *out = {GEN11_VECS_SFC_FORCED_LOCK(base), GEN11_VECS_SFC_FORCED_LOCK_BIT, GEN11_VECS_SFC_LOCK_ACK(base),
                GEN11_VECS_SFC_LOCK_ACK_BIT,     GEN11_VECS_SFC_USAGE(base),      GEN11_VECS_SFC_USAGE_BIT,
                GEN11_GRDOM_SFC(engine->instance)};
        return true;
    }
    return false;
}

// Locks the engine's SFC for the reset: its reset bit (0: leave the SFC
// alone), or a negative error; *unlock gets the engine whose lock to drop.
int gen11_lock_sfc(vyra_gt* gt, gt_engine* engine, gt_engine** unlock)
{
    intel_uncore_unit* uc = gt->uncore;
    sfc_lock l;
    if (!sfc_lock_of(gt, engine, &l))
        return 0;
    bool paired = false;
    if (!(intel_uncore_read_fw(uc, l.usage) & l.usage_bit)) {
        // Version 12: the decoder's HCP unit may use the SFC through the
        // paired video enhancement engine.
        gt_engine* vecs = nullptr;
        if (GRAPHICS_VER(gt->device) == 12 && engine->engine_class == VIDEO_DECODE_CLASS &&
            (intel_uncore_read_fw(uc, GEN12_HCP_SFC_LOCK_STATUS(engine->mmio_base)) & GEN12_HCP_SFC_USAGE_BIT))
            vecs = gt->engine_by_class[VIDEO_ENHANCEMENT_CLASS][engine->instance / 2u];
        if (!vecs)
            return 0;
        // From here on l describes the paired engine's registers, because the lock is taken
        // through that engine. The reset bit is kept from the decoder being reset.
        u32 reset_bit = l.reset_bit;
        if (!sfc_lock_of(gt, vecs, &l))
            return 0;
        l.reset_bit = reset_bit;
        paired = true;
        *unlock = vecs;
    } else {
        *unlock = engine;
    }
    intel_uncore_rmw(uc, l.lock, 0, l.lock_bit);
    int err = intel_uncore_poll_reg_fw(uc, l.ack, l.ack_bit, l.ack_bit, sfc_lock_wait_us, 0, nullptr);
    // Whether the SFC joins the reset depends on who was locked. Engine's own lock: in use means
    // reset it, not in use means leave it. Paired lock: not in use means reset it, in use means
    // leave it to the paired engine. This test comes before the error check, so a timeout matters
    // only when the SFC really has to be reset.
    bool in_use = intel_uncore_read_fw(uc, l.usage) & l.usage_bit;
    // The SFC was released meanwhile, or taken by the engine itself.
    if ((!paired && !in_use) || (paired && in_use))
        return 0;
    if (err)
        return err;
    return static_cast<int>(l.reset_bit);
}

void gen11_unlock_sfc(vyra_gt* gt, gt_engine* engine)
{
    sfc_lock l;
    if (sfc_lock_of(gt, engine, &l))
        intel_uncore_rmw(gt->uncore, l.lock, l.lock_bit, 0);
}

int gen11_domain_reset(vyra_gt* gt, u32 engine_mask, u32)
{
    // A full reset covers every domain, so no SFC lock is negotiated for it.
    if (engine_mask == ALL_ENGINES)
        return gen6_gdrst_pulse(gt, GEN6_GRDOM_FULL);

    u32 mask = 0;
    u32 unlock_mask = 0;
    int err = 0;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        if (!(engine->mask & engine_mask))
            continue;
        mask |= gen11_engine_reset_domain[id];
        gt_engine* unlock = nullptr;
        int sfc = gen11_lock_sfc(gt, engine, &unlock);
        // The owner of the lock is recorded before the error is looked at. The unlock loop at the
        // end then also releases the lock whose acknowledgement failed, along with those taken for
        // earlier engines.
        if (unlock)
            unlock_mask |= unlock->mask;
        if (sfc < 0) {
            err = sfc;
            break;
        }
        // Engines that share an SFC may return the same bit; or-ing them together resets that SFC
        // once. A return of 0 adds nothing.
        mask |= static_cast<u32>(sfc);
    }
    if (!err)
        err = gen6_gdrst_pulse(gt, mask);
    // The locks are dropped after the pulse, whether or not it worked and also when it was
    // skipped. Otherwise the SFC would stay tied to an engine.
    for_each_gt_engine(engine, gt, id)
        if (engine->mask & unlock_mask)
            gen11_unlock_sfc(gt, engine);
    return err;
}

// Asks one engine to get ready for its reset: 0 or -ETIMEDOUT.
int gen8_engine_reset_prepare(gt_engine* engine)
{
    intel_uncore_unit* uc = engine->uncore;
    gt_reset_reg reg = RING_RESET_CTL(engine->mmio_base);
    u32 ctl = intel_uncore_read_fw(uc, reg);
    u32 request, mask, ack;
    // With a catastrophic error pending, the error bit is the one written, and the wait is for it
    // to clear. Otherwise the engine is asked to stop and the wait is for READY_TO_RESET to rise.
    // An engine that is already ready needs neither.
    if (ctl & RESET_CTL_CAT_ERROR) {
        request = RESET_CTL_CAT_ERROR;
        mask = RESET_CTL_CAT_ERROR;
        ack = 0;
    } else if (!(ctl & RESET_CTL_READY_TO_RESET)) {
        request = RESET_CTL_REQUEST_RESET;
        mask = RESET_CTL_READY_TO_RESET;
        ack = RESET_CTL_READY_TO_RESET;
    } else {
        return 0;
    }
    // The register is a masked one: the upper half of the written word selects which lower bits
    // change, so the other control bits keep their values.
    intel_uncore_write_fw(uc, reg, masked_bit_enable(request));
    int err = intel_uncore_poll_reg_fw(uc, reg, mask, ack, handshake_wait_us, 0, nullptr);
    if (err)
        dev_print_err(engine->device->drm.dev,
                      "[drm] *ERROR* %s reset request timed out: {request: %08x, RESET_CTL: %08x}\n", engine->name,
                      request, intel_uncore_read_fw(uc, reg));
    return err;
}

// Runs the handshake with each selected engine, resets the domains with the method of the version,
// then withdraws the requests.
int gen8_handshake_reset(vyra_gt* gt, u32 engine_mask, u32 retry)
{
    irq_lock_guard uncore_lock;
    int err = 0;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        if (!(engine->mask & engine_mask))
            continue;
        int e = gen8_engine_reset_prepare(engine);
        // On the first attempt an engine that is not ready stops the reset with -ETIMEDOUT.
        // intel_gt_hw_reset_engines answers that code with another attempt for ALL_ENGINES, and
        // from retry 1 on the reset goes ahead without the engine's consent. A single-engine reset
        // gets one attempt, so it fails here instead of being forced.
        if (e && !retry) {
            err = e;
            goto withdraw;
        }
    }
    // On DG2 the engines are first reset through their own domains and the full reset comes after.
    // The first step is best effort, so its result is dropped. It passes the present engines, not
    // ALL_ENGINES, since the latter would select the full domain again.
    if (IS_PLATFORM(gt->device, INTEL_DG2) && engine_mask == ALL_ENGINES)
        (void)gen11_domain_reset(gt, gt->gt_info.present_engines, retry);
    err = GRAPHICS_VER(gt->device) >= 11 ? gen11_domain_reset(gt, engine_mask, retry)
                                         : gen6_gdrst_pulse(gt, domain_mask(gt, engine_mask, gen6_engine_reset_domain));
withdraw:
    // The request bit is cleared for every selected engine, including those the handshake loop did
    // not reach. An engine left with the request set would remain held for a reset that is over.
    for_each_gt_engine(engine, gt, id)
        if (engine->mask & engine_mask)
            intel_uncore_write_fw(engine->uncore, RING_RESET_CTL(engine->mmio_base),
                                  masked_bit_disable(RESET_CTL_REQUEST_RESET));
    return err;
}

// The tests run from new to old and the special platforms come before the general ver >= 3 case,
// which would otherwise catch G45, GM45, G33 and Pineview. A null result means the device has no
// reset method, and callers must check for it.
reset_fn intel_gt_pick_reset_method(vyra_device* dev)
{
    u32 ver = GRAPHICS_VER(dev);
    if (ver >= 8)
        return gen8_handshake_reset;
    if (ver >= 6)
        return gen6_domain_reset;
    if (ver == 5)
        return ilk_gdsr_reset;
    if (IS_PLATFORM(dev, INTEL_G45) || IS_PLATFORM(dev, INTEL_GM45))
        return g4x_gdrst_reset;
    if (IS_PLATFORM(dev, INTEL_G33) || IS_PLATFORM(dev, INTEL_PINEVIEW))
        return g33_gdrst_reset;
    if (ver >= 3)
        return i9xx_gdrst_reset;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Quiescing around a reset.

void engine_reset_prepare(gt_engine* engine)
{
    // Forcewake is held from here to engine_reset_finish, so registers stay reachable between the
    // two hooks. The two functions must be paired. They also nest: full_reset_locked may call
    // intel_gt_wedge_locked between its own quiesce and release, so reset_begin can run twice
    // before the first reset_end.
    intel_uncore_fw_get(engine->uncore, fw_all);
    if (engine->reset_begin)
        engine->reset_begin(engine);
}

void engine_reset_finish(gt_engine* engine)
{
    if (engine->reset_end)
        engine->reset_end(engine);
    intel_uncore_fw_put(engine->uncore, fw_all);
    // Requests may have completed or been cancelled while the engine was quiet, so the signaler is
    // queued to notice them.
    gt_signaler_queue(engine->breadcrumbs);
}

// Returns the mask of engines that were awake and now carry a wake reference. Sleeping engines are
// not woken, but they are prepared all the same. The mask must be handed to
// intel_gt_reset_release, which drops exactly those references.
u32 intel_gt_reset_quiesce(vyra_gt* gt)
{
    u32 awake = 0;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        if (intel_engine_wake_get_if_awake(engine))
            awake |= engine->mask;
        engine_reset_prepare(engine);
    }
    intel_uc_prepare_reset(&gt->microcontrollers);
    return awake;
}

void intel_gt_reset_release(vyra_gt* gt, u32 awake)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        engine_reset_finish(engine);
        if (awake & engine->mask)
            intel_engine_wake_put(engine);
    }
    intel_uc_finish_reset(&gt->microcontrollers);
}

// ---------------------------------------------------------------------------
// Wedging.

void wedged_request_submit(vyra_request* rq)
{
    vyra_request* marked = vyra_request_mark_eio(rq);
    if (!marked)
        return;
    (void)vyra_request_submit(marked);
    gt_signaler_queue(marked->engine->breadcrumbs);
    vyra_request_put(marked);
}

// Needs gt->reset.mutex. The order matters: stop the engines, swap the submit hooks, wait for
// running submitters, set the flag, and only then abort what is already queued.
void intel_gt_wedge_locked(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    u32 awake = intel_gt_reset_quiesce(gt);
    // The engines stop whatever the reset answers.
    if (!INTEL_INFO(dev)->gpu_reset_clobbers_display)
        (void)intel_gt_hw_reset_engines(gt, ALL_ENGINES);

    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        engine->request_submit = wedged_request_submit;
    // No submitter still runs the old hook.
    rcu_wait_for_readers();
    // Set after the hooks are swapped and the old submitters are gone. A request arriving later
    // takes the new hook, and one that came through the old hook is in the engine's queues for
    // reset_abort to find.
    flag_set(gt, GT_WEDGED);

    local_bh_disable();
    for_each_gt_engine(engine, gt, id)
        if (engine->reset_abort)
            engine->reset_abort(engine);
    intel_uc_cancel_all_requests(&gt->microcontrollers);
    local_bh_enable();
    intel_gt_reset_release(gt, awake);
}

// Waits for the last request of every active timeline.
void wait_active_timelines(vyra_gt* gt)
{
    for (;;) {
        dma_fence_base* fence = nullptr;
        {
            irq_lock_guard timelines;
            for (list_head* l = gt->active_timelines.next; l != &gt->active_timelines && !fence; l = l->next) {
                gt_timeline* tl = container_of(l, &gt_timeline::link);
                fence = vyra_active_fence_get(&tl->last_request);
            }
        }
        if (!fence)
            return;
        (void)dma_fence_wait_forever(fence, false);
        dma_fence_drop(fence);
    }
}

// Returns true if the GT is usable afterwards, which includes the case that it was not wedged at
// all. Needs gt->reset.mutex.
bool intel_gt_try_unwedge_locked(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    if (!intel_gt_is_wedged(gt))
        return true;
    if (gt->reset.flags & permanent_wedge)
        return false;

    // Requests accepted while wedged finish through wedged_request_submit. They must be done
    // before the real submit hooks return below, or a leftover could reach the hardware.
    wait_active_timelines(gt);
    // Where a reset would disturb the display, none is made, and recovery is allowed only without
    // logical ring contexts. Elsewhere the hardware must prove itself with a successful reset of
    // all engines.
    bool ok = INTEL_INFO(dev)->gpu_reset_clobbers_display ? !INTEL_INFO(dev)->has_logical_ring_contexts
                                                           : intel_gt_hw_reset_engines(gt, ALL_ENGINES) == 0;
    if (!ok) {
        vyra_ci_taint_notice(dev, taint_code);
        return false;
    }
    // The hooks are restored before the flag is cleared, so whoever sees an unwedged GT also finds
    // working submission.
    intel_engines_restore_submission(gt);
    flag_clear(gt, GT_WEDGED);
    return true;
}

// ---------------------------------------------------------------------------
// The wedge watchdog of a full reset.

struct intel_wedge_watchdog {
    delayed_work_item work;
    vyra_gt* gt;
    const char* name;
};

void wedge_watchdog_fire(work_item* work)
{
    intel_wedge_watchdog* w = container_of(to_delayed_work(work), &intel_wedge_watchdog::work);
    dev_print_err(w->gt->device->drm.dev, "[drm] *ERROR* %s timed out, cancelling all in-flight rendering.\n",
                  w->name);
    // Takes gt->reset.mutex unless the GT is already wedged, so the work may sleep behind a reset
    // that holds it.
    intel_gt_declare_wedged(w->gt);
}

void intel_gt_wedge_watchdog_arm(intel_wedge_watchdog* w, vyra_gt* gt, u32 jiffies, const char* name)
{
    w->gt = gt;
    w->name = name;
    delayed_work_setup(&w->work, wedge_watchdog_fire);
    (void)queue_delayed_work(WORK_CPU_ANY, system_wq, &w->work, jiffies);
}

void intel_gt_wedge_watchdog_disarm(intel_wedge_watchdog* w)
{
    (void)cancel_delayed_work_sync(&w->work);
    // The synchronous cancel has also waited for a handler in progress, so the fields are free to
    // change now.
    w->gt = nullptr;
}

// ---------------------------------------------------------------------------
// Resets.

int full_reset_hw(vyra_gt* gt)
{
    static constexpr u32 retry_sleep_ms[full_reset_retries] = {10, 20, 30};
    // One call plus three retries after 10, 20 and 30 ms. Each call may itself try three times on
    // timeouts, which gives up to 12 attempts and 60 ms of sleep. Unlike the inner loop, this one
    // repeats on any error.
    int err = intel_gt_hw_reset_engines(gt, ALL_ENGINES);
    for (u32 i = 0; err && i < full_reset_retries; i++) {
        msleep(retry_sleep_ms[i]);
        err = intel_gt_hw_reset_engines(gt, ALL_ENGINES);
    }
    if (!err)
        err = intel_ggtt_hw_enable(gt->device);
    return err;
}

// Stops at the first engine that fails to restart. The caller treats any error as a failed reset
// and wedges the GT.
int full_reset_restart(vyra_gt* gt)
{
    int err = intel_gt_init_hardware(gt);
    if (err) {
        dev_print_err(gt->device->drm.dev, "[drm] *ERROR* Failed to initialise HW following reset (%d)\n", err);
        return err;
    }
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        if ((err = intel_engine_restart(engine)))
            return err;
    return 0;
}

// Runs under gt->reset.mutex with the GT not wedged. Every way of failing, a disabled or
// unsupported reset included, ends in wedging, so callers get no result and have to look at the
// wedged state.
void full_reset_locked(vyra_gt* gt, u32 stalled_mask, const char* reason)
{
    vyra_device* dev = gt->device;
    bool clobbers_display = INTEL_INFO(dev)->gpu_reset_clobbers_display;
    if (reason)
        zuv_printk(KERN_NOTICE "[drm] Resetting chip for %s\n", reason);
    dev->gpu_error.full_reset_count++;
    u32 awake = intel_gt_reset_quiesce(gt);

    bool ok = false;
    if (!dev->params.reset) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GPU reset disabled\n");
    } else if (!intel_gt_pick_reset_method(dev)) {
        dev_print_err(dev->drm.dev, "[drm] *ERROR* GPU reset not supported\n");
    } else {
        // A reset that clobbers the display also hits its interrupt setup, so interrupts are
        // suspended before it and resumed on both outcomes.
        if (clobbers_display)
            intel_irq_suspend_all(dev);
        if (full_reset_hw(gt)) {
            dev_print_err(dev->drm.dev, "[drm] *ERROR* Failed to reset chip\n");
            // The display outlives a wedged GT and needs its interrupts.
            if (clobbers_display)
                intel_irq_resume_all(dev);
        } else {
            local_bh_disable();
            gt_engine* engine;
            u32 id;
            for_each_gt_engine(engine, gt, id) {
                // The second argument is nonzero just for engines in stalled_mask. With mask 0x2,
                // the engine with mask 0x2 is told it hung, while the one with mask 0x1 merely
                // gets its work replayed.
                if (engine->reset_replay)
                    engine->reset_replay(engine, engine->mask & stalled_mask);
                // The serial moves on because whatever state the engine had before the reset is
                // gone.
                engine->work_serial++;
            }
            local_bh_enable();
            intel_uc_reset_submission(&gt->microcontrollers, true);
            if (gt->ggtt)
                intel_ggtt_rewrite_fences(gt->ggtt);
            if (clobbers_display)
                intel_irq_resume_all(dev);
            intel_overlay_reset(dev);
            ok = full_reset_restart(gt) == 0;
        }
        if (!ok)
            vyra_ci_taint_notice(dev, taint_code);
    }
    if (!ok && !intel_gt_is_wedged(gt))
        intel_gt_wedge_locked(gt);
    intel_gt_reset_release(gt, awake);
}

// The caller must have bottom halves disabled, so nothing here may sleep. Returns 0 when the
// engine is reset or was asleep, and -ENODEV when the GuC owns submission and the driver cannot
// reset the engine itself.
int intel_engine_reset_in_bh(gt_engine* engine, const char* reason)
{
    vyra_gt* gt = engine->gt;
    if (uses_guc_submission(gt))
        return -ENODEV;
    // A sleeping engine has no work that could hang, so it counts as success and
    // reset_engines_one_by_one drops it from its mask.
    if (!intel_engine_wake_get_if_awake(engine))
        return 0;

    engine_reset_prepare(engine);
    if (reason)
        zuv_printk(KERN_NOTICE "[drm] Resetting %s for %s\n", engine->name, reason);
    engine->device->gpu_error.engine_reset_count[engine->user_class & 3]++;

    int err = intel_gt_hw_reset_engines(gt, engine->mask);
    if (!err) {
        // Passing true marks the engine as stalled: unlike in a full reset, this engine is the
        // reason for the reset.
        if (engine->reset_replay)
            engine->reset_replay(engine, true);
        engine->work_serial++;
        err = intel_engine_restart(engine);
    }
    // Undone on failure too, together with the prepare step and the wake reference, so that a
    // later full reset starts from a balanced state.
    intel_engine_unhalt_cs(engine);
    engine_reset_finish(engine);
    intel_engine_wake_put_async(engine);
    return err;
}

void reset_global(vyra_gt* gt, u32 engine_mask, const char* reason)
{
    vyra_device* dev = gt->device;
    intel_wedge_watchdog w;
    // Armed first, so the 5 seconds also cover the display preparation and the wait for readers,
    // either of which may depend on rendering that no longer moves. Wedging completes that
    // rendering with an error and lets them go on.
    intel_gt_wedge_watchdog_arm(&w, gt, watchdog_jiffies, "intel_gt_reset_global");
    intel_display_gpu_reset_prepare(dev);
    // Waits until the read sections already open on reset_srcu have ended.
    srcu_wait_grace_period(&gt->reset.reset_srcu);
    {
        mutex_guard reset_lock(&gt->reset.mutex);
        if (intel_gt_try_unwedge_locked(gt))
            full_reset_locked(gt, engine_mask, reason);
    }
    intel_display_gpu_reset_finish(dev);
    // Must stay outside the mutex scope above. The cancel waits for a running handler, and that
    // handler may be waiting for the same mutex, so disarming under it would deadlock.
    intel_gt_wedge_watchdog_disarm(&w);
}

// Resets the engines of the mask one by one: the mask of those still hung.
u32 reset_engines_one_by_one(vyra_gt* gt, u32 engine_mask, const char* reason)
{
    local_bh_disable();
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        if (!(engine->mask & engine_mask))
            continue;
        u32 bit = engine_bit(engine);
        // An engine whose bit is already taken is skipped and stays in the returned mask, so it
        // still counts as hung and leads on to a full reset.
        if (flag_test_and_set(gt, bit))
            continue;
        if (intel_engine_reset_in_bh(engine, reason) == 0)
            engine_mask &= ~engine->mask;
        flag_clear(gt, bit);
        // intel_gt_report_hang may be sleeping on this bit before its full reset; clearing it
        // without the wake-up would leave it asleep.
        bit_wake(&gt->reset.flags, static_cast<s32>(bit));
    }
    local_bh_enable();
    return engine_mask;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and method choice.

void intel_gt_reset_setup(vyra_gt* gt)
{
    static const char reset_key = 0;
    mutex_setup(&gt->reset.mutex, "&gt->reset.mutex", &reset_key);
    wait_queue_head_setup(&gt->reset.queue, "&gt->reset.queue", &reset_key);
    (void)srcu_domain_setup(&gt->reset.reset_srcu, "gt->reset.backoff_srcu", &reset_key);
    // No request may run before the first resume.
    flag_set(gt, GT_WEDGED);
}

void intel_gt_reset_teardown(vyra_gt* gt) { srcu_domain_cleanup(&gt->reset.reset_srcu); }

// Any nonzero reset parameter permits full resets, while resets of single engines need a value of
// 2 or more.
bool intel_gt_reset_supported(vyra_gt* gt)
{
    return gt->device->params.reset && intel_gt_pick_reset_method(gt->device);
}

bool intel_gt_engine_reset_supported(vyra_gt* gt)
{
    return gt->device->params.reset >= 2 && INTEL_INFO(gt->device)->has_reset_engine;
}

int intel_gt_hw_reset_engines(vyra_gt* gt, u32 engine_mask)
{
    reset_fn reset = intel_gt_pick_reset_method(gt->device);
    if (!reset)
        return -ENODEV;
    // A whole-GT reset may take a few tries.
    u32 tries = engine_mask == ALL_ENGINES ? 3 : 1;
    intel_uncore_fw_get(gt->uncore, fw_all);
    // Starting with -ETIMEDOUT lets the loop run its first attempt. Only a timeout is repeated;
    // success or any other error ends the loop. The retry number is passed on because
    // gen8_handshake_reset forces unready engines once it is above 0.
    int err = -ETIMEDOUT;
    for (u32 retry = 0; retry < tries && err == -ETIMEDOUT; retry++)
        err = reset(gt, engine_mask, retry);
    intel_uncore_fw_put(gt->uncore, fw_all);
    return err;
}

int intel_gt_reset_guc_domain(vyra_gt* gt)
{
    u32 bit = GRAPHICS_VER(gt->device) >= 11 ? GEN11_GRDOM_GUC : GEN9_GRDOM_GUC;
    intel_uncore_fw_get(gt->uncore, fw_all);
    int err;
    {
        irq_lock_guard uncore_lock;
        err = gen6_gdrst_pulse(gt, bit);
    }
    intel_uncore_fw_put(gt->uncore, fw_all);
    return err;
}

// ---------------------------------------------------------------------------
// Wedging and unwedging.

void intel_gt_declare_wedged(vyra_gt* gt)
{
    // A cheap check without the lock. It is repeated under the mutex, because another caller may
    // have wedged the GT while this one waited.
    if (intel_gt_is_wedged(gt))
        return;
    vyra_device* dev = gt->device;
    intel_wakeref_t rpm = intel_rpm_get_ref(&dev->runtime_pm);
    {
        mutex_guard reset_lock(&gt->reset.mutex);
        if (!intel_gt_is_wedged(gt))
            intel_gt_wedge_locked(gt);
    }
    (void)rpm;
    intel_rpm_put_ref(&dev->runtime_pm);
}

bool intel_gt_try_unwedge(vyra_gt* gt)
{
    mutex_guard reset_lock(&gt->reset.mutex);
    return intel_gt_try_unwedge_locked(gt);
}

void intel_gt_wedge_on_init(vyra_gt* gt)
{
    intel_gt_declare_wedged(gt);
    // intel_gt_declare_wedged does nothing if the GT is already wedged, as it is after set-up.
    // This extra bit makes the state permanent: intel_gt_try_unwedge_locked refuses as long as it
    // is set.
    flag_set(gt, GT_WEDGED_ON_INIT);
    vyra_ci_taint_notice(gt->device, taint_code);
}

void intel_gt_wedge_on_fini(vyra_gt* gt)
{
    intel_gt_declare_wedged(gt);
    flag_set(gt, GT_WEDGED_ON_FINI);
    (void)intel_gt_retire_requests_wait(gt, 0, nullptr);
}

// Returns 0 if usable, -EIO if wedged, and -EINTR if a signal ends the wait. A permanent wedge is
// reported at once; otherwise a running reset may still recover the GT, so the answer is taken
// after it finishes.
int intel_gt_wedged_status(vyra_gt* gt)
{
    if (!intel_gt_is_wedged(gt))
        return 0;
    if (gt->reset.flags & permanent_wedge)
        return -EIO;
    if (wait_event_interruptible(&gt->reset.queue, [gt] { return !flag_test(gt, GT_RESET_BACKOFF); }))
        return -EINTR;
    return intel_gt_is_wedged(gt) ? -EIO : 0;
}

int intel_gt_terminally_wedged(vyra_gt* gt) { return intel_gt_wedged_status(gt); }

// ---------------------------------------------------------------------------
// The read lock against full resets.

int intel_gt_reset_read_lock(vyra_gt* gt, int* srcu)
{
    if (wait_event_interruptible(&gt->reset.queue, [gt] { return !flag_test(gt, GT_RESET_BACKOFF); }))
        return -EINTR;
    *srcu = srcu_read_section_begin(&gt->reset.reset_srcu);
    return 0;
}

void intel_gt_reset_read_unlock(vyra_gt* gt, int srcu) { srcu_read_section_end(&gt->reset.reset_srcu, srcu); }

int intel_gt_reset_trylock(vyra_gt* gt, int* srcu) { return intel_gt_reset_read_lock(gt, srcu); }
void intel_gt_reset_unlock(vyra_gt* gt, int srcu) { intel_gt_reset_read_unlock(gt, srcu); }

// ---------------------------------------------------------------------------
// Resets.

void intel_gt_full_reset(vyra_gt* gt, u32 stalled_mask, const char* reason)
{
    mutex_guard reset_lock(&gt->reset.mutex);
    if (intel_gt_try_unwedge_locked(gt))
        full_reset_locked(gt, stalled_mask, reason);
}

// Wrapper for callers that run with bottom halves enabled. It does not take the engine's reset
// bit.
int intel_engine_reset_single(gt_engine* engine, const char* reason)
{
    local_bh_disable();
    int err = intel_engine_reset_in_bh(engine, reason);
    local_bh_enable();
    return err;
}

// Tries the smallest remedy first: reset the hung engines one at a time, then do a full reset for
// those left over. A null fmt gives a reset without a log message.
void intel_gt_report_hang(vyra_gt* gt, u32 engine_mask, u32 flags, const char* fmt, ...)
{
    vyra_device* dev = gt->device;
    char reason[reason_size];
    const char* msg = nullptr;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        str_vprintf_clamped(reason, sizeof(reason), fmt, args);
        va_end(args);
        msg = reason;
    }
    // Held to the end, as the device must stay powered for all register access below; every exit
    // therefore goes through the out label.
    intel_wakeref_t rpm = intel_rpm_get_ref(&dev->runtime_pm);
    (void)rpm;
    // Bits of absent engines would never be cleared by the per-engine resets and would force a
    // needless full reset.
    engine_mask &= gt->gt_info.present_engines;
    if (flags & VYRA_ERROR_CAPTURE)
        intel_gt_clear_error_regs(gt, engine_mask);

    if (!uses_guc_submission(gt) && intel_gt_engine_reset_supported(gt) && !intel_gt_is_wedged(gt))
        engine_mask = reset_engines_one_by_one(gt, engine_mask, msg);
    if (!engine_mask)
        goto out;

    if (flag_test_and_set(gt, GT_RESET_BACKOFF)) {
        // Another full reset runs: it covers this hang too.
        wait_event(&gt->reset.queue, [gt] { return !flag_test(gt, GT_RESET_BACKOFF); });
        goto out;
    }
    rcu_wait_for_readers();
    {
        gt_engine* engine;
        u32 id;
        // Waits for and takes every engine's bit, so resets of single engines that go through
        // reset_engines_one_by_one cannot overlap the full reset.
        for_each_gt_engine(engine, gt, id)
            (void)bit_wait_on_lock(&gt->reset.flags, static_cast<s32>(engine_bit(engine)), bit_wait_action,
                                   TASK_UNINTERRUPTIBLE);
    }
    reset_global(gt, engine_mask, msg);
    {
        gt_engine* engine;
        u32 id;
        // Released before the backoff flag, so the next full reset finds the engine bits free.
        for_each_gt_engine(engine, gt, id)
            flag_clear(gt, engine_bit(engine));
    }
    flag_clear(gt, GT_RESET_BACKOFF);
    // Wakes the waiters after the flag is clear, since each of them tests it again before going
    // on.
    wake_up_all(&gt->reset.queue);
out:
    intel_rpm_put_ref(&dev->runtime_pm);
}

// ---------------------------------------------------------------------------
// The verdict on a hung request.

bool vyra_gem_context_hang_verdict(vyra_gem_context_hang_stats* stats, unsigned long now)
{
    stats->guilty_count++;
    if (!(stats->user_flags & VYRA_CONTEXT_USER_BANNABLE))
        return false;
    zuv_printk(KERN_NOTICE "[drm] %s context reset due to GPU hang\n", stats->name);
    // Two timestamps are kept. After the shift, slot 0 holds the previous hang and slot 1 this
    // one; on the first hang slot 0 is 0, which means there was none.
    stats->hang_timestamp[0] = stats->hang_timestamp[1];
    stats->hang_timestamp[1] = now;
    unsigned long oldest = stats->hang_timestamp[0];
    // A context that is not recoverable is banned at its first hang. For others, hangs at jiffies
    // 50000 and 60000 lie 10000 apart, less than 12000, so the second bans. The signed difference
    // keeps the test right when jiffies wraps around.
    bool banned = !(stats->user_flags & VYRA_CONTEXT_USER_RECOVERABLE) ||
                  (oldest && static_cast<long>(now - oldest) < static_cast<long>(context_ban_window));
    if (banned)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "context %s: guilty %d, banned\n", stats->name,
                        static_cast<int>(stats->guilty_count));
    if (vyra_client_hang_stats* client = stats->client) {
        // The exchange stores this hang and fetches the client's previous one in a single step, so
        // hangs of two contexts cannot both read the same old value. A ban 5000 jiffies after the
        // client's last hang scores 3 + 1 = 4; after 10000 jiffies it scores 3.
        unsigned long prev = __atomic_exchange_n(&client->last_hang_jiffies, now, __ATOMIC_ACQ_REL);
        u32 score = banned ? client_score_banned : 0;
        if (prev && static_cast<long>(now - prev) < static_cast<long>(client_hang_window))
            score += client_score_hang;
        if (score) {
            client->ban_score += score;
            drm_debug_print(DRM_DBG_CAT_DRIVER, "client %s: gained %u ban score, now %u\n", client->name, score,
                            client->ban_score);
        }
    }
    return banned;
}

// Called for a request caught in a reset. An innocent one gets -EAGAIN and its context's active
// count grows; a guilty one gets -EIO, and its context may be banned.
void vyra_request_mark_reset(vyra_request* rq, bool guilty)
{
    // Keeps the GEM context's memory valid while its pointer is followed. It may already be on its
    // way out, so it is used only after vyra_gem_context_get_live has returned a reference.
    rcu_read_guard rcu;
    intel_context* ce = rq->context;
    vyra_gem_context* ctx = ce->gem_context;
    if (!guilty) {
        (void)vyra_request_set_error_once(rq, -EAGAIN);
        if (ctx && (ctx = vyra_gem_context_get_live(ctx))) {
            __atomic_fetch_add(&vyra_gem_context_hang_stats_of(ctx)->active_count, 1, __ATOMIC_ACQ_REL);
            vyra_gem_context_put(ctx);
        }
        return;
    }

    (void)vyra_request_set_error_once(rq, -EIO);
    // A guilty request that has not completed is skipped, so that replaying the engine does not
    // run the hanging commands again.
    if (!vyra_request_signaled(rq))
        vyra_request_skip(rq);

    bool banned;
    // A closed context is banned without a verdict, as nobody is left to use it. Without a live
    // GEM context there are no statistics to judge by, so an existing ban simply stands.
    if (intel_context_test_flag(ce, CONTEXT_CLOSED_BIT)) {
        banned = true;
    } else if (!ctx || !(ctx = vyra_gem_context_get_live(ctx))) {
        banned = intel_context_test_flag(ce, CONTEXT_BANNED);
    } else {
        banned = vyra_gem_context_hang_verdict(vyra_gem_context_hang_stats_of(ctx), zuv_jiffies);
        vyra_gem_context_put(ctx);
    }
    if (!banned)
        return;
    // The flag is set before the hook runs, so the backend already sees the context as banned.
    intel_context_set_flag(ce, CONTEXT_BANNED);
    if (ce->ops->ban)
        ce->ops->ban(ce, rq);
}

}  // namespace vmod
