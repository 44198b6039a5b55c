// Helpers for non-atomic drivers: legacy mode setting through the helper
// tables, output power states, and a default primary plane.
#include <drm/drm_crtc_helper.h>

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The order and length matter to drm_crtc_setup_with_default_primary, which passes the count as a
// literal 2. Adding or removing a format means changing that argument too.
constexpr u32 legacy_primary_formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888};

void legacy_warn(drm_dev* dev, int line, const char* what)
{
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "%s %s: %s\n", device_driver_label(dev->dev), device_name(dev->dev),
             what);
}

// These paths are for drivers without atomic updates.
void legacy_warn_atomic(drm_dev* dev, int line)
{
    // Only warns; the caller carries on. The line number comes from the caller, so the message
    // points at the entry point that was misused and not at this helper.
    if (drm_drv_uses_atomic_modeset(dev))
        legacy_warn(dev, line, "drm_WARN_ON(drm_drv_uses_atomic_modeset(dev))");
}

auto legacy_encoders(drm_dev* dev) { return drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head); }
auto legacy_crtcs(drm_dev* dev) { return drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head); }
auto legacy_connectors(drm_dev* dev)
{
    return drm_list_entries(&dev->mode_config.connector_list, &drm_kms_connector::head);
}

// An encoder counts as used when some connector points at it, whatever its own crtc field says. An
// encoder that has lost its CRTC but is still named by a connector is therefore in use here.
bool legacy_encoder_in_use(drm_kms_encoder* encoder)
{
    for (drm_kms_connector* c : legacy_connectors(encoder->dev))
        if (c->encoder == encoder)
            return true;
    return false;
}

// Needs both links of the chain: an encoder pointing at the CRTC, and a connector pointing at that
// encoder. A stale e->crtc with no connector behind it does not keep the CRTC enabled.
bool legacy_crtc_in_use(drm_kms_crtc* crtc)
{
    for (drm_kms_encoder* e : legacy_encoders(crtc->dev))
        if (e->crtc == crtc && legacy_encoder_in_use(e))
            return true;
    return false;
}

// Prefers the disable hook and falls back to dpms OFF, so at most one of the two runs. Encoders
// without helper functions are left alone.
void legacy_encoder_disable(drm_kms_encoder* encoder)
{
    const drm_kms_encoder_helper_ops* h = encoder->helper_private;
    if (!h)
        return;
    if (h->disable)
        h->disable(encoder);
    else if (h->dpms)
        h->dpms(encoder, DRM_MODE_DPMS_OFF);
}

// The lowest (most awake) power state of the connectors on the encoder or
// the CRTC.
int legacy_encoder_dpms(drm_kms_encoder* encoder)
{
    // DPMS values run from ON (0) to OFF (3), so the minimum is the most awake state. Starting at
    // OFF makes an encoder with no connectors report OFF; connectors at 3 and 1 give 1.
    int dpms = DRM_MODE_DPMS_OFF;
    for (drm_kms_connector* c : legacy_connectors(encoder->dev))
        if (c->encoder == encoder && c->dpms < dpms)
            dpms = c->dpms;
    return dpms;
}

int legacy_crtc_dpms(drm_kms_crtc* crtc)
{
    int dpms = DRM_MODE_DPMS_OFF;
    // Follows connector to encoder to CRTC, so connectors on different encoders of the same CRTC
    // are all taken into account.
    for (drm_kms_connector* c : legacy_connectors(crtc->dev))
        if (c->encoder && c->encoder->crtc == crtc && c->dpms < dpms)
            dpms = c->dpms;
    return dpms;
}

// Brings hardware and bookkeeping in line with the current connector routing. Encoders are shut
// down before the CRTCs, and the caller must already hold the modeset locks, as nothing here takes
// them.
void legacy_disable_unused_locked(drm_dev* dev)
{
    for (drm_kms_encoder* e : legacy_encoders(dev)) {
        if (legacy_encoder_in_use(e))
            continue;
        legacy_encoder_disable(e);
        // Dropping the link keeps later walks that compare e->crtc with a CRTC from calling hooks
        // on this idle encoder.
        e->crtc = nullptr;
    }
    for (drm_kms_crtc* crtc : legacy_crtcs(dev)) {
        // The enabled flag is recomputed from the routing for each CRTC, so clearing
        // connector->encoder beforehand is enough to have a CRTC switched off here.
        crtc->enabled = legacy_crtc_in_use(crtc);
        if (crtc->enabled)
            continue;
        const drm_kms_crtc_helper_ops* h = crtc->helper_private;
        if (h && h->disable)
            h->disable(crtc);
        else if (h && h->dpms)
            h->dpms(crtc, DRM_MODE_DPMS_OFF);
        // With no framebuffer recorded, the next drm_crtc_legacy_set_config on this CRTC finds
        // saved_fb null and does a full mode set instead of a mere base update.
        if (crtc->primary)
            crtc->primary->fb = nullptr;
    }
}

// The connectors whose encoder drives the CRTC, in a new array (*count of
// them); -ENOMEM.
int drm_crtc_collect_connectors(drm_kms_crtc* crtc, drm_kms_connector*** out, int* count)
{
    drm_dev* dev = crtc->dev;
    // The list is walked twice, once to count and once to fill, so the routing must not change in
    // between. A missing lock is only warned about.
    if (!mutex_is_locked(&dev->mode_config.mutex))
        legacy_warn(dev, __LINE__, "drm_WARN_ON(!mutex_is_locked(&dev->mode_config.mutex))");
    int n = 0;
    for (drm_kms_connector* c : legacy_connectors(dev))
        if (c->encoder && c->encoder->crtc == crtc)
            n++;
    // Asks for at least one slot, so a CRTC without connectors still gets a real array with a
    // count of 0. The caller frees the array; no references are taken on the connectors in it.
    auto* array = static_cast<drm_kms_connector**>(kzalloc(sizeof(drm_kms_connector*) * (n ? n : 1), ALLOC_KERNEL));
    if (!array)
        return -ENOMEM;
    int i = 0;
    // The i < n test keeps the second pass inside the array sized by the first.
    for (drm_kms_connector* c : legacy_connectors(dev))
        if (c->encoder && c->encoder->crtc == crtc && i < n)
            array[i++] = c;
    *out = array;
    *count = n;
    return 0;
}

void legacy_set_primary_fb(drm_kms_crtc* crtc, drm_kms_framebuffer* fb)
{
    if (crtc->primary)
        crtc->primary->fb = fb;
}

bool legacy_requested(const drm_kms_mode_set* set, const drm_kms_connector* c)
{
    for (usize i = 0; i < set->num_connectors; i++)
        if (set->connectors[i] == c)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The default primary plane.

const drm_kms_plane_funcs drm_primary_plane_legacy_funcs = [] {
    // Callbacks not assigned below stay null.
    drm_kms_plane_funcs f{};
    f.update_plane = drm_primary_plane_legacy_update;
    f.disable_plane = drm_primary_plane_disable_refuse;
    f.destroy = drm_primary_plane_destroy;
    return f;
}();

// Turns a plane update into a legacy set_config call. The plane must cover the CRTC unscaled; the
// mode and connectors are passed as they already are, so only framebuffer and panning position are
// meant to change.
int drm_primary_plane_legacy_update(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int crtc_x,
                                    int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                                    drm_kms_acquire_ctx* ctx)
{
    // Temporary plane and CRTC states on the stack, filled only so that the atomic clipping helper
    // can check the request. Neither is stored in the plane or the CRTC.
    drm_kms_plane_state plane_state{};
    plane_state.plane = plane;
    plane_state.crtc = crtc;
    plane_state.fb = fb;
    plane_state.crtc_x = crtc_x;
    plane_state.crtc_y = crtc_y;
    plane_state.crtc_w = crtc_w;
    plane_state.crtc_h = crtc_h;
    plane_state.src_x = src_x;
    plane_state.src_y = src_y;
    plane_state.src_w = src_w;
    plane_state.src_h = src_h;
    plane_state.rotation = DRM_MODE_ROTATE_0;
    drm_kms_crtc_state crtc_state{};
    crtc_state.crtc = crtc;
    crtc_state.enable = crtc->enabled;
    crtc_state.mode = crtc->mode;

    // Scale factors are 16.16 fixed point, so 0x10000 is 1.0. Passing it as both minimum and
    // maximum rejects any scaling; the two false arguments refuse a plane that does not fill the
    // CRTC and an update on a disabled CRTC.
    constexpr int no_scaling = 0x10000;
    int ret = drm_atomic_helper_clip_plane_state(&plane_state, &crtc_state, no_scaling, no_scaling, false, false);
    if (ret)
        return ret;
    // A plane clipped away entirely is a request to disable. With the function table above that
    // goes to drm_primary_plane_disable_refuse, so the caller gets -EINVAL.
    if (!plane_state.visible)
        return plane->funcs->disable_plane(plane, ctx);

    drm_kms_connector** connectors = nullptr;
    int count = 0;
    ret = drm_crtc_collect_connectors(crtc, &connectors, &count);
    if (ret)
        return ret;
    drm_kms_mode_set set{};
    set.crtc = crtc;
    set.fb = fb;
    // Points at the CRTC's own mode, so drm_mode_identical in drm_crtc_legacy_set_config compares
    // it with itself and sees no mode change.
    set.mode = &crtc->mode;
    // Source coordinates are 16.16 fixed point and set_config takes whole pixels: 0x640000 >> 16
    // is 100. Any fraction is dropped.
    set.x = src_x >> 16;
    set.y = src_y >> 16;
    set.connectors = connectors;
    set.num_connectors = static_cast<usize>(count);
    ret = crtc->funcs->set_config(&set, ctx);
    // The array belongs to this function and is needed only during the call, so it is freed on
    // success and on failure alike.
    kfree(connectors);
    return ret;
}

// The legacy primary plane cannot be turned off separately from its CRTC, so each such request is
// refused.
int drm_primary_plane_disable_refuse(drm_kms_plane*, drm_kms_acquire_ctx*) { return -EINVAL; }

// Frees the plane itself, so it suits only planes that were allocated on their own with kzalloc,
// as drm_crtc_setup_with_default_primary does.
void drm_primary_plane_destroy(drm_kms_plane* plane)
{
    drm_plane_teardown(plane);
    kfree(plane);
}

int drm_crtc_setup_with_default_primary(drm_dev* dev, drm_kms_crtc* crtc, const drm_kms_crtc_funcs* funcs)
{
    auto* primary = static_cast<drm_kms_plane*>(kzalloc(sizeof(drm_kms_plane), ALLOC_KERNEL));
    // Failing to create the plane is not returned as an error here. CRTC setup goes ahead with a
    // null primary, which is why other code in this file tests crtc->primary before touching its
    // fb.
    if (!primary) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to allocate primary plane\n");
    } else {
        int ret = drm_plane_setup_universal(dev, primary, 0, &drm_primary_plane_legacy_funcs, legacy_primary_formats,
                                            2, nullptr, DRM_PLANE_TYPE_PRIMARY, nullptr);
        if (ret) {
            kfree(primary);
            primary = nullptr;
        } else {
            // The formats are a generic list, not the hardware's own.
            primary->format_default = true;
        }
    }
    return drm_crtc_setup_with_planes(dev, crtc, primary, nullptr, funcs, nullptr);
}

// ---------------------------------------------------------------------------
// Mode setting.

bool drm_crtc_legacy_set_mode(drm_kms_crtc* crtc, drm_kms_mode* mode, int x, int y, drm_kms_framebuffer* old_fb)
{
    drm_dev* dev = crtc->dev;
    legacy_warn_atomic(dev, __LINE__);
    drm_modeset_assert_all_locked(dev);

    const bool saved_enabled = crtc->enabled;
    // With no connector routed to the CRTC there is nothing to program: it is marked disabled and
    // the call counts as a success. No hook runs in that case.
    crtc->enabled = legacy_crtc_in_use(crtc);
    if (!crtc->enabled)
        return true;

    // The fixup hooks may alter this copy to what the hardware can do, while mode keeps what was
    // asked for. The two end up in crtc->hwmode and crtc->mode.
    drm_kms_mode* adjusted = drm_mode_duplicate(dev, mode);
    if (!adjusted) {
        crtc->enabled = saved_enabled;
        return false;
    }
    // Saved by value because the fields are overwritten before any hook can refuse. The mode
    // argument may itself be &crtc->mode, as in drm_helper_restore_modes; the assignment below
    // then changes nothing.
    const drm_kms_mode saved_mode = crtc->mode;
    const drm_kms_mode saved_hwmode = crtc->hwmode;
    const int saved_x = crtc->x, saved_y = crtc->y;
    crtc->mode = *mode;
    crtc->x = x;
    crtc->y = y;

    const drm_kms_crtc_helper_ops* ch = crtc->helper_private;
    bool ok = true;
    // All fixups run before the first prepare, so a mode refused by an encoder or by the CRTC
    // leaves the prepare, mode_set and commit hooks uncalled.
    for (drm_kms_encoder* e : legacy_encoders(dev)) {
        if (e->crtc != crtc || !e->helper_private || !e->helper_private->mode_fixup)
            continue;
        if (!e->helper_private->mode_fixup(e, mode, adjusted)) {
            drm_debug_print(DRM_DBG_CAT_KMS, "Encoder fixup failed\n");
            ok = false;
            break;
        }
    }
    if (ok && ch->mode_fixup && !ch->mode_fixup(crtc, mode, adjusted)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "CRTC fixup failed\n");
        ok = false;
    }
    if (ok) {
        drm_debug_print(DRM_DBG_CAT_KMS, "[CRTC:%d:%s]\n", crtc->base.id, crtc->name);
        // Stored before the prepare and mode_set hooks run, so they can already read the adjusted
        // timings from the CRTC.
        crtc->hwmode = *adjusted;

        // Encoders of this CRTC get ready; encoders without one go off.
        for (drm_kms_encoder* e : legacy_encoders(dev))
            if (e->crtc == crtc && e->helper_private && e->helper_private->prepare)
                e->helper_private->prepare(e);
        // Catches encoders that lost their CRTC in a new routing but are still named by a
        // connector. legacy_disable_unused_locked would count those as in use and skip them.
        for (drm_kms_encoder* e : legacy_encoders(dev))
            if (!e->crtc)
                legacy_encoder_disable(e);
        if (ch->prepare)
            ch->prepare(crtc);
        // A nonzero result stops the sequence: no encoder mode_set and no commit follows, though
        // the prepare hooks have already run.
        if (ch->mode_set && ch->mode_set(crtc, mode, adjusted, x, y, old_fb))
            ok = false;
    }
    if (ok) {
        for (drm_kms_encoder* e : legacy_encoders(dev)) {
            if (e->crtc != crtc)
                continue;
            drm_debug_print(DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] set [MODE:%s]\n", e->base.id, e->name, mode->name);
            if (e->helper_private && e->helper_private->mode_set)
                e->helper_private->mode_set(e, mode, adjusted);
        }
        // The CRTC is committed before its encoders, so the pixel source is running before the
        // outputs are switched on.
        if (ch->commit)
            ch->commit(crtc);
        for (drm_kms_encoder* e : legacy_encoders(dev))
            if (e->crtc == crtc && e->helper_private && e->helper_private->commit)
                e->helper_private->commit(e);
        // Vblank timing is based on the adjusted mode, which is what the hardware scans out, not
        // on the requested one.
        drm_crtc_vblank_set_timing(crtc, &crtc->hwmode);
    }
    drm_mode_free(dev, adjusted);
    // Restores only the software fields; no hook is called to undo hardware changes.
    // drm_crtc_legacy_set_config does that by running this function again with the saved mode.
    if (!ok) {
        crtc->enabled = saved_enabled;
        crtc->mode = saved_mode;
        crtc->hwmode = saved_hwmode;
        crtc->x = saved_x;
        crtc->y = saved_y;
    }
    return ok;
}

// Applies a complete CRTC configuration: it works out whether a full mode set or just a base
// update is needed, reroutes connectors and encoders, programs the result, and on error restores
// the saved routing. The acquire context is not used.
int drm_crtc_legacy_set_config(drm_kms_mode_set* set, drm_kms_acquire_ctx*)
{
    drm_kms_crtc* crtc = set->crtc;
    drm_dev* dev = crtc->dev;
    const drm_kms_crtc_helper_ops* ch = crtc->helper_private;

    // No mode means no framebuffer, so both kinds of request take the disable branch below.
    if (!set->mode)
        set->fb = nullptr;
    if (set->fb) {
        drm_debug_print(DRM_DBG_CAT_KMS, "[CRTC:%d:%s] [FB:%d] #connectors=%d (x y) (%i %i)\n", crtc->base.id,
                        crtc->name, set->fb->base.id, static_cast<int>(set->num_connectors), static_cast<int>(set->x),
                        static_cast<int>(set->y));
    } else {
        drm_debug_print(DRM_DBG_CAT_KMS, "[CRTC:%d:%s] [NOFB]\n", crtc->base.id, crtc->name);
        // Unrouting the connectors is what turns the CRTC off, since legacy_disable_unused_locked
        // judges use by connector->encoder. The reference dropped for each one pairs with the one
        // taken when it was routed.
        for (drm_kms_connector* c : legacy_connectors(dev)) {
            if (c->encoder && c->encoder->crtc == crtc) {
                c->encoder = nullptr;
                drm_mode_object_unref(&c->base);
            }
        }
        legacy_disable_unused_locked(dev);
        return 0;
    }

    // What to go back to.
    const usize encoder_count = static_cast<usize>(dev->mode_config.num_encoder);
    const usize connector_count = static_cast<usize>(dev->mode_config.num_connector);
    // One pointer per encoder and per connector, in list order. The restore step walks the same
    // lists and matches by position, so the lists must not change during the call. The extra slot
    // keeps the size above zero.
    auto* saved_crtcs = static_cast<drm_kms_crtc**>(kzalloc(sizeof(drm_kms_crtc*) * (encoder_count + 1), ALLOC_KERNEL));
    auto* saved_encoders =
        static_cast<drm_kms_encoder**>(kzalloc(sizeof(drm_kms_encoder*) * (connector_count + 1), ALLOC_KERNEL));
    // Only one of the two may have failed, so both are passed to kfree, which accepts null.
    // Nothing has been changed at this point.
    if (!saved_crtcs || !saved_encoders) {
        kfree(saved_crtcs);
        kfree(saved_encoders);
        return -ENOMEM;
    }
    usize n = 0;
    for (drm_kms_encoder* e : legacy_encoders(dev))
        if (n < encoder_count)
            saved_crtcs[n++] = e->crtc;
    n = 0;
    for (drm_kms_connector* c : legacy_connectors(dev))
        if (n < connector_count)
            saved_encoders[n++] = c->encoder;
    const drm_kms_mode saved_mode = crtc->mode;
    const int saved_x = crtc->x, saved_y = crtc->y;
    drm_kms_framebuffer* const saved_fb = crtc->primary ? crtc->primary->fb : nullptr;

    bool mode_changed = false, fb_changed = false;
    int ret = 0;

    // Framebuffer, position, mode.
    if (!saved_fb) {
        drm_debug_print(DRM_DBG_CAT_KMS, "crtc has no fb, full mode set\n");
        mode_changed = true;
    } else if (saved_fb != set->fb) {
        // A new framebuffer in the same format needs just a base update, while a different format
        // needs a full mode set.
        if (saved_fb->format != set->fb->format)
            mode_changed = true;
        else
            fb_changed = true;
    }
    // Panning alone, say x from 0 to 100 with the same mode and framebuffer, sets just fb_changed
    // and so avoids a full mode set when mode_set_base exists.
    if (set->x != static_cast<u32>(crtc->x) || set->y != static_cast<u32>(crtc->y))
        fb_changed = true;
    if (!drm_mode_identical(set->mode, &crtc->mode)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "modes are different, full mode set\n");
        drm_mode_log_modeline(&crtc->mode);
        drm_mode_log_modeline(set->mode);
        mode_changed = true;
    }

    // A reference for each requested connector the CRTC gets anew: dropped
    // again on failure.
    for (usize i = 0; i < set->num_connectors; i++)
        if (!set->connectors[i]->encoder)
            drm_mode_object_ref(&set->connectors[i]->base);

    // Encoders for the connectors.
    for (drm_kms_connector* c : legacy_connectors(dev)) {
        // Connectors outside the request keep their encoder. Requested ones get the driver's
        // choice or, without a best_encoder hook, the first possible encoder.
        drm_kms_encoder* new_encoder = c->encoder;
        if (legacy_requested(set, c)) {
            const drm_kms_connector_helper_ops* h = c->helper_private;
            new_encoder = h && h->best_encoder ? h->best_encoder(c) : drm_connector_first_possible_encoder(c);
            if (c->dpms != DRM_MODE_DPMS_ON) {
                drm_debug_print(DRM_DBG_CAT_KMS, "connector dpms not on, full mode switch\n");
                mode_changed = true;
            }
        }
        if (new_encoder != c->encoder) {
            drm_debug_print(DRM_DBG_CAT_KMS, "encoder changed, full mode switch\n");
            mode_changed = true;
            // The encoder being left gives up its CRTC. If another requested connector has picked
            // it, the CRTC pass below assigns it again.
            if (c->encoder)
                c->encoder->crtc = nullptr;
            c->encoder = new_encoder;
        }
    }
    // A requested connector for which no encoder was found fails the whole request; the restore
    // step then undoes the routing changed so far.
    for (usize i = 0; i < set->num_connectors; i++)
        if (!set->connectors[i]->encoder)
            ret = -EINVAL;

    // CRTCs for the encoders.
    if (!ret) {
        for (drm_kms_connector* c : legacy_connectors(dev)) {
            if (!c->encoder)
                continue;
            // Three cases: a requested connector's encoder goes to this CRTC, an unrequested one
            // already on this CRTC is detached, and encoders on other CRTCs stay put. If the CRTC
            // moves from connector A to B on separate encoders, A's encoder ends with null and B's
            // with crtc.
            drm_kms_crtc* new_crtc = c->encoder->crtc;
            if (legacy_requested(set, c))
                new_crtc = crtc;
            else if (c->encoder->crtc == crtc)
                new_crtc = nullptr;
            // possible_crtcs has one bit per CRTC index. An encoder with mask 0x1 cannot be driven
            // by CRTC index 1, whose mask is 0x2, so the request fails with -EINVAL.
            if (new_crtc && !(c->encoder->possible_crtcs & drm_crtc_mask(new_crtc))) {
                ret = -EINVAL;
                break;
            }
            if (new_crtc != c->encoder->crtc) {
                drm_debug_print(DRM_DBG_CAT_KMS, "crtc changed, full mode switch\n");
                mode_changed = true;
                c->encoder->crtc = new_crtc;
            }
            if (new_crtc)
                drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] to [CRTC:%d:%s]\n", c->base.id, c->name,
                                new_crtc->base.id, new_crtc->name);
            else
                drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] to [NOCRTC]\n", c->base.id, c->name);
        }
    }

    // Without a mode_set_base hook a framebuffer or position change needs a full mode set. This
    // also guarantees that the hook exists in the fb_changed branch below.
    if (!ret && fb_changed && !ch->mode_set_base)
        mode_changed = true;

    if (!ret && mode_changed) {
        if (crtc->enabled || legacy_crtc_in_use(crtc)) {
            drm_debug_print(DRM_DBG_CAT_KMS, "attempting to set mode from userspace\n");
            drm_mode_log_modeline(set->mode);
            // The new framebuffer is in place on the primary plane before the hooks run, and the
            // old one is handed over separately as old_fb. On failure the old pointer goes back.
            legacy_set_primary_fb(crtc, set->fb);
            if (!drm_crtc_legacy_set_mode(crtc, set->mode, static_cast<int>(set->x), static_cast<int>(set->y),
                                          saved_fb)) {
                dev_print_err(dev->dev, "[drm] *ERROR* failed to set mode on [CRTC:%d:%s]\n", crtc->base.id,
                              crtc->name);
                legacy_set_primary_fb(crtc, saved_fb);
                ret = -EINVAL;
            } else {
                drm_debug_print(DRM_DBG_CAT_KMS, "Setting connector DPMS state to on\n");
                for (usize i = 0; i < set->num_connectors; i++) {
                    drm_kms_connector* c = set->connectors[i];
                    drm_debug_print(DRM_DBG_CAT_KMS, "\t[CONNECTOR:%d:%s] set DPMS on\n", c->base.id, c->name);
                    if (c->funcs->dpms)
                        (void)c->funcs->dpms(c, DRM_MODE_DPMS_ON);
                }
            }
        }
        // Runs after the new mode is up, to turn off whatever the new routing no longer uses.
        if (!ret)
            legacy_disable_unused_locked(dev);
    } else if (!ret && fb_changed) {
        crtc->x = static_cast<int>(set->x);
        crtc->y = static_cast<int>(set->y);
        legacy_set_primary_fb(crtc, set->fb);
        // The CRTC fields and the plane already hold the new values when the hook runs, so they
        // are put back if it fails.
        ret = ch->mode_set_base(crtc, crtc->x, crtc->y, saved_fb);
        if (ret) {
            crtc->x = saved_x;
            crtc->y = saved_y;
            legacy_set_primary_fb(crtc, saved_fb);
        }
    }

    if (ret) {
        // Routing goes back first, because both later steps depend on it: the loop that drops
        // references finds newly added connectors by their null encoder, and the mode set picks
        // its encoders by e->crtc.
        n = 0;
        for (drm_kms_encoder* e : legacy_encoders(dev))
            if (n < encoder_count)
                e->crtc = saved_crtcs[n++];
        n = 0;
        for (drm_kms_connector* c : legacy_connectors(dev))
            if (n < connector_count)
                c->encoder = saved_encoders[n++];
        // The references of connectors that were not routed before.
        for (usize i = 0; i < set->num_connectors; i++)
            if (!set->connectors[i]->encoder)
                drm_mode_object_unref(&set->connectors[i]->base);
        // The hardware is reprogrammed only if a full mode set was called for. If this fails too,
        // it is just logged, and the caller still gets the original error.
        if (mode_changed && !drm_crtc_legacy_set_mode(crtc, const_cast<drm_kms_mode*>(&saved_mode), saved_x,
                                                      saved_y, saved_fb))
            dev_print_err(dev->dev, "[drm] *ERROR* failed to restore config after modeset failure\n");
    }
    kfree(saved_crtcs);
    kfree(saved_encoders);
    return ret;
}

// ---------------------------------------------------------------------------
// Power states.

int drm_connector_legacy_dpms(drm_kms_connector* connector, int mode)
{
    legacy_warn_atomic(connector->dev, __LINE__);
    // No hook runs when the state is unchanged, so repeating a request costs nothing.
    if (mode == connector->dpms)
        return 0;
    const int old_dpms = connector->dpms;
    // Must be stored before the encoder and CRTC states are computed, since those read
    // connector->dpms. If one of two connectors sharing an encoder goes OFF (3) while the other is
    // ON (0), the result is 0 and the encoder stays on.
    connector->dpms = mode;

    drm_kms_encoder* encoder = connector->encoder;
    drm_kms_crtc* crtc = encoder ? encoder->crtc : nullptr;
    const int encoder_dpms = encoder ? legacy_encoder_dpms(encoder) : DRM_MODE_DPMS_OFF;
    const int crtc_dpms = crtc ? legacy_crtc_dpms(crtc) : DRM_MODE_DPMS_OFF;
    const drm_kms_encoder_helper_ops* eh = encoder ? encoder->helper_private : nullptr;
    const drm_kms_crtc_helper_ops* ch = crtc ? crtc->helper_private : nullptr;

    // A lower value is more awake, so OFF (3) to ON (0) counts as waking. Powering down uses the
    // reverse order, encoder first, so that the encoder is never left awake behind a CRTC already
    // lowered.
    if (mode < old_dpms) {
        // Waking: the CRTC first.
        if (ch && ch->dpms)
            ch->dpms(crtc, crtc_dpms);
        if (eh && eh->dpms)
            eh->dpms(encoder, encoder_dpms);
    } else {
        if (eh && eh->dpms)
            eh->dpms(encoder, encoder_dpms);
        if (ch && ch->dpms)
            ch->dpms(crtc, crtc_dpms);
    }
    return 0;
}

// Takes all modeset locks itself, so it must not be called with them held; such callers inside
// this file use legacy_disable_unused_locked.
void drm_helper_disable_unused(drm_dev* dev)
{
    legacy_warn_atomic(dev, __LINE__);
    drm_modeset_lock_everything(dev);
    legacy_disable_unused_locked(dev);
    drm_modeset_unlock_everything(dev);
}

// Programs the hardware again from the state stored in each enabled CRTC, for use when the
// registers no longer match it. A CRTC that fails is logged and the rest are still restored.
void drm_helper_restore_modes(drm_dev* dev)
{
    legacy_warn_atomic(dev, __LINE__);
    drm_modeset_lock_everything(dev);
    for (drm_kms_crtc* crtc : legacy_crtcs(dev)) {
        if (!crtc->enabled)
            continue;
        if (!drm_crtc_legacy_set_mode(crtc, &crtc->mode, crtc->x, crtc->y, crtc->primary ? crtc->primary->fb : nullptr))
            dev_print_err(dev->dev, "[drm] *ERROR* failed to set mode on crtc %p\n", static_cast<void*>(crtc));
        // If any connector on the CRTC is fully on, the mode set is enough. Otherwise encoders,
        // then the CRTC, are lowered to the recorded state: with all connectors at standby (1),
        // each dpms hook gets 1.
        if (legacy_crtc_dpms(crtc) == DRM_MODE_DPMS_ON)
            continue;
        for (drm_kms_encoder* e : legacy_encoders(dev))
            if (e->crtc == crtc && e->helper_private && e->helper_private->dpms)
                e->helper_private->dpms(e, legacy_encoder_dpms(e));
        const drm_kms_crtc_helper_ops* ch = crtc->helper_private;
        if (ch && ch->dpms)
            ch->dpms(crtc, legacy_crtc_dpms(crtc));
    }
    // Also switches off CRTCs that the loop skipped or found without connectors, so the hardware
    // ends up matching the routing.
    legacy_disable_unused_locked(dev);
    drm_modeset_unlock_everything(dev);
}

int drm_helper_disable_all_crtcs(drm_dev* dev)
{
    int ret = 0;
    drm_modeset_lock_everything(dev);
    for (drm_kms_crtc* crtc : legacy_crtcs(dev)) {
        if (!crtc->enabled)
            continue;
        // Everything but the CRTC stays zero. A set without mode, framebuffer or connectors is the
        // disable request that drm_crtc_legacy_set_config handles in its no-framebuffer branch.
        drm_kms_mode_set set{};
        set.crtc = crtc;
        ret = drm_crtc_apply_set_config(&set);
        // Stops at the first error and returns it after unlocking, so CRTCs later in the list may
        // still be on. With no enabled CRTC the result is 0.
        if (ret)
            break;
    }
    drm_modeset_unlock_everything(dev);
    return ret;
}

}  // namespace vmod
