// Activity tracking as the module start sees it: the object cache
// "active_node".
#pragma once

namespace vmod {

[[nodiscard]] int vyra_active_module_init();
void vyra_active_module_exit();

}  // namespace vmod
