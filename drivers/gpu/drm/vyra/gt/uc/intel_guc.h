// The GuC core: per-generation registers and interrupt hooks, bring-up of
// its memory and boot parameters, the firmware load with its boot-status
// decoding, the MMIO request channel (scratch registers, used before the
// command transport runs and for suspend), the message bits the GuC leaves
// in soft scratch 15, suspend and resume, and its GGTT buffers.
#pragma once

#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_types.h"

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct vyra_gt;

vyra_gt* guc_to_gt(vyra_guc* guc);

void intel_guc_setup_early(vyra_guc* guc);
void intel_guc_setup_send_regs(vyra_guc* guc);
void intel_guc_setup_late(vyra_guc* guc);
[[nodiscard]] int intel_guc_bring_up(vyra_guc* guc);
void intel_guc_tear_down(vyra_guc* guc);
void intel_guc_write_boot_params(vyra_guc* guc);
[[nodiscard]] int intel_guc_load_firmware(vyra_guc* guc);
[[nodiscard]] int intel_guc_suspend_fw(vyra_guc* guc);
[[nodiscard]] int intel_guc_resume_fw(vyra_guc* guc);
// Back to "loadable" with its interrupt off and the channel down.
void intel_guc_sanitize(vyra_guc* guc);

// A request of up to the send registers' count of dwords: with a reply
// buffer the number of dwords copied into it, else the reply's data bits;
// a negative error (-EMSGSIZE for a request longer than the registers,
// -ETIMEDOUT for no reply, -ENXIO for a failure reply, -EPROTO otherwise).
[[nodiscard]] int intel_guc_mmio_request(vyra_guc* guc, const u32* request, u32 len, u32* reply, u32 reply_size);
void intel_guc_kick(vyra_guc* guc);
[[nodiscard]] int intel_guc_process_mmio_msg(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int intel_guc_auth_huc_request(vyra_guc* guc, u32 rsa_offset);

// A pinned shared-memory buffer the GuC can reach (at or above the GTT's
// pin bias), or an error value; the mapped form also maps it for the CPU.
vyra_vma* intel_guc_alloc_ggtt_buffer(vyra_guc* guc, u32 size);
[[nodiscard]] int intel_guc_alloc_mapped_buffer(vyra_guc* guc, u32 size, vyra_vma** out, void** vaddr);
u32 intel_guc_ggtt_offset(vyra_guc* guc, vyra_vma* vma);
bool intel_guc_buffer_in_lmem(vyra_vma* vma);

// An error line of the GuC's device: "[drm] *ERROR* " and the text.
void intel_guc_err(vyra_guc* guc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void intel_guc_print_load_status(vyra_uc_firmware* fw, drm_print_sink* p);

// Decoded from the status register after the boot wait.
bool intel_guc_status_ready(u32 status);

// The states the other Parts ask about.
inline bool intel_guc_is_supported(const vyra_guc* guc) { return intel_uc_fw_is_supported(&guc->fw); }
inline bool intel_guc_is_wanted(const vyra_guc* guc) { return intel_uc_fw_is_wanted(&guc->fw); }
inline bool intel_guc_is_used(const vyra_guc* guc) { return intel_uc_fw_is_available(&guc->fw); }
inline bool intel_guc_is_running(const vyra_guc* guc) { return intel_uc_fw_is_running(&guc->fw); }
inline bool intel_guc_is_ready(const vyra_guc* guc) { return intel_guc_is_running(guc) && guc->ct.is_enabled; }
inline bool intel_guc_submission_is_used(const vyra_guc* guc) { return intel_guc_is_used(guc) && guc->wants_submit; }
inline bool intel_guc_slpc_is_used(const vyra_guc* guc)
{
    return intel_guc_submission_is_used(guc) && guc->slpc.wants_run;
}

}  // namespace vmod
