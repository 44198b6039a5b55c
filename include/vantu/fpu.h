// The floating-point save bracket.
#pragma once

namespace vmod {

void kernel_fpu_enter();
void kernel_fpu_leave();

// The bracket around one scope.
class kernel_fpu_guard {
public:
    kernel_fpu_guard() { kernel_fpu_enter(); }
    ~kernel_fpu_guard() { kernel_fpu_leave(); }
    kernel_fpu_guard(const kernel_fpu_guard&) = delete;
    kernel_fpu_guard& operator=(const kernel_fpu_guard&) = delete;
};

}  // namespace vmod
