// The golden render state and the version-7 residual-clearing batch.
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate_data.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>

namespace vmod {

namespace {

// Writes two kinds of batch for the GPU to run. For the golden state, init picks the table for the
// engine's version, allocates a page, pins it with the context and copies the batch in with its
// addresses fixed up and a small aux batch behind it; emit then queues them on a request and fini
// lets everything go. The three share intel_renderstate, where a null vma means there is no batch
// and only the context was pinned. The clearing batch stands apart: gen7_setup_clear_gpr_bb
// reports a size or fills an object, state first because the commands need its offsets.
constexpr u32 GOLDEN_PAGE_DWORDS = PAGE_SIZE / 4;

// Null is not an error: init then merely pins the context, and emit does nothing.
const intel_renderstate_rodata* render_state_for(const gt_engine* engine)
{
    u32 ver = GRAPHICS_VER(engine->device);
    if (engine->engine_class != RENDER_CLASS || ver < 6 || ver > 9)
        return nullptr;
    return &golden_rodata[ver - 6];
}

// Copies the batch into the page with its relocations and appends the aux
// batch: 0 or -EINVAL.
int render_state_setup(intel_renderstate* so, vyra_device* dev, u32* d)
{
    const intel_renderstate_rodata* rodata = so->rodata;
    u64 start = so->vma->node.start;
    bool reloc64 = INTEL_INFO(dev)->has_64bit_reloc;
    u32 reloc_index = 0;
    u32 i = 0;

    for (; i < rodata->batch_items; i++) {
        u32 s = rodata->batch[i];
        // Offsets ascend, so one cursor is enough, and the closing -1 matches no dword. On version
        // 7 the first entry, 0x0c, matches i = 3, whose value 1 becomes start + 1: the page
        // address with bit 0 kept.
        if (static_cast<s32>(i * 4) == rodata->reloc[reloc_index]) {
            u64 r = s + start;
            s = static_cast<u32>(r);
            if (reloc64) {
                // A 64-bit address also takes the next dword, which must exist and be zero in the
                // source. The i++ below steps onto it, so the upper half lands there and the loop
                // does not copy that dword again.
                if (i + 1 >= rodata->batch_items || rodata->batch[i + 1] != 0)
                    return -EINVAL;
                d[i++] = s;
                s = static_cast<u32>(r >> 32);
            }
            reloc_index++;
        }
        d[i] = s;
    }
    // An entry the pass never met, such as one out of order or past the end, leaves the cursor
    // short of the -1.
    if (rodata->reloc[reloc_index] != -1) {
        drm_error_print("only %d relocs resolved\n", reloc_index);
        return -EINVAL;
    }
    so->batch_offset = static_cast<u32>(start);
    so->batch_size = rodata->batch_items * 4;

    // Refuses to write past the page, so a batch too long for its tail ends in -EINVAL.
    auto out = [&](u32 v) {
        if (i >= GOLDEN_PAGE_DWORDS)
            return false;
        d[i++] = v;
        return true;
    };
    // The aux batch starts on a 64-byte boundary: version 6's 275 dwords are padded to 288, while
    // version 9's 960 need nothing.
    while (i % 16)
        if (!out(MI_NOOP))
            return -EINVAL;
    u32 aux_start = i;
    if (INTEL_INFO(dev)->has_pooled_eu) {
        const u32 pool[] = {GEN9_MEDIA_POOL_STATE, GEN9_MEDIA_POOL_ENABLE, GEN9_MEDIA_POOL_CONFIG, 0, 0, 0};
        for (u32 v : pool)
            if (!out(v))
                return -EINVAL;
    }
    if (!out(MI_BATCH_BUFFER_END))
        return -EINVAL;
    so->aux_offset = static_cast<u32>(start) + aux_start * 4;
    // Rounded up to 8 bytes: a lone batch end gives 4, so 8; with the pool commands 28 becomes 32.
    // The size test in intel_renderstate_emit relies on this.
    so->aux_size = ((i - aux_start) * 4 + 7) & ~7u;
    vyra_gem_object_flush_mapping(so->vma->obj, 0, i * 4);
    return 0;
}

// The pinned part of init, run again after a back-off.
int render_state_pin(intel_renderstate* so, intel_context* ce)
{
    vyra_device* dev = ce->engine->device;
    bool pinned = false;
    int err = intel_context_pin_ww(ce, &so->ww);
    if (err)
        return err;
    if (!so->rodata)
        return 0;

    drm_vyra_gem_object* obj = so->vma->obj;
    err = vyra_gem_object_lock(obj, &so->ww);
    if (err)
        goto err_context;
    // Must precede the copy, which reads node.start for its relocations. A retry may bind
    // elsewhere, so each round writes the batch afresh.
    err = vyra_vma_bind_and_pin(so->vma, &so->ww, 0, 0, PIN_GLOBAL | PIN_HIGH);
    if (err)
        goto err_context;
    pinned = true;
    {
        auto* d = static_cast<u32*>(vyra_gem_object_map_pinned(obj, MAP_WB));
        if (IS_ERR(d)) {
            err = static_cast<int>(PTR_ERR(d));
            goto err_context;
        }
        err = render_state_setup(so, dev, d);
        // Unmapped before err is looked at, so success and failure both drop the mapping.
        vyra_gem_object_unpin_map(obj);
    }
    if (err)
        goto err_context;
    return 0;

// Undoes this round's pins, so that after -EDEADLK the next round starts with none.
err_context:
    if (pinned)
        vyra_vma_unpin(so->vma);
    intel_context_unpin(ce);
    return err;
}

}  // namespace

int intel_renderstate_init(intel_renderstate* so, intel_context* ce)
{
    gt_engine* engine = ce->engine;
    drm_vyra_gem_object* obj = nullptr;
    int err;

    *so = {};
    so->rodata = render_state_for(engine);
    if (so->rodata) {
        // The copy loop has no page bound of its own and depends on this check. The largest table,
        // 960 dwords, takes 3840 bytes.
        if (so->rodata->batch_items * 4 > PAGE_SIZE)
            return -EINVAL;
        obj = vyra_gem_object_new_internal(engine->device, PAGE_SIZE);
        if (IS_ERR(obj))
            return static_cast<int>(PTR_ERR(obj));
        so->vma = vyra_vma_lookup_or_create(obj, &engine->gt->ggtt->vm, nullptr);
        if (IS_ERR(so->vma)) {
            err = static_cast<int>(PTR_ERR(so->vma));
            // The acquire context is not open yet, so this jump bypasses its end.
            goto err_obj;
        }
    }

    vyra_gem_ww_begin(&so->ww, true);
    for (;;) {
        err = render_state_pin(so, ce);
        // Only -EDEADLK goes round again, after the relock; success and other errors leave the
        // loop.
        if (err != -EDEADLK)
            break;
        err = vyra_gem_ww_relock_contended(&so->ww);
        if (err)
            break;
    }
    if (!err)
        return 0;
    vyra_gem_ww_end(&so->ww);
err_obj:
    if (obj)
        vyra_gem_object_put(obj);
    // It may hold an error pointer, or a binding whose object was just put.
    so->vma = nullptr;
    return err;
}

int intel_renderstate_emit(intel_renderstate* so, vyra_request* rq)
{
    if (!so->vma)
        return 0;
    gt_engine* engine = rq->engine;
    // Dependencies and tracking are set up before any command refers to the page, and a failure in
    // either emits nothing.
    int err = vyra_request_depend_on_fences_of_object(rq, so->vma->obj, false);
    if (!err)
        err = vyra_vma_track_request(so->vma, rq, 0);
    if (err)
        return err;
    err = engine->emit_batch_start(rq, so->batch_offset, so->batch_size, VYRA_DISPATCH_SECURE);
    if (err)
        return err;
    // Eight bytes is an aux batch holding nothing but its end, so running it would be pointless.
    if (so->aux_size > 8)
        err = engine->emit_batch_start(rq, so->aux_offset, so->aux_size, VYRA_DISPATCH_SECURE);
    return err;
}

void intel_renderstate_fini(intel_renderstate* so, intel_context* ce)
{
    if (so->vma) {
        vyra_vma_unpin(so->vma);
        vyra_vma_mark_closed(so->vma);
    }
    intel_context_unpin(ce);
    // The object's lock was taken through this acquire context, so the context ends before the
    // object's reference is dropped below.
    vyra_gem_ww_end(&so->ww);
    if (so->vma)
        vyra_gem_object_put(so->vma->obj);
}

// ---------------------------------------------------------------------------
// The residual-clearing batch.

u32* gen7_clear_batch_align(u32** cursor, u32 align, u32 count)
{
    u32* cs = *cursor;
    // The mask needs a power of two. It tests the CPU address, which matches the object offset
    // because mappings are page-aligned. From offset 0x344 with align 32, seven dwords are zeroed
    // and the block starts at 0x360. Zero is a no-op to the command parser, so gaps between
    // commands are harmless.
    while (reinterpret_cast<uptr>(cs) & (align - 1))
        *cs++ = 0;
    *cursor = cs + count;
    return cs;
}

namespace {

// The GT1 rows are also the fallback for any other gt value, and the second pair serves every
// platform but Haswell.
const clear_batch_row& clear_row_for(const vyra_device* dev)
{
    u8 gt = INTEL_INFO(dev)->gt;
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        return gt == 3 ? hsw_gt3_clear : gt == 2 ? hsw_gt2_clear : hsw_gt1_clear;
    return gt == 2 ? ivb_gt2_clear : ivb_gt1_clear;
}

template <usize N>
u32* emit_dwords(u32* cs, const u32 (&dw)[N])
{
    for (u32 v : dw)
        *cs++ = v;
    return cs;
}

struct clear_state {
    u32 kernel;      // offsets from the object's start
    u32 descriptor;
};

// Lays out the state page: kernel at 0, surface state at 0x340, binding table at 0x360, descriptor
// at 0x380. With ivb_gt1_clear, whose state starts at 0x1000, the returned offsets are 0x1000 and
// 0x1380.
clear_state clear_batch_state(const clear_batch_row& row, u32* base, u32 gtt)
{
    u32* state = base + row.state_offset() / 4;
    u32* cursor = state;
    auto offset_of = [](const u32* from, const u32* at) { return static_cast<u32>((at - from) * 4); };

    u32* kernel = gen7_clear_batch_align(&cursor, 64, CLEAR_KERNEL_DWORDS);
    const u32* program = row.haswell ? hsw_clear_kernel : ivb_clear_kernel;
    for (u32 i = 0; i < CLEAR_KERNEL_DWORDS; i++)
        kernel[i] = program[i];

    u32* surface = gen7_clear_batch_align(&cursor, 32, 8);
    // Holds an absolute GGTT address, and the extents as quarter size less one: 1024 by 256 gives
    // 63 << 16 | 255.
    const u32 surface_state[] = {SURFACE_STATE_2D_R8, gtt + row.surface_offset(),
                                 (row.height / 4 - 1) << 16 | (row.width / 4 - 1), row.width, 0, 0, 0,
                                 SURFACE_STATE_CHANNELS};
    (void)emit_dwords(surface, surface_state);

    u32* binding = gen7_clear_batch_align(&cursor, 32, 8);
    binding[0] = offset_of(state, surface);
    for (u32 i = 1; i < 8; i++)
        binding[i] = 0;

    u32* desc = gen7_clear_batch_align(&cursor, 32, 8);
    // The origins differ: the kernel's offset counts from the object's start, the binding table's
    // from the state page.
    const u32 descriptor[] = {offset_of(base, kernel), INTERFACE_DESCRIPTOR_THREAD, 0, offset_of(state, binding) | 1,
                              0, 0, 0, 0};
    (void)emit_dwords(desc, descriptor);
    return {offset_of(base, kernel), offset_of(base, desc)};
}

// Must stay below state_offset(), which allows 1024 bytes plus 64 per thread. The part before the
// loop takes 368 bytes and each media object 40 with its padding.
void clear_batch_commands(const vyra_device* dev, const clear_batch_row& row, u32* cs, u32 gtt,
                          const clear_state& st)
{
    bool ivb_gt1_or_vlv = (IS_PLATFORM(dev, INTEL_IVYBRIDGE) && INTEL_INFO(dev)->gt == 1) ||
                          IS_PLATFORM(dev, INTEL_VALLEYVIEW);
    cs = emit_dwords(cs, clear_pc_flush);
    cs = emit_dwords(cs, clear_pc_invalidate);
    const u32 lri[] = {CLEAR_LRI_2, CACHE_MODE_0_GEN7.offset,
                       ivb_gt1_or_vlv ? CLEAR_CACHE_MODE_0_IVB_GT1 : CLEAR_CACHE_MODE_0_DEFAULT, CACHE_MODE_1.offset,
                       CLEAR_CACHE_MODE_1};
    cs = emit_dwords(cs, lri);
    cs = emit_dwords(cs, clear_pc_invalidate);
    cs = emit_dwords(cs, clear_pc_flush);
    cs = emit_dwords(cs, clear_pc_invalidate);
    *cs++ = PIPELINE_SELECT_MEDIA;
    *cs++ = 0;
    cs = emit_dwords(cs, clear_pc_invalidate);
    cs = emit_dwords(cs, clear_pc_flush);
    // Bit 0 of each address is its modify-enable; the alignment of the addresses leaves that bit
    // free.
    const u32 sba[] = {STATE_BASE_ADDRESS_GEN7, gtt | 1, (gtt + st.descriptor) | 1, gtt | 1, gtt | 1, gtt | 1,
                       0, 1, 0, 1};
    cs = emit_dwords(cs, sba);
    cs = emit_dwords(cs, clear_pc_invalidate);

    u32* vfe = gen7_clear_batch_align(&cs, 32, 8);
    // The thread field holds the count less one: 36 threads give 35 << 16.
    const u32 vfe_state[] = {MEDIA_VFE_STATE, 0, (row.threads - 1) << 16 | MEDIA_VFE_URB, 0, 0, 0, 0, 0};
    (void)emit_dwords(vfe, vfe_state);
    u32* idl = gen7_clear_batch_align(&cs, 8, 4);
    // 32 is the length in bytes of the single eight-dword descriptor.
    const u32 load[] = {MEDIA_INTERFACE_DESCRIPTOR_LOAD, 0, 32, st.descriptor};
    (void)emit_dwords(idl, load);
    for (u32 i = 0; i < row.threads; i++) {
        u32* obj = gen7_clear_batch_align(&cs, 8, 9);
        // One object per thread, each with its own position in rows of 16: i = 35 gives column 3,
        // row 2, or 0x2000c0.
        const u32 media[] = {MEDIA_OBJECT, 0, 0, 0, 0, 0, (i % 16) << 6 | (i / 16) << 20, 0, MEDIA_OBJECT_SCOREBOARD};
        (void)emit_dwords(obj, media);
    }
    *cs++ = MI_BATCH_BUFFER_END;
}

}  // namespace

// Meant to be called twice: with a null vma to learn the size, then with a binding whose object is
// at least that large.
int gen7_setup_clear_gpr_bb(gt_engine* engine, vyra_vma* vma)
{
    const vyra_device* dev = engine->device;
    const clear_batch_row& row = clear_row_for(dev);
    if (!vma)
        return static_cast<int>(row.size());

    drm_vyra_gem_object* obj = vma->obj;
    auto* base = static_cast<u32*>(vyra_gem_object_lock_and_map(obj, MAP_WC));
    if (IS_ERR(base))
        return static_cast<int>(PTR_ERR(base));
    // Also clears the surface area and the unused tails, which the two builders leave alone.
    __builtin_memset(base, 0, row.size());
    // Baked into the surface state and base addresses, so the binding must already have its final
    // place and the batch is valid only there.
    u32 gtt = static_cast<u32>(vma->node.start);
    clear_state st = clear_batch_state(row, base, gtt);
    clear_batch_commands(dev, row, base, gtt, st);
    vyra_gem_object_flush_mapping(obj, 0, row.size());
    vyra_gem_object_unpin_map(obj);
    return 0;
}

}  // namespace vmod
