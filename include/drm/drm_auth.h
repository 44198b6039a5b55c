// Masters and magic authentication. At most one master is the device's
// current one; a master lives while the device or a file holds a reference.
// The device's master_mutex guards its master, every master's magic map and
// the master fields of files; a file's master pointer is also written inside
// an interrupt-off section, so that drm_file_master_ref needs no mutex.
#pragma once

#include <vantu/idr.h>
#include <vantu/list.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

struct drm_master_state {
    refcount_t refcount;
    drm_dev* dev;
    char* unique;  // set by the set-version request
    u32 unique_len;
    idr_map magic_map;  // token (from 1) -> the file that asked for it
    // Leases: a lessee's lessor and id, its link in the lessor's list, its
    // own lessees, the leased object ids and (on a root master) the
    // lessee ids.
    drm_master_state* lessor;
    u32 lessee_id;
    list_head lessee_list;
    list_head lessees;
    idr_map leases;
    idr_map lessee_idr;
};

// The argument of the magic requests.
struct drm_auth_arg {
    u32 magic;
};
static_assert(sizeof(drm_auth_arg) == 4);

// A master with one reference, or null without memory.
drm_master_state* drm_master_create(drm_dev* dev);
drm_master_state* drm_master_ref(drm_master_state* master);
// The file's master with a new reference, or null.
drm_master_state* drm_file_master_ref(drm_file_priv* file);
// Drops the reference and clears the pointer; the last one frees.
void drm_master_unref_clear(drm_master_state** master);
void drm_master_free(drm_master_state* master);

bool drm_file_is_current_master(drm_file_priv* file);

// For in-kernel users: true only when no master exists, with master_mutex
// then held until drm_master_release_internal.
[[nodiscard]] bool drm_master_take_internal(drm_dev* dev);
void drm_master_release_internal(drm_dev* dev);

// Master handling of a primary-minor file at open and destroy.
[[nodiscard]] int drm_master_on_open(drm_file_priv* file);
void drm_master_on_destroy(drm_file_priv* file);

// Request handlers (device, argument, file).
int drm_ioctl_get_magic(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_auth_magic(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_set_master(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_drop_master(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
