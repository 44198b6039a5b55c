// The SDVO output: the probe of an SDVO encoder chip on a port, the pipe
// configuration, the chip and port programming around a mode set, and the
// readout. The connectors are in intel_sdvo_connector.cpp, the chip
// protocol in intel_sdvo_proto.cpp.
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"

#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/hdmi.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

output_port_reg sdvo_reg(const intel_sdvo_device* sdvo) { return sdvo->port_reg; }
bool sdvo_has_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE; }

// Points the chip at its input 0, the one this driver feeds. Commands about input timings act on
// the selected input, so this goes before them.
bool sdvo_set_target_input(intel_sdvo_device* sdvo)
{
    const u8 input = 0;
    return intel_sdvo_command(sdvo, sdvo_cmd::SET_TARGET_INPUT, &input, 1);
}

bool sdvo_set_u8(intel_sdvo_device* sdvo, u8 opcode, u8 value) { return intel_sdvo_command(sdvo, opcode, &value, 1); }

// The connector the state routes to this encoder.
sdvo_output_connector* sdvo_state_connector(const drm_kms_connector_state* conn_state)
{
    return to_sdvo_connector(conn_state->connector);
}

// The result can be null when the panel has no known mode, and the users of this function test for
// that.
const drm_kms_mode* sdvo_fixed_mode(sdvo_output_connector* connector)
{
    return intel_connector_panel_fixed_mode(&connector->base.base);
}

// ---------------------------------------------------------------------------
// Pipe configuration.

// The chip's preferred input timing for the output mode becomes the
// adjusted mode.
bool sdvo_preferred_input_mode(intel_sdvo_device* sdvo, sdvo_output_connector* connector,
                               const drm_kms_mode* mode, drm_kms_mode* adjusted)
{
    // The chip's answer is read in two 8-byte halves into one DTD. The adjusted mode and
    // dtd_sdvo_flags are written only after both halves arrived, so a false return leaves them as
    // they were.
    if (!sdvo_set_target_input(sdvo))
        return false;
    // The chip takes the clock in units of 10 kHz, low byte first: 65000 kHz becomes 6500, sent as
    // 0x64 0x19.
    const u16 clock = static_cast<u16>(mode->clock / 10);
    const drm_kms_mode* fixed = sdvo_connector_is_lvds(connector) ? sdvo_fixed_mode(connector) : nullptr;
    // Scaling is reported only for an LVDS panel whose own size differs from the requested mode; a
    // TV has no fixed mode here and sends 0.
    const bool scaled = fixed && (fixed->hdisplay != mode->hdisplay || fixed->vdisplay != mode->vdisplay);
    const u8 args[7] = {static_cast<u8>(clock),         static_cast<u8>(clock >> 8),
                        static_cast<u8>(mode->hdisplay), static_cast<u8>(mode->hdisplay >> 8),
                        static_cast<u8>(mode->vdisplay), static_cast<u8>(mode->vdisplay >> 8),
                        static_cast<u8>(scaled ? SDVO_PREFERRED_INPUT_SCALED : 0)};
    if (!intel_sdvo_command(sdvo, sdvo_cmd::CREATE_PREFERRED_INPUT_TIMING, args, sizeof(args)))
        return false;
    intel_sdvo_dtd dtd;
    u8* b = reinterpret_cast<u8*>(&dtd);
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_PREFERRED_INPUT_TIMING_PART1, b, 8) ||
        !intel_sdvo_query(sdvo, sdvo_cmd::GET_PREFERRED_INPUT_TIMING_PART2, b + 8, 8))
        return false;
    intel_sdvo_dtd_to_mode(adjusted, &dtd);
    // intel_sdvo_program_chip copies these flags into the input timing it sends for TV and LVDS,
    // and sdvo_port_value reads the stall request from them.
    sdvo->dtd_sdvo_flags = dtd.sdvo_flags;
    return true;
}

// Raises slow clocks so that the port runs at 100000 kHz or more for pixel clocks from 25000 kHz
// up: 27000 x 4 gives 108000, 65000 x 2 gives 130000, and 148500 stays as it is.
u32 sdvo_pixel_multiplier(int clock_khz)
{
    if (clock_khz >= 100000)
        return 1;
    if (clock_khz >= 50000)
        return 2;
    return 4;
}

// Fixed PLL settings for the SDVO TV clock ranges.
struct sdvo_tv_pll_row {
    int min_khz, max_khz;  // [min, max)
    dpll_dividers dividers;
};
// The ranges meet at 140500 without a gap. The last bound is 200001 because the end is exclusive
// and 200000 must still match.
constexpr sdvo_tv_pll_row sdvo_tv_pll_table[] = {
    {100000, 140500, {.n = 3, .m1 = 16, .m2 = 8, .p1 = 2, .p2 = 10, .dot = 0, .vco = 0, .m = 0, .p = 0}},
    {140500, 200001, {.n = 6, .m1 = 12, .m2 = 8, .p1 = 1, .p2 = 10, .dot = 0, .vco = 0, .m = 0, .p = 0}},
};

// Looks up the dividers by port clock, which already includes the pixel multiplier, so port_clock
// must be set first. A 27000 kHz mode runs the port at 108000 and takes the first row. Outside the
// table the dividers and clock_set stay untouched and a warning is logged.
void sdvo_tv_clock_pick(vyra_device* dev, crtc_state* cs)
{
    for (const sdvo_tv_pll_row& row : sdvo_tv_pll_table) {
        if (cs->port_clock >= row.min_khz && cs->port_clock < row.max_khz) {
            cs->dpll = row.dividers;
            cs->clock_set = true;
            return;
        }
    }
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "SDVO TV clock out of range: %i\n", cs->port_clock);
}

// Builds the frame in the state, where sdvo_write_avi_infoframe finds it at mode set. The
// quantization range comes from limited_color_range, so that has to be decided before the call. A
// frame that cannot be built or does not validate rejects the configuration.
int sdvo_avi_infoframe_compute(vyra_device* dev, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    hdmi_avi_frame* frame = &cs->infoframes.avi.avi;
    cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_AVI);
    if (drm_avi_infoframe_from_mode(frame, conn_state->connector, &cs->hw.adjusted_mode)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "bad AVI infoframe\n");
        return -EINVAL;
    }
    drm_avi_infoframe_set_quant_range(frame, conn_state->connector, &cs->hw.adjusted_mode,
                                      cs->limited_color_range ? HDMI_QUANTIZATION_RANGE_LIMITED
                                                              : HDMI_QUANTIZATION_RANGE_FULL);
    int ret = hdmi_avi_infoframe_validate(frame);
    if (vyra_warn_on(dev, ret, "drm_WARN_ON(ret)")) {
        drm_debug_print(DRM_DBG_CAT_KMS, "bad AVI infoframe\n");
        return -EINVAL;
    }
    return 0;
}

// Settles everything the mode set needs, in order of dependence: adjusted mode, multiplier, port
// clock, sink type, colour range, then the TV dividers and the infoframe built from them. Returns
// -EINVAL for a TV or LVDS output whose timing is missing or refused, for double-scan modes and
// for a bad infoframe.
int intel_sdvo_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    vyra_device* dev = sdvo_dev(sdvo);
    sdvo_output_connector* connector = sdvo_state_connector(conn_state);
    const digital_connector_state* dstate = to_digital_connector_state(conn_state);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    const drm_kms_mode* mode = &cs->hw.mode;

    drm_debug_print(DRM_DBG_CAT_KMS, "forcing bpc to 8 for SDVO\n");
    // 8 bits for each of three colour channels make 24 bits per pixel.
    cs->pipe_bpp = 24;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    if (sdvo_has_pch(dev))
        cs->has_pch_encoder = true;

    // TV and LVDS chips scale: the pipe runs the chip's preferred input
    // timing for the output mode.
    if (sdvo_connector_is_tv(connector) || sdvo_connector_is_lvds(connector)) {
        // The output timing goes to the chip first, because the preferred input timing asked for
        // next depends on it. A panel takes its fixed mode, a TV the requested mode.
        const drm_kms_mode* out = sdvo_connector_is_lvds(connector) ? sdvo_fixed_mode(connector) : mode;
        if (!out || !intel_sdvo_output_timing_from_mode(sdvo, out))
            return -EINVAL;
        (void)sdvo_preferred_input_mode(sdvo, connector, mode, adjusted);
        if (sdvo_connector_is_tv(connector))
            cs->sdvo_tv_clock = true;
    }
    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;

    // Uses the adjusted clock, which the chip's preferred timing may just have replaced, and not
    // the clock of the requested mode.
    cs->pixel_multiplier = sdvo_pixel_multiplier(adjusted->crtc_clock);
    cs->port_clock = static_cast<int>(static_cast<s64>(adjusted->crtc_clock) * cs->pixel_multiplier);

    // An HDMI monitor can still be driven as DVI when the user forces audio to the DVI setting;
    // infoframe and audio are then both left out.
    cs->has_hdmi_sink = sdvo->has_hdmi_monitor && dstate->force_audio != HDMI_AUDIO_OFF_DVI;
    // On automatic, audio follows what the monitor reported; otherwise only an explicit "on"
    // enables it, even if the monitor reported none.
    if (cs->has_hdmi_sink)
        cs->has_audio = dstate->force_audio == HDMI_AUDIO_AUTO ? sdvo->has_hdmi_audio
                                                                : dstate->force_audio == HDMI_AUDIO_ON;
    cs->limited_color_range = (sdvo->colorimetry_cap & SDVO_COLORIMETRY_CAP_RGB220) &&
                              intel_hdmi_wants_limited_range(cs, conn_state);

    if (cs->sdvo_tv_clock)
        sdvo_tv_clock_pick(dev, cs);
    // Has to come before the infoframe, which is computed from the adjusted mode; a value of 0
    // leaves the mode's own aspect ratio.
    if (conn_state->aspect_ratio_value)
        adjusted->picture_aspect = static_cast<int>(conn_state->aspect_ratio_value);
    if (cs->has_hdmi_sink)
        return sdvo_avi_infoframe_compute(dev, cs, conn_state);
    return 0;
}

// ---------------------------------------------------------------------------
// Mode set.

void sdvo_write_avi_infoframe(intel_sdvo_device* sdvo, const crtc_state* cs)
{
    vyra_device* dev = sdvo_dev(sdvo);
    if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_AVI)))
        return;
    const hdmi_infoframe_data* frame = &cs->infoframes.avi;
    if (vyra_warn_on(dev, frame->any.type != HDMI_INFOFRAME_TYPE_AVI,
                     "drm_WARN_ON(frame->any.type != HDMI_INFOFRAME_TYPE_AVI)"))
        return;
    u8 buf[HDMI_INFOFRAME_HEADER_SIZE + HDMI_AVI_INFOFRAME_SIZE] = {};
    int len = hdmi_infoframe_pack_unchecked(frame, buf, sizeof(buf));
    if (vyra_warn_on(dev, len < 0, "drm_WARN_ON(len < 0)"))
        return;
    (void)intel_sdvo_hbuf_write(sdvo, SDVO_HBUF_INDEX_AVI_IF, SDVO_HBUF_TX_VSYNC, buf, static_cast<u32>(len));
}

// A DVI sink needs one command. An HDMI sink gets encoding, colour range, infoframe and pixel
// repetition in turn, and the result is that of the last command alone.
bool sdvo_program_encode(intel_sdvo_device* sdvo, const crtc_state* cs)
{
    if (!cs->has_hdmi_sink)
        return sdvo_set_u8(sdvo, sdvo_cmd::SET_ENCODE, SDVO_ENCODE_DVI);
    (void)sdvo_set_u8(sdvo, sdvo_cmd::SET_ENCODE, SDVO_ENCODE_HDMI);
    (void)sdvo_set_u8(sdvo, sdvo_cmd::SET_COLORIMETRY,
                      cs->limited_color_range ? SDVO_COLORIMETRY_RGB220 : SDVO_COLORIMETRY_RGB256);
    sdvo_write_avi_infoframe(sdvo, cs);
    return sdvo_set_u8(sdvo, sdvo_cmd::SET_PIXEL_REPLI,
                       (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_DBLCLK) ? 1 : 0);
}

// The inverse of sdvo_multiplier_of_code for 1, 2 and 4, the values sdvo_pixel_multiplier returns.
// Another value is warned about and programmed as 1X.
u8 sdvo_clock_rate_code(vyra_device* dev, u32 multiplier)
{
    switch (multiplier) {
    case 1:
        return SDVO_CLOCK_RATE_MULT_1X;
    case 2:
        return SDVO_CLOCK_RATE_MULT_2X;
    case 4:
        return SDVO_CLOCK_RATE_MULT_4X;
    default:
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "unknown pixel multiplier specified\n");
        return SDVO_CLOCK_RATE_MULT_1X;
    }
}

// Display versions 3 and below (but the 945 and G33 families) carry the
// multiplier in the port too.
bool sdvo_port_carries_multiplier(const vyra_device* dev)
{
    return DISPLAY_VER(dev) <= 3 && !IS_PLATFORM(dev, INTEL_I945G) && !IS_PLATFORM(dev, INTEL_I945GM) &&
           !IS_PLATFORM(dev, INTEL_G33) && !IS_PLATFORM(dev, INTEL_PINEVIEW);
}

// Composes the port register from fixed bits, the pipe, the multiplier and the stall bit. It only
// computes the value; on display versions 3 and below it also reads the register to keep the bits
// of the port's preserve mask.
u32 sdvo_port_value(intel_sdvo_device* sdvo, const crtc_state* cs, const intel_sdvo_dtd* input_dtd)
{
    vyra_device* dev = sdvo_dev(sdvo);
    u32 v;
    if (DISPLAY_VER(dev) <= 3) {
        const u32 keep = sdvo->port == PORT_B ? SDVOB_PRESERVE_MASK : SDVOC_PRESERVE_MASK;
        v = (intel_de_read(dev, sdvo_reg(sdvo)) & keep) | SDVO_GEN3_FIXED_BITS;
    } else {
        v = DISPLAY_VER(dev) == 4 ? SDVO_GEN4_FIXED_BITS : SDVO_LATER_FIXED_BITS;
    }
    const u32 p = static_cast<u32>(crtc_of_state(cs)->pipe);
    // PCH_COUGARPOINT has its pipe select in another field, so the value must go through the
    // matching one; intel_sdvo_reg_port_enabled makes the same distinction when it reads.
    v |= dev->pch_type == PCH_COUGARPOINT ? field_prep(SDVO_PIPE_SEL_CPT, p) : field_prep(SDVO_PIPE_SEL, p);
    // The field holds the multiplier minus one: 4 is stored as 3. intel_sdvo_read_config adds the
    // one back.
    if (sdvo_port_carries_multiplier(dev))
        v |= field_prep(SDVO_PORT_MULTIPLY, cs->pixel_multiplier - 1);
    if ((input_dtd->sdvo_flags & SDVO_NEED_TO_STALL) && DISPLAY_VER(dev) <= 4)
        v |= SDVO_STALL_SELECT;
    return v;
}

// Prepares chip and port before the output is switched on. The chip's commands act on whatever
// target was chosen last, so output timings follow SET_TARGET_OUTPUT and input timings follow the
// target input. A target, TV format or clock rate command that fails ends the work before the port
// register is written; failed timings are only logged.
void intel_sdvo_program_chip(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    vyra_device* dev = sdvo_dev(sdvo);
    sdvo_output_connector* connector = sdvo_state_connector(conn_state);
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;

    intel_sdvo_send_knobs(sdvo, connector, to_sdvo_connector_state(conn_state));

    // The first two bytes carry the attached output, low byte first, and the last two are zero, so
    // nothing is routed from them.
    const u8 map[4] = {static_cast<u8>(sdvo->attached_output), static_cast<u8>(sdvo->attached_output >> 8), 0, 0};
    (void)intel_sdvo_command(sdvo, sdvo_cmd::SET_IN_OUT_MAP, map, 4);
    if (!intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_TARGET_OUTPUT, sdvo->attached_output))
        return;

    // The target output is set just above.
    const drm_kms_mode* out = sdvo_connector_is_lvds(connector) ? sdvo_fixed_mode(connector) : &cs->hw.mode;
    intel_sdvo_dtd output_dtd;
    // Filled only when there is a mode; the test below checks for null before it uses the DTD, and
    // a panel without a fixed mode ends in the logged failure.
    if (out)
        intel_sdvo_mode_to_dtd(&output_dtd, out);
    if (!out || !intel_sdvo_timing_write(sdvo, sdvo_cmd::SET_OUTPUT_TIMINGS_PART1, &output_dtd))
        dev_print_info(&dev->pdev->dev, "[drm] Setting output timings on %s failed\n",
                       sdvo_port_label(sdvo));

    if (!sdvo_set_target_input(sdvo))
        return;
    (void)sdvo_program_encode(sdvo, cs);

    if (sdvo_connector_is_tv(connector)) {
        // The chip wants a bit mask and not a number: mode 9 becomes 0x200, sent as the bytes 0x00
        // 0x02 followed by zeros.
        const u32 format = 1u << to_sdvo_connector_state(conn_state)->base.base.tv.mode;
        const u8 args[6] = {static_cast<u8>(format), static_cast<u8>(format >> 8), static_cast<u8>(format >> 16),
                            static_cast<u8>(format >> 24), 0, 0};
        if (!intel_sdvo_command(sdvo, sdvo_cmd::SET_TV_FORMAT, args, 6))
            return;
    }

    intel_sdvo_dtd input_dtd;
    intel_sdvo_mode_to_dtd(&input_dtd, adjusted);
    // A DTD built from a mode lacks the flags the chip asked for with its preferred timing, so
    // they are put back from the device.
    if (sdvo_connector_is_tv(connector) || sdvo_connector_is_lvds(connector))
        input_dtd.sdvo_flags = sdvo->dtd_sdvo_flags;
    if (!intel_sdvo_timing_write(sdvo, sdvo_cmd::SET_INPUT_TIMINGS_PART1, &input_dtd))
        dev_print_info(&dev->pdev->dev, "[drm] Setting input timings on %s failed\n",
                       sdvo_port_label(sdvo));

    if (!sdvo_set_u8(sdvo, sdvo_cmd::SET_CLOCK_RATE_MULT, sdvo_clock_rate_code(dev, cs->pixel_multiplier)))
        return;
    // Comes last, once the chip knows its timings and clock rate. intel_sdvo_output_on later reads
    // this value back and adds PORT_ENABLE.
    intel_sdvo_port_reg_write(sdvo, sdvo_port_value(sdvo, cs, &input_dtd));
}

// Hands the monitor's ELD to the chip. Audio status is cleared before the buffer changes and set
// again after it, so the ELD is not marked valid while it is half written.
void sdvo_enable_audio(intel_sdvo_device* sdvo, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    drm_kms_connector* connector = conn_state->connector;
    u8* eld = connector->eld;
    // Byte 6 of an ELD holds the audio delay in units of 2 ms, so 40 ms is stored as 20.
    eld[6] = static_cast<u8>(drm_hdmi_av_sync_delay_ms(connector, &cs->hw.adjusted_mode) / 2);
    // The ELD's own baseline length may claim more than the buffer holds.
    u32 len = 4u * eld[2] + 4u;
    if (len > sizeof(connector->eld))
        len = sizeof(connector->eld);
    (void)sdvo_set_u8(sdvo, sdvo_cmd::SET_AUDIO_STAT, 0);
    (void)intel_sdvo_hbuf_write(sdvo, SDVO_HBUF_INDEX_ELD, SDVO_HBUF_TX_DISABLED, eld, len);
    (void)sdvo_set_u8(sdvo, sdvo_cmd::SET_AUDIO_STAT, SDVO_AUDIO_ELD_VALID | SDVO_AUDIO_PRESENCE_DETECT);
}

// Starts the port first, so that the chip receives a signal to lock on to, then activates the
// chip's output, and audio last.
void intel_sdvo_output_on(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                          const drm_kms_connector_state* conn_state)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    vyra_device* dev = sdvo_dev(sdvo);
    const pipe p = crtc_of_state(cs)->pipe;
    intel_sdvo_port_reg_write(sdvo, intel_de_read(dev, sdvo_reg(sdvo)) | PORT_ENABLE);
    // Two frames give the chip time to lock on to the input before its training state is read.
    for (int i = 0; i < 2; i++)
        intel_pipe_wait_for_vblank(dev, p);

    u8 trained = 0;
    // Bit 0 belongs to the first input. A failed lock is only logged, and the output is activated
    // all the same.
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_TRAINED_INPUTS, &trained, 1) && !(trained & 1))
        drm_debug_print(DRM_DBG_CAT_KMS, "First %s output reported failure to sync\n",
                        sdvo_port_label(sdvo));
    (void)intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_ACTIVE_OUTPUTS, sdvo->attached_output);
    if (cs->has_audio)
        sdvo_enable_audio(sdvo, cs, conn_state);
}

// IBX: a port left on transcoder B keeps transcoder A's port select from
// working, so the disabled port passes through transcoder A once.
void sdvo_ibx_move_to_pipe_a(intel_sdvo_device* sdvo, u32 v)
{
    vyra_device* dev = sdvo_dev(sdvo);
    g4x_port_pipe_a_underruns_report(dev, false);
    v &= ~(PORT_ENABLE | SDVO_PIPE_SEL.mask);
    intel_sdvo_port_reg_write(sdvo, v | PORT_ENABLE);
    intel_sdvo_port_reg_write(sdvo, v);
    g4x_port_wait_vblank_if_active(dev, PIPE_A);
    g4x_port_pipe_a_underruns_report(dev, true);
}

// Goes in the reverse order of intel_sdvo_output_on: audio, the chip's outputs, then the port. It
// works from the old state, which says whether audio was on and which pipe fed the port.
void intel_sdvo_output_off(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state*)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    vyra_device* dev = sdvo_dev(sdvo);
    if (old_cs->has_audio)
        (void)sdvo_set_u8(sdvo, sdvo_cmd::SET_AUDIO_STAT, 0);
    (void)intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_ACTIVE_OUTPUTS, 0);
    const u32 v = intel_de_read(dev, sdvo_reg(sdvo)) & ~PORT_ENABLE;
    intel_sdvo_port_reg_write(sdvo, v);
    if (dev->pch_type == PCH_IBEXPEAK && crtc_of_state(old_cs)->pipe == PIPE_B)
        sdvo_ibx_move_to_pipe_a(sdvo, v);
}

// With a PCH, intel_sdvo_output_off is installed as finish_disable, so the disable_output hook has
// nothing left to do.
void pch_sdvo_output_off_nothing(display_atomic_state*, intel_encoder*, const crtc_state*,
                                 const drm_kms_connector_state*)
{
}

// ---------------------------------------------------------------------------
// Readout.

bool intel_sdvo_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    u8 active[2] = {};
    bool ok = intel_sdvo_query(sdvo, sdvo_cmd::GET_ACTIVE_OUTPUTS, active, 2);
    // Called on its own line and not inside the condition below, so that the pipe is filled in
    // even when the chip alone would decide the answer.
    bool on = intel_sdvo_reg_port_enabled(sdvo_dev(sdvo), sdvo_reg(sdvo), pipe);
    return on || (ok && (active[0] | active[1]));
}

// A negative length is a failed read and 0 means that the chip holds no frame; both leave the
// state's frame as it was. A frame of another type is logged but stays in the state.
void sdvo_read_avi_infoframe(intel_sdvo_device* sdvo, crtc_state* cs)
{
    u8 buf[HDMI_INFOFRAME_HEADER_SIZE + HDMI_AVI_INFOFRAME_SIZE] = {};
    int len = intel_sdvo_hbuf_read(sdvo, SDVO_HBUF_INDEX_AVI_IF, buf, sizeof(buf));
    if (len < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "failed to read AVI infoframe\n");
        return;
    }
    if (len == 0)
        return;
    hdmi_infoframe_data* frame = &cs->infoframes.avi;
    if (hdmi_infoframe_parse(frame, buf, static_cast<usize>(len))) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to unpack AVI infoframe\n");
        return;
    }
    if (frame->any.type != HDMI_INFOFRAME_TYPE_AVI)
        drm_debug_print(DRM_DBG_CAT_KMS, "Found the wrong infoframe type 0x%x (expected 0x%02x)\n", frame->any.type,
                        HDMI_INFOFRAME_TYPE_AVI);
}

// An unknown code gives 0, which differs from any real multiplier, so intel_sdvo_read_config
// reports it as a mismatch.
u32 sdvo_multiplier_of_code(u8 code)
{
    switch (code) {
    case SDVO_CLOCK_RATE_MULT_1X:
        return 1;
    case SDVO_CLOCK_RATE_MULT_2X:
        return 2;
    case SDVO_CLOCK_RATE_MULT_4X:
        return 4;
    default:
        return 0;
    }
}

// Rebuilds the state from port and chip. Each chip value is used only if its query succeeded, so a
// chip that does not answer leaves the matching fields unchanged.
void intel_sdvo_read_config(intel_encoder* encoder, crtc_state* cs)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    vyra_device* dev = sdvo_dev(sdvo);
    cs->output_types |= 1u << INTEL_OUTPUT_SDVO;

    intel_sdvo_dtd dtd;
    u8* b = reinterpret_cast<u8*>(&dtd);
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_INPUT_TIMINGS_PART1, b, 8) &&
        intel_sdvo_query(sdvo, sdvo_cmd::GET_INPUT_TIMINGS_PART2, b + 8, 8)) {
        // Each sync has a positive and a negative flag, and one of the two is set in any case;
        // having neither would mean that the polarity is unknown, as after a failed query.
        u32 flags = dtd.dtd_flags & SDVO_DTD_HSYNC_POSITIVE ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
        flags |= dtd.dtd_flags & SDVO_DTD_VSYNC_POSITIVE ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
        cs->hw.adjusted_mode.flags |= flags;
    } else {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "failed to retrieve SDVO DTD\n");
        cs->readout_quirks |= READOUT_QUIRK_NO_SYNC_POLARITY;
    }

    // Here the multiplier is read from the port itself. On other platforms the value already in
    // the state is used, and it must have been filled in before this call.
    if (IS_PLATFORM(dev, INTEL_VYRAG) || IS_PLATFORM(dev, INTEL_VYRAGM))
        cs->pixel_multiplier = field_get(SDVO_PORT_MULTIPLY, intel_de_read(dev, sdvo_reg(sdvo))) + 1;
    // Undoes the multiplication of intel_sdvo_compute_state: a port clock of 108000 with
    // multiplier 4 gives 27000. A multiplier of 0 is skipped to avoid a division by zero.
    int dotclock = cs->port_clock;
    if (cs->pixel_multiplier)
        dotclock /= static_cast<int>(cs->pixel_multiplier);
    cs->hw.adjusted_mode.crtc_clock = dotclock;

    u8 code = 0;
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_CLOCK_RATE_MULT, &code, 1)) {
        u32 mult = sdvo_multiplier_of_code(code);
        if (mult != cs->pixel_multiplier)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                          "%s %s: SDVO pixel multiplier mismatch, port: %i, encoder: %i\n", vyra_dev_label(dev),
                          vyra_dev_name(dev), static_cast<int>(cs->pixel_multiplier), static_cast<int>(mult));
    }

    // Shared by the three queries below; each test reads it only after its own query succeeded, so
    // a value left from the previous one is not mistaken for an answer.
    u8 v = 0;
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_COLORIMETRY, &v, 1) && v == SDVO_COLORIMETRY_RGB220)
        cs->limited_color_range = true;
    // Both bits must be set, the same pair sdvo_enable_audio writes once the ELD is in place.
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_AUDIO_STAT, &v, 1) &&
        (v & (SDVO_AUDIO_ELD_VALID | SDVO_AUDIO_PRESENCE_DETECT)) ==
            (SDVO_AUDIO_ELD_VALID | SDVO_AUDIO_PRESENCE_DETECT))
        cs->has_audio = true;
    if (intel_sdvo_query(sdvo, sdvo_cmd::GET_ENCODE, &v, 1) && v == SDVO_ENCODE_HDMI) {
        cs->has_hdmi_sink = true;
        cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_AVI);
        sdvo_read_avi_infoframe(sdvo, cs);
    }
}

// Sends the chip its hotplug mask again before the usual redetection, so that the next plug event
// is reported too.
intel_hotplug_result intel_sdvo_hotplug_rearm(intel_encoder* encoder, driver_connector* connector)
{
    intel_sdvo_device* sdvo = to_sdvo_device(encoder);
    (void)intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_ACTIVE_HOT_PLUG, sdvo->hotplug_active);
    return intel_encoder_hotplug_redetect(encoder, connector);
}

// ---------------------------------------------------------------------------
// Probe.

void intel_sdvo_encoder_destroy(drm_kms_encoder* base)
{
    intel_sdvo_device* sdvo = to_sdvo_device(to_intel_encoder(base));
    i2c_adapter_remove(&sdvo->ddc);
    intel_encoder_teardown(base);
}

const drm_kms_encoder_funcs intel_sdvo_encoder_funcs = {nullptr, intel_sdvo_encoder_destroy, nullptr, nullptr};

// The VBT has two entries: the first for PORT_B, the second for any other port.
const vbt_sdvo_mapping* sdvo_mapping(vyra_device* dev, port port)
{
    return &dev->vbt.sdvo_mappings[port == PORT_B ? 0 : 1];
}

// 8-bit address: the port's VBT mapping; else the one the other port's
// mapping leaves free; else the port's default.
u8 sdvo_slave_address(vyra_device* dev, port port)
{
    constexpr u8 addr_b = 0x70, addr_c = 0x72;
    const vbt_sdvo_mapping* mine = sdvo_mapping(dev, port);
    const vbt_sdvo_mapping* other = sdvo_mapping(dev, port == PORT_B ? PORT_C : PORT_B);
    if (mine->slave_addr)
        return mine->slave_addr;
    if (other->slave_addr)
        return other->slave_addr == addr_b ? addr_c : addr_b;
    return port == PORT_B ? addr_b : addr_c;
}

// The mapping's pin counts only if the VBT filled the entry in and the platform has that pin;
// otherwise the default pin is used.
i2c_bus_adapter* sdvo_i2c_adapter(vyra_device* dev, port port)
{
    constexpr u32 sdvo_default_pin = 5;
    const vbt_sdvo_mapping* m = sdvo_mapping(dev, port);
    u32 pin = m->initialized && intel_gmbus_is_valid_pin(dev, m->i2c_pin) ? m->i2c_pin : sdvo_default_pin;
    return intel_gmbus_adapter_for_pin(dev, pin);
}

// Without a VBT mapping: the bus of the first output by the number of
// the chip's outputs below it.
struct sdvo_ddc_row {
    u16 controlled;
    u16 mask;
};
// Rows are matched by equality, so they apply to a chip left with exactly one usable output.
constexpr sdvo_ddc_row sdvo_ddc_table[] = {
    {SDVO_OUTPUT_TMDS0, SDVO_DDC_BELOW_TMDS0}, {SDVO_OUTPUT_RGB0, SDVO_DDC_BELOW_RGB0},
    {SDVO_OUTPUT_LVDS0, SDVO_DDC_BELOW_LVDS0}, {SDVO_OUTPUT_TMDS1, SDVO_DDC_BELOW_TMDS1},
    {SDVO_OUTPUT_RGB1, SDVO_DDC_BELOW_RGB1},   {SDVO_OUTPUT_LVDS1, SDVO_DDC_BELOW_LVDS1},
};

// Returns a mask with one bit set, not a bus number. With a mapping the bit comes from the high
// half of ddc_pin: 0x20 gives 1 << 2, which is 4.
u8 sdvo_ddc_bus(vyra_device* dev, const intel_sdvo_device* sdvo)
{
    const vbt_sdvo_mapping* m = sdvo_mapping(dev, sdvo->port);
    if (m->initialized)
        return static_cast<u8>(1u << (m->ddc_pin >> 4));
    u16 mask = 0;
    for (const sdvo_ddc_row& row : sdvo_ddc_table)
        if (row.controlled == sdvo->controlled_output)
            mask = row.mask;
    // Counts the outputs the chip has among those below its own: none gives 1, two give 4. The
    // limit of 3 keeps the result at 8 or less. With no matching row the mask is 0 and the result
    // 1.
    u32 n = static_cast<u32>(__builtin_popcount(mask & sdvo->caps.output_flags));
    if (n > 3)
        n = 3;
    return static_cast<u8>(1u << n);
}

// Reduces the chip's outputs to those the driver can use together. Which set applies depends on
// TMDS0, and a second RGB or LVDS output counts only when the first of its kind survived.
u16 sdvo_filter_outputs(u16 flags)
{
    u16 out = flags & ((flags & SDVO_OUTPUT_TMDS0) ? SDVO_USABLE_WITH_TMDS0 : SDVO_USABLE_WITHOUT_TMDS0);
    if (!(out & SDVO_OUTPUT_RGB0))
        out &= ~SDVO_OUTPUT_RGB1;
    if (!(out & SDVO_OUTPUT_LVDS0))
        out &= ~SDVO_OUTPUT_LVDS1;
    return out;
}

void sdvo_log_caps(const intel_sdvo_caps& c)
{
    drm_debug_print(DRM_DBG_CAT_KMS,
                    "SDVO capabilities:\n  vendor_id: %d\n  device_id: %d\n  device_rev_id: %d\n"
                    "  sdvo_version_major: %d\n  sdvo_version_minor: %d\n  sdvo_inputs_mask: %d\n"
                    "  smooth_scaling: %d\n  sharp_scaling: %d\n  up_scaling: %d\n  down_scaling: %d\n"
                    "  stall_support: %d\n  output_flags: %d\n",
                    c.vendor_id, c.device_id, c.device_rev_id, c.sdvo_version_major, c.sdvo_version_minor,
                    c.flags & SDVO_CAPS_INPUTS_MASK, !!(c.flags & SDVO_CAPS_SMOOTH_SCALING),
                    !!(c.flags & SDVO_CAPS_SHARP_SCALING), !!(c.flags & SDVO_CAPS_UP_SCALING),
                    !!(c.flags & SDVO_CAPS_DOWN_SCALING), !!(c.flags & SDVO_CAPS_STALL), c.output_flags);
}

// Finds out whether a chip is there by reading the whole register window; the first read that
// fails ends the search, so an empty bus costs one attempt.
bool sdvo_chip_answers(intel_sdvo_device* sdvo)
{
    for (u32 reg = 0; reg < SDVO_REG_WINDOW; reg++) {
        u8 v;
        if (!intel_sdvo_i2c_read_reg(sdvo, static_cast<u8>(reg), &v))
            return false;
    }
    return true;
}

bool sdvo_read_clock_range(intel_sdvo_device* sdvo)
{
    u8 r[4] = {};
    if (!sdvo_set_target_input(sdvo) || !intel_sdvo_query(sdvo, sdvo_cmd::GET_INPUT_PIXEL_CLOCK_RANGE, r, 4))
        return false;
    // Two little-endian 16-bit numbers in units of 10 kHz, stored in kHz: the bytes 0xc4 0x09 are
    // 2500 and give 25000.
    sdvo->pixel_clock_min = (r[0] | r[1] << 8) * 10;
    sdvo->pixel_clock_max = (r[2] | r[3] << 8) * 10;
    return true;
}

void sdvo_encoder_fields(vyra_device* dev, intel_sdvo_device* sdvo)
{
    intel_encoder* encoder = &sdvo->encoder;
    encoder->type = INTEL_OUTPUT_SDVO;
    encoder->power_domain = intel_display_power_domain::PORT_OTHER;
    encoder->port = sdvo->port;
    encoder->compute_state = intel_sdvo_compute_state;
    encoder->prepare_enable = intel_sdvo_program_chip;
    encoder->enable_output = intel_sdvo_output_on;
    // With a PCH the real switch-off moves to the finish_disable hook, and disable_output gets an
    // empty function.
    if (sdvo_has_pch(dev)) {
        encoder->disable_output = pch_sdvo_output_off_nothing;
        encoder->finish_disable = intel_sdvo_output_off;
    } else {
        encoder->disable_output = intel_sdvo_output_off;
    }
    encoder->read_hw_state = intel_sdvo_read_hw_state;
    encoder->read_config = intel_sdvo_read_config;
}

// Undoes a probe that failed after the DDC adapter was added. encoder_set_up tells whether
// drm_encoder_setup succeeded; if not, there are neither connectors nor an encoder to remove. The
// structure is freed last, since all the other steps read from it.
void sdvo_probe_cleanup(intel_sdvo_device* sdvo, bool encoder_set_up)
{
    vyra_device* dev = sdvo_dev(sdvo);
    if (encoder_set_up) {
        list_head* list = &dev->drm.mode_config.connector_list;
        // The next entry is fetched before the body runs, because destroying a connector takes its
        // list node away.
        for (list_head *pos = list->next, *next = pos->next; pos != list; pos = next, next = pos->next) {
            drm_kms_connector* connector = container_of(pos, &drm_kms_connector::head);
            // The list holds the connectors of the whole device, so only those attached to this
            // encoder may go.
            if (to_driver_connector(connector)->encoder == &sdvo->encoder) {
                drm_connector_unpublish(connector);
                connector->funcs->destroy(connector);
            }
        }
        drm_encoder_teardown(&sdvo->encoder.base);
    }
    i2c_adapter_remove(&sdvo->ddc);
    intel_gmbus_set_force_bitbang(sdvo->i2c, false);
    kfree(sdvo);
}

void sdvo_log_device(const intel_sdvo_device* sdvo)
{
    const intel_sdvo_caps& c = sdvo->caps;
    drm_debug_print(DRM_DBG_CAT_KMS,
                    "%s device VID/DID: %02X:%02X.%02X, clock range %dMHz - %dMHz, input 1: %c, input 2: %c, "
                    "output 1: %c, output 2: %c\n",
                    sdvo_port_label(sdvo), c.vendor_id, c.device_id, c.device_rev_id,
                    sdvo->pixel_clock_min / 1000, sdvo->pixel_clock_max / 1000, (c.flags & 0x1) ? 'Y' : 'N',
                    (c.flags & 0x2) ? 'Y' : 'N', (c.output_flags & 0x3) ? 'Y' : 'N',
                    (c.output_flags & 0x300) ? 'Y' : 'N');
}

}  // namespace

// ---------------------------------------------------------------------------

bool intel_sdvo_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    const u32 v = intel_de_read(dev, port_reg);
    u32 p;
    if (dev->pch_type == PCH_COUGARPOINT)
        p = field_get(SDVO_PIPE_SEL_CPT, v);
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        p = field_get(SDVO_PIPE_SEL_CHV, v);
    else
        p = field_get(SDVO_PIPE_SEL, v);
    *pipe = static_cast<vmod::pipe>(p);
    return v & PORT_ENABLE;
}

// Writes the port register in the way the platform needs, with a read after each write to push it
// out to the hardware. Port writes in this file go through here so that the repeated writes are
// not forgotten.
void intel_sdvo_port_reg_write(intel_sdvo_device* sdvo, u32 value)
{
    vyra_device* dev = sdvo_dev(sdvo);
    if (sdvo_has_pch(dev)) {
        // PCH_IBEXPEAK gets the same value twice; a single write may not take effect there.
        const int writes = dev->pch_type == PCH_IBEXPEAK ? 2 : 1;
        for (int i = 0; i < writes; i++) {
            intel_de_write(dev, sdvo_reg(sdvo), value);
            intel_de_posting_read(dev, sdvo_reg(sdvo));
        }
        return;
    }
    // The two ports share a register bank: both are written, B first,
    // twice.
    const device_info_record& info = *INTEL_INFO(dev);
    const output_port_reg reg_b = GEN3_SDVOB(info), reg_c = GEN3_SDVOC(info);
    u32 bval = value, cval = value;
    // The other port's current value is read once and written back unchanged, so only this port's
    // setting is altered.
    if (sdvo->port == PORT_B)
        cval = intel_de_read(dev, reg_c);
    else
        bval = intel_de_read(dev, reg_b);
    for (int i = 0; i < 2; i++) {
        intel_de_write(dev, reg_b, bval);
        intel_de_posting_read(dev, reg_b);
        intel_de_write(dev, reg_c, cval);
        intel_de_posting_read(dev, reg_c);
    }
}

// Selects the attached output first, since the timing applies to the selected target. False means
// that the chip refused one of the two steps.
bool intel_sdvo_output_timing_from_mode(intel_sdvo_device* sdvo, const drm_kms_mode* mode)
{
    if (!intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_TARGET_OUTPUT, sdvo->attached_output))
        return false;
    intel_sdvo_dtd dtd;
    intel_sdvo_mode_to_dtd(&dtd, mode);
    return intel_sdvo_timing_write(sdvo, sdvo_cmd::SET_OUTPUT_TIMINGS_PART1, &dtd);
}

// Probes for a chip on the port and registers encoder and connectors if one answers. False means
// that everything set up so far has been undone; on true the structure stays allocated and is
// reached through its encoder.
bool intel_sdvo_output_init(vyra_device* dev, output_port_reg port_reg, port port)
{
    if (sdvo_has_pch(dev))
        vyra_warn_on(dev, port != PORT_B, "drm_WARN_ON(port != PORT_B)");
    else
        vyra_warn_on(dev, port != PORT_B && port != PORT_C, "drm_WARN_ON(port != PORT_B && port != PORT_C)");
    auto* sdvo = static_cast<intel_sdvo_device*>(kzalloc(sizeof(intel_sdvo_device), ALLOC_KERNEL));
    if (!sdvo)
        return false;
    sdvo->port = port;
    sdvo->port_reg = port_reg;
    sdvo->encoder.base.dev = &dev->drm;
    // The helper returns an 8-bit address, while I2C transfers use 7 bits: 0x70 becomes 0x38.
    sdvo->slave_addr = sdvo_slave_address(dev, port) >> 1;
    sdvo->i2c = sdvo_i2c_adapter(dev, port);
    // Bit-banging stays on for as long as the device exists; each failure path below switches it
    // off again.
    intel_gmbus_set_force_bitbang(sdvo->i2c, true);

    // Cleaned up by hand here, because sdvo_probe_cleanup would remove an adapter that was never
    // added.
    if (intel_sdvo_ddc_proxy_add(sdvo, &dev->pdev->dev)) {
        intel_gmbus_set_force_bitbang(sdvo->i2c, false);
        kfree(sdvo);
        return false;
    }
    if (drm_encoder_setup(&dev->drm, &sdvo->encoder.base, &intel_sdvo_encoder_funcs, DRM_MODE_ENCODER_TMDS,
                          "SDVO %c", port_name(port))) {
        sdvo_probe_cleanup(sdvo, false);
        return false;
    }
    sdvo_encoder_fields(dev, sdvo);

    if (!sdvo_chip_answers(sdvo)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "No SDVO device found on %s\n", sdvo_port_label(sdvo));
        sdvo_probe_cleanup(sdvo, true);
        return false;
    }
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_DEVICE_CAPS, &sdvo->caps, sizeof(sdvo->caps))) {
        sdvo_probe_cleanup(sdvo, true);
        return false;
    }
    sdvo_log_caps(sdvo->caps);
    // A chip that does not know this query is treated as having capability bit 0 alone.
    if (!intel_sdvo_query(sdvo, sdvo_cmd::GET_COLORIMETRY_CAP, &sdvo->colorimetry_cap, 1))
        sdvo->colorimetry_cap = 1;
    // Must come before sdvo_ddc_bus, which looks its row up by controlled_output.
    sdvo->controlled_output = sdvo_filter_outputs(sdvo->caps.output_flags);
    sdvo->ddc_bus = sdvo_ddc_bus(dev, sdvo);

    if (!intel_sdvo_connectors_create(sdvo)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "SDVO output failed to setup on %s\n", sdvo_port_label(sdvo));
        sdvo_probe_cleanup(sdvo, true);
        return false;
    }
    intel_encoder* encoder = &sdvo->encoder;
    // The encoder itself accepts any pipe; possible_crtcs then narrows that to the pipes the
    // platform has.
    encoder->pipe_mask = 0xff;
    encoder->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;
    encoder->cloneable = 0;
    // A chip without hotplug support keeps the pin and hook at what the setup left, and no rearm
    // is attempted.
    if (sdvo->hotplug_active) {
        encoder->hpd_pin = static_cast<int>(port == PORT_B ? HPD_PIN_SDVO_B : HPD_PIN_SDVO_C);
        encoder->hotplug_recheck = intel_sdvo_hotplug_rearm;
    }
    // The connectors exist by now, so a failure here takes them down along with the encoder.
    if (!sdvo_read_clock_range(sdvo)) {
        sdvo_probe_cleanup(sdvo, true);
        return false;
    }
    sdvo_log_device(sdvo);
    return true;
}

}  // namespace vmod
