// Leases: a master (the lessor) hands CRTCs, connectors and planes to a
// lessee master, which then acts as master over exactly those. Leases do
// not nest. The mode configuration's idr_mutex is the lease lock: it guards
// every master's lessor, lessee and lease fields.
#pragma once

#include <vantu/idr.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_master_state;

// The root of the master's lessor chain.
drm_master_state* drm_lease_owner(drm_master_state* master);
// True without a file, for a file without a master or whose master is no
// lessee; for a lessee only when the object id is leased. The first form is
// for callers that hold the lease lock, the second takes it.
bool drm_lease_held_unlocked(drm_file_priv* file, u32 id);
bool drm_lease_object_held(drm_file_priv* file, u32 id);
// A lessee's CRTC mask renumbered densely over its leased CRTCs in list
// order; others see the mask unchanged.
u32 drm_lease_mask_crtcs(drm_file_priv* file, u32 crtcs_in);

// Empties the leases of top and every master below it, in pre-order; the
// caller holds the lease lock. The second form takes it.
void drm_lease_revoke_tree(drm_master_state* top);
void drm_lease_revoke(drm_master_state* master);
// The lease half of a master's destruction (mode-setting devices only).
void drm_lease_destroy(drm_master_state* master);

// The master-side half of a lease: a new lessee of lessor holding the ids
// of leases (each mapped to the marker), which it takes over on success.
// Under the lease lock every id must still name an object (-ENOENT) not
// held by another lessee of the lessor (-EBUSY). The lessee with one
// reference, or an error pointer.
drm_master_state* drm_lease_create(drm_master_state* lessor, idr_map* leases);
// What every leased id maps to.
extern char drm_lease_object_marker;

// Request records; list pointers are the client's, as 64-bit numbers.
struct drm_mode_create_lease_arg {
    u64 object_ids;
    u32 object_count;
    u32 flags;  // close-on-exec 0x80000, non-blocking 0x800
    u32 lessee_id;  // out
    s32 fd;         // out
};
VMOD_CHECK_OFFSET(drm_mode_create_lease_arg, flags, 12);
VMOD_CHECK_SIZE(drm_mode_create_lease_arg, 24);

struct drm_mode_list_lessees_arg {
    u32 count_lessees;  // in: room; out: how many
    u32 pad;
    u64 lessees_ptr;
};
VMOD_CHECK_SIZE(drm_mode_list_lessees_arg, 16);

struct drm_mode_get_lease_arg {
    u32 count_objects;  // in: room; out: how many
    u32 pad;
    u64 objects_ptr;
};
VMOD_CHECK_SIZE(drm_mode_get_lease_arg, 16);

struct drm_mode_revoke_lease_arg {
    u32 lessee_id;
};
VMOD_CHECK_SIZE(drm_mode_revoke_lease_arg, 4);

// Request handlers (device, argument, file).
int drm_ioctl_mode_create_lease(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_list_lessees(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_get_lease(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_revoke_lease(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
