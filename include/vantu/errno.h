// Error numbers of the system. Results are 0 or a negated number; the
// values are the ones the host's C library uses too, so the names are
// defined only where a hosted test has not brought them in already.
#pragma once

#include <vantu/types.h>

#ifndef EPERM
// Each name is guarded on its own, so a C library header included earlier keeps its definitions
// and only the missing names are filled in here. Included later, such a header may define a name
// again without complaint as long as the value is spelled the same.
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef ESRCH
#define ESRCH 3
#endif
#ifndef EINTR
#define EINTR 4
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef E2BIG
#define E2BIG 7
#endif
#ifndef ENOEXEC
#define ENOEXEC 8
#endif
#ifndef EBADF
#define EBADF 9
#endif
#ifndef ECHILD
#define ECHILD 10
#endif
#ifndef EAGAIN
#define EAGAIN 11
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef EXDEV
#define EXDEV 18
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef ENOTDIR
#define ENOTDIR 20
#endif
#ifndef EISDIR
#define EISDIR 21
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENFILE
#define ENFILE 23
#endif
#ifndef EMFILE
#define EMFILE 24
#endif
#ifndef ENOTTY
#define ENOTTY 25
#endif
#ifndef EFBIG
#define EFBIG 27
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef ESPIPE
#define ESPIPE 29
#endif
#ifndef EROFS
#define EROFS 30
#endif
#ifndef EMLINK
#define EMLINK 31
#endif
#ifndef EPIPE
#define EPIPE 32
#endif
#ifndef EDOM
#define EDOM 33
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef EDEADLK
#define EDEADLK 35
#endif
#ifndef ENAMETOOLONG
#define ENAMETOOLONG 36
#endif
#ifndef ENOLCK
#define ENOLCK 37
#endif
#ifndef ENOSYS
#define ENOSYS 38
#endif
#ifndef ENOTEMPTY
#define ENOTEMPTY 39
#endif
#ifndef ELOOP
#define ELOOP 40
#endif
#ifndef ENOMSG
#define ENOMSG 42
#endif
#ifndef EIDRM
#define EIDRM 43
#endif
#ifndef ECHRNG
#define ECHRNG 44
#endif
#ifndef ENODATA
#define ENODATA 61
#endif
#ifndef ETIME
#define ETIME 62
#endif
#ifndef ENOPKG
#define ENOPKG 65
#endif
#ifndef ENOLINK
#define ENOLINK 67
#endif
#ifndef EPROTO
#define EPROTO 71
#endif
#ifndef EMULTIHOP
#define EMULTIHOP 72
#endif
#ifndef EBADMSG
#define EBADMSG 74
#endif
#ifndef EOVERFLOW
#define EOVERFLOW 75
#endif
#ifndef EILSEQ
#define EILSEQ 84
#endif
#ifndef EUSERS
#define EUSERS 87
#endif
#ifndef ENOTSOCK
#define ENOTSOCK 88
#endif
#ifndef EMSGSIZE
#define EMSGSIZE 90
#endif
#ifndef EPROTONOSUPPORT
#define EPROTONOSUPPORT 93
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#ifndef EADDRINUSE
#define EADDRINUSE 98
#endif
#ifndef ENETDOWN
#define ENETDOWN 100
#endif
#ifndef ENOBUFS
#define ENOBUFS 105
#endif
#ifndef ESHUTDOWN
#define ESHUTDOWN 108
#endif
#ifndef ETIMEDOUT
#define ETIMEDOUT 110
#endif
#ifndef ECONNREFUSED
#define ECONNREFUSED 111
#endif
#ifndef EHOSTUNREACH
#define EHOSTUNREACH 113
#endif
#ifndef EALREADY
#define EALREADY 114
#endif
#ifndef EINPROGRESS
#define EINPROGRESS 115
#endif
#ifndef ESTALE
#define ESTALE 116
#endif
#ifndef EREMOTE
// Out of numeric order: 66 belongs between ENOPKG and ENOLINK. EREMOTEIO below is a separate
// number, 121.
#define EREMOTE 66
#endif
#ifndef EREMOTEIO
#define EREMOTEIO 121
#endif
#ifndef ENOMEDIUM
#define ENOMEDIUM 123
#endif
#ifndef ECANCELED
#define ECANCELED 125
#endif
#ifndef ENOKEY
#define ENOKEY 126
#endif
#ifndef EKEYREJECTED
#define EKEYREJECTED 129
#endif
#ifndef EOWNERDEAD
#define EOWNERDEAD 130
#endif

// Numbers that stay inside the kernel.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif
#ifndef ERESTARTNOINTR
// This group starts above the system's numbers but stays below max_errno, so these values can
// travel in error pointers too.
#define ERESTARTNOINTR 513
#endif
#ifndef ENOTHANDLED
#define ENOTHANDLED 515  // not handled here: the caller falls back
#endif
#ifndef EPROBE_DEFER
#define EPROBE_DEFER 517
#endif
#ifndef ENOTSUPP
// Not the same number as EOPNOTSUPP (95): a test for one does not match the other.
#define ENOTSUPP 524
#endif

// The guards above accept whatever value was defined first, so this stops the build when an
// earlier header brought in different numbers. Only the five names listed are compared.
static_assert(EINVAL == 22 && EDEADLK == 35 && ETIME == 62 && EALREADY == 114 && ENODATA == 61,
              "error numbers differ from the system's");

namespace vmod {

// Error values in pointers: the top 4095 addresses.
inline constexpr long max_errno = 4095;

// Takes the negated number: with 32-bit pointers -ENOMEM (-12) becomes 0xfffffff4. An error of 0
// gives null, and a positive one gives a low address that IS_ERR does not recognise. T has to be
// named where a typed pointer is wanted, since void* does not convert implicitly.
template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(static_cast<uptr>(error)); }
// Gives back the negative number ERR_PTR was handed. The result means something only once IS_ERR
// holds; an ordinary pointer yields its address as a number.
inline long PTR_ERR(const void* p) { return static_cast<long>(reinterpret_cast<uptr>(p)); }
// One unsigned comparison covers the range: with 32-bit pointers the bound is 0xfffff001, so -4095
// counts as an error and -4096 (0xfffff000) does not. Null is not an error here.
inline bool IS_ERR(const void* p) { return reinterpret_cast<uptr>(p) >= static_cast<uptr>(-max_errno); }
// When this is true because of null, PTR_ERR returns 0, which reads as success, so a caller
// passing the error on must choose a number for null itself.
inline bool IS_ERR_OR_NULL(const void* p) { return !p || IS_ERR(p); }

}  // namespace vmod
