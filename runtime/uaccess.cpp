// The checked copies between the kernel and the calling process's memory,
// and the duplication helpers built on them.
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

// The flags memdup_from_user allocates with.
constexpr alloc_flags memdup_alloc_flags = 0x102cc0;
// Lengths from here up are negative as the host's 32-bit sizes.
constexpr usize negative_length = 0x80000000u;
// strndup_from_user reads the string in chunks of this size.
constexpr usize string_chunk = 64;

bool length_is_negative(usize len)
{
    // A bad length is the caller's fault whatever memory there is, so it is
    // refused before anything is allocated.
    return WARN_ON_ONCE(len >= negative_length);
}

// The length of the caller's string, at most n, read through the checked
// copy one chunk at a time; a chunk never crosses a page, so a string that
// ends just before an unmapped page is read.
int strnlen_from_user(const char* s, usize n, usize* len)
{
    host_addr_t a;
    if (!s || !host_addr_try(s, &a))
        return -EFAULT;
    char buf[string_chunk];
    usize done = 0;
    while (done < n) {
        usize chunk = n - done < string_chunk ? n - done : string_chunk;
        usize page_left = host_page_size - ((a + done) & (host_page_size - 1));
        if (chunk > page_left)
            chunk = page_left;
        int err = copy_from_user_checked(buf, s + done, chunk);
        if (err)
            return err;
        const char* nul = static_cast<const char*>(bytes_scan(buf, '\0', chunk));
        if (nul != buf + chunk) {
            *len = done + static_cast<usize>(nul - buf);
            return 0;
        }
        done += chunk;
    }
    *len = n;
    return 0;
}

}  // namespace

bool zuv_user_range_ok(const void* p, usize len)
{
    host_addr_t a;
    if (!p || !host_addr_try(p, &a) || a == 0)
        return false;
    return a < host_user_top && len <= host_user_top - a;
}

int copy_from_user_checked(void* dst, const void* user_src, usize len)
{
    if (!zuv_user_range_ok(user_src, len))
        return -EFAULT;
    return cpu_copy_from_user(dst, user_src, len) ? -EFAULT : 0;
}

int copy_to_user_checked(void* user_dst, const void* src, usize len)
{
    if (!zuv_user_range_ok(user_dst, len))
        return -EFAULT;
    return cpu_copy_to_user(user_dst, src, len) ? -EFAULT : 0;
}

void* memdup_from_user(const void* src, usize len)
{
    if (length_is_negative(len))
        return ERR_PTR(-EFAULT);
    void* p = kmalloc(len, memdup_alloc_flags);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user_checked(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

void* memdup_array_from_user(const void* src, u64 count, u64 size)
{
    // Neither factor is above 2^32 here in practice; a product past 2^63
    // is refused as well.
    u64 bytes;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes >= negative_length)
        return ERR_PTR(-EFAULT);
    return memdup_from_user(src, static_cast<usize>(bytes));
}

void* memdup_user_terminated(const void* src, usize len)
{
    if (length_is_negative(len))
        return ERR_PTR(-EFAULT);
    char* p = static_cast<char*>(kmalloc(len + 1, ALLOC_KERNEL));
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user_checked(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}

char* strndup_from_user(const char* s, usize n)
{
    usize len;
    int err = strnlen_from_user(s, n, &len);
    if (err)
        return ERR_PTR<char>(err);
    if (len + 1 > n)
        return ERR_PTR<char>(-EINVAL);
    char* p = static_cast<char*>(memdup_from_user(s, len + 1));
    if (IS_ERR(p))
        return p;
    p[len] = '\0';
    return p;
}

}  // namespace vmod
