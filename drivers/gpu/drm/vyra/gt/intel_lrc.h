// The logical ring context image (graphics version 8 on): allocation with
// the context's ring and timeline, the register-state page built from the
// generation's packed table of register offsets, the values the driver owns
// kept current on every pin and submission, reset, runtime sampling, and
// the render engine's context-switch workaround batch.
//
// Contract:
// - The image is allocated on the first pin (alloc), mapped by pre-pin and
//   initialised once (the context's init flag); pin and every submission
//   refresh the ring registers and return the descriptor's image part.
// - The descriptor's upper dword (the context ID) belongs to the back end;
//   these functions return only the lower one's bits.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gt_engine;
struct intel_context;
struct kref;
struct vyra_gem_ww_ctx;

// intel_context::flags: the image was initialised.
inline constexpr u32 CONTEXT_INIT_BIT = 2;

// Context operations of the logical-ring back ends.
[[nodiscard]] int lrc_alloc_context(intel_context* ce, gt_engine* engine);
[[nodiscard]] int lrc_map_image(intel_context* ce, gt_engine* engine, vyra_gem_ww_ctx* ww, void** vaddr);
int lrc_pin_context(intel_context* ce, gt_engine* engine, void* vaddr);
void lrc_unpin_noop(intel_context* ce);
void lrc_unmap_image(intel_context* ce);
void lrc_reset_context(intel_context* ce);
void lrc_destroy_context(kref* ref);
void lrc_release_context(intel_context* ce);

// The ring registers (head given) and the render power state written into
// the pinned image; the descriptor's lower dword.
u64 lrc_refresh_regs(intel_context* ce, gt_engine* engine, u32 head);
// The image's register addresses rewritten for the engine it now runs on.
void lrc_refresh_offsets(intel_context* ce, gt_engine* engine);
void lrc_init_context_regs(intel_context* ce, gt_engine* engine, bool inhibit);
// The register state back to the engine's default (or an inhibited one).
void lrc_reset_context_regs(intel_context* ce, gt_engine* engine);
void lrc_init_image(intel_context* ce, gt_engine* engine, void* vaddr);
void lrc_account_runtime(intel_context* ce);

// The per-process space an image points at (a global GTT context's is its
// aliasing space; null without one), whether it has four levels, and the
// DMA address its page-directory pointer n holds.
gpu_address_space* lrc_context_vm(const intel_context* ce);
bool lrc_vm_is_4lvl(const gpu_address_space* vm);
u32 lrc_pd_address(gpu_address_space* vm, u32 n);

// The render engine's workaround batch of versions 8 and 9.
void lrc_build_wa_batch(gt_engine* engine);
void lrc_free_wa_batch(gt_engine* engine);

// The engine's packed register-offset table, and its expansion into the
// register-state dwords (closed with a batch end when asked).
const u8* lrc_reg_table(const gt_engine* engine);
void lrc_write_reg_offsets(u32* state, const u8* table, const gt_engine* engine, bool close);

// Dword indices of the generation's special slots (0: none).
struct lrc_slots {
    u8 mi_mode;
    u8 gpr0;
    u8 bb_per_ctx;
    u8 indirect_ptr;
    u8 indirect_offset;
    u8 cmd_buf_cctl;
};
lrc_slots lrc_slots_of(const gt_engine* engine);

}  // namespace vmod
