// A status that follows its request after a delay in virtual time and
// never before: a request that changes restarts the wait, and the status
// keeps its old value until the wait is over.
#pragma once

#include "host/records.h"

namespace sim::gpu {

class timed_state {
public:
    // Returns when the status will show the request (now when it already does).
    u64 request(bool on, u64 now, u64 delay)
    {
        settle(now);
        if (on != wanted_) {
            wanted_ = on;
            at_ = now + delay;
            settle(now);
        }
        return shown_ == wanted_ ? now : at_;
    }
    bool get(u64 now)
    {
        settle(now);
        return shown_;
    }
    bool wanted() const { return wanted_; }
    // Both at once, as the firmware left it at power-on.
    void force(bool on)
    {
        shown_ = wanted_ = on;
        at_ = 0;
    }

private:
    void settle(u64 now)
    {
        if (now >= at_)
            shown_ = wanted_;
    }

    bool shown_ = false;
    bool wanted_ = false;
    u64 at_ = 0;
};

}  // namespace sim::gpu
