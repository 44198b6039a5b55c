// Services the driver's load calls whose own headers have not landed yet:
// the VLV/CHV suspend state and the fast copy from write-combined memory.
#pragma once

namespace vmod {

struct vyra_device;

// 0 or -ENOMEM; the teardown frees it.
[[nodiscard]] int vlv_suspend_setup(vyra_device* dev);
void vlv_suspend_teardown(vyra_device* dev);
// Whether copies from write-combined memory may use streaming loads.
void vyra_memcpy_setup_early(vyra_device* dev);

}  // namespace vmod
