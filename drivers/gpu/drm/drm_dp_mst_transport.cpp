// Moving sideband messages through the first branch's DPCD windows: the
// down queue whose head is sent one chunk at a time, the wait for a reply
// (servicing the sink when an interrupt may have been missed), and the
// receipt of one chunk from the down-reply or up-request window.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <vantu/hexdump.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr int send_head_unlocked_warn_line = 2903;
// Counts restarts for the whole chunk, not for each piece: sb_write_chunk() doesn't reset it when
// a later piece gets through.
constexpr int chunk_write_retries = 5;
constexpr u32 reply_wait_ticks = 400;      // 4 seconds
// Used only when the driver supplies service_irq_now: the 400 ticks are then waited out in slices
// of 5, with about 80 service calls at most.
constexpr s32 reply_poll_ticks = 5;        // between service calls

// Indexed by the numeric SIDEBAND_TX_ state, so the order must follow those values, and a new
// state needs the bound in tx_state_name() raised too.
constexpr const char* tx_state_names[] = {"QUEUED", "START_SEND", "SENT", "RX", "TIMEOUT"};

const char* tx_state_name(int state)
{
    return state >= 0 && state < 5 ? tx_state_names[state] : "unknown";
}

// The chunk in pieces the channel takes; a piece that fails with -EIO
// starts the whole chunk again, a few times.
int sb_write_chunk(mst_manager* mgr, const sideband_tx_msg* txmsg, bool up, u32 len)
{
    // Going up means replying to a sink's request, going down means a request of ours;
    // sideband_msg_receive() reads the opposite pair of windows.
    u32 base = up ? DP_SIDEBAND_MSG_UP_REP_BASE : DP_SIDEBAND_MSG_DOWN_REQ_BASE;
    u32 limit = mst_io_chunk(mgr);
    int retries = 0;
    u32 offset = 0;
    while (offset < len) {
        u32 piece = len - offset < limit ? len - offset : limit;
        int ret = drm_dp_aux_write_dpcd(mgr->channel, base + offset, &txmsg->chunk_bytes[offset], piece);
        if (ret == static_cast<int>(piece)) {
            offset += piece;
            continue;
        }
        // A short write or an error other than -EIO ends the send at once. The caller sees -EIO
        // whichever it was.
        if (ret == -EIO && retries < chunk_write_retries) {
            retries++;
            offset = 0;
            continue;
        }
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to dpcd write %d %d\n", piece, ret);
        if (drm_debug_enabled(DRM_DBG_CAT_DP)) {
            drm_print_sink p = drm_debug_print_sink("[dp_mst]");
            drm_printer_printf(&p, "sideband msg failed to send\n");
            sideband_tx_dump(txmsg);
        }
        return -EIO;
    }
    return 0;
}

// The wait condition, evaluated without qlock. The acquire load pairs with the release stores that
// mark a message TIMEOUT.
bool tx_done(const sideband_tx_msg* txmsg)
{
    int state = __atomic_load_n(&txmsg->state, __ATOMIC_ACQUIRE);
    return state == SIDEBAND_TX_RX || state == SIDEBAND_TX_TIMEOUT;
}

bool tx_in_queue(int state)
{
    return state == SIDEBAND_TX_QUEUED || state == SIDEBAND_TX_START_SEND || state == SIDEBAND_TX_SENT;
}

}  // namespace

// Returns null when memory runs out. The self-linked queue_link lets list_del_init() run on a
// message that was never queued. No reference is taken on dst, so the caller must keep the branch
// alive while the message is in use.
sideband_tx_msg* sideband_tx_alloc(mst_branch* dst)
{
    auto* txmsg = static_cast<sideband_tx_msg*>(kzalloc(sizeof(sideband_tx_msg), ALLOC_KERNEL));
    if (txmsg) {
        txmsg->dst = dst;
        list_init(&txmsg->queue_link);
    }
    return txmsg;
}

void sideband_tx_dump(const sideband_tx_msg* txmsg)
{
    if (!drm_debug_enabled(DRM_DBG_CAT_DP))
        return;
    drm_print_sink p = drm_debug_print_sink("[dp_mst]");
    char rad[64];
    static constexpr u8 no_rad[8] = {};
    mst_rad_to_text(txmsg->dst ? txmsg->dst->rad : no_rad, txmsg->dst ? txmsg->dst->lct : 0, rad, sizeof(rad));
    drm_printer_printf(&p, "txmsg cur_offset=%x cur_len=%x seqno=%x state=%s path_msg=%d dst=%s\n", txmsg->cur_offset,
                       txmsg->cur_len, txmsg->seqno, tx_state_name(txmsg->state), txmsg->path_msg, rad);
    sideband_req_body req;
    int ret = sideband_req_decode(txmsg, &req);
    if (ret) {
        drm_printer_printf(&p, "<failed to decode sideband req: %d>\n", ret);
        return;
    }
    sideband_req_print(&req, 1, &p);
    sideband_req_release(&req);
}

// Returns 1 when the last chunk has gone out, 0 when more remain or the message was already SENT,
// and -EIO when the write failed. Progress between calls is kept in cur_offset, so calls for one
// message must not overlap.
int sideband_tx_send_chunk(mst_manager* mgr, sideband_tx_msg* txmsg, bool up)
{
    if (txmsg->state == SIDEBAND_TX_SENT)
        return 0;
    if (txmsg->state == SIDEBAND_TX_QUEUED)
        txmsg->state = SIDEBAND_TX_START_SEND;

    sideband_msg_header hdr = {};
    // The request type is the low seven bits of the first body byte. A broadcast names no single
    // branch, so dst isn't read on this path.
    if (sideband_is_broadcast(txmsg->body[0] & 0x7f)) {
        hdr.broadcast = true;
        hdr.lct = 1;
        hdr.lcr = 6;
    } else {
        hdr.lct = txmsg->dst->lct;
        hdr.lcr = static_cast<u8>(hdr.lct - 1);
        // The address has a nibble for each hop after the first branch, which is one byte for lct
        // 2 or 3 and two bytes for 4 or 5.
        memcpy(hdr.rad, txmsg->dst->rad, hdr.lct / 2u);
    }
    hdr.path_msg = txmsg->path_msg;
    hdr.seqno = static_cast<u8>(txmsg->seqno);

    u32 remaining = static_cast<u32>(txmsg->cur_len - txmsg->cur_offset);
    // A chunk is at most 48 bytes: three fixed header bytes, lct / 2 address bytes, the body and
    // one CRC byte. With lct 3 that leaves 43, so a 60-byte body goes out as 43 bytes with somt
    // set and then 17 with eomt set.
    u32 space = 44u - hdr.lct / 2u;
    u32 to_send = remaining < space ? remaining : space;
    hdr.somt = txmsg->cur_offset == 0;
    hdr.eomt = space >= remaining;
    // The CRC byte counts as part of the length, so 43 body bytes are announced as 44.
    hdr.msg_len = static_cast<u8>(to_send + 1);

    u32 idx = sideband_msg_header_encode(&hdr, txmsg->chunk_bytes);
    memcpy(&txmsg->chunk_bytes[idx], &txmsg->body[txmsg->cur_offset], to_send);
    txmsg->chunk_bytes[idx + to_send] = drm_dp_sb_body_crc8(&txmsg->body[txmsg->cur_offset], to_send);
    idx += to_send + 1;

    if (sb_write_chunk(mgr, txmsg, up, idx))
        return -EIO;
    txmsg->cur_offset = static_cast<u8>(txmsg->cur_offset + to_send);
    if (txmsg->cur_offset == txmsg->cur_len) {
        txmsg->state = SIDEBAND_TX_SENT;
        return 1;
    }
    return 0;
}

// Must run with qlock held. It sends one chunk, so a longer message stays at the head of the queue
// for a later call.
void sideband_tx_send_head(mst_manager* mgr)
{
    if (mgr->qlock.owner != zuv_current_task())
        mst_warn(send_head_unlocked_warn_line);
    sideband_tx_msg* txmsg = list_first_entry_or_null(&mgr->down_queue, &sideband_tx_msg::queue_link);
    if (!txmsg)
        return;
    int ret = sideband_tx_send_chunk(mgr, txmsg, false);
    if (ret < 0) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to send msg in q %d\n", ret);
        // Left in place, a message that can't be sent would block those behind it. Its waiter is
        // woken with TIMEOUT instead of sitting out the full wait.
        list_del_init(&txmsg->queue_link);
        __atomic_store_n(&txmsg->state, SIDEBAND_TX_TIMEOUT, __ATOMIC_RELEASE);
        wake_up_all(&mgr->tx_waitq);
    }
}

void sideband_tx_enqueue(mst_manager* mgr, sideband_tx_msg* txmsg)
{
    mutex_guard guard(&mgr->qlock);
    list_add_tail(&txmsg->queue_link, &mgr->down_queue);
    sideband_tx_dump(txmsg);
    // Being first means that nothing was queued ahead, so sending can start now. Otherwise the
    // message waits its turn behind the others.
    if (mgr->down_queue.next == &txmsg->queue_link)
        sideband_tx_send_head(mgr);
}

void mst_tx_work(work_item* work)
{
    mst_manager* mgr = container_of(work, &mst_manager::send_work);
    mutex_guard guard(&mgr->qlock);
    if (!list_empty(&mgr->down_queue))
        sideband_tx_send_head(mgr);
}

void mst_tx_kick(mst_manager* mgr) { queue_work_item(WORK_CPU_ANY, system_events_wq, &mgr->send_work); }

// Returns a positive value when the reply came and -EIO otherwise. It sleeps and takes qlock, so
// the caller must not hold that lock.
int sideband_tx_wait_reply(mst_manager* mgr, sideband_tx_msg* txmsg)
{
    void (*service)(mst_manager*) = mgr->callbacks ? mgr->callbacks->service_irq_now : nullptr;
    u64 deadline = zuv_jiffies64_read() + reply_wait_ticks;
    s32 left;
    for (;;) {
        left = wait_event_timeout(&mgr->tx_waitq, [txmsg] { return tx_done(txmsg); },
                                  service ? reply_poll_ticks : static_cast<s32>(reply_wait_ticks));
        // The wait gives 0 only if time ran out with the condition still false. Without a service
        // hook, that one wait already covered the whole 400 ticks.
        if (left || !service || zuv_jiffies64_read() > deadline)
            break;
        // The driver may have missed the interrupt that announced the reply.
        service(mgr);
    }

    int ret;
    {
        mutex_guard guard(&mgr->qlock);
        if (txmsg->state == SIDEBAND_TX_RX) {
            // The reply can land between the last timeout and taking qlock. The state decides
            // then, and a left of 0 becomes 1 to keep success positive.
            ret = left > 0 ? left : 1;
        } else {
            if (txmsg->state != SIDEBAND_TX_TIMEOUT) {
                drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "timedout msg send %p %d %d\n", static_cast<void*>(txmsg),
                                 txmsg->state, txmsg->seqno);
                // The message belongs to the caller, who may free it after the failure, so it must
                // not stay linked on down_queue.
                if (tx_in_queue(txmsg->state))
                    list_del_init(&txmsg->queue_link);
            }
            ret = -EIO;
            sideband_tx_dump(txmsg);
        }
    }
    // Messages queued behind this one were not sent when they were enqueued, so the queue needs a
    // push whatever became of this one.
    mst_tx_kick(mgr);
    return ret;
}

int sideband_tx_send_and_wait(mst_manager* mgr, sideband_tx_msg* txmsg, const sideband_req_body* req)
{
    int ret = sideband_req_encode(req, txmsg);
    if (ret)
        return ret;
    sideband_tx_enqueue(mgr, txmsg);
    return sideband_tx_wait_reply(mgr, txmsg);
}

// ---------------------------------------------------------------------------
// Receiving.

bool sideband_msg_receive(mst_manager* mgr, bool up, mst_branch** mstb)
{
    // Chunks gather in one record per direction across calls, so a true result means one chunk was
    // taken in, not that the message is complete.
    sideband_msg* msg = up ? &mgr->up_rx : &mgr->down_rx;
    u32 base = up ? DP_SIDEBAND_MSG_UP_REQ_BASE : DP_SIDEBAND_MSG_DOWN_REP_BASE;
    if (!up)
        *mstb = nullptr;

    u8 first[16];
    // Must not exceed the 16 bytes of first; the read brings the header and whatever body bytes
    // follow it.
    u32 len = mst_io_chunk(mgr);
    int ret = drm_dp_aux_read_dpcd(mgr->channel, base, first, len);
    if (ret != static_cast<int>(len)) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to read DPCD down rep %d %d\n", len, ret);
        return false;
    }

    sideband_msg_header hdr;
    u8 hdr_len = sideband_msg_header_decode(first, len, &hdr);
    if (!hdr_len) {
        hex_dump_print(KERN_DEBUG, "failed hdr", hex_dump_prefix_none, 16, 1, first, len, false);
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "ERROR: failed header\n");
        return false;
    }

    if (!up) {
        *mstb = mst_branch_get_by_rad(mgr, hdr.lct, hdr.rad);
        if (!*mstb) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Got MST reply from unknown device %d\n", hdr.lct);
            return false;
        }
    }

    // On the down path the caller now owns a topology reference through mstb, even if a later step
    // returns false.
    if (!sideband_msg_set_header(msg, &hdr, hdr_len)) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "sideband msg set header failed %d\n", first[0]);
        return false;
    }

    u32 avail = len - hdr_len;
    u32 take = msg->chunk_len < avail ? msg->chunk_len : avail;
    if (msg->chunk_len == 0 || msg->chunk_len > MST_CHUNK_MAX || !sideband_msg_append_chunk(msg, &first[hdr_len], take)) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "sideband msg build failed %d\n", first[0]);
        return false;
    }

    // The rest of the chunk, as the header gives its length.
    u32 offset = len;
    // With a 4-byte header, a chunk_len of 44 and a first read of 16, 12 body bytes are in and 44
    // + 4 - 16 = 32 are still to come. Zero or less means the first read held the whole chunk.
    int rest = msg->chunk_len + msg->chunk_hdr_len - static_cast<int>(len);
    while (rest > 0) {
        u8 piece[16];
        u32 n = static_cast<u32>(rest) < mst_io_chunk(mgr) ? static_cast<u32>(rest) : mst_io_chunk(mgr);
        ret = drm_dp_aux_read_dpcd(mgr->channel, base + offset, piece, n);
        if (ret != static_cast<int>(n)) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to read a chunk (len %d, ret %d)\n", n, ret);
            return false;
        }
        if (!sideband_msg_append_chunk(msg, piece, n)) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to build sideband msg\n");
            return false;
        }
        offset += n;
        rest -= static_cast<int>(n);
    }
    return true;
}

}  // namespace vmod
