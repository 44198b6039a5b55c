// Bridges: signal-conversion stages chained behind an encoder. The atomic
// and probe helpers walk an encoder's chain on every modeset and probe; the
// walks take the first bridge of the part of the chain they cover (null:
// nothing happens).
//
// bridge->hpd_mutex guards the hot-plug callback; the global bridge list
// has a mutex of its own.
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_edid;
struct drm_kms_bridge;
struct drm_kms_encoder;
struct i2c_bus_adapter;

// Operation flags.
inline constexpr u32 DRM_BRIDGE_OP_DETECT = 0x1;
inline constexpr u32 DRM_BRIDGE_OP_EDID = 0x2;
inline constexpr u32 DRM_BRIDGE_OP_HPD = 0x4;
inline constexpr u32 DRM_BRIDGE_OP_MODES = 0x8;

// The bus format of a bridge that does not choose one.
inline constexpr u32 MEDIA_BUS_FMT_FIXED = 0x0001;

struct drm_kms_bus_cfg {
    u32 format;
    u32 flags;
};

struct drm_kms_bridge_state {
    drm_kms_private_state base;
    drm_kms_bridge* bridge;
    drm_kms_bus_cfg input_bus_cfg;
    drm_kms_bus_cfg output_bus_cfg;
};

// The bridge's operations, in their fixed slot order.
struct drm_kms_bridge_funcs {
    int (*attach)(drm_kms_bridge* bridge, u32 flags);
    void (*detach)(drm_kms_bridge* bridge);
    drm_mode_status (*mode_valid)(drm_kms_bridge* bridge, const drm_kms_display_info* info,
                                  const drm_kms_mode* mode);
    bool (*mode_fixup)(drm_kms_bridge* bridge, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    void (*disable)(drm_kms_bridge* bridge);
    void (*post_disable)(drm_kms_bridge* bridge);
    void (*mode_set)(drm_kms_bridge* bridge, const drm_kms_mode* mode, const drm_kms_mode* adjusted_mode);
    void (*pre_enable)(drm_kms_bridge* bridge);
    void (*enable)(drm_kms_bridge* bridge);
    void (*atomic_pre_enable)(drm_kms_bridge* bridge, drm_kms_bridge_state* old_state);
    void (*atomic_enable)(drm_kms_bridge* bridge, drm_kms_bridge_state* old_state);
    void (*atomic_disable)(drm_kms_bridge* bridge, drm_kms_bridge_state* old_state);
    void (*atomic_post_disable)(drm_kms_bridge* bridge, drm_kms_bridge_state* old_state);
    drm_kms_bridge_state* (*atomic_duplicate_state)(drm_kms_bridge* bridge);
    void (*atomic_destroy_state)(drm_kms_bridge* bridge, drm_kms_bridge_state* state);
    // Arrays allocated with kmalloc; the caller frees them.
    u32* (*atomic_get_output_bus_fmts)(drm_kms_bridge* bridge, drm_kms_bridge_state* state,
                                       drm_kms_crtc_state* crtc_state, drm_kms_connector_state* conn_state,
                                       u32* num_output_fmts);
    u32* (*atomic_get_input_bus_fmts)(drm_kms_bridge* bridge, drm_kms_bridge_state* state,
                                      drm_kms_crtc_state* crtc_state, drm_kms_connector_state* conn_state,
                                      u32 output_fmt, u32* num_input_fmts);
    int (*atomic_check)(drm_kms_bridge* bridge, drm_kms_bridge_state* state, drm_kms_crtc_state* crtc_state,
                        drm_kms_connector_state* conn_state);
    drm_kms_bridge_state* (*atomic_reset)(drm_kms_bridge* bridge);
    drm_connector_status (*detect)(drm_kms_bridge* bridge);
    int (*get_modes)(drm_kms_bridge* bridge, drm_kms_connector* connector);
    drm_edid* (*get_edid)(drm_kms_bridge* bridge, drm_kms_connector* connector);
    void (*hpd_notify)(drm_kms_bridge* bridge, drm_connector_status status);
    void (*hpd_enable)(drm_kms_bridge* bridge);
    void (*hpd_disable)(drm_kms_bridge* bridge);
};

using drm_bridge_hpd_fn = void (*)(void* data, drm_connector_status status);

struct drm_kms_bridge {
    drm_kms_private_obj base;  // its state is the bridge state
    drm_dev* dev;              // both set while attached
    drm_kms_encoder* encoder;
    list_head chain_node;  // in the encoder's bridge chain
    list_head list;        // in the global bridge list
    const drm_kms_bridge_funcs* funcs;
    u32 ops;  // DRM_BRIDGE_OP_*
    int type;  // the connector type it presents
    bool interlace_allowed;
    i2c_bus_adapter* ddc;
    vmod::mutex hpd_mutex;
    drm_bridge_hpd_fn hpd_cb;
    void* hpd_data;
};

// The global bridge list.
void drm_bridge_publish(drm_kms_bridge* bridge);
void drm_bridge_unpublish(drm_kms_bridge* bridge);

// Inserts bridge behind previous (null: at the head of the chain) and
// attaches it. -EINVAL for a missing encoder or bridge or a previous bridge
// of another encoder, -EBUSY when already attached, or the bridge's error.
[[nodiscard]] int drm_bridge_attach_to_encoder(drm_kms_encoder* encoder, drm_kms_bridge* bridge,
                                               drm_kms_bridge* previous, u32 flags);
void drm_bridge_detach_from_encoder(drm_kms_bridge* bridge);

// The bridge's state before and after an update, or null.
drm_kms_bridge_state* drm_atomic_get_old_bridge_state(const drm_kms_atomic_state* state,
                                                      const drm_kms_bridge* bridge);
drm_kms_bridge_state* drm_atomic_get_new_bridge_state(const drm_kms_atomic_state* state,
                                                      const drm_kms_bridge* bridge);

// Chain walks from bridge to the end of its chain.
bool drm_bridge_chain_fixup_mode(drm_kms_bridge* bridge, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
drm_mode_status drm_bridge_chain_validate_mode(drm_kms_bridge* bridge, const drm_kms_display_info* info,
                                               const drm_kms_mode* mode);
void drm_bridge_chain_run_disable(drm_kms_bridge* bridge);
void drm_bridge_chain_run_post_disable(drm_kms_bridge* bridge);
void drm_bridge_chain_run_mode_set(drm_kms_bridge* bridge, const drm_kms_mode* mode,
                                   const drm_kms_mode* adjusted_mode);
void drm_bridge_chain_run_pre_enable(drm_kms_bridge* bridge);
void drm_bridge_chain_run_enable(drm_kms_bridge* bridge);
void drm_bridge_chain_atomic_disable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state);
void drm_bridge_chain_atomic_post_disable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state);
void drm_bridge_chain_atomic_pre_enable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state);
void drm_bridge_chain_atomic_enable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state);
// Negotiates the bus formats along the chain, then checks every bridge.
[[nodiscard]] int drm_bridge_chain_atomic_check_all(drm_kms_bridge* bridge, drm_kms_crtc_state* crtc_state,
                                                    drm_kms_connector_state* conn_state);

// What the bridge can tell, by its operation flags.
drm_connector_status drm_bridge_query_detect(drm_kms_bridge* bridge);
int drm_bridge_query_modes(drm_kms_bridge* bridge, drm_kms_connector* connector);
drm_edid* drm_bridge_query_edid(drm_kms_bridge* bridge, drm_kms_connector* connector);

// Hot-plug notification of a bridge with DRM_BRIDGE_OP_HPD.
void drm_bridge_hpd_start(drm_kms_bridge* bridge, drm_bridge_hpd_fn cb, void* data);
void drm_bridge_hpd_stop(drm_kms_bridge* bridge);
void drm_bridge_hpd_report(drm_kms_bridge* bridge, drm_connector_status status);

// A connector in front of an encoder's bridge chain, asking the chain's
// bridges for detection, EDID, hot-plug and modes; the connector or an
// error pointer.
drm_kms_connector* drm_bridge_connector_new(drm_dev* dev, drm_kms_encoder* encoder);
// Its mode listing, for the connector's helper table.
int drm_bridge_connector_get_modes(drm_kms_connector* connector);

}  // namespace vmod
