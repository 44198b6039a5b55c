// The driver's connector records: their life from creation to teardown or
// discard, binding to an encoder, the hardware-state and pipe callbacks,
// the EDID-to-modes helper and the connector properties the driver shares
// between its outputs.
#include "check_support.h"

#include "gpu/edid.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Frees one connector state in two steps. The helper works on the embedded DRM state first, then
// the enclosing digital state is freed, because that is the allocation the pointer lies inside. In
// the other order the helper would read freed memory.
void dc_state_destroy(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(to_digital_connector_state(state));
}

// Built by a lambda so the table can be const and still be filled field by field. Callbacks not
// named here stay null through the value initialisation. The duplicate and destroy hooks must
// agree on the type: both deal in the digital connector state, not the plain DRM one.
const drm_kms_connector_funcs dc_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = intel_connector_teardown;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = dc_state_destroy;
    return f;
}();

// A created connector set up with the KMS core.
driver_connector* dc_new(vyra_device* dev, int type = DRM_MODE_CONNECTOR_HDMIA)
{
    // The checks are EXPECTs because ASSERT cannot be used in a function that returns a value. A
    // failed setup is therefore recorded, but the test carries on with the connector.
    driver_connector* c = intel_connector_create();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(drm_connector_setup(&dev->drm, &c->base, &dc_funcs, type), 0);
    return c;
}

// The value attached to the connector, or -1 when not attached.
s64 dc_value_of(driver_connector* c, const drm_kms_property* p)
{
    // The properties and values arrays run in parallel, so the index that matches the property
    // also finds its value. The result for a missing property equals a real value of -1, so a
    // caller can tell the two apart only when it expects something else, as the tests here do with
    // 0.
    for (s32 i = 0; i < c->base.properties.count; i++)
        if (c->base.properties.properties[i] == p)
            return static_cast<s64>(c->base.properties.values[i]);
    return -1;
}

// Flattens an enum property into one string, the name followed by value=label pairs in list order,
// so a single comparison covers names, values and order. An entry -1 labelled "off" adds "
// -1=off".
std::string dc_enum_text(const drm_kms_property* p)
{
    std::string out = p->name;
    // The list is circular and its head is not an entry, so the walk ends on coming back to the
    // head. An empty list yields just the name.
    for (list_head* l = p->enum_list.next; l != &p->enum_list; l = l->next) {
        // The signed cast matters for negative entries: without it -2 would print as
        // 18446744073709551614.
        const auto* e = list_entry(l, &drm_kms_property_enum::head);
        out += " " + std::to_string(static_cast<s64>(e->value)) + "=" + e->name;
    }
    return out;
}

// Stands in for an encoder that is on; together with its counterpart below it lets a test choose
// the hardware state without touching registers.
bool dc_read_hw_state_on(intel_encoder*, vmod::pipe* p)
{
    *p = PIPE_B;
    return true;
}
bool dc_read_hw_state_off(intel_encoder*, vmod::pipe*) { return false; }

// A monitor's EDID with CEA 1920x1080 at 60 Hz as its native timing.
std::vector<u8> dc_edid_1080p()
{
    // The numbers have to fit together: 1920 + 280 gives 2200 pixels a line, 1080 + 45 gives 1125
    // lines, and 2200 * 1125 * 60 is 148,500,000 Hz, the clock given in kHz.
    sim::gpu::edid_desc desc;
    desc.timing.clock_khz = 148500;
    desc.timing.hactive = 1920;
    desc.timing.hblank = 280;
    desc.timing.hsync_offset = 88;
    desc.timing.hsync_width = 44;
    desc.timing.vactive = 1080;
    desc.timing.vblank = 45;
    desc.timing.vsync_offset = 4;
    desc.timing.vsync_width = 5;
    return sim::gpu::build_edid(desc);
}

class Connector : public DisplayTest {};

TEST_F(Connector, ACreatedRecordCarriesItsZeroedDigitalStateAndGoesWithoutLeavingAnything)
{
    run_with_crtcs([&](vyra_device* dev) {
        driver_connector* c = intel_connector_create();
        ASSERT_NE(c, nullptr);
        // The state must exist straight after creation, before any setup with the KMS core, since
        // the code below reads through it.
        ASSERT_NE(c->base.state, nullptr);
        EXPECT_EQ(c->base.state->connector, &c->base);
        const digital_connector_state* s = to_digital_connector_state(c->base.state);
        EXPECT_EQ(s->force_audio, HDMI_AUDIO_AUTO);
        EXPECT_EQ(s->broadcast_rgb, INTEL_BROADCAST_RGB_AUTO);
        EXPECT_EQ(c->encoder, nullptr);
        EXPECT_EQ(c->get_hw_state, intel_connector_read_hw_state);
        // Never registered: discarded with its state.
        intel_connector_discard(c);

        // Torn down: the detected EDID and a panel's EDID are freed, an
        // error marker in place of the panel's EDID is left alone.
        std::vector<u8> bytes = dc_edid_1080p();
        // Two rounds with a fresh connector each: first a real panel EDID, then the error marker.
        // Freeing the marker as if it were memory would be a bad free.
        for (bool marker : {false, true}) {
            c = dc_new(dev);
            c->detected_edid = drm_edid_alloc(bytes.data(), bytes.size());
            c->edid = marker ? ERR_PTR<drm_edid>(-ENOENT) : drm_edid_alloc(bytes.data(), bytes.size());
            // Read after the connector was set up, so the count includes it and must fall by
            // exactly one on destroy.
            u32 before = dev->drm.mode_config.num_connector;
            c->base.funcs->destroy(&c->base);
            EXPECT_EQ(dev->drm.mode_config.num_connector, before - 1);
        }
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(Connector, TheBoundEncoderAnswersForTheConnectorAndTheStatesCrtcGivesItsPipe)
{
    // Set before the run because the last part of this test provokes a warning on purpose.
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B);
        intel_encoder* encoder = &out.encoder->base;
        driver_connector* c = dc_new(dev);
        ASSERT_EQ(intel_connector_bind_encoder(c, encoder), 0);
        EXPECT_EQ(c->encoder, encoder);
        EXPECT_TRUE(drm_connector_encoder_is_possible(&c->base, &encoder->base));

        // Swapping the encoder's callback flips the connector's answer, which shows that the
        // result comes from the bound encoder and is not cached.
        encoder->read_hw_state = dc_read_hw_state_on;
        EXPECT_TRUE(intel_connector_read_hw_state(c));
        encoder->read_hw_state = dc_read_hw_state_off;
        EXPECT_FALSE(intel_connector_read_hw_state(c));

        drm_kms_lock* connection = &dev->drm.mode_config.connection_mutex;
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        ASSERT_EQ(drm_modeset_take_lock(connection, &ctx), 0);
        // No CRTC is in the state yet, so the answer is -1 rather than a pipe.
        EXPECT_EQ(intel_connector_current_pipe(c), -1);
        // Written straight into the state instead of going through an atomic commit, which is why
        // the pointer is cleared again by hand before the destroy.
        c->base.state->crtc = &crtc_of(dev, PIPE_B)->base;
        EXPECT_EQ(intel_connector_current_pipe(c), PIPE_B);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
        // Has to come before the unlocked call below, whose warning would otherwise be found here.
        EXPECT_FALSE(board_has("WARNING")) << board();

        // Without the connection mutex the answer comes with a warning.
        ASSERT_FALSE(drm_modeset_is_locked(connection));
        EXPECT_EQ(intel_connector_current_pipe(c), PIPE_B);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_connector:")) << board();
        EXPECT_TRUE(board_has("drm_WARN_ON(!drm_modeset_is_locked(&dev->mode_config.connection_mutex))"));
        c->base.state->crtc = nullptr;
        c->base.funcs->destroy(&c->base);
        test_outputs_unroute(dev);
    });
}

// The connector's own encoder is the one it is bound to; a connector
// without one warns and reads as off instead of calling through nothing.
TEST_F(Connector, ItsOwnEncoderIsTheBoundOneAndNoneWarns)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        driver_connector* c = dc_new(dev);
        EXPECT_EQ(intel_connector_own_encoder(c), nullptr);
        EXPECT_TRUE(board_has("drm_WARN_ON(!encoder)")) << board();
        EXPECT_FALSE(intel_connector_read_hw_state(c));

        // Drops the warnings provoked above, so that the later check sees only what the bound
        // connector causes.
        machine().debug_board().clear();
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B);
        ASSERT_EQ(intel_connector_bind_encoder(c, &out.encoder->base), 0);
        EXPECT_EQ(intel_connector_own_encoder(c), &out.encoder->base);
        EXPECT_FALSE(board_has("WARNING")) << board();
        c->base.funcs->destroy(&c->base);
        test_outputs_unroute(dev);
    });
}

TEST_F(Connector, AnEdidBecomesTheEdidPropertyAndTheProbedModes)
{
    run_with_crtcs([&](vyra_device* dev) {
        driver_connector* c = dc_new(dev);
        drm_connector_add_edid_prop(&c->base);
        std::vector<u8> bytes = dc_edid_1080p();
        drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
        ASSERT_NE(edid, nullptr);

        // The probed mode list belongs to the mode configuration and is changed under this mutex,
        // so the caller takes it around the call.
        zuv_mutex_acquire(&dev->drm.mode_config.mutex);
        int count = intel_connector_apply_edid(c, edid);
        zuv_mutex_release(&dev->drm.mode_config.mutex);
        EXPECT_GE(count, 1);
        bool found = false;
        for (list_head* l = c->base.probed_modes.next; l != &c->base.probed_modes; l = l->next) {
            const drm_kms_mode* m = list_entry(l, &drm_kms_mode::head);
            // Accumulates over the whole list, as the wanted mode may stand anywhere among those
            // the EDID yields.
            found |= m->hdisplay == 1920 && m->vdisplay == 1080;
        }
        EXPECT_TRUE(found);
        ASSERT_NE(c->base.edid_blob_ptr, nullptr);
        // The blob must hold the whole EDID, byte count for byte count.
        EXPECT_EQ(c->base.edid_blob_ptr->length, bytes.size());
        // Applying the EDID leaves ownership with the caller, so the test frees it itself; it was
        // not put in the connector's own EDID fields, which the teardown frees.
        drm_edid_free(edid);
        c->base.funcs->destroy(&c->base);
    });
}

TEST_F(Connector, TheSharedPropertiesAreMadeOnceAndAttachedWithValueZero)
{
    run_with_crtcs([&](vyra_device* dev) {
        driver_connector* hdmi = dc_new(dev);
        driver_connector* dp = dc_new(dev, DRM_MODE_CONNECTOR_DisplayPort);
        // The first pass finds no shared properties and makes them; the second must reuse them.
        // Both connectors are finished before anything is checked, so a property made anew for the
        // second would no longer match the first connector's.
        for (driver_connector* c : {hdmi, dp}) {
            intel_connector_add_audio_property(c);
            intel_connector_add_broadcast_rgb_property(c);
            intel_connector_add_aspect_ratio_property(c);
        }
        intel_connector_add_hdmi_colorspace_property(hdmi);
        intel_connector_add_dp_colorspace_property(dp);

        const drm_kms_property* audio = dev->display_core.force_audio_property;
        const drm_kms_property* rgb = dev->display_core.broadcast_rgb_property;
        ASSERT_NE(audio, nullptr);
        ASSERT_NE(rgb, nullptr);
        // Automatic is 0 in both enums, which is why a zeroed state and an attached value of 0
        // both mean automatic.
        EXPECT_EQ(dc_enum_text(audio), "audio -2=force-dvi -1=off 0=auto 1=on");
        EXPECT_EQ(dc_enum_text(rgb), "Broadcast RGB 0=Automatic 1=Full 2=Limited 16:235");
        EXPECT_EQ(rgb->flags & DRM_MODE_PROP_ENUM, DRM_MODE_PROP_ENUM);
        const drm_kms_property* aspect = dev->drm.mode_config.aspect_ratio_property;
        ASSERT_NE(aspect, nullptr);
        for (driver_connector* c : {hdmi, dp}) {
            // The second connector got the properties the first made.
            EXPECT_EQ(dc_value_of(c, audio), 0);
            EXPECT_EQ(dc_value_of(c, rgb), 0);
            EXPECT_EQ(dc_value_of(c, aspect), 0);
            ASSERT_NE(c->base.colorspace_property, nullptr);
            EXPECT_EQ(dc_value_of(c, c->base.colorspace_property), 0);
        }
        // Unlike the properties above, colorspace is held per connector, so the HDMI and
        // DisplayPort ones must be separate objects.
        EXPECT_NE(hdmi->base.colorspace_property, dp->base.colorspace_property);
        hdmi->base.funcs->destroy(&hdmi->base);
        dp->base.funcs->destroy(&dp->base);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

}  // namespace
