// Buffer sharing between devices and processes: the per-file PRIME state.
//
// Only the state each file carries is here so far; the cache, export and
// import join it with the PRIME code.
#pragma once

#include <vantu/mutex.h>
#include <vantu/rbtree.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// The file's cache of shared buffers, by buffer and by handle.
struct drm_prime_file_state {
    mutex lock;  // "&prime_fpriv->lock"
    rb_tree_root dmabufs;
    rb_tree_root handles;
};

void drm_prime_file_state_setup(drm_prime_file_state* state);
// Warns when the cache still holds buffers; frees nothing.
void drm_prime_file_state_teardown(drm_prime_file_state* state);
// Forgets the buffer cached for a handle that is being deleted.
void drm_prime_cache_remove_handle(drm_prime_file_state* state, u32 handle);

// Request handlers (device, argument, file).
int drm_ioctl_prime_handle_to_fd(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_prime_fd_to_handle(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
