// Framebuffers, as a client file's teardown sees them.
//
// Only the file's release is here so far; framebuffers themselves join it
// with the framebuffer code.
#pragma once

namespace vmod {

struct drm_file_priv;

// Removes and releases every framebuffer the file created.
void drm_framebuffer_release_file(drm_file_priv* file);

}  // namespace vmod
