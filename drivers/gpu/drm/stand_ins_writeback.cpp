// Temporary stand-ins for writeback connectors until they are built: job
// preparation as the commit helpers call it.
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_writeback.h>

namespace vmod {

int drm_writeback_job_prepare(drm_kms_writeback_job* job)
{
    const drm_kms_connector_helper_ops* funcs = job->connector->base.helper_private;
    if (funcs && funcs->prepare_writeback_job) {
        int ret = funcs->prepare_writeback_job(job->connector, job);
        if (ret < 0)
            return ret;
    }
    job->prepared = 1;
    return 0;
}

// No job is made yet, so none reaches a state's teardown.
void drm_writeback_job_release(drm_kms_writeback_job*) {}

}  // namespace vmod
