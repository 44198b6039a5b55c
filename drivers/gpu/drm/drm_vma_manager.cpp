// mmap offsets of buffer objects and the files allowed to map them.
#include <drm/drm_vma_manager.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

// Hands out page ranges from one drm_mm as mmap offsets, and keeps for each offset node a tree of
// the files that may map it. An offset is added, looked up by page and released through the
// manager, while grants and withdrawals touch only the node's own tree. That tree is ordered by
// file pointer and holds one counted entry per file, so a file keeps access until its withdrawals
// match its grants.
void drm_mmap_offset_manager_setup(drm_mmap_offset_manager* mgr, u32 first_page, u32 pages)
{
    drm_mm_setup(&mgr->mm, first_page, pages);
}

void drm_mmap_offset_manager_teardown(drm_mmap_offset_manager* mgr) { drm_mm_teardown(&mgr->mm); }

int drm_mmap_offset_add(drm_mmap_offset_manager* mgr, drm_mmap_offset_node* node, u32 pages)
{
    irq_lock_guard section;
    // A node that already has an offset keeps it, and the pages argument is then ignored.
    if (drm_vma_node_has_offset(node))
        return 0;
    return drm_mm_place_node_in_range(&mgr->mm, &node->range, pages, 0, 0, 0, ~0ull, DRM_MM_FIT_BEST);
}

void drm_vma_offset_release(drm_mmap_offset_manager*, drm_mmap_offset_node* node)
{
    irq_lock_guard section;
    if (!drm_vma_node_has_offset(node))
        return;
    drm_mm_release_node(&node->range);
    node->range = {};
}

// Walks down to the last block that starts at or below first_page, then checks that it reaches far
// enough. For a block at page 16 of size 4, a lookup of 2 pages at 18 succeeds (20 against 20),
// while 3 pages at 18 give null. The caller must hold off changes to the tree.
drm_mmap_offset_node* drm_vma_offset_find_locked(drm_mmap_offset_manager* mgr, u32 first_page, u32 pages)
{
    drm_mm_block* best = nullptr;
    rb_tree_node* rb = mgr->mm.span_tree.root.node;
    while (rb) {
        drm_mm_block* node = rb_entry(rb, &drm_mm_block::span_rb);
        if (static_cast<u32>(node->start) <= first_page) {
            best = node;
            if (static_cast<u32>(node->start) == first_page)
                break;
            rb = rb->right;
        } else {
            rb = rb->left;
        }
    }
    // 64-bit sums: a range ending at the top of the page space must not wrap.
    if (!best || u64{static_cast<u32>(best->start)} + static_cast<u32>(best->size) < u64{first_page} + pages)
        return nullptr;
    return container_of(best, &drm_mmap_offset_node::range);
}

namespace {

drm_vma_file_entry* entry_of(rb_tree_node* rb) { return rb_entry(rb, &drm_vma_file_entry::rb); }

drm_vma_file_entry* find_entry(const drm_mmap_offset_node* node, const drm_file_priv* file)
{
    rb_tree_node* rb = node->allowed.node;
    while (rb) {
        drm_vma_file_entry* e = entry_of(rb);
        if (file == e->file)
            return e;
        rb = file < e->file ? rb->left : rb->right;
    }
    return nullptr;
}

}  // namespace

// The node's section guards a short tree walk that takes no lock and never
// sleeps: the processor's flag alone, without the nesting record of a
// spinlock (whose lookup costs host calls on every grant and withdrawal).
bool drm_vma_node_grant_again_locked(drm_mmap_offset_node* node, drm_file_priv* file)
{
    drm_vma_file_entry* e = find_entry(node, file);
    if (e)
        e->count++;
    return e != nullptr;
}

int drm_vma_node_grant_file(drm_mmap_offset_node* node, drm_file_priv* file)
{
    // A file with access already only counts once more.
    {
        cpu_irq_off_guard section;
        if (drm_vma_node_grant_again_locked(node, file))
            return 0;
    }
    // Allocated between the two sections because ALLOC_KERNEL may sleep, which is not allowed with
    // interrupts off.
    auto* fresh = static_cast<drm_vma_file_entry*>(kmalloc(sizeof(drm_vma_file_entry), ALLOC_KERNEL));
    int ret = 0;
    {
        cpu_irq_off_guard section;
        rb_tree_node** link = &node->allowed.node;
        rb_tree_node* parent = nullptr;
        drm_vma_file_entry* found = nullptr;
        // The tree may have changed since the first look, so the search runs again. It ends at the
        // file's entry or with link at the empty slot where the new one belongs.
        while (*link) {
            parent = *link;
            drm_vma_file_entry* e = entry_of(parent);
            if (file == e->file) {
                found = e;
                break;
            }
            link = file < e->file ? &parent->left : &parent->right;
        }
        if (found) {
            found->count++;
        } else if (!fresh) {
            // A failed allocation matters only here; had another grant added the entry meanwhile,
            // the call would still succeed.
            ret = -ENOMEM;
        } else {
            fresh->file = file;
            fresh->count = 1;
            rb_link_node(&fresh->rb, parent, link);
            rb_insert_rebalance(&fresh->rb, &node->allowed);
            fresh = nullptr;
        }
    }
    // Frees an entry that was not needed; after an insertion fresh is null and this does nothing.
    kfree(fresh);
    return ret;
}

drm_vma_file_entry* drm_vma_node_withdraw_locked(drm_mmap_offset_node* node, drm_file_priv* file)
{
    drm_vma_file_entry* e = find_entry(node, file);
    // A count of 2 drops to 1 and the entry stays; from 1 it reaches 0, and the entry is unlinked
    // and returned for the caller to free. Null also covers a file without access.
    if (!e || --e->count)
        return nullptr;
    rb_remove_node(&e->rb, &node->allowed);
    return e;
}

void drm_vma_node_withdraw_file(drm_mmap_offset_node* node, drm_file_priv* file)
{
    drm_vma_file_entry* gone;
    {
        cpu_irq_off_guard section;
        gone = drm_vma_node_withdraw_locked(node, file);
    }
    // Freed after the section to keep the time with interrupts off short; null is accepted.
    kfree(gone);
}

bool drm_vma_node_allows_file(drm_mmap_offset_node* node, const drm_file_priv* file)
{
    cpu_irq_off_guard section;
    return find_entry(node, file) != nullptr;
}

}  // namespace vmod
