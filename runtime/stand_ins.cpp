// Temporary stand-ins for services of the host runtime that are not built
// yet. Each is replaced by its real implementation; nothing else belongs here.
#include <vantu/rcupdate.h>

namespace vmod {

// Temporary, until RCU exists: no reader ever waits, so a callback may run at
// once and there is nothing left for the tick to run.
void call_rcu(rcu_head* head, rcu_callback_fn func) { func(head); }
void rcu_run_callbacks() {}

// Temporary, until the radix tree exists: its node cache needs no set-up.
void radix_tree_setup() {}

// Temporary, until SRCU and softirq exist: no grace period is pending and
// no tasklet can be raised, so there is nothing to start.
void srcu_start() {}
int zuv_softirq_start() { return 0; }

}  // namespace vmod
