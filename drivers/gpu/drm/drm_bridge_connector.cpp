// The connector in front of a bridge chain: detection, EDID and modes come
// from the last bridges in the chain that offer them.
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_probe_helper.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Each bridge pointer names the bridge that serves one task, and is null when none in the chain
// offers it. They are borrowed, picked once in drm_bridge_connector_new, and may all point to the
// same bridge.
struct bridge_connector {
    drm_kms_connector base;
    drm_kms_encoder* encoder;
    drm_kms_bridge* bridge_edid;
    drm_kms_bridge* bridge_hpd;
    drm_kms_bridge* bridge_detect;
    drm_kms_bridge* bridge_modes;
};

bridge_connector* to_bridge_connector(drm_kms_connector* connector)
{
    return container_of(connector, &bridge_connector::base);
}

// Every bridge of the chain hears of a new status.
void notify_bridges(bridge_connector* bc, drm_connector_status status)
{
    for (drm_kms_bridge* bridge : drm_list_entries(&bc->encoder->bridge_chain, &drm_kms_bridge::chain_node))
        if (bridge->funcs->hpd_notify)
            bridge->funcs->hpd_notify(bridge, status);
}

// Called from drm_bridge_hpd_report, with data being the pointer given to drm_bridge_hpd_start.
void bridge_connector_hpd_cb(void* data, drm_connector_status status)
{
    auto* bc = static_cast<bridge_connector*>(data);
    drm_kms_connector* connector = &bc->base;
    drm_dev* dev = connector->dev;
    drm_connector_status old_status;
    {
        // Held just for swapping the status, and released before the bridges and the hot-plug
        // notification are called. It nests inside the bridge's hpd_mutex, which the reporting
        // function holds.
        mutex_guard guard(&dev->mode_config.mutex);
        old_status = connector->status;
        connector->status = status;
    }
    // A repeated report of the same status ends here, so neither bridges nor listeners hear of it
    // twice.
    if (old_status == status)
        return;
    notify_bridges(bc, status);
    drm_output_hotplug_notify(dev);
}

drm_connector_status bridge_connector_detect(drm_kms_connector* connector, bool)
{
    bridge_connector* bc = to_bridge_connector(connector);
    if (bc->bridge_detect) {
        drm_connector_status status = drm_bridge_query_detect(bc->bridge_detect);
        // Unlike the hot-plug path, this tells the bridges after every query, changed or not.
        notify_bridges(bc, status);
        return status;
    }
    switch (connector->connector_type) {
    case DRM_MODE_CONNECTOR_DPI:
    case DRM_MODE_CONNECTOR_LVDS:
    case DRM_MODE_CONNECTOR_DSI:
    case DRM_MODE_CONNECTOR_eDP:
        // Built-in panels are always there.
        return connector_status_connected;
    default:
        return connector_status_unknown;
    }
}

void bridge_connector_destroy(drm_kms_connector* connector)
{
    bridge_connector* bc = to_bridge_connector(connector);
    // Detection stops first, as its callback holds a pointer to bc and must not run once that is
    // freed.
    if (bc->bridge_hpd)
        drm_bridge_hpd_stop(bc->bridge_hpd);
    drm_connector_teardown(connector);
    kfree(bc);
}

// The empty braces leave all other hooks null.
constexpr drm_kms_connector_funcs bridge_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.detect = bridge_connector_detect;
    f.destroy = bridge_connector_destroy;
    return f;
}();

}  // namespace

int drm_bridge_connector_get_modes(drm_kms_connector* connector)
{
    bridge_connector* bc = to_bridge_connector(connector);
    // A bridge with EDID takes precedence over one with a mode list. If reading or checking the
    // EDID fails, the result is 0 modes; bridge_modes is not tried instead.
    if (bc->bridge_edid) {
        drm_edid* edid = drm_bridge_query_edid(bc->bridge_edid, connector);
        if (!edid || !drm_edid_check_all(edid)) {
            drm_edid_free(edid);
            (void)drm_connector_set_edid_blob(connector, nullptr);
            return 0;
        }
        (void)drm_connector_set_edid_blob(connector, edid);
        int count = drm_edid_add_connector_modes(connector, edid);
        // The EDID belongs to this function, and is freed once the modes have been taken from it.
        drm_edid_free(edid);
        return count;
    }
    if (bc->bridge_modes)
        return drm_bridge_query_modes(bc->bridge_modes, connector);
    return 0;
}

// Looks at the chain once, so all bridges must be attached to the encoder before this call.
drm_kms_connector* drm_bridge_connector_new(drm_dev* dev, drm_kms_encoder* encoder)
{
    // Zeroed memory leaves the bridge pointers null for tasks that nobody offers.
    auto* bc = static_cast<bridge_connector*>(kzalloc(sizeof(bridge_connector), ALLOC_KERNEL));
    if (!bc)
        return ERR_PTR<drm_kms_connector>(-ENOMEM);
    bc->encoder = encoder;

    int type = DRM_MODE_CONNECTOR_Unknown;
    i2c_bus_adapter* ddc = nullptr;
    bool interlace = true;
    // The last bridge offering something is the one nearest the sink.
    for (drm_kms_bridge* bridge : drm_list_entries(&encoder->bridge_chain, &drm_kms_bridge::chain_node)) {
        // A single bridge that cannot do interlace rules it out for the whole chain.
        interlace = interlace && bridge->interlace_allowed;
        // Later bridges overwrite earlier ones, separately for each task. If the first and second
        // of three offer EDID and only the first offers detection, bridge_edid is the second and
        // bridge_detect the first. Type and ddc are chosen in the same way.
        if (bridge->ops & DRM_BRIDGE_OP_EDID)
            bc->bridge_edid = bridge;
        if (bridge->ops & DRM_BRIDGE_OP_HPD)
            bc->bridge_hpd = bridge;
        if (bridge->ops & DRM_BRIDGE_OP_DETECT)
            bc->bridge_detect = bridge;
        if (bridge->ops & DRM_BRIDGE_OP_MODES)
            bc->bridge_modes = bridge;
        if (bridge->type)
            type = bridge->type;
        if (bridge->ddc)
            ddc = bridge->ddc;
    }

    drm_kms_connector* connector = &bc->base;
    connector->interlace_allowed = interlace;
    int ret = drm_connector_setup_with_ddc(dev, connector, &bridge_connector_funcs, type, ddc);
    if (ret) {
        // The connector was not set up, so bc is freed directly and not through the destroy hook.
        kfree(bc);
        return ERR_PTR<drm_kms_connector>(ret);
    }

    // Hot-plug reports are preferred; polling is set up only when there is a bridge to ask but
    // none that reports by itself. Starting comes after connector set-up, because the callback
    // uses connector->dev.
    if (bc->bridge_hpd) {
        connector->polled = DRM_CONNECTOR_POLL_HPD;
        drm_bridge_hpd_start(bc->bridge_hpd, bridge_connector_hpd_cb, bc);
    } else if (bc->bridge_detect) {
        connector->polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
    }
    return connector;
}

}  // namespace vmod
