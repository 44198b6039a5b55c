// The integrated TV encoder of display versions 3 and 4: composite,
// S-video or component output from one of fifteen TV formats, the desktop
// scaled into the format's active area by the encoder's own scaler, and
// connection sensing through the DAC during a load-detect mode set.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_load_detect.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_tv_internal.h"
#include "drivers/gpu/drm/vyra/display/intel_tv_regs.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_vblank.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Turns an entry of the TV format table into a pipe mode, and registers back into a mode. The
// compute step expands the format chosen in the connector state, rescales it to the source size
// and leaves the vertical margins and filter choice in tv_connector_state. The programming step
// writes the encoder from that state, and the enable bit follows in a separate call after a
// vblank. Detection borrows a pipe and stores the sensed connector type in the intel_tv_device,
// where the next programming step reads it to pick the output path.
intel_tv_device* to_tv_device(intel_encoder* encoder) { return container_of(encoder, &intel_tv_device::base); }

tv_connector_state* to_tv_state(drm_kms_connector_state* state)
{
    return container_of(state, &tv_connector_state::base);
}
const tv_connector_state* to_tv_state(const drm_kms_connector_state* state)
{
    return container_of(state, &tv_connector_state::base);
}

const intel_tv_format* tv_format_of(const drm_kms_connector_state* state)
{
    return &intel_tv_format_table[state->tv.mode];
}

// Both blank positions are counted along the same line, and active video runs from the end of
// blanking to its next start. With hblank_end 122 and hblank_start 842 the width is 720.
int tv_format_hdisplay(const intel_tv_format* f) { return f->hblank_start - f->hblank_end; }

// ---------------------------------------------------------------------------
// Modes.

int tv_mode_check(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    const intel_tv_format* f = tv_format_of(connector->state);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    if (mode->clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    // The format's refresh is in thousandths of a hertz, so the mode's whole-hertz rate is scaled
    // up to match. A 59940 format against a 60 Hz mode gives -60 and passes; a 50000 format gives
    // -10000 and fails. A difference of exactly 1 Hz is refused too.
    const int diff = static_cast<int>(f->refresh) - 1000 * drm_mode_refresh_hz(mode);
    if (diff >= 1000 || diff <= -1000)
        return MODE_CLOCK_RANGE;
    return MODE_OK;
}

drm_mode_status intel_tv_mode_check(drm_kms_connector* connector, drm_kms_mode* mode)
{
    return static_cast<drm_mode_status>(tv_mode_check(connector, mode));
}

// A vertical size of a standard-definition format counts as 480 lines for
// the preferred mode.
bool tv_size_preferred(const intel_tv_format* f, int h)
{
    // A 576-line format is treated as 480 as well, so its preferred entry is the 480-line size and
    // not the 576-line one.
    int vdisplay = tv_format_vdisplay(f);
    if (vdisplay <= 576)
        vdisplay = 480;
    return h == vdisplay;
}

// Builds one probed mode per usable input size, each being the current format's timings stretched
// to that size. The result is the number of modes added, and it depends on the format in the
// connector's current state.
int intel_tv_list_modes(drm_kms_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    const intel_tv_format* f = tv_format_of(connector->state);
    int count = 0;
    for (const tv_input_size& size : intel_tv_input_sizes) {
        // Sources wider than 1024 are offered when the format is progressive or component-only,
        // and skipped for the remaining interlaced formats.
        if (size.w > 1024 && !tv_format_progressive(f) && !(f->flags & TV_FORMAT_COMPONENT_ONLY))
            continue;
        // Display version 3 gets no vertical scaling above 1024 pixels, so a source taller than
        // the format cannot fit. intel_tv_compute_state refuses the same case with -EINVAL;
        // filtering it here keeps such modes out of the list.
        if (size.w > 1024 && DISPLAY_VER(dev) == 3 && size.h > tv_format_vdisplay(f))
            continue;
        drm_kms_mode* mode = drm_mode_alloc(connector->dev);
        // A failed allocation drops this size and the loop goes on, so the list may come out
        // shorter but stays valid.
        if (!mode)
            continue;
        // The format's native timings have to be in place first, because both scaling calls work
        // from the sizes and totals already in the mode.
        intel_tv_format_to_mode(mode, f);
        // Logged before scaling and while nothing has been added yet, so the log shows the native
        // format timings and not those of a source size.
        if (count == 0) {
            drm_debug_print(DRM_DBG_CAT_KMS, "TV mode:\n");
            drm_mode_log_modeline(mode);
        }
        // The listed modes are scaled with zero margins. The user's margins come in at
        // intel_tv_compute_state, so the clock finally used can differ from the one listed here.
        intel_tv_scale_horizontal(mode, size.w, 0, 0);
        intel_tv_scale_vertical(mode, size.h, 0, 0);
        mode->type = DRM_MODE_TYPE_DRIVER;
        if (tv_size_preferred(f, size.h))
            mode->type |= DRM_MODE_TYPE_PREFERRED;
        // The name is made after scaling because intel_tv_format_to_mode left the format's own
        // size and name in it.
        drm_mode_make_name(mode);
        drm_connector_add_probed_mode(connector, mode);
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Pipe configuration.

int intel_tv_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    tv_connector_state* tv_state = to_tv_state(conn_state);
    const intel_tv_format* f = tv_format_of(conn_state);
    const drm_kms_tv_margins& m = conn_state->tv.margins;
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;

    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    drm_debug_print(DRM_DBG_CAT_KMS, "forcing bpc to 8 for TV\n");
    // 8 bits for each of the three colour channels.
    cs->pipe_bpp = 24;
    // The port runs at the format's full oversampled clock; the mode's own clock is this value
    // divided down in intel_tv_format_to_mode. intel_tv_read_config relies on the same relation
    // when it takes port_clock as the format clock.
    cs->port_clock = static_cast<int>(f->clock);

    // The source size must be saved now, since the next step overwrites the adjusted mode with the
    // format's timings.
    const int hdisplay = adjusted->crtc_hdisplay;
    const int vdisplay = adjusted->crtc_vdisplay;
    intel_tv_format_to_mode(adjusted, f);
    // Fills the crtc_ fields with the unscaled format, so crtc_vdisplay below is the full height
    // of the format.
    drm_mode_compute_crtc_timings(adjusted, 0);

    const int top = static_cast<int>(m.top), bottom = static_cast<int>(m.bottom);
    // The vertical filter is bypassed in two cases: display version 3 cannot scale so wide a
    // source, or the window between the margins already has as many lines as the source.
    if ((DISPLAY_VER(dev) == 3 && hdisplay > 1024) || adjusted->crtc_vdisplay - top - bottom == vdisplay) {
        // Lines of the format that the unscaled source leaves over, all of which must go into the
        // margins. A negative count means the source is taller than the format.
        const int extra = adjusted->crtc_vdisplay - vdisplay;
        if (extra < 0) {
            drm_debug_print(DRM_DBG_CAT_KMS, "No vertical scaling for >1024 pixel wide modes\n");
            return -EINVAL;
        }
        // Shares the spare lines in the ratio of the requested margins. With 80 spare lines and
        // margins of 36 and 37, the top gets 80 * 36 / 73 = 39 and the bottom the remaining 41.
        // When both margins are 0 the split is even, which also avoids dividing by zero.
        const int new_top = top + bottom ? extra * top / (top + bottom) : extra / 2;
        tv_state->top = static_cast<u16>(new_top);
        tv_state->bottom = static_cast<u16>(extra - new_top);
        tv_state->bypass_vfilter = true;
        // Without the vertical filter the pipe itself must scan out interlaced fields. The mode
        // built from an interlaced format has whole-frame totals at twice the frame rate, so its
        // clock is halved here.
        if (!tv_format_progressive(f)) {
            adjusted->flags |= DRM_MODE_FLAG_INTERLACE;
            adjusted->clock /= 2;
            adjusted->crtc_clock /= 2;
        }
    } else {
        tv_state->top = static_cast<u16>(top);
        tv_state->bottom = static_cast<u16>(bottom);
        tv_state->bypass_vfilter = false;
    }

    drm_debug_print(DRM_DBG_CAT_KMS, "TV mode:\n");
    drm_mode_log_modeline(adjusted);
    // Horizontal margins are taken as requested, whereas the vertical ones come from tv_state
    // because the branch above may have redistributed them. Each call multiplies the clock by its
    // own ratio.
    intel_tv_scale_horizontal(adjusted, hdisplay, static_cast<int>(m.left), static_cast<int>(m.right));
    intel_tv_scale_vertical(adjusted, vdisplay, tv_state->top, tv_state->bottom);
    // The crtc_ fields still hold the unscaled format and must be derived again from the scaled
    // mode.
    drm_mode_compute_crtc_timings(adjusted, 0);
    // The name written by intel_tv_format_to_mode describes the format and no longer fits the
    // scaled timings.
    adjusted->name[0] = '\0';
    if (IS_PLATFORM(dev, INTEL_I965GM))
        cs->pipe_mode_flags |= INTEL_MODE_FLAG_USE_SCANLINE_COUNTER;
    return 0;
}

// A new format or new margins take effect through the compute and programming steps, so a change
// of either is turned into a full mode change of the CRTC.
int intel_tv_connector_check(drm_kms_connector* connector, drm_kms_atomic_state* state)
{
    drm_kms_connector_state* n = drm_atomic_get_new_connector_state(state, connector);
    drm_kms_connector_state* o = drm_atomic_get_old_connector_state(state, connector);
    // A connector with no CRTC in the new state drives nothing, so there is no mode to recompute.
    if (!n || !o || !n->crtc)
        return 0;
    if (n->tv.mode != o->tv.mode || memcmp(&n->tv.margins, &o->tv.margins, sizeof(n->tv.margins)) != 0) {
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, n->crtc);
        if (crtc_state)
            crtc_state->changed |= DRM_CRTC_MODE_CHANGED;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Programming.

u32 tv_oversample_bits(u8 oversample)
{
    // Inverse of tv_oversample_of. A factor of 1, like any value not listed, selects no
    // oversampling.
    switch (oversample) {
    case 4:
        return field_prep(TV_OVERSAMPLE, TV_OVERSAMPLE_4X);
    case 8:
        return field_prep(TV_OVERSAMPLE, TV_OVERSAMPLE_8X);
    case 2:
        return field_prep(TV_OVERSAMPLE, TV_OVERSAMPLE_2X);
    default:
        return field_prep(TV_OVERSAMPLE, TV_OVERSAMPLE_NONE);
    }
}

// What depends on the kind of cable: the output select, the signal levels, the colour conversion
// and whether a colour burst is sent. intel_tv_program tests both pointers and skips the related
// registers when one is null.
struct tv_path {
    u32 output;
    const tv_video_levels* levels;
    const tv_color_conversion* conversion;
    bool burst;
};

// The type is the one found by detection. It starts as 0, which falls to the default, so composite
// is used until something has been sensed.
tv_path tv_path_for(int type, const intel_tv_format* f)
{
    switch (type) {
    case DRM_MODE_CONNECTOR_SVIDEO:
        return {TV_ENC_OUTPUT_SVIDEO, f->svideo_levels, f->svideo_color, f->burst_ena};
    case DRM_MODE_CONNECTOR_Component:
        // Component video carries no burst, hence the false; the format's burst flag serves here
        // to tell standard-definition formats from high-definition ones and pick the matching
        // matrix.
        return {TV_ENC_OUTPUT_COMPONENT, &tv_component_levels,
                f->burst_ena ? &tv_sdtv_csc_yprpb : &tv_hdtv_csc_yprpb, false};
    default:
        return {TV_ENC_OUTPUT_COMPOSITE, f->composite_levels, f->composite_color, f->burst_ena};
    }
}

// The burst flag comes from the chosen path and not from the format, since component output must
// leave it off even for a format that has one.
void tv_write_timings(vyra_device* dev, const intel_tv_format* f, bool burst)
{
    intel_de_write(dev, TV_H_CTL_1, field_prep(TV_HSYNC_END, f->hsync_end) | field_prep(TV_HTOTAL, f->htotal));
    intel_de_write(dev, TV_H_CTL_2, (burst ? TV_BURST_ENA : 0) | static_cast<u32>(f->hburst_start) << 16 |
                                        f->hburst_len);
    intel_de_write(dev, TV_H_CTL_3,
                   field_prep(TV_HBLANK_END, f->hblank_end) | field_prep(TV_HBLANK_START, f->hblank_start));
    intel_de_write(dev, TV_V_CTL_1, field_prep(TV_NBR_END, f->nbr_end) | field_prep(TV_VI_END_F1, f->vi_end_f1) |
                                        field_prep(TV_VI_END_F2, f->vi_end_f2));
    intel_de_write(dev, TV_V_CTL_2, field_prep(TV_VSYNC_LEN, f->vsync_len) |
                                        field_prep(TV_VSYNC_START_F1, f->vsync_start_f1) |
                                        field_prep(TV_VSYNC_START_F2, f->vsync_start_f2));
    intel_de_write(dev, TV_V_CTL_3, (f->veq_ena ? TV_EQUAL_ENA : 0) | static_cast<u32>(f->veq_len) << 16 |
                                        static_cast<u32>(f->veq_start_f1) << 8 | f->veq_start_f2);
    for (u32 i = 0; i < 4; i++)
        intel_de_write(dev, TV_V_CTL_BURST(i), static_cast<u32>(f->vburst[i].start) << 16 | f->vburst[i].end);
}

void tv_write_subcarrier(vyra_device* dev, const intel_tv_format* f, const tv_video_levels* levels)
{
    // Each of the three phase accumulators is enabled when its increment is nonzero, so a format
    // without a subcarrier leaves them all off.
    u32 sc1 = f->sc_reset | f->dda1_inc;
    if (f->dda1_inc)
        sc1 |= TV_SC_DDA1_EN;
    if (f->dda2_inc)
        sc1 |= TV_SC_DDA2_EN;
    if (f->dda3_inc)
        sc1 |= TV_SC_DDA3_EN;
    // With no levels the burst amplitude field stays 0.
    if (levels)
        sc1 |= static_cast<u32>(levels->burst) << 16;
    intel_de_write(dev, TV_SC_CTL_1, sc1);
    intel_de_write(dev, TV_SC_CTL_2, static_cast<u32>(f->dda2_size) << 16 | f->dda2_inc);
    intel_de_write(dev, TV_SC_CTL_3, static_cast<u32>(f->dda3_size) << 16 | f->dda3_inc);
}

void tv_write_filters(vyra_device* dev, const u32* words)
{
    // One running index walks the format's filter table across all four banks, so the table must
    // hold the horizontal luma, horizontal chroma, vertical luma and vertical chroma words in
    // exactly this order.
    u32 n = 0;
    const struct {
        tv_reg base;
        u32 count;
    } banks[] = {{TV_H_LUMA, TV_H_FILTER_WORDS},
                 {TV_H_CHROMA, TV_H_FILTER_WORDS},
                 {TV_V_LUMA, TV_V_FILTER_WORDS},
                 {TV_V_CHROMA, TV_V_FILTER_WORDS}};
    for (const auto& bank : banks)
        for (u32 i = 0; i < bank.count; i++)
            intel_de_write(dev, TV_FILTER_WORD(bank.base, i), words[n++]);
}

// Writes the whole encoder set-up ahead of intel_tv_output_on, with timings, levels, window and
// filters going in before the control word that selects the pipe and output.
void intel_tv_program(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                      const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    const intel_tv_device* tv = to_tv_device(encoder);
    const tv_connector_state* tv_state = to_tv_state(conn_state);
    const intel_tv_format* f = tv_format_of(conn_state);
    const drm_kms_tv_margins& m = conn_state->tv.margins;
    const u32 pipe = static_cast<u32>(crtc_of_state(cs)->pipe);

    const tv_path path = tv_path_for(tv->type, f);
    // The TV_CTL_SAVE bits are carried over from the register; the other bits are rebuilt from the
    // format, so no setting of an earlier format lingers there.
    u32 ctl = (intel_de_read(dev, TV_CTL) & TV_CTL_SAVE) | field_prep(TV_ENC_PIPE_SEL, pipe) |
              field_prep(TV_ENC_OUTPUT, path.output);
    ctl |= tv_oversample_bits(f->oversample);
    if (tv_format_progressive(f))
        ctl |= TV_PROGRESSIVE;
    if (f->flags & TV_FORMAT_TRILEVEL)
        ctl |= TV_TRILEVEL_SYNC;
    if (f->pal_burst)
        ctl |= TV_PAL_BURST;
    if (IS_PLATFORM(dev, INTEL_VYRAGM))
        ctl |= TV_ENC_C0_FIX;

    tv_write_timings(dev, f, path.burst);
    tv_write_subcarrier(dev, f, path.levels);
    // Each register takes two coefficients, the even-numbered one in the upper half: register 1
    // holds coefficients 2 and 3.
    if (path.conversion)
        for (u32 i = 0; i < TV_CSC_COUNT; i++)
            intel_de_write(dev, TV_CSC(i),
                           static_cast<u32>(path.conversion->coeff[2 * i]) << 16 | path.conversion->coeff[2 * i + 1]);
    intel_de_write(dev, TV_CLR_KNOBS, DISPLAY_VER(dev) <= 3 ? TV_CLR_KNOBS_GEN3 : TV_CLR_KNOBS_GEN4);
    if (path.levels)
        intel_de_write(dev, TV_CLR_LEVEL, static_cast<u32>(path.levels->black) << 16 | path.levels->blank);

    // The window and filters below are to be changed while the transcoder is stopped; this checks
    // that the caller kept to that order.
    intel_assert_transcoder_state(dev, cs->cpu_transcoder, false);
    // The bypass must match the margins chosen with it in intel_tv_compute_state, which is why
    // both are read from tv_state.
    intel_de_write(dev, TV_FILTER_CTL_1, TV_AUTO_SCALE | (tv_state->bypass_vfilter ? TV_V_FILTER_BYPASS : 0));

    // The subtraction is unsigned, so the margins together must stay below the active size. A
    // 720-wide format with margins 54 and 46 gives a window 620 wide.
    const u32 width = static_cast<u32>(tv_format_hdisplay(f)) - m.left - m.right;
    const u32 height = static_cast<u32>(tv_format_vdisplay(f)) - tv_state->top - tv_state->bottom;
    intel_de_write(dev, TV_WIN_POS, m.left << 16 | tv_state->top);
    intel_de_write(dev, TV_WIN_SIZE, width << 16 | height);
    tv_write_filters(dev, f->filter_table);

    // Clears the DAC bits outside TV_DAC_SAVE, so sensing settings outside that mask do not carry
    // over into normal output.
    intel_de_write(dev, TV_DAC, intel_de_read(dev, TV_DAC) & TV_DAC_SAVE);
    intel_de_write(dev, TV_CTL, ctl);
}

// Waits for a frame boundary on the pipe, which must be running. A pipe the device does not have
// raises a warning and returns without waiting.
void tv_wait_next_vblank(vyra_device* dev, pipe p)
{
    if (vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << p)),
                     "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))"))
        return;
    drm_crtc_wait_next_vblank(&intel_crtc_for_pipe(dev, p)->base);
}

void intel_tv_output_on(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                        const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    // Lets the pipe reach a frame boundary before the encoder starts taking pixels from it.
    tv_wait_next_vblank(dev, crtc_of_state(cs)->pipe);
    intel_de_rmw(dev, TV_CTL, 0, TV_ENC_ENABLE);
}

void intel_tv_output_off(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                         const drm_kms_connector_state*)
{
    intel_de_rmw(encoder_device(encoder), TV_CTL, TV_ENC_ENABLE, 0);
}

// The pipe is filled in even when the encoder is off, so callers should trust it only when the
// result is true.
bool intel_tv_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    const u32 v = intel_de_read(encoder_device(encoder), TV_CTL);
    *pipe = static_cast<vmod::pipe>(field_get(TV_ENC_PIPE_SEL, v));
    return v & TV_ENC_ENABLE;
}

u8 tv_oversample_of(u32 ctl)
{
    switch (field_get(TV_OVERSAMPLE, ctl)) {
    case TV_OVERSAMPLE_2X:
        return 2;
    case TV_OVERSAMPLE_8X:
        return 8;
    case TV_OVERSAMPLE_NONE:
        return 1;
    // The one remaining field value, 4x, is decoded here.
    default:
        return 4;
    }
}

// Rebuilds a partial format from the registers, expands it into a mode and repeats the scaling of
// the compute step to recover the pixel clock. The caller must already have filled in port_clock,
// the crtc_ sizes and the interlace flag.
void intel_tv_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    cs->output_types |= 1u << INTEL_OUTPUT_TV;

    const u32 ctl = intel_de_read(dev, TV_CTL);
    const u32 h1 = intel_de_read(dev, TV_H_CTL_1), h3 = intel_de_read(dev, TV_H_CTL_3);
    const u32 v1 = intel_de_read(dev, TV_V_CTL_1), v2 = intel_de_read(dev, TV_V_CTL_2);
    // Fields not read back stay zero, and the name stays null, which intel_tv_format_to_mode
    // prints as an empty string.
    intel_tv_format f{};
    f.htotal = static_cast<u16>(field_get(TV_HTOTAL, h1));
    f.hsync_end = static_cast<u8>(field_get(TV_HSYNC_END, h1));
    f.hblank_start = static_cast<u16>(field_get(TV_HBLANK_START, h3));
    f.hblank_end = static_cast<u16>(field_get(TV_HBLANK_END, h3));
    f.nbr_end = static_cast<u16>(field_get(TV_NBR_END, v1));
    f.vi_end_f1 = static_cast<u8>(field_get(TV_VI_END_F1, v1));
    f.vi_end_f2 = static_cast<u8>(field_get(TV_VI_END_F2, v1));
    f.vsync_len = static_cast<u8>(field_get(TV_VSYNC_LEN, v2));
    f.vsync_start_f1 = static_cast<u8>(field_get(TV_VSYNC_START_F1, v2));
    f.vsync_start_f2 = static_cast<u8>(field_get(TV_VSYNC_START_F2, v2));
    f.clock = static_cast<u32>(cs->port_clock);
    f.flags = (ctl & TV_PROGRESSIVE) ? TV_FORMAT_PROGRESSIVE : 0;
    f.oversample = tv_oversample_of(ctl);

    const u32 pos = intel_de_read(dev, TV_WIN_POS), size = intel_de_read(dev, TV_WIN_SIZE);
    const int x = static_cast<int>(pos >> 16), y = static_cast<int>(pos & 0xffff);
    const int w = static_cast<int>(size >> 16), h = static_cast<int>(size & 0xffff);

    drm_kms_mode mode{};
    intel_tv_format_to_mode(&mode, &f);
    drm_debug_print(DRM_DBG_CAT_KMS, "TV mode:\n");
    drm_mode_log_modeline(&mode);
    // A window never programmed reads 0 wide or high: nothing to scale
    // by (and a division by zero otherwise).
    if (w && h) {
        // The far margin is what the window leaves over: a 720-wide format with x = 54 and w = 620
        // gives 720 - 54 - 620 = 46.
        intel_tv_scale_horizontal(&mode, adjusted->crtc_hdisplay, x, mode.hdisplay - x - w);
        intel_tv_scale_vertical(&mode, adjusted->crtc_vdisplay, y, mode.vdisplay - y - h);
    }
    // The clock is the one value taken from the rebuilt mode; the other timings in the adjusted
    // mode stay as they were.
    adjusted->crtc_clock = mode.clock;
    // Mirrors the halving done in intel_tv_compute_state when the pipe itself scans out
    // interlaced.
    if (adjusted->flags & DRM_MODE_FLAG_INTERLACE)
        adjusted->crtc_clock /= 2;
    if (IS_PLATFORM(dev, INTEL_I965GM))
        cs->pipe_mode_flags |= INTEL_MODE_FLAG_USE_SCANLINE_COUNTER;
}

// ---------------------------------------------------------------------------
// Detection.

// Drives the sense level on the DAC lines for one frame and reads what
// loads them.
int tv_sense(vyra_device* dev, drm_kms_connector* connector, pipe p)
{
    // Both status bits are masked during sensing, so that driving the DAC lines by hand does not
    // report itself as a hotplug event.
    constexpr u32 tv_hotplug_status = PIPE_HOTPLUG_INTERRUPT_STATUS | PIPE_HOTPLUG_TV_INTERRUPT_STATUS;
    const bool hpd = connector->polled & DRM_CONNECTOR_POLL_HPD;
    if (hpd) {
        irq_lock_guard section;
        vyra_pipestat_clear_bits(dev, PIPE_A, tv_hotplug_status);
    }
    const u32 save_dac = intel_de_read(dev, TV_DAC);
    const u32 save_ctl = intel_de_read(dev, TV_CTL);
    // Normal encoding is switched off and monitor-detect mode selected, with the encoder tied to
    // the borrowed pipe so that its vblank paces the measurement.
    const u32 ctl = (save_ctl & ~(TV_ENC_ENABLE | TV_ENC_PIPE_SEL.mask | TV_TEST_MODE_MASK)) |
                    field_prep(TV_ENC_PIPE_SEL, static_cast<u32>(p)) | TV_TEST_MODE_MONITOR_DETECT;
    u32 dac = (save_dac & TV_DAC_DETECT_KEEP) | TV_DAC_DETECT_BITS;
    if (IS_PLATFORM(dev, INTEL_GM45))
        dac = (save_dac & TV_DAC_DETECT_KEEP_GM45) | TV_DAC_DETECT_BITS_GM45;

    intel_de_write(dev, TV_CTL, ctl);
    intel_de_write(dev, TV_DAC, dac);
    // Forces the writes out to the device before the wait starts; otherwise the frame might begin
    // with the old DAC setting.
    intel_de_posting_read(dev, TV_DAC);
    tv_wait_next_vblank(dev, p);
    const u32 result = intel_de_read(dev, TV_DAC);
    drm_debug_print(DRM_DBG_CAT_KMS, "TV detected: %x, %x\n", ctl, result);
    const int type = intel_tv_sense_type(result);

    // The override bit is dropped even if it was set on entry, so the DAC lines go back under the
    // encoder's control.
    intel_de_write(dev, TV_DAC, save_dac & ~DAC_CTL_OVERRIDE);
    intel_de_write(dev, TV_CTL, save_ctl);
    intel_de_posting_read(dev, TV_CTL);
    // Gives the restored state a frame to settle before the hotplug status bits are enabled again.
    tv_wait_next_vblank(dev, p);
    if (hpd) {
        irq_lock_guard section;
        vyra_pipestat_set_bits(dev, PIPE_A, tv_hotplug_status);
    }
    return type;
}

// Returns a connector status, or a negative error from acquiring the pipe. Without force the last
// known status is returned, because sensing needs a mode set and would disturb the display.
int intel_tv_detect_status(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_tv_device* tv = to_tv_device(to_driver_connector(connector)->encoder);
    drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] force=%d\n", connector->base.id, connector->name, force);
    if (vyra_warn_on(dev, !HAS_DISPLAY(dev), "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))"))
        return connector_status_disconnected;
    if (dev->params.disable_display)
        return connector_status_disconnected;
    if (!force)
        return connector->status;

    intel_load_detect_pipe saved{};
    int ret = intel_load_detect_pipe_acquire(connector, &saved, ctx);
    // A negative value is an error such as a lock conflict and must reach the caller for a retry,
    // while 0 means no pipe could be had and so nothing is known about the connection.
    if (ret < 0)
        return ret;
    if (ret == 0)
        return connector_status_unknown;
    // The connector has a CRTC in its state here because the load-detect pipe is held; the pipe
    // must be read before the release below.
    const pipe p = to_intel_crtc(connector->state->crtc)->pipe;
    const int type = tv_sense(dev, connector, p);
    intel_load_detect_pipe_release(connector, &saved, ctx);

    if (type < 0)
        return connector_status_disconnected;
    // Kept for intel_tv_program, which chooses levels and colour conversion by it.
    tv->type = type;
    // Composite and S-video cannot carry a component-only format.
    if (type != DRM_MODE_CONNECTOR_Component && (tv_format_of(connector->state)->flags & TV_FORMAT_COMPONENT_ONLY))
        connector->state->tv.mode = 0;
    return connector_status_connected;
}

// ---------------------------------------------------------------------------
// Set-up.

drm_kms_connector_state* intel_tv_state_duplicate(drm_kms_connector* connector)
{
    auto* state = static_cast<digital_connector_state*>(
        kmalloc_memdup(connector->state, sizeof(digital_connector_state), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    drm_atomic_helper_connector_state_copy(connector, &state->base);
    return &state->base;
}

const drm_kms_connector_funcs intel_tv_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.fill_modes = drm_connector_probe_modes;
    f.late_register = intel_connector_late_register;
    f.early_unregister = intel_connector_early_unregister;
    f.destroy = intel_connector_teardown;
    f.atomic_duplicate_state = intel_tv_state_duplicate;
    f.atomic_destroy_state = drm_atomic_helper_connector_destroy_hook;
    return f;
}();

const drm_kms_connector_helper_ops intel_tv_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_tv_list_modes;
    h.detect_ctx = intel_tv_detect_status;
    h.mode_valid = intel_tv_mode_check;
    h.atomic_check = intel_tv_connector_check;
    return h;
}();

const drm_kms_encoder_funcs intel_tv_encoder_funcs = {nullptr, intel_encoder_teardown, nullptr, nullptr};

// The encoder answers only when its DAC keeps the sense-enable bit.
bool tv_encoder_present(vyra_device* dev)
{
    const u32 save = intel_de_read(dev, TV_DAC);
    intel_de_write(dev, TV_DAC, save | DAC_CTL_OVERRIDE);
    const u32 on = intel_de_read(dev, TV_DAC);
    intel_de_write(dev, TV_DAC, save & ~DAC_CTL_OVERRIDE);
    const u32 off = intel_de_read(dev, TV_DAC);
    intel_de_write(dev, TV_DAC, save);
    // Both readings are needed: a register stuck at zeros fails the first test and one stuck at
    // ones fails the second.
    return (on & DAC_CTL_OVERRIDE) && !(off & DAC_CTL_OVERRIDE);
}

void tv_encoder_fields(intel_tv_device* tv)
{
    intel_encoder* e = &tv->base;
    e->compute_state = intel_tv_compute_state;
    e->prepare_enable = intel_tv_program;
    e->enable_output = intel_tv_output_on;
    e->disable_output = intel_tv_output_off;
    e->read_hw_state = intel_tv_read_hw_state;
    e->read_config = intel_tv_read_config;
    e->type = INTEL_OUTPUT_TV;
    e->port = PORT_NONE;
    e->power_domain = intel_display_power_domain::PORT_OTHER;
    e->pipe_mask = 0xff;
    // The encoder cannot share its pipe with another output.
    e->cloneable = 0;
    tv->type = 0;
}

void tv_properties_attach(vyra_device* dev, driver_connector* connector)
{
    // The names are gathered in table order and the loop stops at the first unsupported format
    // instead of skipping it, so a property value is also an index into the format table.
    const char* names[TV_FORMAT_COUNT];
    u32 count = 0;
    for (const intel_tv_format& f : intel_tv_format_table) {
        // Display version 3 cannot run the formats without oversampling.
        if (DISPLAY_VER(dev) == 3 && f.oversample == 1)
            break;
        names[count++] = f.name;
    }
    (void)drm_connector_new_tv_props(&dev->drm, count, names);
    const mode_config& mc = dev->drm.mode_config;
    drm_kms_object* obj = &connector->base.base;
    const drm_kms_connector_state* s = connector->base.state;
    // The initial property values are copied from the connector state, so the default format and
    // margins must be set before this is called.
    drm_object_add_property(obj, mc.tv_mode_property, s->tv.mode);
    drm_object_add_property(obj, mc.tv_left_margin_property, s->tv.margins.left);
    drm_object_add_property(obj, mc.tv_top_margin_property, s->tv.margins.top);
    drm_object_add_property(obj, mc.tv_right_margin_property, s->tv.margins.right);
    drm_object_add_property(obj, mc.tv_bottom_margin_property, s->tv.margins.bottom);
}

}  // namespace

int intel_tv_sense_type(u32 dac)
{
    // Composite and component are told apart by the whole sense field, while S-video is matched
    // through its own mask. The result is a DRM connector type, or -1 when no pattern fits.
    const u32 sense = field_get(TV_DAC_SENSE, dac);
    if (sense == TV_DAC_SENSE_COMPOSITE) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Detected Composite TV connection\n");
        return DRM_MODE_CONNECTOR_Composite;
    }
    if ((dac & TV_DAC_SVIDEO_MASK) == TV_DAC_SVIDEO_SENSE) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Detected S-Video TV connection\n");
        return DRM_MODE_CONNECTOR_SVIDEO;
    }
    if (sense == TV_DAC_SENSE_COMPONENT) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Detected Component TV connection\n");
        return DRM_MODE_CONNECTOR_Component;
    }
    drm_debug_print(DRM_DBG_CAT_KMS, "Unrecognised TV connection\n");
    return -1;
}

// Table fields mostly hold the last count rather than a length, hence the added ones. With htotal
// 857, hblank_start 842, hblank_end 122 and hsync_end 64, hdisplay is 720, hsync_start 720 + 857 -
// 842 = 735, hsync_end 799 and htotal 858.
void intel_tv_format_to_mode(drm_kms_mode* mode, const intel_tv_format* f)
{
    const bool progressive = tv_format_progressive(f);
    // Undoes the oversampling. An interlaced format is divided by half the factor because its
    // totals cover both fields, yet it should run at the field rate: 108000 kHz gives 27000 both
    // for progressive at 4x and for interlaced at 8x.
    mode->clock = static_cast<int>(f->clock / (progressive ? f->oversample : f->oversample / 2u));
    mode->hdisplay = static_cast<u16>(f->hblank_start - f->hblank_end);
    mode->hsync_start = static_cast<u16>(mode->hdisplay + f->htotal - f->hblank_start);
    mode->hsync_end = static_cast<u16>(mode->hsync_start + f->hsync_end);
    mode->htotal = static_cast<u16>(f->htotal + 1);
    if (progressive) {
        mode->vdisplay = static_cast<u16>(f->nbr_end + 1);
        mode->vsync_start = static_cast<u16>(mode->vdisplay + f->vsync_start_f1 + 1);
        mode->vsync_end = static_cast<u16>(mode->vsync_start + f->vsync_len);
        mode->vtotal = static_cast<u16>(mode->vdisplay + f->vi_end_f1 + 1);
    } else {
        // Counts the lines of both fields, so nbr_end 239 gives 480 lines here, whereas a
        // progressive format needs 479 for the same height.
        mode->vdisplay = static_cast<u16>(2 * f->nbr_end + 2);
        mode->vsync_start = static_cast<u16>(mode->vdisplay + f->vsync_start_f1 + f->vsync_start_f2 + 2);
        mode->vsync_end = static_cast<u16>(mode->vsync_start + 2 * f->vsync_len);
        mode->vtotal = static_cast<u16>(mode->vdisplay + f->vi_end_f1 + f->vi_end_f2 + 2);
    }
    mode->flags = 0;
    str_printf_clamped(mode->name, sizeof(mode->name), "%dx%d%c (%s)", mode->hdisplay, mode->vdisplay,
                       progressive ? 'p' : 'i', f->name ? f->name : "");
}

namespace {

// One axis of a mode: its active size, sync start and end, and total.
struct tv_axis {
    u16 drm_kms_mode::*display;
    u16 drm_kms_mode::*sync_start;
    u16 drm_kms_mode::*sync_end;
    u16 drm_kms_mode::*total;
};
constexpr tv_axis tv_horizontal = {&drm_kms_mode::hdisplay, &drm_kms_mode::hsync_start, &drm_kms_mode::hsync_end,
                                   &drm_kms_mode::htotal};
constexpr tv_axis tv_vertical = {&drm_kms_mode::vdisplay, &drm_kms_mode::vsync_start, &drm_kms_mode::vsync_end,
                                 &drm_kms_mode::vtotal};

// Stretches the window between the two margins of an axis to `size`; the
// sync keeps its place after the far margin and the clock follows the new
// total.
void tv_scale_axis(drm_kms_mode* mode, const tv_axis& axis, int size, int near, int far)
{
    // The distances from the end of the window to the sync edges are taken before any field is
    // overwritten; the far margin counts as part of the blanking.
    const int a = mode->*axis.sync_start - mode->*axis.display + far;
    const int b = mode->*axis.sync_end - mode->*axis.display + far;
    const int total = mode->*axis.total;
    // Display 800, total 1000, sync 840 to 900, margins 50 and 50, size 1400: the window is 700,
    // so the total becomes 2000 and the clock doubles. Sync start is 1400 + 90 * 2 = 1580 and sync
    // end 1400 + 150 * 2 = 1700. The margins must leave a window wider than 0.
    const int new_total = total * size / (mode->*axis.display - near - far);
    // The product of a clock in kHz and a total may exceed 32 bits, hence the wider type. Scaling
    // by the total's ratio keeps the time per line or frame the same, apart from rounding.
    mode->clock = static_cast<int>(static_cast<s64>(mode->clock) * new_total / total);
    mode->*axis.display = static_cast<u16>(size);
    mode->*axis.sync_start = static_cast<u16>(size + a * new_total / total);
    mode->*axis.sync_end = static_cast<u16>(size + b * new_total / total);
    mode->*axis.total = static_cast<u16>(new_total);
}

}  // namespace

void intel_tv_scale_horizontal(drm_kms_mode* mode, int hdisplay, int left, int right)
{
    tv_scale_axis(mode, tv_horizontal, hdisplay, left, right);
}

void intel_tv_scale_vertical(drm_kms_mode* mode, int vdisplay, int top, int bottom)
{
    tv_scale_axis(mode, tv_vertical, vdisplay, top, bottom);
}

// Registers the TV output if the fuse, the BIOS tables and a register probe all agree that it
// exists. Any failure returns quietly after freeing what was allocated, and the device goes on
// without a TV connector.
void intel_tv_output_init(vyra_device* dev)
{
    if (field_get(TV_FUSE_STATE, intel_de_read(dev, TV_CTL)) == TV_FUSE_STATE_DISABLED)
        return;
    if (!intel_bios_tv_output_listed(dev)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Integrated TV is not present.\n");
        return;
    }
    // This probe writes to the DAC register, so it comes after the checks that merely read.
    if (!tv_encoder_present(dev))
        return;
    auto* tv = static_cast<intel_tv_device*>(kzalloc(sizeof(intel_tv_device), ALLOC_KERNEL));
    if (!tv)
        return;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(tv);
        return;
    }
    drm_kms_connector* base = &connector->base;
    base->polled = DRM_CONNECTOR_POLL_CONNECT;
    connector->polled = DRM_CONNECTOR_POLL_CONNECT;
    if (drm_connector_setup(&dev->drm, base, &intel_tv_connector_funcs, DRM_MODE_CONNECTOR_SVIDEO)) {
        // The connector was never registered at this point, so it is discarded directly; once
        // set-up has succeeded, the failure path below goes through its destroy hook instead.
        intel_connector_discard(connector);
        kfree(tv);
        return;
    }
    if (drm_encoder_setup(&dev->drm, &tv->base.base, &intel_tv_encoder_funcs, DRM_MODE_ENCODER_TVDAC, "TV")) {
        base->funcs->destroy(base);
        kfree(tv);
        return;
    }
    tv_encoder_fields(tv);
    // The encoder's own mask of 0xff is wider than the hardware, so the CRTCs offered to user
    // space are limited to the pipes the device really has.
    tv->base.base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;
    connector->get_hw_state = intel_connector_read_hw_state;
    (void)intel_connector_bind_encoder(connector, &tv->base);

    drm_kms_connector_state* s = base->state;
    // Default margins make up for overscan: left and right take 100 pixels, top and bottom 73
    // lines. They must be in the state before tv_properties_attach copies them.
    s->tv.margins.left = 54;
    s->tv.margins.right = 46;
    s->tv.margins.top = 36;
    s->tv.margins.bottom = 37;
    s->tv.mode = 0;
    base->helper_private = &intel_tv_connector_helpers;
    base->interlace_allowed = false;
    base->doublescan_allowed = false;
    tv_properties_attach(dev, connector);
}

}  // namespace vmod
