// Binding framebuffers for scan-out: the global GTT (with a fence where the
// plane needs one) or, for tiled framebuffers from display version 13, a
// display page table: a private address space whose entries live in an
// object bound in the global GTT.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_framebuffer;
struct gpu_address_space;
struct intel_display_fb;
struct plane_state;
struct vyra_ggtt_view;
struct vyra_vma;

// The display priority of the fences a scan-out waits for.
inline constexpr int VYRA_PRIORITY_DISPLAY = 1026;

// Binds the plane state's framebuffer (ggtt_vma, and dpt_vma inside a
// display page table): 0 or the error, nothing left pinned on failure.
[[nodiscard]] int intel_plane_pin_framebuffer(plane_state* state);
void intel_plane_unpin_framebuffer(plane_state* state);

// The scan-out binding of a framebuffer's object for the view, with a
// reference, or an error value; out_flags gets PLANE_HAS_FENCE.
vyra_vma* intel_fb_pin_for_scanout(const drm_kms_framebuffer* fb, bool phys_cursor, const vyra_ggtt_view* view,
                                   bool uses_fence, unsigned long* out_flags);
// Drops the fence (with PLANE_HAS_FENCE), the pin and the reference.
void intel_fb_unpin_vma(vyra_vma* vma, unsigned long flags);

// A framebuffer's display page table, with its entries in a stolen (or
// local-memory) object; or an error value.
gpu_address_space* display_page_table_create(intel_display_fb* fb);
void display_page_table_destroy(gpu_address_space* vm);
// Binds the entries' object in the global GTT and maps them: the binding
// with a reference, or an error value. Several pins may be held at once.
vyra_vma* display_page_table_pin(gpu_address_space* vm);
void display_page_table_unpin(gpu_address_space* vm);

}  // namespace vmod
