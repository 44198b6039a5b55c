// What the object code needs of VMAs (an object's bindings into GPU
// address spaces) until the VMA code defines the record.
#pragma once

#include <vantu/list.h>
#include <vantu/mutex.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_address_space;
struct vyra_ggtt_view;
struct vyra_vma;

// The VMA linked into an object's vma_list at link.
vyra_vma* vyra_vma_from_obj_link(list_head* link);
// The VMA linked into an address space's bound list at link.
vyra_vma* vyra_vma_from_vm_link(list_head* link);
drm_vyra_gem_object* vyra_vma_object(vyra_vma* vma);
// The object's VMA in the space for the view (null: the normal view),
// made when missing; an error value when it cannot be.
vyra_vma* vyra_vma_instance(drm_vyra_gem_object* obj, gpu_address_space* vm, const vyra_ggtt_view* view);
// The mutex of the VMA's address space.
mutex* vyra_vma_vm_mutex(vyra_vma* vma);
// Clears the pin count (interrupts off).
void vyra_vma_clear_pin_count(vyra_vma* vma);
bool vyra_vma_is_pinned(const vyra_vma* vma);
// Whether the VMA holds its view's page list.
bool vyra_vma_has_pages(const vyra_vma* vma);
// With the space's mutex held: 0 or an error.
[[nodiscard]] int __vyra_vma_unbind(vyra_vma* vma);
// Drops a reference; the last one unlinks the VMA from its object and frees it.
void vyra_vma_put(vyra_vma* vma);
// A handle of a per-process VMA is closed.
void vyra_vma_mark_closed(vyra_vma* vma);

// The object cache "vyra_vma", made by the module start.
[[nodiscard]] int vyra_vma_module_init();
void vyra_vma_module_exit();

}  // namespace vmod
