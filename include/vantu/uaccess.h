// Copies from and to the calling process's memory. Every client record and
// request argument crosses through these: a range must lie wholly in user
// space (below the kernel base, no wrap-around, not null) and be mapped for
// the caller.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Whether [p, p + len) lies wholly in user space; a null pointer never does.
bool zuv_user_range_ok(const void* p, usize len);

// 0, or -EFAULT when the range is refused or not mapped for the caller.
[[nodiscard]] int copy_from_user_checked(void* dst, const void* user_src, usize len);
[[nodiscard]] int copy_to_user_checked(void* user_dst, const void* src, usize len);

// Blocks holding a copy of the caller's bytes, or error pointers: -ENOMEM,
// -EFAULT (bad range, or a length the host would read as negative),
// -EINVAL (strndup_from_user found no terminator within n bytes).
void* memdup_from_user(const void* src, usize len);
// len bytes and a 0 byte after them.
void* memdup_user_terminated(const void* src, usize len);
char* strndup_from_user(const char* s, usize n);

}  // namespace vmod
