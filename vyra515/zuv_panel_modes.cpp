// Panel mode overrides: standard sizes through the panel's fixed timing.
#include <vyra515/zuv_panel_modes.h>

#include <drivers/gpu/drm/vyra/display/intel_connector.h>
#include <drm/drm_connector.h>
#include <drm/drm_drv.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>

namespace vmod {

namespace {

struct panel_size {
    u16 width;
    u16 height;
};

constexpr panel_size panel_standard_sizes[] = {
    {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},
    {1440, 900},  {1600, 900},  {1680, 1050}, {1600, 1200}, {1920, 1080}, {1920, 1200}, {2560, 1440},
};

// A private copy of a connector helper table and the table it replaces.
struct panel_override_slot {
    drm_kms_connector_helper_ops ops;
    const drm_kms_connector_helper_ops* own;  // none: the slot is free
};

constexpr usize panel_slot_count = 3;
// Slots start out free and are never released, because connectors keep pointing at the ops inside
// them.
panel_override_slot panel_slots[panel_slot_count];
panel_fixed_mode_fn panel_fixed_mode_lookup;

// Recognises an overridden connector by address: its helper table is the copy inside a slot.
// Returns none for a connector that still uses its own table.
panel_override_slot* panel_slot_of(const drm_kms_connector* connector)
{
    for (panel_override_slot& slot : panel_slots)
        if (slot.own && connector->helper_private == &slot.ops)
            return &slot;
    return nullptr;
}

const drm_kms_mode* panel_fixed_mode(drm_kms_connector* connector)
{
    return panel_fixed_mode_lookup ? panel_fixed_mode_lookup(connector) : nullptr;
}

bool panel_kind(int type)
{
    return type == DRM_MODE_CONNECTOR_eDP || type == DRM_MODE_CONNECTOR_DSI || type == DRM_MODE_CONNECTOR_LVDS;
}

// The slot holding a copy of the table, else a free one made into one;
// none when all are taken by other tables.
panel_override_slot* panel_slot_for(const drm_kms_connector_helper_ops* own)
{
    panel_override_slot* free_slot = nullptr;
    for (panel_override_slot& slot : panel_slots) {
        // Connectors that share one helper table also share one slot, so the limit of three counts
        // distinct tables, not panels.
        if (slot.own == own)
            return &slot;
        if (!slot.own && !free_slot)
            free_slot = &slot;
    }
    if (free_slot) {
        // The whole table is copied first so that the other callbacks stay the driver's own; only
        // the two below are replaced.
        free_slot->ops = *own;
        free_slot->ops.get_modes = panel_add_standard_modes;
        free_slot->ops.mode_valid = panel_mode_valid_fixed;
        free_slot->own = own;
    }
    return free_slot;
}

bool panel_probed_has(drm_kms_connector* connector, u16 width, u16 height)
{
    // Only the size is compared, so a probed 1280x720 at any refresh rate keeps the standard one
    // from being added.
    for (const drm_kms_mode* mode : drm_list_entries(&connector->probed_modes, &drm_kms_mode::head))
        if (mode->hdisplay == width && mode->vdisplay == height)
            return true;
    return false;
}

}  // namespace

void panel_modes_override_install(drm_dev* dev)
{
    panel_modes_override_install_with(dev, intel_connector_panel_fixed_mode);
}

void panel_modes_override_install_with(drm_dev* dev, panel_fixed_mode_fn fixed_mode)
{
    panel_fixed_mode_lookup = fixed_mode;
    // A device without a display has no mode configuration.
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return;
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        const drm_kms_connector_helper_ops* own = connector->helper_private;
        // An overridden connector must be skipped on a repeated install. Otherwise the override
        // would be recorded as the connector's own table, and panel_add_standard_modes would end
        // up calling itself without end. A table without get_modes is left alone because the
        // override calls it unconditionally.
        if (!panel_kind(connector->connector_type) || !own || panel_slot_of(connector) || !own->get_modes)
            continue;
        // With no slot left, the connector simply keeps its own table.
        if (panel_override_slot* slot = panel_slot_for(own))
            connector->helper_private = &slot->ops;
    }
    drm_connector_iter_finish(&iter);
}

// Returns the driver's own mode count plus the sizes added. On a 1920x1080 panel up to ten are
// added, 640x480 to 1680x1050; 1600x1200 and 1920x1200 are too tall, 2560x1440 is too large and
// 1920x1080 is the panel's own size.
int panel_add_standard_modes(drm_kms_connector* connector)
{
    // The slot is used without a check, so this may run only through a slot's table, where the
    // lookup always succeeds.
    const drm_kms_connector_helper_ops* own = panel_slot_of(connector)->own;
    int count = own->get_modes(connector);
    const drm_kms_mode* fixed = panel_fixed_mode(connector);
    if (!fixed)
        return count;
    for (const panel_size& size : panel_standard_sizes) {
        if (size.width > fixed->hdisplay || size.height > fixed->vdisplay ||
            (size.width == fixed->hdisplay && size.height == fixed->vdisplay) ||
            panel_probed_has(connector, size.width, size.height))
            continue;
        // The duplicate keeps the panel's clock and blanking timing, and only the visible size
        // changes. The name is made again afterwards because the copied one still states the
        // panel's size.
        drm_kms_mode* mode = drm_mode_duplicate(connector->dev, fixed);
        if (!mode)
            continue;
        mode->hdisplay = size.width;
        mode->vdisplay = size.height;
        mode->type |= DRM_MODE_TYPE_DRIVER;
        drm_mode_make_name(mode);
        // The connector's probed list owns the mode from here on, and later panel_probed_has calls
        // see it.
        drm_connector_add_probed_mode(connector, mode);
        count++;
    }
    return count;
}

// A mode that fits within the panel is judged by the panel's fixed timing: 1280x720 on a 1920x1080
// panel is validated as 1920x1080. A larger mode, or any mode when no fixed one is known, goes to
// the driver's validator unchanged. Without a validator the answer is MODE_OK.
drm_mode_status panel_mode_valid_fixed(drm_kms_connector* connector, drm_kms_mode* mode)
{
    const drm_kms_connector_helper_ops* own = panel_slot_of(connector)->own;
    const drm_kms_mode* fixed = panel_fixed_mode(connector);
    if (fixed && mode->hdisplay <= fixed->hdisplay && mode->vdisplay <= fixed->vdisplay) {
        // The validator sees a copy: the panel's own mode is not its to change.
        drm_kms_mode check = *fixed;
        return own->mode_valid ? own->mode_valid(connector, &check) : MODE_OK;
    }
    return own->mode_valid ? own->mode_valid(connector, mode) : MODE_OK;
}

}  // namespace vmod
