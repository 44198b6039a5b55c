// Framebuffers from requests: a client's ADDFB2 through the mode-setting
// core, and in-kernel creators with an object of their own.
#include "drivers/gpu/drm/vyra/display/intel_fb.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

drm_kms_framebuffer* intel_display_fb_create(drm_vyra_gem_object* obj, drm_kms_fb_cmd* cmd)
{
    auto* ifb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!ifb)
        return ERR_PTR<drm_kms_framebuffer>(-ENOMEM);
    if (int err = intel_display_fb_init(ifb, obj, cmd)) {
        kfree(ifb);
        return ERR_PTR<drm_kms_framebuffer>(err);
    }
    return &ifb->base;
}

drm_kms_framebuffer* intel_fb_create_from_request(drm_dev* drm, drm_file_priv* file, const drm_kms_fb_cmd* cmd)
{
    vyra_device* dev = to_vyra_device(drm);
    // The checks may fill in a modifier: they work on a copy.
    drm_kms_fb_cmd request = *cmd;

    drm_gem_obj* gem = drm_gem_handle_to_object(file, request.handles[0]);
    if (!gem)
        return ERR_PTR<drm_kms_framebuffer>(-ENOENT);
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);

    if ((INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM)) &&
        !vyra_gem_object_can_migrate(obj, INTEL_REGION_LMEM)) {
        vyra_gem_object_put(obj);
        return ERR_PTR<drm_kms_framebuffer>(-EREMOTE);
    }

    drm_kms_framebuffer* fb = intel_display_fb_create(obj, &request);
    vyra_gem_object_put(obj);
    return fb;
}

}  // namespace vmod
