// The MST topology manager: set-up and tear-down, switching the sink's MST
// mode, the link probe that walks the tree with LINK_ADDRESS requests and
// keeps ports, roles and connectors in step with the replies, the GUIDs
// of branches that have none, path resources, suspend and resume.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/jiffies.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr int enable_with_root_warn_line = 3728;
constexpr int root_ref_warn_line = 1826;
constexpr int new_port_ref_warn_line = 1938;
// Ordered, unbound and explicitly so: one destruction at a time.
constexpr u32 reaper_queue_flags = WQ_ORDERED | WQ_UNBOUND | 0x80000;
// Turns MST on and also lets the sink send requests upstream by itself. Set-up and resume both
// write this value to DP_MSTM_CTRL.
constexpr u8 mst_ctrl_on = DP_MST_EN | DP_UP_REQ_EN | DP_UPSTREAM_IS_SRC;
// The same without DP_UP_REQ_EN: suspend writes it so that the link stays in MST mode while the
// sink stops raising new up requests.
constexpr u8 mst_ctrl_no_up_requests = DP_MST_EN | DP_UPSTREAM_IS_SRC;

// Best effort: a failed allocation, a failed send or a NAK is not reported to the caller, and the
// probe goes on to the link addresses either way.
void topo_clear_payload_table(mst_manager* mgr, mst_branch* mstb)
{
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg)
        return;
    sideband_req_body req = {};
    req.req_type = DP_CLEAR_PAYLOAD_ID_TABLE;
    txmsg->path_msg = true;
    int ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
    if (ret > 0 && txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK)
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "clear payload table id nak received\n");
    kfree(txmsg);
}

void topo_dump_link_address(mst_manager* mgr, const sideband_link_address_reply* reply)
{
    drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "link address reply: %d\n", reply->nports);
    for (u32 i = 0; i < reply->nports; i++) {
        const mst_link_address_port* p = &reply->ports[i];
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS,
                         "port %d: input %d, pdt: %d, pn: %d, dpcd_rev: %02x, mcs: %d, ddps: %d, ldps %d, sdp %d/%d\n",
                         i, p->input_port, p->peer_device_type, p->port_number, p->dpcd_revision, p->mcs, p->ddps,
                         p->legacy_device_plug_status, p->num_sdp_streams, p->num_sdp_stream_sinks);
    }
}

// Compares the stored port with the reply, so it has to run before the port's fields are
// overwritten. A change of ddps counts by itself; while nothing is plugged in on either side, the
// other fields are ignored. For example, ddps 0 in both with a different dpcd_rev gives false,
// while ddps 1 in both with a different dpcd_rev gives true.
bool topo_port_differs(const mst_port* port, const mst_link_address_port* msg)
{
    if (port->ddps != msg->ddps)
        return true;
    return port->ddps && (port->ldps != msg->legacy_device_plug_status || port->dpcd_rev != msg->dpcd_revision ||
                          port->mcs != msg->mcs || port->pdt != msg->peer_device_type ||
                          port->sdp_stream_sinks != msg->num_sdp_stream_sinks);
}

// One port of a LINK_ADDRESS reply: 1 when something changed, 0, or an
// error that ends the request.
int topo_link_address_port(mst_manager* mgr, mst_branch* mstb, const mst_link_address_port* msg)
{
    // changed feeds the return value and so, in the end, the hotplug event. locked records whether
    // this call took the manager's modeset lock, since several paths below must release it.
    // send_link_addr asks for a probe of the branch behind the port.
    bool created = false;
    bool changed = false;
    bool locked = false;
    bool send_link_addr = false;
    // The function holds one reference on port from here on, taken by the lookup or by the
    // creation, and each later exit has to drop it.
    mst_port* port = mst_branch_get_port(mstb, msg->port_number);
    if (!port) {
        port = mst_port_create(mgr->drm, mgr, mstb, msg->port_number);
        if (!port)
            return -ENOMEM;
        created = changed = true;
    } else if (!port->input && msg->input_port && port->conn) {
        // An output turned input: a new record; the old connector goes
        // with the old one.
        mst_port_unlink(mgr, port);
        // Drops the reference from the lookup, because the variable is about to point at the new
        // record.
        mst_port_ref_put(port);
        port = mst_port_create(mgr->drm, mgr, mstb, msg->port_number);
        if (!port)
            return -ENOMEM;
        created = changed = true;
    } else if (port->input && !msg->input_port) {
        changed = true;
    } else if (port->conn) {
        // What user space sees of the port changes under the manager's lock.
        (void)drm_modeset_take_lock(&mgr->base.lock, nullptr);
        // Taken just for a port that already has a connector. That is why the connector branch
        // further down, and the error path, test locked before they release.
        locked = true;
        changed = topo_port_differs(port, msg);
    }

    // Saved before the overwrite; together with created it decides below whether the path
    // resources are asked for.
    bool old_ddps = port->ddps;
    port->input = msg->input_port;
    // An input port faces upstream, so it is given no peer type whatever the reply says, and no
    // branch is looked for behind it.
    u8 new_pdt = port->input ? DP_PEER_DEVICE_NONE : msg->peer_device_type;
    bool new_mcs = msg->mcs;
    port->ddps = msg->ddps;
    port->ldps = msg->legacy_device_plug_status;
    port->dpcd_rev = msg->dpcd_revision;
    port->sdp_streams = msg->num_sdp_streams;
    port->sdp_stream_sinks = msg->num_sdp_stream_sinks;

    // The port list gets a reference of its own, separate from the one this call drops at the end.
    // It is the list's reference that mst_link_address_req drops when a port is missing from a
    // later reply.
    if (created) {
        mutex_guard guard(&mgr->lock);
        if (!mst_port_ref_get_checked(port))
            mst_warn(new_port_ref_warn_line);
        list_add(&port->sibling_link, &mstb->port_list);
        mstb->num_ports++;
    }

    // A known port is refreshed on each reply, even when ddps stayed the same, since the bandwidth
    // of the path may have changed. A new port is asked about when its ddps differs from the value
    // it was created with. Only a result of 1 matters here: a failed request does not end the
    // probe. Input ports and unplugged ports have their bandwidth set to 0 without a request.
    if (old_ddps != port->ddps || !created) {
        if (port->ddps && !port->input) {
            if (mst_enum_path_resources_req(mgr, mstb, port) == 1)
                changed = true;
        } else {
            port->path_pbn = 0;
        }
    }

    // A result of 1 means the branch behind the port has to be probed. A negative result ends the
    // whole LINK_ADDRESS request, and the port is unlinked first so that it does not stay in the
    // tree half updated.
    int ret = mst_port_set_peer_type(port, new_pdt, new_mcs);
    if (ret == 1) {
        send_link_addr = true;
    } else if (ret < 0) {
        drm_error_print("Failed to change PDT on port %p: %d\n", static_cast<void*>(port), ret);
        mst_port_unlink(mgr, port);
        if (locked)
            drm_modeset_release_lock(&mgr->base.lock);
        mst_port_ref_put(port);
        return ret;
    }
    // A known branch port is followed again even when its type did not change. After a resume its
    // child may have lost the probed mark; if the mark is still set, mst_probe_branch_tree sends
    // no new request to that child.
    if (!created && port->pdt == DP_PEER_DEVICE_MST_BRANCHING && port->mcs)
        send_link_addr = true;

    // A port with a connector keeps it. An output without one gets it here, after the peer type is
    // set; the modeset lock is not held in that case, because it is taken only for ports that had
    // a connector.
    if (port->conn) {
        if (locked)
            drm_modeset_release_lock(&mgr->base.lock);
    } else if (!port->input) {
        mst_port_add_connector(mstb, port);
    }

    // Goes down the tree before the remaining ports of this reply are handled. The walk in
    // mst_probe_branch_tree reaches the same child later but finds it probed, so it is not asked
    // twice.
    if (send_link_addr && port->child) {
        ret = mst_probe_branch_tree(mgr, port->child);
        if (ret == 1) {
            changed = true;
        } else if (ret < 0) {
            mst_port_ref_put(port);
            return ret;
        }
    }
    mst_port_ref_put(port);
    return changed ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

int drm_dp_mst_manager_init(mst_manager* mgr, drm_dev* dev, dp_aux_channel* aux, int sb_io_limit, int max_payloads,
                            int lane_limit, int rate_limit, int connector_base_id)
{
    // Locks, lists, works and the wait queue are set up before anything that can fail, so a
    // failure to create the queue leaves nothing to undo.
    mutex_setup(&mgr->lock, "&mgr->lock", nullptr);
    mutex_setup(&mgr->qlock, "&mgr->qlock", nullptr);
    mutex_setup(&mgr->payload_lock, "&mgr->payload_lock", nullptr);
    mutex_setup(&mgr->delayed_destroy_lock, "&mgr->delayed_destroy_lock", nullptr);
    mutex_setup(&mgr->up_req_lock, "&mgr->up_req_lock", nullptr);
    mutex_setup(&mgr->probe_lock, "&mgr->probe_lock", nullptr);
    list_init(&mgr->down_queue);
    list_init(&mgr->dead_ports);
    list_init(&mgr->dead_branches);
    list_init(&mgr->pending_notifies);
    work_item_setup(&mgr->probe_work, mst_link_probe_work);
    work_item_setup(&mgr->send_work, mst_tx_work);
    work_item_setup(&mgr->reaper_work, mst_delayed_destroy_work);
    work_item_setup(&mgr->notify_work, mst_up_request_work);
    wait_queue_head_setup(&mgr->tx_waitq, "&mgr->tx_waitq", nullptr);

    mgr->reaper_queue = workqueue_create("drm_dp_mst_wq", reaper_queue_flags, 1);
    if (!mgr->reaper_queue)
        return -ENOMEM;

    mgr->drm = dev;
    mgr->channel = aux;
    mgr->sb_io_limit = sb_io_limit;
    mgr->max_payloads = max_payloads;
    mgr->lane_limit = lane_limit;
    mgr->rate_limit = rate_limit;
    mgr->connector_base_id = connector_base_id;
    // ret is set ahead of each group of checks because the error labels return it. With
    // max_payloads 31 the highest bit used is 31 and the check passes; 32 would need bit 32 and is
    // refused with -EINVAL.
    int ret = -EINVAL;
    // Payload ids are bits 1 .. max_payloads of a 32-bit mask.
    if (max_payloads < 1 || max_payloads + 1 > 32)
        goto err_queue;
    ret = -ENOMEM;
    mgr->payload_table =
        static_cast<mst_payload_entry*>(kzalloc(sizeof(mst_payload_entry) * static_cast<u32>(max_payloads), ALLOC_KERNEL));
    mgr->slot_owners =
        static_cast<mst_port_vcpi**>(kzalloc(sizeof(mst_port_vcpi*) * static_cast<u32>(max_payloads), ALLOC_KERNEL));
    if (!mgr->payload_table || !mgr->slot_owners)
        goto err_tables;
    // Bit 0 is taken from the start, so payload id 0 never looks free. Switching MST off restores
    // the same value.
    mgr->payload_mask = 1;

    {
        auto* state = static_cast<mst_topology_state*>(kzalloc(sizeof(mst_topology_state), ALLOC_KERNEL));
        if (!state)
            goto err_tables;
        list_init(&state->allocations);
        state->manager = mgr;
        // The last step of the set-up, so no error label has to tear the private object down.
        // drm_dp_mst_manager_fini does that.
        drm_private_obj_setup(dev, &mgr->base, &state->base, &mst_state_funcs);
    }
    return 0;

// Either table may be missing here, which kfree accepts. The pointers are cleared so that the
// manager keeps none to freed memory, and control falls through to destroy the queue as well.
err_tables:
    kfree(mgr->payload_table);
    kfree(mgr->slot_owners);
    mgr->payload_table = nullptr;
    mgr->slot_owners = nullptr;
err_queue:
    workqueue_destroy(mgr->reaper_queue);
    mgr->reaper_queue = nullptr;
    return ret;
}

// The order matters. MST goes off first, which detaches the root, so that a probe starting
// afterwards finds nothing to walk. Then the works are waited for, the destruction queue is
// drained and destroyed, and only then are the tables and the drm and channel pointers, which the
// works may use, taken away.
void drm_dp_mst_manager_fini(mst_manager* mgr)
{
    (void)drm_dp_mst_set_enabled(mgr, false);
    flush_work(&mgr->probe_work);
    // The other works of the manager ride on the system queue too.
    flush_work(&mgr->notify_work);
    flush_work(&mgr->send_work);
    if (mgr->reaper_queue) {
        workqueue_destroy(mgr->reaper_queue);
        mgr->reaper_queue = nullptr;
    }
    {
        mutex_guard guard(&mgr->payload_lock);
        kfree(mgr->payload_table);
        kfree(mgr->slot_owners);
        mgr->payload_table = nullptr;
        mgr->slot_owners = nullptr;
    }
    mgr->drm = nullptr;
    mgr->channel = nullptr;
    drm_private_obj_teardown(&mgr->base);
}

// DPCD revision 0x12 is DisplayPort 1.2, the first with MST. A sink with revision 0x11 is turned
// down without any AUX traffic, and a failed read of the capability byte counts as not capable.
bool drm_dp_sink_mst_capable(dp_aux_channel* aux, const u8* caps)
{
    if (caps[DP_DPCD_REV] < 0x12)
        return false;
    u8 mstm_cap;
    if (drm_dp_aux_read_dpcd_byte(aux, DP_MSTM_CAP, &mstm_cap) != 1)
        return false;
    return mstm_cap & DP_MST_CAP;
}

// ---------------------------------------------------------------------------
// Switching MST.

int drm_dp_mst_set_enabled(mst_manager* mgr, bool on)
{
    mst_branch* mstb = nullptr;
    int ret = 0;
    {
        // payload_lock is taken outside lock, and other code that needs both has to keep that
        // order or it can deadlock. Asking for the mode that is already set returns 0 and touches
        // nothing.
        mutex_guard payload_guard(&mgr->payload_lock);
        mutex_guard guard(&mgr->lock);
        if (mgr->mst_on == on)
            return 0;
        mgr->mst_on = on;
        if (on) {
            if (mgr->root_branch)
                mst_warn(enable_with_root_warn_line);
            ret = drm_dp_read_receiver_caps(mgr->channel, mgr->caps);
            if (ret < 0) {
                drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "%s: failed to read DPCD, ret %d\n",
                                 mgr->channel->label ? mgr->channel->label : "", ret);
                return ret;
            }
            // The slot size is worked out from what both ends can do: a sink with four lanes on a
            // source limited to two counts as two lanes, and the rate is capped in the same way.
            int lanes = mgr->caps[DP_MAX_LANE_COUNT] & DP_MAX_LANE_COUNT_MASK;
            if (lanes > mgr->lane_limit)
                lanes = mgr->lane_limit;
            int rate = drm_dp_rate_from_bw_code(mgr->caps[DP_MAX_LINK_RATE]);
            if (rate > mgr->rate_limit)
                rate = mgr->rate_limit;
            mgr->pbn_per_slot = drm_dp_mst_pbn_divider(mgr, rate, lanes);
            if (mgr->pbn_per_slot == 0)
                return -EINVAL;

            mstb = mst_branch_create(1, nullptr);
            if (!mstb)
                return -ENOMEM;
            mstb->manager = mgr;
            // The root is published before MST is enabled on the sink and before the probe is
            // queued, since the probe returns at once when it finds no root.
            mgr->root_branch = mstb;
            // One reference for the root, one for this call.
            if (!mst_branch_ref_get_checked(mstb))
                mst_warn(root_ref_warn_line);

            ret = drm_dp_aux_write_dpcd_byte(mgr->channel, DP_MSTM_CTRL, mst_ctrl_on);
            if (ret >= 0) {
                // A successful write returns the number of bytes, which callers must not see as a
                // result, so it becomes 0.
                ret = 0;
                (void)mst_payload_table_write(mgr, 0, 0, MST_TIME_SLOTS);
                queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->probe_work);
            }
        } else {
            // The root is detached under the lock but its reference is dropped after both locks
            // are released, so that tearing down the tree does not run inside them.
            mstb = mgr->root_branch;
            mgr->root_branch = nullptr;
            (void)drm_dp_aux_write_dpcd_byte(mgr->channel, DP_MSTM_CTRL, 0);
            memset(mgr->payload_table, 0, sizeof(mst_payload_entry) * static_cast<u32>(mgr->max_payloads));
            memset(mgr->slot_owners, 0, sizeof(mst_port_vcpi*) * static_cast<u32>(mgr->max_payloads));
            mgr->payload_mask = 1;
            mgr->vcpi_mask = 0;
            // Makes the first probe after the next switch-on clear the sink's payload id table
            // again.
            mgr->id_table_cleared = false;
            memset(&mgr->up_rx, 0, sizeof(mgr->up_rx));
            memset(&mgr->down_rx, 0, sizeof(mgr->down_rx));
        }
    }
    // Off: the tree's own reference, so the whole tree is destroyed.
    if (mstb)
        mst_branch_ref_put(mstb);
    return ret;
}

// ---------------------------------------------------------------------------
// Probing.

void mst_link_probe_work(work_item* work)
{
    // Probes run one at a time under probe_lock, which is held for the whole walk. lock is held
    // only to read the root and take a reference on it, because the requests that follow sleep
    // while they wait for replies.
    mst_manager* mgr = container_of(work, &mst_manager::probe_work);
    mutex_guard probe_guard(&mgr->probe_lock);
    bool clear_table;
    mst_branch* mstb;
    {
        mutex_guard guard(&mgr->lock);
        // The flag is tested and set in one locked step, so the clearing is tried once for each
        // time MST is switched on.
        clear_table = !mgr->id_table_cleared;
        mgr->id_table_cleared = true;
        mstb = mgr->root_branch;
        if (mstb && !mst_branch_ref_tryget(mstb))
            mstb = nullptr;
    }
    if (!mstb)
        return;
    if (clear_table) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Clearing payload ID table\n");
        topo_clear_payload_table(mgr, mstb);
    }
    int ret = mst_probe_branch_tree(mgr, mstb);
    mst_branch_ref_put(mstb);
    // User space is told only when the walk found a change; neither 0 nor an error raises a
    // hotplug event.
    if (ret > 0)
        drm_output_hotplug_notify(mgr->drm);
}

// Probes a branch if it is not marked probed, then goes through its plugged output ports and calls
// itself for each child. Returns 1 if anything below changed, 0 if nothing did, or the first
// error, which stops the walk. A branch that is already probed is still walked, because one
// further down may not be.
int mst_probe_branch_tree(mst_manager* mgr, mst_branch* mstb)
{
    bool changed = false;
    if (!mstb->probed) {
        int ret = mst_link_address_req(mgr, mstb);
        if (ret < 0)
            return ret;
        changed = ret == 1;
    }
    // The port list changes only under probe_lock, which the caller holds.
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        mst_port* port = container_of(p, &mst_port::sibling_link);
        if (port->input || !port->ddps || !port->child)
            continue;
        // The child may be going away at the same time, so it is used only with a checked
        // reference. One that is no longer valid is skipped and is not an error.
        mst_branch* child = mst_branch_get_validated(mgr, port->child);
        if (!child)
            continue;
        int ret = mst_probe_branch_tree(mgr, child);
        mst_branch_ref_put(child);
        if (ret == 1)
            changed = true;
        else if (ret < 0)
            return ret;
    }
    return changed ? 1 : 0;
}

int mst_link_address_req(mst_manager* mgr, mst_branch* mstb)
{
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg)
        return -ENOMEM;
    sideband_req_body req = {};
    req.req_type = DP_LINK_ADDRESS;
    // Set before the request goes out and taken back at the end if anything fails, so a later
    // probe asks this branch again.
    mstb->probed = true;
    bool changed = false;
    u32 port_mask = 0;
    // Points into txmsg, so it must not be used after the message is freed.
    const sideband_link_address_reply* reply = &txmsg->answer.u.link_addr;

    int ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
    if (ret < 0) {
        drm_error_print("Sending link address failed with %d\n", ret);
        goto out;
    }
    if (txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK) {
        drm_error_print("link address NAK received\n");
        ret = -EIO;
        goto out;
    }
    topo_dump_link_address(mgr, reply);

    ret = mst_branch_check_guid(mstb, reply->guid);
    if (ret) {
        char rad[64];
        mst_rad_to_text(mstb->rad, mstb->lct, rad, sizeof(rad));
        drm_error_print("GUID check on %s failed: %d\n", rad, ret);
        goto out;
    }

    for (u32 i = 0; i < reply->nports; i++) {
        ret = topo_link_address_port(mgr, mstb, &reply->ports[i]);
        if (ret < 0)
            goto out;
        if (ret == 1)
            changed = true;
        // Collects the port numbers that were reported: ports 0, 1 and 8 give 0x103. A port on the
        // list whose bit is missing, say port 2, is removed below. An error on any port jumps past
        // the removal, so an incomplete mask never drops ports.
        port_mask |= 1u << reply->ports[i].port_number;
    }

    {
        mutex_guard guard(&mgr->lock);
        list_head* p;
        list_head* n;
        // The safe form of the loop is needed because dropping the list's reference may free the
        // port that holds the link to the next one.
        list_for_each_safe(p, n, &mstb->port_list)
        {
            mst_port* port = container_of(p, &mst_port::sibling_link);
            if (port_mask & (1u << port->pn))
                continue;
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "port %d was not in link address, removing\n", port->pn);
            list_del_init(&port->sibling_link);
            mst_port_ref_put(port);
            changed = true;
        }
    }
    ret = changed ? 1 : 0;

out:
    if (ret < 0)
        mstb->probed = false;
    kfree(txmsg);
    return ret;
}

// Stores the GUID and, if it is all zero, makes one and writes it to the device. Returns 0 or a
// negative error; a short write becomes -EPROTO.
int mst_branch_check_guid(mst_branch* mstb, const u8* guid)
{
    memcpy(mstb->branch_guid, guid, sizeof(mstb->branch_guid));
    static constexpr u8 zero_guid[DP_GUID_SIZE] = {};
    if (memcmp(mstb->branch_guid, zero_guid, sizeof(zero_guid)) != 0)
        return 0;

    // A branch without a GUID gets one made from the tick counter.
    u64 salt = zuv_jiffies64_read();
    // The eight bytes of the counter are stored twice, lowest byte first. A counter of 0x100002345
    // gives 45 23 00 00 01 00 00 00 in each half.
    for (u32 i = 0; i < 8; i++) {
        mstb->branch_guid[i] = static_cast<u8>(salt >> (8 * i));
        mstb->branch_guid[8 + i] = static_cast<u8>(salt >> (8 * i));
    }
    mst_manager* mgr = mstb->manager;
    int ret;
    // A branch behind another one is reached by a remote write through its upstream port; one
    // without an upstream port is written directly over the manager's own AUX channel.
    if (mstb->upstream_port)
        ret = mst_remote_dpcd_write_req(mgr, mstb->upstream_port, DP_GUID, DP_GUID_SIZE, mstb->branch_guid);
    else
        ret = drm_dp_aux_write_dpcd(mgr->channel, DP_GUID, mstb->branch_guid, DP_GUID_SIZE);
    if (ret == static_cast<int>(DP_GUID_SIZE))
        return 0;
    return ret > 0 ? -EPROTO : ret;
}

// Returns 1 when the bandwidth or the FEC ability of the port changed, 0 when it did not, or a
// negative error. If path_pbn was 2560 and the reply says 1280, the result is 1; the same reply
// again gives 0. After a NAK the old values stay and the result is 0.
int mst_enum_path_resources_req(mst_manager* mgr, mst_branch* mstb, mst_port* port)
{
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg)
        return -ENOMEM;
    sideband_req_body req = {};
    req.req_type = DP_ENUM_PATH_RESOURCES;
    req.u.port_num.port_number = port->pn;
    txmsg->path_msg = true;
    int ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
    if (ret > 0) {
        ret = 0;
        const sideband_path_resources_reply* res = &txmsg->answer.u.path_resources;
        if (txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "enum path resources nak received\n");
        } else {
            if (port->pn != res->port_number)
                drm_error_print("got incorrect port in response\n");
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "enum path resources %d: %d %d\n", res->port_number,
                             res->full_payload_bw_number, res->avail_payload_bw_number);
            // The port's whole capacity: the streams of an update are
            // checked against it together.
            if (port->path_pbn != res->full_payload_bw_number || port->fec != res->fec_capable)
                ret = 1;
            port->path_pbn = res->full_payload_bw_number;
            port->fec = res->fec_capable;
        }
    }
    kfree(txmsg);
    return ret;
}

// ---------------------------------------------------------------------------
// Suspend and resume.

void drm_dp_mst_suspend_topology(mst_manager* mgr)
{
    {
        mutex_guard guard(&mgr->lock);
        (void)drm_dp_aux_write_dpcd_byte(mgr->channel, DP_MSTM_CTRL, mst_ctrl_no_up_requests);
    }
    // The waits are done without the lock, because the probe takes it and would otherwise never
    // finish. Up requests were switched off first, so that the sink does not keep adding new work.
    flush_work(&mgr->notify_work);
    flush_work(&mgr->probe_work);
    flush_work(&mgr->reaper_work);
    mutex_guard guard(&mgr->lock);
    // Cleared after the probe has finished, since a running one could set the marks again. Without
    // this the probe after resume would take every branch as known and ask nothing.
    if (mgr->mst_on && mgr->root_branch)
        mst_branch_clear_probed_locked(mgr->root_branch);
}

// Brings the sink back into MST mode and queues a new probe. Returns -1 when there is no root or
// the sink no longer answers, in which case no probe is queued.
int drm_dp_mst_resume_topology(mst_manager* mgr, bool sync)
{
    {
        mutex_guard guard(&mgr->lock);
        if (!mgr->root_branch)
            return -1;
        if (drm_dp_read_receiver_caps(mgr->channel, mgr->caps) < 0) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "dpcd read failed - undocked during suspend?\n");
            return -1;
        }
        if (drm_dp_aux_write_dpcd_byte(mgr->channel, DP_MSTM_CTRL, mst_ctrl_on) < 0) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "mst write failed - undocked during suspend?\n");
            return -1;
        }
        u8 guid[DP_GUID_SIZE];
        if (drm_dp_aux_read_dpcd(mgr->channel, DP_GUID, guid, sizeof(guid)) != static_cast<int>(sizeof(guid))) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "dpcd read failed - undocked during suspend?\n");
            return -1;
        }
        // A sink that lost its GUID along with its power reads back zeros and gets a new one here.
        if (mst_branch_check_guid(mgr->root_branch, guid)) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "check mstb failed - undocked during suspend?\n");
            return -1;
        }
        queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->probe_work);
    }
    // The lock is released before waiting, because the probe needs it. The result of the probe is
    // not passed on: 0 means that the sink answered and the probe was queued.
    if (sync) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Waiting for link probe work to finish re-syncing topology...\n");
        flush_work(&mgr->probe_work);
    }
    return 0;
}

}  // namespace vmod
