// GuC RC: whether the GuC or the host controls the GT's RC6 entry.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_guc;
struct vyra_uc;

void intel_guc_rc_setup_early(vyra_guc* guc);
// Whether the GuC runs RC6: GuC submission used and RC chosen with it.
bool intel_uc_uses_guc_rc(vyra_uc* uc);
// -EOPNOTSUPP unless the GuC can run RC with GuC submission wanted,
// -EINVAL unless the GuC is ready; otherwise the GuC's answer.
[[nodiscard]] int intel_guc_rc_to_guc(vyra_guc* guc);
[[nodiscard]] int intel_guc_rc_to_host(vyra_guc* guc);

}  // namespace vmod
