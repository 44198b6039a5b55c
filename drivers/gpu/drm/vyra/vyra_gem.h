// GEM at the fixed points of the device's life: early set-up before any
// object is made, initialisation during load (the global GTT, the GT's
// bring-up), registration with the host and its reverse, the suspend's
// early step, removal and final release, the early set-up's release, and
// the drain of objects on their way back to the cache.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_mm_block;
struct drm_vyra_gem_object;
struct vyra_device;
struct vyra_gem_ww_ctx;
struct vyra_ggtt_view;
struct vyra_vma;

// Empty lists, the freed-object work, the GEM context list.
void vyra_gem_init_early(vyra_device* dev);
// 0 or an error; a GPU that fails to initialise with -EIO is declared
// wedged and the load goes on.
[[nodiscard]] int vyra_gem_init(vyra_device* dev);
void vyra_gem_driver_register(vyra_device* dev);
void vyra_gem_driver_unregister(vyra_device* dev);
void vyra_gem_quiesce_for_suspend(vyra_device* dev);
// Late suspend (and removal): every listed object into the CPU domain, the
// caches written back when one was not coherent for reads.
void vyra_gem_suspend_late(vyra_device* dev);
// Hibernation: purgeable objects are discarded, not saved in the image.
void vyra_gem_freeze(vyra_device* dev);
// Late freeze: every object that can go shrunk (under a runtime-PM
// reference) and the freed ones drained; then every object on the shrink
// list into the CPU read and write domains, cache-dirty unless coherent for
// CPU writes.
void vyra_gem_shrink_and_drain(vyra_device* dev);
void vyra_gem_shrink_list_to_cpu_domain(vyra_device* dev);
// Resume: the GT's resume, 0 or its error; the power code's step ignores
// it (a GT that fails to resume wedges itself).
[[nodiscard]] int vyra_gem_resume_gt(vyra_device* dev);
void vyra_gem_resume(vyra_device* dev);
// Runtime suspend: aperture user mappings revoked, fence registers in use
// marked for rewriting.
void vyra_gem_runtime_suspend(vyra_device* dev);
void vyra_gem_driver_detach(vyra_device* dev);
void vyra_gem_driver_final_release(vyra_device* dev);
// Drains freed objects and warns when shrinkable objects remain.
void vyra_gem_early_teardown(vyra_device* dev);
// Until no object waits to be freed: the free work flushed, then the RCU
// callbacks that return the objects.
void vyra_gem_drain_freed_objects(vyra_device* dev);

// ---------------------------------------------------------------------------
// Pinning objects into the global GTT, unbinding all of an object's VMAs,
// and the object requests: read, write, finish, aperture size, advice.

// The object's VMA for the view (null: normal) pinned in the global GTT
// with PIN_* flags, its binding complete; or an error value: -E2BIG (a
// mappable normal view larger than the aperture), -ENOSPC, or the lookup's,
// unbind's or pin's error. Without ww the object is locked in a context of
// its own.
vyra_vma* vyra_gem_object_pin_in_ggtt(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, const vyra_ggtt_view* view,
                                      u64 size, u64 alignment, u64 flags);

// Flags of vyra_gem_object_unbind.
inline constexpr u32 VYRA_GEM_UNBIND_ACTIVE = 1u << 0;      // even VMAs the GPU still uses
inline constexpr u32 VYRA_GEM_UNBIND_BARRIER = 1u << 1;     // after -EAGAIN, wait for released spaces and retry
inline constexpr u32 VYRA_GEM_UNBIND_TEST = 1u << 2;        // only ask: -EBUSY when anything is bound
inline constexpr u32 VYRA_GEM_UNBIND_VM_TRYLOCK = 1u << 3;  // never sleep on a space's mutex
// 0, -EBUSY, -EAGAIN, or an unbind's error.
[[nodiscard]] int vyra_gem_object_unbind(drm_vyra_gem_object* obj, u32 flags);

// The aperture access of the read and write paths: a VMA pinned in the
// mappable range, or null with node holding one reserved page instead, or
// an error value. The cleanup undoes either.
vyra_vma* vyra_gem_gtt_prepare(drm_vyra_gem_object* obj, drm_mm_block* node, bool write);
void vyra_gem_gtt_cleanup(drm_vyra_gem_object* obj, drm_mm_block* node, vyra_vma* vma);

// VYRA_GEM_SW_FINISH (index 32).
struct vyra_gem_sw_finish_args {
    u32 handle;
};
VMOD_CHECK_SIZE(vyra_gem_sw_finish_args, 4);

// VYRA_GEM_GET_APERTURE (index 35).
struct vyra_gem_get_aperture_args {
    u64 aper_size;
    u64 aper_available_size;
};
VMOD_CHECK_SIZE(vyra_gem_get_aperture_args, 16);

// VYRA_GEM_MADVISE (index 38).
struct vyra_gem_madvise_args {
    u32 handle;
    u32 madv;      // 0 will need, 1 don't need
    u32 retained;  // out: 0 once the contents were purged
};
VMOD_CHECK_SIZE(vyra_gem_madvise_args, 12);

int vyra_gem_pread_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_pwrite_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_sw_finish_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_get_aperture_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_madvise_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
