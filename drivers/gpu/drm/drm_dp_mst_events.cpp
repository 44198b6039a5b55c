// MST events: the service of the sink's event status on a short HPD pulse,
// which completes the request at the head of the down queue with its reply
// and takes up requests from the branches; notifications are acknowledged
// at once and applied to ports and connectors later in the up-request
// work.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_device.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Handles both directions of sideband traffic that a sink announces in its event status bytes. The
// interrupt entry point reads those bytes, finishes the down request at the queue head when its
// reply is complete, and turns an up request into an entry on a pending list. A work item later
// drains that list, looks up the branch each entry concerns and updates the port it names. Partly
// received messages stay in the manager's two receive buffers between pulses, so a buffer is
// zeroed only once its message is finished with or dropped. The down queue is guarded by qlock and
// the pending list by up_req_lock.
void events_down_reply(mst_manager* mgr)
{
    sideband_msg* msg = &mgr->down_rx;
    mst_branch* mstb = nullptr;
    if (!sideband_msg_receive(mgr, false, &mstb))
        goto clear;
    // An incomplete reply leaves down_rx untouched, because the next chunk is added to what is
    // already there. Only the branch reference is given back.
    if (!msg->got_end) {
        // The rest comes with later pulses.
        mst_branch_ref_put(mstb);
        return;
    }
    {
        // The waiter may give up on its request at any time: the match,
        // the parse into it and its completion happen under qlock.
        mutex_guard guard(&mgr->qlock);
        sideband_tx_msg* txmsg = list_first_entry_or_null(&mgr->down_queue, &sideband_tx_msg::queue_link);
        const sideband_msg_header* hdr = &msg->first_header;
        // Only the queue head can be matched. A reply from another branch, or one that arrives
        // with nothing queued, is discarded and the head request stays where it is.
        if (!txmsg || txmsg->dst != mstb) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Got MST reply with no msg %p %d %d %02x %02x\n",
                             static_cast<void*>(mstb), hdr->seqno, hdr->lct, hdr->rad[0], msg->body[0]);
            goto clear;
        }
        // The top bit is masked off on both sides so that it plays no part in the match: a reply
        // byte of 0x81 still answers a request byte of 0x01. Whether the reply is a NAK is checked
        // separately after parsing.
        u8 rx_type = msg->body[0] & 0x7f;
        u8 tx_type = txmsg->body[0] & 0x7f;
        if (rx_type != tx_type) {
            char rad[64];
            mst_rad_to_text(mstb->rad, mstb->lct, rad, sizeof(rad));
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS,
                             "Got unexpected MST reply, mstb: %p seqno: %d lct: %d rad: %s rx_req_type: %s (%02x) != "
                             "tx_req_type: %s (%02x)\n",
                             static_cast<void*>(mstb), hdr->seqno, mstb->lct, rad, drm_dp_mst_req_type_name(rx_type),
                             rx_type, drm_dp_mst_req_type_name(tx_type), tx_type);
            goto clear;
        }
        (void)sideband_reply_parse(msg, &txmsg->answer);
        const sideband_reply_body* ans = &txmsg->answer;
        if (ans->reply_kind == DP_SIDEBAND_REPLY_NAK)
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS,
                             "Got NAK reply: req 0x%02x (%s), reason 0x%02x (%s), nak data 0x%02x\n", ans->request_type,
                             drm_dp_mst_req_type_name(ans->request_type), ans->u.nak.reason,
                             drm_dp_mst_nak_reason_name(ans->u.nak.reason), ans->u.nak.nak_data);
        list_del_init(&txmsg->queue_link);
        // The state is published last, with release ordering, so whoever sees SIDEBAND_TX_RX
        // through an acquiring read also sees the filled answer. txmsg is not touched after the
        // lock is dropped, since its waiter may then be done with it.
        __atomic_store_n(&txmsg->state, SIDEBAND_TX_RX, __ATOMIC_RELEASE);
    }
    memset(msg, 0, sizeof(*msg));
    mst_branch_ref_put(mstb);
    wake_up_all(&mgr->tx_waitq);
    return;

clear:
    memset(msg, 0, sizeof(*msg));
    if (mstb)
        mst_branch_ref_put(mstb);
}

// An up request is acknowledged with its type in one chunk through the
// up-reply window.
void events_up_ack(mst_manager* mgr, u8 req_type)
{
    // If allocation fails no acknowledgement goes out, and the caller carries on regardless
    // because nothing is returned.
    sideband_tx_msg* txmsg = sideband_tx_alloc(mgr->root_branch);
    if (!txmsg)
        return;
    txmsg->body[0] = req_type & 0x7f;
    txmsg->cur_len = 1;
    {
        mutex_guard guard(&mgr->qlock);
        (void)sideband_tx_send_chunk(mgr, txmsg, true);
    }
    kfree(txmsg);
}

int events_up_request(mst_manager* mgr)
{
    sideband_msg* msg = &mgr->up_rx;
    // A failed receive drops whatever had been gathered and still returns 0, so the only error
    // this function reports is -ENOMEM.
    if (!sideband_msg_receive(mgr, true, nullptr)) {
        memset(msg, 0, sizeof(*msg));
        return 0;
    }
    if (!msg->got_end)
        return 0;
    auto* up_req = static_cast<mst_pending_up_request*>(kzalloc(sizeof(mst_pending_up_request), ALLOC_KERNEL));
    if (!up_req)
        return -ENOMEM;
    list_init(&up_req->link);

    bool parsed = sideband_up_request_parse(msg, &up_req->request);
    u8 type = up_req->request.req_type;
    if (type != DP_CONNECTION_STATUS_NOTIFY && type != DP_RESOURCE_STATUS_NOTIFY) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Received unknown up req type, ignoring: %x\n", type);
        parsed = false;
    }
    // A notification cut short says nothing reliable about the port.
    if (!parsed) {
        kfree(up_req);
        memset(msg, 0, sizeof(*msg));
        return 0;
    }

    // The acknowledgement is sent only after the request has parsed as one of the two known types;
    // anything else was dropped above without one.
    events_up_ack(mgr, type);
    if (type == DP_CONNECTION_STATUS_NOTIFY) {
        const sideband_connection_status* c = &up_req->request.u.conn_stat;
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Got CSN: pn: %d ldps:%d ddps: %d mcs: %d ip: %d pdt: %d\n",
                         c->port_number, c->legacy_device_plug_status, c->displayport_device_plug_status,
                         c->message_capability_status, c->input_port, c->peer_device_type);
    } else {
        const sideband_resource_status* r = &up_req->request.u.resource_stat;
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Got RSN: pn: %d avail_pbn %d\n", r->port_number,
                         r->available_pbn);
    }

    // The header is copied because the worker needs its address fields to find the branch, and
    // up_rx is zeroed before this function returns.
    up_req->header = msg->first_header;
    {
        // From here the list owns up_req, and the worker frees it. The entry must be on the list
        // before the work is queued, or the worker could run and find nothing.
        mutex_guard guard(&mgr->up_req_lock);
        list_add_tail(&up_req->link, &mgr->pending_notifies);
    }
    queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->notify_work);
    memset(msg, 0, sizeof(*msg));
    return 0;
}

void events_connection_status(mst_branch* mstb, const sideband_connection_status* cs)
{
    mst_manager* mgr = mstb->manager;
    mst_port* port = mst_branch_get_port(mstb, cs->port_number);
    if (!port)
        return;
    bool locked = false;
    bool create_connector = false;
    bool probe = false;
    if (port->conn) {
        // An output port with a connector that now reports itself as an input is unlinked rather
        // than updated. Clearing probed and queueing the probe work has the branch examined again,
        // and none of the new status is applied to the old port.
        if (!port->input && cs->input_port) {
            mst_port_unlink(mgr, port);
            mstb->probed = false;
            mst_port_ref_put(port);
            queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->probe_work);
            return;
        }
        (void)drm_modeset_take_lock(&mgr->base.lock, nullptr);
        // The unlock below goes by this flag, so it matches the lock taken here whatever happens
        // to port->conn in between.
        locked = true;
    } else if (port->input && !cs->input_port) {
        // The reverse change, from input to output, needs a connector. It is added only at the
        // end, once the port's new state is in place.
        create_connector = true;
        mstb->probed = false;
        probe = true;
    }

    bool old_ddps = port->ddps;
    port->input = cs->input_port;
    port->ldps = cs->legacy_device_plug_status;
    port->ddps = cs->displayport_device_plug_status;
    // Path resources are handled only when the plug status flips. Going from 0 to 1 on an output
    // port asks the branch for them; going from 1 to 0, or any flip on an input port, zeroes
    // path_pbn. With no flip the old value stands.
    if (old_ddps != port->ddps) {
        if (port->ddps && !port->input)
            (void)mst_enum_path_resources_req(mgr, mstb, port);
        else
            port->path_pbn = 0;
    }

    u8 pdt = port->input ? DP_PEER_DEVICE_NONE : cs->peer_device_type;
    int ret = mst_port_set_peer_type(port, pdt, cs->message_capability_status);
    // A result of 1 asks for a new probe. A negative result cancels the probe, even one requested
    // above for a port that became an output.
    if (ret == 1) {
        probe = true;
    } else if (ret < 0) {
        drm_error_print("Failed to change PDT for port %p: %d\n", static_cast<void*>(port), ret);
        probe = false;
    }

    if (locked)
        drm_modeset_release_lock(&mgr->base.lock);
    else if (create_connector)
        mst_port_add_connector(mstb, port);
    mst_port_ref_put(port);
    if (probe)
        queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->probe_work);
}

// Whether the notification calls for a hotplug notification.
bool events_process_up_request(mst_manager* mgr, mst_pending_up_request* up_req)
{
    const sideband_msg_header* hdr = &up_req->header;
    const sideband_req_body* msg = &up_req->request;
    mst_branch* mstb;
    if (hdr->broadcast) {
        // The guid sits in a different union member for each type, so the type has to choose. Two
        // cases are enough because other types never reach the pending list.
        const u8* guid = msg->req_type == DP_CONNECTION_STATUS_NOTIFY ? msg->u.conn_stat.guid
                                                                       : msg->u.resource_stat.guid;
        mstb = mst_branch_find_by_guid(mgr, guid);
    } else {
        mstb = mst_branch_get_by_rad(mgr, hdr->lct, hdr->rad);
    }
    if (!mstb) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Got MST reply from unknown device %d\n", hdr->lct);
        return false;
    }
    bool hotplug = false;
    // A resource status changes nothing here and asks for no hotplug. A connection status asks for
    // one even if its port was not found.
    if (msg->req_type == DP_CONNECTION_STATUS_NOTIFY) {
        events_connection_status(mstb, &msg->u.conn_stat);
        hotplug = true;
    }
    mst_branch_ref_put(mstb);
    return hotplug;
}

}  // namespace

// The return value comes from the up request alone, while handled tells whether anything in the
// event status was acted on. A sink count going from 1 to 2 sets handled and is remembered, so the
// same count on the next pulse does not set it again.
int drm_dp_mst_service_irq(mst_manager* mgr, const u8* esi, bool* handled)
{
    int ret = 0;
    *handled = false;
    u8 sink_count = esi[0] & DP_SINK_COUNT_LOW_MASK;
    if (sink_count != mgr->last_sink_count) {
        mgr->last_sink_count = sink_count;
        *handled = true;
    }
    if (esi[1] & DP_DOWN_REP_MSG_RDY) {
        events_down_reply(mgr);
        *handled = true;
    }
    if (esi[1] & DP_UP_REQ_MSG_RDY) {
        ret = events_up_request(mgr);
        *handled = true;
    }
    // This runs after the reply has been serviced, because completing a request removes it from
    // the queue head and lets the next one be sent.
    mst_tx_kick(mgr);
    return ret;
}

void mst_up_request_work(work_item* work)
{
    mst_manager* mgr = container_of(work, &mst_manager::notify_work);
    bool hotplug = false;
    {
        mutex_guard probe_guard(&mgr->probe_lock);
        for (;;) {
            mst_pending_up_request* up_req;
            {
                // up_req_lock covers only the removal, so new notifications can be queued while
                // one is being processed, and the loop picks those up too. probe_lock is held for
                // the whole drain.
                mutex_guard guard(&mgr->up_req_lock);
                up_req = list_first_entry_or_null(&mgr->pending_notifies, &mst_pending_up_request::link);
                if (up_req)
                    list_del_init(&up_req->link);
            }
            if (!up_req)
                break;
            if (events_process_up_request(mgr, up_req))
                hotplug = true;
            kfree(up_req);
        }
    }
    // However many entries asked for it, one notification is sent per run, after probe_lock has
    // been released.
    if (hotplug)
        drm_output_hotplug_notify(mgr->drm);
}

}  // namespace vmod
