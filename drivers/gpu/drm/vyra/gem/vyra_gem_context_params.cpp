// GEM context parameters: proto-contexts and the rules of setting a
// parameter on them (engine maps with load balancing and bonds included),
// the rules of setting and reading parameters of built contexts, and the
// check of a client's SSEU request against the GT. Every record the client
// points at is read through the checked copies.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_internal.h"

#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Priorities a client may ask for.
constexpr s32 user_priority_max = 1023;
// Both bounds are themselves allowed: check_priority rejects 1024 and -1024 but accepts 1023 and
// -1023.
constexpr s32 user_priority_min = -1023;

vyra_device* gem_client_dev(vyra_client_record* client) { return client->dev; }

// Frees a map of count slots together with the sibling arrays that balanced slots own. Other slots
// hold a null siblings pointer, because the array came zeroed, so kfree does nothing for them.
// That makes it usable on a half-filled map, as the error paths of set_proto_engines need. A null
// map is accepted.
void free_user_engines(gem_proto_engine* engines, u32 count)
{
    if (!engines)
        return;
    for (u32 n = 0; n < count; n++)
        kfree(engines[n].siblings);
    kfree(engines);
}

// A flag parameter: size 0, any non-zero value sets the bit.
int ctx_set_flag_param(u32* flags, u32 bit, const vyra_gem_context_param_args* args)
{
    if (args->size)
        return -EINVAL;
    // The word holds several independent flag bits, so the change is one atomic read-modify-write.
    // Two callers changing different bits at once both keep their change, which a plain load and
    // store would not ensure.
    if (args->value)
        __atomic_fetch_or(flags, bit, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(flags, ~bit, __ATOMIC_ACQ_REL);
    return 0;
}

// Judges a priority without storing it, so that proto-contexts and built contexts share one rule.
// A non-zero size is -EINVAL, a scheduler without priorities is -ENODEV, and a value outside the
// range is -EINVAL.
int check_priority(vyra_device* dev, const vyra_gem_context_param_args* args)
{
    if (args->size)
        return -EINVAL;
    if (!(dev->caps.scheduler & VYRA_SCHEDULER_CAP_PRIORITY))
        return -ENODEV;
    // The range test runs on the full 64-bit signed value, before callers narrow it to s32. A
    // value of 0x100000000 is thus refused as 4294967296; narrowed first, it would pass as 0. A
    // client's -100 arrives as 0xffffffffffffff9c and reads back as -100.
    s64 prio = static_cast<s64>(args->value);
    if (prio > user_priority_max || prio < user_priority_min)
        return -EINVAL;
    return 0;
}

// The two directions have different requirements. Turning persistence on needs hangcheck enabled,
// else -EINVAL. Turning it off needs a scheduler that can preempt and a GT that can reset single
// engines, else -ENODEV. Nothing is stored here; the callers set the flag after a 0.
int check_persistence(vyra_device* dev, const vyra_gem_context_param_args* args)
{
    if (args->size)
        return -EINVAL;
    if (args->value) {
        if (!dev->params.enable_hangcheck)
            return -EINVAL;
        return 0;
    }
    if (!(dev->caps.scheduler & VYRA_SCHEDULER_CAP_PREEMPTION) || !intel_gt_engine_reset_supported(&dev->gt))
        return -ENODEV;
    return 0;
}

gt_engine* find_uabi_engine(vyra_device* dev, const vyra_engine_class_instance& ci)
{
    return intel_engine_find_uabi(dev, static_cast<u8>(ci.engine_class), static_cast<u8>(ci.engine_instance));
}

// ---------------------------------------------------------------------------
// The engine map of a proto-context.

struct engines_data {
    vyra_device* dev;
    // Borrowed from set_proto_engines, which frees the whole array if the extension walk fails. An
    // extension handler may fill slots, but must not free the array or keep a pointer to it.
    gem_proto_engine* engines;
    u32 num_engines;
};

// Entry n of the class/instance array that follows a record of `head`
// bytes at ext.
int read_ci(vyra_engine_class_instance* out, void* ext, usize head, u32 n)
{
    // Treats the record as element 0 of an array with elements of head bytes, so element 1 is the
    // first byte behind it. For a load-balance record of 48 bytes, entry 2 is read at ext + 48 + 2
    // * 4 = ext + 56.
    void* array = user_element_ptr(ext, 1, head);
    return copy_from_user_element(out, array, n, sizeof(*out));
}

// Handler for the load-balance extension: turns an empty slot of the map into one backed by the
// listed engines. The slot is written only after every sibling has been read and resolved, so an
// error leaves it empty and the local array is freed here.
int engines_ext_load_balance(void* ext, void* data)
{
    auto* d = static_cast<engines_data*>(data);
    if (!gem_context_has_execlists(d->dev))
        return -ENODEV;
    vyra_context_engines_load_balance lb;
    if (copy_from_user_checked(&lb, ext, sizeof(lb)))
        return -EFAULT;
    if (lb.engine_index >= d->num_engines) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid placement value, %d >= %d\n", lb.engine_index,
                        static_cast<int>(d->num_engines));
        return -EINVAL;
    }
    gem_proto_engine* slot = &d->engines[lb.engine_index];
    // Only a slot the client left empty in the engine array can be filled. This also stops a
    // second load-balance record from replacing the first one's siblings array, which would leak
    // it.
    if (slot->type != GEM_PROTO_ENGINE_INVALID) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid placement[%d], already occupied\n", lb.engine_index);
        return -EEXIST;
    }
    if (lb.flags || lb.mbz64)
        return -EINVAL;
    // A record with no siblings is accepted and changes nothing: the slot stays
    // GEM_PROTO_ENGINE_INVALID, so a later bond record naming it gets -EINVAL.
    if (!lb.num_siblings)
        return 0;

    // The count is a 16-bit field, so the product cannot overflow: at most 65535 pointers of 8
    // bytes, 524280 bytes.
    auto* siblings = static_cast<gt_engine**>(kmalloc(lb.num_siblings * sizeof(gt_engine*), ALLOC_KERNEL));
    if (!siblings)
        return -ENOMEM;
    for (u32 n = 0; n < lb.num_siblings; n++) {
        vyra_engine_class_instance ci;
        if (read_ci(&ci, ext, sizeof(lb), n)) {
            kfree(siblings);
            return -EFAULT;
        }
        siblings[n] = find_uabi_engine(d->dev, ci);
        if (!siblings[n]) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid sibling[%d]: { class:%d, inst:%d }\n", static_cast<int>(n),
                            ci.engine_class, ci.engine_instance);
            kfree(siblings);
            return -EINVAL;
        }
    }
    // One sibling leaves nothing to balance, so the slot becomes an ordinary physical one and the
    // array is dropped. Later bond and SSEU requests then treat it like an engine named directly
    // in the map.
    if (lb.num_siblings == 1) {
        slot->type = GEM_PROTO_ENGINE_PHYSICAL;
        slot->engine = siblings[0];
        kfree(siblings);
    } else {
        slot->type = GEM_PROTO_ENGINE_BALANCED;
        slot->num_siblings = lb.num_siblings;
        // Ownership of the array passes to the slot, and free_user_engines releases it. The slot's
        // engine pointer stays null, which set_proto_sseu relies on to refuse balanced slots.
        slot->siblings = siblings;
    }
    return 0;
}

bool bonding_supported(vyra_device* dev)
{
    return GRAPHICS_VER(dev) < 12 || IS_PLATFORM(dev, INTEL_TIGERLAKE) || IS_PLATFORM(dev, INTEL_ROCKETLAKE) ||
           IS_PLATFORM(dev, INTEL_ALDERLAKE_S);
}

// Handler for the bond extension. It validates the whole record, the master and each bonded
// engine, but stores nothing: the map is the same after a successful call as before. What the
// client learns is whether its request is acceptable.
int engines_ext_bond(void* ext, void* data)
{
    auto* d = static_cast<engines_data*>(data);
    vyra_device* dev = d->dev;
    if (!bonding_supported(dev)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Bonding on gen12+ aside from TGL, RKL, and ADL_S not supported\n");
        return -ENODEV;
    }
    vyra_context_engines_bond bond;
    if (copy_from_user_checked(&bond, ext, sizeof(bond)))
        return -EFAULT;
    if (bond.virtual_index >= d->num_engines) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid index for virtual engine: %d >= %d\n", bond.virtual_index,
                        static_cast<int>(d->num_engines));
        return -EINVAL;
    }
    // The slot is judged in the state the chain has given it so far, so the order of extensions
    // matters. A bond on a slot that a one-sibling load-balance record fills passes only if that
    // record comes earlier in the chain; otherwise the slot is still invalid.
    const gem_proto_engine& slot = d->engines[bond.virtual_index];
    if (slot.type == GEM_PROTO_ENGINE_INVALID) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid engine at %d\n", bond.virtual_index);
        return -EINVAL;
    }
    if (slot.type != GEM_PROTO_ENGINE_PHYSICAL) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Bonding with virtual engines not allowed\n");
        return -EINVAL;
    }
    if (bond.flags || bond.mbz64[0] || bond.mbz64[1] || bond.mbz64[2] || bond.mbz64[3])
        return -EINVAL;
    gt_engine* master = find_uabi_engine(dev, bond.master);
    if (!master) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Unrecognised master engine: { class:%u, instance:%u }\n",
                        bond.master.engine_class, bond.master.engine_instance);
        return -EINVAL;
    }
    if (master->gt->submit_backend == GT_SUBMIT_GUC) {
        drm_debug_print(DRM_DBG_CAT_CORE, "bonding extension not supported with GuC submission");
        return -ENODEV;
    }
    for (u32 n = 0; n < bond.num_bonds; n++) {
        vyra_engine_class_instance ci;
        if (read_ci(&ci, ext, sizeof(bond), n))
            return -EFAULT;
        if (!find_uabi_engine(dev, ci)) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Unrecognised engine[%d] for bonding: { class:%d, instance: %d }\n",
                            static_cast<int>(n), ci.engine_class, ci.engine_instance);
            return -EINVAL;
        }
    }
    return 0;
}

// Indexed by extension name, so the order must follow the VYRA_CONTEXT_ENGINES_EXT_ values, and
// the count given to vyra_user_ext_chain_walk must grow with the table.
constexpr vyra_user_extension_fn engine_extensions[] = {
    engines_ext_load_balance,  // VYRA_CONTEXT_ENGINES_EXT_LOAD_BALANCE
    engines_ext_bond,          // VYRA_CONTEXT_ENGINES_EXT_BOND
};

// Builds the client's engine map in a private array, lets the extensions amend it, and hands it to
// the proto-context as the last step. Until then every error frees the array and leaves pc
// untouched, so the client may try again; after a success the map cannot be replaced.
int set_proto_engines(vyra_device* dev, gem_proto_context* pc, const vyra_gem_context_param_args* args)
{
    // The count doubles as the "map was set" mark: -1 means none yet, while 0 is a map the client
    // set with no slots. An empty map therefore also blocks a second call.
    if (pc->num_user_engines >= 0) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Cannot set engines twice");
        return -EINVAL;
    }
    constexpr u32 head = sizeof(vyra_context_param_engines);
    constexpr u32 entry = sizeof(vyra_engine_class_instance);
    // The lower bound must be tested first, since the subtraction is unsigned and would wrap for a
    // size under 8. A size of 20 gives (20 - 8) / 4 = 3 slots, 8 gives an empty map, and 10 fails
    // on the remainder of 2.
    if (args->size < head || (args->size - head) % entry) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid size for engine array: %d\n", static_cast<int>(args->size));
        return -EINVAL;
    }
    u32 count = (args->size - head) / entry;
    if (count > VYRA_CONTEXT_ENGINES_MAX)
        return -EINVAL;

    void* user = user_ptr_from_u64(args->value);
    vyra_context_param_engines header;
    if (copy_from_user_checked(&header, user, sizeof(header)))
        return -EFAULT;

    // Zeroed memory is what makes untouched slots count as empty, with null engine and siblings
    // pointers. An empty map still gets room for one slot, so user_engines is a real allocation
    // whenever a map is set.
    auto* engines = static_cast<gem_proto_engine*>(kzalloc((count ? count : 1) * sizeof(gem_proto_engine), ALLOC_KERNEL));
    if (!engines)
        return -ENOMEM;
    void* array = user_element_ptr(user, 1, head);
    for (u32 n = 0; n < count; n++) {
        vyra_engine_class_instance ci;
        if (copy_from_user_element(&ci, array, n, entry)) {
            free_user_engines(engines, count);
            return -EFAULT;
        }
        // The slot is kept but stays empty, so the indices of later slots don't shift. The
        // load-balance extension can fill it during the walk below.
        if (ci.engine_class == VYRA_ENGINE_CLASS_INVALID && ci.engine_instance == VYRA_ENGINE_CLASS_INVALID_NONE)
            continue;
        gt_engine* engine = find_uabi_engine(dev, ci);
        if (!engine) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Invalid engine[%d]: { class:%d, instance:%d }\n", static_cast<int>(n),
                            ci.engine_class, ci.engine_instance);
            free_user_engines(engines, count);
            return -ENOENT;
        }
        engines[n].type = GEM_PROTO_ENGINE_PHYSICAL;
        engines[n].engine = engine;
    }

    // The walk runs after all slots are filled, because the handlers check whether their slot is
    // empty or already physical.
    engines_data d = {dev, engines, count};
    if (int err = vyra_user_ext_chain_walk(header.extensions, engine_extensions, 2, &d)) {
        free_user_engines(engines, count);
        return err;
    }
    pc->user_engines = engines;
    pc->num_user_engines = static_cast<s32>(count);
    return 0;
}

// ---------------------------------------------------------------------------
// SSEU.

u32 sseu_popcount(u64 v) { return static_cast<u32>(__builtin_popcountll(v)); }

// The checks both set paths make before looking at the target: 0 with the
// record copied in, or an error.
int read_sseu_for_set(vyra_device* dev, const vyra_gem_context_param_args* args, bool user_map,
                      vyra_context_param_sseu* out)
{
    if (args->size < sizeof(*out))
        return -EINVAL;
    if (GRAPHICS_VER(dev) != 11)
        return -ENODEV;
    if (copy_from_user_checked(out, user_ptr_from_u64(args->value), sizeof(*out)))
        return -EFAULT;
    if (out->rsvd || (out->flags & ~VYRA_CONTEXT_SSEU_FLAG_ENGINE_INDEX))
        return -EINVAL;
    // Both sides are reduced to a truth value before comparing. With a user map the client must
    // address the engine by index, and without one it must not; either mismatch is -EINVAL.
    if (!(out->flags & VYRA_CONTEXT_SSEU_FLAG_ENGINE_INDEX) != !user_map)
        return -EINVAL;
    return 0;
}

// Stores an SSEU request in a proto-context, either in a slot of the user map or in the legacy
// render record. The target depends on whether a map is set at this moment, so a client that wants
// a setting on a map slot has to set the map first.
int set_proto_sseu(vyra_device* dev, gem_proto_context* pc, vyra_gem_context_param_args* args)
{
    vyra_context_param_sseu user;
    if (int err = read_sseu_for_set(dev, args, pc->num_user_engines >= 0, &user))
        return err;
    gem_user_sseu* target;
    if (pc->num_user_engines >= 0) {
        u32 idx = user.engine.engine_instance;
        if (idx >= static_cast<u32>(pc->num_user_engines))
            return -EINVAL;
        gem_proto_engine* pe = &pc->user_engines[idx];
        // A balanced slot has no engine pointer and fails here just like an empty one, so only a
        // single physical engine of class 0 takes an SSEU setting.
        if (pe->type == GEM_PROTO_ENGINE_INVALID || !pe->engine || pe->engine->engine_class != 0)
            return -EINVAL;
        target = &pe->sseu;
    } else {
        if (user.engine.engine_class || user.engine.engine_instance)
            return -EINVAL;
        target = &pc->legacy_rcs_sseu;
    }
    // The check writes target only when the request passes, so a refused request keeps the setting
    // stored earlier.
    if (int err = vyra_gem_context_user_sseu_check(&dev->gt, &user, target))
        return err;
    args->size = sizeof(user);
    return 0;
}

// Applies an SSEU request to a live logical context. Once gem_context_sseu_target has returned
// one, every path must reach the intel_context_put at the end, which is why the errors after it
// are collected in err instead of returned.
int set_context_sseu(vyra_gem_context* ctx, vyra_gem_context_param_args* args)
{
    vyra_device* dev = ctx->dev;
    vyra_context_param_sseu user;
    if (int err = read_sseu_for_set(dev, args, vyra_gem_context_user_engines(ctx), &user))
        return err;
    intel_context* ce = gem_context_sseu_target(ctx, &user);
    if (IS_ERR(ce))
        return static_cast<int>(PTR_ERR(ce));
    int err;
    gem_user_sseu sseu;
    if (ce->engine->engine_class != 0) {
        err = -ENODEV;
    } else if (!(err = vyra_gem_context_user_sseu_check(&dev->gt, &user, &sseu))) {
        sseu_request req = {sseu.slice_mask, sseu.subslice_mask, sseu.min_eus_per_subslice,
                            sseu.max_eus_per_subslice};
        err = intel_context_set_sseu(ce, req);
        if (!err)
            args->size = sizeof(user);
    }
    intel_context_put(ce);
    return err;
}

// Reads the SSEU setting of one logical context. The client's record is input as well as output:
// its engine and flags fields choose the context, and only the four mask and EU fields are
// replaced before it is copied back.
int get_context_sseu(vyra_gem_context* ctx, vyra_gem_context_param_args* args)
{
    vyra_context_param_sseu user;
    // A size of 0 asks how large the record is: the call answers 32 and reads nothing from the
    // client's pointer.
    if (!args->size) {
        args->size = sizeof(user);
        return 0;
    }
    if (args->size < sizeof(user))
        return -EINVAL;
    void* ptr = user_ptr_from_u64(args->value);
    if (copy_from_user_checked(&user, ptr, sizeof(user)))
        return -EFAULT;
    if (user.rsvd || (user.flags & ~VYRA_CONTEXT_SSEU_FLAG_ENGINE_INDEX))
        return -EINVAL;
    if (!(user.flags & VYRA_CONTEXT_SSEU_FLAG_ENGINE_INDEX) != !vyra_gem_context_user_engines(ctx))
        return -EINVAL;
    intel_context* ce = gem_context_sseu_target(ctx, &user);
    if (IS_ERR(ce))
        return static_cast<int>(PTR_ERR(ce));
    // The four fields are copied under the pin mutex so that they are read as one setting. The
    // wait can be interrupted, and that error is returned after the reference is put. The copy to
    // the client happens after the release, so a page fault there does not hold up the mutex.
    int err = zuv_mutex_acquire_intr(&ce->pin_mutex);
    if (!err) {
        user.slice_mask = ce->sseu.slice_mask;
        user.subslice_mask = ce->sseu.subslice_mask;
        user.min_eus_per_subslice = ce->sseu.min_eus_per_subslice;
        user.max_eus_per_subslice = ce->sseu.max_eus_per_subslice;
        zuv_mutex_release(&ce->pin_mutex);
    }
    intel_context_put(ce);
    if (err)
        return err;
    if (copy_to_user_checked(ptr, &user, sizeof(user)))
        return -EFAULT;
    args->size = sizeof(user);
    return 0;
}

// ---------------------------------------------------------------------------
// Address spaces.

int set_proto_vm(vyra_client_record* client, gem_proto_context* pc, const vyra_gem_context_param_args* args)
{
    if (args->size)
        return -EINVAL;
    if (!gem_context_has_full_ppgtt(gem_client_dev(client)))
        return -ENODEV;
    // Ids are 32 bits wide. Without this test 0x100000001 would be cut down to 1 and find an
    // unrelated address space.
    if (args->value >> 32)
        return -ENOENT;
    gpu_address_space* vm;
    {
        // RCU keeps the record readable between the lookup and taking the reference. The count may
        // already have dropped to zero by then, so it is raised only if non-zero, and a dying
        // address space is reported as -ENOENT.
        rcu_read_guard rcu;
        vm = static_cast<gpu_address_space*>(xa_lookup(&client->vm_xa, static_cast<u32>(args->value)));
        if (vm && !refcount_acquire_unless_zero(&vm->ref))
            vm = nullptr;
    }
    if (!vm)
        return -ENOENT;
    // The old address space is put only after the new one is held. Setting the same one twice is
    // therefore fine, and a failed lookup leaves the earlier choice in place.
    if (pc->vm)
        gpu_vm_put(pc->vm);
    pc->vm = vm;
    return 0;
}

// Gives the client an id for the context's address space. Despite being a read, each successful
// call adds an entry to the client's table, so asking twice yields two ids, each with its own
// reference and open count.
int get_context_vm(vyra_client_record* client, vyra_gem_context* ctx, vyra_gem_context_param_args* args)
{
    if (!__atomic_load_n(&ctx->vm, __ATOMIC_ACQUIRE))
        return -ENODEV;
    gpu_address_space* vm = vyra_gem_context_get_vm(ctx);
    if (!vm)
        return -ENODEV;
    u32 id;
    int err;
    {
        // The allocation happens with the lock held and so must not sleep, hence ALLOC_NOWAIT. It
        // can fail for lack of memory, in which case the reference taken above is given back.
        irq_lock_guard lock;
        err = xa_alloc_id_held(&client->vm_xa, &id, vm, 0xffffffffu, 1, ALLOC_NOWAIT);
    }
    if (err) {
        gpu_vm_put(vm);
        return err;
    }
    // The table keeps the reference taken and one open.
    gpu_vm_open(vm);
    args->size = 0;
    args->value = id;
    return 0;
}

// ---------------------------------------------------------------------------
// Priority of a built context.

void apply_priority(vyra_gem_context* ctx, s32 prio)
{
    __atomic_store_n(&ctx->priority, prio, __ATOMIC_RELEASE);
    gem_engine_set* set = vyra_gem_context_engines_get(ctx);
    gem_engines_iter it = {0, set};
    while (intel_context* ce = vyra_gem_engines_next_context(&it)) {
        gt_engine* engine = ce->engine;
        // Contexts on engines without timeslices keep whatever flag they have. On the others the
        // flag is set only when the priority is at least VYRA_PRIORITY_NORMAL and the engine has
        // semaphores; in every other case it is cleared, so lowering the priority undoes an
        // earlier raise.
        if (!(engine->flags & VYRA_ENGINE_HAS_TIMESLICES))
            continue;
        if (prio >= VYRA_PRIORITY_NORMAL && (engine->flags & VYRA_ENGINE_HAS_SEMAPHORES))
            intel_context_set_flag(ce, CONTEXT_USE_SEMAPHORES);
        else
            __atomic_fetch_and(&ce->flags, ~(1ul << CONTEXT_USE_SEMAPHORES), __ATOMIC_ACQ_REL);
    }
    vyra_gem_context_engines_put(set);
}

}  // namespace

// ---------------------------------------------------------------------------
// Proto-contexts.

gem_proto_context* proto_context_create(vyra_device* dev, u32 flags)
{
    auto* pc = static_cast<gem_proto_context*>(kzalloc(sizeof(gem_proto_context), ALLOC_KERNEL));
    if (!pc)
        return ERR_PTR<gem_proto_context>(-ENOMEM);
    // Zero would mean an empty map set by the client, so "no map" needs its own value.
    pc->num_user_engines = -1;
    pc->user_flags = VYRA_CONTEXT_USER_BANNABLE | VYRA_CONTEXT_USER_RECOVERABLE;
    // The default follows the rule check_persistence applies to clients: persistence is on only
    // where hangcheck is enabled.
    if (dev->params.enable_hangcheck)
        pc->user_flags |= VYRA_CONTEXT_USER_PERSISTENCE;
    pc->priority = VYRA_PRIORITY_NORMAL;
    if (flags & VYRA_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE) {
        if (!gem_context_has_execlists(dev)) {
            kfree(pc);
            return ERR_PTR<gem_proto_context>(-EINVAL);
        }
        pc->single_timeline = true;
    }
    return pc;
}

// Releases the proto-context with what it owns: the address space reference, the engine map and
// the sibling arrays in it. The pointer is invalid afterwards.
void proto_context_close(gem_proto_context* pc)
{
    if (pc->vm)
        gpu_vm_put(pc->vm);
    // With a count of 0 there are no slots to visit, but the one-slot allocation of an empty map
    // still has to be freed. With -1 the pointer is null and kfree ignores it.
    if (pc->num_user_engines > 0)
        free_user_engines(pc->user_engines, static_cast<u32>(pc->num_user_engines));
    else
        kfree(pc->user_engines);
    kfree(pc);
}

// Dispatches one parameter to its rule. The setters change pc only after their last check, so an
// error leaves the proto-context as it was and it can still be used or closed.
int proto_context_set_param(vyra_client_record* client, gem_proto_context* pc, vyra_gem_context_param_args* args)
{
    vyra_device* dev = gem_client_dev(client);
    switch (args->param) {
    case CTX_PARAM_NO_ERROR_CAPTURE:
        return ctx_set_flag_param(&pc->user_flags, VYRA_CONTEXT_USER_NO_ERROR_CAPTURE, args);
    case CTX_PARAM_BANNABLE:
        return ctx_set_flag_param(&pc->user_flags, VYRA_CONTEXT_USER_BANNABLE, args);
    case CTX_PARAM_RECOVERABLE:
        return ctx_set_flag_param(&pc->user_flags, VYRA_CONTEXT_USER_RECOVERABLE, args);
    case CTX_PARAM_PRIORITY:
        if (int err = check_priority(dev, args))
            return err;
        pc->priority = static_cast<s32>(static_cast<s64>(args->value));
        return 0;
    case CTX_PARAM_SSEU:
        return set_proto_sseu(dev, pc, args);
    case CTX_PARAM_VM:
        return set_proto_vm(client, pc, args);
    case CTX_PARAM_ENGINES:
        return set_proto_engines(dev, pc, args);
    case CTX_PARAM_PERSISTENCE:
        if (int err = check_persistence(dev, args))
            return err;
        return ctx_set_flag_param(&pc->user_flags, VYRA_CONTEXT_USER_PERSISTENCE, args);
    default:
        return -EINVAL;
    }
}

int context_set_param(vyra_client_record*, vyra_gem_context* ctx, vyra_gem_context_param_args* args)
{
    vyra_device* dev = ctx->dev;
    u32* flags = &ctx->stats.user_flags;
    switch (args->param) {
    case CTX_PARAM_NO_ERROR_CAPTURE:
        return ctx_set_flag_param(flags, VYRA_CONTEXT_USER_NO_ERROR_CAPTURE, args);
    case CTX_PARAM_BANNABLE:
        return ctx_set_flag_param(flags, VYRA_CONTEXT_USER_BANNABLE, args);
    case CTX_PARAM_RECOVERABLE:
        return ctx_set_flag_param(flags, VYRA_CONTEXT_USER_RECOVERABLE, args);
    case CTX_PARAM_PRIORITY:
        if (int err = check_priority(dev, args))
            return err;
        apply_priority(ctx, static_cast<s32>(static_cast<s64>(args->value)));
        return 0;
    case CTX_PARAM_SSEU:
        return set_context_sseu(ctx, args);
    case CTX_PARAM_PERSISTENCE: {
        if (args->size)
            return -EINVAL;
        bool on = args->value != 0;
        // Asking for the current state succeeds before the device is consulted. Clearing
        // persistence on a context that lacks it returns 0 even where check_persistence would
        // answer -ENODEV.
        if (on == !!(vyra_gem_context_user_flags(ctx) & VYRA_CONTEXT_USER_PERSISTENCE))
            return 0;
        if (int err = check_persistence(dev, args))
            return err;
        return ctx_set_flag_param(flags, VYRA_CONTEXT_USER_PERSISTENCE, args);
    }
    default:
        // The address space and the engine map are fixed once built.
        return -EINVAL;
    }
}

// Reads a parameter of a built context. Flags, priority and GTT size come back in value with size
// set to 0, whatever size the client passed; only the SSEU record goes through the client's
// pointer. The engine map cannot be read back and gives -EINVAL.
int context_get_param(vyra_client_record* client, vyra_gem_context* ctx, vyra_gem_context_param_args* args)
{
    u32 flags = vyra_gem_context_user_flags(ctx);
    switch (args->param) {
    case CTX_PARAM_GTT_SIZE: {
        args->size = 0;
        gpu_address_space* vm = vyra_gem_context_get_vm(ctx);
        if (vm) {
            args->value = vm->total;
            gpu_vm_put(vm);
        } else {
            args->value = ctx->dev->ggtt.vm.total;
        }
        return 0;
    }
    case CTX_PARAM_NO_ERROR_CAPTURE:
        args->size = 0;
        args->value = !!(flags & VYRA_CONTEXT_USER_NO_ERROR_CAPTURE);
        return 0;
    case CTX_PARAM_BANNABLE:
        args->size = 0;
        args->value = !!(flags & VYRA_CONTEXT_USER_BANNABLE);
        return 0;
    case CTX_PARAM_RECOVERABLE:
        args->size = 0;
        args->value = !!(flags & VYRA_CONTEXT_USER_RECOVERABLE);
        return 0;
    case CTX_PARAM_PERSISTENCE:
        args->size = 0;
        args->value = !!(flags & VYRA_CONTEXT_USER_PERSISTENCE);
        return 0;
    case CTX_PARAM_PRIORITY:
        args->size = 0;
        // The widening through s64 keeps the sign: -5 is returned as 0xfffffffffffffffb, which the
        // client can read as a signed 64-bit number or pass to the set request unchanged.
        args->value = static_cast<u64>(static_cast<s64>(__atomic_load_n(&ctx->priority, __ATOMIC_ACQUIRE)));
        return 0;
    case CTX_PARAM_SSEU:
        return get_context_sseu(ctx, args);
    case CTX_PARAM_VM:
        return get_context_vm(client, ctx, args);
    default:
        return -EINVAL;
    }
}

int vyra_gem_context_user_sseu_check(vyra_gt* gt, const vyra_context_param_sseu* user, gem_user_sseu* out)
{
    const sseu_topology* topo = &gt->gt_info.sseu;
    if (!user->slice_mask || !user->subslice_mask || !user->min_eus_per_subslice || !user->max_eus_per_subslice)
        return -EINVAL;
    if (user->max_eus_per_subslice < user->min_eus_per_subslice)
        return -EINVAL;
    // The request's fields are wider than the u8 fields of the result, so anything above 0xff is
    // refused before the casts below could drop bits.
    if (user->slice_mask > 0xff || user->subslice_mask > 0xff || user->min_eus_per_subslice > 0xff ||
        user->max_eus_per_subslice > 0xff)
        return -EINVAL;
    // Subslices are compared with those of slice 0 only, and the one requested mask stands for
    // every requested slice.
    u32 hw_ss_mask = intel_sseu_subslices_of(topo, 0);
    if ((user->slice_mask & ~static_cast<u64>(topo->slice_mask)) || (user->subslice_mask & ~static_cast<u64>(hw_ss_mask)) ||
        user->max_eus_per_subslice > topo->eus_per_subslice)
        return -EINVAL;

    gem_user_sseu req = {static_cast<u8>(user->slice_mask), static_cast<u8>(user->subslice_mask),
                         static_cast<u8>(user->min_eus_per_subslice), static_cast<u8>(user->max_eus_per_subslice)};

    // Version 11 accepts few shapes. Several slices must be all slices with all subslices. A
    // single slice may have all its subslices or exactly half. With 8 subslices in the hardware
    // and one slice requested, 8 and 4 pass, 5 to 7 fail as more than half, and 1 to 3 fail the
    // last subslice test. Minimum and maximum EUs must both equal the hardware's count.
    if (GRAPHICS_VER(gt->device) == 11) {
        u32 hw_s = sseu_popcount(topo->slice_mask);
        u32 hw_ss = sseu_popcount(hw_ss_mask);
        u32 req_s = sseu_popcount(req.slice_mask);
        u32 req_ss = sseu_popcount(req.subslice_mask);
        if (req_s > 1 && req_ss != hw_ss)
            return -EINVAL;
        if (req_ss > 4 && (req_ss & 1))
            return -EINVAL;
        if (req_s == 1 && req_ss < hw_ss && req_ss > hw_ss / 2)
            return -EINVAL;
        if (req_s != 1 && req_s != hw_s)
            return -EINVAL;
        if (req_s == 1 && req_ss != hw_ss && req_ss != hw_ss / 2)
            return -EINVAL;
        if (req.min_eus_per_subslice != topo->eus_per_subslice || req.max_eus_per_subslice != topo->eus_per_subslice)
            return -EINVAL;
    }
    *out = req;
    return 0;
}

}  // namespace vmod
