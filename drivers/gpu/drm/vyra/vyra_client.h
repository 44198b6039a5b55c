// The driver's record of one client (one open DRM file).
#pragma once

#include <vantu/rcupdate.h>
#include <vantu/types.h>

namespace vmod {

struct drm_file_priv;
struct vyra_device;

struct vyra_client_record {
    vyra_device* dev;
    drm_file_priv* file;
    s32 video_engine_choice;  // -1 until the client's first video submission
    u32 created;              // jiffies
    rcu_head rcu;             // freed after a grace period
};

}  // namespace vmod
