// RCU: callbacks that run once every reader that might still see the old
// data is done.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct rcu_head;

using rcu_callback_fn = void (*)(rcu_head* head);

struct rcu_head {
    rcu_head* next;
    rcu_callback_fn func;
};

// Runs func(head) after a grace period.
void call_rcu(rcu_head* head, rcu_callback_fn func);
// Runs the callbacks whose grace period is over; the "ktimer" thread calls
// it once per tick.
void rcu_run_callbacks();

}  // namespace vmod
