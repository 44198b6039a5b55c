// The SDVO output's records and its chip protocol, shared by the protocol
// code, the output and the tests.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_regs.h"

#include <vantu/i2c.h>

namespace vmod {

struct drm_kms_mode;
struct drm_kms_property;

// One per SDVO port; the encoder comes first.
struct intel_sdvo_device {
    intel_encoder encoder;
    i2c_bus_adapter* i2c;  // the GMBUS adapter the chip is on, bit-banged
    u8 slave_addr;         // 7-bit
    i2c_bus_adapter ddc;   // "SDVO DDC proxy": the monitor behind the chip
    output_port_reg port_reg;
    vmod::port port;
    intel_sdvo_caps caps;
    u16 controlled_output;
    int pixel_clock_min, pixel_clock_max;  // kHz
    u16 attached_output;
    u16 hotplug_active;
    bool has_hdmi_monitor;
    bool has_hdmi_audio;
    u8 colorimetry_cap;
    u8 ddc_bus;
    u8 dtd_sdvo_flags;
};

inline intel_sdvo_device* to_sdvo_device(intel_encoder* encoder)
{
    return container_of(encoder, &intel_sdvo_device::encoder);
}
inline vyra_device* sdvo_dev(const intel_sdvo_device* sdvo) { return encoder_device(&sdvo->encoder); }
inline const char* sdvo_port_label(const intel_sdvo_device* sdvo) { return sdvo->port == PORT_B ? "SDVOB" : "SDVOC"; }

inline constexpr u32 SDVO_MAX_TV_FORMATS = 19;

// The TV enhancement knobs a chip may offer, in the order the mode set
// sends them.
enum sdvo_knob : u32 {
    SDVO_KNOB_OVERSCAN_H,
    SDVO_KNOB_OVERSCAN_V,
    SDVO_KNOB_HPOS,
    SDVO_KNOB_VPOS,
    SDVO_KNOB_SATURATION,
    SDVO_KNOB_CONTRAST,
    SDVO_KNOB_HUE,
    SDVO_KNOB_BRIGHTNESS,
    SDVO_KNOB_SHARPNESS,
    SDVO_KNOB_FLICKER_FILTER,
    SDVO_KNOB_FLICKER_FILTER_2D,
    SDVO_KNOB_FLICKER_FILTER_ADAPTIVE,
    SDVO_KNOB_TV_CHROMA_FILTER,
    SDVO_KNOB_TV_LUMA_FILTER,
    SDVO_KNOB_DOT_CRAWL,
    SDVO_KNOB_COUNT,
};

// One connector per output the chip drives.
struct sdvo_output_connector {
    driver_connector base;  // first: freed through it
    u16 output_flag;
    bool is_hdmi;
    u32 format_supported_num;
    u8 tv_format_supported[SDVO_MAX_TV_FORMATS];
    drm_kms_property* tv_format;
    // Margins map onto the overscan knobs; each is present only when the
    // chip supports it.
    drm_kms_property* left;
    drm_kms_property* right;
    drm_kms_property* top;
    drm_kms_property* bottom;
    drm_kms_property* knob_prop[SDVO_KNOB_COUNT];
    u32 max_hscan, max_vscan;
};

inline sdvo_output_connector* to_sdvo_connector(drm_kms_connector* connector)
{
    return container_of(to_driver_connector(connector), &sdvo_output_connector::base);
}

// The digital connector state plus the chip's TV knobs.
struct sdvo_connector_state {
    digital_connector_state base;
    u32 knob[SDVO_KNOB_COUNT];
};

inline sdvo_connector_state* to_sdvo_connector_state(drm_kms_connector_state* state)
{
    return container_of(container_of(state, &digital_connector_state::base), &sdvo_connector_state::base);
}
inline const sdvo_connector_state* to_sdvo_connector_state(const drm_kms_connector_state* state)
{
    return to_sdvo_connector_state(const_cast<drm_kms_connector_state*>(state));
}

// ---- Chip protocol.

// One register of the chip's window.
[[nodiscard]] bool intel_sdvo_i2c_read_reg(intel_sdvo_device* sdvo, u8 reg, u8* value);
// Writes the arguments and the opcode, in one transaction; take_lock false
// when the caller already holds the adapter's bus lock.
[[nodiscard]] bool intel_sdvo_send_cmd(intel_sdvo_device* sdvo, u8 opcode, const void* args, u32 count,
                                       bool take_lock);
// Polls the status while the chip answers Pending, then reads the reply.
[[nodiscard]] bool intel_sdvo_fetch_reply(intel_sdvo_device* sdvo, void* reply, u32 length);
// A command without arguments and its reply.
[[nodiscard]] bool intel_sdvo_query(intel_sdvo_device* sdvo, u8 opcode, void* reply, u32 length);
// A command and its status, no reply bytes.
[[nodiscard]] bool intel_sdvo_command(intel_sdvo_device* sdvo, u8 opcode, const void* args, u32 count);
// 16-bit little-endian arguments and replies.
[[nodiscard]] bool intel_sdvo_set_u16(intel_sdvo_device* sdvo, u8 opcode, u16 value);
[[nodiscard]] bool intel_sdvo_query_u16(intel_sdvo_device* sdvo, u8 opcode, u16* value);
// Sends a DTD with a PART1 opcode and the PART2 that follows it.
[[nodiscard]] bool intel_sdvo_timing_write(intel_sdvo_device* sdvo, u8 part1_opcode, const intel_sdvo_dtd* dtd);
void intel_sdvo_mode_to_dtd(intel_sdvo_dtd* dtd, const drm_kms_mode* mode);
void intel_sdvo_dtd_to_mode(drm_kms_mode* mode, const intel_sdvo_dtd* dtd);
// The size of the selected data buffer in bytes.
[[nodiscard]] bool intel_sdvo_hbuf_size_query(intel_sdvo_device* sdvo, u32* size);
[[nodiscard]] bool intel_sdvo_hbuf_write(intel_sdvo_device* sdvo, u8 index, u8 tx_rate, const u8* data, u32 length);
// Bytes read into data (0 when the chip holds none to send), or -1.
[[nodiscard]] int intel_sdvo_hbuf_read(intel_sdvo_device* sdvo, u8 index, u8* data, u32 length);
// The name of an opcode, or null.
const char* intel_sdvo_cmd_name(u8 opcode);
// Sets up and registers the DDC proxy adapter of the device.
[[nodiscard]] int intel_sdvo_ddc_proxy_add(intel_sdvo_device* sdvo, zuv_device* parent);


// ---- Between the output and its connectors.

// Writes the port register: on the GMCH both SDVO registers, twice, as
// the two ports share a bank.
void intel_sdvo_port_reg_write(intel_sdvo_device* sdvo, u32 value);

// Creates the connectors of the controlled outputs, in the fixed order;
// false when one fails or none is named.
[[nodiscard]] bool intel_sdvo_connectors_create(intel_sdvo_device* sdvo);
// The SET_TARGET_OUTPUT and SET_OUTPUT_TIMINGS pair for a mode.
[[nodiscard]] bool intel_sdvo_output_timing_from_mode(intel_sdvo_device* sdvo, const drm_kms_mode* mode);
// The connector's TV knobs sent to the chip.
void intel_sdvo_send_knobs(intel_sdvo_device* sdvo, const sdvo_output_connector* connector,
                           const sdvo_connector_state* state);
inline bool sdvo_connector_is_tv(const sdvo_output_connector* c) { return c->output_flag & SDVO_TV_MASK; }
inline bool sdvo_connector_is_lvds(const sdvo_output_connector* c) { return c->output_flag & SDVO_LVDS_MASK; }

}  // namespace vmod
