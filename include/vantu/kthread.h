// Kernel threads and the big-stack runner.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Names host threads "@<prefix>-<short name>"; "zuv" until the entry sets it.
extern char zuv_log_prefix[8];

// Runs fn(arg) on a fresh 128 KB stack in the calling thread; -12 when the
// stack cannot be had.
int zuv_run_on_big_stack(s32 (*fn)(void*), void* arg);

}  // namespace vmod
