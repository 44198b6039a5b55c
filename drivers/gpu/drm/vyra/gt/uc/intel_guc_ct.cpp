// The GuC's command transport: buffers and registration, sends with flow
// control and stall detection, receipt and the dispatch of GuC events.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_wait.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr const char* ct_label = "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct";
constexpr int ct_line_reply_data = 735;
constexpr int ct_line_response_len = 740;
constexpr int ct_line_unexpected_send = 766;
constexpr int ct_line_disabled_event = 1180;

// Marks that no send is waiting for room; a real clock value doesn't reach it.
constexpr s64 ct_not_stalled = KTIME_MAX;
constexpr s64 ct_stall_limit_ns = 1500 * NSEC_PER_MSEC;
// G2H room a blocking request keeps for its reply, and the least room a
// blocking send needs before it goes out.
constexpr u32 ct_reply_reserve_dwords = 256;
// Equal to the reserve, so taking the reserve from the unsigned G2H space cannot wrap below zero.
constexpr u32 ct_blocking_g2h_min = ct_reply_reserve_dwords;
// A non-blocking send's credit: its G2H dwords and the two headers.
constexpr u32 ct_g2h_headers = 2;
constexpr u32 ct_reply_spin_us = 10;
constexpr u64 ct_reply_wait_us = 1'000'000;
// Logged as the status when the GuC gave no answer.
constexpr u32 ct_no_reply_status = 0xffffffff;
// The CT header counts the dwords that follow in 8 bits.
constexpr u32 ct_max_message_dwords = GUC_CT_LEN_MASK;

// A received event, waiting for dispatch.
struct ct_incoming {
    list_head link;
    u32 dwords;  // the CT header included
    // msg[0] is the CT header, msg[1] the HXG header with origin, type and action, and the payload
    // starts at msg[2].
    u32 msg[];
};

// The acquire load keeps ring reads that follow from running ahead of the index that covers them.
// The release store in desc_write is its counterpart: what was written before it is visible once
// the index is.
u32 desc_read(const guc_ct_ring* r, u32 index) { return __atomic_load_n(&r->desc[index], __ATOMIC_ACQUIRE); }
void desc_write(guc_ct_ring* r, u32 index, u32 v) { __atomic_store_n(&r->desc[index], v, __ATOMIC_RELEASE); }

vyra_uc* ct_to_uc(vyra_guc_ct* ct) { return container_of(ct_to_guc(ct), &vyra_uc::guc); }
vyra_device* ct_device(vyra_guc_ct* ct) { return guc_to_gt(ct_to_guc(ct))->device; }

void ct_reset_ring(guc_ct_ring* r)
{
    // A broken ring becomes usable again here and nowhere else, so recovery goes through
    // intel_guc_ct_start.
    r->is_broken = false;
    r->tail = 0;
    r->head = 0;
    // One dword stays unused, because a completely full ring would have head equal to tail and
    // look empty. A ring of 1024 dwords without a reserve starts with 1023.
    r->space_dwords = r->ring_dwords - 1 - r->reserved_dwords;
    memset(r->desc, 0, GUC_CT_DESC_BYTES);
}

void ct_corrupted(vyra_guc_ct* ct, guc_ct_ring* r)
{
    intel_guc_err(ct_to_guc(ct), "CT: Corrupted descriptor head=%u tail=%u status=%#x\n", desc_read(r, GUC_CT_DESC_HEAD),
                  desc_read(r, GUC_CT_DESC_TAIL), desc_read(r, GUC_CT_DESC_STATUS));
    // Set on this ring alone: sends test the flag of H2G, ct_read that of G2H.
    r->is_broken = true;
}

void ct_mark_status(guc_ct_ring* r, u32 bits) { desc_write(r, GUC_CT_DESC_STATUS, desc_read(r, GUC_CT_DESC_STATUS) | bits); }

// ---------------------------------------------------------------------------
// Registration.

int ct_register(vyra_guc_ct* ct, u32 type, u32 desc, u32 ring, u32 bytes)
{
    // The size goes out as 4 KiB units less one, so 16384 bytes are sent as 3. The ring must be a
    // non-zero multiple of 4096 bytes.
    u32 request[] = {GUC_ACTION_HOST2GUC_REGISTER_CTB, (bytes / 4096 - 1) | type << GUC_CTB_TYPE_SHIFT, desc, ring};
    // Goes over MMIO, since the transport being set up cannot carry its own registration.
    int err = intel_guc_mmio_request(ct_to_guc(ct), request, 4, nullptr, 0);
    if (err < 0)
        intel_guc_err(ct_to_guc(ct), "CT: Failed to register %s buffer (err=%d)\n",
                      type == GUC_CTB_TYPE_G2H ? "RECV" : "SEND", err);
    // A positive result is turned into 0, because intel_guc_ct_start takes anything non-zero as
    // failure.
    return err < 0 ? err : 0;
}

void ct_deregister(vyra_guc_ct* ct, u32 type)
{
    u32 request[] = {GUC_ACTION_HOST2GUC_DEREGISTER_CTB, type << GUC_CTB_TYPE_SHIFT};
    int err = intel_guc_mmio_request(ct_to_guc(ct), request, 2, nullptr, 0);
    // A failure is logged and not returned, so taking down the other ring still goes ahead.
    if (err < 0)
        intel_guc_err(ct_to_guc(ct), "CT: Failed to deregister %s buffer (err=%d)\n",
                      type == GUC_CTB_TYPE_G2H ? "RECV" : "SEND", err);
}

// ---------------------------------------------------------------------------
// Sending. The H2G state is changed inside the interrupt-off section.

// The message at the tail, its descriptor's tail written last.
int ct_write(vyra_guc_ct* ct, const u32* action, u32 len, u32 fence, u32 type)
{
    // The caller must have found room for len + 1 dwords and must hold the interrupt-off section;
    // neither is checked here.
    guc_ct_ring* r = &ct->h2g;
    if (desc_read(r, GUC_CT_DESC_STATUS)) {
        ct_corrupted(ct, r);
        return -EPIPE;
    }
    u32 size = r->ring_dwords;
    u32 tail = r->tail;
    // Works on a local tail, so neither the driver's record nor the GuC sees a half-written
    // message.
    auto put = [&](u32 v) {
        r->ring[tail] = v;
        tail = (tail + 1) % size;
    };
    put(fence << GUC_CT_FENCE_SHIFT | (len & GUC_CT_LEN_MASK));
    // The first action dword travels inside the HXG header, so the loop starts at 1. An action of
    // 2 dwords takes 3 in the ring: CT header, HXG header and one parameter. The length in the CT
    // header leaves out that header itself.
    put(type << GUC_HXG_TYPE_SHIFT | (action[0] & GUC_HXG_DATA_MASK));
    for (u32 i = 1; i < len; i++)
        put(action[i]);

    // The message must be visible to the GuC before the new tail. For a buffer in local memory a
    // register write does the ordering; for system memory a full fence does.
    if (intel_guc_buffer_in_lmem(ct->buffer_binding))
        intel_uncore_write_fw(guc_to_gt(ct_to_guc(ct))->uncore, GEN11_SOFT_SCRATCH(0), 0);
    else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

    r->tail = tail;
    r->space_dwords -= len + 1;
    // From here on the GuC may read the message.
    desc_write(r, GUC_CT_DESC_TAIL, tail);
    return 0;
}

// Room for `need` dwords, from the GuC's head when the last count is short.
bool ct_h2g_has_room(vyra_guc_ct* ct, u32 need)
{
    guc_ct_ring* r = &ct->h2g;
    // The GuC can only free space in this ring, so the stored count is never too high, and reading
    // the descriptor can wait until the count runs short.
    if (r->space_dwords >= need)
        return true;
    u32 head = desc_read(r, GUC_CT_DESC_HEAD);
    // A head outside the ring would give a meaningless count, so the ring is marked broken instead
    // of being written to.
    if (head >= r->ring_dwords) {
        intel_guc_err(ct_to_guc(ct), "CT: Invalid head offset %u >= %u)\n", head, r->ring_dwords);
        ct_mark_status(r, GUC_CT_STATUS_OVERFLOW);
        r->is_broken = true;
        return false;
    }
    // The mask needs a power-of-two ring size and takes care of the wrap. With 1024 dwords, head
    // 10 and tail 1000 this gives 33: 24 up to the end and 9 from the start, with one kept empty.
    // Equal indices give 1023.
    r->space_dwords = (head - 1 - r->tail) & (r->ring_dwords - 1);
    return r->space_dwords >= need;
}

// An H2G ring without room for longer than the limit breaks.
bool ct_stalled(vyra_guc_ct* ct)
{
    s64 now = static_cast<s64>(zuv_clock_monotonic_ns());
    // The first failed try starts the clock and doesn't count as a stall. A send that finds room
    // clears it, so the limit covers one unbroken stretch without room, shared by blocking and
    // non-blocking senders.
    if (ct->stall_start == ct_not_stalled) {
        ct->stall_start = now;
        return false;
    }
    s64 stalled = now - ct->stall_start;
    if (stalled <= ct_stall_limit_ns)
        return false;
    intel_guc_err(ct_to_guc(ct), "CT: Communication stalled for %lld ms, desc status=%#x,%#x\n",
                  stalled / NSEC_PER_MSEC, desc_read(&ct->h2g, GUC_CT_DESC_STATUS),
                  desc_read(&ct->g2h, GUC_CT_DESC_STATUS));
    // Sends fail with -EPIPE from now on, until the rings are reset. Missing G2H credit leads here
    // too, not just a full H2G ring.
    ct->h2g.is_broken = true;
    return true;
}

int ct_send_nb(vyra_guc_ct* ct, const u32* action, u32 len, u32 flags)
{
    // The low bits of flags carry the size of the expected answer in dwords, without its headers.
    u32 g2h = flags & GUC_CT_SEND_G2H_DW_MASK;
    // An answer of 2 dwords takes a credit of 4; a send that expects none takes nothing and passes
    // the G2H check even at zero space.
    u32 credit = g2h ? g2h + ct_g2h_headers : 0;
    irq_lock_guard locked;
    // Nothing has been written at this point, so the caller may repeat the same send after -EBUSY.
    // After -EPIPE repeating is useless, as the ring is broken.
    if (!ct_h2g_has_room(ct, len + 1) || credit > ct->g2h.space_dwords)
        return ct_stalled(ct) ? -EPIPE : -EBUSY;
    ct->stall_start = ct_not_stalled;
    u32 fence = ++ct->fence_counter;
    int err = ct_write(ct, action, len, fence, GUC_HXG_TYPE_EVENT);
    if (!err) {
        // Charged after the write succeeded, so a failed send leaves the credit untouched.
        // ct_handle_event gives it back when the answer arrives.
        ct->g2h.space_dwords -= credit;
        intel_guc_kick(ct_to_guc(ct));
    }
    return err;
}

// Queues the request and writes it once both rings have room; sleeps
// between tries, doubling the sleep from 1 ms.
int ct_send_request(vyra_guc_ct* ct, const u32* action, u32 len, guc_ct_request* rq)
{
    u32 sleep_ms = 1;
    for (;;) {
        {
            // The section ends before the sleep below, which is not allowed with interrupts off.
            irq_lock_guard locked;
            // Tested on each round, because another sender may have broken the ring during the
            // sleep.
            if (ct->h2g.is_broken)
                return -EPIPE;
            if (ct_h2g_has_room(ct, len + 1) && ct->g2h.space_dwords >= ct_blocking_g2h_min) {
                ct->stall_start = ct_not_stalled;
                rq->fence = ++ct->fence_counter;
                // Queued before the message is written, so that even an immediate reply finds its
                // request. A failed write takes it off again.
                list_add_tail(&rq->link, &ct->pending);
                int err = ct_write(ct, action, len, rq->fence, GUC_HXG_TYPE_REQUEST);
                if (err)
                    list_del_init(&rq->link);
                else
                    ct->g2h.space_dwords -= ct_reply_reserve_dwords;
                return err;
            }
            // Starts the clock while still inside the section, so the ct_stalled call below
            // measures from here.
            if (ct->stall_start == ct_not_stalled)
                ct->stall_start = static_cast<s64>(zuv_clock_monotonic_ns());
        }
        if (ct_stalled(ct))
            return -EPIPE;
        // Sleeps of 1, 2, 4 and so on up to 512 ms add up to 1023 ms, still below the limit of
        // 1500. After one more of 1024 ms the total is about 2047 ms, and the next failed try ends
        // in -EPIPE.
        msleep(sleep_ms);
        sleep_ms <<= 1;
    }
}

int ct_send_blocking(vyra_guc_ct* ct, const u32* action, u32 len, u32* reply, u32 reply_size)
{
    // The request lives on this stack while the pending list points to it, so it must be off the
    // list before this function returns. The function sleeps and needs a context where that is
    // allowed.
    guc_ct_request rq = {};
    list_init(&rq.link);
    // Holds the room in the caller's buffer until ct_handle_response replaces it with the number
    // of dwords received. Without a buffer it is 0, so nothing is copied.
    rq.reply_dwords = reply ? reply_size : 0;
    rq.reply_buf = reply;
    int err = ct_send_request(ct, action, len, &rq);
    if (err)
        goto out;

    intel_guc_kick(ct_to_guc(ct));
    // The status starts at 0, and an accepted response has the GuC origin bit set, so this bit
    // alone shows that the reply is in. The acquire load makes the reply data visible with it.
    err = intel_uc_wait_for([&] { return (__atomic_load_n(&rq.status, __ATOMIC_ACQUIRE) & GUC_HXG_ORIGIN_GUC) != 0; },
                            ct_reply_spin_us, ct_reply_wait_us);
    {
        irq_lock_guard locked;
        // The reserve is returned even after a timeout.
        ct->g2h.space_dwords += ct_reply_reserve_dwords;
        // Done with interrupts off, as ct_handle_response fills the request in such a section too.
        // A reply arriving later finds no request and is logged as unsolicited.
        list_del_init(&rq.link);
    }
    if (err) {
        vyra_dev_log(ct_device(ct), KERN_ERR, "CT: fence %u err %d\n", rq.fence, err);
        goto out;
    }
    if (guc_hxg_type(rq.status) != GUC_HXG_TYPE_RESPONSE_SUCCESS) {
        err = -EIO;
    } else if (reply) {
        // With a reply buffer the result is the number of dwords copied, and the data bits of the
        // status should be zero. Without one the result is those data bits, and no reply dwords
        // should have come. The warnings mark an answer of the wrong kind but don't fail the call.
        if (rq.status & GUC_HXG_DATA_MASK)
            zuv_warn(ct_label, ct_line_reply_data, taint_warn, nullptr);
        err = static_cast<int>(rq.reply_dwords);
    } else {
        if (rq.reply_dwords)
            zuv_warn(ct_label, ct_line_response_len, taint_warn, "%s\n", "WARN_ON(request.response_len)");
        err = static_cast<int>(rq.status & GUC_HXG_DATA_MASK);
    }
out:
    if (err < 0)
        intel_guc_err(ct_to_guc(ct), "CT: Sending action %#x failed (err=%d status=%#X)\n", action[0], err,
                      rq.status & GUC_HXG_ORIGIN_GUC ? rq.status : ct_no_reply_status);
    return err;
}

// ---------------------------------------------------------------------------
// Receiving.

// A message at head that cannot be taken: its header, the ring from after
// it to the ring's end, and what wrapped, up to the tail.
void ct_report_message(vyra_guc_ct* ct, const char* what, u32 header, u32 head, u32 available)
{
    const guc_ct_ring* r = &ct->g2h;
    u32 size = r->ring_dwords;
    // The header is printed on its own, so it is taken off the count; available must be at least
    // 1.
    u32 rest = available - 1;
    u32 first = head + 1;
    // In a ring of 16 with head 14 and 5 dwords available, 4 follow the header: 1 at index 15 and
    // 3 from index 0. With head 15 nothing is left before the end, and all of them come from the
    // start.
    u32 to_end = first < size ? (rest < size - first ? rest : size - first) : 0;
    // The lengths for the hex dump are in bytes, hence the factor 4.
    intel_guc_err(ct_to_guc(ct), "CT: %s %*ph %*ph %*ph\n", what, 4, &header, static_cast<int>(4 * to_end),
                  &r->ring[first % size], static_cast<int>(4 * (rest - to_end)), &r->ring[0]);
}

// The next message off the G2H ring into *out (null when none could be
// taken); the dwords still waiting after it, or -EPIPE for a broken ring.
int ct_read(vyra_guc_ct* ct, ct_incoming** out)
{
    guc_ct_ring* r = &ct->g2h;
    *out = nullptr;
    if (r->is_broken)
        return -EPIPE;
    if (desc_read(r, GUC_CT_DESC_STATUS)) {
        ct_corrupted(ct, r);
        return -EPIPE;
    }
    u32 size = r->ring_dwords;
    u32 tail = desc_read(r, GUC_CT_DESC_TAIL);
    // An index outside the ring would make the reads below run past its end.
    if (tail >= size) {
        intel_guc_err(ct_to_guc(ct), "CT: Invalid tail offset %u >= %u)\n", tail, size);
        ct_mark_status(r, GUC_CT_STATUS_OVERFLOW);
        ct_corrupted(ct, r);
        return -EPIPE;
    }
    // The driver's own head is used; the descriptor's copy is there to tell the GuC.
    u32 head = r->head;
    // In a ring of 1024 dwords, head 1000 and tail 10 leave 34 to read: 24 to the end and 10 from
    // the start.
    u32 available = tail >= head ? tail - head : tail + size - head;
    if (!available)
        return 0;

    u32 header = r->ring[head];
    u32 len = (header & GUC_CT_LEN_MASK) + 1;
    // The header claims more than the GuC has published. The start of the next message can't be
    // found any more, so the ring is given up.
    if (len > available) {
        ct_report_message(ct, "Incomplete message", header, head, available);
        ct_mark_status(r, GUC_CT_STATUS_UNDERFLOW);
        ct_corrupted(ct, r);
        return -EPIPE;
    }

    // Interrupts are off here, so the allocation must not sleep.
    auto* msg = static_cast<ct_incoming*>(kmalloc(sizeof(ct_incoming) + len * 4, ALLOC_ATOMIC));
    if (!msg) {
        ct_report_message(ct, "No memory for message", header, head, available);
        // The head stays where it is, so the message is not lost: the positive count makes
        // ct_try_receive schedule the tasklet, which reads it again.
        return static_cast<int>(available);
    }
    list_init(&msg->link);
    msg->dwords = len;
    for (u32 i = 0; i < len; i++)
        msg->msg[i] = r->ring[(head + i) % size];
    r->head = (head + len) % size;
    // Written after the copy, because it allows the GuC to reuse those dwords.
    desc_write(r, GUC_CT_DESC_HEAD, r->head);
    *out = msg;
    return static_cast<int>(available - len);
}

int ct_handle_response(vyra_guc_ct* ct, ct_incoming* msg)
{
    u32 fence = msg->msg[0] >> GUC_CT_FENCE_SHIFT;
    // The counted length includes the HXG header, so a length of 4 means 3 data dwords.
    // ct_handle_message has refused messages without that header, so this cannot go below zero.
    u32 datalen = (msg->msg[0] & GUC_CT_LEN_MASK) - 1;
    const u32* data = &msg->msg[2];
    // Held over search and copy, so the waiter cannot unlink its request, and leave its stack
    // frame, in between.
    irq_lock_guard locked;
    for (list_head* pos = ct->pending.next; pos != &ct->pending; pos = pos->next) {
        guc_ct_request* rq = container_of(pos, &guc_ct_request::link);
        if (rq->fence != fence)
            continue;
        int err = 0;
        // The copy is cut to the waiter's room and the waiter is released all the same; the error
        // ends up in the log, not at the sender.
        if (datalen > rq->reply_dwords) {
            intel_guc_err(ct_to_guc(ct), "CT: Response %u too long (datalen %u > %u)\n", fence, datalen,
                          rq->reply_dwords);
            datalen = rq->reply_dwords;
            err = -EMSGSIZE;
        }
        if (datalen)
            memcpy(rq->reply_buf, data, datalen * 4);
        rq->reply_dwords = datalen;
        // Written last: it releases the waiter.
        __atomic_store_n(&rq->status, msg->msg[1], __ATOMIC_RELEASE);
        return err;
    }
    // A request that timed out has left the list, so its late answer ends here.
    intel_guc_err(ct_to_guc(ct), "CT: Unsolicited response (fence %u)\n", fence);
    intel_guc_err(ct_to_guc(ct), "CT: Could not find fence=%u, last_fence=%u\n", fence, ct->fence_counter);
    for (list_head* pos = ct->pending.next; pos != &ct->pending; pos = pos->next)
        intel_guc_err(ct_to_guc(ct), "CT: request %u awaits response\n", container_of(pos, &guc_ct_request::link)->fence);
    return -ENOKEY;
}

int ct_handle_event(vyra_guc_ct* ct, ct_incoming* msg)
{
    u32 action = msg->msg[1] & GUC_HXG_ACTION_MASK;
    irq_lock_guard locked;
    // The credit a non-blocking send took for this answer comes back.
    if (action == GUC_ACTION_SCHED_DONE || action == GUC_ACTION_DEREGISTER_DONE)
        ct->g2h.space_dwords += msg->dwords;
    // The message now belongs to the incoming list. Its handler runs later from the work item,
    // outside this interrupt-off section.
    list_add_tail(&msg->link, &ct->incoming);
    queue_work_item(-1, system_wq, &ct->rx_work);
    return 0;
}

// The message is kept when it went on to dispatch, freed otherwise.
void ct_handle_message(vyra_guc_ct* ct, ct_incoming* msg)
{
    int err;
    u32 format = msg->msg[0] >> GUC_CT_FORMAT_SHIFT & GUC_CT_FORMAT_MASK;
    if (format != 0) {
        err = -EOPNOTSUPP;
    } else {
        // The length test comes first, since the tests after it read msg[1].
        if (msg->dwords < 2)
            err = -EBADMSG;
        else if (!(msg->msg[1] & GUC_HXG_ORIGIN_GUC))
            err = -EPROTO;
        else if (guc_hxg_type(msg->msg[1]) == GUC_HXG_TYPE_EVENT)
            return (void)ct_handle_event(ct, msg);
        else if (guc_hxg_type(msg->msg[1]) == GUC_HXG_TYPE_RESPONSE_SUCCESS ||
                 guc_hxg_type(msg->msg[1]) == GUC_HXG_TYPE_RESPONSE_FAILURE)
            err = ct_handle_response(ct, msg);
        else
            err = -EOPNOTSUPP;
        // A message of the CT header alone has no HXG header to show.
        if (err)
            intel_guc_err(ct_to_guc(ct), "CT: Failed to handle HXG message (%pe) %*ph\n", ERR_PTR(err),
                          msg->dwords >= 2 ? 4 : 0, &msg->msg[msg->dwords >= 2 ? 1 : 0]);
    }
    if (err)
        intel_guc_err(ct_to_guc(ct), "CT: Failed to process CT message (%pe) %*ph\n", ERR_PTR(err),
                      static_cast<int>(4 * msg->dwords), msg->msg);
    // A response has been copied to its waiter by now, so it is freed on success as well.
    kfree(msg);
}

// One message; more waiting go to the tasklet.
void ct_try_receive(vyra_guc_ct* ct)
{
    ct_incoming* msg;
    int ret;
    {
        // Covers the ring read alone; the handlers take their own section.
        irq_lock_guard locked;
        ret = ct_read(ct, &msg);
    }
    if (msg)
        ct_handle_message(ct, msg);
    // Taking one message per call keeps each run short. A positive count also follows a failed
    // allocation, which is how that message gets its retry.
    if (ret > 0)
        tasklet_hi_schedule(&ct->rx_tasklet);
}

void ct_receive_tasklet(tasklet* t)
{
    vyra_guc_ct* ct = container_of(t, &vyra_guc_ct::rx_tasklet);
    // The tasklet may have been scheduled before intel_guc_ct_stop cleared the flag, so it is
    // tested again here.
    if (ct->is_enabled)
        ct_try_receive(ct);
}

// ---------------------------------------------------------------------------
// Dispatch of GuC events, one per run.

using ct_event_handler = int (*)(vyra_guc* guc, const u32* payload, u32 len);

struct ct_event_row {
    u32 action;
    ct_event_handler handler;
};
// An action missing from this table ends in -EOPNOTSUPP, which ct_dispatch_work logs before
// dropping the message.
constexpr ct_event_row ct_event_handlers[] = {
    {GUC_ACTION_DEFAULT, intel_guc_process_mmio_msg},
    {GUC_ACTION_SCHED_DONE, guc_g2h_sched_done},
    {GUC_ACTION_CONTEXT_RESET, guc_g2h_context_reset},
    {GUC_ACTION_ENGINE_FAILURE, guc_g2h_engine_failure},
    {GUC_ACTION_DEREGISTER_DONE, guc_g2h_deregister_done},
};

int ct_process_event(vyra_guc_ct* ct, const ct_incoming* msg)
{
    u32 action = msg->msg[1] & GUC_HXG_ACTION_MASK;
    for (const ct_event_row& row : ct_event_handlers)
        if (row.action == action)
            return row.handler(ct_to_guc(ct), &msg->msg[2], msg->dwords - 2);
    return -EOPNOTSUPP;
}

void ct_dispatch_work(work_item* w)
{
    vyra_guc_ct* ct = container_of(w, &vyra_guc_ct::rx_work);
    ct_incoming* msg = nullptr;
    bool more;
    {
        // Interrupts are off just while the list is changed; the handler runs with the section
        // left.
        irq_lock_guard locked;
        if (!list_empty(&ct->incoming)) {
            msg = container_of(ct->incoming.next, &ct_incoming::link);
            list_del_init(&msg->link);
        }
        more = !list_empty(&ct->incoming);
    }
    // Happens when a run was queued but an earlier one already took the last event.
    if (!msg)
        return;
    if (int err = ct_process_event(ct, msg)) {
        intel_guc_err(ct_to_guc(ct), "CT: Failed to process request %04x (%pe)\n", msg->msg[1] & GUC_HXG_ACTION_MASK,
                      ERR_PTR(err));
        intel_guc_err(ct_to_guc(ct), "CT: Failed to process CT message (%pe) %*ph\n", ERR_PTR(err),
                      static_cast<int>(4 * msg->dwords), msg->msg);
    }
    // The payload handed to the handler lies inside this message and is gone from here on.
    kfree(msg);
    // Queued again after handling, oldest event first, so the GuC's order is kept.
    if (more)
        queue_work_item(-1, system_wq, &ct->rx_work);
}

}  // namespace

vyra_guc* ct_to_guc(vyra_guc_ct* ct) { return container_of(ct, &vyra_guc::ct); }

// ---------------------------------------------------------------------------
// Life cycle.

void intel_guc_ct_setup_early(vyra_guc_ct* ct)
{
    static const char wq_key = 0;
    // Both lists must point to themselves before they are used: ct_read's events and the blocking
    // requests are linked into them without further setup.
    list_init(&ct->pending);
    list_init(&ct->incoming);
    work_item_setup(&ct->rx_work, ct_dispatch_work);
    tasklet_setup_callback(&ct->rx_tasklet, ct_receive_tasklet);
    wait_queue_head_setup(&ct->wq, "&ct->wq", &wq_key);
}

int intel_guc_ct_alloc_buffers(vyra_guc_ct* ct)
{
    void* vaddr;
    int err = intel_guc_alloc_mapped_buffer(ct_to_guc(ct), GUC_CT_BUFFER_BYTES, &ct->buffer_binding, &vaddr);
    if (err) {
        vyra_dev_log(ct_device(ct), KERN_ERR, "CT: Failed to allocate %u for CTB data (%pe)\n", GUC_CT_BUFFER_BYTES,
                     ERR_PTR(err));
        return err;
    }
    // Both descriptors and both rings share this one buffer at fixed offsets; intel_guc_ct_start
    // registers the same offsets as GGTT addresses.
    auto* base = static_cast<u8*>(vaddr);
    ct->h2g.desc = reinterpret_cast<u32*>(base + GUC_CT_H2G_DESC);
    ct->h2g.ring = reinterpret_cast<u32*>(base + GUC_CT_H2G_RING);
    ct->h2g.ring_dwords = GUC_CT_H2G_DWORDS;
    ct->h2g.reserved_dwords = 0;
    ct->g2h.desc = reinterpret_cast<u32*>(base + GUC_CT_G2H_DESC);
    ct->g2h.ring = reinterpret_cast<u32*>(base + GUC_CT_G2H_RING);
    ct->g2h.ring_dwords = GUC_CT_G2H_DWORDS;
    // Held back from the G2H credit, so sends that expect answers can't claim the whole ring.
    ct->g2h.reserved_dwords = GUC_CT_G2H_RESERVED;
    ct_reset_ring(&ct->h2g);
    ct_reset_ring(&ct->g2h);
    return 0;
}

void intel_guc_ct_release(vyra_guc_ct* ct)
{
    // The tasklet goes first because it can queue the work item; in the other order work could be
    // queued after it was cancelled. With both stopped, the list below has no other user.
    tasklet_kill(&ct->rx_tasklet);
    // Nothing queued may run on the cleared record.
    (void)cancel_work_sync(&ct->rx_work);
    // Events not yet dispatched are freed without being handled. The record is then cleared, list
    // heads included, so intel_guc_ct_setup_early has to run again before the next use.
    while (!list_empty(&ct->incoming)) {
        ct_incoming* msg = container_of(ct->incoming.next, &ct_incoming::link);
        list_del(&msg->link);
        kfree(msg);
    }
    if (ct->buffer_binding)
        vyra_vma_unpin_and_drop(&ct->buffer_binding, VYRA_VMA_RELEASE_MAP);
    *ct = {};
}

int intel_guc_ct_start(vyra_guc_ct* ct)
{
    vyra_guc* guc = ct_to_guc(ct);
    // Indices and descriptors must be zero before registration, which hands them to the GuC.
    ct_reset_ring(&ct->h2g);
    ct_reset_ring(&ct->g2h);
    u32 base = intel_guc_ggtt_offset(guc, ct->buffer_binding);
    // The receiving ring is registered first, so the GuC has a place for answers by the time it
    // can be sent anything.
    int err = ct_register(ct, GUC_CTB_TYPE_G2H, base + GUC_CT_G2H_DESC, base + GUC_CT_G2H_RING, GUC_CT_G2H_DWORDS * 4);
    if (!err) {
        err = ct_register(ct, GUC_CTB_TYPE_H2G, base + GUC_CT_H2G_DESC, base + GUC_CT_H2G_RING,
                          GUC_CT_H2G_DWORDS * 4);
        // Leaves the GuC with neither ring when the second registration fails.
        if (err)
            ct_deregister(ct, GUC_CTB_TYPE_G2H);
    }
    if (err) {
        vyra_dev_log(ct_device(ct), KERN_ERR, "CT: Failed to enable CTB (%pe)\n", ERR_PTR(err));
        return err;
    }
    ct->stall_start = ct_not_stalled;
    // Set last, since sends and receipt are let through by this flag.
    ct->is_enabled = true;
    return 0;
}

void intel_guc_ct_stop(vyra_guc_ct* ct)
{
    // Cleared first, so new sends get -ENODEV while the rings are taken down.
    ct->is_enabled = false;
    // A GuC that isn't running cannot answer the requests below.
    if (!intel_guc_is_running(ct_to_guc(ct)))
        return;
    ct_deregister(ct, GUC_CTB_TYPE_H2G);
    ct_deregister(ct, GUC_CTB_TYPE_G2H);
}

// ---------------------------------------------------------------------------
// Entry points.

int intel_guc_ct_send(vyra_guc_ct* ct, const u32* action, u32 len, u32* reply, u32 reply_size, u32 flags)
{
    if (!ct->is_enabled) {
        // Sends during a reset are expected to arrive here and are refused without a warning.
        if (!ct_to_uc(ct)->in_reset)
            zuv_warn(ct_label, ct_line_unexpected_send, taint_warn, "Unexpected send: action=%#x\n", action[0]);
        return -ENODEV;
    }
    if (ct->h2g.is_broken)
        return -EPIPE;
    // The CT header counts the dwords in 8 bits: a longer message would be
    // cut and the ring's stream lost.
    if (!len || len > ct_max_message_dwords)
        return -EMSGSIZE;
    // A non-blocking send returns 0 or an error and ignores the reply buffer; a blocking one may
    // return a positive value, either a count of reply dwords or the data of the status.
    if (flags & GUC_CT_SEND_NB)
        return ct_send_nb(ct, action, len, flags);
    return ct_send_blocking(ct, action, len, reply, reply_size);
}

void intel_guc_ct_handle_event(vyra_guc_ct* ct)
{
    if (!ct->is_enabled) {
        zuv_warn(ct_label, ct_line_disabled_event, taint_warn, "Unexpected GuC event received while CT disabled!\n");
        return;
    }
    ct_try_receive(ct);
}

int intel_guc_send_retrying(vyra_guc* guc, const u32* action, u32 len, u32 g2h_dwords, bool retry)
{
    u32 sleep_ms = 1;
    for (;;) {
        // The dword count is merged into the flags, so it must fit within GUC_CT_SEND_G2H_DW_MASK.
        int err = intel_guc_ct_send(&guc->ct, action, len, nullptr, 0, GUC_CT_SEND_NB | g2h_dwords);
        if (err != -EBUSY || !retry)
            return err;
        // Where sleeping is forbidden this spins. The loop still ends, because ct_send_nb turns
        // -EBUSY into -EPIPE once the stall limit has passed.
        if (in_atomic() || !cpu_irqs_enabled()) {
            cpu_pause();
            continue;
        }
        msleep(sleep_ms);
        sleep_ms <<= 1;
    }
}

void intel_guc_ct_print_info(vyra_guc_ct* ct, drm_print_sink* p)
{
    drm_printer_printf(p, "CT %s\n", ct->is_enabled ? "enabled" : "disabled");
    // Stops before the descriptors are read, as their pointers are null after a release.
    if (!ct->is_enabled)
        return;
    // The count from the last check, so it can be lower than what head and tail show.
    drm_printer_printf(p, "H2G Space: %u\n", ct->h2g.space_dwords);
    drm_printer_printf(p, "Head: %u\n", desc_read(&ct->h2g, GUC_CT_DESC_HEAD));
    drm_printer_printf(p, "Tail: %u\n", desc_read(&ct->h2g, GUC_CT_DESC_TAIL));
    // What is left after credits and reserves for outstanding answers, not the fill level of the
    // ring.
    drm_printer_printf(p, "G2H Space: %u\n", ct->g2h.space_dwords);
    drm_printer_printf(p, "Head: %u\n", desc_read(&ct->g2h, GUC_CT_DESC_HEAD));
    drm_printer_printf(p, "Tail: %u\n", desc_read(&ct->g2h, GUC_CT_DESC_TAIL));
}

}  // namespace vmod
