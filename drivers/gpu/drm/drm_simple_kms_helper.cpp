// Simple display pipes and shadow planes.
#include <drm/drm_simple_kms_helper.h>

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem_framebuffer_helper.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Builds a display pipe from a plane, a CRTC and an encoder embedded in one drm_kms_simple_pipe,
// and offers plane states that carry kernel mappings of their framebuffer. DRM calls arrive
// through the ops tables; the glue finds the pipe with container_of and hands over to the driver's
// hook in pipe->funcs, or falls back to a default when the hook is absent. drm_simple_pipe_setup
// comes first, since it stores funcs and installs the tables. Shadow plane states go through reset
// or duplicate, prepare, cleanup and destroy, and thin adapters offer these steps as pipe hooks.
drm_kms_simple_pipe* simple_pipe_of_crtc(drm_kms_crtc* crtc) { return container_of(crtc, &drm_kms_simple_pipe::crtc); }
drm_kms_simple_pipe* simple_pipe_of_plane(drm_kms_plane* plane)
{
    // Valid only for a plane embedded in a pipe; for another plane the result would point at
    // unrelated memory.
    return container_of(plane, &drm_kms_simple_pipe::plane);
}

// The line is a parameter so that the warning names the caller's place, not this helper.
void simple_warn(drm_dev* dev, int line, const char* what)
{
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "%s %s: %s\n", device_driver_label(dev->dev), device_name(dev->dev),
             what);
}

// The state defaults for a pipe without its own hooks.
void simple_default_crtc_reset(drm_kms_crtc* crtc)
{
    // Teardown reads the old state, so it precedes kfree. The pointer is cleared because the
    // allocation below can fail, and crtc->state must then be null, not dangling.
    if (crtc->state) {
        drm_atomic_helper_crtc_state_teardown(crtc->state);
        kfree(crtc->state);
        crtc->state = nullptr;
    }
    auto* s = static_cast<drm_kms_crtc_state*>(kzalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL));
    if (s)
        drm_atomic_helper_crtc_state_attach(crtc, s);
}

drm_kms_crtc_state* simple_default_crtc_duplicate(drm_kms_crtc* crtc)
{
    if (!crtc->state)
        return nullptr;
    // Unzeroed memory is enough because the copy helper overwrites the whole structure. References
    // it takes for the copy are dropped by the teardown in simple_default_crtc_destroy.
    auto* s = static_cast<drm_kms_crtc_state*>(kmalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL));
    if (s)
        drm_atomic_helper_crtc_state_copy(crtc, s);
    return s;
}

void simple_default_crtc_destroy(drm_kms_crtc_state* state)
{
    drm_atomic_helper_crtc_state_teardown(state);
    kfree(state);
}

void simple_default_plane_reset(drm_kms_plane* plane)
{
    // Same order as for the CRTC: teardown, free, clear, and only then an allocation that may fail
    // and leave the state null.
    if (plane->state) {
        drm_atomic_helper_plane_state_teardown(plane->state);
        kfree(plane->state);
        plane->state = nullptr;
    }
    auto* s = static_cast<drm_kms_plane_state*>(kzalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
    if (s)
        drm_atomic_helper_plane_state_attach(plane, s);
}

drm_kms_plane_state* simple_default_plane_duplicate(drm_kms_plane* plane)
{
    // No state exists when an earlier reset ran out of memory; callers get null, just as for a
    // failed allocation here.
    if (!plane->state)
        return nullptr;
    auto* s = static_cast<drm_kms_plane_state*>(kmalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
    if (s)
        drm_atomic_helper_plane_state_copy(plane, s);
    return s;
}

void simple_default_plane_destroy(drm_kms_plane_state* state)
{
    // Drops what the state refers to, such as its framebuffer, while the memory is still valid.
    drm_atomic_helper_plane_state_teardown(state);
    kfree(state);
}

// CRTC glue.
drm_mode_status simple_crtc_mode_valid(drm_kms_crtc* crtc, const drm_kms_mode* mode)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    // Without a hook the pipe sets no limits of its own on modes.
    return pipe->funcs && pipe->funcs->mode_valid ? pipe->funcs->mode_valid(pipe, mode) : MODE_OK;
}

int simple_crtc_check(drm_kms_crtc* crtc, drm_kms_atomic_state* state)
{
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
    const bool has_primary = crtc_state->plane_mask & drm_plane_mask(crtc->primary);
    // The primary plane goes with the CRTC: on together, off together.
    if (has_primary != static_cast<bool>(crtc_state->enable))
        return -EINVAL;
    // Brings the plane into the update even when only the CRTC changed, so that the two are
    // committed together.
    return drm_atomic_add_crtc_planes(state, crtc);
}

void simple_crtc_enable(drm_kms_crtc* crtc, drm_kms_atomic_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    if (!pipe->funcs || !pipe->funcs->enable)
        return;
    // By the time of enabling, the new states have been swapped in, so plane.state is the new
    // plane state and not the old one.
    pipe->funcs->enable(pipe, drm_atomic_get_new_crtc_state(state, crtc), pipe->plane.state);
}

void simple_crtc_disable(drm_kms_crtc* crtc, drm_kms_atomic_state*)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    if (pipe->funcs && pipe->funcs->disable)
        pipe->funcs->disable(pipe);
}

void simple_crtc_reset(drm_kms_crtc* crtc)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    // The reset, duplicate and destroy hooks belong together. A driver that embeds the state in a
    // larger structure needs all three, as the defaults allocate and copy only the plain
    // drm_kms_crtc_state.
    if (pipe->funcs && pipe->funcs->reset_crtc)
        pipe->funcs->reset_crtc(pipe);
    else
        simple_default_crtc_reset(crtc);
}

drm_kms_crtc_state* simple_crtc_duplicate(drm_kms_crtc* crtc)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    if (pipe->funcs && pipe->funcs->duplicate_crtc_state)
        return pipe->funcs->duplicate_crtc_state(pipe);
    return simple_default_crtc_duplicate(crtc);
}

void simple_crtc_destroy_state(drm_kms_crtc* crtc, drm_kms_crtc_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    // Must match the way the state was allocated in the reset or duplicate hook, because the
    // default frees the state pointer itself.
    if (pipe->funcs && pipe->funcs->destroy_crtc_state)
        pipe->funcs->destroy_crtc_state(pipe, state);
    else
        simple_default_crtc_destroy(state);
}

int simple_crtc_vblank_on(drm_kms_crtc* crtc)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    // A missing hook counts as success, so the caller goes on as if the interrupt had been
    // switched on.
    return pipe->funcs && pipe->funcs->enable_vblank ? pipe->funcs->enable_vblank(pipe) : 0;
}

void simple_crtc_vblank_off(drm_kms_crtc* crtc)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_crtc(crtc);
    if (pipe->funcs && pipe->funcs->disable_vblank)
        pipe->funcs->disable_vblank(pipe);
}

// Plane glue.
int simple_plane_check(drm_kms_plane* plane, drm_kms_atomic_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    drm_kms_plane_state* plane_state = drm_atomic_get_new_plane_state(state, plane);
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, &pipe->crtc);
    if (!crtc_state) {
        // The plane is off and its CRTC not in the update.
        plane_state->visible = 0;
        // A framebuffer without a CRTC to show it is refused; a plane with neither is simply off.
        return plane_state->fb ? -EINVAL : 0;
    }
    // This is 1.0 in 16.16 fixed point. Passing it as both minimum and maximum rules out scaling.
    // The false argument requires the plane to cover the whole CRTC, and the true one allows an
    // update while the CRTC is off.
    constexpr int no_scaling = 0x10000;
    int ret = drm_atomic_helper_clip_plane_state(plane_state, crtc_state, no_scaling, no_scaling, false, true);
    // An invisible plane returns 0 here, so the driver's check hook runs only for visible planes
    // that passed the clipping.
    if (ret || !plane_state->visible)
        return ret;
    if (!pipe->funcs || !pipe->funcs->check)
        return 0;
    return pipe->funcs->check(pipe, plane_state, crtc_state);
}

void simple_plane_update(drm_kms_plane* plane, drm_kms_atomic_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    // The hook gets the old state, for example to work out what changed; the new one is in
    // pipe->plane.state.
    if (pipe->funcs && pipe->funcs->update)
        pipe->funcs->update(pipe, drm_atomic_get_old_plane_state(state, plane));
}

int simple_plane_prepare_fb(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    // The driver's hook replaces the default completely, including the fence step at the end, so a
    // hook that needs the fence must set it up itself.
    if (pipe->funcs && pipe->funcs->prepare_fb)
        return pipe->funcs->prepare_fb(pipe, state);
    // Static, so shared by all pipes: each warning is given for the first pipe that meets its
    // condition and not repeated for others.
    static bool warned_no_gem, warned_cleanup;
    if (!drm_core_check_feature(plane->dev, DRIVER_GEM)) {
        if (!warned_no_gem) {
            warned_no_gem = true;
            simple_warn(plane->dev, __LINE__, "drm_WARN_ON_ONCE(!drm_core_check_feature(dev, DRIVER_GEM))");
        }
        return 0;
    }
    // A cleanup hook without a prepare hook has nothing of the driver's to undo. This only warns,
    // and the default preparation still runs.
    if (pipe->funcs && pipe->funcs->cleanup_fb && !warned_cleanup) {
        warned_cleanup = true;
        simple_warn(plane->dev, __LINE__, "drm_WARN_ON_ONCE(pipe->funcs && pipe->funcs->cleanup_fb)");
    }
    return drm_plane_prepare_fb_fence(plane, state);
}

void simple_plane_cleanup_fb(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    // Nothing happens without a hook, since the default preparation only deals with the fence and
    // makes no mapping.
    if (pipe->funcs && pipe->funcs->cleanup_fb)
        pipe->funcs->cleanup_fb(pipe, state);
}

// The format is ignored: linear layout is accepted for each format, and tiled or compressed
// layouts are refused.
bool simple_plane_format_mod(drm_kms_plane*, u32, u64 modifier) { return modifier == DRM_FORMAT_MOD_LINEAR; }

void simple_plane_reset(drm_kms_plane* plane)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    // As with the CRTC, the three plane state hooks must agree on the structure they allocate. The
    // shadow plane functions below form such a set.
    if (pipe->funcs && pipe->funcs->reset_plane)
        pipe->funcs->reset_plane(pipe);
    else
        simple_default_plane_reset(plane);
}

drm_kms_plane_state* simple_plane_duplicate(drm_kms_plane* plane)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    if (pipe->funcs && pipe->funcs->duplicate_plane_state)
        return pipe->funcs->duplicate_plane_state(pipe);
    return simple_default_plane_duplicate(plane);
}

void simple_plane_destroy_state(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    drm_kms_simple_pipe* pipe = simple_pipe_of_plane(plane);
    // A driver state with its own layout must be freed by the driver; the default would pass kfree
    // the embedded state instead of the start of the allocation.
    if (pipe->funcs && pipe->funcs->destroy_plane_state)
        pipe->funcs->destroy_plane_state(pipe, state);
    else
        simple_default_plane_destroy(state);
}

// The destroy hooks tear down but free nothing, because the objects are embedded in memory that
// belongs to whoever created the pipe or encoder.
void simple_plane_destroy(drm_kms_plane* plane) { drm_plane_teardown(plane); }
void simple_crtc_destroy(drm_kms_crtc* crtc) { drm_crtc_teardown(crtc); }
void simple_encoder_destroy(drm_kms_encoder* encoder) { drm_encoder_teardown(encoder); }

const drm_kms_crtc_helper_ops simple_crtc_helpers = [] {
    // Value initialization leaves the entries not set below null, which marks those callbacks as
    // absent.
    drm_kms_crtc_helper_ops f{};
    f.mode_valid = simple_crtc_mode_valid;
    f.atomic_check = simple_crtc_check;
    f.atomic_enable = simple_crtc_enable;
    f.atomic_disable = simple_crtc_disable;
    return f;
}();

const drm_kms_crtc_funcs simple_crtc_funcs = [] {
    drm_kms_crtc_funcs f{};
    f.reset = simple_crtc_reset;
    f.destroy = simple_crtc_destroy;
    // The legacy entries turn old-style calls into atomic updates, so these go through the same
    // checks as atomic ones.
    f.set_config = drm_atomic_helper_legacy_set_config;
    f.page_flip = drm_atomic_helper_legacy_page_flip;
    f.atomic_duplicate_state = simple_crtc_duplicate;
    f.atomic_destroy_state = simple_crtc_destroy_state;
    f.vblank_irq_on = simple_crtc_vblank_on;
    f.vblank_irq_off = simple_crtc_vblank_off;
    return f;
}();

const drm_kms_plane_helper_ops simple_plane_helpers = [] {
    drm_kms_plane_helper_ops f{};
    f.prepare_fb = simple_plane_prepare_fb;
    f.cleanup_fb = simple_plane_cleanup_fb;
    f.atomic_check = simple_plane_check;
    f.atomic_update = simple_plane_update;
    return f;
}();

const drm_kms_plane_funcs simple_plane_funcs = [] {
    drm_kms_plane_funcs f{};
    // As for the CRTC, legacy plane calls are carried out as atomic updates and reach
    // simple_plane_check.
    f.update_plane = drm_atomic_helper_legacy_update_plane;
    f.disable_plane = drm_atomic_helper_legacy_disable_plane;
    f.destroy = simple_plane_destroy;
    f.reset = simple_plane_reset;
    f.atomic_duplicate_state = simple_plane_duplicate;
    f.atomic_destroy_state = simple_plane_destroy_state;
    f.format_mod_supported = simple_plane_format_mod;
    return f;
}();

const drm_kms_encoder_funcs simple_encoder_funcs = [] {
    drm_kms_encoder_funcs f{};
    f.destroy = simple_encoder_destroy;
    return f;
}();

// Has no destroy hook on purpose of use: a managed encoder is torn down when the device's managed
// resources are released, and a hook would do it a second time.
const drm_kms_encoder_funcs simple_encoder_managed_funcs{};

}  // namespace

int drm_simple_encoder_setup(drm_dev* dev, drm_kms_encoder* encoder, int encoder_type)
{
    // The caller keeps ownership of the encoder's memory, which must outlive its registration with
    // the device.
    return drm_encoder_setup(dev, encoder, &simple_encoder_funcs, encoder_type, nullptr);
}

void* drm_simple_encoder_alloc_managed(drm_dev* dev, usize size, usize offset, int encoder_type)
{
    // size is that of the caller's whole structure and offset is where the encoder sits in it, so
    // one allocation holds both.
    return drmm_encoder_new(dev, size, offset, &simple_encoder_managed_funcs, encoder_type, nullptr);
}

int drm_simple_pipe_attach_bridge_chain(drm_kms_simple_pipe* pipe, drm_kms_bridge* bridge)
{
    // The null previous bridge puts this one directly after the encoder. Flags of 0 leave creating
    // the connector to the bridge chain, which suits a pipe set up with a null connector.
    return drm_bridge_attach_to_encoder(&pipe->encoder, bridge, nullptr, 0);
}

int drm_simple_pipe_setup(drm_dev* dev, drm_kms_simple_pipe* pipe, const drm_kms_simple_pipe_funcs* funcs,
                          const u32* formats, u32 format_count, const u64* modifiers, drm_kms_connector* connector)
{
    pipe->connector = connector;
    pipe->funcs = funcs;

    pipe->plane.helper_private = &simple_plane_helpers;
    // The plane comes first because the CRTC setup takes it as its primary plane. Its CRTC mask is
    // 0 for now, as the CRTC has no index yet.
    int ret = drm_plane_setup_universal(dev, &pipe->plane, 0, &simple_plane_funcs, formats, format_count, modifiers,
                                        DRM_PLANE_TYPE_PRIMARY, nullptr);
    if (ret)
        return ret;
    pipe->crtc.helper_private = &simple_crtc_helpers;
    ret = drm_crtc_setup_with_planes(dev, &pipe->crtc, &pipe->plane, nullptr, &simple_crtc_funcs, nullptr);
    if (ret)
        return ret;
    // Needs the index given by the CRTC setup above: index 1, for example, gives mask 2. Computed
    // earlier, it could name the wrong CRTC.
    pipe->encoder.possible_crtcs = drm_crtc_mask(&pipe->crtc);
    ret = drm_simple_encoder_setup(dev, &pipe->encoder, DRM_MODE_ENCODER_NONE);
    // A null connector is allowed and ends the setup successfully, for pipes whose output is
    // attached later as a bridge.
    if (ret || !connector)
        return ret;
    // A connector already tied to an encoder is refused. The plane, CRTC and encoder are set up by
    // then.
    if (connector->encoder) {
        simple_warn(dev, __LINE__, "drm_WARN_ON(connector->encoder)");
        return -EINVAL;
    }
    return drm_connector_add_possible_encoder(connector, &pipe->encoder);
}

// ---------------------------------------------------------------------------
// Shadow planes.

void drm_gem_shadow_plane_destroy(drm_kms_plane*, drm_kms_plane_state* state)
{
    drm_atomic_helper_plane_state_teardown(state);
    // Frees the enclosing shadow state, which is what was allocated. It must therefore only be
    // given states made by the shadow reset or duplicate functions.
    kfree(to_drm_shadow_plane_state(state));
}

void drm_gem_shadow_plane_reset(drm_kms_plane* plane)
{
    // Destroying goes through the shadow version, so the old state must be a shadow state as well.
    // If the allocation below fails, the plane is left with a null state.
    if (plane->state) {
        drm_gem_shadow_plane_destroy(plane, plane->state);
        plane->state = nullptr;
    }
    auto* shadow = static_cast<drm_shadow_plane_state*>(kzalloc(sizeof(drm_shadow_plane_state), ALLOC_KERNEL));
    if (shadow)
        drm_atomic_helper_plane_state_attach(plane, &shadow->base);
}

drm_kms_plane_state* drm_gem_shadow_plane_duplicate(drm_kms_plane* plane)
{
    if (!plane->state)
        return nullptr;
    // Zeroed, unlike the plain duplicate, because the copy fills only base; map and data then
    // start empty instead of holding garbage.
    auto* shadow = static_cast<drm_shadow_plane_state*>(kzalloc(sizeof(drm_shadow_plane_state), ALLOC_KERNEL));
    if (!shadow)
        return nullptr;
    // The mappings belong to the state they were made for.
    drm_atomic_helper_plane_state_copy(plane, &shadow->base);
    return &shadow->base;
}

int drm_gem_shadow_fb_prepare(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    // A plane being switched off has nothing to map. The cleanup makes the same test, so the two
    // stay paired.
    if (!state->fb)
        return 0;
    // The fence step runs before mapping, so its failure leaves no mapping to undo.
    int ret = drm_plane_prepare_fb_fence(plane, state);
    if (ret)
        return ret;
    drm_shadow_plane_state* shadow = to_drm_shadow_plane_state(state);
    // The mappings are stored in the new state itself, where the driver's update can read the
    // pixels and the cleanup finds them again.
    return drm_gem_fb_map_all(state->fb, shadow->map, shadow->data);
}

void drm_gem_shadow_fb_cleanup(drm_kms_plane*, drm_kms_plane_state* state)
{
    if (!state->fb)
        return;
    // Must get the same state that was prepared, since the mappings to release are recorded only
    // there.
    drm_gem_fb_unmap_all(state->fb, to_drm_shadow_plane_state(state)->map);
}

// These adapters trade the pipe for its embedded plane so the shadow functions fit
// drm_kms_simple_pipe_funcs. Use them as a set: prepare and cleanup treat the state as a shadow
// state, which only the matching reset and duplicate create.
void drm_gem_simple_shadow_plane_reset(drm_kms_simple_pipe* pipe) { drm_gem_shadow_plane_reset(&pipe->plane); }
drm_kms_plane_state* drm_gem_simple_shadow_plane_duplicate(drm_kms_simple_pipe* pipe)
{
    return drm_gem_shadow_plane_duplicate(&pipe->plane);
}
void drm_gem_simple_shadow_plane_destroy(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state)
{
    // Passes the state on for freeing; the caller must not use it afterwards.
    drm_gem_shadow_plane_destroy(&pipe->plane, state);
}
int drm_gem_simple_shadow_fb_prepare(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state)
{
    // As a prepare hook this bypasses the default in simple_plane_prepare_fb, but the fence is
    // still handled inside the shadow version.
    return drm_gem_shadow_fb_prepare(&pipe->plane, state);
}
void drm_gem_simple_shadow_fb_cleanup(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state)
{
    drm_gem_shadow_fb_cleanup(&pipe->plane, state);
}

}  // namespace vmod
