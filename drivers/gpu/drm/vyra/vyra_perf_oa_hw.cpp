// Programming the OA unit: starting and stopping it with a fresh buffer,
// enabling and disabling a metric set, the batch that writes a
// configuration's registers from the GPU, and the NOA wait batch that lets
// the multiplexers settle before counting starts.
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_clock_utils.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_perf_regs.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/llist.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Command encodings of the configuration and NOA wait batches.
constexpr u32 MI_LOAD_REGISTER_REG = 0x15000001;
constexpr u32 MI_STORE_REGISTER_MEM_GEN7 = 0x12400001;
constexpr u32 MI_LOAD_REGISTER_MEM_GEN7 = 0x14c00001;
// Set on a batch start, this makes the jump depend on MI_PREDICATE_RESULT_1.
constexpr u32 MI_BATCH_PREDICATE = 1u << 15;
// The length field leaves out two dwords of the command, and n instructions plus the header are n
// + 1 dwords: MI_MATH(5) is 0x0d000004.
constexpr u32 MI_MATH(u32 n) { return 0x0d000000 + (n - 1); }
// The loads carry the general-purpose register's number in the lowest bits, the stores from bit 10
// on, hence + r here and 0x400 * r below: MI_MATH_STORE_CF(3) is 0x18000c33.
constexpr u32 MI_MATH_LOAD_A(u32 r) { return 0x08008000 + r; }
constexpr u32 MI_MATH_LOAD_B(u32 r) { return 0x08008400 + r; }
constexpr u32 MI_MATH_SUB = 0x10100000;
constexpr u32 MI_MATH_ADD = 0x10000000;
constexpr u32 MI_MATH_STORE_ACCU(u32 r) { return 0x18000031 + 0x400 * r; }
constexpr u32 MI_MATH_STORE_CF(u32 r) { return 0x18000033 + 0x400 * r; }
constexpr u32 MI_MATH_STORE_INV_CF(u32 r) { return 0x58000033 + 0x400 * r; }
// At most this many registers per load-register-immediate of a batch.
constexpr u32 LRI_MAX_REGS = 126;
constexpr u64 PIN_GGTT_HIGH = PIN_GLOBAL | PIN_HIGH;  // 0x420

intel_uncore_unit* oa_hw_uncore(vyra_perf_stream* stream) { return stream->uncore; }

u32 oa_hw_buffer_ggtt(vyra_perf_stream* stream) { return static_cast<u32>(vyra_vma_offset(stream->oa_buffer.vma)); }

// Set or clear bits, writing only when the value changes.
void oa_rmw(intel_uncore_unit* uncore, vyra_reg reg, u32 clear, u32 set)
{
    // The clear is applied before the set, so a bit named in both ends up set. Nothing here guards
    // the read and the write against another writer of the register.
    u32 old = intel_uncore_read(uncore, reg);
    u32 val = (old & ~clear) | set;
    if (val != old)
        intel_uncore_write(uncore, reg, val);
}

// Waits for bit 0 of reg to read 0. A timeout is only logged, so the callers, which return
// nothing, carry on with their teardown.
void oa_wait_clear(vyra_perf_stream* stream, oa_unit_reg reg, const char* what)
{
    if (intel_uncore_poll_reg(oa_hw_uncore(stream), reg, 1, 0, 2, 50, nullptr))
        drm_device_printk(&stream->perf->device->drm, KERN_ERR, "%s", what);
}

bool oa_hw_has_ctx(const vyra_perf_stream* stream) { return stream->gem_ctx != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// The unit.

void gen7_oa_unit_enable(vyra_perf_stream* stream)
{
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    u32 g = oa_hw_buffer_ggtt(stream);
    {
        // The hardware's pointers and the driver's copies are reset in one section, so that other
        // code under the same guard does not meet a new head with an old tail.
        irq_lock_guard section;
        // On this version the head is kept in OASTATUS2 and the tail in OASTATUS1, next to status
        // and size bits. The buffer address is written between the two.
        intel_uncore_write(uncore, GEN7_OASTATUS2, g | GEN7_OASTATUS2_MEM_SELECT_GGTT);
        stream->oa_buffer.head = g;
        intel_uncore_write(uncore, GEN7_OABUFFER, g);
        intel_uncore_write(uncore, GEN7_OASTATUS1, g | GEN7_OABUFFER_SIZE_16M);
        stream->oa_buffer.pending_tail = INVALID_TAIL_PTR;
        stream->oa_buffer.tail = g;
    }
    stream->perf->gen7_status_latched = 0;
    // Cleared after the pointers are reset and before the unit is started: no report of an earlier
    // run remains, and none of the new run can be wiped.
    memset(stream->oa_buffer.vaddr, 0, OA_BUFFER_SIZE);

    // The context id takes effect only with the per-context bit, which is set when the stream has
    // a filter context. The timer period likewise counts only with its enable bit.
    u32 ctrl = (stream->ctx_id & GEN7_OACONTROL_CTX_MASK) |
               (static_cast<u32>(stream->exponent) << GEN7_OACONTROL_TIMER_PERIOD_SHIFT) |
               (stream->periodic ? GEN7_OACONTROL_TIMER_ENABLE : 0) |
               (stream->oa_buffer.hw_format << GEN7_OACONTROL_FORMAT_SHIFT) |
               (oa_hw_has_ctx(stream) ? GEN7_OACONTROL_PER_CTX_ENABLE : 0) | GEN7_OACONTROL_ENABLE;
    // Has to be the last step, as the unit may write reports from here on.
    intel_uncore_write(uncore, GEN7_OACONTROL, ctrl);
}

void gen8_oa_unit_enable(vyra_perf_stream* stream)
{
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    u32 g = oa_hw_buffer_ggtt(stream);
    {
        irq_lock_guard section;
        intel_uncore_write(uncore, GEN8_OASTATUS, 0);
        intel_uncore_write(uncore, GEN8_OAHEADPTR, g);
        stream->oa_buffer.head = g;
        // The buffer's address fits in 32 bits, so the upper half is 0.
        intel_uncore_write(uncore, GEN8_OABUFFER_UDW, 0);
        intel_uncore_write(uncore, GEN8_OABUFFER, g | GEN8_OABUFFER_16M_GGTT);
        intel_uncore_write(uncore, GEN8_OATAILPTR, g & GEN8_OAPTR_MASK);
        stream->oa_buffer.pending_tail = INVALID_TAIL_PTR;
        stream->oa_buffer.tail = g;
        // No context id of the previous run is carried over into the first report of this one.
        stream->oa_buffer.prev_ctx_id = INVALID_CTX_ID;
    }
    memset(stream->oa_buffer.vaddr, 0, OA_BUFFER_SIZE);
    // No timer period here: on these versions it is part of the OA context control, which
    // vyra_oa_ctx_control_value builds for each context.
    intel_uncore_write(uncore, GEN8_OACONTROL,
                       (stream->oa_buffer.hw_format << GEN8_OA_REPORT_FORMAT_SHIFT) | GEN8_OA_COUNTER_ENABLE);
}

void gen12_oa_unit_enable(vyra_perf_stream* stream)
{
    // Without OA sampling only the render counters of the filter context
    // run: the unit and its buffer stay as they are.
    if (!(stream->sample_flags & SAMPLE_OA_REPORT))
        return;
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    u32 g = oa_hw_buffer_ggtt(stream);
    {
        irq_lock_guard section;
        intel_uncore_write(uncore, GEN12_OAG_OASTATUS, 0);
        intel_uncore_write(uncore, GEN12_OAG_OAHEADPTR, g & GEN8_OAPTR_MASK);
        stream->oa_buffer.head = g;
        // The buffer is written after the head and before the tail.
        intel_uncore_write(uncore, GEN12_OAG_OABUFFER, g | GEN8_OABUFFER_16M_GGTT);
        intel_uncore_write(uncore, GEN12_OAG_OATAILPTR, g & GEN8_OAPTR_MASK);
        stream->oa_buffer.pending_tail = INVALID_TAIL_PTR;
        stream->oa_buffer.tail = g;
        stream->oa_buffer.prev_ctx_id = INVALID_CTX_ID;
    }
    // Covers the binding's own size, where the earlier versions clear the fixed OA_BUFFER_SIZE.
    memset(stream->oa_buffer.vaddr, 0, static_cast<usize>(stream->oa_buffer.vma->size));
    intel_uncore_write(uncore, GEN12_OAG_OACONTROL,
                       (stream->oa_buffer.hw_format << GEN8_OA_REPORT_FORMAT_SHIFT) | GEN8_OA_COUNTER_ENABLE);
}

void gen7_oa_unit_disable(vyra_perf_stream* stream)
{
    // Zeroing the whole register drops the format, timer and context filter along with the enable
    // bit; gen7_oa_unit_enable builds them all anew.
    intel_uncore_write(oa_hw_uncore(stream), GEN7_OACONTROL, 0);
    oa_wait_clear(stream, GEN7_OACONTROL, "wait for OA to be disabled timed out\n");
}

void gen8_oa_unit_disable(vyra_perf_stream* stream)
{
    intel_uncore_write(oa_hw_uncore(stream), GEN8_OACONTROL, 0);
    oa_wait_clear(stream, GEN8_OACONTROL, "wait for OA to be disabled timed out\n");
}

void gen12_oa_unit_disable(vyra_perf_stream* stream)
{
    intel_uncore_write(oa_hw_uncore(stream), GEN12_OAG_OACONTROL, 0);
    oa_wait_clear(stream, GEN12_OAG_OACONTROL, "wait for OA to be disabled timed out\n");
    // Follows the stop, since a running unit could load translations of the buffer again after the
    // invalidation. The hardware clears the bit when it is done, which is what the second wait
    // looks for.
    intel_uncore_write(oa_hw_uncore(stream), GEN12_OA_TLB_INV_CR, GEN12_OA_TLB_INV_CR_INVALIDATE);
    oa_wait_clear(stream, GEN12_OA_TLB_INV_CR, "wait for OA tlb invalidate timed out\n");
}

u32 gen7_oa_hw_tail_read(vyra_perf_stream* stream)
{
    // The tail shares this register with the status bits, so the mask removes those as well.
    return intel_uncore_read(oa_hw_uncore(stream), GEN7_OASTATUS1) & GEN7_OASTATUS1_TAIL_MASK;
}

u32 gen8_oa_hw_tail_read(vyra_perf_stream* stream)
{
    return intel_uncore_read(oa_hw_uncore(stream), GEN8_OATAILPTR) & GEN8_OAPTR_MASK;
}

u32 gen12_oa_hw_tail_read(vyra_perf_stream* stream)
{
    return intel_uncore_read(oa_hw_uncore(stream), GEN12_OAG_OATAILPTR) & GEN8_OAPTR_MASK;
}

// ---------------------------------------------------------------------------
// Metric sets.

namespace {

// With a filter context the batch runs in that context, and so in order with its own work;
// otherwise the kernel context of the stream's engine runs it.
intel_context* oa_hw_config_context(vyra_perf_stream* stream)
{
    return stream->pinned_ce ? stream->pinned_ce : stream->engine->kernel_context;
}

}  // namespace

int hsw_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active)
{
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    // The DOP clock gating and the CS unit's would lose NOA signals.
    oa_rmw(uncore, GEN7_MISCCPCTL, GEN7_DOP_CLOCK_GATE_ENABLE, 0);
    // The polarity is opposite in the two registers: gating is stopped by clearing an enable bit
    // above and by setting a disable bit here. Both must come before the batch that programs the
    // signals.
    oa_rmw(uncore, GEN6_UCGCTL1, 0, GEN6_CSUNIT_CLOCK_GATE_DISABLE);
    return vyra_oa_emit_config(stream, stream->config, oa_hw_config_context(stream), active);
}

void hsw_metric_set_disable(vyra_perf_stream* stream)
{
    // Undoes the two gating changes in reverse order, then turns NOA off. These are plain register
    // writes with no request, so nothing here can fail.
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    oa_rmw(uncore, GEN6_UCGCTL1, GEN6_CSUNIT_CLOCK_GATE_DISABLE, 0);
    oa_rmw(uncore, GEN7_MISCCPCTL, 0, GEN7_DOP_CLOCK_GATE_ENABLE);
    oa_rmw(uncore, GDT_CHICKEN_BITS, GT_NOA_ENABLE, 0);
}

int gen8_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active)
{
    // A masked register takes the bits to change in its upper half and their values in the lower
    // one, so no read is needed: enabling bit 0x20 writes 0x00200020.
    if (GRAPHICS_VER(stream->perf->device) >= 9)
        intel_uncore_write(oa_hw_uncore(stream), GEN8_OA_DEBUG,
                           masked_bit_enable(GEN9_OA_DEBUG_DISABLE_CLK_RATIO_REPORTS | GEN9_OA_DEBUG_INCLUDE_CLK_RATIO));
    // The contexts are rewritten before the batch is queued. On an error the metric set is not
    // programmed, though contexts already visited keep their new values.
    int err = vyra_oa_set_all_context_images(stream, stream->config, active);
    if (err)
        return err;
    return vyra_oa_emit_config(stream, stream->config, oa_hw_config_context(stream), active);
}

// The null configuration zeroes the flex counters in each context, and the null tracker leaves the
// requests untracked. A failure has nowhere to go from here, so NOA is turned off regardless.
void gen8_metric_set_disable(vyra_perf_stream* stream)
{
    (void)vyra_oa_set_all_context_images(stream, nullptr, nullptr);
    oa_rmw(oa_hw_uncore(stream), GDT_CHICKEN_BITS, GT_NOA_ENABLE, 0);
}

// Differs from gen8_metric_set_disable only in where the NOA enable bit is: RPM_CONFIG1 instead of
// GDT_CHICKEN_BITS.
void gen11_metric_set_disable(vyra_perf_stream* stream)
{
    (void)vyra_oa_set_all_context_images(stream, nullptr, nullptr);
    oa_rmw(oa_hw_uncore(stream), RPM_CONFIG1, GEN10_GT_NOA_ENABLE, 0);
}

int gen12_metric_set_enable(vyra_perf_stream* stream, vyra_auto_active* active)
{
    intel_uncore_unit* uncore = oa_hw_uncore(stream);
    bool sampling = stream->sample_flags & SAMPLE_OA_REPORT;
    // Without OA sampling the context-switch reports would fill a buffer
    // nobody reads.
    u32 debug = masked_bit_enable(GEN9_OA_DEBUG_DISABLE_CLK_RATIO_REPORTS | GEN9_OA_DEBUG_INCLUDE_CLK_RATIO) |
                masked_bit_disable(GEN12_OAG_OA_DEBUG_DISABLE_CTX_SWITCH_REPORTS) |
                (sampling ? 0 : GEN12_OAG_OA_DEBUG_DISABLE_CTX_SWITCH_REPORTS);
    // masked_bit_disable supplies the mask with a value of 0, and the bit itself is added when not
    // sampling. The context-switch reports are therefore switched on or off explicitly each time,
    // whatever an earlier stream left.
    intel_uncore_write(uncore, GEN12_OAG_OA_DEBUG, debug);
    // A stream without periodic sampling writes 0, which also stops a timer left from before.
    intel_uncore_write(uncore, GEN12_OAG_OAGLBCTXCTRL,
                       stream->periodic ? (static_cast<u32>(stream->exponent) << GEN12_OAGLBCTXCTRL_TIMER_PERIOD_SHIFT) |
                                              GEN12_OAGLBCTXCTRL_TIMER_ENABLE | GEN12_OAGLBCTXCTRL_COUNTER_RESUME
                                        : 0);
    int err = gen12_oa_set_all_contexts(stream, active);
    // With a filter context the tracker must not be null, because gen12_oar_context_switch takes
    // null as the request to switch off.
    if (!err && oa_hw_has_ctx(stream))
        err = gen12_oar_context_switch(stream, active);
    if (err)
        return err;
    return vyra_oa_emit_config(stream, stream->config, oa_hw_config_context(stream), active);
}

void gen12_metric_set_disable(vyra_perf_stream* stream)
{
    (void)gen12_oa_set_all_contexts(stream, nullptr);
    // The null tracker is what turns the filter context's counters off here.
    if (oa_hw_has_ctx(stream))
        (void)gen12_oar_context_switch(stream, nullptr);
    oa_rmw(oa_hw_uncore(stream), RPM_CONFIG1, GEN10_GT_NOA_ENABLE, 0);
}

// ---------------------------------------------------------------------------
// Configuration batches.

namespace {

// A header per started group of 126 plus two dwords per register: 200 registers take 2 + 400 = 402
// dwords, 126 take 253, and an empty list takes none. This must agree with write_lri_groups, since
// the batch object is sized from it.
u32 lri_dwords(u32 n) { return n ? (n + LRI_MAX_REGS - 1) / LRI_MAX_REGS + 2 * n : 0; }

u32* write_lri_groups(u32* cs, const oa_reg* regs, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        // A new header starts at i = 0, 126, 252 and so on, counting what is left up to the limit:
        // 200 registers become groups of 126 and 74.
        if (i % LRI_MAX_REGS == 0) {
            u32 left = n - i;
            *cs++ = MI_LOAD_REGISTER_IMM(left < LRI_MAX_REGS ? left : LRI_MAX_REGS);
        }
        *cs++ = regs[i].addr;
        *cs++ = regs[i].value;
    }
    return cs;
}

u32 batch_start_cmd(vyra_device* dev) { return GRAPHICS_VER(dev) >= 8 ? MI_BATCH_BUFFER_START_GEN8 : MI_BATCH_BUFFER_START; }

// Builds, in the locked object, the configuration's writes and the jump
// into the NOA wait batch.
int fill_config_batch(vyra_perf_stream* stream, const vyra_oa_config* config, drm_vyra_gem_object* obj,
                      vyra_gem_ww_ctx* ww)
{
    // Runs inside vyra_gem_ww_retry and may be entered again; each pass writes the batch from its
    // beginning, so a repeat does no harm.
    int err = vyra_gem_object_lock(obj, ww);
    if (err)
        return err;
    auto* cs = static_cast<u32*>(vyra_gem_object_map_pinned(obj, MAP_WB));
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // The multiplexers come first, then the boolean counters, then the flex registers. The batch
    // has no end command of its own: it jumps to the NOA wait batch, whose MI_BATCH_BUFFER_END
    // ends both. That batch must already be pinned, as its address is written in here.
    cs = write_lri_groups(cs, config->mux_regs, config->mux_regs_len);
    cs = write_lri_groups(cs, config->b_counter_regs, config->b_counter_regs_len);
    cs = write_lri_groups(cs, config->flex_regs, config->flex_regs_len);
    *cs++ = batch_start_cmd(stream->perf->device);
    *cs++ = static_cast<u32>(vyra_vma_offset(stream->noa_wait_batch));
    *cs++ = 0;
    // Flushed before the mapping goes, so that the GPU reads what the CPU wrote.
    vyra_gem_object_flush_mapping(obj, 0, obj->base.size);
    vyra_gem_object_unpin_map(obj);
    return 0;
}

}  // namespace

// The last 3 dwords are the jump. With 200 multiplexer, 10 boolean and 7 flex registers this gives
// 402 + 21 + 15 + 3 = 441.
u32 vyra_oa_config_batch_dwords(const vyra_oa_config* config)
{
    return lri_dwords(config->mux_regs_len) + lri_dwords(config->b_counter_regs_len) +
           lri_dwords(config->flex_regs_len) + 3;
}

// Entries are found by the configuration's address, so a second use on the same stream costs only
// the list walk. The caller must hold a reference on config. The returned binding stays with the
// stream's list and is not the caller's to release.
vyra_vma* vyra_oa_get_config_batch(vyra_perf_stream* stream, vyra_oa_config* config)
{
    llist_link* pos = stream->config_batches.first;
    for (; pos; pos = pos->next) {
        auto* cb = container_of(pos, &vyra_oa_config_batch::link);
        if (cb->config == config)
            return cb->vma;
    }

    auto* cb = static_cast<vyra_oa_config_batch*>(kzalloc(sizeof(vyra_oa_config_batch), ALLOC_KERNEL));
    if (!cb)
        return ERR_PTR<vyra_vma>(-ENOMEM);
    // The 441 dwords of the example above are 1764 bytes, rounded up to one page.
    u64 bytes = 4ull * vyra_oa_config_batch_dwords(config);
    u32 size = static_cast<u32>((bytes + PAGE_SIZE - 1) & ~static_cast<u64>(PAGE_SIZE - 1));
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(stream->perf->device, size);
    if (IS_ERR(obj)) {
        kfree(cb);
        return ERR_PTR<vyra_vma>(PTR_ERR(obj));
    }
    int err = vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) { return fill_config_batch(stream, config, obj, ww); });
    vyra_vma* vma = err ? ERR_PTR<vyra_vma>(err)
                        : vyra_vma_lookup_or_create(obj, &stream->engine->gt->ggtt->vm, nullptr);
    // Nothing has been put on the list yet, so dropping the object and the entry undoes
    // everything, whether the filling or the binding failed.
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        kfree(cb);
        return vma;
    }
    (void)vyra_oa_config_get_unless_zero(config);
    // The entry holds its own reference on the configuration. While it is listed, that address
    // cannot be reused by another configuration, which keeps the comparison at the top valid.
    cb->config = config;
    cb->vma = vma;
    llist_push(&cb->link, &stream->config_batches);
    return vma;
}

namespace {

int emit_config_request(vyra_perf_stream* stream, vyra_vma* vma, intel_context* ce, vyra_auto_active* active,
                        vyra_gem_ww_ctx* ww)
{
    // The object's lock comes first, because the pinning works under the same locking context. A
    // failure of either leaves nothing pinned.
    int err = vyra_gem_object_lock(vma->obj, ww);
    if (!err)
        err = vyra_vma_bind_and_pin(vma, ww, 0, 0, PIN_GGTT_HIGH);
    if (err)
        return err;

    intel_engine_wake_get(ce->engine);
    vyra_request* rq = vyra_request_new_on_context(ce);
    intel_engine_wake_put(ce->engine);
    if (IS_ERR(rq)) {
        vyra_vma_unpin(vma);
        return static_cast<int>(PTR_ERR(rq));
    }
    // The wait is added before the request joins the tracker; the other way round it would be told
    // to wait for itself.
    if (active) {
        err = vyra_request_await_active(rq, &active->base, VYRA_ACTIVE_AWAIT_ACTIVE);
        if (!err)
            err = vyra_active_track_fence(&active->base, rq->timeline->fence_context, &rq->fence);
    }
    if (!err)
        err = vyra_request_depend_on_fences_of_object(rq, vma->obj, false);
    // Tracking ties the binding to the request, which is why the pin can go right after the
    // request is queued, before the GPU has run the batch.
    if (!err)
        err = vyra_vma_track_request(vma, rq, 0);
    if (!err)
        err = rq->engine->emit_batch_start(rq, vyra_vma_offset(vma), 0, VYRA_DISPATCH_SECURE);
    // A request that failed on the way is queued too, but without the batch start, so it programs
    // nothing.
    vyra_request_finish_and_queue(rq);
    vyra_vma_unpin(vma);
    return err;
}

}  // namespace

int vyra_oa_emit_config(vyra_perf_stream* stream, vyra_oa_config* config, intel_context* ce,
                        vyra_auto_active* active)
{
    vyra_vma* vma = vyra_oa_get_config_batch(stream, config);
    if (IS_ERR(vma))
        return static_cast<int>(PTR_ERR(vma));
    drm_vyra_gem_object* obj = vma->obj;
    // This extra reference keeps the object for the whole of the retries, independent of the
    // list's entry.
    vyra_gem_object_get(obj);
    int err = vyra_gem_ww_retry(
        [&](vyra_gem_ww_ctx* ww) { return emit_config_request(stream, vma, ce, active, ww); });
    vyra_gem_object_put(obj);
    return err;
}

// ---------------------------------------------------------------------------
// The NOA wait batch: a busy loop on the command streamer's timestamp,
// borrowing five general-purpose registers and the predicate, which it
// saves to and restores from the GT's scratch area.

namespace {

// Must cover each register named in the enumeration below, since only this many are saved and
// restored.
constexpr u32 NOA_GPRS = 5;
enum noa_gpr : u32 { START_TS = 0, NOW_TS = 1, DELTA_TS = 2, JUMP_PREDICATE = 3, DELTA_TARGET = 4 };
// Byte offsets of the loop's entry points in the batch.
constexpr u32 NOA_START_SNAPSHOT = 0x0b0;
// The save of five registers in two halves takes 40 dwords and that of the predicate 4, so the
// first snapshot starts at 176 = 0x0b0. The snapshot is 6 dwords, which puts the loop at 0x0c8.
// Both offsets must move with any command added before them.
constexpr u32 NOA_LOOP = 0x0c8;
constexpr u32 NOA_BATCH_BYTES = 0x208;

// Each register is 64 bits wide; + 4 on the result addresses its upper half.
u32 cs_gpr(const gt_engine* e, u32 i) { return e->mmio_base + CS_GPR_OFFSET + 8 * i; }

// Four dwords are written on each version. The version 7 command is only three long, and its
// trailing 0 is then run as a no-op, so the entry offsets of the loop hold for all versions.
u32* save_restore_reg(u32* cs, bool save, u32 reg, u32 addr, u32 ver)
{
    *cs++ = save ? (ver >= 8 ? MI_STORE_REGISTER_MEM_GEN8 : MI_STORE_REGISTER_MEM_GEN7)
                 : (ver >= 8 ? MI_LOAD_REGISTER_MEM_GEN8 : MI_LOAD_REGISTER_MEM_GEN7);
    *cs++ = reg;
    *cs++ = addr;
    *cs++ = 0;
    return cs;
}

u32* save_restore_all(u32* cs, bool save, const gt_engine* e, u32 scratch, u32 ver)
{
    // The scratch area mirrors the registers: the upper half of register 2 is saved at
    // NOA_SAVE_SCRATCH + 20. Saving and restoring share this loop, so the two layouts cannot drift
    // apart.
    for (u32 i = 0; i < NOA_GPRS; i++)
        for (u32 half = 0; half < 2; half++)
            cs = save_restore_reg(cs, save, cs_gpr(e, i) + 4 * half, scratch + NOA_SAVE_SCRATCH + 8 * i + 4 * half, ver);
    return cs;
}

// The copy fills only the lower 32 bits, and the arithmetic uses all 64, so the upper half is
// zeroed first.
u32* load_ts(u32* cs, const gt_engine* e, u32 gpr)
{
    *cs++ = MI_LOAD_REGISTER_IMM(1);
    *cs++ = cs_gpr(e, gpr) + 4;
    *cs++ = 0;
    *cs++ = MI_LOAD_REGISTER_REG;
    *cs++ = e->mmio_base + CS_TIMESTAMP_OFFSET;
    *cs++ = cs_gpr(e, gpr);
    return cs;
}

u32* predicate_from(u32* cs, const gt_engine* e, u32 gpr)
{
    *cs++ = MI_LOAD_REGISTER_REG;
    *cs++ = cs_gpr(e, gpr);
    *cs++ = MI_PREDICATE_RESULT_1;
    return cs;
}

// When the predicate is clear the jump is skipped and the commands after it run.
u32* predicated_jump(u32* cs, u32 bbs, u32 target)
{
    *cs++ = bbs | MI_BATCH_PREDICATE;
    *cs++ = target;
    *cs++ = 0;
    return cs;
}

void write_noa_wait(vyra_perf_stream* stream, u32* batch, u32 g)
{
    vyra_device* dev = stream->perf->device;
    gt_engine* e = stream->engine;
    vyra_gt* gt = e->gt;
    u32 ver = GRAPHICS_VER(dev);
    u32 scratch = static_cast<u32>(vyra_vma_offset(gt->scratch_vma));
    u32 bbs = batch_start_cmd(dev);
    // The delay is read once, while the batch is built; a later change of noa_delay_ns does not
    // reach a batch that already exists.
    u64 delay_ticks = intel_gt_ns_to_ticks(gt, static_cast<u64>(atomic64_get(&stream->perf->noa_delay_ns)));
    // Chosen so that adding the elapsed ticks overflows exactly when they exceed the delay. With a
    // delay of 1000, 1000 elapsed ticks give 2^64 - 1 and no carry, while 1001 wrap to 0 and
    // carry. The loop jumps back on the inverted carry, that is, as long as there was none.
    u64 target = ~0ull - delay_ticks;

    // The registers belong to whatever context runs the batch, so they are saved before the first
    // use, and the predicate with them. A wrapped timestamp jumps back to just after these saves;
    // going through them again would store the loop's own values.
    u32* cs = save_restore_all(batch, true, e, scratch, ver);
    cs = save_restore_reg(cs, true, MI_PREDICATE_RESULT_1, scratch + NOA_SAVE_PREDICATE, ver);
    cs = load_ts(cs, e, START_TS);
    // The loop starts here: only the current time is read again on each round, and the start
    // snapshot stays.
    cs = load_ts(cs, e, NOW_TS);
    *cs++ = MI_MATH(5);
    *cs++ = MI_MATH_LOAD_A(NOW_TS);
    *cs++ = MI_MATH_LOAD_B(START_TS);
    *cs++ = MI_MATH_SUB;
    *cs++ = MI_MATH_STORE_ACCU(DELTA_TS);
    *cs++ = MI_MATH_STORE_CF(JUMP_PREDICATE);
    cs = predicate_from(cs, e, JUMP_PREDICATE);
    // The timestamp wrapped: a new start snapshot.
    cs = predicated_jump(cs, bbs, g + NOA_START_SNAPSHOT);
    *cs++ = MI_LOAD_REGISTER_IMM(2);
    *cs++ = cs_gpr(e, DELTA_TARGET);
    *cs++ = static_cast<u32>(target);
    *cs++ = cs_gpr(e, DELTA_TARGET) + 4;
    *cs++ = static_cast<u32>(target >> 32);
    *cs++ = MI_MATH(4);
    *cs++ = MI_MATH_LOAD_A(DELTA_TS);
    *cs++ = MI_MATH_LOAD_B(DELTA_TARGET);
    *cs++ = MI_MATH_ADD;
    *cs++ = MI_MATH_STORE_INV_CF(JUMP_PREDICATE);
    *cs++ = MI_ARB_CHECK;
    // The arbitration check before this gives the command streamer a point in each round where it
    // may switch to other work.
    cs = predicate_from(cs, e, JUMP_PREDICATE);
    // Not there yet: round the loop.
    cs = predicated_jump(cs, bbs, g + NOA_LOOP);
    cs = save_restore_all(cs, false, e, scratch, ver);
    cs = save_restore_reg(cs, false, MI_PREDICATE_RESULT_1, scratch + NOA_SAVE_PREDICATE, ver);
    *cs++ = MI_BATCH_BUFFER_END;
    // Checks the total length only. The two entry offsets are not checked and have to be recounted
    // by hand when commands change.
    WARN_ON(reinterpret_cast<u8*>(cs) - reinterpret_cast<u8*>(batch) != NOA_BATCH_BYTES);
}

// On success the pin is kept: the batch holds jumps to its own address, and each configuration
// batch holds a jump to it, so it must not move.
int noa_wait_pin(vyra_perf_stream* stream, vyra_vma* vma, vyra_gem_ww_ctx* ww)
{
    int err = vyra_gem_object_lock(vma->obj, ww);
    if (!err)
        err = vyra_vma_bind_and_pin(vma, ww, 0, 0, PIN_GGTT_HIGH);
    if (err)
        return err;
    auto* batch = static_cast<u32*>(vyra_gem_object_map_pinned(vma->obj, MAP_WB));
    if (IS_ERR(batch)) {
        vyra_vma_unpin(vma);
        return static_cast<int>(PTR_ERR(batch));
    }
    // Can only be done after the pinning, since the binding's offset goes into the jump targets.
    write_noa_wait(stream, batch, static_cast<u32>(vyra_vma_offset(vma)));
    vyra_gem_object_flush_mapping(vma->obj, 0, vma->obj->base.size);
    vyra_gem_object_unpin_map(vma->obj);
    return 0;
}

}  // namespace

// Has to run before vyra_oa_get_config_batch, which writes this batch's address into each
// configuration batch. The object's reference is kept through the binding on success.
int vyra_oa_noa_wait_create(vyra_perf_stream* stream)
{
    vyra_device* dev = stream->perf->device;
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, PAGE_SIZE);
    if (IS_ERR(obj)) {
        drm_device_printk(&dev->drm, KERN_ERR, "Failed to allocate NOA wait batchbuffer\n");
        return static_cast<int>(PTR_ERR(obj));
    }
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &stream->engine->gt->ggtt->vm, nullptr);
    int err = IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma))
                          : vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) { return noa_wait_pin(stream, vma, ww); });
    if (err) {
        vyra_gem_object_put(obj);
        return err;
    }
    // Set only once the batch is pinned and written, so a failure leaves the stream's field
    // untouched.
    stream->noa_wait_batch = vma;
    return 0;
}

}  // namespace vmod
