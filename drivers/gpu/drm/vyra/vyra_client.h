// The driver's record of one client (one open DRM file).
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"

#include <vantu/mutex.h>
#include <vantu/rcupdate.h>
#include <vantu/types.h>
#include <vantu/xarray.h>

namespace vmod {

struct drm_file_priv;
struct vyra_device;

struct vyra_client_record {
    vyra_device* dev;
    drm_file_priv* file;
    s32 video_engine_choice;  // -1 until the client's first video submission
    u32 created;              // jiffies
    rcu_head rcu;             // freed after a grace period

    // GEM contexts (set up by vyra_gem_context_open). The proto-context
    // mutex serialises id allocation, lazy building and destroy.
    vmod::mutex proto_context_lock;  // "&file_priv->proto_context_lock"
    xa_tree proto_context_xa;        // id -> gem_proto_context
    xa_tree context_xa;              // id -> vyra_gem_context (ids from 1, 0 the default)
    xa_tree vm_xa;                   // id -> gpu_address_space (ids from 1)
    // The last hang and ban score the reset code keeps (ban at 9 or more).
    vyra_client_hang_stats hang;
};

}  // namespace vmod
