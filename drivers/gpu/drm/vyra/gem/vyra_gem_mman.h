// User mappings of buffer objects: the fake offset of each object and
// mapping type, and the revocation of mappings when the object's pages or
// the object go away.
#pragma once

#include <drm/drm_vma_manager.h>
#include <vantu/rbtree.h>
#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;

// One per object and mapping type.
struct vyra_mmap_offset {
    drm_mmap_offset_node vma_node;  // in the device's offset manager
    drm_vyra_gem_object* obj;
    u32 mmap_type;
    rb_tree_node offset;  // in the object's mmo_tree, by type
};

// Revokes the aperture mappings of the object.
void vyra_gem_object_release_mmap_gtt(drm_vyra_gem_object* obj);
// Revokes the user mappings of every offset of the object.
void vyra_gem_object_release_mmap_offset(drm_vyra_gem_object* obj);

}  // namespace vmod
