// mmap offsets: every buffer object that a client may map gets a unique
// range of fake page offsets from its device's manager, and its node keeps
// the set of client files allowed to map it.
//
// The manager and each node's file set change inside interrupt-off
// sections; the only allocation (a file entry) is made before entering one.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/rbtree.h>
#include <vantu/types.h>

namespace vmod {

struct drm_file_priv;

// A range allocator over page numbers; its lock is an interrupt-off section.
struct drm_mmap_offset_manager {
    drm_mm_allocator mm;
};

// The device manager's page offsets: [0x10000, 0x10000 + 0xffff0).
inline constexpr u32 drm_mmap_offset_first_page = 0x10000;
inline constexpr u32 drm_mmap_offset_page_count = 0xffff0;

struct drm_mmap_offset_node {
    drm_mm_block range;       // start and size in pages; allocated: has an offset
    rb_tree_root allowed;     // drm_vma_file_entry by file address
    void* owner;  // the GEM object of a TTM buffer's own node; else null
};

// One file that may map a node, with the count of its grants.
struct drm_vma_file_entry {
    rb_tree_node rb;
    drm_file_priv* file;
    u32 count;
};

void drm_mmap_offset_manager_setup(drm_mmap_offset_manager* mgr, u32 first_page, u32 pages);
void drm_mmap_offset_manager_teardown(drm_mmap_offset_manager* mgr);

// Gives the node a range of pages unless it has one: 0 or -ENOSPC.
[[nodiscard]] int drm_mmap_offset_add(drm_mmap_offset_manager* mgr, drm_mmap_offset_node* node, u32 pages);
// Takes the range away; the file set stays.
void drm_vma_offset_release(drm_mmap_offset_manager* mgr, drm_mmap_offset_node* node);
// The node whose range starts at or below first_page and covers the whole
// [first_page, first_page + pages), or null. The caller is inside an
// interrupt-off section.
drm_mmap_offset_node* drm_vma_offset_find_locked(drm_mmap_offset_manager* mgr, u32 first_page, u32 pages);

inline bool drm_vma_node_has_offset(const drm_mmap_offset_node* node) { return drm_mm_block_allocated(&node->range); }
inline u64 drm_vma_node_start(const drm_mmap_offset_node* node) { return node->range.start; }
// The byte offset a client maps at.
inline u64 drm_vma_node_offset_addr(const drm_mmap_offset_node* node) { return node->range.start << 12; }

// Grants are counted: each grant needs its own withdrawal. 0 or -ENOMEM.
[[nodiscard]] int drm_vma_node_grant_file(drm_mmap_offset_node* node, drm_file_priv* file);
// The caller is inside an interrupt-off section for these two (the node's
// section, nested in one of its own).
// Counts one more grant of a file that has access already, without
// allocating; false when the file has none, for drm_vma_node_grant_file.
bool drm_vma_node_grant_again_locked(drm_mmap_offset_node* node, drm_file_priv* file);
// Withdraws one grant without freeing: the entry the file's last grant
// leaves behind, for the caller to kfree after the section; else null.
drm_vma_file_entry* drm_vma_node_withdraw_locked(drm_mmap_offset_node* node, drm_file_priv* file);
// A file without a grant is ignored.
void drm_vma_node_withdraw_file(drm_mmap_offset_node* node, drm_file_priv* file);
bool drm_vma_node_allows_file(drm_mmap_offset_node* node, const drm_file_priv* file);

}  // namespace vmod
