// Inodes, files and internal mounts: the records behind memory-backed
// files, and the descriptor, anonymous-file, mount and user-mapping
// services, which this host answers with fixed results (there are no file
// descriptors, no file systems and no per-process memory areas).
#pragma once

#include <vantu/radix-tree.h>
#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

struct zuv_inode;
struct zuv_fs_type;
struct waitq_head;
struct zuv_vm_area;
struct rw_sleep_lock;
struct zuv_vm_ops;
struct zuv_mm;
struct page;

// The pages of an inode, by page number.
struct zuv_page_mapping {
    zuv_inode* host;
    xa_tree pages;  // page records, each holding a reference for the tree
    alloc_flags flags;  // for new pages
    u32 nr_pages;
    u32 marks;  // MAPPING_MARK_*, changed with interrupts off
};

// The mapping's pages must stay in memory (a user pins them all).
inline constexpr u32 MAPPING_MARK_UNEVICTABLE = 1u << 3;

// New pages of a mapping: high memory, so they have no kernel address
// until mapped.
inline constexpr alloc_flags shmem_page_flags = 0x1100cca;

// A file-system type; only internal mounts exist here, and they never ask
// the type for a context.
struct zuv_fs_type {
    const char* name;
    int (*init_context)(void* context);
};

struct zuv_superblock {
    const zuv_fs_type* type;
};

struct zuv_mount {
    zuv_superblock* sb;
};

struct zuv_inode {
    zuv_superblock* sb;  // may be null
    zuv_page_mapping* mapping;  // the inode's own mapping
    s64 size;  // bytes
    s32 count;
    zuv_page_mapping data;
    u32 rdev;  // device number of a device node: major << 20 | minor
};

// Open flags and mode bits of a file that the graphics core reads.
inline constexpr u32 file_flag_exclusive = 0x80;
inline constexpr u32 file_flag_nonblock = 0x800;
inline constexpr u32 file_mode_unsigned_offset = 0x2000;

struct zuv_file {
    zuv_inode* inode;
    s32 count;
    s64 pos;
    zuv_page_mapping* mapping;  // the inode's
    u32 flags;
    u32 mode;
    const void* ops;  // the owner's operations table
    void* private_data;
};

// A user mapping of a file: [start, end) of the caller's address space,
// from page pgoff of what the file maps.
struct zuv_vm_area {
    u32 start;
    u32 end;
    u32 pgoff;
    u32 flags;
    zuv_file* file;
    const zuv_vm_ops* ops;
    void* private_data;
    u32 page_prot;  // page-table protection bits of the area's pages
};

// A page fault in a user mapping area.
struct zuv_vm_fault {
    zuv_vm_area* vma;
    u32 address;  // the faulting address, page-aligned
    u32 flags;    // FAULT_FLAG_*
    // The address-space lock the fault holds for reading, or null; a
    // handler that answers a retry may have released it.
    rw_sleep_lock* mm_lock;
};

// Fault flags.
inline constexpr u32 FAULT_FLAG_ALLOW_RETRY = 0x04;
inline constexpr u32 FAULT_FLAG_RETRY_NOWAIT = 0x08;
inline constexpr u32 FAULT_FLAG_TRIED = 0x20;

// The operations of a user mapping area (other slots of a host that has
// them stay empty).
struct zuv_vm_ops {
    void (*open)(zuv_vm_area* vma);
    void (*close)(zuv_vm_area* vma);
    u32 (*fault)(zuv_vm_fault* vmf);  // a page-fault answer
    // Copies len bytes at addr into (write) or out of the area: the bytes
    // copied or a negative error.
    int (*access)(zuv_vm_area* vma, u32 addr, void* buf, int len, int write);
};

// Area flags.
inline constexpr u32 VM_WRITE = 0x2;
inline constexpr u32 VM_SHARED = 0x8;
inline constexpr u32 VM_MAYWRITE = 0x20;
inline constexpr u32 VM_IO_PFNMAP_FLAGS = 0x4044400;  // no struct pages, I/O, no expansion, no core dump
// Page-fault answer: the access is retried.
inline constexpr u32 vm_fault_nopage = 0x100;

inline u32 vma_pages(const zuv_vm_area* vma) { return (vma->end - vma->start) >> 12; }

// The device-number halves of an inode's rdev.
inline constexpr u32 dev_minor_bits = 20;
inline constexpr u32 dev_make(u32 major, u32 minor) { return major << dev_minor_bits | minor; }
inline constexpr u32 dev_major_of(u32 dev) { return dev >> dev_minor_bits; }
inline constexpr u32 dev_minor_of(u32 dev) { return dev & ((1u << dev_minor_bits) - 1); }

// A poll call's table: a file's poll registers its wait queues through
// queue, when the caller gave one.
struct zuv_poll_table {
    void (*queue)(zuv_file* file, waitq_head* head, zuv_poll_table* table);
    u32 key;  // the events the caller asks about
};

// A new inode (count 1), or ERR_PTR(-ENOMEM).
zuv_inode* zuv_inode_alloc(zuv_superblock* sb);
// At the last reference: every page dropped, the inode freed. Null passes.
void zuv_inode_put(zuv_inode* inode);
// One more reference.
void zuv_file_get(zuv_file* file);
// At the last reference: the inode put and the file freed; no release
// operation is called. Null passes.
void zuv_file_put(zuv_file* file);

// The mount and its superblock are made on first use; the pin count is the
// caller's. 0 or -ENOMEM.
[[nodiscard]] int zuv_internal_mount_pin(const zuv_fs_type* type, zuv_mount** mount, s32* pin_count);
// At a pin count of 0 both records are freed and *mount cleared.
void internal_mount_put(zuv_mount** mount, s32* pin_count);

// ---------------------------------------------------------------------------
// Fixed results.

// Descriptors.
zuv_file* fd_lookup_stub(u32 fd);  // null
int fd_reserve_stub(u32 flags);    // -EMFILE
void fd_install_nop(u32 fd, zuv_file* file);
void fd_release_nop(u32 fd);

// Files.
zuv_file* anon_file_create_stub(const char* name, const void* fops, void* priv, u32 flags);  // ERR_PTR(-ENOSYS)
zuv_file* dma_buf_file_create_stub(void* buf, u32 flags);                               // ERR_PTR(-ENOSYS)
zuv_file* lease_file_create_stub(void* lessee, u32 flags);                              // ERR_PTR(-ENOSYS)
// The seek of the driver's files: the position stays.
s64 file_seek_keep_position(zuv_file* file, s64 offset, int whence);
s64 file_seek_refused(zuv_file* file, s64 offset, int whence);  // -ESPIPE

// File systems.
void* pseudo_fs_context_stub(void* context, u32 magic);  // null
zuv_mount* internal_mount_stub(const zuv_fs_type* type);  // ERR_PTR(-ENOSYS)
const zuv_fs_type* fs_type_lookup_stub(const char* name);  // null
void internal_unmount_nop(zuv_mount* mount);
void superblock_drop_nop(zuv_superblock* sb);
void dma_buf_file_step_nop(zuv_file* file);

// User mappings.

// Page-fault answer bits.
inline constexpr u32 vm_fault_oom = 0x1;
inline constexpr u32 vm_fault_bus_error = 0x2;

void mapping_unmap_range_nop(zuv_page_mapping* mapping, s64 start, s64 length, int even_cows);
u32 vm_page_prot_default(u32 vm_flags);  // 7: present, writable, user
void vma_set_file_nop(zuv_vm_area* vma, zuv_file* file);
u32 fault_insert_pfn_stub(zuv_vm_area* vma, u32 address, u32 pfn);  // vm_fault_bus_error
zuv_vm_area* user_vma_find_stub(zuv_mm* mm, u32 address);        // null
void vma_ptes_zap_nop(zuv_vm_area* vma, u32 address, u32 size);
int page_range_apply_stub(zuv_mm* mm, u32 address, u32 size, int (*fn)(u32* pte, u32 address, void* data),
                          void* data);                                             // -ENODEV
int io_range_map_user_stub(zuv_vm_area* vma, u32 address, u32 pfn, u32 size, u32 prot);  // -ENODEV
zuv_mm* current_mm_take_stub();                                                        // null
// Mapping a file into the calling process: -ENODEV.
long vm_mmap_stub(zuv_file* file, u32 address, u32 length, u32 prot, u32 flags, u32 offset);

}  // namespace vmod
