// What the driver does with one MST port, all by sideband requests to the
// port's parent branch: the sink's DPCD, its DDC bus for EDID, PHY power,
// detection, EDID, the connector's registration hooks, and a description
// of the whole topology.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/i2c.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Same functionality as a local channel's I2C-over-AUX adapter.
constexpr u32 mst_i2c_functionality = 0x0fff800b;

// The channel must be the remote_channel embedded in an mst_port. The port is found by pointer
// arithmetic alone, so a local AUX channel passed here would yield a pointer to unrelated memory
// and no error.
mst_port* access_port_of_channel(dp_aux_channel* aux) { return container_of(aux, &mst_port::remote_channel); }

mst_port* access_port_of_adapter(i2c_bus_adapter* adapter)
{
    // Two steps outward: the adapter is a member of a dp_aux_channel, which in turn is a member of
    // the port. This lets the I2C callback, which is handed just the adapter, find its port.
    return access_port_of_channel(container_of(adapter, &dp_aux_channel::ddc_adapter));
}

// Returns the byte count on success and a negative errno otherwise. Nothing is written to bytes
// unless the whole read succeeded, so callers never see a partly filled buffer.
int access_remote_dpcd_read(mst_manager* mgr, mst_port* port, u32 offset, u32 size, u8* bytes)
{
    // The request carries the count in one byte.
    if (size > MST_BODY_LIMIT)
        return -EINVAL;
    // The port's branch may be gone by now, so it is looked up again through the manager. A
    // non-null result carries a reference, and each path below must reach mst_branch_ref_put.
    mst_branch* mstb = mst_branch_get_validated(mgr, port->branch);
    if (!mstb)
        return -EINVAL;
    int ret = -ENOMEM;
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (txmsg) {
        sideband_req_body req = {};
        req.req_type = DP_REMOTE_DPCD_READ;
        req.u.dpcd_read = {port->pn, offset, static_cast<u8>(size)};
        ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
        // The answer lives inside txmsg, so its bytes have to be copied out before the kfree
        // below.
        const sideband_reply_body* ans = &txmsg->answer;
        if (ret < 0) {
            // The wait's error.
        } else if (ans->reply_kind == DP_SIDEBAND_REPLY_NAK) {
            drm_error_print("mstb %p port %d: DPCD read on addr 0x%x for %d bytes NAKed\n", static_cast<void*>(mstb),
                            port->pn, offset, size);
            ret = -EIO;
        } else if (ans->u.remote_read.num_bytes != size) {
            // A reply that was cut short leaves num_bytes at 0 (see sb_parse_remote_read), so this
            // comparison catches truncated replies as well as sinks that returned a different
            // amount.
            ret = -EPROTO;
        } else {
            memcpy(bytes, ans->u.remote_read.bytes, size);
            ret = static_cast<int>(size);
        }
        kfree(txmsg);
    }
    mst_branch_ref_put(mstb);
    return ret;
}

// A read form: writes of at most 255 bytes each (as many as the request's
// 2-bit field holds), then one read, in a request that fits.
bool access_i2c_read_form(const i2c_xfer_msg* msgs, int num)
{
    // The last message is the read, so num - 1 counts the writes. A lone read (num 1) is accepted
    // with zero writes.
    if (num < 1 || num - 1 > static_cast<int>(MST_I2C_READ_MAX_WRITES))
        return false;
    // Counts the encoded request as sideband_req_encoded_len does: type, port and count, read
    // device, and read size make 4, and each write adds 3 plus its data. An EDID-style access with
    // a one-byte offset write and a 128-byte read gives 4 + 3 + 1 = 8; the read size itself does
    // not count. Two writes of 125 bytes give 260 and are refused.
    u32 len = 4;
    for (int i = 0; i < num - 1; i++) {
        if ((msgs[i].flags & I2C_M_RD) || msgs[i].len > 0xff)
            return false;
        len += 3u + msgs[i].len;
    }
    // Both the read size and the reply's count travel in one byte, hence the 0xff bound on the
    // final message.
    return (msgs[num - 1].flags & I2C_M_RD) && msgs[num - 1].len <= 0xff && len <= MST_BODY_LIMIT;
}

// A write form: every message a write whose request fits, all but the
// last ending with STOP.
bool access_i2c_write_form(const i2c_xfer_msg* msgs, int num)
{
    if (num < 1)
        return false;
    for (int i = 0; i < num; i++) {
        // The 4 bytes are the type, the port, the device address and the count that precede the
        // data in a REMOTE_I2C_WRITE body.
        if ((msgs[i].flags & I2C_M_RD) || msgs[i].len > MST_BODY_LIMIT - 4)
            return false;
        // Each message goes out as a request of its own, and that request has no field to say "no
        // STOP". A sequence that relies on a repeated start between writes therefore can't be
        // expressed and is refused.
        if (i < num - 1 && !(msgs[i].flags & I2C_M_STOP))
            return false;
    }
    return true;
}

// Packs the leading writes and the final read into one request, so that the branch runs them as a
// unit. The messages must already have passed access_i2c_read_form, because the narrowing casts
// and the transactions index are not checked again here. Returns num on success, as I2C transfer
// callbacks do.
int access_i2c_read(mst_manager* mgr, mst_branch* mstb, mst_port* port, i2c_xfer_msg* msgs, int num)
{
    sideband_req_body req = {};
    req.req_type = DP_REMOTE_I2C_READ;
    sideband_i2c_read_req* r = &req.u.i2c_read;
    r->port_number = port->pn;
    r->num_transactions = static_cast<u8>(num - 1);
    for (int i = 0; i < num - 1; i++) {
        sideband_i2c_write_tx* tx = &r->transactions[i];
        tx->i2c_dev_id = static_cast<u8>(msgs[i].addr);
        tx->num_bytes = static_cast<u8>(msgs[i].len);
        // Borrowed, not copied: the request points into the caller's message buffers, so it must
        // never be given to sideband_req_release, which frees these pointers.
        tx->bytes = msgs[i].buf;
        // The flag is inverted on the wire. An ordinary offset write without I2C_M_STOP sets
        // no_stop_bit, which keeps the bus held so that the read follows with a repeated start.
        tx->no_stop_bit = !(msgs[i].flags & I2C_M_STOP);
        tx->i2c_transaction_delay = 0;
    }
    r->read_i2c_device_id = static_cast<u8>(msgs[num - 1].addr);
    r->num_bytes_read = static_cast<u8>(msgs[num - 1].len);

    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg)
        return -ENOMEM;
    int ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
    if (ret > 0) {
        const sideband_reply_body* ans = &txmsg->answer;
        if (ans->reply_kind == DP_SIDEBAND_REPLY_NAK) {
            // The branch answered, but the I2C access behind it failed. -EREMOTEIO keeps that
            // apart from a reply of the wrong length, which gives -EIO.
            ret = -EREMOTEIO;
        } else if (ans->u.remote_read.num_bytes != msgs[num - 1].len) {
            ret = -EIO;
        } else {
            memcpy(msgs[num - 1].buf, ans->u.remote_read.bytes, msgs[num - 1].len);
            ret = num;
        }
    }
    kfree(txmsg);
    return ret;
}

// Sends one request per message and waits for each reply before the next, which preserves the
// order on the bus. It stops at the first failure; writes already acknowledged stay in effect, and
// the caller gets just the error, not how many went through.
int access_i2c_write(mst_manager* mgr, mst_branch* mstb, mst_port* port, i2c_xfer_msg* msgs, int num)
{
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg)
        return -ENOMEM;
    int ret = num;
    for (int i = 0; i < num; i++) {
        // One allocation serves all the messages, so the previous send's state and answer must be
        // cleared before reuse. The memset also wipes the destination and the list link, which is
        // why both are set again right after it.
        memset(txmsg, 0, sizeof(*txmsg));
        txmsg->dst = mstb;
        list_init(&txmsg->queue_link);
        sideband_req_body req = {};
        req.req_type = DP_REMOTE_I2C_WRITE;
        req.u.i2c_write = {port->pn, static_cast<u8>(msgs[i].addr), static_cast<u8>(msgs[i].len), msgs[i].buf};
        int r = sideband_tx_send_and_wait(mgr, txmsg, &req);
        if (r < 0) {
            ret = r;
            break;
        }
        if (txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK) {
            ret = -EREMOTEIO;
            break;
        }
    }
    kfree(txmsg);
    return ret;
}

// Depth-first walk: each port's line is followed at once by the subtree below it. The caller holds
// mgr->lock, which drm_dp_mst_describe_topology takes before the first call, and the recursion
// relies on it without taking it again.
void access_describe_branch(drm_print_sink* p, mst_manager* mgr, mst_branch* mstb)
{
    static constexpr char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    // One tab per level of link count, so a branch with lct 1 is indented once and its children
    // twice. The cap at 16 matches prefix, which has room for 16 tabs and the terminator.
    int indent = mstb->lct < 16 ? mstb->lct : 16;
    char prefix[17];
    str_printf(prefix, sizeof(prefix), "%.*s", indent, tabs);
    drm_printer_printf(p, "%smstb - [%p]: num_ports: %d\n", prefix, static_cast<void*>(mstb), mstb->num_ports);
    for (list_head* l = mstb->port_list.next; l != &mstb->port_list; l = l->next) {
        mst_port* port = container_of(l, &mst_port::sibling_link);
        drm_printer_printf(p, "%sport %d - [%p] (%s - %s): ddps: %d, ldps: %d, sdp: %d/%d, fec: %s, conn: %p\n", prefix,
                           port->pn, static_cast<void*>(port), port->input ? "input" : "output",
                           drm_dp_mst_pdt_name(port->pdt), port->ddps, port->ldps, port->sdp_streams,
                           port->sdp_stream_sinks, port->fec ? "true" : "false", static_cast<void*>(port->conn));
        if (port->child)
            access_describe_branch(p, mgr, port->child);
    }
}

void access_describe_payloads(drm_print_sink* p, mst_manager* mgr)
{
    // Held over both tables, so the slot owners and the payload entries printed below belong to
    // the same state.
    mutex_guard guard(&mgr->payload_lock);
    drm_printer_printf(p, "\n*** VCPI Info ***\n");
    drm_printer_printf(p, "payload_mask: %lx, vcpi_mask: %lx, max_payloads: %d\n",
                       static_cast<unsigned long>(mgr->payload_mask), static_cast<unsigned long>(mgr->vcpi_mask),
                       mgr->max_payloads);
    drm_printer_printf(p, "\n|   idx   |  port # |  vcp_id | # slots |     sink name     |\n");
    for (int i = 0; i < mgr->max_payloads; i++) {
        // slot_owners is indexed by payload slot and holds pointers to the vcpi member inside a
        // port. A null entry is a free slot; for others the port is recovered from the member's
        // address.
        mst_port_vcpi* owner = mgr->slot_owners[i];
        if (!owner) {
            drm_printer_printf(p, "%6d - Unused\n", i);
            continue;
        }
        mst_port* port = container_of(owner, &mst_port::vcpi);
        char name[15] = {};
        if (port->conn) {
            // This is more than a lookup: without a cached EDID it reads the sink over DDC, and it
            // updates port->audio as well. The result belongs to this function and is freed below.
            const drm_edid* edid = drm_dp_mst_port_edid(port->conn, mgr, port);
            if (edid)
                drm_edid_monitor_name_copy(edid, name, sizeof(name));
            drm_edid_free(edid);
        }
        // name was zeroed at its declaration, so a port with no connector, no EDID or no monitor
        // name in it falls through to "Unknown".
        drm_printer_printf(p, "%10d%10d%10d%10d%20s\n", i, port->pn, owner->vcpi, owner->slots,
                           name[0] ? name : "Unknown");
    }
    drm_printer_printf(p, "\n*** Payload Info ***\n");
    drm_printer_printf(p, "|   idx   |  state  |  start slot  | # slots |\n");
    for (int i = 0; i < mgr->max_payloads; i++) {
        const mst_payload_entry* e = &mgr->payload_table[i];
        drm_printer_printf(p, "%10d%10d%15d%10d\n", i, e->state, e->first_slot, e->slot_count);
    }
}

void access_describe_dpcd(drm_print_sink* p, mst_manager* mgr)
{
    // One buffer serves all the reads, each overwriting the last. It is sized for the payload
    // table, the last thing read here.
    u8 buf[DP_PAYLOAD_TABLE_SIZE];
    dp_aux_channel* aux = mgr->channel;
    // A short read counts as a failure too, since the count returned has to match the request
    // exactly. Each failed step ends the dump, leaving what was printed before it.
    if (drm_dp_aux_read_dpcd(aux, DP_DPCD_REV, buf, DP_RECEIVER_CAP_SIZE) != static_cast<int>(DP_RECEIVER_CAP_SIZE)) {
        drm_printer_printf(p, "dpcd read failed\n");
        return;
    }
    drm_printer_printf(p, "dpcd: %*ph\n", static_cast<int>(DP_RECEIVER_CAP_SIZE), buf);
    if (drm_dp_aux_read_dpcd(aux, 0x20, buf, 2) != 2) {
        drm_printer_printf(p, "faux/mst read failed\n");
        return;
    }
    drm_printer_printf(p, "faux/mst: %*ph\n", 2, buf);
    if (drm_dp_aux_read_dpcd(aux, DP_MSTM_CTRL, buf, 1) != 1) {
        drm_printer_printf(p, "mst ctrl read failed\n");
        return;
    }
    drm_printer_printf(p, "mst ctrl: %*ph\n", 1, buf);
    if (drm_dp_aux_read_dpcd(aux, DP_BRANCH_OUI, buf, 12) != 12) {
        drm_printer_printf(p, "branch oui read failed\n");
        return;
    }
    // The 12 bytes split into a 3-byte OUI, a device id of up to 6 characters, a hardware revision
    // byte and two software revision bytes.
    drm_printer_printf(p, "branch oui: %*phN devid: ", 3, buf);
    // The id may fill all 6 bytes without a terminator, so the loop is bounded by position as well
    // as by a zero byte.
    for (u32 i = 3; i < 9 && buf[i]; i++)
        drm_printer_printf(p, "%c", buf[i]);
    // The hardware revision is two nibbles of one byte: 0x21 prints as 2.1. The software revision
    // uses a whole byte for each half.
    drm_printer_printf(p, " revision: hw: %x.%x sw: %x.%x\n", (buf[9] >> 4) & 0xf, buf[9] & 0xf, buf[10], buf[11]);
    // A native AUX transaction carries at most 16 bytes, so the table is read in pieces of that
    // size. It is printed only once all of them have arrived.
    for (u32 off = 0; off < DP_PAYLOAD_TABLE_SIZE; off += 16)
        if (drm_dp_aux_read_dpcd(aux, DP_PAYLOAD_TABLE_UPDATE_STATUS + off, buf + off, 16) != 16)
            return;
    drm_printer_printf(p, "payload table: %*ph\n", static_cast<int>(DP_PAYLOAD_TABLE_SIZE), buf);
}

}  // namespace

// ---------------------------------------------------------------------------
// DPCD of the remote sink.

int drm_dp_mst_remote_dpcd_read(dp_aux_channel* aux, u32 address, void* buffer, usize size)
{
    mst_port* port = access_port_of_channel(aux);
    // Checked on the full usize before the cast to u32 below. On a 64-bit build, a size of
    // 0x100000005 would otherwise shrink to 5 and pass the later check.
    if (size > MST_BODY_LIMIT)
        return -EINVAL;
    return access_remote_dpcd_read(port->manager, port, address, static_cast<u32>(size), static_cast<u8*>(buffer));
}

int drm_dp_mst_remote_dpcd_write(dp_aux_channel* aux, u32 address, const void* buffer, usize size)
{
    mst_port* port = access_port_of_channel(aux);
    // As for reads, the limit is applied before the size is narrowed. It is lower than the read
    // limit because here the data shares the request body with the address and the count.
    if (size > MST_REMOTE_DPCD_WRITE_MAX)
        return -EINVAL;
    return mst_remote_dpcd_write_req(port->manager, port, address, static_cast<u32>(size),
                                     static_cast<const u8*>(buffer));
}

// Takes the manager and port directly, for callers that do not start from an AUX channel. The data
// is borrowed until the call returns. Success returns size, matching the convention of the read
// side.
int mst_remote_dpcd_write_req(mst_manager* mgr, mst_port* port, u32 offset, u32 size, const u8* bytes)
{
    // Five bytes of request before the data, in a body of 255.
    if (size > MST_REMOTE_DPCD_WRITE_MAX)
        return -EINVAL;
    mst_branch* mstb = mst_branch_get_validated(mgr, port->branch);
    if (!mstb)
        return -EINVAL;
    int ret = -ENOMEM;
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (txmsg) {
        sideband_req_body req = {};
        req.req_type = DP_REMOTE_DPCD_WRITE;
        req.u.dpcd_write = {port->pn, offset, static_cast<u8>(size), bytes};
        ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
        // A positive result from the wait means only that a reply came. Whether the sink took the
        // write is in the reply kind, so a NAK is turned into an error here.
        if (ret > 0)
            ret = txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK ? -EIO : static_cast<int>(size);
        kfree(txmsg);
    }
    mst_branch_ref_put(mstb);
    return ret;
}

// ---------------------------------------------------------------------------
// DDC.

int drm_dp_mst_i2c_transfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int count)
{
    // The adapter must be the one embedded in a port's remote channel, as access_port_of_adapter
    // requires.
    mst_port* port = access_port_of_adapter(adapter);
    mst_manager* mgr = port->manager;
    mst_branch* mstb = mst_branch_get_validated(mgr, port->branch);
    if (!mstb)
        return -EREMOTEIO;
    int ret;
    // The two forms can't both match, since one needs a read as its last message and the other
    // allows no reads. An empty list, a read followed by a write, or two reads fit neither and end
    // in -EIO without anything being sent.
    if (access_i2c_read_form(msgs, count)) {
        ret = access_i2c_read(mgr, mstb, port, msgs, count);
    } else if (access_i2c_write_form(msgs, count)) {
        ret = access_i2c_write(mgr, mstb, port, msgs, count);
    } else {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Unsupported I2C transaction for MST device\n");
        ret = -EIO;
    }
    mst_branch_ref_put(mstb);
    return ret;
}

u32 drm_dp_mst_i2c_caps(i2c_bus_adapter*) { return mst_i2c_functionality; }

// ---------------------------------------------------------------------------
// PHY power, detection, EDID, registration.

int drm_dp_mst_send_phy_power_request(mst_manager* mgr, mst_port* port, bool up)
{
    // From here on, port is the validated pointer and carries a reference, which is dropped before
    // returning. The argument itself is not used again.
    port = mst_port_get_validated(mgr, port);
    if (!port)
        return -EINVAL;
    int ret = -ENOMEM;
    sideband_tx_msg* txmsg = sideband_tx_alloc(port->branch);
    if (txmsg) {
        sideband_req_body req = {};
        req.req_type = up ? DP_POWER_UP_PHY : DP_POWER_DOWN_PHY;
        req.u.port_num.port_number = port->pn;
        // PHY power requests are path messages in DisplayPort MST: the branches along the route
        // act on them, not just the last one.
        txmsg->path_msg = true;
        ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
        // Unlike the DPCD calls, success is 0 rather than a count, so the positive result of the
        // wait has to be mapped.
        if (ret > 0)
            ret = txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK ? -EINVAL : 0;
        kfree(txmsg);
    }
    mst_port_ref_put(port);
    return ret;
}

// Returns a connector status, or the negative error from taking the lock, so callers must test for
// a negative value before treating it as a status. A port that no longer validates counts as
// disconnected.
int drm_dp_mst_port_detect(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, mst_manager* mgr, mst_port* port)
{
    port = mst_port_get_validated(mgr, port);
    if (!port)
        return connector_status_disconnected;
    int status = connector_status_disconnected;
    // The lock joins the caller's acquire context and is not dropped here; it stays held until the
    // owner of ctx releases it. On a deadlock error the caller has to back off and retry with the
    // same context.
    int ret = drm_modeset_take_lock(&mgr->base.lock, ctx);
    if (ret) {
        status = ret;
    } else if (port->ddps) {
        switch (port->pdt) {
        case DP_PEER_DEVICE_SST_SINK:
            status = connector_status_connected;
            // Only ports numbered from MST_LOGICAL_PORT_0 up have their EDID kept, and only while
            // the cache is empty, so repeated detection does not read it again.
            if (port->pn >= MST_LOGICAL_PORT_0 && !port->edid_cache)
                port->edid_cache = drm_edid_fetch_for_connector(connector, &port->remote_channel.ddc_adapter);
            break;
        case DP_PEER_DEVICE_DP_LEGACY_CONV:
            // The converter itself being present says nothing about a display behind it; ldps
            // reports the legacy plug on its far side.
            if (port->ldps)
                status = connector_status_connected;
            break;
        case DP_PEER_DEVICE_MST_BRANCHING:
            // A branching device without message support can't be driven as a branch and is shown
            // as a plain display. With mcs set, the displays hang off its own ports, so this port
            // is reported as disconnected.
            if (!port->mcs)
                status = connector_status_connected;
            break;
        default:
            break;
        }
    }
    mst_port_ref_put(port);
    return status;
}

// The caller owns the result and must free it, whether it came from the cache or from the bus.
// Null means the port is gone or no EDID was obtained.
drm_edid* drm_dp_mst_port_edid(drm_kms_connector* connector, mst_manager* mgr, mst_port* port)
{
    port = mst_port_get_validated(mgr, port);
    if (!port)
        return nullptr;
    // Cloned so that the caller can free its copy while the cached one stays with the port.
    drm_edid* edid = port->edid_cache ? drm_edid_clone(port->edid_cache)
                                      : drm_edid_fetch_for_connector(connector, &port->remote_channel.ddc_adapter);
    // Refreshed on each call, so it follows the EDID just returned and becomes false when there is
    // none.
    port->audio = edid && drm_edid_has_audio(edid);
    mst_port_ref_put(port);
    return edid;
}

int drm_dp_mst_remote_aux_register(drm_kms_connector* connector, mst_port* port)
{
    const char* dev_name = connector->kdev ? device_name(connector->kdev) : "";
    drm_device_debug(port->manager->drm, DRM_DBG_CAT_KMS, "registering %s remote bus for %s\n",
                     port->remote_channel.label, dev_name ? dev_name : "");
    // The connector's device has to exist by now for the channel to get a parent; with no kdev
    // this stores null and the call still returns 0.
    port->remote_channel.parent_dev = connector->kdev;
    return 0;
}

void drm_dp_mst_remote_aux_unregister(drm_kms_connector* connector, mst_port* port)
{
    const char* dev_name = connector->kdev ? device_name(connector->kdev) : "";
    drm_device_debug(port->manager->drm, DRM_DBG_CAT_KMS, "unregistering %s remote bus for %s\n",
                     port->remote_channel.label, dev_name ? dev_name : "");
}

void drm_dp_mst_describe_topology(drm_print_sink* p, mst_manager* mgr)
{
    {
        // Scoped so that mgr->lock is released before the payload dump takes payload_lock. The two
        // are never nested here, and code added between them should keep it that way.
        mutex_guard guard(&mgr->lock);
        if (mgr->root_branch)
            access_describe_branch(p, mgr, mgr->root_branch);
    }
    access_describe_payloads(p, mgr);
    drm_printer_printf(p, "\n*** DPCD Info ***\n");
    // The lock was dropped in between, so the root branch may have gone since the first check and
    // has to be tested again before the channel is read.
    mutex_guard guard(&mgr->lock);
    if (mgr->root_branch)
        access_describe_dpcd(p, mgr);
}

}  // namespace vmod
