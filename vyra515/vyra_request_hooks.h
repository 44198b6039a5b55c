// The driver's request hooks on the "DISPLAY" service's client codes: a
// table of codes that lead straight to driver ioctls, and maps of objects
// into the calling process through the CPU (their pages) or through the
// GPU's mappable aperture, with fence registers for tiled objects.
#pragma once

#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_vyra_gem_object;
struct vyra_vma;

// One aperture mapping of an object into a process.
struct vyra_aperture_mapping {
    list_head link;      // in the aperture mapping list, newest first
    list_head lru_link;  // in the fence LRU while it has a fenced binding
    drm_file_priv* file;
    drm_vyra_gem_object* obj;
    vyra_vma* plain;   // pinned binding without a fence, or null
    vyra_vma* fenced;  // pinned binding holding a pinned fence, or null
    u32 user_addr;
    u32 page_count;
    u32 mapped_at;  // aperture address last entered into the range, 0: none
};

// Records that keep a fence register, at most this many.
inline constexpr u32 vyra_aperture_lru_max = 2;

extern mutex vyra_aperture_lock;

// The request records, byte-exact as programs lay them out.
struct vyra_cpu_map_record {
    u32 handle;
    u32 pad;
    u64 offset;
    u64 size;
    u64 user_addr;  // out
    u64 flags;      // 1: write-combined pages
};
VMOD_CHECK_OFFSET(vyra_cpu_map_record, offset, 8);
VMOD_CHECK_OFFSET(vyra_cpu_map_record, flags, 32);
VMOD_CHECK_SIZE(vyra_cpu_map_record, 40);

struct vyra_aperture_map_record {
    u32 handle;
    u32 pad;
    u64 user_addr;  // out
};
VMOD_CHECK_OFFSET(vyra_aperture_map_record, user_addr, 8);

// Sets the service's filter and handler hooks.
void vyra_install_request_hooks();
bool vyra_request_filter(u32 code);
// A result, or zuv_request_not_handled for a code the driver does not serve.
s32 vyra_request_handler(drm_dev* dev, drm_file_priv* file, u32 code, void* input);

// Release callbacks of the two kinds of mapping.
void vyra_cpu_map_release(drm_gem_obj* obj, void* data);
void vyra_aperture_unmap(drm_gem_obj* obj, void* data);
// Pins the record's object mappable (with a fence when tiled) and enters
// its aperture pages into the user range when they moved: 0 or an error.
[[nodiscard]] int vyra_aperture_map(vyra_aperture_mapping* map);
// Takes the record off the fence LRU, releasing its fence and binding pins
// (vyra_aperture_lock held).
void vyra_aperture_lru_drop(vyra_aperture_mapping* map);
// Records on the fence LRU now.
u32 vyra_aperture_lru_count();
// Failures logged so far (at most 64).
u32 vyra_request_failures_logged();

}  // namespace vmod
