// The driver's atomic update and the state hooks the mode-setting core
// calls: CRTC state duplication and destruction, the update's allocation,
// clearing and freeing, the digital connectors' state with its two driver
// properties, and small queries on an update.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_crtc;
struct drm_kms_crtc_state;
struct drm_kms_plane;
struct drm_kms_property;

// CRTC state slots of every driver CRTC. The duplicate is a copy of the
// current state with its own blob references and the per-commit flags
// cleared; null without memory.
drm_kms_crtc_state* intel_crtc_state_dup(drm_kms_crtc* crtc);
void intel_crtc_state_destroy(drm_kms_crtc* crtc, drm_kms_crtc_state* state);

// Drops the hardware copy's colour blobs (null ones ignored).
void intel_crtc_state_put_hw_blobs(crtc_state* state);
// The hardware copy's colour blobs become the uapi blobs of from.
void intel_crtc_state_take_uapi_blobs(crtc_state* state, const crtc_state* from);

// The CRTC's state in the update, duplicated on first use; an error pointer
// on failure (-EDEADLK when a lock must be backed off).
crtc_state* intel_atomic_crtc_state_get(display_atomic_state* state, intel_crtc* crtc);

// Update slots of the mode configuration.
drm_kms_atomic_state* display_atomic_state_alloc(drm_dev* dev);
void display_atomic_state_clear(drm_kms_atomic_state* state);
void display_atomic_state_free(drm_kms_atomic_state* state);

// Connector slots of the digital connectors.
drm_kms_connector_state* intel_digital_connector_dup_state(drm_kms_connector* connector);
void intel_digital_connector_destroy_state(drm_kms_connector* connector, drm_kms_connector_state* state);
[[nodiscard]] int intel_digital_connector_get_property(drm_kms_connector* connector,
                                                       const drm_kms_connector_state* state,
                                                       drm_kms_property* property, u64* val);
[[nodiscard]] int intel_digital_connector_set_property(drm_kms_connector* connector, drm_kms_connector_state* state,
                                                       drm_kms_property* property, u64 val);
// The connector's atomic check: a change of a driver property or of a
// property the outputs compute from forces a modeset of the connector's CRTC.
[[nodiscard]] int intel_digital_connector_check_state(drm_kms_connector* connector, drm_kms_atomic_state* state);
// The connector's state in the update (an error pointer on failure).
digital_connector_state* intel_atomic_connector_state_get(display_atomic_state* state,
                                                          drm_kms_connector* connector);

// The connector, part of the update, moves between CRTCs or its CRTC needs
// a full modeset.
bool intel_connector_requires_modeset(display_atomic_state* state, drm_kms_connector* connector);
// Some CRTC of the update needs a full modeset.
bool intel_atomic_any_modeset(const display_atomic_state* state);

// The destroy slot of every driver plane table: core teardown, then free.
void intel_plane_destroy_common(drm_kms_plane* plane);

// VYRA_GET_PIPE_FROM_CRTC_ID.
struct vyra_get_pipe_from_crtc_id_arg {
    u32 crtc_id;  // in
    u32 pipe;     // out
};
VMOD_CHECK_OFFSET(vyra_get_pipe_from_crtc_id_arg, pipe, 4);
VMOD_CHECK_SIZE(vyra_get_pipe_from_crtc_id_arg, 8);
int intel_get_pipe_from_crtc_id_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

// The plane-size limit of mode validation: MODE_OK, MODE_H_ILLEGAL or
// MODE_V_ILLEGAL. joiner_shift is 1 when the big joiner drives the mode.
drm_mode_status intel_mode_check_plane_size_limit(const vyra_device* dev, const drm_kms_mode* mode,
                                                  int joiner_shift);

}  // namespace vmod
