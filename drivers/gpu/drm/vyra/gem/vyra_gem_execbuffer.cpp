// Execbuffer: argument checks, object lookup through the context's handle
// cache, binding with the placement rules, the batch's parse decision,
// the request with its fences, and the release of everything the call
// took. Relocations are in vyra_gem_execbuffer_reloc.cpp.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer_call.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_gtt_legacy.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_auth.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <drm/drm_syncobj.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/printk.h>
#include <vantu/random.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>
#include <vantu/radix-tree.h>

namespace vmod {

namespace {

// Names and numbers passed to zuv_warn as the place of a warning: one pair for a deadlock error
// still present at release, the other for an object array too large to copy.
constexpr const char* execbuf_warn_label = "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer";
constexpr int line_deadlock_at_release = 3039;
constexpr const char* thread_info_label = "include/vantu/thread_info";
constexpr int line_copy_too_large = 230;

// Offsets and sizes below are checked in units of this page size. The entry offset also relies on
// it: a page-aligned address has its low 12 bits free, and slot_pinned uses bit 0x80 there as a
// mark.
constexpr u32 page_bytes = 4096;
// Lowest start accepted for a binding with EXECOBJ_BIAS_256K; check_batch asks for it when the
// batch has relocations and no fixed address.
constexpr u64 bias_256k = 256 * 1024;
constexpr u64 four_gib = u64{1} << 32;
// Entries of the fence array: more would overflow its 32-bit size.
constexpr u64 fence_entries_max = 178956970;
// The open flag of a non-blocking file.
constexpr u32 file_nonblock = 0x800;
// Throttle when less ring than this is free.
constexpr u32 throttle_space = 4096;
// The ring dwords of the stream-output offset reset: one register load
// of the four offsets, and a pad.
constexpr u32 sol_reset_dwords = 2 + 2 * GEN7_SO_WRITE_OFFSET_COUNT;
// The legacy ring ids.
constexpr u32 ring_default = 0;
// The ids are what the client puts under EXECBUF_ENGINE_SELECT when its context has no engine map
// of its own; select_legacy_ring turns them into engine ids.
constexpr u32 ring_render = 1;
constexpr u32 ring_video = 2;
constexpr u32 ring_copy = 3;
constexpr u32 ring_video_enhance = 4;
// The golden-ratio multiplier of the handle hash.
constexpr u32 golden_ratio_32 = 0x61c88647;

// Reads the flags afresh at each call, because args->flags also carries this call's own state bits
// (EXECBUF_RELOC_PENDING, EXECBUF_ENGINE_HELD), which change while it runs.
u64 eb_flags(const execbuf_call* eb) { return eb->args->flags; }
vyra_client_record* eb_client(const execbuf_call* eb)
{
    return static_cast<vyra_client_record*>(eb->file->driver_priv);
}
// Graphics versions below 4. There a tiled object may need a fence register for GPU access, so the
// slot code forces such objects into the mappable global GTT and the batch asks for a register
// too.
bool eb_has_fence_regs(const execbuf_call* eb) { return GRAPHICS_VER(eb->dev) < 4; }
bool eb_use_lut_direct(const execbuf_call* eb) { return eb->lut_direct; }

// ---------------------------------------------------------------------------
// Fence entries.

drm_sync_object* fence_entry_syncobj(const execbuf_fence_entry* f)
{
    // The two low bits of the stored pointer hold the wait and signal flags, so they are masked
    // off here: a stored 0x1002 is the object at 0x1000 with flag value 2. This relies on sync
    // objects being at least 4-byte aligned.
    return reinterpret_cast<drm_sync_object*>(f->syncobj & ~uptr{3});
}
u32 fence_entry_flags(const execbuf_fence_entry* f) { return f->syncobj & 3; }

// Drops what the entries still own: the sync object, the fence to wait for, and a chain node that
// was not used. signal_fence_array clears chain when it hands a node over, so that node is not
// freed here. Count and pointer are reset, and an array that was never allocated is fine since the
// loop runs zero times.
void put_fence_array(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->fence_count; i++) {
        execbuf_fence_entry* f = &eb->fences[i];
        drm_syncobj_unref(fence_entry_syncobj(f));
        if (f->fence)
            dma_fence_drop(f->fence);
        kfree(f->chain);
    }
    kfree(eb->fences);
    eb->fences = nullptr;
    eb->fence_count = 0;
}

// Makes room for more entries beyond fence_count, which stays as it is; store_fence raises it one
// by one. After a failure halfway, put_fence_array therefore sees just the filled entries and not
// the uninitialised tail. When krealloc fails, the old array is still valid and still owned by eb.
int grow_fence_array(execbuf_call* eb, u64 more)
{
    // Subtracting on the right keeps the test free of overflow even for a very large more.
    if (more > fence_entries_max - eb->fence_count)
        return -EINVAL;
    usize bytes = static_cast<usize>((eb->fence_count + more) * sizeof(execbuf_fence_entry));
    auto* grown = static_cast<execbuf_fence_entry*>(krealloc(eb->fences, bytes, ALLOC_KERNEL | ALLOC_NOWARN));
    if (!grown)
        return -ENOMEM;
    eb->fences = grown;
    return 0;
}

// Takes over the caller's references to syncobj and fence and the ownership of chain. The caller
// must have grown the array first; there is no bounds check here.
void store_fence(execbuf_call* eb, drm_sync_object* syncobj, u32 flags, dma_fence_base* fence, u64 value,
                 dma_fence_chain* chain)
{
    // The count goes up with the entry, so from this point a failing call releases these
    // references through put_fence_array.
    execbuf_fence_entry* f = &eb->fences[eb->fence_count++];
    f->syncobj = reinterpret_cast<uptr>(syncobj) | flags;
    f->fence = fence;
    f->value = value;
    f->chain = chain;
}

// The item's sync object with a reference: 0, -EINVAL for flags other
// than wait and signal, -ENOENT for a handle the client does not have.
int item_syncobj(execbuf_call* eb, const exec_fence_item& item, drm_sync_object** out)
{
    // Anything beyond these two flags is refused, which also keeps the value within the two
    // pointer bits that store_fence uses for it.
    if (item.flags & ~(FENCE_ITEM_WAIT | FENCE_ITEM_SIGNAL))
        return -EINVAL;
    *out = drm_syncobj_lookup(eb->file, item.handle);
    if (*out)
        return 0;
    drm_debug_print(DRM_DBG_CAT_CORE, "Invalid syncobj handle provided\n");
    return -ENOENT;
}

// Reads the plain fence list, where clip_count and clip_addr are reused as its length and address.
// Each item gives a sync object; a wait item must already have a fence, while a signal item gets
// the request's fence later in signal_fence_array. On error the items stored so far stay in eb for
// put_fence_array, and the item at hand is released here.
int add_fence_list(execbuf_call* eb)
{
    u64 count = eb->args->clip_count;
    void* user = user_ptr_from_u64(eb->args->clip_addr);
    int err = grow_fence_array(eb, count);
    if (err)
        return err;
    for (u64 i = 0; i < count; i++) {
        exec_fence_item item;
        if (copy_from_user_element(&item, user, static_cast<usize>(i), sizeof(item)))
            return -EFAULT;
        drm_sync_object* syncobj;
        err = item_syncobj(eb, item, &syncobj);
        if (err)
            return err;
        dma_fence_base* fence = nullptr;
        if (item.flags & FENCE_ITEM_WAIT) {
            fence = drm_syncobj_fence_get(syncobj);
            if (!fence) {
                drm_debug_print(DRM_DBG_CAT_CORE, "Syncobj handle has no fence\n");
                drm_syncobj_unref(syncobj);
                return -EINVAL;
            }
        }
        store_fence(eb, syncobj, item.flags, fence, 0, nullptr);
    }
    return 0;
}

// Extension handler for timeline sync objects, called from the chain walk with the call as data.
// Handles and points come from two parallel client arrays. Each item ends up with an optional
// fence to wait for and, when it signals a nonzero point, a chain node allocated now so that
// signalling after submission needs no memory and cannot fail for lack of it.
int add_timeline_fences(void* ext, void* data)
{
    auto* eb = static_cast<execbuf_call*>(data);
    timeline_fences_ext rec;
    if (copy_from_user_checked(&rec, ext, sizeof(rec)))
        return -EFAULT;
    if (!rec.fence_count)
        return 0;
    // The array count is 32 bits wide, so a length with any upper bit set is refused before it is
    // used.
    if (rec.fence_count >> 32)
        return -EINVAL;
    int err = grow_fence_array(eb, rec.fence_count);
    if (err)
        return err;
    void* handles = user_ptr_from_u64(rec.handles_addr);
    void* values = user_ptr_from_u64(rec.values_addr);
    for (u64 i = 0; i < rec.fence_count; i++) {
        exec_fence_item item;
        u64 point;
        if (copy_from_user_element(&item, handles, static_cast<usize>(i), sizeof(item)) ||
            copy_from_user_element(&point, values, static_cast<usize>(i), sizeof(point)))
            return -EFAULT;
        drm_sync_object* syncobj;
        err = item_syncobj(eb, item, &syncobj);
        if (err)
            return err;
        dma_fence_base* fence = drm_syncobj_fence_get(syncobj);
        if (fence) {
            // Replaces the fence by the one that stands for the point. The result may be null
            // without an error, in which case there is nothing left to wait for and
            // await_fence_array passes over the entry.
            err = dma_fence_chain_find_point(&fence, point);
            if (err) {
                if (!(item.flags & FENCE_ITEM_SIGNAL)) {
                    drm_debug_print(DRM_DBG_CAT_CORE, "Syncobj handle missing requested point %llu\n",
                                    static_cast<unsigned long long>(point));
                    if (fence)
                        dma_fence_drop(fence);
                    drm_syncobj_unref(syncobj);
                    return err;
                }
                // A point still to be signalled: this call signals it.
                dma_fence_drop(fence);
                fence = nullptr;
                err = 0;
            }
        } else if (!item.flags) {
            drm_syncobj_unref(syncobj);
            continue;
        } else if (!(item.flags & FENCE_ITEM_SIGNAL)) {
            drm_debug_print(DRM_DBG_CAT_CORE, "Syncobj handle has no fence\n");
            drm_syncobj_unref(syncobj);
            return -EINVAL;
        }
        dma_fence_chain* chain = nullptr;
        // Point 0 means the plain, binary use of the sync object: no chain node is made, and
        // signal_fence_array replaces the object's fence instead of adding a point.
        if ((item.flags & FENCE_ITEM_SIGNAL) && point) {
            // The request would wait for a point that it signals itself and so could not start.
            if (item.flags & FENCE_ITEM_WAIT) {
                drm_debug_print(DRM_DBG_CAT_CORE, "Trying to wait & signal the same timeline point.\n");
                err = -EINVAL;
            } else if (!(chain = static_cast<dma_fence_chain*>(kmalloc(sizeof(*chain), ALLOC_KERNEL)))) {
                err = -ENOMEM;
            }
            if (err) {
                if (fence)
                    dma_fence_drop(fence);
                drm_syncobj_unref(syncobj);
                return err;
            }
        }
        store_fence(eb, syncobj, item.flags, fence, point, chain);
    }
    return 0;
}

// Makes the request wait for the stored fences. The test is on the fence and not on the flags, so
// a timeline item that merely signals but already had a fence at its point is waited for as well.
int await_fence_array(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->fence_count; i++) {
        if (!eb->fences[i].fence)
            continue;
        int err = vyra_request_depend_on_fence(eb->rq, eb->fences[i].fence);
        if (err)
            return err;
    }
    return 0;
}

// Publishes the request's fence in the sync objects marked for signalling. It runs after the
// request was committed, also when the setup failed: the fence then still exists and waiters see
// it complete.
void signal_fence_array(execbuf_call* eb)
{
    dma_fence_base* fence = vyra_request_fence(eb->rq);
    for (u32 i = 0; i < eb->fence_count; i++) {
        execbuf_fence_entry* f = &eb->fences[i];
        if (!(fence_entry_flags(f) & FENCE_ITEM_SIGNAL))
            continue;
        if (f->chain) {
            // The sync object owns the node from here on.
            drm_syncobj_add_timeline_point(fence_entry_syncobj(f), f->chain, fence, f->value);
            // Ownership has moved; clearing the pointer keeps put_fence_array from freeing the
            // node.
            f->chain = nullptr;
        } else {
            drm_syncobj_set_fence(fence_entry_syncobj(f), fence);
        }
    }
}

// ---------------------------------------------------------------------------
// Engine choice.

s32 select_legacy_ring(execbuf_call* eb)
{
    // Video selection bits make sense just for the video ring, so with another ring id they are an
    // error rather than ignored.
    u32 id = eb_flags(eb) & EXECBUF_ENGINE_SELECT;
    u32 video = static_cast<u32>((eb_flags(eb) & EXECBUF_VIDEO_SELECT) >> EXECBUF_VIDEO_SELECT_SHIFT);
    if (id != ring_video && video) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "execbuf with non bsd ring but with invalid bsd dispatch flags: %d\n",
                        static_cast<int>(eb_flags(eb) & 0xffffffff));
        return -1;
    }
    switch (id) {
    case ring_default:
    case ring_render:
        return RCS0;
    case ring_copy:
        return BCS0;
    case ring_video_enhance:
        return VECS0;
    case ring_video:
        break;
    default:
        drm_debug_print(DRM_DBG_CAT_DRIVER, "execbuf with unknown ring: %u\n", id);
        return -1;
    }
    // With fewer than two video engines present there is nothing to choose, and the selection
    // value is not looked at, so even an explicit 2 lands on VCS0.
    u32 vcs = __builtin_popcount(to_gt(eb->dev)->gt_info.present_engines & ENGINE_MASK_VCS);
    if (vcs < 2)
        return VCS0;
    // 1 and 2 name an engine, 3 is refused, and 0 leaves the choice to the driver.
    switch (video) {
    case 1:
        return VCS0;
    case 2:
        return VCS0 + 1;
    case 3:
        drm_debug_print(DRM_DBG_CAT_DRIVER, "execbuf with unknown bsd ring: %u\n",
                        static_cast<u32>(eb_flags(eb) & EXECBUF_VIDEO_SELECT));
        return -1;
    default:
        break;
    }
    // The choice is drawn once per client and kept, so that its later calls go to the same engine.
    // A negative value means not drawn yet; with two engines the remainder is 0 or 1, giving VCS0
    // or VCS0 + 1.
    vyra_client_record* client = eb_client(eb);
    if (client->video_engine_choice < 0)
        client->video_engine_choice = static_cast<s32>(zuv_random_u32() % vcs);
    return VCS0 + client->video_engine_choice;
}

// Finds the context's engine and wakes its GT. With a client-defined engine map the select bits
// are an index into that map, otherwise they are a legacy ring id. What was obtained is recorded
// in eb before the next step that can fail, so that do_execbuffer's err_engine path gives back
// exactly that part.
int select_engine(execbuf_call* eb)
{
    s32 idx;
    if (vyra_gem_context_user_engines(eb->gem_ctx))
        idx = static_cast<s32>(eb_flags(eb) & EXECBUF_ENGINE_SELECT);
    else
        idx = select_legacy_ring(eb);
    if (idx < 0)
        return -EINVAL;
    intel_context* ce = vyra_gem_context_get_engine(eb->gem_ctx, static_cast<u32>(idx));
    if (IS_ERR(ce))
        return PTR_ERR(ce);
    eb->ce = ce;
    eb->engine = ce->engine;
    intel_gt_wake_get(ce->engine->gt);
    eb->wake_held = true;
    int err = intel_context_alloc_state(ce);
    if (err)
        return err;
    return intel_gt_wedged_status(ce->engine->gt);
}

// ---------------------------------------------------------------------------
// Objects.

// The hash of the handles, which also finds a handle listed twice when
// relocation targets are indices.
int create_handle_table(execbuf_call* eb)
{
    eb->lut_direct = eb_flags(eb) & EXECBUF_INDEX_HANDLES;
    // One more than the base-2 logarithm, so there are more buckets than objects: 5 objects give
    // clz 29, k = 3 and 8 buckets. object_count must not be zero, as __builtin_clz is undefined
    // there; check_args ensures it.
    u32 k = 1 + (31 - __builtin_clz(eb->object_count));
    for (;;) {
        alloc_flags flags = ALLOC_KERNEL;
        // A large table may fail quietly because the loop then tries half the size, down to two
        // buckets. Fewer buckets just mean longer chains.
        if (k > 1)
            flags |= ALLOC_NOWARN;
        eb->buckets = static_cast<execbuf_slot**>(kzalloc(sizeof(execbuf_slot*) << k, flags));
        if (eb->buckets)
            break;
        if (k <= 1)
            return -ENOMEM;
        k--;
    }
    eb->lut_bits = k;
    return 0;
}

u32 handle_bucket(const execbuf_call* eb, u32 handle)
{
    // Multiplicative hashing: the top lut_bits bits of the 32-bit product are the bucket. lut_bits
    // is at least 1, which keeps the shift below 32.
    return (handle * golden_ratio_32) >> (32 - eb->lut_bits);
}

execbuf_slot* find_handle(execbuf_call* eb, u32 handle)
{
    for (execbuf_slot* s = eb->buckets[handle_bucket(eb, handle)]; s; s = s->hash_next)
        if (s->handle == handle)
            return s;
    return nullptr;
}

// Counts one more user of the binding; the first one also takes it out of the closed state. Global
// GTT bindings are not counted. add_to_handle_cache undoes this with vyra_vma_mark_closed when the
// cache entry cannot be made.
void open_vma(vyra_vma* vma)
{
    if (vyra_vma_is_ggtt(vma))
        return;
    if (atomic_inc_return(&vma->open_count) == 1)
        vyra_vma_unmark_closed(vma);
}

// Adds handle -> vma to the context's handle cache. 0 (the cache took its
// own object reference), -EEXIST when someone else added it meanwhile, or
// an error.
int add_to_handle_cache(execbuf_call* eb, vyra_vma* vma, u32 handle)
{
    vyra_gem_context* ctx = eb->gem_ctx;
    drm_vyra_gem_object* obj = vma->obj;
    vyra_lut_handle* lut = vyra_lut_handle_alloc();
    if (!lut)
        return -ENOMEM;
    open_vma(vma);
    lut->ctx = ctx;
    lut->handle = handle;

    // lut_mutex makes the checks of the context's address space and closed state hold until the
    // insertion is done.
    int err = zuv_mutex_acquire_intr(&ctx->lut_mutex);
    if (err) {
        err = -EINTR;
        goto err_close;
    }
    if (ctx->vm && vma->vm != ctx->vm) {
        err = -EAGAIN;
    } else if (vyra_gem_context_is_closed(ctx)) {
        err = -ENOENT;
    } else {
        err = radix_tree_insert_item(&ctx->handles_vma, handle, vma);
        if (!err) {
            // The handle may have been closed while we looked.
            irq_lock_guard objects;
            // The table lookup is repeated after the insertion, under the interrupt-disabling
            // guard. If the handle is gone or now names another object, the cache entry is taken
            // out again; otherwise a stale handle could keep resolving to the old object.
            if (idr_lookup(&eb->file->object_idr, handle) == &obj->base) {
                vyra_gem_object_get(obj);
                list_add(&lut->obj_link, &obj->lut_list);
            } else {
                (void)radix_tree_remove(&ctx->handles_vma, handle);
                err = -ENOENT;
            }
        }
    }
    zuv_mutex_release(&ctx->lut_mutex);
    if (!err)
        return 0;
err_close:
    vyra_vma_mark_closed(vma);
    vyra_lut_handle_free(lut);
    return err;
}

// The binding of handle in the context's space with an object reference,
// or an error value.
vyra_vma* lookup_vma(execbuf_call* eb, u32 handle)
{
    // The loop first tries the context's cache and falls back to creating the binding and caching
    // it. The object reference it returns with belongs to the slot and is dropped in
    // execbuf_release_slots.
    gpu_address_space* vm = eb->ce->vm;
    for (;;) {
        {
            rcu_read_guard rcu;
            auto* vma = static_cast<vyra_vma*>(radix_tree_find(&eb->gem_ctx->handles_vma, handle));
            // The cached binding counts only if it belongs to the address space in use and its
            // object is still alive. An object whose count already reached zero is on its way to
            // being freed, hence the conditional acquire under RCU.
            if (vma && vma->vm == vm && refcount_acquire_unless_zero(&vma->obj->base.refcount))
                return vma;
        }
        drm_gem_obj* gem = drm_gem_handle_to_object(eb->file, handle);
        if (!gem)
            return ERR_PTR<vyra_vma>(-ENOENT);
        drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
        if (IS_ERR(vma)) {
            vyra_gem_object_put(obj);
            return vma;
        }
        int err = add_to_handle_cache(eb, vma, handle);
        if (!err)
            return vma;
        vyra_gem_object_put(obj);
        // -EEXIST means another thread cached this handle first, so the loop starts over and finds
        // that entry. Other errors end the lookup.
        if (err != -EEXIST)
            return ERR_PTR<vyra_vma>(err);
    }
}

// Checks the client's entry and brings it into the form the binding code expects: pad_to_size is
// zero when unused, the offset is non-canonical so that it compares directly with node.start, and
// the fence flag is gone on hardware that does not need it. It has to run before fill_slot, which
// copies the flags.
int validate_entry(execbuf_call* eb, exec_object_entry* entry)
{
    vyra_device* dev = eb->dev;
    if (entry->reloc_count && GRAPHICS_VER(dev) >= 12 && !IS_PLATFORM(dev, INTEL_TIGERLAKE))
        return -EINVAL;
    if (entry->flags & eb->invalid_flags)
        return -EINVAL;
    // Zero is allowed and means no wish; otherwise the value must be a power of two, because
    // vma_misplaced uses alignment - 1 as a mask. For 0x3000, 0x3000 & 0x2fff is 0x2000, so it is
    // refused.
    if (entry->alignment && (entry->alignment & (entry->alignment - 1)))
        return -EINVAL;
    // A fixed address must be page aligned and in canonical form. The alignment also matters
    // later, when placement_flags puts the address and the pin flags into one word.
    if ((entry->flags & EXECOBJ_FIXED_OFFSET) &&
        entry->offset != gen8_canonical_addr(entry->offset & ~u64{page_bytes - 1}))
        return -EINVAL;
    if (entry->flags & EXECOBJ_PAD_SIZE) {
        if (entry->pad_to_size & (page_bytes - 1))
            return -EINVAL;
    } else {
        entry->pad_to_size = 0;
    }
    entry->offset = gen8_noncanonical_addr(entry->offset);
    if (!eb_has_fence_regs(eb))
        entry->flags &= ~u64{EXECOBJ_FENCE_REG};
    return 0;
}

// Links client entry i and its binding into a slot, the handle hash and, when it has relocations,
// the relocation list. The slot takes over the object reference from lookup_vma. The list keeps
// the client's order, so relocations are applied in that order.
void fill_slot(execbuf_call* eb, u32 i, vyra_vma* vma)
{
    execbuf_slot* slot = &eb->slots[i];
    exec_object_entry* entry = &eb->entries[i];
    slot->vma = vma;
    slot->entry = entry;
    slot->flags = static_cast<u32>(entry->flags);
    slot->reloc_copy = nullptr;
    // On hardware with fence registers a tiled object must be bound where a register can cover it,
    // that is in the mappable part of the global GTT. This is asked for when the client wants a
    // fence or when the device needs the alignment even without one.
    if (eb_has_fence_regs(eb) && ((slot->flags & EXECOBJ_FENCE_REG) || eb->dev->__info.unfenced_needs_alignment) &&
        vyra_gem_object_get_tiling(vma->obj))
        slot->flags |= EXECOBJ_GLOBAL_GTT | EXECOBJ_NEEDS_MAPPABLE;
    slot->handle = entry->handle;
    u32 b = handle_bucket(eb, entry->handle);
    slot->hash_next = eb->buckets[b];
    eb->buckets[b] = slot;
    if (entry->reloc_count)
        list_add_tail(&slot->reloc_link, &eb->relocs);
    // Mark the next slot empty: release stops there.
    if (i + 1 < eb->slot_count)
        eb->slots[i + 1].vma = nullptr;
}

int lookup_objects(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->object_count; i++) {
        exec_object_entry* entry = &eb->entries[i];
        // Each handle once: a second slot would pin and patch the same
        // binding twice.
        if (find_handle(eb, entry->handle))
            return -EINVAL;
        vyra_vma* vma = lookup_vma(eb, entry->handle);
        if (IS_ERR(vma))
            return PTR_ERR(vma);
        int err = validate_entry(eb, entry);
        if (err) {
            vyra_gem_object_put(vma->obj);
            return err;
        }
        fill_slot(eb, i, vma);
        // Raised after the slot is complete, so that release after a failure visits just the slots
        // that hold a reference. The entry that failed validation has already given its reference
        // back.
        eb->slot_count = i + 1;
    }
    return 0;
}

// Picks the batch, which is the last object unless the client says it is the first, and checks its
// range. user_batch remembers the choice, since parsing may replace batch by a shadow copy and a
// retry has to return to the original.
int check_batch(execbuf_call* eb)
{
    execbuf_slot* batch = &eb->slots[eb->object_count - 1];
    if (eb_flags(eb) & EXECBUF_BATCH_AT_START)
        batch = &eb->slots[0];
    eb->batch = batch;
    eb->user_batch = batch;
    if (batch->flags & EXECOBJ_GPU_WRITE) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Attempting to use self-modifying batch buffer\n");
        return -EINVAL;
    }
    u64 size = batch->vma->size;
    // Written as a subtraction so that start plus length cannot overflow. With a size of 0x2000
    // and a start of 0x1000 the length may be at most 0x1000.
    if (eb->batch_start >= size || eb->batch_length > size - eb->batch_start) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Attempting to use out-of-bounds batch\n");
        return -EINVAL;
    }
    // A length of zero stands for the rest of the object after the start.
    if (!eb->batch_length)
        eb->batch_length = size - eb->batch_start;
    if (batch->entry->reloc_count && !(batch->flags & EXECOBJ_FIXED_OFFSET))
        batch->flags |= EXECOBJ_BIAS_256K;
    if (eb_has_fence_regs(eb))
        batch->flags |= EXECOBJ_FENCE_REG;
    return 0;
}

// ---------------------------------------------------------------------------
// Binding.

u64 placement_flags(const execbuf_slot* slot)
{
    u64 flags = 0;
    if (slot->flags & EXECOBJ_GLOBAL_GTT)
        flags |= PIN_GLOBAL;
    if (!(slot->flags & EXECOBJ_48BIT_OK))
        flags |= PIN_ZONE_4G;
    if (slot->flags & EXECOBJ_NEEDS_MAPPABLE)
        flags |= PIN_MAPPABLE;
    if (slot->flags & EXECOBJ_FIXED_OFFSET)
        flags |= slot->entry->offset | PIN_OFFSET_FIXED;
    else if (slot->flags & EXECOBJ_BIAS_256K)
        flags |= bias_256k | PIN_OFFSET_BIAS;
    return flags;
}

// Tells whether the present binding breaks one of the slot's rules. It is used after pinning, to
// reject a place that was merely convenient, and before reserving, to decide whether the old
// binding must go first. It must test what placement_flags asks for; a rule added to one belongs
// in the other.
bool vma_misplaced(const execbuf_slot* slot)
{
    const vyra_vma* vma = slot->vma;
    const exec_object_entry* entry = slot->entry;
    u64 start = vma->node.start;
    if (vma->node.size < entry->pad_to_size)
        return true;
    if (entry->alignment && (start & (entry->alignment - 1)))
        return true;
    if ((slot->flags & EXECOBJ_FIXED_OFFSET) && start != entry->offset)
        return true;
    if ((slot->flags & EXECOBJ_BIAS_256K) && start < bias_256k)
        return true;
    // Without 48-bit support the binding must end at least one page below 4 GiB. An end at
    // 0xfffff000 gives 0xffffffff and passes, while an end at 0x100000000 fails.
    if (!(slot->flags & EXECOBJ_48BIT_OK) && start + vma->node.size + page_bytes - 1 >= four_gib)
        return true;
    if ((slot->flags & EXECOBJ_NEEDS_MAPPABLE) && !(vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE))
        return true;
    return false;
}

// Gives back the pin and the fence register if the slot holds them, and clears both flags. Calling
// it twice is harmless, which the retry and release paths rely on.
void unpin_slot(execbuf_slot* slot)
{
    if (!(slot->flags & EXECOBJ_HAS_PIN))
        return;
    if (slot->flags & EXECOBJ_HAS_FENCE_REG)
        vyra_vma_unpin_fence(slot->vma);
    vyra_vma_unpin(slot->vma);
    slot->flags &= ~(EXECOBJ_HAS_PIN | EXECOBJ_HAS_FENCE_REG);
}

// After a successful pin: the fence register, and the client's offset when
// the binding is not where it presumed. 0, 1 when the binding breaks the
// entry's placement rules, or an error.
int slot_pinned(execbuf_call* eb, execbuf_slot* slot)
{
    if (slot->flags & EXECOBJ_FENCE_REG) {
        int err = vyra_vma_acquire_fence(slot->vma);
        // HAS_PIN is not set yet at this point, so unpin_slot would do nothing for this slot; the
        // pin has to be dropped here.
        if (err) {
            vyra_vma_unpin(slot->vma);
            return err;
        }
        if (slot->vma->fence)
            slot->flags |= EXECOBJ_HAS_FENCE_REG;
    }
    slot->flags |= EXECOBJ_HAS_PIN;
    // This comes after HAS_PIN is set, so that on a result of 1 the caller can undo the pin with
    // unpin_slot. It also comes before the offset is touched, so a misplaced address is not
    // reported to the client.
    if (vma_misplaced(slot))
        return 1;
    if (slot->entry->offset != slot->vma->node.start) {
        // Bit 0x80 marks the entry for write_back_offsets and is stripped there. A marked offset
        // also differs from any page-aligned start, so a slot pinned again in a later round is
        // refreshed and the relocations are asked for again.
        slot->entry->offset = slot->vma->node.start | 0x80;
        eb->args->flags |= EXECBUF_RELOC_PENDING;
    }
    return 0;
}

// Pins the binding where it already is: 0, or an error that sends the
// slot to the unbound list (-EDEADLK is returned as is).
int pin_in_place(execbuf_call* eb, execbuf_slot* slot)
{
    vyra_vma* vma = slot->vma;
    // PIN_NOEVICT keeps this fast path from pushing out other bindings; a slot that finds no room
    // goes to reserve_unbound, which may evict.
    u64 pin = PIN_USER | PIN_NOEVICT | PIN_OFFSET_FIXED;
    if (slot->flags & EXECOBJ_GLOBAL_GTT)
        pin |= PIN_GLOBAL;
    // An object with no binding is tried at the address the client presumed, since a hit there can
    // spare relocations. The mask removes the 0x80 mark left by an earlier round.
    u64 where = drm_mm_block_allocated(&vma->node) ? vma->node.start : slot->entry->offset & ~u64{page_bytes - 1};
    int err = vyra_vma_bind_and_pin(vma, &eb->ww, 0, 0, pin | where);
    if (err == -EDEADLK)
        return err;
    // If that place is taken, a slot without a fixed address may go anywhere its rules allow,
    // still without evicting. -EDEADLK is returned before this, as the locks must be dropped
    // first.
    if (err && !(slot->flags & EXECOBJ_FIXED_OFFSET))
        err = vyra_vma_bind_and_pin(vma, &eb->ww, slot->entry->pad_to_size, slot->entry->alignment,
                                    placement_flags(slot) | PIN_USER | PIN_NOEVICT);
    if (err)
        return err;
    return slot_pinned(eb, slot);
}

int unbind_vma(vyra_vma* vma)
{
    mutex_guard lock(vyra_vma_vm_mutex(vma));
    return __vyra_vma_unbind(vma);
}

int reserve_slot(execbuf_call* eb, execbuf_slot* slot, u32 pass)
{
    vyra_vma* vma = slot->vma;
    // A binding that breaks the rules cannot be pinned as it stands; it is removed so that the pin
    // below chooses a new place.
    if (drm_mm_block_allocated(&vma->node) && vma_misplaced(slot)) {
        int err = unbind_vma(vma);
        if (err)
            return err;
    }
    u64 pin = placement_flags(slot) | PIN_USER;
    // The first pass does not wait for busy bindings. Later passes drop the flag and may wait to
    // make room.
    if (pass == 0)
        pin |= PIN_NONBLOCK;
    int err = vyra_vma_bind_and_pin(vma, &eb->ww, slot->entry->pad_to_size, slot->entry->alignment, pin);
    if (err)
        return err;
    err = slot_pinned(eb, slot);
    // A binding just made where the rules asked cannot be misplaced.
    return err > 0 ? 0 : err;
}

// Drops the pins and queues the slots again, the hardest to place first: fixed addresses, then
// mappable ones, then those limited to the low 4 GiB, and last those that can go anywhere. Slots
// already pinned at their fixed address keep it and are not queued, because they could go nowhere
// else.
void rebuild_unbound_list(execbuf_call* eb)
{
    list_head last;
    list_init(&last);
    list_init(&eb->unbound);
    for (u32 i = 0; i < eb->slot_count; i++) {
        execbuf_slot* slot = &eb->slots[i];
        if ((slot->flags & EXECOBJ_FIXED_OFFSET) && (slot->flags & EXECOBJ_HAS_PIN))
            continue;
        unpin_slot(slot);
        if (slot->flags & EXECOBJ_FIXED_OFFSET)
            list_add(&slot->unbound_link, &eb->unbound);
        else if (slot->flags & EXECOBJ_NEEDS_MAPPABLE)
            list_add_tail(&slot->unbound_link, &eb->unbound);
        else if (!(slot->flags & EXECOBJ_48BIT_OK))
            list_add(&slot->unbound_link, &last);
        else
            list_add_tail(&slot->unbound_link, &last);
    }
    list_splice_tail_init(&last, &eb->unbound);
}

// Places the queued slots in at most three passes. Pass 0 does not wait; on -ENOSPC the list is
// rebuilt in order of difficulty and pass 1 may wait. If that fails too, the whole address space
// is evicted and pass 2 starts from an almost empty one. A further -ENOSPC is final, and other
// errors end it at once, including -EDEADLK, which the caller resolves.
int reserve_unbound(execbuf_call* eb)
{
    for (u32 pass = 0;; pass++) {
        int err = 0;
        for (list_head* l = eb->unbound.next; l != &eb->unbound; l = l->next) {
            err = reserve_slot(eb, container_of(l, &execbuf_slot::unbound_link), pass);
            if (err)
                break;
        }
        if (err != -ENOSPC)
            return err;
        if (pass == 2)
            return -ENOSPC;
        rebuild_unbound_list(eb);
        if (pass == 1) {
            gpu_address_space* vm = eb->ce->vm;
            mutex_guard lock(&vm->mutex);
            err = vyra_gem_evict_vm(vm);
            if (err)
                return err;
        }
    }
}

}  // namespace

// Finds the slot a relocation refers to, by index or by handle as the client's flags say. An index
// is checked against object_count and not slot_count, so the appended shadow slots cannot be
// reached. Null means no such target.
execbuf_slot* execbuf_find_target(execbuf_call* eb, u32 target)
{
    if (eb_use_lut_direct(eb))
        return target < eb->object_count ? &eb->slots[target] : nullptr;
    return find_handle(eb, target);
}

// Locks the objects, then pins each binding, preferably where it is, and leaves the rest to
// reserve_unbound. All locks are taken before the first pin, so the usual lock conflicts show up
// before there are pins to undo. After -EDEADLK the caller has to release the slots and drop the
// locks before calling again; slots that still hold a pin are passed over.
int execbuf_validate_vmas(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->slot_count; i++) {
        int err = eb->ww.intr ? vyra_gem_object_lock_interruptible(eb->slots[i].vma->obj, &eb->ww)
                              : vyra_gem_object_lock(eb->slots[i].vma->obj, &eb->ww);
        if (err)
            return err;
    }
    list_init(&eb->unbound);
    for (u32 i = 0; i < eb->slot_count; i++) {
        execbuf_slot* slot = &eb->slots[i];
        vyra_vma* vma = slot->vma;
        if (!(slot->flags & EXECOBJ_HAS_PIN)) {
            int err = pin_in_place(eb, slot);
            if (err == -EDEADLK)
                return err;
            if (err) {
                // A result of 1 means pinned but misplaced, so there is a pin to drop; after a
                // plain error this does nothing.
                unpin_slot(slot);
                list_add_tail(&slot->unbound_link, &eb->unbound);
                // The old binding is removed now, which leaves its room to the slots placed by
                // reserve_unbound.
                if (drm_mm_block_allocated(&vma->node)) {
                    err = unbind_vma(vma);
                    if (err)
                        return err;
                }
            }
        }
        if (!(slot->flags & EXECOBJ_GPU_WRITE)) {
            // Room for a shared fence is set aside while failing is still possible. move_to_gpu
            // adds the request's fence with VYRA_TRACK_NO_RESERVE and depends on it.
            int err = dma_resv_reserve_shared_slots(vma->resv, 1);
            if (err)
                return err;
        }
    }
    if (list_empty(&eb->unbound))
        return 0;
    return reserve_unbound(eb);
}

// Undoes pinning and parsing. With final false, for a retry, the client's slots keep their objects
// and just lose their pins, while the slots added by parsing are removed and batch and batch_start
// go back to the client's values. With final true the object references are dropped as well. The
// engine is unpinned in both cases.
void execbuf_release_slots(execbuf_call* eb, bool final)
{
    for (u32 i = 0; i < eb->slot_count; i++) {
        execbuf_slot* slot = &eb->slots[i];
        if (!slot->vma)
            break;
        unpin_slot(slot);
        // The shadow and privileged slots are made again by the next parse.
        if (final || i >= eb->object_count) {
            vyra_gem_object_put(slot->vma->obj);
            slot->vma = nullptr;
        }
    }
    if (!final && eb->slot_count > eb->object_count) {
        eb->slot_count = eb->object_count;
        eb->batch = eb->user_batch;
        eb->batch_start = eb->args->batch_start;
    }
    // This pin is held outside the slots, as the second mapping of the shadow batch, so the loop
    // above does not reach it.
    if (eb->trampoline) {
        vyra_vma_unpin(eb->trampoline);
        eb->trampoline = nullptr;
    }
    execbuf_unpin_engine(eb);
}

// Reverses execbuf_pin_engine. EXECBUF_ENGINE_HELD tells whether there is anything to undo, so it
// may be called more than once. intel_context_exit runs under the timeline mutex, as
// intel_context_enter did.
void execbuf_unpin_engine(execbuf_call* eb)
{
    if (!(eb->args->flags & EXECBUF_ENGINE_HELD))
        return;
    eb->args->flags &= ~EXECBUF_ENGINE_HELD;
    gt_timeline* tl = eb->ce->timeline;
    {
        mutex_guard lock(&tl->mutex);
        intel_context_exit(eb->ce);
    }
    intel_context_unpin(eb->ce);
}

namespace {

// The oldest request of the context's ring whose retirement would free
// more than half of it, with a reference; null when none.
vyra_request* throttle_candidate(execbuf_call* eb)
{
    intel_ring* ring = eb->ce->ring;
    // With 4096 bytes or more free the call need not wait for older requests.
    if (intel_ring_update_space(ring) >= throttle_space)
        return nullptr;
    // The list runs from the oldest request on, and the caller holds the timeline mutex while it
    // is walked. Requests of other rings are passed over, since retiring them frees nothing here.
    // In a ring of 16384 bytes the first request that would leave more than 8192 free is taken.
    gt_timeline* tl = eb->ce->timeline;
    for (list_head* l = tl->requests.next; l != &tl->requests; l = l->next) {
        vyra_request* rq = container_of(l, &vyra_request::link);
        if (rq->ring != ring)
            continue;
        if (intel_ring_space_between(rq->tail, ring->emit, ring->size) > ring->size / 2)
            return vyra_request_get(rq);
    }
    return nullptr;
}

}  // namespace

// Pins the context under the call's lock context and marks it entered, which execbuf_unpin_engine
// undoes. A banned context is refused with -EIO before anything is taken.
int execbuf_pin_engine(execbuf_call* eb, bool throttle, vyra_request** throttle_rq)
{
    intel_context* ce = eb->ce;
    if (intel_context_test_flag(ce, CONTEXT_BANNED))
        return -EIO;
    int err = intel_context_pin_ww(ce, &eb->ww);
    if (err)
        return err;
    gt_timeline* tl = ce->timeline;
    if (zuv_mutex_acquire_intr(&tl->mutex)) {
        // EXECBUF_ENGINE_HELD is not set yet, so the release path would not drop this pin.
        intel_context_unpin(ce);
        return -EINTR;
    }
    intel_context_enter(ce);
    vyra_request* rq = throttle ? throttle_candidate(eb) : nullptr;
    zuv_mutex_release(&tl->mutex);
    eb->args->flags |= EXECBUF_ENGINE_HELD;
    if (!rq)
        return 0;
    if (vyra_request_wait_complete(rq, VYRA_WAIT_INTERRUPTIBLE, 0) != -ETIME) {
        vyra_request_put(rq);
        return 0;
    }
    if (eb->file->filp && (eb->file->filp->flags & file_nonblock)) {
        vyra_request_put(rq);
        return -EAGAIN;
    }
    *throttle_rq = rq;
    return -EAGAIN;
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

// Pins obj's binding in the global GTT and makes it the batch's slot.
int append_slot(execbuf_call* eb, vyra_vma* vma)
{
    execbuf_slot* slot = &eb->slots[eb->slot_count];
    slot->vma = vma;
    slot->flags = EXECOBJ_HAS_PIN;
    slot->entry = nullptr;
    slot->reloc_copy = nullptr;
    vyra_gem_object_get(vma->obj);
    eb->slot_count++;
    if (eb->slot_count < eb->object_count + 2)
        eb->slots[eb->slot_count].vma = nullptr;
    eb->batch = slot;
    return 0;
}

int pin_global(execbuf_call* eb, drm_vyra_gem_object* obj, vyra_vma** out)
{
    vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, &eb->ww, nullptr, 0, 0, 0);
    if (IS_ERR(vma))
        return PTR_ERR(vma);
    *out = vma;
    return 0;
}

// For a privileged dispatch the batch has to run from the global GTT, so obj gets a pinned binding
// there, which becomes the batch's slot. Otherwise the batch stays as it is.
int dispatch_secure(execbuf_call* eb, drm_vyra_gem_object* obj)
{
    if (!(eb->dispatch_flags & EXECBUF_DISPATCH_SECURE))
        return 0;
    vyra_vma* vma = nullptr;
    int err = pin_global(eb, obj, &vma);
    if (err)
        return err;
    return append_slot(eb, vma);
}

// Engines that require the parser use it for each batch; those that can use it do so when the
// batch has a length.
bool use_parser(const execbuf_call* eb)
{
    u32 flags = eb->engine->flags;
    return (flags & VYRA_ENGINE_REQUIRES_CMD_PARSER) ||
           ((flags & VYRA_ENGINE_USING_CMD_PARSER) && eb->batch_length);
}

}  // namespace

// Copies the batch through the command parser into a pool buffer and runs the copy, so that what
// was checked is what executes. Version 7 binds the copy twice: in the global GTT for the
// privileged run, and in the context's own space as the trampoline. Other versions need an address
// space with read-only mappings so that the copy cannot be changed after the scan. The objects
// must be locked and pinned already.
int execbuf_parse(execbuf_call* eb)
{
    if (!use_parser(eb))
        return dispatch_secure(eb, eb->batch->vma->obj);

    u64 len = eb->batch_length;
    if (GRAPHICS_VER(eb->dev) == 7) {
        // Eight extra bytes behind the batch for the trampoline; submit starts a second,
        // unprivileged batch at exactly that offset.
        len += 8;
    } else if (!eb->ce->vm->has_read_only) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Cannot prevent post-scan tampering without RO capable vm\n");
        return -EINVAL;
    }
    // The pool and the parser take 32-bit lengths, so the casts below lose nothing.
    if (len > 0xffffffffu)
        return -EINVAL;

    // After a back-off the buffer from the first attempt is used again; do_execbuffer returns it
    // once, at the end.
    if (!eb->pool) {
        batch_pool_node* pool = intel_gt_batch_pool_get(eb->engine->gt, static_cast<u32>(len), MAP_WB);
        if (IS_ERR(pool))
            return PTR_ERR(pool);
        eb->pool = pool;
    }
    drm_vyra_gem_object* shadow_obj = eb->pool->obj;
    int err = vyra_gem_object_lock(shadow_obj, &eb->ww);
    if (err)
        return err;
    vyra_vma* shadow = vyra_vma_lookup_or_create(shadow_obj, eb->ce->vm, nullptr);
    if (IS_ERR(shadow))
        return PTR_ERR(shadow);
    err = vyra_vma_bind_and_pin(shadow, &eb->ww, 0, 0, PIN_USER);
    if (err)
        return err;
    err = intel_gt_batch_pool_mark_used(eb->pool);
    if (err)
        goto err_shadow;
    shadow_obj->flags |= OBJ_READONLY;

    // Declared without an initialiser because the goto above jumps over this line, which C++ does
    // not allow for an initialised variable.
    vyra_vma* trampoline;
    trampoline = nullptr;
    if (GRAPHICS_VER(eb->dev) == 7) {
        trampoline = shadow;
        vyra_vma* global = nullptr;
        err = pin_global(eb, shadow_obj, &global);
        if (err)
            goto err_shadow;
        shadow = global;
        eb->dispatch_flags |= EXECBUF_DISPATCH_SECURE;
    }
    err = dma_resv_reserve_shared_slots(shadow->resv, 1);
    if (err)
        goto err_trampoline;
    err = cmd_parser_check_batch(eb->engine, eb->batch->vma, eb->batch_start, static_cast<u32>(eb->batch_length),
                                 shadow, trampoline != nullptr);
    if (err)
        goto err_trampoline;

    append_slot(eb, shadow);
    // append_slot took its own reference; the pin moves to the slot.
    eb->trampoline = trampoline;
    // The copy begins at the start of the shadow. execbuf_release_slots restores the client's
    // value for a retry.
    eb->batch_start = 0;
    return dispatch_secure(eb, shadow_obj);

err_trampoline:
    // With a trampoline there are two pins: the global one is dropped here, then shadow is set
    // back to the first one, which the next label drops.
    if (trampoline) {
        vyra_vma_unpin(shadow);
        shadow = trampoline;
    }
err_shadow:
    vyra_vma_unpin(shadow);
    return err;
}

namespace {

// Binding, relocation and parsing, with the wound-wait back-off. What
// cannot be done with the objects locked goes to the slow path.
int bind_relocate_parse(execbuf_call* eb)
{
    vyra_request* throttle = nullptr;
    bool first = true;
    bool slow;
    int err;
    for (;;) {
        // Reset in each round, since a retry must not inherit the decision of the round before.
        slow = false;
        err = execbuf_pin_engine(eb, first, &throttle);
        first = false;
        if (!err && throttle)
            slow = true;
        if (!err && !slow) {
            err = execbuf_validate_vmas(eb);
            // -EAGAIN from validation asks for the slow path, which handles it without the object
            // locks.
            slow = err == -EAGAIN;
        }
        // Relocations run when the client did not claim that its addresses are right, or when
        // slot_pinned found a binding elsewhere than presumed. If no object moved and
        // EXECBUF_SKIP_RELOCS was given, this is skipped.
        if (!err && (eb->args->flags & EXECBUF_RELOC_PENDING)) {
            for (list_head* l = eb->relocs.next; l != &eb->relocs; l = l->next) {
                err = execbuf_relocate_slot(eb, container_of(l, &execbuf_slot::reloc_link));
                if (err)
                    break;
            }
            // A relocation that fails with the objects locked, for example on client memory that
            // is not present, is left to the slow path. A deadlock is not such a case and goes to
            // the back-off below.
            slow = err && err != -EDEADLK;
        }
        if (!err && !slow)
            err = execbuf_parse(eb);
        // Another holder of a lock has priority. The pins are dropped, the contended lock is taken
        // first, and the round starts again from the engine pin.
        if (err == -EDEADLK) {
            execbuf_release_slots(eb, false);
            err = vyra_gem_ww_relock_contended(&eb->ww);
            if (err)
                break;
            continue;
        }
        break;
    }
    if (slow) {
        err = execbuf_relocate_slow(eb, throttle);
        throttle = nullptr;
    }
    if (throttle)
        vyra_request_put(throttle);
    // After a failure the new offsets are not reported to the client, as its relocations may not
    // have been written to match them.
    if (err)
        eb->args->flags &= ~EXECBUF_RELOC_PENDING;
    return err;
}

// ---------------------------------------------------------------------------
// Submission.

int move_to_gpu(execbuf_call* eb)
{
    int err = 0;
    for (u32 i = eb->slot_count; i-- > 0;) {
        execbuf_slot* slot = &eb->slots[i];
        vyra_vma* vma = slot->vma;
        drm_vyra_gem_object* obj = vma->obj;
        if (slot->flags & EXECOBJ_CAPTURE) {
            auto* node = static_cast<vyra_capture_list*>(kmalloc(sizeof(vyra_capture_list), ALLOC_KERNEL));
            // Capture serves error dumps only, so a failed allocation leaves the object out
            // instead of failing the call.
            if (node) {
                node->next = eb->rq->capture_list;
                node->vma = vma;
                eb->rq->capture_list = node;
            }
        }
        if (obj->cache_dirty && !(obj->cache_coherent & VYRA_COHERENT_READ)) {
            if (vyra_gem_object_clflush(obj, 0))
                slot->flags &= ~EXECOBJ_NO_IMPLICIT_SYNC;
        }
        if (!err && !(slot->flags & EXECOBJ_NO_IMPLICIT_SYNC))
            err = vyra_request_depend_on_fences_of_object(eb->rq, obj, slot->flags & EXECOBJ_GPU_WRITE);
        if (!err)
            err = vyra_vma_track_request(vma, eb->rq,
                                         (slot->flags & (EXECOBJ_FENCE_REG | EXECOBJ_GPU_WRITE)) | VYRA_TRACK_NO_RESERVE);
    }
    if (err) {
        vyra_request_set_error_once(eb->rq, err);
        return err;
    }
    if (GRAPHICS_VER(eb->dev) < 6)
        intel_gtt_flush_chipset_writes();
    return 0;
}

int reset_stream_output(execbuf_call* eb)
{
    // The four offset registers are reset this way just on the version 7 render engine; elsewhere
    // the request is refused.
    if (GRAPHICS_VER(eb->dev) != 7 || eb->engine->id != RCS0) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "sol reset is gen7/rcs only\n");
        return -EINVAL;
    }
    u32* cs = intel_ring_reserve_dwords(eb->rq, sol_reset_dwords);
    if (IS_ERR(cs))
        return PTR_ERR(cs);
    *cs++ = MI_LOAD_REGISTER_IMM(GEN7_SO_WRITE_OFFSET_COUNT);
    for (u32 i = 0; i < GEN7_SO_WRITE_OFFSET_COUNT; i++) {
        *cs++ = GEN7_SO_WRITE_OFFSET(i).offset;
        *cs++ = 0;
    }
    *cs++ = MI_NOOP;
    intel_ring_advance(eb->rq, cs);
    return 0;
}

int submit(execbuf_call* eb)
{
    int err = move_to_gpu(eb);
    if (err)
        return err;
    if (eb_flags(eb) & EXECBUF_RESET_SO_OFFSETS) {
        err = reset_stream_output(eb);
        if (err)
            return err;
    }
    gt_engine* engine = eb->engine;
    if (engine->emit_start_breadcrumb) {
        err = engine->emit_start_breadcrumb(eb->rq);
        if (err)
            return err;
    }
    // After parsing, batch is the shadow and batch_start is 0; otherwise both are the client's.
    err = engine->emit_batch_start(eb->rq, eb->batch->vma->node.start + eb->batch_start,
                                   static_cast<u32>(eb->batch_length), eb->dispatch_flags);
    if (err)
        return err;
    // Runs the bytes behind the parsed batch through the mapping in the context's own space and
    // without dispatch flags, so the engine does not end in the privileged batch.
    if (eb->trampoline)
        err = engine->emit_batch_start(eb->rq, eb->trampoline->node.start + eb->batch_length, 0, 0);
    return err;
}

// Adds everything the request must wait for and then emits the batch. An error does not cancel the
// request: the caller still passes it to add_request, which commits it.
int request_setup(execbuf_call* eb)
{
    int err = 0;
    if (eb->gem_ctx->syncobj) {
        dma_fence_base* fence = drm_syncobj_fence_get(eb->gem_ctx->syncobj);
        if (fence) {
            err = vyra_request_depend_on_fence(eb->rq, fence);
            dma_fence_drop(fence);
        }
    }
    if (!err)
        err = await_fence_array(eb);
    if (err)
        return err;
    eb->rq->batch = eb->batch->vma;
    if (eb->pool) {
        // Keeps the pool buffer busy until the request is done, so that the shadow batch is not
        // reused while the GPU reads it.
        err = vyra_active_track_fence(&eb->pool->active, eb->rq->fence.context, &eb->rq->fence);
        if (err)
            return err;
    }
    if (intel_context_test_flag(eb->ce, CONTEXT_NOPREEMPT))
        __atomic_fetch_or(&eb->rq->fence.flags, 1u << VYRA_FENCE_FLAG_NOPREEMPT, __ATOMIC_ACQ_REL);
    return submit(eb);
}

// Commits and queues the request, whatever err says, and returns err or -ENOENT for a closed
// context. The timeline mutex, held since the request was created, is released here, so there must
// be no return before the end.
int add_request(execbuf_call* eb, int err)
{
    vyra_request* rq = eb->rq;
    gt_timeline* tl = rq->timeline;
    vyra_request* prev = vyra_request_commit(rq);
    vyra_sched_attr attr = {VYRA_PRIORITY_NORMAL};
    // The context may have been closed while the call was running. The request is then queued as
    // skipped, so that its fence still completes without the batch running.
    if (intel_context_test_flag(eb->ce, CONTEXT_CLOSED_BIT)) {
        vyra_request_set_error_once(rq, -ENOENT);
        vyra_request_skip(rq);
        err = -ENOENT;
    } else {
        attr.priority = eb->gem_ctx->priority;
    }
    vyra_request_queue(rq, &attr);
    // Retires finished requests from the oldest on while the mutex is held, stopping at the
    // previous request or the first one that is not finished, which gives ring space back.
    while (!list_empty(&tl->requests)) {
        vyra_request* oldest = container_of(tl->requests.next, &vyra_request::link);
        if (oldest == prev || !vyra_request_retire(oldest))
            break;
    }
    zuv_mutex_release(&tl->mutex);
    return err;
}

void eb_release_all(execbuf_call* eb) { execbuf_release_slots(eb, true); }

// The call's main body; the object block is already copied in.
int do_execbuffer(execbuf_call* eb)
{
    execbuffer2_args* args = eb->args;
    bool bound = false;
    int err;

    if (!(args->flags & EXECBUF_SKIP_RELOCS))
        args->flags |= EXECBUF_RELOC_PENDING;
    // Runs the call in order: flags and fences, handle table, context, engine, objects, binding
    // and parsing, request. The labels at the end undo these steps in reverse, and each step jumps
    // to the label that covers just what was taken before it.
    eb->slots[0].vma = nullptr;
    list_init(&eb->relocs);
    list_init(&eb->unbound);
    reloc_cache_init(&eb->reloc_cache, eb->dev);
    // Flags outside the client's set are refused in validate_entry. The driver's own slot flags
    // share the word, so a client must not be able to set them.
    eb->invalid_flags = ~EXECOBJ_CLIENT_MASK;
    eb->dispatch_flags = 0;

    // Accepted up to version 5 and just for the current DRM master. Version 11 and later report
    // -ENODEV, those between report -EPERM.
    if (args->flags & EXECBUF_PRIVILEGED_BATCH) {
        if (GRAPHICS_VER(eb->dev) >= 11)
            err = -ENODEV;
        else if (GRAPHICS_VER(eb->dev) > 5 || !drm_file_is_current_master(eb->file))
            err = -EPERM;
        else
            err = 0;
        if (err)
            goto err_fences;
        eb->dispatch_flags |= EXECBUF_DISPATCH_SECURE;
    }
    if (args->flags & EXECBUF_PINNED_BATCH)
        eb->dispatch_flags |= EXECBUF_DISPATCH_PINNED;

    // The chain reuses clip_addr, so it excludes the plain fence list, which uses the same fields.
    if (args->flags & EXECBUF_EXTENSION_CHAIN) {
        if ((args->flags & EXECBUF_FENCE_LIST) || args->clip_count) {
            err = -EINVAL;
            goto err_fences;
        }
        static constexpr vyra_user_extension_fn table[] = {add_timeline_fences};
        err = vyra_user_ext_chain_walk(args->clip_addr, table, 1, eb);
        if (err)
            goto err_fences;
    }
    if ((args->flags & EXECBUF_FENCE_LIST) && args->clip_count) {
        err = add_fence_list(eb);
        if (err)
            goto err_fences;
    }
    if ((args->flags & EXECBUF_IN_FENCE_FD) && (args->flags & EXECBUF_SUBMIT_FENCE_FD)) {
        err = -EINVAL;
        goto err_fences;
    }
    if (args->flags & (EXECBUF_IN_FENCE_FD | EXECBUF_SUBMIT_FENCE_FD)) {
        // The host hands out no file descriptors: no sync file is found.
        err = -EINVAL;
        goto err_fences;
    }
    if (args->flags & EXECBUF_OUT_FENCE_FD) {
        // Nor can one be reserved for the out-fence.
        err = -EMFILE;
        goto err_fences;
    }

    err = create_handle_table(eb);
    if (err)
        goto err_fences;

    eb->gem_ctx = vyra_gem_context_lookup(eb_client(eb), static_cast<u32>(args->context_id));
    if (IS_ERR(eb->gem_ctx)) {
        err = PTR_ERR(eb->gem_ctx);
        eb->gem_ctx = nullptr;
        goto err_table;
    }
    // A context with an address space of its own does not bind client objects in the global GTT,
    // so the flag counts as invalid there.
    if (eb->gem_ctx->vm)
        eb->invalid_flags |= EXECOBJ_GLOBAL_GTT;

    err = select_engine(eb);
    if (err)
        goto err_engine;

    err = lookup_objects(eb);
    if (!err)
        err = check_batch(eb);
    if (err)
        goto err_objects;

    bound = true;
    // From here on, object locks belong to eb.ww and stay held until vyra_gem_ww_end, past the
    // submission, so the fences are attached under the same locks.
    vyra_gem_ww_begin(&eb->ww, true);
    err = bind_relocate_parse(eb);
    if (err)
        goto err_ww;

    eb->rq = vyra_request_new_on_context(eb->ce);
    if (IS_ERR(eb->rq)) {
        err = PTR_ERR(eb->rq);
        eb->rq = nullptr;
        goto err_ww;
    }
    err = request_setup(eb);
    // add_request queues the request and releases the timeline, after which it could be retired;
    // this reference keeps it valid for the fence calls below.
    vyra_request_get(eb->rq);
    err = add_request(eb, err);
    signal_fence_array(eb);
    if (eb->gem_ctx->syncobj)
        drm_syncobj_set_fence(eb->gem_ctx->syncobj, vyra_request_fence(eb->rq));
    vyra_request_put(eb->rq);
    eb->rq = nullptr;

err_ww:
    // The pins are dropped before the locks are ended. On success this is fine too, as the tracked
    // request keeps the bindings busy until the GPU is done.
    eb_release_all(eb);
    if (err == -EDEADLK)
        zuv_warn(execbuf_warn_label, line_deadlock_at_release, taint_warn, "WARN_ON(err == -35)\n");
    vyra_gem_ww_end(&eb->ww);
    if (eb->pool) {
        intel_gt_batch_pool_put(eb->pool);
        eb->pool = nullptr;
    }
    goto err_engine;
err_objects:
    eb_release_all(eb);
err_engine:
    // The wake reference goes first, while the context that led to the engine is still held.
    if (eb->wake_held)
        intel_gt_wake_put(eb->engine->gt);
    if (eb->ce)
        intel_context_put(eb->ce);
    vyra_gem_context_put(eb->gem_ctx);
err_table:
    kfree(eb->buckets);
err_fences:
    put_fence_array(eb);
    // Offsets are only written back once the objects were bound: before,
    // the entries still hold the client's own values.
    if (!bound)
        args->flags &= ~EXECBUF_RELOC_PENDING;
    return err;
}

int check_args(execbuffer2_args* args)
{
    // At least one object is needed, the batch itself. create_handle_table and check_batch rely on
    // it, as they use clz of the count and index count - 1.
    if (args->object_count < 1 || args->object_count > EXECBUF_MAX_OBJECTS) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "execbuf2 with %zd buffers\n", static_cast<ptrdiff_t>(args->object_count));
        return -EINVAL;
    }
    if (args->flags & EXECBUF_REFUSED)
        return -EINVAL;
    if (!(args->flags & (EXECBUF_FENCE_LIST | EXECBUF_EXTENSION_CHAIN)) && (args->clip_count || args->clip_addr))
        return -EINVAL;
    if (args->DR4 == 0xffffffff) {
        drm_debug_print(DRM_DBG_CAT_CORE, "UXA submitting garbage DR4, fixing up\n");
        args->DR4 = 0;
    }
    if (args->DR1 || args->DR4)
        return -EINVAL;
    // Start and length must both be multiples of 8, tested at once by joining them: 16 | 12 is 28
    // and 28 & 7 is 4, so this pair is refused.
    if ((args->batch_start | args->batch_length) & 7)
        return -EINVAL;
    return 0;
}

// Writes the moved objects' offsets back to the client's array: 0, or
// -EFAULT at the first entry the client's memory refuses.
int write_back_offsets(execbuf_call* eb)
{
    void* user = user_ptr_from_u64(eb->args->objects_addr);
    for (u32 i = 0; i < eb->object_count; i++) {
        exec_object_entry* entry = &eb->entries[i];
        // Entries without the mark were bound where the client expected and are left alone.
        if (!(entry->offset & 0x80))
            continue;
        // Removes the mark together with the other low bits and returns to the canonical form the
        // client uses. 0x101080 becomes 0x101000.
        entry->offset = gen8_canonical_addr(entry->offset & ~u64{0x80 | (page_bytes - 1)});
        auto* slot = static_cast<u8*>(user_element_ptr(user, i, sizeof(*entry)));
        if (!slot || copy_to_user_checked(slot + __builtin_offsetof(exec_object_entry, offset), &entry->offset,
                                          sizeof(entry->offset)))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

// Checks the arguments, copies the object array and runs the call. Entries and slots share one
// allocation, entries first, each with count + 2 elements; the two spare ones make room for the
// slots that parsing appends.
int vyra_gem_execbuffer2_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<execbuffer2_args*>(data);
    int err = check_args(args);
    if (err)
        return err;

    u32 count = args->object_count;
    u32 block;
    // The block size is computed in 32 bits, so a large count is caught here instead of wrapping
    // to a small allocation.
    if (__builtin_mul_overflow(count + 2, static_cast<u32>(sizeof(exec_object_entry) + sizeof(execbuf_slot)), &block)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to allocate exec list for %zd buffers\n", static_cast<ptrdiff_t>(count));
        return -ENOMEM;
    }
    auto* entries = static_cast<exec_object_entry*>(kmalloc_or_vmalloc(block, ALLOC_KERNEL | ALLOC_NOWARN));
    if (!entries) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to allocate exec list for %zd buffers\n", static_cast<ptrdiff_t>(count));
        return -ENOMEM;
    }
    u64 bytes = u64{count} * sizeof(exec_object_entry);
    // A copy of more than 2 GiB - 1 is refused with a warning and then reported as -EFAULT, like a
    // failed copy.
    if (bytes > 0x7fffffff) {
        zuv_warn(thread_info_label, line_copy_too_large, taint_warn, nullptr);
        err = -EFAULT;
    } else {
        err = copy_from_user_checked(entries, user_ptr_from_u64(args->objects_addr), static_cast<usize>(bytes));
    }
    if (err) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "copy %zd exec entries failed\n", static_cast<ptrdiff_t>(count));
        kfree_or_vfree(entries);
        return -EFAULT;
    }

    // Value-initialised, so members not set below start as null or zero; the cleanup in
    // do_execbuffer tests several of them to see what was taken.
    execbuf_call eb{};
    eb.dev = to_vyra_device(drm);
    eb.file = file;
    eb.args = args;
    eb.entries = entries;
    eb.object_count = count;
    eb.slots = reinterpret_cast<execbuf_slot*>(entries + count + 2);
    eb.batch_start = args->batch_start;
    eb.batch_length = args->batch_length;
    err = do_execbuffer(&eb);

    // Set when bindings moved or relocations ran, and cleared when binding failed. A failed
    // write-back is reported only if the call itself succeeded, so it does not hide the first
    // error.
    if (args->flags & EXECBUF_RELOC_PENDING) {
        int wb = write_back_offsets(&eb);
        if (!err)
            err = wb;
    }
    // Removes the call's internal state bits before the arguments go back to the client.
    args->flags &= EXECBUF_CLIENT_MASK;
    kfree_or_vfree(entries);
    return err;
}

}  // namespace vmod
