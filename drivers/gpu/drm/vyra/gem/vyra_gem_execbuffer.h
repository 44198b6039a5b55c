// Execbuffer: a client's batch run on one engine of one of its GEM
// contexts. The client names its objects (the batch among them), the GPU
// addresses it presumed for them and the places where another object's
// address must be patched in (relocations); the driver binds every object
// into the context's address space, patches what moved, writes the new
// addresses back and queues a request that starts the batch.
//
// Every record is read from and written to the client's memory through the
// checked copies: an address range outside the caller gives -EFAULT and
// writes nothing.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// The ioctl's argument (copied in and out by the ioctl glue).
struct execbuffer2_args {
    u64 objects_addr;  // exec_object_entry[object_count]
    u32 object_count;
    u32 batch_start;   // multiple of 8
    u32 batch_length;  // multiple of 8; 0: to the end of the object
    u32 DR1;
    u32 DR4;
    u32 clip_count;    // fence items with EXECBUF_FENCE_LIST
    u64 clip_addr;     // fence items or the first extension
    u64 flags;         // EXECBUF_*
    u64 context_id;    // low half: GEM context id
    u64 fence_fds;     // low half in, high half out
};
VMOD_CHECK_OFFSET(execbuffer2_args, object_count, 8);
VMOD_CHECK_OFFSET(execbuffer2_args, DR4, 24);
VMOD_CHECK_OFFSET(execbuffer2_args, clip_addr, 32);
VMOD_CHECK_OFFSET(execbuffer2_args, flags, 40);
VMOD_CHECK_OFFSET(execbuffer2_args, fence_fds, 56);
VMOD_CHECK_SIZE(execbuffer2_args, 64);

inline constexpr u64 EXECBUF_ENGINE_SELECT = 0x3f;
inline constexpr u64 EXECBUF_CONSTANTS_MODE = 0x3u << 6;
inline constexpr u64 EXECBUF_RESET_SO_OFFSETS = 1u << 8;
inline constexpr u64 EXECBUF_PRIVILEGED_BATCH = 1u << 9;
inline constexpr u64 EXECBUF_PINNED_BATCH = 1u << 10;
inline constexpr u64 EXECBUF_SKIP_RELOCS = 1u << 11;
inline constexpr u64 EXECBUF_INDEX_HANDLES = 1u << 12;
inline constexpr u64 EXECBUF_VIDEO_SELECT = 0x3u << 13;
inline constexpr u32 EXECBUF_VIDEO_SELECT_SHIFT = 13;
inline constexpr u64 EXECBUF_RESOURCE_STREAMER = 1u << 15;
inline constexpr u64 EXECBUF_IN_FENCE_FD = 1u << 16;
inline constexpr u64 EXECBUF_OUT_FENCE_FD = 1u << 17;
inline constexpr u64 EXECBUF_BATCH_AT_START = 1u << 18;
inline constexpr u64 EXECBUF_FENCE_LIST = 1u << 19;
inline constexpr u64 EXECBUF_SUBMIT_FENCE_FD = 1u << 20;
inline constexpr u64 EXECBUF_EXTENSION_CHAIN = 1u << 21;
// Inside the call only; cleared before return.
inline constexpr u64 EXECBUF_ENGINE_HELD = 1u << 30;
inline constexpr u64 EXECBUF_RELOC_PENDING = 1u << 31;
// Bits 22 and up are never the client's.
inline constexpr u64 EXECBUF_CLIENT_MASK = (1u << 22) - 1;
inline constexpr u64 EXECBUF_REFUSED = EXECBUF_CONSTANTS_MODE | EXECBUF_RESOURCE_STREAMER | ~EXECBUF_CLIENT_MASK;

inline constexpr u32 EXECBUF_MAX_OBJECTS = 44739241;

// One object of the call.
struct exec_object_entry {
    u32 handle;
    u32 reloc_count;
    u64 relocs_addr;  // reloc_entry[reloc_count]
    u64 alignment;    // 0 or a power of two
    u64 offset;       // presumed (or required) GPU address in; actual out
    u64 flags;        // EXECOBJ_*
    u64 pad_to_size;
    u64 reserved;
};
VMOD_CHECK_OFFSET(exec_object_entry, relocs_addr, 8);
VMOD_CHECK_OFFSET(exec_object_entry, offset, 24);
VMOD_CHECK_OFFSET(exec_object_entry, pad_to_size, 40);
VMOD_CHECK_SIZE(exec_object_entry, 56);

inline constexpr u32 EXECOBJ_FENCE_REG = 1u << 0;
inline constexpr u32 EXECOBJ_GLOBAL_GTT = 1u << 1;
inline constexpr u32 EXECOBJ_GPU_WRITE = 1u << 2;
inline constexpr u32 EXECOBJ_48BIT_OK = 1u << 3;
inline constexpr u32 EXECOBJ_FIXED_OFFSET = 1u << 4;
inline constexpr u32 EXECOBJ_PAD_SIZE = 1u << 5;
inline constexpr u32 EXECOBJ_NO_IMPLICIT_SYNC = 1u << 6;
inline constexpr u32 EXECOBJ_CAPTURE = 1u << 7;
inline constexpr u64 EXECOBJ_CLIENT_MASK = 0xff;
// The driver's own bits of a slot, never in the client's copy.
inline constexpr u32 EXECOBJ_BIAS_256K = 1u << 26;
inline constexpr u32 EXECOBJ_NEEDS_MAPPABLE = 1u << 27;
inline constexpr u32 EXECOBJ_HAS_FENCE_REG = 1u << 29;
inline constexpr u32 EXECOBJ_HAS_PIN = 1u << 30;
inline constexpr u32 EXECOBJ_RESERVED = 1u << 31;

// One relocation: the target's address plus delta is written at offset in
// the object that lists it.
struct reloc_entry {
    u32 target_handle;  // or its index with EXECBUF_INDEX_HANDLES
    u32 delta;          // signed
    u64 offset;         // multiple of 4
    u64 presumed_offset;
    u32 read_domains;
    u32 write_domain;
};
VMOD_CHECK_OFFSET(reloc_entry, offset, 8);
VMOD_CHECK_OFFSET(reloc_entry, presumed_offset, 16);
VMOD_CHECK_OFFSET(reloc_entry, write_domain, 28);
VMOD_CHECK_SIZE(reloc_entry, 32);

inline constexpr u32 EXECBUF_MAX_RELOCS = 0x7ffffff;

// A sync object to wait for and/or to signal with the request's fence.
struct exec_fence_item {
    u32 handle;
    u32 flags;  // FENCE_ITEM_*
};
VMOD_CHECK_SIZE(exec_fence_item, 8);

inline constexpr u32 FENCE_ITEM_WAIT = 1u << 0;
inline constexpr u32 FENCE_ITEM_SIGNAL = 1u << 1;

// Extension 0 of the chain: fence items with a timeline point each.
struct timeline_fences_ext {
    u64 next;
    u32 name;
    u32 flags;
    u32 rsvd[4];
    u64 fence_count;
    u64 handles_addr;  // exec_fence_item[fence_count]
    u64 values_addr;   // u64[fence_count]
};
VMOD_CHECK_OFFSET(timeline_fences_ext, fence_count, 32);
VMOD_CHECK_OFFSET(timeline_fences_ext, values_addr, 48);
VMOD_CHECK_SIZE(timeline_fences_ext, 56);

inline constexpr u32 EXECBUF_EXT_TIMELINE_FENCES = 0;

// VYRA_GEM_EXECBUFFER2_WR: 0 or a negative error. The argument comes back
// with DR4 fixed up and flag bits 22-63 cleared; the client's object array
// gets the new offsets and its relocation arrays the new presumed
// addresses.
int vyra_gem_execbuffer2_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
