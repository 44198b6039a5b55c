// Bridges: the global list, attaching to an encoder's chain, the chain
// walks with the bus-format negotiation, and hot-plug notification.
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The head points at itself, which is an empty list, so bridges can be added without any set-up at
// run time.
constinit list_head bridge_list = {&bridge_list, &bridge_list};
// Guards bridge_list only. The chain of an encoder is a separate list through chain_node, and this
// lock is not taken for it.
constinit mutex bridge_lock = {nullptr, {&bridge_lock.waiters, &bridge_lock.waiters}};

// The node must belong to a bridge. The list head sits in the encoder, so callers compare against
// chain_end before converting.
drm_kms_bridge* chain_entry(list_head* node) { return list_entry(node, &drm_kms_bridge::chain_node); }

// Reads bridge->encoder, so this and the helpers built on it need an attached bridge.
list_head* chain_end(const drm_kms_bridge* bridge) { return &bridge->encoder->bridge_chain; }

// The chain is circular, so the node before the head is the last one. It cannot be the head
// itself, because the given bridge is on the chain.
drm_kms_bridge* last_in_chain(const drm_kms_bridge* bridge) { return chain_entry(chain_end(bridge)->prev); }

// The bridge in front of this one, or null at the head.
drm_kms_bridge* previous_in_chain(const drm_kms_bridge* bridge)
{
    list_head* prev = bridge->chain_node.prev;
    return prev == chain_end(bridge) ? nullptr : chain_entry(prev);
}

drm_kms_bridge* next_in_chain(const drm_kms_bridge* bridge)
{
    list_head* next = bridge->chain_node.next;
    return next == chain_end(bridge) ? nullptr : chain_entry(next);
}

// fn on bridge and every bridge behind it, in signal order, while it
// answers true.
template <typename Fn>
void walk_forward(drm_kms_bridge* bridge, Fn fn)
{
    if (!bridge)
        return;
    for (list_head* pos = &bridge->chain_node; pos != chain_end(bridge); pos = pos->next)
        if (!fn(chain_entry(pos)))
            return;
}

// The same from the last bridge of the chain back to bridge.
template <typename Fn>
void walk_backward(drm_kms_bridge* bridge, Fn fn)
{
    if (!bridge)
        return;
    // The walk has to begin at the far end, and normally stops once fn has run on the given
    // bridge. Bridges in front of that one are left alone: in a chain A, B, C a walk given B
    // visits C, then B.
    for (list_head* pos = chain_end(bridge)->prev; pos != chain_end(bridge); pos = pos->prev) {
        drm_kms_bridge* cur = chain_entry(pos);
        if (!fn(cur) || cur == bridge)
            return;
    }
}

// Null is passed through explicitly, as container_of would do pointer arithmetic on it and callers
// test the result for null.
drm_kms_bridge_state* to_bridge_state(drm_kms_private_state* state)
{
    return state ? container_of(state, &drm_kms_bridge_state::base) : nullptr;
}

// These two adapters let the private object code copy and destroy bridge states through the
// bridge's own hooks. They are installed only for bridges with atomic_reset, so such a bridge must
// supply both hooks as well.
drm_kms_private_state* bridge_duplicate_private_state(drm_kms_private_obj* obj)
{
    drm_kms_bridge* bridge = container_of(obj, &drm_kms_bridge::base);
    drm_kms_bridge_state* state = bridge->funcs->atomic_duplicate_state(bridge);
    return state ? &state->base : nullptr;
}

void bridge_destroy_private_state(drm_kms_private_obj* obj, drm_kms_private_state* state)
{
    drm_kms_bridge* bridge = container_of(obj, &drm_kms_bridge::base);
    bridge->funcs->atomic_destroy_state(bridge, to_bridge_state(state));
}

constexpr drm_kms_private_state_funcs bridge_private_state_funcs = {
    bridge_duplicate_private_state,
    bridge_destroy_private_state,
};

}  // namespace

// The mutex is set up before the bridge goes on the list, so whoever finds it there can use it.
// The hot-plug functions below lock it too, so publishing has to come before them.
void drm_bridge_publish(drm_kms_bridge* bridge)
{
    mutex_setup(&bridge->hpd_mutex, "&bridge->hpd_mutex", nullptr);
    mutex_guard guard(&bridge_lock);
    list_add_tail(&bridge->list, &bridge_list);
}

void drm_bridge_unpublish(drm_kms_bridge* bridge)
{
    mutex_guard guard(&bridge_lock);
    list_del(&bridge->list);
}

int drm_bridge_attach_to_encoder(drm_kms_encoder* encoder, drm_kms_bridge* bridge, drm_kms_bridge* previous,
                                 u32 flags)
{
    if (!encoder || !bridge)
        return -EINVAL;
    // The bridge to follow must itself be attached, and to the same encoder, or the new one would
    // be linked into a foreign chain.
    if (previous && (!previous->dev || previous->encoder != encoder))
        return -EINVAL;
    // A set dev marks a bridge as attached; chain_node can be on one chain at a time.
    if (bridge->dev)
        return -EBUSY;

    // All three are set before the attach hook runs, so the hook can already use the device, the
    // encoder and the place in the chain.
    bridge->dev = encoder->dev;
    bridge->encoder = encoder;
    // Inserts right behind previous, or at the head when previous is null. Attaching A and then B,
    // both with null, gives the chain B, A.
    list_add(&bridge->chain_node, previous ? &previous->chain_node : &encoder->bridge_chain);

    int ret = 0;
    if (bridge->funcs->attach) {
        ret = bridge->funcs->attach(bridge, flags);
        // Only negative results are failures; a positive one is dropped and the function returns
        // 0.
        if (ret < 0)
            goto err_unlink;
    }
    // Bridges with atomic_reset take part in atomic updates through a private object. Those
    // without it have no state there, which is why the chain check tolerates missing states in
    // places.
    if (bridge->funcs->atomic_reset) {
        drm_kms_bridge_state* state = bridge->funcs->atomic_reset(bridge);
        if (IS_ERR_OR_NULL(state)) {
            ret = state ? static_cast<int>(PTR_ERR(state)) : -ENOMEM;
            // The attach step has succeeded by now, so it is undone. When attach itself fails,
            // detach is not called.
            if (bridge->funcs->detach)
                bridge->funcs->detach(bridge);
            goto err_unlink;
        }
        drm_private_obj_setup(encoder->dev, &bridge->base, &state->base, &bridge_private_state_funcs);
    }
    return 0;

err_unlink:
    list_del(&bridge->chain_node);
    bridge->dev = nullptr;
    bridge->encoder = nullptr;
    drm_error_print("failed to attach bridge to encoder %s: %d\n", encoder->name, ret);
    return ret;
}

void drm_bridge_detach_from_encoder(drm_kms_bridge* bridge)
{
    if (WARN_ON(!bridge) || WARN_ON(!bridge->dev))
        return;
    // Undoes the steps of attaching in reverse order. The test must match the one made there,
    // since the private object exists only for bridges with atomic_reset.
    if (bridge->funcs->atomic_reset)
        drm_private_obj_teardown(&bridge->base);
    if (bridge->funcs->detach)
        bridge->funcs->detach(bridge);
    list_del(&bridge->chain_node);
    // Clearing dev lets the bridge be attached again.
    bridge->dev = nullptr;
}

// Null when the update holds no state for this bridge. The enable and disable walks use the old
// state, the chain check the new one.
drm_kms_bridge_state* drm_atomic_get_old_bridge_state(const drm_kms_atomic_state* state,
                                                      const drm_kms_bridge* bridge)
{
    return to_bridge_state(drm_atomic_get_old_private_obj_state(state, &bridge->base));
}

drm_kms_bridge_state* drm_atomic_get_new_bridge_state(const drm_kms_atomic_state* state,
                                                      const drm_kms_bridge* bridge)
{
    return to_bridge_state(drm_atomic_get_new_private_obj_state(state, &bridge->base));
}

// ---------------------------------------------------------------------------
// Chain walks.

bool drm_bridge_chain_fixup_mode(drm_kms_bridge* bridge, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode)
{
    // Stays true for a null bridge and for a chain without the hook. Since each bridge edits the
    // same adjusted_mode, a later one sees the changes of those in front.
    bool ok = true;
    walk_forward(bridge, [&](drm_kms_bridge* b) {
        if (b->funcs->mode_fixup && !b->funcs->mode_fixup(b, mode, adjusted_mode))
            ok = false;
        return ok;
    });
    return ok;
}

drm_mode_status drm_bridge_chain_validate_mode(drm_kms_bridge* bridge, const drm_kms_display_info* info,
                                               const drm_kms_mode* mode)
{
    // The first status other than MODE_OK ends the walk and is returned as it is.
    drm_mode_status status = MODE_OK;
    walk_forward(bridge, [&](drm_kms_bridge* b) {
        if (b->funcs->mode_valid)
            status = b->funcs->mode_valid(b, info, mode);
        return status == MODE_OK;
    });
    return status;
}

namespace {

using plain_step = void (*)(drm_kms_bridge*);
using atomic_step = void (*)(drm_kms_bridge*, drm_kms_bridge_state*);

enum class chain_order { forward, backward };

template <typename Fn>
void walk(drm_kms_bridge* bridge, chain_order order, Fn fn)
{
    if (order == chain_order::backward)
        walk_backward(bridge, fn);
    else
        walk_forward(bridge, fn);
}

// The slot is a pointer to a member of the hook table, so one function serves all four plain
// steps. Hooks are optional, and a bridge without one does not stop the walk.
void run_plain(drm_kms_bridge* bridge, chain_order order, plain_step drm_kms_bridge_funcs::*slot)
{
    walk(bridge, order, [slot](drm_kms_bridge* b) {
        if (b->funcs->*slot)
            (b->funcs->*slot)(b);
        return true;
    });
}

// The atomic slot with the bridge's old state in the update, else the plain
// one; a bridge of the update without its state ends the walk.
void run_atomic(drm_kms_bridge* bridge, drm_kms_atomic_state* state, chain_order order,
                atomic_step drm_kms_bridge_funcs::*atomic, plain_step drm_kms_bridge_funcs::*plain)
{
    walk(bridge, order, [&](drm_kms_bridge* b) {
        if (b->funcs->*atomic) {
            drm_kms_bridge_state* old_state = drm_atomic_get_old_bridge_state(state, b);
            if (WARN_ON(!old_state))
                return false;
            (b->funcs->*atomic)(b, old_state);
        } else if (b->funcs->*plain) {
            (b->funcs->*plain)(b);
        }
        return true;
    });
}

}  // namespace

// Disable runs from the last bridge back to the given one, post_disable the other way. For A, B, C
// that is C, B, A and then A, B, C. Enabling mirrors it: pre_enable backward, enable forward.
void drm_bridge_chain_run_disable(drm_kms_bridge* bridge)
{
    run_plain(bridge, chain_order::backward, &drm_kms_bridge_funcs::disable);
}

void drm_bridge_chain_run_post_disable(drm_kms_bridge* bridge)
{
    run_plain(bridge, chain_order::forward, &drm_kms_bridge_funcs::post_disable);
}

void drm_bridge_chain_run_mode_set(drm_kms_bridge* bridge, const drm_kms_mode* mode,
                                   const drm_kms_mode* adjusted_mode)
{
    walk_forward(bridge, [&](drm_kms_bridge* b) {
        if (b->funcs->mode_set)
            b->funcs->mode_set(b, mode, adjusted_mode);
        return true;
    });
}

void drm_bridge_chain_run_pre_enable(drm_kms_bridge* bridge)
{
    run_plain(bridge, chain_order::backward, &drm_kms_bridge_funcs::pre_enable);
}

void drm_bridge_chain_run_enable(drm_kms_bridge* bridge)
{
    run_plain(bridge, chain_order::forward, &drm_kms_bridge_funcs::enable);
}

// The four atomic walks keep the orders of the plain ones. A bridge with the atomic hook never
// gets the plain one for that step, so chains can mix both kinds.
void drm_bridge_chain_atomic_disable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state)
{
    run_atomic(bridge, state, chain_order::backward, &drm_kms_bridge_funcs::atomic_disable,
               &drm_kms_bridge_funcs::disable);
}

void drm_bridge_chain_atomic_post_disable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state)
{
    run_atomic(bridge, state, chain_order::forward, &drm_kms_bridge_funcs::atomic_post_disable,
               &drm_kms_bridge_funcs::post_disable);
}

void drm_bridge_chain_atomic_pre_enable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state)
{
    run_atomic(bridge, state, chain_order::backward, &drm_kms_bridge_funcs::atomic_pre_enable,
               &drm_kms_bridge_funcs::pre_enable);
}

void drm_bridge_chain_atomic_enable_all(drm_kms_bridge* bridge, drm_kms_atomic_state* state)
{
    run_atomic(bridge, state, chain_order::forward, &drm_kms_bridge_funcs::atomic_enable,
               &drm_kms_bridge_funcs::enable);
}

// ---------------------------------------------------------------------------
// The chain check.

namespace {

// Bundles the arguments that each step of the check needs. It holds borrowed pointers and lives
// only for one call of drm_bridge_chain_atomic_check_all.
struct chain_check {
    drm_kms_bridge* first;
    drm_kms_crtc_state* crtc_state;
    drm_kms_connector_state* conn_state;

    drm_kms_bridge_state* new_state(const drm_kms_bridge* b) const
    {
        return drm_atomic_get_new_bridge_state(crtc_state->owner_state, b);
    }

    // Picks the input format of cur (and, recursively, of every bridge in
    // front of it) that gives out_fmt at cur's output.
    int select_input(drm_kms_bridge* cur, u32 out_fmt) const
    {
        drm_kms_bridge_state* cur_state = new_state(cur);
        // The search ends at first, even if the encoder's chain has bridges in front of it.
        drm_kms_bridge* prev = cur == first ? nullptr : previous_in_chain(cur);

        // A bridge without the hook cannot say what input it needs, so the one in front is asked
        // for MEDIA_BUS_FMT_FIXED. A state is optional here, and is filled in when there is one.
        if (!cur->funcs->atomic_get_input_bus_fmts) {
            if (prev) {
                int ret = select_input(prev, MEDIA_BUS_FMT_FIXED);
                if (ret)
                    return ret;
            }
            if (cur_state) {
                cur_state->input_bus_cfg.format = MEDIA_BUS_FMT_FIXED;
                cur_state->output_bus_cfg.format = out_fmt;
            }
            return 0;
        }

        if (WARN_ON(!cur_state))
            return -EINVAL;
        u32 count = 0;
        u32* in_fmts = cur->funcs->atomic_get_input_bus_fmts(cur, cur_state, crtc_state, conn_state, out_fmt, &count);
        // An empty answer means that out_fmt cannot be produced, which lets the caller try another
        // format. The count is tested before the pointer, so a null array with a non-zero count is
        // reported as a failed allocation instead.
        if (!count) {
            kfree(in_fmts);
            return -ENOTSUPP;
        }
        if (!in_fmts)
            return -ENOMEM;

        int ret = 0;
        u32 i = 0;
        if (prev) {
            // Tries the inputs in the order the bridge lists them. If the bridge in front refuses
            // the first with -ENOTSUPP and takes the second, i stops at 1. Any other error ends
            // the search, as a different format would not cure it.
            for (; i < count; i++) {
                ret = select_input(prev, in_fmts[i]);
                if (ret != -ENOTSUPP)
                    break;
            }
        }
        // Formats are stored only after everything in front has agreed, so a refused attempt
        // leaves no half-chosen formats behind. The first bridge has nobody to ask and takes entry
        // 0.
        if (!ret) {
            cur_state->input_bus_cfg.format = in_fmts[i];
            cur_state->output_bus_cfg.format = out_fmt;
        }
        kfree(in_fmts);
        return ret;
    }

    // Negotiation starts at the output of the last bridge and works back towards first. Output
    // formats are tried in turn until one fits the whole chain.
    int select_bus_formats() const
    {
        drm_kms_bridge* last = last_in_chain(first);
        const drm_kms_display_info* info = &conn_state->connector->display_info;
        u32 count = 1;
        u32* out_fmts;
        if (last->funcs->atomic_get_output_bus_fmts) {
            drm_kms_bridge_state* last_state = new_state(last);
            if (WARN_ON(!last_state))
                return -EINVAL;
            count = 0;
            out_fmts = last->funcs->atomic_get_output_bus_fmts(last, last_state, crtc_state, conn_state, &count);
            if (!count) {
                kfree(out_fmts);
                return -ENOTSUPP;
            }
            if (!out_fmts)
                return -ENOMEM;
        } else {
            // The single fallback format goes into an allocated array, so both branches can share
            // the loop and the kfree below.
            out_fmts = static_cast<u32*>(kmalloc(sizeof(u32), ALLOC_KERNEL));
            if (!out_fmts)
                return -ENOMEM;
            out_fmts[0] = info->num_bus_formats ? info->bus_formats[0] : MEDIA_BUS_FMT_FIXED;
        }

        // Starting with -ENOTSUPP gets the loop going, and is also the result when every format is
        // refused.
        int ret = -ENOTSUPP;
        for (u32 i = 0; i < count && ret == -ENOTSUPP; i++)
            ret = select_input(last, out_fmts[i]);
        kfree(out_fmts);
        return ret;
    }

    // Bus flags travel from the connector back through the chain.
    void propagate_bus_flags(drm_kms_bridge* b) const
    {
        drm_kms_bridge_state* state = new_state(b);
        if (!state)
            return;
        u32 flags = 0;
        if (drm_kms_bridge* next = next_in_chain(b)) {
            if (drm_kms_bridge_state* next_state = new_state(next))
                flags = next_state->input_bus_cfg.flags;
        } else {
            flags = conn_state->connector->display_info.bus_flags;
        }
        // The input flags default to the output flags. The bridge's atomic_check runs next and may
        // change them before the bridge in front picks them up.
        state->output_bus_cfg.flags = flags;
        state->input_bus_cfg.flags = flags;
    }

    // atomic_check takes precedence over mode_fixup, and needs a state in the update. A refusal by
    // mode_fixup has no error code of its own and becomes -EINVAL.
    int check_one(drm_kms_bridge* b) const
    {
        if (b->funcs->atomic_check) {
            drm_kms_bridge_state* state = new_state(b);
            if (WARN_ON(!state))
                return -EINVAL;
            return b->funcs->atomic_check(b, state, crtc_state, conn_state);
        }
        if (b->funcs->mode_fixup && !b->funcs->mode_fixup(b, &crtc_state->mode, &crtc_state->adjusted_mode))
            return -EINVAL;
        return 0;
    }
};

}  // namespace

int drm_bridge_chain_atomic_check_all(drm_kms_bridge* bridge, drm_kms_crtc_state* crtc_state,
                                      drm_kms_connector_state* conn_state)
{
    // An output without bridges has nothing to check.
    if (!bridge)
        return 0;
    const chain_check check = {bridge, crtc_state, conn_state};
    // Formats are settled first, so the atomic_check hooks see the chosen ones in their state.
    int ret = check.select_bus_formats();
    if (ret)
        return ret;
    // Backward, because each bridge takes its output flags from the input flags of the one behind
    // it, which must be final by then.
    walk_backward(bridge, [&](drm_kms_bridge* b) {
        check.propagate_bus_flags(b);
        ret = check.check_one(b);
        return ret == 0;
    });
    return ret;
}

// ---------------------------------------------------------------------------
// Queries and hot-plug notification.

drm_connector_status drm_bridge_query_detect(drm_kms_bridge* bridge)
{
    // The ops bit is the only guard in these queries. A bridge that sets a bit must provide the
    // matching hook, which is called without a null test.
    if (!(bridge->ops & DRM_BRIDGE_OP_DETECT))
        return connector_status_unknown;
    return bridge->funcs->detect(bridge);
}

int drm_bridge_query_modes(drm_kms_bridge* bridge, drm_kms_connector* connector)
{
    if (!(bridge->ops & DRM_BRIDGE_OP_MODES))
        return 0;
    return bridge->funcs->get_modes(bridge, connector);
}

// The caller owns the returned EDID and frees it with drm_edid_free.
drm_edid* drm_bridge_query_edid(drm_kms_bridge* bridge, drm_kms_connector* connector)
{
    if (!(bridge->ops & DRM_BRIDGE_OP_EDID))
        return nullptr;
    return bridge->funcs->get_edid(bridge, connector);
}

void drm_bridge_hpd_start(drm_kms_bridge* bridge, drm_bridge_hpd_fn cb, void* data)
{
    if (!(bridge->ops & DRM_BRIDGE_OP_HPD))
        return;
    mutex_guard guard(&bridge->hpd_mutex);
    // One listener at a time: a second start warns and leaves the first callback and its data in
    // place.
    if (WARN(bridge->hpd_cb, "Hot plug detection already enabled\n"))
        return;
    bridge->hpd_cb = cb;
    bridge->hpd_data = data;
    if (bridge->funcs->hpd_enable)
        bridge->funcs->hpd_enable(bridge);
}

void drm_bridge_hpd_stop(drm_kms_bridge* bridge)
{
    if (!(bridge->ops & DRM_BRIDGE_OP_HPD))
        return;
    mutex_guard guard(&bridge->hpd_mutex);
    // Detection is switched off before the callback is cleared, all under the mutex.
    if (bridge->funcs->hpd_disable)
        bridge->funcs->hpd_disable(bridge);
    bridge->hpd_cb = nullptr;
    bridge->hpd_data = nullptr;
}

// The callback runs with hpd_mutex held, so drm_bridge_hpd_stop waits for a running one, and none
// starts after it returns. For the same reason the callback must not start or stop detection on
// this bridge. Reports without a listener are dropped.
void drm_bridge_hpd_report(drm_kms_bridge* bridge, drm_connector_status status)
{
    mutex_guard guard(&bridge->hpd_mutex);
    if (bridge->hpd_cb)
        bridge->hpd_cb(bridge->hpd_data, status);
}

}  // namespace vmod
