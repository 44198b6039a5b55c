// The names of the error numbers, for '%pe' and messages.
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// Each name carries its minus sign; a positive number skips it.
constexpr const char* names_low[] = {
    nullptr,                  // 0
    "-EPERM",                 // 1
    "-ENOENT",                // 2
    "-ESRCH",                 // 3
    "-EINTR",                 // 4
    "-EIO",                   // 5
    "-ENXIO",                 // 6
    "-E2BIG",                 // 7
    "-ENOEXEC",               // 8
    "-EBADF",                 // 9
    "-ECHILD",                // 10
    "-EAGAIN",                // 11
    "-ENOMEM",                // 12
    "-EACCES",                // 13
    "-EFAULT",                // 14
    "-ENOTBLK",               // 15
    "-EBUSY",                 // 16
    "-EEXIST",                // 17
    "-EXDEV",                 // 18
    "-ENODEV",                // 19
    "-ENOTDIR",               // 20
    "-EISDIR",                // 21
    "-EINVAL",                // 22
    "-ENFILE",                // 23
    "-EMFILE",                // 24
    "-ENOTTY",                // 25
    "-ETXTBSY",               // 26
    "-EFBIG",                 // 27
    "-ENOSPC",                // 28
    "-ESPIPE",                // 29
    "-EROFS",                 // 30
    "-EMLINK",                // 31
    "-EPIPE",                 // 32
    "-EDOM",                  // 33
    "-ERANGE",                // 34
    "-EDEADLK",               // 35
    "-ENAMETOOLONG",          // 36
    "-ENOLCK",                // 37
    "-ENOSYS",                // 38
    "-ENOTEMPTY",             // 39
    "-ELOOP",                 // 40
    nullptr,                  // 41
    "-ENOMSG",                // 42
    "-EIDRM",                 // 43
    "-ECHRNG",                // 44
    "-EL2NSYNC",              // 45
    "-EL3HLT",                // 46
    "-EL3RST",                // 47
    "-ELNRNG",                // 48
    "-EUNATCH",               // 49
    "-ENOCSI",                // 50
    "-EL2HLT",                // 51
    "-EBADE",                 // 52
    "-EBADR",                 // 53
    "-EXFULL",                // 54
    "-ENOANO",                // 55
    "-EBADRQC",               // 56
    "-EBADSLT",               // 57
    nullptr,                  // 58
    "-EBFONT",                // 59
    "-ENOSTR",                // 60
    "-ENODATA",               // 61
    "-ETIME",                 // 62
    "-ENOSR",                 // 63
    "-ENONET",                // 64
    "-ENOPKG",                // 65
    "-EREMOTE",               // 66
    "-ENOLINK",               // 67
    "-EADV",                  // 68
    "-ESRMNT",                // 69
    "-ECOMM",                 // 70
    "-EPROTO",                // 71
    "-EMULTIHOP",             // 72
    "-EDOTDOT",               // 73
    "-EBADMSG",               // 74
    "-EOVERFLOW",             // 75
    "-ENOTUNIQ",              // 76
    "-EBADFD",                // 77
    "-EREMCHG",               // 78
    "-ELIBACC",               // 79
    "-ELIBBAD",               // 80
    "-ELIBSCN",               // 81
    "-ELIBMAX",               // 82
    "-ELIBEXEC",              // 83
    "-EILSEQ",                // 84
    "-ERESTART",              // 85
    "-ESTRPIPE",              // 86
    "-EUSERS",                // 87
    "-ENOTSOCK",              // 88
    "-EDESTADDRREQ",          // 89
    "-EMSGSIZE",              // 90
    "-EPROTOTYPE",            // 91
    "-ENOPROTOOPT",           // 92
    "-EPROTONOSUPPORT",       // 93
    "-ESOCKTNOSUPPORT",       // 94
    "-EOPNOTSUPP",            // 95
    "-EPFNOSUPPORT",          // 96
    "-EAFNOSUPPORT",          // 97
    "-EADDRINUSE",            // 98
    "-EADDRNOTAVAIL",         // 99
    "-ENETDOWN",              // 100
    "-ENETUNREACH",           // 101
    "-ENETRESET",             // 102
    "-ECONNABORTED",          // 103
    "-ECONNRESET",            // 104
    "-ENOBUFS",               // 105
    "-EISCONN",               // 106
    "-ENOTCONN",              // 107
    "-ESHUTDOWN",             // 108
    "-ETOOMANYREFS",          // 109
    "-ETIMEDOUT",             // 110
    "-ECONNREFUSED",          // 111
    "-EHOSTDOWN",             // 112
    "-EHOSTUNREACH",          // 113
    "-EALREADY",              // 114
    "-EINPROGRESS",           // 115
    "-ESTALE",                // 116
    "-EUCLEAN",               // 117
    "-ENOTNAM",               // 118
    "-ENAVAIL",               // 119
    "-EISNAM",                // 120
    "-EREMOTEIO",             // 121
    "-EDQUOT",                // 122
    "-ENOMEDIUM",             // 123
    "-EMEDIUMTYPE",           // 124
    "-ECANCELED",             // 125
    "-ENOKEY",                // 126
    "-EKEYEXPIRED",           // 127
    "-EKEYREVOKED",           // 128
    "-EKEYREJECTED",          // 129
    "-EOWNERDEAD",            // 130
    "-ENOTRECOVERABLE",       // 131
    "-ERFKILL",               // 132
    "-EHWPOISON",             // 133
};
// The index is the error number itself, so a row added or dropped in the middle would give all
// later numbers the wrong name. Rows 0 to 133 make 134 entries, and a changed count stops the
// build here. Two swapped rows would still pass, so order has to be checked by eye.
static_assert(sizeof names_low / sizeof names_low[0] == 134);

// Numbers that stay inside the kernel.
constexpr u32 names_high_first = 512;
// Kept apart from the low table because 134 to 511 have no names here, and one array would need
// 378 null rows for them. Entry i names the number 512 + i, so 517 is found at index 5. The null
// at 520 holds its place so that 521 and later stay aligned.
constexpr const char* names_high[] = {
    "-ERESTARTSYS",           // 512
    "-ERESTARTNOINTR",        // 513
    "-ERESTARTNOHAND",        // 514
    "-ENOIOCTLCMD",           // 515
    "-ERESTART_RESTARTBLOCK", // 516
    "-EPROBE_DEFER",          // 517
    "-EOPENSTALE",            // 518
    "-ENOPARAM",              // 519
    nullptr,                  // 520
    "-EBADHANDLE",            // 521
    "-ENOTSYNC",              // 522
    "-EBADCOOKIE",            // 523
    "-ENOTSUPP",              // 524
    "-ETOOSMALL",             // 525
    "-ESERVERFAULT",          // 526
    "-EBADTYPE",              // 527
    "-EJUKEBOX",              // 528
    "-EIOCBQUEUED",           // 529
    "-ERECALLCONFLICT",       // 530
};
// 512 to 530 inclusive is 19 entries. A new number past the end needs this count raised with it,
// and null rows for any numbers skipped on the way.
static_assert(sizeof names_high / sizeof names_high[0] == 19);

}  // namespace

// Looks the number up by magnitude, so both signs reach the same entry, and the sign only decides
// whether the minus is shown: -22 gives "-EINVAL" and 22 gives "EINVAL". The result points into a
// constant string, so the caller must neither free nor write it. Null comes back for 0, for the
// gaps in the tables and for numbers outside them, so callers need a fallback such as printing the
// number.
const char* err_name(int error)
{
    // The negation is done in unsigned arithmetic because negating the lowest int would overflow,
    // which is undefined for signed values. That input becomes 2147483648 here, lies beyond both
    // tables and ends as null like other unknown numbers.
    u32 n = error < 0 ? 0u - static_cast<u32>(error) : static_cast<u32>(error);
    // Stays null when neither range matches, so an unknown number and a null row take the same
    // exit below.
    const char* name = nullptr;
    // The bounds come from the array sizes, so they follow the tables when rows are added. Being
    // unsigned, n needs no test for below zero. For the high table, n is compared with 512 before
    // the subtraction, which would otherwise wrap for smaller numbers: 200 fails that test and
    // keeps the null name, while 530 gives index 18, the last row.
    if (n < sizeof names_low / sizeof names_low[0])
        name = names_low[n];
    else if (n >= names_high_first && n - names_high_first < sizeof names_high / sizeof names_high[0])
        name = names_high[n - names_high_first];
    // This has to come before the sign is handled: adding 1 to a null name for a positive gap such
    // as 41 would yield a bad pointer that no longer compares as null.
    if (!name)
        return nullptr;
    // Stepping over the first character needs no second table or buffer, but it relies on each
    // non-null entry starting with '-'. An entry without it would lose its first letter for
    // positive numbers.
    return error < 0 ? name : name + 1;
}

}  // namespace vmod
