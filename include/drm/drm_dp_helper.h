// DisplayPort helpers: the AUX channel (native DPCD accesses with their
// retries, I2C over AUX as an ordinary I2C adapter, the sink CRC capture),
// what sinks, branch devices and link-training repeaters declare in their
// DPCD and how the link status reads, DP-to-HDMI protocol converters (FRL
// training, DSC), the eDP backlight over DPCD and the VSC packet dump.
//
// The channel's owner fills `xfer_hook` with the hardware transfer; every
// DPCD access here goes through drm_dp_aux_read_dpcd or
// drm_dp_aux_write_dpcd. `hw_mutex` covers one native access with all its
// retries and, as the adapter's bus lock, every I2C transfer. Results are
// byte counts, 0, or negative error numbers.
#pragma once

#include <drm/drm_dp_dpcd.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_dev;
struct drm_edid;
struct drm_kms_connector;
struct drm_kms_crtc;
struct drm_kms_mode;
struct drm_print_sink;
struct zuv_backlight_dev;
struct zuv_device;

// ---------------------------------------------------------------------------
// The AUX channel.

// Request codes (the AUX command field).
inline constexpr u8 DP_AUX_I2C_WRITE = 0x0;
inline constexpr u8 DP_AUX_I2C_READ = 0x1;
inline constexpr u8 DP_AUX_I2C_WRITE_STATUS_UPDATE = 0x2;
inline constexpr u8 DP_AUX_I2C_MOT = 0x4;  // middle of transaction
inline constexpr u8 DP_AUX_NATIVE_WRITE = 0x8;
inline constexpr u8 DP_AUX_NATIVE_READ = 0x9;

// Reply codes, as the hook reports them.
inline constexpr u8 DP_AUX_NATIVE_REPLY_ACK = 0x0;
inline constexpr u8 DP_AUX_NATIVE_REPLY_NACK = 0x1;
inline constexpr u8 DP_AUX_NATIVE_REPLY_DEFER = 0x2;
inline constexpr u8 DP_AUX_NATIVE_REPLY_MASK = 0x3;
inline constexpr u8 DP_AUX_I2C_REPLY_ACK = 0x0;
inline constexpr u8 DP_AUX_I2C_REPLY_NACK = 0x4;
inline constexpr u8 DP_AUX_I2C_REPLY_DEFER = 0x8;
inline constexpr u8 DP_AUX_I2C_REPLY_MASK = 0xc;

// The most data bytes one AUX transaction carries.
inline constexpr u32 DP_AUX_MAX_PAYLOAD_BYTES = 16;

// Largest I2C-over-AUX chunk in bytes (clamped to 1..16 at each transfer)
// and the DDC bus speed the I2C retry budget assumes.
extern int zuv515_dp_aux_i2c_transfer_size;
extern int zuv515_dp_aux_i2c_speed_khz;

// One AUX transaction, built on the caller's stack. An I2C message with
// len 0 is an address-only transaction.
struct dp_aux_message {
    u32 addr;  // 20 significant bits
    u8 req;
    u8 rep;  // written by the hook
    void* data;
    usize len;
};

struct dp_aux_cec {
    mutex lock;  // "&aux->cec.lock"
};

struct dp_aux_channel {
    const char* label;  // message prefix and adapter name; may be empty
    i2c_bus_adapter ddc_adapter;
    zuv_device* parent_dev;
    drm_dev* owner_dev;  // messages go without a device when null
    drm_kms_crtc* crc_crtc;  // null while the sink CRC capture is off
    mutex hw_mutex;  // "&aux->hw_mutex"
    work_item crc_poll_work;
    u8 sink_crc_seq;  // last CRC count seen (4 bits)
    // One transaction on the hardware: the data bytes moved with msg->rep
    // set, or a negative error without a reply (-EBUSY: try again at once;
    // -ETIMEDOUT: no reply).
    int (*xfer_hook)(dp_aux_channel* aux, dp_aux_message* msg);
    u32 i2c_nacks;
    u32 i2c_defers;
    dp_aux_cec cec_state;
    bool remote;  // the channel of an MST port: DPCD goes by sideband
    bool crc_capture_open;  // set by crc_begin, cleared by crc_end
};

// The native access with up to 32 attempts: len bytes or the first error.
[[nodiscard]] int drm_dp_aux_native_transfer(dp_aux_channel* aux, u8 request, u32 address, void* buffer,
                                             usize size);
// size bytes read or written, or a negative error.
[[nodiscard]] int drm_dp_aux_read_dpcd(dp_aux_channel* aux, u32 address, void* buffer, usize size);
[[nodiscard]] int drm_dp_aux_write_dpcd(dp_aux_channel* aux, u32 address, const void* buffer, usize size);
// One register: 1 or a negative error.
[[nodiscard]] inline int drm_dp_aux_read_dpcd_byte(dp_aux_channel* aux, u32 address, u8* value)
{
    return drm_dp_aux_read_dpcd(aux, address, value, 1);
}
[[nodiscard]] inline int drm_dp_aux_write_dpcd_byte(dp_aux_channel* aux, u32 address, u8 value)
{
    return drm_dp_aux_write_dpcd(aux, address, &value, 1);
}

// The locks, the CRC work and the I2C algorithm with the lock operations.
void drm_dp_aux_setup(dp_aux_channel* aux);
// Only the CRC work: the channel of an MST port.
void drm_dp_aux_setup_remote(dp_aux_channel* aux);
// Registers the DDC adapter (setting the channel up first if need be).
[[nodiscard]] int drm_dp_aux_add(dp_aux_channel* aux);
void drm_dp_aux_remove(dp_aux_channel* aux);

// The I2C path: one message with its retry budget, and the algorithm's
// transfer (the number of messages, or the first error).
[[nodiscard]] int drm_dp_i2c_do_msg(dp_aux_channel* aux, dp_aux_message* msg);
[[nodiscard]] int drm_dp_aux_i2c_transfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int count);
u32 drm_dp_aux_i2c_caps(i2c_bus_adapter* adapter);
void drm_dp_aux_bus_lock(i2c_bus_adapter* adapter, u32 flags);
int drm_dp_aux_bus_trylock(i2c_bus_adapter* adapter, u32 flags);
void drm_dp_aux_bus_unlock(i2c_bus_adapter* adapter, u32 flags);

// The sink's CRC of each frame of crtc (the CRC is read but handed to
// nobody). read_sink_crc: 0, -EAGAIN while the count has not moved on, or
// an access error.
[[nodiscard]] int drm_dp_aux_crc_begin(dp_aux_channel* aux, drm_kms_crtc* crtc);
[[nodiscard]] int drm_dp_aux_crc_end(dp_aux_channel* aux);
[[nodiscard]] int drm_dp_aux_read_sink_crc(dp_aux_channel* aux, u8* crc /* [6] */);
void drm_dp_aux_crc_poll_work(work_item* work);

// DPCD accesses of the channel of an MST port, by sideband messages to its
// parent branch: size or a negative error.
[[nodiscard]] int drm_dp_mst_remote_dpcd_read(dp_aux_channel* aux, u32 address, void* buffer, usize size);
[[nodiscard]] int drm_dp_mst_remote_dpcd_write(dp_aux_channel* aux, u32 address, const void* buffer, usize size);

// ---------------------------------------------------------------------------
// Receiver, downstream-port and descriptor capabilities.

// 15 bytes at 0, with the extended block's first 6 bytes over them when it
// is newer and differs: 0, a read error, or -EIO when short or revision 0.
[[nodiscard]] int drm_dp_read_receiver_caps(dp_aux_channel* aux, u8* caps /* [15] */);
// The downstream-port bytes (zeros where none were read).
[[nodiscard]] int drm_dp_read_dfp_caps(dp_aux_channel* aux, const u8* caps, u8* dfp /* [16] */);

struct dp_descriptor_ident {
    u8 oui[3];
    u8 device_id[6];  // text, not necessarily terminated
    u8 hw_rev;        // major bits 7:4, minor bits 3:0
    u8 sw_major_rev;
    u8 sw_minor_rev;
};
VMOD_CHECK_SIZE(dp_descriptor_ident, 12);

struct dp_sink_descriptor {
    dp_descriptor_ident ident;
    u32 quirks;
};

inline constexpr u32 DPCD_QUIRK_FIXED_N_VALUE = 0x01;
inline constexpr u32 DPCD_QUIRK_PSR_UNSUPPORTED = 0x02;
inline constexpr u32 DPCD_QUIRK_SINK_COUNT_UNRELIABLE = 0x04;
inline constexpr u32 DPCD_QUIRK_DSC_NO_VIRTUAL_DPCD = 0x08;
inline constexpr u32 DPCD_QUIRK_RATE_3_24_GBPS = 0x10;

// The sink's (0x400) or branch's (0x500) descriptor and its quirks.
[[nodiscard]] int drm_dp_read_device_descriptor(dp_aux_channel* aux, dp_sink_descriptor* desc, bool is_branch);
// Bits 5:0 of DPCD 0x200 with bit 7 as bit 6, or an error.
[[nodiscard]] int drm_dp_read_sink_count_value(dp_aux_channel* aux);
bool drm_dp_sink_count_supported(const drm_kms_connector* connector, const u8* caps,
                                 const dp_sink_descriptor* desc);
// The branch id, 6 bytes at 0x503 (unused here): the bytes read or an error.
[[nodiscard]] int drm_dp_read_branch_id(dp_aux_channel* aux, u8* id /* [6] */);

// ---------------------------------------------------------------------------
// Link status and training.

// The sink's (phy 0) or repeater phy's (1..8) lane status, in the sink's
// 6-byte layout: 0, a read error, or -EIO when short.
[[nodiscard]] int drm_dp_read_lane_status(dp_aux_channel* aux, int phy, u8* status /* [6] */);
// 6 bytes at 0x202: the bytes read or an error.
[[nodiscard]] int drm_dp_read_sink_lane_status(dp_aux_channel* aux, u8* status /* [6] */);

bool drm_dp_link_eq_done(const u8* status, int lanes);
bool drm_dp_link_cr_done(const u8* status, int lanes);
u8 drm_dp_lane_swing_request(const u8* status, int lane);
// Already shifted to the training-set byte's position.
u8 drm_dp_lane_preemph_request(const u8* status, int lane);
// From byte 10 of a status block read from 0x202.
u8 drm_dp_lane_post_cursor_request(const u8* status, int lane);

inline u8 drm_dp_bw_code_from_rate(int rate) { return static_cast<u8>(rate / DP_LINK_RATE_UNIT); }
inline int drm_dp_rate_from_bw_code(u8 code) { return code * DP_LINK_RATE_UNIT; }

// Sleeps between training steps.
void drm_dp_aux_interval_wait(dp_aux_channel* aux, u8 interval);
void drm_dp_cr_phase_wait(dp_aux_channel* aux, const u8* caps);
void drm_dp_eq_phase_wait(dp_aux_channel* aux, const u8* caps);
void drm_dp_lttpr_cr_phase_wait();
void drm_dp_lttpr_eq_phase_wait(dp_aux_channel* aux, const u8* repeater_caps);

// ---------------------------------------------------------------------------
// Link-training repeaters.

// 0, a read error, or -EIO when short.
[[nodiscard]] int drm_dp_read_lttpr_shared_caps(dp_aux_channel* aux, u8* caps /* [8] */);
[[nodiscard]] int drm_dp_read_lttpr_repeater_caps(dp_aux_channel* aux, int n, u8* caps /* [3] */);
// 0 to 8, -ERANGE when all eight bits are set, -EINVAL for any other mix.
int drm_dp_phy_repeater_count(const u8* shared_caps);
int drm_dp_lttpr_rate_limit(const u8* shared_caps);
int drm_dp_lttpr_lane_limit(const u8* shared_caps);
bool drm_dp_lttpr_swing3_ok(const u8* repeater_caps);
bool drm_dp_lttpr_preemph3_ok(const u8* repeater_caps);

// ---------------------------------------------------------------------------
// Downstream-facing ports: caps are the receiver capabilities, dfp the
// first port's 4 bytes, edid the sink's EDID or null.

bool drm_dp_dfp_type_is(const u8* caps, const u8* dfp, u8 type);
bool drm_dp_dfp_carries_tmds(const u8* caps, const u8* dfp, const drm_edid* edid);
int drm_dp_dfp_dotclock_limit(const u8* caps, const u8* dfp);  // kHz, 0: none
int drm_dp_dfp_tmds_clock_max(const u8* caps, const u8* dfp, const drm_edid* edid);
int drm_dp_dfp_tmds_clock_min(const u8* caps, const u8* dfp, const drm_edid* edid);
int drm_dp_dfp_bpc_limit(const u8* caps, const u8* dfp, const drm_edid* edid);
bool drm_dp_dfp_passes_ycbcr420(const u8* caps, const u8* dfp);
bool drm_dp_dfp_converts_444_to_420(const u8* caps, const u8* dfp);
bool drm_dp_dfp_can_convert_rgb_to_ycbcr(const u8* caps, const u8* dfp, u8 colorimetry);
// A new mode of the fixed format a port without EDID names, or null.
[[nodiscard]] drm_kms_mode* drm_dp_dfp_fixed_mode(drm_dev* dev, const u8* caps, const u8* dfp);
// The DisplayPort subconnector property value (DRM_MODE_SUBCONNECTOR_*).
int drm_dp_dfp_subconnector(const u8* caps, const u8* dfp);
void drm_dp_update_subconnector_prop(drm_kms_connector* connector, int status, const u8* caps, const u8* dfp);
// A description of the port into p (reads the branch's id and revisions).
void drm_dp_dfp_describe(drm_print_sink* p, const u8* caps, const u8* dfp, const drm_edid* edid,
                         dp_aux_channel* aux);

// ---------------------------------------------------------------------------
// DSC decoder, PSR and compliance tests.

// dsc: the DSC capabilities read from 0x60.
u8 drm_dp_dsc_max_slices_supported(const u8* dsc, bool is_edp);
u8 drm_dp_dsc_line_buffer_bits(const u8* dsc);
// 12, 10, 8 as supported, in that order, into out[3]: the count.
int drm_dp_dsc_input_bpc_list(const u8* dsc, u8* out);

// The PSR set-up time in microseconds, -EINVAL for the reserved code.
int drm_dp_psr_setup_us(const u8* psr_caps);

struct dp_phy_test_request {
    int rate;  // 10 kbit/s
    u8 lanes;
    u8 pattern;
    u8 hbr2_scrambler_reset[2];
    u8 custom_pattern[10];
    bool enhanced_framing;
};

[[nodiscard]] int drm_dp_read_phy_test_request(dp_aux_channel* aux, dp_phy_test_request* request);
[[nodiscard]] int drm_dp_write_phy_test_pattern(dp_aux_channel* aux, const dp_phy_test_request* request,
                                                u8 dpcd_revision);
// Answers an EDID-read test request with the checksum (unused here).
bool drm_dp_report_edid_checksum(dp_aux_channel* aux, u8 checksum);

// ---------------------------------------------------------------------------
// DP-to-HDMI protocol converters.

// The converter's FRL bandwidth in Gbps (0: none).
int drm_dp_pcon_frl_bw_limit(const u8* caps, const u8* dfp);
// The write's result: 1 on success.
[[nodiscard]] int drm_dp_pcon_frl_arm(dp_aux_channel* aux, bool hpd_on_ready);
bool drm_dp_pcon_frl_ready(dp_aux_channel* aux);
inline constexpr u8 DP_PCON_FRL_MODE_CONCURRENT = 0x10;
inline constexpr u8 DP_PCON_FRL_MODE_SEQUENTIAL = 0x00;
[[nodiscard]] int drm_dp_pcon_frl_set_rate(dp_aux_channel* aux, int max_gbps, u8 mode);
inline constexpr u8 DP_PCON_FRL_TRAINING_EXTENDED = 0x40;
inline constexpr u8 DP_PCON_FRL_TRAINING_NORMAL = 0x00;
[[nodiscard]] int drm_dp_pcon_frl_set_mask(dp_aux_channel* aux, u8 lane_mask, u8 training_type);
[[nodiscard]] int drm_dp_pcon_frl_clear(dp_aux_channel* aux);
[[nodiscard]] int drm_dp_pcon_frl_start(dp_aux_channel* aux);
bool drm_dp_pcon_hdmi_tx_link_up(dp_aux_channel* aux);
// 1 FRL, 0 TMDS, or an error; trained_mask (optional) gets the FRL lanes.
[[nodiscard]] int drm_dp_pcon_hdmi_link_state(dp_aux_channel* aux, u8* trained_mask);
void drm_dp_pcon_report_lane_errors(dp_aux_channel* aux, const drm_kms_connector* connector);

// pcon: the DSC encoder capabilities read from 0x92.
bool drm_dp_pcon_dsc_v12(const u8* pcon);
int drm_dp_pcon_dsc_slice_limit(const u8* pcon);
int drm_dp_pcon_dsc_slice_width_limit(const u8* pcon);
int drm_dp_pcon_dsc_bpp_step(const u8* pcon);
[[nodiscard]] int drm_dp_pcon_dsc_encoder_set(dp_aux_channel* aux, u8 override_mode);
[[nodiscard]] int drm_dp_pcon_pps_builtin(dp_aux_channel* aux);
[[nodiscard]] int drm_dp_pcon_pps_load(dp_aux_channel* aux, const u8* pps /* [128] */);
[[nodiscard]] int drm_dp_pcon_pps_params_load(dp_aux_channel* aux, const u8* params /* [6] */);
[[nodiscard]] int drm_dp_pcon_colour_convert_set(dp_aux_channel* aux, u8 bits);

// ---------------------------------------------------------------------------
// The eDP backlight over DPCD.

struct edp_aux_backlight_info {
    u8 pwmgen_bit_count;
    u8 pwm_freq_pre_divider;
    u16 level_max;
    u8 lsb_reg_used : 1;  // the level is 16 bits
    u8 aux_enable : 1;    // on and off through the display-control register
};

// edp_caps: the 3 bytes at 0x700. driver_pwm_freq_hz 0 keeps the panel's
// own frequency. 0, -ENODEV without a readable PWM bit count, or an error.
[[nodiscard]] int drm_edp_aux_backlight_probe(dp_aux_channel* aux, edp_aux_backlight_info* info,
                                              u16 driver_pwm_freq_hz, const u8* edp_caps, u16* level, u8* mode);
[[nodiscard]] int drm_edp_aux_backlight_level(dp_aux_channel* aux, const edp_aux_backlight_info* info, u16 level);
[[nodiscard]] int drm_edp_aux_backlight_on(dp_aux_channel* aux, const edp_aux_backlight_info* info, u16 level);
[[nodiscard]] int drm_edp_aux_backlight_off(dp_aux_channel* aux, const edp_aux_backlight_info* info);
[[nodiscard]] int drm_edp_display_ctl_backlight(dp_aux_channel* aux, bool on);

// What the AUX backlight needs of a panel.
struct drm_kms_panel {
    zuv_device* dev;
    zuv_backlight_dev* backlight;
};

[[nodiscard]] int drm_panel_aux_backlight_attach(drm_kms_panel* panel, dp_aux_channel* aux);
int drm_edp_aux_backlight_update(zuv_backlight_dev* bd);

// ---------------------------------------------------------------------------
// The VSC secondary data packet: what the driver sends and reads back, and
// what the dump prints (all but the type).

struct dp_vsc_sdp {
    u8 sdp_type;
    u8 revision;
    u8 length;
    u32 pixelformat;
    u32 colorimetry;
    int bpc;
    u32 dyn_range;
    u32 content_kind;
};

void drm_dp_vsc_sdp_dump(const char* level, const zuv_device* dev, const dp_vsc_sdp* vsc);

}  // namespace vmod
