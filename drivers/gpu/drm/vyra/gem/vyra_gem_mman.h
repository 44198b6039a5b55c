// User mappings of buffer objects: the fake offset of each object and
// mapping type, the device file's mmap operation and the fault handlers of
// its areas, and the revocation of mappings when the object's pages or the
// object go away.
#pragma once

#include <drm/drm_vma_manager.h>
#include <vantu/rbtree.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_vyra_gem_object;
struct zuv_file;
struct zuv_vm_area;
struct zuv_vm_fault;

// Mapping types (the flags of VYRA_GEM_MMAP_OFFSET).
inline constexpr u32 VYRA_MMAP_TYPE_GTT = 0;    // through the aperture, write-combined
inline constexpr u32 VYRA_MMAP_TYPE_WC = 1;     // the object's pages, write-combined
inline constexpr u32 VYRA_MMAP_TYPE_WB = 2;     // the object's pages, cached
inline constexpr u32 VYRA_MMAP_TYPE_UC = 3;     // the object's pages, uncached
inline constexpr u32 VYRA_MMAP_TYPE_FIXED = 4;  // the backing store chooses

// One per object and mapping type.
struct vyra_mmap_offset {
    drm_mmap_offset_node vma_node;  // in the device's offset manager
    drm_vyra_gem_object* obj;
    u32 mmap_type;
    rb_tree_node offset;  // in the object's mmo_tree, by type
};

// VYRA_GEM_MMAP_OFFSET (index 36).
struct vyra_gem_mmap_offset_args {
    u32 handle;
    u32 pad;  // not read
    u64 offset;  // out
    u64 flags;   // the mapping type
    u64 extensions;
};
VMOD_CHECK_SIZE(vyra_gem_mmap_offset_args, 32);

// VYRA_GEM_MMAP (index 30), the legacy CPU mapping.
struct vyra_gem_mmap_args {
    u32 handle;
    u32 pad;
    u64 offset;
    u64 size;
    u64 addr_ptr;  // out
    u64 flags;
};
VMOD_CHECK_SIZE(vyra_gem_mmap_args, 40);
inline constexpr u32 VYRA_MMAP_WC = 0x1;

// The offset of the object behind handle for the mapping type, allowed to
// the file: 0, -ENOENT, -ENODEV (type not allowed), -ENOMEM, -ENOSPC.
[[nodiscard]] int vyra_gem_assign_mmap_offset_handle(drm_file_priv* file, u32 handle, u32 type, u64* offset);
int vyra_gem_mmap_offset_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_mmap_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
// The DRM core's dumb-buffer map request.
int vyra_gem_dumb_mmap_offset(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset);
// The version of aperture mappings clients are told.
u32 vyra_gem_mmap_gtt_version();

// The device file's mmap operation.
int vyra_gem_mmap(zuv_file* filp, zuv_vm_area* area);
// The operations of its areas; faults answer a page-fault result.
u32 vyra_gem_fault_cpu(zuv_vm_fault* vmf);
u32 vyra_gem_fault_gtt(zuv_vm_fault* vmf);
void vyra_gem_vm_open(zuv_vm_area* area);
void vyra_gem_vm_close(zuv_vm_area* area);
int vyra_gem_vm_access(zuv_vm_area* area, u32 addr, void* buf, int len, int write);
// The page-fault result of an error code.
u32 vyra_error_to_vmf_fault(int err);

// Revokes the aperture mappings of the object (the global GTT's mutex is
// taken; the locked form is for callers that hold it).
void vyra_gem_object_release_mmap_gtt(drm_vyra_gem_object* obj);
void vyra_gem_object_release_mmap_gtt_locked(drm_vyra_gem_object* obj);
// Revokes the user mappings of every offset of the object.
void vyra_gem_object_release_mmap_offset(drm_vyra_gem_object* obj);

}  // namespace vmod
