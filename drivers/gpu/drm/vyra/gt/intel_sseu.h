// The render engine's slices, subslices (dual-subslices from graphics
// version 12) and execution units as the fuses leave them: one topology
// record per GT, read once at MMIO set-up, with the totals, the power-gating
// capabilities, the RPCS value a context image carries and the print lines.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct intel_context;
struct vyra_gt;

// Layout limits of the record.
inline constexpr u32 GEN_MAX_SLICES = 3;
inline constexpr u32 GEN_MAX_SUBSLICES = 32;
inline constexpr u32 GEN_MAX_EUS = 16;
inline constexpr u32 GEN_MAX_SUBSLICE_STRIDE = (GEN_MAX_SUBSLICES + 7) / 8;
inline constexpr u32 GEN_MAX_EU_STRIDE = (GEN_MAX_EUS + 7) / 8;
inline constexpr u32 GEN_SSEU_SUBSLICE_BYTES = 12;
inline constexpr u32 GEN_SSEU_EU_BYTES = 192;

struct sseu_topology {
    u8 slice_mask;
    // Slice s: subslice_mask_bytes bytes at s * subslice_mask_bytes.
    u8 subslice_masks[GEN_SSEU_SUBSLICE_BYTES];
    // Slice s, subslice n: eu_mask_bytes at (s * subslice_limit + n) * eu_mask_bytes.
    u8 eu_masks[GEN_SSEU_EU_BYTES];
    u16 eu_count;
    u8 eus_per_subslice;
    u8 pool_min_eus;
    u8 subslices_with_7_eus[GEN_MAX_SLICES];
    u8 slice_pg : 1;
    u8 subslice_pg : 1;
    u8 eu_pg : 1;
    u8 slice_limit;
    u8 subslice_limit;
    u8 eu_limit;
    u8 subslice_mask_bytes;
    u8 eu_mask_bytes;
};

// A context's requested configuration (the RPCS request).
struct sseu_request {
    u8 slice_mask;
    u8 subslice_mask;
    u8 min_eus_per_subslice;
    u8 max_eus_per_subslice;
};
static_assert(sizeof(sseu_request) == 4);

// Fills the GT's topology from the fuses (MMIO set-up).
void intel_sseu_setup(vyra_gt* gt);
void intel_sseu_limits_set(sseu_topology* sseu, u8 slices, u8 subslices, u8 eus);
u16 intel_sseu_eu_total(const sseu_topology* sseu);
u32 intel_sseu_subslice_total(const sseu_topology* sseu);
u32 intel_sseu_subslices_of(const sseu_topology* sseu, u8 slice);
u32 intel_sseu_subslice_count(const sseu_topology* sseu, u8 slice);
// The EU mask of one subslice.
u16 intel_sseu_eus_of(const sseu_topology* sseu, u32 slice, u32 subslice);
// Bit i set when any of the i-th group of dss_per_slice bits is set.
u16 intel_sseu_slices_from_dss(u64 dss_mask, u32 dss_per_slice);
// The engine's default request: every slice, the first slice's subslices,
// the most EUs per subslice as both bounds.
sseu_request intel_sseu_from_device_info(const sseu_topology* sseu);
// The render power-clock-state value for the request (0 before version 9).
u32 intel_sseu_rpcs_value(vyra_gt* gt, const sseu_request* req);
// Changes a context's configuration: 0 or an error.
[[nodiscard]] int intel_context_set_sseu(intel_context* ce, sseu_request req);

void intel_sseu_dump(const sseu_topology* sseu, drm_print_sink* p);
void intel_sseu_print_topology(const sseu_topology* sseu, drm_print_sink* p);

}  // namespace vmod
