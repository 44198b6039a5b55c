// Argument records of the driver's own requests, byte for byte as host
// programs lay them out. The client dispatcher copies a record in and back
// out by the size in the row's command word; the handlers read and write
// it in place. Client pointers in these records are 64-bit fields whose
// upper half must be 0.
#pragma once

#include <vantu/types.h>
#include <vantu/uaccess.h>

namespace vmod {

// VYRA_GEM_CREATE (index 27).
struct vyra_gem_create_args {
    u64 size;    // in: bytes wanted; out: the object's size
    u32 handle;  // out
    u32 pad;
};
VMOD_CHECK_OFFSET(vyra_gem_create_args, handle, 8);
VMOD_CHECK_SIZE(vyra_gem_create_args, 16);

// VYRA_GEM_CREATE_EXT (index 60).
struct vyra_gem_create_ext_args {
    u64 size;    // in/out, as above
    u32 handle;  // out
    u32 flags;   // must be 0
    u64 extensions;  // the first extension record, 0 for none
};
VMOD_CHECK_OFFSET(vyra_gem_create_ext_args, flags, 12);
VMOD_CHECK_OFFSET(vyra_gem_create_ext_args, extensions, 16);
VMOD_CHECK_SIZE(vyra_gem_create_ext_args, 24);

// The head of every extension record in a chain.
struct vyra_user_extension {
    u64 next_extension;  // 0 ends the chain
    u32 name;
    u32 flags;        // must be 0
    u32 reserved[4];  // must be 0
};
VMOD_CHECK_OFFSET(vyra_user_extension, name, 8);
VMOD_CHECK_OFFSET(vyra_user_extension, reserved, 16);
VMOD_CHECK_SIZE(vyra_user_extension, 32);

// Extension names of the creation request.
inline constexpr u32 VYRA_GEM_CREATE_EXT_MEMORY_REGIONS = 0;

// VYRA_GEM_PREAD and VYRA_GEM_PWRITE.
struct vyra_gem_pread_args {
    u32 handle;
    u32 pad;
    u64 offset;
    u64 size;
    u64 data_ptr;
};
VMOD_CHECK_OFFSET(vyra_gem_pread_args, offset, 8);
VMOD_CHECK_OFFSET(vyra_gem_pread_args, data_ptr, 24);
VMOD_CHECK_SIZE(vyra_gem_pread_args, 32);

struct vyra_gem_pwrite_args {
    u32 handle;
    u32 pad;
    u64 offset;
    u64 size;
    u64 data_ptr;
};
VMOD_CHECK_OFFSET(vyra_gem_pwrite_args, offset, 8);
VMOD_CHECK_OFFSET(vyra_gem_pwrite_args, data_ptr, 24);
VMOD_CHECK_SIZE(vyra_gem_pwrite_args, 32);

// VYRA_GEM_USERPTR (index 51).
struct vyra_gem_userptr_args {
    u64 user_ptr;
    u64 user_size;
    u32 flags;
    u32 handle;  // out
};
VMOD_CHECK_OFFSET(vyra_gem_userptr_args, flags, 16);
VMOD_CHECK_SIZE(vyra_gem_userptr_args, 24);

inline constexpr u32 VYRA_USERPTR_READ_ONLY = 1u << 0;
inline constexpr u32 VYRA_USERPTR_PROBE = 1u << 1;
inline constexpr u32 VYRA_USERPTR_UNSYNCHRONIZED = 1u << 31;

// Command words of the rows: nr 0x40 + index, type 0x64, the record size,
// in and out.
inline constexpr u32 VYRA_IOCTL_GEM_CREATE = 0xc010645b;
inline constexpr u32 VYRA_IOCTL_GEM_USERPTR = 0xc0186473;
inline constexpr u32 VYRA_IOCTL_GEM_CREATE_EXT = 0xc018647c;

}  // namespace vmod
