// The modeset core's shared pieces: the state warnings of the display,
// and the atomic check that turns an update into a complete pipe
// configuration per CRTC.
#include "drivers/gpu/drm/vyra/display/intel_display.h"

#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

#include <stdarg.h>

namespace vmod {

// Takes an atomic display update and settles whether and how it can be shown. The pipes come
// first, then planes and the global objects they weigh on, then the CD clock and PLLs if a modeset
// is involved, and last the per-CRTC limits and asynchronous flips. The steps talk through the
// update's states: uapi.changed marks a CRTC for a modeset, fastset_update marks one that is
// reprogrammed in place, and any_ms records that the global step is due. Later steps read flags
// and plane masks that earlier ones set, so their order matters. Errors travel up as negative
// codes.
void intel_state_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The arguments are passed on by pointer and expanded by %pV during the print, so va_end has
    // to wait until after it.
    va_format vaf = {fmt, &args};
    // The parameter turns a state mismatch into a full warning with file and line. Otherwise it is
    // one error line, which names the calling function by its return address.
    if (dev->params.verbose_state_checks)
        vyra_dev_warn(dev, file, line, "%pV", &vaf);
    else
        zuv_printk(KERN_ERR "[drm:%ps] *ERROR* %pV", __builtin_return_address(0), &vaf);
    va_end(args);
}

// ---------------------------------------------------------------------------
// The atomic check.

namespace {

constexpr u8 cursor_bit = 1u << PLANE_CURSOR;
// The cast cuts the complement back to eight bits, the width of the plane masks it is combined
// with.
constexpr u8 non_cursor_planes = static_cast<u8>(~cursor_bit);

crtc_state* entry_new(const drm_kms_crtc_entry* e) { return to_crtc_state(e->new_state); }
crtc_state* entry_old(const drm_kms_crtc_entry* e) { return to_crtc_state(e->old_state); }
intel_crtc* entry_crtc(const drm_kms_crtc_entry* e) { return to_intel_crtc(e->ptr); }

const char* check_yes_no(bool v) { return v ? "yes" : "no"; }

// Declared apart from its definition so that it can carry the format attribute, which lets the
// compiler check arguments against the format string.
void check_debug(const vyra_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void check_debug(const vyra_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%pV", &vaf);
    va_end(args);
}

// A failed check: every new CRTC state is dumped, unless the caller is to
// back off and retry.
int check_fail(display_atomic_state* state, int err)
{
    if (err == -EDEADLK)
        return err;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
        intel_pipe_config_dump(entry_new(e), state, "[failed]");
    return err;
}

bool check_hsw_ult(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) && IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT);
}

// The two go together: a CRTC that was already reduced to a fastset and is now drawn into a
// modeset must not still be treated as one reprogrammed in place.
void check_mark_modeset(crtc_state* cs)
{
    cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
    cs->fastset_update = false;
}

// Connectors of the update routed to the CRTC in their new state.
template <typename F>
int check_for_each_connector_on(display_atomic_state* state, const intel_crtc* crtc, F&& body)
{
    // Sees only connectors that are part of the update, so a CRTC's connectors must have been
    // added before its configuration is computed. A nonzero result from the body ends the walk and
    // is returned, which means bodies must return 0 to go on.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        if (e->new_state->crtc != &crtc->base)
            continue;
        int err = body(e->ptr, e->new_state);
        if (err)
            return err;
    }
    return 0;
}

// ---- The pipe configuration of an enabled CRTC that needs a modeset.

// The state starts over from the defaults but for what survives a
// recomputation: the request, the scalers, the PLL and CRC choices.
int config_clear(const vyra_device* dev, intel_crtc* crtc, crtc_state* cs)
{
    // What must survive is copied into a fresh default state, which then replaces the old contents
    // as a whole. A field that is not copied here returns to its default on each recomputation.
    crtc_state* fresh = crtc_state_new(crtc);
    if (!fresh)
        return -ENOMEM;
    // The blob references are dropped before the memcpy overwrites their pointers; afterwards
    // nothing would be left to release them by. pipe_config_compute fills the hardware state again
    // from the request.
    intel_crtc_state_put_hw_blobs(cs);
    fresh->uapi = cs->uapi;
    fresh->from_firmware = cs->from_firmware;
    fresh->scaler_state = cs->scaler_state;
    fresh->shared_dpll = cs->shared_dpll;
    fresh->dpll_hw_state = cs->dpll_hw_state;
    memcpy(fresh->icl_port_dplls, cs->icl_port_dplls, sizeof(fresh->icl_port_dplls));
    fresh->crc_capture = cs->crc_capture;
    // On these platforms the watermark state is carried over too.
    if (IS_G4X(dev) || IS_VLV_OR_CHV(dev))
        fresh->wm = cs->wm;
    // The copy is shallow: pointers held by the fresh state now belong to cs, and kfree releases
    // only the outer allocation.
    memcpy(cs, fresh, sizeof(*cs));
    kfree(fresh);
    return 0;
}

int config_sink_bpp(const vyra_device* dev, const drm_kms_connector* connector,
                    const drm_kms_connector_state* conn_state, crtc_state* cs)
{
    int bpp;
    // The limit is rounded down to a depth the pipe can run: 11 bits per component gives 30 bpp
    // and 16 gives 36. Below 6 or above 16 the configuration is refused.
    switch (conn_state->max_bpc) {
    case 6:
    case 7:
        bpp = 18;
        break;
    case 8:
    case 9:
        bpp = 24;
        break;
    case 10:
    case 11:
        bpp = 30;
        break;
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
        bpp = 36;
        break;
    default:
        VYRA_MISSING_CASE("conn_state->max_bpc", conn_state->max_bpc);
        return -EINVAL;
    }
    // The value is only ever lowered, so with several cloned connectors the weakest sink decides,
    // whatever the order of the walk.
    if (bpp < cs->pipe_bpp) {
        check_debug(dev,
                    "[CONNECTOR:%d:%s] Limiting display bpp to %d instead of EDID bpp %d, requested bpp %d, "
                    "max platform bpp %d\n",
                    static_cast<int>(connector->base.id), connector->name, bpp,
                    static_cast<int>(3 * connector->display_info.bits_per_colour),
                    3 * conn_state->max_requested_bpc, cs->pipe_bpp);
        cs->pipe_bpp = bpp;
    }
    return 0;
}

// Returns the platform's limit, not the chosen depth, which is left in cs->pipe_bpp. On a platform
// with a limit of 36, a connector with max_bpc 8 lowers pipe_bpp to 24 while 36 is returned.
// Negative values are errors.
int config_bpp(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc);
    int base_bpp = 36;
    // G4X has to be tested before the version check below, which would otherwise give it 24.
    if (IS_G4X(dev) || IS_VLV_OR_CHV(dev))
        base_bpp = 30;
    else if (DISPLAY_VER(dev) < 5)
        base_bpp = 24;
    cs->pipe_bpp = base_bpp;
    int err = check_for_each_connector_on(state, crtc, [&](drm_kms_connector* c, drm_kms_connector_state* conn) {
        return config_sink_bpp(dev, c, conn, cs);
    });
    return err ? err : base_bpp;
}

// cloneable is a mask of encoder types, and the consent must be mutual. An encoder always goes
// with itself, which the nested walk in config_outputs relies on when it meets the same connector
// twice.
bool encoders_cloneable(const intel_encoder* a, const intel_encoder* b)
{
    return a == b || ((a->cloneable & (1u << b->type)) && (b->cloneable & (1u << a->type)));
}

int config_outputs(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc);
    // Compares each routed encoder with those of all the CRTC's connectors in the update before
    // adding its type. One incompatible pair fails the whole configuration.
    return check_for_each_connector_on(state, crtc, [&](drm_kms_connector*, drm_kms_connector_state* conn) {
        if (!conn->routed_encoder)
            return 0;
        intel_encoder* encoder = to_intel_encoder(conn->routed_encoder);
        int err = check_for_each_connector_on(state, crtc, [&](drm_kms_connector*, drm_kms_connector_state* other) {
            if (!other->routed_encoder || encoders_cloneable(encoder, to_intel_encoder(other->routed_encoder)))
                return 0;
            check_debug(dev, "rejecting invalid cloning configuration\n");
            return -EINVAL;
        });
        if (err)
            return err;
        // An encoder that can serve several kinds of output decides here which one it is. The
        // resulting bits are what intel_crtc_has_type tests, so this has to be done before the
        // limits in config_compute_loop are checked.
        int type = encoder->pick_output_type ? encoder->pick_output_type(encoder, cs, conn) : encoder->type;
        cs->output_types |= 1u << type;
        return 0;
    });
}

// Hands out pointers to the six horizontal fields so that the joiner and splitter loops can scale
// them alike. The index must stay below config_horizontal_timings, which has to match this table.
u16* config_horizontal_timing(drm_kms_mode* mode, int index)
{
    u16* fields[] = {&mode->crtc_hdisplay,    &mode->crtc_hblank_start, &mode->crtc_hblank_end,
                     &mode->crtc_hsync_start, &mode->crtc_hsync_end,    &mode->crtc_htotal};
    return fields[index];
}
constexpr int config_horizontal_timings = 6;

// The timings of this pipe: half the transcoder's for a big-joiner pair,
// all links' for the eDP splitter.
void config_pipe_mode(crtc_state* cs)
{
    drm_kms_mode* pipe_mode = &cs->hw.pipe_mode;
    drm_mode_copy_keep_head(pipe_mode, &cs->hw.adjusted_mode);
    // Each pipe of the pair carries half of every line: a 7680-pixel active width becomes 3840,
    // and the clock and source width are halved with it. Vertical timings are not touched.
    if (cs->bigjoiner) {
        pipe_mode->crtc_clock = static_cast<int>(static_cast<u32>(pipe_mode->crtc_clock) >> 1);
        for (int i = 0; i < config_horizontal_timings; i++)
            *config_horizontal_timing(pipe_mode, i) >>= 1;
        cs->pipe_src_w /= 2;
    }
    // The adjusted mode describes one link, overlap included, while the pipe produces the whole
    // line. With two links, 964 pixels and an overlap of 4, that is (964 - 4) * 2 = 1920, and the
    // clock is doubled as well.
    if (cs->splitter.enable) {
        int links = cs->splitter.link_count;
        int overlap = cs->splitter.pixel_overlap;
        for (int i = 0; i < config_horizontal_timings; i++) {
            u16* t = config_horizontal_timing(pipe_mode, i);
            *t = static_cast<u16>((*t - overlap) * links);
        }
        pipe_mode->crtc_clock *= links;
    }
    // Source and destination are the same mode: the user-visible timings are brought in line with
    // the hardware timings just scaled.
    intel_mode_user_timings_from_crtc(pipe_mode, pipe_mode);
}

int config_fixup_failed(const vyra_device* dev)
{
    check_debug(dev, "CRTC fixup failed\n");
    return -EINVAL;
}

// What the pipe can run: its clock, an even width where the hardware
// needs one, a front porch.
int config_pipe_limits(intel_crtc* crtc, crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc);
    const drm_kms_mode* pipe_mode = &cs->hw.pipe_mode;
    int clock = pipe_mode->crtc_clock;
    int limit = static_cast<int>(dev->max_dotclock_khz);
    // Before version 4 a pipe taking one pixel a clock may use only 90 % of the highest CD clock,
    // so 320000 kHz allows 288000. A faster mode needs double wide, after which the general dot
    // clock limit applies.
    if (DISPLAY_VER(dev) < 4) {
        limit = static_cast<int>(static_cast<u64>(dev->max_cdclk_khz) * 9 / 10);
        // Pipe A (and both pipes of VYRAG) can take two pixels a clock.
        bool double_wide_capable = crtc->pipe == PIPE_A || IS_PLATFORM(dev, INTEL_VYRAG);
        if (double_wide_capable && clock > limit) {
            cs->double_wide = true;
            limit = static_cast<int>(dev->max_dotclock_khz);
        }
    }
    if (clock > limit) {
        check_debug(dev, "requested pixel clock (%d kHz) too high (max: %d kHz, double wide: %s)\n", clock, limit,
                    check_yes_no(cs->double_wide));
        return config_fixup_failed(dev);
    }
    // An odd source width cannot be shared evenly, which rules out the two modes that handle
    // pixels in pairs: double wide and dual-link LVDS. Elsewhere odd widths pass.
    if (cs->pipe_src_w & 1) {
        if (cs->double_wide) {
            check_debug(dev, "Odd pipe source width not supported with double wide pipe\n");
            return config_fixup_failed(dev);
        }
        if (intel_crtc_has_type(cs, INTEL_OUTPUT_LVDS) && intel_lvds_dual_link_in_use(dev)) {
            check_debug(dev, "Odd pipe source width not supported with dual link LVDS\n");
            return config_fixup_failed(dev);
        }
    }
    // No front porch is more than these pipes take.
    if ((DISPLAY_VER(dev) >= 5 || IS_G4X(dev)) && pipe_mode->crtc_hsync_start == pipe_mode->crtc_hdisplay)
        return config_fixup_failed(dev);
    return 0;
}

// Runs the encoders' hooks, derives the pipe's own timings and rate, and checks them against the
// pipe and FDI limits. It makes at most two passes, the second only when FDI asks for a
// recomputation.
int config_compute_loop(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    bool retry = true;
    for (;;) {
        // A second pass must not build on values the hooks chose in the first, so port clock and
        // multiplier are reset and the hardware timings are derived again from the mode.
        cs->port_clock = 0;
        cs->pixel_multiplier = 1;
        drm_mode_compute_crtc_timings(&cs->hw.adjusted_mode, CRTC_STEREO_DOUBLE);

        int err = check_for_each_connector_on(state, crtc, [&](drm_kms_connector*, drm_kms_connector_state* conn) {
            if (!conn->routed_encoder)
                return 0;
            intel_encoder* encoder = to_intel_encoder(conn->routed_encoder);
            // Positive results from a hook count as success. -EDEADLK is passed up without a
            // message, since it asks for a retry and is not a configuration failure.
            int ret = encoder->compute_state ? encoder->compute_state(encoder, cs, conn) : 0;
            if (ret < 0 && ret != -EDEADLK)
                check_debug(dev, "Encoder config failure: %d\n", ret);
            return ret < 0 ? ret : 0;
        });
        if (err)
            return err;

        // No encoder chose a port clock, so it follows the pixel clock: 27000 kHz with a
        // multiplier of 2 gives 54000. The product is formed in 64 bits before it is narrowed.
        if (!cs->port_clock)
            cs->port_clock =
                static_cast<int>(static_cast<s64>(cs->hw.adjusted_mode.crtc_clock) * cs->pixel_multiplier);
        // Has to follow the hooks, which may still change the adjusted mode that this copies, and
        // precede the limits, which look at the pipe's timings.
        config_pipe_mode(cs);
        err = config_pipe_limits(crtc, cs);
        if (err)
            return err;
        // On GMCH platforms the pixel rate is simply the pipe clock; elsewhere a separate
        // calculation sets it.
        if (INTEL_INFO(dev)->display.has_gmch)
            cs->pixel_rate = cs->hw.pipe_mode.crtc_clock;
        else
            pch_split_pipe_pixel_rate(cs);

        // Outputs that do not pass through the PCH are complete here, as the iCLKIP and FDI checks
        // concern only that path.
        if (!cs->has_pch_encoder)
            return 0;
        // The DDI family's analog output runs on iCLKIP, whose divisor
        // select has 7 bits.
        lpt_iclkip_params iclkip;
        if (INTEL_INFO(dev)->display.has_ddi && lpt_iclkip_compute(cs->hw.adjusted_mode.crtc_clock, &iclkip)) {
            check_debug(dev, "iCLKIP cannot make a %d kHz pixel clock\n", cs->hw.adjusted_mode.crtc_clock);
            return -EINVAL;
        }
        err = intel_fdi_config_compute(crtc, cs);
        if (err == -EDEADLK)
            return err;
        // The FDI step may ask once for the encoders to be run again under its constraint. A
        // second request is refused with a warning, so the loop is bound to end.
        if (err == INTEL_CONFIG_RETRY) {
            if (!retry) {
                vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "loop in pipe configuration computation\n");
                return -EINVAL;
            }
            check_debug(dev, "CRTC bw constrained, retrying\n");
            retry = false;
            continue;
        }
        if (err < 0)
            return config_fixup_failed(dev);
        return 0;
    }
}

// A big-joiner master claims the next pipe as its slave; a pipe the user
// enables for itself cannot be claimed, and a slave whose master stays
// cannot be taken back.
int config_bigjoiner(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc);
    const crtc_state* old = intel_atomic_old_crtc_state(state, crtc);
    // The pipe was a slave until now. It may be enabled for itself only if its former master is in
    // this update and goes through a modeset, because otherwise the master goes on using it.
    if (old->bigjoiner_slave) {
        intel_crtc* master = old->bigjoiner_linked_crtc;
        const crtc_state* master_state = master ? intel_atomic_new_crtc_state(state, master) : nullptr;
        if (!master_state || !intel_crtc_needs_modeset(master_state)) {
            check_debug(dev, "[CRTC:%d:%s] Slave is enabled as normal CRTC, but [CRTC:%d:%s] claiming this CRTC for bigjoiner.\n",
                        static_cast<int>(crtc->base.base.id), crtc->base.name,
                        master ? static_cast<int>(master->base.base.id) : 0, master ? master->base.name : "");
            return -EINVAL;
        }
    }
    if (!cs->bigjoiner)
        return 0;

    intel_crtc* slave = intel_vdsc_bigjoiner_next_crtc(crtc);
    if (!slave) {
        check_debug(dev, "[CRTC:%d:%s] Big joiner configuration requires CRTC + 1 to be used, doesn't exist\n",
                    static_cast<int>(crtc->base.base.id), crtc->base.name);
        return -EINVAL;
    }
    cs->bigjoiner_linked_crtc = slave;
    // Draws the slave into the update. This may fail, for instance with an error that asks the
    // caller to back off, and the code is passed on unchanged.
    crtc_state* slave_state = intel_atomic_crtc_state_get(state, slave);
    if (IS_ERR(slave_state))
        return static_cast<int>(PTR_ERR(slave_state));
    // uapi.enable reflects the user's own request, so a set bit means the pipe is already spoken
    // for. A pipe used only as a slave has it clear.
    if (slave_state->uapi.enable) {
        check_debug(dev, "[CRTC:%d:%s] Slave is enabled as normal CRTC, but [CRTC:%d:%s] claiming this CRTC for bigjoiner.\n",
                    static_cast<int>(slave->base.base.id), slave->base.name, static_cast<int>(crtc->base.base.id),
                    crtc->base.name);
        return -EINVAL;
    }
    check_debug(dev, "[CRTC:%d:%s] Used as slave for big joiner\n", static_cast<int>(slave->base.base.id),
                slave->base.name);
    // The slave is not computed on its own: check_pipe_configs passes over it, and its
    // configuration is the copy made here. The master's state must therefore be finished, which is
    // why this is the last step of pipe_config_compute.
    return crtc_state_copy_bigjoiner_master(slave_state, cs);
}

// Rebuilds the state from defaults and the request. Depth and output types are settled before the
// encoder hooks run, and the joiner slave is copied once everything else is decided. On an error
// the state is left partly computed.
int pipe_config_compute(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    const vyra_device* dev = crtc_device(crtc);
    int err = config_clear(dev, crtc, cs);
    if (err)
        return err;
    crtc_state_hw_from_uapi(state, cs);
    // The starting choice is the transcoder with the pipe's number; it is set before the encoder
    // hooks, which receive the state and can replace it.
    cs->cpu_transcoder = static_cast<transcoder>(crtc->pipe);

    // An unspecified sync polarity is negative.
    u32* flags = &cs->hw.adjusted_mode.flags;
    if (!(*flags & (DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NHSYNC)))
        *flags |= DRM_MODE_FLAG_NHSYNC;
    if (!(*flags & (DRM_MODE_FLAG_PVSYNC | DRM_MODE_FLAG_NVSYNC)))
        *flags |= DRM_MODE_FLAG_NVSYNC;

    int base_bpp = config_bpp(state, crtc, cs);
    if (base_bpp < 0)
        return base_bpp;
    // The source size is taken from the requested mode, not the adjusted one; config_pipe_mode
    // later halves the width for a joined pair.
    drm_mode_active_size(&cs->hw.mode, &cs->pipe_src_w, &cs->pipe_src_h);

    err = config_outputs(state, crtc, cs);
    if (!err)
        err = config_compute_loop(state, crtc, cs);
    if (err)
        return err;

    // Decided only after the compute loop, because encoders and FDI may still change pipe_bpp
    // there. Only 18 bpp is dithered: 24 and above are shown as they are.
    cs->dithering = cs->pipe_bpp == 18 && !cs->dithering_off;
    check_debug(dev, "hw max bpp: %i, pipe bpp: %i, dithering: %i\n", base_bpp, cs->pipe_bpp, cs->dithering);
    return config_bigjoiner(state, crtc, cs);
}

// ---- Steps of the check.

void check_firmware_states(display_atomic_state* state)
{
    // A state that gains or loses its firmware origin cannot count as unchanged, so its CRTC is
    // recomputed even if the mode is the same. check_late_and_fastset may still reduce that to a
    // fastset.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
        if (entry_old(e)->from_firmware != entry_new(e)->from_firmware)
            e->new_state->changed |= DRM_CRTC_MODE_CHANGED;
}

int check_bigjoiner_partners(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        if (!cs->bigjoiner || !cs->bigjoiner_linked_crtc)
            continue;
        intel_crtc* linked = cs->bigjoiner_linked_crtc;
        // The partner's state joins the update even without a modeset, so that later steps can
        // look it up. Only a modeset also draws in its connectors and planes and marks it as
        // changed.
        crtc_state* linked_state = intel_atomic_crtc_state_get(state, linked);
        if (IS_ERR(linked_state))
            return static_cast<int>(PTR_ERR(linked_state));
        if (!intel_crtc_needs_modeset(cs))
            continue;
        linked_state->uapi.changed |= DRM_CRTC_MODE_CHANGED;
        int err = drm_atomic_add_crtc_connectors(&state->base, &linked->base);
        if (!err)
            err = intel_atomic_add_affected_planes(state, linked);
        if (err)
            return err;
    }
    return 0;
}

void bigjoiner_unlink(crtc_state* cs)
{
    cs->bigjoiner = false;
    cs->bigjoiner_slave = false;
    cs->bigjoiner_linked_crtc = nullptr;
}

// A master that is recomputed decides afresh whether it needs a slave.
void check_bigjoiner_breakup(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        // Works from the master's side only; the slave is unlinked along with it. After this the
        // master's bigjoiner flag is clear, and pipe_config_compute sets up the pair again if it
        // is still needed.
        if (!intel_crtc_needs_modeset(cs) || !cs->bigjoiner || cs->bigjoiner_slave)
            continue;
        crtc_state* slave = cs->bigjoiner_linked_crtc ? intel_atomic_new_crtc_state(state, cs->bigjoiner_linked_crtc)
                                                      : nullptr;
        bigjoiner_unlink(cs);
        if (slave) {
            bigjoiner_unlink(slave);
            // The slave's hardware state was a copy of the master's; it goes back to what the user
            // asked of this pipe.
            crtc_state_hw_from_uapi(state, slave);
        }
    }
}

// Sorts each CRTC into one of three cases: no modeset, being switched off, or in need of a full
// configuration.
int check_pipe_configs(display_atomic_state* state, bool* any_ms)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        if (!intel_crtc_needs_modeset(cs)) {
            // Without a modeset the configuration is kept and only the colour tables follow the
            // new request.
            crtc_state_colour_blobs_from_uapi(state, cs);
            continue;
        }
        if (!cs->uapi.enable) {
            // A slave also looks disabled to the user, but its hardware state was written by its
            // master; refreshing it from the request would wipe that copy.
            if (!cs->bigjoiner_slave) {
                crtc_state_hw_from_uapi(state, cs);
                *any_ms = true;
            }
            continue;
        }
        // any_ms is not raised for this case yet, as the result may turn out to match the running
        // pipe. check_fastset_links raises it once that is known.
        int err = pipe_config_compute(state, entry_crtc(e), cs);
        if (err)
            return err;
    }
    return 0;
}

// A second walk, so that the late hooks run when each CRTC of the update already has its basic
// configuration and can take the others into account.
int check_late_and_fastset(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        if (!intel_crtc_needs_modeset(cs))
            continue;
        int err = check_for_each_connector_on(state, entry_crtc(e), [&](drm_kms_connector*, drm_kms_connector_state* c) {
            if (!c->routed_encoder)
                return 0;
            intel_encoder* encoder = to_intel_encoder(c->routed_encoder);
            return encoder->compute_state_late ? encoder->compute_state_late(encoder, cs, c) : 0;
        });
        if (err)
            return err;
        // A configuration the running pipe already has is reprogrammed in
        // place; a pending active or connectors change still needs the
        // full sequence.
        if (intel_pipe_config_match(entry_old(e), cs, true)) {
            // Drops only the mode bit; the other change bits stay, and intel_crtc_needs_modeset
            // goes on answering yes if one of them demands the full sequence.
            cs->uapi.changed &= static_cast<u8>(~DRM_CRTC_MODE_CHANGED);
            cs->fastset_update = true;
        }
    }
    return 0;
}

// Pipes that stay on but depend on a transcoder or a partner that is
// recomputed go through the modeset with it.
void check_dependent_pipes(display_atomic_state* state)
{
    // Has to follow the fastset step: if the pipe depended on was reduced to a fastset, the pipes
    // tied to it can be left running too.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        if (!cs->hw.enable || intel_crtc_needs_modeset(cs))
            continue;
        if (intel_dp_mst_is_slave_transcoder(cs) &&
            intel_transcoders_in_modeset(state, 1u << cs->mst_master_transcoder))
            check_mark_modeset(cs);
        // Collects the transcoders in this one's sync group, its slaves and its own master. With
        // slaves 0x4 and master transcoder 0 the mask is 0x5, and a modeset on either one includes
        // this pipe.
        u32 sync = cs->sync_mode_slaves_mask;
        if (cs->master_transcoder != INVALID_TRANSCODER)
            sync |= 1u << cs->master_transcoder;
        if (sync && intel_transcoders_in_modeset(state, sync))
            check_mark_modeset(cs);
        if (cs->bigjoiner && cs->bigjoiner_linked_crtc) {
            const crtc_state* linked = intel_atomic_new_crtc_state(state, cs->bigjoiner_linked_crtc);
            if (linked && intel_crtc_needs_modeset(linked))
                check_mark_modeset(cs);
        }
    }
}

void check_fastset_links(display_atomic_state* state, bool* any_ms)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        // Modeset and fastset are final by now, so this is the point where any_ms can take the
        // remaining modesets into account.
        if (intel_crtc_needs_modeset(cs)) {
            *any_ms = true;
        } else if (cs->fastset_update) {
            // The running link keeps its M/N values.
            const crtc_state* old = entry_old(e);
            // The fastset comparison can accept a state whose link values were computed anew, so
            // the old ones are put back and the link is not disturbed.
            cs->fdi_m_n = old->fdi_m_n;
            cs->dp_m_n = old->dp_m_n;
            cs->dp_m2_n2 = old->dp_m2_n2;
            cs->drrs_m2_n2 = old->drrs_m2_n2;
        }
    }
}

// One port drives one DP, eDP or HDMI stream, or MST streams, never both.
int check_digital_ports(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    u32 used_ports = 0;
    u32 used_mst_ports = 0;
    bool ok = true;
    drm_connector_iter iter;
    drm_connector_iter_start(&dev->drm, &iter);
    // Walks every connector of the device, not only those in the update, because a new stream can
    // collide with a port that an untouched connector is using.
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        const drm_kms_connector_state* cs = drm_atomic_get_new_connector_state(&state->base, connector);
        // A connector outside the update is judged by its current state.
        if (!cs)
            cs = connector->state;
        if (!cs || !cs->routed_encoder)
            continue;
        const intel_encoder* encoder = to_intel_encoder(cs->routed_encoder);
        vyra_warn_on(dev, !cs->crtc, "drm_WARN_ON(!connector_state->crtc)");
        // Outputs without a port (analog, LVDS, TV) share nothing here.
        u32 port_bit = encoder->port >= 0 ? 1u << encoder->port : 0;
        switch (encoder->type) {
        case INTEL_OUTPUT_DDI:
            if (vyra_warn_on(dev, !INTEL_INFO(dev)->display.has_ddi,
                             "drm_WARN_ON(!((&(to_vyra(dev))->__info)->display.has_ddi))"))
                break;
            [[fallthrough]];
        case INTEL_OUTPUT_DP:
        case INTEL_OUTPUT_HDMI:
        case INTEL_OUTPUT_EDP:
            // A second single-stream user of the same port is a conflict. The walk continues
            // regardless, so that the iterator is finished in one place.
            if (used_ports & port_bit)
                ok = false;
            used_ports |= port_bit;
            break;
        // Several MST streams may share a port, so a repeated bit is fine here. Mixing is tested
        // after the walk, since connectors come in no useful order: port 1 in both masks leaves
        // 0x2 in common and fails.
        case INTEL_OUTPUT_DP_MST:
            used_mst_ports |= port_bit;
            break;
        default:
            break;
        }
    }
    drm_connector_iter_finish(&iter);
    if (used_ports & used_mst_ports)
        ok = false;
    if (ok)
        return 0;
    check_debug(dev, "rejecting conflicting digital port configuration\n");
    return -EINVAL;
}

int check_planar_partners(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    // The two planes of a planar pair have to be checked together, so the linked one is fetched
    // into the update. The warnings test the pairing: each plane points at the other and exactly
    // one is the slave.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        const plane_state* ps = to_plane_state(e->new_state);
        intel_plane* linked = ps->planar_linked_plane;
        if (!linked)
            continue;
        drm_kms_plane_state* added = drm_atomic_fetch_plane_state(&state->base, &linked->base);
        if (IS_ERR(added))
            return static_cast<int>(PTR_ERR(added));
        const plane_state* linked_state = to_plane_state(added);
        vyra_warn_on(dev, linked_state->planar_linked_plane != to_intel_plane(e->ptr),
                     "drm_WARN_ON(linked_plane_state->planar_linked_plane != plane)");
        vyra_warn_on(dev, linked_state->planar_slave == ps->planar_slave,
                     "drm_WARN_ON(linked_plane_state->planar_slave == plane_state->planar_slave)");
    }
    return 0;
}

// The slave of a big-joiner pair shows the same planes as its master.
int check_bigjoiner_planes(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        const crtc_state* cs = entry_new(e);
        if (!cs->bigjoiner || !cs->bigjoiner_linked_crtc)
            continue;
        u8 ids = 0;
        for (drm_kms_plane_entry* p : drm_atomic_plane_entries(&state->base)) {
            const intel_plane* plane = to_intel_plane(p->ptr);
            // Plane ids are per pipe, so the mask built from one pipe's planes names the matching
            // planes on its partner. The walk covers master and slave alike, and an update to
            // either side draws in the other.
            if (plane->pipe == entry_crtc(e)->pipe)
                ids |= static_cast<u8>(1u << plane->id);
        }
        int err = intel_state_add_planes_by_id(state, cs->bigjoiner_linked_crtc, ids);
        if (err)
            return err;
    }
    return 0;
}

int check_planes(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        // One failing plane ends the check; its error is passed up unchanged.
        int err = intel_plane_check(state, plane);
        if (err) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC, "[PLANE:%d:%s] atomic driver check failed\n",
                             static_cast<int>(plane->base.base.id), plane->base.name);
            return err;
        }
    }
    return 0;
}

// The Y plane of a planar pair is programmed from its UV plane's state.
void planar_copy_to_y_plane(const vyra_device* dev, const intel_plane* uv, plane_state* uv_state,
                            const intel_plane* y, plane_state* y_state)
{
    // The Y plane repeats the UV plane's control word with one extra bit that marks it as the Y
    // half. View, hardware state and rectangles are copied too, so both planes scan the same
    // picture.
    y_state->plane_ctl = uv_state->plane_ctl | PLANE_CTL_YUV420_Y_PLANE;
    y_state->plane_color_ctl = uv_state->plane_color_ctl;
    y_state->view = uv_state->view;
    plane_state_hw_copy(y_state, uv_state);
    y_state->uapi.src = uv_state->uapi.src;
    y_state->uapi.dst = uv_state->uapi.dst;
    // Only HDR planes need the upsampler told which Y plane feeds it. That goes into the UV
    // plane's state, not the Y plane's: sprites 3 and 5 set the upper bit, 2 and 4 leave it clear.
    if (!icl_plane_is_hdr(dev, uv->id))
        return;
    switch (y->id) {
    case PLANE_SPRITE3:
    case PLANE_SPRITE5:
        uv_state->chroma_upsampler_ctl |= PLANE_CUS_Y_PLANE_UPPER;
        break;
    case PLANE_SPRITE2:
    case PLANE_SPRITE4:
        break;
    default:
        VYRA_MISSING_CASE("linked->id", y->id);
        break;
    }
}

// Returns the first Y-capable plane of the pipe that is not active, or null. The caller adds each
// pick to active_planes before it asks again, so one plane is not handed out twice.
const intel_plane* planar_free_y_plane(vyra_device* dev, const intel_crtc* crtc, u8 active)
{
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        const intel_plane* plane = to_intel_plane(p);
        if (plane->pipe == crtc->pipe && icl_plane_is_planar_y(dev, plane->id) &&
            !(active & (1u << plane->id)))
            return plane;
    }
    return nullptr;
}

// From display version 11 a planar YUV plane scans out its Y part through
// a second plane, picked afresh in every update.
int check_planar_yuv(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    // First pass: old pairings are undone, so that a Y plane no longer needed becomes available
    // again.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        const intel_plane* plane = to_intel_plane(e->ptr);
        plane_state* ps = to_plane_state(e->new_state);
        if (plane->pipe != crtc->pipe || !ps->planar_linked_plane)
            continue;
        ps->planar_linked_plane = nullptr;
        // A plane that was on only as a Y half leaves the enabled and active masks but joins
        // commit_planes, so that the commit still visits it and can switch it off.
        if (ps->planar_slave && !ps->uapi.visible) {
            u8 bit = static_cast<u8>(1u << plane->id);
            cs->enabled_planes &= static_cast<u8>(~bit);
            cs->active_planes &= static_cast<u8>(~bit);
            cs->commit_planes |= bit;
        }
        ps->planar_slave = false;
    }
    if (!cs->yuv_planar_planes)
        return 0;

    // Second pass: each planar plane gets a Y plane, and the update fails if the pipe runs out of
    // them.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        plane_state* ps = to_plane_state(e->new_state);
        if (plane->pipe != crtc->pipe || !(cs->yuv_planar_planes & (1u << plane->id)))
            continue;
        const intel_plane* y = planar_free_y_plane(dev, crtc, cs->active_planes);
        if (!y) {
            check_debug(dev, "Need %d free Y planes for planar YUV\n",
                        static_cast<int>(__arch_hweight8(cs->yuv_planar_planes)));
            return -EINVAL;
        }
        // Y planes are found in the device's plane list and need not be part of the update, so the
        // state is fetched here and may fail.
        drm_kms_plane_state* added = drm_atomic_fetch_plane_state(&state->base, const_cast<drm_kms_plane*>(&y->base));
        if (IS_ERR(added))
            return static_cast<int>(PTR_ERR(added));
        plane_state* y_state = to_plane_state(added);
        ps->planar_linked_plane = const_cast<intel_plane*>(y);
        y_state->planar_linked_plane = plane;
        y_state->planar_slave = true;
        u8 y_bit = static_cast<u8>(1u << y->id);
        // Marks the Y plane as in use, both for the next search in this loop and for
        // check_active_plane_count, which runs afterwards.
        cs->enabled_planes |= y_bit;
        cs->active_planes |= y_bit;
        cs->commit_planes |= y_bit;
        check_debug(dev, "Using %s as Y plane for %s\n", y->base.name, plane->base.name);
        planar_copy_to_y_plane(dev, plane, ps, y, y_state);
    }
    return 0;
}

// Where the number of active planes weighs on the planes' minimum CD
// clock, all of them join the update when it changes.
int check_active_plane_count(display_atomic_state* state, intel_crtc* crtc, const crtc_state* old,
                             const crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    bool counts = IS_PLATFORM(dev, INTEL_IVYBRIDGE) || IS_VLV_OR_CHV(dev) || IS_PLATFORM(dev, INTEL_HASWELL) ||
                  IS_PLATFORM(dev, INTEL_BROADWELL);
    if (!counts)
        return 0;
    u8 old_active = old->active_planes & non_cursor_planes;
    u8 new_active = cs->active_planes & non_cursor_planes;
    // Only the number of planes matters, not which ones: going from 0x1 to 0x3 adds the planes,
    // while going from 0x1 to 0x2 changes nothing.
    if (__arch_hweight8(old_active) == __arch_hweight8(new_active))
        return 0;
    return intel_state_add_planes_by_id(state, crtc, new_active);
}

int check_crtc_planes(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        int err = 0;
        // Planar pairing comes first because it changes active_planes, which the count below
        // compares.
        if (DISPLAY_VER(dev) >= 11)
            err = check_planar_yuv(state, entry_crtc(e), entry_new(e));
        if (!err)
            err = check_active_plane_count(state, entry_crtc(e), entry_old(e), entry_new(e));
        if (err)
            return err;
    }
    return 0;
}

// Null when the CD clock object is not part of this update, which callers must allow for; it does
// not fetch the object.
intel_cdclk_global_state* check_cdclk_state(const display_atomic_state* state, bool new_state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    intel_global_state_head* head = new_state ? intel_global_state_new_in_commit(state, &dev->cdclk.obj)
                                              : intel_global_state_old_in_commit(state, &dev->cdclk.obj);
    return head ? container_of(head, &intel_cdclk_global_state::base) : nullptr;
}

int check_cdclk_inputs(display_atomic_state* state, bool* any_ms)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        int err = intel_plane_min_cdclk_update(state, to_intel_plane(e->ptr), any_ms);
        if (err)
            return err;
    }
    const intel_cdclk_global_state* new_cdclk = check_cdclk_state(state, true);
    const intel_cdclk_global_state* old_cdclk = check_cdclk_state(state, false);
    // A changed forced minimum has to go through the global step even if no CRTC needs a modeset
    // itself.
    if (new_cdclk && old_cdclk && old_cdclk->force_min_cdclk != new_cdclk->force_min_cdclk)
        *any_ms = true;
    if (dev->display.bw_min_cdclk) {
        int err = dev->display.bw_min_cdclk(state);
        if (err < 0)
            return err;
    }
    // The comparison needs both global states. If either is missing from the update, there is
    // nothing new to weigh.
    const intel_bw_global_state* bw = intel_bw_new_state(state);
    if (!new_cdclk || !bw)
        return 0;
    int min_cdclk = 0;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        // Keeps the highest minimum met so far among the pipes the device has. If they need 200000
        // and the memory bandwidth needs 250000, any_ms is set and the CD clock is calculated
        // again.
        if (new_cdclk->min_cdclk[p] > min_cdclk)
            min_cdclk = new_cdclk->min_cdclk[p];
        if (bw->min_cdclk > min_cdclk)
            *any_ms = true;
    }
    return 0;
}

// HASWELL: a pipe being enabled while one other pipe runs waits for a
// vblank of the running one before its planes go on; with none running,
// the second of two pipes being enabled waits for the first.
int check_hsw_planes_workaround(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    crtc_state* first = nullptr;
    crtc_state* second = nullptr;
    pipe first_pipe = INVALID_PIPE;
    // Looks for the pipes being switched on; two are enough to decide, so the search stops at the
    // second.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        if (!cs->hw.active || !intel_crtc_needs_modeset(cs))
            continue;
        if (first) {
            second = cs;
            break;
        }
        first = cs;
        first_pipe = entry_crtc(e)->pipe;
    }
    if (!first)
        return 0;

    pipe running = INVALID_PIPE;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(p));
        if (!crtc)
            continue;
        // Each pipe's state is drawn into the update, so that the running ones are known and
        // cannot change underneath this decision.
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        cs->planes_wa_pipe = INVALID_PIPE;
        // Only a pipe that is active and stays out of the modeset has vblanks that can be waited
        // for.
        if (!cs->hw.active || intel_crtc_needs_modeset(cs))
            continue;
        // Two running pipes: nothing to wait for.
        if (running != INVALID_PIPE)
            return 0;
        running = crtc->pipe;
    }
    if (running != INVALID_PIPE)
        first->planes_wa_pipe = running;
    else if (second)
        second->planes_wa_pipe = first_pipe;
    return 0;
}

// Runs once per update, and only if some step asked for a modeset or a new CD clock. Failures of
// the Haswell step are dumped here, since the caller returns this function's errors without doing
// so.
int check_modeset_globals(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    state->has_modeset = true;
    if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        int err = check_hsw_planes_workaround(state);
        if (err)
            return check_fail(state, err);
    }
    // The CD clock reports its own failures.
    int err = intel_cdclk_atomic_calc(state);
    if (err)
        return err;
    // The old PLLs of all CRTCs in the modeset are released in one go, before crtc_check picks new
    // ones. Releasing them one CRTC at a time would hide PLLs that a later CRTC is about to give
    // up.
    if (dev->display.compute_pipe_clock) {
        for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
            if (intel_crtc_needs_modeset(entry_new(e)))
                intel_dpll_release_for_crtc(state, entry_crtc(e));
    }
    return 0;
}

// ---- The per-CRTC check.

int crtc_check_watermarks(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const intel_display_hook_table* hooks = &dev->display;
    // The target watermarks come first; the transition values lead from the old to the new setting
    // and depend on them, hence the warning if only the second hook exists.
    if (hooks->compute_pipe_wm) {
        int err = hooks->compute_pipe_wm(state, crtc);
        if (err) {
            check_debug(dev, "Target pipe watermarks are invalid\n");
            return err;
        }
    }
    if (!hooks->compute_transition_wm)
        return 0;
    if (vyra_warn_on(dev, !hooks->compute_pipe_wm, "drm_WARN_ON(!dev_priv->display.compute_pipe_wm)"))
        return 0;
    int err = hooks->compute_transition_wm(state, crtc);
    if (err)
        check_debug(dev, "No valid intermediate pipe watermarks are possible\n");
    return err;
}

int crtc_check_ips(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    if (!check_hsw_ult(dev) && !IS_PLATFORM(dev, INTEL_BROADWELL))
        return 0;
    // Off by default, so that each early return below leaves IPS disabled.
    cs->ips_active = false;
    // IPS also stays off during CRC capture and when no plane other than the cursor is active.
    if (!hsw_crtc_state_can_use_ips(cs) || cs->crc_capture || !(cs->active_planes & non_cursor_planes))
        return 0;
    if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        const intel_cdclk_global_state* cdclk = intel_atomic_cdclk_state_get(state);
        if (IS_ERR(cdclk))
            return static_cast<int>(PTR_ERR(cdclk));
        // On Broadwell the pixel rate may take at most 95 % of the CD clock: 450000 kHz allows
        // 427500.
        if (static_cast<s64>(cs->pixel_rate) > static_cast<s64>(cdclk->logical.cdclk) * 95 / 100)
            return 0;
    }
    cs->ips_active = true;
    return 0;
}

// The largest value that nine bits hold; longer line times are clamped to it rather than wrapped.
constexpr u64 linetime_max = 511;

u16 linetime_clamped(u64 value) { return static_cast<u16>(value > linetime_max ? linetime_max : value); }

// Line time in 1/8 us: the line's pixels over a clock in kHz (0 without a
// clock).
u64 linetime_round_closest(u32 htotal, u32 clock_khz)
{
    // The factor 8000 comes from 8 units per microsecond and 1000 kHz per MHz. A line of 4400
    // pixels at 594000 kHz is 59.26 units and gives 59 here; linetime_round_up gives 60.
    return clock_khz ? u64_div(static_cast<u64>(htotal) * 8000 + clock_khz / 2, clock_khz) : 0;
}

u64 linetime_round_up(u32 htotal, u32 clock_khz)
{
    return clock_khz ? u64_div(static_cast<u64>(htotal) * 8000 + clock_khz - 1, clock_khz) : 0;
}

// Fills linetime, plus ips_linetime where IPS exists. From version 9 on it works from the pixel
// rate and rounds up; before that it uses the pipe clock and rounds to the nearest.
int crtc_check_linetime(display_atomic_state* state, intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    if (DISPLAY_VER(dev) < 9 && !IS_PLATFORM(dev, INTEL_HASWELL) && !IS_PLATFORM(dev, INTEL_BROADWELL))
        return 0;
    // A disabled CRTC gets zeros, so that values from an earlier mode do not stay behind.
    if (!cs->hw.enable) {
        cs->linetime = 0;
        cs->ips_linetime = 0;
        return 0;
    }
    u32 htotal = cs->hw.pipe_mode.crtc_htotal;
    if (DISPLAY_VER(dev) >= 9) {
        u64 linetime = linetime_round_up(htotal, static_cast<u32>(cs->pixel_rate));
        // With IPC the watermarks count in half the line time.
        if ((IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) && dev->ipc_on)
            linetime /= 2;
        cs->linetime = linetime_clamped(linetime);
        return 0;
    }
    cs->linetime = linetime_clamped(linetime_round_closest(htotal, static_cast<u32>(cs->hw.pipe_mode.crtc_clock)));
    // The IPS line time is needed only on the platforms with IPS, and there only for pipe A.
    if (!(check_hsw_ult(dev) || IS_PLATFORM(dev, INTEL_BROADWELL)) || crtc->pipe != PIPE_A)
        return 0;
    const intel_cdclk_global_state* cdclk = intel_atomic_cdclk_state_get(state);
    if (IS_ERR(cdclk))
        return static_cast<int>(PTR_ERR(cdclk));
    // The same line measured against the CD clock: 2200 pixels at 450000 kHz gives 39.
    cs->ips_linetime = linetime_clamped(linetime_round_closest(htotal, cdclk->logical.cdclk));
    return 0;
}

int crtc_check(display_atomic_state* state, intel_crtc* crtc, const crtc_state* old, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    const intel_display_hook_table* hooks = &dev->display;
    bool modeset = intel_crtc_needs_modeset(cs);

    if (modeset) {
        // When a pipe is switched off on these older platforms, the watermark update is put off
        // until after it.
        if (DISPLAY_VER(dev) < 5 && !IS_G4X(dev) && !cs->hw.active)
            cs->wm_update_after = true;
        // Joiner slaves are left out of the PLL choice. A PLL still attached at this point would
        // mean that check_modeset_globals did not release it, so the hook is skipped with a
        // warning.
        if (cs->hw.enable && hooks->compute_pipe_clock && !cs->bigjoiner_slave &&
            !vyra_warn_on(dev, cs->shared_dpll, "drm_WARN_ON(crtc_state->shared_dpll)")) {
            int err = hooks->compute_pipe_clock(cs);
            if (err)
                return err;
        }
    }

    // The negations reduce both masks to none or some: going from 0 to 0x2 counts as a colour
    // change, from 0x1 to 0x3 does not.
    if (!old->palette_planes != !cs->palette_planes)
        cs->uapi.changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
    if ((modeset || cs->fastset_update || (cs->uapi.changed & DRM_CRTC_COLOR_MGMT_CHANGED)) && hooks->colour_check) {
        int err = hooks->colour_check(cs);
        if (err)
            return err;
    }

    int err = crtc_check_watermarks(state, crtc);
    if (err)
        return err;

    if (DISPLAY_VER(dev) >= 9) {
        // The pipe's own scaler need follows from its configuration and is renewed only with it.
        // The assignment below runs for each update, since planes can need scalers too.
        if (modeset || cs->fastset_update) {
            err = skl_pipe_scaler_request(cs);
            if (err)
                return err;
        }
        err = skl_scalers_assign(dev, crtc, cs);
        if (err)
            return err;
    }

    // The last three steps are chained, so the first error skips the rest. IPS and line time both
    // depend on the pixel rate and CD clock settled earlier.
    err = crtc_check_ips(state, crtc, cs);
    if (!err)
        err = crtc_check_linetime(state, crtc, cs);
    if (!err)
        err = intel_psr2_sel_fetch_compute(state, crtc);
    return err;
}

int check_crtcs(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        intel_crtc* crtc = entry_crtc(e);
        int err = crtc_check(state, crtc, entry_old(e), entry_new(e));
        if (err) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC, "[CRTC:%d:%s] atomic driver check failed\n",
                             static_cast<int>(crtc->base.base.id), crtc->base.name);
            return err;
        }
    }
    return 0;
}

// ---- Asynchronous flips.

int async_refuse(const vyra_device* dev, const char* text)
{
    // Passed through %s so that the text is not read as a format string.
    check_debug(dev, "%s", text);
    return -EINVAL;
}

// Also false without a framebuffer, so an asynchronous flip cannot be used to switch a plane off.
bool async_tiled(const drm_kms_framebuffer* fb)
{
    return fb && (fb->modifier == MOD_X_TILED || fb->modifier == MOD_Y_TILED || fb->modifier == MOD_YF_TILED);
}

// Without a framebuffer this and async_format return values that stand for none, so a plane that
// was off before the flip differs from the new one and is refused.
u64 async_modifier(const drm_kms_framebuffer* fb) { return fb ? fb->modifier : DRM_FORMAT_MOD_INVALID; }
const drm_kms_format_info* async_format(const drm_kms_framebuffer* fb) { return fb ? fb->format : nullptr; }

bool async_rect_equal(const drm_kms_rect* a, const drm_kms_rect* b)
{
    return a->x1 == b->x1 && a->y1 == b->y1 && a->x2 == b->x2 && a->y2 == b->y2;
}

// An asynchronous flip only moves a plane to another framebuffer of the
// same layout.
int async_plane_check(const vyra_device* dev, const intel_plane* plane, const plane_state* old,
                      const plane_state* ps)
{
    if (!plane->hook_async_flip)
        return -EINVAL;
    const drm_kms_framebuffer* fb = ps->hw.fb;
    const drm_kms_framebuffer* old_fb = old->hw.fb;
    if (!async_tiled(fb))
        return async_refuse(dev, "Linear memory/CCS does not support async flips\n");
    // From here on old and new state are compared field by field; only the framebuffer itself may
    // differ.
    if (old->view.color_plane[0].stride != ps->view.color_plane[0].stride)
        return async_refuse(dev, "Stride cannot be changed in async flip\n");
    if (async_modifier(old_fb) != async_modifier(fb))
        return async_refuse(dev, "Framebuffer modifiers cannot be changed in async flip\n");
    // Formats are compared by their descriptor's address, not by its contents.
    if (async_format(old_fb) != async_format(fb))
        return async_refuse(dev, "Framebuffer format cannot be changed in async flip\n");
    if (old->hw.rotation != ps->hw.rotation)
        return async_refuse(dev, "Rotation cannot be changed in async flip\n");
    if (!async_rect_equal(&old->uapi.src, &ps->uapi.src) || !async_rect_equal(&old->uapi.dst, &ps->uapi.dst))
        return async_refuse(dev, "Plane size/co-ordinates cannot be changed in async flip\n");
    if (old->hw.alpha != ps->hw.alpha)
        return async_refuse(dev, "Alpha value cannot be changed in async flip\n");
    if (old->hw.pixel_blend_mode != ps->hw.pixel_blend_mode)
        return async_refuse(dev, "Pixel blend mode cannot be changed in async flip\n");
    if (old->hw.color_encoding != ps->hw.color_encoding)
        return async_refuse(dev, "Color encoding cannot be changed in async flip\n");
    if (old->hw.color_range != ps->hw.color_range)
        return async_refuse(dev, "Color range cannot be changed in async flip\n");
    return 0;
}

// Covers the whole update: once one CRTC asks for an asynchronous flip, each CRTC and plane in it
// has to meet the conditions.
int check_async(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        const crtc_state* cs = entry_new(e);
        if (intel_crtc_needs_modeset(cs))
            return async_refuse(dev, "Modeset Required. Async flip not supported\n");
        if (!cs->hw.active)
            return async_refuse(dev, "CRTC inactive\n");
        // The masks themselves are compared, so swapping one plane for another is refused even
        // though the count stays the same.
        if (entry_old(e)->active_planes != cs->active_planes)
            return async_refuse(dev, "Active planes cannot be changed during async flip\n");
    }
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        int err = async_plane_check(dev, to_intel_plane(e->ptr), to_plane_state(e->old_state),
                                    to_plane_state(e->new_state));
        if (err)
            return err;
    }
    return 0;
}

int check_final(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* cs = entry_new(e);
        // Done last, when modeset flags and plane masks have settled; an earlier test could pass a
        // flip that a later step turns into a modeset.
        if (cs->uapi.flip_async) {
            int err = check_async(state);
            if (err)
                return err;
        }
        bool modeset = intel_crtc_needs_modeset(cs);
        if (modeset || cs->fastset_update)
            intel_pipe_config_dump(cs, state, modeset ? "[modeset]" : "[fastset]");
    }
    return 0;
}

// The steps up to the plane checks: which pipes need a modeset, their
// configurations, fastsets and the ports they claim.
int check_pipes(drm_dev* drm, display_atomic_state* state, bool* any_ms)
{
    // The two marking steps come before the output check, so that it already sees the change bits
    // they set.
    check_firmware_states(state);
    intel_vrr_modeset_on_toggle(state);
    int err = drm_atomic_helper_check_outputs(drm, &state->base);
    if (!err)
        err = check_bigjoiner_partners(state);
    if (err)
        return err;
    // Old pairs are dissolved before any configuration is computed, as a master claims its slave
    // afresh during that step.
    check_bigjoiner_breakup(state);
    err = check_pipe_configs(state, any_ms);
    if (!err)
        err = check_late_and_fastset(state);
    if (err)
        return err;
    check_dependent_pipes(state);
    check_fastset_links(state, any_ms);
    // Port use can only change with a modeset, so the walk over the connectors is skipped
    // otherwise.
    if (*any_ms) {
        err = check_digital_ports(state);
        if (err)
            return err;
    }
    // The time slots and bandwidth the streams claimed on each MST link:
    // an over-subscribed link fails here, before anything is written.
    return drm_dp_mst_state_check(&state->base);
}

// The planes, the global objects that follow from them, and the
// watermarks and bandwidth.
int check_planes_and_globals(drm_dev* drm, display_atomic_state* state, bool* any_ms)
{
    vyra_device* dev = to_vyra_device(drm);
    int err = drm_atomic_helper_run_plane_checks(drm, &state->base);
    // Linked planes and joiner partners are drawn in before check_planes, so that they are checked
    // in the same run. The per-CRTC plane step follows, as it works on the resulting plane masks.
    if (!err)
        err = check_planar_partners(state);
    if (!err)
        err = check_bigjoiner_planes(state);
    if (!err)
        err = check_planes(state);
    if (!err)
        err = check_crtc_planes(state);
    if (err)
        return err;
    intel_fbc_choose_crtc(dev, state);
    if (dev->display.compute_device_wm) {
        err = dev->display.compute_device_wm(state);
        if (err)
            return err;
    }
    // Bandwidth goes before the CD clock inputs, which compare its minimum with that of the pipes.
    err = intel_bw_atomic_check(state);
    if (!err)
        err = check_cdclk_inputs(state, any_ms);
    return err;
}

}  // namespace

int intel_modeset_atomic_check(drm_dev* drm, drm_kms_atomic_state* base)
{
    display_atomic_state* state = to_display_atomic_state(base);
    bool any_ms = false;

    int err = check_pipes(drm, state, &any_ms);
    if (!err)
        err = check_planes_and_globals(drm, state, &any_ms);
    if (err)
        return check_fail(state, err);

    // Catches CRTCs that were marked for a modeset after check_fastset_links had collected them.
    if (intel_atomic_any_modeset(state))
        any_ms = true;
    if (any_ms) {
        // Returned without check_fail, because the states were either dumped inside or the CD
        // clock code has reported the error.
        err = check_modeset_globals(state);
        if (err)
            return err;
    }

    // Has to follow the global step, which releases the old PLLs and settles the CD clock that the
    // IPS and line time checks read.
    err = check_crtcs(state);
    if (!err)
        err = check_final(state);
    return err ? check_fail(state, err) : 0;
}

int intel_atomic_add_affected_planes(display_atomic_state* state, intel_crtc* crtc)
{
    const crtc_state* old = intel_atomic_old_crtc_state(state, crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    // Takes the union of both masks, so that planes being switched off join as well: 0x3 before
    // and 0x5 after adds 0x7. Both states of the CRTC must already be in the update.
    return intel_state_add_planes_by_id(state, crtc, static_cast<u8>(old->enabled_planes | cs->enabled_planes));
}

int intel_atomic_force_modeset_all_pipes(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(p));
        if (!crtc)
            continue;
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        // CRTCs that are off or already in a modeset need nothing more, though their states stay
        // in the update.
        if (!cs->hw.active || intel_crtc_needs_modeset(cs))
            continue;
        cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
        int err = drm_atomic_add_crtc_connectors(&state->base, &crtc->base);
        if (!err)
            err = intel_atomic_add_affected_planes(state, crtc);
        if (err)
            return err;
        // The active planes are marked for commit, since the modeset takes them down and they have
        // to be programmed again.
        cs->commit_planes |= cs->active_planes;
    }
    return 0;
}

// The caller passes the current mask and only pipes in the update are changed: with 0x3 and an
// update that turns pipe 1 off, the result is 0x1.
u8 intel_atomic_active_pipe_mask(const display_atomic_state* state, u8 mask)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        u8 bit = static_cast<u8>(1u << entry_crtc(e)->pipe);
        if (entry_new(e)->hw.active)
            mask |= bit;
        else
            mask &= static_cast<u8>(~bit);
    }
    return mask;
}

// The encoder of the update's connector routed to the CRTC.
intel_encoder* intel_crtc_new_encoder(display_atomic_state* state, const crtc_state* cstate)
{
    const drm_kms_atomic_state* base = &state->base;
    // With cloned outputs the first match is returned. Entries without a connector or a new state
    // are passed over, and null means no connector of the update is routed to this CRTC.
    for (int i = 0; i < base->num_connector; i++) {
        const drm_kms_connector_state* conn = base->connectors[i].new_state;
        if (base->connectors[i].ptr && conn && conn->crtc == cstate->uapi.crtc && conn->routed_encoder)
            return to_intel_encoder(conn->routed_encoder);
    }
    return nullptr;
}

}  // namespace vmod
