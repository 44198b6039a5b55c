// The mode-configuration operations, the CCS format layouts and
// device-wide mode validation.
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// CCS layouts: plane 0 the pixels, the planes after the main planes their
// compression control surfaces.

struct ccs_row {
    // Room for the four fourcc characters and the terminator of the string literal; ccs_info reads
    // only the first four.
    char code[5];
    u8 depth;
    u8 planes;
    // Indexed by plane, like the block sizes below; planes a row leaves out are zero.
    u8 bytes[4];
    u8 block_w[4];
    u8 block_h[4];
    u8 hsub, vsub;
    bool alpha, yuv;
};

// Being constexpr, it lets the tables below be built at compile time from compact rows.
constexpr drm_kms_format_info ccs_info(const ccs_row& r)
{
    // Value-initialised, so a format field that the row has no column for reads as zero.
    drm_kms_format_info f{};
    f.fourcc = drm_fourcc_code(r.code[0], r.code[1], r.code[2], r.code[3]);
    f.depth = r.depth;
    f.plane_count = r.planes;
    for (int i = 0; i < 4; i++) {
        f.block_bytes[i] = r.bytes[i];
        f.block_width[i] = r.block_w[i];
        f.block_height[i] = r.block_h[i];
    }
    f.h_subsample = r.hsub;
    f.v_subsample = r.vsub;
    f.alpha = r.alpha;
    f.yuv = r.yuv;
    return f;
}

// Y and Yf tiling with a CCS of one byte per 8 x 16 pixel block.
constexpr drm_kms_format_info skl_ccs_formats[] = {
    ccs_info({"XR24", 24, 2, {4, 1}, {}, {}, 8, 16, false, false}),
    ccs_info({"XB24", 24, 2, {4, 1}, {}, {}, 8, 16, false, false}),
    ccs_info({"AR24", 32, 2, {4, 1}, {}, {}, 8, 16, true, false}),
    ccs_info({"AB24", 32, 2, {4, 1}, {}, {}, 8, 16, true, false}),
};

// Display version 12 render and media compression.
constexpr drm_kms_format_info gen12_ccs_formats[] = {
    ccs_info({"XR24", 24, 2, {4, 1}, {1, 2}, {1, 1}, 1, 1, false, false}),
    ccs_info({"XB24", 24, 2, {4, 1}, {1, 2}, {1, 1}, 1, 1, false, false}),
    ccs_info({"AR24", 32, 2, {4, 1}, {1, 2}, {1, 1}, 1, 1, true, false}),
    ccs_info({"AB24", 32, 2, {4, 1}, {1, 2}, {1, 1}, 1, 1, true, false}),
    ccs_info({"YUYV", 0, 2, {2, 1}, {1, 2}, {1, 1}, 2, 1, false, true}),
    ccs_info({"YVYU", 0, 2, {2, 1}, {1, 2}, {1, 1}, 2, 1, false, true}),
    ccs_info({"UYVY", 0, 2, {2, 1}, {1, 2}, {1, 1}, 2, 1, false, true}),
    ccs_info({"VYUY", 0, 2, {2, 1}, {1, 2}, {1, 1}, 2, 1, false, true}),
    ccs_info({"XYUV", 0, 2, {4, 1}, {1, 2}, {1, 1}, 1, 1, false, true}),
    ccs_info({"NV12", 0, 4, {1, 2, 1, 1}, {1, 1, 4, 4}, {1, 1, 1, 1}, 2, 2, false, true}),
    ccs_info({"P010", 0, 4, {2, 4, 1, 1}, {1, 1, 2, 2}, {1, 1, 1, 1}, 2, 2, false, true}),
    ccs_info({"P012", 0, 4, {2, 4, 1, 1}, {1, 1, 2, 2}, {1, 1, 1, 1}, 2, 2, false, true}),
    ccs_info({"P016", 0, 4, {2, 4, 1, 1}, {1, 1, 2, 2}, {1, 1, 1, 1}, 2, 2, false, true}),
};

// Render compression with a clear-colour plane (no pixels of its own).
constexpr drm_kms_format_info gen12_ccs_cc_formats[] = {
    ccs_info({"XR24", 24, 3, {4, 1, 0}, {1, 2, 2}, {1, 1, 1}, 1, 1, false, false}),
    ccs_info({"XB24", 24, 3, {4, 1, 0}, {1, 2, 2}, {1, 1, 1}, 1, 1, false, false}),
    ccs_info({"AR24", 32, 3, {4, 1, 0}, {1, 2, 2}, {1, 1, 1}, 1, 1, true, false}),
    ccs_info({"AB24", 32, 3, {4, 1, 0}, {1, 2, 2}, {1, 1, 1}, 1, 1, true, false}),
};

// Borrows one of the static tables above; nothing is owned, and rows is null exactly when count is
// zero.
struct ccs_table {
    const drm_kms_format_info* rows;
    u32 count;
};

// N is deduced from the array, so the count follows when rows are added to a table.
template <u32 N>
constexpr ccs_table ccs_table_of(const drm_kms_format_info (&rows)[N])
{
    return {rows, N};
}

// Chooses the table by modifier alone. A modifier without a CCS table gives a count of zero, so
// the caller's loop does not run and its lookup ends in null.
ccs_table ccs_table_for(u64 modifier)
{
    if (modifier == MOD_Y_TILED_CCS || modifier == MOD_YF_TILED_CCS)
        return ccs_table_of(skl_ccs_formats);
    // Render and media compression share one table, so the YUV rows are found under either
    // modifier.
    if (modifier == MOD_Y_TILED_GEN12_RC_CCS || modifier == MOD_Y_TILED_GEN12_MC_CCS)
        return ccs_table_of(gen12_ccs_formats);
    if (modifier == MOD_Y_TILED_GEN12_RC_CCS_CC)
        return ccs_table_of(gen12_ccs_cc_formats);
    return {nullptr, 0};
}

// Inclusive maxima: the mode check refuses only values greater than these.
struct transcoder_mode_limits {
    int hdisplay;
    int vdisplay;
    int htotal;  // also hsync start and end
    int vtotal;  // also vsync start and end
};

// Tests run from the newest version down and the first match wins, so their order matters.
// Haswell, display version 7, must be caught by the second test to get 8192 x 4096; other version
// 7 devices fall through to 4096 x 4096.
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

// The first failing test decides the status returned, so flags are judged before sizes and sizes
// before blanking.
drm_mode_status intel_mode_config_mode_check(drm_dev* drm, const drm_kms_mode* mode)
{
    const vyra_device* dev = to_vyra_device(drm);

    // Values 0 and 1 both mean that each line is scanned once, so only larger ones are refused.
    if (mode->vscan > 1)
        return MODE_NO_VSCAN;
    if (mode->flags & DRM_MODE_FLAG_HSKEW)
        return MODE_H_ILLEGAL;
    if (mode->flags & (DRM_MODE_FLAG_CSYNC | DRM_MODE_FLAG_PCSYNC | DRM_MODE_FLAG_NCSYNC))
        return MODE_HSYNC;
    if (mode->flags & (DRM_MODE_FLAG_BCAST | DRM_MODE_FLAG_PIXMUX | DRM_MODE_FLAG_CLKDIV2))
        return MODE_BAD;

    // Sync positions are held to the total limits, not the display limits, because they lie in the
    // blanking after the active area. On version 9, vdisplay may reach 4096 while vsync_end may
    // reach 8192.
    const transcoder_mode_limits lim = transcoder_limits(dev);
    if (mode->hdisplay > lim.hdisplay || mode->hsync_start > lim.htotal || mode->hsync_end > lim.htotal ||
        mode->htotal > lim.htotal)
        return MODE_H_ILLEGAL;
    if (mode->vdisplay > lim.vdisplay || mode->vsync_start > lim.vtotal || mode->vsync_end > lim.vtotal ||
        mode->vtotal > lim.vtotal)
        return MODE_V_ILLEGAL;

    // For 1920x1080 with totals of 2200 and 1125 this gives 280 and 45, which pass on all
    // versions. A total smaller than the active size gives a negative number, which fails the
    // minimum tests below, so it needs no test of its own.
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
        // The vertical minimum is lower here: a vblank of 4 lines passes before version 5 and is
        // refused from version 5 on.
        if (vblank < 3)
            return MODE_V_ILLEGAL;
    }
    return MODE_OK;
}

void intel_output_poll_changed(drm_dev*) {}

// Only the modifier of plane 0 is looked at. Null means that there is no CCS layout for the pair,
// for example NV12 with MOD_Y_TILED_CCS. A result points into a static table and must not be
// freed.
const drm_kms_format_info* intel_fb_format_info(const drm_kms_fb_cmd* cmd)
{
    ccs_table t = ccs_table_for(cmd->modifier[0]);
    for (u32 i = 0; i < t.count; i++)
        if (t.rows[i].fourcc == cmd->pixel_format)
            return &t.rows[i];
    return nullptr;
}

// The initialisers are positional, so their order must follow the members of drm_kms_config_funcs.
// The extern declaration in the header gives this const object external linkage; without it the
// table would be private to this source file.
const drm_kms_config_funcs intel_mode_config_funcs = {
    intel_fb_create_from_request,
    intel_fb_format_info,
    intel_output_poll_changed,
    intel_mode_config_mode_check,
    intel_modeset_atomic_check,
    intel_modeset_atomic_commit,
    display_atomic_state_alloc,
    display_atomic_state_clear,
    display_atomic_state_free,
};

}  // namespace vmod
