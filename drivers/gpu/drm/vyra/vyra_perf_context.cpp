// The OA state of render context images (graphics version 8 on): the OA
// context control, the flex EU counters and the slice configuration are
// rewritten in every pinned render context when a metric set changes, and
// put into each new image; on version 12 the filter context's render OA
// counters are switched as well.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_perf_regs.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// The image's register state starts one page into its object.
constexpr u32 LRC_STATE_OFFSET = 4096;
constexpr u32 FLEX_REGS = 7;
// Slot 0 is the slice configuration, slot 1 the OA context control, and slots 2 to 8 the flex
// counters: nine writes in all.
constexpr u32 GEN8_CTX_WRITES = 2 + FLEX_REGS;

}  // namespace

// A null configuration gives 0 for every register. The disable paths rely on this to clear the
// flex counters, by passing null through vyra_oa_set_all_context_images.
u32 vyra_oa_flex_value(const vyra_oa_config* config, u32 reg)
{
    if (!config)
        return 0;
    for (u32 i = 0; i < config->flex_regs_len; i++)
        if (config->flex_regs[i].addr == reg)
            return config->flex_regs[i].value;
    return 0;
}

// The exponent goes in even when periodic is false; without the enable bit next to it the timer
// does not run. The resume bit is set in both cases.
u32 vyra_oa_ctx_control_value(bool periodic, int exponent)
{
    return (static_cast<u32>(exponent) << GEN8_OA_TIMER_PERIOD_SHIFT) | (periodic ? GEN8_OA_TIMER_ENABLE : 0) |
           GEN8_OA_COUNTER_RESUME;
}

// The image in memory is rewritten by the GPU, with stores in a request on the engine's kernel
// context, so ce itself does not run. The caller must keep ce pinned, since the address of its
// state is written into the commands.
int vyra_oa_patch_context_image(intel_context* ce, const vyra_oa_ctx_write* writes, u32 count)
{
    gt_engine* engine = ce->engine;
    intel_engine_wake_get(engine);
    vyra_request* rq = vyra_request_new_on_context(engine->kernel_context);
    intel_engine_wake_put(engine);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    // After the context's last request, so that the GPU does not save the
    // old values over the new ones.
    int err = intel_context_prepare_remote_request(ce, rq);
    // Four dwords per write: command, address, upper address (0) and value. After an earlier error
    // cs is null, which IS_ERR does not take for an error, so the first error code is kept.
    u32* cs = err ? nullptr : intel_ring_reserve_dwords(rq, 4 * count);
    if (IS_ERR(cs))
        err = static_cast<int>(PTR_ERR(cs));
    if (!err) {
        // Indexes count dwords from the start of the register state: index 5 is written at the
        // state's offset + 4096 + 20.
        u32 image = static_cast<u32>(vyra_vma_offset(ce->state)) + LRC_STATE_OFFSET;
        for (u32 i = 0; i < count; i++) {
            *cs++ = MI_STORE_DWORD_IMM_GGTT;
            *cs++ = image + 4 * writes[i].index;
            *cs++ = 0;
            *cs++ = writes[i].value;
        }
        intel_ring_advance(rq, cs);
    }
    // Reached on failure as well, because a request once created has to be finished; it then
    // carries no stores.
    vyra_request_finish_and_queue(rq);
    return err;
}

// Unlike vyra_oa_patch_context_image, this runs on ce itself: the registers are loaded while the
// context is live and are saved into its image when it is switched out. It therefore uses the reg
// of each write, not its index.
int vyra_oa_load_regs_on_context(intel_context* ce, const vyra_oa_ctx_write* writes, u32 count,
                                 vyra_auto_active* active)
{
    intel_engine_wake_get(ce->engine);
    vyra_request* rq = vyra_request_new_on_context(ce);
    intel_engine_wake_put(ce->engine);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    int err = 0;
    // A null tracker or an error pointer means that nobody tracks this request.
    if (active && !IS_ERR(active))
        err = vyra_active_track_fence(&active->base, rq->timeline->fence_context, &rq->fence);
    // One header, a pair per register and a closing no-op that keeps the length even: nine writes
    // take 20 dwords.
    u32* cs = err ? nullptr : intel_ring_reserve_dwords(rq, 2 * count + 2);
    if (IS_ERR(cs))
        err = static_cast<int>(PTR_ERR(cs));
    if (!err) {
        *cs++ = MI_LOAD_REGISTER_IMM(count);
        for (u32 i = 0; i < count; i++) {
            *cs++ = writes[i].reg;
            *cs++ = writes[i].value;
        }
        *cs++ = MI_NOOP;
        intel_ring_advance(rq, cs);
    }
    vyra_request_finish_and_queue(rq);
    return err;
}

namespace {

// A pin only on a context that is pinned already: the walk never makes a
// context resident.
bool pin_if_pinned(intel_context* ce)
{
    // The test and the increment share one section, so the last pin cannot be dropped between
    // them.
    irq_lock_guard section;
    if (ce->pin_count <= 0)
        return false;
    ce->pin_count++;
    return true;
}

// Slot 0 of writes is overwritten for each context, so callers must keep it for the slice
// configuration. The other slots go out as they came.
int patch_gem_context(vyra_perf_unit* perf, vyra_gem_context* ctx, vyra_oa_ctx_write* writes, u32 count)
{
    int err = 0;
    gem_engine_set* set = vyra_gem_context_engines_get(ctx);
    gem_engines_iter it = {0, set};
    while (intel_context* ce = vyra_gem_engines_next_context(&it)) {
        if (ce->engine->engine_class != RENDER_CLASS || !pin_if_pinned(ce))
            continue;
        // The slice configuration belongs to the context and its engine, so it cannot be worked
        // out once for the whole walk.
        writes[0].value = intel_sseu_rpcs_value(ce->engine->gt, &ce->sseu);
        err = vyra_oa_patch_context_image(ce, writes, count);
        // The pin goes on both outcomes, before err is looked at; the engine set is likewise put
        // after the loop on both.
        intel_context_unpin(ce);
        if (err)
            break;
    }
    if (set)
        vyra_gem_context_engines_put(set);
    (void)perf;
    return err;
}

}  // namespace

// Works in two halves: contexts of clients are patched in memory, kernel contexts load the
// registers themselves. A kernel context cannot use the first way, as it is the one that runs the
// patching request and would save its old values over the new ones when switched out. The walk
// stops at the first error, and contexts visited before it keep the new values. The tracker sees
// only the requests of the second half.
int vyra_oa_walk_render_contexts(vyra_perf_unit* perf, vyra_oa_ctx_write* writes, u32 count,
                                 vyra_auto_active* active)
{
    vyra_device* dev = perf->device;
    // Each context is held by a reference while it is patched; the list is
    // stepped from it to the next live one before that reference goes.
    vyra_gem_context* ctx = vyra_gem_context_next_live(dev, nullptr);
    while (ctx) {
        int err = patch_gem_context(perf, ctx, writes, count);
        if (err) {
            vyra_gem_context_put(ctx);
            return err;
        }
        vyra_gem_context* next = vyra_gem_context_next_live(dev, ctx);
        vyra_gem_context_put(ctx);
        ctx = next;
    }

    // The kernel contexts load the registers themselves.
    for (u8 instance = 0;; instance++) {
        // Render instances are numbered without gaps from 0, so the first one not found ends the
        // loop.
        gt_engine* engine = intel_engine_find_uabi(dev, VYRA_ENGINE_CLASS_RENDER, instance);
        if (!engine)
            break;
        intel_context* ce = engine->kernel_context;
        writes[0].value = intel_sseu_rpcs_value(engine->gt, &ce->sseu);
        int err = vyra_oa_load_regs_on_context(ce, writes, count, active);
        if (err)
            return err;
    }
    return 0;
}

// The recorded indexes point at a register's offset in the image and its value is the next dword,
// hence the + 1. Flex registers follow each other as such pairs: for i = 3 the value is at
// ctx_flex_eu0_index + 7. The 0 in slot 0 is replaced during the walk.
int vyra_oa_set_all_context_images(vyra_perf_stream* stream, const vyra_oa_config* config,
                                   vyra_auto_active* active)
{
    vyra_perf_unit* perf = stream->perf;
    vyra_oa_ctx_write writes[GEN8_CTX_WRITES] = {
        {GEN8_R_PWR_CLK_STATE, CTX_R_PWR_CLK_STATE_INDEX, 0},
        {GEN8_OACTXCONTROL, perf->ctx_oa_control_index + 1, vyra_oa_ctx_control_value(stream->periodic, stream->exponent)},
    };
    for (u32 i = 0; i < FLEX_REGS; i++)
        writes[2 + i] = {gen8_flex_regs[i], perf->ctx_flex_eu0_index + 2 * i + 1,
                         vyra_oa_flex_value(config, gen8_flex_regs[i])};
    return vyra_oa_walk_render_contexts(perf, writes, GEN8_CTX_WRITES, active);
}

// Only the slice configuration goes to every context here; the OA context control is written for
// the filter context alone, by gen12_oar_context_switch.
int gen12_oa_set_all_contexts(vyra_perf_stream* stream, vyra_auto_active* active)
{
    vyra_oa_ctx_write write = {GEN8_R_PWR_CLK_STATE, CTX_R_PWR_CLK_STATE_INDEX, 0};
    return vyra_oa_walk_render_contexts(stream->perf, &write, 1, active);
}

// The tracker doubles as the switch: a null one turns the counters off, as
// gen12_metric_set_disable does. The stream must have a pinned filter context.
int gen12_oar_context_switch(vyra_perf_stream* stream, vyra_auto_active* active)
{
    intel_context* ce = stream->pinned_ce;
    bool on = active != nullptr;
    // An interrupted wait returns before anything has been changed.
    int err = zuv_mutex_acquire_intr(&ce->pin_mutex);
    if (err)
        return err;
    // The saved image is changed first, from the kernel context; the two remaining registers are
    // then loaded by a request on the filter context itself.
    vyra_oa_ctx_write image_write = {GEN8_OACTXCONTROL, stream->perf->ctx_oa_control_index + 1,
                                     on ? GEN8_OA_COUNTER_RESUME : 0};
    err = vyra_oa_patch_context_image(ce, &image_write, 1);
    zuv_mutex_release(&ce->pin_mutex);
    if (err)
        return err;
    const vyra_oa_ctx_write regs[] = {
        {GEN12_OAR_OACONTROL, GEN12_OAR_OACONTROL_INDEX,
         (stream->oa_buffer.hw_format << GEN12_OAR_OACONTROL_FORMAT_SHIFT) | (on ? GEN12_OAR_OACONTROL_ENABLE : 0)},
        {ce->engine->mmio_base + RING_CONTEXT_CONTROL_OFFSET, CTX_CONTEXT_CONTROL_INDEX,
         on ? CTX_CTRL_OAR_ON : CTX_CTRL_OAR_OFF},
    };
    return vyra_oa_load_regs_on_context(ce, regs, 2, active);
}

// The CPU writes straight into regs here, with no request, so the image must not be in use by the
// GPU yet. The same value slots are filled as in vyra_oa_set_all_context_images, except the slice
// configuration.
void vyra_oa_context_image_hook(intel_context* ce, u32* regs)
{
    if (ce->engine->engine_class != RENDER_CLASS)
        return;
    vyra_device* dev = ce->engine->device;
    vyra_perf_unit* perf = &dev->perf;
    if (GRAPHICS_VER(dev) > 11)
        return;
    // Inside the section the stream cannot be cleared and torn down, nor
    // its configuration replaced and freed.
    irq_lock_guard section;
    vyra_perf_stream* stream = perf->active_stream;
    if (!stream)
        return;
    regs[perf->ctx_oa_control_index + 1] = vyra_oa_ctx_control_value(stream->periodic, stream->exponent);
    for (u32 i = 0; i < FLEX_REGS; i++)
        regs[perf->ctx_flex_eu0_index + 2 * i + 1] = vyra_oa_flex_value(stream->config, gen8_flex_regs[i]);
}

// The result points into the perf unit and not into the stream, so it does not dangle once the
// stream is gone. The section covers only the test, not the caller's later reads.
const sseu_request* vyra_perf_exclusive_sseu(vyra_device* dev)
{
    vyra_perf_unit* perf = &dev->perf;
    irq_lock_guard section;
    return perf->active_stream ? &perf->sseu : nullptr;
}

}  // namespace vmod
