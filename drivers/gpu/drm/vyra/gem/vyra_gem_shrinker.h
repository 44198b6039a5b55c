// The shrinker's view of an object: whether it sits on the device's shrink
// or purge list. mm.shrink_pins counts the reasons to stay off the lists.
#pragma once

namespace vmod {

struct drm_vyra_gem_object;

// One more hold off the lists; the first unlinks the object.
void vyra_gem_object_make_unshrinkable(drm_vyra_gem_object* obj);
// One hold less; the last puts the object on the shrink (or purge) list.
// Only for stores that are shrinkable.
void vyra_gem_object_make_shrinkable(drm_vyra_gem_object* obj);
void vyra_gem_object_make_purgeable(drm_vyra_gem_object* obj);

}  // namespace vmod
