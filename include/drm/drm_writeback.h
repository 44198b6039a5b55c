// Writeback connectors: a connector that writes a CRTC's output into a
// framebuffer instead of driving a display.
//
// An update that attaches a framebuffer ("WRITEBACK_FB_ID") carries a
// writeback job in the connector's new state. The commit prepares it, the
// driver's commit moves it to the connector's job queue, and the driver
// completes the oldest queued job when the hardware is done: that signals
// its out-fence and cleans it up on a work queue, since the cleanup may drop
// the last framebuffer reference. A state destroyed with a job still in it
// releases the job.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <vantu/dma-fence.h>
#include <vantu/list.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_kms_blob;
struct drm_kms_connector_state;
struct drm_kms_encoder_helper_ops;
struct drm_kms_framebuffer;

inline constexpr usize DRM_WRITEBACK_TIMELINE_LEN = 32;

struct drm_kms_writeback_connector {
    drm_kms_connector base;      // of type DRM_MODE_CONNECTOR_WRITEBACK
    drm_kms_encoder encoder;     // virtual, only this connector's
    drm_kms_blob* pixel_formats_blob_ptr;
    spinlock job_lock;           // interrupt-off: completion may come from an interrupt
    list_head job_queue;         // jobs handed to the hardware, oldest first
    u64 fence_context;
    spinlock fence_lock;
    u64 fence_seqno;             // the last one given; the first fence gets 1
    char timeline_name[DRM_WRITEBACK_TIMELINE_LEN];  // "CONNECTOR:<id>-<name>"
};

struct drm_kms_writeback_job {
    drm_kms_writeback_connector* connector;
    u8 prepared;             // the driver's prepare step has run
    work_item cleanup_work;  // releases the job after completion
    list_head list_entry;    // in the connector's job queue
    drm_kms_framebuffer* fb;           // reference held, or null
    dma_fence_base* out_fence;         // reference held, or null
    void* priv;                        // the driver's
};

inline drm_kms_writeback_connector* drm_connector_to_writeback(drm_kms_connector* connector)
{
    return container_of(connector, &drm_kms_writeback_connector::base);
}

// Sets the connector up with its own virtual encoder (given enc_helper),
// the format blob (count 32-bit format codes) and the writeback properties,
// which the first writeback connector of the device creates. 0 or the
// error of the step that failed, with what was set up undone.
[[nodiscard]] int drm_writeback_connector_setup(drm_dev* dev, drm_kms_writeback_connector* wb_connector,
                                                const drm_kms_connector_funcs* con_funcs,
                                                const drm_kms_encoder_helper_ops* enc_helper, const u32* formats,
                                                int count);

// Stores fb (null: none) in the state's job, creating the job first; 0 or
// -ENOMEM.
[[nodiscard]] int drm_writeback_attach_fb(drm_kms_connector_state* conn_state, drm_kms_framebuffer* fb);
// The driver's prepare step; its error is returned.
[[nodiscard]] int drm_writeback_job_prepare(drm_kms_writeback_job* job);
// Moves the state's job to the tail of the connector's queue.
void drm_writeback_job_enqueue(drm_kms_writeback_connector* wb_connector, drm_kms_connector_state* conn_state);
// The driver's cleanup (when prepared), then the references and the job.
void drm_writeback_job_release(drm_kms_writeback_job* job);
// The hardware is done with the oldest queued job: its out-fence signals,
// with status as the error when non-zero, and the job is released on the
// long-work queue. Callable from interrupt context.
void drm_writeback_job_complete(drm_kms_writeback_connector* wb_connector, int status);
// A new out-fence on the connector's timeline (one reference), or null.
dma_fence_base* drm_writeback_new_out_fence(drm_kms_writeback_connector* wb_connector);

}  // namespace vmod
