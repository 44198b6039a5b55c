// The module's variables as loaded: a new machine starts with a freshly
// loaded module.
#pragma once

namespace sim {

// Puts the module's writable data back to its image at program start.
void restore_module_image();

}  // namespace sim
