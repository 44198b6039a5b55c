// Kernel threads.
#include <vantu/kthread.h>

namespace vmod {

char zuv_log_prefix[8] = "zuv";

}  // namespace vmod
