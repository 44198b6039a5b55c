// Two batches the driver writes itself: the golden render state every fresh
// context runs before its image is recorded as the engine's default (render
// engines of graphics versions 6 to 9), and the residual-clearing batch the
// legacy ring back end of graphics version 7 runs between contexts.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct intel_context;
struct vyra_request;
struct vyra_vma;

// One version's golden batch: relocations are ascending byte offsets ended
// by -1; a relocated dword holds an offset within the batch page.
struct intel_renderstate_rodata {
    const s32* reloc;
    const u32* batch;
    u32 batch_items;  // dwords
};

// Owned by the caller; init zeroes it. From a successful init to fini the
// context stays pinned and the acquire context open.
struct intel_renderstate {
    vyra_gem_ww_ctx ww;
    const intel_renderstate_rodata* rodata;  // null: the engine gets none
    vyra_vma* vma;                            // the batch page in the global GTT
    u32 batch_offset;  // GGTT address
    u32 batch_size;    // bytes
    u32 aux_offset;
    u32 aux_size;
};

// 0, or a negative error with nothing held (fini is not called then).
[[nodiscard]] int intel_renderstate_init(intel_renderstate* so, intel_context* ce);
[[nodiscard]] int intel_renderstate_emit(intel_renderstate* so, vyra_request* rq);
void intel_renderstate_fini(intel_renderstate* so, intel_context* ce);

// The residual-clearing batch of a version-7 render engine: without a
// binding its size in bytes, else written into the binding's object (0 or
// the mapping's error).
[[nodiscard]] int gen7_setup_clear_gpr_bb(gt_engine* engine, vyra_vma* vma);
// count dwords reserved at the next multiple of align bytes from *cursor,
// the gap zeroed; *cursor moves past them.
u32* gen7_clear_batch_align(u32** cursor, u32 align, u32 count);

}  // namespace vmod
