// Connector properties: the standard ones every connector carries, the
// optional ones an output kind adds, the EDID, PATH and TILE blobs, the
// panel orientation and the names of their values.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_device.h>
#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/shims.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Describes connector properties as constant tables and turns the rows into DRM properties on
// demand. Each row names a property, its flags, range or value list, and the mode_config slot that
// holds the result, so the slots are the shared state. Work runs in two steps: a "new" function
// fills the slots of a device, or a field of the connector, and an "add" function attaches the
// property to one connector with a starting value. Skipped creation leaves a null slot, which
// attach() passes over. EDID updates refresh display info first and then the blobs built from it.
// The value lists also serve the text lookups.
template <typename T, usize N>
constexpr int count_of(const T (&)[N])
{
    return static_cast<int>(N);
}

// Serves both the DPMS property and drm_dpms_mode_text(), so a change here alters what user space
// sees and what the lookup returns.
constexpr drm_prop_enum_item dpms_list[] = {
    {DRM_MODE_DPMS_ON, "On"},
    {DRM_MODE_DPMS_STANDBY, "Standby"},
    {DRM_MODE_DPMS_SUSPEND, "Suspend"},
    {DRM_MODE_DPMS_OFF, "Off"},
};

constexpr drm_prop_enum_item link_status_list[] = {
    {DRM_MODE_LINK_STATUS_GOOD, "Good"},
    {DRM_MODE_LINK_STATUS_BAD, "Bad"},
};

// Choices user space may request for DVI-I. The list below reports what is connected, so it starts
// with Unknown where this one starts with Automatic.
constexpr drm_prop_enum_item dvi_i_select_list[] = {
    {DRM_MODE_SUBCONNECTOR_Automatic, "Automatic"},
    {DRM_MODE_SUBCONNECTOR_DVID, "DVI-D"},
    {DRM_MODE_SUBCONNECTOR_DVIA, "DVI-A"},
};

constexpr drm_prop_enum_item dvi_i_subconnector_list[] = {
    {DRM_MODE_SUBCONNECTOR_Unknown, "Unknown"},
    {DRM_MODE_SUBCONNECTOR_DVID, "DVI-D"},
    {DRM_MODE_SUBCONNECTOR_DVIA, "DVI-A"},
};

// Request side of the TV pair. It differs from tv_subconnector_list in its first entry alone, so a
// connector type added to one list normally belongs in the other too.
constexpr drm_prop_enum_item tv_select_list[] = {
    {DRM_MODE_SUBCONNECTOR_Automatic, "Automatic"},
    {DRM_MODE_SUBCONNECTOR_Composite, "Composite"},
    {DRM_MODE_SUBCONNECTOR_SVIDEO, "SVIDEO"},
    {DRM_MODE_SUBCONNECTOR_Component, "Component"},
    {DRM_MODE_SUBCONNECTOR_SCART, "SCART"},
};

constexpr drm_prop_enum_item tv_subconnector_list[] = {
    {DRM_MODE_SUBCONNECTOR_Unknown, "Unknown"},
    {DRM_MODE_SUBCONNECTOR_Composite, "Composite"},
    {DRM_MODE_SUBCONNECTOR_SVIDEO, "SVIDEO"},
    {DRM_MODE_SUBCONNECTOR_Component, "Component"},
    {DRM_MODE_SUBCONNECTOR_SCART, "SCART"},
};

constexpr drm_prop_enum_item dp_subconnector_list[] = {
    {DRM_MODE_SUBCONNECTOR_Unknown, "Unknown"},
    {DRM_MODE_SUBCONNECTOR_VGA, "VGA"},
    {DRM_MODE_SUBCONNECTOR_DVID, "DVI-D"},
    {DRM_MODE_SUBCONNECTOR_HDMIA, "HDMI"},
    {DRM_MODE_SUBCONNECTOR_DisplayPort, "DP"},
    {DRM_MODE_SUBCONNECTOR_Wireless, "Wireless"},
    {DRM_MODE_SUBCONNECTOR_Native, "Native"},
};

// Each value doubles as a bit position in the mask given to drm_connector_add_scaling_mode_prop().
// The values must therefore stay dense from zero, because that function derives its legal mask
// from the length of this list.
constexpr drm_prop_enum_item scaling_list[] = {
    {DRM_MODE_SCALE_NONE, "None"},
    {DRM_MODE_SCALE_FULLSCREEN, "Full"},
    {DRM_MODE_SCALE_CENTER, "Center"},
    {DRM_MODE_SCALE_ASPECT, "Full aspect"},
};

constexpr drm_prop_enum_item aspect_list[] = {
    {DRM_MODE_PICTURE_ASPECT_NONE, "Automatic"},
    {DRM_MODE_PICTURE_ASPECT_4_3, "4:3"},
    {DRM_MODE_PICTURE_ASPECT_16_9, "16:9"},
};

constexpr drm_prop_enum_item content_type_list[] = {
    {DRM_MODE_CONTENT_TYPE_NO_DATA, "No Data"},
    {DRM_MODE_CONTENT_TYPE_GRAPHICS, "Graphics"},
    {DRM_MODE_CONTENT_TYPE_PHOTO, "Photo"},
    {DRM_MODE_CONTENT_TYPE_CINEMA, "Cinema"},
    {DRM_MODE_CONTENT_TYPE_GAME, "Game"},
};

// The unknown orientation has no entry, since drm_connector_apply_panel_orientation() returns
// before attaching anything for it.
constexpr drm_prop_enum_item orientation_list[] = {
    {DRM_MODE_PANEL_ORIENTATION_NORMAL, "Normal"},
    {DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP, "Upside Down"},
    {DRM_MODE_PANEL_ORIENTATION_LEFT_UP, "Left Side Up"},
    {DRM_MODE_PANEL_ORIENTATION_RIGHT_UP, "Right Side Up"},
};

// HDMI and DisplayPort accept different sets of colorimetry, hence two lists under one property
// name. Both must contain Default, because drm_connector_add_colorspace_prop() attaches with that
// value whichever list was used.
constexpr drm_prop_enum_item hdmi_colorspace_list[] = {
    {DRM_MODE_COLORIMETRY_DEFAULT, "Default"},
    {DRM_MODE_COLORIMETRY_SMPTE_170M_YCC, "SMPTE_170M_YCC"},
    {DRM_MODE_COLORIMETRY_BT709_YCC, "BT709_YCC"},
    {DRM_MODE_COLORIMETRY_XVYCC_601, "XVYCC_601"},
    {DRM_MODE_COLORIMETRY_XVYCC_709, "XVYCC_709"},
    {DRM_MODE_COLORIMETRY_SYCC_601, "SYCC_601"},
    {DRM_MODE_COLORIMETRY_OPYCC_601, "opYCC_601"},
    {DRM_MODE_COLORIMETRY_OPRGB, "opRGB"},
    {DRM_MODE_COLORIMETRY_BT2020_CYCC, "BT2020_CYCC"},
    {DRM_MODE_COLORIMETRY_BT2020_RGB, "BT2020_RGB"},
    {DRM_MODE_COLORIMETRY_BT2020_YCC, "BT2020_YCC"},
    {DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65, "DCI-P3_RGB_D65"},
    {DRM_MODE_COLORIMETRY_DCI_P3_RGB_THEATER, "DCI-P3_RGB_Theater"},
};

constexpr drm_prop_enum_item dp_colorspace_list[] = {
    {DRM_MODE_COLORIMETRY_DEFAULT, "Default"},
    {DRM_MODE_COLORIMETRY_RGB_WIDE_FIXED, "RGB_Wide_Gamut_Fixed_Point"},
    {DRM_MODE_COLORIMETRY_RGB_WIDE_FLOAT, "RGB_Wide_Gamut_Floating_Point"},
    {DRM_MODE_COLORIMETRY_OPRGB, "opRGB"},
    {DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65, "DCI-P3_RGB_D65"},
    {DRM_MODE_COLORIMETRY_BT2020_RGB, "BT2020_RGB"},
    {DRM_MODE_COLORIMETRY_BT601_YCC, "BT601_YCC"},
    {DRM_MODE_COLORIMETRY_BT709_YCC, "BT709_YCC"},
    {DRM_MODE_COLORIMETRY_XVYCC_601, "XVYCC_601"},
    {DRM_MODE_COLORIMETRY_XVYCC_709, "XVYCC_709"},
    {DRM_MODE_COLORIMETRY_SYCC_601, "SYCC_601"},
    {DRM_MODE_COLORIMETRY_OPYCC_601, "opYCC_601"},
    {DRM_MODE_COLORIMETRY_BT2020_CYCC, "BT2020_CYCC"},
    {DRM_MODE_COLORIMETRY_BT2020_YCC, "BT2020_YCC"},
};

// Immutable means user space can read the value but not set it; the kernel still updates it, as
// drm_connector_set_edid_blob() does for the EDID.
constexpr u32 blob_immutable = DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE;
constexpr u32 enum_immutable = DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE;
constexpr u64 connector_u32_max = 0xffffffffu;

// The last member of each row is a pointer to a mode_config member, not an address. That lets one
// constant table serve any number of devices: the slot is resolved against the device passed in.
// Blob and range rows carry no value list, so their list is null with a count of 0.
constexpr drm_standard_prop connector_standard_props[] = {
    {"EDID", blob_immutable, 0, 0, nullptr, 0, &mode_config::edid_property},
    {"DPMS", DRM_MODE_PROP_ENUM, 0, 0, dpms_list, count_of(dpms_list), &mode_config::dpms_property},
    {"PATH", blob_immutable, 0, 0, nullptr, 0, &mode_config::path_property},
    {"TILE", blob_immutable, 0, 0, nullptr, 0, &mode_config::tile_property},
    {"link-status", DRM_MODE_PROP_ENUM, 0, 0, link_status_list, count_of(link_status_list),
     &mode_config::link_status_property},
    {"non-desktop", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, 1, nullptr, 0,
     &mode_config::non_desktop_property},
    {"HDR_OUTPUT_METADATA", DRM_MODE_PROP_BLOB, 0, 0, nullptr, 0, &mode_config::hdr_output_metadata_property},
};

// The writable "select subconnector" row comes first, so its slot is the one new_props_once()
// tests for the pair.
constexpr drm_standard_prop dvi_i_props[] = {
    {"select subconnector", DRM_MODE_PROP_ENUM, 0, 0, dvi_i_select_list, count_of(dvi_i_select_list),
     &mode_config::dvi_i_select_subconnector_property},
    {"subconnector", enum_immutable, 0, 0, dvi_i_subconnector_list, count_of(dvi_i_subconnector_list),
     &mode_config::dvi_i_subconnector_property},
};

// The name "subconnector" is also used by the DVI-I and TV tables. Each has its own slot and value
// list, so the right property is chosen by slot and not by name.
constexpr drm_standard_prop dp_subconnector_prop[] = {
    {"subconnector", enum_immutable, 0, 0, dp_subconnector_list, count_of(dp_subconnector_list),
     &mode_config::dp_subconnector_property},
};

// Kept apart from the other TV tables so that a connector can have margins without the rest of the
// TV set; drm_connector_new_tv_props() pulls this table in as well.
constexpr drm_standard_prop tv_margin_props[] = {
    {"left margin", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_left_margin_property},
    {"right margin", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_right_margin_property},
    {"top margin", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_top_margin_property},
    {"bottom margin", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_bottom_margin_property},
};

constexpr drm_standard_prop tv_subconnector_props[] = {
    {"select subconnector", DRM_MODE_PROP_ENUM, 0, 0, tv_select_list, count_of(tv_select_list),
     &mode_config::tv_select_subconnector_property},
    {"subconnector", enum_immutable, 0, 0, tv_subconnector_list, count_of(tv_subconnector_list),
     &mode_config::tv_subconnector_property},
};

constexpr drm_standard_prop tv_picture_props[] = {
    {"brightness", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_brightness_property},
    {"contrast", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_contrast_property},
    {"flicker reduction", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_flicker_reduction_property},
    {"overscan", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_overscan_property},
    {"saturation", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_saturation_property},
    {"hue", DRM_MODE_PROP_RANGE, 0, 100, nullptr, 0, &mode_config::tv_hue_property},
};

constexpr drm_standard_prop scaling_mode_prop[] = {
    {"scaling mode", DRM_MODE_PROP_ENUM, 0, 0, scaling_list, count_of(scaling_list),
     &mode_config::scaling_mode_property},
};

constexpr drm_standard_prop aspect_ratio_prop[] = {
    {"aspect ratio", DRM_MODE_PROP_ENUM, 0, 0, aspect_list, count_of(aspect_list),
     &mode_config::aspect_ratio_property},
};

constexpr drm_standard_prop content_type_prop[] = {
    {"content type", DRM_MODE_PROP_ENUM, 0, 0, content_type_list, count_of(content_type_list),
     &mode_config::content_type_property},
};

// Offsets span the full 32-bit range, 0 to 4294967295, and are immutable because they are hints to
// user space rather than requests from it.
constexpr drm_standard_prop suggested_offset_props[] = {
    {"suggested X", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, connector_u32_max, nullptr, 0,
     &mode_config::suggested_x_property},
    {"suggested Y", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, connector_u32_max, nullptr, 0,
     &mode_config::suggested_y_property},
};

constexpr drm_standard_prop panel_orientation_prop[] = {
    {"panel orientation", enum_immutable, 0, 0, orientation_list, count_of(orientation_list),
     &mode_config::panel_orientation_property},
};

// Deducing N from the array ties the row count to the table, so adding a row needs no second edit.
template <usize N>
int new_props(drm_dev* dev, const drm_standard_prop (&rows)[N])
{
    return drm_property_new_table(dev, rows, N);
}

// Device-wide properties made once: the first row's slot tells whether
// the set exists.
template <usize N>
int new_props_once(drm_dev* dev, const drm_standard_prop (&rows)[N])
{
    // Reads the slot of row 0 through the member pointer. The order of rows matters for this
    // reason: whichever row stands first acts as the marker for its whole table.
    if (dev->mode_config.*(rows[0].slot))
        return 0;
    return new_props(dev, rows);
}

// Linear search by value, since the lists need not be dense or sorted. A value without an entry
// gives the text "(unknown)", so callers can print the result without a null check. The strings
// are literals and must not be freed.
const char* name_in(const drm_prop_enum_item* list, int count, int value)
{
    for (int i = 0; i < count; i++)
        if (list[i].type == value)
            return list[i].name;
    return "(unknown)";
}

// Follows connector->dev without a check, so the connector must already belong to a device.
// drm_connector_set_edid_blob() tests for that before coming here.
mode_config* config_of(drm_kms_connector* connector) { return &connector->dev->mode_config; }

// Attach failures are reported by the object code itself.
void attach(drm_kms_connector* connector, drm_kms_property* property, u64 value)
{
    // A null property means its creation failed or was never asked for. Skipping it lets the "add"
    // functions follow a best-effort creation without looking at its result.
    if (property)
        drm_object_add_property(&connector->base, property, value);
}

// The property is stored on the connector and not in mode_config, because its list depends on the
// kind of output and two connectors of one device may need different ones. A second call keeps the
// first list, even if it passes another.
int new_colorspace_prop(drm_kms_connector* connector, const drm_prop_enum_item* list, int count)
{
    if (connector->colorspace_property)
        return 0;
    connector->colorspace_property = drm_property_new_enum(connector->dev, 0, "Colorspace", list, count);
    return connector->colorspace_property ? 0 : -ENOMEM;
}

}  // namespace

// Runs without the "once" test, so it should be called a single time per device, before connectors
// attach these properties.
int drm_connector_new_standard_props(drm_dev* dev) { return new_props(dev, connector_standard_props); }

// Attaches with value 0, meaning no blob yet; drm_connector_set_edid_blob() later supplies one.
void drm_connector_add_edid_prop(drm_kms_connector* connector)
{
    attach(connector, config_of(connector)->edid_property, 0);
}

int drm_connector_new_dvi_i_props(drm_dev* dev)
{
    // Made best effort: a connector without them still works.
    (void)new_props_once(dev, dvi_i_props);
    return 0;
}

// Creation is tried on each call but does work for the first connector alone. If it fails, the
// slot stays null and the connector simply goes without the property.
void drm_connector_add_dp_subconnector_prop(drm_kms_connector* connector)
{
    (void)new_props_once(connector->dev, dp_subconnector_prop);
    attach(connector, config_of(connector)->dp_subconnector_property, DRM_MODE_SUBCONNECTOR_Unknown);
}

int drm_connector_new_tv_margin_props(drm_dev* dev) { return new_props_once(dev, tv_margin_props); }

// Expects drm_connector_new_tv_margin_props() to have run for the device. Without it the four
// slots are null and nothing is attached, with no error to tell the caller.
void drm_connector_add_tv_margin_props(drm_kms_connector* connector)
{
    mode_config* config = config_of(connector);
    attach(connector, config->tv_left_margin_property, 0);
    attach(connector, config->tv_right_margin_property, 0);
    attach(connector, config->tv_top_margin_property, 0);
    attach(connector, config->tv_bottom_margin_property, 0);
}

// Builds the TV set in stages: subconnector pair, margins, the "mode" list supplied by the driver,
// then the picture controls. The first failing stage ends the call with its error. mode_names must
// hold at least mode_count strings.
int drm_connector_new_tv_props(drm_dev* dev, u32 mode_count, const char* const* mode_names)
{
    mode_config* config = &dev->mode_config;
    // This slot is filled by the first row of tv_subconnector_props, so it marks a device on which
    // this function has already started its work.
    if (config->tv_select_subconnector_property)
        return 0;
    // Goes through new_props() directly because the guard above has just tested the same slot. The
    // margins use the "once" form, since a driver may have made them separately beforehand.
    int ret = new_props(dev, tv_subconnector_props);
    if (!ret)
        ret = drm_connector_new_tv_margin_props(dev);
    if (ret)
        return ret;
    // The number of TV modes is known at run time, so this property cannot come from a constant
    // table. The value of each entry is its index in mode_names: with {"NTSC", "PAL"}, user space
    // picks PAL by writing 1.
    config->tv_mode_property = drm_property_new(dev, DRM_MODE_PROP_ENUM, "mode", mode_count);
    if (!config->tv_mode_property)
        return -ENOMEM;
    // A name that cannot be added is left out.
    for (u32 i = 0; i < mode_count; i++)
        (void)drm_property_add_enum_value(config->tv_mode_property, i, mode_names[i]);
    return new_props(dev, tv_picture_props);
}

int drm_connector_new_scaling_mode_prop(drm_dev* dev)
{
    (void)new_props_once(dev, scaling_mode_prop);
    return 0;
}

// Makes a scaling property for one connector that offers just the modes in supported, where bit n
// stands for the mode whose value is n. It is separate from the device-wide property made by
// drm_connector_new_scaling_mode_prop() and is recorded on the connector.
int drm_connector_add_scaling_mode_prop(drm_kms_connector* connector, u32 supported)
{
    // Four list entries give (1 << 4) - 1 = 15, so bits 0 to 3 are legal.
    constexpr u32 all_modes = (1u << count_of(scaling_list)) - 1;
    const int count = __builtin_popcount(supported);
    // A choice needs two or more modes. A mask of 0x6 passes with a count of 2, 0x4 fails for
    // offering a single mode, and 0x12 fails because bit 4 lies outside the mask of 15.
    if (WARN_ON(count < 2 || (supported & ~all_modes)))
        return -EINVAL;
    // Sized by the number of set bits, which matches the entries added below because each accepted
    // bit has exactly one list item.
    drm_kms_property* property =
        drm_property_new(connector->dev, DRM_MODE_PROP_ENUM, "scaling mode", static_cast<u32>(count));
    if (!property)
        return -ENOMEM;
    for (const drm_prop_enum_item& item : scaling_list) {
        if (!(supported & (1u << item.type)))
            continue;
        int ret = drm_property_add_enum_value(property, static_cast<u64>(item.type), item.name);
        if (ret) {
            // The property is not yet attached or recorded, so it can be freed here without
            // leaving a pointer to it on the connector.
            drm_property_free(connector->dev, property);
            return ret;
        }
    }
    // Attached after the value list is complete, so the object never carries a half-filled
    // property.
    drm_object_add_property(&connector->base, property, DRM_MODE_SCALE_NONE);
    connector->scaling_mode_property = property;
    return 0;
}

int drm_connector_new_aspect_ratio_prop(drm_dev* dev) { return new_props_once(dev, aspect_ratio_prop); }

int drm_connector_new_content_type_prop(drm_dev* dev) { return new_props_once(dev, content_type_prop); }

// Creates the device-wide property if needed and attaches it when that succeeds. Failure is not
// passed on: the result is 0 either way, and the connector then lacks the property.
int drm_connector_add_content_type_prop(drm_kms_connector* connector)
{
    if (!drm_connector_new_content_type_prop(connector->dev))
        attach(connector, config_of(connector)->content_type_property, DRM_MODE_CONTENT_TYPE_NO_DATA);
    return 0;
}

// Tests the two slots separately instead of using new_props_once(). After a call that made X but
// failed on Y, a later call makes Y alone and leaves X in place.
int drm_connector_new_suggested_offset_props(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    if (config->suggested_x_property && config->suggested_y_property)
        return 0;
    // Each row is handed over as a table of one. The result is dropped because the slots
    // themselves show, in the return below, whether both properties exist.
    for (const drm_standard_prop& row : suggested_offset_props)
        if (!(config->*(row.slot)))
            (void)drm_property_new_table(dev, &row, 1);
    return config->suggested_x_property && config->suggested_y_property ? 0 : -ENOMEM;
}

int drm_connector_add_hdr_metadata_prop(drm_kms_connector* connector)
{
    attach(connector, config_of(connector)->hdr_output_metadata_property, 0);
    return 0;
}

// Call before drm_connector_add_colorspace_prop(), which attaches whatever this left in the
// connector's field.
int drm_connector_new_hdmi_colorspace_prop(drm_kms_connector* connector)
{
    return new_colorspace_prop(connector, hdmi_colorspace_list, count_of(hdmi_colorspace_list));
}

int drm_connector_new_dp_colorspace_prop(drm_kms_connector* connector)
{
    return new_colorspace_prop(connector, dp_colorspace_list, count_of(dp_colorspace_list));
}

// Does nothing if neither colorspace creation function has succeeded for this connector, yet still
// returns 0.
int drm_connector_add_colorspace_prop(drm_kms_connector* connector)
{
    attach(connector, connector->colorspace_property, DRM_MODE_COLORIMETRY_DEFAULT);
    return 0;
}

int drm_connector_add_vrr_capable_prop(drm_kms_connector* connector)
{
    // Creation and attachment sit under one test, so a repeated call neither makes a second
    // property nor attaches the first one again. The value starts at 0, not capable.
    if (!connector->vrr_capable_property) {
        connector->vrr_capable_property = drm_property_new_bool(connector->dev, DRM_MODE_PROP_IMMUTABLE, "vrr_capable");
        if (!connector->vrr_capable_property)
            return -ENOMEM;
        drm_object_add_property(&connector->base, connector->vrr_capable_property, 0);
    }
    return 0;
}

// Updates the stored value that user space reads. Connectors that never added the property are
// left alone, so drivers may call this unconditionally.
void drm_connector_set_vrr_capable(drm_kms_connector* connector, bool capable)
{
    if (connector->vrr_capable_property)
        (void)drm_object_store_property_value(&connector->base, connector->vrr_capable_property, capable);
}

// Offers user space a limit on bits per component between min and max, starting at max.
int drm_connector_add_max_bpc_prop(drm_kms_connector* connector, u8 min, u8 max)
{
    // The limits are written into the connector state at the end, so the state must exist before
    // this is called; checking first avoids leaving a property behind on failure.
    if (WARN_ON(!connector->state))
        return -EINVAL;
    if (!connector->max_bpc_property) {
        connector->max_bpc_property = drm_property_new_range(connector->dev, 0, "max bpc", min, max);
        if (!connector->max_bpc_property)
            return -ENOMEM;
    }
    drm_object_add_property(&connector->base, connector->max_bpc_property, max);
    // Keeps the state in step with the value just attached. With a range of 8 to 12, the property,
    // the requested limit and the effective limit all start at 12.
    connector->state->max_requested_bpc = max;
    connector->state->max_bpc = max;
    return 0;
}

// The first known orientation wins: later calls return 0 without changing it. An unknown
// orientation is also accepted and ignored, so a driver can pass on whatever it found.
int drm_connector_apply_panel_orientation(drm_kms_connector* connector, int orientation)
{
    drm_kms_display_info* info = &connector->display_info;
    if (info->panel_orientation != DRM_MODE_PANEL_ORIENTATION_UNKNOWN)
        return 0;
    if (orientation == DRM_MODE_PANEL_ORIENTATION_UNKNOWN)
        return 0;
    info->panel_orientation = orientation;
    // The property is shared by the device, while the value attached below belongs to this
    // connector, so two panels can report different orientations.
    if (new_props_once(connector->dev, panel_orientation_prop))
        return -ENOMEM;
    drm_object_add_property(&connector->base, config_of(connector)->panel_orientation_property,
                            static_cast<u64>(orientation));
    return 0;
}

// A quirk found for the panel's size takes precedence over the orientation the caller passed in.
int drm_connector_set_orientation_quirked(drm_kms_connector* connector, int orientation, int width, int height)
{
    const int quirk = panel_orientation_quirk_lookup(width, height);
    // Relies on the four orientations being consecutive, from NORMAL to RIGHT_UP. Any result
    // outside that range means no quirk, and the caller's value is kept.
    if (quirk >= DRM_MODE_PANEL_ORIENTATION_NORMAL && quirk <= DRM_MODE_PANEL_ORIENTATION_RIGHT_UP)
        orientation = quirk;
    return drm_connector_apply_panel_orientation(connector, orientation);
}

// Stores the text with its terminator: "mst:1-2" is 7 characters and makes a blob of 8 bytes. path
// must not be null, since its length is taken first.
int drm_connector_set_path_prop(drm_kms_connector* connector, const char* path)
{
    return drm_property_blob_replace_global(connector->dev, &connector->path_blob_ptr, strlen(path) + 1, path,
                                            &connector->base, config_of(connector)->path_property);
}

// Publishes the tile fields of the connector as text. It reads them as they stand, so they must be
// refreshed first, as drm_connector_set_edid_blob() does.
int drm_connector_set_tile_prop(drm_kms_connector* connector)
{
    mode_config* config = config_of(connector);
    // Size 0 with null data clears the blob, so a connector that stops being tiled does not keep
    // its old layout.
    if (!connector->tiled)
        return drm_property_blob_replace_global(connector->dev, &connector->tile_blob_ptr, 0, nullptr,
                                                &connector->base, config->tile_property);
    // Eight integers of at most 11 characters, seven colons and the terminator need 96 bytes, so
    // the text cannot be cut short and len + 1 stays inside the buffer.
    char tile[256];
    // The field order is what user space parses and must not change: group, single monitor, tiles
    // across and down, column, row, tile width and height. A left half might read
    // "1:1:2:1:0:0:1920:2160", which is 21 characters and a blob of 22 bytes.
    const int len = str_printf(tile, sizeof(tile), "%d:%d:%d:%d:%d:%d:%d:%d",
                               connector->tile_group ? connector->tile_group->id : 0,
                               connector->tile_single_monitor, connector->tiles_across, connector->tiles_down,
                               connector->tile_column, connector->tile_row, connector->tile_width,
                               connector->tile_height);
    return drm_property_blob_replace_global(connector->dev, &connector->tile_blob_ptr, static_cast<usize>(len) + 1,
                                            tile, &connector->base, config->tile_property);
}

// Takes a newly read EDID, or null when there is none, and brings display info, tile fields,
// change counter and properties into line with it. The order matters: the properties written at
// the end are derived from the fields updated at the start.
int drm_connector_set_edid_blob(drm_kms_connector* connector, const drm_edid* edid)
{
    // With an override in force, a probed EDID must change nothing, so this returns before display
    // info is touched.
    if (connector->edid_override)
        return 0;
    // The buffer's own size: byte 126 may disagree with what was read.
    const usize size = edid ? edid->size : 0;
    if (edid)
        drm_display_info_from_edid(connector, edid);
    else
        drm_display_info_reset(connector);
    // Must run before drm_connector_set_tile_prop() below, which formats the fields this
    // refreshes.
    drm_connector_update_tile_info(connector, edid);

    // The comparison has to come before the blob is replaced, while the previous bytes can still
    // be read.
    drm_kms_blob* old = connector->edid_blob_ptr;
    if (old && old->length) {
        // Wraps the old blob's bytes for the comparison without copying them, so this view is
        // valid only as long as the blob is. An absent or empty old blob skips the test, and a
        // first EDID therefore does not move the counter.
        const drm_edid shown = {old->length, static_cast<drm_edid_block*>(old->data)};
        if (!drm_edid_same(edid, &shown)) {
            connector->epoch_counter++;
            drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] Edid was changed.\n", connector->base.id,
                            connector->name);
            drm_debug_print(DRM_DBG_CAT_KMS, "Updating change counter to %llu\n",
                            static_cast<unsigned long long>(connector->epoch_counter));
        }
    }

    // A connector outside a device's mode configuration has no properties
    // to update.
    if (!connector->dev || !connector->dev->mode_config.edid_property)
        return 0;
    mode_config* config = config_of(connector);
    (void)drm_object_store_property_value(&connector->base, config->non_desktop_property,
                                          connector->display_info.non_desktop);
    // A null edid gives size 0 and null data, which clears the property just as for an untiled
    // connector.
    int ret = drm_property_blob_replace_global(connector->dev, &connector->edid_blob_ptr, size,
                                               edid ? edid->blocks : nullptr, &connector->base,
                                               config->edid_property);
    if (ret)
        return ret;
    // Left until the EDID blob is in place; an error above returns first and leaves the TILE
    // property as it was.
    return drm_connector_set_tile_prop(connector);
}

const char* drm_dpms_mode_text(int mode) { return name_in(dpms_list, count_of(dpms_list), mode); }
const char* drm_dvi_i_select_text(int value) { return name_in(dvi_i_select_list, count_of(dvi_i_select_list), value); }
const char* drm_dvi_i_subconnector_text(int value)
{
    return name_in(dvi_i_subconnector_list, count_of(dvi_i_subconnector_list), value);
}
const char* drm_tv_select_text(int value) { return name_in(tv_select_list, count_of(tv_select_list), value); }
const char* drm_tv_subconnector_text(int value)
{
    return name_in(tv_subconnector_list, count_of(tv_subconnector_list), value);
}
const char* drm_dp_subconnector_text(int value)
{
    return name_in(dp_subconnector_list, count_of(dp_subconnector_list), value);
}

// Indexes the table by value, so the strings must stay in the order of the subpixel constants.
// Valid orders are 0 to 5; a negative number or 6 and above gives "(unknown)".
const char* drm_subpixel_order_text(int order)
{
    static const char* const names[] = {"Unknown",      "Horizontal RGB", "Horizontal BGR",
                                        "Vertical RGB", "Vertical BGR",   "None"};
    return order >= 0 && order < count_of(names) ? names[order] : "(unknown)";
}

// Translates the content type chosen through the connector property into the AVI infoframe fields.
void drm_avi_infoframe_set_content_type(hdmi_avi_frame* frame, const drm_kms_connector_state* state)
{
    switch (state->content_type_value) {
    case DRM_MODE_CONTENT_TYPE_PHOTO:
        frame->content_type = HDMI_CONTENT_TYPE_PHOTO;
        break;
    case DRM_MODE_CONTENT_TYPE_CINEMA:
        frame->content_type = HDMI_CONTENT_TYPE_CINEMA;
        break;
    case DRM_MODE_CONTENT_TYPE_GAME:
        frame->content_type = HDMI_CONTENT_TYPE_GAME;
        break;
    // Both Graphics and No Data end up here, along with unlisted values. The flag set below tells
    // the first two apart.
    default:
        frame->content_type = HDMI_CONTENT_TYPE_GRAPHICS;
        break;
    }
    // Marks the content type as meaningful. Graphics gives type GRAPHICS with itc 1, while No Data
    // gives the same type with itc 0.
    frame->itc = state->content_type_value != DRM_MODE_CONTENT_TYPE_NO_DATA;
}

}  // namespace vmod
