// The floating-point save bracket.
#pragma once

namespace vmod {

void kernel_fpu_enter();
void kernel_fpu_leave();

}  // namespace vmod
