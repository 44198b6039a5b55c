// The shrinker's view of an object: whether it sits on the device's shrink
// or purge list. mm.shrink_pins counts the reasons to stay off the lists.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct notifier_block;
struct shrink_control;
struct shrinker;
struct vyra_device;
struct vyra_gem_ww_ctx;

// One more hold off the lists; the first unlinks the object.
void vyra_gem_object_make_unshrinkable(drm_vyra_gem_object* obj);
// One hold less; the last puts the object on the shrink (or purge) list.
// Only for stores that are shrinkable.
void vyra_gem_object_make_shrinkable(drm_vyra_gem_object* obj);
void vyra_gem_object_make_purgeable(drm_vyra_gem_object* obj);

// What a shrink may take.
inline constexpr u32 VYRA_SHRINK_UNBOUND = 1u << 0;
inline constexpr u32 VYRA_SHRINK_BOUND = 1u << 1;
inline constexpr u32 VYRA_SHRINK_ACTIVE = 1u << 2;
inline constexpr u32 VYRA_SHRINK_VMAPS = 1u << 3;
inline constexpr u32 VYRA_SHRINK_WRITEBACK = 1u << 4;

// Releases the pages of purgeable objects until target pages are freed;
// scanned (when given) grows by the pages looked at. Without ww objects
// are only try-locked, so this may run inside another object's get_pages.
// Scan-out buffers are taken only with VYRA_SHRINK_ACTIVE. The pages
// freed, or a lock error of the context (-EDEADLK: back off).
long vyra_gem_shrink(vyra_gem_ww_ctx* ww, vyra_device* dev, u32 target, u32* scanned, u32 flags);
// Everything that can go, bound or not, under a wakeref: the pages freed.
u32 vyra_gem_shrink_all(vyra_device* dev);

// The shrinker and the memory notifiers, registered with the host at the
// device's registration.
void vyra_gem_shrinker_register(vyra_device* dev);
void vyra_gem_shrinker_unregister(vyra_device* dev);

// The callbacks as the host would call them: pages the shrinker could
// free; pages freed or SHRINK_STOP when nothing was scanned; the notifiers
// add the pages they freed to the u32 that data points at.
u32 vyra_gem_shrinker_count(shrinker* s, shrink_control* sc);
u32 vyra_gem_shrinker_scan(shrinker* s, shrink_control* sc);
int vyra_gem_shrinker_oom(notifier_block* nb, unsigned long event, void* data);
int vyra_gem_shrinker_vmap(notifier_block* nb, unsigned long event, void* data);

}  // namespace vmod
