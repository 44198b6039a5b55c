// Framebuffers backed by GEM objects (one per colour plane): creation from
// a request with the objects' size checks, kernel mappings of all planes,
// CPU access brackets for imported buffers, and the AFBC size check.
#pragma once

#include <drm/drm_framebuffer.h>
#include <drm/drm_kernel_map.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;

// Destroy (drops the objects, unlinks, frees) and create-handle (object 0).
void drm_gem_fb_release(drm_kms_framebuffer* fb);
[[nodiscard]] int drm_gem_fb_handle_create(drm_kms_framebuffer* fb, drm_file_priv* file, u32* handle);
// The two operation tables: without and with the damage dirty hook.
extern const drm_kms_framebuffer_funcs drm_gem_fb_funcs;
extern const drm_kms_framebuffer_funcs drm_gem_fb_funcs_dirty;

// Looks up each plane's object in the file and checks that it holds the
// plane; fills and registers fb with funcs. 0, -EINVAL or -ENOENT; on
// failure no object reference is kept.
[[nodiscard]] int drm_gem_fb_setup_with_funcs(drm_dev* dev, drm_kms_framebuffer* fb, drm_file_priv* file,
                                              const drm_kms_fb_cmd* cmd, const drm_kms_framebuffer_funcs* funcs);
// A new framebuffer, or an error pointer (-ENOMEM or the set-up's error).
drm_kms_framebuffer* drm_gem_fb_new_with_ops(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd,
                                             const drm_kms_framebuffer_funcs* funcs);
drm_kms_framebuffer* drm_gem_fb_new(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd);
drm_kms_framebuffer* drm_gem_fb_new_with_dirty(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd);

// The object of a colour plane, or null.
drm_gem_obj* drm_gem_fb_object(drm_kms_framebuffer* fb, u32 plane);

// Maps the four slots (an empty one gets a cleared map); on failure what
// was mapped is unmapped again. data, when given, gets each plane's
// address (map plus the plane's offset).
[[nodiscard]] int drm_gem_fb_map_all(drm_kms_framebuffer* fb, drm_kernel_map maps[4], drm_kernel_map data[4]);
void drm_gem_fb_unmap_all(drm_kms_framebuffer* fb, drm_kernel_map maps[4]);

// CPU access of the imported objects, in a DMA direction: begin undoes
// what it began when one fails.
[[nodiscard]] int drm_gem_fb_cpu_access_begin(drm_kms_framebuffer* fb, u32 dir);
void drm_gem_fb_cpu_access_end(drm_kms_framebuffer* fb, u32 dir);

// An AFBC framebuffer and the sizes its check computes.
struct drm_afbc_framebuffer {
    drm_kms_framebuffer base;
    u32 block_width;
    u32 block_height;
    u32 aligned_width;
    u32 aligned_height;
    u32 offset;
    u32 afbc_size;
};
inline constexpr u64 AFBC_FORMAT_MOD_BLOCK_SIZE_MASK = 0xf;
inline constexpr u64 AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 = 1;
inline constexpr u64 AFBC_FORMAT_MOD_BLOCK_SIZE_32x8 = 2;
inline constexpr u64 AFBC_FORMAT_MOD_TILED = 1ull << 8;
// Computes the sizes of afbc_fb (whose object 0 is set) from the request:
// 0, or -EINVAL for an unknown format, block size or bpp, or an object too
// small.
[[nodiscard]] int drm_gem_fb_afbc_setup(drm_dev* dev, const drm_kms_fb_cmd* cmd, drm_afbc_framebuffer* afbc_fb);

}  // namespace vmod
