// Memory of the running host program, as a caller's user buffer.
#pragma once

#include "host/machine.h"
#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>

#include <cstring>

// Mapped user memory of the running host program, followed by a page that
// is reserved but not mapped.
inline vmod::u8* user_buffer(sim::machine& m, vmod::u32 bytes)
{
    vmod::u32 a = m.mem().user_reserve(*m.current_thread()->proc, bytes, true);
    m.mem().user_reserve(*m.current_thread()->proc, vmod::host_page_size, false);
    return static_cast<vmod::u8*>(vmod::host_ptr(a));
}

// A page of the running host program that it may read but not write,
// holding the given bytes, followed by a page that is not mapped.
inline vmod::u8* user_read_only_page(sim::machine& m, const void* bytes, vmod::u32 len)
{
    sim::process& p = *m.current_thread()->proc;
    vmod::u32 a = m.mem().user_reserve(p, 2 * vmod::host_page_size, false);
    vmod::u32 phys = m.mem().alloc_page();
    std::memcpy(m.mem().ram(phys), bytes, len);
    m.mem().map(a, phys, vmod::host_pg_present | vmod::host_pg_user);
    return static_cast<vmod::u8*>(vmod::host_ptr(a));
}

// A record of T in the running program's memory.
template <typename T>
T* user_record(sim::machine& m, const T& value = {})
{
    auto* p = reinterpret_cast<T*>(user_buffer(m, sizeof(T)));
    std::memcpy(static_cast<void*>(p), &value, sizeof(T));
    return p;
}

// A pointer as a client writes it into a 64-bit record field: its address
// in the host's 32-bit space (0 for none).
inline vmod::u64 user_field(const void* p) { return vmod::host_addr(p); }
