// Encoders and bridges: names and limits, teardown with bridges, the
// get-encoder request, attaching, the chain walks, bus-format negotiation
// and hot-plug notification.
#include "outputs_support.h"

#include "gpu/edid.h"
#include "support/user_memory.h"

#include <drm/drm_edid.h>
#include <drm/drm_file.h>
#include <vantu/i2c.h>

#include <deque>

using namespace vmod;

namespace {

// Drives encoders and bridges through fake bridges whose slots append "call name" to outputs_trace
// and answer from fields of the record. A test fills a bridge_test_bridge with make_bridge,
// attaches it to the encoder supplied by run_encoder, runs a chain function and compares the
// trace, which thus proves both order and participants. For atomic walks, bridge_test_update
// supplies old and new states for chosen bridges. Bridges live in test bodies while the core links
// them, so drop_bridges must run before a body ends.
void bridge_test_encoder_destroy(drm_kms_encoder* encoder)
{
    // Noted before the teardown, while the name is still valid. The record itself is not freed:
    // encoders here are locals, deque elements or a fixture member.
    outputs_trace.push_back(std::string("destroy ") + encoder->name);
    drm_encoder_teardown(encoder);
}

// Just the destroy slot is filled; setup warns about a table that lacks it.
const drm_kms_encoder_funcs bridge_test_encoder_funcs = {nullptr, bridge_test_encoder_destroy, nullptr, nullptr};

// A bridge whose every slot notes its call and answers as configured.
struct bridge_test_bridge {
    // Must stay the first member: the slots receive a pointer to it and bridge_of casts that back
    // to the whole record. The static_assert below guards this.
    drm_kms_bridge b;
    const char* name;
    // Returned by the attach slot as it is. Zero initialisation makes it success, so a test sets
    // it just to provoke a failure.
    int attach_result;
    bool reset_fails;
    drm_mode_status valid;
    bool fixup_ok;
    int check_result;
    // Bus formats: the last bridge's outputs; inputs per output format
    // (output 0 stands for any).
    std::vector<u32> outputs;
    // Searched in order and the first match wins, so an entry for output 0 hides whatever comes
    // after it.
    std::vector<std::pair<u32, std::vector<u32>>> inputs;
    std::vector<u8> edid;  // what EDID reads give
};

// Valid because the bridge sits at offset 0, and because the callbacks here are installed just on
// bridges embedded in a bridge_test_bridge.
bridge_test_bridge* bridge_of(drm_kms_bridge* b) { return reinterpret_cast<bridge_test_bridge*>(b); }
static_assert(offsetof(bridge_test_bridge, b) == 0);

// The bridge name goes last, giving entries such as "enable b0" or "hpd_notify 1 b2".
void note(drm_kms_bridge* b, const std::string& what) { outputs_trace.push_back(what + " " + bridge_of(b)->name); }

// The call is noted before the result is returned, so a failing attach shows up in the trace too.
int bt_attach(drm_kms_bridge* b, u32)
{
    note(b, "attach");
    return bridge_of(b)->attach_result;
}
void bt_detach(drm_kms_bridge* b) { note(b, "detach"); }
drm_mode_status bt_mode_valid(drm_kms_bridge* b, const drm_kms_display_info*, const drm_kms_mode*)
{
    note(b, "valid");
    return bridge_of(b)->valid;
}
bool bt_mode_fixup(drm_kms_bridge* b, const drm_kms_mode*, drm_kms_mode*)
{
    note(b, "fixup");
    return bridge_of(b)->fixup_ok;
}
void bt_disable(drm_kms_bridge* b) { note(b, "disable"); }
void bt_post_disable(drm_kms_bridge* b) { note(b, "post_disable"); }
void bt_mode_set(drm_kms_bridge* b, const drm_kms_mode*, const drm_kms_mode*) { note(b, "mode_set"); }
void bt_pre_enable(drm_kms_bridge* b) { note(b, "pre_enable"); }
void bt_enable(drm_kms_bridge* b) { note(b, "enable"); }
void bt_atomic_pre_enable(drm_kms_bridge* b, drm_kms_bridge_state*) { note(b, "atomic_pre_enable"); }
void bt_atomic_enable(drm_kms_bridge* b, drm_kms_bridge_state*) { note(b, "atomic_enable"); }
void bt_atomic_disable(drm_kms_bridge* b, drm_kms_bridge_state*) { note(b, "atomic_disable"); }
void bt_atomic_post_disable(drm_kms_bridge* b, drm_kms_bridge_state*) { note(b, "atomic_post_disable"); }
// Returns a blank state, not a copy. It leaves no note, so traces do not depend on how often
// states are duplicated.
drm_kms_bridge_state* bt_duplicate(drm_kms_bridge*) { return new drm_kms_bridge_state{}; }
void bt_destroy_state(drm_kms_bridge* b, drm_kms_bridge_state* state)
{
    note(b, "destroy_state");
    // Pairs with the new in bt_reset and bt_duplicate. States inside a bridge_test_update belong
    // to its deque and must not end up here.
    delete state;
}

// Returns the formats as a kmalloc array that passes to the caller, as the bus-format slots
// require; handing out the vector's own storage would lead to a wrong free.
u32* bt_array(const std::vector<u32>& v, u32* count)
{
    *count = static_cast<u32>(v.size());
    // No formats means null with a count of 0, which negotiation reads as nothing possible for
    // this output.
    if (v.empty())
        return nullptr;
    auto* a = static_cast<u32*>(kmalloc(v.size() * sizeof(u32), ALLOC_KERNEL));
    std::copy(v.begin(), v.end(), a);
    return a;
}
u32* bt_output_fmts(drm_kms_bridge* b, drm_kms_bridge_state*, drm_kms_crtc_state*, drm_kms_connector_state*,
                    u32* count)
{
    // Leaves no note, so the traces of the chain check begin with the first input query.
    return bt_array(bridge_of(b)->outputs, count);
}
u32* bt_input_fmts(drm_kms_bridge* b, drm_kms_bridge_state*, drm_kms_crtc_state*, drm_kms_connector_state*,
                   u32 output, u32* count)
{
    // The format is printed in decimal: 0x100a shows as "inputs for 4106: b2".
    note(b, "inputs for " + std::to_string(output) + ":");
    // An entry whose output is 0 matches whatever format is asked for.
    for (const auto& [out, ins] : bridge_of(b)->inputs)
        if (out == output || out == 0)
            return bt_array(ins, count);
    *count = 0;
    // Reached when no entry matches: this bridge cannot produce the requested output from
    // anything.
    return nullptr;
}
int bt_atomic_check(drm_kms_bridge* b, drm_kms_bridge_state*, drm_kms_crtc_state*, drm_kms_connector_state*)
{
    note(b, "check");
    return bridge_of(b)->check_result;
}
drm_kms_bridge_state* bt_reset(drm_kms_bridge* b)
{
    note(b, "reset");
    // Failure is reported as an error pointer, not as null, and attaching must hand the code on to
    // its caller.
    if (bridge_of(b)->reset_fails)
        return ERR_PTR<drm_kms_bridge_state>(-ENOMEM);
    return new drm_kms_bridge_state{};
}
drm_connector_status bt_detect(drm_kms_bridge* b)
{
    note(b, "detect");
    return connector_status_connected;
}
int bt_get_modes(drm_kms_bridge* b, drm_kms_connector*)
{
    note(b, "get_modes");
    // An arbitrary count that is easy to recognise in the result; no mode is added to the
    // connector.
    return 7;
}
drm_edid* bt_get_edid(drm_kms_bridge* b, drm_kms_connector*)
{
    note(b, "get_edid");
    const std::vector<u8>& bytes = bridge_of(b)->edid;
    // An empty byte list stands for a display without an EDID. Otherwise each read allocates a new
    // EDID, which the caller has to free.
    return bytes.empty() ? nullptr : drm_edid_alloc(bytes.data(), bytes.size());
}
void bt_hpd_notify(drm_kms_bridge* b, drm_connector_status status)
{
    // The status is noted as a number: 1 for connected, 2 for disconnected.
    note(b, "hpd_notify " + std::to_string(status));
}
void bt_hpd_enable(drm_kms_bridge* b) { note(b, "hpd_enable"); }
void bt_hpd_disable(drm_kms_bridge* b) { note(b, "hpd_disable"); }

// Only the slots that work without atomic states.
const drm_kms_bridge_funcs bridge_test_plain_funcs = [] {
    drm_kms_bridge_funcs f{};
    f.attach = bt_attach;
    f.detach = bt_detach;
    f.mode_valid = bt_mode_valid;
    f.mode_fixup = bt_mode_fixup;
    f.disable = bt_disable;
    f.post_disable = bt_post_disable;
    f.mode_set = bt_mode_set;
    f.pre_enable = bt_pre_enable;
    f.enable = bt_enable;
    f.detect = bt_detect;
    f.get_modes = bt_get_modes;
    f.get_edid = bt_get_edid;
    f.hpd_notify = bt_hpd_notify;
    f.hpd_enable = bt_hpd_enable;
    f.hpd_disable = bt_hpd_disable;
    return f;
}();

const drm_kms_bridge_funcs bridge_test_atomic_funcs = [] {
    // Keeps the plain slots next to the atomic ones, so a trace shows which of the two a walk
    // prefers. The output-format slot stays empty; the negotiation test adds it to its own copy.
    drm_kms_bridge_funcs f = bridge_test_plain_funcs;
    f.atomic_pre_enable = bt_atomic_pre_enable;
    f.atomic_enable = bt_atomic_enable;
    f.atomic_disable = bt_atomic_disable;
    f.atomic_post_disable = bt_atomic_post_disable;
    f.atomic_duplicate_state = bt_duplicate;
    f.atomic_destroy_state = bt_destroy_state;
    f.atomic_get_input_bus_fmts = bt_input_fmts;
    f.atomic_check = bt_atomic_check;
    // Having a reset slot is what gives a bridge a state: attaching calls it and registers the
    // result as a private object of the device.
    f.atomic_reset = bt_reset;
    return f;
}();

// Published where it stays: the global list links the record itself.
void make_bridge(bridge_test_bridge* t, const char* name, const drm_kms_bridge_funcs* funcs = &bridge_test_plain_funcs)
{
    // Kept as a pointer, so the name has to outlive the bridge; the tests pass string literals.
    t->name = name;
    t->valid = MODE_OK;
    // Has to be set explicitly, as a zeroed record would refuse each mode fix-up.
    t->fixup_ok = true;
    t->b.funcs = funcs;
    // The EDID operation is left out although the slot exists, so EDID reads give nothing until a
    // test sets the flag.
    t->b.ops = DRM_BRIDGE_OP_DETECT | DRM_BRIDGE_OP_MODES | DRM_BRIDGE_OP_HPD;
    // Comes last, when the record is filled in, since publishing makes it reachable through the
    // global list.
    drm_bridge_publish(&t->b);
}

// Bridges live in the test body: they leave their chain and the global
// list before it ends.
void drop_bridges(std::initializer_list<bridge_test_bridge*> bridges)
{
    for (bridge_test_bridge* t : bridges) {
        // The device pointer is set while a bridge is attached. It is null for one that was never
        // attached or that its encoder's teardown has already detached, and then just the
        // unpublish is due.
        if (t->b.dev)
            drm_bridge_detach_from_encoder(&t->b);
        drm_bridge_unpublish(&t->b);
    }
}

// An update holding a new and an old state of each bridge given.
struct bridge_test_update {
    drm_kms_atomic_state state{};
    // One entry per bridge, pointing into states below.
    std::vector<drm_kms_private_obj_entry> entries;
    // A deque, because adding to its end leaves references to earlier elements valid. With a
    // vector, the entries would point to freed memory as soon as it grew.
    std::deque<drm_kms_bridge_state> states;

    explicit bridge_test_update(std::initializer_list<bridge_test_bridge*> bridges)
    {
        for (bridge_test_bridge* t : bridges) {
            drm_kms_bridge_state* old_state = &states.emplace_back();
            drm_kms_bridge_state* new_state = &states.emplace_back();
            // The entry holds the object, its current pick, the old state and the new state; the
            // pick and the new state are the same record, as in an update that has not been
            // swapped in yet.
            entries.push_back({&t->b.base, &new_state->base, &old_state->base, &new_state->base});
        }
        // Set after the loop, because the vector may move its storage while it grows. For the same
        // reason nothing may be added later.
        state.num_private_objs = static_cast<int>(entries.size());
        state.private_objs = entries.data();
    }
    // Goes through the core's own lookup, so a test reads the very state the chain functions wrote
    // to.
    drm_kms_bridge_state* new_state(bridge_test_bridge* t) { return drm_atomic_get_new_bridge_state(&state, &t->b); }
};

// Adds a ready encoder to the connector fixture. Tests pass their body to run_encoder instead of
// run_kms.
class BridgeTest : public KmsOutputsTest {
protected:
    // body runs with a device and a TMDS encoder.
    void run_encoder(std::function<void(drm_dev*, drm_kms_encoder*)> body, u32 mask = 0)
    {
        run_kms(
            [&](drm_dev* dev) {
                // Setup runs inside the device body and before the test's own, so the encoder has
                // index 0. If it fails, the ASSERT returns and the test's body is skipped.
                ASSERT_EQ(drm_encoder_setup(dev, &encoder_, &bridge_test_encoder_funcs, DRM_MODE_ENCODER_TMDS,
                                            nullptr),
                          0);
                // Bit 0: the encoder can be driven by the first CRTC. The get-encoder test widens
                // this mask.
                encoder_.possible_crtcs = 1;
                body(dev, &encoder_);
            },
            mask);
    }

private:
    // A member and not a local of the body, because the configuration's teardown destroys the
    // encoder after the body has returned.
    drm_kms_encoder encoder_{};
};

}  // namespace

// ---------------------------------------------------------------------------
// Encoders.

TEST_F(KmsOutputsTest, EncodersAreNamedAfterTypeAndIdUpToThirtyTwo)
{
    // Declared outside the body for the same reason: teardown still reaches these records
    // afterwards. A deque keeps their addresses stable while more are added, which linked records
    // need.
    std::deque<drm_kms_encoder> encoders;
    // Placeholder objects that just use up ids; they are of plane type but are no planes.
    std::deque<drm_kms_object> fillers;
    run_kms([&](drm_dev* dev) {
        // Ids up to 41 taken, so the next object gets 42.
        for (;;) {
            drm_kms_object* o = &fillers.emplace_back();
            ASSERT_EQ(drm_mode_object_new(dev, o, DRM_MODE_OBJECT_PLANE), 0);
            if (o->id == 41)
                break;
            // Stops the test if an id jumps past 41, where the loop would otherwise never end.
            ASSERT_LT(o->id, 41u);
        }
        drm_kms_encoder* tmds = &encoders.emplace_back();
        ASSERT_EQ(drm_encoder_setup(dev, tmds, &bridge_test_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr), 0);
        // Without a name format, the name is the type's name and the object id, here made
        // predictable by the fillers.
        EXPECT_STREQ(tmds->name, "TMDS-42");
        drm_kms_encoder* mst = &encoders.emplace_back();
        ASSERT_EQ(drm_encoder_setup(dev, mst, &bridge_test_encoder_funcs, DRM_MODE_ENCODER_DPMST, "DP-MST %c", 'A'),
                  0);
        // A given format replaces the default name completely, so no id is added.
        EXPECT_STREQ(mst->name, "DP-MST A");
        EXPECT_EQ(tmds->index, 0u);
        EXPECT_EQ(mst->index, 1u);
        // Encoders are visible to lookup as soon as they are set up, and a lookup takes no
        // reference on them, so nothing is dropped here.
        EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, 42, DRM_MODE_OBJECT_ENCODER), &tmds->base);
        EXPECT_STREQ(drm_encoder_type_name(DRM_MODE_ENCODER_DPMST), "DP MST");
        // An unknown type gives null, so a caller that prints the name has to check it.
        EXPECT_EQ(drm_encoder_type_name(9), nullptr);

        // Two encoders exist, so 30 more reach the limit of 32.
        for (int i = 2; i < 32; i++)
            ASSERT_EQ(drm_encoder_setup(dev, &encoders.emplace_back(), &bridge_test_encoder_funcs,
                                        DRM_MODE_ENCODER_DAC, nullptr),
                      0);
        EXPECT_FALSE(board_has("WARNING")) << board();
        // The 33rd is refused with a warning. Its record stays in the deque but never becomes part
        // of the device, so it is missing from the destroy count at the end.
        EXPECT_EQ(drm_encoder_setup(dev, &encoders.emplace_back(), &bridge_test_encoder_funcs, DRM_MODE_ENCODER_DAC,
                                    nullptr),
                  -EINVAL);
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << board();
        EXPECT_EQ(dev->mode_config.num_encoder, 32);

        // A table without a destroy slot is a mistake, said once.
        drm_kms_encoder_funcs no_destroy{};
        // Pretends there is room for one more, so that setup gets past the limit and reaches the
        // check of the function table.
        dev->mode_config.num_encoder--;
        drm_kms_encoder extra{};
        // The missing destroy slot costs a warning but does not make setup fail.
        ASSERT_EQ(drm_encoder_setup(dev, &extra, &no_destroy, DRM_MODE_ENCODER_DAC, nullptr), 0);
        EXPECT_EQ(count_of(board(), "WARNING"), 2u) << board();
        // Torn down directly, as there is no destroy slot to call and the record is a local that
        // must be unlinked before it goes away.
        drm_encoder_teardown(&extra);
        // Undoes the decrement above. Setup and teardown of the extra encoder cancelled out: 31,
        // 32, 31 and now 32 again.
        dev->mode_config.num_encoder++;
    });
    // The extra encoder left no entry, because it was torn down without its destroy slot; 32 is
    // the number set up regularly.
    EXPECT_EQ(outputs_trace.size(), 32u) << "the configuration's teardown destroys each";
    // Encoders are destroyed in the order they were made.
    EXPECT_EQ(outputs_trace.front(), "destroy TMDS-42");
}

TEST_F(BridgeTest, TheGetEncoderRequestFindsTheDrivingCrtc)
{
    kms_objects objs;
    run_encoder([&](drm_dev* dev, drm_kms_encoder* encoder) {
        drm_kms_crtc* c0 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
        drm_kms_crtc* c1 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 2));
        // Bits 0 and 1, for c0 and c1.
        encoder->possible_crtcs = 3;
        encoder->possible_clones = 1;
        drm_file_priv file{};
        // Sends one request for an id. The result goes through the pointer, so a check can read a
        // field of the returned argument directly.
        auto request = [&](u32 id, int* ret) {
            drm_mode_get_encoder_arg arg{};
            arg.encoder_id = id;
            *ret = drm_ioctl_mode_getencoder(dev, &arg, &file);
            return arg;
        };

        int ret;
        drm_mode_get_encoder_arg r = request(encoder->base.id, &ret);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(r.encoder_id, encoder->base.id);
        EXPECT_EQ(r.encoder_type, static_cast<u32>(DRM_MODE_ENCODER_TMDS));
        // Neither a legacy link nor a connector state exists yet, so no CRTC is reported.
        EXPECT_EQ(r.crtc_id, 0u);
        EXPECT_EQ(r.possible_crtcs, 3u);
        EXPECT_EQ(r.possible_clones, 1u);

        // Without connector states, the legacy link.
        encoder->crtc = c0;
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        drm_kms_connector* hdmi = outputs_connector(dev, DRM_MODE_CONNECTOR_HDMIA);
        // Both connectors are still without a state here, so encoder->crtc counts.
        EXPECT_EQ(request(encoder->base.id, &ret).crtc_id, c0->base.id);
        // With states, only a state routed to the encoder gives a CRTC.
        fake_connector_state_attach(dp);
        // A single connector with a state switches the source: the legacy link to c0 still stands
        // but is ignored, and as dp is not routed to this encoder the answer is 0.
        EXPECT_EQ(request(encoder->base.id, &ret).crtc_id, 0u);
        fake_connector_state_attach(hdmi);
        // Both parts of the state are needed: the route says that this state concerns the encoder,
        // and crtc says what drives it.
        hdmi->state->routed_encoder = encoder;
        hdmi->state->crtc = c1;
        EXPECT_EQ(request(encoder->base.id, &ret).crtc_id, c1->base.id);
        // The request walks connector states under this lock and has to release it before
        // returning.
        EXPECT_FALSE(drm_modeset_is_locked(&dev->mode_config.connection_mutex));

        request(dp->base.id, &ret);
        EXPECT_EQ(ret, -ENOENT) << "a connector's id is no encoder";
        // Without modesetting the request is refused before the id is looked at; the same id
        // worked a moment ago.
        dev->driver_features &= ~DRIVER_MODESET;
        request(encoder->base.id, &ret);
        EXPECT_EQ(ret, -EOPNOTSUPP);
        // Restored before the body ends, so that the rest of the device's life sees a modesetting
        // driver again.
        dev->driver_features |= DRIVER_MODESET;
    });
}

// ---------------------------------------------------------------------------
// Bridges.

TEST_F(BridgeTest, AttachingBuildsTheChainAndRefusesWhatDoesNotFit)
{
    run_encoder(
        [&](drm_dev* dev, drm_kms_encoder* encoder) {
            bridge_test_bridge b0{};
        make_bridge(&b0, "b0");
            bridge_test_bridge b1{};
        make_bridge(&b1, "b1", &bridge_test_atomic_funcs);
            bridge_test_bridge b2{};
        make_bridge(&b2, "b2");
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &b0.b, nullptr, 0), 0);
            // b2 goes behind b0 first and b1 is then put behind b0 as well. The later one is
            // inserted directly after its predecessor, which makes the chain b0, b1, b2.
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &b2.b, &b0.b, 0), 0);
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &b1.b, &b0.b, 0), 0);
            // Attaching fills in both back pointers; the device pointer also marks the bridge as
            // taken.
            EXPECT_EQ(b1.b.dev, dev);
            EXPECT_EQ(b1.b.encoder, encoder);
            // The bridge with states became a private object of the device.
            EXPECT_EQ(dev->mode_config.privobj_list.next, &b1.b.base.head);
            // The state came from the reset slot during the attach. The plain b0 and b2 have no
            // such slot and are not on the list.
            EXPECT_NE(b1.b.base.state, nullptr);
            outputs_trace.clear();
            drm_bridge_chain_run_enable(&b0.b);
            EXPECT_EQ(outputs_trace, (std::vector<std::string>{"enable b0", "enable b1", "enable b2"}));

            // Twice, behind a bridge of no or another encoder, or without
            // an encoder.
            EXPECT_EQ(drm_bridge_attach_to_encoder(encoder, &b1.b, nullptr, 0), -EBUSY);
            bridge_test_bridge loose{};
        make_bridge(&loose, "loose");
            bridge_test_bridge stranger{};
        make_bridge(&stranger, "stranger");
            drm_kms_encoder other{};
            ASSERT_EQ(drm_encoder_setup(dev, &other, &bridge_test_encoder_funcs, DRM_MODE_ENCODER_DAC, nullptr), 0);
            // The bridge is properly attached, but to another encoder, so it is no valid
            // predecessor in this chain.
            ASSERT_EQ(drm_bridge_attach_to_encoder(&other, &stranger.b, nullptr, 0), 0);
            EXPECT_EQ(drm_bridge_attach_to_encoder(encoder, &loose.b, &stranger.b, 0), -EINVAL);
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &loose.b, &b2.b, 0), 0) << "behind the last one";
            // Taken out again: the refusals below need a bridge that is free, otherwise they would
            // report -EBUSY.
            drm_bridge_detach_from_encoder(&loose.b);
            bridge_test_bridge unattached{};
        make_bridge(&unattached, "unattached");
            EXPECT_EQ(drm_bridge_attach_to_encoder(encoder, &loose.b, &unattached.b, 0), -EINVAL);
            EXPECT_EQ(drm_bridge_attach_to_encoder(nullptr, &loose.b, nullptr, 0), -EINVAL);

            // A failing attach slot, or a failing first state, leaves the
            // bridge out with an error naming the encoder.
            bridge_test_bridge failing{};
        make_bridge(&failing, "failing", &bridge_test_atomic_funcs);
            // First failure: the slot itself refuses. Nothing was set up yet, so no detach may
            // follow.
            failing.attach_result = -EIO;
            outputs_trace.clear();
            EXPECT_EQ(drm_bridge_attach_to_encoder(encoder, &failing.b, nullptr, 0), -EIO);
            // The -5 at the end is -EIO.
            EXPECT_TRUE(board_has("failed to attach bridge to encoder " + std::string(encoder->name) + ": -5"))
                << board();
            failing.attach_result = 0;
            // Second failure: the slot succeeds and the first state cannot be made. The attach has
            // then to be undone, which is why this try ends with a detach.
            failing.reset_fails = true;
            EXPECT_EQ(drm_bridge_attach_to_encoder(encoder, &failing.b, nullptr, 0), -ENOMEM);
            EXPECT_EQ(outputs_trace,
                      (std::vector<std::string>{"attach failing", "attach failing", "reset failing", "detach failing"}));
            // A bridge that failed to attach is free again and could be tried once more.
            EXPECT_EQ(failing.b.dev, nullptr);
            outputs_trace.clear();
            drm_bridge_chain_run_enable(&b0.b);
            // Both tries asked for the front of the chain. A leftover link would show as "enable
            // failing" before b0.
            EXPECT_EQ(outputs_trace, (std::vector<std::string>{"enable b0", "enable b1", "enable b2"}));

            // The encoder's teardown detaches its whole chain.
            outputs_trace.clear();
            // Copied first, since the name is gone once the encoder is torn down.
            const std::string name = encoder->name;
            encoder->funcs->destroy(encoder);
            // The chain is detached from the encoder outwards. b1's state is destroyed before b1
            // is detached, so its detach slot runs without one.
            EXPECT_EQ(outputs_trace, (std::vector<std::string>{"destroy " + name, "detach b0", "destroy_state b1",
                                                               "detach b1", "detach b2"}));
            EXPECT_EQ(b0.b.dev, nullptr);
            EXPECT_EQ(b1.b.dev, nullptr);
            EXPECT_TRUE(list_empty(&dev->mode_config.privobj_list));
            // This encoder is a local of the body, so it has to leave the device here; its one
            // bridge goes with it.
            other.funcs->destroy(&other);
            EXPECT_EQ(stranger.b.dev, nullptr);
            // The attached ones were detached by their encoders, so for the whole list just the
            // unpublish remains.
            drop_bridges({&b0, &b1, &b2, &loose, &stranger, &unattached, &failing});
            // Made again, so that the configuration's teardown finds it.
            ASSERT_EQ(drm_encoder_setup(dev, encoder, &bridge_test_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr), 0);
        },
        DRM_DBG_CAT_KMS);
}

// Disabling runs from the sink back to the encoder, enabling the other
// way; a walk covers the given bridge and those behind it.
TEST_F(BridgeTest, ChainWalksRunInSignalOrderOrBackwards)
{
    run_encoder([&](drm_dev*, drm_kms_encoder* encoder) {
        bridge_test_bridge b0{};
        make_bridge(&b0, "b0");
        bridge_test_bridge b1{};
        make_bridge(&b1, "b1");
        bridge_test_bridge b2{};
        make_bridge(&b2, "b2");
        drm_kms_bridge* prev = nullptr;
        // Each bridge goes behind the previous one, giving b0, b1, b2 with b0 next to the encoder.
        for (bridge_test_bridge* t : {&b0, &b1, &b2}) {
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &t->b, prev, 0), 0);
            prev = &t->b;
        }
        drm_kms_mode mode{};
        // One row per walk, with the trace expected when starting at b0 and at b1. The second
        // start must never reach b0, whichever way the walk runs.
        const struct {
            const char* walk;
            void (*run)(drm_kms_bridge*);
            std::vector<std::string> from_b0;
            std::vector<std::string> from_b1;
        } walks[] = {
            {"disable", drm_bridge_chain_run_disable, {"disable b2", "disable b1", "disable b0"}, {"disable b2", "disable b1"}},
            {"post_disable", drm_bridge_chain_run_post_disable,
             {"post_disable b0", "post_disable b1", "post_disable b2"}, {"post_disable b1", "post_disable b2"}},
            {"pre_enable", drm_bridge_chain_run_pre_enable, {"pre_enable b2", "pre_enable b1", "pre_enable b0"},
             {"pre_enable b2", "pre_enable b1"}},
            {"enable", drm_bridge_chain_run_enable, {"enable b0", "enable b1", "enable b2"}, {"enable b1", "enable b2"}},
        };
        for (const auto& w : walks) {
            outputs_trace.clear();
            w.run(&b0.b);
            EXPECT_EQ(outputs_trace, w.from_b0) << w.walk;
            outputs_trace.clear();
            w.run(&b1.b);
            EXPECT_EQ(outputs_trace, w.from_b1) << w.walk;
            outputs_trace.clear();
            // A null start is an encoder without bridges: the walk does nothing.
            w.run(nullptr);
            EXPECT_TRUE(outputs_trace.empty()) << w.walk;
        }
        outputs_trace.clear();
        drm_bridge_chain_run_mode_set(&b1.b, &mode, &mode);
        // The mode is passed on from the encoder side outwards, as with enabling.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"mode_set b1", "mode_set b2"}));

        // The first refusal ends validation and fix-up.
        b1.valid = MODE_CLOCK_HIGH;
        b1.fixup_ok = false;
        outputs_trace.clear();
        // b1's own code is returned, and the trace shows that b2 was not asked.
        EXPECT_EQ(drm_bridge_chain_validate_mode(&b0.b, nullptr, &mode), MODE_CLOCK_HIGH);
        EXPECT_FALSE(drm_bridge_chain_fixup_mode(&b0.b, &mode, &mode));
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"valid b0", "valid b1", "fixup b0", "fixup b1"}));
        // Starting behind b1 leaves its refusal out of the result.
        EXPECT_EQ(drm_bridge_chain_validate_mode(&b2.b, nullptr, &mode), MODE_OK);
        EXPECT_TRUE(drm_bridge_chain_fixup_mode(&b2.b, &mode, &mode));
        // No chain: everything passes and nothing is called.
        outputs_trace.clear();
        EXPECT_EQ(drm_bridge_chain_validate_mode(nullptr, nullptr, &mode), MODE_OK);
        EXPECT_TRUE(drm_bridge_chain_fixup_mode(nullptr, &mode, &mode));
        EXPECT_EQ(drm_bridge_chain_atomic_check_all(nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(outputs_trace.empty());
        drop_bridges({&b0, &b1, &b2});
    });
}

TEST_F(BridgeTest, AtomicWalksUseOldStatesAndFallBackToPlainSlots)
{
    run_encoder([&](drm_dev*, drm_kms_encoder* encoder) {
        bridge_test_bridge b0{};
        make_bridge(&b0, "b0", &bridge_test_atomic_funcs);
        bridge_test_bridge b1{};
        // A plain bridge between two atomic ones: each walk has to choose the slot for each
        // bridge, not once for the chain.
        make_bridge(&b1, "b1");
        bridge_test_bridge b2{};
        make_bridge(&b2, "b2", &bridge_test_atomic_funcs);
        drm_kms_bridge* prev = nullptr;
        for (bridge_test_bridge* t : {&b0, &b1, &b2}) {
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &t->b, prev, 0), 0);
            prev = &t->b;
        }
        // b1 is left out on purpose. It has no state, so its absence must not count as missing.
        bridge_test_update update({&b0, &b2});
        outputs_trace.clear();
        drm_bridge_chain_atomic_disable_all(&b0.b, &update.state);
        drm_bridge_chain_atomic_post_disable_all(&b0.b, &update.state);
        drm_bridge_chain_atomic_pre_enable_all(&b0.b, &update.state);
        drm_bridge_chain_atomic_enable_all(&b0.b, &update.state);
        // The same directions as the plain walks: disable and pre_enable run from b2 to b0,
        // post_disable and enable from b0 to b2.
        EXPECT_EQ(outputs_trace,
                  (std::vector<std::string>{"atomic_disable b2", "disable b1", "atomic_disable b0",
                                            "atomic_post_disable b0", "post_disable b1", "atomic_post_disable b2",
                                            "atomic_pre_enable b2", "pre_enable b1", "atomic_pre_enable b0",
                                            "atomic_enable b0", "enable b1", "atomic_enable b2"}));

        // A bridge missing from the update stops the walk with a warning.
        bridge_test_update partial({&b0});
        outputs_trace.clear();
        // Starts at the far end with b2, whose state is missing, so the walk stops before anything
        // is called.
        drm_bridge_chain_atomic_disable_all(&b0.b, &partial.state);
        drm_bridge_chain_atomic_enable_all(&b0.b, &partial.state);
        // Both entries come from the enable walk, which gets through b0 and the stateless b1
        // before it stops at b2. The disable walk added none.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"atomic_enable b0", "enable b1"}));
        // One warning for each walk that was stopped.
        EXPECT_EQ(count_of(board(), "WARNING"), 2u) << board();

        drop_bridges({&b0, &b1, &b2});
    });
}

// Formats are chosen from the sink back: each bridge's inputs are tried on
// the bridge in front until one works; bus flags follow from the
// connector.
TEST_F(BridgeTest, TheChainCheckNegotiatesBusFormatsFromTheSinkBack)
{
    constexpr u32 fmt_x = 0x100a, fmt_y = 0x1018, fmt_p = 0x2011, fmt_q = 0x200f, fmt_r = 0x2010;
    run_encoder([&](drm_dev* dev, drm_kms_encoder* encoder) {
        // Local copies of the tables, since this test changes a slot halfway. They are declared
        // before the bridges, which keep pointers to them.
        drm_kms_bridge_funcs last_funcs = bridge_test_atomic_funcs;
        last_funcs.atomic_get_output_bus_fmts = bt_output_fmts;
        drm_kms_bridge_funcs fixup_only = bridge_test_plain_funcs;
        bridge_test_bridge b0{};
        make_bridge(&b0, "b0", &bridge_test_atomic_funcs);
        bridge_test_bridge b1{};
        make_bridge(&b1, "b1", &fixup_only);
        bridge_test_bridge b2{};
        make_bridge(&b2, "b2", &last_funcs);
        // b2 sends X or Y; from X nothing comes in, from Y only P. b1 takes
        // a fixed format; b0 takes Q or R from anything.
        b2.outputs = {fmt_x, fmt_y};
        // There is no entry for X, which makes X a dead end and forces negotiation to fall back to
        // Y.
        b2.inputs = {{fmt_y, {fmt_p}}};
        // Output 0 stands for any, so b0 accepts whatever it is asked for and offers Q before R.
        b0.inputs = {{0, {fmt_q, fmt_r}}};
        drm_kms_bridge* prev = nullptr;
        for (bridge_test_bridge* t : {&b0, &b1, &b2}) {
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &t->b, prev, 0), 0);
            prev = &t->b;
        }
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        // An arbitrary bit pattern, used to follow the flags from the connector along the chain.
        dp->display_info.bus_flags = 0x5;
        drm_kms_connector_state conn_state{};
        conn_state.connector = dp;
        // States for the two atomic bridges; the plain b1 in the middle has none.
        bridge_test_update update({&b0, &b2});
        drm_kms_crtc_state crtc_state{};
        // The check finds the bridge states through the CRTC state, so this link has to be set
        // before the call.
        crtc_state.owner_state = &update.state;

        outputs_trace.clear();
        ASSERT_EQ(drm_bridge_chain_atomic_check_all(&b0.b, &crtc_state, &conn_state), 0);
        // X is tried on b2 and fails, then Y gives P. b1 has no states, so b0 is asked for format
        // 1, the fixed one. Once formats are settled, the bridges are checked from b2 back to b0,
        // with the plain fix-up slot standing in for b1's check.
        EXPECT_EQ(outputs_trace,
                  (std::vector<std::string>{"inputs for " + std::to_string(fmt_x) + ": b2",
                                            "inputs for " + std::to_string(fmt_y) + ": b2",
                                            "inputs for 1: b0", "check b2", "fixup b1", "check b0"}));
        drm_kms_bridge_state* s2 = update.new_state(&b2);
        drm_kms_bridge_state* s0 = update.new_state(&b0);
        // Both ends of b2 are recorded: the output that worked and the input it needs for it.
        EXPECT_EQ(s2->output_bus_cfg.format, fmt_y);
        EXPECT_EQ(s2->input_bus_cfg.format, fmt_p);
        EXPECT_EQ(s0->output_bus_cfg.format, MEDIA_BUS_FMT_FIXED) << "b1 chooses nothing";
        EXPECT_EQ(s0->input_bus_cfg.format, fmt_q) << "the first bridge takes its first input";
        EXPECT_EQ(s2->output_bus_cfg.flags, 0x5u);
        // Without a bridge-specific choice, the input takes over the flags of the output.
        EXPECT_EQ(s2->input_bus_cfg.flags, 0x5u);
        EXPECT_EQ(s0->output_bus_cfg.flags, 0u) << "b1 has no state to pass flags on";

        // Errors: nothing acceptable, a check or a fix-up that refuses.
        b2.inputs.clear();
        EXPECT_EQ(drm_bridge_chain_atomic_check_all(&b0.b, &crtc_state, &conn_state), -ENOTSUPP);
        b2.inputs = {{fmt_y, {fmt_p}}};
        // With formats possible again, the refusal comes from b0's own check and its code is
        // passed through unchanged.
        b0.check_result = -ERANGE;
        EXPECT_EQ(drm_bridge_chain_atomic_check_all(&b0.b, &crtc_state, &conn_state), -ERANGE);
        b0.check_result = 0;
        b1.fixup_ok = false;
        outputs_trace.clear();
        // A fix-up can say just yes or no, so its refusal becomes -EINVAL.
        EXPECT_EQ(drm_bridge_chain_atomic_check_all(&b1.b, &crtc_state, &conn_state), -EINVAL);
        EXPECT_EQ(outputs_trace.back(), "fixup b1") << "b0 lies in front of the walk";
        b1.fixup_ok = true;

        // Without an output-format slot, the connector's first bus format.
        last_funcs.atomic_get_output_bus_fmts = nullptr;
        // Y is placed first because it works for b2: its one supported input belongs to Y.
        const u32 formats[] = {fmt_y, fmt_x};
        ASSERT_EQ(drm_display_info_store_bus_formats(&dp->display_info, formats, 2), 0);
        outputs_trace.clear();
        ASSERT_EQ(drm_bridge_chain_atomic_check_all(&b0.b, &crtc_state, &conn_state), 0);
        // In the first run the front entry was the one for X. Starting with Y shows that the
        // connector's list is used and not b2.outputs.
        EXPECT_EQ(outputs_trace.front(), "inputs for " + std::to_string(fmt_y) + ": b2");

        // A bridge with states missing from the update is refused.
        bridge_test_update partial({&b0});
        crtc_state.owner_state = &partial.state;
        EXPECT_EQ(drm_bridge_chain_atomic_check_all(&b0.b, &crtc_state, &conn_state), -EINVAL);
        EXPECT_TRUE(board_has("WARNING")) << board();

        drop_bridges({&b0, &b1, &b2});
    });
}

TEST_F(BridgeTest, QueriesAndHotPlugFollowTheOperationFlags)
{
    run_encoder([&](drm_dev* dev, drm_kms_encoder*) {
        // This bridge is not attached to an encoder; queries and hot-plug work on the bridge
        // alone.
        bridge_test_bridge b{};
        make_bridge(&b, "b");
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        EXPECT_EQ(drm_bridge_query_detect(&b.b), connector_status_connected);
        EXPECT_EQ(drm_bridge_query_modes(&b.b, dp), 7);
        // The slot is filled, but make_bridge leaves out the EDID flag. The flag decides, so the
        // slot is not called and the trace has no "get_edid b".
        EXPECT_EQ(drm_bridge_query_edid(&b.b, dp), nullptr);
        // The same slots with no flags: the queries return their neutral answers, unknown and 0.
        b.b.ops = 0;
        EXPECT_EQ(drm_bridge_query_detect(&b.b), connector_status_unknown);
        EXPECT_EQ(drm_bridge_query_modes(&b.b, dp), 0);
        // One entry for each query made while its flag was set; those made afterwards added
        // nothing.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"detect b", "get_modes b"}));

        // Without the hot-plug flag nothing starts.
        static std::vector<std::string> reports;
        reports.clear();
        auto first = [](void* data, drm_connector_status s) {
            reports.push_back(std::string(static_cast<const char*>(data)) + " " + std::to_string(s));
        };
        auto second = [](void*, drm_connector_status) { reports.push_back("second"); };
        // The callback data is a non-const pointer, so the text is a local array. Seeing it in the
        // report shows that the data is handed through.
        char tag[] = "first";
        drm_bridge_hpd_start(&b.b, first, tag);
        // The start above was ignored, so there is no callback to receive this report.
        drm_bridge_hpd_report(&b.b, connector_status_connected);
        EXPECT_TRUE(reports.empty());

        b.b.ops = DRM_BRIDGE_OP_HPD;
        outputs_trace.clear();
        drm_bridge_hpd_start(&b.b, first, tag);
        // Refused with a message, because one callback is already in place. The first stays, and
        // "second" never appears among the reports.
        drm_bridge_hpd_start(&b.b, second, nullptr);
        EXPECT_TRUE(board_has("Hot plug detection already enabled")) << board();
        drm_bridge_hpd_report(&b.b, connector_status_disconnected);
        drm_bridge_hpd_stop(&b.b);
        // Arrives after the stop and must be dropped.
        drm_bridge_hpd_report(&b.b, connector_status_connected);
        // The single entry is the report between start and stop, with 2 for disconnected.
        EXPECT_EQ(reports, (std::vector<std::string>{"first 2"}));
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"hpd_enable b", "hpd_disable b"}));
        drop_bridges({&b});
    });
}

TEST_F(BridgeTest, ABridgeConnectorAsksTheLastBridgesThatCanAnswer)
{
    run_encoder([&](drm_dev* dev, drm_kms_encoder* encoder) {
        dev->driver_features &= ~DRIVER_ATOMIC;
        i2c_bus_adapter ddc_a{};
        bridge_test_bridge b0{};
        make_bridge(&b0, "b0");
        bridge_test_bridge b1{};
        make_bridge(&b1, "b1");
        bridge_test_bridge b2{};
        make_bridge(&b2, "b2");
        // The operations are spread over the chain so that each choice has a different outcome: b0
        // alone has hot-plug, b0 and b1 can both detect, and b1 alone has modes.
        b0.b.ops = DRM_BRIDGE_OP_DETECT | DRM_BRIDGE_OP_HPD;
        b0.b.ddc = &ddc_a;
        b0.b.type = DRM_MODE_CONNECTOR_DisplayPort;
        // Interlacing is allowed on b0 and b2 but not on b1. The connector may allow it just when
        // the whole chain does.
        b0.b.interlace_allowed = true;
        b1.b.ops = DRM_BRIDGE_OP_DETECT | DRM_BRIDGE_OP_MODES;
        b1.b.type = DRM_MODE_CONNECTOR_HDMIA;
        // The bridge nearest the sink can do nothing and names no type, so each choice has to look
        // further back.
        b2.b.ops = 0;
        b2.b.interlace_allowed = true;
        drm_kms_bridge* prev = nullptr;
        for (bridge_test_bridge* t : {&b0, &b1, &b2}) {
            ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &t->b, prev, 0), 0);
            prev = &t->b;
        }

        outputs_trace.clear();
        // Made once the chain is complete, because the bridges that answer are picked at this
        // point.
        drm_kms_connector* connector = drm_bridge_connector_new(dev, encoder);
        ASSERT_FALSE(IS_ERR(connector));
        EXPECT_STREQ(connector->name, "HDMI-A-1") << "the last type named";
        // b0 is the one bridge with a DDC bus, so the connector takes it although b0 supplies
        // neither type nor modes.
        EXPECT_EQ(connector->ddc, &ddc_a);
        EXPECT_FALSE(connector->interlace_allowed) << "b1 does not allow it";
        // A bridge with hot-plug is present, so the connector relies on its reports and needs no
        // polling.
        EXPECT_EQ(connector->polled, DRM_CONNECTOR_POLL_HPD);
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"hpd_enable b0"}));

        // Hot-plug reports change the status once and tell every bridge.
        outputs_trace.clear();
        drm_bridge_hpd_report(&b0.b, connector_status_connected);
        // Repeats the status the connector already has, so it must cause no second round of
        // notifications.
        drm_bridge_hpd_report(&b0.b, connector_status_connected);
        EXPECT_EQ(connector->status, connector_status_connected);
        // The report came from b0, yet the bridges without the hot-plug flag are told as well.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"hpd_notify 1 b0", "hpd_notify 1 b1", "hpd_notify 1 b2"}));

        outputs_trace.clear();
        EXPECT_EQ(connector->funcs->detect(connector, false), connector_status_connected);
        EXPECT_EQ(drm_bridge_connector_get_modes(connector), 7);
        // Detection asks b1, the last bridge with that flag, and not b0. Its result is passed to
        // the whole chain even though the status did not change.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"detect b1", "hpd_notify 1 b0", "hpd_notify 1 b1",
                                                           "hpd_notify 1 b2", "get_modes b1"}));

        // Going, the connector lets go of hot-plug.
        outputs_trace.clear();
        drm_mode_object_unref(&connector->base);
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"hpd_disable b0"}));

        // An EDID bridge wins for modes; an EDID that fails its checks gives
        // none.
        b2.b.ops = DRM_BRIDGE_OP_EDID;
        b2.edid = sim::gpu::sample_laptop_panel_edid();
        // A new connector is needed, as the previous one made its choice of bridges before b2 had
        // this flag.
        drm_kms_connector* with_edid = drm_bridge_connector_new(dev, encoder);
        ASSERT_FALSE(IS_ERR(with_edid));
        outputs_trace.clear();
        {
            // Filling the list of probed modes requires this lock, which a normal probe takes for
            // its caller; here the function is called directly.
            mutex_guard guard(&dev->mode_config.mutex);
            EXPECT_GT(drm_bridge_connector_get_modes(with_edid), 0);
            EXPECT_FALSE(list_empty(&with_edid->probed_modes));
            // The bytes of an EDID block must add up to 0 modulo 256. Inverting a byte changes the
            // sum by 255 - 2 * b, which is odd and therefore never a multiple of 256.
            b2.edid[20] ^= 0xff;  // the checksum no longer holds
            EXPECT_EQ(drm_bridge_connector_get_modes(with_edid), 0);
        }
        // Both calls read from b2. When the EDID is unusable there is no fallback to b1, or
        // "get_modes b1" would appear here.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"get_edid b2", "get_edid b2"}));
        // Released before the bridges are dropped, as the connector still refers to them.
        drm_mode_object_unref(&with_edid->base);
        EXPECT_FALSE(board_has("WARNING")) << board();

        // Without a detecting bridge, only built-in panels are connected.
        drop_bridges({&b0, &b1, &b2});
        bridge_test_bridge panel{};
        make_bridge(&panel, "panel");
        panel.b.ops = 0;
        panel.b.type = DRM_MODE_CONNECTOR_eDP;
        ASSERT_EQ(drm_bridge_attach_to_encoder(encoder, &panel.b, nullptr, 0), 0);
        drm_kms_connector* edp = drm_bridge_connector_new(dev, encoder);
        ASSERT_FALSE(IS_ERR(edp));
        // No hot-plug and no detection in the chain, so there is nothing to wait for or to poll.
        EXPECT_EQ(edp->polled, 0);
        // Nobody can detect, but a built-in panel cannot be unplugged, so it counts as connected.
        EXPECT_EQ(edp->funcs->detect(edp, false), connector_status_connected);
        panel.b.type = DRM_MODE_CONNECTOR_DisplayPort;
        // A second connector on the same chain, made after the type change so that it is an
        // external one.
        drm_kms_connector* dp = drm_bridge_connector_new(dev, encoder);
        // For an external connector nothing can be concluded without a detecting bridge.
        EXPECT_EQ(dp->funcs->detect(dp, false), connector_status_unknown);
        EXPECT_EQ(drm_bridge_connector_get_modes(dp), 0);
        // Both connectors go before their bridge does.
        drm_mode_object_unref(&edp->base);
        drm_mode_object_unref(&dp->base);
        drop_bridges({&panel});
    });
}

TEST_F(KmsOutputsTest, DeviceLifetimeEncodersGoWithTheDevice)
{
    // The leading field moves the encoder away from offset 0, so mixing up the container's address
    // with the encoder's would be noticed.
    struct container {
        u32 before;
        drm_kms_encoder encoder;
    };
    run_kms([&](drm_dev* dev) {
        // Returns the start of the container, not the encoder; the offset tells the helper where
        // the encoder lies inside the allocation.
        void* made = drmm_encoder_new(dev, sizeof(container), offsetof(container, encoder), nullptr,
                                      DRM_MODE_ENCODER_DSI, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(made));
        auto* c = static_cast<container*>(made);
        // The id is not known in advance here, so the expected name is built from the one
        // assigned.
        EXPECT_EQ(std::string(c->encoder.name), "DSI-" + std::to_string(c->encoder.base.id));
        EXPECT_EQ(c->before, 0u) << "zeroed";

        // Their teardown is the device's: a destroy slot is refused.
        EXPECT_EQ(PTR_ERR(drmm_encoder_new(dev, sizeof(container), offsetof(container, encoder),
                                           &bridge_test_encoder_funcs, DRM_MODE_ENCODER_DSI, nullptr)),
                  -EINVAL);
        // An offset equal to the size points just past the container, the smallest offset that is
        // clearly outside.
        EXPECT_EQ(PTR_ERR(drmm_encoder_new(dev, sizeof(container), sizeof(container), nullptr, DRM_MODE_ENCODER_DSI,
                                           nullptr)),
                  -EINVAL)
            << "the encoder must lie inside the container";
        // One for each refused call. The first container is not freed by hand, because it belongs
        // to the device.
        EXPECT_EQ(count_of(board(), "WARNING"), 2u) << board();
    });
}
