// Exports for the host's disk: LoadFile and FS_Service.
#include "exports.h"

#include "disk.h"
#include "machine.h"
#include "memory.h"
#include "sched.h"

#include <cstring>

using namespace sim;

namespace {

// Status in the low half, byte count in the high: status 0 with 512 bytes gives 0x20000000000.
u64 fs_result(u32 status, u32 bytes) { return status | static_cast<u64>(bytes) << 32; }

}  // namespace

extern "C" {

u64 LoadFile(const char* path)
{
    machine& m = host::call();
    if (m.should_fail("LoadFile") || !path)
        return 0;
    auto a = host::from_ptr(m, path, "LoadFile");
    // A pointer outside the host window has already been logged by from_ptr, so the call just
    // answers 0.
    if (!a)
        return 0;
    auto [block, size] = m.drive().load_at(*a);
    return block | static_cast<u64>(size) << 32;
}

u64 FS_Service(fs_info* info)
{
    machine& m = host::call();
    if (m.should_fail("FS_Service"))
        return fs_result(fs_device_error, 0);
    if (!info)
        return fs_result(fs_not_found, 0);
    auto at = host::from_ptr(m, info, "FS_Service");
    if (!at)
        return fs_result(fs_not_found, 0);
    u32 a = *at;
    // Checked over the whole block before the memcpy, which reads the caller's memory natively and
    // could fault on an unmapped page.
    if (!m.drive().readable(a, sizeof(fs_info))) {
        m.host_error("FS_Service(%#x): the info block is not in mapped memory of the caller", a);
        return fs_result(fs_bad_address, 0);
    }
    // The block is read once: the service works on its own copy.
    fs_info copy;
    std::memcpy(&copy, info, sizeof copy);
    auto [status, bytes] = m.drive().service(copy);
    return fs_result(status, bytes);
}

}  // extern "C"
