// The MST tree: branch and port records with their topology and memory
// references, lookups that hand out validated references, the role of a
// port (a DDC adapter for an end device, a child branch for a branching
// port), its connector, and the deferred destruction that removes
// connectors outside the mode-setting locks.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/i2c.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr int mst_ddc_retries = 3;
constexpr usize mst_path_size = 255;

// One table serves all the adapters; algo_data, set in tree_register_ddc(), tells the ports apart.
const i2c_bus_algorithm mst_i2c_algorithm = {drm_dp_mst_i2c_transfer, nullptr, nullptr, nullptr,
                                             drm_dp_mst_i2c_caps};

void tree_debug_count(const char* what, const void* obj, const refcount_t* ref)
{
    drm_debug_print(DRM_DBG_CAT_DRIVER, "%s %p (%d)\n", what, obj, static_cast<int>(refcount_get_value(ref)));
}

// Walks depth first through port lists and child branches, so mgr->lock must be held throughout.
// Only addresses are compared: port may be a stale pointer and is never dereferenced.
bool tree_port_in_branch_locked(const mst_branch* mstb, const mst_port* port)
{
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        const mst_port* pos = container_of(p, &mst_port::sibling_link);
        if (pos == port)
            return true;
        if (pos->child && tree_port_in_branch_locked(pos->child, port))
            return true;
    }
    return false;
}

// The same walk for a branch, again comparing addresses without reading target.
bool tree_branch_in_branch_locked(const mst_branch* mstb, const mst_branch* target)
{
    if (mstb == target)
        return true;
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        const mst_port* pos = container_of(p, &mst_port::sibling_link);
        if (pos->child && tree_branch_in_branch_locked(pos->child, target))
            return true;
    }
    return false;
}

// The first match in depth-first order wins. No reference is taken, so the caller must take one
// before it lets go of mgr->lock.
mst_branch* tree_find_guid_locked(mst_branch* mstb, const u8* guid)
{
    if (memcmp(mstb->branch_guid, guid, sizeof(mstb->branch_guid)) == 0)
        return mstb;
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        mst_port* pos = container_of(p, &mst_port::sibling_link);
        if (!pos->child)
            continue;
        if (mst_branch* found = tree_find_guid_locked(pos->child, guid))
            return found;
    }
    return nullptr;
}

// The DDC adapter of an end device: the remote I2C algorithm on the
// port's channel.
int tree_register_ddc(mst_port* port)
{
    i2c_bus_adapter* adapter = &port->remote_channel.ddc_adapter;
    memset(adapter, 0, sizeof(*adapter));
    adapter->class_bits = I2C_CLASS_DDC;
    adapter->algo = &mst_i2c_algorithm;
    adapter->algo_data = &port->remote_channel;
    adapter->retries = mst_ddc_retries;
    adapter->dev.parent = port->manager->drm->dev;
    string_copy_bounded(adapter->name, port->remote_channel.label, sizeof(adapter->name));
    return i2c_adapter_add_dynamic(adapter);
}

// The relative address of the branch behind port: the parent's hops and
// then the port's number.
void tree_child_rad(const mst_port* port, u8* rad)
{
    const mst_branch* parent = port->branch;
    memset(rad, 0, 8);
    if (parent->lct > 1)
        memcpy(rad, parent->rad, parent->lct / 2u);
    // The parent's lct - 1 hops fill the nibbles before this one, high nibble first. A parent with
    // lct 2 and address 0x10 gives 0x18 for its port 8; the branch there has lct 3, and its port 9
    // goes into the high nibble of the next byte, giving 0x18 0x90.
    u32 idx = (parent->lct - 1u) / 2u;
    rad[idx] |= static_cast<u8>(parent->lct % 2 ? (port->pn & 0xf) << 4 : port->pn & 0xf);
}

// Clearing the pointer under mgr->lock hides the child from lookups before the port's topology
// reference to it is dropped.
void tree_drop_child(mst_port* port)
{
    mst_manager* mgr = port->manager;
    mst_branch* child;
    {
        mutex_guard guard(&mgr->lock);
        child = port->child;
        port->child = nullptr;
    }
    if (child)
        mst_branch_ref_put(child);
}

// The child pointer takes over the topology reference the child was created with. In return the
// child holds a memory reference on the port, which mst_branch_memref_put() drops when the child
// is freed.
void tree_attach_child(mst_port* port, mst_branch* child)
{
    mst_manager* mgr = port->manager;
    {
        mutex_guard guard(&mgr->lock);
        child->manager = mgr;
        child->upstream_port = port;
        port->child = child;
    }
    mst_port_memref_get(port);
}

// Runs from the reaper after the last topology reference has gone. The memory reference dropped at
// the end keeps mstb allocated until then, although the ports released in the loop may drop
// theirs.
void tree_destroy_branch(mst_manager* mgr, mst_branch* mstb)
{
    {
        mutex_guard guard(&mgr->lock);
        list_head* p;
        list_head* n;
        list_for_each_safe(p, n, &mstb->port_list)
        {
            mst_port* port = container_of(p, &mst_port::sibling_link);
            // Has to come before the put, because sibling_link is used again to hang the port on
            // dead_ports.
            list_del_init(&port->sibling_link);
            mst_port_ref_put(port);
        }
    }
    // Nobody will answer what is still queued for the branch.
    bool wake = false;
    {
        mutex_guard guard(&mgr->qlock);
        list_head* p;
        list_head* n;
        list_for_each_safe(p, n, &mgr->down_queue)
        {
            sideband_tx_msg* txmsg = container_of(p, &sideband_tx_msg::queue_link);
            if (txmsg->dst != mstb)
                continue;
            // Both steps happen under qlock, which a woken sideband_tx_wait_reply() takes before
            // it acts on the state, so it finds the message already unlinked.
            __atomic_store_n(&txmsg->state, SIDEBAND_TX_TIMEOUT, __ATOMIC_RELEASE);
            list_del_init(&txmsg->queue_link);
            wake = true;
        }
    }
    if (wake)
        wake_up_all(&mgr->tx_waitq);
    mst_branch_memref_put(mstb);
}

void tree_destroy_port(mst_port* port)
{
    // The role goes first: a child branch joins the dead list for the
    // next pass.
    (void)mst_port_set_peer_type(port, DP_PEER_DEVICE_NONE, port->mcs);
    if (drm_kms_connector* conn = port->conn) {
        port->conn = nullptr;
        drm_connector_unpublish(conn);
        drm_mode_object_unref(&conn->base);
    }
    drm_dp_mst_port_memref_put(port);
}

// Takes one entry per call and holds the lock only for that, because destroying an entry can add
// to these lists under the same lock.
template <typename T>
T* tree_take_dead(mst_manager* mgr, list_head* list, list_head T::*member)
{
    mutex_guard guard(&mgr->delayed_destroy_lock);
    T* obj = list_first_entry_or_null(list, member);
    if (obj)
        list_del_init(&(obj->*member));
    return obj;
}

}  // namespace

// ---------------------------------------------------------------------------
// References.

bool mst_branch_ref_tryget(mst_branch* mstb)
{
    // A count of zero means that teardown has begun and must not be undone, so the reference is
    // refused. The caller must be sure that the record is still allocated, through a memory
    // reference or by finding it in the tree under mgr->lock.
    bool ok = refcount_acquire_unless_zero(&mstb->topology_ref);
    if (ok)
        tree_debug_count("mstb", mstb, &mstb->topology_ref);
    return ok;
}

// For callers that already hold a reference: the count is raised regardless, and false reports
// that it had been zero. The check and the increment are separate steps, so the result can't stand
// in for mst_branch_ref_tryget().
bool mst_branch_ref_get_checked(mst_branch* mstb)
{
    bool ok = refcount_get_value(&mstb->topology_ref) != 0;
    refcount_acquire(&mstb->topology_ref);
    tree_debug_count("mstb", mstb, &mstb->topology_ref);
    return ok;
}

// The last put only hands the branch to the reaper, since the teardown takes mgr->lock and qlock.
// For a branch that joined a tree, the memory reference lives on until tree_destroy_branch() drops
// it.
void mst_branch_ref_put(mst_branch* mstb)
{
    bool last = refcount_release_test(&mstb->topology_ref);
    tree_debug_count("mstb", mstb, &mstb->topology_ref);
    if (!last)
        return;
    mst_manager* mgr = mstb->manager;
    if (!mgr) {
        // Never joined a tree: nothing of it was published.
        mst_branch_memref_put(mstb);
        return;
    }
    {
        mutex_guard guard(&mgr->delayed_destroy_lock);
        list_add(&mstb->dead_link, &mgr->dead_branches);
    }
    queue_work_item(WORK_CPU_ANY, mgr->reaper_queue, &mgr->reaper_work);
}

// Port counterpart of mst_branch_ref_tryget(), with the same demand that the record is still
// allocated.
bool mst_port_ref_tryget(mst_port* port)
{
    bool ok = refcount_acquire_unless_zero(&port->topology_ref);
    if (ok)
        tree_debug_count("port", port, &port->topology_ref);
    return ok;
}

bool mst_port_ref_get_checked(mst_port* port)
{
    bool ok = refcount_get_value(&port->topology_ref) != 0;
    refcount_acquire(&port->topology_ref);
    tree_debug_count("port", port, &port->topology_ref);
    return ok;
}

// May be called with mgr->lock held, as tree_destroy_branch() does. This is why the role and
// connector are left to the reaper, and why delayed_destroy_lock nests inside mgr->lock and never
// the other way round.
void mst_port_ref_put(mst_port* port)
{
    bool last = refcount_release_test(&port->topology_ref);
    tree_debug_count("port", port, &port->topology_ref);
    if (!last)
        return;
    // An input port has no role and no connector.
    if (port->input) {
        drm_dp_mst_port_memref_put(port);
        return;
    }
    mst_manager* mgr = port->manager;
    drm_edid_free(port->edid_cache);
    port->edid_cache = nullptr;
    {
        mutex_guard guard(&mgr->delayed_destroy_lock);
        // The port must be off its branch's port_list by now, since the same link carries it on
        // dead_ports.
        list_add(&port->sibling_link, &mgr->dead_ports);
    }
    queue_work_item(WORK_CPU_ANY, mgr->reaper_queue, &mgr->reaper_work);
}

// Keeps the record allocated and nothing more: the branch may already have left the tree.
void mst_branch_memref_get(mst_branch* mstb)
{
    refcount_acquire(&mstb->memory_ref);
    tree_debug_count("mstb", mstb, &mstb->memory_ref);
}

// Freeing a branch lets go of the port above it, and freeing that port lets go of its own branch,
// so one put can release a chain of records up the tree.
void mst_branch_memref_put(mst_branch* mstb)
{
    bool last = refcount_release_test(&mstb->memory_ref);
    tree_debug_count("mstb", mstb, &mstb->memory_ref);
    if (!last)
        return;
    // Has to be read before the record is freed.
    mst_port* up = mstb->upstream_port;
    kfree(mstb);
    if (up)
        drm_dp_mst_port_memref_put(up);
}

void mst_port_memref_get(mst_port* port)
{
    refcount_acquire(&port->memory_ref);
    tree_debug_count("port", port, &port->memory_ref);
}

// A port holds a memory reference on its parent from mst_port_create() on, so port->branch can be
// read for as long as the port is allocated. That reference is dropped here, after the port itself
// is freed.
void drm_dp_mst_port_memref_put(mst_port* port)
{
    bool last = refcount_release_test(&port->memory_ref);
    tree_debug_count("port", port, &port->memory_ref);
    if (!last)
        return;
    mst_branch* parent = port->branch;
    kfree(port);
    mst_branch_memref_put(parent);
}

// ---------------------------------------------------------------------------
// Lookups.

bool mst_port_in_tree_locked(mst_manager* mgr, const mst_port* port)
{
    return mgr->root_branch && tree_port_in_branch_locked(mgr->root_branch, port);
}

// Clears the flag on this branch and on the whole subtree below it. The caller holds mgr->lock.
void mst_branch_clear_probed_locked(mst_branch* mstb)
{
    mstb->probed = false;
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        mst_port* pos = container_of(p, &mst_port::sibling_link);
        if (pos->child)
            mst_branch_clear_probed_locked(pos->child);
    }
}

// Turns a pointer that may be stale into a topology reference, or null. The search must come
// first: the count may be touched only once the address has been found in the tree, with mgr->lock
// still held.
mst_branch* mst_branch_get_validated(mst_manager* mgr, mst_branch* mstb)
{
    mutex_guard guard(&mgr->lock);
    if (!mgr->root_branch || !tree_branch_in_branch_locked(mgr->root_branch, mstb))
        return nullptr;
    return mst_branch_ref_tryget(mstb) ? mstb : nullptr;
}

// Follows the same order as mst_branch_get_validated(). A port that is still linked but has a
// count of zero also gives null.
mst_port* mst_port_get_validated(mst_manager* mgr, mst_port* port)
{
    mutex_guard guard(&mgr->lock);
    if (!mst_port_in_tree_locked(mgr, port))
        return nullptr;
    return mst_port_ref_tryget(port) ? port : nullptr;
}

// Follows the address from the root, each nibble naming the port to leave by, high nibble first.
// With lct 3 and address 0x18 the path is port 1 of the root, then port 8 of the next branch; lct
// 1 is the root itself. The result carries a topology reference that the caller must put.
mst_branch* mst_branch_get_by_rad(mst_manager* mgr, u8 lct, const u8* rad)
{
    mutex_guard guard(&mgr->lock);
    mst_branch* mstb = mgr->root_branch;
    if (!mstb)
        return nullptr;
    for (int i = 0; i < lct - 1; i++) {
        u8 pn = (rad[i / 2] >> (i % 2 ? 0 : 4)) & 0xf;
        for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
            mst_port* port = container_of(p, &mst_port::sibling_link);
            if (port->pn != pn)
                continue;
            mstb = port->child;
            if (!mstb) {
                drm_error_print("failed to lookup MSTB with lct %d, rad %02x\n", lct, rad[0]);
                return nullptr;
            }
            break;
        }
    }
    return mst_branch_ref_tryget(mstb) ? mstb : nullptr;
}

// The caller must put the topology reference it gets. A match whose count has already run out is
// reported as null.
mst_branch* mst_branch_find_by_guid(mst_manager* mgr, const u8* guid)
{
    mutex_guard guard(&mgr->lock);
    if (!mgr->root_branch)
        return nullptr;
    mst_branch* found = tree_find_guid_locked(mgr->root_branch, guid);
    return found && mst_branch_ref_tryget(found) ? found : nullptr;
}

// The branch must already have its manager set, as that lock guards the port list. A port found
// comes with a topology reference.
mst_port* mst_branch_get_port(mst_branch* mstb, u8 pn)
{
    mutex_guard guard(&mstb->manager->lock);
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        mst_port* port = container_of(p, &mst_port::sibling_link);
        if (port->pn == pn && mst_port_ref_tryget(port))
            return port;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Creation and roles.

mst_branch* mst_branch_create(u8 lct, const u8* rad)
{
    auto* mstb = static_cast<mst_branch*>(kzalloc(sizeof(mst_branch), ALLOC_KERNEL));
    if (!mstb)
        return nullptr;
    mstb->lct = lct;
    if (lct > 1 && rad)
        memcpy(mstb->rad, rad, lct / 2u);
    list_init(&mstb->port_list);
    list_init(&mstb->dead_link);
    // The topology count stands for use in the tree, the memory count for the allocation. With
    // manager still null, putting the topology reference of a fresh branch frees it directly,
    // without the reaper.
    refcount_set_to(&mstb->topology_ref, 1);
    refcount_set_to(&mstb->memory_ref, 1);
    return mstb;
}

// On return the port is neither on the parent's port_list nor counted in num_ports. The parent
// must stay allocated during the call; after that the port's own memory reference keeps it.
mst_port* mst_port_create(drm_dev* dev, mst_manager* mgr, mst_branch* parent, u8 pn)
{
    auto* port = static_cast<mst_port*>(kzalloc(sizeof(mst_port), ALLOC_KERNEL));
    if (!port)
        return nullptr;
    refcount_set_to(&port->topology_ref, 1);
    refcount_set_to(&port->memory_ref, 1);
    port->pn = pn;
    port->manager = mgr;
    port->branch = parent;
    list_init(&port->sibling_link);
    port->remote_channel.label = "DPMST";
    port->remote_channel.parent_dev = dev->dev;
    port->remote_channel.owner_dev = dev;
    port->remote_channel.remote = true;
    drm_dp_aux_setup_remote(&port->remote_channel);
    mst_branch_memref_get(parent);
    return port;
}

int mst_port_set_peer_type(mst_port* port, u8 pdt, bool mcs)
{
    // A branch below the deepest one a header can address stays an end
    // device: nothing could reach what lies behind it.
    bool too_deep = pdt == DP_PEER_DEVICE_MST_BRANCHING && mcs && port->branch->lct >= MST_MAX_LCT;
    if (too_deep)
        mcs = false;
    // Compared after mcs was overridden, so a repeated report of the same too-deep branch ends
    // here and doesn't log the message again.
    if (port->pdt == pdt && port->mcs == mcs)
        return 0;
    if (too_deep)
        drm_error_print("MST branch behind port %p is deeper than LCT %d, handled as an end device\n",
                        static_cast<void*>(port), MST_MAX_LCT);

    if (port->pdt != DP_PEER_DEVICE_NONE) {
        if (mst_is_end_device(port->pdt, port->mcs)) {
            if (mst_is_end_device(pdt, mcs)) {
                port->pdt = pdt;
                port->mcs = mcs;
                return 0;
            }
            i2c_adapter_remove(&port->remote_channel.ddc_adapter);
        } else {
            // The old child goes before a new role is set up. If this was its last reference, the
            // reaper takes down the subtree later.
            tree_drop_child(port);
        }
    }

    port->pdt = pdt;
    port->mcs = mcs;
    int ret = 0;
    if (pdt != DP_PEER_DEVICE_NONE) {
        if (mst_is_end_device(pdt, mcs)) {
            ret = tree_register_ddc(port);
        } else {
            u8 rad[8];
            tree_child_rad(port, rad);
            // One hop deeper than the branch the port is on; the depth check above keeps this
            // within MST_MAX_LCT.
            mst_branch* child = mst_branch_create(static_cast<u8>(port->branch->lct + 1), rad);
            if (!child) {
                drm_error_print("Failed to create MSTB for port %p", static_cast<void*>(port));
                ret = -ENOMEM;
            } else {
                tree_attach_child(port, child);
                // Tells the caller that a new branch exists, whose port list is still empty. A
                // result of 0 means that no child was made.
                ret = 1;
            }
        }
    }
    // Without its adapter or child the port has no role. With NONE stored, a later call with the
    // same type tries again instead of returning early as unchanged.
    if (ret < 0)
        port->pdt = DP_PEER_DEVICE_NONE;
    return ret;
}

// The path names the base connector, the hops to the branch and the port. For base id 71, a branch
// with lct 2 and address 0x10, and port 8, it reads mst:71-1-8.
void mst_port_add_connector(mst_branch* mstb, mst_port* port)
{
    mst_manager* mgr = mstb->manager;
    char path[mst_path_size];
    int len = str_printf(path, sizeof(path), "mst:%d", mgr->connector_base_id);
    // Stopping once the buffer is full keeps the unsigned size left for the next str_printf() from
    // wrapping.
    for (int i = 0; i < mstb->lct - 1 && len < static_cast<int>(sizeof(path)); i++) {
        u8 hop = (mstb->rad[i / 2] >> (i % 2 ? 0 : 4)) & 0xf;
        len += str_printf(path + len, sizeof(path) - static_cast<usize>(len), "-%d", hop);
    }
    if (len < static_cast<int>(sizeof(path)))
        str_printf(path + len, sizeof(path) - static_cast<usize>(len), "-%d", port->pn);

    port->conn = mgr->callbacks && mgr->callbacks->connector_for_port
                     ? mgr->callbacks->connector_for_port(mgr, port, path)
                     : nullptr;
    if (!port->conn) {
        drm_error_print("Failed to create connector for port %p: %d\n", static_cast<void*>(port), -ENOMEM);
        return;
    }
    // Read before the connector is published, so the cache is filled by the time user space can
    // see it. mst_port_ref_put() frees it with the last topology reference.
    if (port->pdt != DP_PEER_DEVICE_NONE && mst_is_end_device(port->pdt, port->mcs) && port->pn >= MST_LOGICAL_PORT_0)
        port->edid_cache = drm_edid_fetch_for_connector(port->conn, &port->remote_channel.ddc_adapter);
    // A connector that fails to register stays unpublished: the device
    // still lists it, as it does for any connector whose hooks fail.
    (void)drm_connector_publish(port->conn);
}

// Gives up the topology reference that membership in the branch stood for. A caller that goes on
// using the port needs a reference of its own.
void mst_port_unlink(mst_manager* mgr, mst_port* port)
{
    {
        mutex_guard guard(&mgr->lock);
        port->branch->num_ports--;
        list_del_init(&port->sibling_link);
    }
    mst_port_ref_put(port);
}

// ---------------------------------------------------------------------------
// Deferred destruction.

void mst_delayed_destroy_work(work_item* work)
{
    mst_manager* mgr = container_of(work, &mst_manager::reaper_work);
    bool hotplug = false;
    // Destroying a branch can put its ports on dead_ports, and destroying a port can put its child
    // on dead_branches. The lists are therefore drained in turn until one round finds both empty.
    for (;;) {
        bool again = false;
        while (mst_branch* mstb = tree_take_dead(mgr, &mgr->dead_branches, &mst_branch::dead_link)) {
            tree_destroy_branch(mgr, mstb);
            again = true;
        }
        while (mst_port* port = tree_take_dead(mgr, &mgr->dead_ports, &mst_port::sibling_link)) {
            tree_destroy_port(port);
            hotplug = true;
            again = true;
        }
        if (!again)
            break;
    }
    // One notification serves the whole batch, sent after the connectors have gone. Branches have
    // no connectors, so they alone don't cause one.
    if (hotplug)
        drm_output_hotplug_notify(mgr->drm);
}

}  // namespace vmod
