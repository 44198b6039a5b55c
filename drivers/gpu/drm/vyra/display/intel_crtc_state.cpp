// CRTC state helpers and comparison primitives.
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/hdmi.h>
#include <vantu/math64.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

#include <stdarg.h>

namespace vmod {

namespace {

// Fills, derives and compares CRTC states. For a commit, the requested uapi part is copied into
// the hw part, and a bigjoiner slave takes over most of its master's record. At readout the
// platform's hook fills the state and crtc_state_derive_from_readout works out the remaining modes
// and the pixel rate. The matching helpers compare clocks and link ratios, exactly or with a
// tolerance, and the report functions print differences as debug output for a fastset and as
// errors otherwise. The bits here are the change flags a slave takes from its master.
constexpr u8 modeset_change_bits = DRM_CRTC_MODE_CHANGED | DRM_CRTC_ACTIVE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED;

// The slave's state carries the bigjoiner flag as well, so that flag alone does not tell the two
// apart.
bool bigjoiner_master(const crtc_state* cs) { return cs->bigjoiner && !cs->bigjoiner_slave; }

// The horizontal CRTC timings of a mode.
u16* mode_horizontal_timings(drm_kms_mode* mode, usize index)
{
    // The array is local, but the pointer returned leads into the caller's mode and may be written
    // through. The index must be below mode_horizontal_timing_count, which has to match the number
    // of entries here.
    u16* fields[] = {&mode->crtc_hdisplay,    &mode->crtc_hblank_start, &mode->crtc_hblank_end,
                     &mode->crtc_hsync_start, &mode->crtc_hsync_end,    &mode->crtc_htotal};
    return fields[index];
}
constexpr usize mode_horizontal_timing_count = 6;

}  // namespace

void crtc_state_colour_blobs_from_uapi(display_atomic_state* state, crtc_state* cs)
{
    const crtc_state* from = cs;
    // A slave shows half of its master's picture, so its colour blobs come from the master's new
    // state. If the master is not part of this commit, the slave keeps the blobs it has.
    if (cs->bigjoiner_slave) {
        from = intel_atomic_new_crtc_state(state, cs->bigjoiner_linked_crtc);
        if (!from)
            return;
    }
    intel_crtc_state_take_uapi_blobs(cs, from);
}

void crtc_state_hw_from_uapi(display_atomic_state* state, crtc_state* cs)
{
    cs->hw.enable = cs->uapi.enable;
    cs->hw.active = cs->uapi.active;
    drm_mode_copy_keep_head(&cs->hw.mode, &cs->uapi.mode);
    drm_mode_copy_keep_head(&cs->hw.adjusted_mode, &cs->uapi.adjusted_mode);
    cs->hw.scaling_filter = cs->uapi.scaling_filter_value;
    crtc_state_colour_blobs_from_uapi(state, cs);
}

int crtc_state_copy_bigjoiner_master(crtc_state* slave, const crtc_state* master)
{
    // The new record is put together aside, so a failed allocation leaves the slave's state
    // untouched.
    auto* copy = static_cast<crtc_state*>(kmalloc_memdup(master, sizeof(*master), ALLOC_KERNEL));
    if (!copy)
        return -ENOMEM;
    // What the slave keeps of its own.
    copy->uapi = slave->uapi;
    copy->scaler_state = slave->scaler_state;
    copy->shared_dpll = slave->shared_dpll;
    copy->dpll_hw_state = slave->dpll_hw_state;
    copy->crc_capture = slave->crc_capture;

    // Released while the slave still holds its own pointers; after the memcpy they would be lost
    // and the references leaked.
    intel_crtc_state_put_hw_blobs(slave);
    memcpy(slave, copy, sizeof(*slave));
    kfree(copy);

    // The copied hardware part held the master's blob pointers without
    // references of its own.
    memset(&slave->hw, 0, sizeof(slave->hw));
    // Only these four are restored. hw.mode stays zeroed and the blob pointers null until
    // crtc_state_colour_blobs_from_uapi fills them in.
    slave->hw.enable = master->hw.enable;
    slave->hw.active = master->hw.active;
    slave->hw.pipe_mode = master->hw.pipe_mode;
    slave->hw.adjusted_mode = master->hw.adjusted_mode;
    // Just the three modeset bits follow the master, so both pipes go through a modeset together;
    // the slave's other change bits survive.
    slave->uapi.changed = static_cast<u8>((slave->uapi.changed & ~modeset_change_bits) |
                                          (master->uapi.changed & modeset_change_bits));
    // These masks were copied from the master and describe its planes, not the slave's.
    slave->yuv_planar_planes = 0;
    slave->palette_planes = 0;
    slave->commit_planes = 0;
    slave->bigjoiner_linked_crtc = crtc_of_state(master);
    slave->bigjoiner_slave = true;
    // The memcpy brought the master's transcoder; the slave gets the one with the same number as
    // its own pipe.
    slave->cpu_transcoder = static_cast<transcoder>(crtc_of_state(slave)->pipe);
    slave->has_audio = false;
    return 0;
}

// Translates between two numberings. The core's mask has a bit per plane of the device, the
// driver's a bit per plane id within the pipe: a plane with core index 5 and id 0 sets bit 0.
// uapi.plane_mask must be up to date first.
void crtc_state_plane_masks_from_uapi(crtc_state* cs)
{
    drm_dev* drm = cs->uapi.crtc->dev;
    cs->enabled_planes = 0;
    cs->active_planes = 0;
    for (drm_kms_plane* plane : drm_list_entries(&drm->mode_config.plane_list, &drm_kms_plane::head)) {
        if (!(cs->uapi.plane_mask & drm_plane_mask(plane)))
            continue;
        u8 bit = static_cast<u8>(1u << to_intel_plane(plane)->id);
        cs->enabled_planes |= bit;
        cs->active_planes |= bit;
    }
}

bool intel_crtc_read_pipe_config(intel_crtc* crtc, crtc_state* cs)
{
    // When the hook returns false nothing is derived, and hw.active is not set here.
    if (!crtc_device(crtc)->display.read_pipe_config(crtc, cs))
        return false;
    cs->hw.active = true;
    crtc_state_derive_from_readout(cs);
    return true;
}

// in and out may be the same mode, as in crtc_state_derive_from_readout: the timings are read from
// the crtc_ fields and written to the others. The name comes last because it is built from the new
// sizes.
void intel_mode_user_timings_from_crtc(drm_kms_mode* out, const drm_kms_mode* in)
{
    out->hdisplay = in->crtc_hdisplay;
    out->hsync_start = in->crtc_hsync_start;
    out->hsync_end = in->crtc_hsync_end;
    out->htotal = in->crtc_htotal;
    out->vdisplay = in->crtc_vdisplay;
    out->vsync_start = in->crtc_vsync_start;
    out->vsync_end = in->crtc_vsync_end;
    out->vtotal = in->crtc_vtotal;
    out->type = DRM_MODE_TYPE_DRIVER;
    out->flags = in->flags;
    out->clock = in->crtc_clock;
    drm_mode_make_name(out);
}

int pch_split_pipe_pixel_rate(crtc_state* cs)
{
    int rate = cs->hw.adjusted_mode.crtc_clock;
    if (cs->pch_pfit.enabled) {
        u64 src_w = static_cast<u32>(cs->pipe_src_w);
        u64 src_h = static_cast<u32>(cs->pipe_src_h);
        u64 dst_w = static_cast<u32>(drm_rect_width(&cs->pch_pfit.dst));
        u64 dst_h = static_cast<u32>(drm_rect_height(&cs->pch_pfit.dst));
        // Each side of the window is capped at the source size, so enlarging does not lower the
        // rate. At 148500 kHz, 1920x1080 shrunk to 1280x720 gives 148500 * 2.25 = 334125; enlarged
        // to 2560x1440 it stays 148500.
        u64 div = (src_w < dst_w ? src_w : dst_w) * (src_h < dst_h ? src_h : dst_h);
        // A fitter window read back empty leaves the rate unscaled.
        if (div)
            rate = static_cast<int>(u64_div(static_cast<u64>(rate) * src_w * src_h + div - 1, div));
    }
    cs->pixel_rate = rate;
    return rate;
}

void crtc_state_derive_from_readout(crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc_of_state(cs));
    drm_kms_mode* pipe_mode = &cs->hw.pipe_mode;
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;

    drm_mode_copy_keep_head(pipe_mode, adjusted);
    // The transcoder runs the whole mode; each pipe of the pair half of it.
    if (bigjoiner_master(cs)) {
        // A 3840 pixel wide mode becomes 1920 for each pipe, and the clock is halved with it, so
        // the line time stays the same.
        for (usize i = 0; i < mode_horizontal_timing_count; i++)
            *mode_horizontal_timings(pipe_mode, i) /= 2;
        pipe_mode->crtc_clock /= 2;
    }
    if (cs->splitter.enable) {
        int links = cs->splitter.link_count;
        int overlap = cs->splitter.pixel_overlap;
        for (usize i = 0; i < mode_horizontal_timing_count; i++) {
            // With two links and no overlap, 960 becomes 1920.
            u16* t = mode_horizontal_timings(adjusted, i);
            *t = static_cast<u16>((*t - overlap) * links);
        }
        adjusted->crtc_clock *= links;
    }
    intel_mode_user_timings_from_crtc(&cs->hw.mode, adjusted);
    intel_mode_user_timings_from_crtc(adjusted, adjusted);

    // On GMCH devices the fitter is not taken into account: the rate is the plain pipe clock.
    if (INTEL_INFO(dev)->display.has_gmch)
        cs->pixel_rate = pipe_mode->crtc_clock;
    else
        pch_split_pipe_pixel_rate(cs);

    drm_mode_copy_keep_head(&cs->hw.mode, adjusted);
    // The user mode reports the source size, not the fitted output. pipe_src_w is the width of one
    // pipe, so a master doubles it: 1920 << 1 = 3840.
    cs->hw.mode.hdisplay = static_cast<u16>(cs->pipe_src_w << (bigjoiner_master(cs) ? 1 : 0));
    cs->hw.mode.vdisplay = static_cast<u16>(cs->pipe_src_h);
}

int intel_state_add_planes_by_id(display_atomic_state* state, intel_crtc* crtc, u8 plane_ids)
{
    drm_dev* drm = state->base.dev;
    for (drm_kms_plane* p : drm_list_entries(&drm->mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        // Plane ids repeat from pipe to pipe, so the id bit means something only together with the
        // pipe test.
        if (plane->pipe != crtc->pipe || !(plane_ids & (1u << plane->id)))
            continue;
        // Fetching adds the plane to the commit. An error, such as -EDEADLK from the locking, has
        // to reach the caller unchanged so that the commit can back off and retry; planes added
        // before it stay in the state.
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(&state->base, p);
        if (IS_ERR(ps))
            return static_cast<int>(PTR_ERR(ps));
    }
    return 0;
}

bool intel_transcoders_in_modeset(const display_atomic_state* state, u32 transcoders)
{
    int count = state->base.dev->mode_config.num_crtc;
    for (int i = 0; i < count; i++) {
        // CRTCs outside this commit have no new state, so the answer covers only those the commit
        // touches.
        const drm_kms_crtc_state* s = state->base.crtcs[i].new_state;
        if (!s)
            continue;
        const crtc_state* cs = to_crtc_state(s);
        // The sign test comes before the shift, since INVALID_TRANSCODER must not be used as a
        // shift count.
        if (cs->hw.enable && cs->cpu_transcoder >= 0 && (transcoders & (1u << cs->cpu_transcoder)) &&
            intel_crtc_needs_modeset(cs))
            return true;
    }
    return false;
}

bool intel_crtc_in_port_sync(const crtc_state* cs)
{
    // A port sync master is known by its mask of slaves, a slave by its master transcoder; either
    // one is enough.
    return cs->sync_mode_slaves_mask != 0 || cs->master_transcoder != INVALID_TRANSCODER;
}

bool intel_clocks_close(s64 a, s64 b)
{
    if (a == b)
        return true;
    // Zero is close only to zero; this also keeps the sum below from being a zero divisor when one
    // side is zero.
    if (!a || !b)
        return false;
    s64 diff = a > b ? a - b : b - a;
    // Integer arithmetic sets the limit: 100 and 110 give 22000 / 210 = 104 and match, 100 and 111
    // give 22200 / 211 = 105 and do not.
    return (diff + a + b) * 100 / (a + b) < 105;
}

bool intel_m_n_pairs_match(u32 m, u32 n, u32 m2, u32 n2, bool exact)
{
    if (m == m2 && n == n2)
        return true;
    // A zero n on either side never reaches the other by doubling.
    if (exact || !m || !n || !m2 || !n2)
        return false;
    // Scaled in 64 bits: doubling a 32-bit n could wrap below n2 and never
    // reach it.
    u64 wm = m, wn = n, wm2 = m2, wn2 = n2;
    // Doubling m and n together keeps their ratio: 3/4 against 6/8 becomes 6/8 and matches. An n
    // of 3 against 8 goes to 6 and 12, the 8 then to 16, and as 12 is not 16 the pairs differ.
    while (wn < wn2) {
        wm <<= 1;
        wn <<= 1;
    }
    while (wn2 < wn) {
        wm2 <<= 1;
        wn2 <<= 1;
    }
    if (wn != wn2)
        return false;
    return wm == wm2 || intel_clocks_close(static_cast<s64>(wm), static_cast<s64>(wm2));
}

bool intel_link_m_n_match(const intel_link_m_n* m_n, const intel_link_m_n* m2_n2, bool exact)
{
    return m_n->tu == m2_n2->tu && intel_m_n_pairs_match(m_n->gmch_m, m_n->gmch_n, m2_n2->gmch_m, m2_n2->gmch_n, exact) &&
           intel_m_n_pairs_match(m_n->link_m, m_n->link_n, m2_n2->link_m, m2_n2->link_n, exact);
}

void crtc_config_report_mismatch(bool fastset, const intel_crtc* crtc, const char* name, const char* fmt, ...)
{
    const vyra_device* dev = crtc_device(crtc);
    va_list args;
    va_start(args, fmt);
    // %pV prints the caller's format and arguments as part of one message. It reads them through
    // this pointer, so va_end has to wait until after the print.
    va_format vaf = {fmt, &args};
    if (fastset)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s] fastset mismatch in %s %pV\n",
                         static_cast<int>(crtc->base.base.id), crtc->base.name, name, &vaf);
    else
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* [CRTC:%d:%s] mismatch in %s %pV\n",
                      static_cast<int>(crtc->base.base.id), crtc->base.name, name, &vaf);
    va_end(args);
}

void intel_infoframe_debug_dump(const vyra_device* dev, const hdmi_infoframe_data* frame)
{
    // The category is tested here because hdmi_infoframe_dump logs at the given kernel level and
    // knows nothing of DRM's debug categories.
    if (drm_debug_enabled(DRM_DBG_CAT_KMS))
        hdmi_infoframe_dump(KERN_DEBUG, &dev->pdev->dev, frame);
}

void crtc_config_report_infoframe_mismatch(const vyra_device* dev, bool fastset, const char* name,
                                           const hdmi_infoframe_data* expected, const hdmi_infoframe_data* found)
{
    if (fastset) {
        if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
            return;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "fastset mismatch in %s infoframe\n", name);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "expected:\n");
        intel_infoframe_debug_dump(dev, expected);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "found:\n");
        intel_infoframe_debug_dump(dev, found);
        return;
    }
    // A mismatch outside a fastset is an error, so both frames are dumped whatever debug
    // categories are enabled.
    const zuv_device* host = &dev->pdev->dev;
    dev_print_err(host, "[drm] *ERROR* mismatch in %s infoframe\n", name);
    dev_print_err(host, "[drm] *ERROR* expected:\n");
    hdmi_infoframe_dump(KERN_ERR, host, expected);
    dev_print_err(host, "[drm] *ERROR* found:\n");
    hdmi_infoframe_dump(KERN_ERR, host, found);
}

void intel_m_n_debug_dump(const vyra_device* dev, const char* name, u32 lanes, const intel_link_m_n* m_n)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "%s: lanes: %i; gmch_m: %u, gmch_n: %u, link_m: %u, link_n: %u, tu: %u\n", name,
                     static_cast<int>(lanes), m_n->gmch_m, m_n->gmch_n, m_n->link_m, m_n->link_n, m_n->tu);
}

void intel_crtc_timings_debug_dump(const vyra_device* dev, const drm_kms_mode* mode)
{
    // The nine numbers are the clock, then display, sync start, sync end and total, first
    // horizontal and then vertical. The blanking limits are not printed.
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "crtc timings: %d %d %d %d %d %d %d %d %d, type: 0x%x flags: 0x%x\n", mode->crtc_clock,
                     mode->crtc_hdisplay, mode->crtc_hsync_start, mode->crtc_hsync_end, mode->crtc_htotal,
                     mode->crtc_vdisplay, mode->crtc_vsync_start, mode->crtc_vsync_end, mode->crtc_vtotal, mode->type,
                     mode->flags);
}

}  // namespace vmod
