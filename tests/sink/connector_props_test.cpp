// Connector properties: every property with its kind and value list in
// order, the per-connector ones, the value names, the EDID blob with its
// change counter, the TILE and PATH texts, the panel orientation set once,
// and the content type in the AVI infoframe.
#include "drm-core/kms_support.h"

#include "gpu/edid.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/hdmi.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// A property as a client sees it: name, kind, range or values in order.
std::string props_describe(const drm_kms_property* p)
{
    // Properties made on request may be null, and ScalingModeSubsets compares a refused
    // connector's property with this text, so null has to give a result.
    if (!p)
        return "(none)";
    std::string out = p->name;
    // The flag comes between name and kind, so "EDID immutable blob" and "HDR_OUTPUT_METADATA
    // blob" differ in whether a client may set them.
    if (p->flags & DRM_MODE_PROP_IMMUTABLE)
        out += " immutable";
    if (p->flags & DRM_MODE_PROP_BLOB)
        return out + " blob";
    // A range keeps its lower bound in values[0] and its upper bound in values[1]. Whatever is
    // neither a blob nor a range falls through and is described as an enum.
    if (p->flags & DRM_MODE_PROP_RANGE)
        return out + " range " + std::to_string(p->values[0]) + ".." + std::to_string(p->values[1]);
    out += " enum";
    // The list is circular and its head sits in the property itself, so the walk ends on coming
    // back to the head. The entries print in list order, not by value, which lets the tests check
    // the order a client is offered.
    for (list_head* l = p->enum_list.next; l != &p->enum_list; l = l->next) {
        const auto* e = list_entry(l, &drm_kms_property_enum::head);
        out += " " + std::to_string(e->value) + "=" + e->name;
    }
    return out;
}

// The value attached to an object, or -1 when not attached.
s64 props_value_of(drm_kms_connector* c, const drm_kms_property* p)
{
    // Properties and values are parallel arrays, matched here by pointer and not by name, since
    // two properties may share a name such as "subconnector". Zero is a real attached value, so
    // absence needs the separate answer -1.
    for (s32 i = 0; i < c->properties.count; i++)
        if (c->properties.properties[i] == p)
            return static_cast<s64>(c->properties.values[i]);
    return -1;
}

// Fixture for the connector tests. new_connector gives a connector with no properties attached,
// for tests that count what a call adds; set_up_connector adds the ones that setting an EDID is
// expected to update.
class ConnectorProps : public KmsTest {
protected:
    drm_kms_connector* new_connector(drm_dev* dev, const std::string& name)
    {
        drm_kms_connector* c = objects.connector(dev, name);
        // The orientation property lists Normal as 0, so a zero left here would read as an
        // orientation already set, and the first real one would then be ignored.
        c->display_info.panel_orientation = DRM_MODE_PANEL_ORIENTATION_UNKNOWN;
        return c;
    }

    // With the properties connector set-up attaches to every connector.
    drm_kms_connector* set_up_connector(drm_dev* dev, const std::string& name)
    {
        drm_kms_connector* c = new_connector(dev, name);
        mode_config* config = &dev->mode_config;
        // EDID, TILE and non-desktop must be attached before an EDID is set: props_value_of gives
        // -1 for an unattached property, while the tests expect 0 once the EDID is cleared.
        drm_connector_add_edid_prop(c);
        for (drm_kms_property* p : {config->dpms_property, config->link_status_property,
                                    config->non_desktop_property, config->tile_property})
            drm_object_add_property(&c->base, p, 0);
        return c;
    }

    // Connectors come from this member, and the tests free none of them themselves.
    kms_objects objects;
};

// Checks the properties that belong to the device and hang in its mode_config, by comparing each
// one's full description with the expected text.
TEST_F(ConnectorProps, DeviceWidePropertiesAndTheirValues)
{
    // A failing ASSERT inside the lambda returns from the lambda alone, not from the test body.
    // The tests therefore keep all their checks inside it.
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        // These calls must come before the table below, which copies the property pointers when it
        // is initialised. A property made later would still be described as "(none)".
        ASSERT_EQ(drm_connector_new_dvi_i_props(dev), 0);
        ASSERT_EQ(drm_connector_new_scaling_mode_prop(dev), 0);
        ASSERT_EQ(drm_connector_new_aspect_ratio_prop(dev), 0);
        ASSERT_EQ(drm_connector_new_content_type_prop(dev), 0);
        ASSERT_EQ(drm_connector_new_suggested_offset_props(dev), 0);
        drm_kms_connector* dp = new_connector(dev, "DP-1");
        // This call serves two checks: the table describes the device's property, and the lookup
        // after the loop finds it attached to this connector with 0, Unknown.
        drm_connector_add_dp_subconnector_prop(dp);

        // The strings fix the order as well as the values: the DisplayPort subconnector lists
        // 11=HDMI before 10=DP and ends with 15=Native. The suggested offsets reach 4294967295,
        // the largest 32-bit value.
        const struct {
            drm_kms_property* property;
            std::string expected;
        } cases[] = {
            {c->edid_property, "EDID immutable blob"},
            {c->dpms_property, "DPMS enum 0=On 1=Standby 2=Suspend 3=Off"},
            {c->path_property, "PATH immutable blob"},
            {c->tile_property, "TILE immutable blob"},
            {c->link_status_property, "link-status enum 0=Good 1=Bad"},
            {c->non_desktop_property, "non-desktop immutable range 0..1"},
            {c->hdr_output_metadata_property, "HDR_OUTPUT_METADATA blob"},
            {c->dvi_i_select_subconnector_property, "select subconnector enum 0=Automatic 3=DVI-D 4=DVI-A"},
            {c->dvi_i_subconnector_property, "subconnector immutable enum 0=Unknown 3=DVI-D 4=DVI-A"},
            {c->dp_subconnector_property,
             "subconnector immutable enum 0=Unknown 1=VGA 3=DVI-D 11=HDMI 10=DP 18=Wireless 15=Native"},
            {c->scaling_mode_property, "scaling mode enum 0=None 1=Full 2=Center 3=Full aspect"},
            {c->aspect_ratio_property, "aspect ratio enum 0=Automatic 1=4:3 2=16:9"},
            {c->content_type_property, "content type enum 0=No Data 1=Graphics 2=Photo 3=Cinema 4=Game"},
            {c->suggested_x_property, "suggested X immutable range 0..4294967295"},
            {c->suggested_y_property, "suggested Y immutable range 0..4294967295"},
        };
        for (const auto& k : cases)
            EXPECT_EQ(props_describe(k.property), k.expected);
        EXPECT_EQ(props_value_of(dp, c->dp_subconnector_property), 0);

        // Made once: a second call keeps the same property.
        drm_kms_property* scaling = c->scaling_mode_property;
        drm_kms_property* aspect = c->aspect_ratio_property;
        ASSERT_EQ(drm_connector_new_scaling_mode_prop(dev), 0);
        ASSERT_EQ(drm_connector_new_aspect_ratio_prop(dev), 0);
        // Compared by pointer, because a second property with the same values would give the same
        // description, yet connectors that had attached the first one would no longer match the
        // device's.
        EXPECT_EQ(c->scaling_mode_property, scaling);
        EXPECT_EQ(c->aspect_ratio_property, aspect);
    });
}

// The TV mode names come from the caller, and each name's index becomes its enum value, so "PAL-B"
// at index 1 reads 1=PAL-B. The count passed has to fit the array.
TEST_F(ConnectorProps, TvPropertiesWithTheirModes)
{
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        const char* const modes[] = {"NTSC-M", "PAL-B", "SECAM"};
        ASSERT_EQ(drm_connector_new_tv_props(dev, 3, modes), 0);
        const struct {
            drm_kms_property* property;
            std::string expected;
        } cases[] = {
            {c->tv_select_subconnector_property,
             "select subconnector enum 0=Automatic 5=Composite 6=SVIDEO 8=Component 9=SCART"},
            {c->tv_subconnector_property,
             "subconnector immutable enum 0=Unknown 5=Composite 6=SVIDEO 8=Component 9=SCART"},
            {c->tv_left_margin_property, "left margin range 0..100"},
            {c->tv_right_margin_property, "right margin range 0..100"},
            {c->tv_top_margin_property, "top margin range 0..100"},
            {c->tv_bottom_margin_property, "bottom margin range 0..100"},
            {c->tv_mode_property, "mode enum 0=NTSC-M 1=PAL-B 2=SECAM"},
            {c->tv_brightness_property, "brightness range 0..100"},
            {c->tv_contrast_property, "contrast range 0..100"},
            {c->tv_flicker_reduction_property, "flicker reduction range 0..100"},
            {c->tv_overscan_property, "overscan range 0..100"},
            {c->tv_saturation_property, "saturation range 0..100"},
            {c->tv_hue_property, "hue range 0..100"},
        };
        for (const auto& k : cases)
            EXPECT_EQ(props_describe(k.property), k.expected);

        // Once per device: other names later change nothing.
        const char* const other[] = {"other"};
        ASSERT_EQ(drm_connector_new_tv_props(dev, 1, other), 0);
        EXPECT_EQ(props_describe(c->tv_mode_property), "mode enum 0=NTSC-M 1=PAL-B 2=SECAM");

        drm_kms_connector* tv = new_connector(dev, "TV-1");
        drm_connector_add_tv_margin_props(tv);
        // The connector started with no properties, so a count of 4 means that the left, right,
        // top and bottom margins were attached and nothing else.
        EXPECT_EQ(tv->properties.count, 4);
        EXPECT_EQ(props_value_of(tv, c->tv_bottom_margin_property), 0);
    });
}

// Colorspace, vrr_capable and max bpc are held by the connector and not by mode_config, so two
// connectors of one device can offer different lists or ranges.
TEST_F(ConnectorProps, PerConnectorProperties)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* hdmi = new_connector(dev, "HDMI-A-1");
        drm_kms_connector* dp = new_connector(dev, "DP-1");
        ASSERT_EQ(drm_connector_new_hdmi_colorspace_prop(hdmi), 0);
        ASSERT_EQ(drm_connector_new_dp_colorspace_prop(dp), 0);
        EXPECT_EQ(props_describe(hdmi->colorspace_property),
                  "Colorspace enum 0=Default 1=SMPTE_170M_YCC 2=BT709_YCC 3=XVYCC_601 4=XVYCC_709 5=SYCC_601 "
                  "6=opYCC_601 7=opRGB 8=BT2020_CYCC 9=BT2020_RGB 10=BT2020_YCC 11=DCI-P3_RGB_D65 "
                  "12=DCI-P3_RGB_Theater");
        // A colorspace has the same number in both lists, for example 9=BT2020_RGB, but the
        // DisplayPort list has its own order and its own entries 13 to 15.
        EXPECT_EQ(props_describe(dp->colorspace_property),
                  "Colorspace enum 0=Default 13=RGB_Wide_Gamut_Fixed_Point 14=RGB_Wide_Gamut_Floating_Point "
                  "7=opRGB 11=DCI-P3_RGB_D65 9=BT2020_RGB 15=BT601_YCC 2=BT709_YCC 3=XVYCC_601 4=XVYCC_709 "
                  "5=SYCC_601 6=opYCC_601 8=BT2020_CYCC 10=BT2020_YCC");
        // The first list made stays.
        drm_kms_property* first = dp->colorspace_property;
        // Asking for the HDMI list on the DisplayPort connector succeeds without replacing
        // anything, so a return of 0 does not mean that the requested list is in use.
        ASSERT_EQ(drm_connector_new_hdmi_colorspace_prop(dp), 0);
        EXPECT_EQ(dp->colorspace_property, first);
        EXPECT_EQ(drm_connector_add_colorspace_prop(dp), 0);
        EXPECT_EQ(props_value_of(dp, first), 0);

        ASSERT_EQ(drm_connector_add_vrr_capable_prop(dp), 0);
        EXPECT_EQ(props_describe(dp->vrr_capable_property), "vrr_capable immutable range 0..1");
        drm_connector_set_vrr_capable(dp, true);
        EXPECT_EQ(props_value_of(dp, dp->vrr_capable_property), 1);
        drm_connector_set_vrr_capable(hdmi, true);  // no property: nothing
        EXPECT_EQ(hdmi->vrr_capable_property, nullptr);

        // The state has to hang on the connector before the max bpc call, which also writes to it:
        // with the range 6..12, the property value and both state fields start at the upper limit,
        // 12.
        drm_kms_connector_state state = {};
        dp->state = &state;
        ASSERT_EQ(drm_connector_add_max_bpc_prop(dp, 6, 12), 0);
        EXPECT_EQ(props_describe(dp->max_bpc_property), "max bpc range 6..12");
        EXPECT_EQ(props_value_of(dp, dp->max_bpc_property), 12);
        EXPECT_EQ(state.max_requested_bpc, 12);
        EXPECT_EQ(state.max_bpc, 12);

        EXPECT_EQ(drm_connector_add_content_type_prop(hdmi), 0);
        // An unattached property would give -1, so 0 shows both that the property is attached and
        // that it starts at No Data.
        EXPECT_EQ(props_value_of(hdmi, dev->mode_config.content_type_property), 0);
        EXPECT_EQ(drm_connector_add_hdr_metadata_prop(hdmi), 0);
        EXPECT_EQ(props_value_of(hdmi, dev->mode_config.hdr_output_metadata_property), 0);
    });
}

// A connector's scaling modes are the supported subset in list order; a
// mask of fewer than two modes or an unknown one is refused with a warning.
TEST_F(ConnectorProps, ScalingModeSubsets)
{
    // Bit n of the mask stands for scaling mode n: 0x5 has bits 0 and 2, giving None and Center.
    // 0x13 names two known modes but also bit 4, which no mode has, so the whole mask is refused
    // and not trimmed.
    const struct {
        u32 mask;
        int ret;
        std::string expected;
    } cases[] = {
        {0x5, 0, "scaling mode enum 0=None 2=Center"},
        {0xe, 0, "scaling mode enum 1=Full 2=Center 3=Full aspect"},
        {0xf, 0, "scaling mode enum 0=None 1=Full 2=Center 3=Full aspect"},
        {0x1, -EINVAL, "(none)"},
        {0x10, -EINVAL, "(none)"},
        {0x13, -EINVAL, "(none)"},
        {0x0, -EINVAL, "(none)"},
    };
    run_kms([&](drm_dev* dev) {
        for (const auto& k : cases) {
            // Each mask gets a new connector, because the property stays with the connector and an
            // earlier row's result would otherwise show up in the next.
            drm_kms_connector* c = new_connector(dev, "eDP-" + std::to_string(k.mask));
            // The board keeps the output of earlier rows, so the count is taken before the call
            // and each refusal must add exactly one warning. The search text stops before the line
            // number, so edits to that source do not break it.
            const size_t warnings_before = count_of(board(), "WARNING: at drivers/gpu/drm/drm_connector_props");
            EXPECT_EQ(drm_connector_add_scaling_mode_prop(c, k.mask), k.ret) << k.mask;
            EXPECT_EQ(props_describe(c->scaling_mode_property), k.expected);
            EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/drm_connector_props"),
                      warnings_before + (k.ret ? 1 : 0));
            EXPECT_EQ(c->properties.count, k.ret ? 0 : 1);
        }
    });
}

// These functions need no device. Most lists include a value with no name, often a gap between
// valid ones, such as 1 for the DVI-I select or 12 for DisplayPort, to show that the lookup goes
// by value and not by position.
TEST_F(ConnectorProps, ValueNames)
{
    using text_fn = const char* (*)(int);
    const struct {
        const char* what;
        text_fn fn;
        std::vector<std::pair<int, std::string>> names;
    } cases[] = {
        {"dpms", drm_dpms_mode_text, {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}, {4, "(unknown)"},
                                      {-1, "(unknown)"}}},
        {"dvi-i select", drm_dvi_i_select_text, {{0, "Automatic"}, {3, "DVI-D"}, {4, "DVI-A"}, {1, "(unknown)"}}},
        {"dvi-i sub", drm_dvi_i_subconnector_text, {{0, "Unknown"}, {3, "DVI-D"}, {4, "DVI-A"}, {5, "(unknown)"}}},
        {"tv select", drm_tv_select_text,
         {{0, "Automatic"}, {5, "Composite"}, {6, "SVIDEO"}, {8, "Component"}, {9, "SCART"}, {7, "(unknown)"}}},
        {"tv sub", drm_tv_subconnector_text,
         {{0, "Unknown"}, {5, "Composite"}, {6, "SVIDEO"}, {8, "Component"}, {9, "SCART"}, {3, "(unknown)"}}},
        {"dp sub", drm_dp_subconnector_text,
         {{0, "Unknown"}, {1, "VGA"}, {3, "DVI-D"}, {11, "HDMI"}, {10, "DP"}, {18, "Wireless"}, {15, "Native"},
          {12, "(unknown)"}}},
        {"subpixel", drm_subpixel_order_text,
         {{0, "Unknown"}, {1, "Horizontal RGB"}, {2, "Horizontal BGR"}, {3, "Vertical RGB"}, {4, "Vertical BGR"},
          {5, "None"}}},
    };
    for (const auto& k : cases)
        for (const auto& [value, name] : k.names)
            EXPECT_EQ(k.fn(value), name) << k.what << " " << value;
}

// The EDID blob holds the whole buffer; its change counter rises when the
// EDID changes (clearing included), never for the same bytes or the first.
TEST_F(ConnectorProps, EdidBlobAndChangeCounter)
{
    // The KMS debug category is passed as the last argument because this test also reads the debug
    // messages about EDID changes from the board.
    run_kms(
        [&](drm_dev* dev) {
            mode_config* c = &dev->mode_config;
            drm_kms_connector* hdmi = set_up_connector(dev, "HDMI-A-1");
            const std::vector<u8> tv = sim::gpu::sample_hdmi_4k_monitor_edid();
            ASSERT_EQ(tv.size(), 256u);
            drm_edid* first = drm_edid_alloc(tv.data(), tv.size());
            std::vector<u8> other_bytes = sim::gpu::sample_laptop_panel_edid();
            drm_edid* other = drm_edid_alloc(other_bytes.data(), other_bytes.size());

            // Reads edid_blob_ptr afresh on each call, since setting an EDID may replace the blob.
            // No blob gives an empty vector, and comparing whole vectors catches a wrong length as
            // well as wrong bytes.
            const auto blob_bytes = [&] {
                const drm_kms_blob* b = hdmi->edid_blob_ptr;
                return b ? std::vector<u8>(static_cast<u8*>(b->data), static_cast<u8*>(b->data) + b->length)
                         : std::vector<u8>();
            };
            const auto shown_id = [&] { return props_value_of(hdmi, c->edid_property); };

            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, first), 0);
            EXPECT_EQ(blob_bytes(), tv);
            // The property's value is the mode object id of the blob, which is how a client finds
            // it.
            EXPECT_EQ(shown_id(), hdmi->edid_blob_ptr->base.id);
            EXPECT_EQ(hdmi->epoch_counter, 0u);
            // Setting the blob also refreshes display_info from the same EDID, so the two are
            // checked together here and again after clearing.
            EXPECT_TRUE(hdmi->display_info.is_hdmi_sink);

            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, first), 0);
            EXPECT_EQ(hdmi->epoch_counter, 0u) << "same bytes";
            // This has to be checked before the other EDID is set, because the board keeps its
            // text and the message would be found from then on.
            EXPECT_FALSE(board_has("Edid was changed")) << board();

            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, other), 0);
            EXPECT_EQ(hdmi->epoch_counter, 1u);
            EXPECT_EQ(blob_bytes(), other_bytes);
            const std::string changed = "[CONNECTOR:" + std::to_string(hdmi->base.id) + ":HDMI-A-1] Edid was changed.\n";
            EXPECT_TRUE(board_has(changed)) << board();
            EXPECT_TRUE(board_has("Updating change counter to 1\n")) << board();

            // Cleared: no blob, the display information reset.
            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, nullptr), 0);
            EXPECT_EQ(hdmi->epoch_counter, 2u);
            EXPECT_EQ(hdmi->edid_blob_ptr, nullptr);
            EXPECT_EQ(shown_id(), 0);
            EXPECT_EQ(hdmi->display_info.width_mm, 0u);
            EXPECT_EQ(hdmi->display_info.colour_formats, 0u);
            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, nullptr), 0);
            EXPECT_EQ(hdmi->epoch_counter, 2u) << "nothing to nothing";

            // A pinned EDID blob ignores what is read.
            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, first), 0);
            const s64 pinned_id = shown_id();
            // The flag goes up only after the wanted EDID is in place, since from here on a set
            // call returns 0 but leaves the blob, its id and the display information as they were.
            hdmi->edid_override = true;
            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, other), 0);
            EXPECT_EQ(shown_id(), pinned_id);
            EXPECT_EQ(blob_bytes(), tv);
            EXPECT_TRUE(hdmi->display_info.is_hdmi_sink);
            // Lowered again so that the next set call takes effect; otherwise the length check
            // below would look at the pinned blob.
            hdmi->edid_override = false;

            // The blob is the buffer's size, whatever byte 126 claims.
            std::vector<u8> claims_more = tv;
            // Byte 126 of an EDID counts its extension blocks of 128 bytes. Three would mean (1 +
            // 3) * 128 = 512 bytes, while the buffer holds 256, so a blob sized from this byte
            // would read past its end.
            claims_more[126] = 3;
            drm_edid* lying = drm_edid_alloc(claims_more.data(), claims_more.size());
            ASSERT_EQ(drm_connector_set_edid_blob(hdmi, lying), 0);
            EXPECT_EQ(hdmi->edid_blob_ptr->length, 256u);
            drm_edid_free(lying);

            drm_edid_free(first);
            drm_edid_free(other);
        },
        DRM_DBG_CAT_KMS);
}

// The test sets only vendor and product in this EDID, so that pair has to mark the display as
// non-desktop. Clearing the EDID must take the mark back, or a monitor plugged in later would keep
// it.
TEST_F(ConnectorProps, NonDesktopFollowsTheEdid)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* hmd = set_up_connector(dev, "DP-2");
        sim::gpu::edid_base b;
        b.vendor = "VLV";
        b.product = 37288;
        const std::vector<u8> bytes = sim::gpu::edid_base_block(b);
        drm_edid* headset = drm_edid_alloc(bytes.data(), bytes.size());
        ASSERT_EQ(drm_connector_set_edid_blob(hmd, headset), 0);
        EXPECT_EQ(props_value_of(hmd, dev->mode_config.non_desktop_property), 1);
        ASSERT_EQ(drm_connector_set_edid_blob(hmd, nullptr), 0);
        EXPECT_EQ(props_value_of(hmd, dev->mode_config.non_desktop_property), 0);
        drm_edid_free(headset);
    });
}

TEST_F(ConnectorProps, TileAndPathTexts)
{
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        drm_kms_connector* dp = set_up_connector(dev, "DP-3");
        // set_up_connector leaves PATH out, so it is attached here; without this the id lookup at
        // the end would give -1.
        drm_object_add_property(&dp->base, c->path_property, 0);
        // Uses the blob's length instead of stopping at the first NUL, so the terminator counts as
        // content. That is why the expected texts have '\0' added.
        const auto text_of = [](const drm_kms_blob* b) {
            return b ? std::string(static_cast<const char*>(b->data), b->length) : std::string("(none)");
        };

        const std::vector<u8> right = sim::gpu::sample_dp_tiled_monitor_edid(1);
        drm_edid* edid = drm_edid_alloc(right.data(), right.size());
        ASSERT_EQ(drm_connector_set_edid_blob(dp, edid), 0);
        // The last six fields describe the tiling: 2 by 1 tiles, this one at column 1, row 0, and
        // 2560 by 2880 pixels in size. Two such tiles make a 5120 by 2880 picture.
        EXPECT_EQ(text_of(dp->tile_blob_ptr), std::string("1:1:2:1:1:0:2560:2880") + '\0');
        EXPECT_EQ(props_value_of(dp, c->tile_property), dp->tile_blob_ptr->base.id);
        drm_edid_free(edid);

        // The tile information comes from the EDID, so clearing the EDID must drop the TILE blob
        // and set its property back to 0.
        ASSERT_EQ(drm_connector_set_edid_blob(dp, nullptr), 0);
        EXPECT_EQ(dp->tile_blob_ptr, nullptr);
        EXPECT_EQ(props_value_of(dp, c->tile_property), 0);

        ASSERT_EQ(drm_connector_set_path_prop(dp, "mst:41-2.1"), 0);
        EXPECT_EQ(text_of(dp->path_blob_ptr), std::string("mst:41-2.1") + '\0');
        EXPECT_EQ(props_value_of(dp, c->path_property), dp->path_blob_ptr->base.id);
    });
}

// The first known orientation wins; the unknown one attaches nothing; a
// panel without a quirk keeps the orientation it was given.
TEST_F(ConnectorProps, PanelOrientationIsSetOnce)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* edp = new_connector(dev, "eDP-1");
        // An unknown orientation is no error: the call returns 0 but does not even make the
        // device's property, which first appears with a known orientation.
        ASSERT_EQ(drm_connector_apply_panel_orientation(edp, DRM_MODE_PANEL_ORIENTATION_UNKNOWN), 0);
        EXPECT_EQ(edp->properties.count, 0);
        EXPECT_EQ(dev->mode_config.panel_orientation_property, nullptr);

        ASSERT_EQ(drm_connector_set_orientation_quirked(edp, DRM_MODE_PANEL_ORIENTATION_NORMAL, 1920, 1080), 0);
        EXPECT_EQ(props_describe(dev->mode_config.panel_orientation_property),
                  "panel orientation immutable enum 0=Normal 1=Upside Down 2=Left Side Up 3=Right Side Up");
        // Normal is 0, so this also shows that the property is attached, as an unattached one
        // would give -1.
        EXPECT_EQ(props_value_of(edp, dev->mode_config.panel_orientation_property), 0);

        // The later call returns 0 although it changes nothing, so a caller cannot tell from the
        // result that its orientation was ignored.
        ASSERT_EQ(drm_connector_apply_panel_orientation(edp, DRM_MODE_PANEL_ORIENTATION_RIGHT_UP), 0);
        EXPECT_EQ(edp->display_info.panel_orientation, DRM_MODE_PANEL_ORIENTATION_NORMAL);
        EXPECT_EQ(edp->properties.count, 1);

        drm_kms_connector* dsi = new_connector(dev, "DSI-1");
        // Set once means once per connector: this one is still unknown, so it takes Left Side Up,
        // value 2, through the device property made for the first panel.
        ASSERT_EQ(drm_connector_apply_panel_orientation(dsi, DRM_MODE_PANEL_ORIENTATION_LEFT_UP), 0);
        EXPECT_EQ(props_value_of(dsi, dev->mode_config.panel_orientation_property), 2);
    });
}

TEST_F(ConnectorProps, ContentTypeInTheAviFrame)
{
    // No Data and Graphics share one content type in the frame, and only the itc bit tells them
    // apart.
    const struct {
        u32 content;
        hdmi_content_type type;
        bool itc;
    } cases[] = {
        {DRM_MODE_CONTENT_TYPE_NO_DATA, HDMI_CONTENT_TYPE_GRAPHICS, false},
        {DRM_MODE_CONTENT_TYPE_GRAPHICS, HDMI_CONTENT_TYPE_GRAPHICS, true},
        {DRM_MODE_CONTENT_TYPE_PHOTO, HDMI_CONTENT_TYPE_PHOTO, true},
        {DRM_MODE_CONTENT_TYPE_CINEMA, HDMI_CONTENT_TYPE_CINEMA, true},
        {DRM_MODE_CONTENT_TYPE_GAME, HDMI_CONTENT_TYPE_GAME, true},
    };
    for (const auto& k : cases) {
        drm_kms_connector_state state = {};
        state.content_type_value = k.content;
        hdmi_avi_frame frame = {};
        // The frame starts with a content type that is wrong for all rows but Cinema, and with itc
        // reversed, so a field the call failed to write would show. In the Cinema row only itc can
        // reveal that.
        frame.content_type = HDMI_CONTENT_TYPE_CINEMA;
        frame.itc = !k.itc;
        drm_avi_infoframe_set_content_type(&frame, &state);
        EXPECT_EQ(frame.content_type, k.type) << k.content;
        EXPECT_EQ(frame.itc, k.itc) << k.content;
    }
}

}  // namespace
