// Opening an OA stream: the client's properties checked, the stream built
// (filter context pinned, NOA wait batch, 16 MiB OA buffer, configuration
// programmed and waited for), then handed out as a descriptor. The host's
// own file layer gives none: the stream is torn down again and the refusal
// returned.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_args.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_perf_regs.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/hrtimer.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// A flag bit outside these three makes the ioctl return -EINVAL before the property list is read.
constexpr u32 PERF_OPEN_FLAGS = VYRA_PERF_FLAG_FD_CLOEXEC | VYRA_PERF_FLAG_FD_NONBLOCK | VYRA_PERF_FLAG_DISABLED;
constexpr u32 OA_EXPONENT_MAX = 31;
// Shortest and default time between two checks for new reports, in nanoseconds: 100000 is 100 us
// and 5000000 is 5 ms, or 200 checks a second. The limit is inclusive, so 100000 is accepted and
// 99999 refused.
constexpr u64 POLL_PERIOD_MIN_NS = 100000;
constexpr u64 POLL_PERIOD_DEFAULT_NS = 5000000;
constexpr u32 CACHE_LLC = 1;

// The client's properties after checking. read_properties zeroes the struct first, so a zero
// oa_format means that none was given, which the build refuses. Zero is a valid exponent and a
// possible context handle, hence the separate periodic and single_context flags. Filled before
// perf->lock is taken and passed on as const after that.
struct vyra_perf_open_props {
    u32 sample_flags;
    bool single_context;
    bool hold_preemption;
    u64 ctx_handle;
    int metrics_set;
    int oa_format;
    bool periodic;
    int exponent;
    gt_engine* engine;
    bool has_sseu;
    sseu_request sseu;
    u64 poll_period_ns;
};

// One id and value pair as the client lays it out in memory. read_properties copies n * 16 bytes
// straight into an array of these, so the size and the field order are part of the user interface;
// the assertion below catches a change of size.
struct perf_property {
    u64 id;
    u64 value;
};
static_assert(sizeof(perf_property) == 16);

// The text goes through "%s", so a percent sign in a message is printed and not taken as a
// conversion.
void oa_open_dbg(vyra_device* dev, const char* text) { drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "%s", text); }

// The default slice configuration of a stream: the whole GT, but on
// version 11 half the subslices of one slice.
sseu_request default_sseu(gt_engine* engine)
{
    sseu_request req = engine->sseu;
    if (GRAPHICS_VER(engine->device) == 11) {
        // Count the subslices, halve, and build a mask of that many low bits. Mask 0xff has 8
        // bits, half is 4, and (1 << 4) - 1 gives 0x0f; an odd count rounds down, so 0x7f gives
        // 0x07. With fewer than two subslices the mask becomes 0.
        u32 half = __arch_hweight32(req.subslice_mask) / 2;
        req.subslice_mask = static_cast<u8>(half ? (1u << half) - 1 : 0);
        req.slice_mask = 1;
    }
    return req;
}

// Reads the client's slice configuration through a pointer passed as the property value. It
// compares against props->engine, so the engine must have been looked up before the first property
// is applied.
int read_sseu_property(vyra_device* dev, vyra_perf_open_props* props, u64 address)
{
    vyra_context_param_sseu user;
    if (copy_from_user_checked(&user, user_ptr_from_u64(address), sizeof(user))) {
        oa_open_dbg(dev, "Unable to copy global sseu parameter\n");
        return -EFAULT;
    }
    gt_engine* e = props->engine;
    // Stays -EINVAL when the request names another engine than the stream's; the check function is
    // then not called at all.
    int err = -EINVAL;
    gem_user_sseu checked = {};
    if (user.engine.engine_class == e->user_class && user.engine.engine_instance == e->user_instance)
        err = vyra_gem_context_user_sseu_check(e->gt, &user, &checked);
    if (!err)
        props->sseu = {checked.slice_mask, checked.subslice_mask, checked.min_eus_per_subslice,
                       checked.max_eus_per_subslice};
    if (err) {
        oa_open_dbg(dev, "Invalid SSEU configuration\n");
        return err;
    }
    // Set last, after the check has passed, since the ioctl fills in default_sseu when this is
    // false.
    props->has_sseu = true;
    return 0;
}

// Checks one property and stores it in props. A repeated property overwrites the earlier one,
// except SAMPLE_OA, which can set its bit but not clear it: 1 followed by 0 still samples. Rules
// that span several properties are left to vyra_oa_stream_build and open_stream_locked, as the
// order in the list is free.
int apply_property(vyra_device* dev, vyra_perf_open_props* props, const perf_property& p)
{
    vyra_perf_unit* perf = &dev->perf;
    switch (p.id) {
    case VYRA_PERF_PROP_CTX_HANDLE:
        props->single_context = true;
        props->ctx_handle = p.value;
        return 0;
    case VYRA_PERF_PROP_SAMPLE_OA:
        if (p.value)
            props->sample_flags |= SAMPLE_OA_REPORT;
        return 0;
    case VYRA_PERF_PROP_OA_METRICS_SET:
        if (!static_cast<u32>(p.value)) {
            oa_open_dbg(dev, "Unknown OA metric set ID\n");
            return -EINVAL;
        }
        props->metrics_set = static_cast<int>(static_cast<u32>(p.value));
        return 0;
    case VYRA_PERF_PROP_OA_FORMAT:
        if (p.value == 0 || p.value >= VYRA_OA_FORMAT_MAX) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Out-of-range OA report format %llu\n", p.value);
            return -EINVAL;
        }
        // Has to follow the range check above: p.value is a full 64-bit client value and is used
        // here as a shift count.
        if (!(perf->format_mask & (1u << p.value))) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Unsupported OA report format %llu\n", p.value);
            return -EINVAL;
        }
        props->oa_format = static_cast<int>(p.value);
        return 0;
    case VYRA_PERF_PROP_OA_EXPONENT:
        if (p.value > OA_EXPONENT_MAX) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "OA timer exponent too high (> %u)\n", OA_EXPONENT_MAX);
            return -EINVAL;
        }
        // Periodic sampling is requested by giving an exponent, whatever its value; 0 to 31 are
        // accepted.
        props->periodic = true;
        props->exponent = static_cast<int>(p.value);
        return 0;
    case VYRA_PERF_PROP_HOLD_PREEMPTION:
        props->hold_preemption = p.value != 0;
        return 0;
    case VYRA_PERF_PROP_GLOBAL_SSEU:
        return read_sseu_property(dev, props, p.value);
    case VYRA_PERF_PROP_POLL_OA_PERIOD:
        if (p.value < POLL_PERIOD_MIN_NS) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "OA availability timer too small (%lluns < 100us)\n",
                             p.value);
            return -EINVAL;
        }
        props->poll_period_ns = p.value;
        return 0;
    default:
        oa_open_dbg(dev, "Unknown vyra perf property ID\n");
        return -EINVAL;
    }
}

// Turns the client's array into checked properties, stopping at the first bad one with its error.
// On failure props may be partly filled and must not be used.
int read_properties(vyra_device* dev, const drm_vyra_perf_open_param* param, vyra_perf_open_props* props)
{
    *props = {};
    props->poll_period_ns = POLL_PERIOD_DEFAULT_NS;
    u32 n = param->num_properties;
    if (!n) {
        oa_open_dbg(dev, "No vyra perf properties given\n");
        return -EINVAL;
    }
    // Looked up before the list is walked because the GLOBAL_SSEU property is checked against this
    // engine.
    props->engine = intel_engine_find_uabi(dev, VYRA_ENGINE_CLASS_RENDER, 0);
    if (!props->engine) {
        oa_open_dbg(dev, "No RENDER-capable engines\n");
        return -EINVAL;
    }
    // Bounds the copy below: list is a fixed array on the stack, and n comes from the client. With
    // n = 3, 48 bytes are copied.
    if (n > VYRA_PERF_PROP_MAX) {
        oa_open_dbg(dev, "More vyra perf properties specified than exist\n");
        return -EINVAL;
    }
    perf_property list[VYRA_PERF_PROP_MAX];
    if (copy_from_user_checked(list, user_ptr_from_u64(param->properties_ptr), n * sizeof(perf_property)))
        return -EFAULT;
    for (u32 i = 0; i < n; i++)
        if (int err = apply_property(dev, props, list[i]))
            return err;
    return 0;
}

// ---------------------------------------------------------------------------
// The filter context.

int pin_filter_context_ww(vyra_perf_stream* stream, intel_context* ce, vyra_gem_ww_ctx* ww)
{
    // Called through vyra_gem_ww_retry, so it may run more than once for one open. pinned_ce is
    // recorded after a successful pin alone, which lets release_filter_context take a non-null
    // pointer to mean that there is a pin to drop.
    int err = intel_context_pin_ww(ce, ww);
    if (!err)
        stream->pinned_ce = ce;
    return err;
}

// Gives the id by which reports of the filter context are recognised, and through mask the bits of
// it that count. Version 7 uses the GGTT offset of the context's state and leaves the mask 0.
// Later versions use a fixed id, save for versions 8 and 9 under GuC submission, where it comes
// from the context descriptor.
u32 filter_ctx_id(vyra_perf_stream* stream, intel_context* ce, u32* mask)
{
    vyra_device* dev = stream->perf->device;
    *mask = 0;
    switch (GRAPHICS_VER(dev)) {
    case 7:
        return static_cast<u32>(vyra_vma_offset(ce->state));
    case 8:
    case 9:
        if (intel_uc_uses_guc_submission(&ce->engine->gt->microcontrollers)) {
            *mask = GEN8_GUC_FILTER_CTX_MASK;
            // The low 32 bits of the descriptor without their lowest 12: 0x00345000 gives 0x345.
            // Twenty bits remain, exactly what the mask 0xfffff covers.
            return static_cast<u32>(ce->lrc.desc) >> 12;
        }
        *mask = GEN8_FILTER_CTX_ID;
        return GEN8_FILTER_CTX_ID;
    case 11:
    case 12:
        // Compares the full version, so 12.50 and above take the first pair, while version 11 and
        // earlier releases of 12 take the GEN11 pair below.
        if (GRAPHICS_VER_FULL(dev) >= IP_VER(12, 50)) {
            *mask = XEHP_FILTER_CTX_MASK;
            return XEHP_FILTER_CTX_ID;
        }
        *mask = GEN11_FILTER_CTX_MASK;
        return GEN11_FILTER_CTX_ID;
    default:
        WARN(true, "Missing case (%s == %ld)\n", "((&(ce->engine->vyra)->__info)->graphics_ver)",
             static_cast<long>(GRAPHICS_VER(dev)));
        return 0;
    }
}

// Finds the context's entry for the stream's engine, pins it and gives it the id to filter on. On
// failure nothing stays pinned, so the caller can return without releasing the filter context.
int vyra_oa_pin_filter_context(vyra_perf_stream* stream)
{
    intel_context* found = nullptr;
    gem_engine_set* set = vyra_gem_context_engines_get(stream->gem_ctx);
    gem_engines_iter it = {0, set};
    while (intel_context* ce = vyra_gem_engines_next_context(&it)) {
        if (ce->engine == stream->engine) {
            found = ce;
            break;
        }
    }
    // The result when the context has no entry for the stream's engine.
    int err = -ENODEV;
    if (found)
        err = vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) { return pin_filter_context_ww(stream, found, ww); });
    // The set is put after the pin attempt, not after the search: found was taken from it without
    // a reference of its own.
    if (set)
        vyra_gem_context_engines_put(set);
    if (err)
        return err;
    stream->ctx_id = filter_ctx_id(stream, stream->pinned_ce, &stream->ctx_id_mask);
    // The context itself must carry the id that the stream filters on. release_filter_context sets
    // the tag back to 0.
    stream->pinned_ce->lrc.tag = stream->ctx_id;
    drm_device_debug(&stream->perf->device->drm, DRM_DBG_CAT_DRIVER, "filtering on ctx_id=0x%x ctx_id_mask=0x%x\n",
                     stream->ctx_id, stream->ctx_id_mask);
    return 0;
}

// Undoes vyra_oa_pin_filter_context, and does no harm if nothing was pinned. The tag is cleared
// while the pin is still held.
void release_filter_context(vyra_perf_stream* stream)
{
    intel_context* ce = stream->pinned_ce;
    if (ce) {
        ce->lrc.tag = 0;
        intel_context_unpin(ce);
        stream->pinned_ce = nullptr;
    }
    stream->ctx_id = INVALID_CTX_ID;
    stream->ctx_id_mask = 0;
}

// ---------------------------------------------------------------------------
// The OA buffer, the configurations, the NOA wait batch.

int oa_buffer_pin(vyra_perf_stream* stream, vyra_vma* vma, vyra_gem_ww_ctx* ww)
{
    // The object lock belongs to the ww context and is not dropped here on failure. The pin is
    // ours, so a failed mapping has to undo it before returning.
    int err = vyra_gem_object_lock(vma->obj, ww);
    if (!err)
        err = vyra_vma_bind_and_pin(vma, ww, 0, OA_BUFFER_SIZE, PIN_GLOBAL);
    if (err)
        return err;
    void* vaddr = vyra_gem_object_map_pinned(vma->obj, MAP_WB);
    if (IS_ERR(vaddr)) {
        vyra_vma_unpin(vma);
        return static_cast<int>(PTR_ERR(vaddr));
    }
    // Stored once both pin and mapping exist, so a failed attempt leaves the fields null and
    // alloc_oa_buffer can release the object without touching the stream.
    stream->oa_buffer.vma = vma;
    stream->oa_buffer.vaddr = static_cast<u8*>(vaddr);
    return 0;
}

// Creates, binds and maps the buffer. On success the object's reference stays with the stream's
// vma and goes in free_oa_buffer; on failure it is put here, and nothing is left for the caller to
// free.
int alloc_oa_buffer(vyra_perf_stream* stream)
{
    vyra_device* dev = stream->perf->device;
    if (WARN(stream->oa_buffer.vma, "%s\n", "drm_WARN_ON(stream->oa_buffer.vma)"))
        return -ENODEV;
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, OA_BUFFER_SIZE);
    if (IS_ERR(obj)) {
        drm_device_printk(&dev->drm, KERN_ERR, "Failed to allocate OA buffer\n");
        return static_cast<int>(PTR_ERR(obj));
    }
    vyra_gem_object_apply_cache_coherency(obj, CACHE_LLC);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &stream->engine->gt->ggtt->vm, nullptr);
    int err = IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma))
                          : vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) { return oa_buffer_pin(stream, vma, ww); });
    if (err)
        vyra_gem_object_put(obj);
    return err;
}

void free_oa_buffer(vyra_perf_stream* stream)
{
    // Drops the pin, the CPU mapping and the object together, which is why vaddr is cleared right
    // after.
    vyra_vma_unpin_and_drop(&stream->oa_buffer.vma, VYRA_VMA_RELEASE_MAP);
    stream->oa_buffer.vaddr = nullptr;
}

void free_noa_wait(vyra_perf_stream* stream)
{
    if (stream->noa_wait_batch)
        vyra_vma_unpin_and_drop(&stream->noa_wait_batch, 0);
}

// Drops the stream's configuration and its list of batches. Each list entry holds a reference on
// its own configuration and one on its batch object, so both are put before the entry is freed.
void free_configs(vyra_perf_stream* stream)
{
    vyra_oa_config_unref(stream->config);
    stream->config = nullptr;
    llist_link* pos = llist_take_all(&stream->config_batches);
    while (pos) {
        auto* cb = container_of(pos, &vyra_oa_config_batch::link);
        // Step on before kfree, since the link lies inside the entry being freed.
        pos = pos->next;
        vyra_oa_config_unref(cb->config);
        vyra_gem_object_put(cb->vma->obj);
        kfree(cb);
    }
}

// The engine wake state and forcewake of every domain, held while the
// stream exists.
void hold_engine(vyra_perf_stream* stream)
{
    intel_engine_wake_get(stream->engine);
    intel_uncore_fw_get(stream->uncore, FORCEWAKE_ALL);
}

// Reverse order of hold_engine.
void release_engine(vyra_perf_stream* stream)
{
    intel_uncore_fw_put(stream->uncore, FORCEWAKE_ALL);
    intel_engine_wake_put(stream->engine);
}

// The configuration programmed synchronously: until the requests that
// write it have run.
int enable_metric_set(vyra_perf_stream* stream)
{
    vyra_auto_active* active = vyra_active_create();
    if (!active)
        return -ENOMEM;
    int err = stream->perf->hooks.metric_set_enable(stream, active);
    // The hook ties its requests to active, and waiting for that to go idle is what makes the call
    // synchronous. The wait is uninterruptible, so a signal cannot end it while the configuration
    // is half written.
    if (!err)
        err = vyra_active_wait_idle(&active->base, TASK_UNINTERRUPTIBLE);
    vyra_active_put(active);
    return err;
}

// Publishes a stream as the unit's user, or withdraws it with nullptr.
void set_active_stream(vyra_perf_unit* perf, vyra_perf_stream* stream)
{
    irq_lock_guard section;
    perf->active_stream = stream;
}

// Checks the properties as a whole, then acquires resources one by one; failures after the filter
// context unwind through the labels at the end. The caller must hold perf->lock and have set perf,
// gem_ctx and poll_period_ns. On error the stream owns nothing more than it did on entry, and the
// caller still has to free it.
int vyra_oa_stream_build(vyra_perf_stream* stream, const vyra_perf_open_props* props)
{
    vyra_perf_unit* perf = stream->perf;
    vyra_device* dev = perf->device;
    if (!props->engine) {
        oa_open_dbg(dev, "OA engine not specified\n");
        return -EINVAL;
    }
    if (!perf->metrics_dir) {
        oa_open_dbg(dev, "OA metrics weren't advertised via sysfs\n");
        return -EINVAL;
    }
    // Reports must be sampled, except on version 12 and later with a filter context.
    if (!(props->sample_flags & SAMPLE_OA_REPORT) && (GRAPHICS_VER(dev) < 12 || !stream->gem_ctx)) {
        oa_open_dbg(dev, "Only OA report sampling supported\n");
        return -EINVAL;
    }
    if (!perf->hooks.metric_set_enable) {
        oa_open_dbg(dev, "OA unit not supported\n");
        return -ENODEV;
    }
    // One stream at a time. The test holds good until the stream is published below because the
    // ioctl keeps perf->lock throughout.
    if (perf->active_stream) {
        oa_open_dbg(dev, "OA unit already in use\n");
        return -EBUSY;
    }
    if (!props->oa_format) {
        oa_open_dbg(dev, "OA report format not specified\n");
        return -EINVAL;
    }

    stream->engine = props->engine;
    stream->uncore = intel_gt_uncore(props->engine->gt);
    stream->sample_flags = props->sample_flags;
    u32 size = perf->formats[props->oa_format].size;
    // Each record is a header followed by one raw report, so a 256-byte format needs the header's
    // size plus 256.
    stream->record_size = sizeof(drm_vyra_perf_record_header) + size;
    stream->oa_buffer.format_size = size;
    if (WARN(size == 0, "%s\n", "drm_WARN_ON(stream->oa_buffer.format_size == 0)"))
        return -EINVAL;
    stream->no_preempt = props->hold_preemption;
    stream->oa_buffer.hw_format = perf->formats[props->oa_format].format;
    stream->periodic = props->periodic;
    if (stream->periodic)
        stream->exponent = props->exponent;

    int err;
    if (stream->gem_ctx) {
        err = vyra_oa_pin_filter_context(stream);
        if (err) {
            oa_open_dbg(dev, "Invalid context id to filter with\n");
            return err;
        }
    }
    err = vyra_oa_noa_wait_create(stream);
    if (err) {
        oa_open_dbg(dev, "Unable to allocate NOA wait batch buffer\n");
        goto err_filter;
    }
    // The lookup's reference is kept in the stream until free_configs. If it fails there is no
    // configuration to drop, hence the jump past that step.
    stream->config = vyra_oa_config_lookup(perf, static_cast<u32>(props->metrics_set));
    if (!stream->config) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Invalid OA config id=%i\n", props->metrics_set);
        err = -EINVAL;
        goto err_noa;
    }
    // Taken before the unit is programmed and kept until after it is disabled, both here and in
    // the teardown.
    hold_engine(stream);
    err = alloc_oa_buffer(stream);
    if (err)
        goto err_engine;

    stream->ops = &vyra_oa_stream_ops;
    // In place before the stream is published and before the enable hook runs.
    perf->sseu = props->sseu;
    set_active_stream(perf, stream);
    err = enable_metric_set(stream);
    if (err) {
        oa_open_dbg(dev, "Unable to enable metric set\n");
        goto err_enable;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "opening stream oa config uuid=%s\n", stream->config->uuid);
    // Prepared but not started. Coming after the last step that can fail, the timer and wait queue
    // need no undoing below.
    hrtimer_prepare(&stream->poll_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    stream->poll_timer.function = vyra_oa_poll_check;
    wait_queue_head_setup(&stream->poll_wq, "&stream->poll_wq", nullptr);
    return 0;

// The labels fall through and undo the steps above from the point of failure. The stream is
// withdrawn first, as in the teardown, and the disable hook runs even though enabling failed,
// since some of the programming may already have been done.
err_enable:
    set_active_stream(perf, nullptr);
    perf->hooks.metric_set_disable(stream);
    free_oa_buffer(stream);
err_engine:
    // The configuration has no label of its own: hold_engine cannot fail, so the first failure
    // after the lookup is that of the buffer, which lands here.
    free_configs(stream);
    release_engine(stream);
err_noa:
    free_noa_wait(stream);
err_filter:
    if (stream->gem_ctx)
        release_filter_context(stream);
    return err;
}

// Builds the stream and wraps it in a descriptor, with perf->lock held. The context reference from
// the lookup passes to the stream on success and is put at err_ctx on failure. Returns the
// descriptor or a negative error.
int open_stream_locked(vyra_device* dev, const drm_vyra_perf_open_param* param, const vyra_perf_open_props* props,
                       drm_file_priv* file)
{
    vyra_perf_unit* perf = &dev->perf;
    vyra_gem_context* ctx = nullptr;
    if (props->single_context) {
        auto* client = static_cast<vyra_client_record*>(file->driver_priv);
        ctx = vyra_gem_context_lookup(client, static_cast<u32>(props->ctx_handle));
        if (IS_ERR(ctx)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                             "Failed to look up context with ID %u for opening perf stream\n",
                             static_cast<u32>(props->ctx_handle));
            return static_cast<int>(PTR_ERR(ctx));
        }
    }
    // Declared ahead of the first goto, as C++ does not allow a jump past an initialised variable
    // into its scope. The block around the descriptor code below exists for the same reason.
    int err;
    vyra_perf_stream* stream = nullptr;
    // Preemption can be held off for a single context alone, so the request needs a context
    // handle.
    if (props->hold_preemption && !props->single_context) {
        oa_open_dbg(dev, "preemption disable with no context\n");
        err = -EINVAL;
        goto err_ctx;
    }
    stream = static_cast<vyra_perf_stream*>(kzalloc(sizeof(vyra_perf_stream), ALLOC_KERNEL));
    if (!stream) {
        err = -ENOMEM;
        goto err_ctx;
    }
    stream->perf = perf;
    stream->gem_ctx = ctx;
    stream->poll_period_ns = props->poll_period_ns;
    err = vyra_oa_stream_build(stream, props);
    if (err)
        goto err_free;
    if (WARN(stream->sample_flags != props->sample_flags, "%s\n",
             "WARN_ON(stream->sample_flags != props->sample_flags)")) {
        err = -ENODEV;
        goto err_destroy;
    }
    {
        u32 fd_flags = (param->flags & VYRA_PERF_FLAG_FD_CLOEXEC ? VYRA_PERF_FILE_CLOEXEC : 0) |
                       (param->flags & VYRA_PERF_FLAG_FD_NONBLOCK ? VYRA_PERF_FILE_NONBLOCK : 0);
        int fd = zuv_anon_fd_create("[vyra_perf]", &vyra_perf_stream_fops, stream, fd_flags);
        if (fd < 0) {
            err = fd;
            goto err_destroy;
        }
        // A stream opened with the DISABLED flag is handed out fully configured but not started.
        if (!(param->flags & VYRA_PERF_FLAG_DISABLED))
            vyra_perf_stream_start(stream);
        // Keeps the device alive on behalf of the open stream. The failure paths do not get this
        // far and so have nothing to put.
        refcount_acquire(&dev->drm.ref);
        return fd;
    }

err_destroy:
    // Undoes a completed build; freeing the stream and putting the context are left to the labels
    // below. A failed build has already cleaned up after itself and enters at err_free.
    stream->ops->destroy(stream);
err_free:
    kfree(stream);
err_ctx:
    if (ctx)
        vyra_gem_context_put(ctx);
    return err;
}

}  // namespace

// Releases everything vyra_oa_stream_build acquired, but neither frees the stream nor puts its
// gem_ctx reference; that remains with the caller. The stream must be the active one.
void vyra_oa_stream_teardown(vyra_perf_stream* stream)
{
    vyra_perf_unit* perf = stream->perf;
    WARN_ON(stream != perf->active_stream);
    // First, so that the context walks below and the image hook no longer
    // see the stream.
    set_active_stream(perf, nullptr);
    // Runs while the engine is still held awake and before the OA buffer goes, so that the unit is
    // switched off before its memory is released.
    perf->hooks.metric_set_disable(stream);
    free_oa_buffer(stream);
    release_engine(stream);
    if (stream->gem_ctx)
        release_filter_context(stream);
    free_configs(stream);
    free_noa_wait(stream);
    if (perf->spurious_report_limit.suppressed)
        drm_device_printk(&perf->device->drm, KERN_NOTICE,
                          "%d spurious OA report notices suppressed due to ratelimiting\n",
                          static_cast<int>(perf->spurious_report_limit.suppressed));
}

int vyra_perf_open_stream_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    vyra_perf_unit* perf = &dev->perf;
    if (!vyra_perf_unit_available(dev))
        return -ENOTSUPP;
    const auto* param = static_cast<const drm_vyra_perf_open_param*>(data);
    if (param->flags & ~PERF_OPEN_FLAGS) {
        oa_open_dbg(dev, "Unknown drm_vyra_perf_open_param flag\n");
        return -EINVAL;
    }
    // Read and checked before the lock is taken, so copying from user memory does not hold up
    // other users of the unit.
    vyra_perf_open_props props;
    int err = read_properties(dev, param, &props);
    if (err)
        return err;
    // Decided after the whole list has been read, since the client's own configuration may come at
    // any position in it.
    if (!props.has_sseu)
        props.sseu = default_sseu(props.engine);
    // Covers everything from the busy test to the publishing of the stream; without it two opens
    // could both find the unit free.
    mutex_guard guard(&perf->lock);
    return open_stream_locked(dev, param, &props, file);
}

}  // namespace vmod
