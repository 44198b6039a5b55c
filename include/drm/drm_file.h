// Clients of a DRM device: the file record with its authentication, master,
// tables and event queue; the events that vblank and flip completions
// deliver to a client and that it reads; magic authentication and the
// master rules.
//
// The event lists, the event space and pending events' file pointers change
// only inside interrupt-off sections, so completions delivered from
// interrupts cannot race a reader; reads also serialise on event_read_lock.
#pragma once

#include <drm/drm_prime.h>
#include <vantu/completion.h>
#include <vantu/idr.h>
#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct drm_file_ops;
struct drm_dev;
struct drm_master_state;
struct drm_minor;
struct zuv_file;
struct zuv_inode;
struct zuv_poll_table;
struct zuv_task;

// The byte budget of a file's reserved and queued events.
inline constexpr s32 drm_event_budget = 4096;

// What a read wakes for: readable.
inline constexpr u32 drm_poll_readable = 0x41;

struct drm_file_priv {
    u8 authenticated;
    // Client capabilities.
    u8 stereo_allowed;
    u8 universal_planes;
    u8 atomic;
    u8 aspect_ratio_allowed;
    u8 writeback_connectors;
    u8 was_master;  // its master has been the device's current master
    u8 is_master;   // it created its own master
    drm_master_state* master;  // with a reference, or null
    zuv_task* pid;
    u32 magic;        // authentication token, 0: none yet
    list_head lhead;  // in the device's client-file list
    drm_minor* minor;
    idr_map object_idr;   // GEM handles, from 1
    idr_map syncobj_idr;  // sync objects
    zuv_file* filp;       // the runtime file, when there is one
    void* driver_priv;
    list_head fbs;
    mutex fbs_lock;
    list_head blobs;
    waitq_head event_wait;
    list_head pending_event_list;  // reserved, not delivered
    list_head event_list;          // delivered, not read
    s32 event_space;
    mutex event_read_lock;
    drm_prime_file_state prime;
};

// The start of every event payload. length is what a read delivers for the
// event, header included.
struct drm_event_header {
    u32 type;
    u32 length;
};
VMOD_CHECK_SIZE(drm_event_header, 8);

// An event reserved for delivery: allocated by its user, freed here.
struct drm_pending_evt {
    vmod::completion* done;  // completed at delivery, or null
    void (*completion_release)(vmod::completion* c);
    drm_event_header* event;
    dma_fence_base* fence;  // signalled at delivery; a reference held
    drm_file_priv* file;    // null once the file is gone
    list_head link;         // in the file's event list
    list_head pending_link; // in the file's pending list
};

// ---------------------------------------------------------------------------
// File life.

// The core's file operations: event read and poll, open and release.
extern const drm_file_ops drm_core_file_ops;

// A new file of the minor: authenticated, without a master; the driver's
// open hook has run. An error pointer when that or memory fails.
drm_file_priv* drm_file_alloc(drm_minor* minor);
// Null passes.
void drm_file_destroy(drm_file_priv* file);
void drm_file_close_and_destroy(drm_file_priv* file);

// The open and release of the device's file operations.
int drm_open_file(zuv_inode* inode, zuv_file* filp);
int drm_release_file(zuv_inode* inode, zuv_file* filp);
int drm_release_file_locked(zuv_inode* inode, zuv_file* filp);
void drm_dev_run_lastclose(drm_dev* dev);

// No anonymous file can be made here: the runtime's error pointer.
zuv_file* drm_file_open_anon(drm_minor* minor, u32 flags);

// ---------------------------------------------------------------------------
// Events.

// -ENOMEM when the file's budget cannot hold the payload; else the event
// is pending on the file. The locked form runs inside the event section.
[[nodiscard]] int drm_event_reserve_locked(drm_dev* dev, drm_file_priv* file, drm_pending_evt* p,
                                           drm_event_header* e);
[[nodiscard]] int drm_event_reserve(drm_dev* dev, drm_file_priv* file, drm_pending_evt* p, drm_event_header* e);
// Gives the budget back and frees the event.
void drm_event_cancel_and_free(drm_dev* dev, drm_pending_evt* p);
// Completes and signals the event, then queues it for reading (or frees it
// when its file is gone). The first two run inside the event section; a
// time stamp of 0 means now.
void drm_event_deliver_at(drm_dev* dev, drm_pending_evt* p, ktime_t timestamp);
void drm_event_deliver_locked(drm_dev* dev, drm_pending_evt* p);
void drm_event_deliver(drm_dev* dev, drm_pending_evt* p);

// Whole events into the user's buffer: the byte count, -EAGAIN for a
// non-blocking file with nothing queued, an interruption's code, or -EFAULT
// when nothing could be copied.
s32 drm_event_read(zuv_file* filp, char* user_buf, usize count, s64* offset);
u32 drm_event_poll(zuv_file* filp, zuv_poll_table* table);

}  // namespace vmod
