// Managed resources of the DRM device: release nodes on the device's list,
// newest first, run by the final release.
#include <drm/drm_managed.h>

#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <stddef.h>

namespace vmod {

namespace {

// Keeps a per-device list of cleanup work, where each node is either a callback with an optional
// pointer or a block of memory handed to the caller. Both kinds are built by node_alloc and put at
// the head of dev->managed.resources by drm_managed_link. The list is changed only under an
// irq_lock_guard, while callbacks and frees run outside it. A memory block can be given back early
// through drm_managed_free; what is left is run and freed by drm_managed_release_all.
constexpr const char* managed_warn_label = "drm_managed";
constexpr int warn_line_final_twice = 130;
constexpr int warn_line_final_before = 131;
constexpr int warn_line_final_beyond = 132;
constexpr int warn_line_free_unknown = 259;

// A node's header; the payload follows, aligned to 8. For an action with
// data the payload is the data pointer.
struct drm_managed_node {
    list_head entry;
    // Null for plain allocations, which are freed without a callback.
    drm_managed_release_fn release;
    const char* name;  // a copy, unless it lies in read-only data
    // Payload bytes; for an action this is 0 or the size of one pointer.
    u32 size;
    alignas(8) u8 data[];
};

drm_managed_node* node_alloc(usize size, alloc_flags flags)
{
    // Header plus payload must not wrap around, or kmalloc would return a block smaller than the
    // caller writes to.
    if (size > static_cast<usize>(-1) - sizeof(drm_managed_node))
        return nullptr;
    return static_cast<drm_managed_node*>(kmalloc(sizeof(drm_managed_node) + size, flags));
}

// The shared name of managed allocations; every other name is a copy.
const char managed_alloc_name[] = "kmalloc";

void node_free(drm_managed_node* node)
{
    // Compared by address, not by text: only the shared array itself is skipped.
    if (node->name != managed_alloc_name)
        kfree_maybe_const(node->name);
    kfree(node);
}

void drm_managed_link(drm_dev* dev, drm_managed_node* node)
{
    {
        irq_lock_guard irq;
        list_add(&node->entry, &dev->managed.resources);
    }
    drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "ADD %p %s (%lu bytes)\n", static_cast<void*>(node), node->name,
                     static_cast<unsigned long>(node->size));
}

}  // namespace

int drm_managed_add_action(drm_dev* dev, drm_managed_release_fn action, void* data, const char* name)
{
    // Null data stores no payload, and drm_managed_release_all then passes null back to the
    // action.
    usize size = data ? sizeof(void*) : 0;
    drm_managed_node* node = node_alloc(size, ALLOC_KERNEL | ALLOC_ZERO);
    if (!node) {
        drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "failed to add action %s for %p\n", name, data);
        return -ENOMEM;
    }
    node->release = action;
    node->name = kmalloc_strdup_maybe_const(name, ALLOC_KERNEL);
    if (data) {
        // Saves the pointer value, not what it points at, so the target must stay valid until the
        // action has run.
        memcpy(node->data, &data, sizeof data);
        node->size = sizeof data;
    }
    drm_managed_link(dev, node);
    return 0;
}

// On failure the action has already run when this returns, so the caller must not undo the same
// work again.
int drm_managed_add_action_or_run(drm_dev* dev, drm_managed_release_fn action, void* data, const char* name)
{
    int err = drm_managed_add_action(dev, action, data, name);
    if (err)
        action(dev, data);
    return err;
}

void* drm_managed_alloc(drm_dev* dev, usize size, alloc_flags flags)
{
    drm_managed_node* node = node_alloc(size, flags);
    if (!node) {
        drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "failed to allocate %zu bytes, %u flags\n", size, flags);
        return nullptr;
    }
    // Clears the header only; the payload is zeroed only if the flags ask for it. The null release
    // marks the node as plain memory.
    memset(node, 0, sizeof *node);
    node->size = static_cast<u32>(size);
    node->name = managed_alloc_name;
    drm_managed_link(dev, node);
    return node->data;
}

char* drm_managed_strdup(drm_dev* dev, const char* s, alloc_flags flags)
{
    if (!s)
        return nullptr;
    // Counts the terminator, so "abc" takes 4 bytes.
    usize n = strlen(s) + 1;
    auto* copy = static_cast<char*>(drm_managed_alloc(dev, n, flags));
    if (copy)
        memcpy(copy, s, n);
    return copy;
}

void drm_managed_free(drm_dev* dev, const void* p)
{
    if (!p)
        return;
    drm_managed_node* found = nullptr;
    {
        irq_lock_guard irq;
        list_head *pos, *n;
        list_for_each_safe(pos, n, &dev->managed.resources)
        {
            drm_managed_node* node = list_entry(pos, &drm_managed_node::entry);
            // Matches only the exact pointer drm_managed_alloc returned, not one into the middle
            // of the block.
            if (node->data == p) {
                list_del(&node->entry);
                found = node;
                break;
            }
        }
    }
    if (!found) {
        zuv_warn(managed_warn_label, warn_line_free_unknown, taint_warn, nullptr);
        return;
    }
    drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "DEL %p %s (%lu bytes)\n", static_cast<void*>(found), found->name,
                     static_cast<unsigned long>(found->size));
    // Frees the node and its payload together, without calling a release function.
    node_free(found);
}

// Records the block that holds dev, which must lie wholly inside it: with a container at 0x1000
// and 0x800 usable bytes, dev must start at 0x1000 or later and end by 0x1800. A failed check only
// warns, and the pointer is stored all the same.
void drm_managed_set_final_free(drm_dev* dev, void* container)
{
    auto here = reinterpret_cast<uptr>(dev);
    auto start = reinterpret_cast<uptr>(container);
    if (dev->managed.final_kfree)
        zuv_warn(managed_warn_label, warn_line_final_twice, taint_warn, nullptr);
    if (here < start)
        zuv_warn(managed_warn_label, warn_line_final_before, taint_warn, nullptr);
    if (here + sizeof *dev > start + kmalloc_usable_size(container))
        zuv_warn(managed_warn_label, warn_line_final_beyond, taint_warn, nullptr);
    dev->managed.final_kfree = container;
}

void drm_managed_release_all(drm_dev* dev)
{
    drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "drmres release begin\n");
    // Always the newest node: a release that adds an action has it run next.
    for (;;) {
        drm_managed_node* node;
        {
            irq_lock_guard irq;
            node = list_first_entry_or_null(&dev->managed.resources, &drm_managed_node::entry);
            if (!node)
                break;
            // Unlinked before the callback runs, with the guard already gone by then, so the
            // callback can itself add or free managed resources.
            list_del(&node->entry);
        }
        drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "REL %p %s (%zu bytes)\n", static_cast<void*>(node), node->name,
                         static_cast<usize>(node->size));
        if (node->release) {
            void* data = nullptr;
            // Undoes the copy made in drm_managed_add_action.
            if (node->size)
                memcpy(&data, node->data, sizeof data);
            node->release(dev, data);
        }
        node_free(node);
    }
    drm_device_debug(dev, DRM_DBG_CAT_MANAGED, "drmres release end\n");
}

}  // namespace vmod
