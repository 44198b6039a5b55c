// LSPCON: the level shifter and protocol converter that turns a DP port's
// output into HDMI.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct digital_port;
struct drm_kms_connector_state;
struct intel_encoder;
struct lspcon_state;

// Finds the converter on the port, settles it in PCON mode and reads its
// vendor: whether it is now active.
bool intel_lspcon_probe_and_init(digital_port* port);
// Whether the active converter takes HDR metadata (sets hdr_capable).
void intel_lspcon_probe_hdr(digital_port* port);
// The name of a mode: "INVALID", "LS" or "PCON".
const char* intel_lspcon_mode_name(s32 mode);
// Before the DP sink is set to D0 and at detection: lets the converter
// settle in its mode.
void intel_lspcon_on_resume(digital_port* port);
// Waits for the protocol-converter mode of an active converter.
void intel_lspcon_back_to_pcon(lspcon_state* lspcon);
// Infoframe hooks of a port with an LSPCON: the AVI frame goes to the
// converter's vendor registers over AUX, HDR metadata (gamut packets) to
// the transcoder's DIP buffer.
void intel_lspcon_write_dip(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, const void* frame,
                            usize len);
void intel_lspcon_read_dip(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, void* frame, usize len);
void intel_lspcon_program_infoframes(intel_encoder* encoder, bool enable, const crtc_state* cstate,
                                     const drm_kms_connector_state* conn_state);
// State bits (not DIP enables) of the frames that run.
u32 intel_lspcon_dip_active(intel_encoder* encoder, const crtc_state* cstate);
// The state bits of the frames the encoder's port (the primary port of an
// MST stream) sends, as its infoframes_active hook reports them.
u32 intel_lspcon_infoframes_active(intel_encoder* encoder, const crtc_state* cstate);

}  // namespace vmod
