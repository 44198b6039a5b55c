// Global state objects: registration and release, taking an object into a
// commit, the write lock and serialisation, and the swap at commit.
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Lets a commit work on copies of shared display state and install them at the end. A commit's
// first request for an object duplicates the current state and records an old and new pair; later
// requests find that pair. Taking all CRTC locks, or all CRTC states, marks the copy as changed,
// and the swap makes only changed copies current. Clearing then drops the references of the pairs,
// and the last put of a state destroys it through its object.
void global_state_release(kref* ref)
{
    intel_global_state_head* state = container_of(ref, &intel_global_state_head::ref);
    state->obj->funcs->atomic_destroy_state(state->obj, state);
}

vyra_device* global_state_device(const display_atomic_state* state) { return to_vyra_device(state->base.dev); }

drm_list_entries<drm_kms_crtc> global_state_crtcs(vyra_device* dev)
{
    return {&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head};
}

// Whether the commit's context holds the lock of some CRTC: what reading a
// global state needs.
bool global_state_read_locked(display_atomic_state* state)
{
    drm_kms_acquire_ctx* ctx = state->base.acquire_ctx;
    if (!ctx)
        return false;
    // Comparing the lock's context with the commit's own tells our lock from one that another
    // commit holds.
    for (drm_kms_crtc* crtc : global_state_crtcs(global_state_device(state)))
        if (crtc->mutex.mutex.ctx == &ctx->ww_ctx)
            return true;
    return false;
}

// The result points into the commit's array, which krealloc may move, so it must not be kept
// across a call that adds another object.
intel_global_state_item* global_item_of(const display_atomic_state* state, const intel_global_object* obj)
{
    for (int i = 0; i < state->num_global_items; i++)
        if (state->global_items[i].ptr == obj)
            return &state->global_items[i];
    return nullptr;
}

}  // namespace

intel_global_state_head* intel_global_state_get(intel_global_state_head* state)
{
    kref_get(&state->ref);
    return state;
}

void intel_global_state_put(intel_global_state_head* state) { kref_put(&state->ref, global_state_release); }

void intel_global_obj_register(vyra_device* dev, intel_global_object* obj, intel_global_state_head* state,
                               const intel_global_object_funcs* funcs)
{
    // Clears the whole object, so it has to come before any of its fields is set.
    memset(obj, 0, sizeof(*obj));
    state->obj = obj;
    kref_init(&state->ref);
    obj->state = state;
    obj->funcs = funcs;
    list_add_tail(&obj->head, &dev->display_core.global_obj_list);
}

void intel_global_objects_release(vyra_device* dev)
{
    list_head* list = &dev->display_core.global_obj_list;
    while (!list_empty(list)) {
        // Destroying a state goes through its object's function table, so the object's memory must
        // still be valid here; it is only unlinked, not freed.
        intel_global_object* obj = list_entry(list->next, &intel_global_object::head);
        list_del(&obj->head);
        vyra_warn_on(dev, kref_read(&obj->state->ref) != 1, "drm_WARN_ON(kref_read(&obj->state->ref) != 1)");
        intel_global_state_put(obj->state);
    }
}

intel_global_state_head* intel_global_state_get_for_commit(display_atomic_state* state, intel_global_object* obj)
{
    // Repeated calls return the same copy, so changes made by different steps of one check add up.
    if (intel_global_state_item* item = global_item_of(state, obj))
        return item->state;

    vyra_device* dev = global_state_device(state);
    if (!global_state_read_locked(state))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Global state not read locked\n");

    usize size = sizeof(intel_global_state_item) * static_cast<usize>(state->num_global_items + 1);
    auto* items = static_cast<intel_global_state_item*>(krealloc(state->global_items, size, ALLOC_KERNEL));
    if (!items)
        return ERR_PTR<intel_global_state_head>(-ENOMEM);
    // Stored at once, since krealloc may have freed the old array. If duplication fails below, the
    // count is unchanged and the spare slot stays out of sight.
    state->global_items = items;
    intel_global_state_item* item = &items[state->num_global_items];
    memset(item, 0, sizeof(*item));

    intel_global_state_head* copy = obj->funcs->atomic_duplicate_state(obj);
    if (!copy)
        return ERR_PTR<intel_global_state_head>(-ENOMEM);
    // The duplicate may carry over the head of the current state, so owner, change mark and count
    // are set afresh. The count of one belongs to the item.
    copy->obj = obj;
    copy->changed = false;
    kref_init(&copy->ref);

    item->state = copy;
    item->new_state = copy;
    item->old_state = intel_global_state_get(obj->state);
    item->ptr = obj;
    copy->state = state;
    // Counted last, so that lookups and the clean-up see only complete items.
    state->num_global_items++;

    drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC, "Added new global object %p state %p to %p\n",
                     static_cast<void*>(obj), static_cast<void*>(copy), static_cast<void*>(state));
    return copy;
}

// Returned without an extra reference: the pointer holds as long as the commit keeps its item.
intel_global_state_head* intel_global_state_old_in_commit(const display_atomic_state* state,
                                                          const intel_global_object* obj)
{
    intel_global_state_item* item = global_item_of(state, obj);
    return item ? item->old_state : nullptr;
}

intel_global_state_head* intel_global_state_new_in_commit(const display_atomic_state* state,
                                                          const intel_global_object* obj)
{
    intel_global_state_item* item = global_item_of(state, obj);
    return item ? item->new_state : nullptr;
}

// Expects a copy that is held by a commit, as a current state has no commit to lock for. On an
// error the mark stays unset and the locks already taken remain with the context.
int intel_global_state_lock_all_pipes(intel_global_state_head* state)
{
    display_atomic_state* commit = state->state;
    for (drm_kms_crtc* crtc : global_state_crtcs(global_state_device(commit)))
        if (int err = drm_modeset_take_lock(&crtc->mutex, commit->base.acquire_ctx))
            return err;
    state->changed = true;
    return 0;
}

// Pulling in the CRTC states makes this commit wait its turn behind others on the same CRTCs,
// which holding the locks alone does not.
int intel_global_state_serialize_all_pipes(intel_global_state_head* state)
{
    display_atomic_state* commit = state->state;
    for (drm_kms_crtc* crtc : global_state_crtcs(global_state_device(commit))) {
        crtc_state* cs = intel_atomic_crtc_state_get(commit, to_intel_crtc(crtc));
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
    }
    state->changed = true;
    return 0;
}

void intel_global_states_swap(display_atomic_state* state)
{
    vyra_device* dev = global_state_device(state);
    for (int i = 0; i < state->num_global_items; i++) {
        intel_global_state_item* item = &state->global_items[i];
        intel_global_object* obj = item->ptr;
        intel_global_state_head* old_state = item->old_state;
        intel_global_state_head* new_state = item->new_state;

        // A mismatch means another commit replaced the state after this one copied it.
        vyra_warn_on(dev, obj->state != old_state, "drm_WARN_ON(obj->state != old_obj_state)");
        // An unchanged copy goes with the commit.
        if (!new_state->changed)
            continue;

        old_state->state = state;
        item->state = old_state;
        new_state->state = nullptr;
        // For a changed item, the old state falls from two references to one and the new one rises
        // from one to two. intel_global_states_clear then takes one from each: the old state is
        // destroyed and the new one is left with the object's reference.
        intel_global_state_put(obj->state);
        obj->state = intel_global_state_get(new_state);
    }
}

void intel_global_states_clear(display_atomic_state* state)
{
    for (int i = 0; i < state->num_global_items; i++) {
        intel_global_state_item* item = &state->global_items[i];
        if (!item->ptr)
            continue;
        intel_global_state_put(item->old_state);
        intel_global_state_put(item->new_state);
        // Wiping the item keeps stale pointers out of the array, which itself stays allocated for
        // later use.
        memset(item, 0, sizeof(*item));
    }
    state->num_global_items = 0;
}

}  // namespace vmod
