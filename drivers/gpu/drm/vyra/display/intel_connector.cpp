// The driver's connector record, the callbacks every output shares and
// the connector properties common to the driver.
#include "drivers/gpu/drm/vyra/display/intel_connector.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_crtc.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr drm_prop_enum_item conn_force_audio_names[] = {
    {HDMI_AUDIO_OFF_DVI, "force-dvi"},
    {HDMI_AUDIO_OFF, "off"},
    {HDMI_AUDIO_AUTO, "auto"},
    {HDMI_AUDIO_ON, "on"},
};

constexpr drm_prop_enum_item conn_broadcast_rgb_names[] = {
    {INTEL_BROADCAST_RGB_AUTO, "Automatic"},
    {INTEL_BROADCAST_RGB_FULL, "Full"},
    {INTEL_BROADCAST_RGB_LIMITED, "Limited 16:235"},
};

// The array is taken by reference so that N is deduced from the table itself: 4 for the audio
// names, 3 for the broadcast ones. Adding a row to a table therefore needs no change where the
// property is made, and passing a plain pointer does not compile.
template <usize N>
constexpr int conn_count(const drm_prop_enum_item (&)[N])
{
    return static_cast<int>(N);
}

vyra_device* conn_device(const driver_connector* connector) { return to_vyra_device(connector->base.dev); }

}  // namespace

driver_connector* intel_connector_create()
{
    auto* connector = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    if (!connector)
        return nullptr;
    // The state is a second allocation, so a failure here has to free the connector before
    // returning null.
    auto* state = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    if (!state) {
        kfree(connector);
        return nullptr;
    }
    // From here the state hangs off base.state, which is where intel_connector_discard looks for
    // it.
    drm_atomic_helper_connector_state_attach(&connector->base, &state->base);
    connector->get_hw_state = intel_connector_read_hw_state;
    return connector;
}

// Frees just the two allocations made by intel_connector_create. EDIDs, a panel or an MST port
// reference gained since then are released only by intel_connector_teardown.
void intel_connector_discard(driver_connector* connector)
{
    if (connector->base.state)
        kfree(to_digital_connector_state(connector->base.state));
    kfree(connector);
}

// Releases what the connector holds first, then the core's part, and the record last, because base
// lies inside the record and every earlier step still reads it.
void intel_connector_teardown(drm_kms_connector* base)
{
    driver_connector* connector = to_driver_connector(base);
    drm_edid_free(connector->detected_edid);
    // This field has three forms: null, an owned EDID, or the error marker left by
    // intel_connector_keep_panel_edid. A marker is not an allocation and must not reach
    // drm_edid_free.
    if (!IS_ERR_OR_NULL(connector->edid))
        drm_edid_free(connector->edid);
    if (connector->panel) {
        intel_panel_release_modes(connector->panel);
        kfree(connector->panel);
        connector->panel = nullptr;
    }
    drm_connector_teardown(base);
    // The reference keeps the port's memory valid for as long as the connector points to it, so it
    // is dropped only after the core's teardown.
    if (connector->port)
        drm_dp_mst_port_memref_put(connector->port);
    kfree(connector);
}

int intel_connector_late_register(drm_kms_connector* connector)
{
    return intel_backlight_device_register(to_driver_connector(connector));
}

void intel_connector_early_unregister(drm_kms_connector* connector)
{
    intel_backlight_device_unregister(to_driver_connector(connector));
}

// The pointer is stored before the core is called, so it stays set even when an error is returned.
int intel_connector_bind_encoder(driver_connector* connector, intel_encoder* encoder)
{
    connector->encoder = encoder;
    return drm_connector_add_possible_encoder(&connector->base, &encoder->base);
}

// The warning does not stop a null from being returned, so callers have to check the result, as
// intel_connector_read_hw_state does.
intel_encoder* intel_connector_own_encoder(const driver_connector* connector)
{
    intel_encoder* encoder = connector->encoder;
    vyra_warn_on(conn_device(connector), !encoder, "drm_WARN_ON(!encoder)");
    return encoder;
}

bool intel_connector_read_hw_state(driver_connector* connector)
{
    intel_encoder* encoder = intel_connector_own_encoder(connector);
    // The encoder's hook also reports a pipe. Only its on/off answer is wanted here, so the pipe
    // goes into a local that is dropped.
    pipe scratch = INVALID_PIPE;
    return encoder && encoder->read_hw_state(encoder, &scratch);
}

int intel_connector_current_pipe(driver_connector* connector)
{
    vyra_device* dev = conn_device(connector);
    // A missing lock is only reported; the state is still read afterwards.
    vyra_warn_on(dev, !drm_modeset_is_locked(&dev->drm.mode_config.connection_mutex),
                 "drm_WARN_ON(!drm_modeset_is_locked(&dev->mode_config.connection_mutex))");
    const drm_kms_connector_state* state = connector->base.state;
    if (!state || !state->crtc)
        return -1;
    return to_intel_crtc(state->crtc)->pipe;
}

// A failure to set the property is ignored and the modes are added regardless. The EDID stays the
// caller's to keep or free.
int intel_connector_apply_edid(driver_connector* connector, const drm_edid* edid)
{
    (void)drm_connector_set_edid_blob(&connector->base, edid);
    return drm_edid_add_connector_modes(&connector->base, edid);
}

// Takes ownership of the EDID on both paths, so the caller must not free it afterwards. An EDID
// that yields 3 modes is stored; one that yields 0 is freed and leaves -EINVAL; a null skips the
// parsing and leaves -ENOENT.
void intel_connector_keep_panel_edid(driver_connector* connector, drm_edid* edid)
{
    if (edid && intel_connector_apply_edid(connector, edid) > 0) {
        connector->edid = edid;
        return;
    }
    drm_edid_free(edid);
    connector->edid = static_cast<drm_edid*>(ERR_PTR(edid ? -EINVAL : -ENOENT));
}

int intel_ddc_read_modes(driver_connector* connector, i2c_bus_adapter* adapter)
{
    drm_edid* edid = drm_edid_fetch_for_connector(&connector->base, adapter);
    if (!edid)
        return 0;
    int count = intel_connector_apply_edid(connector, edid);
    // The connector keeps no pointer to this EDID, unlike a fixed panel's, so it is freed once its
    // modes are counted.
    drm_edid_free(edid);
    return count;
}

void intel_connector_add_audio_property(driver_connector* connector)
{
    vyra_device* dev = conn_device(connector);
    // A reference to the device's slot, so the property made for the first connector is stored
    // there and reused by later ones. If making it fails the slot stays null, and the next
    // connector tries again.
    drm_kms_property*& prop = dev->display_core.force_audio_property;
    if (!prop)
        prop = drm_property_new_enum(&dev->drm, 0, "audio", conn_force_audio_names, conn_count(conn_force_audio_names));
    if (prop)
        drm_object_add_property(&connector->base.base, prop, 0);
}

void intel_connector_add_broadcast_rgb_property(driver_connector* connector)
{
    vyra_device* dev = conn_device(connector);
    drm_kms_property*& prop = dev->display_core.broadcast_rgb_property;
    if (!prop)
        prop = drm_property_new_enum(&dev->drm, DRM_MODE_PROP_ENUM, "Broadcast RGB", conn_broadcast_rgb_names,
                                     conn_count(conn_broadcast_rgb_names));
    if (prop)
        drm_object_add_property(&connector->base.base, prop, 0);
}

void intel_connector_add_aspect_ratio_property(driver_connector* connector)
{
    drm_dev* dev = connector->base.dev;
    // Zero means success, after which the property is found in the device's mode_config rather
    // than returned.
    if (drm_connector_new_aspect_ratio_prop(dev) == 0)
        drm_object_add_property(&connector->base.base, dev->mode_config.aspect_ratio_property, 0);
}

void intel_connector_add_hdmi_colorspace_property(driver_connector* connector)
{
    // The property has to be made for this connector before it can be attached. HDMI and DP differ
    // only in this first call.
    if (drm_connector_new_hdmi_colorspace_prop(&connector->base) == 0)
        (void)drm_connector_add_colorspace_prop(&connector->base);
}

void intel_connector_add_dp_colorspace_property(driver_connector* connector)
{
    if (drm_connector_new_dp_colorspace_prop(&connector->base) == 0)
        (void)drm_connector_add_colorspace_prop(&connector->base);
}

// The core lets go of the encoder before its memory is freed. kfree needs the address the
// allocation began at, hence the need for the driver encoder to come first in the output's record.
void intel_encoder_teardown(drm_kms_encoder* encoder)
{
    drm_encoder_teardown(encoder);
    kfree(to_intel_encoder(encoder));
}

// Nothing here computes the firmware's id of an output (not every
// connector on the device's list is the driver's own): each keeps the 0 it
// was created with.
u32 intel_connector_acpi_device_id(const drm_kms_connector*) { return 0; }

}  // namespace vmod
