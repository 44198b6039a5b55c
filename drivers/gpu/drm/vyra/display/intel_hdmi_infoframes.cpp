// Infoframes and data island packets: the per-state mask of enabled frames,
// and the DIP units of each platform family that send them (G4X, the PCH
// ones, VALLEYVIEW/CHERRYVIEW and the DDI transcoders).
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/hdmi.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The state mask's bit order.
constexpr u32 infoframe_types[] = {HDMI_PACKET_TYPE_GCP, HDMI_PACKET_TYPE_GAMUT, DP_SDP_VSC,
                                   HDMI_INFOFRAME_TYPE_AVI, HDMI_INFOFRAME_TYPE_SPD, HDMI_INFOFRAME_TYPE_VENDOR,
                                   HDMI_INFOFRAME_TYPE_DRM};
// Eight dwords. g4x_family_write always fills the whole buffer, whatever the frame's length.
constexpr usize dip_buffer_bytes = 32;
constexpr u32 trans_ddi_func_enable = 1u << 31;

vyra_device* ifr_dev(intel_encoder* encoder) { return encoder_device(encoder); }

pipe ifr_pipe(const crtc_state* cs) { return crtc_of_state(cs)->pipe; }

// ---------------------------------------------------------------------------
// Type tables.

u32 g4x_dip_enable_bit(u32 type)
{
    // A 0 marks a packet these units cannot send: intel_hdmi_read_enabled_infoframes skips such
    // types, so VSC and DRM are never reported for them.
    switch (type) {
    case HDMI_PACKET_TYPE_GCP: return VIDEO_DIP_ENABLE_GCP;
    case HDMI_PACKET_TYPE_GAMUT: return VIDEO_DIP_ENABLE_GAMUT;
    case DP_SDP_VSC: return 0;
    case HDMI_INFOFRAME_TYPE_AVI: return VIDEO_DIP_ENABLE_AVI;
    case HDMI_INFOFRAME_TYPE_SPD: return VIDEO_DIP_ENABLE_SPD;
    case HDMI_INFOFRAME_TYPE_VENDOR: return VIDEO_DIP_ENABLE_VENDOR;
    case HDMI_INFOFRAME_TYPE_DRM: return 0;
    default: VYRA_MISSING_CASE("type", type); return 0;
    }
}

u32 g4x_dip_buffer_select(u32 type)
{
    // GCP has no data buffer to select: its content goes through a register of its own in
    // intel_hdmi_write_gcp.
    switch (type) {
    case HDMI_INFOFRAME_TYPE_AVI: return VIDEO_DIP_SELECT_AVI;
    case HDMI_INFOFRAME_TYPE_VENDOR: return VIDEO_DIP_SELECT_VENDOR;
    case HDMI_PACKET_TYPE_GAMUT: return VIDEO_DIP_SELECT_GAMUT;
    case HDMI_INFOFRAME_TYPE_SPD: return VIDEO_DIP_SELECT_SPD;
    default: VYRA_MISSING_CASE("type", type); return 0;
    }
}

u32 hsw_dip_enable_bit(u32 type)
{
    // PPS has a bit here although it is not in infoframe_types, so hsw_hdmi_write_dip and
    // hsw_hdmi_dip_enabled handle it, while the state mask does not track it.
    switch (type) {
    case HDMI_PACKET_TYPE_GCP: return VIDEO_DIP_ENABLE_GCP_HSW;
    case HDMI_PACKET_TYPE_GAMUT: return VIDEO_DIP_ENABLE_GMP_HSW;
    case DP_SDP_VSC: return VIDEO_DIP_ENABLE_VSC_HSW;
    case DP_SDP_PPS: return VIDEO_DIP_ENABLE_PPS_HSW;
    case HDMI_INFOFRAME_TYPE_AVI: return VIDEO_DIP_ENABLE_AVI_HSW;
    case HDMI_INFOFRAME_TYPE_SPD: return VIDEO_DIP_ENABLE_SPD_HSW;
    case HDMI_INFOFRAME_TYPE_VENDOR: return VIDEO_DIP_ENABLE_VS_HSW;
    case HDMI_INFOFRAME_TYPE_DRM: return VIDEO_DIP_ENABLE_DRM_GLK;
    default: VYRA_MISSING_CASE("type", type); return 0;
    }
}

// The transcoder-A address of a kind's buffer, 0 for none.
u32 hsw_dip_data_base(u32 type)
{
    switch (type) {
    case HDMI_PACKET_TYPE_GAMUT: return HSW_DIP_GMP_DATA;
    case DP_SDP_VSC: return HSW_DIP_VSC_DATA;
    case DP_SDP_PPS: return HSW_DIP_PPS_DATA;
    case HDMI_INFOFRAME_TYPE_AVI: return HSW_DIP_AVI_DATA;
    case HDMI_INFOFRAME_TYPE_SPD: return HSW_DIP_SPD_DATA;
    case HDMI_INFOFRAME_TYPE_VENDOR: return HSW_DIP_VS_DATA;
    case HDMI_INFOFRAME_TYPE_DRM: return HSW_DIP_DRM_DATA;
    default: VYRA_MISSING_CASE("type", type); return 0;
    }
}

// hsw_hdmi_write_dip cuts a frame at this size and zero-fills up to it, so too large a value would
// run into whatever register follows the buffer.
usize hsw_dip_data_size(vyra_device* dev, u32 type)
{
    switch (type) {
    case DP_SDP_VSC: return VIDEO_DIP_VSC_DATA_SIZE;
    case DP_SDP_PPS: return VIDEO_DIP_PPS_DATA_SIZE;
    case HDMI_PACKET_TYPE_GAMUT: return DISPLAY_VER(dev) >= 11 ? VIDEO_DIP_GMP_DATA_SIZE : VIDEO_DIP_DATA_SIZE;
    default: return VIDEO_DIP_DATA_SIZE;
    }
}

dip_reg hsw_dip_data_reg(vyra_device* dev, transcoder t, u32 type, u32 dword)
{
    // Each dword has its own register, 4 bytes apart: dword 3 is at the base plus 12, then moved
    // to the given transcoder.
    return dip_trans_register(*INTEL_INFO(dev), t, hsw_dip_data_base(type) + 4 * dword);
}

// ---------------------------------------------------------------------------
// G4X, PCH and VALLEYVIEW/CHERRYVIEW units: a control register and a data
// window that walks through the selected buffer.

struct dip_regs {
    dip_reg ctl;
    dip_reg data;
};

// G4X has a single unit for the whole device, which is why its users check the port field. The
// others have one unit per pipe, so the state's crtc picks the registers.
dip_regs g4x_family_regs(vyra_device* dev, const crtc_state* cs)
{
    if (IS_G4X(dev))
        return {VIDEO_DIP_CTL, VIDEO_DIP_DATA};
    pipe p = ifr_pipe(cs);
    if (IS_VLV_OR_CHV(dev))
        return {VLV_TVIDEO_DIP_CTL(p), VLV_TVIDEO_DIP_DATA(p)};
    return {TVIDEO_DIP_CTL(p), TVIDEO_DIP_DATA(p)};
}

// Little-endian dword i of a frame of len bytes.
u32 frame_dword(const u8* bytes, usize len, usize i)
{
    // Bytes past the end of the frame read as 0. For a 5-byte frame, dword 1 holds byte 4 in its
    // low byte and zeros above it.
    u32 v = 0;
    for (usize b = 0; b < 4; b++)
        if (4 * i + b < len)
            v |= static_cast<u32>(bytes[4 * i + b]) << (8 * b);
    return v;
}

// A frame longer than the buffer is cut at it: nothing may reach past the
// buffer (the next kind's buffer, or the window's wrap).
usize clamp_to_buffer(vyra_device* dev, usize len, usize size)
{
    if (len > size) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON(len > data_size)");
        return size;
    }
    return len;
}

// Rewrites one packet's buffer through the shared control and data registers. The order matters:
// switch the packet off and select its buffer, fill all of it through the window, then switch the
// packet on, so that the hardware does not send a half-written frame. The other packets' enable
// bits are read and written back unchanged.
void g4x_family_write(intel_encoder* encoder, const crtc_state* cs, unsigned int type, const void* frame, usize len,
                      bool keep_avi)
{
    vyra_device* dev = ifr_dev(encoder);
    dip_regs r = g4x_family_regs(dev, cs);
    const u8* bytes = static_cast<const u8*>(frame);
    u32 val = intel_de_read(dev, r.ctl);
    // The unit should already have been switched on by an infoframes_program hook. The write goes
    // ahead after the warning.
    if (!(val & VIDEO_DIP_ENABLE))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Writing DIP with CTL reg disabled\n");
    len = clamp_to_buffer(dev, len, dip_buffer_bytes);
    // Clearing the position makes the window start at the first dword of the selected buffer.
    val = field_replace(VIDEO_DIP_SELECT, val & ~VIDEO_DIP_BUFFER_POS_MASK, g4x_dip_buffer_select(type));
    // CougarPoint keeps sending the old AVI frame while it is rewritten.
    if (!(keep_avi && type == HDMI_INFOFRAME_TYPE_AVI))
        val &= ~g4x_dip_enable_bit(type);
    intel_de_write(dev, r.ctl, val);
    // A packed AVI frame of 17 bytes arrives as 18 with its spare byte: 5 dwords of data, then 3
    // of zeros from the next loop. The zeros also wipe what a longer earlier frame left behind.
    usize dwords = (len + 3) / 4;
    for (usize i = 0; i < dwords; i++)
        intel_de_write(dev, r.data, frame_dword(bytes, len, i));
    for (usize i = dwords; i < dip_buffer_bytes / 4; i++)
        intel_de_write(dev, r.data, 0);
    // The frame is complete by now, so its bit can go on; it is then sent once per vertical sync.
    val |= g4x_dip_enable_bit(type);
    val = field_replace(VIDEO_DIP_FREQ, val, VIDEO_DIP_FREQ_VSYNC);
    intel_de_write(dev, r.ctl, val);
    // Reading the register back pushes the posted write out to the device before the function
    // returns.
    intel_de_posting_read(dev, r.ctl);
}

// Writes the control register too, to point the window at the buffer, so it must not run alongside
// a write on the same unit. The enable bits are put back as read. A len that is not a multiple of
// 4 takes just the bytes it needs from the last dword.
void g4x_hdmi_read_dip(intel_encoder* encoder, const crtc_state* cs, unsigned int type, void* frame, usize len)
{
    vyra_device* dev = ifr_dev(encoder);
    dip_regs r = g4x_family_regs(dev, cs);
    u32 val = intel_de_read(dev, r.ctl);
    val = field_replace(VIDEO_DIP_SELECT, val & ~VIDEO_DIP_BUFFER_POS_MASK, g4x_dip_buffer_select(type));
    intel_de_write(dev, r.ctl, val);
    u8* out = static_cast<u8*>(frame);
    for (usize i = 0; i < len; i += 4) {
        u32 v = intel_de_read(dev, r.data);
        for (usize b = 0; b < 4 && i + b < len; b++)
            out[i + b] = static_cast<u8>(v >> (8 * b));
    }
}

void g4x_hdmi_write_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, const void* f, usize len)
{
    g4x_family_write(e, cs, type, f, len, false);
}
void ibx_hdmi_write_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, const void* f, usize len)
{
    g4x_family_write(e, cs, type, f, len, false);
}
void vlv_hdmi_write_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, const void* f, usize len)
{
    g4x_family_write(e, cs, type, f, len, false);
}
// The one wrapper here that passes keep_avi. It goes with cpt_hdmi_program_infoframes, which turns
// the AVI bit on before any frame is written.
void cpt_hdmi_write_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, const void* f, usize len)
{
    g4x_family_write(e, cs, type, f, len, true);
}

// The PCH and VALLEYVIEW/CHERRYVIEW units read as the G4X one does.
void cpt_hdmi_read_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, void* f, usize len)
{
    g4x_hdmi_read_dip(e, cs, type, f, len);
}
void ibx_hdmi_read_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, void* f, usize len)
{
    cpt_hdmi_read_dip(e, cs, type, f, len);
}
void vlv_hdmi_read_dip(intel_encoder* e, const crtc_state* cs, unsigned int type, void* f, usize len)
{
    g4x_hdmi_read_dip(e, cs, type, f, len);
}

// Whether the unit sends for this port: enabled, with the port field
// naming it.
bool dip_owned_by(u32 val, intel_encoder* encoder)
{
    return (val & VIDEO_DIP_ENABLE) && field_get(VIDEO_DIP_PORT, val) == static_cast<u32>(encoder->port);
}

// Returns raw control register bits, as the other infoframes_active hooks here do;
// intel_hdmi_read_enabled_infoframes turns them into the state's mask. A unit that is off, or that
// names another port, counts as sending nothing for this one.
u32 g4x_hdmi_infoframes_active(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = ifr_dev(encoder);
    u32 val = intel_de_read(dev, VIDEO_DIP_CTL);
    if (!dip_owned_by(val, encoder))
        return 0;
    return val & (VIDEO_DIP_ENABLE_AVI | VIDEO_DIP_ENABLE_VENDOR | VIDEO_DIP_ENABLE_SPD);
}

// Also covers GCP and gamut packets through the wider mask, where the G4X version reports just
// AVI, vendor and SPD.
u32 ibx_hdmi_infoframes_active(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = ifr_dev(encoder);
    u32 val = intel_de_read(dev, g4x_family_regs(dev, cs).ctl);
    if (!dip_owned_by(val, encoder))
        return 0;
    return val & VIDEO_DIP_ENABLE_MASK;
}

u32 vlv_hdmi_infoframes_active(intel_encoder* encoder, const crtc_state* cs)
{
    return ibx_hdmi_infoframes_active(encoder, cs);
}

u32 cpt_hdmi_infoframes_active(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = ifr_dev(encoder);
    // No port comparison is made, as cpt_hdmi_program_infoframes does not write the port field.
    u32 val = intel_de_read(dev, g4x_family_regs(dev, cs).ctl);
    return (val & VIDEO_DIP_ENABLE) ? (val & VIDEO_DIP_ENABLE_MASK) : 0;
}

// Each call returns early when its type is not enabled in the state, so all can be tried in turn.
// The unit must be on and its old frame enables dealt with before this runs. DRM frames are passed
// on only for the DDI transcoders, as the other units have no buffer for them.
void write_frames(intel_encoder* encoder, const crtc_state* cs, bool with_drm)
{
    intel_hdmi_write_one_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_AVI, &cs->infoframes.avi);
    intel_hdmi_write_one_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_SPD, &cs->infoframes.spd);
    intel_hdmi_write_one_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_VENDOR, &cs->infoframes.hdmi);
    if (with_drm)
        intel_hdmi_write_one_infoframe(encoder, cs, HDMI_INFOFRAME_TYPE_DRM, &cs->infoframes.drm);
}

void intel_hdmi_assert_port_off(intel_encoder* encoder)
{
    vyra_device* dev = ifr_dev(encoder);
    digital_port* port = intel_encoder_to_dig_port(encoder);
    // A zero hdmi_reg means there is no port register to check.
    if (port->hdmi.hdmi_reg && (intel_de_read(dev, hdmi_port_register(port->hdmi.hdmi_reg)) & PORT_ENABLE))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "HDMI port enabled, expecting disabled\n");
}

constexpr u32 g4x_frame_enables = VIDEO_DIP_ENABLE_AVI | VIDEO_DIP_ENABLE_VENDOR | VIDEO_DIP_ENABLE_SPD;

// One unit serves all ports, so its current owner is respected in both directions: the first port
// to enable it keeps it until that same port disables it. Another port's call leaves the registers
// as they are.
void g4x_hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                                 const drm_kms_connector_state*)
{
    vyra_device* dev = ifr_dev(encoder);
    u32 val = intel_de_read(dev, VIDEO_DIP_CTL);
    u32 port = static_cast<u32>(encoder->port);
    u32 owner = field_get(VIDEO_DIP_PORT, val);
    intel_hdmi_assert_port_off(encoder);
    val = field_replace(VIDEO_DIP_FREQ, val, VIDEO_DIP_FREQ_VSYNC);
    if (!enable) {
        if (!(val & VIDEO_DIP_ENABLE))
            return;
        // Switching the unit off here would stop the frames of the port that does own it.
        if (owner != port) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "video DIP still enabled on port %c\n", port_name(owner));
            return;
        }
        val &= ~(VIDEO_DIP_ENABLE | g4x_frame_enables);
        intel_de_write(dev, VIDEO_DIP_CTL, val);
        intel_de_posting_read(dev, VIDEO_DIP_CTL);
        return;
    }
    // Returns without sending anything for this port, whatever its state asks for.
    if (owner != port && (val & VIDEO_DIP_ENABLE)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "video DIP already enabled on port %c\n", port_name(owner));
        return;
    }
    val = field_replace(VIDEO_DIP_PORT, val, port);
    // The unit goes on with its frames off; write_frames then enables one after another as each
    // buffer is filled. Turning the unit on first also avoids the warning in g4x_family_write.
    val = (val | VIDEO_DIP_ENABLE) & ~g4x_frame_enables;
    intel_de_write(dev, VIDEO_DIP_CTL, val);
    intel_de_posting_read(dev, VIDEO_DIP_CTL);
    write_frames(encoder, cs, false);
}

// PCH_IBX and VALLEYVIEW/CHERRYVIEW: one unit per pipe with a port field.
void ibx_hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                                 const drm_kms_connector_state*)
{
    // Unlike the G4X version, a unit found enabled for another port is reported and then taken
    // over: the unit belongs to the pipe, and this state's crtc now drives it. Disabling likewise
    // does not look at the owner.
    vyra_device* dev = ifr_dev(encoder);
    dip_reg ctl = g4x_family_regs(dev, cs).ctl;
    u32 val = intel_de_read(dev, ctl);
    u32 port = static_cast<u32>(encoder->port);
    u32 owner = field_get(VIDEO_DIP_PORT, val);
    intel_hdmi_assert_port_off(encoder);
    val = field_replace(VIDEO_DIP_FREQ, val, VIDEO_DIP_FREQ_VSYNC);
    if (!enable) {
        if (!(val & VIDEO_DIP_ENABLE))
            return;
        val &= ~(VIDEO_DIP_ENABLE | VIDEO_DIP_ENABLE_MASK);
        intel_de_write(dev, ctl, val);
        intel_de_posting_read(dev, ctl);
        return;
    }
    if (owner != port && (val & VIDEO_DIP_ENABLE))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "DIP already enabled on port %c\n", port_name(owner));
    val = field_replace(VIDEO_DIP_PORT, val, port);
    val = (val | VIDEO_DIP_ENABLE) & ~VIDEO_DIP_ENABLE_MASK;
    // The GCP value is written before its enable bit reaches the control register. The bit then
    // survives write_frames, since g4x_family_write clears no enable but that of its own type.
    if (intel_hdmi_write_gcp(dev, cs))
        val |= VIDEO_DIP_ENABLE_GCP;
    intel_de_write(dev, ctl, val);
    intel_de_posting_read(dev, ctl);
    write_frames(encoder, cs, false);
}

void vlv_hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                                 const drm_kms_connector_state* conn_state)
{
    ibx_hdmi_program_infoframes(encoder, enable, cs, conn_state);
}

// Follows the same steps as the IBX version but leaves the port field alone, and handles AVI apart
// from the other frames.
void cpt_hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                                 const drm_kms_connector_state*)
{
    vyra_device* dev = ifr_dev(encoder);
    dip_reg ctl = g4x_family_regs(dev, cs).ctl;
    u32 val = intel_de_read(dev, ctl);
    intel_hdmi_assert_port_off(encoder);
    val = field_replace(VIDEO_DIP_FREQ, val, VIDEO_DIP_FREQ_VSYNC);
    if (!enable) {
        if (!(val & VIDEO_DIP_ENABLE))
            return;
        val &= ~(VIDEO_DIP_ENABLE | VIDEO_DIP_ENABLE_MASK);
        intel_de_write(dev, ctl, val);
        intel_de_posting_read(dev, ctl);
        return;
    }
    // The AVI enable stays on: its buffer is rewritten in place.
    val &= ~(VIDEO_DIP_ENABLE_VENDOR | VIDEO_DIP_ENABLE_GAMUT | VIDEO_DIP_ENABLE_SPD | VIDEO_DIP_ENABLE_GCP);
    // AVI is turned on together with the unit, before write_frames fills its buffer, and
    // cpt_hdmi_write_dip does not turn it off again. Clearing it with the others would break that
    // pairing.
    val |= VIDEO_DIP_ENABLE | VIDEO_DIP_ENABLE_AVI;
    if (intel_hdmi_write_gcp(dev, cs))
        val |= VIDEO_DIP_ENABLE_GCP;
    intel_de_write(dev, ctl, val);
    intel_de_posting_read(dev, ctl);
    write_frames(encoder, cs, false);
}

// ---------------------------------------------------------------------------
// DDI: one buffer per kind in the transcoder.

}  // namespace

// The same off, fill, on sequence as g4x_family_write, but each kind has its own directly
// addressed buffer, so there is nothing to select. It serves PPS and VSC as well as the
// infoframes, and the size differs by type.
void hsw_hdmi_write_dip(intel_encoder* encoder, const crtc_state* cs, unsigned int type, const void* frame, usize len)
{
    vyra_device* dev = ifr_dev(encoder);
    transcoder t = cs->cpu_transcoder;
    dip_reg ctl = HSW_TVIDEO_DIP_CTL(*INTEL_INFO(dev), t);
    usize size = hsw_dip_data_size(dev, type);
    const u8* bytes = static_cast<const u8*>(frame);
    u32 val = intel_de_read(dev, ctl);
    len = clamp_to_buffer(dev, len, size);
    val &= ~hsw_dip_enable_bit(type);
    // Must reach the hardware before the first data write, or a mix of old and new bytes could be
    // sent.
    intel_de_write(dev, ctl, val);
    usize dwords = (len + 3) / 4;
    for (usize i = 0; i < dwords; i++)
        intel_de_write(dev, hsw_dip_data_reg(dev, t, type, static_cast<u32>(i)), frame_dword(bytes, len, i));
    // Clears the rest of the buffer: an 18-byte frame in a 32-byte buffer fills dwords 0 to 4, and
    // 5 to 7 become 0.
    for (usize i = dwords; i < size / 4; i++)
        intel_de_write(dev, hsw_dip_data_reg(dev, t, type, static_cast<u32>(i)), 0);
    // Display version 13 sends the VSC packet of PSR itself.
    if (DISPLAY_VER(dev) == 13 && type == DP_SDP_VSC && cs->has_psr)
        return;
    // Other packets' bits come from the value read at the start, so a change made to this register
    // in between would be lost.
    val |= hsw_dip_enable_bit(type);
    intel_de_write(dev, ctl, val);
    intel_de_posting_read(dev, ctl);
}

// Reads the data registers directly and never touches the control register, so it does not disturb
// packets being sent. The caller's len must stay within the type's buffer, as it is not checked
// here.
void hsw_hdmi_read_dip(intel_encoder* encoder, const crtc_state* cs, unsigned int type, void* frame, usize len)
{
    vyra_device* dev = ifr_dev(encoder);
    u8* out = static_cast<u8*>(frame);
    for (usize i = 0; i < len; i += 4) {
        u32 v = intel_de_read(dev, hsw_dip_data_reg(dev, cs->cpu_transcoder, type, static_cast<u32>(i / 4)));
        for (usize b = 0; b < 4 && i + b < len; b++)
            out[i + b] = static_cast<u8>(v >> (8 * b));
    }
}

// Tests the hardware bit rather than the state's mask, which lets it answer for PPS too. An
// unknown type has bit 0 and gives false.
bool hsw_hdmi_dip_enabled(intel_encoder* encoder, const crtc_state* cs, unsigned int type)
{
    vyra_device* dev = ifr_dev(encoder);
    return intel_de_read(dev, HSW_TVIDEO_DIP_CTL(*INTEL_INFO(dev), cs->cpu_transcoder)) & hsw_dip_enable_bit(type);
}

namespace {

// The DRM frame's bit counts from display version 10 on. PPS is left out, so an active PPS packet
// does not show up as an infoframe.
u32 hsw_frame_enables(vyra_device* dev)
{
    u32 mask = VIDEO_DIP_ENABLE_SPD_HSW | VIDEO_DIP_ENABLE_GMP_HSW | VIDEO_DIP_ENABLE_VS_HSW |
               VIDEO_DIP_ENABLE_AVI_HSW | VIDEO_DIP_ENABLE_GCP_HSW | VIDEO_DIP_ENABLE_VSC_HSW;
    if (DISPLAY_VER(dev) >= 10)
        mask |= VIDEO_DIP_ENABLE_DRM_GLK;
    return mask;
}

u32 hsw_hdmi_infoframes_active(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = ifr_dev(encoder);
    return intel_de_read(dev, HSW_TVIDEO_DIP_CTL(*INTEL_INFO(dev), cs->cpu_transcoder)) & hsw_frame_enables(dev);
}

void hsw_hdmi_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cs,
                                 const drm_kms_connector_state*)
{
    vyra_device* dev = ifr_dev(encoder);
    dip_reg ctl = HSW_TVIDEO_DIP_CTL(*INTEL_INFO(dev), cs->cpu_transcoder);
    // Infoframes are meant to be set up while the transcoder is still off; the warning does not
    // stop the update.
    if (intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cs->cpu_transcoder)) & trans_ddi_func_enable)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "HDMI transcoder function enabled, expecting disabled\n");
    u32 val = intel_de_read(dev, ctl);
    // Drops the packets handled here, for enabling and disabling alike, so nothing from the
    // previous state carries over. The PPS bit is not in the list and keeps its value.
    val &= ~(VIDEO_DIP_ENABLE_SPD_HSW | VIDEO_DIP_ENABLE_GMP_HSW | VIDEO_DIP_ENABLE_VS_HSW |
             VIDEO_DIP_ENABLE_AVI_HSW | VIDEO_DIP_ENABLE_GCP_HSW | VIDEO_DIP_ENABLE_VSC_HSW |
             VIDEO_DIP_ENABLE_DRM_GLK);
    if (!enable) {
        intel_de_write(dev, ctl, val);
        intel_de_posting_read(dev, ctl);
        return;
    }
    // These units have no common enable or port field to set: besides GCP, each frame's own bit is
    // turned on later by the write hook called from write_frames.
    if (intel_hdmi_write_gcp(dev, cs))
        val |= VIDEO_DIP_ENABLE_GCP_HSW;
    intel_de_write(dev, ctl, val);
    intel_de_posting_read(dev, ctl);
    write_frames(encoder, cs, true);
}

// Fills in reg only when it returns true. DDI registers go by transcoder, the others by pipe. A
// device with neither DDI, VALLEYVIEW/CHERRYVIEW nor a PCH has no GCP register and gives false.
bool gcp_register(vyra_device* dev, const crtc_state* cs, dip_reg* reg)
{
    if (INTEL_INFO(dev)->display.has_ddi) {
        *reg = HSW_TVIDEO_DIP_GCP(*INTEL_INFO(dev), cs->cpu_transcoder);
        return true;
    }
    if (IS_VLV_OR_CHV(dev)) {
        *reg = VLV_TVIDEO_DIP_GCP(ifr_pipe(cs));
        return true;
    }
    if (dev->pch_type > PCH_NONE) {
        *reg = TVIDEO_DIP_GCP(ifr_pipe(cs));
        return true;
    }
    return false;
}

}  // namespace

u32 intel_hdmi_infoframe_type_bit(u32 type)
{
    // The bit is the type's place in infoframe_types: GCP is bit 0 and AVI is bit 3, so 0x8.
    // Reordering that table changes the meaning of every stored mask.
    for (u32 i = 0; i < sizeof(infoframe_types) / sizeof(infoframe_types[0]); i++)
        if (infoframe_types[i] == type)
            return 1u << i;
    return 0;
}

// Writes the packet's content but not its enable bit. The infoframes_program hooks set that bit
// when this returns true, since its place differs between platforms.
bool intel_hdmi_write_gcp(vyra_device* dev, const crtc_state* cs)
{
    dip_reg reg(0);
    // The mask is tested first, so reg is looked up only when needed and is valid past this check.
    if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(HDMI_PACKET_TYPE_GCP)) || !gcp_register(dev, cs, &reg))
        return false;
    intel_de_write(dev, reg, cs->infoframes.gcp);
    return true;
}

void intel_hdmi_readback_gcp(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = ifr_dev(encoder);
    dip_reg reg(0);
    // infoframes.enable must already hold the mask read from the hardware; if GCP is not in it,
    // the old gcp value stays.
    if ((cs->infoframes.enable & intel_hdmi_infoframe_type_bit(HDMI_PACKET_TYPE_GCP)) && gcp_register(dev, cs, &reg))
        cs->infoframes.gcp = intel_de_read(dev, reg);
}

void intel_hdmi_write_one_infoframe(intel_encoder* encoder, const crtc_state* cs, u32 type,
                                    const hdmi_infoframe_data* frame)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    vyra_device* dev = ifr_dev(encoder);
    // Makes the call harmless for frames the state does not use, which write_frames relies on.
    if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(type)))
        return;
    // A frame with the wrong type was never filled in for this state. Sending it would put one
    // kind of frame into another kind's buffer.
    if (frame->any.type != type) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON(frame->any.type != type)");
        return;
    }
    // Packed one byte in, then the header moved down over the spare byte
    // so that the payload (checksum first) starts at a dword.
    u8 buf[VIDEO_DIP_DATA_SIZE] = {};
    // One byte less than the buffer is offered, because the pack starts at buf + 1; a frame that
    // does not fit comes back as a negative length.
    int len = hdmi_infoframe_pack_unchecked(frame, buf + 1, sizeof(buf) - 1);
    if (len < 0) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON(len < 0)");
        return;
    }
    buf[0] = buf[1];
    buf[1] = buf[2];
    buf[2] = buf[3];
    buf[3] = 0;
    // The extra 1 counts the spare byte: 17 packed AVI bytes are passed as 18. The hook is the one
    // chosen by intel_hdmi_pick_infoframe_hooks, so a port with an LSPCON goes through the
    // converter's version.
    port->infoframe_write(encoder, cs, type, buf, static_cast<usize>(len) + 1);
}

// The reverse of intel_hdmi_write_one_infoframe. The state's enable mask has to be filled in
// first, because a type missing from it returns at once and leaves frame as it was. Failures are
// only logged, and the caller gets no result to check.
void intel_hdmi_readback_infoframe(intel_encoder* encoder, const crtc_state* cs, u32 type, hdmi_infoframe_data* frame)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    vyra_device* dev = ifr_dev(encoder);
    if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(type)))
        return;
    u8 buf[VIDEO_DIP_DATA_SIZE];
    port->infoframe_read(encoder, cs, type, buf, sizeof(buf));
    // Moves the three header bytes back up against the payload, over the spare byte. It must go
    // from the top down, or a header byte would be overwritten before it is copied. buf[0] is then
    // left over, and parsing starts at buf + 1.
    buf[3] = buf[2];
    buf[2] = buf[1];
    buf[1] = buf[0];
    if (hdmi_infoframe_parse(frame, buf + 1, sizeof(buf) - 1) < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to unpack infoframe type 0x%02x\n", type);
        return;
    }
    if (frame->any.type != type)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Found the wrong infoframe type 0x%x (expected 0x%02x)\n",
                         frame->any.type, type);
}

// Turns the platform's enable bits into the state's platform-independent mask, the same form that
// the write and readback functions test.
u32 intel_hdmi_read_enabled_infoframes(intel_encoder* encoder, const crtc_state* cs)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    vyra_device* dev = ifr_dev(encoder);
    u32 active = port->infoframes_active(encoder, cs);
    u32 mask = 0;
    for (u32 type : infoframe_types) {
        // An LSPCON port is decoded as DDI too, so intel_lspcon_dip_active has to report in the
        // DDI bit layout. As an example, an active AVI bit of either layout becomes bit 3 of the
        // mask.
        u32 bit = INTEL_INFO(dev)->display.has_ddi ? hsw_dip_enable_bit(type) : g4x_dip_enable_bit(type);
        if (bit && (active & bit))
            mask |= intel_hdmi_infoframe_type_bit(type);
    }
    return mask;
}

// Sets the four hooks as a matching group. They depend on each other: the program hook prepares
// the control register the way the write hook expects it, and the bits from the active hook are
// decoded by platform. Mixing families would break both.
void intel_hdmi_pick_infoframe_hooks(vyra_device* dev, digital_port* port)
{
    // The order of the tests matters: the LSPCON case has to come before the plain DDI one, which
    // would match the same ports. Whatever is left after the Ibex Peak test gets the CougarPoint
    // hooks.
    if (IS_VLV_OR_CHV(dev)) {
        port->infoframe_write = vlv_hdmi_write_dip;
        port->infoframe_read = vlv_hdmi_read_dip;
        port->infoframes_program = vlv_hdmi_program_infoframes;
        port->infoframes_active = vlv_hdmi_infoframes_active;
    } else if (IS_G4X(dev)) {
        port->infoframe_write = g4x_hdmi_write_dip;
        port->infoframe_read = g4x_hdmi_read_dip;
        port->infoframes_program = g4x_hdmi_program_infoframes;
        port->infoframes_active = g4x_hdmi_infoframes_active;
    } else if (INTEL_INFO(dev)->display.has_ddi && intel_bios_port_has_lspcon(dev, port->encoder.port)) {
        // The converter takes the AVI frame over AUX.
        port->infoframe_write = intel_lspcon_write_dip;
        port->infoframe_read = intel_lspcon_read_dip;
        port->infoframes_program = intel_lspcon_program_infoframes;
        port->infoframes_active = intel_lspcon_dip_active;
    } else if (INTEL_INFO(dev)->display.has_ddi) {
        port->infoframe_write = hsw_hdmi_write_dip;
        port->infoframe_read = hsw_hdmi_read_dip;
        port->infoframes_program = hsw_hdmi_program_infoframes;
        port->infoframes_active = hsw_hdmi_infoframes_active;
    } else if (dev->pch_type == PCH_IBEXPEAK) {
        port->infoframe_write = ibx_hdmi_write_dip;
        port->infoframe_read = ibx_hdmi_read_dip;
        port->infoframes_program = ibx_hdmi_program_infoframes;
        port->infoframes_active = ibx_hdmi_infoframes_active;
    } else {
        port->infoframe_write = cpt_hdmi_write_dip;
        port->infoframe_read = cpt_hdmi_read_dip;
        port->infoframes_program = cpt_hdmi_program_infoframes;
        port->infoframes_active = cpt_hdmi_infoframes_active;
    }
}

}  // namespace vmod
