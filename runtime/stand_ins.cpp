// Temporary stand-ins for services of the host runtime that are not built
// yet. Each is replaced by its real implementation; nothing else belongs here.

namespace vmod {

// Temporary, until the radix tree exists: its node cache needs no set-up.
void radix_tree_setup() {}

}  // namespace vmod
