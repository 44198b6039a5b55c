// Framebuffers, as a client file's teardown sees them.
//
// Only the record's list link and object header and the file's release are
// here so far; creation, checks and the requests join it with the
// framebuffer code.
#pragma once

#include <drm/drm_mode_object.h>
#include <vantu/list.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_print_sink;

struct drm_kms_framebuffer {
    drm_dev* dev;
    list_head head;  // in the mode configuration's framebuffer list
    drm_kms_object base;  // counted; the free callback is the framebuffer release
    list_head filp_head;  // in the creating client's framebuffer list
};

// Prints the framebuffer's description, each line indented.
void drm_framebuffer_describe(drm_print_sink* p, u32 indent, const drm_kms_framebuffer* fb);

// Removes and releases every framebuffer the file created.
void drm_framebuffer_release_file(drm_file_priv* file);

}  // namespace vmod
