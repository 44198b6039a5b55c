// Domains and caching of buffer objects: in which caches an object's
// contents may live, moving it to the domain the CPU, the aperture or the
// display needs (waiting for the GPU, flushing the dirty domain, flushing
// CPU cache lines where memory is not coherent), its GPU cache level, the
// pin for scan-out, and the requests VYRA_GEM_SET_DOMAIN,
// VYRA_GEM_SET_CACHING and VYRA_GEM_GET_CACHING. Unless said otherwise the
// caller holds the object's lock.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_vyra_gem_object;
struct vyra_gem_ww_ctx;
struct vyra_ggtt_view;
struct vyra_vma;

// Flags of vyra_gem_object_clflush.
inline constexpr u32 VYRA_CLFLUSH_FORCE = 1u << 0;  // even when coherent for reads
inline constexpr u32 VYRA_CLFLUSH_SYNC = 1u << 1;   // now, never through the work

// What the CPU-access preparations ask of the caller.
inline constexpr u32 CLFLUSH_BEFORE = 1u << 0;
inline constexpr u32 CLFLUSH_AFTER = 1u << 1;

// Caching values of the requests.
inline constexpr u32 VYRA_CACHING_NONE = 0;
inline constexpr u32 VYRA_CACHING_CACHED = 1;
inline constexpr u32 VYRA_CACHING_DISPLAY = 2;

void vyra_gem_object_flush_write_domain(drm_vyra_gem_object* obj, u32 domains);
void vyra_gem_object_flush_for_display(drm_vyra_gem_object* obj);
// Only for framebuffers; the unlocked form takes the lock itself: 0.
void vyra_gem_object_flush_scanout_locked(drm_vyra_gem_object* obj);
int vyra_gem_object_flush_scanout(drm_vyra_gem_object* obj);
// Whether a flush was done or scheduled.
bool vyra_gem_object_clflush(drm_vyra_gem_object* obj, u32 flags);

// 0 or a negative error (the wait's, the page pin's).
[[nodiscard]] int vyra_gem_object_move_to_wc_domain(drm_vyra_gem_object* obj, bool write);
[[nodiscard]] int vyra_gem_object_move_to_gtt_domain(drm_vyra_gem_object* obj, bool write);
[[nodiscard]] int vyra_gem_object_move_to_cpu_domain(drm_vyra_gem_object* obj, bool write);
// A new GPU cache level: the object's VMAs are unbound so that it takes
// effect at their next binding. 0 or the wait's or unbind's error.
[[nodiscard]] int vyra_gem_object_change_cache_level(drm_vyra_gem_object* obj, u32 level);

// Pins a framebuffer into the global GTT for the display (uncached, or
// write-through with eDRAM; the VMA marked for scan-out and aligned to at
// least alignment). The pinned VMA, or an error value.
vyra_vma* vyra_gem_object_pin_for_scanout(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, u32 alignment,
                                          const vyra_ggtt_view* view, u64 flags);

// 0 with the pages pinned (the caller unpins after its access) and
// CLFLUSH_* in *needs, or an error with nothing pinned (-ENODEV without
// page records).
[[nodiscard]] int vyra_gem_object_begin_cpu_read(drm_vyra_gem_object* obj, u32* needs);
[[nodiscard]] int vyra_gem_object_begin_cpu_write(drm_vyra_gem_object* obj, u32* needs);

// VYRA_GEM_SET_DOMAIN (index 31).
struct vyra_gem_set_domain_args {
    u32 handle;
    u32 read_domains;
    u32 write_domain;
};
VMOD_CHECK_SIZE(vyra_gem_set_domain_args, 12);

// VYRA_GEM_SET_CACHING (47) and VYRA_GEM_GET_CACHING (48).
struct vyra_gem_caching_args {
    u32 handle;
    u32 caching;
};
VMOD_CHECK_SIZE(vyra_gem_caching_args, 8);

int vyra_gem_set_domain_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_set_caching_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_get_caching_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
