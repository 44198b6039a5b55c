// The driver's atomic update and its state hooks.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Where the warning for a state destroyed with its display state buffer
// still attached points.
constexpr int dsb_left_warn_line = 307;

// Accepts null, since a CRTC may have no blob set for a colour stage.
void atomic_take_blob(drm_kms_blob* blob)
{
    if (blob)
        drm_property_blob_ref(blob);
}

// Clearing the slot makes a repeated call on it harmless.
void atomic_drop_blob(drm_kms_blob** slot)
{
    if (*slot)
        drm_property_blob_unref(*slot);
    *slot = nullptr;
}

}  // namespace

// Copies the whole driver state bytewise and then corrects what must not be shared: the uapi part
// through the helper, the hw blob references, and the fields that belong to a single commit.
// Returns null when the allocation fails.
drm_kms_crtc_state* intel_crtc_state_dup(drm_kms_crtc* crtc)
{
    const crtc_state* current = to_crtc_state(crtc->state);
    auto* state = static_cast<crtc_state*>(kmalloc_memdup(current, sizeof(*current), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    drm_atomic_helper_crtc_state_copy(crtc, &state->uapi);

    // The bytewise copy duplicated the pointers but took no references. Each state drops its own
    // in intel_crtc_state_destroy, so without these the first one destroyed would release blobs
    // the other still uses.
    atomic_take_blob(state->hw.degamma_lut);
    atomic_take_blob(state->hw.ctm);
    atomic_take_blob(state->hw.gamma_lut);

    // What one commit decided does not carry over to the next.
    state->fastset_update = false;
    state->lp_wm_off = false;
    state->cxsr_off = false;
    state->wm_update_before = false;
    state->wm_update_after = false;
    state->fifo_split_changed = false;
    state->luts_early = false;
    state->from_firmware = false;
    state->wm.post_vblank_update = false;
    state->flip_frontbuffer_bits = 0;
    state->commit_planes = 0;
    // The buffer stays with the state it was attached to. A copied pointer would give it two
    // owners and set off the warning in intel_crtc_state_destroy.
    state->dsb = nullptr;
    return &state->uapi;
}

void intel_crtc_state_put_hw_blobs(crtc_state* state)
{
    atomic_drop_blob(&state->hw.degamma_lut);
    atomic_drop_blob(&state->hw.gamma_lut);
    atomic_drop_blob(&state->hw.ctm);
}

void intel_crtc_state_destroy(drm_kms_crtc* crtc, drm_kms_crtc_state* uapi)
{
    crtc_state* state = to_crtc_state(uapi);
    // The commit's cleanup releases the buffer before the state goes; one
    // still attached is reported and the state freed anyway.
    if (state->dsb)
        vyra_dev_warn(to_vyra_device(crtc->dev), VMOD_FILE_LABEL, dsb_left_warn_line, "%s\n",
                      "drm_WARN_ON(crtc_state->dsb)");
    // The helper tears down the uapi part only; the hw blobs hold separate references and are
    // dropped next, before the memory goes.
    drm_atomic_helper_crtc_state_teardown(&state->uapi);
    intel_crtc_state_put_hw_blobs(state);
    kfree(state);
}

// Makes the hw colour blobs follow the uapi ones of another state, which may differ from the state
// being changed. The uapi blobs of the changed state are not touched.
void intel_crtc_state_take_uapi_blobs(crtc_state* state, const crtc_state* from)
{
    drm_property_blob_swap(&state->hw.degamma_lut, from->uapi.degamma_lut_blob);
    drm_property_blob_swap(&state->hw.gamma_lut, from->uapi.gamma_lut_blob);
    drm_property_blob_swap(&state->hw.ctm, from->uapi.ctm_blob);
}

// Returns an error pointer on failure, so callers must test with IS_ERR. The code is encoded anew
// rather than converted by to_crtc_state, which expects a real state.
crtc_state* intel_atomic_crtc_state_get(display_atomic_state* state, intel_crtc* crtc)
{
    drm_kms_crtc_state* s = drm_atomic_fetch_crtc_state(&state->base, &crtc->base);
    if (IS_ERR(s))
        return ERR_PTR<crtc_state>(PTR_ERR(s));
    return to_crtc_state(s);
}

// Allocates the larger driver state and hands out the base embedded in it. Zeroed memory means the
// driver's own fields start out empty; a failed setup frees the allocation and returns null.
drm_kms_atomic_state* display_atomic_state_alloc(drm_dev* dev)
{
    auto* state = static_cast<display_atomic_state*>(kzalloc(sizeof(display_atomic_state), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    if (drm_atomic_state_setup_default(dev, &state->base) != 0) {
        kfree(state);
        return nullptr;
    }
    return &state->base;
}

// Empties the state but keeps the allocation. The flags are reset too, so that a state filled
// again does not carry over a modeset found in the earlier attempt.
void display_atomic_state_clear(drm_kms_atomic_state* base)
{
    display_atomic_state* state = to_display_atomic_state(base);
    drm_atomic_state_clear_default(base);
    intel_global_states_clear(state);
    state->dpll_set = false;
    state->has_modeset = false;
}

void display_atomic_state_free(drm_kms_atomic_state* base)
{
    display_atomic_state* state = to_display_atomic_state(base);
    drm_atomic_state_release_arrays(base);
    // Frees the array itself, not what its entries point to; the container has to go last because
    // the base is part of it.
    kfree(state->global_items);
    kfree(state);
}

drm_kms_connector_state* intel_digital_connector_dup_state(drm_kms_connector* connector)
{
    const digital_connector_state* current = to_digital_connector_state(connector->state);
    auto* state =
        static_cast<digital_connector_state*>(kmalloc_memdup(current, sizeof(*current), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    // The copy already carries force_audio and broadcast_rgb; the helper then sets up the common
    // part for its new owner.
    drm_atomic_helper_connector_state_copy(connector, &state->base);
    return &state->base;
}

void intel_digital_connector_destroy_state(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(to_digital_connector_state(state));
}

// Values are widened through a signed type, so a setting of -1 reads as all ones in 64 bits.
// intel_digital_connector_set_property narrows it back to -1.
int intel_digital_connector_get_property(drm_kms_connector* connector, const drm_kms_connector_state* state,
                                         drm_kms_property* property, u64* val)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    const digital_connector_state* s = to_digital_connector_state(state);
    if (property == dev->display_core.force_audio_property) {
        *val = static_cast<u64>(static_cast<s64>(s->force_audio));
        return 0;
    }
    if (property == dev->display_core.broadcast_rgb_property) {
        *val = static_cast<u64>(static_cast<s64>(s->broadcast_rgb));
        return 0;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC, "Unknown property [PROP:%d:%s]\n",
                     static_cast<int>(property->base.id), property->name);
    return -EINVAL;
}

int intel_digital_connector_set_property(drm_kms_connector* connector, drm_kms_connector_state* state,
                                         drm_kms_property* property, u64 val)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    digital_connector_state* s = to_digital_connector_state(state);
    if (property == dev->display_core.force_audio_property) {
        // Stores the value without a range check of its own; only the low 32 bits are kept, read
        // as signed.
        s->force_audio = static_cast<intel_force_audio>(static_cast<s32>(val));
        return 0;
    }
    if (property == dev->display_core.broadcast_rgb_property) {
        s->broadcast_rgb = static_cast<intel_broadcast_rgb>(static_cast<s32>(val));
        return 0;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC, "Unknown property [PROP:%d:%s]\n",
                     static_cast<int>(property->base.id), property->name);
    return -EINVAL;
}

// Does not reject anything: a relevant change only sets the mode-changed flag on the new CRTC
// state, which then counts as needing a modeset.
int intel_digital_connector_check_state(drm_kms_connector* connector, drm_kms_atomic_state* state)
{
    drm_kms_connector_state* new_state = drm_atomic_get_new_connector_state(state, connector);
    drm_kms_connector_state* old_state = drm_atomic_get_old_connector_state(state, connector);
    // A connector that is not in the update or ends up without a CRTC has no pipe to recompute.
    if (!new_state || !old_state || !new_state->crtc)
        return 0;
    drm_kms_crtc_state* crtc_new = drm_atomic_get_new_crtc_state(state, new_state->crtc);
    if (!crtc_new)
        return 0;

    const digital_connector_state* o = to_digital_connector_state(old_state);
    const digital_connector_state* n = to_digital_connector_state(new_state);
    // The outputs compute the pipe configuration from these, so a change
    // needs the whole pipe recomputed.
    if (n->force_audio != o->force_audio || n->broadcast_rgb != o->broadcast_rgb ||
        new_state->colorspace != old_state->colorspace ||
        new_state->aspect_ratio_value != old_state->aspect_ratio_value ||
        new_state->content_type_value != old_state->content_type_value ||
        new_state->scaling_mode != old_state->scaling_mode ||
        !drm_connector_hdr_metadata_equal(old_state, new_state))
        crtc_new->changed |= DRM_CRTC_MODE_CHANGED;
    return 0;
}

digital_connector_state* intel_atomic_connector_state_get(display_atomic_state* state,
                                                          drm_kms_connector* connector)
{
    drm_kms_connector_state* s = drm_atomic_fetch_connector_state(&state->base, connector);
    if (IS_ERR(s))
        return ERR_PTR<digital_connector_state>(PTR_ERR(s));
    return to_digital_connector_state(s);
}

// The connector must be part of the update, since both of its states are used without a null test.
bool intel_connector_requires_modeset(display_atomic_state* state, drm_kms_connector* connector)
{
    drm_kms_connector_state* old_state = drm_atomic_get_old_connector_state(&state->base, connector);
    drm_kms_connector_state* new_state = drm_atomic_get_new_connector_state(&state->base, connector);
    // Covers switching on and off as well as moving to another CRTC, as one of the two pointers is
    // null in the first two cases.
    if (old_state->crtc != new_state->crtc)
        return true;
    // Here both pointers are equal, so a null means the connector was off and stays off.
    if (!new_state->crtc)
        return false;
    drm_kms_crtc_state* crtc_new = drm_atomic_get_new_crtc_state(&state->base, new_state->crtc);
    return crtc_new && drm_crtc_state_needs_modeset(crtc_new);
}

bool intel_atomic_any_modeset(const display_atomic_state* state)
{
    int count = state->base.dev->mode_config.num_crtc;
    for (int i = 0; i < count; i++) {
        // CRTCs that the update does not touch have no new state and are skipped.
        const drm_kms_crtc_state* s = state->base.crtcs[i].new_state;
        if (s && drm_crtc_state_needs_modeset(s))
            return true;
    }
    return false;
}

void intel_plane_destroy_common(drm_kms_plane* plane)
{
    drm_plane_teardown(plane);
    // The plane is embedded in the driver's structure, so the memory can be freed only after the
    // teardown.
    kfree(to_intel_plane(plane));
}

// Translates a CRTC object id from user space into the number of its pipe. The argument is written
// only on success; an unknown id gives -ENOENT.
int intel_get_pipe_from_crtc_id_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<vyra_get_pipe_from_crtc_id_arg*>(data);
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj)
        return -ENOENT;
    arg->pipe = static_cast<u32>(to_intel_crtc(container_of(obj, &drm_kms_crtc::base))->pipe);
    return 0;
}

// Versions below 9 are not limited here, and versions 9 and 10 ignore joiner_shift. From version
// 11 the width limit doubles with each step, so a shift of 1 allows 5120 * 2 = 10240 pixels, while
// the height stays at 4320.
drm_mode_status intel_mode_check_plane_size_limit(const vyra_device* dev, const drm_kms_mode* mode,
                                                  int joiner_shift)
{
    constexpr int plane_max_w = 5120;
    constexpr int plane_max_h = 4096;
    constexpr int plane_max_h_11 = 4320;
    if (DISPLAY_VER(dev) < 9)
        return MODE_OK;
    int max_w = plane_max_w;
    int max_h = plane_max_h;
    if (DISPLAY_VER(dev) >= 11) {
        max_w = plane_max_w << joiner_shift;
        max_h = plane_max_h_11;
    }
    // Width is tested first, so a mode too large both ways is reported as MODE_H_ILLEGAL.
    if (mode->hdisplay > max_w)
        return MODE_H_ILLEGAL;
    if (mode->vdisplay > max_h)
        return MODE_V_ILLEGAL;
    return MODE_OK;
}

}  // namespace vmod
