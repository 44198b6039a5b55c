// Copies from and to the calling process's memory. Every client record and
// request argument crosses through these: a range must lie wholly in user
// space (below the kernel base, no wrap-around, not null) and be mapped for
// the caller.
#pragma once

#include <quarnevel/host.h>
#include <vantu/errno.h>
#include <vantu/types.h>

namespace vmod {

// Whether [p, p + len) lies wholly in user space; a null pointer never does.
bool zuv_user_range_ok(const void* p, usize len);

// A client pointer carried in a 32-bit record field: an address in the
// caller's space, 0 for none.
inline void* user_ptr_from_u32(u32 value) { return host_ptr_as<void>(value); }

// A client pointer carried in a 64-bit record field. A value the 32-bit
// address space cannot hold becomes null, which every checked copy refuses,
// rather than being cut to a different address.
inline void* user_ptr_from_u64(u64 value)
{
    if (value >> 32)
        return nullptr;
    return user_ptr_from_u32(static_cast<u32>(value));
}

// 0, or -EFAULT when the range is refused or not mapped for the caller.
[[nodiscard]] int copy_from_user_checked(void* dst, const void* user_src, usize len);
[[nodiscard]] int copy_to_user_checked(void* user_dst, const void* src, usize len);

// The address of element index of a client array of size-byte elements;
// null (which every checked copy refuses) for a null array or an address
// that wraps.
inline void* user_element_ptr(const void* user_array, usize index, usize size)
{
    uptr offset;
    uptr addr;
    if (!user_array || __builtin_mul_overflow(static_cast<uptr>(index), static_cast<uptr>(size), &offset) ||
        __builtin_add_overflow(reinterpret_cast<uptr>(user_array), offset, &addr))
        return nullptr;
    return reinterpret_cast<void*>(addr);
}

// One element of a client array: 0 or -EFAULT.
[[nodiscard]] inline int copy_to_user_element(void* user_array, usize index, const void* src, usize size)
{
    void* p = user_element_ptr(user_array, index, size);
    return p ? copy_to_user_checked(p, src, size) : -EFAULT;
}
[[nodiscard]] inline int copy_from_user_element(void* dst, const void* user_array, usize index, usize size)
{
    void* p = user_element_ptr(user_array, index, size);
    return p ? copy_from_user_checked(dst, p, size) : -EFAULT;
}

// Blocks holding a copy of the caller's bytes, or error pointers: -ENOMEM,
// -EFAULT (bad range, or a length the host would read as negative),
// -EINVAL (strndup_from_user found no terminator within n bytes).
void* memdup_from_user(const void* src, usize len);
// count elements of size bytes. The size is computed in 64 bits, so both
// builds treat a huge count alike: a list of 2 GB or more cannot lie in
// user space and gives -EFAULT.
void* memdup_array_from_user(const void* src, u64 count, u64 size);
// len bytes and a 0 byte after them.
void* memdup_user_terminated(const void* src, usize len);
char* strndup_from_user(const char* s, usize n);

}  // namespace vmod
