// Reading an OA stream: the check of which part of the 16 MiB ring of
// reports has really landed, the poll timer, the record writers and the
// two copy loops (version 7, and version 8 on with context filtering), and
// the stream file's read, poll, commands and release.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_perf_regs.h"

#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/fs.h>
#include <vantu/hrtimer.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// A tail that has not moved for this long is trusted even when the report
// before it still reads as empty.
constexpr u64 OA_TAIL_MARGIN_NSEC = 100000;
// The reason field starts at bit 19 of a report's first dword. Shifted down and masked it is six
// bits wide, or seven on version 12, so a first dword of 0x00400000 gives 8, which is the context
// switch bit.
constexpr u32 REPORT_REASON_SHIFT = 19;
constexpr u32 GEN8_REPORT_REASON_MASK = 0x3f;
constexpr u32 GEN12_REPORT_REASON_MASK = 0x7f;
constexpr u32 REPORT_REASON_CTX_SWITCH = 1u << 3;

// The mask works because the ring's size is a power of two, and it makes unsigned subtraction wrap
// correctly. With tail 0x100 and head 0xffff00, tail - head masks to 0x200, the bytes between them
// across the ring's end.
u32 ring_offset(u32 a) { return a & (OA_BUFFER_SIZE - 1); }

// Head, tail and pending_tail are kept as addresses with this base added, while the CPU mapping is
// indexed by offset. The base therefore has to come off before either is used to reach a report.
u32 oa_reader_buffer_ggtt(const vyra_perf_stream* stream) { return static_cast<u32>(vyra_vma_offset(stream->oa_buffer.vma)); }

// The copy loops zero these two dwords once they have consumed a report, so zeros in both mean
// that nothing new has shown up in the slot since. Without that clearing, an old report would pass
// for a fresh one.
bool oa_buffer_lost_or_empty(const u32* report) { return report[0] == 0 && report[1] == 0; }

}  // namespace

// Moves the software tail up to what can be trusted and tells whether at least one whole report
// lies between head and tail. The poll timer and a waiting reader both call it without perf->lock,
// so the pointers are worked on inside the interrupt guard.
bool oa_buffer_check_unlocked(vyra_perf_stream* stream)
{
    vyra_perf_unit* perf = stream->perf;
    u32 r = stream->oa_buffer.format_size;
    u32 g = oa_reader_buffer_ggtt(stream);
    irq_lock_guard section;
    u32 hw = perf->hooks.hw_tail_read(stream);
    // Rounds the hardware's tail down to a report boundary counted from the ring's base, as a
    // report may be half written. With 0x100-byte reports an offset of 0x1234 becomes 0x1200.
    hw -= (hw - g) % r;
    u64 now = zuv_clock_monotonic_ns();
    // The age counts from the last check that went through the other branch, since that branch
    // restarts the clock each time. Once the same tail has stood for longer than the margin, it is
    // taken whole, including the newest report that the walk back holds off.
    if (hw == stream->oa_buffer.pending_tail && now - stream->oa_buffer.pending_since > OA_TAIL_MARGIN_NSEC) {
        stream->oa_buffer.tail = stream->oa_buffer.pending_tail;
    } else {
        // A report has surely landed only once the next one's first
        // dwords have: walk back from the hardware's tail while the report
        // there still reads as empty.
        u32 t = ring_offset(hw - g);
        // The walk stops at the tail accepted earlier, so reports already offered to the reader
        // are not taken back.
        u32 known = ring_offset(stream->oa_buffer.tail - g);
        // With 0x100-byte reports and the hardware at 0x500, empty slots at 0x500 and 0x400 are
        // stepped over and a filled one at 0x300 ends the walk. The tail becomes 0x300, so that
        // report itself waits until a later one lands or the margin runs out.
        while (ring_offset(t - known) >= r &&
               oa_buffer_lost_or_empty(reinterpret_cast<const u32*>(stream->oa_buffer.vaddr + t)))
            t = ring_offset(t - r);
        // A gap of one report is the normal case, the newest one being held back. In the example
        // above the gap is 0x200, so a report the hardware has counted is still unseen in memory,
        // and that is worth a rate-limited notice.
        if (ring_offset(hw - g - t) > r && ratelimit_allow(&perf->tail_race_limit, "oa_buffer_check_unlocked"))
            drm_device_printk(&perf->device->drm, KERN_NOTICE, "unlanded report(s) head=0x%x tail=0x%x hw_tail=0x%x\n",
                              ring_offset(stream->oa_buffer.head - g), t, ring_offset(hw - g));
        stream->oa_buffer.tail = g + t;
        // Remembers the hardware's tail, not the one walked back to, because it is the hardware's
        // standing still that the margin measures.
        stream->oa_buffer.pending_tail = hw;
        stream->oa_buffer.pending_since = now;
    }
    // The base cancels out in the subtraction, so the masked result is the number of unread bytes
    // even when the tail has wrapped below the head.
    return ring_offset(stream->oa_buffer.tail - stream->oa_buffer.head) >= r;
}

hrtimer_restart vyra_oa_poll_check(hrtimer* timer)
{
    vyra_perf_stream* stream = container_of(timer, &vyra_perf_stream::poll_timer);
    if (oa_buffer_check_unlocked(stream)) {
        // The flag is set before the wake-up, so a poller that wakes and asks again finds it set.
        stream->data_ready = true;
        wake_up(&stream->poll_wq);
    }
    // The expiry has to move on before the restart is returned, or the timer would be due again at
    // once.
    hrtimer_advance_now(timer, static_cast<ktime_t>(stream->poll_period_ns));
    return HRTIMER_RESTART;
}

// ---------------------------------------------------------------------------
// Records.

// The reader's buffer is the host program's: records go out through the
// checked copies, and one that faults is not counted.
int vyra_oa_put_status(vyra_perf_stream*, u32 type, char* buf, usize count, usize* offset)
{
    // A status record is a bare header with no payload, so its size field is just the header's own
    // size.
    drm_vyra_perf_record_header header = {type, 0, sizeof(header)};
    // The subtraction is unsigned and relies on *offset not exceeding count. That holds as long as
    // the offset starts within the buffer, because it grows only after a record has passed this
    // test.
    if (count - *offset < sizeof(header))
        return -ENOSPC;
    if (copy_to_user_checked(user_element_ptr(buf, *offset, 1), &header, sizeof(header)))
        return -EFAULT;
    *offset += sizeof(header);
    return 0;
}

// Writes the header and then the raw report straight after it. The offset moves once both copies
// have worked, so a fault in the second leaves a stray header in the buffer that the returned
// length does not cover. The record size has to cover both parts and fit the header's 16-bit
// field.
int vyra_oa_put_sample(vyra_perf_stream* stream, char* buf, usize count, usize* offset, const u8* report)
{
    if (count - *offset < stream->record_size)
        return -ENOSPC;
    drm_vyra_perf_record_header header = {DRM_VYRA_PERF_RECORD_SAMPLE, 0, static_cast<u16>(stream->record_size)};
    if (copy_to_user_checked(user_element_ptr(buf, *offset, 1), &header, sizeof(header)) ||
        copy_to_user_checked(user_element_ptr(buf, *offset + sizeof(header), 1), report,
                             stream->oa_buffer.format_size))
        return -EFAULT;
    *offset += stream->record_size;
    return 0;
}

namespace {

// What a copy loop may take: head and tail as offsets into the ring, or
// false (with a warning) for a stream that is not enabled or pointers that
// are not whole reports inside the ring.
bool copy_window(vyra_perf_stream* stream, u32* head, u32* tail)
{
    if (WARN(!stream->enabled, "%s\n", "drm_WARN_ON(!stream->enabled)"))
        return false;
    u32 g = oa_reader_buffer_ggtt(stream);
    u32 r = stream->oa_buffer.format_size;
    {
        // Head and tail are taken in one guarded section because the poll timer's check may be
        // storing a new tail.
        irq_lock_guard section;
        *head = stream->oa_buffer.head - g;
        *tail = stream->oa_buffer.tail - g;
    }
    // The offsets are unsigned, so a pointer below the ring's base is caught by the range test
    // too: 0x100 below it gives 0xffffff00. The remainders then reject anything that is not on a
    // report boundary.
    if (*head >= OA_BUFFER_SIZE || *tail >= OA_BUFFER_SIZE || *head % r || *tail % r) {
        WARN_ONCE(true, "%s %s: Inconsistent OA buffer pointers: head = %u, tail = %u\n", "vyra", "perf", *head,
                  *tail);
        return false;
    }
    return true;
}

// Keeps a copy from running past the end of the mapping. With 256-byte reports, a head at 0xffff80
// has 128 bytes left and is refused, which ends the copy loop there.
bool head_fits(vyra_perf_stream* stream, u32 head)
{
    if (OA_BUFFER_SIZE - head >= stream->oa_buffer.format_size)
        return true;
    WARN(true, "%s\n", "drm_WARN_ON((0x01000000 - head) < report_size)");
    drm_device_printk(&stream->perf->device->drm, KERN_ERR, "Spurious OA head ptr: non-integral report offset\n");
    return false;
}

// Should the report, of context id and reason, reach a reader filtering on
// the stream's context?
bool forward_report(vyra_perf_stream* stream, u32 id, u32 reason)
{
    // The report just after one of ours is let through because it closes the interval our context
    // was running in. Filtering on id 5 with reports 5, 7, 7, the first two pass and the third is
    // dropped, unless its reason has the context switch bit.
    return !stream->perf->active_stream || !stream->perf->active_stream->gem_ctx || id == stream->ctx_id ||
           stream->oa_buffer.prev_ctx_id == stream->ctx_id || (reason & REPORT_REASON_CTX_SWITCH);
}

// Gives consumed room back to the unit, so it must run after the loop has zeroed those reports.
// Done earlier, the zeroing could wipe a report newly written into the slot. The register gets the
// masked address with the caller's flags, while the stream keeps the plain address.
void store_head(vyra_perf_stream* stream, oa_unit_reg reg, u32 head, u32 flags)
{
    irq_lock_guard section;
    head += oa_reader_buffer_ggtt(stream);
    intel_uncore_write(stream->uncore, reg, (head & GEN8_OAPTR_MASK) | flags);
    stream->oa_buffer.head = head;
}

int gen8_append_oa_reports(vyra_perf_stream* stream, char* buf, usize count, usize* offset)
{
    vyra_perf_unit* perf = stream->perf;
    vyra_device* dev = perf->device;
    u32 r = stream->oa_buffer.format_size;
    bool gen12 = GRAPHICS_VER(dev) == 12;
    u32 head, tail;
    if (!copy_window(stream, &head, &tail))
        return -EIO;
    // The loop covers less than one full ring, so head cannot come round to this value again. A
    // difference at the end means that at least one report was consumed.
    u32 start = head;
    int ret = 0;
    while (ring_offset(tail - head)) {
        if (!head_fits(stream, head))
            break;
        auto* report = reinterpret_cast<u32*>(stream->oa_buffer.vaddr + head);
        u32 reason, id;
        if (gen12) {
            reason = report[0] >> REPORT_REASON_SHIFT & GEN12_REPORT_REASON_MASK;
            id = report[2] & stream->ctx_id_mask;
        } else {
            reason = report[0] >> REPORT_REASON_SHIFT & GEN8_REPORT_REASON_MASK;
            // Before version 12 the id dword counts only when the valid bit is set. Otherwise it
            // is overwritten in the ring, so the reader gets the invalid id instead of whatever
            // was there.
            if (!(report[0] & perf->valid_ctx_bit)) {
                report[2] = INVALID_CTX_ID;
                id = INVALID_CTX_ID;
            } else {
                id = report[2] & stream->ctx_id_mask;
            }
        }
        if (forward_report(stream, id, reason)) {
            // A foreign context's report is kept for its counters, not its id.
            if (stream->gem_ctx && id != stream->ctx_id)
                report[2] = INVALID_CTX_ID;
            ret = vyra_oa_put_sample(stream, buf, count, offset, reinterpret_cast<const u8*>(report));
            // On a full buffer or a fault the report is neither zeroed nor stepped over, so the
            // next read starts with it again.
            if (ret)
                break;
            // Set only after a successful copy, so a report that has to be retried is judged
            // against the same predecessor as the first time.
            stream->oa_buffer.prev_ctx_id = id;
        }
        // Marks the slot as empty for the landing check, and does so for filtered reports as well.
        report[0] = report[1] = 0;
        head = ring_offset(head + r);
    }
    // Filtered reports are consumed too: their room goes back to the unit,
    // or a context that seldom runs would see the ring overflow.
    if (head != start)
        store_head(stream, gen12 ? GEN12_OAG_OAHEADPTR : GEN8_OAHEADPTR, head, 0);
    return ret;
}

}  // namespace

// Deals with lost data before copying reports, so a status record comes ahead of the samples in
// the reader's buffer. A full buffer or a fault while writing that record ends the read at once.
int gen8_oa_collect_reports(vyra_perf_stream* stream, char* buf, usize count, usize* offset)
{
    vyra_perf_unit* perf = stream->perf;
    vyra_device* dev = perf->device;
    if (WARN(!stream->oa_buffer.vaddr, "%s\n", "drm_WARN_ON(!stream->oa_buffer.vaddr)"))
        return -EIO;
    bool gen12 = GRAPHICS_VER(dev) == 12;
    oa_unit_reg status_reg = gen12 ? GEN12_OAG_OASTATUS : GEN8_OASTATUS;
    u32 status = intel_uncore_read(stream->uncore, status_reg);
    if (status & OASTATUS_BUFFER_OVERFLOW) {
        // The record is written before the unit is restarted. If it does not fit, the overflow bit
        // has not been touched and the next read can report it again.
        int ret = vyra_oa_put_status(stream, DRM_VYRA_PERF_RECORD_OA_BUFFER_LOST, buf, count, offset);
        if (ret)
            return ret;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "OA buffer overflow (exponent = %d): force restart\n",
                         stream->exponent);
        perf->hooks.oa_unit_disable(stream);
        perf->hooks.oa_unit_enable(stream);
        // The restart may have changed the status, so it is read afresh before the lost-report
        // test below.
        status = intel_uncore_read(stream->uncore, status_reg);
    }
    if (status & OASTATUS_REPORT_LOST) {
        int ret = vyra_oa_put_status(stream, DRM_VYRA_PERF_RECORD_OA_REPORT_LOST, buf, count, offset);
        if (ret)
            return ret;
        u32 clear = OASTATUS_REPORT_LOST | OASTATUS_COUNTER_OVERFLOW;
        // The bits are cleared after the record has gone out, so one loss is not reported on every
        // later read. Versions before 12 also get the acknowledge bits set in the same write.
        intel_uncore_rmw(stream->uncore, status_reg, clear, gen12 ? 0 : GEN8_OASTATUS_LOST_ACK);
    }
    return gen8_append_oa_reports(stream, buf, count, offset);
}

namespace {

int gen7_append_oa_reports(vyra_perf_stream* stream, char* buf, usize count, usize* offset)
{
    vyra_perf_unit* perf = stream->perf;
    u32 r = stream->oa_buffer.format_size;
    u32 head, tail;
    if (!copy_window(stream, &head, &tail))
        return -EIO;
    u32 start = head;
    int ret = 0;
    while (ring_offset(tail - head)) {
        if (!head_fits(stream, head))
            break;
        auto* report = reinterpret_cast<u32*>(stream->oa_buffer.vaddr + head);
        // A report whose first dword is zero is dropped without reaching the reader, but the head
        // still moves past it. Stopping here instead would leave the stream stuck on that slot.
        if (report[0] == 0) {
            if (ratelimit_allow(&perf->spurious_report_limit, "gen7_append_oa_reports"))
                drm_device_printk(&perf->device->drm, KERN_NOTICE, "Skipping spurious, invalid OA report\n");
        } else {
            ret = vyra_oa_put_sample(stream, buf, count, offset, reinterpret_cast<const u8*>(report));
            if (ret)
                break;
            report[0] = report[1] = 0;
        }
        head = ring_offset(head + r);
    }
    // An unmoved head needs no register write, as happens when the first sample already fails to
    // fit.
    if (head != start)
        store_head(stream, GEN7_OASTATUS2, head, GEN7_OASTATUS2_MEM_SELECT_GGTT);
    return ret;
}

}  // namespace

int gen7_oa_reports_read(vyra_perf_stream* stream, char* buf, usize count, usize* offset)
{
    vyra_perf_unit* perf = stream->perf;
    if (WARN(!stream->oa_buffer.vaddr, "%s\n", "drm_WARN_ON(!stream->oa_buffer.vaddr)"))
        return -EIO;
    // Bits that were reported earlier are masked out here, because this path does not clear them
    // in the register as the version 8 path does.
    u32 status = intel_uncore_read(stream->uncore, GEN7_OASTATUS1) & ~perf->gen7_status_latched;
    if (status & OASTATUS_BUFFER_OVERFLOW) {
        int ret = vyra_oa_put_status(stream, DRM_VYRA_PERF_RECORD_OA_BUFFER_LOST, buf, count, offset);
        if (ret)
            return ret;
        drm_device_debug(&perf->device->drm, DRM_DBG_CAT_DRIVER, "OA buffer overflow (exponent = %d): force restart\n",
                         stream->exponent);
        perf->hooks.oa_unit_disable(stream);
        perf->hooks.oa_unit_enable(stream);
        status = intel_uncore_read(stream->uncore, GEN7_OASTATUS1);
    }
    if (status & OASTATUS_REPORT_LOST) {
        int ret = vyra_oa_put_status(stream, DRM_VYRA_PERF_RECORD_OA_REPORT_LOST, buf, count, offset);
        if (ret)
            return ret;
        // Latched only once the record has been written, so a loss that did not fit in the buffer
        // is still reported by the next read.
        perf->gen7_status_latched |= OASTATUS_REPORT_LOST;
    }
    return gen7_append_oa_reports(stream, buf, count, offset);
}

// ---------------------------------------------------------------------------
// The stream's operations.

namespace {

void vyra_oa_ops_enable(vyra_perf_stream* stream)
{
    // Drops a readiness flag left from an earlier run, before the unit and the timer can produce
    // new data.
    stream->data_ready = false;
    stream->perf->hooks.oa_unit_enable(stream);
    if (stream->sample_flags & SAMPLE_OA_REPORT)
        hrtimer_arm_range(&stream->poll_timer, static_cast<ktime_t>(stream->poll_period_ns), 0, HRTIMER_MODE_REL);
}

void vyra_oa_ops_disable(vyra_perf_stream* stream)
{
    // The unit is stopped first and the timer after it. Cancelling waits for a callback that is
    // already running, so none touches the stream once this returns, which matters when the stream
    // is about to be freed.
    stream->perf->hooks.oa_unit_disable(stream);
    if (stream->sample_flags & SAMPLE_OA_REPORT)
        hrtimer_cancel(&stream->poll_timer);
}

void vyra_oa_ops_poll_register(vyra_perf_stream* stream, void* file, void* table)
{
    auto* pt = static_cast<zuv_poll_table*>(table);
    if (pt && pt->queue)
        pt->queue(static_cast<zuv_file*>(file), &stream->poll_wq, pt);
}

int vyra_oa_ops_wait(vyra_perf_stream* stream)
{
    // Without the timer nothing would ever wake the reader. A disable
    // stops the timer and wakes the reader instead.
    if (!stream->periodic)
        return -EIO;
    // The condition looks at the ring itself and not at data_ready, so a reader goes straight on
    // if reports have already landed. A signal ends the wait with an error that the read hands
    // back.
    return wait_event_interruptible(&stream->poll_wq,
                                    [&] { return !stream->enabled || oa_buffer_check_unlocked(stream); });
}

int vyra_oa_ops_read(vyra_perf_stream* stream, char* buf, usize count, usize* offset)
{
    return stream->perf->hooks.reports_read(stream, buf, count, offset);
}

// Does nothing unless the stream asked for it and has a pinned context. Start and stop call it as
// a pair, so the flag stays on the context only while the stream is enabled.
void set_no_preempt(vyra_perf_stream* stream, bool on)
{
    if (!stream->no_preempt || !stream->pinned_ce)
        return;
    irq_lock_guard section;
    if (on)
        stream->pinned_ce->flags |= 1ul << CONTEXT_NOPREEMPT;
    else
        stream->pinned_ce->flags &= ~(1ul << CONTEXT_NOPREEMPT);
}

}  // namespace

// The entries are matched by position, so their order must follow the struct's fields.
const vyra_perf_stream_ops vyra_oa_stream_ops = {
    vyra_oa_ops_enable, vyra_oa_ops_disable, vyra_oa_ops_poll_register,
    vyra_oa_ops_wait, vyra_oa_ops_read, vyra_oa_stream_teardown,
};

void vyra_perf_stream_start(vyra_perf_stream* stream)
{
    if (stream->enabled)
        return;
    // Set before the unit is turned on, as the copy loops refuse a stream that is not marked
    // enabled.
    stream->enabled = true;
    stream->ops->enable(stream);
    set_no_preempt(stream, true);
}

void vyra_perf_stream_stop(vyra_perf_stream* stream)
{
    // Cleared first, so that a reader woken at the end finds its wait condition true and leaves
    // with -EIO instead of going back to sleep.
    stream->enabled = false;
    set_no_preempt(stream, false);
    stream->ops->disable(stream);
    // Nothing wakes a blocked reader once the timer is gone.
    wake_up_all(&stream->poll_wq);
}

s64 vyra_perf_stream_read(vyra_perf_stream* stream, char* buf, usize count, bool nonblock)
{
    vyra_perf_unit* perf = stream->perf;
    if (!stream->enabled || !(stream->sample_flags & SAMPLE_OA_REPORT))
        return -EIO;
    usize offset = 0;
    int ret;
    if (nonblock) {
        mutex_guard guard(&perf->lock);
        ret = stream->ops->read(stream, buf, count, &offset);
    } else {
        do {
            // The wait runs without perf->lock. Held here, the lock would keep a disable command
            // out for as long as the reader slept.
            ret = stream->ops->wait_for_data(stream);
            if (ret)
                return ret;
            mutex_guard guard(&perf->lock);
            // Disabled while the reader waited.
            if (!stream->enabled) {
                ret = -EIO;
                break;
            }
            // A pass can consume reports and still copy nothing, for instance when all of them
            // were filtered out. With no error and no bytes the loop goes back to waiting, so a
            // blocking read does not return empty-handed.
            ret = stream->ops->read(stream, buf, count, &offset);
        } while (!offset && !ret);
    }
    // A reader whose buffer was too small still has data waiting.
    if (ret != -ENOSPC)
        stream->data_ready = false;
    // Bytes already copied win over an error. If two records fit and the third gives -ENOSPC, the
    // caller gets the length of the two.
    if (offset)
        return static_cast<s64>(offset);
    return ret ? ret : -EAGAIN;
}

u32 vyra_perf_stream_poll(vyra_perf_stream* stream, void* file, void* table)
{
    mutex_guard guard(&stream->perf->lock);
    stream->ops->poll_register(stream, file, table);
    // Reports what the timer last found and does not look at the ring, so readiness can lag behind
    // the hardware by about one poll period.
    return stream->data_ready ? 1 : 0;
}

namespace {

long switch_config(vyra_perf_stream* stream, u32 id)
{
    // Read before the swap, because dropping the last reference below could free the old
    // configuration. A switch from id 1 to id 2 returns 1.
    long old = stream->config->id;
    vyra_oa_config* config = vyra_oa_config_lookup(stream->perf, id);
    if (!config)
        return -EINVAL;
    if (config == stream->config) {
        // The lookup's reference is not needed when the stream already holds this configuration,
        // so it is dropped and nothing is sent to the hardware.
        vyra_oa_config_unref(config);
        return old;
    }
    intel_context* ce = stream->pinned_ce ? stream->pinned_ce : stream->engine->kernel_context;
    // Sent before the stream's pointer changes, so a failure leaves the stream with its old
    // configuration and only the new reference to drop.
    int err = vyra_oa_emit_config(stream, config, ce, nullptr);
    if (err) {
        vyra_oa_config_unref(config);
        return err;
    }
    vyra_oa_config* replaced;
    {
        irq_lock_guard section;
        // The lookup's reference passes to the stream here, and the stream's old one passes to
        // this function, which drops it outside the guarded section.
        replaced = stream->config;
        stream->config = config;
    }
    vyra_oa_config_unref(replaced);
    return old;
}

}  // namespace

long vyra_perf_stream_ioctl(vyra_perf_stream* stream, u32 cmd, unsigned long arg)
{
    // Commands, poll and the copying part of a read share this lock, so a configuration switch or
    // a disable cannot happen in the middle of a copy.
    mutex_guard guard(&stream->perf->lock);
    switch (cmd) {
    case VYRA_PERF_IOCTL_ENABLE:
        vyra_perf_stream_start(stream);
        return 0;
    case VYRA_PERF_IOCTL_DISABLE:
        if (stream->enabled)
            vyra_perf_stream_stop(stream);
        return 0;
    case VYRA_PERF_IOCTL_CONFIG:
        return switch_config(stream, static_cast<u32>(arg));
    default:
        return -EINVAL;
    }
}

int vyra_perf_stream_release(vyra_perf_stream* stream)
{
    // Saved now because the stream is freed before the device reference is dropped.
    vyra_device* dev = stream->perf->device;
    {
        mutex_guard guard(&stream->perf->lock);
        if (stream->enabled)
            vyra_perf_stream_stop(stream);
        // The stream has to be stopped before it is torn down, so that neither the unit nor the
        // timer is still using it.
        stream->ops->destroy(stream);
        if (stream->gem_ctx)
            vyra_gem_context_put(stream->gem_ctx);
        kfree(stream);
    }
    // Dropped last, after the inner block has released perf->lock, so the device is still held
    // while the lock is in use.
    drm_device_unref(&dev->drm);
    return 0;
}

// ---------------------------------------------------------------------------
// The file behind the stream's descriptor.

namespace {

vyra_perf_stream* stream_of(zuv_file* file) { return static_cast<vyra_perf_stream*>(file->private_data); }

// The file position is ignored, since each read takes the next unread reports and consumes them.
s64 stream_file_read(zuv_file* file, char* buf, usize count, s64*)
{
    return vyra_perf_stream_read(stream_of(file), buf, count, file->flags & VYRA_PERF_FILE_NONBLOCK);
}

u32 stream_file_poll(zuv_file* file, zuv_poll_table* table)
{
    return vyra_perf_stream_poll(stream_of(file), file, table);
}

long stream_file_ioctl(zuv_file* file, u32 cmd, unsigned long arg)
{
    return vyra_perf_stream_ioctl(stream_of(file), cmd, arg);
}

int stream_file_release(zuv_inode*, zuv_file* file) { return vyra_perf_stream_release(stream_of(file)); }

}  // namespace

// Seeking is refused because consumed reports are zeroed in the ring and cannot be read again.
const zuv_file_ops vyra_perf_stream_fops = {
    .llseek = file_seek_refused,
    .poll = stream_file_poll,
    .ioctl = stream_file_ioctl,
    .mmap = nullptr,
    .release = stream_file_release,
    .show_fdinfo = nullptr,
    .dentry_release = nullptr,
    .read = stream_file_read,
};

}  // namespace vmod
