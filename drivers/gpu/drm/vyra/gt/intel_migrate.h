// The GT's migration context, made after a successful bring-up.
#pragma once

namespace vmod {

struct gt_migrate;
struct vyra_gt;

void intel_migrate_setup(gt_migrate* m, vyra_gt* gt);
void intel_migrate_teardown(gt_migrate* m);

}  // namespace vmod
