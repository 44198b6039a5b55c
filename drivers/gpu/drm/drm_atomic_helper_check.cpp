// Checks of atomic updates: which connector drives which encoder on which
// CRTC, whether a CRTC needs a full modeset, whether its mode survives every
// stage of the output path, the plane checks and clipping, and whether an
// update may be applied asynchronously.
#include <drm/drm_atomic_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_rect.h>
#include <drm/drm_self_refresh_helper.h>
#include <drm/drm_vblank.h>
#include <vantu/bitops.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Decides whether an atomic update can be applied, filling in the update's new states on the way
// and returning a negative errno at the first refusal. The default check settles outputs first,
// then plane stacking order, then the planes and CRTCs, then the choice of an asynchronous update.
// The stages talk through the new CRTC states: early steps set bits in `changed` and keep
// `encoder_mask` current, and later steps read them to pick the CRTCs whose modes are validated
// and fixed up. The order therefore matters, and the modeset locks must already be held. Plane
// clipping is separate and works on one plane state against one CRTC state.
#define check_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

// The bits that call for validating and adjusting a mode. DRM_CRTC_ACTIVE_CHANGED is left out, so
// a CRTC that is merely switched on or off keeps the adjusted mode it already has.
constexpr u8 mode_or_connectors_changed = DRM_CRTC_MODE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED;

// Gives null for an encoder without bridges, and the callers pass that straight on as an empty
// chain.
drm_kms_bridge* check_first_bridge(drm_kms_encoder* encoder)
{
    return list_first_entry_or_null(&encoder->bridge_chain, &drm_kms_bridge::chain_node);
}

// Sets change bits on the CRTC's new state, which the update must hold.
void mark_crtc(drm_kms_atomic_state* state, drm_kms_crtc* crtc, u8 bits)
{
    // Null is accepted so that callers can pass the old and the new CRTC of a connector or plane
    // without testing which of them exist.
    if (!crtc)
        return;
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
    if (WARN_ON(!crtc_state))
        return;
    crtc_state->changed |= bits;
}

// The hook that sees the whole update wins over the older one that sees just the connector;
// without hooks the connector's possible encoders decide. The result may be null: route_connector
// refuses the update then, while the conflict check passes over the connector.
drm_kms_encoder* pick_encoder(drm_kms_atomic_state* state, drm_kms_connector* connector)
{
    const drm_kms_connector_helper_ops* funcs = connector->helper_private;
    if (funcs && funcs->atomic_best_encoder)
        return funcs->atomic_best_encoder(connector, state);
    if (funcs && funcs->best_encoder)
        return funcs->best_encoder(connector);
    return drm_connector_first_possible_encoder(connector);
}

// ---------------------------------------------------------------------------
// Routing.

int route_connector(drm_kms_atomic_state* state, drm_kms_connector* connector,
                    drm_kms_connector_state* old_conn_state, drm_kms_connector_state* new_conn_state)
{
    check_dbg("Updating routing for [CONNECTOR:%d:%s]\n", connector->base.id, connector->name);

    // A connector that moves changes two CRTCs, the one it leaves and the one it joins, so both
    // are marked. When it is switched on or off one side is null and mark_crtc ignores it.
    if (old_conn_state->crtc != new_conn_state->crtc) {
        mark_crtc(state, old_conn_state->crtc, DRM_CRTC_CONNECTORS_CHANGED);
        mark_crtc(state, new_conn_state->crtc, DRM_CRTC_CONNECTORS_CHANGED);
    }

    drm_kms_crtc* crtc = new_conn_state->crtc;
    if (!crtc) {
        check_dbg("Disabling [CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
        // Also takes the encoder's bit out of the mask of the CRTC the connector has been on, so
        // that the clone check no longer counts it.
        drm_atomic_helper_assign_encoder(state, new_conn_state, nullptr);
        return 0;
    }
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
    if (WARN_ON(!crtc_state))
        return -EINVAL;

    // A connector that has gone away may still be switched off and on
    // again (a saved state restored), but not used for a new configuration.
    if (!(state->flags & DRM_ATOMIC_IS_DUPLICATE) && connector->registration_state == DRM_CONNECTOR_UNREGISTERED &&
        crtc_state->active) {
        check_dbg("[CONNECTOR:%d:%s] is not registered\n", connector->base.id, connector->name);
        return -EINVAL;
    }

    drm_kms_encoder* encoder = pick_encoder(state, connector);
    if (!encoder) {
        check_dbg("No suitable encoder found for [CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
        return -EINVAL;
    }
    // possible_crtcs holds one bit per CRTC index. For the CRTC with index 1 the mask is 0x2, so
    // an encoder with possible_crtcs 0x1 gives 0 and is refused, while 0x3 passes.
    if (!(encoder->possible_crtcs & drm_crtc_mask(crtc))) {
        check_dbg("[ENCODER:%d:%s] incompatible with [CRTC:%d:%s]\n", encoder->base.id, encoder->name, crtc->base.id,
                  crtc->name);
        return -EINVAL;
    }

    // The encoder stays but the CRTC may differ, so the assignment still runs to move the
    // encoder's bit between the two masks. No change bit is needed here, since a move was marked
    // above.
    if (encoder == new_conn_state->routed_encoder) {
        drm_atomic_helper_assign_encoder(state, new_conn_state, encoder);
        check_dbg("[CONNECTOR:%d:%s] keeps [ENCODER:%d:%s], now on [CRTC:%d:%s]\n", connector->base.id,
                  connector->name, encoder->base.id, encoder->name, crtc->base.id, crtc->name);
        return 0;
    }

    // Another connector of the update that still holds the encoder gives
    // it up; its CRTC then needs a modeset too.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (e->ptr == connector || e->new_state->routed_encoder != encoder)
            continue;
        // The CRTC comes from the old state because the holder has not been routed yet: it still
        // carries the encoder it had there, while its new state may already name another CRTC or
        // none.
        drm_kms_crtc* victim_crtc = e->old_state->crtc;
        check_dbg("[ENCODER:%d:%s] in use on [CRTC:%d:%s], stealing it\n", encoder->base.id, encoder->name,
                  victim_crtc ? victim_crtc->base.id : 0, victim_crtc ? victim_crtc->name : "(null)");
        // The holder is left without an encoder for now. It gets its own choice when the caller's
        // loop reaches it, and that choice differs, because the conflict check has refused updates
        // in which two connectors want the same encoder.
        drm_atomic_helper_assign_encoder(state, e->new_state, nullptr);
        mark_crtc(state, victim_crtc, DRM_CRTC_CONNECTORS_CHANGED);
        break;
    }

    // Must follow the stealing. If both connectors are on one CRTC, the steal clears the encoder's
    // bit in that CRTC's mask and this sets it again; the other way round the bit would be lost.
    drm_atomic_helper_assign_encoder(state, new_conn_state, encoder);
    crtc_state->changed |= DRM_CRTC_CONNECTORS_CHANGED;
    check_dbg("[CONNECTOR:%d:%s] using [ENCODER:%d:%s] on [CRTC:%d:%s]\n", connector->base.id, connector->name,
              encoder->base.id, encoder->name, crtc->base.id, crtc->name);
    return 0;
}

// Called from two places in the output check: right after a connector is routed, and later for
// connectors that a modeset pulled in. A connector without the hook passes.
int connector_check_hook(drm_kms_atomic_state* state, drm_kms_connector* connector)
{
    const drm_kms_connector_helper_ops* funcs = connector->helper_private;
    if (funcs && funcs->atomic_check)
        return funcs->atomic_check(connector, state);
    return 0;
}

// Every encoder routed to the CRTC must accept the others as clones.
int check_clones(drm_dev* dev, drm_kms_crtc* crtc, const drm_kms_crtc_state* crtc_state)
{
    // With encoders 0 and 1 on the CRTC the mask is 0x3. An encoder with possible_clones 0x3
    // passes; one with 0x1 gives 0x1, which is not 0x3, and the update is refused. An encoder's
    // own bit must therefore be part of its possible_clones.
    u32 mask = crtc_state->encoder_mask;
    for (drm_kms_encoder* encoder : drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head)) {
        if (!(mask & drm_encoder_mask(encoder)))
            continue;
        // Zero is taken as not filled in: it is logged and the encoder skipped, since the test
        // below would otherwise refuse even an encoder that is alone on its CRTC.
        if (!encoder->possible_clones) {
            drm_debug_print(DRM_DBG_CAT_CORE, "enc%d possible_clones is 0\n", encoder->base.id);
            continue;
        }
        if ((mask & encoder->possible_clones) != mask) {
            drm_debug_print(DRM_DBG_CAT_CORE, "crtc%d failed valid clone check for mask 0x%x\n", crtc->base.id,
                            mask);
            return -EINVAL;
        }
    }
    return 0;
}

// The encoder, the bridges behind it and the CRTC, each on the mode.
int validate_mode(drm_kms_connector* connector, drm_kms_encoder* encoder, drm_kms_crtc* crtc,
                  const drm_kms_mode* mode)
{
    // The caller passes the requested mode, not the adjusted one, so these hooks judge it before
    // the fix-ups have touched anything. Any status other than MODE_OK becomes -EINVAL.
    if (drm_encoder_mode_valid_hook(encoder, mode) != MODE_OK) {
        check_dbg("[ENCODER:%d:%s] mode_valid() failed\n", encoder->base.id, encoder->name);
        return -EINVAL;
    }
    if (drm_bridge_chain_validate_mode(check_first_bridge(encoder), &connector->display_info, mode) != MODE_OK) {
        check_dbg("[BRIDGE] mode_valid() failed\n");
        return -EINVAL;
    }
    if (drm_crtc_mode_valid_hook(crtc, mode) != MODE_OK) {
        check_dbg("[CRTC:%d:%s] mode_valid() failed\n", crtc->base.id, crtc->name);
        return -EINVAL;
    }
    return 0;
}

// The bridges go first, then the encoder, so the encoder's hook sees what the bridges made of the
// states. The caller guarantees a routed encoder, which is dereferenced without a test.
int fixup_connector(drm_kms_connector_state* conn_state, drm_kms_crtc_state* crtc_state)
{
    drm_kms_encoder* encoder = conn_state->routed_encoder;
    int ret = drm_bridge_chain_atomic_check_all(check_first_bridge(encoder), crtc_state, conn_state);
    if (ret) {
        check_dbg("Bridge atomic check failed\n");
        return ret;
    }
    const drm_kms_encoder_helper_ops* funcs = encoder->helper_private;
    // An encoder with atomic_check never gets its mode_fixup called. The two also report
    // differently: an errno that is passed on, against a bool whose false becomes -EINVAL.
    if (funcs && funcs->atomic_check) {
        ret = funcs->atomic_check(encoder, crtc_state, conn_state);
        if (ret) {
            check_dbg("[ENCODER:%d:%s] check failed\n", encoder->base.id, encoder->name);
            return ret;
        }
    } else if (funcs && funcs->mode_fixup) {
        if (!funcs->mode_fixup(encoder, &crtc_state->mode, &crtc_state->adjusted_mode)) {
            check_dbg("[ENCODER:%d:%s] fixup failed\n", encoder->base.id, encoder->name);
            return -EINVAL;
        }
    }
    return 0;
}

int fixup_modes(drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        // The fix-ups start from the requested mode again, so adjustments left from an earlier
        // configuration do not pile up.
        if (e->new_state->changed & mode_or_connectors_changed)
            drm_mode_copy_keep_head(&e->new_state->adjusted_mode, &e->new_state->mode);
    }

    // Each encoder sits on one connector here, so no fix-up runs twice.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        drm_kms_connector_state* conn_state = e->new_state;
        // A CRTC and an encoder come together or not at all once routing is done. A mismatch is
        // reported and the connector is then skipped.
        WARN_ON(!!conn_state->crtc != !!conn_state->routed_encoder);
        if (!conn_state->crtc || !conn_state->routed_encoder)
            continue;
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, conn_state->crtc);
        // Skipping a CRTC without these bits matches the loop above: its adjusted mode was not
        // reset, so running the hooks would adjust it a second time.
        if (WARN_ON(!crtc_state) || !(crtc_state->changed & mode_or_connectors_changed))
            continue;
        int ret = fixup_connector(conn_state, crtc_state);
        if (ret)
            return ret;
    }

    // The CRTC comes last, after the bridges and encoders of all its connectors have had their say
    // on the adjusted mode.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!e->new_state->enable || !(e->new_state->changed & mode_or_connectors_changed))
            continue;
        drm_kms_crtc* crtc = e->ptr;
        const drm_kms_crtc_helper_ops* funcs = crtc->helper_private;
        if (!funcs || !funcs->mode_fixup)
            continue;
        if (!funcs->mode_fixup(crtc, &e->new_state->mode, &e->new_state->adjusted_mode)) {
            check_dbg("[CRTC:%d:%s] fixup failed\n", crtc->base.id, crtc->name);
            return -EINVAL;
        }
    }
    return 0;
}

// Damage rectangles mean nothing once the whole CRTC is set up again.
void drm_plane_drop_damage_on_modeset(drm_kms_atomic_state* state, drm_kms_plane_state* plane_state)
{
    // The caller makes sure that the plane has a CRTC. The change bits must be final by now, which
    // is why the plane checks run after the output check.
    drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, plane_state->crtc);
    if (WARN_ON(!crtc_state) || !drm_crtc_state_needs_modeset(crtc_state))
        return;
    // The state's reference is given up here, and the pointer is cleared so that nothing reads or
    // releases the blob through this state again.
    if (plane_state->damage_clips_blob) {
        drm_property_blob_unref(plane_state->damage_clips_blob);
        plane_state->damage_clips_blob = nullptr;
    }
}

}  // namespace

drm_kms_encoder* drm_connector_first_possible_encoder(drm_kms_connector* connector)
{
    // The fallback suits connectors with a single possible encoder. A mask such as 0x6 has two
    // bits set, so it warns and the first match in list order is taken; a connector with a real
    // choice needs a best-encoder hook.
    WARN_ON(__arch_hweight32(connector->possible_encoders) > 1);
    for (drm_kms_encoder* encoder :
         drm_list_entries(&connector->dev->mode_config.encoder_list, &drm_kms_encoder::head))
        if (connector->possible_encoders & drm_encoder_mask(encoder))
            return encoder;
    return nullptr;
}

// A driver without the hook sets no limit of its own, so the mode passes.
drm_mode_status drm_crtc_mode_valid_hook(drm_kms_crtc* crtc, const drm_kms_mode* mode)
{
    const drm_kms_crtc_helper_ops* funcs = crtc->helper_private;
    if (!funcs || !funcs->mode_valid)
        return MODE_OK;
    return funcs->mode_valid(crtc, mode);
}

drm_mode_status drm_encoder_mode_valid_hook(drm_kms_encoder* encoder, const drm_kms_mode* mode)
{
    const drm_kms_encoder_helper_ops* funcs = encoder->helper_private;
    if (!funcs || !funcs->mode_valid)
        return MODE_OK;
    return funcs->mode_valid(encoder, mode);
}

// Keeps encoder_mask of the CRTC states in step with the routing. Moving encoder 1 from CRTC 0 to
// CRTC 1 clears 0x2 in the first mask and sets 0x2 in the second. Changing routed_encoder directly
// would leave the masks stale.
void drm_atomic_helper_assign_encoder(drm_kms_atomic_state* state, drm_kms_connector_state* conn_state,
                                      drm_kms_encoder* encoder)
{
    if (drm_kms_encoder* prev = conn_state->routed_encoder) {
        // The connector's installed state, not the new one, tells where the previous encoder's bit
        // sits, because new_conn->crtc may already name the target. This holds only until the new
        // states are installed.
        drm_kms_crtc* crtc = conn_state->connector->state->crtc;
        if (!crtc) {
            // With no CRTC in the installed state there is no mask to clear, which is consistent
            // only when the encoder stays the same.
            WARN_ON(encoder != prev);
        } else {
            drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
            if (!WARN_ON(!crtc_state))
                crtc_state->encoder_mask &= ~drm_encoder_mask(prev);
        }
    }
    // Comes after the clearing, so that an encoder kept on the same CRTC ends up with its bit set.
    // Assigning an encoder to a connector state without a CRTC warns and sets no bit.
    if (encoder) {
        drm_kms_crtc_state* crtc_state =
            conn_state->crtc ? drm_atomic_get_new_crtc_state(state, conn_state->crtc) : nullptr;
        if (!WARN_ON(!crtc_state))
            crtc_state->encoder_mask |= drm_encoder_mask(encoder);
    }
    conn_state->routed_encoder = encoder;
}

// Works in two passes: the first collects the encoders the update's connectors want, the second
// looks for connectors outside the update that hold one of them. Those either fail the check with
// -EINVAL or, with disable_conflicting, are pulled into the update and switched off.
int drm_atomic_helper_resolve_encoder_conflicts(drm_kms_atomic_state* state, bool disable_conflicting)
{
    drm_dev* dev = state->dev;
    u32 encoder_mask = 0;

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->new_state->crtc)
            continue;
        drm_kms_encoder* encoder = pick_encoder(state, e->ptr);
        if (!encoder)
            continue;
        // Two connectors that both pick encoder 0 meet here: the first sets 0x1, the second finds
        // it set and the update is refused.
        if (encoder_mask & drm_encoder_mask(encoder)) {
            check_dbg("[ENCODER:%d:%s] on [CONNECTOR:%d:%s] already assigned\n", encoder->base.id, encoder->name,
                      e->ptr->base.id, e->ptr->name);
            return -EINVAL;
        }
        encoder_mask |= drm_encoder_mask(encoder);
    }
    if (!encoder_mask)
        return 0;

    int ret = 0;
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        // Connectors inside the update are left alone, as route_connector takes encoders from them
        // where needed.
        if (drm_atomic_get_new_connector_state(state, connector))
            continue;
        drm_kms_encoder* encoder = connector->state->routed_encoder;
        if (!encoder || !(encoder_mask & drm_encoder_mask(encoder)))
            continue;
        drm_kms_crtc* crtc = connector->state->crtc;
        if (WARN_ON(!crtc))
            continue;

        if (!disable_conflicting) {
            check_dbg("[ENCODER:%d:%s] in use on [CRTC:%d:%s] by [CONNECTOR:%d:%s]\n", encoder->base.id,
                      encoder->name, crtc->base.id, crtc->name, connector->base.id, connector->name);
            // Leaves by break rather than return, like the other failures in this loop, so that
            // the iterator is finished.
            ret = -EINVAL;
            break;
        }

        // Adds the connector to the update, since its installed state must not be changed
        // directly. This can fail, with the errno encoded in the pointer.
        drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, connector);
        if (IS_ERR(conn_state)) {
            ret = PTR_ERR(conn_state);
            break;
        }
        check_dbg("[ENCODER:%d:%s] in use on [CRTC:%d:%s], disabling [CONNECTOR:%d:%s]\n", encoder->base.id,
                  encoder->name, crtc->base.id, crtc->name, connector->base.id, connector->name);
        ret = drm_atomic_connector_state_link_crtc(conn_state, nullptr);
        if (ret)
            break;
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
        // If that was the CRTC's last connector, the CRTC is switched off as well, because the
        // output check refuses an enabled CRTC without connectors. With others left, say
        // connector_mask 0x2, it stays on.
        if (!WARN_ON(!crtc_state) && !crtc_state->connector_mask) {
            ret = drm_atomic_set_mode_for_crtc(crtc_state, nullptr);
            if (ret)
                break;
            crtc_state->active = 0;
        }
    }
    drm_connector_iter_finish(&iter);
    return ret;
}

// Each stage relies on the ones before: change bits from comparing states, encoder conflicts,
// routing, connectors and planes pulled in by a modeset, bridge states, and finally validation and
// fix-up of the modes. Bits that ask for a modeset are added here and not cleared, so a driver may
// set them beforehand.
int drm_atomic_helper_check_outputs(drm_dev* dev, drm_kms_atomic_state* state)
{
    mode_config* config = &dev->mode_config;
    bool has_vblank = drm_dev_has_vblank(dev);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc* crtc = e->ptr;
        drm_kms_crtc_state* old_state = e->old_state;
        drm_kms_crtc_state* new_state = e->new_state;
        WARN_ON(!drm_modeset_is_locked(&crtc->mutex));

        if (!drm_mode_identical(&old_state->mode, &new_state->mode)) {
            check_dbg("[CRTC:%d:%s] mode changed\n", crtc->base.id, crtc->name);
            new_state->changed |= DRM_CRTC_MODE_CHANGED;
        }
        // Setting both bits makes sure the mode is validated and fixed up, even if the mode itself
        // compares equal.
        if (old_state->enable != new_state->enable) {
            check_dbg("[CRTC:%d:%s] enable changed\n", crtc->base.id, crtc->name);
            new_state->changed |= DRM_CRTC_MODE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED;
        }
        if (old_state->active != new_state->active) {
            check_dbg("[CRTC:%d:%s] active changed\n", crtc->base.id, crtc->name);
            new_state->changed |= DRM_CRTC_ACTIVE_CHANGED;
        }
        // The double negation compares truth values: enable 1 with connector_mask 0x4 agree, while
        // enable 1 with mask 0 is refused, as is a disabled CRTC that still has connectors.
        if (!!new_state->enable != !!new_state->connector_mask) {
            check_dbg("[CRTC:%d:%s] enabled/connectors mismatch\n", crtc->base.id, crtc->name);
            return -EINVAL;
        }
        // Written both ways, so a value carried over in the new state does not survive.
        if (has_vblank)
            new_state->changed &= ~DRM_CRTC_SKIP_VBLANK_EVENT;
        else
            new_state->changed |= DRM_CRTC_SKIP_VBLANK_EVENT;
    }

    // An update may not silently take an encoder from a connector outside it.
    int ret = drm_atomic_helper_resolve_encoder_conflicts(state, false);
    if (ret)
        return ret;

    u32 checked = 0;
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        WARN_ON(!drm_modeset_is_locked(&config->connection_mutex));
        ret = route_connector(state, e->ptr, e->old_state, e->new_state);
        if (ret)
            return ret;
        // These properties affect the link and not the routing, so route_connector does not notice
        // them. A connector that had no CRTC needs no mark here, as switching it on marked the new
        // one.
        if (e->old_state->crtc && (e->old_state->link_health != e->new_state->link_health ||
                                   e->old_state->max_requested_bpc != e->new_state->max_requested_bpc))
            mark_crtc(state, e->old_state->crtc, DRM_CRTC_CONNECTORS_CHANGED);
        ret = connector_check_hook(state, e->ptr);
        if (ret)
            return ret;
        // Remembers whose hook has run, so that the later pass calls it just for connectors that
        // joined in between.
        checked |= drm_connector_mask(e->ptr);
    }

    // Runs after routing, which may itself have turned a CRTC into one that needs a modeset by
    // moving a connector or stealing an encoder.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!drm_crtc_state_needs_modeset(e->new_state))
            continue;
        drm_kms_crtc* crtc = e->ptr;
        check_dbg("[CRTC:%d:%s] needs all connectors, enable: %c, active: %c\n", crtc->base.id, crtc->name,
                  e->new_state->enable ? 'y' : 'n', e->new_state->active ? 'y' : 'n');
        ret = drm_atomic_add_crtc_connectors(state, crtc);
        if (!ret)
            ret = drm_atomic_add_crtc_planes(state, crtc);
        if (!ret)
            ret = check_clones(dev, crtc, e->new_state);
        if (ret)
            return ret;
    }

    // Connectors that joined with their CRTC's modeset.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (checked & drm_connector_mask(e->ptr))
            continue;
        ret = connector_check_hook(state, e->ptr);
        if (ret)
            return ret;
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        // The old encoder's bridges are needed as well as the new one's, because the old path has
        // to be shut down. Their states must be in the update before fixup_modes runs the bridge
        // checks.
        ret = drm_atomic_add_encoder_bridge_states(state, e->old_state->routed_encoder);
        if (!ret)
            ret = drm_atomic_add_encoder_bridge_states(state, e->new_state->routed_encoder);
        if (ret)
            return ret;
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->new_state->crtc || !e->new_state->routed_encoder)
            continue;
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, e->new_state->crtc);
        if (WARN_ON(!crtc_state) || !(crtc_state->changed & mode_or_connectors_changed))
            continue;
        ret = validate_mode(e->ptr, e->new_state->routed_encoder, e->new_state->crtc, &crtc_state->mode);
        if (ret)
            return ret;
    }

    return fixup_modes(state);
}

// Planes are checked before CRTCs, so a CRTC's hook can judge the combined result of its planes.
// Errors from the hooks are returned unchanged.
int drm_atomic_helper_run_plane_checks(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        drm_kms_plane* plane = e->ptr;
        WARN_ON(!drm_modeset_is_locked(&plane->mutex));
        // A plane that moves affects both CRTCs, and one that is switched off just the old one, so
        // both sides are marked and null is ignored.
        mark_crtc(state, e->old_state->crtc, DRM_CRTC_PLANES_CHANGED);
        mark_crtc(state, e->new_state->crtc, DRM_CRTC_PLANES_CHANGED);
        // Done before the plane's hook, so that the driver does not see damage rectangles that no
        // longer apply.
        if (e->new_state->crtc)
            drm_plane_drop_damage_on_modeset(state, e->new_state);

        const drm_kms_plane_helper_ops* funcs = plane->helper_private;
        if (!funcs || !funcs->atomic_check)
            continue;
        int ret = funcs->atomic_check(plane, state);
        if (ret) {
            check_dbg("[PLANE:%d:%s] atomic driver check failed\n", plane->base.id, plane->name);
            return ret;
        }
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc* crtc = e->ptr;
        const drm_kms_crtc_helper_ops* funcs = crtc->helper_private;
        if (!funcs || !funcs->atomic_check)
            continue;
        int ret = funcs->atomic_check(crtc, state);
        if (ret) {
            check_dbg("[CRTC:%d:%s] atomic driver check failed\n", crtc->base.id, crtc->name);
            return ret;
        }
    }
    return 0;
}

int drm_atomic_helper_check_default(drm_dev* dev, drm_kms_atomic_state* state)
{
    int ret = drm_atomic_helper_check_outputs(dev, state);
    if (ret)
        return ret;
    // Sits between the two checks: the output check can add planes to the update, and the plane
    // hooks should see the final stacking order.
    if (dev->mode_config.normalize_zpos) {
        ret = drm_atomic_zpos_normalise(dev, state);
        if (ret)
            return ret;
    }
    ret = drm_atomic_helper_run_plane_checks(dev, state);
    if (ret)
        return ret;
    // A refusal is no error here: the flag is cleared and the cursor update goes through as an
    // ordinary commit. Clearing it also removes a value left by an earlier check.
    if (state->flags & DRM_ATOMIC_LEGACY_CURSOR) {
        if (drm_atomic_helper_async_allowed(dev, state) == 0)
            state->flags |= DRM_ATOMIC_ASYNC_PLANE_UPDATE;
        else
            state->flags &= ~DRM_ATOMIC_ASYNC_PLANE_UPDATE;
    }
    drm_self_refresh_adjust_state(state);
    return 0;
}

// Returns 0 if the update may bypass the normal commit, -EBUSY while an earlier commit is still at
// work on the plane, and the driver's own answer or -EINVAL otherwise. It allows exactly one
// plane, no modeset and no change of CRTC.
int drm_atomic_helper_async_allowed(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (drm_crtc_state_needs_modeset(e->new_state))
            return -EINVAL;
    }

    drm_kms_plane_entry* only = nullptr;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        // The first plane is remembered, so reaching this with one already found means the update
        // has at least two.
        if (only)
            return -EINVAL;
        only = e;
    }
    if (!only)
        return -EINVAL;

    drm_kms_plane* plane = only->ptr;
    drm_kms_plane_state* old_state = only->old_state;
    drm_kms_plane_state* new_state = only->new_state;
    if (!new_state->crtc || old_state->crtc != new_state->crtc)
        return -EINVAL;
    const drm_kms_plane_helper_ops* funcs = plane->helper_private;
    // An in-fence would have to be waited for before the new framebuffer is shown, which rules out
    // an immediate update.
    if (!funcs || !funcs->atomic_async_update || new_state->in_fence)
        return -EINVAL;

    // The previous commit on this plane may still read its state.
    if (old_state->commit && !completion_is_done(&old_state->commit->hw_done)) {
        check_dbg("[PLANE:%d:%s] inflight previous commit preventing async commit\n", plane->base.id, plane->name);
        return -EBUSY;
    }
    // A driver that offers the update hook must offer the check too, as it is called without a
    // further test.
    if (WARN_ON(!funcs->atomic_async_check))
        return -EINVAL;
    return funcs->atomic_async_check(plane, state);
}

// Fills src, dst and visible. src is 16.16 fixed point and dst whole pixels. An unrotated,
// unscaled plane at crtc_x -20 and 100 wide has dst from -20 to 80; clipping gives 0 to 80 and
// moves the left edge of src by 20 << 16 = 1310720.
int drm_atomic_helper_clip_plane_state(drm_kms_plane_state* plane_state, const drm_kms_crtc_state* crtc_state,
                                       int min_scale, int max_scale, bool can_position, bool can_update_disabled)
{
    drm_kms_framebuffer* fb = plane_state->fb;
    drm_kms_rect* src = &plane_state->src;
    drm_kms_rect* dst = &plane_state->dst;
    u32 rotation = plane_state->rotation;

    WARN_ON(plane_state->crtc && plane_state->crtc != crtc_state->crtc);

    // The core check keeps both rectangles inside the signed 32-bit range.
    *src = {static_cast<int>(plane_state->src_x), static_cast<int>(plane_state->src_y),
            static_cast<int>(plane_state->src_x + plane_state->src_w),
            static_cast<int>(plane_state->src_y + plane_state->src_h)};
    *dst = {plane_state->crtc_x, plane_state->crtc_y, plane_state->crtc_x + static_cast<int>(plane_state->crtc_w),
            plane_state->crtc_y + static_cast<int>(plane_state->crtc_h)};

    // No framebuffer means the plane is being switched off, which is a valid request, so it
    // succeeds as invisible before the CRTC and scaling are looked at.
    if (!fb) {
        plane_state->visible = 0;
        return 0;
    }
    if (WARN_ON(!plane_state->crtc)) {
        plane_state->visible = 0;
        return 0;
    }
    if (!crtc_state->enable && !can_update_disabled) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Cannot update plane of a disabled CRTC.\n");
        return -EINVAL;
    }

    // Brings the framebuffer size into the same 16.16 format as src: a width of 1920 becomes
    // 125829120.
    int fb_w = static_cast<int>(fb->width << 16);
    int fb_h = static_cast<int>(fb->height << 16);
    // Turns src into the orientation of dst, so that widths compare with widths and clipping trims
    // the matching edges. Rotated by 90 degrees, a 100x50 source counts as 50x100.
    drm_rect_apply_rotation(src, fb_w, fb_h, rotation);
    int hscale = drm_rect_hscale_checked(src, dst, min_scale, max_scale);
    int vscale = drm_rect_vscale_checked(src, dst, min_scale, max_scale);
    // The factor is source size over destination size in 16.16. A source 1920 wide shown 960 wide
    // gives 0x20000, twice the unscaled 0x10000, so a max_scale of 0x10000 turns it into a
    // negative result and -ERANGE.
    if (hscale < 0 || vscale < 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Invalid scaling of plane\n");
        drm_rect_log("src: ", src, true);
        drm_rect_log("dst: ", dst, false);
        return -ERANGE;
    }

    // For a disabled CRTC the clip stays empty, so the plane comes out invisible instead of being
    // clipped to a mode that is not in use.
    drm_kms_rect clip = {0, 0, 0, 0};
    if (crtc_state->enable)
        drm_mode_active_size(&crtc_state->mode, &clip.x2, &clip.y2);
    plane_state->visible = drm_rect_clip_src_dst(src, dst, &clip);
    // Must happen before the returns below, since drivers read src in the framebuffer's own
    // orientation.
    drm_rect_undo_rotation(src, fb_w, fb_h, rotation);

    // Drivers that cannot show an invisible plane refuse it later.
    if (!plane_state->visible)
        return 0;
    // Compares the clipped rectangle, so a plane larger than the screen passes: on a 1920 wide
    // mode, -10 to 1930 is cut to 0 to 1920. One that starts at 10 leaves a gap and is refused.
    if (!can_position &&
        (dst->x1 != clip.x1 || dst->y1 != clip.y1 || dst->x2 != clip.x2 || dst->y2 != clip.y2)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Plane must cover entire CRTC\n");
        drm_rect_log("dst: ", dst, false);
        drm_rect_log("clip: ", &clip, false);
        return -EINVAL;
    }
    return 0;
}

}  // namespace vmod

#undef check_dbg
