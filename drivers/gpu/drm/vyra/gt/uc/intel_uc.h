// The microcontroller layer between the GT and its GuC and HuC: whether
// they are wanted (the enable_guc parameter and the platform), their
// firmware through fetch, initialisation and the hardware load, and the
// GT's suspend, resume and reset steps forwarded to the GuC. The GT reaches
// the per-state steps through the operations table installed at early
// set-up (the first member of vyra_uc); the rest are plain functions.
//
// enable_guc: bit 0 GuC submission, bit 1 HuC loading, -1 automatic. This
// system starts with 0: the firmware stays "DISABLED" and the inactive
// table only checks that no earlier boot left the GuC's WOPCM locked.
#pragma once

#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_types.h"

#include <vantu/types.h>

namespace vmod {

void intel_uc_setup_early(vyra_uc* uc);
void intel_uc_setup_mmio(vyra_uc* uc);
void intel_uc_setup_late(vyra_uc* uc);
void intel_uc_remove(vyra_uc* uc);
void intel_uc_release_late(vyra_uc* uc);

// Around GPU resets and wedging, and at GT sanitising.
void intel_uc_prepare_reset(vyra_uc* uc);
void intel_uc_reset_submission(vyra_uc* uc, bool stalled);
void intel_uc_finish_reset(vyra_uc* uc);
void intel_uc_cancel_all_requests(vyra_uc* uc);

// Power transitions.
void intel_uc_suspend_system(vyra_uc* uc);
void intel_uc_suspend_runtime(vyra_uc* uc);
[[nodiscard]] int intel_uc_resume_system(vyra_uc* uc);
[[nodiscard]] int intel_uc_resume_runtime(vyra_uc* uc);

// The slots of the two tables, for the GT and for tests.
[[nodiscard]] int intel_uc_sanitize_hw(vyra_uc* uc);
[[nodiscard]] int intel_uc_hw_bring_up(vyra_uc* uc);
[[nodiscard]] int intel_uc_check_hw_unused(vyra_uc* uc);
bool intel_uc_wopcm_locked(vyra_uc* uc);

// Whether the GuC's work is done: the replies GuC submission still waits
// for, within the time-out (jiffies).
[[nodiscard]] int intel_uc_wait_for_idle(vyra_uc* uc, s32 timeout);
// GuC submission: the firmware is available or later and was selected.
bool intel_uc_uses_guc_submission(vyra_uc* uc);

// Communication with a running GuC: the CT channel, the message bits it
// left in soft scratch 15, its interrupt.
[[nodiscard]] int intel_guc_start_communication(vyra_guc* guc);
void intel_guc_fetch_mmio_msg(vyra_guc* guc);

}  // namespace vmod
