// The driver's atomic update and its state hooks: CRTC state duplication
// and destruction with their blob references, the update's life with its
// per-commit fields, the digital connectors' state and driver properties,
// and the plane-size limit of mode validation.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_property.h>
#include <vantu/refcount.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// Reads the count in the mode object embedded in the blob without taking or dropping a reference,
// so a test can compare exact totals before and after a driver call.
u32 blob_refs(const drm_kms_blob* blob) { return refcount_get_value(&blob->base.refcount); }

// The caller owns the one creation reference. Failure comes back as an error pointer, not null,
// hence IS_ERR. The two words of content don't matter: the tests compare blob pointers and counts.
drm_kms_blob* lut_blob(vyra_device* dev)
{
    const u32 data[2] = {1, 2};
    drm_kms_blob* blob = drm_property_blob_new(&dev->drm, sizeof(data), data);
    EXPECT_FALSE(IS_ERR(blob));
    return blob;
}

class AtomicState : public DisplayTest {};

TEST_F(AtomicState, ADuplicateLeavesThePerCommitFlagsBehindAndHoldsItsOwnBlobs)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc_state* cur = crtc->current_state;
        drm_kms_blob* degamma = lut_blob(dev);
        drm_kms_blob* gamma = lut_blob(dev);
        drm_kms_blob* ctm = lut_blob(dev);
        // The current state owns the three creation references, and the
        // request uses the gamma blob too.
        cur->hw.degamma_lut = degamma;
        cur->hw.gamma_lut = gamma;
        cur->hw.ctm = ctm;
        cur->uapi.gamma_lut_blob = drm_property_blob_ref(gamma);
        // The fields from here to commit_planes are set to non-default values so that a plain
        // memberwise copy in the duplicate would be caught below.
        cur->fastset_update = cur->from_firmware = cur->lp_wm_off = cur->cxsr_off = true;
        cur->wm_update_before = cur->wm_update_after = cur->fifo_split_changed = cur->luts_early = true;
        cur->wm.post_vblank_update = true;
        cur->flip_frontbuffer_bits = 0x5;
        cur->commit_planes = 0x3;
        cur->pipe_bpp = 30;
        cur->port_clock = 270000;
        cur->active_planes = 0x81;

        // The hook takes the CRTC, not a state: what it copies is crtc->current_state, prepared
        // above. It returns the embedded uapi part, and to_crtc_state gets back to the driver's
        // record around it.
        drm_kms_crtc_state* copy = intel_crtc_state_dup(&crtc->base);
        ASSERT_NE(copy, nullptr);
        crtc_state* dup = to_crtc_state(copy);
        // The flags are ORed, so a single one surviving the copy fails the check.
        EXPECT_FALSE(dup->fastset_update || dup->from_firmware || dup->lp_wm_off || dup->cxsr_off);
        EXPECT_FALSE(dup->wm_update_before || dup->wm_update_after || dup->fifo_split_changed || dup->luts_early);
        EXPECT_FALSE(dup->wm.post_vblank_update);
        EXPECT_EQ(dup->flip_frontbuffer_bits, 0u);
        EXPECT_EQ(dup->commit_planes, 0);
        // A copy must start without a state buffer, because the destroy warns about a state whose
        // pointer is still set.
        EXPECT_EQ(dup->dsb, nullptr);
        // The configuration itself carries over.
        EXPECT_EQ(dup->pipe_bpp, 30);
        EXPECT_EQ(dup->port_clock, 270000);
        EXPECT_EQ(dup->active_planes, 0x81);
        EXPECT_EQ(dup->uapi.crtc, &crtc->base);
        EXPECT_EQ(dup->hw.gamma_lut, gamma);
        EXPECT_EQ(blob_refs(degamma), 2u);
        // Gamma sits in two fields of the state, hw.gamma_lut and uapi.gamma_lut_blob. Creation
        // gives 1 and the extra reference makes 2; the duplicate takes one for each of its own two
        // fields, so 4. Degamma and ctm sit in one field each: 1 + 1 = 2.
        EXPECT_EQ(blob_refs(gamma), 4u);
        EXPECT_EQ(blob_refs(ctm), 2u);

        // Drops what the copy holds and no more: gamma goes from 4 to 2, the others from 2 to 1.
        // The blobs outlive the copy through the current state's references, which is why their
        // counts can still be read.
        intel_crtc_state_destroy(&crtc->base, copy);
        EXPECT_EQ(blob_refs(degamma), 1u);
        EXPECT_EQ(blob_refs(gamma), 2u);
        EXPECT_EQ(blob_refs(ctm), 1u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(AtomicState, DestroyingAStateThatStillHasItsStateBufferWarnsAndStillFreesIt)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        drm_kms_blob* gamma = lut_blob(dev);
        // The current state takes over the creation reference, so 1 is the resting count and a
        // live duplicate makes it 2.
        crtc->current_state->hw.gamma_lut = gamma;
        // The second round shows that the warning is given on each such destroy rather than once
        // per boot. The board text accumulates, so the expected count equals the round number.
        for (int round = 1; round <= 2; round++) {
            drm_kms_crtc_state* copy = intel_crtc_state_dup(&crtc->base);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(blob_refs(gamma), 2u);
            // Any non-null buffer: the destroy only looks at the pointer.
            to_crtc_state(copy)->dsb = reinterpret_cast<display_state_buffer*>(copy);
            intel_crtc_state_destroy(&crtc->base, copy);
            EXPECT_EQ(blob_refs(gamma), 1u);
            // The expected text contains the warning's own position in intel_atomic, so an edit
            // that moves the warning there has to be matched in this string.
            EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/vyra/display/intel_atomic:307\n"),
                      static_cast<size_t>(round))
                << board();
            EXPECT_EQ(count_of(board(), "drm_WARN_ON(crtc_state->dsb)"), static_cast<size_t>(round));
        }
    });
}

TEST_F(AtomicState, TheHardwareCopyTakesTheRequestsColourBlobs)
{
    run_with_crtcs([&](vyra_device* dev) {
        // Neither state is attached to its CRTC or to an update, so the test has to free both
        // itself.
        crtc_state* to = crtc_state_new(crtc_of(dev, PIPE_A));
        crtc_state* from = crtc_state_new(crtc_of(dev, PIPE_B));
        ASSERT_TRUE(to && from);
        drm_kms_blob* old_gamma = lut_blob(dev);
        drm_kms_blob* new_gamma = lut_blob(dev);
        drm_kms_blob* new_ctm = lut_blob(dev);
        // Here the local variable keeps the creation reference and the state gets a second one.
        // After the take drops the state's share, old_gamma is still alive to be inspected.
        to->hw.gamma_lut = drm_property_blob_ref(old_gamma);
        // No extra reference is taken for the new blobs: the request state now owns their creation
        // references.
        from->uapi.gamma_lut_blob = new_gamma;
        from->uapi.ctm_blob = new_ctm;

        // Replaces all three hardware blobs of the target: the old gamma falls from 2 to 1, the
        // new gamma rises from 1 to 2, and degamma, absent from the request, ends up null.
        intel_crtc_state_take_uapi_blobs(to, from);
        EXPECT_EQ(to->hw.gamma_lut, new_gamma);
        EXPECT_EQ(to->hw.ctm, new_ctm);
        EXPECT_EQ(to->hw.degamma_lut, nullptr);
        EXPECT_EQ(blob_refs(old_gamma), 1u);
        EXPECT_EQ(blob_refs(new_gamma), 2u);

        // The pointers are cleared along with the references, so a later release of the same state
        // cannot drop them twice.
        intel_crtc_state_put_hw_blobs(to);
        EXPECT_EQ(to->hw.gamma_lut, nullptr);
        EXPECT_EQ(blob_refs(new_gamma), 1u);
        EXPECT_EQ(blob_refs(new_ctm), 1u);
        drm_property_blob_unref(old_gamma);
        // A bare kfree is enough for this state, since its hardware blobs were just released and
        // its request blobs were never set. The other state still owns new_gamma and new_ctm and
        // needs the full destroy.
        kfree(to);
        intel_crtc_state_destroy(&crtc_of(dev, PIPE_B)->base, &from->uapi);
    });
}

TEST_F(AtomicState, AnUpdateDuplicatesEachCrtcOnceAndItsClearResetsTheCommitFlags)
{
    run_with_crtcs([&](vyra_device* dev) {
        // The callback returns an int so that a lock deadlock can be reported and retried. The
        // gtest ASSERT macros return without a value and would not compile in it, so it uses
        // EXPECT with explicit checks.
        drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
            drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
            EXPECT_NE(base, nullptr);
            if (!base)
                return 0;
            // Must be set before a state is requested: adding a CRTC to the update takes its
            // modeset lock through this context.
            base->acquire_ctx = ctx;
            display_atomic_state* state = to_display_atomic_state(base);
            intel_crtc* crtc = crtc_of(dev, PIPE_B);

            crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
            EXPECT_FALSE(IS_ERR(cs));
            EXPECT_NE(cs, crtc->current_state);
            // A second request must return the same copy; a fresh duplicate would lose edits
            // already made to the first.
            EXPECT_EQ(intel_atomic_crtc_state_get(state, crtc), cs);
            EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc), cs);
            EXPECT_EQ(intel_atomic_old_crtc_state(state, crtc), crtc->current_state);
            // Looking up a CRTC that was never requested gives null and does not add it to the
            // update.
            EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc_of(dev, PIPE_A)), nullptr);

            // Having a CRTC in the update is not a modeset by itself; one of its change bits has
            // to be set.
            EXPECT_FALSE(intel_atomic_any_modeset(state));
            cs->uapi.changed |= DRM_CRTC_ACTIVE_CHANGED;
            EXPECT_TRUE(intel_atomic_any_modeset(state));

            state->dpll_set = true;
            state->has_modeset = true;
            // Emptying destroys the duplicated CRTC state, so cs dangles from here on and is not
            // touched again. The update itself survives until the put below.
            drm_atomic_state_empty(base);
            EXPECT_FALSE(state->dpll_set);
            EXPECT_FALSE(state->has_modeset);
            EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc), nullptr);
            drm_atomic_state_put(base);
            return 0;
        });
    });
}

// A digital connector of the test: its record, freed by its destroy slot.
void test_connector_destroy(drm_kms_connector* connector)
{
    // The teardown works on the connector's record, so it has to come before the kfree. The record
    // was allocated by digital_connector.
    drm_connector_teardown(connector);
    kfree(connector);
}

// Built by a lambda called on the spot, so the table can be const while hooks not named here stay
// null. The duplicate and property hooks are the driver's; the state destroy is the common helper.
const drm_kms_connector_funcs digital_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = test_connector_destroy;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = drm_atomic_helper_connector_destroy_hook;
    f.atomic_get_property = intel_digital_connector_get_property;
    f.atomic_set_property = intel_digital_connector_set_property;
    return f;
}();

// The two driver properties, as the connector code creates them.
void create_connector_properties(vyra_device* dev)
{
    // The values are those the driver's fields hold, with 0 the automatic choice in both tables.
    // The lengths 4 and 3 passed below are written by hand and must follow the arrays.
    static const drm_prop_enum_item audio[] = {{-2, "force-dvi"}, {-1, "off"}, {0, "auto"}, {1, "on"}};
    static const drm_prop_enum_item rgb[] = {{0, "Automatic"}, {1, "Full"}, {2, "Limited 16:235"}};
    dev->display_core.force_audio_property = drm_property_new_enum(&dev->drm, 0, "audio", audio, 4);
    dev->display_core.broadcast_rgb_property = drm_property_new_enum(&dev->drm, 0, "Broadcast RGB", rgb, 3);
    ASSERT_NE(dev->display_core.force_audio_property, nullptr);
    ASSERT_NE(dev->display_core.broadcast_rgb_property, nullptr);
}

// A connector whose current state drives crtc (none for null).
drm_kms_connector* digital_connector(vyra_device* dev, intel_crtc* crtc)
{
    auto* connector = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
    // The larger driver state is allocated and its embedded base attached, because
    // to_digital_connector_state later converts back from that base. Zeroed memory means both
    // properties start at their automatic value, 0.
    auto* state = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    EXPECT_EQ(drm_connector_setup(&dev->drm, connector, &digital_connector_funcs, DRM_MODE_CONNECTOR_HDMIA), 0);
    drm_atomic_helper_connector_state_attach(connector, &state->base);
    if (crtc) {
        state->base.crtc = &crtc->base;
        // Setting the crtc pointer by hand bypasses the link helper, so its connector reference is
        // taken by hand too. A test that passes a CRTC must clear the pointer and drop this
        // reference before it ends.
        drm_mode_object_ref(&connector->base);  // what a linked state holds
    }
    return connector;
}

TEST_F(AtomicState, TheDriverPropertiesReadAndWriteTheirFieldsAndOthersAreRefused)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            create_connector_properties(dev);
            drm_kms_connector* connector = digital_connector(dev, nullptr);
            drm_kms_connector_state* base = connector->state;
            drm_kms_property* audio = dev->display_core.force_audio_property;
            drm_kms_property* rgb = dev->display_core.broadcast_rgb_property;

            // Property values travel as u64, so -2 arrives as 0xfffffffffffffffe and has to narrow
            // back to the signed enum value.
            EXPECT_EQ(intel_digital_connector_set_property(connector, base, audio, static_cast<u64>(-2)), 0);
            EXPECT_EQ(intel_digital_connector_set_property(connector, base, rgb, 2), 0);
            EXPECT_EQ(to_digital_connector_state(base)->force_audio, HDMI_AUDIO_OFF_DVI);
            EXPECT_EQ(to_digital_connector_state(base)->broadcast_rgb, INTEL_BROADCAST_RGB_LIMITED);
            // 7 is no valid value of either property, so an output left unwritten would show.
            u64 value = 7;
            EXPECT_EQ(intel_digital_connector_get_property(connector, base, audio, &value), 0);
            EXPECT_EQ(value, static_cast<u64>(-2));  // widened with its sign
            EXPECT_EQ(intel_digital_connector_get_property(connector, base, rgb, &value), 0);
            EXPECT_EQ(value, 2u);

            // A core property that the driver's hooks do not handle. Both must refuse it, and the
            // read must leave the caller's value alone.
            drm_kms_property* other = dev->drm.mode_config.dpms_property;
            value = 7;
            EXPECT_EQ(intel_digital_connector_get_property(connector, base, other, &value), -EINVAL);
            EXPECT_EQ(value, 7u);
            EXPECT_EQ(intel_digital_connector_set_property(connector, base, other, 1), -EINVAL);
            // The object id is assigned at run time, so the text is built from it. It is expected
            // twice, once from the read and once from the write.
            std::string line = "Unknown property [PROP:" + std::to_string(other->base.id) + ":DPMS]";
            EXPECT_EQ(count_of(board(), line), 2u) << board();

            // A duplicate copies both values.
            drm_kms_connector_state* copy = intel_digital_connector_dup_state(connector);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(to_digital_connector_state(copy)->force_audio, HDMI_AUDIO_OFF_DVI);
            EXPECT_EQ(to_digital_connector_state(copy)->broadcast_rgb, INTEL_BROADCAST_RGB_LIMITED);
            // This copy never joined an update, so nothing else would free it.
            drm_atomic_helper_connector_destroy_hook(connector, copy);
        },
        {}, DRM_DBG_CAT_ATOMIC);
}

// One update with the connector in it; body edits the new state and looks
// at the outcome.
void with_connector_update(vyra_device* dev, drm_kms_connector* connector,
                           const std::function<void(display_atomic_state*, digital_connector_state*)>& body)
{
    // Each attempt creates and drops its own update, so a retry after a lock conflict starts
    // afresh and leaks nothing.
    drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
        EXPECT_NE(base, nullptr);
        if (!base)
            return 0;
        base->acquire_ctx = ctx;
        display_atomic_state* state = to_display_atomic_state(base);
        digital_connector_state* cs = intel_atomic_connector_state_get(state, connector);
        // An error pointer is turned into the return code, which lets the backoff loop see a
        // deadlock and run again; body is skipped on that attempt.
        int ret = IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
        if (!ret)
            body(state, cs);
        // The update is dropped without a commit, so connector->state never changes and successive
        // calls all start from the same current state.
        drm_atomic_state_put(base);
        return ret;
    });
}

TEST_F(AtomicState, AChangedDriverPropertyForcesAModesetOfTheConnectorsCrtc)
{
    run_with_crtcs([&](vyra_device* dev) {
        create_connector_properties(dev);
        intel_crtc* a = crtc_of(dev, PIPE_A);
        drm_kms_connector* connector = digital_connector(dev, a);

        // Nothing changed: no modeset.
        with_connector_update(dev, connector, [&](display_atomic_state* state, digital_connector_state*) {
            EXPECT_EQ(intel_digital_connector_check_state(connector, &state->base), 0);
            // The test never asked for this CRTC's state; it came into the update through the
            // connector's crtc link.
            crtc_state* cs = intel_atomic_new_crtc_state(state, a);
            ASSERT_NE(cs, nullptr);
            EXPECT_FALSE(intel_crtc_needs_modeset(cs));
            EXPECT_FALSE(intel_connector_requires_modeset(state, connector));
        });
        // Only the broadcast range changed.
        with_connector_update(dev, connector, [&](display_atomic_state* state, digital_connector_state* cs) {
            // The current state holds 0, automatic, so this is a real change. The check compares
            // old and new connector states and marks the mode as changed on the CRTC.
            cs->broadcast_rgb = INTEL_BROADCAST_RGB_FULL;
            EXPECT_EQ(intel_digital_connector_check_state(connector, &state->base), 0);
            EXPECT_TRUE(intel_atomic_new_crtc_state(state, a)->uapi.changed & DRM_CRTC_MODE_CHANGED);
            EXPECT_TRUE(intel_connector_requires_modeset(state, connector));
        });
        // Moving to another CRTC needs a modeset whatever else changed.
        with_connector_update(dev, connector, [&](display_atomic_state* state, digital_connector_state* cs) {
            // Neither property is edited and the check is not run: the differing crtc pointers of
            // the old and new states are enough.
            ASSERT_EQ(drm_atomic_connector_state_link_crtc(&cs->base, &crtc_of(dev, PIPE_B)->base), 0);
            EXPECT_TRUE(intel_connector_requires_modeset(state, connector));
        });
        // Off again before the device goes, as its unload leaves it.
        connector->state->crtc = nullptr;
        // Pairs with the reference digital_connector took when it set the crtc pointer.
        drm_mode_object_unref(&connector->base);
    });
}

TEST_F(AtomicState, AConnectorWithoutACrtcForcesNothing)
{
    run_with_crtcs([&](vyra_device* dev) {
        create_connector_properties(dev);
        drm_kms_connector* connector = digital_connector(dev, nullptr);
        with_connector_update(dev, connector, [&](display_atomic_state* state, digital_connector_state* cs) {
            // Both properties differ from their zeroed defaults, yet with no CRTC there is no
            // state to mark: the check succeeds and the update contains no modeset.
            cs->broadcast_rgb = INTEL_BROADCAST_RGB_LIMITED;
            cs->force_audio = HDMI_AUDIO_ON;
            EXPECT_EQ(intel_digital_connector_check_state(connector, &state->base), 0);
            EXPECT_FALSE(intel_connector_requires_modeset(state, connector));
            EXPECT_FALSE(intel_atomic_any_modeset(state));
        });
    });
}

// joiner_shift scales the width limit as a left shift: 5120 << 1 allows 10240. The height limit is
// not scaled.
struct size_limit_case {
    const device_info_record* info;
    int hdisplay;
    int vdisplay;
    int joiner_shift;
    drm_mode_status want;
};

// The rows sit on each limit and one past it. With the joiner, 10240 x 4320 passes, 10241 fails on
// width and 4321 on height. When both are exceeded, the width's status is the one returned.
const size_limit_case size_limit_cases[] = {
    {&broadwell_gt2_info, 8192, 8192, 0, MODE_OK},  // below version 9 anything goes
    {&kabylake_gt2_info, 5120, 4096, 0, MODE_OK},
    {&kabylake_gt2_info, 5121, 4096, 0, MODE_H_ILLEGAL},
    {&kabylake_gt2_info, 5120, 4097, 0, MODE_V_ILLEGAL},
    {&kabylake_gt2_info, 5121, 4097, 0, MODE_H_ILLEGAL},  // width first
    {&tigerlake_info, 5120, 4320, 0, MODE_OK},
    {&tigerlake_info, 5121, 4320, 0, MODE_H_ILLEGAL},
    {&tigerlake_info, 10240, 4320, 1, MODE_OK},  // the joiner doubles the width
    {&tigerlake_info, 10241, 4320, 1, MODE_H_ILLEGAL},
    {&tigerlake_info, 10240, 4321, 1, MODE_V_ILLEGAL},
};

TEST_F(AtomicState, ThePlaneSizeLimitFollowsTheDisplayVersionAndTheJoiner)
{
    run_display([&] {
        for (const size_limit_case& c : size_limit_cases) {
            SCOPED_TRACE(testing::Message() << c.info->display.ver << ": " << c.hdisplay << "x" << c.vdisplay
                                            << " joiner " << c.joiner_shift);
            // A zeroed local device that is never brought up; the copied info record supplies the
            // display version the limit depends on.
            vyra_device dev{};
            dev.__info = *c.info;
            drm_kms_mode mode{};
            // The table's ints narrow to the mode's 16-bit fields; the largest, 10241, fits.
            mode.hdisplay = static_cast<u16>(c.hdisplay);
            mode.vdisplay = static_cast<u16>(c.vdisplay);
            EXPECT_EQ(intel_mode_check_plane_size_limit(&dev, &mode, c.joiner_shift), c.want);
        }
    });
}

}  // namespace
