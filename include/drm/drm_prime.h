// Buffer sharing between devices and processes (PRIME): GEM objects as
// shared buffers and back, each client file's two-way cache between its
// handles and the buffers that stand for them, the default exporter table
// of GEM objects and the default import.
//
// A file's descriptor requests and cache changes serialise on its PRIME
// lock; the device's object_name_lock is taken inside it, never the other
// way round.
#pragma once

#include <vantu/mutex.h>
#include <vantu/rbtree.h>
#include <vantu/types.h>

namespace vmod {

struct dma_buf_attach_rec;
struct dma_buf_export_desc;
struct dma_buf_funcs;
struct dma_buf_obj;
struct drm_kernel_map;
struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct page;
struct sg_list_table;
struct zuv_device;
struct zuv_vm_area;

// The file's cache of shared buffers, by buffer and by handle.
struct drm_prime_file_state {
    mutex lock;  // "&prime_fpriv->lock"
    rb_tree_root dmabufs;
    rb_tree_root handles;
};

// One cached pair; the entry holds a reference to the buffer's file.
struct drm_prime_cache_entry {
    dma_buf_obj* dma_buf;
    u32 handle;
    rb_tree_node dmabuf_rb;
    rb_tree_node handle_rb;
};

// Flags a handle-to-descriptor request accepts: close on exec, read-write.
inline constexpr u32 DRM_PRIME_CLOEXEC = 0x80000;
inline constexpr u32 DRM_PRIME_RDWR = 0x2;

// The record of both descriptor requests.
struct drm_prime_handle_args {
    u32 handle;
    u32 flags;
    s32 fd;
};
VMOD_CHECK_SIZE(drm_prime_handle_args, 12);

// ---------------------------------------------------------------------------
// Per-file state.

void drm_prime_file_state_setup(drm_prime_file_state* state);
// Warns when the cache still holds buffers; frees nothing.
void drm_prime_file_state_teardown(drm_prime_file_state* state);
// Forgets the buffer cached for a handle that is being deleted.
void drm_prime_cache_remove_handle(drm_prime_file_state* state, u32 handle);
// Caller holds the lock: 0 or -ENOMEM; the entry takes a buffer reference.
[[nodiscard]] int drm_prime_cache_add(drm_prime_file_state* state, dma_buf_obj* buf, u32 handle);

// ---------------------------------------------------------------------------
// Requests.

int drm_prime_handle_to_fd_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_prime_fd_to_handle_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
// The default descriptor hooks of a driver description.
[[nodiscard]] int drm_gem_prime_handle_to_descriptor(drm_dev* dev, drm_file_priv* file, u32 handle, u32 flags,
                                                     s32* fd);
[[nodiscard]] int drm_gem_prime_descriptor_to_handle(drm_dev* dev, drm_file_priv* file, s32 fd, u32* handle);

// ---------------------------------------------------------------------------
// Export and import.

// The exporter table of GEM objects; a buffer made with it has its object
// as private pointer.
extern const dma_buf_funcs drm_gem_prime_dmabuf_funcs;

// Exports with the default table; a buffer or an error pointer.
dma_buf_obj* drm_gem_prime_export_default(drm_gem_obj* obj, s32 flags);
// Exports and, on success, takes a device and an object reference that the
// buffer's release drops.
dma_buf_obj* drm_gem_dmabuf_export_new(drm_dev* dev, const dma_buf_export_desc* desc);
// An object for the buffer with a reference: the exporting object itself
// when this device exported it, else a new one wrapping an attachment.
drm_gem_obj* drm_gem_prime_import_for_device(drm_dev* dev, dma_buf_obj* buf, zuv_device* attach_dev);
drm_gem_obj* drm_gem_prime_import_default(drm_dev* dev, dma_buf_obj* buf);
// The release of an imported object's attachment: unmaps sgt when given,
// detaches and drops the buffer.
void drm_prime_import_destroy(drm_gem_obj* obj, sg_list_table* sgt);

// The default table's operations.
int drm_gem_dmabuf_attach(dma_buf_obj* buf, dma_buf_attach_rec* attach);
void drm_gem_dmabuf_detach(dma_buf_obj* buf, dma_buf_attach_rec* attach);
sg_list_table* drm_gem_dmabuf_map(dma_buf_attach_rec* attach, u32 dir);
void drm_gem_dmabuf_unmap(dma_buf_attach_rec* attach, sg_list_table* sgt, u32 dir);
int drm_gem_dmabuf_kernel_map(dma_buf_obj* buf, drm_kernel_map* map);
void drm_gem_dmabuf_kernel_unmap(dma_buf_obj* buf, drm_kernel_map* map);
int drm_gem_dmabuf_user_map(dma_buf_obj* buf, zuv_vm_area* vma);
void drm_gem_dmabuf_final_release(dma_buf_obj* buf);

// ---------------------------------------------------------------------------
// Helpers.

[[nodiscard]] int drm_gem_prime_user_map(drm_gem_obj* obj, zuv_vm_area* vma);
// A table over count pages, contiguous runs merged up to the device's
// segment limit; an error pointer.
sg_list_table* drm_prime_pages_to_table(drm_dev* dev, page** pages, u32 count);
// Bytes of DMA-contiguous mapped entries from the start of the table.
u32 drm_prime_contiguous_length(sg_list_table* sgt);
// Fill the array page by page: 0, or -1 with a warning when the table has
// more pages than max.
[[nodiscard]] int drm_prime_table_to_pages(sg_list_table* sgt, page** pages, u32 max);
[[nodiscard]] int drm_prime_table_to_addresses(sg_list_table* sgt, u32* addrs, u32 max);

}  // namespace vmod
