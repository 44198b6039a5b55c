// Watermarks of the PCH platforms (display versions 5 to 8): per-pipe
// levels computed in the atomic check, merged over the active pipes into
// the LP registers in the commit, written only where they changed.
#include "drivers/gpu/drm/vyra/display/ilk_watermark.h"

#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_shared.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>

namespace vmod {

namespace {

// Dirty bits of the register image.
constexpr u32 wm_dirty_pipe(u32 p) { return 1u << p; }
// LP levels count from 1, so LP1 to LP3 take bits 16 to 18, clear of the pipe bits 0 to 2 and of
// bits 24 and 25 below.
constexpr u32 wm_dirty_lp(u32 lp) { return 1u << (15 + lp); }  // LP1 to LP3
constexpr u32 wm_dirty_lp_all = wm_dirty_lp(1) | wm_dirty_lp(2) | wm_dirty_lp(3);
constexpr u32 wm_dirty_fbc = 1u << 24;
constexpr u32 wm_dirty_ddb = 1u << 25;

// Stands in for a watermark that cannot be computed because the latency is 0. It exceeds every u16
// maximum, so ilk_wm_level_validate refuses the level; at level 0 it is clamped to the maximum
// instead.
constexpr u32 ilk_no_value = ~0u;

// These two platforms keep the partitioning bit in WM_MISC rather than DISP_ARB_CTL2 and put a
// level number instead of a latency in the LP registers.
bool ilk_is_hsw_bdw(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL);
}

// The size is in the same 64-byte units as the watermarks, so ilk_plane_wm_max can compare the two
// directly.
u32 ilk_fifo_size(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 8)
        return 3072;
    if (DISPLAY_VER(dev) >= 7)
        return 768;
    return 512;
}

u32 ilk_plane_wm_reg_max(const vyra_device* dev, int level, bool is_sprite)
{
    if (DISPLAY_VER(dev) >= 8)
        return level == 0 ? 255 : 2047;
    if (DISPLAY_VER(dev) >= 7)
        return level == 0 ? 127 : 1023;
    if (is_sprite)
        return level == 0 ? 63 : 255;
    return level == 0 ? 127 : 511;
}

// The limit is the plane's share of the FIFO, capped by what the register holds. On version 7 with
// three pipes in pipe_mask and sprites on, level 0 gives 768 / 3 = 256, halved to 128, then capped
// to 127.
u32 ilk_plane_wm_max(const vyra_device* dev, int level, const ilk_wm_config* config, u32 partitioning,
                     bool is_sprite)
{
    // With a maximum of 0, a level that still asks for sprite entries fails validation.
    if (is_sprite && !config->sprites_enabled)
        return 0;
    u32 fifo = ilk_fifo_size(dev);
    // Level 0 is split over the pipes the device has, not the active ones. An LP level is split
    // only when several pipes are active, so a single pipe gets the whole FIFO there.
    if (level == 0 || config->num_pipes_active > 1) {
        fifo /= popcount16(INTEL_INFO(dev)->pipe_mask);
        if (DISPLAY_VER(dev) <= 6)
            fifo /= 2;
    }
    // The 5:6 split applies to LP levels only. For one active pipe on version 7 it gives the
    // sprite 768 * 5 / 6 = 640 and the primary 128, against 384 each with the 1:2 split. Level 0
    // is halved whichever partitioning is asked for.
    if (config->sprites_enabled) {
        if (level > 0 && partitioning == ILK_PARTITION_5_6)
            fifo = is_sprite ? fifo * 5 / 6 : fifo / 6;
        else
            fifo /= 2;
    }
    return wm_min(fifo, ilk_plane_wm_reg_max(dev, level, is_sprite));
}

u32 ilk_cursor_wm_max(const vyra_device* dev, int level, const ilk_wm_config* config)
{
    // With several pipes active, the LP cursor limit is a flat 64 on all versions, so this test
    // has to come before the version checks.
    if (level > 0 && config->num_pipes_active > 1)
        return 64;
    if (DISPLAY_VER(dev) >= 7)
        return level == 0 ? 63 : 255;
    return level == 0 ? 31 : 63;
}

u32 ilk_fbc_wm_reg_max(const vyra_device* dev) { return DISPLAY_VER(dev) >= 8 ? 31 : 15; }

// The LP register limits.
void ilk_wm_reg_maximums(const vyra_device* dev, ilk_wm_maximums* max)
{
    // These limits leave out the FIFO split, which depends on how many pipes are active.
    // ilk_wm_pipe_compute uses them to drop levels no register could hold; ilk_wm_merge later
    // applies the tighter limits that include the split.
    if (DISPLAY_VER(dev) >= 8)
        *max = {2047, 2047, 255, 31};
    else if (DISPLAY_VER(dev) >= 7)
        *max = {1023, 1023, 255, 15};
    else
        *max = {511, 255, 63, 15};
}

// The plane of the CRTC with the id, and its state in the update (else
// its current one); null when the plane is not on the CRTC.
const plane_state* ilk_crtc_plane_state(display_atomic_state* state, const crtc_state* cs, intel_crtc* crtc,
                                        plane_id id)
{
    intel_plane* plane = wm_crtc_plane(crtc, id);
    // The mask comes from the CRTC state passed in, so a plane that this update takes off the CRTC
    // already counts as absent.
    if (!plane || !(cs->uapi.plane_mask & drm_plane_mask(&plane->base)))
        return nullptr;
    const plane_state* ps = intel_atomic_new_plane_state(state, plane);
    return ps ? ps : to_plane_state(plane->base.state);
}

// Accepts a null plane state, which is how ilk_crtc_plane_state reports a plane that is not on the
// CRTC. A plane that fails this test keeps a watermark of 0 unless its latency is 0.
bool ilk_visible(const crtc_state* cs, const plane_state* ps) { return cs->hw.active && ps && ps->uapi.visible; }

// Counts the bytes fetched during the latency, in 64-byte units plus a margin of 2. With the rate
// in kHz and the latency in 0.1 us, 148500 kHz at 4 bytes per pixel and 0.7 us gives 415.8 bytes,
// rounded up to 416, then 7 units, so 9.
u32 ilk_wm_method1(u32 pixel_rate, u32 cpp, u32 latency)
{
    // The product is formed in 64 bits because a high pixel rate with a long latency exceeds 32
    // bits.
    u64 bytes = wm_div_round_up64(static_cast<u64>(pixel_rate) * cpp * latency, 10000);
    return static_cast<u32>(wm_div_round_up64(bytes, 64)) + 2;
}

// Brings the shared helper's result to the same units as method 1, with the same rounding up and
// margin of 2, so that the smaller of the two can be taken.
u32 ilk_wm_method2(u32 pixel_rate, u32 htotal, u32 width, u32 cpp, u32 latency)
{
    return wm_div_round_up(intel_wm_method2(pixel_rate, htotal, width, cpp, latency), 64) + 2;
}

// The three plane states of one CRTC; each pointer may be null and is tested through ilk_visible
// before use.
struct ilk_planes {
    const plane_state* pri;
    const plane_state* spr;
    const plane_state* cur;
};

// Fills one level from the latencies and the planes without checking limits; the caller must pass
// the result to ilk_wm_level_validate.
void ilk_wm_level_compute(vyra_device* dev, int level, const crtc_state* cs, const ilk_planes* planes,
                          ilk_wm_level* result)
{
    u32 pri_latency = dev->primary_latency[level];
    u32 spr_latency = dev->sprite_latency[level];
    u32 cur_latency = dev->cursor_latency[level];
    // Levels above 0 are in 0.5 us.
    if (level > 0) {
        // Times 5 turns 0.5 us steps into the 0.1 us steps that level 0 already uses: a stored 12,
        // which is 6 us, becomes 60.
        pri_latency *= 5;
        spr_latency *= 5;
        cur_latency *= 5;
    }
    u32 rate = static_cast<u32>(cs->pixel_rate);
    u32 htotal = cs->hw.pipe_mode.crtc_htotal;

    *result = {};
    if (!pri_latency) {
        result->pri_val = ilk_no_value;
    } else if (ilk_visible(cs, planes->pri)) {
        u32 cpp = wm_plane_cpp(planes->pri);
        u32 width = wm_plane_dst_width(planes->pri);
        u32 m1 = ilk_wm_method1(rate, cpp, pri_latency);
        // The primary uses method 1 alone at level 0 and the smaller of both methods above it. The
        // sprite below takes the smaller at all levels, and the cursor uses method 2 only.
        result->pri_val = level == 0 ? m1 : wm_min(m1, ilk_wm_method2(rate, htotal, width, cpp, pri_latency));
    }
    if (!spr_latency) {
        result->spr_val = ilk_no_value;
    } else if (ilk_visible(cs, planes->spr)) {
        u32 cpp = wm_plane_cpp(planes->spr);
        u32 width = wm_plane_dst_width(planes->spr);
        result->spr_val = wm_min(ilk_wm_method1(rate, cpp, spr_latency),
                                 ilk_wm_method2(rate, htotal, width, cpp, spr_latency));
    }
    if (!cur_latency) {
        result->cur_val = ilk_no_value;
    } else if (ilk_visible(cs, planes->cur)) {
        result->cur_val = ilk_wm_method2(rate, htotal, wm_plane_dst_width(planes->cur), wm_plane_cpp(planes->cur),
                                         cur_latency);
    }
    // Derived from pri_val, so it has to follow the primary's computation. With the primary not
    // visible it stays 0, which also keeps a zero width or cpp from reaching the warnings in
    // ilk_fbc_wm_compute.
    if (ilk_visible(cs, planes->pri))
        result->fbc_val = ilk_fbc_wm_compute(dev, result->pri_val, wm_plane_dst_width(planes->pri),
                                             wm_plane_cpp(planes->pri));
    // Provisional: validation clears it again if a value does not fit.
    result->enable = true;
}

// Checks level 0 only. A false return makes the callers fail the atomic check, even though
// validation has by then clamped the values.
bool ilk_pipe_wm_validate(vyra_device* dev, ilk_pipe_wm* pipe_wm)
{
    // The pipe count of 1 does not loosen the result, since level 0 limits ignore the number of
    // active pipes.
    ilk_wm_config config = {1, pipe_wm->sprites_enabled, pipe_wm->sprites_scaled};
    ilk_wm_maximums max;
    ilk_wm_maximums_compute(dev, 0, &config, ILK_PARTITION_1_2, &max);
    // The enable flag is tested first because ilk_wm_level_validate would set it again on a level
    // that came in disabled.
    if (!pipe_wm->wm[0].enable || !ilk_wm_level_validate(dev, 0, &max, &pipe_wm->wm[0])) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LP0 watermark invalid\n");
        return false;
    }
    return true;
}

bool ilk_level_equal(const ilk_wm_level& a, const ilk_wm_level& b)
{
    return a.enable == b.enable && a.pri_val == b.pri_val && a.spr_val == b.spr_val && a.cur_val == b.cur_val &&
           a.fbc_val == b.fbc_val;
}

// Compares the flags as well as all levels; ilk_wm_intermediate_compute uses the answer to decide
// whether a second programming step is needed.
bool ilk_pipe_wm_equal(const ilk_pipe_wm* a, const ilk_pipe_wm* b)
{
    for (int level = 0; level < ILK_WM_LEVELS; level++)
        if (!ilk_level_equal(a->wm[level], b->wm[level]))
            return false;
    return a->fbc_wm_enabled == b->fbc_wm_enabled && a->pipe_enabled == b->pipe_enabled &&
           a->sprites_enabled == b->sprites_enabled && a->sprites_scaled == b->sprites_scaled;
}

// Returns 0 when no LP level is enabled, without looking at level 0 itself.
int ilk_highest_enabled_level(const vyra_device* dev, const ilk_pipe_wm* r)
{
    for (int level = intel_wm_max_level(dev); level > 0; level--)
        if (r->wm[level].enable)
            return level;
    return 0;
}

// The CRTCs' pipe watermarks in effect, by pipe.
void ilk_active_pipes(vyra_device* dev, const ilk_pipe_wm** by_pipe, int slots)
{
    // Slots of pipes without a CRTC stay null. The others point into the CRTCs' own active_wm, so
    // they are borrowed and show its current content.
    for (int p = 0; p < slots; p++)
        by_pipe[p] = nullptr;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        if (crtc->pipe < slots)
            by_pipe[crtc->pipe] = &crtc->active_wm.ilk;
    }
}

u32 ilk_wm_dirty(const ilk_wm_values* old, const ilk_wm_values* now)
{
    u32 dirty = 0;
    // A change to a pipe's level 0, the FBC setting or the partitioning marks all LP levels dirty,
    // so that ilk_wm_values_write turns them off before it touches those registers.
    for (u32 p = 0; p < 3; p++)
        if (old->wm_pipe[p] != now->wm_pipe[p])
            dirty |= wm_dirty_pipe(p) | wm_dirty_lp_all;
    if (old->enable_fbc_wm != now->enable_fbc_wm)
        dirty |= wm_dirty_fbc | wm_dirty_lp_all;
    if (old->partitioning != now->partitioning)
        dirty |= wm_dirty_ddb | wm_dirty_lp_all;
    if (dirty & wm_dirty_lp_all)
        return dirty;
    // A changed LP level invalidates the ones above it.
    for (u32 lp = 1; lp <= 3; lp++) {
        // If only LP2 differs, LP2 and LP3 become dirty while LP1 stays enabled through the
        // update.
        if (old->wm_lp[lp - 1] == now->wm_lp[lp - 1] && old->wm_lp_spr[lp - 1] == now->wm_lp_spr[lp - 1])
            continue;
        for (u32 n = lp; n <= 3; n++)
            dirty |= wm_dirty_lp(n);
        break;
    }
    return dirty;
}

// Clears the enable bit of the dirty LP levels, LP3 first.
bool ilk_lp_wm_disable_dirty(vyra_device* dev, u32 dirty)
{
    ilk_wm_values* hw = &dev->wm.ilk_hw;
    bool changed = false;
    for (u32 lp = 3; lp >= 1; lp--) {
        if (!(dirty & wm_dirty_lp(lp)) || !(hw->wm_lp[lp - 1] & WM_LP_ENABLE))
            continue;
        // The cached image is changed along with the register. ilk_wm_values_write relies on this:
        // the cleared bit makes an otherwise unchanged level differ from the results, so it is
        // written back enabled.
        hw->wm_lp[lp - 1] &= ~WM_LP_ENABLE;
        intel_de_write(dev, WM_LP(lp - 1), hw->wm_lp[lp - 1]);
        changed = true;
    }
    return changed;
}

// Rebuilds the shared LP levels from the active_wm of all CRTCs, so a change on one pipe takes the
// others into account. active_wm must be up to date before this runs.
void ilk_wm_program(vyra_device* dev)
{
    const ilk_pipe_wm* by_pipe[3];
    const ilk_pipe_wm* active[3];
    int n = 0;
    ilk_active_pipes(dev, by_pipe, 3);
    ilk_wm_config config = {};
    for (const ilk_pipe_wm* w : by_pipe) {
        // Inactive pipes stay out of the merge but remain in by_pipe, because their level 0
        // registers are still computed.
        if (!w || !w->pipe_enabled)
            continue;
        active[n++] = w;
        config.sprites_enabled |= w->sprites_enabled;
        config.sprites_scaled |= w->sprites_scaled;
    }
    config.num_pipes_active = static_cast<u32>(n);

    ilk_wm_maximums max;
    // One set of maximums serves all LP levels, since the limits differ only between level 0 and
    // the levels above it.
    ilk_wm_maximums_compute(dev, 1, &config, ILK_PARTITION_1_2, &max);
    ilk_pipe_wm lp_1_2;
    ilk_wm_merge(dev, &config, &max, active, n, &lp_1_2);
    const ilk_pipe_wm* best = &lp_1_2;
    ilk_pipe_wm lp_5_6;
    // The 5:6 split is worth trying only with a single active pipe that shows a sprite. Otherwise
    // lp_5_6 stays uninitialised and best keeps pointing at lp_1_2.
    if (DISPLAY_VER(dev) >= 7 && config.num_pipes_active == 1 && config.sprites_enabled) {
        ilk_wm_maximums_compute(dev, 1, &config, ILK_PARTITION_5_6, &max);
        ilk_wm_merge(dev, &config, &max, active, n, &lp_5_6);
        best = ilk_wm_best_merge(dev, &lp_1_2, &lp_5_6);
    }
    // The partitioning is recognised by which object best points to, so ilk_wm_best_merge must
    // return one of its arguments and not a copy.
    u32 partitioning = best == &lp_1_2 ? ILK_PARTITION_1_2 : ILK_PARTITION_5_6;
    ilk_wm_values results;
    ilk_wm_results_compute(dev, best, partitioning, by_pipe, &results);
    ilk_wm_values_write(dev, &results);
}

}  // namespace

// Converts 64-byte units of the primary watermark into display lines, rounded up, plus 2. A value
// of 200 at 1920 pixels and 4 bytes per pixel is 12800 / 7680, rounded up to 2, giving 4.
u32 ilk_fbc_wm_compute(vyra_device* dev, u32 pri_val, u32 horiz_pixels, u32 cpp)
{
    if (vyra_warn_on(dev, !cpp, "WARN_ON(!cpp)"))
        return 0;
    if (vyra_warn_on(dev, !horiz_pixels, "WARN_ON(!horiz_pixels)"))
        return 0;
    return static_cast<u32>(wm_div_round_up64(static_cast<u64>(pri_val) * 64, horiz_pixels * cpp)) + 2;
}

void ilk_wm_maximums_compute(const vyra_device* dev, int level, const ilk_wm_config* config, u32 partitioning,
                             ilk_wm_maximums* max)
{
    // The narrowing loses nothing: the register limits cap the plane values at 2047, and the
    // cursor and FBC limits are smaller still.
    max->pri = static_cast<u16>(ilk_plane_wm_max(dev, level, config, partitioning, false));
    max->spr = static_cast<u16>(ilk_plane_wm_max(dev, level, config, partitioning, true));
    max->cur = static_cast<u16>(ilk_cursor_wm_max(dev, level, config));
    max->fbc = static_cast<u16>(ilk_fbc_wm_reg_max(dev));
}

bool ilk_wm_level_validate(vyra_device* dev, int level, const ilk_wm_maximums* max, ilk_wm_level* r)
{
    // The FBC value is not tested here; ilk_wm_merge handles it separately, because it must not
    // cost the whole level.
    if (r->pri_val <= max->pri && r->spr_val <= max->spr && r->cur_val <= max->cur) {
        r->enable = true;
        return true;
    }
    r->enable = false;
    if (level != 0)
        return false;
    // Level 0 cannot be switched off: log, clamp and keep it.
    if (r->pri_val > max->pri)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Primary WM%d too large %u (max %u)\n", level, r->pri_val,
                         max->pri);
    if (r->spr_val > max->spr)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Sprite WM%d too large %u (max %u)\n", level, r->spr_val,
                         max->spr);
    if (r->cur_val > max->cur)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Cursor WM%d too large %u (max %u)\n", level, r->cur_val,
                         max->cur);
    r->pri_val = wm_min(r->pri_val, max->pri);
    r->spr_val = wm_min(r->spr_val, max->spr);
    r->cur_val = wm_min(r->cur_val, max->cur);
    r->enable = true;
    return false;
}

// Each merged level takes the largest value of the pipes and is enabled only if all of them enable
// it. Level 0 is left at zero, as each pipe has its own register for it. With no active pipes the
// levels come out enabled with zero values.
void ilk_wm_merge(vyra_device* dev, const ilk_wm_config* config, const ilk_wm_maximums* max,
                  const ilk_pipe_wm* const* pipes, int count, ilk_pipe_wm* merged)
{
    int max_level = intel_wm_max_level(dev);
    int last_enabled_level = max_level;
    // Only HASWELL and BROADWELL keep LP levels with several pipes.
    if ((DISPLAY_VER(dev) <= 6 || IS_PLATFORM(dev, INTEL_IVYBRIDGE)) && config->num_pipes_active > 1)
        last_enabled_level = 0;

    *merged = {};
    merged->fbc_wm_enabled = DISPLAY_VER(dev) >= 6;
    for (int level = 1; level <= max_level; level++) {
        ilk_wm_level* wm = &merged->wm[level];
        wm->enable = true;
        for (int i = 0; i < count; i++) {
            const ilk_wm_level* w = &pipes[i]->wm[level];
            if (!w->enable)
                wm->enable = false;
            wm->pri_val = wm_max(wm->pri_val, w->pri_val);
            wm->spr_val = wm_max(wm->spr_val, w->spr_val);
            wm->cur_val = wm_max(wm->cur_val, w->cur_val);
            wm->fbc_val = wm_max(wm->fbc_val, w->fbc_val);
        }
        // Once a level fails, those above it are turned off too, even if their values would fit: a
        // failure at level 3 sets last_enabled_level to 2, which disables level 4.
        if (level > last_enabled_level)
            wm->enable = false;
        else if (wm->enable && !ilk_wm_level_validate(dev, level, max, wm))
            last_enabled_level = level - 1;
        // An FBC value out of range turns the FBC watermarks off, not
        // the level.
        if (wm->fbc_val > max->fbc) {
            // A level that is already off does not count against the FBC watermarks.
            if (wm->enable)
                merged->fbc_wm_enabled = false;
            // An oversized value would spill into neighbouring bits when ilk_wm_results_compute
            // shifts it into the LP register.
            wm->fbc_val = 0;
        }
    }
    // IRONLAKE: compression without its watermark cannot go below LP1.
    if (DISPLAY_VER(dev) == 5 && !merged->fbc_wm_enabled && intel_fbc_is_active(dev))
        for (int level = 2; level <= max_level; level++)
            merged->wm[level].enable = false;
}

// The merge that reaches the deeper level wins. On a tie r1 is kept, unless only r2 still has its
// FBC watermarks on.
const ilk_pipe_wm* ilk_wm_best_merge(vyra_device* dev, const ilk_pipe_wm* r1, const ilk_pipe_wm* r2)
{
    int level1 = ilk_highest_enabled_level(dev, r1);
    int level2 = ilk_highest_enabled_level(dev, r2);
    if (level1 == level2)
        return r2->fbc_wm_enabled && !r1->fbc_wm_enabled ? r2 : r1;
    return level1 > level2 ? r1 : r2;
}

void ilk_wm_results_compute(vyra_device* dev, const ilk_pipe_wm* merged, u32 partitioning,
                            const ilk_pipe_wm* const* pipe_wms, ilk_wm_values* results)
{
    *results = {};
    results->enable_fbc_wm = merged->fbc_wm_enabled;
    results->partitioning = partitioning;
    u32 fbc_shift = DISPLAY_VER(dev) >= 8 ? WM_LP_FBC_SHIFT_BDW : WM_LP_FBC_SHIFT;
    for (u32 lp = 1; lp <= 3; lp++) {
        // With level 4 on, LP2 and LP3 carry levels 3 and 4.
        int level = lp == 1 || !merged->wm[4].enable ? static_cast<int>(lp) : static_cast<int>(lp) + 1;
        const ilk_wm_level* r = &merged->wm[level];
        // HASWELL and BROADWELL take twice the level number here, so level 3 is written as 6; the
        // others take the raw primary latency.
        u32 latency = ilk_is_hsw_bdw(dev) ? static_cast<u32>(level) * 2 : dev->primary_latency[level];
        // Values stay programmed on a disabled level.
        u32 v = latency << WM_LP_LATENCY_SHIFT | r->pri_val << WM_LP_PRIMARY_SHIFT | r->cur_val |
                r->fbc_val << fbc_shift;
        if (r->enable)
            v |= WM_LP_ENABLE;
        results->wm_lp[lp - 1] = v;
        // Up to version 6 the sprite value has its own enable bit and is expected in LP1 only.
        // ilk_wm_pipe_compute ensures that by stopping at level 1 when a sprite is visible.
        if (DISPLAY_VER(dev) <= 6 && r->spr_val) {
            vyra_warn_on(dev, lp != 1, "drm_WARN_ON(wm_lp != 1)");
            results->wm_lp_spr[lp - 1] = WM_LP_SPR_ENABLE | r->spr_val;
        } else {
            results->wm_lp_spr[lp - 1] = r->spr_val;
        }
    }
    for (u32 p = 0; p < 3; p++) {
        if (!pipe_wms[p])
            continue;
        const ilk_wm_level* r = &pipe_wms[p]->wm[0];
        // Level 0 has to be enabled even for an inactive pipe; otherwise the pipe's register value
        // is left at 0 after the warning.
        if (vyra_warn_on(dev, !r->enable, "drm_WARN_ON(!r->enable)"))
            continue;
        results->wm_pipe[p] = field_prep(WM0_PIPE_PRIMARY, r->pri_val) | field_prep(WM0_PIPE_SPRITE, r->spr_val) |
                              field_prep(WM0_PIPE_CURSOR, r->cur_val);
    }
}

void ilk_wm_values_write(vyra_device* dev, const ilk_wm_values* results)
{
    ilk_wm_values* previous = &dev->wm.ilk_hw;
    // Must be computed before the LP levels are disabled, since that step edits the same cached
    // image and would make enabled levels look changed.
    u32 dirty = ilk_wm_dirty(previous, results);
    if (!dirty)
        return;
    (void)ilk_lp_wm_disable_dirty(dev, dirty);

    for (u32 p = 0; p < 3; p++)
        if (dirty & wm_dirty_pipe(p))
            intel_de_write(dev, WM0_PIPE(p), results->wm_pipe[p]);
    if (dirty & wm_dirty_ddb) {
        bool five_six = results->partitioning == ILK_PARTITION_5_6;
        if (ilk_is_hsw_bdw(dev))
            intel_de_rmw(dev, WM_MISC, WM_MISC_DATA_PARTITION_5_6, five_six ? WM_MISC_DATA_PARTITION_5_6 : 0);
        else
            intel_de_rmw(dev, DISP_ARB_CTL2, DISP_DATA_PARTITION_5_6, five_six ? DISP_DATA_PARTITION_5_6 : 0);
    }
    // The register bit disables the FBC watermarks, hence the inverted value.
    if (dirty & wm_dirty_fbc)
        intel_de_rmw(dev, DISP_ARB_CTL, DISP_FBC_WM_DIS, results->enable_fbc_wm ? 0 : DISP_FBC_WM_DIS);

    // Up to version 6 only LP1 has a sprite register. The sprite values go out before the LP
    // registers, whose enable bit brings a level into use.
    u32 sprite_levels = DISPLAY_VER(dev) >= 7 ? 3 : 1;
    for (u32 lp = 1; lp <= sprite_levels; lp++)
        if ((dirty & wm_dirty_lp(lp)) && previous->wm_lp_spr[lp - 1] != results->wm_lp_spr[lp - 1])
            intel_de_write(dev, WM_LP_SPR(lp - 1), results->wm_lp_spr[lp - 1]);
    // The comparison is with the image after disabling. A level turned off above therefore differs
    // from its enabled result and gets written, even when its final value equals the earlier one.
    for (u32 lp = 1; lp <= 3; lp++)
        if ((dirty & wm_dirty_lp(lp)) && previous->wm_lp[lp - 1] != results->wm_lp[lp - 1])
            intel_de_write(dev, WM_LP(lp - 1), results->wm_lp[lp - 1]);
    *previous = *results;
}

// Returns true if at least one level was on. The image records the levels as off, so the next
// ilk_wm_values_write can enable them again.
bool ilk_disable_lp_wm(vyra_device* dev) { return ilk_lp_wm_disable_dirty(dev, wm_dirty_lp_all); }

// Computes the pipe's own levels for its new state, which must already be part of the update. Only
// a level 0 that does not fit fails the check; a higher level that does not fit just ends the
// list.
int ilk_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    ilk_pipe_wm* pipe_wm = &cs->wm.ilk.optimal;
    ilk_planes planes = {ilk_crtc_plane_state(state, cs, crtc, PLANE_PRIMARY),
                         ilk_crtc_plane_state(state, cs, crtc, PLANE_SPRITE0),
                         ilk_crtc_plane_state(state, cs, crtc, PLANE_CURSOR)};

    *pipe_wm = {};
    pipe_wm->pipe_enabled = cs->hw.active;
    if (planes.spr) {
        pipe_wm->sprites_enabled = planes.spr->uapi.visible;
        pipe_wm->sprites_scaled = planes.spr->uapi.visible && plane_state_scaled(planes.spr);
    }
    int usable_level = intel_wm_max_level(dev);
    // Sprites keep the older parts at LP1, scaling at level 0.
    if (DISPLAY_VER(dev) <= 6 && pipe_wm->sprites_enabled && usable_level > 1)
        usable_level = 1;
    if (pipe_wm->sprites_scaled)
        usable_level = 0;

    ilk_wm_level_compute(dev, 0, cs, &planes, &pipe_wm->wm[0]);
    if (!ilk_pipe_wm_validate(dev, pipe_wm))
        return -EINVAL;

    ilk_wm_maximums max;
    ilk_wm_reg_maximums(dev, &max);
    for (int level = 1; level <= usable_level; level++) {
        ilk_wm_level* wm = &pipe_wm->wm[level];
        ilk_wm_level_compute(dev, level, cs, &planes, wm);
        // Clearing the failed level and stopping leaves it and the levels above it disabled, so
        // the enabled levels have no gaps.
        if (!ilk_wm_level_validate(dev, level, &max, wm)) {
            *wm = {};
            break;
        }
    }
    return 0;
}

// Needs the optimal watermarks from ilk_wm_pipe_compute first. It combines them with the old ones
// by taking the larger values and keeping only levels enabled in both.
int ilk_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    ilk_pipe_wm* a = &cs->wm.ilk.intermediate;
    const ilk_pipe_wm* b = &cs->wm.ilk.optimal;
    *a = *b;
    // With the pipe off or going through a modeset there are no old planes to cover, so the
    // optimal values are used directly.
    if (!cs->hw.active || intel_crtc_needs_modeset(cs) || state->skip_intermediate_wm)
        return 0;

    // Safe for both the old and the new planes while the update lands.
    const ilk_pipe_wm* old = &intel_atomic_old_crtc_state(state, crtc)->wm.ilk.optimal;
    a->pipe_enabled |= old->pipe_enabled;
    a->sprites_enabled |= old->sprites_enabled;
    a->sprites_scaled |= old->sprites_scaled;
    for (int level = 0; level <= intel_wm_max_level(dev); level++) {
        ilk_wm_level* w = &a->wm[level];
        const ilk_wm_level* o = &old->wm[level];
        w->enable &= o->enable;
        w->pri_val = wm_max(w->pri_val, o->pri_val);
        w->spr_val = wm_max(w->spr_val, o->spr_val);
        w->cur_val = wm_max(w->cur_val, o->cur_val);
        w->fbc_val = wm_max(w->fbc_val, o->fbc_val);
    }
    // The combination can fail although both halves fit. On version 6 with two pipes, an old
    // primary value of 100 fits the limit of 127, but a sprite in the new state lowers that limit
    // to 64.
    if (!ilk_pipe_wm_validate(dev, a))
        return -EINVAL;
    // Asks for the second step in ilk_wm_optimize_program; when both sets are equal, the first
    // programming is already final.
    if (!ilk_pipe_wm_equal(a, b))
        cs->wm.post_vblank_update = true;
    return 0;
}

void ilk_wm_initial_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    wm_state_apply(dev, &crtc->active_wm.ilk, cs->wm.ilk.intermediate, ilk_wm_program);
}

// Replaces the intermediate values with the optimal ones, but only if the check found that they
// differ.
void ilk_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    if (cs->wm.post_vblank_update)
        wm_state_apply(dev, &crtc->active_wm.ilk, cs->wm.ilk.optimal, ilk_wm_program);
}

// Seeds the cached image and the CRTCs' watermarks from the registers, so that later writes can be
// limited to what changed.
void ilk_wm_readout(vyra_device* dev)
{
    ilk_wm_values* hw = &dev->wm.ilk_hw;
    // Whatever the firmware left in the LP levels is off until recomputed.
    for (u32 lp = 3; lp >= 1; lp--)
        intel_de_rmw(dev, WM_LP(lp - 1), WM_LP_ENABLE, 0);

    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        crtc_state* cs = to_crtc_state(base->state);
        ilk_pipe_wm* active = &cs->wm.ilk.optimal;
        u32 v = crtc->pipe < 3 ? intel_de_read(dev, WM0_PIPE(crtc->pipe)) : 0;
        if (crtc->pipe < 3)
            hw->wm_pipe[crtc->pipe] = v;
        *active = {};
        active->pipe_enabled = cs->hw.active;
        // Only level 0 can be recovered for an active pipe. Its LP levels stay disabled, which
        // keeps the merged ones off until the pipe is recomputed.
        if (cs->hw.active) {
            active->wm[0] = {true, field_get(WM0_PIPE_PRIMARY, v), field_get(WM0_PIPE_SPRITE, v),
                             field_get(WM0_PIPE_CURSOR, v), 0};
        } else {
            // An inactive pipe demands nothing, so its levels are enabled with zero values; level
            // 0 then also passes the check in ilk_wm_results_compute.
            for (int level = 0; level <= intel_wm_max_level(dev); level++)
                active->wm[level].enable = true;
        }
        crtc->active_wm.ilk = *active;
    }

    // Read after the enable bits were cleared, so the image shows the levels as off and a later
    // enable is seen as a change.
    for (u32 lp = 0; lp < 3; lp++)
        hw->wm_lp[lp] = intel_de_read(dev, WM_LP(lp));
    hw->wm_lp_spr[0] = intel_de_read(dev, WM_LP_SPR(0));
    if (DISPLAY_VER(dev) >= 7) {
        hw->wm_lp_spr[1] = intel_de_read(dev, WM_LP_SPR(1));
        hw->wm_lp_spr[2] = intel_de_read(dev, WM_LP_SPR(2));
    }
    if (ilk_is_hsw_bdw(dev))
        hw->partitioning = intel_de_read(dev, WM_MISC) & WM_MISC_DATA_PARTITION_5_6 ? ILK_PARTITION_5_6
                                                                                     : ILK_PARTITION_1_2;
    else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        hw->partitioning = intel_de_read(dev, DISP_ARB_CTL2) & DISP_DATA_PARTITION_5_6 ? ILK_PARTITION_5_6
                                                                                         : ILK_PARTITION_1_2;
    else
        hw->partitioning = ILK_PARTITION_1_2;
    hw->enable_fbc_wm = !(intel_de_read(dev, DISP_ARB_CTL) & DISP_FBC_WM_DIS);
}

}  // namespace vmod
