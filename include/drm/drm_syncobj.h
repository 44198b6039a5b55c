// Sync objects, as client files see them.
//
// Only the per-file table is here so far; the objects join it with the
// sync-object code.
#pragma once

namespace vmod {

struct drm_file_priv;

// The file's sync-object table (ids from 1): set up at open, released at
// destruction.
void drm_syncobj_table_setup(drm_file_priv* file);
void drm_syncobj_table_teardown(drm_file_priv* file);

}  // namespace vmod
