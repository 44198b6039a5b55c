// Engine set-up: the static engine table, the engine set from the platform
// mask and the media fuses, each engine's identity, MMIO base, properties
// and context-image size, the common bring-up (status page, scheduler,
// breadcrumbs, back end, kernel context, measured final breadcrumb) and
// teardown, and the small engine operations of the other areas.
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/ktime.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/tasklet.h>

namespace vmod {

namespace {

// One MMIO base of an engine: from this graphics version on.
struct engine_mmio_base {
    // The version takes 8 bits and the base 24, so an entry fits in one dword and a base must stay
    // below 0x1000000. Entries left out of a row are zero, and a zero base marks them as unused.
    u32 graphics_ver : 8;
    u32 base : 24;
};

// A row of the engine table: class, instance and the bases newest first;
// the first base whose version the device reaches is the engine's.
struct engine_info {
    u8 engine_class;
    u8 instance;
    u8 pad[2];
    engine_mmio_base mmio_bases[3];
};
// Four bytes of class, instance and padding plus three 4-byte bases make 16. A fourth base or a
// wider field would break this.
static_assert(sizeof(engine_info) == 16);

// Indexed by engine id.
constexpr engine_info engine_info_table[VYRA_NUM_ENGINES] = {
    {RENDER_CLASS, 0, {}, {{1, RENDER_RING_BASE}}},
    {COPY_ENGINE_CLASS, 0, {}, {{6, BLT_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 0, {}, {{11, GEN11_BSD_RING_BASE}, {6, GEN6_BSD_RING_BASE}, {4, BSD_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 1, {}, {{11, GEN11_BSD2_RING_BASE}, {8, GEN8_BSD2_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 2, {}, {{11, GEN11_BSD3_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 3, {}, {{11, GEN11_BSD4_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 4, {}, {{12, XEHP_BSD5_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 5, {}, {{12, XEHP_BSD6_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 6, {}, {{12, XEHP_BSD7_RING_BASE}}},
    {VIDEO_DECODE_CLASS, 7, {}, {{12, XEHP_BSD8_RING_BASE}}},
    {VIDEO_ENHANCEMENT_CLASS, 0, {}, {{11, GEN11_VEBOX_RING_BASE}, {7, VEBOX_RING_BASE}}},
    {VIDEO_ENHANCEMENT_CLASS, 1, {}, {{11, GEN11_VEBOX2_RING_BASE}}},
    {VIDEO_ENHANCEMENT_CLASS, 2, {}, {{12, XEHP_VEBOX3_RING_BASE}}},
    {VIDEO_ENHANCEMENT_CLASS, 3, {}, {{12, XEHP_VEBOX4_RING_BASE}}},
};

// Short names by class: render, video decode, video enhancement, copy.
constexpr const char* engine_class_names[] = {"rcs", "vcs", "vecs", "bcs"};

// Starting values that engine_create copies into each engine. The copy may then be adjusted for
// the platform, so code that wants an engine's real settings must read engine->props and not this
// table.
constexpr engine_properties engine_property_defaults = {
    .heartbeat_interval_ms = 2500,
    .max_busywait_duration_ns = 8000,
    .preempt_timeout_ms = 640,
    .stop_timeout_ms = 100,
    .timeslice_duration_ms = 1,
};

// An image size above this 1 MiB bound is reported and then replaced by 0, which the rest of
// set-up takes to mean that the engine has no context image.
constexpr u32 engine_context_size_limit = 1u << 20;
constexpr u32 kernel_context_ring_size = 4096;
constexpr u32 kernel_context_hwsp_offset = 256;
// Besides sizing the status page, this is the boundary between an offset and a real pointer in a
// context's timeline field, because an offset into the page is below 4096.
constexpr u32 status_page_size = 4096;
constexpr u32 measure_ring_size = 8192;
constexpr u32 measure_ring_wrap = 19;  // 32 - log2(8192)

// Rounds up to whole 4096-byte pages: 1 becomes 4096, 4096 stays as it is, 4097 becomes 8192 and 0
// stays 0. Sizes within 4095 of the u32 limit would wrap.
u32 round_up_page(u32 size) { return (size + 4095) & ~4095u; }

// Fills irq_service from creation on, so the pointer can be called before a back end has put its
// own handler there.
void nop_irq_handler(gt_engine*, u16) {}

// Forcewake is held and no interrupt section is open while the command
// streamer stops; inside one the wait may not sleep.
bool engine_wait_must_spin() { return in_atomic() || zuv_irq_nest_of_slot()->depth > 0; }

// ---------------------------------------------------------------------------
// Which engines exist.

// Media engines switched off by fuses (graphics version 11 on): drops them
// from the platform's mask and gives decoders their scaler access.
u32 engine_mask_from_fuses(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    gt_info_record* info = &gt->gt_info;
    u32 mask = INTEL_INFO(dev)->engine_mask;
    u32 ver = GRAPHICS_VER(dev);

    // Cleared before the early return, so versions below 11 leave with no scaler bits set and
    // engine_set_capabilities falls back on its version and instance tests.
    info->vdbox_sfc_mask = 0;
    if (ver < 11)
        return mask;

    // Before version 12.50 the register holds disable bits, so it is inverted. From 12.50 on it is
    // used as read. Either way a set bit means enabled from here on.
    u32 fuse = intel_uncore_read(gt->uncore, GEN11_GT_VEBOX_VDBOX_DISABLE);
    if (GRAPHICS_VER_FULL(dev) < IP_VER(12, 50))
        fuse = ~fuse;
    u32 vdbox_enable = field_get(GEN11_GT_VDBOX_DISABLE_MASK, fuse);
    u32 vebox_enable = field_get(GEN11_GT_VEBOX_DISABLE_MASK, fuse);

    // Counts the decoders that survive both the platform mask and the fuses, not the loop index.
    // The version-11 pairing below depends on that difference.
    u32 enabled_before = 0;
    for (u32 i = 0; i < VYRA_MAX_VCS; i++) {
        u32 bit = 1u << (VCS0 + i);
        // A decoder the platform lacks also loses its enable bit. The version-12 test below looks
        // back at the lower neighbour's bit, so the loop must run upwards for that bit to be
        // corrected already.
        if (!(mask & bit)) {
            vdbox_enable &= ~(1u << i);
            continue;
        }
        if (!(vdbox_enable & (1u << i))) {
            mask &= ~bit;
            drm_debug_print(DRM_DBG_CAT_DRIVER, "vcs%u fused off\n", i);
            continue;
        }
        // Scaler and format-converter units are shared by pairs of
        // decoders: the first enabled decoder of each pair gets one.
        bool sfc;
        // Version 11 pairs decoders by their order among the enabled ones. With 0 and 2 enabled,
        // decoder 0 sees a count of 0 and gets the unit, while decoder 2 sees 1 and gets none.
        if (ver == 11) {
            sfc = (enabled_before & 1) == 0;
        } else if (ver == 12) {
            // Version 12 pairs by fixed position, (0,1), (2,3) and so on. An even decoder gets the
            // unit, and an odd one gets it when its lower neighbour is off: with decoder 0 fused
            // off, decoder 1 has it.
            sfc = !((i & 1) && (vdbox_enable & (1u << (i - 1))));
        } else {
            VYRA_MISSING_CASE("((&(vyra)->__info)->graphics_ver)", ver);
            sfc = false;
        }
        if (sfc)
            info->vdbox_sfc_mask |= 1u << i;
        // Reached just by enabled decoders, since both other paths continue before it.
        enabled_before++;
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "vdbox enable: %04x, instances: %04lx\n", vdbox_enable,
                    static_cast<unsigned long>((mask & ENGINE_MASK_VCS) >> VCS0));

    // The same two-step filter for the enhancement engines, which have no scaler pairing to work
    // out.
    for (u32 i = 0; i < VYRA_MAX_VECS; i++) {
        u32 bit = 1u << (VECS0 + i);
        if (!(mask & bit)) {
            vebox_enable &= ~(1u << i);
            continue;
        }
        if (!(vebox_enable & (1u << i))) {
            mask &= ~bit;
            drm_debug_print(DRM_DBG_CAT_DRIVER, "vecs%u fused off\n", i);
        }
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "vebox enable: %04x, instances: %04lx\n", vebox_enable,
                    static_cast<unsigned long>((mask & ENGINE_MASK_VECS) >> VECS0));
    return mask;
}

// Builds one zeroed engine record and enters it in both lookup tables. It touches no back end:
// that waits for bring-up, when the whole engine set is known. The tables then own the record and
// engines_free releases it. Failure to allocate is the one error.
int engine_create(vyra_gt* gt, u32 id)
{
    vyra_device* dev = gt->device;
    const engine_info& info = engine_info_table[id];
    auto* engine = static_cast<gt_engine*>(kzalloc(sizeof(gt_engine), ALLOC_KERNEL));
    if (!engine)
        return -ENOMEM;

    engine->id = id;
    engine->legacy_index = -1;
    engine->mask = 1u << id;
    engine->device = dev;
    engine->gt = gt;
    engine->uncore = gt->uncore;
    engine->engine_class = info.engine_class;
    engine->instance = info.instance;
    // The class sits in the low 3 bits and the instance above them, so instance 2 of a class adds
    // 16 to the class number.
    engine->guc_id = info.engine_class | static_cast<u32>(info.instance) << 3;
    // The table is indexed by id, so the id, the class and the instance must all come from the
    // same row.
    engine->mmio_base = intel_engine_mmio_base(id, GRAPHICS_VER(dev));
    engine->irq_service = nop_irq_handler;
    str_printf(engine->name, sizeof(engine->name), "%s'%u", intel_engine_class_name(info.engine_class),
               info.instance);

    engine->props = engine_property_defaults;
    // The version-12 render engine cannot be preempted in time reliably.
    if (GRAPHICS_VER(dev) == 12 && info.engine_class == RENDER_CLASS)
        engine->props.preempt_timeout_ms = 0;
    // Taken after the platform adjustment, so on a version-12 render engine the saved default for
    // the preemption time-out is also 0 and not 640.
    engine->defaults = engine->props;

    engine->context_size = intel_engine_image_size(gt, info.engine_class);
    if (WARN(engine->context_size > engine_context_size_limit, "%s\n",
             "WARN_ON(engine->context_size > ((((1UL))) << (20)))"))
        engine->context_size = 0;
    // One engine with a context image is enough to set this capability for the whole device.
    if (engine->context_size)
        dev->caps.has_logical_contexts = true;

    list_init(&engine->status_notifiers);
    list_init(&engine->pinned_contexts);
    // Writing the mask register uses the engine's uncore, MMIO base, device and class, so those
    // fields must be filled in first.
    intel_engine_write_hwsp_mask(engine, ~0u);

    gt->engine_by_class[info.engine_class][info.instance] = engine;
    gt->engine[id] = engine;
    return 0;
}

// Depends on vdbox_sfc_mask, which engine_mask_from_fuses fills in. Bits are added to the
// capabilities and none are cleared.
void engine_set_capabilities(vyra_gt* gt, gt_engine* engine)
{
    u32 ver = GRAPHICS_VER(gt->device);
    if (engine->engine_class == VIDEO_DECODE_CLASS) {
        // From version 11 all decoders qualify. On versions 9 and 10 just instance 0 does.
        if (ver >= 11 || (ver >= 9 && engine->instance == 0))
            engine->capabilities |= VYRA_VIDEO_DECODE_HEVC;
        // From version 11 a decoder qualifies through its bit in the scaler mask. The second test
        // has no upper version bound, so instance 0 also qualifies there whatever its bit says.
        if ((ver >= 11 && (gt->gt_info.vdbox_sfc_mask & (1u << engine->instance))) ||
            (ver >= 9 && engine->instance == 0))
            engine->capabilities |= VYRA_VIDEO_AND_ENHANCE_SFC;
    } else if (engine->engine_class == VIDEO_ENHANCEMENT_CLASS) {
        if (ver >= 9)
            engine->capabilities |= VYRA_VIDEO_AND_ENHANCE_SFC;
    }
}

// Copes with a partly built set by skipping empty slots, which lets the probe's failure path and
// the final disposal share it. Both table entries are cleared before the record is freed, so a
// second call finds nothing to do.
void engines_free(vyra_gt* gt)
{
    for (u32 id = 0; id < VYRA_NUM_ENGINES; id++) {
        gt_engine* engine = gt->engine[id];
        if (!engine)
            continue;
        if (engine->request_pool)
            vyra_request_cache_free(engine->request_pool);
        gt->engine_by_class[engine->engine_class][engine->instance] = nullptr;
        gt->engine[id] = nullptr;
        kfree(engine);
    }
}

// ---------------------------------------------------------------------------
// Common bring-up.

int status_page_setup(gt_engine* engine)
{
    vyra_device* dev = engine->device;
    vyra_gt* gt = engine->gt;
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, status_page_size);
    if (IS_ERR(obj)) {
        drm_error_print("Failed to allocate status page\n");
        return static_cast<int>(PTR_ERR(obj));
    }
    vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);

    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &gt->ggtt->vm, nullptr);
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        return static_cast<int>(PTR_ERR(vma));
    }

    // With a physical status page the global address-space pin is skipped, here and again in
    // status_page_release. The two places must agree, or the unpin would have no matching pin.
    bool physical = INTEL_INFO(dev)->hws_needs_physical;
    // The condition groups as (has_llc or no mappable range) ? high : mappable. The page goes into
    // the mappable range just when there is no shared cache and such a range exists.
    u64 flags = INTEL_INFO(dev)->has_llc || !gt->ggtt->mappable_end ? PIN_HIGH : PIN_MAPPABLE;
    // Remembers the pin across retries. If the mapping step reports -EDEADLK after a successful
    // pin, the next pass must not pin again, because the cleanup below drops a single pin.
    bool pinned = false;
    void* vaddr = nullptr;
    vyra_gem_ww_ctx ww;
    int err;
    vyra_gem_ww_begin(&ww, true);
retry:
    err = vyra_gem_object_lock(obj, &ww);
    if (!err && !physical && !pinned) {
        err = vyra_vma_pin_global(vma, &ww, 0, flags);
        pinned = !err;
    }
    if (!err) {
        vaddr = vyra_gem_object_map_pinned(obj, MAP_WB);
        if (IS_ERR(vaddr))
            err = static_cast<int>(PTR_ERR(vaddr));
    }
    // A lock-order conflict is not a failure: the context backs off, waits for the contended lock
    // and the sequence starts again. An error from the back-off itself falls through to the
    // cleanup.
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    if (err) {
        if (pinned)
            vyra_vma_unpin(vma);
        vyra_gem_object_put(obj);
        return err;
    }

    // The page is cleared before the engine record points to it, so readers that go through the
    // record start from zeros.
    memset(vaddr, 0, status_page_size);
    list_init(&engine->hw_status_page.timelines);
    engine->hw_status_page.vma = vma;
    engine->hw_status_page.addr = static_cast<u32*>(vaddr);
    return 0;
}

// Undoes status_page_setup. Resetting the record at the end makes a repeated call do no more than
// write the mask register.
void status_page_release(gt_engine* engine)
{
    vyra_vma* vma = engine->hw_status_page.vma;
    // The mask is set to all ones before the page is unpinned and released, and also when there is
    // no page.
    intel_engine_write_hwsp_mask(engine, ~0u);
    if (!vma)
        return;
    drm_vyra_gem_object* obj = vma->obj;
    if (!INTEL_INFO(engine->device)->hws_needs_physical)
        vyra_vma_unpin(vma);
    vyra_gem_object_unpin_map(obj);
    vyra_gem_object_put(obj);
    engine->hw_status_page = {};
}

int engine_setup_common(gt_engine* engine)
{
    vyra_gt* gt = engine->gt;
    int err;

    // Prepares the parts that do not depend on the back end. A failure unwinds what was made so
    // far in reverse order through the labels below, so the caller has nothing to undo.
    llist_init(&engine->idle_barriers);
    err = status_page_setup(engine);
    if (err)
        return err;

    engine->breadcrumbs = gt_signaler_create(engine);
    if (!engine->breadcrumbs) {
        err = -ENOMEM;
        goto err_status;
    }
    engine->sched_engine = vyra_sched_engine_new(0);
    if (!engine->sched_engine) {
        err = -ENOMEM;
        goto err_breadcrumbs;
    }
    // The way back from the scheduler object to its engine for code that is handed just the
    // scheduler.
    engine->sched_engine->private_data = engine;
    err = cmd_parser_init_engine(engine);
    if (err)
        goto err_sched;

    intel_engine_clear_execlist_ports(engine);
    intel_engine_pm_setup(engine);
    intel_engine_init_retire(engine);
    engine->sseu = intel_sseu_from_device_info(&gt->gt_info.sseu);
    intel_engine_init_workarounds(engine);
    intel_engine_init_whitelist(engine);
    intel_engine_init_ctx_workarounds(engine);
    if (GRAPHICS_VER(engine->device) >= 12)
        engine->flags |= VYRA_ENGINE_HAS_RELATIVE_MMIO;
    return 0;

// Each label undoes one step and falls into the next. Pointers are set to null as well, so a later
// intel_engine_teardown_common would skip them.
err_sched:
    vyra_sched_engine_put(engine->sched_engine);
    engine->sched_engine = nullptr;
err_breadcrumbs:
    gt_signaler_put(engine->breadcrumbs);
    engine->breadcrumbs = nullptr;
err_status:
    status_page_release(engine);
    return err;
}

using backend_setup_fn = int (*)(gt_engine* engine);

// Chooses one back end for the whole GT and records the choice in submit_backend as a side effect.
// GuC submission is tested first, so it wins on a device that also has logical ring contexts.
backend_setup_fn pick_backend(vyra_gt* gt)
{
    if (intel_uc_uses_guc_submission(&gt->microcontrollers)) {
        gt->submit_backend = GT_SUBMIT_GUC;
        return intel_guc_engine_setup;
    }
    if (INTEL_INFO(gt->device)->has_logical_ring_contexts) {
        gt->submit_backend = GT_SUBMIT_EXECLISTS;
        return execlist_backend_setup;
    }
    gt->submit_backend = GT_SUBMIT_RING;
    return ring_backend_setup;
}

bool context_timeline_allocated(const intel_context* ce)
{
    // The kernel context's offset of 256 is below 4096 and gives false. Once the field holds an
    // allocated timeline, its kernel address is far above 4096 and the test gives true.
    return reinterpret_cast<uintptr_t>(ce->timeline) >= status_page_size;
}

int engine_bring_up(gt_engine* engine, backend_setup_fn setup)
{
    static const char kernel_context_key = 0;
    int err = engine_setup_common(engine);
    if (err)
        return err;
    // The back end builds on the status page, scheduler and breadcrumbs made above, and it
    // supplies the hooks used further down, such as emit_final_breadcrumb. If it fails, the common
    // parts are taken down again here.
    err = setup(engine);
    if (err) {
        intel_engine_teardown_common(engine);
        return err;
    }
    if (engine->install_submission)
        engine->install_submission(engine);

    intel_context* ce = intel_engine_new_pinned_context(engine, engine->gt->kernel_vm, kernel_context_ring_size,
                                                         kernel_context_hwsp_offset, &kernel_context_key,
                                                         "kernel_context");
    if (IS_ERR(ce))
        return static_cast<int>(PTR_ERR(ce));
    // Must be set before the measurement, which reads the context and its timeline from the
    // engine.
    engine->kernel_context = ce;

    int dwords = intel_engine_measure_breadcrumb(engine);
    if (dwords < 0) {
        // The engine's pointer is cleared before the context is dropped, so a later teardown does
        // not drop it a second time.
        engine->kernel_context = nullptr;
        intel_engine_drop_pinned_context(ce);
        return dwords;
    }
    engine->final_breadcrumb_dwords = static_cast<u32>(dwords);
    intel_engine_add_user(engine);
    return 0;
}

// A pinned context's own timeline, made on the engine's status page, off
// the engine's list (contexts of the legacy ring back end share the
// engine's timeline and have none of their own).
void unlink_status_page_timeline(intel_context* ce)
{
    if (!context_timeline_allocated(ce))
        return;
    // The global address space's mutex guards the status page's timeline list. Deleting with
    // re-initialisation leaves the link pointing at itself, so unlinking again does no harm.
    mutex_guard guard(&ce->engine->gt->ggtt->vm.mutex);
    list_del_init(&ce->timeline->engine_link);
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity and sizes.

vyra_gt* intel_engine_gt(gt_engine* engine) { return engine->gt; }
u32 intel_engine_mask(const gt_engine* engine) { return engine->mask; }
llist_list* intel_engine_idle_barriers(gt_engine* engine) { return &engine->idle_barriers; }

const char* intel_engine_class_name(u32 engine_class)
{
    // Class numbers from 4 up have no entry and get the placeholder name, so callers can print the
    // result without a null check.
    if (engine_class >= array_count(engine_class_names) || !engine_class_names[engine_class])
        return "xxx";
    return engine_class_names[engine_class];
}

u32 intel_engine_mmio_base(u32 id, u32 graphics_ver)
{
    if (id >= VYRA_NUM_ENGINES)
        return 0;
    // Entries run newest first, so the first match is the right one. The second decoder on version
    // 9 skips its version-11 entry and takes the version-8 one, while on version 7 it matches
    // nothing and gets 0. The base test passes over unused slots, whose version 0 would match any
    // device.
    for (const engine_mmio_base& b : engine_info_table[id].mmio_bases)
        if (b.base && graphics_ver >= b.graphics_ver)
            return b.base;
    return 0;
}

u32 intel_engine_image_size(vyra_gt* gt, u8 engine_class)
{
    vyra_device* dev = gt->device;
    u32 ver = GRAPHICS_VER(dev);

    // An unknown class is just reported. It then gets the size of a non-render engine.
    if (engine_class > COPY_ENGINE_CLASS)
        VYRA_MISSING_CASE("class", engine_class);
    if (engine_class != RENDER_CLASS)
        return ver >= 8 ? 2 * 4096 : 0;

    switch (ver) {
    case 1:
    case 2:
    case 3:
        return 0;
    case 4:
    case 5: {
        // The register gives the size in 64-byte units, less one. A value of 0x3f means 64 units,
        // or exactly one page, and 0x40 means 4160 bytes, which rounds up to two pages.
        u32 cxt = intel_uncore_read(gt->uncore, CXT_SIZE);
        drm_debug_print(DRM_DBG_CAT_DRIVER, "graphics_ver = %d CXT_SIZE = %d bytes [0x%08x]\n", static_cast<int>(ver),
                        static_cast<int>((cxt + 1) * 64), cxt);
        return round_up_page((cxt + 1) * 64);
    }
    case 6: {
        u32 cxt = intel_uncore_read(gt->uncore, CXT_SIZE);
        // Three 6-bit fields, each in 64-byte units, are added before rounding. At their largest
        // that is 189 units, 12096 bytes, which rounds up to 12288.
        return round_up_page(((cxt >> 18 & 0x3f) + (cxt >> 6 & 0x3f) + (cxt & 0x3f)) * 64);
    }
    case 7: {
        if (IS_PLATFORM(dev, INTEL_HASWELL))
            return 17 * 4096;
        u32 cxt = intel_uncore_read(gt->uncore, GEN7_CXT_SIZE);
        // Here the two parts are 7 and 6 bits wide. At most they give 190 units, 12160 bytes,
        // which also rounds up to three pages.
        return round_up_page((((cxt >> 9) & 0x7f) + (cxt & 0x3f)) * 64);
    }
    case 8:
        return 20 * 4096;
    case 9:
        return 22 * 4096;
    case 11:
    case 12:
        return 14 * 4096;
    default:
        // Versions without a case, 10 among them, are reported and get 22 pages, the largest of
        // the fixed sizes above.
        VYRA_MISSING_CASE("((&(gt->vyra)->__info)->graphics_ver)", ver);
        return 22 * 4096;
    }
}

// ---------------------------------------------------------------------------
// The engine set.

int intel_engines_probe_mmio(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    u32 engine_mask = engine_mask_from_fuses(gt);
    gt->gt_info.present_engines = engine_mask;

    vyra_warn_on(dev, engine_mask == 0, "drm_WARN_ON(engine_mask == 0)");
    // Bits beyond the table are warned about but not fatal. The loop below does not visit them, so
    // made ends up different from engine_mask and present_engines is corrected.
    vyra_warn_on(dev, engine_mask & ~((1u << VYRA_NUM_ENGINES) - 1),
                 "drm_WARN_ON(engine_mask & GENMASK(BITS_PER_TYPE(mask) - 1, VYRA_NUM_ENGINES))");

    u32 made = 0;
    for (u32 id = 0; id < VYRA_NUM_ENGINES; id++) {
        if (!(engine_mask & (1u << id)))
            continue;
        // Engines already made are freed together through the table, so the caller gets either the
        // full set or none.
        if (engine_create(gt, id)) {
            engines_free(gt);
            return -ENOMEM;
        }
        made |= 1u << id;
    }
    if (vyra_warn_on(dev, made != engine_mask, "drm_WARN_ON(mask != engine_mask)"))
        gt->gt_info.present_engines = made;

    gt->gt_info.engine_count = static_cast<u8>(__builtin_popcount(made));
    intel_gt_report_and_clear_faults(gt);

    gt_engine* engine;
    u32 id;
    // Runs after the whole set exists and the scaler mask is known, both of which the capabilities
    // rest on.
    for_each_gt_engine(engine, gt, id)
        engine_set_capabilities(gt, engine);
    // Uses present_engines after its correction, so the domains are matched to the engines that
    // were really made.
    intel_uncore_drop_fused_engine_domains(gt->uncore, gt->gt_info.present_engines);
    return 0;
}

int intel_engines_bring_up(vyra_gt* gt)
{
    // Chosen once before the loop, so the engines of a GT share one back end. The first engine
    // that fails ends the loop and its error is returned. Engines brought up before it stay up.
    backend_setup_fn setup = pick_backend(gt);
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        int err = engine_bring_up(engine, setup);
        if (err)
            return err;
    }
    return 0;
}

void intel_engines_teardown(vyra_gt* gt)
{
    // The engines are reset before their back ends are released, except on devices where a GPU
    // reset would also disturb the display.
    if (!INTEL_INFO(gt->device)->gpu_reset_clobbers_display)
        (void)intel_gt_hw_reset_engines(gt, ALL_ENGINES);
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        // Marks an engine whose back end was not set up or has already been released. Because the
        // pointer is cleared below, calling this function twice is harmless.
        if (!engine->backend_release)
            continue;
        // The back end's state may still be in use until the engine is idle, so this wait has to
        // come before the release. The hooks are cleared afterwards so that no reset is routed
        // into a back end that is gone.
        intel_engine_pm_await_idle(engine);
        engine->backend_release(engine);
        engine->backend_release = nullptr;
        engine->reset_begin = nullptr;
        engine->reset_replay = nullptr;
        engine->reset_abort = nullptr;
        engine->reset_end = nullptr;
    }
}

// Takes down whatever engine_setup_common and engine_bring_up managed to make. The null checks let
// it run after an incomplete set-up.
void intel_engine_teardown_common(gt_engine* engine)
{
    if (engine->sched_engine) {
        vyra_sched_engine_put(engine->sched_engine);
        engine->sched_engine = nullptr;
    }
    if (engine->breadcrumbs) {
        gt_signaler_put(engine->breadcrumbs);
        engine->breadcrumbs = nullptr;
    }
    intel_engine_fini_retire(engine);
    cmd_parser_cleanup_engine(engine);
    if (engine->default_image) {
        zuv_file_put(engine->default_image);
        engine->default_image = nullptr;
    }
    // Must come before the status page is released, because this context's timeline lives on that
    // page and is linked into its list.
    if (engine->kernel_context) {
        intel_engine_drop_pinned_context(engine->kernel_context);
        engine->kernel_context = nullptr;
    }
    status_page_release(engine);
    intel_wa_list_free(&engine->ctx_wa_list);
    intel_wa_list_free(&engine->engine_wa_list);
    intel_wa_list_free(&engine->whitelist);
}

void intel_engines_dispose(vyra_gt* gt)
{
    // Context records are freed after an RCU grace period. Waiting for those callbacks keeps the
    // engine records alive until the last of them has run.
    rcu_wait_for_callbacks();
    engines_free(gt);
}

// ---------------------------------------------------------------------------
// Pinned contexts and the measured breadcrumb.

intel_context* intel_engine_new_pinned_context(gt_engine* engine, gpu_address_space* vm, u32 ring_size,
                                               u32 hwsp_offset, const void*, const char*)
{
    intel_context* ce = intel_context_new(engine);
    if (IS_ERR(ce))
        return ce;
    ce->flags |= 1ul << CONTEXT_BARRIER_BIT;
    // Until allocation the timeline field holds the status-page offset.
    ce->timeline = reinterpret_cast<gt_timeline*>(static_cast<uintptr_t>(hwsp_offset));
    ce->ring_size = ring_size;
    // The new reference is taken before the old one is dropped, so passing the space the context
    // already has cannot bring its count to zero in between.
    gpu_address_space* old = ce->vm;
    ce->vm = vm ? gpu_vm_get(vm) : nullptr;
    if (old)
        gpu_vm_put(old);

    bool pinned = false;
    {
        // An existing pin can just be counted, with interrupts off so that the test and the
        // increment stay together. From zero the full pin must run, because it allocates and pins
        // the context's state. A new context starts at zero and goes that way.
        irq_lock_guard section;
        if (ce->pin_count > 0) {
            ce->pin_count++;
            pinned = true;
        }
    }
    if (!pinned) {
        int err = intel_context_do_pin(ce);
        if (err) {
            // A timeline made on the status page is on the engine's list;
            // it goes with the context.
            unlink_status_page_timeline(ce);
            intel_context_put(ce);
            return ERR_PTR<intel_context>(err);
        }
    }
    list_add_tail(&ce->pinned_link, &engine->pinned_contexts);
    return ce;
}

void intel_engine_drop_pinned_context(intel_context* ce)
{
    // Done first, while the timeline still exists: the final put may free the context and its
    // timeline, which would leave a dangling entry on the status page's list.
    unlink_status_page_timeline(ce);
    list_del(&ce->pinned_link);
    intel_context_unpin(ce);
    intel_context_put(ce);
}

int intel_engine_measure_breadcrumb(gt_engine* engine)
{
    // A request and a ring of their own around a scratch buffer: the
    // emitter writes what it would write into a real ring.
    struct measure_frame {
        vyra_request rq;
        intel_ring ring;
        u32 cs[measure_ring_size / sizeof(u32)];
    };
    // The frame holds an 8192-byte command buffer as well as the request and the ring, too much
    // for a kernel stack, so it is allocated. It comes zeroed, which makes the ring's head and
    // emit offsets start at 0.
    auto* frame = static_cast<measure_frame*>(kzalloc(sizeof(measure_frame), ALLOC_KERNEL));
    if (!frame)
        return -ENOMEM;

    intel_context* ce = engine->kernel_context;
    frame->ring.vaddr = frame->cs;
    frame->ring.size = measure_ring_size;
    frame->ring.wrap = measure_ring_wrap;
    frame->ring.effective_size = measure_ring_size;
    frame->ring.space = intel_ring_space_between(frame->ring.head, frame->ring.emit, frame->ring.size);
    frame->rq.engine = engine;
    frame->rq.context = ce;
    frame->rq.ring = &frame->ring;
    // A context that shares its engine's timeline leaves the request's timeline and hwsp_seqno
    // null. The lock below is then skipped too.
    bool timeline = ce && context_timeline_allocated(ce);
    if (timeline) {
        frame->rq.timeline = ce->timeline;
        frame->rq.hwsp_seqno = ce->timeline->hwsp_seqno;
    }

    u32* end;
    // The mutex may sleep, so it is taken before the section that turns interrupts off and
    // released after it.
    if (timeline)
        zuv_mutex_acquire(&ce->timeline->mutex);
    {
        irq_lock_guard sched_section;
        end = engine->emit_final_breadcrumb(&frame->rq, frame->cs);
    }
    if (timeline)
        zuv_mutex_release(&ce->timeline->mutex);

    // Both are u32 pointers, so the difference counts dwords and not bytes: an emitter that stops
    // at cs + 22 gives 22.
    int dwords = static_cast<int>(end - frame->cs);
    kfree(frame);
    return dwords;
}

// ---------------------------------------------------------------------------
// Engine operations.

int intel_engine_restart(gt_engine* engine)
{
    // Workarounds and whitelist are written anew on each restart, before the back end's hook gets
    // the engine running.
    intel_engine_apply_workarounds(engine);
    intel_engine_apply_whitelist(engine);
    return engine->restart(engine);
}

int intel_engine_halt_cs(gt_engine* engine)
{
    if (GRAPHICS_VER(engine->device) < 3)
        return -ENODEV;
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = engine->mmio_base;
    // Where sleeping is not allowed the slow limit is 0, which leaves the short first wait as the
    // whole budget.
    u32 slow_ms = engine_wait_must_spin() ? 0 : engine->props.stop_timeout_ms;

    // In a masked register the upper half selects the bits to change, so this sets STOP_RING
    // without a read and leaves the other mode bits alone. The bit stays set on every path out,
    // time-out included, until intel_engine_unhalt_cs clears it.
    intel_uncore_write_fw(uncore, RING_MI_MODE(base), masked_bit_enable(STOP_RING));
    int err = intel_uncore_poll_reg_fw(uncore, RING_MI_MODE(base), MODE_IDLE, MODE_IDLE, 1000, slow_ms, nullptr);
    (void)intel_uncore_read_fw(uncore, RING_MI_MODE(base));
    if (!err)
        return 0;
    // A ring with nothing left to run is as good as stopped.
    u32 head = intel_uncore_read_fw(uncore, RING_HEAD(base)) & HEAD_ADDR;
    u32 tail = intel_uncore_read_fw(uncore, RING_TAIL(base)) & TAIL_ADDR;
    // Head and tail are compared after masking to their address bits, so status bits in the
    // registers cannot make an empty ring look busy.
    return head == tail ? 0 : -ETIMEDOUT;
}

void intel_engine_unhalt_cs(gt_engine* engine)
{
    intel_uncore_write_fw(engine->uncore, RING_MI_MODE(engine->mmio_base), masked_bit_disable(STOP_RING));
}

void intel_engine_run_submission(gt_engine* engine, bool wait)
{
    // Runs the submission callback directly in the caller instead of waiting for the softirq. An
    // engine without a callback has nothing to run.
    tasklet* t = &engine->sched_engine->tasklet;
    if (!t->callback)
        return;
    local_bh_disable();
    // The run lock keeps this call and the tasklet itself from executing the callback at the same
    // time. If it is taken, the callback is already running elsewhere and this call does not
    // repeat it. A non-zero count means the tasklet is disabled, and the callback is skipped.
    if (tasklet_trylock(t)) {
        if (t->count == 0)
            t->callback(t);
        tasklet_unlock_run(t);
    }
    local_bh_enable();
    // With wait set, the function returns only after it has seen the run bit clear, which covers a
    // run that another CPU had started. The loop yields, so such callers must be able to give up
    // the CPU.
    if (wait)
        while (t->state & TASKLET_STATE_RUN)
            zuv_yield();
}

bool intel_engine_irq_on(gt_engine* engine)
{
    // False tells the caller that this engine has no interrupt to switch on, so it must not count
    // on one arriving.
    if (!engine->irq_unmask)
        return false;
    irq_lock_guard gt_irq;
    engine->irq_unmask(engine);
    return true;
}

void intel_engine_irq_off(gt_engine* engine)
{
    if (!engine->irq_mask)
        return;
    irq_lock_guard gt_irq;
    engine->irq_mask(engine);
}

void intel_engines_restore_submission(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        // Engines are scrubbed before the submission hooks are installed again. Both steps are
        // optional for a back end.
        if (engine->scrub)
            engine->scrub(engine);
        if (engine->install_submission)
            engine->install_submission(engine);
    }
}

s64 intel_engine_busy_time(gt_engine* engine, s64* now)
{
    engine_busy_stats* stats = &engine->busy_stats;
    s64 total;
    u32 seq;
    do {
        // An odd sequence number means an update is in progress, so the reader yields until it is
        // even. If the number has changed by the end of the loop, the values may be mixed and are
        // read again.
        while ((seq = __atomic_load_n(&stats->seq, __ATOMIC_ACQUIRE)) & 1)
            zuv_yield();
        *now = static_cast<s64>(zuv_clock_ns());
        total = stats->total_ns;
        // A running engine adds the time since its current start: a total of 5000, a start of 9000
        // and a clock of 9400 give 5400. The clock is read inside the loop so that *now belongs to
        // the returned total.
        if (stats->active)
            total += *now - stats->start_ns;
    } while (__atomic_load_n(&stats->seq, __ATOMIC_ACQUIRE) != seq);
    return total;
}

intel_context* intel_engine_new_virtual_context(gt_engine** siblings, u32 count)
{
    if (count == 0)
        return ERR_PTR<intel_context>(-EINVAL);
    // A single engine needs no balancing, so an ordinary context on it will do. For more, the
    // first sibling's operations build the virtual one.
    if (count == 1)
        return intel_context_new(siblings[0]);
    return siblings[0]->ctx_ops->create_virtual(siblings, count, 0);
}

void intel_engine_write_hwsp_mask(gt_engine* engine, u32 mask)
{
    vyra_device* dev = engine->device;
    u32 ver = GRAPHICS_VER(dev);
    // From version 6 on each engine has its own register, relative to its MMIO base. Older devices
    // have a single one, written on behalf of the render engine, with a 16-bit access up to
    // version 2.
    if (ver >= 6) {
        intel_uncore_write(engine->uncore, RING_HWSTAM(engine->mmio_base), mask);
        return;
    }
    if (engine->engine_class != RENDER_CLASS)
        return;
    if (ver <= 2)
        intel_uncore_write16(engine->uncore, HWSTAM, static_cast<u16>(mask));
    else
        intel_uncore_write(engine->uncore, HWSTAM, mask);
}

void intel_engine_clear_execlist_ports(gt_engine* engine)
{
    execlist_state* el = &engine->execlists;
    el->port_mask = 1;
    memset(el->inflight_ports, 0, sizeof(el->inflight_ports));
    memset(el->pending_ports, 0, sizeof(el->pending_ports));
    // The active pointer is put back to the start of the array just cleared, so it reads as no
    // work in flight. Requests still on the ports would be forgotten here, so the engine must have
    // none.
    el->active_ports = el->inflight_ports;
}

}  // namespace vmod
