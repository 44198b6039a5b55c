// The GT's life cycle from driver load to release (early set-up, MMIO
// set-up, GGTT attach, bring-up, registration, teardown) and its GT-wide
// hardware services: fault reporting and error clearing, TLB invalidation,
// GGTT write drains, steered reads, idle waits and the information print.
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_clock_utils.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"
#include "drivers/gpu/drm/vyra/gt/intel_mocs.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_ilk.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/gt/intel_region_lmem.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_gtt_legacy.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// A steering table of the register header as the GT's range list.
template <usize N>
const gt_mcr_range* mcr_table(const u32 (&ranges)[N][2])
{
    // The lists carry no length: intel_gt_read_steered_fw walks each one until an entry whose end
    // is 0. The cast relies on each pair holding start and end in that order, of which the
    // assertion checks only the size.
    static_assert(sizeof(gt_mcr_range) == sizeof(ranges[0]));
    return reinterpret_cast<const gt_mcr_range*>(ranges);
}

// The fault register of each engine class on versions 6 and 7.
constexpr gt_error_reg gen6_fault_reg_of_class[] = {
    RING_FAULT_REG_RCS,   // render
    RING_FAULT_REG_VCS,   // video decode
    RING_FAULT_REG_VECS,  // video enhancement
    RING_FAULT_REG_BCS,   // copy
};

// TLB invalidation registers by class (render, video decode, video
// enhancement, copy).
constexpr gt_tlb_reg gen8_tlb_regs[] = {GEN8_RTCR, GEN8_M1TCR, GEN8_VTCR, GEN8_BTCR};
constexpr gt_tlb_reg gen12_tlb_regs[] = {GEN12_GFX_TLB_INV_CR, GEN12_VD_TLB_INV_CR, GEN12_VE_TLB_INV_CR,
                                         GEN12_BLT_TLB_INV_CR};

constexpr u32 gt_forcewake_all = FORCEWAKE_ALL;
bool tlb_unsupported_warned;
ratelimit_window tlb_timeout_window = ratelimit_default_window;
constexpr s32 default_image_idle_jiffies = 20;  // 200 ms

void gt_clear_register(intel_uncore_unit* uncore, vyra_reg reg)
{
    // Writing back the value just read clears only the bits that were seen set, as these registers
    // drop a bit when a 1 is written to it. An error raised between the read and the write is thus
    // not lost.
    intel_uncore_write(uncore, reg, intel_uncore_read(uncore, reg));
}

void gt_clear_fault_bit(intel_uncore_unit* uncore, vyra_reg reg)
{
    // Only the valid bit is dropped; the rest of the register keeps its value. The read that
    // follows forces the write out to the hardware before the function returns.
    intel_uncore_rmw(uncore, reg, RING_FAULT_VALID, 0);
    (void)intel_uncore_read(uncore, reg);
}

void gt_quiesce_rings(intel_uncore_unit* uncore, const u32* bases, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        // The control register goes first, so that the ring is disabled before its head, tail and
        // start are zeroed under it.
        intel_uncore_write(uncore, RING_CTL(bases[i]), 0);
        intel_uncore_write(uncore, RING_HEAD(bases[i]), 0);
        intel_uncore_write(uncore, RING_TAIL(bases[i]), 0);
        intel_uncore_write(uncore, RING_START(bases[i]), 0);
    }
}

void gt_quiesce_unused_rings(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    // The I830 is itself a version 2 platform, so it has to be tested before the version, or it
    // would get the general version 2 list. Versions above 3 have nothing to quiesce here.
    if (IS_PLATFORM(dev, INTEL_I830))
        gt_quiesce_rings(gt->uncore, I830_UNUSED_RING_BASES, array_count(I830_UNUSED_RING_BASES));
    else if (GRAPHICS_VER(dev) == 2)
        gt_quiesce_rings(gt->uncore, GEN2_UNUSED_RING_BASES, array_count(GEN2_UNUSED_RING_BASES));
    else if (GRAPHICS_VER(dev) == 3)
        gt_quiesce_rings(gt->uncore, GEN3_UNUSED_RING_BASES, array_count(GEN3_UNUSED_RING_BASES));
}

// ---------------------------------------------------------------------------
// Bring-up pieces.

int gt_scratch_setup(vyra_gt* gt, u32 size)
{
    vyra_device* dev = gt->device;
    // Three sources are tried in order: local memory, stolen memory, then internal pages. Each
    // fallback runs only if the one before returned an error pointer, and only the last error
    // reaches the caller.
    drm_vyra_gem_object* obj = vyra_gem_object_new_in_lmem(dev, size, OBJ_VOLATILE);
    if (IS_ERR(obj))
        obj = vyra_gem_object_new_stolen(dev, size);
    if (IS_ERR(obj))
        obj = vyra_gem_object_new_internal(dev, size);
    if (IS_ERR(obj)) {
        drm_error_print("Failed to allocate scratch page\n");
        return static_cast<int>(PTR_ERR(obj));
    }
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &gt->ggtt->vm, nullptr);
    // A failed lookup skips the pin and shares its error path. The object is put there because
    // scratch_vma is still unset, so gt_scratch_release would not find it.
    int err = IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma)) : vyra_vma_pin_global(vma, nullptr, 0, PIN_HIGH);
    if (err) {
        vyra_gem_object_put(obj);
        return err;
    }
    vyra_vma_exclude_from_shrinker(vma);
    gt->scratch_vma = vma;
    return 0;
}

void gt_scratch_release(vyra_gt* gt)
{
    if (gt->scratch_vma)
        vyra_vma_unpin_and_drop(&gt->scratch_vma, 0);
}

gpu_address_space* gt_kernel_vm(vyra_gt* gt)
{
    // Without full per-process tables the kernel contexts run in the global GTT. An extra
    // reference is taken on it, so that gt_kernel_vm_drop can put one reference whichever kind of
    // address space this returned.
    if (INTEL_INFO(gt->device)->ppgtt_type < INTEL_PPGTT_FULL)
        return gpu_vm_get(&gt->ggtt->vm);
    gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(gt);
    if (IS_ERR(ppgtt))
        return ERR_PTR<gpu_address_space>(static_cast<int>(PTR_ERR(ppgtt)));
    // Null is passed on as it is; intel_gt_bring_up turns it into -ENOMEM.
    return ppgtt ? vyra_ppgtt_vm(ppgtt) : nullptr;
}

void gt_kernel_vm_drop(vyra_gt* gt)
{
    // The field is emptied before the put, so intel_gt_vm no longer hands out the address space
    // being dropped. A second call finds null and does nothing, which matters as both a failed
    // bring-up and intel_gt_release come through here.
    gpu_address_space* vm = gt->kernel_vm;
    gt->kernel_vm = nullptr;
    if (vm)
        gpu_vm_put(vm);
}

// Copies the state object of each context that ran its default request into
// the engine's default image.
int gt_store_default_images(vyra_gt* gt, vyra_request* const* requests)
{
    for (u32 id = 0; id < VYRA_NUM_ENGINES; id++) {
        vyra_request* rq = requests[id];
        if (!rq)
            continue;
        // A request that ended in error may have left a half-written context, which must not
        // become the template for later ones. Images stored for lower engine ids stay in place
        // when this returns.
        if (rq->fence.error)
            return -EIO;
        vyra_vma* state = rq->context->state;
        // An engine whose context has no state object gets no default image, so it does not count
        // in intel_gt_isolation_class_mask either.
        if (!state)
            continue;
        zuv_file* file = shmem_create_from_object(state->obj);
        if (IS_ERR(file))
            return static_cast<int>(PTR_ERR(file));
        rq->engine->default_image = file;
    }
    return 0;
}

// Runs one request per engine on a fresh context (workarounds and render
// state) and keeps each context image as the engine's default image.
int gt_record_default_images(vyra_gt* gt)
{
    // Indexed by engine id. A non-null entry means that this function owns a reference to the
    // request and one to the request's context; the last loop drops both.
    vyra_request* requests[VYRA_NUM_ENGINES] = {};
    gt_engine* engine;
    u32 id;
    int err = 0;

    for_each_gt_engine(engine, gt, id) {
        intel_context* ce = intel_context_new(engine);
        if (IS_ERR(ce)) {
            err = static_cast<int>(PTR_ERR(ce));
            break;
        }
        // A failed init holds nothing: only a successful one is finished.
        intel_renderstate so;
        err = intel_renderstate_init(&so, ce);
        if (!err) {
            vyra_request* rq = vyra_request_new_on_context(ce);
            if (IS_ERR(rq)) {
                err = static_cast<int>(PTR_ERR(rq));
            } else {
                // Once a request exists it is finished and queued even if emitting into it failed.
                // The error is kept in err, so its context image is never stored.
                err = intel_engine_emit_ctx_workarounds(rq);
                if (!err)
                    err = intel_renderstate_emit(&so, rq);
                requests[id] = vyra_request_get(rq);
                vyra_request_finish_and_queue(rq);
            }
            intel_renderstate_fini(&so, ce);
        }
        if (err) {
            // Without a request the last loop cannot reach this context, so it is put here. With
            // one, the loop puts it through rq->context, and a put here would be one too many.
            if (!requests[id])
                intel_context_put(ce);
            break;
        }
    }

    // After a failure too: the requests already queued run to their end
    // before the GT is wedged under them and their references dropped.
    int idle = intel_gt_wait_until_idle(gt, default_image_idle_jiffies);
    // An error from the loop above takes precedence over the result of the wait. A time-out is
    // reported as -EIO, and the images are read only after the wait, when the contexts have been
    // written out.
    if (!err)
        err = idle == -ETIME ? -EIO : gt_store_default_images(gt, requests);
    if (err)
        intel_gt_declare_wedged(gt);

    for (id = 0; id < VYRA_NUM_ENGINES; id++) {
        vyra_request* rq = requests[id];
        if (!rq)
            continue;
        // The context pointer is read before the request is put, since that put may free the
        // request.
        intel_context* ce = rq->context;
        vyra_request_put(rq);
        intel_context_put(ce);
    }
    return err;
}

// The register and bit that invalidate an engine's TLB; false for a class
// without one. Before version 12 each video decoder has a register of its
// own.
struct tlb_inval {
    vyra_reg reg = GEN8_RTCR;
    u32 bit = 0;
};

// The table is indexed by engine class and the bit by instance. On version 12, video decoder 2
// gives GEN12_VD_TLB_INV_CR with bit 1 << 2 = 4; on version 9, decoder 1 gives GEN8_VDBOX_TCR(1)
// with bit 1. When the result is false, out is left as it was.
bool tlb_inval_of(const gt_engine* engine, const gt_tlb_reg* regs, u32 ver, tlb_inval* out)
{
    u32 cls = engine->engine_class;
    if (cls > COPY_ENGINE_CLASS)
        return false;
    if (ver < 12 && cls == VIDEO_DECODE_CLASS) {
        out->reg = GEN8_VDBOX_TCR(engine->instance);
        out->bit = 1;
    } else {
        out->reg = regs[cls];
        out->bit = 1u << engine->instance;
    }
    return true;
}

}  // namespace

vyra_gt* to_gt(vyra_device* dev) { return &dev->gt; }
// The GT lives in its device record: these hold before the early set-up.
vyra_device* intel_gt_device(vyra_gt* gt) { return container_of(gt, &vyra_device::gt); }
intel_uncore_unit* intel_gt_uncore(vyra_gt* gt) { return &intel_gt_device(gt)->uncore; }
gpu_address_space* intel_gt_vm(vyra_gt* gt) { return gt->kernel_vm; }
list_head* intel_gt_closed_vmas(vyra_gt* gt) { return &gt->closed_bindings; }
unsigned long* intel_gt_reset_flags(vyra_gt* gt) { return &gt->reset.flags; }
u32 intel_gt_engine_mask(vyra_gt* gt) { return gt->gt_info.present_engines; }
// An id past the end of the table gives null instead of a read beyond it.
gt_engine* intel_gt_engine(vyra_gt* gt, u32 id) { return id < VYRA_NUM_ENGINES ? gt->engine[id] : nullptr; }
u32 intel_gt_cs_timestamp_hz(vyra_gt* gt) { return gt->ts_frequency_hz; }
// GT_WEDGED is a bit number and not a mask, hence the shift.
bool intel_gt_is_wedged(vyra_gt* gt) { return (gt->reset.flags >> GT_WEDGED) & 1; }

// ---------------------------------------------------------------------------
// Load stages.

void intel_gt_setup_early(vyra_gt* gt, vyra_device* dev)
{
    // Both pointers are set first so that they are in place for the set-up calls below, which are
    // handed only the GT or a part of it.
    gt->device = dev;
    gt->uncore = &dev->uncore;
    // Only the address of this byte is used, as the identity of the lock's class; it is static so
    // that the address stays valid after the function returns.
    static const char tlb_key = 0;
    mutex_setup(&gt->tlb_invalidate_lock, "&gt->tlb_invalidate_lock", &tlb_key);
    list_init(&gt->closed_bindings);
    llist_init(&gt->fence_watchdog.list);
    work_item_setup(&gt->fence_watchdog.work, intel_gt_watchdog_work);

    intel_gt_batch_pool_setup(gt);
    intel_gt_reset_setup(gt);
    intel_gt_init_requests(gt);
    vyra_gt_init_timelines(gt);
    intel_gt_pm_setup_early(gt);
    intel_uc_setup_early(&gt->microcontrollers);
    intel_rps_setup_early(&gt->rps);
}

int intel_gt_setup_mmio(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    intel_uncore_unit* uncore = gt->uncore;

    intel_gt_read_ts_frequency(gt);
    intel_uc_setup_mmio(&gt->microcontrollers);
    intel_sseu_setup(gt);

    // This needs the topology read by intel_sseu_setup just above. The mask is the union of two
    // sources: the slices derived from slice 0's subslices in groups of 8, and the enable bits in
    // the fuse register.
    if (INTEL_INFO(dev)->has_mslices) {
        u32 ss = intel_sseu_subslices_of(&gt->gt_info.sseu, 0);
        gt->gt_info.mem_slice_mask = intel_sseu_slices_from_dss(ss, 8);
        gt->gt_info.mem_slice_mask |= intel_uncore_read(uncore, GEN10_MIRROR_FUSE3) & GEN12_MEML3_EN_MASK;
    }

    // A steering type that gets no table here is skipped by intel_gt_read_steered_fw. The two
    // platforms are matched by name before the version test, which covers version 11 up to but not
    // including 12.50.
    if (IS_PLATFORM(dev, INTEL_DG2)) {
        gt->mcr_ranges[MSLICE] = mcr_table(XEHPSDV_MSLICE_RANGES);
        gt->mcr_ranges[LNCF] = mcr_table(DG2_LNCF_RANGES);
    } else if (IS_PLATFORM(dev, INTEL_XEHPSDV)) {
        gt->mcr_ranges[MSLICE] = mcr_table(XEHPSDV_MSLICE_RANGES);
        gt->mcr_ranges[LNCF] = mcr_table(XEHPSDV_LNCF_RANGES);
    } else if (GRAPHICS_VER(dev) >= 11 && GRAPHICS_VER_FULL(dev) < IP_VER(12, 50)) {
        gt->mcr_ranges[L3BANK] = mcr_table(ICL_L3BANK_RANGES);
        // The fuse marks banks that are switched off, so it is inverted before masking. With four
        // banks, a field of 0b0001 becomes 0b1110, and steered reads then go to bank 1.
        gt->gt_info.l3_bank_mask = ~intel_uncore_read(uncore, GEN10_MIRROR_FUSE3) & GEN10_L3BANK_MASK;
    } else if (INTEL_INFO(dev)->has_mslices) {
        // The case is only reported and the load goes on; with no table set, reads on such a
        // platform take the unsteered path.
        VYRA_MISSING_CASE("(&(vyra)->__info)->platform", INTEL_INFO(dev)->platform);
    }

    return intel_engines_probe_mmio(gt);
}

void intel_gt_attach_ggtt(vyra_gt* gt, gpu_ggtt* ggtt) { gt->ggtt = ggtt; }

int intel_gt_probe_local_memory(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    gpu_memory_region* mem = intel_gt_lmem_region_setup(gt);
    // Only -ENODEV, meaning that there is no such memory, leads to the fake region; other errors
    // are real failures. If the fake set-up answers -ENODEV as well, the GT simply has no local
    // memory, and that counts as success.
    if (IS_ERR(mem) && PTR_ERR(mem) == -ENODEV)
        mem = intel_gt_fake_lmem_setup(gt);
    if (IS_ERR(mem)) {
        int err = static_cast<int>(PTR_ERR(mem));
        if (err == -ENODEV)
            return 0;
        drm_error_print("Failed to setup region(%d) type=%d\n", err, INTEL_MEMORY_LOCAL);
        return err;
    }
    mem->id = INTEL_REGION_LMEM;
    gpu_memory_region_format_name(mem, "local%u", mem->instance);
    // The region is published in the device's table only after its id and name are set; on the
    // paths that return earlier the slot is not touched.
    dev->mm.regions[INTEL_REGION_LMEM] = mem;
    return 0;
}

// ---------------------------------------------------------------------------
// Hardware initialisation.

int intel_gt_init_hardware(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    intel_uncore_unit* uncore = gt->uncore;
    int ret;

    gt->hw_init_time = static_cast<s64>(zuv_clock_ns());
    // Held over all the register programming below, so that the hardware cannot power down between
    // two writes. Every exit after this point must pass through the out label, which gives it
    // back.
    intel_uncore_fw_get(uncore, gt_forcewake_all);

    if (dev->edram_mb && GRAPHICS_VER(dev) <= 8)
        intel_uncore_rmw(uncore, HSW_IDICR, 0, IDIHASHMSK_ALL);
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        intel_uncore_write(uncore, HSW_MI_PREDICATE_RESULT_2,
                           INTEL_INFO(dev)->gt == 3 ? LOWER_SLICE_ENABLED : LOWER_SLICE_DISABLED);

    // The result of the check is dropped on purpose of the cast: a workaround that did not stick
    // does not stop the initialisation.
    intel_gt_apply_workarounds(gt);
    (void)intel_gt_verify_workarounds(gt, "init");
    intel_gt_enable_swizzling(gt);
    gt_quiesce_unused_rings(gt);

    ret = intel_ppgtt_init_hw(gt);
    if (ret) {
        vyra_dev_log(dev, KERN_ERR, "Enabling PPGTT failed (%d)\n", ret);
        goto out;
    }
    // The operations and each hook in them are optional. Where either is null there is nothing to
    // start, and ret keeps the 0 from the PPGTT step.
    if (gt->microcontrollers.ops && gt->microcontrollers.ops->hw_setup) {
        ret = gt->microcontrollers.ops->hw_setup(&gt->microcontrollers);
        if (ret) {
            vyra_dev_log(dev, KERN_ERR, "Enabling uc failed (%d)\n", ret);
            goto out;
        }
    }
    intel_mocs_program_global(gt);
out:
    intel_uncore_fw_put(uncore, gt_forcewake_all);
    return ret;
}

// ---------------------------------------------------------------------------
// Bring-up: engines, default context images, the migration context. Every
// failure leaves the GT wedged for good; the engines stay for late resets.

int intel_gt_bring_up(vyra_gt* gt)
{
    vyra_uc* uc = &gt->microcontrollers;
    const vyra_uc_ops* uc_ops = uc->ops;
    int err;

    // Forcewake is held across the whole bring-up. The success path and the out_fw label each put
    // it once, so a new exit has to go through one of them.
    intel_uncore_fw_get(gt->uncore, gt_forcewake_all);

    err = gt_scratch_setup(gt, GRAPHICS_VER(gt->device) == 2 ? 256 * 1024 : 4096);
    if (err)
        goto out_fw;

    intel_gt_pm_setup(gt);

    gt->kernel_vm = gt_kernel_vm(gt);
    // Null and error pointers both end here. The field is reset so that intel_gt_vm and
    // gt_kernel_vm_drop never meet an error pointer.
    if (IS_ERR_OR_NULL(gt->kernel_vm)) {
        err = gt->kernel_vm ? static_cast<int>(PTR_ERR(gt->kernel_vm)) : -ENOMEM;
        gt->kernel_vm = nullptr;
        goto err_pm;
    }

    // A failure here also goes to err_engines, so the teardown has to cope with engines that were
    // only partly brought up.
    err = intel_engines_bring_up(gt);
    if (err)
        goto err_engines;
    if (uc_ops && uc_ops->setup) {
        err = uc_ops->setup(uc);
        if (err)
            goto err_engines;
    }
    // The GT starts wedged and stays so until its first successful resume, so this has to come
    // before the default requests are sent.
    err = intel_gt_resume_system(gt);
    if (err)
        goto err_uc_init;

    err = gt_record_default_images(gt);
    if (err)
        goto err_gt;

    // The result of the migration set-up is ignored: the GT counts as brought up even without a
    // migration context.
    intel_uc_setup_late(uc);
    (void)vyra_migrate_setup(&gt->migrate, gt);
    intel_uncore_fw_put(gt->uncore, gt_forcewake_all);
    return 0;

err_gt:
    // The labels undo the steps in reverse and fall through, so each failure enters at the last
    // step that succeeded. Wedging comes before the suspend so that no new work starts while the
    // GT is being stopped.
    intel_gt_wedge_on_fini(gt);
    intel_gt_suspend_begin(gt);
    intel_gt_suspend_finish(gt);
    if (uc_ops && uc_ops->hw_teardown)
        uc_ops->hw_teardown(uc);
err_uc_init:
    if (uc_ops && uc_ops->teardown)
        uc_ops->teardown(uc);
err_engines:
    intel_engines_teardown(gt);
    gt_kernel_vm_drop(gt);
err_pm:
    intel_gt_pm_teardown(gt);
    gt_scratch_release(gt);
out_fw:
    // Every failure passes here, after its own unwinding, which is what makes the wedged state
    // permanent whichever step failed.
    intel_gt_wedge_on_init(gt);
    intel_uncore_fw_put(gt->uncore, gt_forcewake_all);
    return err;
}

// ---------------------------------------------------------------------------
// Registration and teardown.

void intel_gt_register(vyra_gt* gt) { ilk_power_device_register(gt->device); }

void intel_gt_unregister(vyra_gt* gt)
{
    ilk_power_device_unregister(gt->device);
    // Wedging first keeps new requests from reaching the engines that are about to be reset. The
    // reset touches registers, so it runs with the device held awake, and its result is not used.
    intel_gt_declare_wedged(gt);
    with_intel_rpm(&gt->device->runtime_pm)(void) intel_gt_hw_reset_engines(gt, ALL_ENGINES);
}

void intel_gt_remove(vyra_gt* gt)
{
    // The GT is wedged and suspended before anything is taken apart. The migration context and the
    // microcontrollers go before the engines; the kernel address space and the scratch page
    // outlive them all and are left to intel_gt_release.
    intel_gt_wedge_on_fini(gt);
    intel_gt_suspend_begin(gt);
    intel_gt_suspend_finish(gt);
    vyra_migrate_teardown(&gt->migrate);
    intel_uc_remove(&gt->microcontrollers);
    intel_engines_teardown(gt);
}

void intel_gt_release(vyra_gt* gt)
{
    gt_kernel_vm_drop(gt);
    intel_gt_pm_teardown(gt);
    gt_scratch_release(gt);
    intel_gt_batch_pool_flush(gt);
}

void intel_gt_final_release(vyra_gt* gt)
{
    // Callbacks already queued by earlier frees may still touch requests, timelines or engines, so
    // they have to finish before those are taken down.
    rcu_wait_for_callbacks();
    intel_uc_release_late(&gt->microcontrollers);
    intel_gt_fini_requests(gt);
    intel_gt_reset_teardown(gt);
    vyra_gt_fini_timelines(gt);
    intel_engines_dispose(gt);
}

// ---------------------------------------------------------------------------
// Faults and error registers.

void intel_gt_report_and_clear_faults(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    u32 ver = GRAPHICS_VER(dev);

    if (ver >= 8) {
        bool gen12 = ver >= 12;
        // From version 8 on, all engines share one fault register, so the engine comes from its
        // bits 12 to 14. A value of 0x2013 decodes to engine 2, source 2 and type 1.
        u32 fault = intel_uncore_read(uncore, gen12 ? GEN12_RING_FAULT_REG : GEN8_RING_FAULT_REG);
        if (fault & RING_FAULT_VALID) {
            u32 data0 = intel_uncore_read(uncore, gen12 ? GEN12_FAULT_TLB_DATA0 : GEN8_FAULT_TLB_DATA0);
            u32 data1 = intel_uncore_read(uncore, gen12 ? GEN12_FAULT_TLB_DATA1 : GEN8_FAULT_TLB_DATA1);
            // data0 holds address bits 12 to 43 and the low bits of data1 those from 44 up. With
            // data0 = 0x00012345 and a high part of 1 the address is 0x100012345000, printed as
            // 0x00001000_12345000.
            u64 addr = static_cast<u64>(data1 & FAULT_VA_HIGH_BITS) << 44 | static_cast<u64>(data0) << 12;
            drm_debug_print(DRM_DBG_CAT_DRIVER,
                            "Unexpected fault\n\tAddr: 0x%08x_%08x\n\tAddress space: %s\n\tEngine ID: %d\n\t"
                            "Source ID: %d\n\tType: %d\n",
                            static_cast<u32>(addr >> 32), static_cast<u32>(addr),
                            (data1 & FAULT_GTT_SEL) ? "GGTT" : "PPGTT", static_cast<int>((fault >> 12) & 0x7),
                            static_cast<int>((fault >> 3) & 0xff), static_cast<int>((fault >> 1) & 0x3));
        }
    } else if (ver >= 6) {
        gt_engine* engine;
        u32 id;
        for_each_gt_engine(engine, gt, id) {
            // Versions 6 and 7 have a fault register per engine, which holds the page address in
            // its upper 20 bits and the details in the lower 12. There is no separate address
            // register to read.
            u32 fault = intel_uncore_read(uncore, gen6_fault_reg_of_class[engine->engine_class]);
            if (!(fault & RING_FAULT_VALID))
                continue;
            drm_debug_print(DRM_DBG_CAT_DRIVER,
                            "Unexpected fault\n\tAddr: 0x%08lx\n\tAddress space: %s\n\tSource ID: %d\n\t"
                            "Type: %d\n",
                            static_cast<unsigned long>(fault & ~0xfffu), (fault & RING_FAULT_GTTSEL) ? "GGTT" : "PPGTT",
                            static_cast<int>((fault >> 3) & 0xff), static_cast<int>((fault >> 1) & 0x3));
        }
    } else {
        return;
    }
    // Clearing comes last because it drops the valid bits tested above. It runs even when no fault
    // was found, so the other error registers are cleared too; versions below 6 have returned by
    // now.
    intel_gt_clear_error_regs(gt, ALL_ENGINES);
}

void intel_gt_clear_error_regs(vyra_gt* gt, u32 engine_mask)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    u32 ver = GRAPHICS_VER(dev);

    if (ver != 2)
        gt_clear_register(uncore, PGTBL_ER);
    gt_clear_register(uncore, ver < 4 ? IPEIR : IPEIR_I965);
    gt_clear_register(uncore, GMCH_EIR);
    if (u32 eir = intel_uncore_read(uncore, GMCH_EIR)) {
        // Bits that stay set are masked so that they stop raising the
        // master error interrupt.
        drm_debug_print(DRM_DBG_CAT_DRIVER, "EIR stuck: 0x%08x, masking\n", eir);
        // The stuck bits are added to the mask and those already masked stay masked. Only then is
        // the latched interrupt acknowledged; in the other order the unmasked error could raise it
        // again.
        intel_uncore_rmw(uncore, GMCH_EMR, 0, eir);
        intel_uncore_write(uncore, GMCH_IRQ_BANK.iir, GEN3_MASTER_ERROR_INTERRUPT);
    }

    if (ver >= 12) {
        // With a single register for all engines, engine_mask has no effect from version 8 on; it
        // selects engines only on versions 6 and 7.
        gt_clear_fault_bit(uncore, GEN12_RING_FAULT_REG);
    } else if (ver >= 8) {
        gt_clear_fault_bit(uncore, GEN8_RING_FAULT_REG);
    } else if (ver >= 6) {
        gt_engine* engine;
        u32 id;
        for_each_gt_engine(engine, gt, id)
            if (engine->mask & engine_mask)
                gt_clear_fault_bit(uncore, gen6_fault_reg_of_class[engine->engine_class]);
    }
}

// ---------------------------------------------------------------------------
// TLBs, GGTT writes, steering, idling.

void intel_gt_invalidate_tlbs(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uncore = intel_gt_uncore(gt);
    u32 ver = GRAPHICS_VER(dev);

    // A GT without engines (not set up yet) has no TLBs to invalidate.
    if (intel_gt_is_wedged(gt) || ver < 8 || !gt->gt_info.present_engines)
        return;
    const gt_tlb_reg* regs;
    if (ver == 12) {
        regs = gen12_tlb_regs;
    } else if (ver >= 8 && ver <= 11) {
        regs = gen8_tlb_regs;
    } else {
        // Versions below 8 have already returned, so this branch is for those above 12. The flag
        // limits the warning to one for the whole driver.
        if (!tlb_unsupported_warned) {
            tlb_unsupported_warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Platform does not implement TLB invalidation!");
        }
        return;
    }
    // The caller must already hold the device awake; this function takes forcewake but no runtime
    // power reference.
    intel_rpm_assert_access(&dev->runtime_pm);

    // Keeps a second caller from writing the request bits again while this one is still polling
    // them.
    mutex_guard tlb(&gt->tlb_invalidate_lock);
    intel_uncore_fw_get(uncore, gt_forcewake_all);
    gt_engine* engine;
    u32 id;
    {
        // All requests are written before any is waited for, so the engines invalidate in parallel
        // and the waits overlap. Interrupts are off only for the writes, not for the polling,
        // which can take milliseconds.
        irq_lock_guard section;
        for_each_gt_engine(engine, gt, id) {
            tlb_inval inv;
            if (!tlb_inval_of(engine, regs, ver, &inv)) {
                WARN_ONCE(true, "drm_WARN_ON_ONCE(class >= num || !regs[class].reg)");
                continue;
            }
            // Version 12's video classes take the bit in masked form.
            bool masked = ver == 12 && (engine->engine_class == VIDEO_DECODE_CLASS ||
                                        engine->engine_class == VIDEO_ENHANCEMENT_CLASS);
            // In masked form the upper 16 bits say which of the lower 16 take effect: for instance
            // 1 the bit 0x2 is written as 0x00020002.
            intel_uncore_write_fw(uncore, inv.reg, masked ? masked_bit_enable(inv.bit) : inv.bit);
        }
    }
    for_each_gt_engine(engine, gt, id) {
        tlb_inval inv;
        // The hardware clears the bit when it is done, so the poll waits for 0. A time-out is only
        // logged, and callers are not told. The rate limit is asked last, so engines that finish
        // in time do not use it up.
        if (tlb_inval_of(engine, regs, ver, &inv) &&
            intel_uncore_poll_reg_fw(uncore, inv.reg, inv.bit, 0, 100, 4, nullptr) &&
            ratelimit_allow(&tlb_timeout_window, "intel_gt_invalidate_tlbs"))
            drm_error_print("%s TLB invalidation did not complete in %ums!\n", engine->name, 4u);
    }
    // The delayed put keeps the hardware awake a little longer, which spares another wake-up if a
    // further invalidation follows soon.
    intel_uncore_fw_put_later(uncore, gt_forcewake_all);
}

void intel_gt_drain_ggtt_writes(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // With a coherent GGTT the barrier alone is enough, and no register has to be touched.
    if (INTEL_INFO(dev)->has_coherent_ggtt)
        return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (GRAPHICS_VER(dev) < 6)
        intel_gtt_flush_chipset_writes();
    runtime_pm_record* rpm = &dev->runtime_pm;
    // A reference is taken only if the device is in use already; a sleeping device is not woken
    // for this. The value read is thrown away, as the read serves only to push the earlier writes
    // out ahead of it.
    if (intel_rpm_get_ref_if_in_use(rpm)) {
        {
            irq_lock_guard section;
            (void)intel_uncore_read_fw(intel_gt_uncore(gt), RING_HEAD_RCS);
        }
        intel_rpm_put_ref(rpm);
    }
}

void intel_gt_flush_chipset_cache(vyra_gt* gt)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (GRAPHICS_VER(intel_gt_device(gt)) < 6)
        intel_gtt_flush_chipset_writes();
}

u32 intel_gt_read_steered_fw(vyra_gt* gt, vyra_reg reg)
{
    for (u32 type = 0; type < NUM_STEERING_TYPES; type++) {
        const gt_mcr_range* range = gt->mcr_ranges[type];
        if (!range)
            continue;
        for (; range->end; range++) {
            // Both ends of a range belong to it, and the first match over all the types decides.
            if (reg.offset < range->start || reg.offset > range->end)
                continue;
            // The read goes to the lowest instance present, as a missing one would give no useful
            // value. An L3 bank mask of 0b1110 gives subslice 1. A memory slice mask of 0b0100
            // gives slice 2 for MSLICE and 4 for LNCF, which has two units per memory slice. An
            // empty mask is tested first and gives 0.
            u32 slice = 0;
            u32 subslice = 0;
            u32 l3 = gt->gt_info.l3_bank_mask;
            u32 ms = gt->gt_info.mem_slice_mask;
            if (type == L3BANK)
                subslice = l3 ? word_lowest_set(l3) : 0;
            else if (type == MSLICE)
                slice = ms ? word_lowest_set(ms) : 0;
            else
                slice = ms ? 2 * word_lowest_set(ms) : 0;
            return intel_uncore_read_steered_fw(gt->uncore, reg, slice, subslice);
        }
    }
    return intel_uncore_read_fw(gt->uncore, reg);
}

int intel_gt_wait_until_idle(vyra_gt* gt, s32 timeout)
{
    if (!intel_gt_awake(gt))
        return 0;
    s32 left;
    // The microcontrollers get only what the requests' waits left over.
    s32 remaining = timeout;
    // A positive result is the time left while requests remain, and it becomes the next round's
    // time-out, so the rounds together stay within the caller's limit. Zero means idle and a
    // negative value is an error.
    while ((left = intel_gt_retire_requests_wait(gt, timeout, &remaining)) > 0) {
        zuv_yield();
        if (zuv_signal_pending_state(TASK_INTERRUPTIBLE, zuv_current_task()))
            return -EINTR;
        timeout = left;
    }
    if (left < 0)
        return left;
    return intel_uc_wait_for_idle(&gt->microcontrollers, remaining < 0 ? 0 : remaining);
}

u32 intel_gt_isolation_class_mask(vyra_gt* gt)
{
    u32 mask = 0;
    gt_engine* engine;
    u32 id;
    // Engines of one user class share a bit: two engines of class 2 both set 1 << 2 = 4, so one
    // engine with an image is enough to report the class.
    for_each_gt_engine(engine, gt, id)
        if (engine->default_image)
            mask |= 1u << engine->user_class;
    return mask;
}

void intel_gt_print_info(vyra_gt* gt, drm_print_sink* p)
{
    drm_printer_printf(p, "available engines: %x\n", gt->gt_info.present_engines);
    intel_sseu_dump(&gt->gt_info.sseu, p);
}

void intel_gt_topology_summary(vyra_gt* gt, intel_gt_topology* out)
{
    const sseu_topology* sseu = &gt->gt_info.sseu;
    *out = {};
    out->slice_mask = sseu->slice_mask;
    out->subslice_total = intel_sseu_subslice_total(sseu);
    out->eu_total = sseu->eu_count;
    out->min_eu_in_pool = sseu->pool_min_eus;
    out->subslice_stride = sseu->subslice_mask_bytes;
    // The copy stops at the smaller of the two sizes: a 1-byte mask fills one entry and leaves the
    // other three 0, while a 6-byte mask is cut to its first 4 bytes.
    for (u32 i = 0; i < sizeof(out->subslice_mask0) && i < sseu->subslice_mask_bytes; i++)
        out->subslice_mask0[i] = sseu->subslice_masks[i];
}

}  // namespace vmod
