// The display core's records: the driver's CRTC with its per-pipe
// configuration state, the driver's atomic update, the digital connectors'
// state, the driver's plane, the encoders with their hooks, the digital
// ports and the driver's connectors, with the small helpers every display
// file uses to move between the core's records and the driver's.
//
// Each driver record embeds the core's first, so that a pointer to either
// is a pointer to both.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_dsc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_rect.h>
#include <vantu/hdmi.h>
#include <vantu/mutex.h>
#include <vantu/llist.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct display_state_buffer;
struct driver_connector;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_framebuffer;
struct intel_ddi_buf_trans;
struct intel_global_state_item;
struct video_overlay;
struct intel_plane;
struct plane_state;
struct vbt_child_device;
struct vyra_vma;
struct zuv_device;

// Plane ids within a pipe.
enum plane_id : s32 {
    PLANE_PRIMARY = 0,
    PLANE_SPRITE0,
    PLANE_SPRITE1,
    PLANE_SPRITE2,
    PLANE_SPRITE3,
    PLANE_SPRITE4,
    PLANE_SPRITE5,
    PLANE_CURSOR,
    VYRA_MAX_PLANE_IDS,
};

// The hardware primary planes of the display versions before 9.
enum legacy_plane_id : s32 {
    LEGACY_PLANE_A = 0,
    LEGACY_PLANE_B,
    LEGACY_PLANE_C,
};

// Output types: the type of an encoder, and one bit each in
// crtc_state::output_types.
enum intel_output_type : s32 {
    INTEL_OUTPUT_NONE = 0,
    INTEL_OUTPUT_VGA = 1,   // analog (CRT)
    INTEL_OUTPUT_DVO = 2,   // through an external encoder chip
    INTEL_OUTPUT_SDVO = 3,
    INTEL_OUTPUT_LVDS = 4,
    INTEL_OUTPUT_TV = 5,
    INTEL_OUTPUT_HDMI = 6,  // HDMI or DVI
    INTEL_OUTPUT_DP = 7,
    INTEL_OUTPUT_EDP = 8,
    INTEL_OUTPUT_DSI = 9,
    INTEL_OUTPUT_DDI = 10,  // a DDI port whose kind each mode set decides
    INTEL_OUTPUT_DP_MST = 11,
    // Earlier names of three of the types.
    INTEL_OUTPUT_UNUSED = INTEL_OUTPUT_NONE,
    INTEL_OUTPUT_ANALOG = INTEL_OUTPUT_VGA,
    INTEL_OUTPUT_TVOUT = INTEL_OUTPUT_TV,
};

// The types whose encoder is itself a digital port (HDMI, DP, eDP, DDI).
inline constexpr u32 INTEL_OUTPUT_DIG_PORT_TYPES = 0x5c0;
// The types that make a pipe a DisplayPort pipe (DP, eDP, DP MST).
inline constexpr u32 INTEL_OUTPUT_DP_TYPES = 0x980;

// The pixel encoding on the link (crtc_state::output_format).
enum intel_output_format : s32 {
    INTEL_OUTPUT_FORMAT_RGB = 0,
    INTEL_OUTPUT_FORMAT_YCBCR420 = 1,
    INTEL_OUTPUT_FORMAT_YCBCR444 = 2,
};

// Mode flags of a CRTC (intel_crtc::mode_flags, crtc_state::pipe_mode_flags).
inline constexpr u8 INTEL_MODE_FLAG_SCANLINE_FROM_TIMESTAMP = 1u << 1;
inline constexpr u8 INTEL_MODE_FLAG_USE_SCANLINE_COUNTER = 1u << 2;
inline constexpr u8 INTEL_MODE_FLAG_DSI_USE_TE0 = 1u << 3;
inline constexpr u8 INTEL_MODE_FLAG_DSI_USE_TE1 = 1u << 4;
inline constexpr u8 INTEL_MODE_FLAG_DSI_PERIODIC_CMD_MODE = 1u << 5;
inline constexpr u8 INTEL_MODE_FLAG_VRR = 1u << 6;

// crtc_state::readout_quirks.
inline constexpr u32 READOUT_QUIRK_NO_SYNC_POLARITY = 1u << 0;  // the compare skips the sync flags
inline constexpr u32 READOUT_QUIRK_BIGJOINER_SLAVE = 1u << 1;   // the compare skips timings, clocks, PLL

// Data and link M/N values of a DisplayPort or FDI link.
struct intel_link_m_n {
    u32 tu;
    u32 gmch_m;
    u32 gmch_n;
    u32 link_m;
    u32 link_n;
};
static_assert(sizeof(intel_link_m_n) == 20);

// Pipe scalers in use.
struct scaler_state {
    struct {
        int in_use;
        u32 mode;
    } scalers[2];
    u32 scaler_users;  // bit per plane id, bit 31 the pipe
    int scaler_id;     // the pipe scaler, -1 none
};

// A pipe's (or a plane's) share of the display buffer, in blocks.
struct intel_ddb_range {
    u16 start;
    u16 end;
};

// One watermark level of a universal plane or cursor (display version 9
// on). min_ddb_alloc 0xffff: the level is impossible.
struct skl_plane_wm_level {
    u16 min_ddb_alloc;
    u16 blocks;
    u8 lines;
    bool enable;
    bool ignore_lines;
    bool can_sagv;  // tolerates the SAGV block time (display versions 9 to 11)
};

inline constexpr int VYRA_MAX_WM_LEVELS = 8;

// A plane's watermarks: the levels of the Y (or packed) data and of the UV
// plane (semi-planar before display version 11), the transition
// watermark and the SAGV variants of level 0 and the transition.
struct skl_plane_wm_set {
    skl_plane_wm_level wm[VYRA_MAX_WM_LEVELS];
    skl_plane_wm_level uv_wm[VYRA_MAX_WM_LEVELS];
    skl_plane_wm_level trans_wm;
    skl_plane_wm_level sagv_wm0;
    skl_plane_wm_level sagv_trans_wm;
    bool is_planar;
};

// A pipe's watermarks by plane id; use_sagv_wm: the SAGV variants replace
// level 0 and the transition watermark.
struct skl_pipe_wm {
    skl_plane_wm_set planes[VYRA_MAX_PLANE_IDS];
    bool use_sagv_wm;
};

// Watermark state of the platform families; the watermark code fills in
// what each family keeps.
struct crtc_wm_state {
    union {
        struct {
            intel_ddb_range ddb;  // the pipe's share, absolute
            // Per plane id, relative to the pipe's share.
            intel_ddb_range plane_ddb_y[VYRA_MAX_PLANE_IDS];
            intel_ddb_range plane_ddb_uv[VYRA_MAX_PLANE_IDS];
            // Computed, and after the DBUF allocation what gets written.
            skl_pipe_wm raw;
            skl_pipe_wm optimal;
        } skl;
        struct {
            ilk_pipe_wm intermediate;
            ilk_pipe_wm optimal;
        } ilk;
        struct {
            g4x_pipe_wm raw[G4X_WM_LEVELS];  // entries from the FIFO start
            vlv_wm_state intermediate;
            vlv_wm_state optimal;
            u16 fifo_state[VYRA_MAX_PLANE_IDS];  // FIFO entries per plane id
        } vlv;
        struct {
            g4x_pipe_wm raw[G4X_WM_LEVELS];
            g4x_wm_state intermediate;
            g4x_wm_state optimal;
        } g4x;
    };
    bool post_vblank_update;  // the final watermarks wait for the vblank
};

// What a CRTC's watermarks are programmed to; the watermark code fills in
// what each family keeps.
union crtc_active_wm {
    ilk_pipe_wm ilk;
    vlv_wm_state vlv;
    g4x_wm_state g4x;
};

// The configuration of one pipe in an update (or as it runs now).
struct crtc_state {
    drm_kms_crtc_state uapi;  // first: the core's pointer is the driver's

    // What the hardware will run: normally copied from uapi, for a
    // big-joiner slave taken from its master.
    struct {
        bool active;
        bool enable;
        drm_kms_blob* degamma_lut;
        drm_kms_blob* gamma_lut;
        drm_kms_blob* ctm;
        drm_kms_mode mode;           // as requested
        drm_kms_mode pipe_mode;      // this pipe's timings
        drm_kms_mode adjusted_mode;  // at the transcoder and output
        u32 scaling_filter;
    } hw;

    u32 readout_quirks;
    u32 flip_frontbuffer_bits;
    bool fastset_update;  // reprogrammed without a full modeset
    // Per-commit flags.
    bool cxsr_off;
    bool wm_update_before;
    bool wm_update_after;
    bool fifo_split_changed;
    bool luts_early;
    bool from_firmware;  // read back from the hardware, never recomputed

    int pipe_src_w;
    int pipe_src_h;
    int pixel_rate;  // kHz
    bool has_pch_encoder;
    bool has_infoframe;
    transcoder cpu_transcoder;
    bool limited_color_range;
    u32 output_types;  // bit per intel_output_type
    intel_output_format output_format;
    bool has_hdmi_sink;
    bool has_audio;
    bool dithering;
    bool dithering_off;

    // Clocks of the older platforms' PLLs.
    bool clock_set;      // the output chose the dividers: no search
    bool sdvo_tv_clock;  // the PLL runs from the SDVO TV clock
    dpll_dividers dpll;
    intel_shared_dpll* shared_dpll;
    intel_dpll_hw_state dpll_hw_state;
    // Type-C ports: entry 0 the default port PLL (combo PHY or
    // Thunderbolt), entry 1 the Type-C PHY PLL.
    struct {
        intel_shared_dpll* pll;
        intel_dpll_hw_state hw_state;
    } icl_port_dplls[2];
    struct {
        u32 ctrl;
        u32 div;
    } dsi_pll;
    int pipe_bpp;
    intel_link_m_n dp_m_n;
    intel_link_m_n dp_m2_n2;
    bool drrs_m2_n2;
    bool has_psr;
    bool has_psr2;
    bool enable_psr2_sel_fetch;
    u32 dc3co_exitline;
    bool sdp_prior_scanline;
    u16 su_y_granularity;
    int port_clock;  // kHz
    u32 pixel_multiplier;
    u8 pipe_mode_flags;  // INTEL_MODE_FLAG_*
    u8 lane_count;
    u8 lane_lat_optim_mask;
    u8 min_voltage_level;

    // Panel fitters.
    struct {
        u32 control;
        u32 pgm_ratios;
        u32 lvds_border_bits;
    } gmch_pfit;
    struct {
        drm_kms_rect dst;
        bool enabled;
        bool force_thru;
    } pch_pfit;
    int fdi_lanes;
    intel_link_m_n fdi_m_n;
    // The FDI bandwidth forced a lower pipe_bpp.
    bool bw_constrained;
    bool ips_active;
    bool crc_capture;
    bool fbc_wanted;
    bool double_wide;
    vmod::scaler_state scaler_state;
    pipe planes_wa_pipe;  // the pipe the two-pipe plane workaround waits on
    bool lp_wm_off;

    crtc_wm_state wm;
    int min_cdclk[VYRA_MAX_PLANE_IDS];  // kHz
    u32 data_rate[VYRA_MAX_PLANE_IDS];
    u64 plane_rate64[VYRA_MAX_PLANE_IDS];
    u64 plane_uv_rate64[VYRA_MAX_PLANE_IDS];

    u32 gamma_mode;
    union {
        u32 csc_mode;
        u32 cgm_mode;  // CHERRYVIEW
    };

    // Masks by plane id.
    u8 enabled_planes;
    u8 active_planes;  // visible
    u8 yuv_planar_planes;
    u8 palette_planes;
    u8 commit_planes;  // programmed by this commit

    struct {
        u32 enable;  // bit per infoframe type
        u32 gcp;
        hdmi_infoframe_data avi;
        hdmi_infoframe_data spd;
        hdmi_infoframe_data hdmi;
        hdmi_infoframe_data drm;
        dp_vsc_sdp vsc;
    } infoframes;
    bool hdmi_scrambling;
    bool hdmi_high_tmds_clock_ratio;
    bool gamma_enable;
    bool csc_enable;

    bool bigjoiner;
    bool bigjoiner_slave;
    intel_crtc* bigjoiner_linked_crtc;

    // Display stream compression: the outputs choose the slices and the
    // compressed bpp (whole bits per pixel), the engine code the rest of
    // the stream configuration.
    struct {
        bool compression_enable;
        bool dsc_split;  // two engines on the pipe
        u16 compressed_bpp;
        u8 slice_count;
        dsc_stream_config config;
    } dsc;
    u16 linetime;
    u16 ips_linetime;
    bool fec_enable;

    transcoder master_transcoder;  // port-sync master
    u8 sync_mode_slaves_mask;
    transcoder mst_master_transcoder;
    int pbn;  // MST: the stream's payload bandwidth number
    display_state_buffer* dsb;
    u32 psr2_track_ctl;

    struct {
        bool enable;
        u8 pipeline_full;
        u16 flipline;
        u16 vmin;
        u16 vmax;
        u16 guardband;
    } vrr;
    struct {
        bool enable;
        u8 link_count;
        u8 pixel_overlap;
    } splitter;
};

// The driver's CRTC: one per pipe.
struct intel_crtc {
    drm_kms_crtc base;
    vmod::pipe pipe;  // equals the DRM index
    bool active;  // the pipe runs
    u8 plane_ids_mask;
    u8 mode_flags;  // of the committed state, INTEL_MODE_FLAG_*
    u16 vmax_vblank_start;
    power_domain_set enabled_power_domains;
    video_overlay* overlay;
    crtc_state* current_state;  // the committed state
    bool cpu_fifo_underrun_disabled;
    bool pch_fifo_underrun_disabled;
    crtc_active_wm active_wm;
    int scanline_offset;  // added to the hardware scan line
    // Filled by the evasion start, reported by its end.
    struct {
        u32 start_vbl_count;
        s64 start_vbl_time;  // ns
        int min_vbl;
        int max_vbl;
        int scanline_start;
    } evasion;
    int num_scalers;
};

// The driver's atomic update.
struct display_atomic_state {
    drm_kms_atomic_state base;  // first: the core's pointer is the driver's
    intel_wakeref_t wakeref;    // from the commit's start to the end of its tail
    intel_global_state_item* global_items;
    int num_global_items;
    bool dpll_set;  // the shared PLL states are in planned_dplls
    bool has_modeset;
    shared_dpll_state planned_dplls[VYRA_MAX_SHARED_DPLLS];
    bool skip_intermediate_wm;
    bool rps_interactive;  // a prepared plane marked the GPU frequency interactive
    sw_fence_rec commit_ready;
    llist_link freed;  // on the device's free list once committed
};

// ---------------------------------------------------------------------------
// Encoders, digital ports and the driver's connectors.

struct connector_panel;
struct drm_dp_mst_port;
struct mst_port;
struct drm_edid;

// What an encoder's hotplug re-check found.
enum intel_hotplug_result : s32 {
    INTEL_HOTPLUG_UNCHANGED = 0,
    INTEL_HOTPLUG_CHANGED = 1,
    INTEL_HOTPLUG_RETRY = 2,
};

// One display output. The modeset core, the hotplug code and the suspend
// and shutdown paths drive it through its hooks; a hook the output does
// not need is null, and callers skip null hooks. When enabling, the crtc
// and connector states are the new ones; when disabling, the old ones.
struct intel_encoder {
    drm_kms_encoder base;  // first; its name is the encoder's name
    intel_output_type type;  // a DDI encoder starts as DDI and may become eDP, once
    vmod::port port;
    u16 cloneable;  // output types it may share a pipe with (0 for DDI ports)
    u8 pipe_mask;   // pipes it may drive (0xff any)

    // 1: by the hotplug re-detect work.
    intel_hotplug_result (*hotplug_recheck)(intel_encoder* encoder, driver_connector* connector);
    // 2: atomic check, before compute, for DDI encoders.
    intel_output_type (*pick_output_type)(intel_encoder* encoder, crtc_state* cstate,
                                          drm_kms_connector_state* conn_state);
    // 3, 4: atomic check; the late one once every crtc state is computed.
    int (*compute_state)(intel_encoder* encoder, crtc_state* cstate, drm_kms_connector_state* conn_state);
    int (*compute_state_late)(intel_encoder* encoder, crtc_state* cstate, drm_kms_connector_state* conn_state);
    // 5: commit tail, before any disabling, for outputs kept or changed.
    void (*prepare_update)(display_atomic_state* state, intel_encoder* encoder, intel_crtc* crtc);
    // 6: before the pipe's PLL is enabled.
    void (*prepare_pll)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cstate,
                        const drm_kms_connector_state* conn_state);
    // 7: before the pipe is enabled.
    void (*prepare_enable)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cstate,
                           const drm_kms_connector_state* conn_state);
    // 8: after the pipe set-up (DDI also enables the pipe).
    void (*enable_output)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cstate,
                          const drm_kms_connector_state* conn_state);
    // 9: commit tail, after all enabling.
    void (*finish_update)(display_atomic_state* state, intel_encoder* encoder, intel_crtc* crtc);
    // 10: first step of disabling.
    void (*prepare_disable)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cstate,
                            const drm_kms_connector_state* old_conn_state);
    // 11: before the pipe is off; also by the readout sanitiser.
    void (*disable_output)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cstate,
                           const drm_kms_connector_state* old_conn_state);
    // 12: after the pipe is off (DDI also turns the pipe off).
    void (*finish_disable)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cstate,
                           const drm_kms_connector_state* old_conn_state);
    // 13: after the PLL is off.
    void (*finish_pll_disable)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cstate,
                               const drm_kms_connector_state* old_conn_state);
    // 14: fast update of an active pipe without a modeset.
    void (*update_active)(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cstate,
                          const drm_kms_connector_state* conn_state);
    // 15: true when the output is on; *pipe the pipe that drives it.
    bool (*read_hw_state)(intel_encoder* encoder, pipe* pipe);
    // 16: fills the output's part of a crtc state read back.
    void (*read_config)(intel_encoder* encoder, crtc_state* cstate);
    // 17: after readout; null state when inactive.
    void (*sync_sw_state)(intel_encoder* encoder, const crtc_state* cstate);
    // 18: first commit after load: may the boot state be kept.
    bool (*check_initial_fastset)(intel_encoder* encoder, crtc_state* cstate);
    // 19: readout of an active output: the references enabling would hold.
    void (*grab_power_domains)(intel_encoder* encoder, const crtc_state* cstate);
    // 20, 21: system suspend and shutdown, after the outputs are off.
    void (*suspend_output)(intel_encoder* encoder);
    void (*shutdown_output)(intel_encoder* encoder);
    // 22-24: route the PLL to the port and ungate its clock; gate it; is it
    // ungated (readout sanitiser).
    void (*clock_on)(intel_encoder* encoder, const crtc_state* cstate);
    void (*clock_off)(intel_encoder* encoder);
    bool (*clock_is_on)(intel_encoder* encoder);
    // 25: the buffer translation table for a state, with its row count.
    const intel_ddi_buf_trans* (*buf_trans_table)(intel_encoder* encoder, const crtc_state* cstate, int* count);

    int hpd_pin;  // 0 none, 1 CRT, 2 and 3 SDVO B and C, 4 + port for digital ports
    // Must be on to read the output's registers (DDI: PORT_DDI_A_LANES + port).
    intel_display_power_domain power_domain;
    // The connector whose ELD plays; under the audio mutex.
    driver_connector* audio_connector;
    const vbt_child_device* vbt_child;  // the port's VBT entry, or null
};

// The DP state of a port. Its first two words are fixed: the DP port
// register offset (0 when the port has no DP side) and the value last
// written to the port's buffer control register; the DP code adds the rest.
// The five panel power delays, in units of 100 us.
struct pps_delay_set {
    u16 t1_t3;    // power up
    u16 t8;       // backlight on after power up
    u16 t9;       // backlight off before power down
    u16 t10;      // power down
    u16 t11_t12;  // power cycle
};

// An eDP port's panel power sequencer state; under the PPS lock.
struct intel_pps_state {
    int power_up_ms;
    int power_down_ms;
    int power_cycle_ms;  // also sets the delayed VDD off (five times it)
    int backlight_on_ms;
    int backlight_off_ms;
    delayed_work_item vdd_off_work;
    bool want_panel_vdd;
    u32 power_on_stamp;       // jiffies
    u32 backlight_off_stamp;  // jiffies
    s64 power_off_time_ns;
    intel_wakeref_t vdd_wakeref;  // the AUX power reference held while VDD is forced
    vmod::pipe pps_pipe;                // VALLEYVIEW/CHERRYVIEW
    vmod::pipe active_pipe;             // VALLEYVIEW/CHERRYVIEW
    bool needs_reprogram;         // BROXTON/GEMINILAKE
    pps_delay_set delays;
};

// Automated test types of a test request.
inline constexpr int DP_TEST_TYPE_NONE = 0;
inline constexpr int DP_TEST_TYPE_LINK_TRAINING = 1;
inline constexpr int DP_TEST_TYPE_VIDEO_PATTERN = 2;
inline constexpr int DP_TEST_TYPE_EDID_READ = 4;
inline constexpr int DP_TEST_TYPE_PHY_PATTERN = 8;

// The last automated test request of a DP sink; cleared at each short
// pulse and when the port is disconnected.
struct dp_test_request {
    int test_type;  // DP_TEST_TYPE_*
    int edid_result;  // 1 preferred mode, 3 fail-safe mode
    u8 video_pattern;
    u16 hdisplay;
    u16 vdisplay;
    u8 bpc;  // 6 or 8, 0: none requested
    dp_phy_test_request phy;
    bool test_active;
    int test_link_rate;  // kHz
    u8 test_lane_count;
};

struct intel_dp_mst_encoder;

// Panel self-refresh of a port (intel_psr.h); every field under `lock`.
struct intel_psr {
    mutex lock;
    bool sink_support;    // the panel reported PSR
    bool source_support;  // this port can drive PSR
    bool enabled;         // configured for the current mode
    bool active;          // the hardware enable bit is set
    bool paused;          // activation held back until resume
    bool psr2_enabled;
    bool sel_fetch_enabled;   // PSR2 with software selective fetch
    bool sdp_prior_scanline;  // the sink wants the SDP one line early
    vmod::pipe pipe;          // while enabled
    vmod::transcoder transcoder;
    u32 write_busy_bits;  // frontbuffer bits of the pipe being written
    // Bits 3:0 the mode (0 follow the parameter, 1 off, 2 on, 3 on
    // without PSR2, 4 on with selective fetch), bit 4 entry and exit
    // interrupts unmasked.
    u32 debug_flags;
    bool sink_unreliable;  // an error was seen: not configured again
    bool link_standby;     // PSR1 keeps the main link on
    bool aux_error_seen;   // from the interrupt: the work disables PSR
    bool sink_psr2_support;
    bool sink_colorimetry;  // the panel takes colorimetry in the VSC SDP
    u8 sink_sync_latency;   // frames
    u16 su_x_granularity;
    u16 su_y_granularity;
    u8 io_wake_lines;
    u8 fast_wake_lines;
    u32 dc3co_exitline;    // 0: no DC3CO
    u32 dc3co_exit_delay;  // jiffies
    work_item work;        // re-activation
    delayed_work_item dc3co_work;
    dp_vsc_sdp vsc_sdp;
    u64 last_entry_attempt_ns;
    u64 last_exit_ns;
};

struct intel_dp {
    u32 output_reg;
    u32 port_reg_value;

    // Link parameters stored for the next training.
    int train_rate;  // kHz
    u8 train_lanes;
    u8 sink_count;  // of a branch device, at detection
    bool training_done;  // cleared when new link parameters are stored
    bool sink_is_hdmi;
    bool sink_has_audio;
    // The next detection recomputes rate_limit and lane_limit.
    bool limits_stale;
    // Mode computation uses the highest rate and lane count only.
    bool edp_max_params;

    // Capability caches of the sink and the repeaters in front of it.
    u8 dpcd[15];               // DPCD 0x000..0x00e
    u8 psr_caps[2];            // DPCD 0x070..0x071
    u8 early_scanline_support;  // DPCD 0x3f0, bits 1:0
    u8 branch_port_caps[16];   // DPCD 0x080..0x08f
    u8 edp_caps[3];            // DPCD 0x700..0x702
    u8 dsc_caps[16];           // DPCD 0x060..0x06f
    u8 lttpr_caps[8];          // DPCD 0xf0000..0xf0007
    u8 lttpr_port_caps[8][3];  // entry n - 1 for repeater n
    u8 fec_caps;               // DPCD 0x090
    u8 pcon_dsc_caps[13];      // DPCD 0x092..0x09e

    // Link rates in kHz, ascending. The source's table is read-only and
    // shared; the sink's and the common ones are at most 8.
    int num_source_rates;
    const int* source_rates;
    int num_sink_rates;
    int sink_rates[8];
    // eDP rate table: the sink is programmed with a LINK_RATE_SET index,
    // the position in its own table of each entry of sink_rates.
    bool sink_uses_rate_table;
    u8 sink_rate_index[8];
    int num_common_rates;
    int common_rates[8];
    // Current upper limits, lowered by training fallback.
    int lane_limit;
    int rate_limit;
    // eDP multi-SST operation: links the panel is split into (0: off).
    int mso_links;
    int mso_overlap;
    dp_sink_descriptor sink_identity;
    bool mst_capable;  // the port's MST manager is set up
    driver_connector* connector;
    bool mst_active;  // the link runs MST streams
    int active_mst_links;  // MST streams enabled on the link
    intel_dp_mst_encoder* mst_encoders[4];  // per pipe, null where none was made
    mst_manager mst_mgr;

    // The AUX channel: the helpers' record with its transfer hook, and the
    // family's register and clock hooks, chosen once at port set-up.
    dp_aux_channel aux;
    // 0 ends the list of dividers to try.
    u32 (*aux_clock_divider)(intel_dp* dp, int index);
    u32 (*aux_send_ctl)(intel_dp* dp, int send_bytes, u32 divider);
    u32 (*aux_ctl_reg)(intel_dp* dp);  // the control register's offset
    u32 (*aux_data_reg)(intel_dp* dp, int index);
    // The last status a "not started" warning reported.
    u32 last_busy_status;

    // Lane drive settings during training (DPCD TRAINING_LANEx_SET layout).
    u8 drive_settings[4];
    // eDP: the HOBL drive table is in use; it failed training once and is
    // never used again.
    bool hobl_active;
    bool hobl_disabled;
    // Link hooks of the port, for link training; any may be null.
    void (*link_retrain_prepare)(intel_dp* dp, const crtc_state* cstate);
    void (*link_train_pattern_set)(intel_dp* dp, const crtc_state* cstate, u8 pattern);
    void (*link_train_idle)(intel_dp* dp, const crtc_state* cstate);
    void (*signal_levels_set)(intel_dp* dp, const crtc_state* cstate);
    u8 (*preemph_max_level)(intel_dp* dp);
    u8 (*voltage_max_level)(intel_dp* dp, const crtc_state* cstate);

    intel_pps_state pps;

    u32 oui_written_at;  // jiffies

    // The last automated test request of the sink.
    dp_test_request test_request;
    // What a downstream protocol converter allows (0: no limit).
    struct {
        int tmds_clock_min;  // kHz
        int tmds_clock_max;  // kHz
        int dot_clock_max;   // kHz
        int frl_bw_max;      // Gbps
        u8 bpc_max;
        bool can_444_to_420;    // the converter makes 4:2:0 of YCbCr 4:4:4
        bool can_rgb_to_ycbcr;  // the converter makes YCbCr of RGB
    } downstream_limits;
    // Debug overrides: always compress, and a compressed bpp to use.
    bool dsc_force;
    int dsc_force_bpp;
    // A protocol converter's FRL link is trained, at this rate.
    struct {
        bool is_trained;
        int trained_rate_gbps;
    } pcon_frl;
    intel_psr psr;
};

// ---------------------------------------------------------------------------
// Panels and their backlight.

struct panel_backlight;
struct zuv_backlight_dev;

// How a backlight is driven. The backlight functions work on backlight
// levels; a PWM table works on duty values.
struct panel_backlight_funcs {
    int (*bl_setup)(driver_connector* connector, vmod::pipe pipe);
    u32 (*bl_read)(driver_connector* connector, vmod::pipe pipe);
    void (*bl_write)(const drm_kms_connector_state* conn_state, u32 value);
    void (*bl_off)(const drm_kms_connector_state* old_conn_state, u32 value);
    void (*bl_on)(const crtc_state* cstate, const drm_kms_connector_state* conn_state, u32 value);
    u32 (*bl_freq_to_pwm)(driver_connector* connector, u32 hz);  // optional
};

// The external PWM of a DSI panel.
struct ext_pwm_state_rec {
    u64 period_ns;
    u64 duty_ns;
    u32 polarity;
    bool enabled;
};

// A panel's backlight; every change runs under the device's backlight lock.
struct panel_backlight {
    bool is_present;
    u32 level;  // in [min, max]
    u32 min;
    u32 max;
    bool is_enabled;
    bool combined_lbpc;  // the duty is split with the PCI LBPC byte
    bool pwm_inverted;
    bool alt_increment;
    u32 pwm_level_min;
    u32 pwm_level_max;
    bool pwm_on;  // found enabled at set-up
    bool util_pin_inverted;
    u8 controller_index;
    void* ext_pwm_dev;  // never available here
    ext_pwm_state_rec ext_pwm_state;
    // Backlight over DPCD.
    struct {
        edp_aux_backlight_info vesa;
        bool sdr_uses_aux;  // the vendor interface: SDR brightness over AUX
    } edp;
    zuv_backlight_dev* device;  // the host's backlight device, once registered
    const panel_backlight_funcs* funcs;
    const panel_backlight_funcs* pwm_hw_funcs;
    void (*power_hook)(driver_connector* connector, bool enable);
};

// A panel connector's panel: the backlight first; then the native mode
// and a mode of the same timings at a lower clock (both owned, or null).
struct connector_panel {
    panel_backlight backlight;
    drm_kms_mode* fixed_mode;
    drm_kms_mode* downclock_mode;
};

// The HDMI state of a port; first the HDMI port register offset.
struct intel_hdmi_port {
    u32 hdmi_reg;
    u32 ddc_pin;  // GMBUS pin of the DDC bus
    s32 adaptor_type;  // DP dual-mode adaptor at the last detection (drm_dp_dual_mode_type)
    s32 adaptor_max_tmds_khz;  // 0: no adaptor
    bool sink_is_hdmi;
    bool sink_has_audio;
    driver_connector* connector;
};

// An LSPCON adaptor on the port: found and initialised, HDR capable, its
// mode (drm_lspcon_mode: 0 invalid, 1 LS, 2 PCON) and vendor.
enum lspcon_vendor : s32 {
    LSPCON_VENDOR_MCA = 0,     // Mega Chips
    LSPCON_VENDOR_PARADE = 1,
};
struct lspcon_state {
    bool active;
    bool hdr_capable;
    s32 mode;
    lspcon_vendor vendor;
};

// A digital port: a DDI port or an older DP or HDMI port, with its
// encoder first.
struct digital_port {
    intel_encoder encoder;
    // The board's bits of the port's DDI buffer control, kept from boot and
    // OR-ed into every later write: lane reversal, four lanes on port A
    // (display versions up to 10).
    u32 port_buf_bits;
    intel_dp dp;
    intel_hdmi_port hdmi;
    lspcon_state lspcon;
    // Long or short hot-plug pulse: 1 handled, 0 (not handled) for a full
    // probe of the port.
    int (*hpd_pulse_handler)(digital_port* dig_port, bool long_hpd);
    // CHERRYVIEW: a second common-lane override taken for this port, to drop
    // once the PLL runs.
    bool cl2_override_to_release;
    u8 max_lane_count;
    int aux_channel;
    intel_display_power_domain io_power_domain;  // PORT_DDI_A_IO + port
    // Held while the port is enabled (0 when not held).
    intel_wakeref_t ddi_io_wakeref;
    intel_wakeref_t aux_wakeref;

    // Type-C state.
    mutex tc_lock;
    intel_wakeref_t tc_lock_wakeref;  // the DISPLAY_CORE reference held with the lock
    int tc_link_refcount;
    bool tc_legacy_port;
    char tc_port_name[8];  // "%c/TC#%d"
    int tc_mode;           // TC_PORT_*
    int tc_phy_fia;
    u8 tc_phy_fia_idx;

    // Infoframes.
    void (*infoframe_write)(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, const void* frame,
                            usize len);
    void (*infoframe_read)(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, void* frame,
                           usize len);
    void (*infoframes_program)(intel_encoder* encoder, bool enable, const crtc_state* cstate,
                               const drm_kms_connector_state* conn_state);
    u32 (*infoframes_active)(intel_encoder* encoder, const crtc_state* cstate);

    // Live connection status of the port's hot-plug line.
    bool (*port_connected)(intel_encoder* encoder);
};

// Type-C port modes.
inline constexpr int TC_PORT_TBT_ALT = 0;
inline constexpr int TC_PORT_DP_ALT = 1;
inline constexpr int TC_PORT_LEGACY = 2;

// One stream of a DP MST port: an encoder per pipe on the port.
struct intel_dp_mst_encoder {
    intel_encoder base;
    vmod::pipe pipe;
    digital_port* primary;  // the port of the link
    driver_connector* connector;  // while the stream is enabled
};

// The driver's connector.
struct driver_connector {
    drm_kms_connector base;  // first
    intel_encoder* encoder;  // set once when bound
    bool (*get_hw_state)(driver_connector* connector);
    connector_panel* panel;  // eDP, LVDS and DSI outputs
    drm_edid* edid;           // a fixed panel's EDID, or an error marker
    drm_edid* detected_edid;  // read at the last detection
    bool edid_corrupt;
    u8 polled;  // the polling flags chosen at creation, to restore
    work_item modeset_retry_work;
    int hotplug_retries;
    mst_port* port;         // MST connectors: their port, with a reference held
    intel_dp* mst_primary;  // MST connectors: the DP state of the link
};

inline intel_encoder* to_intel_encoder(drm_kms_encoder* encoder) { return container_of(encoder, &intel_encoder::base); }
inline const intel_encoder* to_intel_encoder(const drm_kms_encoder* encoder)
{
    return container_of(encoder, &intel_encoder::base);
}
inline driver_connector* to_driver_connector(drm_kms_connector* connector)
{
    return container_of(connector, &driver_connector::base);
}
inline vyra_device* encoder_device(const intel_encoder* encoder) { return to_vyra_device(encoder->base.dev); }

// Whether the encoder is itself a digital port (HDMI, DP, eDP, DDI).
inline bool intel_encoder_is_dig_port(const intel_encoder* encoder)
{
    return encoder->type >= 0 && (INTEL_OUTPUT_DIG_PORT_TYPES & (1u << encoder->type));
}

// The digital port behind an encoder: the encoder itself for the digital
// types, the link's port for an MST stream, null for the other types.
inline digital_port* intel_encoder_to_dig_port(intel_encoder* encoder)
{
    if (intel_encoder_is_dig_port(encoder))
        return container_of(encoder, &digital_port::encoder);
    if (encoder->type == INTEL_OUTPUT_DP_MST)
        return container_of(encoder, &intel_dp_mst_encoder::base)->primary;
    return nullptr;
}

// The "audio" property's values.
enum intel_force_audio : s32 {
    HDMI_AUDIO_OFF_DVI = -2,
    HDMI_AUDIO_OFF = -1,
    HDMI_AUDIO_AUTO = 0,
    HDMI_AUDIO_ON = 1,
};

// The "Broadcast RGB" property's values.
enum intel_broadcast_rgb : s32 {
    INTEL_BROADCAST_RGB_AUTO = 0,
    INTEL_BROADCAST_RGB_FULL = 1,
    INTEL_BROADCAST_RGB_LIMITED = 2,
};

// The state of a digital connector.
struct digital_connector_state {
    drm_kms_connector_state base;
    intel_force_audio force_audio;
    intel_broadcast_rgb broadcast_rgb;
};

// The driver's plane: one per hardware plane.
struct intel_plane {
    drm_kms_plane base;
    legacy_plane_id legacy_plane;
    vmod::plane_id id;
    vmod::pipe pipe;
    bool fbc_capable;
    bool ccs_capable;
    bool async_flip_disable_wa;
    u32 frontbuffer_mask;  // 1 << (pipe * 8 + id)
    struct {
        u32 base;
        u32 control;
        u32 size;
    } cursor_cache;  // all ones: unknown
    int (*hook_min_width)(const drm_kms_framebuffer* fb, int colour_plane, u32 rotation);
    int (*hook_max_width)(const drm_kms_framebuffer* fb, int colour_plane, u32 rotation);
    int (*hook_max_height)(const drm_kms_framebuffer* fb, int colour_plane, u32 rotation);
    u32 (*hook_max_stride)(intel_plane* plane, u32 fourcc, u64 modifier, u32 rotation);
    void (*hook_update)(intel_plane* plane, const crtc_state* cstate, const plane_state* state);
    void (*hook_disable)(intel_plane* plane, const crtc_state* cstate);
    bool (*hook_read_hw_state)(intel_plane* plane, vmod::pipe* pipe);
    int (*hook_check)(crtc_state* cstate, plane_state* state);
    int (*hook_min_cdclk)(const crtc_state* cstate, const plane_state* state);
    void (*hook_async_flip)(intel_plane* plane, const crtc_state* cstate, const plane_state* state,
                            bool async);
    void (*hook_flip_done_on)(intel_plane* plane);
    void (*hook_flip_done_off)(intel_plane* plane);
};

// plane_state::flags.
inline constexpr unsigned long PLANE_HAS_FENCE = 1ul << 0;  // a fence register is held for this scan-out

// What the firmware left on a pipe's primary plane, for the takeover of
// its framebuffer: the framebuffer record (the core framebuffer leads the
// driver's), its binding (filled by the takeover), the tiling (0 none, 1 X,
// 2 Y), the size in bytes, the surface address and the DRM rotation.
struct initial_plane_config {
    drm_kms_framebuffer* fb;
    vyra_vma* vma;
    u32 tiling;
    u32 size;
    u32 base;
    u32 rotation;
};

// plane_state::color_key.flags, as the set-colour-key request gives them.
inline constexpr u32 PLANE_COLORKEY_NONE = 1u << 0;
inline constexpr u32 PLANE_COLORKEY_DESTINATION = 1u << 1;
inline constexpr u32 PLANE_COLORKEY_SOURCE = 1u << 2;

// A plane in one update (or as it runs now).
struct plane_state {
    drm_kms_plane_state uapi;  // first: the core's pointer is the driver's

    // What is programmed: the request, or for a big-joiner slave the
    // master's request of the same plane id.
    struct {
        drm_kms_crtc* crtc;
        drm_kms_framebuffer* fb;  // with a reference
        u16 alpha;
        u16 pixel_blend_mode;
        u32 rotation;
        u32 color_encoding;
        u32 color_range;
        u32 scaling_filter;
    } hw;

    vyra_vma* ggtt_vma;  // the scan-out binding while pinned
    vyra_vma* dpt_vma;   // the binding in the framebuffer's display page table
    unsigned long flags;  // PLANE_HAS_*
    intel_fb_view view;

    u32 plane_ctl;
    u32 plane_color_ctl;
    u32 chroma_upsampler_ctl;  // of a planar Y plane
    int scaler_id;             // -1: none

    // The other plane of a two-plane planar YUV pair; the Y plane
    // (planar_slave) is programmed from its partner's state.
    intel_plane* planar_linked_plane;
    u32 planar_slave;

    // The sprite colour key.
    struct {
        u32 plane_id;
        u32 min_value;
        u32 channel_mask;
        u32 max_value;
        u32 flags;
    } color_key;

    drm_kms_rect sel_fetch_area;  // PSR2 selective fetch
    u64 clear_color;              // of a CCS-CC framebuffer
};

// ---------------------------------------------------------------------------
// From the core's records to the driver's and back.

inline intel_crtc* to_intel_crtc(drm_kms_crtc* crtc) { return container_of(crtc, &intel_crtc::base); }
inline const intel_crtc* to_intel_crtc(const drm_kms_crtc* crtc) { return container_of(crtc, &intel_crtc::base); }
inline crtc_state* to_crtc_state(drm_kms_crtc_state* state) { return container_of(state, &crtc_state::uapi); }
inline const crtc_state* to_crtc_state(const drm_kms_crtc_state* state)
{
    return container_of(state, &crtc_state::uapi);
}
inline display_atomic_state* to_display_atomic_state(drm_kms_atomic_state* state)
{
    return container_of(state, &display_atomic_state::base);
}
inline intel_plane* to_intel_plane(drm_kms_plane* plane) { return container_of(plane, &intel_plane::base); }
inline const intel_plane* to_intel_plane(const drm_kms_plane* plane) { return container_of(plane, &intel_plane::base); }
inline plane_state* to_plane_state(drm_kms_plane_state* state) { return container_of(state, &plane_state::uapi); }
inline const plane_state* to_plane_state(const drm_kms_plane_state* state)
{
    return container_of(state, &plane_state::uapi);
}
inline digital_connector_state* to_digital_connector_state(drm_kms_connector_state* state)
{
    return container_of(state, &digital_connector_state::base);
}
inline const digital_connector_state* to_digital_connector_state(const drm_kms_connector_state* state)
{
    return container_of(state, &digital_connector_state::base);
}

inline vyra_device* crtc_device(const intel_crtc* crtc) { return to_vyra_device(crtc->base.dev); }
inline intel_crtc* crtc_of_state(const crtc_state* state) { return to_intel_crtc(state->uapi.crtc); }

// The CRTC's new (old) state in the update, or null when it is not in it.
inline crtc_state* intel_atomic_new_crtc_state(const display_atomic_state* state, const intel_crtc* crtc)
{
    drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(&state->base, &crtc->base);
    return s ? to_crtc_state(s) : nullptr;
}
inline crtc_state* intel_atomic_old_crtc_state(const display_atomic_state* state, const intel_crtc* crtc)
{
    drm_kms_crtc_state* s = drm_atomic_get_old_crtc_state(&state->base, &crtc->base);
    return s ? to_crtc_state(s) : nullptr;
}

// The plane's new (old) state in the update, or null when it is not in it.
inline plane_state* intel_atomic_new_plane_state(const display_atomic_state* state, const intel_plane* plane)
{
    drm_kms_plane_state* s = drm_atomic_get_new_plane_state(&state->base, &plane->base);
    return s ? to_plane_state(s) : nullptr;
}
inline plane_state* intel_atomic_old_plane_state(const display_atomic_state* state, const intel_plane* plane)
{
    drm_kms_plane_state* s = drm_atomic_get_old_plane_state(&state->base, &plane->base);
    return s ? to_plane_state(s) : nullptr;
}

// Mode, active or connectors changed.
inline bool intel_crtc_needs_modeset(const crtc_state* state) { return drm_crtc_state_needs_modeset(&state->uapi); }

inline bool intel_crtc_has_type(const crtc_state* state, intel_output_type type)
{
    return state->output_types & (1u << type);
}

// The pipe drives a DisplayPort output (DP, eDP or an MST stream).
inline bool intel_crtc_has_dp_encoder(const crtc_state* state) { return state->output_types & INTEL_OUTPUT_DP_TYPES; }

inline char pipe_name(pipe p) { return static_cast<char>('A' + p); }

}  // namespace vmod
