// The stress mode's preemption points: a module built with function
// instrumentation calls these at every function entry and exit.
#include "../host/machine.h"
#include "../host/sched.h"

extern "C" {

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void*, void*)
{
    sim::machine* m = sim::machine::current_or_null();
    if (m && m->config().stress_seed)
        m->sched().stress_point();
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}

}  // extern "C"
