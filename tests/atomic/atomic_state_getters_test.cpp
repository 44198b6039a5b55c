// Adding objects to an update: each object once, locked once, with the
// CRTC it is routed to; the connector array's growth; failures that leave
// earlier objects in place; private objects; the CRTC's connectors and
// planes; the bridges of an encoder.
#include "atomic_state_fixture.h"

#include <drm/drm_bridge.h>
#include <drm/drm_encoder.h>

#include "support/host_threads.h"

using namespace vmod;

using AtomicStateGetters = AtomicStateTest;

namespace {

// How many locks the context holds.
int atst_getters_locks_held(drm_kms_acquire_ctx* ctx)
{
    // The context's lock list is circular with its head inside the context, so an empty list
    // points back at the head and gives 0.
    int n = 0;
    for (list_head* pos = ctx->locked.next; pos != &ctx->locked; pos = pos->next)
        n++;
    return n;
}

// The base must stay the first member: the hooks and the tests turn a base pointer into a wrapper
// pointer by a plain cast, and kfree gets the base address as the start of the allocation.
struct atst_getters_private_state {
    drm_kms_private_state base;
    int value;
};

// Counts calls of the duplicate hook, so a test can tell a repeated fetch that reuses the state
// from one that copies again. It outlives a test, so the test that reads it zeroes it first.
int atst_getters_private_dups;

drm_kms_private_state* atst_getters_private_dup(drm_kms_private_obj* obj)
{
    atst_getters_private_dups++;
    // Copies the size of the wrapper, not of the base, so that value travels with the state. This
    // requires obj->state to be embedded in an atst_getters_private_state.
    auto* s = static_cast<atst_getters_private_state*>(
        kmalloc_memdup(obj->state, sizeof(atst_getters_private_state), ALLOC_KERNEL));
    return &s->base;
}

void atst_getters_private_destroy(drm_kms_private_obj*, drm_kms_private_state* s)
{
    // Shares the fake display's counter, so a test can check how many states a clear and a
    // teardown have released.
    fake_states_freed++;
    kfree(s);
}

constexpr drm_kms_private_state_funcs atst_getters_private_funcs = {atst_getters_private_dup,
                                                                    atst_getters_private_destroy};

}  // namespace

// The CRTC is taken from pipe 1 and the plane from pipe 0, so that neither can bring the other in.
// The plane has no current CRTC, which is why the mutex of CRTC 0 must stay free.
TEST_F(AtomicStateGetters, SameObjectTwiceGivesTheSameStateAndOneLock)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc* crtc = &display.crtcs[1];
        drm_kms_plane* plane = display.crtcs[0].primary;
        drm_kms_connector* connector = display.connectors[0];

        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
        ASSERT_FALSE(IS_ERR(cs));
        EXPECT_EQ(drm_atomic_fetch_crtc_state(state, crtc), cs);
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, plane);
        ASSERT_FALSE(IS_ERR(ps));
        EXPECT_EQ(drm_atomic_fetch_plane_state(state, plane), ps);
        drm_kms_connector_state* ns = drm_atomic_fetch_connector_state(state, connector);
        ASSERT_FALSE(IS_ERR(ns));
        EXPECT_EQ(drm_atomic_fetch_connector_state(state, connector), ns);

        // CRTC, plane and connection_mutex.
        EXPECT_EQ(atst_getters_locks_held(state->acquire_ctx), 3);
        EXPECT_TRUE(drm_modeset_is_locked(&crtc->mutex));
        EXPECT_FALSE(drm_modeset_is_locked(&display.crtcs[0].mutex));

        // Entries: the state worked on is the new one, the old one current.
        const drm_kms_crtc_entry& e = state->crtcs[1];
        EXPECT_EQ(e.ptr, crtc);
        EXPECT_EQ(e.state, cs);
        EXPECT_EQ(e.new_state, cs);
        // The old state is the CRTC's own current state, not a second copy. Fetching leaves
        // crtc->state alone; it changes when a commit swaps the new state in.
        EXPECT_EQ(e.old_state, crtc->state);
        EXPECT_NE(cs, crtc->state);
        EXPECT_EQ(cs->owner_state, state);
        EXPECT_EQ(ps->owner_state, state);
        EXPECT_EQ(ns->owner_state, state);
        EXPECT_EQ(drm_atomic_get_old_plane_state(state, plane), plane->state);
        EXPECT_EQ(drm_atomic_get_new_connector_state(state, connector), ns);
        EXPECT_EQ(drm_atomic_get_old_connector_state(state, connector), connector->state);
        // A lookup does not add anything: for an object that was not fetched it gives null, not an
        // error pointer.
        EXPECT_EQ(drm_atomic_get_new_connector_state(state, display.connectors[1]), nullptr);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(state, &display.crtcs[0]), nullptr);

        char line[96];
        // The line holds the object id and both pointers, so it matches this one addition. A count
        // of 1 after two fetches shows that the second fetch took the early way out and logged
        // nothing.
        str_printf(line, sizeof line, "Added [CRTC:%u:crtc-1] %p state to %p", crtc->base.id, static_cast<void*>(cs),
                   static_cast<void*>(state));
        EXPECT_EQ(count_of(board(), line), 1u) << board();
        EXPECT_EQ(count_of(board(), "Added [PLANE:"), 1u);
        EXPECT_EQ(count_of(board(), "Added [CONNECTOR:"), 1u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(AtomicStateGetters, RoutedPlanesAndConnectorsBringTheirCrtc)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc* crtc0 = &display.crtcs[0];
        drm_kms_crtc* crtc1 = &display.crtcs[1];
        // The routing is written straight into the current states, before the fetch, because the
        // fetch decides from the current state which CRTC has to come along.
        display.crtcs[0].cursor->state->crtc = crtc0;
        display.connectors[1]->state->crtc = crtc1;

        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_plane_state(state, display.crtcs[0].cursor)));
        EXPECT_NE(drm_atomic_get_new_crtc_state(state, crtc0), nullptr);
        // The cursor brings the CRTC it is routed to and no other; CRTC 1 comes in later, through
        // the connector.
        EXPECT_EQ(drm_atomic_get_new_crtc_state(state, crtc1), nullptr);
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(state, display.connectors[1])));
        EXPECT_NE(drm_atomic_get_new_crtc_state(state, crtc1), nullptr);
        // An unrouted plane brings nothing.
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_plane_state(state, display.crtcs[1].primary)));

        // The update drops its copies first, then the hand-made routing is taken back, so the
        // display goes to the fixture's cleanup unrouted, as it was built.
        drm_atomic_state_empty(state);
        display.crtcs[0].cursor->state->crtc = nullptr;
        display.connectors[1]->state->crtc = nullptr;
    });
}

TEST_F(AtomicStateGetters, ConnectorArrayGrowsToTheDeviceCountOrPastTheIndex)
{
    // The new size is the larger of the device's count and the index plus one. For connector 0
    // that is the larger of 2 and 1, so 2; for the extra connector below it is the larger of 2 and
    // 3, so 3.
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        EXPECT_EQ(state->num_connector, 0);
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(state, display.connectors[0])));
        EXPECT_EQ(state->num_connector, 2);  // the device's count, not index + 1

        // A connector made later, after one was removed: its index is past
        // the device's count.
        drm_kms_connector* extra = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
        ASSERT_EQ(drm_connector_setup(dev, extra, &atst_connector_funcs, DRM_MODE_CONNECTOR_VGA), 0);
        // A fetch duplicates the current state, so the new connector needs one before it can be
        // added to an update.
        fake_connector_state_attach(extra);
        ASSERT_EQ(extra->index, 2u);
        // Lowering the count by hand makes index 2 lie outside it, the case where sizing the array
        // by the device's count alone would leave no slot for this connector.
        dev->mode_config.num_connector = 2;  // as if another had gone

        drm_kms_connector_state* es = drm_atomic_fetch_connector_state(state, extra);
        ASSERT_FALSE(IS_ERR(es));
        EXPECT_EQ(state->num_connector, 3);
        EXPECT_EQ(state->connectors[2].new_state, es);
        // The entries of the first growth survive the second.
        EXPECT_EQ(state->connectors[0].ptr, display.connectors[0]);
        // Connector 1 was never fetched, so its slot stays empty although the array has covered it
        // since the first growth. Code that walks the array must expect such gaps.
        EXPECT_EQ(state->connectors[1].ptr, nullptr);

        // The true count is put back before the cleanup, since three connectors are still
        // registered here.
        dev->mode_config.num_connector = 3;
        drm_atomic_state_empty(state);
        EXPECT_EQ(state->num_connector, 3);  // the clear keeps the count
        // The extra connector is not in the display's list, so the test drops its reference
        // itself. The update is emptied before that because its entry still pointed at the
        // connector.
        drm_mode_object_unref(&extra->base);
    });
}

TEST_F(AtomicStateGetters, FailedDuplicationLeavesEarlierObjectsInPlace)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc* crtc0 = &display.crtcs[0];
        drm_kms_plane* primary = crtc0->primary;
        // With the primary routed to CRTC 0, fetching the plane also needs a copy of that CRTC's
        // state, and that second duplication is the one set to fail.
        primary->state->crtc = crtc0;
        fake_failing_duplicate = crtc0;

        // The plane is in; its CRTC could not be added.
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, primary);
        ASSERT_TRUE(IS_ERR(ps));
        EXPECT_EQ(PTR_ERR(ps), -ENOMEM);
        // The plane's entry was filled before its CRTC was tried and is not rolled back. A caller
        // that gets an error therefore holds a partly filled update and has to empty it before
        // trying again.
        EXPECT_NE(drm_atomic_get_new_plane_state(state, primary), nullptr);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(state, crtc0), nullptr);

        drm_kms_connector* connector = display.connectors[0];
        fake_failing_duplicate = connector;
        drm_kms_connector_state* ns = drm_atomic_fetch_connector_state(state, connector);
        ASSERT_TRUE(IS_ERR(ns));
        EXPECT_EQ(PTR_ERR(ns), -ENOMEM);
        // Here the connector's own duplication failed, so no entry was made, unlike the plane
        // above, whose own copy had succeeded.
        EXPECT_EQ(drm_atomic_get_new_connector_state(state, connector), nullptr);

        // The knob is a global that matches by object address, so it is cleared before the display
        // is used further.
        fake_failing_duplicate = nullptr;
        drm_atomic_state_empty(state);
        primary->state->crtc = nullptr;
    });
}

TEST_F(AtomicStateGetters, PrivateObjectsAreAddedOnceAndClearedWithTheUpdate)
{
    atst_getters_private_dups = 0;
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        // These objects live on the body's stack while the device's list links to them, so they
        // have to be torn down before the body returns.
        drm_kms_private_obj objs[2];
        for (int i = 0; i < 2; i++) {
            auto* s = static_cast<atst_getters_private_state*>(
                kzalloc(sizeof(atst_getters_private_state), ALLOC_KERNEL));
            // The values 10 and 11 tell the two objects apart; the copy made for the second must
            // carry 11.
            s->value = 10 + i;
            drm_private_obj_setup(dev, &objs[i], &s->base, &atst_getters_private_funcs);
        }
        EXPECT_EQ(objs[0].head.next, &objs[1].head);  // appended in order

        // The second object is fetched first, so the order in the update differs from the order in
        // the device's list and a lookup cannot succeed by position alone.
        drm_kms_private_state* a = drm_atomic_fetch_private_obj_state(state, &objs[1]);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(drm_atomic_fetch_private_obj_state(state, &objs[1]), a);
        drm_kms_private_state* b = drm_atomic_fetch_private_obj_state(state, &objs[0]);
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(state->num_private_objs, 2);
        // Three fetches made two copies: the repeated fetch of the second object found its entry.
        EXPECT_EQ(atst_getters_private_dups, 2);
        EXPECT_EQ(a->owner_state, state);
        EXPECT_EQ(reinterpret_cast<atst_getters_private_state*>(a)->value, 11);
        EXPECT_TRUE(drm_modeset_is_locked(&objs[0].lock));
        EXPECT_EQ(drm_atomic_get_new_private_obj_state(state, &objs[1]), a);
        EXPECT_EQ(drm_atomic_get_old_private_obj_state(state, &objs[1]), objs[1].state);
        char line[96];
        str_printf(line, sizeof line, "Added new private object %p state %p to %p", static_cast<void*>(&objs[1]),
                   static_cast<void*>(a), static_cast<void*>(state));
        EXPECT_TRUE(board_has(line)) << board();

        drm_atomic_state_empty(state);
        EXPECT_EQ(state->num_private_objs, 0);
        // These two are the update's copies. The current states still belong to the objects and
        // are freed by the teardown below, which brings the count to 4.
        EXPECT_EQ(fake_states_freed, 2);
        EXPECT_EQ(drm_atomic_get_new_private_obj_state(state, &objs[1]), nullptr);

        // The locks are members of the stack objects and are still on the context's list. The
        // fixture unlocks only after the body has returned, when that memory is gone, so they are
        // released here, ahead of the teardown.
        drm_modeset_unlock_ctx_locks(state->acquire_ctx);
        for (drm_kms_private_obj& obj : objs)
            drm_private_obj_teardown(&obj);
        EXPECT_EQ(fake_states_freed, 4);
        EXPECT_TRUE(list_empty(&dev->mode_config.privobj_list));
    });
}

TEST_F(AtomicStateGetters, CrtcConnectorsAndPlanesComeFromTheCurrentMasks)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        // Only the CRTC's masks are set; the connector and plane states keep a null CRTC. What
        // gets added below therefore comes from the masks and not from routing in the objects.
        drm_kms_crtc* crtc1 = &display.crtcs[1];
        // Both connectors and both planes of pipe B are routed to it now.
        crtc1->state->connector_mask = drm_connector_mask(display.connectors[0]) |
                                       drm_connector_mask(display.connectors[1]);
        crtc1->state->plane_mask = drm_plane_mask(crtc1->primary) | drm_plane_mask(crtc1->cursor);

        // Planes need the CRTC in the update first.
        EXPECT_EQ(drm_atomic_add_crtc_planes(state, crtc1), -EINVAL);
        EXPECT_TRUE(board_has("WARNING")) << board();

        // This call also brings the CRTC into the update, which is why adding the planes, refused
        // a moment ago, now works.
        ASSERT_EQ(drm_atomic_add_crtc_connectors(state, crtc1), 0);
        EXPECT_NE(drm_atomic_get_new_connector_state(state, display.connectors[0]), nullptr);
        EXPECT_NE(drm_atomic_get_new_connector_state(state, display.connectors[1]), nullptr);
        ASSERT_EQ(drm_atomic_add_crtc_planes(state, crtc1), 0);
        EXPECT_NE(drm_atomic_get_new_plane_state(state, crtc1->primary), nullptr);
        EXPECT_NE(drm_atomic_get_new_plane_state(state, crtc1->cursor), nullptr);
        EXPECT_EQ(drm_atomic_get_new_plane_state(state, display.crtcs[0].primary), nullptr);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(state, &display.crtcs[0]), nullptr);
        EXPECT_TRUE(board_has("Adding all current connectors for [CRTC:" + std::to_string(crtc1->base.id) +
                              ":crtc-1]"));
        EXPECT_TRUE(board_has("Adding all current planes for [CRTC:" + std::to_string(crtc1->base.id) +
                              ":crtc-1]"));

        // A failing connector ends the walk with its error.
        drm_atomic_state_empty(state);
        // The walk goes in index order, so connector 0 is added before connector 1 fails, and it
        // stays in the update after the error.
        fake_failing_duplicate = display.connectors[1];
        EXPECT_EQ(drm_atomic_add_crtc_connectors(state, crtc1), -ENOMEM);
        EXPECT_NE(drm_atomic_get_new_connector_state(state, display.connectors[0]), nullptr);
        fake_failing_duplicate = nullptr;
    });
}

namespace {

drm_kms_bridge_state* atst_getters_bridge_reset(drm_kms_bridge*)
{
    // The zeroed state becomes the bridge's current state, the one later duplicated for an update.
    return static_cast<drm_kms_bridge_state*>(kzalloc(sizeof(drm_kms_bridge_state), ALLOC_KERNEL));
}
drm_kms_bridge_state* atst_getters_bridge_dup(drm_kms_bridge* bridge)
{
    // The current state hangs off the private object embedded in the bridge as base, so bridges go
    // through the same entries as other private objects.
    return static_cast<drm_kms_bridge_state*>(kmalloc_memdup(bridge->base.state, sizeof(drm_kms_bridge_state),
                                                             ALLOC_KERNEL));
}
void atst_getters_bridge_destroy(drm_kms_bridge*, drm_kms_bridge_state* s) { kfree(s); }

const drm_kms_bridge_funcs atst_getters_stateful_bridge = [] {
    drm_kms_bridge_funcs f{};
    f.atomic_reset = atst_getters_bridge_reset;
    f.atomic_duplicate_state = atst_getters_bridge_dup;
    f.atomic_destroy_state = atst_getters_bridge_destroy;
    return f;
}();
// Without state hooks a bridge has nothing to duplicate, so adding an encoder's bridges passes
// over it.
const drm_kms_bridge_funcs atst_getters_plain_bridge = {};

// Tears down without freeing, because the encoder is a local variable of the test.
void atst_getters_encoder_destroy(drm_kms_encoder* encoder) { drm_encoder_teardown(encoder); }
const drm_kms_encoder_funcs atst_getters_encoder_funcs = {nullptr, atst_getters_encoder_destroy};

}  // namespace

TEST_F(AtomicStateGetters, EncoderBridgesWithStatesAreAdded)
{
    // Declared outside the body so that they outlive run_update: nothing in the body tears down
    // the encoder or detaches the bridges, so the device still refers to them when the body
    // returns.
    drm_kms_encoder encoder{};
    drm_kms_bridge bridges[3]{};
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        // A null encoder counts as nothing to add and is no error.
        EXPECT_EQ(drm_atomic_add_encoder_bridge_states(state, nullptr), 0);
        ASSERT_EQ(drm_encoder_setup(dev, &encoder, &atst_getters_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr), 0);
        bridges[0].funcs = &atst_getters_stateful_bridge;
        bridges[1].funcs = &atst_getters_plain_bridge;
        bridges[2].funcs = &atst_getters_stateful_bridge;
        drm_kms_bridge* previous = nullptr;
        for (drm_kms_bridge& b : bridges) {
            // Each bridge is attached behind the previous one, null standing for the start of the
            // chain. The stateless bridge ends up in the middle, so the walk must go on past it to
            // reach the third.
            ASSERT_EQ(drm_bridge_attach_to_encoder(&encoder, &b, previous, 0), 0);
            previous = &b;
        }

        ASSERT_EQ(drm_atomic_add_encoder_bridge_states(state, &encoder), 0);
        // Three bridges give two private objects, as the middle one has no state.
        EXPECT_EQ(state->num_private_objs, 2);
        EXPECT_NE(drm_atomic_get_new_bridge_state(state, &bridges[0]), nullptr);
        EXPECT_NE(drm_atomic_get_new_bridge_state(state, &bridges[2]), nullptr);
        EXPECT_EQ(&drm_atomic_get_old_bridge_state(state, &bridges[2])->base, bridges[2].base.state);
        EXPECT_EQ(drm_atomic_get_new_bridge_state(state, &bridges[1]), nullptr);
        EXPECT_TRUE(board_has("Adding all bridges for [encoder:" + std::to_string(encoder.base.id) + ":"))
            << board();
        drm_atomic_state_empty(state);
    });
}

TEST_F(AtomicStateGetters, AContendedLockBacksOffAndTheRetriedUpdateGetsIt)
{
    // The fixture's update is left unused; the spawned thread needs its own update and acquire
    // context to compete for the locks.
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state*) {
        drm_kms_crtc* a = &display.crtcs[0];
        drm_kms_crtc* b = &display.crtcs[1];
        // This context is initialised before the thread's, which makes it the older one. When both
        // want the same lock the younger has to back off, so the outcome does not depend on luck.
        drm_kms_acquire_ctx older;
        drm_modeset_acquire_ctx_init(&older, 0);
        ASSERT_EQ(drm_modeset_take_lock(&b->mutex, &older), 0);
        // Both variables are shared with the thread by reference, so the body must not return
        // until done is set.
        bool done = false;
        std::vector<int> results;

        spawn(machine(), "younger", [&] {
            drm_kms_acquire_ctx ctx;
            drm_modeset_acquire_ctx_init(&ctx, 0);
            drm_kms_atomic_state* state = drm_atomic_state_create(dev);
            // The fetches take their locks through this context, so it is set before the first of
            // them.
            state->acquire_ctx = &ctx;
            for (;;) {
                drm_kms_crtc_state* first = drm_atomic_fetch_crtc_state(state, a);
                // An error from the first fetch is passed on as the second result, so one check
                // below covers both.
                drm_kms_crtc_state* second = IS_ERR(first) ? first : drm_atomic_fetch_crtc_state(state, b);
                int ret = IS_ERR(second) ? static_cast<int>(PTR_ERR(second)) : 0;
                results.push_back(ret);
                if (ret != -EDEADLK)
                    break;
                // The lock's own error, and only the objects before it.
                EXPECT_NE(drm_atomic_get_new_crtc_state(state, a), nullptr);
                EXPECT_EQ(drm_atomic_get_new_crtc_state(state, b), nullptr);
                // Emptied before the backoff, because the copy of a was made under a lock that the
                // backoff gives up; after that its current state may change and the copy would be
                // stale.
                drm_atomic_state_empty(state);
                EXPECT_EQ(drm_atomic_get_new_crtc_state(state, a), nullptr);
                // Releases the locks held so far, then waits for the contended one. The loop then
                // starts over with a, since that lock was dropped too.
                if (drm_modeset_acquire_backoff(&ctx))
                    break;
            }
            EXPECT_NE(drm_atomic_get_new_crtc_state(state, b), nullptr);
            drm_atomic_state_put(state);
            drm_modeset_unlock_ctx_locks(&ctx);
            drm_modeset_acquire_ctx_fini(&ctx);
            // Set last, after the thread has finished with its update and context, as the body
            // goes on as soon as it sees this.
            done = true;
        });
        Delay(5);  // the younger update runs into b meanwhile
        drm_modeset_unlock_ctx_locks(&older);
        drm_modeset_acquire_ctx_fini(&older);
        wait_until(done);
        // Exactly two rounds: the first gets a and fails on b with -EDEADLK, the second gets both
        // once the older context has let go.
        EXPECT_EQ(results, (std::vector<int>{-EDEADLK, 0}));
    });
}

// The connector an encoder drives before and after the update, by the
// encoder each connector state routes to; entries without a connector or
// without that state are skipped.
TEST(AtomicStateEncoderConnectors, OldAndNewFollowTheRoutedEncoder)
{
    // No device or locks are needed, since these lookups just read the update's connector array.
    drm_kms_encoder enc_a{}, enc_b{}, idle{};
    drm_kms_connector first{}, second{};
    drm_kms_connector_state first_old{}, first_new{}, second_new{};
    // The first connector moves from enc_a to enc_b, and the second takes over enc_a, so for enc_a
    // the old and new answers differ.
    first_old.routed_encoder = &enc_a;
    first_new.routed_encoder = &enc_b;
    second_new.routed_encoder = &enc_a;
    drm_kms_connector_entry entries[3] = {};
    entries[0] = {&first, nullptr, &first_old, &first_new, 0};
    // Its states are filled in on purpose, so the null connector pointer is what marks the entry
    // as free.
    entries[1] = {nullptr, nullptr, &first_old, &first_new, 0};  // a free entry
    entries[2] = {&second, nullptr, nullptr, &second_new, 0};    // no old state
    drm_kms_atomic_state state{};
    state.connectors = entries;
    state.num_connector = 3;
    EXPECT_EQ(drm_atomic_get_old_connector_for_encoder(&state, &enc_a), &first);
    EXPECT_EQ(drm_atomic_get_new_connector_for_encoder(&state, &enc_a), &second);
    // The walk meets enc_a in entry 0, skips the free entry 1 and passes entry 2 for its null old
    // state, so it ends with null.
    EXPECT_EQ(drm_atomic_get_old_connector_for_encoder(&state, &enc_b), nullptr);
    EXPECT_EQ(drm_atomic_get_new_connector_for_encoder(&state, &enc_b), &first);
    EXPECT_EQ(drm_atomic_get_new_connector_for_encoder(&state, &idle), nullptr);
}
