// FIFO watermarks of graphics versions 2 to 4 (without G4X) and PINEVIEW,
// and the memory self-refresh switch of every GMCH platform.
#include "drivers/gpu/drm/vyra/display/i9xx_watermark.h"

#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_swf_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_shared.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/mutex.h>

namespace vmod {

namespace {

// Works out how full the display FIFOs must stay so that a plane never runs dry while memory is
// slow to answer, writes those levels, and switches memory self-refresh. Each legacy update uses
// the CRTC it is given only to reach the device, then recomputes everything from the current state
// of the running CRTCs. On the older platforms, a plane's share of the FIFO comes from DSPARB,
// goes through intel_fifo_wm_compute and ends in FW_BLC. The updates turn self-refresh on only
// when exactly one CRTC runs, and only after the new levels are written. wm_mutex covers the
// self-refresh switch and its cached flags, not the watermark writes.
constexpr intel_fifo_wm_params i830_a_params = {127, 63, 1, 2, 32};    // version 2, two pipes, plane A
// Plane B differs from plane A only in its cap, 31 entries instead of 63, so i9xx_wm_legacy_update
// has to swap parameter sets between the two planes.
constexpr intel_fifo_wm_params i830_bc_params = {127, 31, 1, 2, 32};   // version 2, two pipes, plane B
constexpr intel_fifo_wm_params i845_params = {95, 63, 1, 2, 32};       // version 2, one pipe
constexpr intel_fifo_wm_params i9xx_v3_params = {95, 63, 1, 2, 64};       // version 3
constexpr intel_fifo_wm_params i945_params = {127, 63, 1, 2, 64};      // I945GM
constexpr intel_fifo_wm_params pnv_cursor_hpll = {64, 63, 0, 5, 64};
constexpr intel_fifo_wm_params pnv_cursor_sr = {64, 63, 0, 5, 64};
constexpr intel_fifo_wm_params pnv_display_hpll = {512, 511, 0, 10, 64};
// The fallback of 63 applies when the computed level is zero or negative. The other PINEVIEW sets
// fall back to 0, which intel_fifo_wm_compute then raises to 8.
constexpr intel_fifo_wm_params pnv_display_sr = {512, 511, 63, 10, 64};

// In nanoseconds, as intel_fifo_wm_compute expects; it becomes 50 steps of 0.1 us. The two
// self-refresh latencies below are already in such steps because they go to intel_wm_method2, so
// the units must not be mixed.
constexpr u32 i9xx_plane_latency_ns = 5000;
constexpr u32 i9xx_sr_latency = 60;   // 0.1 us
constexpr u32 i965_sr_latency = 120;  // 0.1 us
constexpr int i965_fifo_wm = 8;

// Searched in order: the first row matching all four wins.
constexpr cxsr_latency pnv_cxsr_latency[] = {
    {true, false, 800, 400, 3382, 33382, 3983, 33983},
    {true, false, 800, 667, 3354, 33354, 3807, 33807},
    {true, false, 800, 800, 3347, 33347, 3763, 33763},
    {true, true, 800, 667, 6420, 36420, 6873, 36873},
    {true, true, 800, 800, 5902, 35902, 6318, 36318},
    {true, false, 667, 400, 3400, 33400, 4021, 34021},
    {true, false, 667, 667, 3372, 33372, 3845, 33845},
    {true, false, 667, 800, 3386, 33386, 3822, 33822},
    {true, true, 667, 667, 6438, 36438, 6911, 36911},
    {true, true, 667, 800, 5941, 35941, 6377, 36377},
    {true, false, 400, 400, 3472, 33472, 4173, 34173},
    {true, false, 400, 667, 3443, 33443, 3996, 33996},
    {true, false, 400, 800, 3430, 33430, 3946, 33946},
    {true, true, 400, 667, 6509, 36509, 7062, 37062},
    {true, true, 400, 800, 5985, 35985, 6501, 36501},
    {false, false, 800, 400, 3438, 33438, 4065, 34065},
    {false, false, 800, 667, 3410, 33410, 3889, 33889},
    {false, false, 800, 800, 3403, 33403, 3845, 33845},
    {false, true, 800, 667, 6476, 36476, 6955, 36955},
    {false, true, 800, 800, 5958, 35958, 6400, 36400},
    {false, false, 667, 400, 3456, 33456, 4103, 34106},
    {false, false, 667, 667, 3428, 33428, 3927, 33927},
    {false, false, 667, 800, 3443, 33443, 3905, 33905},
    {false, true, 667, 667, 6494, 36494, 6993, 36993},
    {false, true, 667, 800, 5998, 35998, 6460, 36460},
    {false, false, 400, 400, 3528, 33528, 4255, 34255},
    {false, false, 400, 667, 3500, 33500, 4079, 34079},
    {false, false, 400, 800, 3487, 33487, 4029, 34029},
    {false, true, 400, 667, 6566, 36566, 7145, 37145},
    {false, true, 400, 800, 6042, 36042, 6584, 36584},
};

// The pipe runs with a primary framebuffer and a clock.
bool i9xx_crtc_active(const intel_crtc* crtc)
{
    // The checks run from the outside in, so a CRTC without a primary plane, state or framebuffer
    // gives false instead of a null dereference. The helpers below skip these checks and rely on
    // this function having returned true.
    const drm_kms_plane* primary = crtc->base.primary;
    return crtc->active && primary && primary->state && primary->state->fb &&
           crtc->current_state->hw.adjusted_mode.crtc_clock;
}

// Call only for a CRTC that passed i9xx_crtc_active, since neither the plane nor its state is
// checked here.
const drm_kms_framebuffer* i9xx_primary_fb(const intel_crtc* crtc) { return crtc->base.primary->state->fb; }

u32 i9xx_fb_cpp(const intel_crtc* crtc) { return i9xx_primary_fb(crtc)->format->block_bytes[0]; }

// The mode's pixel clock in kHz, the unit intel_fifo_wm_compute takes.
u32 i9xx_clock(const intel_crtc* crtc) { return static_cast<u32>(crtc->current_state->hw.adjusted_mode.crtc_clock); }

// The CRTC a legacy primary plane feeds.
intel_crtc* i9xx_crtc_for_plane(vyra_device* dev, legacy_plane_id legacy)
{
    // Matches on the plane's own legacy_plane and then takes that plane's pipe, so plane A need
    // not feed the first pipe. Null means no primary plane carries this id, and i9xx_plane_wm
    // treats that like an idle plane.
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->id == PLANE_PRIMARY && plane->legacy_plane == legacy)
            return intel_crtc_for_pipe(dev, plane->pipe);
    }
    return nullptr;
}

// Hands the size back unchanged so that each reader can log and return in one step.
int i9xx_fifo_size_log(vyra_device* dev, u32 dsparb, int plane, int size)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FIFO size - (0x%08x) %c: %d\n", dsparb,
                     plane == LEGACY_PLANE_A ? 'A' : 'B', size);
    return size;
}

// Goes through a per-device hook because the platforms lay out and scale DSPARB differently. The
// result is the real split of the FIFO, which is used instead of the fifo_size in the parameter
// set.
int i9xx_plane_fifo_size(vyra_device* dev, legacy_plane_id plane) { return dev->display.plane_fifo_size(dev, plane); }

// Plane A's or B's watermark: from the mode when its CRTC runs, else
// the whole FIFO but the guard. Counts the running CRTCs in *enabled.
int i9xx_plane_wm(vyra_device* dev, legacy_plane_id plane, const intel_fifo_wm_params* params,
                  intel_crtc** enabled, int* running)
{
    int fifo_size = i9xx_plane_fifo_size(dev, plane);
    intel_crtc* crtc = i9xx_crtc_for_plane(dev, plane);
    if (crtc && i9xx_crtc_active(crtc)) {
        // Version 2 is always computed at 4 bytes per pixel, whatever the framebuffer's format.
        u32 cpp = GRAPHICS_VER(dev) == 2 ? 4 : i9xx_fb_cpp(crtc);
        *enabled = crtc;
        (*running)++;
        // With two running planes, *enabled holds the last one seen, so the caller must check
        // *running before relying on it.
        return intel_fifo_wm_compute(dev, i9xx_clock(crtc), params, fifo_size, cpp, i9xx_plane_latency_ns);
    }
    // An idle plane needs no latency reserve. For example, a share of 95 entries with a guard of 2
    // gives 93, which a cap of 63 reduces to 63. The minimum of 8 from intel_fifo_wm_compute is
    // not applied on this path.
    int wm = fifo_size - params->guard_size;
    return wm > params->max_wm ? params->max_wm : wm;
}

}  // namespace

// DSPARB holds end positions, not sizes: the low 9 bits are where plane A ends and the next 9
// where plane B ends. B's size is therefore the difference. With ends at 96 and 192, each plane
// gets 96, halved to 48 entries.
int i830_fifo_size_read(vyra_device* dev, int plane)
{
    u32 dsparb = intel_de_read(dev, DSPARB(*INTEL_INFO(dev)));
    int size = static_cast<int>(dsparb & 0x1ff);
    if (plane == LEGACY_PLANE_B)
        size = static_cast<int>((dsparb >> 9) & 0x1ff) - size;
    return i9xx_fifo_size_log(dev, dsparb, plane, size / 2);
}

// There is one plane to serve, so only the low 7 bits count and the plane argument matters just
// for the log. The field is divided by 4, so 124 gives 31 entries.
int i845_fifo_size_read(vyra_device* dev, int plane)
{
    u32 dsparb = intel_de_read(dev, DSPARB(*INTEL_INFO(dev)));
    return i9xx_fifo_size_log(dev, dsparb, plane, static_cast<int>(dsparb & 0x7f) / 4);
}

// Uses the same end positions as i830_fifo_size_read, but in 7-bit fields and without scaling.
// Ends at 48 and 95 give 48 entries for A and 47 for B.
int i9xx_fifo_size_read(vyra_device* dev, int plane)
{
    u32 dsparb = intel_de_read(dev, DSPARB(*INTEL_INFO(dev)));
    int size = static_cast<int>(dsparb & 0x7f);
    if (plane == LEGACY_PLANE_B)
        size = static_cast<int>((dsparb >> 7) & 0x7f) - size;
    return i9xx_fifo_size_log(dev, dsparb, plane, size);
}

// Subtracts from the FIFO the entries the plane drains during the latency, plus the guard. At
// 100000 kHz, 4 bytes per pixel and 5000 ns, that is 100000 * 4 * 50 / 10000 = 2000 bytes, or 32
// lines of 64 bytes. With a guard of 2, 34 entries are needed, so a FIFO of 95 gives a level of
// 61.
int intel_fifo_wm_compute(vyra_device* dev, u32 clock_khz, const intel_fifo_wm_params* params, int fifo_size,
                          u32 cpp, u32 latency_ns)
{
    // The latency in 0.1 us steps first, as the hardware's formula has it.
    u64 bytes = wm_div_round_up64(static_cast<u64>(clock_khz) * cpp * (latency_ns / 100), 10000);
    // Both divisions round up, so a partly used cacheline counts as a whole entry. The integer
    // division of the latency rounds down: 3382 ns counts as 33 steps.
    int entries = static_cast<int>(wm_div_round_up64(bytes, params->cacheline_size)) + params->guard_size;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FIFO entries required for mode: %d\n", entries);
    int wm = fifo_size - entries;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FIFO watermark level: %d\n", wm);
    // The cap keeps the level within what the parameter set allows. A slow mode on a large FIFO
    // would otherwise exceed it.
    if (wm > params->max_wm)
        wm = params->max_wm;
    // Zero or less means the mode needs more than the FIFO holds. The set's fallback then applies,
    // but the minimum below still comes last, so a fallback of 1 ends up as 8.
    if (wm <= 0)
        wm = params->default_wm;
    // Never below a burst.
    return wm < 8 ? 8 : wm;
}

// Null means either that no CRTC runs or that more than one does, and callers cannot tell which.
// Both cases rule out the single-CRTC setup.
intel_crtc* intel_single_active_crtc(vyra_device* dev)
{
    intel_crtc* found = nullptr;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        if (!i9xx_crtc_active(crtc))
            continue;
        // A second running CRTC settles the answer, so the search stops here.
        if (found)
            return nullptr;
        found = crtc;
    }
    return found;
}

// Returns a pointer into the static table, so the caller has nothing to free. Matching is exact,
// with no nearest row, so an unlisted pair of frequencies yields null and pnv_wm_legacy_update
// then leaves self-refresh off.
const cxsr_latency* pnv_find_cxsr_latency(bool desktop, bool ddr3, u32 fsb_mhz, u32 mem_mhz)
{
    // A zero frequency counts as unknown and can match no row.
    if (!fsb_mhz || !mem_mhz)
        return nullptr;
    for (const cxsr_latency& row : pnv_cxsr_latency)
        if (row.is_desktop == desktop && row.is_ddr3 == ddr3 && row.fsb_freq == fsb_mhz && row.mem_freq == mem_mhz)
            return &row;
    drm_debug_print(DRM_DBG_CAT_KMS, "Unknown FSB/MEM found, disable CxSR\n");
    return nullptr;
}

// Leaves the register as it was when no single CRTC runs. As an example, a FIFO of 31 entries at
// 25175 kHz needs 504 bytes, which is 16 lines of 32 bytes, plus the guard of 2, so the level is
// 13.
void i845_wm_legacy_update(intel_crtc* any)
{
    vyra_device* dev = crtc_device(any);
    intel_crtc* crtc = intel_single_active_crtc(dev);
    if (!crtc)
        return;
    int wm = intel_fifo_wm_compute(dev, i9xx_clock(crtc), &i845_params, i9xx_plane_fifo_size(dev, LEGACY_PLANE_A), 4,
                                   i9xx_plane_latency_ns);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Setting FIFO watermarks - A: %d\n", wm);
    // Only the low field is replaced; the remaining bits of FW_BLC are carried over.
    u32 v = intel_de_read(dev, FW_BLC) & ~FW_BLC_I845_LOW;
    intel_de_write(dev, FW_BLC, v | FW_BLC_I845_REQUEST | static_cast<u32>(wm));
}

// Only self-refresh levels are programmed here, each computed with its own latency from the
// matching table row. Without a known row or a single running CRTC, self-refresh is turned off and
// the old levels stay in place.
void pnv_wm_legacy_update(intel_crtc* any)
{
    vyra_device* dev = crtc_device(any);
    const cxsr_latency* latency =
        pnv_find_cxsr_latency(!INTEL_INFO(dev)->is_mobile, dev->ddr3_memory, dev->fsb_mhz, dev->mem_mhz);
    if (!latency) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unknown FSB/MEM found, disable CxSR\n");
        (void)intel_wm_set_self_refresh(dev, false);
        return;
    }
    intel_crtc* crtc = intel_single_active_crtc(dev);
    if (!crtc) {
        (void)intel_wm_set_self_refresh(dev, false);
        return;
    }
    const device_info_record& info = *INTEL_INFO(dev);
    u32 clock = i9xx_clock(crtc);
    u32 cpp = i9xx_fb_cpp(crtc);
    int fifo = pnv_display_sr.fifo_size;

    // For example, at 148500 kHz, 4 bytes per pixel and 3354 ns, 1961 bytes take 31 lines. The
    // guard of 10 makes 41, and 512 - 41 gives 471.
    int wm = intel_fifo_wm_compute(dev, clock, &pnv_display_sr, fifo, cpp, latency->display_sr);
    intel_de_rmw(dev, DSPFW1(info), DSPFW_SR.mask, field_prep(DSPFW_SR, static_cast<u32>(wm)));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSPFW1 register is %x\n", intel_de_read(dev, DSPFW1(info)));

    wm = intel_fifo_wm_compute(dev, clock, &pnv_cursor_sr, fifo, 4, latency->cursor_sr);
    // DSPFW3 holds three levels and also PINEVIEW's self-refresh enable bit, so each write must
    // change its own field alone.
    intel_de_rmw(dev, DSPFW3(info), DSPFW_CURSOR_SR.mask, field_prep(DSPFW_CURSOR_SR, static_cast<u32>(wm)));
    wm = intel_fifo_wm_compute(dev, clock, &pnv_display_hpll, fifo, cpp, latency->display_hpll_disable);
    intel_de_rmw(dev, DSPFW3(info), DSPFW_HPLL_SR.mask, field_prep(DSPFW_HPLL_SR, static_cast<u32>(wm)));
    wm = intel_fifo_wm_compute(dev, clock, &pnv_cursor_hpll, fifo, 4, latency->cursor_hpll_disable);
    intel_de_rmw(dev, DSPFW3(info), DSPFW_HPLL_CURSOR.mask, field_prep(DSPFW_HPLL_CURSOR, static_cast<u32>(wm)));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSPFW3 register is %x\n", intel_de_read(dev, DSPFW3(info)));
    (void)intel_wm_set_self_refresh(dev, true);
}

// The normal levels are fixed at 8, and only the self-refresh levels depend on the mode. Without a
// single running CRTC, the defaults of 1 and 16 are written and self-refresh goes off first.
void i965_wm_legacy_update(intel_crtc* any)
{
    vyra_device* dev = crtc_device(any);
    const device_info_record& info = *INTEL_INFO(dev);
    intel_crtc* crtc = intel_single_active_crtc(dev);
    int srwm = 1;
    int cursor_sr = 16;
    if (crtc) {
        const crtc_state* cs = crtc->current_state;
        u32 clock = i9xx_clock(crtc);
        u32 htotal = cs->hw.adjusted_mode.crtc_htotal;
        int entries = static_cast<int>(wm_div_round_up(
            intel_wm_method2(clock, htotal, static_cast<u32>(cs->pipe_src_w), i9xx_fb_cpp(crtc), i965_sr_latency),
            64));
        // The level is what remains of 512 entries after the drain: 100 entries give 412, while
        // 600 give -88, which becomes 1. The mask then keeps the value within 9 bits.
        srwm = 512 - entries;
        if (srwm < 0)
            srwm = 1;
        srwm &= 0x1ff;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "self-refresh entries: %d, wm: %d\n", entries, srwm);

        intel_plane* cursor = wm_crtc_plane(crtc, PLANE_CURSOR);
        u32 cursor_w = cursor ? wm_plane_dst_width(to_plane_state(cursor->base.state)) : 0;
        entries = static_cast<int>(wm_div_round_up(intel_wm_method2(clock, htotal, cursor_w, 4, i965_sr_latency), 64)) +
                  2;
        // The cursor has 64 entries, of which the drain plus a margin of 2 is subtracted. A need
        // of 10 leaves 54, which is capped at 32.
        cursor_sr = 64 - entries;
        if (cursor_sr > 32)
            cursor_sr = 32;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "self-refresh watermark: display plane %d cursor %d\n", srwm,
                         cursor_sr);
    } else {
        (void)intel_wm_set_self_refresh(dev, false);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Setting FIFO watermarks - A: 8, B: 8, C: 8, SR %d\n", srwm);
    intel_de_write(dev, DSPFW1(info),
                   field_prep(DSPFW_SR, static_cast<u32>(srwm)) | field_prep(DSPFW_CURSORB, i965_fifo_wm) |
                       field_prep(DSPFW_PLANEB, i965_fifo_wm) | field_prep(DSPFW_PLANEA, i965_fifo_wm));
    intel_de_write(dev, DSPFW2(info), field_prep(DSPFW_CURSORA, i965_fifo_wm) | field_prep(DSPFW_PLANEC_OLD, i965_fifo_wm));
    intel_de_write(dev, DSPFW3(info), field_prep(DSPFW_CURSOR_SR, static_cast<u32>(cursor_sr)));
    // Comes after all three register writes, so that self-refresh starts with the new levels in
    // place.
    if (crtc)
        (void)intel_wm_set_self_refresh(dev, true);
}

// Computes both planes first, then turns self-refresh off, writes the levels and turns it back on
// if exactly one CRTC runs. On version 2 the self-refresh level is skipped, and the final call has
// no effect on platforms without a switch.
void i9xx_wm_legacy_update(intel_crtc* any)
{
    vyra_device* dev = crtc_device(any);
    const intel_fifo_wm_params* params = &i830_a_params;
    if (IS_PLATFORM(dev, INTEL_I945GM))
        params = &i945_params;
    else if (GRAPHICS_VER(dev) != 2)
        params = &i9xx_v3_params;

    intel_crtc* enabled = nullptr;
    int running = 0;
    int planea_wm = i9xx_plane_wm(dev, LEGACY_PLANE_A, params, &enabled, &running);
    // Must sit between the two plane computations. The swap does not disturb the self-refresh
    // computation further down, which also reads params but runs only on version 3.
    if (GRAPHICS_VER(dev) == 2)
        params = &i830_bc_params;
    int planeb_wm = i9xx_plane_wm(dev, LEGACY_PLANE_B, params, &enabled, &running);
    // Self-refresh needs exactly one running CRTC; with two, enabled would simply hold plane B's.
    if (running != 1)
        enabled = nullptr;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FIFO watermarks - A: %d, B: %d\n", planea_wm, planeb_wm);

    // VYRAGM self-refreshes only from a tiled framebuffer.
    if (IS_PLATFORM(dev, INTEL_VYRAGM) && enabled && i9xx_primary_fb(enabled)->modifier == MOD_LINEAR)
        enabled = nullptr;

    // Self-refresh must be off while the watermarks change.
    (void)intel_wm_set_self_refresh(dev, false);
    int srwm = 1;
    if (GRAPHICS_VER(dev) == 3 && enabled) {
        const crtc_state* cs = enabled->current_state;
        // These two platforms are computed at 4 bytes per pixel whatever the format; the others
        // use the framebuffer's value.
        u32 cpp = IS_PLATFORM(dev, INTEL_VYRAGM) || IS_PLATFORM(dev, INTEL_I945GM) ? 4 : i9xx_fb_cpp(enabled);
        int entries = static_cast<int>(wm_div_round_up(
            intel_wm_method2(i9xx_clock(enabled), cs->hw.adjusted_mode.crtc_htotal, static_cast<u32>(cs->pipe_src_w),
                             cpp, i9xx_sr_latency),
            params->cacheline_size));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "self-refresh entries: %d\n", entries);
        // Uses the whole FIFO of the parameter set, not the plane's share from DSPARB, since only
        // one CRTC is running. On I945GM, 27 entries out of 127 leave 100.
        srwm = params->fifo_size - entries;
        if (srwm < 0)
            srwm = 1;
        if (IS_PLATFORM(dev, INTEL_I945G) || IS_PLATFORM(dev, INTEL_I945GM))
            intel_de_write(dev, FW_BLC_SELF, FW_BLC_SELF_FIFO_MASK | (static_cast<u32>(srwm) & 0xff));
        else
            intel_de_write(dev, FW_BLC_SELF, static_cast<u32>(srwm) & 0x3f);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Setting FIFO watermarks - A: %d, B: %d, C: %d, SR %d\n",
                     planea_wm, planeb_wm, 2, srwm);
    intel_de_write(dev, FW_BLC,
                   field_prep(FW_BLC_PLANEB, static_cast<u32>(planeb_wm)) |
                       field_prep(FW_BLC_PLANEA, static_cast<u32>(planea_wm)) | FW_BLC_REQUEST_LEN);
    intel_de_write(dev, FW_BLC2, FW_BLC2_CURSOR_OVERLAY);
    if (enabled)
        (void)intel_wm_set_self_refresh(dev, true);
}

// Takes no lock and leaves the cached cxsr flags alone; intel_wm_set_self_refresh adds both. Each
// branch samples the old state before writing, then reads the register back so that the write has
// reached the device before returning.
bool intel_self_refresh_write(vyra_device* dev, bool enable)
{
    bool was;
    if (IS_VLV_OR_CHV(dev)) {
        was = intel_de_read(dev, FW_BLC_SELF_VLV) & FW_BLC_SELF_EN;
        intel_de_write(dev, FW_BLC_SELF_VLV, enable ? FW_BLC_SELF_EN : 0);
        intel_de_posting_read(dev, FW_BLC_SELF_VLV);
    } else if (IS_G4X(dev) || IS_PLATFORM(dev, INTEL_I965GM)) {
        was = intel_de_read(dev, FW_BLC_SELF) & FW_BLC_SELF_EN;
        intel_de_write(dev, FW_BLC_SELF, enable ? FW_BLC_SELF_EN : 0);
        intel_de_posting_read(dev, FW_BLC_SELF);
    } else if (IS_PLATFORM(dev, INTEL_PINEVIEW)) {
        dspfw_reg dspfw3 = DSPFW3(*INTEL_INFO(dev));
        u32 v = intel_de_read(dev, dspfw3);
        was = v & PINEVIEW_SELF_REFRESH_EN;
        // The same register carries watermarks, so the other bits are written back as read.
        intel_de_write(dev, dspfw3, enable ? v | PINEVIEW_SELF_REFRESH_EN : v & ~PINEVIEW_SELF_REFRESH_EN);
        intel_de_posting_read(dev, dspfw3);
    } else if (IS_PLATFORM(dev, INTEL_I945G) || IS_PLATFORM(dev, INTEL_I945GM)) {
        was = intel_de_read(dev, FW_BLC_SELF) & FW_BLC_SELF_EN;
        // A masked write changes only the enable bit, which preserves the self-refresh level that
        // i9xx_wm_legacy_update stored in this register.
        intel_de_write(dev, FW_BLC_SELF, enable ? masked_bit_enable(FW_BLC_SELF_EN) : masked_bit_disable(FW_BLC_SELF_EN));
        intel_de_posting_read(dev, FW_BLC_SELF);
    } else if (IS_PLATFORM(dev, INTEL_VYRAGM)) {
        was = intel_de_read(dev, INSTPM) & INSTPM_SELF_EN;
        intel_de_write(dev, INSTPM, enable ? masked_bit_enable(INSTPM_SELF_EN) : masked_bit_disable(INSTPM_SELF_EN));
        intel_de_posting_read(dev, INSTPM);
    } else {
        // No switch exists here. The result looks the same as self-refresh having been off.
        return false;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "memory self-refresh is %s (was %s)\n",
                     enable ? "enabled" : "disabled", was ? "enabled" : "disabled");
    return was;
}

// Returns whether self-refresh was on before the call. The lock keeps the register and the cached
// flag in step, and the flag is kept only for the VLV, CHV and G4X platforms.
bool intel_wm_set_self_refresh(vyra_device* dev, bool enable)
{
    mutex_guard guard(&dev->wm.wm_mutex);
    bool was = intel_self_refresh_write(dev, enable);
    if (IS_VLV_OR_CHV(dev))
        dev->wm.vlv_hw.cxsr = enable;
    else if (IS_G4X(dev))
        dev->wm.g4x_hw.cxsr = enable;
    return was;
}

}  // namespace vmod
