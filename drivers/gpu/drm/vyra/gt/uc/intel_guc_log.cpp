// The GuC's log buffer, its level, the raw dump and the relay channel.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_log.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_memcpy.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Captures the GuC's log from its GGTT buffer and lets other code set the level, relay new data or
// dump the buffer raw. Once the relay is open and started, a flush event queues a work item, which
// copies both sections into a relay sub-buffer under the relay lock and then tells the GuC that
// the flush is complete. The relay counts as open while its buffer mapping is set, so the capture
// path and the close path both go through that lock. Teardown runs in the opposite direction:
// events are masked, the worker is drained, and only then are the mapping and channel dropped.
constexpr const char* log_label = "drivers/gpu/drm/vyra/gt/uc/intel_guc_log";
constexpr int log_line_relay_not_created = 222;

// Messages of the log's interface.
constexpr u32 GUC_ACTION_UK_LOG_ENABLE_LOGGING = 0x0040;
constexpr u32 GUC_ACTION_FORCE_LOG_BUFFER_FLUSH = 0x0302;
constexpr u32 GUC_ACTION_LOG_BUFFER_FILE_FLUSH_COMPLETE = 0x0030;
// The level-control word: logging on, verbosity, default logging.
constexpr u32 GUC_LOG_CONTROL_LOGGING_ENABLED = 1u << 0;
constexpr u32 GUC_LOG_CONTROL_VERBOSITY_SHIFT = 4;
constexpr u32 GUC_LOG_CONTROL_DEFAULT_LOGGING = 1u << 8;

// The host message bits that ask for a flush.
constexpr u32 guc_msg_log_bits = 1u << 1 | 1u << 3;

// Each sub-buffer holds one whole capture of GUC_LOG_BUFFER_BYTES, so the channel asks for 8 *
// 0x13000 = 0x98000 bytes.
constexpr u32 relay_subbuf_count = 8;

// A section state (8 dwords) as the GuC writes it.
struct guc_log_state {
    u32 marker[2];
    u32 read_ptr;
    u32 write_ptr;
    u32 size;
    // The end of the data a capture takes; write_ptr is not used for that.
    u32 sampled_write_ptr;
    u32 flags;
    u32 version;
};
static_assert(sizeof(guc_log_state) == GUC_LOG_STATE_BYTES);
static_assert(offsetof(guc_log_state, read_ptr) == 8);
static_assert(offsetof(guc_log_state, sampled_write_ptr) == 20);
constexpr u32 GUC_LOG_FLUSH_TO_FILE = 1u << 0;
constexpr u32 GUC_LOG_BUFFER_FULL_SHIFT = 1;
// The full count is four bits wide at bit 1: flags of 0x16 give 0x16 >> 1 & 0xf = 11, with the
// flush bit clear.
constexpr u32 GUC_LOG_BUFFER_FULL_MASK = 0xf;
constexpr u32 GUC_LOG_FULL_COUNT_WRAP = 16;

struct guc_log_section_layout {
    u32 offset;
    u32 size;
};
// Indexed by guc_log_section, so the rows must stay in the order of that enum.
constexpr guc_log_section_layout log_sections[GUC_LOG_SECTIONS] = {
    {GUC_LOG_DEBUG_OFFSET, GUC_LOG_DEBUG_BYTES},
    {GUC_LOG_CRASH_OFFSET, GUC_LOG_CRASH_BYTES},
};
// The crash section must end exactly at the buffer's end: 0x11000 + 0x2000 = 0x13000. A capture
// uses the same offsets in the sub-buffer, which has the same size.
static_assert(GUC_LOG_CRASH_OFFSET + GUC_LOG_CRASH_BYTES == GUC_LOG_BUFFER_BYTES);

// Two windows, so that a run of overflow notices cannot use up the allowance of the sub-buffer
// errors.
ratelimit_window capture_window = ratelimit_default_window;
ratelimit_window overflow_window = ratelimit_default_window;

// Valid only for the log embedded in a vyra_guc; the helpers below find the GT and the device
// through this step.
vyra_guc* log_to_guc(vyra_guc_log* log) { return container_of(log, &vyra_guc::log); }
vyra_gt* log_to_gt(vyra_guc_log* log) { return guc_to_gt(log_to_guc(log)); }
vyra_device* log_device(vyra_guc_log* log) { return log_to_gt(log)->device; }

// Level 1 gives 0x100, level 2 gives 0x101 and level 5 gives 0x131, as the verbosity field holds
// level - 2. The subtraction needs a level of at least 2 here, which the two early returns ensure
// for the range 0 to 5.
u32 log_control_word(s32 level)
{
    if (level == GUC_LOG_LEVEL_DISABLED)
        return 0;
    if (level == GUC_LOG_LEVEL_NON_VERBOSE)
        return GUC_LOG_CONTROL_DEFAULT_LOGGING;
    return GUC_LOG_CONTROL_DEFAULT_LOGGING | GUC_LOG_CONTROL_LOGGING_ENABLED |
           static_cast<u32>(level - 2) << GUC_LOG_CONTROL_VERBOSITY_SHIFT;
}

// With no reply buffer and no GUC_CT_SEND_NB flag this is a blocking send, so callers must be able
// to wait for the GuC's reply.
int guc_log_send(vyra_guc_log* log, const u32* action, u32 len)
{
    return intel_guc_ct_send(&log_to_guc(log)->ct, action, len, nullptr, 0, 0);
}

int guc_log_control(vyra_guc_log* log, s32 level)
{
    u32 action[] = {GUC_ACTION_UK_LOG_ENABLE_LOGGING, log_control_word(level)};
    return guc_log_send(log, action, 2);
}

// A negative parameter selects the default level. One above the maximum turns logging off with a
// warning instead of being clamped to the maximum.
s32 guc_log_level_from_param(vyra_guc_log* log)
{
    s32 level = log_device(log)->params.guc_log_level;
    if (level < 0)
        return GUC_LOG_LEVEL_NON_VERBOSE;
    if (level > GUC_LOG_LEVEL_MAX) {
        dev_print_warn(&log_device(log)->pdev->dev, "[drm] Incompatible option detected: %s=%d, %s!\n",
                       "guc_log_level", level, "verbosity too high");
        return GUC_LOG_LEVEL_DISABLED;
    }
    return level;
}

// A new full count means the GuC wrapped the section since the last look;
// the count itself wraps at 16.
bool guc_check_log_buf_overflow(vyra_guc_log* log, u32 section, u32 full_count)
{
    u32 prev = log->stats[section].overflow;
    if (full_count == prev)
        return false;
    log->stats[section].overflow = full_count;
    // The subtraction is unsigned and may wrap; adding 16 below brings it back. From prev 14 to
    // full_count 2 the sum is 2 - 14 + 16 = 4 new overflows.
    log->stats[section].sampled_overflow += full_count - prev;
    if (full_count < prev)
        log->stats[section].sampled_overflow += GUC_LOG_FULL_COUNT_WRAP;
    if (ratelimit_allow(&overflow_window, "guc_check_log_buf_overflow"))
        dev_print_notice(&log_device(log)->pdev->dev, "GuC log buffer overflow\n");
    return true;
}

void log_copy(void* dst, const void* src, u32 len)
{
    // The fast copy from write-combined memory can decline a request, in which case a plain memcpy
    // does the work.
    if (!vyra_copy_from_wc_mem(dst, src, len))
        memcpy(dst, src, len);
}

// One section into the sub-buffer: its state, then the data the GuC wrote
// since the last capture. Offsets come from the GuC and are checked.
void guc_log_capture_section(vyra_guc_log* log, u32 section, u8* src_base, u8* dst_base)
{
    const guc_log_section_layout& sec = log_sections[section];
    auto* shared = reinterpret_cast<guc_log_state*>(src_base + section * GUC_LOG_STATE_BYTES);
    guc_log_state snap;
    // Everything below works from this one snapshot, since the GuC can change the shared state
    // between a check and the use of the value.
    memcpy(&snap, shared, sizeof(snap));

    log->stats[section].flush += snap.flags & GUC_LOG_FLUSH_TO_FILE;
    u32 full = snap.flags >> GUC_LOG_BUFFER_FULL_SHIFT & GUC_LOG_BUFFER_FULL_MASK;
    bool overflowed = guc_check_log_buf_overflow(log, section, full);

    // The GuC may go on from where we read to.
    shared->read_ptr = snap.sampled_write_ptr;
    // Only the flush request is cleared; the full count stays for the next comparison.
    shared->flags = snap.flags & ~GUC_LOG_FLUSH_TO_FILE;

    // The reader's copy keeps the old read_ptr and ends at the sampled pointer, so it describes
    // the range captured here and not the advanced state just written back.
    guc_log_state copy = snap;
    copy.write_ptr = snap.sampled_write_ptr;
    memcpy(dst_base + section * GUC_LOG_STATE_BYTES, &copy, sizeof(copy));

    u8* src = src_base + sec.offset;
    u8* dst = dst_base + sec.offset;
    u32 read = snap.read_ptr, write = snap.sampled_write_ptr;
    // A pointer equal to the size is accepted, as it only marks the end. After an overflow the
    // pointers are not used at all, so they need no check.
    if (!overflowed && (read > sec.size || write > sec.size)) {
        vyra_dev_log(log_device(log), KERN_ERR, "invalid log buffer state\n");
        overflowed = true;
    }
    // The pointers no longer bound the new data, so the whole section is taken.
    if (overflowed) {
        log_copy(dst, src, sec.size);
        return;
    }
    // The new data wraps around the end. With size 0x2000, read 0x1800 and write 0x400, this
    // copies 0 to 0x400, and the copy below takes 0x1800 to 0x2000.
    if (read > write) {
        log_copy(dst, src, write);
        write = sec.size;
    }
    log_copy(dst + read, src + read, write - read);
}

void guc_read_update_log_buffer(vyra_guc_log* log)
{
    {
        // Held across the copies so that intel_guc_log_relay_close cannot unmap the buffer under
        // them. The inner scope ends before the message is sent, so the lock is not held while
        // waiting for the GuC.
        mutex_guard locked(&log->relay.lock);
        if (!intel_guc_log_relay_created(log)) {
            zuv_warn(log_label, log_line_relay_not_created, taint_warn, "%s\n",
                     "WARN_ON(!intel_guc_log_relay_created(log))");
            return;
        }
        // Null means that no sub-buffer is free because the reader has fallen behind. The capture
        // is then skipped and counted in full_count, which intel_guc_log_print_stats reports.
        auto* dst = static_cast<u8*>(relay_reserve_stub(log->relay.channel, GUC_LOG_BUFFER_BYTES));
        if (!dst) {
            if (ratelimit_allow(&capture_window, "guc_read_update_log_buffer"))
                vyra_dev_log(log_device(log), KERN_ERR, "[drm] *ERROR* no sub-buffer to capture logs\n");
            log->relay.full_count++;
            return;
        }
        auto* src = static_cast<u8*>(log->relay.map);
        for (u32 s = 0; s < GUC_LOG_SECTIONS; s++)
            guc_log_capture_section(log, s, src, dst);
    }
    u32 action = GUC_ACTION_LOG_BUFFER_FILE_FLUSH_COMPLETE;
    with_intel_rpm(&log_device(log)->runtime_pm)(void) guc_log_send(log, &action, 1);
}

void guc_log_capture_work(work_item* work)
{
    // Two steps lead from the work item to the relay and from the relay to the log, both being
    // embedded members.
    guc_read_update_log_buffer(container_of(container_of(work, &guc_log_relay::flush_work), &vyra_guc_log::relay));
}

void guc_log_msg_bits(vyra_guc_log* log, bool on)
{
    vyra_guc* guc = log_to_guc(log);
    // The mask shares its word with other message bits, so the read-modify-write needs the
    // interrupt lock.
    irq_lock_guard locked;
    if (on)
        guc->mmio_msg_mask |= guc_msg_log_bits;
    else
        guc->mmio_msg_mask &= ~guc_msg_log_bits;
}

}  // namespace

// Must run before any relay function, since they rely on the lock and the work item being set up.
void intel_guc_log_setup_early(vyra_guc_log* log)
{
    static const char relay_key = 0;
    mutex_setup(&log->relay.lock, "&log->relay.lock", &relay_key);
    work_item_setup(&log->relay.flush_work, guc_log_capture_work);
    log->relay.started = false;
}

int intel_guc_log_create(vyra_guc_log* log)
{
    vyra_vma* vma = intel_guc_alloc_ggtt_buffer(log_to_guc(log), GUC_LOG_BUFFER_BYTES);
    if (IS_ERR(vma)) {
        int err = static_cast<int>(PTR_ERR(vma));
        vyra_dev_log(log_device(log), KERN_ERR, "Failed to allocate GuC log buffer. %d\n", err);
        return err;
    }
    log->buffer_binding = vma;
    // The level is only recorded here; no control message is sent.
    log->level = guc_log_level_from_param(log);
    s32 level = log->level;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "guc_log_level=%d (%s, verbose:%s, verbosity:%d)\n", level,
                    level ? "enabled" : "disabled", level > GUC_LOG_LEVEL_NON_VERBOSE ? "yes" : "no",
                    level > GUC_LOG_LEVEL_NON_VERBOSE ? level - 2 : 0);
    return 0;
}

// The relay must be closed first, because intel_guc_log_relay_close reaches the mapped object
// through buffer_binding.
void intel_guc_log_destroy(vyra_guc_log* log)
{
    if (log->buffer_binding)
        vyra_vma_unpin_and_drop(&log->buffer_binding, 0);
}

u32 intel_guc_log_ggtt_offset(vyra_guc_log* log)
{
    return log->buffer_binding ? intel_guc_ggtt_offset(log_to_guc(log), log->buffer_binding) : 0;
}

int intel_guc_log_set_level(vyra_guc_log* log, s32 level)
{
    if (level < GUC_LOG_LEVEL_DISABLED || level > GUC_LOG_LEVEL_MAX)
        return -EINVAL;
    vyra_device* dev = log_device(log);
    mutex_guard locked(&dev->drm.struct_mutex);
    // An unchanged level returns before the device is woken or a message is sent.
    if (log->level == level)
        return 0;
    int err = 0;
    with_intel_rpm(&dev->runtime_pm) err = guc_log_control(log, level);
    if (err) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "guc_log_control action failed %d\n", err);
        return err;
    }
    log->level = level;
    return 0;
}

// ---------------------------------------------------------------------------
// The relay channel.

int intel_guc_log_relay_open(vyra_guc_log* log)
{
    if (!log->buffer_binding)
        return -ENODEV;
    mutex_guard locked(&log->relay.lock);
    if (intel_guc_log_relay_created(log))
        return -EEXIST;
    // Captures read write-combined memory, and the relay is refused where the fast copy for it is
    // not available.
    if (!vyra_has_memcpy_from_wc())
        return -ENXIO;
    // No overwriting of sub-buffers the reader has not taken, one buffer for
    // all processors and no file of its own: the host's relay channels work
    // so by themselves and take no callbacks.
    relay_channel* channel = relay_open_stub("guc_log", nullptr, GUC_LOG_BUFFER_BYTES, relay_subbuf_count, nullptr, log);
    if (!channel) {
        vyra_dev_log(log_device(log), KERN_ERR, "Couldn't create relay chan for GuC logging\n");
        return -ENOMEM;
    }
    log->relay.channel = channel;
    // The buffer may have gone while the channel was made.
    void* map = log->buffer_binding ? vyra_gem_object_lock_and_map(log->buffer_binding->obj, MAP_WC)
                                    : ERR_PTR(-ENODEV);
    // The channel is already stored, so a failed mapping must close it and clear the pointer for a
    // later open to start afresh.
    if (IS_ERR(map)) {
        log_channel_close_nop(channel);
        log->relay.channel = nullptr;
        return static_cast<int>(PTR_ERR(map));
    }
    // Set last: a non-null map is what intel_guc_log_relay_created tests, and by then the channel
    // is in place.
    log->relay.map = map;
    return 0;
}

int intel_guc_log_relay_start(vyra_guc_log* log)
{
    if (log->relay.started)
        return -EEXIST;
    guc_log_msg_bits(log, true);
    // The first capture does not wait for an event, so it picks up what the GuC logged before the
    // message bits were enabled.
    queue_work_item(WORK_CPU_ANY, system_highpri_wq, &log->relay.flush_work);
    log->relay.started = true;
    return 0;
}

void intel_guc_log_flush_event(vyra_guc_log* log)
{
    // The capture takes a mutex and waits for a reply, so it is left to the worker.
    queue_work_item(WORK_CPU_ANY, system_highpri_wq, &log->relay.flush_work);
}

int intel_guc_log_relay_flush(vyra_guc_log* log)
{
    if (!log->relay.started)
        return 0;
    // A capture already queued finishes first. The GuC is then asked to flush, and the result is
    // captured directly in this thread, even if the request failed; the request's error is still
    // returned.
    flush_work(&log->relay.flush_work);
    u32 action[] = {GUC_ACTION_FORCE_LOG_BUFFER_FLUSH, 0};
    int err = 0;
    with_intel_rpm(&log_device(log)->runtime_pm) err = guc_log_send(log, action, 2);
    guc_read_update_log_buffer(log);
    return err;
}

void intel_guc_log_relay_close(vyra_guc_log* log)
{
    if (log->relay.started) {
        // The order matters: clearing the bits stops new requests, the interrupt sync waits for
        // handlers that may still queue work, and the flush then waits for the last capture.
        guc_log_msg_bits(log, false);
        intel_irq_sync(log_device(log));
        flush_work(&log->relay.flush_work);
        log->relay.started = false;
    }
    // Taken only after the flush above: the worker takes the same lock, so waiting for it with the
    // lock held would deadlock.
    mutex_guard locked(&log->relay.lock);
    if (log->relay.map && log->buffer_binding)
        vyra_gem_object_unpin_map(log->buffer_binding->obj);
    log->relay.map = nullptr;
    if (log->relay.channel)
        log_channel_close_nop(log->relay.channel);
    log->relay.channel = nullptr;
}

// ---------------------------------------------------------------------------
// Dumps.

void intel_guc_log_print_stats(vyra_guc_log* log, drm_print_sink* p)
{
    if (!intel_guc_log_relay_created(log)) {
        drm_printer_printf(p, "GuC log relay not created\n");
        return;
    }
    drm_printer_printf(p, "GuC logging stats:\n");
    drm_printer_printf(p, "\tRelay full count: %u\n", log->relay.full_count);
    const char* names[GUC_LOG_SECTIONS] = {"DEBUG", "CRASH"};
    // The overflow column shows the accumulated sampled_overflow; the overflow field is only the
    // last raw count, which wraps at 16.
    for (u32 s = 0; s < GUC_LOG_SECTIONS; s++)
        drm_printer_printf(p, "\t%s:\tflush count %10u, overflow count %10u\n", names[s], log->stats[s].flush,
                           log->stats[s].sampled_overflow);
}

// Works without the relay, as it makes its own mapping of the object and drops it at the end.
int intel_guc_log_dump(vyra_guc_log* log, drm_print_sink* p, bool failed_load)
{
    vyra_guc* guc = log_to_guc(log);
    if (!intel_guc_is_supported(guc))
        return -ENODEV;
    drm_vyra_gem_object* obj = nullptr;
    if (failed_load)
        obj = guc_to_gt(guc)->microcontrollers.failed_load_log;
    else if (log->buffer_binding)
        obj = log->buffer_binding->obj;
    if (!obj)
        return 0;
    void* map = vyra_gem_object_lock_and_map(obj, MAP_WC);
    if (IS_ERR(map)) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Failed to pin object\n");
        drm_printer_printf(p, "(log data unaccessible)\n");
        return static_cast<int>(PTR_ERR(map));
    }
    const u32* words = static_cast<const u32*>(map);
    // Counts in dwords: a 0x13000-byte buffer has 0x4c00 of them and prints 0x1300 lines. The
    // bound keeps words[i + 3] inside the object, leaving out a tail of fewer than four dwords.
    for (u32 i = 0; i + 4 <= obj->base.size / 4; i += 4)
        drm_printer_printf(p, "0x%08x 0x%08x 0x%08x 0x%08x\n", words[i], words[i + 1], words[i + 2], words[i + 3]);
    vyra_gem_object_unpin_map(obj);
    return 0;
}

}  // namespace vmod
