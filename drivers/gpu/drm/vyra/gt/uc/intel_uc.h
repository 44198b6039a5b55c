// The microcontroller layer (GuC and HuC) as the GT's stages call it; its
// operations table (init, fini, hardware init and fini) is the first member
// of the GT's vyra_uc.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_uc;

void intel_uc_setup_early(vyra_uc* uc);
void intel_uc_setup_mmio(vyra_uc* uc);
void intel_uc_setup_late(vyra_uc* uc);
void intel_uc_remove(vyra_uc* uc);
void intel_uc_release_late(vyra_uc* uc);
// 0 or a negative error within the time-out (jiffies).
[[nodiscard]] int intel_uc_wait_for_idle(vyra_uc* uc, s32 timeout);
// GuC submission: the firmware is past "loadable" (status above 4) and
// was selected.
bool intel_uc_uses_guc_submission(vyra_uc* uc);

}  // namespace vmod
