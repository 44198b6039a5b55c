// Shared buffers: a buffer one driver (the exporter) offers to others (the
// importers) through a table of operations. Importers attach their device,
// map the buffer as a scatter table, map it into the kernel or a user
// mapping, and bracket CPU access; the exporter's reservation object
// carries the buffer's fences. Each buffer is an open file of the
// "dmabuf" file system, so that it can travel as a descriptor and be
// polled; it lives as long as that file.
//
// The attachment list changes under the buffer's reservation lock, the
// kernel mapping under the buffer's lock; the name and the poll slots'
// armed events inside interrupt-off sections, since poll wakes run inside
// a fence's signalling.
#pragma once

#include <drm/drm_kernel_map.h>
#include <vantu/dma-fence.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/wait.h>

namespace vmod {

struct dma_buf_attach_rec;
struct dma_buf_obj;
struct dma_resv_obj;
struct seq_file;
struct sg_list_table;
struct zuv_device;
struct zuv_file;
struct zuv_inode;
struct zuv_module;
struct zuv_poll_table;
struct zuv_vm_area;

// A kernel mapping of a buffer is the graphics core's record; the older
// name stays for code written against it.
using dma_buf_vaddr = drm_kernel_map;

inline bool dma_buf_vaddr_is_null(const drm_kernel_map* map) { return map->vaddr == nullptr; }
inline bool dma_buf_vaddr_equal(const drm_kernel_map* a, const drm_kernel_map* b)
{
    return a->is_iomem == b->is_iomem && a->vaddr == b->vaddr;
}
inline void dma_buf_vaddr_clear(drm_kernel_map* map) { *map = {}; }

// The exporter's table. map, unmap and release are required; pin and
// unpin come together (a buffer with them is dynamic) and never with
// cache_sgt_mapping.
struct dma_buf_funcs {
    u8 cache_sgt_mapping;  // an attachment keeps its first mapping
    int (*attach)(dma_buf_obj* buf, dma_buf_attach_rec* attach);
    void (*detach)(dma_buf_obj* buf, dma_buf_attach_rec* attach);
    int (*pin)(dma_buf_attach_rec* attach);
    void (*unpin)(dma_buf_attach_rec* attach);
    sg_list_table* (*map_dma_buf)(dma_buf_attach_rec* attach, u32 dir);
    void (*unmap_dma_buf)(dma_buf_attach_rec* attach, sg_list_table* sgt, u32 dir);
    void (*release)(dma_buf_obj* buf);
    int (*begin_cpu_access)(dma_buf_obj* buf, u32 dir);
    int (*end_cpu_access)(dma_buf_obj* buf, u32 dir);
    int (*mmap)(dma_buf_obj* buf, zuv_vm_area* vma);
    int (*vmap)(dma_buf_obj* buf, drm_kernel_map* map);
    void (*vunmap)(dma_buf_obj* buf, drm_kernel_map* map);
};
#if defined(__i386__)
VMOD_CHECK_SIZE(dma_buf_funcs, 52);
#endif

// Directions of mappings and CPU access.
inline constexpr u32 DMA_BUF_DIR_BIDIRECTIONAL = 0;
inline constexpr u32 DMA_BUF_DIR_TO_DEVICE = 1;
inline constexpr u32 DMA_BUF_DIR_FROM_DEVICE = 2;
inline constexpr u32 DMA_BUF_DIR_NONE = 3;

// A poll slot: armed for events while its callback waits on a fence.
struct dma_buf_poll_slot {
    dma_fence_callback cb;
    waitq_head* poll;
    u32 active;  // the armed events, 0 when idle
};

inline constexpr usize dma_buf_name_len = 32;

struct dma_buf_obj {
    u32 size;
    zuv_file* file;
    list_head attachments;
    const dma_buf_funcs* ops;
    mutex lock;  // "&dmabuf->lock": the kernel mapping
    u32 vmapping_counter;
    drm_kernel_map vmap_ptr;
    const char* exp_name;
    char* name;  // owned, at most dma_buf_name_len bytes
    zuv_module* owner;
    list_head list_node;  // in the list of exported buffers
    void* priv;
    dma_resv_obj* resv;
    waitq_head poll;  // "&dmabuf->poll"
    dma_buf_poll_slot cb_in;   // readable
    dma_buf_poll_slot cb_out;  // writable
};

// An importer's table; move_notify is required.
struct dma_buf_importer_funcs {
    u8 allow_peer2peer;
    void (*move_notify)(dma_buf_attach_rec* attach);
};

struct dma_buf_attach_rec {
    dma_buf_obj* dmabuf;
    zuv_device* dev;
    list_head node;
    sg_list_table* sgt;  // the kept mapping
    u32 dir;             // its direction
    u8 peer2peer;
    const dma_buf_importer_funcs* importer_ops;
    void* importer_priv;
    void* priv;
};

struct dma_buf_export_desc {
    const char* exp_name;
    zuv_module* owner;
    const dma_buf_funcs* ops;
    u32 size;
    u32 flags;
    dma_resv_obj* resv;  // null: the buffer gets its own
    void* priv;          // required
};

// Request codes of a buffer's file.
inline constexpr u32 DMA_BUF_IOCTL_SYNC = 0x40086200;
inline constexpr u32 DMA_BUF_SET_NAME_A = 0x40046201;
inline constexpr u32 DMA_BUF_SET_NAME_B = 0x40086201;
// Flags of the synchronise request.
inline constexpr u64 DMA_BUF_SYNC_READ = 0x1;
inline constexpr u64 DMA_BUF_SYNC_WRITE = 0x2;
inline constexpr u64 DMA_BUF_SYNC_END = 0x4;
inline constexpr u64 DMA_BUF_SYNC_VALID_FLAGS = 0x7;

inline constexpr u32 DMA_BUF_MAGIC = 0x444D4142;

// Poll events a buffer answers.
inline constexpr u32 DMA_BUF_POLLIN = 0x1;
inline constexpr u32 DMA_BUF_POLLOUT = 0x4;
inline constexpr u32 DMA_BUF_POLLERR = 0x8;

// ---------------------------------------------------------------------------
// Start-up: mounts the file system and sets up the buffer list; the
// mount's error (-ENOSYS on this host) otherwise.
[[nodiscard]] int dma_buf_subsystem_init();

// ---------------------------------------------------------------------------
// Exporter side.

// A buffer with one file reference, or an error pointer: -EINVAL for a
// bad descriptor, -ENOMEM, or the file layer's error.
dma_buf_obj* dma_buf_export_new(const dma_buf_export_desc* desc);
// A descriptor for the buffer's file (the buffer's reference moves to it),
// or an error.
[[nodiscard]] int dma_buf_install_fd(dma_buf_obj* buf, u32 flags);
// The buffer of a descriptor, holding the lookup's file reference; -EBADF,
// or -EINVAL for a file that is not a buffer's.
dma_buf_obj* dma_buf_from_fd(s32 fd);
// Takes or drops a reference to the buffer's file.
void dma_buf_take(dma_buf_obj* buf);
void dma_buf_drop(dma_buf_obj* buf);
// Reservation lock held: every dynamic importer hears that the buffer moves.
void dma_buf_notify_move(dma_buf_obj* buf);

// ---------------------------------------------------------------------------
// Importer side.

dma_buf_attach_rec* dma_buf_attachment_add_dynamic(dma_buf_obj* buf, zuv_device* dev,
                                                   const dma_buf_importer_funcs* importer_ops, void* importer_priv);
dma_buf_attach_rec* dma_buf_attachment_add(dma_buf_obj* buf, zuv_device* dev);
void dma_buf_attachment_remove(dma_buf_obj* buf, dma_buf_attach_rec* attach);
[[nodiscard]] int dma_buf_attachment_pin(dma_buf_attach_rec* attach);
void dma_buf_attachment_unpin(dma_buf_attach_rec* attach);
// A scatter table or an error pointer.
sg_list_table* dma_buf_attachment_map(dma_buf_attach_rec* attach, u32 dir);
void dma_buf_attachment_unmap(dma_buf_attach_rec* attach, sg_list_table* sgt, u32 dir);
[[nodiscard]] int dma_buf_start_cpu_access(dma_buf_obj* buf, u32 dir);
[[nodiscard]] int dma_buf_end_cpu_access(dma_buf_obj* buf, u32 dir);
[[nodiscard]] int dma_buf_map_user(dma_buf_obj* buf, zuv_vm_area* vma, u32 pgoff);
// The shared kernel mapping: the first map makes it, the last unmap ends it.
[[nodiscard]] int dma_buf_kernel_map(dma_buf_obj* buf, drm_kernel_map* map);
void dma_buf_kernel_unmap(dma_buf_obj* buf, drm_kernel_map* map);

// ---------------------------------------------------------------------------
// The buffer's file.

bool is_dma_buf_file(const zuv_file* file);
s64 dma_buf_file_llseek(zuv_file* file, s64 offset, int whence);
int dma_buf_file_mmap(zuv_file* file, zuv_vm_area* vma);
u32 dma_buf_file_poll(zuv_file* file, zuv_poll_table* table);
long dma_buf_file_ioctl(zuv_file* file, u32 cmd, unsigned long arg);
int dma_buf_file_close(zuv_inode* inode, zuv_file* file);
void dma_buf_file_fdinfo(seq_file* m, zuv_file* file);
// The final release, when the file's name goes.
void dma_buf_dentry_release(zuv_file* file);
// "/<dentry name>:<buffer name>" into buf.
char* dma_buf_dentry_name(const char* dentry_name, dma_buf_obj* buf, char* out, int len);
void dma_buf_poll_wake(dma_fence_base* fence, dma_fence_callback* cb);
// Inside the queue's section: true when the slot was armed already (the
// events are answered by its wake), else arms it for events.
bool dma_buf_poll_arm_exclusive(dma_buf_poll_slot* slot, u32 events);

}  // namespace vmod
