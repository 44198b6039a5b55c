// The driver's module init and its parameters.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Runs the driver's init functions and registers the PCI driver, so that the
// GPU is probed and the driver loaded before it returns.
int vyra_module_init();

}  // namespace vmod
