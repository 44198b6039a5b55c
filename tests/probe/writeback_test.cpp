// Writeback connectors of a test driver: set-up with the shared properties
// and the format blob, out-fences on the connector's timeline, and a job's
// way from a connector state through the queue to completion and cleanup.
#include "probe_support.h"

#include <drm/drm_atomic.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_helper.h>
#include <drm/drm_property.h>
#include <drm/drm_writeback.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <algorithm>
#include <cstring>

using namespace vmod;

namespace {

// The hooks below append here in call order and the tests compare the whole list, so an extra,
// missing or reordered call shows. Its address also serves as the driver data that prepare leaves
// in a job.
std::vector<std::string> wb_trace;
// What the prepare hook returns next. A test sets an error here to fail one call and must put 0
// back before a call that is to succeed.
int wb_prepare_result;

void wb_connector_destroy(drm_kms_connector* connector)
{
    // The teardown still works on the connector, which is embedded in the object the next line
    // frees, so the two steps cannot change places.
    drm_connector_teardown(connector);
    delete drm_connector_to_writeback(connector);
}

const drm_kms_connector_funcs wb_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = wb_connector_destroy;
    return f;
}();

const drm_kms_connector_helper_ops wb_helper = [] {
    drm_kms_connector_helper_ops h{};
    // The trace entry and the driver data are written before the result is returned, so a prepare
    // that fails leaves a "prepare" in the trace as well.
    h.prepare_writeback_job = [](drm_kms_writeback_connector*, drm_kms_writeback_job* job) {
        wb_trace.push_back("prepare");
        job->priv = &wb_trace;
        return wb_prepare_result;
    };
    h.cleanup_writeback_job = [](drm_kms_writeback_connector*, drm_kms_writeback_job* job) {
        // Cleanup must get the same job that prepare marked. If the marker is lost on the way, the
        // other string makes the trace comparison fail.
        wb_trace.push_back(job->priv == &wb_trace ? "cleanup" : "cleanup without driver data");
    };
    return h;
}();

// Has no hooks; the tests only compare its address with the encoder's helper_private to see that
// set-up installed it.
const drm_kms_encoder_helper_ops wb_encoder_helper{};

// The order matters: the format blob is compared with this array byte for byte. The count of 3 in
// wb_new has to follow its size.
const u32 wb_formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_RGB565};

drm_kms_writeback_connector* wb_new(drm_dev* dev)
{
    auto* wb = new drm_kms_writeback_connector{};
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a pointer.
    EXPECT_EQ(drm_writeback_connector_setup(dev, wb, &wb_connector_funcs, &wb_encoder_helper, wb_formats, 3), 0);
    // Set-up takes the encoder's helper table but not the connector's, so that one is put in here.
    // It carries the prepare and cleanup hooks the job tests rely on.
    wb->base.helper_private = &wb_helper;
    return wb;
}

void wb_fb_destroy(drm_kms_framebuffer* fb)
{
    // Runs when the last reference goes. The entry lets a test count destroyed framebuffers; kfree
    // matches the kzalloc in wb_fb.
    wb_trace.push_back("fb gone");
    drm_framebuffer_unlink(fb);
    kfree(fb);
}
const drm_kms_framebuffer_funcs wb_fb_funcs = {wb_fb_destroy, nullptr, nullptr};

// A framebuffer without memory behind it: writeback only passes it on.
drm_kms_framebuffer* wb_fb(drm_dev* dev)
{
    drm_kms_fb_cmd cmd{};
    cmd.width = 640;
    cmd.height = 480;
    cmd.pixel_format = DRM_FORMAT_XRGB8888;
    // 640 pixels of 4 bytes each, 2560 bytes a line, which fits the 32-bit format above.
    cmd.pitches[0] = 640 * 4;
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(drm_kms_framebuffer), ALLOC_KERNEL));
    drm_framebuffer_fill_from_request(dev, fb, &cmd);
    // After set-up the framebuffer has one reference, and it belongs to the caller: a test sees a
    // count of 2 once a job holds it too, and has to drop its own at the end.
    EXPECT_EQ(drm_framebuffer_setup(dev, fb, &wb_fb_funcs), 0);
    return fb;
}

drm_kms_connector_state* wb_state(drm_kms_writeback_connector* wb)
{
    // Zeroed memory means that wb_job starts as null, so the first attach has to make the job. The
    // caller frees the state with a plain kfree, which releases no job; a job must be queued or
    // released before that.
    auto* state = static_cast<drm_kms_connector_state*>(kzalloc(sizeof(drm_kms_connector_state), ALLOC_KERNEL));
    state->connector = &wb->base;
    return state;
}

std::vector<std::string> wb_property_names(const drm_kms_object* obj)
{
    std::vector<std::string> names;
    // The null check sits in the loop condition, so an object without a property list gives an
    // empty vector. The names keep the order in which the object lists them.
    for (s32 i = 0; obj->properties && i < obj->properties->count; i++)
        names.push_back(obj->properties->properties[i]->name);
    return names;
}

}  // namespace

class WritebackTest : public ProbeTest {
protected:
    void SetUp() override
    {
        // The trace and the prepare result are globals that outlive a test, so each test starts by
        // resetting them after the base fixture is up.
        ProbeTest::SetUp();
        wb_trace.clear();
        wb_prepare_result = 0;
    }
};

// The first writeback connector makes the three properties, the next one
// shares them; each has its own encoder, format blob and timeline.
TEST_F(WritebackTest, SetupAttachesSharedPropertiesAndFormats)
{
    run_probe([&](drm_dev* dev) {
        drm_kms_writeback_connector* wb1 = wb_new(dev);
        mode_config* config = &dev->mode_config;
        // Saved before the second connector exists; comparing the pointer afterwards shows that
        // the property was reused and not made anew.
        drm_kms_property* fb_id = config->writeback_fb_id_property;
        ASSERT_NE(fb_id, nullptr);
        drm_kms_writeback_connector* wb2 = wb_new(dev);
        EXPECT_EQ(config->writeback_fb_id_property, fb_id);

        EXPECT_STREQ(wb1->base.name, "Writeback-1");
        EXPECT_EQ(wb1->base.connector_type, DRM_MODE_CONNECTOR_WRITEBACK);
        EXPECT_FALSE(wb1->base.interlace_allowed);
        EXPECT_EQ(wb1->encoder.encoder_type, DRM_MODE_ENCODER_VIRTUAL);
        EXPECT_EQ(wb1->encoder.helper_private, &wb_encoder_helper);
        // The mask equals the bit of the connector's own encoder, so neither connector can be
        // driven by the other's.
        EXPECT_EQ(wb1->base.possible_encoders, drm_encoder_mask(&wb1->encoder));
        EXPECT_EQ(wb2->base.possible_encoders, drm_encoder_mask(&wb2->encoder));
        EXPECT_EQ(std::string(wb1->timeline_name), "CONNECTOR:" + std::to_string(wb1->base.base.id) + "-Writeback-1");
        EXPECT_NE(wb1->fence_context, wb2->fence_context);

        std::vector<std::string> names = wb_property_names(&wb1->base.base);
        // Has to stop the test when it fails, since names.end() - 3 below is only valid with three
        // names or more.
        ASSERT_GE(names.size(), 3u);
        // Only the last three are compared, in order, so that properties attached ahead of them do
        // not matter.
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"WRITEBACK_OUT_FENCE_PTR", "WRITEBACK_FB_ID", "WRITEBACK_PIXEL_FORMATS"}));
        EXPECT_EQ(fb_id->flags, DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC);
        EXPECT_EQ(config->writeback_pixel_formats_property->flags,
                  DRM_MODE_PROP_BLOB | DRM_MODE_PROP_ATOMIC | DRM_MODE_PROP_IMMUTABLE);
        // The upper end of the property's range: the value carries a 64-bit pointer, so no u64 may
        // be refused.
        EXPECT_EQ(config->writeback_out_fence_ptr_property->values[1], ~0ull);

        // The property's value is only the blob's id. The lookup turns it into the blob and takes
        // a reference, which the unref at the end gives back.
        u64 blob_id = 0;
        ASSERT_EQ(drm_object_fetch_property_value(&wb1->base.base, config->writeback_pixel_formats_property, &blob_id),
                  0);
        drm_kms_blob* blob = drm_property_blob_lookup(dev, static_cast<u32>(blob_id));
        ASSERT_NE(blob, nullptr);
        ASSERT_EQ(blob->length, sizeof(wb_formats));
        EXPECT_EQ(std::memcmp(blob->data, wb_formats, sizeof(wb_formats)), 0);
        drm_property_blob_unref(blob);
    });
}

// Out-fences count from 1 on the connector's timeline and name it.
TEST_F(WritebackTest, OutFencesNumberFromOne)
{
    run_probe([&](drm_dev* dev) {
        drm_kms_writeback_connector* wb = wb_new(dev);
        dma_fence_base* first = drm_writeback_new_out_fence(wb);
        dma_fence_base* second = drm_writeback_new_out_fence(wb);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->seqno, 1u);
        EXPECT_EQ(second->seqno, 2u);
        EXPECT_EQ(first->context, wb->fence_context);
        EXPECT_STREQ(first->ops->get_timeline_name(first), wb->timeline_name);
        EXPECT_STREQ(first->ops->get_driver_name(first), dev->driver->name);
        EXPECT_TRUE(first->ops->enable_signaling(first));
        // Each new fence comes with one reference for its caller; these two never go into a job,
        // so the test drops them itself.
        dma_fence_drop(first);
        dma_fence_drop(second);

        // Not on another kind of connector.
        probe_conn* dp = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort);
        // This connector is embedded in a probe_conn, so the converted pointer does not lead to a
        // real writeback connector. The call has to refuse it with null and hand out no fence.
        EXPECT_EQ(drm_writeback_new_out_fence(drm_connector_to_writeback(&dp->base)), nullptr);
    });
}

// A job from attach to completion: the state holds the newest framebuffer
// only; prepare runs the driver's step; the queue hands jobs back oldest
// first; completion signals the fence (with the status as its error) and
// cleans up on a work queue, dropping the framebuffer.
TEST_F(WritebackTest, JobTravelsFromStateToCompletion)
{
    run_probe([&](drm_dev* dev) {
        drm_kms_writeback_connector* wb = wb_new(dev);
        drm_kms_framebuffer* old_fb = wb_fb(dev);
        drm_kms_framebuffer* fb = wb_fb(dev);

        drm_kms_connector_state* state = wb_state(wb);
        ASSERT_EQ(drm_writeback_attach_fb(state, old_fb), 0);
        drm_kms_writeback_job* job = state->wb_job;
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->connector, wb);
        // One reference is the test's, the other the job's.
        EXPECT_EQ(drm_framebuffer_refcount(old_fb), 2u);
        ASSERT_EQ(drm_writeback_attach_fb(state, fb), 0);
        EXPECT_EQ(state->wb_job, job) << "one job per state";
        // The second attach keeps the job and swaps its framebuffer: the old one falls back to the
        // test's reference, the new one rises to 2.
        EXPECT_EQ(drm_framebuffer_refcount(old_fb), 1u);
        EXPECT_EQ(drm_framebuffer_refcount(fb), 2u);
        job->out_fence = drm_writeback_new_out_fence(wb);
        // A reference of the test's own, because the job's goes away with the job and the fence is
        // still read after that.
        dma_fence_base* fence = dma_fence_take(job->out_fence);

        // A failed prepare leaves the job unprepared but usable, so the same job is prepared again
        // below.
        wb_prepare_result = -ENOMEM;
        EXPECT_EQ(drm_writeback_job_prepare(job), -ENOMEM);
        EXPECT_FALSE(job->prepared);
        wb_prepare_result = 0;
        EXPECT_EQ(drm_writeback_job_prepare(job), 0);
        EXPECT_TRUE(job->prepared);

        // The queue takes the job over and empties the state's pointer, which leaves the state
        // free to carry a second job.
        drm_writeback_job_enqueue(wb, state);
        EXPECT_EQ(state->wb_job, nullptr);

        // A second job, without framebuffer, behind the first.
        ASSERT_EQ(drm_writeback_attach_fb(state, nullptr), 0);
        // Taken now, since queueing clears state->wb_job again. This job is never prepared, which
        // matters for the cleanup check below.
        drm_kms_writeback_job* second = state->wb_job;
        second->out_fence = drm_writeback_new_out_fence(wb);
        dma_fence_base* second_fence = dma_fence_take(second->out_fence);
        drm_writeback_job_enqueue(wb, state);

        drm_writeback_job_complete(wb, 0);
        EXPECT_TRUE(dma_fence_test_signaled(fence));
        EXPECT_EQ(fence->error, 0);
        EXPECT_FALSE(dma_fence_test_signaled(second_fence)) << "oldest first";
        // The fence signals within the completion call, but cleanup runs on this work queue.
        // Without the wait, the trace and the reference count could be read too early.
        workqueue_wait_idle(system_long_wq);
        // Two prepares, the failed and the good one, and a single cleanup.
        EXPECT_EQ(wb_trace, (std::vector<std::string>{"prepare", "prepare", "cleanup"}));
        EXPECT_EQ(drm_framebuffer_refcount(fb), 1u) << "the job's reference went with it";

        drm_writeback_job_complete(wb, -EIO);
        EXPECT_TRUE(dma_fence_test_signaled(second_fence));
        EXPECT_EQ(second_fence->error, -EIO);
        workqueue_wait_idle(system_long_wq);
        EXPECT_EQ(wb_trace.size(), 3u) << "an unprepared job has no driver cleanup";

        // Nothing left to complete.
        drm_writeback_job_complete(wb, 0);
        // Completing with an empty queue must not crash, and it leaves a message that names the
        // writeback source on the debug board.
        EXPECT_TRUE(board_has("drivers/gpu/drm/drm_writeback"));

        dma_fence_drop(fence);
        dma_fence_drop(second_fence);
        // Both jobs have left the state through the queue, so nothing hangs on it any more.
        kfree(state);
        drm_framebuffer_unref(old_fb);
        drm_framebuffer_unref(fb);
        // The unrefs above drop the last references, so the destroy hook has run once for each
        // framebuffer.
        EXPECT_EQ(std::count(wb_trace.begin(), wb_trace.end(), "fb gone"), 2);
    });
}

// Releasing a job that never reached the hardware drops what it holds.
TEST_F(WritebackTest, ReleasedJobDropsItsReferences)
{
    run_probe([&](drm_dev* dev) {
        drm_kms_writeback_connector* wb = wb_new(dev);
        drm_kms_framebuffer* fb = wb_fb(dev);
        drm_kms_connector_state* state = wb_state(wb);
        ASSERT_EQ(drm_writeback_attach_fb(state, fb), 0);
        state->wb_job->out_fence = drm_writeback_new_out_fence(wb);
        dma_fence_base* fence = dma_fence_take(state->wb_job->out_fence);
        ASSERT_EQ(drm_writeback_job_prepare(state->wb_job), 0);

        // Here cleanup runs within the call itself, unlike after a completion, so the trace is
        // checked without waiting for a work queue.
        drm_writeback_job_release(state->wb_job);
        // The job is gone, and the state must not keep a pointer to it.
        state->wb_job = nullptr;
        EXPECT_EQ(wb_trace, (std::vector<std::string>{"prepare", "cleanup"}));
        EXPECT_EQ(drm_framebuffer_refcount(fb), 1u);
        // Only the reference taken above is left, so the release dropped the job's own.
        EXPECT_EQ(refcount_get_value(&fence->refcount), 1u);
        dma_fence_drop(fence);
        drm_framebuffer_unref(fb);
        kfree(state);
    });
}

// A set-up that fails leaves no encoder or connector behind.
TEST_F(WritebackTest, SetupWithoutFormatsFailsCleanly)
{
    run_probe([&](drm_dev* dev) {
        auto* wb = new drm_kms_writeback_connector{};
        // The format array is valid and only its count is 0, so the count alone brings the error.
        EXPECT_EQ(drm_writeback_connector_setup(dev, wb, &wb_connector_funcs, &wb_encoder_helper, wb_formats, 0),
                  -EINVAL);
        EXPECT_EQ(dev->mode_config.num_connector, 0);
        EXPECT_EQ(dev->mode_config.num_encoder, 0);
        // The failed set-up left no connector on the device, so the destroy hook will not run for
        // it and the memory is still the test's to free.
        delete wb;
        // The properties stay for the next writeback connector.
        EXPECT_NE(dev->mode_config.writeback_out_fence_ptr_property, nullptr);
    });
}
