// Objects converted to one physically contiguous block (for hardware that
// needs a physical address). Such an object keeps its memory-backed file
// but has no page records.
#pragma once

namespace vmod {

struct drm_vyra_gem_object;
struct sg_list_table;
struct vyra_gem_pread_args;
struct vyra_gem_pwrite_args;

// With the object locked: moves the object's contents into one coherent
// block (its size rounded up to a power of two, so any alignment up to
// align is met), pinned for the object's life; 0 when it already is
// converted. -EINVAL (align above the size, not a memory-backed object, a
// bit-17 swizzled tiled object), -EFAULT (purgeable, or pinned by the
// tiling quirk), -EBUSY (a kernel mapping or pinned pages), -ENOMEM, or
// the unbind's error; a failure leaves the object as it was.
[[nodiscard]] int vyra_gem_object_attach_phys(drm_vyra_gem_object* obj, int align);

// The put_pages, pread and pwrite of converted objects, reached through
// the memory-backed store's table.
void vyra_gem_phys_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages);
[[nodiscard]] int vyra_gem_phys_pread(drm_vyra_gem_object* obj, const vyra_gem_pread_args* args);
[[nodiscard]] int vyra_gem_phys_pwrite(drm_vyra_gem_object* obj, const vyra_gem_pwrite_args* args);

}  // namespace vmod
