// Writeback connectors: a connector that writes a CRTC's output into a
// framebuffer. Each update that carries a framebuffer becomes a job that
// goes from the connector state to the connector's job queue.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <vantu/list.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct dma_fence_base;
struct drm_kms_blob;
struct drm_kms_framebuffer;

struct drm_kms_writeback_connector {
    drm_kms_connector base;  // of type DRM_MODE_CONNECTOR_WRITEBACK
    drm_kms_encoder encoder;
    drm_kms_blob* pixel_formats_blob;
    list_head job_queue;  // handed to the hardware, oldest first
    spinlock job_lock;
    u64 fence_context;
    spinlock fence_lock;
    u64 fence_seqno;
    char timeline_name[32];
};

struct drm_kms_writeback_job {
    drm_kms_writeback_connector* connector;
    u8 prepared;
    work_item cleanup_work;
    list_head list_entry;  // in the connector's job queue
    drm_kms_framebuffer* fb;  // with a reference
    dma_fence_base* out_fence;  // with a reference
    void* priv;
};

// The connector's prepare-job hook, then the job is marked prepared: 0 or
// the hook's error.
[[nodiscard]] int drm_writeback_job_prepare(drm_kms_writeback_job* job);

// Cleans up, drops the framebuffer and out-fence and frees the job.
void drm_writeback_job_release(drm_kms_writeback_job* job);

}  // namespace vmod
