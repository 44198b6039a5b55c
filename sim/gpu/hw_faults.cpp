/*
 * Counts faults by kind and keeps the earliest ones in order of arrival, so the totals stay right
 * once the list is full.
 */
#include "hw_faults.h"

namespace sim::gpu {

void fault_log::record(u64 at_ns, fault_kind kind, std::string what)
{
    // Counted before the capacity check: after 257 faults total() gives 257 while entries() holds
    // 256.
    counts_[static_cast<size_t>(kind)]++;
    if (entries_.size() < capacity)
        entries_.push_back({at_ns, kind, std::move(what)});
}

u64 fault_log::total() const
{
    u64 n = 0;
    for (u64 c : counts_)
        n += c;
    return n;
}

void fault_log::clear()
{
    entries_.clear();
    counts_ = {};
}

const char* fault_log::name(fault_kind kind)
{
    switch (kind) {
    case fault_kind::unpowered_access:
        return "access to an unpowered unit";
    case fault_kind::pipe_without_timings:
        return "pipe enabled without timings";
    case fault_kind::fifo_underrun:
        return "FIFO underrun";
    case fault_kind::lost_power:
        return "unit lost its power";
    case fault_kind::unsettled_clock:
        return "pipe enabled on an unsettled clock";
    case fault_kind::out_of_sequence:
        return "step out of sequence";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace sim::gpu
