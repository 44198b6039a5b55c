// Vblank counting and events: per-CRTC counts kept up to date from the
// hardware counter or from timestamps, references that keep the interrupt
// on, the off-delay, events sent at their target count, the modeset
// transitions and accurate timestamps from the scanout position.
#include <drm/drm_vblank.h>

#include <drm/drm_atomic.h>
#include <drm/drm_crtc.h>
#include <drm/drm_lease.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/math64.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/timer.h>
#include <vantu/wait.h>

namespace vmod {

// Three settings in one number. Zero keeps the interrupt on once the last reference goes, a
// negative value turns it off at that moment, and a positive one is a delay that drm_vblank_unref
// divides by 10 to get timer ticks, so 5000 gives 500 ticks.
s32 vblankoffdelay = 5000;
// The largest error accepted for a driver timestamp, turned into nanoseconds before use: 20
// becomes 20000. Zero or less skips the driver's timestamp hook, so the current time is used and
// marked inaccurate.
s32 timestamp_precision_usec = 20;

namespace {

#define vbl_dbg(...) drm_debug_print(DRM_DBG_CAT_VBLANK, __VA_ARGS__)
#define core_dbg(...) drm_debug_print(DRM_DBG_CAT_CORE, __VA_ARGS__)

// A warning naming the device, as every device warning of the core does.
void dev_warn_text(const drm_dev* dev, int line, const char* text)
{
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "%s %s: %s\n", device_driver_label(dev->dev), device_name(dev->dev),
             text);
}

// Evaluates the condition once and yields its value, so a check can warn and steer an if at the
// same time.
#define vbl_warn(dev, cond, text)                    \
    ({                                               \
        bool vbl_cond_ = !!(cond);                   \
        if (__builtin_expect(vbl_cond_, 0))          \
            dev_warn_text(dev, __LINE__, text);      \
        vbl_cond_;                                   \
    })
// The flag is static in each place of use, so the warning appears once per call site and not once
// per device. The condition's value is still yielded every time, so callers that bail out on it
// keep doing so after the warning has gone quiet.
#define vbl_warn_once(dev, cond, text)                      \
    ({                                                      \
        static bool vbl_warned_;                            \
        bool vbl_cond_ = !!(cond);                          \
        if (__builtin_expect(vbl_cond_ && !vbl_warned_, 0)) { \
            vbl_warned_ = true;                             \
            dev_warn_text(dev, __LINE__, text);             \
        }                                                   \
        vbl_cond_;                                          \
    })

constexpr int hw_read_attempts = 3;
constexpr int scanout_attempts = 3;
constexpr s32 wait_next_ticks = 10;
constexpr s32 client_wait_ticks = 300;

bool pipe_out_of_range(const drm_dev* dev, u32 pipe)
{
    return vbl_warn(dev, pipe >= dev->num_crtcs, "drm_WARN_ON(pipe >= dev->num_crtcs)");
}

drm_kms_vblank* vblank_of(drm_dev* dev, u32 pipe) { return &dev->vblank[pipe]; }

drm_kms_crtc* crtc_of(drm_dev* dev, u32 pipe) { return drm_crtc_find_by_index(dev, pipe); }

// The CRTC's own limit wins over the device's. Zero from both means there is no usable hardware
// counter, and drm_vblank_advance_count then measures by time. The value is also used as a bit
// mask for wrapping differences, so it has to be of the form 2^n - 1.
u32 max_vblank_count(const drm_dev* dev, u32 pipe)
{
    u32 own = dev->vblank[pipe].max_vblank_count;
    return own ? own : dev->max_vblank_count;
}

// Seconds and microseconds of a monotonic time, as the event and reply
// records carry them.
void split_time(ktime_t t, u32* sec, u32* usec)
{
    timespec64 ts;
    timespec64_from_ns(&ts, t);
    *sec = static_cast<u32>(ts.tv_sec);
    *usec = static_cast<u32>(ts.tv_nsec / 1000);
}

// n / d to the nearest whole number.
u64 div_round_closest(u64 n, u32 d) { return u64_div(n + d / 2, d); }

// The caller holds the timestamp section, so there is one writer at a time. The field last stays
// outside the sequence count because the lockless reader looks at count and time alone.
void store_count_and_time(drm_kms_vblank* vblank, u32 last, ktime_t t, u64 diff)
{
    vblank->last = last;
    // Count and time change as one pair for drm_vblank_read_count_and_time. Without the bracket a
    // reader could match the new time with the old count.
    seqcount_write_begin(&vblank->seqlock);
    vblank->time = t;
    atomic64_increase(static_cast<s64>(diff), &vblank->count);
    seqcount_write_end(&vblank->seqlock);
}

// Counter and timestamp read together until two counter reads agree.
u32 read_counter_and_time(drm_dev* dev, u32 pipe, ktime_t* t, bool* accurate, bool in_irq)
{
    // A vblank falling between the two reads would pair an old counter with a new time, so the
    // counter is read again afterwards and the round repeated on a mismatch, three rounds at most.
    // After the third the last pair is used as it is. Without a hardware counter both reads give 0
    // and the first round suffices.
    u32 cur;
    int attempts = hw_read_attempts;
    do {
        cur = drm_vblank_read_hw_counter(dev, pipe);
        *accurate = drm_vblank_read_timestamp(dev, pipe, t, in_irq);
    } while (cur != drm_vblank_read_hw_counter(dev, pipe) && --attempts > 0);
    return cur;
}

// With the timestamp section held.
void drm_vblank_advance_count(drm_dev* dev, u32 pipe, bool in_irq)
{
    // Works out how many vblanks went by since the last update and adds them to the software
    // count. The source is the hardware counter if there is one, else the time passed divided by
    // the frame duration, else the interrupt itself.
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    u32 mask = max_vblank_count(dev, pipe);
    ktime_t t;
    bool accurate;
    u32 cur = read_counter_and_time(dev, pipe, &t, &accurate, in_irq);

    u32 diff;
    if (mask) {
        // The mask makes the subtraction survive a counter wrap: with mask 0xffffff, last 0xfffffe
        // and cur 1 the difference is 3.
        diff = (cur - vblank->last) & mask;
    } else if (accurate && vblank->framedur_ns && vblank->time) {
        // Time going backwards (a scanout timestamp computed again inside
        // the same vblank) counts no vblank.
        s64 diff_ns = ktime_sub(t, vblank->time);
        vbl_dbg("crtc %u: Calculating number of vblanks. diff_ns = %lld, framedur_ns = %d)\n", pipe,
                static_cast<long long>(diff_ns), vblank->framedur_ns);
        // Rounding to the nearest frame absorbs jitter in the timestamps. With a frame of 16666667
        // ns, 33000000 ns counts as 2 vblanks and 5000000 ns as 0.
        diff = diff_ns > 0 ? static_cast<u32>(div_round_closest(static_cast<u64>(diff_ns),
                                                                 static_cast<u32>(vblank->framedur_ns)))
                           : 0;
        // An interrupt that comes again within the same frame rounds to 0 and leaves the count
        // alone.
        if (diff == 0 && in_irq)
            vbl_dbg("crtc %u: Redundant vblirq ignored\n", pipe);
    } else {
        // Without a counter or a known last time there is nothing to
        // measure: one per interrupt.
        diff = in_irq ? 1 : 0;
    }

    // Bit 0x2 is set by drm_ioctl_modeset_ctl while it holds a reference across a legacy modeset.
    // A jump measured in that interval is cut to one vblank, so clients do not see the count leap.
    if (diff > 1 && (vblank->inmodeset & 0x2)) {
        vbl_dbg("clamping vblank bump to 1 on crtc %u: diffr=%u due to pre-modeset.\n", pipe, diff);
        diff = 1;
    }
    vbl_dbg("updating vblank count on crtc %u: current=%llu, diff=%u, hw=%u hw_last=%u\n", pipe,
            static_cast<unsigned long long>(atomic64_get(&vblank->count)), diff, cur, vblank->last);

    // Nothing is stored here, so the old time stays as the base of the next measurement. A counter
    // that moved although the difference came out as 0 is worth a warning.
    if (diff == 0) {
        vbl_warn_once(dev, cur != vblank->last, "drm_WARN_ON_ONCE(cur_vblank != vblank->last)");
        return;
    }
    // Outside the interrupt an inaccurate time is just the current time and may lie anywhere in
    // the frame. It is stored as 0, meaning unknown, and a time-based update that finds 0 falls
    // back to one vblank per interrupt.
    if (!accurate && !in_irq)
        t = 0;
    store_count_and_time(vblank, cur, t, diff);
}

// With the timestamp section held: one more, so that no client sees the
// same count before and after a modeset.
void drm_vblank_restart_timestamp(drm_dev* dev, u32 pipe)
{
    ktime_t t;
    bool accurate;
    u32 cur = read_counter_and_time(dev, pipe, &t, &accurate, false);
    // The present counter value becomes the new base, so whatever the hardware counted or reset
    // during the modeset drops out and the software count grows by exactly 1. An inaccurate time
    // is stored as 0.
    store_count_and_time(vblank_of(dev, pipe), cur, accurate ? t : 0, 1);
}

// With the vblank section held.
int drm_vblank_enable(drm_dev* dev, u32 pipe)
{
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // This guard nests inside the one the caller already holds for the vblank section. It keeps
    // the interrupt handler's test of enabled apart from the update below.
    irq_lock_guard time_lock;
    // Already on: the driver's hook must not be called a second time, and the count is being kept
    // by the interrupt.
    if (vblank->enabled)
        return 0;
    // Stands when the device does no modesetting or the CRTC has no hook to turn the interrupt on,
    // so a reference on such hardware fails.
    int ret = -EINVAL;
    drm_kms_crtc* crtc = crtc_of(dev, pipe);
    if (drm_core_check_feature(dev, DRIVER_MODESET)) {
        if (vbl_warn(dev, !crtc, "drm_WARN_ON(!crtc)"))
            ret = 0;
        else if (crtc->funcs->vblank_irq_on)
            ret = crtc->funcs->vblank_irq_on(crtc);
    }
    vbl_dbg("enabling vblank on crtc %u, ret: %d\n", pipe, ret);
    if (ret)
        return ret;
    // Adds the vblanks that passed while the interrupt was off, and does so before enabled is
    // published. The release store pairs with the acquire loads in the client requests: whoever
    // sees enabled set also sees the count brought up to date.
    drm_vblank_advance_count(dev, pipe, false);
    __atomic_store_n(&vblank->enabled, true, __ATOMIC_RELEASE);
    return 0;
}

// Sends one event with the count and time given; event section held.
void complete_event(drm_dev* dev, drm_kms_vblank_event* e, u64 count, ktime_t t)
{
    // Vblank and flip events carry the low 32 bits of the count with seconds and microseconds;
    // sequence events carry the full 64-bit count and nanoseconds.
    switch (e->header.type) {
    case DRM_EVENT_VBLANK:
    case DRM_EVENT_FLIP_COMPLETE:
        e->event.sequence = static_cast<u32>(count);
        split_time(t, &e->event.tv_sec, &e->event.tv_usec);
        break;
    case DRM_EVENT_CRTC_SEQUENCE:
        // A count of 0, which drm_crtc_deliver_vblank_event passes for a device without vblanks,
        // leaves the sequence already in the event untouched.
        if (count)
            e->seq.sequence = count;
        e->seq.time_ns = t;
        break;
    }
    drm_event_deliver_at(dev, &e->base, t);
}

// Goes back in two steps, from the list link to the pending event that holds it and from there to
// the vblank event around that.
drm_kms_vblank_event* event_of(list_head* l) { return container_of(container_of(l, &drm_pending_evt::link), &drm_kms_vblank_event::base); }

// Sends every armed event of the pipe that passes the test; event section
// held. premature: the pipe goes off, so all of them go now.
void send_armed_events(drm_dev* dev, u32 pipe, bool premature)
{
    ktime_t now;
    // Read once for the whole walk, so every event sent here carries the same count and time.
    u64 count = drm_vblank_read_count_and_time(dev, pipe, &now);
    list_head* l = dev->vblank_event_list.next;
    while (l != &dev->vblank_event_list) {
        // Fetched first because a matching event is unlinked and handed to delivery below, after
        // which its link can no longer be followed.
        list_head* next = l->next;
        drm_kms_vblank_event* e = event_of(l);
        // The list belongs to the device and holds events of all pipes, so the pipe has to be
        // compared before the target means anything.
        if (e->pipe == pipe && (premature || drm_vblank_passed(count, e->sequence))) {
            if (premature)
                core_dbg("Sending premature vblank event on disable: wanted %llu, current %llu\n",
                         static_cast<unsigned long long>(e->sequence), static_cast<unsigned long long>(count));
            else
                core_dbg("vblank event on %llu, current %llu\n", static_cast<unsigned long long>(e->sequence),
                         static_cast<unsigned long long>(count));
            // Each armed event owns one vblank reference, given back here. The off path takes its
            // own extra reference before it comes here, if no modeset interval was open, so these
            // drops do not reach zero there.
            list_del(&e->base.link);
            drm_vblank_unref(dev, pipe);
            complete_event(dev, e, count, now);
        }
        l = next;
    }
}

void drm_vblank_offdelay_expired(timer_list* timer)
{
    // Runs as the timer's callback and is also called directly, by drm_vblank_unref for a negative
    // delay and by the interrupt handler for immediate disabling.
    drm_kms_vblank* vblank = container_of(timer, &drm_kms_vblank::disable_timer);
    drm_dev* dev = vblank->dev;
    irq_lock_guard vbl_lock;
    // Taking a reference does not stop the timer, so a new user may have come since it was armed.
    // This test under the vblank section is what keeps the interrupt on for that user.
    if (atomic_read(&vblank->refcount) == 0 && vblank->enabled) {
        vbl_dbg("disabling vblank on crtc %u\n", vblank->pipe);
        drm_vblank_irq_off_and_save(dev, vblank->pipe);
    }
}

void drm_vblank_init_release(drm_dev* dev, void* data)
{
    auto* vblank = static_cast<drm_kms_vblank*>(data);
    vbl_warn(dev, vblank->enabled && drm_core_check_feature(dev, DRIVER_MODESET),
             "drm_WARN_ON(READ_ONCE(vblank->enabled) && drm_core_check_feature(dev, DRIVER_MODESET))");
    // The action is registered before the worker is started, so it has to cope with a worker that
    // is null or an error pointer.
    if (vblank->worker && !IS_ERR(vblank->worker))
        kthread_work_runner_destroy(vblank->worker);
    vblank->worker = nullptr;
    // Waits for a callback that is still running, because that callback uses this record.
    del_timer_sync(&vblank->disable_timer);
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and per-CRTC state.

bool drm_dev_has_vblank(const drm_dev* dev) { return dev->num_crtcs != 0; }

int drm_vblank_setup(drm_dev* dev, u32 num_crtcs)
{
    usize bytes;
    // A CRTC count whose total size does not fit is reported like a failed allocation instead of
    // giving a record array that is too small.
    if (__builtin_mul_overflow(usize{num_crtcs}, sizeof(drm_kms_vblank), &bytes))
        return -ENOMEM;
    // Zeroed memory is the starting state: interrupt off, no references, no modeset interval, and
    // a last time of 0, which the counting code reads as unknown.
    auto* records = static_cast<drm_kms_vblank*>(drm_managed_alloc(dev, bytes, ALLOC_KERNEL | ALLOC_ZERO));
    if (!records)
        return -ENOMEM;
    dev->vblank = records;
    dev->num_crtcs = num_crtcs;
    for (u32 i = 0; i < num_crtcs; i++) {
        drm_kms_vblank* vblank = &records[i];
        vblank->dev = dev;
        vblank->pipe = i;
        wait_queue_head_setup(&vblank->queue, "&vblank->queue", nullptr);
        timer_list_setup(&vblank->disable_timer, drm_vblank_offdelay_expired, 0);
        seqcount_setup(&vblank->seqlock);
        list_init(&vblank->pending_work);
        // Registered before the worker starts, so that a failure there still leaves the timer and
        // the record to be cleaned up with the device.
        int ret = drm_managed_add_action_or_run(dev, drm_vblank_init_release, vblank, "drm_vblank_init_release");
        if (ret)
            return ret;
        ret = drm_vblank_worker_start(vblank);
        if (ret)
            return ret;
    }
    return 0;
}

// No range check is made: the caller must know that the CRTC's index is below num_crtcs.
drm_kms_vblank* drm_crtc_vblank_record(drm_kms_crtc* crtc) { return &crtc->dev->vblank[drm_crtc_index(crtc)]; }

waitq_head* drm_crtc_vblank_waiters(drm_kms_crtc* crtc) { return &drm_crtc_vblank_record(crtc)->queue; }

// Derives the line and frame durations that time-based counting needs and keeps a copy of the mode
// for the scanout timestamps. Call it with the new mode before vblanks resume, since
// drm_crtc_vblank_off clears the clock in the stored copy.
void drm_crtc_vblank_set_timing(drm_kms_crtc* crtc, const drm_kms_mode* mode)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    if (!drm_dev_has_vblank(dev))
        return;
    if (vbl_warn(dev, pipe >= dev->num_crtcs, "drm_WARN_ON(pipe >= dev->num_crtcs)"))
        return;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    int clock = mode->crtc_clock;
    // Both stay 0 when the clock is unknown. A frame duration of 0 tells the counting code that it
    // cannot measure by time.
    s32 linedur = 0;
    s32 framedur = 0;
    if (clock > 0) {
        // The clock is in kHz, so pixels times 1000000 over the clock gives nanoseconds. For 2200
        // by 1125 at 148500 kHz the line takes 14814 ns and the frame 16666666 ns. The
        // intermediate 2475000 * 1000000 needs the 64-bit type.
        u64 frame_pixels = static_cast<u64>(mode->crtc_htotal) * mode->crtc_vtotal;
        linedur = static_cast<s32>(u64_div(static_cast<u64>(mode->crtc_htotal) * 1000000, static_cast<u32>(clock)));
        framedur = static_cast<s32>(u64_div(frame_pixels * 1000000, static_cast<u32>(clock)));
        // An interlaced mode has a vblank after each field, so the interval between vblanks is
        // half of the full frame.
        if (mode->flags & DRM_MODE_FLAG_INTERLACE)
            framedur /= 2;
    } else {
        dev_print_err(dev->dev, "[drm] *ERROR* crtc %u: Can't calculate constants, dotclock = 0!\n", crtc->base.id);
    }
    vblank->linedur_ns = linedur;
    vblank->framedur_ns = framedur;
    drm_mode_copy_keep_head(&vblank->hwmode, mode);
    vbl_dbg("crtc %u: hwmode: htotal %d, vtotal %d, vdisplay %d\n", crtc->base.id, mode->crtc_htotal,
            mode->crtc_vtotal, mode->crtc_vdisplay);
    vbl_dbg("crtc %u: clock %d kHz framedur %d linedur %d\n", crtc->base.id, clock, framedur, linedur);
}

// Meant for hardware whose counter width depends on the configuration. The device-wide limit must
// be 0 and the CRTC must be in its off interval, since differences against last are taken under
// this mask and a change while counting would distort them. A breach warns, but the mask is stored
// all the same.
void drm_crtc_vblank_set_hw_counter_mask(drm_kms_crtc* crtc, u32 mask)
{
    drm_dev* dev = crtc->dev;
    drm_kms_vblank* vblank = drm_crtc_vblank_record(crtc);
    vbl_warn(dev, dev->max_vblank_count, "drm_WARN_ON(dev->max_vblank_count)");
    vbl_warn(dev, !__atomic_load_n(&vblank->inmodeset, __ATOMIC_RELAXED), "drm_WARN_ON(!READ_ONCE(vblank->inmodeset))");
    vblank->max_vblank_count = mask;
}

// ---------------------------------------------------------------------------
// References.

int drm_vblank_ref(drm_dev* dev, u32 pipe)
{
    // On success the caller owes one drm_vblank_unref; on an error it owes none, because every
    // failing path leaves the reference count as it was.
    if (!drm_dev_has_vblank(dev))
        return -EINVAL;
    if (pipe_out_of_range(dev, pipe))
        return -EINVAL;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    irq_lock_guard vbl_lock;
    // The step from 0 to 1 turns the interrupt on. Later users find it on and just add to the
    // count.
    if (atomic_inc_return(&vblank->refcount) == 1) {
        // A failed enable gives back the reference it was asked for here;
        // resume's enable holds none to give back.
        int ret = drm_vblank_enable(dev, pipe);
        if (ret)
            atomic_dec(&vblank->refcount);
        return ret;
    }
    // References exist but the interrupt is off, as between drm_crtc_vblank_off and resume, where
    // the extra reference keeps the count above 0. The new user is turned away and its reference
    // taken back.
    if (!vblank->enabled) {
        atomic_dec(&vblank->refcount);
        return -EINVAL;
    }
    return 0;
}

int drm_crtc_vblank_get(drm_kms_crtc* crtc) { return drm_vblank_ref(crtc->dev, drm_crtc_index(crtc)); }

void drm_vblank_unref(drm_dev* dev, u32 pipe)
{
    if (pipe_out_of_range(dev, pipe))
        return;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // An unbalanced drop is reported and ignored, so the count does not go below 0 and later users
    // still see the step from 0 to 1.
    if (vbl_warn(dev, atomic_read(&vblank->refcount) == 0, "drm_WARN_ON(atomic_read(&vblank->refcount) == 0)"))
        return;
    if (atomic_dec_return(&vblank->refcount) != 0)
        return;
    // What happens at the last drop depends on the delay: 0 leaves the interrupt on, a negative
    // value turns it off right here, and a positive one arms the timer. With
    // vblank_disable_immediate and a positive delay nothing is done here, because
    // drm_vblank_handle_irq turns it off at a following vblank.
    if (vblankoffdelay == 0)
        return;
    if (vblankoffdelay < 0)
        drm_vblank_offdelay_expired(&vblank->disable_timer);
    else if (!dev->vblank_disable_immediate)
        timer_list_arm(&vblank->disable_timer, zuv_jiffies + static_cast<u32>(vblankoffdelay) / 10);
}

void drm_crtc_vblank_unref(drm_kms_crtc* crtc) { drm_vblank_unref(crtc->dev, drm_crtc_index(crtc)); }

void drm_vblank_irq_off_and_save(drm_dev* dev, u32 pipe)
{
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // The caller holds the vblank section, so no user can turn the interrupt on halfway through.
    // This guard keeps the handler from counting while the state changes.
    irq_lock_guard time_lock;
    // A second call changes nothing: the count was saved and the hook called the first time.
    if (!vblank->enabled)
        return;
    // The count stays right while the interrupt is off: the next update
    // measures from here.
    drm_vblank_advance_count(dev, pipe, false);
    drm_kms_crtc* crtc = crtc_of(dev, pipe);
    if (drm_core_check_feature(dev, DRIVER_MODESET) && !vbl_warn(dev, !crtc, "drm_WARN_ON(!crtc)") &&
        crtc->funcs->vblank_irq_off)
        crtc->funcs->vblank_irq_off(crtc);
    // Cleared last, after the count is final and the hardware has been told. A waiter in
    // drm_ioctl_wait_vblank that sees it cleared stops waiting.
    __atomic_store_n(&vblank->enabled, false, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Reading.

u64 drm_vblank_read_count(drm_dev* dev, u32 pipe)
{
    if (pipe_out_of_range(dev, pipe))
        return 0;
    // Gives the stored count without asking the hardware, so while the interrupt is off it is the
    // value saved when it went off. drm_crtc_vblank_count_now brings it up to date first.
    return static_cast<u64>(atomic64_get(&vblank_of(dev, pipe)->count));
}

u64 drm_crtc_vblank_read_count(drm_kms_crtc* crtc) { return drm_vblank_read_count(crtc->dev, drm_crtc_index(crtc)); }

u64 drm_vblank_read_count_and_time(drm_dev* dev, u32 pipe, ktime_t* time)
{
    if (pipe_out_of_range(dev, pipe)) {
        *time = 0;
        return 0;
    }
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    u64 count;
    u32 seq;
    do {
        // Takes no lock: if a writer was active between begin and retry, both values are read
        // again, so the pair returned was stored by one update.
        seq = seqcount_read_begin(&vblank->seqlock);
        count = static_cast<u64>(atomic64_get(&vblank->count));
        *time = vblank->time;
    } while (seqcount_read_retry(&vblank->seqlock, seq));
    return count;
}

u64 drm_crtc_vblank_read_count_and_time(drm_kms_crtc* crtc, ktime_t* time)
{
    return drm_vblank_read_count_and_time(crtc->dev, drm_crtc_index(crtc), time);
}

u64 drm_crtc_vblank_count_now(drm_kms_crtc* crtc)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    // Checked just while vblank debugging is on, since the result can be off without accurate
    // timestamps.
    vbl_warn_once(dev, drm_debug_enabled(DRM_DBG_CAT_VBLANK) && !crtc->funcs->vblank_timestamp_read,
                  "This function requires support for accurate vblank timestamps.");
    // Updating before reading takes in a vblank that the hardware has already passed but whose
    // interrupt has not been handled yet.
    irq_lock_guard time_lock;
    drm_vblank_advance_count(dev, pipe, false);
    return static_cast<u64>(atomic64_get(&vblank_of(dev, pipe)->count));
}

u32 drm_vblank_read_hw_counter(drm_dev* dev, u32 pipe)
{
    if (drm_core_check_feature(dev, DRIVER_MODESET)) {
        drm_kms_crtc* crtc = crtc_of(dev, pipe);
        if (vbl_warn(dev, !crtc, "drm_WARN_ON(!crtc)"))
            return 0;
        if (crtc->funcs->vblank_counter_read)
            return crtc->funcs->vblank_counter_read(crtc);
    }
    // Without a hook the counter reads as 0 for ever. A limit that claims a working counter would
    // then make each difference 0 and freeze the count, hence the warning.
    vbl_warn_once(dev, max_vblank_count(dev, pipe) != 0, "drm_WARN_ON_ONCE(drm_max_vblank_count(dev, pipe) != 0)");
    return 0;
}

bool drm_vblank_read_timestamp(drm_dev* dev, u32 pipe, ktime_t* time, bool in_irq)
{
    drm_kms_crtc* crtc = crtc_of(dev, pipe);
    // Passed by address, so the driver's hook can report the error it really had in place of the
    // limit.
    int max_error = timestamp_precision_usec * 1000;
    bool accurate = false;
    if (crtc && crtc->funcs->vblank_timestamp_read && max_error > 0)
        accurate = crtc->funcs->vblank_timestamp_read(crtc, &max_error, time, in_irq);
    // There is a usable time in either case; the return value tells whether it belongs to the
    // vblank or is merely the moment of the call.
    if (!accurate)
        *time = ktime_now();
    return accurate;
}

// ---------------------------------------------------------------------------
// Events.

void drm_vblank_event_complete(drm_dev* dev, drm_kms_vblank_event* e, u64 count, ktime_t time)
{
    irq_lock_guard event_lock;
    complete_event(dev, e, count, time);
}

void drm_crtc_deliver_vblank_event(drm_kms_crtc* crtc, drm_kms_vblank_event* e)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    // On a device without vblanks the event still goes out, with count 0 and the current time.
    u64 count = 0;
    ktime_t now;
    if (drm_dev_has_vblank(dev))
        count = drm_vblank_read_count_and_time(dev, pipe, &now);
    else
        now = ktime_now();
    e->pipe = pipe;
    drm_vblank_event_complete(dev, e, count, now);
}

void drm_crtc_vblank_event_arm_next(drm_kms_crtc* crtc, drm_kms_vblank_event* e)
{
    // Takes no lock itself: the caller must hold the event section for the list, and must own a
    // vblank reference for the event, which send_armed_events drops when it sends it.
    drm_dev* dev = crtc->dev;
    e->pipe = drm_crtc_index(crtc);
    // Uses the count brought up to date. With 41 stored while the hardware is already at 42, the
    // target becomes 43; taken from the stored count it would be 42, a vblank that is already
    // over.
    e->sequence = drm_crtc_vblank_count_now(crtc) + 1;
    list_add_tail(&e->base.link, &dev->vblank_event_list);
}

// ---------------------------------------------------------------------------
// Waiting and modeset transitions.

void drm_vblank_wait_next(drm_dev* dev, u32 pipe)
{
    if (pipe_out_of_range(dev, pipe))
        return;
    // The reference keeps the interrupt, and with it the count, running during the wait. It fails
    // while the CRTC is off, and the function then returns without waiting.
    int ret = drm_vblank_ref(dev, pipe);
    if (ret) {
        zuv_warn(VMOD_FILE_LABEL, __LINE__, taint_warn, "%s %s: vblank not available on crtc %i, ret=%i\n",
                 device_driver_label(dev->dev), device_name(dev->dev), static_cast<int>(pipe), ret);
        return;
    }
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // Read after the reference is taken, because turning the interrupt on may itself add missed
    // vblanks, which would otherwise end the wait at once.
    u64 last = drm_vblank_read_count(dev, pipe);
    s32 left = wait_event_timeout(&vblank->queue, [&] { return last != drm_vblank_read_count(dev, pipe); },
                                  wait_next_ticks);
    if (left == 0)
        zuv_warn(VMOD_FILE_LABEL, __LINE__, taint_warn, "%s %s: vblank wait timed out on crtc %i\n",
                 device_driver_label(dev->dev), device_name(dev->dev), static_cast<int>(pipe));
    drm_vblank_unref(dev, pipe);
}

void drm_crtc_wait_next_vblank(drm_kms_crtc* crtc) { drm_vblank_wait_next(crtc->dev, drm_crtc_index(crtc)); }

void drm_crtc_vblank_off(drm_kms_crtc* crtc)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    if (pipe_out_of_range(dev, pipe))
        return;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    {
        // Held across the whole switch-off. An event queued by queue_event is either on the list
        // before this and sent below, or its caller finds the interrupt off and gets an error.
        irq_lock_guard event_lock;
        {
            irq_lock_guard vbl_lock;
            vbl_dbg("crtc %d, vblank enabled %d, inmodeset %d\n", static_cast<int>(pipe), vblank->enabled,
                    vblank->inmodeset);
            // A legacy driver in a pre-modeset interval keeps the interrupt
            // for its post-modeset call.
            if (drm_core_check_feature(dev, DRIVER_ATOMIC) || !vblank->inmodeset)
                drm_vblank_irq_off_and_save(dev, pipe);
            // The wait in drm_ioctl_wait_vblank also ends when the interrupt is off, so its
            // sleepers must be woken to notice; no further vblank would do it.
            wake_up_all(&vblank->queue);
            // The extra reference keeps any other from turning it on.
            if (!vblank->inmodeset) {
                // The flag records that this reference was taken, so a second off does not take
                // another and resume gives back exactly one.
                atomic_inc(&vblank->refcount);
                vblank->inmodeset = 1;
            }
        }
        // Comes after the interrupt is off, so the events carry the final count. Their targets
        // will not be reached now, and clients would wait for them in vain.
        send_armed_events(dev, pipe, true);
        drm_vblank_drop_pending_works(vblank);
    }
    // Accurate timestamps need the next mode's timings.
    vblank->hwmode.crtc_clock = 0;
    // Done once the sections above are released, since flushing waits for works that may still be
    // running.
    if (vblank->worker)
        kthread_work_runner_flush(vblank->worker);
}

void drm_crtc_vblank_reset_state(drm_kms_crtc* crtc)
{
    drm_dev* dev = crtc->dev;
    if (pipe_out_of_range(dev, drm_crtc_index(crtc)))
        return;
    // Puts the record into the same state as drm_crtc_vblank_off without calling the driver, for a
    // CRTC that is known to be off. References then fail until drm_crtc_vblank_resume.
    drm_kms_vblank* vblank = drm_crtc_vblank_record(crtc);
    {
        irq_lock_guard vbl_lock;
        if (!vblank->inmodeset) {
            atomic_inc(&vblank->refcount);
            vblank->inmodeset = 1;
        }
    }
    // An event or work left over here would belong to an earlier use of the CRTC, so it is
    // reported; neither list is emptied.
    vbl_warn(dev, !list_empty(&dev->vblank_event_list), "drm_WARN_ON(!list_empty(&dev->vblank_event_list))");
    vbl_warn(dev, !list_empty(&vblank->pending_work), "drm_WARN_ON(!list_empty(&vblank->pending_work))");
}

void drm_crtc_vblank_resume(drm_kms_crtc* crtc)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    if (pipe_out_of_range(dev, pipe))
        return;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    irq_lock_guard vbl_lock;
    vbl_dbg("crtc %d, vblank enabled %d, inmodeset %d\n", static_cast<int>(pipe), vblank->enabled,
            vblank->inmodeset);
    // Gives back the reference that off or reset took. Without an interval open there is none, and
    // a drop would take one that belongs to a user.
    if (vblank->inmodeset) {
        atomic_dec(&vblank->refcount);
        vblank->inmodeset = 0;
    }
    {
        irq_lock_guard time_lock;
        // Must come before the interrupt is enabled: enabling measures the vblanks passed since
        // the last base, and that base has to be the counter as it stands after the modeset.
        drm_vblank_restart_timestamp(dev, pipe);
    }
    // Users that came while the CRTC was off, or a setting that keeps the
    // interrupt on for ever, want it on now.
    if (atomic_read(&vblank->refcount) != 0 || vblankoffdelay == 0)
        vbl_warn(dev, drm_vblank_enable(dev, pipe), "drm_WARN_ON(drm_vblank_enable(dev, pipe))");
}

void drm_crtc_vblank_resync_missed(drm_kms_crtc* crtc)
{
    // For hardware whose counter lost its value while it was powered down. The vblanks missed are
    // worked out from the time passed, and last is moved back by that number; the count itself is
    // left to the next update.
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    vbl_warn_once(dev, !crtc->funcs->vblank_timestamp_read, "drm_WARN_ON_ONCE(!crtc->funcs->get_vblank_timestamp)");
    vbl_warn_once(dev, !dev->vblank_disable_immediate, "drm_WARN_ON_ONCE(!dev->vblank_disable_immediate)");
    if (pipe_out_of_range(dev, pipe))
        return;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    if (drm_debug_enabled(DRM_DBG_CAT_VBLANK) && vblank->framedur_ns == 0) {
        // One flag for the whole driver, so the warning appears once whichever device or CRTC runs
        // into it first.
        static bool warned;
        if (!warned) {
            warned = true;
            zuv_warn(VMOD_FILE_LABEL, __LINE__, taint_warn,
                     "%s %s: Cannot compute missed vblanks without frame duration\n", device_driver_label(dev->dev),
                     device_name(dev->dev));
        }
    }
    ktime_t t;
    bool accurate;
    u32 cur = read_counter_and_time(dev, pipe, &t, &accurate, false);
    s64 diff_ns = ktime_sub(t, vblank->time);
    // Without a frame duration or a known last time (0) there is nothing
    // to measure: one vblank.
    u32 missed = 1;
    if (vblank->framedur_ns && vblank->time)
        missed = diff_ns > 0 ? static_cast<u32>(div_round_closest(static_cast<u64>(diff_ns),
                                                                   static_cast<u32>(vblank->framedur_ns)))
                             : 0;
    vbl_dbg("missed %d vblanks in %lld ns, frame duration=%d ns, hw_diff=%d\n", static_cast<int>(missed),
            static_cast<long long>(diff_ns), vblank->framedur_ns, static_cast<int>(cur - vblank->last));
    // Example: the time passed gives 3 missed vblanks and the counter restarted at 1. With mask
    // 0xffffff last becomes 0xfffffe, and the next update, still reading 1, finds a difference of
    // 3.
    vblank->last = (cur - missed) & max_vblank_count(dev, pipe);
}

// ---------------------------------------------------------------------------
// Interrupt.

bool drm_vblank_handle_irq(drm_dev* dev, u32 pipe)
{
    if (vbl_warn_once(dev, !drm_dev_has_vblank(dev), "drm_WARN_ON_ONCE(!drm_dev_has_vblank(dev))"))
        return false;
    if (pipe_out_of_range(dev, pipe))
        return false;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // Settled inside the event section but acted on after it, once the events and works of this
    // vblank are done.
    bool disable_irq;
    {
        irq_lock_guard event_lock;
        {
            // Lets this update and drm_vblank_irq_off_and_save take turns, so that one vblank is
            // not counted by both.
            irq_lock_guard time_lock;
            // A vblank that raced the interrupt going off is not counted:
            // the off path brought the count up to date already.
            if (!vblank->enabled)
                return false;
            drm_vblank_advance_count(dev, pipe, true);
        }
        // Waiters compare against the stored count, so waking them before the update above would
        // send them back to sleep for another frame.
        wake_up_all(&vblank->queue);
        // Tested before the events below give back their references. If those were the last ones,
        // the interrupt stays on until the next vblank, and a client that queues again within the
        // frame finds it still running.
        disable_irq = dev->vblank_disable_immediate && vblankoffdelay > 0 &&
                      atomic_read(&vblank->refcount) == 0;
        send_armed_events(dev, pipe, false);
        drm_vblank_run_due_works(vblank);
    }
    // Goes through the timer's callback, which tests the reference count again under the vblank
    // section, so a user that came in the meantime keeps the interrupt.
    if (disable_irq)
        drm_vblank_offdelay_expired(&vblank->disable_timer);
    return true;
}

bool drm_crtc_vblank_irq(drm_kms_crtc* crtc) { return drm_vblank_handle_irq(crtc->dev, drm_crtc_index(crtc)); }

// ---------------------------------------------------------------------------
// Timestamps from the scanout position.

bool drm_crtc_vblank_timestamp_from_scanout(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq,
                                            drm_scanout_position_fn get_position)
{
    drm_dev* dev = crtc->dev;
    u32 pipe = drm_crtc_index(crtc);
    if (pipe >= dev->num_crtcs) {
        dev_print_err(dev->dev, "[drm] *ERROR* Invalid crtc %u\n", pipe);
        return false;
    }
    if (!get_position) {
        dev_print_err(dev->dev, "[drm] *ERROR* Called from CRTC w/o get_scanout_position()!?\n");
        return false;
    }
    bool atomic = drm_drv_uses_atomic_modeset(dev);
    // Atomic drivers use the copy stored by drm_crtc_vblank_set_timing, others the mode of the
    // CRTC itself.
    const drm_kms_mode* mode = atomic ? &vblank_of(dev, pipe)->hwmode : &crtc->mode;
    // The stored clock is 0 between drm_crtc_vblank_off and the next timing update. Returning
    // false makes the caller take the current time as an inaccurate one, and it also avoids a
    // division by zero below.
    if (mode->crtc_clock == 0) {
        core_dbg("crtc %u: Noop due to uninitialized mode.\n", pipe);
        vbl_warn_once(dev, atomic, "drm_WARN_ON_ONCE(drm_drv_uses_atomic_modeset(dev))");
        return false;
    }

    // The position, in lines and pixels from the start of scanout, becomes a time that is taken
    // off the end of the query. With 2200 pixels a line at 148500 kHz, vpos 10 and hpos 0 give
    // 148148 ns before etime; vpos -5 gives a time 74074 ns after it.
    int vpos = 0;
    int hpos = 0;
    ktime_t stime = 0;
    ktime_t etime = 0;
    s64 duration_ns = 0;
    int attempt;
    // A query that took longer than the allowed error was probably interrupted, so it is repeated.
    // After the last attempt the reading is used anyway, and *max_error returns how long it really
    // took.
    for (attempt = 0; attempt < scanout_attempts; attempt++) {
        if (!get_position(crtc, in_irq, &vpos, &hpos, &stime, &etime, mode)) {
            core_dbg("crtc %u : scanoutpos query failed.\n", pipe);
            return false;
        }
        duration_ns = ktime_sub(etime, stime);
        if (duration_ns <= *max_error)
            break;
    }
    if (attempt == scanout_attempts)
        core_dbg("crtc %u: Noisy timestamp %d us > %d us [%d reps].\n", pipe, static_cast<int>(duration_ns / 1000),
                 *max_error / 1000, scanout_attempts);
    else
        attempt++;
    *max_error = static_cast<int>(duration_ns);

    // Negative before scanout starts: the vblank lies ahead.
    s64 delta_ns = s64_div(1000000LL * (static_cast<s64>(vpos) * mode->crtc_htotal + hpos), mode->crtc_clock);
    *vblank_time = ktime_sub(etime, delta_ns);

    if (drm_debug_enabled(DRM_DBG_CAT_VBLANK)) {
        timespec64 ts_etime;
        timespec64 ts_vblank;
        timespec64_from_ns(&ts_etime, etime);
        timespec64_from_ns(&ts_vblank, *vblank_time);
        vbl_dbg("crtc %u : v p(%d,%d)@ %lld.%06ld -> %lld.%06ld [e %d us, %d rep]\n", pipe, hpos, vpos,
                static_cast<long long>(ts_etime.tv_sec), static_cast<long>(ts_etime.tv_nsec / 1000),
                static_cast<long long>(ts_vblank.tv_sec), static_cast<long>(ts_vblank.tv_nsec / 1000),
                static_cast<int>(duration_ns / 1000), attempt);
    }
    return true;
}

bool drm_crtc_vblank_timestamp_default(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq)
{
    // A CRTC without helper functions gives a null pointer here, which the function below reports
    // and turns into false.
    drm_scanout_position_fn get_position =
        crtc->helper_private ? crtc->helper_private->get_scanout_position : nullptr;
    return drm_crtc_vblank_timestamp_from_scanout(crtc, max_error, vblank_time, in_irq, get_position);
}

// ---------------------------------------------------------------------------
// Client requests.

namespace {

constexpr u32 wait_vblank_supported = DRM_VBLANK_TYPES_MASK | DRM_VBLANK_FLAGS_MASK | DRM_VBLANK_HIGH_CRTC_MASK;

void drm_vblank_fill_wait_reply(drm_dev* dev, u32 pipe, drm_wait_vblank_reply* reply)
{
    ktime_t now;
    // The reply holds the low 32 bits of the count; clients of this request see it wrap.
    reply->sequence = static_cast<u32>(drm_vblank_read_count_and_time(dev, pipe, &now));
    split_time(now, &reply->tval_sec, &reply->tval_usec);
}

// The pipe of the index'th CRTC the client may use, in list order; the
// number of CRTCs when there is none.
u32 pipe_of_lease_index(drm_dev* dev, drm_file_priv* file, u32 index)
{
    // The index counts leased CRTCs, the pipe counts all of them. If the client holds the second
    // and fourth in the list, index 1 skips the first, uses up the second, skips the third and
    // stops at pipe 3.
    u32 pipe = 0;
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
        if (drm_lease_object_held(file, crtc->base.id)) {
            if (index == 0)
                break;
            index--;
        }
        pipe++;
    }
    return pipe;
}

// Arms e for target, or sends it now when the target has passed. Takes over
// the caller's vblank reference and the event: both go on every error.
// The count the reply carries comes back in *reply_seq. Only WAIT_VBLANK
// logs the target it arms.
int queue_event(drm_dev* dev, drm_file_priv* file, u32 pipe, drm_kms_vblank_event* e, u64 target, u64* reply_seq,
                bool log_target)
{
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    e->pipe = pipe;
    int ret;
    {
        // drm_crtc_vblank_off holds this same section while it turns the interrupt off and empties
        // the list, so the test of enabled stays true until the event is armed.
        irq_lock_guard event_lock;
        // The CRTC went off after the reference was taken: the event would
        // never be sent.
        if (!vblank->enabled) {
            ret = -EINVAL;
        } else {
            // Can fail as well, in which case the event was not accepted and is freed below.
            ret = drm_event_reserve_locked(dev, file, &e->base, &e->header);
        }
        if (!ret) {
            ktime_t now;
            u64 count = drm_vblank_read_count_and_time(dev, pipe, &now);
            if (log_target)
                core_dbg("event on vblank count %llu, current %llu, crtc %u\n",
                         static_cast<unsigned long long>(target), static_cast<unsigned long long>(count), pipe);
            e->sequence = target;
            // A passed target is answered at once with the present count as the reply; an armed
            // event replies with its target instead.
            if (drm_vblank_passed(count, target)) {
                drm_vblank_unref(dev, pipe);
                complete_event(dev, e, count, now);
                *reply_seq = count;
            } else {
                // The interrupt drops the reference when it sends the event.
                list_add_tail(&e->base.link, &dev->vblank_event_list);
                *reply_seq = target;
            }
            return 0;
        }
    }
    // Reached by the error cases alone, after the section is left. Callers must not touch the
    // event or drop the reference once more.
    kfree(e);
    drm_vblank_unref(dev, pipe);
    return ret;
}

drm_kms_vblank_event* new_event(u32 type, u64 user_data)
{
    // Zeroed, so that a field nobody fills in is delivered as 0 and not as old memory. The
    // allocation may sleep, so it must not be made inside one of the interrupt sections.
    auto* e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
    if (!e)
        return nullptr;
    e->header.type = type;
    e->header.length = 32;
    if (type == DRM_EVENT_CRTC_SEQUENCE)
        e->seq.user_data = user_data;
    else
        e->event.user_data = user_data;
    return e;
}

// The reference a request waits or reads under.
int request_ref(drm_dev* dev, u32 pipe)
{
    int ret = drm_vblank_ref(dev, pipe);
    if (ret)
        core_dbg("crtc %d failed to acquire vblank counter, %d\n", static_cast<int>(pipe), ret);
    return ret;
}

// The CRTC of a sequence request the client can see.
int sequence_crtc(drm_dev* dev, drm_file_priv* file, u32 crtc_id, drm_kms_crtc** crtc)
{
    // Separates a device that cannot do this at all from a CRTC id that is not found for this
    // client, which gives -ENOENT.
    if (!drm_core_check_feature(dev, DRIVER_MODESET) || !drm_dev_has_vblank(dev))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj)
        return -ENOENT;
    *crtc = container_of(obj, &drm_kms_crtc::base);
    return 0;
}

}  // namespace

int drm_ioctl_wait_vblank(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* vblwait = static_cast<drm_wait_vblank_arg*>(data);
    if (!drm_dev_has_vblank(dev))
        return -EOPNOTSUPP;
    u32 type = vblwait->request.type;
    if (type & DRM_VBLANK_SIGNAL)
        return -EINVAL;
    if (type & ~wait_vblank_supported) {
        core_dbg("Unsupported type value 0x%x, supported mask 0x%x\n", type, wait_vblank_supported);
        return -EINVAL;
    }

    u32 high = (type & DRM_VBLANK_HIGH_CRTC_MASK) >> DRM_VBLANK_HIGH_CRTC_SHIFT;
    // A number in the high bits wins; the older secondary flag, which can name just the second
    // CRTC, counts when those bits are 0.
    u32 index = high ? high : ((type & DRM_VBLANK_SECONDARY) ? 1 : 0);
    // With modesetting the index refers to the CRTCs the client may use and has to be translated.
    // A miss comes back as the number of CRTCs and is refused by the range test below.
    u32 pipe = drm_core_check_feature(dev, DRIVER_MODESET) ? pipe_of_lease_index(dev, file, index) : index;
    if (pipe >= dev->num_crtcs)
        return -EINVAL;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);

    // A plain query on an interrupt that is on anyway needs no reference.
    bool query = vblwait->request.sequence == 0 && (type & DRM_VBLANK_RELATIVE) &&
                 !(type & (DRM_VBLANK_EVENT | DRM_VBLANK_NEXTONMISS));
    // The acquire load pairs with the release store in drm_vblank_enable, so the count read next
    // includes the vblanks added when the interrupt came on.
    if (dev->vblank_disable_immediate && query && __atomic_load_n(&vblank->enabled, __ATOMIC_ACQUIRE)) {
        drm_vblank_fill_wait_reply(dev, pipe, &vblwait->reply);
        return 0;
    }

    int ret = request_ref(dev, pipe);
    if (ret)
        return ret;
    // Read under the reference, since taking it may have turned the interrupt on and brought the
    // count up to date.
    u64 count = drm_vblank_read_count(dev, pipe);
    // For an absolute request the signed 32-bit difference is added to the 64-bit count. With
    // count 0x100000002, a request for 5 is 3 ahead and gives 0x100000005, while 0xffffffff is 3
    // behind and gives 0xffffffff, a target already passed.
    u64 target;
    if (type & DRM_VBLANK_RELATIVE) {
        target = count + vblwait->request.sequence;
        // The request is rewritten as an absolute one. If a signal ends the wait and the same
        // request is issued again, it aims at the original target and does not start counting
        // afresh.
        vblwait->request.sequence = static_cast<u32>(target);
        vblwait->request.type &= ~DRM_VBLANK_RELATIVE;
    } else {
        // The client's 32-bit count, taken as the one nearest ours.
        target = count + static_cast<u64>(static_cast<s64>(static_cast<s32>(vblwait->request.sequence - static_cast<u32>(count))));
    }
    // Moves a missed target to the next vblank: count 100 and target 98 become target 101. The
    // flag is cleared and the sequence rewritten, so a repeated call keeps that target.
    if ((type & DRM_VBLANK_NEXTONMISS) && drm_vblank_passed(count, target)) {
        target = count + 1;
        vblwait->request.type &= ~DRM_VBLANK_NEXTONMISS;
        vblwait->request.sequence = static_cast<u32>(target);
    }

    if (type & DRM_VBLANK_EVENT) {
        drm_kms_vblank_event* e = new_event(DRM_EVENT_VBLANK, vblwait->request.signal);
        if (!e) {
            drm_vblank_unref(dev, pipe);
            return -ENOMEM;
        }
        drm_kms_crtc* crtc = drm_core_check_feature(dev, DRIVER_MODESET) ? crtc_of(dev, pipe) : nullptr;
        // Without modesetting there is no CRTC object, and the event reports id 0.
        e->event.crtc_id = crtc ? crtc->base.id : 0;
        u64 reply_seq = 0;
        // From here on the reference and the event belong to queue_event, so neither is released
        // in this function, even on an error.
        ret = queue_event(dev, file, pipe, e, target, &reply_seq, true);
        if (!ret)
            vblwait->reply.sequence = static_cast<u32>(reply_seq);
        return ret;
    }

    // A target equal to the present count needs no wait; one already passed meets the wait's
    // condition at once.
    if (target != count) {
        core_dbg("waiting on vblank count %llu, crtc %u\n", static_cast<unsigned long long>(target), pipe);
        s32 left = wait_event_interruptible_timeout(
            &vblank->queue,
            [&] {
                return drm_vblank_passed(drm_vblank_read_count(dev, pipe), target) ||
                       !__atomic_load_n(&vblank->enabled, __ATOMIC_ACQUIRE);
            },
            client_wait_ticks);
        if (left == 0) {
            // A timeout still fills in the reply below and drops the reference on the common path.
            // A signal leaves early without a reply and so has to drop the reference itself.
            ret = -EBUSY;
        } else if (left < 0) {
            core_dbg("crtc %d vblank wait interrupted by signal\n", static_cast<int>(pipe));
            drm_vblank_unref(dev, pipe);
            return -EINTR;
        }
    }
    drm_vblank_fill_wait_reply(dev, pipe, &vblwait->reply);
    core_dbg("crtc %d returning %u to client\n", static_cast<int>(pipe), vblwait->reply.sequence);
    drm_vblank_unref(dev, pipe);
    return ret;
}

int drm_ioctl_crtc_get_sequence(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_crtc_get_sequence_arg*>(data);
    drm_kms_crtc* crtc;
    int ret = sequence_crtc(dev, file, req->crtc_id, &crtc);
    if (ret)
        return ret;
    u32 pipe = drm_crtc_index(crtc);
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    // With immediate disabling an interrupt that is on already keeps the count current, so no
    // reference is needed. The choice is remembered, because the end of the function must drop
    // what was taken here and nothing else.
    bool ref = !(dev->vblank_disable_immediate && __atomic_load_n(&vblank->enabled, __ATOMIC_ACQUIRE));
    if (ref) {
        ret = request_ref(dev, pipe);
        if (ret)
            return ret;
    }
    // Keeps the CRTC's state from changing while it is read. If the lock is not obtained, the
    // request is left unfilled, but the reference still goes back.
    ret = drm_modeset_take_lock(&crtc->mutex, nullptr);
    if (!ret) {
        // CRTCs with an atomic state report its enable; the others use the legacy field.
        req->active = crtc->state ? crtc->state->enable : crtc->enabled;
        drm_modeset_release_lock(&crtc->mutex);
        ktime_t now;
        req->sequence = drm_vblank_read_count_and_time(dev, pipe, &now);
        req->sequence_ns = now;
    }
    if (ref)
        drm_vblank_unref(dev, pipe);
    return ret;
}

int drm_ioctl_crtc_queue_sequence(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_crtc_queue_sequence_arg*>(data);
    drm_kms_crtc* crtc;
    int ret = sequence_crtc(dev, file, req->crtc_id, &crtc);
    if (ret)
        return ret;
    // Unknown flags are refused before the event is allocated, so there is nothing to undo.
    if (req->flags & ~(DRM_CRTC_SEQUENCE_RELATIVE | DRM_CRTC_SEQUENCE_NEXT_ON_MISS))
        return -EINVAL;
    u32 pipe = drm_crtc_index(crtc);
    drm_kms_vblank_event* e = new_event(DRM_EVENT_CRTC_SEQUENCE, req->user_data);
    if (!e)
        return -ENOMEM;
    ret = request_ref(dev, pipe);
    if (ret) {
        kfree(e);
        return ret;
    }
    u64 count = drm_vblank_read_count(dev, pipe);
    // The sequence has 64 bits here, so an absolute target is taken as it is, without the widening
    // that drm_ioctl_wait_vblank needs.
    u64 target = req->sequence;
    if (req->flags & DRM_CRTC_SEQUENCE_RELATIVE)
        target += count;
    // With count 500 and a requested 498 the target becomes 501. Without the flag the passed
    // target stands, and queue_event sends the event at once.
    if ((req->flags & DRM_CRTC_SEQUENCE_NEXT_ON_MISS) && drm_vblank_passed(count, target))
        target = count + 1;
    u64 reply_seq = 0;
    ret = queue_event(dev, file, pipe, e, target, &reply_seq, false);
    // Tells the client which count to expect: the target if the event was armed, or the present
    // count if it has been sent already.
    if (!ret)
        req->sequence = reply_seq;
    return ret;
}

int drm_ioctl_modeset_ctl(drm_dev* dev, void* data, drm_file_priv*)
{
    auto* req = static_cast<drm_modeset_ctl_arg*>(data);
    // Only legacy drivers bracket their modesets this way.
    if (!drm_dev_has_vblank(dev) || !drm_core_check_feature(dev, DRIVER_LEGACY))
        return 0;
    u32 pipe = req->crtc;
    if (pipe >= dev->num_crtcs)
        return -EINVAL;
    drm_kms_vblank* vblank = vblank_of(dev, pipe);
    switch (req->cmd) {
    case DRM_PRE_MODESET:
        // A repeated pre-modeset call does nothing, so no more than one reference is held for the
        // interval.
        if (!vblank->inmodeset) {
            vblank->inmodeset = 0x1;
            // Bit 0x1 marks the interval and 0x2 that a reference was really taken. The reference
            // may be refused, and the post-modeset call must then not drop one.
            if (drm_vblank_ref(dev, pipe) == 0)
                vblank->inmodeset |= 0x2;
        }
        return 0;
    case DRM_POST_MODESET:
        if (vblank->inmodeset) {
            {
                irq_lock_guard time_lock;
                // Done before the reference is dropped, since that drop may turn the interrupt
                // off, which updates the count from the base set here.
                drm_vblank_restart_timestamp(dev, pipe);
            }
            if (vblank->inmodeset & 0x2)
                drm_vblank_unref(dev, pipe);
            vblank->inmodeset = 0;
        }
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace vmod
