// The GuC's additional data structure (ADS): a GGTT block whose address the
// GuC gets in its boot parameters. It holds the scheduling policies, the
// engines present per class with their mapping table, the registers the
// GuC saves and restores around an engine reset (per engine, sorted and
// without duplicates), the default context image of each class and the
// GuC's private data area.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct vyra_guc;

[[nodiscard]] int intel_guc_ads_create(vyra_guc* guc);
void intel_guc_ads_destroy(vyra_guc* guc);
// Before every load try: filled again, the private area zeroed.
void intel_guc_ads_rewrite(vyra_guc* guc);
// Once the engines recorded their default context images (GuC submission).
void intel_guc_ads_capture_default_images(vyra_guc* guc);
// After a GuC submission reset: the policies again, and told to a ready
// GuC. -EOPNOTSUPP without a block.
[[nodiscard]] int intel_guc_ads_update_policies(vyra_guc* guc);
void intel_guc_ads_print_policies(vyra_guc* guc, drm_print_sink* p);

}  // namespace vmod
