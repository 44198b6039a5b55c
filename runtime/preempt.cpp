#include <vantu/preempt.h>

namespace vmod {

// One processor, one word; zero at load.
u32 zuv_preempt_count;

}  // namespace vmod
