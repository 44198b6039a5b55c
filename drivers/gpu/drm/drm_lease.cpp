// Leases of CRTCs, connectors and planes: the access checks mode setting
// asks, revocation, destruction and the four lease requests.
#include <drm/drm_lease.h>

#include <drm/drm_auth.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_sysfs.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

namespace vmod {

// Stored under each leased id in a lease map. A lookup there tests for non-null, so this
// variable's address alone says "held" and its contents do not matter. The alignment keeps the two
// low bits of that address clear.
char drm_lease_object_marker alignas(4);

namespace {

constexpr const char* lease_warn_label = "drm_lease";
constexpr int warn_line_lessees_left = 276;

// The two flag bits a create request may carry; any other bit is refused with -EINVAL. Both are
// passed on when the descriptor is reserved and when the lessee's file is created.
constexpr u32 lease_flag_cloexec = 0x80000;
constexpr u32 lease_flag_nonblock = 0x800;

// One mutex per device covers the lease maps, the lessee lists, the lessee ids and the object
// table together, so a check and the change that depends on it can share one critical section.
mutex* lease_lock(drm_dev* dev) { return &dev->mode_config.idr_mutex; }

// Searches from id 0 upward, so no entry found means no entry at all.
bool map_empty(const idr_map* map)
{
    u32 id = 0;
    return idr_next_entry_ul(map, &id) == nullptr;
}

// The lessee's lessor is the master the check is made against; a root
// master (or none) holds everything.
bool held_by(drm_master_state* master, u32 id)
{
    // The test is on lessor, not on the map being empty: a lessee whose leases were revoked still
    // has a lessor and so is refused every object, rather than being treated as a root.
    if (!master || !master->lessor)
        return true;
    return idr_lookup(&master->leases, id) != nullptr;
}

// Whether another lessee of lessor already holds id.
bool held_by_sibling(drm_master_state* lessor, u32 id)
{
    // Goes through the direct lessees of lessor and does not descend further. The caller must hold
    // the lease mutex, as both the list and the maps can change.
    for (list_head* l = lessor->lessees.next; l != &lessor->lessees; l = l->next) {
        drm_master_state* lessee = container_of(l, &drm_master_state::lessee_list);
        if (idr_lookup(&lessee->leases, id))
            return true;
    }
    return false;
}

// The next master after m in a pre-order walk of top's tree, or null.
drm_master_state* next_in_tree(drm_master_state* m, drm_master_state* top)
{
    // Children come first, then the next sibling, then the nearest ancestor's next sibling. If top
    // has lessees A and B, and A has A1, the order is top, A, A1, B. From A1, the end of A's list,
    // the loop climbs to A and finds B.
    if (!list_empty(&m->lessees))
        return container_of(m->lessees.next, &drm_master_state::lessee_list);
    // Stopping at top keeps the walk from running into top's own siblings, and from following the
    // null lessor of a root.
    while (m != top) {
        drm_master_state* lessor = m->lessor;
        if (m->lessee_list.next != &lessor->lessees)
            return container_of(m->lessee_list.next, &drm_master_state::lessee_list);
        m = lessor;
    }
    return nullptr;
}

// The ids the caller offers, as mode objects of its file, in a local map.
int lease_fill_map(drm_dev* dev, drm_file_priv* file, const u32* ids, u32 count, idr_map* leases)
{
    // Returns 0 or a negative errno. On failure the map may already hold some ids, so the caller
    // tears it down in either case.
    auto** objects = static_cast<drm_kms_object**>(kzalloc(count * sizeof(drm_kms_object*), ALLOC_KERNEL));
    if (!objects)
        return -ENOMEM;
    int ret = 0;
    u32 looked_up = 0;
    bool has_crtc = false;
    bool has_connector = false;
    bool has_plane = false;
    for (; looked_up < count; looked_up++) {
        drm_kms_object* obj = drm_mode_object_lookup(dev, file, ids[looked_up], 0);
        if (!obj) {
            ret = -ENOENT;
            goto out;
        }
        objects[looked_up] = obj;
        if (!drm_mode_object_type_leasable(obj->type)) {
            drm_debug_print(DRM_DBG_CAT_KMS, "invalid object for lease\n");
            // The lookup took a reference on this object too, so it is counted before leaving;
            // otherwise the loop at out would stop one short and leak it.
            looked_up++;
            ret = -EINVAL;
            goto out;
        }
        has_crtc |= obj->type == DRM_MODE_OBJECT_CRTC;
        has_connector |= obj->type == DRM_MODE_OBJECT_CONNECTOR;
        has_plane |= obj->type == DRM_MODE_OBJECT_PLANE;
    }

    // A lease needs at least one CRTC and one connector. A plane is demanded just from files that
    // see universal planes; for the others the planes are added from the CRTC below.
    if (!has_crtc || !has_connector || (file->universal_planes && !has_plane)) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "lease validation failed\n");
        ret = -EINVAL;
        goto out;
    }

    for (u32 i = 0; i < count; i++) {
        drm_kms_object* obj = objects[i];
        drm_debug_print(DRM_DBG_CAT_LEASE, "Adding object %d to lease\n", obj->id);
        // The range holds a single slot, so the map key equals the object id: id 42 asks for 42 up
        // to but excluding 43. An id offered twice finds its slot taken and fails the whole
        // request.
        ret = idr_alloc_in_range(leases, &drm_lease_object_marker, static_cast<int>(obj->id),
                                 static_cast<int>(obj->id) + 1, ALLOC_KERNEL);
        if (ret < 0) {
            drm_debug_print(DRM_DBG_CAT_LEASE, "Object %d cannot be inserted into leases (%d)\n", obj->id, ret);
            goto out;
        }
        // On success ret is the allocated id, which callers would read as a failure since they
        // test for non-zero.
        ret = 0;
        if (obj->type != DRM_MODE_OBJECT_CRTC || file->universal_planes)
            continue;
        // Without universal planes a CRTC brings the planes it scans out.
        drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
        u32 plane_id = crtc->primary->base.id;
        ret = idr_alloc_in_range(leases, &drm_lease_object_marker, static_cast<int>(plane_id),
                                 static_cast<int>(plane_id) + 1, ALLOC_KERNEL);
        if (ret < 0) {
            drm_debug_print(DRM_DBG_CAT_LEASE, "Object primary plane %d cannot be inserted into leases (%d)\n",
                            obj->id, ret);
            goto out;
        }
        ret = 0;
        if (crtc->cursor) {
            plane_id = crtc->cursor->base.id;
            ret = idr_alloc_in_range(leases, &drm_lease_object_marker, static_cast<int>(plane_id),
                                     static_cast<int>(plane_id) + 1, ALLOC_KERNEL);
            if (ret < 0) {
                drm_debug_print(DRM_DBG_CAT_LEASE, "Object cursor plane %d cannot be inserted into leases (%d)\n",
                                obj->id, ret);
                goto out;
            }
            ret = 0;
        }
    }

// Success comes through here as well. The map keeps ids and no references, so an object can
// disappear before the lease is created; drm_lease_create looks each id up again.
out:
    for (u32 i = 0; i < looked_up; i++)
        drm_mode_object_unref(objects[i]);
    kfree(objects);
    return ret;
}

// The two listing requests: ids go to the caller's list while its room
// lasts, and all are counted.
struct lease_id_list {
    // count is both the number of entries seen and the index of the next slot in user_ids. It goes
    // on rising past room, where copying stops.
    void* user_ids;
    u32 room;
    u32 count;
    int err;
};

// False once a copy failed.
bool lease_list_add(lease_id_list* list, u32 id, const char* line)
{
    if (list->count < list->room) {
        drm_debug_print(DRM_DBG_CAT_LEASE, line, id);
        list->err = copy_to_user_element(list->user_ids, list->count, &id, sizeof(id));
        if (list->err)
            return false;
    }
    list->count++;
    return true;
}

// Shared frame of both listing requests: checks, master reference, lock, then walk fills the list.
// *count is the caller's capacity on entry and the full total on return. With room for 2 and 3
// entries, two ids are copied and 3 is returned, telling the caller how much room to bring next
// time.
template <typename Walk>
int lease_list_request(drm_dev* dev, drm_file_priv* file, u32* count, u32 pad, u64 user_ids, const char* head,
                       Walk walk)
{
    if (pad)
        return -EINVAL;
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_master_state* master = drm_file_master_ref(file);
    if (!master)
        return -EINVAL;
    drm_debug_print(DRM_DBG_CAT_LEASE, head, master->lessee_id);
    lease_id_list list = {user_ptr_from_u64(user_ids), *count, 0, 0};
    {
        mutex_guard lock(lease_lock(dev));
        walk(master, &list);
    }
    // After a failed copy the total is incomplete, so the caller's count is left as it was.
    if (!list.err)
        *count = list.count;
    drm_master_unref_clear(&master);
    return list.err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks.

drm_master_state* drm_lease_owner(drm_master_state* master)
{
    // Climbs to the root of the lease tree; a root returns itself. The root's lessee_idr numbers
    // the lessees of the whole tree. The master must not be null.
    while (master->lessor)
        master = master->lessor;
    return master;
}

// Takes no lock, unlike drm_lease_object_held, so it suits a caller already inside the idr_mutex,
// where locking again would deadlock. A null file is not restricted.
bool drm_lease_held_unlocked(drm_file_priv* file, u32 id)
{
    if (!file)
        return true;
    drm_master_state* master = drm_file_master_ref(file);
    bool held = held_by(master, id);
    drm_master_unref_clear(&master);
    return held;
}

bool drm_lease_object_held(drm_file_priv* file, u32 id)
{
    if (!file)
        return true;
    drm_master_state* master = drm_file_master_ref(file);
    // Unlike the variant above, this must return early without a master, because the mutex is
    // reached through master->dev.
    if (!master)
        return true;
    bool held;
    {
        mutex_guard lock(lease_lock(master->dev));
        held = held_by(master, id);
    }
    drm_master_unref_clear(&master);
    return held;
}

// Renumbers a CRTC mask from device positions to positions among the leased CRTCs. With three
// CRTCs on the device and the last two leased, the input 0b110 becomes 0b011: position 1 maps to 0
// and position 2 to 1. A root master gets the mask back unchanged.
u32 drm_lease_mask_crtcs(drm_file_priv* file, u32 crtcs_in)
{
    if (!file)
        return crtcs_in;
    drm_master_state* master = drm_file_master_ref(file);
    if (!master)
        return crtcs_in;
    u32 crtcs_out = crtcs_in;
    if (master->lessor) {
        drm_dev* dev = master->dev;
        mutex_guard lock(lease_lock(dev));
        crtcs_out = 0;
        u32 i = 0;
        u32 j = 0;
        for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
            if (idr_lookup(&master->leases, crtc->base.id)) {
                // Shifting a 32-bit value by 32 or more is undefined, so positions beyond the mask
                // are passed over while both counters keep advancing.
                if (i < 32 && j < 32 && (crtcs_in & (1u << i)))
                    crtcs_out |= 1u << j;
                j++;
            }
            i++;
        }
    }
    drm_master_unref_clear(&master);
    return crtcs_out;
}

// ---------------------------------------------------------------------------
// Revocation and destruction.

void drm_lease_revoke_tree(drm_master_state* top)
{
    // Empties the maps of top and of all lessees below it, since they could otherwise keep objects
    // that top has lost. The masters stay linked and keep their lessee ids. The caller holds the
    // lease mutex.
    for (drm_master_state* m = top; m; m = next_in_tree(m, top)) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "revoke leases for %p %d\n", m, m->lessee_id);
        u32 id = 0;
        // The search starts at id itself, so once that entry is removed the next round moves on to
        // the following one.
        while (idr_next_entry_ul(&m->leases, &id))
            idr_remove_id(&m->leases, id);
    }
}

void drm_lease_revoke(drm_master_state* master)
{
    mutex_guard lock(lease_lock(master->dev));
    drm_lease_revoke_tree(master);
}

void drm_lease_destroy(drm_master_state* master)
{
    drm_dev* dev = master->dev;
    {
        mutex_guard lock(lease_lock(dev));
        drm_debug_print(DRM_DBG_CAT_LEASE, "drm_lease_destroy %d\n", master->lessee_id);
        // Each lessee holds a reference on its lessor, so a master being destroyed with lessees
        // left points to broken reference counting.
        if (!list_empty(&master->lessees))
            zuv_warn(lease_warn_label, warn_line_lessees_left, taint_warn, nullptr);
        // Id 0 means the master was never entered in the owner's table, because drm_lease_create
        // allocates from 1.
        if (master->lessee_id) {
            drm_debug_print(DRM_DBG_CAT_LEASE, "remove master %d from device list of lessees\n",
                            master->lessee_id);
            idr_remove_id(&drm_lease_owner(master)->lessee_idr, master->lessee_id);
        }
        list_del_init(&master->lessee_list);
    }
    // Drops the reference drm_lease_create took. It has to follow the id removal above, which
    // finds the tree's owner by climbing through lessor.
    if (master->lessor) {
        drm_sysfs_send_lease_event(dev);
        drm_master_unref_clear(&master->lessor);
    }
    drm_debug_print(DRM_DBG_CAT_LEASE, "drm_lease_destroy done %d\n", master->lessee_id);
}

// Returns the new lessee or an ERR_PTR, never null. On success the contents of leases move into
// the lessee and the caller's map is left empty; on failure the map is untouched and still the
// caller's to tear down.
drm_master_state* drm_lease_create(drm_master_state* lessor, idr_map* leases)
{
    drm_dev* dev = lessor->dev;
    drm_debug_print(DRM_DBG_CAT_LEASE, "lessor %d\n", lessor->lessee_id);
    drm_master_state* lessee = drm_master_create(dev);
    if (!lessee) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "drm_master_create failed\n");
        return ERR_PTR<drm_master_state>(-ENOMEM);
    }

    int ret = 0;
    {
        // Checking the ids and linking the lessee happen under one lock hold. If it were released
        // in between, two requests could both find an object free and lease it twice.
        mutex_guard lock(lease_lock(dev));
        u32 id = 0;
        for (; idr_next_entry_ul(leases, &id); id++) {
            if (!idr_lookup(&dev->mode_config.object_idr, id))
                ret = -ENOENT;
            else if (held_by_sibling(lessor, id))
                ret = -EBUSY;
            if (ret) {
                drm_debug_print(DRM_DBG_CAT_LEASE, "object %d failed %d\n", id, ret);
                break;
            }
        }
        if (!ret) {
            // The id comes from the root's table, so it is unique across the tree. Starting at 1
            // keeps 0 for masters that are not lessees; the end of 0 sets no upper limit.
            ret = idr_alloc_in_range(&drm_lease_owner(lessor)->lessee_idr, lessee, 1, 0, ALLOC_KERNEL);
            if (ret > 0) {
                lessee->lessee_id = static_cast<u32>(ret);
                lessee->lessor = drm_master_ref(lessor);
                list_add_tail(&lessee->lessee_list, &lessor->lessees);
                // The lessee's initial map is released before being overwritten. Resetting the
                // caller's map afterwards leaves a single owner for the entries, so the caller's
                // later teardown cannot free what the lessee now uses.
                idr_teardown(&lessee->leases);
                lessee->leases = *leases;
                *leases = idr_map_initial();
                drm_debug_print(DRM_DBG_CAT_LEASE, "new lessee %d %p, lessor %d %p\n", lessee->lessee_id, lessee,
                                lessor->lessee_id, lessor);
                ret = 0;
            }
        }
    }
    if (ret) {
        drm_master_unref_clear(&lessee);
        return ERR_PTR<drm_master_state>(ret);
    }
    return lessee;
}

// ---------------------------------------------------------------------------
// Requests.

int drm_ioctl_mode_create_lease(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_create_lease_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    if (arg->object_count == 0) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "no objects in lease\n");
        return -EINVAL;
    }
    if (arg->flags && (arg->flags & ~(lease_flag_cloexec | lease_flag_nonblock))) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "invalid flags\n");
        return -EINVAL;
    }

    drm_master_state* lessor = drm_file_master_ref(file);
    if (!lessor)
        return -EINVAL;
    int ret = 0;
    u32* ids = nullptr;
    idr_map leases = idr_map_initial();
    int fd = -1;
    drm_master_state* lessee = nullptr;
    zuv_file* lessee_file = nullptr;

    // A lessee may not lease onward, so trees built by this request are one level deep.
    if (lessor->lessor) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "recursive leasing not allowed\n");
        ret = -EINVAL;
        goto out_lessor;
    }

    {
        void* copy = memdup_array_from_user(user_ptr_from_u64(arg->object_ids), arg->object_count, sizeof(u32));
        if (IS_ERR(copy)) {
            ret = static_cast<int>(PTR_ERR(copy));
            goto out_lessor;
        }
        ids = static_cast<u32*>(copy);
    }

    ret = lease_fill_map(dev, file, ids, arg->object_count, &leases);
    // Freed before ret is looked at, so both outcomes are covered; from here on the ids live in
    // the map.
    kfree(ids);
    if (ret) {
        drm_debug_print(DRM_DBG_CAT_LEASE, "lease object lookup failed: %i\n", ret);
        goto out_leases;
    }

    // Reserved ahead of the lease, so running out of descriptors fails before any lessee exists
    // that would have to be undone.
    fd = fd_reserve_stub(arg->flags & (lease_flag_cloexec | lease_flag_nonblock));
    if (fd < 0) {
        ret = fd;
        goto out_leases;
    }

    drm_debug_print(DRM_DBG_CAT_LEASE, "Creating lease\n");
    lessee = drm_lease_create(lessor, &leases);
    if (IS_ERR(lessee)) {
        ret = static_cast<int>(PTR_ERR(lessee));
        goto out_fd;
    }

    drm_debug_print(DRM_DBG_CAT_LEASE, "Allocating lease file\n");
    lessee_file = lease_file_create_stub(lessee, arg->flags & (lease_flag_cloexec | lease_flag_nonblock));
    if (IS_ERR(lessee_file)) {
        ret = static_cast<int>(PTR_ERR(lessee_file));
        // Gives up the creation reference, since no file has taken it over. The map was emptied by
        // drm_lease_create, so the teardown below finds nothing in it.
        drm_master_unref_clear(&lessee);
        goto out_fd;
    }
    {
        auto* lessee_priv = static_cast<drm_file_priv*>(lessee_file->private_data);
        // The master the new file came with is released once the lessee has taken its place.
        drm_master_state* old = lessee_priv->master;
        lessee_priv->master = lessee;  // takes the creation reference
        drm_master_unref_clear(&old);
        lessee_priv->is_master = 1;
        lessee_priv->authenticated = 1;
    }

    drm_debug_print(DRM_DBG_CAT_LEASE, "Returning fd %d id %d\n", fd, lessee->lessee_id);
    arg->fd = fd;
    arg->lessee_id = lessee->lessee_id;
    fd_install_nop(static_cast<u32>(fd), lessee_file);
    drm_master_unref_clear(&lessor);
    drm_debug_print(DRM_DBG_CAT_LEASE, "drm_mode_create_lease_ioctl succeeded\n");
    return 0;

// The labels fall through and undo the steps in reverse order: descriptor, map, then the lessor
// reference. Each failure jumps to the label for the last step that succeeded.
out_fd:
    fd_release_nop(static_cast<u32>(fd));
out_leases:
    idr_teardown(&leases);
out_lessor:
    drm_master_unref_clear(&lessor);
    drm_debug_print(DRM_DBG_CAT_LEASE, "drm_mode_create_lease_ioctl failed: %d\n", ret);
    return ret;
}

int drm_ioctl_mode_list_lessees(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_list_lessees_arg*>(data);
    return lease_list_request(dev, file, &arg->count_lessees, arg->pad, arg->lessees_ptr, "List lessees for %d\n",
                              [](drm_master_state* master, lease_id_list* list) {
                                  for (list_head* l = master->lessees.next; l != &master->lessees; l = l->next) {
                                      drm_master_state* lessee = container_of(l, &drm_master_state::lessee_list);
                                      // A revoked lessee stays on the list with an empty map, so
                                      // it is left out of both the ids and the total.
                                      if (!map_empty(&lessee->leases) &&
                                          !lease_list_add(list, lessee->lessee_id, "Add lessee %d\n"))
                                          return;
                                  }
                                  drm_debug_print(DRM_DBG_CAT_LEASE, "Lessor leases to %d\n", list->count);
                              });
}

int drm_ioctl_mode_get_lease(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_get_lease_arg*>(data);
    return lease_list_request(dev, file, &arg->count_objects, arg->pad, arg->objects_ptr, "get lease for %d\n",
                              [dev](drm_master_state* master, lease_id_list* list) {
                                  // A root master holds every object of the device.
                                  const idr_map* held =
                                      master->lessor ? &master->leases : &dev->mode_config.object_idr;
                                  // The search returns the entry at or after id, so the increment
                                  // is what moves past the one just listed; nothing is removed
                                  // here as it is during revocation.
                                  for (u32 id = 0; idr_next_entry_ul(held, &id); id++)
                                      if (!lease_list_add(list, id, "adding object %d\n"))
                                          return;
                                  drm_debug_print(DRM_DBG_CAT_CORE, "lease holds %d objects\n", list->count);
                              });
}

int drm_ioctl_mode_revoke_lease(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_revoke_lease_arg*>(data);
    drm_debug_print(DRM_DBG_CAT_LEASE, "revoke lease for %d\n", arg->lessee_id);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_master_state* master = drm_file_master_ref(file);
    if (!master)
        return -EINVAL;
    int ret = 0;
    {
        mutex_guard lock(lease_lock(dev));
        // The lookup covers the whole tree, so an id can be found that belongs to another lessor's
        // lessee. That gives -EACCES, while an unknown id gives -ENOENT. Just the direct lessor
        // may revoke, and a lessee cannot revoke its own lease.
        auto* lessee =
            static_cast<drm_master_state*>(idr_lookup(&drm_lease_owner(master)->lessee_idr, arg->lessee_id));
        if (!lessee)
            ret = -ENOENT;
        else if (lessee->lessor != master)
            ret = -EACCES;
        else
            drm_lease_revoke_tree(lessee);
    }
    drm_master_unref_clear(&master);
    return ret;
}

}  // namespace vmod
