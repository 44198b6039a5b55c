// The init calls of start-up, run in table order.
#pragma once

#include <vantu/types.h>

namespace vmod {

using zuv_initcall = int (*)();
inline constexpr usize zuv_initcall_count = 8;
extern const zuv_initcall zuv_initcall_table[zuv_initcall_count];

int empty_initcall();

}  // namespace vmod
