// Device-wide mode validation.
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

struct transcoder_mode_limits {
    int hdisplay;
    int vdisplay;
    int htotal;  // also hsync start and end
    int vtotal;  // also vsync start and end
};

transcoder_mode_limits transcoder_limits(const vyra_device* dev)
{
    u32 ver = DISPLAY_VER(dev);
    if (ver >= 11)
        return {16384, 8192, 16384, 8192};
    if (ver >= 9 || IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
        return {8192, 4096, 8192, 8192};
    if (ver >= 3)
        return {4096, 4096, 8192, 8192};
    return {2048, 2048, 4096, 4096};
}

}  // namespace

drm_mode_status intel_mode_config_mode_check(drm_dev* drm, const drm_kms_mode* mode)
{
    const vyra_device* dev = to_vyra_device(drm);

    if (mode->vscan > 1)
        return MODE_NO_VSCAN;
    if (mode->flags & DRM_MODE_FLAG_HSKEW)
        return MODE_H_ILLEGAL;
    if (mode->flags & (DRM_MODE_FLAG_CSYNC | DRM_MODE_FLAG_PCSYNC | DRM_MODE_FLAG_NCSYNC))
        return MODE_HSYNC;
    if (mode->flags & (DRM_MODE_FLAG_BCAST | DRM_MODE_FLAG_PIXMUX | DRM_MODE_FLAG_CLKDIV2))
        return MODE_BAD;

    const transcoder_mode_limits lim = transcoder_limits(dev);
    if (mode->hdisplay > lim.hdisplay || mode->hsync_start > lim.htotal || mode->hsync_end > lim.htotal ||
        mode->htotal > lim.htotal)
        return MODE_H_ILLEGAL;
    if (mode->vdisplay > lim.vdisplay || mode->vsync_start > lim.vtotal || mode->vsync_end > lim.vtotal ||
        mode->vtotal > lim.vtotal)
        return MODE_V_ILLEGAL;

    const int hblank = mode->htotal - mode->hdisplay;
    const int vblank = mode->vtotal - mode->vdisplay;
    if (DISPLAY_VER(dev) >= 5) {
        if (mode->hdisplay < 64 || hblank < 32)
            return MODE_H_ILLEGAL;
        if (vblank < 5)
            return MODE_V_ILLEGAL;
    } else {
        if (hblank < 32)
            return MODE_H_ILLEGAL;
        if (vblank < 3)
            return MODE_V_ILLEGAL;
    }
    return MODE_OK;
}

void intel_output_poll_changed(drm_dev*) {}

}  // namespace vmod
