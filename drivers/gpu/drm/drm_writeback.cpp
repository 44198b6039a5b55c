// Writeback connectors: set-up with their properties, and the jobs that
// carry a framebuffer and an out-fence from an update to the hardware.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_property.h>
#include <drm/drm_writeback.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// Sets up writeback connectors and carries each job from a connector state through the connector's
// queue to its completion. drm_writeback_attach_fb creates the job in the state,
// drm_writeback_job_prepare lets the driver ready it, and drm_writeback_job_enqueue moves it to
// the queue. drm_writeback_job_complete then takes the oldest job, signals its out-fence and
// leaves the release to a workqueue. job_lock guards the queue, while fence_lock guards the
// sequence numbers and also serves as the lock of the connector's fences.
constexpr u64 u64_max = ~0ull;

// The last field of a row names the mode_config member that keeps the property, which is how
// set-up tells whether it exists already.
const drm_standard_prop writeback_props[] = {
    {"WRITEBACK_FB_ID", DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC, DRM_MODE_OBJECT_FB, 0, nullptr, 0,
     &mode_config::writeback_fb_id_property},
    {"WRITEBACK_PIXEL_FORMATS", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_ATOMIC | DRM_MODE_PROP_IMMUTABLE, 0, 0, nullptr,
     0, &mode_config::writeback_pixel_formats_property},
    {"WRITEBACK_OUT_FENCE_PTR", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, 0, u64_max, nullptr, 0,
     &mode_config::writeback_out_fence_ptr_property},
};

drm_kms_writeback_connector* fence_connector(dma_fence_base* fence);

const char* writeback_fence_driver_name(dma_fence_base* fence)
{
    return fence_connector(fence)->base.dev->driver->name;
}

const char* writeback_fence_timeline_name(dma_fence_base* fence) { return fence_connector(fence)->timeline_name; }

// There is nothing to switch on: the fence is signalled by drm_writeback_job_complete whether or
// not anyone waits.
bool writeback_fence_enable_signaling(dma_fence_base*) { return true; }

const dma_fence_funcs writeback_fence_ops = {
    .use_64bit_seqno = 0,
    .get_driver_name = writeback_fence_driver_name,
    .get_timeline_name = writeback_fence_timeline_name,
    .enable_signaling = writeback_fence_enable_signaling,
    .signaled = nullptr,
    .wait = nullptr,
    .release = nullptr,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};

// A writeback fence's lock is its connector's fence lock.
drm_kms_writeback_connector* fence_connector(dma_fence_base* fence)
{
    // Stepping from the lock back to the connector holds only for fences made with these ops; for
    // others it would yield a bogus pointer. The connector must also outlive its fences, as their
    // names are read through it.
    BUG_ON(fence->ops != &writeback_fence_ops);
    return container_of(fence->lock, &drm_kms_writeback_connector::fence_lock);
}

const drm_kms_encoder_funcs writeback_encoder_funcs = {
    .reset = nullptr,
    .destroy = drm_encoder_teardown,
    .late_register = nullptr,
    .early_unregister = nullptr,
};

void writeback_cleanup_work_fn(work_item* work)
{
    drm_writeback_job_release(container_of(work, &drm_kms_writeback_job::cleanup_work));
}

}  // namespace

int drm_writeback_connector_setup(drm_dev* dev, drm_kms_writeback_connector* wb_connector,
                                  const drm_kms_connector_funcs* con_funcs,
                                  const drm_kms_encoder_helper_ops* enc_helper, const u32* formats, int count)
{
    mode_config* config = &dev->mode_config;
    drm_kms_connector* connector = &wb_connector->base;
    int ret;

    // Made once per device; after an earlier failure only what is missing.
    for (const drm_standard_prop& row : writeback_props)
        if (!(config->*row.slot) && drm_property_new_table(dev, &row, 1))
            return -ENOMEM;

    // The blob holds the raw format codes, 4 bytes each, so 3 formats take 12 bytes. It is made
    // first and therefore undone last.
    drm_kms_blob* blob = drm_property_blob_new(dev, static_cast<usize>(count) * sizeof(u32), formats);
    if (IS_ERR(blob))
        return static_cast<int>(PTR_ERR(blob));

    wb_connector->encoder.helper_private = enc_helper;
    ret = drm_encoder_setup(dev, &wb_connector->encoder, &writeback_encoder_funcs, DRM_MODE_ENCODER_VIRTUAL,
                            nullptr);
    if (ret)
        goto err_blob;

    connector->interlace_allowed = false;
    ret = drm_connector_setup(dev, connector, con_funcs, DRM_MODE_CONNECTOR_WRITEBACK);
    if (ret)
        goto err_encoder;
    ret = drm_connector_add_possible_encoder(connector, &wb_connector->encoder);
    if (ret)
        goto err_connector;

    list_init(&wb_connector->job_queue);
    spin_lock_setup(&wb_connector->job_lock);
    spin_lock_setup(&wb_connector->fence_lock);
    // One context per connector puts all its fences on a single timeline, ordered by fence_seqno.
    wb_connector->fence_context = dma_fence_alloc_contexts(1);
    wb_connector->fence_seqno = 0;
    str_printf(wb_connector->timeline_name, sizeof(wb_connector->timeline_name), "CONNECTOR:%d-%s",
               connector->base.id, connector->name);

    drm_object_add_property(&connector->base, config->writeback_out_fence_ptr_property, 0);
    drm_object_add_property(&connector->base, config->writeback_fb_id_property, 0);
    drm_object_add_property(&connector->base, config->writeback_pixel_formats_property, blob->base.id);
    // From here the connector keeps the blob reference; the failure paths drop it instead.
    wb_connector->pixel_formats_blob_ptr = blob;
    return 0;

// The labels fall through, undoing the steps in reverse order from the one that failed. Properties
// already made stay with the device for the next attempt.
err_connector:
    drm_connector_teardown(connector);
err_encoder:
    drm_encoder_teardown(&wb_connector->encoder);
err_blob:
    drm_property_blob_unref(blob);
    return ret;
}

int drm_writeback_attach_fb(drm_kms_connector_state* conn_state, drm_kms_framebuffer* fb)
{
    WARN_ON(conn_state->connector->connector_type != DRM_MODE_CONNECTOR_WRITEBACK);
    drm_kms_writeback_job* job = conn_state->wb_job;
    // A state has at most one job, so a second call reuses it and only swaps the framebuffer.
    if (!job) {
        job = static_cast<drm_kms_writeback_job*>(kzalloc(sizeof(*job), ALLOC_KERNEL));
        if (!job)
            return -ENOMEM;
        job->connector = drm_connector_to_writeback(conn_state->connector);
        list_init(&job->list_entry);
        conn_state->wb_job = job;
    }
    // The new reference is taken before the old one is dropped, so attaching the same framebuffer
    // again cannot free it in between. A null fb detaches the old one but keeps the job.
    if (fb)
        drm_framebuffer_ref(fb);
    if (job->fb)
        drm_framebuffer_unref(job->fb);
    job->fb = fb;
    return 0;
}

int drm_writeback_job_prepare(drm_kms_writeback_job* job)
{
    drm_kms_writeback_connector* wb = job->connector;
    const drm_kms_connector_helper_ops* helper = wb->base.helper_private;
    if (helper && helper->prepare_writeback_job) {
        int ret = helper->prepare_writeback_job(wb, job);
        // A failed job stays unprepared, so drm_writeback_job_release will not call the driver's
        // cleanup hook for it. Positive results count as success.
        if (ret < 0)
            return ret;
    }
    job->prepared = 1;
    return 0;
}

// The state must hold a job. Jobs join at the tail and complete from the head, so they have to
// finish in the order they were queued.
void drm_writeback_job_enqueue(drm_kms_writeback_connector* wb_connector, drm_kms_connector_state* conn_state)
{
    drm_kms_writeback_job* job = conn_state->wb_job;
    {
        irq_lock_guard guard(&wb_connector->job_lock);
        list_add_tail(&job->list_entry, &wb_connector->job_queue);
    }
    // The queue owns the job now; clearing the pointer keeps the state from releasing it as well.
    conn_state->wb_job = nullptr;
}

// Frees a job in any stage, prepared or not, but does not unlink it, so it must be off the queue.
// The driver's hook runs first, while the framebuffer is still referenced.
void drm_writeback_job_release(drm_kms_writeback_job* job)
{
    drm_kms_writeback_connector* wb = job->connector;
    const drm_kms_connector_helper_ops* helper = wb->base.helper_private;
    if (job->prepared && helper && helper->cleanup_writeback_job)
        helper->cleanup_writeback_job(wb, job);
    if (job->fb)
        drm_framebuffer_unref(job->fb);
    if (job->out_fence)
        dma_fence_drop(job->out_fence);
    kfree(job);
}

// Completes the job at the head of the queue; status is 0 or a negative errno. The lock covers
// just the unlinking, after which this call alone holds the job.
void drm_writeback_job_complete(drm_kms_writeback_connector* wb_connector, int status)
{
    drm_kms_writeback_job* job = nullptr;
    {
        irq_lock_guard guard(&wb_connector->job_lock);
        if (!list_empty(&wb_connector->job_queue)) {
            job = container_of(wb_connector->job_queue.next, &drm_kms_writeback_job::list_entry);
            list_del(&job->list_entry);
        }
    }
    if (WARN_ON(!job))
        return;

    if (job->out_fence) {
        // The error has to be set before the signal, since waiters may read it as soon as the
        // fence is signalled.
        if (status) {
            WARN_ON(status > 0 || status < -static_cast<int>(max_errno));
            dma_fence_set_error(job->out_fence, status);
        }
        dma_fence_mark_signaled(job->out_fence);
        dma_fence_drop(job->out_fence);
        // Cleared so that drm_writeback_job_release does not drop the same reference again.
        job->out_fence = nullptr;
    }
    // The last framebuffer reference may go with the job: not here.
    work_item_setup(&job->cleanup_work, writeback_cleanup_work_fn);
    queue_work_item(-1, system_long_wq, &job->cleanup_work);
}

// Returns a fence whose reference belongs to the caller, or null on failure. It has to end up in a
// job's out_fence for drm_writeback_job_complete to signal it.
dma_fence_base* drm_writeback_new_out_fence(drm_kms_writeback_connector* wb_connector)
{
    if (WARN_ON(wb_connector->base.connector_type != DRM_MODE_CONNECTOR_WRITEBACK))
        return nullptr;
    auto* fence = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
    if (!fence)
        return nullptr;
    u64 seqno;
    {
        irq_lock_guard guard(&wb_connector->fence_lock);
        // Incremented before use, so the first fence gets 1, and the lock gives concurrent callers
        // different numbers. A failed allocation returns earlier and uses up no number.
        seqno = ++wb_connector->fence_seqno;
    }
    dma_fence_setup(fence, &writeback_fence_ops, &wb_connector->fence_lock, wb_connector->fence_context, seqno);
    return fence;
}

}  // namespace vmod
