// Vblank counting and events: the per-CRTC vblank record with its 64-bit
// software count and the time of the last vblank, references that keep the
// interrupt on, the pending vblank, flip and sequence events, vblank works
// run on a per-CRTC thread, and the client requests that wait for a count.
//
// Locks: the event section (the device's event list and pending works),
// the vblank section (refcount, enabled, inmodeset) and the timestamp
// section (count updates) are all interrupt-off sections, taken in that
// order. Readers of count and time take none: the sequence counter tells
// them to read again.
#pragma once

#include <drm/drm_file.h>
#include <drm/drm_modes.h>
#include <vantu/atomic.h>
#include <vantu/atomic64.h>
#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/seqcount.h>
#include <vantu/timer.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_dev;
struct drm_kms_crtc;

inline constexpr u32 DRM_EVENT_VBLANK = 0x01;
inline constexpr u32 DRM_EVENT_FLIP_COMPLETE = 0x02;
inline constexpr u32 DRM_EVENT_CRTC_SEQUENCE = 0x03;

// The payload of a vblank or flip-complete event.
struct drm_event_vblank {
    drm_event_header base;
    u64 user_data;
    u32 tv_sec;
    u32 tv_usec;
    u32 sequence;
    u32 crtc_id;  // 0 when unknown
};
VMOD_CHECK_OFFSET(drm_event_vblank, user_data, 8);
VMOD_CHECK_SIZE(drm_event_vblank, 32);

// The payload of a CRTC-sequence event.
struct drm_event_crtc_sequence {
    drm_event_header base;
    u64 user_data;
    s64 time_ns;
    u64 sequence;
};
VMOD_CHECK_OFFSET(drm_event_crtc_sequence, time_ns, 16);
VMOD_CHECK_SIZE(drm_event_crtc_sequence, 32);

// A pending vblank, flip or sequence event, freed with its header.
struct drm_kms_vblank_event {
    drm_pending_evt base;
    u32 pipe;
    u64 sequence;  // the target count
    union {
        drm_event_header header;
        drm_event_vblank event;
        drm_event_crtc_sequence seq;
    };
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_kms_vblank_event, pipe, 36);
VMOD_CHECK_OFFSET(drm_kms_vblank_event, event, 48);
VMOD_CHECK_SIZE(drm_kms_vblank_event, 80);
#endif

// One CRTC's vblank state, for the device's lifetime.
struct drm_kms_vblank {
    drm_dev* dev;
    waitq_head queue;  // vblank waiters
    timer_list disable_timer;
    seqcount seqlock;  // guards count and time for lock-free readers
    atomic64_counter count;
    ktime_t time;  // of the vblank counted last; 0 when unknown
    atomic_counter refcount;  // users, plus one while the CRTC is off
    u32 last;                 // hardware counter at the last update
    u32 max_vblank_count;     // this CRTC's counter mask; 0: the device's
    u32 inmodeset;            // bit 0 the CRTC is off, bit 1 legacy pre-modeset
    u32 pipe;
    s32 framedur_ns;
    s32 linedur_ns;
    drm_kms_mode hwmode;  // crtc_clock 0 until timings are set
    bool enabled;         // the interrupt is on
    kthread_work_runner* worker;
    list_head pending_work;  // vblank works waiting for their count
    waitq_head work_wait_queue;
};

// Built-in settings: the interrupt goes off this long (milliseconds) after
// the last reference (0: never, negative: at once), and the largest
// uncertainty of an accurate timestamp (0: none is asked for).
extern s32 vblankoffdelay;
extern s32 timestamp_precision_usec;

// A count c has reached target t when c - t is at most 2^23.
inline bool drm_vblank_passed(u64 count, u64 target) { return count - target <= (1u << 23); }

// ---------------------------------------------------------------------------
// Set-up and per-CRTC state.

// Records for num_crtcs CRTCs, with their workers; 0 or -ENOMEM.
[[nodiscard]] int drm_vblank_setup(drm_dev* dev, u32 num_crtcs);
bool drm_dev_has_vblank(const drm_dev* dev);
drm_kms_vblank* drm_crtc_vblank_record(drm_kms_crtc* crtc);
void drm_crtc_vblank_set_timing(drm_kms_crtc* crtc, const drm_kms_mode* mode);
void drm_crtc_vblank_set_hw_counter_mask(drm_kms_crtc* crtc, u32 mask);
waitq_head* drm_crtc_vblank_waiters(drm_kms_crtc* crtc);

// ---------------------------------------------------------------------------
// References: while one is held the interrupt stays on. 0, -EINVAL while
// the CRTC is off or without vblank support, or the driver's error.
[[nodiscard]] int drm_vblank_ref(drm_dev* dev, u32 pipe);
void drm_vblank_unref(drm_dev* dev, u32 pipe);
[[nodiscard]] int drm_crtc_vblank_get(drm_kms_crtc* crtc);
void drm_crtc_vblank_unref(drm_kms_crtc* crtc);

// ---------------------------------------------------------------------------
// Reading.
u64 drm_vblank_read_count(drm_dev* dev, u32 pipe);
u64 drm_crtc_vblank_read_count(drm_kms_crtc* crtc);
u64 drm_vblank_read_count_and_time(drm_dev* dev, u32 pipe, ktime_t* time);
u64 drm_crtc_vblank_read_count_and_time(drm_kms_crtc* crtc, ktime_t* time);
// The count brought up to date from the hardware first.
u64 drm_crtc_vblank_count_now(drm_kms_crtc* crtc);
u32 drm_vblank_read_hw_counter(drm_dev* dev, u32 pipe);
// An accurate time of the last vblank, or false with the current time.
bool drm_vblank_read_timestamp(drm_dev* dev, u32 pipe, ktime_t* time, bool in_irq);
// The count brought up to date, then the interrupt off.
void drm_vblank_irq_off_and_save(drm_dev* dev, u32 pipe);

// ---------------------------------------------------------------------------
// Events.

// Fills the payload from count and time and sends the event.
void drm_vblank_event_complete(drm_dev* dev, drm_kms_vblank_event* e, u64 count, ktime_t time);
// Sends the event now with the current count and time.
void drm_crtc_deliver_vblank_event(drm_kms_crtc* crtc, drm_kms_vblank_event* e);
// Arms the event for the next vblank; the caller holds the event section
// and a vblank reference, which the sending drops.
void drm_crtc_vblank_event_arm_next(drm_kms_crtc* crtc, drm_kms_vblank_event* e);

// ---------------------------------------------------------------------------
// Waiting and modeset transitions.
void drm_vblank_wait_next(drm_dev* dev, u32 pipe);
void drm_crtc_wait_next_vblank(drm_kms_crtc* crtc);
// The pipe goes off: the interrupt off, waiters woken, armed events sent.
void drm_crtc_vblank_off(drm_kms_crtc* crtc);
// Marks the CRTC off without touching the hardware.
void drm_crtc_vblank_reset_state(drm_kms_crtc* crtc);
// The pipe is on again: the count moves on by one.
void drm_crtc_vblank_resume(drm_kms_crtc* crtc);
// The hardware counter restarted: the next update adds the vblanks missed.
void drm_crtc_vblank_resync_missed(drm_kms_crtc* crtc);

// ---------------------------------------------------------------------------
// Interrupt: the driver reports a vblank of the CRTC. False when vblank
// counting is not on for it.
bool drm_crtc_vblank_irq(drm_kms_crtc* crtc);
bool drm_vblank_handle_irq(drm_dev* dev, u32 pipe);

// ---------------------------------------------------------------------------
// Timestamps from the scanout position.

// The position (line, pixel) with the times just before and after reading
// it; false when it could not be read.
using drm_scanout_position_fn = bool (*)(drm_kms_crtc* crtc, bool in_irq, int* vpos, int* hpos, ktime_t* stime,
                                         ktime_t* etime, const drm_kms_mode* mode);
// max_error: in the allowed, out the achieved uncertainty in ns.
bool drm_crtc_vblank_timestamp_from_scanout(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq,
                                            drm_scanout_position_fn get_position);
// The same with the CRTC's own scanout-position helper.
bool drm_crtc_vblank_timestamp_default(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq);

// ---------------------------------------------------------------------------
// Vblank works: a function run on the CRTC's worker thread once the count
// reaches a target.

struct drm_kms_vblank_work {
    kthread_work_item base;
    drm_kms_vblank* vblank;
    u64 count;      // target
    s32 cancelling;  // while above 0 it cannot be scheduled
    list_head node;  // in the pending list; self-linked when not pending
};

using drm_vblank_work_fn = void (*)(kthread_work_item* work);

[[nodiscard]] int drm_vblank_worker_start(drm_kms_vblank* vblank);
void drm_vblank_work_setup(drm_kms_vblank_work* work, drm_kms_crtc* crtc, drm_vblank_work_fn fn);
// 1 pending or queued, 0 nothing done, or the vblank reference's error.
[[nodiscard]] int drm_vblank_work_queue_at(drm_kms_vblank_work* work, u64 count, bool next_on_miss);
bool drm_vblank_work_cancel_wait(drm_kms_vblank_work* work);
void drm_vblank_work_wait_idle(drm_kms_vblank_work* work);
// With the event section held.
void drm_vblank_run_due_works(drm_kms_vblank* vblank);
void drm_vblank_drop_pending_works(drm_kms_vblank* vblank);

// ---------------------------------------------------------------------------
// Client requests.

inline constexpr u32 DRM_VBLANK_ABSOLUTE = 0x0;
inline constexpr u32 DRM_VBLANK_RELATIVE = 0x1;
inline constexpr u32 DRM_VBLANK_HIGH_CRTC_MASK = 0x3e;
inline constexpr u32 DRM_VBLANK_HIGH_CRTC_SHIFT = 1;
inline constexpr u32 DRM_VBLANK_EVENT = 0x04000000;
inline constexpr u32 DRM_VBLANK_FLIP = 0x08000000;
inline constexpr u32 DRM_VBLANK_NEXTONMISS = 0x10000000;
inline constexpr u32 DRM_VBLANK_SECONDARY = 0x20000000;
inline constexpr u32 DRM_VBLANK_SIGNAL = 0x40000000;
inline constexpr u32 DRM_VBLANK_TYPES_MASK = DRM_VBLANK_ABSOLUTE | DRM_VBLANK_RELATIVE;
inline constexpr u32 DRM_VBLANK_FLAGS_MASK =
    DRM_VBLANK_EVENT | DRM_VBLANK_SIGNAL | DRM_VBLANK_SECONDARY | DRM_VBLANK_NEXTONMISS;

struct drm_wait_vblank_request {
    u32 type;
    u32 sequence;
    u32 signal;  // user data of an event
};
struct drm_wait_vblank_reply {
    u32 type;
    u32 sequence;
    u32 tval_sec;
    u32 tval_usec;
};
union drm_wait_vblank_arg {
    drm_wait_vblank_request request;
    drm_wait_vblank_reply reply;
};
VMOD_CHECK_SIZE(drm_wait_vblank_arg, 16);

struct drm_crtc_get_sequence_arg {
    u32 crtc_id;
    u32 active;    // out
    u64 sequence;  // out
    s64 sequence_ns;  // out
};
VMOD_CHECK_OFFSET(drm_crtc_get_sequence_arg, sequence, 8);
VMOD_CHECK_SIZE(drm_crtc_get_sequence_arg, 24);

inline constexpr u32 DRM_CRTC_SEQUENCE_RELATIVE = 0x1;
inline constexpr u32 DRM_CRTC_SEQUENCE_NEXT_ON_MISS = 0x2;

struct drm_crtc_queue_sequence_arg {
    u32 crtc_id;
    u32 flags;
    u64 sequence;  // in and out
    u64 user_data;
};
VMOD_CHECK_OFFSET(drm_crtc_queue_sequence_arg, sequence, 8);
VMOD_CHECK_SIZE(drm_crtc_queue_sequence_arg, 24);

inline constexpr u32 DRM_PRE_MODESET = 1;
inline constexpr u32 DRM_POST_MODESET = 2;

struct drm_modeset_ctl_arg {
    u32 crtc;
    u32 cmd;
};
VMOD_CHECK_SIZE(drm_modeset_ctl_arg, 8);

int drm_ioctl_wait_vblank(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_crtc_get_sequence(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_crtc_queue_sequence(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_modeset_ctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
