// Chains of extension records that request arguments carry in the caller's
// memory: each record starts with a vyra_user_extension head, whose name
// picks the handler of the caller's table.
#pragma once

#include <vantu/types.h>

namespace vmod {

// ext is the record's address in the caller's memory (read it with the
// checked copies); 0 or an error, which ends the walk.
using vyra_user_extension_fn = int (*)(void* ext, void* data);

// Walks the chain from the record at first (0: none). -EINVAL for non-zero
// flags or reserved words, a name without a handler in the table; -EFAULT
// for an address with a non-zero upper half or a record the caller cannot
// read; -E2BIG past 512 records; a handler's error as it gave it.
[[nodiscard]] int vyra_user_ext_chain_walk(u64 first, const vyra_user_extension_fn* table, u32 count, void* data);

}  // namespace vmod
