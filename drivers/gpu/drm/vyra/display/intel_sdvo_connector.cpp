// The connectors of an SDVO chip's outputs: DVI/HDMI, analog, TV and LVDS.
// Detection asks the chip what is attached and reads the monitor's EDID
// through the DDC proxy; TV connectors offer the chip's formats, SDTV sizes
// and picture knobs as properties.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_property.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The position is the format number: bit n of the chip's GET_SUPPORTED_TV_FORMATS mask, and the
// value kept in tv.mode, both name entry n. Reordering the list would mislabel formats.
constexpr const char* sdvo_tv_format_names[SDVO_MAX_TV_FORMATS] = {
    "NTSC_M",  "NTSC_J",  "NTSC_443", "PAL_B",   "PAL_D",   "PAL_G",    "PAL_H",   "PAL_I",   "PAL_M",  "PAL_N",
    "PAL_NC",  "PAL_60",  "SECAM_B",  "SECAM_D", "SECAM_G", "SECAM_K",  "SECAM_K1", "SECAM_L", "SECAM_60",
};

// The SDTV sizes a chip may report (bit n of its reply); fixed blanking
// around each size.
struct sdvo_sdtv_row {
    u16 w, h;
    // In kHz, chosen with the blanking that sdvo_tv_modes adds so that each size refreshes at
    // about 60 Hz. For 320x200 the totals are 416 by 233, and 416 * 233 * 60 is 5,815,680 Hz,
    // stored as 5815.
    int clock;
};
// Row n answers bit n of the reply to GET_SDTV_RESOLUTION_SUPPORT, so the order is fixed by the
// chip's numbering. The array length is shared with the format names, though the two tables are
// indexed by different masks.
constexpr sdvo_sdtv_row sdvo_sdtv_modes[SDVO_MAX_TV_FORMATS] = {
    {320, 200, 5815},   {320, 240, 6814},   {400, 300, 9910},   {640, 350, 16913},  {640, 400, 19121},
    {640, 480, 22654},  {704, 480, 24624},  {704, 576, 29232},  {720, 350, 18751},  {720, 400, 21199},
    {720, 480, 25116},  {720, 540, 28054},  {720, 576, 29816},  {768, 576, 31570},  {800, 600, 34030},
    {832, 624, 36581},  {920, 766, 48707},  {1024, 768, 53827}, {1280, 1024, 87265},
};

// A chip's picture knob: its bit in the GET_SUPPORTED_ENHANCEMENTS reply
// (low byte first) and its commands. The overscan and dot-crawl knobs have
// properties of their own shape.
struct sdvo_knob_row {
    sdvo_knob knob;
    // Counted from bit 0 of the 16-bit reply: saturation at 3 is tested as 0x0008, and vertical
    // overscan at 8 as 0x0100, the lowest bit of the second byte.
    u8 bit;
    // get_max fetches four bytes, the maximum and the default; get and set carry one 16-bit value.
    // Dot crawl has 0 for get_max because it is a plain on/off switch and sdvo_dot_crawl_create
    // never asks for a maximum.
    u8 get_max, get, set;
    // Becomes the property's name for userspace, except for the two overscan rows: those appear as
    // margin properties, and their name here is only logged.
    const char* name;
};
// In the order the properties are made.
constexpr sdvo_knob_row sdvo_knob_table[] = {
    {SDVO_KNOB_OVERSCAN_H, 7, sdvo_cmd::GET_MAX_OVERSCAN_H, sdvo_cmd::GET_OVERSCAN_H, sdvo_cmd::SET_OVERSCAN_H,
     "h_overscan"},
    {SDVO_KNOB_OVERSCAN_V, 8, sdvo_cmd::GET_MAX_OVERSCAN_V, sdvo_cmd::GET_OVERSCAN_V, sdvo_cmd::SET_OVERSCAN_V,
     "v_overscan"},
    {SDVO_KNOB_HPOS, 9, sdvo_cmd::GET_MAX_HPOS, sdvo_cmd::GET_HPOS, sdvo_cmd::SET_HPOS, "hpos"},
    {SDVO_KNOB_VPOS, 10, sdvo_cmd::GET_MAX_VPOS, sdvo_cmd::GET_VPOS, sdvo_cmd::SET_VPOS, "vpos"},
    {SDVO_KNOB_SATURATION, 3, sdvo_cmd::GET_MAX_SATURATION, sdvo_cmd::GET_SATURATION, sdvo_cmd::SET_SATURATION,
     "saturation"},
    {SDVO_KNOB_CONTRAST, 6, sdvo_cmd::GET_MAX_CONTRAST, sdvo_cmd::GET_CONTRAST, sdvo_cmd::SET_CONTRAST, "contrast"},
    {SDVO_KNOB_HUE, 4, sdvo_cmd::GET_MAX_HUE, sdvo_cmd::GET_HUE, sdvo_cmd::SET_HUE, "hue"},
    {SDVO_KNOB_BRIGHTNESS, 5, sdvo_cmd::GET_MAX_BRIGHTNESS, sdvo_cmd::GET_BRIGHTNESS, sdvo_cmd::SET_BRIGHTNESS,
     "brightness"},
    {SDVO_KNOB_SHARPNESS, 11, sdvo_cmd::GET_MAX_SHARPNESS, sdvo_cmd::GET_SHARPNESS, sdvo_cmd::SET_SHARPNESS,
     "sharpness"},
    {SDVO_KNOB_FLICKER_FILTER, 0, sdvo_cmd::GET_MAX_FLICKER_FILTER, sdvo_cmd::GET_FLICKER_FILTER,
     sdvo_cmd::SET_FLICKER_FILTER, "flicker_filter"},
    {SDVO_KNOB_FLICKER_FILTER_ADAPTIVE, 1, sdvo_cmd::GET_MAX_FLICKER_FILTER_ADAPTIVE,
     sdvo_cmd::GET_FLICKER_FILTER_ADAPTIVE, sdvo_cmd::SET_FLICKER_FILTER_ADAPTIVE, "flicker_filter_adaptive"},
    {SDVO_KNOB_FLICKER_FILTER_2D, 2, sdvo_cmd::GET_MAX_FLICKER_FILTER_2D, sdvo_cmd::GET_FLICKER_FILTER_2D,
     sdvo_cmd::SET_FLICKER_FILTER_2D, "flicker_filter_2d"},
    {SDVO_KNOB_TV_CHROMA_FILTER, 14, sdvo_cmd::GET_MAX_TV_CHROMA_FILTER, sdvo_cmd::GET_TV_CHROMA_FILTER,
     sdvo_cmd::SET_TV_CHROMA_FILTER, "tv_chroma_filter"},
    {SDVO_KNOB_TV_LUMA_FILTER, 15, sdvo_cmd::GET_MAX_TV_LUMA_FILTER, sdvo_cmd::GET_TV_LUMA_FILTER,
     sdvo_cmd::SET_TV_LUMA_FILTER, "tv_luma_filter"},
    {SDVO_KNOB_DOT_CRAWL, 12, 0, sdvo_cmd::GET_DOT_CRAWL, sdvo_cmd::SET_DOT_CRAWL, "dot_crawl"},
};

// A linear search, since the table is in property order and not in enum order.
const sdvo_knob_row& sdvo_knob_of(sdvo_knob knob)
{
    for (const sdvo_knob_row& row : sdvo_knob_table)
        if (row.knob == knob)
            return row;
    // Reached only by a knob with no row. Callers use the returned row's commands directly, so
    // every knob passed in needs an entry of its own in the table.
    return sdvo_knob_table[0];
}

// Offset into the EDID's base block of the video input byte; its top bit is set for a digital
// monitor.
constexpr u32 EDID_INPUT_BYTE = 20;
constexpr u8 EDID_INPUT_DIGITAL = 0x80;

vyra_device* conn_dev(drm_kms_connector* connector) { return to_vyra_device(connector->dev); }

// Goes through the connector's encoder pointer, so it is for connectors that sdvo_connector_setup
// has already bound. Code that runs before the binding has to be handed the sdvo device instead.
intel_sdvo_device* conn_sdvo(drm_kms_connector* connector)
{
    return to_sdvo_device(to_driver_connector(connector)->encoder);
}

bool edid_is_digital(const drm_edid* edid) { return drm_edid_block_data(edid, 0)[EDID_INPUT_BYTE] & EDID_INPUT_DIGITAL; }

// ---------------------------------------------------------------------------
// Detection and modes.

drm_edid* sdvo_proxy_edid(intel_sdvo_device* sdvo, drm_kms_connector* connector)
{
    // The read goes out through the chip's own DDC adapter, on the bus that sdvo->ddc_bus selects
    // at that moment; sdvo_tmds_edid relies on this when it switches buses. The caller frees the
    // result.
    return drm_edid_fetch_for_connector(connector, &sdvo->ddc);
}

// The monitor may be wired to the analog DDC pins instead.
drm_edid* sdvo_analog_edid(drm_kms_connector* connector)
{
    vyra_device* dev = conn_dev(connector);
    // The pin comes from the video BIOS tables, as the analog CRT port uses it. With no adapter
    // for that pin, the result is the same as for a monitor that did not answer.
    i2c_bus_adapter* adapter = intel_gmbus_adapter_for_pin(dev, static_cast<u32>(dev->vbt.crt_ddc_pin));
    return adapter ? drm_edid_fetch_for_connector(connector, adapter) : nullptr;
}

// Tries the chip's DDC first and the analog pins second, without moving to other buses. Null means
// neither gave an EDID; otherwise the caller owns the EDID and must free it.
drm_edid* sdvo_any_edid(intel_sdvo_device* sdvo, drm_kms_connector* connector)
{
    drm_edid* edid = sdvo_proxy_edid(sdvo, connector);
    return edid ? edid : sdvo_analog_edid(connector);
}

// A chip with several outputs may have the monitor's DDC on another bus:
// the lower ones are tried, 1 never; a find keeps its bus.
drm_edid* sdvo_tmds_edid(intel_sdvo_device* sdvo, drm_kms_connector* connector)
{
    drm_edid* edid = sdvo_proxy_edid(sdvo, connector);
    // With a single output there is no second bus worth trying, so the search is limited to chips
    // that report at least two output bits.
    if (!edid && __builtin_popcount(sdvo->caps.output_flags) > 1) {
        const u8 saved = sdvo->ddc_bus;
        u8 found = saved;
        // Each bus is one bit, and the walk shifts it down. From a saved bus of 8 it tries 4, then
        // 2, and stops before 1; from 2 it tries nothing.
        for (u8 bus = static_cast<u8>(saved >> 1); bus > 1 && !edid; bus = static_cast<u8>(bus >> 1)) {
            sdvo->ddc_bus = bus;
            edid = sdvo_proxy_edid(sdvo, connector);
            if (edid)
                found = bus;
        }
        // Written on both outcomes: the bus that answered is kept for later reads, or the saved
        // one is put back, because the loop leaves the last bus it tried in place.
        sdvo->ddc_bus = found;
    }
    return edid ? edid : sdvo_analog_edid(connector);
}

// The chip has already said that something is attached, so this decides by EDID. No EDID gives
// unknown, an analog EDID means the monitor belongs to another connector and gives disconnected,
// and a digital one gives connected.
drm_connector_status sdvo_tmds_detect(intel_sdvo_device* sdvo, sdvo_output_connector* c)
{
    drm_edid* edid = sdvo_tmds_edid(sdvo, &c->base.base);
    if (!edid)
        return connector_status_unknown;
    drm_connector_status status = connector_status_disconnected;
    if (edid_is_digital(edid)) {
        status = connector_status_connected;
        // Only a connector that was created as HDMI may raise these flags. The probe has cleared
        // them beforehand, so a DVI connector leaves them false.
        if (c->is_hdmi) {
            sdvo->has_hdmi_monitor = drm_edid_is_hdmi_sink(edid);
            sdvo->has_hdmi_audio = drm_edid_has_audio(edid);
        }
    }
    drm_edid_free(edid);
    return status;
}

// Guards against an EDID that belongs to a different output, as the DDC lines can be shared. A VGA
// connector that reads a digital monitor's EDID gets false: the probe then reports disconnected
// and no modes are added.
bool sdvo_digital_matches(const sdvo_output_connector* c, const drm_edid* edid)
{
    const bool conn_digital = c->output_flag & SDVO_DIGITAL_MASK;
    const bool mon_digital = edid_is_digital(edid);
    drm_debug_print(DRM_DBG_CAT_KMS, "connector_is_digital? %d, monitor_is_digital? %d\n", conn_digital,
                    mon_digital);
    return conn_digital == mon_digital;
}

// Narrows down in steps: display disabled, chip silent, nothing attached, something attached but
// not on this output, then the EDID. The order matters because the later steps use the attached
// mask and update state shared by all of the chip's connectors.
drm_connector_status intel_sdvo_probe_connection(drm_kms_connector* connector, bool)
{
    vyra_device* dev = conn_dev(connector);
    intel_sdvo_device* sdvo = conn_sdvo(connector);
    sdvo_output_connector* c = to_sdvo_connector(connector);
    drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    if (vyra_warn_on(dev, !HAS_DISPLAY(dev), "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))"))
        return connector_status_disconnected;
    if (dev->params.disable_display)
        return connector_status_disconnected;

    u16 attached = 0;
    // A failed query says nothing about the monitor, so the answer is unknown and the state from
    // the last good probe is left alone.
    if (!intel_sdvo_query_u16(sdvo, sdvo_cmd::GET_ATTACHED_DISPLAYS, &attached))
        return connector_status_unknown;
    drm_debug_print(DRM_DBG_CAT_KMS, "SDVO response %d %d [%x]\n", attached & 0xff, attached >> 8,
                    c->output_flag);
    if (!attached)
        return connector_status_disconnected;
    // Saved before the check for this connector's own bit, so it is the whole mask for the chip.
    // sdvo_tv_modes later sends it as the target output.
    sdvo->attached_output = attached;
    // Cleared before the remaining returns so that a monitor that has gone cannot leave them set;
    // intel_sdvo_check_mode accepts double-clocked modes on the strength of has_hdmi_monitor.
    sdvo->has_hdmi_monitor = false;
    sdvo->has_hdmi_audio = false;
    if (!(attached & c->output_flag))
        return connector_status_disconnected;
    if (c->output_flag & SDVO_TMDS_MASK)
        return sdvo_tmds_detect(sdvo, c);

    drm_edid* edid = sdvo_any_edid(sdvo, connector);
    // Analog and TV loads often have no EDID, so here the chip's word is enough. This differs from
    // TMDS, where a missing EDID gives unknown.
    if (!edid)
        return connector_status_connected;
    drm_connector_status status =
        sdvo_digital_matches(c, edid) ? connector_status_connected : connector_status_disconnected;
    drm_edid_free(edid);
    return status;
}

int sdvo_tv_modes(drm_kms_connector* connector)
{
    intel_sdvo_device* sdvo = conn_sdvo(connector);
    drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    // tv.mode holds the chip's format number, not the index that userspace sees, so it can be
    // shifted directly. Format 11, PAL_60, gives 0x800 and is sent low byte first as 00 08 00.
    const u32 format = 1u << connector->state->tv.mode;
    const u8 args[3] = {static_cast<u8>(format), static_cast<u8>(format >> 8), static_cast<u8>(format >> 16)};
    u8 reply[3] = {};
    // The target output must be selected before the question, since the reply is about that
    // output. If any of the three steps fails, no modes are offered.
    if (!intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_TARGET_OUTPUT, sdvo->attached_output) ||
        !intel_sdvo_send_cmd(sdvo, sdvo_cmd::GET_SDTV_RESOLUTION_SUPPORT, args, 3, true) ||
        !intel_sdvo_fetch_reply(sdvo, reply, 3))
        return 0;
    const u32 supported = static_cast<u32>(reply[0] | reply[1] << 8 | reply[2] << 16);
    int count = 0;
    for (u32 i = 0; i < SDVO_MAX_TV_FORMATS; i++) {
        if (!(supported & (1u << i)))
            continue;
        drm_kms_mode* mode = drm_mode_alloc(connector->dev);
        // A failed allocation drops this one size; the count covers only the modes that were
        // really added.
        if (!mode)
            continue;
        const sdvo_sdtv_row& r = sdvo_sdtv_modes[i];
        mode->clock = r.clock;
        mode->hdisplay = r.w;
        // Fixed blanking of 96 pixels and 33 lines. For 640x480 this gives sync from 641 to 704 in
        // a total of 736, and vertical sync from 481 to 512 in a total of 513. The clocks in the
        // table assume these totals, so they have to change together.
        mode->hsync_start = static_cast<u16>(r.w + 1);
        mode->hsync_end = static_cast<u16>(r.w + 64);
        mode->htotal = static_cast<u16>(r.w + 96);
        mode->vdisplay = r.h;
        mode->vsync_start = static_cast<u16>(r.h + 1);
        mode->vsync_end = static_cast<u16>(r.h + 32);
        mode->vtotal = static_cast<u16>(r.h + 33);
        mode->flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
        mode->type = DRM_MODE_TYPE_DRIVER;
        drm_mode_make_name(mode);
        drm_connector_add_probed_mode(connector, mode);
        count++;
    }
    return count;
}

// Also called by sdvo_lvds_create, which takes the first preferred mode on the list as the panel's
// fixed mode.
int sdvo_lvds_modes(drm_kms_connector* connector)
{
    vyra_device* dev = conn_dev(connector);
    intel_sdvo_device* sdvo = conn_sdvo(connector);
    drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    int count = 0;
    if (dev->vbt.sdvo_lvds_vbt_mode) {
        // The BIOS mode is copied because the probed list takes over what it is given, while the
        // VBT's own mode must survive for the next probe.
        drm_kms_mode* mode = drm_mode_duplicate(connector->dev, dev->vbt.sdvo_lvds_vbt_mode);
        if (mode) {
            // The preferred flag, together with being added ahead of the EDID modes, is what makes
            // the BIOS mode win the fixed mode choice in sdvo_lvds_create.
            mode->type |= DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
            drm_connector_add_probed_mode(connector, mode);
            count++;
        }
    }
    return count + intel_ddc_read_modes(to_driver_connector(connector), &sdvo->ddc);
}

// TV and LVDS go first because their modes come from the chip or the BIOS; the rest depend on an
// EDID. Without one, or with one of the wrong kind, no modes are added.
int intel_sdvo_collect_modes(drm_kms_connector* connector)
{
    sdvo_output_connector* c = to_sdvo_connector(connector);
    if (sdvo_connector_is_tv(c))
        return sdvo_tv_modes(connector);
    if (sdvo_connector_is_lvds(c))
        return sdvo_lvds_modes(connector);
    drm_edid* edid = sdvo_any_edid(conn_sdvo(connector), connector);
    if (!edid)
        return 0;
    int count = sdvo_digital_matches(c, edid) ? intel_connector_apply_edid(&c->base, edid) : 0;
    drm_edid_free(edid);
    return count;
}

// Checks the device's limit first, then the chip's clock range, then the panel's size. Both ends
// of the chip's range are allowed.
drm_mode_status intel_sdvo_check_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = conn_dev(connector);
    intel_sdvo_device* sdvo = conn_sdvo(connector);
    sdvo_output_connector* c = to_sdvo_connector(connector);
    int clock = mode->clock;
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    // Tested on the mode's own clock, before the doubling below; the chip's limits are tested
    // after it.
    if (clock > static_cast<int>(dev->max_dotclock_khz))
        return MODE_CLOCK_HIGH;
    if (mode->flags & DRM_MODE_FLAG_DBLCLK) {
        // Pixel doubling is accepted only for an HDMI monitor that has not been forced to DVI
        // through the audio property.
        if (!sdvo->has_hdmi_monitor || to_digital_connector_state(connector->state)->force_audio == HDMI_AUDIO_OFF_DVI)
            return MODE_CLOCK_LOW;
        // The link carries each pixel twice, so a 13500 kHz mode is held against the chip's range
        // as 27000.
        clock *= 2;
    }
    if (clock < sdvo->pixel_clock_min)
        return MODE_CLOCK_LOW;
    if (clock > sdvo->pixel_clock_max)
        return MODE_CLOCK_HIGH;
    if (sdvo_connector_is_lvds(c)) {
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(connector);
        // The panel cannot show more than its fixed size, so a mode larger in either direction is
        // refused; smaller ones pass.
        if (fixed && (mode->hdisplay > fixed->hdisplay || mode->vdisplay > fixed->vdisplay))
            return MODE_PANEL;
    }
    return MODE_OK;
}

// ---------------------------------------------------------------------------
// State and properties.

drm_kms_connector_state* intel_sdvo_dup_state(drm_kms_connector* connector)
{
    const sdvo_connector_state* current = to_sdvo_connector_state(connector->state);
    // The whole larger record is copied, which carries the knob values over; the helper then sets
    // up the common part for the new state. The stock duplicate would allocate too little and lose
    // the knobs.
    auto* state = static_cast<sdvo_connector_state*>(kmalloc_memdup(current, sizeof(*current), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    drm_atomic_helper_connector_state_copy(connector, &state->base.base);
    return &state->base.base;
}

void intel_sdvo_destroy_state(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    // The helper lets go of what the common part holds, and the memory is freed as the full SDVO
    // record that intel_sdvo_dup_state allocated.
    kfree(to_sdvo_connector_state(state));
}

bool sdvo_tv_values_differ(const drm_kms_connector_state* o, const drm_kms_connector_state* n)
{
    const sdvo_connector_state* so = to_sdvo_connector_state(o);
    const sdvo_connector_state* sn = to_sdvo_connector_state(n);
    // Compares raw bytes, which works because a new state starts as a copy of the old one: only
    // fields that were set can differ.
    return memcmp(&o->tv, &n->tv, sizeof(o->tv)) != 0 || memcmp(so->knob, sn->knob, sizeof(so->knob)) != 0;
}

// Does nothing for a connector without a CRTC or a state outside a transaction, as there is no
// mode set to force in either case.
void sdvo_mark_mode_changed(drm_kms_connector_state* state)
{
    if (!state->crtc || !state->owner_state)
        return;
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state->owner_state, state->crtc);
    if (crtc_state)
        crtc_state->changed |= DRM_CRTC_MODE_CHANGED;
}

int intel_sdvo_connector_check(drm_kms_connector* connector, drm_kms_atomic_state* state)
{
    drm_kms_connector_state* n = drm_atomic_get_new_connector_state(state, connector);
    drm_kms_connector_state* o = drm_atomic_get_old_connector_state(state, connector);
    // TV and knob values are picked up here by comparing old and new, so the knob branches of
    // intel_sdvo_set_property need not mark anything themselves. Writing back an equal value
    // forces no mode set.
    if (n && o && n->crtc && sdvo_tv_values_differ(o, n)) {
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, n->crtc);
        if (crtc_state)
            crtc_state->changed |= DRM_CRTC_MODE_CHANGED;
    }
    return intel_digital_connector_check_state(connector, state);
}

int sdvo_knob_of_property(const sdvo_output_connector* c, const drm_kms_property* property)
{
    // Slots without a property are null and are skipped, so a null property never matches. The
    // overscan slots stay null too, since those knobs are shown as margins and handled before this
    // lookup.
    for (u32 k = 0; k < SDVO_KNOB_COUNT; k++)
        if (c->knob_prop[k] && c->knob_prop[k] == property)
            return static_cast<int>(k);
    return -1;
}

int intel_sdvo_get_property(drm_kms_connector* connector, const drm_kms_connector_state* state,
                            drm_kms_property* property, u64* val)
{
    const sdvo_output_connector* c = to_sdvo_connector(connector);
    const sdvo_connector_state* s = to_sdvo_connector_state(state);
    if (property && property == c->tv_format) {
        // Turns the stored format number back into its index in the chip's list. If the chip
        // supports formats 0, 2 and 11, a stored 11 reads as 2.
        for (u32 i = 0; i < c->format_supported_num; i++) {
            if (c->tv_format_supported[i] == state->tv.mode) {
                *val = i;
                return 0;
            }
        }
        // No entry matches the stored format, which the set path cannot cause because it stores
        // only values from the list. It warns and reports the first entry.
        vyra_warn_on(conn_dev(connector), true, "drm_WARN_ON(1)");
        *val = 0;
        return 0;
    }
    // The two side margins are two views of one overscan value, so both read the same. With a
    // maximum of 100 and an overscan of 70, each gives 30.
    if (property && (property == c->left || property == c->right)) {
        *val = c->max_hscan - s->knob[SDVO_KNOB_OVERSCAN_H];
        return 0;
    }
    if (property && (property == c->top || property == c->bottom)) {
        *val = c->max_vscan - s->knob[SDVO_KNOB_OVERSCAN_V];
        return 0;
    }
    int k = sdvo_knob_of_property(c, property);
    if (k >= 0) {
        *val = s->knob[k];
        return 0;
    }
    return intel_digital_connector_get_property(connector, state, property, val);
}

int intel_sdvo_set_property(drm_kms_connector* connector, drm_kms_connector_state* state,
                            drm_kms_property* property, u64 val)
{
    sdvo_output_connector* c = to_sdvo_connector(connector);
    sdvo_connector_state* s = to_sdvo_connector_state(state);
    if (property && property == c->tv_format) {
        // The value indexes the chip's list: nothing past its end.
        if (val >= c->format_supported_num)
            return -EINVAL;
        // The index becomes the chip's own format number, the form that sdvo_tv_modes and the
        // property read expect.
        state->tv.mode = c->tv_format_supported[val];
        sdvo_mark_mode_changed(state);
        return 0;
    }
    if (property && (property == c->left || property == c->right)) {
        // Keeps the unsigned subtraction below from wrapping: a margin equal to the maximum gives
        // an overscan of 0.
        if (val > c->max_hscan)
            return -EINVAL;
        // Margin and overscan run in opposite directions. A margin of 30 with a maximum of 100
        // stores 70, and setting left moves right along with it.
        s->knob[SDVO_KNOB_OVERSCAN_H] = c->max_hscan - static_cast<u32>(val);
        return 0;
    }
    if (property && (property == c->top || property == c->bottom)) {
        if (val > c->max_vscan)
            return -EINVAL;
        s->knob[SDVO_KNOB_OVERSCAN_V] = c->max_vscan - static_cast<u32>(val);
        return 0;
    }
    int k = sdvo_knob_of_property(c, property);
    if (k >= 0) {
        s->knob[k] = static_cast<u32>(val);
        return 0;
    }
    // Anything that is not a TV or picture property, such as audio or broadcast RGB, is left to
    // the common digital connector code.
    return intel_digital_connector_set_property(connector, state, property, val);
}

const drm_kms_connector_funcs intel_sdvo_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.detect = intel_sdvo_probe_connection;
    f.fill_modes = drm_connector_probe_modes;
    f.late_register = intel_connector_late_register;
    f.early_unregister = intel_connector_early_unregister;
    f.destroy = intel_connector_teardown;
    // Duplicate and destroy must be the SDVO versions as a pair, because the state record is
    // larger than the common one.
    f.atomic_duplicate_state = intel_sdvo_dup_state;
    f.atomic_destroy_state = intel_sdvo_destroy_state;
    f.atomic_set_property = intel_sdvo_set_property;
    f.atomic_get_property = intel_sdvo_get_property;
    return f;
}();

const drm_kms_connector_helper_ops intel_sdvo_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_sdvo_collect_modes;
    h.mode_valid = intel_sdvo_check_mode;
    h.atomic_check = intel_sdvo_connector_check;
    return h;
}();

// ---------------------------------------------------------------------------
// Connector creation.

bool sdvo_connector_get_hw_state(driver_connector* connector)
{
    sdvo_output_connector* c = container_of(connector, &sdvo_output_connector::base);
    u16 active = 0;
    // Asks the chip and not the port register, so one port can tell its several outputs apart. A
    // failed query counts as off.
    return intel_sdvo_query_u16(to_sdvo_device(connector->encoder), sdvo_cmd::GET_ACTIVE_OUTPUTS, &active) &&
           (active & c->output_flag);
}

sdvo_output_connector* sdvo_connector_alloc(u16 flag)
{
    auto* c = static_cast<sdvo_output_connector*>(kzalloc(sizeof(sdvo_output_connector), ALLOC_KERNEL));
    if (!c)
        return nullptr;
    // The state is made along with the connector because creation code writes to it straight away:
    // sdvo_knob_create stores current values and sdvo_tv_create the first format.
    auto* state = static_cast<sdvo_connector_state*>(kzalloc(sizeof(sdvo_connector_state), ALLOC_KERNEL));
    if (!state) {
        kfree(c);
        return nullptr;
    }
    drm_atomic_helper_connector_state_attach(&c->base.base, &state->base.base);
    c->base.get_hw_state = sdvo_connector_get_hw_state;
    c->output_flag = flag;
    return c;
}

// Sets the connector up on the proxy adapter and binds it; the record is
// freed on failure.
bool sdvo_connector_setup(intel_sdvo_device* sdvo, sdvo_output_connector* c, int encoder_type, int connector_type)
{
    vyra_device* dev = encoder_device(&sdvo->encoder);
    drm_kms_connector* base = &c->base.base;
    // Before this succeeds the connector is unknown to the DRM core, so a failure only discards
    // the record. After it, undoing needs the full destroy callback, as below.
    if (drm_connector_setup_with_ddc(&dev->drm, base, &intel_sdvo_connector_funcs, connector_type, &sdvo->ddc)) {
        intel_connector_discard(&c->base);
        return false;
    }
    base->helper_private = &intel_sdvo_connector_helpers;
    base->interlace_allowed = true;
    base->doublescan_allowed = false;
    // One encoder serves all the connectors, so this holds the type of the connector set up last.
    sdvo->encoder.base.encoder_type = encoder_type;
    if (intel_connector_bind_encoder(&c->base, &sdvo->encoder)) {
        base->funcs->destroy(base);
        return false;
    }
    return true;
}

// The DRM core's connector and the driver's wrapper each keep a polled field, and both must agree.
void sdvo_set_polled(sdvo_output_connector* c, u8 polled)
{
    c->base.base.polled = polled;
    c->base.polled = polled;
}

bool sdvo_analog_create(intel_sdvo_device* sdvo, u32 device)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "initialising analog device %d\n", device);
    sdvo_output_connector* c = sdvo_connector_alloc(device ? SDVO_OUTPUT_RGB1 : SDVO_OUTPUT_RGB0);
    if (!c)
        return false;
    // Polled for a new connection only, unlike a DVI output without hotplug, which is polled for
    // disconnection as well.
    sdvo_set_polled(c, DRM_CONNECTOR_POLL_CONNECT);
    return sdvo_connector_setup(sdvo, c, DRM_MODE_ENCODER_DAC, DRM_MODE_CONNECTOR_VGA);
}

bool sdvo_dvi_create(intel_sdvo_device* sdvo, u32 device)
{
    vyra_device* dev = encoder_device(&sdvo->encoder);
    drm_debug_print(DRM_DBG_CAT_KMS, "initialising DVI device %d\n", device);
    const u16 flag = device ? SDVO_OUTPUT_TMDS1 : SDVO_OUTPUT_TMDS0;
    sdvo_output_connector* c = sdvo_connector_alloc(flag);
    if (!c)
        return false;
    u16 hotplug = 0;
    // The cheap platform checks come first, so the chip is asked only where hotplug can be used,
    // and its reply must include this very output.
    const bool use_hotplug = INTEL_INFO(dev)->display.has_hotplug && !IS_PLATFORM(dev, INTEL_I945G) &&
                             !IS_PLATFORM(dev, INTEL_I945GM) &&
                             intel_sdvo_query_u16(sdvo, sdvo_cmd::GET_HOT_PLUG_SUPPORT, &hotplug) && (hotplug & flag);
    if (use_hotplug) {
        // Gathers the flags of all outputs on the chip. The command further down sends the whole
        // mask, so a second DVI output does not switch off the first.
        sdvo->hotplug_active |= flag;
        sdvo_set_polled(c, DRM_CONNECTOR_POLL_HPD);
    } else {
        sdvo_set_polled(c, DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
    }
    u16 encode = 0;
    int type = DRM_MODE_CONNECTOR_DVID;
    // Only whether the chip answers matters; the contents of the reply are not used. A chip that
    // knows the command gets an HDMI connector, others stay DVI-D.
    if (intel_sdvo_query_u16(sdvo, sdvo_cmd::GET_SUPP_ENCODE, &encode)) {
        type = DRM_MODE_CONNECTOR_HDMIA;
        c->is_hdmi = true;
    }
    if (!sdvo_connector_setup(sdvo, c, DRM_MODE_ENCODER_TMDS, type))
        return false;
    // Sent after the connector exists. The result is ignored, so a refusal does not undo the
    // connector.
    if (use_hotplug)
        (void)intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_ACTIVE_HOT_PLUG, sdvo->hotplug_active);
    if (c->is_hdmi) {
        intel_connector_add_audio_property(&c->base);
        // Offered only if the chip can do the limited 220-level range; otherwise the choice would
        // have no effect.
        if (sdvo->colorimetry_cap & SDVO_COLORIMETRY_CAP_RGB220)
            intel_connector_add_broadcast_rgb_property(&c->base);
        intel_connector_add_aspect_ratio_property(&c->base);
    }
    return true;
}

drm_kms_object* conn_object(sdvo_output_connector* c) { return &c->base.base.base; }

// One knob: its maximum and current value, a range property 0..max.
bool sdvo_knob_create(intel_sdvo_device* sdvo, sdvo_output_connector* c, const sdvo_knob_row& row)
{
    vyra_device* dev = encoder_device(&sdvo->encoder);
    sdvo_connector_state* s = to_sdvo_connector_state(c->base.base.state);
    u8 m[4] = {};
    u16 cur = 0;
    if (!intel_sdvo_query(sdvo, row.get_max, m, 4) || !intel_sdvo_query_u16(sdvo, row.get, &cur))
        return false;
    // Two little-endian 16-bit values: bytes 64 00 32 00 (hex) mean a maximum of 100 and a default
    // of 50. The default is only logged.
    const u32 max = static_cast<u32>(m[0] | m[1] << 8), def = static_cast<u32>(m[2] | m[3] << 8);
    // The state starts from what the chip is using now, so the properties read correctly from the
    // start; for overscan this is the raw value, not the margin.
    s->knob[row.knob] = cur;
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: max %d, default %d, current %d\n", row.name, max, def, cur);
    auto range = [&](const char* name, drm_kms_property** slot) {
        *slot = drm_property_new_range(&dev->drm, 0, name, 0, max);
        if (!*slot)
            return false;
        // The 0 is not the value that is read back: intel_sdvo_get_property takes that from the
        // connector state.
        drm_object_add_property(conn_object(c), *slot, 0);
        return true;
    };
    if (row.knob == SDVO_KNOB_OVERSCAN_H) {
        // The maximum has to be kept, as both property directions subtract from it.
        c->max_hscan = max;
        return range("left_margin", &c->left) && range("right_margin", &c->right);
    }
    if (row.knob == SDVO_KNOB_OVERSCAN_V) {
        c->max_vscan = max;
        return range("top_margin", &c->top) && range("bottom_margin", &c->bottom);
    }
    return range(row.name, &c->knob_prop[row.knob]);
}

bool sdvo_dot_crawl_create(intel_sdvo_device* sdvo, sdvo_output_connector* c)
{
    vyra_device* dev = encoder_device(&sdvo->encoder);
    u16 cur = 0;
    if (!intel_sdvo_query_u16(sdvo, sdvo_cmd::GET_DOT_CRAWL, &cur))
        return false;
    // Only the lowest bit is the switch, which keeps the value inside the property's 0..1 range.
    to_sdvo_connector_state(c->base.base.state)->knob[SDVO_KNOB_DOT_CRAWL] = cur & 1;
    drm_debug_print(DRM_DBG_CAT_KMS, "dot crawl: current %d\n", cur & 1);
    drm_kms_property* p = drm_property_new_range(&dev->drm, 0, "dot_crawl", 0, 1);
    if (!p)
        return false;
    c->knob_prop[SDVO_KNOB_DOT_CRAWL] = p;
    drm_object_add_property(conn_object(c), p, 0);
    return true;
}

bool sdvo_enhancements_create(intel_sdvo_device* sdvo, sdvo_output_connector* c)
{
    u16 supported = 0;
    if (!intel_sdvo_query_u16(sdvo, sdvo_cmd::GET_SUPPORTED_ENHANCEMENTS, &supported))
        return false;
    // An empty mask is a success: the connector just has no knobs. A failed query or a failed
    // property, in contrast, makes the caller tear the connector down.
    if (!supported) {
        drm_debug_print(DRM_DBG_CAT_KMS, "No enhancement is supported\n");
        return true;
    }
    for (const sdvo_knob_row& row : sdvo_knob_table) {
        if (!(supported & (1u << row.bit)))
            continue;
        // Brightness is the one knob that makes sense for a panel too, so an LVDS connector gets
        // at most that one.
        bool tv_only = row.knob != SDVO_KNOB_BRIGHTNESS;
        if (tv_only && !sdvo_connector_is_tv(c))
            continue;
        bool ok = row.knob == SDVO_KNOB_DOT_CRAWL ? sdvo_dot_crawl_create(sdvo, c) : sdvo_knob_create(sdvo, c, row);
        if (!ok)
            return false;
    }
    return true;
}

bool sdvo_tv_create(intel_sdvo_device* sdvo, u16 flag)
{
    vyra_device* dev = encoder_device(&sdvo->encoder);
    drm_debug_print(DRM_DBG_CAT_KMS, "initialising TV type %d\n", flag);
    sdvo_output_connector* c = sdvo_connector_alloc(flag);
    if (!c)
        return false;
    // On failure the setup has already freed the record, so this returns directly; going to err
    // would free it twice.
    if (!sdvo_connector_setup(sdvo, c, DRM_MODE_ENCODER_TVDAC, DRM_MODE_CONNECTOR_SVIDEO))
        return false;
    drm_kms_connector* base = &c->base.base;

    u8 formats[6] = {};
    // The chip answers for the selected output, so this TV output is made the target first.
    if (!intel_sdvo_set_u16(sdvo, sdvo_cmd::SET_TARGET_OUTPUT, flag) ||
        !intel_sdvo_query(sdvo, sdvo_cmd::GET_SUPPORTED_TV_FORMATS, formats, 6))
        goto err;
    {
        // Only the first four of the six bytes are used. The enclosing braces end the scope of
        // mask before err, since C++ forbids a goto that jumps past an initialised variable into
        // its scope.
        const u32 mask = static_cast<u32>(formats[0] | formats[1] << 8 | formats[2] << 16 | formats[3] << 24);
        if (!mask)
            goto err;
        for (u32 i = 0; i < SDVO_MAX_TV_FORMATS; i++)
            if (mask & (1u << i))
                c->tv_format_supported[c->format_supported_num++] = static_cast<u8>(i);
        // Still possible with a nonzero mask, when only bits above the known formats are set.
        if (!c->format_supported_num)
            goto err;
        c->tv_format = drm_property_new(&dev->drm, DRM_MODE_PROP_ENUM, "mode", c->format_supported_num);
        if (!c->tv_format)
            goto err;
        for (u32 i = 0; i < c->format_supported_num; i++)
            if (drm_property_add_enum_value(c->tv_format, i, sdvo_tv_format_names[c->tv_format_supported[i]]))
                goto err;
        // The lowest supported format becomes the starting one, so the state always names an entry
        // in the list.
        base->state->tv.mode = c->tv_format_supported[0];
        drm_object_add_property(&base->base, c->tv_format, 0);
    }
    if (!sdvo_enhancements_create(sdvo, c))
        goto err;
    return true;
err:
    // The connector is taken back from public view before its memory goes. Destroy is reached
    // through the function table, as for a connector that lived normally.
    drm_connector_unpublish(base);
    base->funcs->destroy(base);
    return false;
}

bool sdvo_lvds_create(intel_sdvo_device* sdvo, u32 device)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "initialising LVDS device %d\n", device);
    sdvo_output_connector* c = sdvo_connector_alloc(device ? SDVO_OUTPUT_LVDS1 : SDVO_OUTPUT_LVDS0);
    if (!c)
        return false;
    if (!sdvo_connector_setup(sdvo, c, DRM_MODE_ENCODER_LVDS, DRM_MODE_CONNECTOR_LVDS))
        return false;
    drm_kms_connector* base = &c->base.base;
    // Declared ahead of the first goto, so that no jump to err crosses their initialisation.
    drm_kms_mode* fixed = nullptr;
    drm_kms_mode* mode = nullptr;
    if (!sdvo_enhancements_create(sdvo, c))
        goto err;
    (void)sdvo_lvds_modes(base);
    for (list_head* pos = base->probed_modes.next; pos != &base->probed_modes; pos = pos->next) {
        mode = container_of(pos, &drm_kms_mode::head);
        if (mode->type & DRM_MODE_TYPE_PREFERRED) {
            // A copy, because the original stays on the probed list, which later probes rebuild.
            fixed = drm_mode_duplicate(base->dev, mode);
            break;
        }
    }
    // An LVDS output without a preferred mode is no use, as intel_sdvo_check_mode and the panel
    // code need a fixed size; the connector is then removed.
    if (!fixed || intel_panel_set_fixed_modes(&c->base, fixed, nullptr))
        goto err;
    return true;
err:
    drm_connector_unpublish(base);
    base->funcs->destroy(base);
    return false;
}

}  // namespace

// Makes the connectors in a fixed order and stops at the first failure. Connectors made before
// that point are left in place, so the caller has to deal with them when this returns false.
bool intel_sdvo_connectors_create(intel_sdvo_device* sdvo)
{
    // The outputs the driver has chosen to drive; the chip's full capability flags appear only in
    // the message.
    const u16 flags = sdvo->controlled_output;
    if (!flags) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s: Unknown SDVO output type (0x%02x%02x)\n",
                        sdvo_port_label(sdvo), sdvo->caps.output_flags & 0xff,
                        sdvo->caps.output_flags >> 8);
        return false;
    }
    if ((flags & SDVO_OUTPUT_TMDS0) && !sdvo_dvi_create(sdvo, 0))
        return false;
    if ((flags & SDVO_OUTPUT_TMDS1) && !sdvo_dvi_create(sdvo, 1))
        return false;
    constexpr u16 tv_outputs[] = {SDVO_OUTPUT_SVID0, SDVO_OUTPUT_CVBS0, SDVO_OUTPUT_YPRPB0};
    // Each TV output gets a connector of its own, with its own format list and knobs, even though
    // all share one encoder.
    for (u16 tv : tv_outputs)
        if ((flags & tv) && !sdvo_tv_create(sdvo, tv))
            return false;
    if ((flags & SDVO_OUTPUT_RGB0) && !sdvo_analog_create(sdvo, 0))
        return false;
    if ((flags & SDVO_OUTPUT_RGB1) && !sdvo_analog_create(sdvo, 1))
        return false;
    if ((flags & SDVO_OUTPUT_LVDS0) && !sdvo_lvds_create(sdvo, 0))
        return false;
    if ((flags & SDVO_OUTPUT_LVDS1) && !sdvo_lvds_create(sdvo, 1))
        return false;
    return true;
}

// Writes the state's values to the chip. It covers the knobs this connector has properties for, so
// commands the chip did not report support for are not sent.
void intel_sdvo_send_knobs(intel_sdvo_device* sdvo, const sdvo_output_connector* c, const sdvo_connector_state* s)
{
    for (u32 k = 0; k < SDVO_KNOB_COUNT; k++) {
        // Overscan never fills its knob_prop slot, so the first margin property of each pair shows
        // whether the knob exists.
        const bool present = k == SDVO_KNOB_OVERSCAN_H ? c->left != nullptr
                             : k == SDVO_KNOB_OVERSCAN_V ? c->top != nullptr
                                                         : c->knob_prop[k] != nullptr;
        // The stored overscan is already turned around from the margin and goes out unchanged.
        // Knob maxima come from 16-bit fields, so values within range fit the cast. A refused
        // command is ignored and the next knob is still sent.
        if (present)
            (void)intel_sdvo_set_u16(sdvo, sdvo_knob_of(static_cast<sdvo_knob>(k)).set, static_cast<u16>(s->knob[k]));
    }
}

}  // namespace vmod
