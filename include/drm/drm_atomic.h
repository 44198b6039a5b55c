// Atomic updates, as the object model sees them.
//
// So far only the private object's list link and lock, which the modeset
// locks walk, and the property read from an object's current state; the
// atomic state joins it with the atomic code.
#pragma once

#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_object;
struct drm_kms_property;

// A property's value in the object's current state.
[[nodiscard]] int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);

// Driver state outside CRTCs, planes and connectors that updates lock too.
struct drm_kms_private_obj {
    list_head head;  // in the mode configuration's private-object list
    drm_kms_lock lock;
};

}  // namespace vmod
