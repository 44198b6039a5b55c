// Memory of the running host program, as a caller's user buffer.
#pragma once

#include "host/machine.h"
#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>

// Mapped user memory of the running host program, followed by a page that
// is reserved but not mapped.
inline vmod::u8* user_buffer(sim::machine& m, vmod::u32 bytes)
{
    vmod::u32 a = m.mem().user_reserve(*m.current_thread()->proc, bytes, true);
    m.mem().user_reserve(*m.current_thread()->proc, vmod::host_page_size, false);
    return static_cast<vmod::u8*>(vmod::host_ptr(a));
}
