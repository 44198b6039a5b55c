// Selection of the display hooks at load: the areas' own selectors in
// their order, then the pipe readout, enable and disable routines of the
// platform family, the commit enables and the boot plane readout.
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"

#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

// The pipe routines of a platform family.
struct pipe_hooks_row {
    bool (*matches)(const vyra_device* dev);
    bool (*read_pipe_config)(intel_crtc* crtc, crtc_state* out);
    void (*pipe_enable_sequence)(display_atomic_state* state, intel_crtc* crtc);
    void (*pipe_disable_sequence)(display_atomic_state* state, intel_crtc* crtc);
};

bool hooks_ddi_family(const vyra_device* dev) { return DISPLAY_VER(dev) >= 9 || INTEL_INFO(dev)->display.has_ddi; }
bool hooks_pch_family(const vyra_device* dev) { return dev->pch_type != PCH_NONE; }
bool hooks_vlv_family(const vyra_device* dev) { return IS_VLV_OR_CHV(dev); }
bool hooks_any_family(const vyra_device*) { return true; }

// First matching row wins: a DDI display with a PCH is a DDI display.
constexpr pipe_hooks_row pipe_hook_rows[] = {
    {hooks_ddi_family, hsw_pipe_config_read, hsw_crtc_enable_hook, hsw_crtc_disable_hook},
    {hooks_pch_family, ilk_pipe_config_read, ilk_crtc_enable_hook, ilk_crtc_disable_hook},
    {hooks_vlv_family, i9xx_pipe_config_read, vlv_crtc_enable_hook, i9xx_crtc_disable_hook},
    {hooks_any_family, i9xx_pipe_config_read, i9xx_crtc_enable_hook, i9xx_crtc_disable_hook},
};

}  // namespace

void intel_display_hooks_select(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_display_hook_table* hooks = &dev->display;

    intel_cdclk_select_hooks(dev);
    intel_audio_select_codec_hooks(dev);
    intel_dpll_select_compute_hook(dev);

    for (const pipe_hooks_row& row : pipe_hook_rows) {
        if (!row.matches(dev))
            continue;
        hooks->read_pipe_config = row.read_pipe_config;
        hooks->pipe_enable_sequence = row.pipe_enable_sequence;
        hooks->pipe_disable_sequence = row.pipe_disable_sequence;
        break;
    }

    intel_fdi_init_hook(dev);

    if (DISPLAY_VER(dev) >= 9) {
        hooks->commit_pipe_enables = skl_commit_enables_ordered;
        hooks->read_boot_plane_config = skl_read_initial_plane_config;
    } else {
        hooks->commit_pipe_enables = intel_commit_enables_plain;
        hooks->read_boot_plane_config = i9xx_read_initial_plane_config;
    }
}

}  // namespace vmod
