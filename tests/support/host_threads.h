// Host threads seen from a test: starting one in the running process,
// waiting on a flag, and the names the host keeps in its slot table.
#pragma once

#include "host/machine.h"
#include "host/memory.h"
#include "host/sched.h"

#include <vantu/sched.h>

#include <quarnevel/host.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Starts a thread of the running thread's process.
inline void spawn(sim::machine& m, const std::string& name, std::function<void()> body)
{
    m.create_thread(*m.current_thread()->proc, name, std::move(body));
}

// The host's tick count.
inline vmod::u32 ticks_now() { return GetTimerTicks(); }

// Sleeps a tick at a time until another thread sets the flag.
inline void wait_until(const bool& flag)
{
    while (!flag)
        Delay(1);
}

// The slot of the running thread.
inline vmod::u32 slot_number() { return (GetCurrSlot() - vmod::host_slot_table) / vmod::host_slot_record_size; }

inline std::string slot_name(vmod::u32 slot)
{
    char name[vmod::host_slot_name_len + 1] = {};
    std::memcpy(name, sim::memory::ptr(vmod::host_slot_record(slot)), vmod::host_slot_name_len);
    return name;
}

inline std::string host_thread_name(const vmod::zuv_task* t)
{
    vmod::u32 slot = vmod::host_slot_of_pid(static_cast<vmod::u32>(t->pid));
    return slot ? slot_name(slot) : "<no slot>";
}

// Thread id 0 names no thread; the host is not asked about it.
inline bool thread_alive(vmod::u32 tid) { return tid && vmod::host_slot_of_pid(tid) != 0; }

// The names of the live host threads.
inline std::vector<std::string> live_thread_names(sim::machine& m)
{
    std::vector<std::string> names;
    for (auto& t : m.sched().threads())
        if (t->state != sim::thread_state::dead && t->slot)
            names.push_back(slot_name(t->slot));
    return names;
}

inline bool thread_running(sim::machine& m, const std::string& name)
{
    for (const auto& n : live_thread_names(m))
        if (n == name)
            return true;
    return false;
}
