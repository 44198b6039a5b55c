// A counter changed by a thread and by an interrupt handler at once: the
// thread changes it in a loop for 2 ms of virtual time while 50 interrupts
// of one line change it from their handler.
#pragma once

#include "host/machine.h"

#include <quarnevel/host.h>

#include <gtest/gtest.h>

#include <functional>

struct interrupt_race_counts {
    int rounds;         // changes made by the thread
    int handler_calls;  // changes made by the handler
};

namespace interrupt_race_detail {

struct race {
    std::function<void()> in_handler;
    int handler_calls = 0;
};

inline vmod::u32 HOSTCALL handler(void* data)
{
    auto* r = static_cast<race*>(data);
    r->in_handler();
    r->handler_calls++;
    return 1;
}

}  // namespace interrupt_race_detail

// Runs on a simulated thread; every interrupt has come by the return.
inline interrupt_race_counts race_with_interrupts(sim::machine& m, const std::function<void()>& in_thread,
                                                  std::function<void()> in_handler)
{
    constexpr vmod::u32 line = 11;
    interrupt_race_detail::race r{std::move(in_handler)};
    EXPECT_NE(AttachIntHandler(line, interrupt_race_detail::handler, &r), 0u);
    for (int i = 1; i <= 50; i++)
        m.schedule_in(static_cast<vmod::u64>(i) * 20'000, [&m] { m.raise_irq(line); });
    int rounds = 0;
    vmod::u64 start = GetClockNs();
    while (GetClockNs() - start < 2'000'000) {
        in_thread();
        rounds++;
    }
    EXPECT_EQ(r.handler_calls, 50);
    return {rounds, r.handler_calls};
}
