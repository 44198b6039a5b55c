// Objects over a client's own memory. This host cannot follow a client's
// address space, so the request is checked and then refused: no such
// object is ever made.
#pragma once

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct vyra_device;

// VYRA_GEM_USERPTR: -ENODEV for every request that passes the checks.
int vyra_gem_userptr_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

// Part of GEM set-up: 0; its counterpart has nothing to undo.
[[nodiscard]] int vyra_gem_userptr_init(vyra_device* dev);
void vyra_gem_userptr_cleanup(vyra_device* dev);

}  // namespace vmod
