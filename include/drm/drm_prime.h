// Buffer sharing between devices and processes: the per-file PRIME state.
//
// Only the state each file carries is here so far; the cache, export and
// import join it with the PRIME code.
#pragma once

#include <vantu/mutex.h>
#include <vantu/rbtree.h>

namespace vmod {

// The file's cache of shared buffers, by buffer and by handle.
struct drm_prime_file_state {
    mutex lock;  // "&prime_fpriv->lock"
    rb_tree_root dmabufs;
    rb_tree_root handles;
};

void drm_prime_file_state_setup(drm_prime_file_state* state);
// Warns when the cache still holds buffers; frees nothing.
void drm_prime_file_state_teardown(drm_prime_file_state* state);

}  // namespace vmod
