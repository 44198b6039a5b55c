// Atomic updates: the update record with its per-object entries, the
// getters that add objects (locking them), clearing and freeing, the core
// check, the commit entry points, private objects, the legacy
// set-configuration translation and the state printers.
#include <drm/drm_atomic.h>
#include <drm/drm_bridge.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_rect.h>
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/refcount.h>
#include <vantu/sched.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Gathers display changes into one update, checks them together and hands them to the driver. The
// fetch functions take an object's lock through acquire_ctx, duplicate its current state and
// record old and new side by side; callers then edit the new state. Fetching may pull in further
// objects, such as the CRTC of a plane. The commit functions run drm_atomic_state_check first and
// call the driver's atomic_commit only if it passes. The update is reference counted, and the last
// put destroys the duplicated states, frees the arrays and lets go of the device.
#define atomic_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

// Signed and 64 bits wide, so that plane_check can compare unsigned sizes and signed positions
// without wrapping.
constexpr s64 atomic_s32_max = 0x7fffffff;
// Commit records are waited for this many ticks (10 s).
constexpr s32 atomic_commit_wait_ticks = 1000;

// count zeroed elements of size bytes; null on overflow or without memory.
void* alloc_array(usize count, usize size)
{
    usize bytes;
    // A wrapped product would yield a block far smaller than the caller is going to index.
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    return kzalloc(bytes, ALLOC_KERNEL);
}

// The array grown to count elements, the new ones zeroed; null (the old
// array kept) on overflow or without memory.
void* grow_array(void* array, usize old_count, usize count, usize size)
{
    usize bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    // On failure krealloc leaves the old block alone, so the caller's pointer stays good. On
    // success the old pointer is dead and the caller must store the new one.
    auto* grown = static_cast<u8*>(krealloc(array, bytes, ALLOC_KERNEL));
    if (!grown)
        return nullptr;
    // krealloc does not clear the added part: growing from 2 to 5 elements zeroes the last 3.
    // Empty slots are recognised by their null pointers, so this is needed.
    memset(grown + old_count * size, 0, (count - old_count) * size);
    return grown;
}

// Reference counts of updates and commit records change with interrupts
// off. A drop from 0 or below is misuse: reported, and nothing is freed.
void ref_get(u32* ref)
{
    irq_lock_guard guard;
    (*ref)++;
}

// True when the last reference went.
bool ref_put(u32* ref)
{
    u32 old;
    {
        irq_lock_guard guard;
        // The old value decides the outcome: 1 means this call took the last reference. A count at
        // 0 is left there, as lowering it would wrap to 0xffffffff and look like a live one.
        old = *ref;
        if (static_cast<s32>(old) > 0)
            *ref = old - 1;
    }
    // The report is made after the guard is gone, so interrupts are not kept off while it prints.
    if (static_cast<s32>(old) <= 0) {
        refcount_t misused{old};
        refcount_report_misuse(&misused, refcount_misuse_underflow);
        return false;
    }
    return old == 1;
}

// Drops the slot's commit reference and clears the slot.
void drop_commit(drm_kms_crtc_commit** slot)
{
    if (*slot)
        drm_crtc_commit_put(*slot);
    *slot = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and lifetime.

int drm_atomic_state_setup_default(drm_dev* dev, drm_kms_atomic_state* state)
{
    mode_config* config = &dev->mode_config;
    // This first reference belongs to the creator, who gives it up with drm_atomic_state_put.
    state->ref = 1;
    // Full mode sets are permitted unless the caller clears the flag; drm_atomic_state_check then
    // refuses an update that needs one.
    state->flags |= DRM_ATOMIC_MODESET_ALLOWED;
    // CRTC and plane arrays are sized once from the device's counts and indexed by the object's
    // own index. Connectors and private objects get no array here; theirs grow as they are
    // fetched.
    state->crtcs = static_cast<drm_kms_crtc_entry*>(alloc_array(config->num_crtc, sizeof(drm_kms_crtc_entry)));
    state->planes =
        static_cast<drm_kms_plane_entry*>(alloc_array(config->num_total_plane, sizeof(drm_kms_plane_entry)));
    // One of the two may have succeeded, so both are released. The device reference is taken only
    // after this point, and a failed setup has none to give back.
    if (!state->crtcs || !state->planes) {
        drm_atomic_state_release_arrays(state);
        return -ENOMEM;
    }
    drm_device_ref(dev);
    state->dev = dev;
    atomic_dbg("Allocated atomic state %p\n", static_cast<void*>(state));
    return 0;
}

drm_kms_atomic_state* drm_atomic_state_create(drm_dev* dev)
{
    const drm_kms_config_funcs* funcs = dev->mode_config.funcs;
    // A driver with its own hook does the whole allocation, including whatever
    // drm_atomic_state_setup_default would do.
    if (funcs && funcs->atomic_state_alloc)
        return funcs->atomic_state_alloc(dev);
    auto* state = static_cast<drm_kms_atomic_state*>(kzalloc(sizeof(drm_kms_atomic_state), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    if (drm_atomic_state_setup_default(dev, state)) {
        // Freeing the record is enough: the failed setup has already released its arrays.
        kfree(state);
        return nullptr;
    }
    return state;
}

// Frees the arrays only. The states in their entries must have been destroyed by a clear before,
// or they are lost. The pointers are nulled so that a second call does no harm.
void drm_atomic_state_release_arrays(drm_kms_atomic_state* state)
{
    kfree(state->connectors);
    kfree(state->crtcs);
    kfree(state->planes);
    kfree(state->private_objs);
    state->connectors = nullptr;
    state->crtcs = nullptr;
    state->planes = nullptr;
    state->private_objs = nullptr;
}

// Destroys the states held by the update and empties its entries, but keeps the arrays, so the
// same update can be filled again. Only e->state is destroyed; at fetch time old_state is the
// object's own current state, not a copy.
void drm_atomic_state_clear_default(drm_kms_atomic_state* state)
{
    drm_dev* dev = state->dev;
    mode_config* config = &dev->mode_config;
    atomic_dbg("Clearing atomic state %p\n", static_cast<void*>(state));

    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_entry* e = &state->connectors[i];
        drm_kms_connector* connector = e->ptr;
        if (!connector)
            continue;
        connector->funcs->atomic_destroy_state(connector, e->state);
        e->ptr = nullptr;
        e->state = nullptr;
        e->old_state = nullptr;
        e->new_state = nullptr;
        // Gives back the reference taken in drm_atomic_fetch_connector_state. It comes last,
        // because the destroy hook above still uses the connector.
        drm_mode_object_unref(&connector->base);
    }
    for (int i = 0; i < config->num_crtc; i++) {
        drm_kms_crtc_entry* e = &state->crtcs[i];
        drm_kms_crtc* crtc = e->ptr;
        if (!crtc)
            continue;
        crtc->funcs->atomic_destroy_state(crtc, e->state);
        e->ptr = nullptr;
        e->state = nullptr;
        e->old_state = nullptr;
        e->new_state = nullptr;
        drop_commit(&e->commit);
    }
    for (int i = 0; i < config->num_total_plane; i++) {
        drm_kms_plane_entry* e = &state->planes[i];
        drm_kms_plane* plane = e->ptr;
        if (!plane)
            continue;
        plane->funcs->atomic_destroy_state(plane, e->state);
        memset(e, 0, sizeof(*e));
    }
    // No test for empty slots is needed: the count is raised only once an entry is filled in
    // completely.
    for (int i = 0; i < state->num_private_objs; i++) {
        drm_kms_private_obj_entry* e = &state->private_objs[i];
        e->ptr->funcs->atomic_destroy_state(e->ptr, e->state);
        memset(e, 0, sizeof(*e));
    }
    // The array stays allocated; the next fetch resizes it starting from a count of zero.
    state->num_private_objs = 0;
    drop_commit(&state->fake_commit);
}

void drm_atomic_state_empty(drm_kms_atomic_state* state)
{
    // A driver that adds data to the update can clear it in its own hook, which then replaces the
    // default clearing altogether.
    const drm_kms_config_funcs* funcs = state->dev->mode_config.funcs;
    if (funcs && funcs->atomic_state_clear)
        funcs->atomic_state_clear(state);
    else
        drm_atomic_state_clear_default(state);
}

void drm_atomic_state_destroy(drm_kms_atomic_state* state)
{
    // Saved first, as the state is gone by the time the device is released. The device reference
    // goes last because the clearing reads the device's mode configuration.
    drm_dev* dev = state->dev;
    const drm_kms_config_funcs* funcs = dev->mode_config.funcs;
    drm_atomic_state_empty(state);
    atomic_dbg("Freeing atomic state %p\n", static_cast<void*>(state));
    if (funcs && funcs->atomic_state_free) {
        funcs->atomic_state_free(state);
    } else {
        drm_atomic_state_release_arrays(state);
        kfree(state);
    }
    drm_device_unref(dev);
}

drm_kms_atomic_state* drm_atomic_state_get(drm_kms_atomic_state* state)
{
    ref_get(&state->ref);
    return state;
}

void drm_atomic_state_put(drm_kms_atomic_state* state)
{
    if (state && ref_put(&state->ref))
        drm_atomic_state_destroy(state);
}

drm_kms_crtc_commit* drm_crtc_commit_get(drm_kms_crtc_commit* commit)
{
    ref_get(&commit->ref);
    return commit;
}

void drm_crtc_commit_put(drm_kms_crtc_commit* commit)
{
    if (commit && ref_put(&commit->ref))
        drm_crtc_commit_free_ref(commit);
}

void drm_crtc_commit_free_ref(drm_kms_crtc_commit* commit) { kfree(commit); }

int drm_crtc_commit_wait_done(drm_kms_crtc_commit* commit)
{
    // A null commit means there is nothing to wait for.
    if (!commit)
        return 0;
    // Zero means the time ran out. Each of the two waits has its own limit, so the call can take
    // up to twice that long.
    if (!completion_wait_timeout(&commit->hw_done, atomic_commit_wait_ticks)) {
        drm_error_print("hw_done timed out\n");
        return -ETIMEDOUT;
    }
    if (!completion_wait_timeout(&commit->flip_done, atomic_commit_wait_ticks)) {
        drm_error_print("flip_done timed out\n");
        return -ETIMEDOUT;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Adding objects.

drm_kms_crtc_state* drm_atomic_fetch_crtc_state(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    // The locks are tracked in acquire_ctx, so the caller must set it before fetching anything.
    WARN_ON(!state->acquire_ctx);
    drm_kms_crtc_entry* e = &state->crtcs[drm_crtc_index(crtc)];
    // A second fetch returns the same copy, so edits from different callers add up and no lock is
    // taken again.
    if (e->state)
        return e->state;
    // Locked before the copy is made, so crtc->state cannot change under it while writers honour
    // the lock. The lock's error is passed on unchanged, so the caller can tell a need to back off
    // from a real failure.
    int ret = drm_modeset_take_lock(&crtc->mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_crtc_state>(ret);
    drm_kms_crtc_state* crtc_state = crtc->funcs->atomic_duplicate_state(crtc);
    if (!crtc_state)
        return ERR_PTR<drm_kms_crtc_state>(-ENOMEM);
    // The entry is filled only after the copy succeeded; a failed fetch leaves the slot empty for
    // another try.
    e->ptr = crtc;
    e->state = crtc_state;
    // The live state is kept beside the copy, so that checks can compare before and after.
    e->old_state = crtc->state;
    e->new_state = crtc_state;
    crtc_state->owner_state = state;
    atomic_dbg("Added [CRTC:%d:%s] %p state to %p\n", crtc->base.id, crtc->name, static_cast<void*>(crtc_state),
               static_cast<void*>(state));
    return crtc_state;
}

drm_kms_plane_state* drm_atomic_fetch_plane_state(drm_kms_atomic_state* state, drm_kms_plane* plane)
{
    WARN_ON(!state->acquire_ctx);
    // Atomic drivers keep the legacy pointers null.
    WARN_ON(plane->old_fb);
    WARN_ON(plane->crtc);
    WARN_ON(plane->fb);
    drm_kms_plane_entry* e = &state->planes[drm_plane_index(plane)];
    // As with CRTCs, a plane already in the update keeps its one copy.
    if (e->state)
        return e->state;
    int ret = drm_modeset_take_lock(&plane->mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_plane_state>(ret);
    drm_kms_plane_state* plane_state = plane->funcs->atomic_duplicate_state(plane);
    if (!plane_state)
        return ERR_PTR<drm_kms_plane_state>(-ENOMEM);
    e->ptr = plane;
    e->state = plane_state;
    e->old_state = plane->state;
    e->new_state = plane_state;
    plane_state->owner_state = state;
    atomic_dbg("Added [PLANE:%d:%s] %p state to %p\n", plane->base.id, plane->name,
               static_cast<void*>(plane_state), static_cast<void*>(state));
    // A plane in use brings its CRTC along, since changing the plane affects what that CRTC shows.
    // A plane without a CRTC adds nothing more.
    if (plane_state->crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, plane_state->crtc);
        // The plane's own entry stays in the update at this point. The caller should give up on
        // the update or clear it, not carry on with half of it.
        if (IS_ERR(crtc_state))
            return ERR_PTR<drm_kms_plane_state>(PTR_ERR(crtc_state));
    }
    return plane_state;
}

drm_kms_connector_state* drm_atomic_fetch_connector_state(drm_kms_atomic_state* state,
                                                          drm_kms_connector* connector)
{
    mode_config* config = &connector->dev->mode_config;
    WARN_ON(!state->acquire_ctx);
    // Connectors have no lock of their own here: one mutex covers the routing of them all, and it
    // is taken even when the connector is in the update already.
    int ret = drm_modeset_take_lock(&config->connection_mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_connector_state>(ret);

    int index = static_cast<int>(connector->index);
    if (index >= state->num_connector) {
        // Grows to the device's present connector count, or further if the index lies beyond it:
        // index 5 with 3 connectors gives 6 slots, with 8 connectors 8.
        int count = index + 1 > config->num_connector ? index + 1 : config->num_connector;
        void* grown = grow_array(state->connectors, static_cast<usize>(state->num_connector),
                                 static_cast<usize>(count), sizeof(drm_kms_connector_entry));
        if (!grown)
            return ERR_PTR<drm_kms_connector_state>(-ENOMEM);
        state->connectors = static_cast<drm_kms_connector_entry*>(grown);
        state->num_connector = count;
    }
    // Taken after the array may have moved; a pointer to an entry from before a growing fetch is
    // no longer good.
    drm_kms_connector_entry* e = &state->connectors[index];
    if (e->state)
        return e->state;

    drm_kms_connector_state* conn_state = connector->funcs->atomic_duplicate_state(connector);
    if (!conn_state)
        return ERR_PTR<drm_kms_connector_state>(-ENOMEM);
    // Keeps the connector alive as long as the update refers to it; the clearing drops this
    // reference.
    drm_mode_object_ref(&connector->base);
    e->ptr = connector;
    e->state = conn_state;
    e->old_state = connector->state;
    e->new_state = conn_state;
    conn_state->owner_state = state;
    atomic_dbg("Added [CONNECTOR:%d:%s] %p state to %p\n", connector->base.id, connector->name,
               static_cast<void*>(conn_state), static_cast<void*>(state));
    // A routed connector brings its CRTC into the update, just as a plane does.
    if (conn_state->crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, conn_state->crtc);
        if (IS_ERR(crtc_state))
            return ERR_PTR<drm_kms_connector_state>(PTR_ERR(crtc_state));
    }
    return conn_state;
}

drm_kms_private_state* drm_atomic_fetch_private_obj_state(drm_kms_atomic_state* state, drm_kms_private_obj* obj)
{
    // Private objects have no index, so they are found by a search over those already added.
    for (int i = 0; i < state->num_private_objs; i++)
        if (state->private_objs[i].ptr == obj)
            return state->private_objs[i].state;

    int ret = drm_modeset_take_lock(&obj->lock, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_private_state>(ret);
    usize num = static_cast<usize>(state->num_private_objs);
    // Grows by one entry per new object. The count is not changed yet, so if the copy below fails
    // the spare slot is simply reused by the next fetch.
    void* grown = grow_array(state->private_objs, num, num + 1, sizeof(drm_kms_private_obj_entry));
    if (!grown)
        return ERR_PTR<drm_kms_private_state>(-ENOMEM);
    state->private_objs = static_cast<drm_kms_private_obj_entry*>(grown);

    drm_kms_private_state* obj_state = obj->funcs->atomic_duplicate_state(obj);
    if (!obj_state)
        return ERR_PTR<drm_kms_private_state>(-ENOMEM);
    drm_kms_private_obj_entry* e = &state->private_objs[num];
    e->ptr = obj;
    e->state = obj_state;
    e->old_state = obj->state;
    e->new_state = obj_state;
    obj_state->owner_state = state;
    // Raised last: the searches and the clearing trust every entry below this count to be
    // complete.
    state->num_private_objs++;
    atomic_dbg("Added new private object %p state %p to %p\n", static_cast<void*>(obj), static_cast<void*>(obj_state),
               static_cast<void*>(state));
    return obj_state;
}

void drm_private_obj_setup(drm_dev* dev, drm_kms_private_obj* obj, drm_kms_private_state* state,
                           const drm_kms_private_state_funcs* funcs)
{
    // Wipes the whole object, so a caller must set its own fields in it after this call, not
    // before.
    memset(obj, 0, sizeof(*obj));
    drm_kms_lock_setup(&obj->lock);
    // The object takes over this first state; drm_private_obj_teardown destroys whichever state is
    // current by then.
    obj->state = state;
    obj->funcs = funcs;
    list_add_tail(&obj->head, &dev->mode_config.privobj_list);
}

void drm_private_obj_teardown(drm_kms_private_obj* obj)
{
    // Unlinked first, so that walks over the device's list no longer come across an object whose
    // state is going away.
    list_del(&obj->head);
    obj->funcs->atomic_destroy_state(obj, obj->state);
    // A lock still linked here would belong to an acquire context that is about to be left with a
    // dangling entry.
    WARN_ON(!list_empty(&obj->lock.head));
}

namespace {

const drm_kms_private_obj_entry* private_entry(const drm_kms_atomic_state* state, const drm_kms_private_obj* obj)
{
    for (int i = 0; i < state->num_private_objs; i++)
        if (state->private_objs[i].ptr == obj)
            return &state->private_objs[i];
    return nullptr;
}

// The member pointer picks the old or the new side, so one search serves both lookups. Empty slots
// are passed over, and the first connector routed to the encoder wins.
drm_kms_connector* connector_for_encoder(const drm_kms_atomic_state* state, const drm_kms_encoder* encoder,
                                         drm_kms_connector_state* drm_kms_connector_entry::*which)
{
    for (int i = 0; i < state->num_connector; i++) {
        const drm_kms_connector_entry* e = &state->connectors[i];
        if (e->ptr && e->*which && (e->*which)->routed_encoder == encoder)
            return e->ptr;
    }
    return nullptr;
}

}  // namespace

drm_kms_private_state* drm_atomic_get_old_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj)
{
    const drm_kms_private_obj_entry* e = private_entry(state, obj);
    return e ? e->old_state : nullptr;
}

drm_kms_private_state* drm_atomic_get_new_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj)
{
    const drm_kms_private_obj_entry* e = private_entry(state, obj);
    return e ? e->new_state : nullptr;
}

drm_kms_connector_state* drm_atomic_get_old_connector_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_connector* connector)
{
    // The array grows only when connectors are fetched, so it may be shorter than the index. An
    // index past its end and an empty slot both give null, meaning the connector is not in the
    // update.
    int index = static_cast<int>(connector->index);
    return index < state->num_connector ? state->connectors[index].old_state : nullptr;
}

drm_kms_connector_state* drm_atomic_get_new_connector_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_connector* connector)
{
    // Bounded in the same way as the old-state lookup.
    int index = static_cast<int>(connector->index);
    return index < state->num_connector ? state->connectors[index].new_state : nullptr;
}

drm_kms_connector* drm_atomic_get_old_connector_for_encoder(const drm_kms_atomic_state* state,
                                                            const drm_kms_encoder* encoder)
{
    return connector_for_encoder(state, encoder, &drm_kms_connector_entry::old_state);
}

drm_kms_connector* drm_atomic_get_new_connector_for_encoder(const drm_kms_atomic_state* state,
                                                            const drm_kms_encoder* encoder)
{
    return connector_for_encoder(state, encoder, &drm_kms_connector_entry::new_state);
}

int drm_atomic_add_encoder_bridge_states(drm_kms_atomic_state* state, drm_kms_encoder* encoder)
{
    if (!encoder)
        return 0;
    atomic_dbg("Adding all bridges for [encoder:%d:%s] to %p\n", encoder->base.id, encoder->name,
               static_cast<void*>(state));
    for (drm_kms_bridge* bridge : drm_list_entries(&encoder->bridge_chain, &drm_kms_bridge::chain_node)) {
        // A bridge without this hook keeps no atomic state, so there is nothing to add for it.
        if (!bridge->funcs->atomic_duplicate_state)
            continue;
        // Bridges are tracked as private objects through their base, which gives them locking,
        // copying and clearing for free. Those already in the update are not copied again.
        drm_kms_private_state* bridge_state = drm_atomic_fetch_private_obj_state(state, &bridge->base);
        if (IS_ERR(bridge_state))
            return static_cast<int>(PTR_ERR(bridge_state));
    }
    return 0;
}

int drm_atomic_add_crtc_connectors(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    mode_config* config = &state->dev->mode_config;
    // Fetched first, because the connector mask of this state selects the connectors below.
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state))
        return static_cast<int>(PTR_ERR(crtc_state));
    // Held before the walk, so that the routing cannot change while the mask is matched against
    // the connectors.
    int ret = drm_modeset_take_lock(&config->connection_mutex, state->acquire_ctx);
    if (ret)
        return ret;
    atomic_dbg("Adding all current connectors for [CRTC:%d:%s] to %p\n", crtc->base.id, crtc->name,
               static_cast<void*>(state));

    drm_connector_iter iter;
    drm_connector_iter_start(state->dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        // The mask is that of the new state: a connector already unlinked in this update is not
        // picked up through it.
        if (!(crtc_state->connector_mask & drm_connector_mask(connector)))
            continue;
        drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, connector);
        if (IS_ERR(conn_state)) {
            ret = static_cast<int>(PTR_ERR(conn_state));
            // Leaves the loop rather than the function, because the iterator must be finished on
            // the error path too.
            break;
        }
    }
    drm_connector_iter_finish(&iter);
    return ret;
}

int drm_atomic_add_crtc_planes(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    // The old state holds the mask of planes that were on the CRTC before this update, which are
    // the ones to bring in.
    const drm_kms_crtc_state* old_crtc_state = drm_atomic_get_old_crtc_state(state, crtc);
    // The old state is there only once the CRTC is in the update.
    if (WARN_ON(!drm_atomic_get_new_crtc_state(state, crtc)) || !old_crtc_state)
        return -EINVAL;
    atomic_dbg("Adding all current planes for [CRTC:%d:%s] to %p\n", crtc->base.id, crtc->name,
               static_cast<void*>(state));
    for (drm_kms_plane* plane : drm_list_entries(&state->dev->mode_config.plane_list, &drm_kms_plane::head)) {
        if (!(old_crtc_state->plane_mask & drm_plane_mask(plane)))
            continue;
        // The plane's CRTC is in the update already, so the nested fetch just finds it there.
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return static_cast<int>(PTR_ERR(plane_state));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The core check.

namespace {

// The integer part and the fraction in millionths of a 16.16 value.
inline u32 fixed_int(u32 v) { return v >> 16; }
// Scales by 1000000/65536, reduced to 15625/1024 so the product fits 32 bits: 0x8000 gives
// 512000000 >> 10 = 500000, and the largest fraction 0xffff gives 999984.
inline u32 fixed_frac(u32 v) { return ((v & 0xffff) * 15625) >> 10; }

// Damage clips are in whole framebuffer pixels, with x2 and y2 exclusive. On a 1920x1080 buffer
// the clip 0,0 to 1920,1080 passes, while 0,0 to 1921,1080 and any empty clip are refused.
int plane_check_damage(const drm_kms_plane* plane, const drm_kms_plane_state* new_state)
{
    u32 count = drm_plane_damage_clip_count(new_state);
    const drm_mode_rect* clips = drm_plane_damage_clips_raw(new_state);
    const drm_kms_framebuffer* fb = new_state->fb;
    for (u32 i = 0; i < count; i++) {
        const drm_mode_rect& r = clips[i];
        if (r.x1 >= r.x2 || r.y1 >= r.y2 || r.x1 < 0 || r.y1 < 0 || static_cast<s64>(r.x2) > fb->width ||
            static_cast<s64>(r.y2) > fb->height) {
            atomic_dbg("[PLANE:%d:%s] invalid damage clip %d %d %d %d\n", plane->base.id, plane->name, r.x1, r.y1,
                       r.x2, r.y2);
            return -EINVAL;
        }
    }
    return 0;
}

int plane_check(const drm_kms_plane_state* old_state, const drm_kms_plane_state* new_state)
{
    drm_kms_plane* plane = new_state->plane;
    drm_kms_crtc* crtc = new_state->crtc;
    const drm_kms_framebuffer* fb = new_state->fb;

    // CRTC and framebuffer come as a pair: a plane has both or neither.
    if (crtc && !fb) {
        atomic_dbg("[PLANE:%d:%s] CRTC set but no FB\n", plane->base.id, plane->name);
        return -EINVAL;
    }
    if (fb && !crtc) {
        atomic_dbg("[PLANE:%d:%s] FB set but no CRTC\n", plane->base.id, plane->name);
        return -EINVAL;
    }
    // Past the two tests above the framebuffer is null as well: the plane is off, and the rest
    // does not apply to it.
    if (!crtc)
        return 0;

    // Each CRTC has one bit in the mask, and the hardware may let a plane feed only some of them.
    if (!(plane->possible_crtcs & drm_crtc_mask(crtc))) {
        atomic_dbg("Invalid [CRTC:%d:%s] for [PLANE:%d:%s]\n", crtc->base.id, crtc->name, plane->base.id,
                   plane->name);
        return -EINVAL;
    }
    // Format and modifier are judged together, as a plane may take a format in one memory layout
    // but not in another.
    int ret = drm_plane_check_format(plane, fb->format->fourcc, fb->modifier);
    if (ret) {
        atomic_dbg("[PLANE:%d:%s] invalid pixel format %p4cc, modifier 0x%llx\n", plane->base.id, plane->name,
                   &fb->format->fourcc, static_cast<unsigned long long>(fb->modifier));
        return ret;
    }

    // The rectangle must stay inside the signed 32-bit range.
    if (new_state->crtc_w > atomic_s32_max || new_state->crtc_x > atomic_s32_max - static_cast<s64>(new_state->crtc_w) ||
        new_state->crtc_h > atomic_s32_max || new_state->crtc_y > atomic_s32_max - static_cast<s64>(new_state->crtc_h)) {
        atomic_dbg("[PLANE:%d:%s] invalid CRTC coordinates %ux%u+%d+%d\n", plane->base.id, plane->name,
                   new_state->crtc_w, new_state->crtc_h, new_state->crtc_x, new_state->crtc_y);
        return -ERANGE;
    }

    // Source coordinates are 16.16, so the buffer size is shifted to match, in 64 bits so that
    // large widths do not overflow. The width is tested before it is subtracted, which keeps the
    // difference from wrapping: a 1920 wide buffer with a 1280 wide source allows x up to 640.
    u64 fb_width = static_cast<u64>(fb->width) << 16;
    u64 fb_height = static_cast<u64>(fb->height) << 16;
    if (new_state->src_w > fb_width || new_state->src_x > fb_width - new_state->src_w ||
        new_state->src_h > fb_height || new_state->src_y > fb_height - new_state->src_h) {
        atomic_dbg("[PLANE:%d:%s] invalid source coordinates %u.%06ux%u.%06u+%u.%06u+%u.%06u (fb %ux%u)\n",
                   plane->base.id, plane->name, fixed_int(new_state->src_w), fixed_frac(new_state->src_w),
                   fixed_int(new_state->src_h), fixed_frac(new_state->src_h), fixed_int(new_state->src_x),
                   fixed_frac(new_state->src_x), fixed_int(new_state->src_y), fixed_frac(new_state->src_y),
                   fb->width, fb->height);
        return -ENOSPC;
    }

    ret = plane_check_damage(plane, new_state);
    if (ret)
        return ret;

    // A plane cannot jump from one CRTC to another in one update: it has to be turned off in
    // between. Turning it on from off, or leaving it where it is, passes.
    if (old_state && old_state->crtc && old_state->crtc != crtc) {
        atomic_dbg("[PLANE:%d:%s] switching CRTC directly\n", plane->base.id, plane->name);
        return -EINVAL;
    }
    return 0;
}

int crtc_check(const drm_kms_crtc_state* old_state, const drm_kms_crtc_state* new_state)
{
    drm_kms_crtc* crtc = new_state->crtc;
    // Enabled means the CRTC is configured and active that it runs, so it can be enabled but not
    // active, not the other way round.
    if (new_state->active && !new_state->enable) {
        atomic_dbg("[CRTC:%d:%s] active without enabled\n", crtc->base.id, crtc->name);
        return -EINVAL;
    }
    // For atomic drivers the enable flag and the mode blob must agree, so neither is set without
    // the other. Other drivers may not keep a blob, so they are not held to this.
    if (drm_core_check_feature(crtc->dev, DRIVER_ATOMIC)) {
        if (WARN_ON(new_state->enable && !new_state->mode_id_blob)) {
            atomic_dbg("[CRTC:%d:%s] enabled without mode blob\n", crtc->base.id, crtc->name);
            return -EINVAL;
        }
        if (WARN_ON(!new_state->enable && new_state->mode_id_blob)) {
            atomic_dbg("[CRTC:%d:%s] disabled with mode blob\n", crtc->base.id, crtc->name);
            return -EINVAL;
        }
    }
    // An event needs a CRTC that runs before or after the update. Turning one off may still ask
    // for an event; one that is off on both sides would have nothing to send it.
    if (new_state->pending_vblank_event && !new_state->active && !(old_state && old_state->active)) {
        atomic_dbg("[CRTC:%d:%s] requesting event but off\n", crtc->base.id, crtc->name);
        return -EINVAL;
    }
    return 0;
}

int connector_check(const drm_kms_atomic_state* state, drm_kms_connector* connector,
                    drm_kms_connector_state* conn_state)
{
    u32 bpc = connector->display_info.bits_per_colour;
    // A display that reports no depth counts as 8 bits. The user's limit can only lower the
    // result: a 10-bit display with a request of 8 gives 8, with a request of 12 it stays at 10.
    conn_state->max_bpc = static_cast<u8>(bpc ? bpc : 8);
    if (connector->max_bpc_property && conn_state->max_requested_bpc < conn_state->max_bpc)
        conn_state->max_bpc = conn_state->max_requested_bpc;

    drm_kms_writeback_job* job = conn_state->wb_job;
    // The remaining rules concern only writeback connectors that carry a job.
    if (connector->connector_type != DRM_MODE_CONNECTOR_WRITEBACK || !job)
        return 0;
    if (job->fb && !conn_state->crtc) {
        atomic_dbg("[CONNECTOR:%d:%s] framebuffer without CRTC\n", connector->base.id, connector->name);
        return -EINVAL;
    }
    // Only a CRTC state within this update counts. If the CRTC is not part of it, this is null and
    // a job with a framebuffer is refused below.
    const drm_kms_crtc_state* crtc_state =
        conn_state->crtc ? drm_atomic_get_new_crtc_state(state, conn_state->crtc) : nullptr;
    if (job->fb && !(crtc_state && crtc_state->active)) {
        // The CRTC can be read for the message, since a framebuffer without one has been turned
        // away above.
        atomic_dbg("[CONNECTOR:%d:%s] has framebuffer, but [CRTC:%d] is off\n", connector->base.id,
                   connector->name, conn_state->crtc->base.id);
        return -EINVAL;
    }
    // The out-fence tells when the framebuffer has been written, so without a framebuffer there is
    // nothing it could wait for.
    if (!job->fb && job->out_fence) {
        atomic_dbg("[CONNECTOR:%d:%s] requesting out-fence without framebuffer\n", connector->base.id,
                   connector->name);
        return -EINVAL;
    }
    if (!job->fb) {
        // A job with nothing to do is dropped.
        drm_writeback_job_release(job);
        // Cleared so that destroying the connector state later does not find the released job.
        conn_state->wb_job = nullptr;
    }
    return 0;
}

// Collects one bit per enabled CRTC in the update, judged by the new state. CRTCs outside the
// update do not count, even if they are running.
u32 enabled_crtc_mask(const drm_kms_atomic_state* state)
{
    u32 mask = 0;
    for (int i = 0; i < state->dev->mode_config.num_crtc; i++) {
        const drm_kms_crtc_entry* e = &state->crtcs[i];
        if (e->ptr && e->new_state->enable)
            mask |= drm_crtc_mask(e->ptr);
    }
    return mask;
}

}  // namespace

int drm_atomic_state_check(drm_kms_atomic_state* state)
{
    drm_dev* dev = state->dev;
    mode_config* config = &dev->mode_config;
    atomic_dbg("checking %p\n", static_cast<void*>(state));
    // Taken before the driver's check, to be compared with the mask afterwards.
    u32 requested_crtc = enabled_crtc_mask(state);

    for (int i = 0; i < config->num_total_plane; i++) {
        const drm_kms_plane_entry* e = &state->planes[i];
        if (!e->ptr)
            continue;
        // The first failure ends the whole check. Nothing has been applied at that stage, so the
        // caller can drop the update or clear it.
        int ret = plane_check(e->old_state, e->new_state);
        if (ret) {
            atomic_dbg("[PLANE:%d:%s] atomic core check failed\n", e->ptr->base.id, e->ptr->name);
            return ret;
        }
    }
    for (int i = 0; i < config->num_crtc; i++) {
        const drm_kms_crtc_entry* e = &state->crtcs[i];
        if (!e->ptr)
            continue;
        int ret = crtc_check(e->old_state, e->new_state);
        if (ret) {
            atomic_dbg("[CRTC:%d:%s] atomic core check failed\n", e->ptr->base.id, e->ptr->name);
            return ret;
        }
    }
    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_entry* e = &state->connectors[i];
        if (!e->ptr)
            continue;
        // Unlike the two loops above, this one also changes the new state: it settles max_bpc and
        // discards empty writeback jobs.
        int ret = connector_check(state, e->ptr, e->new_state);
        if (ret) {
            atomic_dbg("[CONNECTOR:%d:%s] atomic core check failed\n", e->ptr->base.id, e->ptr->name);
            return ret;
        }
    }

    // The driver comes after the core rules, so its hook can count on them, for example on a plane
    // having both a CRTC and a framebuffer or neither.
    if (config->funcs && config->funcs->atomic_check) {
        int ret = config->funcs->atomic_check(dev, state);
        if (ret) {
            atomic_dbg("atomic driver check for %p failed: %d\n", static_cast<void*>(state), ret);
            return ret;
        }
    }

    // Tested after the driver's check, because the driver may itself mark a CRTC as changed in a
    // way that needs a full mode set.
    if (!(state->flags & DRM_ATOMIC_MODESET_ALLOWED)) {
        for (int i = 0; i < config->num_crtc; i++) {
            const drm_kms_crtc_entry* e = &state->crtcs[i];
            if (e->ptr && drm_crtc_state_needs_modeset(e->new_state)) {
                atomic_dbg("[CRTC:%d:%s] requires full modeset\n", e->ptr->base.id, e->ptr->name);
                return -EINVAL;
            }
        }
    }

    // A driver may pull more CRTCs into the update; allowed, but noted.
    u32 affected_crtc = enabled_crtc_mask(state);
    if (affected_crtc != requested_crtc) {
        atomic_dbg("driver added CRTC to commit: requested 0x%x, affected 0x%0x\n", requested_crtc, affected_crtc);
        WARN(!(state->flags & DRM_ATOMIC_MODESET_ALLOWED), "adding CRTC not allowed without modesets: requested 0x%x, affected 0x%0x\n",
             requested_crtc, affected_crtc);
    }
    return 0;
}

namespace {

int commit_with(drm_kms_atomic_state* state, bool nonblock)
{
    // A failed check ends here and the driver's commit is not called. Its error is returned as it
    // is, including one that asks the caller to back off from its locks.
    int ret = drm_atomic_state_check(state);
    if (ret)
        return ret;
    if (nonblock)
        atomic_dbg("committing %p nonblocking\n", static_cast<void*>(state));
    else
        atomic_dbg("committing %p\n", static_cast<void*>(state));
    // There is no default for this hook: a driver whose updates are committed here must supply it.
    return state->dev->mode_config.funcs->atomic_commit(state->dev, state, nonblock);
}

}  // namespace

int drm_atomic_commit_blocking(drm_kms_atomic_state* state) { return commit_with(state, false); }

int drm_atomic_commit_nonblocking(drm_kms_atomic_state* state) { return commit_with(state, true); }

// ---------------------------------------------------------------------------
// Convenience edits.

int drm_atomic_plane_state_disable(drm_kms_plane_state* plane_state)
{
    // Unlinking comes first because it is the only step that can fail; on an error the framebuffer
    // and the rectangles are still as they were. With both CRTC and framebuffer gone the plane
    // passes plane_check as switched off.
    int ret = drm_atomic_plane_state_link_crtc(plane_state, nullptr);
    if (ret)
        return ret;
    drm_atomic_plane_state_set_fb(plane_state, nullptr);
    plane_state->crtc_x = 0;
    plane_state->crtc_y = 0;
    plane_state->crtc_w = 0;
    plane_state->crtc_h = 0;
    plane_state->src_x = 0;
    plane_state->src_y = 0;
    plane_state->src_h = 0;
    plane_state->src_w = 0;
    return 0;
}

namespace {

// The routing part of a legacy set: the CRTC's current connectors are
// unlinked (their links retrained), then the set's connectors linked.
int set_config_route(drm_kms_mode_set* set, drm_kms_atomic_state* state)
{
    drm_kms_crtc* crtc = set->crtc;
    int ret = drm_modeset_take_lock(&state->dev->mode_config.connection_mutex, state->acquire_ctx);
    if (ret)
        return ret;
    // Brings in the connectors now on this CRTC, including those the set does not name, so that
    // they can be unlinked.
    ret = drm_atomic_add_crtc_connectors(state, crtc);
    if (ret)
        return ret;
    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_state* conn_state = state->connectors[i].new_state;
        // The pointer is tested first: in an empty slot conn_state is null and must not be read.
        // Connectors on other CRTCs are left alone.
        if (!state->connectors[i].ptr || conn_state->crtc != crtc)
            continue;
        ret = drm_atomic_connector_state_link_crtc(conn_state, nullptr);
        if (ret)
            return ret;
        // A legacy mode set always retrains the link.
        conn_state->link_health = DRM_MODE_LINK_STATUS_GOOD;
    }
    for (usize i = 0; i < set->num_connectors; i++) {
        // A connector coming from another CRTC brings that CRTC into the update. If it was the
        // last one there, the caller finds that CRTC without connectors and switches it off.
        drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, set->connectors[i]);
        if (IS_ERR(conn_state))
            return static_cast<int>(PTR_ERR(conn_state));
        ret = drm_atomic_connector_state_link_crtc(conn_state, crtc);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace

int drm_atomic_state_apply_set_config(drm_kms_mode_set* set, drm_kms_atomic_state* state)
{
    drm_kms_crtc* crtc = set->crtc;
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state))
        return static_cast<int>(PTR_ERR(crtc_state));
    // A legacy set drives the CRTC through its primary plane, so that plane must be in the update
    // whether the CRTC goes on or off.
    drm_kms_plane_state* primary_state = drm_atomic_fetch_plane_state(state, crtc->primary);
    if (IS_ERR(primary_state))
        return static_cast<int>(PTR_ERR(primary_state));

    int ret;
    // No mode means switch off; a framebuffer or connectors in such a set are a caller's mistake
    // and only warned about.
    if (!set->mode) {
        WARN_ON(set->fb);
        WARN_ON(set->num_connectors);
        ret = drm_atomic_set_mode_for_crtc(crtc_state, nullptr);
        if (ret)
            return ret;
        crtc_state->active = false;
        // The plane loses its CRTC and its framebuffer together, as plane_check demands.
        ret = drm_atomic_plane_state_link_crtc(primary_state, nullptr);
        if (ret)
            return ret;
        drm_atomic_plane_state_set_fb(primary_state, nullptr);
    } else {
        WARN_ON(!set->fb);
        WARN_ON(!set->num_connectors);
        ret = drm_atomic_set_mode_for_crtc(crtc_state, set->mode);
        if (ret)
            return ret;
        crtc_state->active = true;
        ret = drm_atomic_plane_state_link_crtc(primary_state, crtc);
        if (ret)
            return ret;
        int hdisplay;
        int vdisplay;
        // The plane covers the whole active area of the mode at its natural size, with no scaling.
        drm_mode_active_size(set->mode, &hdisplay, &vdisplay);
        drm_atomic_plane_state_set_fb(primary_state, set->fb);
        primary_state->crtc_x = 0;
        primary_state->crtc_y = 0;
        primary_state->crtc_w = static_cast<u32>(hdisplay);
        primary_state->crtc_h = static_cast<u32>(vdisplay);
        // The panning offset is in whole pixels and becomes 16.16: x = 100 gives 6553600.
        primary_state->src_x = set->x << 16;
        primary_state->src_y = set->y << 16;
        // The source rectangle is measured in the unrotated framebuffer, so a quarter turn swaps
        // its sides: a 1920x1080 mode reads 1080 wide and 1920 high.
        if (primary_state->rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
            primary_state->src_w = static_cast<u32>(vdisplay) << 16;
            primary_state->src_h = static_cast<u32>(hdisplay) << 16;
        } else {
            primary_state->src_w = static_cast<u32>(hdisplay) << 16;
            primary_state->src_h = static_cast<u32>(vdisplay) << 16;
        }
    }

    // Also needed when switching off: the set then names no connectors, and the current ones just
    // get unlinked.
    ret = set_config_route(set, state);
    if (ret)
        return ret;

    // A CRTC left without connectors goes off.
    for (int i = 0; i < state->dev->mode_config.num_crtc; i++) {
        drm_kms_crtc_entry* e = &state->crtcs[i];
        // The CRTC of the set itself is skipped, since its mode was decided above. For the others
        // only those in the update are looked at, which includes each one that has just lost a
        // connector.
        if (!e->ptr || e->ptr == crtc || e->new_state->connector_mask)
            continue;
        ret = drm_atomic_set_mode_for_crtc(e->new_state, nullptr);
        if (ret)
            return ret;
        // Cleared along with the mode, because crtc_check refuses a CRTC that is active without
        // being enabled.
        e->new_state->active = false;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Printing.

void drm_crtc_state_print(drm_print_sink* p, const drm_kms_crtc_state* state)
{
    drm_kms_crtc* crtc = state->crtc;
    const drm_kms_mode* mode = &state->mode;
    drm_printer_printf(p, "crtc[%u]: %s\n", crtc->base.id, crtc->name);
    drm_printer_printf(p, "\tenable=%d\n", state->enable);
    drm_printer_printf(p, "\tactive=%d\n", state->active);
    drm_printer_printf(p, "\tself_refresh_active=%d\n", state->self_refresh_active);
    // The change flags share one word; comparing with zero prints each as 0 or 1 rather than as
    // its bit value.
    drm_printer_printf(p, "\tplanes_changed=%d\n", (state->changed & DRM_CRTC_PLANES_CHANGED) != 0);
    drm_printer_printf(p, "\tmode_changed=%d\n", (state->changed & DRM_CRTC_MODE_CHANGED) != 0);
    drm_printer_printf(p, "\tactive_changed=%d\n", (state->changed & DRM_CRTC_ACTIVE_CHANGED) != 0);
    drm_printer_printf(p, "\tconnectors_changed=%d\n", (state->changed & DRM_CRTC_CONNECTORS_CHANGED) != 0);
    drm_printer_printf(p, "\tcolor_mgmt_changed=%d\n", (state->changed & DRM_CRTC_COLOR_MGMT_CHANGED) != 0);
    drm_printer_printf(p, "\tplane_mask=%x\n", state->plane_mask);
    drm_printer_printf(p, "\tconnector_mask=%x\n", state->connector_mask);
    drm_printer_printf(p, "\tencoder_mask=%x\n", state->encoder_mask);
    drm_printer_printf(p, "\tmode: \"%s\": %d %d %d %d %d %d %d %d %d %d 0x%x 0x%x\n", mode->name,
                       drm_mode_refresh_hz(mode), mode->clock, mode->hdisplay, mode->hsync_start, mode->hsync_end,
                       mode->htotal, mode->vdisplay, mode->vsync_start, mode->vsync_end, mode->vtotal, mode->type,
                       mode->flags);
    // Drivers that extend the state add their own lines after the common ones.
    if (crtc->funcs->atomic_print_state)
        crtc->funcs->atomic_print_state(p, state);
}

void drm_plane_state_print(drm_print_sink* p, const drm_kms_plane_state* state)
{
    drm_kms_plane* plane = state->plane;
    const drm_kms_framebuffer* fb = state->fb;
    drm_printer_printf(p, "plane[%u]: %s\n", plane->base.id, plane->name);
    drm_printer_printf(p, "\tcrtc=%s\n", state->crtc ? state->crtc->name : "(null)");
    drm_printer_printf(p, "\tfb=%u\n", fb ? fb->base.id : 0);
    // An idle plane has no framebuffer: it prints id 0 and skips the description.
    if (fb)
        drm_framebuffer_describe(p, 2, fb);
    drm_printer_printf(p, "\tcrtc-pos=%dx%d%+d%+d\n", state->crtc_w, state->crtc_h, state->crtc_x, state->crtc_y);
    // The 16.16 values are printed as decimals: 0x18000 appears as 1.500000.
    drm_printer_printf(p, "\tsrc-pos=%d.%06ux%d.%06u%+d.%06u%+d.%06u\n", fixed_int(state->src_w),
                       fixed_frac(state->src_w), fixed_int(state->src_h), fixed_frac(state->src_h),
                       fixed_int(state->src_x), fixed_frac(state->src_x), fixed_int(state->src_y),
                       fixed_frac(state->src_y));
    drm_printer_printf(p, "\trotation=%x\n", state->rotation);
    drm_printer_printf(p, "\tnormalized-zpos=%x\n", state->zpos_normalized);
    drm_printer_printf(p, "\tcolor-encoding=%s\n", drm_color_encoding_name(state->yuv_encoding));
    drm_printer_printf(p, "\tcolor-range=%s\n", drm_color_range_name(state->yuv_range));
    if (plane->funcs->atomic_print_state)
        plane->funcs->atomic_print_state(p, state);
}

void drm_connector_state_print(drm_print_sink* p, const drm_kms_connector_state* state)
{
    drm_kms_connector* connector = state->connector;
    drm_printer_printf(p, "connector[%u]: %s\n", connector->base.id, connector->name);
    drm_printer_printf(p, "\tcrtc=%s\n", state->crtc ? state->crtc->name : "(null)");
    drm_printer_printf(p, "\tself_refresh_aware=%d\n", state->self_refresh_aware);
    drm_printer_printf(p, "\tmax_requested_bpc=%d\n", state->max_requested_bpc);
    // The job and its framebuffer are both optional, so each is tested before the id is read.
    if (connector->connector_type == DRM_MODE_CONNECTOR_WRITEBACK && state->wb_job && state->wb_job->fb)
        drm_printer_printf(p, "\tfb=%d\n", state->wb_job->fb->base.id);
    if (connector->funcs->atomic_print_state)
        connector->funcs->atomic_print_state(p, state);
}

// Prints the proposed states of an update, not what the hardware shows now. Objects outside the
// update are left out; drm_kms_state_dump prints the current states instead.
void drm_atomic_state_print_new(const drm_kms_atomic_state* state, drm_print_sink* p)
{
    if (!p) {
        drm_error_print("invalid drm printer\n");
        return;
    }
    mode_config* config = &state->dev->mode_config;
    atomic_dbg("checking %p\n", static_cast<const void*>(state));
    for (int i = 0; i < config->num_total_plane; i++)
        if (state->planes[i].ptr)
            drm_plane_state_print(p, state->planes[i].new_state);
    for (int i = 0; i < config->num_crtc; i++)
        if (state->crtcs[i].ptr)
            drm_crtc_state_print(p, state->crtcs[i].new_state);
    for (int i = 0; i < state->num_connector; i++)
        if (state->connectors[i].ptr)
            drm_connector_state_print(p, state->connectors[i].new_state);
}

// Prints the current state of each object of the device, apart from any pending update. It takes
// no modeset locks itself, so a caller who needs a consistent picture must hold them. Objects that
// have no state yet are skipped.
void drm_kms_state_dump(drm_dev* dev, drm_print_sink* p)
{
    mode_config* config = &dev->mode_config;
    // Without atomic mode setting the objects' state pointers are not the record of what is set,
    // so there is nothing to print.
    if (!drm_drv_uses_atomic_modeset(dev))
        return;
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head))
        if (plane->state)
            drm_plane_state_print(p, plane->state);
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        if (crtc->state)
            drm_crtc_state_print(p, crtc->state);
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        if (connector->state)
            drm_connector_state_print(p, connector->state);
    drm_connector_iter_finish(&iter);
}

}  // namespace vmod
