// GEM contexts: building a context from its proto-context, the engine sets
// and their retirement, registration and lookup in a client's tables, the
// close and release paths, and the create, destroy, reset-statistics and
// address-space requests. The parameter paths are in
// vyra_gem_context_params.cpp.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <drm/drm_syncobj.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Lines of the warnings this file prints.
constexpr int warn_line_proto_old = 294;
constexpr int warn_line_sseu_class = 826;
constexpr int warn_line_register_old = 1468;
constexpr int warn_line_proto_late = 2238;

// A ban score from which a client may not create contexts.
constexpr u32 client_ban_threshold = 9;
// Hang time stamps start this far in the past (120 s at 100 Hz).
constexpr unsigned long hang_stamp_age = 12000;
constexpr u32 user_ring_size = 16384;
// The L3 remap masks: both slices on Haswell GT3, else the one slice.
constexpr u8 l3_remap_hsw_gt3 = 3;
constexpr u8 l3_remap_single = 1;

// Backs every vyra_lut_handle. vyra_lut_handle_cache_init must have succeeded before the first
// allocation, and vyra_gem_context_module_exit destroys it.
obj_cache* lut_cache;

vyra_client_record* gem_client_of(drm_file_priv* file) { return static_cast<vyra_client_record*>(file->driver_priv); }

// The flag words change by atomic read-modify-write, so setting one bit cannot lose another set at
// the same time.
void ctx_set_flag(vyra_gem_context* ctx, u32 bit) { __atomic_fetch_or(&ctx->flags, 1ul << bit, __ATOMIC_ACQ_REL); }
void ctx_clear_flag(vyra_gem_context* ctx, u32 bit) { __atomic_fetch_and(&ctx->flags, ~(1ul << bit), __ATOMIC_ACQ_REL); }
bool ctx_test_flag(const vyra_gem_context* ctx, u32 bit)
{
    return __atomic_load_n(&ctx->flags, __ATOMIC_ACQUIRE) & (1ul << bit);
}

// Takes a reference unless the count has already reached zero. The caller must hold the RCU read
// lock or the lock of the device list, which keeps the memory valid while the count is tried.
vyra_gem_context* ctx_get_unless_zero(vyra_gem_context* ctx)
{
    return ctx && kref_get_unless_zero(&ctx->ref) ? ctx : nullptr;
}

// ---------------------------------------------------------------------------
// Engine sets.

gem_engine_set* engine_set_of(sw_fence_rec* fence) { return container_of(fence, &gem_engine_set::fence); }

// Runs a grace period after the fence is done. vyra_gem_context_engines_get may still be looking
// at the set under RCU until then, so neither the contexts nor the record may go earlier.
void engine_set_free_rcu(rcu_head* head)
{
    gem_engine_set* set = container_of(head, &gem_engine_set::rcu);
    for (u32 n = 0; n < set->num_engines; n++)
        intel_context_put(set->engines[n]);
    kfree(set);
}

// Ends a retired set's life in two steps. On completion the set leaves the stale list and drops
// the context reference that engines_retire took; on the free state its memory goes to RCU.
VYRA_SW_FENCE_NOTIFY int engine_set_notify(sw_fence_rec* fence, int state)
{
    gem_engine_set* set = engine_set_of(fence);
    if (state == SW_FENCE_COMPLETE) {
        if (vyra_gem_context* ctx = set->ctx) {
            {
                // Unlinked before the context is put, because the list head lives in the context
                // and that put may be the last. The set may already be off the list if
                // kill_stale_engines took it.
                irq_lock_guard lock;
                if (!list_empty(&set->link))
                    list_del_init(&set->link);
            }
            vyra_gem_context_put(ctx);
        }
    } else if (state == SW_FENCE_FREE) {
        call_rcu(&set->rcu, engine_set_free_rcu);
    }
    return 0;
}

// The record is zeroed, so every slot starts null and num_engines is 0. Callers must raise
// num_engines to cover what they fill, since the free paths go by it.
gem_engine_set* engine_set_alloc(u32 count)
{
    auto* set = static_cast<gem_engine_set*>(
        kzalloc(sizeof(gem_engine_set) + count * sizeof(intel_context*), ALLOC_KERNEL));
    if (!set)
        return nullptr;
    list_init(&set->link);
    vyra_sw_fence_setup(&set->fence, engine_set_notify);
    return set;
}

// A set that never went live: its contexts and record go now.
void engine_set_free_now(gem_engine_set* set)
{
    for (u32 n = 0; n < set->num_engines; n++)
        intel_context_put(set->engines[n]);
    kfree(set);
}

// Ties a new logical context to its GEM context: address space, ring size, semaphore use, watchdog
// and slice setup. *err is written only when a slice setup is applied, so the caller must set it
// to 0 beforehand.
void attach_logical(vyra_gem_context* ctx, intel_context* ce, const gem_user_sseu& sseu, int* err)
{
    gt_engine* engine = ce->engine;
    ce->gem_context = ctx;
    ce->ring_size = user_ring_size;
    if (ctx->vm) {
        // The context's own address space replaces the one the logical context came with. The new
        // reference is taken before the old is dropped, which also holds if both are the same
        // space.
        gpu_address_space* old = ce->vm;
        ce->vm = gpu_vm_get(ctx->vm);
        if (old)
            gpu_vm_put(old);
    }
    if (ctx->priority >= VYRA_PRIORITY_NORMAL && (engine->flags & VYRA_ENGINE_HAS_TIMESLICES) &&
        (engine->flags & VYRA_ENGINE_HAS_SEMAPHORES))
        intel_context_set_flag(ce, CONTEXT_USE_SEMAPHORES);
    if (u32 ms = ctx->dev->params.request_timeout_ms)
        ce->watchdog.timeout_us = static_cast<u64>(ms) * 1000;
    // An empty slice mask means no slice setup was asked for. With one, only class 0 engines
    // qualify; others warn and keep their configuration.
    if (sseu.slice_mask) {
        if (engine->engine_class != 0) {
            zuv_warn(gem_context_label, warn_line_sseu_class, 9, "%s\n", "WARN_ON(ce->engine->class != 0)");
            return;
        }
        sseu_request req = {sseu.slice_mask, sseu.subslice_mask, sseu.min_eus_per_subslice,
                            sseu.max_eus_per_subslice};
        *err = intel_context_set_sseu(ce, req);
    }
}

// Builds the set for a client that gave no engine list, with one logical context per engine at its
// legacy index. Engines without an index in range are left out.
gem_engine_set* default_engines(vyra_gem_context* ctx, const gem_user_sseu& rcs_sseu)
{
    gem_engine_set* set = engine_set_alloc(VYRA_GEM_DEFAULT_ENGINE_SLOTS);
    if (!set)
        return ERR_PTR<gem_engine_set>(-ENOMEM);
    vyra_gt* gt = &ctx->dev->gt;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        if (engine->legacy_index < 0 || static_cast<u32>(engine->legacy_index) >= VYRA_GEM_DEFAULT_ENGINE_SLOTS)
            continue;
        u32 slot = static_cast<u32>(engine->legacy_index);
        intel_context* ce = intel_context_new(engine);
        if (IS_ERR(ce)) {
            engine_set_free_now(set);
            return ERR_PTR<gem_engine_set>(PTR_ERR(ce));
        }
        set->engines[slot] = ce;
        // num_engines is the highest used slot plus one, whatever order the engines come in.
        // Engines at indexes 0 and 3 give 4, with slots 1 and 2 left null.
        if (slot + 1 > set->num_engines)
            set->num_engines = slot + 1;
        int err = 0;
        // The context is already stored in its slot here, so the failure path below releases it
        // along with the rest of the set.
        attach_logical(ctx, ce, engine->engine_class == 0 ? rcs_sseu : gem_user_sseu{}, &err);
        if (err) {
            engine_set_free_now(set);
            return ERR_PTR<gem_engine_set>(err);
        }
    }
    return set;
}

// Builds the set from the client's own list, keeping its numbering: entry n of the list becomes
// slot n.
gem_engine_set* user_engines(vyra_gem_context* ctx, const gem_proto_context* pc)
{
    u32 count = static_cast<u32>(pc->num_user_engines);
    gem_engine_set* set = engine_set_alloc(count);
    if (!set)
        return ERR_PTR<gem_engine_set>(-ENOMEM);
    for (u32 n = 0; n < count; n++) {
        const gem_proto_engine& pe = pc->user_engines[n];
        intel_context* ce;
        switch (pe.type) {
        case GEM_PROTO_ENGINE_PHYSICAL:
            ce = intel_context_new(pe.engine);
            break;
        case GEM_PROTO_ENGINE_BALANCED:
            ce = intel_engine_new_virtual_context(pe.siblings, pe.num_siblings);
            break;
        default:
            // Other entry types leave a null slot, so the indexes after it do not shift.
            continue;
        }
        if (IS_ERR(ce)) {
            // Only the slots before n hold contexts. Entry n is an error value that must never
            // reach the put.
            set->num_engines = n;
            engine_set_free_now(set);
            return ERR_PTR<gem_engine_set>(PTR_ERR(ce));
        }
        set->engines[n] = ce;
        int err = 0;
        attach_logical(ctx, ce, pe.sseu, &err);
        if (err) {
            // This time slot n holds a real context, so it is counted in and released too.
            set->num_engines = n + 1;
            engine_set_free_now(set);
            return ERR_PTR<gem_engine_set>(err);
        }
    }
    set->num_engines = count;
    return set;
}

u8 l3_remap_mask(const vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_HASWELL) && INTEL_INFO(dev)->gt == 3)
        return l3_remap_hsw_gt3;
    return INTEL_INFO(dev)->has_l3_dpf ? l3_remap_single : 0;
}

void gem_context_free_rcu(rcu_head* head)
{
    vyra_gem_context* ctx = container_of(head, &vyra_gem_context::rcu);
    kfree(ctx);
}

// Building a context from its proto-context: the context (one reference)
// or an error value; nothing is left behind on failure.
vyra_gem_context* context_create(vyra_device* dev, const gem_proto_context* pc)
{
    // Steps are undone in reverse through the labels at the end. The context is not yet in any
    // table or list, so a failure can free it at once without a grace period.
    auto* ctx = static_cast<vyra_gem_context*>(kzalloc(sizeof(vyra_gem_context), ALLOC_KERNEL));
    if (!ctx)
        return ERR_PTR<vyra_gem_context>(-ENOMEM);
    ctx->dev = dev;
    kref_init(&ctx->ref);
    list_init(&ctx->link);
    list_init(&ctx->stale_engines);
    mutex_setup(&ctx->engines_mutex, "&ctx->engines_mutex", nullptr);
    mutex_setup(&ctx->mutex, "&ctx->mutex", nullptr);
    mutex_setup(&ctx->lut_mutex, "&ctx->lut_mutex", nullptr);
    ctx->handles_vma = {ALLOC_KERNEL, nullptr};
    ctx->priority = pc->priority;
    // Points into the context's own buffer, which stays empty until context_register writes the
    // name.
    ctx->stats.name = ctx->name;

    gem_engine_set* set;
    int err;
    if (pc->vm) {
        // A given space is shared, so the context takes a reference and an open of its own. The
        // failure path and context_close give back both.
        ctx->vm = gpu_vm_get(pc->vm);
        gpu_vm_open(ctx->vm);
    } else if (gem_context_has_full_ppgtt(dev)) {
        gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(&dev->gt);
        if (IS_ERR(ppgtt)) {
            err = static_cast<int>(PTR_ERR(ppgtt));
            drm_debug_print(DRM_DBG_CAT_DRIVER, "PPGTT setup failed (%ld)\n", static_cast<long>(err));
            goto err_free;
        }
        // A new space comes with one reference and one open: the context's.
        ctx->vm = &ppgtt->vm;
    }

    // Zero is a valid count and gives an empty user set; only a negative count selects the default
    // engines.
    if (pc->num_user_engines >= 0) {
        ctx_set_flag(ctx, VYRA_CONTEXT_USER_ENGINES);
        set = user_engines(ctx, pc);
    } else {
        ctx_clear_flag(ctx, VYRA_CONTEXT_USER_ENGINES);
        set = default_engines(ctx, pc->legacy_rcs_sseu);
    }
    if (IS_ERR(set)) {
        err = static_cast<int>(PTR_ERR(set));
        goto err_vm;
    }
    ctx->engines = set;

    ctx->stats.user_flags = pc->user_flags;
    // Both stamps are put in the past so that a new context does not look as if it had just hung.
    ctx->stats.hang_timestamp[0] = ctx->stats.hang_timestamp[1] = zuv_jiffies - hang_stamp_age;
    ctx->remap_slice = l3_remap_mask(dev);

    if (pc->single_timeline) {
        // Created signalled, because a new context has no earlier work to wait for.
        err = drm_syncobj_new(&ctx->syncobj, DRM_SYNCOBJ_CREATE_SIGNALED, nullptr);
        if (err)
            goto err_engines;
    }
    return ctx;

// Reached only once ctx->engines is set. Each label falls through to the next, so a later failure
// undoes more steps.
err_engines:
    engine_set_free_now(ctx->engines);
err_vm:
    if (ctx->vm) {
        gpu_vm_close_and_unbind_all(ctx->vm);
        gpu_vm_put(ctx->vm);
    }
err_free:
    kfree(ctx);
    return ERR_PTR<vyra_gem_context>(err);
}

// Makes a built context visible and hands the creator's reference to the client's table. A caller
// that goes on using the context must take its own reference first, as finalize_create_context
// does.
void context_register(vyra_client_record* client, vyra_gem_context* ctx, u32 id)
{
    ctx->file_priv = client;
    ctx->pid = zuv_current_task()->thread_pid;
    // The id record's number is 0: this host gives none.
    str_printf(ctx->name, sizeof(ctx->name), "%s[%d]", zuv_current_task()->comm, 0);
    ctx->stats.client = &client->hang;
    {
        irq_lock_guard lock;
        list_add_tail(&ctx->link, &ctx->dev->gem_contexts);
    }
    // Stored last, when owner, name and statistics are filled in, because lookups by id take no
    // lock and may find the context from here on.
    void* old = xa_set_entry(&client->context_xa, id, ctx, ALLOC_KERNEL);
    if (old && !xa_is_err(old))
        zuv_warn(gem_context_label, warn_line_register_old, 9, "%s\n", "WARN_ON(old)");
}

// ---------------------------------------------------------------------------
// Closing.

// Where the logical context is running, or null.
gt_engine* ctx_active_engine(intel_context* ce)
{
    // The backend keeps the running engine in inflight, with the two low bits used for something
    // else. Masking them gives the pointer: 0x1002 becomes 0x1000, and null stays null.
    if (ce->ops->flags & COPS_HAS_INFLIGHT) {
        uptr v = reinterpret_cast<uptr>(__atomic_load_n(&ce->inflight, __ATOMIC_ACQUIRE));
        return reinterpret_cast<gt_engine*>(v & ~static_cast<uptr>(3));
    }
    // Without a timeline the context has no requests to search.
    if (!intel_context_timeline_allocated(ce))
        return nullptr;
    gt_engine* engine = nullptr;
    rcu_read_guard rcu;
    gt_timeline* tl = ce->timeline;
    // Searches from the newest request back. A request whose count is already zero ends the walk;
    // the others are held by a reference while the backend says whether they are running.
    for (list_head* pos = tl->requests.prev; pos != &tl->requests; pos = pos->prev) {
        vyra_request* rq = container_of(pos, &vyra_request::link);
        if (!dma_fence_take_unless_zero(&rq->fence))
            break;
        bool found = vyra_request_active_engine(rq, &engine);
        bool moved = !rq->engine;
        vyra_request_put(rq);
        if (found || moved)
            break;
    }
    return engine;
}

// Stops what the set still has on the hardware. With ban each context is marked, and its backend
// told the first time; then the engine it runs on gets a pulse to push it off.
void ctx_kill_engines(gem_engine_set* set, bool ban, const char* name)
{
    for (u32 n = 0; n < set->num_engines; n++) {
        intel_context* ce = set->engines[n];
        if (!ce)
            continue;
        if (ban && !intel_context_set_flag(ce, CONTEXT_BANNED) && ce->ops->ban)
            ce->ops->ban(ce, nullptr);
        gt_engine* engine = ctx_active_engine(ce);
        // A non-zero result means the pulse could not be sent. When banning, the engine is then
        // reported as hung so that a reset removes the work; without a ban the work is left to
        // run.
        if (engine && intel_engine_force_pulse(engine) && ban)
            intel_gt_report_hang(engine->gt, engine->mask, 0, "context closure in %s", name);
    }
}

// Empties the context's list of retired sets, killing the engines of those that still have work.
void kill_stale_engines(vyra_gem_context* ctx)
{
    // Work may outlive the context only if the client asked for persistence and hangcheck is on to
    // catch work that never ends. If either is missing, the contexts are banned.
    bool ban = !(ctx->stats.user_flags & VYRA_CONTEXT_USER_PERSISTENCE) || !ctx->dev->params.enable_hangcheck;
    for (;;) {
        gem_engine_set* set = nullptr;
        {
            // The lock covers only the choice of a set. Killing engines happens outside it, and
            // the loop then looks at the list afresh.
            irq_lock_guard lock;
            while (!list_empty(&ctx->stale_engines)) {
                gem_engine_set* s = container_of(ctx->stale_engines.next, &gem_engine_set::link);
                list_del_init(&s->link);
                // A set still pending is held until its engines are killed;
                // one already signalled is only unlinked.
                if (vyra_sw_fence_add_pending(&s->fence)) {
                    set = s;
                    break;
                }
            }
        }
        if (!set)
            return;
        ctx_kill_engines(set, ban, ctx->name);
        // Gives back the hold taken under the lock. The set may complete and be freed here, so it
        // must not be used afterwards.
        vyra_sw_fence_drop_pending(&set->fence);
    }
}

// Takes a set out of service: its contexts are closed and its fence waits for those still pinned.
// The set keeps the GEM context alive until engine_set_notify sees the fence complete.
void engines_retire(vyra_gem_context* ctx, gem_engine_set* set)
{
    set->ctx = ctx;
    vyra_gem_context_get(ctx);
    int err = 0;
    for (u32 n = 0; n < set->num_engines; n++) {
        intel_context* ce = set->engines[n];
        if (!ce)
            continue;
        intel_context_close(ce);
        if (!intel_context_is_pinned(ce))
            continue;
        err = vyra_sw_fence_await_active(&set->fence, &ce->active,
                                         VYRA_ACTIVE_AWAIT_ACTIVE | VYRA_ACTIVE_AWAIT_BARRIER);
        if (err)
            break;
    }
    bool linked = false;
    // The set goes on the stale list only while the context is open. context_close retires its set
    // before setting the closed flag, so that set is listed and kill_stale_engines finds it.
    if (!err && !vyra_gem_context_is_closed(ctx)) {
        irq_lock_guard lock;
        list_add_tail(&set->link, &ctx->stale_engines);
        linked = true;
    }
    // Nothing will find a set that is not listed, so its engines are killed with a ban straight
    // away.
    if (!linked)
        ctx_kill_engines(set, true, ctx->name);
    // Allows the fence to complete, possibly at once. Everything that touches the set has to come
    // before this.
    vyra_sw_fence_finalize(&set->fence);
}

// Brackets of the name become angle brackets: the context is gone.
void mark_name_closed(char* name)
{
    // The last opening bracket is used because the task's own name may contain some: a[b][0]
    // becomes a[b]<0>. A name without one is left as it is.
    char* open = nullptr;
    for (char* p = name; *p; p++)
        if (*p == '[')
            open = p;
    if (!open)
        return;
    *open = '<';
    for (char* p = open; *p; p++)
        if (*p == ']') {
            *p = '>';
            return;
        }
}

// Every cached handle goes: its object's record for this context, the
// VMA's use, and the object reference the entry held.
void lut_close_all(vyra_gem_context* ctx)
{
    // Held for the whole walk, so vyra_gem_context_lut_close cannot remove an entry between its
    // lookup here and its removal.
    mutex_guard guard(&ctx->lut_mutex);
    u32 handle = 0;
    while (auto* vma = static_cast<vyra_vma*>(xa_find_from(&ctx->handles_vma, &handle, 0xffffffffu, XA_PRESENT))) {
        drm_vyra_gem_object* obj = vma->obj;
        // An object whose count is already zero is being destroyed; then just the tree entry goes.
        // Otherwise this temporary reference keeps the object valid while its list is searched and
        // the entry's own reference is dropped.
        if (refcount_acquire_unless_zero(&obj->base.refcount)) {
            vyra_lut_handle* lut = nullptr;
            {
                irq_lock_guard lock;
                for (list_head* pos = obj->lut_list.next; pos != &obj->lut_list; pos = pos->next) {
                    vyra_lut_handle* l = list_entry(pos, &vyra_lut_handle::obj_link);
                    // One object can be cached by several contexts and under several handles, so
                    // both must match.
                    if (l->ctx == ctx && l->handle == handle) {
                        list_del(&l->obj_link);
                        lut = l;
                        break;
                    }
                }
            }
            (void)radix_tree_remove(&ctx->handles_vma, handle);
            // The record decides who cleans up. If it is no longer on the object's list, another
            // path has taken it, and the entry's reference is not dropped a second time.
            if (lut) {
                vyra_vma_mark_closed(vma);
                vyra_gem_object_put(obj);  // the entry's
                vyra_lut_handle_free(lut);
            }
            vyra_gem_object_put(obj);
        } else {
            (void)radix_tree_remove(&ctx->handles_vma, handle);
        }
        // Incrementing the largest handle would wrap to 0 and start the walk again.
        if (handle == 0xffffffffu)
            return;
        handle++;
    }
}

// Tears down a context that is already out of its client's table and drops the table's reference
// at the end. Holders of other references keep a valid but closed record.
void context_close(vyra_gem_context* ctx)
{
    {
        mutex_guard guard(&ctx->engines_mutex);
        gem_engine_set* set = ctx->engines;
        // Cleared before the set is retired, so new callers of vyra_gem_context_engines_get find
        // null and not a set on its way out.
        __atomic_store_n(&ctx->engines, static_cast<gem_engine_set*>(nullptr), __ATOMIC_RELEASE);
        if (set)
            engines_retire(ctx, set);
        // Set only after engines_retire, which lists the set as stale only while the context still
        // counts as open.
        ctx_set_flag(ctx, VYRA_CONTEXT_CLOSED);
    }
    {
        mutex_guard guard(&ctx->mutex);
        mark_name_closed(ctx->name);
        if (gpu_address_space* vm = ctx->vm) {
            __atomic_store_n(&ctx->vm, static_cast<gpu_address_space*>(nullptr), __ATOMIC_RELEASE);
            gpu_vm_close_and_unbind_all(vm);
            gpu_vm_put(vm);
        }
        // The error value makes vyra_gem_context_owned_by answer false for every file from now on.
        ctx->file_priv = ERR_PTR<vyra_client_record>(-EBADF);
        // Points into the client's record, which the context may outlive.
        ctx->stats.client = nullptr;
        lut_close_all(ctx);
    }
    // Runs after both mutexes are released, and must follow the retirement above, which fills the
    // list it empties.
    kill_stale_engines(ctx);
    vyra_gem_context_put(ctx);
}

// ---------------------------------------------------------------------------
// Client tables.

gem_proto_context* proto_lookup(vyra_client_record* client, u32 id)
{
    // The returned proto-context is not counted. It stays valid only while the caller holds
    // proto_context_lock, under which it is built into a context or removed.
    return static_cast<gem_proto_context*>(xa_lookup(&client->proto_context_xa, id));
}

// The read lock spans both the table lookup and the reference, so the record cannot be freed in
// between. An id that is only reserved has no context and gives null.
vyra_gem_context* ctx_lookup_rcu(vyra_client_record* client, u32 id)
{
    rcu_read_guard rcu;
    return ctx_get_unless_zero(static_cast<vyra_gem_context*>(xa_lookup(&client->context_xa, id)));
}

// Under the proto-context mutex: build the proto-context of id into a
// registered context, with a reference for the caller.
vyra_gem_context* finalize_create_context(vyra_client_record* client, gem_proto_context* pc, u32 id)
{
    // On failure the proto-context stays in its table, so a later lookup of the same id can try
    // again.
    vyra_gem_context* ctx = context_create(client->dev, pc);
    if (IS_ERR(ctx))
        return ctx;
    // The reference from context_create goes to the table, and this second one is the caller's.
    vyra_gem_context_get(ctx);
    context_register(client, ctx, id);
    void* old = xa_remove_entry(&client->proto_context_xa, id);
    (void)old;
    proto_context_close(pc);
    return ctx;
}

int vm_table_close(vyra_client_record* client)
{
    u32 idx = 0;
    for (void* e = xa_find_from(&client->vm_xa, &idx, 0xffffffffu, XA_PRESENT); e;
         e = xa_find_next(&client->vm_xa, &idx, 0xffffffffu, XA_PRESENT)) {
        (void)xa_remove_entry(&client->vm_xa, idx);
        gpu_vm_put(static_cast<gpu_address_space*>(e));
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the parameter code.

bool gem_context_has_execlists(const vyra_device* dev) { return INTEL_INFO(dev)->has_logical_ring_contexts; }
bool gem_context_has_full_ppgtt(const vyra_device* dev) { return INTEL_INFO(dev)->ppgtt_type >= INTEL_PPGTT_FULL; }

// ---------------------------------------------------------------------------
// References and lookups.

void vyra_gem_context_get(vyra_gem_context* ctx) { kref_get(&ctx->ref); }

void vyra_gem_context_put(vyra_gem_context* ctx)
{
    if (ctx)
        kref_put(&ctx->ref, vyra_gem_context_kref_release);
}

// The last reference is gone. Unlinking takes the same lock as the walks of the device list, so
// none of them is standing on this entry when it goes.
void vyra_gem_context_kref_release(kref* ref)
{
    vyra_gem_context* ctx = container_of(ref, &vyra_gem_context::ref);
    {
        irq_lock_guard lock;
        list_del_init(&ctx->link);
    }
    drm_syncobj_unref(ctx->syncobj);
    ctx->pid = nullptr;
    // Lookups under RCU may still hold the pointer and try its count, so the memory stays for a
    // grace period.
    call_rcu(&ctx->rcu, gem_context_free_rcu);
}

vyra_gem_context* vyra_gem_context_get_live(vyra_gem_context* ctx) { return ctx_get_unless_zero(ctx); }
vyra_gem_context_hang_stats* vyra_gem_context_hang_stats_of(vyra_gem_context* ctx) { return &ctx->stats; }

bool vyra_gem_context_is_closed(const vyra_gem_context* ctx) { return ctx_test_flag(ctx, VYRA_CONTEXT_CLOSED); }
bool vyra_gem_context_user_engines(const vyra_gem_context* ctx) { return ctx_test_flag(ctx, VYRA_CONTEXT_USER_ENGINES); }
u32 vyra_gem_context_user_flags(const vyra_gem_context* ctx) { return __atomic_load_n(&ctx->stats.user_flags, __ATOMIC_ACQUIRE); }

// Covers a context not yet registered, whose owner is null, and a closed one, whose owner is an
// error value; both answer false.
bool vyra_gem_context_owned_by(const vyra_gem_context* ctx, const drm_file_priv* file)
{
    vyra_client_record* client = __atomic_load_n(&ctx->file_priv, __ATOMIC_ACQUIRE);
    return !IS_ERR_OR_NULL(client) && client->file == file;
}

const char* vyra_gem_context_name(const vyra_gem_context* ctx) { return ctx->name; }

bool vyra_gem_context_sched_attr(const vyra_gem_context* ctx, vyra_sched_attr* attr)
{
    attr->priority = __atomic_load_n(&ctx->priority, __ATOMIC_ACQUIRE);
    return true;
}

// Returns the context of id with a reference for the caller, or an error value. The first lookup
// of an id that has only a proto-context builds the context, which fixes its parameters at that
// point.
vyra_gem_context* vyra_gem_context_lookup(vyra_client_record* client, u32 id)
{
    if (vyra_gem_context* ctx = ctx_lookup_rcu(client, id))
        return ctx;
    // Building is serialised by this lock, so two first users of an id cannot both build it.
    mutex_guard guard(&client->proto_context_lock);
    // Built meanwhile by another thread of the client?
    if (vyra_gem_context* ctx = ctx_lookup_rcu(client, id))
        return ctx;
    gem_proto_context* pc = proto_lookup(client, id);
    if (!pc)
        return ERR_PTR<vyra_gem_context>(-ENOENT);
    return finalize_create_context(client, pc, id);
}

// Returns the current set held against completion, or null for a closed context. A caller must
// give a set back with vyra_gem_context_engines_put, or its retirement never finishes.
gem_engine_set* vyra_gem_context_engines_get(vyra_gem_context* ctx)
{
    for (;;) {
        // Scoped to one round, so a retry leaves the read section and does not hold up grace
        // periods.
        rcu_read_guard rcu;
        gem_engine_set* set = __atomic_load_n(&ctx->engines, __ATOMIC_ACQUIRE);
        if (!set)
            return nullptr;
        if (vyra_sw_fence_add_pending(&set->fence))
            return set;
        // The set is being retired; the replacement is published shortly.
        if (vyra_gem_context_is_closed(ctx))
            return nullptr;
    }
}

void vyra_gem_context_engines_put(gem_engine_set* set)
{
    if (set)
        vyra_sw_fence_drop_pending(&set->fence);
}

// Returns the logical context at idx with a reference. A closed context gives -ENOENT; an index
// past the end or an empty slot gives -EINVAL.
intel_context* vyra_gem_context_get_engine(vyra_gem_context* ctx, u32 idx)
{
    gem_engine_set* set = vyra_gem_context_engines_get(ctx);
    if (!set)
        return ERR_PTR<intel_context>(-ENOENT);
    intel_context* ce = idx < set->num_engines ? set->engines[idx] : nullptr;
    // Taken while the set is still held, because releasing the set may let its contexts go.
    if (ce)
        intel_context_get(ce);
    vyra_gem_context_engines_put(set);
    return ce ? ce : ERR_PTR<intel_context>(-EINVAL);
}

// Steps over empty slots and leaves idx just after the context returned, so a walk can be stopped
// and resumed from the saved index. A null set ends the walk at once.
intel_context* vyra_gem_engines_next_context(gem_engines_iter* it)
{
    const gem_engine_set* set = it->engines;
    while (set && it->idx < set->num_engines) {
        intel_context* ce = set->engines[it->idx++];
        if (ce)
            return ce;
    }
    return nullptr;
}

// Returns the address space with a reference, or null if there is none or its count has already
// reached zero, as can happen while the context closes.
gpu_address_space* vyra_gem_context_get_vm(vyra_gem_context* ctx)
{
    rcu_read_guard rcu;
    gpu_address_space* vm = __atomic_load_n(&ctx->vm, __ATOMIC_ACQUIRE);
    return vm && refcount_acquire_unless_zero(&vm->ref) ? vm : nullptr;
}

// Finds the logical context a slice request names. With a user set the instance number is the
// slot; otherwise class and instance select an engine and its legacy index is the slot.
intel_context* gem_context_sseu_target(vyra_gem_context* ctx, const vyra_context_param_sseu* user)
{
    u32 idx;
    if (vyra_gem_context_user_engines(ctx)) {
        idx = user->engine.engine_instance;
    } else {
        gt_engine* engine = intel_engine_find_uabi(ctx->dev, static_cast<u8>(user->engine.engine_class),
                                                   static_cast<u8>(user->engine.engine_instance));
        // The lookup above sees only the low 8 bits, so class 0x100 would pass for class 0. Wider
        // values are refused here.
        if (!engine || user->engine.engine_class > 0xff || user->engine.engine_instance > 0xff)
            return ERR_PTR<intel_context>(-EINVAL);
        // A negative legacy index turns into a huge slot number, which vyra_gem_context_get_engine
        // refuses with -EINVAL.
        idx = static_cast<u32>(engine->legacy_index);
    }
    return vyra_gem_context_get_engine(ctx, idx);
}

// ---------------------------------------------------------------------------
// The handle cache.

vyra_lut_handle* vyra_lut_handle_alloc()
{
    return static_cast<vyra_lut_handle*>(obj_cache_alloc(lut_cache, ALLOC_KERNEL));
}

void vyra_lut_handle_free(vyra_lut_handle* lut) { obj_cache_free(lut_cache, lut); }

int vyra_lut_handle_cache_init()
{
    lut_cache = obj_cache_create("vyra_lut_handle", sizeof(vyra_lut_handle), 0, 0, nullptr);
    return lut_cache ? 0 : -ENOMEM;
}

void vyra_gem_context_module_exit()
{
    obj_cache_destroy(lut_cache);
    lut_cache = nullptr;
}

// Forgets one handle in one context. The vyra_lut_handle record and the object reference that goes
// with it are not touched here and remain the caller's business.
void vyra_gem_context_lut_close(vyra_gem_context* ctx, u32 handle)
{
    mutex_guard guard(&ctx->lut_mutex);
    if (auto* vma = static_cast<vyra_vma*>(radix_tree_remove(&ctx->handles_vma, handle)))
        vyra_vma_mark_closed(vma);
}

// ---------------------------------------------------------------------------
// The device's list.

void vyra_gem_init_contexts(vyra_device* dev) { list_init(&dev->gem_contexts); }

bool vyra_gem_contexts_list_empty(vyra_device* dev)
{
    irq_lock_guard lock;
    return list_empty(&dev->gem_contexts);
}

// Marks a slice for remapping in every context on the device; slice 1 sets bit 0x2. The bit waits
// until vyra_gem_context_take_l3_remap collects it.
void vyra_gem_contexts_remap_l3_slice(vyra_device* dev, u32 slice)
{
    irq_lock_guard lock;
    for (list_head* pos = dev->gem_contexts.next; pos != &dev->gem_contexts; pos = pos->next)
        container_of(pos, &vyra_gem_context::link)->remap_slice |= static_cast<u8>(1u << slice);
}

// Steps through the device's contexts without holding the lock between calls. The result carries a
// reference, and the one on ctx is not dropped, so the caller must put each context when done with
// it.
vyra_gem_context* vyra_gem_context_next_live(vyra_device* dev, vyra_gem_context* ctx)
{
    irq_lock_guard lock;
    // An unlinked context has no position to go on from, so the walk ends.
    if (ctx && list_empty(&ctx->link))
        return nullptr;
    for (list_head* pos = ctx ? ctx->link.next : dev->gem_contexts.next; pos != &dev->gem_contexts; pos = pos->next)
        if (vyra_gem_context* next = ctx_get_unless_zero(container_of(pos, &vyra_gem_context::link)))
            return next;
    return nullptr;
}

// Reads and clears under one lock, so a slice marked at the same moment is either returned now or
// kept for the next call.
u32 vyra_gem_context_take_l3_remap(vyra_gem_context* ctx)
{
    irq_lock_guard lock;
    u32 slices = ctx->remap_slice;
    ctx->remap_slice = 0;
    return slices;
}

// Returns, one engine at a time, a referenced request that the client should wait for, or null at
// the end. *pos and *engine hold the place between calls; start both at 0 and do not change them
// in between.
vyra_request* vyra_gem_context_throttle_next(drm_file_priv* file, u32* pos, u32* engine, u32 limit)
{
    vyra_client_record* client = gem_client_of(file);
    if (!client)
        return nullptr;
    for (;;) {
        vyra_gem_context* ctx;
        u32 idx = *pos;
        {
            rcu_read_guard rcu;
            auto* found = static_cast<vyra_gem_context*>(xa_find_from(&client->context_xa, &idx, 0xffffffffu, XA_PRESENT));
            if (!found)
                return nullptr;
            // Null if the context is just being released. The walk then moves on to the next id.
            ctx = ctx_get_unless_zero(found);
        }
        // A later context than the one the walk was in starts at its first
        // engine.
        if (idx != *pos)
            *engine = 0;
        vyra_request* target = nullptr;
        if (ctx) {
            gem_engine_set* set = vyra_gem_context_engines_get(ctx);
            gem_engines_iter it = {*engine, set};
            while (!target) {
                intel_context* ce = vyra_gem_engines_next_context(&it);
                if (!ce)
                    break;
                if (!intel_context_timeline_allocated(ce))
                    continue;
                gt_timeline* tl = ce->timeline;
                // Keeps the request list stable while it is read and until the chosen request has
                // its reference.
                mutex_guard guard(&tl->mutex);
                // From the newest back: a finished request ends the search, and ones emitted after
                // limit are passed over. With limit 1000 and requests emitted at 990, 995 and
                // 1010, the one from 995 is taken.
                for (list_head* p = tl->requests.prev; p != &tl->requests; p = p->prev) {
                    vyra_request* rq = container_of(p, &vyra_request::link);
                    if (vyra_request_signaled(rq) || vyra_request_completed(rq))
                        break;
                    if (static_cast<long>(limit - rq->emitted_jiffies) < 0)
                        continue;
                    target = vyra_request_get(rq);
                    break;
                }
            }
            *engine = it.idx;
            vyra_gem_context_engines_put(set);
            vyra_gem_context_put(ctx);
        }
        if (target) {
            *pos = idx;
            return target;
        }
        // The id after the largest would wrap to 0 and restart the walk.
        if (idx == 0xffffffffu)
            return nullptr;
        *pos = idx + 1;
        *engine = 0;
    }
}

// ---------------------------------------------------------------------------
// Client open and release.

int vyra_gem_context_open(vyra_device* dev, vyra_client_record* client)
{
    // The lock and tables come first, since registering the client's default context below needs
    // them.
    mutex_setup(&client->proto_context_lock, "&file_priv->proto_context_lock", nullptr);
    client->proto_context_xa = {XA_FLAGS_PLAIN | ALLOC_KERNEL, nullptr};
    // Allocated ids start at 1 in this table, which leaves 0 for the default context registered
    // below.
    client->context_xa = {XA_FLAGS_ALLOC1 | ALLOC_KERNEL, nullptr};
    client->vm_xa = {XA_FLAGS_ALLOC1 | ALLOC_KERNEL, nullptr};
    client->hang.name = zuv_current_task()->comm;

    gem_proto_context* pc = proto_context_create(dev, 0);
    if (IS_ERR(pc))
        goto err_tables;
    {
        // The default context is built at once and not left as a proto-context. The proto-context
        // is closed whether or not this succeeds, since the context holds its own references.
        vyra_gem_context* ctx = context_create(dev, pc);
        proto_context_close(pc);
        if (IS_ERR(ctx)) {
            int err = static_cast<int>(PTR_ERR(ctx));
            xa_teardown(&client->proto_context_xa);
            xa_teardown(&client->context_xa);
            xa_teardown(&client->vm_xa);
            return err;
        }
        context_register(client, ctx, 0);
    }
    return 0;

err_tables:
    xa_teardown(&client->proto_context_xa);
    xa_teardown(&client->context_xa);
    xa_teardown(&client->vm_xa);
    return static_cast<int>(PTR_ERR(pc));
}

// Empties the client's three tables. Each entry is removed before it is closed, so a table never
// leads to an object already torn down.
void vyra_gem_context_close_all(vyra_client_record* client)
{
    u32 idx = 0;
    for (void* e = xa_find_from(&client->proto_context_xa, &idx, 0xffffffffu, XA_PRESENT); e;
         e = xa_find_next(&client->proto_context_xa, &idx, 0xffffffffu, XA_PRESENT)) {
        (void)xa_remove_entry(&client->proto_context_xa, idx);
        proto_context_close(static_cast<gem_proto_context*>(e));
    }
    xa_teardown(&client->proto_context_xa);

    idx = 0;
    for (void* e = xa_find_from(&client->context_xa, &idx, 0xffffffffu, XA_PRESENT); e;
         e = xa_find_next(&client->context_xa, &idx, 0xffffffffu, XA_PRESENT)) {
        (void)xa_remove_entry(&client->context_xa, idx);
        // Gives up the table's reference. A context still used elsewhere stays in memory but is
        // closed.
        context_close(static_cast<vyra_gem_context*>(e));
    }
    xa_teardown(&client->context_xa);

    (void)vm_table_close(client);
    xa_teardown(&client->vm_xa);
}

// ---------------------------------------------------------------------------
// Requests.

namespace {

// Carried through the extension walker, so that each extension changes the proto-context still
// being built.
struct create_ext_data {
    vyra_client_record* client;
    gem_proto_context* pc;
};

int create_ext_setparam(void* ext, void* data)
{
    auto* d = static_cast<create_ext_data*>(data);
    vyra_context_create_ext_setparam local;
    if (copy_from_user_checked(&local, ext, sizeof(local)))
        return -EFAULT;
    // The context has no id yet, so a request that names one is refused.
    if (local.param.ctx_id)
        return -EINVAL;
    return proto_context_set_param(d->client, d->pc, &local.param);
}

int create_ext_refused(void*, void*) { return -EINVAL; }

// Indexed by the extension's number, so the order matters. The count passed to the walker in
// vyra_gem_context_create_ioctl must match the number of entries.
constexpr vyra_user_extension_fn create_extensions[] = {
    create_ext_setparam,  // VYRA_CONTEXT_CREATE_EXT_SETPARAM
    create_ext_refused,   // VYRA_CONTEXT_CREATE_EXT_CLONE
};

constexpr u32 create_flags_known = VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS | VYRA_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE;

// The lowest free id from 1, storing nothing yet.
int reserve_context_id(vyra_client_record* client, u32* id)
{
    // The null entry claims the number while a lookup still finds no context. ALLOC_NOWAIT is
    // needed because sleeping is not allowed under this lock.
    irq_lock_guard lock;
    return xa_alloc_id_held(&client->context_xa, id, nullptr, 0xffffffffu, 1, ALLOC_NOWAIT);
}

}  // namespace

// Creates a context and returns its id. Up to graphics version 12 only the proto-context is
// stored, so parameters can still be set before the first use builds it; later versions build it
// here.
int vyra_gem_context_create_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_context_create_ext_args*>(data);
    vyra_client_record* client = gem_client_of(file);

    if (!dev->caps.has_logical_contexts)
        return -ENODEV;
    if (args->flags & ~create_flags_known)
        return -EINVAL;
    if (int err = intel_gt_terminally_wedged(&dev->gt))
        return err;
    if (client->hang.ban_score >= client_ban_threshold) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "client %s[%d] banned from creating ctx\n", zuv_current_task()->comm,
                        zuv_current_task()->pid);
        return -EIO;
    }

    gem_proto_context* pc = proto_context_create(dev, args->flags);
    if (IS_ERR(pc))
        return static_cast<int>(PTR_ERR(pc));

    int err = 0;
    u32 id = 0;
    if (args->flags & VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS) {
        // Extensions run before any id exists, so a refused one has only the proto-context to
        // undo.
        create_ext_data ext = {client, pc};
        err = vyra_user_ext_chain_walk(args->extensions, create_extensions, 2, &ext);
        if (err)
            goto err_pc;
    }

    if (GRAPHICS_VER(dev) <= 12) {
        // Held over both the reservation and the store, so that a destroy or lookup taking this
        // lock does not see the id reserved without its proto-context.
        mutex_guard guard(&client->proto_context_lock);
        err = reserve_context_id(client, &id);
        if (err)
            goto err_pc;
        void* old = xa_set_entry(&client->proto_context_xa, id, pc, ALLOC_KERNEL);
        if (xa_is_err(old)) {
            err = xa_err(old);
            irq_lock_guard lock;
            (void)xa_erase_held(&client->context_xa, id);
            goto err_pc;
        }
        if (old)
            zuv_warn(gem_context_label, warn_line_proto_old, 9, "%s\n", "WARN_ON(old)");
    } else {
        err = reserve_context_id(client, &id);
        if (err)
            goto err_pc;
        vyra_gem_context* ctx = context_create(dev, pc);
        // Closed on success and failure alike. That is why the error below returns directly: going
        // to err_pc would close it twice.
        proto_context_close(pc);
        if (IS_ERR(ctx)) {
            irq_lock_guard lock;
            (void)xa_erase_held(&client->context_xa, id);
            return static_cast<int>(PTR_ERR(ctx));
        }
        context_register(client, ctx, id);
    }

    // Written only on success.
    args->ctx_id = id;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "HW context %d created\n", static_cast<int>(id));
    return 0;

err_pc:
    proto_context_close(pc);
    return err;
}

// Removes an id and closes whatever it stood for. Id 0, the default context, cannot be destroyed
// and reports -ENOENT.
int vyra_gem_context_destroy_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_context_destroy_args*>(data);
    vyra_client_record* client = gem_client_of(file);
    if (args->pad)
        return -EINVAL;
    if (!args->ctx_id)
        return -ENOENT;

    gem_proto_context* pc;
    vyra_gem_context* ctx;
    {
        // Stops finalize_create_context from moving the id from one table to the other between the
        // two removals, which would leave a context behind.
        mutex_guard guard(&client->proto_context_lock);
        pc = static_cast<gem_proto_context*>(xa_remove_entry(&client->proto_context_xa, args->ctx_id));
        irq_lock_guard lock;
        ctx = static_cast<vyra_gem_context*>(xa_erase_held(&client->context_xa, args->ctx_id));
    }
    if (!pc && !ctx)
        return -ENOENT;
    if (pc)
        proto_context_close(pc);
    // Closed after both locks are released, since it takes the context's mutexes and may have to
    // stop running work.
    if (ctx)
        context_close(ctx);
    return 0;
}

int vyra_gem_context_getparam_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_context_param_args*>(data);
    vyra_client_record* client = gem_client_of(file);
    // The lookup builds a context that is still a proto-context, so even reading a parameter ends
    // the time in which creation parameters can be set.
    vyra_gem_context* ctx = vyra_gem_context_lookup(client, args->ctx_id);
    if (IS_ERR(ctx))
        return static_cast<int>(PTR_ERR(ctx));
    int err = context_get_param(client, ctx, args);
    vyra_gem_context_put(ctx);
    return err;
}

// Sets a parameter on the context if it exists and otherwise on its proto-context. Unlike the get
// request it does not build the context.
int vyra_gem_context_setparam_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_context_param_args*>(data);
    vyra_client_record* client = gem_client_of(file);
    vyra_gem_context* ctx;
    {
        // Held while the proto-context is changed, so another thread cannot build it into a
        // context halfway through. For a context already built, the reference is enough and the
        // lock is dropped first.
        mutex_guard guard(&client->proto_context_lock);
        ctx = ctx_lookup_rcu(client, args->ctx_id);
        if (!ctx) {
            gem_proto_context* pc = proto_lookup(client, args->ctx_id);
            if (!pc)
                return -ENOENT;
            // On these versions creation builds the context at once, so no proto-context is
            // expected here.
            if (GRAPHICS_VER(dev) > 12)
                zuv_warn(gem_context_label, warn_line_proto_late, 9, "%s\n",
                         "WARN_ON(((&(file_priv->dev_priv)->__info)->graphics_ver) > 12)");
            return proto_context_set_param(client, pc, args);
        }
    }
    int err = context_set_param(client, ctx, args);
    vyra_gem_context_put(ctx);
    return err;
}

int vyra_gem_context_reset_stats_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_reset_stats_args*>(data);
    if (args->flags || args->pad)
        return -EINVAL;
    vyra_gem_context* ctx = vyra_gem_context_lookup(gem_client_of(file), args->ctx_id);
    if (IS_ERR(ctx))
        return static_cast<int>(PTR_ERR(ctx));
    args->reset_count = __atomic_load_n(&dev->gpu_error.full_reset_count, __ATOMIC_ACQUIRE);
    // The reply's names differ from the counters: batch_active is how often this context was
    // guilty of a hang, and batch_pending how often it was active in one.
    args->batch_active = __atomic_load_n(&ctx->stats.guilty_count, __ATOMIC_ACQUIRE);
    args->batch_pending = __atomic_load_n(&ctx->stats.active_count, __ATOMIC_ACQUIRE);
    vyra_gem_context_put(ctx);
    return 0;
}

namespace {

// Only fills the table in vyra_gem_vm_create_ioctl, which is passed with a count of 0, because
// standard C++ has no empty arrays.
int vm_ext_none(void*, void*) { return -EINVAL; }

}  // namespace

// Creates an address space without a context and returns its id, counted from 1. The table takes
// over the reference the space was created with.
int vyra_gem_vm_create_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_vm_control_args*>(data);
    vyra_client_record* client = gem_client_of(file);
    if (!gem_context_has_full_ppgtt(dev))
        return -ENODEV;
    if (args->flags)
        return -EINVAL;
    gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(&dev->gt);
    if (IS_ERR(ppgtt))
        return static_cast<int>(PTR_ERR(ppgtt));
    int err = 0;
    if (args->extensions) {
        // No extension is known: any record fails as the walker says.
        constexpr vyra_user_extension_fn none[] = {vm_ext_none};
        err = vyra_user_ext_chain_walk(args->extensions, none, 0, nullptr);
        if (err)
            goto err_put;
    }
    {
        u32 id;
        // The reply is filled in under the same lock that stores the space.
        irq_lock_guard lock;
        err = xa_alloc_id_held(&client->vm_xa, &id, &ppgtt->vm, 0xffffffffu, 1, ALLOC_NOWAIT);
        if (err)
            goto err_put;
        args->vm_id = id;
    }
    return 0;

err_put:
    // The space was created open with one reference, so both have to be undone.
    gpu_vm_close_and_unbind_all(&ppgtt->vm);
    gpu_vm_put(&ppgtt->vm);
    return err;
}

// Removes the id and drops the table's reference. Contexts using the space hold references of
// their own, so it lives on until they close.
int vyra_gem_vm_destroy_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_vm_control_args*>(data);
    vyra_client_record* client = gem_client_of(file);
    if (args->flags || args->extensions)
        return -EINVAL;
    gpu_address_space* vm;
    {
        irq_lock_guard lock;
        vm = static_cast<gpu_address_space*>(xa_erase_held(&client->vm_xa, args->vm_id));
    }
    if (!vm)
        return -ENOENT;
    gpu_vm_put(vm);
    return 0;
}

}  // namespace vmod
