// What the hardware does when a driver gets a step wrong, on record: the
// machine carries on as the hardware would (a write that goes nowhere, a
// pipe that does not start, a FIFO underrun, a dark monitor) and the log
// says what happened, when and to which unit, for the tests and for the
// runner's report.
#pragma once

#include "host/records.h"

#include <array>
#include <string>
#include <vector>

namespace sim::gpu {

enum class fault_kind : u8 {
    unpowered_access,      // a register of a unit whose power well is off
    pipe_without_timings,  // a transcoder enabled before its timings were written
    fifo_underrun,         // a pipe whose planes or link cannot be fed
    lost_power,            // a running pipe or port whose power well went off
    unsettled_clock,       // a transcoder enabled on a PLL that had not settled
    out_of_sequence,       // a step of a hardware sequence left out, or taken out of its order
};
constexpr size_t fault_kinds = 6;
static_assert(static_cast<size_t>(fault_kind::out_of_sequence) + 1 == fault_kinds, "one count per kind");

struct hw_fault {
    u64 at_ns = 0;
    fault_kind kind = fault_kind::unpowered_access;
    std::string what;
};

class fault_log {
public:
    // The first `capacity` faults are kept; later ones are only counted.
    static constexpr size_t capacity = 256;

    void record(u64 at_ns, fault_kind kind, std::string what);
    const std::vector<hw_fault>& entries() const { return entries_; }
    // Every fault of a kind so far, kept or not.
    u64 count(fault_kind kind) const { return counts_[static_cast<size_t>(kind)]; }
    u64 total() const;
    void clear();

    static const char* name(fault_kind kind);

private:
    std::vector<hw_fault> entries_;
    std::array<u64, fault_kinds> counts_{};
};

}  // namespace sim::gpu
